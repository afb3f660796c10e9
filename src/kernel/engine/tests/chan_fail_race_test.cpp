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

// What the rig reported while a case looked for its findings.
std::vector<std::string> g_noted;
void note_finding(const std::string &what) { g_noted.push_back(what); }

// A failed channel hands out no request: each of the rig's helpers reports
// that as one finding and returns a failed result, never building on the
// missing request.
TEST_P(ChanFailRaceTest, HelpersOfAFailedChannelReportTheMissingRequest)
{
    kelvane_channel_fail(ch, 0);
    const std::vector<uint8_t> data(4096, 0xA5);
    vortel_ioctx *io = nullptr;
    uint8_t *host = reinterpret_cast<uint8_t *>(&io); // not null, so that the helper must clear it
    kelvane_request *raw = reinterpret_cast<kelvane_request *>(&io);
    std::vector<Result> results;
    g_noted.clear();
    const ftlrig::FindingSink prev = ftlrig::set_finding_sink(note_finding);
    results.push_back(append(data));
    results.push_back(append_packets(data, 0, 0));
    results.push_back(read(0, kHeader, 4096));
    raw = raw_read_request(&io, 0, kHeader, 4096, &host);
    ftlrig::set_finding_sink(prev);
    for (const Result &res : results) {
        EXPECT_EQ(-ENOMEM, res.status);
        EXPECT_TRUE(res.data.empty());
    }
    EXPECT_EQ(nullptr, raw);
    EXPECT_EQ(nullptr, host);
    ASSERT_EQ(4u, g_noted.size());
    for (const std::string &f : g_noted)
        EXPECT_NE(std::string::npos, f.find("*io != nullptr")) << f;
}

INSTANTIATE_TEST_SUITE_P(BothCardKinds, ChanFailRaceTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "PowercutFlush" : "NoPowercutFlush");
                         });

} // namespace
