// Reads of a page whose program the card was asked for and has not
// reported complete, over the card model with the program's completion
// held, on both card kinds: such a read waits for the program (or its
// failure) and then reads the page; a read of another page of the bank
// does not wait.
#include "engine_card.h"

#include <tuple>

#include "engine/vlx_worker.h"

namespace {

using namespace enginecard;

// Parameters: the card's power-cut flush, and whether the program fails.
class ProgramWaitTest : public EngineCardTest, public ::testing::WithParamInterface<std::tuple<bool, bool>> {
  protected:
    bool powercut_flush() const override { return std::get<0>(GetParam()); }
    bool program_fails() const { return std::get<1>(GetParam()); }

    struct Pending {
        vortel_ioctx *io = nullptr;
        uint8_t *host = nullptr;
        uint32_t bytes = 0;
        bool done() const { return (__atomic_load_n(&io->done, __ATOMIC_ACQUIRE) & 1) != 0; }
        int wait()
        {
            vortel_request_wait(io);
            const int status = io->request->status;
            vortel_request_free(io->request);
            return status;
        }
    };
    Pending submit(vortel_ioctx *io, kelvane_request *r, uint8_t *host, uint32_t bytes)
    {
        Pending p;
        p.host = host;
        p.bytes = bytes;
        p.io = io;
        r->flags |= KELVANE_RF_SIGNAL_IOCTX | KELVANE_RF_SUBMITTER_FREES;
        EXPECT_EQ(0, vortel_request_submit(r));
        kelvane_worker_wake(ch);
        return p;
    }
    Pending append_async(const std::vector<uint8_t> &data)
    {
        vortel_ioctx *io;
        kelvane_request *r = fresh(&io);
        vortel_request_set_append(r, 3);
        r->op = KELVANE_OP_RAW;
        r->size = (uint32_t)data.size();
        std::memcpy(r->packet_format, fmt_, sizeof(fmt_));
        uint8_t *b = buffer(data.size());
        std::memcpy(b, data.data(), data.size());
        EXPECT_EQ(0, kvlx_sgl_map_bytes(r->sgl, b, (uint32_t)data.size()));
        return submit(io, r, nullptr, 0);
    }
    Pending read_async(uint16_t eb, uint32_t offset, uint32_t bytes)
    {
        vortel_ioctx *io;
        uint8_t *b;
        kelvane_request *r = raw_read_request(&io, eb, offset, bytes, &b);
        return submit(io, r, b, bytes);
    }
    uint64_t programs(uint16_t eb) { return nand_->program_count(0, eb); }

