// The low-level format: the geometry limits of a request as a table, the
// refusals of a start, and formats of the FTL bench's card end to end
// (headers, notes, the stamp, generations, wear, bad blocks, chip marks,
// cancellation) read back through the header pass, the relink and the
// log reader.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ftl_bench.h"
#include "ftl_oracle.h"
#include "engine/kelvane_addr.h"
#include "ftl/vlx_eb_headers.h"
#include "ftl/vlx_format.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_log_reader.h"
#include "ftl/vlx_scan.h"
#include "vmk/sim.h"
#include "vmk/testing/host_test.h"
#include "ftl_rig_test.h"

namespace {

using ftlbench::FormatRequest;
using ftlbench::FtlBench;

uint64_t get(const uint8_t *p, uint32_t n)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; i++)
        v |= (uint64_t)p[i] << (8 * i);
    return v;
}
void put(uint8_t *p, uint32_t n, uint64_t v)
{
    for (uint32_t i = 0; i < n; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

// --- geometry (FORMAT_CHECK) -------------------------------------------------------

// A channel with only the words the geometry reads.
struct GeometryChannel {
    uint32_t pages = 20, ebs = 1000, page_bytes = 4000000;
    uint32_t cap_mb = 0, max_mb = 0, board_model = 0, board_kind = 0, alt = 0;
};

vortel_channel make_channel(const GeometryChannel &g)
{
    vortel_channel ch{};
    ch.bus_name = "vxc0";
    ch.default_sector_size = 512;
    ch.geometry.page_slots = g.pages;
    ch.geometry.num_erase_blocks = g.ebs;
    ch.geometry.row_data_bytes = g.page_bytes;
    ch.capacity_override_mb = g.cap_mb;
    ch.max_capacity_override_mb = g.max_mb;
    ch.board_model = g.board_model;
    ch.board_kind = g.board_kind;
    ch.alt_capacity = g.alt;
    return ch;
}

class FormatGeometry : public VmkHostTest {
  protected:
    static size_t logged(const std::string &text)
    {
        size_t n = 0;
        for (auto &l : log_lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    int check(const GeometryChannel &g, uint8_t rec[56])
    {
        vortel_channel ch = make_channel(g);
        return vlx_format_compute_geometry(&ch, rec);
    }
};

TEST_F(FormatGeometry, SectorSizeAndLimit)
{
    struct {
        uint32_t sector_size;
        uint8_t enable;
        uint64_t limit, want_limit;
        uint32_t want_size;
    } cases[] = {
        {0, 1, 0, 0x80000, 512},           // the default size; limit 0 becomes 0x80000
        {512, 1, 1, 0x10000, 512},         // up to 0xFFFF becomes 0x10000
        {512, 1, 0xFFFF, 0x10000, 512},
        {512, 1, 0x10000, 0x10000, 512},   // from 0x10000 as given
        {512, 1, 512ull * 0x20000, 512ull * 0x20000, 512},
        {512, 1, 512ull * 0x20000 + 1, 512ull * 0x20000, 512}, // cut to size x 0x20000
        {4096, 1, 1ull << 40, 4096ull * 0x20000, 4096},
        {512, 0, 12345, 0, 512},           // without the switch the limit is 0
    };
    GeometryChannel g;
    g.cap_mb = 100000;
    for (const auto &c : cases) {
        uint8_t rec[56] = {};
        put(rec, 4, c.sector_size);
        rec[9] = c.enable;
        put(rec + 16, 8, c.limit);
        rec[48] = 0x77;
        ASSERT_EQ(0, check(g, rec));
        EXPECT_EQ(get(rec, 4), c.want_size) << c.limit;
        EXPECT_EQ(get(rec + 32, 8), (uint64_t)c.want_size << 48);
        EXPECT_EQ(get(rec + 16, 8), c.want_limit) << c.limit;
        EXPECT_EQ(rec[48], 0);
    }
}

TEST_F(FormatGeometry, DefaultCapacityFromTheRawSize)
{
    // Raw size = pages x erase blocks x page bytes.
    struct {
        uint32_t pages, ebs, page_bytes;
        int rc;
        uint64_t want;
    } cases[] = {
        {20, 1000, 4000000, -EINVAL, 0},                      // exactly 80 000 000 000: unknown
        {20, 1000, 4000001, 0, 80000000000ull},               // just above: 80 GB
        {40, 1000, 4000000, 0, 80000000000ull},               // 160 GB is the top of the first entry
        {40, 1000, 4000001, 0, 160000000000ull},
        {320, 1000, 4000000, 0, 640000000000ull},             // 1 280 000 000 000: the fourth entry
        {320, 1000, 4000001, -EINVAL, 0},                     // above the table
        {1, 1, 4096, -EINVAL, 0},
    };
    for (const auto &c : cases) {
        GeometryChannel g;
        g.pages = c.pages;
        g.ebs = c.ebs;
        g.page_bytes = c.page_bytes;
        uint8_t rec[56] = {};
        vmk_sim_log_clear();
        EXPECT_EQ(check(g, rec), c.rc) << c.pages << "x" << c.page_bytes;
        if (c.rc == 0) {
            EXPECT_EQ(get(rec + 40, 8), c.want) << c.pages << "x" << c.page_bytes;
        } else {
            EXPECT_EQ(1u, logged("Unknown device capacity."));
        }
    }
}

TEST_F(FormatGeometry, MaximumCapacityRulesAndOverrides)
{
    struct {
        const char *what;
        GeometryChannel g;
        uint64_t want_default, want_max;
    } cases[] = {
        {"board model 1 at 320 GB", {20, 1000, 0, 320000, 0, 1, 0, 0}, 320000000000ull, 353000000000ull},
        {"board model 1 elsewhere", {20, 1000, 0, 160000, 0, 1, 0, 0}, 160000000000ull, 172800000000ull},
        {"board kind 4", {20, 1000, 0, 320000, 0, 0, 4, 0}, 320000000000ull, 368640000000ull},
        {"board kind 5", {20, 1000, 0, 640000, 0, 0, 5, 0}, 640000000000ull, 737280000000ull},
        {"alternative, 353 GB", {20, 1000, 0, 353000, 0, 0, 0, 1}, 353000000000ull, 353000000000ull},
        {"alternative, 720 GB", {20, 1000, 0, 720000, 0, 0, 0, 1}, 720000000000ull, 720000000000ull},
        {"alternative, other", {20, 1000, 0, 400000, 0, 0, 0, 1}, 400000000000ull, 450000000000ull},
        {"365 GB", {20, 1000, 0, 365000, 0, 0, 0, 0}, 365000000000ull, 395000000000ull},
        {"600 GB", {20, 1000, 0, 600000, 0, 0, 0, 0}, 600000000000ull, 645000000000ull},
        {"785 GB", {20, 1000, 0, 785000, 0, 0, 0, 0}, 785000000000ull, 845000000000ull},
        {"1205 GB", {20, 1000, 0, 1205000, 0, 0, 0, 0}, 1205000000000ull, 1294000000000ull},
        {"1294 GB", {20, 1000, 0, 1294000, 0, 0, 0, 0}, 1294000000000ull, 1294000000000ull},
        {"1300 GB", {20, 1000, 0, 1300000, 0, 0, 0, 0}, 1300000000000ull, 1300000000000ull},
        {"any other: x 1.08", {20, 1000, 0, 160000, 0, 0, 0, 0}, 160000000000ull, 172800000000ull},
        {"from the table: x 1.08", {20, 1000, 4000001, 0, 0, 0, 0, 0}, 80000000000ull, 86400000000ull},
        {"maximum override", {20, 1000, 0, 160000, 200000, 0, 0, 0}, 160000000000ull, 200000000000ull},
        {"never below the default", {20, 1000, 0, 160000, 1000, 0, 0, 0}, 160000000000ull, 160000000000ull},
    };
    for (const auto &c : cases) {
        uint8_t rec[56] = {};
        ASSERT_EQ(0, check(c.g, rec)) << c.what;
        EXPECT_EQ(get(rec + 40, 8), c.want_default) << c.what;
        EXPECT_EQ(get(rec + 24, 8), c.want_max) << c.what;
    }
}

TEST_F(FormatGeometry, TheRequestRecordsSharedBytes)
{
    // FORMAT reads a 32-bit parameter-store length at 8; FORMAT_CHECK reads
    // only its second byte as the limit switch.
    uint8_t rec[56] = {};
    put(rec + 8, 4, 0x00012345);
    put(rec + 16, 8, 777);
    rec[40] = 1;
    rec[41] = 2;
    rec[45] = 2;
    rec[47] = 1;
    vlx_format_request r{};
    vlx_format_request_decode(rec, &r);
    EXPECT_EQ(r.pps_sectors, 0x12345u);
    EXPECT_EQ(r.limit_enable, 0x23);
    EXPECT_EQ(r.sectors, 777u);
    EXPECT_EQ(r.quick, 1);
    EXPECT_EQ(r.rescan_level, 2);
    EXPECT_EQ(r.sparse, 2);
    EXPECT_EQ(r.atomic_writes, 1);
}

// --- the format over the bench -----------------------------------------------------------

class FormatBench : public FtlRigTest<ftlbench::FtlBench> {
  protected:
    // A card that holds no log: the seeded block is erased again.
    void SetUp() override
    {
        FtlRigTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(erase_seeded());
    }
    void erase_seeded()
    {
        uint64_t out = 0;
        ASSERT_EQ(0, kelvane_set_append_point_sync(ch, kelvane_chan_addr(0, KELVANE_NO_EB, 0), &out));
        ASSERT_TRUE(quiesce());
        ASSERT_EQ(0, kelvane_erase_sync(ch, first_eb_, nullptr, 0));
        vmk_sim_log_clear();
    }
    // A new blank card for the next round of a test.
    void blank_card()
    {
        ASSERT_NO_FATAL_FAILURE(fresh_media());
        ASSERT_NO_FATAL_FAILURE(erase_seeded());
    }
    void TearDown() override
    {
        wait_detached();
        FtlRigTest::TearDown();
    }
    // The attach's first steps over the formatted media: the header pass,
    // the log over the summary it found, the relink and the free pool. The
    // log it builds is the bench's own: whatever log was up goes first (its
    // records live on the module's heap, which a reopen replaces), and the
    // bench's teardown, a reopen or the next format takes this one down.
    int attach_steps()
    {
        client_down();
        log_down();
        EXPECT_EQ(0, vlx_leb_states_alloc(ch, &states_));
        vlx_device_init(&ftl_device_, "vlxnbm0", 0, VLX_DEV_RUNNING);
        ftl_device_.leb_states = states_;
        device_ready_ = true;
        std::memset(table_, 0, sizeof(table_));
        int rc = vlx_read_eb_headers(ch, states_, table_, 4, 0);
        if (rc != 0)
            return rc;
        rc = vlx_log_init(&log_, "data", ch, states_, &table_[0], &ftl_device_);
        if (rc != 0)
            return rc;
        log_ready_ = true;
        rc = vlx_attach_relink_headers(&log_);
        if (rc == 0)
            rc = vlx_attach_link_erased(&log_);
        return rc;
    }
    std::vector<uint16_t> chain() { return linked_from(log_.head); }
    uint32_t usable()
    {
        uint32_t n = 0;
        for (uint32_t eb = 0; eb < ch->geometry.num_erase_blocks; eb++)
            n += vlx_ebmap_eb_is_good(ch, eb) ? 1 : 0;
        return n;
    }
    // The entries of the formatted log, in order: (opcode, key).
    std::vector<std::pair<uint8_t, uint64_t>> entries()
    {
        std::vector<std::pair<uint8_t, uint64_t>> out;
        vlx_log_file f{};
        EXPECT_EQ(0, vlx_log_file_init(&f, &log_));
        EXPECT_EQ(0, vlx_log_file_begin(&f, VLX_LOG_ADDR_NONE, VLX_LOGF_FORWARD));
        for (;;) {
            uint8_t op = 0;
            uint64_t a = 0;
            if (vlx_log_get_next_entry(&f, &op, &a) != 0)
                break;
            uint8_t h[16] = {};
            EXPECT_EQ(0, vlx_log_file_copy_out(&f, h, op == VLX_PKT_FORMAT_STAMP ? 8 : 16));
            out.push_back({op, vlx_pkt_header_key(h)});
            if (vlx_log_file_skip_entry(&f, op) != 0)
                break;
        }
        vlx_log_file_free(&f);
        return out;
    }

    // The chip marks the LEB map's event log holds for erase block eb: the
    // level of every chip of each of its error records.
    std::vector<uint8_t> mark_levels(uint16_t eb)
    {
        std::vector<uint8_t> mel;
        for (const vlx_mel_chunk *c = &ch->ebmap->first; c != nullptr; c = c->next)
            mel.insert(mel.end(), c->data, c->data + c->used);
        std::vector<uint8_t> out;
        for (size_t at = 0; at + 4 <= mel.size();) {
            const uint16_t type = (uint16_t)(mel[at] | mel[at + 1] << 8), size = (uint16_t)(mel[at + 2] | mel[at + 3] << 8);
            if (size < 4 || at + size > mel.size())
                break;
            const uint8_t *p = mel.data() + at + 4;
            if (type == VLX_MEL_ECC && size >= 10 && vlx_get16(p) == eb) {
                const uint32_t n = vlx_get32(p + 2);
                for (uint32_t i = 0; i < n && 10 + 8 * (i + 1) <= size; i++)
                    out.push_back(p[6 + 8 * i + 4]);
            }
            at += size;
        }
        return out;
    }

    vlx_log_info table_[4]{};
};

class FormatTest : public FormatBench {
  protected:
    // A default format started over the downed log, and the hooks it
    // installs once it runs.
    void start_format_for_its_hooks(const vlx_channel_client_ops **ops)
    {
        log_down();
        set_capacity_overrides();
        uint8_t rec[56];
        format_record(FormatRequest{}, rec);
        ASSERT_EQ(0, vlx_format_start(ch, rec));
        ASSERT_TRUE(eventually([&] { return KVLX_LOAD(&ch->client_ops) != nullptr; }));
        *ops = KVLX_LOAD(&ch->client_ops);
        ASSERT_NE((*ops)->progress, nullptr);
    }
};

TEST_F(FormatTest, TheFirstFormatWritesHeadersNotesAndTheStampLast)
{
    int start = 0;
    ASSERT_EQ(0, format(FormatRequest{}, &start));
    ASSERT_EQ(0, start);
    EXPECT_EQ(ch->format_id, 101u) << "ids count from 101";
    EXPECT_EQ(ch->client_magic, VLX_FORMAT_MAGIC);
    EXPECT_EQ(ch->client_ops, nullptr) << "the format's hooks are gone";
    EXPECT_EQ(ch->client_state.state, VLX_CLIENT_DETACHED);
    EXPECT_EQ(1u, logged("Nubrim format complete."));
    EXPECT_EQ(1u, logged("Format thread exiting"));

    ASSERT_EQ(0, attach_steps());
    EXPECT_EQ(ch->format_unsupported, 0u);
    EXPECT_EQ(table_[0].generation, 1u) << "a first format writes generation 1";
    EXPECT_EQ(table_[1].log_id, 0u) << "one log";
    EXPECT_EQ(table_[0].index_type, 2u);
    const std::vector<uint16_t> c = chain();
    ASSERT_FALSE(c.empty());
    for (size_t i = 0; i < c.size(); i++)
        EXPECT_EQ(states_[c[i]].seq, i + 1) << "header sequence numbers count 1, 2, 3 ...";
    EXPECT_EQ(log_.free_count + log_.chain_count, usable()) << "every other usable block is in the pool";

    // An erase-count note per usable block, then for every block but the
    // header's an announcement of its erase; the stamp last.
    const auto e = entries();
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.back().first, VLX_PKT_FORMAT_STAMP);
    uint32_t notes = 0;
    std::vector<uint32_t> per_eb(ch->geometry.num_erase_blocks, 0);
    for (const auto &[op, key] : e) {
        if (op != VLX_PKT_NOTE)
            continue;
        ASSERT_GE(key, VLX_KEY_ERASE_COUNT);
        per_eb[(uint16_t)(key - VLX_KEY_ERASE_COUNT)]++;
        notes++;
    }
    // Blocks prepared for the append point before the erase pass (the
    // header's and the one after it) were erased already: no announcement.
    uint32_t once = 0;
    for (uint32_t eb = 0; eb < ch->geometry.num_erase_blocks; eb++) {
        if (!vlx_ebmap_eb_is_good(ch, eb)) {
            EXPECT_EQ(per_eb[eb], 0u) << eb;
            continue;
        }
        EXPECT_GE(per_eb[eb], 1u) << "erase block " << eb;
        EXPECT_LE(per_eb[eb], 2u) << "erase block " << eb;
        once += per_eb[eb] == 1 ? 1 : 0;
    }
    EXPECT_EQ(per_eb[c.front()], 1u) << "the header's block is not erased by the pass";
    EXPECT_LE(once, 2u);
    EXPECT_EQ(notes, 2 * usable() - once);

    // The log ends with the stamp.
    vlx_log_file f{};
    ASSERT_EQ(0, vlx_log_file_init(&f, &log_));
    int state = -1;
    uint8_t op = 0;
    ASSERT_EQ(0, vlx_log_find_tail_state(&f, nullptr, nullptr, &op, &state));
    vlx_log_file_free(&f);
    EXPECT_EQ(state, VLX_TAIL_FORMATTED);
    EXPECT_EQ(op, VLX_PKT_FORMAT_STAMP);
}

TEST_F(FormatTest, ASecondFormatRaisesTheGenerationAndKeepsTheWear)
{
    ASSERT_EQ(0, format());
    std::vector<uint32_t> counts(ch->geometry.num_erase_blocks);
    for (uint32_t eb = 0; eb < counts.size(); eb++)
        counts[eb] = ch->eb_info[eb].erase_count;
    ASSERT_EQ(0, format());
    EXPECT_EQ(ch->format_id, 102u);
    ASSERT_EQ(0, attach_steps());
    EXPECT_EQ(table_[0].generation, 2u);
    EXPECT_EQ(ch->format_unsupported, 0u);
    for (uint32_t eb = 0; eb < counts.size(); eb++) {
        if (vlx_ebmap_eb_is_good(ch, eb)) {
            EXPECT_EQ(ch->eb_info[eb].erase_count, counts[eb] + 1) << "one erase more: " << eb;
        }
    }
}

TEST_F(FormatTest, TooFewUsableBlocksEndTheFormat)
{
    for (uint32_t eb = 0; eb < ch->geometry.num_erase_blocks; eb++)
        if (vlx_ebmap_eb_is_good(ch, eb))
            vlx_ebmap_set_status(ch, eb, VLX_EBMAP_RETIRED);
    EXPECT_EQ(-ENOSPC, format());
    EXPECT_EQ(1u, logged("Not enough good EBs to format."));
    EXPECT_EQ(ch->client_state.state, VLX_CLIENT_DETACHED);
    EXPECT_EQ(ch->format_busy, 0u);
}

TEST_F(FormatTest, AQuickFormatRetiresTheChipsOfAFailedErase)
{
    const uint16_t first = first_eb_;
    uint32_t before = 0;
    for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++)
        for (uint32_t p = 0; p < VORTEL_CHIP_MARK_PADS; p++)
            before += ch->chip_marks[b][p];
    fail_next_erases(1);
    ASSERT_EQ(0, format());
    uint32_t after = 0;
    for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++)
        for (uint32_t p = 0; p < VORTEL_CHIP_MARK_PADS; p++)
            after += ch->chip_marks[b][p];
    EXPECT_GT(after, before) << "each marked chip counts in the channel's failure counters";
    EXPECT_FALSE(vlx_ebmap_eb_is_good(ch, first)) << "the map took the marks: every pad of the block failed";
    ASSERT_EQ(0, attach_steps());
    EXPECT_NE(log_.head, first) << "the next good block took the first header";
    EXPECT_EQ(states_[first].func.state, VLX_LEB_FUNC_RETIRED);
}

TEST_F(FormatTest, AFullFormatMarksTheChipsItsVerifyReportsWithTheProgramFailureMark)
{
    // The first block's erase fails on one chip, so the full format
    // programs and verifies that block; the read-back of its first page
    // finds the chip far beyond the code's budget. The failure is lifted
    // once that erase happened, so the other blocks erase cleanly.
    const uint16_t first = first_eb_;
    const uint32_t array_eb = first + ch->geometry.first_eb;
    const uint64_t erases = nand_->erase_count(0, array_eb);
    // The verify's report repeats the program pass, which programs the
    // block's pages once more: the array flags those programs.
    expect_flag("card.nand_faults");
    nand_->set_chip_failure(card::NandOp::Erase, 0, 0, 0, 1u);
    arm_correctable(first, 0, ch->geometry.ecc_expected_bits + 8);
    log_down();
    set_capacity_overrides();
    FormatRequest full;
    full.quick = 0;
    uint8_t rec[56];
    format_record(full, rec);
    ASSERT_EQ(0, vlx_format_start(ch, rec));
    EXPECT_TRUE(eventually([&] { return nand_->erase_count(0, array_eb) > erases; }));
    nand_->clear_chip_failures();
    ASSERT_TRUE(wait_detached());
    ASSERT_EQ(ch->format_result, 0);
    const std::vector<uint8_t> levels = mark_levels(first);
    EXPECT_NE(std::find(levels.begin(), levels.end(), 0xA0), levels.end())
        << "the chip the verify reported carries the program-failure mark";
    EXPECT_EQ(std::find(levels.begin(), levels.end(), 0x92), levels.end()) << "no erase-failure mark on the block";
    EXPECT_TRUE(vlx_ebmap_eb_is_good(ch, first)) << "one chip retired leaves the block usable";
    for (const std::string &f : nand_->fault_log())
        EXPECT_NE(f.find("program of a page that is not erased: block " + std::to_string(array_eb) + " "),
                  std::string::npos)
            << f;
}

TEST_F(FormatTest, TheProgressHookCountsTheFinishedBlocksOfTheChannel)
{
    // Slot 7 answers 100 - remaining * 100 / count while the format runs. A
    // quick format finishes a block once its erase completed, so each
    // reading, taken with the card's completions held, follows the blocks
    // the array erased so far: the format counts a block only after its
    // erase's completion reached it, so up to two erased blocks (the one
    // whose completion is held and one the append point prepared ahead)
    // may not count yet.
    const uint32_t n = ch->geometry.num_erase_blocks;
    const uint32_t base = ch->geometry.first_eb;
    std::vector<uint64_t> before(n);
    for (uint32_t eb = 0; eb < n; eb++)
        before[eb] = nand_->erase_count(0, base + eb);
    auto erased = [&] {
        uint32_t e = 0;
        for (uint32_t eb = 0; eb < n; eb++)
            e += nand_->erase_count(0, base + eb) > before[eb] ? 1 : 0;
        return e;
    };
    auto formula = [&](uint32_t finished) { return (int)(100 - (uint64_t)(n - finished) * 100 / n); };
    const vlx_channel_client_ops *ops = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_format_for_its_hooks(&ops));
    // The format goes only after its last request completed, so its record
    // is there while its hooks are installed and completions are held.
    std::vector<int> seen;
    for (;;) {
        hold_completions();
        // As the channel-state query calls the hook: under the hook lock,
        // which keeps the record from going while it reads it.
        vortel_spin_lock_irqsave(&ch->client_hook_lock);
        const bool running = KVLX_LOAD(&ch->client_ops) == ops;
        uint32_t num = 0, den = 0;
        const int p = running ? ops->progress(ch, &num, &den) : -1;
        vortel_spin_unlock_irqrestore(&ch->client_hook_lock);
        if (running) {
            EXPECT_EQ(den, n) << "the format's blocks";
            EXPECT_EQ(p, (int)(100 - (uint64_t)(den - num) * 100 / den)) << num << " of " << den;
        }
        const uint32_t e = erased();
        release_completions();
        if (!running)
            break;
        EXPECT_TRUE(p <= formula(e) && p >= formula(e >= 2 ? e - 2 : 0)) << p << " with " << e << " blocks erased";
        if (seen.empty() || seen.back() != p)
            seen.push_back(p);
    }
    ASSERT_TRUE(wait_detached());
    ASSERT_EQ(ch->format_result, 0);
    // The first reading may come after the first blocks finished (the format
    // runs while the test waits for its hooks): each reading is held to the
    // blocks erased at that moment above, not to 0.
    ASSERT_GE(seen.size(), 2u);
    for (size_t i = 1; i < seen.size(); i++)
        EXPECT_GT(seen[i], seen[i - 1]) << "progress never moves back";
    EXPECT_LT(seen.back(), 100) << "blocks the map does not call usable are never finished";
}

