// The data device over the whole engine and the card model: writes, reads,
// overwrites and trims through the metadata map, the validity map and the
// write core, checked against the media and against each other.
#include <errno.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "filled_ftl_device.h"
#include "frontend/vlx_bio.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_vmap.h"
#include "ftl_device.h"
#include "vmk/sim.h"
#include "ftl_rig_test.h"

namespace {

using ftlbench::FtlDevice;

class FtlDeviceTest : public FtlRigTest<ftlbench::FtlDevice> {
  protected:
    // The sectors [first, first + n) of the shadow copy.
    std::vector<uint8_t> expected(uint64_t first, uint64_t n)
    {
        std::vector<uint8_t> v(n * payload_, 0);
        for (uint64_t i = 0; i < n; i++) {
            auto it = shadow_.find(first + i);
            if (it != shadow_.end())
                std::memcpy(&v[i * payload_], it->second.data(), payload_);
        }
        return v;
    }
    int write_shadowed(uint64_t first, const std::vector<uint8_t> &data)
    {
        int rc = write(first, data);
        if (rc == 0)
            for (uint64_t i = 0; i < data.size() / payload_; i++)
                shadow_[first + i].assign(data.begin() + i * payload_, data.begin() + (i + 1) * payload_);
        return rc;
    }
    int trim_shadowed(uint64_t first, uint64_t n)
    {
        int rc = trim(first, n);
        if (rc == 0)
            for (uint64_t i = 0; i < n; i++)
                shadow_.erase(first + i);
        return rc;
    }
    void expect_reads_back(uint64_t first, uint64_t n)
    {
        std::vector<uint8_t> got;
        ASSERT_EQ(read(first, n, &got), 0);
        ASSERT_EQ(got.size(), n * payload_);
        for (uint64_t i = 0; i < n; i++)
            ASSERT_EQ(std::memcmp(&got[i * payload_], expected(first + i, 1).data(), payload_), 0)
                << "sector " << first + i;
    }
    uint64_t inuse(uint64_t first, uint64_t n)
    {
        uint64_t total = ~0ull;
        EXPECT_EQ(vlx_count_sectors_inuse(&dev(), first, n, &total), 0);
        return total;
    }
    // Where the next data packet goes: erase block and packet index.
    void append_packet(uint16_t *eb, uint32_t *packet)
    {
        const uint32_t off = next_packet();
        *eb = append_point().eb;
        *packet = off > header_area_ ? (off - header_area_) / stride_ : 0;
    }

    std::map<uint64_t, std::vector<uint8_t>> shadow_;
};

TEST_F(FtlDeviceTest, WritesOfEverySizeReadBackByteIdentical)
{
    struct Case {
        uint64_t first, count;
    } cases[] = {{0, 1}, {10, 8}, {100, 64}, {300, 65}, {2000, 2048}, {(1ull << 20) - 1, 1}};
    unsigned seed = 1;
    uint64_t total = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << "+" << c.count);
        ASSERT_EQ(write_shadowed(c.first, sectors(c.count, seed++)), 0);
        total += c.count;
        ASSERT_NO_FATAL_FAILURE(expect_reads_back(c.first, c.count));
        ASSERT_NO_FATAL_FAILURE(check_device());
    }
    // Unmapped neighbours read as zeros, all of it as written, also with
    // the requests of several runs in flight at once.
    ASSERT_NO_FATAL_FAILURE(expect_reads_back(0, 4200));
    Read r;
    ASSERT_EQ(submit_read(0, 4200, &r), 0);
    EXPECT_GT(r.ios.size(), 5u);
    ASSERT_EQ(wait_read(&r), 0);
    EXPECT_TRUE(r.out == expected(0, 4200)) << "an asynchronous read";
    EXPECT_EQ(inuse(0, lbalimit()), total);
    EXPECT_EQ(dev().sectors_written, total);
    EXPECT_EQ(dev().writes_in_flight, 0u);
    EXPECT_EQ(dev().sectors_in_flight, 0u);
    EXPECT_EQ(dev().writes_issued, std::size(cases));
    EXPECT_EQ(flush(), 0);
}

