// The log's requests over the whole engine and the card model: append
// allocation as the packetizer calls it, erase-count and erase notes,
// metadata-block writes and the append-point move, each read back from the
// media where the engine reported it.
#include "frontend/vlx_bio.h"
#include <errno.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "engine/vlx_inline.h"
#include "ftl/vlx_vmap.h"
#include "log_engine_fixture.h"

namespace {

// Hooks run on the worker too: the channel-failed count, raised last, is
// what tests wait on.
struct client_calls {
    int failed = 0, failed_code = 0;
    std::atomic<int> channel_failed{0};
    uint64_t a = 0, b = 0;
};
client_calls *g_client;

const vlx_log_client_ops kClient = {
    [](vlx_log *, int code, uint64_t a, uint64_t b) {
        g_client->failed++;
        g_client->failed_code = code;
        g_client->a = a;
        g_client->b = b;
    },
    [](vlx_log *) { g_client->channel_failed++; },
    nullptr,
    nullptr,
    vlx_set_write_mode,
};


} // namespace

TEST_F(LogEngineTest, NotesLandAsPacketsInTheBlockSlotOneOpened)
{
    add_erased(3, 10);
    add_erased(2, 5);
    ASSERT_EQ(vlx_vmap_create(&log_), 0);
    ch->client_kind = 1;
    ch->eb_info[6].erase_count = 41;
    ch->eb_info[6].write_time = 900;

    // The first note makes the packetizer open an erase block: the least
    // worn one, with the log's header.
    ASSERT_EQ(vlx_leb_erase_note(&log_.actx, 6, 1, 0), 0);
    EXPECT_EQ(func(2), VLX_LEB_FUNC_WRITING);
    EXPECT_EQ(func(3), VLX_LEB_FUNC_ERASED);
    EXPECT_EQ(log_.tail, 2);
    std::vector<uint8_t> area = media(2, 0, header_area_);
    ASSERT_EQ(area.size(), header_area_);
    ASSERT_EQ(vlx_eb_header_check(&area[chunk_], 2), VLX_HDR_OK);
    vlx_eb_header h{};
    vlx_eb_header_decode(&area[chunk_], &h);
    EXPECT_EQ(h.sequence, 64u);
    EXPECT_EQ(h.erase_count, 5u);
    EXPECT_EQ(h.header_area, header_area_);
    EXPECT_EQ(h.trailer, 10400u);
    EXPECT_EQ(h.sector_size, 512u);
    EXPECT_EQ(h.generation, 7u);
    EXPECT_EQ(h.uuid[15], 0xAF);
    for (uint32_t i = chunk_ + VLX_EB_HEADER_BYTES; i < header_area_; i++)
        ASSERT_EQ(area[i], VLX_HEADER_FILL) << i;

    // The note: one packet after the header area, 88 bytes of it written.
    std::vector<uint8_t> first = media(2, header_area_, stride_);
    EXPECT_EQ(vlx_pkt_header_opcode(first.data()), VLX_PKT_NOTE);
    EXPECT_EQ(vlx_pkt_header_key(first.data()), VLX_KEY_ERASE_COUNT + 6);
    vlx_erase_count_note n{};
    ASSERT_EQ(vlx_erase_count_note_decode(first.data(), &n), 0);
    EXPECT_EQ(n.eb, 6);
    EXPECT_EQ(n.erase_count, 42u) << "an announced erase counts one more";
    EXPECT_EQ(n.write_time, 900u);
    EXPECT_EQ(n.plane_words[0], 0xFFu);
    const uint64_t at0 = vlx_paddr_from_offset(&log_, 2, header_area_);
    EXPECT_EQ(states_[6].note_addr, at0) << "the completion moved the note address";
    EXPECT_EQ(vlx_vmap_test(&log_, 2, vlx_paddr_packet(&log_, at0)), 1) << "the note's packet is valid";
    EXPECT_EQ(states_[2].valid, 1u);
    EXPECT_EQ(append_point().eb, 2);
    EXPECT_GE(append_point().offset, header_area_ + stride_) << "the note fills its packet";

    // A later note of the same block moves the address and drops the old one.
    const uint32_t second = next_packet();
    ASSERT_EQ(vlx_leb_erase_note(&log_.actx, 6, 0, 0), 0);
    const uint64_t at1 = vlx_paddr_from_offset(&log_, 2, second);
    EXPECT_GT(at1, at0);
    EXPECT_EQ(states_[6].note_addr, at1);
    EXPECT_EQ(vlx_vmap_test(&log_, 2, vlx_paddr_packet(&log_, at0)), 0) << "the old note's packet is not";
    EXPECT_EQ(vlx_vmap_test(&log_, 2, vlx_paddr_packet(&log_, at1)), 1);
    EXPECT_EQ(states_[2].valid, 1u);
    ASSERT_EQ(vlx_erase_count_note_decode(media(2, second, 88).data(), &n), 0);
    EXPECT_EQ(n.erase_count, 41u);

    // Both erase-note forms; neither moves the erase-count note's address.
    struct {
        int planes;
        uint32_t mask;
    } notes[] = {{1, 0xFF}, {0, 0}};
    for (auto &c : notes) {
        SCOPED_TRACE(c.planes);
        const uint32_t at = next_packet();
        ASSERT_EQ(vlx_leb_retire_note(&log_.actx, 6, c.planes, 0), 0);
        EXPECT_EQ(states_[6].note_addr, at1);
        std::vector<uint8_t> raw = media(2, at, 88);
        EXPECT_EQ(vlx_pkt_header_key(raw.data()), VLX_KEY_RETIRE);
        vlx_retire_note rn{};
        ASSERT_EQ(vlx_retire_note_decode(raw.data(), &rn), 0);
        EXPECT_EQ(rn.planes, c.planes);
        EXPECT_EQ(rn.eb, 6);
        EXPECT_EQ(rn.erase_count, 41u);
        EXPECT_EQ(rn.write_time, 900u);
        EXPECT_EQ(rn.plane_masks[0][0], c.mask);
        EXPECT_EQ(rn.plane_masks[3][0], c.mask);
        EXPECT_EQ(rn.plane_masks[3][1], 0u) << "one plane";
    }
    EXPECT_EQ(0u, nand_->fault_count());
}

