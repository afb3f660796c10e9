// The rebuild of the data device's metadata at attach, over the FTL bench:
// what a power cut leaves on the media is scanned back into the map, the
// validity bits and the erase counts; a fresh format attaches empty; an
// attach that must not scan is refused.
#include <errno.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "ftl/vlx_checkpoint.h"
#include "ftl/vlx_eb_headers.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_rebuild.h"
#include "engine/vlx_request_build.h"
#include "ftl/vlx_trim.h"
#include "ftl/vlx_format.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_vmap.h"
#include "ftl/vlx_vbm.h"
#include "ftl_device.h"
#include "ftl_oracle.h"
#include "vmk/sim.h"
#include "ftl_rig_test.h"

namespace {

using ftlbench::FtlDevice;

class RebuildTest : public FtlRigTest<ftlbench::FtlDevice> {
  protected:
    int write_shadowed(uint64_t first, uint64_t n, unsigned seed)
    {
        std::vector<uint8_t> data = sectors(n, seed);
        int rc = write(first, data);
        if (rc == 0)
            for (uint64_t i = 0; i < n; i++)
                shadow_[first + i].assign(data.begin() + i * payload_, data.begin() + (i + 1) * payload_);
        return rc;
    }
    // Every sector of [0, end) reads what the shadow holds (zeros where it
    // holds nothing).
    void expect_shadow(uint64_t end)
    {
        std::vector<uint8_t> got;
        ASSERT_EQ(read(0, end, &got), 0);
        const std::vector<uint8_t> zero(payload_, 0);
        for (uint64_t s = 0; s < end; s++) {
            auto it = shadow_.find(s);
            const uint8_t *want = it != shadow_.end() ? it->second.data() : zero.data();
            ASSERT_EQ(std::memcmp(&got[s * payload_], want, payload_), 0) << "sector " << s;
        }
    }
    // The power goes with everything flushed, and the card comes back.
    void cut_after_flush()
    {
        ASSERT_EQ(flush(), 0);
        ASSERT_TRUE(quiesce());
        cut_at(1ull << 40); // never reached: the reopen takes the power away
        ASSERT_NO_FATAL_FAILURE(reopen());
    }
    // The cut after a flush, and the attach by the scan: every sector of
    // [0, end) reads what the shadow holds and the device passes its checks.
    void rebuild_and_expect_shadow(uint64_t end)
    {
        ASSERT_NO_FATAL_FAILURE(cut_after_flush());
        ASSERT_EQ(attach(0), 0);
        ASSERT_NO_FATAL_FAILURE(expect_shadow(end));
        ASSERT_NO_FATAL_FAILURE(check_device());
    }
    std::map<uint64_t, std::vector<uint8_t>> shadow_;
};

TEST_F(RebuildTest, AfterACutEveryFlushedWriteIsMappedAgainAndTheLaterOfTwoWins)
{
    ASSERT_EQ(write_shadowed(0, 40, 1), 0);
    ASSERT_EQ(write_shadowed(100, 7, 2), 0);
    ASSERT_EQ(write_shadowed(10, 5, 3), 0); // overwrites part of the first
    ASSERT_EQ(write_shadowed(12, 1, 4), 0); // and once more, one sector
    const uint64_t later = mapped_addr(12);
    const uint64_t before_11 = mapped_addr(11);
    ASSERT_NO_FATAL_FAILURE(cut_after_flush());
    vmk_sim_log_clear();
    ASSERT_EQ(attach(0), 0);
    EXPECT_EQ(logged("*** unclean shutdown detected, re-scanning log. ***"), 1u);
    EXPECT_EQ(logged("Successfully reattached after unclean shutdown."), 1u);
    EXPECT_EQ(logged("Unable to recover drive data"), 0u);
    EXPECT_EQ(mapped_addr(12), later);
    EXPECT_EQ(mapped_addr(11), before_11);
    ASSERT_NO_FATAL_FAILURE(expect_shadow(128));
    ASSERT_NO_FATAL_FAILURE(check_device());
}

TEST_F(RebuildTest, NewDataStartsInAFreshEraseBlockAndReadsBack)
{
    ASSERT_EQ(write_shadowed(0, 3, 5), 0);
    const uint16_t old_eb = vlx_paddr_eb(&log_, mapped_addr(0));
    ASSERT_NO_FATAL_FAILURE(cut_after_flush());
    ASSERT_EQ(attach(0), 0);
    ASSERT_EQ(write_shadowed(50, 2, 6), 0);
    const uint64_t a = mapped_addr(50);
    EXPECT_NE(vlx_paddr_eb(&log_, a), old_eb);
    EXPECT_EQ(vlx_paddr_packet(&log_, a), 0u) << "the new erase block's first packet";
    ASSERT_NO_FATAL_FAILURE(expect_shadow(64));
    ASSERT_NO_FATAL_FAILURE(check_device());
    // And the second rebuild sees both erase blocks.
    ASSERT_NO_FATAL_FAILURE(rebuild_and_expect_shadow(64));
}

// The cut tears the program of the page a write filled: that page cannot be
// read, and erased flash follows it. The log ends in front of it, and the
// attach keeps everything flushed before instead of failing on the read.
TEST_F(RebuildTest, APageTornByTheCutEndsTheLogAndTheAttachGoesOn)
{
    ASSERT_FALSE(bench_config().powercut_flush);
    ASSERT_EQ(write_shadowed(0, 40, 1), 0);
    ASSERT_EQ(flush(), 0);
    ASSERT_TRUE(quiesce());
    // More than the rest of the append page: its program is the next card
    // operation, and the cut tears it.
    const uint32_t off = next_packet();
    const uint32_t page_end = (off / page_data_ + 1) * page_data_;
    const uint64_t n = (page_end - off) / stride_ + 4;
    set_tear(true);
    {
        ftlbench::CutWatcher watcher(nand_.get(), &ch);
        cut_at(1);
        (void)write(200, sectors(n, 2));
        ASSERT_TRUE(eventually([&] { return nand_->power_lost(); }));
    }
    set_tear(false);
    ASSERT_NO_FATAL_FAILURE(reopen());
    vmk_sim_log_clear();
    ASSERT_EQ(attach(0), 0);
    EXPECT_GE(logged("at the end of the log: taken as torn"), 1u);
    EXPECT_EQ(logged("Successfully reattached after unclean shutdown."), 1u);
    ASSERT_NO_FATAL_FAILURE(expect_shadow(128));
    std::vector<uint8_t> got;
    ASSERT_EQ(read(200, n, &got), 0);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0; }))
        << "nothing of the torn page's write is served";
    ASSERT_NO_FATAL_FAILURE(check_device());
    ASSERT_EQ(write_shadowed(300, 8, 3), 0);
    ASSERT_NO_FATAL_FAILURE(expect_shadow(512));
}

