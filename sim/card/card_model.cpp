#include "card/card_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

namespace card {

namespace {

constexpr uint64_t kFourGiB = uint64_t(1) << 32;
constexpr uint32_t kCount23 = 0x7FFFFF;
constexpr uint32_t kCount24 = 0xFFFFFF;
constexpr size_t kDmaDataLogLimit = 16 * 1024;

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

struct Decoded {
  unsigned pipeline;
  CardModel::Block block;
  uint32_t reg;
};

}  // namespace

void NandArray::read_page(unsigned, unsigned, uint32_t, uint32_t bus_units, std::vector<uint8_t> &out, NandPort &) {
  out.insert(out.end(), size_t(bus_units) * hw::kDefaultModuleWidth, uint8_t(0xFF));
}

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
  std::deque<uint8_t> c2s;   // bytes for the read engine
  // Depacketizer commands waiting for the NAND data stream the bank read
  // commands fill.
  std::deque<StreamCommand> depkt_queue;
  std::deque<uint8_t> nand_stream;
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
  std::vector<uint64_t> late_terminators;  // written at the next release
  std::deque<uint64_t> event_starts;       // ring positions of posted, unacknowledged events
  bool hold = true;
  bool fired = false;
  PipelineCounters c;
  std::deque<StreamCommand> pkt_log;
};

class CardModel::Port final : public NandPort {
 public:
  explicit Port(CardModel &m) : m_(m) {}
  void post_event(unsigned pipeline, uint32_t word, std::span<const uint32_t> record) override {
    if (pipeline < m_.pipes_.size()) m_.post(pipeline, word, record);
  }

 private:
  CardModel &m_;
};

// ---------------------------------------------------------------------------
// Construction: identity registers and configuration space.
// ---------------------------------------------------------------------------

CardModel::CardModel(const CardConfig &cfg, HostPort &port, NandArray *nand)
    : cfg_(cfg), port_(port), nand_(nand) {
  if (cfg_.pipelines < 1) cfg_.pipelines = 1;
  if (cfg_.pipelines > hw::kMaxPipelines) cfg_.pipelines = hw::kMaxPipelines;
  if (cfg_.bar != 5) cfg_.bar = 0;
  if (!nand_) {
    own_nand_ = std::make_unique<NandArray>();
    nand_ = own_nand_.get();
  }
  nand_port_ = std::make_unique<Port>(*this);
  regs_.assign(hw::kBarSize / 4, 0);
  for (unsigned p = 0; p < cfg_.pipelines; ++p) {
    auto pipe = std::make_unique<Pipe>();
    pipe->index = p;
    pipes_.push_back(std::move(pipe));
  }

  const uint32_t rev = cfg_.firmware_revision;
  uint32_t d0, vcs;
  if (cfg_.indirect_reads) {
    d0 = hw::kUnreachable;
    vcs = rev;
  } else if (rev > 100000) {
    d0 = hw::kRevisionBase;
    vcs = rev - 100000;
  } else {
    d0 = rev;
    vcs = rev;
  }
  const bool dual = cfg_.pipelines > 1;
  const uint32_t fw_type = cfg_.firmware_type ? cfg_.firmware_type : (dual ? 3u : 2u);
  if (cfg_.indirect_reads && (fw_type & 0x7F) == 3)
    log_line("firmware type 3 stands for directly mapped registers, but the card answers only through the "
             "indirect window");
  struct Init {
    uint32_t reg, value;
  };
  const Init init[] = {
      {hw::ctl::kRevision, d0},
      {hw::ctl::kVcsVersion, vcs},
      {hw::ctl::kFwVersion, cfg_.firmware_version},
      {hw::ctl::kFirmwareType, fw_type},
      {hw::ctl::kPipelineCount, cfg_.pipelines},
      {hw::ctl::kPlatformVersion, 1},
      {hw::ctl::kVcsUid0 + 0x0, 0x5EED0001},
      {hw::ctl::kVcsUid0 + 0x4, 0x5EED0002},
      {hw::ctl::kVcsUid0 + 0x8, 0x5EED0003},
      {hw::ctl::kVcsUid0 + 0xC, 0x5EED0004},
      {hw::ctl::kVcsUid0 + 0x10, 0x5EED0005},
      {hw::ctl::kIdent0, uint32_t(cfg_.device_id)},
      {hw::ctl::kIdent1, 0},
      {hw::ctl::kIdent2, 0},
      {hw::ctl::kNandBusStatus0, 0x80010008u},
      {hw::ctl::kSysmonTemp, 0x9EFC},
      {hw::ctl::kSysmonCore, 0x5540},
      {hw::ctl::kSysmonAux, 0xD000},
      {hw::ctl::kSysmonCapacitor, 0x5E00},
      {hw::ctl::kSysmonCoreMinMax, 0x55405540u},
      {hw::ctl::kSysmonAuxMinMax, 0xD000D000u},
      {hw::ctl::kTimingProg, 0x00002000},
      {hw::ctl::kTimingRead, 0x00000100},
      {hw::ctl::kTiming98, 0x00000040},
      {hw::ctl::kTimingStat, 0x00000040},
      {hw::ctl::kToolBusy, 0},
      {hw::ctl::kIncompleteReset, 0},
  };
  for (unsigned p = 0; p < cfg_.pipelines; ++p)
    for (const Init &i : init) reg(p, Block::Control, i.reg) = i.value;
  build_config();
}

