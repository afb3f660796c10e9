// The persistent parameter store over a data device on the FTL bench: its
// copies and their generations, restarts, cuts during a table write,
// inline and sector values, clients, walks and the refusals that keep the
// store's own keys and its table safe.
#include <errno.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "ftl/vlx_dict.h"
#include "ftl/vlx_pps.h"
#include "ftl/vlx_sys_io.h"
#include "ftl_device.h"
#include "ftl_oracle.h"
#include "platform/kvlx_vmalloc.h"
#include "ftl_rig_test.h"

namespace {

using Extents = std::vector<std::pair<uint64_t, uint64_t>>;

// Runs each test on an attached data device with a started store. Table writes take turns between
// two copies at the front of the region, and large values take sectors from the free list behind
// them. Most helpers look into the store's own memory, so they need it started.
class PpsTest : public FtlRigTest<ftlbench::FtlDevice> {
  protected:
    // Small enough that the two copies take a visible share: with 512-byte sectors they use 64 of
    // the 256.
    static constexpr uint32_t kRegion = 256;

    void configure() override
    {
        // The base fills the device settings first; the region size set afterwards would otherwise
        // be overwritten.
        FtlDevice::configure();
        info_.pps_sectors = kRegion;
    }
    void SetUp() override
    {
        FtlRigTest::SetUp();
        // A fatal failure in the base only returns from the base, so without this check the store
        // would be started on a device that is not there.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(vlx_pps_start(&dev()), 0);
        ASSERT_TRUE(vlx_pps_is_started(&dev()));
    }
    void TearDown() override
    {
        // The store still needs the attached device, so it is stopped before the base takes that
        // down.
        vlx_pps_stop(&dev());
        FtlRigTest::TearDown();
    }
    // The store goes before the map it reads through.
    void client_down() override
    {
        vlx_pps_stop(&dev());
        FtlDevice::client_down();
    }
    // Read from the device on each call. A pointer kept over restart() would belong to the store
    // that was stopped.
    vlx_pps *pps() { return dev().pps; }
    // A restart of the store alone, or over a clean detach and attach.
    void restart(bool reattach = false)
    {
        vlx_pps_stop(&dev());
        if (reattach) {
            ASSERT_EQ(detach(0), 0);
            ASSERT_NO_FATAL_FAILURE(reopen());
            ASSERT_EQ(attach(0), 0);
        }
        // Cleared after the detach and attach, so that logged() counts only what this start of the
        // store says.
        vmk_sim_log_clear();
        ASSERT_EQ(vlx_pps_start(&dev()), 0);
        ASSERT_TRUE(vlx_pps_is_started(&dev()));
    }
    // Registering writes the table: it moves the store on to the other copy and raises the
    // generation by one, which tests that count either must allow for.
    uint16_t client(uint8_t tag)
    {
        uint8_t name[16];
        std::memset(name, tag, sizeof(name));
        vlx_pps_key k{};
        EXPECT_EQ(vlx_pps_client_register(&dev(), name, &k), 0);
        return k.client;
    }
    static vlx_pps_key key(uint16_t c, uint16_t sub, uint16_t k) { return vlx_pps_key{c, sub, 0, k}; }
    int set(const vlx_pps_key &k, const std::vector<uint8_t> &v)
    {
        return vlx_pps_set_value(&dev(), &k, v.data(), (uint32_t)v.size());
    }
    std::vector<uint8_t> get(const vlx_pps_key &k)
    {
        uint32_t size = 0;
        // Asking with no buffer is how the size is learned: the call fails with -EFBIG but still
        // sets it. The key must exist, or the answer is -ENOENT and this check fails.
        EXPECT_EQ(vlx_pps_get_value(&dev(), &k, nullptr, 0, &size), -EFBIG);
        std::vector<uint8_t> out(size);
        EXPECT_EQ(vlx_pps_get_value(&dev(), &k, out.data(), size, &size), 0);
        return out;
    }
    // A copy, so that a test can compare the list before and after a call or a restart.
    Extents extents()
    {
        Extents out;
        for (uint32_t i = 0; i < pps()->free.count; i++)
            out.emplace_back(pps()->free.ext[i].start, pps()->free.ext[i].len);
        return out;
    }
    // The sectors each large value holds, by key.
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> value_sectors()
    {
        std::map<uint64_t, std::pair<uint64_t, uint64_t>> out;
        vlx_dict *d = pps()->dict;
        for (uint32_t i = 0; i < d->count; i++) {
            if (d->entries[i].type != VLX_PPS_TYPE_SECTORS)
                continue;
            uint64_t first = 0;
            // The entry of a large value holds the number of its first sector in the first 8
            // bytes, and the byte count in its size. The sectors are rounded up: 19 bytes take 1,
            // and three sectors' worth plus 7 bytes take 4.
            std::memcpy(&first, d->entries[i].value, 8);
            out[d->entries[i].key] = {first, (d->entries[i].size + payload_ - 1) / payload_};
        }
        return out;
    }
    // Free extents sorted, apart, inside the region past the copies, clear
    // of every value, and with the values and copies adding up to it.
    void check_free_list()
    {
        const Extents ext = extents();
        uint64_t total = 0;
        // Values may start only behind both copies. Copy 1 begins copy1_off sectors into the
        // region and is as long as copy 0, hence twice the offset.
        const uint64_t lo = pps()->region_start + 2 * pps()->copy1_off;
        const uint64_t hi = pps()->region_start + pps()->region_len;
        for (size_t i = 0; i < ext.size(); i++) {
            total += ext[i].second;
            EXPECT_GE(ext[i].first, lo);
            EXPECT_LE(ext[i].first + ext[i].second, hi);
            EXPECT_GT(ext[i].second, 0u);
            if (i > 0) {
                // Strictly less: two extents that touch should have been joined into one, so they
                // fail here just as overlapping ones do.
                EXPECT_LT(ext[i - 1].first + ext[i - 1].second, ext[i].first) << "extents " << i - 1 << " and " << i;
            }
        }
        EXPECT_EQ(total, pps()->free.total);
        uint64_t used = 0;
        for (auto &[k, v] : value_sectors()) {
            used += v.second;
            for (auto &e : ext) {
                // Both are half-open ranges, so one may end exactly where the other begins.
                EXPECT_TRUE(v.first + v.second <= e.first || e.first + e.second <= v.first)
                    << "value " << std::hex << k << " lies in free space";
            }
        }
        // Together with the checks above, this shows that no sector is lost: each one behind the
        // copies is either free or held by a value.
        EXPECT_EQ(total + used, hi - lo);
    }
    // The image of copy c as the media holds it (n sectors).
    std::vector<uint8_t> copy_image(uint32_t c, uint32_t n)
    {
        std::vector<uint8_t> img((size_t)n * payload_);
        const uint64_t at = c == 0 ? pps()->copy0 : pps()->copy1;
        void *buf = kvlx_vmalloc(img.size());
        // Reads the media and not the store's table in memory, so it shows what a restart would
        // find.
        EXPECT_EQ(vlx_sys_read_sync(&dev(), at, n, buf), 0);
        std::memcpy(img.data(), buf, img.size());
        kvlx_vfree(buf, img.size());
        return img;
    }
    // Sectors written over the store's own, as a cut or a fault leaves them.
    int write_raw(uint64_t at, const std::vector<uint8_t> &img)
    {
        void *buf = kvlx_vmalloc(img.size());
        std::memcpy(buf, img.data(), img.size());
        const int rc = vlx_sys_write_sync(&dev(), at, img.size() / payload_, buf);
        kvlx_vfree(buf, img.size());
        return rc;
    }
    // The image is a 32-byte header followed by 32-byte entries, each with its key in the first 8
    // bytes. The pointer leads into the image and ends when the vector is resized; null means the
    // key is not there.
    static uint8_t *entry_of(std::vector<uint8_t> &img, uint64_t key)
    {
        for (size_t off = 32; off + 32 <= img.size(); off += 32) {
            uint64_t k = 0;
            std::memcpy(&k, &img[off], 8);
            if (k == key)
                return &img[off];
        }
        return nullptr;
    }
    // Programs and erases counted together. The difference across a call is the number of points
    // at which that call can be cut.
    uint64_t media_ops()
    {
        uint64_t n = 0;
        for (uint32_t eb = 0; eb < ch->geometry.num_erase_blocks; eb++)
            n += nand_->program_count(0, eb) + nand_->erase_count(0, eb);
        return n;
    }
};

TEST_F(PpsTest, TableWritesAlternateTheCopiesAndARestartTakesTheNewest)
{
    EXPECT_EQ(logged("No PPS found. Creating new."), 1u);
    EXPECT_EQ(logged("Persistent parameter store created."), 1u);
    EXPECT_EQ(pps()->current, 0u) << "the format writes copy 0";
    // The generation the next table write will carry, not the one on the media. The newest copy
    // therefore holds one less.
    const uint64_t gen = pps()->generation;
    const uint16_t c = client(1);
    EXPECT_EQ(pps()->current, 1u);
    ASSERT_EQ(set(key(c, 1, 1), {1, 2, 3}), 0);
    EXPECT_EQ(pps()->current, 0u);
    EXPECT_EQ(pps()->generation, gen + 2);

    // Loading does not write the table, so the current copy and the generation must be the same as
    // before the detach.
    ASSERT_NO_FATAL_FAILURE(restart(true));
    EXPECT_EQ(logged("Found valid PPS in copy 0."), 1u);
    EXPECT_EQ(pps()->current, 0u);
    EXPECT_EQ(pps()->generation, gen + 2) << "the next write follows the copy's generation";
    EXPECT_EQ(get(key(c, 1, 1)), (std::vector<uint8_t>{1, 2, 3}));
    // This write goes to copy 1, so the next restart must prefer it although copy 0 is still
    // valid.
    ASSERT_EQ(set(key(c, 1, 1), {4}), 0);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(logged("Found valid PPS in copy 1."), 1u);
    EXPECT_EQ(get(key(c, 1, 1)), (std::vector<uint8_t>{4}));
    ASSERT_NO_FATAL_FAILURE(check_free_list());
}

TEST_F(PpsTest, ACopyWhoseEndMarkerIsOlderThanItsStartIsNotValid)
{
    const uint16_t c = client(1);
    ASSERT_EQ(set(key(c, 1, 1), {7}), 0); // copy 0 now holds the newest table
    ASSERT_EQ(pps()->current, 0u);
    const uint64_t newest = pps()->generation - 1;
    // Copy 1 rewritten with a newer start marker but the end marker of an
    // older write, as a write cut short between them leaves it.
    std::vector<uint8_t> img = copy_image(1, 1);
    uint8_t *start = entry_of(img, VLX_PPS_KEY_START);
    uint8_t *end = entry_of(img, VLX_PPS_KEY_END);
    ASSERT_NE(start, nullptr);
    ASSERT_NE(end, nullptr);
    // Both numbers are above that of copy 0, so age alone would favour copy 1. Only the difference
    // between its markers can rule it out.
    const uint64_t g_start = newest + 5, g_end = newest + 4;
    // An entry's value starts at byte 14, and a marker keeps its generation 8 bytes into the
    // value.
    std::memcpy(start + 14 + 8, &g_start, 8);
    std::memcpy(end + 14 + 8, &g_end, 8);
    ASSERT_EQ(write_raw(pps()->copy1, img), 0);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(logged("Found valid PPS in copy 0."), 1u);
    // The refused copy does not count: the next write follows the generation of copy 0, not the
    // higher numbers found in copy 1.
    EXPECT_EQ(pps()->generation, newest + 1);
    EXPECT_EQ(get(key(c, 1, 1)), (std::vector<uint8_t>{7}));

    // With equal generations the same copy is taken as a whole.
    std::memcpy(end + 14 + 8, &g_start, 8);
    ASSERT_EQ(write_raw(pps()->copy1, img), 0);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(logged("Found valid PPS in copy 1."), 1u);
    EXPECT_EQ(pps()->generation, g_start + 1);
}

// Every cut point of a table write that follows a completed one: a write
// that did not return success leaves the restart with the copy of the write
// before it (or, when its last sector had landed, with its own copy whole);
// one that returned is found.
TEST_F(PpsTest, ACutDuringASecondTableWriteRestartsWithTheFirstWritesCopy)
{
    // Host data first: a first erase block of notes alone reads as an
    // interrupted format after a cut.
    ASSERT_EQ(write(0, sectors(8, 1)), 0);
    ASSERT_EQ(flush(), 0);
    const uint16_t c = client(1);
    const vlx_pps_key k1 = key(c, 1, 1);
    // A trial write counts the operations of one table write, which sets the bounds of the loop
    // below.
    uint64_t before = media_ops();
    ASSERT_EQ(set(k1, std::vector<uint8_t>(10, 0x5A)), 0);
    const uint64_t ops = media_ops() - before;
    ASSERT_GE(ops, 1u) << "the table write reaches the media before it returns";

    uint32_t kept_first = 0;
    uint8_t round = 1;
    // The last round places the cut one operation beyond the counted write, to reach the case
    // where the write returns before the power goes.
    for (uint64_t k = 1; k <= ops + 1; k++) {
        {
            SCOPED_TRACE(testing::Message() << "cut at operation " << k << " of " << ops);
            // Each round stores a value of its own, and the second write adds 100 to it, so what
            // is read back tells which of the two writes was found.
            round++;
            ASSERT_EQ(set(k1, std::vector<uint8_t>(10, round)), 0) << "the first write";
            // The generation of the copy that the first write left behind, against which the
            // outcomes below are measured.
            const uint64_t first_gen = pps()->generation - 1;
            const uint32_t first_copy = pps()->current;
            int second = 0;
            {
                ftlbench::CutWatcher watcher(nand_.get(), &ch);
                cut_at(k);
                second = set(k1, std::vector<uint8_t>(10, (uint8_t)(round + 100)));
                // The store is stopped and the watcher ends with this block, both before the
                // device is opened again.
                vlx_pps_stop(&dev());
            }
            ASSERT_NO_FATAL_FAILURE(reopen());
            ASSERT_EQ(attach(0), 0);
            vmk_sim_log_clear();
            ASSERT_EQ(vlx_pps_start(&dev()), 0);
            ASSERT_TRUE(vlx_pps_is_started(&dev()));
            const std::vector<uint8_t> got = get(k1);
            if (second == 0) {
                EXPECT_EQ(got, std::vector<uint8_t>(10, (uint8_t)(round + 100))) << "a write that returned is kept";
                // The second write carried first_gen + 1, so the next one is first_gen + 2.
                EXPECT_EQ(pps()->generation, first_gen + 2);
            } else if (got == std::vector<uint8_t>(10, round)) {
                kept_first++;
                // The second write went to the other copy, so the one before it is still whole and
                // becomes current again.
                EXPECT_EQ(pps()->current, first_copy);
                EXPECT_EQ(pps()->generation, first_gen + 1);
                EXPECT_EQ(logged(first_copy == 0 ? "Found valid PPS in copy 0." : "Found valid PPS in copy 1."), 1u);
            } else {
                // The write reported a failure but its last sector had landed. Then the new value
                // must be there complete; a mixture of the two is never accepted.
                EXPECT_EQ(got, std::vector<uint8_t>(10, (uint8_t)(round + 100))) << "a copy is whole or not taken";
            }
            ASSERT_NO_FATAL_FAILURE(check_free_list());
        }
    }
    // Keeps the loop from passing without ever testing the fallback to the older copy.
    EXPECT_GE(kept_first, 1u) << "a cut at the write's first operation loses it";
}

TEST_F(PpsTest, InlineAndSectorValuesAndTheirSizes)
{
    const uint16_t c = client(2);
    const uint64_t free0 = pps()->free.total;
    std::vector<uint8_t> v18(18), v19(19), v100(100), big(3 * payload_ + 7);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (uint8_t)(i * 7 + 1);
    // Each value starts at a different offset in the pattern, so one value returned in place of
    // another is noticed.
    std::memcpy(v18.data(), big.data(), 18);
    std::memcpy(v19.data(), big.data() + 1, 19);
    std::memcpy(v100.data(), big.data() + 2, 100);
    ASSERT_EQ(set(key(c, 1, 18), v18), 0);
    // The cast allows the address of a temporary key to be taken. It lives to the end of the full
    // expression, and the entry found belongs to the table and not to the key.
    EXPECT_EQ(vlx_dict_find(pps()->dict, vlx_pps_key_of(&(const vlx_pps_key &)key(c, 1, 18)))->type,
              VLX_PPS_TYPE_INLINE);
    EXPECT_EQ(pps()->free.total, free0) << "18 bytes are inline";
    ASSERT_EQ(set(key(c, 1, 19), v19), 0);
    EXPECT_EQ(pps()->free.total, free0 - 1) << "19 bytes take one sector";
    ASSERT_EQ(set(key(c, 1, 100), v100), 0);
    ASSERT_EQ(set(key(c, 2, 1), big), 0);
    // One sector each for 19 and 100 bytes, and four for the big value, whose last 7 bytes need a
    // sector of their own.
    EXPECT_EQ(pps()->free.total, free0 - 1 - 1 - 4);

    const vlx_pps_key k100 = key(c, 1, 100);
    std::vector<uint8_t> small(64, 0xEE);
    uint32_t size = 0;
    // The size needed is reported even though the buffer is too short, so a caller can try again
    // with enough room.
    EXPECT_EQ(vlx_pps_get_value(&dev(), &k100, small.data(), 64, &size), -EFBIG);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(small, std::vector<uint8_t>(64, 0xEE)) << "nothing copied into a short buffer";
    EXPECT_EQ(get(key(c, 1, 18)), v18);
    EXPECT_EQ(get(key(c, 1, 19)), v19);
    EXPECT_EQ(get(key(c, 2, 1)), big);

    // A large value replaced by an inline one gives its sectors back; a
    // delete of an absent key still writes the table.
    ASSERT_EQ(set(key(c, 2, 1), {9}), 0);
    // The four sectors of the big value are back; the two that are still missing hold the 19-byte
    // and the 100-byte value.
    EXPECT_EQ(pps()->free.total, free0 - 2);
    const uint64_t gen = pps()->generation;
    const vlx_pps_key absent = key(c, 9, 9);
    EXPECT_EQ(vlx_pps_delete_value(&dev(), &absent), 0);
    EXPECT_EQ(pps()->generation, gen + 1);
    EXPECT_EQ(vlx_pps_get_value(&dev(), &absent, nullptr, 0, &size), -ENOENT);
    ASSERT_NO_FATAL_FAILURE(check_free_list());

    vlx_pps_info info{};
    ASSERT_EQ(vlx_pps_get_info(&dev(), &info), 0);
    EXPECT_EQ(info.version, 0x100000u);
    EXPECT_EQ(info.sector_size, payload_);
    EXPECT_EQ(info.entries, pps()->dict->count);
    EXPECT_EQ(info.inline_limit, 18u);
    // The limit is a number of sectors, so the limit in bytes grows with the sector size.
    EXPECT_EQ(vlx_pps_max_value_bytes(&dev()), 2048u * payload_);
}

TEST_F(PpsTest, TheFreeListStaysDisjointAcrossARestart)
{
    const uint16_t c = client(3);
    std::map<uint16_t, std::vector<uint8_t>> values;
    for (uint16_t k = 1; k <= 12; k++) {
        // At least 19 bytes, so each value takes sectors and none is inline. Key 1 gets 116 bytes
        // and key 12 gets 1183, which is three sectors of 512.
        std::vector<uint8_t> v(19 + (size_t)k * 97 % (4 * payload_));
        for (size_t i = 0; i < v.size(); i++)
            v[i] = (uint8_t)(k + i);
        ASSERT_EQ(set(key(c, 1, k), v), 0);
        values[k] = v;
    }
    // Keys 5 and 6 were stored one after the other, so what they free may lie side by side.
    // check_free_list() fails if such extents are not joined.
    for (uint16_t k : {2, 5, 6, 11}) {
        const vlx_pps_key kk = key(c, 1, k);
        ASSERT_EQ(vlx_pps_delete_value(&dev(), &kk), 0);
        values.erase(k);
    }
    // A replaced value may need another number of sectors: this one takes three, and the old ones
    // must return to the free list.
    ASSERT_EQ(set(key(c, 1, 3), std::vector<uint8_t>(2 * payload_ + 1, 0x33)), 0);
    values[3] = std::vector<uint8_t>(2 * payload_ + 1, 0x33);
    ASSERT_NO_FATAL_FAILURE(check_free_list());
    const Extents before = extents();
    ASSERT_NO_FATAL_FAILURE(restart(true));
    // The order and the bounds of the extents must match too, not only their total.
    EXPECT_EQ(extents(), before);
    ASSERT_NO_FATAL_FAILURE(check_free_list());
    for (auto &[k, v] : values)
        EXPECT_EQ(get(key(c, 1, k)), v) << "key " << k;
    // New values after the restart land in free space only.
    ASSERT_EQ(set(key(c, 2, 1), std::vector<uint8_t>(5 * payload_, 0x77)), 0);
    // The value just stored took five sectors. An overlap with an older value would show here, and
    // damage to one in the reads that follow.
    ASSERT_NO_FATAL_FAILURE(check_free_list());
    for (auto &[k, v] : values)
        EXPECT_EQ(get(key(c, 1, k)), v) << "key " << k;
}

TEST_F(PpsTest, ClientsRegisterOnceAndRunOutAfterTheLastId)
{
    uint8_t name[16];
    std::memset(name, 0x41, sizeof(name));
    vlx_pps_key k{};
    uint64_t gen = pps()->generation;
    ASSERT_EQ(vlx_pps_client_register(&dev(), name, &k), 0);
    EXPECT_EQ(k.client, 6) << "the first client id";
    EXPECT_EQ(pps()->generation, gen + 1);
    // The same name again gives the same id, so a client may register at each start without using
    // up ids.
    ASSERT_EQ(vlx_pps_client_register(&dev(), name, &k), 0);
    EXPECT_EQ(k.client, 6);
    EXPECT_EQ(pps()->generation, gen + 2) << "the table is written both times";
    uint8_t got[16];
    ASSERT_EQ(vlx_pps_client_name(&dev(), 6, got), 0);
    EXPECT_EQ(std::memcmp(got, name, 16), 0);
    ASSERT_EQ(vlx_pps_client_lookup(&dev(), name, &k), 0);
    EXPECT_EQ(k.client, 6);
    uint8_t other[16];
    std::memset(other, 0x42, sizeof(other));
    EXPECT_EQ(vlx_pps_client_lookup(&dev(), other, &k), -ENOENT);
    // A failed lookup still writes to the key, so a caller must go by the return code and not by
    // the id.
    EXPECT_EQ(k.client, 6) << "the highest id seen";

    // Ids 6 to 65529 taken (the highest stands for them all): the 65525th
    // registration gets 65530, the 65526th runs out with nothing written.
    uint8_t filler[16];
    std::memset(filler, 0x43, sizeof(filler));
    // Placed straight into the table in memory, which saves tens of thousands of registrations.
    // The next id is one above the highest in use, so this single record is enough.
    ASSERT_EQ(vlx_dict_set_value(pps()->dict, VLX_PPS_KEY_NAMES + 65529, VLX_PPS_TYPE_NAME, filler, 16, 16), 0);
    ASSERT_EQ(vlx_pps_client_register(&dev(), other, &k), 0);
    EXPECT_EQ(k.client, 65530);
    std::memset(other, 0x44, sizeof(other));
    // Read again here, because the successful registration above wrote the table.
    gen = pps()->generation;
    const uint32_t count = pps()->dict->count;
    EXPECT_EQ(vlx_pps_client_register(&dev(), other, &k), -EMFILE);
    EXPECT_EQ(logged("PPS: Out of client-id handles."), 1u);
    EXPECT_EQ(pps()->generation, gen);
    EXPECT_EQ(pps()->dict->count, count);

    ASSERT_EQ(vlx_pps_client_release(&dev(), 65530), 0);
    EXPECT_EQ(vlx_pps_client_name(&dev(), 65530, got), -ENOENT);
}

TEST_F(PpsTest, TheStoresOwnKeysAndUnknownClientsAreRefused)
{
    const uint16_t c = client(5);
    ASSERT_EQ(set(key(c, 1, 1), {1}), 0);
    const uint64_t gen = pps()->generation;
    const Extents ext = extents();
    const uint32_t count = pps()->dict->count;
    struct Case {
        vlx_pps_key k;
        int want;
    };
    // Ids 5 and 65531 lie just outside the range a client can get, which runs from 6 to 65530. The
    // others name records the store keeps for itself.
    const Case cases[] = {
        {key(0, 0, 0), -EACCES},      {key(1, 1, 1), -EACCES}, // the start marker
        {key(1, 2, 6), -EACCES},      // a client's name record
        {key(5, 1, 1), -EACCES},      {key(65531, 0, 1), -EACCES},
        {key(65535, 0xFFFF, 0xFFFF), -EACCES}, // the end marker
    };
    uint8_t buf[32];
    uint32_t size = 0;
    for (const Case &t : cases) {
        SCOPED_TRACE(testing::Message() << t.k.client << "/" << t.k.subkey << "/" << t.k.key);
        EXPECT_EQ(vlx_pps_set_value(&dev(), &t.k, buf, 4), t.want);
        // Reading is refused as well as writing, with the same error for all three calls.
        EXPECT_EQ(vlx_pps_get_value(&dev(), &t.k, buf, sizeof(buf), &size), t.want);
        EXPECT_EQ(vlx_pps_delete_value(&dev(), &t.k), t.want);
    }
    // This id lies in the range for clients but was never registered, so the answer is -ENOENT and
    // not -EACCES.
    const vlx_pps_key unknown = key(c + 1, 1, 1);
    EXPECT_EQ(vlx_pps_set_value(&dev(), &unknown, buf, 4), -ENOENT) << "a client id with no name";
    // A single byte over the limit needs sector 2049, as the logged line says.
    std::vector<uint8_t> too_big(vlx_pps_max_value_bytes(&dev()) + 1, 1);
    EXPECT_EQ(set(key(c, 1, 2), too_big), -EINVAL);
    EXPECT_EQ(logged("Attempt to write 2049 sectors to the PPS. Max is 2048 sectors."), 1u);
    EXPECT_EQ(pps()->generation, gen) << "nothing written";
    EXPECT_EQ(extents(), ext) << "no sector taken";
    EXPECT_EQ(pps()->dict->count, count);
    EXPECT_EQ(get(key(c, 1, 1)), (std::vector<uint8_t>{1}));
}

TEST_F(PpsTest, ATableThatWouldOverrunItsCopyIsRefusedBeforeAnythingChanges)
{
    // One sector a copy: the header and 15 entries.
    uint8_t req[16] = {};
    const uint32_t size = 200;
    // The request carries the wanted table size at byte 8. 200 bytes come out as a copy of one
    // sector.
    std::memcpy(req + 8, &size, 4);
    ASSERT_EQ(vlx_pps_format(&dev(), req), 0);
    ASSERT_EQ(pps()->copy1_off, 1u);
    const uint16_t c = client(6);
    uint16_t k = 1;
    int rc = 0;
    // Runs until the table is full. Afterwards k is the first key that was refused, and k - 1 the
    // last one stored.
    while ((rc = set(key(c, 1, k), {(uint8_t)k})) == 0)
        k++;
    EXPECT_EQ(rc, -ENOSPC);
    // A sector of 512 bytes has 16 places of 32 bytes, one of them the header. The two markers and
    // the client's name take places too, so fewer than 15 are user values.
    EXPECT_EQ(pps()->dict->count, 15u);
    const uint64_t gen = pps()->generation;
    const Extents ext = extents();
    // The region has free sectors for this value but the table has no place for its entry. The
    // refusal must come before a sector is taken, which the unchanged extents show.
    EXPECT_EQ(set(key(c, 1, k), std::vector<uint8_t>(40, 1)), -ENOSPC) << "nor a large value";
    uint8_t name[16];
    std::memset(name, 0x99, sizeof(name));
    vlx_pps_key out{};
    EXPECT_EQ(vlx_pps_client_register(&dev(), name, &out), -ENOSPC);
    EXPECT_EQ(pps()->generation, gen);
    EXPECT_EQ(extents(), ext);
    EXPECT_EQ(pps()->dict->count, 15u);
    // Replacing a key that exists still works, and both copies stay whole.
    ASSERT_EQ(set(key(c, 1, 1), {0x77}), 0);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(get(key(c, 1, 1)), (std::vector<uint8_t>{0x77}));
    EXPECT_EQ(get(key(c, 1, (uint16_t)(k - 1))), (std::vector<uint8_t>{(uint8_t)(k - 1)}));
}

// Copies larger than the default (a format's copy size) are found again:
// copy 0 is read up to the copy-1 start it names.
TEST_F(PpsTest, ATableLargerThanTheDefaultCopyIsFoundAfterARestart)
{
    uint8_t req[16] = {};
    const uint32_t size = 40000;
    std::memcpy(req + 8, &size, 4);
    ASSERT_EQ(vlx_pps_format(&dev(), req), 0);
    // With 512-byte sectors that is 40512 / 512, rounded down to 79 sectors a copy.
    ASSERT_EQ(pps()->copy1_off, (payload_ + size) / payload_);
    const uint16_t c = client(4);
    // 600 entries: an image of more than the default 16 KiB.
    for (uint16_t k = 1; k <= 600; k++)
        ASSERT_EQ(vlx_dict_set_value(pps()->dict, vlx_pps_key_of(&(const vlx_pps_key &)key(c, 1, k)),
                                     VLX_PPS_TYPE_INLINE, &k, 2, 2),
                  0);
    // The entries were put into the table in memory without a write for each; this one call brings
    // all 600 to the media.
    ASSERT_EQ(vlx_pps_write_table(&dev()), 0); // into copy 0, the registration's in copy 1
    ASSERT_EQ(pps()->current, 0u);
    const uint64_t gen = pps()->generation;
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(logged("Found valid PPS in copy 0."), 1u);
    EXPECT_EQ(pps()->generation, gen);
    EXPECT_EQ(pps()->copy1_off, (payload_ + size) / payload_);
    // The stored number 600 is 0x0258, read back with its low byte first.
    EXPECT_EQ(get(key(c, 1, 600)), (std::vector<uint8_t>{0x58, 0x02}));
    ASSERT_NO_FATAL_FAILURE(check_free_list());
}

// A loaded entry whose sectors are not free space is dropped, never
// followed: outside the region, over the copies, over another value.
TEST_F(PpsTest, ALargeValueWithABadExtentIsDroppedAtLoad)
{
    const uint16_t c = client(7);
    const std::vector<uint8_t> good(3 * payload_, 0x11);
    ASSERT_EQ(set(key(c, 1, 1), good), 0);
    // At this point the table holds one large value, so the first in the map is the good one.
    const uint64_t good_first = value_sectors().begin()->second.first;
    struct Case {
        const char *what;
        uint64_t first;
    };
    // The value moved to these places is two sectors long. In the first case its first sector is
    // the last of the region, and only the second lies outside.
    const Case cases[] = {
        {"outside the region", VLX_PPS_REGION_START + kRegion - 1},
        {"over the copies", VLX_PPS_REGION_START + 3},
        {"over another value", good_first + 1},
        {"below the region", VLX_PPS_REGION_START - 1},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.what);
        // Stored again in each round, as the load at the end of the round before dropped the key.
        ASSERT_EQ(set(key(c, 1, 2), std::vector<uint8_t>(2 * payload_, 0x22)), 0);
        vlx_dict_entry *e = vlx_dict_find(pps()->dict, vlx_pps_key_of(&(const vlx_pps_key &)key(c, 1, 2)));
        ASSERT_NE(e, nullptr);
        // Only the first sector number is changed, while size and type stay valid. Writing the
        // table then puts the bad entry on the media in a copy that is otherwise whole.
        std::memcpy(e->value, &t.first, 8);
        ASSERT_EQ(vlx_pps_write_table(&dev()), 0);
        ASSERT_NO_FATAL_FAILURE(restart());
        EXPECT_EQ(logged("names sectors outside its free space; dropped"), 1u);
        const vlx_pps_key k2 = key(c, 1, 2);
        uint32_t size = 0;
        EXPECT_EQ(vlx_pps_get_value(&dev(), &k2, nullptr, 0, &size), -ENOENT);
        EXPECT_EQ(get(key(c, 1, 1)), good);
        // The sectors of the dropped value must be free again and those of the good value must
        // not, or the sums do not match.
        ASSERT_NO_FATAL_FAILURE(check_free_list());
    }
}

