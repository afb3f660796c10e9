// The persisted validity bitmaps' writer: where its target lies in the log.
#include <gtest/gtest.h>

#include <vector>

#include "ftl/vlx_log.h"
#include "ftl/vlx_vbm.h"

namespace {

// A chain of n blocks (numbers 1..n, sequence numbers 64 apart) in a log
// record of its own: the target depends on nothing else.
struct Chain {
    explicit Chain(uint32_t n) : states(n + 2)
    {
        log.states = states.data();
        log.eb_packets = 1000;
        log.head = n > 0 ? 1 : VLX_NO_EB;
        log.tail = n > 0 ? (uint16_t)n : VLX_NO_EB;
        log.chain_count = n;
        for (uint32_t e = 1; e <= n; e++) {
            states[e].seq = 64 * e;
            states[e].prev = e > 1 ? (uint16_t)(e - 1) : VLX_NO_EB;
            states[e].next = e < n ? (uint16_t)(e + 1) : VLX_NO_EB;
            states[e].vbm_persisted = vlx_log_eb_position(&log, (uint16_t)e, 0);
        }
        log.vbm.cursor = VLX_NO_EB;
    }
    vlx_log log{};
    std::vector<vlx_leb_state> states;
};

TEST(VbmTarget, TheMiddleOfTheLog)
{
    struct Case {
        uint32_t blocks;
        uint16_t eb;
        uint32_t packet;
    } cases[] = {
        {4, 3, 0},   // the start of the third
        {5, 3, 500}, // the middle of the third
        {6, 4, 0},
        {1, 1, 0},   // the append block alone: its own start
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.blocks);
        Chain ch(c.blocks);
        const uint64_t t = vlx_vbm_compute_target(&ch.log, c.blocks);
        EXPECT_EQ(t, vlx_log_eb_position(&ch.log, c.eb, c.packet));
        EXPECT_EQ(ch.log.vbm.target, t);
        EXPECT_EQ(ch.log.vbm.cursor, c.eb);
    }
}

TEST(VbmTarget, TheCursorFollowsBlocksLeavingTheLog)
{
    Chain ch(5);
    vlx_vbm_compute_target(&ch.log, 5);
    ASSERT_EQ(ch.log.vbm.cursor, 3);
    ASSERT_EQ(ch.log.vbm.cursor_count, 2u);
    // The oldest block goes: the cursor has passed one fewer, and for four
    // blocks the target is the start of the new third (block 4).
    ch.log.vbm.inited = 1;
    vlx_list_init(&ch.log.vbm.pending);
    for (auto &s : ch.states)
        vlx_list_init(&s.vbm_link);
    vortel_init_spin(&ch.log.chain_lock, "vlx_leb");
    ch.log.head = 2;
    ch.states[2].prev = VLX_NO_EB;
    ch.log.chain_count = 5; // the release sees the count before the unlink
    vlx_vbm_eb_released(&ch.log, 1, 0);
    EXPECT_EQ(ch.log.vbm.cursor_count, 2u) << "one fewer, then walked on for the smaller log";
    EXPECT_EQ(ch.log.vbm.cursor, 4);
    EXPECT_EQ(ch.log.vbm.target, vlx_log_eb_position(&ch.log, 4, 0));
    vortel_destroy_spin(&ch.log.chain_lock);
}

} // namespace
