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

constexpr uint32_t kChunk = 896, kRawChunk = 960;
constexpr uint32_t kPageRaw = 63 * kRawChunk;  // 7 data pads of 8640 bytes, whole chunks
constexpr uint32_t kPageData = 63 * kChunk;
constexpr uint32_t kPktWord = (1u << 28);  // bit 28 is always set in a stream command word

uint32_t stream_word(uint32_t packet_bytes, uint32_t packets, uint32_t mode, bool report = false)
{
    return kPktWord | ((packet_bytes / 8) << 18) | (packets << 3) | mode | (report ? 1u << 31 : 0);
}

using Entries = std::vector<std::pair<uint32_t, uint32_t>>; // register (block-relative), value

class HwPathTest : public VmkHostTest {
  protected:
    virtual card::NandGeometry nand_geometry() const { return {}; }
    virtual void shape(kelvane_channel_geometry &g) const { (void)g; }

    void SetUp() override
    {
        VmkHostTest::SetUp();
        if (HasFatalFailure())
            return;
        vmk_sim_pci_reset();
        ASSERT_NO_FATAL_FAILURE(memory_.start(512u << 20, 32));
        kelvane_set_media_ops(&kelvane_standin_media_ops);
        geo_ = nand_geometry();
        nand_ = std::make_unique<card::NandModel>(geo_, dir_.str() + "/media");

        ch_ = std::make_unique<vortel_channel>();
        ch = ch_.get();
        kelvane_channel_geometry &g = ch->geometry;
        g.num_erase_blocks = geo_.blocks;
        g.planes = geo_.planes;
        g.banks = geo_.banks;
        g.total_pads = geo_.pads;
        g.data_pads = geo_.pads - 1;
        g.parity_pads = 1;
        g.module_width_pads = 8;
        g.pads_in_use = geo_.pads;
        g.page_slots = geo_.pages * geo_.banks;
        g.raw_page_size = geo_.pad_page_bytes;
        g.ecc_chunk_size = kChunk;
        g.ecc_chunk_size_raw = kRawChunk;
        g.ecc_align_unit = 8;
        g.bus_byte_divisor = 8;
        g.max_transfer = 1u << 20;
        shape(g);
        ch->bank_shift = 2;
        ch->bus_name = "vxc5";
        ch->node = -1;
        ASSERT_NO_FATAL_FAILURE(RequestMemory::channel_up(ch, 0));
        kelvane_bh_front_ops(&ops_);
        ASSERT_NO_FATAL_FAILURE(card_.up(ch, &ops_, card::CardConfig{}, nand_.get()));
        ch->nand.two_plane_mode = geo_.planes > 1 ? 1 : 0;
        card_.write_control(KELVANE_REG_ECC_MODE, 4);
        host_ = static_cast<uint8_t *>(kvlx_dma_alloc_coherent(card_.pdev(), kHostBytes, &host_bus_));
        ASSERT_NE(host_, nullptr);
        vmk_sim_log_clear();
    }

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
    void put(uint32_t reg, uint32_t value) { kelvane_cmd_ring_put(&bh(), bh().pkt_block + reg, value); }
    void ring() { kelvane_cmd_ring_doorbell(&bh()); }
    bool wait(uint32_t stream, uint32_t count)
    {
        return eventually([&] { return KVLX_LOAD(&bh().hw_done[stream]) == count; });
    }

    // A request of generous budgets, as validation would give it.
    kelvane_request *request()
    {
        reqs_.push_back(std::make_unique<kelvane_request>());
        kelvane_request *r = reqs_.back().get();
        std::memset(r, 0, sizeof(*r));
        r->channel = ch;
        for (auto &b : r->budget)
            b = 1000;
        return r;
    }

