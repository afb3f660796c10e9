// The persisted validity bitmaps' writer: where its target lies in the log.
#include <gtest/gtest.h>

#include <vector>

#include "engine/vlx_chan_fail.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_vbm.h"

namespace {

// A chain of n blocks (numbers 1..n, sequence numbers 64 apart) in a log
// record of its own: the target depends on nothing else.
struct Chain {
    explicit Chain(uint32_t n) : states(n + 2)
    {
        log.states = states.data();
        log.eb_packets = 1000;
        log.head = n > 0 ? 1 : VLX_NO_EB;
        log.tail = n > 0 ? (uint16_t)n : VLX_NO_EB;
        log.chain_count = n;
        for (uint32_t e = 1; e <= n; e++) {
            states[e].seq = 64 * e;
            states[e].prev = e > 1 ? (uint16_t)(e - 1) : VLX_NO_EB;
            states[e].next = e < n ? (uint16_t)(e + 1) : VLX_NO_EB;
            states[e].vbm_persisted = vlx_log_eb_position(&log, (uint16_t)e, 0);
        }
        log.vbm.cursor = VLX_NO_EB;
    }
    vlx_log log{};
    std::vector<vlx_leb_state> states;
};

TEST(VbmTarget, TheMiddleOfTheLog)
{
    struct Case {
        uint32_t blocks;
        uint16_t eb;
        uint32_t packet;
    } cases[] = {
        {4, 3, 0},   // the start of the third
        {5, 3, 500}, // the middle of the third
        {6, 4, 0},
        {1, 1, 0},   // the append block alone: its own start
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.blocks);
        Chain ch(c.blocks);
        const uint64_t t = vlx_vbm_compute_target(&ch.log, c.blocks);
        EXPECT_EQ(t, vlx_log_eb_position(&ch.log, c.eb, c.packet));
        EXPECT_EQ(ch.log.vbm.target, t);
        EXPECT_EQ(ch.log.vbm.cursor, c.eb);
    }
}

TEST(VbmTarget, TheCursorFollowsBlocksLeavingTheLog)
{
    Chain ch(5);
    vlx_vbm_compute_target(&ch.log, 5);
    ASSERT_EQ(ch.log.vbm.cursor, 3);
    ASSERT_EQ(ch.log.vbm.cursor_count, 2u);
    // The oldest block goes: the cursor has passed one fewer, and for four
    // blocks the target is the start of the new third (block 4).
    ch.log.vbm.inited = 1;
    vlx_list_init(&ch.log.vbm.pending);
    for (auto &s : ch.states)
        vlx_list_init(&s.vbm_link);
    vortel_init_spin(&ch.log.chain_lock, "vlx_leb");
    ch.log.head = 2;
    ch.states[2].prev = VLX_NO_EB;
    ch.log.chain_count = 5; // the release sees the count before the unlink
    vlx_vbm_eb_released(&ch.log, 1, 0);
    EXPECT_EQ(ch.log.vbm.cursor_count, 2u) << "one fewer, then walked on for the smaller log";
    EXPECT_EQ(ch.log.vbm.cursor, 4);
    EXPECT_EQ(ch.log.vbm.target, vlx_log_eb_position(&ch.log, 4, 0));
    vortel_destroy_spin(&ch.log.chain_lock);
}

} // namespace

#include <algorithm>
#include <cstring>

#include "ftl/vlx_format.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_rebuild.h"
#include "ftl/vlx_scan.h"
#include "ftl/vlx_sys_io.h"
#include "platform/kvlx_vmalloc.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_vmap.h"
#include "ftl_device.h"
#include "ftl_oracle.h"
#include "ftl_rig_test.h"

