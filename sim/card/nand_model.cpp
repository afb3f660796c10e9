// The NAND command interface and the NAND arrays (hw_contract.h N1-N12, M2).
#include "card/nand_model.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace card {

namespace {

constexpr size_t kLogKeep = 4096;

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

unsigned bits_for(uint64_t count) {
  unsigned b = 0;
  while ((uint64_t(1) << b) < count) ++b;
  return b;
}

// The set bits of a mask, lowest first.
std::vector<unsigned> pads_of(uint32_t mask) {
  std::vector<unsigned> out;
  for (unsigned i = 0; i < 32; ++i)
    if (mask >> i & 1u) out.push_back(i);
  return out;
}

uint32_t row_of(const uint8_t *b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16; }

}  // namespace

const char *nand_fault_name(NandFault f) {
  switch (f) {
    case NandFault::AddressCycles: return "address cycles";
    case NandFault::ShortTransfer: return "short transfer length";
    case NandFault::DoubleProgram: return "program of a page that is not erased";
    case NandFault::OutsideChip: return "address outside the chip";
    case NandFault::SetupMismatch: return "stream set-up mismatch";
    case NandFault::NoFlushProgram: return "bank sync without a flush program";
    case NandFault::ShortPageData: return "short page data";
    case NandFault::UnknownCommand: return "unknown command";
    case NandFault::kCount: break;
  }
  return "?";
}

unsigned NandGeometry::page_bits() const { return page_address_bits ? page_address_bits : bits_for(pages); }

uint64_t NandGeometry::media_bytes() const {
  return uint64_t(pipelines) * banks * blocks * planes * pads * pages * pad_page_bytes;
}

uint64_t NandGeometry::offset(unsigned pipeline, unsigned bank, uint32_t block, unsigned plane, unsigned pad,
                              uint32_t page) const {
  uint64_t i = pipeline;
  i = i * banks + bank;
  i = i * blocks + block;
  i = i * planes + plane;
  i = i * pads + pad;
  i = i * pages + page;
  return i * pad_page_bytes;
}

NandModel::NandModel(const HardwareDescription &d, const std::string &media_path)
    : NandModel(d, MediaFile::open(media_path)) {}

NandModel::NandModel(const NandGeometry &g, const std::string &media_path) : NandModel(g, MediaFile::open(media_path)) {}

NandModel::NandModel(const HardwareDescription &d, std::shared_ptr<MediaFile> media)
    : NandModel(d.geometry, std::move(media)) {
  desc_ = d;
  desc_.geometry = g_;
  describes_registers_ = true;
}

NandModel::NandModel(const NandGeometry &g, std::shared_ptr<MediaFile> media)
    : g_(g), code_(hw::kBchCodes[g.code < hw::kBchCodeCount ? g.code : hw::kDefaultBchCode]) {
  if (g_.planes < 1) g_.planes = 1;
  if (g_.planes > 2) g_.planes = 2;
  if (g_.banks > hw::kBanks) g_.banks = hw::kBanks;
  if (g_.pads > 32) g_.pads = 32;
  media_ = MediaStore::open(std::move(media), g_.media_bytes(), g_.pad_page_bytes);
  chans_.resize(g_.pipelines);
  desc_.geometry = g_;
  bus_.resize(g_.pipelines);
  for (BusState &b : bus_) b.chips.resize(size_t(g_.banks) * g_.pads);
  for (Chan &c : chans_) c.correction = std::min(g_.hw_correction, code_.def().t) << 16 | code_.def().t;
  std::vector<uint8_t> ff(code_.codeword_bytes(), 0xFF);
  code_.encode(std::span<uint8_t>(ff));
  ff_chunk_erased_ = std::all_of(ff.begin(), ff.end(), [](uint8_t b) { return b == 0xFF; });
  write_out_saved_state();
}

// The media file keeps every page whole; a clean stop ends the hold-up area.
NandModel::~NandModel() {
  pay_all();
  media_->clear_saved_state();
}

void NandModel::fault(NandCommand &cmd, NandFault f, const std::string &what, NandPort &port) {
  ++faults_[size_t(f)];
  cmd.faulted = true;
  const std::string line = "pipeline " + std::to_string(cmd.pipeline) + " bank " + std::to_string(cmd.bank) +
                           ": NAND " + nand_fault_name(f) + ": " + what;
  fault_log_.push_back(line);
  while (fault_log_.size() > kLogKeep) fault_log_.pop_front();
  port.log(line);
}

void NandModel::log_command(NandCommand &&c) {
  cmd_log_.push_back(std::move(c));
  while (cmd_log_.size() > kLogKeep) cmd_log_.pop_front();
}

// Row address -> erase block, plane, page row (N3); false outside the chip.
bool NandModel::locate(uint32_t row, uint32_t &block, unsigned &plane, uint32_t &page) const {
  const unsigned pb = g_.page_bits();
  page = row & ((uint32_t(1) << pb) - 1);
  const uint32_t part = row >> pb;  // no die-select bits above it on this card
  block = part / g_.planes;
  plane = part % g_.planes;
  return block < g_.blocks && page < g_.pages;
}

std::vector<uint8_t> NandModel::read_pad(unsigned pi, unsigned bank, uint32_t block, unsigned plane, unsigned pad,
                                         uint32_t page) {
  std::vector<uint8_t> b(g_.pad_page_bytes, 0xFF);
  pay_page(pi, bank, block, page);
  if (pi < g_.pipelines && bank < g_.banks && block < g_.blocks && plane < g_.planes && pad < g_.pads &&
      page < g_.pages)
    media_read(g_.offset(pi, bank, block, plane, pad, page), b);
  return b;
}

void NandModel::media_read(uint64_t offset, std::span<uint8_t> out) {
  if (!media_->read(offset, out)) media_read_failed_ = true;
}

bool NandModel::program_pad(unsigned pi, unsigned bank, uint32_t block, unsigned plane, unsigned pad,
                            uint32_t page, const std::vector<uint8_t> &image, bool &not_erased) {
  if (!(pi < g_.pipelines && bank < g_.banks && block < g_.blocks && plane < g_.planes && pad < g_.pads &&
        page < g_.pages) ||
      image.size() != g_.pad_page_bytes)
    return true;
  // Programming only clears bits.
  int error = 0;
  if (media_->program(g_.offset(pi, bank, block, plane, pad, page), image, &error)) not_erased = true;
  if (error != 0) media_error_ = error;
  return error == 0;
}

void NandModel::register_write(unsigned pi, uint32_t reg, uint32_t v, NandPort &port) {
  std::lock_guard<std::mutex> lk(mu_);
  if (pi >= chans_.size()) return;
  take_register(pi, reg, v, port);
}

