// The flash-module handle's state, health and environment groups against the
// fake driver: the state table and check_state, sensor conversions, alerts
// and set-points, the PCIe link, write throttling and regulation, and the
// three derived bit sets from their inputs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/nbm_handle.h"
#include "nbm_fixture.h"
#include "vlx/clock.h"
#include "vlx/testing/fake_driver.h"
#include "vlx/testing/fake_media.h"
#include "vlx/uvxc.h"

namespace {

using mzl::nbm_handle;
using vlx::testing::fake_call;
using vlx::testing::fake_driver;

using mzl_test::code;

// The fixed uint32_t underlying type lets these ids go straight into the handle's id parameters.
// In a braced list that also holds a bare 412u they need a cast, since a deduced initializer list
// takes one single type.
enum : uint32_t {
  CLIENT_PROGRESS_PCT = 14,
  CURRENT_ERRORS = 19,
  CURRENT_INFO = 20,
  ALERT_TYPE = 21,
  ALERT_VALUE = 22,
  CURRENT_WARNINGS = 23,
  NBM_STATE = 164,
  MINIMAL_MODE_REASON = 230,
  OVERTEMP_HIGH = 257,
  PCIE_COMPAT = 280,
  PCIE_MBPS = 281,
  PCIE_LANES = 282,
  PCIE_GTPS = 283,
  PCIE_SLOT_WATTS = 284,
  POWER_SETPOINT_HIGH = 292,
  TEMP_INTERNAL = 361,
  TEMP_WARN = 363,
  TEMP_HIGH = 364,
  TEMP_LOW = 365,
  TEMP_SHUTDOWN = 366,
  THERMAL_THROTTLE_REASON = 368,
  VCCAUX_AVG = 381,
  VCCINT_AVG = 386,
  VCCINT_MIN = 387,
  VCCINT_HIGH = 389,
  PWR_COUNT = 404,
  PWR_SINCE = 405,
  REG_SECONDS = 406,
  REG_LIFESPAN_LEVEL = 408,
  REG_POWER_AVG = 409,
  REG_POWER_LEVEL = 410,
  REG_TOTAL_AVG = 413,
  REG_TOTAL_LEVEL = 414,
  THERMAL_COUNT = 417,
  THERMAL_SINCE = 418,
  THROTTLING_REASON = 419,
  THROTTLING_STATE = 420,
};

class NbmState : public mzl_test::NbmFixture {
 protected:
  // Loads the group that holds `id`, then reads the value. *out is overwritten on failure too, so
  // a number the caller put there beforehand does not survive; the returned bool is the only sign
  // of absence.
  template <class T>
  bool u64(uint32_t id, T *out) {
    uint64_t v = 0;
    const bool ok = h->load_group_for_id(id, nullptr) == 0 && h->get_uint64_value(id, &v);
    *out = T(v);
    return ok;
  }
  // Starts from NAN so that a value that was not stored also fails the caller's comparison: NAN
  // lies within no tolerance of anything.
  float f32(uint32_t id) {
    float v = NAN;
    EXPECT_EQ(h->load_group_for_id(id, &err), 0u) << id << ": " << err.message;
    EXPECT_TRUE(h->get_float_value(id, &v)) << id;
    return v;
  }
  bool has(uint32_t id) { return h->load_group_for_id(id, nullptr) == 0 && h->has_value(id, nullptr) == 0; }
  // A change of the derived sets' inputs and the bits it gives.
  struct bits_case;
  // Declared here and defined further down, because its body needs `inputs`, and the nested case
  // type holds a function that takes one. The forward declaration is enough for the pointer
  // parameter.
  void expect_bits(uint32_t id, const bits_case *cases, size_t n);
};

// ---- State and check_state ------------------------------------------------

TEST_F(NbmState, StateTable) {
  // The minimal flag outranks both the state code and the client kind. Its reason word has bits 1
  // and 2 exchanged (0x2 gives 0x4, 0x4 gives 0x2, 0x6 stays 0x6) and keeps the low 14 bits, so
  // 0xFFFFFFFF gives 0x3FFF. State 3 has a name only under client kind 2. Progress 40 and 5 are
  // stored, while 0 and -1 leave the percentage absent.
  const struct {
    const char *what;
    int32_t state, progress, client_kind;
    uint32_t reason;
    uint8_t minimal;
    int64_t nbm_state;  // -1 absent
    int64_t minimal_reason;
    int32_t progress_pct;
  } cases[] = {
      {"minimal, both swapped bits set", 6, -1, 1, 0x6, 1, 5, 0x6, -1},
      {"minimal, supplemental power", 6, -1, 1, 0x2, 1, 5, 0x4, -1},
      {"minimal, dual plane", 6, -1, 1, 0x4, 1, 5, 0x2, -1},
      {"minimal, unknown bits dropped", 1, -1, 0, 0xFFFFFFFFu, 1, 5, 0x3FFF, -1},
      {"minimal wins over a format client", 1, -1, 2, 0x1, 1, 5, 0x1, -1},
      {"detaching data device", 3, -1, 1, 0, 0, -1, -1, -1},
      {"format client", 3, 40, 2, 0, 0, 4, -1, 40},
      {"detached", 1, -1, 0, 0, 0, 0, -1, -1},
      {"attaching 2", 2, 5, 1, 0, 0, 1, -1, 5},
      {"attaching 4", 4, -1, 1, 0, 0, 1, -1, -1},
      {"attaching 5", 5, -1, 1, 0, 0, 1, -1, -1},
      {"attached", 6, 0, 1, 0, 0, 2, -1, -1},
      {"detaching", 7, -1, 1, 0, 0, 3, -1, -1},
      {"shut down 8", 8, -1, 0, 0, 0, 7, -1, -1},
      {"shut down 9", 9, -1, 0, 0, 0, 7, -1, -1},
      {"failed", 10, -1, 0, 0, 0, 6, -1, -1},
      {"code 0", 0, -1, 0, 0, 0, -1, -1, -1},
      {"code above 10", 11, -1, 0, 0, 0, -1, -1, -1},
  };
  for (const auto &c : cases) {
    // Loaded groups answer from the cache, so without a new start a row could pass on the values
    // of the row before it.
    fresh();
    vortel_channel_state_arg rec{};
    rec.state = c.state;
    rec.progress = c.progress;
    rec.client_kind = c.client_kind;
    rec.minimal_mode_reason = c.reason;
    rec.minimal = c.minimal;
    fk.script_record(VORTEL_IOCTL_GET_CHANNEL_STATE, rec);
    // Group 33 is loaded by its number here; the three attributes read below come from this one
    // request.
    EXPECT_EQ(h->load_group(33, &err), 0u) << c.what;
    uint64_t v = 0;
    // The getter's bool is the presence test. On false `v` may still hold the previous reading,
    // which is why the value is compared only when one is expected.
    EXPECT_EQ(h->get_uint64_value(NBM_STATE, &v), c.nbm_state >= 0) << c.what;
    if (c.nbm_state >= 0) {
      EXPECT_EQ(v, uint64_t(c.nbm_state)) << c.what;
    }
    EXPECT_EQ(h->get_uint64_value(MINIMAL_MODE_REASON, &v), c.minimal_reason >= 0) << c.what;
    if (c.minimal_reason >= 0) {
      EXPECT_EQ(v, uint64_t(c.minimal_reason)) << c.what;
    }
    uint16_t pct = 0;
    EXPECT_EQ(h->get_uint16_value(CLIENT_PROGRESS_PCT, &pct), c.progress_pct >= 0) << c.what;
    if (c.progress_pct >= 0) {
      EXPECT_EQ(pct, uint16_t(c.progress_pct)) << c.what;
    }
  }
  // A failed request records its translation and stores nothing.
  fresh();
  fk.fail_always(VORTEL_IOCTL_GET_CHANNEL_STATE, EIO);
  // The load reports EIO as 35. has_value works the other way round from the getters: 0 means
  // present, so a nonzero result is the proof that nothing was stored.
  EXPECT_EQ(code(h->load_group_for_id(NBM_STATE, &err)), 35u);
  EXPECT_NE(h->has_value(NBM_STATE, nullptr), 0u);
}

TEST_F(NbmState, CheckStateReadsTheStateAfreshEveryTime) {
  vortel_channel_state_arg rec{};
  rec.state = 6;  // attached
  rec.client_kind = 1;
  fk.script_record(VORTEL_IOCTL_GET_CHANNEL_STATE, rec);
  // Drops the requests logged so far, so that the count below covers the two checks alone. A
  // cached state would give 1 instead of 2.
  fk.clear_log();
  EXPECT_EQ(h->check_state(2, &err), 0u);
  EXPECT_EQ(h->check_state(2, &err), 0u);
  EXPECT_EQ(fk.count(VORTEL_IOCTL_GET_CHANNEL_STATE), 2u);
  // Every other state, one that names no state and one that cannot be read.
  for (uint64_t wanted : {0u, 1u, 3u, 4u, 5u, 6u, 7u}) {
    vlx_error_t e{};
    EXPECT_EQ(code(h->check_state(wanted, &e)), 8u) << wanted;
    EXPECT_STREQ(e.message, "Device is not in a valid state to handle request.");
  }
  // The module detaches between two checks: the earlier state is gone.
  rec.state = 0;
  fk.script_record(VORTEL_IOCTL_GET_CHANNEL_STATE, rec);
  EXPECT_EQ(code(h->check_state(2, &err)), 8u);
  EXPECT_NE(h->has_value(NBM_STATE, nullptr), 0u);
  fk.fail_always(VORTEL_IOCTL_GET_CHANNEL_STATE, EIO);
  // A state that cannot be read is reported as 8, the same as a wrong state, and not as the
  // request's 35. Asking for 0 also shows that a missing value is not taken for state 0.
  EXPECT_EQ(code(h->check_state(0, &err)), 8u);
  EXPECT_EQ(fk.open_descriptors(), 0u);
}

// ---- Sensors, alerts and set-points ---------------------------------------

TEST_F(NbmState, SensorConversions) {
  vortel_sensors_arg s{};
  // Readings are 16-bit words whose upper ten bits count: 40000 >> 6 is 625, and 625 * 503.975 /
  // 1024 - 273.15 gives 34.45 degrees. The peak is written as ten counts more, hence the shift by
  // 6.
  s.temp = 40000;
  s.temp_peak = 40000 + (10 << 6);
  // 21845 >> 6 is 341, and 341 * 3 / 1024 gives 0.999 V. A raw voltage of 0 means no measurement,
  // so the two zeros below must leave their attributes absent instead of reading 0 V.
  s.vccint_avg = 21845;
  s.vccint_min = 0;  // not measured
  s.vccaux_avg = 0;
  s.throttle_reason = 3;  // no reason the library knows
  s.nand_temp = 61;
  fk.script_record(VORTEL_IOCTL_GET_SENSORS, s);
  EXPECT_NEAR(f32(TEMP_INTERNAL), 34.45, 0.01);
  EXPECT_NEAR(f32(362), 34.45 + 10 * 503.975 / 1024, 0.01);
  EXPECT_NEAR(f32(VCCINT_AVG), 0.999, 0.001);
  EXPECT_FALSE(h->has_float_value(VCCINT_MIN));
  EXPECT_FALSE(h->has_float_value(VCCAUX_AVG));
  uint64_t reason = 9;
  // Reason 3 is stored as 0 and not left out, so the read itself has to succeed. The loop further
  // down shows that 1 and 2 pass through unchanged.
  EXPECT_TRUE(u64(THERMAL_THROTTLE_REASON, &reason));
  EXPECT_EQ(reason, 0u);
  uint32_t nand = 0;
  // Read without a load of its own: the NAND temperature was stored by the loads above.
  EXPECT_TRUE(h->get_uint32_value(236, &nand));
  EXPECT_EQ(nand, 61u);
  for (int32_t r : {1, 2}) {
    fresh();
    s.throttle_reason = r;
    fk.script_record(VORTEL_IOCTL_GET_SENSORS, s);
    EXPECT_TRUE(u64(THERMAL_THROTTLE_REASON, &reason));
    EXPECT_EQ(reason, uint64_t(r));
  }
}

TEST_F(NbmState, AlertValueFollowsTheAlertKind) {
  const uint16_t raw = 40000;  // 34.45 degrees as a temperature, 1.831 V as a voltage
  // Bits 0x1 and 0x8 make the reading a temperature, 0x2 and 0x4 a voltage: 625 * 3 / 1024 is
  // 1.831. With 0x3 both kinds are set and the voltage wins. For 0 and 0x10 the type is stored but
  // no value is.
  const struct {
    uint32_t bits;
    bool present;
    double value;
  } cases[] = {
      {0x0, false, 0}, {0x1, true, 34.45}, {0x8, true, 34.45}, {0x2, true, 1.831},
      {0x4, true, 1.831}, {0x3, true, 1.831}, {0x10, false, 0},
  };
  for (const auto &c : cases) {
    fresh();
    std::vector<uint8_t> sent;
    fk.on(VORTEL_IOCTL_SET_ALERT_SETPOINT, [&](fake_call &call) -> long {
      auto *rec = static_cast<uint8_t *>(call.arg);
      // The request is copied before the answer overwrites the same buffer. Both copies use
      // VORTEL_SETPOINT_BYTES, the length of the request, and not the size of the struct.
      sent.assign(rec, rec + VORTEL_SETPOINT_BYTES);
      vortel_setpoint_arg a{};
      a.selector = c.bits;
      a.reading = raw;
      std::memcpy(call.arg, &a, VORTEL_SETPOINT_BYTES);
      return 0;
    });
    ASSERT_EQ(h->load_group_for_id(ALERT_TYPE, &err), 0u);
    // One request number serves the current alert and the set-points. Selector 0 asks for the
    // current alert, and `inputs::script` tells the two apart by the same rule.
    EXPECT_EQ(sent, std::vector<uint8_t>(VORTEL_SETPOINT_BYTES, 0)) << "the current alert is asked with zeros";
    uint32_t type = 0;
    EXPECT_TRUE(h->get_uint32_value(ALERT_TYPE, &type));
    EXPECT_EQ(type, c.bits);
    float v = 0;
    EXPECT_EQ(h->get_float_value(ALERT_VALUE, &v), c.present) << c.bits;
    if (c.present) {
      EXPECT_NEAR(v, c.value, 0.01) << c.bits;
    }
  }
}

TEST_F(NbmState, SetpointsReadWithoutChanging) {
  const uint16_t hot = 0xB000, cool = 40000;
  // 0xB000 >> 6 is 704, which gives 73.33 degrees, or 2.0625 V when read as a voltage; 40000 gives
  // 34.45 degrees.
  const double t_hot = (hot >> 6) * 503.975 / 1024 - 273.15, t_cool = (cool >> 6) * 503.975 / 1024 - 273.15;
  std::vector<vortel_setpoint_arg> asked;
  fk.on(VORTEL_IOCTL_SET_ALERT_SETPOINT, [&](fake_call &call) -> long {
    vortel_setpoint_arg rec{};
    std::memcpy(&rec, call.arg, VORTEL_SETPOINT_BYTES);
    asked.push_back(rec);
    // Selector 16 answers in thousandths, so 25000 reads as 25.0. The other selectors answer in
    // the sensors' raw scale.
    rec.high = rec.selector == 16 ? 25000 : hot;
    rec.low = cool;
    std::memcpy(call.arg, &rec, VORTEL_SETPOINT_BYTES);
    return 0;
  });
  // The remaining upper limits are derived from this one: 73.33 + 0.5 is 73.83 for shutdown, less
  // 5 is 68.83 for high, and nine tenths of that is 61.95 for the warning.
  const float shutdown = f32(TEMP_SHUTDOWN);
  EXPECT_NEAR(shutdown, t_hot + 0.5, 1e-4);
  EXPECT_FLOAT_EQ(f32(TEMP_HIGH), shutdown - 5.0f);
  EXPECT_FLOAT_EQ(f32(TEMP_WARN), (shutdown - 5.0f) * 0.9f);
  EXPECT_NEAR(f32(TEMP_LOW), t_cool, 1e-4);
  EXPECT_NEAR(f32(VCCINT_HIGH), (hot >> 6) * 3.0 / 1024, 1e-5);
  EXPECT_NEAR(f32(OVERTEMP_HIGH), t_hot, 1e-4);
  EXPECT_FLOAT_EQ(f32(POWER_SETPOINT_HIGH), 25.0f);
  EXPECT_NEAR(f32(384), (hot >> 6) * 3.0 / 1024, 1e-5);  // vccaux high
  // Eight values are read with five requests, because the four temperature limits share the answer
  // to selector 1. The order of `kinds` is the order in which the reads above first need each
  // selector.
  ASSERT_EQ(asked.size(), 5u);
  const uint32_t kinds[] = {1, 2, 8, 16, 4};
  for (size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].selector, kinds[i]);
    // Both limits carry 0xFFFF together with read_only set. This number can also change a
    // set-point, so the test pins down all three fields of a mere question.
    EXPECT_EQ(asked[i].low, 0xFFFF);
    EXPECT_EQ(asked[i].high, 0xFFFF);
    EXPECT_EQ(asked[i].read_only, 1);
  }
}

