/*
 * Takes a channel from its card registers to a finished geometry. kelvane_channel_configure drives
 * the run: presets and timing, the power check, ECC, the card's capabilities, a provisional
 * layout, bank discovery, NAND identification and at last kelvane_chan_derive. Each step reads
 * what earlier ones left in the channel's geometry, its chan_cfg and its NAND configuration, so
 * the order cannot be changed freely. The values of kelvane_chan_mid_apply have to be in place
 * before the run, since the bank limit and the block range are taken from them. A failure after
 * the ECC set-up releases all buffers through kelvane_chan_config_release.
 */
#include "media/kelvane_chan_config.h"

#include "engine/vlx_backhalf.h"
#include "engine/vlx_read_walk.h"
#include "engine/vortel_channel.h"
#include "media/kelvane_csr.h"
#include "media/kelvane_device.h"
#include "media/kelvane_bank_discover.h"
#include "media/kelvane_nand.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "platform/vlx_params.h"
#include "media/kelvane_eq.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_time.h"

namespace {

struct vortel_nand_device *dev_of(struct vortel_channel *ch) { return kelvane_channel_device(ch); }
uint32_t rd(struct vortel_channel *ch, uint32_t reg) { return kelvane_csr_read(&dev_of(ch)->csr, reg); }
void wr(struct vortel_channel *ch, uint32_t reg, uint32_t v) { kelvane_csr_write(&dev_of(ch)->csr, reg, v); }
const char *bus(struct vortel_channel *ch) { return vortel_channel_bus_name(ch); }

constexpr uint32_t kBusStatus = 0x73C;
constexpr uint32_t kBankEnable = 0x124, kBankCtrl = 0x120;
constexpr uint32_t kAlign = 8;  // ECC alignment unit

// Works for any nonzero step, not only powers of two: 70 with a step of 8 gives 72.
uint32_t round_up(uint32_t x, uint32_t a) { return (x + a - 1) / a * a; }
uint32_t ceil_div(uint32_t x, uint32_t d) { return (x + d - 1) / d; }

}  // namespace

// The geometry keeps n as given, while the back half's copy is held between 1 and
// KELVANE_MAX_BANKS.
void kelvane_chan_set_bank_count(struct vortel_channel *ch, uint32_t n) {
  ch->geometry.banks = n;
  if (kelvane_backhalf *bh = ch->backhalf) bh->banks = n == 0 ? 1 : n > KELVANE_MAX_BANKS ? KELVANE_MAX_BANKS : n;
}

// The two defaults stand in for thresholds of 0 in kelvane_chan_derive, which first divides them
// by the divisor on multi-level parts.
uint32_t kelvane_read_disturb_default = 750000;
uint32_t kelvane_refresh_default = 20000;
uint32_t kelvane_slc_divisor = 1;

// Takes the larger of 55 % of the data pads plus parity and one more than half of all pads. With
// 24 + 1 pads that is 13 + 1 = 14 against 13, so 14; with 7 + 1 pads it is 4 against 5, so 5. To
// be called again whenever the pad counts change.
void kelvane_chan_min_pads(struct vortel_channel *ch) {
  kelvane_channel_geometry &g = ch->geometry;
  const uint32_t a = g.data_pads * 55 / 100 + g.parity_pads, b = g.total_pads / 2 + 1;
  g.min_pads = a > b ? a : b;
  g.min_data_pads = g.min_pads - g.parity_pads;
}

// Accepts only the listed pairs of controller count and total pads. With two controllers each one
// sees half of the pads of the modules, so 8 pads mean two modules and 12 mean three.
int kelvane_chan_module_layout(struct vortel_channel *ch, uint32_t controllers) {
  kelvane_channel_geometry &g = ch->geometry;
  const uint32_t t = g.total_pads;
  g.pads_in_use = t;
  uint32_t present = 0;
  if (controllers == 2 && t == 8) {
    g.module_width_pads = 8;
    present = 2;
    kvlx_print("<6>vlxinf %s: Configuring for two modules\n", bus(ch));
  } else if (controllers == 2 && t == 12) {
    g.module_width_pads = 24;
    present = 3;
    kvlx_print("<6>vlxinf %s: Configuring for three modules\n", bus(ch));
  } else if (controllers == 1 && (t == 8 || t == 16 || t == 24)) {
    g.module_width_pads = t;
    present = t / 8;
  } else if (controllers == 1 && t == 25) {
    // Neither the module width nor register 0x153C is set here: the width stays as
    // kelvane_chan_layout left it, and present stays 0.
    g.pads_in_use = 24;
  } else if (controllers == 1 && t == 30) {
    g.module_width_pads = 30;
    present = 3;
    g.bus_byte_divisor = 10;
    // 778 is 0x30A: the pad mask functions read the low byte as groups of 10 pads and the next
    // four bits as a shift of 3.
    g.pad_group_layout = 778;
  } else if (controllers == 1 || controllers == 2) {
    kvlx_print("<3>vlxerr %s: UNKNOWN PAD CONFIGURATION -- pads = %d\n", bus(ch), int(t));
    return -4096;
  } else {
    kvlx_print("<3>vlxerr %s: Unsupported firmware configuration\n", bus(ch));
    return -4096;
  }
  if (present) wr(ch, 0x153C, present);
  wr(ch, 0x1538, t);
  return 0;
}

