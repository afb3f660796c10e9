// Reads over the card model with injected media and command faults: what
// the card's ECC corrects, what soft ECC corrects from the checkbytes
// records, what fails with a retry position, pad substitution, the erase
// block's read bound, magic mismatches, and failed programs and erases.
#include "engine_card.h"

#include <functional>

#include "engine/vlx_worker.h"

namespace {

using namespace enginecard;

class ErrorReadTest : public EngineCardTest {
  public:
    static constexpr uint32_t kH = card::hw::ecc::kDefaultHwCorrection; // 16
    static constexpr uint32_t kT = 39;

    // Programs page slot 1 (bank 1, row 0) of the block with random data.
    std::vector<uint8_t> program_page(uint16_t eb, unsigned seed)
    {
        auto page = random_bytes(kPageData, seed);
        EXPECT_EQ(0, page_program(eb, kPageData, page));
        return page;
    }
    void bit_errors(uint16_t eb, uint32_t chunk, unsigned pad, uint32_t count)
    {
        card::PlaneLayout l = layout();
        nand_->inject_bit_errors(0, 1, eb, 0, {&l, 1}, chunk, pad, count);
    }
    void raw_bits(uint16_t eb, std::vector<uint64_t> bits)
    {
        card::PlaneLayout l = layout();
        nand_->inject_raw_bit_errors(0, 1, eb, 0, {&l, 1}, bits);
    }
    void uncorrectable(uint16_t eb, uint32_t chunk)
    {
        card::PlaneLayout l = layout();
        nand_->inject_uncorrectable(0, 1, eb, 0, {&l, 1}, chunk);
    }
};

TEST_F(ErrorReadTest, InjectedBitErrorsAndWhatTheReadGives)
{
    constexpr uint64_t kChunkBits = kRawChunk * 8;
    std::vector<uint64_t> edges = {2 * kChunkBits,                     // first data bit of chunk 2
                                   2 * kChunkBits + kChunk * 8 - 1,    // its last data bit
                                   2 * kChunkBits + kChunk * 8 + 5,    // parity
                                   2 * kChunkBits + kRawChunk * 8 - 1}; // the last parity bit
    for (uint32_t i = 0; i < 16; i++)
        edges.push_back(2 * kChunkBits + 64 + 331 * i);
    struct Case {
        const char *name;
        std::function<void(ErrorReadTest *, uint16_t)> inject;
        uint32_t chunks;       // read from chunk 0 of the page
        int status;
        uint64_t soft_events;  // checkbytes records handled
        uint64_t soft_bits;    // bits soft ECC corrected
        int retry_chunk;       // -1: no retry position
    } cases[] = {
        {"H bits: the card corrects", [](ErrorReadTest *t, uint16_t eb) { t->bit_errors(eb, 1, 3, kH); }, 3, 0, 0, 0, -1},
        {"H+1 bits: soft ECC", [](ErrorReadTest *t, uint16_t eb) { t->bit_errors(eb, 1, 3, kH + 1); }, 3, 0, 1, kH + 1, -1},
        {"t bits: soft ECC", [](ErrorReadTest *t, uint16_t eb) { t->bit_errors(eb, 0, 5, kT); }, 3, 0, 1, kT, -1},
        {"first and last data bit, parity bits flip nothing",
         [edges](ErrorReadTest *t, uint16_t eb) { t->raw_bits(eb, edges); }, 3, 0, 1, 20, -1},
        {"t+1 bits in the first chunk", [](ErrorReadTest *t, uint16_t eb) { t->uncorrectable(eb, 0); }, 3, -1024, 2, 0, 0},
        {"t+1 bits in the last chunk", [](ErrorReadTest *t, uint16_t eb) { t->uncorrectable(eb, 2); }, 3, -1024, 2, 0, 2},
        {"t+1 bits in a one-chunk read", [](ErrorReadTest *t, uint16_t eb) { t->uncorrectable(eb, 0); }, 1, -1024, 2, 0, 0},
    };
    uint16_t eb = 10;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto page = program_page(eb, eb);
        c.inject(this, eb);
        const uint64_t events = bh().ecc.events, bits = bh().ecc.bits_corrected;
        Result r = read(eb, kPageData, c.chunks * kChunk);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.soft_events, bh().ecc.events - events);
        EXPECT_EQ(c.soft_bits, bh().ecc.bits_corrected - bits);
        if (c.status == 0) {
            EXPECT_EQ(0, std::memcmp(r.data.data(), page.data(), r.data.size())) << "read back as written";
        }
        if (c.retry_chunk >= 0) {
            EXPECT_EQ(eb, g_retry_at.eb);
            EXPECT_EQ(1u, g_retry_at.page);
            EXPECT_EQ((uint32_t)c.retry_chunk * kRawChunk, g_retry_at.offset) << "the retry starts at the chunk";
        }
        nand_->clear_bit_errors();
        eb++;
    }
    EXPECT_EQ(0u, nand_->fault_count());
}