// ---- PCIe link ------------------------------------------------------------

TEST_F(NbmState, PcieLinkBandwidthAndCompatibility) {
  // The stored speed is the code less one, and code 7 stores none, yet its bandwidth is still
  // reckoned at the lowest rate. Per lane that is 250, 500 or 984.6, so speed 3 on four lanes
  // gives 3938.46. At 1000 the compatibility is 2, at 500 it is 1, and with no lanes neither
  // bandwidth nor compatibility exists.
  const struct {
    uint32_t speed;
    uint8_t lanes;
    int64_t gtps;  // -1 absent
    float mbps;    // 0 absent
    int64_t compat;
  } cases[] = {
      {3, 4, 2, 3938.46f, 2},
      {1, 1, 0, 250.0f, 1},
      {7, 1, -1, 250.0f, 1},
      {2, 1, 1, 500.0f, 1},
      {1, 4, 0, 1000.0f, 2},
      {1, 0, 0, 0.0f, -1},
  };
  for (const auto &c : cases) {
    fresh();
    vortel_pcie_details_arg rec{};
    rec.link_speed = c.speed;
    rec.lanes = c.lanes;
    // Milliwatts: 25000 comes out as 25.0 watts, independent of the link's speed and width.
    rec.slot_power_limit_mw = 25000;
    fk.script_record(VORTEL_IOCTL_GET_PCIE_LINK_DETAILS, rec);
    ASSERT_EQ(h->load_group_for_id(PCIE_MBPS, &err), 0u);
    uint64_t v = 0;
    EXPECT_EQ(h->get_uint64_value(PCIE_GTPS, &v), c.gtps >= 0) << c.speed;
    if (c.gtps >= 0) {
      EXPECT_EQ(v, uint64_t(c.gtps));
    }
    uint8_t lanes = 0;
    EXPECT_TRUE(h->get_uint8_value(PCIE_LANES, &lanes));
    EXPECT_EQ(lanes, c.lanes);
    float mbps = 0;
    EXPECT_EQ(h->get_float_value(PCIE_MBPS, &mbps), c.mbps > 0) << c.speed << " x" << int(c.lanes);
    if (c.mbps > 0) {
      EXPECT_NEAR(mbps, c.mbps, 0.01);
    }
    EXPECT_EQ(h->get_uint64_value(PCIE_COMPAT, &v), c.compat >= 0);
    if (c.compat >= 0) {
      EXPECT_EQ(v, uint64_t(c.compat)) << c.speed << " x" << int(c.lanes);
    }
    float watts = 0;
    EXPECT_TRUE(h->get_float_value(PCIE_SLOT_WATTS, &watts));
    EXPECT_FLOAT_EQ(watts, 25.0f);
  }
}