int kelvane_chan_ecc_setup(struct vortel_channel *ch) {
  kelvane_ecc_params &e = kelvane_chan_cfg_of(ch)->ecc;
  e = {};
  if (int rc = kelvane_configure_nand_controller(ch)) return rc;
  // The engine keeps what its soft ECC needs; configuration reads the rest
  // from it. An engine with no correctable bits is run in bypass.
  const kelvane_soft_ecc &s = kelvane_bh(ch)->ecc;
  e.event_mode = s.mode;
  e.expected_bits = s.expected_bits;
  e.codeword_bits = s.n;
  e.data_bits = s.k;
  e.correctable = s.t;
  e.hw_correction = s.hw_correction;
  e.engine_param = s.engine_param;
  e.field_size = s.t != 0 ? 1u << s.m : 0;
  // With no correctable bits the codeword shrinks to the data, so no parity remains. bypass_ecc is
  // not a field of the channel, so the switch holds for whatever else reads it.
  if (s.t == 0) {
    bypass_ecc = 1;
    e.codeword_bits = e.data_bits;
  }
  return 0;
}

struct kelvane_chan_cfg *kelvane_chan_cfg_of(struct vortel_channel *ch) { return &dev_of(ch)->chan_cfg; }

void kelvane_chan_mid_defaults(struct vortel_channel *ch) {
  kelvane_chan_cfg *c = kelvane_chan_cfg_of(ch);
  // 256 is meant as no limit, and so is a bank_limit_byte of 0, which kelvane_chan_read_hw skips.
  // The block count of 0xFFFF is cut to the chip's size in kelvane_chan_derive, where thresholds
  // of 0 are also replaced.
  c->bank_limit = 256;
  c->bank_limit_byte = 0;
  c->block_base = 0;
  c->block_count = 0xFFFF;
  c->slc_incompatible = 0;
  c->powercut_mode = 0;
  c->read_disturb_threshold = 0;
  c->refresh_threshold = 0;
  c->aging = 0;
  c->hw_ecc_limit = 100;
  c->lwl_count = 0;
  c->controllers = 1;
  kelvane_nand_cfg *n = kelvane_nand_cfg_of(ch);
  // With 2 the plane mode found is accepted as it is; 1 and 0 make kelvane_chan_derive fail unless
  // two-plane mode is on or off.
  n->two_plane_request = 2;
  n->mode_selector = -1;
  n->mid_period_ps = n->mid_delay_ps = 0;
  n->mid_phase = 0;
}

void kelvane_chan_mid_apply(struct vortel_channel *ch, const struct kelvane_mid_values *m, uint32_t controllers) {
  // Starting from the defaults keeps values of an earlier call from surviving. It also sets
  // lwl_count to 0, and nothing below fills it, so last-word-line rows have to be entered after
  // this call.
  kelvane_chan_mid_defaults(ch);
  kelvane_chan_cfg *c = kelvane_chan_cfg_of(ch);
  c->bank_limit_byte = m->bank_limit;
  c->block_base = m->block_base;
  c->block_count = m->block_count;
  c->slc_incompatible = m->slc_incompatible;
  c->powercut_mode = ch->powercut_level;
  c->read_disturb_threshold = m->read_disturb_threshold;
  c->refresh_threshold = m->refresh_threshold;
  c->aging = m->aging;
  c->controllers = controllers;
  // The virtual-controller check of the map's load judges the media by the
  // same count.
  ch->vc_count = controllers;
  kelvane_nand_cfg *n = kelvane_nand_cfg_of(ch);
  n->two_plane_request = m->two_plane;
  n->mode_selector = int8_t(m->nand_mode);
  n->mid_period_ps = m->clock_period_ps;
  n->mid_delay_ps = m->clock_delay_ps;
  n->mid_phase = uint8_t(m->clock_phase);
}

void kelvane_set_config_word(struct vortel_channel *ch, uint8_t value) { kelvane_chan_cfg_of(ch)->config_word = value; }

// Needs the hw_correction that kelvane_chan_ecc_setup fills in. With the default limit of 100 and
// a hw_correction of 40, correction stays on: 0x420 gets 1 and 0x500 gets 0xE0000008. A limit
// equal to hw_correction gives 0xE000000A instead, and a lower one turns 0x420 off.
void kelvane_ecc_mode_apply(struct vortel_channel *ch) {
  const kelvane_chan_cfg *c = kelvane_chan_cfg_of(ch);
  const uint32_t l = c->hw_ecc_limit, h = c->ecc.hw_correction;
  if (enable_ecc == 0 || l < h) {
    wr(ch, 0x420, 0);
    wr(ch, 0x500, 0xE000000A);
  } else if (force_soft_ecc) {
    wr(ch, 0x420, 0);
    wr(ch, 0x500, 0xE0000008);
  } else {
    wr(ch, 0x420, 1);
    wr(ch, 0x500, l > h ? 0xE0000008 : 0xE000000A);
  }
  wr(ch, 0x508, use_command_timeouts ? 0xFFFFFFF8 : 0xFFFFFFFA);
}

