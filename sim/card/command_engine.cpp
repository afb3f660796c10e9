// The command ring engine: ring set-up, doorbell, fetch and execution of
// entries, queue accounting, and the bank command words.
#include "card_internal.h"

#include <algorithm>
#include <cstring>

namespace card {

namespace {
constexpr uint32_t kMaxBusUnits = 0x100000;  // far beyond any page; guards a wild length
}  // namespace

void CardModel::dma_write(unsigned pi, uint32_t r, uint32_t v) {
  Pipe &p = *pipes_[pi];
  reg(pi, Block::Dma, r) = v;
  switch (r) {
    case hw::dma::kDescAddrHi: write_descriptor(pi); break;
    case hw::dma::kCmdSize:
      p.ring_base = uint64_t(reg(pi, Block::Dma, hw::dma::kCmdBaseLo)) |
                    (uint64_t(reg(pi, Block::Dma, hw::dma::kCmdBaseHi)) << 32);
      p.ring_size = v & ~7u;
      p.fetch = 0;
      p.announced = 0;
      restart_streams(pi);
      note_announced_setups(pi);
      break;
    case hw::dma::kCmdDoorbell:
      p.announced += v;
      if (p.announced > p.ring_size) {
        ++p.c.ring_overruns;
        log_line("pipeline " + std::to_string(pi) + ": doorbell announces " + std::to_string(p.announced) +
                 " bytes, ring holds " + std::to_string(p.ring_size) + "; excess dropped");
        p.announced = p.ring_size;
      }
      run_ring(pi, SIZE_MAX, false);
      note_announced(pi);
      note_announced_setups(pi);
      break;
    case hw::dma::kCmdCtrl:
      run_ring(pi, SIZE_MAX, false);
      note_announced(pi);
      note_announced_setups(pi);
      break;
    default: break;
  }
}

// ---------------------------------------------------------------------------
// Command ring.
// ---------------------------------------------------------------------------

bool CardModel::ring_runnable(unsigned pi) const {
  const Pipe &p = *pipes_[pi];
  return !gone() && !p.stalled && !p.overflowed && p.ring_size > 0 &&
         (regs_[block_offset(pi, Block::Dma, hw::dma::kCmdCtrl) / 4] & hw::dma::kEngineRun);
}

size_t CardModel::run_ring(unsigned pi, size_t max_entries, bool forced) {
  Pipe &p = *pipes_[pi];
  if (p.running) return 0;  // an entry rang the doorbell: the running loop picks it up
  if (!forced && cfg_.step_mode) return 0;
  p.running = true;
  size_t done = 0;
  while (p.announced >= 8 && done < max_entries && ring_runnable(pi)) {
    uint32_t entry[2];
    const uint64_t bus = p.ring_base + p.fetch;
    p.announced -= 8;
    p.fetch = (p.fetch + 8) % p.ring_size;
    ++done;
    const bool was_noted = p.noted >= 8;
    if (was_noted) p.noted -= 8;
    if (!port_.dma_read(bus, entry, sizeof entry)) {
      ++p.c.dma_faults;
      DmaRecord rec;
      rec.pipeline = pi;
      rec.kind = DmaKind::RingFetch;
      rec.bus = bus;
      rec.length = 8;
      rec.ok = false;
      push_log(dma_log_, std::move(rec));
      log_line("pipeline " + std::to_string(pi) + ": command ring entry at " + hex(bus) +
               " not reachable; skipped");
      continue;
    }
    ++p.c.ring_entries;
    if (was_noted)
      if (auto q = queue_of(entry[1], entry[0]); q && pipes_[q->first]->held[q->second] > 0)
        --pipes_[q->first]->held[q->second];
    write_locked(entry[1], entry[0], WriteSource::Ring);
  }
  p.running = false;
  return done;
}

// The entries the driver announced and the card has not run, read where they
// sit: the register writes of this pipeline's control block that set up a
// flush program (its word, lengths, pad selects and row bytes, and the write
// set-ups it takes). The bank sync is a NAND operation and stays out, as do
// data movement, bank commands and everything else.
std::vector<std::pair<uint32_t, uint32_t>> CardModel::posted_flush_setups(unsigned pi) {
  const Pipe &p = *pipes_[pi];
  std::vector<std::pair<uint32_t, uint32_t>> out;
  if (p.ring_size == 0) return out;
  namespace n = hw::nand;
  for (uint64_t at = 0; at + 8 <= p.announced; at += 8) {
    uint32_t entry[2];
    if (!port_.dma_read(p.ring_base + (p.fetch + at) % p.ring_size, entry, sizeof entry)) continue;
    const auto d = decode(entry[1], unsigned(pipes_.size()));
    if (!d || d->pipeline != pi || d->block != Block::Control) continue;
    const uint32_t r = d->reg;
    const bool flush_reg = r >= n::kFlushProgram && r <= n::kFlushRow0 + 20 && r % 4 == 0 && r != n::kBankSync;
    const bool write_setup = r == n::kWriteSetup || r == n::kWriteDataPads || r == n::kWriteParityPad;
    if (flush_reg || write_setup) out.emplace_back(r, entry[0]);
  }
  return out;
}

// The hold-up power takes announced flush set-ups from the ring (N14), so
// the array keeps them with what it saves for a host process that dies.
void CardModel::note_announced_setups(unsigned pi) {
  Pipe &p = *pipes_[pi];
  if (p.announced < 8 && !p.setups_announced) return;
  std::vector<std::pair<uint32_t, uint32_t>> entries = posted_flush_setups(pi);
  p.setups_announced = !entries.empty();
  nand_->announced_setups(pi, std::move(entries));
}

void CardModel::hold_up_sync() {
  if (!in_nand_port_) nand_->hold_up_sync(*nand_port_);
}

void CardModel::set_step_mode(bool on) {
  CpuScope cpu(*this);
  std::unique_lock<std::mutex> lk = cpu.lock();
  cfg_.step_mode = on;
  if (!on)
    for (unsigned p = 0; p < pipes_.size(); ++p) {
      run_ring(p, SIZE_MAX, false);
      note_announced(p);
      note_announced_setups(p);
    }
  flush_interrupts(lk);
}

void CardModel::set_engine_busy_polls(uint32_t polls) {
  std::lock_guard<std::mutex> g(mu_);
  cfg_.engine_busy_polls = polls;
}

size_t CardModel::step(unsigned pipeline, size_t max_entries) {
  CpuScope cpu(*this);
  std::unique_lock<std::mutex> lk = cpu.lock();
  if (pipeline >= pipes_.size()) return 0;
  const size_t ran = run_ring(pipeline, max_entries, true);
  note_announced(pipeline);
  note_announced_setups(pipeline);
  flush_interrupts(lk);
  return ran;
}

uint64_t CardModel::ring_bytes_waiting(unsigned pipeline) {
  std::lock_guard<std::mutex> g(mu_);
  return pipeline < pipes_.size() ? pipes_[pipeline]->announced : 0;
}

void CardModel::restart_streams(unsigned pi) {
  Pipe &p = *pipes_[pi];
  p.pkt_queue.clear();
  p.s2c.clear();
  p.c2s.clear();
  p.depkt_queue.clear();
  p.nand_stream.clear();
  p.reports.clear();
  p.nand_in = p.nand_out = p.c2s_in = p.c2s_out = 0;
  p.header_faults = 0;
  nand_->restart(pi);
  p.c.depacketizer_waiting = 0;
  std::fill(std::begin(p.held), std::end(p.held), 0u);
  std::fill(std::begin(p.counted_peak), std::end(p.counted_peak), 0u);
  p.noted = 0;
  p.overflowed = false;
  p.c.packetizer_done = 0;
  p.c.packetizer_waiting = 0;
  p.c.depacketizer_done = 0;
  p.c.write_descriptors = 0;
  p.c.read_descriptors = 0;
  for (unsigned b = 0; b < hw::kBanks; ++b) {
    p.c.bank_done[b] = 0;
    reg(pi, Block::Control, hw::ctl::kBankComplete + 4 * b) = 0;
    reg(pi, Block::Control, hw::ctl::kBankSubmitted + 4 * b) = 0;
  }
}

std::optional<std::pair<unsigned, unsigned>> CardModel::queue_of(uint64_t bar_offset, uint32_t value) const {
  auto d = decode(bar_offset, unsigned(pipes_.size()));
  if (!d) return std::nullopt;
  switch (d->block) {
    case Block::Control:
      if (d->reg == hw::ctl::kPktCommand) return std::pair{d->pipeline, unsigned(kQPkt)};
      if (d->reg == hw::ctl::kDepktCommand) return std::pair{d->pipeline, unsigned(kQDepkt)};
      if (d->reg == hw::ctl::kBankCommand && (value >> 28) < hw::kBanks)
        return std::pair{d->pipeline, unsigned(kQBank0 + (value >> 28))};
      return std::nullopt;
    case Block::Dma:
      if (d->reg == hw::dma::kDescAddrHi) return std::pair{d->pipeline, unsigned(kQWriteDesc)};
      return std::nullopt;
    case Block::Dma2:
      if (d->reg == hw::dma::kDescAddrHi) return std::pair{d->pipeline, unsigned(kQReadDesc)};
      return std::nullopt;
    case Block::Intr: return std::nullopt;
  }
  return std::nullopt;
}

// Announced entries the engine has not run sit in the card's queues: count
// those not counted yet against the queue each one is for.
void CardModel::note_announced(unsigned pi) {
  Pipe &p = *pipes_[pi];
  if (p.ring_size == 0) return;
  while (p.noted + 8 <= p.announced) {
    uint32_t entry[2];
    const uint64_t bus = p.ring_base + (p.fetch + p.noted) % p.ring_size;
    p.noted += 8;
    if (!port_.dma_read(bus, entry, sizeof entry)) continue;  // R4 flags it when it runs
    if (auto q = queue_of(entry[1], entry[0])) ++pipes_[q->first]->held[q->second];
  }
  for (unsigned q = 0; q < pipes_.size(); ++q) check_queues(q);
}

void CardModel::check_queues(unsigned pi) {
  Pipe &p = *pipes_[pi];
  static const char *const kNames[kQueueKinds] = {"packetizer command", "depacketizer command",
                                                  "write descriptor",   "read descriptor",
                                                  "bank 0 command",     "bank 1 command",
                                                  "bank 2 command",     "bank 3 command",
                                                  "bank 4 command",     "bank 5 command",
                                                  "bank 6 command",     "bank 7 command"};
  for (unsigned k = 0; k < kQueueKinds; ++k) {
    uint32_t depth = hw::kBankCommandDepth;
    uint64_t total = p.held[k];
    if (k == kQPkt) {
      depth = hw::kPacketizerDepth;
      total += p.pkt_queue.size();
    } else if (k == kQDepkt) {
      depth = hw::kDepacketizerDepth;
      total += p.depkt_queue.size();
    } else if (k == kQWriteDesc) {
      depth = hw::kWriteDescDepth;
    } else if (k == kQReadDesc) {
      depth = hw::kReadDescDepth;
    }
    if (total <= depth) {
      p.counted_peak[k] = 0;
      continue;
    }
    const uint64_t from = std::max<uint64_t>(depth, p.counted_peak[k]);
    if (total <= from) continue;
    p.c.queue_overflows += total - from;
    p.counted_peak[k] = uint32_t(total);
    if (!p.overflowed)
      log_line("pipeline " + std::to_string(pi) + ": " + kNames[k] + " queue overflow: " + std::to_string(total) +
               " outstanding, depth " + std::to_string(depth) + "; command engine stalled until the ring is "
               "re-programmed");
    p.overflowed = true;
  }
}

void CardModel::bank_command(unsigned pi, uint32_t word) {
  Pipe &p = *pipes_[pi];
  const unsigned bank = word >> 28;
  if (bank >= hw::kBanks) {
    log_line("pipeline " + std::to_string(pi) + ": bank command " + hex(word) + " names bank " +
             std::to_string(bank) + "; ignored");
    return;
  }
  nand_->bank_command(pi, bank, word, *nand_port_);
  if (is_read_word(word)) {
    uint32_t units = reg(pi, Block::Control, hw::ctl::kBankXferLen0);
    if ((word & 0xF) == 0x5) units += reg(pi, Block::Control, hw::ctl::kBankXferLen1);
    if (units > kMaxBusUnits) {
      log_line("pipeline " + std::to_string(pi) + ": bank read of " + std::to_string(units) + " bus units cut to " +
               std::to_string(kMaxBusUnits));
      units = kMaxBusUnits;
    }
    std::vector<uint8_t> page;
    nand_->read_page(pi, bank, word, units, page, *nand_port_);
    std::vector<ReadEvent> events;
    nand_->take_read_events(pi, events);
    for (ReadEvent &e : events) {
      Pipe::PendingReport r;
      r.nand_pos = p.nand_in + std::min(e.after, page.size());
      r.word = e.word;
      r.record = std::move(e.record);
      p.reports.push_back(std::move(r));
    }
    p.nand_in += page.size();
    p.nand_stream.append(page.data(), page.size());
    pump_depacketizer(pi);
  }
  if (!nand_->command_completes(pi, bank, word)) return;
  const uint32_t done = count_bank(pi, bank);
  if (word & 0x10) post(pi, (hw::ev::kBankComplete + bank) | ((done & kCount24) << 8), {});
}

uint32_t CardModel::count_bank(unsigned pi, unsigned bank) {
  const uint32_t done = ++pipes_[pi]->c.bank_done[bank];
  reg(pi, Block::Control, hw::ctl::kBankComplete + 4 * bank) = done & kCount24;
  reg(pi, Block::Control, hw::ctl::kBankSubmitted + 4 * bank) = done & kCount24;
  return done;
}

// A bank sync's program (P10): counted and always reported.
void CardModel::complete_bank(unsigned pi, unsigned bank) {
  const uint32_t done = count_bank(pi, bank);
  post(pi, (hw::ev::kBankComplete + bank) | ((done & kCount24) << 8), {});
}

}  // namespace card
