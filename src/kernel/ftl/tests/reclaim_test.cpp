// Reclaim of an erase block the data device emptied (its sectors overwritten
// and trimmed through the device on the FTL bench): the erase notes around
// the erase, the LEB map's answer, the erase-count note, the free pool and
// the statistics, the die marks, and the failures that stop a reclaim.
#include <atomic>
#include <thread>

#include "engine/vlx_chan_fail.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_reclaim.h"
#include "ftl/vlx_vbm.h"
#include "ftl_device.h"
#include "ftl_rig_test.h"

namespace {

class ReclaimTest : public FtlRigTest<ftlbench::FtlDevice> {
  protected:
    // The reclaim is driven by hand: the groomer, paused, leaves the
    // emptied block to the test.
    void SetUp() override
    {
        FtlRigTest::SetUp();
        if (HasFatalFailure())
            return;
        vlx_gc_pause(log_.gc);
    }
    // Writes past the end of the first erase block, then trims and
    // overwrites every sector, so that the block holds nothing valid.
    void empty_first_block()
    {
        const uint64_t n = vlx_log_eb_packets(&log_, first_eb_) + 64;
        for (uint64_t s = 0; s < n; s += 64)
            ASSERT_EQ(write(s, sectors(64, (unsigned)s)), 0);
        ASSERT_NE(append_point().eb, first_eb_);
        ASSERT_EQ(trim(0, n / 2), 0);
        for (uint64_t s = n / 2; s < n; s += 64)
            ASSERT_EQ(write(s, sectors(64, (unsigned)s + 7)), 0);
        ASSERT_EQ(flush(), 0);
        ASSERT_EQ(states_[first_eb_].valid, 0u);
        ASSERT_EQ(func(first_eb_), VLX_LEB_FUNC_CLOSED);
        check_device();
    }
    // The free pool from its head.
    std::vector<uint16_t> pool()
    {
        std::vector<uint16_t> out;
        for (uint16_t e = log_.free_head; e != VLX_NO_EB && out.size() <= log_.eb_count; e = states_[e].next)
            out.push_back(e);
        return out;
    }
    bool in_pool(uint16_t eb)
    {
        for (uint16_t e : pool())
            if (e == eb)
                return true;
        return false;
    }
    uint32_t bank0_chip(uint32_t pad) const { return pad; } // bank 0, plane 0
    // Everything written is on the media, then the power goes and the card
    // comes back: the next attach must rebuild from the log alone.
    void cut_when_quiet()
    {
        ASSERT_EQ(flush(), 0);
        ASSERT_TRUE(quiesce());
        cut_at(1ull << 40); // never reached: the reopen takes the power away
        ASSERT_NO_FATAL_FAILURE(reopen());
    }
    // The reclaim of eb with the power going at card operation n from now
    // (left half done): a reclaim waiting for the card past the cut is ended
    // the way a lost card ends it, by the channel failing.
    void reclaim_cut_at(uint16_t eb, uint64_t n)
    {
        ASSERT_TRUE(quiesce());
        set_tear(true);
        cut_at(n);
        std::atomic<int> rc{1};
        std::thread reclaim([&] { rc = vlx_leb_reclaim(&log_, eb); });
        const bool lost = eventually([&] { return nand_->power_lost() || rc.load() != 1; });
        if (nand_->power_lost())
            kelvane_channel_fail_quiet(ch);
        reclaim.join();
        EXPECT_TRUE(lost);
        EXPECT_TRUE(nand_->power_lost()) << "the reclaim ended before operation " << n;
        EXPECT_NE(rc.load(), 0) << "a reclaim cut short cannot succeed";
        ASSERT_NO_FATAL_FAILURE(reopen());
        set_tear(false);
    }
};

// A read counted against the block (it looked the map up before the data
// moved and has not reached the card yet) holds off the erase: erased under
// it, the read met erased packet headers and failed the channel.
TEST_F(ReclaimTest, TheEraseWaitsForTheReadsStillCountedAgainstTheBlock)
{
    ASSERT_NO_FATAL_FAILURE(empty_first_block());
    const uint16_t eb = first_eb_;
    const uint64_t erases = nand_->erase_count(0, eb);
    ASSERT_TRUE(quiesce());
    kvlx_atomic_add(1, &states_[eb].readers);
    const auto sleepers = vmk_sim_timed_sleepers();
    std::atomic<int> rc{1};
    std::thread reclaim([&] { rc = vlx_leb_reclaim(&log_, eb); });
    ASSERT_TRUE(eventually([&] {
        return vmk_sim_timed_sleepers() > sleepers || nand_->erase_count(0, eb) != erases || rc.load() != 1;
    }));
    EXPECT_EQ(nand_->erase_count(0, eb), erases) << "erased under a read";
    EXPECT_EQ(rc.load(), 1) << "the reclaim ended with a read outstanding";
    kvlx_atomic_sub(1, &states_[eb].readers);
    // The reclaim polls the count on the host's clock.
    const bool manual = vmk_sim_clock_mode() == VMK_SIM_CLOCK_MANUAL;
    EXPECT_TRUE(eventually([&] {
        if (manual)
            vmk_sim_clock_advance_ms(1);
        return rc.load() != 1;
    }));
    reclaim.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_GT(nand_->erase_count(0, eb), erases) << "erased once the read was done";
}

TEST_F(ReclaimTest, TheNotesAndTheEraseLandInOrderAndTheBlockRejoinsThePoolByWear)
{
    ASSERT_NO_FATAL_FAILURE(empty_first_block());
    const uint16_t eb = first_eb_;
    ch->eb_info[eb].erase_count = 2;
    ch->eb_info[eb].write_time = 4321;
    ch->eb_info[eb].scan_word = 640; // the size of an index the scan read
    // The pool's last members are worn more than the block will be.
    std::vector<uint16_t> before = pool();
    ASSERT_GE(before.size(), 4u);
    for (size_t i = before.size() - 3; i < before.size(); i++)
        ch->eb_info[before[i]].erase_count = 5;
    const uint32_t free_count = log_.free_count;
    const uint64_t free_packets = log_.free_packets;
    const uint64_t erases = nand_->erase_count(0, eb);
    log_.gc->groom_harder = 1;
    const uint16_t at_eb = append_point().eb;
    const uint32_t at = next_packet();

    // A writer waiting for room is woken by the reclaim.
    // The waiter holds the lock until it is queued on the condition, so once
    // the test has taken the lock after it, the broadcast cannot miss it (a
    // count of sleepers cannot tell: the rig's own threads sleep too).
    std::atomic<int> woken{-1};
    std::atomic<bool> locked{false};
    std::thread waiter([&] {
        vortel_spin_lock_irqsave(&dev().stats_lock);
        locked = true;
        woken = vortel_condvar_timedwait(&log_.space_cv, &dev().stats_lock, 600ll * 1000000);
        vortel_spin_unlock_irqrestore(&dev().stats_lock);
    });
    ASSERT_TRUE(eventually([&] { return locked.load(); }));
    vortel_spin_lock_irqsave(&dev().stats_lock);
    vortel_spin_unlock_irqrestore(&dev().stats_lock);

    // The block is one the bitmap writer keeps track of.
    ASSERT_EQ(vlx_vbm_prealloc_requests(&log_), 0);
    ASSERT_FALSE(vlx_list_unlinked(&states_[eb].vbm_link));
    ASSERT_EQ(vlx_leb_reclaim(&log_, eb), 0);
    waiter.join();
    EXPECT_EQ(woken.load(), 1) << "the space condition was broadcast";

    // EN 1 where the append point was; its page went to the media before
    // the erase, so EN 2 and the erase-count note follow, one packet after
    // the other, further on in the same erase block.
    ASSERT_EQ(append_point().eb, at_eb);
    vlx_retire_note en{};
    std::vector<uint8_t> raw = media(at_eb, at, 88);
    EXPECT_EQ(vlx_pkt_header_key(raw.data()), VLX_KEY_RETIRE);
    ASSERT_EQ(vlx_retire_note_decode(raw.data(), &en), 0);
    EXPECT_EQ(en.planes, 1) << "EN 1 carries the LEB map's planes";
    EXPECT_EQ(en.eb, eb);
    EXPECT_EQ(en.erase_count, 2u) << "before the erase";
    EXPECT_EQ(en.write_time, 4321u);
    uint32_t en2 = at + stride_;
    const uint32_t end = append_point().offset;
    for (; en2 < end; en2 += stride_) {
        raw = media(at_eb, en2, 88);
        if (vlx_pkt_header_key(raw.data()) == VLX_KEY_RETIRE)
            break;
        ASSERT_EQ(raw[0], 0u) << "only filler between the two erase notes, at " << en2;
    }
    ASSERT_LT(en2, end) << "EN 2 was written";
    ASSERT_EQ(vlx_retire_note_decode(raw.data(), &en), 0);
    EXPECT_EQ(en.planes, 0) << "EN 2";
    EXPECT_EQ(en.eb, eb);
    EXPECT_EQ(en.erase_count, 3u) << "after the erase";
    raw = media(at_eb, en2 + stride_, 88);
    EXPECT_EQ(vlx_pkt_header_key(raw.data()), VLX_KEY_ERASE_COUNT + eb);
    vlx_erase_count_note lr{};
    ASSERT_EQ(vlx_erase_count_note_decode(raw.data(), &lr), 0);
    EXPECT_EQ(lr.eb, eb);
    EXPECT_EQ(lr.erase_count, 3u) << "the erase-count note has the count + 1";
    EXPECT_EQ(states_[eb].note_addr, vlx_paddr_from_offset(&log_, at_eb, en2 + stride_));
    EXPECT_GT(nand_->erase_count(0, eb), erases) << "the card erased the block";
    EXPECT_EQ(log_.retiring_eb, VLX_NO_EB);
    EXPECT_EQ(ch->eb_info[eb].scan_word, 0u) << "the block's index went with the erase";

    // Erased, in the pool after the blocks worn less and before those worn
    // more; counted free; the statistics and the space check follow.
    EXPECT_EQ(func(eb), VLX_LEB_FUNC_ERASED);
    EXPECT_EQ(states_[eb].proc.state, VLX_LEB_PROC_NORMAL);
    std::vector<uint16_t> after = pool();
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after[after.size() - 4], eb);
    for (size_t i = 1; i < after.size(); i++)
        EXPECT_LE(ch->eb_info[after[i - 1]].erase_count, ch->eb_info[after[i]].erase_count) << i;
    EXPECT_EQ(log_.free_count, free_count + 1);
    EXPECT_EQ(log_.free_packets, free_packets + vlx_log_eb_packets(&log_, eb));
    EXPECT_EQ(KVLX_LOAD(&log_.erased_blocks), 1u);
    EXPECT_EQ(log_.erased_bytes, (uint64_t)kelvane_eb_capacity(ch, eb));
    EXPECT_EQ(log_.gc->groom_harder, 0u) << "free space above the high water mark again";
    EXPECT_TRUE(vlx_list_unlinked(&states_[eb].vbm_link)) << "the bitmap writer let the block go";
    EXPECT_EQ(log_failures(), 0);
    check_device();
    // The block is written again from the pool like any other.
    std::vector<uint8_t> back;
    ASSERT_EQ(read(0, 64, &back), 0);
}