void kelvane_chan_powercut(struct vortel_channel *ch) {
  kelvane_chan_cfg *c = kelvane_chan_cfg_of(ch);
  switch (c->powercut_mode) {
    case 0:
      kvlx_print("<6>vlxinf %s: Powercut flush: Not Supported.\n", bus(ch));
      ch->powercut_flush = 0;
      break;
    case 1: {
      const uint32_t v = rd(ch, 0x550) & 0xFFFF;
      // The reading is scaled so that 65535 is 1000 mV; the accepted window is thus about 319 to
      // 414 mV, both ends included.
      if (v >= 0x51C0 && v <= 0x6A00) {
        kvlx_print("<6>vlxinf %s: Powercut flush: Supported and Enabled\n", bus(ch));
        ch->powercut_flush = 1;
      } else {
        kvlx_print("<6>vlxinf %s: Powercut flush: Supported but Disabled (%d mV).\n", bus(ch),
                   int(v * 1000 / 65535));
        ch->powercut_flush = 0;
      }
      break;
    }
    default:
      kvlx_print("<6>vlxinf %s: Powercut flush: Enabled\n", bus(ch));
      ch->powercut_flush = 1;
      break;
  }
  // A strict_sync of 0 or more wins; a negative one leaves the choice to the mode, which turns it
  // on for mode 1 even when the flush was disabled above.
  c->strict_sync = strict_sync >= 0 ? uint8_t(strict_sync) : uint8_t(c->powercut_mode == 1);
}

int kelvane_chan_read_hw(struct vortel_channel *ch) {
  kelvane_chan_cfg *c = kelvane_chan_cfg_of(ch);
  kelvane_nand_cfg *n = kelvane_nand_cfg_of(ch);
  kelvane_channel_geometry &g = ch->geometry;
  // Capabilities.
  const uint32_t cap = rd(ch, 0x1204);
  n->eq_available = (cap >> 21) & 1;
  c->rber = (cap >> 22) & 1;
  // The top two bits form a level: 1 grants the first scrambling mode, 2 and 3 grant both.
  c->scramble1 = (cap >> 30) != 0;
  c->scramble2 = (cap >> 30) >= 2;
  // The modes the scrambling of erase blocks may grant.
  ch->scramble_modes = (c->scramble1 ? VORTEL_SCRAMBLE_MODE1 : 0u) | (c->scramble2 ? VORTEL_SCRAMBLE_MODE2 : 0u);
  c->scramble0_on = 0;
  // Provisional: kelvane_chan_derive sets the shift again from the final bank count.
  ch->bank_shift = 3;
  const uint32_t t = (cap >> 4) & 0xFF;
  c->total_pads_hw = t;
  // Banks.
  c->hw_banks = rd(ch, 0xD8) >> 16;
  g.banks_per_module = rd(ch, 0xD8) & 0xFFFF;
  ch->nand.banks_per_position = g.banks_per_module;
  // Applied before the copy to ch->hw_banks and before the range check, so both see the limited
  // count.
  if (c->bank_limit_byte && c->bank_limit_byte < c->hw_banks) c->hw_banks = c->bank_limit_byte;
  ch->hw_banks = c->hw_banks;  // the register dump prints banks 4-7 only for 8
  // Both counts are checked because the discovery record has one entry per bank up to this
  // maximum.
  if (c->hw_banks > KELVANE_CFG_MAX_BANKS || g.banks_per_module > KELVANE_CFG_MAX_BANKS) {
    kvlx_print("<3>vlxerr %s: Too many banks for driver %d > %d\n", bus(ch),
               int(c->hw_banks > g.banks_per_module ? c->hw_banks : g.banks_per_module), int(KELVANE_CFG_MAX_BANKS));
    return -22;
  }
  // Firmware type.
  c->fw_type2 = c->fw_type2_indirect = c->fw_type2_indirect_copy = c->fw_direct = 0;
  c->fw_type3[0] = c->fw_type3[1] = c->fw_type3[2] = 0;
  n->clock_prog = n->ddr_flag = n->type3_option = 0;
  switch (rd(ch, 0x1200) & 0x7F) {
    case 2:
      c->fw_type2 = 1;
      if (dev_of(ch)->csr.indirect) {
        c->fw_type2_indirect = c->fw_type2_indirect_copy = 1;
      } else {
        c->fw_direct = 1;
        n->eq_available = 0;
      }
      break;
    case 3:
      c->fw_type3[0] = c->fw_type3[1] = c->fw_type3[2] = 1;
      c->fw_direct = 1;
      n->clock_prog = n->ddr_flag = 1;  // two of the three flags the NAND timing reads
      n->type3_option = rd(ch, 0x1238) & 1;
      break;
    default:
      // Unknown firmware is only logged: the run goes on with all firmware flags at 0.
      kvlx_print("<3>vlxerr %s: Identified unknown firmware\n", bus(ch));
      break;
  }
  ch->fw_type2 = c->fw_type2;
  ch->nand.rber = c->rber;
  ch->nand.type2_indirect = c->fw_type2_indirect_copy;
  n->sector_overhead = rd(ch, 0x1524);
  // Pads: one data pad becomes the parity pad when the card reports none.
  uint32_t d = rd(ch, 0xD4);
  // With 25 pads of which 24 carry data, p is 1. With 24 of 24, one data pad is given up, leaving
  // 23 + 1. More data pads than pads in total gives -1, so that the check below refuses it.
  uint32_t p = t - d;
  if (d > t) p = uint32_t(-1);
  if (p == 0) {
    d -= 1;
    p = 1;
  }
  if (p != 1) {
    kvlx_print("<3>vlxerr %s: unsupported pad geometry (parity_width=%d)\n", bus(ch), int(p));
    return -22;
  }
  g.data_pads = d;
  g.parity_pads = p;
  g.total_pads = d + p;
  // The per-bank tables and the command words hold 30 pads.
  if (g.total_pads > KELVANE_CFG_MAX_PADS) {
    kvlx_print("<3>vlxerr %s: Too many pads for driver %d > %d\n", bus(ch), int(g.total_pads),
               int(KELVANE_CFG_MAX_PADS));
    return -22;
  }
  return 0;
}

