// The data engines and streams: write and read descriptors, packetizer
// and depacketizer commands.
#include "card_internal.h"

#include <algorithm>
#include <cstring>

namespace card {

void CardModel::dma2_write(unsigned pi, uint32_t r, uint32_t v) {
  reg(pi, Block::Dma2, r) = v;
  if (r == hw::dma::kDescAddrHi) read_descriptor(pi);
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
  // The bytes land in the stream's tail, where the packetizer takes them.
  const size_t at = p.s2c.size();
  p.s2c.resize(at + len);
  uint8_t *data = p.s2c.data() + at;
  if (len && !port_.dma_read(bus, data, len)) {
    rec.ok = false;
    std::fill(data, data + len, uint8_t(0));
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
  p.busy_reads[0] = cfg_.engine_busy_polls;
  if (len <= kDmaDataLogLimit) {
    rec.data = log_buffer();
    rec.data.assign(data, data + len);
  }
  push_log(dma_log_, std::move(rec));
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
  // The bytes go to the host from the stream itself, or, where the log
  // keeps them or the stream runs short, from the record's copy.
  const size_t have = std::min<size_t>(len, p.c2s.size());
  const bool keep = len <= kDmaDataLogLimit;
  std::vector<uint8_t> data;
  if (keep || have < len) {
    data = log_buffer();
    data.resize(len);
    if (have) std::memcpy(data.data(), p.c2s.data(), have);
    std::fill(data.begin() + std::ptrdiff_t(have), data.end(), uint8_t(0));
  }
  const uint8_t *from = data.empty() ? p.c2s.data() : data.data();
  if (have < len) {
    ++p.c.read_underruns;
    log_line("pipeline " + std::to_string(pi) + ": read descriptor wants " + std::to_string(len) + " bytes, " +
             std::to_string(have) + " in the read stream; zeros for the rest");
  }
  if (len && !port_.dma_write(bus, from, len)) {
    rec.ok = false;
    ++p.c.dma_faults;
    log_line("pipeline " + std::to_string(pi) + ": read descriptor " + hex(bus) + "+" + std::to_string(len) +
             " rejected by the host; data dropped");
  }
  p.c2s.drop_front(have);
  p.c2s_out += have;
  if (rec.unaligned) {
    ++p.c.unaligned_descriptors;
    log_line("pipeline " + std::to_string(pi) + ": unaligned read descriptor " + hex(bus) + "+" +
             std::to_string(len));
  }
  ++p.c.read_descriptors;
  p.busy_reads[1] = cfg_.engine_busy_polls;
  if (keep) rec.data = std::move(data);
  const bool irq = rec.interrupt;
  push_log(dma_log_, std::move(rec));
  post_ready_reports(pi);  // after the data, before the descriptor's own report (K4)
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
    // Data the packetizer passes as it came goes on without a copy.
    if (passes_data(pi, done.cmd)) {
      nand_->program_data(pi, done.cmd, done.data, *nand_port_);
    } else {
      const std::vector<uint8_t> out = packetizer_output(pi, done.cmd, done.data);
      nand_->program_data(pi, done.cmd, out, *nand_port_);
    }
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
      p.c2s.append_fill(n, 0);
      p.c2s_in += n;
    } else if (c.mode == 2 && !ecc_bypassed(pi)) {
      // Packets on media: each header is checked, only payloads delivered.
      const size_t need = n + size_t(c.packets) * hw::kPacketHeaderBytes;
      if (p.nand_stream.size() < need) break;
      bool reported = false;
      for (uint32_t k = 0; k < c.packets; ++k) {
        uint32_t got_hi = 0, got_lo = 0;
        for (unsigned b = 0; b < 4; ++b) got_hi |= uint32_t(p.nand_stream[b]) << (8 * b);
        for (unsigned b = 0; b < 4; ++b) got_lo |= uint32_t(p.nand_stream[4 + b]) << (8 * b);
        if (p.header_faults > 0) {
          --p.header_faults;
          got_lo ^= 1u;
        }
        const uint32_t want_lo = c.header_lo + k, want_hi = c.header_hi;
        if (!reported && (got_lo != want_lo || got_hi != want_hi)) {
          // One report per command, at its first mismatching packet; the
          // payloads go on so the streams stay in step.
          reported = true;
          const uint32_t tag = (p.c.depacketizer_done + 1) & 0xFFFF;
          const uint32_t rec[4] = {got_lo, got_hi, want_lo, want_hi};
          post(pi, hw::ev::kDepacketizerFailure | ((k & 0xFF) << 8) | (tag << 16), rec);
        }
        take_nand(pi, hw::kPacketHeaderBytes, false);
        take_nand(pi, c.packet_bytes, true);
      }
    } else {
      if (p.nand_stream.size() < n) break;
      take_nand(pi, n, c.mode != 3);
    }
    push_log(p.depkt_log, StreamCommand(c));
    p.depkt_queue.pop_front();
    --p.c.depacketizer_waiting;
    ++p.c.depacketizer_done;
  }
  post_ready_reports(pi);
}

