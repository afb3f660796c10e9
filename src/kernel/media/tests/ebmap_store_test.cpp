// The LEB map on the media: placement of the copies, round trips through a
// set-up of the channel again over the same NAND, the choice between
// disagreeing copies, the write rules, power cuts at every operation, a map
// that was never loaded, and the virtual-controller check.
#include "ebmap_fixture.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include "engine/vlx_mac.h"

namespace {

using StoreTest = EbmapTest;

std::vector<uint8_t> entries_bytes(TestChannel &t)
{
    const auto *b = reinterpret_cast<const uint8_t *>(t.map()->entries);
    return std::vector<uint8_t>(b, b + t.map()->entry_count * sizeof(vlx_ebmap_rec));
}

vlx_mel_event kind5(uint32_t eb, std::initializer_list<uint32_t> pads)
{
    vlx_mel_event ev{};
    ev.eb = eb;
    ev.kind = 5;
    std::memset(ev.payload, 0xff, sizeof(ev.payload));
    for (uint32_t p : pads) {
        ev.payload[2 * p] = (uint8_t)eb;
        ev.payload[2 * p + 1] = 0;
    }
    ev.erase_count = -1;
    std::memcpy(ev.text[0], "user", 4);
    return ev;
}

uint32_t programs(const MemNand &n, uint16_t eb)
{
    auto it = n.programs.find(eb);
    return it == n.programs.end() ? 0 : it->second;
}

uint32_t erases(const MemNand &n, uint16_t eb)
{
    auto it = n.erases.find(eb);
    return it == n.erases.end() ? 0 : it->second;
}

void patch32(MemNand &n, uint16_t eb, uint32_t header_offset, uint32_t v)
{
    auto &pg = n.pages.at({eb, 0});
    for (int i = 0; i < 4; i++)
        pg[1024 + header_offset + i] = (uint8_t)(v >> (8 * i));
}

// Damage to a copy's log that leaves every record readable: a four-byte
// record its writer never wrote ahead of the first one, which its trailer
// does not count.
void add_uncounted_record(MemNand &n, uint16_t eb)
{
    auto &pg = n.pages.at({eb, 1});
    ASSERT_EQ(0xff, pg.back());
    pg.insert(pg.begin(), {0x02, 0x00, 0x04, 0x00});
    pg.resize(pg.size() - 4);
}

// A written map with a few events behind it.
void write_with_events(TestChannel &t)
{
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    vlx_mel_event ev = kind5(3, {2, 9});
    ASSERT_EQ(0, vlx_mel_apply_event(&t.ch, &ev));
    ASSERT_EQ(0, vlx_mel_add_fpga_upset(&t.ch, 0xabc, 1, 2, 3));
}

// A map whose copy 0 has a failed pad of its own block: its header says so.
void write_with_copy0_pad_failed(TestChannel &t)
{
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    vlx_mel_event ev = kind5(0, {3});
    ASSERT_EQ(0, vlx_mel_apply_event(&t.ch, &ev));
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 1));
}

// A load that refuses leaves the map as a fresh channel has it (entries,
// log, not loaded) and the media as they were, wherever it stops: before
// either log is read, or after one copy's log was replayed whole and the
// other copy, whose block lies outside the channel, cannot be written.
TEST_F(StoreTest, ARefusedLoadLeavesNoPartOfTheMediaInTheMap)
{
    struct Case {
        const char *name;
        void (*write)(TestChannel &t);
        void (*spoil)(MemNand &n);
        const char *line;
    };
    const Case cases[] = {
        {"neither log can be read", write_with_copy0_pad_failed,
         [](MemNand &n) {
             n.read_fail[{0, 1}] = -5;
             n.read_fail[{1, 1}] = -5;
         },
         "failed to read either copy of the LEB map."},
        {"the only readable copy's log holds a record its trailer does not count", write_with_events,
         [](MemNand &n) {
             n.pages.erase({1, 0});
             add_uncounted_record(n, 0);
         },
         "media event log of LEB copy 0 holds 8 records, its trailer counts 7."},
    };
    std::vector<uint8_t> clean;
    {
        TestChannel fresh;
        clean = entries_bytes(fresh);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        nand = MemNand{};
        {
            TestChannel t;
            ASSERT_NO_FATAL_FAILURE(c.write(t));
        }
        c.spoil(nand);
        const auto media = nand.pages;
        vmk_sim_log_clear();
        TestChannel t;
        EXPECT_NE(0, vlx_ebmap_load(&t.ch));
        EXPECT_TRUE(logged(c.line)) << c.line;
        EXPECT_EQ(0, vlx_ebmap_loaded_status(&t.ch));
        EXPECT_EQ(entries_bytes(t), clean);
        EXPECT_TRUE(t.mel().empty());
        EXPECT_TRUE(nand.pages == media);
    }
}

TEST_F(StoreTest, FreshCardHasNoMap)
{
    TestChannel t;
    EXPECT_EQ(-2, vlx_ebmap_load(&t.ch));
    EXPECT_TRUE(logged("<3>vlxerr vxc7: Error: no LEB map found.\n"));
    EXPECT_EQ(0, vlx_ebmap_loaded_status(&t.ch));
}

