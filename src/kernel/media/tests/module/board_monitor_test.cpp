// The board monitor of a golden card brought up by the module load, driven
// by the card model's environment: the FPGA temperature ramped on the
// host's clock throttles the card and fails its channel, the system
// monitor's alarms and the power monitor's alerts arrive over the event
// ring, and the sensor devices of a class-4 board are read over I2C. The
// host clock moves by hand; each step lets the monitor finish a pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "card/hardware_description.h"
#include "card/nand_model.h"
#include "card/pci_card.h"
#include "engine/kelvane_request.h"
#include "engine/vlx_request_build.h"
#include "engine/vortel_channel.h"
#include "media/kelvane_device.h"
#include "media/kelvane_sensors.h"
#include "media/kelvane_smp.h"
#include "media/kelvane_thermal.h"
#include "media/tests/card_eeprom.h"
#include "media/tests/link_network.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_info.h"
#include "module/tests/driver_fixture.h"
#include "vlx_testing/temp_dir.h"
#include "vmk/testing/host_test.h"

namespace {

using Block = card::CardModel::Block;
using card::Sysmon;

class BoardMonitorCard : public DriverTest {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      auto l = log_lines();
      for (size_t i = l.size() > 80 ? l.size() - 80 : 0; i < l.size(); i++) printf("%s", l[i].c_str());
      if (dev_) printf("passes %u state %d\n", dev_->smp.passes, int(dev_->channel.chan_state.state));
    }
    if (loaded_) unload();
    pci_.reset();
    nand_.reset();
    DriverTest::TearDown();
  }
  // Plugs a golden card (after `tweak` set its board up) and loads the
  // module; the card's primary pipeline.
  void boot(const card::mid::CardDescription &desc = {}, const std::function<void(card::PciCard &)> &tweak = {}) {
    nand_ = std::make_unique<card::NandModel>(card::HardwareDescription::golden(), dir_.str() + "/card0.nand");
    pci_ = std::make_unique<card::PciCard>(card::CardConfig{}, nand_.get());
    mediatest::add_mid_eeprom(*pci_, desc);
    if (tweak) tweak(*pci_);
    card::PciSlot slot;
    slot.bus = 5;
    ASSERT_GE(pci_->plug(slot), 0);
    // A request pool the simulated host's module heap holds.
    ASSERT_EQ(load({"max_requests=64"}), 0);
    dev_ = vortel_nand_get_first();
    ASSERT_NE(dev_, nullptr);
    ASSERT_EQ(dev_->minimal_mode, 0u);
    ASSERT_EQ(KVLX_LOAD(&dev_->channel.chan_state.state), VORTEL_CHANNEL_RUNNING);
    ASSERT_TRUE(kvlx_test_bit(VORTEL_CF_SMP_RUNNING, &dev_->channel.flags));
  }
  card::CardModel &model() { return pci_->model(); }
  uint32_t peek(uint32_t reg) { return model().peek_register(0, Block::Control, reg); }
  // Lets the monitor run passes, `step_ms` of host time apart, until `done`
  // holds (at most `steps` passes). A pass may itself sleep on the host
  // clock (I2C waits), so the clock keeps moving in small steps until the
  // pass completed (a pass starved of the processor for seconds on a
  // loaded machine still completes).
  bool run_until(const std::function<bool()> &done, unsigned step_ms = 1000, int steps = 40) {
    for (int i = 0; i < steps; i++) {
      if (done()) return true;
      uint32_t p0 = KVLX_LOAD(&dev_->smp.passes);
      vmk_sim_clock_advance_ms(step_ms);
      for (int k = 0; k < 20000 && KVLX_LOAD(&dev_->smp.passes) == p0; k++) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        vmk_sim_clock_advance_ms(1);
      }
      if (KVLX_LOAD(&dev_->smp.passes) == p0) return false;
    }
    return done();
  }
  // Interrupts raised so far are handled.
  void settle() {
    vmk_sim_pci_interrupts_drain();
    run_until([] { return false; }, 1, 1);
  }
  static int lines(const char *text) { return count(text); }
  bool bad() { return KVLX_LOAD(&dev_->channel.chan_state.state) == VORTEL_CHANNEL_BAD; }
  uint32_t word_at(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }

  vlx_testing::temp_dir dir_{"vlx_smp_"};
  std::unique_ptr<card::NandModel> nand_;
  std::unique_ptr<card::PciCard> pci_;
  vortel_nand_device *dev_ = nullptr;
};