TEST_F(RebuildTest, ACleanDetachAndAttachOverTheSameMediaKeepsTheData)
{
    ASSERT_EQ(write_shadowed(3, 30, 7), 0);
    ASSERT_EQ(write_shadowed(8, 4, 8), 0);
    ASSERT_EQ(detach(0), 0);
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_EQ(attach(0), 0);
    ASSERT_NO_FATAL_FAILURE(expect_shadow(40));
    ASSERT_NO_FATAL_FAILURE(check_device());
}

TEST_F(RebuildTest, AnAttachThatMustNotScanIsRefusedWithoutACheckpoint)
{
    ASSERT_EQ(write_shadowed(0, 2, 9), 0);
    ASSERT_NO_FATAL_FAILURE(cut_after_flush());
    vmk_sim_log_clear();
    EXPECT_EQ(attach(VLX_REBUILD_NO_RESCAN), -EAGAIN);
    EXPECT_EQ(logged("re-scanning log"), 0u);
    // The same media still attaches by the scan.
    ASSERT_EQ(attach(0), 0);
    ASSERT_NO_FATAL_FAILURE(expect_shadow(8));
}

TEST_F(RebuildTest, AForcedRescanPrintsItsOwnBox)
{
    ASSERT_EQ(write_shadowed(0, 2, 10), 0);
    ASSERT_NO_FATAL_FAILURE(cut_after_flush());
    vmk_sim_log_clear();
    ASSERT_EQ(attach(VLX_REBUILD_FORCE_RESCAN), 0);
    EXPECT_EQ(logged("*** user requested a forced re-scan of log.     ***"), 1u);
    EXPECT_EQ(logged("unclean shutdown detected"), 0u);
    ASSERT_NO_FATAL_FAILURE(expect_shadow(8));
}

