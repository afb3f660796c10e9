// The LEB map over a golden card that the module load brought up: the map
// functions run directly over the loaded channel, the copies go to the
// card's NAND through the engine, and a second module load over the same
// media file is the host restart the map must survive.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "media/tests/module/golden_boot.h"
#include "engine/kelvane_media_ops.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_vmalloc.h"

namespace {

// An entry in a failure message.
std::string describe(const vlx_ebmap_rec &e) {
  std::string s = "seed " + std::to_string(e.seed) + " status " + std::to_string(e.status) + " flags " +
                  std::to_string(e.flags);
  for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++)
    s += " [" + std::to_string(e.good_pad_mask[b]) + " " + std::to_string(e.plane_pad_mask[b][0]) + "/" +
         std::to_string(e.plane_pad_mask[b][1]) + " p" + std::to_string(e.parity_pad[b]) + " d" +
         std::to_string(e.data_pad_mask[b]) + " " + std::to_string(e.raw_page_bytes[b]) + "/" +
         std::to_string(e.data_page_bytes[b]) + " " + std::to_string(e.plane_split[b][0]) + "+" +
         std::to_string(e.plane_split[b][1]) + "]";
  return s;
}

// A block written again draws a new seed, which also picks its parity pads:
// `reseeded` compares the rest.
bool same_entry(const vlx_ebmap_rec &a, const vlx_ebmap_rec &b, bool reseeded = false) {
  // Flag bit 0 says a header read failed since the last reset, which
  // erased blocks searched by a load do; it is not part of the map.
  return (reseeded || a.seed == b.seed) && a.status == b.status && (a.flags & ~1u) == (b.flags & ~1u) &&
         std::memcmp(a.plane_pad_mask, b.plane_pad_mask, sizeof a.plane_pad_mask) == 0 &&
         (reseeded || std::memcmp(a.parity_pad, b.parity_pad, sizeof a.parity_pad) == 0) &&
         (reseeded || std::memcmp(a.data_pad_mask, b.data_pad_mask, sizeof a.data_pad_mask) == 0) &&
         std::memcmp(a.good_pad_mask, b.good_pad_mask, sizeof a.good_pad_mask) == 0 &&
         std::memcmp(a.raw_page_bytes, b.raw_page_bytes, sizeof a.raw_page_bytes) == 0 &&
         std::memcmp(a.data_page_bytes, b.data_page_bytes, sizeof a.data_page_bytes) == 0 &&
         std::memcmp(a.plane_split, b.plane_split, sizeof a.plane_split) == 0;
}

// What a map holds that must come back from the media.
struct MapImage {
  std::vector<vlx_ebmap_rec> entries;
  std::vector<uint8_t> mel;
  std::vector<uint8_t> body;
  uint16_t loc[2] = {};
};

class GoldenEbmap : public GoldenBoot {
 protected:
  vlx_ebmap *map() { return ch->ebmap; }
  const vlx_ebmap_rec &entry(uint32_t eb) { return ch->ebmap->entries[eb]; }

  MapImage image() {
    MapImage m;
    m.entries.assign(map()->entries, map()->entries + map()->num_ebs);
    for (const vlx_mel_chunk *c = &map()->first; c != nullptr; c = c->next)
      m.mel.insert(m.mel.end(), c->data, c->data + c->used);
    const uint8_t *b = vlx_ebmap_header_image(map(), 0) + VLX_EBMAP_BODY_OFFSET;
    m.body.assign(b, b + VLX_EBMAP_BODY_BYTES);
    m.loc[0] = map()->loc[0].eb;
    m.loc[1] = map()->loc[1].eb;
    return m;
  }
  // The map in memory is `want`; the copies (at blocks 0 and 1) written
  // again since carry new seeds.
  void expect_image(const MapImage &want, const bool rewritten[2] = nullptr) {
    const MapImage got = image();
    ASSERT_EQ(got.entries.size(), want.entries.size());
    for (size_t eb = 0; eb < want.entries.size(); eb++)
      EXPECT_TRUE(same_entry(got.entries[eb], want.entries[eb],
                             rewritten != nullptr && eb < 2 && rewritten[eb]))
          << "entry of erase block " << eb << "\n got  " << describe(got.entries[eb]) << "\n want "
          << describe(want.entries[eb]);
    EXPECT_EQ(got.mel, want.mel);
    EXPECT_EQ(got.body, want.body);
    EXPECT_EQ(got.loc[0], want.loc[0]);
    EXPECT_EQ(got.loc[1], want.loc[1]);
  }

