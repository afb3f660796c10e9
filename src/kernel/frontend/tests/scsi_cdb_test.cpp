// The SCSI disk's command set through the simulated mid-layer over an
// attached device: identity, VPD and mode pages, capacity, LUN lists, the
// directly answered commands, range checks per CDB width, UNMAP and GET
// LBA STATUS, write protection and the write cache's durability.
#include <errno.h>

#include "scsi_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Leaves out the terminating zero, because the fixed-width INQUIRY fields and the serial page hold
// bare characters.
Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }
Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Clamps n to the size, so asking for more than there is gives the whole answer. This models a
// response cut by the allocation length in the CDB.
Bytes head(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); }
// Encodes v big-endian in n bytes, filling from the last byte back while v is shifted down.
// be(512, 4) gives 00 00 02 00. Bits that do not fit in n bytes are dropped silently, so the
// caller has to pick n wide enough.
Bytes be(uint64_t v, int n)
{
    Bytes b(n);
    for (int i = n - 1; i >= 0; i--, v >>= 8)
        b[i] = (uint8_t)v;
    return b;
}

// One command and its expected outcome. The table tests build these by value, so a Bytes variable
// copied into a row can be changed afterwards without affecting that row.
struct Row {
    const char *what;
    Bytes cdb;
    // Length of the host's data buffer, separate from the allocation length inside the CDB. With 0
    // the command is sent without a buffer and with direction DMA_NONE.
    uint32_t buf;
    int key;     // -1: GOOD
    // Additional sense code in the high byte and its qualifier in the low byte, so 0x2400 means
    // sense byte 12 is 0x24 and byte 13 is 0. It is not looked at when key is -1.
    uint16_t asc;
    Bytes data;  // the whole response
};

class ScsiCdbTest : public ScsiFlushingBench {
  protected:
    // Sends the rows in order to the same registered unit, so state left by one row is seen by the
    // next. No data-out contents are passed, and the direction is run()'s default, from the
    // device.
    void run_rows(const std::vector<Row> &rows)
    {
        for (const Row &r : rows) {
            SCOPED_TRACE(r.what);
            const Answer a = run(r.cdb, r.buf);
            EXPECT_TRUE(a.guards_intact);
            if (r.key < 0) {
                expect_good(a);
                // a.data is the buffer length less the residual, so this comparison fixes the
                // reported residual as well as the bytes. An answer of 36 bytes into a 255-byte
                // buffer has to report a residual of 219.
                EXPECT_EQ(a.data, r.data);
            } else {
                expect_check(a, (uint32_t)r.key, r.asc);
                // Empty only when the residual covers the whole buffer, so a refused command must
                // not claim to have transferred anything.
                EXPECT_TRUE(a.data.empty());
            }
        }
    }
    Bytes capacity() { return be(vlx_dev_capacity(&dev()), 8); }
    // Builds a 64-byte VPD page: a 4-byte header whose byte 3 counts the 60 bytes after it, then
    // zeros. Offsets in `set` count from the start of the page, header included, so {5, 1} sets
    // the second byte after the header.
    Bytes page60(uint8_t code, std::initializer_list<std::pair<int, uint8_t>> set)
    {
        Bytes p(64, 0);
        p[1] = code;
        p[3] = 60;
        for (auto &s : set)
            p[s.first] = s.second;
        return p;
    }
};

// The 36 bytes are an 8-byte header, an 8-byte vendor field, a 16-byte product field padded with
// spaces, and a 4-byte revision. Header byte 4 counts what follows it: 36 - 5 = 31. Changing a
// string's length would break that sum.
Bytes standard_inquiry()
{
    Bytes b = {0, 0, 5, 2, 31, 0, 0, 2};
    return cat(cat(cat(b, text("VORTELIX")), text("KELVANE         ")), text("v1.0"));
}

