// Older-layout media written into a card's media file (media_fixtures.h).
#include "card/media_fixtures.h"

#include <algorithm>
#include <stdexcept>

namespace card::fixtures {

namespace {

constexpr uint16_t kKeystreamFeedback = 0x6000;  // x^15 + x^14 + 1
constexpr unsigned kElevenBitCode = 2;           // 1913/1792, t = 11
constexpr unsigned kMacCodeFew = 0, kMacCodeMany = 1;  // 289/64 up to 24 data pads, 232/64 above

// Stores v little-endian and grows the buffer with zeros as needed, so an offset equal to the size
// appends.
void put(std::vector<uint8_t> &b, size_t off, unsigned bytes, uint64_t v) {
  if (b.size() < off + bytes) b.resize(off + bytes, 0);
  for (unsigned i = 0; i < bytes; i++) b[off + i] = uint8_t(v >> (8 * i));
}

uint32_t popcount(uint32_t v) { return uint32_t(__builtin_popcount(v)); }

// The parity pad a block's seed picks among the pads of `mask`: counting
// the set bits from 1, bit n - (seed % n) of n.
uint32_t parity_of(uint32_t mask, uint16_t seed) {
  const uint32_t n = popcount(mask);
  if (n == 0) return hw::kNoPad;
  // With pads 0, 1 and 3 in the mask, n is 3: seed 0 wants the third set bit and gives pad 3, seed
  // 1 gives pad 1, seed 2 gives pad 0.
  uint32_t want = n - seed % n;
  for (uint32_t p = 0; p < 32; p++)
    if ((mask >> p) & 1 && --want == 0) return p;
  return hw::kNoPad;
}

// `bits` bit errors spread over the first `span` bytes, each in a byte
// of its own.
void flip(std::vector<uint8_t> &bytes, uint32_t bits, uint32_t span) {
  // Hits bytes 1, 20, 39 and so on, and stops at the span, so a short span gets fewer errors than
  // asked: 100 bytes take at most six.
  for (uint32_t i = 0; i < bits && i * 19 + 1 < span; i++) bytes[i * 19 + 1] ^= uint8_t(1u << (i % 8));
}

}  // namespace

// Steps a 15-bit shift register 64 times, the first output landing in bit 0. Seed 1 gives 0xC001
// as the low 16 bits; a zero state stays zero and yields a zero word.
uint64_t keystream(uint16_t seed) {
  uint32_t state = seed & 0x7fffu;
  uint64_t word = 0;
  for (uint32_t i = 0; i < 64; i++) {
    const uint32_t out = state & 1u;
    word |= uint64_t(out) << i;
    state >>= 1;
    if (out) state ^= kKeystreamFeedback;
  }
  return word;
}

// XOR, so a second call with the same seed and offset restores the bytes. Each 8-byte word of the
// stream has a seed of its own, the base seed plus the word's index modulo 0x8000; `offset` is the
// stream position of bytes[0]. At offset 64 the first word uses seed + 8.
void scramble(uint16_t seed, std::span<uint8_t> bytes, uint32_t offset) {
  if (seed == 0) return;
  for (size_t i = 0; i < bytes.size(); i++) {
    const uint64_t p = offset + i;
    bytes[i] ^= uint8_t(keystream(uint16_t((seed + p / 8) & 0x7fff)) >> (8 * (p % 8)));
  }
}

// The size field counts the 8-byte header too and is stored as given, even when the buffer is
// raised to the 8-byte minimum.
std::vector<uint8_t> old_record(uint32_t type, uint32_t size) {
  std::vector<uint8_t> r(std::max<uint32_t>(size, 8), 0);
  put(r, 0, 4, type);
  put(r, 4, 4, size);
  return r;
}

std::vector<uint8_t> old_replacement(uint32_t kind, const std::vector<std::pair<uint16_t, uint16_t>> &items) {
  // Kind 3 has its count at byte 8 and 6-byte items from byte 12, the last two bytes of each left
  // zero. Two items make 24 bytes.
  if (kind == 3) {
    std::vector<uint8_t> r = old_record(0x01000003u, uint32_t(12 + 6 * items.size()));
    put(r, 8, 4, items.size());
    for (size_t i = 0; i < items.size(); i++) {
      put(r, 12 + 6 * i, 2, items[i].first);
      put(r, 14 + 6 * i, 2, items[i].second);
    }
    return r;
  }
  // The other kinds keep the count at byte 10 and items from byte 14, without alignment. Kind 1
  // items take 8 bytes with the upper four zero, so two items make 30 bytes.
  const uint32_t item = kind == 1 ? 8 : 4;
  std::vector<uint8_t> r = old_record(0x01000000u | kind, uint32_t(14 + item * items.size()));
  put(r, 10, 4, items.size());
  for (size_t i = 0; i < items.size(); i++) {
    put(r, 14 + i * item, 2, items[i].first);
    put(r, 16 + i * item, 2, items[i].second);
  }
  return r;
}

// The MAC code depends on the data pads left after parity: when no pad is set apart for it, one is
// taken off the count. 24 data pads of 25 count as 24 and use the first code; 32 of 32 count as 31
// and use the second.
MediaWriter::MediaWriter(const HardwareDescription &d, const std::string &media_path)
    : d_(d),
      code_(hw::kBchCodes[d.geometry.code]),
      eleven_(hw::kBchCodes[kElevenBitCode]),
      mac_(hw::kBchCodes[d.data_pads - (d.total_pads > d.data_pads ? 0 : 1) <= 24 ? kMacCodeFew : kMacCodeMany]) {
  if (d_.geometry.planes != 1) throw std::invalid_argument("media fixtures: one-plane cards only");
  store_ = MediaStore::open(media_path, d_.geometry.media_bytes(), d_.geometry.pad_page_bytes);
}

MediaWriter::~MediaWriter() {
  if (store_) store_->sync();
}

// The bank is ignored, so every bank shares one layout; callers that pass bank 1 or 0 get the same
// answer.
PlaneLayout MediaWriter::fresh_layout(unsigned) const {
  // The driver counts every pad of the bank usable, one of them parity.
  const uint32_t pads = d_.total_pads;
  // Shifting a 32-bit one by 32 is undefined, hence the separate case for full width. Seed 0 below
  // then picks the highest pad, such as pad 15 of 16.
  const uint32_t mask = pads >= 32 ? 0xffffffffu : (1u << pads) - 1;
  PlaneLayout l;
  // The 24 + 1 layout keeps its parity on pad 24.
  l.parity_pad = pads == 25 ? 24 : parity_of(mask, 0);
  l.data_pads = l.parity_pad < 32 ? mask & ~(1u << l.parity_pad) : mask;
  const uint32_t usable = popcount(l.data_pads) * d_.geometry.pad_page_bytes;
  const uint32_t rc = code_.codeword_bytes();
  // The most whole raw chunks that fit, on an 8-byte boundary, two at least.
  l.raw_bytes = 0;
  // Starts at the largest multiple of rc and drops one codeword at a time. With rc 100 and 1950
  // usable bytes, 1900 is not a multiple of 8, so 1800 is taken. If nothing fits, raw_bytes stays
  // 0.
  for (uint32_t r = usable / rc * rc; r >= 2 * rc; r -= rc)
    if (r % hw::kStreamAlign == 0) {
      l.raw_bytes = r;
      break;
    }
  return l;
}

uint32_t MediaWriter::fresh_data_bytes(unsigned bank) const {
  return fresh_layout(bank).raw_bytes / code_.codeword_bytes() * code_.data_bytes();
}

uint32_t MediaWriter::eleven_bit_bytes(unsigned bank) const {
  return fresh_layout(bank).raw_bytes / kElevenBitChunk * kElevenBitChunk;
}

// Consecutive pages rotate through the banks: with two banks, page 3 is row 1 of bank 1. `eb` is
// relative to first_, and a block or row beyond the geometry throws.
void MediaWriter::page_of(uint32_t eb, uint32_t page, unsigned &bank, uint32_t &block, uint32_t &row) const {
  bank = page % d_.geometry.banks;
  row = page / d_.geometry.banks;
  block = first_ + eb;
  if (block >= d_.geometry.blocks || row >= d_.geometry.pages) throw std::out_of_range("media fixtures: page");
}

void MediaWriter::erase_block(unsigned pipeline, uint32_t eb) {
  const NandGeometry &g = d_.geometry;
  // One erase per bank and pad covers all rows, which relies on a pad's pages lying in one run in
  // the media file.
  for (unsigned bank = 0; bank < g.banks; bank++)
    for (unsigned pad = 0; pad < g.pads; pad++)
      store_->erase(g.offset(pipeline, bank, first_ + eb, 0, pad, 0), uint64_t(g.pages) * g.pad_page_bytes);
}

// Takes bytes that are already encoded. Short input is filled with 0xff and longer input is cut to
// the raw size of the page. Nothing is erased here; the callers that build a block erase it first.
void MediaWriter::write_raw_page(unsigned pipeline, uint32_t eb, uint32_t page, std::span<const uint8_t> raw) {
  unsigned bank;
  uint32_t block, row;
  page_of(eb, page, bank, block, row);
  const PlaneLayout l = fresh_layout(bank);
  const NandGeometry &g = d_.geometry;
  std::vector<uint8_t> bytes(l.raw_bytes, 0xff);
  std::copy_n(raw.begin(), std::min<size_t>(raw.size(), bytes.size()), bytes.begin());
  const uint32_t D = popcount(l.data_pads);
  std::vector<std::vector<uint8_t>> img(D, std::vector<uint8_t>(g.pad_page_bytes, 0xff));
  std::vector<uint8_t> parity(g.pad_page_bytes, 0xff);
  NandModel::stripe_plane(bytes.data(), l.raw_bytes, D, img, parity);
  // Stripe images are numbered by data pad, not by pad number, so d advances only on pads in the
  // mask. Pads that are neither data nor parity are not written.
  uint32_t d = 0;
  for (unsigned pad = 0; pad < g.pads; pad++) {
    const std::vector<uint8_t> *image = nullptr;
    if ((l.data_pads >> pad) & 1)
      image = &img[d++];
    else if (pad == l.parity_pad)
      image = &parity;
    if (image != nullptr) store_->write(g.offset(pipeline, bank, block, 0, pad, row), *image);
  }
}

// Splits the data into k-byte pieces and encodes each in place. Chunks past the end of the data
// are still encoded, over 0xff, so every chunk of the page is a codeword; data beyond the last
// chunk is dropped.
std::vector<uint8_t> MediaWriter::hw_page(std::span<const uint8_t> data, uint32_t raw_bytes) const {
  const uint32_t rc = code_.codeword_bytes(), k = code_.data_bytes();
  std::vector<uint8_t> raw;
  for (uint32_t c = 0; (c + 1) * rc <= raw_bytes; c++) {
    std::vector<uint8_t> cw(rc, 0xff);
    for (uint32_t i = 0; i < k && size_t(c) * k + i < data.size(); i++) cw[i] = data[size_t(c) * k + i];
    code_.encode(cw);
    raw.insert(raw.end(), cw.begin(), cw.end());
  }
  return raw;
}

// Works as hw_page does, but with the fixed eleven-bit chunk sizes in place of the card's own
// code.
std::vector<uint8_t> MediaWriter::eleven_bit(std::span<const uint8_t> data, uint32_t raw_bytes) const {
  std::vector<uint8_t> raw;
  for (uint32_t c = 0; (c + 1) * kElevenBitChunk <= raw_bytes; c++) {
    std::vector<uint8_t> cw(kElevenBitChunk, 0xff);
    for (uint32_t i = 0; i < kElevenBitData && size_t(c) * kElevenBitData + i < data.size(); i++)
      cw[i] = data[size_t(c) * kElevenBitData + i];
    eleven_.encode(cw);
    raw.insert(raw.end(), cw.begin(), cw.end());
  }
  return raw;
}

void MediaWriter::write_page(unsigned pipeline, uint32_t eb, uint32_t page, std::span<const uint8_t> data) {
  const PlaneLayout l = fresh_layout(page % d_.geometry.banks);
  write_raw_page(pipeline, eb, page, hw_page(data, l.raw_bytes));
}

std::vector<std::vector<uint8_t>> MediaWriter::record_pages(const OldMap &m, uint32_t per_page) const {
  std::vector<uint8_t> stream;
  for (const auto &r : m.records) stream.insert(stream.end(), r.begin(), r.end());
  // The end marker makes sure there is at least one page, even without records.
  put(stream, stream.size(), 4, kOldRecordEnd);
  std::vector<std::vector<uint8_t>> pages;
  // Records may straddle pages, since the stream is cut by size alone: 14 bytes at 8 per page give
  // pages of 8 and 6. per_page must be above zero for the loop to advance.
  for (size_t at = 0; at < stream.size(); at += per_page)
    pages.emplace_back(stream.begin() + std::ptrdiff_t(at),
                       stream.begin() + std::ptrdiff_t(std::min<size_t>(stream.size(), at + per_page)));
  return pages;
}

void MediaWriter::old_map(unsigned pipeline, const OldMap &m) {
  std::vector<uint8_t> page0;
  // With a marker, the first 64 bytes are kept for it and the map header moves behind them.
  const size_t at = m.marker ? 64 : 0;
  put(page0, at, 8, m.magic);
  put(page0, at + 8, 4, m.revision);
  put(page0, at + 12, 4, m.primary);
  put(page0, at + 16, 4, m.shadow);
  put(page0, at + 20, 4, 0);
  page0.resize(m.marker ? 416 : 288, 0);
  if (m.marker) {
    put(page0, 0, 8, m.s);
    // The second word ties the marker to s through its complement; for s of 0 it is the bare
    // constant.
    put(page0, 8, 8, (m.s != 0 ? ~m.s : 0) ^ kScrambleMarker);
    // Comes after all header fields are in place. The first 64 bytes stay plain, so s can be read
    // before descrambling.
    scramble(marker_seed(m.s), std::span<uint8_t>(page0).subspan(64), 64);
  }
  // Equal primary and shadow mean a single copy; listing both would erase and write the same block
  // twice.
  const std::vector<uint32_t> blocks =
      m.shadow != m.primary ? std::vector<uint32_t>{m.primary, m.shadow} : std::vector<uint32_t>{m.primary};
  for (uint32_t eb : blocks) {
    erase_block(pipeline, eb);
    if (m.eleven_bit) {
      write_raw_page(pipeline, eb, 0, eleven_bit(page0, 2 * kElevenBitChunk));
      const uint32_t raw = eleven_bit_bytes(1);
      const auto pages = record_pages(m, raw / kElevenBitChunk * kElevenBitData);
      for (size_t p = 0; p < pages.size(); p++) {
        std::vector<uint8_t> bytes = eleven_bit(pages[p], raw);
        // Errors go in after encoding, so the check bits still describe the intact data. They fall
        // in the first chunk of page 1, in each copy of the map.
        if (p == 0) flip(bytes, m.page1_bit_errors, kElevenBitChunk);
        write_raw_page(pipeline, eb, uint32_t(p + 1), bytes);
      }
    } else {
      write_page(pipeline, eb, 0, page0);
      const auto pages = record_pages(m, fresh_data_bytes(1));
      for (size_t p = 0; p < pages.size(); p++) {
        std::vector<uint8_t> bytes = hw_page(pages[p], fresh_layout(uint32_t(p + 1) % d_.geometry.banks).raw_bytes);
        if (p == 0) flip(bytes, m.page1_bit_errors, code_.codeword_bytes());
        write_raw_page(pipeline, eb, uint32_t(p + 1), bytes);
      }
    }
  }
}

void MediaWriter::old_eb_header(unsigned pipeline, uint32_t eb, const OldEbHeader &h) {
  std::vector<uint8_t> p(312, 0);
  put(p, 64, 1, kOldEbHeaderKind);
  put(p, 66, 2, h.version);
  put(p, 68, 4, h.eb_named);
  put(p, 72, 4, h.flags);
  put(p, 76, 4, h.erase_count);
  // Bytes 154 to 157 stay zero when there is no layout; otherwise the marker carries the layout in
  // its low byte.
  if (h.nv_layout != 0) put(p, 154, 4, kNvMarker | (h.nv_layout & 0xff));
  put(p, 158, 8, h.seq);
  put(p, 166, 8, h.origin);
  put(p, 174, 8, h.update);
  put(p, 182, 8, h.phys_written);
  put(p, 190, 8, h.log_written);
  put(p, 198, 8, h.phys_read);
  put(p, 206, 8, h.log_read);
  put(p, 214, 4, h.attach_secs);
  put(p, 218, 4, h.nv_flags);
  put(p, 222, 8, h.target);
  put(p, 230, 8, h.first_use);
  erase_block(pipeline, eb);
  write_page(pipeline, eb, 0, p);
}

// Builds the data of one hardware codeword from many copies of a small MAC codeword. The seed
// stays plain in bytes 0 and 1, because the other fields need it to be descrambled. All copies
// together must fit in code_.data_bytes().
std::vector<uint8_t> MediaWriter::mac_chunk(uint16_t seed, uint16_t eq_mode, uint32_t pad_mask) const {
  const uint32_t c = mac_.codeword_bytes();
  std::vector<uint8_t> cw(c, 0);
  put(cw, 0, 2, seed);
  put(cw, 2, 2, eq_mode);
  put(cw, 4, 4, pad_mask & 0x3fffffffu);
  // Bytes 2 to 7 scrambled with the seed's keystream.
  const uint64_t ks = keystream(seed);
  for (unsigned j = 2; j < 8; j++) cw[j] ^= uint8_t(ks >> (8 * j));
  // Encoding follows the scrambling, so the check bits cover the scrambled bytes.
  mac_.encode(cw);
  // Codeword byte j of copy i at copies * j + i, one copy per data pad;
  // filler after them.
  const uint32_t copies = popcount(fresh_layout(0).data_pads);
  std::vector<uint8_t> chunk(code_.data_bytes(), 0);
  for (uint32_t j = 0; j < c; j++)
    for (uint32_t i = 0; i < copies; i++) chunk[copies * j + i] = cw[j];
  // The filler depends only on position, so repeated runs give the same chunk: byte 900 is 33311
  // modulo 256, or 31.
  for (size_t at = size_t(copies) * c; at < chunk.size(); at++) chunk[at] = uint8_t(at * 37 + 11);
  return chunk;
}

// Only the first codeword of page 0 carries the MAC chunk; hw_page encodes the others over 0xff.
void MediaWriter::mac_area(unsigned pipeline, uint32_t eb, uint16_t seed, uint16_t eq_mode, uint32_t pad_mask) {
  erase_block(pipeline, eb);
  write_page(pipeline, eb, 0, mac_chunk(seed, eq_mode, pad_mask));
}

}  // namespace card::fixtures
