// Inline records, raw messages and reads, run by the whole engine over the
// card model: what the synchronous builders submit lands on the media at
// the address they report, and reads bring back what was written.
#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

#include "engine/vlx_inline.h"
#include "engine_card.h"

namespace {

using namespace enginecard;

class InlineTest : public EngineCardTest {
  protected:
    void SetUp() override
    {
        EngineCardTest::SetUp();
        if (HasFatalFailure())
            return;
        std::memcpy(ctx.packet_format, fmt_, sizeof(ctx.packet_format));
        ctx.channel = ch;
    }
    uint32_t free_requests()
    {
        vortel_spin_lock_irqsave(&ch->pool.lock);
        const uint32_t n = ch->pool.free_count;
        vortel_spin_unlock_irqrestore(&ch->pool.lock);
        return n;
    }
    vlx_log_append_context ctx{};
};

// The record's first 8 bytes are its packet header: kind, address bits
// 48-55, 32-47 and 0-31.
std::vector<uint8_t> note_record(uint32_t bytes, uint8_t seed)
{
    std::vector<uint8_t> rec = {0x42, 0x07, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12};
    for (uint32_t i = 8; i < bytes; i++)
        rec.push_back((uint8_t)(i * seed + 1));
    return rec;
}

TEST_F(InlineTest, NoteLandsOnTheMediaAtTheAddressItReports)
{
    const uint32_t pool = free_requests();
    const auto record = note_record(24, 3);
    vlx_append_result res{};
    ASSERT_EQ(0, vlx_log_append_note_sync(&ctx, record.data(), (uint32_t)record.size(), 0, &res, nullptr));
    EXPECT_EQ(1, res.eb) << "the first append opened the client's erase block";
    EXPECT_EQ(kHeader, res.offset);
    EXPECT_EQ(0, res.gen);
    EXPECT_EQ(1u, res.eb_gen);

    // Head, background and urgent: the next record starts on the stride
    // (read back afterwards: reading an open page programs it).
    const auto second = note_record(16, 5);
    vlx_append_result res2{};
    ASSERT_EQ(0, vlx_log_append_note_sync(&ctx, second.data(), 16,
                                          VLX_APPEND_HEAD | VLX_APPEND_BACKGROUND | VLX_APPEND_URGENT, &res2, nullptr));
    EXPECT_EQ(1, res2.eb);
    EXPECT_EQ(kHeader + kStride, res2.offset);
    EXPECT_EQ(record, read(1, res.offset, (uint32_t)record.size()).data);
    EXPECT_EQ(second, read(1, res2.offset, 16).data);
    EXPECT_EQ(pool, free_requests());
}

// What the note builder puts into the request the two appends above
// submitted: its class and flags decide its queue and its place.
TEST_F(InlineTest, NoteBuilderFillsTheRequest)
{
    const auto record = note_record(24, 3);
    vortel_ioctx *io;
    kelvane_request *r = fresh(&io);
    ASSERT_EQ(0, vortel_request_set_note(r, &ctx, record.data(), 24, 0));
    EXPECT_EQ(KELVANE_REQ_APPEND, r->type);
    EXPECT_EQ(KELVANE_OP_RAW, r->op);
    EXPECT_EQ(24u, r->size);
    EXPECT_EQ(0x42, r->header_kind);
    EXPECT_EQ(0x12345678ull | (0x1234ull << 32) | (0x07ull << 48), r->header_word);
    EXPECT_EQ(0x6040u, r->flags & 0x6840);
    EXPECT_EQ(0u, r->flags & KELVANE_RF_BACKGROUND);
    EXPECT_EQ(0, std::memcmp(r->inline_payload, record.data(), 24));
    vortel_request_free(r);

    r = fresh(&io);
    ASSERT_EQ(0, vortel_request_set_note(r, &ctx, record.data(), 16,
                                         VLX_APPEND_HEAD | VLX_APPEND_BACKGROUND | VLX_APPEND_URGENT));
    EXPECT_EQ(0x6840u, r->flags & 0x6840);
    EXPECT_NE(0u, r->flags & KELVANE_RF_BACKGROUND);
    EXPECT_EQ(2u, r->priority);
    EXPECT_NE(0u, r->flags & KELVANE_RF_PRIORITY_SET);
    vortel_request_free(r);
}

TEST_F(InlineTest, NoteLongerThanTheRequestRoomIsRefused)
{
    const uint32_t pool = free_requests();
    std::vector<uint8_t> record(KELVANE_INLINE_BYTES + 8, 1);
    EXPECT_EQ(-22, vlx_log_append_note_sync(&ctx, record.data(), (uint32_t)record.size(), 0, nullptr, nullptr));
    EXPECT_EQ(-22, vlx_log_append_note_sync(&ctx, record.data(), 4, 0, nullptr, nullptr));
    EXPECT_EQ(KELVANE_NO_EB, append_point().eb) << "nothing reached the card";
    EXPECT_EQ(pool, free_requests());
}

TEST_F(InlineTest, RawMessageLengthMustBeAligned)
{
    auto data = random_bytes(4096, 31);
    uint8_t *buf = buffer(4096);
    std::memcpy(buf, data.data(), data.size());
    uint64_t addr = 0;
    EXPECT_EQ(-22, kelvane_write_raw_sync(ch, fmt_, &addr, buf, 100, 2));
    EXPECT_EQ(1u, logged("<3>vlxerr vxc6: invalid length 100 on message\n"));
    // Zero is a multiple of the unit: the message goes on and validation refuses it.
    vmk_sim_log_clear();
    EXPECT_EQ(-22, kelvane_write_raw_sync(ch, fmt_, &addr, buf, 0, 2));
    EXPECT_EQ(0u, logged("invalid length"));
    EXPECT_EQ(1u, logged("append message failed - bad size (zero)"));
    EXPECT_EQ(KELVANE_NO_EB, append_point().eb) << "nothing reached the card";

    ASSERT_EQ(0, kelvane_write_raw_sync(ch, fmt_, &addr, buf, 1024, 2));
    EXPECT_EQ(kelvane_chan_addr(kHeader, 1, 0), addr);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 1024), read(1, kHeader, 1024).data);
}