  // Erases of a block, and page programs plus erases the test's own steps
  // brought to the card's array (the bring-up's are left out).
  uint64_t erases(uint32_t eb) { return nand_->erase_count(0, eb) / ch->geometry.banks; }
  uint64_t nand_ops() { return array_ops() - ops_at_boot_; }

  // The media file is sparse (erased flash is a hole): its size and the
  // bytes of every stretch of data, which is the file byte for byte.
  struct MediaFile {
    uint64_t size = 0;
    std::map<uint64_t, std::vector<uint8_t>> data;
    bool operator==(const MediaFile &) const = default;
  };
  static MediaFile read_media(const std::string &path) {
    MediaFile f;
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) return f;
    f.size = uint64_t(::lseek(fd, 0, SEEK_END));
    off_t at = 0;
    while (at < off_t(f.size)) {
      const off_t start = ::lseek(fd, at, SEEK_DATA);
      if (start < 0) break;
      off_t end = ::lseek(fd, start, SEEK_HOLE);
      if (end < 0) end = off_t(f.size);
      std::vector<uint8_t> bytes(size_t(end - start));
      // One read returns at most 2 GiB less a page: a card's data range reads in parts.
      size_t got = 0;
      while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, start + off_t(got));
        if (n <= 0) break;
        got += size_t(n);
      }
      EXPECT_EQ(got, bytes.size());
      f.data[uint64_t(start)] = std::move(bytes);
      at = end;
    }
    ::close(fd);
    return f;
  }
  static void write_media(const std::string &path, const MediaFile &f) {
    std::filesystem::remove(path);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, off_t(f.size)), 0);
    for (const auto &[at, bytes] : f.data)
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(at)), ssize_t(bytes.size()));
    ::close(fd);
  }

  // Channel-wide pad number of (bank, plane 0, pad).
  uint32_t pad_number(uint32_t bank, uint32_t pad) {
    return bank * ch->geometry.planes * ch->geometry.total_pads + pad;
  }

  // A user-failure event naming `pads` (bank, pad) of one erase block.
  int user_failure(uint32_t eb, std::vector<std::pair<uint32_t, uint32_t>> pads) {
    vlx_mel_event ev{};
    ev.eb = eb;
    ev.kind = 5;
    std::memset(ev.payload, 0xff, sizeof ev.payload);
    for (auto [bank, pad] : pads) {
      const uint32_t n = pad_number(bank, pad);
      ev.payload[2 * n] = 0x11;
      ev.payload[2 * n + 1] = 0;
    }
    ev.erase_count = -1;
    std::memcpy(ev.text[0], "tester", 6);
    return vlx_mel_apply_event(ch, &ev);
  }

  // Reads the written pages of erase block eb through the map's media
  // access, lets `edit` change them, and programs them back after an erase
  // (a copy altered on the media as a fault or an older driver would leave
  // it).
  void rewrite_block(uint16_t eb, const std::function<void(std::vector<std::vector<uint8_t>> &)> &edit) {
    const vlx_ebmap_media &m = vlx_ebmap_engine_media;
    std::vector<std::vector<uint8_t>> pages;
    const uint32_t n = vlx_ebmap_usable_pages(ch, eb);
    for (uint32_t p = 0; p < n; p++) {
      const uint32_t len = vlx_ebmap_page_len(ch, eb, uint16_t(p));
      auto *buf = static_cast<uint8_t *>(kvlx_vmalloc(len));
      ASSERT_NE(buf, nullptr);
      ASSERT_EQ(m.read(ch, eb, uint16_t(p), 0, buf, len, 0), 0);
      std::vector<uint8_t> page(buf, buf + len);
      kvlx_vfree(buf, len);
      bool erased = true;
      for (uint8_t b : page) erased = erased && b == 0xff;
      if (erased) break;
      pages.push_back(std::move(page));
    }
    edit(pages);
    ASSERT_EQ(m.erase(ch, eb), 0);
    for (size_t p = 0; p < pages.size(); p++) {
      auto *buf = static_cast<uint8_t *>(kvlx_vmalloc(pages[p].size()));
      ASSERT_NE(buf, nullptr);
      std::memcpy(buf, pages[p].data(), pages[p].size());
      EXPECT_EQ(m.program(ch, eb, uint16_t(p), buf, uint32_t(pages[p].size())), 0);
      kvlx_vfree(buf, pages[p].size());
    }
  }

  // Offset of a header field in page 0 of a copy.
  uint32_t header_at(uint32_t field) { return ch->geometry.ecc_chunk_size + field; }
};

