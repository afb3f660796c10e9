// Usage and temperature history: sampling and its spacing, compaction of a
// full table, the block check, loading the newest copy from the log's
// entries on the media, the target date, range queries, the record readers
// and the dump.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ebmap_fixture.h"
#include "media/kelvane_nv.h"
#include "engine/vlx_channel_state.h"
#include "platform/kvlx_time.h"
#include "platform/vlx_state.h"
#include "media/vlx_ftl_services.h"
#include "media/vlx_ebmap.h"
#include "vmk/sim.h"

namespace {

constexpr uint32_t kChunk = 1024;  // ECC chunk of the map fixture's channel

// Fields go through the history code's own get and put, with an offset and a width in bytes; the
// width has to match the field, since a wrong one would also touch or take in its neighbour.
uint64_t rd(const uint8_t *b, uint32_t off, uint32_t n) { return kelvane_nv_get(b + off, n); }
void wr(uint8_t *b, uint32_t off, uint32_t n, uint64_t v) { kelvane_nv_put(b + off, n, v); }

// In seconds, the unit of the origin, the target date and the table times. The simulated clock
// moves only when a test advances it, so two calls without an advance in between can be compared
// exactly.
uint64_t now() { return vortel_getwallclocktime(); }

// A valid block of the current layout with empty tables.
std::vector<uint8_t> fresh_block(uint64_t seq, uint64_t origin) {
  // The zero fill leaves both table counts, the flags, the byte counters and the target date at 0.
  // Tests write only the fields they are about.
  std::vector<uint8_t> b(KELVANE_NV_BLOCK_BYTES, 0);
  wr(b.data(), KELVANE_NV_OFF_MAGIC, 4, KELVANE_NV_MAGIC);
  wr(b.data(), KELVANE_NV_OFF_TRAILER, 4, KELVANE_NV_MAGIC);
  wr(b.data(), KELVANE_NV_OFF_SEQ, 8, seq);
  wr(b.data(), KELVANE_NV_OFF_ORIGIN, 8, origin);
  wr(b.data(), KELVANE_NV_OFF_FIRST_USE, 8, origin);
  wr(b.data(), KELVANE_NV_OFF_HEADER_SIZE, 4, 128);
  // The capacities and entry sizes are the largest the block check accepts: 490 usage entries of
  // 28 bytes and 180 temperature entries of 12.
  wr(b.data(), KELVANE_NV_OFF_USAGE_CAP, 2, 490);
  wr(b.data(), KELVANE_NV_OFF_USAGE_ESIZE, 2, 28);
  wr(b.data(), KELVANE_NV_OFF_TEMP_CAP, 2, 180);
  wr(b.data(), KELVANE_NV_OFF_TEMP_ESIZE, 2, 12);
  return b;
}

// Appends at the slot the stored count points to, then raises the count. The time t is in seconds
// after the block's origin; pr, lw and pw land at 4, 12 and 20 with no padding. Nothing compares
// the count with the capacity, so a caller must stay within 490 entries.
void add_usage(std::vector<uint8_t> &b, uint32_t t, uint64_t pr, uint64_t lw, uint64_t pw) {
  const uint32_t n = uint32_t(rd(b.data(), KELVANE_NV_OFF_USAGE_COUNT, 2));
  uint8_t *e = b.data() + KELVANE_NV_OFF_USAGE + n * 28;
  wr(e, 0, 4, t);
  wr(e, 4, 8, pr);
  wr(e, 12, 8, lw);
  wr(e, 20, 8, pw);
  wr(b.data(), KELVANE_NV_OFF_USAGE_COUNT, 2, n + 1);
}

// An entry is stored by its end and its length, both in seconds, with the end relative to the
// origin: end 200 and period 100 cover 100 to 200. The four temperatures are signed bytes, and the
// casts keep the bit pattern, so -10 reads back as -10 through int8_t.
void add_temp(std::vector<uint8_t> &b, uint32_t end, uint32_t period, int8_t fmax, int8_t favg, int8_t bmax,
              int8_t bavg) {
  const uint32_t n = uint32_t(rd(b.data(), KELVANE_NV_OFF_TEMP_COUNT, 2));
  uint8_t *e = b.data() + KELVANE_NV_OFF_TEMP + n * 12;
  wr(e, 0, 4, end);
  wr(e, 4, 4, period);
  e[8] = uint8_t(fmax);
  e[9] = uint8_t(favg);
  e[10] = uint8_t(bmax);
  e[11] = uint8_t(bavg);
  wr(b.data(), KELVANE_NV_OFF_TEMP_COUNT, 2, n + 1);
}

// A history entry as the log writes it: type 0x84, version 5, its log
// sequence at 0xB0, the sector count at 0x88, the block at 200.
std::vector<uint8_t> entry_with(const std::vector<uint8_t> &block, uint64_t log_seq, uint64_t sectors) {
  // The block must fit into the entry behind its header, as the copy below takes the block's full
  // size.
  std::vector<uint8_t> e(KELVANE_NV_ENTRY_BYTES, 0);
  e[0] = KELVANE_NV_ENTRY_TYPE;
  wr(e.data(), 0x0A, 2, 5);
  wr(e.data(), 0xB0, 8, log_seq);
  wr(e.data(), 0x88, 8, sectors);
  std::memcpy(e.data() + KELVANE_NV_ENTRY_HEADER, block.data(), block.size());
  return e;
}

// The translation layer's services as these tests need them, registered
// in the record media management reaches them through: the header-area
// read reads the entry the log writes behind the MAC chunk of page 0 once
// a test switches media reading on, and a data device with the counters
// and log figure a test sets.
struct FakeFtl {
  int scan_media = 0;
  int present = 0;
  uint64_t log_written = 0, log_read = 0, data_bytes = 0;
};
// The service callbacks are plain functions without a context of their own, so their state is
// global. It outlives a test, which is why the fixture resets it both before and after each one.
FakeFtl g_ftl;

// Returns 0 with *entry pointing into the caller's buffer, or 1 for "no entry here". While
// scan_media is 0 each erase block answers 1, so a scan finds an empty card whatever the pages
// hold.
int fake_locate(vortel_channel *ch, uint8_t *buf, uint16_t eb, uint8_t **entry, int) {
  if (!g_ftl.scan_media || ch->ebmap == nullptr || ch->ebmap->media == nullptr) return 1;
  // The offset is the channel's ECC chunk size, which must equal the kChunk bytes that put_entry
  // places in front of the entry; otherwise the read would start inside the filler or the entry.
  if (ch->ebmap->media->read(ch, eb, 0, ch->geometry.ecc_chunk_size, buf, KELVANE_NV_ENTRY_BYTES, 0) != 0) return 1;
  *entry = buf;
  return 0;
}
uint64_t fake_log_bytes(vortel_channel *) { return g_ftl.present ? g_ftl.data_bytes : 0; }
// One callback serves both directions: a nonzero set stores *w and *r as the device's counters,
// zero hands the counters out. Without a device it returns -2 and leaves the arguments alone.
int fake_stats(vortel_channel *, int set, uint64_t *w, uint64_t *r) {
  if (!g_ftl.present) return -2;
  if (set) {
    g_ftl.log_written = *w;
    g_ftl.log_read = *r;
  } else {
    *w = g_ftl.log_written;
    *r = g_ftl.log_read;
  }
  return 0;
}
// The members are filled by position, so the order here must follow the declaration of the
// structure. The first two services stay null.
const vlx_ftl_services kFakeFtl = {nullptr, nullptr, fake_locate, fake_log_bytes, fake_stats};

void ftl_reads_media(int on) { g_ftl.scan_media = on; }
void ftl_data_device(int present, uint64_t written, uint64_t read, uint64_t data_bytes) {
  g_ftl.present = present;
  g_ftl.log_written = written;
  g_ftl.log_read = read;
  g_ftl.data_bytes = data_bytes;
}

class NvHistoryTest : public EbmapTest {
 protected:
  // The fake's state is cleared before it is registered, so no call through the services can see
  // values left by an earlier test.
  void SetUp() override {
    EbmapTest::SetUp();
    ftl_reads_media(0);
    ftl_data_device(0, 0, 0, 0);
    vlx_ftl_services_register(&kFakeFtl);
  }
  // Undoes SetUp in reverse: the services are withdrawn first, and the base fixture goes last.
  void TearDown() override {
    vlx_ftl_services_register(nullptr);
    ftl_reads_media(0);
    ftl_data_device(0, 0, 0, 0);
    EbmapTest::TearDown();
  }
  // Puts an entry onto the media where the log writes it: behind the MAC
  // chunk of page 0.
  void put_entry(uint16_t eb, const std::vector<uint8_t> &entry) {
    // The filler is nonzero, so a read that wrongly started at offset 0 would not look like an
    // empty entry.
    std::vector<uint8_t> page(kChunk, 0x5A);
    page.insert(page.end(), entry.begin(), entry.end());
    nand.pages[{eb, 0}] = page;
  }
  // The get takes a sample before it copies. If enough time has passed since the last entry, the
  // returned tables hold one entry more than before the call.
  std::vector<uint8_t> block(vortel_channel *ch) {
    std::vector<uint8_t> b(KELVANE_NV_BLOCK_BYTES);
    EXPECT_EQ(kelvane_nv_history_get(ch, b.data()), 0);
    return b;
  }
};

// --- Sampling ---------------------------------------------------------------------

TEST_F(NvHistoryTest, SamplesKeepTheirMinimumSpacing) {
  // The cases sit on both sides of each limit: a second temperature entry appears at 26 seconds
  // but not at 25, a second usage entry at 56 but not at 55.
  struct Case {
    uint32_t after;  // seconds after the first sample
    uint32_t usage, temps;
  } cases[] = {{25, 1, 1}, {26, 1, 2}, {55, 1, 2}, {56, 2, 2}};
  for (const Case &c : cases) {
    // A new channel for each case starts with empty tables, so the clock advanced by the earlier
    // cases has no effect on the spacing.
    vortel_channel ch{};
    ch.bus_name = "vxc3";
    // The last argument 0 leaves out the scan of the media; the history starts empty and is ready
    // for use at once.
    ASSERT_EQ(kelvane_nv_create(&ch, nullptr, 0), 0);
    EXPECT_TRUE(logged("vxc3: Skipped NV data scan"));
    EXPECT_TRUE(logged("vxc3: Init NV data"));
    ch.bytes_written = 4096;
    ch.bytes_read = 8192;
    kelvane_nv_history_serialize(&ch, 0);
    vmk_sim_clock_advance_ms(uint64_t(c.after) * 1000);
    ch.bytes_written = 12288;
    kelvane_nv_history_serialize(&ch, 0);
    std::vector<uint8_t> b(KELVANE_NV_BLOCK_BYTES);
    ASSERT_EQ(kelvane_nv_history_get(&ch, b.data()), 0);
    // The read itself samples once more at the same time: no further entry.
    EXPECT_EQ(rd(b.data(), KELVANE_NV_OFF_USAGE_COUNT, 2), c.usage) << c.after;
    EXPECT_EQ(rd(b.data(), KELVANE_NV_OFF_TEMP_COUNT, 2), c.temps) << c.after;
    // With one usage entry this is the first sample, still holding 4096; with two it is the later
    // one with 12288.
    const uint8_t *last = b.data() + KELVANE_NV_OFF_USAGE + (c.usage - 1) * 28;
    EXPECT_EQ(rd(last, 20, 8), c.usage == 1 ? 4096u : 12288u) << "physical bytes written of the last sample";
    EXPECT_EQ(rd(last, 4, 8), 8192u);
    // The counter in the block header follows the channel on each sample, even when the spacing
    // keeps a new table entry out.
    EXPECT_EQ(rd(b.data(), KELVANE_NV_OFF_PHYS_WRITTEN, 8), 12288u);
    kelvane_nv_destroy(&ch);
    EXPECT_EQ(ch.nv, nullptr);
  }
}

TEST_F(NvHistoryTest, AFullUsageTableIsCompactedOnTheFirstPass) {
  vortel_channel ch{};
  ASSERT_EQ(kelvane_nv_create(&ch, nullptr, 0), 0);
  // 490 entries 60 s apart, the last at 29340 s; the next sample at 29400 s.
  std::vector<uint8_t> b = fresh_block(3, now() - 29400);
  for (uint32_t i = 0; i < 490; i++) add_usage(b, i * 60, i, 2 * i, 3 * i);
  ASSERT_EQ(kelvane_nv_history_set(&ch, b.data()), 0);
  kelvane_nv_history_serialize(&ch, 0);
  std::vector<uint8_t> out = block(&ch);
  // The walk over the oldest 367 keeps every tenth entry until 122 are gone.
  ASSERT_EQ(rd(out.data(), KELVANE_NV_OFF_USAGE_COUNT, 2), 490u - 122u + 1u);
  // Reads the time of entry i, its first four bytes.
  auto t = [&](uint32_t i) { return rd(out.data() + KELVANE_NV_OFF_USAGE + i * 28, 0, 4); };
  // Each run of ten keeps its first entry and drops nine. Thirteen runs drop 117 (old entries 0 to
  // 129); then 130 stays and 131 to 135 go, which makes 122. Old entries 0, 10, ... 130 are the 14
  // kept, so slot 13 has 130 * 60 = 7800 = 13 * 600.
  for (uint32_t i = 0; i < 14; i++) EXPECT_EQ(t(i), i * 600u) << i;
  EXPECT_EQ(t(14), 8160u) << "the unwalked tail follows the kept entries";
  EXPECT_EQ(rd(out.data() + KELVANE_NV_OFF_USAGE + 14 * 28, 20, 8), 3u * 136u) << "entries move whole";
  // Old entry 136 moved to slot 14, so the tail shifted down by 122 and old entry 489 ends up in
  // slot 367.
  EXPECT_EQ(t(367), 29340u);
  EXPECT_EQ(t(368), 29400u) << "the new sample after the compacted table";
  EXPECT_EQ(t(369), 0u) << "freed slots are zeroed";
  kelvane_nv_destroy(&ch);
}

TEST_F(NvHistoryTest, AFullTemperatureTableFoldsShortNeighbours) {
  vortel_channel ch{};
  ASSERT_EQ(kelvane_nv_create(&ch, nullptr, 0), 0);
  // The last loaded entry ends at 18000 seconds and the clock stands at 18100, far enough on for a
  // new temperature sample that needs a slot in the full table.
  std::vector<uint8_t> b = fresh_block(3, now() - 180 * 100 - 100);
  // 180 entries of 100 s each: pairs whose periods sum below 600 s fold.
  for (uint32_t i = 0; i < 180; i++) add_temp(b, (i + 1) * 100, 100, int8_t(40 + i % 7), int8_t(-3 - int(i % 2)), 30, 20);
  ASSERT_EQ(kelvane_nv_history_set(&ch, b.data()), 0);
  kelvane_nv_history_serialize(&ch, 0);
  std::vector<uint8_t> out = block(&ch);
  const uint32_t n = uint32_t(rd(out.data(), KELVANE_NV_OFF_TEMP_COUNT, 2));
  // Folding stops after 45 entries are gone, as the count shows; one slot is then taken by the new
  // sample.
  EXPECT_EQ(n, 180u - 45u + 1u);
  // Entry 0 grows to 500 seconds and stops there, because a fifth fold would make 600, which is no
  // longer below the limit. Its end moves to 500 along with the period, so it still starts at 0.
  const uint8_t *e0 = out.data() + KELVANE_NV_OFF_TEMP;
  // Entry 0 took entries 1 to 4 (periods 100 + 100 ... stay below 600).
  EXPECT_EQ(rd(e0, 0, 4), 500u);
  EXPECT_EQ(rd(e0, 4, 4), 500u);
  // Entries 0 to 4 have the maxima 40, 41, 42, 43 and 44.
  EXPECT_EQ(int8_t(e0[8]), 44) << "the larger maximum";
  // Averages fold pairwise, rounded towards zero: (-3 + -4) / 2 = -3, ...
  EXPECT_EQ(int8_t(e0[9]), -3);
  kelvane_nv_destroy(&ch);
}

// --- Block check -----------------------------------------------------------------

TEST_F(NvHistoryTest, BlockCheckRefusesWhatCouldOverrunTheTables) {
  struct Case {
    const char *what;
    uint32_t off, bytes;
    uint64_t value;
    int ok;
  } cases[] = {
      {"valid", KELVANE_NV_OFF_SEQ, 8, 5, 1},
      {"foreign magic", KELVANE_NV_OFF_MAGIC, 4, 0xC0FFEF06u, 0},
      {"no sequence", KELVANE_NV_OFF_SEQ, 8, ~0ull, 0},
      {"bytes over the limit", KELVANE_NV_OFF_PHYS_READ, 8, KELVANE_NV_BYTE_LIMIT + 1, 0},
      {"bytes at the limit", KELVANE_NV_OFF_LOG_READ, 8, KELVANE_NV_BYTE_LIMIT, 1},
      {"reserved flag", KELVANE_NV_OFF_FLAGS, 4, 0x10, 0},
      {"usage count over capacity", KELVANE_NV_OFF_USAGE_COUNT, 2, 491, 0},
      {"usage capacity 491", KELVANE_NV_OFF_USAGE_CAP, 2, 491, 0},
      {"usage capacity 100", KELVANE_NV_OFF_USAGE_CAP, 2, 100, 1},
      {"temperature capacity 181", KELVANE_NV_OFF_TEMP_CAP, 2, 181, 0},
      {"usage entry size 29", KELVANE_NV_OFF_USAGE_ESIZE, 2, 29, 0},
      {"temperature entry size 11", KELVANE_NV_OFF_TEMP_ESIZE, 2, 11, 0},
      {"header size 256", KELVANE_NV_OFF_HEADER_SIZE, 4, 256, 0},
  };
  // Each case changes a single field of a valid block, so a refusal can only come from that field.
  // The limits are inclusive: the byte limit itself passes and one more fails, and a capacity
  // below the maximum, such as 100, is accepted.
  for (const Case &c : cases) {
    std::vector<uint8_t> b = fresh_block(1, 1000);
    wr(b.data(), c.off, c.bytes, c.value);
    EXPECT_EQ(kelvane_nv_block_check(b.data()), c.ok) << c.what;
  }
  // The first layout has no tables: its table fields are not looked at.
  std::vector<uint8_t> v1 = fresh_block(1, 1000);
  wr(v1.data(), KELVANE_NV_OFF_MAGIC, 4, KELVANE_NV_MAGIC_V1);
  // 9999 would be refused in the current layout, where the limit is 490.
  wr(v1.data(), KELVANE_NV_OFF_USAGE_CAP, 2, 9999);
  EXPECT_EQ(kelvane_nv_block_check(v1.data()), 1);
}

TEST_F(NvHistoryTest, SettingAForgedBlockIsRefusedAndChangesNothing) {
  vortel_channel ch{};
  std::vector<uint8_t> good = fresh_block(9, now());
  EXPECT_EQ(kelvane_nv_history_set(&ch, good.data()), -14) << "no buffer";
  EXPECT_TRUE(logged("active history buffer null, skipped setting the new data."));
  ASSERT_EQ(kelvane_nv_create(&ch, nullptr, 0), 0);
  std::vector<uint8_t> forged = fresh_block(9, now());
  wr(forged.data(), KELVANE_NV_OFF_USAGE_CAP, 2, 2000);
  // The count of 1500 agrees with the forged capacity of 2000, so comparing the two with each
  // other would not catch it. The refusal has to come from the fixed limit.
  wr(forged.data(), KELVANE_NV_OFF_USAGE_COUNT, 2, 1500);
  EXPECT_EQ(kelvane_nv_history_set(&ch, forged.data()), -22);
  EXPECT_EQ(rd(block(&ch).data(), KELVANE_NV_OFF_USAGE_CAP, 2), 490u);
  wr(good.data(), KELVANE_NV_OFF_PHYS_WRITTEN, 8, 777);
  EXPECT_EQ(kelvane_nv_history_set(&ch, good.data()), 0);
  EXPECT_EQ(ch.bytes_written, 777u) << "the channel's counter follows the block";
  kelvane_nv_destroy(&ch);
}

// --- Loading from the media -----------------------------------------------------------

TEST_F(NvHistoryTest, LoadTakesTheNewestValidCopy) {
  // Describes one copy on the media. The block's sequence decides which block is loaded, while
  // log_seq decides separately whose entry header is adopted.
  struct Copy {
    uint16_t eb;
    uint32_t magic;
    uint64_t seq;
    uint64_t log_seq;
    bool forged;  // claims a larger usage table
  };
  // The expected seq and sectors are compared only when rc is 0. The first-layout case separates
  // the two choices: the block comes from erase block 1 (sequence 4 over 3), the header from erase
  // block 4 (log sequence 2 over 1).
  struct Case {
    const char *what;
    std::vector<Copy> copies;
    int rc;
    uint64_t seq;  // of the loaded block
    uint64_t sectors;  // of the adopted entry header (log sequence wins)
  } cases[] = {
      {"highest sequence", {{1, KELVANE_NV_MAGIC, 5, 10, false}, {2, KELVANE_NV_MAGIC, 9, 30, false},
                            {3, KELVANE_NV_MAGIC, 7, 20, false}}, 0, 9, 2},
      {"forged copy skipped", {{1, KELVANE_NV_MAGIC, 5, 10, false}, {2, KELVANE_NV_MAGIC, 50, 90, true}}, 0, 5, 1},
      {"first layout beats a lower sequence", {{1, KELVANE_NV_MAGIC_V1, 4, 1, false}, {4, KELVANE_NV_MAGIC, 3, 2, false}},
       0, 4, 4},
      {"second layout alone", {{2, KELVANE_NV_MAGIC_V2, 8, 5, false}}, -2, 0, 2},
      {"nothing", {}, -2, 0, 0},
  };
  for (const Case &c : cases) {
    // Pages and log are emptied for each case, so neither a copy nor a message of the previous
    // case can satisfy this one.
    nand.pages.clear();
    vmk_sim_log_clear();
    for (const Copy &cp : c.copies) {
      std::vector<uint8_t> b = fresh_block(cp.seq, 1000);
      wr(b.data(), KELVANE_NV_OFF_MAGIC, 4, cp.magic);
      wr(b.data(), KELVANE_NV_OFF_TRAILER, 4, cp.magic);
      // The erase block number goes into the written bytes, and below into the sector count too.
      // These two values tell which copy the block and the header were taken from.
      wr(b.data(), KELVANE_NV_OFF_PHYS_WRITTEN, 8, 100 + cp.eb);
      wr(b.data(), KELVANE_NV_OFF_ATTACH_SECS, 4, 1234);  // beyond the first layout's fields
      add_usage(b, 5, 1, 2, 3);
      if (cp.forged) wr(b.data(), KELVANE_NV_OFF_USAGE_CAP, 2, 600);
      put_entry(cp.eb, entry_with(b, cp.log_seq, cp.eb));
    }
    // Entries of another type or an old entry version never count.
    std::vector<uint8_t> other = entry_with(fresh_block(99, 1), 99, 99);
    // With sequence 99 in both places this entry would win every choice if its type were ignored.
    other[0] = 0x83;
    put_entry(5, other);
    TestChannel t;
    ASSERT_EQ(t.create_rc, 0);
    t.ch.ebmap_upgrade_check = 0;
    ftl_reads_media(1);
    // Creating without a scan lets the load run on its own below, so its return code can be
    // checked directly.
    ASSERT_EQ(kelvane_nv_create(&t.ch, nullptr, 0), 0);  // the state, without a scan
    const int rc = kelvane_nv_load(&t.ch);
    EXPECT_EQ(rc, c.rc) << c.what;
    EXPECT_TRUE(logged("No leb map for NV data scan.")) << c.what;
    EXPECT_FALSE(logged("NV data version problem")) << c.what;
    // The channel's buffer has the shape of a log entry: the entry header first, the block behind
    // it.
    const uint8_t *blk = t.ch.nv->buf + KELVANE_NV_ENTRY_HEADER;
    const uint8_t *hdr = t.ch.nv->buf;
    if (c.rc == 0) {
      EXPECT_EQ(rd(blk, KELVANE_NV_OFF_SEQ, 8), c.seq) << c.what;
      // A first-layout block is converted on loading: both magics become the current one, and the
      // fields it lacked take their defaults, an empty usage table with capacity 490 among them.
      EXPECT_EQ(rd(blk, KELVANE_NV_OFF_MAGIC, 4), KELVANE_NV_MAGIC) << c.what;
      EXPECT_EQ(rd(blk, KELVANE_NV_OFF_TRAILER, 4), KELVANE_NV_MAGIC) << c.what;
      // Sequence 4 occurs only in the case whose winning block has the first layout.
      const bool v1 = c.seq == 4;
      EXPECT_EQ(rd(blk, KELVANE_NV_OFF_PHYS_WRITTEN, 8), 100u + (v1 ? 1 : c.seq == 9 ? 2 : 1)) << c.what;
      EXPECT_EQ(rd(blk, KELVANE_NV_OFF_ATTACH_SECS, 4), v1 ? 0u : 1234u) << "the first layout keeps 0x34 bytes";
      EXPECT_EQ(rd(blk, KELVANE_NV_OFF_USAGE_COUNT, 2), v1 ? 0u : 1u) << c.what;
      EXPECT_EQ(rd(blk, KELVANE_NV_OFF_USAGE_CAP, 2), 490u) << c.what;
      EXPECT_EQ(rd(hdr, 0x88, 8), c.sectors) << "entry header of the largest log sequence: " << c.what;
    }
    kelvane_nv_destroy(&t.ch);
  }
}

TEST_F(NvHistoryTest, InitialisationAdoptsTheStoredHistoryAndMergesTheCounters) {
  std::vector<uint8_t> b = fresh_block(41, 5000);
  wr(b.data(), KELVANE_NV_OFF_PHYS_WRITTEN, 8, 1000000);
  wr(b.data(), KELVANE_NV_OFF_PHYS_READ, 8, 2000000);
  wr(b.data(), KELVANE_NV_OFF_FLAGS, 4, KELVANE_NV_FLAG_FRESH | KELVANE_NV_FLAG_BYPASS);
  wr(b.data(), KELVANE_NV_OFF_TARGET, 8, 0);
  put_entry(2, entry_with(b, 7, 1));
  TestChannel t;
  t.ch.ebmap_upgrade_check = 0;
  ftl_reads_media(1);
  // Bytes the channel counted before the history was loaded. They must be added to the stored
  // totals and not be overwritten: 1000000 + 300 and 2000000 + 400.
  t.ch.bytes_written = 300;
  t.ch.bytes_read = 400;
  ASSERT_EQ(kelvane_nv_create(&t.ch, nullptr, 1), 0);
  EXPECT_FALSE(logged("No NV data available"));
  std::vector<uint8_t> out = block(&t.ch);
  // The history carries on one above the loaded sequence of 41, so the next copy written beats the
  // one on the media.
  EXPECT_EQ(rd(out.data(), KELVANE_NV_OFF_SEQ, 8), 42u);
  EXPECT_EQ(t.ch.bytes_written, 1000300u);
  EXPECT_EQ(t.ch.bytes_read, 2000400u);
  EXPECT_EQ(rd(out.data(), KELVANE_NV_OFF_PHYS_WRITTEN, 8), 1000300u);
  EXPECT_EQ(rd(out.data(), KELVANE_NV_OFF_FLAGS, 4), uint64_t(KELVANE_NV_FLAG_BYPASS)) << "a loaded block is not fresh";
  // The stored target of 0 means none was set; it is replaced by the first use, 5000 here, plus
  // three years.
  EXPECT_EQ(rd(out.data(), KELVANE_NV_OFF_TARGET, 8), 5000u + KELVANE_NV_THREE_YEARS) << "default target";
  EXPECT_EQ(kelvane_nv_flags_test(&t.ch, KELVANE_NV_FLAG_BYPASS), 1);
  kelvane_nv_destroy(&t.ch);
}

TEST_F(NvHistoryTest, AFreshCardStartsAFreshHistory) {
  TestChannel t;
  t.ch.ebmap_upgrade_check = 0;
  // The scan is asked for but finds no entry. That is not an error: creation still returns 0 and
  // starts at sequence 1.
  ASSERT_EQ(kelvane_nv_create(&t.ch, nullptr, 1), 0);
  EXPECT_TRUE(logged("vxc7: No NV data available"));
  EXPECT_TRUE(logged("vxc7: Init NV data"));
  std::vector<uint8_t> out = block(&t.ch);
  EXPECT_EQ(rd(out.data(), KELVANE_NV_OFF_SEQ, 8), 1u);
  EXPECT_EQ(rd(out.data(), KELVANE_NV_OFF_FIRST_USE, 8), rd(out.data(), KELVANE_NV_OFF_ORIGIN, 8));
  kelvane_nv_destroy(&t.ch);
  // A split pending keeps the error line out.
  vmk_sim_log_clear();
  TestChannel u;
  u.ch.ebmap_upgrade_check = 0;
  // Without this flag the same empty card logs the missing history, as the first half of the test
  // shows.
  u.ch.split_pending = 1;
  ASSERT_EQ(kelvane_nv_create(&u.ch, nullptr, 1), 0);
  EXPECT_FALSE(logged("No NV data available"));
  EXPECT_FALSE(logged("No leb map for NV data scan"));
  EXPECT_TRUE(logged("Init NV data"));
  kelvane_nv_destroy(&u.ch);
}

// --- Stamping ----------------------------------------------------------------------------

TEST_F(NvHistoryTest, StampCopiesTheBlockAndAdoptsTheFirstEntry) {
  vortel_channel ch{};
  ASSERT_EQ(kelvane_nv_create(&ch, nullptr, 0), 0);
  // The 0xEE filler shows whether the stamp wrote to the entry at all.
  std::vector<uint8_t> old_entry(KELVANE_NV_ENTRY_BYTES, 0xEE);
  wr(old_entry.data(), 0x0A, 2, 3);
  kelvane_nv_stamp(&ch, old_entry.data(), 1);
  EXPECT_EQ(old_entry[KELVANE_NV_ENTRY_HEADER], 0xEE) << "entry version 3 carries no history";
  std::vector<uint8_t> e(KELVANE_NV_ENTRY_BYTES, 0);
  wr(e.data(), 0x0A, 2, 4);
  wr(e.data(), 0x88, 8, 4242);
  // The refused stamp above used up no sequence number, so this block still carries 1 and the next
  // stamp 2.
  kelvane_nv_stamp(&ch, e.data(), 1);
  EXPECT_EQ(rd(e.data() + KELVANE_NV_ENTRY_HEADER, KELVANE_NV_OFF_MAGIC, 4), KELVANE_NV_MAGIC);
  EXPECT_EQ(rd(e.data() + KELVANE_NV_ENTRY_HEADER, KELVANE_NV_OFF_SEQ, 8), 1u);
  // The parameters mix two sources: the entry version and sector count come from the header of the
  // stamped entry, the fresh flag from the history.
  uint8_t params[48];
  ASSERT_EQ(kelvane_nv_get_format_params(&ch, params), 0);
  EXPECT_EQ(rd(params, 0x00, 2), 4u);
  EXPECT_EQ(rd(params, 0x08, 8), 4242u);
  EXPECT_EQ(rd(params, 0x25, 1), 1u) << "fresh flag";
  kelvane_nv_stamp(&ch, e.data(), 0);
  EXPECT_EQ(rd(e.data() + KELVANE_NV_ENTRY_HEADER, KELVANE_NV_OFF_SEQ, 8), 2u);
  kelvane_nv_destroy(&ch);
}

// --- Target date, flags ---------------------------------------------------------------------

TEST_F(NvHistoryTest, TargetDateRules) {
  vortel_channel ch{};
  // The setter returns 1 when it took the date and 0 when it refused it.
  EXPECT_EQ(kelvane_nv_set_target_date(&ch, now() + 100), 0) << "no history";
  ASSERT_EQ(kelvane_nv_create(&ch, nullptr, 0), 0);
  const uint64_t first = now();
  EXPECT_EQ(kelvane_nv_get_target_date(&ch), first + KELVANE_NV_THREE_YEARS);
  // A date of 0 asks for the default of first use plus three years. It is refused as long as the
  // clock still equals the first use, and accepted after the advance below.
  EXPECT_EQ(kelvane_nv_set_target_date(&ch, 0), 0) << "now is not past the first use";
  vmk_sim_clock_advance_ms(10000);
  const uint64_t t = now();
  // The date must lie strictly between now and now plus six years: t + 1 is the earliest accepted,
  // t + six years - 1 the latest.
  struct Case {
    uint64_t date;
    int rc;
  } cases[] = {{first, 0}, {t, 0}, {t + 1, 1}, {t + KELVANE_NV_SIX_YEARS - 1, 1}, {t + KELVANE_NV_SIX_YEARS, 0}};
  for (const Case &c : cases) {
    const uint64_t before = kelvane_nv_get_target_date(&ch);
    EXPECT_EQ(kelvane_nv_set_target_date(&ch, c.date), c.rc) << c.date - first;
    // A refused date leaves the previous target in place.
    EXPECT_EQ(kelvane_nv_get_target_date(&ch), c.rc ? c.date : before);
  }
  EXPECT_EQ(kelvane_nv_set_target_date(&ch, 0), 1);
  EXPECT_EQ(kelvane_nv_get_target_date(&ch), first + KELVANE_NV_THREE_YEARS);
  // A block without a first use takes no default.
  std::vector<uint8_t> b = fresh_block(2, 1);
  wr(b.data(), KELVANE_NV_OFF_FIRST_USE, 8, 0);
  ASSERT_EQ(kelvane_nv_history_set(&ch, b.data()), 0);
  EXPECT_EQ(kelvane_nv_set_target_date(&ch, 0), 0);
  // Governor flags.
  EXPECT_EQ(kelvane_nv_governor_set(&ch, KELVANE_NV_FLAG_BYPASS), 1);
  EXPECT_EQ(kelvane_nv_flags_test(&ch, KELVANE_NV_FLAG_BYPASS), 1);
  EXPECT_EQ(kelvane_nv_governor_clear(&ch, KELVANE_NV_FLAG_BYPASS), 1);
  EXPECT_EQ(kelvane_nv_flags_test(&ch, KELVANE_NV_FLAG_BYPASS), 0);
  EXPECT_EQ(kelvane_nv_flags_write(&ch, 6), 1);
  EXPECT_EQ(kelvane_nv_flags_read(&ch), 6u);
  kelvane_nv_destroy(&ch);
  // Without a history the flags read as 0 and a change is refused with 0.
  EXPECT_EQ(kelvane_nv_flags_read(&ch), 0u);
  EXPECT_EQ(kelvane_nv_governor_set(&ch, 1), 0) << "not valid after freeing";
}

// --- Queries and readers --------------------------------------------------------------------

class NvRangeTest : public NvHistoryTest {
 protected:
  vortel_channel ch{};
  uint64_t origin = 0;
  void SetUp() override {
    NvHistoryTest::SetUp();
    ASSERT_EQ(kelvane_nv_create(&ch, nullptr, 0), 0);
    // The origin lies 100000 seconds back, far beyond the last table entry at 540, so a sample
    // taken during a test shows up clearly as an extra entry.
    origin = now() - 100000;
    std::vector<uint8_t> b = fresh_block(2, origin);
    // The thousands digit names the quantity and the last digit the entry: 3002 is the physical
    // bytes written of entry 2.
    for (uint32_t i = 0; i < 10; i++) add_usage(b, 60 * i, 1000 + i, 2000 + i, 3000 + i);
    // Entry i covers 100 * i to 100 * (i + 1). The negative averages check that the sign survives
    // the way through the records.
    for (uint32_t i = 0; i < 4; i++) add_temp(b, 100 * (i + 1), 100, int8_t(50 + i), int8_t(-10 - int(i)), 30, 25);
    ASSERT_EQ(kelvane_nv_history_set(&ch, b.data()), 0);
  }
  void TearDown() override {
    // The history is freed while the services are still registered; the base TearDown withdraws
    // them.
    kelvane_nv_destroy(&ch);
    NvHistoryTest::TearDown();
  }
};

TEST_F(NvRangeTest, HeaderAnswersEachTypesRange) {
  // 0 and 6 lie just outside the header query's types. The readers below count from 0 instead,
  // where 5 is already refused.
  for (uint32_t bad : {0u, 6u}) {
    vmk_sim_log_clear();
    kelvane_nv_query q{bad, 0, 0, 0, 0};
    EXPECT_EQ(kelvane_nv_history_header(&ch, &q), -22);
    EXPECT_NE(vmk_sim_log_find(("Unknown history type " + std::to_string(bad)).c_str(), 0), size_t(-1));
  }
  kelvane_nv_query q{2, origin + 90, origin + 300, 0, 0};
  ASSERT_EQ(kelvane_nv_history_header(&ch, &q), 0);
  // Still the 10 loaded entries: unlike the get and the dump, this query adds no sample.
  EXPECT_EQ(q.entries, 10u);
  EXPECT_EQ(q.in_range, 4u) << "120, 180, 240, 300";
  // The query's bounds are replaced by the times of the first and last entry found: 90 becomes
  // 120, while 300 stays because the end is inclusive.
  EXPECT_EQ(q.start, origin + 120);
  EXPECT_EQ(q.end, origin + 300);
  // An end of 0 leaves the range open. Temperature entries are matched by their start, so the one
  // covering 100 to 200 is left out although 150 falls inside it; the returned end is where the
  // last entry ends.
  kelvane_nv_query t{5, origin + 150, 0, 0, 0};
  ASSERT_EQ(kelvane_nv_history_header(&ch, &t), 0);
  EXPECT_EQ(t.entries, 4u);
  EXPECT_EQ(t.in_range, 2u) << "entries starting at 200 and 300";
  EXPECT_EQ(t.start, origin + 200);
  EXPECT_EQ(t.end, origin + 400);
  kelvane_nv_query none{1, origin + 700, origin + 600, 0, 0};
  // A reversed range is answered with a count of 0 and is not an error.
  ASSERT_EQ(kelvane_nv_history_header(&ch, &none), 0);
  EXPECT_EQ(none.in_range, 0u) << "start after end";
}

TEST_F(NvRangeTest, ReaderHonoursTheLimitAndContinues) {
  kelvane_nv_record recs[16];
  uint64_t s = 0, e = 0;
  uint32_t rem = 0;
  // Physical bytes written (kind 1) of the whole table, three at a time.
  std::memset(recs, 0xCC, sizeof(recs));
  // Start and end are both input and output. After three of ten entries they span the remaining
  // seven, so passing them back unchanged reads on from there without a gap or a repeat.
  ASSERT_EQ(kelvane_nv_history_read_type1(&ch, &s, &e, &rem, recs, 3), 3);
  EXPECT_EQ(rem, 7u);
  EXPECT_EQ(s, origin + 180) << "the next entry's time";
  EXPECT_EQ(e, origin + 540);
  EXPECT_EQ(recs[0].a, origin);
  EXPECT_EQ(recs[2].b, 3002u);
  // The usage readers clear the temperature fields; the buffer was filled with 0xCC before, so
  // this 0 was written by the reader.
  EXPECT_EQ(recs[2].max, 0);
  EXPECT_EQ(recs[3].a, 0xCCCCCCCCCCCCCCCCull) << "nothing past the limit";
  ASSERT_EQ(kelvane_nv_history_read_type1(&ch, &s, &e, &rem, recs, 16), 7);
  EXPECT_EQ(rem, 0u);
  EXPECT_EQ(recs[0].b, 3003u);
  // Values of the other usage kinds.
  s = e = 0;
  ASSERT_EQ(kelvane_nv_history_read_type0(&ch, &s, &e, &rem, recs, 1), 1);
  EXPECT_EQ(recs[0].b, 1000u);
  s = e = 0;
  ASSERT_EQ(kelvane_nv_history_read_type2(&ch, &s, &e, &rem, recs, 1), 1);
  EXPECT_EQ(recs[0].b, 2000u);
  // Temperatures: start, end, maximum and average of the FPGA or the board.
  s = e = 0;
  ASSERT_EQ(kelvane_nv_history_read_type3(&ch, &s, &e, &rem, recs, 16), 4);
  EXPECT_EQ(recs[1].a, origin + 100);
  EXPECT_EQ(recs[1].b, origin + 200);
  EXPECT_EQ(recs[1].max, 51);
  EXPECT_EQ(recs[1].avg, -11);
  s = e = 0;
  ASSERT_EQ(kelvane_nv_history_read_type4(&ch, &s, &e, &rem, recs, 2), 2);
  EXPECT_EQ(recs[0].max, 30);
  EXPECT_EQ(recs[0].avg, 25);
  EXPECT_EQ(s, origin + 200) << "the next entry's start";
  // An empty range, a bad kind.
  s = origin + 10000;
  e = 0;
  // The last loaded entry is at 540, so nothing is found. A sample taken by the reader at origin +
  // 100000 would fall into this open range, so the result also shows that reading adds none.
  EXPECT_EQ(kelvane_nv_history_read_type0(&ch, &s, &e, &rem, recs, 4), -34);
  EXPECT_EQ(kelvane_nv_history_read(&ch, 5, &s, &e, &rem, recs, 4), -22);
  // A huge limit allocates for what is in range only.
  s = e = 0;
  // Room for exactly the ten entries in range, although the limit passed is far larger.
  std::vector<kelvane_nv_record> big(10);
  EXPECT_EQ(kelvane_nv_history_read_type0(&ch, &s, &e, &rem, big.data(), 0x7fffffffu), 10);
}

TEST_F(NvRangeTest, DumpLogsEveryField) {
  // The dump reads the block as the read request does, sampling first.
  kelvane_nv_dump(&ch);
  // The counts are one above what was loaded, 10 + 1 and 4 + 1, while the loaded entries keep
  // their index and values.
  for (const char *line : {"NV data header:", " -- physical bytes written 0", " -- nv header size 128",
                           "Historical usage table (11 entries, max 490 esize 28):",
                           " -- entry 9: t 540, pw 3009, lw 2009, r 1009",
                           "Historical temperature table (5 entries, max 180 esize 12):",
                           " -- entry 0: t 100, p 100, fpga max 50, fpga avg -10, brd max 30, brd avg 25"})
    EXPECT_TRUE(logged(line)) << line;
  vortel_channel none{};
  kelvane_nv_dump(&none);
  EXPECT_TRUE(logged("Error reading in-memory historical data for debug."));
}

TEST_F(NvHistoryTest, AttachedDataDeviceCountersAndAttachTime) {
  vortel_channel ch{};
  // The client state has to be initialised before the history uses it, and it is destroyed only
  // after the history is freed.
  vlx_state_init(&ch.client_state, VLX_CLIENT_ATTACHING, "vlx_clnt_state");
  ch.client_kind = 1;
  ASSERT_EQ(kelvane_nv_create(&ch, nullptr, 0), 0);
  std::vector<uint8_t> b = fresh_block(2, now());
  wr(b.data(), KELVANE_NV_OFF_LOG_WRITTEN, 8, 111);
  wr(b.data(), KELVANE_NV_OFF_LOG_READ, 8, 222);
  wr(b.data(), KELVANE_NV_OFF_ATTACH_SECS, 4, 50);
  ASSERT_EQ(kelvane_nv_history_set(&ch, b.data()), 0);
  // The device appears with both counters at 0, so the 111 and 222 read back below can only come
  // from the restore.
  ftl_data_device(1, 0, 0, 4096 * 10);
  kelvane_nv_restore_counters(&ch);
  uint64_t lw = 0, lr = 0;
  ASSERT_EQ(vlx_data_device_stats_read(&ch, &lw, &lr), 0);
  EXPECT_EQ(lw, 111u);
  EXPECT_EQ(lr, 222u);
  ch.client_state.state = VLX_CLIENT_ATTACHED;
  // The device's counters move on from the restored values; the serialisation below must pick up
  // these and not keep the 111 and 222 in the block.
  ftl_data_device(1, 500, 600, 4096 * 10);
  vmk_sim_clock_advance_ms(30000);
  kelvane_nv_usage u{};
  ASSERT_EQ(kelvane_nv_get_usage(&ch, &u), 0);
  // The 50 seconds stored in the block plus the 30 that passed while attached.
  EXPECT_EQ(u.attach_secs, 80u);
  kelvane_nv_history_serialize(&ch, 1);
  std::vector<uint8_t> out = block(&ch);
  EXPECT_EQ(rd(out.data(), KELVANE_NV_OFF_LOG_WRITTEN, 8), 500u);
  EXPECT_EQ(rd(out.data(), KELVANE_NV_OFF_LOG_READ, 8), 600u);
  ch.client_state.state = VLX_CLIENT_DETACHING;
  ch.bytes_written = 7;
  kelvane_nv_history_serialize(&ch, 0);
  // Looks into the channel's buffer directly, because a get would sample again first. The expected
  // value is the channel's 7 bytes plus the 10 * 4096 = 40960 the log service reports.
  EXPECT_EQ(rd(ch.nv->buf + KELVANE_NV_ENTRY_HEADER, KELVANE_NV_OFF_PHYS_WRITTEN, 8), 7u + 40960u)
      << "the log's data bytes at detach";
  kelvane_nv_destroy(&ch);
  vlx_state_destroy(&ch.client_state);
}

}  // namespace
