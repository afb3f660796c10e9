/*
 * Turns a channel's five NAND ID bytes into its geometry, address mapping, bus timing and clock.
 * kelvane_nand_identify resets the channel's words, looks the ID up in the part table and lets
 * identify_part fill in the rest, ending with the clock being programmed through the DRP
 * registers. The results live in the channel's kelvane_nand_cfg, ch->nand and ch->geometry, which
 * the timing functions then read. kelvane_nand_timing_defaults has to run before identification,
 * which edits the timing sets. Overrides and then kelvane_nand_timing_program follow it, because
 * they depend on the bus mode, bus frequency and operation times it settles.
 */
#include "media/kelvane_nand.h"

#include "engine/vortel_channel.h"
#include "media/kelvane_csr.h"
#include "media/kelvane_device.h"
#include "media/kelvane_nand_bus.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_time.h"
#include "platform/vlx_params.h"

// 0 turns two-plane operation off for every part, whatever the configuration requests.
uint32_t kelvane_two_plane_switch = 1;
int32_t kelvane_turbo_boost = -1;
// 0xFF leaves a byte alone, so -1 cannot be given as an override. Entries 0 to 13 replace tick
// bytes 1 to 14, entries 14 to 16 bytes 18 to 20, and the rest the times in nanoseconds.
uint8_t kelvane_timing_byte_override[KELVANE_TIMING_BYTE_OVERRIDES] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// All ones means no override, here and in the words below.
uint32_t kelvane_bus_hold_override = 0xFFFFFFFF;
uint32_t kelvane_optime_override[5] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
uint32_t kelvane_clock_period_override = 0xFFFFFFFF, kelvane_clock_delay_override = 0xFFFFFFFF;

namespace {

// --- Data ------------------------------------------------------------------

// Registers of the tick bytes 1 to 22 (0 for the bytes packed into 0x8C and
// 0x128, written with their neighbours).
constexpr uint32_t kTickRegs[KELVANE_NAND_TIMING_BYTES] = {
    0x0B8, 0x108, 0x0BC, 0x0C0, 0x0C4, 0x0B0, 0x0F0, 0x0B4, 0x0C8, 0x0CC, 0x0F4,
    0x0F8, 0x10C, 0x114, 0, 0, 0, 0x118, 0x1604, 0, 0, 0};
constexpr uint32_t kTselReg = 0x08C, kTmiscReg = 0x128, kBusHoldReg = 0x19C;
constexpr uint32_t kTimeRegs[4] = {0x180C, 0x1810, 0x1814, 0x1818};  // times 4 and 5 share 0x1818
constexpr uint32_t kOptimeRegs[KELVANE_NAND_OPTIMES] = {0x090, 0x094, 0x098, 0x09C, 0x0A0, 0x0A4, 0x0A8, 0x0AC};
constexpr uint32_t kMfrReg = 0x080, kBusClockReg = 0x1234, kPlatformReg = 0x1224;
constexpr uint32_t kClockControl = 0x1600, kDrpControl = 0x1608, kDrpStatus = 0x160C;

// Indexed by bus_mode. Each row holds its own index, the 22 tick bytes, the five times in
// nanoseconds and the bus hold. Identification changes a channel's copy, never this table.
constexpr kelvane_nand_timing_set kDefaultSets[KELVANE_NAND_TIMING_SETS] = {
    {0, {1, 0, 0, 1, 0, 2, 0, 0, 4, 2, 0, 0, 6, 0, 4, 0, 1, 10, 0, 1, 0, 5}, {500, 500, 70, 156, 120}, 8192},
    {1, {3, 0, 1, 2, 2, 4, 0, 4, 4, 4, 0, 0, 13, 11, 3, 0, 1, 10, 0, 5, 3, 2}, {300, 300, 70, 156, 120}, 8192},
    {2, {3, 0, 1, 2, 2, 4, 0, 4, 4, 4, 0, 0, 7, 6, 3, 0, 1, 10, 0, 5, 3, 2}, {500, 500, 70, 156, 120}, 8192},
};

// The caller gives the ID, the cell type and the read, program and erase times in nanoseconds; the
// other five times are the same for every row built this way.
#define OPT(a, b, c, d, e, cell, rd, pg, er) {{0x##a, 0x##b, 0x##c, 0x##d, 0x##e}, cell, {rd, pg, er, 3000, 1000, 550000, 4840000, 22000000}}
}  // namespace

