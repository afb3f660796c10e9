// Construction (identity registers) and the observation interface.
#include "card_internal.h"

#include <algorithm>
#include <cstring>

namespace card {

void NandArray::read_page(unsigned, unsigned, uint32_t, uint32_t bus_units, std::vector<uint8_t> &out, NandPort &) {
  // The default array holds no data: each page reads as erased flash, all ones. The bytes are
  // added after whatever out already holds.
  out.insert(out.end(), size_t(bus_units) * hw::kDefaultModuleWidth, uint8_t(0xFF));
}

void NandArray::power_on(unsigned, std::vector<std::pair<uint32_t, uint32_t>> &regs) {
  const hw::BchCode &c = hw::kBchCodes[hw::kDefaultBchCode];
  // Finds the smallest field whose 2^m - 1 covers the code length: a length of 1000 would give m =
  // 10, as 1023 is enough and 511 is not, and the field register would get 1024.
  uint32_t m = 1;
  while (((1u << m) - 1) < c.n) ++m;
  regs.push_back({hw::ecc::kEventMode, hw::ecc::kDefaultExpectedBits << 16});
  regs.push_back({hw::ecc::kCodeLength, c.n << 16 | c.k});
  regs.push_back({hw::ecc::kCorrection, hw::ecc::kDefaultHwCorrection << 16 | c.t});
  regs.push_back({hw::ecc::kField, 1u << m});
}

// ---------------------------------------------------------------------------
// Construction: identity registers and configuration space.
// ---------------------------------------------------------------------------

CardModel::CardModel(const CardConfig &cfg, HostPort &port, NandArray *nand)
    : count_clock_(cfg.count_clock), cfg_(cfg), port_(port), nand_(nand) {
  // The count is brought into range first, because the pipes, the register values and the firmware
  // type below are all derived from it.
  if (cfg_.pipelines < 1) cfg_.pipelines = 1;
  if (cfg_.pipelines > hw::kMaxPipelines) cfg_.pipelines = hw::kMaxPipelines;
  if (cfg_.bar != 5) cfg_.bar = 0;
  // An array passed in is borrowed and must outlive the card; the card owns one only when it made
  // its own.
  if (!nand_) {
    own_nand_ = std::make_unique<NandArray>();
    nand_ = own_nand_.get();
  }
  nand_port_ = std::make_unique<Port>(*this);
  // One 32-bit word per four bytes of the BAR, all zero. It must be sized before the first reg()
  // call below.
  regs_.assign(hw::kBarSize / 4, 0);
  for (unsigned p = 0; p < cfg_.pipelines; ++p) {
    auto pipe = std::make_unique<Pipe>();
    pipe->index = p;
    std::fill(std::begin(pipe->drp), std::end(pipe->drp), hw::clk::kDrpDefault);
    pipes_.push_back(std::move(pipe));
  }

  const uint32_t rev = cfg_.firmware_revision;
  uint32_t d0, vcs;
  // With indirect reads the direct register holds the unreachable value and only the second one
  // carries the revision. Otherwise 100250 splits into the base and 250, while 100000 itself is
  // not above the limit and goes into both registers whole.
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
  // A configured type of 0 means choose by pipelines: 3 for more than one, 2 for one.
  const uint32_t fw_type = cfg_.firmware_type ? cfg_.firmware_type : (dual ? 3u : 2u);
  // The mask ignores bit 7, so 0x83 counts as type 3 too. The mismatch is only logged;
  // construction goes on with the configured values.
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
      {hw::ctl::kOptromBase, hw::kOptromDefaultBase},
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
      {hw::ctl::kSysmonTemp, 0x9EFC9EFCu},  // the power-up reading is its own peak (V1)
      {hw::ctl::kSysmonCore, 0x5540},
      {hw::ctl::kSysmonAux, 0xD000},
      {hw::ctl::kSysmonCapacitor, 0x5E00},
      {hw::ctl::kSysmonCoreMinMax, 0x55405540u},
      {hw::ctl::kSysmonAuxMinMax, 0xD000D000u},
      {hw::ctl::kSysmonTempSetpoint, 0xC7B4B5C0u},
      {hw::ctl::kSysmonCapHigh, 0xFFFF},
      {hw::ctl::kSysmonCapLow, 0},
      {hw::ctl::kTimingProg, 0x00002000},
      {hw::ctl::kTimingRead, 0x00000100},
      {hw::ctl::kTiming98, 0x00000040},
      {hw::ctl::kTimingStat, 0x00000040},
      {hw::ctl::kToolBusy, 0},
      {hw::ctl::kIncompleteReset, 0},
      {hw::ctl::kFwStatus, hw::kUnreachable},
      {hw::ctl::kFwStatusDetail, hw::kUnreachable},
  };
  for (unsigned p = 0; p < cfg_.pipelines; ++p) {
    for (const Init &i : init) reg(p, Block::Control, i.reg) = i.value;
    std::vector<std::pair<uint32_t, uint32_t>> array_regs;
    // Runs after the table above, so where both name a register the array's value wins. Its
    // entries are filtered: an unaligned offset or one beyond the control block is dropped.
    nand_->power_on(p, array_regs);
    for (const auto &[r, v] : array_regs)
      if (r % 4 == 0 && r < hw::kControlSize) reg(p, Block::Control, r) = v;
  }
  build_config();
}

