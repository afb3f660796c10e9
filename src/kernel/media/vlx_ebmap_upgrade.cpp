// Older media: the older LEB map (detection, reading back its pad failures,
// carrying them into the new map), the older erase-block headers (erase
// counts and old usage figures) and the 11-bit software ECC.
#include "media/vlx_ebmap_upgrade.h"

#include "engine/kelvane_addr.h"
#include "engine/vlx_bch_codes.h"
#include "engine/vlx_ecc.h"
#include "engine/vlx_mac.h"
#include "engine/vortel_channel.h"
#include "engine/vlx_chan_fail.h"
#include "media/kelvane_csr.h"
#include "media/kelvane_device.h"
#include "media/kelvane_eq.h"
#include "media/kelvane_nv.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "media/kelvane_media_ops.h"
#include "media/kelvane_pipeline.h"

namespace {

constexpr uint64_t kRawRead = 4096;      // read flags of the probe
constexpr uint64_t kOldRead = 0x40000;   // read flags of old-media reads
constexpr uint32_t kPads = VLX_UPGRADE_PAD_WORDS * 32;  // pads of an erase block's mask

const char *bus(vortel_channel *ch) { return vortel_channel_bus_name(ch); }

uint64_t get(const uint8_t *p, uint32_t bytes) { return kelvane_nv_get(p, bytes); }

int media_read(vortel_channel *ch, uint16_t eb, uint16_t page, uint32_t off, uint8_t *buf, uint32_t len,
               uint64_t flags) {
  if (ch->ebmap == nullptr || ch->ebmap->media == nullptr) return -22;
  // The card transfers whole chunks: a stretch that is not one is read
  // whole into a bounce buffer and the wanted bytes copied out.
  const uint32_t unit = ch->geometry.ecc_chunk_size;
  if (unit == 0 || (off % unit == 0 && len % unit == 0))
    return ch->ebmap->media->read(ch, eb, page, off, buf, len, flags);
  const uint32_t start = off / unit * unit;
  const uint32_t bytes = (off + len - start + unit - 1) / unit * unit;
  uint8_t *bounce = static_cast<uint8_t *>(kvlx_vmalloc(bytes));
  if (bounce == nullptr) return -12;
  const int rc = ch->ebmap->media->read(ch, eb, page, start, bounce, bytes, flags);
  if (rc == 0 || rc == VLX_ERR_READ_RETRY) kvlx_memcpy(buf, bounce + (off - start), len);
  kvlx_vfree(bounce, bytes);
  return rc;
}

bool all_ff(const uint8_t *p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (p[i] != 0xff) return false;
  return true;
}

// Descrambles bytes that lie at byte offset `offset` of the block with the
// keystream words of (seed + word index) & 0x7fff.
void descramble(uint16_t seed, uint8_t *buf, uint32_t len, uint32_t offset) {
  for (uint32_t i = 0; i < len; i++) {
    const uint32_t p = offset + i;
    const uint64_t ks = vlx_mac_keystream(uint16_t((seed + p / 8) & 0x7fff));
    buf[i] ^= uint8_t(ks >> (8 * (p % 8)));
  }
}

void probe(vortel_channel *ch, uint16_t eb) {
  ch->upgrade_ecc_kind = VLX_UPGRADE_ECC_HW;
  // Transfers go through the DMA path: the buffer comes from the heap.
  uint8_t *chunk = static_cast<uint8_t *>(kvlx_malloc(VLX_UPGRADE_CHUNK));
  if (chunk == nullptr) return;
  int rc = media_read(ch, eb, 0, 0, chunk, VLX_UPGRADE_CHUNK, kRawRead);
  if ((rc == 0 || rc == VLX_ERR_READ_RETRY) && vlx_upgrade_correct_chunk(ch, chunk) >= 0 &&
      !all_ff(chunk, VLX_UPGRADE_CHUNK_DATA)) {
    ch->upgrade_ecc_kind = VLX_UPGRADE_ECC_11BIT;
    kvlx_print("<6>vlxinf %s: Upgrade: Detected 11bit ECC media via probe of EB %u.\n", bus(ch), unsigned(eb));
  }
  kvlx_free(chunk, VLX_UPGRADE_CHUNK);
}

// Reads the scramble word and marker of page 0: 1 with the seed set on the
// block when the marker is there, 0 without it, or the read's error.
int set_seed_from_marker(vortel_channel *ch, uint16_t eb) {
  uint8_t *head = static_cast<uint8_t *>(kvlx_malloc(64));
  if (head == nullptr) return -12;
  const int rc = vlx_upgrade_read_old(ch, eb, head, 64, 0);
  const uint64_t s = get(head, 8), marker = get(head + 8, 8);
  kvlx_free(head, 64);
  if (rc != 0) return rc;
  if (((s != 0 ? ~s : 0) ^ marker) != VLX_UPGRADE_MARKER) return 0;
  kelvane_eq_set_eb(ch, eb, s != 0 ? uint16_t((s & 0x7fff) | 0x8000) : 0, 0);
  return 1;
}

void mark_pad(uint32_t *table, uint32_t eb, uint32_t pad) {
  table[eb * VLX_UPGRADE_PAD_WORDS + pad / 32] |= 1u << (pad % 32);
}

// Marks the pads one replacement action record names; items whose pad or
// erase block lies outside the map are reported and skipped.
void replacement_record(vortel_channel *ch, uint32_t *table, const uint8_t *rec, uint32_t size) {
  const kelvane_channel_geometry &g = ch->geometry;
  const uint32_t ebs = ch->ebmap->num_ebs, planes = g.planes != 0 ? g.planes : 1;
  const uint32_t chips = kPads;
  const uint32_t type_kind = uint32_t(get(rec, 4)) & 0xffffff;
  if (type_kind == 1 || type_kind == 2) {
    const uint32_t item = type_kind == 1 ? 8 : 4;
    const uint32_t count = uint32_t(get(rec + 10, 4));
    for (uint32_t i = 0; i < count && 14 + (i + 1) * item <= size; i++) {
      const uint8_t *it = rec + 14 + i * item;
      const uint32_t pad = uint32_t(get(it, 2)), eb = uint32_t(get(it + 2, 2)) / planes;
      if (pad >= chips || eb >= ebs) {
        kvlx_print("<3>vlxerr %s: invalid chip %u in replacement action record.\n", bus(ch), pad);
        continue;
      }
      mark_pad(table, eb, pad);
    }
  } else if (type_kind == 3) {
    const uint32_t count = uint32_t(get(rec + 8, 4));
    for (uint32_t i = 0; i < count && 12 + (i + 1) * 6 <= size; i++) {
      const uint8_t *it = rec + 12 + i * 6;
      const uint32_t pad = uint32_t(get(it, 2)), banks = uint32_t(get(it + 2, 2)) & 0xff;
      if (pad >= g.total_pads) {
        kvlx_print("<3>vlxerr %s: invalid chip %u in replacement action record.\n", bus(ch), pad);
        continue;
      }
      for (uint32_t b = 0; b < g.banks && b < KELVANE_MAX_BANKS; b++) {
        if (!(banks & (1u << b))) continue;
        for (uint32_t p = 0; p < planes; p++) {
          const uint32_t n = b * planes * g.total_pads + p * g.total_pads + pad;
          if (n >= chips) continue;
          for (uint32_t e = 0; e < ebs; e++) mark_pad(table, e, n);
        }
      }
    }
  }
}

// Raw mode for reading an 11-bit map: the card's ECC off and its
// scramblers bypassed, the channel's chunks the 11-bit codewords with no
// parity of the card's, so that a page read returns every raw byte of the
// page (its codewords whole) through the engine's ordinary reads. What the
// configuration had set is kept here and written back after.
constexpr uint32_t kRegReset = 0x084;
constexpr uint32_t kRegEccMode = 0x41C;
constexpr uint32_t kRegScrambleW = 0x424, kRegScrambleR = 0x434;
constexpr uint32_t kEccOn = 4, kScrambleBypass = 3;

struct raw_mode {
  uint32_t chunk, chunk_raw, parity, correctable, hw_correction;
};

void csr_write(vortel_channel *ch, uint32_t reg, uint32_t v) {
  kelvane_csr_write(&kelvane_channel_device(ch)->csr, reg, v);
}

// The banks of erase block eb laid out again for the channel's chunks.
void recompute_block(vortel_channel *ch, uint16_t eb) {
  vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
  if (e == nullptr) return;
  for (uint32_t b = 0; b < ch->geometry.banks && b < KELVANE_MAX_BANKS; b++) vlx_ebmap_bank_capacity_compute(ch, e, eb, b);
}

// A channel without a register window (no card behind it) has nothing to
// switch: its pages already come raw.
void enter_raw_mode(vortel_channel *ch, uint16_t eb, raw_mode *saved) {
  kelvane_channel_geometry &g = ch->geometry;
  *saved = raw_mode{g.ecc_chunk_size, g.ecc_chunk_size_raw, g.ecc_parity_bytes, g.ecc_correctable,
                    g.ecc_hw_correction};
  if (ch->csr == nullptr) return;
  csr_write(ch, kRegScrambleW, kScrambleBypass);
  csr_write(ch, kRegScrambleR, kScrambleBypass);
  csr_write(ch, kRegEccMode, 0);
  g.ecc_chunk_size = g.ecc_chunk_size_raw = VLX_UPGRADE_CHUNK;
  g.ecc_parity_bytes = 0;
  g.ecc_correctable = g.ecc_hw_correction = 0;
  recompute_block(ch, eb);
}

// The reset pulse, the configuration's values back and a restart of the
// channel: 0, or the restart's failure (the channel has failed then).
int leave_raw_mode(vortel_channel *ch, uint16_t eb, const raw_mode *saved) {
  if (ch->csr == nullptr) return 0;
  // The pulse's widths are the card's timing, held as delays: the load
  // runs in the bring-up, which waits on nothing else meanwhile.
  csr_write(ch, kRegReset, 1);
  kvlx_udelay(10000);
  csr_write(ch, kRegReset, 0);
  kvlx_udelay(10000);
  kelvane_channel_geometry &g = ch->geometry;
  g.ecc_chunk_size = saved->chunk;
  g.ecc_chunk_size_raw = saved->chunk_raw;
  g.ecc_parity_bytes = saved->parity;
  g.ecc_correctable = saved->correctable;
  g.ecc_hw_correction = saved->hw_correction;
  csr_write(ch, kRegEccMode, kEccOn);
  const uint32_t scramble = ch->scrambler_on ? 4 : 0;
  csr_write(ch, kRegScrambleW, scramble);
  csr_write(ch, kRegScrambleR, scramble);
  recompute_block(ch, eb);
  return kelvane_channel_restart(ch);
}

}  // namespace