// A header naming the cache format over a log written as a block device
// (a fuzzed header had 0x9B in its format flags): replacing a sector written
// twice, the map could not release the older packet's cache state and
// failed with -ENOENT, which the scan took for the end of the log. The
// attach was accepted with the rest of the log unread and the map's tree in
// its error state. A map that fails refuses the rebuild, whatever its code.
TEST_F(RebuildTest, AMapThatFailsInTheScanRefusesTheAttach)
{
    ASSERT_EQ(write_shadowed(0, 64, 1), 0);
    ASSERT_EQ(write_shadowed(2, 4, 4), 0);
    const uint16_t eb = vlx_paddr_eb(&log_, mapped_addr(0));
    ASSERT_NO_FATAL_FAILURE(cut_after_flush());
    uint32_t bank = 0, row = 0, in_page = 0;
    // The header follows the header area's first chunk; its format flags
    // are its byte 169.
    locate(eb, chunk_ + 169, &bank, &row, &in_page);
    const card::PlaneLayout l = block_layout(eb, bank);
    const uint8_t cache = VLX_FORMAT_CACHE;
    nand_->rewrite_data(0, bank, eb + ch->geometry.first_eb, row, {&l, 1}, in_page, {&cache, 1});
    vmk_sim_log_clear();
    EXPECT_NE(attach(0), 0);
    EXPECT_EQ(logged("rebuild failed to map sectors 2+4"), 1u);
    EXPECT_EQ(logged("Successfully reattached"), 0u);
    EXPECT_NE(ch->client_state.state, VLX_CLIENT_ATTACHED);
    // The block's own header again: the same media attaches by the scan.
    const uint8_t plain = 0;
    nand_->rewrite_data(0, bank, eb + ch->geometry.first_eb, row, {&l, 1}, in_page, {&plain, 1});
    ASSERT_EQ(attach(0), 0);
    ASSERT_NO_FATAL_FAILURE(expect_shadow(64));
    ASSERT_NO_FATAL_FAILURE(check_device());
}

// The engine pads an entry shorter than a packet up to the next packet
// boundary, so every packet of the log starts on one. A fuzzed page held a
// checkpoint start note over a sector's packet with a data header right
// behind the note's 40 bytes: the scan took it for a run, and its packet
// address, worked out from the byte offset, was that of the note's packet.
// The attach was accepted with the sector mapped to a packet whose header
// names no data of it. A packet or note off its boundary refuses the
// rebuild, as a header in the middle of the log does.
TEST_F(RebuildTest, APacketOffItsBoundaryRefusesTheRebuild)
{
    ASSERT_EQ(write_shadowed(0, 8, 11), 0);
    const uint64_t first = mapped_addr(0);
    const uint16_t eb = vlx_paddr_eb(&log_, first);
    const uint32_t at = header_area_ + vlx_paddr_packet(&log_, first) * stride_;
    ASSERT_NO_FATAL_FAILURE(cut_after_flush());
    uint32_t bank = 0, row = 0, in_page = 0;
    locate(eb, at, &bank, &row, &in_page);
    const card::PlaneLayout l = block_layout(eb, bank);
    const std::vector<uint8_t> own = media(eb, at, 2 * stride_);
    ASSERT_EQ(own.size(), 2 * stride_);
    ASSERT_LE(in_page + own.size(), page_data_);
    struct Case {
        const char *name;
        uint8_t before; // the short entry written over the sector's packet
        uint8_t op;     // the header right behind it
        uint64_t key;
    };
    const Case cases[] = {
        {"an atomic packet of the sector itself behind a start note", VLX_PKT_CKPT_START, 0x9E, 0},
        {"a packet of another written sector behind a written note", VLX_PKT_CKPT_WRITTEN, VLX_PKT_DATA, 5},
        {"a packet of a sector never written behind an end note", VLX_PKT_CKPT_END, VLX_PKT_DATA, 40},
        {"an erase-count note behind a start note", VLX_PKT_CKPT_START, VLX_PKT_NOTE, VLX_KEY_ERASE_COUNT + eb},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t len = vlx_pkt_entry_length(c.before, &log_.data_geom);
        ASSERT_LT(len, stride_);
        // The note, the packet behind it, then padding up to the boundary
        // after the next packet's, where the log goes on as written.
        std::vector<uint8_t> bytes = own;
        std::memset(bytes.data(), 0, len);
        vlx_pkt_header_encode(bytes.data(), c.before, 0);
        vlx_pkt_header_encode(bytes.data() + len, c.op, c.key);
        std::fill(bytes.begin() + len + stride_, bytes.end(), 0);
        nand_->rewrite_data(0, bank, eb + ch->geometry.first_eb, row, {&l, 1}, in_page, bytes);
        vmk_sim_log_clear();
        EXPECT_EQ(attach(0), -EINVAL);
        EXPECT_EQ(logged("off its packet boundary"), 1u);
        EXPECT_EQ(logged("Unable to recover drive data"), 1u);
        EXPECT_EQ(logged("Successfully reattached"), 0u);
        EXPECT_NE(ch->client_state.state, VLX_CLIENT_ATTACHED);
    }
    // The packets' own bytes again: the same media attaches by the scan.
    nand_->rewrite_data(0, bank, eb + ch->geometry.first_eb, row, {&l, 1}, in_page, own);
    ASSERT_EQ(attach(0), 0);
    ASSERT_NO_FATAL_FAILURE(expect_shadow(64));
    ASSERT_NO_FATAL_FAILURE(check_device());
}