TEST_F(FtlDeviceTest, AnOverwriteMakesTheOldPacketsInvalid)
{
    ASSERT_EQ(write_shadowed(500, sectors(16, 7)), 0);
    std::vector<uint64_t> old;
    for (uint64_t s = 500; s < 516; s++)
        old.push_back(mapped_addr(s));
    ASSERT_NE(old[0], 0u);
    const uint16_t eb = vlx_paddr_eb(&log_, old[0]);
    EXPECT_EQ(states_[eb].valid, 16u);
    // Sectors 504 to 519: twelve of the old packets are replaced.
    ASSERT_EQ(write_shadowed(504, sectors(16, 8)), 0);
    for (uint64_t i = 0; i < 16; i++)
        EXPECT_EQ(vlx_vmap_test(&log_, vlx_paddr_eb(&log_, old[i]), vlx_paddr_packet(&log_, old[i])), i < 4 ? 1 : 0)
            << "sector " << 500 + i;
    EXPECT_NE(mapped_addr(504), old[4]);
    EXPECT_EQ(states_[eb].valid, 4u + 16u) << "4 old packets and the 16 new ones";
    ASSERT_NO_FATAL_FAILURE(expect_reads_back(496, 28));
    ASSERT_NO_FATAL_FAILURE(check_device());
    EXPECT_EQ(inuse(500, 20), 20u);
}

// The device check is what the media fuzz targets hold every accepted
// attach to: each way the validity bits, the valid counts and the map can
// disagree is found, and the device put right passes again.
TEST_F(FtlDeviceTest, TheDeviceCheckFindsBitsCountsAndMapApart)
{
    ASSERT_EQ(write_shadowed(500, sectors(16, 7)), 0);
    const uint64_t stale = mapped_addr(504);
    ASSERT_EQ(write_shadowed(504, sectors(4, 8)), 0);
    const uint64_t live = mapped_addr(500);
    ASSERT_NE(stale, 0u);
    ASSERT_NE(live, 0u);
    const uint16_t eb = vlx_paddr_eb(&log_, live);
    const uint32_t lp = vlx_paddr_packet(&log_, live), sp = vlx_paddr_packet(&log_, stale);
    ASSERT_EQ(vlx_paddr_eb(&log_, stale), eb) << "both packets in one erase block";
    ASSERT_EQ(vlx_vmap_test(&log_, eb, sp), 0) << "the overwritten packet is invalid";
    ASSERT_NO_FATAL_FAILURE(check_device());
    auto set = [&](uint32_t p, bool valid) {
        ASSERT_EQ(valid ? vlx_vmap_mark_valid(&log_, eb, p, 1) : vlx_vmap_invalidate(&log_, eb, p, 1), 0);
    };
    uint64_t note_was = 0;
    uint32_t kind_was = 0;
    struct Case {
        const char *what;
        std::function<void()> spoil, undo;
    };
    const Case cases[] = {
        {"a mapped packet's bit cleared", [&] { set(lp, false); }, [&] { set(lp, true); }},
        {"a bit over a packet nothing maps", [&] { set(sp, true); }, [&] { set(sp, false); }},
        {"an erase block's valid count one above its bits", [&] { states_[eb].valid++; },
         [&] { states_[eb].valid--; }},
        // Counts and the number of bits agree: only the walk bit for bit
        // tells.
        {"a mapped packet's bit moved to a packet nothing maps",
         [&] {
             set(lp, false);
             set(sp, true);
         },
         [&] {
             set(sp, false);
             set(lp, true);
         }},
        // An address a loaded record names past the log's last erase
        // block: a finding, not an index past the check's own tables (the
        // check holds erase-count notes only of a data device's log).
        {"an erase block's newest erase-count note named past the log",
         [&] {
             kind_was = log_.channel->client_kind;
             note_was = states_[eb].note_addr;
             log_.channel->client_kind = 1;
             states_[eb].note_addr = vlx_paddr_make(&log_, (uint16_t)(log_.first_eb + log_.eb_count + 2), 0);
         },
         [&] {
             states_[eb].note_addr = note_was;
             log_.channel->client_kind = kind_was;
         }},
    };
    for (const Case &c : cases) {
        c.spoil();
        EXPECT_TRUE(check_finds()) << c.what;
        c.undo();
        ASSERT_NO_FATAL_FAILURE(check_device()) << c.what;
    }
}

