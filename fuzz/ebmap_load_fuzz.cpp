// The LEB map's two copies on the media and the media event log behind each
// through the map load: the probe for copies, their headers and bodies, the
// choice between them and the log's replay into the map. A load that
// refuses leaves the map it had and the media as they were; a map that
// loads is loaded once more by a fresh channel over the media the first
// load left, and must give the same entries and the same log.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ebmap_rig.h"
#include "fuzz_support.h"

namespace {

MemNand g_media;

// The two channels every input uses (the load's and the second load's),
// set up once. Before an input each is put back as it was made: its map
// destroyed, the channel's own bytes (flags the load sets, the seed
// generator, the upgrade state) copied back from how it stood with no map,
// its erase-block table cleared, a fresh map created over the memory NAND.
struct channel_slot {
  TestChannel *t = nullptr;
  alignas(vortel_channel) unsigned char fresh[sizeof(vortel_channel)];

  void make() {
    t = new TestChannel();
    VLX_FUZZ_CHECK(t->create_rc == 0);
    vlx_ebmap_destroy(&t->ch);
    std::memcpy(fresh, static_cast<void *>(&t->ch), sizeof fresh);
  }
  TestChannel &restore() {
    vlx_ebmap_destroy(&t->ch);
    std::memcpy(static_cast<void *>(&t->ch), fresh, sizeof fresh);
    std::memset(static_cast<void *>(t->info.data()), 0, t->info.size() * sizeof(kelvane_eb_info));
    VLX_FUZZ_CHECK(vlx_ebmap_create(&t->ch) == 0);
    vlx_ebmap_set_media(&t->ch, &kMemMedia);
    return *t;
  }
};
channel_slot g_first, g_again;

std::vector<uint8_t> entries_of(TestChannel &t) {
  const auto *b = reinterpret_cast<const uint8_t *>(t.map()->entries);
  return std::vector<uint8_t>(b, b + t.map()->entry_count * sizeof(vlx_ebmap_rec));
}

// The pages an input gives: a page holds the bytes of its last chunk (up
// to the 64 KiB the map programs, the eight pads of a bank); the memory
// NAND reads 0xff past them, as it does for a page no input wrote. The
// spans point into the input, which stays as it is while it runs, so they
// are also what the media held before the load.
struct span {
  const uint8_t *bytes = nullptr;
  size_t len = 0;
};
struct input_pages {
  span at[6][8];
};

input_pages put_pages(const uint8_t *data, size_t size) {
  input_pages in;
  size_t at = 0;
  while (at + ebmap_rig::kChunkHeader <= size) {
    const uint16_t eb = data[at] % 6, page = data[at + 1] % 8;
    size_t len = size_t(data[at + 2]) | size_t(data[at + 3]) << 8;
    at += ebmap_rig::kChunkHeader;
    if (len > size - at) len = size - at;
    in.at[eb][page] = {data + at, std::min<size_t>(len, 65536)};
    at += len;
  }
  for (uint16_t eb = 0; eb < 6; ++eb)
    for (uint16_t page = 0; page < 8; ++page)
      if (const span &sp = in.at[eb][page]; sp.bytes != nullptr)
        g_media.pages[{eb, page}] = std::vector<uint8_t>(sp.bytes, sp.bytes + sp.len);
  return in;
}

// The media hold exactly the pages the input put there.
bool media_as_put(const input_pages &in) {
  size_t pages = 0;
  for (uint16_t eb = 0; eb < 6; ++eb)
    for (uint16_t page = 0; page < 8; ++page) {
      const span &sp = in.at[eb][page];
      if (sp.bytes == nullptr) continue;
      ++pages;
      auto it = g_media.pages.find({eb, page});
      if (it == g_media.pages.end() || it->second.size() != sp.len ||
          (sp.len != 0 && std::memcmp(it->second.data(), sp.bytes, sp.len) != 0))
        return false;
    }
  return g_media.pages.size() == pages;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  VLX_FUZZ_CHECK(ebmap_rig::start(&g_media));
  g_first.make();
  g_again.make();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const input_pages in = put_pages(data, size);
  {
    TestChannel &t = g_first.restore();
    const std::vector<uint8_t> before = entries_of(t);
    if (vlx_ebmap_load(&t.ch) != 0) {
      // What the driver said about this media goes with the finding.
      if (entries_of(t) != before) vmk_sim_log_dump(stderr);
      VLX_FUZZ_CHECK(entries_of(t) == before);
      VLX_FUZZ_CHECK(t.mel().empty());
      VLX_FUZZ_CHECK(media_as_put(in));
      VLX_FUZZ_CHECK(vlx_ebmap_loaded_status(&t.ch) == 0);
    } else {
      const std::vector<uint8_t> entries = entries_of(t), mel = t.mel();
      TestChannel &again = g_again.restore();
      VLX_FUZZ_CHECK(vlx_ebmap_load(&again.ch) == 0);
      VLX_FUZZ_CHECK(entries_of(again) == entries);
      VLX_FUZZ_CHECK(again.mel() == mel);
    }
  }
  // The media goes with the input (libFuzzer's leak check compares what a
  // run allocated with what it freed).
  g_media = MemNand{};
  vmk_sim_log_clear();
  return 0;
}
