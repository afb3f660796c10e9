// The LEB map behind the engine's completion: a request that failed on one
// of the map's own erase blocks reaches the map through the media
// operations record, which retires the failed pads of that copy so that
// the next write rewrites it whole; a failure on any other block stays the
// client's. The engine runs over a card model with the request fixture's
// test hardware; the map's copies are kept in memory.
#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "../../engine/tests/request_fixture.h"
#include "engine/vlx_complete.h"
#include "engine/vlx_request_build.h"
#include "media/vlx_ebmap.h"

namespace {

// Bank pages of the map's test channel: room for a copy's first page.
constexpr uint32_t kMapPage = 65536;

struct MapNand {
    std::map<std::pair<uint16_t, uint16_t>, std::vector<uint8_t>> pages;
    std::map<uint16_t, uint32_t> erases, programs;
};
MapNand *g_nand;

int nand_erase(vortel_channel *, uint16_t eb)
{
    g_nand->erases[eb]++;
    for (auto it = g_nand->pages.begin(); it != g_nand->pages.end();)
        it = it->first.first == eb ? g_nand->pages.erase(it) : std::next(it);
    return 0;
}

int nand_program(vortel_channel *, uint16_t eb, uint16_t page, const void *buf, uint32_t len)
{
    if (g_nand->pages.count({eb, page}))
        return -5;
    g_nand->programs[eb]++;
    const uint8_t *b = static_cast<const uint8_t *>(buf);
    g_nand->pages[{eb, page}] = std::vector<uint8_t>(b, b + len);
    return 0;
}

int nand_read(vortel_channel *, uint16_t eb, uint16_t page, uint32_t offset, void *buf, uint32_t len, uint64_t)
{
    uint8_t *out = static_cast<uint8_t *>(buf);
    std::fill(out, out + len, 0xff);
    auto it = g_nand->pages.find({eb, page});
    if (it != g_nand->pages.end())
        for (uint32_t i = 0; i < len && offset + i < it->second.size(); i++)
            out[i] = it->second[offset + i];
    return 0;
}

constexpr vlx_ebmap_media kMapMedia = {nand_erase, nand_program, nand_read};

// The chip the test hardware marks failed: pad 3 of bank 1.
constexpr uint32_t kBank = 1, kPad = 3;
uint16_t g_fail_eb;

int failing_hw(vortel_channel *ch, kelvane_request *r)
{
    if (r->addr_eb != g_fail_eb)
        return 0;
    kelvane_eb_info *info = kelvane_bh_eb_info(ch, r->addr_eb);
    const uint32_t chip = kBank * ch->geometry.planes * ch->geometry.total_pads + kPad;
    kelvane_mark_chip(kelvane_bh(ch), info, chip, 0x84);
    kelvane_request_note_eb(ch, r, r->addr_eb);
    return -5;
}

class EbmapCompletionTest : public RequestTest {
  protected:
    void SetUp() override
    {
        RequestTest::SetUp();
        if (HasFatalFailure())
            return;
        g_nand = &nand_;
        ASSERT_EQ(0, vlx_ebmap_create_uniform(ch, kMapPage, kMapPage + 4096));
        vlx_ebmap_set_media(ch, &kMapMedia);
        ASSERT_EQ(0, vlx_ebmap_write_locked(ch, 0));
        request_set_hw(failing_hw);
    }
    void TearDown() override
    {
        request_set_hw(nullptr);
        RequestTest::TearDown();
        g_nand = nullptr;
    }
    uint32_t mel_bytes() { return vlx_mel_bytes(ch->ebmap); }

    MapNand nand_;
};

TEST_F(EbmapCompletionTest, FailedRequestOnACopyRetiresItsPadsAndTheNextWriteRewritesThatCopy)
{
    uint16_t copy_eb[2], next[2];
    ASSERT_EQ(0, vlx_ebmap_location(ch, 0, &copy_eb[0], &next[0]));
    ASSERT_EQ(0, vlx_ebmap_location(ch, 1, &copy_eb[1], &next[1]));
    ASSERT_EQ(0, copy_eb[0]);
    ASSERT_EQ(1, copy_eb[1]);
    const uint32_t all = (1u << ch->geometry.total_pads) - 1;
    uint8_t *page = buffer(kMapPage);
    struct {
        const char *name;
        uint16_t eb;
        bool program; // else an erase
        int copy;     // -1: no copy
    } cases[] = {
        {"program on the shadow", 1, true, 1},
        {"erase of the primary", 0, false, 0},
        {"program on a data block", 5, true, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_fail_eb = c.eb;
        const uint32_t mel_before = mel_bytes();
        const int rc = c.program ? kelvane_page_program_sync(ch, kelvane_chan_addr(0, c.eb, 0), page, kMapPage, nullptr)
                                 : kelvane_erase_sync(ch, c.eb, nullptr, KELVANE_RF_NEVER_RETRY);
        EXPECT_EQ(-5, rc);
        ASSERT_TRUE(settle());
        const vlx_ebmap_rec *e = vlx_ebmap_entry(ch, c.eb);
        ASSERT_NE(nullptr, e);
        if (c.copy < 0) {
            EXPECT_EQ(mel_before, mel_bytes()) << "a data block's failure is the client's";
            EXPECT_EQ(all, e->good_pad_mask[kBank]);
            EXPECT_NE(0u, ch->eb_info[c.eb].flags & (KELVANE_EB_RETIRE_PENDING | KELVANE_EB_CLIENT_NOTICE));
            continue;
        }
        // Completion only notes the failure: the next holder of the map lock
        // records it and retires the pads, in memory only.
        EXPECT_EQ(mel_before, mel_bytes());
        uint32_t no_room = 0; // a refused query still takes the map lock
        ASSERT_EQ(-28, vlx_mel_query(ch, &no_room, nullptr));
        EXPECT_EQ(mel_before + 18 + 66, mel_bytes());
        EXPECT_EQ(all & ~(1u << kPad), e->good_pad_mask[kBank]);
        EXPECT_EQ(all, e->good_pad_mask[1 - kBank]);
        EXPECT_EQ(1, ch->ebmap->rewrite[c.copy]);
        const uint32_t erases0 = nand_.erases[0], erases1 = nand_.erases[1];
        const uint32_t programs_other = nand_.programs[copy_eb[1 - c.copy]];
        ASSERT_EQ(0, vlx_ebmap_write_locked(ch, 0));
        EXPECT_EQ(c.copy == 0 ? erases0 + 1 : erases0, nand_.erases[0]);
        EXPECT_EQ(c.copy == 1 ? erases1 + 1 : erases1, nand_.erases[1]);
        EXPECT_EQ(programs_other + 1, nand_.programs[copy_eb[1 - c.copy]]) << "the other copy appends its new records";
        EXPECT_EQ(0, ch->ebmap->rewrite[c.copy]);
    }
    // Both copies load back with the retired pads.
    ASSERT_EQ(0, vlx_ebmap_create_uniform(ch, kMapPage, kMapPage + 4096));
    vlx_ebmap_set_media(ch, &kMapMedia);
    ASSERT_EQ(0, vlx_ebmap_load(ch));
    EXPECT_EQ(all & ~(1u << kPad), vlx_ebmap_entry(ch, 0)->good_pad_mask[kBank]);
    EXPECT_EQ(all & ~(1u << kPad), vlx_ebmap_entry(ch, 1)->good_pad_mask[kBank]);
    EXPECT_EQ(all, vlx_ebmap_entry(ch, 5)->good_pad_mask[kBank]);
}

} // namespace
