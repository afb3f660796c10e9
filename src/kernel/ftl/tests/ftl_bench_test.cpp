// The FTL bench end to end over the card model: the formatted seeding, the
// append round trips through the real packetizer and the log's slot 1, and
// the fault hooks.
#include <cstring>
#include <vector>

#include "ftl_bench.h"
#include "engine/vlx_ebmap_rec.h"
#include "engine/vlx_mac.h"
#include "ftl/vlx_log_format.h"

namespace {

using enginecard::kBlockData;
using enginecard::kPayload;
using enginecard::kStride;
using ftlbench::kFirstEb;

class FtlBenchTest : public ftlbench::FtlBench {};

vlx_eb_header decode_header(const std::vector<uint8_t> &area, uint16_t eb)
{
    vlx_eb_header h{};
    EXPECT_EQ(vlx_eb_header_check(&area[enginecard::kChunk], eb), VLX_HDR_OK);
    vlx_eb_header_decode(&area[enginecard::kChunk], &h);
    return h;
}

TEST_F(FtlBenchTest, SeedingLeavesOneWritingBlockWithTheFirstHeaderAndTheRestFree)
{
    EXPECT_EQ(log_.head, kFirstEb);
    EXPECT_EQ(log_.tail, kFirstEb);
    EXPECT_EQ(func(kFirstEb), VLX_LEB_FUNC_WRITING);
    EXPECT_EQ(func(2), VLX_LEB_FUNC_ERASED);
    EXPECT_NE(func(0), VLX_LEB_FUNC_ERASED) << "erase block 0 is never a log member";
    EXPECT_NE(func(0), VLX_LEB_FUNC_WRITING);
    const vlx_eb_header h = decode_header(media(kFirstEb, 0, kHeaderArea), kFirstEb);
    EXPECT_EQ(h.sequence, 1u);
    EXPECT_EQ(h.generation, 7u);
    EXPECT_EQ(h.header_area, kHeaderArea);
    EXPECT_EQ(append_point().eb, kFirstEb);
    EXPECT_EQ(append_point().offset, enginecard::kPageData) << "the raw header append ends its page";
    EXPECT_EQ(0u, nand_->fault_count());
}

TEST_F(FtlBenchTest, DataPacketsReadBackAndTheNextBlockGetsTheLogsHeader)
{
    // Packets of 64 payloads at a time until the append moves to the next
    // erase block: each lands where its completion says with its opcode and
    // key, and reads back byte-identical.
    struct Landed {
        uint16_t eb;
        uint32_t offset;
        uint64_t key;
        std::vector<uint8_t> payloads;
    };
    std::vector<Landed> landed;
    const uint32_t per = 64;
    for (uint64_t key = 100; append_point().eb == kFirstEb; key += per) {
        auto payloads = random_bytes(per * kPayload, (unsigned)key);
        enginecard::Result r = append_data(VLX_PKT_DATA, key, payloads);
        ASSERT_EQ(0, r.status) << key;
        landed.push_back({r.eb, r.offset, key, payloads});
        ASSERT_LT(landed.size(), 200u);
    }
    ASSERT_GE(landed.size(), 2u);
    EXPECT_EQ(landed.front().eb, kFirstEb);
    EXPECT_EQ(landed.front().offset, kHeaderArea);
    const uint16_t next = append_point().eb;
    EXPECT_NE(next, kFirstEb);
    EXPECT_EQ(func(kFirstEb), VLX_LEB_FUNC_CLOSED);
    EXPECT_EQ(func(next), VLX_LEB_FUNC_WRITING);
    const vlx_eb_header h = decode_header(media(next, 0, kHeaderArea), next);
    EXPECT_EQ(h.sequence, 1u + 64u);
    EXPECT_EQ(h.generation, 7u);
    // Packets that do not fit before the trailer move on to the next block's
    // first packet after its header area.
    for (const Landed &l : landed) {
        SCOPED_TRACE(l.key);
        ASSERT_EQ(l.eb, kFirstEb);
        const uint32_t fit = l.offset >= enginecard::kFooterOffset ? 0 : (enginecard::kFooterOffset - l.offset) / kStride;
        const uint32_t here = fit < per ? fit : per;
        std::vector<uint8_t> in_place = here != 0 ? media(l.eb, l.offset, here * kStride) : std::vector<uint8_t>{};
        std::vector<uint8_t> moved = here < per ? media(next, kHeaderArea, (per - here) * kStride) : std::vector<uint8_t>{};
        for (uint32_t p = 0; p < per; p++) {
            const uint8_t *pk = p < here ? &in_place[p * kStride] : &moved[(p - here) * kStride];
            ASSERT_EQ(vlx_pkt_header_opcode(pk), VLX_PKT_DATA) << p;
            ASSERT_EQ(vlx_pkt_header_key(pk), l.key + p) << "keys count up by packet " << p;
            ASSERT_EQ(0, std::memcmp(pk + VLX_PKT_HEADER_BYTES, &l.payloads[p * kPayload], kPayload)) << p;
        }
    }
    EXPECT_GT(landed.back().offset + per * kStride, enginecard::kFooterOffset) << "the last append was split";
    EXPECT_EQ(0u, nand_->fault_count());
}

// A correctable chunk reads back corrected, an uncorrectable one fails the
// read with -1024 and its retry position; disarmed, the page reads clean.
TEST_F(FtlBenchTest, ArmedReadFaultsAndWhatTheReadGives)
{
    const uint16_t eb = 10;
    auto page = random_bytes(enginecard::kPageData, 5);
    ASSERT_EQ(0, page_program(eb, enginecard::kPageData, page));
    const uint32_t at = enginecard::kPageData + 2 * enginecard::kChunk;

    arm_correctable(eb, at, 5);
    enginecard::Result r = read(eb, at, enginecard::kChunk);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(0, std::memcmp(r.data.data(), &page[2 * enginecard::kChunk], enginecard::kChunk));
    disarm();

    arm_uncorrectable(eb, at);
    EXPECT_EQ(-1024, read(eb, enginecard::kPageData, 3 * enginecard::kChunk).status);
    EXPECT_EQ(g_retry_at.eb, eb);
    EXPECT_EQ(g_retry_at.offset, 2 * enginecard::kRawChunk) << "the retry starts at the failed raw chunk";
    disarm();
    r = read(eb, enginecard::kPageData, 3 * enginecard::kChunk);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(0, std::memcmp(r.data.data(), page.data(), 3 * enginecard::kChunk));
}

TEST_F(FtlBenchTest, AnEraseFailureShowsInTheErasesResult)
{
    EXPECT_EQ(0, erase(5));
    arm_erase_failure(0);
    EXPECT_NE(0, erase(5));
    disarm();
    EXPECT_EQ(0, erase(5));
}

} // namespace

