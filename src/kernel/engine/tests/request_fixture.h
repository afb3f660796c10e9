// A channel with its state, queues, resources and request pool over a
// simulated host, a stand-in LEB map (every block good) and the engine's
// own back half (issue pass, completion, worker, interrupt path) over a
// card model. These tests are about submission, queueing, groups and
// completion, not about what reaches the media: the fixture's packetizer
// (installed in the engine's test hook) hands each issued request to a test
// "hardware" function, then writes one fill command with a completion
// report, so the request completes when the card has run it (after the
// doorbell). A request the function defers waits on a stream the card
// never reports until complete_inflight(). Tests of requests reaching the
// media run over the real packetizer (engine_card.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/kelvane_media_ops.h"
#include "engine/kelvane_request.h"
#include "counting_media_ops.h"
#include "card_channel.h"
#include "packetize_seam.h"
#include "engine/vlx_complete.h"
#include "engine/vlx_issue.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_submit.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_vmalloc.h"
#include "platform/vlx_params.h"
#include "vmk/mem.h"
#include "vmk/sim.h"
#include "vmk/testing/host_test.h"
#include "request_memory.h"

// Geometry of the test channel: 2 banks of 4096-byte pages, 16 page slots,
// so a block holds 8 rows of 8192 data bytes (65536 bytes).
inline constexpr uint32_t kPageBytes = 4096;
inline constexpr uint32_t kBanks = 2;
inline constexpr uint32_t kBlockBytes = 65536;
inline constexpr uint32_t kPayload = 512;
inline constexpr uint32_t kStride = 520;

// What the test hardware function answers: a status, or HW_DEFER to keep
// the request in flight.
inline constexpr int HW_DEFER = 1;
typedef int (*request_hw_fn)(vortel_channel *ch, kelvane_request *req);

namespace reqtest {
inline request_hw_fn g_hw;
inline uint32_t g_issued;
inline vortel_channel *g_ch;

// Appends and append-point changes report where they went.
inline int default_hw(vortel_channel *ch, kelvane_request *r)
{
    if (r->type == KELVANE_REQ_APPEND) {
        r->addr_offset = ch->ap_offset;
        r->addr_eb = ch->ap_eb;
        r->addr_gen = ch->ap_gen;
        r->reported_offset = ch->ap_offset + r->media_bytes;
        r->reported_eb = ch->ap_eb;
        r->reported_gen = ch->ap_gen;
    } else if (r->type == KELVANE_REQ_SET_APPEND_POINT) {
        r->reported_offset = r->addr_offset;
        r->reported_eb = r->addr_eb;
        r->reported_gen = r->addr_gen;
    }
    return 0;
}

// Packetizer 0x300: one fill packet of one transfer unit, completion reported.
inline constexpr uint32_t kFillReport = (1u << 31) | (1u << 28) | (1u << 18) | (1u << 3) | 1u;

inline void packetize(vortel_channel *ch, kelvane_request *r)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    g_issued++;
    int rc = g_hw != nullptr ? g_hw(ch, r) : default_hw(ch, r);
    if (rc == HW_DEFER) {
        r->stream_seq[KELVANE_STREAM_DEPKT_CMD][1] = ++bh->hw_issued[KELVANE_STREAM_DEPKT_CMD];
        return;
    }
    r->status = rc;
    kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_PKT_CMD, kFillReport);
    r->stream_seq[KELVANE_STREAM_PKT_CMD][1] = ++bh->hw_issued[KELVANE_STREAM_PKT_CMD];
}
} // namespace reqtest

inline void request_set_hw(request_hw_fn fn) { reqtest::g_hw = fn; }

class RequestTest : public VmkHostTest {
  protected:
    virtual int pool_size() const { return 64; }
    // Fixtures that submit nothing may do without the card and back half.
    virtual bool with_card() const { return true; }

    // Requests issued to the test hardware; requests completed.
    static uint32_t hw_issued() { return reqtest::g_issued; }
    uint32_t completions()
    {
        uint32_t n = 0;
        for (int t = 0; t < KELVANE_REQ_TYPE_COUNT; t++)
            n += (uint32_t)card_.bh().type_stats[t][KELVANE_TS_COMPLETIONS];
        return n;
    }
    // Requests the issue pass put in flight and completion has not taken back.
    uint32_t inflight() { return kelvane_ordered_inflight(ch) + kelvane_bank_inflight(ch); }

    // While paused the issue pass cannot run (another holder has its lock):
    // requests stay on their queues.
    void pause_issue(bool paused)
    {
        if (paused && !paused_)
            vortel_spin_lock(&ch->queues.issue_lock);
        else if (!paused && paused_)
            vortel_spin_unlock(&ch->queues.issue_lock);
        paused_ = paused;
    }