// The card reads a metadata block's page after vlx_mblk_write returned: the
// write holds the block until its completion, so a release meanwhile is
// refused even when the caller dropped its own reference, and the media
// gets the block's bytes. Afterwards the block can go.
TEST_F(LogEngineTest, MetadataBlockWriteHoldsTheBlockUntilTheCardIsDone)
{
    add_erased(2, 0);
    vlx_mblk *blk = nullptr;
    const uint64_t number = VLX_KEY_EB_RECORDS + 5;
    ASSERT_EQ(vlx_mblk_get(&blk, &log_.mblk, number, VLX_MBLK_CREATE), 0);
    auto bytes = random_bytes(VLX_MBLK_SIZE, 12);
    std::memcpy(vlx_mblk_data(blk), bytes.data(), bytes.size());
    model().set_hold_events(true);
    ASSERT_EQ(vlx_mblk_write(&log_.mblk, blk, nullptr), 0);
    vlx_mblk_put(&log_.mblk, blk);
    EXPECT_EQ(vlx_mblk_refs(blk), 1) << "the write's own reference";
    EXPECT_EQ(vlx_mblk_release(&log_.mblk, blk), -16);
    vlx_mblk *found = nullptr;
    ASSERT_EQ(vlx_mblk_get(&found, &log_.mblk, number, VLX_MBLK_LOOKUP), 0);
    EXPECT_EQ(found, blk) << "the block stays in the cache";
    vlx_mblk_put(&log_.mblk, found);

    model().release_held_events();
    model().set_hold_events(false);
    ASSERT_TRUE(eventually([this] { return requests_free() == pool_free_; }));
    EXPECT_EQ(vlx_mblk_refs(blk), 0);
    uint8_t *back = buffer(VLX_MBLK_SIZE);
    ASSERT_EQ(0, kelvane_read_sync(ch, kelvane_chan_addr(header_area_, 2, 0),
                                   reinterpret_cast<const uint8_t *>(&log_.meta_geom), back, 1, number,
                                   VLX_PKT_MBLK));
    EXPECT_EQ(0, std::memcmp(back, bytes.data(), bytes.size()));
    EXPECT_EQ(vlx_mblk_release(&log_.mblk, blk), 0);
    EXPECT_NE(vlx_mblk_get(&found, &log_.mblk, number, VLX_MBLK_LOOKUP), 0) << "released";
}