void NandModel::take_register(unsigned pi, uint32_t reg, uint32_t v, NandPort &port) {
  Chan &c = chans_[pi];
  namespace n = hw::nand;
  if (reg >= n::kAddrCycle && reg < n::kAddrCycle + n::kAddrCycleStride * hw::kBanks &&
      (reg - n::kAddrCycle) % n::kAddrCycleStride == 0) {
    const unsigned bank = (reg - n::kAddrCycle) / n::kAddrCycleStride;
    const uint8_t b = uint8_t(v);
    if (v != uint32_t(b) * 0x01010101u) c.lanes_differ[bank] = true;
    c.cycles[bank].push_back(b);
    return;
  }
  if (reg >= n::kFlushRow0 && reg < n::kFlushRow0 + 24 && reg % 4 == 0) {
    const unsigned i = (reg - n::kFlushRow0) / 4;
    c.fp_row[i] = v & 0xFF;
    c.fp_row_written |= 1u << i;
    hold_up_changed(c);
    return;
  }
  if (reg >= n::kEqLevels && reg < n::kEqLevels + 32 && reg % 4 == 0) {
    for (unsigned j = 0; j < 4; ++j) c.eq_stage[(reg - n::kEqLevels) + j] = int8_t(v >> (8 * j));
    return;
  }
  if (reg == n::kEqBank) {
    const unsigned bank = v & 0xF, row = (v >> 8) & 0xFF;
    if (bank < hw::kBanks && row < hw::eq::kEqRows) {
      std::copy(std::begin(c.eq_stage), std::end(c.eq_stage), c.eq_pending[bank][row]);
      c.eq_rows_pending[bank] = uint8_t(c.eq_rows_pending[bank] | 1u << row);
    }
    return;
  }
  if (reg == hw::ctl::kSeedWrite || reg == hw::ctl::kSeedRead) {
    SeedWord w;
    w.pipeline = pi;
    w.reg = reg;
    w.value = v;
    c.seeds_waiting.push_back(w);
    return;
  }
  switch (reg) {
    case hw::ctl::kEccMode:
    case hw::ctl::kBrownout:
    case hw::ctl::kPowercut:
    case hw::ctl::kFillerPattern0:
    case n::kFlushLen0:
    case n::kFlushLen1:
    case n::kFlushSelect0:
    case n::kFlushSelect1:
    case n::kWriteSetup:
    case n::kWriteDataPads:
    case n::kWriteParityPad: hold_up_changed(c, true); break;
    default: break;
  }
  switch (reg) {
    case hw::ctl::kEccMode: c.ecc_mode = v; break;
    case hw::ctl::kBrownout: c.brownout = v; break;
    case hw::ctl::kPowercut: c.powercut = v; break;
    case hw::ctl::kFillerPattern0: c.filler = v; break;
    case hw::ecc::kHwEnable: c.hw_enable = v; break;
    case hw::ecc::kCorrection: c.correction = v; break;
    case hw::ecc::kPadCount: c.pad_count = v; break;
    case hw::ecc::kRberControl:
      c.rber_on = (v & 1u) != 0;
      c.rber_seq = 0;
      break;
    case hw::ctl::kCountReset:
      if (v == 0) c.next_tag = 1;
      break;
    case n::kXferLen0: c.xfer[0] = v; break;
    case n::kXferLen1: c.xfer[1] = v; break;
    case n::kPadSelect0: c.select0 = v; break;
    case n::kPadSelect1: c.select1 = v; break;
    case n::kFlushLen0: c.fp_units[0] = v; break;
    case n::kFlushLen1: c.fp_units[1] = v; break;
    case n::kFlushSelect0: c.fp_select_dbc = v; break;
    case n::kFlushSelect1: c.fp_select_db8 = v; break;
    case n::kWriteSetup: c.wsetups.push_back(WriteSetup{v}); break;
    case n::kWriteDataPads:
      if (!c.wsetups.empty()) c.wsetups.back().data_pads = v;
      break;
    case n::kWriteParityPad:
      if (!c.wsetups.empty()) c.wsetups.back().parity_pad = v;
      break;
    case n::kReadSetup: c.rsetups.push_back(ReadSetup{v}); break;
    case n::kReadDataPads:
      if (!c.rsetups.empty()) c.rsetups.back().data_pads = v;
      break;
    case n::kReadStart:
      if (!c.rsetups.empty()) c.rsetups.back().start = v;
      break;
    case hw::dbus::kCycle: bus_cycle(pi, v, port); break;
    case hw::dbus::kEnable: bus_[pi].enabled = (v & 1u) != 0; break;
    case n::kFlushProgram: flush_program(pi, v, port); break;
    case n::kBankSync: bank_sync(pi, port); break;
    default: break;
  }
}

namespace {

// An 8 x 8 byte matrix, row d in r[d] (byte k is column k), transposed in
// place: three rounds of swapping the off-diagonal halves of each block.
inline void transpose8(uint64_t r[8]) {
  for (unsigned i = 0; i < 4; ++i) {
    const uint64_t t = ((r[i] >> 32) ^ r[i + 4]) & 0x00000000FFFFFFFFull;
    r[i] ^= t << 32;
    r[i + 4] ^= t;
  }
  for (unsigned i : {0u, 1u, 4u, 5u}) {
    const uint64_t t = ((r[i] >> 16) ^ r[i + 2]) & 0x0000FFFF0000FFFFull;
    r[i] ^= t << 16;
    r[i + 2] ^= t;
  }
  for (unsigned i = 0; i < 8; i += 2) {
    const uint64_t t = ((r[i] >> 8) ^ r[i + 1]) & 0x00FF00FF00FF00FFull;
    r[i] ^= t << 8;
    r[i + 1] ^= t;
  }
}

}  // namespace

void NandModel::stripe_plane(const uint8_t *src, uint32_t S, uint32_t D, std::vector<std::vector<uint8_t>> &img,
                             std::vector<uint8_t> &parity) {
  if (D == 0 || img.size() < D) return;
  S = uint32_t(std::min<uint64_t>(S, uint64_t(D) * std::min(parity.size(), img[0].size())));
  const uint32_t cols = (S + D - 1) / D;
  uint8_t *__restrict par = parity.data();
  std::fill(par, par + cols, uint8_t(0));
  // Columns where every pad has a byte, eight columns and eight pads at a
  // time: a word of the source from each column is a row of an 8 x 8
  // matrix whose transpose holds each pad's eight bytes, which go out as
  // one word, and the parity's with them. A group of fewer than eight pads
  // reads bytes of the next columns too: the columns those reads would
  // take past the stripe are left to the loop below.
  const uint32_t full = S / D;
  uint32_t c0 = 0;
  if (std::endian::native == std::endian::little && D <= 32) {
    uint8_t *o[32];
    for (uint32_t d = 0; d < D; ++d) o[d] = img[d].data();
    // The columns a last word's bytes past the stripe's pads reach into.
    const uint32_t groups = (D + 7) / 8, spare = (8 * groups - D + D - 1) / D;
    for (; c0 + 8 + spare <= full; c0 += 8) {
      const uint8_t *s = src + size_t(c0) * D;
      uint64_t pv = 0;
      for (uint32_t g = 0; g < groups; ++g) {
        const uint32_t nd = std::min<uint32_t>(8, D - 8 * g);
        uint64_t r[8];
        for (uint32_t k = 0; k < 8; ++k) std::memcpy(&r[k], s + size_t(k) * D + 8 * g, 8);
        transpose8(r);
        for (uint32_t j = 0; j < nd; ++j) {
          std::memcpy(o[8 * g + j] + c0, &r[j], 8);
          pv ^= r[j];
        }
      }
      std::memcpy(par + c0, &pv, 8);
    }
  }
  // The rest pad by pad, then XOR the pads' columns: both loops run on
  // plain arrays the compiler can keep apart.
  for (uint32_t d = 0; d < D; ++d) {
    uint8_t *__restrict o = img[d].data();
    const uint8_t *__restrict from = src + d;
    const uint32_t n = S > d ? (S - d + D - 1) / D : 0;
    for (uint32_t c = c0; c < n; ++c) o[c] = from[size_t(c) * D];
    for (uint32_t c = c0; c < n; ++c) par[c] ^= o[c];
  }
}


void NandModel::gather_stripe(const uint8_t *const *pads, uint32_t D, uint32_t cols, uint8_t flip, uint8_t *out) {
  uint32_t c = 0;
  // Eight columns at a time, eight pads at a time: a word from each pad is
  // a row of an 8 x 8 matrix whose transpose holds the eight columns' bytes
  // of those pads, stored a word per column. A group of fewer than eight
  // pads goes first: each of its words carries bytes past the group, which
  // the other groups' words, or the next column's, overwrite after (the
  // last spill lands in the scratch bytes past the stripe).
  if (std::endian::native == std::endian::little && D != 0) {
    const uint64_t f = 0x0101010101010101ull * flip;
    const uint32_t groups = (D + 7) / 8;
    for (; c + 8 <= cols; c += 8) {
      uint8_t *o = out + size_t(c) * D;
      for (uint32_t n = 0; n < groups; ++n) {
        const uint32_t g = n == 0 ? groups - 1 : n - 1, nd = std::min<uint32_t>(8, D - 8 * g);
        uint64_t r[8] = {};
        for (uint32_t j = 0; j < nd; ++j) {
          std::memcpy(&r[j], pads[8 * g + j] + c, 8);
          r[j] ^= f;
        }
        transpose8(r);
        for (uint32_t k = 0; k < 8; ++k) std::memcpy(o + size_t(k) * D + 8 * g, &r[k], 8);
      }
    }
  }
  for (; c < cols; ++c)
    for (uint32_t d = 0; d < D; ++d) out[size_t(c) * D + d] = uint8_t(pads[d][c] ^ flip);
}

void NandModel::program_data(unsigned pi, const StreamCommand &, std::span<const uint8_t> data, NandPort &) {
  std::lock_guard<std::mutex> lk(mu_);
  if (pi >= chans_.size()) return;
  chans_[pi].out.insert(chans_[pi].out.end(), data.begin(), data.end());
  hold_up_changed(chans_[pi]);
}

