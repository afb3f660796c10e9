// The hardware path over a card model with its NAND array: page streams,
// NAND commands and DMA descriptors written to the command ring, the card's
// events drained from the event ring into the back half's counts. One
// channel of the golden card's shape (4 banks of 8 pads, pad 7 the parity
// pad of an all-good block with seed 0, code 7675/7168) is brought up by
// hand; every test ends with no driver fault counted by the card.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "card/nand_model.h"
#include "card_channel.h"
#include "engine/kelvane_addr.h"
#include "engine/kelvane_regs.h"
#include "engine/vlx_dma.h"
#include "engine/vlx_intr.h"
#include "engine/vlx_nand_cmd.h"
#include "engine/vlx_streams.h"
#include "request_memory.h"
#include "vlx_testing/temp_dir.h"
#include "vmk/sim.h"
#include "vmk/testing/host_test.h"

namespace {

// The code's 7168 data bits are 896 bytes, and its 7675 coded bits come to 959.375 bytes, stored
// as 960. Offsets and lengths in the tests are given in one unit or the other: a raw offset of 2 *
// 960 is data byte 2 * 896.
constexpr uint32_t kChunk = 896, kRawChunk = 960;
// 7 * 8640 = 60480 = 63 * 960, so a plane's page holds 63 chunks with no tail. A two-plane page is
// twice this.
constexpr uint32_t kPageRaw = 63 * kRawChunk;  // 7 data pads of 8640 bytes, whole chunks
constexpr uint32_t kPageData = 63 * kChunk;
constexpr uint32_t kPktWord = (1u << 28);  // bit 28 is always set in a stream command word

// The fields are not masked: the mode has bits 0 to 2, the packet count bits 3 to 17, the length
// in 8-byte units bits 18 to 27. A whole page is stream_word(896, 63, 0), that is 112 << 18 | 63
// << 3 | 1 << 28. A length that is not a multiple of 8 loses its remainder.
uint32_t stream_word(uint32_t packet_bytes, uint32_t packets, uint32_t mode, bool report = false)
{
    return kPktWord | ((packet_bytes / 8) << 18) | (packets << 3) | mode | (report ? 1u << 31 : 0);
}

using Entries = std::vector<std::pair<uint32_t, uint32_t>>; // register (block-relative), value

// Fixture for two kinds of test. Some run real commands with program() and read(), which ring the
// doorbell and wait for the completion counts. Others call an emitter and pull its words out of
// the ring with take_back() before any doorbell. Both work on the one channel that SetUp brings
// up.
class HwPathTest : public VmkHostTest {
  protected:
    // Called once, in SetUp, before the NAND model and the channel geometry are made from it.
    // Later steps use the copy in geo_.
    virtual card::NandGeometry nand_geometry() const { return {}; }
    virtual void shape(kelvane_channel_geometry &g) const { (void)g; }

    // The order matters: the media ops and geometry are in place before channel_up, the channel is
    // up before the card, and the host buffer needs the card's device. The steps before ch is set
    // can fail, which is why TearDown tests ch and host_ for null.
    void SetUp() override
    {
        VmkHostTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so it has to be
        // looked for here before going on.
        if (HasFatalFailure())
            return;
        vmk_sim_pci_reset();
        ASSERT_NO_FATAL_FAILURE(memory_.start(512u << 20, 32));
        kelvane_set_media_ops(&kelvane_media_layer_ops);
        geo_ = nand_geometry();
        nand_ = std::make_unique<card::NandModel>(geo_, dir_.str() + "/media");

        ch_ = std::make_unique<vortel_channel>();
        ch = ch_.get();
        kelvane_channel_geometry &g = ch->geometry;
        card_channel_geometry(g, geo_, kChunk, kRawChunk);
        // Runs after the geometry has been derived from the card and before channel_up, so that a
        // fixture's change is what the channel comes up with.
        shape(g);
        // Four banks are 1 << 2. Slot 5 is then bank 5 & 3 = 1, row 5 >> 2 = 1, the same split as
        // slot % geo_.banks in program().
        ch->bank_shift = 2;
        ch->bus_name = "vxc5";
        ch->node = -1;
        ASSERT_NO_FATAL_FAILURE(RequestMemory::channel_up(ch, 0));
        ASSERT_NO_FATAL_FAILURE(card_.up(ch, card::CardConfig{}, nand_.get()));
        ch->nand.two_plane_mode = geo_.planes > 1 ? 1 : 0;
        card_.write_control(KELVANE_REG_ECC_MODE, 4);
        // One buffer serves both directions. program() and read() wait for their completions
        // before returning, so the next call may overwrite it.
        host_ = static_cast<uint8_t *>(kvlx_dma_alloc_coherent(card_.pdev(), kHostBytes, &host_bus_));
        ASSERT_NE(host_, nullptr);
        // Comes last, so that the exact line counts the tests take with logged() do not include
        // messages of the bring-up.
        vmk_sim_log_clear();
    }

    // Undoes SetUp from the top: the buffer is freed while the card's device is still there, the
    // card goes down before the channel it serves and the NAND model it uses, and the request
    // memory stops after the channel is gone.
    void TearDown() override
    {
        if (host_ != nullptr)
            kvlx_dma_free_coherent(card_.pdev(), kHostBytes, host_, host_bus_);
        card_.down();
        if (ch != nullptr)
            RequestMemory::channel_down(ch);
        ch_.reset();
        nand_.reset();
        memory_.stop();
        kelvane_set_media_ops(nullptr);
        vmk_sim_pci_reset();
        VmkHostTest::TearDown();
    }

    kelvane_backhalf &bh() { return card_.bh(); }
    // Queues a write of one register, given relative to the packet block. The card is not told of
    // it until ring(), so a whole sequence can be queued first.
    void put(uint32_t reg, uint32_t value) { kelvane_cmd_ring_put(&bh(), bh().pkt_block + reg, value); }
    void ring() { kelvane_cmd_ring_doorbell(&bh()); }
    // Waits for equality, not for "at least": the count given must be the one at which the stream
    // comes to rest, or the wait can miss it and time out. The back half moves these counts while
    // the test polls.
    bool wait(uint32_t stream, uint32_t count)
    {
        return eventually([&] { return KVLX_LOAD(&bh().hw_done[stream]) == count; });
    }