TEST_F(NbmState, PcieErrorBits) {
  // `any` stands for a nonzero word, not for the four known bits: 0x10 sets it while the named
  // flags stay 0.
  const struct {
    uint32_t word;
    uint8_t any, correctable, nonfatal, fatal, unsupported;
  } cases[] = {{0, 0, 0, 0, 0, 0}, {1, 1, 1, 0, 0, 0}, {2, 1, 0, 1, 0, 0}, {4, 1, 0, 0, 1, 0},
               {8, 1, 0, 0, 0, 1}, {0x10, 1, 0, 0, 0, 0}, {0xF, 1, 1, 1, 1, 1}};
  for (const auto &c : cases) {
    fresh();
    vortel_pcie_link_arg rec{};
    rec.device_status_errors = c.word;
    fk.script_record(VORTEL_IOCTL_GET_PCIE_LINK_INFO, rec);
    ASSERT_EQ(h->load_group_for_id(123, &err), 0u);
    // Ordered by attribute id from 122 to 126, which is not the order of the case's members.
    const uint8_t want[] = {c.correctable, c.any, c.fatal, c.nonfatal, c.unsupported};
    for (uint32_t id = 122; id <= 126; ++id) {
      // 9 is neither of the expected values, so a getter that wrote nothing would show up.
      uint8_t v = 9;
      EXPECT_TRUE(h->get_uint8_value(id, &v));
      EXPECT_EQ(v, want[id - 122]) << "word " << c.word << " attribute " << id;
    }
  }
}