    // Programs one page through write set-up, flush program, packetizer
    // commands with their write descriptor, and the bank sync.
    void program(uint16_t eb, uint16_t slot, const std::vector<uint8_t> &data, uint32_t mode = 0,
                 uint32_t header_lo = 0, uint32_t header_hi = 0)
    {
        kelvane_flush_record rec{};
        for (auto &a : rec.alloc)
            a = 100;
        const uint32_t bank = slot % geo_.banks;
        kelvane_check_flush_resources(ch, &rec, (uint32_t)eb | ((uint32_t)slot << 16));
        const uint32_t payload = mode == 2 ? kChunk - 8 : kChunk;
        const uint32_t packets = (uint32_t)data.size() / payload;
        if (mode == 2) {
            put(KELVANE_REG_PKT_HEADER_LO, header_lo);
            put(KELVANE_REG_PKT_HEADER_HI, header_hi);
        }
        put(KELVANE_REG_PKT_CMD, stream_word(payload, packets, mode, true));
        std::memcpy(host_, data.data(), data.size());
        kelvane_dma_desc_push(ch, host_bus_, (uint32_t)data.size(), 0, 0);
        put(KELVANE_REG_BANK_SYNC, 0x37);
        bh().hw_issued[KELVANE_STREAM_BANK0 + bank]++; // the bank sync is one command of its bank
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
        const uint32_t data = raw / kRawChunk * kChunk;
        const uint32_t payload = mode == 2 ? kChunk - 8 : kChunk;
        if (mode == 2) {
            put(KELVANE_REG_DEPKT_EXPECT_LO, expect_lo);
            put(KELVANE_REG_DEPKT_EXPECT_HI, expect_hi);
        }
        put(KELVANE_REG_DEPKT_CMD, stream_word(payload, data / kChunk, mode));
        kelvane_check_read_resources(ch, request(), kelvane_page_addr_pack({eb, slot, offset}), raw);
        const uint32_t out = mode == 2 ? data / kChunk * payload : data;
        std::memset(host_, 0x5A, out);
        kelvane_dma_desc_push(ch, host_bus_, out, 1, 1);
        const uint32_t dma = bh().hw_done[KELVANE_STREAM_DMA_READ] + 1;
        ring();
        EXPECT_TRUE(wait(KELVANE_STREAM_DMA_READ, dma)) << "0x5B reached the back half";
        return std::vector<uint8_t>(host_, host_ + out);
    }

    // Ring entries written since `mark`, taken back so the card never sees them.
    Entries take_back(uint32_t mark)
    {
        Entries out;
        for (uint32_t i = mark; i != bh().cmd_producer; i = (i + 1) % KELVANE_CMD_RING_WORDS) {
            uint64_t e = bh().cmd_ring[i];
            out.push_back({(uint32_t)(e >> 32) - bh().pkt_block, (uint32_t)e});
        }
        bh().cmd_producer = mark;
        return out;
    }
    static std::vector<uint32_t> values_of(const Entries &e, uint32_t reg)
    {
        std::vector<uint32_t> v;
        for (auto &[r, x] : e)
            if (r == reg)
                v.push_back(x);
        return v;
    }

    std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
    {
        std::mt19937 rng(seed);
        std::vector<uint8_t> v(n);
        for (auto &b : v)
            b = (uint8_t)rng();
        return v;
    }

    static size_t logged(const std::string &text)
    {
        size_t n = 0;
        for (auto &l : log_lines())
            n += l.find(text) != std::string::npos;
        return n;
    }

    static constexpr size_t kHostBytes = 1u << 20;
    vlx_testing::temp_dir dir_{"vlx_hwpath_"};
    card::NandGeometry geo_;
    std::unique_ptr<card::NandModel> nand_;
    vortel_channel *ch = nullptr;
    std::unique_ptr<vortel_channel> ch_;
    std::vector<std::unique_ptr<kelvane_request>> reqs_;
    kelvane_bh_ops ops_{};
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

