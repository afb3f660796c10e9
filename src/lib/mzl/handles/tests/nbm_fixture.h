// A flash-module handle on module 0 of the fake driver, for the tests of the
// module's groups: every such test starts from a fresh library and handle,
// so values of an earlier case never leak into the next.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/nbm_handle.h"
#include "vlx/testing/fake_driver.h"

namespace mzl_test {

// A result as the 32-bit code the cases compare.
inline uint32_t code(vlx_error_code_t r) { return uint32_t(r & 0xFFFFFFFFu); }

class NbmFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mzl_nbm_init(), 0u);
    fk.add_index(0);
    fresh();
  }
  // A fresh handle on module 0.
  virtual void fresh() {
    mzl::nbm_handle *raw = nullptr;
    ASSERT_EQ(mzl::nbm_handle::create_by_index(0, &raw, &err), 0u) << err.message;
    h.reset(raw);
  }

  vlx::testing::fake_driver fk;
  std::unique_ptr<mzl::nbm_handle> h;
  vlx_error_t err{};
};

}  // namespace mzl_test
