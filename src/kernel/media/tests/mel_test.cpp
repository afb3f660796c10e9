// The media event log: retiring pads and blocks, the bounds of pad numbers,
// action records outside the map, the replay's record limits, the query's
// sizes, the upset record limit and ECC events.
#include "ebmap_fixture.h"


namespace {

using MelTest = EbmapTest;

struct Rec {
    uint16_t type, size;
};

std::vector<Rec> records(const std::vector<uint8_t> &mel)
{
    std::vector<Rec> out;
    for (size_t at = 0; at + 4 <= mel.size();) {
        Rec r{(uint16_t)(mel[at] | mel[at + 1] << 8), (uint16_t)(mel[at + 2] | mel[at + 3] << 8)};
        out.push_back(r);
        if (r.size < 4)
            break;
        at += r.size;
    }
    return out;
}

TEST_F(MelTest, RetiringPadsDownToTheMinimumRetiresTheBlock)
{
    TestChannel t; // 8 pads a bank, minimum 5
    vortel_mutex_lock(&t.map()->lock);
    for (uint32_t pad = 0; pad < 3; pad++)
        EXPECT_EQ(1, vlx_ebmap_retire_pad(&t.ch, 4, t.bank_pad(1, pad)));
    EXPECT_EQ(0xf8u, t.entry(4).good_pad_mask[1]);
    EXPECT_EQ(0xf8u, t.entry(4).plane_pad_mask[1][0]);
    EXPECT_EQ(VLX_EBMAP_GOOD, t.entry(4).status);
    EXPECT_EQ(0, vlx_ebmap_retire_pad(&t.ch, 4, t.bank_pad(1, 3)));
    EXPECT_EQ(VLX_EBMAP_RETIRED, t.entry(4).status);
    EXPECT_EQ(0xf8u, t.entry(4).good_pad_mask[1]); // the block went, not the pad
    const size_t n = t.mel().size();
    EXPECT_EQ(1, vlx_ebmap_retire_pad(&t.ch, 4, t.bank_pad(1, 0))); // already gone
    EXPECT_EQ(n, t.mel().size());
    vortel_mutex_unlock(&t.map()->lock);
    const auto recs = records(t.mel());
    ASSERT_EQ(4u, recs.size());
    EXPECT_EQ(VLX_MEL_RETIRE_PADS, recs[0].type);
    EXPECT_EQ(66, recs[0].size);
    EXPECT_EQ(VLX_MEL_RETIRE_EB, recs[3].type);
    EXPECT_EQ(6, recs[3].size);
    EXPECT_EQ(4u, t.map()->mel_count);
}

TEST_F(MelTest, PadNumbersAndBlocksOutsideTheChannelAreRefused)
{
    ChannelParts p;
    p.planes = 2;
    TestChannel t; // 2 banks x 1 plane x 8 pads = 16 pad numbers
    TestChannel two(p);
    vortel_mutex_lock(&t.map()->lock);
    EXPECT_EQ(-22, vlx_ebmap_retire_pad(&t.ch, 2, 16));
    EXPECT_EQ(-22, vlx_ebmap_retire_pad(&t.ch, 6, 1));
    EXPECT_EQ(-22, vlx_ebmap_retire_pad(&t.ch, 0x10002, 1));
    EXPECT_TRUE(t.mel().empty());
    vortel_mutex_unlock(&t.map()->lock);
    // With two planes the pad goes from both.
    vortel_mutex_lock(&two.map()->lock);
    EXPECT_EQ(1, vlx_ebmap_retire_pad(&two.ch, 2, two.bank_pad(1, 4)));
    EXPECT_EQ(-22, vlx_ebmap_retire_pad(&two.ch, 2, 32));
    vortel_mutex_unlock(&two.map()->lock);
    EXPECT_EQ(0xefu, two.entry(2).good_pad_mask[1]);
    EXPECT_EQ(0xefu, two.entry(2).plane_pad_mask[1][1]);
    const std::vector<uint8_t> mel = two.mel();
    ASSERT_EQ(66u, mel.size());
    // Pad numbers 1 * 16 + 0 * 8 + 4 and 1 * 16 + 1 * 8 + 4.
    EXPECT_EQ(0x10, mel[6 + 20 / 8]);
    EXPECT_EQ(0x10, mel[6 + 28 / 8]);
    // Events name pads beyond the channel only in bytes that are skipped.
    vlx_mel_event ev{};
    ev.eb = 3;
    ev.kind = 1;
    ev.payload[40] = 5;
    ev.erase_count = -1;
    EXPECT_EQ(0, vlx_mel_apply_event(&t.ch, &ev));
    EXPECT_TRUE(t.mel().empty());
    ev.eb = 6;
    EXPECT_EQ(-22, vlx_mel_apply_event(&t.ch, &ev));
    EXPECT_TRUE(logged("ecc event: Invalid LEB 6 passed in (6 blocks)"));
}

TEST_F(MelTest, ActionOnABlockOutsideTheMapChangesNothing)
{
    TestChannel t;
    std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(t.map()->entries),
                                reinterpret_cast<uint8_t *>(t.map()->entries + 6));
    uint8_t rec[66] = {0x02, 0x01, 66, 0, 9, 0};
    std::memset(rec + 6, 0xff, 60);
    EXPECT_EQ(0, vlx_mel_apply_record(&t.ch, reinterpret_cast<vlx_mel_record *>(rec)));
    uint8_t retire[6] = {0x01, 0x01, 6, 0, 7, 0};
    EXPECT_EQ(0, vlx_mel_apply_record(&t.ch, reinterpret_cast<vlx_mel_record *>(retire)));
    EXPECT_EQ(0, std::memcmp(before.data(), t.map()->entries, before.size()));
}

