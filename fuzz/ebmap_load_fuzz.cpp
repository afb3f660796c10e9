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
#include "media/vlx_ebmap_upgrade.h"
#include "fuzz_support.h"

namespace {

// The media of an input: each page the bytes of its last chunk (up to the
// 64 KiB the map programs, the eight pads of a bank) read in place from
// the input, which stays as it is while it runs; past them, and on a page
// no input wrote, a page reads 0xff. What the load programs lands in the
// page's own buffer, whose memory stays for the next input: no input
// copies a page that the load only reads.
constexpr uint16_t kEbs = 6, kPages = 8;
// The target's own walks of the input and the media (no reader's code) carry
// no coverage counters: a mutated input of many empty chunks spent a tenth
// of the run's time counting the chunk walk's edges, which guide nothing.
#define VLX_FUZZ_UNCOUNTED __attribute__((no_sanitize("coverage")))
struct page {
  const uint8_t *bytes = nullptr;
  size_t len = 0;
  std::vector<uint8_t> own;  // what the load programmed
};
struct input_media {
  page at[kEbs][kPages];
  const uint8_t *put[kEbs][kPages];  // the input's own bytes, as put
  size_t put_len[kEbs][kPages];
};
input_media g_media;

VLX_FUZZ_UNCOUNTED int media_erase(vortel_channel *, uint16_t eb) {
  if (eb >= kEbs) return -5;
  for (page &pg : g_media.at[eb]) {
    pg.bytes = nullptr;
    pg.len = 0;
  }
  return 0;
}

VLX_FUZZ_UNCOUNTED int media_program(vortel_channel *, uint16_t eb, uint16_t pg, const void *buf, uint32_t len) {
  if (eb >= kEbs || pg >= kPages) return -5;
  page &p = g_media.at[eb][pg];
  if (p.bytes != nullptr) return -5;  // programmed once between erases
  const auto *b = static_cast<const uint8_t *>(buf);
  p.own.assign(b, b + len);
  p.bytes = p.own.data();
  p.len = len;
  return 0;
}

VLX_FUZZ_UNCOUNTED int media_read(vortel_channel *, uint16_t eb, uint16_t pg, uint32_t offset, void *buf, uint32_t len, uint64_t) {
  uint8_t *out = static_cast<uint8_t *>(buf);
  std::memset(out, 0xff, len);
  if (eb >= kEbs || pg >= kPages) return 0;
  const page &p = g_media.at[eb][pg];
  if (p.bytes != nullptr && offset < p.len) std::memcpy(out, p.bytes + offset, std::min<size_t>(len, p.len - offset));
  return 0;
}

constexpr vlx_ebmap_media kInputMedia = {media_erase, media_program, media_read};

// The two channels every input uses (the load's and the second load's),
// set up once with their maps over the input's media. Making a map builds
// its ECC engines (a fifth of the run when every input made two maps); the
// engines and the map's buffers stay for the process. Before an input each
// channel is put back as it stood after set-up: the media event log the
// last load replayed and an upgrade's failure table are freed, and the
// map's own bytes, its entries and header images, the channel's bytes
// (flags the load sets, the seed generator, the upgrade state) and its
// erase-block table are copied back from how set-up left them. A load that gave the map other
// buffers than set-up's has it made again whole.
struct channel_slot {
  TestChannel *t = nullptr;
  alignas(vortel_channel) unsigned char fresh[sizeof(vortel_channel)];
  alignas(vlx_ebmap) unsigned char fresh_map[sizeof(vlx_ebmap)];
  std::vector<vlx_ebmap_rec> entries;
  std::vector<uint8_t> headers;
  std::vector<kelvane_eb_info> info;

