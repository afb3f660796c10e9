// Random CDBs through the simulated mid-layer: every operation code, CDB
// lengths 1 to 16, random fields and data buffers. Each command completes
// exactly once with GOOD or CHECK CONDITION and fixed-format sense, writes
// nothing outside its buffer, and the device holds afterwards exactly what
// the well-formed writes and unmaps left.
#include <map>
#include <random>

#include "scsi_fixture.h"

namespace {

class ScsiFuzzTest : public ScsiBench {};

// Decodes n big-endian bytes, so 01 02 with n = 2 gives 0x0102. At most 8 bytes fit the result;
// more would shift the first ones out.
uint64_t be(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

// The expected contents are modelled in shadow, from the CDB and the bytes sent, and only after a
// command came back with result 0. The device itself is read back once all commands are through.
TEST_F(ScsiFuzzTest, RandomCdbsCompleteOnceAndChangeOnlyWhatWellFormedWritesWrite)
{
    enable_unmap = 1;
    const uint64_t cap = vlx_dev_capacity(&dev());
    // The fixed seed makes a failing command number repeatable; adding, removing or reordering a
    // draw changes every command after it.
    std::mt19937_64 rng(0x5C5151ull);
    // Sorted by sector, which lets an unmap erase a whole range. A sector without an entry is
    // expected to read as zeros.
    std::map<uint64_t, std::vector<uint8_t>> shadow; // written sectors
    const int kCommands = 4000;
    for (int i = 0; i < kCommands; i++) {
        std::vector<uint8_t> cdb(16);
        for (auto &b : cdb)
            b = (uint8_t)rng();
        // Half the time one of the served operation codes.
        static const uint8_t served[] = {0x00, 0x03, 0x04, 0x08, 0x0A, 0x12, 0x16, 0x17, 0x1A, 0x1B, 0x1D, 0x25,
                                         0x28, 0x2A, 0x35, 0x42, 0x88, 0x8A, 0x91, 0x9E, 0xA0, 0xA8, 0xAA};
        if (rng() & 1)
            cdb[0] = served[rng() % sizeof served];
        const uint8_t op = cdb[0];
        const int group = op >> 5;
        // The top three opcode bits give the CDB length: 0x2A >> 5 is 1, so 10 bytes; 0xA8 >> 5 is
        // 5, so 12.
        const uint32_t width = group == 0 ? 6 : group <= 2 ? 10 : group == 4 ? 16 : group == 5 ? 12 : 16;
        // Often an address and count that land inside the device.
        if (rng() % 4 != 0) {
            const uint64_t lba = rng() % 4096;
            // Zero is drawn too: a 6-byte write then means 256 sectors, the longer writes none.
            const uint32_t n = (uint32_t)(rng() % 17);
            if (width == 6) {
                cdb[1] = (uint8_t)((cdb[1] & 0xE0) | (lba >> 16));
                cdb[2] = (uint8_t)(lba >> 8);
                cdb[3] = (uint8_t)lba;
                cdb[4] = (uint8_t)n;
            } else if (width == 10 || width == 12) {
                for (int k = 0; k < 4; k++)
                    cdb[2 + k] = (uint8_t)(lba >> (24 - 8 * k));
                if (width == 10) {
                    cdb[7] = 0;
                    cdb[8] = (uint8_t)n;
                } else {
                    cdb[6] = cdb[7] = cdb[8] = 0;
                    cdb[9] = (uint8_t)n;
                }
            } else if (op != 0x9E) {
                for (int k = 0; k < 8; k++)
                    cdb[2 + k] = (uint8_t)(lba >> (56 - 8 * k));
                cdb[10] = cdb[11] = cdb[12] = 0;
                cdb[13] = (uint8_t)n;
            }
        }
        const uint32_t len = 1 + (uint32_t)(rng() % 16);
        // One command in eight may be cut shorter than its opcode needs; the rest have at least
        // the full width.
        cdb.resize(rng() % 8 == 0 ? len : std::max(len, width));
        uint32_t buf = (uint32_t)(rng() % 3 == 0 ? 0 : rng() % 9000);
        // Room for the 256 sectors of a 6-byte write with count 0, which the sizes below 9000
        // cannot hold.
        if (rng() % 16 == 0)
            buf = 256 * 512;
        const bool out = (rng() & 1) != 0;
        Buf b = alloc_buf(buf, (uint8_t)rng());
        if (op == 0x42 && buf >= 24) {
            // A plausible UNMAP list now and then.
            uint8_t *l = b.data();
            l[2] = 0;
            l[3] = 16;
            // Each byte has its own draw below 4096, so the shifts leave the first six bytes 0,
            // the seventh at most 15 and the last anything: the address stays below 4096.
            for (int k = 0; k < 8; k++)
                l[8 + k] = (uint8_t)((rng() % 4096) >> (56 - 8 * k));
            l[16] = l[17] = l[18] = 0;
            l[19] = (uint8_t)(rng() % 9);
        }
        // Copied before the start, because the command may overwrite the buffer and the model
        // needs the bytes as sent.
        std::vector<uint8_t> sent(b.data(), b.data() + buf);
        vmk_sim_scsi_cmd *c = start(cdb, b, out ? DMA_TO_DEVICE : DMA_FROM_DEVICE);
        ASSERT_NE(c, nullptr);
        const Answer a = collect(c, b);
        SCOPED_TRACE(testing::Message() << "command " << i << " opcode " << std::hex << (int)op);
        ASSERT_EQ(a.done, 1);
        ASSERT_TRUE(a.guards_intact);
        ASSERT_TRUE(a.status() == 0 || a.status() == 2) << a.result;
        if (a.status() == 2) {
            ASSERT_EQ(a.sense[0], 0x70);
            ASSERT_EQ(a.sense[7], 10);
        } else {
            ASSERT_EQ(a.host(), 0) << a.result;
        }
        // What a GOOD write or unmap changed.
        if (a.result == 0 && (op == 0x0A || op == 0x2A || op == 0xAA || op == 0x8A)) {
            uint64_t lba, n;
            if (op == 0x0A) {
                // The mask drops the top three bits of byte 1, which stay random: E1 00 05 is
                // sector 0x10005.
                lba = be(&cdb[1], 3) & 0x1FFFFF;
                n = cdb[4] == 0 ? 256 : cdb[4];
            } else if (op == 0x2A) {
                lba = be(&cdb[2], 4);
                n = be(&cdb[7], 2);
            } else if (op == 0xAA) {
                lba = be(&cdb[2], 4);
                n = be(&cdb[6], 4);
            } else {
                lba = be(&cdb[2], 8);
                n = be(&cdb[10], 4);
            }
            ASSERT_LE(lba + n, cap);
            ASSERT_LE(n * 512, sent.size());
            for (uint64_t s = 0; s < n; s++)
                shadow[lba + s].assign(sent.begin() + s * 512, sent.begin() + (s + 1) * 512);
        }
        if (a.result == 0 && op == 0x42 && be(&cdb[7], 2) >= 8) {
            const uint32_t take = std::min<uint32_t>((uint32_t)be(&cdb[7], 2), (uint32_t)sent.size());
            uint32_t dlen = std::min<uint32_t>((uint32_t)be(&sent[2], 2), take - 8);
            // Only whole 16-byte descriptors after the 8-byte header count: dlen 40 gives those at
            // 8 and 24, and the last 8 bytes are ignored.
            for (uint32_t off = 8; off + 16 <= 8 + dlen - dlen % 16; off += 16) {
                const uint64_t lba = be(&sent[off], 8), n = be(&sent[off + 8], 4);
                if (n != 0)
                    shadow.erase(shadow.lower_bound(lba), shadow.lower_bound(lba + n));
            }
        }
        free_buf(b);
    }
    ASSERT_GT(shadow.size(), 100u) << "too few well-formed writes to show anything";
    // The device holds what the shadow says over every sector touched.
    for (uint64_t first = 0; first < 4096 + 256; first += 256) {
        const Answer a = read16(first, 256);
        ASSERT_EQ(a.result, 0);
        for (uint64_t s = 0; s < 256; s++) {
            auto it = shadow.find(first + s);
            const std::vector<uint8_t> want = it != shadow.end() ? it->second : std::vector<uint8_t>(512, 0);
            ASSERT_TRUE(std::equal(want.begin(), want.end(), a.data.begin() + s * 512)) << "sector " << first + s;
        }
    }
    // And every sector written further out.
    for (auto &e : shadow) {
        if (e.first < 4096 + 256)
            continue;
        const Answer a = read16(e.first, 1);
        ASSERT_EQ(a.result, 0);
        ASSERT_EQ(a.data, e.second) << "sector " << e.first;
    }
}

} // namespace
