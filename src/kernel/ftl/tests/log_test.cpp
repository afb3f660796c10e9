// The log over a channel without a card: everything that makes no request.
#include <errno.h>

#include <vector>

#include "ftl/vlx_groom_select.h"
#include "log_fixture.h"
#include "ftl/vlx_eb_table.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_ra_bitmap.h"
#include "ftl/vlx_vmap.h"
#include "media/kelvane_eq.h"
#include "engine/vlx_bch_codes.h"
#include "engine/vlx_ecc.h"
#include "engine/vlx_mac.h"

namespace {

// Counts how often each client hook ran and keeps the last failure code. Each test that installs
// the hooks has a fresh instance on its stack, so counts start at zero.
struct client_calls {
    int failed = 0, failed_code = 0, channel_failed = 0, short_ = 0, ok = 0;
};
// The hooks are captureless lambdas, which is what lets them convert to plain function pointers,
// so they reach the test's counters through this global. A test must point it at its own
// client_calls before a hook can run.
client_calls *g_client;

// Positional initialisation: the entries must stay in the order of the members of
// vlx_log_client_ops. Counting from 0, they record a log failure with its code, a channel failure,
// free space running short and free space recovered; the last one handles write mode requests.
const vlx_log_client_ops kClient = {
    [](vlx_log *, int code, uint64_t, uint64_t) { g_client->failed++, g_client->failed_code = code; },
    [](vlx_log *) { g_client->channel_failed++; },
    [](vlx_log *) { g_client->short_++; },
    [](vlx_log *) { g_client->ok++; },
    counted_write_mode,
};

} // namespace

// Checks what init derives from the channel's geometry and what it installs on the channel, then
// that teardown takes it back. The numbers here, such as 104 packets per erase block and a stride
// of 105, are the base for the address and space tests below.
TEST_F(LogTest, InitSetsGeometryRangeThresholdsAndHooks)
{
    init_log();
    EXPECT_EQ(log_.data_geom.header_area, 17408u);
    EXPECT_EQ(log_.data_geom.trailer, 10400u);
    EXPECT_EQ(log_.data_geom.packet, 520u);
    EXPECT_EQ(log_.meta_geom.packet, 4104u);
    EXPECT_EQ(log_.meta_geom.header_area, 17408u);
    EXPECT_EQ(log_.meta_geom.trailer, 10400u) << "metadata keeps the data record's words 0 and 1";
    EXPECT_EQ(log_.eb_packets, kPacketsPerEb);
    // The stride is one more than the packet count, so consecutive erase blocks leave one unused
    // address between them: the last packet of block 3 is 3 * 105 + 103 + 16 = 434 and the first
    // of block 4 is 436.
    EXPECT_EQ(log_.stride, kPacketsPerEb + 1);
    // The highest address is the last packet (103) of the last erase block (15), shifted by the 16
    // reserved low values: 1575 + 103 + 16 = 1694.
    EXPECT_EQ(log_.max_paddr, 15u * 105 + 103 + 16);
    EXPECT_EQ(ch_.format_geometry.data_start, 17408u);
    EXPECT_EQ(ch_.format_geometry.end_reserve, 10400u);
    EXPECT_EQ(ch_.format_geometry.packet_stride, 520u);
    EXPECT_EQ(vlx_log_state(&log_), VLX_LOG_SETUP);
    EXPECT_EQ(log_.first_eb, 0);
    EXPECT_EQ(log_.eb_count, kEbs);
    EXPECT_EQ(log_.head, VLX_NO_EB);
    EXPECT_EQ(log_.retiring_eb, VLX_NO_EB);
    // Worked by hand: N = 1000, B = 101, 16 erase blocks, R 300, O 100, M 1000, L 200.
    EXPECT_EQ(log_.reduced_threshold, 1030);
    EXPECT_EQ(log_.readonly_threshold, 1010);
    // The exact quotient is 1065.1 and the fraction is cut off.
    EXPECT_EQ(log_.warn_threshold, 1065); // (1030 * 9000 + (1583 - 202) * 1000) / 10000
    EXPECT_EQ(ch_.client_ops, &vlx_log_channel_ops);
    EXPECT_EQ(ch_.client_ctx, &log_);
    EXPECT_EQ(vlx_channel_log(&ch_), &log_);
    // The tracker spans the log's 1000 sectors: too few for more than one bucket.
    EXPECT_EQ(log_.inflight.buckets, 1u);
    // One bucket has to be as wide as the whole sector range; the cache format test below shows
    // the other extreme.
    EXPECT_EQ(log_.inflight.width, 1000u);
    EXPECT_NE(log_.inflight.bucket, nullptr);
    EXPECT_EQ(logged("<6>vlxinf vlxnbm0: setting channel range data to [0 .. 15]\n"), 1u);
    EXPECT_EQ(vlx_log_eb_packets(&log_, 3), kPacketsPerEb);
    EXPECT_EQ(vlx_log_tree_host(&log_)->stride, 105u);
    EXPECT_EQ(vlx_log_tree_host(&log_)->cache, &log_.mblk);
    EXPECT_EQ(vlx_read_defrag_init(&log_), 0);
    vlx_read_defrag_free(&log_);

    vlx_log_teardown(&log_);
    log_ready_ = false;
    EXPECT_EQ(ch_.client_ops, nullptr) << "teardown clears the channel's hooks";
    EXPECT_EQ(ch_.client_ctx, nullptr);
    EXPECT_EQ(log_.inflight.bucket, nullptr) << "teardown frees the tracker";
}

// Init has to fail before it installs anything on the channel. The packet room is what is left of
// eb_data_bytes after the header area and the trailer.
TEST_F(LogTest, InitRefusesBlocksWithoutPacketsAndATooSmallIndexInterval)
{
    // 519 bytes remain after header area and trailer, one short of a 520 byte packet, so the count
    // rounds down to zero.
    ch_.geometry.eb_data_bytes = 17408 + 10400 + 519; // room for less than one packet
    EXPECT_EQ(init_log(&dev_), -EINVAL);
    EXPECT_EQ(ch_.client_ops, nullptr) << "a refused init leaves no hooks behind";
    // Here the trailer does not fit, so header area plus trailer exceed the block. The difference
    // must not wrap to a huge unsigned packet count.
    ch_.geometry.eb_data_bytes = 17408 + 10000; // room negative
    EXPECT_EQ(init_log(&dev_), -EINVAL);
    ch_.geometry.eb_data_bytes = kPages * 4096;
    info_.index_type = 1;
    // With index type 1 an interval of 8 is refused and 9 is the first accepted. The geometry was
    // restored above, so the interval alone decides both results.
    ch_.eb_index_interval = 8;
    EXPECT_EQ(init_log(&dev_), -EINVAL);
    ch_.eb_index_interval = 9;
    EXPECT_EQ(init_log(&dev_), 0);
}

// Runs the threshold arithmetic at a size where a 32-bit intermediate would overflow, and checks
// how the in-block index lowers the packet count.
TEST_F(LogTest, ThresholdsWithIndexTypeOneAndTwoTo48Sectors)
{
    info_.index_type = 1;
    info_.sector_count = 1ull << 48;
    ch_.eb_index_interval = 64;
    init_log();
    // N = 2^48 + 2^48 * 8 / 512 = 285 873 023 221 760.
    EXPECT_EQ(log_.reduced_threshold, 294449213918412);
    EXPECT_EQ(log_.readonly_threshold, 288731753453977);
    // Nine tenths of the reduced threshold is about 265004292526571, and the erase blocks' own
    // share adds only about 138. With so few blocks for so many sectors the warning level falls
    // below the other two thresholds.
    EXPECT_EQ(log_.warn_threshold, 265004292526708);
    // The index withholds ceil(104 * 8 / 64) = 13 packets of each erase block.
    EXPECT_EQ(vlx_log_eb_packets(&log_, 2), 91u);
    EXPECT_EQ(vlx_log_eb_usable_packets(&log_, 2), 104u);
    link_chain({{1, 64}});
    // The chain's 91 packets are scaled by 64 / 56 for the index: 5824 / 56 = 104 sectors.
    EXPECT_EQ(vlx_log_capacity_sectors(&log_), 91u * 64 / 56);
}

