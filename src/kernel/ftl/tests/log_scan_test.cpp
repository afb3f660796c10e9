// The log scan over logs the FTL bench writes: the dispatch of every entry
// class to its callback slot, runs of data packets and their limits, the
// entries that end a pass, skip ranges, interruption, and the power cut
// the card's flush leaves behind.
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ftl_bench.h"
#include "engine/vlx_inline.h"
#include "ftl/vlx_eb_headers.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_scan.h"
#include "engine/vlx_packetizer.h"
#include "engine/vlx_request_build.h"
#include "ftl_rig_test.h"

namespace {

using ftlbench::BenchConfig;
using ftlbench::FtlBench;

// What the callbacks saw: (slot, first key, packets or bytes).
struct Seen {
    int slot;
    uint64_t key;
    uint32_t n;
    bool operator==(const Seen &o) const { return slot == o.slot && key == o.key && n == o.n; }
};
void PrintTo(const Seen &e, std::ostream *os) { *os << "{slot " << e.slot << ", key " << e.key << ", " << e.n << "}"; }
std::vector<Seen> *g_seen;

void record(int slot, uint64_t key, uint32_t n) { g_seen->push_back({slot, key, n}); }

// Callbacks that get only the header read the run themselves.
int run_cb(vlx_scan *sc, int slot)
{
    uint32_t count = 0;
    uint8_t first[8];
    int rc = vlx_scan_read_run(sc->reader, &count, first);
    if (rc == 0)
        record(slot, vlx_pkt_header_key(first), count);
    return rc;
}
int cb_trim(vlx_scan *, const uint8_t *p, uint32_t len)
{
    record(0, vlx_pkt_header_key(p), len);
    return 0;
}
int cb_start(vlx_scan *, const uint8_t *n)
{
    record(1, vlx_pkt_header_key(n), 40);
    return 0;
}
int cb_data(vlx_scan *sc, const uint8_t *) { return run_cb(sc, 2); }
int cb_count(vlx_scan *, const uint8_t *p, uint32_t len, uint64_t)
{
    record(3, vlx_pkt_header_key(p), len);
    return 0;
}
int cb_written(vlx_scan *, const uint8_t *n, uint64_t)
{
    record(4, vlx_pkt_header_key(n), 40);
    return 0;
}
int cb_mblk(vlx_scan *sc, const uint8_t *) { return run_cb(sc, 5); }
int cb_atomic(vlx_scan *, const uint8_t *n, uint64_t)
{
    record(6, vlx_pkt_header_key(n), 64);
    return 0;
}
int cb_vbm(vlx_scan *sc, const uint8_t *) { return run_cb(sc, 7); }
int cb_erase(vlx_scan *, const uint8_t *p, uint32_t len)
{
    record(8, vlx_pkt_header_key(p), len);
    return 0;
}
const vlx_scan_ops kAll = {cb_trim, cb_start, cb_data, cb_count, cb_written, cb_mblk, cb_atomic, cb_vbm, cb_erase};

constexpr uint64_t kStartKey = 0xFFFFFFFFFBC000ull;
constexpr uint64_t kWrittenKey = 0xFFFFFFFFFB8000ull;

class ScanBench : public FtlRigTest<ftlbench::FtlBench> {
  protected:
    void SetUp() override
    {
        FtlRigTest::SetUp();
        if (HasFatalFailure())
            return;
        g_seen = &seen_;
        ASSERT_NO_FATAL_FAILURE(ready_reader());
    }
    // The log file reader and a scan of every entry class over it.
    void ready_reader()
    {
        ASSERT_EQ(0, vlx_log_file_init(&f_, &log_));
        reader_ready_ = true;
        vlx_scan_init(&sc_, &f_, &kAll);
    }
    // The power cut at the next card operation, with the reader let go, and
    // the attach's steps over the reopened media: headers, relink.
    void cut_and_relink()
    {
        cut_at(1);
        vlx_scan_destroy(&sc_);
        vlx_log_file_free(&f_);
        reader_ready_ = false;
        ASSERT_NO_FATAL_FAILURE(reopen());
        vlx_log_info table[4]{};
        ASSERT_EQ(0, vlx_read_eb_headers(ch, states_, table, 4, 0));
        vlx_transition_state(&log_.state, VLX_LOG_SETUP, 0);
        ASSERT_EQ(0, vlx_attach_relink_headers(&log_));
    }
    void TearDown() override
    {
        vlx_scan_destroy(&sc_);
        if (reader_ready_)
            vlx_log_file_free(&f_);
        reader_ready_ = false;
        g_seen = nullptr;
        FtlRigTest::TearDown();
    }