// The first two rows must stay in place: they have no ID and serve as the fallbacks for cell types
// 0 and 1. The KELVANE_CELL_END row ends the search loop.
const kelvane_nand_optime kelvane_nand_optime_table[] = {
    OPT(00, 00, 00, 00, 00, 0, 24000, 190000, 1300000), OPT(00, 00, 00, 00, 00, 1, 34000, 340000, 3700000),
    OPT(ec, d7, d5, 29, 38, 1, 27000, 460000, 3200000), OPT(ec, d3, 51, 95, 58, 0, 18000, 110000, 1400000),
    OPT(ec, d3, 10, a6, 64, 0, 18000, 200000, 1350000), OPT(ec, d5, 51, a6, 68, 0, 18000, 200000, 1350000),
    OPT(ec, d7, 55, b6, 78, 1, 21000, 225000, 1125000), OPT(ec, d5, 14, b6, 74, 1, 23000, 225000, 1150000),
    OPT(98, de, 95, 32, 7a, 1, 34000, 340000, 3700000), OPT(98, d5, 91, 26, 76, 0, 28000, 200000, 3200000),
    OPT(98, 3a, a5, 82, 7a, 1, 42000, 410000, 3750000), OPT(98, d7, d1, 22, 7a, 0, 37000, 325000, 3250000),
    OPT(ec, de, d5, 7a, 58, 1, 34000, 340000, 3700000), OPT(ec, d7, 51, 6a, 58, 0, 24000, 190000, 1300000),
    OPT(ec, 3a, e5, 7e, 7c, 1, 34000, 340000, 3700000), OPT(ec, 1a, e5, 7a, 6c, 1, 34000, 340000, 3700000),
    OPT(ec, 3a, e5, 7a, 6c, 1, 42000, 370000, 4700000), OPT(ec, ae, a4, 7a, 68, 1, 42000, 370000, 4700000),
    OPT(2c, 88, 05, c6, 89, 1, 25000, 245000, 2900000), OPT(2c, 68, 04, 46, 89, 1, 26000, 290000, 2600000),
    OPT(2c, 68, 01, a6, 89, 0, 25000, 240000, 1050000), OPT(2c, a8, 05, cb, a9, 1, 34000, 375000, 4000000),
    OPT(2c, 88, 04, 4b, a9, 1, 34000, 375000, 4100000), OPT(2c, 68, 00, 27, a9, 0, 32000, 325000, 1200000),
    OPT(2c, 88, 01, a7, a9, 0, 32000, 325000, 1200000), OPT(89, 68, 24, 46, a9, 1, 26000, 300000, 2650000),
    OPT(89, 88, 25, c6, a9, 1, 32000, 300000, 2650000), OPT(89, 88, 24, 48, a9, 1, 34000, 450000, 3900000),
    OPT(89, a8, 25, cb, a9, 1, 34000, 450000, 3900000), OPT(89, 88, 24, 4b, a9, 1, 34000, 450000, 3900000),
    OPT(89, 68, 21, a6, a9, 0, 32000, 325000, 1200000), OPT(89, 48, 20, 26, a9, 0, 32000, 325000, 1200000),
    OPT(89, 68, 20, 27, a9, 0, 32000, 325000, 1200000), OPT(89, 88, 21, a7, a9, 0, 32000, 325000, 1200000),
    OPT(45, 58, 95, 32, 7a, 1, 34000, 340000, 3700000), OPT(ad, de, 95, 9a, 78, 1, 34000, 340000, 3700000),
    {{0, 0, 0, 0, 0}, KELVANE_CELL_END, {0, 0, 0, 0, 0, 0, 0, 0}},
};
// The end row is not counted.
const uint32_t kelvane_nand_optime_rows = sizeof(kelvane_nand_optime_table) / sizeof(kelvane_nand_optime_table[0]) - 1;
#undef OPT

#include "media/kelvane_nand_parts.inc"