CardModel::~CardModel() = default;

void CardModel::build_config() {
  std::memset(cfgspace_, 0, sizeof cfgspace_);
  std::memset(cfg_rw_, 0, sizeof cfg_rw_);
  std::memset(cfg_rw1c_, 0, sizeof cfg_rw1c_);
  auto put = [this](uint32_t off, unsigned size, uint32_t v) {
    for (unsigned i = 0; i < size; ++i) cfgspace_[off + i] = uint8_t(v >> (8 * i));
  };
  auto rw = [this](uint32_t off, unsigned size, uint32_t mask) {
    for (unsigned i = 0; i < size; ++i) cfg_rw_[off + i] = uint8_t(mask >> (8 * i));
  };
  auto rw1c = [this](uint32_t off, unsigned size, uint32_t mask) {
    for (unsigned i = 0; i < size; ++i) cfg_rw1c_[off + i] = uint8_t(mask >> (8 * i));
  };
  put(0x00, 2, hw::kVendorId);
  put(0x02, 2, cfg_.device_id);
  rw(hw::cfg::kCommand, 2, 0x0547);  // io, memory, master, parity, SERR, interrupt disable
  put(hw::cfg::kStatus, 2, hw::cfg::kStatusCapList);
  put(0x08, 1, cfg_.revision_id);
  put(0x09, 3, hw::kClassCode);
  rw(0x0C, 2, 0xFFFF);  // cache line size, latency timer
  const uint32_t bar_reg = hw::cfg::kBar0 + 4 * uint32_t(cfg_.bar);
  rw(bar_reg, 4, uint32_t(~(hw::kBarSize - 1)) & 0xFFFFFFF0u);
  put(0x2C, 2, cfg_.subsystem_vendor);
  put(0x2E, 2, cfg_.subsystem_device);
  put(hw::cfg::kCapPtr, 1, hw::cfg::kMsiCap);
  rw(0x3C, 1, 0xFF);
  put(0x3D, 1, 1);

  const uint32_t m = hw::cfg::kMsiCap;
  put(m, 1, 0x05);
  put(m + 1, 1, hw::cfg::kPcieCap);
  put(m + 2, 2, 0x0080);  // 64-bit address capable, one vector
  rw(m + 2, 2, 0x0001);
  rw(m + 4, 4, 0xFFFFFFFC);
  rw(m + 8, 4, 0xFFFFFFFF);
  rw(m + 12, 2, 0xFFFF);

  const uint32_t e = hw::cfg::kPcieCap;
  put(e, 1, 0x10);
  put(e + 1, 1, 0x00);
  put(e + 2, 2, 0x0002);                       // version 2, endpoint
  put(e + 4, 4, (25u << 18) | 0x8000u | 0x1u);  // 25 W captured slot power, 256-byte payload
  rw(e + 8, 2, 0x7FFF);
  rw1c(e + 10, 2, 0x000F);
  put(e + 12, 4, uint32_t(cfg_.max_link_speed & 0xF) | (uint32_t(cfg_.max_link_width & 0x3F) << 4));
  rw(e + 16, 2, 0x0FFF);
  put(e + 18, 2, uint32_t(cfg_.link_speed & 0xF) | (uint32_t(cfg_.link_width & 0x3F) << 4) | 0x1000u);
}