TEST_F(InlineTest, RawReadChecksTheAddressFirst)
{
    auto data = random_bytes(4096, 32);
    Result a = append(data);
    ASSERT_EQ(0, a.status);
    uint8_t *buf = buffer(4096);
    std::memset(buf, 0x5A, 4096);
    EXPECT_EQ(-22, kelvane_raw_read_sync(ch, kelvane_chan_addr(a.offset + 4, 1, 0), buf, 13, 0));
    EXPECT_EQ(1u, logged("<3>vlxerr unaligned read: 1:1028\n"));
    EXPECT_EQ(0u, logged("invalid size"));
    EXPECT_EQ(-22, kelvane_raw_read_sync(ch, kelvane_chan_addr(a.offset + 8, 1, 0), buf, 13, 0));
    EXPECT_EQ(1u, logged("<3>vlxerr invalid size: 13\n"));
    EXPECT_EQ(0x5A, buf[0]) << "nothing was read";
    ASSERT_EQ(0, kelvane_raw_read_sync(ch, kelvane_chan_addr(a.offset + 8, 1, 0), buf, 512, KELVANE_RF_NO_READ_RETRY));
    EXPECT_EQ(0, std::memcmp(buf, data.data() + 8, 512));
    EXPECT_EQ(0x5A, buf[512]) << "no more than asked";
}

std::atomic<int> g_async_calls;
std::atomic<int> g_async_value;
int async_cb(kelvane_request *leader, vlx_list_node *)
{
    g_async_value = leader->cb_value;
    g_async_calls.fetch_add(1, std::memory_order_release);
    return 0;
}

TEST_F(InlineTest, PacketReadsSyncAndAsync)
{
    auto payloads = random_bytes(8 * kPayload, 33);
    Result p = append_packets(payloads, 0x1000, 0x90);
    ASSERT_EQ(0, p.status);
    uint8_t *buf = buffer(8 * kPayload);
    ASSERT_EQ(0, kelvane_read_sync(ch, kelvane_chan_addr(p.offset, p.eb, 0), fmt_, buf, 8, 0x1000, 0x90));
    EXPECT_EQ(0, std::memcmp(buf, payloads.data(), payloads.size()));

    // The last four packets, asynchronously.
    g_async_calls = 0;
    g_async_value = 0;
    uint8_t *buf2 = buffer(4 * kPayload);
    int marker = 0;
    const uint32_t pool = free_requests();
    ASSERT_EQ(0, kelvane_read_async(ch, kelvane_chan_addr(p.offset + 4 * kStride, p.eb, 0), fmt_, buf2, 4, 0x1004,
                                    0x90, async_cb, &marker, 77));
    ASSERT_TRUE(eventually([] { return g_async_calls.load(std::memory_order_acquire) == 1; }))
        << "the callback runs once the card has finished";
    EXPECT_EQ(77, g_async_value.load());
    EXPECT_EQ(0, std::memcmp(buf2, payloads.data() + 4 * kPayload, 4 * kPayload));
    // The worker frees the asynchronous request after its callback.
    EXPECT_TRUE(eventually([&] { return free_requests() == pool; }));

    // An unmapped block: the read fails without reaching the card.
    vlx_ebmap_set_status(ch, 2, 2);
    std::memset(buf, 0x5A, 8 * kPayload);
    EXPECT_EQ(-5, kelvane_read_sync(ch, kelvane_chan_addr(0, 2, 0), fmt_, buf, 8, 0, 0x90));
    EXPECT_EQ(0x5A, buf[0]);
    EXPECT_EQ(1, g_async_calls.load());
}