TEST_F(MelTest, FailedAppendLeavesTheCopyUntouched)
{
    ChannelParts p;
    p.prealloc = 1;
    TestChannel t(p);
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    // Use up the log's memory.
    while (vlx_mel_append(t.map(), VLX_MEL_TIME, 12, 1) != nullptr) {
    }
    t.info[1].chip_marked[0] = 1u << 2;
    const vlx_ebmap_rec copy = t.entry(1);
    EXPECT_EQ(-12, vlx_mel_record_failure(&t.ch, 1, 1));
    EXPECT_EQ(0, std::memcmp(&copy, &t.entry(1), sizeof(copy)));
    EXPECT_EQ(0, t.map()->rewrite[1]);
    EXPECT_EQ(0, vlx_mel_record_failure(&t.ch, 1, 0)); // nothing reported
}

// The failure report of a copy fits in the log's last free bytes but its
// retirement does not (a preallocated log with no chunk left): the report
// is taken back, so the log, its count and the map stay exactly as they
// were, and completion's note waits for a later holder of the lock.
TEST_F(MelTest, FailureReportWhoseRetirementCannotBeAppendedIsTakenBack)
{
    ChannelParts p;
    p.prealloc = 1;
    TestChannel t(p);
    vlx_ebmap *map = t.map();
    ASSERT_EQ(0, vlx_ebmap_write_locked(&t.ch, 0));
    struct Case {
        const char *name;
        uint32_t room; // bytes left in the last chunk
    } cases[] = {
        {"room for the report only", 30},
        {"room for nothing", 10},
    };
    // Fill all chunks but the last free one, then start it.
    while (map->free_chunks != nullptr && map->free_chunks->next != nullptr)
        ASSERT_NE(nullptr, vlx_mel_append(map, VLX_MEL_USER_FAILURE, VLX_MEL_CHUNK_DATA, 1));
    ASSERT_NE(nullptr, vlx_mel_append(map, VLX_MEL_USER_FAILURE, VLX_MEL_CHUNK_DATA - 40, 1));
    ASSERT_EQ(nullptr, map->free_chunks);
    t.info[1].chip_marked[0] = 1u << 2; // one pad: an 18-byte report
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t left = VLX_MEL_CHUNK_DATA - map->tail->used;
        if (left > c.room) {
            ASSERT_NE(nullptr, vlx_mel_append(map, VLX_MEL_TIME, (uint16_t)(left - c.room), 1));
        }
        ASSERT_EQ(c.room, VLX_MEL_CHUNK_DATA - map->tail->used);
        const std::vector<uint8_t> mel = t.mel();
        const uint32_t count = map->mel_count;
        const vlx_ebmap_rec copy = t.entry(1);
        vortel_mutex_lock(&map->lock);
        EXPECT_EQ(-12, vlx_mel_record_failure(&t.ch, 1, 1));
        vortel_mutex_unlock(&map->lock);
        EXPECT_TRUE(mel == t.mel()) << "the log changed";
        EXPECT_EQ(count, map->mel_count);
        EXPECT_EQ(0, std::memcmp(&copy, &t.entry(1), sizeof(copy)));
        EXPECT_EQ(0, map->rewrite[1]);
        vlx_mel_record_hook(&t.ch, 1, 1);
        take_noted_failures(&t.ch);
        EXPECT_TRUE(mel == t.mel()) << "the log changed";
        EXPECT_EQ(0, std::memcmp(&copy, &t.entry(1), sizeof(copy)));
        EXPECT_TRUE(map->noted[0] == 1 || map->noted[1] == 1) << "the note waits for room";
    }
}