// Follows four allocations from the erased pool into the chain and checks the pool order, the
// sequence numbers, the closing of the old tail and the header built for each block.
TEST_F(LogTest, AppendAllocationTakesTheLeastWornInArrivalOrder)
{
    init_log();
    link_chain({{1, 1}, {2, 2}, {3, 3}}); // format headers count 1, 2, 3
    vlx_leb_set_func(&states_[3], VLX_LEB_FUNC_WRITING);
    // Two pairs with equal erase counts (10 and 3) are added interleaved, and with the higher
    // block number first in each pair. An order by block number or by last arrival would therefore
    // fail the checks below.
    add_erased(7, 10);
    add_erased(5, 3);
    add_erased(6, 10);
    add_erased(4, 3);
    EXPECT_EQ(log_.free_count, 4u);
    EXPECT_EQ(log_.free_packets, 4u * kPacketsPerEb);
    uint16_t order[4];
    std::vector<uint8_t> hdr;
    uint32_t len = 0;
    // Each pass takes the pool's head, closes the previous tail and makes the new block the tail
    // in WRITING. The header and length of the last pass are what the checks further down decode.
    for (uint16_t &eb : order) {
        eb = 0;
        ASSERT_EQ(allocate(&eb, &hdr, &len), 0);
        EXPECT_EQ(len, 17408u);
    }
    // Erase count 3 comes first, with block 5 before 4 because it was added earlier; then erase
    // count 10, with 7 before 6.
    EXPECT_EQ(order[0], 5);
    EXPECT_EQ(order[1], 4);
    EXPECT_EQ(order[2], 7);
    EXPECT_EQ(order[3], 6);
    // New sequence numbers start from the tail's value and grow by 64 per block: 67, 131, 195 and
    // 259 for blocks 5, 4, 7 and 6.
    EXPECT_EQ(states_[5].seq, 3u + 64) << "the tail's + 64, after format headers 1, 2, 3";
    EXPECT_EQ(states_[6].seq, 3u + 4 * 64);
    EXPECT_EQ(func(3), VLX_LEB_FUNC_CLOSED);
    EXPECT_EQ(func(7), VLX_LEB_FUNC_CLOSED);
    EXPECT_EQ(func(6), VLX_LEB_FUNC_WRITING);
    EXPECT_EQ(log_.tail, 6);
    EXPECT_EQ(states_[7].next, 6);
    EXPECT_EQ(states_[6].prev, 7);
    EXPECT_EQ(log_.chain_count, 7u);
    EXPECT_EQ(log_.free_count, 0u);
    // The bitmap writer took each added block, in allocation order.
    std::vector<uint16_t> pending;
    // The list links sit inside the states, so the containing state is recovered from the link,
    // and its distance from the array's start is the erase block number.
    for (vlx_list_node *n = log_.vbm.pending.next; n != &log_.vbm.pending; n = n->next)
        pending.push_back((uint16_t)(VLX_CONTAINER_OF(n, vlx_leb_state, vbm_link) - states_));
    EXPECT_EQ(pending, (std::vector<uint16_t>{5, 4, 7, 6}));
    // Starts at block 5 with its own number 67 and expects 64 more at each step to the end of the
    // chain, so the four new blocks are checked as a run.
    EXPECT_EQ(vlx_log_check_seq_chain(&log_, 5, VLX_NO_EB, 67), 0);

    // The last header decodes with the log's values.
    ASSERT_EQ(hdr.size(), 24576u);
    // Bytes between the header record and the data start at 17408 must hold the fill value, not
    // leftovers of the caller's buffer.
    for (uint32_t i = 512 + VLX_EB_HEADER_BYTES; i < 17408; i++)
        ASSERT_EQ(hdr[i], 0xFA) << "fill at " << i;
    // The header record begins 512 bytes in, behind the prefix record, and is checked against the
    // erase block number it was built for.
    EXPECT_EQ(vlx_eb_header_check(hdr.data() + 512, 6), VLX_HDR_OK);
    vlx_eb_header h{};
    vlx_eb_header_decode(hdr.data() + 512, &h);
    EXPECT_EQ(h.sequence, states_[6].seq);
    EXPECT_EQ(h.erase_count, 10u);
    EXPECT_EQ(h.generation, 7u);
    EXPECT_EQ(h.sector_count, 1000u);
    EXPECT_EQ(h.sector_size, 512u);
    EXPECT_EQ(h.trailer, 10400u);
    EXPECT_EQ(h.header_area, 17408u);
    EXPECT_EQ(h.pps_sectors, 32u);
    EXPECT_EQ(h.index_type, 2);
    EXPECT_EQ(h.uuid[15], 16);
    // No erase block is retiring at this point, which the header stores as 0xFFFF, the same value
    // as VLX_NO_EB.
    EXPECT_EQ(h.retiring_eb, 0xFFFFu);
    EXPECT_EQ(h.eb_flags, VLX_EB_FLAG_ALWAYS);
    EXPECT_EQ(h.plane_masks[0][0], 0x000000FFu);
    EXPECT_EQ(h.write_time, ch_.eb_info[6].write_time);
    EXPECT_NE(hdr[0], 0xFA) << "the prefix record is in front of the header";
    // Every header carries the history, stamped once per header: the block
    // of the fourth stamp holds sequence 1 + 3.
    const uint8_t *nv = hdr.data() + 512 + KELVANE_NV_ENTRY_HEADER;
    EXPECT_EQ(kelvane_nv_get(nv + KELVANE_NV_OFF_MAGIC, 4), KELVANE_NV_MAGIC);
    EXPECT_EQ(kelvane_nv_get(nv + KELVANE_NV_OFF_TRAILER, 4), KELVANE_NV_MAGIC);
    EXPECT_EQ(kelvane_nv_get(nv + KELVANE_NV_OFF_SEQ, 8), 4u);
    // Not the first stamp of a format: the history kept no entry header.
    uint8_t params[48];
    ASSERT_EQ(kelvane_nv_get_format_params(&ch_, params), 0);
    EXPECT_EQ(kelvane_nv_get(params + 0x08, 8), 0u) << "not the first stamp of a format";

    // The retiring erase block goes into every new header.
    add_erased(8, 1);
    log_.retiring_eb = 9;
    uint16_t eb = 0;
    // Same allocation as before, but with retiring_eb set beforehand: the header takes the log's
    // value at the time it is built.
    ASSERT_EQ(allocate(&eb, &hdr), 0);
    vlx_eb_header_decode(hdr.data() + 512, &h);
    EXPECT_EQ(h.retiring_eb, 9u);
}

// Walks through the ways an allocation can go wrong. The steps build on each other: each one
// relies on the tail and pool the previous one left.
TEST_F(LogTest, AppendAllocationFailures)
{
    init_log();
    link_chain({{1, 64}});
    vlx_leb_set_func(&states_[1], VLX_LEB_FUNC_WRITING);
    uint16_t eb = 0;
    // The pool is empty. The call is refused and the chain stays usable for the next steps.
    EXPECT_EQ(allocate(&eb), -ENOSPC);
    EXPECT_EQ(logged("<3>vlxerr vlxnbm0: Unable to allocate erased EB\n"), 1u);

    // A pool head that is not erased is dropped: this call fails, the next succeeds.
    add_erased(2, 1);
    add_erased(3, 2);
    // Block 2 heads the pool with the lower erase count, and its state is changed behind the
    // pool's back. The call that meets it marks it USELESS and BRICK and does not go on to block 3
    // by itself.
    vlx_leb_set_func(&states_[2], VLX_LEB_FUNC_CLOSED);
    EXPECT_EQ(allocate(&eb), -ENOSPC);
    EXPECT_EQ(func(2), VLX_LEB_FUNC_USELESS);
    EXPECT_EQ(proc(2), VLX_LEB_PROC_BRICK);
    EXPECT_EQ(logged("EB 2 in invalid state VLX_LEB_FUNC_CLOSED for append allocation"), 1u);
    ASSERT_EQ(allocate(&eb), 0);
    EXPECT_EQ(eb, 3);

    // A tail in GROOM that cannot be closed does not stop the allocation.
    vlx_leb_set_func(&states_[3], VLX_LEB_FUNC_CLOSED);
    vlx_leb_set_proc(&states_[3], VLX_LEB_PROC_GROOM);
    add_erased(4, 0);
    ASSERT_EQ(allocate(&eb), 0);
    EXPECT_EQ(eb, 4);
    // The sequence still continues from the tail that could not be closed.
    EXPECT_EQ(states_[4].seq, states_[3].seq + 64);

    // Any other tail that cannot be closed fails it; the taken block stays out.
    vlx_leb_set_func(&states_[4], VLX_LEB_FUNC_CLOSED);
    add_erased(5, 0);
    // Block 4 is CLOSED as well but not in GROOM. Block 5 has already left the pool when the close
    // fails, hence the free count of 0, and the tail stays at 4.
    EXPECT_EQ(allocate(&eb), -EIO);
    EXPECT_EQ(logged("<3>vlxerr vlxnbm0: Unable to transition old append EB (4) to closed state from state "
                     "VLX_LEB_FUNC_CLOSED\n"),
              1u);
    EXPECT_EQ(log_.free_count, 0u);
    EXPECT_EQ(log_.tail, 4);
}

