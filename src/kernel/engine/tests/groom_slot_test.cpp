// Groomer write slots over the card model: a groomer write carries whole
// packets (header and payload, as the groomer read them) of several runs,
// and the IOC record notes them run by run through the client's slot
// iterator, here a double of the groomer's. Also the records an append asks
// to have noted, selected from the same address ranges.
#include <cstring>
#include <tuple>
#include <vector>

#include "engine/vlx_inline.h"
#include "engine_card.h"

namespace {

using namespace enginecard;

struct GroomRun {
    uint8_t kind;
    uint64_t address;
    uint32_t count;
    bool dead = false; // left in the slot but not written
};

// The groomer's slot of one write request.
struct GroomSlot {
    kelvane_request *owner = nullptr;
    std::vector<GroomRun> runs;
    size_t cursor = 0;
    int32_t live = -1; // counted once, as the groomer caches it
    int counts = 0;
};
GroomSlot g_slot;

void slot_rewind(kelvane_request *r)
{
    if (r == g_slot.owner)
        g_slot.cursor = 0;
}

int32_t slot_next_index(kelvane_request *r)
{
    if (r != g_slot.owner || (r->flags & KELVANE_RF_GROOM_SLOT) == 0)
        return 0;
    if (g_slot.live < 0) {
        g_slot.counts++;
        g_slot.live = 0;
        for (const auto &run : g_slot.runs)
            g_slot.live += run.dead ? 0 : 1;
    }
    return g_slot.live;
}

int slot_next_packet(kelvane_request *r, uint8_t *kind, uint64_t *address, uint32_t *count)
{
    if (r != g_slot.owner)
        return -2;
    while (g_slot.cursor < g_slot.runs.size() && g_slot.runs[g_slot.cursor].dead)
        g_slot.cursor++;
    if (g_slot.cursor >= g_slot.runs.size())
        return -2;
    const GroomRun &run = g_slot.runs[g_slot.cursor++];
    *kind = run.kind;
    *address = run.address;
    *count = run.count;
    return 0;
}

const vlx_groom_slot_ops kSlotOps = {slot_rewind, slot_next_index, slot_next_packet};

// A packet as the card stores it: one kStride unit.
struct Packet {
    uint32_t offset;
    uint8_t kind;
    uint64_t address;
    bool operator==(const Packet &o) const
    {
        return std::tie(offset, kind, address) == std::tie(o.offset, o.kind, o.address);
    }
};
std::ostream &operator<<(std::ostream &os, const Packet &p)
{
    return os << "{" << p.offset << ", 0x" << std::hex << (int)p.kind << ", 0x" << p.address << std::dec << "}";
}


uint8_t payload_byte(uint64_t address, uint32_t i) { return (uint8_t)(address * 31 + i * 7 + 3); }

// IOC slots with two pages of payload (123 items); only the selected kinds
// and ranges are noted.
class GroomSlotTest : public EngineCardTest {
  protected:
    uint32_t ioc_slot_bytes() const override { return 8184 + 2 * kPayload; }
    uint32_t ioc_mode() const override { return 2; }

    void SetUp() override
    {
        EngineCardTest::SetUp();
        g_slot = GroomSlot{};
        ch->groom_slot_ops = &kSlotOps;
        // The groomer's packets carry their headers: 520-byte units.
        groom_fmt_[8] = kStride & 0xFF;
        groom_fmt_[9] = kStride >> 8;
        groom_fmt_[12] = kStride & 0xFF;
        groom_fmt_[13] = kStride >> 8;
    }
    void TearDown() override
    {
        g_slot = GroomSlot{};
        EngineCardTest::TearDown();
    }