// A flush program waits for its bank sync (N6).
void NandModel::flush_program(unsigned pi, uint32_t word, NandPort &port) {
  Chan &c = chans_[pi];
  Flush f;
  f.cmd.pipeline = pi;
  f.cmd.bank = word >> 28;
  f.cmd.op = NandOp::Program;
  f.cmd.word = word;
  const uint32_t op = word & hw::nand::kOpMask;
  f.cmd.planes = op == hw::nand::kOpProgram2 ? 2 : 1;
  f.final = op == hw::nand::kOpProgram1Final;
  if (op != hw::nand::kOpProgram1 && op != hw::nand::kOpProgram1Final && op != hw::nand::kOpProgram2)
    fault(f.cmd, NandFault::UnknownCommand, "flush-program word " + hex(word), port);
  if (f.cmd.bank >= g_.banks) fault(f.cmd, NandFault::OutsideChip, "flush program names bank " + std::to_string(f.cmd.bank), port);
  const unsigned want_rows = f.cmd.planes == 2 ? 0x3Fu : 0x7u;
  if ((c.fp_row_written & want_rows) != want_rows)
    fault(f.cmd, NandFault::AddressCycles, "row address bytes missing from 0xDC0-0xDD4", port);
  f.row[0] = c.fp_row[0] | c.fp_row[1] << 8 | c.fp_row[2] << 16;
  f.row[1] = c.fp_row[3] | c.fp_row[4] << 8 | c.fp_row[5] << 16;
  for (unsigned i = 0; i < 6; ++i) f.cmd.address.push_back(uint8_t(c.fp_row[i]));
  f.cmd.address.resize(f.cmd.planes == 2 ? 6 : 3);
  f.units[0] = c.fp_units[0];
  f.units[1] = c.fp_units[1];
  if (f.cmd.planes == 2) {
    f.cmd.pad_select[0] = c.fp_select_dbc;
    f.cmd.pad_select[1] = c.fp_select_db8;
  } else {
    f.cmd.pad_select[0] = c.fp_select_db8;
  }
  f.setups = c.wsetups;
  if (f.setups.size() != f.cmd.planes)
    fault(f.cmd, NandFault::SetupMismatch,
          std::to_string(f.setups.size()) + " write set-ups for a " + std::to_string(f.cmd.planes) + "-plane program",
          port);
  c.wsetups.clear();
  c.fp_row_written = 0;
  c.flushes.push_back(std::move(f));
  hold_up_changed(c);
}

// A bank sync programs the oldest waiting flush program (N7).
void NandModel::bank_sync(unsigned pi, NandPort &port) {
  Chan &c = chans_[pi];
  if (c.flushes.empty()) {
    NandCommand cmd;
    cmd.pipeline = pi;
    fault(cmd, NandFault::NoFlushProgram, "bank sync with no flush program waiting", port);
    return;
  }
  Flush f = std::move(c.flushes.front());
  c.flushes.pop_front();
  hold_up_changed(c);
  NandCommand &cmd = f.cmd;
  const unsigned np = std::min<unsigned>(cmd.planes, unsigned(f.setups.size()));
  uint64_t raw_total = 0;
  for (unsigned i = 0; i < np; ++i) raw_total += f.setups[i].raw_bytes();
  const uint32_t raw_chunk = code_.codeword_bytes(), chunk = code_.data_bytes();
  const uint64_t chunks = ecc_on(c) ? raw_total / raw_chunk : 0;
  const uint64_t data_bytes = ecc_on(c) ? chunks * chunk : raw_total;
  const size_t have = std::min<size_t>(size_t(data_bytes), c.out.size());
  if (have < data_bytes)
    fault(cmd, NandFault::ShortPageData,
          std::to_string(have) + " packetizer bytes for a page of " + std::to_string(data_bytes), port);
  cmd.bytes = data_bytes;
  // The raw page: every chunk encoded in place (data the packetizer did
  // not send read as 0xFF), the rest of the raw bytes erased.
  std::vector<uint8_t> &raw = sync_raw_;
  raw.assign(size_t(raw_total), 0xFF);
  if (ecc_on(c)) {
    for (uint64_t k = 0; k < chunks; ++k) {
      const size_t from = size_t(k * chunk);
      if (from < have)
        std::copy_n(c.out.begin() + std::ptrdiff_t(from), std::min<size_t>(chunk, have - from),
                    raw.begin() + std::ptrdiff_t(k * raw_chunk));
    }
  } else {
    std::copy_n(c.out.begin(), have, raw.begin());
  }
  c.out.erase(c.out.begin(), c.out.begin() + std::ptrdiff_t(have));
  c.out_taken += have;
  // Where: one plane from its row; two planes from the plane-1 row (N3).
  uint32_t block = 0, page = 0;
  unsigned plane = 0;
  const bool inside = locate(f.row[cmd.planes == 2 ? 1 : 0], block, plane, page);
  cmd.block = block;
  cmd.page = page;
  cmd.plane = cmd.planes == 2 ? 0 : plane;
  if (!inside)
    fault(cmd, NandFault::OutsideChip,
          "row " + hex(f.row[cmd.planes == 2 ? 1 : 0]) + " (block " + std::to_string(block) + ", page " +
              std::to_string(page) + ")",
          port);
  if (cmd.planes == 2 && g_.planes < 2) fault(cmd, NandFault::OutsideChip, "two-plane program on a one-plane chip", port);
  bool ok = inside && cmd.bank < g_.banks && !(cmd.planes == 2 && g_.planes < 2);
  place_seeds(pi, hw::ctl::kSeedWrite, cmd.bank, block, page);
  bool lost_here = false, torn = false;
  if (ok && !power_step()) {  // dropped by the power cut
    lost_here = take_loss();
    // The hold-up power writes a page whose bytes are all buffered; without
    // it a torn program leaves half its pads programmed.
    ok = lost_here && detection_armed(c);
    torn = lost_here && !ok && tear_ && inside && cmd.bank < g_.banks;
  }
  // Armed for the next programs (K9): every pad it selects fails. The
  // hold-up power's own programs are not counted.
  const bool next_fails = ok && !lost_here && !holding_up_ && take_next(NextFault::ProgramFailure);
  if (ok) ++programs_[{pi, block}];
  // A program over a page that still owes its parity sees the page whole.
  if (inside && cmd.bank < g_.banks) {
    pay_page(pi, cmd.bank, block, page);
    forget_clean_page(pi, cmd.bank, block, page);
  }
  const bool groups_off = port.get_register(pi, hw::conf::kPadGroupEnable) == 0;
  // A plain program: every data pad selected and none failing, the whole
  // page in place. Only such a page owes its parity, or is known to read
  // as it was encoded.
  OwedPage owe;
  bool plain = ecc_on(c) && ok && !torn && !groups_off && !next_fails && !lost_here && !holding_up_ && np >= 1 &&
               np <= 2;
  for (unsigned i = 0; plain && i < np; ++i) {
    const WriteSetup &s = f.setups[i];
    const unsigned pl = cmd.planes == 2 ? i : plane;
    const uint32_t select = cmd.pad_select[i];
    const uint32_t D = uint32_t(std::popcount(s.data_pads)), S = s.raw_bytes();
    plain = D != 0 && (S + D - 1) / D <= g_.pad_page_bytes && 32 - std::countl_zero(s.data_pads) <= int(g_.pads) &&
            (s.parity_pad == hw::kNoPad || s.parity_pad < g_.pads) && (select & s.data_pads) == s.data_pads &&
            (select & failing_pads(NandOp::Program, pi, cmd.bank, pl)) == 0;
    owe.plane[i] = OwedPlane{pl, s.data_pads, S,
                             s.parity_pad != hw::kNoPad && (select >> s.parity_pad & 1u) ? s.parity_pad : hw::kNoPad};
  }
  const bool owing = plain && owe_parity_;
  if (plain) {
    owe.pi = pi;
    owe.bank = cmd.bank;
    owe.block = block;
    owe.page = page;
    owe.planes = np;
    owe.chunks = chunks;
  }
  if (!owing && ecc_on(c)) {
    for (uint64_t k = 0; k < chunks; ++k) code_.encode(std::span<uint8_t>(raw.data() + k * raw_chunk, raw_chunk));
  }
  bool not_erased = false, media_failed = false;
  uint32_t failed[2] = {};
  uint64_t at = 0;
  // With every pad group off (0x1038 = 0) the data still moves through the
  // card and the program completes, but no pad page changes; a failing pad
  // still reports its failure.
  for (unsigned i = 0; i < np; ++i) {
    const WriteSetup &s = f.setups[i];
    const unsigned pl = cmd.planes == 2 ? i : plane;
    const std::vector<unsigned> dpads = pads_of(s.data_pads);
    const uint32_t S = s.raw_bytes();
    if (dpads.empty()) {
      fault(cmd, NandFault::SetupMismatch, "write set-up with an empty data-pad mask", port);
      at += S;
      continue;
    }
    const uint32_t D = uint32_t(dpads.size());
    const uint32_t cols = (S + D - 1) / D;
    if (f.units[i] < cols)
      fault(cmd, NandFault::ShortTransfer,
            "plane " + std::to_string(i) + ": " + std::to_string(f.units[i]) + " bus units for " +
                std::to_string(cols) + " pad bytes",
            port);
    if (cols > g_.pad_page_bytes || dpads.back() >= g_.pads ||
        (s.parity_pad != hw::kNoPad && s.parity_pad >= g_.pads)) {
      fault(cmd, NandFault::OutsideChip, "plane " + std::to_string(i) + " does not fit the pad pages", port);
      ok = false;
    }
    if (!ok && !torn) {
      at += S;
      continue;
    }
    // Stripe (N8): byte j of the plane on the (j mod D)-th data pad, column j / D.
    // Column by column: the parity pad holds the XOR of the column's bytes.
    std::vector<std::vector<uint8_t>> &img = sync_img_;
    std::vector<uint8_t> &parity = sync_parity_;
    if (img.size() < D) img.resize(D);
    for (uint32_t d = 0; d < D; ++d) img[d].assign(g_.pad_page_bytes, 0xFF);
    parity.assign(g_.pad_page_bytes, 0xFF);
    stripe_plane(raw.data() + at, S, D, img, parity);
    const uint32_t select = cmd.pad_select[i];
    const uint32_t failing = select & (next_fails ? ~0u : failing_pads(NandOp::Program, pi, cmd.bank, pl));
    failed[pl] |= failing;
    for (uint32_t d = 0; d < D; ++d) {
      if (!(select >> dpads[d] & 1u)) {
        fault(cmd, NandFault::SetupMismatch, "data pad " + std::to_string(dpads[d]) + " not selected", port);
        continue;
      }
      if (failing >> dpads[d] & 1u) continue;  // a failed program leaves the pad page as it was
      if (groups_off || (torn && d % 2 == 1)) continue;  // groups off, or the power went halfway through
      if (!program_pad(pi, cmd.bank, block, pl, dpads[d], page, img[d], not_erased)) {
        failed[pl] |= 1u << dpads[d];
        media_failed = true;
      }
    }
    if (!torn && !groups_off && s.parity_pad != hw::kNoPad && (select >> s.parity_pad & 1u) && !(failing >> s.parity_pad & 1u)) {
      if (!owing) {
        if (!program_pad(pi, cmd.bank, block, pl, s.parity_pad, page, parity, not_erased)) {
          failed[pl] |= 1u << s.parity_pad;
          media_failed = true;
        }
      } else {
        // Programmed later: whether it was erased shows now.
        std::vector<uint8_t> was(g_.pad_page_bytes);
        media_->read(g_.offset(pi, cmd.bank, block, pl, s.parity_pad, page), was);
        if (!std::all_of(was.begin(), was.end(), [](uint8_t b) { return b == 0xFF; })) not_erased = true;
      }
    }
    at += S;
  }
  if (plain && !owing && !not_erased && !media_failed && clean_reads_) {
    // Each plane's chunks that lie whole in its stripe, from the stripe's
    // first byte on, are the codewords just encoded.
    uint64_t base = 0;
    for (unsigned i = 0; i < np; ++i) {
      const OwedPlane &op = owe.plane[i];
      std::vector<uint64_t> bits;
      for (uint64_t k = (base + raw_chunk - 1) / raw_chunk; k < chunks && (k + 1) * raw_chunk <= base + op.raw_bytes; ++k)
        if ((k * raw_chunk - base) % raw_chunk == 0) set_bit(bits, (k * raw_chunk - base) / raw_chunk);
      if (!bits.empty() && clean_.size() < kCleanPagesKept)
        clean_[g_.offset(pi, cmd.bank, block, op.plane, 0, page)] = CleanPlane{op.data_pads, std::move(bits)};
      base += op.raw_bytes;
    }
  }
  if (owing && !media_failed) {
    if (!not_erased) {
      owed_[page_key(pi, cmd.bank, block, page)] = owe;
    } else {
      // Bytes ANDed onto old ones: the parity of what was sent, now.
      for (uint64_t k = 0; k < chunks; ++k) code_.encode(std::span<uint8_t>(raw.data() + k * raw_chunk, raw_chunk));
      program_stripes(owe, raw);
    }
  }
  // The write-out at open may program a page again that the card had
  // programmed when its host process died, or had programmed in part: the
  // same bytes ANDed leave it as that program left it, now whole.
  if (not_erased && !restoring_)
    fault(cmd, NandFault::DoubleProgram,
          "block " + std::to_string(block) + " page " + std::to_string(page) + ": bytes ANDed", port);
  if (media_failed)
    port.log("pipeline " + std::to_string(pi) + " bank " + std::to_string(cmd.bank) + ": media file " +
             media_->path() + " did not take the program of block " + std::to_string(block) + " page " +
             std::to_string(page) + ": " + std::strerror(media_error_) + "; the program failed");
  log_command(NandCommand(cmd));
  // The page is on the media and gone from the buffer before its
  // completion shows.
  if (!holding_up_) save_hold_up(port);
  if (failed[0] || failed[1]) post_failure(pi, cmd.bank, failed, port);
  port.complete_bank(pi, cmd.bank);
  if (ok && (holding_up_ || lost_here)) ++held_up_pages_;
  if (lost_here) end_of_power(pi, port);
}

