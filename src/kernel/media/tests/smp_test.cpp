// The board monitor over card models probed in the simulated host: the
// thread's life with the pipeline, the sensor tables and their node, the
// system monitor's alarms, the thermal and power throttle sources, upsets
// and lock mode. The host clock moves only by hand.
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "engine/vlx_backhalf.h"
#include "media/kelvane_smp.h"
#include "media/kelvane_thermal.h"
#include "platform/kvlx_info.h"
#include "platform/kvlx_lock.h"
#include "platform/vlx_params.h"
#include "info_text.h"
#include "probe_fixture.h"
#include "vmk/testing/host_test.h"

namespace {

using Block = card::CardModel::Block;
using card::mid::CardDescription;

// FPGA temperature reading for T degrees (the inverse of the driver's).
uint32_t temp_code(int t) { return uint32_t(((t + 273) * 65536 + 503) / 504); }

class BoardMonitor : public mediatest::ProbeTest {
 protected:
  void SetUp() override {
    vlx_module_params_reset();
    ProbeTest::SetUp();
    // The monitor's tests need a started pipeline, not its queues and pools:
    // the pipeline initialisation is scripted to succeed.
    bringup_script::set_init([](vortel_channel *, vortel_nand_device *) { return 0; });
  }
  void TearDown() override {
    ProbeTest::TearDown();
    vlx_module_params_reset();
  }
  vortel_nand_device *start(const CardDescription &desc = {},
                            const std::function<void(card::PciCard &)> &tweak = {}) {
    card::PciCard &c = make_card({}, true, desc);
    if (tweak) tweak(c);
    last_ = &c;
    int fn = plug(c, uint8_t(5 + cards_.size()));
    if (fn < 0 || vmk_sim_pci_bound(fn) != 1) return nullptr;
    kelvane_adapter *a = adapter_of(fn);
    return a ? a->pipelines[0] : nullptr;
  }
  // Lets the thread run passes until `done` holds (each step moves the
  // clock by `step_ms`).
  bool run_until(vortel_nand_device *dev, const std::function<bool()> &done, unsigned step_ms = 1100,
                 int steps = 10) {
    // A pass may itself sleep on the host clock (I2C and link waits), so
    // the clock keeps moving in small steps until the pass completed.
    for (int i = 0; i < steps; i++) {
      if (done()) return true;
      uint32_t p0 = KVLX_LOAD(&dev->smp.passes);
      vmk_sim_clock_advance_ms(step_ms);
      for (int k = 0; k < 10000 && KVLX_LOAD(&dev->smp.passes) == p0; k++) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        vmk_sim_clock_advance_ms(1);
      }
      if (KVLX_LOAD(&dev->smp.passes) == p0) return false;
    }
    return done();
  }
  // The thread stopped: the test runs the passes itself.
  void stop_thread(vortel_nand_device *dev) {
    kelvane_smp_stop(dev);
    kelvane_smp_alloc_tables(dev);
  }
  void set(uint32_t reg, uint32_t v) { last_->model().set_register(0, Block::Control, reg, v); }
  uint32_t peek(uint32_t reg) { return last_->model().peek_register(0, Block::Control, reg); }
  static std::string read_node(const std::string &path) { return mediatest::read_info_text(path); }
  static bool bad(vortel_nand_device *dev) {
    return KVLX_LOAD(&dev->channel.chan_state.state) == VORTEL_CHANNEL_BAD;
  }
  card::PciCard *last_ = nullptr;
};

TEST_F(BoardMonitor, ThreadRunsWithThePipelineAndStopsWithIt) {
  vortel_nand_device *dev = start();
  ASSERT_NE(dev, nullptr);
  EXPECT_TRUE(eventually([] { return vmk_sim_thread_running("vxc0-smp") == 1; }));
  EXPECT_TRUE(kvlx_test_bit(VORTEL_CF_SMP_RUNNING, &dev->channel.flags));
  EXPECT_TRUE(run_until(dev, [&] { return KVLX_LOAD(&dev->smp.passes) >= 3; }, 25));
  cards_.clear();  // unplug: the pipeline stops
  EXPECT_TRUE(vmk_testing::thread_ends("vxc0-smp"));
  vmk_sim_thread_info info[16];
  size_t n = vmk_sim_thread_list(info, 16);
  bool exited = false;
  for (size_t i = 0; i < n && i < 16; i++)
    if (std::string(info[i].name) == "vxc0-smp") exited = info[i].exited == 1;
  EXPECT_TRUE(exited) << "the stop returns after the thread ended";
}

