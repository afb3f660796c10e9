/*
 * Finds out which banks and pads of a channel answer and cuts the channel's geometry down to them.
 * kelvane_chan_discover owns the run: it allocates a record, has kelvane_bank_discover fill it
 * from the hardware, passes it to kelvane_bank_validate and frees it. The back half's fail bitmap
 * links the steps: probing takes pads with clear bits as present, and validation sets more bits
 * for blank or foreign IDs. Validation comes last because it lowers total_pads and picks the
 * module layout from the result.
 */
#include "media/kelvane_bank_discover.h"

#include "engine/kelvane_regs.h"
#include "engine/vlx_backhalf.h"
#include "engine/vlx_intr.h"
#include "engine/vortel_channel.h"
#include "media/kelvane_csr.h"
#include "media/kelvane_device.h"
#include "media/kelvane_nand.h"
#include "media/kelvane_nand_bus.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_params.h"

namespace {

uint32_t rd(struct vortel_channel *ch, uint32_t reg) { return kelvane_csr_read(&kelvane_channel_device(ch)->csr, reg); }
void wr(struct vortel_channel *ch, uint32_t reg, uint32_t v) {
  kelvane_csr_write(&kelvane_channel_device(ch)->csr, reg, v);
}
const char *bus(struct vortel_channel *ch) { return vortel_channel_bus_name(ch); }

constexpr uint32_t kBusWait = 0x0A4;
constexpr uint32_t kResetWord = 0x07CFFFF2;

// Gives -1 for 0, so that adding 1 turns an empty mask into a count of 0; the builtin has no
// defined result for 0.
int highest_bit(uint32_t v) { return v ? 31 - __builtin_clz(v) : -1; }
// A bank takes planes x total_pads bits. With 1 plane and 8 pads, pad 3 of bank 2 is bit 3 + 8 x 2
// = 19.
uint32_t bad_index(struct vortel_channel *ch, uint32_t bank, uint32_t pad) {
  const uint32_t planes = ch->geometry.planes ? ch->geometry.planes : 1;
  return pad + planes * ch->geometry.total_pads * bank;
}
bool ids_agree(const kelvane_bank_record *r, uint32_t b, uint32_t k, uint32_t m) {
  for (int i = 0; i < 5; i++)
    if (r->id[b][i][k] != r->id[b][i][m]) return false;
  return true;
}

// Resets bank b through the command ring and collects its completion by
// running the interrupt handling directly: true when it completed.
bool reset_bank(struct vortel_channel *ch, kelvane_backhalf *bh, uint32_t b) {
  const uint32_t s = KELVANE_STREAM_BANK0 + b;
  vortel_spin_lock_irqsave(&ch->queues.issue_lock);
  kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_NAND_SELECT0, 0xFFFFFFFF);
  // Counted before the reset command goes out, so that the wait below cannot compare against a
  // count that lacks this reset and succeed too early.
  kelvane_count_issued(bh, s, 1);
  vortel_spin_unlock_irqrestore(&ch->queues.issue_lock);
  vortel_spin_lock_irqsave(&ch->queues.issue_lock);
  // The bank number fills the top four bits: bank 2 sends 0x27CFFFF2.
  kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_NAND_CMD, b << 28 | kResetWord);
  kelvane_cmd_ring_doorbell(bh);
  vortel_spin_unlock_irqrestore(&ch->queues.issue_lock);
  bh->bank_status[b] = -1;
  kvlx_udelay(1000);
  // With the 1 ms above, a silent bank costs about 12 ms plus the polling itself before it is
  // given up.
  for (int i = 0; i < 1100; i++) {
    // The line's interrupt thread may be draining the ring right now, the
    // reset's completion with it: each turn looks at the ring itself.
    kelvane_error_interrupt_poll(ch);
    if (kelvane_seq24_reached(KVLX_LOAD(&bh->hw_done[s]), bh->hw_issued[s])) return true;
    kvlx_udelay(10);
  }
  return false;
}

}  // namespace

