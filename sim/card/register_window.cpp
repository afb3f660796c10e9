// The register window: decoding BAR offsets into blocks, reads with live
// contents, and the control block's writes.
#include "card_internal.h"

#include <algorithm>
#include <cstring>

namespace card {

// ---------------------------------------------------------------------------
// Register window.
// ---------------------------------------------------------------------------

uint64_t CardModel::block_offset(unsigned pipeline, Block b, uint32_t r) {
  // A pipeline number beyond the layout table falls back to pipeline 0 instead of reading past the
  // array.
  const hw::BlockLayout &l = hw::kLayout[pipeline < hw::kMaxPipelines ? pipeline : 0];
  switch (b) {
    case Block::Control: return uint64_t(l.control) + r;
    case Block::Dma: return uint64_t(l.dma) + r;
    case Block::Dma2: return uint64_t(l.dma2) + r;
    case Block::Intr: return uint64_t(l.intr) + r;
  }
  return r;
}


// Finds the block holding a BAR offset, looking just at the pipelines the card has. An offset
// between blocks gives nullopt, and the callers treat it as plain storage. The block ends are
// computed in 64 bits so they cannot wrap.
std::optional<Decoded> decode(uint64_t off, unsigned pipelines) {
  for (unsigned p = 0; p < pipelines; ++p) {
    const hw::BlockLayout &l = hw::kLayout[p];
    if (off >= l.control && off < uint64_t(l.control) + hw::kControlSize)
      return Decoded{p, CardModel::Block::Control, uint32_t(off - l.control)};
    if (off >= l.dma && off < uint64_t(l.dma) + hw::kDmaSize)
      return Decoded{p, CardModel::Block::Dma, uint32_t(off - l.dma)};
    if (off >= l.dma2 && off < uint64_t(l.dma2) + hw::kDma2Size)
      return Decoded{p, CardModel::Block::Dma2, uint32_t(off - l.dma2)};
    if (off >= l.intr && off < uint64_t(l.intr) + hw::kIntrSize)
      return Decoded{p, CardModel::Block::Intr, uint32_t(off - l.intr)};
  }
  return std::nullopt;
}

void CardModel::log_line(const std::string &s) { port_.log("card: " + s); }

// Reads one register with the card's lock held by the caller. Reads can have side effects, such as
// busy counters running down and text being consumed, so use peek_register to look without
// disturbing the card.
uint32_t CardModel::read_locked(uint64_t offset) {
  if (gone()) return 0xFFFFFFFFu;
  if (offset % 4 || offset + 4 > hw::kBarSize) {
    log_line("read outside the window at " + hex(offset));
    return 0xFFFFFFFFu;
  }
  auto d = decode(offset, unsigned(pipes_.size()));
  if (read_log_on_) {
    if (RegReadRecord *rec = read_log_.add(cfg_.log_limit)) {
      if (d && d->block == Block::Control && d->reg == hw::ctl::kIndirectData) {
        const uint32_t r = reg(d->pipeline, Block::Control, hw::ctl::kIndirectAddr);
        // An indirect read is logged under the register it aims at, not the data register. The
        // remainder keeps the logged offset inside the control block even when the address
        // register holds something larger.
        rec->offset = block_offset(d->pipeline, Block::Control, r % hw::kControlSize);
        rec->indirect = true;
      } else {
        rec->offset = offset;
        rec->indirect = false;
      }
    }
  }
  if (!d) return reg(offset);
  Pipe &p = *pipes_[d->pipeline];
  switch (d->block) {
    case Block::Control: {
      uint32_t r = d->reg;
      if (r == hw::ctl::kIndirectData) {
        // From here r is the target register, so the special cases below work the same for
        // indirect reads. A target that is unaligned or outside the block is unreachable, and a
        // data register aimed at itself returns its stored word.
        r = reg(p.index, Block::Control, hw::ctl::kIndirectAddr);
        if (r % 4 || r >= hw::kControlSize) return hw::kUnreachable;
        if (r == hw::ctl::kIndirectData) return reg(offset);
      } else if (cfg_.indirect_reads && r != hw::ctl::kIndirectAddr &&
                 !(r >= hw::ctl::kBankComplete && r < hw::ctl::kBankComplete + 4 * hw::kBanks)) {
        return hw::kUnreachable;
      }
      const uint32_t v = reg(p.index, Block::Control, r);
      uint32_t board_value;
      // The board gets the first say; when it supplies a value, the cases below are skipped.
      if (board_.read(p.index, r, v, &board_value)) return board_value;
      if (r == hw::conf::kSeuText) {
        // One character of the upset-address text per read; bit 31 once
        // the text is used up.
        if (seu_text_.empty()) return 0x80000000u;
        // The cast to uint8_t keeps a character above 0x7F from sign-extending into bit 31, which
        // would look like the end of the text.
        uint32_t ch = uint8_t(seu_text_.front());
        seu_text_.erase(seu_text_.begin());
        return ch;
      }
      if (r == hw::ctl::kToolBusy && tool_busy_reads_ > 0) {
        // The counter is shared by all pipelines, so the register is cleared in each of them. v
        // was read before that, so the last counted read still shows busy: with a count of 2, two
        // reads return the old value and the third finds 0.
        if (--tool_busy_reads_ == 0)
          for (unsigned q = 0; q < pipes_.size(); ++q) reg(q, Block::Control, r) = 0;
        return v;
      }
      // The low two bits are worked out from the pipe's state on each read, plus any forced bits;
      // what was written to them is ignored. With produced 5 and acked 4 the posted bit is set,
      // and it goes once acked reaches 5.
      if (r == hw::ctl::kIntrPending) {
        uint32_t live = 0;
        if (p.produced > p.acked) live |= hw::intr::kPendingPosted;
        if (!p.waiting.empty()) live |= hw::intr::kPendingWaiting;
        if (p.index < hw::kMaxPipelines) live |= forced_pending_[p.index] & 3u;
        return (v & ~3u) | live;
      }
      return v;
    }
    case Block::Dma:
      if (d->reg == hw::dma::kCmdCtrl) {
        // The busy bit follows p.announced alone, so a stored one is masked out first.
        const uint32_t v = reg(offset) & ~hw::dma::kEngineBusy;
        return p.announced >= 8 ? v | hw::dma::kEngineBusy : v;
      }
      // write_descriptor loads this counter with engine_busy_polls. A value of 3 makes the next
      // three reads show busy, and the fourth returns the stored word.
      if (d->reg == hw::dma::kEngCtrl && p.busy_reads[0] > 0) {
        --p.busy_reads[0];
        return reg(offset) | hw::dma::kEngineBusy;
      }
      return reg(offset);
    case Block::Dma2:
      if (d->reg == hw::dma::kEngCtrl && p.busy_reads[1] > 0) {
        --p.busy_reads[1];
        return reg(offset) | hw::dma::kEngineBusy;
      }
      return reg(offset);
    case Block::Intr: {
      // The MSI registers mirror the capability in configuration space, so what the driver set up
      // there shows here at once and the stored words are not used.
      const uint32_t m = hw::cfg::kMsiCap;
      if (d->reg == hw::intr::kMsiAddrLo) return cfg_get(m + 4, 4);
      if (d->reg == hw::intr::kMsiAddrHi) return cfg_get(m + 8, 4);
      if (d->reg == hw::intr::kMsiData) return cfg_get(m + 12, 2);
      return reg(offset);
    }
  }
  return reg(offset);
}

// Common path for writes from the window and from ring entries; src tells them apart in the log.
// The caller holds the lock.
void CardModel::write_locked(uint64_t offset, uint32_t value, WriteSource src) {
  if (gone()) return;
  if (offset % 4 || offset + 4 > hw::kBarSize) {
    log_line(std::string(src == WriteSource::Ring ? "ring entry" : "write") + " outside the window at " +
             hex(offset) + " dropped");
    return;
  }
  // Filled in field by field: the record's padding is not copied.
  if (RegWriteRecord *rec = reg_log_.add(cfg_.log_limit)) {
    rec->source = src;
    rec->offset = offset;
    rec->value = value;
  }
  auto d = decode(offset, unsigned(pipes_.size()));
  if (!d) {
    // Offsets outside the blocks have no behaviour but keep their value, and read_locked returns
    // it.
    reg(offset) = value;
    return;
  }
  switch (d->block) {
    case Block::Control: control_write(d->pipeline, d->reg, value); break;
    case Block::Dma: dma_write(d->pipeline, d->reg, value); break;
    case Block::Dma2: dma2_write(d->pipeline, d->reg, value); break;
    case Block::Intr: intr_write(d->pipeline, d->reg, value); break;
  }
}

void CardModel::control_write(unsigned p, uint32_t r, uint32_t v) {
  // The management link and its reset line (M1, M2) are the board's.
  if (r == MgmtProcessor::kData || r == hw::ctl::kReset) board_.write(p, r, v);
  // Management data ends at the board: it is neither stored nor shown to the NAND side. A reset
  // write goes on through the switch as well.
  if (r == MgmtProcessor::kData) return;
  switch (r) {
    case hw::ctl::kPktCommand:
      reg(p, Block::Control, r) = v;
      // take_command reads the header registers at this moment, so they must be written before the
      // command word.
      packetizer_command(p, v);
      return;
    case hw::ctl::kDepktCommand:
      reg(p, Block::Control, r) = v;
      depacketizer_command(p, v);
      return;
    case hw::ctl::kBankCommand:
      reg(p, Block::Control, r) = v;
      bank_command(p, v);
      return;
    case hw::ctl::kCountReset:
      reg(p, Block::Control, r) = v;
      // Writing 0 clears the completion counts together with the registers that show them.
      // Depacketizer failure tags are built from depacketizer_done + 1, so they start again at 1.
      if (v == 0) {
        Pipe &pipe = *pipes_[p];
        pipe.c.depacketizer_done = 0;
        for (unsigned b = 0; b < hw::kBanks; ++b) {
          pipe.c.bank_done[b] = 0;
          reg(p, Block::Control, hw::ctl::kBankComplete + 4 * b) = 0;
          reg(p, Block::Control, hw::ctl::kBankSubmitted + 4 * b) = 0;
        }
      }
      nand_->register_write(p, r, v, *nand_port_);
      return;
    // Stored with no further effect. A write to the data register does not reach the register the
    // indirect address names.
    case hw::ctl::kIndirectAddr:
    case hw::ctl::kIndirectData:
    case hw::ctl::kIntrPending:
      reg(p, Block::Control, r) = v;
      return;
    case Board::kI2c:
    case Board::kWriteProtect:
    case Board::kWordAddress:
    case Board::kWordData:
    case Board::kWordControl:
    case JtagPort::kEnable:
    case JtagPort::kTck:
    case JtagPort::kTms:
    case JtagPort::kTdi:
    case PdiPort::kControl:
    case PdiPort::kData:
      reg(p, Block::Control, r) = v;
      board_.write(p, r, v);
      return;
    case hw::clk::kDrpControl:
      reg(p, Block::Control, r) = v;
      drp_control(p, v);
      nand_->register_write(p, r, v, *nand_port_);
      return;
    case hw::ctl::kPowercutSim:
      reg(p, Block::Control, r) = v;
      // Pulsing it flushes an incomplete reset.
      if (v & 1) reg(p, Block::Control, hw::ctl::kIncompleteReset) &= ~1u;
      nand_->register_write(p, r, v, *nand_port_);
      return;
    default:
      reg(p, Block::Control, r) = v;
      // The environment handles the write before the NAND side sees it.
      environment_write(p, r, v);
      nand_->register_write(p, r, v, *nand_port_);
      return;
  }
}

// The four window accessors keep one order: lock, update the environment, access the register,
// flush interrupts. The access thus sees the updated environment, and the result is fixed before
// the flush.
uint32_t CardModel::mmio_read32(uint64_t offset) {
  CpuScope cpu(*this);
  std::unique_lock<std::mutex> lk = cpu.lock();
  environment_update();
  const uint32_t v = read_locked(offset);
  flush_interrupts(lk);
  return v;
}

void CardModel::mmio_write32(uint64_t offset, uint32_t value) {
  CpuScope cpu(*this);
  std::unique_lock<std::mutex> lk = cpu.lock();
  environment_update();
  write_locked(offset, value, WriteSource::Window);
  flush_interrupts(lk);
}

uint64_t CardModel::mmio_read64(uint64_t offset) {
  CpuScope cpu(*this);
  std::unique_lock<std::mutex> lk = cpu.lock();
  environment_update();
  // Two separate 32-bit reads under one lock, low word at the lower offset. Each half is checked,
  // decoded and logged by itself.
  const uint64_t v = uint64_t(read_locked(offset)) | (uint64_t(read_locked(offset + 4)) << 32);
  flush_interrupts(lk);
  return v;
}

void CardModel::mmio_write64(uint64_t offset, uint64_t value) {
  CpuScope cpu(*this);
  std::unique_lock<std::mutex> lk = cpu.lock();
  environment_update();
  // The low half must go first: on the Dma2 block, writing kDescAddrHi starts the descriptor,
  // which then needs the low address already in place. 0x1122334455667788 is written as
  // 0x55667788, then 0x11223344.
  write_locked(offset, uint32_t(value), WriteSource::Window);
  write_locked(offset + 4, uint32_t(value >> 32), WriteSource::Window);
  flush_interrupts(lk);
}

// Changes the stored word alone: no log entry, no command started. An unaligned offset or one
// outside the window is ignored.
void CardModel::set_register(unsigned pipeline, Block b, uint32_t r, uint32_t value) {
  std::lock_guard<std::mutex> g(mu_);
  const uint64_t off = block_offset(pipeline, b, r);
  if (off % 4 == 0 && off + 4 <= hw::kBarSize) reg(off) = value;
}

// Returns the stored word without logging or side effects, so bits that read_locked computes live
// may differ. An invalid offset gives 0.
uint32_t CardModel::peek_register(unsigned pipeline, Block b, uint32_t r) {
  std::lock_guard<std::mutex> g(mu_);
  const uint64_t off = block_offset(pipeline, b, r);
  return off % 4 == 0 && off + 4 <= hw::kBarSize ? reg(off) : 0;
}

}  // namespace card