// ---- Write throttling and regulation ---------------------------------------

TEST_F(NbmState, WriteThrottling) {
  // The clock counts microseconds. The cast comes before the multiplication because the product,
  // 1.8e15, does not fit in 32 bits.
  vlx::manual_clock clock(int64_t(1800000000) * 1000000);
  // States 3 and -1 come out as 0. Reasons 5 and 8 keep their numbers, 10 is stored as 9, and 11
  // gives 0, so the driver's codes are mapped and not copied.
  const struct {
    int32_t state, reason;
    uint64_t state_out, reason_out;
  } cases[] = {{0, 0, 0, 0}, {1, 5, 1, 5}, {2, 8, 2, 8}, {3, 9, 0, 0}, {1, 10, 1, 9}, {1, 11, 1, 0}, {-1, -1, 0, 0}};
  for (const auto &c : cases) {
    fresh();
    vortel_write_mode_arg rec{};
    rec.state = c.state;
    rec.reason = c.reason;
    fk.script_record(VORTEL_IOCTL_GET_WRITE_MODE, rec);
    uint64_t v = 0;
    EXPECT_TRUE(u64(THROTTLING_STATE, &v));
    EXPECT_EQ(v, c.state_out) << c.state;
    EXPECT_TRUE(u64(THROTTLING_REASON, &v));
    EXPECT_EQ(v, c.reason_out) << c.reason;
    EXPECT_FALSE(h->has_uint32_value(PWR_SINCE)) << "no throttling, no time since";
  }
  fresh();
  vortel_write_mode_arg rec{};
  rec.power_count = 3;
  rec.power_last = 1800000000 - 90;
  rec.thermal_count = 1;
  // 50 seconds in the future must read as 0. The plain difference, -50, would turn into 4294967246
  // in the unsigned attribute.
  rec.thermal_last = 1800000000 + 50;  // ahead of this host's clock
  fk.script_record(VORTEL_IOCTL_GET_WRITE_MODE, rec);
  ASSERT_EQ(h->load_group_for_id(PWR_SINCE, &err), 0u);
  uint32_t since = 0;
  uint64_t count = 0;
  EXPECT_TRUE(h->get_uint64_value(PWR_COUNT, &count));
  EXPECT_EQ(count, 3u);
  EXPECT_TRUE(h->get_uint32_value(PWR_SINCE, &since));
  EXPECT_EQ(since, 90u);
  EXPECT_TRUE(h->get_uint64_value(THERMAL_COUNT, &count));
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(h->get_uint32_value(THERMAL_SINCE, &since));
  EXPECT_EQ(since, 0u);
  // The clock moves on; a reload measures from the new time.
  clock.advance_us(30 * 1000000);
  h->clear_cache(nullptr);
  ASSERT_EQ(h->load_group_for_id(PWR_SINCE, &err), 0u);
  EXPECT_TRUE(h->get_uint32_value(PWR_SINCE, &since));
  EXPECT_EQ(since, 120u);
}

