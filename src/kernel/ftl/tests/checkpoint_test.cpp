// The metadata checkpoint over the FTL bench: a clean detach writes it, the
// next attach loads it and finds the metadata as it was; a log written after
// it, or a forced rescan, is scanned instead and gives the same map.
#include <errno.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/kelvane_addr.h"
#include "engine/vlx_chan_fail.h"
#include "engine/vlx_inline.h"
#include "ftl/vlx_checkpoint.h"
#include "ftl/vlx_eb_table.h"
#include "ftl/vlx_format.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_ra_bitmap.h"
#include "ftl/vlx_rebuild.h"
#include "ftl/vlx_vmap.h"
#include "ftl_device.h"
#include "vmk/sim.h"
#include "condvar_sleeper.h"
#include "ftl_rig_test.h"

namespace {

using ftlbench::FtlDevice;

// What the attach must give back: the map sector by sector, and per erase
// block its valid count, set bits, erase count, newest erase-count note and
// functional state.
struct Snapshot {
    std::vector<uint64_t> map;
    std::vector<uint32_t> valid, bits, erase_count;
    std::vector<uint64_t> note_addr;
    std::vector<int32_t> func;
    bool operator==(const Snapshot &o) const
    {
        return map == o.map && valid == o.valid && bits == o.bits && erase_count == o.erase_count &&
               note_addr == o.note_addr && func == o.func;
    }
};

class CheckpointTest : public FtlRigTest<ftlbench::FtlDevice> {
  protected:
    static constexpr uint64_t kSectors = 400;
    // No trims: a log without persistent trim replays none, so only the
    // checkpoint keeps them (TwoCleanCyclesKeepTheData).
    void workload()
    {
        ASSERT_EQ(write(0, sectors(64, 1)), 0);
        ASSERT_EQ(write(200, sectors(100, 2)), 0);
        ASSERT_EQ(write(30, sectors(10, 3)), 0);
        ASSERT_EQ(write(255, sectors(3, 4)), 0);
        ASSERT_EQ(flush(), 0);
    }
    // A clean detach, and the card attached again with the host's log
    // cleared between: what the log then holds is what the attach did.
    void reattach()
    {
        ASSERT_EQ(detach(0), 0);
        ASSERT_NO_FATAL_FAILURE(reopen());
        vmk_sim_log_clear();
        ASSERT_EQ(attach(0), 0);
    }
    Snapshot snapshot()
    {
        Snapshot s;
        for (uint64_t i = 0; i < kSectors; i++)
            s.map.push_back(mapped_addr(i));
        for (uint32_t e = log_.first_eb; e < (uint32_t)log_.first_eb + log_.eb_count; e++) {
            const uint16_t eb = (uint16_t)e;
            s.valid.push_back(KVLX_LOAD(&states_[eb].valid));
            s.bits.push_back(vlx_vmap_eb_popcount(&log_, eb));
            s.erase_count.push_back(ch->eb_info[eb].erase_count);
            s.note_addr.push_back(states_[eb].note_addr);
            s.func.push_back(states_[eb].func.state);
        }
        return s;
    }
    std::vector<uint8_t> contents()
    {
        std::vector<uint8_t> out;
        EXPECT_EQ(read(0, kSectors, &out), 0);
        return out;
    }
};

TEST_F(CheckpointTest, ACleanDetachIsLoadedBackAsItWas)
{
    ASSERT_NO_FATAL_FAILURE(workload());
    const std::vector<uint8_t> data = contents();
    const Snapshot before = snapshot();
    vmk_sim_log_clear();
    ASSERT_EQ(detach(0), 0);
    EXPECT_EQ(logged("Writing metadata starting at EB"), 1u);
    EXPECT_EQ(logged("checkpoint write failed"), 0u);
    ASSERT_NO_FATAL_FAILURE(reopen());
    vmk_sim_log_clear();
    ASSERT_EQ(attach(0), 0);
    EXPECT_EQ(logged("Found metadata in EBs"), 1u);
    EXPECT_EQ(logged("re-scanning log"), 0u);
    EXPECT_NE(ftl_device_.flags & (1u << VLX_DEV_F_FROM_CHECKPOINT), 0u);
    const Snapshot loaded = snapshot();
    EXPECT_EQ(loaded.map, before.map);
    EXPECT_EQ(loaded.valid, before.valid);
    EXPECT_EQ(loaded.bits, before.bits);
    EXPECT_EQ(loaded.erase_count, before.erase_count);
    EXPECT_EQ(loaded.note_addr, before.note_addr);
    EXPECT_EQ(contents(), data);
    ASSERT_NO_FATAL_FAILURE(check_device());

    // The same media scanned (a forced rescan) gives the same map and bits.
    ASSERT_NO_FATAL_FAILURE(reopen());
    vmk_sim_log_clear();
    ASSERT_EQ(attach(VLX_REBUILD_FORCE_RESCAN), 0);
    EXPECT_EQ(logged("user requested a forced re-scan"), 1u);
    EXPECT_EQ(logged("Found metadata in EBs"), 0u);
    const Snapshot scanned = snapshot();
    EXPECT_EQ(scanned.map, loaded.map);
    EXPECT_EQ(contents(), data);
    ASSERT_NO_FATAL_FAILURE(check_device());
}

TEST_F(CheckpointTest, ACheckpointIsLoadedOnlyWhileNothingFollowsIt)
{
    ASSERT_NO_FATAL_FAILURE(workload());
    ASSERT_EQ(detach(0), 0);
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_EQ(attach(0), 0);
    // New data after the checkpoint, then a cut: the attach scans, and the
    // scan ends before the checkpoint's own entries.
    ASSERT_EQ(write(100, sectors(5, 9)), 0);
    ASSERT_EQ(write(0, sectors(2, 10)), 0);
    const std::vector<uint8_t> data = contents();
    ASSERT_EQ(flush(), 0);
    ASSERT_TRUE(quiesce());
    cut_at(1ull << 40);
    ASSERT_NO_FATAL_FAILURE(reopen());
    vmk_sim_log_clear();
    ASSERT_EQ(attach(0), 0);
    EXPECT_EQ(logged("Found metadata in EBs"), 0u);
    EXPECT_EQ(logged("unclean shutdown detected"), 1u);
    EXPECT_EQ(contents(), data);
    ASSERT_NO_FATAL_FAILURE(check_device());
}

// The power goes the moment the checkpoint write returns, on a card that
// does not flush its buffered page at a cut: the barrier after the end note
// has made the checkpoint durable, and the next attach loads it.
TEST_F(CheckpointTest, ACutRightAfterTheCheckpointWriteStillLoadsIt)
{
    ASSERT_FALSE(bench_config().powercut_flush);
    ASSERT_NO_FATAL_FAILURE(workload());
    const std::vector<uint8_t> data = contents();
    const Snapshot before = snapshot();
    detach_gc();
    vlx_transition_state(&log_.state, VLX_LOG_AGENTS_QUIESCING, 2, VLX_LOG_RUNNING, VLX_LOG_COMPACTING);
    vlx_transition_state(&log_.state, VLX_LOG_AGENTS_STOPPED, 1, VLX_LOG_AGENTS_QUIESCING);
    ASSERT_EQ(vlx_metadata_checkpoint_write(&ftl_device_), 0);
    cut_at(1ull << 40);
    ASSERT_NO_FATAL_FAILURE(reopen());
    vmk_sim_log_clear();
    ASSERT_EQ(attach(0), 0);
    EXPECT_EQ(logged("Found metadata in EBs"), 1u);
    EXPECT_EQ(logged("unclean shutdown detected"), 0u);
    EXPECT_NE(ftl_device_.flags & (1u << VLX_DEV_F_FROM_CHECKPOINT), 0u) << "loaded without a rescan";
    EXPECT_EQ(snapshot().map, before.map);
    EXPECT_EQ(contents(), data);
    ASSERT_NO_FATAL_FAILURE(check_device());
}

TEST_F(CheckpointTest, TwoCleanCyclesKeepTheData)
{
    ASSERT_NO_FATAL_FAILURE(workload());
    ASSERT_EQ(detach(0), 0);
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_EQ(attach(0), 0);
    ASSERT_EQ(write(300, sectors(20, 11)), 0);
    ASSERT_EQ(trim(0, 8), 0);
    const std::vector<uint8_t> data = contents();
    ASSERT_NO_FATAL_FAILURE(reattach());
    EXPECT_EQ(logged("Found metadata in EBs"), 1u);
    EXPECT_EQ(contents(), data);
    ASSERT_NO_FATAL_FAILURE(check_device());
}

TEST_F(CheckpointTest, ATreeInItsErrorStateRefusesToCheckpointAndWritesNothing)
{
    ASSERT_NO_FATAL_FAILURE(workload());
    ASSERT_TRUE(quiesce());
    const uint64_t before = media_hash();
    const kelvane_eb_addr ap = append_point();
    map()->ranges[0].tree->error = -EIO;
    vmk_sim_log_clear();
    EXPECT_EQ(vlx_metadata_checkpoint_write(&dev()), -EINVAL);
    EXPECT_EQ(logged("metadata is not in a consistent state -- refusing to checkpoint."), 1u);
    EXPECT_EQ(logged("Writing metadata"), 0u);
    ASSERT_TRUE(quiesce());
    EXPECT_EQ(append_point().eb, ap.eb);
    EXPECT_EQ(append_point().offset, ap.offset);
    EXPECT_EQ(media_hash(), before);
    map()->ranges[0].tree->error = 0;
    // Without the checkpoint the next attach scans.
    ASSERT_NO_FATAL_FAILURE(reattach());
    EXPECT_EQ(logged("Found metadata in EBs"), 1u) << "the detach after the error was cleared wrote one";
}

// A checkpoint whose channel fails once its metadata-block writes are out
// returns only after their completions ran: the detach tears the log and
// its block cache down next, and a completion after that would drop a
// block into a cache that is gone. The card holds every completion, the
// notes' released one by one, until a block write is held; the channel
// then fails, and the held events are let go only once the checkpoint
// returned or waits for its writes, so a checkpoint that does not wait
// meets them still out.
TEST_F(CheckpointTest, AFailedCheckpointReturnsOnlyOnceItsBlockWritesCompleted)
{
    ASSERT_NO_FATAL_FAILURE(workload());
    ASSERT_TRUE(quiesce());
    hold_next_appends(UINT32_MAX);
    std::atomic<bool> returned{false};
    int rc = 0, out_at_return = -1;
    std::thread checkpoint([&] {
        rc = vlx_metadata_checkpoint_write(&dev());
        out_at_return = (int)KVLX_LOAD(&log_.mblk_writes_out);
        returned = true;
    });
    while (KVLX_LOAD(&log_.mblk_writes_out) == 0 && !returned) {
        ASSERT_TRUE(eventually([&] { return held_requests() > 0 || KVLX_LOAD(&log_.mblk_writes_out) != 0; }));
        if (KVLX_LOAD(&log_.mblk_writes_out) == 0)
            release_held_requests(1);
    }
    ASSERT_TRUE(eventually([&] { return held_requests() > 0; })) << "a block write reached the card";
    kelvane_channel_fail_quiet(ch);
    ASSERT_TRUE(eventually([&] { return returned || has_sleeper(&log_.mblk_writes_done); }));
    hold_next_appends(0);
    release_held_requests();
    checkpoint.join();
    EXPECT_NE(rc, 0) << "the channel failed under the checkpoint";
    EXPECT_EQ(out_at_return, 0) << "no block write is out when the checkpoint returns";
    EXPECT_EQ(logged("checkpoint write failed"), 1u);
}

TEST_F(CheckpointTest, NoRescanAttachTakesTheCheckpoint)
{
    ASSERT_NO_FATAL_FAILURE(workload());
    const std::vector<uint8_t> data = contents();
    ASSERT_EQ(detach(0), 0);
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_EQ(attach(VLX_REBUILD_NO_RESCAN), 0);
    EXPECT_EQ(contents(), data);
}

// With a data device the channel's client, each erase block's newest
// erase-count note is kept valid where it lands, and no sector names it:
// the checkpoint's bitmaps keep those bits, and the load takes them as the
// notes' (the block records say where each lies), not as stray bits.
TEST_F(CheckpointTest, ValidEraseCountNotesLoadWithTheCheckpoint)
{
    ASSERT_NO_FATAL_FAILURE(workload());
    // The note an erase appends, for two blocks of the log.
    ASSERT_EQ(vlx_leb_erase_note(&log_.actx, log_.first_eb, 0, 0), 0);
    ASSERT_EQ(vlx_leb_erase_note(&log_.actx, (uint16_t)(log_.first_eb + log_.eb_count - 1), 0, 0), 0);
    ASSERT_EQ(flush(), 0);
    std::vector<std::pair<uint16_t, uint32_t>> notes;
    for (uint32_t e = log_.first_eb; e < (uint32_t)log_.first_eb + log_.eb_count; e++) {
        const uint64_t a = states_[e].note_addr;
        if (a == ~0ull || a < VLX_PADDR_RESERVED)
            continue;
        const uint16_t eb = vlx_paddr_eb(&log_, a);
        const uint32_t p = vlx_paddr_packet(&log_, a);
        if (!vlx_vmap_test(&log_, eb, p)) {
            ASSERT_EQ(vlx_vmap_mark_valid(&log_, eb, p, 1), 0);
        }
        notes.push_back({eb, p});
    }
    ASSERT_EQ(notes.size(), 2u) << "each note's block records where it landed";
    const Snapshot before = snapshot();
    ASSERT_NO_FATAL_FAILURE(reattach());
    EXPECT_EQ(logged("Found metadata in EBs"), 1u);
    EXPECT_EQ(logged("Rebuilding."), 0u);
    EXPECT_NE(ftl_device_.flags & (1u << VLX_DEV_F_FROM_CHECKPOINT), 0u) << "loaded without a rescan";
    const Snapshot loaded = snapshot();
    EXPECT_EQ(loaded.map, before.map);
    EXPECT_EQ(loaded.bits, before.bits);
    for (const auto &[eb, p] : notes)
        EXPECT_TRUE(vlx_vmap_test(&log_, eb, p)) << "note at " << eb << ":" << p;
}

// A checkpoint written step by step as the detach writes it, with one
// fault: a later metadata version, an end note whose first sequence number
// the chain does not carry, a data packet among the metadata blocks, or no
// end note (what a cut before it leaves); or a map and bitmaps that agree in
// every count but not packet for packet: a sector whose entry lost its
// packet (a reserved mark) while the packet stays valid, or two sectors
// naming one packet (the second one's own packet invalid, so the counts
// hold).
class FaultyCheckpointTest : public CheckpointTest {
  protected:
    enum Fault { kVersion, kSequence, kDataPacket, kValidCount, kNoEnd, kUnnamedBit, kSharedPacket };
    // What the map's faults change in memory before the map and the
    // bitmaps are saved (the attach after drops the device's memory).
    void fault_the_map(Fault fault)
    {
        const uint64_t a = mapped_addr(0);
        ASSERT_GE(a, VLX_PADDR_RESERVED);
        const uint16_t eb = vlx_paddr_eb(&log_, a);
        const uint32_t p = vlx_paddr_packet(&log_, a);
        vlx_release_ctx rctx = {VLX_RELEASE_RESCAN, nullptr};
        int64_t net = 0;
        if (fault == kUnnamedBit) {
            // The replacement clears the packet's bit; it is set again.
            ASSERT_EQ(vlx_mdtree_add(map(), 0, 1, 1, &net, &rctx), 0);
            ASSERT_EQ(vlx_vmap_mark_valid(&log_, eb, p, 1), 0);
        } else if (fault == kSharedPacket) {
            ASSERT_EQ(vlx_mdtree_add(map(), 1, 1, a, &net, &rctx), 0);
        }
        ASSERT_TRUE(vlx_vmap_test(&log_, eb, p));
    }
    void close_at(uint16_t eb)
    {
        ASSERT_EQ(vlx_log_set_append_point(&log_, vlx_log_addr_make(kelvane_eb_capacity(ch, eb), eb, 0)), 0);
    }
    void write_checkpoint(Fault fault)
    {
        if (fault == kUnnamedBit || fault == kSharedPacket) {
            ASSERT_NO_FATAL_FAILURE(fault_the_map(fault));
        }
        uint8_t note[VLX_CKPT_END_BYTES] = {};
        vlx_pkt_header_encode(note, VLX_PKT_CKPT_START, VLX_CKPT_START_KEY);
        vlx_append_result res{};
        ASSERT_EQ(vlx_log_append_note_sync(&log_.actx, note, VLX_CKPT_NOTE_BYTES, 0, &res, nullptr), 0);
        const uint16_t start_eb = res.eb;
        ASSERT_NO_FATAL_FAILURE(close_at(start_eb));
        // Records whose valid count the bitmaps do not bear out: the blocks
        // carry no check of their own, so only the load's comparison sees it.
        const uint16_t counted = log_.head;
        if (fault == kValidCount)
            states_[counted].valid++;
        ASSERT_EQ(vlx_eb_records_save(&log_.eb_table), 0);
        if (fault == kValidCount)
            states_[counted].valid--;
        ASSERT_EQ(vlx_mdtree_save(map()), 0);
        std::memset(note, 0, sizeof(note));
        vlx_pkt_header_encode(note, VLX_PKT_CKPT_WRITTEN, VLX_CKPT_WRITTEN_KEY);
        vlx_put32(note + 12, fault == kVersion ? 0x0D03 : VLX_MD_VERSION);
        ASSERT_EQ(vlx_log_append_note_sync(&log_.actx, note, VLX_CKPT_NOTE_BYTES, 0, nullptr, nullptr), 0);
        log_.mblk_last_eb = VLX_NO_EB;
        ASSERT_EQ(vlx_mblk_for_each(&log_.mblk, vlx_mblk_write, &log_), 0);
        // (A barrier right after the burst of block writes can hang the
        // engine; the caller's quiesce writes the open page out instead.)
        // The data packet's erase block is closed behind it: in the end
        // note's own erase block the search for the log's last state would
        // stop at it, and the load would not be tried at all.
        if (fault == kDataPacket) {
            ASSERT_EQ(append_data(VLX_PKT_DATA, 1000, sectors(1, 99)).status, 0);
            ASSERT_NO_FATAL_FAILURE(close_at(append_point().eb));
        }
        if (fault == kNoEnd)
            return;
        const uint16_t first = states_[start_eb].next;
        ASSERT_NE(first, VLX_NO_EB);
        std::memset(note, 0, sizeof(note));
        vlx_pkt_header_encode(note, VLX_PKT_CKPT_END, VLX_CKPT_END_KEY);
        vlx_put16(note + 10, first);
        vlx_put16(note + 12, start_eb);
        vlx_put64(note + 16, states_[first].seq + (fault == kSequence ? 1 : 0));
        ASSERT_EQ(vlx_log_append_note_sync(&log_.actx, note, VLX_CKPT_END_BYTES, 0, &res, nullptr), 0);
        ASSERT_EQ(kelvane_barrier_sync(&log_.actx, 0), 0);
        ASSERT_NO_FATAL_FAILURE(close_at(res.eb));
    }
};

TEST_F(FaultyCheckpointTest, AFaultyCheckpointIsNotUsedAndTheAttachRebuilds)
{
    struct Case {
        Fault fault;
        const char *line;
        size_t load_started;
    } cases[] = {
        {kVersion, "Unable to use metadata version d03, d02. Rebuilding.", 1},
        // Refused before any state changed: the load never began.
        {kSequence, "Metadata sequence mismatch", 0},
        {kDataPacket, "found data packet in metadata log", 1},
        {kValidCount, "disagrees with its bitmap", 1},
        {kUnnamedBit, "valid that nothing names (header 90)", 1},
        {kSharedPacket, "to more than one sector", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Each case goes on over the media the previous one attached.
        ASSERT_NO_FATAL_FAILURE(workload());
        const std::vector<uint8_t> data = contents();
        ASSERT_NO_FATAL_FAILURE(write_checkpoint(c.fault));
        ASSERT_NO_FATAL_FAILURE(reopen());
        vmk_sim_log_clear();
        ASSERT_EQ(attach(0), 0);
        EXPECT_EQ(logged(c.line), 1u);
        EXPECT_EQ(logged("Found metadata in EBs"), c.load_started);
        EXPECT_EQ(logged("scanning log for metadata checkpoint starting at"), 1u);
        EXPECT_EQ(logged("Successfully reattached after unclean shutdown."), 1u);
        EXPECT_EQ(contents(), data);
        ASSERT_NO_FATAL_FAILURE(check_device());
    }
}

// A checkpoint whose map points into a block the header pass finds erased
// (its header reads erased after the detach) is not loaded: the map would
// lead reads and the groomer into a block the log hands out again.
TEST_F(CheckpointTest, ACheckpointThatMapsIntoABlockOutsideTheLogIsNotLoaded)
{
    ASSERT_NO_FATAL_FAILURE(workload());
    const uint16_t data_eb = log_.head;
    ASSERT_EQ(detach(), 0);
    ASSERT_NO_FATAL_FAILURE(reopen());
    uint32_t bank = 0, row = 0, in_page = 0;
    locate(data_eb, chunk_, &bank, &row, &in_page);
    const card::PlaneLayout l = block_layout(data_eb, bank);
    const uint8_t erased = 0xFF;
    nand_->rewrite_data(0, bank, data_eb + ch->geometry.first_eb, row, {&l, 1}, in_page, {&erased, 1});
    vmk_sim_log_clear();
    (void)attach(0);
    EXPECT_EQ(logged("outside the log. Rebuilding."), 1u);
    EXPECT_EQ(mapped_addr(0), 0u) << "sector 0's packet lies in the erased block";
}

// A checkpoint whose map holds a sector past the device's end, its packet
// valid (what a scan that took a key the media got wrong once saved), is
// not loaded: nothing could read that sector, and the bit would stay set
// for good. The rebuild scans instead and leaves the packet neither mapped
// nor valid.
TEST_F(CheckpointTest, ACheckpointThatMapsPastTheDevicesEndIsNotLoaded)
{
    ASSERT_NO_FATAL_FAILURE(workload());
    const std::vector<uint8_t> data = contents();
    const uint64_t end = map()->lbalimit;
    ASSERT_LT(end, VLX_MDTREE_LO_END) << "the sector past the end lies in the lower sub-range";
    const enginecard::Result r = append_data(VLX_PKT_DATA, end, sectors(1, 5));
    ASSERT_EQ(r.status, 0);
    const uint32_t packet = (r.offset - header_area_) / stride_;
    vlx_release_ctx rctx = {VLX_RELEASE_RESCAN, nullptr};
    int64_t net = 0;
    ASSERT_EQ(vlx_mdtree_add(map(), end, 1, vlx_paddr_make(&log_, r.eb, packet), &net, &rctx), 0);
    ASSERT_EQ(vlx_vmap_mark_valid(&log_, r.eb, packet, 1), 0);
    ASSERT_NO_FATAL_FAILURE(reattach());
    EXPECT_EQ(logged("Found metadata in EBs"), 1u);
    EXPECT_EQ(logged("metadata maps sectors past the device's end"), 1u);
    EXPECT_EQ(logged("unclean shutdown detected, re-scanning log."), 1u);
    EXPECT_EQ(ftl_device_.flags & (1u << VLX_DEV_F_FROM_CHECKPOINT), 0u);
    EXPECT_EQ(mapped_addr(end), 0u);
    EXPECT_FALSE(vlx_vmap_test(&log_, r.eb, packet));
    EXPECT_EQ(contents(), data);
    ASSERT_NO_FATAL_FAILURE(check_device());
}

// The power goes in the middle of the checkpoint, after its last metadata
// block and before the end note: the log ends inside it (class 1), the
// rebuild finds where it began and scans up to there.
TEST_F(FaultyCheckpointTest, ACutDuringTheCheckpointWriteRebuildsUpToItsStart)
{
    ASSERT_NO_FATAL_FAILURE(workload());
    const std::vector<uint8_t> data = contents();
    ASSERT_NO_FATAL_FAILURE(write_checkpoint(kNoEnd));
    ASSERT_TRUE(quiesce());
    cut_at(1ull << 40);
    ASSERT_NO_FATAL_FAILURE(reattach_up_to_checkpoint_start());
    EXPECT_EQ(logged("unclean shutdown detected"), 1u);
    EXPECT_EQ(contents(), data);
    ASSERT_NO_FATAL_FAILURE(check_device());
}


// The map as the attach sets it up: its logical limit from the format, its
// capacity from the card's erase blocks (the limit and the driver's own
// region when the card holds more), the replacement callback installed.
class MapSetUpTest : public FtlRigTest<ftlbench::FtlDevice> {};

TEST_F(MapSetUpTest, TheMapIsSizedFromTheFormatAndReplacesOlderPackets)
{
    const uint64_t per_eb = ch->geometry.eb_data_bytes / (payload_ + 8ull);
    const uint64_t raw = (uint64_t)ch->geometry.num_erase_blocks * per_eb;
    struct Case {
        const char *name;
        uint8_t cache, sparse;
        uint64_t sectors;
        uint64_t limit, capacity;
    } cases[] = {
        {"formatted below the card's size", 0, 0, 4096, 4096, 4096 + 64},
        {"formatted above it", 0, 0, raw + 10, raw + 10, raw},
        {"cache format", 1, 0, 4096, 1ull << 48, raw},
        {"sparse format", 0, 1, 4096, 1ull << 48, raw},
    };
    if (gc_attached_)
        detach_gc();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vlx_mdtree_destroy(&dev().map);
        log_.info.cache_format = c.cache;
        log_.info.sparse_format = c.sparse;
        log_.info.sector_count = c.sectors;
        log_.info.pps_sectors = 64;
        log_.mblk.alloc_mode = 0;
        ASSERT_EQ(vlx_mdtree_prealloc(&dev(), ch), 0);
        ASSERT_NE(map(), nullptr);
        EXPECT_EQ(map()->lbalimit, c.limit);
        EXPECT_EQ(map()->capacity, c.capacity);
        EXPECT_EQ(log_.mblk.alloc_mode, 1);
    }
    // A map over the device's own range serves, with the trees the block
    // cache still holds: a sector written twice leaves its first packet
    // invalid through the callback.
    vlx_mdtree_destroy(&dev().map);
    log_.info.cache_format = 0;
    log_.info.sparse_format = 0;
    log_.info.sector_count = lbalimit();
    ASSERT_EQ(vlx_mdtree_prealloc(&dev(), ch), 0);
    ASSERT_EQ(vlx_mdtree_load(map()), 0);
    ASSERT_EQ(write(9, sectors(1, 1)), 0);
    const uint64_t first = mapped_addr(9);
    ASSERT_EQ(write(9, sectors(1, 2)), 0);
    EXPECT_NE(mapped_addr(9), first);
    EXPECT_FALSE(vlx_vmap_test(&log_, vlx_paddr_eb(&log_, first), vlx_paddr_packet(&log_, first)));
    std::vector<uint8_t> got;
    ASSERT_EQ(read(9, 1, &got), 0);
    EXPECT_EQ(got, sectors(1, 2));
    ASSERT_NO_FATAL_FAILURE(check_device());
}

// A device whose media reads erased over the packets a test names, as the
// device check reads them: a page lost under a checkpoint that still keeps
// the packet in it valid.
class LosingDevice : public FtlDevice {
  public:
    std::vector<std::pair<uint16_t, uint32_t>> lost; // (erase block, packet)
    std::vector<uint8_t> media_now(uint16_t eb, uint32_t offset, uint32_t bytes) override
    {
        std::vector<uint8_t> m = FtlDevice::media_now(eb, offset, bytes);
        for (const auto &l : lost) {
            const uint32_t from = header_area_ + l.second * stride_, to = from + stride_;
            for (uint32_t i = 0; l.first == eb && i < m.size(); i++)
                if (offset + i >= from && offset + i < to)
                    m[i] = VLX_PKT_ERASED;
        }
        return m;
    }
};

class CheckpointNoteTest : public FtlRigTest<LosingDevice> {
  protected:
    // A device of half the card's capacity in the format asked for,
    // attached with no agents, its first 64 sectors written.
    void format_and_write(ftlbench::FormatRequest req)
    {
        ASSERT_NO_FATAL_FAILURE(format_half_and_attach(req, kAttachNoAgents));
        ASSERT_EQ(write(0, sectors(64, 1)), 0);
    }
    // The valid packets the map does not claim whose header on the media
    // is a trim note.
    std::vector<std::pair<uint16_t, uint32_t>> valid_trim_notes()
    {
        std::vector<std::pair<uint16_t, uint32_t>> out;
        std::vector<std::pair<uint16_t, uint32_t>> mapped;
        for (const auto &m : mapping(0, lbalimit()))
            mapped.push_back({vlx_paddr_eb(&log_, m.second), vlx_paddr_packet(&log_, m.second)});
        for (uint32_t e = log_.first_eb; e < (uint32_t)log_.first_eb + log_.eb_count; e++) {
            for (uint32_t p = 0; p < log_.eb_packets; p++) {
                if (!vlx_vmap_test(&log_, (uint16_t)e, p))
                    continue;
                if (std::find(mapped.begin(), mapped.end(), std::make_pair((uint16_t)e, p)) != mapped.end())
                    continue;
                const std::vector<uint8_t> h = media((uint16_t)e, header_area_ + p * stride_, 8);
                const uint64_t key = vlx_pkt_header_key(h.data());
                if ((h[0] & 0xF0) == VLX_PKT_NOTE && key >= VLX_KEY_TRIM && key < VLX_KEY_TRIM + 16)
                    out.push_back({(uint16_t)e, p});
            }
        }
        return out;
    }
};

// The checkpoint keeps a trim note valid and the load reads no mapped
// packet (only the note's header, which it keeps): with the note's page
// lost since, the loaded map still agrees with its counts and
// bitmaps by the checkpoint's word. A stray bit over a packet the media
// still holds is a finding all the same, and a map a scan built is held to
// its notes on the media.
TEST_F(CheckpointNoteTest, ALostNotePageUnderALoadedCheckpointIsTheCheckpointsWord)
{
    ftlbench::FormatRequest req;
    req.persistent_trim = 1;
    ASSERT_NO_FATAL_FAILURE(format_and_write(req));
    ASSERT_EQ(write(100, sectors(40, 2)), 0);
    ASSERT_EQ(write(100, sectors(40, 3)), 0);
    ASSERT_EQ(trim(100, 40), 0);
    ASSERT_EQ(detach(0), 0);
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_EQ(attach(kAttachNoAgents), 0);
    ASSERT_NE(ftl_device_.flags & (1u << VLX_DEV_F_FROM_CHECKPOINT), 0u) << "loaded without a rescan";
    const std::vector<std::pair<uint16_t, uint32_t>> notes = valid_trim_notes();
    ASSERT_FALSE(notes.empty()) << "the checkpoint keeps the trim note valid";
    ASSERT_NO_FATAL_FAILURE(check_device());

    lost = notes;
    ASSERT_NO_FATAL_FAILURE(check_device());

    // A stale data packet of the overwritten run, its bit set again.
    const uint64_t live = mapped_addr(0);
    ASSERT_NE(live, 0u);
    const uint16_t eb = vlx_paddr_eb(&log_, live);
    uint32_t stale = ~0u;
    for (uint32_t p = 0; p < log_.eb_packets && stale == ~0u; p++) {
        if (vlx_vmap_test(&log_, eb, p))
            continue;
        const std::vector<uint8_t> h = media(eb, header_area_ + p * stride_, 8);
        if ((h[0] & 0xF0) == VLX_PKT_DATA)
            stale = p;
    }
    ASSERT_NE(stale, ~0u);
    ASSERT_EQ(vlx_vmap_mark_valid_in_eb(&log_, eb, stale, 1), 0);
    KVLX_STORE(&states_[eb].valid, KVLX_LOAD(&states_[eb].valid) + 1);
    EXPECT_TRUE(check_finds()) << "a stray bit over a packet the media holds";
    ASSERT_EQ(vlx_vmap_invalidate(&log_, eb, stale, 1), 0);
    KVLX_STORE(&states_[eb].valid, KVLX_LOAD(&states_[eb].valid) - 1);
    ASSERT_NO_FATAL_FAILURE(check_device());

    // The same media scanned: the scan finds the note on the real media and
    // keeps it valid, and the check holds it to what it reads there.
    lost.clear();
    ASSERT_EQ(detach(0), 0);
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_EQ(attach(VLX_REBUILD_FORCE_RESCAN | kAttachNoAgents), 0);
    ASSERT_EQ(ftl_device_.flags & (1u << VLX_DEV_F_FROM_CHECKPOINT), 0u);
    const std::vector<std::pair<uint16_t, uint32_t>> scanned = valid_trim_notes();
    ASSERT_FALSE(scanned.empty());
    ASSERT_NO_FATAL_FAILURE(check_device());
    lost = scanned;
    EXPECT_TRUE(check_finds()) << "a scan-built map's valid note over a page read erased";
    lost.clear();
}

// A discard note an attach appended for a cut-short atomic write stays
// valid while what it names is on the media, and a clean detach then
// carries it in the checkpoint's bitmaps with no sector naming it. The load
// keeps it (its header is a discard note) rather than scanning again at
// every attach until the collector drops it, and the check recognises it
// on the media when the bench never learnt where it lies (another
// process's attach appended it).
TEST_F(CheckpointNoteTest, AValidDiscardNoteLoadsWithTheCheckpoint)
{
    ftlbench::FormatRequest req;
    req.atomic_writes = 1;
    ASSERT_NO_FATAL_FAILURE(format_and_write(req));
    uint8_t note[VLX_ATOMIC_NOTE_BYTES] = {};
    vlx_pkt_header_encode(note, VLX_PKT_NOTE, VLX_KEY_ATOMIC);
    vlx_append_result res{};
    ASSERT_EQ(vlx_log_append_note_sync(&log_.actx, note, sizeof note, 0, &res, nullptr), 0);
    const uint64_t at = vlx_paddr_from_offset(&log_, res.eb, res.offset);
    const uint16_t eb = vlx_paddr_eb(&log_, at);
    const uint32_t p = vlx_paddr_packet(&log_, at);
    ASSERT_EQ(vlx_vmap_mark_valid(&log_, eb, p, 1), 0);
    ASSERT_EQ(detach(0), 0);
    forget_notes();
    ASSERT_NO_FATAL_FAILURE(reopen());
    vmk_sim_log_clear();
    ASSERT_EQ(attach(kAttachNoAgents), 0);
    EXPECT_EQ(logged("Found metadata in EBs"), 1u);
    EXPECT_EQ(logged("Rebuilding."), 0u);
    ASSERT_NE(ftl_device_.flags & (1u << VLX_DEV_F_FROM_CHECKPOINT), 0u) << "loaded without a rescan";
    EXPECT_TRUE(vlx_vmap_test(&log_, eb, p));
    ASSERT_NO_FATAL_FAILURE(check_device());
}

} // namespace
