// The "groomer" info directory and the per-erase-block tables over the FTL
// bench: tunables written and read back through the info tree's access
// path (refused writes keep the old value and print their line), the
// effectiveness lines, and the rows of "leb_stats", "leb_stats_by_seq" and
// "ptrim_stats".
#include <errno.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/vlx_dev.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_groom_select.h"
#include "ftl/vlx_groomer.h"
#include "ftl/vlx_groomer_info.h"
#include "ftl_device.h"
#include "media/tests/info_text.h"
#include "vmk/sim.h"
#include "ftl_rig_test.h"

namespace {

// Both prefixes end in a dot, so a node's name is appended directly: the tunables and figures lie
// under the groomer's directory, the per-block tables one level up in the log's own.
const std::string kDir = "vortel.vlxgi.data.groomer.";
const std::string kLogDir = "vortel.vlxgi.data.";

// One call of the info ioctl on one node. The value goes in and out through the same pointer, and
// it is copied back even when the call fails, so callers must look at the return code before
// trusting it.
int access(const std::string &path, uint32_t type, uint32_t mode, uint32_t size, uint64_t *value)
{
    kvlx_info_access r{};
    // Copying one byte less than the field into a zeroed record keeps the path terminated; a
    // longer path would be cut, not overrun.
    std::strncpy(r.path, path.c_str(), sizeof(r.path) - 1);
    r.type = type;
    r.access = mode;
    r.size = size;
    r.value = *value;
    const int rc = info_ioctl_proc(&r, nullptr);
    *value = r.value;
    return rc;
}

// Reads a table in two calls: the first, with no buffer and size zero, learns the length, the
// second fetches the text. A failure comes back as a marker text rather than an empty string, so a
// test expecting an empty table still fails when the node is missing.
std::string read_seq(const std::string &path)
{
    kvlx_info_access r{};
    std::strncpy(r.path, path.c_str(), sizeof(r.path) - 1);
    r.type = KVLX_INFO_SEQFILE;
    r.access = KVLX_INFO_READ;
    if (info_ioctl_proc(&r, nullptr) != 0)
        return "<missing>";
    std::vector<char> buf(r.size + 1);
    // The size field carries the buffer's capacity into the second call, one byte above the length
    // reported; afterwards it is taken as the length of the text.
    r.size = (uint32_t)buf.size();
    if (info_ioctl_proc(&r, buf.data()) != 0)
        return "<unreadable>";
    return std::string(buf.data(), r.size);
}

// The newline ending the last row adds no empty row: "a\nb\n" gives two entries, and an empty text
// gives none, so the size of the result is the row count.
std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Splits on runs of blanks, so padding and column widths are lost; tests that care about the exact
// layout compare the whole row instead.
std::vector<std::string> columns(const std::string &row)
{
    std::vector<std::string> out;
    std::istringstream in(row);
    for (std::string c; in >> c;)
        out.push_back(c);
    return out;
}

// The log's directory under a device directory of its own, with the
// groomer's nodes and the three tables.
class GroomerInfoTest : public FtlRigTest<ftlbench::FtlDevice> {
  protected:
    void SetUp() override
    {
        FtlRigTest::SetUp();
        // A fatal failure in the base set-up only returns from that function, so it has to be
        // asked for here before the log is used.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(0, kvlx_info_create_dir(vortel_info_root(), "vlxgi", &dev_dir_));
        ASSERT_EQ(0, kvlx_info_create_dir(dev_dir_, "data", &log_.info_dir));
        ASSERT_EQ(0, vlx_groomer_info_nodes_create(&log_));
        ASSERT_EQ(0, kvlx_info_create_text(log_.info_dir, "leb_stats_hdr", 0444, vlx_leb_stats_hdr_show, &log_));
        ASSERT_EQ(0, kvlx_info_create_seqf(log_.info_dir, "leb_stats", 0444, vlx_leb_stats_ops(), &log_));
        ASSERT_EQ(0, kvlx_info_create_seqf(log_.info_dir, "leb_stats_by_seq", 0444, vlx_leb_stats_by_seq_ops(), &log_));
        ASSERT_EQ(0, kvlx_info_create_seqf(log_.info_dir, "ptrim_stats", 0444, vlx_ptrim_stats_ops(), &log_));
        // Whatever the set-up printed is dropped, so that the tests count only the lines their own
        // writes cause.
        vmk_sim_log_clear();
    }
    void TearDown() override
    {
        // This also runs after a set-up that stopped half way, hence the null checks. The
        // groomer's nodes go first, while their directory and the collector still exist; the log's
        // directory pointer is cleared before the base tears the log down, since the tree it
        // pointed into is gone.
        if (log_.gc != nullptr)
            vlx_groomer_info_nodes_remove(&log_);
        if (dev_dir_ != nullptr)
            kvlx_info_remove_node(&dev_dir_);
        log_.info_dir = nullptr;
        FtlRigTest::TearDown();
    }
    // The width picks the node's type as well as its size: 4 is a 32-bit value, anything else is
    // read as 64-bit. A failed read is recorded as a test failure but does not stop the test.
    uint64_t get(const std::string &node, uint32_t width = 4)
    {
        uint64_t v = 0;
        EXPECT_EQ(0, access(kDir + node, width == 4 ? KVLX_INFO_UINT32 : KVLX_INFO_UINT64, KVLX_INFO_READ, width, &v));
        return v;
    }
    // Hands the return code to the caller, because some tests expect the refusal.
    int put(const std::string &node, uint64_t v, uint32_t width = 4)
    {
        return access(kDir + node, width == 4 ? KVLX_INFO_UINT32 : KVLX_INFO_UINT64, KVLX_INFO_WRITE, width, &v);
    }
    static std::string last_line()
    {
        const size_t n = vmk_sim_log_count();
        if (n == 0)
            return "";
        char buf[512];
        vmk_sim_log_get(n - 1, buf, sizeof(buf));
        return buf;
    }
    kvlx_info_node *dev_dir_ = nullptr;
};

TEST_F(GroomerInfoTest, TunablesAreCheckedWhenWrittenAndRefusedWritesKeepTheOldValue)
{
    vlx_groomer *g = log_.gc->groomers[0];
    ASSERT_NE(g, nullptr);
    // The bounds are worked out again from the card's geometry, in KiB: at least three rows, at
    // most 90 percent of the largest transfer, capped at 16384. A transfer of 1 MiB gives 1024 *
    // 90 / 100 = 921; one of 32 MiB gives 29491, which the cap brings down to 16384.
    const uint32_t min = 3 * (ch->geometry.row_data_bytes / 1024);
    const uint64_t m = ((uint64_t)ch->geometry.max_transfer / 1024) * 90 / 100;
    const uint32_t max = m < 16384 ? (uint32_t)m : 16384;
    ASSERT_LT(min, max);
    const std::string dev = "vlxnbm0";
    // The rows run in order on one groomer and build on each other: the refused 0 and 101 for
    // max-vbm-ranges read back the 7 written before them. A refused value still returns 0 from the
    // write, so the refusal shows only in the value read back and the line printed. Limits are
    // tried on both sides, as with 100 refused and 101 taken for the interval.
    struct Case {
        const char *node;
        uint64_t write, read_back;
        std::string line; // "" when the write prints nothing
    } cases[] = {
        {"groom-harder-threshold", 99, 98, ""},
        {"groom-harder-threshold", 250, 98, ""},
        {"groom-harder-threshold", 97, 97, ""},
        {"groom-harder-threshold", 98, 98, ""},
        {"groom-buffer-size", min, min, "<6>vlxinf " + dev + ": set request batch size to " + std::to_string(min) +
                                           " for log data\n"},
        {"groom-buffer-size", max, max, "<6>vlxinf " + dev + ": set request batch size to " + std::to_string(max) +
                                           " for log data\n"},
        {"groom-buffer-size", min - 1, max, "<6>vlxinf " + dev + ": set groomer buffer size too small (" +
                                               std::to_string(min - 1) + " min " + std::to_string(min) +
                                               ") for log data\n"},
        {"groom-buffer-size", max + 1, max, "<6>vlxinf " + dev + ": set groomer buffer size too large (" +
                                               std::to_string(max + 1) + " max " + std::to_string(max) +
                                               ") for log data\n"},
        {"groom-oldest-leb-interval", 100, 30000,
         "<6>vlxinf " + dev + ": oldest groom value should be greater than 1/10 second (100)\n"},
        {"groom-oldest-leb-interval", 0, 30000,
         "<6>vlxinf " + dev + ": oldest groom value should be greater than 1/10 second (100)\n"},
        {"groom-oldest-leb-interval", 101, 101, "<6>vlxinf " + dev + ": set groom oldest leb interval to 101ms for log data\n"},
        {"max-vbm-ranges", 7, 7, "<6>vlxinf " + dev + ": groomer max_vbm_ranges for log data changed to 7.\n"},
        {"max-vbm-ranges", 0, 7, "<6>vlxinf " + dev + ": groomer max_vbm_ranges for log data out of range 1..100, unchanged.\n"},
        {"max-vbm-ranges", 101, 7, "<6>vlxinf " + dev + ": groomer max_vbm_ranges for log data out of range 1..100, unchanged.\n"},
        {"max-vbm-ranges", 7, 7, ""},
        {"groom-oldest-leb-count", 0, 0, "<6>vlxinf " + dev + ": disable oldest groomer for log data\n"},
        {"groom-oldest-leb-count", 3, 3, "<6>vlxinf " + dev + ": set groom oldest leb count to 3 for log data\n"},
        {"groom-cache-threshold-2", 9, 9, "<6>vlxinf " + dev + ": set groom ditch threshold 2 to 9 for log data\n"},
        {"idle-groom-rate", 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.node) + " <- " + std::to_string(c.write));
        // Cleared for each row, so that a count of one means this write printed exactly one line.
        vmk_sim_log_clear();
        EXPECT_EQ(0, put(c.node, c.write));
        EXPECT_EQ(get(c.node), c.read_back);
        if (c.line.empty()) {
            EXPECT_EQ(vmk_sim_log_count(), 0u) << last_line();
        } else {
            EXPECT_EQ(vmk_sim_log_count(), 1u);
            EXPECT_EQ(last_line(), c.line);
        }
    }
    // The fields behind the nodes are checked too: they hold the last accepted writes, not the
    // refused ones around them.
    EXPECT_EQ(g->buffer_kib, max);
    EXPECT_EQ(log_.gc->oldest_interval_ms, 101u);