TEST_F(PpsTest, WalksReturnUserKeysOnly)
{
    const uint16_t a = client(8), b = client(9);
    for (uint16_t k : {1, 2})
        ASSERT_EQ(set(key(a, 1, k), {1}), 0);
    ASSERT_EQ(set(key(a, 2, 1), {1}), 0);
    ASSERT_EQ(set(key(b, 1, 1), std::vector<uint8_t>(30, 2)), 0);
    // Gathers a whole walk as client, sub-key, key and size. Selector 1 takes all clients, 2 one
    // client and 3 one sub-key of a client.
    auto all = [&](uint32_t selector, uint16_t client, uint16_t sub) {
        std::vector<std::vector<uint16_t>> out;
        vlx_pps_walk w{};
        w.selector = selector;
        w.client = client;
        w.subkey = sub;
        for (int rc = vlx_pps_iterate(&dev(), &w); rc == 0; rc = vlx_pps_iterate_client(&dev(), &w)) {
            out.push_back({w.client, w.subkey, w.key, (uint16_t)w.size});
            // Zero asks for the next key within the walk already begun. The selection made by the
            // first call still holds: a walk of one client ends there and does not run on into the
            // next.
            w.selector = 0;
        }
        return out;
    };
    using K = std::vector<std::vector<uint16_t>>;
    EXPECT_EQ(all(1, 0, 0), (K{{a, 1, 1, 1}, {a, 1, 2, 1}, {a, 2, 1, 1}, {b, 1, 1, 30}}));
    EXPECT_EQ(all(2, a, 0), (K{{a, 1, 1, 1}, {a, 1, 2, 1}, {a, 2, 1, 1}}));
    EXPECT_EQ(all(3, a, 1), (K{{a, 1, 1, 1}, {a, 1, 2, 1}}));
    EXPECT_TRUE(all(2, 1, 0).empty()) << "the store's own client";
    // An unknown selector gives an empty walk.
    EXPECT_TRUE(all(9, a, 0).empty());

    // Here the selector of the follow-up call skips ahead: 1 leaves out the rest of the client,
    // and 2 the rest of the sub-key. The keys passed over are not returned.
    vlx_pps_walk w{};
    w.client = a;
    w.subkey = 1;
    w.selector = 1;
    ASSERT_EQ(vlx_pps_iterate_client(&dev(), &w), 0) << "the first key of the next client";
    EXPECT_EQ(w.client, b);
    w = vlx_pps_walk{};
    w.client = a;
    w.subkey = 1;
    w.selector = 2;
    ASSERT_EQ(vlx_pps_iterate_client(&dev(), &w), 0) << "the first key after the sub-key";
    EXPECT_EQ(w.subkey, 2);
    EXPECT_EQ(w.client, a);
}

