// The rig's card bring-up (sim/ftlrig/card_rig.h) as a test fixture: a
// fresh simulated host per test, the card described by card_spec() booted
// by loading the driver module. RigTest wraps any rig whose set_up() and
// tear_down() bring it up and down: SetUp() fails the test where the
// bring-up failed, with the step's reason, and the steps a test calls fail
// it at the step. The rig's findings fail the running test
// (engine/tests/channel_requests.h).
#pragma once

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "card_rig.h"
#include "engine/tests/channel_requests.h"
#include "module/tests/driver_fixture.h"
#include "vlx_testing/temp_dir.h"

template <class Rig> class RigTest : public ::testing::Test, public Rig {
 protected:
  void SetUp() override { ASSERT_TRUE(Rig::set_up()) << Rig::last_error(); }
  void TearDown() override { Rig::tear_down(); }

  void restart_host() { ASSERT_TRUE(Rig::restart_host()) << Rig::last_error(); }
  void plug() { ASSERT_TRUE(Rig::plug()) << Rig::last_error(); }
  void boot(std::vector<const char *> params = {}, bool normal = true) {
    ASSERT_TRUE(Rig::boot(std::move(params), normal)) << Rig::last_error();
  }
};

using GoldenBoot = RigTest<ftlrig::CardRig>;
