// The card's JTAG port (control registers 0x800-0x810) with a TAP state
// machine and a scan chain a test describes; the rules are listed in
// hw_contract.h (section "Board", B11).
//
// Thread safety: the card model serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace card {

class JtagPort {
 public:
  static constexpr uint32_t kEnable = 0x800, kTck = 0x804, kTms = 0x808, kTdi = 0x80C, kTdo = 0x810;
  enum State : uint8_t {
    TestLogicReset, RunTestIdle, SelectDr, CaptureDr, ShiftDr, Exit1Dr, PauseDr, Exit2Dr, UpdateDr,
    SelectIr, CaptureIr, ShiftIr, Exit1Ir, PauseIr, Exit2Ir, UpdateIr
  };
  // A data register an instruction selects: its length and what Capture-DR
  // loads (bit i of the value is the bit i scans shift out first).
  struct DataRegister {
    unsigned length = 1;
    uint64_t capture = 0;
  };
  struct Chain {
    unsigned ir_length = 26;
    std::map<uint64_t, DataRegister> registers;  // by instruction; others select a 1-bit bypass
  };
  // The controller device the sure-erase program expects.
  static Chain default_chain();

  JtagPort() : chain_(default_chain()) {}
  void set_chain(const Chain &c) { chain_ = c; }
  void write(uint32_t reg, uint32_t value);
  uint32_t tdo() const;

  State state() const { return state_; }
  uint64_t instruction() const { return ir_; }
  // Each state entered, in order (a test reads the walk).
  const std::vector<State> &walk() const { return walk_; }
  void clear_walk() { walk_.clear(); }
  unsigned rising_edges() const { return edges_; }
  // The values Update-DR took, in order, as bit vectors (first shifted in first).
  const std::vector<std::vector<bool>> &updates() const { return updates_; }

 private:
  void rise();
  State next(State s, bool tms) const;
  DataRegister selected() const;

  Chain chain_;
  bool enabled_ = false, tck_ = false, tms_ = true, tdi_ = false;
  State state_ = TestLogicReset;
  uint64_t ir_ = 0;
  std::vector<bool> shift_;  // bit 0 shifts out next
  std::vector<State> walk_;
  std::vector<std::vector<bool>> updates_;
  unsigned edges_ = 0;
};

}  // namespace card
