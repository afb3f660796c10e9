// Erase-block headers over the FTL bench's card: the header pass as a table
// of media states, relinking the chain and the free pool, the wear taken at
// channel start through the media layer's services record, and the
// erase-count operations.
#include <functional>
#include <string>
#include <vector>

#include "ftl_bench.h"
#include "engine/vlx_ebmap_rec.h"
#include "ftl/vlx_eb_headers.h"
#include "ftl/vlx_format.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_mblk.h"
#include "ftl/vlx_vmap.h"
#include "ftl/vlx_eb_table.h"
#include "platform/kvlx_mem.h"
#include "vmk/mem.h"
#include "media/kelvane_nv.h"
#include "media/vlx_ftl_services.h"
#include "ftl_rig_test.h"

namespace {

using ftlbench::FtlBench;

// A bench whose media holds only the headers a test writes: the seeded
// block is erased again, and the log is taken down so a test can run the
// attach's steps itself.
class EbHeadersBench : public FtlRigTest<ftlbench::FtlBench> {
  protected:
    void SetUp() override
    {
        FtlRigTest::SetUp();
        if (HasFatalFailure())
            return;
        geom_ = log_.data_geom;
        gen_ = log_.info.generation;
        // The seeded block's open page goes out before the block is erased.
        uint64_t out = 0;
        ASSERT_EQ(0, kelvane_set_append_point_sync(ch, kelvane_chan_addr(0, KELVANE_NO_EB, 0), &out));
        ASSERT_TRUE(quiesce());
        ASSERT_EQ(0, kelvane_erase_sync(ch, first_eb_, nullptr, 0));
        log_down();
        ASSERT_EQ(0, vlx_leb_states_alloc(ch, &states_));
        vlx_device_init(&ftl_device_, "vlxnbm0", 0, VLX_DEV_RUNNING);
        ftl_device_.leb_states = states_;
        device_ready_ = true;
        for (uint32_t eb = first_eb_; eb < ch->geometry.num_erase_blocks && blocks_.size() < 8; eb++)
            if (vlx_ebmap_eb_is_good(ch, eb))
                blocks_.push_back((uint16_t)eb);
        ASSERT_GE(blocks_.size(), 6u);
        vmk_sim_log_clear();
    }

    void TearDown() override
    {
        if (log_ready_)
            vlx_log_teardown(&log_);
        log_ready_ = false;
        FtlRigTest::TearDown();
    }

    // The header of `eb` as the log builds it (the bench log's values,
    // sequence seq), changed by `edit`, written raw at the block's start.
    void write_header(uint16_t eb, uint64_t seq, const std::function<void(vlx_eb_header &)> &edit = {})
    {
        std::vector<uint8_t> area(geom_.header_area);
        vlx_eb_header h{};
        ASSERT_EQ(0, vlx_eb_header_start(ch, eb, &geom_, area.data(), &h));
        h.sequence = seq;
        h.log_id = VLX_LOG_ID;
        h.sector_count = info_.sector_count;
        h.pps_sectors = info_.pps_sectors;
        std::memcpy(h.uuid, info_.uuid, 16);
        h.generation = gen_;
        h.index_type = 2;
        if (edit)
            edit(h);
        vlx_eb_header_finish(ch, &geom_, area.data(), &h, 0);
        uint64_t out = 0;
        ASSERT_EQ(0, kelvane_set_append_point_sync(ch, kelvane_chan_addr(0, eb, 0), &out));
        enginecard::Result r = append(area);
        ASSERT_EQ(0, r.status);
        ASSERT_EQ(eb, r.eb);
        ASSERT_EQ(0, kelvane_set_append_point_sync(ch, kelvane_chan_addr(0, KELVANE_NO_EB, 0), &out));
        ASSERT_TRUE(quiesce()) << "the header's pages are programmed";
    }

    // The LEB map's mark of an unreadable prefix record.
    void mark_prefix_unreadable(uint16_t eb) { vlx_ebmap_entry(ch, eb)->flags |= 1; }

    int read_headers(int size = 4)
    {
        vmk_sim_log_clear();
        return vlx_read_eb_headers(ch, states_, table_, size, 0);
    }

    // The attach's steps after the header pass: the log over the summary
    // the headers gave, then the relink.
    int relink(int lenient)
    {
        vlx_log_info info = table_[0];
        EXPECT_EQ(0, vlx_log_init(&log_, "data", ch, states_, &info, &ftl_device_));
        log_ready_ = true;
        vmk_sim_log_clear();
        return vlx_relink_leb_headers(&log_, lenient);
    }