TEST_F(ReclaimTest, ThePreEraseMarkRaisesPendingDiesToC0AndLeavesHigherOnes)
{
    ASSERT_NO_FATAL_FAILURE(empty_first_block());
    const uint16_t eb = first_eb_;
    kelvane_eb_info &info = ch->eb_info[eb];
    struct Die {
        uint32_t chip;
        uint8_t before, after;
    } dies[] = {{bank0_chip(1), 0x00, 0xC0}, {bank0_chip(2), 0xBF, 0xC0}, {bank0_chip(3), 0xD0, 0xD0}};
    uint8_t marks[3];
    for (int i = 0; i < 3; i++) {
        info.chip_status[dies[i].chip] = dies[i].before;
        info.chip_marked[dies[i].chip / 32] |= 1u << (dies[i].chip % 32);
        marks[i] = ch->chip_marks[0][dies[i].chip];
    }
    const uint8_t unmarked = info.chip_status[bank0_chip(4)];
    // The reclaim stops after the marks: the persisted bitmap cannot go
    // (the map refuses to drop its keys).
    static const vlx_log_map_ops refusing = {
        [](vlx_log *, uint64_t, uint64_t, uint64_t) { return 0; },
        [](vlx_log *, uint64_t, uint64_t) { return -EIO; },
        [](vlx_log *, uint64_t, uint64_t, void *) { return 0; },
    };
    const vlx_log_map_ops *ops = log_.map_ops;
    log_.map_ops = &refusing;
    log_.info.persistent_trim = 1;
    EXPECT_EQ(vlx_leb_reclaim(&log_, eb), -EIO);
    log_.info.persistent_trim = 0;
    log_.map_ops = ops;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(info.chip_status[dies[i].chip], dies[i].after);
        EXPECT_EQ(ch->chip_marks[0][dies[i].chip], marks[i] + 1) << "each marked die is counted";
    }
    EXPECT_EQ(info.chip_status[bank0_chip(4)], unmarked) << "a die without errors is not marked";
    char line[120];
    snprintf(line, sizeof line, "<6>vlxinf vlxnbm0: unable to invalidate vbm for reclaimed EB %d (-5)\n", (int)eb);
    EXPECT_NE(vmk_sim_log_find(line, 0), (size_t)-1);
    EXPECT_NE(vmk_sim_log_find("failed to invalidate VBM metadata: -5", 0), (size_t)-1);
    EXPECT_EQ(log_failures(), 1) << "metadata that cannot follow fails the log";
    EXPECT_EQ(last_log_failure_code(), 7);
    EXPECT_FALSE(in_pool(eb));
}