// --- Engine -------------------------------------------------------------------

int vlx_upgrade_init(vortel_channel *ch) {
  if (ch->upgrade_ecc != nullptr) return 0;
  ch->upgrade_ecc = vlx_ecc_engine_create(&vlx_bch_1913_1792);
  return ch->upgrade_ecc != nullptr ? 0 : -1;
}

void vlx_upgrade_free(vortel_channel *ch) {
  if (ch->upgrade_ecc != nullptr) vlx_ecc_engine_free(ch->upgrade_ecc);
  ch->upgrade_ecc = nullptr;
  if (ch->upgrade_failures != nullptr)
    kvlx_vfree(ch->upgrade_failures, size_t(ch->geometry.num_erase_blocks) * VLX_UPGRADE_PAD_WORDS * 4);
  ch->upgrade_failures = nullptr;
}

int vlx_upgrade_correct_chunk(vortel_channel *ch, uint8_t *chunk) {
  if (ch->upgrade_ecc == nullptr) return -1;
  uint16_t pos[16];
  for (uint16_t &p : pos) p = 0xffff;
  const int n = vlx_ecc_engine_check(ch->upgrade_ecc, chunk, pos);
  if (n < 0) return n;
  // A position outside the chunk (a root in the shortened part of the
  // code) is no correction of this chunk.
  for (int i = 0; i < n; i++)
    if (pos[i] >= VLX_UPGRADE_CHUNK * 8) return -1;
  for (int i = 0; i < n; i++) chunk[pos[i] / 8] ^= uint8_t(1u << (pos[i] % 8));
  return n;
}