TEST_F(NbmState, WriteRegulationRings) {
  vortel_governor_samples_arg rec{};
  // The seconds are the low 16 bits of the second field: 0x10030 gives 0x30, which is 48. The
  // third and fourth fields come back as attributes 415 and 416.
  rec.ring[0] = {0, 0x10030, 700, 9};        // total: inactive, 48 seconds
  rec.ring[1] = {1500, 4, 0, 0};              // lifespan: level 10
  rec.ring[2] = {25000, 4, 0, 0};             // power: level 30
  rec.ring[3] = {5000, 4, 0, 0};              // thermal: level 20
  fk.script_record(VORTEL_IOCTL_GET_GOVERNOR_SAMPLES, rec);
  EXPECT_FLOAT_EQ(f32(REG_TOTAL_AVG), 0.0f);
  EXPECT_FLOAT_EQ(f32(REG_POWER_AVG), 25.0f);
  uint16_t seconds = 0;
  EXPECT_TRUE(h->get_uint16_value(REG_SECONDS, &seconds));
  EXPECT_EQ(seconds, 0x30);
  uint64_t v = 0;
  EXPECT_TRUE(h->get_uint64_value(415, &v));
  EXPECT_EQ(v, 700u);
  EXPECT_TRUE(h->get_uint64_value(416, &v));
  EXPECT_EQ(v, 9u);
  // The three rings with an average above zero read 1, whether the average is 1500, 25000 or 5000.
  // The total ring, whose average is 0, reads 0.
  for (uint32_t id : {uint32_t(REG_LIFESPAN_LEVEL), uint32_t(REG_POWER_LEVEL), 412u}) {
    EXPECT_TRUE(h->get_uint64_value(id, &v));
    EXPECT_EQ(v, 1u) << id;
  }
  EXPECT_TRUE(h->get_uint64_value(REG_TOTAL_LEVEL, &v));
  EXPECT_EQ(v, 0u);
}