namespace {

struct vortel_nand_device *dev_of(struct vortel_channel *ch) { return kelvane_channel_device(ch); }
uint32_t rd(struct vortel_channel *ch, uint32_t reg) { return kelvane_csr_read(&dev_of(ch)->csr, reg); }
void wr(struct vortel_channel *ch, uint32_t reg, uint32_t v) { kelvane_csr_write(&dev_of(ch)->csr, reg, v); }

uint32_t page_row_hook(struct vortel_channel *ch, uint32_t row);
uint32_t block_hook(struct vortel_channel *ch, uint32_t block);

bool id_equal(const uint8_t *a, const uint8_t *b) {
  for (int i = 0; i < 5; i++)
    if (a[i] != b[i]) return false;
  return true;
}

// ceil(ns x F / 10^9), as the operation times are written.
uint32_t ticks_of(uint32_t ns, uint32_t hz) {
  // Rounded up so that a wait is never shorter than asked: 24001 ns at 100 MHz is 2401 ticks. The
  // product needs 64 bits, as 24000 * 100000000 already overflows 32.
  return uint32_t((uint64_t(ns) * hz + 999999999ull) / 1000000000ull);
}

// The five ID bytes must match in full; null means the part is not supported.
const kelvane_nand_part *part_lookup(const uint8_t id[5]) {
  for (uint32_t i = 0; i < kelvane_nand_part_count; i++)
    if (id_equal(kelvane_nand_parts[i].id, id)) return &kelvane_nand_parts[i];
  return nullptr;
}

// Gathers a three-bit code from bits 2, 3 and 6. For 0x7a, bits 2 and 3 give 2 and bit 6 adds 4,
// so the code is 6.
uint32_t spare_code(uint8_t x) { return ((x >> 2) & 3) | ((x >> 6) & 1) << 2; }

// Unmatched IDs: each manufacturer's line (or none); always refused.
void log_refused(struct vortel_channel *ch, const uint8_t *id) {
  const char *bus = vortel_channel_bus_name(ch);
  switch (id[0]) {
    case 0x45:
      if (id[1] == 0x58 && id[2] == 0x95 && id[3] == 0x32 && id[4] == 0x7a) break;  // known, refused silently
      kvlx_print("<3>vlxerr %s: unsupported%s part: ID = 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x.\n", bus, "", id[0],
                 id[1], id[2], id[3], id[4]);
      break;
    case 0x98:
      kvlx_print("<3>vlxerr %s: unsupported%s part, ID = 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x.\n", bus, "", id[0],
                 id[1], id[2], id[3], id[4]);
      break;
    case 0x89:
      kvlx_print("<3>vlxerr %s: unsupported%s part. ID = 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x.\n", bus, "", id[0],
                 id[1], id[2], id[3], id[4]);
      break;
    case 0xad: {
      const uint8_t x = id[3];
      // Another split code, from bits 4, 5 and 7: 0x9a gives 1 | 4 = 5, the highest value that
      // passes without a message.
      const uint32_t block = ((x >> 4) & 3) | ((x >> 7) & 1) << 2;
      if (block == 3 || block > 5) kvlx_print("<3>vlxerr %s: unsupported block size encoding (0x%x)\n", bus, x);
      if (spare_code(x) > 2) kvlx_print("<3>vlxerr %s: unsupported spare area size encoding (0x%x)\n", bus, x);
      break;
    }
    case 0xec: {
      if (id[1] == 0xd7 && id[2] == 0xd5 && id[3] == 0x29 && id[4] == 0x38) break;  // known, refused silently
      // The size is decoded for these device codes with bit 7 of the third byte set; other IDs of
      // this manufacturer leave without a message.
      if ((id[1] != 0xd7 && id[1] != 0xd5 && id[1] != 0xde) || !(id[2] & 0x80)) break;
      // Indexed by spare_code; 0 marks a code with no known size. 0x29 gives code 2 and so 218
      // bytes, which prints nothing.
      static const int sizes[8] = {0, 128, 218, 400, 436, 512, 640, 0};
      const int size = sizes[spare_code(id[3])];
      if (size == 0)
        kvlx_print("<3>vlxerr %s: unsupported spare area size encoding (0x%x)\n", bus, id[3]);
      else if (size > 448)
        kvlx_print("<3>vlxerr %s: spare area size (%d) too large for firmware.  Setting to 448.\n", bus, size);
      break;
    }
    default:
      break;  // 0x2c: refused without a message
  }
}

// The same request value means different things per manufacturer: 1 asks for two planes
// throughout, while 2 depends on the part or its cell type. multi_level is read here, so the cell
// type has to be set before this is called.
bool two_plane_wanted(const kelvane_nand_cfg *c, const kelvane_nand_part *p) {
  if (p->two_plane == 0 || !kelvane_two_plane_switch) return false;
  const uint32_t req = c->two_plane_request;
  switch (p->id[0]) {
    case 0x2c:
    case 0x89:
      return req != 0;
    case 0xec:
      return req == 1 || (c->multi_level == 1 && req == 2);
    case 0x98:
      // Bits 2 and 3 of the fifth ID byte must not both be 0, even if the request is 1. A byte of
      // 0x7a has 2 there and passes.
      if (!((p->id[4] >> 2) & 3)) return false;
      return req == 1 || (req == 2 && (p->flags & KELVANE_PART_TWO_PLANE_EITHER));
    default:
      return false;
  }
}

// The NAND mode selector: false refuses the part; *single_level when the
// page-group part is to run as single-level.
bool mode_selector_ok(struct vortel_channel *ch, const kelvane_nand_part *p, bool *single_level) {
  const int t = kelvane_nand_cfg_of(ch)->mode_selector;
  const bool group = p->flags & KELVANE_PART_PAGE_GROUP;
  *single_level = false;
  // Selector 0 writes 2 to feature 0x91 and selector 1 writes 0 and asks for single-level
  // operation. Either way the part is refused if the value does not read back. Other selector
  // values accept the part without touching the feature.
  if (p->id[0] == 0x2c && group) {
    if (t == 0) return kelvane_nand_feature_verify(ch, 0x91, 2);
    if (t == 1) {
      if (!kelvane_nand_feature_verify(ch, 0x91, 0)) return false;
      *single_level = true;
    }
    return true;
  }
  // Page-group parts of this manufacturer are accepted only with selector -1; remaining parts are
  // refused only with selector 1.
  if (p->id[0] == 0x89 && group) return t == -1;
  return t != 1;
}

// Picks the equaliser settings for multi-level parts, or marks the equaliser unavailable. The
// first settings word depends on two_plane_mode, so the geometry must be decided before this call.
void equalisation(struct vortel_channel *ch, const kelvane_nand_part *p) {
  kelvane_nand_cfg *c = kelvane_nand_cfg_of(ch);
  kelvane_nand_eq &eq = c->eq;
  if (c->multi_level == 1 && (p->flags & KELVANE_PART_EQ_A)) {
    eq = {4, -50, 50, 1, -24, 12, 2, -8, 0xFF, 160,
          {ch->nand.two_plane_mode != 0 ? 197103u : 199151u, 0xA1u << 16 | 0xA0, 0xA3u << 16 | 0xA2, 0}};
    c->sets[2].times_ns[0] = 500;
    c->sets[2].times_ns[1] = 500;
    c->sets[2].times_ns[2] = 70;
    return;
  }
  if (c->multi_level == 1 && (p->flags & KELVANE_PART_EQ_B)) {
    eq = {4, -25, 25, 1, -15, 12, 3, 0, 0x7F, 4, {157013, 0x60005, 0x40007, 0x5D00C55Cu}};
    const uint16_t times[5] = {0, 0, 0, 156, 120};
    for (int i = 0; i < 5; i++) c->sets[1].times_ns[i] = times[i];
    // Direct access is held on for the whole loop and released after it. Banks are numbered from
    // 1, and each one gets the two low bytes of the last settings word, 0x5C and then 0xC5.
    kelvane_nand_direct_access(ch, 1);
    for (uint32_t t = 1; t <= ch->geometry.banks_per_module; t++) {
      kelvane_nand_cmd_cycle(ch, t, uint8_t(eq.settings[3]));
      kelvane_nand_cmd_cycle(ch, t, uint8_t(eq.settings[3] >> 8));
    }
    kelvane_nand_direct_access(ch, 0);
    return;
  }
  c->eq_available = 0;
}

// Copies the part's row into the channel, then settles cell type, geometry, clock, mode and
// equaliser in that order, as later steps read what earlier ones set. A refusal returns partway
// and leaves what was already stored.
int identify_part(struct vortel_channel *ch, const kelvane_nand_part *p) {
  kelvane_nand_cfg *c = kelvane_nand_cfg_of(ch);
  kelvane_channel_geometry &g = ch->geometry;
  const uint8_t mfr = p->id[0];
  // Starting values for the clock: the turbo setting, the manufacturer branch near the end and
  // kelvane_nand_apply_clock may each replace them.
  c->period_ps = p->period_ps;
  c->delay_ps = p->delay_ps;
  c->phase = p->phase;
  c->bank_field_low = p->bank_field_low;
  c->bank_field_high = p->bank_field_high;
  c->page_group = (p->flags & KELVANE_PART_PAGE_GROUP) ? 1 : 0;
  if (p->flags & KELVANE_PART_PAGE_ROW) ch->nand.page_row_hook = page_row_hook;
  c->block_base = p->block_base;
  if (p->block_base) ch->nand.block_hook = block_hook;
  // Changes the channel's copy of the set, so loading the defaults after this would lose it.
  if (p->flags & KELVANE_PART_SET0_TWEAK) {
    c->sets[0].ticks[3] = 3;
    c->sets[0].ticks[9] = 5;
  }
  if (p->flags & KELVANE_PART_CC5) g.word_cc = 5;
  if (p->eq_param) c->eq.param = p->eq_param;
  // Needed before two_plane_wanted and equalisation, which test multi_level. It also selects the
  // operation times by the ID stored in nand_id.
  kelvane_nand_set_cell_type(ch, p->cell);

  // Geometry.
  g.page_data_size = p->page_bytes;
  g.spare_size = p->spare_bytes;
  g.raw_page_size = p->page_bytes + p->spare_bytes;
  // kelvane_two_plane_fits multiplies the page and spare sizes, so these must be stored first.
  ch->nand.two_plane_mode = (two_plane_wanted(c, p) && kelvane_two_plane_fits(ch)) ? p->two_plane : 0;
  g.planes = ch->nand.two_plane_mode != 0 ? 2 : 1;
  ch->nand.page_addr_bits = p->page_bits;
  ch->nand.block_addr_bits = p->block_bits;
  g.dies_per_chip = p->dies;
  // With two planes, a pair of blocks forms one erase block: 8192 blocks become 4096.
  g.ebs_per_chip = p->blocks / g.planes;

  // Turbo boost, module-wide: -1 is taken as 1 on its first read.
  if (p->flags & KELVANE_PART_TURBO) {
    if (kelvane_turbo_boost == -1) kelvane_turbo_boost = 1;
    switch (kelvane_turbo_boost) {
      case 1: c->period_ps = 14000; c->delay_ps = 1000; break;
      case 2: c->period_ps = 13000; c->delay_ps = 1500; break;
      case 0: c->period_ps = 15000; c->delay_ps = 0; break;
      // An unknown setting is logged and handled as 0, on each identification of a turbo part.
      default:
        kvlx_print("<3>vlxerr %s: bad kelvane_turbo_boost setting %u.\n", vortel_channel_bus_name(ch),
                   uint32_t(kelvane_turbo_boost));
        c->period_ps = 15000;
        c->delay_ps = 0;
        break;
    }
  }

  // Feature settings; their verification results are not used.
  if (mfr == 0x2c && rd(ch, kPlatformReg) == 19) (void)kelvane_nand_feature_verify(ch, 0x10, 1);
  if ((p->flags & KELVANE_PART_FEATURE_92) && !c->ecc_bypass) (void)kelvane_nand_feature_verify(ch, 0x92, 0);

  bool single_level = false;
  if (!mode_selector_ok(ch, p, &single_level)) return -VLX_EUNCORRECTABLEECC;
  if (single_level) {
    c->page_group = 0;
    kelvane_nand_set_cell_type(ch, 0);
    // Single-level use leaves half the pages, hence one page address bit less.
    ch->nand.page_addr_bits -= 1;
    c->eq_available = 0;
  } else {
    equalisation(ch, p);
  }

  int ok;
  if (mfr == 0x2c || mfr == 0x89) {
    // Replaces both the table's clock and any turbo setting for this manufacturer.
    if (mfr == 0x89) {
      c->period_ps = 13000;
      c->delay_ps = 1750;
      c->phase = 4;
    }
    // Tick bytes 20 and 22, which kelvane_nand_timing_program packs into the 0x128 register.
    c->sets[2].ticks[19] = 1;
    c->sets[2].ticks[21] = 0;
    ok = kelvane_nand_set_timing(ch);
  } else {
    ok = kelvane_nand_set_ddr_mode(ch);
  }
  // The clock functions return 1 for success, so the result is turned into 0 or an error here.
  return ok == 1 ? 0 : -VLX_EUNCORRECTABLEECC;
}

// Jumps over the gap between base and 8192. With base 4152, block 4151 stays as it is, 4152
// becomes 8192 and 4153 becomes 8193.
uint32_t block_map(uint32_t block, uint32_t base) { return block >= base ? block + (8192 - base) : block; }

// The channel's hooks, as the command emitters call them.
uint32_t page_row_hook(struct vortel_channel *ch, uint32_t row) {
  return kelvane_page_row_map(row, ch->geometry.page_slots, 0);
}
uint32_t block_hook(struct vortel_channel *ch, uint32_t block) {
  kelvane_block_map_fn f = kelvane_nand_block_map(ch);
  // A block base without a mapping function leaves the block number unchanged.
  return f ? f(block) : block;
}

}  // namespace

