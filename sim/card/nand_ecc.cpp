// The card's ECC engine on the read path, its raw bit-error reports and
// command failure records, and the media faults tests inject
// (hw_contract.h K1-K7).
#include <algorithm>
#include <bit>
#include <cstring>

#include "card/nand_model.h"

namespace card {

namespace {

// Whether every byte of b[0 .. n) is 0xFF, eight at a time.
bool all_ones(const uint8_t *b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    // The copy avoids an unaligned 64-bit load, since b may start at any address.
    std::memcpy(&w, b + i, 8);
    if (w != ~uint64_t(0)) return false;
  }
  for (; i < n; ++i)
    if (b[i] != 0xFF) return false;
  return true;
}

// The ascending order matters: it is the stripe order, so byte x of a plane lies on entry x modulo
// the list's size. A mask of 0xB gives pads 0, 1 and 3.
std::vector<unsigned> pads_in(uint32_t mask) {
  std::vector<unsigned> out;
  for (unsigned i = 0; i < 32; ++i)
    if (mask >> i & 1u) out.push_back(i);
  return out;
}

}  // namespace

// Appends to out and empties the channel's queue, so each event is handed over once and in the
// order it arose.
void NandModel::take_read_events(unsigned pi, std::vector<ReadEvent> &out) {
  std::lock_guard<std::mutex> lk(mu_);
  if (pi >= chans_.size()) return;
  for (ReadEvent &e : chans_[pi].events) out.push_back(std::move(e));
  chans_[pi].events.clear();
}

// Applies the injected errors to a copy. The media keep the true bytes, so clearing the flips
// brings the original data back.
std::vector<uint8_t> NandModel::read_pad_seen(unsigned pi, unsigned bank, uint32_t block, unsigned plane,
                                              unsigned pad, uint32_t page) {
  std::vector<uint8_t> b = read_pad(pi, bank, block, plane, pad, page);
  if (flips_.empty() || pi >= g_.pipelines || bank >= g_.banks || block >= g_.blocks || plane >= g_.planes ||
      pad >= g_.pads || page >= g_.pages)
    return b;
  auto it = flips_.find(g_.offset(pi, bank, block, plane, pad, page));
  if (it != flips_.end())
    for (uint32_t bit : it->second)
      if (bit / 8 < b.size()) b[bit / 8] ^= uint8_t(1u << (bit % 8));
  return b;
}

// The same view as read_pad_seen, limited to n bytes from column col. A request that does not fit
// the geometry returns n bytes of 0xFF.
std::vector<uint8_t> NandModel::read_pad_seen_cols(unsigned pi, unsigned bank, uint32_t block, unsigned plane,
                                                   unsigned pad, uint32_t page, uint32_t col, uint32_t n) {
  std::vector<uint8_t> b(n, 0xFF);
  // The sum is widened to 64 bits so that a large col cannot wrap round and pass the test.
  if (pi >= g_.pipelines || bank >= g_.banks || block >= g_.blocks || plane >= g_.planes || pad >= g_.pads ||
      page >= g_.pages || uint64_t(col) + n > g_.pad_page_bytes)
    return b;
  const uint64_t at = g_.offset(pi, bank, block, plane, pad, page);
  media_read(at + col, b);
  if (flips_.empty()) return b;
  auto it = flips_.find(at);
  // The comparison with col comes first because the subtraction is unsigned. With col 100 and n
  // 16, a flip in byte 103 changes b[3].
  if (it != flips_.end())
    for (uint32_t bit : it->second)
      if (bit / 8 >= col && bit / 8 - col < n) b[bit / 8 - col] ^= uint8_t(1u << (bit % 8));
  return b;
}

// The raw span holds the planes end to end, each striped one byte per data pad. Whole planes are
// subtracted from x until it falls inside one; with three data pads, a remainder of 7 is byte 2 of
// the second pad. The plane number is the position in planes. When the result is false the output
// arguments must not be used.
bool NandModel::raw_location(std::span<const PlaneLayout> planes, uint64_t x, unsigned &plane, unsigned &pad,
                             uint32_t &pad_byte) const {
  for (unsigned pl = 0; pl < planes.size(); ++pl) {
    if (x >= planes[pl].raw_bytes) {
      x -= planes[pl].raw_bytes;
      continue;
    }
    const std::vector<unsigned> dpads = pads_in(planes[pl].data_pads);
    if (dpads.empty()) return false;
    plane = pl;
    pad = dpads[size_t(x % dpads.size())];
    pad_byte = uint32_t(x / dpads.size());
    return pad_byte < g_.pad_page_bytes && pad < g_.pads && pl < g_.planes;
  }
  return false;
}