// ---- Derived bit sets -----------------------------------------------------

// Scripts every input of the derived sets; a case changes what it tests.
struct inputs {
  vortel_channel_state_arg state{};
  vortel_pcie_details_arg link{};
  vortel_write_mode_arg mode{};
  vortel_setpoint_arg alert{};
  vortel_pcie_link_arg errors{};
  vortel_sensors_arg sensors{};
  vortel_governor_samples_arg governor{};
  vortel_device_info_arg device{};
  vortel_driver_info_arg driver{};
  vortel_firmware_status_arg unactivated{};
  // The baseline is a module with nothing to report: attached, a 3938 MB/s link, 34.45 degrees and
  // a LEB map present. Both derived sets are 0 for it, so a bit seen in a case comes from that
  // case's change.
  inputs() {
    state.state = 6;
    state.client_kind = 1;
    link.link_speed = 3;
    link.lanes = 4;
    sensors.temp = 40000;
    driver.mode = VORTEL_DRIVER_MODE_NORMAL;
    driver.api_major = 63;
    driver.api_minor = 5;
    driver.major = 3;
    driver.minor = 2;
    driver.micro = 14;
    driver.build = 1675;
    driver.leb_map_present = 1;
    // With this value in either word no waiting firmware version is stored.
    unactivated.status = 0xCAFECAFEu;
    unactivated.detail = 0xCAFECAFEu;
  }
  void script(fake_driver &fk) const {
    fk.script_record(VORTEL_IOCTL_GET_CHANNEL_STATE, state);
    fk.script_record(VORTEL_IOCTL_GET_PCIE_LINK_DETAILS, link);
    fk.script_record(VORTEL_IOCTL_GET_WRITE_MODE, mode);
    fk.script_record(VORTEL_IOCTL_GET_PCIE_LINK_INFO, errors);
    fk.script_record(VORTEL_IOCTL_GET_SENSORS, sensors);
    fk.script_record(VORTEL_IOCTL_GET_GOVERNOR_SAMPLES, governor);
    fk.script_record(VORTEL_IOCTL_GET_DEVICE_INFO, device);
    fk.script_record(VORTEL_IOCTL_GET_DRIVER_INFO, driver);
    fk.script_record(VORTEL_IOCTL_GET_FIRMWARE_STATUS, unactivated);
    // Captured by value, so the handler does not depend on this object still being there when the
    // request arrives.
    const vortel_setpoint_arg alert_copy = alert;
    const uint16_t hot = 0xB000;
    fk.on(VORTEL_IOCTL_SET_ALERT_SETPOINT, [alert_copy, hot](fake_call &call) -> long {
      vortel_setpoint_arg rec{};
      std::memcpy(&rec, call.arg, VORTEL_SETPOINT_BYTES);
      // Selector 0 gets the alert the case chose; the others are set-point questions. The high
      // limit 0xB000 puts the warning temperature at 61.95, above the baseline's 34.45 and below
      // the 73.33 of the "hot" case.
      if (rec.selector == 0) rec = alert_copy;
      else rec.high = hot, rec.low = 0;
      std::memcpy(call.arg, &rec, VORTEL_SETPOINT_BYTES);
      return 0;
    });
  }
};

