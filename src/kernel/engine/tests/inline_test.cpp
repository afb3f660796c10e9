// Inline records, raw messages and reads.
#include <vector>

#include "engine/vlx_inline.h"
#include "request_fixture.h"

namespace {

std::vector<kelvane_request> g_seen;

int capture_hw(vortel_channel *ch, kelvane_request *r)
{
    g_seen.push_back(*r);
    if (r->type == KELVANE_REQ_APPEND) {
        r->addr_offset = ch->ap_offset;
        r->addr_eb = ch->ap_eb;
        r->addr_gen = ch->ap_gen;
        r->reported_offset = ch->ap_offset + r->size;
        r->reported_eb = ch->ap_eb;
        r->reported_gen = ch->ap_gen;
    }
    return 0;
}

class InlineTest : public RequestTest {
  protected:
    void SetUp() override
    {
        RequestTest::SetUp();
        g_seen.clear();
        request_set_hw(capture_hw);
        ch->ap_eb = 5;
        ch->ap_gen = 2;
        ch->ap_offset = 4096;
        memcpy(ctx.packet_format, packet_format_, sizeof(ctx.packet_format));
        ctx.channel = ch;
    }
    vlx_log_append_context ctx{};
};

TEST_F(InlineTest, NoteCarriesTheRecordAndReportsItsAddress)
{
    uint8_t record[24] = {0x42, 0x07, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12};
    for (int i = 8; i < 24; i++)
        record[i] = (uint8_t)i;
    vlx_append_result res{};
    EXPECT_EQ(vlx_log_append_note_sync(&ctx, record, sizeof(record), 0, &res, nullptr), 0);
    ASSERT_EQ(g_seen.size(), 1u);
    const kelvane_request &r = g_seen[0];
    EXPECT_EQ(r.type, KELVANE_REQ_APPEND);
    EXPECT_EQ(r.op, KELVANE_OP_RAW);
    EXPECT_EQ(r.size, sizeof(record));
    EXPECT_EQ(r.header_kind, 0x42);
    EXPECT_EQ(r.header_word, 0x12345678ull | (0x1234ull << 32) | (0x07ull << 48));
    EXPECT_EQ(r.flags & 0x6840, 0x6040u);
    EXPECT_EQ(r.flags & KELVANE_RF_BACKGROUND, 0u);
    EXPECT_EQ(memcmp(r.inline_payload, record, sizeof(record)), 0);
    EXPECT_EQ(res.offset, 4096u);
    EXPECT_EQ(res.eb, 5);
    EXPECT_EQ(res.gen, 2);
    EXPECT_EQ(res.eb_gen, 5u | (2u << 16));
    // The submitter is woken before completion stores the append point: it
    // is the channel's once the worker finished.
    ASSERT_TRUE(settle());
    EXPECT_EQ(ch->ap_offset, 4096u + sizeof(record)) << "completion moved the append point";

    // Head and background flags, and the class of an urgent record.
    EXPECT_EQ(vlx_log_append_note_sync(&ctx, record, 16, VLX_APPEND_HEAD | VLX_APPEND_BACKGROUND | VLX_APPEND_URGENT,
                                       nullptr, nullptr),
              0);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[1].flags & 0x6840, 0x6840u);
    EXPECT_NE(g_seen[1].flags & KELVANE_RF_BACKGROUND, 0u);
    EXPECT_EQ(g_seen[1].priority, 2u);
    EXPECT_NE(g_seen[1].flags & KELVANE_RF_PRIORITY_SET, 0u);
    EXPECT_EQ(ch->pool.free_count, (uint32_t)pool_size());
}

TEST_F(InlineTest, NoteLongerThanTheRequestRoomIsRefused)
{
    std::vector<uint8_t> record(KELVANE_INLINE_BYTES + 8, 1);
    EXPECT_EQ(vlx_log_append_note_sync(&ctx, record.data(), (uint32_t)record.size(), 0, nullptr, nullptr), -22);
    EXPECT_EQ(vlx_log_append_note_sync(&ctx, record.data(), 4, 0, nullptr, nullptr), -22);
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(ch->pool.free_count, (uint32_t)pool_size());
}

TEST_F(InlineTest, RawMessageLengthMustBeAligned)
{
    uint8_t *buf = buffer(4096);
    uint64_t addr = 0;
    EXPECT_EQ(kelvane_write_raw_sync(ch, packet_format_, &addr, buf, 100, 2), -22);
    EXPECT_TRUE(logged("<3>vlxerr vxc7: invalid length 100 on message\n"));
    EXPECT_TRUE(g_seen.empty());
    // Zero is a multiple of the unit: the message goes on and validation refuses it.
    vmk_sim_log_clear();
    EXPECT_EQ(kelvane_write_raw_sync(ch, packet_format_, &addr, buf, 0, 2), -22);
    EXPECT_FALSE(logged("invalid length"));
    EXPECT_TRUE(logged("append message failed - bad size (zero)"));
    EXPECT_EQ(kelvane_write_raw_sync(ch, packet_format_, &addr, buf, 1024, 2), 0);
    EXPECT_EQ(addr, kelvane_chan_addr(4096, 5, 2));
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].priority, 2u);
}

