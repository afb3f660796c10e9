// The event ring and the interrupt: posting, room, acknowledgement, hold.
#include "card_internal.h"

#include <algorithm>
#include <cstring>

namespace card {

void CardModel::intr_write(unsigned pi, uint32_t r, uint32_t v) {
  Pipe &p = *pipes_[pi];
  reg(pi, Block::Intr, r) = v;
  switch (r) {
    case hw::intr::kEventEnable:
      if (v & 1) {
        for (Pipe::Waiting &w : p.at_enable) p.waiting.push_back(std::move(w));
        p.at_enable.clear();
      }
      drain_waiting(pi);
      break;
    case hw::intr::kHold:
      p.hold = (v & 1) != 0;
      if (!p.hold) p.fired = false;
      break;
    case hw::intr::kEventSize:
      p.ev_base = uint64_t(reg(pi, Block::Intr, hw::intr::kEventBaseLo)) |
                  (uint64_t(reg(pi, Block::Intr, hw::intr::kEventBaseHi)) << 32);
      p.ev_entries = v / 4;
      p.produced = 0;
      p.acked = 0;
      p.waiting.clear();
      p.held_open.clear();
      p.held_done.clear();
      p.late_terminators.clear();
      p.event_starts.clear();
      break;
    case hw::intr::kAck: {
      uint64_t n = v & ~hw::intr::kAckKeepHold;
      if (p.acked + n > p.produced) {
        log_line("pipeline " + std::to_string(pi) + ": acknowledgement of " + std::to_string(n) +
                 " entries beyond the " + std::to_string(p.produced - p.acked) + " posted");
        n = p.produced - p.acked;
      }
      p.acked += n;
      p.c.entries_acked += n;
      while (!p.event_starts.empty() && p.event_starts.front() < p.acked) p.event_starts.pop_front();
      if (p.acked < p.produced && (p.event_starts.empty() || p.event_starts.front() != p.acked)) {
        ++p.c.ack_misaligned;
        log_line("pipeline " + std::to_string(pi) + ": acknowledgement ends at entry " + std::to_string(p.acked) +
                 ", inside an event (its record or terminator): terminators missing from the count?");
      }
      if (!(v & hw::intr::kAckKeepHold)) {
        p.hold = false;
        p.fired = false;
      }
      drain_waiting(pi);
      break;
    }
    default: break;
  }
  update_interrupt(pi);
}

// ---------------------------------------------------------------------------
// Event ring and interrupts.
// ---------------------------------------------------------------------------

void CardModel::post(unsigned pi, uint32_t word, std::span<const uint32_t> record) {
  hold_up_sync();
  if (gone()) return;
  if (hold_next_ && hold_for_next(pi, word, record)) return;
  Pipe &p = *pipes_[pi];
  p.waiting.push_back(Pipe::Waiting{word, std::vector<uint32_t>(record.begin(), record.end())});
  drain_waiting(pi);
}

bool CardModel::write_entry(unsigned pi, uint64_t pos, uint32_t value) {
  Pipe &p = *pipes_[pi];
  const uint64_t bus = p.ev_base + (pos % p.ev_entries) * 4;
  if (port_.dma_write(bus, &value, sizeof value)) return true;
  ++p.c.dma_faults;
  log_line("pipeline " + std::to_string(pi) + ": event ring entry at " + hex(bus) + " not reachable");
  return false;
}

void CardModel::drain_waiting(unsigned pi) {
  Pipe &p = *pipes_[pi];
  const bool enabled = (reg(pi, Block::Intr, hw::intr::kEventEnable) & 1) != 0;
  while (!p.waiting.empty() && !hold_events_ && enabled && !gone() && p.ev_entries > hw::intr::kReserve) {
    Pipe::Waiting &w = p.waiting.front();
    const uint64_t need = 1 + (w.record.empty() ? 0 : w.record.size() + 1);
    if (p.produced - p.acked + need > p.ev_entries - hw::intr::kReserve) break;
    EventRecord rec;
    rec.pipeline = pi;
    rec.word = w.word;
    rec.record = w.record;
    rec.position = p.produced;
    if (!w.record.empty()) {
      for (size_t i = 0; i < w.record.size(); ++i) write_entry(pi, p.produced + 1 + i, w.record[i]);
      const uint64_t tpos = p.produced + 1 + w.record.size();
      TerminatorFault f = term_fault_count_ ? term_fault_ : TerminatorFault::None;
      if (f != TerminatorFault::None && --term_fault_count_ == 0) term_fault_ = TerminatorFault::None;
      if (f == TerminatorFault::None) write_entry(pi, tpos, hw::kTerminator);
      else if (f == TerminatorFault::Corrupt) write_entry(pi, tpos, hw::kBadTerminator);
      else if (f == TerminatorFault::Late) p.late_terminators.push_back(tpos);
      rec.terminated = f == TerminatorFault::None;
    }
    write_entry(pi, p.produced, w.word);
    p.event_starts.push_back(p.produced);
    p.produced += need;
    p.c.entries_posted += need;
    ++p.c.events_posted;
    push_log(event_log_, std::move(rec));
    p.waiting.pop_front();
  }
  update_interrupt(pi);
}

void CardModel::update_interrupt(unsigned pi) {
  Pipe &p = *pipes_[pi];
  const bool pending = p.produced > p.acked;
  const bool enabled = (reg(pi, Block::Intr, hw::intr::kEventEnable) & 1) != 0;
  if (pending && enabled && !p.hold && !p.fired && !gone()) {
    p.fired = true;
    ++p.c.interrupts;
    irq_queue_.push_back(signal_locked());
  }
  refresh_status();
}

void CardModel::flush_interrupts(std::unique_lock<std::mutex> &lk) {
  hold_up_sync();
  if (irq_queue_.empty()) return;
  std::vector<InterruptSignal> q;
  q.swap(irq_queue_);
  lk.unlock();
  for (const InterruptSignal &s : q) port_.raise_interrupt(s);
}

}  // namespace card