TEST_F(FtlDeviceTest, AReplacedRunAcrossAnEraseBlockEndIsInvalidatedInBoth)
{
    // Fill the open erase block up to 10 packets before its end.
    uint16_t eb = 0;
    uint32_t packet = 0;
    append_packet(&eb, &packet);
    const uint32_t usable = (uint32_t)vlx_log_eb_usable_packets(&log_, eb);
    ASSERT_GT(usable - packet, 10u);
    uint64_t filler = usable - packet - 10, at = 100000;
    while (filler > 0) {
        uint64_t n = std::min<uint64_t>(filler, 2048);
        ASSERT_EQ(write_shadowed(at, sectors(n, (unsigned)at)), 0);
        at += n;
        filler -= n;
    }
    // Forty sectors: ten at the end of this erase block, thirty in the next.
    ASSERT_EQ(write_shadowed(5000, sectors(40, 3)), 0);
    const uint64_t a0 = mapped_addr(5000), a39 = mapped_addr(5039);
    const uint16_t first = vlx_paddr_eb(&log_, a0), second = vlx_paddr_eb(&log_, a39);
    ASSERT_EQ(first, eb);
    ASSERT_NE(second, eb);
    EXPECT_EQ(vlx_paddr_packet(&log_, a0), usable - 10);
    EXPECT_EQ(vlx_paddr_packet(&log_, a39), 29u);
    const uint32_t valid_first = states_[first].valid, valid_second = states_[second].valid;
    ASSERT_NO_FATAL_FAILURE(expect_reads_back(5000, 40));
    ASSERT_NO_FATAL_FAILURE(check_device());

    ASSERT_EQ(write_shadowed(5000, sectors(40, 4)), 0);
    EXPECT_EQ(states_[first].valid, valid_first - 10);
    EXPECT_EQ(vlx_vmap_valid_run(&log_, first, usable - 10, 10), 0u);
    EXPECT_EQ(vlx_vmap_test(&log_, second, 0), 0);
    EXPECT_EQ(vlx_vmap_test(&log_, second, 29), 0);
    EXPECT_EQ(states_[second].valid, valid_second - 30 + 40) << "the new copy is in the second erase block too";
    ASSERT_NO_FATAL_FAILURE(expect_reads_back(5000, 40));
    ASSERT_NO_FATAL_FAILURE(check_device());
}

TEST_F(FtlDeviceTest, ATrimReadsBackAsZerosAndInvalidatesItsPackets)
{
    ASSERT_EQ(write_shadowed(1000, sectors(100, 11)), 0);
    const uint64_t a = mapped_addr(1030);
    const uint16_t eb = vlx_paddr_eb(&log_, a);
    ASSERT_EQ(trim_shadowed(1030, 30), 0);
    std::vector<uint8_t> got;
    ASSERT_EQ(read(1030, 30, &got), 0);
    EXPECT_EQ(got, std::vector<uint8_t>(30 * payload_, 0));
    EXPECT_EQ(mapped_addr(1030), 0u);
    EXPECT_EQ(vlx_vmap_valid_run(&log_, eb, vlx_paddr_packet(&log_, a), 30), 0u);
    EXPECT_EQ(states_[eb].valid, 70u);
    EXPECT_EQ(inuse(1000, 100), 70u);
    EXPECT_EQ(dev().trims_submitted, 1u);
    EXPECT_EQ(dev().trimmed_sectors, 30u);
    ASSERT_NO_FATAL_FAILURE(expect_reads_back(990, 120));
    ASSERT_NO_FATAL_FAILURE(check_device());
    // A trim of what is not mapped changes nothing.
    ASSERT_EQ(trim_shadowed(50000, 500), 0);
    EXPECT_EQ(states_[eb].valid, 70u);
}