void kelvane_chan_layout(struct vortel_channel *ch) {
  kelvane_chan_cfg *c = kelvane_chan_cfg_of(ch);
  kelvane_channel_geometry &g = ch->geometry;
  // The smaller of the module's and the controller's bank counts is enabled, as a mask of low
  // bits: 4 banks give 0xF.
  c->banks_enabled = g.banks_per_module < c->hw_banks ? g.banks_per_module : c->hw_banks;
  kelvane_chan_set_bank_count(ch, c->banks_enabled);
  wr(ch, kBankEnable, (1u << c->banks_enabled) - 1);
  wr(ch, 0x1538, g.total_pads);
  kelvane_nand_cfg_of(ch)->bank_ctrl = 0;
  wr(ch, kBankCtrl, 0);
  // With 24 + 1 pads the width stays below total_pads, which makes kelvane_bank_validate skip its
  // trimming of trailing pads. Otherwise the width is rounded up to 8, so 12 pads give 16, and the
  // trimming can take place.
  if (g.data_pads == 24 && g.parity_pads == 1) {
    g.pads_in_use = g.module_width_pads = 24;
  } else {
    g.pads_in_use = g.total_pads;
    g.module_width_pads = round_up(g.total_pads, kAlign);
  }
  g.planes = 1;
  ch->nand.two_plane_mode = 0;
  // Marks the span of the bank probe. configure_after_ecc clears it after discovery, and
  // kelvane_channel_configure clears it when the run fails.
  kvlx_set_bit(VORTEL_CF_BANK_PROBE, &ch->flags);
  // The bad-pad mask is the back half's accumulated chip-failure bitmap.
  if (kelvane_backhalf *bh = ch->backhalf) kvlx_memset(bh->fail_bitmap, 0, sizeof(bh->fail_bitmap));
}

namespace {

// The size passed to the free comes from page_slot_entries, so table and count have to change
// together. Both are cleared, which makes a second call harmless.
void free_page_slot_table(struct vortel_channel *ch) {
  kelvane_chan_cfg *c = kelvane_chan_cfg_of(ch);
  if (c->page_slot_table) kvlx_free(c->page_slot_table, c->page_slot_entries * sizeof(uint16_t));
  c->page_slot_table = nullptr;
  c->page_slot_entries = 0;
}

// The page slots of the manufacturing information's last-word-line rows
// leave the erase block: 0, -22 or -12.
int map_out_last_word_line(struct vortel_channel *ch) {
  kelvane_chan_cfg *c = kelvane_chan_cfg_of(ch);
  kelvane_channel_geometry &g = ch->geometry;
  // The old table goes first, so that a run with no rows, or one that fails below, does not keep
  // slots of an earlier geometry.
  free_page_slot_table(ch);
  g.mapped_out_pages = 0;
  c->free_trailing_slots = 0;
  const uint32_t rows = c->lwl_count < KELVANE_LWL_ROWS ? c->lwl_count : KELVANE_LWL_ROWS;
  if (rows == 0) return 0;
  if (c->slc_incompatible) {
    kvlx_print("<3>vlxerr %s: SLC emulation mode and incompatible mid option\n", bus(ch));
    return -22;
  }
  const uint32_t slots = g.page_slots, banks = g.banks;
  auto *t = static_cast<uint16_t *>(kvlx_malloc(slots * sizeof(uint16_t)));
  if (!t) return -12;
  c->page_slot_table = t;
  c->page_slot_entries = slots;
  // Starts as the identity. Each mapped-out row then removes one slot per bank and closes the gap,
  // so the table lists the slots in use in rising order.
  for (uint32_t i = 0; i < slots; i++) t[i] = uint16_t(i);
  for (uint32_t k = 0; k < rows; k++) {
    const uint32_t r = c->lwl_rows[k];
    // Only the slots still in use are searched: the tail left behind by
    // earlier removals holds stale copies.
    const uint32_t live = slots - g.mapped_out_pages;
    uint32_t j = 0;
    while (j < live && t[j] != r * banks) j++;
    // The first slot of a removed row is no longer found, so a row listed twice is logged and
    // skipped. A row beyond the erase block ends here too.
    if (j == live) {
      kvlx_print("<3>vlxerr %s: Page %d already mapped out for last word line\n", bus(ch), int(r));
      continue;
    }
    const uint32_t n = j + banks <= live ? banks : live - j;
    for (uint32_t i = j; i + n < live; i++) t[i] = t[i + n];
    g.mapped_out_pages += n;
  }
  const uint32_t last = slots - g.mapped_out_pages;
  // Counts the unused slots after the last one in use. With 16 slots and 4 banks, removing row 3
  // leaves slot 11 as the last and gives 4; removing row 1 leaves slot 15 in place and gives 0.
  c->free_trailing_slots = last ? slots - t[last - 1] - 1 : slots;
  return 0;
}

}  // namespace