// The channel's words live beside the channel in its device.
struct kelvane_nand_cfg *kelvane_nand_cfg_of(struct vortel_channel *ch) { return &dev_of(ch)->nand; }

// Takes 6 ticks off the rounded-up count, but gives 1 for counts of 5 and 6 and 0 below that. At
// 100 MHz, 500 ns is 50 ticks and gives 44, 70 ns gives 1, and 40 ns gives 0.
uint32_t kelvane_ns_to_bus_ticks(uint32_t ns, uint32_t hz) {
  const uint32_t c = ticks_of(ns, hz);
  if (c < 5) return 0;
  if (c <= 6) return 1;
  return c - 6;
}

// Also clears the clock words, so it would wipe what identification chose if called after it.
void kelvane_nand_timing_defaults(struct vortel_channel *ch) {
  kelvane_nand_cfg *c = kelvane_nand_cfg_of(ch);
  for (uint32_t i = 0; i < KELVANE_NAND_TIMING_SETS; i++) c->sets[i] = kDefaultSets[i];
  c->period_ps = 0;
  c->delay_ps = 0;
  c->phase = 0;
}

const struct kelvane_nand_optime *kelvane_nand_optime_select(struct vortel_channel *ch, uint32_t fallback) {
  kelvane_nand_cfg *c = kelvane_nand_cfg_of(ch);
  static const uint8_t zero[5] = {0, 0, 0, 0, 0};
  // This row stands when the ID is still all zero or is not in the table; a fallback above 1 uses
  // row 0.
  const kelvane_nand_optime *row = &kelvane_nand_optime_table[fallback < 2 ? fallback : 0];
  // An all-zero ID would match row 0 in the search and so ignore the fallback.
  if (!id_equal(c->nand_id, zero)) {
    for (uint32_t i = 0; kelvane_nand_optime_table[i].cell != KELVANE_CELL_END; i++)
      if (id_equal(kelvane_nand_optime_table[i].id, c->nand_id)) {
        row = &kelvane_nand_optime_table[i];
        break;
      }
  }
  c->optime_row = row;
  // The channel gets its own copy, which the overrides may change. A later selection, for example
  // through kelvane_nand_set_cell_type, overwrites them.
  for (uint32_t i = 0; i < KELVANE_NAND_OPTIMES; i++) c->optimes[i] = row->times_ns[i];
  return row;
}