// Core limit 100 (the record's temperature range): the amount starts past
// 93, register 0x94 reads base + amount while throttled and the base again
// once cool; messages at activation, every 60 s while active, and at the
// end.
TEST_F(BoardMonitorCard, TemperatureRampThrottlesAndReleasesTheCard) {
  boot({}, [](card::PciCard &c) { c.model().sysmon_set(Sysmon::Temperature, 90); });
  ASSERT_EQ(dev_->thermal.core_limit, 100u);
  const uint32_t base = dev_->smp.base[0];
  ASSERT_EQ(base, peek(KELVANE_REG_THROTTLE_A)) << "unthrottled at 90 C";
  model().sysmon_ramp(Sysmon::Temperature, 99, 1);
  ASSERT_TRUE(run_until([] { return lines("Thermal throttling activated (core") == 1; }));
  EXPECT_EQ(lines("please increase your BIOS fan speed settings"), 1);
  ASSERT_TRUE(run_until([&] { return dev_->thermal.core.value == 99; }));
  // Near 99 C smoothed: about (99 - 93) / (101 - 93) of 32 x base.
  ASSERT_TRUE(run_until([&] { return dev_->thermal.ta > 22 * base; }, 1000, 10));
  EXPECT_LE(dev_->thermal.ta, 24 * base);
  ASSERT_TRUE(run_until([&] { return peek(KELVANE_REG_THROTTLE_A) == base + dev_->thermal.ta; }, 1000, 3));
  EXPECT_EQ(lines("Thermal throttling activated (core"), 1) << "once";
  // Still hot a minute later.
  ASSERT_TRUE(run_until([] { return lines("Thermal throttling active (core 99 C") >= 1; }, 20000, 5));
  for (const auto &e : model().event_log()) EXPECT_NE(e.word & 0xFF, 0x5Eu) << "99 C stays under the alarm";
  // Cooling.
  model().sysmon_ramp(Sysmon::Temperature, 60, 5);
  ASSERT_TRUE(run_until([] { return lines("Thermal throttling deactivated (core") == 1; }));
  EXPECT_EQ(peek(KELVANE_REG_THROTTLE_A), base);
  EXPECT_FALSE(bad());
  // The statistics rings saw the thermal amount and the applied one alike,
  // the power source none.
  EXPECT_GT(vlx_sample_ring_average(&dev_->smp.rings[1]), 0u);
  EXPECT_EQ(vlx_sample_ring_average(&dev_->smp.rings[0]), vlx_sample_ring_average(&dev_->smp.rings[1]));
  EXPECT_EQ(vlx_sample_ring_average(&dev_->smp.rings[2]), 0u);
}

// With the card's own alarm out of the way (its set-point at the top), the
// smoothed temperature past the limit + 1 fails the channel.
TEST_F(BoardMonitorCard, OverMaximumDisablesTheChannel) {
  boot({}, [](card::PciCard &c) { c.model().sysmon_set(Sysmon::Temperature, 95); });
  model().set_register(0, Block::Control, KELVANE_REG_SYSMON_TEMP_SETPOINT, 0xFFFF);
  // An erase waits in the card's stalled command ring when the channel fails.
  model().set_ring_stalled(0, true);
  std::atomic<int> queued_rc{1};
  std::thread eraser([&] {
    uint8_t completion[KELVANE_COMPLETION_BYTES] = {};
    queued_rc = kelvane_erase_sync(&dev_->channel, 40, completion, 0);
  });
  model().sysmon_ramp(Sysmon::Temperature, 110, 2);
  const bool failed = run_until([&] { return bad(); });
  for (int i = 0; i < 20000 && queued_rc == 1; i++) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    vmk_sim_clock_advance_ms(1);
  }
  model().set_ring_stalled(0, false);
  eraser.join();
  ASSERT_TRUE(failed);
  EXPECT_EQ(queued_rc, -5) << "the queued request fails with the channel";
  EXPECT_EQ(lines("over maximum (100 C) - disabling channel."), 1);
  EXPECT_EQ(lines("<3>vlxerr Kelvane 1.2TB 0000:05:00.0: Thermal (10"), 1);
  EXPECT_EQ(lines("Temperature is too high"), 0);
}