  void make() {
    if (t == nullptr) {
      t = new TestChannel();
      VLX_FUZZ_CHECK(t->create_rc == 0);
      VLX_FUZZ_CHECK(t->ch.geometry.num_erase_blocks == kEbs && t->ch.geometry.page_slots == kPages);
    } else {
      vlx_ebmap_destroy(&t->ch);
      std::memcpy(static_cast<void *>(&t->ch), fresh, sizeof fresh);
      t->ch.ebmap = nullptr;
      t->ch.upgrade_ecc = nullptr;
      t->ch.upgrade_failures = nullptr;
      std::memset(static_cast<void *>(t->info.data()), 0, t->info.size() * sizeof(kelvane_eb_info));
      VLX_FUZZ_CHECK(vlx_ebmap_create(&t->ch) == 0);
    }
    vlx_ebmap_set_media(&t->ch, &kInputMedia);
    info = t->info;
    const vlx_ebmap *map = t->ch.ebmap;
    std::memcpy(fresh, static_cast<const void *>(&t->ch), sizeof fresh);
    std::memcpy(fresh_map, static_cast<const void *>(map), sizeof fresh_map);
    entries.assign(map->entries, map->entries + map->entry_count);
    headers.assign(map->header_images, map->header_images + 2 * VLX_EBMAP_HEADER_BYTES);
  }
  // The buffers the map and the channel had after set-up are still theirs.
  bool same_buffers() const {
    const auto &was = *reinterpret_cast<const vortel_channel *>(fresh);
    const auto &was_map = *reinterpret_cast<const vlx_ebmap *>(fresh_map);
    const vlx_ebmap *map = t->ch.ebmap;
    return map == was.ebmap && t->ch.upgrade_ecc == was.upgrade_ecc && map->entries == was_map.entries &&
           map->entry_count == was_map.entry_count && map->header_images == was_map.header_images &&
           map->page_buf == was_map.page_buf && map->verify_buf == was_map.verify_buf &&
           map->page_bytes == was_map.page_bytes && map->mac_engine == was_map.mac_engine &&
           map->pool == was_map.pool;
  }
  TestChannel &restore() {
    vlx_ebmap *map = t->ch.ebmap;
    if (map == nullptr || !same_buffers()) {
      make();
      return *t;
    }
    vlx_mel_clear(map, map->pool != nullptr);
    // The failure table goes; the upgrade's engine stays.
    vlx_ecc_engine *upgrade = t->ch.upgrade_ecc;
    t->ch.upgrade_ecc = nullptr;
    vlx_upgrade_free(&t->ch);
    t->ch.upgrade_ecc = upgrade;
    std::memcpy(static_cast<void *>(map), fresh_map, sizeof fresh_map);
    std::memcpy(static_cast<void *>(map->entries), entries.data(), entries.size() * sizeof(vlx_ebmap_rec));
    std::memcpy(map->header_images, headers.data(), headers.size());
    std::memcpy(static_cast<void *>(&t->ch), fresh, sizeof fresh);
    std::memcpy(static_cast<void *>(t->info.data()), info.data(), info.size() * sizeof(kelvane_eb_info));
    return *t;
  }
};
channel_slot g_first, g_again;

std::vector<uint8_t> entries_of(TestChannel &t) {
  const auto *b = reinterpret_cast<const uint8_t *>(t.map()->entries);
  return std::vector<uint8_t>(b, b + t.map()->entry_count * sizeof(vlx_ebmap_rec));
}

// The input's chunks, "erase block, page, length (two bytes), bytes": a
// later chunk for a page replaces it. The first kMaxChunks are read (a
// media image has one a page; a mutated input's long runs of zeros read as
// thousands of empty chunks and took a tenth of the run).
constexpr unsigned kMaxChunks = 256;
VLX_FUZZ_UNCOUNTED void put_pages(const uint8_t *data, size_t size) {
  for (uint16_t eb = 0; eb < kEbs; ++eb)
    for (uint16_t pg = 0; pg < kPages; ++pg) {
      g_media.at[eb][pg].bytes = nullptr;
      g_media.at[eb][pg].len = 0;
    }
  size_t at = 0;
  for (unsigned chunks = 0; chunks < kMaxChunks && at + ebmap_rig::kChunkHeader <= size; ++chunks) {
    const uint16_t eb = data[at] % kEbs, pg = data[at + 1] % kPages;
    size_t len = size_t(data[at + 2]) | size_t(data[at + 3]) << 8;
    at += ebmap_rig::kChunkHeader;
    if (len > size - at) len = size - at;
    g_media.at[eb][pg].bytes = data + at;
    g_media.at[eb][pg].len = std::min<size_t>(len, 65536);
    at += len;
  }
  for (uint16_t eb = 0; eb < kEbs; ++eb)
    for (uint16_t pg = 0; pg < kPages; ++pg) {
      g_media.put[eb][pg] = g_media.at[eb][pg].bytes;
      g_media.put_len[eb][pg] = g_media.at[eb][pg].len;
    }
}

// The media hold exactly the pages the input put there (a page the load
// programmed again with the same bytes is the same).
VLX_FUZZ_UNCOUNTED bool media_as_put() {
  for (uint16_t eb = 0; eb < kEbs; ++eb)
    for (uint16_t pg = 0; pg < kPages; ++pg) {
      const page &p = g_media.at[eb][pg];
      const uint8_t *was = g_media.put[eb][pg];
      if (p.bytes == was && p.len == g_media.put_len[eb][pg]) continue;
      if ((p.bytes == nullptr) != (was == nullptr) || p.len != g_media.put_len[eb][pg] ||
          (p.len != 0 && std::memcmp(p.bytes, was, p.len) != 0))
        return false;
    }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The rig's memory NAND stays empty: the channels read the input's media.
  static MemNand unused;
  VLX_FUZZ_CHECK(ebmap_rig::start(&unused));
  g_first.make();
  g_again.make();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  put_pages(data, size);
  {
    TestChannel &t = g_first.restore();
    const std::vector<uint8_t> before = entries_of(t);
    if (vlx_ebmap_load(&t.ch) != 0) {
      // What the driver said about this media goes with the finding.
      if (entries_of(t) != before) vmk_sim_log_dump(stderr);
      VLX_FUZZ_CHECK(entries_of(t) == before);
      VLX_FUZZ_CHECK(t.mel().empty());
      VLX_FUZZ_CHECK(media_as_put());
      VLX_FUZZ_CHECK(vlx_ebmap_loaded_status(&t.ch) == 0);
    } else {
      const std::vector<uint8_t> entries = entries_of(t), mel = t.mel();
      TestChannel &again = g_again.restore();
      const int again_rc = vlx_ebmap_load(&again.ch);
      if (again_rc != 0) vmk_sim_log_dump(stderr);
      VLX_FUZZ_CHECK(again_rc == 0);
      VLX_FUZZ_CHECK(entries_of(again) == entries);
      VLX_FUZZ_CHECK(again.mel() == mel);
    }
  }
  vmk_sim_log_clear();
  return 0;
}