// Toggles one error, named by its bit position in the raw span. Positions outside the array are
// ignored. It takes no lock because the inject functions call it with mu_ already held.
void NandModel::add_flip(unsigned pi, unsigned bank, uint32_t block, uint32_t page,
                         std::span<const PlaneLayout> planes, uint64_t raw_bit) {
  unsigned plane, pad;
  uint32_t byte;
  if (pi >= g_.pipelines || bank >= g_.banks || block >= g_.blocks || page >= g_.pages ||
      !raw_location(planes, raw_bit / 8, plane, pad, byte))
    return;
  std::vector<uint32_t> &v = flips_[g_.offset(pi, bank, block, plane, pad, page)];
  const uint32_t bit = byte * 8 + uint32_t(raw_bit % 8);
  auto it = std::find(v.begin(), v.end(), bit);
  if (it == v.end())
    v.push_back(bit);
  else
    v.erase(it);  // a second flip of the same bit takes the error away
}

void NandModel::inject_bit_errors(unsigned pi, unsigned bank, uint32_t block, uint32_t page,
                                  std::span<const PlaneLayout> planes, uint32_t chunk, unsigned pad, uint32_t count) {
  std::lock_guard<std::mutex> lk(mu_);
  const uint64_t rc = code_.codeword_bytes();
  // The chunk's bytes on that pad, one bit each, then the next bit of each.
  std::vector<uint64_t> bytes;
  // The range covers the whole codeword, so check bytes can be hit as well as data.
  for (uint64_t x = chunk * rc; x < (chunk + 1) * rc; ++x) {
    unsigned pl, pd;
    uint32_t b;
    if (raw_location(planes, x, pl, pd, b) && pd == pad) bytes.push_back(x);
  }
  // A pad that carries none of this chunk leaves the list empty. Returning here also avoids a
  // modulo by zero below.
  if (bytes.empty()) return;
  // Each bit can be used once. Going round again would toggle the first errors away.
  count = std::min<uint32_t>(count, uint32_t(bytes.size() * 8));
  // With 3 bytes and a count of 5, bit 0 of all three bytes is flipped, then bit 1 of the first
  // two.
  for (uint32_t i = 0; i < count; ++i)
    add_flip(pi, bank, block, page, planes, bytes[i % bytes.size()] * 8 + (i / bytes.size()) % 8);
}

// Flips toggle, so a bit listed twice, or one already in error, ends up correct.
void NandModel::inject_raw_bit_errors(unsigned pi, unsigned bank, uint32_t block, uint32_t page,
                                      std::span<const PlaneLayout> planes, std::span<const uint64_t> raw_bits) {
  std::lock_guard<std::mutex> lk(mu_);
  for (uint64_t b : raw_bits) add_flip(pi, bank, block, page, planes, b);
}

void NandModel::inject_uncorrectable(unsigned pi, unsigned bank, uint32_t block, uint32_t page,
                                     std::span<const PlaneLayout> planes, uint32_t chunk) {
  std::lock_guard<std::mutex> lk(mu_);
  const uint64_t rc = code_.codeword_bytes();
  // One error more than the code is built to correct. The positions are fixed, so a second call
  // for the same chunk takes these errors away again.
  const uint32_t n = code_.def().t + 1;
  // Consecutive bytes lie on consecutive data pads: one error per byte,
  // spread over the chunk.
  const uint64_t stride = std::max<uint64_t>(1, rc / n);
  for (uint32_t i = 0; i < n; ++i) add_flip(pi, bank, block, page, planes, (chunk * rc + i * stride) * 8 + i % 8);
}

void NandModel::clear_bit_errors() {
  std::lock_guard<std::mutex> lk(mu_);
  flips_.clear();
}

size_t NandModel::bit_errors_kept() {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = 0;
  for (const auto &[off, v] : flips_) n += v.size();
  return n;
}