// --- Old-media reads ------------------------------------------------------------

int vlx_upgrade_read_old(vortel_channel *ch, uint16_t eb, uint8_t *buf, uint32_t len, uint32_t offset) {
  if (ch->upgrade_ecc_kind == VLX_UPGRADE_ECC_UNKNOWN) probe(ch, eb);
  int rc;
  if (ch->upgrade_ecc_kind == VLX_UPGRADE_ECC_11BIT) {
    if (offset + len > 2 * VLX_UPGRADE_CHUNK_DATA) return -22;
    uint8_t *raw = static_cast<uint8_t *>(kvlx_malloc(2 * VLX_UPGRADE_CHUNK));
    if (raw == nullptr) {
      kvlx_print("<3>vlxerr %s: Upgrade: Error allocating memory for 11bit reads\n", bus(ch));
      return -12;
    }
    rc = media_read(ch, eb, 0, 0, raw, 2 * VLX_UPGRADE_CHUNK, kOldRead);
    // The card's ECC knows no 11-bit codewords: it finds them uncorrectable
    // and hands them over as read, which is what is corrected here.
    if (rc == VLX_ERR_READ_RETRY) rc = 0;
    for (uint32_t h = 0; rc == 0 && h < 2; h++) {
      const int c = vlx_upgrade_correct_chunk(ch, raw + h * VLX_UPGRADE_CHUNK);
      if (c < 0) rc = c;
    }
    if (rc == 0) {
      // The data parts of both chunks, back to back.
      kvlx_memmove(raw + VLX_UPGRADE_CHUNK_DATA, raw + VLX_UPGRADE_CHUNK, VLX_UPGRADE_CHUNK_DATA);
      kvlx_memcpy(buf, raw + offset, len);
    }
    kvlx_free(raw, 2 * VLX_UPGRADE_CHUNK);
  } else {
    rc = media_read(ch, eb, 0, offset, buf, len, kOldRead);
  }
  if (rc != 0) return rc;
  const uint16_t seed = kelvane_eq_get_eb(ch, eb);
  if (seed != 0) descramble(seed, buf, len, offset);
  return 0;
}