// Alarms the card posts as its readings cross their set-points. The
// capacitor alone leaves the alarm interrupt unmasked; a real temperature
// alarm masks it (so the 125 C crossing after it is not reported) and fails
// the channel.
TEST_F(BoardMonitorCard, AlarmsOverTheEventRing) {
  boot();
  // The window of a flush-capable card, as its start programs it.
  model().set_register(0, Block::Control, KELVANE_REG_SYSMON_CAP_LOW, 0x4A00);
  model().set_register(0, Block::Control, KELVANE_REG_SYSMON_CAP_HIGH, 0x71C0);
  model().sysmon_set(Sysmon::Capacitor, 445);
  settle();
  ASSERT_TRUE(run_until([] { return lines("powercut flush supported but NOT installed (444 mV).") == 1; }));
  EXPECT_EQ(peek(0x500) & (1u << 24), 0u) << "the capacitor alone leaves the interrupt unmasked";
  EXPECT_EQ(word_at(dev_->alert_record), uint32_t(KELVANE_ALERT_CAP_ABSENT));
  EXPECT_EQ(peek(KELVANE_REG_SYSMON_CAP_LOW), 0x51C0u) << "the window of a card without its capacitor";
  EXPECT_FALSE(bad());
  // The capacitor charged: inside the new window, no alarm.
  model().sysmon_set(Sysmon::Capacitor, 367);
  settle();
  EXPECT_EQ(lines("powercut flush supported"), 1);

  // The ramp stops short of 125 C until the alarm has been handled: on a
  // loaded machine the host clock can run on while the interrupt waits for
  // a processor, and a reading already past 125 C by then would post its
  // own alarm before the mask.
  model().sysmon_ramp(Sysmon::Temperature, 120, 50);
  ASSERT_TRUE(run_until([] { return lines("WARNING: Temperature is too high (") == 1; }, 100));
  // The handling of the alarm goes on after its line (the channel fails,
  // then the alert is recorded): wait for its record.
  ASSERT_TRUE(eventually([&] { return word_at(dev_->alert_record) == uint32_t(KELVANE_ALERT_TEMP); }));
  EXPECT_TRUE(bad());
  EXPECT_EQ(peek(0x500) & (1u << 24), 1u << 24) << "masked";
  EXPECT_EQ(word_at(dev_->alert_record), uint32_t(KELVANE_ALERT_TEMP));
  model().sysmon_ramp(Sysmon::Temperature, 130, 50);
  ASSERT_TRUE(run_until([&] { return model().sysmon_value(Sysmon::Temperature) >= 130; }));
  settle();
  EXPECT_EQ(lines("Overtemperature"), 0) << "the 125 C crossing came while masked";
  int alarms = 0;
  for (const auto &e : model().event_log()) alarms += (e.word & 0xFF) == 0x5E;
  EXPECT_EQ(alarms, 2);
}

TEST_F(BoardMonitorCard, SupplyOutOfItsWindowFailsTheChannel) {
  boot();
  model().sysmon_set(Sysmon::Aux, 2700);
  settle();
  ASSERT_TRUE(run_until([] { return lines("Warning: Voltage 'aux' is out of spec. Shutting down channel.") == 1; }));
  EXPECT_EQ(lines("Warning: Voltage 'aux' min/max/cval : 2701/2701/2701 mV"), 1);
  EXPECT_TRUE(bad());
  EXPECT_EQ(word_at(dev_->alert_record), uint32_t(KELVANE_ALERT_AUX));
}