TEST_F(GoldenEbmap, FreshCardHasNoMap) {
  const uint64_t before_boot = vortel_getwallclocktime();
  ASSERT_NO_FATAL_FAILURE(boot());
  // Configuration seeded the generator of the map's seeds from the wall
  // clock; nothing has drawn from it yet.
  const uint64_t after_boot = vortel_getwallclocktime();
  EXPECT_GE(ch->mac_rng[0], uint32_t(before_boot));
  EXPECT_LE(ch->mac_rng[0], uint32_t(after_boot));
  EXPECT_EQ(ch->mac_rng[1], uint32_t(after_boot >> 32) != 0 ? uint32_t(after_boot >> 32) : KELVANE_SEED_FALLBACK_Y);
  const uint64_t before = nand_ops();
  EXPECT_EQ(vlx_ebmap_load(ch), -2);
  EXPECT_EQ(count("Error: no LEB map found.\n"), 2) << "the bring-up's load and this one";
  EXPECT_EQ(count("Unable to read LEB map.  Disabling attach.\n"), 1);
  EXPECT_EQ(dev_->attach_disabled, 1u);
  EXPECT_EQ(nand_ops(), before);
  EXPECT_EQ(vlx_ebmap_loaded_status(ch), 0);
  EXPECT_EQ(map()->loc[0].eb, KELVANE_NO_EB);
  EXPECT_EQ(map()->loc[1].eb, KELVANE_NO_EB);
}


// The map as a format writes it: copy 0 at erase block 0 and copy 1 at 1,
// each a header page and one log page; pads and blocks retired by events, a
// body given by restore and an upset come back identical after the host
// restarts over the same media file.
TEST_F(GoldenEbmap, MapWrittenWithEventsLoadsBackAfterRestart) {
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_EQ(vlx_ebmap_load(ch), -2);
  ASSERT_EQ(vlx_ebmap_write_locked(ch, 0), 0);
  EXPECT_EQ(map()->loc[0].eb, 0u);
  EXPECT_EQ(map()->loc[1].eb, 1u);
  EXPECT_EQ(entry(0).status, VLX_EBMAP_COPY);
  EXPECT_EQ(entry(1).status, VLX_EBMAP_COPY);
  EXPECT_EQ(vlx_ebmap_loaded_status(ch), 1);
  for (uint32_t eb = 0; eb < 2; eb++) {
    EXPECT_EQ(erases(eb), 1u) << eb;
    EXPECT_EQ(nand_->program_count(0, eb), 1u) << eb;
    EXPECT_EQ(map()->loc[eb].next_page, 1u) << "an empty log: the header page alone";
    // A copy's block carries its own seed, drawn when its header was built.
    EXPECT_NE(entry(eb).seed, 0u);
  }
  EXPECT_EQ(nand_ops(), 4u);

  std::vector<uint8_t> body(VLX_EBMAP_BODY_BYTES);
  for (size_t i = 0; i < body.size(); i++) body[i] = uint8_t(i * 31 + 7);
  auto *image_buf = static_cast<uint8_t *>(kvlx_vmalloc(body.size()));
  ASSERT_NE(image_buf, nullptr);
  std::memcpy(image_buf, body.data(), body.size());
  EXPECT_EQ(vlx_ebmap_restore(ch, image_buf), 0);
  kvlx_vfree(image_buf, body.size());

  // Two pads of bank 1 of block 10; every pad of bank 0 of block 20, which
  // retires the block once the bank is down to the minimum; an ECC event on
  // pad 3 of bank 2 of block 30; an upset.
  const uint64_t before_events = nand_ops();
  ASSERT_EQ(user_failure(10, {{1, 2}, {1, 5}}), 0);
  EXPECT_EQ(nand_ops(), before_events + 2) << "one appended page per copy";
  std::vector<std::pair<uint32_t, uint32_t>> bank0;
  for (uint32_t p = 0; p < ch->geometry.total_pads; p++) bank0.push_back({0, p});
  ASSERT_EQ(user_failure(20, bank0), 0);
  vlx_mel_event ecc{};
  ecc.eb = 30;
  ecc.kind = 1;
  ecc.payload[pad_number(2, 3)] = 0x40;
  ecc.erase_count = -1;
  ASSERT_EQ(vlx_mel_apply_event(ch, &ecc), 0);
  ASSERT_EQ(vlx_mel_add_fpga_upset(ch, 0x1234, 1, 2, 3), 0);

  const uint32_t all = (1u << ch->geometry.total_pads) - 1u;
  EXPECT_EQ(entry(10).good_pad_mask[1], all & ~0x24u);
  EXPECT_EQ(entry(20).status, VLX_EBMAP_RETIRED);
  EXPECT_EQ(entry(30).good_pad_mask[2], all & ~0x8u);
  EXPECT_EQ(entry(11).good_pad_mask[1], all);
  EXPECT_EQ(vlx_ebmap_loaded_status(ch), 1);
  const MapImage want = image();
  EXPECT_EQ(want.body, body);

  ASSERT_NO_FATAL_FAILURE(shut_down());
  // The bring-up loaded it, with attach left on.
  ASSERT_NO_FATAL_FAILURE(boot());
  EXPECT_EQ(dev_->leb_map_present, 1u);
  EXPECT_EQ(dev_->attach_disabled, 0u);
  expect_image(want);
  EXPECT_EQ(vlx_ebmap_loaded_status(ch), 1);
  EXPECT_EQ(kvlx_atomic_read(&ch->upset_counts[0]), 1);
  EXPECT_EQ(kvlx_atomic_read(&ch->upset_counts[2]), 3);
  EXPECT_EQ(nand_ops(), 0u) << "two equal copies: nothing rewritten";
  // The loaded map is written on: the next event appends to both copies.
  ASSERT_EQ(user_failure(40, {{3, 1}}), 0);
  EXPECT_EQ(nand_ops(), 2u);
}