TEST_F(LogEngineTest, MetadataBlocksAppendAsKeyedPacketsAndCountTheBlocksTheyTouch)
{
    add_erased(2, 0);
    add_erased(3, 1);
    vlx_mblk *blk = nullptr;
    const uint64_t number = VLX_KEY_EB_RECORDS + 3;
    ASSERT_EQ(vlx_mblk_get(&blk, &log_.mblk, number, VLX_MBLK_CREATE), 0);
    auto bytes = random_bytes(VLX_MBLK_SIZE, 11);
    std::memcpy(vlx_mblk_data(blk), bytes.data(), bytes.size());
    ASSERT_EQ(vlx_mblk_write(&log_.mblk, blk, nullptr), 0);
    vlx_mblk_put(&log_.mblk, blk);
    // The completion stores the numerator after the count.
    ASSERT_TRUE(eventually([this] { return KVLX_LOAD(&log_.mblk_ebs_touched) == 1 && KVLX_LOAD(&log_.progress_num) != 0; }));
    EXPECT_EQ(KVLX_LOAD(&log_.mblk_last_eb), 2u);
    EXPECT_EQ(KVLX_LOAD(&log_.progress_num), 1u) << "the count is the progress numerator";

    // One packet of the metadata geometry keyed by the block number.
    std::vector<uint8_t> raw = media(2, header_area_, 8);
    EXPECT_EQ(vlx_pkt_header_opcode(raw.data()), VLX_PKT_MBLK);
    EXPECT_EQ(vlx_pkt_header_key(raw.data()), number);
    uint8_t *back = buffer(VLX_MBLK_SIZE);
    ASSERT_EQ(0, kelvane_read_sync(ch, kelvane_chan_addr(header_area_, 2, 0),
                                   reinterpret_cast<const uint8_t *>(&log_.meta_geom), back, 1, number,
                                   VLX_PKT_MBLK));
    EXPECT_EQ(0, std::memcmp(back, bytes.data(), bytes.size()));

    // More blocks than one erase block holds, written as the checkpoint
    // writes them: every erase block they open is counted once.
    for (uint32_t e = 4; e < 12; e++)
        add_erased((uint16_t)e, 2);
    const uint32_t count = (footer_offset_ - header_area_) / meta_media_ + 2;
    for (uint64_t i = 0; i < count; i++) {
        ASSERT_EQ(vlx_mblk_get(&blk, &log_.mblk, 0x1000 + i, VLX_MBLK_CREATE), 0);
        std::memset(vlx_mblk_data(blk), (int)(i & 0xFF), VLX_MBLK_SIZE);
        vlx_mblk_put(&log_.mblk, blk);
    }
    ASSERT_EQ(vlx_mblk_for_each(&log_.mblk, vlx_mblk_write, nullptr), 0);
    ASSERT_TRUE(eventually([this] { return requests_free() == pool_free_; }));
    EXPECT_EQ(log_.mblk_ebs_touched, log_.chain_count);
    EXPECT_GE(log_.chain_count, 2u);
    EXPECT_EQ(log_.mblk_last_eb, log_.tail);
    EXPECT_EQ(func(2), VLX_LEB_FUNC_CLOSED);
    EXPECT_EQ(func(log_.tail), VLX_LEB_FUNC_WRITING);

    // The first packet of the next erase block is one of them, intact.
    raw = media(3, header_area_, 8);
    ASSERT_EQ(vlx_pkt_header_opcode(raw.data()), VLX_PKT_MBLK);
    const uint64_t id = vlx_pkt_header_key(raw.data());
    ASSERT_GE(id, 0x1000u);
    ASSERT_LT(id, 0x1000u + count);
    std::vector<uint8_t> pattern(VLX_MBLK_SIZE, (uint8_t)(id & 0xFF));
    ASSERT_EQ(0, kelvane_read_sync(ch, kelvane_chan_addr(header_area_, 3, 0),
                                   reinterpret_cast<const uint8_t *>(&log_.meta_geom), back, 1, id, VLX_PKT_MBLK));
    EXPECT_EQ(0, std::memcmp(back, pattern.data(), pattern.size()));
    EXPECT_EQ(0u, nand_->fault_count());
}

