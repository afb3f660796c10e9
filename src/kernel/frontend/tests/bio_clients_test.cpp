// What companions of a data device use: write modes and device failure,
// block files, the data device's own request entry and the caching client's
// registration, over the FTL bench's data device.
#include <errno.h>

#include <set>

#include "bio_fixture.h"
#include "engine/vlx_channel_client_ops.h"
#include "ftl/vlx_cache_client.h"
#include "ftl/vlx_mblk.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_vmap.h"
#include "media/kelvane_device.h"

namespace {

// Drives the data device through entry points other than plain block I/O and checks three things:
// the device's state words, the simulated kernel log, and sectors read back through the bench.
// BioBench supplies the device, log, channel and map, and the block-file fixture adds its list on
// top and drops it before the bench goes. Many tests pose shared state by hand, such as the write
// mode, the cache format or the atomic-writes flag. Log counts are meaningful only from the last
// vmk_sim_log_clear() on, so tests clear the log just before the step they measure.
class BioClientsTest : public BioBench {
  protected:
    // The search resumes one byte after each hit until it returns -1, so this counts matches
    // rather than lines: text that occurs twice in one line counts twice.
    size_t lines(const char *text)
    {
        size_t n = 0;
        for (size_t at = vmk_sim_log_find(text, 0); at != (size_t)-1; at = vmk_sim_log_find(text, at + 1))
            n++;
        return n;
    }
    // Steps back from the embedded channel member to the device around it. This holds only because
    // the bench's channel lives inside a vortel_nand_device; the macro checks nothing.
    vortel_nand_device *nand() { return VLX_CONTAINER_OF(ch, vortel_nand_device, channel); }
};

TEST_F(BioClientsTest, WriteModesAndTheirMessages)
{
    // The steps run in order on one device, so each row expects what the rows before it left. The
    // refused mode 3 keeps 0/0 the first time but 2/4 after the read-only steps. Going back to
    // mode 0 stores reason 0 even when 9 is passed.
    struct Step {
        int mode, reason, rc;
        uint32_t want_mode, want_reason;
        const char *line; // printed once by this step, or null
    } steps[] = {
        {3, 1, -EINVAL, 0, 0, nullptr},
        {2, 1, 0, 2, 1, "<3>vlxerr vlxnbm0: WARNING: Entering read-only mode.\n"},
        {2, 4, 0, 2, 4, nullptr}, // the same mode again: the reason changes, no line
        {3, 1, -EINVAL, 2, 4, nullptr},
        {0, 9, 0, 0, 0, "<6>vlxinf vlxnbm0: exiting read-only mode.\n"},
        {1, 2, 0, 1, 2, "<3>vlxerr vlxnbm0: WARNING: Entering reduced-write mode.\n"},
        {1, 3, 0, 1, 3, nullptr},
        {0, 0, 0, 0, 0, "<6>vlxinf vlxnbm0: exiting reduced write mode.\n"},
        {0, 0, 0, 0, 0, nullptr},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << s.mode << "/" << s.reason);
        vmk_sim_log_clear();
        EXPECT_EQ(vlx_set_write_mode(&dev(), s.mode, s.reason), s.rc);
        EXPECT_EQ(vlx_get_write_mode(&dev()), s.want_mode);
        EXPECT_EQ(vlx_get_write_mode_reason(&dev()), s.want_reason);
        // Each expected message ends in "mode.", so this total also catches a mode message the row
        // does not name. Rows with a null line must print none.
        EXPECT_EQ(lines("mode."), s.line != nullptr ? 1u : 0u);
        if (s.line != nullptr) {
            EXPECT_EQ(lines(s.line), 1u);
        }
    }
    EXPECT_EQ(vlx_get_write_mode(nullptr), 0u);
}

TEST_F(BioClientsTest, TheLogsLowSpaceRequestReachesTheDeviceAndWritesAreRefused)
{
    // Written before the notice, because writes are refused afterwards and the read at the end
    // needs a mapped sector.
    ASSERT_EQ(write(0, sectors(2, 1)), 0);
    // The channel's hook: read-only for want of blocks.
    ASSERT_EQ(ch->client_ops->channel_notice(ch, 1, 2), 0);
    EXPECT_EQ(vlx_get_write_mode(&dev()), VLX_WRITE_MODE_READONLY);
    EXPECT_EQ(vlx_get_write_mode_reason(&dev()), 2u);
    EXPECT_EQ(write(4, sectors(2, 2)), -EROFS);
    std::vector<uint8_t> got;
    EXPECT_EQ(read(0, 2, &got), 0) << "reads go on";
}

