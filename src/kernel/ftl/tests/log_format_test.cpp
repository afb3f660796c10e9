// The log's on-media records byte by byte: every field at its offset, gaps
// zero, and decoding what was encoded.
#include <gtest/gtest.h>

#include <errno.h>

#include <vector>

#include "ftl/vlx_log_format.h"

namespace {

// The buffer starts out as 0xCC rather than zero, so a byte that the encoder leaves unwritten
// stands out wherever a test expects zero.
std::vector<uint8_t> header_bytes(const vlx_eb_header &h)
{
    std::vector<uint8_t> out(VLX_EB_HEADER_BYTES, 0xCC);
    vlx_eb_header_encode(&h, out.data());
    return out;
}

// erase_count, write_time and sequence hold a different value in each byte, so a wrong offset or
// byte order shows up. The block number enters through the key alone.
vlx_eb_header sample_header(uint16_t eb)
{
    vlx_eb_header h{};
    h.opcode = VLX_PKT_EB_HEADER;
    h.key = VLX_KEY_EB_HEADER + eb;
    h.kind = 1;
    h.eb_flags = 3;
    h.version = 0x0500;
    h.header_area = 17408;
    h.erase_count = 0x11223344;
    h.write_time = 0x55667788;
    h.retiring_eb = 0xFFFF;
    // The top byte tells the word of the pair and the low byte the plane, so a mix-up of either is
    // visible: plane 7, second word, is 0x02000007.
    for (int p = 0; p < 8; p++) {
        h.plane_masks[p][0] = 0x01000000u + p;
        h.plane_masks[p][1] = 0x02000000u + p;
    }
    h.const104 = 1;
    h.index_type = 2;
    h.features = 3;
    h.generation = 9;
    for (int i = 0; i < 16; i++)
        h.uuid[i] = (uint8_t)(0xA0 + i);
    h.sector_size = 512;
    h.trailer = 10400;
    // More than 32 bits wide, so that both stored halves get checked: 0x56789ABC at offset 136 and
    // 0x1234 at 140.
    h.sector_count = 0x0000123456789ABCull;
    h.pps_sectors = 77;
    h.const168 = 1;
    h.format_flags = VLX_FORMAT_SPARSE;
    h.log_id = 1;
    h.sequence = 0x0102030405060708ull;
    return h;
}

// Builds the value from single bytes, so the result does not depend on the host's byte order. The
// top byte is widened to unsigned before the shift because a byte of 0x80 or more shifted by 24
// would not fit a signed int.
uint32_t le32(const std::vector<uint8_t> &b, size_t off)
{
    return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | ((uint32_t)b[off + 3] << 24);
}

} // namespace

// The header area is one prefix unit plus the header rounded up to whole units: 1 + 33 units of
// 512 give 17408, 1 + 17 units of 1000 give 18000. The trailer is the smallest number of whole
// packets that reaches 10016 bytes: 19 packets of 520 are 9880, too short, so it takes 20, which
// is 10400.
TEST(LogGeometry, HeaderAreaAndTrailerFollowPrefixAndPayload)
{
    struct row {
        uint32_t prefix, payload, header_area, trailer;
    } rows[] = {
        {512, 512, 17408, 10400},   // 512 x 34; 20 packets of 520
        {512, 4096, 17408, 12312},  // 3 packets of 4104 (2 would be 8208)
        {4096, 4096, 24576, 12312}, // one unit plus the header in 5 units
        {1000, 512, 18000, 10400},
        {512, 10007, 17408, 20030}, // a packet of 10015 bytes: two make the trailer
        {512, 10008, 17408, 10016}, // a packet of 10016 bytes is the trailer alone
    };
    for (const row &r : rows) {
        vlx_log_geometry g = vlx_log_geometry_make(r.prefix, 8, r.payload);
        EXPECT_EQ(g.header_area, r.header_area) << r.prefix << "/" << r.payload;
        EXPECT_EQ(g.trailer, r.trailer) << r.prefix << "/" << r.payload;
        EXPECT_EQ(g.payload, r.payload);
        EXPECT_EQ(g.packet, r.payload + 8);
    }
    // A prefix of 0 leaves no unit to round to; the result must be an empty header area, not a
    // division by zero.
    vlx_log_geometry none = vlx_log_geometry_make(0, 8, 512);
    EXPECT_EQ(none.header_area, 0u);
}