void NandModel::erase(unsigned pi, unsigned bank, uint32_t word, NandPort &port) {
  Chan &c = chans_[pi];
  NandCommand cmd;
  cmd.pipeline = pi;
  cmd.bank = bank;
  cmd.op = NandOp::Erase;
  cmd.word = word;
  cmd.planes = (word & hw::nand::kOpMask) == hw::nand::kOpErase2 ? 2 : 1;
  cmd.address = c.cycles[bank];
  cmd.pad_select[0] = c.select0;
  cmd.pad_select[1] = c.select1;
  if (cmd.address.size() != 3u * cmd.planes) {
    fault(cmd, NandFault::AddressCycles,
          std::to_string(cmd.address.size()) + " address bytes for a " + std::to_string(cmd.planes) + "-plane erase",
          port);
    log_command(std::move(cmd));
    return;
  }
  uint32_t block, page;
  unsigned plane;
  const bool inside = locate(row_of(cmd.address.data() + 3 * (cmd.planes - 1)), block, plane, page);
  cmd.block = block;
  cmd.plane = cmd.planes == 2 ? 0 : plane;
  if (!inside || (cmd.planes == 2 && g_.planes < 2)) {
    fault(cmd, NandFault::OutsideChip, "erase of block " + std::to_string(block), port);
    log_command(std::move(cmd));
    return;
  }
  uint32_t failed[2] = {};
  if (!power_step()) {  // dropped by the power cut
    if (take_loss()) {
      if (tear_)
        for (unsigned i = 0; i < cmd.planes; ++i)
          tear_block(pi, bank, block, cmd.planes == 2 ? i : plane, i == 0 ? c.select0 : c.select1);
      end_of_power(pi, port);
    }
    c.last[bank].valid = false;
    log_command(std::move(cmd));
    return;
  }
  ++erases_[{pi, block}];
  forget_clean(pi, bank, block);
  const bool next_fails = take_next(NextFault::EraseFailure);  // every selected pad fails (K9)
  if (!owed_.empty()) {
    // A page whose every programmed pad goes is dropped with its debt; one
    // that keeps a pad keeps its whole bytes.
    uint32_t gone[2] = {};
    for (unsigned i = 0; i < cmd.planes; ++i) {
      const unsigned pl = cmd.planes == 2 ? i : plane;
      const uint32_t select = i == 0 ? c.select0 : c.select1;
      gone[pl] = select & ~(next_fails ? ~0u : failing_pads(NandOp::Erase, pi, bank, pl));
    }
    for (uint32_t pg = 0; pg < g_.pages && !owed_.empty(); ++pg) {
      auto it = owed_.find(page_key(pi, bank, block, pg));
      if (it == owed_.end()) continue;
      bool whole = true;
      for (unsigned i = 0; i < it->second.planes; ++i) {
        const OwedPlane &p = it->second.plane[i];
        const uint32_t used = p.data_pads | (p.parity_pad != hw::kNoPad ? 1u << p.parity_pad : 0u);
        if (p.plane >= 2 || (gone[p.plane] & used) != used) whole = false;
      }
      if (whole)
        owed_.erase(it);
      else
        pay_page(pi, bank, block, pg);
    }
  }
  for (unsigned i = 0; i < cmd.planes; ++i) {
    const unsigned pl = cmd.planes == 2 ? i : plane;
    const uint32_t select = i == 0 ? c.select0 : c.select1;
    failed[pl] = select & (next_fails ? ~0u : failing_pads(NandOp::Erase, pi, bank, pl));
    for (unsigned pad = 0; pad < g_.pads; ++pad) {
      if (!(select >> pad & 1u) || (failed[pl] >> pad & 1u)) continue;
      if (!media_->erase(g_.offset(pi, bank, block, pl, pad, 0), uint64_t(g_.pages) * g_.pad_page_bytes)) {
        // The file did not take it: the pad's erase failed (K6).
        failed[pl] |= 1u << pad;
        port.log("pipeline " + std::to_string(pi) + " bank " + std::to_string(bank) + ": media file " +
                 media_->path() + " did not take the erase of block " + std::to_string(block) + " pad " +
                 std::to_string(pad) + ": " + std::strerror(errno) + "; the erase failed");
        continue;
      }
      for (uint32_t pg = 0; pg < g_.pages; ++pg) flips_.erase(g_.offset(pi, bank, block, pl, pad, pg));
    }
  }
  if (failed[0] || failed[1]) post_failure(pi, bank, failed, port);
  c.last[bank].valid = false;
  log_command(std::move(cmd));
}