// Answers false without a back half or for an index past the bitmap, so a pad that cannot be
// tracked counts as good.
bool kelvane_bad_pad(struct vortel_channel *ch, uint32_t bank, uint32_t pad) {
  kelvane_backhalf *bh = ch->backhalf;
  const uint32_t i = bad_index(ch, bank, pad);
  return bh && i / 32 < KELVANE_FAIL_BITMAP_WORDS && (bh->fail_bitmap[i / 32] >> (i % 32) & 1);
}

void kelvane_bad_pad_set(struct vortel_channel *ch, uint32_t bank, uint32_t pad) {
  kelvane_backhalf *bh = ch->backhalf;
  const uint32_t i = bad_index(ch, bank, pad);
  if (bh && i / 32 < KELVANE_FAIL_BITMAP_WORDS) bh->fail_bitmap[i / 32] |= 1u << (i % 32);
}

void kelvane_bank_discover(struct vortel_channel *ch, struct kelvane_bank_record *rec) {
  kvlx_memset(rec, 0, sizeof(*rec));
  kelvane_backhalf *bh = ch->backhalf;
  // Failure bits left from an earlier probe would hide pads from this one, since present is read
  // from this bitmap after each reset.
  if (bh) kvlx_memset(bh->fail_bitmap, 0, sizeof(bh->fail_bitmap));
  rec->banks_probed = kelvane_chan_cfg_of(ch)->banks_enabled;
  rec->pads_probed = ch->geometry.total_pads;
  uint32_t hz = rd(ch, 0x1234);
  if (hz == 0) hz = KELVANE_DEFAULT_BUS_HZ;
  // This is 2.2 ms in bus clocks, rounded up: 100 MHz gives 220000. The product needs 64 bits.
  const uint32_t wait = uint32_t((uint64_t(hz) * 2200000 + 999999999) / 1000000000);
  for (uint32_t b = 0; b < rec->banks_probed && b < KELVANE_CFG_MAX_BANKS; b++) {
    rec->canonical[b] = -1;
    const uint32_t saved = rd(ch, kBusWait);
    wr(ch, kBusWait, wait);
    const bool done = bh && reset_bank(ch, bh, b);
    // Restored before the result is looked at, so that a timed-out bank does not leave the long
    // wait behind.
    wr(ch, kBusWait, saved);
    if (!done) {
      rec->banks_timed_out |= 1u << b;
      continue;
    }
    for (uint32_t k = 0; k < rec->pads_probed; k++)
      if (!kelvane_bad_pad(ch, b, k)) rec->present[b] |= 1u << k;
    if (!rec->present[b]) continue;
    rec->banks_present |= 1u << b;
    kelvane_nand_direct_access(ch, 1);
    // 0x70 is READ STATUS and 0x90 below is READ ID; each gets its own span of direct access and
    // 10 ms before data is read.
    kelvane_nand_cmd_cycle(ch, b + 1, 0x70);
    kvlx_udelay(10000);
    kelvane_nand_read_cycle(ch, b + 1);
    for (uint32_t k = 0; k < rec->pads_probed; k++) rec->status[b][k] = kelvane_nand_read_pad(ch, k);
    kelvane_nand_direct_access(ch, 0);
    kelvane_nand_direct_access(ch, 1);
    kelvane_nand_cmd_cycle(ch, b + 1, 0x90);
    kelvane_nand_addr_cycle(ch, b + 1, 0x00);
    kvlx_udelay(10000);
    // One read cycle brings one ID byte from all pads, so each row comes from a single cycle.
    for (int i = 0; i < 8; i++) {
      kelvane_nand_read_cycle(ch, b + 1);
      for (uint32_t k = 0; k < rec->pads_probed; k++) rec->id[b][i][k] = kelvane_nand_read_pad(ch, k);
    }
    kelvane_nand_direct_access(ch, 0);
  }
  kelvane_bank_summarise(ch, rec);
  for (uint32_t b = 0; b < rec->banks_probed && b < KELVANE_CFG_MAX_BANKS; b++)
    if (!(rec->banks_timed_out >> b & 1) && !rec->present[b])
      kvlx_print("<6>vlxinf %s: Physical bank %u absent: reset failed.\n", bus(ch), b);
}

