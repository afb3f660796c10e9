// The soft-ECC set-up from the card's ECC engine registers and the status
// snapshots the watchdog keeps, over the card model.
#include "engine_card.h"

namespace {

using namespace enginecard;

// Checks that the soft-ECC parameters and the status snapshots follow the registers of the card
// model. Each test writes control registers, calls an engine function on the fixture's channel and
// reads the outcome from the back half's ecc state.
class ReadWalkTest : public EngineCardTest {};

TEST_F(ReadWalkTest, EccParametersComeFromTheEngineRegisters)
{
    const kelvane_soft_ecc &e = bh().ecc;
    EXPECT_TRUE(e.ready);
    EXPECT_EQ(7675u, e.n);
    EXPECT_EQ(7168u, e.k);
    EXPECT_EQ(39u, e.t);
    EXPECT_EQ(13u, e.m);
    EXPECT_EQ(card::hw::ecc::kDefaultHwCorrection, e.hw_correction);
    // The check bits are t * m = 39 * 13 = 507, which is also n - k. Rounded up to 32-bit words
    // that is 16 words, so 64 bytes.
    EXPECT_EQ((39u * 13 + 31) / 32 * 4, ch->nand.checkbytes_bytes) << "the record after its tag word";

    struct {
        const char *name;
        uint32_t code, corr;
        int rc;
        bool ready;
    } cases[] = {
        {"a code that is not built in", (7000u << 16) | 6000u, (16u << 16) | 39u, -22, false},
        {"t = 0 is ECC bypass", (7675u << 16) | 7168u, 0, 0, false},
        {"the built-in code again", (7675u << 16) | 7168u, (16u << 16) | 39u, 0, true},
    };
    // The cases share one channel, so the last one shows recovery. Bypass returns 0 yet leaves no
    // check byte buffer: the return code alone does not tell whether soft ECC is ready.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        card_.write_control(card::hw::ecc::kCodeLength, c.code);
        card_.write_control(card::hw::ecc::kCorrection, c.corr);
        EXPECT_EQ(c.rc, kelvane_configure_nand_controller(ch));
        EXPECT_EQ(c.ready, bh().ecc.ready);
        EXPECT_EQ(c.ready, bh().checkbytes != nullptr);
    }
}

TEST_F(ReadWalkTest, SnapshotRingAdvancesEveryTwoMinutes)
{
    for (uint32_t i = 0; i < KELVANE_SNAPSHOT_WORDS; i++)
        card_.write_control(0x1410 + 4 * i, 100 + i);
    kelvane_capture_status_snapshot(ch);
    EXPECT_EQ(112u, bh().ecc.snap_start.value[12]);
    EXPECT_EQ(0x80000000u, kelvane_read_reg(ch, 0x140C));

    card_.write_control(0x1410, 7);
    const uint64_t t0 = bh().ecc.snap[0].time_us;
    kelvane_status_snapshot_tick(ch, t0 + 120000000);
    EXPECT_EQ(0u, bh().ecc.snap_index) << "not more than 120 s old";
    kelvane_status_snapshot_tick(ch, t0 + 120000001);
    EXPECT_EQ(1u, bh().ecc.snap_index);
    EXPECT_EQ(7u, bh().ecc.snap[1].value[0]);
    // Record 1 is just under 80 s old here, so nothing moves. The tick at 500 s fills record 2,
    // and the one at 700 s wraps to record 0.
    kelvane_status_snapshot_tick(ch, t0 + 200000000);
    EXPECT_EQ(1u, bh().ecc.snap_index);
    kelvane_status_snapshot_tick(ch, t0 + 500000000);
    kelvane_status_snapshot_tick(ch, t0 + 700000000);
    EXPECT_EQ(0u, bh().ecc.snap_index) << "three records in a ring";
    EXPECT_EQ(t0 + 700000000, bh().ecc.snap[0].time_us);
}

} // namespace
