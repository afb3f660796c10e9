// The FPGA system monitor (readings set or ramped on the host's clock, the
// alarms they cross) and the PCIe power monitor's alert (V1-V6).
#include "card_internal.h"

#include <algorithm>
#include <cmath>

namespace card {

namespace {

// Bits of the board-alert event. Crossings found in one update are ORed together, so a jump past
// the setpoint and 125 degrees posts a single event with 0x900.
constexpr uint32_t kTempAlarm = 0x100, kCoreAlarm = 0x200, kAuxAlarm = 0x400, kOvertempAlarm = 0x800,
                   kCapAlarm = 0x3000;
constexpr double kOvertempC = 125.0;

uint16_t clamp16(double v) { return uint16_t(std::clamp(v, 0.0, 65535.0)); }

// Turns a reading into its register code. Temperature rounds up so that the truncating decode
// (code * 504 >> 16) - 273 returns the same whole degree: 40 gives 40699.94, stored as 40700,
// which decodes to 40, where 40699 would decode to 39.
uint16_t code_of(Sysmon which, double v) {
  switch (which) {
    case Sysmon::Temperature: return clamp16(std::ceil((v + 273.0) * 65536.0 / 504.0));
    case Sysmon::Core:
    // A 10-bit code kept in the top bits of the half word: 1000 gives 341, stored as 0x5540. The
    // clamp to 1023 keeps the shift within 16 bits.
    case Sysmon::Aux: return uint16_t((uint32_t(std::clamp(std::lround(v * 1024.0 / 3000.0), 0l, 1023l))) << 6);
    case Sysmon::Capacitor: return clamp16(std::lround(v * 65535.0 / 1000.0));
  }
  return 0;
}

}  // namespace

// The value is computed from the clock on demand, with the rate per second and times in
// nanoseconds. From 40 towards 50 at 2 per second it is 46 after 3 s and stays at 50 from 5 s on.
// A rate of 0 holds the start value.
double CardModel::reading_at(const Reading &r, uint64_t now) const {
  if (r.rate <= 0 || now <= r.t0) return r.start;
  const double moved = r.rate * double(now - r.t0) / 1e9;
  if (r.target >= r.start) return std::min(r.target, r.start + moved);
  return std::max(r.target, r.start - moved);
}

// A temperature driven for the first time keeps the peak the register has
// shown since power-on.
void CardModel::keep_peak(Sysmon which, Reading &r) {
  if (r.driven || which != Sysmon::Temperature) return;
  r.max = std::max(r.max, uint16_t(reg(0, Block::Control, hw::ctl::kSysmonTemp) >> 16));
}

void CardModel::sysmon_set(Sysmon which, double value) {
  std::unique_lock<std::mutex> lk(mu_);
  Reading &r = sysmon_[unsigned(which)];
  // Must come before driven is set, because keep_peak does nothing for a reading already driven.
  keep_peak(which, r);
  r.driven = true;
  r.start = r.target = value;
  r.rate = 0;
  r.t0 = port_.now_ns();
  env_active_ = true;
  environment_update();
  flush_interrupts(lk);
}

void CardModel::sysmon_ramp(Sysmon which, double target, double per_second) {
  std::unique_lock<std::mutex> lk(mu_);
  Reading &r = sysmon_[unsigned(which)];
  const uint64_t now = port_.now_ns();
  keep_peak(which, r);
  if (!r.driven) {
    // A ramp from a reading never set starts at what the register holds.
    const uint32_t stored = reg(0, Block::Control,
                                which == Sysmon::Temperature ? hw::ctl::kSysmonTemp
                                : which == Sysmon::Core      ? hw::ctl::kSysmonCore
                                : which == Sysmon::Aux       ? hw::ctl::kSysmonAux
                                                             : hw::ctl::kSysmonCapacitor) &
                            0xFFFF;
    // The inverse of code_of, so the ramp begins within one code step of what the register shows.
    switch (which) {
      case Sysmon::Temperature: r.start = double(stored) * 504.0 / 65536.0 - 273.0; break;
      case Sysmon::Core:
      case Sysmon::Aux: r.start = double((stored >> 6) & 0x3FF) * 3000.0 / 1024.0; break;
      case Sysmon::Capacitor: r.start = double(stored) * 1000.0 / 65535.0; break;
    }
  } else {
    // Evaluated before target, rate and t0 are replaced, so a new ramp continues from where the
    // running one has got to.
    r.start = reading_at(r, now);
  }
  r.driven = true;
  r.target = target;
  // Only the size of the rate counts; the direction follows from target against start.
  r.rate = per_second < 0 ? -per_second : per_second;
  r.t0 = now;
  env_active_ = true;
  environment_update();
  flush_interrupts(lk);
}

double CardModel::sysmon_value(Sysmon which) {
  std::lock_guard<std::mutex> g(mu_);
  return reading_at(sysmon_[unsigned(which)], port_.now_ns());
}

// Brings registers and alarms up to the present time when no window access does it.
void CardModel::sysmon_tick() {
  std::unique_lock<std::mutex> lk(mu_);
  environment_update();
  flush_interrupts(lk);
}

void CardModel::set_board_power(uint32_t power_mw, uint32_t bus_mv) {
  std::unique_lock<std::mutex> lk(mu_);
  board_.power_monitor()->set_board(power_mw, bus_mv);
  env_active_ = true;
  environment_update();
  flush_interrupts(lk);
}

// Called with the lock held at every window access.
void CardModel::environment_update() {
  // Until something is driven, the registers keep their earlier contents and no alarm is
  // evaluated.
  if (!env_active_ || lost_) return;
  const uint64_t now = port_.now_ns();
  uint32_t status = 0;
  // Reports only the step from inside to outside the limits; the reading must come back in before
  // it can report again. The latch moves even while the interrupt is masked, so clearing the mask
  // later does not bring up an old crossing.
  auto alarm = [&status](bool &latched, bool out, uint32_t bits) {
    if (out && !latched) status |= bits;
    latched = out;
  };
  static const uint32_t kRegs[kSysmonReadings] = {hw::ctl::kSysmonTemp, hw::ctl::kSysmonCore, hw::ctl::kSysmonAux,
                                                  hw::ctl::kSysmonCapacitor};
  for (unsigned i = 0; i < kSysmonReadings; ++i) {
    Reading &r = sysmon_[i];
    if (!r.driven) continue;
    const Sysmon which = Sysmon(i);
    const double v = reading_at(r, now);
    r.code = code_of(which, v);
    r.min = std::min(r.min, r.code);
    r.max = std::max(r.max, r.code);
    uint32_t word = r.code;
    if (which == Sysmon::Temperature) word |= uint32_t(r.max) << 16;
    // Every pipeline shows the same readings, but limits, mask and event belong to pipeline 0.
    for (unsigned p = 0; p < pipes_.size(); ++p) {
      reg(p, Block::Control, kRegs[i]) = word;
      if (which == Sysmon::Core) reg(p, Block::Control, hw::ctl::kSysmonCoreMinMax) = uint32_t(r.max) << 16 | r.min;
      if (which == Sysmon::Aux) reg(p, Block::Control, hw::ctl::kSysmonAuxMinMax) = uint32_t(r.max) << 16 | r.min;
    }
    switch (which) {
      case Sysmon::Temperature:
        alarm(r.alarmed, r.code >= (reg(0, Block::Control, hw::ctl::kSysmonTempSetpoint) & 0xFFFF), kTempAlarm);
        alarm(overtemp_alarmed_, v >= kOvertempC, kOvertempAlarm);
        break;
      // The limits themselves are still in range: 0x5111 and 0x5999 raise nothing.
      case Sysmon::Core: alarm(r.alarmed, r.code < 0x5111 || r.code > 0x5999, kCoreAlarm); break;
      case Sysmon::Aux: alarm(r.alarmed, r.code < 0xCAAA || r.code > 0xE000, kAuxAlarm); break;
      case Sysmon::Capacitor: {
        const uint32_t lo = reg(0, Block::Control, hw::ctl::kSysmonCapLow) & 0xFFFF;
        const uint32_t hi = reg(0, Block::Control, hw::ctl::kSysmonCapHigh) & 0xFFFF;
        alarm(r.alarmed, r.code < lo || r.code > hi, kCapAlarm);
        break;
      }
    }
  }
  // Bit 24 of the channel control register masks the system monitor's
  // interrupt: a crossing while it is set is not reported.
  if (status && !(reg(0, Block::Control, hw::ctl::kChannelCtrl) & hw::ctl::kSysmonMask))
    post(0, hw::ev::kBoardAlert | status, {});
  power_alert_check();
}

// A control-block write that concerns the environment (stored already).
void CardModel::environment_write(unsigned p, uint32_t r, uint32_t v) {
  if (p != 0) return;
  // Arming clears the old alert first. If the power is still above its limit, the update below
  // raises the alert again at once.
  if (r == hw::ctl::kPowerArm && v == 1) {
    pmon_armed_ = true;
    reg(0, Block::Control, hw::ctl::kNandBusStatus0) &= ~hw::ctl::kPowerAlert;
  }
  if (r == hw::ctl::kPowerArm || r == hw::ctl::kBrownout || r == hw::ctl::kSysmonTempSetpoint ||
      r == hw::ctl::kSysmonCapLow || r == hw::ctl::kSysmonCapHigh)
    environment_update();
}

// One alert per arming: it disarms itself when it fires, so staying over the limit posts nothing
// more until 1 is written to kPowerArm. Power equal to the limit does not count, and a zero
// kBrownout register turns the check off.
void CardModel::power_alert_check() {
  auto pm = board_.power_monitor();
  if (!pm || !pm->board_set() || !pmon_armed_) return;
  if (reg(0, Block::Control, hw::ctl::kBrownout) == 0) return;
  if (pm->board_power_mw() <= pm->limit_mw()) return;
  pmon_armed_ = false;
  reg(0, Block::Control, hw::ctl::kNandBusStatus0) |= hw::ctl::kPowerAlert;
  post(0, hw::ev::kPowerAlertEvent, {});
}

}  // namespace card