// A buffer needing more vectors than a request's list holds (257, however
// large a transfer the geometry reports) cannot be mapped: each call answers
// -12 and gives the request and its I/O context back to the pool before
// anything reaches the card.
TEST_F(InlineTest, BufferPastTheListIsRefusedAndReturnsTheRequest)
{
    ASSERT_EQ(257u, ch->pool.sg_vectors);
    const uint32_t bytes = (ch->pool.sg_vectors + 1) * 4096;
    uint8_t *buf = buffer(bytes);
    uint64_t addr = 0;
    const uint32_t free_before = ch->pool.free_count;
    const uint32_t ioctx_before = ch->pool.free_ioctx_count;
    EXPECT_EQ(-12, kelvane_write_raw_sync(ch, fmt_, &addr, buf, bytes, 2));
    EXPECT_EQ(free_before, ch->pool.free_count);
    EXPECT_EQ(ioctx_before, ch->pool.free_ioctx_count);
    EXPECT_EQ(-12, kelvane_raw_read_sync(ch, kelvane_chan_addr(0, 3, 0), buf, bytes, 0));
    EXPECT_EQ(free_before, ch->pool.free_count);
    EXPECT_EQ(ioctx_before, ch->pool.free_ioctx_count);
    vortel_ioctx *io = reinterpret_cast<vortel_ioctx *>(0x1);
    EXPECT_EQ(-12, kelvane_read_build(ch, kelvane_chan_addr(0, 2, 0), fmt_, buf, bytes / kPayload, 0, 9, &io));
    EXPECT_EQ(reinterpret_cast<vortel_ioctx *>(0x1), io) << "no I/O context handed out";
    EXPECT_EQ(free_before, ch->pool.free_count);
    EXPECT_EQ(ioctx_before, ch->pool.free_ioctx_count);
    EXPECT_EQ(KELVANE_NO_EB, append_point().eb) << "nothing reached the card";
}

// On a failed channel a waiting allocation gives nothing: every synchronous
// builder answers as its request would have completed (-5), not with the
// -12 of an exhausted pool, and nothing reaches the card.
TEST_F(InlineTest, SynchronousBuildersOfAFailedChannelAnswerEio)
{
    const uint32_t bytes = 8 * kPayload;
    uint8_t *buf = buffer(bytes);
    const auto record = note_record(24, 3);
    kelvane_channel_fail(ch, 0);
    ASSERT_EQ(VORTEL_CHANNEL_BAD, ch->chan_state.state);
    const uint32_t free_before = ch->pool.free_count;
    struct Case {
        const char *name;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"raw read", [&] { return kelvane_raw_read_sync(ch, kelvane_chan_addr(0, 3, 0), buf, bytes, 0); }},
        {"raw write",
         [&] {
             uint64_t addr = 0;
             return kelvane_write_raw_sync(ch, fmt_, &addr, buf, bytes, 2);
         }},
        {"note", [&] { return vlx_log_append_note_sync(&ctx, record.data(), 24, 0, nullptr, nullptr); }},
        {"packet read", [&] { return kelvane_read_sync(ch, kelvane_chan_addr(0, 2, 0), fmt_, buf, 1, 0, 0x90); }},
        {"erase", [&] { return kelvane_erase_sync(ch, 4, nullptr, 0); }},
    };
    for (const Case &c : cases)
        EXPECT_EQ(-5, c.call()) << c.name;
    EXPECT_EQ(free_before, ch->pool.free_count);
    EXPECT_EQ(KELVANE_NO_EB, append_point().eb) << "nothing reached the card";
}

// Without a failed channel an empty pool still means "no request".
TEST_F(InlineTest, AllocationErrorTellsAFailedChannelFromAnEmptyPool)
{
    EXPECT_EQ(-12, vortel_request_alloc_error(ch));
    kelvane_channel_fail(ch, 0);
    EXPECT_EQ(-5, vortel_request_alloc_error(ch));
}

} // namespace
