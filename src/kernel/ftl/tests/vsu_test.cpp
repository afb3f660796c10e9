// Virtual storage units over a data device of 2^36 sectors on the FTL
// bench: geometry, creation and its refusals, deletion, descriptor loads,
// usage accounting, iteration and the migration of the parameter store's
// older table.
#include <errno.h>

#include <cstring>
#include <vector>

#include "ftl/vlx_device_info.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_pps.h"
#include "ftl/vlx_sys_io.h"
#include "ftl/vlx_vsu.h"
#include "ftl/vlx_write.h"
#include "ftl_device.h"
#include "platform/kvlx_info.h"
#include "platform/kvlx_vmalloc.h"
#include "ftl_rig_test.h"

namespace {

// One sixty-fourth of the bench's device: 2^36 / 64 = 2^30 sectors. The tests put unit n at n *
// kUnit, so units of up to this length do not touch each other.
constexpr uint64_t kUnit = 1ull << 30;

// No test finds a table ready: each calls vlx_vsu_table_init itself, because some first need a
// device without a table, or with an older table already in the parameter store.
class VsuTest : public FtlRigTest<ftlbench::FtlDevice> {
  protected:
    uint64_t lbalimit() const override { return 1ull << 36; }
    void configure() override
    {
        FtlDevice::configure();
        // Set after the base class has run, so nothing configure() puts there replaces it.
        info_.pps_sectors = 256;
    }
    // The table goes first, then the store, and the rig last, since both calls still need the
    // device. A test may end with no table, so the destroy call has to accept a null dev().vsu.
    void TearDown() override
    {
        vlx_vsu_table_destroy(&dev());
        vlx_pps_stop(&dev());
        FtlRigTest::TearDown();
    }
    void client_down() override
    {
        vlx_vsu_table_destroy(&dev());
        vlx_pps_stop(&dev());
        FtlDevice::client_down();
    }
    // A valid request that tests then spoil one field at a time. The tag fills the uuid and picks
    // the base: tag 1 gives base 0, tag 3 gives 2 * kUnit. Tags start at 1, as 0 would wrap the
    // base. Fields not set here stay zero.
    static vlx_vsu_create_req request(uint8_t tag, uint64_t length = 256)
    {
        vlx_vsu_create_req r{};
        std::memcpy(r.type, vlx_vsu_type_2, 16);
        std::memset(r.uuid, tag, 16);
        r.length = length;
        r.phys_min = 10;
        r.phys_max = 1000;
        r.base = (uint64_t)(tag - 1) * kUnit; // clear of the units made before it
        return r;
    }
    // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value.
    // Callers that need the unit check the pointer themselves.
    vlx_vsu *create(uint8_t tag, uint64_t length = 256)
    {
        vlx_vsu_create_req r = request(tag, length);
        vlx_vsu *u = nullptr;
        EXPECT_EQ(vlx_vsu_create(&dev(), &r, &u), 0) << "unit " << (int)tag;
        return u;
    }
    // Reads one sector through the system path, which also reaches the descriptor area at
    // VLX_VSU_DESC_BASE. The vfree takes the size again, so it must match the allocation.
    std::vector<uint8_t> read_sector(uint64_t at)
    {
        std::vector<uint8_t> out(payload_);
        void *buf = kvlx_vmalloc(payload_);
        EXPECT_EQ(vlx_sys_read_sync(&dev(), at, 1, buf), 0);
        std::memcpy(out.data(), buf, payload_);
        kvlx_vfree(buf, payload_);
        return out;
    }
    // Copies payload_ bytes whatever the vector's size, so s must hold at least that many.
    void write_sector(uint64_t at, const std::vector<uint8_t> &s)
    {
        void *buf = kvlx_vmalloc(payload_);
        std::memcpy(buf, s.data(), payload_);
        EXPECT_EQ(vlx_sys_write_sync(&dev(), at, 1, buf), 0);
        kvlx_vfree(buf, payload_);
    }
    // The sector expected on the device for a unit in memory. It starts as zeros and is compared
    // whole, so the bytes behind the encoded fields count too.
    std::vector<uint8_t> descriptor(const vlx_vsu &u)
    {
        std::vector<uint8_t> s(payload_);
        vlx_vsu_encode_descriptor(&u, s.data(), payload_);
        return s;
    }
    // Every vlx_vsu pointer taken before this call is dead after it; look the unit up again. The
    // log is cleared in between, so what it holds afterwards comes from the load.
    int reload()
    {
        vlx_vsu_table_destroy(&dev());
        vmk_sim_log_clear();
        return vlx_vsu_table_init(&dev());
    }
};

TEST_F(VsuTest, UnitsOfAPlainDeviceAreASixtyFourthOfItAndStartAtTheirHandle)
{
    ASSERT_EQ(vlx_vsu_table_init(&dev()), 0);
    EXPECT_EQ(vlx_vsu_table_init(&dev()), -EINVAL) << "one table a device";
    EXPECT_EQ(dev().vsu->max_unit, kUnit);
    vlx_vsu *u[4];
    for (uint8_t i = 0; i < 4; i++)
        ASSERT_NE(u[i] = create((uint8_t)(i + 1)), nullptr);
    // Handles count from 0 in order of creation, so the fourth unit, made with tag 4, has handle
    // 3.
    EXPECT_EQ(vlx_vsu_get_id(u[3]), 3u);
    EXPECT_EQ(u[3]->base, 3 * kUnit);
    // The sum of the units' phys_min: 4 * 10.
    EXPECT_EQ(dev().vsu->reserved, 40u);
    // A unit's descriptor sits in the sector numbered by its handle, counted from
    // VLX_VSU_DESC_BASE.
    EXPECT_EQ(read_sector(VLX_VSU_DESC_BASE + 3), descriptor(*u[3]));
    uint8_t rec[104];
    // A filler that is neither zero nor an expected value, so a field the call leaves alone shows
    // up below. In this record the type is at byte 20, the base at 40 and the length at 48, unlike
    // in the descriptor sector.
    std::memset(rec, 0xCC, sizeof(rec));
    ASSERT_EQ(vlx_vsu_get_descriptor(u[3], rec, sizeof(rec)), 0);
    EXPECT_EQ(vlx_get64(rec + 40), 3 * kUnit);
    EXPECT_EQ(vlx_get64(rec + 48), 256u);
    EXPECT_EQ(std::memcmp(rec + 20, vlx_vsu_type_2, 16), 0);
    // The record takes 104 bytes; a buffer one byte short is refused, not filled in part.
    EXPECT_EQ(vlx_vsu_get_descriptor(u[3], rec, 103), -E2BIG);

    // Reloaded from the descriptors: the same units at the same bases.
    ASSERT_EQ(reload(), 0);
    vlx_vsu *found = nullptr;
    ASSERT_EQ(vlx_vsu_lookup(&dev(), 3, &found), 0);
    EXPECT_EQ(found->base, 3 * kUnit);
    uint8_t uuid[16];
    // Sixteen bytes of 2 are the uuid of tag 2, the second unit made, hence handle 1.
    std::memset(uuid, 2, 16);
    ASSERT_EQ(vlx_vsu_find_by_uuid(&dev(), uuid, &found), 0);
    EXPECT_EQ(vlx_vsu_get_id(found), 1u);
}

TEST_F(VsuTest, CreationRefusesWhatItCannotMake)
{
    ASSERT_EQ(vlx_vsu_table_init(&dev()), 0);
    struct Case {
        const char *what;
        // Changes one thing in a request that would otherwise pass, so the error can only come
        // from that change. Lambdas used here cannot capture, as they must convert to a plain
        // function pointer.
        void (*edit)(vlx_vsu_create_req *);
        int want;
    };
    // The two size rows sit one past a limit: a length of 2^30 + 1 against max_unit, and a reserve
    // of 2^36 + 1 against the device's sectors.
    const Case cases[] = {
        {"type 1", [](vlx_vsu_create_req *r) { std::memcpy(r->type, vlx_vsu_type_1, 16); }, -EINVAL},
        {"type 3", [](vlx_vsu_create_req *r) { std::memcpy(r->type, vlx_vsu_type_3, 16); }, -EINVAL},
        {"another sector size", [](vlx_vsu_create_req *r) { r->sector_size = 4096; }, -EINVAL},
        {"a first word", [](vlx_vsu_create_req *r) { r->first = 1; }, -252},
        {"larger than a unit", [](vlx_vsu_create_req *r) { r->length = kUnit + 1; }, -EFBIG},
        {"a reserve beyond the device", [](vlx_vsu_create_req *r) { r->phys_min = (1ull << 36) + 1; }, -EFBIG},
    };
    for (const Case &c : cases) {
        vlx_vsu_create_req r = request(9);
        c.edit(&r);
        vlx_vsu *u = nullptr;
        EXPECT_EQ(vlx_vsu_create(&dev(), &r, &u), c.want) << c.what;
        // A refused creation must leave nothing in the list.
        EXPECT_EQ(dev().vsu->list->count, 0u) << c.what;
    }
    ASSERT_NE(create(1), nullptr);
    vlx_vsu_create_req dup = request(1);
    // Moved well clear of unit 0, so only the repeated uuid can cause the refusal. The next
    // request does the reverse: a new uuid with a range that overlaps.
    dup.base = 5 * kUnit;
    vlx_vsu *u = nullptr;
    EXPECT_EQ(vlx_vsu_create(&dev(), &dup, &u), -EEXIST);
    vlx_vsu_create_req overlap = request(2);
    overlap.base = 100; // touches unit 0's [0, 256]
    EXPECT_EQ(vlx_vsu_create(&dev(), &overlap, &u), -EINVAL);
    EXPECT_EQ(dev().vsu->list->count, 1u);
}

TEST_F(VsuTest, SlotsAreNeverGivenBackSoTheSixtyFifthUnitFindsNone)
{
    ASSERT_EQ(vlx_vsu_table_init(&dev()), 0);
    std::vector<vlx_vsu *> units;
    // Tags 1 to 64 take all 64 slots, with bases from 0 to 63 * kUnit.
    for (uint32_t i = 0; i < 64; i++) {
        vlx_vsu *u = create((uint8_t)(i + 1), 8);
        ASSERT_NE(u, nullptr);
        units.push_back(u);
    }
    // Includes the last slot, 63, to show that freeing the end of the list does not make room
    // either.
    for (uint32_t i : {5u, 40u, 63u})
        ASSERT_EQ(vlx_vsu_delete(units[i]), 0);
    // The pointer is used again after the deletion, so a deleted unit's memory has to last until
    // the table is destroyed.
    EXPECT_EQ(vlx_vsu_delete(units[5]), -ENOENT) << "no longer active";
    vlx_vsu *u = nullptr;
    EXPECT_EQ(vlx_vsu_lookup(&dev(), 5, &u), -ENOENT);
    // Deletion does give back the reserve: 64 units less 3 leaves 61 * 10 = 610 sectors.
    EXPECT_EQ(dev().vsu->reserved, 61u * 10);
    vlx_vsu_create_req r = request(200, 8);
    EXPECT_EQ(vlx_vsu_create(&dev(), &r, &u), -ENOSPC);
    // A deleted unit's descriptor stays, with a zero type, and is skipped.
    const std::vector<uint8_t> d = read_sector(VLX_VSU_DESC_BASE + 40);
    // In the descriptor sector the magic is at byte 0, the type at 64, the uuid at 80, the base at
    // 96 and the usage at 128. Deletion clears the type and keeps the magic, which is how the slot
    // still counts as used after a reload.
    EXPECT_EQ(vlx_get32(d.data()), VLX_VSU_MAGIC);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 64, d.begin() + 80), std::vector<uint8_t>(16, 0));
    ASSERT_EQ(reload(), 0);
    EXPECT_EQ(dev().vsu->list->count, 61u);
    EXPECT_EQ(vlx_vsu_lookup(&dev(), 40, &u), -ENOENT);
    EXPECT_EQ(vlx_vsu_create(&dev(), &r, &u), -ENOSPC);
}