// The first time a block is taken its plane masks are brought in line with its good pads, and its
// wear decides whether it uses reduced pages. Both results are kept as flags in the channel's
// record of the block.
TEST_F(LogTest, PlanesEvaluatedOnceAndReducedPagesAtTheThreshold)
{
    ch_.geometry.banks = 1;
    init_log();
    link_chain({{1, 64}});
    vlx_leb_set_func(&states_[1], VLX_LEB_FUNC_WRITING);
    // The comparison includes the threshold: an erase count of exactly 50 already switches the
    // block to reduced pages.
    ch_.reduced_op_threshold = 50;
    add_erased(2, 50);
    // A pad retired in block 2's plane word but still in its plane masks
    // leaves them when the block is taken (plane evaluation, header refresh).
    vlx_ebmap_rec *e = vlx_ebmap_entry(&ch_, 2);
    ASSERT_NE(e, nullptr);
    const uint32_t all = e->plane_pad_mask[0][0];
    // Clears pad 3 in the good-pad mask while plane_pad_mask keeps the old set, so the two
    // disagree until the allocation.
    e->good_pad_mask[0] = all & ~(1u << 3);
    std::vector<uint8_t> hdr;
    uint16_t eb = 0;
    ASSERT_EQ(allocate(&eb, &hdr), 0);
    EXPECT_EQ(e->plane_pad_mask[0][0], all & ~(1u << 3));
    EXPECT_NE(ch_.eb_info[2].flags & KELVANE_EB_PLANES_EVALUATED, 0u);
    EXPECT_NE(ch_.eb_info[2].flags & KELVANE_EB_REDUCED_PAGES, 0u) << "erase count reached the threshold";
    vlx_eb_header h{};
    vlx_eb_header_decode(hdr.data() + 512, &h);
    EXPECT_EQ(h.eb_flags, VLX_EB_FLAG_ALWAYS | VLX_EB_FLAG_REDUCED);
    // Back in the pool and taken again: not evaluated a second time.
    log_.tail = 2;
    vlx_leb_set_func(&states_[2], VLX_LEB_FUNC_ERASED);
    // Block 3 takes over as the open tail, since block 2 is to go back to the pool and be
    // allocated again behind it.
    link_chain({{3, 1000}});
    vlx_leb_set_func(&states_[3], VLX_LEB_FUNC_WRITING);
    vlx_free_pool_add(&log_, 2);
    ASSERT_EQ(allocate(&eb, &hdr), 0);
    EXPECT_EQ(eb, 2);
    EXPECT_NE(ch_.eb_info[2].flags & KELVANE_EB_PLANES_EVALUATED, 0u) << "still marked evaluated";
    e->good_pad_mask[0] = all;
}

// The capacity warning is a one-time message, even though the space check runs again on later
// calls and on allocations.
TEST_F(LogTest, WearWarningOncePerAttach)
{
    init_log();
    // 10 erase blocks of 104: 1040 sectors, above the reduced-write
    // threshold (1030) and below the warning (1065).
    link_chain({{1, 64}, {2, 128}, {3, 192}, {4, 256}, {5, 320}, {6, 384}, {7, 448}, {8, 512}, {9, 576}, {10, 640}});
    vlx_leb_set_func(&states_[10], VLX_LEB_FUNC_WRITING);
    const char *warning = "WARNING: The Nubrim is close to wearing out";
    // Every direct call of vlx_log_check_space in these tests is made with chain_lock held.
    vortel_spin_lock_irqsave(&log_.chain_lock);
    vlx_log_check_space(&log_);
    vlx_log_check_space(&log_);
    vortel_spin_unlock_irqrestore(&log_.chain_lock);
    EXPECT_EQ(logged(warning), 1u);
    // The capacity of 1040 lies above both write mode thresholds (1030 and 1010), so the warning
    // comes without a request to limit writes.
    EXPECT_EQ(g_write_mode_calls, 0u);
    add_erased(11, 0);
    uint16_t eb = 0;
    ASSERT_EQ(allocate(&eb), 0);
    EXPECT_EQ(logged(warning), 1u) << "printed once";
}

// Drives the space check by setting the packet counters directly. Write modes depend on the total
// capacity, while the short and ok hooks depend on the free packets and are called when the state
// changes, not on each check.
TEST_F(LogTest, SpaceCheckAsksForWriteModesAndReportsEachCrossing)
{
    client_calls calls;
    g_client = &calls;
    init_log();
    vlx_log_set_ops(&log_, &kClient);
    ASSERT_NO_FATAL_FAILURE(gc_up(VLX_GCS_RUNNING));
    // need = sectors per block (8) x blocks (0) + 5 x 104 = 520 free packets.
    auto check = [&] {
        vortel_spin_lock_irqsave(&log_.chain_lock);
        vlx_log_check_space(&log_);
        vortel_spin_unlock_irqrestore(&log_.chain_lock);
    };
    // With no free packets the capacity is the chain's 900, below the read-only threshold of 1010,
    // so read-only wins over reduced writes.
    log_.chain_packets = 900; // 900 < 1010: read-only
    check();
    EXPECT_EQ(dev_.write_mode, VLX_WRITE_MODE_READONLY);
    EXPECT_EQ(dev_.write_mode_reason, 5);
    EXPECT_EQ(calls.short_, 1) << "no free packets: short at the first check";
    EXPECT_NE(log_.flags & (1u << VLX_LOG_F_SPACE_SHORT), 0u);
    // Capacity is back above 1010 but still under 1030, so the mode is relaxed from read-only to
    // reduced.
    log_.chain_packets = 1020; // between the two thresholds: reduced writes
    check();
    EXPECT_EQ(dev_.write_mode, VLX_WRITE_MODE_REDUCED);
    EXPECT_EQ(calls.short_, 1) << "still short: no second call";
    log_.chain_packets = 2000;
    // Space counts as recovered when the free packets exceed the need. At exactly 520 it is still
    // short, and 521 is the first value that calls the ok hook.
    log_.free_packets = 520; // not above the need
    check();
    EXPECT_EQ(calls.ok, 0);
    log_.free_packets = 521;
    check();
    EXPECT_EQ(calls.ok, 1);
    EXPECT_EQ(log_.flags & (1u << VLX_LOG_F_SPACE_SHORT), 0u);
    check();
    EXPECT_EQ(calls.ok, 1) << "only the crossing calls hook 3";
    log_.free_packets = 100;
    check();
    EXPECT_EQ(calls.short_, 2);
    EXPECT_EQ(log_.gc->groom_harder, 1u) << "the collector saw the free packets fall below its high water mark";
    // Only while the device runs or quiesces.
    vlx_transition_state(&dev_.state, VLX_DEV_ATTACHING, 0);
    log_.free_packets = 5000;
    check();
    EXPECT_EQ(calls.ok, 1);
    // The two requests were the read-only and the reduced one. Checks with capacity above both
    // thresholds asked for no mode.
    EXPECT_EQ(g_write_mode_calls, 2u);
}