// Finds the largest multiple of b within a that c divides too, trying downwards: a = 100, b = 20,
// c = 8 rejects 100 and returns 80. The loop stops above b, so a single unit is not accepted and
// gives 0, as does a b of 0. c must not be 0.
uint32_t kelvane_row_fit(uint32_t a, uint32_t b, uint32_t c) {
  if (b == 0) return 0;
  for (uint32_t v = b * (a / b); v > b; v -= b)
    if (v % c == 0) return v;
  return 0;
}

int kelvane_chan_derive(struct vortel_channel *ch, uint32_t n) {
  kelvane_chan_cfg *c = kelvane_chan_cfg_of(ch);
  kelvane_nand_cfg *nc = kelvane_nand_cfg_of(ch);
  kelvane_channel_geometry &g = ch->geometry;
  ch->nand.bank_addr_bit = 0;

  // Dies become banks when the module holds fewer banks than the controller.
  uint32_t d = g.dies_per_chip;
  // Applies only when all enabled banks were found and the controller has room for more. With 8
  // controller banks, 2 banks per module and 4 dies, n grows from 2 to 8.
  if (n == c->banks_enabled && n < c->hw_banks && d != 1 && g.banks_per_module) {
    const uint32_t q = c->hw_banks / g.banks_per_module;
    if (q && q < d) {
      ch->nand.block_addr_bits += d / q - 1;
      d /= q;
      g.ebs_per_chip *= d;
    }
    // Computed after block_addr_bits has its final value, since the bank bit sits directly above
    // the page and block bits.
    ch->nand.bank_addr_bit = 1u << (ch->nand.page_addr_bits + ch->nand.block_addr_bits);
    n *= d;
    c->banks_enabled *= d;
    g.dies_per_chip = d;
  } else if (d > 1) {
    // Dies that do not become banks extend the block range instead: 2 dies add one address bit and
    // double ebs_per_chip.
    ch->nand.block_addr_bits += d - 1;
    g.ebs_per_chip *= d;
  }
  if (n > KELVANE_CFG_MAX_BANKS) {
    kvlx_print("<3>vlxerr %s: Too many banks for driver %d > %d\n", bus(ch), int(n), int(KELVANE_CFG_MAX_BANKS));
    return -22;
  }
  wr(ch, kBankEnable, (1u << (n % 256)) - 1);
  // Only bits 5 to 9 are replaced. The other bits, such as 10 and 12 from discovery, are kept and
  // written to the card with them.
  uint32_t ctrl = nc->bank_ctrl & ~(0x1Fu << 5);
  ctrl |= uint32_t(n > g.banks_per_module ? nc->bank_field_high : nc->bank_field_low) << 5 & (0x1Fu << 5);
  nc->bank_ctrl = ctrl;
  wr(ch, kBankCtrl, ctrl);

  // ECC chunks.
  const uint32_t r = g.planes * g.raw_page_size;
  uint32_t chunk, raw, parity;
  if (!bypass_ecc) {
    g.ecc_correctable = c->ecc.correctable;
    g.ecc_hw_correction = c->ecc.hw_correction;
    g.ecc_engine_param = c->ecc.engine_param;
    // Bits are rounded up to bytes and then to the alignment of 8. With 8192 data bits in a
    // codeword of 8752, the 560 extra bits are 70 bytes and become 72, so a chunk is 1024 bytes
    // and 1096 raw.
    parity = round_up(ceil_div(c->ecc.codeword_bits - c->ecc.data_bits, 8), kAlign);
    chunk = round_up(ceil_div(c->ecc.data_bits, 8), kAlign);
    raw = chunk + parity;
  } else {
    g.ecc_correctable = g.ecc_hw_correction = g.ecc_engine_param = 0;
    // Looks downwards in steps of 8 for a chunk that divides the whole row, as no bytes may be
    // left over in bypass. A row of 16384 bytes and a start of 1032 end at 1024. Reaching 0 means
    // that no size fits.
    uint32_t x = round_up(ceil_div(c->ecc.codeword_bits, 8), kAlign);
    while (x && (r * g.data_pads) % x) x -= kAlign;
    if (x == 0) {
      kvlx_print("<3>vlxerr %s: unsupported geometry: no ECC bypass chunk divides %u bytes\n", bus(ch),
                 r * g.data_pads);
      return -22;
    }
    chunk = raw = x;
    parity = 0;
    nc->ecc_bypass = 1;
    kvlx_print("<6>vlxinf %s: ECC bypass mode.\n", bus(ch));
  }
  g.ecc_chunk_size = chunk;
  g.ecc_chunk_size_raw = raw;
  g.ecc_parity_bytes = parity;
  // Counts the whole raw chunks that fit in the row and keeps only their data. A row of 17280
  // bytes with 1096 raw per chunk holds 15, so 15 x 1024 = 15360 data bytes.
  g.row_data_bytes = raw ? kelvane_row_fit(r * g.data_pads, raw, 8) / raw * chunk : 0;
  g.row_min_data_bytes = raw ? kelvane_row_fit(r * g.min_data_pads, raw, 8) / raw * chunk : 0;

  wr(ch, 0x424, nc->ecc_bypass ? 3 : 0);
  wr(ch, 0x434, nc->ecc_bypass ? 3 : 0);
  wr(ch, 0x41C, bypass_ecc ? 3 : !nc->ecc_bypass ? 4 : 0);

  // Two planes as requested (no clean-up: the caller's tables stay).
  const bool two = ch->nand.two_plane_mode != 0;
  // The mode is not switched here, only checked against the request.
  if ((nc->two_plane_request == 1 && !two) || (nc->two_plane_request == 0 && two)) {
    kvlx_print("<3>vlxerr %s: Failed to %sable two plane mode\n", bus(ch), two ? "dis" : "en");
    return -4;
  }

  const uint32_t div = nc->multi_level && kelvane_slc_divisor ? kelvane_slc_divisor : 1;
  // A threshold that is already set is kept undivided; only the default is lowered for multi-level
  // parts.
  if (c->read_disturb_threshold == 0) c->read_disturb_threshold = kelvane_read_disturb_default / div;
  if (c->refresh_threshold == 0) c->refresh_threshold = kelvane_refresh_default / div;

  // The bank number is used through a shift, so 6 banks are refused while 8 give a shift of 3 and
  // 1 gives 0.
  if (n >= 2 && (n & (n - 1))) {
    kvlx_print("<3>vlxerr %s: Number of banks %d is not an even power of 2\n", bus(ch), int(n));
    return -22;
  }
  uint32_t shift = 0;
  while ((1u << shift) < n) shift++;
  ch->bank_shift = shift;

  uint32_t base = c->block_base, count = c->block_count;
  g.first_eb = base;
  if (base >= g.ebs_per_chip) {
    kvlx_print("<3>vlxerr %s: block range base greater than num blocks %d > %d\n", bus(ch), int(base),
               int(g.ebs_per_chip));
    return -1;
  }
  // Cuts the range to the chip: base 100 on 4096 blocks with the default count leaves 3996.
  if (base + count > g.ebs_per_chip) count = g.ebs_per_chip - base;
  if (count < 10) {
    kvlx_print("<3>vlxerr %s: Block range num %d less than minimum 10\n", bus(ch), int(count));
    return -22;
  }
  g.num_erase_blocks = count;

  // Repeated because dies turned into banks may have raised n since the layout.
  kelvane_chan_set_bank_count(ch, n);
  ch->nand.read_disturb_threshold = c->read_disturb_threshold;
  // Adds the parity share back: 15360 data bytes at 72 per 1024 give 15360 + 1080 = 16440.
  g.row_raw_bytes = chunk ? g.row_data_bytes + g.row_data_bytes * parity / chunk : 0;
  g.page_slots = (1u << ch->nand.page_addr_bits) * n;
  // Has to come before the last-word-line step, which refuses this flag. Multi-level parts lose
  // half of their page slots; on other parts the flag is dropped.
  if (c->slc_incompatible) {
    if (nc->multi_level) {
      g.page_slots /= 2;
      nc->eq_available = 0;
    } else {
      c->slc_incompatible = 0;
    }
  }
  ch->nand.slc_incompatible = c->slc_incompatible;
  if (nc->eq_available) {
    // The shared setting takes the low four bits of further at bits 24 to 27 before the four words
    // go out.
    nc->eq.settings[0] |= uint32_t(nc->eq.further & 0xF) << 24;
    wr(ch, 0x1800, nc->eq.settings[0]);
    wr(ch, 0x1804, nc->eq.settings[1]);
    wr(ch, 0x1808, nc->eq.settings[2]);
    wr(ch, 0x181C, nc->eq.settings[3]);
    // Without its tables the layer switches equalisation off itself.
    kelvane_eq_init(ch);
  }
  if (c->rber) {
    if (ch->backhalf) ch->backhalf->rber_requested = 0;
    wr(ch, 0x1528, 3);
  }
  // Needs the final page_slots and bank count. The byte sizes below still use all page slots; the
  // removed ones are told only by mapped_out_pages.
  if (int rc = map_out_last_word_line(ch)) return rc;

  g.eb_data_bytes = g.row_data_bytes * g.page_slots;
  g.eb_raw_bytes = g.row_raw_bytes * g.page_slots;
  g.eb_min_data_bytes = g.row_min_data_bytes * g.page_slots;
  g.rber_scan_lower = g.rber_scan_upper = 0;
  g.ecc_expected_bits = c->ecc.expected_bits - 1;
  if (c->rber) {
    if (c->aging == 0) c->aging = 600;
    g.rber_scan_upper = g.ecc_correctable == 49 ? 1300 : g.ecc_correctable == 39 ? 750 : 0;
    // aging works as a percentage: with 600, an upper bound of 1300 gives a lower one of 216.
    g.rber_scan_lower = g.rber_scan_upper * 100 / c->aging;
  }
  g.max_transfer = kAlign * 0xFFFFFF;
  g.word_7c = g.ecc_align_unit + g.word_78;
  // The divisor of the sector transfer length.
  if (g.row_raw_bytes == 0 || chunk == 0) {
    kvlx_print("<3>vlxerr %s: unsupported geometry: page rows hold no ECC chunk\n", bus(ch));
    return -22;
  }
  // Makes room for one chunk plus as many as cover 4104 bytes, then rounds up to rows. Chunks of
  // 1024 bytes, 1096 raw, need 1 + 5 = 6, or 6576 bytes before the overhead.
  const uint64_t need = uint64_t(nc->sector_overhead) + uint64_t(raw) * (1 + (chunk + 4103) / chunk);
  wr(ch, 0xC80, uint32_t((need + g.row_raw_bytes - 1) / g.row_raw_bytes));
  return 0;
}