    // Waits (real time, bounded) until nothing is queued, in flight or
    // waiting for the worker, no issue pass runs and the worker sleeps.
    bool settle()
    {
        auto quiet = [&] {
            return kvlx_atomic_read(&ch->queues.queued) == 0 && inflight() == 0 &&
                   !kvlx_test_bit(VORTEL_CF_COMPLETION_PENDING, &ch->flags) &&
                   !kvlx_test_bit(VORTEL_CF_ISSUE_PENDING, &ch->flags) &&
                   (!kvlx_test_bit(VORTEL_CF_WORKER_AWAKE, &ch->flags) || kvlx_test_bit(VORTEL_CF_STOP, &ch->flags));
        };
        return eventually([&] {
            if (!quiet() || !vortel_spin_trylock_irqsave(&ch->queues.issue_lock))
                return false;
            bool q = quiet();
            vortel_spin_unlock_irqrestore(&ch->queues.issue_lock);
            return q && quiet();
        });
    }
    bool paused() const { return paused_; }
    // One issue pass from this thread, then the completions it caused.
    void issue_now()
    {
        kelvane_worker_poll(ch, 0);
        EXPECT_TRUE(settle());
    }

    // Completes every deferred request with the status: the card reports
    // the stream they wait on. Returns how many there were.
    uint32_t complete_inflight(int status)
    {
        kelvane_backhalf &bh = card_.bh();
        uint32_t n = 0;
        for (vortel_ring *ring : {&ch->queues.ordered, &ch->queues.banked}) {
            vortel_spin_lock_irqsave(&ch->queues.comp_lock);
            const uint32_t slots = ring->nslots > 0 ? ring->nslots : 1;
            for (uint32_t i = 0; i < slots; i++) {
                kelvane_request *r = ring->slots[i];
                if (r != nullptr && r->stream_seq[KELVANE_STREAM_DEPKT_CMD][1] !=
                                        r->stream_seq[KELVANE_STREAM_DEPKT_CMD][0]) {
                    r->status = status;
                    n++;
                }
            }
            vortel_spin_unlock_irqrestore(&ch->queues.comp_lock);
        }
        bh.hw_done[KELVANE_STREAM_DEPKT_CMD] = bh.hw_issued[KELVANE_STREAM_DEPKT_CMD];
        kvlx_set_bit(VORTEL_CF_COMPLETION_PENDING, &ch->flags);
        kelvane_worker_wake(ch);
        EXPECT_TRUE(settle());
        return n;
    }

    void SetUp() override
    {
        VmkHostTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(memory_.start(512u << 20, pool_size()));
        counting_media::reset();
        reqtest::g_hw = nullptr;
        reqtest::g_issued = 0;
        vmk_sim_pci_reset();
        kelvane_set_media_ops(counting_media::ops());

        ch_ = std::make_unique<vortel_channel>();
        ch = ch_.get();
        kelvane_channel_geometry &g = ch->geometry;
        g.num_erase_blocks = 64;
        g.planes = 1;
        g.banks = kBanks;
        g.data_pads = 4;
        g.total_pads = 4;
        g.page_slots = 16;
        g.ecc_align_unit = 8;
        g.max_transfer = 2u << 20;
        g.row_min_data_bytes = kBanks * kPageBytes;
        g.eb_min_data_bytes = kBlockBytes;
        g.ecc_chunk_size = 512;
        g.ecc_chunk_size_raw = 544;
        ch->format_geometry = kelvane_format_geometry{0, 0, kPayload, kStride};
        ch->bus_name = "vxc7";
        ch->node = -1;
        ASSERT_NO_FATAL_FAILURE(RequestMemory::channel_up(ch, kPageBytes));
        if (with_card()) {
            kelvane_packetize_hook = reqtest::packetize;
            ASSERT_NO_FATAL_FAILURE(card_.up(ch));
        }
        packet_format_[8] = kPayload & 0xFF;
        packet_format_[9] = kPayload >> 8;
        packet_format_[12] = kStride & 0xFF;
        packet_format_[13] = kStride >> 8;
        vmk_sim_log_clear();
    }

    void TearDown() override
    {
        pause_issue(false);
        card_.down();
        kelvane_packetize_hook = nullptr;
        RequestMemory::channel_down(ch);
        ch_.reset();
        for (auto &b : buffers_)
            kvlx_vfree(b.first, b.second);
        buffers_.clear();
        memory_.stop();
        kelvane_set_media_ops(nullptr);
        counting_media::reset();
        reqtest::g_hw = nullptr;
        vmk_sim_pci_reset();
        VmkHostTest::TearDown();
    }

    // Machine memory the request lists can map.
    uint8_t *buffer(size_t bytes)
    {
        auto *p = static_cast<uint8_t *>(kvlx_vmalloc(bytes));
        EXPECT_NE(p, nullptr);
        buffers_.emplace_back(p, bytes);
        return p;
    }

    static size_t log_count(const std::string &text)
    {
        size_t n = 0;
        for (auto &l : log_lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    static bool logged(const std::string &text) { return log_count(text) > 0; }

    // A lone request straight from the pool (no waiting).
    kelvane_request *alloc()
    {
        vortel_ioctx *io = vortel_request_alloc(ch, 0);
        EXPECT_NE(io, nullptr);
        return io != nullptr ? io->request : nullptr;
    }

    vortel_channel *ch = nullptr;
    uint8_t packet_format_[16] = {};
    CardChannel card_;

  private:
    bool paused_ = false;
    std::unique_ptr<vortel_channel> ch_;
    RequestMemory memory_;
    std::vector<std::pair<uint8_t *, size_t>> buffers_;
};