    card::PlaneLayout layout{kPageRaw, 0x7F, 7};
    EXPECT_EQ(nand_->data_page(0, bank, eb, row, {&layout, 1}), data);
    std::vector<uint8_t> raw = nand_->raw_page(0, bank, eb, row, {&layout, 1});
    std::vector<std::vector<uint8_t>> pads;
    for (unsigned p = 0; p < 8; p++)
        pads.push_back(nand_->pad_page(0, bank, 0, p, eb, row));
    for (uint32_t x : {0u, 1u, 6u, 7u, 8u, 895u, 959u, 12345u, kPageRaw - 1}) {
        uint32_t column = 0;
        uint32_t chip = kelvane_addr_raw_byte_chip(ch, kelvane_page_addr_pack({eb, slot, 0}), x, 0xFFFFFFFFu, &column);
        ASSERT_NE(chip, KELVANE_NO_CHIP) << x;
        EXPECT_EQ(bank * 8, chip - chip % 8) << "the bank's chips";
        EXPECT_EQ(raw[x], pads[chip % 8][column]) << "raw byte " << x;
    }
    for (uint32_t j = 0; j < kPageRaw / 7; j += 997) {
        uint8_t x = 0;
        for (unsigned p = 0; p < 7; p++)
            x ^= pads[p][j];
        EXPECT_EQ(x, pads[7][j]) << "parity column " << j;
    }

    EXPECT_EQ(read(eb, slot, 0, kPageRaw), data);
    auto mid = read(eb, slot, 2 * kRawChunk, 3 * kRawChunk);
    EXPECT_EQ(mid, std::vector<uint8_t>(data.begin() + 2 * kChunk, data.begin() + 5 * kChunk)) << "from mid-page";
    EXPECT_EQ(read(eb, slot + 4, 0, kRawChunk), std::vector<uint8_t>(kChunk, 0xFF)) << "an erased page";
}

TEST_F(HwPathTest, CacheContinuationReadsTheSameRow)
{
    const uint16_t eb = 7, slot = 2;
    auto data = random_bytes(kPageData, 2);
    ASSERT_NO_FATAL_FAILURE(program(eb, slot, data));
    ch->nand.type2_indirect = 1;
    EXPECT_EQ(read(eb, slot, 0, kRawChunk), std::vector<uint8_t>(data.begin(), data.begin() + kChunk));
    EXPECT_EQ(read(eb, slot, 4 * kRawChunk, kRawChunk),
              std::vector<uint8_t>(data.begin() + 4 * kChunk, data.begin() + 5 * kChunk));
    auto log = nand_->command_log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(KELVANE_NAND_OP_READ, log[log.size() - 2].word & 0x0FFFFFEFu & ~0xF83E0u);
    EXPECT_EQ(KELVANE_NAND_OP_READ_CONT, log.back().word & 0x0FFFFFEFu & ~0xF83E0u) << "a cache continuation";
    EXPECT_EQ(2u, log.back().address.size()) << "the column alone";
}

TEST_F(HwPathTest, EraseMakesEveryBankOfTheBlockReadFF)
{
    const uint16_t eb = 9;
    ASSERT_NO_FATAL_FAILURE(program(eb, 0, random_bytes(kPageData, 3)));
    uint32_t before[4];
    for (uint32_t b = 0; b < 4; b++)
        before[b] = bh().hw_done[KELVANE_STREAM_BANK0 + b];
    kelvane_request *r = request();
    kelvane_check_erase_resources(ch, r, eb);
    ring();
    for (uint32_t b = 0; b < 4; b++)
        ASSERT_TRUE(wait(KELVANE_STREAM_BANK0 + b, before[b] + 1)) << b;
    EXPECT_EQ(read(eb, 0, 0, kRawChunk), std::vector<uint8_t>(kChunk, 0xFF));
    for (uint32_t b = 0; b < 4; b++)
        EXPECT_EQ(r->stream_seq[KELVANE_STREAM_BANK0 + b][1], before[b] + 1) << "what the request waits for";
}

TEST_F(HwPathTest, WrongExpectedHeaderPostsTheDepacketizerFailure)
{
    const uint16_t eb = 11, slot = 1;
    const uint32_t lo = 0x00000042, hi = 0x12345678;
    ASSERT_NO_FATAL_FAILURE(program(eb, slot, random_bytes(63 * (kChunk - 8), 4), 2, lo, hi));
    auto got = read(eb, slot, 0, kRawChunk, 2, lo + 1, hi);
    EXPECT_EQ(got.size(), kChunk - 8) << "the payload is delivered anyway";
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
