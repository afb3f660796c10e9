// Lifetime extender: start by the manufacturing information, the minute
// between evaluations, the bypass flag, the target date from the history,
// the allowance on budget and its ceiling.
#include <gtest/gtest.h>

#include "ebmap_fixture.h"
#include "engine/vlx_channel_state.h"
#include "media/kelvane_device.h"
#include "media/kelvane_lifex.h"
#include "media/kelvane_nv.h"
#include "platform/kvlx_time.h"
#include "platform/vlx_state.h"
#include "frontend/testing/device_record.h"
#include "vmk/sim.h"

namespace {

constexpr uint64_t kMinute = 60000000ull;

class LifexTest : public EbmapTest {
 protected:
  vortel_nand_device *dev = nullptr;
  vortel_channel *ch = nullptr;
  void SetUp() override {
    EbmapTest::SetUp();
    dev = vlx_test_device_new(5);
    ASSERT_NE(dev, nullptr);
    ch = &dev->channel;
    // What the controller start gives a device: the sensor tables' lock,
    // which a history sample takes for the board temperature.
    vortel_init_spin(&dev->smp.adc_lock, "vlx_adc_lock");
    vlx_state_init(&ch->client_state, VLX_CLIENT_ATTACHED, "vlx_clnt_state");
    ASSERT_EQ(kelvane_nv_create(ch, dev, 0), 0);
  }
  void TearDown() override {
    kelvane_lifex_stop(ch);
    kelvane_nv_destroy(ch);
    vlx_state_destroy(&ch->client_state);
    vortel_destroy_spin(&dev->smp.adc_lock);
    vlx_test_device_free(dev);
    EbmapTest::TearDown();
  }
  // Manufacturing information: allowed, honour bypass, restart, take the
  // target; lifespan in days and rated volume in 10^9 bytes.
  void mid(uint8_t allowed, uint8_t honour, uint8_t restart, uint8_t take, uint16_t days, uint64_t volume) {
    dev->mid.lifetime_flags[0] = allowed;
    dev->mid.lifetime_flags[1] = honour;
    dev->mid.lifetime_flags[2] = restart;
    dev->mid.lifetime_flags[3] = take;
    dev->mid.lifespan_days = days;
    dev->mid.endurance_x1000 = volume;
  }
  uint32_t eval(uint64_t now_us) {
    uint32_t a = 1, b = 1, c = 1;
    const uint32_t r = kelvane_lifex_update(ch, now_us, &a, &b, &c);
    EXPECT_EQ(a, r);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(c, 0u);
    return r;
  }
};

TEST_F(LifexTest, StartFollowsTheManufacturingInformation) {
  struct Case {
    uint8_t allowed;
    uint16_t days;
    uint64_t volume;
    uint8_t running;
    const char *line;  // null: no line
  } cases[] = {{1, 365, 1000, 1, "vxc5: Lifetime extender enabled"},
               {1, 0, 1000, 0, "vxc5: Lifetime extender disabled due to MID"},
               {1, 365, 0, 0, "vxc5: Lifetime extender disabled due to MID"},
               {0, 365, 1000, 0, nullptr}};
  for (const Case &c : cases) {
    vmk_sim_log_clear();
    mid(c.allowed, 0, 0, 0, c.days, c.volume);
    kelvane_lifex_init(ch);
    EXPECT_EQ(dev->lifex.running, c.running) << c.days << " " << c.volume;
    if (c.line != nullptr) EXPECT_TRUE(logged(c.line)) << c.line;
    else EXPECT_FALSE(logged("Lifetime extender")) << "silent when not allowed";
    EXPECT_NE(dev->lifex.ring.slots, nullptr);
    kelvane_lifex_stop(ch);
    EXPECT_EQ(dev->lifex.ring.slots, nullptr);
  }
}

TEST_F(LifexTest, EvaluatesAtMostOncePerMinute) {
  mid(1, 0, 0, 0, 1, 48);
  kelvane_lifex_init(ch);
  dev->lifex.base = 1000;
  EXPECT_EQ(eval(kMinute), 0u) << "switch off: nothing";
  EXPECT_EQ(dev->lifex.ring.pos, 0u);
  dev->lifex.enabled = 1;
  const uint32_t first = eval(kMinute);
  EXPECT_GT(first, 0u) << "under budget: the allowance rises";
  EXPECT_EQ(dev->lifex.ring.pos, 1u);
  EXPECT_EQ(eval(kMinute + kMinute - 1), 0u);
  EXPECT_EQ(dev->lifex.ring.pos, 1u) << "no sample 59.999999 s later";
  eval(2 * kMinute);
  EXPECT_EQ(dev->lifex.ring.pos, 2u);
}

TEST_F(LifexTest, BypassFlagStopsItAndRestartFollowsItsClearing) {
  mid(1, 1, 1, 0, 1, 48);
  kelvane_lifex_init(ch);
  dev->lifex.enabled = 1;
  dev->lifex.base = 1000;
  ASSERT_EQ(kelvane_nv_governor_set(ch, KELVANE_NV_FLAG_BYPASS), 1);
  EXPECT_EQ(eval(kMinute), 0u);
  EXPECT_TRUE(logged("vxc5: Lifetime extender disabled due to bypass flag"));
  EXPECT_EQ(dev->lifex.running, 0u);
  EXPECT_EQ(eval(3 * kMinute), 0u) << "stays off while the flag is set";
  EXPECT_EQ(dev->lifex.running, 0u);
  ASSERT_EQ(kelvane_nv_governor_clear(ch, KELVANE_NV_FLAG_BYPASS), 1);
  EXPECT_EQ(eval(4 * kMinute), 0u) << "the restart itself gives nothing";
  EXPECT_EQ(dev->lifex.running, 1u);
  EXPECT_GT(eval(5 * kMinute), 0u);
}

TEST_F(LifexTest, TargetDateFromTheHistory) {
  mid(1, 0, 0, 1, 1, 48);
  kelvane_lifex_init(ch);
  dev->lifex.enabled = 1;
  const uint64_t now = vortel_getwallclocktime();
  std::vector<uint8_t> b(KELVANE_NV_BLOCK_BYTES);
  ASSERT_EQ(kelvane_nv_history_get(ch, b.data()), 0);
  // Seven years after the first use: refused, both dates cleared.
  kelvane_nv_put(b.data() + KELVANE_NV_OFF_FIRST_USE, 8, now - 100);
  kelvane_nv_put(b.data() + KELVANE_NV_OFF_TARGET, 8, now - 100 + 7ull * 365 * 86400);
  ASSERT_EQ(kelvane_nv_history_set(ch, b.data()), 0);
  eval(kMinute);
  EXPECT_TRUE(logged("vxc5: Lifetime extender could not configure target date. Check system clock or target date "
                     "configuration."));
  EXPECT_EQ(dev->lifex.target, 0u);
  EXPECT_EQ(dev->lifex.start, 0u);
  EXPECT_EQ(dev->lifex.lifespan_days, 1u) << "the lifespan stays";
  // Two years: adopted, the lifespan follows.
  vmk_sim_log_clear();
  const uint64_t target = now - 100 + 2ull * 365 * 86400;
  kelvane_nv_put(b.data() + KELVANE_NV_OFF_TARGET, 8, target);
  ASSERT_EQ(kelvane_nv_history_set(ch, b.data()), 0);
  eval(3 * kMinute);
  EXPECT_EQ(dev->lifex.target, target);
  EXPECT_EQ(dev->lifex.start, now - 100);
  EXPECT_EQ(dev->lifex.lifespan_days, 730u);
  EXPECT_TRUE(logged(("Lifetime extender configured for target date " + std::to_string(target) +
                      " (posix time), lifespan days 730")
                         .c_str()));
  vmk_sim_log_clear();
  eval(5 * kMinute);
  EXPECT_FALSE(logged("Lifetime extender configured")) << "unchanged dates are not taken again";
}

TEST_F(LifexTest, OnBudgetTheAllowanceIsBasePlusAccumulated) {
  // One day of 1440 minutes for 48 * 10^9 bytes; 12 * 10^9 bytes in the
  // second minute leave 36 * 10^9 for the day: 25 000 000 a minute, which
  // is the ring's average of that one sample over its 480 slots.
  mid(1, 0, 0, 0, 1, 48);
  kelvane_lifex_init(ch);
  dev->lifex.enabled = 1;
  dev->lifex.base = 100000;
  dev->lifex.accumulated = 2000;
  eval(kMinute);
  ch->bytes_written += 12000000000ull;
  EXPECT_EQ(eval(2 * kMinute), 2000u);
  // Not attached: the base, nothing above it.
  ch->client_state.state = VLX_CLIENT_DETACHING;
  EXPECT_EQ(eval(3 * kMinute), 0u);
}

TEST_F(LifexTest, TheResultNeverPassesTheCeiling) {
  mid(1, 0, 0, 0, 1, 48);
  kelvane_lifex_init(ch);
  dev->lifex.enabled = 1;
  dev->lifex.base = 12000000;
  dev->lifex.accumulated = 5000000;
  EXPECT_EQ(eval(kMinute), KELVANE_LIFEX_MAX_ALLOWANCE - 12000000u);
  // Far over budget: the allowance falls to the base, never below.
  ch->bytes_written += 40000000000ull;
  EXPECT_EQ(eval(2 * kMinute), 0u);
}

}  // namespace
