// What the card model's blocks share: the per-pipeline state, the NAND
// port and small helpers. Private to sim/card.
#pragma once

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "card/card_model.h"
#include "vmk/count_clock.h"

namespace card {

inline constexpr uint64_t kFourGiB = uint64_t(1) << 32;
inline constexpr uint32_t kCount23 = 0x7FFFFF;
inline constexpr uint32_t kCount24 = 0xFFFFFF;
inline constexpr size_t kDmaDataLogLimit = 16 * 1024;

inline std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// A BAR offset as pipeline, block and register.
struct Decoded {
  unsigned pipeline;
  CardModel::Block block;
  uint32_t reg;
};
std::optional<Decoded> decode(uint64_t off, unsigned pipelines);

// Bank command words that read a page: the read family with low nibble 0
// (one plane), 5 (two planes), 8 or 9 (cache continuation).
inline bool is_read_word(uint32_t word) {
  if ((word & 0x0FE07C00u) != 0x07E07C00u) return false;
  const uint32_t op = word & 0xF;
  return op == 0x0 || op == 0x5 || op == 0x8 || op == 0x9;
}

// A stream of bytes taken from its front and added at its back, kept in
// one run of memory: the card moves a read's page through it in a few
// copies of whole runs, rather than block by block of a deque. Taken bytes
// are given back to the run when it empties or they are the larger part.
class ByteFifo {
 public:
  size_t size() const { return buf_.size() - head_; }
  bool empty() const { return size() == 0; }
  const uint8_t *data() const { return buf_.data() + head_; }
  uint8_t operator[](size_t i) const { return buf_[head_ + i]; }
  void clear() {
    buf_.clear();
    head_ = 0;
  }
  void append(const uint8_t *p, size_t n) { buf_.insert(buf_.end(), p, p + n); }
  void append_fill(size_t n, uint8_t v) { buf_.insert(buf_.end(), n, v); }
  // Drops n bytes (at most size()) from the front.
  void drop_front(size_t n) {
    head_ += std::min(n, size());
    if (head_ == buf_.size()) {
      clear();
    } else if (head_ >= buf_.size() - head_) {
      buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(head_));
      head_ = 0;
    }
  }

 private:
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
};

struct CardModel::Pipe {
  unsigned index = 0;
  // Command ring.
  uint64_t ring_base = 0;
  uint32_t ring_size = 0;
  uint32_t fetch = 0;  // byte offset of the next entry
  uint64_t announced = 0;
  bool stalled = false;
  bool running = false;
  // Write engine stream and the packetizer commands waiting for its data.
  struct PendingCommand {
    StreamCommand cmd;
    std::vector<uint8_t> data;
    uint64_t need = 0;
  };
  std::deque<PendingCommand> pkt_queue;
  std::vector<uint8_t> s2c;  // host bytes no command has claimed yet
  ByteFifo c2s;  // bytes for the read engine
  // Depacketizer commands waiting for the NAND data stream the bank read
  // commands fill.
  std::deque<StreamCommand> depkt_queue;
  ByteFifo nand_stream;
  // Positions in the NAND data stream (bytes in and taken) and in the read
  // engine's stream (bytes in and written to the host), so a read's records
  // wait until their bytes have left the card (K4).
  uint64_t nand_in = 0, nand_out = 0, c2s_in = 0, c2s_out = 0;
  struct PendingReport {
    uint64_t nand_pos = 0;  // NAND stream position after the last byte it covers
    uint64_t c2s_need = 0;  // read-stream bytes that must have left (once placed)
    bool placed = false;
    uint32_t word = 0;
    std::vector<uint32_t> record;
  };
  std::deque<PendingReport> reports;
  uint32_t header_faults = 0;
  // Clock port (D7).
  uint16_t drp[128] = {};
  uint32_t last_drp = 0;
  bool drp_reset_held = false;
  std::deque<StreamCommand> depkt_log;
  // Queue accounting (Q1): announced ring entries not yet run, per queue of
  // this pipeline; how many announced bytes of this ring are counted in
  // some pipeline's `held`; the highest overflow already counted.
  uint32_t held[kQueueKinds] = {};
  uint64_t noted = 0;
  uint32_t counted_peak[kQueueKinds] = {};
  bool overflowed = false;
  // Event ring.
  uint64_t ev_base = 0;
  uint32_t ev_entries = 0;
  uint64_t produced = 0;
  uint64_t acked = 0;
  struct Waiting {
    uint32_t word;
    std::vector<uint32_t> record;
  };
  std::deque<Waiting> waiting;
  // Events a test armed for the next enable of posting (E9).
  std::vector<Waiting> at_enable;
  // Next-completions hold (K9): the records of the command not completed
  // yet, and each held command's events in completion order.
  std::vector<Waiting> held_open;
  std::deque<std::vector<Waiting>> held_done;
  std::vector<uint64_t> late_terminators;  // written at the next release
  std::deque<uint64_t> event_starts;       // ring positions of posted, unacknowledged events
  bool setups_announced = false;  // the array was last told of announced flush set-ups
  uint32_t busy_reads[2] = {};  // write engine, read engine (engine_busy_polls)
  bool hold = true;
  bool fired = false;
  PipelineCounters c;
  std::deque<StreamCommand> pkt_log;
};

