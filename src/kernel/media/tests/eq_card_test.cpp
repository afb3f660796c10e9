// Equalised reads over the card model: an erase block that needs other read
// levels than the predicted ones reads only after stepped retries, and the
// levels learned from the retry that worked serve the next read at once.
#include "../../engine/tests/engine_card.h"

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