// --- Old map ------------------------------------------------------------------------

int vlx_upgrade_find_old_map(vortel_channel *ch, uint16_t eb, uint8_t *page_buf, uint32_t *revision) {
  const int marker = set_seed_from_marker(ch, eb);
  if (marker < 0) return marker;
  const int rc = marker ? vlx_upgrade_read_old(ch, eb, page_buf, 352, 64) : vlx_upgrade_read_old(ch, eb, page_buf, 288, 0);
  const uint16_t seed = kelvane_eq_get_eb(ch, eb);
  if (marker) kelvane_eq_set_eb(ch, eb, 0, 0);
  if (rc != 0) return rc;
  const uint64_t magic = get(page_buf, 8);
  if (magic != VLX_UPGRADE_MAGIC_A && magic != VLX_UPGRADE_MAGIC_B) return -22;
  const uint32_t rev = uint32_t(get(page_buf + 8, 4));
  const uint32_t primary = uint32_t(get(page_buf + 12, 4)), shadow = uint32_t(get(page_buf + 16, 4));
  if (primary != eb && shadow != eb) return -22;
  ch->ebmap_upgrade_pending = 1;
  ch->upgrade_revision = rev;
  if (revision != nullptr) *revision = rev;
  kvlx_print("<6>vlxinf %s: Upgrade: Found old LEB map revision %u in EB %u.\n", bus(ch), rev, unsigned(eb));
  // The reading back wants the seed the block was written with.
  ch->upgrade_seed = seed;
  return 0;
}