TEST_F(RebuildTest, UnknownEraseCountsGetTheAverageOfTheKnownOnes)
{
    ASSERT_EQ(write_shadowed(0, 2, 11), 0);
    ASSERT_NO_FATAL_FAILURE(cut_after_flush());
    ASSERT_EQ(attach(0), 0);
    uint32_t good = 0;
    for (uint32_t eb = first_eb_; eb < ch->geometry.num_erase_blocks; eb++) {
        if (!vlx_ebmap_eb_is_good(ch, eb))
            continue;
        good++;
        EXPECT_NE(ch->eb_info[eb].erase_count, VLX_ERASE_COUNT_UNKNOWN) << "erase block " << eb;
    }
    EXPECT_GT(good, 2u);
}

TEST_F(RebuildTest, AFreshFormatAttachesEmptyWithoutAReasonBox)
{
    ftlbench::FormatRequest req;
    // Half the raw size: a log formatted to all of it keeps no reserve, and
    // its device is read-only from the first space check on.
    req.sectors = vlx_format_estimate_capacity(ch, 0) / 2;
    ASSERT_EQ(format(req), 0);
    ASSERT_NO_FATAL_FAILURE(reopen());
    vmk_sim_log_clear();
    ASSERT_EQ(attach(0), 0);
    EXPECT_EQ(logged("Successfully reattached after fresh format."), 1u);
    EXPECT_EQ(logged("re-scanning log"), 0u);
    EXPECT_EQ(vlx_mdtree_mapped_sectors(map()), 0u);
    // The map spans the format's sectors, not the bench's range.
    EXPECT_EQ(map()->lbalimit, req.sectors);
    EXPECT_EQ(map()->capacity, vlx_mdtree_prealloc_capacity(&dev(), ch));
    ASSERT_EQ(write_shadowed(5, 3, 12), 0);
    ASSERT_NO_FATAL_FAILURE(expect_shadow(16));
    ASSERT_NO_FATAL_FAILURE(check_device());
    // A log formatted and then written attaches by the scan, data kept.
    ASSERT_NO_FATAL_FAILURE(rebuild_and_expect_shadow(16));
}

// A log formatted with persistent trim and atomic writes, attached empty.
class FeatureRebuildTest : public RebuildTest {
  protected:
    void SetUp() override
    {
        RebuildTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(format_with_features());
        ASSERT_TRUE(log_.info.persistent_trim && log_.info.atomic_writes);
    }
    // Formats with persistent trim and atomic writes and attaches.
    void format_with_features()
    {
        ftlbench::FormatRequest req;
        req.persistent_trim = 1;
        req.atomic_writes = 1;
        ASSERT_NO_FATAL_FAILURE(format_half_and_attach(req));
    }
    void trim_shadowed(uint64_t first, uint64_t n)
    {
        ASSERT_EQ(trim(first, n), 0);
        for (uint64_t i = 0; i < n; i++)
            shadow_.erase(first + i);
    }
};