class CardModel::Port final : public NandPort {
 public:
  explicit Port(CardModel &m) : m_(m) {}
  void post_event(unsigned pipeline, uint32_t word, std::span<const uint32_t> record) override {
    Inside in(m_);
    if (pipeline < m_.pipes_.size()) m_.post(pipeline, word, record);
  }
  void complete_bank(unsigned pipeline, unsigned bank) override {
    Inside in(m_);
    if (pipeline < m_.pipes_.size() && bank < hw::kBanks) m_.complete_bank(pipeline, bank);
  }
  void log(const std::string &line) override { m_.log_line(line); }
  std::vector<std::pair<uint32_t, uint32_t>> posted_flush_setups(unsigned pipeline) override {
    return pipeline < m_.pipes_.size() ? m_.posted_flush_setups(pipeline) : std::vector<std::pair<uint32_t, uint32_t>>{};
  }
  uint32_t bank_count(unsigned pipeline, unsigned bank) override {
    return pipeline < m_.pipes_.size() && bank < hw::kBanks ? m_.pipes_[pipeline]->c.bank_done[bank] : 0;
  }
  void set_register(unsigned pipeline, uint32_t reg, uint32_t value) override {
    if (pipeline < m_.pipes_.size() && reg % 4 == 0 && reg < hw::kControlSize)
      m_.reg(pipeline, CardModel::Block::Control, reg) = value;
  }
  uint32_t get_register(unsigned pipeline, uint32_t reg) override {
    if (pipeline < m_.pipes_.size() && reg % 4 == 0 && reg < hw::kControlSize)
      return m_.reg(pipeline, CardModel::Block::Control, reg);
    return 0;
  }

 private:
  struct Inside {
    explicit Inside(CardModel &m) : m_(m), was_(m.in_nand_port_) { m_.in_nand_port_ = true; }
    ~Inside() { m_.in_nand_port_ = was_; }
    CardModel &m_;
    bool was_;
  };
  CardModel &m_;
};

// Adds the time of the calling thread inside one entry point (K8), on the
// counting clock the configuration names; an entry point reached from
// inside another (the bus reading the command register while the card
// raises an interrupt) is not counted twice. A stretch on the cheap clock
// is wall time, so nothing inside waits while it counts: the card's lock
// is taken with lock() (a wait for another thread holding it is left out
// but for its time on the processor, vmk/count_clock.h), and the host calls
// the card makes leave their own waits out the same way.
class CpuScope {
 public:
  explicit CpuScope(CardModel &m) : m_(m), on_(m.cfg_.count_cpu_time), outer_(on_ && depth()++ == 0) {
    if (outer_) stretch().open(&m.count_clock_, &m.cpu_ns_, &m.cpu_scopes_);
  }
  ~CpuScope() {
    if (!on_) return;
    --depth();
    if (outer_) stretch().close();
  }
  CpuScope(const CpuScope &) = delete;
  CpuScope &operator=(const CpuScope &) = delete;
  // Takes the card's lock.
  std::unique_lock<std::mutex> lock() { return vmk_count::lock(m_.mu_); }

 private:
  static unsigned &depth() {
    static thread_local unsigned d = 0;
    return d;
  }
  // The outermost scope's stretch: one at a time on a thread, kept with
  // the thread rather than built with every scope.
  static vmk_count::Stretch &stretch() {
    static thread_local vmk_count::Stretch s;
    return s;
  }
  CardModel &m_;
  bool on_;
  bool outer_;
};

template <typename T>
void CardModel::push_log(std::deque<T> &log, T &&entry) {
  if (cfg_.log_limit == 0) return;
  log.push_back(std::move(entry));
  while (log.size() > cfg_.log_limit) log.pop_front();
}

}  // namespace card