// A board without management processor or sensor devices: board sensor,
// FPGA junction and the 12 V rail of the local power monitor.
TEST_F(BoardMonitor, SensorsNodeOfABoardWithoutSensorDevices) {
  vortel_nand_device *dev = start({}, [](card::PciCard &c) {
    c.model().board().temp_sensor()->reg(0) = 35;
    c.model().board().power_monitor()->registers[4] = 24000;   // 12 000 mV
    c.model().board().power_monitor()->registers[6] = 0x4000;  // 20 000 mA
  });
  ASSERT_NE(dev, nullptr);
  const std::string want =
      "Node       ID   Name             Units    Value\n"
      "controller 0x80 board            deg_C    35.0  \n"
      "fpga       0x8c junction         deg_C    39.2  \n"
      "adapter    0x1d 12.0V            volts    12.000\n"
      "adapter    0x1e 12.0V            amps     20.000\n";
  std::string got;
  EXPECT_TRUE(run_until(dev, [&] { return (got = read_node("vortel.vxc0.smp.sensors")) == want; })) << got << " passes "
      << dev->smp.passes << " dir " << (dev->info_dir != nullptr) << " smp " << (dev->smp.dir != nullptr);
  EXPECT_EQ(kelvane_smp_board_temperature_c(dev), 35);
}