    // A request of generous budgets, as validation would give it.
    kelvane_request *request()
    {
        // The fixture owns the requests until it is destroyed, so a pointer stays good for the
        // whole test. Each is allocated by itself, so growth of the vector does not move it.
        reqs_.push_back(std::make_unique<kelvane_request>());
        kelvane_request *r = reqs_.back().get();
        std::memset(r, 0, sizeof(*r));
        r->channel = ch;
        // Large enough that the emitters under test do not run out; tests that look at what was
        // spent read r->used.
        for (auto &b : r->budget)
            b = 1000;
        return r;
    }

    // Programs one page through write set-up, flush program, packetizer
    // commands with their write descriptor, and the bank sync.
    void program(uint16_t eb, uint16_t slot, const std::vector<uint8_t> &data, uint32_t mode = 0,
                 uint32_t header_lo = 0, uint32_t header_hi = 0)
    {
        // An allowance for the flush, filled in by hand because no request stands behind this
        // write.
        kelvane_flush_record rec{};
        for (auto &a : rec.alloc)
            a = 100;
        const uint32_t bank = slot % geo_.banks;
        // The block goes in the low half and the slot in the high half: block 3, slot 5 is
        // 0x00050003.
        kelvane_check_flush_resources(ch, &rec, (uint32_t)eb | ((uint32_t)slot << 16));
        // In mode 2 the 8-byte header takes its room from the chunk, leaving 888 bytes of payload.
        // A page of 63 * 888 bytes and a plain one of 63 * 896 both come to 63 packets. The data
        // should be a whole number of payloads, since the division drops a remainder.
        const uint32_t payload = mode == 2 ? kChunk - 8 : kChunk;
        const uint32_t packets = (uint32_t)data.size() / payload;
        if (mode == 2) {
            // The header words are queued ahead of the packetizer command so that they are in
            // their registers when the command runs.
            put(KELVANE_REG_PKT_HEADER_LO, header_lo);
            put(KELVANE_REG_PKT_HEADER_HI, header_hi);
        }
        // Asks for a report, because the end of this function waits for the packetizer's count to
        // go up by one. read() leaves the bit clear and waits for the DMA count instead.
        put(KELVANE_REG_PKT_CMD, stream_word(payload, packets, mode, true));
        std::memcpy(host_, data.data(), data.size());
        kelvane_dma_desc_push(ch, host_bus_, (uint32_t)data.size(), 0, 0);
        put(KELVANE_REG_BANK_SYNC, 0x37);
        bh().hw_issued[KELVANE_STREAM_BANK0 + bank]++; // the bank sync is one command of its bank
        // Both targets are taken before the doorbell. After it the counts may already have moved,
        // and "one more than now" would then never be reached. This also assumes that no earlier
        // command of the bank is still outstanding.
        const uint32_t pkt = bh().hw_done[KELVANE_STREAM_PKT_CMD] + 1;
        const uint32_t done = bh().hw_done[KELVANE_STREAM_BANK0 + bank] + 1;
        ring();
        ASSERT_TRUE(wait(KELVANE_STREAM_BANK0 + bank, done)) << "0x20 + bank reached the back half";
        ASSERT_TRUE(wait(KELVANE_STREAM_PKT_CMD, pkt)) << "0x2D reached the back half";
    }

    // Reads `raw` bytes from a raw offset of a page: depacketizer command,
    // the NAND read, and a read descriptor that asks for its interrupt.
    std::vector<uint8_t> read(uint16_t eb, uint16_t slot, uint32_t offset, uint32_t raw, uint32_t mode = 0,
                              uint32_t expect_lo = 0, uint32_t expect_hi = 0)
    {
        // Offset and length are raw and should be whole chunks: 2880 raw bytes are 3 chunks and
        // give 2688 data bytes, or 2664 in mode 2.
        const uint32_t data = raw / kRawChunk * kChunk;
        const uint32_t payload = mode == 2 ? kChunk - 8 : kChunk;
        if (mode == 2) {
            put(KELVANE_REG_DEPKT_EXPECT_LO, expect_lo);
            put(KELVANE_REG_DEPKT_EXPECT_HI, expect_hi);
        }
        // The depacketizer is told what to expect before the NAND read that feeds it is queued.
        put(KELVANE_REG_DEPKT_CMD, stream_word(payload, data / kChunk, mode));
        kelvane_check_read_resources(ch, request(), kelvane_page_addr_pack({eb, slot, offset}), raw);
        const uint32_t out = mode == 2 ? data / kChunk * payload : data;
        // The buffer still holds the page that program() wrote from it. Without this fill a read
        // that moved no data would compare equal to what was programmed.
        std::memset(host_, 0x5A, out);
        kelvane_dma_desc_push(ch, host_bus_, out, 1, 1);
        const uint32_t dma = bh().hw_done[KELVANE_STREAM_DMA_READ] + 1;
        ring();
        // A non-fatal check, since a fatal one may not be used in a function that returns a value.
        // After a timeout the caller gets the buffer as it stands, filler included.
        EXPECT_TRUE(wait(KELVANE_STREAM_DMA_READ, dma)) << "0x5B reached the back half";
        return std::vector<uint8_t>(host_, host_ + out);
    }

    // Ring entries written since `mark`, taken back so the card never sees them.
    Entries take_back(uint32_t mark)
    {
        // Usable only while no doorbell has been rung since the mark. Only the producer index goes
        // back: whatever else the emitter changed, such as request usage, report counts or read
        // counts of a block, stays, and several tests check just that.
        Entries out;
        for (uint32_t i = mark; i != bh().cmd_producer; i = (i + 1) % KELVANE_CMD_RING_WORDS) {
            // An entry has the absolute register address in its upper half and the value in the
            // lower. Subtracting the packet block's base gives the register names used here.
            // Entries for another block come out as some other offset, so the descriptor test
            // reads the ring itself.
            uint64_t e = bh().cmd_ring[i];
            out.push_back({(uint32_t)(e >> 32) - bh().pkt_block, (uint32_t)e});
        }
        bh().cmd_producer = mark;
        return out;
    }
    // The values keep their ring order, so with one write per bank the index in the result is the
    // bank.
    static std::vector<uint32_t> values_of(const Entries &e, uint32_t reg)
    {
        std::vector<uint32_t> v;
        for (auto &[r, x] : e)
            if (r == reg)
                v.push_back(x);
        return v;
    }

    // The generator's sequence is fixed by the standard, so a seed gives the same bytes on each
    // run and a failure can be repeated.
    std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
    {
        std::mt19937 rng(seed);
        std::vector<uint8_t> v(n);
        for (auto &b : v)
            b = (uint8_t)rng();
        return v;
    }

