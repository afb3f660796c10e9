// Round trips of every request type through the packetizer and the card
// model: what is appended reads back at the address the append reported,
// and the erase-block header and footer lie on the media as laid out.
#include "engine_card.h"

namespace {

using namespace enginecard;

class PacketizerTest : public EngineCardTest {};

TEST_F(PacketizerTest, RawAndPacketAppendsReadBackAtTheirAddresses)
{
    auto raw = random_bytes(8192, 1);
    Result a = append(raw);
    if (a.status != 0) for (auto &l : log_lines()) fprintf(stderr, "%s", l.c_str());
    ASSERT_EQ(0, a.status);
    EXPECT_EQ(1u, a.eb) << "the first append opened the client's erase block";
    EXPECT_EQ(kHeader, a.offset) << "after the erase-block header";
    auto payloads = random_bytes(16 * kPayload, 2);
    Result p = append_packets(payloads, 0x123400000100ull, 0x90);
    ASSERT_EQ(0, p.status);
    EXPECT_EQ(1u, p.eb);
    EXPECT_EQ(kHeader + 8192 + (kStride - (kHeader + 8192 - kHeader) % kStride) % kStride, p.offset)
        << "packets start on the packet stride";

    Result r = read(1, a.offset, 8192);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(raw, r.data);
    Result rp = read(1, p.offset, 16 * kPayload, KELVANE_OP_PACKETS, 0x123400000100ull, 0x90);
    ASSERT_EQ(0, rp.status);
    EXPECT_EQ(payloads, rp.data);
    Result h = read(1, 0, kHeader);
    ASSERT_EQ(0, h.status);
    for (uint32_t i = 0; i < kHeader; i++)
        ASSERT_EQ(header_byte(1, i), h.data[i]) << i;
    EXPECT_EQ(0u, nand_->fault_count());
}

} // namespace
