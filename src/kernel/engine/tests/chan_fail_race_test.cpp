// A channel failure run by a submitter's poll while the worker reaps the
// in-flight rings, over the card model on both card kinds: each request
// the card has finished is taken off its ring by one of them only, and
// every request completes once.
#include "engine_card.h"

#include "engine/vlx_worker.h"

namespace {

using namespace enginecard;

class ChanFailRaceTest : public EngineCardTest, public ::testing::WithParamInterface<bool> {
  protected:
    bool powercut_flush() const override { return GetParam(); }

    vortel_ioctx *read_async(uint16_t eb, uint32_t offset, uint32_t bytes)
    {
        vortel_ioctx *io;
        uint8_t *b;
        kelvane_request *r = raw_read_request(&io, eb, offset, bytes, &b);
        r->flags |= KELVANE_RF_SIGNAL_IOCTX | KELVANE_RF_SUBMITTER_FREES;
        EXPECT_EQ(0, vortel_request_submit(r));
        return io;
    }
};

TEST_P(ChanFailRaceTest, ASubmittersFailureAndTheWorkersReapTakeEachRequestOnce)
{
    constexpr int kRounds = 24;
    constexpr int kReads = 48;
    constexpr uint32_t kBytes = 4096;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE(round);
        if (round != 0) {
            bring_down();
            ASSERT_NO_FATAL_FAILURE(bring_up());
        }
        Result row0 = append(random_bytes(kBanks * kPageData - kHeader, 70 + round));
        ASSERT_EQ(0, row0.status);
        ASSERT_TRUE(quiesce());
        vortel_ioctx *ios[kReads];
        for (int i = 0; i < kReads; i++)
            ios[i] = read_async(row0.eb, kHeader + (uint32_t)(i % 16) * kBytes, kBytes);
        // The failure lands while the card finishes the reads and the
        // worker reaps them; the polls below fail what is left from this
        // thread, as a submission's poll does.
        kelvane_channel_fail(ch, 0);
        auto all_done = [&] {
            for (vortel_ioctx *io : ios)
                if ((__atomic_load_n(&io->done, __ATOMIC_ACQUIRE) & 1) == 0)
                    return false;
            return true;
        };
        ASSERT_TRUE(eventually([&] {
            kelvane_worker_poll(ch, 0);
            return all_done();
        }));
        for (vortel_ioctx *io : ios) {
            const int status = io->request->status;
            EXPECT_TRUE(status == 0 || status == -5) << status;
            vortel_request_free(io->request);
        }
        EXPECT_EQ(0u, ch->queues.done.count);
    }
}

INSTANTIATE_TEST_SUITE_P(BothCardKinds, ChanFailRaceTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "PowercutFlush" : "NoPowercutFlush");
                         });

} // namespace