// A page read (N9-N11): the bytes go to the pipeline's NAND data stream.
void NandModel::read(unsigned pi, unsigned bank, uint32_t word, NandPort &port) {
  Chan &c = chans_[pi];
  NandCommand cmd;
  cmd.pipeline = pi;
  cmd.bank = bank;
  cmd.op = NandOp::Read;
  cmd.word = word;
  cmd.substitute = (word >> 5) & 0x1F;
  media_read_failed_ = false;
  cmd.address = c.cycles[bank];
  const unsigned nib = word & 0xF;
  cmd.planes = nib == 0x5 ? 2 : 1;
  const size_t got = cmd.address.size();
  const bool count_ok = nib == 0x5 ? got == 10 : nib == 0x8 ? (got == 2 || got == 5) : got == 5;
  std::vector<ReadSetup> setups;
  setups.swap(c.rsetups);
  if (!count_ok) {
    fault(cmd, NandFault::AddressCycles, std::to_string(got) + " address bytes for read word " + hex(word), port);
    log_command(std::move(cmd));
    return;
  }
  // Column and row of each plane the command names.
  struct Part {
    unsigned plane;
    uint32_t column, units, select;
    const ReadSetup *setup;
  };
  std::vector<Part> parts;
  uint32_t block = 0, page = 0, row = 0;
  unsigned plane = 0;
  bool inside = true;
  if (cmd.planes == 2) {
    row = row_of(cmd.address.data() + 7);
    inside = locate(row, block, plane, page) && g_.planes == 2;
    const uint32_t col0 = cmd.address[0] | cmd.address[1] << 8, col1 = cmd.address[5] | cmd.address[6] << 8;
    size_t next = 0;
    if (c.xfer[0]) parts.push_back(Part{0, col0, c.xfer[0], c.select0, next < setups.size() ? &setups[next++] : nullptr});
    if (c.xfer[1]) parts.push_back(Part{1, col1, c.xfer[1], c.select1, next < setups.size() ? &setups[next++] : nullptr});
    if (next != setups.size() || parts.size() != next)
      fault(cmd, NandFault::SetupMismatch,
            std::to_string(setups.size()) + " read set-ups for " + std::to_string(parts.size()) + " planes with a length",
            port);
  } else {
    if (got == 2) {
      if (!c.last[bank].valid) {
        fault(cmd, NandFault::AddressCycles, "cache continuation with no earlier read on the bank", port);
        log_command(std::move(cmd));
        return;
      }
      row = c.last[bank].row;
    } else {
      row = row_of(cmd.address.data() + 2);
    }
    inside = locate(row, block, plane, page);
    parts.push_back(Part{plane, uint32_t(cmd.address[0] | cmd.address[1] << 8), c.xfer[0], c.select0,
                         setups.empty() ? nullptr : &setups[0]});
    if (setups.size() != 1)
      fault(cmd, NandFault::SetupMismatch, std::to_string(setups.size()) + " read set-ups for a one-plane read", port);
  }
  place_seeds(pi, hw::ctl::kSeedRead, bank, block, page);
  cmd.block = block;
  cmd.page = page;
  cmd.plane = parts.empty() ? 0 : parts[0].plane;
  cmd.column = parts.empty() ? 0 : parts[0].column;
  cmd.pad_select[0] = c.select0;
  cmd.pad_select[1] = c.select1;
  if (!inside) {
    fault(cmd, NandFault::OutsideChip, "read of row " + hex(row), port);
    log_command(std::move(cmd));
    return;
  }
  c.last[bank] = LastRead{true, row};
  // A page that owes its parity is read as it stands only when the read
  // takes whole codewords as they were programmed, with nothing that would
  // change their bits; anything else sees the page whole.
  bool known = false;
  if (!owed_.empty()) {
    auto it = owed_.find(page_key(pi, bank, block, page));
    if (it != owed_.end()) {
      const OwedPage &o = it->second;
      const uint64_t rc = code_.codeword_bytes();
      known = ecc_on(c) && levels_fit(c, bank, block) && next_[size_t(NextFault::CorrectableRead)].left == 0 &&
              next_[size_t(NextFault::UncorrectableRead)].left == 0;
      int64_t delta = -1;
      uint64_t span_bytes = 0;
      for (const Part &p : parts) {
        if (!known) break;
        if (!p.setup) continue;
        const uint32_t mask = p.setup->data_pads;
        const uint32_t D = uint32_t(std::popcount(mask));
        if (D == 0 || 32 - std::countl_zero(mask) > int(g_.pads)) continue;  // refused below
        const uint32_t E = p.setup->start & 0x7F, w = p.setup->bytes();
        if (uint64_t(p.column) + (w + E + D - 1) / D > g_.pad_page_bytes) continue;  // refused below
        const uint32_t others = p.select & ~mask & ((g_.pads >= 32) ? ~0u : ((1u << g_.pads) - 1));
        if (cmd.substitute != 31 && (mask >> cmd.substitute & 1u) && std::popcount(others) == 1) known = false;
        const uint64_t t = uint64_t(p.column) * D + E;
        uint64_t base = 0;
        const OwedPlane *op = nullptr;
        for (unsigned i = 0; i < o.planes; ++i) {
          if (o.plane[i].plane == p.plane) op = &o.plane[i];
          if (!op) base += o.plane[i].raw_bytes;
        }
        if (!op || op->data_pads != mask || t + w > op->raw_bytes) {
          known = false;
          break;
        }
        const int64_t d = int64_t(base + t) - int64_t(span_bytes);
        if (d < 0 || uint64_t(d) % rc != 0 || (delta >= 0 && d != delta)) known = false;
        delta = d;
        span_bytes += w;
      }
      if (known && delta >= 0 && span_bytes / rc + uint64_t(delta) / rc > o.chunks) known = false;
      if (known && !flips_.empty())
        for (unsigned i = 0; known && i < o.planes; ++i)
          for (unsigned pad = 0; known && pad < g_.pads; ++pad)
            if (flips_.count(g_.offset(pi, bank, block, o.plane[i].plane, pad, page))) known = false;
      if (!known) pay_page(pi, bank, block, page);
    }
  }
  // Gather the raw span of every plane, then keep the data part of each chunk.
  // Which pad each byte came from matters only to a correction's count: a
  // page read as encoded has nothing to correct (its error report counts
  // nothing on any pad).
  // The read's buffers keep their room from read to read. The span keeps
  // its length too, so that growing it to this read's does not zero bytes
  // the gather overwrites; it is cut to the bytes gathered after.
  std::vector<uint8_t> &span = read_span_;
  size_t span_bytes = 0;
  SpanPads span_pad;
  std::vector<CleanPart> &clean_parts = read_clean_parts_;  // where each plane's part of the span lies
  clean_parts.clear();
  // Nothing in this read changes the stored bits: clean chunks may be read
  // as stored, and those found valid may join them.
  const bool as_stored = !known && clean_reads_ && ecc_on(c) && levels_fit(c, bank, block) &&
                         next_[size_t(NextFault::CorrectableRead)].left == 0 &&
                         next_[size_t(NextFault::UncorrectableRead)].left == 0 && cmd.substitute == 31 &&
                         !page_has_flips(pi, bank, block, page);
  for (const Part &p : parts) {
    if (!p.setup) continue;
    const std::vector<unsigned> dpads = pads_of(p.setup->data_pads);
    if (dpads.empty() || dpads.back() >= g_.pads) {
      fault(cmd, NandFault::SetupMismatch, "read set-up with an empty or foreign data-pad mask", port);
      continue;
    }
    const uint32_t D = uint32_t(dpads.size());
    const uint32_t E = p.setup->start & 0x7F, w = p.setup->bytes();
    const uint32_t per_pad = (w + E + D - 1) / D;
    if (p.units < per_pad)
      fault(cmd, NandFault::ShortTransfer,
            std::to_string(p.units) + " bus units for " + std::to_string(per_pad) + " pad bytes", port);
    if (uint64_t(p.column) + per_pad > g_.pad_page_bytes) {
      fault(cmd, NandFault::OutsideChip, "column " + std::to_string(p.column) + " + " + std::to_string(per_pad), port);
      continue;
    }
    // Only the columns the read covers: byte i of the plane's stripe is
    // column i / D of data pad i mod D.
    const uint64_t t = uint64_t(p.column) * D + E;
    const uint32_t col_lo = uint32_t(t / D), cols = w ? uint32_t((t + w - 1) / D + 1 - col_lo) : 0;
    const size_t base = span_bytes;
    span_bytes += w;
    if (span.size() < span_bytes) span.resize(span_bytes);
    span_pad.parts.push_back(SpanPads::Part{base, w, t, dpads});
    span_pad.size = base + w;
    clean_parts.push_back(CleanPart{base, w, t, p.plane, p.setup->data_pads});
    uint8_t *out = span.data() + base;
    // Span byte i is on data pad (t + i) mod D, at column (t + i) / D of the
    // columns read: one pad at a time, every D-th byte.
    const uint32_t d0 = uint32_t(t % D);
    // With no kept bit errors and no pad substituted, the columns are the
    // media file's own bytes: gathered from it in one pass.
    const uint8_t *stored[32] = {};
    bool direct = flips_.empty() && cmd.substitute == 31 && pi < g_.pipelines && bank < g_.banks && block < g_.blocks &&
                  p.plane < g_.planes && page < g_.pages && D <= 32;
    for (uint32_t d = 0; direct && d < D; ++d) {
      stored[d] = media_->stored(g_.offset(pi, bank, block, p.plane, dpads[d], page) + col_lo, cols);
      direct = stored[d] != nullptr;
    }
    // The columns' whole stripe, from pad 0 of column col_lo, of which the
    // span takes w bytes from byte d0 on.
    std::vector<uint8_t> &stripe = gather_buf_;
    stripe.resize(size_t(cols) * D + 8);
    if (direct) {
      // Each pad's columns are a short run of their own: asked for all at
      // once, the lines arrive together instead of pad after pad.
      for (uint32_t d = 0; d < D; ++d)
        for (uint32_t k = 0; k < cols; k += 64) __builtin_prefetch(stored[d] + k);
      gather_stripe(stored, D, cols, 0xFF, stripe.data());
      if (w) std::memcpy(out, stripe.data() + d0, w);
      continue;
    }
    std::vector<std::vector<uint8_t>> img;
    for (unsigned d : dpads) img.push_back(read_pad_seen_cols(pi, bank, block, p.plane, d, page, col_lo, cols));
    // A substituted pad is rebuilt through the bank's parity pad: the one
    // selected pad outside the data-pad mask.
    if (cmd.substitute != 31) {
      auto it = std::find(dpads.begin(), dpads.end(), cmd.substitute);
      const uint32_t others = p.select & ~p.setup->data_pads & ((g_.pads >= 32) ? ~0u : ((1u << g_.pads) - 1));
      if (it != dpads.end() && std::popcount(others) == 1) {
        std::vector<uint8_t> rebuilt =
            read_pad_seen_cols(pi, bank, block, p.plane, unsigned(std::countr_zero(others)), page, col_lo, cols);
        for (size_t d = 0; d < dpads.size(); ++d)
          if (dpads[d] != cmd.substitute)
            for (size_t k = 0; k < rebuilt.size(); ++k) rebuilt[k] ^= img[d][k];
        img[size_t(it - dpads.begin())] = std::move(rebuilt);
      }
    }
    const uint8_t *seen[32] = {};
    for (uint32_t d = 0; d < D; ++d) seen[d] = img[d].data();
    gather_stripe(seen, D, cols, 0, stripe.data());
    if (w) std::memcpy(out, stripe.data() + d0, w);
  }
  span.resize(span_bytes);
  next_read_faults(span);  // armed for the next reads (K9), this read only
  const bool unreadable = media_read_failed_;
  if (unreadable) {
    // The media file did not give the page: every chunk past correction,
    // as a page the chip cannot read.
    port.log("pipeline " + std::to_string(pi) + " bank " + std::to_string(bank) + ": media file " + media_->path() +
             " did not give block " + std::to_string(block) + " page " + std::to_string(page) +
             "; the read is uncorrectable");
    const uint64_t rc = code_.codeword_bytes();
    const uint32_t nerr = code_.def().t + 1;
    const uint64_t stride = std::max<uint64_t>(1, rc / nerr);
    for (uint64_t base = 0; base + rc <= span.size(); base += rc)
      for (uint32_t i = 0; i < nerr; ++i) span[base + i * stride] ^= uint8_t(1u << (i % 8));
  }
  if (ecc_on(c) && !levels_fit(c, bank, block)) {
    // The wrong read levels: every chunk past correction (not kept).
    ++level_refusals_;
    const uint64_t rc = code_.codeword_bytes();
    const uint32_t nerr = code_.def().t + 1;
    const uint64_t stride = std::max<uint64_t>(1, rc / nerr);
    for (uint64_t base = 0; base + rc <= span.size(); base += rc)
      for (uint32_t i = 0; i < nerr; ++i) span[base + i * stride] ^= uint8_t(1u << (i % 8));
  }
  const size_t chunks = span.size() / code_.codeword_bytes();
  std::vector<uint8_t> &chunk_known = read_known_, &chunk_valid = read_valid_;
  chunk_known.assign(chunks, known ? 1 : 0);
  chunk_valid.clear();
  // Chunks a plain program encoded, or an earlier read found valid, with
  // nothing changed since: read as stored when nothing in this read would
  // change their bits. Those this read finds valid join them.
  std::vector<uint64_t> &chunk_clean = read_clean_;  // per chunk: its clean key and stripe chunk, or ~0
  chunk_clean.clear();
  if (as_stored && !unreadable && chunks > 0) {
    clean_chunks(pi, bank, block, page, clean_parts, chunks, chunk_clean, chunk_known);
    chunk_valid.assign(chunks, 0);
  }
  check_chunks(c, span, span_pad, setups, chunk_known.data(), chunk_valid.empty() ? nullptr : chunk_valid.data());
  if (!chunk_valid.empty()) note_clean(pi, bank, block, page, clean_parts, chunk_clean, chunk_valid);
  std::vector<uint8_t> &out = c.pending_read;
  out.clear();
  if (ecc_on(c)) {
    const uint32_t raw_chunk = code_.codeword_bytes(), chunk = code_.data_bytes();
    out.reserve(span.size() / raw_chunk * chunk + std::min<size_t>(span.size() % raw_chunk, chunk));
    for (size_t x = 0; x < span.size(); x += raw_chunk)
      out.insert(out.end(), span.begin() + std::ptrdiff_t(x),
                 span.begin() + std::ptrdiff_t(std::min<size_t>(x + chunk, span.size())));
  } else {
    out = span;
  }
  cmd.bytes = out.size();
  log_command(std::move(cmd));
}