uint32_t CardModel::cfg_get(uint32_t off, unsigned size) const {
  uint32_t v = 0;
  for (unsigned i = 0; i < size; ++i) v |= uint32_t(cfgspace_[off + i]) << (8 * i);
  return v;
}

void CardModel::cfg_put(uint32_t off, unsigned size, uint32_t v) {
  for (unsigned i = 0; i < size; ++i) cfgspace_[off + i] = uint8_t(v >> (8 * i));
}

void CardModel::refresh_status() {
  bool outstanding = false;
  for (auto &p : pipes_) outstanding |= p->fired && (p->produced > p->acked || !p->waiting.empty());
  uint16_t st = uint16_t(cfg_get(hw::cfg::kStatus, 2));
  st = outstanding ? uint16_t(st | hw::cfg::kStatusInterrupt) : uint16_t(st & ~hw::cfg::kStatusInterrupt);
  cfg_put(hw::cfg::kStatus, 2, st);
}

InterruptSignal CardModel::signal_locked() const {
  InterruptSignal s;
  const uint32_t m = hw::cfg::kMsiCap;
  s.msi = (cfg_get(m + 2, 2) & 1) != 0;
  s.msi_address = uint64_t(cfg_get(m + 4, 4)) | (uint64_t(cfg_get(m + 8, 4)) << 32);
  s.msi_data = cfg_get(m + 12, 2);
  s.intx_disabled = (cfg_get(hw::cfg::kCommand, 2) & hw::cfg::kCmdIntxDisable) != 0;
  return s;
}

uint32_t CardModel::config_read(uint32_t offset, unsigned size) {
  std::lock_guard<std::mutex> g(mu_);
  if ((size != 1 && size != 2 && size != 4) || offset % size || offset + size > sizeof cfgspace_)
    return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
  if (lost_) return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
  return cfg_get(offset, size);
}

void CardModel::config_write(uint32_t offset, unsigned size, uint32_t value) {
  std::lock_guard<std::mutex> g(mu_);
  if ((size != 1 && size != 2 && size != 4) || offset % size || offset + size > sizeof cfgspace_) return;
  if (lost_) return;
  for (unsigned i = 0; i < size; ++i) {
    const uint8_t v = uint8_t(value >> (8 * i));
    uint8_t b = cfgspace_[offset + i];
    b = uint8_t((b & ~cfg_rw_[offset + i]) | (v & cfg_rw_[offset + i]));
    b = uint8_t(b & ~(v & cfg_rw1c_[offset + i]));
    cfgspace_[offset + i] = b;
  }
  // A change of interrupt flavour applies to the next interrupt raised;
  // nothing fires from here.
}

void CardModel::set_pcie_device_status(uint16_t error_bits) {
  std::lock_guard<std::mutex> g(mu_);
  const uint32_t off = hw::cfg::kPcieCap + 10;
  cfg_put(off, 2, cfg_get(off, 2) | (error_bits & 0xF));
}

void CardModel::set_config_dword(uint32_t offset, uint32_t value) {
  std::lock_guard<std::mutex> g(mu_);
  if (offset % 4 == 0 && offset + 4 <= sizeof cfgspace_) cfg_put(offset, 4, value);
}

// ---------------------------------------------------------------------------
// Register window.
// ---------------------------------------------------------------------------

uint64_t CardModel::block_offset(unsigned pipeline, Block b, uint32_t r) {
  const hw::BlockLayout &l = hw::kLayout[pipeline < hw::kMaxPipelines ? pipeline : 0];
  switch (b) {
    case Block::Control: return uint64_t(l.control) + r;
    case Block::Dma: return uint64_t(l.dma) + r;
    case Block::Dma2: return uint64_t(l.dma2) + r;
    case Block::Intr: return uint64_t(l.intr) + r;
  }
  return r;
}

namespace {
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
}  // namespace

void CardModel::log_line(const std::string &s) { port_.log("card: " + s); }

template <typename T>
void CardModel::push_log(std::deque<T> &log, T &&entry) {
  if (cfg_.log_limit == 0) return;
  log.push_back(std::move(entry));
  while (log.size() > cfg_.log_limit) log.pop_front();
}

