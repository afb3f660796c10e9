// NAND identification and bus timing over a probed described card: every
// supported part, the refused IDs and their lines, the tick conversions,
// the clock manager's reconfiguration words and the NAND interface mode.
#include <cstring>
#include <string>
#include <vector>

#include "card/hardware_description.h"
#include "card/nand_model.h"
#include "engine/kelvane_regs.h"
#include "frontend/vlx_dev.h"
#include "media/kelvane_nand.h"
#include "media/kelvane_nand_bus.h"
#include "described_fixture.h"
#include "vlx_testing/temp_dir.h"

namespace {

using card::HardwareDescription;

using NandId = mediatest::DescribedCard;

// kelvane_ns_to_bus_ticks first turns the time into whole cycles, rounding up, and then takes 6
// off. The result is floored so that short times do not wrap below zero: 5 cycles still give 1
// tick and 4 give 0.
TEST(NandTicks, Conversions) {
  // At 1 GHz a nanosecond is one tick: c < 5 gives 0, 5 and 6 give 1, then c - 6.
  const struct { uint32_t ns, ticks; } cases[] = {{0, 0}, {4, 0}, {5, 1}, {6, 1}, {7, 1}, {10, 4}, {500, 494}};
  for (auto k : cases) EXPECT_EQ(kelvane_ns_to_bus_ticks(k.ns, 1000000000), k.ticks) << k.ns;
  // Rounded up: 156 ns at 125 MHz are 19.5 cycles, taken as 20.
  EXPECT_EQ(kelvane_ns_to_bus_ticks(156, 125000000), 14u);
  // A bus frequency of 0 gives 0 ticks rather than a division by zero. The timing code can run
  // while bus_hz is still 0, as OperationTimeRowSelection and TimingDump do.
  EXPECT_EQ(kelvane_ns_to_bus_ticks(500, 0), 0u);
}

TEST(NandHooks, Translations) {
  // Neighbouring pages do not stay on neighbouring rows: page 3 stays where it is, 4 and 5 move up
  // by two, and 6 moves up by four to row 10.
  EXPECT_EQ(kelvane_page_row_map(3, 256, 0), 3u);
  EXPECT_EQ(kelvane_page_row_map(4, 256, 0), 6u);
  EXPECT_EQ(kelvane_page_row_map(5, 256, 0), 7u);
  EXPECT_EQ(kelvane_page_row_map(6, 256, 0), 10u);
  // Each block map is the identity below the number in its name and continues from 8192 at that
  // number. Block 4101 in the 4100 map is one past the edge and so becomes 8192 + 1 = 8193.
  EXPECT_EQ(kelvane_block_map_4152(4151), 4151u);
  EXPECT_EQ(kelvane_block_map_4152(4152), 8192u);
  EXPECT_EQ(kelvane_block_map_4100(4101), 8193u);
  EXPECT_EQ(kelvane_block_map_4148(4148), 8192u);
  EXPECT_EQ(kelvane_block_map_4164(4165), 8193u);
}

TEST(NandTables, OperationTimes) {
  ASSERT_EQ(kelvane_nand_optime_rows, 36u);
  // The entry after the last counted row is a terminator marked by its cell field, so the array
  // holds one entry more than kelvane_nand_optime_rows says.
  EXPECT_EQ(kelvane_nand_optime_table[36].cell, KELVANE_CELL_END);
  // Columns 3 to 7 hold the same times in every row, fallbacks included. The duplicate check below
  // starts at row 2 because rows 0 and 1 are the fallbacks chosen by cell type, not by ID.
  for (uint32_t i = 0; i < kelvane_nand_optime_rows; i++) {
    const auto &r = kelvane_nand_optime_table[i];
    EXPECT_EQ(r.times_ns[3], 3000u);
    EXPECT_EQ(r.times_ns[4], 1000u);
    EXPECT_EQ(r.times_ns[5], 550000u);
    EXPECT_EQ(r.times_ns[6], 4840000u);
    EXPECT_EQ(r.times_ns[7], 22000000u);
    // No ID appears twice, so the first match is the only one.
    for (uint32_t j = 2; j < i; j++) EXPECT_NE(std::memcmp(r.id, kelvane_nand_optime_table[j].id, 5), 0) << i;
  }
}

TEST_F(NandId, OperationTimeRowSelection) {
  start(HardwareDescription::golden());
  // With the ID cleared, only the second argument decides the row: 0 takes row 0 and 1 takes row
  // 1.
  std::memset(c->nand_id, 0, 5);
  EXPECT_EQ(kelvane_nand_optime_select(ch, 0), &kelvane_nand_optime_table[0]);
  EXPECT_EQ(kelvane_nand_optime_select(ch, 1), &kelvane_nand_optime_table[1]);
  const uint8_t golden[5] = {0x2c, 0x68, 0x00, 0x27, 0xa9};
  std::memcpy(c->nand_id, golden, 5);
  // An ID with a row of its own overrides the cell type fallback. The selection also loads the
  // times into c->optimes, which is where the 32000 ns used further down come from.
  EXPECT_EQ(kelvane_nand_optime_select(ch, 0), &kelvane_nand_optime_table[23]);
  EXPECT_EQ(c->optimes[0], 32000u);
  // A part without a row of its own runs on the fallback of its cell type.
  EXPECT_EQ(identify({0xec, 0xde, 0x00, 0x15, 0x10}), 0);
  EXPECT_EQ(c->optime_row, &kelvane_nand_optime_table[0]);

  // First programming of a new channel: F is 0, so every converted time is 0.
  std::memset(c->nand_id, 0, 5);
  // These four calls run in the order defaults, row selection, overrides, programming. The
  // registers are written last, from values that the earlier steps have prepared.
  c->bus_hz = 0;
  ch->nand.bus_mode = 0;
  kelvane_nand_timing_defaults(ch);
  kelvane_nand_optime_select(ch, 0);
  kelvane_nand_timing_overrides(ch);
  kelvane_nand_timing_program(ch);
  EXPECT_EQ(reg(0x090), 0u);
  // This register is 8192 even though F is 0, so its value is not a converted time and does not
  // depend on the bus frequency.
  EXPECT_EQ(reg(0x19C), 8192u);
  // After the golden part's identification at 125 MHz: 32000 ns = 4000 ticks.
  ASSERT_EQ(identify({0x2c, 0x68, 0x00, 0x27, 0xa9}), 0);
  EXPECT_EQ(c->bus_hz, 125000000u);
  kelvane_nand_timing_program(ch);
  // Operation times are converted without the 6 cycles that kelvane_ns_to_bus_ticks takes off:
  // 32000 ns at 8 ns per cycle are exactly 4000. In the same way the 125 at 0x0A0 is 1000 ns, the
  // value that column 4 has in every table row.
  EXPECT_EQ(reg(0x090), 4000u);
  EXPECT_EQ(reg(0x094), 40625u);
  EXPECT_EQ(reg(0x098), 150000u);
  EXPECT_EQ(reg(0x0A0), 125u);
}

// Every supported part, from an expectation written apart from the driver's
// table: cell, page + spare, pages per block, blocks per chip (two planes
// wanted and fitting), dies, two-plane mode, hooks.
struct PartCase {
  uint8_t id[5];
  // page_bits is the base-2 logarithm of the pages per block, so 8 means 256 pages. blocks is the
  // count with a single plane; the test divides it by the planes in use, so 4096 becomes 2048 once
  // two-plane mode is on. mode is the value expected when two planes are requested, and 0 marks a
  // part that stays on one plane even then.
  uint32_t ml, page, spare, page_bits, blocks, dies, mode;
  bool page_row;
  // First block number that the block hook moves to 8192. Zero means that the part must have no
  // block hook.
  uint32_t block_base;
};
// The number of rows has to equal kelvane_nand_part_count, so a part added to the driver needs a
// row here too. The order does not matter.
const PartCase kParts[] = {
    {{0x89, 0x68, 0x24, 0x46, 0xa9}, 1, 4096, 224, 8, 4096, 1, 1, true, 0},
    {{0x89, 0x88, 0x25, 0xc6, 0xa9}, 1, 4096, 224, 8, 4096, 2, 1, true, 0},
    {{0x89, 0x88, 0x24, 0x48, 0xa9}, 1, 8192, 448, 8, 4096, 1, 1, true, 0},
    {{0x89, 0x88, 0x24, 0x4b, 0xa9}, 1, 8192, 448, 8, 4096, 1, 1, true, 0},
    {{0x89, 0xa8, 0x25, 0xcb, 0xa9}, 1, 8192, 448, 8, 4096, 2, 1, true, 0},
    {{0x89, 0x68, 0x20, 0x27, 0xa9}, 0, 8192, 448, 7, 4096, 1, 1, false, 0},
    {{0x89, 0x88, 0x21, 0xa7, 0xa9}, 0, 8192, 448, 7, 4096, 2, 1, false, 0},
    {{0x89, 0x68, 0x21, 0xa6, 0xa9}, 0, 4096, 224, 7, 4096, 2, 1, true, 0},
    {{0x89, 0x48, 0x20, 0x26, 0xa9}, 0, 4096, 224, 7, 4096, 1, 1, true, 0},
    {{0xec, 0xde, 0xd5, 0x7a, 0x58}, 1, 8192, 640, 7, 4152, 2, 3, true, 4152},
    {{0xec, 0xd7, 0x51, 0x6a, 0x58}, 0, 8192, 640, 6, 4152, 2, 3, true, 4152},
    {{0xec, 0xd3, 0x51, 0x95, 0x58}, 0, 2048, 64, 6, 4096, 2, 0, true, 0},
    {{0xec, 0xd3, 0x10, 0xa6, 0x64}, 0, 4096, 128, 6, 4096, 1, 0, true, 0},
    {{0xec, 0xd5, 0x51, 0xa6, 0x68}, 0, 4096, 128, 6, 4096, 2, 0, true, 0},
    {{0xec, 0xd7, 0x55, 0xb6, 0x78}, 1, 4096, 128, 7, 4096, 2, 2, true, 0},
    {{0xec, 0xd5, 0x14, 0xb6, 0x74}, 1, 4096, 128, 7, 4096, 1, 2, true, 0},
    {{0xec, 0xde, 0x00, 0x15, 0x10}, 0, 2048, 64, 6, 128, 1, 0, true, 0},
    {{0x2c, 0x88, 0x05, 0xc6, 0x89}, 1, 4096, 224, 8, 4096, 2, 1, true, 0},
    {{0x2c, 0x68, 0x01, 0xa6, 0x89}, 0, 4096, 224, 7, 4096, 2, 1, false, 0},
    {{0x2c, 0x68, 0x04, 0x46, 0x89}, 1, 4096, 224, 8, 4096, 1, 1, true, 0},
    {{0x2c, 0x88, 0x04, 0x4b, 0xa9}, 1, 8192, 448, 8, 4096, 1, 1, true, 0},
    {{0x2c, 0x68, 0x00, 0x27, 0xa9}, 0, 8192, 448, 7, 4096, 1, 1, false, 0},
    {{0x2c, 0x88, 0x01, 0xa7, 0xa9}, 0, 8192, 448, 7, 4096, 2, 1, false, 0},
    {{0x2c, 0xa8, 0x05, 0xcb, 0xa9}, 1, 8192, 448, 8, 4096, 2, 1, true, 0},
    {{0x98, 0xd5, 0x91, 0x26, 0x76}, 0, 4096, 224, 6, 8192, 1, 3, false, 0},
    {{0x98, 0xde, 0x95, 0x32, 0x7a}, 1, 8192, 448, 7, 8200, 1, 3, true, 4100},
    {{0x98, 0xd7, 0xd1, 0x22, 0x7a}, 0, 8192, 576, 6, 4148, 2, 3, false, 4148},
    {{0x98, 0x3a, 0xa5, 0x82, 0x7a}, 1, 8192, 640, 8, 4164, 2, 3, true, 4164},
};

TEST_F(NandId, EverySupportedPart) {
  start(HardwareDescription::golden());
  ASSERT_EQ(kelvane_nand_part_count, sizeof(kParts) / sizeof(kParts[0]));
  for (const PartCase &k : kParts) {
    SCOPED_TRACE(testing::Message() << std::hex << int(k.id[0]) << " " << int(k.id[1]) << " " << int(k.id[2]));
    // Two planes are requested first and refused second, so the second pass also proves that
    // identification clears the mode and plane count left by the first.
    for (uint32_t request : {1u, 0u}) {
      // These fields are set again before each identification. The huge sector_overhead makes
      // every page size fit, which leaves the request as the only thing that decides on two
      // planes. eq_available is renewed because identification can clear it, as
      // PageGroupModeSelector shows.
      c->two_plane_request = request;
      c->sector_overhead = 0xFFFFFFFF;
      c->eq_available = 1;
      ASSERT_EQ(identify({k.id[0], k.id[1], k.id[2], k.id[3], k.id[4]}), 0);
      const uint32_t mode = request ? k.mode : 0;
      const uint32_t planes = mode ? 2 : 1;
      EXPECT_EQ(c->multi_level, k.ml);
      EXPECT_EQ(ch->geometry.page_data_size, k.page);
      EXPECT_EQ(ch->geometry.spare_size, k.spare);
      EXPECT_EQ(ch->geometry.raw_page_size, k.page + k.spare);
      EXPECT_EQ(ch->nand.page_addr_bits, k.page_bits);
      EXPECT_EQ(ch->nand.two_plane_mode, mode);
      EXPECT_EQ(ch->geometry.planes, planes);
      EXPECT_EQ(ch->geometry.ebs_per_chip, k.blocks / planes);
      EXPECT_EQ(ch->geometry.dies_per_chip, k.dies);
      EXPECT_EQ(ch->nand.page_row_hook != nullptr, k.page_row);
      EXPECT_EQ(ch->nand.block_hook != nullptr, k.block_base != 0);
      if (k.block_base) {
        // Both sides of the edge are checked: the base itself must jump to 8192, while the block
        // just below it must stay unchanged.
        EXPECT_EQ(ch->nand.block_hook(ch, k.block_base), 8192u);
        EXPECT_EQ(ch->nand.block_hook(ch, k.block_base - 1), k.block_base - 1);
      }
      EXPECT_EQ(c->manufacturer, k.id[0]);
    }
  }
  // No supported part may log an error in either pass. The message with errors()[0] is evaluated
  // only when the expectation fails, and then the list has an entry.
  EXPECT_TRUE(errors().empty()) << errors()[0];
}

TEST_F(NandId, TwoPlaneNeedsTheFitAndTheSwitch) {
  start(HardwareDescription::golden());
  c->two_plane_request = 1;
  // The golden card's 0x1524 is too small: 2 x 8640 x 8 > 64.
  ASSERT_EQ(identify({0x2c, 0x68, 0x00, 0x27, 0xa9}), 0);
  EXPECT_EQ(ch->nand.two_plane_mode, 0u);
  EXPECT_EQ(ch->geometry.ebs_per_chip, 4096u);
  // 8640 is the raw page, 8192 data bytes plus 448 spare, so two planes need 2 x 8640 x 8 =
  // 138240. Equality is enough; the limit is inclusive.
  c->sector_overhead = 2 * 8640 * 8;  // exactly fits
  ASSERT_EQ(identify({0x2c, 0x68, 0x00, 0x27, 0xa9}), 0);
  EXPECT_EQ(ch->nand.two_plane_mode, 1u);
  EXPECT_EQ(ch->geometry.ebs_per_chip, 2048u);
  // The global switch overrides both the request and the fit, which are still satisfied here. It
  // is set back to 1 because the request 2 cases below need it on.
  kelvane_two_plane_switch = 0;
  ASSERT_EQ(identify({0x2c, 0x68, 0x00, 0x27, 0xa9}), 0);
  EXPECT_EQ(ch->nand.two_plane_mode, 0u);
  kelvane_two_plane_switch = 1;
  c->sector_overhead = 0xFFFFFFFF;
  // Request 2 ("either") takes two planes for 0x2c; for 0xec only multi-level
  // parts; for 0x98 only 98 3a a5 82 7a.
  c->two_plane_request = 2;
  ASSERT_EQ(identify({0x2c, 0x68, 0x00, 0x27, 0xa9}), 0);
  EXPECT_EQ(ch->nand.two_plane_mode, 1u);
  // This part takes mode 3 under request 1, as kParts lists it, but it is single-level and so
  // stays on one plane under request 2. The 98 d5 part below differs between the two requests in
  // the same way.
  ASSERT_EQ(identify({0xec, 0xd7, 0x51, 0x6a, 0x58}), 0);
  EXPECT_EQ(ch->nand.two_plane_mode, 0u);
  ASSERT_EQ(identify({0xec, 0xde, 0xd5, 0x7a, 0x58}), 0);
  EXPECT_EQ(ch->nand.two_plane_mode, 3u);
  ASSERT_EQ(identify({0x98, 0xd5, 0x91, 0x26, 0x76}), 0);
  EXPECT_EQ(ch->nand.two_plane_mode, 0u);
  ASSERT_EQ(identify({0x98, 0x3a, 0xa5, 0x82, 0x7a}), 0);
  EXPECT_EQ(ch->nand.two_plane_mode, 3u);
}

TEST_F(NandId, RefusedIds) {
  start(HardwareDescription::golden());
  const struct {
    std::vector<uint8_t> id;
    std::string line;  // empty: refused silently
    // Value of bank_ctrl after the refusal, starting from 0. Some makers' bits are set before the
    // part itself is looked up and stay set when it is refused: 6 for 0x98, 2 for 0x89, 0x2c and
    // 0xec.
    uint32_t bank_ctrl;
  } cases[] = {
      {{0x12, 0x34, 0x56, 0x78, 0x9a}, "unknown NAND manufacturer ID 0x12.\n", 0},
      {{0x45, 0x58, 0x95, 0x32, 0x7a}, "", 0},
      {{0x45, 0x01, 0x02, 0x03, 0x04}, "unsupported part: ID = 0x45 0x01 0x02 0x03 0x04.\n", 0},
      {{0x98, 0x01, 0x02, 0x03, 0x04}, "unsupported part, ID = 0x98 0x01 0x02 0x03 0x04.\n", 6},
      {{0x89, 0x01, 0x02, 0x03, 0x04}, "unsupported part. ID = 0x89 0x01 0x02 0x03 0x04.\n", 2},
      {{0x2c, 0x68, 0x00, 0x27, 0xaa}, "", 2},
      {{0xec, 0xd7, 0xd5, 0x29, 0x38}, "", 2},
      {{0xec, 0xd7, 0x00, 0x4c, 0x00}, "", 2},  // third byte without bit 7
      {{0xec, 0xd7, 0x80, 0x18, 0x00}, "", 2},  // spare 218
      {{0xec, 0xd5, 0x80, 0x44, 0x00}, "spare area size (512) too large for firmware.  Setting to 448.\n", 2},
      {{0xec, 0xde, 0x80, 0x48, 0x00}, "spare area size (640) too large for firmware.  Setting to 448.\n", 2},
      {{0xec, 0xd7, 0x80, 0x4c, 0x00}, "unsupported spare area size encoding (0x4c)\n", 2},
      {{0xec, 0xd7, 0x80, 0x00, 0x00}, "unsupported spare area size encoding (0x0)\n", 2},
      {{0xad, 0xde, 0x95, 0x9a, 0x78}, "", 0},
      {{0xad, 0x01, 0x02, 0x30, 0x04}, "unsupported block size encoding (0x30)\n", 0},
      {{0xad, 0x01, 0x02, 0x0c, 0x04}, "unsupported spare area size encoding (0xc)\n", 0},
  };
  // Every case ends in -1024, including those whose line says the spare size is being set to 448.
  // The golden ID with 0xaa as its last byte shows that all five bytes have to match.
  for (const auto &k : cases) {
    SCOPED_TRACE(k.line);
    vmk_sim_log_clear();
    // Cleared for each case, since bits left by the previous ID would otherwise be mistaken for
    // bits set by this one.
    c->bank_ctrl = 0;
    EXPECT_EQ(identify({k.id[0], k.id[1], k.id[2], k.id[3], k.id[4]}), -1024);
    auto e = errors();
    if (k.line.empty()) {
      EXPECT_TRUE(e.empty()) << e[0];
    } else {
      ASSERT_EQ(e.size(), 1u);
      EXPECT_EQ(e[0], "<3>vlxerr " + std::string(vortel_channel_bus_name(ch)) + ": " + k.line);
    }
    EXPECT_EQ(c->bank_ctrl, k.bank_ctrl);
  }
}

TEST_F(NandId, ManufacturerRegisterAndFeatures) {
  start(HardwareDescription::golden());
  ASSERT_EQ(identify({0x2c, 0x68, 0x00, 0x27, 0xa9}), 0);
  EXPECT_EQ(reg(0x080), 1u);
  EXPECT_EQ(c->bank_ctrl & 2, 2u);
  // Without the double-data-rate flag the NAND is set to timing mode 4; SET
  // FEATURES reaches every target of the module position, and only those.
  EXPECT_EQ(feature(0, 0x01), 4);
  EXPECT_EQ(feature(3, 0x01), 4);
  EXPECT_EQ(ch->nand.bus_mode, KELVANE_BUS_ASYNC);
  // With two banks per module only targets 0 and 1 are written. Target 2 therefore still reads the
  // 4 left by the first identification.
  ch->geometry.banks_per_module = 2;
  c->ddr_flag = 1;
  ASSERT_EQ(identify({0x2c, 0x68, 0x00, 0x27, 0xa9}), 0);
  EXPECT_EQ(feature(0, 0x01), 0x14);  // 13000 ps: mode 4
  EXPECT_EQ(feature(1, 0x01), 0x14);
  EXPECT_EQ(feature(2, 0x01), 4);
  EXPECT_EQ(ch->nand.bus_mode, KELVANE_BUS_ONFI);
  EXPECT_EQ(ch->nand.row_granularity, 2u);
  // 0x89 parts write 3, the other makers 0.
  ASSERT_EQ(identify({0x89, 0x68, 0x20, 0x27, 0xa9}), 0);
  EXPECT_EQ(reg(0x080), 3u);
  EXPECT_EQ(c->sets[0].ticks[3], 3);
  EXPECT_EQ(c->sets[0].ticks[9], 5);
  // ddr_flag is still 1 here, yet this maker ends in KELVANE_BUS_DDR and not in the ONFI mode that
  // the 0x2c part got from the same flag.
  ASSERT_EQ(identify({0xec, 0xd3, 0x51, 0x95, 0x58}), 0);
  EXPECT_EQ(reg(0x080), 0u);
  EXPECT_EQ(c->phase, 5);
  EXPECT_EQ(ch->nand.bus_mode, KELVANE_BUS_DDR);
}

TEST_F(NandId, OnfiModeEdges) {
  start(HardwareDescription::golden());
  c->ddr_flag = 1;
  // Each mode begins at its lower bound: 12000 ps is already mode 4 and 15000 ps already mode 3.
  // From 50000 ps on the slowest mode is used and an error is logged.
  const struct { uint32_t period; uint8_t mode; bool line; } cases[] = {
      {11999, 5, false}, {12000, 4, false}, {14999, 4, false}, {15000, 3, false},
      {29999, 2, false}, {49999, 1, false}, {50000, 0, true},
  };
  for (auto k : cases) {
    SCOPED_TRACE(k.period);
    vmk_sim_log_clear();
    c->period_ps = k.period;
    // The return value is 1 even for the period that logs the error, so a caller cannot tell that
    // case from the result. The feature value is 0x10 plus the mode.
    EXPECT_EQ(kelvane_nand_set_timing(ch), 1);
    EXPECT_EQ(feature(0, 0x01), 0x10 + k.mode);
    EXPECT_EQ(errors().size(), k.line ? 1u : 0u);
    if (k.line) {
      EXPECT_EQ(errors()[0], "<3>vlxerr " + std::string(vortel_channel_bus_name(ch)) + ": Unsupported ONFi timing\n");
    }
  }
}

TEST_F(NandId, PageGroupModeSelector) {
  start(HardwareDescription::golden());
  // Selector 1: the part reads 0x91 back as 0 and runs single-level.
  c->mode_selector = 1;
  ASSERT_EQ(identify({0x2c, 0x88, 0x04, 0x4b, 0xa9}), 0);
  // Running single-level halves the block: 7 address bits are 128 pages, against 256 in
  // multi-level mode. Page group and equalisation are switched off with it.
  EXPECT_EQ(c->multi_level, 0u);
  EXPECT_EQ(ch->nand.page_addr_bits, 7u);
  EXPECT_EQ(c->page_group, 0);
  EXPECT_EQ(c->eq_available, 0);
  EXPECT_EQ(c->optime_row, &kelvane_nand_optime_table[22]);  // its own row still
  // Selector 0: 0x91 <- 2, multi-level with page group and equalisation A.
  c->mode_selector = 0;
  // The identification above left eq_available at 0, so it has to be set again before equalisation
  // can be expected.
  c->eq_available = 1;
  ASSERT_EQ(identify({0x2c, 0x88, 0x04, 0x4b, 0xa9}), 0);
  EXPECT_EQ(feature(0, 0x91), 2);
  EXPECT_EQ(c->multi_level, 1u);
  EXPECT_EQ(ch->nand.page_addr_bits, 8u);
  EXPECT_EQ(c->page_group, 1);
  EXPECT_EQ(c->eq_available, 1);
  EXPECT_EQ(c->eq.settings[0], 199151u);
  EXPECT_EQ(c->eq.param, 160);
  // The single-level parts refuse selector 1; 0x89 page-group parts anything but none.
  c->mode_selector = 1;
  EXPECT_EQ(identify({0x2c, 0x68, 0x00, 0x27, 0xa9}), -1024);
  EXPECT_EQ(identify({0xec, 0xd3, 0x51, 0x95, 0x58}), -1024);
  c->mode_selector = 0;
  EXPECT_EQ(identify({0x89, 0x88, 0x24, 0x48, 0xa9}), -1024);
  c->mode_selector = -1;
  EXPECT_EQ(identify({0x89, 0x88, 0x24, 0x48, 0xa9}), 0);
  EXPECT_TRUE(errors().empty());
}

TEST_F(NandId, PageGroupRefusedWhenTheNandDoesNotKeepTheFeature) {
  start(HardwareDescription::golden());
  ch->geometry.banks_per_module = 0;  // SET FEATURES reaches no chip: 0x91 reads back 0
  // Selector 0 writes 2 to feature 0x91 and needs to read it back. The 0 that comes back instead
  // refuses the part, while the same 0 satisfies selector 1 below.
  c->mode_selector = 0;
  EXPECT_EQ(identify({0x2c, 0x88, 0x04, 0x4b, 0xa9}), -1024);
  c->mode_selector = 1;  // 0 is what it must read back here
  EXPECT_EQ(identify({0x2c, 0x88, 0x04, 0x4b, 0xa9}), 0);
}

TEST_F(NandId, TurboBoost) {
  HardwareDescription d = HardwareDescription::type3();
  start(d);
  // With clock_prog set, identification also programs the clock, so a bad period or a failed clock
  // makes identify itself fail.
  c->clock_prog = 1;
  // The starting value -1 means not chosen yet. Identifying this part replaces it with 1, which
  // gives the 14000 ps period and 1000 ps delay checked below.
  ASSERT_EQ(kelvane_turbo_boost, -1);
  ASSERT_EQ(identify({0x98, 0xd7, 0xd1, 0x22, 0x7a}), 0);
  EXPECT_EQ(kelvane_turbo_boost, 1);
  EXPECT_EQ(c->period_ps, 14000u);
  EXPECT_EQ(c->delay_ps, 1000u);
  EXPECT_EQ(c->bus_hz, 1000000000000ull / 14000);
  // An unknown setting such as 7 logs a line but then runs with the period and delay of setting 0,
  // and identification still succeeds.
  const struct { int32_t boost; uint32_t period, delay; bool line; } cases[] = {
      {2, 13000, 1500, false}, {0, 15000, 0, false}, {7, 15000, 0, true}};
  for (auto k : cases) {
    vmk_sim_log_clear();
    kelvane_turbo_boost = k.boost;
    ASSERT_EQ(identify({0x98, 0xd7, 0xd1, 0x22, 0x7a}), 0);
    EXPECT_EQ(c->period_ps, k.period);
    EXPECT_EQ(c->delay_ps, k.delay);
    EXPECT_EQ(errors().size(), k.line ? 1u : 0u);
    if (k.line) {
      EXPECT_EQ(errors()[0], "<3>vlxerr " + std::string(vortel_channel_bus_name(ch)) + ": bad kelvane_turbo_boost setting 7.\n");
    }
  }
  // A part without a period is refused when the clock is programmed.
  vmk_sim_log_clear();
  EXPECT_EQ(identify({0x98, 0xd5, 0x91, 0x26, 0x76}), -1024);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0], "<3>vlxerr " + std::string(vortel_channel_bus_name(ch)) + ": Invalid NAND clock period - 0\n");
}