int vlx_upgrade_process_old_map(vortel_channel *ch, uint16_t eb, uint16_t seed) {
  const kelvane_channel_geometry &g = ch->geometry;
  const uint32_t align = g.ecc_align_unit != 0 ? g.ecc_align_unit : 8;
  const uint32_t pad_bytes = g.raw_page_size != 0 ? g.raw_page_size : 4096;
  const uint32_t planes = g.planes != 0 ? g.planes : 1;
  const size_t buf_bytes = size_t(pad_bytes) * (g.data_pads != 0 ? g.data_pads : 1) * planes + align +
                           VLX_UPGRADE_MAX_RECORD;
  const size_t table_bytes = size_t(g.num_erase_blocks) * VLX_UPGRADE_PAD_WORDS * 4;
  if (ch->upgrade_failures != nullptr) {
    kvlx_vfree(ch->upgrade_failures, table_bytes);
    ch->upgrade_failures = nullptr;
  }
  uint8_t *buf = static_cast<uint8_t *>(kvlx_vmalloc(buf_bytes));
  uint32_t *table = static_cast<uint32_t *>(kvlx_vmalloc(table_bytes != 0 ? table_bytes : 4));
  if (buf == nullptr || table == nullptr) {
    if (buf != nullptr) kvlx_vfree(buf, buf_bytes);
    if (table != nullptr) kvlx_vfree(table, table_bytes != 0 ? table_bytes : 4);
    return -12;
  }
  kvlx_memset(table, 0, table_bytes);
  const bool eleven = ch->upgrade_ecc_kind == VLX_UPGRADE_ECC_11BIT;
  raw_mode saved{};
  if (eleven) {
    kvlx_print("<6>vlxinf %s: entering raw mode for LEB map recovery. This may take several minutes.\n", bus(ch));
    enter_raw_mode(ch, eb, &saved);
  } else {
    kelvane_eq_set_eb(ch, eb, seed, 0);
  }
  int rc = 0;
  bool done = false;
  uint32_t carry = 0;  // bytes of an incomplete record carried into the next page
  uint8_t *carried = buf;
  const uint32_t pages = g.page_slots;
  for (uint32_t page = 1; page < pages && rc == 0 && !done; page++) {
    const uint32_t bank = g.banks != 0 ? page % g.banks : 0;
    const uint32_t raw = vlx_ebmap_bank_raw_bytes(ch, eb, bank);
    // The carried bytes sit just below an aligned start for the page.
    const uint32_t start = (carry + align - 1) / align * align;
    if (carry != 0 && carried != buf + start - carry) kvlx_memmove(buf + start - carry, carried, carry);
    uint8_t *at = buf + start;
    uint32_t got;
    if (eleven) {
      const uint32_t chunks = raw / VLX_UPGRADE_CHUNK;
      const uint32_t len = chunks * VLX_UPGRADE_CHUNK;
      if (start + len > buf_bytes) {
        rc = -22;
        break;
      }
      kvlx_print("<6>vlxinf %s: reading old LEB map page %u/%u...\n", bus(ch), page, pages - 1);
      rc = media_read(ch, eb, uint16_t(page), 0, at, len, kRawRead);
      if (rc == 0)
        for (uint32_t c = 0; c < chunks; c++) {
          uint8_t *ck = at + c * VLX_UPGRADE_CHUNK;
          if (vlx_upgrade_correct_chunk(ch, ck) < 0) {
            kvlx_print("<3>vlxerr %s: old LEB map page %u:%u uncorrectable @ offset %u.\n", bus(ch), page, c,
                       c * VLX_UPGRADE_CHUNK);
            rc = -14;
            break;
          }
          kvlx_memmove(at + c * VLX_UPGRADE_CHUNK_DATA, ck, VLX_UPGRADE_CHUNK_DATA);
        }
      got = chunks * VLX_UPGRADE_CHUNK_DATA;
    } else {
      got = vlx_ebmap_bank_data_bytes(ch, eb, bank);
      if (start + got > buf_bytes) {
        rc = -22;
        break;
      }
      rc = media_read(ch, eb, uint16_t(page), 0, at, got, kOldRead);
    }
    if (rc != 0) {
      if (rc != -14)
        kvlx_print("<3>vlxerr %s: %s: cannot read page %u of old LEB map: %d.\n", bus(ch),
                   "upgrade_process_old_leb_map", page, rc);
      break;
    }
    // Records of this page, the carried one first.
    uint8_t *p = buf + start - carry;
    uint8_t *end = at + got;
    carry = 0;
    while (p < end) {
      const uint32_t left = uint32_t(end - p);
      if (left < 4) {
        carry = left;
        break;
      }
      const uint32_t type = uint32_t(get(p, 4));
      if (type == VLX_UPGRADE_REC_END) {
        done = true;
        break;
      }
      if (type == VLX_UPGRADE_REC_PAGE_END) break;
      if (left < 8) {
        carry = left;
        break;
      }
      const uint32_t size = uint32_t(get(p + 4, 4));
      if (size < 8) {
        kvlx_print("<3>vlxerr %s: old media event log contains impossibly small entity.\n", bus(ch));
        rc = -22;
        break;
      }
      if (size > VLX_UPGRADE_MAX_RECORD) {
        kvlx_print("<3>vlxerr %s: old media event log contains impossibly large entity.\n", bus(ch));
        rc = -22;
        break;
      }
      if (size > left) {
        carry = left;
        break;
      }
      if ((type >> 24) == 1) replacement_record(ch, table, p, size);
      p += size;
    }
    carried = p;
  }
  int restart = 0;
  if (eleven) {
    kvlx_print("<6>vlxinf %s: resetting after LEB map recovery...\n", bus(ch));
    restart = leave_raw_mode(ch, eb, &saved);
  } else {
    kelvane_eq_set_eb(ch, eb, 0, 0);
  }
  kvlx_vfree(buf, buf_bytes);
  if (rc != 0) {
    kvlx_print("<3>vlxerr %s: could not recover old LEB map. Formatting may result in unusable device.\n", bus(ch));
    kvlx_vfree(table, table_bytes != 0 ? table_bytes : 4);
    return rc;
  }
  // A channel that did not come back from raw mode has failed; what was
  // read back is kept for the format.
  ch->upgrade_failures = table;
  if (restart != 0) return restart;
  kvlx_print("<6>vlxinf %s: old LEB map recovered successfully.\n", bus(ch));
  return 0;
}