// A class-2 board on slot power only: the card's alert (0x62) starts the
// power event, the level climbs by 10 a sample while the average stays
// over the limit and falls by 10 once it is under, and the event ends at 0.
TEST_F(BoardMonitorCard, PowerLimitOverTheEventRing) {
  boot({}, [](card::PciCard &c) {
    c.model().board().power()->registers[0x63C] = 0;  // no external power
    c.model().set_board_power(12000, 12000);
  });
  EXPECT_EQ(lines("PCIe power monitor enabled (master). Limit set to 24.750 watts."), 1);
  EXPECT_EQ(peek(KELVANE_REG_POWER_ENABLE), 1u);
  const uint32_t base = dev_->smp.base[0];
  kelvane_power_state *p = &dev_->power;
  auto flags = [&] { return word_at(dev_->alert_record + 4); };
  model().set_board_power(36000, 12000);
  settle();
  ASSERT_TRUE(run_until([&] { return p->level > 0; }, 200));
  EXPECT_EQ(word_at(dev_->alert_record), 16u) << "power-limit event";
  EXPECT_EQ(flags() & 0x10, 0x10u);
  // Once the average is over the limit the level only climbs, by 10 a sample.
  const int32_t limit = int32_t(dev_->adapter_info.power_limit_mw);
  ASSERT_TRUE(run_until([&] { return p->average.value > limit; }, 200));
  uint32_t last = p->level;
  const uint32_t from = last;
  ASSERT_TRUE(run_until([&] {
    EXPECT_EQ(p->level % 10, 0u);
    EXPECT_GE(p->level, last);
    last = p->level;
    return p->level >= from + 30;
  }, 200));
  EXPECT_TRUE(run_until([&] { return peek(KELVANE_REG_THROTTLE_A) > base; }, 200, 5));
  int alerts = 0;
  for (const auto &e : model().event_log()) alerts += (e.word & 0xFF) == 0x62;
  EXPECT_GT(alerts, 1) << "re-armed by the monitor's steps";
  // Under the limit again: it falls by 10 a sample to 0, where the event ends.
  // While the power was over, the card raised its next alert as soon as the
  // monitor re-armed it; that alert is taken first (its sample climbs once
  // more), not late on a loaded host once the average is under. The card
  // raises none once the power is under.
  model().set_board_power(6000, 12000);
  vmk_sim_pci_interrupts_drain();
  ASSERT_TRUE(run_until([&] { return KVLX_LOAD(&p->alert) == 0u; }, 1, 10));
  ASSERT_TRUE(run_until([&] { return p->average.value < limit; }, 200, 100));
  last = p->level;
  ASSERT_TRUE(run_until([&] {
    EXPECT_LE(p->level, last);
    EXPECT_GE(p->level + 10, last) << "one step a sample";
    last = p->level;
    return p->level == 0;
  }, 200, 100));
  EXPECT_EQ(p->state, 0u);
  EXPECT_EQ(flags() & 0x10, 0u);
  EXPECT_EQ(word_at(dev_->alert_record), 0u) << "the event ended";
  EXPECT_TRUE(run_until([&] { return peek(KELVANE_REG_THROTTLE_A) == base; }, 200, 5));
  EXPECT_GT(p->events, 0u);
}