    // The log over the summary the headers gave is refused, and the heap's
    // blocks, the host's pages and the block objects' cache stand where they
    // stood before. Should the log come up, the attach's next steps over it
    // (the per-block table and the validity map) run and are taken down, so
    // that what they leave behind is counted too.
    void expect_log_refused_leaving_nothing()
    {
        const size_t blocks = vmk_sim_mem_heap_blocks(vmklnx_nubrim_mzl_HeapID);
        const uint64_t pages = vmk_sim_mem_pages_in_use();
        const uint32_t object_pages = vlx_mblk_object_pages();
        vlx_log_info info = table_[0];
        const int rc = vlx_log_init(&log_, "data", ch, states_, &info, &ftl_device_);
        EXPECT_EQ(rc, -EINVAL);
        if (rc == 0) {
            log_ready_ = true;
            EXPECT_EQ(0, vlx_eb_table_clear_all(&log_.eb_table));
            EXPECT_EQ(0, vlx_vmap_create(&log_));
            vlx_log_teardown(&log_);
            log_ready_ = false;
        }
        EXPECT_EQ(ch->client_ops, nullptr) << "a refused log leaves the channel's hooks clear";
        EXPECT_EQ(vmk_sim_mem_heap_blocks(vmklnx_nubrim_mzl_HeapID), blocks);
        EXPECT_EQ(vmk_sim_mem_pages_in_use(), pages);
        EXPECT_EQ(vlx_mblk_object_pages(), object_pages);
    }

    std::vector<uint16_t> chain() { return linked_from(log_.head); }
    std::vector<uint16_t> pool() { return linked_from(log_.free_head); }