// Writes raw log bytes behind a written copy's header page.
void put_log(MemNand &n, TestChannel &t, uint16_t eb, const std::vector<uint8_t> &bytes)
{
    uint32_t at = 0;
    for (uint16_t page = 1; at < bytes.size(); page++) {
        const uint32_t len = vlx_ebmap_page_len(&t.ch, eb, page);
        std::vector<uint8_t> pg(len, 0xff);
        for (uint32_t i = 0; i < len && at < bytes.size(); i++)
            pg[i] = bytes[at++];
        n.pages[{eb, page}] = pg;
    }
}

std::vector<uint8_t> record(uint16_t type, uint32_t size, uint8_t fill = 0x11)
{
    std::vector<uint8_t> r(size < 4 ? 4 : size, fill);
    r[0] = (uint8_t)type;
    r[1] = (uint8_t)(type >> 8);
    r[2] = (uint8_t)size;
    r[3] = (uint8_t)(size >> 8);
    return r;
}

TEST_F(MelTest, ReplayBoundsTheRecordSize)
{
    struct {
        uint32_t size;
        int rc;
        const char *line;
    } cases[] = {
        {3850, 0, nullptr},
        {3851, -22, "media event log contains impossibly large entity."},
        {3, -22, "media event log contains impossibly small entity."},
        {4, 0, nullptr},
    };
    for (const auto &c : cases) {
        nand = MemNand{};
        vmk_sim_log_clear();
        TestChannel t;
        std::vector<uint8_t> log;
        // Records straddle the page end: 16 records of 3850 bytes fill more than a page.
        for (int i = 0; i < 16; i++) {
            auto r = record(0x0042, 3850, (uint8_t)i);
            log.insert(log.end(), r.begin(), r.end());
        }
        auto last = record(0x0042, c.size);
        log.insert(log.end(), last.begin(), last.end());
        put_log(nand, t, 0, log);
        EXPECT_EQ(c.rc, vlx_mel_load_copy(&t.ch, 0, t.map()->page_buf, t.map()->verify_buf)) << c.size;
        if (c.line != nullptr) {
            EXPECT_TRUE(logged(c.line));
        } else {
            EXPECT_EQ(log, t.mel());
        }
    }
}