TEST_F(BioClientsTest, FailingWithAReasonDependsOnTheDevicesState)
{
    // A running device in mode 0 only turns read-only, and one that is already read-only is
    // failed. A failed or merely created device is left as it is. The failing row must stay last:
    // it marks the channel bad and raises log_failures(), which the rows before it expect to be 0.
    struct Case {
        const char *what;
        int32_t state;
        uint32_t mode;
        int reason;
        int32_t want_state;
        uint32_t want_mode;
        const char *line; // null: nothing printed
        bool fails;
    } cases[] = {
        {"running", VLX_DEV_RUNNING, 0, 4, VLX_DEV_RUNNING, 2, "Switching vlxnbm0 to read only mode\n", false},
        {"failed", VLX_DEV_UNRECOVERABLE_ERROR, 0, 4, VLX_DEV_UNRECOVERABLE_ERROR, 0, nullptr, false},
        {"created", VLX_DEV_STARTING, 0, 4, VLX_DEV_STARTING, 0, nullptr, false},
        {"running read-only", VLX_DEV_RUNNING, 2, 11, VLX_DEV_UNRECOVERABLE_ERROR, 2,
         "Failing device vlxnbm0 (unknown)\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vmk_sim_log_clear();
        vlx_transition_state(&dev().state, c.state, 0);
        // Stored directly because vlx_set_write_mode() prints. The first row leaves mode 2, so
        // setting 0 that way for the second row would log "exiting read-only mode" with the
        // device's name and break the check that nothing was printed.
        dev().write_mode = c.mode;
        EXPECT_EQ(vlx_device_fail_with_reason(&dev(), c.reason, 0, 0), 0);
        EXPECT_EQ(vlx_device_state(&dev()), c.want_state);
        EXPECT_EQ(vlx_get_write_mode(&dev()), c.want_mode);
        if (c.line == nullptr) {
            EXPECT_EQ(vmk_sim_log_find("vlxnbm0", 0), (size_t)-1) << "something was printed";
        } else {
            EXPECT_EQ(lines(c.line), 1u);
        }
        EXPECT_EQ(log_failures(), c.fails ? 1 : 0);
        if (c.fails) {
            EXPECT_EQ(last_log_failure_code(), 7);
            EXPECT_TRUE(vlx_state_in_one_of(&ch->chan_state, 1, VORTEL_CHANNEL_BAD)) << "the channel failed";
            EXPECT_EQ(vmk_sim_log_find("Register dump", 0), (size_t)-1) << "quietly";
        }
    }
}

TEST_F(BioClientsTest, AnAttachingDeviceIsFailedRatherThanMadeReadOnly)
{
    // The write mode is still 0 here, the case in which a running device would only turn
    // read-only. The attaching state alone makes the same call fail the device, its log and its
    // channel.
    vlx_transition_state(&dev().state, VLX_DEV_ATTACHING, 0);
    vmk_sim_log_clear();
    EXPECT_EQ(vlx_device_fail_with_reason(&dev(), 5, 0, 0), 0);
    EXPECT_EQ(vlx_device_state(&dev()), VLX_DEV_UNRECOVERABLE_ERROR);
    EXPECT_EQ(lines("Failing device vlxnbm0 (failed blocks)\n"), 1u);
    EXPECT_EQ(vlx_log_state(&log_), VLX_LOG_UNRECOVERABLE_ERROR);
    EXPECT_EQ(last_log_failure_code(), 7);
    EXPECT_TRUE(vlx_state_in_one_of(&ch->chan_state, 1, VORTEL_CHANNEL_BAD));
    EXPECT_EQ(kvlx_bio_alloc(&dev()), nullptr) << "a failed channel gives no I/O unit";
}

// Adds the list of open block files to the bench. A block file covers count sectors from first and
// gathers writes into 16 KiB pieces. Units differ: seek, tell, size and staged are in bytes, while
// position and high_water are in sectors relative to the range's start.
class BlockFileTest : public BioClientsTest {
  protected:
    void SetUp() override
    {
        BioClientsTest::SetUp();
        // A fatal assertion in the base SetUp() only returns from that function, so without this
        // check the list would be set up on a bench that is not ready.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(vlx_blk_files_init(&dev()), 0);
    }
    void TearDown() override
    {
        // The list hangs off the device, so it goes first, while the bench's device still exists.
        vlx_blk_files_free(&dev());
        BioClientsTest::TearDown();
    }
    // Returns null when the open is refused, with the code in *rc if the caller passed one. The
    // checks are EXPECT because gtest's ASSERT macros need a function returning void.
    vlx_blk_file *open(uint64_t first, uint64_t count, int *rc = nullptr)
    {
        vlx_blk_file *f = nullptr;
        uint32_t ss = 0;
        const int r = vlx_blk_file_open(&dev(), &f, &ss, first, count);
        if (rc != nullptr)
            *rc = r;
        if (r != 0)
            return nullptr;
        EXPECT_EQ(ss, payload_);
        return f;
    }
    // Block files read into driver memory, as their in-kernel clients do.
    struct KBuf {
        explicit KBuf(size_t n) : bytes(n), p(static_cast<uint8_t *>(kvlx_vmalloc(n))) {}
        // Freed by the destructor so that an ASSERT leaving the test early still releases the
        // buffer.
        ~KBuf() { kvlx_vfree(p, bytes); }
        std::vector<uint8_t> vec(size_t n) const { return std::vector<uint8_t>(p, p + n); }
        size_t bytes;
        uint8_t *p;
    };
    // Reads through the bench rather than through a block file, so it shows what the device itself
    // holds and does not cause staged sectors to be written back.
    std::vector<uint8_t> device_sectors(uint64_t first, uint64_t n)
    {
        std::vector<uint8_t> got;
        EXPECT_EQ(read(first, n, &got), 0);
        return got;
    }
};

TEST_F(BlockFileTest, WritesStageWholePiecesAndAReadWritesTheRestBackFirst)
{
    vlx_blk_file *f = open(1000, 100);
    ASSERT_NE(f, nullptr);
    const std::vector<uint8_t> data = sectors(40, 7); // 20480 bytes
    uint64_t done = 0;
    // 20480 bytes are one piece of 16384, or 32 sectors, plus 4096 bytes that stay staged. Those 8
    // sectors belong at device sectors 1032 to 1039, which is why 1032 is still unmapped.
    ASSERT_EQ(vlx_blk_file_write(f, data.data(), data.size(), &done, 0), 0);
    EXPECT_EQ(done, 20480u);
    EXPECT_EQ(f->position, 32u) << "one 16 KiB piece written";
    EXPECT_EQ(f->staged, 4096u);
    EXPECT_EQ(mapped_addr(1032), 0u) << "the staged sectors are not on the device yet";
    uint64_t size = 0;
    // The size includes staged bytes: 32 sectors of 512 plus 4096 make 20480, though the device
    // has only the first 16384.
    ASSERT_EQ(vlx_blk_file_size(f, &size), 0);
    EXPECT_EQ(size, 20480u);
    // A read first writes the staged sectors back.
    ASSERT_EQ(vlx_blk_file_seek(f, 0), 0);
    KBuf got(data.size());
    ASSERT_EQ(vlx_blk_file_read(f, got.p, got.bytes, &done), 0);
    EXPECT_EQ(done, 20480u);
    EXPECT_EQ(got.vec(data.size()), data);
    EXPECT_EQ(device_sectors(1000, 40), data);
    // Not a whole number of sectors.
    EXPECT_EQ(vlx_blk_file_write(f, data.data(), 20000, &done, 0), -EINVAL);
    // The read before left 20480 in done, so the refused call itself must have cleared it. 20000
    // bytes are 39 sectors and 32 bytes.
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(vlx_blk_file_read(f, got.p, 20000, &done), -EINVAL);
    EXPECT_EQ(vlx_blk_file_seek(f, 100), -EINVAL);
    // Seeking beyond the high-water mark stops there.
    ASSERT_EQ(vlx_blk_file_seek(f, 60 * payload_), 0);
    uint64_t at = 0;
    // The seek asked for byte 30720 and returned 0, yet it stopped at 40 sectors, byte 20480. A
    // caller learns the real position only by asking for it.
    ASSERT_EQ(vlx_blk_file_tell(f, &at), 0);
    EXPECT_EQ(at, 40u * payload_);
    EXPECT_EQ(vlx_blk_file_close(f), 0);
}

TEST_F(BlockFileTest, AWritePastTheRangesEndIsCutCountingTheStagedBytes)
{
    vlx_blk_file *f = open(0, 40); // 20480 bytes
    ASSERT_NE(f, nullptr);
    const std::vector<uint8_t> a = sectors(20, 1), b = sectors(40, 2);
    uint64_t done = 0;
    // 10240 bytes are less than a 16 KiB piece, so all of them stay staged and the position does
    // not move.
    ASSERT_EQ(vlx_blk_file_write(f, a.data(), a.size(), &done, 0), 0);
    EXPECT_EQ(f->staged, 10240u);
    // Room left is 20480 less the 10240 staged; going by the position alone, all 20480 bytes of b
    // would seem to fit. With 1 as the last argument the sectors are on the device right after the
    // call, whereas a 0 left a 4096-byte tail staged in the test above.
    ASSERT_EQ(vlx_blk_file_write(f, b.data(), b.size(), &done, 1), 0);
    EXPECT_EQ(done, 10240u) << "cut at the range's end";
    std::vector<uint8_t> want(a);
    want.insert(want.end(), b.begin(), b.begin() + 10240);
    EXPECT_EQ(device_sectors(0, 40), want);
    EXPECT_EQ(mapped_addr(40), 0u) << "nothing past the range";
    EXPECT_EQ(vlx_blk_file_close(f), 0);
}

TEST_F(BlockFileTest, OpeningIsLimitedAndRangesMayNotOverlap)
{
    // An existing extent at the first sector sets the high-water mark.
    ASSERT_EQ(write(5000, sectors(12, 1)), 0);
    std::vector<vlx_blk_file *> files;
    // The ranges touch, [5000, 5100) then [5100, 5200) and so on, which does not count as overlap.
    // Only the first one covers the 12 sectors written above.
    for (uint64_t i = 0; i < VLX_BLK_FILES_MAX; i++) {
        vlx_blk_file *f = open(5000 + i * 100, 100);
        ASSERT_NE(f, nullptr) << i;
        files.push_back(f);
    }
    EXPECT_EQ(files[0]->high_water, 12u);
    EXPECT_EQ(files[1]->high_water, 0u);
    int rc = 0;
    // Sector 90000 lies clear of the open ranges, so the limit is the only ground for refusal.
    EXPECT_EQ(open(90000, 10, &rc), nullptr);
    EXPECT_EQ(rc, -EMFILE);
    EXPECT_EQ(lines("Too many open vlx_blk_files\n"), 1u);
    // Frees one place, so that the next two opens are refused for their ranges and not with
    // -EMFILE.
    ASSERT_EQ(vlx_blk_file_close(files.back()), 0);
    files.pop_back();
    EXPECT_EQ(open(5010, 20, &rc), nullptr) << "inside the first file";
    EXPECT_EQ(rc, -EINVAL);
    EXPECT_EQ(lines("LBA Ranges overlap for request vlx_blk_file\n"), 1u);
    EXPECT_EQ(open(90000, 0, &rc), nullptr);
    EXPECT_EQ(rc, -EINVAL);
    // The same start is accepted once the count is not 0, and the list is then exactly full, so
    // the refused opens took no place.
    vlx_blk_file *f = open(90000, 10, &rc);
    EXPECT_NE(f, nullptr) << "room again after a close";
    EXPECT_EQ(dev().block_files->count, VLX_BLK_FILES_MAX);
    // Whatever is left goes with the list.
}

TEST_F(BlockFileTest, AReadThatFailsAfterSomePiecesTellsWhatTheyRead)
{
    vlx_blk_file *f = open(20000, 4096);
    ASSERT_NE(f, nullptr);
    const std::vector<uint8_t> data = sectors(4096, 3);
    uint64_t done = 0;
    ASSERT_EQ(vlx_blk_file_write(f, data.data(), data.size(), &done, 1), 0);
    ASSERT_EQ(done, data.size());
    // The second piece's sectors now point at packets of other sectors: the
    // media read finds the wrong keys.
    int64_t net = 0;
    // Only the map changes: sectors 22048 to 24095 are pointed at the packets written for 20000
    // onwards, while the media keeps its data. The first 2048 sectors, 1 MiB, still read
    // correctly.
    ASSERT_EQ(vlx_mdtree_add(map(), 20000 + 2048, 2048, mapped_addr(20000), &net, nullptr), 0);
    ASSERT_EQ(vlx_blk_file_seek(f, 0), 0);
    KBuf got(data.size());
    EXPECT_LT(vlx_blk_file_read(f, got.p, got.bytes, &done), 0);
    // The call returns an error and still reports progress: done and the file position both stop
    // at 1048576 bytes. Only that part of the buffer is compared.
    EXPECT_EQ(done, 2048u * payload_);
    uint64_t at = 0;
    ASSERT_EQ(vlx_blk_file_tell(f, &at), 0);
    EXPECT_EQ(at, 2048u * payload_);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 2048 * payload_, got.p));
}