// --- The whole configuration --------------------------------------------------

namespace {

constexpr uint32_t kFixedF7 = 0xF7F7F7F7, kFixedF3 = 0xF3F3F3F3;

// The presets of the geometry and of the per-channel streams the
// card restarts when 0x1540 is written.
void presets(struct vortel_channel *ch) {
  kelvane_channel_geometry &g = ch->geometry;
  g.ecc_align_unit = kAlign;
  g.word_6c = 3;
  // Set on each run because a 30-pad layout changes the divisor and the pad groups, and a later
  // run must not inherit them.
  g.bus_byte_divisor = 8;
  g.pad_group_layout = 4;
  if (kelvane_backhalf *bh = ch->backhalf) {
    bh->chunk_reports = 1;
    // Stored whole, as the interrupt path and the error dump read them.
    KVLX_STORE_RELAXED(&bh->hw_issued[KELVANE_STREAM_DEPKT_CMD], 0u);
    KVLX_STORE_RELAXED(&bh->hw_done[KELVANE_STREAM_DEPKT_CMD], 0u);
    for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++) {
      KVLX_STORE_RELAXED(&bh->hw_issued[KELVANE_STREAM_BANK0 + b], 0u);
      KVLX_STORE_RELAXED(&bh->hw_done[KELVANE_STREAM_BANK0 + b], 0u);
      bh->nand_reported[b] = 0;
    }
  }
}