TEST_F(VsuTest, TheLoadSkipsEmptySlotsAndRefusesForeignOnes)
{
    ASSERT_EQ(vlx_vsu_table_init(&dev()), 0);
    vlx_vsu *u0 = create(1);
    ASSERT_NE(u0, nullptr);
    // Copied by value, since u0 dies with the table on the next line and the copy is encoded again
    // in each case below.
    const vlx_vsu kept = *u0;
    vlx_vsu_table_destroy(&dev());
    // Slot 1 mapped but zero: an empty slot.
    write_sector(VLX_VSU_DESC_BASE + 1, std::vector<uint8_t>(payload_, 0));
    ASSERT_EQ(vlx_vsu_table_init(&dev()), 0);
    EXPECT_EQ(dev().vsu->list->count, 1u);
    vlx_vsu_table_destroy(&dev());

    struct Case {
        const char *what;
        uint32_t magic, version, size;
        int want;
        const char *line;
    };
    // A newer version may have a larger size: 160 is taken at version 3, while 100 is refused. At
    // version 2 a size of 140 is refused.
    const Case cases[] = {
        {"bad magic", 0x12345678, 2, 144, -EINVAL, "Corrupt VSU descriptor block 2: invalid magic"},
        {"bad size", VLX_VSU_MAGIC, 2, 140, -EINVAL, "Corrupt VSU descriptor block 2: invalid size"},
        {"a newer version too short", VLX_VSU_MAGIC, 3, 100, -EINVAL, "invalid size"},
        {"a newer version", VLX_VSU_MAGIC, 3, 160, 0, "VSU descriptor too new (3) for this software."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vlx_vsu other = kept;
        // A uuid of its own, so slot 2 does not repeat the unit in slot 0.
        std::memset(other.uuid, 0x77, 16);
        std::vector<uint8_t> s = descriptor(other);
        // The header words are overwritten after encoding: magic at 0, version at 4, size at 8.
        // The rest of the descriptor stays valid.
        vlx_put32(s.data(), c.magic);
        vlx_put32(s.data() + 4, c.version);
        vlx_put32(s.data() + 8, c.size);
        write_sector(VLX_VSU_DESC_BASE + 2, s);
        vmk_sim_log_clear();
        EXPECT_EQ(vlx_vsu_table_init(&dev()), c.want);
        // The search returns (size_t)-1 when no line matches.
        EXPECT_NE(vmk_sim_log_find(c.line, 0), (size_t)-1);
        if (c.want == 0) {
            EXPECT_EQ(dev().vsu->list->count, 2u) << "a newer descriptor is taken";
            // Taking a newer descriptor makes the device read-only. Nothing in this loop sets the
            // mode back, so that row stands last, after the sector writes of the others.
            EXPECT_EQ(dev().write_mode, VLX_WRITE_MODE_READONLY);
            // The next load needs a device without a table. The refused cases leave none, so only
            // this branch destroys one.
            vlx_vsu_table_destroy(&dev());
        } else {
            EXPECT_EQ(dev().vsu, nullptr) << "no table is left";
        }
    }
}

TEST_F(VsuTest, AccountingStaysInsideItsUnit)
{
    EXPECT_EQ(vlx_vsu_account_range(&dev(), 0, 1, 1, 0), -ENXIO) << "no table";
    ASSERT_EQ(vlx_vsu_table_init(&dev()), 0);
    vlx_vsu *u = create(1, 100);
    ASSERT_NE(u, nullptr);
    // The test makes no accounting call here; the write path itself brings the usage to 20.
    ASSERT_EQ(write(10, sectors(20, 1)), 0);
    uint64_t usage = 0, discarded = 0;
    vlx_vsu_get_usage(u, &usage, nullptr, nullptr);
    EXPECT_EQ(usage, 20u);
    // Sectors 90 to 100, while the unit ends at 99. The whole range is refused, and no part of it
    // is counted.
    EXPECT_EQ(vlx_vsu_account_range(&dev(), 90, 11, 5, 0), -EINVAL) << "across the unit's end";
    vlx_vsu_get_usage(u, &usage, nullptr, nullptr);
    EXPECT_EQ(usage, 20u);
    // At the unit's edge: its last sector is its own, the next one no
    // unit's (the next unit starts a unit size further on).
    const struct {
        uint64_t first, count;
        int64_t delta;
        int rc;
        int64_t change;
        const char *what;
    } edges[] = {
        {99, 1, 1, 0, 1, "the last sector"},
        {99, 1, -1, 0, -1, "the last sector, back"},
        {100, 1, 3, 0, 0, "the first sector past the end"},
        {99, 2, 1, -EINVAL, 0, "the last sector and the next"},
        {0, 100, 0, 0, 0, "the whole unit, no change"},
    };
    for (const auto &e : edges) {
        uint64_t before = 0, after = 0;
        vlx_vsu_get_usage(u, &before, nullptr, nullptr);
        EXPECT_EQ(vlx_vsu_account_range(&dev(), e.first, e.count, e.delta, 0), e.rc) << e.what;
        vlx_vsu_get_usage(u, &after, nullptr, nullptr);
        // The unsigned difference is cast to signed so that a drop reads as -1 and not as 2^64 -
        // 1.
        EXPECT_EQ((int64_t)(after - before), e.change) << e.what;
    }
    EXPECT_EQ(vlx_vsu_find_usage(&dev(), 99, 1, &usage, nullptr, nullptr), 0);
    EXPECT_EQ(usage, 20u);
    EXPECT_EQ(vlx_vsu_find_usage(&dev(), 100, 1, &usage, nullptr, nullptr), -ENOENT);
    // With a last argument of 1 the drop also counts as discarded: usage goes from 20 to 16 and
    // discarded from 0 to 4. The earlier drop of 1 passed 0 there and is not in that figure.
    EXPECT_EQ(vlx_vsu_account_range(&dev(), 90, 10, -4, 1), 0);
    vlx_vsu_get_usage(u, &usage, nullptr, nullptr);
    vlx_vsu_get_discarded(u, &discarded);
    EXPECT_EQ(usage, 16u);
    EXPECT_EQ(discarded, 4u);
    EXPECT_EQ(vlx_vsu_account_range(&dev(), kUnit + 5, 1, 3, 0), 0) << "no unit holds it";
    EXPECT_EQ(vlx_vsu_account_range(&dev(), VLX_VSU_SYS_START, 1, 3, 0), 0);
    EXPECT_EQ(vlx_vsu_find_usage(&dev(), 0, 100, &usage, nullptr, nullptr), 0);
    // 50 + 51 = 101, one sector past the unit's end. A range that crosses the end gives -EINVAL,
    // one wholly outside gives -ENOENT.
    EXPECT_EQ(vlx_vsu_find_usage(&dev(), 50, 51, &usage, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(vlx_vsu_find_usage(&dev(), VLX_VSU_SYS_START, 1, &usage, nullptr, nullptr), -ENOENT);
    EXPECT_EQ(vlx_vsu_reserve_reached(&dev(), 0), 1) << "16 of a reserve of 10";
    // An address in no unit has no reserve to wait for, so the answer is also 1.
    EXPECT_EQ(vlx_vsu_reserve_reached(&dev(), kUnit), 1) << "no unit";
    // A reload counts the unit's mapped sectors again.
    ASSERT_EQ(write(30, sectors(4, 2)), 0);
    ASSERT_EQ(reload(), 0);
    ASSERT_EQ(vlx_vsu_lookup(&dev(), 0, &u), 0);
    vlx_vsu_get_usage(u, &usage, nullptr, nullptr);
    EXPECT_EQ(usage, 24u) << "the mapped sectors, whatever was accounted";
    // Erase trims the whole unit.
    ASSERT_EQ(vlx_vsu_erase(u), 0);
    EXPECT_EQ(mapped_addr(10), 0u);
    vlx_vsu_get_usage(u, &usage, nullptr, nullptr);
    EXPECT_EQ(usage, 0u);
}

TEST_F(VsuTest, IterationEndsWithACursorOfAllOnes)
{
    ASSERT_EQ(vlx_vsu_table_init(&dev()), 0);
    // Any value but all ones, so the check below proves that the call sets the cursor even when it
    // finds nothing.
    uint64_t cursor = 5;
    vlx_vsu *u = nullptr;
    EXPECT_EQ(vlx_vsu_iterate_first(&dev(), &cursor, &u), -ENOENT) << "no units";
    EXPECT_EQ(cursor, ~0ull);
    for (uint8_t i = 1; i <= 3; i++)
        ASSERT_NE(create(i), nullptr);
    // Removes the middle unit, so the iteration has to step over a gap and still reach handle 2.
    ASSERT_EQ(vlx_vsu_delete(dev().vsu->list->slot[1].unit), 0);
    std::vector<uint32_t> seen;
    for (int rc = vlx_vsu_iterate_first(&dev(), &cursor, &u); rc == 0; rc = vlx_vsu_iterate_next(&dev(), &cursor, &u))
        seen.push_back(vlx_vsu_get_id(u));
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(cursor, ~0ull);
    // A finished cursor stays finished: another call does not start again from the first unit.
    EXPECT_EQ(vlx_vsu_iterate_next(&dev(), &cursor, &u), -ENOENT);
}

// Each unit's figures under the device's "VSU" directory: made with the
// unit, following its writes and trims, gone with its deletion (also for a
// reader that already measured a node), and back after the table and the
// device's nodes are made again.
TEST_F(VsuTest, EveryUnitHasItsInfoNodes)
{
    // Here the device's nodes exist before the units, so each creation adds its own directory. The
    // end of the test takes the other order.
    ASSERT_EQ(vlx_device_info_nodes_create(&dev()), 0);
    ASSERT_EQ(vlx_vsu_table_init(&dev()), 0);
    EXPECT_EQ(vlx_vsu_info_create(&dev()), 0);
    vlx_vsu *a = create(1, 100);
    vlx_vsu *b = create(2, 300);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The path ends in a dot, ready for a node's name. The text buffer holds the 36 characters of
    // a uuid and its terminator.
    auto dir = [&](uint8_t tag) {
        uint8_t uuid[16];
        std::memset(uuid, tag, 16);
        char text[37];
        vlx_uuid_unparse(uuid, text);
        return std::string("vortel.vlx.") + dev().name + ".VSU." + text + ".";
    };
    // Without rc a failed read fails the test. With rc the error goes to the caller, who may
    // expect it. The path copy stops one short of the zeroed array, so it stays terminated.
    auto value = [&](const std::string &path, uint32_t type, int *rc = nullptr) {
        kvlx_info_access r{};
        std::strncpy(r.path, path.c_str(), sizeof(r.path) - 1);
        r.type = type;
        r.access = KVLX_INFO_READ;
        r.size = type == KVLX_INFO_UINT32 ? 4 : 8;
        const int got = info_ioctl_proc(&r, nullptr);
        if (rc != nullptr)
            *rc = got;
        else
            EXPECT_EQ(got, 0) << path;
        return r.value;
    };
    struct Want {
        uint8_t tag;
        uint64_t handle, base, length, usage;
    };
    auto expect_figures = [&](const Want &w) {
        const std::string d = dir(w.tag);
        SCOPED_TRACE(d);
        EXPECT_EQ(value(d + "handle", KVLX_INFO_UINT32), w.handle);
        EXPECT_EQ(value(d + "logical-base", KVLX_INFO_UINT64), w.base);
        EXPECT_EQ(value(d + "logical-len", KVLX_INFO_UINT64), w.length);
        EXPECT_EQ(value(d + "phys_usage", KVLX_INFO_UINT64), w.usage);
        EXPECT_EQ(value(d + "phys_min_reserved_sectors", KVLX_INFO_UINT64), 10u);
        EXPECT_EQ(value(d + "phys_max_allowed_sectors", KVLX_INFO_UINT64), 1000u);
    };
    expect_figures({1, 0, 0, 100, 0});
    expect_figures({2, 1, kUnit, 300, 0});
    ASSERT_EQ(write(10, sectors(20, 1)), 0);
    ASSERT_EQ(write(kUnit + 5, sectors(7, 2)), 0);
    // Sectors 12 to 16 lie inside the written 10 to 29, so unit 0 falls from 20 to 15. Unit 1
    // keeps its 7.
    ASSERT_EQ(trim(12, 5), 0);
    expect_figures({1, 0, 0, 100, 15});
    expect_figures({2, 1, kUnit, 300, 7});

    // A reader that measured the node before the deletion reads an error.
    kvlx_info_access held{};
    std::strncpy(held.path, (dir(1) + "phys_usage").c_str(), sizeof(held.path) - 1);
    // A call with no access set only measures: it fills in the size. The same struct is then
    // turned into a read, as a reader would do between the two steps.
    ASSERT_EQ(info_ioctl_proc(&held, nullptr), 0);
    EXPECT_EQ(held.size, 8u);
    held.access = KVLX_INFO_READ;
    ASSERT_EQ(vlx_vsu_delete(a), 0);
    EXPECT_NE(info_ioctl_proc(&held, nullptr), 0);
    int rc = 0;
    value(dir(1) + "handle", KVLX_INFO_UINT32, &rc);
    EXPECT_NE(rc, 0) << "the deleted unit's directory is gone";
    expect_figures({2, 1, kUnit, 300, 7});

    // Detach and attach: the nodes go with the device's and the table, and
    // come back with them.
    vlx_device_info_nodes_remove(&dev());
    // The table is loaded while the device has no nodes. Creating the device's nodes afterwards
    // must bring back those of the loaded units, with the usage of 7 counted from the map.
    ASSERT_EQ(reload(), 0);
    ASSERT_EQ(vlx_device_info_nodes_create(&dev()), 0);
    expect_figures({2, 1, kUnit, 300, 7});
    value(dir(1) + "handle", KVLX_INFO_UINT32, &rc);
    EXPECT_NE(rc, 0);
    // This class's TearDown does not remove nodes, so the test does it while device and table
    // still exist.
    vlx_device_info_nodes_remove(&dev());
}

// The mapped ranges of a named unit, relative to its base.
TEST_F(VsuTest, TheRangesOfANamedUnitAreItsOwn)
{
    ASSERT_EQ(vlx_vsu_table_init(&dev()), 0);
    ASSERT_NE(create(1, 100), nullptr);
    ASSERT_NE(create(2, 300), nullptr);
    // Starts and lengths are relative to unit 1. The gaps between them keep the four runs apart: 5
    // to 11, 20 to 21, 40, and 60 to 62.
    for (const auto &w : std::vector<std::pair<uint64_t, uint32_t>>{{5, 7}, {20, 2}, {40, 1}, {60, 3}})
        ASSERT_EQ(write(kUnit + w.first, sectors(w.second, (unsigned)w.first)), 0);
    ASSERT_EQ(write(kUnit - 3, sectors(3, 9)), 0) << "just below the unit: not its own";
    struct Case {
        const char *what;
        uint32_t id;
        uint64_t first, count;
        uint32_t capacity;
        int rc;
        std::vector<vlx_vsu_range_pair> want;
        // The number of runs that did not fit: four runs and a capacity of 2 give two returned and
        // an overflow of 2. A window of 6 to 8 within the run 5 to 11 is cut to {6, 3}, its start
        // still counted from the unit's base and not from the window.
        uint32_t overflow;
    } cases[] = {
        {"a unit with no mapped sector", 0, 0, 100, 4, 0, {}, 0},
        {"one run", 1, 0, 15, 4, 0, {{5, 7}}, 0},
        {"a window inside a run", 1, 6, 3, 4, 0, {{6, 3}}, 0},
        {"more runs than the array holds", 1, 0, 300, 2, 0, {{5, 7}, {20, 2}}, 2},
        {"all of them", 1, 0, 300, 8, 0, {{5, 7}, {20, 2}, {40, 1}, {60, 3}}, 0},
        {"an unknown unit", 9, 0, 100, 4, -ENOENT, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Filled with all ones, so an entry the call counts but does not write cannot pass for a
        // result.
        std::vector<vlx_vsu_range_pair> out(c.capacity, vlx_vsu_range_pair{~0ull, ~0ull});
        // Initialised by position, so this list has to follow the order of the struct's members.
        vlx_vsu_ranges r{c.first, c.count, c.capacity, 0, 0, c.id, out.data()};
        ASSERT_EQ(vlx_vsu_get_ranges(&dev(), &r), c.rc);
        if (c.rc != 0)
            continue;
        ASSERT_EQ(r.returned, c.want.size());
        EXPECT_EQ(r.overflow, c.overflow);
        for (size_t i = 0; i < c.want.size(); i++) {
            EXPECT_EQ(out[i].start, c.want[i].start) << i;
            EXPECT_EQ(out[i].length, c.want[i].length) << i;
        }
    }
}

// The older table in the parameter store becomes the same descriptors a
// creation writes, and leaves the store.
TEST_F(VsuTest, TheStoresOlderTableMigratesToDescriptors)
{
    // The store must run before the client can register and before the table's creation, which
    // looks for the older table there.
    ASSERT_EQ(vlx_pps_start(&dev()), 0);
    vlx_pps_key client{};
    ASSERT_EQ(vlx_pps_client_register(&dev(), vlx_vsu_pps_client, &client), 0);
    // A header of 16 bytes and three entries of 56, 184 bytes in all. Within an entry the active
    // word is at 0, the uuid at 8, the length at 24, the minimum and maximum at 32 and 40, and the
    // usage at 48.
    std::vector<uint8_t> v(16 + 3 * 56, 0);
    vlx_put32(&v[0], 3);
    vlx_put32(&v[4], 3);
    for (uint32_t i = 0; i < 3; i++) {
        uint8_t *e = &v[16 + i * 56];
        vlx_put32(e, i == 1 ? 0 : 1); // entry 1 inactive
        vlx_put32(e + 4, 2);
        std::memset(e + 8, 0x30 + i, 16);
        vlx_put64(e + 24, 256);
        vlx_put64(e + 32, 10);
        vlx_put64(e + 40, 1000);
        // Deliberately not the real usage: the descriptor carries the 77 over, while the unit in
        // memory gets a fresh count.
        vlx_put64(e + 48, 77);
    }
    const vlx_pps_key k1 = {client.client, 0, 0, 1};
    ASSERT_EQ(vlx_pps_set_value(&dev(), &k1, v.data(), (uint32_t)v.size()), 0);
    // Written before the table exists, so nothing accounts for these five sectors; only the count
    // during the table's creation can find them.
    ASSERT_EQ(write(2 * kUnit + 3, sectors(5, 1)), 0);
    ASSERT_EQ(vlx_vsu_table_init(&dev()), 0);
    uint32_t size = 0;
    EXPECT_EQ(vlx_pps_get_value(&dev(), &k1, nullptr, 0, &size), -ENOENT) << "the old table is gone";
    ASSERT_EQ(dev().vsu->list->count, 2u);
    vlx_vsu *u = nullptr;
    // An entry keeps its index as its handle. Entry 1 is inactive and leaves a gap, so entry 2
    // becomes handle 2 with base 2 * kUnit, not handle 1.
    ASSERT_EQ(vlx_vsu_lookup(&dev(), 2, &u), 0);
    EXPECT_EQ(u->base, 2 * kUnit);
    EXPECT_EQ(u->usage, 5u) << "counted again after a migration";
    const std::vector<uint8_t> migrated0 = read_sector(VLX_VSU_DESC_BASE + 0);

    // The same unit created: the descriptor differs only in its base.
    vlx_vsu_create_req r = request(0x30);
    vlx_vsu *c = nullptr;
    ASSERT_EQ(vlx_vsu_create(&dev(), &r, &c), -EEXIST) << "the migrated unit is active";
    std::memset(r.uuid, 0x40, 16);
    ASSERT_EQ(vlx_vsu_create(&dev(), &r, &c), 0);
    std::vector<uint8_t> created = read_sector(c->desc_sector);
    // Levels the fields that must differ: the base becomes 0, which is unit 0's, the uuid becomes
    // 0x30, and the old usage is cleared on the other side. All remaining bytes of the two sectors
    // then have to match.
    vlx_put64(created.data() + 96, 0);
    std::memset(created.data() + 80, 0x30, 16);
    std::vector<uint8_t> want = migrated0;
    vlx_put64(want.data() + 128, 0); // usage at the time of writing
    EXPECT_EQ(created, want);
    EXPECT_EQ(vlx_get64(migrated0.data() + 128), 77u);

    // A broken older table fails the table's creation.
    vlx_vsu_table_destroy(&dev());
    // Only the first header word changes, from 3 to 4; the entries are the ones that migrated
    // before.
    vlx_put32(&v[0], 4);
    ASSERT_EQ(vlx_pps_set_value(&dev(), &k1, v.data(), (uint32_t)v.size()), 0);
    EXPECT_EQ(vlx_vsu_table_init(&dev()), -EINVAL);
    EXPECT_NE(vmk_sim_log_find("Invalid PPS VSU table header", 0), (size_t)-1);
    EXPECT_EQ(dev().vsu, nullptr);
}

} // namespace