uint32_t CardModel::read_locked(uint64_t offset) {
  if (lost_) return 0xFFFFFFFFu;
  if (offset % 4 || offset + 4 > hw::kBarSize) {
    log_line("read outside the window at " + hex(offset));
    return 0xFFFFFFFFu;
  }
  auto d = decode(offset, unsigned(pipes_.size()));
  if (!d) return reg(offset);
  Pipe &p = *pipes_[d->pipeline];
  switch (d->block) {
    case Block::Control: {
      uint32_t r = d->reg;
      if (r == hw::ctl::kIndirectData) {
        r = reg(p.index, Block::Control, hw::ctl::kIndirectAddr);
        if (r % 4 || r >= hw::kControlSize) return hw::kUnreachable;
        if (r == hw::ctl::kIndirectData) return reg(offset);
      } else if (cfg_.indirect_reads && r != hw::ctl::kIndirectAddr &&
                 !(r >= hw::ctl::kBankComplete && r < hw::ctl::kBankComplete + 4 * hw::kBanks)) {
        return hw::kUnreachable;
      }
      const uint32_t v = reg(p.index, Block::Control, r);
      uint32_t board_value;
      if (board_.read(p.index, r, v, &board_value)) return board_value;
      if (r == hw::ctl::kToolBusy && tool_busy_reads_ > 0) {
        if (--tool_busy_reads_ == 0)
          for (unsigned q = 0; q < pipes_.size(); ++q) reg(q, Block::Control, r) = 0;
        return v;
      }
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
        const uint32_t v = reg(offset) & ~hw::dma::kEngineBusy;
        return p.announced >= 8 ? v | hw::dma::kEngineBusy : v;
      }
      return reg(offset);
    case Block::Dma2: return reg(offset);
    case Block::Intr: {
      const uint32_t m = hw::cfg::kMsiCap;
      if (d->reg == hw::intr::kMsiAddrLo) return cfg_get(m + 4, 4);
      if (d->reg == hw::intr::kMsiAddrHi) return cfg_get(m + 8, 4);
      if (d->reg == hw::intr::kMsiData) return cfg_get(m + 12, 2);
      return reg(offset);
    }
  }
  return reg(offset);
}

void CardModel::write_locked(uint64_t offset, uint32_t value, WriteSource src) {
  if (lost_) return;
  if (offset % 4 || offset + 4 > hw::kBarSize) {
    log_line(std::string(src == WriteSource::Ring ? "ring entry" : "write") + " outside the window at " +
             hex(offset) + " dropped");
    return;
  }
  push_log(reg_log_, RegWriteRecord{src, offset, value});
  auto d = decode(offset, unsigned(pipes_.size()));
  if (!d) {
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
  switch (r) {
    case hw::ctl::kPktCommand:
      reg(p, Block::Control, r) = v;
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
      reg(p, Block::Control, r) = v;
      board_.write(p, r, v);
      return;
    case hw::ctl::kPowercutSim:
      reg(p, Block::Control, r) = v;
      // Pulsing it flushes an incomplete reset.
      if (v & 1) reg(p, Block::Control, hw::ctl::kIncompleteReset) &= ~1u;
      nand_->register_write(p, r, v, *nand_port_);
      return;
    default:
      reg(p, Block::Control, r) = v;
      nand_->register_write(p, r, v, *nand_port_);
      return;
  }
}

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
      break;
    case hw::dma::kCmdCtrl:
      run_ring(pi, SIZE_MAX, false);
      note_announced(pi);
      break;
    default: break;
  }
}

void CardModel::dma2_write(unsigned pi, uint32_t r, uint32_t v) {
  reg(pi, Block::Dma2, r) = v;
  if (r == hw::dma::kDescAddrHi) read_descriptor(pi);
}