TEST_F(LogEngineTest, AppendPointMovesOverTheEngineOrFailsTheLogWithCode7)
{
    client_calls calls;
    g_client = &calls;
    vlx_log_set_ops(&log_, &kClient);
    add_erased(2, 0);
    ASSERT_EQ(vlx_leb_erase_note(&log_.actx, 6, 0, 0), 0);
    ASSERT_EQ(func(2), VLX_LEB_FUNC_WRITING);

    // A rebuild found erase block 5 closed with room from its second page on.
    vlx_leb_set_func(&states_[5], VLX_LEB_FUNC_CLOSED);
    ASSERT_EQ(vlx_log_set_append_point(&log_, vlx_log_addr_make(page_data_, 5, 0)), 0);
    EXPECT_EQ(func(2), VLX_LEB_FUNC_CLOSED);
    EXPECT_EQ(func(5), VLX_LEB_FUNC_WRITING);
    EXPECT_EQ(append_point().eb, 5);
    EXPECT_EQ(append_point().offset, page_data_);
    const uint32_t at = next_packet();
    EXPECT_EQ(at, page_data_ + (stride_ - (page_data_ - header_area_) % stride_));
    ASSERT_EQ(vlx_leb_erase_note(&log_.actx, 7, 0, 0), 0);
    EXPECT_EQ(states_[7].note_addr, vlx_paddr_from_offset(&log_, 5, at)) << "the next note lands there";
    vlx_erase_count_note n{};
    ASSERT_EQ(vlx_erase_count_note_decode(media(5, at, 88).data(), &n), 0);
    EXPECT_EQ(n.eb, 7);
    EXPECT_EQ(calls.failed, 0);

    // The engine refuses an offset inside a page: the log fails with code 7.
    EXPECT_EQ(vlx_log_set_append_point(&log_, vlx_log_addr_make(page_data_ + 8, 5, 0)), -22);
    EXPECT_EQ(calls.failed, 1);
    EXPECT_EQ(calls.failed_code, VLX_LOG_FAIL_APPEND_POINT);
    EXPECT_EQ(vlx_log_state(&log_), VLX_LOG_UNRECOVERABLE_ERROR);
    EXPECT_EQ(func(5), VLX_LEB_FUNC_WRITING) << "the engine kept its append point";
    EXPECT_EQ(1u, logged("SET_APPEND_POINT failed -- invalid offset"));
    EXPECT_EQ(0u, nand_->fault_count());
}

TEST_F(LogEngineTest, SlotsZeroThreeAndEightAsTheEngineCallsThem)
{
    ASSERT_NO_FATAL_FAILURE(gc_up());
    add_erased(2, 0);
    add_erased(3, 1);
    ch->eb_info[2].close_flags |= KELVANE_EB_NOTIFY_ON_CLOSE;

    // The request that wrote a header tells the log at its completion,
    // after its waiter is woken (the completion wakes a pass's waiters
    // before it runs any client code): the pass is waited for.
    enginecard::Result a = append(random_bytes(860000, 21));
    ASSERT_EQ(0, a.status);
    ASSERT_EQ(2, a.eb);
    EXPECT_EQ(header_area_, a.offset);
    EXPECT_TRUE(eventually([this] { return KVLX_LOAD(&log_.vbm.passes) == 1u; })) << log_.vbm.passes;
    EXPECT_EQ(idle_scanner_->kicked, 0u);
    // Appends that leave less room before the footer than the next one
    // needs (a raw append ends its page).
    for (unsigned seed = 23; footer_offset_ - append_point().offset > 860000 + 7048; seed++)
        ASSERT_EQ(0, append(random_bytes(860000, seed)).status);
    ASSERT_GT(footer_offset_ - append_point().offset, 7048u);
    const uint32_t fill = footer_offset_ - append_point().offset - 7048;
    ASSERT_EQ(0, append(random_bytes(fill, 20)).status);
    ASSERT_EQ(2, append_point().eb);
    EXPECT_EQ(idle_scanner_->kicked, 0u);

    // What no longer fits before the footer goes to the next erase block:
    // the closed one asked for a notice, which becomes an urgent scan.
    enginecard::Result b = append(random_bytes(60000, 22));
    ASSERT_EQ(0, b.status);
    ASSERT_EQ(3, b.eb);
    EXPECT_EQ(func(2), VLX_LEB_FUNC_CLOSED);
    EXPECT_EQ(func(3), VLX_LEB_FUNC_WRITING);
    EXPECT_EQ(states_[3].seq, 128u);
    EXPECT_EQ(idle_scanner_->kicked, 1u);
    EXPECT_EQ(states_[2].proc.state, VLX_LEB_PROC_PENDING_URGENT_SCAN);
    EXPECT_EQ(vlx_gc_take_scan_candidate(&log_), &states_[2]) << "on the urgent scan queue";
    EXPECT_EQ(vlx_gc_take_scan_candidate(&log_), nullptr);
    EXPECT_TRUE(eventually([this] { return KVLX_LOAD(&log_.vbm.passes) == 2u; })) << log_.vbm.passes;

    // The engine's fill plan walks the chain through slot 0: packets that
    // pass the end of erase block 2 continue after erase block 3's header.
    const uint32_t per_block = (block_data_ - header_area_ - log_.data_geom.trailer) / stride_;
    uint16_t eb = 2;
    uint32_t offset = header_area_;
    ASSERT_EQ(0, kelvane_eb_fill_plan(ch, log_.actx.packet_format, &offset, &eb, per_block + 5));
    EXPECT_EQ(eb, 3);
    EXPECT_EQ(offset, header_area_ + 5 * stride_);
    EXPECT_EQ(-EIO, kelvane_eb_fill_plan(ch, log_.actx.packet_format, &offset, &eb, per_block))
        << "erase block 3 has no successor";
    EXPECT_EQ(0u, nand_->fault_count());
}