    // Writes row 0 of a fresh block (`first`, its header before it), then
    // `page` to slot 4 (bank 0, row 1), exactly full, so that its record is
    // closed and its flush requested, with the program's completion held;
    // then a read of slot 4, which is parked. Call through
    // ASSERT_NO_FATAL_FAILURE.
    void read_behind_held_program(const std::vector<uint8_t> &first, const std::vector<uint8_t> &page, uint16_t *eb,
                                  Pending *write, Pending *held)
    {
        Result row0 = append(first);
        ASSERT_EQ(0, row0.status);
        ASSERT_TRUE(quiesce());
        *eb = row0.eb;
        ASSERT_EQ(kBanks, programs(*eb));

        if (program_fails())
            nand_->set_chip_failure(card::NandOp::Program, 0, 0, 0, 1u << 3);
        card_.model().hold_next_completions(1000);
        *write = append_async(page);
        ASSERT_TRUE(eventually([&] { return programs(*eb) == kBanks + 1; })) << "the card ran the bank sync";
        // The card's completions from here on flow again; the program's
        // stay held.
        card_.model().hold_next_completions(0);
        ASSERT_GE(card_.model().held_completions(0), 1u);
        ASSERT_FALSE(kelvane_flush_records_idle(ch)) << "the program is not complete for the engine";

        const uint64_t parked = bh().rbw_parked;
        *held = read_async(*eb, kBanks * kPageData, kPageData);
        ASSERT_TRUE(eventually([&] { return bh().rbw_parked > parked; })) << "the read waits for the program";
    }
};

// Page slot 4 (bank 0, row 1) is programmed while the card holds back its
// completion; slot 0 (bank 0, row 0) was programmed and completed before.
TEST_P(ProgramWaitTest, AReadOfAPageWhoseProgramIsOutWaitsForIt)
{
    const auto first = random_bytes(kBanks * kPageData - kHeader, 60);
    const auto page = random_bytes(kPageData, 61);
    uint16_t eb = 0;
    Pending write, held;
    ASSERT_NO_FATAL_FAILURE(read_behind_held_program(first, page, &eb, &write, &held));

    // Another page of the same bank reads while the program is out.
    Result other = read(eb, kHeader, kPageData - kHeader);
    EXPECT_EQ(0, other.status);
    EXPECT_EQ(0, std::memcmp(other.data.data(), first.data(), kPageData - kHeader));
    EXPECT_FALSE(held.done()) << "the read of the page being programmed waits";
    EXPECT_EQ(1u, ch->queues.rbw.count);

    if (program_fails())
        nand_->set_chip_failure(card::NandOp::Program, 0, 0, 0, 0);
    card_.model().release_held_completions();
    // An append learns of a failed program through the erase block's
    // report to the client, not through its status.
    EXPECT_EQ(0, write.wait());
    const int status = held.wait();
    if (program_fails()) {
        // Pad 3 kept its part of the page erased: the read takes the
        // page's own error.
        EXPECT_EQ(-1024, status);
    } else {
        EXPECT_EQ(0, status);
        EXPECT_EQ(0, std::memcmp(held.host, page.data(), kPageData)) << "the written bytes";
    }
    EXPECT_EQ(0u, ch->queues.rbw.count);
    EXPECT_EQ(VORTEL_CHANNEL_RUNNING, ch->chan_state.state);
}

// A channel failure while the read waits for the program: the failure
// takes the parked read and the program's append, and each completes once,
// with -5, and the program's completion, released afterwards, leaves
// nothing to complete.
TEST_P(ProgramWaitTest, AChannelFailureWhileAReadWaitsForAProgramFailsEachRequestOnce)
{
    uint16_t eb = 0;
    Pending write, held;
    ASSERT_NO_FATAL_FAILURE(read_behind_held_program(random_bytes(kBanks * kPageData - kHeader, 62),
                                                     random_bytes(kPageData, 63), &eb, &write, &held));

    vmk_sim_log_clear();
    kelvane_channel_fail(ch, 0);
    // Failed from a submitter's poll as well as by the worker's pass.
    kelvane_worker_poll(ch, 0);
    ASSERT_TRUE(eventually([&] { return held.done() && write.done(); }));
    vortel_spin_lock_irqsave(&ch->queues.orq_lock);
    const uint32_t held_back = ch->queues.rbw.count;
    vortel_spin_unlock_irqrestore(&ch->queues.orq_lock);
    EXPECT_EQ(0u, held_back);
    EXPECT_EQ(VORTEL_CHANNEL_BAD, KVLX_LOAD_ACQUIRE(&ch->chan_state.state));

    if (program_fails())
        nand_->set_chip_failure(card::NandOp::Program, 0, 0, 0, 0);
    card_.model().release_held_completions();
    kelvane_worker_poll(ch, 0);
    EXPECT_EQ(-5, held.wait());
    EXPECT_EQ(-5, write.wait());
    EXPECT_EQ(0u, ch->queues.done.count);
}

INSTANTIATE_TEST_SUITE_P(BothCardKinds, ProgramWaitTest, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>> &i) {
                             return std::string(std::get<0>(i.param) ? "PowercutFlush" : "NoPowercutFlush") +
                                    (std::get<1>(i.param) ? "ProgramFails" : "ProgramCompletes");
                         });

} // namespace
