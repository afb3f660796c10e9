// The clock manager's dynamic reconfiguration port of firmware type 3
// (hw_contract.h D7).
#include "card_internal.h"

namespace card {

void CardModel::drp_control(unsigned pi, uint32_t word) {
  if ((reg(pi, Block::Control, hw::ctl::kFirmwareType) & 0x7F) != 3) return;  // plain storage
  Pipe &p = *pipes_[pi];
  const uint32_t rising = word & ~p.last_drp;
  p.last_drp = word;
  uint32_t &status = reg(pi, Block::Control, hw::clk::kDrpStatus);
  if (word & hw::clk::kDrpReset) {
    p.drp_reset_held = true;
    status &= ~hw::clk::kLocked;
  } else if (p.drp_reset_held) {
    p.drp_reset_held = false;
    if (!cfg_.clock_never_locks) status |= hw::clk::kLocked;
  }
  if (rising & hw::clk::kDrpStrobe) {
    status &= ~hw::clk::kReady;
    const uint32_t a = (word >> 16) & 0x7F;
    if (word & hw::clk::kDrpWrite)
      p.drp[a] = uint16_t(word);
    else
      status = (status & ~0xFFFFu) | p.drp[a];
    if (!cfg_.drp_never_ready) status |= hw::clk::kReady;
  }
}

void CardModel::set_clock_knobs(bool drp_never_ready, bool clock_never_locks) {
  std::lock_guard<std::mutex> g(mu_);
  cfg_.drp_never_ready = drp_never_ready;
  cfg_.clock_never_locks = clock_never_locks;
}

uint16_t CardModel::drp_word(unsigned pipeline, uint32_t address) {
  std::lock_guard<std::mutex> g(mu_);
  return pipeline < pipes_.size() && address < 128 ? pipes_[pipeline]->drp[address] : 0;
}

}  // namespace card