    vlx_log_geometry geom_{};
    uint32_t gen_ = 0;
    std::vector<uint16_t> blocks_;
    vlx_log_info table_[4]{};
};

// --- the header pass -------------------------------------------------------------

struct HeaderCase {
    const char *what;
    // Writes the media state from the bench's usable blocks b[].
    std::function<void(EbHeadersBench &, const std::vector<uint16_t> &b)> media;
    int rc;
    std::vector<std::string> lines;
    uint32_t unsupported;
    uint32_t generation; // of the first table entry, when rc is 0
};

class EbHeadersRead : public EbHeadersBench, public ::testing::WithParamInterface<HeaderCase> {
  public:
    using EbHeadersBench::mark_prefix_unreadable;
    using EbHeadersBench::write_header;
    using FtlBench::arm_uncorrectable;
    uint32_t chunk() const { return chunk_; }
};

std::function<void(vlx_eb_header &)> with_gen(uint32_t g)
{
    return [g](vlx_eb_header &h) { h.generation = g; };
}

const HeaderCase kHeaderCases[] = {
    {"one unreadable header is tolerated",
     [](EbHeadersBench &t, const std::vector<uint16_t> &b) {
         auto &r = static_cast<EbHeadersRead &>(t);
         r.write_header(b[0], 1);
         r.write_header(b[1], 2);
         r.arm_uncorrectable(b[1], r.chunk());
     },
     0, {}, 0, 7},
    {"two unreadable headers fail the pass",
     [](EbHeadersBench &t, const std::vector<uint16_t> &b) {
         auto &r = static_cast<EbHeadersRead &>(t);
         r.write_header(b[0], 1);
         r.write_header(b[1], 2);
         r.write_header(b[2], 3);
         r.arm_uncorrectable(b[1], r.chunk());
         r.mark_prefix_unreadable(b[2]);
     },
     -EINVAL, {"corrupt eb header (read failed)."}, 0, 0},
    {"generation 7 then 8",
     [](EbHeadersBench &t, const std::vector<uint16_t> &b) {
         auto &r = static_cast<EbHeadersRead &>(t);
         r.write_header(b[0], 1, with_gen(7));
         r.write_header(b[1], 2, with_gen(8));
     },
     0, {}, 1, 8},
    {"generation 8 then 7",
     [](EbHeadersBench &t, const std::vector<uint16_t> &b) {
         auto &r = static_cast<EbHeadersRead &>(t);
         r.write_header(b[0], 1, with_gen(8));
         r.write_header(b[1], 2, with_gen(7));
     },
     0, {}, 1, 8},
    {"log id 2 although the table has room",
     [](EbHeadersBench &t, const std::vector<uint16_t> &b) {
         static_cast<EbHeadersRead &>(t).write_header(b[0], 1, [](vlx_eb_header &h) { h.log_id = 2; });
     },
     -EINVAL, {"has invalid log_id: 2", "corrupt eb header (vlx_match_or_add_log_info failed)"}, 0, 0},
    {"a cache-format header reads as any other and leaves the channel unmarked",
     [](EbHeadersBench &t, const std::vector<uint16_t> &b) {
         static_cast<EbHeadersRead &>(t).write_header(b[0], 1,
                                                      [](vlx_eb_header &h) { h.format_flags |= VLX_FORMAT_CACHE; });
     },
     0, {}, 0, 7},
    {"a good header behind an unreadable prefix is a read failure",
     [](EbHeadersBench &t, const std::vector<uint16_t> &b) {
         auto &r = static_cast<EbHeadersRead &>(t);
         r.write_header(b[0], 1);
         r.write_header(b[1], 2);
         r.mark_prefix_unreadable(b[0]);
         r.mark_prefix_unreadable(b[1]);
     },
     -EINVAL, {"corrupt eb header (read failed)."}, 0, 0},
    {"EBO mismatch",
     [](EbHeadersBench &t, const std::vector<uint16_t> &b) {
         const uint16_t other = b[5];
         static_cast<EbHeadersRead &>(t).write_header(
             b[0], 1, [other](vlx_eb_header &h) { h.key = VLX_KEY_EB_HEADER + other; });
     },
     -EINVAL, {"has EBO number mismatch", "corrupt eb header (vlx_match_or_add_log_info failed)"}, 0, 0},
    {"sector size mismatch",
     [](EbHeadersBench &t, const std::vector<uint16_t> &b) {
         auto &r = static_cast<EbHeadersRead &>(t);
         r.write_header(b[0], 1);
         r.write_header(b[1], 2, [](vlx_eb_header &h) { h.sector_size = 4096; });
     },
     -EINVAL, {"had sector size mismatch", "Possible incomplete format detected.", "vlx_match_or_add_log_info failed"},
     0, 0},
    {"capacity mismatch",
     [](EbHeadersBench &t, const std::vector<uint16_t> &b) {
         auto &r = static_cast<EbHeadersRead &>(t);
         r.write_header(b[0], 1);
         r.write_header(b[1], 2, [](vlx_eb_header &h) { h.sector_count += 1; });
     },
     -EINVAL, {"had capacity mismatch", "Possible incomplete format detected.", "vlx_match_or_add_log_info failed"}, 0,
     0},
    {"cache format mismatch",
     [](EbHeadersBench &t, const std::vector<uint16_t> &b) {
         auto &r = static_cast<EbHeadersRead &>(t);
         r.write_header(b[0], 1);
         r.write_header(b[1], 2, [](vlx_eb_header &h) { h.format_flags |= VLX_FORMAT_CACHE; });
     },
     -EINVAL,
     {"had cache format mismatch", "Possible incomplete format detected.", "vlx_match_or_add_log_info failed"}, 0, 0},
    {"sparse format mismatch",
     [](EbHeadersBench &t, const std::vector<uint16_t> &b) {
         auto &r = static_cast<EbHeadersRead &>(t);
         r.write_header(b[0], 1);
         r.write_header(b[1], 2, [](vlx_eb_header &h) { h.format_flags |= VLX_FORMAT_SPARSE; });
     },
     -EINVAL,
     {"had sparse format mismatch", "Possible incomplete format detected.", "vlx_match_or_add_log_info failed"}, 0, 0},
    {"volume id mismatch",
     [](EbHeadersBench &t, const std::vector<uint16_t> &b) {
         auto &r = static_cast<EbHeadersRead &>(t);
         r.write_header(b[0], 1);
         r.write_header(b[1], 2, [](vlx_eb_header &h) { h.uuid[15] ^= 0x5A; });
     },
     -EINVAL, {"had volume id mismatch", "Possible incomplete format detected.", "vlx_match_or_add_log_info failed"},
     0, 0},
    {"version 0x600",
     [](EbHeadersBench &t, const std::vector<uint16_t> &b) {
         static_cast<EbHeadersRead &>(t).write_header(b[0], 1, [](vlx_eb_header &h) { h.version = 0x600; });
     },
     -EBADF, {"unsupported format version 1536"}, 0, 0},
    {"a bogus opcode",
     [](EbHeadersBench &t, const std::vector<uint16_t> &b) {
         static_cast<EbHeadersRead &>(t).write_header(b[0], 1, [](vlx_eb_header &h) { h.opcode = 0x77; });
     },
     -EINVAL, {"corrupt eb header (bogus opcode 0x77)"}, 0, 0},
};

TEST_P(EbHeadersRead, ThePassClassifiesTheMedia)
{
    const HeaderCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(c.media(*this, blocks_));
    ch->format_unsupported = 7; // the pass starts by clearing it
    const int rc = read_headers();
    EXPECT_EQ(rc, c.rc) << c.what;
    for (const std::string &l : c.lines)
        EXPECT_EQ(1u, logged(l)) << c.what << ": " << l;
    EXPECT_EQ(ch->format_unsupported, c.unsupported) << c.what;
    if (c.rc == 0) {
        EXPECT_EQ(table_[0].log_id, 1u) << c.what;
        EXPECT_EQ(table_[0].generation, c.generation) << c.what;
        EXPECT_EQ(table_[1].log_id, 0u) << "one log: " << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EbHeadersRead, ::testing::ValuesIn(kHeaderCases),
                         [](const ::testing::TestParamInfo<HeaderCase> &i) { return "case" + std::to_string(i.index); });

class EbHeadersTest : public EbHeadersBench {};

TEST_F(EbHeadersTest, EachBlockGetsItsStateAndTheHeaderItsValues)
{
    const auto &b = blocks_;
    write_header(b[0], 64, [](vlx_eb_header &h) { h.write_time = 4321; });
    write_header(b[1], 128);
    mark_prefix_unreadable(b[2]);
    vlx_ebmap_set_status(ch, b[3], VLX_EBMAP_RETIRED);
    ASSERT_EQ(0, read_headers());
    EXPECT_EQ(states_[b[0]].seq, 64u);
    EXPECT_EQ(states_[b[0]].generation, gen_);
    EXPECT_EQ(states_[b[0]].format_version, VLX_EB_HEADER_VERSION);
    EXPECT_EQ(ch->eb_info[b[0]].write_time, 4321u);
    EXPECT_EQ(states_[b[1]].seq, 128u);
    EXPECT_EQ(states_[b[2]].func.state, VLX_LEB_FUNC_CORRUPT);
    EXPECT_EQ(table_[0].unreadable, 1u);
    EXPECT_EQ(states_[b[3]].func.state, VLX_LEB_FUNC_RETIRED);
    EXPECT_EQ(states_[b[3]].proc.state, VLX_LEB_PROC_BRICK);
    EXPECT_EQ(states_[b[4]].func.state, VLX_LEB_FUNC_ERASED) << "never written: erased without a read";
    EXPECT_EQ(states_[b[4]].proc.state, VLX_LEB_PROC_NORMAL);
    EXPECT_EQ(table_[0].sector_count, info_.sector_count);
    EXPECT_EQ(table_[0].pps_sectors, info_.pps_sectors);
    EXPECT_EQ(0, std::memcmp(table_[0].uuid, info_.uuid, 16));
    EXPECT_EQ(table_[0].index_type, 2u);
}

TEST_F(EbHeadersTest, ATableWithoutRoomOrFullOfOtherLogsRefusesTheHeader)
{
    write_header(blocks_[0], 1);
    EXPECT_EQ(-EINVAL, read_headers(0));
    EXPECT_EQ(1u, logged("Too many logs in channel, no room for log id: 1"));
    EXPECT_EQ(1u, logged("too many logs in channel"));

    // Four other logs in the table: each is listed.
    vlx_log_info full[4]{};
    for (int i = 0; i < 4; i++)
        full[i].log_id = (uint16_t)(2 + i);
    vlx_eb_header h{};
    h.log_id = 1;
    h.key = VLX_KEY_EB_HEADER + blocks_[0];
    vmk_sim_log_clear();
    EXPECT_EQ(-EINVAL, vlx_match_or_add_log_info(ch, blocks_[0], &h, full, 4));
    EXPECT_EQ(1u, logged("Too many logs in channel, no room for log id: 1"));
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(1u, logged("Existing log " + std::to_string(i) + " id: " + std::to_string(2 + i)));
    EXPECT_EQ(1u, logged("too many logs in channel"));
}

// --- relinking ---------------------------------------------------------------------

TEST_F(EbHeadersTest, StrictRelinkRefusesASecondCorruptBlockAndAForeignGeneration)
{
    const auto &b = blocks_;
    write_header(b[0], 1);
    write_header(b[1], 65);
    mark_prefix_unreadable(b[2]);
    ASSERT_EQ(0, read_headers());
    // The second corrupt block appears after the header pass (a rebuild's
    // finding); the relink counts both.
    vlx_leb_set_func(&states_[b[3]], VLX_LEB_FUNC_CORRUPT);
    EXPECT_EQ(-EINVAL, relink(0));
    EXPECT_EQ(1u, logged("Unable to relink log -- too many corrupt lebs"));

    vlx_log_teardown(&log_);
    log_ready_ = false;
    vlx_leb_set_func(&states_[b[3]], VLX_LEB_FUNC_ERASED);
    states_[b[1]].generation = gen_ - 1;
    ch->format_unsupported = 0;
    EXPECT_EQ(-EINVAL, relink(0));
    EXPECT_EQ(ch->format_unsupported, 1u) << "a foreign generation marks the channel";
    EXPECT_EQ(log_.corrupt_count, 1u);
}

TEST_F(EbHeadersTest, LenientRelinkLinksPastCorruptAndForeignBlocksAndGaps)
{
    const auto &b = blocks_;
    write_header(b[0], 1);
    write_header(b[1], 3);
    write_header(b[2], 10, with_gen(gen_ - 1));
    write_header(b[4], 30);
    mark_prefix_unreadable(b[3]);
    ASSERT_EQ(0, read_headers());
    vlx_leb_set_func(&states_[b[5]], VLX_LEB_FUNC_CORRUPT);
    ASSERT_EQ(0, relink(1));
    EXPECT_EQ(chain(), (std::vector<uint16_t>{b[0], b[1], b[2], b[4]})) << "gaps and the foreign block linked";
    EXPECT_EQ(log_.head, b[0]);
    EXPECT_EQ(log_.tail, b[4]);
    EXPECT_EQ(log_.chain_count, 4u);
    EXPECT_EQ(log_.corrupt_count, 2u);
    EXPECT_EQ(states_[b[4]].prev, b[2]);
    EXPECT_EQ(states_[b[0]].prev, VLX_NO_EB);
}

TEST_F(EbHeadersTest, DuplicateSequenceNumbersEndInAConsistentChain)
{
    const auto &b = blocks_;
    write_header(b[0], 1);
    write_header(b[1], 65);
    write_header(b[2], 65, with_gen(gen_ - 1)); // the same number, another format
    write_header(b[3], 129, with_gen(gen_ - 1));
    write_header(b[4], 129);
    ASSERT_EQ(0, read_headers());
    ASSERT_EQ(0, relink(1));
    const std::vector<uint16_t> c = chain();
    EXPECT_EQ(c, (std::vector<uint16_t>{b[0], b[1], b[3]})) << "the lowest-numbered block wins a tie";
    EXPECT_EQ(log_.tail, c.back());
    EXPECT_EQ(log_.chain_count, c.size());
    uint64_t packets = 0;
    for (size_t i = 0; i < c.size(); i++) {
        EXPECT_EQ(states_[c[i]].func.state, VLX_LEB_FUNC_CLOSED);
        EXPECT_EQ(states_[c[i]].prev, i == 0 ? VLX_NO_EB : c[i - 1]);
        EXPECT_EQ(states_[c[i]].next, i + 1 == c.size() ? VLX_NO_EB : c[i + 1]);
        if (i > 0) {
            EXPECT_GT(states_[c[i]].seq, states_[c[i - 1]].seq);
        }
        packets += vlx_log_eb_packets(&log_, c[i]);
    }
    EXPECT_EQ(log_.chain_packets, packets);
}

TEST_F(EbHeadersTest, AfterLinkingMembersAreClosedAndErasedBlocksArePooledByWear)
{
    const auto &b = blocks_;
    write_header(b[0], 1);
    write_header(b[1], 65);
    ASSERT_EQ(0, read_headers());
    ASSERT_EQ(0, vlx_log_init(&log_, "data", ch, states_, &table_[0], &ftl_device_));
    log_ready_ = true;
    ch->eb_info[b[2]].erase_count = 9;
    ch->eb_info[b[3]].erase_count = 2;
    ch->eb_info[b[4]].erase_count = 5;
    ASSERT_EQ(0, vlx_attach_relink_headers(&log_));
    EXPECT_EQ(vlx_log_state(&log_), VLX_LOG_LINKING_EBS);
    EXPECT_EQ(chain(), (std::vector<uint16_t>{b[0], b[1]}));
    EXPECT_EQ(states_[b[0]].func.state, VLX_LEB_FUNC_CLOSED);
    EXPECT_EQ(states_[b[1]].func.state, VLX_LEB_FUNC_CLOSED) << "the tail too";
    ASSERT_EQ(0, vlx_attach_link_erased(&log_));
    std::vector<uint16_t> p = pool();
    ASSERT_GE(p.size(), 3u);
    uint32_t last = 0;
    for (uint16_t eb : p) {
        EXPECT_EQ(states_[eb].func.state, VLX_LEB_FUNC_ERASED);
        EXPECT_GE(ch->eb_info[eb].erase_count, last) << "pool in erase-count order";
        last = ch->eb_info[eb].erase_count;
    }
    EXPECT_EQ(log_.free_count, p.size());
    EXPECT_EQ(log_.free_count + log_.chain_count, vlx_log_total_ebs(&log_));
    // A second strict relink needs the log in SETUP again.
    EXPECT_EQ(-EINVAL, vlx_attach_relink_headers(&log_));
}

// A header naming a sector size within a packet header of 2^32 once wrapped
// to a 7-byte packet: the log took two million packets an erase block, its
// validity map thousands of metadata blocks, and the block objects' cache
// kept the pages they grew it by after the refused attach had gone. The log
// is refused at its start now, and nothing of it is left.
TEST_F(EbHeadersTest, SectorSizeWhosePacketWouldWrapIsRefusedWithNothingLeft)
{
    for (size_t i = 0; i < 3; i++)
        write_header(blocks_[i], 1 + 64 * i, [](vlx_eb_header &h) { h.sector_size = 0xFFFFFFFFu; });
    ASSERT_EQ(0, read_headers());
    ASSERT_EQ(table_[0].sector_size, 0xFFFFFFFFu) << "the pass takes the size from the headers";
    expect_log_refused_leaving_nothing();
}

// A header naming a sector of a few bytes (found as 1 and 4) laid the log
// out as over a million 9- to 12-byte packets an erase block, with the same
// validity map and the same pages kept after the refused attach. Sectors
// of 512 bytes and more are taken.
TEST_F(EbHeadersTest, SectorSizeBelow512IsRefusedWithNothingLeft)
{
    for (uint32_t ss : {1u, 4u, 511u}) {
        SCOPED_TRACE(ss);
        for (size_t i = 0; i < 3; i++) {
            ASSERT_EQ(0, kelvane_erase_sync(ch, blocks_[i], nullptr, 0));
            write_header(blocks_[i], 1 + 64 * i, [ss](vlx_eb_header &h) { h.sector_size = ss; });
        }
        ASSERT_EQ(0, read_headers());
        ASSERT_EQ(table_[0].sector_size, ss);
        expect_log_refused_leaving_nothing();
    }
    // The smallest size taken: the log comes up over the same headers.
    for (size_t i = 0; i < 3; i++) {
        ASSERT_EQ(0, kelvane_erase_sync(ch, blocks_[i], nullptr, 0));
        write_header(blocks_[i], 1 + 64 * i, [](vlx_eb_header &h) { h.sector_size = 512; });
    }
    ASSERT_EQ(0, read_headers());
    vlx_log_info info = table_[0];
    ASSERT_EQ(0, vlx_log_init(&log_, "data", ch, states_, &info, &ftl_device_));
    log_ready_ = true;
    EXPECT_EQ(log_.data_geom.payload, 512u);
}

// A header naming a parameter store of some 486 million sectors (a fuzzed
// header: 0x1CF9 in the length's upper half): the map took the store's
// region on top of the device's sectors, and the rebuild's reverse map
// over all of them asked for 1.9 GB before it read a packet. No format
// writes a store of more than VLX_FORMAT_MAX_PPS_SECTORS; a header naming
// more is refused at the log's start, and nothing of the log is left.
TEST_F(EbHeadersTest, ParameterStoreBeyondAnyFormatsIsRefusedWithNothingLeft)
{
    for (uint32_t pps : {VLX_FORMAT_MAX_PPS_SECTORS + 1, 0x1CF90000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(pps);
        for (size_t i = 0; i < 3; i++) {
            ASSERT_EQ(0, kelvane_erase_sync(ch, blocks_[i], nullptr, 0));
            write_header(blocks_[i], 1 + 64 * i, [pps](vlx_eb_header &h) { h.pps_sectors = pps; });
        }
        ASSERT_EQ(0, read_headers());
        ASSERT_EQ(table_[0].pps_sectors, pps) << "the pass takes the length from the headers";
        expect_log_refused_leaving_nothing();
    }
    // The largest store a format writes: the log comes up over the same headers.
    for (size_t i = 0; i < 3; i++) {
        ASSERT_EQ(0, kelvane_erase_sync(ch, blocks_[i], nullptr, 0));
        write_header(blocks_[i], 1 + 64 * i, [](vlx_eb_header &h) { h.pps_sectors = VLX_FORMAT_MAX_PPS_SECTORS; });
    }
    ASSERT_EQ(0, read_headers());
    vlx_log_info info = table_[0];
    ASSERT_EQ(0, vlx_log_init(&log_, "data", ch, states_, &info, &ftl_device_));
    log_ready_ = true;
    EXPECT_EQ(log_.info.pps_sectors, VLX_FORMAT_MAX_PPS_SECTORS);
}

// A header of a log without an index (type 0) naming atomic writes and
// persistent trim, which a format refuses at that level: the attach came
// up with atomic writes on and built the atomic write contexts, a megabyte
// of heap, for a log whose rescan keeps no range notes to recover an atomic
// write by. The log takes neither feature; with an index it takes both.
TEST_F(EbHeadersTest, ALogWithoutAnIndexTakesNeitherAtomicWritesNorPersistentTrim)
{
    const uint16_t both = VLX_FEATURE_ATOMIC_WRITES | VLX_FEATURE_PERSISTENT_TRIM;
    for (size_t i = 0; i < 3; i++)
        write_header(blocks_[i], 1 + 64 * i, [both](vlx_eb_header &h) {
            h.index_type = 0;
            h.features = both;
        });
    ASSERT_EQ(0, read_headers());
    ASSERT_EQ(table_[0].index_type, 0u);
    ASSERT_TRUE(table_[0].atomic_writes && table_[0].persistent_trim) << "the pass takes the headers' features";
    vlx_log_info info = table_[0];
    vmk_sim_log_clear();
    ASSERT_EQ(0, vlx_log_init(&log_, "data", ch, states_, &info, &ftl_device_));
    log_ready_ = true;
    EXPECT_EQ(log_.info.atomic_writes, 0);
    EXPECT_EQ(log_.info.persistent_trim, 0);
    EXPECT_EQ(1u, logged("Drive does not support atomic writes"));
    EXPECT_EQ(1u, logged("Drive does not support persistent trim"));
    vlx_log_teardown(&log_);
    log_ready_ = false;
    // The same features under an index are the log's.
    for (size_t i = 0; i < 3; i++) {
        ASSERT_EQ(0, kelvane_erase_sync(ch, blocks_[i], nullptr, 0));
        write_header(blocks_[i], 1 + 64 * i, [both](vlx_eb_header &h) { h.features = both; });
    }
    ASSERT_EQ(0, read_headers());
    info = table_[0];
    ASSERT_EQ(0, vlx_log_init(&log_, "data", ch, states_, &info, &ftl_device_));
    log_ready_ = true;
    EXPECT_EQ(log_.info.atomic_writes, 1);
    EXPECT_EQ(log_.info.persistent_trim, 1);
}

TEST_F(EbHeadersTest, AFreshFormatsOnlyHeaderLinksAChainOfOne)
{
    write_header(blocks_[0], 1);
    ASSERT_EQ(0, read_headers());
    ASSERT_EQ(0, relink(0));
    EXPECT_EQ(chain(), (std::vector<uint16_t>{blocks_[0]}));
    EXPECT_EQ(log_.tail, blocks_[0]);
}

// --- wear at channel start -------------------------------------------------------

TEST_F(EbHeadersTest, TheWearComesBackFromTheHeadersWhenTheChannelStarts)
{
    const auto &b = blocks_;
    const uint32_t last_bank = ch->geometry.banks - 1;
    const uint32_t mask = vlx_ebmap_entry(ch, b[3])->plane_pad_mask[last_bank][0];
    const uint32_t narrowed = mask & ~(1u << (31 - __builtin_clz(mask)));
    write_header(b[0], 1, [](vlx_eb_header &h) {
        h.erase_count = 33;
        h.write_time = 7000;
    });
    write_header(b[2], 2, [](vlx_eb_header &h) {
        h.erase_count = 17;
        h.write_time = 1111;
    });
    write_header(b[3], 3, [&](vlx_eb_header &h) { h.plane_masks[last_bank][0] = narrowed; });
    write_header(b[5], 4, [](vlx_eb_header &h) { h.eb_flags |= VLX_EB_FLAG_REDUCED; });
    uint16_t lowest = VLX_NO_EB;
    for (uint32_t eb = 0; eb < ch->geometry.num_erase_blocks && lowest == VLX_NO_EB; eb++)
        if (vlx_ebmap_eb_is_good(ch, eb))
            lowest = (uint16_t)eb;
    vlx_leb_states_free(ch, states_);
    states_ = nullptr;
    for (uint32_t eb = 0; eb < ch->geometry.num_erase_blocks; eb++)
        ch->eb_info[eb].erase_count = 99;

    // The module's load starts the channel: the media layer asks the
    // services record the translation layer registered.
    ASSERT_NO_FATAL_FAILURE(reopen());
    log_down();
    ASSERT_NE(vlx_ftl_services_get(), nullptr);
    EXPECT_EQ(ch->eb_info[b[2]].erase_count, 17u);
    EXPECT_EQ(ch->eb_info[b[2]].write_time, 1111u);
    EXPECT_EQ(ch->eb_info[b[0]].erase_count, 33u);
    EXPECT_EQ(ch->eb_info[b[0]].write_time, 7000u);
    // The first block examined (erased or with a header) seeds the others.
    const uint32_t seeded = lowest == b[0] ? 33u : 0u;
    EXPECT_EQ(ch->eb_info[b[4]].erase_count, seeded);
    EXPECT_EQ(vlx_ebmap_entry(ch, b[3])->plane_pad_mask[last_bank][0], narrowed) << "the header's plane masks";
    EXPECT_EQ(ch->eb_info[b[5]].flags & KELVANE_EB_REDUCED_PAGES, 0u) << "reduced operation is off";
    EXPECT_NE(ch->eb_info[b[5]].flags & KELVANE_EB_PLANES_EVALUATED, 0u) << "bit 1 asks for the planes";

    // With the threshold on the reduced bit is taken and the capacity
    // forgotten.
    ch->reduced_op_threshold = 1000;
    (void)kelvane_eb_capacity(ch, b[5]);
    ASSERT_EQ(0, vlx_check_format_features(ch, 0));
    EXPECT_NE(ch->eb_info[b[5]].flags & KELVANE_EB_REDUCED_PAGES, 0u);
    EXPECT_EQ(ch->eb_info[b[5]].capacity, 0u);
    ch->reduced_op_threshold = 0;
}

TEST_F(EbHeadersTest, APassWithoutMemoryFailsAndTheMediaLayerSeesIt)
{
    // A channel without a header geometry has no header area to read into.
    vortel_channel bare{};
    EXPECT_EQ(-ENOMEM, vlx_load_wear_from_eb_headers(&bare));
    EXPECT_NE(0, vlx_check_format_features(&bare, 0)) << "the failure reaches the channel's start";
}

// --- erase counts ----------------------------------------------------------------

TEST_F(EbHeadersTest, ErasedAndCorruptBlocksForgetTheirCountsAndUnknownCountsGetTheAverage)
{
    write_header(blocks_[0], 1);
    ASSERT_EQ(0, read_headers());
    ASSERT_EQ(0, relink(1));
    const uint32_t n = ch->geometry.num_erase_blocks;
    for (uint32_t eb = 0; eb < n; eb++)
        ch->eb_info[eb].erase_count = 4;
    vlx_leb_set_func(&states_[blocks_[1]], VLX_LEB_FUNC_CORRUPT);
    vlx_forget_erased_erase_counts(&log_);
    EXPECT_EQ(ch->eb_info[blocks_[0]].erase_count, 4u) << "a chain member keeps its count";
    EXPECT_EQ(ch->eb_info[blocks_[1]].erase_count, VLX_ERASE_COUNT_UNKNOWN);
    EXPECT_EQ(ch->eb_info[blocks_[2]].erase_count, VLX_ERASE_COUNT_UNKNOWN);

    // Known: 4 (the member) and, set now, 5 and 7 and 0xFFFFFFFE: the 64-bit
    // sum does not wrap and the division truncates.
    for (uint32_t eb = 0; eb < n; eb++)
        ch->eb_info[eb].erase_count = VLX_ERASE_COUNT_UNKNOWN;
    ch->eb_info[blocks_[0]].erase_count = 4;
    ch->eb_info[blocks_[1]].erase_count = 5;
    ch->eb_info[blocks_[2]].erase_count = 7;
    ch->eb_info[blocks_[3]].erase_count = 0xFFFFFFFEu;
    vlx_ebmap_set_status(ch, blocks_[4], VLX_EBMAP_RETIRED);
    ch->eb_info[blocks_[4]].erase_count = 1000; // not usable: neither counted nor given
    const uint32_t avg = (uint32_t)((4ull + 5 + 7 + 0xFFFFFFFEull) / 4);
    vlx_fill_unknown_erase_counts(ch);
    EXPECT_EQ(ch->eb_info[blocks_[5]].erase_count, avg);
    EXPECT_EQ(ch->eb_info[blocks_[1]].erase_count, 5u);
    EXPECT_EQ(ch->eb_info[blocks_[4]].erase_count, 1000u);

    // No known count: nothing changes.
    for (uint32_t eb = 0; eb < n; eb++)
        ch->eb_info[eb].erase_count = VLX_ERASE_COUNT_UNKNOWN;
    vlx_fill_unknown_erase_counts(ch);
    for (uint32_t eb = 0; eb < n; eb++)
        EXPECT_EQ(ch->eb_info[eb].erase_count, VLX_ERASE_COUNT_UNKNOWN);
}

// --- the services record media management reaches these layers through --------

class EbHeadersServices : public FtlRigTest<ftlbench::FtlBench> {
  protected:
    uint64_t history(uint32_t offset)
    {
        std::vector<uint8_t> b(KELVANE_NV_BLOCK_BYTES);
        EXPECT_EQ(0, kelvane_nv_history_get(ch, b.data()));
        uint64_t v = 0;
        for (int i = 0; i < 8; i++)
            v |= (uint64_t)b[offset + i] << (8 * i);
        return v;
    }
    // The usage history's sample with the client in the given state.
    void sample(int32_t client_state)
    {
        vlx_transition_state(&ch->client_state, client_state, 0);
        kelvane_nv_history_serialize(ch, 0);
    }
};

TEST_F(EbHeadersServices, TheUsageHistoryReadsTheBenchsDataDeviceThroughTheRecord)
{
    const vlx_ftl_services *services = vlx_ftl_services_get();
    ASSERT_NE(services, nullptr) << "the object layer registers the record at load";
    const int32_t was = ch->client_state.state;
    const uint32_t kind = ch->client_kind;
    ch->client_kind = 1;
    vlx_mblk *b = nullptr;
    ASSERT_EQ(0, vlx_mblk_get(&b, &log_.mblk, 77, 1));
    vlx_mblk_put(&log_.mblk, b);
    const uint64_t figure = log_.mblk.count * 4096;
    ASSERT_GT(figure, 0u);

    // Detaching: the log's data figure joins the physical bytes written.
    ch->bytes_written = 1000;
    sample(VLX_CLIENT_DETACHING);
    EXPECT_EQ(history(KELVANE_NV_OFF_PHYS_WRITTEN), 1000 + figure);

    // Attached: the device's counters are the logical figures; an attach
    // sets them from the history.
    vortel_spin_lock_irqsave(&ftl_device_.stats_lock);
    ftl_device_.sectors_written = 10;
    ftl_device_.bytes_read = 777;
    vortel_spin_unlock_irqrestore(&ftl_device_.stats_lock);
    sample(VLX_CLIENT_ATTACHED);
    EXPECT_EQ(history(KELVANE_NV_OFF_LOG_WRITTEN), 10u * payload_);
    EXPECT_EQ(history(KELVANE_NV_OFF_LOG_READ), 777u);
    vlx_transition_state(&ch->client_state, VLX_CLIENT_ATTACHING, 0);
    ftl_device_.sectors_written = 0;
    ftl_device_.bytes_read = 0;
    kelvane_nv_restore_counters(ch);
    EXPECT_EQ(ftl_device_.sectors_written, 10u);
    EXPECT_EQ(ftl_device_.bytes_read, 777u);

    // Cleared: the neutral answers.
    vlx_ftl_services_register(nullptr);
    uint64_t w = 1, r = 1;
    EXPECT_EQ(-2, vlx_data_device_stats_read(ch, &w, &r));
    EXPECT_EQ(0u, vlx_ftl_log_data_bytes(ch));
    EXPECT_EQ(0, vlx_check_format_features(ch, 0));
    EXPECT_EQ(0, vlx_format_lookup_pending(ch));
    uint8_t *entry = nullptr;
    // The driver's memory: the engine maps it for the card.
    uint8_t *area = buffer(vlx_header_area_bytes(ch));
    EXPECT_NE(0, vlx_ftl_scan_locate_entry(ch, area, first_eb_, &entry, 0));
    ch->bytes_written = 2000;
    sample(VLX_CLIENT_DETACHING);
    EXPECT_EQ(history(KELVANE_NV_OFF_PHYS_WRITTEN), 2000u);
    vlx_ftl_services_register(services);

    // Registered, the header-area read finds the log's first header.
    ASSERT_TRUE(quiesce());
    ASSERT_EQ(0, vlx_ftl_scan_locate_entry(ch, area, first_eb_, &entry, 0));
    EXPECT_EQ(entry, area + chunk_);
    EXPECT_EQ(entry[0], VLX_PKT_EB_HEADER);
    // Without a data device the counters are not there.
    log_.device = nullptr;
    EXPECT_EQ(-2, vlx_data_device_stats_read(ch, &w, &r));
    log_.device = &ftl_device_;
    ch->client_kind = kind;
    vlx_transition_state(&ch->client_state, was, 0);
}

} // namespace