void NandModel::bank_command(unsigned pi, unsigned bank, uint32_t word, NandPort &port) {
  std::lock_guard<std::mutex> lk(mu_);
  if (pi >= chans_.size()) return;
  Chan &c = chans_[pi];
  c.pending_read.clear();
  c.events.clear();
  const uint32_t op = word & hw::nand::kOpMask;
  auto simple = [&](NandOp kind, size_t want) {
    NandCommand cmd;
    cmd.pipeline = pi;
    cmd.bank = bank;
    cmd.op = kind;
    cmd.word = word;
    cmd.address = c.cycles[bank];
    cmd.pad_select[0] = c.select0;
    if (kind == NandOp::SetLevels ? !(cmd.address.size() == 3 || cmd.address.size() == 5)
                                  : cmd.address.size() != want)
      fault(cmd, NandFault::AddressCycles,
            std::to_string(cmd.address.size()) + " address bytes for word " + hex(word), port);
    if (kind == NandOp::Reset) c.last[bank].valid = false;
    log_command(std::move(cmd));
  };
  if (bank >= g_.banks) {
    NandCommand cmd;
    cmd.pipeline = pi;
    cmd.bank = bank;
    cmd.word = word;
    fault(cmd, NandFault::OutsideChip, "command for bank " + std::to_string(bank) + " of a card with " +
                                           std::to_string(g_.banks), port);
    log_command(std::move(cmd));
  } else if (c.lanes_differ[bank]) {
    NandCommand cmd;
    cmd.pipeline = pi;
    cmd.bank = bank;
    cmd.word = word;
    cmd.address = c.cycles[bank];
    fault(cmd, NandFault::AddressCycles, "address byte lanes differ", port);
    log_command(std::move(cmd));
  } else if (op == hw::nand::kOpErase1 || op == hw::nand::kOpErase2) {
    erase(pi, bank, word, port);
  } else if ((word & hw::nand::kReadFamilyMask) == hw::nand::kReadFamily) {
    const unsigned nib = word & 0xF;
    if (nib == 0x0 || nib == 0x5 || nib == 0x8 || nib == 0x9)
      read(pi, bank, word, port);
    else if (nib == hw::nand::kReadSetLevels) {
      const size_t cycles = c.cycles[bank].size();
      simple(NandOp::SetLevels, 0);
      // The bank takes the rows given since its last set-read-levels
      // command; a command with a faulty address takes none.
      if (bank < hw::kBanks && (cycles == 3 || cycles == 5)) {
        for (unsigned r = 0; r < hw::eq::kEqRows; ++r)
          if (c.eq_rows_pending[bank] >> r & 1)
            std::copy(std::begin(c.eq_pending[bank][r]), std::end(c.eq_pending[bank][r]), c.eq_levels[bank][r]);
        c.eq_rows_given[bank] = uint8_t(c.eq_rows_given[bank] | c.eq_rows_pending[bank]);
        c.eq_rows_pending[bank] = 0;
      }
    }
    else {
      simple(NandOp::Unknown, 0);
      fault(cmd_log_.back(), NandFault::UnknownCommand, hex(word), port);
    }
  } else if (op == hw::nand::kOpReset) {
    simple(NandOp::Reset, 0);
    bank_reset(pi, bank, port);
  } else if (op == hw::nand::kOpBare) {
    simple(NandOp::Bare, 0);
  } else {
    simple(NandOp::Unknown, 0);
    fault(cmd_log_.back(), NandFault::UnknownCommand, hex(word), port);
  }
  if (bank < hw::kBanks) {
    c.cycles[bank].clear();
    c.lanes_differ[bank] = false;
  }
}