TEST(SensorNames, ByTableAndId) {
  struct Case {
    int table;
    uint8_t id;
    const char *name, *units, *raw;
  } const cases[] = {
      {KELVANE_ADC_TEMP, 0x80, "board", "deg_C", "10th_deg_C"},
      {KELVANE_ADC_TEMP, 0x8C, "junction", "deg_C", "10th_deg_C"},
      {KELVANE_ADC_TEMP, 0x95, "NAND_2_bottom", "deg_C", "10th_deg_C"},
      {KELVANE_ADC_TEMP, 0x96, "unknown", "deg_C", "10th_deg_C"},
      {KELVANE_ADC_TEMP, 0x7F, "unknown", "deg_C", "10th_deg_C"},
      {KELVANE_ADC_POWER, 0x1D, "12.0V", "volts", "millivolts"},
      {KELVANE_ADC_POWER, 0x1E, "12.0V", "amps", "milliamps"},
      {KELVANE_ADC_POWER, 1, "0.9V", "volts", "millivolts"},
      {KELVANE_ADC_POWER, 49, "12.0V_fan", "volts", "millivolts"},
      {KELVANE_ADC_POWER, 51, "unknown", "volts", "millivolts"},
      {KELVANE_ADC_POWER, 0, "unknown", "amps", "milliamps"},
      {KELVANE_ADC_FAN, 0, "fan0", "rpm", "rpm"},
      {KELVANE_ADC_FAN, 1, "unknown", "rpm", "rpm"},
      {7, 0, "unknown", "unknown", "unknown"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(kelvane_sensor_name(c.table, c.id), c.name) << c.table << " " << int(c.id);
    EXPECT_STREQ(kelvane_sensor_units(c.table, c.id), c.units) << c.table << " " << int(c.id);
    EXPECT_STREQ(kelvane_sensor_raw_units(c.table, c.id), c.raw) << c.table << " " << int(c.id);
  }
  EXPECT_EQ(kelvane_sensor_scale(KELVANE_ADC_TEMP), 10u);
  EXPECT_EQ(kelvane_sensor_scale(KELVANE_ADC_POWER), 1000u);
  EXPECT_EQ(kelvane_sensor_scale(KELVANE_ADC_FAN), 1u);
  EXPECT_STREQ(kelvane_smp_node_type_name(4), "mezz");
  EXPECT_STREQ(kelvane_smp_node_type_name(5), "unknown");
  // Bytes written against a rating whose bytes pass 64 bits.
  EXPECT_EQ(kelvane_smp_endurance_percent(0, 0), 0);
  EXPECT_EQ(kelvane_smp_endurance_percent(0, 20000000), 100);
  EXPECT_EQ(kelvane_smp_endurance_percent(uint64_t(8500) * 1000000000000ull, 17000), 50);
  EXPECT_EQ(kelvane_smp_endurance_percent(uint64_t(17000) * 1000000000000ull, 17000), 0);
}

// Walks, derived values and the NAND validity scan over stored tables.
TEST_F(BoardMonitor, WalksSkipEmptySlotsAndDisabledSensors) {
  vortel_nand_device *dev = start();
  ASSERT_NE(dev, nullptr);
  stop_thread(dev);
  ASSERT_EQ(kelvane_smp_slot_alloc(dev, KELVANE_ADC_TEMP, 3), 0);
  auto entries = [](std::vector<std::pair<uint8_t, int32_t>> v) {
    std::vector<uint8_t> b;
    for (auto &e : v) {
      b.push_back(e.first);
      for (int i = 0; i < 4; i++) b.push_back(uint8_t(uint32_t(e.second) >> (8 * i)));
    }
    return b;
  };
  auto t0 = entries({{0x80, 301}});
  kelvane_smp_store_temperature(dev, 0, t0.data(), 1);
  kelvane_smp_store_temperature(dev, 1, nullptr, 0);  // exists, no entries
  auto t3 = entries({{0x89, 450}, {0x8A, 990}, {0x8B, 0}, {0x8C, 700}, {0x8D, 470}});
  kelvane_smp_store_temperature(dev, 3, t3.data(), 5);
  EXPECT_EQ(kelvane_smp_nand_temperature_max(dev), 990) << "the slot after the empty one is walked";
  EXPECT_EQ(kelvane_smp_min_temperature(dev), 301);
  vmk_sim_log_clear();
  kelvane_smp_validity_scan(dev);
  kelvane_smp_validity_scan(dev);
  EXPECT_EQ(count("Thermal sensor NAND_1 appears invalid, disabling."), 1);
  EXPECT_EQ(kelvane_smp_nand_temperature_max(dev), 470);
  EXPECT_EQ(kelvane_smp_nand_temperature_avg(dev), 460) << "zero and disabled values left out";
  EXPECT_EQ(kelvane_smp_nand_temperature_max_c(dev), 47);
  // A 7-byte table reply empties its slot: a management-processor board
  // is not modelled here, so the store of zero entries stands for it.
  kelvane_smp_store_temperature(dev, 3, t3.data(), 0);
  EXPECT_EQ(kelvane_smp_nand_temperature_max(dev), 0);
  // At most 128 entries.
  std::vector<uint8_t> many(5 * 200, 0x80);
  kelvane_smp_store_temperature(dev, 3, many.data(), 200);
  kelvane_smp_cursor c;
  kelvane_smp_cursor_reset(&c);
  int n = 0;
  while (kelvane_smp_next_temperature(dev, &c, nullptr, nullptr, nullptr)) n++;
  EXPECT_EQ(n, 1 + 128);
}

// The walks of the control requests: every table in order with the slot
// of each entry, and the configuration entries of the power table.
TEST_F(BoardMonitor, ReadingAndConfigurationWalks) {
  vortel_nand_device *dev = start();
  ASSERT_NE(dev, nullptr);
  stop_thread(dev);
  ASSERT_EQ(kelvane_smp_slot_alloc(dev, KELVANE_ADC_TEMP, 2), 0);
  ASSERT_EQ(kelvane_smp_slot_alloc(dev, KELVANE_ADC_POWER, 1), 0);
  ASSERT_EQ(kelvane_smp_slot_alloc(dev, KELVANE_ADC_FAN, 0), 0);
  const uint8_t temp[] = {0x80, 44, 1, 0, 0};                      // 300
  const uint8_t power[] = {29, 0xe0, 0x2e, 0, 0, 30, 0x10, 0, 0, 0};  // 12000, 16
  const uint8_t fan[] = {0x41, 0xff, 0xff, 0xff, 0xff};           // -1
  kelvane_smp_store(dev, KELVANE_ADC_TEMP, 2, temp, 1);
  kelvane_smp_store(dev, KELVANE_ADC_POWER, 1, power, 2);
  kelvane_smp_store(dev, KELVANE_ADC_FAN, 0, fan, 1);
  struct Seen {
    uint8_t id, index;
    int32_t value;
    bool operator==(const Seen &) const = default;
  };
  std::vector<Seen> readings;
  kelvane_smp_reading_cursor rc;
  kelvane_smp_reading_cursor_reset(&rc);
  Seen s{};
  while (kelvane_smp_next_reading(dev, &rc, &s.id, &s.index, &s.value)) readings.push_back(s);
  const std::vector<Seen> want = {{0x80, 2, 300}, {29, 1, 12000}, {30, 1, 16}, {0x41, 0, -1}};
  EXPECT_EQ(readings, want);
  EXPECT_EQ(kelvane_smp_next_reading(dev, &rc, &s.id, &s.index, &s.value), 0) << "stays at the end";

  std::vector<Seen> config;
  kelvane_smp_cursor c;
  kelvane_smp_cursor_reset(&c);
  while (kelvane_smp_next_config(dev, &c, &s.id, &s.value)) config.push_back({s.id, 0, s.value});
  EXPECT_EQ(config, (std::vector<Seen>{{29, 0, 12000}, {30, 0, 16}}));
}

// Alarm statuses handed in by the interrupt path, one card per case (a
// failed channel stays failed).
TEST_F(BoardMonitor, AlarmStatuses) {
  struct Case {
    const char *what;
    uint32_t status;
    int verify;
    uint32_t temp, core, aux, aux_minmax;
    bool fails, masked;
    const char *line;
    uint32_t alert;
  } const cases[] = {
      {"capacitor only", 0x3000, 1, temp_code(40), 0x5400, 0xD000, 0xD000D000, false, false,
       "powercut flush supported and enabled (367 mV).", 0x40},
      {"spurious temperature", 0x100, 1, temp_code(40), 0x5400, 0xD000, 0xD000D000, false, true,
       "Warning: Thermal spurious intr (Actual=40 C Trigger=100 C).", 0},
      {"real temperature", 0x100, 1, temp_code(101), 0x5400, 0xD000, 0xD000D000, true, true,
       "WARNING: Temperature is too high (101 C).", 0x1},
      {"aux in range, verify 0", 0x400, 0, temp_code(40), 0x5400, 0xD000, 0xD000D000, true, true,
       "Warning: Voltage 'aux' is out of spec. Shutting down channel.", 0x4},
      {"spurious aux suppresses core", 0x600, 1, temp_code(40), 0x6000, 0xD000, 0xD000D000, false, true,
       "Warning: Voltage 'aux' spurious intr.", 0},
      {"overtemperature", 0x800, 1, temp_code(126), 0x5400, 0xD000, 0xD000D000, true, true,
       "WARNING: Overtemperature detected (126 C).", 0x8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    vortel_nand_device *dev = start();
    ASSERT_NE(dev, nullptr);
    stop_thread(dev);
    set(KELVANE_REG_SYSMON_TEMP, c.temp);
    set(KELVANE_REG_SYSMON_CORE, c.core);
    set(KELVANE_REG_SYSMON_CORE_MINMAX, (c.core << 16) | c.core);
    set(KELVANE_REG_SYSMON_AUX, c.aux);
    set(KELVANE_REG_SYSMON_AUX_MINMAX, c.aux_minmax);
    set(KELVANE_REG_SYSMON_CAP, 0x5E00);
    set(KELVANE_REG_SYSMON_CAP_LOW, 0x4A00);
    set(KELVANE_REG_SYSMON_CAP_HIGH, 0x71C0);
    vmk_sim_log_clear();
    kelvane_sysmon_alert(dev, c.status, c.verify);
    EXPECT_EQ(count(c.line), 1);
    EXPECT_EQ(bad(dev), c.fails);
    EXPECT_EQ((peek(0x500) >> 24) & 1, c.masked ? 1u : 0u);
    uint32_t last;
    std::memcpy(&last, dev->alert_record, 4);
    EXPECT_EQ(last, c.alert);
    if (c.status == 0x600) {
      EXPECT_EQ(count("Voltage 'core' is out of spec"), 0);
      EXPECT_FALSE(bad(dev));
    }
    cards_.clear();
  }
}

TEST_F(BoardMonitor, CapacitorWindows) {
  vortel_nand_device *dev = start();
  ASSERT_NE(dev, nullptr);
  stop_thread(dev);
  set(KELVANE_REG_SYSMON_CAP_LOW, 0x4A00);
  set(KELVANE_REG_SYSMON_CAP_HIGH, 0x71C0);
  set(KELVANE_REG_SYSMON_CAP, 0x7200);  // above the upper set-point
  kelvane_sysmon_alert(dev, 0x3000, 1);
  EXPECT_EQ(count("powercut flush supported but NOT installed (445 mV)."), 1);
  EXPECT_EQ(peek(KELVANE_REG_SYSMON_CAP_LOW), 0x51C0u);
  EXPECT_EQ(peek(KELVANE_REG_SYSMON_CAP_HIGH), 0x6A00u);
  set(KELVANE_REG_SYSMON_CAP, 0x5E00);
  kelvane_sysmon_alert(dev, 0x3000, 1);
  EXPECT_EQ(peek(KELVANE_REG_SYSMON_CAP_LOW), 0x4A00u);
  EXPECT_EQ(peek(KELVANE_REG_SYSMON_CAP_HIGH), 0x71C0u);
  // Set-points at start on a card with the power-cut flush feature.
  for (auto [reading, low, high] : {std::tuple{0x6A01u, 0x51C0u, 0x6A00u}, std::tuple{0x6A00u, 0x4A00u, 0x71C0u}}) {
    dev->channel.powercut_flush = 1;
    set(KELVANE_REG_SYSMON_CAP, reading);
    kelvane_sysmon_init_setpoints(dev);
    EXPECT_EQ(peek(KELVANE_REG_SYSMON_CAP_LOW), low) << std::hex << reading;
    EXPECT_EQ(peek(KELVANE_REG_SYSMON_CAP_HIGH), high) << std::hex << reading;
  }
}

// The thermal source along a warming and cooling FPGA (core limit 100 from
// the manufacturing information): start at 93, 28 x base at the limit.
TEST_F(BoardMonitor, ThermalThrottleWorkedValuesAndMessages) {
  vortel_nand_device *dev = start();
  ASSERT_NE(dev, nullptr);
  stop_thread(dev);
  ASSERT_EQ(dev->thermal.core_limit, 100u);
  const uint32_t base = dev->smp.base[0];
  ASSERT_NE(base, 0u);
  uint64_t now = 0;
  // Holds the smoothed core value at t and lets one pass run.
  auto pass_at = [&](int t) {
    set(KELVANE_REG_SYSMON_TEMP, temp_code(t));
    dev->thermal.core.state = t << 7;
    vmk_sim_clock_advance_us(1000001);  // the messages take the host's time
    now = vmk_sim_clock_now_ns() / 1000;
    kelvane_smp_pass(dev, now);
  };
  struct Step {
    int temp;
    uint32_t amount;
  } const steps[] = {{93, 0}, {97, 16 * base}, {100, 28 * base}};
  vmk_sim_log_clear();
  for (const auto &s : steps) {
    pass_at(s.temp);
    EXPECT_EQ(dev->thermal.ta, s.amount) << s.temp;
    EXPECT_EQ(peek(KELVANE_REG_THROTTLE_A), base + s.amount) << s.temp;
  }
  EXPECT_EQ(count("Thermal throttling activated (core 97 C, nand 0 C), please increase your BIOS fan speed"), 1);
  for (int i = 0; i < 61; i++) pass_at(100);
  EXPECT_EQ(count("Thermal throttling active (core 100 C"), 1);
  pass_at(80);
  EXPECT_EQ(count("Thermal throttling deactivated (core 80 C, nand 0 C)"), 1);
  EXPECT_EQ(peek(KELVANE_REG_THROTTLE_A), base);
  EXPECT_FALSE(bad(dev));
  pass_at(102);
  EXPECT_EQ(count("Thermal (102 C) over maximum (100 C) - disabling channel."), 1);
  EXPECT_TRUE(bad(dev));
}

// One statistics sample a second: the applied amount of register A and
// each source's, clamped to 1000000 and scaled to 100000, into rings of 60.
TEST_F(BoardMonitor, StatisticsRingsTakeOneSampleASecond) {
  vortel_nand_device *dev = start();
  ASSERT_NE(dev, nullptr);
  stop_thread(dev);
  kelvane_smp_rings_init(dev);
  const uint32_t base = dev->smp.base[0];
  ASSERT_EQ(base, 0x2000u);
  set(KELVANE_REG_SYSMON_TEMP, temp_code(97));
  dev->thermal.core.state = 97 << 7;
  uint64_t now = 10000000;
  kelvane_smp_pass(dev, now);
  kelvane_smp_pass(dev, now + 500000);  // within the second: no sample
  const uint64_t ta = 16 * base;         // 131072 -> 13107 scaled
  struct Row {
    int ring;
    uint64_t avg;
  } const after_one[] = {{0, 13107 / 60}, {1, 13107 / 60}, {2, 0}, {3, 0}};
  for (const auto &r : after_one) EXPECT_EQ(vlx_sample_ring_average(&dev->smp.rings[r.ring]), r.avg) << r.ring;
  EXPECT_EQ(dev->smp.rings[1].pos, 1u);
  EXPECT_EQ(peek(KELVANE_REG_THROTTLE_A), base + ta);
  // A full minute of the same amount averages to it, less the truncation
  // of each sixtieth.
  for (int i = 1; i <= 60; i++) kelvane_smp_pass(dev, now + uint64_t(i) * 1000001);
  EXPECT_EQ(vlx_sample_ring_average(&dev->smp.rings[1]), 13106u);
  EXPECT_EQ(vlx_sample_ring_average(&dev->smp.rings[0]), 13106u);
  EXPECT_EQ(vlx_sample_ring_average(&dev->smp.rings[2]), 0u);
  kelvane_smp_rings_free(dev);
}

TEST_F(BoardMonitor, ImplausibleTemperatureBelievedOnTheEleventhReading) {
  vortel_nand_device *dev = start();
  ASSERT_NE(dev, nullptr);
  stop_thread(dev);
  set(KELVANE_REG_SYSMON_TEMP, temp_code(50));
  kelvane_thermal_sample(dev, 0);
  ASSERT_EQ(dev->thermal.last_temp, 50);
  vmk_sim_log_clear();
  set(KELVANE_REG_SYSMON_TEMP, temp_code(140));
  for (int i = 1; i <= 11; i++) {
    kelvane_thermal_sample(dev, 0);
    EXPECT_EQ(dev->thermal.last_temp, i <= 10 ? 50 : 140) << i;
  }
  EXPECT_EQ(count("Ignoring unlikely temperature 140"), 1);
}

// Class-2 board: each alert raises the level by 10, each sample under the
// limit lowers it by 10, and the event ends at 0.
TEST_F(BoardMonitor, PowerThrottleLevels) {
  vortel_nand_device *dev = start();
  ASSERT_NE(dev, nullptr);
  stop_thread(dev);
  ASSERT_EQ(dev->adapter_info.board_class, 2u);
  ASSERT_EQ(dev->adapter_info.pmon_present, 1);
  dev->adapter_info.pmon_enable = 1;  // the external power left it off
  kelvane_power_state *p = &dev->power;
  const uint32_t limit = dev->adapter_info.power_limit_mw;
  last_->model().board().power_monitor()->registers[6] = 0;  // no current: samples of 0 mW
  uint64_t now = 50000000;
  p->sample_us = now;
  uint32_t a, b, c;
  auto flags = [&] {
    uint32_t f;
    std::memcpy(&f, dev->alert_record + 4, 4);
    return f;
  };
  for (uint32_t want : {10u, 20u, 30u}) {
    p->average.value = int32_t(limit + 1);
    p->alert = 1;
    kelvane_power_throttle_step(&dev->channel, now, &a, &b, &c);
    EXPECT_EQ(p->level, want);
    EXPECT_EQ(a, p->timing[0] * want / 8);
    EXPECT_EQ(flags() & 0x10, 0x10u);
  }
  uint32_t code;
  std::memcpy(&code, dev->alert_record, 4);
  EXPECT_EQ(code, 16u);
  for (uint32_t want : {20u, 10u, 0u}) {
    now += 100001;
    kelvane_power_throttle_step(&dev->channel, now, &a, &b, &c);
    EXPECT_EQ(p->level, want);
  }
  EXPECT_EQ(p->state, 0u);
  EXPECT_EQ(flags() & 0x10, 0u);
  std::memcpy(&code, dev->alert_record, 4);
  EXPECT_EQ(code, 0u);
  // The alert latch follows bit 14 of 0x73C.
  set(KELVANE_REG_POWER_ALERT_STATUS, peek(KELVANE_REG_POWER_ALERT_STATUS) | (1u << 14));
  kelvane_power_alert_latch(&dev->channel);
  EXPECT_EQ(p->alert, 1u);
  // The limit as printed.
  for (auto [mw, text] : {std::pair{24750u, "Limit set to 24.750 watts."}, std::pair{24050u, "Limit set to 24.050 watts."}}) {
    dev->adapter_info.power_limit_mw = mw;
    vmk_sim_log_clear();
    kelvane_power_monitor_init(&dev->channel);
    EXPECT_EQ(count(text), 1) << mw;
    EXPECT_EQ(peek(KELVANE_REG_POWER_ENABLE), 1u);
  }
}

// Exclusive use: entering turns the monitor off and the power-cut control
// to 2, strict flushing on and bit 26 of the control register; leaving
// acknowledges, sets the control back to 1, flushing from the parameter
// (-1: on at power-cut level 1) and the monitor on again when enabled. In
// minimal mode the flushing and bit 26 are left alone.
TEST_F(BoardMonitor, ExclusiveUseEnterAndExit) {
  vortel_nand_device *dev = start();
  ASSERT_NE(dev, nullptr);
  stop_thread(dev);
  struct Case {
    bool minimal, pmon;
    uint32_t powercut_level;
    int param;
    uint8_t strict_after;
    std::vector<std::pair<uint32_t, uint32_t>> enter, exit;
  } const cases[] = {
      {false, true, 1, -1, 1, {{0xC00, 0}, {0xC10, 2}}, {{0xC14, 1}, {0xC10, 1}, {0xC00, 1}}},
      {false, false, 2, -1, 0, {{0xC00, 0}, {0xC10, 2}}, {{0xC14, 1}, {0xC10, 1}}},
      {false, false, 2, 1, 1, {{0xC00, 0}, {0xC10, 2}}, {{0xC14, 1}, {0xC10, 1}}},
      {true, true, 1, 0, 7, {{0xC00, 0}, {0xC10, 2}}, {{0xC14, 1}, {0xC10, 1}, {0xC00, 1}}},
  };
  auto writes = [&] {
    std::vector<std::pair<uint32_t, uint32_t>> w;
    const uint64_t ctl = card::CardModel::block_offset(0, Block::Control, 0);
    for (const auto &r : last_->model().register_writes()) {
      const uint32_t reg = uint32_t(r.offset - ctl);
      if (r.offset >= ctl && (reg == 0xC00 || reg == 0xC10 || reg == 0xC14)) w.push_back({reg, r.value});
    }
    last_->model().clear_logs();
    return w;
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.minimal) + " " + std::to_string(c.pmon) + " " + std::to_string(c.param));
    dev->minimal_mode = c.minimal ? 1u : 0u;
    dev->adapter_info.pmon_present = 1;
    dev->adapter_info.pmon_enable = c.pmon ? 1 : 0;
    dev->channel.powercut_level = c.powercut_level;
    strict_sync = c.param;
    dev->chan_cfg.strict_sync = 7;
    writes();
    kelvane_exclusive_lock_enter(&dev->channel);
    EXPECT_EQ(writes(), c.enter);
    EXPECT_EQ((peek(0x500) >> 26) & 1, c.minimal ? 0u : 1u);
    EXPECT_EQ(dev->chan_cfg.strict_sync, c.minimal ? 7 : 1);
    kelvane_exclusive_lock_exit(&dev->channel);
    EXPECT_EQ(writes(), c.exit);
    EXPECT_EQ((peek(0x500) >> 26) & 1, 0u);
    EXPECT_EQ(dev->chan_cfg.strict_sync, c.strict_after);
  }
  dev->minimal_mode = 0;
}