TEST_F(FtlDeviceTest, SectorQueriesAgreeWithTheMedia)
{
    ASSERT_EQ(write_shadowed(7000, sectors(20, 5)), 0);
    ASSERT_EQ(write_shadowed(7100, sectors(5, 6)), 0);
    struct {
        uint64_t first, count, inuse;
    } counts[] = {{7000, 20, 20}, {6990, 20, 10}, {7010, 100, 15}, {7019, 1, 1}, {7020, 80, 0}, {0, 1ull << 20, 25}};
    for (auto &c : counts)
        EXPECT_EQ(inuse(c.first, c.count), c.inuse) << c.first << "+" << c.count;

    for (uint64_t s : {7000ull, 7013ull, 7104ull}) {
        uint16_t eb = 0;
        uint32_t offset = 0;
        ASSERT_EQ(vlx_locate_sector(&dev(), s, &eb, &offset), 0);
        // The packet there carries the sector as its key and its data.
        std::vector<uint8_t> raw = media(eb, offset, stride_);
        EXPECT_EQ(vlx_pkt_header_opcode(raw.data()), ftlbench::kDataOpcode);
        EXPECT_EQ(vlx_pkt_header_key(raw.data()), s);
        EXPECT_EQ(std::memcmp(raw.data() + VLX_PKT_HEADER_BYTES, expected(s, 1).data(), payload_), 0) << s;
    }
    uint16_t eb = 0;
    uint32_t offset = 0;
    EXPECT_EQ(vlx_locate_sector(&dev(), 7050, &eb, &offset), -ENOENT);

    // A mapping that points beyond the log's erase blocks.
    const uint16_t outside = (uint16_t)(log_.first_eb + log_.eb_count + 3);
    int64_t net = 0;
    ASSERT_EQ(vlx_mdtree_add(map(), 9000, 1, vlx_paddr_make(&log_, outside, 0), &net, nullptr), 0);
    vmk_sim_log_clear();
    EXPECT_EQ(vlx_locate_sector(&dev(), 9000, &eb, &offset), -EINVAL);
    char line[128];
    std::snprintf(line, sizeof line, "<3>vlxerr vlxnbm0: LRBTree points to an erase block outside of log: %d\n",
                  (int)outside);
    EXPECT_NE(vmk_sim_log_find(line, 0), (size_t)-1);
    EXPECT_EQ(vlx_log_data_bytes(&dev()), log_.mblk.count * 4096);
}

// While their completions are held the writes' ranges are in flight; every
// overlap is found through the tracker, and once they completed nothing is.
TEST_F(FtlDeviceTest, HeldWritesAreInFlightUntilTheyComplete)
{
    hold_next_appends(3);
    int rc = 0;
    Write *a = submit_write(3000, sectors(10, 1), &rc);
    ASSERT_NE(a, nullptr);
    Write *b = submit_write(3005, sectors(10, 2), &rc);
    ASSERT_NE(b, nullptr);
    Write *c = submit_write(3100, sectors(3, 3), &rc);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(eventually([&] { return held_requests() == 3; })) << held_requests();
    uint64_t off = 0;
    EXPECT_EQ(vlx_inflight_find_overlap(&log_.inflight, 3003, 4, &off), 4u);
    EXPECT_EQ(off, 0u) << "the write at 3000 starts lowest";
    EXPECT_EQ(vlx_inflight_find_overlap(&log_.inflight, 3098, 4, &off), 2u);
    EXPECT_EQ(off, 2u);
    EXPECT_EQ(vlx_inflight_find_overlap(&log_.inflight, 3020, 80, &off), 0u);
    EXPECT_EQ(dev().writes_in_flight, 3u);
    EXPECT_EQ(dev().sectors_in_flight, 23u);
    EXPECT_FALSE(a->done.load());
    release_held_requests();
    EXPECT_EQ(wait_write(a), 0);
    EXPECT_EQ(wait_write(b), 0);
    EXPECT_EQ(wait_write(c), 0);
    EXPECT_EQ(vlx_inflight_find_overlap(&log_.inflight, 0, 1ull << 20, &off), 0u);
    EXPECT_EQ(dev().writes_in_flight, 0u);
    EXPECT_EQ(dev().sectors_in_flight, 0u);
    EXPECT_EQ(inuse(3000, 200), 18u);
    ASSERT_NO_FATAL_FAILURE(check_device());
}