// There is one entry per operation, pipeline, bank and plane. A repeated call replaces the pad
// mask instead of adding to it, so a mask of 0 ends the failure.
void NandModel::set_chip_failure(NandOp op, unsigned pi, unsigned bank, unsigned plane, uint32_t pads) {
  std::lock_guard<std::mutex> lk(mu_);
  for (ChipFailure &f : chip_failures_)
    if (f.op == op && f.pipeline == pi && f.bank == bank && f.plane == plane) {
      f.pads = pads;
      return;
    }
  chip_failures_.push_back(ChipFailure{op, pi, bank, plane, pads});
}

void NandModel::clear_chip_failures() {
  std::lock_guard<std::mutex> lk(mu_);
  chip_failures_.clear();
}

uint32_t NandModel::failing_pads(NandOp op, unsigned pi, unsigned bank, unsigned plane) const {
  uint32_t m = 0;
  for (const ChipFailure &f : chip_failures_)
    if (f.op == op && f.pipeline == pi && f.bank == bank && f.plane == plane) m |= f.pads;
  return m;
}

// The command failure record (K6), before the command's completion.
uint32_t NandModel::total_pads(unsigned pi) const {
  const uint32_t n = pi < chans_.size() ? chans_[pi].pad_count : 0;
  return n == 0 || n > 32 ? g_.pads : n;
}

void NandModel::post_failure(unsigned pi, unsigned bank, const uint32_t failed[2], NandPort &port, uint32_t absent) {
  const uint32_t T = total_pads(pi);
  // Each plane's status bytes are padded to whole words, so plane 1 starts on a word boundary. For
  // 25 pads the line is 28 bytes, and plane 1 begins at rec[8]. The padding bytes carry the good
  // status.
  const uint32_t line = (T + 3) / 4 * 4;
  std::vector<uint32_t> rec(hw::ecc::failure_record_words(T), 0);
  rec[0] = (port.bank_count(pi, bank) + 1) & hw::ecc::kTagMask;
  for (unsigned pl = 0; pl < 2; ++pl)
    for (uint32_t j = 0; j < line; ++j) {
      uint32_t status = j < T && (failed[pl] >> j & 1u) ? hw::ecc::kStatusFail : hw::ecc::kStatusGood;
      // This has to follow the line above, because bank_reset names absent pads in failed[0] too
      // and the absent status must win.
      if (pl == 0 && j < T && (absent >> j & 1u)) status = hw::conf::kStatusAbsent;
      const uint32_t at = pl * line + j;
      rec[1 + at / 4] |= status << (8 * (at % 4));
    }
  port.post_event(pi, hw::ev::kCommandFailure + bank, rec);
}

// The ECC engine over a read's raw span (K2, K3, K5): corrects, tags every
// whole chunk, leaves the records and the RBER report for the card.
// Byte i of a part is on data pad (first + i) mod D of its pads.
unsigned NandModel::SpanPads::at(size_t i) const {
  // For a part with base 100, first 5 and eight pads, i = 102 gives its pad entry 7. The mask
  // keeps the result within the 32-entry tallies of check_chunks.
  for (const Part &p : parts)
    if (i >= p.base && i - p.base < p.bytes) return p.pads[(p.first + (i - p.base)) % p.pads.size()] & 31u;
  return 0;
}