// The overrides, then the active timing set and the part's operation
// times into the registers.
void program_timing(struct vortel_channel *ch) {
  kelvane_nand_timing_overrides(ch);
  kelvane_nand_timing_program(ch);
}

// The soft-ECC corrections buffer, allocated again when its size
// changed; 0 or -12.
int soft_ecc_buffer(struct vortel_channel *ch) {
  kelvane_chan_cfg *c = kelvane_chan_cfg_of(ch);
  // Sized by the correction strength: 40 correctable bits need 1320 words. Strength 0 needs no
  // buffer. One of the right size is kept and just zeroed again.
  const uint32_t words = c->ecc.correctable * 33;
  if (c->soft_ecc && c->soft_ecc_words != words) {
    kvlx_vfree(c->soft_ecc, c->soft_ecc_words * sizeof(uint64_t));
    c->soft_ecc = nullptr;
    c->soft_ecc_words = 0;
  }
  if (!c->soft_ecc && words) {
    c->soft_ecc = static_cast<uint64_t *>(kvlx_vmalloc(words * sizeof(uint64_t)));
    if (!c->soft_ecc) {
      kvlx_print("<3>vlxerr %s: out of memory allocating soft_ecc_corrections.\n", bus(ch));
      return -12;
    }
    c->soft_ecc_words = words;
  }
  if (c->soft_ecc) kvlx_memset(c->soft_ecc, 0, c->soft_ecc_words * sizeof(uint64_t));
  return 0;
}

void fixed_registers(struct vortel_channel *ch) {
  wr(ch, 0xC20, 0);
  wr(ch, 0x320, kFixedF7);
  wr(ch, 0x324, kFixedF7);
  wr(ch, 0x328, kFixedF3);
  wr(ch, 0x32C, kFixedF3);
  kelvane_set_config_word(ch, 0x90);
  wr(ch, 0x358, 0);
  wr(ch, 0x35C, 0x0000FF0F);
  wr(ch, 0x1700, 0);
  for (uint32_t r = 0x1704; r <= 0x1720; r += 4) wr(ch, r, 0);
}