// A progress query inside the hook lock while the format ends: the end
// takes the hooks away under that lock, so the query still reads the live
// record, and the record goes only once the query has left (the end freed it
// under the query, which then read freed memory).
TEST_F(FormatTest, TheFormatsEndWaitsForAProgressQueryInsideTheHook)
{
    const vlx_channel_client_ops *ops = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_format_for_its_hooks(&ops));
    // The query holds the lock while the format runs on to its end, which
    // then waits on it (the lock word marks a waiter) or, unguarded, ends.
    vortel_spin_lock_irqsave(&ch->client_hook_lock);
    const bool ended_or_waits = eventually(
        [&] {
            return KVLX_LOAD(&ch->client_hook_lock.lock) < 0 ||
                   KVLX_LOAD(&ch->client_state.state) == VLX_CLIENT_DETACHED;
        },
        300000);
    EXPECT_TRUE(ended_or_waits);
    EXPECT_NE(KVLX_LOAD(&ch->client_state.state), VLX_CLIENT_DETACHED) << "the end waits for the query";
    EXPECT_EQ(KVLX_LOAD(&ch->client_ops), ops) << "the hooks stay while the query is inside";
    uint32_t num = 0, den = 0;
    const int p = ops->progress(ch, &num, &den);
    EXPECT_EQ(den, ch->geometry.num_erase_blocks) << "the record is the format's";
    EXPECT_EQ(p, den != 0 ? (int)(100 - (uint64_t)(den - num) * 100 / den) : -1);
    vortel_spin_unlock_irqrestore(&ch->client_hook_lock);
    ASSERT_TRUE(wait_detached());
    EXPECT_EQ(ch->format_result, 0);
    EXPECT_EQ(KVLX_LOAD(&ch->client_ops), nullptr);
}