void NandModel::check_chunks(Chan &c, std::vector<uint8_t> &span, const SpanPads &span_pad,
                             const std::vector<ReadSetup> &setups, const uint8_t *known, uint8_t *valid) {
  const uint32_t rc = code_.codeword_bytes(), ch = code_.data_bytes();
  // Bytes after the last whole codeword are neither checked nor tagged.
  const size_t chunks = span.size() / rc;
  const hw::BchCode &d = code_.def();
  const bool check = ecc_on(c) && (c.correction & 0xFFFF) != 0;
  const uint32_t H = std::min(c.correction >> 16, d.t);
  const bool correct = (c.hw_enable & 1u) != 0;
  const uint32_t m = code_.m();
  uint32_t ones_lost[32] = {}, zeros_lost[32] = {};
  std::vector<uint32_t> bits;
  for (size_t k = 0; k < chunks; ++k) {
    // A tag is used up for each whole chunk, even one that is erased, known or unchecked. A
    // record's tag therefore still identifies its chunk by position in the stream.
    const uint32_t tag = c.next_tag;
    c.next_tag = (c.next_tag + 1) & hw::ecc::kTagMask;
    if (!check) continue;
    std::span<uint8_t> cw(span.data() + k * rc, rc);
    // A known chunk skips the codeword test, but the count still has to leave out erased chunks as
    // the full check does. Hence the look at its data.
    if (known && known[k]) {
      // A codeword as encoded: erased only when its data is all 0xFF and
      // such data encodes to all 0xFF.
      if (ff_chunk_erased_ && all_ones(cw.data(), ch)) continue;
      ++ecc_counts_.chunks_checked;
      continue;
    }
    // This must come before the codeword test, since an all-0xFF chunk need not be a valid
    // codeword and would otherwise be reported.
    if (all_ones(cw.data(), cw.size())) continue;  // erased
    ++ecc_counts_.chunks_checked;
    // Only chunks that are valid as read are marked. Corrected ones are not, because their errors
    // would be there again on the next read.
    if (code_.is_codeword(cw)) {
      if (valid) valid[k] = 1;
      continue;
    }
    // The syndromes serve the correction and, past it, the record.
    const std::vector<uint16_t> syn = code_.syndromes(cw);
    // Chunks with more errors than H fall through to a record. So does a decode that found no
    // bits, which the packed syndromes below then settle.
    if (correct && code_.decode_syndromes(syn, H, bits) && !bits.empty()) {
      for (uint32_t bit : bits) {
        const size_t byte = bit / 8;
        const unsigned pad = span_pad.at(k * rc + byte);
        // This looks at the bit before it is flipped: a 0 that needs correcting was a 1 that got
        // lost. Moving the XOR above it would swap the two tallies.
        if ((cw[byte] >> (bit % 8) & 1u) == 0)
          ++ones_lost[pad];
        else
          ++zeros_lost[pad];
        cw[byte] ^= uint8_t(1u << (bit % 8));
      }
      ++ecc_counts_.chunks_corrected;
      ecc_counts_.bits_corrected += bits.size();
      continue;
    }
    const std::vector<uint8_t> packed = code_.pack(syn);
    // Only the pad bits outside the codeword differ: nothing to report.
    if (std::all_of(packed.begin(), packed.end(), [](uint8_t b) { return b == 0; })) continue;
    ReadEvent e;
    // The position counts data bytes without check bytes: with 512 data bytes per chunk, chunk 2
    // gives 1536.
    e.after = (k + 1) * ch;
    e.word = hw::ev::kEccCheckbytes;
    e.record.assign(hw::ecc::checkbytes_words(d.t, m), 0);
    e.record[0] = tag;
    // The packed syndromes follow the tag from word 1 on, four to a word with the first in the low
    // byte.
    for (size_t i = 0; i < packed.size(); ++i) e.record[1 + i / 4] |= uint32_t(packed[i]) << (8 * (i % 4));
    c.events.push_back(std::move(e));
    ++ecc_counts_.records;
  }
  const uint32_t both = hw::ecc::kStartRberRequest | hw::ecc::kStartLastPiece;
  // Only the setup that ends the read counts, so a read made in pieces gives one report, after its
  // last piece.
  if (!c.rber_on || setups.empty() || (setups.back().start & both) != both) return;
  ReadEvent e;
  e.after = SIZE_MAX;  // the read's last byte
  e.word = hw::ev::kRberReport;
  // The pipeline number comes from the address of c, so c must be the element of chans_ itself and
  // not a copy.
  const uint32_t total = total_pads(uint32_t(&c - chans_.data()));
  e.record.assign(1 + hw::ecc::rber_entries(total == 25 ? 24 : total), 0);
  e.record[0] = c.rber_seq++;
  const uint32_t D = uint32_t(std::popcount(setups.front().data_pads));
  for (uint32_t j = 0; j < D && j + 1 < e.record.size() && j < span_pad.size; ++j) {
    // Entries follow the order in which the pads appear in the span, not the pad numbers.
    const unsigned pad = span_pad.at(j);
    // Lost ones fill the low half and lost zeros the high half. Each is capped at 65535, as a
    // larger count would run into the other half.
    e.record[j + 1] = std::min<uint32_t>(ones_lost[pad], 0xFFFF) | std::min<uint32_t>(zeros_lost[pad], 0xFFFF) << 16;
  }
  c.events.push_back(std::move(e));
  ++ecc_counts_.reports;
}