// The wce argument becomes byte 2 as it stands, so callers pass the bit in place: 0x04 for a write
// cache that is enabled, 0 for none.
Bytes caching(uint8_t wce) { Bytes p(20, 0); p[0] = 0x08; p[1] = 18; p[2] = wce; return p; }
// For changeable values the page keeps its code and length but all its fields are zero: the answer
// is then a mask of the bits an initiator may alter, and zero means none.
Bytes control(bool changeable)
{
    Bytes p(12, 0);
    p[0] = 0x0A;
    p[1] = 10;
    if (!changeable) {
        p[2] = 2;
        p[3] = 0x10;
        p[8] = p[9] = 0xFF;
    }
    return p;
}
// This page has a subpage, so its header takes 4 bytes rather than 2: 0x5C is page 0x1C with the
// subpage-format bit 0x40, then subpage 2 and a two-byte length of 12. That makes 16 bytes in
// total.
Bytes provisioning(bool changeable)
{
    Bytes p(16, 0);
    p[0] = 0x5C;
    p[1] = 2;
    p[3] = 12;
    p[4] = changeable ? 0 : 1;
    return p;
}
// Prepends the 4-byte MODE SENSE(6) header. Its first byte counts everything after itself, hence
// pages + 3: with no pages it is 3. The last header byte stays 0, as no block descriptors are
// sent.
Bytes mode(const Bytes &pages, uint8_t wp = 0) { return cat({(uint8_t)(pages.size() + 3), 0, wp, 0}, pages); }