void kelvane_nand_set_cell_type(struct vortel_channel *ch, uint32_t multi_level) {
  kelvane_nand_cfg_of(ch)->multi_level = multi_level;
  kelvane_nand_optime_select(ch, multi_level);
}

// Changes the set of the current bus mode only, so a later change of mode would leave the override
// in the old set. A mode out of range uses set 0, as in kelvane_nand_timing_program.
void kelvane_nand_timing_overrides(struct vortel_channel *ch) {
  kelvane_nand_cfg *c = kelvane_nand_cfg_of(ch);
  kelvane_nand_timing_set &s = c->sets[ch->nand.bus_mode < KELVANE_NAND_TIMING_SETS ? ch->nand.bus_mode : 0];
  for (uint32_t i = 0; i < KELVANE_TIMING_BYTE_OVERRIDES; i++) {
    const uint8_t v = kelvane_timing_byte_override[i];
    if (v == 0xFF) continue;
    if (i < 14) s.ticks[i] = int8_t(v);
    else if (i < 17) s.ticks[i + 3] = int8_t(v);  // bytes 18 to 20
    else s.times_ns[i - 17] = uint16_t(int16_t(int8_t(v)));
  }
  if (kelvane_bus_hold_override != 0xFFFFFFFF) s.bus_hold = kelvane_bus_hold_override;
  for (uint32_t i = 0; i < 5; i++)
    if (kelvane_optime_override[i] != 0xFFFFFFFF) c->optimes[i] = kelvane_optime_override[i];
}

void kelvane_nand_timing_program(struct vortel_channel *ch) {
  kelvane_nand_cfg *c = kelvane_nand_cfg_of(ch);
  const kelvane_nand_timing_set &s = c->sets[ch->nand.bus_mode < KELVANE_NAND_TIMING_SETS ? ch->nand.bus_mode : 0];
  for (uint32_t i = 0; i < KELVANE_NAND_TIMING_BYTES; i++)
    if (kTickRegs[i]) wr(ch, kTickRegs[i], uint32_t(int32_t(s.ticks[i])));
  // Takes the byte's number counted from 1 and drops the sign extension, so a negative value
  // cannot spill over its neighbours' fields beyond 8 bits.
  auto b = [&](int n) { return uint32_t(uint8_t(s.ticks[n - 1])); };
  // For default set 0, bytes 15 to 17 are 4, 0 and 1, which gives 0x104.
  wr(ch, kTselReg, b(15) | b(16) << 4 | b(17) << 8);
  wr(ch, kTmiscReg, b(22) | b(21) << 8 | b(20) << 16);
  for (int i = 0; i < 3; i++) wr(ch, kTimeRegs[i], kelvane_ns_to_bus_ticks(s.times_ns[i], c->bus_hz));
  // The fifth time shares this register, starting at bit 8.
  wr(ch, kTimeRegs[3],
     kelvane_ns_to_bus_ticks(s.times_ns[3], c->bus_hz) | kelvane_ns_to_bus_ticks(s.times_ns[4], c->bus_hz) << 8);
  wr(ch, kBusHoldReg, s.bus_hold);
  // Kept equal to the hold register, so an override of the hold reaches the burst unit too.
  ch->nand.burst_unit = s.bus_hold;
  // Without command timeouts the last three operation time registers are left untouched.
  const uint32_t n = use_command_timeouts ? KELVANE_NAND_OPTIMES : 5;
  for (uint32_t i = 0; i < n; i++) wr(ch, kOptimeRegs[i], ticks_of(c->optimes[i], c->bus_hz));
}

bool kelvane_two_plane_fits(struct vortel_channel *ch) {
  const kelvane_channel_geometry &g = ch->geometry;
  // Two pages with their spare bytes, over the pads in use, must fit the limit. 8192 + 448 bytes
  // on 8 pads need 138240. The 2ull keeps the product in 64 bits.
  return 2ull * (g.page_data_size + g.spare_size) * g.pads_in_use <= kelvane_nand_cfg_of(ch)->sector_overhead;
}