TEST_F(StoreTest, FirstWritePlacesTheCopiesInBlocks0And1)
{
    TestChannel t;
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    uint16_t eb = 0, page = 0;
    ASSERT_EQ(0, vlx_ebmap_location(&t.ch, 0, &eb, &page));
    EXPECT_EQ(0, eb);
    EXPECT_EQ(1, page); // the header page: an empty log writes nothing behind it
    ASSERT_EQ(0, vlx_ebmap_location(&t.ch, 1, &eb, &page));
    EXPECT_EQ(1, eb);
    EXPECT_EQ(VLX_EBMAP_COPY, t.entry(0).status);
    EXPECT_EQ(VLX_EBMAP_COPY, t.entry(1).status);
    EXPECT_EQ(0, vlx_ebmap_eb_is_good(&t.ch, 0));
    EXPECT_EQ(1, vlx_ebmap_loaded_status(&t.ch));
    EXPECT_EQ(1u, erases(nand, 0));
    EXPECT_EQ(1u, erases(nand, 1));
}

TEST_F(StoreTest, CopyWithNothingBehindItsHeaderLoadsWithCountZero)
{
    {
        TestChannel t;
        ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    }
    TestChannel t;
    uint16_t next = 0;
    EXPECT_EQ(0, vlx_ebmap_find_end(&t.ch, 0, t.map()->page_buf, &next));
    EXPECT_EQ(1, next);
    ASSERT_EQ(0, vlx_ebmap_load(&t.ch));
    EXPECT_EQ(1, t.map()->loc[0].next_page);
    EXPECT_EQ(1, t.map()->loc[1].next_page);
    EXPECT_TRUE(t.mel().empty());
}

TEST_F(StoreTest, CopyReachingItsLastPageIsRewrittenWhole)
{
    TestChannel t; // 8 pages: the header page and 7 of log
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    for (uint32_t i = 0; i < 10; i++) {
        vlx_mel_event ev = kind5(2 + i % 3, {i % 8});
        ASSERT_EQ(0, vlx_mel_apply_event(&t.ch, &ev)) << i;
        EXPECT_LT(t.map()->loc[0].next_page, 8) << i;
    }
    EXPECT_EQ(2u, erases(nand, 0)); // one whole rewrite when the last page came
    EXPECT_EQ(0, g_notices);
    const std::vector<uint8_t> mel = t.mel();
    TestChannel again;
    ASSERT_EQ(0, vlx_ebmap_load(&again.ch));
    EXPECT_EQ(mel, again.mel());
}

TEST_F(StoreTest, CompactionWarnsWhenTheLogNoLongerFits)
{
    TestChannel t;
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    vortel_mutex_lock(&t.map()->lock);
    // More log than the seven log pages of a copy hold.
    for (int i = 0; i < 140; i++)
        ASSERT_NE(nullptr, vlx_mel_append(t.map(), 0x0042, 3850, 0));
    t.map()->rewrite[0] = 1;
    EXPECT_EQ(-12, vlx_ebmap_compact_copy(&t.ch, 0));
    vortel_mutex_unlock(&t.map()->lock);
    EXPECT_TRUE(logged("Warning: cannot shrink LEB map, failures may go unrecorded."));
}

TEST_F(StoreTest, PageBuffersHoldTheWidestBankPage)
{
    // A geometry whose row size is below a bank page: the buffers still
    // take whole pages, so a log longer than a page is written and read back.
    TestChannel t;
    vlx_ebmap_destroy(&t.ch);
    t.ch.geometry.row_data_bytes = 0;
    ASSERT_EQ(0, vlx_ebmap_create(&t.ch));
    vlx_ebmap_set_media(&t.ch, &kMemMedia);
    EXPECT_LE(vlx_ebmap_page_len(&t.ch, 0, 1), t.map()->page_bytes);
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    for (int i = 0; i < 20; i++) {
        vlx_mel_record *r = vlx_mel_append(t.map(), VLX_MEL_USER_FAILURE, VLX_MEL_MAX_RECORD, 0);
        ASSERT_NE(nullptr, r);
        std::memset(r->payload, i + 1, VLX_MEL_MAX_RECORD - 4);
    }
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    uint16_t eb = 0, next = 0;
    ASSERT_EQ(0, vlx_ebmap_location(&t.ch, 0, &eb, &next));
    EXPECT_EQ(3, next) << "the header page and two pages of log";
    const std::vector<uint8_t> mel = t.mel();
    TestChannel again;
    again.ch.geometry.row_data_bytes = 0;
    ASSERT_EQ(0, vlx_ebmap_load(&again.ch));
    EXPECT_EQ(mel, again.mel());
}

TEST_F(StoreTest, ShadowNeverSharesThePrimarysBlock)
{
    TestChannel t;
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    // The shadow's place is forgotten while the primary's stays.
    t.map()->loc[1].eb = KELVANE_NO_EB;
    t.ch.ebmap_dirty = 1;
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 1));
    EXPECT_EQ(0, t.map()->loc[0].eb);
    EXPECT_EQ(1, t.map()->loc[1].eb);
}