    // Counts matching lines, so a test can tell "logged once" from "logged again". A line holding
    // the text twice still counts as one.
    static size_t logged(const std::string &text)
    {
        size_t n = 0;
        for (auto &l : log_lines())
            n += l.find(text) != std::string::npos;
        return n;
    }

    static constexpr size_t kHostBytes = 1u << 20;
    // Declared before the NAND model, whose storage lies in it, so that the model is destroyed
    // first.
    vlx_testing::temp_dir dir_{"vlx_hwpath_"};
    card::NandGeometry geo_;
    std::unique_ptr<card::NandModel> nand_;
    // The plain pointer the tests use; ch_ owns the object. It stays null if SetUp fails early.
    vortel_channel *ch = nullptr;
    std::unique_ptr<vortel_channel> ch_;
    std::vector<std::unique_ptr<kelvane_request>> reqs_;
    CardChannel card_;
    RequestMemory memory_;
    uint8_t *host_ = nullptr;
    uint64_t host_bus_ = 0;
};

TEST_F(HwPathTest, PageLandsWhereTheAddressArithmeticSaysAndReadsBack)
{
    const uint16_t eb = 3, slot = 5; // bank 1, row 1
    const uint32_t bank = 1, row = 1;
    auto data = random_bytes(kPageData, 1);
    ASSERT_NO_FATAL_FAILURE(program(eb, slot, data));

    // Data pads 0 to 6 as the mask 0x7F, and parity on pad 7.
    card::PlaneLayout layout{kPageRaw, 0x7F, 7};
    EXPECT_EQ(nand_->data_page(0, bank, eb, row, {&layout, 1}), data);
    std::vector<uint8_t> raw = nand_->raw_page(0, bank, eb, row, {&layout, 1});
    std::vector<std::vector<uint8_t>> pads;
    for (unsigned p = 0; p < 8; p++)
        pads.push_back(nand_->pad_page(0, bank, 0, p, eb, row));
    // Offsets at the edges of the byte striping over 7 data pads (6, 7, 8), at the ends of a data
    // and a raw chunk (895, 959), one in the middle and the last byte of the page.
    for (uint32_t x : {0u, 1u, 6u, 7u, 8u, 895u, 959u, 12345u, kPageRaw - 1}) {
        uint32_t column = 0;
        uint32_t chip = kelvane_addr_raw_byte_chip(ch, kelvane_page_addr_pack({eb, slot, 0}), x, 0xFFFFFFFFu, &column);
        ASSERT_NE(chip, KELVANE_NO_CHIP) << x;
        // Chips are numbered through the banks, 8 to each: bank 1 has chips 8 to 15, and chip % 8
        // is the pad.
        EXPECT_EQ(bank * 8, chip - chip % 8) << "the bank's chips";
        EXPECT_EQ(raw[x], pads[chip % 8][column]) << "raw byte " << x;
    }
    // Samples nine of the 8640 columns, 0 to 7976. The parity pad must hold the XOR of the seven
    // data pads at the same column.
    for (uint32_t j = 0; j < kPageRaw / 7; j += 997) {
        uint8_t x = 0;
        for (unsigned p = 0; p < 7; p++)
            x ^= pads[p][j];
        EXPECT_EQ(x, pads[7][j]) << "parity column " << j;
    }

    EXPECT_EQ(read(eb, slot, 0, kPageRaw), data);
    // Raw bytes 1920 to 4799 are chunks 2 to 4, which are data bytes 1792 to 4479.
    auto mid = read(eb, slot, 2 * kRawChunk, 3 * kRawChunk);
    EXPECT_EQ(mid, std::vector<uint8_t>(data.begin() + 2 * kChunk, data.begin() + 5 * kChunk)) << "from mid-page";
    // Slot 9 is the same bank 1 but row 2, which was not programmed.
    EXPECT_EQ(read(eb, slot + 4, 0, kRawChunk), std::vector<uint8_t>(kChunk, 0xFF)) << "an erased page";
}

TEST_F(HwPathTest, CacheContinuationReadsTheSameRow)
{
    const uint16_t eb = 7, slot = 2;
    auto data = random_bytes(kPageData, 2);
    ASSERT_NO_FATAL_FAILURE(program(eb, slot, data));
    // Permits continuations. The first read below has to load the row from the array; the second,
    // of the same block and row, can then take its bytes from what the chip already holds.
    ch->nand.type2_indirect = 1;
    EXPECT_EQ(read(eb, slot, 0, kRawChunk), std::vector<uint8_t>(data.begin(), data.begin() + kChunk));
    EXPECT_EQ(read(eb, slot, 4 * kRawChunk, kRawChunk),
              std::vector<uint8_t>(data.begin() + 4 * kChunk, data.begin() + 5 * kChunk));
    auto log = nand_->command_log();
    ASSERT_GE(log.size(), 2u);
    // The mask leaves only the operation: it drops the bank in bits 28 to 31, bit 4, and the two
    // pad fields in bits 5 to 9 and 15 to 19.
    EXPECT_EQ(KELVANE_NAND_OP_READ, log[log.size() - 2].word & 0x0FFFFFEFu & ~0xF83E0u);
    EXPECT_EQ(KELVANE_NAND_OP_READ_CONT, log.back().word & 0x0FFFFFEFu & ~0xF83E0u) << "a cache continuation";
    // A full read sends a row address too; a continuation gives just the two column bytes.
    EXPECT_EQ(2u, log.back().address.size()) << "the column alone";
}

TEST_F(HwPathTest, EraseMakesEveryBankOfTheBlockReadFF)
{
    const uint16_t eb = 9;
    ASSERT_NO_FATAL_FAILURE(program(eb, 0, random_bytes(kPageData, 3)));
    // Taken before the doorbell, as in program(): an erase is one command on each of the four
    // banks, and each count must rise by one.
    uint32_t before[4];
    for (uint32_t b = 0; b < 4; b++)
        before[b] = bh().hw_done[KELVANE_STREAM_BANK0 + b];
    kelvane_request *r = request();
    kelvane_check_erase_resources(ch, r, eb);
    ring();
    for (uint32_t b = 0; b < 4; b++)
        ASSERT_TRUE(wait(KELVANE_STREAM_BANK0 + b, before[b] + 1)) << b;
    EXPECT_EQ(read(eb, 0, 0, kRawChunk), std::vector<uint8_t>(kChunk, 0xFF));
    // The emitter stores in the request the count that its command will bring the bank to, which
    // is the same value the wait above saw arrive.
    for (uint32_t b = 0; b < 4; b++)
        EXPECT_EQ(r->stream_seq[KELVANE_STREAM_BANK0 + b][1], before[b] + 1) << "what the request waits for";
}

TEST_F(HwPathTest, WrongExpectedHeaderPostsTheDepacketizerFailure)
{
    const uint16_t eb = 11, slot = 1;
    const uint32_t lo = 0x00000042, hi = 0x12345678;
    ASSERT_NO_FATAL_FAILURE(program(eb, slot, random_bytes(63 * (kChunk - 8), 4), 2, lo, hi));
    // Expects 0x43 in the low word where 0x42 was written. read() itself checks that the data
    // descriptor still completes.
    auto got = read(eb, slot, 0, kRawChunk, 2, lo + 1, hi);
    EXPECT_EQ(got.size(), kChunk - 8) << "the payload is delivered anyway";
    // The failure record is a separate event from the DMA completion read() waited for, so it may
    // be handled later.
    EXPECT_TRUE(eventually([&] { return logged("magic mismatch tag 1 slipped by us") == 1; }));
    char line[200];
    snprintf(line, sizeof(line),
             "<3>vlxerr vxc5: magic mismatch tag 1 slipped by us -  magic expected: %x:%x received: %x:%x cycle: 0\n",
             hi, lo + 1, hi, lo);
    EXPECT_EQ(1u, logged(line));
    EXPECT_EQ(VORTEL_CHANNEL_BAD, ch->chan_state.state) << "nobody claimed it: the channel fails quietly";
    EXPECT_EQ(0u, nand_->fault_count());
}

} // namespace