// Moves n bytes from the head of the NAND data stream into the read
// engine's stream (deliver) or drops them, and places the reports whose
// last byte is among them (K4).
void CardModel::take_nand(unsigned pi, size_t n, bool deliver) {
  Pipe &p = *pipes_[pi];
  place_reports(p, n, deliver);
  if (deliver) p.c2s.append(p.nand_stream.data(), std::min(n, p.nand_stream.size()));
  p.nand_stream.drop_front(n);
  p.nand_out += n;
  if (deliver) p.c2s_in += n;
}

void CardModel::place_reports(Pipe &p, uint64_t n, bool delivered) {
  for (Pipe::PendingReport &r : p.reports) {
    if (r.placed) continue;
    if (r.nand_pos > p.nand_out + n) break;
    r.placed = true;
    r.c2s_need = p.c2s_in + (delivered && r.nand_pos > p.nand_out ? r.nand_pos - p.nand_out : 0);
  }
}

void CardModel::post_ready_reports(unsigned pi) {
  Pipe &p = *pipes_[pi];
  place_reports(p, 0, false);  // reports of reads with no bytes left to take
  while (!p.reports.empty() && p.reports.front().placed && p.reports.front().c2s_need <= p.c2s_out) {
    Pipe::PendingReport r = std::move(p.reports.front());
    p.reports.pop_front();
    post(pi, r.word, r.record);
  }
}

size_t CardModel::reports_waiting(unsigned pipeline) {
  std::lock_guard<std::mutex> g(mu_);
  return pipeline < pipes_.size() ? pipes_[pipeline]->reports.size() : 0;
}

void CardModel::corrupt_next_headers(unsigned pipeline, uint32_t packets) {
  CpuScope cpu(*this);
  std::unique_lock<std::mutex> g = cpu.lock();
  if (pipeline < pipes_.size()) pipes_[pipeline]->header_faults = packets;
}

bool CardModel::ecc_bypassed(unsigned pi) {
  return reg(pi, Block::Control, hw::ctl::kEccMode) != hw::ctl::kEccModeOn;
}

// Whether the packetizer hands the NAND side the host data as it came:
// every mode but fill (1, 3) and mode 2 with ECC on.
bool CardModel::passes_data(unsigned pi, const StreamCommand &cmd) {
  return cmd.mode != 1 && cmd.mode != 3 && (cmd.mode != 2 || ecc_bypassed(pi));
}

// The data buffer of the DMA log's oldest record when the next record
// pushes it out: each descriptor's copy reuses one instead of allocating.
std::vector<uint8_t> CardModel::log_buffer() {
  if (cfg_.log_limit == 0 || dma_log_.size() < cfg_.log_limit) return {};
  std::vector<uint8_t> b = std::move(dma_log_.front().data);
  b.clear();
  return b;
}

// What the packetizer hands to the NAND side for a completed command: the
// host data; in mode 2 (ECC on) each payload after its 8-byte header, the
// header's low address word one more per packet; zeros for fill.
std::vector<uint8_t> CardModel::packetizer_output(unsigned pi, const StreamCommand &cmd,
                                                  const std::vector<uint8_t> &data) {
  if (cmd.mode == 1 || cmd.mode == 3) return std::vector<uint8_t>(size_t(cmd.bytes()), 0);
  if (passes_data(pi, cmd)) return data;
  std::vector<uint8_t> out;
  out.reserve(data.size() + size_t(cmd.packets) * hw::kPacketHeaderBytes);
  for (uint32_t k = 0; k < cmd.packets; ++k) {
    const uint32_t lo = cmd.header_lo + k;
    for (unsigned b = 0; b < 4; ++b) out.push_back(uint8_t(cmd.header_hi >> (8 * b)));
    for (unsigned b = 0; b < 4; ++b) out.push_back(uint8_t(lo >> (8 * b)));
    const auto from = data.begin() + std::ptrdiff_t(size_t(k) * cmd.packet_bytes);
    out.insert(out.end(), from, from + std::ptrdiff_t(cmd.packet_bytes));
  }
  return out;
}

void CardModel::queue_read_data(unsigned pipeline, std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> g(mu_);
  if (pipeline >= pipes_.size()) return;
  pipes_[pipeline]->c2s.append(bytes.data(), bytes.size());
  pipes_[pipeline]->c2s_in += bytes.size();
}

}  // namespace card