void NandModel::read_page(unsigned pi, unsigned, uint32_t, uint32_t, std::vector<uint8_t> &out, NandPort &) {
  std::lock_guard<std::mutex> lk(mu_);
  if (pi >= chans_.size()) return;
  out.insert(out.end(), chans_[pi].pending_read.begin(), chans_[pi].pending_read.end());
  chans_[pi].pending_read.clear();
}

void NandModel::restart(unsigned pi) {
  std::lock_guard<std::mutex> lk(mu_);
  if (pi >= chans_.size()) return;
  Chan &c = chans_[pi];
  Chan keep = std::move(c);
  c = Chan{};
  hold_up_changed(c, true);
  // Registers and the counts only 0x1540 and 0x1528 reset, not stream state.
  c.ecc_mode = keep.ecc_mode;
  c.hw_enable = keep.hw_enable;
  c.correction = keep.correction;
  c.pad_count = keep.pad_count;
  c.rber_on = keep.rber_on;
  c.rber_seq = keep.rber_seq;
  c.next_tag = keep.next_tag;
}

uint64_t NandModel::fault_count() {
  std::lock_guard<std::mutex> lk(mu_);
  uint64_t n = 0;
  for (uint64_t v : faults_) n += v;
  return n;
}

uint64_t NandModel::faults(NandFault f) {
  std::lock_guard<std::mutex> lk(mu_);
  return f < NandFault::kCount ? faults_[size_t(f)] : 0;
}

std::vector<uint8_t> NandModel::pad_page(unsigned pi, unsigned bank, unsigned plane, unsigned pad, uint32_t block,
                                         uint32_t page) {
  std::lock_guard<std::mutex> lk(mu_);
  return read_pad(pi, bank, block, plane, pad, page);
}

std::vector<uint8_t> NandModel::raw_page(unsigned pi, unsigned bank, uint32_t block, uint32_t page,
                                         std::span<const PlaneLayout> planes) {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<uint8_t> out;
  for (unsigned pl = 0; pl < planes.size(); ++pl) {
    const std::vector<unsigned> dpads = pads_of(planes[pl].data_pads);
    if (dpads.empty()) continue;
    std::vector<std::vector<uint8_t>> img;
    for (unsigned d : dpads) img.push_back(read_pad(pi, bank, block, pl, d, page));
    const uint32_t D = uint32_t(dpads.size());
    for (uint32_t j = 0; j < planes[pl].raw_bytes && j / D < g_.pad_page_bytes; ++j) out.push_back(img[j % D][j / D]);
  }
  return out;
}

std::vector<uint8_t> NandModel::data_page(unsigned pi, unsigned bank, uint32_t block, uint32_t page,
                                          std::span<const PlaneLayout> planes) {
  const std::vector<uint8_t> raw = raw_page(pi, bank, block, page, planes);
  std::lock_guard<std::mutex> lk(mu_);
  if (pi < chans_.size() && !ecc_on(chans_[pi])) return raw;
  const uint32_t raw_chunk = code_.codeword_bytes(), chunk = code_.data_bytes();
  std::vector<uint8_t> out;
  for (size_t k = 0; (k + 1) * raw_chunk <= raw.size(); ++k)
    out.insert(out.end(), raw.begin() + std::ptrdiff_t(k * raw_chunk), raw.begin() + std::ptrdiff_t(k * raw_chunk + chunk));
  return out;
}

std::vector<NandCommand> NandModel::command_log() {
  std::lock_guard<std::mutex> lk(mu_);
  return {cmd_log_.begin(), cmd_log_.end()};
}

std::vector<std::string> NandModel::fault_log() {
  std::lock_guard<std::mutex> lk(mu_);
  return {fault_log_.begin(), fault_log_.end()};
}

size_t NandModel::packetizer_bytes_waiting(unsigned pi) {
  std::lock_guard<std::mutex> lk(mu_);
  return pi < chans_.size() ? chans_[pi].out.size() : 0;
}

void NandModel::damage_pad(unsigned pi, unsigned bank, unsigned plane, unsigned pad, uint32_t block, uint32_t page,
                           uint8_t x) {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<uint8_t> b = read_pad(pi, bank, block, plane, pad, page);
  forget_clean_page(pi, bank, block, page);
  for (uint8_t &v : b) v ^= x;
  if (pi < g_.pipelines && bank < g_.banks && block < g_.blocks && plane < g_.planes && pad < g_.pads &&
      page < g_.pages)
    media_->write(g_.offset(pi, bank, block, plane, pad, page), b);
}

void NandModel::clear_logs() {
  std::lock_guard<std::mutex> lk(mu_);
  cmd_log_.clear();
  fault_log_.clear();
}


bool NandModel::power_step() {
  if (holding_up_) return true;  // the hold-up power's own programs
  if (power_left_ < 0) return true;
  if (power_left_ == 0) return false;
  --power_left_;
  return true;
}

void NandModel::place_seeds(unsigned pi, uint32_t reg, unsigned bank, uint32_t block, uint32_t page) {
  auto &waiting = chans_[pi].seeds_waiting;
  for (auto it = waiting.begin(); it != waiting.end();) {
    if (it->reg != reg) {
      ++it;
      continue;
    }
    it->placed = true;
    it->bank = bank;
    it->block = block;
    it->page = page;
    seeds_.push_back(*it);
    it = waiting.erase(it);
  }
}

void NandModel::power_cut_after(uint64_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  power_left_ = int64_t(n);
  loss_ = false;
}

void NandModel::power_loss_at(uint64_t n, bool tear) {
  std::lock_guard<std::mutex> lk(mu_);
  power_left_ = n == 0 ? 0 : int64_t(n - 1);
  loss_ = true;
  tear_ = tear;
  loss_taken_ = false;
}

bool NandModel::take_loss() {
  if (!loss_ || loss_taken_) return false;
  loss_taken_ = true;
  power_lost_ = true;
  return true;
}