TEST_F(FeatureRebuildTest, AcknowledgedTrimsStayTrimmedAfterACut)
{
    ASSERT_EQ(write_shadowed(0, 40, 21), 0);
    ASSERT_NO_FATAL_FAILURE(trim_shadowed(10, 10));
    ASSERT_EQ(write_shadowed(15, 1, 22), 0); // newer than the trim: kept
    // A trim of sectors nothing maps writes no note.
    // (The append point is no measure: the bitmap writer and the groomer
    // may append meanwhile; the bench records every note a trim wrote.)
    const size_t notes = notes_written();
    ASSERT_NO_FATAL_FAILURE(trim_shadowed(100, 10));
    EXPECT_EQ(notes_written(), notes);
    ASSERT_NO_FATAL_FAILURE(expect_shadow(128));
    ASSERT_NO_FATAL_FAILURE(check_device());
    ASSERT_NO_FATAL_FAILURE(cut_after_flush());
    ASSERT_EQ(attach(0), 0);
    EXPECT_EQ(logged("Successfully reattached after unclean shutdown."), 1u);
    ASSERT_NO_FATAL_FAILURE(expect_shadow(128));
    ASSERT_NO_FATAL_FAILURE(check_device());
    // A second rebuild finds the same (the replayed note stayed valid).
    ASSERT_NO_FATAL_FAILURE(rebuild_and_expect_shadow(128));
}

// The groomer moves a live trim note to the head of the log, past host
// writes made after the trim to sectors it names. The rebuild must still
// take the note as of where the trim happened: those writes are newer than
// the trim and read back, whether the note's copy or the original is found.
TEST_F(FeatureRebuildTest, AGroomedTrimNoteDoesNotTrimTheWritesMadeAfterTheTrim)
{
    // The bitmap writer held off, as it lags in a full device: no bitmap
    // persisted after the trim covers it, so the note stays live and moves.
    log_.vbm.batch = 0;
    ASSERT_EQ(write_shadowed(0, 40, 31), 0);
    ASSERT_EQ(flush(), 0);
    const uint16_t holder = append_point().eb;
    const size_t notes = notes_written();
    ASSERT_NO_FATAL_FAILURE(trim_shadowed(8, 24));
    ASSERT_EQ(notes_written(), notes + 1) << "the trim wrote its note";
    ASSERT_EQ(append_point().eb, holder) << "the note is in the block that holds the data";
    // The rest of the block filled, so that it closes and the next writes
    // land in a later block.
    const uint64_t fill = vlx_log_eb_packets(&log_, holder) + 64;
    for (uint64_t s = 0; s < fill; s += 64)
        ASSERT_EQ(write_shadowed(1000 + s, std::min<uint64_t>(64, fill - s), 32 + (unsigned)s), 0);
    ASSERT_EQ(flush(), 0);
    ASSERT_NE(append_point().eb, holder);
    // Newer than the trim, in a later block than the note.
    ASSERT_EQ(write_shadowed(10, 4, 40), 0);
    ASSERT_EQ(write_shadowed(30, 1, 41), 0);
    ASSERT_NE(vlx_paddr_eb(&log_, mapped_addr(10)), holder);
    ASSERT_EQ(flush(), 0);
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, holder), 0);
    // Grooming moves a whole block of valid data: a minute at most.
    ASSERT_TRUE(eventually([&] { return func(holder) == VLX_LEB_FUNC_ERASED; }, 60000))
        << "the note's block is groomed";
    // The premise: the note was moved, not dropped.
    uint32_t moved_notes = 0;
    for (uint32_t e = log_.first_eb; e < (uint32_t)log_.first_eb + log_.eb_count; e++) {
        const uint16_t eb = (uint16_t)e;
        if (func(eb) != VLX_LEB_FUNC_WRITING && func(eb) != VLX_LEB_FUNC_CLOSED)
            continue;
        for (uint32_t p = 0; p < log_.eb_packets; p++) {
            if (!vlx_vmap_test(&log_, eb, p))
                continue;
            const std::vector<uint8_t> h = media(eb, header_area_ + p * stride_, VLX_TRIM_NOTE_BYTES);
            if ((h[0] & 0xF0) == VLX_PKT_NOTE && vlx_pkt_header_key(h.data()) == VLX_KEY_TRIM &&
                vlx_get64(h.data() + 24) == 8 && vlx_get64(h.data() + 16) == 24)
                moved_notes++;
        }
    }
    ASSERT_EQ(moved_notes, 1u) << "the trim note lives on in its copy";
    ASSERT_NO_FATAL_FAILURE(expect_shadow(64));
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "the rebuild after the move" : "a second rebuild");
        ASSERT_NO_FATAL_FAILURE(cut_after_flush());
        ASSERT_EQ(attach(0), 0);
        ASSERT_NO_FATAL_FAILURE(expect_shadow(64));
        std::vector<uint8_t> got;
        ASSERT_EQ(read(1000, fill, &got), 0);
        for (uint64_t s = 0; s < fill; s++)
            ASSERT_EQ(std::memcmp(&got[s * payload_], shadow_[1000 + s].data(), payload_), 0) << "sector " << 1000 + s;
        ASSERT_NO_FATAL_FAILURE(check_device());
    }
}

