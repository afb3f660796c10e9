// A fresh temporary directory per test, removed with its contents.
#pragma once

#include <gtest/gtest.h>

#include "vlx_testing/temp_path.h"

namespace vlx_testing {

// A fixture whose tests each get their own directory in tmp_.
class TempDirTest : public ::testing::Test {
 protected:
  temp_dir tmp_;
};

}  // namespace vlx_testing