void CardModel::intr_write(unsigned pi, uint32_t r, uint32_t v) {
  Pipe &p = *pipes_[pi];
  reg(pi, Block::Intr, r) = v;
  switch (r) {
    case hw::intr::kEventEnable: drain_waiting(pi); break;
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

uint32_t CardModel::mmio_read32(uint64_t offset) {
  std::lock_guard<std::mutex> g(mu_);
  return read_locked(offset);
}

void CardModel::mmio_write32(uint64_t offset, uint32_t value) {
  std::unique_lock<std::mutex> lk(mu_);
  write_locked(offset, value, WriteSource::Window);
  flush_interrupts(lk);
}

uint64_t CardModel::mmio_read64(uint64_t offset) {
  std::lock_guard<std::mutex> g(mu_);
  return uint64_t(read_locked(offset)) | (uint64_t(read_locked(offset + 4)) << 32);
}

void CardModel::mmio_write64(uint64_t offset, uint64_t value) {
  std::unique_lock<std::mutex> lk(mu_);
  write_locked(offset, uint32_t(value), WriteSource::Window);
  write_locked(offset + 4, uint32_t(value >> 32), WriteSource::Window);
  flush_interrupts(lk);
}

void CardModel::set_register(unsigned pipeline, Block b, uint32_t r, uint32_t value) {
  std::lock_guard<std::mutex> g(mu_);
  const uint64_t off = block_offset(pipeline, b, r);
  if (off % 4 == 0 && off + 4 <= hw::kBarSize) reg(off) = value;
}

uint32_t CardModel::peek_register(unsigned pipeline, Block b, uint32_t r) {
  std::lock_guard<std::mutex> g(mu_);
  const uint64_t off = block_offset(pipeline, b, r);
  return off % 4 == 0 && off + 4 <= hw::kBarSize ? reg(off) : 0;
}

// ---------------------------------------------------------------------------
// Command ring.
// ---------------------------------------------------------------------------

bool CardModel::ring_runnable(unsigned pi) const {
  const Pipe &p = *pipes_[pi];
  return !lost_ && !p.stalled && !p.overflowed && p.ring_size > 0 &&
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

void CardModel::set_step_mode(bool on) {
  std::unique_lock<std::mutex> lk(mu_);
  cfg_.step_mode = on;
  if (!on)
    for (unsigned p = 0; p < pipes_.size(); ++p) {
      run_ring(p, SIZE_MAX, false);
      note_announced(p);
    }
  flush_interrupts(lk);
}

size_t CardModel::step(unsigned pipeline, size_t max_entries) {
  std::unique_lock<std::mutex> lk(mu_);
  if (pipeline >= pipes_.size()) return 0;
  const size_t ran = run_ring(pipeline, max_entries, true);
  note_announced(pipeline);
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

// ---------------------------------------------------------------------------
// DMA engines and the data streams.
// ---------------------------------------------------------------------------

namespace {
bool descriptor_unaligned(uint64_t bus, uint32_t len) {
  return bus % 8 != 0 || len % 8 != 0 || (bus % kFourGiB) + len > kFourGiB;
}
}  // namespace

void CardModel::write_descriptor(unsigned pi) {
  Pipe &p = *pipes_[pi];
  const uint32_t lw = reg(pi, Block::Dma, hw::dma::kDescLength);
  const uint64_t bus =
      uint64_t(reg(pi, Block::Dma, hw::dma::kDescAddrLo)) | (uint64_t(reg(pi, Block::Dma, hw::dma::kDescAddrHi)) << 32);
  const uint32_t len = lw & ~hw::dma::kDescInterrupt;
  DmaRecord rec;
  rec.pipeline = pi;
  rec.kind = DmaKind::Write;
  rec.bus = bus;
  rec.length = len;
  rec.interrupt = (lw & hw::dma::kDescInterrupt) != 0;
  rec.unaligned = descriptor_unaligned(bus, len);
  std::vector<uint8_t> data(len);
  if (len && !port_.dma_read(bus, data.data(), len)) {
    rec.ok = false;
    std::fill(data.begin(), data.end(), uint8_t(0));
    ++p.c.dma_faults;
    log_line("pipeline " + std::to_string(pi) + ": write descriptor " + hex(bus) + "+" + std::to_string(len) +
             " rejected by the host; zeros delivered");
  }
  if (rec.unaligned) {
    ++p.c.unaligned_descriptors;
    log_line("pipeline " + std::to_string(pi) + ": unaligned write descriptor " + hex(bus) + "+" +
             std::to_string(len));
  }
  ++p.c.write_descriptors;
  if (len <= kDmaDataLogLimit) rec.data = data;
  push_log(dma_log_, std::move(rec));
  p.s2c.insert(p.s2c.end(), data.begin(), data.end());
  pump_packetizer(pi);
}

void CardModel::read_descriptor(unsigned pi) {
  Pipe &p = *pipes_[pi];
  const uint32_t lw = reg(pi, Block::Dma2, hw::dma::kDescLength);
  const uint64_t bus = uint64_t(reg(pi, Block::Dma2, hw::dma::kDescAddrLo)) |
                       (uint64_t(reg(pi, Block::Dma2, hw::dma::kDescAddrHi)) << 32);
  const uint32_t len = lw & ~hw::dma::kDescInterrupt;
  DmaRecord rec;
  rec.pipeline = pi;
  rec.kind = DmaKind::Read;
  rec.bus = bus;
  rec.length = len;
  rec.interrupt = (lw & hw::dma::kDescInterrupt) != 0;
  rec.unaligned = descriptor_unaligned(bus, len);
  std::vector<uint8_t> data(len, 0);
  const size_t have = std::min<size_t>(len, p.c2s.size());
  std::copy_n(p.c2s.begin(), have, data.begin());
  p.c2s.erase(p.c2s.begin(), p.c2s.begin() + std::ptrdiff_t(have));
  if (have < len) {
    ++p.c.read_underruns;
    log_line("pipeline " + std::to_string(pi) + ": read descriptor wants " + std::to_string(len) + " bytes, " +
             std::to_string(have) + " in the read stream; zeros for the rest");
  }
  if (len && !port_.dma_write(bus, data.data(), len)) {
    rec.ok = false;
    ++p.c.dma_faults;
    log_line("pipeline " + std::to_string(pi) + ": read descriptor " + hex(bus) + "+" + std::to_string(len) +
             " rejected by the host; data dropped");
  }
  if (rec.unaligned) {
    ++p.c.unaligned_descriptors;
    log_line("pipeline " + std::to_string(pi) + ": unaligned read descriptor " + hex(bus) + "+" +
             std::to_string(len));
  }
  ++p.c.read_descriptors;
  if (len <= kDmaDataLogLimit) rec.data = std::move(data);
  const bool irq = rec.interrupt;
  push_log(dma_log_, std::move(rec));
  if (irq) {
    const uint32_t word = hw::ev::kReadDmaComplete | ((p.c.read_descriptors & kCount24) << 8);
    post(pi, word, {});
  }
}

namespace {
StreamCommand decode_command(uint32_t word, uint32_t hlo, uint32_t hhi) {
  StreamCommand c;
  c.word = word;
  c.mode = word & 3;
  c.packets = (word >> 3) & 0x7FFF;
  c.packet_bytes = ((word >> 18) & 0x3FF) * hw::kTransferUnit;
  c.header_lo = hlo;
  c.header_hi = hhi;
  c.report = (word & 0x80000000u) != 0;
  return c;
}
}  // namespace

StreamCommand CardModel::take_command(unsigned pi, uint32_t word, uint32_t hdr_lo_reg, uint32_t hdr_hi_reg,
                                       const char *what) {
  // Bit 28 is always set and bit 2 always clear in a well-formed word; a
  // word that breaks either is most likely built from the wrong fields.
  if (!(word & 0x10000000u) || (word & 0x4u)) {
    ++pipes_[pi]->c.malformed_commands;
    log_line("pipeline " + std::to_string(pi) + ": malformed " + what + " command word " + hex(word) +
             (word & 0x10000000u ? "" : " (bit 28 clear)") + (word & 0x4u ? " (bit 2 set)" : ""));
  }
  return decode_command(word, reg(pi, Block::Control, hdr_lo_reg), reg(pi, Block::Control, hdr_hi_reg));
}

void CardModel::packetizer_command(unsigned pi, uint32_t word) {
  Pipe &p = *pipes_[pi];
  Pipe::PendingCommand pc;
  pc.cmd = take_command(pi, word, hw::ctl::kPktHeaderLo, hw::ctl::kPktHeaderHi, "packetizer");
  if (pc.cmd.mode == 3)
    log_line("pipeline " + std::to_string(pi) + ": packetizer mode 3 is undefined; treated as fill");
  pc.need = (pc.cmd.mode == 0 || pc.cmd.mode == 2) ? pc.cmd.bytes() : 0;
  pc.data.reserve(size_t(pc.need));
  p.pkt_queue.push_back(std::move(pc));
  ++p.c.packetizer_waiting;
  pump_packetizer(pi);
  check_queues(pi);
}

void CardModel::pump_packetizer(unsigned pi) {
  Pipe &p = *pipes_[pi];
  size_t used = 0;
  while (!p.pkt_queue.empty()) {
    Pipe::PendingCommand &head = p.pkt_queue.front();
    const size_t want = size_t(head.need - head.data.size());
    const size_t take = std::min(want, p.s2c.size() - used);
    head.data.insert(head.data.end(), p.s2c.begin() + std::ptrdiff_t(used),
                     p.s2c.begin() + std::ptrdiff_t(used + take));
    used += take;
    if (head.data.size() < head.need) break;
    Pipe::PendingCommand done = std::move(head);
    p.pkt_queue.pop_front();
    --p.c.packetizer_waiting;
    ++p.c.packetizer_done;
    nand_->program_data(pi, done.cmd, done.data, *nand_port_);
    push_log(p.pkt_log, StreamCommand(done.cmd));
    if (done.cmd.report) post(pi, hw::ev::kPacketizerComplete | ((p.c.packetizer_done & kCount23) << 8), {});
  }
  p.s2c.erase(p.s2c.begin(), p.s2c.begin() + std::ptrdiff_t(used));
}

void CardModel::depacketizer_command(unsigned pi, uint32_t word) {
  Pipe &p = *pipes_[pi];
  p.depkt_queue.push_back(take_command(pi, word, hw::ctl::kDepktExpectLo, hw::ctl::kDepktExpectHi, "depacketizer"));
  ++p.c.depacketizer_waiting;
  pump_depacketizer(pi);
  check_queues(pi);
}

// Completes waiting depacketizer commands, in order, as far as the NAND
// data stream reaches.
void CardModel::pump_depacketizer(unsigned pi) {
  Pipe &p = *pipes_[pi];
  while (!p.depkt_queue.empty()) {
    const StreamCommand &c = p.depkt_queue.front();
    const size_t n = size_t(c.bytes());
    if (c.mode == 1) {
      p.c2s.insert(p.c2s.end(), n, uint8_t(0));
    } else {
      if (p.nand_stream.size() < n) break;
      if (c.mode != 3) p.c2s.insert(p.c2s.end(), p.nand_stream.begin(), p.nand_stream.begin() + std::ptrdiff_t(n));
      p.nand_stream.erase(p.nand_stream.begin(), p.nand_stream.begin() + std::ptrdiff_t(n));
    }
    push_log(p.depkt_log, StreamCommand(c));
    p.depkt_queue.pop_front();
    --p.c.depacketizer_waiting;
    ++p.c.depacketizer_done;
  }
}

namespace {
// Bank command words that read a page: the read family with low nibble 0
// (one plane), 5 (two planes), 8 or 9 (cache continuation).
bool is_read_word(uint32_t word) {
  if ((word & 0x0FE07C00u) != 0x07E07C00u) return false;
  const uint32_t op = word & 0xF;
  return op == 0x0 || op == 0x5 || op == 0x8 || op == 0x9;
}
constexpr uint32_t kMaxBusUnits = 0x100000;  // far beyond any page; guards a wild length
}  // namespace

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
    p.nand_stream.insert(p.nand_stream.end(), page.begin(), page.end());
    pump_depacketizer(pi);
  }
  const uint32_t done = ++p.c.bank_done[bank];
  reg(pi, Block::Control, hw::ctl::kBankComplete + 4 * bank) = done & kCount24;
  reg(pi, Block::Control, hw::ctl::kBankSubmitted + 4 * bank) = done & kCount24;
  if (word & 0x10) post(pi, (hw::ev::kBankComplete + bank) | ((done & kCount24) << 8), {});
}

void CardModel::queue_read_data(unsigned pipeline, std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> g(mu_);
  if (pipeline < pipes_.size()) pipes_[pipeline]->c2s.insert(pipes_[pipeline]->c2s.end(), bytes.begin(), bytes.end());
}

// ---------------------------------------------------------------------------
// Event ring and interrupts.
// ---------------------------------------------------------------------------

void CardModel::post(unsigned pi, uint32_t word, std::span<const uint32_t> record) {
  if (lost_) return;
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
  while (!p.waiting.empty() && !hold_events_ && enabled && !lost_ && p.ev_entries > hw::intr::kReserve) {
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
  if (pending && enabled && !p.hold && !p.fired && !lost_) {
    p.fired = true;
    ++p.c.interrupts;
    irq_queue_.push_back(signal_locked());
  }
  refresh_status();
}

void CardModel::flush_interrupts(std::unique_lock<std::mutex> &lk) {
  if (irq_queue_.empty()) return;
  std::vector<InterruptSignal> q;
  q.swap(irq_queue_);
  lk.unlock();
  for (const InterruptSignal &s : q) port_.raise_interrupt(s);
}

// ---------------------------------------------------------------------------
// Faults and injection.
// ---------------------------------------------------------------------------

void CardModel::set_tool_busy(uint32_t value, uint64_t reads) {
  std::lock_guard<std::mutex> g(mu_);
  for (unsigned q = 0; q < pipes_.size(); ++q) reg(q, Block::Control, hw::ctl::kToolBusy) = value;
  tool_busy_reads_ = reads;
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
  std::unique_lock<std::mutex> lk(mu_);
  hold_events_ = hold;
  if (!hold)
    for (unsigned p = 0; p < pipes_.size(); ++p) drain_waiting(p);
  flush_interrupts(lk);
}

void CardModel::release_held_events() {
  std::unique_lock<std::mutex> lk(mu_);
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
  std::unique_lock<std::mutex> lk(mu_);
  if (pipeline >= pipes_.size()) return;
  pipes_[pipeline]->stalled = stalled;
  if (!stalled) run_ring(pipeline, SIZE_MAX, false);
  note_announced(pipeline);
  flush_interrupts(lk);
}

void CardModel::inject_event(unsigned pipeline, uint32_t word, std::vector<uint32_t> record) {
  std::unique_lock<std::mutex> lk(mu_);
  if (pipeline >= pipes_.size()) return;
  post(pipeline, word, record);
  flush_interrupts(lk);
}

void CardModel::inject_write_parity_error(unsigned pipeline, uint32_t arg) {
  inject_event(pipeline, hw::ev::kWriteParity | ((arg & kCount24) << 8));
}

void CardModel::inject_read_parity_error(unsigned pipeline, uint32_t arg) {
  inject_event(pipeline, hw::ev::kReadParity | ((arg & kCount24) << 8));
}

void CardModel::inject_upset(uint32_t word) { inject_event(0, word); }

// ---------------------------------------------------------------------------
// Observation.
// ---------------------------------------------------------------------------

PipelineCounters CardModel::counters(unsigned pipeline) {
  std::lock_guard<std::mutex> g(mu_);
  return pipeline < pipes_.size() ? pipes_[pipeline]->c : PipelineCounters{};
}

std::vector<RegWriteRecord> CardModel::register_writes() {
  std::lock_guard<std::mutex> g(mu_);
  return {reg_log_.begin(), reg_log_.end()};
}

std::vector<DmaRecord> CardModel::dma_log() {
  std::lock_guard<std::mutex> g(mu_);
  return {dma_log_.begin(), dma_log_.end()};
}

std::vector<EventRecord> CardModel::event_log() {
  std::lock_guard<std::mutex> g(mu_);
  return {event_log_.begin(), event_log_.end()};
}

std::vector<StreamCommand> CardModel::packetizer_log(unsigned pipeline) {
  std::lock_guard<std::mutex> g(mu_);
  if (pipeline >= pipes_.size()) return {};
  return {pipes_[pipeline]->pkt_log.begin(), pipes_[pipeline]->pkt_log.end()};
}

std::vector<StreamCommand> CardModel::depacketizer_log(unsigned pipeline) {
  std::lock_guard<std::mutex> g(mu_);
  if (pipeline >= pipes_.size()) return {};
  return {pipes_[pipeline]->depkt_log.begin(), pipes_[pipeline]->depkt_log.end()};
}

void CardModel::clear_logs() {
  std::lock_guard<std::mutex> g(mu_);
  reg_log_.clear();
  dma_log_.clear();
  event_log_.clear();
  for (auto &p : pipes_) {
    p->pkt_log.clear();
    p->depkt_log.clear();
  }
}

}  // namespace card