    // What is not a number never reaches a value node, and the value stays.
    uint64_t text = 0x3939;
    // Two digit characters passed with the string type: the node refuses by type, and the 98 left
    // by the table stays.
    EXPECT_EQ(-EINVAL, access(kDir + "groom-harder-threshold", KVLX_INFO_STRING, KVLX_INFO_WRITE, 2, &text));
    EXPECT_EQ(get("groom-harder-threshold"), 98u);
    // Read-only figures refuse writes.
    EXPECT_EQ(-EACCES, put("runway", 5, 8));

    // A cache-format log always grooms its oldest blocks: the write is taken
    // and ignored. The format is the log's from its start, read by the
    // selector when it starts: it is stopped before the log is posed so.
    vlx_groom_selector_stop(&log_);
    log_.info.cache_format = 1;
    vmk_sim_log_clear();
    EXPECT_EQ(0, put("groom-oldest-leb-count", 9));
    // The 3 is what the table's last accepted write to this node left; the 9 returned success, yet
    // neither changed it nor printed a line.
    EXPECT_EQ(get("groom-oldest-leb-count"), 3u);
    EXPECT_EQ(vmk_sim_log_count(), 0u);
    // Put back before the tear-down works on the log again.
    log_.info.cache_format = 0;
}

TEST_F(GroomerInfoTest, WaterDeltasNeedAWholeEraseBlockAndMoveGroomHarderAtOnce)
{
    const uint64_t e = log_.eb_packets;
    // Pins the high delta to one block, the smallest accepted, so that the marks below can be
    // worked out exactly.
    EXPECT_EQ(0, put("high-water-delta", e, 8));
    vmk_sim_log_clear();
    const uint64_t before = get("low-water-delta", 8);
    EXPECT_EQ(0, put("low-water-delta", e - 1, 8));
    EXPECT_EQ(last_line(), "<6>vlxinf vlxnbm0: low water delta " + std::to_string(e - 1) + " too small (minimum " +
                               std::to_string(e) + ") for log data\n");
    EXPECT_EQ(get("low-water-delta", 8), before);
    EXPECT_EQ(0, put("high-water-delta", e - 1, 8));
    EXPECT_EQ(last_line(), "<6>vlxinf vlxnbm0: high water delta " + std::to_string(e - 1) + " too small (minimum " +
                               std::to_string(e) + ") for log data\n");

    EXPECT_EQ(0, put("low-water-delta", e, 8));
    EXPECT_EQ(last_line(), "<6>vlxinf vlxnbm0: set low water delta to " + std::to_string(e) + " packets for log data\n");
    EXPECT_EQ(get("low-water-delta", 8), e);
    const uint64_t runway = get("runway", 8);
    EXPECT_EQ(get("low-water", 8), runway + e);
    // The marks stack: the low mark is the runway plus the low delta, the high mark adds the high
    // delta on top. With a runway of 1000 and blocks of 100 packets they would be 1100 and 1200.
    // It also shows that the refused high delta left the first one in place.
    EXPECT_EQ(get("high-water", 8), runway + 2 * e);
    ASSERT_GT(log_.free_packets, runway + 2 * e) << "a fresh device has room";
    EXPECT_EQ(log_.gc->groom_harder, 0u);
    // A low mark above the free space makes the collector groom harder at
    // once, and back.
    EXPECT_EQ(0, put("low-water-delta", log_.free_packets, 8));
    // The delta just written equals the free space, so the low mark, the runway plus that delta,
    // lies above it. The flag is read without waiting: the write itself has to set it, not a later
    // pass of a thread.
    EXPECT_EQ(log_.gc->groom_harder, 1u);
    EXPECT_EQ(0, put("low-water-delta", e, 8));
    EXPECT_EQ(log_.gc->groom_harder, 0u);
}