// Everything after the ECC set-up up to the geometry; a failure is
// returned to kelvane_channel_configure, which cleans up.
int configure_after_ecc(struct vortel_channel *ch) {
  kelvane_chan_cfg *c = kelvane_chan_cfg_of(ch);
  kelvane_nand_cfg *nc = kelvane_nand_cfg_of(ch);
  // Follows the counter clearing in presets, so that the card and the back half both start from
  // zero.
  wr(ch, 0x1540, 0);
  if (int rc = soft_ecc_buffer(ch)) return rc;
  ch->fail_queue = 0;
  kvlx_set_bit(VORTEL_FQ_QUEUE, &ch->fail_queue);
  kelvane_ecc_mode_apply(ch);
  wr(ch, 0x80, 0);
  kvlx_udelay(1000);
  kelvane_chan_powercut(ch);
  fixed_registers(ch);
  if (int rc = kelvane_chan_read_hw(ch)) return rc;
  // Discovery relies on this layout for its bank enable mask, its pad count and a clean fail
  // bitmap.
  kelvane_chan_layout(ch);
  const uint32_t first = rd(ch, kBusStatus);
  // Bit 31 of this second read decides; the first read only supplies the value in the message.
  if (!(rd(ch, kBusStatus) >> 31 & 1)) {
    kvlx_print("<6>vlxinf %s: Nand DCM not locked (%d)...exiting\n", bus(ch), int(first >> 31));
    return -4096;
  }
  int n = kelvane_chan_discover(ch, c->controllers);
  if (n < 0) return n;
  if (uint32_t(n) > c->bank_limit) {
    kvlx_print("<6>vlxinf %s: limiting to %d banks instead of %d\n", bus(ch), int(c->bank_limit), n);
    n = int(c->bank_limit);
  }
  kvlx_clear_bit(VORTEL_CF_BANK_PROBE, &ch->flags);
  if (n == 0) {
    kvlx_print("<3>vlxerr %s: Failed to successfully initialize any banks\n", bus(ch));
    return -4096;
  }
  kelvane_seed_generator_start(ch, kvlx_get_seconds());
  // The hooks and the page group are cleared before identification, so that nothing chosen for an
  // earlier part stays in force.
  ch->nand.page_row_hook = nullptr;
  ch->nand.block_hook = nullptr;
  nc->page_group = 0;
  kelvane_nand_timing_defaults(ch);
  uint8_t id[5];
  // nand_id holds the canonical ID that kelvane_bank_validate stored.
  for (int i = 0; i < 5; i++) id[i] = nc->nand_id[i];
  if (int rc = kelvane_nand_identify(ch, id)) return rc;
  // The second programming in a run: the first used the defaults, because the part was still
  // unknown.
  program_timing(ch);
  kvlx_udelay(1000);
  wr(ch, 0x198, 0);
  return kelvane_chan_derive(ch, uint32_t(n));
}

}  // namespace

// Can be called repeatedly, as the soft-ECC pointer and the slot table are cleared once freed.
void kelvane_chan_config_release(struct vortel_channel *ch) {
  kelvane_chan_cfg *c = kelvane_chan_cfg_of(ch);
  if (c->soft_ecc) kvlx_vfree(c->soft_ecc, c->soft_ecc_words * sizeof(uint64_t));
  c->soft_ecc = nullptr;
  c->soft_ecc_words = 0;
  kelvane_eq_free(ch);
  free_page_slot_table(ch);
  kelvane_channel_free_tables(ch);
}

int kelvane_channel_configure(struct vortel_channel *ch) {
  presets(ch);
  kelvane_nand_timing_defaults(ch);
  kelvane_nand_optime_select(ch, 0);
  // Default timing goes to the card first, since the chips have to be reset and read before their
  // own timing can be chosen.
  program_timing(ch);
  kelvane_csr_write_block(dev_of(ch)->csr.block4000, 0x24, uint32_t(tintr_hw_wait));
  kvlx_udelay(1000);
  const uint32_t status = rd(ch, kBusStatus);
  // Checked before this run allocates anything, so the return needs no release.
  if (!(status >> 3 & 1)) {
    kvlx_print("<3>vlxerr %s: Power Good signal invalid : PG=0x%08x PGR1=0x%08x\n", bus(ch), 0u, status >> 16 & 1);
    return -4096;
  }
  if (int rc = kelvane_chan_ecc_setup(ch)) {
    kvlx_print("<3>vlxerr %s: cannot initialize ECC.\n", bus(ch));
    kelvane_channel_free_tables(ch);
    return rc;
  }
  const int rc = configure_after_ecc(ch);
  if (rc != 0) {
    // Nothing the failed configuration set up outlives it, and the
    // interrupt path fails the channel again on pad failures.
    kvlx_clear_bit(VORTEL_CF_BANK_PROBE, &ch->flags);
    kelvane_chan_config_release(ch);
  } else if (ch->backhalf != nullptr) {
    // Handed over only after a full success, when the geometry is final.
    kelvane_bh_take_config(ch->backhalf);
    // A failed read is retried with each data pad rebuilt through the
    // parity pad in turn: a channel configured with a parity pad can.
    ch->backhalf->read_retry = ch->geometry.parity_pads != 0;
  }
  return rc;
}