// Copy geometry by sector size.
class PpsGeometryTest : public PpsTest, public testing::WithParamInterface<uint32_t> {
  protected:
    ftlbench::BenchConfig bench_config() const override
    {
        ftlbench::BenchConfig c;
        c.sector_size = GetParam();
        return c;
    }
};

TEST_P(PpsGeometryTest, CopyOneStartsAfterSixteenKibibytesAndBothCopiesAreReserved)
{
    // 16 KiB are 32 sectors of 512 bytes or 4 sectors of 4096.
    const uint64_t per = GetParam() == 512 ? 32 : 4;
    EXPECT_EQ(pps()->copy1 - VLX_PPS_REGION_START, per);
    // Both copies are taken out of the free space from the start: 256 - 64 leaves 192 sectors of
    // 512 bytes, and 256 - 8 leaves 248 of 4096.
    EXPECT_EQ(pps()->free.total, kRegion - 2 * per);
    EXPECT_EQ(extents(), (Extents{{VLX_PPS_REGION_START + 2 * per, kRegion - 2 * per}}));
    const uint16_t c = client(1);
    ASSERT_EQ(set(key(c, 1, 1), std::vector<uint8_t>(19, 3)), 0);
    // Values are taken from the end of a free extent, so the first one lands at the far end of the
    // region, away from the copies.
    EXPECT_EQ(value_sectors().begin()->second.first, VLX_PPS_REGION_START + kRegion - 1) << "the extent's last sector";
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(pps()->copy1 - VLX_PPS_REGION_START, per);
    EXPECT_EQ(get(key(c, 1, 1)), std::vector<uint8_t>(19, 3));
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, PpsGeometryTest, testing::Values(512u, 4096u));

} // namespace