CardModel::~CardModel() = default;

// ---------------------------------------------------------------------------
// Observation.
// ---------------------------------------------------------------------------

const char *const CardModel::kFlagNames[] = {
    "card.malformed_commands", "card.unaligned_descriptors", "card.read_underruns", "card.queue_overflows",
    "card.ack_misaligned",     "card.ring_overruns",         "card.dma_faults",     "card.nand_faults",
    "card.mgmt_broken_frames", nullptr};

// The index is a position in kFlagNames, and the order must match: 0 to 6 follow v and are summed
// over the pipelines, 7 comes from the array and 8 from the management processor. Index 5, for
// example, adds up the ring overruns. An index past the end gives 0, as does 8 without a
// management processor.
uint64_t CardModel::flag_count(unsigned index) {
  std::lock_guard<std::mutex> g(mu_);
  uint64_t n = 0;
  for (const auto &p : pipes_) {
    const PipelineCounters &c = p->c;
    const uint64_t v[] = {c.malformed_commands, c.unaligned_descriptors, c.read_underruns, c.queue_overflows,
                          c.ack_misaligned,     c.ring_overruns,         c.dma_faults};
    if (index < sizeof v / sizeof v[0]) n += v[index];
  }
  if (index == 7) n += nand_->fault_count();
  if (index == 8 && board_.mgmt()) n += board_.mgmt()->broken_frames;
  return n;
}

PipelineCounters CardModel::counters(unsigned pipeline) {
  // The lock is held while the result is copied, so the caller gets one consistent snapshot. A
  // pipeline that does not exist gives default counters, not an error.
  std::lock_guard<std::mutex> g(mu_);
  return pipeline < pipes_.size() ? pipes_[pipeline]->c : PipelineCounters{};
}

std::vector<RegWriteRecord> CardModel::register_writes() {
  std::lock_guard<std::mutex> g(mu_);
  return reg_log_.records();
}

void CardModel::set_read_log(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  // Switching the log off does not clear it here; earlier records stay until clear_logs().
  read_log_on_ = on;
}

std::vector<RegReadRecord> CardModel::register_reads() {
  std::lock_guard<std::mutex> g(mu_);
  return read_log_.records();
}

std::vector<DmaRecord> CardModel::dma_log() {
  std::lock_guard<std::mutex> g(mu_);
  // Builds a vector from the deque under the lock, so the caller can walk it while the card goes
  // on logging.
  return {dma_log_.begin(), dma_log_.end()};
}

std::vector<EventRecord> CardModel::event_log() {
  std::lock_guard<std::mutex> g(mu_);
  return {event_log_.begin(), event_log_.end()};
}

std::vector<StreamCommand> CardModel::packetizer_log(unsigned pipeline) {
  std::lock_guard<std::mutex> g(mu_);
  // An unknown pipeline gives an empty log, the same answer as a pipeline that has run no command.
  if (pipeline >= pipes_.size()) return {};
  return {pipes_[pipeline]->pkt_log.begin(), pipes_[pipeline]->pkt_log.end()};
}

std::vector<StreamCommand> CardModel::depacketizer_log(unsigned pipeline) {
  std::lock_guard<std::mutex> g(mu_);
  if (pipeline >= pipes_.size()) return {};
  return {pipes_[pipeline]->depkt_log.begin(), pipes_[pipeline]->depkt_log.end()};
}

void CardModel::clear_logs() {
  // One lock covers all the logs, so no reader sees some cleared and others not. The counters are
  // left alone: flag_count() and counters() still give totals from before the clear.
  std::lock_guard<std::mutex> g(mu_);
  reg_log_.clear();
  read_log_.clear();
  dma_log_.clear();
  event_log_.clear();
  for (auto &p : pipes_) {
    p->pkt_log.clear();
    p->depkt_log.clear();
  }
}

}  // namespace card
