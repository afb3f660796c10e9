// Faults and injections for tests.
#include "card_internal.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace card {

// ---------------------------------------------------------------------------
// Faults and injection.
// ---------------------------------------------------------------------------

void CardModel::set_tool_busy(uint32_t value, uint64_t reads) {
  std::lock_guard<std::mutex> g(mu_);
  for (unsigned q = 0; q < pipes_.size(); ++q) reg(q, Block::Control, hw::ctl::kToolBusy) = value;
  tool_busy_reads_ = reads;
}

void CardModel::set_seu_text(const std::string &text) {
  std::lock_guard<std::mutex> g(mu_);
  seu_text_ = text;
}

void CardModel::set_forced_pending(unsigned pipeline, uint32_t bits) {
  std::lock_guard<std::mutex> g(mu_);
  if (pipeline < hw::kMaxPipelines) forced_pending_[pipeline] = bits & 3u;
}

void CardModel::set_lost_enumeration(bool lost) {
  std::lock_guard<std::mutex> g(mu_);
  lost_ = lost;
}

void CardModel::set_terminator_fault(TerminatorFault f, unsigned records) {
  std::lock_guard<std::mutex> g(mu_);
  term_fault_ = f;
  term_fault_count_ = f == TerminatorFault::None ? 0 : records;
}

void CardModel::set_hold_events(bool hold) {
  CpuScope cpu(*this);
  std::unique_lock<std::mutex> lk = cpu.lock();
  hold_events_ = hold;
  if (!hold)
    for (unsigned p = 0; p < pipes_.size(); ++p) drain_waiting(p);
  flush_interrupts(lk);
}

void CardModel::release_held_events(size_t count, bool newest_first) {
  CpuScope cpu(*this);
  std::unique_lock<std::mutex> lk = cpu.lock();
  const bool was = hold_events_;
  for (unsigned p = 0; p < pipes_.size(); ++p) {
    std::deque<Pipe::Waiting> &w = pipes_[p]->waiting;
    const size_t n = std::min(count, w.size());
    std::deque<Pipe::Waiting> take, keep;
    if (newest_first) {
      take.assign(std::make_move_iterator(w.rbegin()), std::make_move_iterator(w.rbegin() + std::ptrdiff_t(n)));
      keep.assign(std::make_move_iterator(w.begin()), std::make_move_iterator(w.end() - std::ptrdiff_t(n)));
    } else {
      take.assign(std::make_move_iterator(w.begin()), std::make_move_iterator(w.begin() + std::ptrdiff_t(n)));
      keep.assign(std::make_move_iterator(w.begin() + std::ptrdiff_t(n)), std::make_move_iterator(w.end()));
    }
    w = std::move(take);
    hold_events_ = false;
    drain_waiting(p);  // what finds no room in the ring stays first
    hold_events_ = was;
    for (Pipe::Waiting &k : keep) w.push_back(std::move(k));
  }
  flush_interrupts(lk);
}

size_t CardModel::held_events(unsigned pipeline) {
  std::lock_guard<std::mutex> g(mu_);
  return pipeline < pipes_.size() ? pipes_[pipeline]->waiting.size() : 0;
}

void CardModel::release_held_events() {
  CpuScope cpu(*this);
  std::unique_lock<std::mutex> lk = cpu.lock();
  const bool was = hold_events_;
  hold_events_ = false;
  for (unsigned p = 0; p < pipes_.size(); ++p) {
    Pipe &pipe = *pipes_[p];
    for (uint64_t pos : pipe.late_terminators) write_entry(p, pos, hw::kTerminator);
    pipe.late_terminators.clear();
    drain_waiting(p);
  }
  hold_events_ = was;
  flush_interrupts(lk);
}

void CardModel::set_ring_stalled(unsigned pipeline, bool stalled) {
  CpuScope cpu(*this);
  std::unique_lock<std::mutex> lk = cpu.lock();
  if (pipeline >= pipes_.size()) return;
  pipes_[pipeline]->stalled = stalled;
  if (!stalled) run_ring(pipeline, SIZE_MAX, false);
  note_announced(pipeline);
  flush_interrupts(lk);
}

void CardModel::inject_event(unsigned pipeline, uint32_t word, std::vector<uint32_t> record) {
  CpuScope cpu(*this);
  std::unique_lock<std::mutex> lk = cpu.lock();
  if (pipeline >= pipes_.size()) return;
  post(pipeline, word, record);
  flush_interrupts(lk);
}

void CardModel::inject_event_at_enable(unsigned pipeline, uint32_t word, std::vector<uint32_t> record) {
  CpuScope cpu(*this);
  std::unique_lock<std::mutex> lk(mu_);
  if (pipeline >= pipes_.size()) return;
  pipes_[pipeline]->at_enable.push_back(Pipe::Waiting{word, std::move(record)});
}

void CardModel::inject_write_parity_error(unsigned pipeline, uint32_t arg) {
  inject_event(pipeline, hw::ev::kWriteParity | ((arg & kCount24) << 8));
}

void CardModel::inject_read_parity_error(unsigned pipeline, uint32_t arg) {
  inject_event(pipeline, hw::ev::kReadParity | ((arg & kCount24) << 8));
}

void CardModel::inject_upset(uint32_t word) { inject_event(0, word); }

}  // namespace card