TEST_F(StoreTest, EntriesLogAndBodySurviveASetUpAgain)
{
    std::vector<uint8_t> entries, mel, body;
    {
        TestChannel t;
        write_with_events(t);
        vortel_mutex_lock(&t.map()->lock);
        ASSERT_EQ(1, vlx_ebmap_retire_pad(&t.ch, 4, t.bank_pad(1, 6)));
        vortel_mutex_unlock(&t.map()->lock);
        vlx_mel_event ev = kind5(5, {0, 1, 2});
        ASSERT_EQ(0, vlx_mel_apply_event(&t.ch, &ev)); // bank 0 of block 5 down to 5 pads
        ev = kind5(5, {3});
        ASSERT_EQ(0, vlx_mel_apply_event(&t.ch, &ev)); // at the minimum: the block goes
        EXPECT_EQ(VLX_EBMAP_RETIRED, t.entry(5).status);
        std::vector<uint8_t> image(VLX_EBMAP_BODY_BYTES);
        for (size_t i = 0; i < image.size(); i++)
            image[i] = (uint8_t)(i * 7 + 3);
        ASSERT_EQ(0, vlx_ebmap_restore(&t.ch, image.data()));
        ev = kind5(2, {12});
        ASSERT_EQ(0, vlx_mel_apply_event(&t.ch, &ev)); // appended after the rewrite
        entries.assign(reinterpret_cast<uint8_t *>(t.map()->entries),
                       reinterpret_cast<uint8_t *>(t.map()->entries + 6));
        mel = t.mel();
        body = t.body(0);
        EXPECT_EQ(image, body);
    }
    TestChannel again;
    ASSERT_EQ(0, vlx_ebmap_load(&again.ch));
    EXPECT_EQ(1, vlx_ebmap_loaded_status(&again.ch));
    std::vector<uint8_t> loaded(reinterpret_cast<uint8_t *>(again.map()->entries),
                                reinterpret_cast<uint8_t *>(again.map()->entries + 6));
    for (uint32_t eb = 0; eb < 6; eb++)
        EXPECT_EQ(0, std::memcmp(&entries[eb * sizeof(vlx_ebmap_rec)], &loaded[eb * sizeof(vlx_ebmap_rec)],
                                 sizeof(vlx_ebmap_rec)))
            << "entry " << eb;
    EXPECT_EQ(mel, again.mel());
    EXPECT_EQ(body, again.body(0));
    EXPECT_EQ(body, again.body(1));
    EXPECT_EQ(0xfdu, again.entry(3).good_pad_mask[1]); // pad 9 is pad 1 of bank 1
    EXPECT_EQ(2, kvlx_atomic_read(&again.ch.upset_counts[1]));
}

struct SelectionCase {
    const char *name;
    void (*spoil)(MemNand &n);
    int rc;
    int rewritten; // copy erased again by the load, -1 for none
    const char *line;
};

