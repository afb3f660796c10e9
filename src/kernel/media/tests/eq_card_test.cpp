// Equalised reads over the card model: an erase block that needs other read
// levels than the predicted ones reads only after stepped retries, and the
// levels learned from the retry that worked serve the next read at once.
#include "../../engine/tests/engine_card.h"

#include <string>

#include "engine/kelvane_regs.h"
#include "media/kelvane_eq.h"
#include "media/kelvane_nand.h"

namespace {

using namespace enginecard;

class EqCardTest : public EngineCardTest {
  protected:
    void SetUp() override
    {
        EngineCardTest::SetUp();
        if (HasFatalFailure())
            return;
        // Equalisation set A: four levels, offsets -50..50, retries -24..12 by 2.
        const kelvane_nand_eq eq{4, -50, 50, 1, -24, 12, 2, -8, 0xFF, 160, {}};
        ASSERT_EQ(kelvane_eq_setup(ch, &eq), 0);
        bh().read_retry = false;  // straight to the equaliser
    }
    void TearDown() override
    {
        kelvane_eq_free(ch);
        EngineCardTest::TearDown();
    }
    // The ring entries the card ran since `mark` that make up a read of bank
    // 1 with its levels, one letter each: L level bytes (0x1824 + 4k), B the
    // bank's level row (0x1820), a an address byte of bank 1, S bank 1's
    // set-read-levels word (0x07E07C0D), R any other bank-1 command word.
    std::string bank1_tokens(size_t mark)
    {
        const uint64_t base = card::CardModel::block_offset(0, card::CardModel::Block::Control, 0);
        const auto writes = card_.model().register_writes();
        std::string out;
        for (size_t i = mark; i < writes.size(); i++) {
            const auto &w = writes[i];
            if (w.source != card::WriteSource::Ring || w.offset < base)
                continue;
            const uint64_t reg = w.offset - base;
            if (reg >= KELVANE_REG_EQ_LEVELS && reg < KELVANE_REG_EQ_LEVELS + 32)
                out += 'L';
            else if (reg == KELVANE_REG_EQ_BANK)
                out += 'B';
            else if (reg == KELVANE_REG_NAND_ADDR + KELVANE_NAND_ADDR_STRIDE * 1)
                out += 'a';
            else if (reg == KELVANE_REG_NAND_CMD && (w.value >> 28) == 1)
                out += (w.value & 0x0FFFFFFFu) == KELVANE_NAND_OP_SET_LEVELS ? 'S' : 'R';
        }
        return out;
    }
    size_t mark() { return card_.model().register_writes().size(); }
    uint32_t bank1_issued() { return bh().hw_issued[KELVANE_STREAM_BANK0 + 1]; }