int kelvane_nand_identify(struct vortel_channel *ch, const uint8_t id_in[5]) {
  kelvane_nand_cfg *c = kelvane_nand_cfg_of(ch);
  uint8_t id[5];
  for (int i = 0; i < 5; i++) id[i] = id_in[i];
  // Stored ahead of the part lookup because kelvane_nand_optime_select reads the ID from here.
  for (int i = 0; i < 5; i++) c->nand_id[i] = id[i];
  // From here on, results of an earlier identification are cleared, so that hooks, page group and
  // equaliser of another part do not linger.
  ch->nand.bus_mode = KELVANE_BUS_ASYNC;
  ch->nand.row_granularity = 1;
  c->bank_field_low = c->bank_field_high = 0;
  c->manufacturer = id[0];
  c->page_group = 0;
  ch->nand.page_row_hook = nullptr;
  ch->nand.block_hook = nullptr;
  c->block_base = 0;
  c->eq = {};
  c->bus_hz = rd(ch, kBusClockReg);
  // The frequency is a factor in each tick conversion; at 0 all waits would become 0 ticks.
  if (c->bus_hz == 0) c->bus_hz = KELVANE_DEFAULT_BUS_HZ;

  uint32_t mfr_word;
  uint32_t ctrl_bits;
  switch (id[0]) {
    case 0x2c: mfr_word = 1; ctrl_bits = 2; break;
    case 0x89: mfr_word = 3; ctrl_bits = 2; break;
    case 0xec: mfr_word = 0; ctrl_bits = 2; break;
    case 0x98: mfr_word = 0; ctrl_bits = 6; break;
    case 0x45:
    case 0xad: mfr_word = 0; ctrl_bits = 0; break;
    // Returns before the manufacturer register and bank_ctrl are touched.
    default:
      kvlx_print("<3>vlxerr %s: unknown NAND manufacturer ID 0x%x.\n", vortel_channel_bus_name(ch), id[0]);
      return -VLX_EUNCORRECTABLEECC;
  }
  wr(ch, kMfrReg, mfr_word);
  // Lasts only if the part is refused, since identify_part stores the table's phase over it.
  if (id[0] == 0xec || id[0] == 0x98) c->phase = 5;
  const kelvane_nand_part *p = part_lookup(id);
  int rc;
  if (p == nullptr) {
    log_refused(ch, id);
    rc = -VLX_EUNCORRECTABLEECC;
  } else {
    rc = identify_part(ch, p);
  }
  // Set for refused parts as well, and added to the bits already there.
  c->bank_ctrl |= ctrl_bits;
  return rc;
}

int kelvane_nand_set_timing(struct vortel_channel *ch) {
  kelvane_nand_cfg *c = kelvane_nand_cfg_of(ch);
  if (c->ddr_flag) {
    const uint32_t p = c->period_ps;
    uint32_t mode;
    // Picks the timing mode from the period in picoseconds: 13000 gives mode 4 and the feature
    // value 0x14, and 20000 gives mode 2. From 50000 up, a message is logged and mode 0 is used.
    if (p <= 11999) mode = 5;
    else if (p <= 14999) mode = 4;
    else if (p <= 19999) mode = 3;
    else if (p <= 29999) mode = 2;
    else if (p <= 49999) mode = 1;
    else {
      kvlx_print("<3>vlxerr %s: Unsupported ONFi timing\n", vortel_channel_bus_name(ch));
      mode = 0;
    }
    kelvane_nand_set_features(ch, 0x01, uint8_t(0x10 + mode));
    // Must precede kelvane_nand_apply_clock, as kelvane_nand_set_clock derives the control bits
    // from the bus mode. When ddr_flag is 0 the mode stays asynchronous.
    ch->nand.bus_mode = KELVANE_BUS_ONFI;
    ch->nand.row_granularity = 2;
  } else {
    kelvane_nand_set_features(ch, 0x01, 4);
  }
  return kelvane_nand_apply_clock(ch);
}

// Sends no feature command, unlike kelvane_nand_set_timing; the bus mode and row granularity are
// switched on the channel's side.
int kelvane_nand_set_ddr_mode(struct vortel_channel *ch) {
  kelvane_nand_cfg *c = kelvane_nand_cfg_of(ch);
  if (c->ddr_flag) {
    ch->nand.bus_mode = KELVANE_BUS_DDR;
    ch->nand.row_granularity = 2;
  }
  return kelvane_nand_apply_clock(ch);
}

// Settles the final clock, with later sources winning: part and turbo values, then the
// manufacturing information, then the module-wide overrides.
int kelvane_nand_apply_clock(struct vortel_channel *ch) {
  kelvane_nand_cfg *c = kelvane_nand_cfg_of(ch);
  // Counts as success with the clock left alone, so bus_hz keeps the value read at identification.
  if (!c->clock_prog) return 1;
  // Period and delay are taken as a pair: a delay without a period is ignored.
  if (c->mid_period_ps) {
    c->period_ps = c->mid_period_ps;
    c->delay_ps = c->mid_delay_ps;
  }
  if (c->mid_phase) c->phase = c->mid_phase;
  if (kelvane_clock_period_override != 0xFFFFFFFF) c->period_ps = kelvane_clock_period_override;
  if (kelvane_clock_delay_override != 0xFFFFFFFF) c->delay_ps = kelvane_clock_delay_override;
  return kelvane_nand_set_clock(ch, c->period_ps, c->delay_ps, c->phase, c->type3_option);
}

void kelvane_drp_control_write(struct vortel_channel *ch, uint32_t write, uint32_t strobe, uint32_t reset,
                               uint32_t addr, uint32_t data) {
  // Address in bits 16 to 22, data in the low 16. Starting a read of register 0x0A with reset held
  // gives 0x018A0000.
  wr(ch, kDrpControl, (write ? 1u << 25 : 0) | (strobe ? 1u << 24 : 0) | (reset ? 1u << 23 : 0) |
                          (addr & 0x7F) << 16 | (data & 0xFFFF));
}

