// The management processor and its network (hw_contract.h M1-M8).
#include "card/mgmt_proc.h"

#include <algorithm>

namespace card {

// Answers command 1 in handle(). Offsets not set here stay zero, and the multi-byte fields go low
// byte first: an app_version of 0x00010203 puts 03 02 01 00 at bytes 15 to 18.
std::array<uint8_t, 31> MgmtNode::record() const {
  std::array<uint8_t, 31> r{};
  r[0] = uint8_t(path.size());
  r[1] = type;
  for (int i = 0; i < 4; i++) r[3 + i] = uint8_t(caps >> (8 * i));
  r[12] = count;
  r[14] = nand_present;
  for (int i = 0; i < 4; i++) {
    r[15 + i] = uint8_t(app_version >> (8 * i));
    r[19 + i] = uint8_t(boot_version >> (8 * i));
  }
  return r;
}

// Clearing nodes first makes a repeat call start afresh, but pointers got from node() before it
// are then stale. The controller alone gets an AvrNvm, so avr_request() can run for it and not for
// the adapter.
void MgmtProcessor::use_default_topology() {
  card_address = {1, 1, 1};
  nodes.clear();
  MgmtNode adapter;
  adapter.path = {1, 1};
  adapter.type = 2;
  adapter.app_version = 0x00010203;
  MgmtNode controller;
  controller.path = {1};
  controller.type = 0;
  controller.app_version = 0x00040506;
  controller.avr = std::make_shared<AvrNvm>();
  nodes.push_back(adapter);
  nodes.push_back(controller);
}

namespace {

// The controller AVR's programming requests, run on its NVM controller:
// pairs {command, value} at an address (0 write the fuse byte there, 2
// select the chip erase and hold the target in reset, 1 run it, 4 run
// the page command `value` at the address, 3 end: the target runs) and
// data writes into flash or the user signature row. False when refused.
bool avr_request(AvrNvm &avr, uint8_t opcode, uint32_t at, const std::vector<uint8_t> &data) {
  // The NVM controller is enabled for one request at a time; the cases set ok rather than return,
  // so that the disable at the end is reached on refusals too.
  avr.set_enabled(true);
  bool ok = true;
  if (opcode == 18) {
    ok = !data.empty() && avr.write_range(at, data.data(), data.size());
  } else if (opcode == 19 && data.size() == 2) {
    switch (data[0]) {
      case 0:
        // The lower bound is tested first: with `at` below kFuseBase the unsigned subtraction
        // would wrap.
        ok = at >= AvrNvm::kFuseBase && at - AvrNvm::kFuseBase < AvrNvm::kFuseSize;
        if (ok) {
          avr.store(AvrNvm::kCommand, AvrNvm::kWriteFuse);
          avr.store(at, data[1]);
        }
        break;
      case 2:
        avr.running = false;
        avr.store(AvrNvm::kCommand, AvrNvm::kChipErase);
        break;
      case 1:
        avr.store(AvrNvm::kControlA, 1);
        break;
      case 4:
        // The command has to be loaded before the store at the address, and that second store's
        // result decides whether the request is refused.
        avr.store(AvrNvm::kCommand, data[1]);
        ok = avr.store(at, 0x55);
        break;
      case 3:
        avr.running = true;
        break;
      default:
        ok = false;
        break;
    }
  } else {
    ok = false;
  }
  avr.set_enabled(false);
  return ok;
}

}  // namespace

uint16_t MgmtProcessor::checksum(const std::vector<uint8_t> &b) {
  // Little-endian 16-bit words, summed wide and folded at the end.
  uint64_t sum = 0;
  // An odd last byte counts as the low half of a word: 01 02 03 sums 0x0201 + 0x0003 = 0x0204, and
  // the result is 0xFDFB.
  for (size_t i = 0; i < b.size(); i += 2) sum += uint64_t(b[i]) | (i + 1 < b.size() ? uint64_t(b[i + 1]) << 8 : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

// Builds the unescaped frame, appends its checksum low byte first, then doubles each 'C' after the
// first. The checksum thus covers the bytes as they are before doubling, which is how take()
// checks them, and a checksum byte equal to 'C' is doubled as well. Lengths are stored in one
// byte, so paths and payload must stay below 256 bytes.
std::vector<uint8_t> MgmtProcessor::frame(const std::vector<uint8_t> &dst, const std::vector<uint8_t> &src,
                                          const std::array<uint8_t, 3> &hdr, const std::vector<uint8_t> &payload,
                                          unsigned version) {
  // Sized once and copied into: gcc 12 at -O3 reports a false out-of-bounds
  // copy for an insert after a small initializer list.
  std::vector<uint8_t> f(4 + dst.size() + 1 + src.size() + hdr.size() + 1 + payload.size());
  size_t at = 0;
  f[at++] = 'C';
  f[at++] = '!';
  f[at++] = uint8_t(version);
  f[at++] = uint8_t(dst.size());
  at = size_t(std::copy(dst.begin(), dst.end(), f.begin() + ptrdiff_t(at)) - f.begin());
  f[at++] = uint8_t(src.size());
  at = size_t(std::copy(src.begin(), src.end(), f.begin() + ptrdiff_t(at)) - f.begin());
  at = size_t(std::copy(hdr.begin(), hdr.end(), f.begin() + ptrdiff_t(at)) - f.begin());
  f[at++] = uint8_t(payload.size());
  std::copy(payload.begin(), payload.end(), f.begin() + ptrdiff_t(at));
  uint16_t ck = checksum(f);
  f.push_back(uint8_t(ck));
  f.push_back(uint8_t(ck >> 8));
  std::vector<uint8_t> out;
  for (size_t i = 0; i < f.size(); i++) {
    out.push_back(f[i]);
    if (i > 0 && f[i] == 'C') out.push_back('C');
  }
  return out;
}

// Bit 0 says there is nothing to pop, bit 3 that the next push would be dropped; after a reset the
// value is 1.
uint32_t MgmtProcessor::status() const {
  return (rx_.empty() ? 0x1u : 0) | (tx_.size() >= kTxDepth ? 0x8u : 0);
}

uint8_t MgmtProcessor::pop() {
  // An empty queue reads as 0, the same as a real zero byte; bit 0 of status() tells them apart.
  if (rx_.empty()) return 0;
  uint8_t b = rx_.front();
  rx_.pop_front();
  return b;
}

void MgmtProcessor::push(uint8_t byte) {
  // Recorded before the depth check, so wire also holds the bytes that the full queue drops.
  wire.push_back(byte);
  if (tx_.size() >= kTxDepth) {  // a full queue drops the byte
    broken_frames++;
    return;
  }
  tx_.push_back(byte);
}

void MgmtProcessor::drain() {
  // While stalled the bytes stay queued, so further pushes can fill the queue and raise bit 3 of
  // status().
  if (stalled) return;
  while (!tx_.empty()) {
    uint8_t b = tx_.front();
    tx_.pop_front();
    take(b);
  }
}

void MgmtProcessor::reset_line(bool high) {
  // Acts on the rising edge alone; holding the line high or lowering it clears nothing. The count
  // of edges is what handle() compares with address_after_resets.
  if (high && !line_high_) {
    resets_++;
    tx_.clear();
    rx_.clear();
    cur_.clear();
    in_frame_ = escape_ = false;
  }
  line_high_ = high;
}

void MgmtProcessor::inject(const std::vector<uint8_t> &bytes) { rx_.insert(rx_.end(), bytes.begin(), bytes.end()); }

const MgmtNode *MgmtProcessor::node(const std::vector<uint8_t> &path) const {
  for (const MgmtNode &n : nodes)
    if (n.path == path) return &n;
  return nullptr;
}
MgmtNode *MgmtProcessor::node(const std::vector<uint8_t> &path) {
  for (MgmtNode &n : nodes)
    if (n.path == path) return &n;
  return nullptr;
}

// Undoes the doubling done by frame() one byte at a time. Bytes before a 'C' are skipped without
// being counted as broken. Inside a frame a 'C' is held back until the next byte shows whether it
// was data or a new start.
void MgmtProcessor::take(uint8_t b) {
  if (!in_frame_) {
    if (b == 'C') {
      cur_ = {b};
      in_frame_ = true;
      escape_ = false;
    }
    return;
  }
  if (escape_) {
    escape_ = false;
    if (b != 'C') {  // a lone 'C': a new frame began there
      broken_frames++;
      cur_ = {'C', b};
      return;
    }
  } else if (b == 'C') {
    escape_ = true;
    return;
  }
  cur_.push_back(b);
  // Complete once the lengths say so.
  size_t need = 0;
  // Each length is read once enough bytes are in to reach it. With one-byte paths (d = s = 1) the
  // payload length sits at index 10, and a payload of 8 makes need 9 + 1 + 1 + 8 + 2 = 21.
  if (cur_.size() >= 4) {
    size_t d = cur_[3];
    if (cur_.size() >= 5 + d) {
      size_t s = cur_[4 + d];
      if (cur_.size() >= 9 + d + s) need = 9 + d + s + cur_[8 + d + s] + 2;
    }
  }
  // Checked before completeness, so 99 unescaped bytes is the longest frame accepted; with
  // one-byte paths that leaves 86 for the payload.
  if (cur_.size() > 99) {
    broken_frames++;
    in_frame_ = false;
    return;
  }
  if (need && cur_.size() >= need) {
    in_frame_ = false;
    std::vector<uint8_t> f = cur_;
    // Kept before the checks below, so frames with a bad version or checksum appear here too.
    frames_seen.push_back(f);
    std::vector<uint8_t> body(f.begin(), f.end() - 2);
    uint16_t ck = uint16_t(f[f.size() - 2] | f[f.size() - 1] << 8);
    if (f[1] == '!' && f[2] == 1 && ck == checksum(body))
      handle(f);
    else
      broken_frames++;
  }
}

void MgmtProcessor::answer(const std::vector<uint8_t> &dst, const std::vector<uint8_t> &src,
                           std::array<uint8_t, 3> hdr, const std::vector<uint8_t> &payload) {
  if (silent) return;
  std::vector<uint8_t> out = frame(dst, src, hdr, payload);
  switch (corrupt_replies) {
    case Corrupt::Version:
      out[2] = 2;
      break;
    case Corrupt::Length:
      out[3] = 9;
      break;
    case Corrupt::Checksum:
      out[out.size() - 1] ^= 0x5A;
      // An old byte of 0x19 would turn into 0x43, a 'C' without its pair, which the receiver would
      // take as an escape; it becomes 0x42 instead.
      if (out[out.size() - 1] == 'C') out[out.size() - 1] ^= 1;
      break;
    default:
      break;
  }
  inject(out);
}

// Relies on take() having matched the frame's size to its lengths, so the indexing here does no
// bounds checks of its own.
void MgmtProcessor::handle(const std::vector<uint8_t> &f) {
  size_t d = f[3];
  std::vector<uint8_t> dst(f.begin() + 4, f.begin() + 4 + long(d));
  size_t s = f[4 + d];
  std::vector<uint8_t> src(f.begin() + 5 + long(d), f.begin() + 5 + long(d + s));
  const uint8_t *hdr = &f[5 + d + s];
  size_t plen = f[8 + d + s];
  std::vector<uint8_t> p(f.begin() + 9 + long(d + s), f.begin() + 9 + long(d + s + plen));
  if (hdr[2] != 3 || p.size() < 8) return;  // the network serves kv only
  uint8_t cmd = p[0], flags = p[1], dlen = p[2], seq = p[3];
  uint32_t obj = uint32_t(p[4] | p[5] << 8 | p[6] << 16 | uint32_t(p[7]) << 24);
  // Answers carry the reply bit; the refusal bit is set below.
  std::array<uint8_t, 3> rh = {1, hdr[2], hdr[1]};
  const std::vector<uint8_t> root = {0};
  if (cmd == 0 && dst == root && !(flags & 1)) {
    // Counted even when the request goes unanswered for want of resets.
    address_requests_++;
    if (resets_ < address_after_resets) return;
    std::vector<uint8_t> out = {0, 1, 0, seq, 0, 0, 0, 0};
    if (address_refused) {
      rh[0] |= 2;
    } else {
      // Counts the length byte plus the address: {1, 1, 1} gives 4 with no skew, followed by 3, 1,
      // 1, 1.
      out[2] = uint8_t(int(card_address.size()) + 1 + address_count_skew);
      out.push_back(uint8_t(card_address.size()));
      out.insert(out.end(), card_address.begin(), card_address.end());
    }
    answer(src, root, rh, out);
    return;
  }
  if (dst == root && cmd == 5 && !(flags & 1)) {  // status of the neighbour
    answer(src, root, rh, {cmd, uint8_t(flags | 1), 0, uint8_t(seq + sequence_skew), p[4], p[5], p[6], p[7]});
    return;
  }
  MgmtNode *n = node(dst);
  if (!n) return;
  std::vector<uint8_t> out = {cmd, uint8_t(flags | 1), 0, uint8_t(seq + sequence_skew), p[4], p[5], p[6], p[7]};
  if (negative) {  // refused: the answer carries no data
    rh[0] |= 2;
    answer(src, dst, rh, out);
    return;
  }
  if ((flags & 1) && cmd == 7 && n->mid_read_only) {
    rh[0] |= 2;
    answer(src, dst, rh, out);
    return;
  }
  if (flags & 1) {  // a write
    // Cut to the shorter of the declared length and what the payload holds: dlen 16 in a 12-byte
    // payload gives 4 bytes.
    std::vector<uint8_t> data(p.begin() + 8, p.begin() + 8 + std::min<long>(dlen, long(p.size()) - 8));
    writes.push_back({dst, cmd, obj, data});
    if (cmd == 7) {
      auto &m = n->mid[uint8_t(obj >> 24)];
      // The top byte of obj picks the entry, the low 24 bits the offset in it. Bytes past the
      // entry's end are dropped; a write does not grow it.
      uint32_t at = obj & 0xFFFFFF;
      for (size_t i = 0; i < data.size() && at + i < m.size(); i++) m[at + i] = data[i];
    } else if (cmd == 32) {
      for (size_t i = 0; i < data.size() && i < 8; i++) n->power_limit[i] = data[i];
    }
    if (n->avr && (cmd == 18 || cmd == 19) && !avr_request(*n->avr, cmd, obj, data)) rh[0] |= 2;
    answer(src, dst, rh, out);
    return;
  }
  std::vector<uint8_t> data;
  // An offset at or past the end yields no data, and the answer still goes out with length 0.
  auto slice = [&](const uint8_t *b, size_t size) {
    for (size_t i = obj & 0xFFFFFF; i < size && data.size() < 64; i++) data.push_back(b[i]);
  };
  switch (cmd) {
    case 1: {
      auto r = n->record();
      slice(r.data(), r.size());
      break;
    }
    case 7: {
      // Looked up with find, since indexing would add the missing entry; an absent one gets no
      // answer.
      auto it = n->mid.find(uint8_t(obj >> 24));
      if (it == n->mid.end()) return;
      slice(it->second.data(), it->second.size());
      break;
    }
    case 8:
      slice(n->power.data(), n->power.size());
      break;
    case 9:
      slice(n->temperature.data(), n->temperature.size());
      break;
    case 0x22:
      slice(n->fans.data(), n->fans.size());
      break;
    case 30:
      if (!n->descriptor) return;
      slice(n->descriptor->data(), 9);
      break;
    case 32:
      slice(n->power_limit.data(), 8);
      break;
    case 5:  // status: the header alone
      break;
    default:
      return;
  }
  // The length sent is what was really read: dlen 8 at offset 28 of the 31-byte record returns 3
  // bytes.
  if (data.size() > dlen) data.resize(dlen);
  out[2] = uint8_t(data.size());
  out.insert(out.end(), data.begin(), data.end());
  answer(src, dst, rh, out);
}

}  // namespace card