// How the load chooses between two copies that disagree, over copies that
// were altered on the card: each case names what it did, the load's result,
// the line it logs and which copy blocks the load wrote again.
struct SelectionCase {
  const char *name;
  std::function<void(GoldenEbmap &)> alter;
  int rc;
  const char *line;
  bool rewrites[2];
};

class GoldenEbmapSelection : public GoldenEbmap, public ::testing::WithParamInterface<int> {
 public:
  void erase_block(uint16_t eb) { ASSERT_EQ(vlx_ebmap_engine_media.erase(ch, eb), 0); }
  void put_header_word(uint16_t eb, uint32_t field, uint32_t v) {
    const uint32_t at = header_at(field);
    rewrite_block(eb, [&](std::vector<std::vector<uint8_t>> &pages) {
      ASSERT_FALSE(pages.empty());
      for (int i = 0; i < 4; i++) pages[0][at + i] = uint8_t(v >> (8 * i));
    });
  }
  // The trailer is the last 8 bytes of the copy that are not erased.
  void break_trailer(uint16_t eb) {
    rewrite_block(eb, [](std::vector<std::vector<uint8_t>> &pages) {
      ASSERT_GE(pages.size(), 2u);
      auto &last = pages.back();
      size_t i = last.size();
      while (i > 0 && last[i - 1] == 0xff) i--;
      ASSERT_GE(i, 8u);
      last[i - 8] = 0x22;  // type 0x0322
    });
  }
  // The first log record of the copy claims 3 bytes.
  void shrink_first_record(uint16_t eb) {
    rewrite_block(eb, [](std::vector<std::vector<uint8_t>> &pages) {
      ASSERT_GE(pages.size(), 2u);
      pages[1][2] = 3;
      pages[1][3] = 0;
    });
  }
};

const std::vector<SelectionCase> &selection_cases() {
  static const std::vector<SelectionCase> cases = {
      {"EqualCopies", [](GoldenEbmap &) {}, 0, nullptr, {false, false}},
      {"UnreadableShadow", [](GoldenEbmap &t) { static_cast<GoldenEbmapSelection &>(t).erase_block(1); }, 0,
       "primary LEB block @ 0 points to invalid shadow LEB @ 1\n", {false, true}},
      {"PrimaryErased", [](GoldenEbmap &t) { static_cast<GoldenEbmapSelection &>(t).erase_block(0); }, 0,
       "first located copy of LEB map @ 1 is *not* primary, assuming primary @ 0 is corrupted.\n", {true, false}},
      {"ShadowNamesAnotherPrimary",
       [](GoldenEbmap &t) { static_cast<GoldenEbmapSelection &>(t).put_header_word(1, 12, 5); }, 0,
       "primary LEB block @ 0 and shadow disagree as to LEB block locations; trusting primary.\n", {false, true}},
      {"Version4", [](GoldenEbmap &t) { static_cast<GoldenEbmapSelection &>(t).put_header_word(0, 8, 4); }, -22,
       nullptr, {false, false}},
      {"Version5",
       [](GoldenEbmap &t) {
         static_cast<GoldenEbmapSelection &>(t).put_header_word(0, 8, 5);
         static_cast<GoldenEbmapSelection &>(t).put_header_word(1, 8, 5);
       },
       0, nullptr, {false, false}},
      {"ChipsPerBankMismatch",
       [](GoldenEbmap &t) {
         static_cast<GoldenEbmapSelection &>(t).put_header_word(0, 20, 99);
         static_cast<GoldenEbmapSelection &>(t).put_header_word(1, 20, 99);
       },
       -2, "LEB Map has geometry mismatch chips_per_bank 99 != ", {false, false}},
      {"BanksMismatch",
       [](GoldenEbmap &t) {
         static_cast<GoldenEbmapSelection &>(t).put_header_word(0, 24, 3);
         static_cast<GoldenEbmapSelection &>(t).put_header_word(1, 24, 3);
       },
       -2, "LEB Map has geometry mismatch num banks 3 != 4\n", {false, false}},
      {"PlanesMismatch",
       [](GoldenEbmap &t) {
         static_cast<GoldenEbmapSelection &>(t).put_header_word(0, 28, 7);
         static_cast<GoldenEbmapSelection &>(t).put_header_word(1, 28, 7);
       },
       -2, "LEB Map has geometry mismatch num planes 7 != ", {false, false}},
      {"BlocksMismatch",
       [](GoldenEbmap &t) {
         static_cast<GoldenEbmapSelection &>(t).put_header_word(0, 32, 65);
         static_cast<GoldenEbmapSelection &>(t).put_header_word(1, 32, 65);
       },
       -2, "LEB Map has geometry mismatch num blocks 65 != 64\n", {false, false}},
      {"PrimaryTrailerBroken", [](GoldenEbmap &t) { static_cast<GoldenEbmapSelection &>(t).break_trailer(0); }, 0,
       "map sizes differ, selected 1\n", {true, false}},
      {"PrimaryLogUnreadable",
       [](GoldenEbmap &t) { static_cast<GoldenEbmapSelection &>(t).shrink_first_record(0); }, 0,
       "media event log contains impossibly small entity.\n", {true, false}},
  };
  return cases;
}