// A log fails once, and later calls change nothing. Without client hooks the failure is written to
// the kernel log; with them, the hook gets the code and no line is printed.
TEST_F(LogTest, FailOnceWithHookOrLine)
{
    init_log();
    ASSERT_NO_FATAL_FAILURE(gc_up(VLX_GCS_INIT));
    vlx_transition_state(&log_.state, VLX_LOG_RUNNING, 0);
    vlx_log_fail(&log_, 7, 1, 2);
    // The log is already in its error state, so this second failure with another code is ignored.
    vlx_log_fail(&log_, 9, 0, 0);
    EXPECT_EQ(logged("<3>vlxerr vlxnbm0:data: log failed (software)\n"), 1u) << "handled once";
    EXPECT_EQ(vlx_log_state(&log_), VLX_LOG_UNRECOVERABLE_ERROR);
    EXPECT_EQ(ch_.client_state.state, VLX_CLIENT_FAILED);
    EXPECT_EQ(log_.gc->groomer_kicks, 1u) << "failed from RUNNING: the collector is woken";

    vlx_log_teardown(&log_);
    client_calls calls;
    // The second half starts from a new log in SETUP, as failure is permanent for the old one.
    g_client = &calls;
    init_log();
    ASSERT_NO_FATAL_FAILURE(gc_up(VLX_GCS_INIT));
    vlx_log_set_ops(&log_, &kClient);
    // The first half's failure line is still in the captured log and would break the count of 0
    // below.
    vmk_sim_log_clear();
    vlx_log_fail(&log_, 3, 0, 0);
    EXPECT_EQ(calls.failed, 1);
    EXPECT_EQ(calls.failed_code, 3);
    EXPECT_EQ(logged("log failed (software)"), 0u);
    EXPECT_EQ(log_.gc->groomer_kicks, 0u) << "from SETUP the collector is not woken";
}

// Unlinking must repair both neighbour links, lower the counters and clear the block's validity
// bits. The second part shows what remains done when clearing the bits fails.
TEST_F(LogTest, UnlinkJoinsNeighboursAndClearsTheDigest)
{
    init_log();
    ASSERT_EQ(vlx_vmap_create(&log_), 0);
    link_chain({{1, 64}, {2, 128}, {3, 192}});
    // Marks packets 10 to 16 in blocks 1 to 5, seven each, so a clear that touches a neighbour
    // shows up in that neighbour's count.
    for (uint16_t e = 1; e <= 5; e++)
        ASSERT_EQ(vlx_vmap_mark_valid_in_eb(&log_, e, 10, 7), 0);
    states_[2].valid = 9;
    states_[2].valid_at_close = 8;
    // Block 0 is refused although the printed range starts at 0; 16 is one past the end.
    EXPECT_EQ(vlx_log_unlink_eb(&log_, 0), -EINVAL);
    EXPECT_EQ(logged("<3>vlxerr vlxnbm0: invalid LEB 0 (valid range 0-15).\n"), 1u);
    EXPECT_EQ(vlx_log_unlink_eb(&log_, 16), -EINVAL);
    ASSERT_EQ(vlx_log_unlink_eb(&log_, 2), 0);
    EXPECT_EQ(states_[1].next, 3);
    EXPECT_EQ(states_[3].prev, 1);
    EXPECT_EQ(states_[2].next, VLX_NO_EB);
    EXPECT_EQ(log_.chain_count, 2u);
    EXPECT_EQ(log_.chain_packets, 2u * kPacketsPerEb);
    EXPECT_EQ(states_[2].valid, 0u);
    EXPECT_EQ(states_[2].valid_at_close, 0u);
    EXPECT_EQ(vlx_vmap_eb_popcount(&log_, 2), 0u) << "the erase block's validity bits are cleared";
    EXPECT_EQ(vlx_vmap_eb_popcount(&log_, 1), 7u) << "its neighbours keep theirs";
    EXPECT_EQ(vlx_vmap_eb_popcount(&log_, 3), 7u);
    // Block 3 is now linked after block 1, but its number is 192 and not 64 + 64, so it does not
    // count as the direct follower.
    EXPECT_EQ(vlx_log_eb_follows(&log_, 1, 3), 0);
    ASSERT_EQ(vlx_log_unlink_eb(&log_, 1), 0);
    EXPECT_EQ(log_.head, 3);
    // Erase block 3's validity leaf is gone from the block cache: clearing
    // its digest fails with the cache's answer.
    evict_vmap_leaf(3);
    // The error comes back to the caller, yet the block has left the chain: head and tail are
    // empty afterwards.
    EXPECT_EQ(vlx_log_unlink_eb(&log_, 3), -ENOENT);
    EXPECT_EQ(logged("<3>vlxerr vlxnbm0: failed to clear digest for EB 3. (-2)\n"), 1u);
    // With no tail the message prints an all-ones 64-bit value for the append sequence.
    EXPECT_EQ(logged("seq no: 192 append seq no: 18446744073709551615"), 1u) << "no tail left";
    EXPECT_EQ(log_.head, VLX_NO_EB);
    EXPECT_EQ(log_.tail, VLX_NO_EB);

    // Clearing goes upward through the erase blocks and ends at block 3, whose leaf is still
    // missing, so blocks 4 and 5 keep their seven bits.
    EXPECT_EQ(vlx_eb_table_clear_all(&log_.eb_table), -ENOENT);
    EXPECT_EQ(vlx_vmap_eb_popcount(&log_, 4), 7u) << "the first failure stops it";
    EXPECT_EQ(vlx_vmap_eb_popcount(&log_, 5), 7u);
    // Bits in block 1 and in the last block, 15, make sure that the full pass after the leaf is
    // restored covers both sides of the gap.
    ASSERT_EQ(vlx_vmap_mark_valid_in_eb(&log_, 1, 0, 3), 0);
    ASSERT_EQ(vlx_vmap_mark_valid_in_eb(&log_, 15, 0, 3), 0);
    restore_vmap_leaf(3);
    EXPECT_EQ(vlx_eb_table_clear_all(&log_.eb_table), 0);
    for (uint16_t e = 0; e < kEbs; e++)
        EXPECT_EQ(vlx_vmap_eb_popcount(&log_, e), 0u) << e;
}

// When a rebuild ends with another append block, the old one is closed and the new one set to
// WRITING. The arguments are the old and the new append point.
TEST_F(LogTest, AppendPointMoveAfterARebuild)
{
    init_log();
    link_chain({{1, 64}, {2, 128}});
    vlx_leb_set_func(&states_[1], VLX_LEB_FUNC_WRITING);
    EXPECT_EQ(vlx_log_append_point_moved(&log_, 1, 2), 0);
    EXPECT_EQ(func(1), VLX_LEB_FUNC_CLOSED);
    EXPECT_EQ(func(2), VLX_LEB_FUNC_WRITING);
    EXPECT_EQ(vlx_log_append_point_moved(&log_, 2, 2), 0) << "unchanged: WRITING stays WRITING";
    // Having neither an old nor a new append point is valid, for example with an empty chain, and
    // leaves the log's state alone.
    EXPECT_EQ(vlx_log_append_point_moved(&log_, VLX_NO_EB, VLX_NO_EB), 0);
    EXPECT_EQ(vlx_log_state(&log_), VLX_LOG_SETUP);

    client_calls calls;
    g_client = &calls;
    vlx_log_set_ops(&log_, &kClient);
    vlx_leb_set_func(&states_[3], VLX_LEB_FUNC_ERASED);
    // A block that is still erased cannot move to WRITING this way. The call returns an error and
    // also fails the whole log with code 7.
    EXPECT_EQ(vlx_log_append_point_moved(&log_, 2, 3), -EIO) << "an erased block cannot take the append point";
    EXPECT_EQ(calls.failed, 1);
    EXPECT_EQ(calls.failed_code, 7);
}