TEST_F(RebuildTest, WithoutPersistentTrimARescanBringsTrimmedDataBack)
{
    ASSERT_FALSE(log_.info.persistent_trim);
    ASSERT_EQ(write_shadowed(0, 8, 23), 0);
    ASSERT_EQ(trim(2, 3), 0);
    std::vector<uint8_t> got;
    ASSERT_EQ(read(2, 1, &got), 0);
    EXPECT_EQ(got, std::vector<uint8_t>(payload_, 0)) << "the map forgot it at once";
    ASSERT_NO_FATAL_FAILURE(rebuild_and_expect_shadow(16));
}

// Data packets whose keys the media got wrong: sectors at and past the
// device's end that still lie in the map's lower sub-range, which spans
// more than the device holds. The rebuild maps none of them and leaves
// their bits clear; of a run that crosses the end, the sector on the
// device is mapped and valid.
TEST_F(RebuildTest, SectorsPastTheDevicesEndAreNeitherMappedNorValid)
{
    ASSERT_EQ(write_shadowed(0, 4, 40), 0);
    const uint64_t end = map()->lbalimit;
    constexpr uint64_t kFar = 0xA5A5E5A5;
    ASSERT_LT(end + 3, kFar);
    ASSERT_LT(kFar, VLX_MDTREE_LO_END);
    const std::vector<uint8_t> across = sectors(3, 41);
    const enginecard::Result r = append_data(VLX_PKT_DATA, end - 1, across);
    ASSERT_EQ(r.status, 0);
    const enginecard::Result far = append_data(VLX_PKT_DATA, kFar, sectors(1, 42));
    ASSERT_EQ(far.status, 0);
    // The run's packets and the far one follow each other in one block.
    ASSERT_EQ(far.eb, r.eb);
    ASSERT_EQ(far.offset, r.offset + 3 * stride_);
    shadow_[end - 1].assign(across.begin(), across.begin() + payload_);
    ASSERT_NO_FATAL_FAILURE(cut_after_flush());
    ASSERT_EQ(attach(0), 0);
    EXPECT_EQ(logged("Successfully reattached after unclean shutdown."), 1u);
    const uint32_t first = (r.offset - header_area_) / stride_;
    EXPECT_EQ(mapped_addr(end - 1), vlx_paddr_make(&log_, r.eb, first)) << "the device's last sector";
    EXPECT_TRUE(vlx_vmap_test(&log_, r.eb, first));
    for (uint32_t k = 1; k < 4; k++)
        EXPECT_FALSE(vlx_vmap_test(&log_, r.eb, first + k)) << "packet " << first + k << " past the end";
    EXPECT_EQ(mapped_addr(end), 0u);
    EXPECT_EQ(mapped_addr(end + 1), 0u);
    EXPECT_EQ(mapped_addr(kFar), 0u);
    std::vector<uint8_t> got;
    ASSERT_EQ(read(end - 1, 1, &got), 0);
    EXPECT_EQ(got, shadow_[end - 1]);
    ASSERT_NO_FATAL_FAILURE(expect_shadow(8));
    ASSERT_NO_FATAL_FAILURE(check_device());
}