TEST_F(NandId, ClockManagerWords) {
  start(HardwareDescription::type3());
  // Reads back a word that the driver wrote to the clock manager. The masks below compare only the
  // bits of interest: 0xEFFF leaves out bit 12 and 0x03FF keeps the low ten bits.
  const auto drp = [&](uint32_t a) { return card->model().drp_word(0, a); };
  // 12000 / 6000: h = 6, r = 0, q = 3000 (3 ns, 0 eighths), delay 6 ns.
  ASSERT_EQ(kelvane_nand_set_clock(ch, 12000, 6000, 5, 0), 1);
  EXPECT_EQ(drp(0x28), 0xFFFF);
  EXPECT_EQ(drp(0x0A) & 0xEFFF, 6u | 6u << 6);
  EXPECT_EQ(drp(0x0B) & 0x03FF, 0u);
  EXPECT_EQ(drp(0x0C) & 0xEFFF, 6u | 6u << 6);
  EXPECT_EQ(drp(0x0D) & 0x03FF, 3u);
  EXPECT_EQ(drp(0x0E) & 0xEFFF, 6u | 6u << 6);
  EXPECT_EQ(drp(0x0F) & 0x03FF, 6u);
  // The fourth argument goes into this register from bit 4 up, so 5 reads as 0x50. The value 0xFF
  // used further down leaves those bits clear.
  EXPECT_EQ(reg(0x1600), 0x50u);
  EXPECT_EQ(c->bus_hz, 83333333u);
  // 13000 / 1750: h = 6, r = 1, q = 3250 (3 ns, 2 eighths), delay 1 ns 6 eighths.
  ASSERT_EQ(kelvane_nand_set_clock(ch, 13000, 1750, 4, 0), 1);
  // 13 ns do not halve evenly, so the counts are 7 and 6 and r sets bit 7 of the word that
  // follows. Eighths of a nanosecond sit from bit 13: 250 ps are 2 and 750 ps are 6.
  EXPECT_EQ(drp(0x0A) & 0xEFFF, 7u | 6u << 6);
  EXPECT_EQ(drp(0x0B) & 0x03FF, 1u << 7);
  EXPECT_EQ(drp(0x0C) & 0xEFFF, 7u | 6u << 6 | 2u << 13);
  EXPECT_EQ(drp(0x0D) & 0x03FF, 3u | 1u << 7);
  EXPECT_EQ(drp(0x0E) & 0xEFFF, 7u | 6u << 6 | 6u << 13);
  EXPECT_EQ(drp(0x0F) & 0x03FF, 1u | 1u << 7);
  // With the option flag and the delay within a quarter: q = 3P / 4, bit 2.
  ch->nand.bus_mode = KELVANE_BUS_ONFI;
  // The delay of 1000 ps is below a quarter of 12000 ps, so the shift becomes three quarters, 9000
  // ps, which reads as 9 in the low six bits of 0x0D.
  ASSERT_EQ(kelvane_nand_set_clock(ch, 12000, 1000, 0xFF, 1), 1);
  EXPECT_EQ(reg(0x1600), 4u | 1u);
  EXPECT_EQ(drp(0x0D) & 0x3F, 9u);
  // Rejected period and delay leave F as it was.
  const uint32_t f = c->bus_hz;
  vmk_sim_log_clear();
  // 12500 ps is not a whole number of nanoseconds and 1010 ps is not a multiple of 125 ps, so
  // neither can be expressed in the counts and eighths above.
  EXPECT_EQ(kelvane_nand_set_clock(ch, 12500, 1000, 4, 0), 0);
  EXPECT_EQ(kelvane_nand_set_clock(ch, 13000, 1010, 4, 0), 0);
  EXPECT_EQ(kelvane_nand_set_clock(ch, 0, 0, 4, 0), 0);
  const std::string bus = vortel_channel_bus_name(ch);
  EXPECT_EQ(errors(), (std::vector<std::string>{"<3>vlxerr " + bus + ": MMCM Period invalid - 12500\n",
                                                "<3>vlxerr " + bus + ": MMCM Delay invalid - 1010\n",
                                                "<3>vlxerr " + bus + ": Invalid NAND clock period - 0\n"}));
  EXPECT_EQ(c->bus_hz, f);
  EXPECT_EQ(kelvane_nand_set_clock(ch, 13000, 1000, 4, 0), 1);
}