TEST_F(ReclaimTest, AnEraseWithAFailedPadOnAUsableBlockMarksItAndReturnsTheBlock)
{
    expect_flag("card.nand_faults");
    ASSERT_NO_FATAL_FAILURE(empty_first_block());
    const uint16_t eb = first_eb_;
    const uint32_t mask = vlx_ebmap_bank_pad_mask(ch, eb, 0);
    ASSERT_NE(mask & 0x4u, 0u);
    const uint8_t marks = ch->chip_marks[0][2];
    nand_->set_chip_failure(card::NandOp::Erase, 0, 0, 0, 0x4u);
    ASSERT_EQ(vlx_leb_reclaim(&log_, eb), 0);
    disarm();
    EXPECT_EQ(func(eb), VLX_LEB_FUNC_ERASED);
    EXPECT_TRUE(in_pool(eb));
    EXPECT_EQ(vlx_ebmap_bank_pad_mask(ch, eb, 0), mask & ~0x4u) << "the LEB map took the failed pad";
    EXPECT_GT(ch->chip_marks[0][2], marks) << "the failed die is marked";
    EXPECT_EQ(KVLX_LOAD(&log_.erased_blocks), 1u);
    EXPECT_EQ(log_failures(), 0);
}

TEST_F(ReclaimTest, ABlockTheLebMapNoLongerCountsUsableIsRetired)
{
    expect_flag("card.nand_faults");
    ASSERT_NO_FATAL_FAILURE(empty_first_block());
    const uint16_t eb = first_eb_;
    const uint32_t free_count = log_.free_count;
    for (uint32_t bank = 0; bank < ch->geometry.banks; bank++)
        nand_->set_chip_failure(card::NandOp::Erase, 0, bank, 0, 0xFFu);
    ASSERT_EQ(vlx_leb_reclaim(&log_, eb), 0);
    disarm();
    EXPECT_NE(vlx_ebmap_eb_status(ch, eb), 0u);
    EXPECT_EQ(func(eb), VLX_LEB_FUNC_RETIRED);
    EXPECT_FALSE(in_pool(eb));
    EXPECT_EQ(log_.free_count, free_count);
    EXPECT_EQ(KVLX_LOAD(&log_.erased_blocks), 0u);
    EXPECT_EQ(log_.erased_bytes, 0u);
    EXPECT_EQ(log_failures(), 0);
}