// The chain check expects each block's number to be 64 above the one before. The index maps a
// sequence number to the first chain position whose block has that number or a higher one.
TEST_F(LogTest, SequenceCheckAndIndex)
{
    init_log();
    // Block numbers are deliberately out of order, so chain position and erase block number cannot
    // be confused.
    link_chain({{4, 64}, {2, 128}, {9, 192}, {3, 256}});
    EXPECT_EQ(vlx_log_check_seq_chain(&log_, 4, VLX_NO_EB, 64), 0);
    EXPECT_EQ(vlx_log_check_seq_chain(&log_, 2, 9, 128), 0);
    // The given number must match the start block itself: 63 is rejected because block 4 has 64.
    EXPECT_EQ(vlx_log_check_seq_chain(&log_, 4, 2, 63), -EAGAIN);
    EXPECT_EQ(vlx_log_check_seq_chain(&log_, 16, 2, 64), -EINVAL);
    EXPECT_EQ(logged("<6>vlxinf vlxnbm0: Invalid start eb: 16\n"), 1u);
    EXPECT_EQ(vlx_log_check_seq_chain(&log_, VLX_NO_EB, 2, 64), -EINVAL);
    // Block 9 should hold 128 + 64 = 192. The message reports both numbers, and the end of 65535
    // is VLX_NO_EB, meaning the whole chain.
    states_[9].seq = 200;
    EXPECT_EQ(vlx_log_check_seq_chain(&log_, 4, VLX_NO_EB, 64), -EAGAIN);
    EXPECT_EQ(logged("<6>vlxinf vlxnbm0: Metadata sequence mismatch: eb: 9 200 != 192 start: 4 end: 65535\n"), 1u);
    EXPECT_EQ(vlx_log_check_seq_chain(&log_, 4, 2, 64), 0) << "the break lies past the end";
    EXPECT_EQ(vlx_log_eb_follows(&log_, 4, 2), 1);
    // Block 9 is still linked after 2, but 200 is not 128 + 64: the answer comes from the numbers,
    // not from the links.
    EXPECT_EQ(vlx_log_eb_follows(&log_, 2, 9), 0);
    states_[9].seq = 192;

    uint32_t pos = 99;
    uint16_t eb = 0;
    uint64_t found = 0;
    EXPECT_EQ(vlx_log_seq_index_find(&log_, 64, &pos, &eb, &found), -ENOENT) << "no index yet";
    ASSERT_EQ(vlx_log_seq_index_build(&log_), 0);
    EXPECT_EQ(log_.seq_eb_to_pos[9], 2);
    // Positions run from 0 to 3 for four blocks, and the slot after the last one reads as no erase
    // block.
    EXPECT_EQ(log_.seq_pos_to_eb[4], VLX_NO_EB);
    struct row {
        uint64_t seq;
        int rc;
        uint32_t pos;
        uint16_t eb;
        uint64_t found;
    } rows[] = {{0, 0, 0, 4, 64},    {64, 0, 0, 4, 64},    {65, 0, 1, 2, 128}, {192, 0, 2, 9, 192},
                {255, 0, 3, 3, 256}, {256, 0, 3, 3, 256}, {257, -ENOENT, 0, 0, 0}};
    // For example 65 lies between 64 and 128 and gives position 1, block 2. Zero gives the first
    // block, and 257 is above the last number, 256, so nothing is found.
    for (const row &r : rows) {
        pos = 0, eb = 0, found = 0;
        EXPECT_EQ(vlx_log_seq_index_find(&log_, r.seq, &pos, &eb, &found), r.rc) << r.seq;
        if (r.rc == 0) {
            EXPECT_EQ(pos, r.pos) << r.seq;
            EXPECT_EQ(eb, r.eb) << r.seq;
            EXPECT_EQ(found, r.found) << r.seq;
        }
    }
    // A single erase block answers position 0.
    log_.head = log_.tail = 3;
    log_.chain_count = 1;
    // The index is a snapshot of the chain and has to be built again after the chain changes.
    ASSERT_EQ(vlx_log_seq_index_build(&log_), 0);
    EXPECT_EQ(vlx_log_seq_index_find(&log_, 5, &pos, &eb, &found), 0);
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(eb, 3);
    // Having a single entry does not make it match everything: 300 is above block 3's number, 256.
    EXPECT_EQ(vlx_log_seq_index_find(&log_, 300, &pos, &eb, &found), -ENOENT);
}

// Calls the hooks the way the channel engine would, through the table that init installed. The
// numbers in the comments are slot positions. States set by one step carry over to the next, so
// the order of the steps matters.
TEST_F(LogTest, HookSlots)
{
    client_calls calls;
    g_client = &calls;
    init_log();
    vlx_log_set_ops(&log_, &kClient);
    link_chain({{1, 64}, {2, 128}});
    const vlx_channel_client_ops *ops = ch_.client_ops;
    EXPECT_EQ(ops->slot2, nullptr);
    EXPECT_EQ(ops->credit_update, &vlx_gc_account_request) << "pacing: the collector's slots";
    EXPECT_EQ(ops->background_rate, &vlx_gc_rate_hint);
    EXPECT_EQ(ops->worker_cycle, &vlx_gc_worker_cycle);

    // 0: chain successor.
    uint16_t eb = 1;
    uint32_t off = 0;
    // The block argument is both input and output, and the offset is where data starts in the
    // successor, just after the header area.
    EXPECT_EQ(ops->next_append_eb(&ch_, &eb, &off), 0);
    EXPECT_EQ(eb, 2);
    EXPECT_EQ(off, 17408u);
    // Block 2 is the chain's last, so there is no successor. This is a different error from a
    // block number outside the range, tested next.
    EXPECT_EQ(ops->next_append_eb(&ch_, &eb, &off), -EIO);
    eb = 16;
    EXPECT_EQ(ops->next_append_eb(&ch_, &eb, &off), -EINVAL);

    // 3: urgent scan; 4: pending flag with a nonzero argument, urgent groom.
    // Before the log runs both are deferred in the erase block's flags.
    ASSERT_NO_FATAL_FAILURE(gc_up(VLX_GCS_INIT));
    vlx_leb_set_func(&states_[2], VLX_LEB_FUNC_CLOSED);
    vlx_leb_set_func(&states_[5], VLX_LEB_FUNC_CLOSED);
    const uint32_t f2 = ch_.eb_info[2].flags, f5 = ch_.eb_info[5].flags;
    ops->eb_notice(&ch_, 2);
    EXPECT_EQ(ch_.eb_info[2].flags, f2 | KELVANE_EB_CLIENT_NOTICE) << "the scan request waits in its bit";
    ops->eb_event(&ch_, 5, 0);
    // A zero argument leaves the pending flag clear; the next call with 1 sets it.
    EXPECT_EQ(states_[5].pending, 0);
    ops->eb_event(&ch_, 5, 1);
    EXPECT_EQ(states_[5].pending, 1);
    EXPECT_EQ(ch_.eb_info[5].flags, f5 | KELVANE_EB_RETIRE_PENDING) << "the groom request waits in its bit";
    // Block 40 does not exist in the range, so the last valid record, 15, is watched instead for a
    // stray write.
    const uint32_t f40 = ch_.eb_info[15].flags;
    ops->eb_notice(&ch_, 40);
    ops->eb_event(&ch_, 40, 1);
    EXPECT_EQ(ch_.eb_info[15].flags, f40) << "outside the range nothing is recorded";
    EXPECT_EQ(logged("<3>vlxerr vlxnbm0: invalid LEB 40 (valid range 0-15).\n"), 2u);
    // The chain must stay the first member: the resume callback receives a pointer to it and casts
    // that back to the whole structure.
    struct resumed_chain {
        vlx_wait_chain chain;
        int code = -1;
        int calls = 0;
    } w1, w2;
    w1.chain.resume = w2.chain.resume = [](vlx_wait_chain *c, int code) {
        auto *r = reinterpret_cast<resumed_chain *>(c);
        r->code = code;
        r->calls++;
    };
    // The list of waiting I/O is changed under the block's freeze_lock, so the test takes it to
    // add its waiter.
    vortel_spin_lock_irqsave(&states_[5].freeze_lock);
    vlx_list_add_tail(&w1.chain.link, &states_[5].waiting);
    vortel_spin_unlock_irqrestore(&states_[5].freeze_lock);
    // Releasing the block clears the pending flag and resumes its waiters with code 0.
    vlx_leb_release_eb(&log_, 5);
    EXPECT_EQ(states_[5].pending, 0);
    EXPECT_EQ(w1.calls, 1);
    EXPECT_EQ(w1.code, 0);

    // 5: write modes.
    EXPECT_EQ(ops->channel_notice(&ch_, 0, 7), 0);
    EXPECT_EQ(dev_.write_mode, VLX_WRITE_MODE_REDUCED);
    EXPECT_EQ(dev_.write_mode_reason, 7);
    EXPECT_EQ(ops->channel_notice(&ch_, 1, 5), 0);
    EXPECT_EQ(dev_.write_mode, VLX_WRITE_MODE_READONLY);
    log_.device = nullptr;
    EXPECT_EQ(ops->channel_notice(&ch_, 1, 5), -1) << "no data device";
    log_.device = &dev_;

    // 7: progress.
    EXPECT_EQ(ops->progress(&ch_, nullptr, nullptr), -1);
    vlx_transition_state(&ch_.client_state, VLX_CLIENT_ATTACHING, 0);
    EXPECT_EQ(ops->progress(&ch_, nullptr, nullptr), -1) << "no denominator";
    log_.progress_num = 3;
    log_.progress_den = 4;
    // 3 * 100 / 4 = 75 percent. With a numerator of 9 the result would be 225 and is capped at
    // 100.
    EXPECT_EQ(ops->progress(&ch_, nullptr, nullptr), 75);
    log_.progress_num = 9;
    EXPECT_EQ(ops->progress(&ch_, nullptr, nullptr), 100);
    // Once the client is attached there is no progress to report, even though numerator and
    // denominator are still set.
    vlx_transition_state(&ch_.client_state, VLX_CLIENT_ATTACHED, 0);
    EXPECT_EQ(ops->progress(&ch_, nullptr, nullptr), -1);

    // 8: bitmap writer pass while running or compacting.
    ops->header_written(&ch_);
    EXPECT_EQ(log_.vbm.passes, 0u);
    vlx_transition_state(&log_.state, VLX_LOG_RUNNING, 0);
    ops->header_written(&ch_);
    EXPECT_EQ(log_.vbm.passes, 1u);

    // 6: a bad channel fails the log (code 9) and fails waiting I/O.
    ops->state_changed(&ch_);
    EXPECT_EQ(calls.failed, 0) << "channel not bad";
    vortel_spin_lock_irqsave(&states_[3].freeze_lock);
    vlx_list_add_tail(&w2.chain.link, &states_[3].waiting);
    vortel_spin_unlock_irqrestore(&states_[3].freeze_lock);
    vlx_transition_state(&ch_.chan_state, VORTEL_CHANNEL_BAD, 0);
    ops->state_changed(&ch_);
    EXPECT_EQ(calls.failed, 1);
    EXPECT_EQ(calls.failed_code, 9);
    EXPECT_EQ(calls.channel_failed, 1);
    // Waiting I/O is resumed with an error and not left hanging, in contrast to the code 0 of a
    // normal release.
    EXPECT_EQ(w2.code, -EIO);
}