// Corrected parity bits have no place in host memory: soft ECC corrects a
// chunk whose errors include bits of its first or last parity byte, and
// the bytes past the chunk's data (the next chunk's data, or what lies past
// the read's end) keep what they held.
TEST_F(ErrorReadTest, CorrectedParityBitsWriteNothingPastTheChunksData)
{
    constexpr uint64_t kChunkBits = kRawChunk * 8;
    constexpr uint64_t kFirstParity = kChunk * 8, kLastParity = kChunkBits - 8;
    struct Case {
        const char *name;
        uint64_t parity_byte; // first bit of the parity byte of chunk 0 whose 8 bits flip
        uint32_t chunks;      // read from chunk 0
    } cases[] = {
        {"first parity byte, one-chunk read", kFirstParity, 1},
        {"first parity byte, next chunk read too", kFirstParity, 2},
        {"last parity byte, one-chunk read", kLastParity, 1},
        {"last parity byte, next chunk read too", kLastParity, 2},
    };
    uint16_t eb = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto page = program_page(eb, eb);
        // Eight parity bits and nine data bits: past what the card corrects,
        // so the correction is soft ECC's, in host memory.
        std::vector<uint64_t> bits;
        for (uint64_t b = 0; b < 8; b++)
            bits.push_back(c.parity_byte + b);
        for (uint64_t b = 0; b < 9; b++)
            bits.push_back(100 + 97 * b);
        raw_bits(eb, bits);

        const uint32_t bytes = c.chunks * kChunk;
        vortel_ioctx *io;
        kelvane_request *r = fresh(&io);
        vortel_request_set_read(r);
        vortel_request_set_read_range(r, kelvane_chan_addr(kPageData, eb, 0), bytes);
        r->op = KELVANE_OP_RAW;
        std::memcpy(r->packet_format, fmt_, sizeof(fmt_));
        uint8_t *host = buffer(bytes + kChunk);
        std::memset(host, 0x5A, bytes + kChunk);
        ASSERT_EQ(0, kvlx_sgl_map_bytes(r->sgl, host, bytes));
        const uint64_t events = bh().ecc.events, corrected = bh().ecc.bits_corrected;
        Result res = run(io, host, bytes);
        EXPECT_EQ(0, res.status);
        EXPECT_EQ(1u, bh().ecc.events - events) << "soft ECC took the chunk";
        EXPECT_EQ(17u, bh().ecc.bits_corrected - corrected);
        EXPECT_EQ(0, std::memcmp(host, page.data(), bytes)) << "the data read back as written";
        for (uint32_t i = bytes; i < bytes + kChunk; i++)
            ASSERT_EQ(0x5A, host[i]) << "byte " << i << " past the read was written";
        nand_->clear_bit_errors();
        eb++;
    }
    EXPECT_EQ(0u, nand_->fault_count());
}