int vlx_ebmap_upgrade_write(vortel_channel *ch) {
  if (ch->ebmap == nullptr) return -22;
  vlx_ebmap_reset(ch);
  uint32_t *table = ch->upgrade_failures;
  if (table != nullptr) {
    const uint32_t ebs = ch->ebmap->num_ebs;
    bool failed = false;
    vlx_mel_event *ev = static_cast<vlx_mel_event *>(kvlx_malloc(sizeof(vlx_mel_event)));
    if (ev == nullptr) failed = true;
    for (uint32_t eb = 0; ev != nullptr && eb < ebs; eb++) {
      const uint32_t *mask = table + size_t(eb) * VLX_UPGRADE_PAD_WORDS;
      bool any = false;
      for (uint32_t w = 0; w < VLX_UPGRADE_PAD_WORDS; w++) any = any || mask[w] != 0;
      if (!any) continue;
      kvlx_memset(ev, 0, sizeof(*ev));
      ev->eb = eb;
      ev->kind = 5;
      for (uint32_t pad = 0; pad < kPads; pad++) {
        const uint16_t v = (mask[pad / 32] >> (pad % 32)) & 1 ? uint16_t(eb) : uint16_t(0xffff);
        kvlx_memcpy(ev->payload + 2 * pad, &v, 2);
      }
      ev->erase_count = -1;
      kvlx_memcpy(ev->text[0], "upgrade", 7);
      kvlx_memcpy(ev->text[1], "preserved", 8);
      if (vlx_mel_apply_event(ch, ev) < 0) {
        kvlx_print("<3>vlxerr %s: cannot write upgraded LEB map.\n", bus(ch));
        failed = true;
      }
    }
    if (ev != nullptr) kvlx_free(ev, sizeof(*ev));
    kvlx_vfree(table, size_t(ch->geometry.num_erase_blocks) * VLX_UPGRADE_PAD_WORDS * 4);
    ch->upgrade_failures = nullptr;
    if (!failed) kvlx_print("<6>vlxinf %s: wrote preserved LEB map.\n", bus(ch));
  }
  const int rc = vlx_ebmap_write_locked(ch, 1);
  if (rc == 0) ch->ebmap_upgrade_pending = 0;
  return rc;
}

// --- Old NV data -------------------------------------------------------------------------

namespace {

// Reads the 248 bytes of an old erase-block header (page bytes 64 to 311)
// with the block's seed when its marker asks for one.
int read_old_header(vortel_channel *ch, uint16_t eb, uint8_t *h) {
  const int marker = set_seed_from_marker(ch, eb);
  if (marker < 0) return marker;
  const int rc = vlx_upgrade_read_old(ch, eb, h, 248, 64);
  if (marker) kelvane_eq_set_eb(ch, eb, 0, 0);
  return rc;
}

// Field at page offset `off` of a header read from byte 64.
uint64_t hf(const uint8_t *h, uint32_t off, uint32_t bytes) { return get(h + off - 64, bytes); }

}  // namespace