TEST_F(ReclaimTest, AFailedAdminNoteFailsTheLogAndKeepsTheBlockOutOfThePool)
{
    ASSERT_NO_FATAL_FAILURE(empty_first_block());
    const uint16_t eb = first_eb_;
    // The channel's hooks no longer lead to this log: its notes cannot be
    // appended (the hooks themselves stay callable).
    const vlx_channel_client_ops *ops = ch->client_ops;
    const vlx_channel_client_ops copy = *ops;
    ch->client_ops = &copy;
    EXPECT_EQ(vlx_leb_reclaim(&log_, eb), -EIO);
    ch->client_ops = ops;
    char line[120];
    snprintf(line, sizeof line, "<6>vlxinf vlxnbm0: Unable to write admin data (EN 1) for EB %4u\n", (unsigned)eb);
    EXPECT_NE(vmk_sim_log_find(line, 0), (size_t)-1);
    EXPECT_EQ(log_failures(), 1);
    EXPECT_EQ(last_log_failure_code(), 7);
    EXPECT_EQ(vlx_log_state(&log_), VLX_LOG_UNRECOVERABLE_ERROR);
    EXPECT_FALSE(in_pool(eb));
    EXPECT_EQ(KVLX_LOAD(&log_.erased_blocks), 0u);
}