    // A groomer write of the live runs' packets, each with its header.
    Result groom_write(const std::vector<GroomRun> &runs)
    {
        std::vector<uint8_t> bytes;
        for (const auto &run : runs) {
            if (run.dead)
                continue;
            for (uint32_t j = 0; j < run.count; j++) {
                const uint64_t a = run.address + j;
                const uint8_t h[8] = {run.kind,          (uint8_t)(a >> 48),      (uint8_t)(a >> 32),
                                      (uint8_t)(a >> 40), (uint8_t)a,              (uint8_t)(a >> 8),
                                      (uint8_t)(a >> 16), (uint8_t)(a >> 24)};
                bytes.insert(bytes.end(), h, h + 8);
                for (uint32_t i = 0; i < kPayload; i++)
                    bytes.push_back(payload_byte(a, i));
            }
        }
        vortel_ioctx *io;
        kelvane_request *r = fresh(&io);
        vortel_request_set_append(r, 3);
        r->op = KELVANE_OP_RAW_PACKETS;
        r->size = (uint32_t)bytes.size();
        r->flags |= KELVANE_RF_BACKGROUND | KELVANE_RF_ALIGN_START | KELVANE_RF_GROOM_SLOT;
        std::memcpy(r->packet_format, groom_fmt_, sizeof(groom_fmt_));
        uint8_t *b = buffer(bytes.size());
        std::memcpy(b, bytes.data(), bytes.size());
        EXPECT_EQ(0, kvlx_sgl_map_bytes(r->sgl, b, (uint32_t)bytes.size()));
        g_slot.owner = r;
        g_slot.runs = runs;
        g_slot.cursor = 0;
        g_slot.live = -1;
        Result res = run(io);
        g_slot.owner = nullptr;
        return res;
    }

    // Where each live packet of the runs lies, the first `cut` from `first`
    // in one block and the rest from `second` in the next.
    static std::vector<Packet> placed(const std::vector<GroomRun> &runs, uint32_t first, uint32_t cut = ~0u,
                                      uint32_t second = 0)
    {
        std::vector<Packet> out;
        uint32_t k = 0;
        for (const auto &run : runs) {
            if (run.dead)
                continue;
            for (uint32_t j = 0; j < run.count; j++, k++)
                out.push_back({k < cut ? first + k * kStride : second + (k - cut) * kStride, run.kind, run.address + j});
        }
        return out;
    }

    // The packets the IOC records of a closed erase block name, read from
    // its footer's ring and the records on the media (run items only for
    // kind 0x90).
    std::vector<Packet> noted(uint16_t eb, uint32_t *footer_flags = nullptr)
    {
        std::vector<Packet> out;
        Result f = read(eb, kFooterOffset, 24 + 32 * 8);
        EXPECT_EQ(0, f.status);
        if (f.status != 0)
            return out;
        EXPECT_EQ(0x85, f.data[0]) << "footer of erase block " << eb;
        if (footer_flags != nullptr)
            *footer_flags = le32(f.data, 12);
        const uint32_t records = le16(f.data, 18);
        for (uint32_t s = 0; s < records; s++) {
            const size_t e = 24 + 8 * (s % 32);
            const uint32_t packets = le16(f.data, e + 2), at = le32(f.data, e + 4);
            Result rec = read(eb, at, packets * kPayload, KELVANE_OP_PACKETS, 0xFFFFFFFFFF7A00ull, 0xA0);
            EXPECT_EQ(0, rec.status) << "IOC record " << s;
            if (rec.status != 0)
                continue;
            EXPECT_EQ(eb, le16(rec.data, 2));
            uint32_t cur = 0;
            for (uint32_t i = 0; i < le32(rec.data, 12); i++) {
                const uint64_t item = le64(rec.data, 40 + 8 * i);
                const uint8_t top = (uint8_t)(item >> 56);
                const uint64_t addr = item & 0xFFFFFFFFFFFFFFull;
                if (top == 0x8C) {
                    cur = (uint32_t)item;
                } else if (top < 0x80) {
                    for (uint32_t j = 0; j <= top; j++, cur += kStride)
                        out.push_back({cur, 0x90, addr + j});
                } else {
                    out.push_back({cur, top, addr});
                    cur += kStride;
                }
            }
        }
        return out;
    }

    // Reads every packet back with the card checking its header.
    void expect_on_media(uint16_t eb, const std::vector<Packet> &packets)
    {
        for (const Packet &p : packets) {
            SCOPED_TRACE(::testing::Message() << p);
            Result r = read(eb, p.offset, kPayload, KELVANE_OP_PACKETS, p.address, p.kind);
            ASSERT_EQ(0, r.status);
            for (uint32_t i = 0; i < kPayload; i++)
                ASSERT_EQ(payload_byte(p.address, i), r.data[i]) << i;
        }
    }

    static std::vector<Packet> selected(const std::vector<Packet> &all)
    {
        std::vector<Packet> out;
        for (const Packet &p : all)
            if (p.kind >= 0xA0 && p.kind <= 0xAF)
                out.push_back(p);
        return out;
    }

