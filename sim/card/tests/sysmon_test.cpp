// The card's environment: system monitor readings set and ramped on the
// host's clock with the alarms they cross, and the PCIe power monitor's
// measurement registers and alert.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "card/card_model.h"
#include "fake_host.h"

namespace {

using card::CardConfig;
using card::CardModel;
using card::Sysmon;
using Block = CardModel::Block;
using cardtest::DriverSide;
using cardtest::FakeHost;
namespace hw = card::hw;

// The driver's reading of the temperature code (whole degrees).
int degrees(uint32_t code) { return int((uint16_t(code) * 504u) >> 16) - 273; }

struct Env : ::testing::Test {
  Env() : model(CardConfig{}, host), drv(model, host) { drv.program_queues(); }
  // Words of the events the card posted with the code, in order.
  std::vector<uint32_t> events(uint32_t code) {
    std::vector<uint32_t> out;
    for (const auto &e : model.event_log())
      if ((e.word & 0xFF) == code) out.push_back(e.word);
    return out;
  }
  uint32_t ctl(uint32_t r) { return drv.read(Block::Control, r); }
  void advance_ms(uint64_t ms) { host.clock_ns += ms * 1000000ull; }
  FakeHost host;
  CardModel model;
  DriverSide drv;
};

TEST_F(Env, UnsetReadingsStayStoredRegisters) {
  model.set_register(0, Block::Control, hw::ctl::kSysmonTemp, 0x1234);
  advance_ms(5000);
  EXPECT_EQ(ctl(hw::ctl::kSysmonTemp), 0x1234u);
  EXPECT_TRUE(events(hw::ev::kBoardAlert).empty());
}

// The peak half holds the highest reading since power-on: at power-up the
// reading itself, and a temperature set below it later keeps that peak.
TEST_F(Env, ThePeakIsNeverBelowTheReadingSincePowerOn) {
  const uint32_t up = ctl(hw::ctl::kSysmonTemp);
  EXPECT_EQ(up >> 16, up & 0xFFFF) << "the power-up reading is its own peak";
  EXPECT_GT(degrees(up), 0);
  const int power_on = degrees(up);
  model.sysmon_set(Sysmon::Temperature, power_on - 10);
  uint32_t r = ctl(hw::ctl::kSysmonTemp);
  EXPECT_EQ(degrees(r), power_on - 10);
  EXPECT_EQ(degrees(r >> 16), power_on);
  model.sysmon_ramp(Sysmon::Temperature, power_on + 20, 10);
  advance_ms(3000);
  r = ctl(hw::ctl::kSysmonTemp);
  EXPECT_EQ(degrees(r), power_on + 20);
  EXPECT_EQ(degrees(r >> 16), power_on + 20);
}

// A ramp on the host clock: the reading, its maximum in the high half and
// one alarm per crossing of the temperature set-point (85 C from power-up)
// and of 125 C.
TEST_F(Env, TemperatureRampCrossesEachSetPointOnce) {
  model.sysmon_set(Sysmon::Temperature, 40);
  EXPECT_EQ(degrees(ctl(hw::ctl::kSysmonTemp)), 40);
  model.sysmon_ramp(Sysmon::Temperature, 130, 10);
  struct Step {
    uint64_t after_ms;
    int temp, max;
    size_t alarms;
  } const steps[] = {{3000, 70, 70, 0},  {1400, 84, 84, 0},   {100, 85, 85, 1},
                     {2000, 105, 105, 1}, {2000, 125, 125, 2}, {10000, 130, 130, 2}};
  for (const auto &s : steps) {
    advance_ms(s.after_ms);
    const uint32_t r = ctl(hw::ctl::kSysmonTemp);
    EXPECT_EQ(degrees(r), s.temp);
    EXPECT_EQ(degrees(r >> 16), s.max);
    ctl(hw::ctl::kSysmonTemp);  // more accesses post nothing more
    EXPECT_EQ(events(hw::ev::kBoardAlert).size(), s.alarms) << s.temp;
  }
  EXPECT_EQ(events(hw::ev::kBoardAlert), (std::vector<uint32_t>{0x15E, 0x85E}));
  // Cooling below both, then warming past the set-point again: one more.
  model.sysmon_ramp(Sysmon::Temperature, 60, 100);
  advance_ms(1000);
  EXPECT_EQ(degrees(ctl(hw::ctl::kSysmonTemp)), 60);
  EXPECT_EQ(degrees(ctl(hw::ctl::kSysmonTemp) >> 16), 130) << "the maximum stays";
  model.sysmon_set(Sysmon::Temperature, 90);
  EXPECT_EQ(events(hw::ev::kBoardAlert), (std::vector<uint32_t>{0x15E, 0x85E, 0x15E}));
  // A set-point the driver raises above the reading re-arms the alarm.
  const uint32_t code95 = uint32_t(((95 + 273) * 65536 + 503) / 504);
  drv.write(Block::Control, hw::ctl::kSysmonTempSetpoint, 0xC7B40000u | code95);
  model.sysmon_set(Sysmon::Temperature, 96);
  EXPECT_EQ(events(hw::ev::kBoardAlert).size(), 4u);
}

// A temperature set once and then left (what vlx-host's temperature=C
// does at module load) reads the same at every access and posts its alarms
// once: none below the 85 C set-point, the set-point's at 85 and above, and
// the 125 C one with it from there.
struct HeldCase {
  double held;
  std::vector<uint32_t> alarms;
};
struct SysmonHeld : Env, ::testing::WithParamInterface<HeldCase> {};

TEST_P(SysmonHeld, ReadsBackWithItsAlarms) {
  const HeldCase &c = GetParam();
  model.sysmon_set(Sysmon::Temperature, c.held);
  for (int access = 0; access < 3; ++access) {
    advance_ms(15000);
    EXPECT_EQ(degrees(ctl(hw::ctl::kSysmonTemp)), int(c.held));
  }
  EXPECT_EQ(events(hw::ev::kBoardAlert), c.alarms);
}

INSTANTIATE_TEST_SUITE_P(Temperatures, SysmonHeld,
                         ::testing::Values(HeldCase{-20, {}}, HeldCase{70, {}}, HeldCase{84, {}},
                                           HeldCase{85, {0x15E}}, HeldCase{90, {0x15E}},
                                           HeldCase{130, {0x95E}}));

TEST_F(Env, SupplyAndCapacitorWindows) {
  struct Case {
    Sysmon which;
    double inside, outside;
    uint32_t status;
  } const cases[] = {
      {Sysmon::Core, 1000, 1100, 0x200},
      {Sysmon::Core, 1000, 900, 0x200},
      {Sysmon::Aux, 2500, 2700, 0x400},
      {Sysmon::Aux, 2500, 2300, 0x400},
  };
  for (const auto &c : cases) {
    const size_t before = events(hw::ev::kBoardAlert).size();
    model.sysmon_set(c.which, c.inside);
    model.sysmon_set(c.which, c.outside);
    model.sysmon_set(c.which, c.outside);
    auto ev = events(hw::ev::kBoardAlert);
    ASSERT_EQ(ev.size(), before + 1) << c.status;
    EXPECT_EQ(ev.back(), hw::ev::kBoardAlert | c.status);
    model.sysmon_set(c.which, c.inside);
  }
  // Minimum and maximum of the core supply follow.
  const uint32_t mm = ctl(hw::ctl::kSysmonCoreMinMax);
  EXPECT_EQ(((mm & 0xFFFF) >> 6) * 3000 >> 10, 899u);
  EXPECT_EQ(((mm >> 16) >> 6) * 3000 >> 10, 1098u);
  // The capacitor: no window from power-up, then the driver's window.
  model.sysmon_set(Sysmon::Capacitor, 445);
  const auto before = events(hw::ev::kBoardAlert);
  EXPECT_TRUE(std::none_of(before.begin(), before.end(), [](uint32_t w) { return (w & 0x3000) != 0; }));
  drv.write(Block::Control, hw::ctl::kSysmonCapLow, 0x4A00);
  drv.write(Block::Control, hw::ctl::kSysmonCapHigh, 0x71C0);
  EXPECT_EQ(events(hw::ev::kBoardAlert).back(), 0x305Eu) << "445 mV is above 0x71C0";
  // The driver moves the window around the reading: no alarm, and the next
  // crossing (out of the new window) alarms again.
  drv.write(Block::Control, hw::ctl::kSysmonCapLow, 0x51C0);
  drv.write(Block::Control, hw::ctl::kSysmonCapHigh, 0x7FFF);
  const size_t n = events(hw::ev::kBoardAlert).size();
  model.sysmon_set(Sysmon::Capacitor, 300);
  EXPECT_EQ(events(hw::ev::kBoardAlert).size(), n + 1);
  EXPECT_EQ(ctl(hw::ctl::kSysmonCapacitor) & 0xFFFF, uint32_t(300 * 65535 / 1000 + 1));
}

// Bit 24 of the channel control register masks the alarms: a crossing
// while it is set is never reported, the next one after it is.
TEST_F(Env, MaskedAlarmsAreNotReported) {
  model.sysmon_set(Sysmon::Aux, 2500);
  drv.write(Block::Control, hw::ctl::kChannelCtrl, hw::ctl::kSysmonMask);
  model.sysmon_set(Sysmon::Aux, 2700);
  drv.write(Block::Control, hw::ctl::kChannelCtrl, 0);
  model.sysmon_tick();
  EXPECT_TRUE(events(hw::ev::kBoardAlert).empty());
  model.sysmon_set(Sysmon::Aux, 2500);
  model.sysmon_set(Sysmon::Aux, 2300);
  EXPECT_EQ(events(hw::ev::kBoardAlert), (std::vector<uint32_t>{0x45E}));
}

// The measurement registers follow the board's draw whatever is written
// to them; the alert needs 0xC00 and an arming write, fires once, and the
// next arming clears bit 14.
TEST_F(Env, PowerMonitorRegistersAndAlert) {
  auto pm = model.board().power_monitor();
  model.set_board_power(24000, 12000);  // 2 A
  pm->registers[11] = 1;                 // a clear command leaves the reading
  EXPECT_EQ(pm->value(4), 24000);
  EXPECT_EQ(pm->value(6) * 40000 / 32767, 2000);
  EXPECT_EQ(pm->value(7), 200);
  EXPECT_EQ(uint32_t(pm->value(11)) * 480000 / 19660, 24000u);
  pm->registers[card::PowerMonitor::kLimit] = uint16_t((25000 / 600) << 8 | 2);  // 24 600 mW
  EXPECT_EQ(pm->limit_mw(), 24600u);
  auto alert_bit = [&] { return (ctl(hw::ctl::kNandBusStatus0) & hw::ctl::kPowerAlert) != 0; };
  model.set_board_power(30000, 12000);
  EXPECT_TRUE(events(hw::ev::kPowerAlertEvent).empty()) << "not armed from power-up";
  drv.write(Block::Control, hw::ctl::kPowerArm, 1);
  EXPECT_TRUE(events(hw::ev::kPowerAlertEvent).empty()) << "0xC00 clear";
  drv.write(Block::Control, hw::ctl::kBrownout, 1);
  EXPECT_EQ(events(hw::ev::kPowerAlertEvent).size(), 1u);
  EXPECT_TRUE(alert_bit());
  model.set_board_power(31000, 12000);
  EXPECT_EQ(events(hw::ev::kPowerAlertEvent).size(), 1u) << "disarmed by its alert";
  model.set_board_power(20000, 12000);
  drv.write(Block::Control, hw::ctl::kPowerArm, 1);
  EXPECT_FALSE(alert_bit()) << "arming clears the alert bit";
  EXPECT_EQ(events(hw::ev::kPowerAlertEvent).size(), 1u) << "under the limit";
  model.set_board_power(24700, 12000);
  EXPECT_EQ(events(hw::ev::kPowerAlertEvent).size(), 2u);
  for (const auto &e : model.event_log()) {
    if ((e.word & 0xFF) == hw::ev::kPowerAlertEvent) {
      EXPECT_EQ(e.pipeline, 0u);
    }
  }
}

}  // namespace