TEST_F(NandId, ClockThatNeverLocks) {
  card::CardConfig cfg;
  cfg.clock_never_locks = true;
  start(HardwareDescription::type3(), cfg);
  c->clock_prog = 1;
  vmk_sim_log_clear();
  EXPECT_EQ(identify({0x2c, 0x68, 0x00, 0x27, 0xa9}), -1024);
  EXPECT_TRUE(errors().empty());  // no lock: silent
  // bus_hz keeps its old value when the new clock fails, so times converted afterwards still use
  // the previous frequency.
  EXPECT_EQ(c->bus_hz, 125000000u);
}

TEST_F(NandId, DrpThatNeverBecomesReady) {
  card::CardConfig cfg;
  cfg.drp_never_ready = true;
  start(HardwareDescription::type3(), cfg);
  vmk_sim_log_clear();
  // The wait gives up and returns 0 when the ready bit never comes, so a stuck port cannot hang
  // the caller.
  EXPECT_EQ(kelvane_drp_wait_ready(ch, 100), 0);
  // The clock still locks after the reset is released: the failed write is told.
  EXPECT_EQ(kelvane_nand_set_clock(ch, 13000, 1000, 4, 0), 0);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0], "<3>vlxerr " + std::string(vortel_channel_bus_name(ch)) + ": Failed to set DRP clock\n");
}

TEST_F(NandId, TimingDump) {
  start(HardwareDescription::golden());
  // A frequency of 0 must not stop the dump: the times then print as 0 while bus_hold, which is
  // not converted, still shows 8192.
  c->bus_hz = 0;
  kelvane_nand_timing_defaults(ch);
  kelvane_nand_optime_select(ch, 0);
  kelvane_nand_timing_program(ch);
  vmk_sim_log_clear();
  kelvane_dump_nand_timing(ch, 8);
  const std::string bus = vortel_channel_bus_name(ch);
  // Set 0: tcmd (2, 0) is 15 ns; F is still 0, so the times show 0 ns.
  EXPECT_GE(find("<6>vlxinf " + bus + ": tcmd   (2,0) 15ns 66Mhz 533MBps\n"), 0);
  EXPECT_GE(find("<6>vlxinf " + bus + ": tREAD  ticks (0) ns (0)\n"), 0);
  EXPECT_GE(find("<6>vlxinf " + bus + ": bus_hold (8192)\n"), 0);
}

}  // namespace
