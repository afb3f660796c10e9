// The attach target's input: a seed log, picked by the first byte from the
// logs below (each a script of the device's own writers, attach_script.h,
// run once per process over the formatted log), then patches over its
// media, each (erase block, byte offset in the block's data, length, bytes):
//   erase block  1 byte (modulo the blocks of the log)
//   offset       3 bytes little-endian (modulo the block's data bytes); it
//                names the page and the offset in it
//   length       1 byte (0..255; a patch is cut at its page's end)
//   bytes        length bytes
// A patch is written into the page's data where the readers read the media
// (in memory, attach_scan_fuzz.cpp), so they see the bytes as given; a page
// never programmed takes no patch.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "attach_script.h"
#include "ftl/vlx_checkpoint.h"
#include "ftl/vlx_log_format.h"

namespace attach_patch {

constexpr size_t kMaxPatches = 16;

inline std::string patch(uint8_t eb, uint32_t offset, const std::string &bytes) {
  std::string s = {char(eb), char(offset & 0xFF), char(offset >> 8 & 0xFF), char(offset >> 16 & 0xFF),
                   char(bytes.size())};
  return s + bytes;
}

// The seed logs, by name: a power cut in mid-write; the formatted log; a written one; the same
// checkpointed by a clean detach; written on after the checkpoint; many
// blocks; notes of every class the scan tells apart; end notes the script
// appends itself; raw bytes behind the data.
inline std::vector<std::pair<std::string, std::string>> seed_logs() {
  namespace as = attach_script;
  std::vector<std::pair<std::string, std::string>> out;
  const std::string written = as::write(0, 64, 1) + as::write(100, 8, 2) + as::write(900, 64, 3) + as::trim(4, 2) +
                              as::write(2, 4, 4) + as::flush();
  // A power cut in the middle of writes: the log written and flushed, then
  // runs of writes whose third program the cut tears (the page half
  // written, what followed it never programmed). First, since the cut
  // loads the module again over a new card model: the images of logs
  // written before it would no longer read as they were written.
  std::string cut = written + as::cut(3, true);
  for (uint32_t i = 0; i < 8; i++) cut += as::write(200 + i * 64, 64, uint8_t(40 + i));
  out.emplace_back("cut_in_mid_write", cut);
  out.emplace_back("formatted", "");
  out.emplace_back("written", written);
  out.emplace_back("checkpointed", written + as::detach());
  out.emplace_back("written_after_checkpoint", written + as::detach() + as::write(50, 30, 5) + as::trim(0, 10));
  std::string many;
  for (uint32_t i = 0; i < 20; i++) many += as::write((i * 64) % 960, 64, uint8_t(i));
  out.emplace_back("blocks", many + as::detach());
  const std::string body(80, '\0');
  std::string notes = as::write(0, 8, 6);
  notes += as::note(1, VLX_CKPT_START_KEY, 0, body);
  notes += as::note(2, VLX_CKPT_WRITTEN_KEY, 0, body);
  notes += as::note(3, VLX_CKPT_END_KEY, 1, body);
  notes += as::note(0, VLX_KEY_ERASE_COUNT + 3, 3, body);
  notes += as::note(0, VLX_KEY_TRIM, 3, body);
  notes += as::note(0, VLX_KEY_ATOMIC + 1, 2, body);
  notes += as::note(0, VLX_KEY_RETIRE, 3, body);
  out.emplace_back("notes", notes + as::write(8, 8, 7));
  // An end note the script itself appends last, naming the first log block
  // (sequence 1) as the start of the metadata: the load walks from there.
  std::string end_body(40, '\0');
  end_body[2] = 2;  // first block of the metadata
  end_body[4] = 2;  // the start note's block
  end_body[8] = 1;  // the first block's sequence
  out.emplace_back("end_note_last", as::write(0, 64, 10) + as::write(64, 64, 11) + as::flush() +
                                        as::note(3, VLX_CKPT_END_KEY, 1, end_body));
  std::string chain;
  for (uint8_t i = 0; i < 4; i++) chain += as::write(uint32_t(i) * 64, 64, uint8_t(20 + i)) + as::next_block();
  out.emplace_back("end_note_after_blocks", chain + as::note(3, VLX_CKPT_END_KEY, 1, end_body));
  out.emplace_back("blocks_checkpointed", chain + as::detach());
  out.emplace_back("raw_header_opcode",
                   as::write(0, 8, 8) + as::raw(std::string(1, char(VLX_PKT_EB_HEADER)) + std::string(511, '\0')));
  out.emplace_back("raw_data_packet",
                   as::write(0, 8, 9) + as::raw(std::string(1, char(VLX_PKT_DATA)) + std::string(519, '\x11')));
  return out;
}

}  // namespace attach_patch
