// The log's on-media records through their readers: erase-block headers
// through the header check and the header pass's log-info table (two headers
// of the same channel, matched in turn), erase-count and erase notes, and
// per-erase-block records of both formats. Whatever a reader takes is
// written again by the log's own writer and must read back the same, so no
// record is accepted in a form that a second reading sees otherwise.
//
// Input: a selector byte (0 headers, 1 erase-count note, 2 erase note,
// 3 record, 4 cache-format record), an erase block (two bytes), the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/vortel_channel.h"
#include "ftl/vlx_eb_headers.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_log_format.h"
#include "fuzz_support.h"
#include "vmk/sim.h"

namespace {

std::vector<uint8_t> padded(const uint8_t *data, size_t size, size_t want) {
  std::vector<uint8_t> out(want, 0);
  std::memcpy(out.data(), data, size < want ? size : want);
  return out;
}

void headers(const uint8_t *data, size_t size, uint16_t eb) {
  vortel_channel ch{};
  ch.bus_name = "vxc0";
  vlx_log_info table[2] = {};
  for (int i = 0; i < 2; ++i) {
    const size_t at = size_t(i) * VLX_EB_HEADER_BYTES;
    const std::vector<uint8_t> in =
        padded(at < size ? data + at : data, at < size ? size - at : 0, VLX_EB_HEADER_BYTES);
    const uint16_t own = uint16_t(eb + i);
    if (vlx_eb_header_check(in.data(), own) != VLX_HDR_OK) continue;
    vlx_eb_header h{};
    vlx_eb_header_decode(in.data(), &h);
    VLX_FUZZ_CHECK(vlx_eb_header_eb(&h) == own);
    std::vector<uint8_t> again(VLX_EB_HEADER_BYTES), twice(VLX_EB_HEADER_BYTES);
    vlx_eb_header_encode(&h, again.data());
    VLX_FUZZ_CHECK(vlx_eb_header_check(again.data(), own) == VLX_HDR_OK);
    vlx_eb_header h2{};
    vlx_eb_header_decode(again.data(), &h2);
    vlx_eb_header_encode(&h2, twice.data());
    VLX_FUZZ_CHECK(again == twice);
    vlx_match_or_add_log_info(&ch, own, &h, table, 2);
  }
}

template <class Note, class Decode, class Encode>
void note(const uint8_t *data, size_t size, Decode decode, Encode encode) {
  const std::vector<uint8_t> in = padded(data, size, VLX_LEB_NOTE_BYTES);
  Note n{};
  if (decode(in.data(), &n) != 0) return;
  uint8_t again[VLX_LEB_NOTE_BYTES], twice[VLX_LEB_NOTE_BYTES];
  encode(&n, again);
  Note n2{};
  VLX_FUZZ_CHECK(decode(again, &n2) == 0);
  encode(&n2, twice);
  VLX_FUZZ_CHECK(std::memcmp(again, twice, sizeof again) == 0);
}

void record(const uint8_t *data, size_t size, int cache_format) {
  const uint32_t bytes = vlx_eb_record_size(cache_format);
  const std::vector<uint8_t> in = padded(data, size, bytes);
  vlx_eb_record r{};
  vlx_eb_record_decode(in.data(), cache_format, &r);
  std::vector<uint8_t> again(bytes), twice(bytes);
  vlx_eb_record_encode(&r, cache_format, again.data());
  vlx_eb_record r2{};
  vlx_eb_record_decode(again.data(), cache_format, &r2);
  vlx_eb_record_encode(&r2, cache_format, twice.data());
  VLX_FUZZ_CHECK(again == twice);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const uint8_t selector = data[0];
  const uint16_t eb = uint16_t(data[1] | data[2] << 8);
  data += 3;
  size -= 3;
  switch (selector % 5) {
    case 0:
      headers(data, size, eb);
      break;
    case 1:
      note<vlx_erase_count_note>(data, size, vlx_erase_count_note_decode, vlx_erase_count_note_encode);
      break;
    case 2:
      note<vlx_retire_note>(data, size, vlx_retire_note_decode, vlx_retire_note_encode);
      break;
    default:
      record(data, size, selector % 5 == 4);
      break;
  }
  vmk_sim_log_clear();
  return 0;
}