// The load reads the card, not what the map held in memory: each case
// loads in the session that altered the copies (the restart itself is the
// round trip above).
TEST_P(GoldenEbmapSelection, LoadChoosesACopy) {
  const SelectionCase &c = selection_cases()[size_t(GetParam())];
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_EQ(vlx_ebmap_load(ch), -2);
  ASSERT_EQ(vlx_ebmap_write_locked(ch, 0), 0);
  ASSERT_EQ(user_failure(12, {{0, 1}}), 0);
  const MapImage want = image();
  ASSERT_NO_FATAL_FAILURE(c.alter(*this));
  if (HasFatalFailure()) return;

  vmk_sim_log_clear();
  const uint64_t erased_before[2] = {erases(0), erases(1)};
  const uint64_t ops_before = nand_ops();
  EXPECT_EQ(vlx_ebmap_load(ch), c.rc);
  if (c.line != nullptr) {
    EXPECT_EQ(count(c.line), c.rc == -2 ? 2 : 1) << c.line;
  }
  for (uint32_t eb = 0; eb < 2; eb++)
    EXPECT_EQ(erases(eb) - erased_before[eb], c.rewrites[eb] ? 1u : 0u) << "copy block " << eb;
  MapImage loaded;
  if (c.rc == 0) {
    expect_image(want, c.rewrites);
    loaded = image();
    EXPECT_EQ(vlx_ebmap_loaded_status(ch), 1);
  } else {
    EXPECT_EQ(nand_ops(), ops_before);
    EXPECT_EQ(vlx_ebmap_loaded_status(ch), 0);
  }
  if (c.rewrites[0] || c.rewrites[1]) {
    // The copy written again is whole: the next load finds two equal
    // copies and writes nothing.
    const uint64_t ops_loaded = nand_ops();
    EXPECT_EQ(vlx_ebmap_load(ch), 0);
    EXPECT_EQ(nand_ops(), ops_loaded);
    expect_image(loaded);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenEbmapSelection, ::testing::Range(0, int(selection_cases().size())),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return std::string(selection_cases()[size_t(i.param)].name);
                         });