TEST_F(BioClientsTest, TheDataDevicesOwnRequests)
{
    ASSERT_EQ(write(100, sectors(16, 1)), 0);
    ASSERT_EQ(write(200, sectors(4, 2)), 0);

    uint32_t channels = 0;
    EXPECT_EQ(vlx_ioctl(&dev(), 0x80046800u, &channels), 0);
    EXPECT_EQ(channels, 1u);

    // The first word carries the channel index in, here 0. The reply has the device name at byte 8
    // and the control name at byte 41; words are copied out with memcpy because the byte array
    // promises no alignment for them.
    uint8_t name[88] = {};
    EXPECT_EQ(vlx_ioctl(&dev(), 0xc058681fu, name), 0);
    uint32_t w = 0;
    std::memcpy(&w, name + 4, 4);
    EXPECT_EQ(w, 3u);
    EXPECT_STREQ(reinterpret_cast<char *>(name + 8), "vlxnbm0");
    EXPECT_STREQ(reinterpret_cast<char *>(name + 41), nand()->control_name);
    std::memcpy(&w, name + 80, 4);
    EXPECT_EQ(w, 63u);
    std::memcpy(&w, name + 84, 4);
    EXPECT_EQ(w, 5u);
    // Setting the low byte makes the index 1 on a little-endian machine. With one channel, 0 is
    // the only valid index.
    name[0] = 1;
    EXPECT_EQ(vlx_ioctl(&dev(), 0xc058681fu, name), -EINVAL) << "index not below the channel count";

    // A metadata block's bytes behind the 8-byte record: the first
    // validity leaf of the erase block the writes went to.
    std::vector<uint8_t> blk(8 + 4096, 0);
    const uint16_t eb = vlx_paddr_eb(&log_, mapped_addr(100));
    // Leaves are numbered erase block by erase block, so the product gives the first leaf of this
    // one. The number goes in through the record's first 8 bytes and the block's 4096 bytes come
    // back behind it.
    const uint64_t number = VLX_VMAP_BLOCK_BASE + (uint64_t)eb * vlx_vmap_leaves_per_eb(&log_);
    std::memcpy(blk.data(), &number, 8);
    EXPECT_EQ(vlx_ioctl(&dev(), 0xc0086841u, blk.data()), 0);
    vlx_mblk *b = nullptr;
    ASSERT_EQ(vlx_mblk_get(&b, &log_.mblk, number, VLX_MBLK_LOOKUP), 0);
    void *data = vlx_mblk_data_get(b);
    EXPECT_EQ(std::memcmp(blk.data() + 8, data, 4096), 0);
    // The hold on the data is given back before the reference on the block that owns it.
    vlx_mblk_data_put(&log_.mblk, b, &data);
    vlx_mblk_put(&log_.mblk, b);

    uint8_t cap[16] = {};
    EXPECT_EQ(vlx_ioctl(&dev(), 0x80106844u, cap), 0);
    uint64_t sectors_out = 0;
    std::memcpy(&sectors_out, cap, 8);
    std::memcpy(&w, cap + 8, 4);
    EXPECT_EQ(sectors_out, log_.info.sector_count);
    EXPECT_EQ(w, payload_);
    pose_cache_format(true);
    // Under the cache format the reported count is a fixed 2^48, not the log's sector_count.
    EXPECT_EQ(vlx_ioctl(&dev(), 0x80106844u, cap), 0);
    std::memcpy(&sectors_out, cap, 8);
    EXPECT_EQ(sectors_out, 1ull << 48);
    pose_cache_format(false);

    uint64_t port = 1;
    const kelvane_device_hooks *hooks = nand()->hooks;
    nand()->hooks = nullptr;
    EXPECT_EQ(vlx_ioctl(&dev(), 0x40086845u, &port), -ENOTTY);
    nand()->hooks = hooks;

    uint8_t mode[40] = {};
    const int32_t set[2] = {1, 3};
    std::memcpy(mode, set, 8);
    EXPECT_EQ(vlx_ioctl(&dev(), 0x40286849u, mode), 0);
    // Filled with a non-zero pattern so that the zero check on bytes 8 to 39 proves the call
    // cleared them.
    std::memset(mode, 0xEE, sizeof mode);
    EXPECT_EQ(vlx_ioctl(&dev(), 0x80286848u, mode), 0);
    int32_t got[2] = {};
    std::memcpy(got, mode, 8);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[1], 3);
    EXPECT_TRUE(std::all_of(mode + 8, mode + 40, [](uint8_t c) { return c == 0; }));
    vlx_set_write_mode(&dev(), 0, 0);

    uint8_t small[16] = {};
    // The registration test gets 0 from these same three requests under the cache format. The
    // 16-byte buffer is smaller than a registration record, so the refusal has to come before that
    // record is copied.
    for (uint32_t nr : {0x40106850u, 0x41286851u, 0x40086852u})
        EXPECT_EQ(vlx_ioctl(&dev(), nr, small), -ENOTTY) << "outside cache mode " << std::hex << nr;
    EXPECT_EQ(vlx_ioctl(&dev(), 0x8002686au, small), -1);
    uint8_t atomic_rec[32] = {};
    atomic_rec[0] = 1;
    EXPECT_EQ(vlx_ioctl(&dev(), 0xc0206876u, atomic_rec), -252);
    EXPECT_EQ(vlx_ioctl(&dev(), 0xc0ff6899u, small), -ENOTTY);
    EXPECT_EQ(vlx_ioctl(nullptr, 0x80046800u, small), -ENODEV);
}