// `change` is a plain function pointer, so a case's lambda cannot capture; what it needs has to be
// in the `inputs` it receives. `bits` is the whole expected set, not a mask.
struct NbmState::bits_case {
  const char *what;
  void (*change)(inputs &);
  uint64_t bits;
};

// Each case over fresh inputs: the bit set `id` is the case's.
void NbmState::expect_bits(uint32_t id, const bits_case *cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const bits_case &c = cases[i];
    fresh();
    inputs in;
    // The change comes before `script`, which hands the records to the fake as they stand at that
    // moment. Equality is checked on the full word, so an unexpected extra bit fails the case too.
    c.change(in);
    in.script(fk);
    uint64_t bits = 0;
    EXPECT_TRUE(u64(id, &bits)) << c.what;
    EXPECT_EQ(bits, c.bits) << c.what;
  }
}

TEST_F(NbmState, CurrentErrorsFromTheirInputs) {
  // Write throttling gives bit 2 or bit 3, depending on its state. The link error word sets bit 9
  // for 2, 4 and 8 but not for the correctable 1, and the power alert 0x10 is left to the
  // warnings.
  const bits_case cases[] = {
      {"healthy", [](inputs &) {}, 0},
      {"failed", [](inputs &i) { i.state.state = 10; }, 1u << 0},
      {"no lanes, no compatibility to judge", [](inputs &i) { i.link.lanes = 0, i.link.link_speed = 1; }, 0},
      {"reduced writes", [](inputs &i) { i.mode.state = 1; }, 1u << 2},
      {"no writes", [](inputs &i) { i.mode.state = 2; }, 1u << 3},
      {"temperature alert", [](inputs &i) { i.alert.selector = 0x1; }, 1u << 4},
      {"over-temperature", [](inputs &i) { i.alert.selector = 0x8; }, 1u << 5},
      {"supplies", [](inputs &i) { i.alert.selector = 0x6; }, (1u << 6) | (1u << 7)},
      {"power budget is a warning", [](inputs &i) { i.alert.selector = 0x10; }, 0},
      {"fatal", [](inputs &i) { i.errors.device_status_errors = 4; }, 1u << 9},
      {"non-fatal", [](inputs &i) { i.errors.device_status_errors = 2; }, 1u << 9},
      {"unsupported request", [](inputs &i) { i.errors.device_status_errors = 8; }, 1u << 9},
      {"correctable only", [](inputs &i) { i.errors.device_status_errors = 1; }, 0},
  };
  expect_bits(CURRENT_ERRORS, cases, std::size(cases));
}

TEST_F(NbmState, CurrentWarningsFromTheirInputs) {
  // Bit 4 needs byte 888 of the device record set and byte 889 clear; with both clear, as in the
  // healthy row, it stays off. Of the regulation rings, 3 and 1 are tested here, while ring 2
  // belongs to CurrentInfo.
  const bits_case cases[] = {
      {"healthy", [](inputs &) {}, 0},
      {"hot", [](inputs &i) { i.sensors.temp = 0xB000; }, 1u << 0},
      {"throttled for heat", [](inputs &i) { i.sensors.throttle_reason = 2; }, 1u << 0},
      {"slow link", [](inputs &i) { i.link.link_speed = 1, i.link.lanes = 1; }, 1u << 2},
      {"power-loss protection off",
       [](inputs &i) { reinterpret_cast<uint8_t *>(&i.device)[888] = 1; }, 1u << 4},
      {"power-loss protection on",
       [](inputs &i) { reinterpret_cast<uint8_t *>(&i.device)[888] = 1, reinterpret_cast<uint8_t *>(&i.device)[889] = 1; },
       0},
      {"thermal regulation", [](inputs &i) { i.governor.ring[3].average = 500; }, 1u << 6},
      {"lifespan regulation", [](inputs &i) { i.governor.ring[1].average = 500; }, 1u << 7},
      {"minimal mode", [](inputs &i) { i.state.minimal = 1; }, 1u << 8},
      {"power budget", [](inputs &i) { i.alert.selector = 0x10; }, 1u << 9},
      {"no LEB map", [](inputs &i) { i.driver.leb_map_present = 0; }, 1u << 10},
      {"upgrade running", [](inputs &i) { i.driver.upgrade_in_progress = 1; }, 1u << 11},
  };
  expect_bits(CURRENT_WARNINGS, cases, std::size(cases));
}

// The reserve's inputs: a format of `sectors` 512-byte sectors on a module
// whose capacity gives the reserve status wanted.
void script_reserve(fake_driver &fk, uint64_t capacity) {
  // The format stays at 1000000 sectors and only the capacity moves the reserve: 1900000 is
  // healthy, 1060000 is nearing wear-out and 1000 is depleted.
  vortel_format_params_arg params{};
  params.format_version = 1;
  params.sector_size = 512;
  params.sector_count = 1000000;
  fk.script_record(VORTEL_IOCTL_GET_FORMAT_PARAMS, params);
  fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, vlx::testing::chinfo().rec);
  vortel_capacity_arg cap{};
  cap.capacity = capacity;
  fk.script_record(VORTEL_IOCTL_GET_CAPACITY, cap);
}