void kelvane_bank_summarise(struct vortel_channel *ch, struct kelvane_bank_record *r) {
  const uint32_t banks = r->banks_probed < KELVANE_CFG_MAX_BANKS ? r->banks_probed : KELVANE_CFG_MAX_BANKS;
  const uint32_t pads = r->pads_probed < KELVANE_CFG_MAX_PADS ? r->pads_probed : KELVANE_CFG_MAX_PADS;
  for (uint32_t b = 0; b < banks; b++) {
    for (uint32_t k = 0; k < pads; k++) {
      for (int i = 0; i < 8; i++)
        if (r->id[b][i][k] != 0x00 && r->id[b][i][k] != 0xFF) {
          r->with_id[b] |= 1u << k;
          break;
        }
      // Bit 7 of a NAND status is clear on a write-protected chip. Both values also have ready bit
      // 6 set, so a pad reading 0x00 is not taken for protected.
      if (r->status[b][k] == 0x40 || r->status[b][k] == 0x60) r->write_protected[b] |= 1u << k;
    }
    r->all_present |= r->present[b];
    r->all_with_id |= r->with_id[b];
    r->all_write_protected |= r->write_protected[b];
  }
  // Gaps are counted in: present pads 0, 1 and 3 give 4.
  r->pad_count = uint32_t(highest_bit(r->all_present) + 1);
  r->bank_count = uint32_t(highest_bit(r->banks_present) + 1);
  const int h = highest_bit(r->all_with_id);
  for (uint32_t b = 0; b < banks; b++) {
    r->canonical[b] = -1;
    // A candidate needs four pads above it, so a highest ID pad of 3 or less leaves the bank
    // without a canonical pad. If pads 0 to 7 are all good with one ID, pad 0 finds seven that
    // agree and is taken.
    if (h >= 4) {
      uint32_t c = 0;
      const uint32_t good = r->present[b] & r->with_id[b];
      for (int k = 0; k <= h - 4 && r->canonical[b] < 0; k++) {
        if (!(good >> k & 1)) continue;
        for (int m = k + 1; m <= h; m++)
          if ((good >> m & 1) && ids_agree(r, b, uint32_t(k), uint32_t(m))) c++;
        if (c > 3) r->canonical[b] = k;
      }
    }
    if (r->canonical[b] >= 0) {
      for (int d = 0; d <= h; d++)
        if (ids_agree(r, b, uint32_t(d), uint32_t(r->canonical[b]))) r->matching[b] |= 1u << d;
      r->all_matching |= r->matching[b];
    }
  }
  (void)ch;
}