// An atomic write cut short: its packets (opcode bit 3) are the last of
// the log, over one, two or three erase blocks.
TEST_F(FeatureRebuildTest, ATrailingUnfinishedAtomicWriteIsSkippedAndNeverMapped)
{
    for (uint32_t blocks : {1u, 2u, 3u}) {
        SCOPED_TRACE(blocks);
        if (blocks > 1) {
            ASSERT_NO_FATAL_FAILURE(fresh_media());
            ASSERT_NO_FATAL_FAILURE(format_with_features());
            shadow_.clear();
        }
        ASSERT_EQ(write_shadowed(0, 9, 30 + blocks), 0);
        ASSERT_EQ(flush(), 0);
        const uint16_t tail = log_.tail;
        const uint32_t used = (next_packet() - header_area_) / stride_;
        const uint64_t usable = vlx_log_eb_usable_packets(&log_, tail);
        // Into the last block by a few packets.
        const uint64_t total = blocks == 1 ? 5 : (usable - used) + (blocks - 2) * usable + 5;
        constexpr uint64_t kKey = 5000;
        std::vector<uint16_t> ebs;
        // One atomic request's packets follow each other: no bitmap write
        // of the blocks its header writes open may land between them.
        log_.vbm.batch = 0;
        for (uint64_t done = 0; done < total;) {
            const uint64_t n = std::min<uint64_t>(64, total - done);
            enginecard::Result r = append_data(0x98, kKey + done, random_bytes(n * payload_, (unsigned)done), 3);
            ASSERT_EQ(r.status, 0);
            if (ebs.empty() || ebs.back() != r.eb)
                ebs.push_back(r.eb);
            done += n;
        }
        ASSERT_EQ(flush(), 0);
        log_.vbm.batch = VLX_VBM_BATCH;
        if (ebs.back() != log_.tail)
            ebs.push_back(log_.tail);
        ASSERT_EQ(ebs.size(), blocks) << "the run spans the blocks it should";
        ASSERT_NO_FATAL_FAILURE(cut_after_flush());
        ASSERT_EQ(attach(0), 0);
        EXPECT_EQ(logged("Successfully reattached after unclean shutdown."), 1u);
        // One entry per block, two per note, ending at the run's last packet.
        // The attach appends the notes as the discard of the cut-short write
        // and releases them; the bench keeps what the rebuild found.
        const uint32_t note_count = uint32_t(rebuilt_atomic_notes_.size() / VLX_ATOMIC_NOTE_BYTES);
        ASSERT_EQ(note_count, (blocks + 1) / 2);
        EXPECT_EQ(atomic_notes_appended_, note_count);
        uint32_t entries = 0;
        for (uint32_t i = 0; i < note_count; i++) {
            const uint8_t *note = rebuilt_atomic_notes_.data() + i * VLX_ATOMIC_NOTE_BYTES;
            EXPECT_EQ(vlx_pkt_header_key(note), VLX_KEY_ATOMIC);
            for (uint32_t k = 0; k < vlx_get16(note + 10); k++, entries++) {
                const uint8_t *e = note + 16 + 24 * k;
                EXPECT_EQ(vlx_get16(e + 16), ebs[entries]);
                EXPECT_EQ(vlx_get64(e), states_[ebs[entries]].seq);
                EXPECT_EQ(vlx_get32(e + 8), entries == 0 ? used : 0u);
                EXPECT_EQ(states_[ebs[entries]].scan_start, vlx_get32(e + 8)) << "the skip window is set";
            }
        }
        EXPECT_EQ(entries, blocks);
        for (uint64_t k = 0; k < total; k += 17)
            EXPECT_EQ(mapped_addr(kKey + k), 0u) << "sector " << kKey + k;
        EXPECT_EQ(mapped_addr(kKey + total - 1), 0u);
        ASSERT_NO_FATAL_FAILURE(expect_shadow(16));
        ASSERT_NO_FATAL_FAILURE(check_device());
    }
}

