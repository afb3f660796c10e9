// The card's JTAG port and TAP (see card/jtag_port.h).
#include "card/jtag_port.h"

namespace card {

// One 26-bit instruction register with a single listed instruction, 0x0003FBFF, which selects a
// 33-bit data register.
JtagPort::Chain JtagPort::default_chain() {
  Chain c;
  c.ir_length = 26;
  c.registers[0x0003FBFF] = {33, 0x1EA0B2126ull};
  return c;
}

JtagPort::DataRegister JtagPort::selected() const {
  auto it = chain_.registers.find(ir_);
  return it == chain_.registers.end() ? DataRegister{} : it->second;
}

// Rows follow the numeric order of State and columns are TMS 0 and 1, so reordering the enum
// breaks the walk. Five edges with TMS high reach TestLogicReset from any state, as in ShiftDr,
// Exit1Dr, UpdateDr, SelectDr, SelectIr, TestLogicReset.
JtagPort::State JtagPort::next(State s, bool tms) const {
  static constexpr State kNext[16][2] = {
      {RunTestIdle, TestLogicReset}, {RunTestIdle, SelectDr}, {CaptureDr, SelectIr}, {ShiftDr, Exit1Dr},
      {ShiftDr, Exit1Dr},           {PauseDr, UpdateDr},     {PauseDr, Exit2Dr},   {ShiftDr, UpdateDr},
      {RunTestIdle, SelectDr},      {CaptureIr, TestLogicReset}, {ShiftIr, Exit1Ir}, {ShiftIr, Exit1Ir},
      {PauseIr, UpdateIr},          {PauseIr, Exit2Ir},      {ShiftIr, UpdateIr},  {RunTestIdle, SelectDr},
  };
  return kNext[s][tms ? 1 : 0];
}

// Acts on the state held before the edge, then moves. The edge that leaves a shift state therefore
// still shifts: a 33-bit register takes 33 edges in ShiftDr, the last with TMS high.
void JtagPort::rise() {
  edges_++;
  switch (state_) {
    case CaptureIr:
      shift_.assign(chain_.ir_length, false);
      if (!shift_.empty()) shift_[0] = true;  // the 0b01 every IR captures
      break;
    case CaptureDr: {
      const DataRegister d = selected();
      shift_.assign(d.length, false);
      for (unsigned i = 0; i < d.length && i < 64; i++) shift_[i] = (d.capture >> i) & 1;
      break;
    }
    case ShiftIr:
    case ShiftDr:
      if (!shift_.empty()) {
        // Index 0 is the bit on TDO and TDI enters at the far end, so after a full-length shift
        // the first bit sent sits at index 0.
        shift_.erase(shift_.begin());
        shift_.push_back(tdi_);
      }
      break;
    default:
      break;
  }
  const State to = next(state_, tms_);
  if (to != state_) walk_.push_back(to);
  const bool entered = to != state_;
  state_ = to;
  // The hardware latches on the falling edge in the update states; the
  // next rising edge always leaves them, so entering is the same moment.
  if (!entered) return;
  if (state_ == UpdateIr) {
    ir_ = 0;
    for (size_t i = 0; i < shift_.size() && i < 64; i++) ir_ |= uint64_t(shift_[i]) << i;
  } else if (state_ == UpdateDr) {
    updates_.push_back(shift_);
  } else if (state_ == TestLogicReset) {
    ir_ = 0;
  }
}

void JtagPort::write(uint32_t reg, uint32_t value) {
  const bool v = value & 1;
  switch (reg) {
    case kEnable: enabled_ = v; break;
    case kTms: tms_ = v; break;
    case kTdi: tdi_ = v; break;
    case kTck:
      // tck_ follows the pin even while disabled, so enabling the port with the clock already high
      // makes no edge.
      if (enabled_ && v && !tck_) rise();
      tck_ = v;
      break;
    default: break;
  }
}

uint32_t JtagPort::tdo() const {
  if ((state_ == ShiftDr || state_ == ShiftIr) && !shift_.empty()) return shift_[0] ? 1 : 0;
  return 0;
}

}  // namespace card

#include "card/hw_contract.h"

namespace card {
static_assert(JtagPort::kEnable == hw::ctl::kJtagEnable && JtagPort::kTck == hw::ctl::kJtagTck &&
                  JtagPort::kTms == hw::ctl::kJtagTms && JtagPort::kTdi == hw::ctl::kJtagTdi &&
                  JtagPort::kTdo == hw::ctl::kJtagTdo,
              "the JTAG port sits where the contract puts it");
}  // namespace card