TEST_F(GroomerInfoTest, EffectivenessNeedsAWindowOfSamples)
{
    // The figure has four windows, each printing its own line until it has enough samples.
    const std::string insufficient = "last 1 sample: insufficient data\nlast 10 samples: insufficient data\n"
                                     "last 100 samples: insufficient data\nlast 1000 samples: insufficient data\n";
    EXPECT_EQ(mediatest::read_info_text(kDir + "effectiveness"), insufficient);
    // The first emptied block: half of it was still valid.
    vlx_gc_record_effectiveness(log_.gc, log_.eb_packets / 2, first_eb_);
    const std::vector<std::string> l = lines(mediatest::read_info_text(kDir + "effectiveness"));
    ASSERT_EQ(l.size(), 4u);
    // The expected number is taken from the collector, so this checks the printing and not the
    // formula. The figure is in hundredths: 205 prints as 2.05, and the two-digit fraction keeps
    // the zero.
    const uint32_t a = log_.gc->eff[0];
    char want[64];
    std::snprintf(want, sizeof(want), "last 1 sample: %u.%02u", a / 100, a % 100);
    EXPECT_EQ(l[0], want);
    // One sample fills only the window of one.
    EXPECT_EQ(l[1], "last 10 samples: insufficient data");
    EXPECT_EQ(l[3], "last 1000 samples: insufficient data");

    // The groomer's thread, started by the set-up, may not have run yet on a
    // loaded machine, and on its way to sleep it passes through two states
    // (starting, busy, waiting): a read taken meanwhile could show a state
    // that is neither the one seen before it nor the one after. Once it
    // waits, nothing wakes it on the host's manual clock, and the node shows
    // that state whole.
    vlx_groomer *g = log_.gc->groomers[0];
    ASSERT_TRUE(eventually([&] { return vlx_groomer_state(g) == VLX_GRM_WAITING; }))
        << vlx_groomer_state_name(g);
    EXPECT_EQ(mediatest::read_info_text(kDir + "state"), "VLX_GRM_WAITING\n");
    // The sample recorded by hand above does not count as a block erased or data copied.
    EXPECT_EQ(mediatest::read_info_text(kDir + "stats"), "Blocks Erased: 0 Bytes: 0\nData copied: 0\n");
    EXPECT_EQ(lines(mediatest::read_info_text(kDir + "internals")).size(), 13u);
    // With no block being groomed the node reads 65535, the largest 16-bit number.
    EXPECT_EQ(get("active-eb"), 65535u);
}