// The completion closes the write's books before it acknowledges it: the
// submitter that sees its write done (recorded or failed) finds it neither
// in the tracker nor in flight nor holding its reservation.
TEST_F(FtlDeviceTest, AWriteIsAcknowledgedOnlyOnceTheDeviceCountsItDone)
{
    struct Case {
        const char *name;
        bool drop_vmap; // the completion cannot record the write
        int rc;
    } cases[] = {{"recorded", false, 0}, {"failed in its completion", true, -EINVAL}};
    uint64_t first = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.drop_vmap)
            vlx_vmap_destroy(&log_);
        int rc = 0;
        Write *w = submit_write(first, sectors(12, 1), &rc);
        ASSERT_NE(w, nullptr) << rc;
        ASSERT_TRUE(eventually([&] { return w->done.load(); }));
        EXPECT_EQ(w->recorded, c.rc == 0);
        EXPECT_TRUE(w->unlinked_before_ack);
        EXPECT_EQ(w->writes_in_flight_at_ack, 0u);
        EXPECT_EQ(w->sectors_in_flight_at_ack, 0u);
        EXPECT_EQ(wait_write(w), c.rc);
        first += 100;
    }
}

// A seeded mix of writes, overwrites and trims; after every step the map,
// the bits and the counts agree, and the device reads back what the model
// holds.
TEST_F(FtlDeviceTest, ARandomWorkloadKeepsMapBitsAndCountsInStep)
{
    std::mt19937 rng(20261228);
    constexpr uint64_t kSpan = 6000;
    for (int step = 0; step < 120; step++) {
        SCOPED_TRACE(step);
        const uint64_t first = rng() % kSpan;
        const uint64_t n = 1 + rng() % (rng() % 4 == 0 ? 700 : 90);
        const uint64_t len = std::min<uint64_t>(n, kSpan - first);
        if (rng() % 4 == 0) {
            ASSERT_EQ(trim_shadowed(first, len), 0);
        } else {
            ASSERT_EQ(write_shadowed(first, sectors(len, (unsigned)step)), 0);
        }
        ASSERT_NO_FATAL_FAILURE(check_device());
        EXPECT_EQ(inuse(0, kSpan), shadow_.size());
        if (step % 20 == 19) {
            ASSERT_NO_FATAL_FAILURE(expect_reads_back(0, kSpan));
        }
    }
    EXPECT_EQ(dev().writes_in_flight, 0u);
    EXPECT_EQ(dev().sectors_in_flight, 0u);
}

// The metadata blocks run out in the middle of a completion: the map cannot
// take the write's entry. The write is reported failed with the map's
// error, the log fails once (the block cache reports the shortage first,
// code 3; the completion's own failure, code 7, finds the log failed
// already), later writes are refused, and what was acknowledged before is
// still on the media where the map put it. The tree that could not grow
// refuses enumerations from then on, so a read fails rather than return
// stale data.
TEST_F(FtlDeviceTest, AMapFailureInACompletionFailsTheWriteAndTheLogOnce)
{
    const std::vector<uint8_t> acked = sectors(8, 1);
    ASSERT_EQ(write_shadowed(20, acked), 0);
    std::vector<uint64_t> where;
    for (uint64_t s = 20; s < 28; s++)
        where.push_back(mapped_addr(s));
    // Marks (reserved address 1) on every other sector fill the root leaf.
    lrbtree *lo = map()->ranges[0].tree;
    const uint32_t fanout = lo->leaf_layout.fanout;
    int64_t net = 0;
    for (uint64_t i = 0; lo->stats->leaf_entries < fanout; i++)
        ASSERT_EQ(vlx_mdtree_add(map(), 10000 + 2 * i, 1, 1, &net, nullptr), 0);
    ASSERT_EQ(lo->stats->leaf_nodes, 1u);
    log_.mblk.max_blocks = log_.mblk.count;

    EXPECT_EQ(write(10001, sectors(1, 2)), -ENOMEM);
    EXPECT_EQ(log_failures(), 1);
    EXPECT_EQ(last_log_failure_code(), VLX_LOG_FAIL_NO_MBLK);
    EXPECT_EQ(vlx_log_state(&log_), VLX_LOG_UNRECOVERABLE_ERROR);
    EXPECT_NE(vmk_sim_log_find("<3>vlxerr vlxnbm0: Failed to record sectors in LRBTree nv_addr: ", 0), (size_t)-1);
    EXPECT_EQ(dev().writes_in_flight, 0u);
    EXPECT_EQ(dev().sectors_in_flight, 0u);
    EXPECT_EQ(dev().sectors_written, 8u) << "the failed write was not counted as written";
    EXPECT_EQ(dev().writes_issued, 1u);

    EXPECT_EQ(write(30, sectors(1, 3)), -EIO);
    EXPECT_EQ(log_failures(), 1) << "the log fails once";
    std::vector<uint8_t> got;
    EXPECT_EQ(read(20, 8, &got), -EIO) << "any I/O on a failed log ends with an I/O error";
    for (uint64_t i = 0; i < 8; i++) {
        std::vector<uint8_t> raw = media(vlx_paddr_eb(&log_, where[i]),
                                         header_area_ + vlx_paddr_packet(&log_, where[i]) * stride_, stride_);
        EXPECT_EQ(vlx_pkt_header_key(raw.data()), 20 + i);
        EXPECT_EQ(std::memcmp(raw.data() + VLX_PKT_HEADER_BYTES, &acked[i * payload_], payload_), 0) << 20 + i;
    }
    log_.mblk.max_blocks = 0;
}