// A map that was not loaded from the card keeps every change in memory: a
// failed load followed by events, an upset, a periodic save after a week
// and a released hold leave the media file byte-identical, for a fresh
// card and for a card whose copies the load refuses.
TEST_F(GoldenEbmap, FailedLoadLeavesTheMediaFileAsItWas) {
  for (const bool refused_copies : {false, true}) {
    SCOPED_TRACE(refused_copies ? "copies of version 4" : "fresh card");
    std::filesystem::remove(media_path());
    ASSERT_NO_FATAL_FAILURE(boot());
    if (refused_copies) {
      ASSERT_EQ(vlx_ebmap_load(ch), -2);
      ASSERT_EQ(vlx_ebmap_write_locked(ch, 0), 0);
      ASSERT_EQ(user_failure(12, {{0, 1}}), 0);
      const uint32_t at = header_at(8);
      rewrite_block(0, [&](std::vector<std::vector<uint8_t>> &pages) { pages[0][at] = 4; });
    }
    ASSERT_NO_FATAL_FAILURE(shut_down());
    const MediaFile before = read_media(media_path());

    ASSERT_NO_FATAL_FAILURE(boot());
    EXPECT_EQ(vlx_ebmap_load(ch), refused_copies ? -22 : -2);
    ASSERT_EQ(vlx_ebmap_hold_writes(ch, 1), 0);
    EXPECT_EQ(user_failure(10, {{1, 2}}), 0);
    ASSERT_EQ(vlx_ebmap_hold_writes(ch, 0), 0);
    EXPECT_EQ(user_failure(11, {{2, 4}}), 0);
    vlx_mel_event ecc{};
    ecc.eb = 30;
    ecc.kind = 1;
    ecc.payload[pad_number(2, 3)] = 0x40;
    ecc.erase_count = -1;
    EXPECT_EQ(vlx_mel_apply_event(ch, &ecc), 0);
    EXPECT_EQ(vlx_mel_add_fpga_upset(ch, 7, 1, 1, 1), 0);
    vmk_sim_clock_advance_ms(8ull * 86400 * 1000);
    EXPECT_EQ(vlx_ebmap_periodic_save(ch), 0);
    // The changes are kept in memory and in the log, the map marked dirty.
    const uint32_t all = (1u << ch->geometry.total_pads) - 1u;
    EXPECT_EQ(entry(10).good_pad_mask[1], all & ~0x4u);
    EXPECT_EQ(entry(11).good_pad_mask[2], all & ~0x10u);
    EXPECT_EQ(entry(30).good_pad_mask[2], all & ~0x8u);
    EXPECT_GT(vlx_mel_bytes(map()), 0u);
    EXPECT_EQ(vlx_ebmap_loaded_status(ch), 0);
    EXPECT_EQ(nand_ops(), 0u);
    ASSERT_NO_FATAL_FAILURE(shut_down());
    EXPECT_TRUE(read_media(media_path()) == before);
  }
}

// A power cut after each single NAND operation of a map write: the whole
// rewrite of both copies, and the append of one event to both. Every load
// afterwards finds a map, the one before the write or the one after it.
TEST_F(GoldenEbmap, PowerCutAtEveryOperationOfAMapWriteLeavesALoadableMap) {
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_EQ(vlx_ebmap_load(ch), -2);
  ASSERT_EQ(vlx_ebmap_write_locked(ch, 0), 0);
  ASSERT_EQ(user_failure(12, {{0, 1}}), 0);
  const std::vector<uint8_t> old_mel = image().mel;
  ASSERT_NO_FATAL_FAILURE(shut_down());
  const MediaFile start = read_media(media_path());

  struct Write {
    const char *name;
    std::function<void()> run;
  };
  const Write writes[] = {
      {"whole rewrite",
       [this] {
         // Held, the event changes the map in memory only; the forced write
         // then writes both copies whole.
         ASSERT_EQ(vlx_ebmap_hold_writes(ch, 1), 0);
         ASSERT_EQ(user_failure(14, {{1, 1}}), 0);
         ASSERT_EQ(vlx_ebmap_write_locked(ch, 1), 0);
         ASSERT_EQ(vlx_ebmap_hold_writes(ch, 0), 0);
       }},
      {"append", [this] { ASSERT_EQ(user_failure(14, {{1, 1}}), 0); }},
  };
  for (const Write &w : writes) {
    SCOPED_TRACE(w.name);
    // The operations of the write.
    ASSERT_NO_FATAL_FAILURE(write_media(media_path(), start));
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(vlx_ebmap_load(ch), 0);
    const uint64_t ops_before = nand_ops();
    ASSERT_NO_FATAL_FAILURE(w.run());
    const uint64_t ops = nand_ops() - ops_before;
    ASSERT_NO_FATAL_FAILURE(shut_down());
    ASSERT_GE(ops, 2u);

    for (uint64_t n = 0; n <= ops; n++) {
      SCOPED_TRACE("cut after " + std::to_string(n) + " of " + std::to_string(ops) + " operations");
      ASSERT_NO_FATAL_FAILURE(write_media(media_path(), start));
      ASSERT_NO_FATAL_FAILURE(boot());
      ASSERT_EQ(vlx_ebmap_load(ch), 0);
      nand_->power_cut_after(n);
      ASSERT_NO_FATAL_FAILURE(w.run());
      // The log as written, with this run's context records.
      const std::vector<uint8_t> new_mel = image().mel;
      ASSERT_NE(new_mel, old_mel);
      // Power back; the map is set up again from what the card holds (the
      // load starts from a reset map; the restart itself is the round trip
      // above).
      nand_->power_restore();
      ASSERT_EQ(vlx_ebmap_load(ch), 0);
      const std::vector<uint8_t> mel = image().mel;
      EXPECT_TRUE(mel == old_mel || mel == new_mel);
      const bool retired = (entry(14).good_pad_mask[1] & 0x2u) == 0;
      EXPECT_EQ(retired, mel == new_mel);
      if (n == ops) {
        EXPECT_EQ(mel, new_mel);
      }
      ASSERT_NO_FATAL_FAILURE(shut_down());
    }
  }
}