// Runs one table for the disk without UNMAP and a second with it. In the MODE SENSE rows the top
// two bits of CDB byte 2 choose the kind of values and the low six the page: 0x4A asks for the
// changeable values of page 0x0A, and 0xC8 for the saved values of page 0x08, which are refused.
TEST_F(ScsiCdbTest, CommandTable)
{
    const Bytes uuid(dev().log.info.uuid, dev().log.info.uuid + 16);
    Bytes designator = cat({0, 0x83, 0, 20, 1, 2, 0, 16}, uuid);
    // The identifier starts at offset 8, after the 4-byte page header and the 4-byte designator
    // header. It is the device's UUID except for bytes 8 to 10, which in a 16-byte EUI-64
    // designator hold the company id and are therefore overwritten.
    designator[8 + 8] = 0x5A;
    designator[8 + 9] = 0x4B;
    designator[8 + 10] = 0x56;
    const char *serial = kelvane_channel_device(ch)->mid.board_serial;
    const Bytes serial_page = cat({0, 0x80, 0, (uint8_t)std::strlen(serial)}, text(serial));
    const uint32_t maxlen = kvlx_scsi_max_transfer_blocks(lu_);
    ASSERT_GT(maxlen, 0u);
    // The block limits rows fill in just the low two bytes of the maximum transfer length, at
    // offsets 10 and 11, so the limit has to fit in 16 bits. 2048 gives 0x08 and 0x00.
    ASSERT_LE(maxlen, 2048u);
    const Bytes all = cat(cat(caching(0), control(false)), provisioning(false));
    // Checks the builders themselves: 4 header bytes plus pages of 20, 12 and 16 bytes. The row
    // with allocation length 20 then cuts inside the first page, after 16 of its bytes.
    ASSERT_EQ(mode(all).size(), 52u);
    // READ CAPACITY answers with the address of the last block, not the number of blocks, hence
    // the - 1.
    const Bytes last = be(vlx_dev_capacity(&dev()) - 1, 8);
    // The expected answer is 16 bytes although the rows allow 32, so the command must stop there
    // and report the other 16 as residual.
    Bytes rc16 = cat(cat(last, be(512, 4)), Bytes(4, 0));
    // A list length of 8, four reserved bytes, and one 8-byte entry that is all zero because it
    // names LUN 0.
    const Bytes lun0 = cat(be(8, 4), Bytes(12, 0));

    std::vector<Row> rows = {
        {"inquiry standard, 36", {0x12, 0, 0, 0, 36, 0}, 255, -1, 0, standard_inquiry()},
        {"inquiry standard, 5", {0x12, 0, 0, 0, 5, 0}, 255, -1, 0, head(standard_inquiry(), 5)},
        {"inquiry evpd 0 with a page", {0x12, 0, 0x80, 0, 255, 0}, 255, 5, 0x2400, {}},
        {"vpd 00", {0x12, 1, 0x00, 0, 255, 0}, 255, -1, 0, {0, 0, 0, 6, 0x00, 0x80, 0x83, 0x86, 0xB0, 0xB1}},
        {"vpd 80", {0x12, 1, 0x80, 0, 255, 0}, 255, -1, 0, serial_page},
        {"vpd 83", {0x12, 1, 0x83, 0, 255, 0}, 255, -1, 0, designator},
        {"vpd 86", {0x12, 1, 0x86, 0, 255, 0}, 255, -1, 0, page60(0x86, {{5, 1}})},
        {"vpd b0 without unmap", {0x12, 1, 0xB0, 0, 255, 0}, 255, -1, 0,
         page60(0xB0, {{10, (uint8_t)(maxlen >> 8)}, {11, (uint8_t)maxlen}})},
        {"vpd b1", {0x12, 1, 0xB1, 0, 255, 0}, 255, -1, 0, page60(0xB1, {{5, 1}})},
        {"vpd b2 without unmap", {0x12, 1, 0xB2, 0, 255, 0}, 255, 5, 0x2400, {}},
        {"vpd unknown", {0x12, 1, 0xC0, 0, 255, 0}, 255, 5, 0x2400, {}},
        {"read capacity 10", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, -1, 0, cat(be(vlx_dev_capacity(&dev()) - 1, 4), be(512, 4))},
        {"read capacity 16", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, -1, 0, rc16},
        {"read capacity 16, high action bits", {0x9E, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, -1, 0, rc16},
        {"service action not served", {0x9E, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, 5, 0x2400, {}},
        {"get lba status without unmap", {0x9E, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, 5, 0x2000, {}},
        {"mode sense 00", {0x1A, 0, 0x00, 0, 255, 0}, 255, -1, 0, mode({})},
        {"mode sense 08, no volatile cache", {0x1A, 0, 0x08, 0, 255, 0}, 255, -1, 0, mode(caching(0))},
        {"mode sense 0a current", {0x1A, 0, 0x0A, 0, 255, 0}, 255, -1, 0, mode(control(false))},
        {"mode sense 0a changeable", {0x1A, 0, 0x4A, 0, 255, 0}, 255, -1, 0, mode(control(true))},
        {"mode sense 1c/02", {0x1A, 0, 0x1C, 0x02, 255, 0}, 255, -1, 0, mode(provisioning(false))},
        {"mode sense 1c/02 changeable", {0x1A, 0, 0x5C, 0x02, 255, 0}, 255, -1, 0, mode(provisioning(true))},
        {"mode sense 3f", {0x1A, 0, 0x3F, 0, 255, 0}, 255, -1, 0, mode(all)},
        {"mode sense 3f/ff", {0x1A, 0, 0x3F, 0xFF, 255, 0}, 255, -1, 0, mode(all)},
        {"mode sense 3f, allocation 20", {0x1A, 0, 0x3F, 0, 20, 0}, 255, -1, 0, head(mode(all), 20)},
        {"mode sense saved values", {0x1A, 0, 0xC8, 0, 255, 0}, 255, 5, 0x3900, {}},
        {"mode sense unknown page", {0x1A, 0, 0x19, 0, 255, 0}, 255, 5, 0x2400, {}},
        {"report luns 0", {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, 64, -1, 0, lun0},
        {"report luns 1", {0xA0, 0, 1, 0, 0, 0, 0, 0, 0, 64, 0, 0}, 64, -1, 0, Bytes(8, 0)},
        {"report luns 2", {0xA0, 0, 2, 0, 0, 0, 0, 0, 0, 64, 0, 0}, 64, -1, 0, lun0},
        {"report luns 3", {0xA0, 0, 3, 0, 0, 0, 0, 0, 0, 64, 0, 0}, 64, 5, 0x2400, {}},
        {"test unit ready", {0x00, 0, 0, 0, 0, 0}, 0, -1, 0, {}},
        {"format unit", {0x04, 0, 0, 0, 0, 0}, 0, -1, 0, {}},
        {"reserve", {0x16, 0, 0, 0, 0, 0}, 0, -1, 0, {}},
        {"release", {0x17, 0, 0, 0, 0, 0}, 0, -1, 0, {}},
        {"start stop", {0x1B, 0, 0, 0, 1, 0}, 0, -1, 0, {}},
        {"send diagnostic, self-test", {0x1D, 0x04, 0, 0, 0, 0}, 0, -1, 0, {}},
        {"send diagnostic, no self-test", {0x1D, 0x00, 0, 0, 0, 0}, 0, 5, 0x2400, {}},
        {"send diagnostic, parameter list", {0x1D, 0x04, 0, 0, 8, 0}, 0, 5, 0x2400, {}},
        {"synchronize cache 10 with power-cut flush", {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 5, 0x2000, {}},
        {"synchronize cache 16 with power-cut flush", Bytes{0x91, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 5, 0x2000, {}},
        {"mode sense 10", {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 255, 0}, 255, 5, 0x2000, {}},
        {"unmap without enable_unmap", {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, 24, 5, 0x2000, {}},
        {"request sense, 18", {0x03, 0, 0, 0, 18, 0}, 64, -1, 0, {0x70, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"request sense, allocation 4", {0x03, 0, 0, 0, 4, 0}, 64, -1, 0, {0x70, 0, 0, 0}},
        {"request sense, descriptor format", {0x03, 1, 0, 0, 18, 0}, 64, 5, 0x2400, {}},
        {"read 10 from a 6-byte cdb", {0x28, 0, 0, 0, 0, 0}, 512, 5, 0x2400, {}},
    };
    run_rows(rows);

    // The unit stays registered while the flag changes, so the second table holds only if the
    // setting is consulted as each command is answered. TearDown() restores the saved value.
    enable_unmap = 1;
    // Bit 7 of byte 14 announces logical block provisioning. The rows already run hold their own
    // copies of rc16, so this changes the expectation of the second table alone.
    rc16[14] = 0x80;
    std::vector<Row> with_unmap = {
        {"vpd 00 with unmap", {0x12, 1, 0x00, 0, 255, 0}, 255, -1, 0, {0, 0, 0, 7, 0x00, 0x80, 0x83, 0x86, 0xB0, 0xB1, 0xB2}},
        {"vpd b0 with unmap", {0x12, 1, 0xB0, 0, 255, 0}, 255, -1, 0,
         page60(0xB0, {{10, (uint8_t)(maxlen >> 8)}, {11, (uint8_t)maxlen}, {20, 0xFF}, {21, 0xFF}, {22, 0xFF}, {23, 0xFF},
                       {24, 0xFF}, {25, 0xFF}, {26, 0xFF}, {27, 0xFF}})},
        {"vpd b2 with unmap", {0x12, 1, 0xB2, 0, 255, 0}, 255, -1, 0, {0, 0xB2, 0, 4, 0, 0x82, 0, 0}},
        {"read capacity 16 with unmap", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, -1, 0, rc16},
    };
    run_rows(with_unmap);
}

TEST_F(ScsiCdbTest, OnAFailedChannelTheSelfTestFailsAndIoFails)
{
    const int32_t was = ch->chan_state.state;
    vlx_transition_state(&ch->chan_state, VORTEL_CHANNEL_BAD, 0);
    const Answer a = run({0x1D, 0x04, 0, 0, 0, 0});
    // The failed channel gives no I/O units: reads and writes fail as their
    // I/O would rather than being retried for ever.
    const Answer r = read16(0, 1);
    const Answer w = write16(0, sectors(1, 1));
    const Answer t = run({0x00, 0, 0, 0, 0, 0});
    // Put back before anything is checked, so no failed expectation can leave the channel in the
    // failed state. The answers were collected in full by run() and do not depend on it.
    KVLX_STORE(&ch->chan_state.state, was);
    // All three failures carry key 4, hardware error, and differ in the code: 0x3E03 for the
    // failed self-test, 0x1100 for an unrecovered read, 0x0C02 for a failed write.
    expect_check(a, 4, 0x3E03);
    EXPECT_EQ(a.host(), 1) << "a hardware error fails the command towards the host";
    expect_check(r, 4, 0x1100);
    expect_check(w, 4, 0x0C02);
    // TEST UNIT READY still answers GOOD in this state, unlike the self-test, so it cannot be used
    // to detect the failed channel.
    expect_good(t);
}

TEST_F(ScsiCdbTest, ModeSenseReportsWriteProtectionAndWritesAreRefusedAsProtected)
{
    // The mode changes while the unit is registered, so both the reported bit and the refusal must
    // follow the current value rather than one taken at registration.
    KVLX_STORE(&dev().write_mode, VLX_WRITE_MODE_READONLY);
    const Answer m = run({0x1A, 0, 0x00, 0, 255, 0}, 255);
    const Answer w = write16(0, sectors(1, 3));
    KVLX_STORE(&dev().write_mode, VLX_WRITE_MODE_NORMAL);
    expect_good(m);
    // Page 0 brings no pages, which leaves only the header, with the write-protect bit 0x80 in its
    // third byte.
    EXPECT_EQ(m.data, mode({}, 0x80));
    expect_check(w, 7, 0x2700);
    // The same write succeeds once the mode is normal again, so the refusal came from the mode and
    // not from the command.
    expect_good(write16(0, sectors(1, 3)));
}

TEST_F(ScsiCdbTest, CapacityAtTwoToTheThirtyTwoBlocksOrMore)
{
    // The unit is taken down before the device's format is changed beneath it and registered again
    // afterwards, so that the unit is set up with the large capacity.
    unregister_lu();
    pose_cache_format(true);
    // A fatal failure inside register_lu() returns from that helper only. Without this wrapper the
    // test would go on to send commands with no host.
    ASSERT_NO_FATAL_FAILURE(register_lu());
    const Answer a = run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    const Answer b = run({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 16);
    // The unit goes before the format is put back. It is not registered again: TearDown() calls
    // unregister_lu() once more, which returns at once because lu_ is null.
    unregister_lu();
    pose_cache_format(false);
    expect_good(a);
    // The 10-byte form has 32 bits for the last address, so a larger one is reported as
    // 0xFFFFFFFF, which tells the initiator to use the 16-byte form.
    EXPECT_EQ(a.data, cat(be(0xFFFFFFFF, 4), be(512, 4)));
    expect_good(b);
    EXPECT_EQ(Bytes(b.data.begin(), b.data.begin() + 8), be((1ull << 48) - 1, 8));
}

TEST_F(ScsiCdbTest, ReadAndWriteAddressingPerCdbWidth)
{
    const uint64_t cap = vlx_dev_capacity(&dev());
    // A 6-byte CDB carries a 21-bit address. The first block beyond the capacity has to be
    // expressible in it, or the "one beyond" rows would address some other block.
    ASSERT_LT(cap, 1ull << 21) << "the 6-byte rows reach beyond the capacity";
    const Bytes data = sectors(1, 7);
    expect_good(write16(cap - 1, data));
    // The address uses the low five bits of byte 1; `top` fills the three bits above them. With
    // 0xE0 the command must still reach the last block, which shows that those bits are masked
    // off.
    auto rw6 = [](uint8_t op, uint32_t lba, uint8_t n, uint8_t top) {
        return Bytes{op, (uint8_t)(top | (lba >> 16)), (uint8_t)(lba >> 8), (uint8_t)lba, n, 0};
    };
    auto rw12 = [](uint8_t op, uint32_t lba, uint32_t n) {
        Bytes c = {op, 0};
        c = cat(cat(c, be(lba, 4)), be(n, 4));
        return cat(c, {0, 0});
    };
    // The wrapping rows guard the form of the range check. 0xFFFFFFFF + 2 is 1 in 32 bits, and
    // (2^64 - 2) + 4 is 2 in 64 bits, so a check that simply compared the sum of address and count
    // with the capacity would accept them.
    struct {
        const char *what;
        Bytes cdb;
        int key;
    } rows[] = {
        {"read 6, last block, high bits of byte 1 not address", rw6(0x08, (uint32_t)cap - 1, 1, 0xE0), -1},
        {"read 6, one beyond", rw6(0x08, (uint32_t)cap, 1, 0), 5},
        {"read 10, last block", cdb10(0x28, (uint32_t)cap - 1, 1), -1},
        {"read 10, one beyond", cdb10(0x28, (uint32_t)cap, 1), 5},
        {"read 10, wrapping 32 bits", cdb10(0x28, 0xFFFFFFFF, 2), 5},
        {"read 12, last block", rw12(0xA8, (uint32_t)cap - 1, 1), -1},
        {"read 12, one beyond", rw12(0xA8, (uint32_t)cap - 1, 2), 5},
        {"read 16, last block", cdb16(0x88, cap - 1, 1), -1},
        {"read 16, one beyond", cdb16(0x88, cap, 1), 5},
        {"read 16, wrapping 64 bits", cdb16(0x88, ~0ull, 2), 5},
        {"write 6, one beyond", rw6(0x0A, (uint32_t)cap, 1, 0), 5},
        {"write 10, one beyond", cdb10(0x2A, (uint32_t)cap, 1), 5},
        {"write 12, one beyond", rw12(0xAA, (uint32_t)cap, 1), 5},
        {"write 16, wrapping 64 bits", cdb16(0x8A, ~0ull - 1, 4), 5},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        // The write opcodes used here, 0x0A, 0x2A, 0xAA and 0x8A, share the low nibble A, while
        // the reads have 8. A new row with another opcode needs this test looked at again.
        const bool write = (r.cdb[0] & 0x0F) == 0x0A;
        const Answer a = run(r.cdb, 512, write ? DMA_TO_DEVICE : DMA_FROM_DEVICE, &data);
        EXPECT_TRUE(a.guards_intact);
        if (r.key < 0) {
            expect_good(a);
            EXPECT_EQ(a.data, data);
        } else {
            expect_check(a, 5, 0x2100);
        }
    }
    // Nothing beyond the last block was written by the refused writes.
    expect_good(read16(cap - 1, 1));
}

TEST_F(ScsiCdbTest, SixByteReadOfCountZeroIsTwoHundredFiftySixBlocks)
{
    const Bytes data = sectors(256, 11);
    expect_good(write16(0x1000, data));
    // The address bytes 00 10 00 give block 0x1000 and the count byte is 0. Only the 6-byte CDBs
    // read a zero count as 256; in the longer ones it means no blocks. The buffer therefore has to
    // hold 131072 bytes.
    const Answer a = run({0x08, 0x00, 0x10, 0x00, 0, 0}, 256 * 512);
    expect_good(a);
    EXPECT_EQ(a.data, data);
}

TEST_F(ScsiCdbTest, TransfersBeyondTheLimitsOrTheBufferMoveNothing)
{
    const uint32_t maxlen = kvlx_scsi_max_transfer_blocks(lu_);
    const Bytes before = sectors(4, 2);
    expect_good(write16(0, before));
    // The first two rows have buffers large enough for the whole transfer, so only the limit can
    // refuse them. The others are within the limit but lack space: 3 * 512 + 100 is 1636 bytes
    // where 4 blocks need 2048, so even a partly missing last block counts.
    struct {
        const char *what;
        Bytes cdb;
        uint32_t buf;
        int dir;
    } rows[] = {
        {"read above the transfer limit", cdb16(0x88, 0, maxlen + 1), (maxlen + 1) * 512, DMA_FROM_DEVICE},
        {"write above the transfer limit", cdb16(0x8A, 0, maxlen + 1), (maxlen + 1) * 512, DMA_TO_DEVICE},
        {"read into a short buffer", cdb16(0x88, 0, 4), 3 * 512 + 100, DMA_FROM_DEVICE},
        {"write from a short buffer", cdb16(0x8A, 0, 4), 3 * 512, DMA_TO_DEVICE},
        {"write without a buffer", cdb16(0x8A, 0, 4), 0, DMA_TO_DEVICE},
    };
    // Differs from `before`, so any block that a refused write stored would show in the read-back
    // of blocks 0 to 3.
    const Bytes junk(4 * 512, 0xEE);
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        const Answer a = run(r.cdb, r.buf, r.dir, &junk);
        expect_check(a, 5, 0x2400);
        EXPECT_TRUE(a.guards_intact);
        EXPECT_TRUE(a.data.empty());
    }
    const Answer back = read16(0, 4);
    expect_good(back);
    EXPECT_EQ(back.data, before);
}

class ScsiUnmapTest : public ScsiCdbTest {
  protected:
    void SetUp() override
    {
        ScsiCdbTest::SetUp();
        // Set after the base SetUp(), which saves the flag's previous value. Set earlier, the 1
        // itself would be saved and TearDown() would leave UNMAP enabled for later tests.
        enable_unmap = 1;
    }
    static Bytes unmap_list(std::vector<std::pair<uint64_t, uint32_t>> ranges)
    {
        // The first length counts what follows it, the second only the descriptors. Two ranges
        // give 38 and 32, in a list of 40 bytes: an 8-byte header and two descriptors of 16.
        Bytes l = cat(be(6 + 16 * ranges.size(), 2), cat(be(16 * ranges.size(), 2), Bytes(4, 0)));
        for (auto &r : ranges)
            l = cat(cat(cat(l, be(r.first, 8)), be(r.second, 4)), Bytes(4, 0));
        return l;
    }
    // plen is the length claimed in the CDB, while the buffer is always the size of the list, so a
    // test can make the two disagree. Only the low 16 bits of plen are sent.
    Answer unmap(const Bytes &list, uint32_t plen)
    {
        return run({0x42, 0, 0, 0, 0, 0, 0, (uint8_t)(plen >> 8), (uint8_t)plen, 0}, (uint32_t)list.size(),
                   DMA_TO_DEVICE, &list);
    }
    // alloc is the length the initiator asks for in the CDB and buf the memory really supplied;
    // the tests set them apart to see which one bounds the answer.
    Answer lba_status(uint64_t first, uint32_t alloc, uint32_t buf)
    {
        Bytes c = cat(cat({0x9E, 0x12}, be(first, 8)), cat(be(alloc, 4), {0, 0}));
        return run(c, buf);
    }
};

TEST_F(ScsiUnmapTest, UnmapListsAndTheirChecks)
{
    const uint64_t cap = vlx_dev_capacity(&dev());
    const Bytes data = sectors(64, 5);
    expect_good(write16(100, data));
    // List length 0, and one too short for the header.
    expect_good(unmap(Bytes(24, 0), 0));
    expect_check(unmap(Bytes(24, 0), 4), 5, 0x1A00);
    // One descriptor out of range (or wrapping) among good ones: nothing is trimmed.
    for (auto bad : {std::pair<uint64_t, uint32_t>{cap - 1, 2}, {~0ull - 3, 8}}) {
        // The bad range stands between two good ones, so trimming while still checking would
        // already have cleared block 100 by the time the error was found.
        const Bytes l = unmap_list({{100, 8}, bad, {120, 8}});
        expect_check(unmap(l, (uint32_t)l.size()), 5, 0x2100);
        const Answer a = read16(100, 64);
        EXPECT_EQ(a.data, data);
    }
    EXPECT_NE(vmk_sim_log_find("UNMAP [tid ", 0), (size_t)-1);
    // Good descriptors (one of zero blocks) trim their ranges only.
    const Bytes l = unmap_list({{100, 8}, {110, 0}, {150, 4}});
    expect_good(unmap(l, (uint32_t)l.size()));
    Bytes want = data;
    std::fill(want.begin(), want.begin() + 8 * 512, 0);
    // The data starts at block 100, so block 150 is 50 blocks in. Trimmed blocks must read as
    // zeros, and the descriptor of zero blocks at 110 must leave its block alone.
    std::fill(want.begin() + 50 * 512, want.begin() + 54 * 512, 0);
    EXPECT_EQ(read16(100, 64).data, want);
}

TEST_F(ScsiUnmapTest, GetLbaStatusReportsRunsAndTheFullLengthWhenCut)
{
    const uint64_t cap = vlx_dev_capacity(&dev());
    expect_good(write16(0, sectors(8, 1)));
    expect_good(write16(16, sectors(8, 2)));
    // From 0: mapped [0,8), unmapped [8,16), mapped [16,24), unmapped [24,cap).
    const Answer a = lba_status(0, 4096, 4096);
    expect_good(a);
    auto desc = [](uint64_t lba, uint32_t n, uint8_t st) { return cat(cat(be(lba, 8), be(n, 4)), {st, 0, 0, 0}); };
    // The header's length counts the bytes after itself: four descriptors of 16 plus 4 reserved
    // bytes make 68, in an answer of 72 bytes.
    Bytes want = cat(cat(be(4 * 16 + 4, 4), Bytes(4, 0)), desc(0, 8, 0));
    want = cat(cat(cat(want, desc(8, 8, 2)), desc(16, 8, 0)), desc(24, (uint32_t)(cap - 24), 2));
    EXPECT_EQ(a.data, want);
    // Room for two descriptors: two sent, the header still counts four.
    const Answer cut = lba_status(0, 8 + 2 * 16, 4096);
    expect_good(cut);
    EXPECT_EQ(cut.data, Bytes(want.begin(), want.begin() + 8 + 32));
    // The initiator's length is not allocated as such: the descriptors
    // found, and never more than the buffer.
    const Answer huge = lba_status(0, 0xFFFFFFFF, 100);
    expect_good(huge);
    EXPECT_EQ(huge.data, want);
    EXPECT_TRUE(huge.guards_intact);
    const Answer small = lba_status(0, 0xFFFFFFFF, 30);
    expect_good(small);
    // Of the 30 bytes, 8 go to the header and 16 to one descriptor. The remaining 6 cannot hold
    // another and are left as residual.
    EXPECT_EQ(small.data, head(want, 24)) << "whole descriptors only";
    EXPECT_TRUE(small.guards_intact);
    // The last valid starting block is cap - 1, so starting at cap is out of range. An allocation
    // length of 0, below, is no error and ends GOOD.
    expect_check(lba_status(cap, 64, 64), 5, 0x2100);
    expect_good(lba_status(0, 0, 64));
}

TEST_F(ScsiUnmapTest, WithoutEnableUnmapBothAreUnsupported)
{
    // Turned off with the unit already registered. The code 0x2000, invalid operation code,
    // reports the command itself as unknown, where 0x2400 would blame a field in it.
    enable_unmap = 0;
    const Bytes l = unmap_list({{0, 8}});
    expect_check(unmap(l, (uint32_t)l.size()), 5, 0x2000);
    expect_check(lba_status(0, 64, 64), 5, 0x2000);
}

// Without the card's power-cut flush acknowledged writes need a flush to
// survive: the disk says it has a volatile cache and serves SYNCHRONIZE
// CACHE through the flush path.
class ScsiVolatileCacheTest : public ScsiBench {};

TEST_F(ScsiVolatileCacheTest, SynchronizeCacheMakesAWriteSurviveAPowerCut)
{
    // The test means something only on a card without the power-cut flush; with it, acknowledged
    // writes would survive without any SYNCHRONIZE CACHE and the final comparison would prove
    // nothing.
    ASSERT_EQ(ch->powercut_flush, 0u);
    const Answer m = run({0x1A, 0, 0x08, 0, 255, 0}, 255);
    expect_good(m);
    EXPECT_EQ(m.data, mode(caching(0x04)));
    const Bytes data = sectors(16, 9);
    expect_good(write16(500, data));
    // A zero address and zero count cover the whole disk. Both CDB widths are sent before the
    // power cut, so the data found afterwards vouches for the two together, not for each alone.
    expect_good(run({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    expect_good(run(Bytes{0x91, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    cut_at(1ull << 40); // the reopen takes the power away
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_EQ(attach(0), 0);
    // Follows attach(), since it works on the attached device, and precedes the read, which goes
    // through the host_ it looks up.
    ASSERT_NO_FATAL_FAILURE(register_lu());
    const Answer back = read16(500, 16);
    expect_good(back);
    EXPECT_EQ(back.data, data);
}

} // namespace
