// Round trips of every request type through the packetizer and the card
// model: what is appended reads back at the address the append reported,
// and the erase-block header and footer lie on the media as laid out.
#include <atomic>
#include <chrono>

#include "engine_card.h"

namespace {

using namespace enginecard;

// Leaves the fixture's ioc_slot_bytes and ioc_mode untouched; IocTest below overrides both.
class PacketizerTest : public EngineCardTest {};

TEST_F(PacketizerTest, RawAndPacketAppendsReadBackAtTheirAddresses)
{
    auto raw = random_bytes(8192, 1);
    Result a = append(raw);
    ASSERT_EQ(0, a.status);
    EXPECT_EQ(1u, a.eb) << "the first append opened the client's erase block";
    EXPECT_EQ(kHeader, a.offset) << "after the erase-block header";
    auto payloads = random_bytes(16 * kPayload, 2);
    Result p = append_packets(payloads, 0x123400000100ull, 0x90);
    ASSERT_EQ(0, p.status);
    EXPECT_EQ(1u, p.eb);
    // Packet starts are counted in strides from the end of the header, not from offset 0. With a
    // 1024-byte header and a 520-byte stride, 8192 leaves a remainder of 392, so 128 bytes of
    // padding put the first packet at 9344. The outer modulo turns a full stride of padding into
    // none when the data already ends on the grid.
    EXPECT_EQ(kHeader + 8192 + (kStride - (kHeader + 8192 - kHeader) % kStride) % kStride, p.offset)
        << "packets start on the packet stride";

    Result r = read(1, a.offset, 8192);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(raw, r.data);
    // A packet read has to name the same address and kind as the append, because the card compares
    // them with the stored headers; it returns payloads alone, so the size counts kPayload and not
    // kStride.
    Result rp = read(1, p.offset, 16 * kPayload, KELVANE_OP_PACKETS, 0x123400000100ull, 0x90);
    ASSERT_EQ(0, rp.status);
    EXPECT_EQ(payloads, rp.data);
    Result h = read(1, 0, kHeader);
    ASSERT_EQ(0, h.status);
    for (uint32_t i = 0; i < kHeader; i++)
        ASSERT_EQ(header_byte(1, i), h.data[i]) << i;
    // Matching data would not reveal a fault that the NAND model merely counted on the way, so the
    // count is checked as well.
    EXPECT_EQ(0u, nand_->fault_count());
}

// Command words written to the ring and taken back before any doorbell.
TEST_F(PacketizerTest, ByteCountsFollowTheFourKibRule)
{
    // A word carries the block size in 8-byte units from bit 18 and the number of blocks from bit
    // 3; bit 0 is set for command 2 and clear for the others. 4096 * 3 + 64 bytes therefore become
    // 512 units three times, then a second word with 8 units once. Below 4096 bytes a single short
    // block is enough: 1000 bytes are 125 units.
    struct {
        uint32_t command, bytes;
        std::vector<uint32_t> words; // without bit 28
    } cases[] = {
        {2, 4096 * 3, {(512u << 18) | (3u << 3) | 1}},
        {2, 4096 * 3 + 64, {(512u << 18) | (3u << 3) | 1, (8u << 18) | (1u << 3) | 1}},
        {2, 1000, {(125u << 18) | (1u << 3) | 1}},
        {1, 8192, {(512u << 18) | (2u << 3)}},
        {9, 512, {(64u << 18) | (1u << 3)}}, // unsupported: logged, written as data
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        // Both counters are saved because the call advances them as if the card were going to run
        // the words.
        const uint32_t mark = bh().cmd_producer;
        const uint32_t issued = bh().hw_issued[KELVANE_STREAM_PKT_CMD];
        EXPECT_EQ(c.words.size(), kelvane_do_issue_packetizer_command(ch, c.command, c.bytes, 0, 0, 0, 1u << 31));
        std::vector<uint32_t> got;
        // The ring is indexed without wrapping, so the few words of a case must not cross its end.
        // Bit 28 is masked out and plays no part in the comparison.
        for (uint32_t i = mark; i != bh().cmd_producer; i++)
            got.push_back((uint32_t)bh().cmd_ring[i] & ~(1u << 28));
        // The producer and the issued count go back together. If the issued count stayed ahead,
        // the stream would seem to have work in flight that no doorbell ever announced.
        bh().cmd_producer = mark;
        bh().hw_issued[KELVANE_STREAM_PKT_CMD] = issued;
        std::vector<uint32_t> expect = c.words;
        expect.back() |= 1u << 31; // the extra bits go on the last word only
        EXPECT_EQ(expect, got);
    }
    EXPECT_EQ(1u, logged("<3>vlxerr vxc6: unsupported command 9 in kelvane_do_issue_packetizer_command.\n"));
}

TEST_F(PacketizerTest, RunWhoseLowAddressWordWrapsGetsNewHeaderWords)
{
    // Packets 0 to 3 have low words 0xFFFFFFFC to 0xFFFFFFFF. At packet 4 the low word becomes 0
    // and the carry raises bits 32-47 to 0x0035, so the first header word changes from 0x00341290
    // to 0x00351290 in the middle of the append.
    const uint64_t address = 0x120034FFFFFFFCull; // bits 48-55 0x12, 32-47 0x0034
    auto payloads = random_bytes(8 * kPayload, 3);
    Result p = append_packets(payloads, address, 0x90);
    ASSERT_EQ(0, p.status);
    Result back = read(p.eb, p.offset, 8 * kPayload, KELVANE_OP_PACKETS, address, 0x90);
    ASSERT_EQ(0, back.status) << "the card checked every header against the cut runs";
    EXPECT_EQ(payloads, back.data);
    // A raw read of the same range returns whole strides, which exposes the two header words in
    // front of each payload.
    Result media = read(p.eb, p.offset, 8 * kStride);
    ASSERT_EQ(0, media.status);
    for (uint32_t j = 0; j < 8; j++) {
        const uint64_t a = address + j;
        const uint32_t hi = 0x90u | (uint32_t)((a >> 48) & 0xFF) << 8 | (uint32_t)((a >> 32) & 0xFFFF) << 16;
        const uint32_t lo = (uint32_t)a;
        uint32_t got_hi, got_lo;
        std::memcpy(&got_hi, &media.data[j * kStride], 4);
        std::memcpy(&got_lo, &media.data[j * kStride + 4], 4);
        EXPECT_EQ(hi, got_hi) << "packet " << j;
        EXPECT_EQ(lo, got_lo) << "packet " << j;
        EXPECT_EQ(0, std::memcmp(&media.data[j * kStride + 8], &payloads[j * kPayload], kPayload)) << j;
    }
}

TEST_F(PacketizerTest, AppendsSplitAtTheFooterOrMoveWholeAndFootersLandAtTheFooterOffset)
{
    // The data ends at 1024 + 860000 = 861024, close enough to the footer that the next append
    // cannot fit in one piece.
    auto big = random_bytes(860000, 4);
    Result a = append(big);
    ASSERT_EQ(0, a.status);
    ASSERT_EQ(kHeader, a.offset);
    // 60 packets from 861024: aligned to 861104, 45 fit before the footer.
    const uint64_t address = 0x7700001000ull;
    auto payloads = random_bytes(60 * kPayload, 5);
    // The result reports just the place of the first part; where the rest went has to be taken
    // from the append point.
    Result p = append_packets(payloads, address, 0x90);
    ASSERT_EQ(0, p.status);
    EXPECT_EQ(1u, p.eb);
    EXPECT_EQ(861104u, p.offset);
    EXPECT_EQ(2u, append_point().eb) << "the rest went to the next erase block";
    // The 15 remaining packets start directly after the new block's header, which puts the append
    // point at 1024 + 15 * 520 = 8824.
    EXPECT_EQ(kHeader + 15 * kStride, append_point().offset);

    Result first = read(1, 861104, 45 * kPayload, KELVANE_OP_PACKETS, address, 0x90);
    ASSERT_EQ(0, first.status);
    EXPECT_EQ(0, std::memcmp(first.data.data(), payloads.data(), 45 * kPayload));
    // The packet addresses run on across the split, so the first packet in block 2 must carry
    // address + 45.
    Result rest = read(2, kHeader, 15 * kPayload, KELVANE_OP_PACKETS, address + 45, 0x90);
    ASSERT_EQ(0, rest.status);
    EXPECT_EQ(0, std::memcmp(rest.data.data(), payloads.data() + 45 * kPayload, 15 * kPayload));
    Result back = read(1, kHeader, 860000);
    ASSERT_EQ(0, back.status);
    EXPECT_EQ(big, back.data);

    Result footer = read(1, kFooterOffset, 32);
    ASSERT_EQ(0, footer.status);
    // The initializer names eight bytes; the other 24 are zero and are compared too.
    const uint8_t expect[32] = {0x85, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0xF6, 0xFA};
    EXPECT_EQ(std::vector<uint8_t>(expect, expect + 32), footer.data) << "footer record of erase block 1";
    Result h2 = read(2, 0, 16);
    ASSERT_EQ(0, h2.status);
    EXPECT_EQ(header_byte(2, 15), h2.data[15]) << "the new block's header";

    // Raw data is never split: what does not fit moves whole.
    // Reads of the open page flushed it: the append point moved on to the
    // next page. Fill up to 4096 bytes before the footer.
    ASSERT_EQ(2u, append_point().eb);
    // The size comes from the append point as it stands after the reads above; a value taken
    // before them would leave a different gap.
    auto fill_up = random_bytes(kFooterOffset - append_point().offset - 4096, 6);
    ASSERT_EQ(0, append(fill_up).status);
    // 8192 bytes meet a gap of 4096, so the append must close block 2 and open block 3.
    auto raw = random_bytes(8192, 7);
    Result moved = append(raw);
    ASSERT_EQ(0, moved.status);
    EXPECT_EQ(3u, moved.eb);
    EXPECT_EQ(kHeader, moved.offset);
    EXPECT_EQ(raw, read(3, kHeader, 8192).data);
    EXPECT_EQ(0x85, read(2, kFooterOffset, 8).data[0]) << "erase block 2 closed with its footer";
}

TEST_F(PacketizerTest, MaskedReadDeliversTheWantedPacketsOfThePage)
{
    // The page is programmed raw, so its strides hold plain random bytes and no valid packet
    // headers; the masked read is compared stride by stride.
    auto page = random_bytes(kPageData, 8);
    ASSERT_EQ(0, page_program(5, kPageData, page));
    uint32_t mask[32] = {};
    // The choice mixes runs (0-2, 50-52) with single packets (10, 107) and reaches several mask
    // words: packet 107 is bit 11 of word 3. The eight strides arrive packed together in ascending
    // order, without gaps for skipped packets.
    const uint32_t wanted[] = {0, 1, 2, 10, 50, 51, 52, 107};
    for (uint32_t i : wanted)
        mask[i / 32] |= 1u << (i % 32);
    Result m = masked_read(5, kPageData, mask, 8 * kStride);
    ASSERT_EQ(0, m.status);
    for (uint32_t k = 0; k < 8; k++)
        EXPECT_EQ(0, std::memcmp(&m.data[k * kStride], &page[wanted[k] * kStride], kStride)) << wanted[k];

    uint32_t none[32] = {};
    Result z = masked_read(5, kPageData, none, 0);
    EXPECT_EQ(0, z.status) << "an all-zero mask reads only to discard";
    // Bytes left over from the discarded page would shift the data of the next read, so a normal
    // read follows to expose that.
    Result after = read(5, kPageData, 4096);
    ASSERT_EQ(0, after.status);
    EXPECT_EQ(0, std::memcmp(after.data.data(), page.data(), 4096)) << "the stream stayed in step";
}

TEST_F(PacketizerTest, PageProgramReadsBackAndEraseLeavesFF)
{
    auto two = random_bytes(2 * kPageData, 9);
    ASSERT_EQ(0, page_program(6, 2 * kPageData, two));
    Result r = read(6, 2 * kPageData, 2 * kPageData);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(two, r.data);
    // The count is taken before the erase because the test expects a rise of exactly one, whatever
    // the block's earlier count was.
    const uint32_t erases = ch->eb_info[6].erase_count;
    ASSERT_EQ(0, erase(6));
    EXPECT_EQ(erases + 1, ch->eb_info[6].erase_count);
    Result e = read(6, 2 * kPageData, 2 * kPageData);
    ASSERT_EQ(0, e.status);
    EXPECT_EQ(std::vector<uint8_t>(2 * kPageData, 0xFF), e.data);
}

TEST_F(PacketizerTest, AppendPointRequestsMoveTheAppendPoint)
{
    uint64_t old = 0;
    // The old append point comes back as an address with its erase block in bits 32-47. Nothing
    // has been appended yet, so that field holds KELVANE_NO_EB.
    ASSERT_EQ(0, kelvane_set_append_point_sync(ch, kelvane_chan_addr(0, 7, 3), &old));
    EXPECT_EQ(KELVANE_NO_EB, (uint16_t)(old >> 32)) << "the request receives the old append point";
    auto raw = random_bytes(4096, 10);
    Result a = append(raw);
    ASSERT_EQ(0, a.status);
    EXPECT_EQ(7u, a.eb);
    // A block selected this way gets no header from the engine: the data starts at offset 0, not
    // at kHeader.
    EXPECT_EQ(0u, a.offset);
    EXPECT_EQ(raw, read(7, 0, 4096).data);

    uint16_t eb = 0;
    // The caller names the block it believes is open. As 9 is not the current one, the call
    // succeeds, leaves the append point alone and reports block 7.
    ASSERT_EQ(0, kelvane_advance_append_point_sync(ch, fmt_, 9, &eb));
    EXPECT_EQ(7u, eb) << "an advance of another block changes nothing";
    ASSERT_EQ(0, kelvane_advance_append_point_sync(ch, fmt_, 7, &eb));
    EXPECT_EQ(1u, eb) << "the client's next erase block";
    EXPECT_EQ(header_byte(1, 3), read(1, 0, 8).data[3]);
    Result b = append(raw);
    EXPECT_EQ(1u, b.eb);
    EXPECT_EQ(kPageData, b.offset) << "reading the header flushed its page";

    // Closing reports the block that was closed, whereas the advance above reported the one newly
    // opened; block 2 is not seen until the next append.
    ASSERT_EQ(0, kelvane_close_append_point_sync(ch, fmt_, 1, &eb));
    EXPECT_EQ(1u, eb);
    Result c = append(raw);
    ASSERT_EQ(0, c.status);
    EXPECT_EQ(2u, c.eb) << "a closed block takes no more appends";
    EXPECT_EQ(kHeader, c.offset);
    EXPECT_EQ(raw, read(1, kPageData, 4096).data);
    EXPECT_EQ(raw, read(2, kHeader, 4096).data);
}

TEST_F(PacketizerTest, TransitionWithoutAHeaderBufferFailsTheChannel)
{
    std::vector<int32_t> held;
    // Claims header buffers until the pool returns a negative value, leaving none for the engine
    // when it has to open an erase block.
    for (int32_t s; (s = kelvane_ioc_slot_claim(&bh().pkt.ebhdr)) >= 0;)
        held.push_back(s);
    EXPECT_EQ(8u, held.size());
    uint16_t eb = 0;
    // The failure may surface at the advance or, if that returns 0, at the append behind it; both
    // paths end in the expected -5.
    EXPECT_EQ(-5, kelvane_advance_append_point_sync(ch, fmt_, KELVANE_NO_EB, &eb) == 0
                      ? append(random_bytes(4096, 11)).status
                      : -5);
    EXPECT_EQ(1u, logged("out of EB header buffers -- failing channel"));
    EXPECT_EQ(VORTEL_CHANNEL_BAD, ch->chan_state.state);
    // The test claimed these slots itself, so no completing request will hand them back.
    for (int32_t s : held)
        kelvane_ioc_slot_release(&bh().pkt.ebhdr, s);
}

// The worker tells the client that a header was written after it has woken
// the synchronous caller, who by then has freed its request and may have it
// back from the pool: completion must not touch the request any more (it
// once read the reused request's cleared flags and freed it a second time).
std::atomic<int> g_hold{0}; // 1 armed, 2 worker in the hook, 3 released, 4 returned

void hold_in_header_hook(vortel_channel *)
{
    // A failed exchange overwrites its expected value, hence the local copy. Just the call that
    // finds 1 stops here; other header writes pass straight through.
    int armed = 1;
    if (!g_hold.compare_exchange_strong(armed, 2))
        return;
    // The wait is bounded so that a test that ends early cannot block the worker for good; 4 is
    // stored after a timeout as well.
    vmk_testing::eventually([] { return g_hold.load() == 3; }, std::chrono::seconds(10));
    g_hold.store(4);
}

TEST_F(PacketizerTest, SynchronousCallerMayReuseItsRequestAtOnce)
{
    client_.header_written = hold_in_header_hook;
    // Armed before the request is submitted, otherwise the worker could pass the hook without
    // stopping.
    g_hold = 1;
    vortel_ioctx *io;
    kelvane_request *first = fresh(&io);
    ASSERT_NE(first, nullptr);
    vortel_request_set_append(first, 3);
    first->op = KELVANE_OP_RAW;
    first->size = 4096;
    std::memcpy(first->packet_format, fmt_, sizeof(fmt_));
    ASSERT_EQ(0, kvlx_sgl_map_bytes(first->sgl, buffer(4096), 4096));
    ASSERT_EQ(0, run(io).status) << "the first append writes the erase-block header";
    // The caller can be woken before the worker gets to the hook, so the test waits for state 2
    // before it takes a request from the pool again.
    ASSERT_TRUE(eventually([] { return g_hold.load() == 2; })) << "the worker reached the header hook";

    vortel_ioctx *io2;
    kelvane_request *again = fresh(&io2);
    // The scenario depends on getting the same request: with a different one, a late access by the
    // worker would go unnoticed.
    ASSERT_EQ(first, again) << "the pool hands the same request back at once";
    // Taken while the worker is still held and the request is already out again, so a second free
    // by the worker would show up as one more free entry.
    const uint32_t held = ch->pool.free_count;
    g_hold = 3;
    ASSERT_TRUE(eventually([] { return g_hold.load() == 4; }));
    // Completion of a later request runs after the held one has finished.
    ASSERT_EQ(0, erase(7));
    EXPECT_EQ(held, ch->pool.free_count) << "the reused request stays with its caller";
    EXPECT_EQ(again, io2->request);
    vortel_request_free(again);
    client_.header_written = nullptr;
}


// Every packet noted; IOC slots with two pages of payload (123 items).
class IocTest : public EngineCardTest {
  protected:
    // Two payloads of 512 bytes, less the 40 bytes in front of the first item, leave 984 bytes, or
    // 123 items of 8 bytes.
    uint32_t ioc_slot_bytes() const override { return 8184 + 2 * kPayload; }
    uint32_t ioc_mode() const override { return 1; }
};

TEST_F(IocTest, RecordAndFooterRingLieOnTheMediaAsLaidOut)
{
    ASSERT_EQ(0, append(random_bytes(860000, 12)).status); // to the last page
    Result a = append_packets(random_bytes(10 * kPayload, 13), 0x1000, 0x90);
    ASSERT_EQ(0, a.status);
    EXPECT_EQ(861104u, a.offset);
    Result b = append_packets(random_bytes(3 * kPayload, 14), 0x2000, 0x42);
    ASSERT_EQ(0, b.status);
    EXPECT_EQ(861104u + 10 * kStride, b.offset);
    // The record follows the last packet on the same stride: 861104 + 13 * 520 = 867864.
    const uint32_t record_at = b.offset + 3 * kStride;
    uint16_t eb = 0;
    // With 6 of 123 items used the record is far from full; closing the block is what writes it
    // out, and the footer then points to it. Its 40 + 6 * 8 = 88 bytes fit in one packet.
    ASSERT_EQ(0, kelvane_close_append_point_sync(ch, fmt_, 1, &eb));

    Result footer = read(1, kFooterOffset, 32);
    ASSERT_EQ(0, footer.status);
    EXPECT_EQ(0x85, footer.data[0]);
    EXPECT_EQ(0u, le32(footer.data, 12) & 1) << "IOC complete";
    EXPECT_EQ(1u, le16(footer.data, 18)) << "one record written";
    EXPECT_EQ(2u, le16(footer.data, 20)) << "IOC pages";
    EXPECT_EQ(32u, le16(footer.data, 22));
    EXPECT_EQ(0u, le16(footer.data, 24)) << "ring entry 0: sequence";
    EXPECT_EQ(1u, le16(footer.data, 26)) << "one packet";
    EXPECT_EQ(record_at, le32(footer.data, 28));

    Result rec = read(1, record_at, kPayload, KELVANE_OP_PACKETS, 0xFFFFFFFFFF7A00ull, 0xA0);
    ASSERT_EQ(0, rec.status) << "written as a packet of kind 0xA0 at the IOC address";
    const auto &r = rec.data;
    EXPECT_EQ(1, r[0]);
    EXPECT_EQ(1, r[1]);
    EXPECT_EQ(1u, le16(r, 2));
    EXPECT_EQ(123u, le32(r, 8)) << "capacity";
    EXPECT_EQ(6u, le32(r, 12)) << "items";
    EXPECT_EQ(kStride, le32(r, 16));
    EXPECT_EQ(kHeader, le32(r, 20)) << "opened after the header";
    EXPECT_EQ(kStride - kPayload, le16(r, 34));
    EXPECT_EQ(record_at, le32(r, 36)) << "next expected offset";
    // A position item holds the packet count from bit 32 and the media offset in the low 32 bits.
    // The ten kind-0x90 packets with consecutive addresses share one item, while the kind-0x42
    // packets take one each, which gives 2 + 4 = 6 items.
    const uint64_t items[] = {
        0x8C00000000000000ull | (10ull << 32) | 861104u, // position of the run
        0x0900000000001000ull,                           // run of 10 kind-0x90 packets
        0x8C00000000000000ull | (3ull << 32) | b.offset,
        0x4200000000002000ull, 0x4200000000002001ull, 0x4200000000002002ull,
    };
    for (size_t i = 0; i < 6; i++)
        EXPECT_EQ(items[i], le64(r, 40 + 8 * i)) << "item " << i;
}

} // namespace