// A class-4 board: its sensor devices at 0x88 (slot 4) and 0x8C (slot 2)
// are read over the card's I2C bus into the tables and the node.
TEST_F(BoardMonitorCard, SensorDevicesOfAClassFourBoard) {
  card::mid::CardDescription desc;
  desc.board_class = 4;
  boot(desc, [](card::PciCard &c) {
    auto a = c.model().board().add_sensor_device(0x88);
    a->temperatures = {{0x89, 451}, {0x8A, 462}};
    a->powers = {{1, 905}};
    auto b = c.model().board().add_sensor_device(0x8C);
    b->temperatures = {{0x8C, 612}};
    b->powers = {{0x1D, 12010}, {0x1E, 1500}};
  });
  ASSERT_TRUE(run_until([&] { return kelvane_smp_nand_temperature_max(dev_) == 462; }));
  kelvane_smp_cursor c;
  kelvane_smp_cursor_reset(&c);
  std::vector<std::pair<int, int>> temps, powers;
  uint8_t type, id;
  int32_t v;
  while (kelvane_smp_next_temperature(dev_, &c, &type, &id, &v)) temps.push_back({id, v});
  kelvane_smp_cursor_reset(&c);
  while (kelvane_smp_next_power(dev_, &c, &type, &id, &v)) powers.push_back({id, v});
  // Slot 0 (board sensor) and 1 (junction) exist without a device too.
  ASSERT_GE(temps.size(), 3u);
  using Entries = std::vector<std::pair<int, int>>;
  const Entries want_temps = {{0x8C, 612}, {0x89, 451}, {0x8A, 462}};
  const Entries want_powers = {{0x1D, 12010}, {0x1E, 1500}, {1, 905}};
  EXPECT_EQ(Entries(temps.end() - 3, temps.end()), want_temps);
  EXPECT_EQ(powers, want_powers);
  EXPECT_EQ(kelvane_smp_nand_temperature_avg_c(dev_), 45);
}

// An upset over the event ring on a card that reports its addresses: the
// interrupt path counts it, the next pass prints the address text and adds
// an FPGA-upset record to the media event log.
TEST_F(BoardMonitorCard, UpsetWithItsAddressText) {
  boot({}, [](card::PciCard &c) {
    c.model().set_register(0, Block::Control, KELVANE_REG_FW_FEATURES, 1u << 18);
  });
  ASSERT_EQ(dev_->smp.seu_addresses, 1);
  vlx_ebmap *map = dev_->channel.ebmap;
  ASSERT_NE(map, nullptr);
  const uint32_t records = map->upset_records;
  model().set_seu_text("PA 00012345\rLA 00000042\rWD 00000007\r");
  model().inject_upset(0x63 | 0x00100000u);
  settle();
  ASSERT_TRUE(run_until([] { return lines("SEU Address: PA 00012345, LA 00000042, WD 00000007\n") == 1; }, 20));
  EXPECT_EQ(lines("Single Bit Event Upset Error Detected"), 1);
  EXPECT_TRUE(run_until([&] { return map->upset_records == records + 1; }, 20, 3));
  EXPECT_EQ(KVLX_LOAD(&dev_->channel.backhalf->upsets_single), 0u) << "taken by the pass";
}

}  // namespace