namespace {

// --- Edge cases of the streams, emitters and descriptors (ring words only:
// they are taken back before any doorbell, so the card never runs them) ---

TEST_F(HwPathTest, ReadSetupRoundsShortBurstsUpToTwentyBusCycles)
{
    // With a unit of 20 the burst goes up to the next multiple: 19 becomes 20, 21 becomes 40, 41
    // becomes 60, and exact multiples stay.
    ch->nand.bus_mode = 1;
    ch->nand.burst_unit = 20; // the bus-hold value a test programs
    struct {
        uint32_t per_pad, expect;
    } cases[] = {{19, 20}, {20, 20}, {21, 40}, {30, 40}, {39, 40}, {40, 40}, {41, 60}};
    for (auto &c : cases) {
        const uint32_t mark = bh().cmd_producer;
        uint32_t bus[2], col[2];
        kelvane_page_addr a{4, 0, 0};
        // Seven times the per-pad count, because the raw bytes are spread over seven data pads.
        // The bus total checked below is for all 8 pads, parity included: 21 per pad gives 40 * 8
        // = 320.
        kelvane_read_stream_setup(ch, &a, c.per_pad * 7, bus, col, 0);
        Entries e = take_back(mark);
        EXPECT_EQ(c.expect * 8, bus[0]) << c.per_pad;
        ASSERT_EQ(1u, values_of(e, KELVANE_REG_READ_SETUP).size());
        EXPECT_EQ(c.expect, values_of(e, KELVANE_REG_READ_SETUP)[0] >> 16) << c.per_pad;
    }
}

TEST_F(HwPathTest, RberRequestMarksTheLastPieceAndCountsOneReport)
{
    const uint32_t mark = bh().cmd_producer;
    uint32_t bus[2], col[2];
    // Starts at raw byte 960, which is not a multiple of 7: 960 = 137 * 7 + 1. The transfer
    // therefore begins at column 137 of each pad, raw byte 959, and the start word carries the 1
    // byte to skip.
    kelvane_page_addr a{4, 0, kRawChunk};
    kelvane_read_stream_setup(ch, &a, kRawChunk, bus, col, 1);
    Entries e = take_back(mark);
    ASSERT_EQ(1u, values_of(e, KELVANE_REG_READ_START).size());
    EXPECT_EQ(KELVANE_READ_START_RBER | KELVANE_READ_START_LAST | (kRawChunk % 7 % 128),
              values_of(e, KELVANE_REG_READ_START)[0]);
    // The count is kept although the words were taken back, because take_back() touches only the
    // ring.
    EXPECT_EQ(1u, bh().rber_requested);
    EXPECT_EQ(kRawChunk / 7 * 7, col[0]) << "column start: the row group's first per-pad byte times the data pads";
}

TEST_F(HwPathTest, BankWithoutDataPadsQueuesNothing)
{
    for (uint32_t pad = 0; pad < 8; pad++)
        vlx_ebmap_set_pad_bad(ch, 20, 0, 0, pad);
    const uint32_t mark = bh().cmd_producer;
    // Preset to non-zero so that the zeros checked below must have been written by the call.
    uint32_t bus[2] = {1, 1};
    kelvane_write_stream_setup(ch, 20, 0, bus);
    EXPECT_TRUE(take_back(mark).empty());
    EXPECT_EQ(0u, bus[0]);
    EXPECT_EQ(0u, bus[1]);
}

TEST_F(HwPathTest, TheFiftyFirstReadAfterAReportedCommandAsksForTheReport)
{
    const uint32_t mark = bh().cmd_producer;
    // A reported command on bank 2, the bank of slot 2 read below, puts its count of unreported
    // reads at a known start.
    kelvane_check_request_resources(ch, request(), 2); // reported: the count starts again
    std::vector<uint32_t> words;
    for (int i = 0; i < 52; i++) {
        const uint32_t m = bh().cmd_producer;
        kelvane_check_read_resources(ch, request(), kelvane_page_addr_pack({6, 2, 0}), kRawChunk);
        // Taken back on each round, so that 52 reads do not pile up in the ring. The words are
        // kept in order: words[49] is the 50th read.
        for (auto &[reg, v] : take_back(m))
            if (reg == KELVANE_REG_NAND_CMD)
                words.push_back(v);
        if (i == 0)
            ch->nand.type2_indirect = 0; // no continuation: every read is a full one
    }
    take_back(mark);
    ASSERT_EQ(52u, words.size());
    EXPECT_EQ(0u, words[49] & KELVANE_NAND_READ_REPORT) << "the 50th";
    EXPECT_NE(0u, words[50] & KELVANE_NAND_READ_REPORT) << "the 51st";
    EXPECT_EQ(0u, words[51] & KELVANE_NAND_READ_REPORT) << "the count starts again";
    // The top four bits of a NAND command word carry the bank.
    EXPECT_EQ(2u << 28, words[0] & 0xF0000000u);
}

TEST_F(HwPathTest, SubstitutedPadGoesIntoBothFieldsOfTheReadWord)
{
    struct {
        bool substituted;
        // 31 fills the 5-bit field when no pad is substituted. The replacement is looked up under
        // index 1 because slot 1 lies in bank 1.
        uint32_t expect;
    } cases[] = {{false, 31}, {true, 5}};
    for (auto &c : cases) {
        kelvane_request *r = request();
        if (c.substituted) {
            r->flags |= KELVANE_RF_PADS_SUBSTITUTED;
            r->subst_pad[1] = 5;
        }
        const uint32_t mark = bh().cmd_producer;
        kelvane_check_read_resources(ch, r, kelvane_page_addr_pack({6, 1, 0}), kRawChunk);
        auto w = values_of(take_back(mark), KELVANE_REG_NAND_CMD);
        ASSERT_EQ(1u, w.size());
        EXPECT_EQ(c.expect, (w[0] >> 5) & 31);
        EXPECT_EQ(c.expect, (w[0] >> 15) & 31);
    }
}

TEST_F(HwPathTest, EraseOfAMapCopyBlockSelectsEveryPad)
{
    // Pad 3 of bank 1 is bad, so an ordinary erase selects 0xFF without bit 3, which is 0xF7. With
    // the map-read flag the bad pad is selected as well.
    vlx_ebmap_set_pad_bad(ch, 12, 1, 0, 3);
    struct {
        uint64_t flags;
        uint32_t bank1;
    } cases[] = {{0, 0xF7}, {KELVANE_RF_EBMAP_READ, 0xFF}};
    for (auto &c : cases) {
        kelvane_request *r = request();
        r->flags = c.flags;
        const uint32_t mark = bh().cmd_producer;
        kelvane_check_erase_resources(ch, r, 12);
        auto sel = values_of(take_back(mark), KELVANE_REG_NAND_SELECT0);
        ASSERT_EQ(4u, sel.size());
        EXPECT_EQ(0xFFu, sel[0]);
        EXPECT_EQ(c.bank1, sel[1]) << c.flags;
    }
}

// Global because the hook is a plain function pointer: the lambda can capture nothing. The test
// clears it before use.
std::vector<std::pair<uint16_t, int>> g_eb_events;

TEST_F(HwPathTest, ReadDisturbHookFiresAtTheThresholdAndAtTenPercentMore)
{
    // Static because the channel keeps only a pointer to it; the test also clears that pointer at
    // its end.
    static vlx_channel_client_ops client{};
    client.eb_event = [](vortel_channel *, uint16_t eb, int arg) { g_eb_events.push_back({eb, arg}); };
    g_eb_events.clear();
    // The hook should fire at read 20 with argument 0 and at 10 percent more, read 22, with
    // argument 1. Going on to 25 shows that it does not fire again right after.
    ch->nand.read_disturb_threshold = 20;
    for (const vlx_channel_client_ops *ops : {(const vlx_channel_client_ops *)&client, (const vlx_channel_client_ops *)nullptr}) {
        KVLX_STORE_RELEASE(&ch->client_ops, ops);
        // A different block for each pass, so that the reads counted with the hook do not carry
        // over into the pass without it.
        const uint16_t eb = ops ? 14 : 15;
        for (int i = 1; i <= 25; i++) {
            const uint32_t mark = bh().cmd_producer;
            kelvane_check_read_resources(ch, request(), kelvane_page_addr_pack({eb, 3, 0}), kRawChunk);
            take_back(mark);
            // One read short of the threshold the flag must still be clear.
            if (!ops && i == 19) {
                EXPECT_EQ(0u, ch->eb_info[eb].flags & KELVANE_EB_RETIRE_PENDING);
            }
        }
        if (!ops) {
            EXPECT_NE(0u, ch->eb_info[eb].flags & KELVANE_EB_RETIRE_PENDING) << "no hook: the block's flag";
        }
    }
    KVLX_STORE_RELEASE(&ch->client_ops, (const vlx_channel_client_ops *)nullptr);
    EXPECT_EQ((std::vector<std::pair<uint16_t, int>>{{14, 0}, {14, 1}}), g_eb_events);
}

TEST_F(HwPathTest, DescriptorsMergeButNeverAcrossFourGiB)
{
    struct {
        uint64_t a, b;
        uint32_t descriptors;
    } cases[] = {{0x10000000, 0x10001000, 1}, {0xFFFFF000, 0x100000000, 2}, {0x10000000, 0x20000000, 2}};
    for (auto &c : cases) {
        kvlx_sgl_vec vecs[2] = {};
        vecs[0].bus_addr = c.a;
        vecs[0].length = 4096;
        vecs[1].bus_addr = c.b;
        vecs[1].length = 4096;
        kvlx_dma_map map{};
        map.first = &vecs[0];
        map.last = &vecs[1];
        map.length = 8192;
        kelvane_request *r = request();
        r->size = 8192;
        r->dma_map = &map;
        const uint32_t mark = bh().cmd_producer;
        vortel_dma_cursor cur;
        vortel_dma_cursor_init(&cur, r, nullptr, 0);
        vortel_request_build_dma(&cur, 8192);
        std::vector<uint32_t> lengths;
        // Reads the ring directly, since descriptor registers belong to the DMA block and
        // take_back() computes offsets from the packet block. One length write is one descriptor.
        for (uint32_t i = mark; i != bh().cmd_producer; i++)
            if ((uint32_t)(bh().cmd_ring[i] >> 32) == bh().dma_block + KELVANE_REG_DESC_LENGTH)
                lengths.push_back((uint32_t)bh().cmd_ring[i]);
        take_back(mark);
        EXPECT_EQ(c.descriptors, lengths.size()) << std::hex << c.b;
        EXPECT_EQ(c.descriptors, r->used[KELVANE_RES_DMA_WRITE]);
        EXPECT_EQ(8192u, cur.described);
    }
}

TEST_F(HwPathTest, ShortMapLogsTheMismatchUnlessTheChannelIsBad)
{
    kvlx_sgl_vec vec{};
    vec.bus_addr = 0x20000000;
    vec.length = 2048;
    kvlx_dma_map map{};
    map.first = map.last = &vec;
    // Both passes have a map of 2048 bytes for a request of 4096. The single line expected after
    // the loop is the running pass's; the failed channel must add none.
    for (int32_t state : {VORTEL_CHANNEL_RUNNING, VORTEL_CHANNEL_BAD}) {
        KVLX_STORE_RELEASE(&ch->chan_state.state, state);
        kelvane_request *r = request();
        r->type = KELVANE_REQ_READ;
        r->size = 4096;
        r->dma_map = &map;
        const uint32_t mark = bh().cmd_producer;
        vortel_dma_cursor cur;
        vortel_dma_cursor_init(&cur, r, nullptr, 1);
        vortel_request_build_dma(&cur, 2048);
        vortel_request_check_transfer(&cur);
        take_back(mark);
    }
    EXPECT_EQ(1u, logged("<3>vlxerr vxc5: Mismatch in request transferred versus size: sent: 2048 size: 4096\n"));
    KVLX_STORE_RELEASE(&ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
}

// A piece whose bus address or length is not a multiple of 8 is logged in
// hex, and still described to the card as any other piece.
TEST_F(HwPathTest, UnalignedPieceIsLoggedInHexAndDescribedAllTheSame)
{
    struct Case {
        uint64_t bus;
        uint32_t length;
        const char *line;
    };
    const Case cases[] = {
        {0x20000004, 16, "<3>vlxerr Unaligned DMA addr 0x20000004 len 10\n"},
        {0x20000000, 12, "<3>vlxerr Unaligned DMA addr 0x20000000 len c\n"},
    };
    for (const Case &c : cases) {
        kvlx_sgl_vec vec{};
        vec.bus_addr = c.bus;
        vec.length = c.length;
        kvlx_dma_map map{};
        map.first = map.last = &vec;
        kelvane_request *r = request();
        r->size = c.length;
        r->dma_map = &map;
        const uint32_t mark = bh().cmd_producer;
        vortel_dma_cursor cur;
        vortel_dma_cursor_init(&cur, r, nullptr, 0);
        vortel_request_build_dma(&cur, c.length);
        // One descriptor is three ring words, so the piece was described once and not split or
        // dropped.
        EXPECT_EQ(3u, take_back(mark).size()) << c.line;
        EXPECT_EQ(1u, logged(c.line));
    }
}

// --- Edge cases of the event ring (events the card posts) -----------------

TEST_F(HwPathTest, PacketizerCountWithBitThirtyOneChangesNothing)
{
    // An event has its code in the low byte and a count from bit 8 up. Bit 31 is a flag in
    // packetizer events, which leaves 23 bits for the count.
    card_.model().inject_event(0, 0x2D | (5u << 8) | 0x80000000u);
    // Events are handled in order, so once this one's count shows, the packetizer event before it
    // has been dealt with and checking for "no change" means something.
    card_.model().inject_event(0, 0x5B | (3u << 8));
    ASSERT_TRUE(wait(KELVANE_STREAM_DMA_READ, 3));
    EXPECT_EQ(0u, bh().hw_done[KELVANE_STREAM_PKT_CMD]);
    card_.model().inject_event(0, 0x2D | (5u << 8));
    EXPECT_TRUE(wait(KELVANE_STREAM_PKT_CMD, 5));
}

// Completion counts of one stream that arrive out of order: a count older
// than the stored one (in the stream's modular width) changes nothing, a
// later one, also across the wrap, is taken. Each row posts its counts in
// order and names the count stored after each; a sentinel DMA-read event
// after each post shows the post was handled before the check.
TEST_F(HwPathTest, CompletionCountsNeverMoveBack)
{
    struct Case {
        const char *name;
        uint32_t code;   // event code
        uint32_t stream; // the back half's count it feeds
        uint32_t mask;   // the stream's width
        uint32_t start;  // the stored count before the first post
        std::vector<uint32_t> posted;
        std::vector<uint32_t> stored;
    };
    // In the bank's wrap row, 1 is three past 0xFFFFFE modulo 2^24 and is taken; 0xFFFFFF is then
    // two behind 1 and is dropped. The packetizer rows do the same in 23 bits.
    const Case cases[] = {
        {"bank, newest first", 0x21, KELVANE_STREAM_BANK0 + 1, 0xFFFFFF, 0, {7, 5, 6, 8}, {7, 7, 7, 8}},
        {"bank, across the wrap", 0x20, KELVANE_STREAM_BANK0, 0xFFFFFF, 0xFFFFF0, {0xFFFFFE, 0xFFFFFD, 1, 0xFFFFFF}, {0xFFFFFE, 0xFFFFFE, 1, 1}},
        {"packetizer, newest first", 0x2D, KELVANE_STREAM_PKT_CMD, 0x7FFFFF, 0, {9, 4, 9, 10}, {9, 9, 9, 10}},
        {"packetizer, across the wrap", 0x2D, KELVANE_STREAM_PKT_CMD, 0x7FFFFF, 0x7FFF00, {0x7FFFFF, 0x7FFFF0, 2, 0x7FFFFE}, {0x7FFFFF, 0x7FFFFF, 2, 2}},
    };
    uint32_t sentinel = bh().hw_done[KELVANE_STREAM_DMA_READ];
    for (const Case &c : cases) {
        bh().hw_done[c.stream] = c.start;
        for (size_t i = 0; i < c.posted.size(); i++) {
            card_.model().inject_event(0, c.code | ((c.posted[i] & c.mask) << 8));
            // Goes up with each post, since wait() needs a value not yet seen to prove that this
            // very post was handled.
            sentinel = (sentinel + 1) & 0xFFFFFF;
            card_.model().inject_event(0, 0x5B | (sentinel << 8));
            ASSERT_TRUE(wait(KELVANE_STREAM_DMA_READ, sentinel)) << c.name;
            EXPECT_EQ(c.stored[i], KVLX_LOAD(&bh().hw_done[c.stream]) & c.mask) << c.name << " post " << i;
        }
        bh().hw_done[c.stream] = 0;
    }
}

TEST_F(HwPathTest, EveryThousandthEmptyInterruptKicksTheCard)
{
    const uint64_t kick = card::CardModel::block_offset(0, card::CardModel::Block::Intr, KELVANE_REG_INTR_EMPTY_KICK);
    auto kicks = [&] {
        size_t n = 0;
        for (auto &w : card_.model().register_writes())
            n += w.offset == kick && w.value == 1;
        return n;
    };
    // Starts the count at a known point: 999 calls must write nothing and the 1000th one kick.
    bh().empty_intrs = 0;
    for (int i = 0; i < 999; i++)
        EXPECT_EQ(0, kelvane_error_interrupt(ch));
    EXPECT_EQ(0u, kicks());
    EXPECT_EQ(0, kelvane_error_interrupt(ch));
    EXPECT_EQ(1u, kicks());
}

TEST_F(HwPathTest, MissingTerminatorFailsTheChannelWithinOneSecond)
{
    // The record's words stay in the ring unterminated: what the driver
    // acknowledges after the lost record cannot end on the card's events.
    expect_flag("card.ack_misaligned");
    // Set before the event, so that the record of four words is posted without the word that ends
    // it and the reader has to run into its time limit.
    card_.model().set_terminator_fault(card::TerminatorFault::Missing);
    const uint64_t start = vortel_getmicrotime();
    card_.model().inject_event(0, 0x2C | (7u << 16), {1, 2, 3, 4});
    ASSERT_TRUE(eventually([&] { return KVLX_LOAD_ACQUIRE(&ch->chan_state.state) == VORTEL_CHANNEL_BAD; }));
    const uint64_t took = vortel_getmicrotime() - start;
    // The lower bound shows that the driver really waited for the rest of the record, with 20 ms
    // allowed for clock differences; the upper one that it gave up after about a second.
    EXPECT_GE(took, 1000000u - 20000u);
    EXPECT_LE(took, 1100000u) << "within 1 s of host clock";
    EXPECT_EQ(1u, logged("<3>vlxerr vxc5 Failed to read depacketizer failure record of 16 bytes cr=0x0007002c\n"));
}

TEST_F(HwPathTest, UpsetDuringTheHoldOffIsIgnored)
{
    KVLX_STORE_RELAXED(&bh().primary, true);
    ch->nand.upset_holdoff = 1;
    card_.model().inject_event(0, 0x64);
    // The count and the deadline are set one after the other by the
    // interrupt handling: wait for both.
    ASSERT_TRUE(eventually([&] { return KVLX_LOAD(&bh().upsets_single) == 1 && KVLX_LOAD(&bh().upset_deadline) != 0; }));
    EXPECT_NE(0u, kelvane_read_reg(ch, KELVANE_REG_CHANNEL_CTRL) & KELVANE_CTRL_UPSET_HOLDOFF);
    // Bit 10 would make this a multi-bit upset. The DMA event behind it proves that it was
    // handled, and so ignored, before the counts are read.
    card_.model().inject_event(0, 0x64 | (1u << 10));
    card_.model().inject_event(0, 0x5B | (1u << 8));
    ASSERT_TRUE(wait(KELVANE_STREAM_DMA_READ, 1));
    EXPECT_EQ(1u, bh().upsets_single);
    EXPECT_EQ(0u, bh().upsets_multi) << "ignored while the hold-off runs";
    // Moves the simulated clock past the deadline without waiting. The hold-off ends only when the
    // handler next runs, so another event is needed to give it a pass.
    vmk_sim_clock_advance_us(10u * 1000000u);
    card_.model().inject_event(0, 0x5B | (2u << 8));
    ASSERT_TRUE(wait(KELVANE_STREAM_DMA_READ, 2));
    EXPECT_EQ(0u, bh().upset_deadline) << "the first pass after the deadline ends it";
    EXPECT_EQ(0u, kelvane_read_reg(ch, KELVANE_REG_CHANNEL_CTRL) & KELVANE_CTRL_UPSET_HOLDOFF);
    EXPECT_EQ(1u, logged("Single Bit Event Upset Error Detected - interrupt: val[0]: 00000064"));
}

TEST_F(HwPathTest, CommandFailureRecordsByStatusAndBankProbe)
{
    // Bank 1, one plane of 8 pads: the first word, then one status byte per
    // pad; the record carries the plane-1 line too, whatever the planes.
    struct {
        const char *name;
        bool probe;
        // Pad 0 is the lowest byte of the first word. In 0xC0C040C0 the 0x40 is therefore pad 1,
        // and with bank 1 its bit in the bitmap is 1 * 8 + 1 = 9. Both 0xC0 and 0xE0 count as
        // good.
        uint32_t statuses[2];
        uint32_t bitmap0;
        int32_t state;
    } cases[] = {
        {"AllGoodChangesNothing", false, {0xC0E0C0C0, 0xE0E0E0C0}, 0, VORTEL_CHANNEL_RUNNING},
        {"ProbeAccumulates", true, {0xC0C040C0, 0xC0C0C0C0}, 1u << 9, VORTEL_CHANNEL_RUNNING}, // bank 1 pad 1
        {"UnclaimedFailsQuietly", false, {0xC0C040C0, 0xC0C0C0C0}, 0, VORTEL_CHANNEL_BAD},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // State and bitmap are set afresh for each row, so a row does not see the failure or the
        // bits of the one before.
        KVLX_STORE_RELEASE(&ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
        std::memset(bh().fail_bitmap, 0, sizeof(bh().fail_bitmap));
        if (c.probe)
            kvlx_set_bit(VORTEL_CF_BANK_PROBE, &ch->flags);
        else
            kvlx_clear_bit(VORTEL_CF_BANK_PROBE, &ch->flags);
        const uint32_t dma = bh().hw_done[KELVANE_STREAM_DMA_READ] + 1;
        card_.model().inject_event(0, 0x11, {0, c.statuses[0], c.statuses[1], 0xE0E0E0E0, 0xE0E0E0E0});
        card_.model().inject_event(0, 0x5B | (dma << 8));
        if (c.state == VORTEL_CHANNEL_BAD) {
            // A failed channel stops taking events: the read count may
            // never get there.
            ASSERT_TRUE(eventually([&] { return KVLX_LOAD(&ch->chan_state.state) == VORTEL_CHANNEL_BAD; }));
        } else {
            ASSERT_TRUE(wait(KELVANE_STREAM_DMA_READ, dma));
        }
        EXPECT_EQ(c.bitmap0, bh().fail_bitmap[0]);
        EXPECT_EQ(c.state, ch->chan_state.state);
    }
    kvlx_clear_bit(VORTEL_CF_BANK_PROBE, &ch->flags);
}

TEST_F(HwPathTest, RberRecordLengthFollowsThePadsInUse)
{
    struct {
        uint32_t pads, entries;
    } cases[] = {{0, 0}, {1, 8}, {2, 8}, {3, 9}, {4, 9}, {5, 10}, {6, 12}, {7, 14}, {8, 14}, {13, 14}, {14, 14}, {20, 20}};
    for (auto &c : cases)
        EXPECT_EQ(c.entries, kelvane_rber_record_entries(c.pads)) << c.pads;
}

TEST_F(HwPathTest, QueueProgrammingAndStop)
{
    auto &m = card_.model();
    using B = card::CardModel::Block;
    EXPECT_EQ(KELVANE_RING_BYTES, m.peek_register(0, B::Dma, KELVANE_REG_CMD_RING_SIZE));
    EXPECT_EQ((uint32_t)bh().cmd_ring_bus, m.peek_register(0, B::Dma, KELVANE_REG_CMD_RING_LO));
    EXPECT_EQ((uint32_t)bh().evt_ring_bus, m.peek_register(0, B::Intr, KELVANE_REG_EVT_RING_LO));
    EXPECT_EQ(KELVANE_ENG_CTRL_RUN, m.peek_register(0, B::Dma2, KELVANE_REG_ENG_CTRL));
    // The engine reports busy for a few reads before it goes idle, so the stop has to poll and
    // must not log a busy engine.
    m.set_engine_busy_polls(3);
    auto data = random_bytes(kPageData, 5);
    ASSERT_NO_FATAL_FAILURE(program(2, 0, data)); // the write engine took a descriptor: busy for 3 reads
    kelvane_queues_stop(ch);
    EXPECT_FALSE(bh().queues_programmed);
    EXPECT_EQ(0u, m.peek_register(0, B::Dma, KELVANE_REG_ENG_CTRL));
    EXPECT_EQ(0u, m.peek_register(0, B::Dma, KELVANE_REG_CMD_ENG_CTRL));
    EXPECT_EQ(0u, m.peek_register(0, B::Dma2, KELVANE_REG_ENG_CTRL));
    EXPECT_EQ(0u, logged("engine still busy at stop")) << "it went idle within the wait";
    // Starts the queues again, so that teardown finds the channel as SetUp left it.
    kelvane_program_queue_registers(ch);
}

// A card gone from the bus reads all ones, busy bits included: the stop
// writes the engines off at once instead of polling for a second each, and
// still says that they were busy.
TEST_F(HwPathTest, QueueStopOfACardGoneFromTheBusDoesNotWait)
{
    card_.model().set_lost_enumeration(true);
    const uint64_t start = vortel_getmicrotime();
    kelvane_queues_stop(ch);
    EXPECT_LT(vortel_getmicrotime() - start, 1000u) << "host microseconds spent in the stop";
    EXPECT_FALSE(bh().queues_programmed);
    // One line for each of the three engines whose control registers the test above reads back as
    // 0.
    EXPECT_EQ(3u, logged("engine still busy at stop"));
    // The card has to be back on the bus before the queue registers are written again.
    card_.model().set_lost_enumeration(false);
    kelvane_program_queue_registers(ch);
}

TEST_F(HwPathTest, DoorbellAnnouncesNewWordsAndSplitsAtTheRingsEnd)
{
    const uint64_t bell = card::CardModel::block_offset(0, card::CardModel::Block::Dma, KELVANE_REG_CMD_DOORBELL);
    auto bells = [&] {
        std::vector<uint32_t> v;
        for (auto &w : card_.model().register_writes())
            if (w.offset == bell)
                v.push_back(w.value);
        return v;
    };
    card_.model().set_ring_stalled(0, true);
    kelvane_program_queue_registers(ch); // the card starts over at the ring's start
    // Producer and doorbell move together, so nothing counts as pending. Of five words, two fit
    // before the end of the ring and three go to its start: at 8 bytes a word the doorbells are 16
    // and 24, and the next position is 3.
    bh().cmd_producer = bh().cmd_doorbell = KELVANE_CMD_RING_WORDS - 2;
    card_.model().clear_logs();
    // Entries the card ignores (the stand-in media block's storage).
    for (int i = 0; i < 5; i++)
        put(KELVANE_REG_WORD_ADDRESS, (uint32_t)i);
    ring();
    EXPECT_EQ((std::vector<uint32_t>{16, 24}), bells());
    EXPECT_EQ(3u, bh().cmd_doorbell);
    ring();
    EXPECT_EQ(2u, bells().size()) << "nothing new, no doorbell";
    // The card has not run them: restart its ring so it never does.
    kelvane_program_queue_registers(ch);
    card_.model().set_ring_stalled(0, false);
}

TEST_F(HwPathTest, ReArmAndLostEnumeration)
{
    const uint64_t hold = card::CardModel::block_offset(0, card::CardModel::Block::Intr, KELVANE_REG_EVT_HOLD);
    // A held-off channel is not re-armed by the poll, so the flag is cleared here and set again
    // after the check.
    kvlx_clear_bit(VORTEL_CF_INTR_HOLDOFF, &ch->flags);
    card_.model().clear_logs();
    kelvane_worker_poll(ch, 1);
    bool rearmed = false;
    for (auto &w : card_.model().register_writes())
        rearmed |= w.offset == hold && w.value == 0;
    EXPECT_TRUE(rearmed) << "idle and not held off: re-armed";
    kvlx_set_bit(VORTEL_CF_INTR_HOLDOFF, &ch->flags);

    bh().enum_check = 1;
    kelvane_check_bus_enumeration(ch);
    EXPECT_EQ(VORTEL_CHANNEL_RUNNING, ch->chan_state.state);
    card_.model().set_lost_enumeration(true);
    // The second check finds the channel already failed; the log line must still appear only once.
    kelvane_check_bus_enumeration(ch);
    kelvane_check_bus_enumeration(ch);
    card_.model().set_lost_enumeration(false);
    EXPECT_EQ(1u, logged("<3>vlxerr vxc5: Detected lost bus enumeration.\n"));
    EXPECT_EQ(VORTEL_CHANNEL_BAD, ch->chan_state.state);
}

// A two-plane card: pages split over both planes.
class TwoPlaneTest : public HwPathTest {
  protected:
    // SetUp turns on two-plane mode from the plane count given here, and program() then splits 126
    // chunks over both planes.
    card::NandGeometry nand_geometry() const override
    {
        card::NandGeometry g;
        g.planes = 2;
        g.blocks = 16;
        return g;
    }
};

TEST_F(TwoPlaneTest, PageReadsBackFromPlaneOne)
{
    const uint16_t eb = 2, slot = 1;
    auto data = random_bytes(2 * kPageData, 6);
    ASSERT_NO_FATAL_FAILURE(program(eb, slot, data));
    // Raw chunk 64 of the page is chunk 1 of plane 1, since plane 0 holds chunks 0 to 62 and plane
    // 1 begins at 63.
    auto got = read(eb, slot, kPageRaw + kRawChunk, 2 * kRawChunk);
    EXPECT_EQ(got, std::vector<uint8_t>(data.begin() + 64 * kChunk, data.begin() + 66 * kChunk));
    EXPECT_EQ(read(eb, slot, 0, kRawChunk), std::vector<uint8_t>(data.begin(), data.begin() + kChunk));
}

} // namespace