// Replaces data bytes on the media and rebuilds the check bytes and parity to match, so that a
// later read sees the new data as valid. data_offset counts data bytes only, across all planes.
void NandModel::rewrite_data(unsigned pi, unsigned bank, uint32_t block, uint32_t page,
                             std::span<const PlaneLayout> planes, uint32_t data_offset,
                             std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  const uint32_t rc = code_.codeword_bytes(), ch = code_.data_bytes();
  // Drops what was noted about the page, because its chunks are about to change.
  forget_clean_page(pi, bank, block, page);
  // Gather the raw page, rewrite and re-encode, stripe it back.
  std::vector<uint8_t> raw;
  std::vector<std::vector<std::vector<uint8_t>>> img(planes.size());
  for (unsigned pl = 0; pl < planes.size() && pl < g_.planes; ++pl) {
    // The read takes the media without injected flips. Using read_pad_seen here would write those
    // errors into the media for good.
    for (unsigned d : pads_in(planes[pl].data_pads)) img[pl].push_back(read_pad(pi, bank, block, pl, d, page));
    const uint32_t D = uint32_t(img[pl].size());
    for (uint32_t j = 0; D && j < planes[pl].raw_bytes; ++j) raw.push_back(img[pl][j % D][j / D]);
  }
  std::vector<bool> touched(raw.size() / rc + 1, false);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint64_t dof = uint64_t(data_offset) + i;
    // Turns a data offset into a raw one by adding the check bytes of the chunks before it. With
    // 512 data bytes in a 576-byte codeword, offset 1030 is byte 6 of chunk 2, raw byte 1158.
    const uint64_t x = dof / ch * rc + dof % ch;
    // Data beyond the end of the raw page is dropped.
    if (x >= raw.size()) break;
    raw[size_t(x)] = bytes[i];
    touched[size_t(dof / ch)] = true;
  }
  // Chunks that received no data are not encoded again, so they keep their stored bytes, errors
  // included.
  for (size_t k = 0; (k + 1) * rc <= raw.size(); ++k)
    if (touched[k]) code_.encode(std::span<uint8_t>(raw.data() + k * rc, rc));
  size_t at = 0;
  for (unsigned pl = 0; pl < planes.size() && pl < g_.planes; ++pl) {
    const std::vector<unsigned> dpads = pads_in(planes[pl].data_pads);
    const uint32_t D = uint32_t(dpads.size()), S = planes[pl].raw_bytes;
    // A plane without data pads added nothing to raw above, so the position must not advance for
    // it either.
    if (!D) continue;
    for (uint32_t j = 0; j < S; ++j) img[pl][j % D][j / D] = raw[at + j];
    for (uint32_t d = 0; d < D; ++d) media_->write(g_.offset(pi, bank, block, pl, dpads[d], page), img[pl][d]);
    if (planes[pl].parity_pad != hw::kNoPad && planes[pl].parity_pad < g_.pads) {
      std::vector<uint8_t> parity = read_pad(pi, bank, block, pl, planes[pl].parity_pad, page);
      // The column count rounds up, and the last column covers only the pads that hold a byte
      // there. With 10 bytes on 4 pads there are 3 columns, the last covering 2 pads. Parity
      // beyond them is written back as it was read.
      for (uint32_t col = 0; col < (S + D - 1) / D; ++col) {
        uint8_t x = 0;
        for (uint32_t d = 0; d < D && uint64_t(col) * D + d < S; ++d) x ^= img[pl][d][col];
        parity[col] = x;
      }
      media_->write(g_.offset(pi, bank, block, pl, planes[pl].parity_pad, page), parity);
    }
    at += S;
  }
}

// Entries are kept per plane under the offset of pad 0, so one erase per plane forgets the page.
// Any change to the key here must also be made in clean_chunks and note_clean.
void NandModel::forget_clean_page(unsigned pi, unsigned bank, uint32_t block, uint32_t page) {
  if (clean_.empty() || pi >= g_.pipelines || bank >= g_.banks || block >= g_.blocks || page >= g_.pages) return;
  for (unsigned pl = 0; pl < g_.planes; ++pl) clean_.erase(g_.offset(pi, bank, block, pl, 0, page));
}

void NandModel::forget_clean(unsigned pi, unsigned bank, uint32_t block) {
  for (uint32_t pg = 0; !clean_.empty() && pg < g_.pages; ++pg) forget_clean_page(pi, bank, block, pg);
}