TEST(LogGeometry, PayloadWhosePacketWouldWrapGivesNoGeometry)
{
    // The payload comes from a header on the media: one within a header's
    // size of 2^32 must not wrap to a packet of a few bytes.
    for (uint32_t payload : {0xFFFFFFF8u, 0xFFFFFFFCu, 0xFFFFFFFFu}) {
        // 0xFFFFFFF8 + 8 wraps to 0 and 0xFFFFFFFF + 8 to 7. All four fields are expected to be 0,
        // so a caller can tell a refused payload from any one of them.
        vlx_log_geometry g = vlx_log_geometry_make(512, 8, payload);
        EXPECT_EQ(g.packet, 0u) << payload;
        EXPECT_EQ(g.payload, 0u) << payload;
        EXPECT_EQ(g.header_area, 0u) << payload;
        EXPECT_EQ(g.trailer, 0u) << payload;
    }
    vlx_log_geometry last = vlx_log_geometry_make(512, 8, 0xFFFFFFF7u);
    EXPECT_EQ(last.packet, 0xFFFFFFFFu) << "the largest packet that fits is kept";
}

TEST(LogFormat, EraseBlockHeaderEveryOffset)
{
    auto b = header_bytes(sample_header(5));
    EXPECT_EQ(b[0], 0x84);
    EXPECT_EQ(b[1], 0xFF);
    EXPECT_EQ(b[2], 0xFF);
    EXPECT_EQ(b[3], 0xFF);
    EXPECT_EQ(le32(b, 4), 5u - 0x20000u); // EB - 0x20000 modulo 2^32
    EXPECT_EQ(b[8], 1);
    EXPECT_EQ(b[9], 3);
    // The version is stored low byte first: 0x0500 becomes 00 05.
    EXPECT_EQ(b[10], 0x00);
    EXPECT_EQ(b[11], 0x05);
    EXPECT_EQ(le32(b, 12), 17408u);
    EXPECT_EQ(le32(b, 16), 0x11223344u);
    EXPECT_EQ(le32(b, 20), 0x55667788u);
    EXPECT_EQ(le32(b, 24), 0xFFFFu);
    // Each plane takes 8 bytes, first word then second, so plane 7 sits at offsets 84 and 88.
    for (int p = 0; p < 8; p++) {
        EXPECT_EQ(le32(b, 28 + 8 * p), 0x01000000u + p);
        EXPECT_EQ(le32(b, 32 + 8 * p), 0x02000000u + p);
    }
    EXPECT_EQ(b[104], 1);
    EXPECT_EQ(b[105], 2);
    EXPECT_EQ(b[106], 3);
    EXPECT_EQ(b[107], 0);
    EXPECT_EQ(le32(b, 108), 9u);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(b[112 + i], 0xA0 + i);
    EXPECT_EQ(le32(b, 128), 512u);
    EXPECT_EQ(le32(b, 132), 10400u);
    EXPECT_EQ(le32(b, 136), 0x56789ABCu);
    EXPECT_EQ(le32(b, 140), 0x1234u);
    EXPECT_EQ(le32(b, 144), 77u);
    EXPECT_EQ(b[168], 1);
    EXPECT_EQ(b[169], 4);
    EXPECT_EQ(b[170], 1);
    EXPECT_EQ(b[171], 0);
    EXPECT_EQ(le32(b, 176), 0x05060708u);
    EXPECT_EQ(le32(b, 180), 0x01020304u);
    // Gaps, the reserved word, the history area and the tail are zero.
    for (size_t i : {148u, 152u, 160u, 172u, 184u, 196u})
        EXPECT_EQ(le32(b, i), 0u) << i;
    // ASSERT stops at the first stray byte; an EXPECT here could report thousands of them.
    for (size_t i = 200; i < VLX_EB_HEADER_BYTES; i++)
        ASSERT_EQ(b[i], 0) << i;

    // Encoding the decoded header again must give identical bytes, so a stored field that the
    // decoder drops would show here even without a check of its own.
    vlx_eb_header d{};
    vlx_eb_header_decode(b.data(), &d);
    EXPECT_EQ(vlx_eb_header_eb(&d), 5);
    EXPECT_EQ(d.sequence, 0x0102030405060708ull);
    EXPECT_EQ(d.sector_count, 0x0000123456789ABCull);
    EXPECT_EQ(d.plane_masks[7][1], 0x02000007u);
    EXPECT_EQ(header_bytes(d), b) << "decode then encode gives the same bytes";
}