// Every copy between the driver and the caller's memory, as byte ranges of
// the caller's side.
struct CopyLog {
    struct Copy {
        int direction;
        uintptr_t at;
        unsigned long bytes;
    };
    std::vector<Copy> copies;
    // Takes the place of the copy, so it must move the bytes itself, and it returns 0 for "nothing
    // left uncopied". The caller's side is the source when reading from user memory and the
    // destination otherwise.
    static unsigned long hook(void *ctx, int direction, void *to, const void *from, unsigned long n)
    {
        auto *self = static_cast<CopyLog *>(ctx);
        const void *user = direction == VMK_SIM_COPY_FROM_USER ? from : to;
        self->copies.push_back({direction, reinterpret_cast<uintptr_t>(user), n});
        std::memcpy(to, from, n);
        return 0;
    }
};

// The atomic-write request goes the control side's way: its count is read,
// the vector behind it never is (its addresses are the caller's), and the
// bytes-written word comes back 0, also on a log that offers atomic writes.
TEST_F(BioClientsTest, TheAtomicWriteRequestReadsOnlyItsCount)
{
    log_.info.atomic_writes = 1;
    uint8_t *buf = static_cast<uint8_t *>(kvlx_vmalloc(8 * payload_));
    ASSERT_NE(buf, nullptr);
    // A non-zero fill: had the vector been carried out, sector 300 would read back as 0x3C instead
    // of zeros.
    std::memset(buf, 0x3C, 8 * payload_);
    struct {
        uint32_t count, written;
        vlx_atomic_entry e[2];
    } rec{};
    rec.count = 2;
    rec.written = 0xEEEEEEEEu;
    rec.e[0] = {reinterpret_cast<uint64_t>(buf), 8 * payload_, VLX_ATOMIC_WRITE, 300};
    rec.e[1] = {0, payload_, VLX_ATOMIC_TRIM, 400};
    const auto rec_at = reinterpret_cast<uintptr_t>(&rec);
    CopyLog log;
    vmk_sim_user_copy_set_thread_hook(CopyLog::hook, &log);
    const int rc = vlx_ioctl(&dev(), 0xc0206876u, &rec);
    // Unhooked right after the call, so the list holds that call's copies alone and no later copy
    // reaches this stack object.
    vmk_sim_user_copy_set_thread_hook(nullptr, nullptr);
    EXPECT_EQ(rc, -252);
    EXPECT_EQ(rec.written, 0u);
    ASSERT_EQ(log.copies.size(), 2u);
    EXPECT_EQ(log.copies[0].direction, VMK_SIM_COPY_FROM_USER);
    EXPECT_EQ(log.copies[0].at, rec_at);
    EXPECT_EQ(log.copies[0].bytes, 4u) << "only the count is read";
    EXPECT_EQ(log.copies[1].direction, VMK_SIM_COPY_TO_USER);
    EXPECT_EQ(log.copies[1].at, rec_at + 4);
    EXPECT_EQ(log.copies[1].bytes, 4u);
    std::vector<uint8_t> got;
    ASSERT_EQ(read(300, 8, &got), 0);
    EXPECT_EQ(got, std::vector<uint8_t>(8 * payload_, 0)) << "nothing was written";

    // A record that cannot be read or written back.
    for (long long budget : {0ll, 4ll}) {
        SCOPED_TRACE(budget);
        // The budget is the number of bytes that may be copied before a fault. With 0 the read of
        // the count fails; with 4 the count gets through and writing the result word fails. -1
        // switches the fault off again.
        vmk_sim_user_copy_fault(budget);
        EXPECT_EQ(vlx_ioctl(&dev(), 0xc0206876u, &rec), -EFAULT);
        vmk_sim_user_copy_fault(-1);
    }
    log_.info.atomic_writes = 0;
    kvlx_vfree(buf, 8 * payload_);
}