TEST_F(MelTest, ReplayFixesSizesAppliesActionsAndCountsUpsets)
{
    TestChannel t;
    std::vector<uint8_t> log;
    auto add = [&](std::vector<uint8_t> r) { log.insert(log.end(), r.begin(), r.end()); };
    auto retire = record(VLX_MEL_RETIRE_EB, 8, 0); // two bytes too long: dropped
    retire[4] = 3;
    add(retire);
    auto pads = record(VLX_MEL_RETIRE_PADS, 10, 0); // short: the mask's rest is zero
    pads[4] = 2;
    pads[6] = 0x81; // pads 0 and 7 of bank 0
    add(pads);
    auto upset = record(VLX_MEL_FPGA_UPSET, 24, 0);
    upset[12] = 2;
    upset[16] = 5;
    upset[20] = 1;
    add(upset);
    add(record(VLX_MEL_TIME, 12, 0));
    add(record(VLX_MEL_TRAILER, 8, 0)); // the rest of this page is the pass's fill
    put_log(nand, t, 0, log);
    auto next = record(VLX_MEL_BYTES_WRITTEN, 12, 0);
    std::vector<uint8_t> pg(vlx_ebmap_page_len(&t.ch, 0, 2), 0xff);
    std::copy(next.begin(), next.end(), pg.begin());
    nand.pages[{0, 2}] = pg;
    ASSERT_EQ(0, vlx_mel_load_copy(&t.ch, 0, t.map()->page_buf, t.map()->verify_buf));
    EXPECT_EQ(VLX_EBMAP_RETIRED, t.entry(3).status);
    EXPECT_EQ(0x7eu, t.entry(2).good_pad_mask[0]);
    EXPECT_EQ(1u, t.map()->upset_records);
    EXPECT_EQ(2, kvlx_atomic_read(&t.ch.upset_counts[0]));
    EXPECT_EQ(5, kvlx_atomic_read(&t.ch.upset_counts[1]));
    const auto recs = records(t.mel());
    ASSERT_EQ(5u, recs.size());
    EXPECT_EQ(6, recs[0].size);
    EXPECT_EQ(66, recs[1].size);
    EXPECT_EQ(VLX_MEL_BYTES_WRITTEN, recs[4].type);
}

TEST_F(MelTest, QueryReportsWhatItNeeds)
{
    TestChannel t;
    vortel_mutex_lock(&t.map()->lock);
    ASSERT_EQ(1, vlx_ebmap_retire_pad(&t.ch, 2, 3));
    vortel_mutex_unlock(&t.map()->lock);
    const uint32_t need = VLX_MEL_QUERY_HEADER + 66;
    std::vector<uint8_t> buf(need + 8, 0);
    uint32_t size = need - 1;
    std::memcpy(buf.data(), &size, 4);
    EXPECT_EQ(-28, vlx_mel_query(&t.ch, buf.data(), "SN123"));
    uint32_t asked = 0;
    std::memcpy(&asked, buf.data(), 4);
    EXPECT_EQ(need + 4096, asked);
    size = need;
    std::memcpy(buf.data(), &size, 4);
    ASSERT_EQ(0, vlx_mel_query(&t.ch, buf.data(), "SN123"));
    uint32_t w[6];
    std::memcpy(w, buf.data(), sizeof(w));
    EXPECT_EQ(need, w[0]);
    EXPECT_EQ(8u, w[1]);
    EXPECT_EQ(1u, w[2]);
    EXPECT_EQ(2u, w[3]);
    EXPECT_EQ(6u, w[4]);
    EXPECT_EQ(3u, w[5]);
    EXPECT_EQ(0, std::memcmp(buf.data() + 28, "SN123", 6));
    EXPECT_EQ(t.mel(), std::vector<uint8_t>(buf.begin() + VLX_MEL_QUERY_HEADER, buf.begin() + need));
    // Faults on the caller's buffer: reading its size, writing the records.
    vmk_sim_user_copy_fault(0);
    EXPECT_EQ(-14, vlx_mel_query(&t.ch, buf.data(), "SN123"));
    vmk_sim_user_copy_fault(4 + VLX_MEL_QUERY_HEADER + 10);
    EXPECT_EQ(-14, vlx_mel_query(&t.ch, buf.data(), "SN123"));
    vmk_sim_user_copy_fault(-1);
    vortel_channel bare{};
    EXPECT_EQ(-22, vlx_mel_query(&bare, buf.data(), nullptr));
}