namespace {

// A program that fails on the card reaches the log's erase-block failure
// slot: the stand-in groomer is asked for an urgent groom of that block.
TEST_F(FtlBenchTest, AProgramFailureAsksForAnUrgentGroomOfItsBlock)
{
    expect_flag("card.nand_faults");
    arm_program_failure(1);
    for (int i = 0; i < 64 && vlx_gc_standin_calls.grooms == 0; i++)
        append_data(VLX_PKT_DATA, 5000 + 16 * i, random_bytes(16 * kPayload, i));
    disarm();
    EXPECT_GE(vlx_gc_standin_calls.grooms, 1u);
    EXPECT_EQ(vlx_gc_standin_calls.last_groom_eb, kFirstEb);
}


// A held completion runs its callback only once released, with the position
// the append got.
TEST_F(FtlBenchTest, AHeldCompletionWaitsForItsRelease)
{
    auto payloads = random_bytes(8 * kPayload, 21);
    const int before = completions();
    const uint64_t executed = card_.model().counters(0).ring_entries;
    hold_completions();
    vortel_ioctx *io = submit_data(VLX_PKT_DATA, 77, payloads);
    ASSERT_NE(io, nullptr);
    // The card runs the append's commands and keeps their events: the
    // command ring drains while nothing completes.
    ASSERT_TRUE(eventually([&] { return card_.model().counters(0).ring_entries > executed; }));
    EXPECT_EQ(before, completions());
    release_completions();
    enginecard::Result r = finish(io);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(before + 1, completions());
    EXPECT_EQ(kFirstEb, r.eb);
    EXPECT_EQ(kHeaderArea, r.offset);
}

} // namespace

namespace {

// Every append that completed is on the media after a clean reopen, where
// its completion said, with its opcode, key and payload: the open page is
// written out at the stop, and the reopened channel reads each block with
// the layout (the seed's parity pad) it was programmed with.
TEST_F(FtlBenchTest, EachCompletedAppendIsOnTheReopenedMedia)
{
    struct Landed {
        uint16_t eb;
        uint32_t offset;
        uint64_t key;
        std::vector<uint8_t> payloads;
    };
    std::vector<Landed> landed;
    const uint32_t per = 24;
    // Three pages and part of a fourth, the last one left open.
    for (uint64_t key = 300; landed.size() < 12; key += per) {
        auto payloads = random_bytes(per * kPayload, (unsigned)key);
        enginecard::Result r = append_data(VLX_PKT_DATA, key, payloads);
        ASSERT_EQ(0, r.status) << key;
        landed.push_back({r.eb, r.offset, key, payloads});
    }
    ASSERT_NE(0u, append_point().offset % enginecard::kPageData) << "the last page is still open";
    ASSERT_NO_FATAL_FAILURE(reopen());
    for (const Landed &l : landed) {
        SCOPED_TRACE(l.key);
        const std::vector<uint8_t> got = media(l.eb, l.offset, per * kStride);
        for (uint32_t p = 0; p < per; p++) {
            const uint8_t *pk = &got[p * kStride];
            ASSERT_EQ(vlx_pkt_header_opcode(pk), VLX_PKT_DATA) << p;
            ASSERT_EQ(vlx_pkt_header_key(pk), l.key + p) << p;
            ASSERT_EQ(0, std::memcmp(pk + VLX_PKT_HEADER_BYTES, &l.payloads[p * kPayload], kPayload)) << p;
        }
    }
    // The first header still decodes on the reopened media.
    EXPECT_EQ(decode_header(media(kFirstEb, 0, kHeaderArea), kFirstEb).sequence, 1u);
}

} // namespace

