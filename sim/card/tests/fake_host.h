// Test double of the host: a few regions of host memory by bus address, the
// interrupts the card raised and its log lines; and a small driver side that
// programs the rings the way the driver does.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "card/card_model.h"

namespace cardtest {

class FakeHost : public card::HostPort {
 public:
  void map(uint64_t bus, size_t len, uint8_t fill = 0) {
    std::lock_guard<std::mutex> g(mu_);
    regions_[bus] = std::vector<uint8_t>(len, fill);
  }
  void unmap(uint64_t bus) {
    std::lock_guard<std::mutex> g(mu_);
    regions_.erase(bus);
  }
  uint8_t *at(uint64_t bus, size_t len = 1) {
    std::lock_guard<std::mutex> g(mu_);
    return find(bus, len);
  }
  // Words the card writes from its own threads: read and written under the
  // lock its DMA takes.
  uint32_t word(uint64_t bus) {
    std::lock_guard<std::mutex> g(mu_);
    uint32_t v;
    std::memcpy(&v, find(bus, 4), 4);
    return v;
  }
  void set_word(uint64_t bus, uint32_t v) {
    std::lock_guard<std::mutex> g(mu_);
    std::memcpy(find(bus, 4), &v, 4);
  }

  bool dma_read(uint64_t bus, void *dst, size_t len) override {
    std::lock_guard<std::mutex> g(mu_);
    uint8_t *p = find(bus, len);
    if (!p) return false;
    std::memcpy(dst, p, len);
    return true;
  }
  bool dma_write(uint64_t bus, const void *src, size_t len) override {
    std::lock_guard<std::mutex> g(mu_);
    uint8_t *p = find(bus, len);
    if (!p) return false;
    std::memcpy(p, src, len);
    return true;
  }
  void raise_interrupt(const card::InterruptSignal &sig) override {
    std::lock_guard<std::mutex> g(mu_);
    irqs.push_back(sig);
  }
  void log(const std::string &line) override {
    std::lock_guard<std::mutex> g(mu_);
    logs.push_back(line);
  }
  uint64_t now_ns() override { return clock_ns.load(); }
  std::atomic<uint64_t> clock_ns{0};
  size_t irq_count() {
    std::lock_guard<std::mutex> g(mu_);
    return irqs.size();
  }
  bool logged(const std::string &part) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto &l : logs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  std::vector<card::InterruptSignal> irqs;
  std::vector<std::string> logs;

 private:
  uint8_t *find(uint64_t bus, size_t len) {
    auto it = regions_.upper_bound(bus);
    if (it == regions_.begin()) return nullptr;
    --it;
    const uint64_t off = bus - it->first;
    if (off > it->second.size() || len > it->second.size() - off) return nullptr;
    return it->second.data() + off;
  }
  std::mutex mu_;
  std::map<uint64_t, std::vector<uint8_t>> regions_;
};

// Host memory layout of the tests.
inline constexpr uint64_t kCmdRingBus = 0x10000000;
inline constexpr uint64_t kEventRingBus = 0x20000000;
inline constexpr uint64_t kDataBus = 0x30000000;
inline constexpr uint32_t kRingEntries = 131072;
inline constexpr uint32_t kEventEntries = 0x40000;

// The driver's side of one pipeline: command ring producer with its
// doorbell, and the event ring consumer.
class DriverSide {
 public:
  using Block = card::CardModel::Block;
  DriverSide(card::CardModel &m, FakeHost &h, unsigned pipeline = 0, uint32_t event_entries = kEventEntries)
      : m_(m), h_(h), p_(pipeline), ev_entries_(event_entries) {
    cmd_bus_ = kCmdRingBus + uint64_t(pipeline) * 0x1000000;
    ev_bus_ = kEventRingBus + uint64_t(pipeline) * 0x1000000;
    h_.map(cmd_bus_, size_t(kRingEntries) * 8);
    h_.map(ev_bus_, size_t(ev_entries_) * 4);
    for (uint32_t i = 0; i < ev_entries_; ++i) h_.set_word(ev_bus_ + 4ull * i, card::hw::kEmptyEntry);
  }

  uint64_t off(Block b, uint32_t r) const { return card::CardModel::block_offset(p_, b, r); }
  void write(Block b, uint32_t r, uint32_t v) { m_.mmio_write32(off(b, r), v); }
  uint32_t read(Block b, uint32_t r) { return m_.mmio_read32(off(b, r)); }