TEST_F(InlineTest, RawReadChecksTheAddressFirst)
{
    uint8_t *buf = buffer(4096);
    EXPECT_EQ(kelvane_raw_read_sync(ch, kelvane_chan_addr(4, 3, 0), buf, 13, 0), -22);
    EXPECT_TRUE(logged("<3>vlxerr unaligned read: 3:4\n"));
    EXPECT_FALSE(logged("invalid size"));
    EXPECT_EQ(kelvane_raw_read_sync(ch, kelvane_chan_addr(8, 3, 0), buf, 13, 0), -22);
    EXPECT_TRUE(logged("<3>vlxerr invalid size: 13\n"));
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(kelvane_raw_read_sync(ch, kelvane_chan_addr(8, 3, 0), buf, 512, KELVANE_RF_NO_READ_RETRY), 0);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].type, KELVANE_REQ_READ);
    EXPECT_EQ(g_seen[0].op, KELVANE_OP_RAW);
    EXPECT_EQ(g_seen[0].addr_eb, 3);
    EXPECT_EQ(g_seen[0].addr_offset, 8u);
    EXPECT_EQ(g_seen[0].cb_arg, buf);
    EXPECT_NE(g_seen[0].flags & KELVANE_RF_NO_READ_RETRY, 0u);
    EXPECT_EQ(ch->pool.free_count, (uint32_t)pool_size());
}

std::atomic<int> g_async_calls;
int async_cb(kelvane_request *leader, vlx_list_node *)
{
    g_async_calls++;
    EXPECT_EQ(leader->cb_value, 77);
    return 0;
}

TEST_F(InlineTest, PacketReadsSyncAndAsync)
{
    uint8_t *buf = buffer(8 * kPayload);
    EXPECT_EQ(kelvane_read_sync(ch, kelvane_chan_addr(0, 2, 0), packet_format_, buf, 8, 0x1000, 9), 0);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].op, KELVANE_OP_PACKETS);
    EXPECT_EQ(g_seen[0].size, 8 * kPayload);
    EXPECT_EQ(g_seen[0].packet_count, 8u);
    EXPECT_EQ(g_seen[0].header_word, 0x1000u);
    EXPECT_EQ(g_seen[0].header_kind, 9);
    EXPECT_EQ(g_seen[0].media_bytes, 8 * kPayload + 64);

    g_async_calls = 0;
    int marker = 0;
    EXPECT_EQ(kelvane_read_async(ch, kelvane_chan_addr(0, 2, 0), packet_format_, buf, 4, 0, 9, async_cb, &marker, 77), 0);
    EXPECT_TRUE(eventually([] { return g_async_calls == 1; })) << "the callback runs once the card has finished";
    EXPECT_TRUE(settle());
    EXPECT_EQ(g_async_calls, 1);
    EXPECT_EQ(g_seen[1].cb_arg, &marker);
    // An unmapped block: the read fails without reaching the hardware.
    vlx_ebmap_set_status(ch, 2, 2);
    EXPECT_EQ(kelvane_read_sync(ch, kelvane_chan_addr(0, 2, 0), packet_format_, buf, 8, 0, 9), -5);
    EXPECT_EQ(g_seen.size(), 2u);
    EXPECT_TRUE(settle());
    EXPECT_EQ(ch->pool.free_count, (uint32_t)pool_size());
}

// A buffer needing more vectors than a request's list holds cannot be mapped:
// each call answers -14 (not the -12 of "no request") and gives the request
// and its I/O context back to the pool.
TEST_F(InlineTest, MappingFailureAnswersEfaultAndReturnsTheRequest)
{
    const uint32_t bytes = (ch->pool.sg_vectors + 1) * 4096;
    uint8_t *buf = buffer(bytes);
    uint64_t addr = 0;
    const uint32_t free_before = ch->pool.free_count;
    const uint32_t ioctx_before = ch->pool.free_ioctx_count;
    EXPECT_EQ(kelvane_write_raw_sync(ch, packet_format_, &addr, buf, bytes, 2), -14);
    EXPECT_EQ(ch->pool.free_count, free_before);
    EXPECT_EQ(ch->pool.free_ioctx_count, ioctx_before);
    EXPECT_EQ(kelvane_raw_read_sync(ch, kelvane_chan_addr(0, 3, 0), buf, bytes, 0), -14);
    EXPECT_EQ(ch->pool.free_count, free_before);
    EXPECT_EQ(ch->pool.free_ioctx_count, ioctx_before);
    vortel_ioctx *io = reinterpret_cast<vortel_ioctx *>(0x1);
    EXPECT_EQ(kelvane_read_build(ch, kelvane_chan_addr(0, 2, 0), packet_format_, buf, bytes / kPayload, 0, 9, &io),
              -14);
    EXPECT_EQ(io, reinterpret_cast<vortel_ioctx *>(0x1)) << "no I/O context handed out";
    EXPECT_EQ(ch->pool.free_count, free_before);
    EXPECT_EQ(ch->pool.free_ioctx_count, ioctx_before);
    EXPECT_TRUE(g_seen.empty());
}

} // namespace
