// The LEB map's two copies on the media and the media event log behind each
// through the map load: the probe for copies, their headers and bodies, the
// choice between them and the log's replay into the map. A load that
// refuses leaves the map it had and the media as they were; a map that
// loads is loaded once more by a fresh channel over the media the first
// load left, and must give the same entries and the same log.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ebmap_rig.h"
#include "fuzz_support.h"

namespace {

MemNand g_media;

std::vector<uint8_t> entries_of(TestChannel &t) {
  const auto *b = reinterpret_cast<const uint8_t *>(t.map()->entries);
  return std::vector<uint8_t>(b, b + t.map()->entry_count * sizeof(vlx_ebmap_rec));
}

void put_pages(const uint8_t *data, size_t size) {
  g_media = MemNand{};
  size_t at = 0;
  while (at + ebmap_rig::kChunkHeader <= size) {
    const uint16_t eb = data[at] % 6, page = data[at + 1] % 8;
    size_t len = size_t(data[at + 2]) | size_t(data[at + 3]) << 8;
    at += ebmap_rig::kChunkHeader;
    if (len > size - at) len = size - at;
    // A page holds what the map programs (the eight pads of a bank, 64 KiB);
    // past what the input gives it reads erased.
    std::vector<uint8_t> bytes(65536, 0xff);
    std::memcpy(bytes.data(), data + at, std::min<size_t>(len, bytes.size()));
    g_media.pages[{eb, page}] = std::move(bytes);
    at += len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  VLX_FUZZ_CHECK(ebmap_rig::start(&g_media));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  put_pages(data, size);
  {
    TestChannel t;
    VLX_FUZZ_CHECK(t.create_rc == 0);
    const std::vector<uint8_t> before = entries_of(t);
    const auto media_before = g_media.pages;
    if (vlx_ebmap_load(&t.ch) != 0) {
      // What the driver said about this media goes with the finding.
      if (entries_of(t) != before) vmk_sim_log_dump(stderr);
      VLX_FUZZ_CHECK(entries_of(t) == before);
      VLX_FUZZ_CHECK(t.mel().empty());
      VLX_FUZZ_CHECK(g_media.pages == media_before);
      VLX_FUZZ_CHECK(vlx_ebmap_loaded_status(&t.ch) == 0);
    } else {
      const std::vector<uint8_t> entries = entries_of(t), mel = t.mel();
      TestChannel again;
      VLX_FUZZ_CHECK(again.create_rc == 0);
      VLX_FUZZ_CHECK(vlx_ebmap_load(&again.ch) == 0);
      VLX_FUZZ_CHECK(entries_of(again) == entries);
      VLX_FUZZ_CHECK(again.mel() == mel);
    }
  }
  vmk_sim_log_clear();
  return 0;
}