// Two contiguous packet reads issued together run as one chain: soft ECC
// corrects a chunk of the second one in the second one's buffer.
TEST_F(ErrorReadTest, CorrectionsOfAChainedReadLandInTheMemberThatHoldsThem)
{
    ASSERT_EQ(0, append(random_bytes(kPageData - kHeader, 30)).status); // page slot 0 full
    const uint64_t address = 0x4400000000ull;
    auto payloads = random_bytes(16 * kPayload, 31);
    Result p = append_packets(payloads, address, 0x90);
    ASSERT_EQ(0, p.status);
    ASSERT_EQ(kPageData + 216, p.offset) << "page slot 1, on the stride";
    ASSERT_EQ(0, read(p.eb, p.offset, kPayload, KELVANE_OP_PACKETS, address, 0x90).status); // flushed
    // Chunk 5 of the page (bytes 4480-5375) lies in packets 8 and 9 of the
    // run; its bytes 10-26 are payload of packet 8.
    std::vector<uint64_t> bits;
    for (uint32_t b = 10; b < 27; b++)
        bits.push_back(5ull * kRawChunk * 8 + b * 8 + 3);
    raw_bits(p.eb, bits);

    vortel_ioctx *io[2];
    uint8_t *host[2];
    vortel_spin_lock_irqsave(&ch->queues.issue_lock);
    for (int k = 0; k < 2; k++) {
        kelvane_request *r = fresh(&io[k]);
        vortel_request_set_read(r);
        vortel_request_set_read_range(r, kelvane_chan_addr(p.offset + k * 8 * kStride, p.eb, 0), 8 * kPayload);
        r->op = KELVANE_OP_PACKETS;
        std::memcpy(r->packet_format, fmt_, sizeof(fmt_));
        r->packet_count = 8;
        r->header_word = address + 8 * k;
        r->header_kind = 0x90;
        host[k] = buffer(8 * kPayload);
        ASSERT_EQ(0, kvlx_sgl_map_bytes(r->sgl, host[k], 8 * kPayload));
        r->flags |= KELVANE_RF_SIGNAL_IOCTX | KELVANE_RF_SUBMITTER_FREES;
        vortel_request_submit(r);
    }
    const uint64_t merges = bh().merges, bits_before = bh().ecc.bits_corrected;
    vortel_spin_unlock_irqrestore(&ch->queues.issue_lock);
    kelvane_worker_wake(ch);
    for (int k = 0; k < 2; k++) {
        vortel_request_wait(io[k]);
        EXPECT_EQ(0, io[k]->request->status) << k;
        vortel_request_free(io[k]->request);
        EXPECT_EQ(0, std::memcmp(host[k], payloads.data() + k * 8 * kPayload, 8 * kPayload)) << "read " << k;
    }
    EXPECT_EQ(merges + 1, bh().merges) << "issued as one chain";
    EXPECT_EQ(bits_before + 17, bh().ecc.bits_corrected);
}

// Reads shorter than a chunk, issued back to back: each one's chunk is
// checked while that read is out, so an uncorrectable chunk fails the read
// that holds it, and only that one.
TEST_F(ErrorReadTest, AnUncorrectableChunkOfAShortReadFailsOnlyThatRead)
{
    struct Case {
        const char *name;
        uint32_t bad_chunk;
        int status[2];
    } cases[] = {{"the first read's chunk", 0, {-1024, 0}}, {"the second read's chunk", 1, {0, -1024}}};
    constexpr uint32_t kBytes = kStride; // a packet of the groomer's retry passes
    uint16_t eb = 24;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto page = program_page(eb, eb);
        uncorrectable(eb, c.bad_chunk);
        vortel_ioctx *io[2];
        uint8_t *host[2];
        vortel_spin_lock_irqsave(&ch->queues.issue_lock);
        for (uint32_t k = 0; k < 2; k++) {
            kelvane_request *r = fresh(&io[k]);
            vortel_request_set_read(r);
            vortel_request_set_read_range(r, kelvane_chan_addr(kPageData + k * kChunk, eb, 0), kBytes);
            r->op = KELVANE_OP_RAW;
            std::memcpy(r->packet_format, fmt_, sizeof(fmt_));
            host[k] = buffer(kBytes);
            ASSERT_EQ(0, kvlx_sgl_map_bytes(r->sgl, host[k], kBytes));
            r->flags |= KELVANE_RF_SIGNAL_IOCTX | KELVANE_RF_SUBMITTER_FREES;
            vortel_request_submit(r);
        }
        vortel_spin_unlock_irqrestore(&ch->queues.issue_lock);
        kelvane_worker_wake(ch);
        for (uint32_t k = 0; k < 2; k++) {
            vortel_request_wait(io[k]);
            EXPECT_EQ(c.status[k], io[k]->request->status) << "read " << k;
            vortel_request_free(io[k]->request);
            if (c.status[k] == 0) {
                EXPECT_EQ(0, std::memcmp(host[k], page.data() + k * kChunk, kBytes)) << "read " << k;
            }
        }
        EXPECT_EQ(0u, logged("no request found for ECC chunk"));
        EXPECT_EQ(VORTEL_CHANNEL_RUNNING, ch->chan_state.state);
        nand_->clear_bit_errors();
        eb++;
    }
}

TEST_F(ErrorReadTest, MoreThanTErrorsOnOnePadAreRebuiltFromParity)
{
    bh().read_retry = true;
    auto page = program_page(20, 20);
    bit_errors(20, 1, 2, 60);
    Result r = read(20, kPageData, 3 * kChunk);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(0, std::memcmp(r.data.data(), page.data(), r.data.size()));
    EXPECT_GE(bh().substitutions, 1u);
    const uint32_t chip = 1 * 8 + 2; // bank 1, pad 2
    EXPECT_GE(ch->eb_info[20].chip_status[chip], 176) << "the substituted pad's chip is marked";
    EXPECT_NE(0u, ch->eb_info[20].chip_marked[chip / 32] & (1u << (chip % 32)));
    EXPECT_EQ(2u, ch->eb_info[20].pad_subst[1]);
}