TEST_F(FormatTest, ACancelledFormatEndsInterruptedAndDetached)
{
    log_down();
    set_capacity_overrides();
    uint8_t rec[56];
    format_record(FormatRequest{}, rec);
    ASSERT_EQ(0, vlx_format_start(ch, rec));
    EXPECT_EQ(0, vlx_format_lookup_pending(ch)) << "the media layer's cancel, through the services record";
    EXPECT_EQ(ch->client_state.state, VLX_CLIENT_DETACHED);
    EXPECT_EQ(ch->format_result, -EINTR);
    EXPECT_TRUE(wait_detached());
}

// --- refusals ----------------------------------------------------------------------

// The power goes in the erase pass, while the card erases the first batch:
// every block it erased there must have its announcement (the erase count
// it is about to have) on the media already, or its wear is lost with the
// card's write buffer. Each cut point starts from a blank card.
TEST_F(FormatTest, AnnouncementsAreOnTheMediaBeforeTheirErases)
{
    // Past the header, the notes and the first batch's barrier.
    for (const uint64_t cut : {18u, 20u, 23u}) {
        SCOPED_TRACE("cut at card operation " + std::to_string(cut));
        if (cut != 18u) {
            ASSERT_NO_FATAL_FAILURE(blank_card());
        }
        set_tear(true);
        {
            ftlbench::CutWatcher watcher(nand_.get(), &ch);
            cut_at(cut);
            format();
        }
        set_tear(false);
        ASSERT_TRUE(nand_->power_lost());
        const uint32_t blocks = ch->geometry.num_erase_blocks;
        std::vector<uint64_t> erased(blocks), programmed(blocks);
        for (uint32_t eb = 0; eb < blocks; eb++) {
            erased[eb] = nand_->erase_count(0, eb);
            programmed[eb] = nand_->program_count(0, eb);
        }
        ASSERT_NO_FATAL_FAILURE(reopen());
        ASSERT_EQ(0, attach_steps());
        const std::vector<uint16_t> c = chain();
        ASSERT_FALSE(c.empty());
        // The block prepared after the chain's last one was erased for the
        // append point, not by the pass: it is never announced.
        uint32_t prepared = c.back() + 1u;
        while (prepared < blocks && !vlx_ebmap_eb_is_good(ch, prepared))
            prepared++;
        std::vector<uint32_t> notes(blocks, 0);
        for (const auto &[op, key] : entries())
            if (op == VLX_PKT_NOTE && key >= VLX_KEY_ERASE_COUNT && key < VLX_KEY_ERASE_COUNT + blocks)
                notes[key - VLX_KEY_ERASE_COUNT]++;
        uint32_t pass_erased = 0;
        for (uint32_t eb = 0; eb < blocks; eb++) {
            if (eb == first_eb_ || eb == prepared || erased[eb] == 0 || programmed[eb] != 0)
                continue;
            pass_erased++;
            EXPECT_EQ(notes[eb], 2u) << "erase block " << eb << ": its count note and its announcement";
        }
        ASSERT_GE(pass_erased, 2u) << "the cut must fall among the first batch's erases";
    }
}