namespace {

// A card behind a management processor: the tables come over the link from
// the nodes of the card's path, and the bytes written are reported to the
// first node. Unanswered link tries wait on the host's clock, which runs
// fast here.
class LinkedBoardMonitor : public BoardMonitorCard {
 protected:
  int clock_mode() const override { return VMK_SIM_CLOCK_FAST; }
  void configure_host(vmk_sim_host_config *cfg) const override { cfg->clock_speed = 2000.0; }
  static std::vector<uint8_t> entries(const std::vector<std::pair<uint8_t, int32_t>> &v) {
    return mediatest::kv_entries(v);
  }
  // Controller node {1} with the main record, temperature, power and fan
  // tables and the bytes-written report; adapter node {1, 2} with its
  // record and a temperature table; the card is {1, 2, 3}.
  static void network(card::MgmtProcessor &mp, const card::mid::CardDescription &d) {
    mediatest::controller_and_adapter(mp, d);
    card::MgmtNode &ctl = mp.nodes[0];
    ctl.count = 3;
    ctl.caps = 1u << 0 | 1u << 1 | 1u << 14 | 1u << 17 | 1u << 19;
    ctl.temperature = entries({{0x80, 301}, {0x89, 455}});
    ctl.power = entries({{29, 12000}, {30, 1500}});
    ctl.fans = entries({{0, 4200}});
    card::MgmtNode &ad = mp.nodes[1];
    ad.caps = 1u << 1;
    ad.temperature = entries({{0x8A, 512}});
  }
  bool settled(const std::function<bool()> &done) {
    for (int i = 0; i < 30000; i++) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  std::vector<std::pair<int, int>> table(int which) {
    std::vector<std::pair<int, int>> out;
    kelvane_smp_cursor c;
    kelvane_smp_cursor_reset(&c);
    uint8_t type, id;
    int32_t v;
    while (kelvane_smp_next(dev_, which, &c, &type, &id, &v)) out.push_back({id, v});
    return out;
  }
};

TEST_F(LinkedBoardMonitor, TablesFromTheNodesAndTheBytesWrittenReport) {
  card::mid::CardDescription d;
  d.board_class = 14;
  boot(d, [&](card::PciCard &c) { network(c.model().board().enable_mgmt(), d); });
  using Entries = std::vector<std::pair<int, int>>;
  // Slot 2 (the adapter node) first, then slot 1 (the controller).
  const Entries temps = {{0x80, 301}, {0x89, 455}, {0x8A, 512}};
  ASSERT_TRUE(settled([&] {
    Entries t = table(KELVANE_ADC_TEMP);
    std::sort(t.begin(), t.end());
    return t == temps;
  }));
  // The same pass goes on with the controller's power and fan tables.
  EXPECT_TRUE(settled([&] { return table(KELVANE_ADC_FAN) == Entries{{0, 4200}}; }));
  EXPECT_EQ(table(KELVANE_ADC_POWER), (Entries{{29, 12000}, {30, 1500}}));
  EXPECT_EQ(kelvane_board_power_total(dev_), 18000u) << "the remote monitor's rail";
  // A reply that is not whole entries empties the slot.
  model().with_board([](card::Board &b) { b.mgmt()->node({1, 2})->temperature.resize(7); });
  ASSERT_TRUE(settled([&] { return kelvane_smp_nand_temperature_max(dev_) == 455; }));
  // Bytes written: reported once per change, with the endurance left.
  // The monitor's pass writes to the processor while the test looks.
  auto reports = [&] {
    return model().with_board([](card::Board &b) {
      std::vector<card::MgmtWrite> r;
      for (auto &w : b.mgmt()->writes)
        if (w.command == 0x2B) r.push_back(w);
      return r;
    });
  };
  // The first figure is what the bring-up itself wrote (its priming
  // write), counted by the engine.
  ASSERT_TRUE(settled([&] { return !reports().empty(); }));
  const uint64_t booted = KVLX_LOAD(&dev_->channel.bytes_written);
  EXPECT_NE(booted, 0u) << "the bring-up wrote";
  std::vector<uint8_t> first(10);
  for (int i = 0; i < 8; i++) first[i] = uint8_t(booted >> (8 * i));
  first[8] = 100;
  first[9] = uint8_t(dev_->devnum);
  EXPECT_EQ(reports().back().data, first);
  const size_t before = reports().size();
  const uint64_t written = uint64_t(4250) * 1000000000000ull;  // a quarter of 17 PB
  KVLX_STORE(&dev_->channel.bytes_written, written);
  ASSERT_TRUE(settled([&] { return reports().size() > before; }));
  std::vector<uint8_t> want(10);
  for (int i = 0; i < 8; i++) want[i] = uint8_t(written >> (8 * i));
  want[8] = 75;
  want[9] = uint8_t(dev_->devnum);
  EXPECT_EQ(reports().back().data, want);
  for (auto &w : reports()) EXPECT_EQ(w.node, std::vector<uint8_t>{1});
  // A later report time comes with nothing new: the pass that reported has
  // ended (its time is stored), then another reaches the report and goes on.
  const uint32_t pass = KVLX_LOAD(&dev_->smp.passes);
  ASSERT_TRUE(settled([&] { return KVLX_LOAD(&dev_->smp.passes) > pass; }));
  const uint64_t reported_at = KVLX_LOAD(&dev_->smp.last_bw_report);
  ASSERT_TRUE(settled([&] { return KVLX_LOAD(&dev_->smp.last_bw_report) != reported_at; }));
  EXPECT_EQ(reports().size(), before + 1) << "no change, no report";
}

}  // namespace