// Polls up to tries times with 1 us between polls and none after the last, so 100 tries wait at
// most about 99 us. Returns 0 on timeout.
int kelvane_drp_wait_ready(struct vortel_channel *ch, uint32_t tries) {
  for (uint32_t i = 0; i < tries; i++) {
    if (rd(ch, kDrpStatus) & (1u << 16)) return 1;
    if (i + 1 < tries) kvlx_udelay(1);
  }
  return 0;
}

// Reads the register, replaces the bits in mask and writes it back, pulsing the strobe for each
// access and keeping reset asserted. value must stay within mask, because it is ORed in unmasked
// and would otherwise set bits meant to be kept. Returns 0 if either access times out.
int kelvane_drp_modify(struct vortel_channel *ch, uint32_t addr, uint32_t value, uint32_t mask) {
  kelvane_drp_control_write(ch, 0, 1, 1, addr, 0);
  kelvane_drp_control_write(ch, 0, 0, 1, addr, 0);
  if (!kelvane_drp_wait_ready(ch, 100)) return 0;
  const uint32_t old = rd(ch, kDrpStatus) & 0xFFFF;
  const uint32_t next = ((old & ~mask) | value) & 0xFFFF;
  kelvane_drp_control_write(ch, 1, 1, 1, addr, next);
  kelvane_drp_control_write(ch, 0, 0, 1, addr, next);
  return kelvane_drp_wait_ready(ch, 100);
}

// Checks the request, reprograms the clock generator while it is held in reset, then waits for it
// to lock. Returns 1 on success; bus_hz changes only then.
int kelvane_nand_set_clock(struct vortel_channel *ch, uint32_t period, uint32_t delay, uint8_t phase,
                           uint32_t option) {
  kelvane_nand_cfg *c = kelvane_nand_cfg_of(ch);
  const char *bus = vortel_channel_bus_name(ch);
  if (period == 0) {
    kvlx_print("<3>vlxerr %s: Invalid NAND clock period - %u\n", bus, 0u);
    return 0;
  }
  // The dividers below count whole nanoseconds, and the delay is split into steps of 125 ps, so
  // other values cannot be expressed.
  if (period % 1000) {
    kvlx_print("<3>vlxerr %s: MMCM Period invalid - %u\n", bus, period);
    return 0;
  }
  if (delay % 125) {
    kvlx_print("<3>vlxerr %s: MMCM Delay invalid - %u\n", bus, delay);
    return 0;
  }
  // The two halves of the period in nanoseconds, with r taking up an odd one: 15000 gives h = 7
  // and r = 1, so 8 + 7 = 15.
  const uint32_t h = period / 2000;
  const uint32_t r = (period % 2000) ? 1 : 0;
  // With the option set, a delay in the first or last quarter of the period moves the shifted
  // clock from one quarter to three quarters. Period 14000 and delay 1000 give q = 10500 instead
  // of 3500.
  const bool late = option && (delay <= period / 4 || delay >= 3 * period / 4);
  const uint32_t q = late ? 3 * period / 4 : period / 4;
  uint32_t control = phase == KELVANE_PHASE_NONE ? 0 : (uint32_t(phase) << 4) & 0xF0;
  if (late) control |= 4;
  if (ch->nand.bus_mode == KELVANE_BUS_ONFI) control |= 1;
  else if (ch->nand.bus_mode == KELVANE_BUS_DDR) control |= 2;
  wr(ch, kClockControl, control);
  // Splits each shift into whole nanoseconds and eighths: 10500 gives 10 and 4.
  const uint32_t qn = q / 1000, q8 = (q % 1000) / 125;
  const uint32_t dn = delay / 1000, d8 = (delay % 1000) / 125;

  // Asserts reset before the first register changes; each access in kelvane_drp_modify keeps it
  // asserted.
  kelvane_drp_control_write(ch, 0, 0, 1, 0, 0);
  const uint32_t hr = (h + r) | h << 6;
  // After 0x28 come three register pairs with the same divider. The first has no shift, the second
  // is shifted by q and the third by the delay, with eighths from bit 13 of the first word and
  // whole nanoseconds in the low bits of the second.
  const struct { uint32_t addr, value, mask; } words[] = {
      {0x28, 0xFFFF, 0xFFFF},          {0x0A, hr, 0xEFFF},           {0x0B, r << 7, 0x03FF},
      {0x0C, hr | q8 << 13, 0xEFFF},   {0x0D, qn | r << 7, 0x03FF}, {0x0E, hr | d8 << 13, 0xEFFF},
      {0x0F, dn | r << 7, 0x03FF},
  };
  bool all = true;
  for (const auto &w : words)
    if (!kelvane_drp_modify(ch, w.addr, w.value, w.mask)) {
      all = false;
      break;
    }
  // Reset is released even after a failed write; the generator is waited for in both cases, and
  // the failure is reported afterwards.
  kelvane_drp_control_write(ch, 0, 0, 0, 0, 0);
  bool locked = false;
  // Waits about 1 ms at most for the lock bit.
  for (int i = 0; i < 1000; i++) {
    if (rd(ch, kDrpStatus) & (1u << 17)) {
      locked = true;
      break;
    }
    kvlx_udelay(1);
  }
  if (!locked) return 0;
  if (!all) {
    kvlx_print("<3>vlxerr %s: Failed to set DRP clock\n", bus);
    return 0;
  }
  // Picoseconds to hertz: 15000 gives 66666666. Tick conversions made after this use the new
  // frequency, so the timing registers have to be programmed again.
  c->bus_hz = uint32_t(1000000000000ull / period);
  return 1;
}