// Grows the bitmap as needed: bit 130 is bit 2 of word 2, so three words are kept.
void NandModel::set_bit(std::vector<uint64_t> &bits, uint64_t j) {
  if (bits.size() <= j / 64) bits.resize(j / 64 + 1, 0);
  bits[j / 64] |= uint64_t(1) << (j % 64);
}

bool NandModel::page_has_flips(unsigned pi, unsigned bank, uint32_t block, uint32_t page) const {
  if (flips_.empty()) return false;
  for (unsigned pl = 0; pl < g_.planes; ++pl)
    for (unsigned pad = 0; pad < g_.pads; ++pad)
      if (flips_.count(g_.offset(pi, bank, block, pl, pad, page))) return true;
  return false;
}

// Span chunk k lies in the part that holds its first byte; it is a stripe
// chunk of that plane when it starts on a chunk boundary of the stripe and
// ends inside the part. Such a chunk is known when the plane's record has
// the same data pads and names it.
void NandModel::clean_chunks(unsigned pi, unsigned bank, uint32_t block, uint32_t page,
                             const std::vector<CleanPart> &parts, size_t chunks, std::vector<uint64_t> &where,
                             std::vector<uint8_t> &known) const {
  const uint64_t rc = code_.codeword_bytes();
  where.assign(chunks, ~uint64_t(0));
  // Each part's plane looked up once, for all its chunks: a lookup is a
  // few cache misses in a table of up to a million planes.
  const CleanPlane *plane = nullptr;
  size_t looked = ~size_t(0);
  for (size_t k = 0; k < chunks; ++k) {
    const uint64_t at = k * rc;
    for (size_t pi2 = 0; pi2 < parts.size(); ++pi2) {
      const CleanPart &p = parts[pi2];
      if (at < p.base || at - p.base >= p.bytes) continue;
      const uint64_t stripe = p.first + (at - p.base);
      // A match is stored as the part's index above bit 48 and the stripe chunk below it. All ones
      // stays for chunks that do not line up with the stripe. note_clean takes the value apart
      // again.
      if (stripe % rc == 0 && at + rc <= p.base + p.bytes) {
        where[k] = uint64_t(pi2) << 48 | stripe / rc;
        if (looked != pi2) {
          auto it = clean_.find(g_.offset(pi, bank, block, p.plane, 0, page));
          // A record made with other data pads is ignored, since the same chunk number would then
          // mean other bytes.
          plane = it != clean_.end() && it->second.data_pads == p.data_pads ? &it->second : nullptr;
          looked = pi2;
        }
        const uint64_t j = stripe / rc;
        // Entries of known are only set here and not cleared, so the caller must pass at least
        // chunks entries, zeroed beforehand.
        if (plane && j / 64 < plane->bits.size() && (plane->bits[j / 64] >> (j % 64) & 1u)) known[k] = 1;
      }
      break;
    }
  }
}

// Records the chunks that check_chunks marked valid, using the places clean_chunks worked out for
// the same parts. All three must be given the same span, or the bits will name the wrong chunks.
void NandModel::note_clean(unsigned pi, unsigned bank, uint32_t block, uint32_t page,
                           const std::vector<CleanPart> &parts, const std::vector<uint64_t> &where,
                           const std::vector<uint8_t> &valid) {
  for (size_t k = 0; k < valid.size(); ++k) {
    if (!valid[k] || where[k] == ~uint64_t(0)) continue;
    const CleanPart &p = parts[size_t(where[k] >> 48)];
    const uint64_t key = g_.offset(pi, bank, block, p.plane, 0, page);
    auto it = clean_.find(key);
    if (it == clean_.end()) {
      // A full table takes no new planes. The loop goes on because later chunks may belong to
      // planes already in it.
      if (clean_.size() >= kCleanPagesKept) continue;
      it = clean_.emplace(key, CleanPlane{p.data_pads, {}}).first;
    } else if (it->second.data_pads != p.data_pads) {
      it->second = CleanPlane{p.data_pads, {}};  // another layout: what the old one knew says nothing here
    }
    set_bit(it->second.bits, where[k] & ((uint64_t(1) << 48) - 1));
  }
}