// The seed words of the map's own programs reach the card: each page of a
// copy is preceded by its write seed entries, the first chunk of the block
// (its MAC header) without a seed, the rest marked with the block's seed.
TEST_F(GoldenEbmap, SeedWordsOfEveryCopyPageReachTheCard) {
  ASSERT_NO_FATAL_FAILURE(boot());
  // The media operations with the flush-page entry, for the writes below;
  // the record the module registered comes back however the test ends.
  struct WithSeeds {
    const kelvane_media_ops *registered = kelvane_media_ops_get();
    kelvane_media_ops ops{};
    WithSeeds() {
      if (registered != nullptr) ops = *registered;
      ops.eq_flush_page = kelvane_eq_flush_page;
      kelvane_set_media_ops(&ops);
    }
    ~WithSeeds() { kelvane_set_media_ops(registered); }
  };
  {
    WithSeeds with_seeds;
    ASSERT_NE(with_seeds.registered, nullptr);
    ASSERT_EQ(vlx_ebmap_load(ch), -2);
    ASSERT_EQ(vlx_ebmap_write_locked(ch, 0), 0);
    ASSERT_EQ(user_failure(12, {{0, 1}}), 0);
  }

  // The golden card has no scrambling modes: the unit is 8 bytes, bit 15
  // stays clear. The card gives every waiting word to the next program it
  // runs, so the words are compared per block, in order.
  ASSERT_EQ(ch->scramble_modes, 0u);
  const uint32_t chunk = ch->geometry.ecc_chunk_size;
  for (uint16_t eb = 0; eb < 2; eb++) {
    SCOPED_TRACE("block " + std::to_string(eb));
    const uint16_t seed = entry(eb).seed;
    ASSERT_NE(seed, 0u);
    std::vector<uint32_t> got;
    for (const auto &w : nand_->seed_words())
      if (w.reg == 0x428 && w.placed && w.block == eb) got.push_back(w.value);
    std::vector<uint32_t> want;
    uint32_t b = 0;
    for (uint16_t page = 0; page < map()->loc[eb].next_page; page++) {
      const uint32_t len = vlx_ebmap_page_len(ch, eb, page);
      uint32_t from = b;
      if (page == 0) {
        want.push_back(chunk / 8);  // the MAC header's chunk: no seed
        from = chunk;
      }
      want.push_back(0x80000000u | ((uint32_t(from / 8 + seed) & 0x7fff) << 16) | ((b + len - from) / 8));
      b += len;
    }
    EXPECT_EQ(got, want);
  }
}