int kelvane_bank_validate(struct vortel_channel *ch, struct kelvane_bank_record *r, uint32_t controllers) {
  kelvane_channel_geometry &g = ch->geometry;
  kelvane_nand_cfg *nc = kelvane_nand_cfg_of(ch);
  if (r->bank_count == 0) {
    kvlx_print("<3>vlxerr %s: Failed to successfully initialize any banks\n", bus(ch));
    return -4096;
  }
  // The two differ when a bank is missing in between: banks 0 and 2 give a count of 3 but only 2
  // set bits.
  if (uint32_t(__builtin_popcount(r->banks_present)) != r->bank_count) {
    kvlx_print("<3>vlxerr %s: Not all banks initialized\n", bus(ch));
    return -4096;
  }
  if (r->pad_count == 0) {
    kvlx_print("<3>vlxerr %s: Failed to successfully initialize any pads\n", bus(ch));
    return -4096;
  }
  const int h = highest_bit(r->all_with_id);
  if (r->all_write_protected & r->all_matching) {
    kvlx_print("<3>vlxerr %s: Some pads are write protected:\n", bus(ch));
    for (int k = 0; k <= h; k++)
      if ((r->all_write_protected & r->all_matching) >> k & 1)
        kvlx_print("<6>vlxinf %s:   pad %d is write protected\n", bus(ch), k);
    return -4096;
  }
  kvlx_memset(nc->nand_id, 0, sizeof(nc->nand_id));
  // Bank 0 sets the reference: its canonical ID is stored, and the pads of every bank are compared
  // with it below.
  if (r->canonical[0] < 0) {
    kvlx_print("<3>vlxerr %s: could not find canonical value across %d pads\n", bus(ch), int(r->pad_count));
    return -4096;
  }
  uint8_t canon[8];
  for (int i = 0; i < 8; i++) canon[i] = r->id[0][i][r->canonical[0]];
  for (int i = 0; i < 5; i++) nc->nand_id[i] = canon[i];
  // Lowered before the comparison, so that trailing pads absent in every bank are neither checked
  // nor marked.
  if (g.total_pads > r->pad_count) {
    g.total_pads = r->pad_count;
    g.data_pads = g.total_pads - g.parity_pads;
  }
  if ((g.total_pads == 10 || g.total_pads == 20 || g.total_pads == 30) && (nc->bank_ctrl & (1u << 10)))
    nc->bank_ctrl |= 1u << 12;
  // A controller count of 0 gives no layout: refused before the limit.
  if (controllers == 0) {
    kvlx_print("<3>vlxerr %s: Unsupported firmware configuration\n", bus(ch));
    return -4096;
  }
  uint32_t limit = g.total_pads;
  if (use_modules != -1) {
    if (use_modules < 1 || use_modules > 3) {
      kvlx_print("<3>vlxerr %s: Requested module count value (%d) is invalid\n", bus(ch), use_modules);
      return -22;
    }
    // Eight pads make a module, shared among the controllers: 2 modules give a limit of 16 for one
    // controller and 8 for two.
    limit = uint32_t(use_modules) * 8 / controllers;
  }
  int rc = 0;
  for (uint32_t b = 0; b < r->bank_count; b++)
    for (int i = 0; i < 5; i++)
      for (uint32_t k = 0; k < g.total_pads; k++) {
        // A match within the limit leaves the pad's bit as it is. A wrong byte other than 0x00 and
        // 0xFF fails the channel, but only after the loop, so that all such pads are logged. Blank
        // bytes and pads past the limit are just marked bad.
        const uint8_t v = r->id[b][i][k];
        if (k < limit && v == canon[i]) {
          if (!(r->present[b] >> k & 1))
            kvlx_print("<3>vlxerr %s: bad pad found: pad %d bank %d unexpected failure during reset\n", bus(ch),
                       int(k), int(b));
          continue;
        }
        if (k < limit && v != 0x00 && v != 0xFF) {
          kvlx_print("<3>vlxerr %s: bad pad found: pad %d bank %d byte %d exp: 0x%02x act: 0x%02x\n", bus(ch),
                     int(k), int(b), i, canon[i], v);
          rc = -1;
        }
        kelvane_bad_pad_set(ch, b, k);
      }
  if (rc) return rc;
  // Drops trailing pads that are bad in every bank. With 24 pads and a limit of 16, pads 16 to 23
  // are marked, top ends at 15 and total_pads becomes 16.
  if (g.module_width_pads >= g.total_pads) {
    int top = -1;
    for (uint32_t k = 0; k < g.total_pads; k++)
      for (uint32_t b = 0; b < r->bank_count; b++)
        if (!kelvane_bad_pad(ch, b, k)) top = int(k);
    g.total_pads = uint32_t(top + 1);
    g.data_pads = g.total_pads - g.parity_pads;
  }
  kelvane_chan_min_pads(ch);
  if (use_modules != -1 && limit > g.total_pads) {
    kvlx_print("<3>vlxerr %s: Requested %d nand modules, only %d nand modules installed.\n", bus(ch), use_modules,
               int(g.total_pads / 8));
    return -22;
  }
  rc = kelvane_chan_module_layout(ch, controllers);
  return rc ? rc : int(r->bank_count);
}