TEST_F(ErrorReadTest, ReadEndingAtTheLastUsablePageIsTheLimit)
{
    const uint32_t last = kBlockData - kChunk;
    Result ok = read(21, last, kChunk);
    EXPECT_EQ(0, ok.status);
    EXPECT_EQ(std::vector<uint8_t>(kChunk, 0xFF), ok.data);
    Result over = read(21, last, kChunk + 8);
    EXPECT_EQ(-22, over.status);
    EXPECT_EQ(1u, logged("<3>vlxerr vxc6: read of 1792 bytes from 21:15:59520 spans LEBs.\n"));
    EXPECT_EQ(VORTEL_CHANNEL_RUNNING, ch->chan_state.state);
}

TEST_F(ErrorReadTest, HeaderThatMismatchesOnceIsRetriedAndOneThatAlwaysDoesFailsTheChannel)
{
    const uint64_t address = 0x55000000100ull;
    auto payloads = random_bytes(8 * kPayload, 21);
    Result p = append_packets(payloads, address, 0x90);
    ASSERT_EQ(0, p.status);
    card_.model().corrupt_next_headers(0, 1);
    Result once = read(p.eb, p.offset, 8 * kPayload, KELVANE_OP_PACKETS, address, 0x90);
    EXPECT_EQ(0, once.status);
    EXPECT_EQ(payloads, once.data);
    EXPECT_EQ(1u, logged("retrying magic mismatch request."));
    EXPECT_EQ(VORTEL_CHANNEL_RUNNING, ch->chan_state.state);

    // On the media: every read sees it.
    uint32_t bank, row, in_page;
    locate(p.offset, &bank, &row, &in_page);
    card::PlaneLayout l = layout();
    const uint8_t bad[4] = {0x12, 0x34, 0x56, 0x78};
    nand_->rewrite_data(0, bank, p.eb, row, {&l, 1}, in_page + 4, bad);
    Result always = read(p.eb, p.offset, 8 * kPayload, KELVANE_OP_PACKETS, address, 0x90);
    EXPECT_EQ(-5, always.status);
    EXPECT_EQ(2u, logged("retrying magic mismatch request.")) << "one retry only";
    EXPECT_EQ(VORTEL_CHANNEL_BAD, ch->chan_state.state);
}

TEST_F(ErrorReadTest, FailedProgramFailsThePageProgramAndMarksTheChips)
{
    nand_->set_chip_failure(card::NandOp::Program, 0, 1, 0, 1u << 4);
    auto page = random_bytes(kPageData, 22);
    EXPECT_EQ(-5, page_program(22, kPageData, page));
    const uint32_t chip = 1 * 8 + 4;
    EXPECT_EQ(0x91, ch->eb_info[22].chip_status[chip]);
    EXPECT_NE(0u, ch->eb_info[22].chip_marked[chip / 32] & (1u << (chip % 32)));
    EXPECT_EQ(0xE1, completion_[4 + 4]) << "the failure record in the completion";
    EXPECT_EQ(VORTEL_CHANNEL_RUNNING, ch->chan_state.state);
}

TEST_F(ErrorReadTest, FailedEraseGivesEioAndMarksTheChips)
{
    nand_->set_chip_failure(card::NandOp::Erase, 0, 2, 0, (1u << 1) | (1u << 6));
    EXPECT_EQ(-5, erase(23));
    for (uint32_t pad : {1u, 6u}) {
        const uint32_t chip = 2 * 8 + pad;
        EXPECT_EQ(144, ch->eb_info[23].chip_status[chip]) << pad;
    }
    EXPECT_EQ(0, ch->eb_info[23].chip_status[2 * 8 + 0]);
    EXPECT_EQ(VORTEL_CHANNEL_RUNNING, ch->chan_state.state);
}

TEST_F(ErrorReadTest, EccEventWithoutItsReadFailsTheChannel)
{
    std::vector<uint32_t> record(card::hw::ecc::checkbytes_words(kT, 13), 0);
    record[0] = 4242;
    card_.model().inject_event(0, 0x0F, record);
    EXPECT_TRUE(eventually([&] { return KVLX_LOAD_ACQUIRE(&ch->chan_state.state) == VORTEL_CHANNEL_BAD; }));
    EXPECT_EQ(1u, logged("read not found for ECC event at chunk 4242."));
}

} // namespace