// A reclaim step made by hand: the first erase note of a block that holds
// nothing valid any more, then its erase torn by the cut (no second note).
class TornEraseTest : public RebuildTest {
  protected:
    // Fills the first block with sectors that are then all overwritten:
    // the block holds only stale packets. Its number.
    uint16_t stale_block()
    {
        const uint16_t first = log_.tail;
        const uint64_t n = vlx_log_eb_usable_packets(&log_, first) + 8;
        for (int pass = 0; pass < 2; pass++)
            for (uint64_t s = 0; s < n; s += 64)
                EXPECT_EQ(write_shadowed(s, std::min<uint64_t>(64, n - s), 40 + pass * 1000 + (unsigned)s), 0);
        EXPECT_EQ(states_[first].valid, 0u);
        EXPECT_EQ(func(first), VLX_LEB_FUNC_CLOSED);
        return first;
    }
    // The erase notes given (before-erase ones), then the erase of `torn`
    // torn by the power cut, and the card back.
    void tear_erase(uint16_t torn, const std::vector<uint16_t> &noted)
    {
        KVLX_STORE(&log_.retiring_eb, torn);
        for (uint16_t eb : noted)
            ASSERT_EQ(vlx_leb_retire_note(&log_.actx, eb, 1, 0), 0);
        ASSERT_EQ(flush(), 0);
        ASSERT_TRUE(quiesce());
        set_tear(true);
        cut_at(1);
        // The erase as the reclaim issues it, not waited for by the card:
        // the power goes under it.
        vortel_ioctx *io = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
        ASSERT_NE(io, nullptr);
        kelvane_request *r = io->request;
        r->flags |= KELVANE_RF_QUEUE_HEAD | KELVANE_RF_BACKGROUND | KELVANE_RF_SIGNAL_IOCTX | KELVANE_RF_SUBMITTER_FREES;
        r->type = KELVANE_REQ_ERASE;
        vortel_request_set_address(r, kelvane_chan_addr(0, torn, 0));
        r->size = 0;
        open_.push_back(io);
        vortel_request_submit(r);
        EXPECT_NE(finish(io).status, 0) << "the cut stops the erase";
        ASSERT_NO_FATAL_FAILURE(reopen());
        set_tear(false);
    }
};

TEST_F(TornEraseTest, TheBlockBeingErasedIsErasedAgain)
{
    const uint16_t x = stale_block();
    const uint32_t count = ch->eb_info[x].erase_count;
    ASSERT_NO_FATAL_FAILURE(tear_erase(x, {x}));
    vmk_sim_log_clear();
    ASSERT_EQ(attach(0), 0);
    char line[96];
    snprintf(line, sizeof line, "re-erasing partially erased EB %d", (int)x);
    EXPECT_EQ(logged(line), 1u);
    EXPECT_EQ(logged("Successfully reattached after unclean shutdown."), 1u);
    EXPECT_EQ(func(x), VLX_LEB_FUNC_ERASED);
    EXPECT_EQ(log_.corrupt_count, 0u);
    EXPECT_GE(ch->eb_info[x].erase_count, count) << "the wear the note carried came back";
    EXPECT_NE(ch->eb_info[x].erase_count, VLX_ERASE_COUNT_UNKNOWN);
    bool pooled = false;
    for (uint16_t eb = log_.free_head; eb != VLX_NO_EB; eb = states_[eb].next)
        pooled = pooled || eb == x;
    EXPECT_TRUE(pooled) << "the erased block is free for the log again";
    ASSERT_NO_FATAL_FAILURE(expect_shadow(64));
    ASSERT_NO_FATAL_FAILURE(check_device());
}

TEST_F(TornEraseTest, ASecondCorruptBlockIsTooMany)
{
    const uint16_t x = stale_block();
    const uint16_t y = states_[x].next; // closed, and named by the newest note
    ASSERT_EQ(func(y), VLX_LEB_FUNC_CLOSED);
    ASSERT_NO_FATAL_FAILURE(tear_erase(x, {x, y}));
    vmk_sim_log_clear();
    EXPECT_EQ(attach(0), -EIO);
    EXPECT_EQ(logged("too many corrupt ebs"), 1u);
    EXPECT_EQ(logged("Unable to recover drive data"), 1u);
}

} // namespace