class LogEngineLimitTest : public LogEngineTest {
  protected:
    void configure() override { max_md_blocks_per_device = 1; }
};

TEST_F(LogEngineLimitTest, ACacheOutOfBlocksFailsTheLogWithCode3)
{
    client_calls calls;
    g_client = &calls;
    vlx_log_set_ops(&log_, &kClient);
    add_erased(2, 0);
    vlx_mblk *blk = nullptr;
    ASSERT_EQ(vlx_mblk_get(&blk, &log_.mblk, 0x77, VLX_MBLK_CREATE), 0);
    ASSERT_EQ(vlx_mblk_write(&log_.mblk, blk, nullptr), 0);
    vlx_mblk_put(&log_.mblk, blk);
    ASSERT_TRUE(eventually([this] { return requests_free() == pool_free_; }));
    EXPECT_EQ(log_.mblk_ebs_touched, 1u);
    EXPECT_EQ(calls.failed, 0);

    // Saving the records needs a second block the limit refuses.
    EXPECT_EQ(vlx_eb_records_save(&log_.eb_table), -ENOMEM);
    EXPECT_EQ(vlx_eb_records_save(&log_.eb_table), -ENOMEM);
    EXPECT_EQ(calls.failed, 1) << "the failure is handled once";
    EXPECT_EQ(calls.failed_code, VLX_LOG_FAIL_NO_MBLK);
    EXPECT_EQ(vlx_log_state(&log_), VLX_LOG_UNRECOVERABLE_ERROR);
    EXPECT_EQ(ch->client_state.state, VLX_CLIENT_FAILED);
}

TEST_F(LogEngineTest, AnEmptyPoolFailsTheChannelAndTheChannelFailsTheLog)
{
    client_calls calls;
    g_client = &calls;
    vlx_log_set_ops(&log_, &kClient);
    EXPECT_NE(vlx_leb_erase_note(&log_.actx, 6, 0, 0), 0);
    EXPECT_EQ(states_[6].note_addr, ~0ull) << "no note landed";
    EXPECT_EQ(1u, logged("<3>vlxerr vlxnbm0: Unable to allocate erased EB\n"));
    EXPECT_EQ(1u, logged("Out of space for request (-28)"));
    // The worker tells the log of the failed channel through slot 6.
    ASSERT_TRUE(eventually([&] { return calls.channel_failed != 0; }));
    EXPECT_EQ(calls.channel_failed.load(), 1);
    EXPECT_EQ(calls.failed, 1);
    EXPECT_EQ(calls.failed_code, VLX_LOG_FAIL_CHANNEL);
    EXPECT_EQ(vlx_log_state(&log_), VLX_LOG_UNRECOVERABLE_ERROR);
}