// Hooks may still be called through a table pointer taken before teardown. Each one must notice
// that the channel has no log and return its error.
TEST_F(LogTest, HookSlotsWithoutALog)
{
    init_log();
    const vlx_channel_client_ops *ops = ch_.client_ops;
    vlx_log_teardown(&log_);
    log_ready_ = false;
    ch_.client_ops = ops; // an engine holding on to the table finds no log
    uint16_t eb = 3;
    EXPECT_EQ(ops->next_append_eb(&ch_, &eb, nullptr), -EINVAL);
    // The output block is overwritten with VLX_NO_EB, so the caller cannot go on with its old
    // value. The offset pointer may be null.
    EXPECT_EQ(eb, VLX_NO_EB);
    EXPECT_EQ(ops->channel_notice(&ch_, 1, 5), -1);
    EXPECT_EQ(ops->progress(&ch_, nullptr, nullptr), -1);
    ch_.client_ops = nullptr;
}

// A packet address is eb * 105 + packet + 16. Adding an offset follows the chain from block to
// block, here 3, 7, 4, and not the numeric order of the blocks.
TEST_F(LogTest, TranslationAcrossErasBlockEndsAndTheChainEnd)
{
    init_log();
    link_chain({{3, 64}, {7, 128}, {4, 192}});
    const uint64_t s = 105;
    EXPECT_EQ(vlx_paddr_make(&log_, 3, 10), 3 * s + 10 + 16);
    EXPECT_EQ(vlx_packet_addr_translate(&log_, 3 * s + 16 + 10, 5), 3 * s + 16 + 15);
    EXPECT_EQ(vlx_packet_addr_translate(&log_, 3 * s + 16 + 100, 3), 3 * s + 16 + 103) << "last packet";
    EXPECT_EQ(vlx_packet_addr_translate(&log_, 3 * s + 16 + 100, 4), 7 * s + 16 + 0) << "next erase block";
    // 100 + 114 = 214 packets from the start of block 3. Taking off 104 for block 3 and 104 for
    // block 7 leaves packet 6 of block 4.
    EXPECT_EQ(vlx_packet_addr_translate(&log_, 3 * s + 16 + 100, 4 + 104 + 6), 4 * s + 16 + 6) << "two hops";
    EXPECT_EQ(vlx_packet_addr_translate(&log_, 4 * s + 16 + 100, 4), VLX_PADDR_NONE) << "past the chain's end";
    // The three blocks hold 312 packets, so an offset of 312 from the first one is exactly one
    // past the end.
    EXPECT_EQ(vlx_packet_addr_translate(&log_, 3 * s + 16, 104 * 3), VLX_PADDR_NONE);
    EXPECT_EQ(vlx_packet_addr_translate(&log_, 1, 5), 1u) << "reserved marks are not translated";
    const lrbtree_host *host = vlx_log_tree_host(&log_);
    EXPECT_EQ(host->advance(host->arg, 3 * s + 16 + 103, 1), 7 * s + 16);
    // The position is the block's sequence number shifted by 24 bits plus the packet number, so
    // positions grow along the chain even where addresses do not.
    EXPECT_EQ(host->position(host->arg, 7 * s + 16 + 9), (128ull << 24) | 9);
    // The byte offset is turned into a packet number: (18968 - 17408) / 520 = 3.
    EXPECT_EQ(vlx_paddr_from_offset(&log_, 7, 17408 + 520 * 3), 7 * s + 16 + 3);
    // The erase block sits in the upper 32 bits and the byte offset, 17408 = 0x4400, in the lower
    // ones.
    EXPECT_EQ(vlx_log_addr_make(17408, 7, 0), 0x700004400ull);
}