namespace {

using ftlbench::FtlDevice;

// A device formatted with persistent trim, attached, its log filled with
// blocks of raw data while the writer is held (batch 0), so each case
// decides when bitmaps are written.
class VbmDeviceTest : public FtlRigTest<ftlbench::FtlDevice> {
  protected:
    void SetUp() override
    {
        FtlRigTest::SetUp();
        if (HasFatalFailure())
            return;
        ftlbench::FormatRequest req;
        req.persistent_trim = 1;
        ASSERT_NO_FATAL_FAILURE(format_half_and_attach(req));
        ASSERT_TRUE(log_.info.persistent_trim);
    }
    void fill_to(uint32_t blocks)
    {
        log_.vbm.batch = 0;
        for (unsigned seed = 1; log_.chain_count < blocks; seed++)
            ASSERT_EQ(append_data(VLX_PKT_DATA, 100000 + seed * 1024, random_bytes(1024 * payload_, seed)).status, 0);
        ASSERT_EQ(flush(), 0);
        log_.vbm.batch = VLX_VBM_BATCH;
    }
    std::vector<uint16_t> chain()
    {
        std::vector<uint16_t> out;
        for (uint16_t eb = log_.head; eb != VLX_NO_EB; eb = states_[eb].next)
            out.push_back(eb);
        return out;
    }
    bool pool_full() { return KVLX_LOAD(&log_.vbm.pool_count) == VLX_VBM_POOL; }
    // The packets of eb's persisted bitmap, as the map holds them.
    std::vector<uint64_t> bitmap_packets(uint16_t eb)
    {
        std::vector<uint64_t> out;
        for (uint32_t j = 0; j < vlx_vbm_packets(&log_); j++)
            out.push_back(mapped_addr(vlx_vbm_key(&log_, eb) + j));
        return out;
    }
};

TEST_F(VbmDeviceTest, APassWritesTwoBitmapsAndANewerOneInvalidatesTheOlder)
{
    ASSERT_NO_FATAL_FAILURE(fill_to(10));
    const std::vector<uint16_t> c = chain();
    ASSERT_EQ(c.size(), 10u);
    vortel_spin_lock_irqsave(&log_.chain_lock);
    const uint64_t target = vlx_vbm_compute_target(&log_, (uint32_t)c.size());
    vortel_spin_unlock_irqrestore(&log_.chain_lock);
    uint32_t behind = 0;
    for (uint16_t eb : c)
        behind += states_[eb].vbm_persisted < target ? 1 : 0;
    ASSERT_EQ(behind, 5u);
    ASSERT_TRUE(pool_full());
    for (uint16_t eb : c)
        ASSERT_EQ(states_[eb].vbm_holder, VLX_NO_EB);

    vlx_vbm_write_pass(&log_);
    ASSERT_TRUE(eventually([&] { return pool_full(); }));
    std::vector<uint16_t> written;
    for (uint16_t eb : c)
        if (states_[eb].vbm_holder != VLX_NO_EB)
            written.push_back(eb);
    EXPECT_EQ(written, (std::vector<uint16_t>{c[0], c[1]})) << "the two oldest, and no more";
    ASSERT_NO_FATAL_FAILURE(check_device());

    // A newer bitmap of the oldest block: the older copy's packets are
    // invalid through the map's replacement, the new ones valid.
    const std::vector<uint64_t> old_packets = bitmap_packets(c[0]);
    for (uint64_t a : old_packets)
        ASSERT_TRUE(vlx_vmap_test(&log_, vlx_paddr_eb(&log_, a), vlx_paddr_packet(&log_, a)));
    const uint32_t old_offset = states_[c[0]].vbm_offset;
    vortel_ioctx *io = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
    ASSERT_NE(io, nullptr);
    ASSERT_EQ(vlx_vbm_write_one(&log_, io->request, c[0]), 0);
    ASSERT_TRUE(eventually([&] { return !vlx_vbm_eb_writing(&log_, c[0]); }));
    EXPECT_NE(states_[c[0]].vbm_offset, old_offset);
    for (uint64_t a : old_packets)
        EXPECT_FALSE(vlx_vmap_test(&log_, vlx_paddr_eb(&log_, a), vlx_paddr_packet(&log_, a)));
    for (uint64_t a : bitmap_packets(c[0]))
        EXPECT_TRUE(vlx_vmap_test(&log_, vlx_paddr_eb(&log_, a), vlx_paddr_packet(&log_, a)));
    ASSERT_NO_FATAL_FAILURE(check_device());
}

// A pass on a channel that failed (the card lost): every write it starts
// is completed with the error, and its request comes back to the pool once,
// by the completion. Taken back also where the submission reported the
// failure, it would sit in the pool twice and overrun it.
TEST_F(VbmDeviceTest, APassOnAFailedChannelGivesEachRequestBackOnce)
{
    ASSERT_NO_FATAL_FAILURE(fill_to(10));
    ASSERT_TRUE(quiesce());
    ASSERT_TRUE(pool_full());
    const std::vector<uint16_t> c = chain();
    {
        // The power goes, and the channel fails as the driver fails a lost
        // card.
        ftlbench::CutWatcher watcher(nand_.get(), &ch);
        ASSERT_NO_FATAL_FAILURE(lose_power_now());
        ASSERT_TRUE(eventually([&] { return KVLX_LOAD(&ch->chan_state.state) == VORTEL_CHANNEL_BAD; }));
    }
    log_.vbm.batch = VLX_VBM_BATCH;
    vortel_spin_lock_irqsave(&log_.chain_lock);
    const uint64_t target = vlx_vbm_compute_target(&log_, (uint32_t)c.size());
    vortel_spin_unlock_irqrestore(&log_.chain_lock);
    ASSERT_LT(states_[c[0]].vbm_inflight, target) << "the pass has bitmaps to write";
    vlx_vbm_write_pass(&log_);
    const auto idle = [&] {
        for (uint16_t eb : c)
            if (vlx_vbm_eb_writing(&log_, eb))
                return false;
        return true;
    };
    // A completion hands its request back to the pool after its block's
    // count of writes fell.
    ASSERT_TRUE(eventually([&] { return idle() && KVLX_LOAD(&log_.vbm.pool_count) >= log_.vbm.pool_total; }));
    vortel_spin_lock_irqsave(&log_.chain_lock);
    const uint32_t back = log_.vbm.pool_count;
    std::vector<kelvane_request *> pool(log_.vbm.pool, log_.vbm.pool + (back <= VLX_VBM_POOL ? back : VLX_VBM_POOL));
    vortel_spin_unlock_irqrestore(&log_.chain_lock);
    EXPECT_EQ(back, log_.vbm.pool_total);
    ASSERT_LE(back, VLX_VBM_POOL);
    std::sort(pool.begin(), pool.end());
    EXPECT_EQ(std::adjacent_find(pool.begin(), pool.end()), pool.end()) << "a request sits in the pool twice";
    EXPECT_EQ(states_[c[0]].vbm_holder, VLX_NO_EB) << "a failed write persisted nothing";
    for (uint16_t eb : c)
        EXPECT_EQ(KVLX_LOAD(&states_[eb].vbm_writes), 0) << "block " << eb << " still counts a write in flight";
    EXPECT_EQ(vlx_log_state(&log_), VLX_LOG_UNRECOVERABLE_ERROR) << "a bitmap that was not written fails the log";
    ASSERT_NO_FATAL_FAILURE(reopen());
}

TEST_F(VbmDeviceTest, ABitmapRunCutShortIsIgnoredAtAttach)
{
    ASSERT_NO_FATAL_FAILURE(fill_to(4));
    const std::vector<uint16_t> c = chain();
    const uint32_t k1 = vlx_vbm_packets(&log_);
    const uint32_t leaves = vlx_vmap_leaves_per_eb(&log_);
    ASSERT_EQ(k1 * payload_, payload_ + leaves * 4096u);
    // Block c[1]: a whole bitmap (every packet valid); block c[0]: the same
    // run one packet short, as a cut leaves it.
    auto run = [&](uint16_t eb) {
        std::vector<uint8_t> p(k1 * payload_, 0);
        vlx_put16(&p[2], eb);
        vlx_put64(&p[8], vlx_log_eb_position(&log_, log_.tail, 0));
        std::memset(&p[payload_], 0xFF, leaves * 4096u);
        return p;
    };
    std::vector<uint8_t> whole = run(c[1]), part = run(c[0]);
    part.resize((k1 - 1) * payload_);
    log_.vbm.batch = 0;
    ASSERT_EQ(append_data(VLX_PKT_NOTE, vlx_vbm_key(&log_, c[1]), whole).status, 0);
    ASSERT_EQ(append_data(VLX_PKT_NOTE, vlx_vbm_key(&log_, c[0]), part).status, 0);
    ASSERT_EQ(flush(), 0);
    ASSERT_TRUE(quiesce());
    cut_at(1ull << 40);
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_EQ(attach(0), 0);
    EXPECT_NE(states_[c[1]].vbm_holder, VLX_NO_EB) << "the whole bitmap is found";
    EXPECT_EQ(states_[c[1]].vbm_persisted, vlx_log_eb_position(&log_, c.back(), 0));
    EXPECT_EQ(states_[c[0]].vbm_holder, VLX_NO_EB) << "the run cut short is not";
    for (uint32_t j = 0; j + 1 < k1; j++)
        EXPECT_EQ(mapped_addr(vlx_vbm_key(&log_, c[0]) + j), 0u) << "its keys left the map";
    ASSERT_NO_FATAL_FAILURE(check_device());
}

// A bitmap taken while its block was still being written (appends in
// flight into it, the append point still inside it) knows nothing of the
// packets written there after its snapshot. The rebuild applies the bitmap
// only to the packets before the snapshot: the ones after it (an overwrite
// of a sector, a fresh sector, a trim note) count as they do without a
// bitmap, and no older copy of their sectors wins.
TEST_F(VbmDeviceTest, PacketsWrittenAfterABitmapsSnapshotSurviveTheRebuild)
{
    ASSERT_NO_FATAL_FAILURE(fill_to(3));
    log_.vbm.batch = 0;
    const uint16_t open = log_.tail;
    const std::vector<uint8_t> old_data = sectors(10, 41), new_data = sectors(10, 42), fresh = sectors(10, 43);
    ASSERT_EQ(write(100, old_data), 0);
    ASSERT_EQ(write(300, sectors(10, 44)), 0);
    ASSERT_EQ(flush(), 0);
    ASSERT_TRUE(quiesce());
    vortel_ioctx *io = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
    ASSERT_NE(io, nullptr);
    ASSERT_EQ(vlx_vbm_write_one(&log_, io->request, open), 0);
    ASSERT_TRUE(eventually([&] { return !vlx_vbm_eb_writing(&log_, open); }));
    const uint64_t snapshot = states_[open].vbm_persisted;
    ASSERT_EQ(snapshot >> 24, states_[open].seq & 0xFFFFFFFFFFull) << "the snapshot lies inside the open block";
    // After the snapshot, in the same block: an overwrite, a fresh sector,
    // a trim; then the block is filled and closed.
    ASSERT_EQ(write(100, new_data), 0);
    ASSERT_EQ(write(200, fresh), 0);
    ASSERT_EQ(trim(300, 10), 0);
    ASSERT_EQ(log_.tail, open);
    for (unsigned seed = 1; log_.tail == open; seed++)
        ASSERT_EQ(append_data(VLX_PKT_DATA, 300000 + seed * 1024, random_bytes(1024 * payload_, seed)).status, 0);
    ASSERT_EQ(flush(), 0);
    ASSERT_TRUE(quiesce());
    cut_at(1ull << 40); // never reached: the reopen takes the power away
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_EQ(attach(0), 0);
    ASSERT_EQ(states_[open].vbm_holder, open) << "the rebuild stages the block's bitmap";
    ASSERT_EQ(states_[open].vbm_persisted, snapshot);
    std::vector<uint8_t> got;
    ASSERT_EQ(read(100, 10, &got), 0);
    EXPECT_TRUE(got == new_data) << (got == old_data ? "the older copy won" : "neither copy");
    ASSERT_EQ(read(200, 10, &got), 0);
    EXPECT_TRUE(got == fresh) << "the fresh sectors are lost";
    ASSERT_EQ(read(300, 10, &got), 0);
    EXPECT_TRUE(got == std::vector<uint8_t>(10 * payload_, 0)) << "the trim is undone";
    ASSERT_NO_FATAL_FAILURE(check_device());
}

// Bitmaps falling due while the checkpoint is written: the checkpoint opens
// fresh erase blocks, and a bitmap write started then would record its run
// in a map already turned into its media form, or land among the metadata
// blocks. The log is stopped and the writer idle before the map is saved, so
// the next attach loads the checkpoint.
TEST_F(VbmDeviceTest, BitmapsDueAtDetachStayOutOfTheCheckpoint)
{
    ASSERT_NO_FATAL_FAILURE(fill_to(10));
    ASSERT_EQ(write(3, sectors(5, 9)), 0);
    ASSERT_EQ(flush(), 0);
    ASSERT_TRUE(eventually([&] { return pool_full(); }));
    vortel_spin_lock_irqsave(&log_.chain_lock);
    const uint64_t target = vlx_vbm_compute_target(&log_, log_.chain_count + 2);
    vortel_spin_unlock_irqrestore(&log_.chain_lock);
    uint32_t due = 0;
    for (uint16_t eb : chain())
        due += states_[eb].vbm_inflight < target ? 1 : 0;
    ASSERT_GT(due, 0u) << "bitmaps fall due once the checkpoint opens its blocks";
    std::vector<uint8_t> before, after;
    ASSERT_EQ(read(0, 16, &before), 0);
    ASSERT_EQ(detach(0), 0);
    vmk_sim_log_clear();
    ASSERT_EQ(attach(0), 0);
    EXPECT_EQ(logged("Found metadata in EBs"), 1u);
    EXPECT_EQ(logged("found data packet in metadata log"), 0u);
    EXPECT_EQ(logged("unclean shutdown"), 0u);
    ASSERT_EQ(read(0, 16, &after), 0);
    EXPECT_EQ(after, before);
    ASSERT_NO_FATAL_FAILURE(check_device());
}

// The driver's own sectors through the synchronous pair: a write lands as
// note packets mapped under their keys and reads back, unmapped keys read
// zeros, a rewrite leaves the older packets invalid, and what was written
// and flushed is mapped again by the rebuild after a cut.
TEST_F(VbmDeviceTest, SysSectorsWrittenSynchronouslyReadBackAndSurviveACut)
{
    log_.vbm.batch = 0; // only the sectors written here use the sys range
    const uint64_t key = VLX_KEY_PPS_FIRST + 16;
    // The pair maps its buffers for the card: they come from the module's
    // heap, as the driver's own do.
    const uint32_t bytes = 6 * payload_;
    uint8_t *buf = static_cast<uint8_t *>(kvlx_vmalloc(bytes));
    ASSERT_NE(buf, nullptr);
    auto write_sys = [&](uint64_t first, const std::vector<uint8_t> &data) {
        std::memcpy(buf, data.data(), data.size());
        return vlx_sys_write_sync(&dev(), first, data.size() / payload_, buf);
    };
    // Six keys from key - 1, read into a buffer that is not zero.
    auto read_sys = [&](std::vector<uint8_t> *out) {
        std::memset(buf, 0xA5, bytes);
        const int rc = vlx_sys_read_sync(&dev(), key - 1, 6, buf);
        out->assign(buf, buf + bytes);
        return rc;
    };
    const std::vector<uint8_t> first = sectors(4, 31), second = sectors(2, 32);
    ASSERT_EQ(write_sys(key, first), 0);
    std::vector<uint64_t> old_packets;
    for (uint64_t i = 0; i < 4; i++)
        old_packets.push_back(mapped_addr(key + i));
    for (uint64_t a : old_packets)
        ASSERT_GE(a, VLX_PADDR_RESERVED);
    std::vector<uint8_t> got, want(payload_, 0);
    want.insert(want.end(), first.begin(), first.end());
    want.insert(want.end(), payload_, 0);
    ASSERT_EQ(read_sys(&got), 0);
    EXPECT_EQ(got, want) << "unmapped keys on either side read zeros";
    ASSERT_NO_FATAL_FAILURE(check_device());

    // The middle two again: their older packets stop being valid.
    ASSERT_EQ(write_sys(key + 1, second), 0);
    for (uint64_t i = 1; i < 3; i++) {
        const uint64_t a = old_packets[i];
        EXPECT_FALSE(vlx_vmap_test(&log_, vlx_paddr_eb(&log_, a), vlx_paddr_packet(&log_, a)));
        EXPECT_NE(mapped_addr(key + i), a);
    }
    std::copy(second.begin(), second.end(), want.begin() + 2 * payload_);
    ASSERT_EQ(read_sys(&got), 0);
    EXPECT_EQ(got, want);
    ASSERT_NO_FATAL_FAILURE(check_device());
    kvlx_vfree(buf, bytes);

    ASSERT_EQ(flush(), 0);
    ASSERT_TRUE(quiesce());
    cut_at(1ull << 40);
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_EQ(attach(0), 0);
    buf = static_cast<uint8_t *>(kvlx_vmalloc(bytes));
    ASSERT_NE(buf, nullptr);
    ASSERT_EQ(read_sys(&got), 0);
    kvlx_vfree(buf, bytes);
    EXPECT_EQ(got, want) << "after the rebuild";
    ASSERT_NO_FATAL_FAILURE(check_device());
}

// Trim replay: a note's entry is replayed only when its limit is newer
// than the oldest persisted bitmap position, whose bitmap already holds
// every older trim.
TEST_F(VbmDeviceTest, ATrimNoteNotNewerThanTheOldestPersistedPositionIsNotReplayed)
{
    log_.vbm.batch = 0; // no bitmap write moves the positions meanwhile
    const uint16_t eb = log_.head;
    // Limits relative to the position of the sector's packet: the oldest
    // persisted position is that packet's.
    struct Case {
        int64_t limit;
        bool replayed;
    } cases[] = {{-1, false}, {0, false}, {1, true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.limit);
        ASSERT_EQ(write(7, sectors(1, 3)), 0);
        ASSERT_NE(mapped_addr(7), 0u);
        const uint64_t oldest = vlx_packet_addr_position(&log_, mapped_addr(7));
        states_[eb].vbm_persisted = oldest;
        ASSERT_FALSE(vlx_list_unlinked(&states_[eb].vbm_link));
        ASSERT_EQ(&states_[eb].vbm_link, log_.vbm.pending.next) << "the oldest persisted position";
        uint8_t note[VLX_TRIM_NOTE_BYTES + 24] = {};
        vlx_pkt_header_encode(note, VLX_PKT_NOTE, VLX_KEY_TRIM);
        vlx_put16(note + 10, 1);
        vlx_put64(note + 16, 1);
        vlx_put64(note + 24, 7);
        vlx_put64(note + 32, oldest + k.limit);
        vlx_log_file f{};
        ASSERT_EQ(vlx_log_file_init(&f, &log_), 0);
        vlx_scan sc{};
        vlx_scan_init(&sc, &f, &vlx_rebuild_main_ops);
        sc.arg = &dev();
        // The note's own packet: past everything written.
        const uint32_t spare = (uint32_t)vlx_log_eb_usable_packets(&log_, log_.tail) - 1;
        sc.entry_addr = vlx_log_addr_make(header_area_ + spare * stride_, log_.tail, 0);
        ASSERT_EQ(vlx_rebuild_main_ops.trim_note(&sc, note, VLX_TRIM_NOTE_BYTES), 0);
        EXPECT_EQ(mapped_addr(7) == 0, k.replayed);
        EXPECT_EQ(vlx_vmap_test(&log_, log_.tail, spare) != 0, k.replayed) << "a replayed note stays valid";
        if (vlx_vmap_test(&log_, log_.tail, spare))
            vlx_vmap_invalidate(&log_, log_.tail, spare, 1);
        vlx_scan_destroy(&sc);
        vlx_log_file_free(&f);
    }
}

} // namespace