// A slow fan is reported at once, then at most every 12 hours, whatever
// the number of slow fans.
TEST_F(BoardMonitor, SlowFanReportedOncePerTwelveHours) {
  vortel_nand_device *dev = start();
  ASSERT_NE(dev, nullptr);
  stop_thread(dev);
  ASSERT_EQ(kelvane_smp_slot_alloc(dev, KELVANE_ADC_FAN, 0), 0);
  ASSERT_EQ(kelvane_smp_slot_alloc(dev, KELVANE_ADC_FAN, 1), 0);
  const uint8_t fan[5] = {0, 0xF4, 0x01, 0, 0};  // fan0 at 500 rpm
  kelvane_smp_store(dev, KELVANE_ADC_FAN, 0, fan, 1);
  kelvane_smp_store(dev, KELVANE_ADC_FAN, 1, fan, 1);
  dev->mid.min_fan_rpm = 1000;
  vmk_sim_log_clear();
  const uint64_t t0 = 6000000, half_day = 43200000000ull;
  struct Step {
    uint64_t now;
    int lines;
  } const steps[] = {{t0, 1}, {t0 + 6000000, 1}, {t0 + half_day, 1}, {t0 + half_day + 6000001, 2}};
  for (const auto &st : steps) {
    kelvane_smp_fan_check(dev, st.now);
    EXPECT_EQ(count("Fan 500 RPM less than minimum threshold 1000"), st.lines) << st.now;
  }
}