TEST_F(BioClientsTest, TheMapQueryCoversItsRangeOnceAcrossContinuedCalls)
{
    for (uint64_t s = 0; s < 60; s += 6)
        ASSERT_EQ(write(1000 + s, sectors(3, (unsigned)s)), 0);
    struct Entry {
        uint64_t first, count;
        uint32_t kind, pad;
    };
    struct Query {
        uint32_t capacity, flags;
        uint64_t first, count, cursor_first, cursor_count;
        uint32_t start, returned;
        Entry e[100];
    } q{};
    // Two words, four 64-bit values and two more words: 8 + 32 + 8 = 48 bytes before the first
    // 24-byte entry.
    static_assert(offsetof(Query, e) == 48, "header layout");
    constexpr uint32_t nr = 0xc048684eu;
    // Both ends of the capacity check: 0 has room for nothing and 101 is one more than the 100
    // entries of the record. The flags are valid here, so only the capacity can be at fault.
    for (uint32_t bad : {0u, 101u}) {
        q.capacity = bad;
        q.flags = 3;
        EXPECT_EQ(vlx_ioctl(&dev(), nr, &q), -EINVAL) << bad;
    }
    q.capacity = 2;
    q.flags = 0;
    EXPECT_EQ(vlx_ioctl(&dev(), nr, &q), -EINVAL) << "no kind asked for";

    struct Case {
        // Bit 0 asks for mapped runs and bit 1 for unmapped ones. In [995, 1055) nine full runs of
        // 3 and one cut to 1 give 28 mapped sectors; 5 before sector 1000 and nine gaps of 3 give
        // 32 unmapped.
        uint32_t flags;
        uint64_t mapped, unmapped;
    } cases[] = {{1, 28, 0}, {2, 0, 32}, {3, 28, 32}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        q = Query{};
        q.capacity = 2;
        q.flags = c.flags;
        q.first = 995;
        q.count = 60; // [995, 1055): runs of 3 mapped sectors from 1000 every 6, the last cut to 1
        // A call with start set loads the cursor with the whole range and consumes none of it. The
        // calls below, with start 0, go on from the cursor until its count reaches 0.
        q.start = 1;
        ASSERT_EQ(vlx_ioctl(&dev(), nr, &q), 0);
        EXPECT_EQ(q.cursor_first, 995u);
        EXPECT_EQ(q.cursor_count, 60u);
        q.start = 0;
        std::set<uint64_t> seen;
        uint64_t mapped = 0, unmapped = 0;
        // With both kinds there are 20 runs and room for 2 per call, so at least 10 calls are
        // needed. The bound of 100 turns a cursor that stops advancing into a failed check instead
        // of an endless loop.
        for (int call = 0; call < 100 && q.cursor_count != 0; call++) {
            ASSERT_EQ(vlx_ioctl(&dev(), nr, &q), 0);
            ASSERT_LE(q.returned, 2u);
            for (uint32_t i = 0; i < q.returned; i++) {
                const Entry &e = q.e[i];
                for (uint64_t s = e.first; s < e.first + e.count; s++) {
                    EXPECT_TRUE(seen.insert(s).second) << "sector " << s << " reported twice";
                    // The test against 1000 comes first because s is unsigned: for 995 the
                    // subtraction would wrap to a huge value.
                    const bool is_mapped = s >= 1000 && (s - 1000) % 6 < 3 && s < 1060;
                    EXPECT_EQ(e.kind, is_mapped ? 1u : 0u) << s;
                }
                (e.kind ? mapped : unmapped) += e.count;
            }
        }
        EXPECT_EQ(q.cursor_count, 0u);
        EXPECT_EQ(mapped, c.mapped);
        EXPECT_EQ(unmapped, c.unmapped);
        if (c.flags == 3) {
            // 60 distinct sectors with 995 lowest and 1054 highest can only be the whole range,
            // without a gap.
            EXPECT_EQ(seen.size(), 60u);
            EXPECT_EQ(*seen.begin(), 995u);
            EXPECT_EQ(*seen.rbegin(), 1054u);
        }
    }
}