// Folds each pair of banks into a byte, the even bank in the low nibble. Over 8 pads, even 0x33
// and odd 0xCC give 0xC3: each bank has only half of the pads, the sign of 4 banks.
bool kelvane_four_bank_module(const struct kelvane_bank_record *r) {
  const uint32_t p = r->pad_count;
  for (uint32_t i = 0; 2 * i + 1 < r->bank_count && 2 * i + 1 < KELVANE_CFG_MAX_BANKS; i++) {
    const uint32_t even = r->present[2 * i], odd = r->present[2 * i + 1];
    uint32_t x = 0, y = 0;
    for (uint32_t s = 0; s + 4 < p; s += 5) x |= (even >> s & 0xF) | (odd >> s & 0xF) << 4;
    for (uint32_t s = 0; s + 3 < p; s += 4) y |= (even >> s & 0xF) | (odd >> s & 0xF) << 4;
    // The last test catches pads that alternate singly. Over 16 pads, even 0x5555 and odd 0xAAAA
    // give 0xA5 in groups of four, while groups of five shift the pattern and fill up to 0xFF.
    if (x == 0xC3 || y == 0xC3 || (x == 0xFF && y == 0xA5)) return true;
  }
  return false;
}

int kelvane_chan_discover(struct vortel_channel *ch, uint32_t controllers) {
  kelvane_chan_cfg *c = kelvane_chan_cfg_of(ch);
  kelvane_nand_cfg *nc = kelvane_nand_cfg_of(ch);
  auto *rec = static_cast<kelvane_bank_record *>(kvlx_malloc(sizeof(kelvane_bank_record)));
  if (!rec) {
    kvlx_print("<3>vlxerr %s: reset and configure channel: out of memory\n", bus(ch));
    return -12;
  }
  if (c->hw_banks == 8 && ch->geometry.banks_per_module == 8) {
    nc->bank_ctrl = 1u << 10;
    wr(ch, 0x120, nc->bank_ctrl);
    kelvane_bank_discover(ch, rec);
    // The first record was taken with eight banks enabled, so the smaller module needs the new
    // enable mask 0xF, a cleared control word and a full second probe.
    if (kelvane_four_bank_module(rec)) {
      ch->geometry.banks_per_module = ch->nand.banks_per_position = 4;
      c->banks_enabled = c->hw_banks < 4 ? c->hw_banks : 4;
      kelvane_chan_set_bank_count(ch, c->banks_enabled);
      wr(ch, 0x124, (1u << c->banks_enabled) - 1);
      nc->bank_ctrl = 0;
      wr(ch, 0x120, 0);
      kelvane_bank_discover(ch, rec);
    }
  } else {
    kelvane_bank_discover(ch, rec);
  }
  const int n = kelvane_bank_validate(ch, rec, controllers);
  kvlx_free(rec, sizeof(*rec));
  return n;
}

// A clear register bit selects a group of pads: with groups of 4, 0xFFFFFFFD selects pads 4 to 7
// and gives mask[0] = 0xF0.
void kelvane_get_pad_mask(struct vortel_channel *ch, uint8_t mask[60]) {
  kvlx_memset(mask, 0, 60);
  const uint32_t v = rd(ch, 0x1038);
  if (v == 0xFFFFFFFF) return;
  const uint32_t g = ch->geometry.pad_group_layout & 0xFF;
  const uint32_t t = ch->geometry.total_pads;
  if (g == 0) return;
  for (uint32_t i = 0; i < 32; i++) {
    if (v >> i & 1) continue;
    for (uint32_t k = i * g; k < (i + 1) * g && k < t && k < 480; k++) mask[k / 8] |= uint8_t(1u << (k % 8));
  }
}

// One pad selects its whole group, so the mask may grow; it is read back so that the caller sees
// the groups in force.
void kelvane_set_pad_mask(struct vortel_channel *ch, uint8_t mask[60]) {
  const uint32_t g = ch->geometry.pad_group_layout & 0xFF;
  const uint32_t shift = (ch->geometry.pad_group_layout >> 8) & 0xF;
  uint32_t w = 0xFFFFFFFF;
  for (uint32_t i = 0; i < ch->geometry.total_pads && i < 480 && g; i++)
    if (mask[i / 8] >> (i % 8) & 1) w &= ~(1u << (i / g));
  wr(ch, 0x1038, w | (w << shift));
  kelvane_get_pad_mask(ch, mask);
}