// What the write buffer holds when the power goes: with detection armed,
// every page whose flush program waits and whose bytes have (partly)
// arrived is filled up with the filler byte and programmed; else lost.
// Bytes past the last waiting page may already belong to an append the
// card reported complete: the driver posts the next page's flush program
// after the data (and after the previous page's bank sync), so the hold-up
// power takes the flush set-ups already in the command ring, and nothing
// else of it, until every buffered byte has a page.
void NandModel::end_of_power(unsigned pi, NandPort &port) {
  Chan &c = chans_[pi];
  if (detection_armed(c)) {
    holding_up_ = true;
    const uint32_t raw_chunk = code_.codeword_bytes(), chunk = code_.data_bytes();
    std::vector<std::pair<uint32_t, uint32_t>> posted;
    size_t next = 0;
    bool asked = false;
    while (!c.out.empty()) {
      if (c.flushes.empty()) {
        if (!asked) {
          posted = port.posted_flush_setups(pi);
          asked = true;
        }
        while (c.flushes.empty() && next < posted.size()) {
          take_register(pi, posted[next].first, posted[next].second, port);
          ++next;
        }
        if (c.flushes.empty()) break;  // no page for the rest: lost
      }
      const Flush &f = c.flushes.front();
      uint64_t raw_total = 0;
      for (unsigned i = 0; i < std::min<unsigned>(f.cmd.planes, unsigned(f.setups.size())); ++i)
        raw_total += f.setups[i].raw_bytes();
      const uint64_t data_bytes = ecc_on(c) ? raw_total / raw_chunk * chunk : raw_total;
      if (c.out.size() < data_bytes) c.out.insert(c.out.end(), size_t(data_bytes - c.out.size()), uint8_t(c.filler));
      bank_sync(pi, port);
    }
    holding_up_ = false;
  }
  c.out.clear();
  c.out_id = new_out_id();
  c.flushes.clear();
  c.announced.clear();
  hold_up_changed(c, true);
  save_hold_up(port);
}

// A torn erase: the block's pages are neither erased nor what they held;
// every other selected pad reads zeros, so no chunk decodes.
void NandModel::tear_block(unsigned pi, unsigned bank, uint32_t block, unsigned plane, uint32_t select) {
  pay_block(pi, bank, block);
  forget_clean(pi, bank, block);
  const std::vector<uint8_t> zeros(g_.pad_page_bytes, 0x00), ones(g_.pad_page_bytes, 0xFF);
  unsigned k = 0;
  for (unsigned pad = 0; pad < g_.pads; ++pad) {
    if (!(select >> pad & 1u)) continue;
    for (uint32_t pg = 0; pg < g_.pages; ++pg) media_->write(g_.offset(pi, bank, block, plane, pad, pg), k % 2 ? zeros : ones);
    ++k;
  }
}

void NandModel::power_restore() {
  std::lock_guard<std::mutex> lk(mu_);
  power_left_ = -1;
  loss_ = false;
  loss_taken_ = false;
  power_lost_ = false;
}

bool NandModel::power_cut() const { return power_left_ == 0; }

uint64_t NandModel::program_count(unsigned pipeline, uint32_t block) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = programs_.find({pipeline, block});
  return it == programs_.end() ? 0 : it->second;
}

uint64_t NandModel::operation_count() {
  std::lock_guard<std::mutex> lk(mu_);
  uint64_t n = 0;
  for (const auto &[where, count] : programs_) n += count;
  for (const auto &[where, count] : erases_) n += count;
  return n;
}

namespace {

// Every pad page of an erase block of a pipeline, in bank, plane, pad, page
// order: fn(its number in that order, its offset in the media file).
template <typename Fn>
void each_pad_page(const NandGeometry &g, unsigned pipeline, uint32_t block, Fn fn) {
  uint32_t n = 0;
  for (unsigned bank = 0; bank < g.banks; ++bank)
    for (unsigned plane = 0; plane < g.planes; ++plane)
      for (unsigned pad = 0; pad < g.pads; ++pad)
        for (uint32_t pg = 0; pg < g.pages; ++pg, ++n) fn(n, g.offset(pipeline, bank, block, plane, pad, pg));
}

}  // namespace

NandModel::BlockImage NandModel::block_image(unsigned pipeline, uint32_t block) {
  std::lock_guard<std::mutex> lk(mu_);
  BlockImage out;
  if (pipeline >= g_.pipelines || block >= g_.blocks) return out;
  for (unsigned bank = 0; bank < g_.banks; ++bank) pay_block(pipeline, bank, block);
  const uint32_t pp = g_.pad_page_bytes;
  std::vector<uint8_t> page(pp);
  each_pad_page(g_, pipeline, block, [&](uint32_t n, uint64_t off) {
    if (!media_->holds_data(off, pp)) return;
    media_->read(off, page);
    if (std::all_of(page.begin(), page.end(), [](uint8_t b) { return b == 0xFF; })) return;
    out.pages.push_back(n);
    out.bytes.insert(out.bytes.end(), page.begin(), page.end());
  });
  return out;
}

void NandModel::restore_block(unsigned pipeline, uint32_t block, const BlockImage &image) {
  std::lock_guard<std::mutex> lk(mu_);
  if (pipeline >= g_.pipelines || block >= g_.blocks) return;
  const uint32_t pp = g_.pad_page_bytes;
  if (image.bytes.size() != image.pages.size() * size_t(pp)) return;
  for (unsigned bank = 0; bank < g_.banks; ++bank) {
    for (uint32_t pg = 0; pg < g_.pages; ++pg) owed_.erase(page_key(pipeline, bank, block, pg));
    forget_clean(pipeline, bank, block);
    chans_[pipeline].last[bank].valid = false;
  }
  // Erased pad pages that lie one after another in the file go in one
  // erase: the file gives their memory back a range at a time.
  uint64_t run = 0, run_end = 0;
  auto erase_run = [&] {
    if (run_end > run) media_->erase(run, run_end - run);
    run = run_end = 0;
  };
  size_t held = 0;
  each_pad_page(g_, pipeline, block, [&](uint32_t n, uint64_t off) {
    if (held < image.pages.size() && image.pages[held] == n) {
      media_->write(off, std::span<const uint8_t>(image.bytes.data() + held * pp, pp));
      ++held;
      return;
    }
    if (off != run_end) {
      erase_run();
      run = off;
    }
    run_end = off + pp;
  });
  erase_run();
}

uint64_t NandModel::erase_count(unsigned pipeline, uint32_t block) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = erases_.find({pipeline, block});
  return it == erases_.end() ? 0 : it->second;
}

std::vector<NandModel::SeedWord> NandModel::seed_words() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<SeedWord> out = seeds_;
  for (const auto &c : chans_)
    out.insert(out.end(), c.seeds_waiting.begin(), c.seeds_waiting.end());
  return out;
}

}  // namespace card

namespace card {

bool NandModel::levels_fit(const Chan &c, unsigned bank, uint32_t block) const {
  auto it = needs_levels_.find(block);
  if (it == needs_levels_.end() || bank >= hw::kBanks) return true;
  const unsigned pads = std::min<unsigned>(g_.pads, 32);
  const LevelWindow w = it->second;
  if (c.eq_rows_given[bank] == 0) return w.low <= 0 && 0 <= w.high;  // never given: 0
  for (unsigned r = 0; r < hw::eq::kEqRows; ++r)
    for (unsigned p = 0; p < pads && (c.eq_rows_given[bank] >> r & 1); ++p) {
      const int8_t l = c.eq_levels[bank][r][p];
      if (l < it->second.low || l > it->second.high) return false;
    }
  return true;
}

std::vector<int8_t> NandModel::read_levels(unsigned pi, unsigned bank, unsigned row) {
  std::lock_guard<std::mutex> lk(mu_);
  if (pi >= chans_.size() || bank >= hw::kBanks || row >= hw::eq::kEqRows) return {};
  const int8_t *l = chans_[pi].eq_levels[bank][row];
  return std::vector<int8_t>(l, l + std::min<unsigned>(g_.pads, 32));
}

void NandModel::set_needs_levels(uint32_t block, int8_t low, int8_t high) {
  std::lock_guard<std::mutex> lk(mu_);
  needs_levels_[block] = LevelWindow{low, high};
}

void NandModel::clear_needs_levels() {
  std::lock_guard<std::mutex> lk(mu_);
  needs_levels_.clear();
}

uint64_t NandModel::level_refusals() {
  std::lock_guard<std::mutex> lk(mu_);
  return level_refusals_;
}

}  // namespace card