TEST_F(GroomerInfoTest, TheEraseBlockTablesShowOneRowPerBlockWithoutChangingIt)
{
    EXPECT_EQ(mediatest::read_info_text(kLogDir + "leb_stats_hdr"), "");
    const uint16_t e = first_eb_;
    ASSERT_EQ(log_.head, e);
    // More valid packets now than at closing, a state posed so that the raised figure can be told
    // from the stored one: the table must show 10 where the record holds 4.
    states_[e].valid = 10;
    states_[e].valid_at_close = 4;
    const uint16_t unknown = (uint16_t)(e + 1);
    // The block's function is kept so that it can be restored once the dashed row has been seen.
    const int32_t f = states_[unknown].func.state;
    vlx_leb_set_func(&states_[unknown], VLX_LEB_FUNC_UNKNOWN);

    const std::vector<std::string> rows = lines(read_seq(kLogDir + "leb_stats"));
    ASSERT_EQ(rows.size(), log_.eb_count);
    // Rows start at the log's first block, so a block's row is its number less that one.
    const std::vector<std::string> c = columns(rows[e - log_.first_eb]);
    ASSERT_EQ(c.size(), 16u) << rows[e - log_.first_eb];
    EXPECT_EQ(c[0], "0.1");
    EXPECT_EQ(c[1], std::to_string(e));
    EXPECT_EQ(c[8], "10") << "the counter at closing is shown raised";
    EXPECT_EQ(c[10], "10");
    // With the raised figure this is 10 - 10 = 0; the stored 4 would have given a negative
    // difference.
    EXPECT_EQ(c[11], "0") << "column 12: closing minus valid";
    EXPECT_EQ(c[13], std::to_string(VLX_LEB_FUNC_WRITING));
    // The raise belongs to the printed row only; the record keeps its 4.
    EXPECT_EQ(states_[e].valid_at_close, 4u) << "reading changes nothing";
    char dashed[128];
    std::snprintf(dashed, sizeof(dashed),
                  "%5d ----- ----- -------- -------- -------- -------- ---------- ---------- ----- ----------", unknown);
    // Compared whole, because the padding and the dashes are the point of this row.
    EXPECT_EQ(rows[unknown - log_.first_eb], dashed);
    vlx_leb_set_func(&states_[unknown], f);

    // By sequence: one row per chain member, with its own number.
    const std::vector<std::string> chain = lines(read_seq(kLogDir + "leb_stats_by_seq"));
    ASSERT_EQ(chain.size(), log_.chain_count);
    EXPECT_EQ(columns(chain[0])[1], std::to_string(e));
    // The selector reads the chain under its lock.
    vortel_spin_lock_irqsave(&log_.chain_lock);
    // Only the head is changed and the member count stays, so an empty table shows that the rows
    // come from walking the chain, not from the count. The real head is put back right after the
    // read.
    const uint16_t head = log_.head;
    log_.head = VLX_NO_EB;
    vortel_spin_unlock_irqrestore(&log_.chain_lock);
    EXPECT_EQ(read_seq(kLogDir + "leb_stats_by_seq"), "");
    vortel_spin_lock_irqsave(&log_.chain_lock);
    log_.head = head;
    vortel_spin_unlock_irqrestore(&log_.chain_lock);
}

