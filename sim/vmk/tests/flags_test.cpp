// The registry of driver-fault flags and the host fixture's view of it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "vmk/dma.h"
#include "vmk/sim.h"
#include "vmk/testing/host_test.h"

namespace {

struct counters {
  std::atomic<uint64_t> v[2] = {};
};
const char *const kNames[] = {"test.alpha", "test.beta", nullptr};

vmk_sim_flag_source source_of(counters &c) {
  vmk_sim_flag_source s{};
  s.owner = "test model";
  s.names = kNames;
  s.read = [](void *ctx, unsigned i) { return static_cast<counters *>(ctx)->v[i].load(); };
  s.ctx = &c;
  return s;
}

using Flags = VmkHostTest;

// Totals add up over live sources and keep what unregistered ones counted,
// so a model destroyed inside the test still shows at teardown.
TEST_F(Flags, TotalsSurviveTheSourceAndShowAsRaisedSinceTheTestStarted) {
  expect_flag("test.alpha");
  const uint64_t alpha0 = vmk_sim_flag_total("test.alpha");
  counters a, b;
  vmk_sim_flag_source sa = source_of(a), sb = source_of(b);
  const int ia = vmk_sim_flags_register(&sa);
  const int ib = vmk_sim_flags_register(&sb);
  ASSERT_GE(ia, 0);
  ASSERT_GE(ib, 0);
  a.v[0] = 2;
  b.v[0] = 3;
  EXPECT_EQ(vmk_sim_flag_total("test.alpha"), alpha0 + 5);
  EXPECT_EQ(flags_raised()["test.alpha"], 5u);
  vmk_sim_flags_unregister(ia);
  a.v[0] = 100;  // no longer read
  EXPECT_EQ(vmk_sim_flag_total("test.alpha"), alpha0 + 5);
  vmk_sim_flags_unregister(ib);
  vmk_sim_flags_unregister(ib);  // twice: no effect
  EXPECT_EQ(flags_raised()["test.alpha"], 5u);
  EXPECT_EQ(flags_raised().count("test.beta"), 0u);
  bool listed = false;
  for (size_t i = 0; i < vmk_sim_flag_names(); i++) listed |= std::strcmp(vmk_sim_flag_name(i), "test.beta") == 0;
  EXPECT_TRUE(listed);
  EXPECT_EQ(vmk_sim_flag_name(vmk_sim_flag_names()), nullptr);
  vmk_sim_flag_source bad{};
  EXPECT_EQ(vmk_sim_flags_register(&bad), -1);
}

TEST_F(Flags, HostDmaViolationsCountAsAFlag) {
  expect_flag("dma_violations");
  uint8_t buf[8];
  EXPECT_NE(vmk_sim_dma_read(0x10, buf, sizeof buf), 0);
  EXPECT_GE(flags_raised()["dma_violations"], 1u);
}

// An undeclared flag fails the test at teardown: run the check of a fixture
// instance of our own and catch the failure it adds.
class Undeclared : public VmkHostTest {
 public:
  void TestBody() override {}
  void run() {
    SetUp();
    counters c;
    vmk_sim_flag_source s = source_of(c);
    const int id = vmk_sim_flags_register(&s);
    c.v[1] = 1;
    vmk_sim_flags_unregister(id);
    TearDown();
  }
};

TEST(FlagsTeardown, AnUndeclaredFlagFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(Undeclared().run(), "test.beta 1 time(s)");
}

}  // namespace