TEST_F(NbmState, ReserveWarningsAndWearOutThrottling) {
  // Bit 12 is held back only when the module is throttled and the reason is 5. State 1 with reason
  // 4 and state 0 with reason 5 both keep it.
  const struct {
    const char *what;
    uint64_t capacity;
    int32_t mode_state, mode_reason;
    uint64_t bits;
  } cases[] = {
      {"healthy reserve", 1900000, 0, 0, 0},
      {"nearing wear-out", 1060000, 0, 0, 1u << 1},
      {"depleted", 1000, 0, 0, 1u << 12},
      {"depleted, throttled for another reason", 1000, 1, 4, 1u << 12},
      {"depleted, held for wear-out already", 1000, 1, 5, 0},
      {"depleted, reason 5 but not throttled", 1000, 0, 5, 1u << 12},
  };
  for (const auto &c : cases) {
    fresh();
    inputs in;
    in.mode.state = c.mode_state;
    in.mode.reason = c.mode_reason;
    in.script(fk);
    script_reserve(fk, c.capacity);
    uint64_t bits = 0;
    EXPECT_TRUE(u64(CURRENT_WARNINGS, &bits)) << c.what;
    // The mask keeps the two reserve bits, so the other warnings cannot disturb these cases.
    EXPECT_EQ(bits & ((1u << 1) | (1u << 12)), c.bits) << c.what;
  }
}

TEST_F(NbmState, DerivedSetsWithMissingInputs) {
  // Nothing answers but the handshake (whose record has no LEB map): each
  // bit whose input is missing stays clear and both groups succeed.
  uint64_t bits = 99;
  EXPECT_EQ(h->load_group(13, &err), 0u);
  EXPECT_TRUE(h->get_uint64_value(CURRENT_ERRORS, &bits));
  EXPECT_EQ(bits, 0u);
  EXPECT_EQ(h->load_group(43, &err), 0u);
  EXPECT_TRUE(h->get_uint64_value(CURRENT_WARNINGS, &bits));
  EXPECT_EQ(bits, 1u << 10);
  // A group with missing inputs counts as loaded, so its bits are not worked out again until the
  // cache is cleared.
  EXPECT_TRUE(h->is_group_loaded(13));
  EXPECT_TRUE(h->is_group_loaded(43));
}

TEST_F(NbmState, CurrentInfo) {
  // Bit 0 follows the power average. Bit 1 needs both a version and a revision, so a revision of 0
  // leaves it clear. One unknown input still lets the group succeed; with both unknown it returns
  // 12.
  const struct {
    const char *what;
    uint32_t power_avg;  // thousandths
    bool power_answers;
    uint32_t status, detail;
    uint32_t result;
    int64_t bits;  // -1 absent
  } cases[] = {
      {"nothing waiting", 0, true, 0, 0, 0, 0},
      {"power regulation", 1000, true, 0, 0, 0, 1},
      {"firmware waiting", 0, true, (1u << 20), 5, 0, 2},
      {"both", 1000, true, (1u << 20), 5, 0, 3},
      {"version without revision", 0, true, (1u << 20), 0, 0, 0},
      {"unactivated unknown, power known", 1000, true, 0xCAFECAFEu, 0xCAFECAFEu, 0, 1},
      {"neither known", 0, false, 0xCAFECAFEu, 0xCAFECAFEu, 12, 0},
  };
  for (const auto &c : cases) {
    fresh();
    vortel_governor_samples_arg gov{};
    gov.ring[2].average = c.power_avg;
    if (c.power_answers) fk.script_record(VORTEL_IOCTL_GET_GOVERNOR_SAMPLES, gov);
    else fk.fail_always(VORTEL_IOCTL_GET_GOVERNOR_SAMPLES, EIO);
    vortel_firmware_status_arg fw{};
    fw.status = c.status;
    fw.detail = c.detail;
    fk.script_record(VORTEL_IOCTL_GET_FIRMWARE_STATUS, fw);
    vlx_error_t e{};
    // A nonzero code set beforehand shows that success resets the error, even in the row where
    // reading the firmware status fails on the way.
    e.code = 77;
    EXPECT_EQ(code(h->load_group(20, &e)), c.result) << c.what << ": " << e.message;
    if (c.result == 0) {
      EXPECT_EQ(e.code, 0) << c.what;
    }
    uint64_t bits = 0;
    // The set is stored even in the row that returns 12, with the value 0.
    EXPECT_TRUE(h->get_uint64_value(CURRENT_INFO, &bits)) << c.what;
    EXPECT_EQ(bits, uint64_t(c.bits)) << c.what;
    // Error 0 lifts the failure, so the setting does not reach into the next row.
    fk.fail_always(VORTEL_IOCTL_GET_GOVERNOR_SAMPLES, 0);
  }
}

}  // namespace