    void data(uint32_t n, uint64_t key, uint8_t op = VLX_PKT_DATA)
    {
        std::vector<uint8_t> p((size_t)n * payload_, 0x5C);
        ASSERT_EQ(0, append_data(op, key, p).status);
    }
    void note(uint8_t op, uint64_t key, uint32_t len)
    {
        std::vector<uint8_t> r(len, 0);
        vlx_pkt_header_encode(r.data(), op, key);
        ASSERT_EQ(0, vlx_log_append_note_sync(&log_.actx, r.data(), len, 0, nullptr, nullptr));
    }
    void mblk(uint64_t number)
    {
        std::vector<uint8_t> block(VLX_MBLK_PAYLOAD, 0x3E);
        set_packet_format(VLX_MBLK_PAYLOAD, log_.meta_geom.packet);
        const enginecard::Result r = append_packets(block, number, VLX_PKT_MBLK);
        set_packet_format(payload_, stride_);
        ASSERT_EQ(0, r.status);
    }
    // The scan of the whole log, as the attach runs it.
    int scan(int index_allowed = 0)
    {
        EXPECT_TRUE(quiesce());
        seen_.clear();
        vlx_transition_state(&log_.state, VLX_LOG_SCANNING, 0);
        vmk_sim_log_clear();
        return vlx_log_scan(&sc_, VLX_LOG_ADDR_NONE, VLX_LOG_ADDR_NONE, index_allowed);
    }