// The erase count a reclaim raised lives only in the log's erase-count
// note once the power is gone: the rebuild must take it from there rather
// than fill the block's count with the average.
TEST_F(ReclaimTest, TheRaisedEraseCountSurvivesARebuild)
{
    ASSERT_NO_FATAL_FAILURE(empty_first_block());
    const uint16_t eb = first_eb_;
    ch->eb_info[eb].erase_count = 41;
    ASSERT_EQ(vlx_leb_reclaim(&log_, eb), 0);
    ASSERT_EQ(ch->eb_info[eb].erase_count, 42u);
    ASSERT_NO_FATAL_FAILURE(cut_when_quiet());
    vmk_sim_log_clear();
    ASSERT_EQ(attach(0), 0);
    EXPECT_NE(vmk_sim_log_find("unclean shutdown detected, re-scanning log.", 0), (size_t)-1);
    EXPECT_EQ(vmk_sim_log_find("re-erasing partially erased EB", 0), (size_t)-1) << "the erase had finished";
    EXPECT_EQ(ch->eb_info[eb].erase_count, 42u);
    EXPECT_EQ(func(eb), VLX_LEB_FUNC_ERASED);
    EXPECT_TRUE(in_pool(eb));
    EXPECT_EQ(log_.corrupt_count, 0u);
    check_device();
}

// A cut after the first erase note, under the erase: the block is neither
// the data it held nor erased. The next attach finds it through the note,
// erases it again with the wear the note carried, and pools it.
TEST_F(ReclaimTest, ACutBetweenTheTwoEraseNotesIsErasedAgainAtTheNextAttach)
{
    ASSERT_NO_FATAL_FAILURE(empty_first_block());
    const uint16_t eb = first_eb_;
    ch->eb_info[eb].erase_count = 41;
    // Operation 1 writes the first note out, operation 2 is the erase.
    ASSERT_NO_FATAL_FAILURE(reclaim_cut_at(eb, 2));
    vmk_sim_log_clear();
    ASSERT_EQ(attach(0), 0);
    char line[96];
    snprintf(line, sizeof line, "re-erasing partially erased EB %d", (int)eb);
    EXPECT_NE(vmk_sim_log_find(line, 0), (size_t)-1);
    EXPECT_NE(vmk_sim_log_find("Successfully reattached after unclean shutdown.", 0), (size_t)-1);
    EXPECT_EQ(func(eb), VLX_LEB_FUNC_ERASED);
    EXPECT_TRUE(in_pool(eb));
    EXPECT_EQ(log_.corrupt_count, 0u);
    EXPECT_EQ(ch->eb_info[eb].erase_count, 42u) << "the note's count, and the erase made again";
    // The reclaimed block's sectors were all stale: what the device holds
    // reads back, and the block is written again like any other.
    std::vector<uint8_t> back;
    ASSERT_EQ(read(0, 64, &back), 0);
    check_device();
}

} // namespace