// A program that fails on a chip of a copy's block, reported by the card and
// taken through the engine's completion: the failure and pad records go to
// the log, the pad leaves the copy block, and the write goes on by
// rewriting that copy whole without the pad; after a restart both copy
// blocks load without it.
TEST_F(GoldenEbmap, FailedProgramOnACopyBlockRetiresItsPadAndRewritesTheCopy) {
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_EQ(vlx_ebmap_load(ch), -2);
  ASSERT_EQ(vlx_ebmap_write_locked(ch, 0), 0);
  const uint32_t all = (1u << ch->geometry.total_pads) - 1u;
  // Page 1 of a copy, its first log page, lies in bank 1.
  nand_->set_chip_failure(card::NandOp::Program, 0, 1, 0, 1u << 2);
  const uint64_t erased_before[2] = {erases(0), erases(1)};
  EXPECT_EQ(user_failure(12, {{0, 1}}), 0);
  nand_->clear_chip_failures();
  for (uint16_t eb = 0; eb < 2; eb++) {
    EXPECT_EQ(entry(eb).good_pad_mask[1], all & ~0x4u) << eb;
    EXPECT_EQ(entry(eb).good_pad_mask[0], all) << eb;
    EXPECT_EQ(erases(eb) - erased_before[eb], 1u) << "copy " << eb << " written again whole";
    EXPECT_EQ(map()->valid[eb], 1u);
    EXPECT_EQ(map()->rewrite[eb], 0u);
  }
  EXPECT_EQ(vlx_ebmap_loaded_status(ch), 1);
  // The log holds, for each copy block, the failure (18 bytes: one pad) and
  // the retired pads (66 bytes).
  const std::vector<uint8_t> mel = image().mel;
  int failures = 0, pads = 0;
  for (size_t at = 0; at + 4 <= mel.size();) {
    const uint16_t type = uint16_t(mel[at] | mel[at + 1] << 8), size = uint16_t(mel[at + 2] | mel[at + 3] << 8);
    ASSERT_GE(size, 4u);
    const uint16_t eb = uint16_t(mel[at + 4] | mel[at + 5] << 8);
    if (type == VLX_MEL_ECC && size == 18 && eb < 2) failures++;
    if (type == VLX_MEL_RETIRE_PADS && size == 66 && eb < 2) pads++;
    at += size;
  }
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(pads, 2);
  const MapImage want = image();

  ASSERT_NO_FATAL_FAILURE(shut_down());
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_EQ(vlx_ebmap_load(ch), 0);
  // The primary was whole again before the shadow's failure was logged:
  // the shadow holds more records, is taken, and the primary rewritten.
  EXPECT_EQ(count("map sizes differ, selected 1\n"), 1);
  const bool rewritten[2] = {true, false};
  expect_image(want, rewritten);
  EXPECT_EQ(entry(0).good_pad_mask[1], all & ~0x4u);
  EXPECT_EQ(entry(1).good_pad_mask[1], all & ~0x4u);
}

}  // namespace

namespace {

// A block's MAC header gives its seed back after a restart, and the seed
// picks the parity pad of every bank: reading the header lays out all four
// banks as they were programmed, not bank 0 alone.
TEST_F(GoldenEbmap, MacHeaderReadLaysOutEveryBankWithItsSeed) {
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_EQ(vlx_ebmap_load(ch), -2);
  ASSERT_EQ(vlx_ebmap_write_locked(ch, 0), 0);
  ASSERT_GT(ch->geometry.banks, 1u);
  const vlx_ebmap_media &m = vlx_ebmap_engine_media;
  // Blocks whose header seed moves the parity pad of some bank other than
  // bank 0 away from the layout the map holds for them.
  std::map<uint16_t, vlx_ebmap_rec> written;
  for (uint16_t eb = 10; eb < 40 && written.size() < 3; eb++) {
    const vlx_ebmap_rec before = entry(eb);
    const uint32_t len = vlx_ebmap_page_len(ch, eb, 0);
    auto *buf = static_cast<uint8_t *>(kvlx_vmalloc(len));
    ASSERT_NE(buf, nullptr);
    std::memset(buf, 0, len);
    ASSERT_EQ(vlx_ebmap_build_mac_header(ch, eb, buf), 0);
    ASSERT_EQ(m.erase(ch, eb), 0);
    EXPECT_EQ(m.program(ch, eb, 0, buf, len), 0);
    kvlx_vfree(buf, len);
    bool moved = false;
    for (uint32_t b = 1; b < ch->geometry.banks; b++)
      moved = moved || entry(eb).parity_pad[b] != before.parity_pad[b];
    if (moved) written[eb] = entry(eb);
  }
  ASSERT_EQ(written.size(), 3u) << "seeds that move a parity pad";
  ASSERT_NO_FATAL_FAILURE(shut_down());
  // The map on the media still holds the blocks' old seeds; the channel's
  // start reads every block's MAC header (taking the wear from the log's
  // headers), which lays each block out with its header's seed, and so does
  // reading it again.
  ASSERT_NO_FATAL_FAILURE(boot());
  for (const auto &[eb, want] : written) {
    SCOPED_TRACE(eb);
    for (uint32_t b = 0; b < ch->geometry.banks; b++)
      EXPECT_EQ(entry(eb).parity_pad[b], want.parity_pad[b]) << "after the channel's start, bank " << b;
    ASSERT_EQ(vlx_ebmap_read_mac_header(ch, eb), 0);
    EXPECT_EQ(entry(eb).seed, want.seed);
    for (uint32_t b = 0; b < ch->geometry.banks; b++) {
      EXPECT_EQ(entry(eb).parity_pad[b], want.parity_pad[b]) << "bank " << b;
      EXPECT_EQ(entry(eb).data_pad_mask[b], want.data_pad_mask[b]) << "bank " << b;
      EXPECT_EQ(entry(eb).raw_page_bytes[b], want.raw_page_bytes[b]) << "bank " << b;
    }
  }
}

}  // namespace