TEST(LogFormat, HeaderCheck)
{
    // Each row changes one thing in a valid header for block 5. A version is accepted as a plain 5
    // or as 0x500 to 0x5FF, and 4 and 0x600 lie just outside. For the erased and corrupt rows the
    // first byte alone decides, since the rest of the header is still intact.
    struct row {
        const char *what;
        void (*edit)(std::vector<uint8_t> &);
        uint16_t read_from;
        vlx_eb_header_verdict verdict;
    } rows[] = {
        {"as written", [](std::vector<uint8_t> &) {}, 5, VLX_HDR_OK},
        {"version 5", [](std::vector<uint8_t> &b) { b[10] = 5, b[11] = 0; }, 5, VLX_HDR_OK},
        {"version 0x5FF", [](std::vector<uint8_t> &b) { b[10] = 0xFF, b[11] = 5; }, 5, VLX_HDR_OK},
        {"version 4", [](std::vector<uint8_t> &b) { b[10] = 4, b[11] = 0; }, 5, VLX_HDR_VERSION},
        {"version 0x600", [](std::vector<uint8_t> &b) { b[10] = 0, b[11] = 6; }, 5, VLX_HDR_VERSION},
        {"log id 2", [](std::vector<uint8_t> &b) { b[170] = 2; }, 5, VLX_HDR_LOG_ID},
        {"read from EB 6", [](std::vector<uint8_t> &) {}, 6, VLX_HDR_EB_MISMATCH},
        {"erased", [](std::vector<uint8_t> &b) { b[0] = 0xFF; }, 5, VLX_HDR_ERASED},
        {"data opcode", [](std::vector<uint8_t> &b) { b[0] = 0x90; }, 5, VLX_HDR_CORRUPT},
        {"filler opcode", [](std::vector<uint8_t> &b) { b[0] = 0xFA; }, 5, VLX_HDR_CORRUPT},
        {"zero", [](std::vector<uint8_t> &b) { b[0] = 0; }, 5, VLX_HDR_CORRUPT},
    };
    for (const row &r : rows) {
        // A fresh header for each row, so that the edits do not add up.
        auto b = header_bytes(sample_header(5));
        r.edit(b);
        EXPECT_EQ(vlx_eb_header_check(b.data(), r.read_from), r.verdict) << r.what;
    }
}

TEST(LogFormat, PacketHeaderAndEntryLengths)
{
    uint8_t h[8];
    vlx_pkt_header_encode(h, 0x93, 0xABCDEF01234567ull);
    // The 56-bit key is split: its top byte follows the opcode, the next 16 bits come low byte
    // first (EF CD), then the low 32 bits low byte first (67 45 23 01).
    const uint8_t want[8] = {0x93, 0xAB, 0xEF, 0xCD, 0x67, 0x45, 0x23, 0x01};
    EXPECT_EQ(0, memcmp(h, want, 8));
    EXPECT_EQ(vlx_pkt_header_key(h), 0xABCDEF01234567ull);
    // The header record gives the same bytes and reads them back whole.
    const vlx_log_packet pkt = {0x93, 0xABCDEF01234567ull};
    uint8_t rec[8];
    vlx_log_packet_encode(&pkt, rec);
    EXPECT_EQ(0, memcmp(rec, want, 8));
    vlx_log_packet back{};
    vlx_log_packet_decode(want, &back);
    EXPECT_EQ(back.opcode, 0x93);
    EXPECT_EQ(back.key, 0xABCDEF01234567ull);
    // Opcodes 0x90 to 0x9F and 0xA0 to 0xAF lose their low four bits, while those of the 0x80
    // range are distinct entries and stay as they are.
    EXPECT_EQ(vlx_pkt_fold_opcode(0x9F), 0x90);
    EXPECT_EQ(vlx_pkt_fold_opcode(0xA7), 0xA0);
    EXPECT_EQ(vlx_pkt_fold_opcode(0x8A), 0x8A);
    EXPECT_TRUE(vlx_key_is_system(VLX_KEY_RETIRE));
    EXPECT_FALSE(vlx_key_is_system((1ull << 48) - 1));

    // This geometry has a header area of 17408, a trailer of 10400 and packets of 520, the source
    // of those lengths below. A length of 0 means that the opcode has none to step by.
    vlx_log_geometry g = vlx_log_geometry_make(512, 8, 512);
    struct row {
        uint8_t op;
        uint32_t len;
    } rows[] = {{0x84, 17408}, {0x85, 10400}, {0x87, 40}, {0x88, 520}, {0x89, 40}, {0x8A, 4104}, {0x8B, 48},
                {0x8E, 520},   {0x8F, 0},     {0x90, 520}, {0x9C, 520}, {0xA0, 520}, {0xAF, 520}, {0xF3, 8},
                {0xF7, 8},     {0xFA, 8},     {0xFF, 8},   {0x86, 0},   {0xB0, 0},   {0x00, 0}};
    for (const row &r : rows) {
        // The cast to int makes the message print the opcode as a number and not as a character.
        EXPECT_EQ(vlx_pkt_entry_length(r.op, &g), r.len) << std::hex << (int)r.op;
        // Exactly the fillers are one header long.
        EXPECT_EQ(vlx_pkt_is_fill(r.op), r.len == VLX_PKT_HEADER_BYTES) << std::hex << (int)r.op;
    }
}