TEST_F(StoreTest, CopySelection)
{
    const SelectionCase cases[] = {
        {"equal counts", [](MemNand &) {}, 0, -1, nullptr},
        {"unreadable shadow", [](MemNand &n) { n.pages.erase({1, 0}); }, 0, 1,
         "primary LEB block @ 0 points to invalid shadow LEB @ 1"},
        {"first copy found at the shadow's place", [](MemNand &n) { n.pages.erase({0, 0}); }, 0, 0,
         "first located copy of LEB map @ 1 is *not* primary, assuming primary @ 0 is corrupted."},
        {"primary naming its own block for the shadow", [](MemNand &n) { patch32(n, 0, 16, 0); }, 0, 0,
         "LEB map header in block 0 names block 0 for both copies."},
        {"both copies naming their own block for both",
         [](MemNand &n) { patch32(n, 0, 16, 0); patch32(n, 1, 12, 1); }, -2, -1,
         "LEB map header in block 1 names block 1 for both copies."},
        {"shadow named beyond the channel", [](MemNand &n) { patch32(n, 0, 16, 7); }, 0, 0,
         "LEB map header in block 0 names copies in blocks 0 and 7, beyond the 6 blocks."},
        {"primary named beyond the channel, the shadow's block in 16 bits",
         [](MemNand &n) { patch32(n, 0, 12, 0x10001); }, 0, 0,
         "LEB map header in block 0 names copies in blocks 65537 and 1, beyond the 6 blocks."},
        {"shadow in the block before the primary's",
         [](MemNand &n) {
             for (uint16_t eb : {0, 1}) {
                 patch32(n, eb, 12, 1);
                 patch32(n, eb, 16, 0);
             }
         },
         0, -1, nullptr},
        {"version 4", [](MemNand &n) { patch32(n, 0, 8, 4); patch32(n, 1, 8, 4); }, -22, -1, nullptr},
        {"version 5", [](MemNand &n) { patch32(n, 0, 8, 5); patch32(n, 1, 8, 5); }, 0, -1, nullptr},
        {"version 6", [](MemNand &n) { patch32(n, 0, 8, 6); patch32(n, 1, 8, 6); }, 0, -1, nullptr},
        {"chips per bank", [](MemNand &n) { patch32(n, 0, 20, 16); patch32(n, 1, 20, 16); }, -2, -1,
         "LEB Map has geometry mismatch chips_per_bank 16 != 8"},
        {"banks", [](MemNand &n) { patch32(n, 0, 24, 4); patch32(n, 1, 24, 4); }, -2, -1,
         "LEB Map has geometry mismatch num banks 4 != 2"},
        {"planes", [](MemNand &n) { patch32(n, 0, 28, 2); patch32(n, 1, 28, 2); }, -2, -1,
         "LEB Map has geometry mismatch num planes 2 != 1"},
        {"blocks", [](MemNand &n) { patch32(n, 0, 32, 9); patch32(n, 1, 32, 9); }, -2, -1,
         "LEB Map has geometry mismatch num blocks 9 != 6"},
        {"trailer of another type",
         [](MemNand &n) {
             auto &pg = n.pages.at({0, 2});
             auto last = std::find_if(pg.rbegin(), pg.rend(), [](uint8_t b) { return b != 0xff; });
             size_t end = pg.size() - (size_t)(last - pg.rbegin());
             pg[end - 8] = 0x22; // type 0x0322
         },
         0, 0, "map sizes differ, selected 1"},
        {"trailer of size 9",
         [](MemNand &n) {
             auto &pg = n.pages.at({0, 2});
             auto last = std::find_if(pg.rbegin(), pg.rend(), [](uint8_t b) { return b != 0xff; });
             size_t end = pg.size() - (size_t)(last - pg.rbegin());
             pg[end - 6] = 9;
         },
         0, 0, "map sizes differ, selected 1"},
        {"log that fails to replay on the primary",
         [](MemNand &n) {
             auto &pg = n.pages.at({0, 1});
             pg[2] = 3; // the first record's size
             pg[3] = 0;
         },
         0, 0, "media event log contains impossibly small entity."},
        {"log holding a record its trailer does not count on the primary",
         [](MemNand &n) { add_uncounted_record(n, 0); }, 0, 0,
         "media event log of LEB copy 0 holds 8 records, its trailer counts 7."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nand = MemNand{};
        vmk_sim_log_clear();
        std::vector<uint8_t> mel;
        {
            TestChannel t;
            write_with_events(t);
            mel = t.mel();
        }
        c.spoil(nand);
        const uint32_t e0 = erases(nand, 0), e1 = erases(nand, 1);
        TestChannel t;
        EXPECT_EQ(c.rc, vlx_ebmap_load(&t.ch));
        if (c.line != nullptr) {
            EXPECT_TRUE(logged(c.line)) << c.line;
        }
        EXPECT_EQ(c.rewritten == 0 ? e0 + 1 : e0, erases(nand, 0));
        EXPECT_EQ(c.rewritten == 1 ? e1 + 1 : e1, erases(nand, 1));
        if (c.rc == 0) {
            EXPECT_EQ(mel, t.mel());
            EXPECT_EQ(1u, t.map()->valid[0]);
            EXPECT_EQ(1u, t.map()->valid[1]);
            EXPECT_EQ(0xfdu, t.entry(3).good_pad_mask[1]);
            // The copies the load left agree: the next load takes the same
            // map and writes neither of them again.
            const uint32_t again_e0 = erases(nand, 0), again_e1 = erases(nand, 1);
            TestChannel again;
            EXPECT_EQ(0, vlx_ebmap_load(&again.ch));
            EXPECT_EQ(entries_bytes(t), entries_bytes(again));
            EXPECT_EQ(mel, again.mel());
            EXPECT_EQ(again_e0, erases(nand, 0));
            EXPECT_EQ(again_e1, erases(nand, 1));
        }
    }
}

TEST_F(StoreTest, WriteRefusesToEraseTheOnlyValidCopy)
{
    TestChannel t;
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    t.map()->valid[1] = 0;
    const uint32_t e0 = erases(nand, 0);
    vortel_mutex_lock(&t.map()->lock);
    EXPECT_EQ(-30, vlx_ebmap_write_copy(&t.ch, 0));
    t.map()->loc[1].eb = KELVANE_NO_EB;
    EXPECT_EQ(-22, vlx_ebmap_write_copy(&t.ch, 1));
    vortel_mutex_unlock(&t.map()->lock);
    EXPECT_TRUE(logged("too few valid copies of EB map -- not erasing"));
    EXPECT_TRUE(logged("LEB map copy 1 is not valid."));
    EXPECT_EQ(e0, erases(nand, 0));
}

TEST_F(StoreTest, AppendsProgramOnlyNewRecords)
{
    TestChannel t;
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    const uint32_t p0 = programs(nand, 0), p1 = programs(nand, 1);
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    EXPECT_EQ(p0, programs(nand, 0));
    EXPECT_EQ(p1, programs(nand, 1));
    vlx_mel_event ev = kind5(4, {3});
    ASSERT_EQ(0, vlx_mel_apply_event(&t.ch, &ev));
    EXPECT_EQ(p0 + 1, programs(nand, 0));
    EXPECT_EQ(p1 + 1, programs(nand, 1));
    EXPECT_EQ(2, t.map()->loc[0].next_page);
}

TEST_F(StoreTest, HeldWritesWaitForTheRelease)
{
    TestChannel t;
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    const uint32_t p0 = programs(nand, 0);
    EXPECT_EQ(0, vlx_ebmap_hold_writes(&t.ch, 0)); // no hold in force: nothing
    EXPECT_EQ(p0, programs(nand, 0));
    ASSERT_EQ(0, vlx_ebmap_hold_writes(&t.ch, 1));
    vlx_mel_event ev = kind5(4, {3});
    ASSERT_EQ(0, vlx_mel_apply_event(&t.ch, &ev));
    ev = kind5(4, {4});
    ASSERT_EQ(0, vlx_mel_apply_event(&t.ch, &ev));
    EXPECT_EQ(p0, programs(nand, 0));
    ASSERT_EQ(0, vlx_ebmap_hold_writes(&t.ch, 0));
    EXPECT_EQ(p0 + 1, programs(nand, 0)); // both events in one pass
}

TEST_F(StoreTest, ReadBackWhileARewriteIsNeededRewritesWhole)
{
    TestChannel t;
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    vortel_mutex_lock(&t.map()->lock);
    ASSERT_EQ(1, vlx_ebmap_retire_pad(&t.ch, 4, t.bank_pad(0, 1)));
    t.map()->rewrite[0] = 1;
    EXPECT_EQ(-11, vlx_ebmap_append_mel(&t.ch, 0, nullptr));
    vortel_mutex_unlock(&t.map()->lock);
    const uint32_t e0 = erases(nand, 0), e1 = erases(nand, 1);
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    EXPECT_EQ(e0 + 1, erases(nand, 0));
    EXPECT_EQ(e1, erases(nand, 1));
    EXPECT_EQ(0, t.map()->rewrite[0]);
}

TEST_F(StoreTest, CopyThatNeverWritesRaisesTheNoticeAndFailsTheRequest)
{
    TestChannel t;
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    nand.program_fail[1] = -5;
    EXPECT_EQ(-5, vlx_ebmap_write_locked(&t.ch, 1));
    EXPECT_EQ(1, g_notices);
    EXPECT_EQ(VLX_NOTICE_EBMAP_WRITE, g_last_notice);
    // An event's write keeps the event's result.
    vlx_mel_event ev = kind5(4, {3});
    EXPECT_EQ(0, vlx_mel_apply_event(&t.ch, &ev));
    EXPECT_EQ(2, g_notices);
    EXPECT_EQ(0u, t.map()->valid[1]);
    // Releasing a hold writes, and says that the copy could not be written.
    ASSERT_EQ(0, vlx_ebmap_hold_writes(&t.ch, 1));
    EXPECT_EQ(-5, vlx_ebmap_hold_writes(&t.ch, 0));
}

TEST_F(StoreTest, PeriodicSaveRewritesAfterSevenDays)
{
    TestChannel t;
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    const uint32_t e0 = erases(nand, 0), e1 = erases(nand, 1);
    vmk_sim_clock_advance_ms(6ull * 86400 * 1000);
    EXPECT_EQ(0, vlx_ebmap_periodic_save(&t.ch));
    EXPECT_EQ(e0, erases(nand, 0));
    vmk_sim_clock_advance_ms(1ull * 86400 * 1000);
    EXPECT_EQ(0, vlx_ebmap_periodic_save(&t.ch));
    EXPECT_EQ(e0 + 1, erases(nand, 0));
    EXPECT_EQ(e1 + 1, erases(nand, 1));
    t.ch.ebmap_upgrade_pending = 1;
    vmk_sim_clock_advance_ms(8ull * 86400 * 1000);
    EXPECT_EQ(0, vlx_ebmap_periodic_save(&t.ch));
    EXPECT_EQ(e0 + 1, erases(nand, 0));
}

TEST_F(StoreTest, EventOnACopyBlockForcesAWholeRewrite)
{
    TestChannel t;
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    const uint32_t e0 = erases(nand, 0), e1 = erases(nand, 1);
    vlx_mel_event ev = kind5(1, {4});
    ASSERT_EQ(0, vlx_mel_apply_event(&t.ch, &ev));
    EXPECT_EQ(e0 + 1, erases(nand, 0));
    EXPECT_EQ(e1 + 1, erases(nand, 1));
    EXPECT_EQ(0xefu, t.entry(1).good_pad_mask[0]);
    EXPECT_EQ(0, t.map()->rewrite[1]);
}

// A copy whose own block keeps too few good pads to be written again (copy
// 1's log says its block lost three of bank 0's eight pads, leaving the
// minimum) leaves the map loadable from the other copy: after a whole save
// that could write only copy 0, the copies differ in length, and each later
// load goes on with copy 0 instead of refusing the map because copy 1
// cannot be brought up to date.
TEST_F(StoreTest, ACopyWhoseBlockFailedLeavesTheMapLoadableFromTheOther)
{
    {
        TestChannel t;
        ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
        vortel_mutex_lock(&t.map()->lock);
        vlx_mel_record *r = vlx_mel_append(t.map(), VLX_MEL_RETIRE_PADS, 66, 0);
        ASSERT_NE(nullptr, r);
        std::memset(r->payload, 0, 62);
        r->payload[0] = 1;    // erase block 1
        r->payload[2] = 0x07; // pads 0 to 2 of bank 0
        EXPECT_EQ(0, vlx_ebmap_write_copy(&t.ch, 1));
        vortel_mutex_unlock(&t.map()->lock);
    }
    nand.pages.erase({0, 0}); // copy 0 is lost
    std::vector<uint8_t> entries, mel;
    {
        TestChannel t;
        ASSERT_EQ(0, vlx_ebmap_load(&t.ch)); // copy 1 read, copy 0 written again
        EXPECT_EQ(0xf8u, t.entry(1).good_pad_mask[0]);
        // Records enough for more pages than copy 1 holds, held back from
        // the media, then a whole save: it writes copy 0 and cannot write
        // copy 1.
        ASSERT_EQ(0, vlx_ebmap_hold_writes(&t.ch, 1));
        int added = 0;
        while (added < 1000 && vlx_mel_add_fpga_upset(&t.ch, 0xabc + (uint32_t)added, 1, 2, 3) == 0)
            added++;
        ASSERT_GT(added, 100);
        vortel_mutex_lock(&t.map()->lock);
        EXPECT_EQ(0, vlx_ebmap_write_copy(&t.ch, 0));
        EXPECT_EQ(-28, vlx_ebmap_write_copy(&t.ch, 1));
        vortel_mutex_unlock(&t.map()->lock);
        EXPECT_TRUE(logged("LEB map copy 1 has failed itself out of existence"));
        entries = entries_bytes(t);
        mel = t.mel();
    }
    for (int load = 0; load < 2; load++) {
        SCOPED_TRACE(load);
        TestChannel t;
        ASSERT_EQ(0, vlx_ebmap_load(&t.ch));
        EXPECT_EQ(1u, t.map()->valid[0]);
        EXPECT_EQ(0u, t.map()->valid[1]);
        EXPECT_EQ(entries, entries_bytes(t));
        EXPECT_EQ(mel, t.mel());
    }
    EXPECT_TRUE(logged("copy 1 of LEB map block cannot be written; using copy 0 alone."));
}

TEST_F(StoreTest, FailedProgramOnACopyRetiresItsPadsAndRewritesThatCopy)
{
    TestChannel t;
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    // Completion marked pad 3 of bank 1 of the shadow's block and tells the map.
    t.info[1].chip_marked[0] = 1u << (8 + 3);
    t.info[1].chip_status[8 + 3] = 0x84;
    const size_t before = t.mel().size();
    vlx_mel_record_hook(&t.ch, 1, 1);
    // Completion only notes the failure; the next holder of the lock records it.
    EXPECT_EQ(before, t.mel().size());
    EXPECT_EQ(0xffu, t.entry(1).good_pad_mask[1]);
    take_noted_failures(&t.ch);
    EXPECT_EQ(0xf7u, t.entry(1).good_pad_mask[1]);
    EXPECT_EQ(1, t.map()->rewrite[1]);
    EXPECT_EQ(before + 18 + 66, t.mel().size()); // the report and the action
    const uint32_t e0 = erases(nand, 0), e1 = erases(nand, 1);
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    EXPECT_EQ(e0, erases(nand, 0));
    EXPECT_EQ(e1 + 1, erases(nand, 1));
    // Blocks that hold no copy are not the map's to report.
    EXPECT_EQ(-22, vlx_mel_record_failure(&t.ch, 3, 1));
    EXPECT_TRUE(logged("MEL code alerted with invalid LEB 3  (0 1)"));
    TestChannel again;
    ASSERT_EQ(0, vlx_ebmap_load(&again.ch));
    EXPECT_EQ(0xf7u, again.entry(1).good_pad_mask[1]);
}

// A program of the map's own write fails on the shadow while another
// thread plays user events into the log. The failure's completion runs on
// a thread of its own and the write waits for it while holding the map
// lock, as the engine's synchronous operations do: the completion must not
// need that lock, and its failure must still be recorded exactly once,
// beside every event, and replay the same after a set-up again.
TEST_F(StoreTest, ShadowFailureDuringAWriteWithEventsMeanwhileIsRecordedOnce)
{
    TestChannel t;
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    constexpr int kEvents = 1000;
    std::atomic<int> played{0};
    const std::thread::id writer = std::this_thread::get_id();
    bool failed = false; // the writer's alone
    nand.program_hook = [&](uint16_t eb, uint16_t) {
        if (std::this_thread::get_id() != writer || eb != 1 || failed)
            return 0;
        failed = true;
        const uint32_t pad = t.bank_pad(1, 3);
        t.info[1].chip_marked[pad / 32] |= 1u << (pad % 32);
        t.info[1].chip_status[pad] = 0x84;
        std::thread completion([&] { vlx_mel_record_hook(&t.ch, 1, 1); });
        completion.join();
        return -5;
    };
    std::thread events([&] {
        for (int i = 0; i < kEvents; i++) {
            vlx_mel_event ev = kind5(3, {});
            EXPECT_EQ(0, vlx_mel_apply_event(&t.ch, &ev));
            played++;
        }
    });
    while (played.load() < kEvents / 2)
        std::this_thread::yield();
    EXPECT_EQ(0, vlx_ebmap_write_locked(&t.ch, 1));
    events.join();
    nand.program_hook = nullptr;
    ASSERT_TRUE(failed);
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    const std::vector<uint8_t> mel = t.mel();
    int user = 0, reports = 0, retirements = 0;
    for (size_t at = 0; at + 4 <= mel.size();) {
        const uint16_t type = (uint16_t)(mel[at] | mel[at + 1] << 8);
        const uint16_t size = (uint16_t)(mel[at + 2] | mel[at + 3] << 8);
        const uint16_t eb = (uint16_t)(mel[at + 4] | mel[at + 5] << 8);
        ASSERT_GE(size, 4);
        user += type == VLX_MEL_USER_FAILURE && eb == 3;
        reports += type == VLX_MEL_ECC && eb == 1;
        retirements += type == VLX_MEL_RETIRE_PADS && eb == 1;
        at += size;
    }
    EXPECT_EQ(kEvents, user);
    EXPECT_EQ(1, reports);
    EXPECT_EQ(1, retirements);
    EXPECT_EQ(0xf7u, t.entry(1).good_pad_mask[1]);
    EXPECT_EQ(KELVANE_NO_EB, t.map()->noted[0]);
    EXPECT_EQ(KELVANE_NO_EB, t.map()->noted[1]);
    TestChannel again;
    ASSERT_EQ(0, vlx_ebmap_load(&again.ch));
    EXPECT_EQ(mel, again.mel());
    EXPECT_EQ(t.map()->mel_count, again.map()->mel_count);
    for (uint32_t eb = 0; eb < t.map()->num_ebs; eb++)
        EXPECT_EQ(0, std::memcmp(&t.entry(eb).good_pad_mask, &again.entry(eb).good_pad_mask,
                                 sizeof(t.entry(eb).good_pad_mask)))
            << eb;
}

TEST_F(StoreTest, PowerCutAtEveryOperationLeavesALoadableMap)
{
    struct Step {
        const char *name;
        int (*change)(TestChannel &t);
    };
    const Step steps[] = {
        {"whole write", [](TestChannel &t) { return vlx_ebmap_write_locked(&t.ch, 1); }},
        {"append",
         [](TestChannel &t) {
             vlx_mel_event ev = kind5(4, {5});
             return vlx_mel_apply_event(&t.ch, &ev);
         }},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        // Operations the whole change takes without a cut.
        nand = MemNand{};
        std::vector<uint8_t> old_mel, new_mel;
        {
            TestChannel t;
            write_with_events(t);
        }
        {
            TestChannel t;
            ASSERT_EQ(0, vlx_ebmap_load(&t.ch));
            old_mel = t.mel();
            s.change(t);
            new_mel = t.mel();
        }
        for (long cut = 0;; cut++) {
            nand = MemNand{};
            {
                TestChannel t;
                write_with_events(t);
            }
            long done = 0;
            {
                TestChannel t;
                ASSERT_EQ(0, vlx_ebmap_load(&t.ch));
                nand.ops_left = cut;
                s.change(t);
                done = nand.ops_left;
            }
            nand.ops_left = -1;
            TestChannel after;
            ASSERT_EQ(0, vlx_ebmap_load(&after.ch)) << "cut after " << cut;
            const std::vector<uint8_t> got = after.mel();
            EXPECT_TRUE(got == old_mel || got == new_mel) << "cut after " << cut;
            if (done > 0) {
                EXPECT_GT(cut, 2); // a whole write and an append take several operations
                break;             // the change finished before the cut
            }
        }
    }
}

using Upsets = std::array<int, 3>;
Upsets upsets(TestChannel &t)
{
    return {kvlx_atomic_read(&t.ch.upset_counts[0]), kvlx_atomic_read(&t.ch.upset_counts[1]),
            kvlx_atomic_read(&t.ch.upset_counts[2])};
}

// The upset counters count each upset of the log once, however often the
// log is replayed: a load again within the session, a second set-up that
// loads twice, and a load that falls back to the other copy after its
// replay of the first had counted the upset. An upset reported before the
// map was loaded has no record on the media and stays counted.
TEST_F(StoreTest, EachLoggedUpsetIsCountedOnceWhateverTheLoads)
{
    const Upsets once = {1, 2, 3};
    std::pair<uint16_t, uint16_t> behind{0, 0};
    {
        TestChannel t;
        write_with_events(t);
        const size_t before = nand.program_log.size();
        vlx_mel_event ev = kind5(4, {1});
        ASSERT_EQ(0, vlx_mel_apply_event(&t.ch, &ev)); // a record behind the upset's, on pages of its own
        for (size_t i = before; i < nand.program_log.size(); i++)
            if (nand.program_log[i].first == 0 && behind.second == 0)
                behind = nand.program_log[i];
        ASSERT_NE(0, behind.second) << "nothing appended to copy 0";
        EXPECT_EQ(once, upsets(t));
        ASSERT_EQ(0, vlx_ebmap_load(&t.ch));
        EXPECT_EQ(once, upsets(t)) << "a load within the session";
    }
    {
        TestChannel t;
        ASSERT_EQ(0, vlx_ebmap_load(&t.ch));
        EXPECT_EQ(once, upsets(t));
        ASSERT_EQ(0, vlx_ebmap_load(&t.ch));
        EXPECT_EQ(once, upsets(t)) << "a second load";
    }
    {
        TestChannel t;
        ASSERT_EQ(0, vlx_mel_add_fpga_upset(&t.ch, 0x77, 5, 0, 0)); // the map is not loaded yet
        ASSERT_EQ(0, vlx_ebmap_load(&t.ch));
        EXPECT_EQ((Upsets{6, 2, 3}), upsets(t)) << "the upset before the load";
    }
    // Copy 0's replay fails at the record behind the upset's: the load
    // replays copy 1 instead.
    auto &pg = nand.pages.at(behind);
    pg[2] = 3; // the page's first record's size
    pg[3] = 0;
    vmk_sim_log_clear();
    TestChannel t;
    ASSERT_EQ(0, vlx_ebmap_load(&t.ch));
    EXPECT_TRUE(logged("media event log contains impossibly small entity."));
    EXPECT_EQ(once, upsets(t)) << "a replay of copy 0 and then of copy 1";
    EXPECT_EQ(0xfdu, t.entry(4).good_pad_mask[0]) << "copy 1's log was replayed";
}

TEST_F(StoreTest, MapThatWasNeverLoadedLeavesTheMediaAlone)
{
    {
        TestChannel t;
        write_with_events(t);
    }
    const auto pages = nand.pages;
    nand.read_fail[{0, 0}] = -5;
    nand.read_fail[{1, 0}] = -5;
    TestChannel t;
    ASSERT_EQ(-2, vlx_ebmap_load(&t.ch));
    nand.read_fail.clear();
    vlx_mel_event ev = kind5(4, {5});
    EXPECT_EQ(0, vlx_mel_apply_event(&t.ch, &ev));
    ev = kind5(0, {5});
    EXPECT_EQ(0, vlx_mel_apply_event(&t.ch, &ev));
    EXPECT_EQ(0, vlx_mel_add_fpga_upset(&t.ch, 1, 1, 1, 1));
    ASSERT_EQ(0, vlx_ebmap_hold_writes(&t.ch, 1));
    EXPECT_EQ(0, vlx_ebmap_hold_writes(&t.ch, 0));
    vmk_sim_clock_advance_ms(8ull * 86400 * 1000);
    EXPECT_EQ(0, vlx_ebmap_periodic_save(&t.ch));
    EXPECT_TRUE(nand.pages == pages);
    EXPECT_EQ(0, vlx_ebmap_loaded_status(&t.ch));
    EXPECT_EQ(0xdfu, t.entry(4).good_pad_mask[0]); // the change is kept in memory
}

// --- Virtual-controller check ------------------------------------------------

void put_mac(TestChannel &t, MemNand &n, uint16_t eb, uint32_t mask)
{
    vlx_mac_header h{};
    h.seed = (uint16_t)(0x100 + eb);
    h.eq_mode = 3;
    vlx_mac_header_set_pad_mask(&h, mask);
    std::vector<uint8_t> page(vlx_ebmap_page_len(&t.ch, eb, 0), 0);
    uint32_t filler[2] = {1, 2};
    ASSERT_EQ(0, vlx_mac_ecc_encode(t.map()->mac_engine, &h, page.data(), 8, 1024, filler, 1));
    n.pages[{eb, 0}] = page;
}

// A pad mask on the media that names pads the channel does not have would
// make the block's pages longer than the map's page buffer: a copy header
// saying so is refused, and a MAC header's mask keeps only the channel's pads.
TEST_F(StoreTest, MasksNamingPadsTheChannelLacksNeverLengthenItsPages)
{
    std::vector<uint8_t> log;
    {
        TestChannel t;
        write_with_events(t);
        log = t.mel();
    }
    const MemNand written = nand;
    auto pages_fit = [](TestChannel &t, uint16_t eb) {
        for (uint16_t page = 0; page < 8; page++)
            if (vlx_ebmap_page_len(&t.ch, eb, page) > t.map()->page_bytes)
                return false;
        return true;
    };
    struct {
        const char *what;
        uint32_t offset, mask; // a plane pad mask of the header, and its value
        std::vector<uint16_t> copies;
        int load;
    } cases[] = {
        {"bank 0 of the primary", 40, 0x500ff, {0}, 0},
        {"bank 1 of both copies", 48, 0x1ff, {0, 1}, -2},
        {"pad 31 of both copies", 40, 0x800000ffu, {0, 1}, -2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        nand = written;
        for (uint16_t eb : c.copies)
            patch32(nand, eb, c.offset, c.mask);
        {
            TestChannel t;
            std::vector<uint8_t> header(VLX_EBMAP_HEADER_BYTES);
            EXPECT_EQ(-22, vlx_ebmap_read_header(&t.ch, c.copies[0], header.data()));
            EXPECT_TRUE(pages_fit(t, c.copies[0]));
        }
        std::vector<uint8_t> clean;
        {
            TestChannel fresh;
            clean = entries_bytes(fresh);
        }
        TestChannel t;
        EXPECT_EQ(c.load, vlx_ebmap_load(&t.ch));
        for (uint16_t eb = 0; eb < 6; eb++)
            EXPECT_TRUE(pages_fit(t, eb)) << eb;
        if (c.load == 0) {
            EXPECT_EQ(log, t.mel()) << "the intact shadow serves";
        } else {
            EXPECT_EQ(clean, entries_bytes(t));
            EXPECT_TRUE(t.mel().empty());
        }
    }
    nand = MemNand{};
    TestChannel t;
    put_mac(t, nand, 3, 0x3ff00ff);
    EXPECT_EQ(0, vlx_ebmap_read_mac_header(&t.ch, 3));
    EXPECT_EQ(0xffu, vlx_ebmap_bank_pad_mask(&t.ch, 3, 0));
    EXPECT_TRUE(pages_fit(t, 3));
}

TEST_F(StoreTest, VirtualControllerCheck)
{
    struct {
        uint32_t v;
        std::vector<uint32_t> masks; // page-0 headers of blocks 0, 1, ...
        int rc;
        const char *line;
    } cases[] = {
        {1, {0xff, 0xff, 0xff, 0x0f}, 0, nullptr}, // three pass before the bad one
        {1, {0xff, 0x0f}, -1026, "Detected virtual controller merge in progress, please format channel."},
        {2, {0xff, 0x1ff}, -1026, "Detected virtual controller split in progress, please format channel."},
        {2, {0xff, 0x7f}, 0, nullptr},
        {3, {0xff}, -1026, nullptr},
        {1, {}, 0, nullptr}, // nothing written: every block erased
    };
    for (const auto &c : cases) {
        nand = MemNand{};
        vmk_sim_log_clear();
        TestChannel t;
        t.ch.vc_count = c.v;
        for (size_t i = 0; i < c.masks.size(); i++)
            put_mac(t, nand, (uint16_t)i, c.masks[i]);
        EXPECT_EQ(c.rc, kelvane_vc_check(&t.ch)) << c.v << " " << c.masks.size();
        if (c.line != nullptr) {
            EXPECT_TRUE(logged(c.line));
        }
    }
    TestChannel t;
    t.ch.vc_count = 3;
    t.ch.vc_check_na = 1;
    put_mac(t, nand, 0, 0xff);
    EXPECT_EQ(0, kelvane_vc_check(&t.ch));
}

} // namespace