TEST_F(BioClientsTest, CacheHookRegistrationCopiesTheCallbacksAndHandsBackTheDriversFunctions)
{
    pose_cache_format(true);
    vlx_cache_registration rec{};
    for (uint32_t i = 0; i < 8; i++)
        rec.slot[i] = reinterpret_cast<void *>(0x1000 + i);
    // The slots after the eight callbacks start with a marker, so any slot the driver fails to
    // overwrite shows up below.
    for (uint32_t i = 8; i < VLX_CACHE_REG_SLOTS; i++)
        rec.slot[i] = reinterpret_cast<void *>(0xdead);
    ASSERT_EQ(vlx_ioctl(&dev(), 0x41286851u, &rec), 0);
    void *table[8];
    std::memcpy(table, &vlx_cache_client_table, sizeof table);
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_EQ(table[i], reinterpret_cast<void *>(0x1000 + i)) << i;
    EXPECT_EQ(rec.slot[26], reinterpret_cast<void *>(kvlx_bio_submit));
    EXPECT_EQ(rec.slot[27], reinterpret_cast<void *>(kvlx_bio_alloc));
    EXPECT_EQ(rec.slot[28], reinterpret_cast<void *>(kvlx_bio_try_alloc));
    EXPECT_EQ(rec.slot[29], reinterpret_cast<void *>(kvlx_bio_free));
    for (uint32_t i = 8; i < VLX_CACHE_REG_SLOTS; i++)
        EXPECT_NE(rec.slot[i], reinterpret_cast<void *>(0xdead)) << "slot " << i << " left as passed";
    // The handed-back functions do real I/O: a write through them reads back.
    auto alloc = reinterpret_cast<kvlx_bio *(*)(vlx_device *)>(rec.slot[27]);
    auto submit = reinterpret_cast<int (*)(kvlx_bio *)>(rec.slot[26]);
    auto release = reinterpret_cast<void (*)(kvlx_bio *)>(rec.slot[29]);
    const std::vector<uint8_t> data = sectors(8, 4);
    kvlx_bio *bio = alloc(&dev());
    ASSERT_NE(bio, nullptr);
    auto *buf = static_cast<uint8_t *>(kvlx_vmalloc(data.size()));
    std::memcpy(buf, data.data(), data.size());
    ASSERT_EQ(kvlx_sgl_map_bytes(bio->sgl, buf, (uint32_t)data.size()), 0);
    // The buffer is entered in the list first and then mapped for the device; both must be done
    // before submit. A negative result is the failure here, not a non-zero one.
    ASSERT_GE(kvlx_sgl_dma_map(bio->sgl, bio->dma_map, KVLX_DMA_TO_DEVICE), 0);
    bio->kind = KVLX_BIO_WRITE;
    bio->size = data.size();
    bio->first_sector = 700;
    bio->flags = KVLX_BIO_F_SYNC;
    ASSERT_EQ(submit(bio), 0);
    EXPECT_EQ(kvlx_bio_wait(bio), 0);
    // Unmapping, releasing the unit and freeing the buffer wait until the I/O is complete, since
    // the device may read the buffer until then.
    kvlx_sgl_dma_unmap(bio->sgl);
    release(bio);
    kvlx_vfree(buf, data.size());
    std::vector<uint8_t> got;
    ASSERT_EQ(read(700, 8, &got), 0);
    EXPECT_EQ(got, data);
    // Statistics through slot 12.
    std::vector<uint8_t> stats(VLX_CACHE_STATS_BYTES, 0xEE);
    auto stats_fn = reinterpret_cast<int (*)(vlx_log *, void *)>(rec.slot[12]);
    ASSERT_EQ(stats_fn(&log_, stats.data()), 0);
    uint64_t valid = 0;
    std::memcpy(&valid, stats.data() + 8, 8);
    // The eight sectors written through the handed-back functions are the only ones this test has
    // written.
    EXPECT_EQ(valid, 8u);

    vlx_cache_callback_version v{};
    EXPECT_EQ(vlx_ioctl(&dev(), 0x40106850u, &v), 0);
    EXPECT_EQ(v.word[0], 10u);
    EXPECT_EQ(v.word[1] | v.word[2] | v.word[3], 0u);
    // Takes the registration back: the eight callbacks in the driver's table are null afterwards.
    EXPECT_EQ(vlx_ioctl(&dev(), 0x40086852u, &v), 0);
    std::memcpy(table, &vlx_cache_client_table, sizeof table);
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_EQ(table[i], nullptr) << i;
    pose_cache_format(false);
}

} // namespace
