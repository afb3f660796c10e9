// A fresh simulated host per test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vmk/sim.h"
#include "vmk/testing/host_test.h"

using HostTest = VmkHostTest;