TEST_F(GroomerInfoTest, PtrimStatsMarksTheFirstBlockAtTheTarget)
{
    // An empty pending list prints nothing.
    vlx_vbm_writer &w = log_.vbm;
    // The writer may not have been started on this log. Its list is initialised only in that case,
    // since doing so on a list in use would drop its entries; the flag is restored at the end.
    const bool inited = w.inited != 0;
    if (!inited)
        vlx_list_init(&w.pending);
    w.inited = 1;
    ASSERT_TRUE(vlx_list_empty(&w.pending)) << "the fresh device has no bitmap pending";
    EXPECT_EQ(read_seq(kLogDir + "ptrim_stats"), "");

    // Three blocks whose persisted positions straddle the target; the chain
    // must hold as many members as the snapshot has entries.
    const uint32_t chain = log_.chain_count;
    // The true count is kept in a local and put back at the end.
    log_.chain_count = 3;
    const uint16_t ebs[3] = {(uint16_t)(first_eb_ + 2), (uint16_t)(first_eb_ + 3), (uint16_t)(first_eb_ + 4)};
    const uint64_t pos[3] = {0x100, 0x200, 0x300};
    for (int i = 0; i < 3; i++) {
        states_[ebs[i]].seq = 64u * (i + 1);
        states_[ebs[i]].vbm_persisted = pos[i];
        vlx_list_add_tail(&states_[ebs[i]].vbm_link, &w.pending);
    }
    // The mark goes to the first block whose position is at or above the target. 0x200 equals the
    // second position and marks row 1; 0x150 lies past 0x100 but below 0x200, row 1 again; 0x50 is
    // below them all, row 0; 0x301 is above 0x300, so no row is marked.
    struct Case {
        uint64_t target;
        int marked; // the row with "<===", -1 none
    } cases[] = {{0x200, 1}, {0x150, 1}, {0x50, 0}, {0x301, -1}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.target);
        w.target = k.target;
        const std::vector<std::string> l = lines(read_seq(kLogDir + "ptrim_stats"));
        // Three block rows and two summary lines; asserted before the rows are indexed.
        ASSERT_EQ(l.size(), 5u);
        int marks = 0;
        for (int i = 0; i < 3; i++) {
            char row[96];
            // The last hex column is padded to twelve characters and the marker follows the
            // padding directly, so the rows must match to the character.
            std::snprintf(row, sizeof(row), "%4d %4u 0x%-12lx 0x%-12lx%s", i, ebs[i], (unsigned long)(64u * (i + 1)),
                          (unsigned long)pos[i], i == k.marked ? "<===" : "");
            EXPECT_EQ(l[i], row);
            marks += l[i].find("<===") != std::string::npos;
        }
        EXPECT_EQ(marks, k.marked >= 0 ? 1 : 0);
        EXPECT_EQ(l[3], "Log size: 3, min 0x100         max 0x300         ");
        char mid[96];
        std::snprintf(mid, sizeof(mid), "Mid mark pos: %u, within LEB %u time 0x%-12lx", w.cursor_count,
                      (unsigned)w.cursor, (unsigned long)k.target);
        EXPECT_EQ(l[4], mid);
    }
    // The links are inside the block records and were put on the writer's list by hand, so each is
    // taken off again to leave the list empty, as it was found.
    for (uint16_t eb : ebs)
        vlx_list_del_init(&states_[eb].vbm_link);
    log_.chain_count = chain;
    w.target = 0;
    if (!inited)
        w.inited = 0;
}

} // namespace