// Saves the per-block state into metadata blocks, wipes it, loads it again and compares.
// Afterwards it damages and then removes the metadata block to see the load fail.
TEST_F(LogTest, RecordsSaveAndLoad)
{
    // Only the growth of this counter is compared, so requests made before this test do not
    // matter.
    const uint32_t resets = kelvane_eq_reset_requests();
    init_log();
    // Every field gets a value derived from the block number, so a record loaded into the wrong
    // block cannot pass.
    for (uint16_t e = 0; e < kEbs; e++) {
        ch_.eb_info[e].erase_count = 100 + e;
        ch_.eb_info[e].write_time = 5000 + e;
        ch_.eb_info[e].scan_word = 0xA00 + e;
        ch_.eb_info[e].read_count[0] = e;
        ch_.eb_info[e].read_count[7] = 2 * e;
        states_[e].valid = e;
        states_[e].valid_at_close = 3 * e;
        states_[e].stamp = 0x1000000000ull + e;
        // Block 4 alone has a note address; all ones stands for no note and must survive the round
        // trip too.
        states_[e].note_addr = e == 4 ? 77 : ~0ull;
    }
    ASSERT_EQ(vlx_eb_records_save(&log_.eb_table), 0);
    EXPECT_EQ(log_.mblk.count, 1u) << "16 records fit one block";
    vlx_mblk *blk = nullptr;
    ASSERT_EQ(vlx_mblk_get(&blk, &log_.mblk, 0xFFFFFFFFF90000ull, VLX_MBLK_LOOKUP), 0);
    EXPECT_TRUE(vlx_mblk_is_dirty(blk));
    vlx_eb_record r{};
    // Records are 72 bytes and stored in block order, so record 5 starts at byte 360. Its
    // valid_max is the saved valid_at_close, 3 * 5 = 15.
    vlx_eb_record_decode(static_cast<uint8_t *>(vlx_mblk_data(blk)) + 5 * 72, 0, &r);
    EXPECT_EQ(r.magic, VLX_EB_RECORD_MAGIC);
    EXPECT_EQ(r.valid_max, 15u);
    EXPECT_EQ(r.valid, 5u);
    vlx_mblk_put(&log_.mblk, blk);

    for (uint16_t e = 0; e < kEbs; e++) {
        ch_.eb_info[e] = kelvane_eb_info{};
        // A starting value of 1 tells adding from overwriting: after the load block 5 must read 1
        // + 5 = 6.
        ch_.eb_info[e].read_count[0] = 1;
        states_[e].valid = states_[e].valid_at_close = 0;
        states_[e].stamp = states_[e].stamp_copy = 0;
        states_[e].note_addr = 0;
    }
    ASSERT_EQ(vlx_eb_records_load(&log_.eb_table), 0);
    for (uint16_t e = 0; e < kEbs; e++) {
        EXPECT_EQ(ch_.eb_info[e].erase_count, 100u + e);
        EXPECT_EQ(ch_.eb_info[e].write_time, 5000u + e);
        EXPECT_EQ(ch_.eb_info[e].scan_word, 0xA00u + e);
        EXPECT_EQ(ch_.eb_info[e].read_count[0], 1u + e) << "counters are added";
        EXPECT_EQ(ch_.eb_info[e].read_count[7], 2u * e);
        EXPECT_EQ(states_[e].valid, e);
        EXPECT_EQ(states_[e].valid_at_close, e == 0 ? 0u : 3u * e);
        EXPECT_EQ(states_[e].stamp, 0x1000000000ull + e);
        EXPECT_EQ(states_[e].stamp_copy, 0x1000000000ull + e);
    }
    EXPECT_EQ(states_[4].note_addr, 77u);
    EXPECT_EQ(states_[5].note_addr, ~0ull);
    EXPECT_GE(kelvane_eq_reset_requests() - resets, (uint32_t)kEbs);

    ASSERT_EQ(vlx_mblk_get(&blk, &log_.mblk, 0xFFFFFFFFF90000ull, VLX_MBLK_LOOKUP), 0);
    // Flips one bit in the first byte of record 9, which breaks its magic while the other records
    // stay intact.
    static_cast<uint8_t *>(vlx_mblk_data(blk))[9 * 72] ^= 1;
    vlx_mblk_put(&log_.mblk, blk);
    EXPECT_EQ(vlx_eb_records_load(&log_.eb_table), -EIO) << "bad magic";
    // Releasing the block works only if the failed load gave back its reference. It also sets up
    // the missing block case that follows.
    EXPECT_EQ(vlx_mblk_release_number(&log_.mblk, 0xFFFFFFFFF90000ull), 0) << "the failed load dropped its block";
    EXPECT_EQ(vlx_eb_records_load(&log_.eb_table), -ENOENT) << "missing block";
}

// With 120 erase blocks the records fill metadata blocks with 56, 56 and 8 entries. The last erase
// block, 119, is record 7 of the third block.
TEST_F(LogTest, RecordsOverSeveralBlocks)
{
    // The channel's tables are freed at the size they were made with.
    vlx_leb_states_free(&ch_, states_);
    kelvane_channel_free(&ch_);
    ch_.geometry.num_erase_blocks = 120;
    ASSERT_EQ(kelvane_channel_init(&ch_), 0);
    ASSERT_EQ(vlx_ebmap_create_uniform(&ch_, 4096, 4480), 0);
    ASSERT_EQ(vlx_leb_states_alloc(&ch_, &states_), 0);
    init_log();
    ch_.eb_info[119].erase_count = 4242;
    ASSERT_EQ(vlx_eb_records_save(&log_.eb_table), 0);
    EXPECT_EQ(log_.mblk.count, 3u) << "56 records per block: 120 erase blocks need 3";
    ch_.eb_info[119].erase_count = 0;
    ASSERT_EQ(vlx_eb_records_load(&log_.eb_table), 0);
    EXPECT_EQ(ch_.eb_info[119].erase_count, 4242u);
    ASSERT_EQ(vlx_mblk_release_number(&log_.mblk, 0xFFFFFFFFF90001ull), 0);
    // Refused at its second block, the load takes nothing of the first.
    ch_.eb_info[0].erase_count = 7;
    states_[0].valid = 9;
    EXPECT_EQ(vlx_eb_records_load(&log_.eb_table), -ENOENT);
    EXPECT_EQ(ch_.eb_info[0].erase_count, 7u);
    EXPECT_EQ(states_[0].valid, 9u);
}

// The block cache reports running out of blocks to the log, and that failure reaches the client
// hook.
TEST_F(LogTest, OutOfMetadataBlocksFailsTheLogWithCode3)
{
    client_calls calls;
    g_client = &calls;
    // The limit is set before the log and its block cache are initialised.
    max_md_blocks_per_device = 1;
    init_log();
    vlx_log_set_ops(&log_, &kClient);
    vlx_mblk *a = nullptr, *b = nullptr;
    ASSERT_EQ(vlx_mblk_get(&a, &log_.mblk, 1, VLX_MBLK_CREATE), 0);
    // The first block is still referenced here and cannot make room, so the second request fails.
    // That one failure has to put the whole log into its error state, not just return -ENOMEM.
    EXPECT_EQ(vlx_mblk_get(&b, &log_.mblk, 2, VLX_MBLK_CREATE), -ENOMEM);
    vlx_mblk_put(&log_.mblk, a);
    EXPECT_EQ(calls.failed, 1);
    EXPECT_EQ(calls.failed_code, 3);
    EXPECT_EQ(vlx_log_state(&log_), VLX_LOG_UNRECOVERABLE_ERROR);
}

// Builds an erase count note and a retire note, then checks that a landed erase note takes over
// from the previous one in the validity map.
TEST_F(LogTest, EraseCountNoteLandingMovesTheNoteAddress)
{
    init_log();
    ch_.client_kind = 1;
    ch_.eb_info[6].erase_count = 41;
    ch_.eb_info[6].write_time = 900;
    uint8_t note[VLX_LEB_NOTE_BYTES];
    vlx_leb_erase_note_build(&log_, 6, 1, note);
    vlx_erase_count_note n{};
    ASSERT_EQ(vlx_erase_count_note_decode(note, &n), 0);
    EXPECT_EQ(n.eb, 6);
    EXPECT_EQ(n.erase_count, 42u) << "an announced erase counts one more";
    EXPECT_EQ(n.write_time, 900u);
    EXPECT_EQ(n.plane_words[0], 0x000000FFu);
    vlx_leb_retire_note_build(&log_, 6, 1, note);
    vlx_retire_note rn{};
    ASSERT_EQ(vlx_retire_note_decode(note, &rn), 0);
    EXPECT_EQ(rn.planes, 1);
    // The retire note carries the erase count as it is, without the extra one of the announced
    // erase above.
    EXPECT_EQ(rn.erase_count, 41u);
    EXPECT_EQ(rn.plane_masks[0][0], 0x000000FFu);

    // The note's packet becomes valid, the previous note's invalid.
    ASSERT_EQ(vlx_vmap_create(&log_), 0);
    // The names do not match the values: these are packets 20 and 30 of block 6, addresses 666 and
    // 676.
    const uint64_t at500 = vlx_paddr_make(&log_, 6, 20), at600 = vlx_paddr_make(&log_, 6, 30);
    ASSERT_EQ(vlx_leb_erase_note_landed(&log_, 6, at500), 0);
    EXPECT_EQ(states_[6].note_addr, at500);
    EXPECT_EQ(vlx_vmap_test(&log_, 6, 20), 1);
    EXPECT_EQ(states_[6].valid, 1u) << "no previous note";
    ASSERT_EQ(vlx_leb_erase_note_landed(&log_, 6, at600), 0);
    EXPECT_EQ(vlx_vmap_test(&log_, 6, 20), 0);
    EXPECT_EQ(vlx_vmap_test(&log_, 6, 30), 1);
    // One packet was added and one removed, so the block's valid count stays at 1 however often
    // the note moves.
    EXPECT_EQ(states_[6].valid, 1u);
    // A packet the validity map cannot hold ends the completion.
    vlx_vmap_destroy(&log_);
    // Without a validity map the packet cannot be marked. The note address moves only after the
    // marking has worked, so it still names the previous note.
    EXPECT_EQ(vlx_leb_erase_note_landed(&log_, 6, vlx_paddr_make(&log_, 6, 40)), -EINVAL);
    EXPECT_EQ(states_[6].note_addr, at600) << "a validity failure ends the completion";
}