    std::vector<uint8_t> program_page(uint16_t eb, unsigned seed)
    {
        auto page = random_bytes(kPageData, seed);
        EXPECT_EQ(0, page_program(eb, kPageData, page));  // page slot 1: bank 1, row 0
        return page;
    }
};

TEST_F(EqCardTest, SteppedRetriesFindTheLevelsAndTheNextReadTakesThemAtOnce)
{
    auto page = program_page(12, 12);
    // Predicted levels are 0 (no model); the block reads only between -10 and -5.
    nand_->set_needs_levels(12, -10, -5);
    const uint64_t retries = bh().eq_retries, refused = nand_->level_refusals();
    Result r = read(12, kPageData, 3 * kChunk);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(0, std::memcmp(r.data.data(), page.data(), r.data.size()));
    // The read, the engine's first plain re-read and retry 0 (the current
    // levels, 0) are refused; retry 1 (-6, the middle of the range) reads.
    EXPECT_EQ(3u, nand_->level_refusals() - refused);
    EXPECT_EQ(2u, bh().eq_retries - retries);
    EXPECT_EQ(std::vector<int8_t>(8, -6), nand_->read_levels(0, 1, 0));
    EXPECT_EQ(std::vector<int8_t>(8, -6), nand_->read_levels(0, 1, 3));

    const uint64_t retries2 = bh().eq_retries, refused2 = nand_->level_refusals();
    Result again = read(12, kPageData, 3 * kChunk);
    ASSERT_EQ(0, again.status);
    EXPECT_EQ(0, std::memcmp(again.data.data(), page.data(), again.data.size()));
    EXPECT_EQ(refused2, nand_->level_refusals()) << "the learned levels read at once";
    EXPECT_EQ(retries2, bh().eq_retries);

    // Another block of the same bank keeps the predicted levels: the bank is
    // programmed back to 0 for it.
    auto other = program_page(13, 13);
    Result plain = read(13, kPageData, kChunk);
    ASSERT_EQ(0, plain.status);
    EXPECT_EQ(std::vector<int8_t>(8, 0), nand_->read_levels(0, 1, 0));
}

// What the read emitter sends for the levels, read by read. A bank takes new
// level rows only with its set-read-levels command: four rows (two words of
// level bytes for the eight pads, then the row), the page's row address
// (three bytes), the command word of the bank, then the read with its five
// address bytes. A bank that holds the levels gets neither rows nor
// command. Each command word is one command of the bank.
TEST_F(EqCardTest, NewLevelsReachTheBankWithTheSetReadLevelsCommand)
{
    const std::string with_levels = "LLBLLBLLBLLBaaaSaaaaaR";
    auto page12 = program_page(12, 12);
    auto page13 = program_page(13, 13);
    auto page14 = program_page(14, 14);
    nand_->set_needs_levels(12, -10, -5);
    nand_->set_needs_levels(14, -10, -5);
    ASSERT_EQ(0, read(12, kPageData, kChunk).status) << "block 12 learns -6";
    ASSERT_EQ(0, read(13, kPageData, kChunk).status) << "the bank goes back to 0 for block 13";
    struct Case {
        const char *name;
        uint16_t eb;
        const std::vector<uint8_t> *page;
        bool retried;            // the read needed stepped retries
        std::string tokens;      // exactly these (empty: see `retried`)
    };
    const Case cases[] = {
        {"first read of a block needing other levels", 12, &page12, false, with_levels},
        {"second read with the same levels", 12, &page12, false, "aaaaaR"},
        {"a block whose levels are found by stepped retries", 14, &page14, true, ""},
        {"back to the predicted levels", 13, &page13, false, with_levels},
    };
    for (const Case &c : cases) {
        const size_t m = mark();
        const uint32_t issued = bank1_issued();
        const uint64_t refused = nand_->level_refusals();
        Result r = read(c.eb, kPageData, kChunk);
        ASSERT_EQ(0, r.status) << c.name;
        EXPECT_EQ(0, std::memcmp(r.data.data(), c.page->data(), r.data.size())) << c.name;
        const std::string t = bank1_tokens(m);
        if (!c.retried) {
            EXPECT_EQ(c.tokens, t) << c.name;
            EXPECT_EQ(refused, nand_->level_refusals()) << c.name;
        } else {
            // Every retry with levels the bank does not hold sends rows and
            // the command again, and nothing else carries rows or commands.
            size_t with = 0;
            std::string rest = t;
            for (size_t at; (at = rest.find(with_levels)) != std::string::npos;) {
                rest.erase(at, with_levels.size());
                with++;
            }
            EXPECT_GE(with, 2u) << c.name << ": " << t;
            EXPECT_EQ(std::string::npos, rest.find_first_of("LBS")) << c.name << ": " << t;
            EXPECT_LT(refused, nand_->level_refusals()) << c.name;
        }
        size_t words = 0;
        for (char x : t)
            words += x == 'S' || x == 'R';
        EXPECT_EQ(words, bank1_issued() - issued) << c.name << ": one command per command word";
    }
}

TEST_F(EqCardTest, LevelsOutsideTheRetryRangeFailTheReadAfterHRetries)
{
    program_page(14, 14);
    nand_->set_needs_levels(14, 30, 40);  // above the highest retry offset
    const uint64_t refused = nand_->level_refusals();
    Result r = read(14, kPageData, kChunk);
    EXPECT_EQ(-1024, r.status);
    // The read, the plain re-read, retry 0 and the 19 offsets of the range.
    EXPECT_EQ(22u, nand_->level_refusals() - refused);
    EXPECT_EQ(VORTEL_CHANNEL_RUNNING, ch->chan_state.state);
}

}  // namespace