    uint8_t groom_fmt_[16] = {};
};

// User data, a dead run, a record run in the groomer's ranges, one only in
// the range of packet writes, and one in a 16-address range.
const std::vector<GroomRun> kMixed = {
    {0x90, 0x500, 4},
    {0xA0, 0xFFFFFFFFFC0100ull, 2, true},
    {0xA0, 0xFFFFFFFFFC0010ull, 3},
    {0xA3, 0xFFFFFFFEF70005ull, 1},
    {0xA1, 0xFFFFFFFFFF79E3ull, 1},
};
constexpr uint32_t kAfterFill = 861104; // 860000 raw bytes after the header, padded to the stride

TEST_F(GroomSlotTest, RunsAreNotedFromTheGroomerRangesAtTheirOffsets)
{
    ASSERT_EQ(0, append(random_bytes(860000, 21)).status); // to the last page, so the close writes a footer
    Result g = groom_write(kMixed);
    ASSERT_EQ(0, g.status);
    ASSERT_EQ(1u, g.eb);
    EXPECT_EQ(kAfterFill, g.offset);
    EXPECT_EQ(1, g_slot.counts) << "the live runs are counted once";
    uint16_t eb = 0;
    ASSERT_EQ(0, kelvane_close_append_point_sync(ch, fmt_, 1, &eb));

    const auto all = placed(kMixed, kAfterFill);
    ASSERT_EQ(9u, all.size());
    uint32_t footer_flags = 1;
    const auto got = noted(1, &footer_flags);
    EXPECT_EQ(0u, footer_flags & 1) << "IOC complete";
    // Not the user data, not the dead run, not the record outside the
    // groomer's ranges.
    const std::vector<Packet> want = {all[4], all[5], all[6], all[8]};
    EXPECT_EQ(want, got);
    expect_on_media(1, all);
}

class GroomSlotEveryPacketTest : public GroomSlotTest {
  protected:
    uint32_t ioc_mode() const override { return 1; }
};

TEST_F(GroomSlotEveryPacketTest, EveryLiveRunIsNotedWithRunItemsForUserData)
{
    ASSERT_EQ(0, append(random_bytes(860000, 22)).status);
    Result g = groom_write(kMixed);
    ASSERT_EQ(0, g.status);
    uint16_t eb = 0;
    ASSERT_EQ(0, kelvane_close_append_point_sync(ch, fmt_, 1, &eb));
    EXPECT_EQ(placed(kMixed, kAfterFill), noted(1));
}

// Raw data up to 3000 bytes before the footer offset, then a groomer write
// of 12 packets: the IOC record's reserve (one packet for the 2k + 1 items
// of three live runs) and the stride pad of 456 bytes leave room for 3
// packets; the rest go to the next erase block, cutting the second run.
TEST_F(GroomSlotEveryPacketTest, WriteSplitAtTheFooterIsNotedInBothBlocks)
{
    ASSERT_EQ(0, append(random_bytes(kFooterOffset - 3000 - kHeader, 23)).status);
    const std::vector<GroomRun> runs = {
        {0x90, 0x700, 2},
        {0xA0, 0xFFFFFFFFFC0300ull, 4, true},
        {0xA0, 0xFFFFFFFFFC0200ull, 5},
        {0xA2, 0xFFFFFFFAF5C010ull, 5},
    };
    Result g = groom_write(runs);
    ASSERT_EQ(0, g.status);
    ASSERT_EQ(1u, g.eb);
    const uint32_t planned = kFooterOffset - 3000 + 456 + kStride;
    EXPECT_EQ(planned, g.offset) << "after the pad and the reserve for the record";
    const uint32_t cut = (kFooterOffset - planned) / kStride;
    ASSERT_EQ(3u, cut);
    EXPECT_EQ(2u, append_point().eb);
    uint16_t eb = 0;
    ASSERT_EQ(0, append(random_bytes(860000, 24)).status); // the second block to its last page
    ASSERT_EQ(0, kelvane_close_append_point_sync(ch, fmt_, 2, &eb));

    const auto all = placed(runs, planned, cut, kHeader);
    const std::vector<Packet> first(all.begin(), all.begin() + cut), rest(all.begin() + cut, all.end());
    EXPECT_EQ(first, noted(1)) << "the record written before the data names the first part";
    EXPECT_EQ(rest, noted(2));
    expect_on_media(1, first);
    expect_on_media(2, rest);
}

TEST_F(GroomSlotTest, WithoutAnIteratorTheFooterSaysTheIndexIsIncomplete)
{
    ch->groom_slot_ops = nullptr;
    ASSERT_EQ(0, append(random_bytes(860000, 25)).status);
    Result g = groom_write(kMixed);
    ASSERT_EQ(0, g.status) << "the data is written all the same";
    uint16_t eb = 0;
    ASSERT_EQ(0, kelvane_close_append_point_sync(ch, fmt_, 1, &eb));
    uint32_t footer_flags = 0;
    EXPECT_TRUE(noted(1, &footer_flags).empty());
    EXPECT_EQ(1u, footer_flags & 1) << "IOC incomplete";
    EXPECT_EQ(1u, logged("<3>vlxerr vxc6: no groomer slot iterator -- erase block 1 indexed incompletely\n"));
    expect_on_media(1, placed(kMixed, kAfterFill));
}

// A background append without a slot is an ordinary append: the iterator
// is not asked, its packets are noted from the packet-write range.
TEST_F(GroomSlotTest, BackgroundPacketWriteWithoutSlotIsNotAGroomerWrite)
{
    ASSERT_EQ(0, append(random_bytes(860000, 26)).status);
    vortel_ioctx *io;
    kelvane_request *r = fresh(&io);
    vortel_request_set_append(r, 3);
    auto payloads = random_bytes(2 * kPayload, 27);
    vortel_request_set_packet_write(r, fmt_, 0xA4, 2, 0xFFFFFFFEF70100ull);
    r->flags |= KELVANE_RF_BACKGROUND;
    uint8_t *b = buffer(payloads.size());
    std::memcpy(b, payloads.data(), payloads.size());
    ASSERT_EQ(0, kvlx_sgl_map_bytes(r->sgl, b, (uint32_t)payloads.size()));
    g_slot.owner = r;
    g_slot.runs = kMixed;
    Result res = run(io);
    g_slot.owner = nullptr;
    ASSERT_EQ(0, res.status);
    EXPECT_EQ(0, g_slot.counts);
    uint16_t eb = 0;
    ASSERT_EQ(0, kelvane_close_append_point_sync(ch, fmt_, 1, &eb));
    const std::vector<Packet> want = {{kAfterFill, 0xA4, 0xFFFFFFFEF70100ull},
                                      {kAfterFill + kStride, 0xA4, 0xFFFFFFFEF70101ull}};
    EXPECT_EQ(want, noted(1));
}

// Records an append asks to have noted (inline notes) are single packets:
// selected from the groomer's ranges, not the packet-write range.
TEST_F(GroomSlotTest, NotesAreSelectedFromTheRecordRanges)
{
    ASSERT_EQ(0, append(random_bytes(860000, 28)).status);
    vlx_log_append_context ctx{};
    ctx.channel = ch;
    std::memcpy(ctx.packet_format, fmt_, sizeof(ctx.packet_format));
    struct {
        uint8_t kind;
        uint64_t address;
        bool noted;
    } cases[] = {
        {0xA0, 0xFFFFFFFFFF79D5ull, true},  // 16 from ...79D0
        {0xA0, 0xFFFFFFFEF70040ull, false}, // packet-write range only
        {0xA5, 0xFFFFFFFAF5DFFFull, true},  // last of 0x4000 from ...F5C000
        {0xA5, 0xFFFFFFFAF60000ull, false}, // one past it
        {0x90, 0xFFFFFFFFFC0001ull, false}, // not a record kind
    };
    std::vector<Packet> want;
    for (auto &c : cases) {
        uint8_t rec[24] = {c.kind,
                           (uint8_t)(c.address >> 48),
                           (uint8_t)(c.address >> 32),
                           (uint8_t)(c.address >> 40),
                           (uint8_t)c.address,
                           (uint8_t)(c.address >> 8),
                           (uint8_t)(c.address >> 16),
                           (uint8_t)(c.address >> 24)};
        vlx_append_result at{};
        ASSERT_EQ(0, vlx_log_append_note_sync(&ctx, rec, sizeof(rec), 0, &at, nullptr));
        if (c.noted)
            want.push_back({at.offset, c.kind, c.address});
    }
    uint16_t eb = 0;
    ASSERT_EQ(0, kelvane_close_append_point_sync(ch, fmt_, 1, &eb));
    EXPECT_EQ(want, noted(1));
}

} // namespace
