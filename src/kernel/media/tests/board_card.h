// A card function whose control blocks hold plain registers and the board
// (I2C bus, write protection, word port), for the simulated host's bus. No
// test framework: the media tests' board fixture (board_fixture.h) and the
// manufacturing-information fuzz target share it.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "card/board.h"
#include "vmk/pci.h"

namespace mediatest {

class BoardCard : public vmk_sim_pci_model {
 public:
  static constexpr uint64_t kBar = 0x20000;
  BoardCard() : regs_(kBar / 4, 0) {}
  uint64_t bar_read(int, uint64_t off, unsigned) override {
    std::lock_guard<std::mutex> g(mu_);
    unsigned p;
    uint32_t reg;
    if (!control(off, p, reg)) return regs_[off / 4];
    if (indirect) {
      if (reg == 0x3C) return value(p, latched_[p]);
      if (reg != 0xFFC) return 0xCAFECAFE;
    }
    return value(p, reg);
  }
  void bar_write(int, uint64_t off, unsigned, uint64_t v) override {
    std::lock_guard<std::mutex> g(mu_);
    regs_[off / 4] = uint32_t(v);
    unsigned p;
    uint32_t reg;
    if (!control(off, p, reg)) return;
    if (reg == 0xFFC) latched_[p] = uint32_t(v) & 0x7FFC;
    board.write(p, reg, uint32_t(v));
  }
  uint32_t stored(unsigned p, uint32_t reg) {
    std::lock_guard<std::mutex> g(mu_);
    return regs_[(base(p) + reg) / 4];
  }
  card::Board board;
  bool indirect = false;

 private:
  static uint64_t base(unsigned p) { return p == 1 ? 0x10000 : 0x8000; }
  static bool control(uint64_t off, unsigned &p, uint32_t &reg) {
    if (off >= 0x8000 && off < 0x10000) {
      p = 0;
      reg = uint32_t(off - 0x8000);
      return true;
    }
    if (off >= 0x10000 && off < 0x18000) {
      p = 1;
      reg = uint32_t(off - 0x10000);
      return true;
    }
    return false;
  }
  uint32_t value(unsigned p, uint32_t reg) {
    uint32_t st = regs_[(base(p) + reg) / 4], v = st;
    if (board.read(p, reg, st, &v)) return v;
    return st;
  }
  std::mutex mu_;
  std::vector<uint32_t> regs_;
  uint32_t latched_[2] = {};
};

}  // namespace mediatest