// A validity update that cannot be made fails the write and the log with
// code 7; the map already holds the entry, the write is not acknowledged.
TEST_F(FtlDeviceTest, AValidityFailureInACompletionFailsTheLogWithCode7)
{
    ASSERT_EQ(write_shadowed(20, sectors(8, 1)), 0);
    vlx_vmap_destroy(&log_);
    EXPECT_EQ(write(40, sectors(4, 2)), -EINVAL);
    EXPECT_EQ(log_failures(), 1);
    EXPECT_EQ(last_log_failure_code(), 7);
    EXPECT_NE(vmk_sim_log_find("<3>vlxerr vlxnbm0: Failed to record packets in validity map ", 0), (size_t)-1);
    EXPECT_EQ(dev().sectors_written, 8u);
    EXPECT_EQ(dev().writes_in_flight, 0u);
    EXPECT_EQ(write(60, sectors(1, 3)), -EIO);
    EXPECT_EQ(log_failures(), 1);
}

// A storage-unit accounting error is reported with the write, but the
// packets are marked valid all the same (mapped packets left invalid would
// be erased as garbage) and the log goes on. A unit of 72 sectors from
// sector 0 cannot account a write across its end.
TEST_F(FtlDeviceTest, AStorageUnitAccountingErrorStillMarksThePacketsValid)
{
    dev().log.info.sector_count = 1ull << 36; // units of 2^30 sectors
    ASSERT_EQ(vlx_vsu_table_init(&dev()), 0);
    vlx_vsu_create_req req{};
    std::memcpy(req.type, vlx_vsu_type_2, 16);
    req.uuid[0] = 1;
    req.length = 72;
    vlx_vsu *unit = nullptr;
    ASSERT_EQ(vlx_vsu_create(&dev(), &req, &unit), 0);
    EXPECT_EQ(write(70, sectors(6, 4)), -EINVAL);
    EXPECT_NE(vmk_sim_log_find("<3>vlxerr vlxnbm0: write failed to update VSU accounting: -22\n", 0), (size_t)-1);
    const uint64_t a = mapped_addr(70);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(vlx_vmap_valid_run(&log_, vlx_paddr_eb(&log_, a), vlx_paddr_packet(&log_, a), 64), 6u);
    EXPECT_EQ(log_failures(), 0);
    uint64_t usage = 99;
    vlx_vsu_get_usage(unit, &usage, nullptr, nullptr);
    EXPECT_EQ(usage, 0u);
    ASSERT_NO_FATAL_FAILURE(check_device());
    ASSERT_EQ(write(60, sectors(2, 5)), 0) << "later writes go on";
    vlx_vsu_get_usage(unit, &usage, nullptr, nullptr);
    EXPECT_EQ(usage, 2u) << "the net change of mapped sectors";
    vlx_vsu_table_destroy(&dev());
}