int vlx_upgrade_scan_nv(vortel_channel *ch, vlx_upgrade_nv_usage *out) {
  if (ch->ebmap == nullptr) return VLX_UPGRADE_NO_NV;
  if (ch->ebmap_dirty) vlx_ebmap_reset(ch);
  kvlx_print("<6>vlxinf %s: Upgrade: Scanning for old NV data...\n", bus(ch));
  uint8_t *h = static_cast<uint8_t *>(kvlx_malloc(248));
  if (h == nullptr) {
    kvlx_print("<3>vlxerr %s: Upgrade: Error allocating memory for old NV data buffer\n", bus(ch));
    return -12;
  }
  const uint32_t ebs = ch->ebmap->num_ebs;
  uint32_t last = 0;
  for (uint32_t eb = ebs; eb-- > 0;)
    if (vlx_ebmap_eb_is_good(ch, eb)) {
      last = eb;
      break;
    }
  uint64_t best = 0, sum = 0, count = 0;
  int source = -1;
  uint32_t layout = 0;
  for (uint32_t eb = 0; eb < last; eb++) {
    if (!vlx_ebmap_eb_is_good(ch, eb)) continue;
    if (ch->eb_info != nullptr) ch->eb_info[eb].erase_count = 0xffffffffu;
    if (read_old_header(ch, uint16_t(eb), h) != 0) continue;
    if (h[0] != VLX_UPGRADE_EB_HEADER || hf(h, 68, 4) != eb) continue;
    const uint32_t version = uint32_t(hf(h, 66, 2));
    const uint32_t nv = uint32_t(hf(h, 154, 4));
    const uint32_t lay = nv & 0xff;
    const uint64_t seq = hf(h, 158, 8);
    if (version > 3 && (nv >> 8) == 0xc0ffee && (lay == 1 || lay >= 3) && seq > best && seq != ~0ull &&
        hf(h, 182, 8) <= KELVANE_NV_BYTE_LIMIT && hf(h, 190, 8) <= KELVANE_NV_BYTE_LIMIT &&
        hf(h, 198, 8) <= KELVANE_NV_BYTE_LIMIT && (lay < 4 || hf(h, 218, 4) < 16)) {
      best = seq;
      source = int(eb);
      layout = lay;
    }
    const uint32_t ec = uint32_t(hf(h, 76, 4));
    if (ch->eb_info != nullptr) ch->eb_info[eb].erase_count = ec;
    kelvane_eq_eb_reset(ch, uint16_t(eb));
    sum += ec;
    count++;
    if (version > 1023 && (hf(h, 72, 4) & 4) && ch->geometry.mapped_out_pages != 0 && ch->eb_info != nullptr) {
      ch->eb_info[eb].flags |= KELVANE_EB_REDUCED_PAGES;
      kelvane_eb_capacity_reset(ch, uint16_t(eb));
    }
  }
  const uint32_t avg = count != 0 ? uint32_t(sum / count) : 0;
  kvlx_print("<6>vlxinf %s: Upgrade: Average erase count is %d\n", bus(ch), int(avg));
  if (ch->eb_info != nullptr)
    for (uint32_t eb = 0; eb < last; eb++)
      if (ch->eb_info[eb].erase_count == 0xffffffffu) ch->eb_info[eb].erase_count = avg;
  int rc = VLX_UPGRADE_NO_NV;
  if (source < 0) {
    kvlx_print("<3>vlxerr %s: Upgrade: No old NV data available\n", bus(ch));
  } else {
    kvlx_print("<6>vlxinf %s: Upgrade: Retrieving old NV data from block %d\n", bus(ch), source);
    if (read_old_header(ch, uint16_t(source), h) != 0) {
      kvlx_print("<3>vlxerr %s: Upgrade: Error reading old NV data\n", bus(ch));
    } else if (layout == 2) {
      kvlx_print("<3>vlxerr %s: Upgrade: Old NV data version problem\n", bus(ch));
    } else {
      *out = vlx_upgrade_nv_usage{};
      out->origin = hf(h, 166, 8);
      out->update = hf(h, 174, 8);
      out->phys_written = hf(h, 182, 8);
      out->log_written = hf(h, 190, 8);
      out->phys_read = hf(h, 198, 8);
      if (layout >= 3) {
        out->log_read = hf(h, 206, 8);
        out->attach_secs = uint32_t(hf(h, 214, 4));
        out->target = hf(h, 222, 8);
        out->first_use = hf(h, 230, 8);
      }
      rc = 0;
    }
  }
  kvlx_free(h, 248);
  return rc;
}

int vlx_upgrade_attach_gate(vortel_nand_device *dev) {
  if (!dev->channel.ebmap_upgrade_pending) return 0;
  kvlx_print("<6>vlxinf %s: Upgrade: attach disabled.\n", dev->bus_name);
  dev->attach_disabled = 1;
  dev->upgrade_in_progress = 1;
  return 1;
}