TEST(LogFormat, NotesAndStamp)
{
    vlx_erase_count_note n{};
    n.eb = 5;
    n.erase_count = 0x1234;
    n.write_time = 0x5678;
    for (int p = 0; p < 8; p++)
        n.plane_words[p] = 0x100u + p;
    std::vector<uint8_t> b(VLX_LEB_NOTE_BYTES, 0xCC);
    vlx_erase_count_note_encode(&n, b.data());
    EXPECT_EQ(b[0], 0xA0);
    EXPECT_EQ(b[1], 0xFF);
    EXPECT_EQ(b[2], 0xFF);
    EXPECT_EQ(b[3], 0xFF);
    EXPECT_EQ(le32(b, 4), 5u - 0x40000u);
    EXPECT_EQ(le32(b, 8), 0x1234u);
    EXPECT_EQ(le32(b, 12), 0x5678u);
    // The buffer was filled with 0xCC, so zeros here were written by the encoder.
    EXPECT_EQ(le32(b, 16), 0u);
    EXPECT_EQ(le32(b, 20), 0u);
    for (int p = 0; p < 8; p++) {
        EXPECT_EQ(le32(b, 24 + 8 * p), 0x100u + p);
        EXPECT_EQ(le32(b, 28 + 8 * p), 0x100u + p) << "both words of a pair";
    }
    vlx_erase_count_note d{};
    ASSERT_EQ(vlx_erase_count_note_decode(b.data(), &d), 0);
    EXPECT_EQ(d.eb, 5);
    EXPECT_EQ(d.plane_words[7], 0x107u);

    // The masks are filled in for both rounds. With planes 0 they must still come out as zero,
    // which shows that the flag and not the contents decides whether they are stored.
    for (int planes : {1, 0}) {
        vlx_retire_note r{};
        r.planes = (uint8_t)planes;
        r.eb = 0x0203;
        r.erase_count = 99;
        r.write_time = 100;
        for (int p = 0; p < 8; p++)
            r.plane_masks[p][0] = r.plane_masks[p][1] = 0xF0u + p;
        std::vector<uint8_t> rb(VLX_LEB_NOTE_BYTES, 0xCC);
        vlx_retire_note_encode(&r, rb.data());
        std::vector<uint8_t> want(VLX_LEB_NOTE_BYTES, 0);
        const uint8_t head[8] = {0xA0, 0xFF, 0xFF, 0xFF, 0xD0, 0x79, 0xFF, 0xFF};
        std::copy(head, head + 8, want.begin());
        // The flag is at byte 9, and the block number follows low byte first: 0x0203 becomes 03
        // 02.
        want[9] = (uint8_t)planes;
        want[10] = 0x03;
        want[11] = 0x02;
        want[16] = 99;
        want[20] = 100;
        if (planes)
            for (int p = 0; p < 8; p++)
                want[24 + 8 * p] = want[28 + 8 * p] = (uint8_t)(0xF0 + p);
        EXPECT_EQ(rb, want) << "planes " << planes;
        vlx_retire_note rd{};
        ASSERT_EQ(vlx_retire_note_decode(rb.data(), &rd), 0);
        EXPECT_EQ(rd.eb, 0x0203);
        EXPECT_EQ(rd.plane_masks[3][1], planes ? 0xF3u : 0u);
    }
    // The unchanged bytes decode, so the refusal below is due to the opcode alone.
    vlx_erase_count_note wrong{};
    EXPECT_EQ(vlx_erase_count_note_decode(b.data() + 0, &wrong), 0);
    b[0] = 0x90;
    EXPECT_EQ(vlx_erase_count_note_decode(b.data(), &wrong), -EINVAL);

    vlx_log_geometry g = vlx_log_geometry_make(512, 8, 512);
    // One byte more than a packet, as a guard against writing past its end.
    std::vector<uint8_t> stamp(g.packet + 1, 0xCC);
    vlx_format_stamp_encode(stamp.data(), &g);
    std::vector<uint8_t> want_stamp(g.packet + 1, 0);
    want_stamp[0] = 0x88;
    want_stamp[g.packet] = 0xCC; // one packet, no further
    EXPECT_EQ(stamp, want_stamp);
}