// The log's range leaves out unusable blocks at both ends, and retired or useless blocks inside it
// are left out of the usable count.
TEST_F(LogTest, RangeCoversTheUsableBlocksAndCountsSkipRetired)
{
    vlx_ebmap_set_status(&ch_, 0, 2);
    vlx_ebmap_set_status(&ch_, 1, 1); // holds a copy of the LEB map
    vlx_ebmap_set_status(&ch_, 15, 2);
    init_log();
    EXPECT_EQ(log_.first_eb, 2);
    EXPECT_EQ(log_.eb_count, 13);
    EXPECT_EQ(logged("setting channel range data to [2 .. 14]"), 1u);
    // The highest address follows the last block of the range, 14, and not the last of the
    // channel: 1470 + 103 + 16 = 1589.
    EXPECT_EQ(log_.max_paddr, 14u * 105 + 103 + 16);
    link_chain({{2, 64}, {3, 128}});
    add_erased(4, 0);
    vlx_leb_set_func(&states_[5], VLX_LEB_FUNC_RETIRED);
    vlx_leb_set_func(&states_[6], VLX_LEB_FUNC_USELESS);
    uint32_t usable = 0, total = 0, chain = 0;
    vlx_log_leb_counts(&log_, &usable, &total, &chain);
    // Of the 13 blocks in the range, 5 is retired and 6 is useless, which leaves 11. The total of
    // 3 is the two chain blocks plus the one in the pool.
    EXPECT_EQ(usable, 11u);
    EXPECT_EQ(total, 3u);
    EXPECT_EQ(chain, 2u);
    // Each output pointer may be null when the caller does not need that count.
    vlx_log_leb_counts(&log_, nullptr, nullptr, nullptr);
    EXPECT_EQ(vlx_log_unlink_eb(&log_, 1), -EINVAL) << "outside the range";
    EXPECT_EQ(vlx_log_unlink_eb(&log_, 15), -EINVAL);
    EXPECT_EQ(logged("invalid LEB 15 (valid range 2-14)."), 1u);
}

// Decodes the start of a freshly built header with a separate MAC engine, to show that the prefix
// is a complete record of its own for erase block 2.
TEST_F(LogTest, HeaderPrefixIsTheLebMapsMacRecord)
{
    init_log();
    link_chain({{1, 64}});
    vlx_leb_set_func(&states_[1], VLX_LEB_FUNC_WRITING);
    add_erased(2, 0);
    std::vector<uint8_t> hdr;
    uint16_t eb = 0;
    ASSERT_EQ(allocate(&eb, &hdr), 0);
    vlx_ecc_engine *mac = vlx_ecc_engine_create_mac(&vlx_bch_289_64);
    ASSERT_NE(mac, nullptr);
    vlx_mac_header m{};
    EXPECT_EQ(vlx_mac_ecc_decode(mac, hdr.data(), &m, &ch_, 2, 0, 1), 0);
    EXPECT_EQ(m.eq_mode, 1);
    EXPECT_NE(m.seed, 0);
    EXPECT_NE(m.seed, 0xFFFF);
    EXPECT_EQ(vlx_mac_header_pad_mask(&m), 0xFFu);
    vlx_ecc_engine_free(mac);
}

// The packet count comes from each block's own capacity, not from one value for the whole log.
TEST_F(LogTest, UsablePacketsFollowEachBlocksCapacity)
{
    init_log();
    struct row {
        uint32_t capacity;
        uint64_t packets;
    } rows[] = {
        {17408 + 10400 + 3 * 520 + 519, 3}, // a partial packet does not count
        {17408 + 10400 + 520, 1},
        {17408 + 10400, 0},
        {17408 + 10400 - 1, 0}, // smaller than header area plus trailer: floor goes below
        {1000, 0},
    };
    for (const row &r : rows) {
        ch_.eb_info[9].capacity = r.capacity; // the channel's cached capacity of the block
        EXPECT_EQ(vlx_log_eb_packets(&log_, 9), r.packets) << r.capacity;
    }
    // The capacity must be set before the block is added, as the pool adds up the packet counts of
    // its blocks.
    ch_.eb_info[9].capacity = 17408 + 10400 + 2 * 520;
    add_erased(9, 0);
    EXPECT_EQ(log_.free_packets, 2u) << "the pool counts the block's own packets";
    // The chain is empty, so the two sectors come from the pool alone: free blocks count towards
    // the capacity.
    EXPECT_EQ(vlx_log_capacity_sectors(&log_), 2u);
}

// With a cache format the records grow from 72 to 200 bytes, so a 4096 byte block holds 20 of
// them, still enough for all 16 erase blocks.
TEST_F(LogTest, CacheFormatRecordsCarryTheCacheAgeCounters)
{
    info_.cache_format = 1;
    init_log();
    EXPECT_EQ(log_.eb_table.rec_size, 200u);
    EXPECT_EQ(log_.eb_table.recs_per_block, 20u);
    EXPECT_EQ(log_.eb_table.cblocks_per_eb, 1u);
    EXPECT_EQ(log_.inflight.buckets, VLX_INFLIGHT_MAX_BUCKETS) << "a cache format tracks 2^48 sectors";
    // Each bucket covers 2^36 sectors, so 4096 buckets span the 2^48.
    EXPECT_EQ(log_.inflight.width, (1ull << 48) >> 12);
    for (uint16_t e = 0; e < kEbs; e++)
        for (uint32_t i = 0; i < VLX_CACHE_AGE_COUNTERS; i++)
            states_[e].cache_age[i] = e * 100 + i;
    ASSERT_EQ(vlx_eb_records_save(&log_.eb_table), 0);
    // Counter 3 is set to 1 in every block before the load, to tell adding from overwriting: block
    // 7 ends at 1 + 703 = 704.
    for (uint16_t e = 0; e < kEbs; e++)
        states_[e].cache_age[3] = 1;
    ASSERT_EQ(vlx_eb_records_load(&log_.eb_table), 0);
    EXPECT_EQ(states_[7].cache_age[3], 1u + 703) << "added into the erase block";
    uint64_t want = 0;
    for (uint16_t e = 0; e < kEbs; e++)
        want += e * 100 + 3;
    // The totals take in the loaded values but not the 1 already in each block: 12000 + 48 =
    // 12048.
    EXPECT_EQ(log_.cache_age_total[3], want) << "and into the log's totals";
    // A cache-format log asks for no write mode whatever its capacity.
    vortel_spin_lock_irqsave(&log_.chain_lock);
    // No block is linked or free, so the capacity is zero, far below both thresholds, and still
    // nothing is requested.
    vlx_log_check_space(&log_);
    vortel_spin_unlock_irqrestore(&log_.chain_lock);
    EXPECT_EQ(g_write_mode_calls, 0u);
    // Block 7 was never linked into a chain, yet unlinking it succeeds and resets its counters.
    ASSERT_EQ(vlx_log_unlink_eb(&log_, 7), 0);
    EXPECT_EQ(states_[7].cache_age[3], 0u) << "unlinking zeroes the counters";
}
