// Faults armed for the next operations of a kind, and the completion hold
// for the next commands the card completes (hw_contract.h K9).
#include <algorithm>

#include "card_internal.h"
#include "card/nand_model.h"

namespace card {

// ---------------------------------------------------------------------------
// The NAND array: the next reads, programs and erases.
// ---------------------------------------------------------------------------

namespace {

// `count` distinct coefficients of an n-bit codeword, spread evenly over it
// and turned by `shift`, as buffer bits of the code's bit order.
std::vector<uint32_t> spread_bits(const bch::Code &code, uint32_t count, uint32_t shift) {
  const uint32_t n = code.def().n;
  count = std::min(count, n);
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(code.bit_of(uint32_t((uint64_t(i) * n / count + shift) % n)));
  return out;
}

}  // namespace

bool NandModel::take_next(NextFault f) {
  NextArm &a = next_[size_t(f)];
  if (a.left == 0) return false;
  --a.left;
  return true;
}

void NandModel::next_read_faults(std::vector<uint8_t> &span) {
  const uint32_t rc = code_.codeword_bytes();
  const size_t chunks = span.size() / rc;
  for (NextFault f : {NextFault::CorrectableRead, NextFault::UncorrectableRead}) {
    NextArm &a = next_[size_t(f)];
    if (a.left == 0 || a.chunk >= chunks) continue;  // a read that does not hold the chunk passes
    --a.left;
    uint8_t *cw = span.data() + size_t(a.chunk) * rc;
    for (uint32_t bit : a.pattern) cw[bit / 8] ^= uint8_t(1u << (bit % 8));
  }
}

void NandModel::arm_next_correctable_reads(uint32_t k, uint32_t bits, uint32_t chunk) {
  std::lock_guard<std::mutex> lk(mu_);
  next_[size_t(NextFault::CorrectableRead)] = NextArm{k, chunk, spread_bits(code_, bits, 0)};
}

void NandModel::arm_next_uncorrectable_reads(uint32_t k, uint32_t chunk) {
  std::lock_guard<std::mutex> lk(mu_);
  // t + 1 errors no decoder of the code takes for a codeword nearby: the
  // first turn of the spread pattern that full decoding refuses (errors
  // depend on the pattern alone, whatever the chunk holds).
  const uint32_t t = code_.def().t, rc = code_.codeword_bytes();
  std::vector<uint32_t> pattern, found;
  for (uint32_t shift = 0; shift < code_.def().n; ++shift) {
    pattern = spread_bits(code_, t + 1, shift);
    std::vector<uint8_t> cw(rc, 0xFF);  // erased: a codeword
    for (uint32_t bit : pattern) cw[bit / 8] ^= uint8_t(1u << (bit % 8));
    if (!code_.decode(cw, t, found)) break;
  }
  next_[size_t(NextFault::UncorrectableRead)] = NextArm{k, chunk, std::move(pattern)};
}

void NandModel::arm_next_program_failures(uint32_t k) {
  std::lock_guard<std::mutex> lk(mu_);
  next_[size_t(NextFault::ProgramFailure)] = NextArm{k, 0, {}};
}

void NandModel::arm_next_erase_failures(uint32_t k) {
  std::lock_guard<std::mutex> lk(mu_);
  next_[size_t(NextFault::EraseFailure)] = NextArm{k, 0, {}};
}

uint32_t NandModel::next_faults_left(NextFault f) {
  std::lock_guard<std::mutex> lk(mu_);
  return f < NextFault::kCount ? next_[size_t(f)].left : 0;
}

void NandModel::clear_next_faults() {
  std::lock_guard<std::mutex> lk(mu_);
  next_ = {};
}

// ---------------------------------------------------------------------------
// The card: holding the events of the next commands it completes.
// ---------------------------------------------------------------------------

namespace {

// The events that end a command the card reports: a bank's completion, the
// packetizer's, a read descriptor's.
bool completes_command(uint32_t word) {
  const uint32_t code = word & 0xFF;
  return (code >= hw::ev::kBankComplete && code < hw::ev::kBankComplete + hw::kBanks) ||
         code == hw::ev::kPacketizerComplete || code == hw::ev::kReadDmaComplete;
}

// The records a command leaves before its completion: checkbytes, failure
// records, depacketizer mismatches, raw bit-error reports.
bool command_record(uint32_t word) {
  const uint32_t code = word & 0xFF;
  return word == hw::ev::kEccCheckbytes ||
         (code >= hw::ev::kCommandFailure && code < hw::ev::kCommandFailure + hw::kBanks) ||
         code == hw::ev::kDepacketizerFailure || code == hw::ev::kRberReport;
}

}  // namespace

bool CardModel::hold_for_next(unsigned pi, uint32_t word, std::span<const uint32_t> record) {
  const bool done = completes_command(word);
  if (!done && !command_record(word)) return false;  // adapter events are no command's
  Pipe &p = *pipes_[pi];
  p.held_open.push_back(Pipe::Waiting{word, std::vector<uint32_t>(record.begin(), record.end())});
  if (!done) return true;
  p.held_done.push_back(std::move(p.held_open));
  p.held_open.clear();
  if (--hold_next_ == 0) end_next_hold();
  return true;
}

// Records held for a command whose completion the hold no longer takes go
// on to the ring ahead of it, as they would have.
void CardModel::end_next_hold() {
  hold_next_ = 0;
  for (unsigned p = 0; p < pipes_.size(); ++p) {
    Pipe &pipe = *pipes_[p];
    if (pipe.held_open.empty()) continue;
    for (Pipe::Waiting &w : pipe.held_open) pipe.waiting.push_back(std::move(w));
    pipe.held_open.clear();
    drain_waiting(p);
  }
}

void CardModel::hold_next_completions(uint32_t k) {
  CpuScope cpu(*this);
  std::unique_lock<std::mutex> lk = cpu.lock();
  if (k == 0)
    end_next_hold();
  else
    hold_next_ = k;
  flush_interrupts(lk);
}

uint32_t CardModel::completions_to_hold() {
  std::lock_guard<std::mutex> g(mu_);
  return hold_next_;
}

size_t CardModel::held_completions(unsigned pipeline) {
  std::lock_guard<std::mutex> g(mu_);
  return pipeline < pipes_.size() ? pipes_[pipeline]->held_done.size() : 0;
}

void CardModel::release_held_completions(size_t count, bool newest_first) {
  CpuScope cpu(*this);
  std::unique_lock<std::mutex> lk = cpu.lock();
  for (unsigned p = 0; p < pipes_.size(); ++p) {
    Pipe &pipe = *pipes_[p];
    for (size_t i = 0; i < count && !pipe.held_done.empty(); ++i) {
      std::vector<Pipe::Waiting> cmd;
      if (newest_first) {
        cmd = std::move(pipe.held_done.back());
        pipe.held_done.pop_back();
      } else {
        cmd = std::move(pipe.held_done.front());
        pipe.held_done.pop_front();
      }
      for (Pipe::Waiting &w : cmd) pipe.waiting.push_back(std::move(w));
    }
    drain_waiting(p);
  }
  flush_interrupts(lk);
}

}  // namespace card