  // Queue programming as the driver does it at pipeline start.
  void program_queues(bool release_hold = true) {
    using namespace card::hw;
    write(Block::Dma, dma::kCmdBaseLo, uint32_t(cmd_bus_));
    write(Block::Dma, dma::kCmdBaseHi, uint32_t(cmd_bus_ >> 32));
    write(Block::Dma, dma::kCmdSize, kRingEntries * 8);
    write(Block::Intr, intr::kEventBaseLo, uint32_t(ev_bus_));
    write(Block::Intr, intr::kEventBaseHi, uint32_t(ev_bus_ >> 32));
    write(Block::Intr, intr::kEventSize, ev_entries_ * 4);
    write(Block::Dma, dma::kEngCtrl, 0xF903);
    write(Block::Dma, dma::kCmdCtrl, 0xF903);
    write(Block::Dma2, dma::kEngCtrl, 0xF903);
    write(Block::Intr, intr::kEventEnable, 1);
    write(Block::Intr, intr::kHold, 1);
    if (release_hold) write(Block::Intr, intr::kHold, 0);
  }

  // Command ring producer.
  void push(uint64_t bar_offset, uint32_t value) {
    const uint64_t e = cmd_bus_ + uint64_t(producer_) * 8;
    h_.set_word(e, value);
    h_.set_word(e + 4, uint32_t(bar_offset));
    producer_ = (producer_ + 1) % kRingEntries;
  }
  void push(Block b, uint32_t r, uint32_t v) { push(off(b, r), v); }
  // The doorbell: new bytes, in two writes when the producer has wrapped.
  void doorbell() {
    using namespace card::hw;
    if (producer_ == doorbell_) return;
    if (producer_ < doorbell_) {
      write(Block::Dma, dma::kCmdDoorbell, (kRingEntries - doorbell_) * 8);
      doorbell_ = 0;
    }
    if (producer_ != doorbell_) write(Block::Dma, dma::kCmdDoorbell, (producer_ - doorbell_) * 8);
    doorbell_ = producer_;
  }
  uint32_t producer() const { return producer_; }

  // Descriptors: three ring entries for the write (DMA block) or read
  // (second DMA block) engine.
  void push_descriptor(bool read_engine, uint64_t bus, uint32_t len, bool irq) {
    using namespace card::hw;
    const Block b = read_engine ? Block::Dma2 : Block::Dma;
    push(b, dma::kDescLength, len | (irq ? dma::kDescInterrupt : 0));
    push(b, dma::kDescAddrLo, uint32_t(bus));
    push(b, dma::kDescAddrHi, uint32_t(bus >> 32));
  }

  // Event ring consumer.
  uint32_t entry(uint64_t abs) { return h_.word(ev_bus_ + 4 * (abs % ev_entries_)); }
  bool next_event(uint32_t &word) {
    reset_behind();
    word = entry(consumer_);
    if (word == card::hw::kEmptyEntry) return false;
    ++consumer_;
    ++consumed_;
    return true;
  }
  // Reads the record that follows the current event and its terminator.
  bool read_record(size_t words, std::vector<uint32_t> &out) {
    if (entry(consumer_ + words) != card::hw::kTerminator) return false;
    out.clear();
    for (size_t i = 0; i < words; ++i) out.push_back(entry(consumer_ + i));
    consumer_ += words + 1;
    consumed_ += words + 1;
    return true;
  }
  // Acknowledges the entries consumed since the last acknowledgement: the
  // consumer's advance, record words and terminators included, as the
  // driver counts them. Like the driver, it resets consumed entries only
  // once they are more than kKeptEntries behind the consumer, so the last
  // 64 stay readable.
  void ack(bool keep_hold = false) {
    reset_behind();
    write(Block::Intr, card::hw::intr::kAck, uint32_t(consumed_) | (keep_hold ? card::hw::intr::kAckKeepHold : 0));
    consumed_ = 0;
  }
  // Acknowledges an explicit count (tests of a driver that miscounts).
  void ack_count(uint32_t n) {
    write(Block::Intr, card::hw::intr::kAck, n);
    consumed_ = 0;
  }
  static constexpr uint64_t kKeptEntries = 64;
  std::vector<uint32_t> drain() {
    std::vector<uint32_t> words;
    uint32_t w;
    while (next_event(w)) words.push_back(w);
    return words;
  }
  uint64_t consumer() const { return consumer_; }

 private:
  void reset_behind() {
    if (consumer_ <= kKeptEntries) return;
    for (uint64_t a = cleared_; a < consumer_ - kKeptEntries; ++a)
      h_.set_word(ev_bus_ + 4 * (a % ev_entries_), card::hw::kEmptyEntry);
    cleared_ = std::max(cleared_, consumer_ - kKeptEntries);
  }

  card::CardModel &m_;
  FakeHost &h_;
  unsigned p_;
  uint32_t ev_entries_;
  uint64_t cmd_bus_ = 0, ev_bus_ = 0;
  uint32_t producer_ = 0, doorbell_ = 0;
  uint64_t consumer_ = 0, cleared_ = 0, consumed_ = 0;
};

}  // namespace cardtest
