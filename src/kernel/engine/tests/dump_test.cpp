// Register and state dumps over the golden card: what each case prints
// (one table), which registers a dump reads (the card's read log), and that
// a dump changes nothing on the card.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/kelvane_dump.h"
#include "engine/vlx_hwio.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_time.h"
#include "golden_channel.h"
#include "vmk/sim.h"

namespace {

using Block = card::CardModel::Block;

// Fixture helpers over the captured log and the card's read log. Both logs keep growing until a
// test clears them, so a count covers whatever was logged or read since the last clear.
class DumpTest : public GoldenChannelTest {
  protected:
    std::vector<std::string> lines() { return log_lines(); }
    // Counts lines that contain the text, not occurrences: a line holding it twice adds 1. A short
    // text also matches inside a longer one, so the cases spell out spacing and colons where that
    // matters.
    size_t count(const std::string &text)
    {
        size_t n = 0;
        for (auto &l : lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    // Control-block offsets (within the block) the card saw read.
    std::set<uint32_t> control_reads()
    {
        // A set, so a register read several times counts once. The result is only as full as the
        // read log, which a test has to switch on before it dumps.
        std::set<uint32_t> out;
        const uint64_t base = card::CardModel::block_offset(0, Block::Control, 0);
        // The log holds offsets within the whole card. The half-open range keeps the Control block
        // of index 0 and drops reads of the other blocks; subtracting the base then gives the
        // register number the tests compare with.
        for (auto &r : model().register_reads())
            if (r.offset >= base && r.offset < base + card::hw::kControlSize)
                out.insert(uint32_t(r.offset - base));
        return out;
    }
};

// One row of the table. arrange runs before the logs are cleared and act after, so the text
// expectations see only what act printed. first_lines is matched by position and the other two
// lists anywhere, all by substring. The lambdas are not members, so they reach the fixture through
// its public names only.
struct DumpCase {
    const char *name;
    std::function<void(DumpTest &)> arrange;
    std::function<int(vortel_channel *)> act;
    int result;
    std::vector<std::string> first_lines;  // the log starts with these, in order
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

// Puts the value straight into the card model, so the driver under test takes no part in the
// arrangement.
void set_ctl(DumpTest &t, uint32_t reg, uint32_t v) { t.model().set_register(0, Block::Control, reg, v); }

// Names become gtest parameter names, so they must be unique and hold only letters, digits and
// underscores. In the flags 2 case the dword is 0x04030201 with bit 28 added, that is 0x14030201:
// its low byte prints as 1 clock lock, the next byte as 2 pll locks, and bit 28 as the flow
// control error. Where act adds two results, a single failure makes the sum differ from 0.
const DumpCase kCases[] = {
    {"NullMessageStartsWithTheFirmwareVersion", [](DumpTest &) {},
     [](vortel_channel *ch) { kelvane_dump_registers(ch, 0, nullptr, 1); return 0; }, 0,
     {"vxc5: Firmware version 7.1.20 110000 (0x700414 0x1adb0)", "vxc5: Platform version"},
     {"vxc5: Firmware VCS version 10000 [0x2710]", "Nand Ctl: bus_status0", "== software status", "HCQ:",
      "PCI Status Counters", "Dumping PCIe configuration space:", "bank3:       complete HW:", "Powercut disabled"},
     {"vlxerr", "bank4:", "module_present", "data queue bank"}},
    {"MessageLineComesFirst", [](DumpTest &) {},
     [](vortel_channel *ch) { kelvane_dump_registers(ch, 1, "Failing channel.", 1); return 0; }, 0,
     {"<3>vlxerr vxc5: Failing channel.", "vxc5: Firmware version 7.1.20"}, {"append_point:"}, {}},
    {"InformationalMessageLine", [](DumpTest &) {},
     [](vortel_channel *ch) { kelvane_dump_registers(ch, 0, "asked for", 0); return 0; }, 0,
     {"<6>vlxinf vxc5: asked for", "vxc5: Firmware version"}, {}, {"append_point:", "vlxerr"}},
    {"RevisionCafecafeReportsTheVcsWord",
     [](DumpTest &t) {
         // With 0xCAFECAFE in the revision register the version line takes the word at 0x120C
         // instead: 0x1234 is printed as 4660 in decimal and again in hex.
         set_ctl(t, 0xD0, 0xCAFECAFE);
         set_ctl(t, 0x120C, 0x1234);
     },
     [](vortel_channel *ch) { kelvane_print_firmware_version(ch); return 0; }, 0,
     {"vxc5: Firmware version 7.1.20 4660 (0x700414 0x1234)"}, {"Firmware VCS version 4660 [0x1234]"},
     {"POISONED"}},
    {"PoisonedRevision",
     [](DumpTest &t) {
         // Bit 31 set makes the revision a poisoned one. The decimal field then shows 5 while the
         // hex field keeps the whole word 0x80000005.
         set_ctl(t, 0xD0, 0x80000005u);
         set_ctl(t, 0x120C, 5);
     },
     [](vortel_channel *ch) { kelvane_print_firmware_version(ch); return 0; }, 0,
     {"Firmware version 7.1.20 5 (0x700414 0x80000005)"},
     {"vxc5: Firmware POISONED", "* Repository out of sync"}, {"Uncommitted source changes"}},
    {"EightBanksAndEqualisationPrintTheirRegisters",
     [](DumpTest &t) {
         // These three are fields of the channel, not registers. They bring out the bank7, data
         // queue and module_present lines, while the first case, with the fixture's own settings,
         // expects no bank4, data queue or module_present line.
         t.ch->hw_banks = 8;
         t.ch->eq_enabled = 1;
         t.ch->fw_type2 = 0;
     },
     [](vortel_channel *ch) { kelvane_dump_registers(ch, 0, nullptr, 0); return 0; }, 0, {},
     {"bank7 status: 0x", "Nand Ctl: bank_arb_status9", "address queue bank7 status:", "data queue bank7 status:",
      "module_present :", "Malformed TLP"},
     {}},
    {"Flags2PrintOnlyThePcieCounters",
     [](DumpTest &t) { t.model().set_config_dword(0x14C, 0x04030201u | (1u << 28)); },
     [](vortel_channel *ch) { return kelvane_dump_request(ch, 2); }, 0,
     {"<6>vlxinf Aggregate Count 0:            0x14030201", "<6>vlxinf     clock lock count:         1",
      "<6>vlxinf     pll lock count:           2"},
     {"<6>vlxinf     flow control proto error: 1", "<6>vlxinf Aggregate Count 1:   0x"},
     {"Firmware version", "software status"}},
    {"Flags2WithoutTypeTwoReadsTheOtherPair",
     [](DumpTest &t) {
         // Without type two the counters come from the configuration dword at 0x108 instead of
         // 0x14C. The two forms differ in the spacing after the colon, which is why the absent
         // text is the wider one.
         t.ch->fw_type2 = 0;
         t.model().set_config_dword(0x108, 0x00000007u);
     },
     [](vortel_channel *ch) { return kelvane_dump_request(ch, 2); }, 0, {"<6>vlxinf Aggregate Count 0:    0x0"},
     {"<6>vlxinf Aggregate Count 1:    0x7", "<6>vlxinf     replay TLP:       7"}, {"Count 0:            0x"}},
    {"Flags4FailWithEinval", [](DumpTest &) {}, [](vortel_channel *ch) { return kelvane_dump_request(ch, 4); },
     -22, {}, {}, {"vlxinf"}},
    {"Flags0AndBit0GiveTheLockedDump", [](DumpTest &) {},
     [](vortel_channel *ch) { return kelvane_dump_request(ch, 0) + kelvane_dump_request(ch, 3); }, 0,
     {"vxc5: Firmware version"}, {"append_point:"}, {"Aggregate Count"}},
    {"StatusCountersShowTheStartRecordAndTheSnapshotsOldestFirst",
     [](DumpTest &t) {
         // The times below are unsigned: with a clock under 3000 seconds, now minus 3000000000
         // would wrap to a huge value instead of giving an earlier time.
         vmk_sim_clock_advance_us(3600000000ull);  // an hour of host time, so that records lie in the past
         const uint64_t now = vortel_getmicrotime();
         auto &e = t.bh().ecc;
         e.snap_start = {};
         for (auto &r : e.snap)
             r = {};
         e.snap_start.time_us = now - 3000000000ull;
         e.snap_start.value[0] = 5;
         e.snap_start.value[12] = 9;
         // Printing starts at the slot after the newest and wraps, so the newest comes last. A
         // record whose time is 0 shows None, and its values show 0: the row of value[0] reads 5
         // from the start record, then 0, 0 and 6.
         e.snap_index = 1;  // the newest; the next two were never taken
         e.snap[1].time_us = now - 1200000000ull;
         e.snap[1].value[0] = 6;
     },
     [](vortel_channel *ch) { kelvane_dump_pci_status_counters(ch); return 0; }, 0,
     {"<6>vlxinf PCI Status Counters", "<6>vlxinf time (sec)          :    30"},
     {",  None,  None,    12", ":       5,       0,       0,       6,", "Rx sym unlock       :       9,       0,       0,       0,"},
     {}},
    {"LostEnumerationReadsNothing", [](DumpTest &t) { t.bh().enum_check = 0; },
     [](vortel_channel *ch) { kelvane_dump_registers(ch, 1, "Failing channel.", 1); return 0; }, 0,
     {"<3>vlxerr vxc5: Failing channel.", "vxc5: == software status"}, {"append_point:", "HCQ:"},
     {"Firmware version", "PCI Status Counters", "Dumping PCIe configuration space"}},
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of DumpCase.
// Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const DumpCase &c, std::ostream *os) { *os << c.name; }

class DumpCases : public DumpTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(DumpCases, PrintsWhatTheCaseShows)
{
    const DumpCase &c = GetParam();
    c.arrange(*this);
    vmk_sim_log_clear();
    model().set_read_log(true);
    // Drops the card accesses made while arranging, so the read log holds those of act alone.
    model().clear_logs();
    EXPECT_EQ(c.act(ch), c.result);
    const std::vector<std::string> got = lines();
    // An assertion rather than an expectation, because the loop below indexes got and a short log
    // would run past its end.
    ASSERT_GE(got.size(), c.first_lines.size());
    for (size_t i = 0; i < c.first_lines.size(); i++)
        EXPECT_NE(got[i].find(c.first_lines[i]), std::string::npos) << "line " << i << ": " << got[i];
    for (auto &s : c.present)
        EXPECT_GT(count(s), 0u) << s;
    for (auto &s : c.absent)
        EXPECT_EQ(count(s), 0u) << s;
    // The one case with a check outside the table, found by its name: renaming the case without
    // changing this string silently drops the check that no register was read.
    if (std::string(c.name) == "LostEnumerationReadsNothing") {
        EXPECT_TRUE(model().register_reads().empty()) << "a card that lost its enumeration is not read";
    }
}

INSTANTIATE_TEST_SUITE_P(Dump, DumpCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DumpCase> &i) { return std::string(i.param.name); });

// The registers of banks 4 to 7, in the order of the dump's table.
const uint32_t kUpperBankRegs[] = {0x7A0, 0x7A4, 0x7A8, 0x7AC, 0x7B0, 0x7B4, 0x7B8, 0x76C, 0x770, 0x774,
                                   0x778, 0x790, 0x794, 0x798, 0x79C, 0x7CC, 0x7D0, 0x7D4, 0x7D8, 0x780,
                                   0x784, 0x788, 0x78C, 0x718, 0x010, 0x014, 0x018, 0x01C};

// Runs the same dump with four and with eight banks. The second pass shows that the table lists
// registers the dump really reads, without which the zero of the first pass would prove little.
TEST_F(DumpTest, FourHardwareBanksReadNoRegisterOfBanksFourToSeven)
{
    model().set_read_log(true);
    for (uint32_t hw_banks : {4u, 8u}) {
        SCOPED_TRACE(hw_banks);
        ch->hw_banks = hw_banks;
        ch->geometry.banks = hw_banks == 8 ? 8 : 4; // the channel's banks follow the module
        // Each pass must judge its own reads only, so the log is emptied after the bank count
        // changes and before the dump.
        model().clear_logs();
        kelvane_dump_registers(ch, 0, nullptr, 1);
        const std::set<uint32_t> reads = control_reads();
        size_t upper = 0;
        for (uint32_t r : kUpperBankRegs)
            upper += reads.count(r);
        if (hw_banks == 4)
            EXPECT_EQ(upper, 0u);
        else
            EXPECT_EQ(upper, sizeof(kUpperBankRegs) / sizeof(kUpperBankRegs[0]));
        EXPECT_EQ(reads.count(0x1264), 0u) << "the tool-busy register counts its reads";
    }
    ch->geometry.banks = 4;
}

TEST_F(DumpTest, ConfigurationRowsOfZeroAreNotPrinted)
{
    kelvane_dump_pci_config(ch);
    size_t expected = 0;
    // 384 bytes in rows of 16 give 24 rows, the bound used at the end.
    for (uint32_t row = 0; row < 384; row += 16) {
        // The OR of the four dwords is 0 only if all 16 bytes of the row are 0; a single set bit
        // makes the row one that must be printed exactly once.
        uint32_t any = 0;
        for (uint32_t k = 0; k < 16; k += 4)
            any |= model().config_read(row + k, 4);
        char text[32];
        // The row offset is part of the text, so row 16 looks for "vxc5: 0x0010: 0x" and cannot
        // match another row.
        std::snprintf(text, sizeof text, "vxc5: 0x%04x: 0x", row);
        EXPECT_EQ(count(text), any != 0 ? 1u : 0u) << text;
        expected += any != 0;
    }
    // With the next check this shows that the card has both printed and skipped rows. If all rows
    // were of one kind, the loop would have tried only half of the rule.
    EXPECT_GT(expected, 0u);
    EXPECT_LT(expected, 24u) << "the card has rows of zeros";
}

TEST_F(DumpTest, ADumpChangesNothingOnTheCard)
{
    // Eight banks and equalisation make the dump read more registers, and so give it more chances
    // to disturb something.
    ch->hw_banks = 8;
    ch->eq_enabled = 1;
    model().set_tool_busy(7, 3);
    // Written before the snapshot and before the logs are cleared, so this write counts neither as
    // a change nor as a write by the dump.
    card_.write_control(0x520, 0x12345678);
    // Collects the four blocks word by word through the model's peek rather than through driver
    // reads, so that taking the snapshot is no part of what is measured. The order of blocks is
    // fixed, which lets two snapshots be compared as plain vectors.
    auto snapshot = [&] {
        std::vector<uint32_t> v;
        for (Block b : {Block::Control, Block::Dma, Block::Dma2, Block::Intr}) {
            const uint32_t size = b == Block::Control ? card::hw::kControlSize
                                  : b == Block::Dma   ? card::hw::kDmaSize
                                  : b == Block::Dma2  ? card::hw::kDma2Size
                                                      : card::hw::kIntrSize;
            for (uint32_t r = 0; r < size; r += 4)
                v.push_back(model().peek_register(0, b, r));
        }
        return v;
    };
    const std::vector<uint32_t> before = snapshot();
    const card::PipelineCounters c0 = model().counters(0);
    model().clear_logs();
    kelvane_dump_registers_locked(ch);
    EXPECT_EQ(kelvane_dump_request(ch, 2), 0);
    EXPECT_TRUE(model().register_writes().empty());
    EXPECT_EQ(snapshot(), before);
    // Posted events and ring entries are compared separately, as activity that the register
    // snapshot need not show.
    const card::PipelineCounters c1 = model().counters(0);
    EXPECT_EQ(c1.events_posted, c0.events_posted);
    EXPECT_EQ(c1.ring_entries, c0.ring_entries);
    // The register counts down as it is read, so the 7 set above still stands only if the dump
    // left it alone.
    EXPECT_EQ(model().peek_register(0, Block::Control, 0x1264), 7u) << "the tool's countdown ran on";
    // Shows that the dump did reach the word written to 0x520, so the unchanged card is not due to
    // a dump that printed nothing.
    EXPECT_TRUE(logged("PCIE Link: 0x12345678 rdst_ep_set=0 rdst_app_set=0 fatal=0 rsv=1 poison=1 flow_ctl=1"));
}

// Media management's parts of the dump: the NAND bus timing lines (group 8,
// between the bank arbitration and the operation times) and the device list
// the all-card dumps walk.
uint32_t g_timing_width;
// Stands in for the media layer's hook. It keeps the width for the test to check and prints a
// marker line whose place in the log gives the order of the call.
void timing_lines(vortel_channel *ch, uint32_t width)
{
    g_timing_width = width;
    kvlx_print("<6>vlxinf %s: timing lines\n", vortel_channel_bus_name(ch));
}
// The record holds plain function pointers, which cannot capture, so the channel to walk is passed
// through this global. The test sets it before any all-card dump.
vortel_channel *g_walk_channel;
void walk(void (*fn)(void *, vortel_channel *, void *), void *arg)
{
    // Static only to have a device address that is not null and outlives the call; the walk hands
    // out exactly one device and channel.
    static int device;
    fn(&device, g_walk_channel, arg);
}

TEST_F(DumpTest, MediaManagementPrintsTimingAndListsTheCards)
{
    // A copy, so the media layer's own record stays as it is and the hooks not replaced here still
    // work.
    kelvane_media_ops ops = kelvane_media_layer_ops;
    ops.nand_timing_dump = timing_lines;
    ops.channel_walk = walk;
    kelvane_set_media_ops(&ops);
    g_walk_channel = ch;
    g_timing_width = 0;
    kelvane_dump_registers(ch, 0, nullptr, 1);
    EXPECT_EQ(g_timing_width, 7u) << "the bus of the channel's data pads";
    const std::vector<std::string> got = lines();
    // Gives the index of the first line with the text, or got.size() when there is none. A missing
    // text on the left of a comparison therefore fails it, as no index is larger than the size.
    auto at = [&](const std::string &t) {
        return std::find_if(got.begin(), got.end(), [&](const std::string &l) { return l.find(t) != std::string::npos; }) -
               got.begin();
    };
    EXPECT_LT(at("bank_arb_status2"), at("timing lines"));
    EXPECT_LT(at("timing lines"), at("tPROG :"));

    vmk_sim_log_clear();
    kelvane_dump_all();
    EXPECT_TRUE(logged("<6>vlxinf Kelvane @ 0x"));
    EXPECT_TRUE(logged("vxc5: Firmware version"));
    // kelvane_dump_all has just logged the firmware version; without this clear the check that the
    // software dump leaves it out would find the old line.
    vmk_sim_log_clear();
    kelvane_dump_all_software_state();
    EXPECT_TRUE(logged("<6>vlxinf Kelvane @ 0x"));
    EXPECT_TRUE(logged("vxc5: == software status"));
    EXPECT_FALSE(logged("Firmware version"));
    // The replacement record is a local of this test, so the media layer's is installed again
    // before it goes. The checks above are expectations, which do not return early, so this line
    // is reached even when they fail.
    kelvane_set_media_ops(&kelvane_media_layer_ops);
}

TEST_F(DumpTest, RequestDumpShowsGroupAndStreams)
{
    vortel_ioctx *io = vortel_request_alloc(ch, 0);
    ASSERT_NE(io, nullptr);
    kelvane_request *r = io->request;
    r->type = KELVANE_REQ_READ;
    r->flags |= KELVANE_RF_LEADER;
    r->members_total = 2;
    r->members_unissued = 2;
    r->member_count = 2;
    // The pair is the first and last sequence number of the request in the stream. With 5 done of
    // 4 to 6 the last is still outstanding and the dump marks it pending; with 6 done the mark
    // goes away.
    r->stream_seq[KELVANE_STREAM_DMA_READ][0] = 4;
    r->stream_seq[KELVANE_STREAM_DMA_READ][1] = 6;
    bh().hw_done[KELVANE_STREAM_DMA_READ] = 5;
    kelvane_request_dump(r, "related:");
    EXPECT_TRUE(logged("<6>vlxinf related:    head first subs(2)"));
    EXPECT_TRUE(logged("<6>vlxinf related:    DMA reads (4-6)**pending**"));
    EXPECT_TRUE(logged("<6>vlxinf related:    DMA writes(0-0)\n") || logged("DMA writes(0-0)"));
    bh().hw_done[KELVANE_STREAM_DMA_READ] = 6;
    vmk_sim_log_clear();
    kelvane_request_dump(r, "related:");
    EXPECT_FALSE(logged("**pending**"));
    bh().hw_done[KELVANE_STREAM_DMA_READ] = 0;
    vortel_request_free(r);
}

// A card whose channel block answers only through the indirect path.
class IndirectDumpTest : public DumpTest {
  protected:
    // Each indirect read waits 50 us of the host's clock: let it run.
    int clock_mode() const override { return VMK_SIM_CLOCK_REAL; }
    // The driver-wide lock of indirect reads, which the hardware layer makes.
    void SetUp() override
    {
        DumpTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be asked
        // for here before going on.
        if (!HasFatalFailure())
            vortel_init_spin(&indirect_read_spinlock, "vlx_indir_read");
        lock_ = !HasFatalFailure();
    }
    void TearDown() override
    {
        // gtest calls TearDown even after a failed SetUp, so only a lock that was really
        // initialised is destroyed.
        if (lock_)
            vortel_destroy_spin(&indirect_read_spinlock);
        DumpTest::TearDown();
    }
    bool lock_ = false;
    card::CardConfig card_config() const override
    {
        card::CardConfig c;
        c.indirect_reads = true;
        return c;
    }
};

TEST_F(IndirectDumpTest, ChannelRegistersGoThroughTheIndirectPathExceptTheBankCounters)
{
    // The block's window and the channel's own flag both have to say indirect; the test sets the
    // two by hand because it does not run controller start.
    kelvane_bh_set_window(&bh(), bh().regs, 0, true);
    ch->csr_indirect = true; // as controller start finds the card's window
    model().set_read_log(true);
    kelvane_dump_registers(ch, 0, nullptr, 1);
    // The revision register answers 0xCAFECAFE here: the VCS word is the revision.
    EXPECT_TRUE(logged("vxc5: Firmware version 7.1.20 110000 (0x700414 0x1adb0)"));
    const uint64_t base = card::CardModel::block_offset(0, Block::Control, 0);
    size_t indirect = 0, direct_counters = 0;
    for (auto &r : model().register_reads()) {
        if (r.offset < base || r.offset >= base + card::hw::kControlSize)
            continue;
        const uint32_t reg = uint32_t(r.offset - base);
        // Reads through the path are flagged by the model and only counted. What remains was read
        // directly and must be either the path's data register or a bank counter.
        if (r.indirect) {
            indirect++;
            continue;
        }
        if (reg == 0x3C)
            continue; // the data register of the path itself
        // Below 0x20 lie eight 32-bit registers. The upper four, 0x10 to 0x1C, are among those of
        // banks 4 to 7, so a dump of four banks leaves the 4 direct reads expected below.
        EXPECT_LT(reg, 0x20u) << "only the bank completion counters are read directly, not 0x" << std::hex << reg;
        direct_counters++;
    }
    EXPECT_EQ(direct_counters, 4u) << "complete HW of each of the 4 banks";
    // A lower bound, so that a dump which skipped most of the block could not pass merely by
    // reading nothing directly.
    EXPECT_GT(indirect, 80u) << "every other register of the channel block";
    EXPECT_FALSE(logged("0xcafecafe")) << "no register answered as unreachable";
}

} // namespace