namespace {

// After a reopen an uncorrectable chunk in the middle of a written page
// fails only its read, with -1024 and the failed chunk's retry position;
// the channel keeps running and the page reads clean once disarmed.
TEST_F(FtlBenchTest, AnUncorrectableChunkAfterAReopenFailsOnlyItsRead)
{
    auto payloads = random_bytes(64 * kPayload, 9);
    ASSERT_EQ(0, append_data(VLX_PKT_DATA, 40, payloads).status);
    ASSERT_NO_FATAL_FAILURE(reopen());
    const uint32_t chunk = 30;
    arm_uncorrectable(kFirstEb, chunk * enginecard::kChunk);
    const uint32_t from = 24 * enginecard::kChunk, bytes = 12 * enginecard::kChunk;
    EXPECT_EQ(-1024, read(kFirstEb, from, bytes).status);
    EXPECT_EQ(g_retry_at.eb, kFirstEb);
    EXPECT_EQ(g_retry_at.offset, chunk * enginecard::kRawChunk);
    EXPECT_EQ(VORTEL_CHANNEL_RUNNING, ch->chan_state.state);
    EXPECT_EQ(0u, logged("no request found"));
    disarm();
    enginecard::Result r = read(kFirstEb, kHeaderArea, 64 * kStride);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(vlx_pkt_header_key(&r.data[63 * kStride]), 40u + 63);
    EXPECT_EQ(0, std::memcmp(&r.data[63 * kStride + VLX_PKT_HEADER_BYTES], &payloads[63 * kPayload], kPayload));
}

} // namespace

namespace {

// Two held completions released one event at a time, the newest first:
// nothing completes while all are held, then each append completes once,
// with its own position, and its packets read back.
TEST_F(FtlBenchTest, TwoHeldCompletionsReleasedNewestFirstEachCompleteOnce)
{
    const auto pa = random_bytes(8 * kPayload, 31), pb = random_bytes(8 * kPayload, 32);
    const int before = completions();
    hold_completions();
    vortel_ioctx *a = submit_data(VLX_PKT_DATA, 100, pa);
    vortel_ioctx *b = submit_data(VLX_PKT_DATA, 200, pb);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(eventually([&] { return card_.model().held_events(0) >= 2; }));
    EXPECT_EQ(before, completions());
    EXPECT_FALSE(vortel_request_is_done(a));
    EXPECT_FALSE(vortel_request_is_done(b));
    ASSERT_TRUE(eventually([&] {
        card_.model().release_held_events(1, true);
        return vortel_request_is_done(a) && vortel_request_is_done(b);
    }));
    card_.model().set_hold_events(false);
    const enginecard::Result ra = finish(a), rb = finish(b);
    EXPECT_EQ(0, ra.status);
    EXPECT_EQ(0, rb.status);
    EXPECT_EQ(before + 2, completions()) << "each callback ran once";
    EXPECT_EQ(kFirstEb, ra.eb);
    EXPECT_EQ(kFirstEb, rb.eb);
    EXPECT_EQ(kHeaderArea, ra.offset);
    EXPECT_EQ(kHeaderArea + 8 * kStride, rb.offset);
    const std::vector<uint8_t> got = media(kFirstEb, kHeaderArea, 16 * kStride);
    for (uint32_t p = 0; p < 16; p++) {
        const uint8_t *pk = &got[p * kStride];
        EXPECT_EQ(vlx_pkt_header_key(pk), p < 8 ? 100u + p : 200u + p - 8) << p;
        EXPECT_EQ(0, std::memcmp(pk + VLX_PKT_HEADER_BYTES, p < 8 ? &pa[p * kPayload] : &pb[(p - 8) * kPayload], kPayload));
    }
}

} // namespace

namespace {

// A bench set up from its configuration: the erase blocks of the card and
// of the free pool, power-cut flush on the channel and armed on the card,
// and the header seeds drawn from the configured generator state.
class FtlBenchConfigTest : public ftlbench::FtlBench {
  protected:
    ftlbench::BenchConfig bench_config() const override
    {
        ftlbench::BenchConfig c;
        c.erase_blocks = 48;
        c.powercut_flush = true;
        c.seed[0] = 0xBEEF;
        c.seed[1] = 0x0042;
        return c;
    }
};

TEST_F(FtlBenchConfigTest, TheBenchIsSetUpAsConfigured)
{
    EXPECT_EQ(48u, ch->geometry.num_erase_blocks);
    EXPECT_EQ(48u, geo_.blocks);
    EXPECT_EQ(46u, log_.free_count) << "all but erase block 0 and the seeded block";
    EXPECT_EQ(1u, ch->powercut_flush);
    EXPECT_TRUE(bh().powercut_flush);
    uint32_t rng[2] = {0xBEEF, 0x0042};
    EXPECT_EQ(vlx_mac_seed_draw(rng), vlx_ebmap_lookup(ch, kFirstEb, nullptr)->seed)
        << "the seeded header's seed comes from the configured generator";
}

} // namespace