TEST(LogFormat, EraseBlockRecord)
{
    uint64_t block;
    uint32_t off;
    // Records do not cross blocks: 56 of 72 bytes take 4032 bytes, and a 57th would end at 4104.
    // With cache counters a record takes 200 bytes and 20 fit, so number 21 is the second record
    // of the second block, at offset 200.
    vlx_eb_record_locate(0, 0, &block, &off);
    EXPECT_EQ(block, 0xFFFFFFFFF90000ull);
    EXPECT_EQ(off, 0u);
    vlx_eb_record_locate(55, 0, &block, &off);
    EXPECT_EQ(block, 0xFFFFFFFFF90000ull);
    EXPECT_EQ(off, 55u * 72);
    vlx_eb_record_locate(56, 0, &block, &off);
    EXPECT_EQ(block, 0xFFFFFFFFF90001ull) << "56 records per block";
    EXPECT_EQ(off, 0u);
    vlx_eb_record_locate(21, 1, &block, &off);
    EXPECT_EQ(block, 0xFFFFFFFFF90001ull) << "20 per block in cache format";
    EXPECT_EQ(off, 200u);

    vlx_eb_record r{};
    r.magic = VLX_EB_RECORD_MAGIC;
    r.valid_max = 7;
    r.valid = 6;
    r.erase_count = 5;
    r.write_time = 4;
    r.scan_word = 3;
    r.note_addr = 0x1122334455667788ull;
    r.stamp = 0x99AABBCCDDEEFF00ull;
    for (int i = 0; i < 8; i++)
        r.plane_counters[i] = 0x10u + i;
    // The counters follow the 72 common bytes, 8 bytes apart: number 15 is at 72 + 8 * 15 = 192
    // and ends the record at 200.
    for (uint32_t i = 0; i < VLX_CACHE_AGE_COUNTERS; i++)
        r.cache_age[i] = 0x1000u + i;
    std::vector<uint8_t> b(200, 0xCC);
    vlx_eb_record_encode(&r, 0, b.data());
    EXPECT_EQ(le32(b, 0), 0x43C0FFEEu);
    EXPECT_EQ(le32(b, 4), 7u);
    EXPECT_EQ(le32(b, 8), 6u);
    EXPECT_EQ(le32(b, 12), 5u);
    EXPECT_EQ(le32(b, 16), 4u);
    EXPECT_EQ(le32(b, 20), 3u);
    EXPECT_EQ(le32(b, 24), 0x55667788u);
    EXPECT_EQ(le32(b, 28), 0x11223344u);
    EXPECT_EQ(le32(b, 32), 0xDDEEFF00u);
    EXPECT_EQ(le32(b, 36), 0x99AABBCCu);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(le32(b, 40 + 4 * i), 0x10u + i);
    EXPECT_EQ(b[72], 0xCC) << "a 72-byte record stops at 72";
    // Same buffer, longer form: the bytes from 72 on, still 0xCC until now, receive the counters.
    vlx_eb_record_encode(&r, 1, b.data());
    EXPECT_EQ(le32(b, 72), 0x1000u);
    EXPECT_EQ(le32(b, 72 + 8 * 15), 0x100Fu);
    vlx_eb_record d{};
    vlx_eb_record_decode(b.data(), 1, &d);
    EXPECT_EQ(d.cache_age[15], 0x100Fu);
    EXPECT_EQ(d.note_addr, r.note_addr);
    EXPECT_EQ(d.plane_counters[7], 0x17u);
}