// Expects raw to hold the planes' raw bytes end to end in the order of o.plane. Pad bytes beyond
// the stripe are programmed as 0xFF.
void NandModel::program_stripes(const OwedPage &o, const std::vector<uint8_t> &raw) {
  bool unused = false;
  size_t at = 0;
  for (unsigned i = 0; i < o.planes; ++i) {
    const OwedPlane &p = o.plane[i];
    const std::vector<unsigned> dpads = pads_in(p.data_pads);
    const uint32_t D = uint32_t(dpads.size()), S = p.raw_bytes;
    std::vector<std::vector<uint8_t>> img(D, std::vector<uint8_t>(g_.pad_page_bytes, 0xFF));
    std::vector<uint8_t> parity(g_.pad_page_bytes, 0xFF);
    stripe_plane(raw.data() + at, S, D, img, parity);
    for (uint32_t d = 0; d < D; ++d) program_pad(o.pi, o.bank, o.block, p.plane, dpads[d], o.page, img[d], unused);
    if (p.parity_pad != hw::kNoPad) program_pad(o.pi, o.bank, o.block, p.plane, p.parity_pad, o.page, parity, unused);
    at += S;
  }
}

// Settles a page whose check bytes and parity were put off: gathers the raw page from its data
// pads, encodes each chunk, then programs all the pads again.
void NandModel::pay_parity(const OwedPage &o) {
  const uint32_t rc = code_.codeword_bytes();
  uint64_t total = 0;
  for (unsigned i = 0; i < o.planes; ++i) total += o.plane[i].raw_bytes;
  std::vector<uint8_t> raw(size_t(total), 0xFF), pad(g_.pad_page_bytes);
  size_t at = 0;
  for (unsigned i = 0; i < o.planes; ++i) {
    const OwedPlane &p = o.plane[i];
    const std::vector<unsigned> dpads = pads_in(p.data_pads);
    const uint32_t D = uint32_t(dpads.size());
    for (uint32_t d = 0; d < D; ++d) {
      media_->read(g_.offset(o.pi, o.bank, o.block, p.plane, dpads[d], o.page), pad);
      // Undoes the striping: with four data pads, pad 1 supplies raw bytes 1, 5, 9 and so on.
      for (uint32_t j = d, col = 0; j < p.raw_bytes; j += D, ++col) raw[at + j] = pad[col];
    }
    at += p.raw_bytes;
  }
  for (uint64_t k = 0; k < o.chunks; ++k) code_.encode(std::span<uint8_t>(raw.data() + k * rc, rc));
  program_stripes(o, raw);
}

void NandModel::pay_page(unsigned pi, unsigned bank, uint32_t block, uint32_t page) {
  if (owed_.empty()) return;
  auto it = owed_.find(page_key(pi, bank, block, page));
  if (it == owed_.end()) return;
  // The copy is needed because erasing destroys the entry that it refers to. The debt is off the
  // table before the page is programmed.
  const OwedPage o = it->second;
  owed_.erase(it);
  pay_parity(o);
}

void NandModel::pay_block(unsigned pi, unsigned bank, uint32_t block) {
  // The test for an empty table ends the walk as soon as nothing is owed anywhere.
  for (uint32_t pg = 0; !owed_.empty() && pg < g_.pages; ++pg) pay_page(pi, bank, block, pg);
}

void NandModel::pay_all() {
  // Each entry is removed before it is paid, so the table shrinks and the first entry has to be
  // looked up afresh each time.
  while (!owed_.empty()) {
    const OwedPage o = owed_.begin()->second;
    owed_.erase(owed_.begin());
    pay_parity(o);
  }
}

// Switching this off settles all debts at once, so no page is left waiting for its check bytes.
// mu_ is held meanwhile and is not recursive, so pay_all and what it calls must not lock it.
void NandModel::set_parity_owed(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  owe_parity_ = on;
  if (!on) pay_all();
}

void NandModel::set_clean_reads(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  clean_reads_ = on;
  // What was known is forgotten, so switching back on starts with full checks.
  if (!on) clean_.clear();
}

// Counts table entries, and there is one per plane: a page with chunks noted on two planes counts
// twice.
size_t NandModel::pages_known_clean() {
  std::lock_guard<std::mutex> lk(mu_);
  return clean_.size();
}

size_t NandModel::pages_owing_parity() {
  std::lock_guard<std::mutex> lk(mu_);
  return owed_.size();
}

// Returns a copy made under the lock, so the counts belong together and do not change afterwards.
NandModel::EccCounts NandModel::ecc_counts() {
  std::lock_guard<std::mutex> lk(mu_);
  return ecc_counts_;
}

}  // namespace card