// The benchmarks' whole-card device is as large as its log holds outside
// its reserves: it keeps writing normally from one erase block to the next
// (a device formatted larger than its media turns read-only at its first
// new append block), and what it took reads back.
// Logical limits just above 2^32: the "hi" sub-range of a few sectors
// still gets its node block, so each of these formats attaches, maps its
// last sector, and keeps it over a clean detach.
TEST_F(FtlDeviceTest, LimitsJustAboveTwoToThe32FormatAttachAndMapTheirLastSector)
{
    constexpr uint64_t k32 = 1ull << 32;
    for (const uint64_t limit : {k32, k32 + 1, k32 + 15, k32 + 16, k32 + 17}) {
        SCOPED_TRACE(limit);
        ftlbench::FormatRequest f;
        f.sectors = limit;
        f.max_capacity_mb = (uint32_t)((k32 + 1024) * 512 / 1000000 + 1);
        ASSERT_EQ(format(f), 0);
        ASSERT_EQ(attach(), 0);
        ASSERT_EQ(dev().map->ranges[dev().map->count - 2].end, limit > k32 ? limit : k32);
        const std::vector<uint8_t> last = sectors(1, (unsigned)(limit & 0xFF));
        // The small card holds a sliver of such a size: its space check
        // makes the device read-only, which the write here does not mind.
        EXPECT_EQ(vlx_get_write_mode(&dev()), VLX_WRITE_MODE_READONLY);
        ASSERT_EQ(vlx_set_write_mode(&dev(), VLX_WRITE_MODE_NORMAL, 0), 0);
        ASSERT_EQ(write(limit - 1, last), 0);
        std::vector<uint8_t> got;
        ASSERT_EQ(read(limit - 1, 1, &got), 0);
        EXPECT_EQ(got, last);
        ASSERT_EQ(detach(), 0);
        ASSERT_EQ(attach(), 0);
        ASSERT_EQ(read(limit - 1, 1, &got), 0);
        EXPECT_EQ(got, last) << "after a clean detach";
        ASSERT_EQ(detach(), 0);
    }
}

class FilledFtlDeviceTest : public FtlRigTest<ftlbench::FilledFtlDevice> {};

TEST_F(FilledFtlDeviceTest, WritesOnNormallyAcrossEraseBlocksAndReadsBack)
{
    EXPECT_GE((int64_t)vlx_log_capacity_sectors(&log_), log_.reduced_threshold)
        << "the device reaches into the log's reserve";
    const uint16_t first_block = append_point().eb;
    // Two erase blocks' worth of distinct sectors, 2048 at a time.
    constexpr uint64_t kRun = 2048;
    const uint64_t total = (2ull * log_.eb_packets + kRun - 1) / kRun * kRun;
    ASSERT_LT(total, lbalimit());
    for (uint64_t s = 0; s < total; s += kRun)
        ASSERT_EQ(write(s, sectors(kRun, (unsigned)(s / kRun))), 0) << "write at sector " << s;
    EXPECT_EQ(vlx_get_write_mode(&dev()), (uint32_t)VLX_WRITE_MODE_NORMAL);
    EXPECT_EQ(vmk_sim_log_find("Entering read-only mode", 0), (size_t)-1);
    EXPECT_EQ(vmk_sim_log_find("Entering reduced-write mode", 0), (size_t)-1);
    ASSERT_GE(states_[append_point().eb].seq, states_[first_block].seq + 2) << "the writes crossed two blocks";
    EXPECT_EQ(vlx_mdtree_mapped_sectors(map()), total);
    std::vector<uint8_t> got;
    for (uint64_t s = 0; s < total; s += kRun) {
        ASSERT_EQ(read(s, kRun, &got), 0) << "read at sector " << s;
        ASSERT_TRUE(got == sectors(kRun, (unsigned)(s / kRun))) << "sectors from " << s;
    }
    ASSERT_NO_FATAL_FAILURE(check_device());
    EXPECT_EQ(write(lbalimit() - 8, sectors(8, 77)), 0) << "the device's last sectors take a write";
}

} // namespace