class FormatRefusals : public FormatBench {
  protected:
    int start(const FormatRequest &req)
    {
        set_capacity_overrides();
        uint8_t rec[56];
        format_record(req, rec);
        vmk_sim_log_clear();
        const int rc = vlx_format_start(ch, rec);
        if (rc == 0) {
            EXPECT_TRUE(wait_detached());
        }
        return rc;
    }
};

TEST_F(FormatRefusals, EachRefusedRequestLeavesTheChannelAsItWas)
{
    // The bench's log is the channel's client.
    EXPECT_EQ(-EBUSY, start(FormatRequest{}));
    log_down();

    FormatRequest zero;
    zero.sectors = 0;
    set_capacity_overrides();
    uint8_t rec[56];
    format_record(zero, rec);
    put(rec + 16, 8, 0);
    vmk_sim_log_clear();
    EXPECT_EQ(-EINVAL, vlx_format_start(ch, rec));
    EXPECT_EQ(1u, logged("Unsupported physical capacity (0)"));

    FormatRequest too_big;
    too_big.sectors = (uint64_t)ch->max_capacity_override_mb * 1000000 / 512 + 1;
    EXPECT_EQ(-EINVAL, start(too_big));
    EXPECT_EQ(1u, logged("Unsupported physical capacity"));

    FormatRequest atomic;
    atomic.level = 0;
    atomic.atomic_writes = 1;
    EXPECT_EQ(-EINVAL, start(atomic));
    EXPECT_EQ(1u, logged("Atomic writes are not supported at requested fast rescan support level."));
    FormatRequest trim;
    trim.level = 0;
    trim.persistent_trim = 1;
    EXPECT_EQ(-EINVAL, start(trim));
    EXPECT_EQ(1u, logged("Persistent trim is not supported at requested fast rescan support level."));

    FormatRequest pps;
    pps.pps_sectors = VLX_FORMAT_MAX_PPS_SECTORS + 1;
    EXPECT_EQ(-EINVAL, start(pps));
    pps.pps_sectors = 1; // below two table copies
    EXPECT_EQ(-EINVAL, start(pps));

    vlx_ebmap_invalidate(ch);
    EXPECT_EQ(-EAGAIN, start(FormatRequest{})) << "a map reset or invalidated and not stored";
    ch->ebmap_dirty = 0;

    vmk_sim_kthread_fail_next(1);
    EXPECT_EQ(-ENOMEM, start(FormatRequest{})) << "no thread, no format";

    EXPECT_EQ(ch->client_state.state, VLX_CLIENT_DETACHED);
    EXPECT_EQ(ch->format_busy, 0u);
    EXPECT_EQ(ch->format_record, nullptr);
    EXPECT_EQ(ch->client_ops, nullptr);

    // Level 0 alone is accepted, and so is a store of two table copies.
    FormatRequest level0;
    level0.level = 0;
    level0.pps_sectors = 2 * ((512 + 16383) / 512);
    EXPECT_EQ(0, start(level0));
    EXPECT_EQ(ch->format_result, 0);
}

} // namespace