TEST_F(BoardMonitor, SeuAddressText) {
  vortel_nand_device *dev = start();
  ASSERT_NE(dev, nullptr);
  stop_thread(dev);
  // The text register is a plain stored register here: one read, one
  // character, so the text is fed by the scripted reads below.
  struct Case {
    std::string text;
    const char *line;
  } const cases[] = {
      {"PA 00012345\rLA 00000042\rWD 00000007\r", "SEU Address: PA 00012345, LA 00000042, WD 00000007\n"},
      {"PA 1\rLA 2\rXX\r", "SEU Address: PA 1, LA 2\n"},
  };
  for (const auto &c : cases) {
    last_->model().set_seu_text(c.text);
    vmk_sim_log_clear();
    kelvane_smp_seu_address_text(dev);
    EXPECT_EQ(count(c.line), 1) << c.text;
  }
}

TEST_F(BoardMonitor, UpsetsBecomeMediaEventsAndLockModeHoldsTheThrottle) {
  vortel_nand_device *dev = start();
  ASSERT_NE(dev, nullptr);
  stop_thread(dev);
  kelvane_backhalf *bh = dev->channel.backhalf;
  ASSERT_NE(bh, nullptr);
  kvlx_atomic_set(&dev->lock_count, 1);
  const uint32_t reg_a = peek(KELVANE_REG_THROTTLE_A);
  set(KELVANE_REG_SYSMON_TEMP, temp_code(100));
  dev->thermal.core.state = 100 << 7;
  KVLX_STORE(&bh->upsets_single, uint64_t(2));
  kelvane_smp_pass(dev, 20000000);
  EXPECT_EQ(peek(KELVANE_REG_THROTTLE_A), reg_a) << "no throttle change in lock mode";
  EXPECT_EQ(dev->thermal.ta, 0u);
  EXPECT_EQ(KVLX_LOAD(&bh->upsets_single), 0u) << "upsets are taken in lock mode too";
  kvlx_atomic_set(&dev->lock_count, 0);
}

}  // namespace