TEST_F(MelTest, UpsetRecordsStopAtOneThousandButCountsGoOn)
{
    TestChannel t;
    EXPECT_EQ(0, vlx_mel_add_fpga_upset(&t.ch, 1, 0, 0, 0)); // nothing to count
    EXPECT_EQ(0u, t.map()->mel_count);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(0, vlx_mel_add_fpga_upset(&t.ch, (uint64_t)i, 1, 0, 0)) << i;
    EXPECT_EQ(-7, vlx_mel_add_fpga_upset(&t.ch, 5, 1, 2, 3));
    EXPECT_EQ(1000u, t.map()->mel_count);
    EXPECT_EQ(1001, kvlx_atomic_read(&t.ch.upset_counts[0]));
    EXPECT_EQ(2, kvlx_atomic_read(&t.ch.upset_counts[1]));
    // Kind 6 takes the same path.
    vlx_mel_event ev{};
    ev.kind = 6;
    ev.payload[8] = 4;
    EXPECT_EQ(-7, vlx_mel_apply_event(&t.ch, &ev));
    EXPECT_EQ(1005, kvlx_atomic_read(&t.ch.upset_counts[0]));
}

TEST_F(MelTest, EccEventsRaiseLevelsAndRetireTheirPads)
{
    TestChannel t;
    t.info[2].erase_count = 77;
    vlx_mel_event ev{};
    ev.eb = 2;
    ev.kind = 1;
    ev.payload[9] = 3; // bank 1 pad 1
    ev.erase_count = -1;
    ev.time = 1234;
    EXPECT_EQ(0, vlx_mel_apply_event(&t.ch, &ev));
    EXPECT_EQ(0xfdu, t.entry(2).good_pad_mask[1]);
    EXPECT_EQ(1, t.ch.pad_event_counts[1][1]);
    const auto recs = records(t.mel());
    ASSERT_EQ(5u, recs.size()); // report, action, erase count, bytes written, time
    EXPECT_EQ(VLX_MEL_ECC, recs[0].type);
    EXPECT_EQ(18, recs[0].size);
    EXPECT_EQ(VLX_MEL_ERASE_COUNT, recs[2].type);
    const std::vector<uint8_t> mel = t.mel();
    EXPECT_EQ(0x83, mel[4 + 6 + 4]); // the level, high bit set
    EXPECT_EQ(77, mel[18 + 66 + 4]);
    // The refresh cleared the record: the same level again is a new report.
    ev.payload[9] = 3;
    EXPECT_EQ(0, vlx_mel_apply_event(&t.ch, &ev));
    // Kinds 2 to 4 are accepted and change nothing, others are refused.
    const size_t n = t.mel().size();
    for (uint32_t kind : {2u, 3u, 4u}) {
        ev.kind = kind;
        EXPECT_EQ(0, vlx_mel_apply_event(&t.ch, &ev));
    }
    ev.kind = 9;
    EXPECT_EQ(-22, vlx_mel_apply_event(&t.ch, &ev));
    EXPECT_EQ(n, t.mel().size());
    // A bad channel takes no events.
    t.ch.chan_state.state = VORTEL_CHANNEL_BAD;
    ev.kind = 1;
    EXPECT_EQ(-22, vlx_mel_apply_event(&t.ch, &ev));
    EXPECT_EQ(-22, vlx_ebmap_commit(&t.ch, 2));
}

TEST_F(MelTest, EmptyFailureMaskCommitsNothing)
{
    TestChannel t;
    EXPECT_EQ(1, vlx_ebmap_commit(&t.ch, 3));
    EXPECT_TRUE(t.mel().empty());
    t.info[3].chip_marked[0] = (1u << 4) | (1u << 12);
    EXPECT_EQ(1, vlx_ebmap_apply_errors(&t.ch, 3, nullptr));
    EXPECT_EQ(0xefu, t.entry(3).good_pad_mask[0]);
    EXPECT_EQ(0xefu, t.entry(3).good_pad_mask[1]);
}

} // namespace