    std::vector<Seen> seen_;
    vlx_log_file f_{};
    bool reader_ready_ = false;
    vlx_scan sc_{};
};

class LogScanTest : public ScanBench {};

TEST_F(LogScanTest, EveryEntryClassGoesToItsSlot)
{
    const uint32_t p = stride_;
    data(3, 100);
    note(VLX_PKT_NOTE, 0xFFFFFFFFFF79E5ull, 88);     // trim note
    note(VLX_PKT_NOTE, VLX_KEY_INDEX_FIRST, 88);      // an index page: nobody's
    note(VLX_PKT_CKPT_START, kStartKey, 40);
    note(VLX_PKT_NOTE, VLX_KEY_ERASE_COUNT + 7, 88);
    note(VLX_PKT_CKPT_WRITTEN, kWrittenKey, 40);
    mblk(VLX_KEY_EB_RECORDS);
    note(VLX_PKT_NOTE, VLX_KEY_ATOMIC + 1, 64);
    data(2, VLX_KEY_VBM + 10, VLX_PKT_NOTE);         // a persisted bitmap's packets
    note(VLX_PKT_NOTE, VLX_KEY_RETIRE, 88);
    data(2, VLX_KEY_PPS_FIRST, VLX_PKT_NOTE);        // parameter-store sectors: system data
    note(VLX_PKT_CKPT_END, 0xFFFFFFFFFB4000ull, 48);
    ASSERT_EQ(0, scan());
    const std::vector<Seen> want = {
        {2, 100, 3},
        {0, 0xFFFFFFFFFF79E5ull, p},
        {1, kStartKey, 40},
        {3, VLX_KEY_ERASE_COUNT + 7, p},
        {4, kWrittenKey, 40},
        {5, VLX_KEY_EB_RECORDS, 1},
        {6, VLX_KEY_ATOMIC + 1, 64},
        {7, VLX_KEY_VBM + 10, 2},
        {8, VLX_KEY_RETIRE, p},
        {2, VLX_KEY_PPS_FIRST, 2},
    };
    EXPECT_EQ(seen_, want);
}

TEST_F(LogScanTest, AClassWithoutACallbackIsSteppedOver)
{
    note(VLX_PKT_NOTE, 0xFFFFFFFFFF79E5ull, 88);
    note(VLX_PKT_CKPT_START, kStartKey, 40);
    data(2, 5);
    const vlx_scan_ops only_data = {nullptr, nullptr, cb_data, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    vlx_scan_init(&sc_, &f_, &only_data);
    ASSERT_EQ(0, scan());
    EXPECT_EQ(seen_, (std::vector<Seen>{{2, 5, 2}}));
}

TEST_F(LogScanTest, RunsEndAtAKeyGapAtTheirLengthAndAtTheirKeyRange)
{
    data(3, 10);
    data(2, 14); // keys jump by 2 after 12
    data(64, 1000);
    for (int i = 0; i < 32; i++)
        data(64, 1064 + 64 * (uint64_t)i); // 2112 consecutive keys from 1000
    data(2, VLX_KEY_PPS_LAST - 1, VLX_PKT_NOTE);
    note(VLX_PKT_NOTE, VLX_KEY_EB_RECORDS, 88); // the key after the store's range
    ASSERT_EQ(0, scan());
    const std::vector<Seen> want = {
        {2, 10, 3},
        {2, 14, 2},
        {2, 1000, VLX_SCAN_MAX_RUN},
        {2, 1000 + VLX_SCAN_MAX_RUN, 2112 - VLX_SCAN_MAX_RUN},
        {2, VLX_KEY_PPS_LAST - 1, 2},
    };
    EXPECT_EQ(seen_, want);
}

TEST_F(LogScanTest, AnEntryInASkipRangeIsNeverPassedOn)
{
    data(1, 1);
    data(3, 2);
    data(1, 5);
    ASSERT_TRUE(quiesce());
    // The middle three packets (keys 2, 3, 4) belong to an atomic write that
    // never completed.
    const uint32_t first = header_area_ + stride_;
    sc_.skip = {first_eb_, first, first + 3 * stride_, 1, 4};
    ASSERT_EQ(0, scan());
    EXPECT_EQ(seen_, (std::vector<Seen>{{2, 1, 1}, {2, 5, 1}}));
    // A run that reaches the range stops before it.
    sc_.skip = {first_eb_, first + 2 * stride_, first + 3 * stride_, 3, 4};
    ASSERT_EQ(0, scan());
    EXPECT_EQ(seen_, (std::vector<Seen>{{2, 1, 3}, {2, 5, 1}}));
}

TEST_F(LogScanTest, AHeaderInMidStreamOrASpaceOpcodeEndsThePass)
{
    data(1, 1);
    // A page whose first byte is a header's opcode, raw at the append point.
    {
        const uint32_t off = append_point().offset;
        kelvane_page_addr pa{};
        kelvane_addr_to_page(ch, kelvane_chan_addr(off, first_eb_, 0), &pa);
        std::vector<uint8_t> bytes(kelvane_page_unit_count(ch, first_eb_, pa.page) - pa.offset, 0);
        bytes[0] = VLX_PKT_EB_HEADER;
        ASSERT_EQ(0, append(bytes).status);
    }
    EXPECT_EQ(-EINVAL, scan());
    EXPECT_EQ(1u, logged("Found EB opener at wrong offset: " + std::to_string(first_eb_) + "+"));
    EXPECT_EQ(1u, logged("scan log failed with error -22"));

    // The reader never returns erased flash or fillers; handed one, the
    // dispatch refuses it and counts a reader error.
    for (uint8_t op : {VLX_PKT_FILL_F3, VLX_PKT_FILL_F7, VLX_PKT_ERASED}) {
        const uint32_t errors = f_.errors;
        vmk_sim_log_clear();
        EXPECT_EQ(-EINVAL, vlx_scan_dispatch(&sc_, op, vlx_log_addr_make(header_area_, first_eb_, 0)));
        EXPECT_EQ(1u, logged("Space opcode " + std::to_string(op) + " @ " + std::to_string(first_eb_) + ":" +
                             std::to_string(header_area_) + " returned by vlx_log_get_next_entry -- aborting"));
        EXPECT_EQ(f_.errors, errors + 1);
    }
    vmk_sim_log_clear();
    EXPECT_EQ(-EINVAL, vlx_scan_dispatch(&sc_, 0x42, vlx_log_addr_make(header_area_, first_eb_, 0)));
    EXPECT_EQ(1u, logged("Unknown opcode 66 @ "));
}

TEST_F(LogScanTest, ALogLeftOutOfScanningOrAnAbortedAttachInterruptsThePass)
{
    data(2, 1);
    ASSERT_TRUE(quiesce());
    seen_.clear();
    vlx_transition_state(&log_.state, VLX_LOG_RUNNING, 0);
    ASSERT_EQ(0, vlx_log_file_begin(&f_, VLX_LOG_ADDR_NONE, VLX_LOGF_FORWARD));
    vmk_sim_log_clear();
    EXPECT_EQ(-EINTR, vlx_scan_entries(&sc_, VLX_LOG_ADDR_NONE));
    EXPECT_EQ(1u, logged("interrupted scan"));
    EXPECT_TRUE(seen_.empty());

    const int32_t was = ch->client_state.state;
    vlx_transition_state(&log_.state, VLX_LOG_SCANNING, 0);
    vlx_transition_state(&ch->client_state, VLX_CLIENT_ABORT_ATTACH, 0);
    ASSERT_EQ(0, vlx_log_file_begin(&f_, VLX_LOG_ADDR_NONE, VLX_LOGF_FORWARD));
    EXPECT_EQ(-EINTR, vlx_scan_entries(&sc_, VLX_LOG_ADDR_NONE));
    vlx_transition_state(&ch->client_state, was, 0);
    EXPECT_TRUE(seen_.empty());
}

TEST_F(LogScanTest, CorruptBlocksLeftFailThePassAndTheProgressCountsBlocks)
{
    for (int i = 0; i < 4000 && log_.tail == first_eb_; i++)
        data(64, 64 * (uint64_t)i);
    ASSERT_NE(log_.tail, first_eb_);
    log_.progress_num = 0;
    ASSERT_EQ(0, scan());
    EXPECT_EQ(log_.progress_num, 1u) << "one more erase block reached";
    log_.corrupt_count = 1;
    EXPECT_EQ(-EINVAL, scan());
    log_.corrupt_count = 0;
}

TEST_F(LogScanTest, WithTheIndexAllowedTheSameEntriesReachTheCallbacks)
{
    data(3, 100);
    note(VLX_PKT_NOTE, VLX_KEY_ERASE_COUNT + 7, 88);
    data(2, 200);
    ASSERT_EQ(0, scan(0));
    const std::vector<Seen> entries = seen_;
    log_.info.index_type = 1;
    ASSERT_EQ(0, scan(1));
    log_.info.index_type = 2;
    EXPECT_EQ(seen_, entries);
}

// --- the erase-block index ------------------------------------------------------------

// A log of index type 1 whose first erase block carries an index the test
// builds the way the engine lays it out: index pages as notes in the block,
// and the trailer at the block's footer offset naming them.
class LogScanIndex : public ScanBench {
  protected:
    struct Item {
        uint8_t top;  // 0x8C, 1..0x7F (a data run), or an opcode
        uint64_t low; // offset, or key
        uint32_t len = 0;
    };
    // The log's entries: 3 data packets from key 100, an erase-count note,
    // 2 data packets from key 200; their places.
    void write_log()
    {
        at_[0] = next_packet();
        data(3, 100);
        at_[1] = next_packet();
        note(VLX_PKT_NOTE, VLX_KEY_ERASE_COUNT + 7, 88);
        at_[2] = next_packet();
        data(2, 200);
    }
    // One index page (number `number`) of the items, as one index packet; then the
    // trailer naming it as page `place` raw at the footer offset.
    void write_index(const std::vector<Item> &items, uint16_t number, uint16_t place, uint16_t per_page = 1)
    {
        const uint32_t page_at = next_packet();
        std::vector<uint8_t> r(payload_, 0);
        uint8_t *pg = r.data();
        vlx_put32(pg + 12, (uint32_t)items.size());
        vlx_put32(pg + 16, stride_);
        vlx_put32(pg + 20, at_[0]);
        vlx_put16(pg + 32, number);
        for (size_t i = 0; i < items.size(); i++)
            vlx_put64(pg + 40 + 8 * i, ((uint64_t)items[i].top << 56) | ((uint64_t)items[i].len << 32) | items[i].low);
        ASSERT_EQ(0, append_data(VLX_PKT_NOTE, VLX_KEY_INDEX_FIRST, r).status);
        ASSERT_TRUE(quiesce());

        std::vector<uint8_t> t(10016, 0);
        t[0] = VLX_PKT_EB_TRAILER;
        t[1] = t[2] = t[3] = 0xFF;
        vlx_put32(t.data() + 4, (uint32_t)(VLX_KEY_EB_TRAILER + first_eb_));
        vlx_put16(t.data() + 18, 1);
        vlx_put16(t.data() + 20, per_page);
        vlx_put16(t.data() + 22, 32);
        vlx_put16(t.data() + 24, place);
        vlx_put16(t.data() + 26, 1);
        vlx_put32(t.data() + 28, page_at);
        const uint32_t footer = kelvane_footer_offset(ch, first_eb_);
        ASSERT_GT(footer, page_at);
        // The bench's channel keeps no footer records, so its appends stop
        // at the reserve before the trailer: the reserve is lifted while the
        // trailer is put where the engine writes it. The append point moves
        // only to a page's start, so zeros lead up to the footer.
        kelvane_page_addr pa{};
        kelvane_addr_to_page(ch, kelvane_chan_addr(footer, first_eb_, 0), &pa);
        const uint32_t from = footer - pa.offset;
        ASSERT_GT(from, page_at + stride_) << "the footer's page holds none of the log";
        t.insert(t.begin(), footer - from, 0);
        const uint32_t reserve = ch->format_geometry.end_reserve;
        ch->format_geometry.end_reserve = 0;
        uint64_t out = 0;
        const int set = kelvane_set_append_point_sync(ch, kelvane_chan_addr(from, first_eb_, 0), &out);
        const int wrote = set == 0 ? append(t).status : set;
        ch->format_geometry.end_reserve = reserve;
        ASSERT_EQ(0, wrote);
        ASSERT_EQ(kelvane_footer_offset(ch, first_eb_), footer);
        ASSERT_TRUE(quiesce());
    }
    // The scan with the index allowed; the erase block read through it must
    // not be the log's open one.
    int index_scan()
    {
        log_.info.index_type = 1;
        const uint16_t tail = log_.tail;
        log_.tail = VLX_NO_EB;
        ch->eb_info[first_eb_].scan_word = 0;
        const int rc = scan(1);
        log_.tail = tail;
        log_.info.index_type = 2;
        return rc;
    }
    // What the index of the written log says.
    std::vector<Item> full_index() const
    {
        return {{0x8C, at_[0], 3}, {2, 100}, {VLX_PKT_NOTE, VLX_KEY_ERASE_COUNT + 7}, {1, 200}};
    }

    uint32_t at_[3] = {};
};

TEST_F(LogScanIndex, AnAcceptedIndexGivesTheCallbacksOfTheEntryLoop)
{
    write_log();
    ASSERT_NO_FATAL_FAILURE(write_index(full_index(), 0, 0));
    ASSERT_EQ(0, scan(0));
    const std::vector<Seen> entries = seen_;
    ASSERT_EQ(entries.size(), 3u);
    ASSERT_EQ(0, index_scan());
    EXPECT_EQ(seen_, entries);
    EXPECT_EQ(ch->eb_info[first_eb_].scan_word, 1u) << "the index's size in packets is kept";
}

TEST_F(LogScanIndex, OnlyWhatTheIndexNamesIsReadThroughIt)
{
    write_log();
    // The index leaves the note out and starts the second run at its place.
    ASSERT_NO_FATAL_FAILURE(write_index({{0x8C, at_[0], 3}, {2, 100}, {0x8C, at_[2], 2}, {1, 200}}, 0, 0));
    ASSERT_EQ(0, index_scan());
    EXPECT_EQ(seen_, (std::vector<Seen>{{2, 100, 3}, {2, 200, 2}}));
}

struct BadIndex {
    const char *what;
    uint16_t number, place, per_page;
};

class LogScanBadIndex : public LogScanIndex, public ::testing::WithParamInterface<BadIndex> {};

TEST_P(LogScanBadIndex, FallsBackToTheEntryLoopWithTheSameCallbacks)
{
    write_log();
    // An index that leaves the note out: read through it, the note would
    // be missing.
    ASSERT_NO_FATAL_FAILURE(write_index({{0x8C, at_[0], 3}, {2, 100}, {0x8C, at_[2], 2}, {1, 200}},
                                        GetParam().number, GetParam().place, GetParam().per_page));
    ASSERT_EQ(0, scan(0));
    const std::vector<Seen> entries = seen_;
    ASSERT_EQ(0, index_scan());
    EXPECT_EQ(seen_, entries);
    EXPECT_EQ(ch->eb_info[first_eb_].scan_word, 0u) << "no index was taken";
}

const BadIndex kBadIndexes[] = {
    {"the page's number differs from its place", 1, 0, 1},
    {"the extent names another place", 0, 1, 1},
    {"no packets per index page", 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, LogScanBadIndex, ::testing::ValuesIn(kBadIndexes),
                         [](const ::testing::TestParamInfo<BadIndex> &i) { return std::to_string(i.index); });

// --- the power cut ---------------------------------------------------------------------

class LogScanPowerCut : public ScanBench {
  protected:
    BenchConfig bench_config() const override
    {
        BenchConfig c;
        c.powercut_flush = true;
        return c;
    }
};

TEST_F(LogScanPowerCut, APageThePowerCutFilledWithF3IsDetected)
{
    data(3, 100);
    ASSERT_TRUE(quiesce());
    data(2, 200); // buffered in the open page when the power goes
    ASSERT_NO_FATAL_FAILURE(cut_and_relink());
    ASSERT_EQ(log_.head, first_eb_);
    ASSERT_NO_FATAL_FAILURE(ready_reader());
    log_.flags = 0;
    ASSERT_EQ(0, scan());
    EXPECT_EQ(1u, logged("Powercut detected"));
    EXPECT_NE(log_.flags & (1u << VLX_LOG_F_POWERCUT), 0u);
    ASSERT_FALSE(seen_.empty());
    EXPECT_EQ(seen_.front(), (Seen{2, 100, 3}));
}

TEST_F(LogScanPowerCut, AScanWithoutATornPageSetsNoMark)
{
    data(3, 100);
    log_.flags = 0;
    ASSERT_EQ(0, scan());
    EXPECT_EQ(0u, logged("Powercut detected"));
    EXPECT_EQ(log_.flags & (1u << VLX_LOG_F_POWERCUT), 0u);
}


// Without the card's power-cut flush the open page is lost at the cut: a
// packet that began in the last programmed page ends in erased flash. It was
// never written whole, so the run stops before it.
class LogScanCutNoFlush : public ScanBench {};

TEST_F(LogScanCutNoFlush, APacketEndingInErasedFlashIsNotPartOfTheRun)
{
    ASSERT_FALSE(bench_config().powercut_flush);
    ASSERT_TRUE(quiesce());
    // Whole packets left in the append page before the one that crosses
    // into the next page; at least one, and a crossing that leaves bytes
    // on both sides.
    auto before_crossing = [&] {
        const uint32_t off = next_packet();
        const uint32_t page_end = (off / page_data_ + 1) * page_data_;
        return std::make_pair((page_end - off) / stride_, (page_end - off) % stride_);
    };
    for (int i = 0; i < 8 && (before_crossing().first == 0 || before_crossing().second == 0); i++)
        data(1, 50 + (uint64_t)i);
    const auto [whole, head_bytes] = before_crossing();
    ASSERT_GT(whole, 0u);
    ASSERT_GT(head_bytes, 8u) << "the crossing packet's header lies in the programmed page";
    const uint16_t eb = append_point().eb;
    const uint64_t programs = nand_->program_count(0, eb);
    data(whole + 3, 100);
    ASSERT_TRUE(eventually([&] { return nand_->program_count(0, eb) > programs; })) << "the full page programs";
    ASSERT_NO_FATAL_FAILURE(cut_and_relink());
    ASSERT_NO_FATAL_FAILURE(ready_reader());
    ASSERT_EQ(0, scan());
    std::vector<Seen> runs;
    for (const Seen &e : seen_)
        if (e.slot == 2 && e.key >= 100 && e.key < 100 + whole + 3)
            runs.push_back(e);
    EXPECT_EQ(runs, (std::vector<Seen>{{2, 100, whole}}));
}

// The end check's two outcomes, over a stream written raw from a page's
// start: packets of one run fill the page, the last one crosses into the
// next page, and from the crossing packet's end that page reads as erased
// flash. When the crossing packet's bytes in the new page hold data, the
// page was programmed with them: the packet is whole and ends the run. When
// they read erased too, the packet never reached the media whole and is
// left out of the run.
struct ErasedEnd {
    const char *what;
    uint8_t tail;       // the crossing packet's bytes in the second page
    bool crossing_kept; // whether the run counts the crossing packet
};

class LogScanErasedEnd : public ScanBench, public ::testing::WithParamInterface<ErasedEnd> {};

TEST_P(LogScanErasedEnd, TheBytesBeforeTheErasedHeaderDecideTheRunsEnd)
{
    data(3, 50);
    ASSERT_TRUE(quiesce());
    const uint16_t eb = append_point().eb;
    const uint32_t from = append_point().offset;
    ASSERT_EQ(from % page_data_, 0u) << "a closed page leaves the append point at the next page's start";
    ASSERT_EQ(stride_, payload_ + 8);
    const uint32_t whole = page_data_ / stride_;
    const uint32_t head = page_data_ % stride_;
    ASSERT_GE(head, 8u) << "the crossing packet's header lies in the first page";
    ASSERT_GT(stride_ - head, 0u);
    ASSERT_LE(2 * page_data_ + from, footer_offset_);

    std::vector<uint8_t> raw(2 * (size_t)page_data_, VLX_PKT_ERASED);
    for (uint32_t i = 0; i <= whole; i++) {
        uint8_t *p = raw.data() + (size_t)i * stride_;
        vlx_pkt_header_encode(p, VLX_PKT_DATA, 100 + i);
        std::memset(p + 8, 0x5C, payload_);
    }
    std::memset(raw.data() + page_data_, GetParam().tail, stride_ - head);
    const enginecard::Result r = append(raw);
    ASSERT_EQ(0, r.status);
    ASSERT_EQ(r.eb, eb);
    ASSERT_EQ(r.offset, from);
    ASSERT_TRUE(quiesce());

    ASSERT_EQ(0, scan());
    const uint32_t expected = whole + (GetParam().crossing_kept ? 1 : 0);
    EXPECT_EQ(seen_, (std::vector<Seen>{{2, 50, 3}, {2, 100, expected}}));
    EXPECT_EQ(logged("cannot rewind"), 0u);
}

const ErasedEnd kErasedEnds[] = {
    {"the crossing packet's end was programmed", 0x5C, true},
    {"the crossing packet's end reads erased", VLX_PKT_ERASED, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, LogScanErasedEnd, ::testing::ValuesIn(kErasedEnds),
                         [](const ::testing::TestParamInfo<ErasedEnd> &i) { return std::to_string(i.index); });

} // namespace