bool kelvane_nand_feature_verify(struct vortel_channel *ch, uint8_t feature, uint32_t value) {
  kelvane_nand_set_features(ch, feature, uint8_t(value));
  // Preset to the inverse, so a read that leaves the byte unwritten cannot pass as a match.
  uint8_t back = uint8_t(~value);
  kelvane_nand_get_features(ch, feature, &back);
  return back == uint8_t(value);
}

uint32_t kelvane_page_row_map(uint32_t row, uint32_t page_slots, uint32_t selector) {
  (void)page_slots;
  if (selector != 0 || row < 4) return row;
  // Rows 0 to 3 stay; after that each pair skips two rows: 4 and 5 become 6 and 7, 6 and 7 become
  // 10 and 11, and 8 becomes 14.
  return row + 2 * (row / 2) - 2;
}
uint32_t kelvane_block_map_4152(uint32_t block) { return block_map(block, 4152); }
uint32_t kelvane_block_map_4100(uint32_t block) { return block_map(block, 4100); }
uint32_t kelvane_block_map_4148(uint32_t block) { return block_map(block, 4148); }
uint32_t kelvane_block_map_4164(uint32_t block) { return block_map(block, 4164); }

// The base selects a fixed function; one that is not listed gives null, which callers must check.
kelvane_block_map_fn kelvane_nand_block_map(struct vortel_channel *ch) {
  switch (kelvane_nand_cfg_of(ch)->block_base) {
    case 4152: return kelvane_block_map_4152;
    case 4100: return kelvane_block_map_4100;
    case 4148: return kelvane_block_map_4148;
    case 4164: return kelvane_block_map_4164;
    default: return nullptr;
  }
}

// Reads the timing back from the registers, so it shows what is programmed rather than what the
// channel's sets hold. w scales the printed throughput.
void kelvane_dump_nand_timing(struct vortel_channel *ch, uint32_t w) {
  const char *bus = vortel_channel_bus_name(ch);
  const uint32_t hz = kelvane_nand_cfg_of(ch)->bus_hz;
  static const struct { const char *fmt; uint32_t s, h; } pairs[] = {
      {"<6>vlxinf %s: tcmd   (%d,%d) %dns %dMhz %dMBps\n", 0x0B0, 0x0B4},
      {"<6>vlxinf %s: taddr  (%d,%d) %dns %dMhz %dMBps\n", 0x0C8, 0x0CC},
      {"<6>vlxinf %s: tread  (%d,%d) %dns %dMhz %dMBps\n", 0x0B8, 0x0BC},
      {"<6>vlxinf %s: twrite (%d,%d) %dns %dMhz %dMBps\n", 0x0C0, 0x0C4},
  };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  for (const auto &p : pairs) {
    const int s = int(rd(ch, p.s)), h = int(rd(ch, p.h));
    // Counts 5 ns per tick plus one extra tick, independent of bus_hz. The pair (3,1) gives 25 ns,
    // 40 MHz and, with w = 8, 320 MBps.
    const int ns = 5 * (s + h) + 5;
    kvlx_print(p.fmt, bus, s, h, ns, ns ? 1000 / ns : 0, ns ? 1000 * int(w) / ns : 0);
  }
#pragma GCC diagnostic pop
  kvlx_print("<6>vlxinf %s: tce    (%d,%d)\n", bus, int(rd(ch, 0x0F4)), int(rd(ch, 0x0F8)));
  kvlx_print("<6>vlxinf %s: tsel (0x%08x)\n", bus, rd(ch, kTselReg));
  kvlx_print("<6>vlxinf %s: bus_hold (%d)\n", bus, int(rd(ch, kBusHoldReg)));
  kvlx_print("<6>vlxinf %s: tcmd00 (%d)  tread00(%d)\n", bus, int(rd(ch, 0x0F0)), int(rd(ch, 0x108)));
  kvlx_print("<6>vlxinf %s: tccs   (%d)\n", bus, int(rd(ch, 0x10C)));
  kvlx_print("<6>vlxinf %s: tadl (%d) tdbsy(%d) tcad(%d)\n", bus, int(rd(ch, 0x114)), int(rd(ch, 0x118)),
             int(rd(ch, 0x1604) & 7));
  kvlx_print("<6>vlxinf %s: tmisc  (0x%08x)\n", bus, rd(ch, kTmiscReg));
  // These registers hold counts already reduced by kelvane_ns_to_bus_ticks, so they are printed as
  // ticks without a conversion back.
  if (kelvane_nand_cfg_of(ch)->eq_available) {
    const uint32_t t45 = rd(ch, 0x1818);
    kvlx_print("<6>vlxinf %s: tdelay1  (%d) tfeat (%d) tadl (%d) twrite0 (%d) twrite1 (%d)\n", bus,
               int(rd(ch, 0x180C)), int(rd(ch, 0x1810)), int(rd(ch, 0x1814)), int(t45 & 0xFF),
               int((t45 >> 8) & 0xFF));
  }
  static const struct { const char *fmt; uint32_t reg; } ops[] = {
      {"<6>vlxinf %s: tREAD  ticks (%d) ns (%d)\n", 0x090},
      {"<6>vlxinf %s: tPROG  ticks (%d) ns (%d)\n", 0x094},
      {"<6>vlxinf %s: tERASE ticks (%d) ns (%d)\n", 0x098},
      {"<6>vlxinf %s: tSTAT  ticks (%d) ns (%d)\n", 0x0A0},
  };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  for (const auto &o : ops) {
    const uint32_t t = rd(ch, o.reg);
    // While F is still 0 (no identification yet) the times show as 0 ns.
    const uint32_t ns = hz ? uint32_t((uint64_t(t) * 1000000000ull + hz - 1) / hz) : 0;
    kvlx_print(o.fmt, bus, int(t), int(ns));
  }
#pragma GCC diagnostic pop
}
