// Usage and temperature history: initialisation and loading from the log's
// entries, sampling, stamping into the log's entries, queries, the record
// readers and the dump.
#include "media/kelvane_nv.h"

#include "engine/vlx_channel_state.h"
#include "engine/vortel_channel.h"
#include "media/kelvane_device.h"
#include "media/vlx_ebmap_upgrade.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "media/vlx_ftl_services.h"
#include "media/kelvane_media_ops.h"
#include "media/kelvane_pipeline.h"

// Keeps one channel's usage and temperature history as a block held in memory behind a copy of its
// log entry header. kelvane_nv_create fills the block from the newest valid copy in the log, from
// an older layout or with defaults, and only then sets ready, which the other calls test through
// valid_state. Sampling copies the live counters and temperatures into the block and may add a row
// to each of two tables. Stamping copies the block into an outgoing log entry and raises its
// sequence number, by which a later load picks the newest copy. Sampling, stamping, the record
// readers and the flag and target date calls work on the block under the state's spin lock.
uint32_t kelvane_nv_scan = 1;

namespace {

// buf mirrors one whole log entry, so the block starts behind the entry header. Offsets named
// KELVANE_NV_OFF_ count from here, while bare offsets into s->buf, such as 0xB0, count from the
// header.
uint8_t *block_of(kelvane_nv_state *s) { return s->buf + KELVANE_NV_ENTRY_HEADER; }

uint64_t get(const uint8_t *b, uint32_t off, uint32_t bytes) { return kelvane_nv_get(b + off, bytes); }
void put(uint8_t *b, uint32_t off, uint32_t bytes, uint64_t v) { kelvane_nv_put(b + off, bytes, v); }

// Works before ch->nv is set and for a history without a device, so the allocation failures in
// kelvane_nv_create can still name the channel.
const char *name_of(vortel_channel *ch) {
  if (ch != nullptr && ch->nv != nullptr && ch->nv->dev != nullptr) return ch->nv->dev->bus_name;
  return vortel_channel_bus_name(ch);
}

// The magic stands at both ends of the block and both words must match the current layout. Call it
// with the lock held, since kelvane_nv_history_set can replace the whole block.
bool valid_locked(kelvane_nv_state *s) {
  const uint8_t *b = block_of(s);
  return get(b, KELVANE_NV_OFF_MAGIC, 4) == KELVANE_NV_MAGIC && get(b, KELVANE_NV_OFF_TRAILER, 4) == KELVANE_NV_MAGIC;
}

// A history that has been initialised and carries the current layout.
kelvane_nv_state *valid_state(vortel_channel *ch) {
  // Tests the pointers and ready only, not the magic words; callers that depend on the layout also
  // call valid_locked once they hold the lock.
  kelvane_nv_state *s = ch != nullptr ? ch->nv : nullptr;
  if (s == nullptr || s->buf == nullptr || !s->ready) return nullptr;
  return s;
}

// Temperatures are stored as one signed byte, in whole degrees Celsius here. Without a device the
// reading is 0, which the tables can't tell from a real 0.
int8_t board_temp(kelvane_nv_state *s) {
  return s->dev != nullptr ? int8_t(kelvane_smp_board_temperature_c(s->dev)) : 0;
}
int8_t fpga_temp(kelvane_nv_state *s) {
  return s->dev != nullptr ? int8_t(KVLX_LOAD_RELAXED(&s->dev->thermal.last_temp)) : 0;
}

// Callers look at client_state or the data device's statistics only after this returns true.
bool data_device_client(vortel_channel *ch) { return KVLX_LOAD_ACQUIRE(&ch->client_kind) == 1; }

// Table layout of one of the two tables.
struct table {
  // Both tables share one row scheme that starts with a 4-byte time in seconds since the block's
  // origin. A usage row goes on with 8-byte totals: physical read at 4, logical written at 12,
  // physical written at 20. A temperature row has its period at 4, then FPGA maximum and average
  // at 8 and 9, and board maximum and average at 10 and 11.
  uint32_t cap_off, esize_off, count_off, entries_off, esize;
  bool temperature;
};
constexpr table kUsage = {KELVANE_NV_OFF_USAGE_CAP, KELVANE_NV_OFF_USAGE_ESIZE, KELVANE_NV_OFF_USAGE_COUNT,
                          KELVANE_NV_OFF_USAGE, KELVANE_NV_USAGE_ESIZE, false};
constexpr table kTemp = {KELVANE_NV_OFF_TEMP_CAP, KELVANE_NV_OFF_TEMP_ESIZE, KELVANE_NV_OFF_TEMP_COUNT,
                         KELVANE_NV_OFF_TEMP, KELVANE_NV_TEMP_ESIZE, true};

// Does no bounds check. Indexes must stay below the table's compiled-in capacity, which append,
// find_range and the dump loops each see to.
uint8_t *entry_at(uint8_t *b, const table &t, uint32_t i) { return b + t.entries_off + i * t.esize; }
uint32_t e_time(uint8_t *b, const table &t, uint32_t i) { return uint32_t(get(entry_at(b, t, i), 0, 4)); }
// Meaningful for temperature rows only; in a usage row these bytes are the low half of the
// physical read total.
uint32_t e_period(uint8_t *b, const table &t, uint32_t i) { return uint32_t(get(entry_at(b, t, i), 4, 4)); }
// Start of a temperature entry: its end less its period (its end when the
// period exceeds it).
uint32_t e_start(uint8_t *b, const table &t, uint32_t i) {
  // An end of 450 with a period of 150 gives 300. The clamp keeps the unsigned subtraction from
  // wrapping to a time far after the end.
  uint32_t end = e_time(b, t, i), p = e_period(b, t, i);
  return p > end ? end : end - p;
}

// Compaction of a full table: merges entries that lie closer than a gap,
// the gap growing five-fold per pass, until a quarter of the capacity is
// freed.
void compact(uint8_t *b, const table &t) {
  // Call with the lock held. Example with room for 8 and rows at 0, 300, 700, 900, 1600 and three
  // later ones: 300 merges into 0, 700 moves to slot 1 and 900 merges into it. That frees the
  // quarter of 2, so the walk stops at l = 4, the four unwalked rows move to slot 2 and the count
  // becomes 6.
  const uint32_t cap = uint32_t(get(b, t.cap_off, 2));
  uint32_t n = uint32_t(get(b, t.count_off, 2));
  // Below 4 the quarter would be 0 and there would be nothing to free, so such a table is left as
  // it is.
  if (cap < 4) return;
  const uint32_t quarter = cap / 4;
  uint32_t merged = 0;
  uint64_t gap = 600;
  while (merged < quarter) {
    // Only the oldest three quarters are walked, so the newest rows keep their full resolution.
    // When fewer than two rows are left to walk, no pair can merge and the loop must end even if
    // the quarter was not reached.
    const uint32_t K = 3 * n / 4;
    if (K <= 1) break;
    // k is the last row kept and l the row under test; slots between them are free, so rows can be
    // moved down in place.
    uint32_t k = 0, l = 1;
    for (; l < K && merged < quarter; l++) {
      uint8_t *ek = entry_at(b, t, k), *el = entry_at(b, t, l);
      if (!t.temperature) {
        // Usage rows hold running totals, so dropping the later one loses just an intermediate
        // reading. The subtraction is done in 64 bits: a row timed before the kept one gives a
        // huge difference and is not merged.
        if (uint64_t(e_time(b, t, l)) - e_time(b, t, k) < gap) {
          merged++;
          continue;
        }
      } else {
        const uint64_t pk = e_period(b, t, k), pl = e_period(b, t, l);
        // Temperature rows merge by their summed periods, not by the distance of their times,
        // because each row stands for a span.
        if (pk + pl < gap) {
          // The kept row takes the later end and both periods. Rows ending at 300 and 450 with
          // periods 100 and 150 become one ending at 450 with period 250, so the start stays at
          // 200.
          put(ek, 0, 4, get(el, 0, 4));
          put(ek, 4, 4, pk + pl);
          // Two passes, j = 0 for the FPGA pair and j = 2 for the board pair. The maximum stays
          // exact, but the average is the plain mean of the two averages, not weighted by period.
          for (uint32_t j = 0; j < 4; j += 2) {
            int8_t mk = int8_t(ek[8 + j]), ml = int8_t(el[8 + j]);
            int8_t ak = int8_t(ek[9 + j]), al = int8_t(el[9 + j]);
            ek[8 + j] = uint8_t(mk > ml ? mk : ml);
            ek[9 + j] = uint8_t(int8_t((int(ak) + int(al)) / 2));
          }
          merged++;
          continue;
        }
      }
      k++;
      // Until something has merged, k catches up with l and the row is already in place.
      // kvlx_memmove is used because the tail move below can overlap itself.
      if (k != l) kvlx_memmove(entry_at(b, t, k), el, t.esize);
    }
    // The unwalked tail moves down behind the kept entries.
    const uint32_t tail = n - l;
    if (tail != 0 && k + 1 != l) kvlx_memmove(entry_at(b, t, k + 1), entry_at(b, t, l), tail * t.esize);
    const uint32_t kept = k + 1 + tail;
    // Slots behind the new count are cleared so that no stale rows are left in the block that gets
    // stamped into the log.
    if (kept < n) kvlx_memset(entry_at(b, t, kept), 0, (n - kept) * t.esize);
    n = kept;
    put(b, t.count_off, 2, n);
    // The gap goes 600, 3000, 15000 and so on, so close rows are given up first and wide ones only
    // when that frees too little.
    if (merged < quarter) gap *= 5;
  }
}

// Appends a sample to a table unless its last entry is too close.
void append(vortel_channel *ch, uint8_t *b, const table &t, uint32_t now_t, uint32_t spacing,
            const uint8_t *prev_temps, const uint8_t *new_temps, const uint64_t *usage) {
  // Call with the lock held. Usage tables need the usage argument and temperature tables need both
  // temperature arrays; the arguments for the other kind are not touched and may be null.
  const uint32_t cap = uint32_t(get(b, t.cap_off, 2));
  uint32_t n = uint32_t(get(b, t.count_off, 2));
  if (n > cap) {
    if (t.temperature)
      kvlx_print("<3>vlxerr %s: Error, detected too many entries in temperature history table.\n", name_of(ch));
    else
      kvlx_print("<3>vlxerr %s: Error, detected too many entries in usage table.\n", name_of(ch));
    // A count above the capacity says nothing reliable about the rows, so the table starts again
    // as empty.
    n = 0;
    put(b, t.count_off, 2, 0);
  }
  // With a spacing of 55, a sample 55 seconds after the last row is dropped and one after 56
  // seconds is stored. An empty table takes any sample.
  if (n > 0 && now_t - e_time(b, t, n - 1) <= spacing) return;
  if (n == cap) {
    compact(b, t);
    // compact rewrites the count in the block, so the local copy has to be read again before it
    // picks the slot.
    n = uint32_t(get(b, t.count_off, 2));
  }
  // Never past the table's storage, whatever the count says.
  if (n >= (t.temperature ? KELVANE_NV_TEMP_CAP : KELVANE_NV_USAGE_CAP)) return;
  uint8_t *e = entry_at(b, t, n);
  put(e, 0, 4, now_t);
  if (!t.temperature) {
    // The order of usage[] fixes the row layout that kelvane_nv_history_read and kelvane_nv_dump
    // decode by offset; change all three together.
    put(e, 4, 8, usage[0]);
    put(e, 12, 8, usage[1]);
    put(e, 20, 8, usage[2]);
  } else {
    // A row covers the time since the previous row ended. The first row's period reaches back to
    // the origin, so its start works out as 0.
    const uint32_t prev_end = n > 0 ? e_time(b, t, n - 1) : 0;
    put(e, 4, 4, now_t - prev_end);
    for (int j = 0; j < 2; j++) {
      // Combines the last two samples, which need not be the last two rows, as sampling stores the
      // current temperatures even when no row is added. Values 40 and 45 give a maximum of 45 and
      // an average of 42.
      const int p = int8_t(prev_temps[j]), v = int8_t(new_temps[j]);
      e[8 + 2 * j] = uint8_t(int8_t(p > v ? p : v));
      e[9 + 2 * j] = uint8_t(int8_t((p + v) >> 1));
    }
  }
  // The count is raised last, once the row is complete.
  put(b, t.count_off, 2, n + 1);
}

// Sampling with the lock held.
void sample_locked(vortel_channel *ch, kelvane_nv_state *s, uint8_t save) {
  // The caller has checked valid_locked. The header fields are refreshed first because the rows
  // appended at the end are built from them.
  uint8_t *b = block_of(s);
  put(b, KELVANE_NV_OFF_PHYS_WRITTEN, 8, KVLX_LOAD(&ch->bytes_written));
  put(b, KELVANE_NV_OFF_PHYS_READ, 8, KVLX_LOAD(&ch->bytes_read));
  // The previous temperatures must be taken before the next lines overwrite them; append needs
  // both sets, FPGA first and board second.
  const uint8_t prev[2] = {b[KELVANE_NV_OFF_FPGA_TEMP], b[KELVANE_NV_OFF_BOARD_TEMP]};
  b[KELVANE_NV_OFF_FPGA_TEMP] = uint8_t(fpga_temp(s));
  b[KELVANE_NV_OFF_BOARD_TEMP] = uint8_t(board_temp(s));
  const uint8_t cur[2] = {b[KELVANE_NV_OFF_FPGA_TEMP], b[KELVANE_NV_OFF_BOARD_TEMP]};
  uint32_t flags = uint32_t(get(b, KELVANE_NV_OFF_FLAGS, 4));
  // The saved flag is added only to a history that is marked fresh, and the fresh flag stays set
  // beside it.
  if (save && (flags & KELVANE_NV_FLAG_FRESH)) put(b, KELVANE_NV_OFF_FLAGS, 4, flags | KELVANE_NV_FLAG_SAVED);
  if (data_device_client(ch)) {
    const int32_t cs = KVLX_LOAD(&ch->client_state.state);
    // While detaching, the physical total also includes what vlx_ftl_log_data_bytes reports. It is
    // added to the value just copied from the channel, so repeated samples do not pile it up.
    if (cs == VLX_CLIENT_DETACHING) {
      put(b, KELVANE_NV_OFF_PHYS_WRITTEN, 8, get(b, KELVANE_NV_OFF_PHYS_WRITTEN, 8) + vlx_ftl_log_data_bytes(ch));
    } else if (cs == VLX_CLIENT_ATTACHED) {
      uint64_t lw = 0, lr = 0;
      // If the read fails, the logical totals of the last good sample stay in place.
      if (vlx_data_device_stats_read(ch, &lw, &lr) == 0) {
        put(b, KELVANE_NV_OFF_LOG_WRITTEN, 8, lw);
        put(b, KELVANE_NV_OFF_LOG_READ, 8, lr);
      }
      // Continues the stored total: a base of 1000 seconds, attached at second 50 and sampled at
      // second 80, gives 1030. The 32-bit difference stays right if the seconds counter wraps in
      // between.
      put(b, KELVANE_NV_OFF_ATTACH_SECS, 4, s->attach_base + (uint32_t(kvlx_get_seconds()) - s->attach_start));
    }
  }
  const uint64_t now = vortel_getwallclocktime();
  put(b, KELVANE_NV_OFF_UPDATE, 8, now);
  // Row times are 32-bit seconds since the origin, which keeps rows small; readers add the origin
  // back.
  const uint32_t t = uint32_t(now - get(b, KELVANE_NV_OFF_ORIGIN, 8));
  const uint64_t usage[3] = {get(b, KELVANE_NV_OFF_PHYS_READ, 8), get(b, KELVANE_NV_OFF_LOG_WRITTEN, 8),
                             get(b, KELVANE_NV_OFF_PHYS_WRITTEN, 8)};
  append(ch, b, kUsage, t, 55, nullptr, nullptr, usage);
  append(ch, b, kTemp, t, 25, prev, cur, nullptr);
}

uint64_t default_target_of(kelvane_nv_state *s, uint64_t first_use) {
  // The target is the first use plus the device's lifespan, for example 10 days adding 864000
  // seconds. An unknown device or a lifespan of 0 gives three years.
  const uint16_t days = s->dev != nullptr ? s->dev->mid.lifespan_days : 0;
  return days != 0 ? first_use + uint64_t(days) * 86400u : first_use + KELVANE_NV_THREE_YEARS;
}

void reset_block(vortel_channel *ch, uint8_t *b) {
  // Clearing everything also empties both tables and zeroes the flags, first use and target date.
  // kelvane_nv_create fills in the last two afterwards.
  kvlx_memset(b, 0, KELVANE_NV_BLOCK_BYTES);
  const uint64_t now = vortel_getwallclocktime();
  put(b, KELVANE_NV_OFF_MAGIC, 4, KELVANE_NV_MAGIC);
  put(b, KELVANE_NV_OFF_TRAILER, 4, KELVANE_NV_MAGIC);
  // Starts at 1. Each stamp writes the current number and then raises it.
  put(b, KELVANE_NV_OFF_SEQ, 8, 1);
  put(b, KELVANE_NV_OFF_HEADER_SIZE, 4, KELVANE_NV_HEADER_SIZE);
  put(b, KELVANE_NV_OFF_PHYS_WRITTEN, 8, KVLX_LOAD(&ch->bytes_written));
  put(b, KELVANE_NV_OFF_PHYS_READ, 8, KVLX_LOAD(&ch->bytes_read));
  put(b, KELVANE_NV_OFF_ORIGIN, 8, now);
  put(b, KELVANE_NV_OFF_UPDATE, 8, now);
  put(b, KELVANE_NV_OFF_USAGE_CAP, 2, KELVANE_NV_USAGE_CAP);
  put(b, KELVANE_NV_OFF_USAGE_ESIZE, 2, KELVANE_NV_USAGE_ESIZE);
  put(b, KELVANE_NV_OFF_TEMP_CAP, 2, KELVANE_NV_TEMP_CAP);
  put(b, KELVANE_NV_OFF_TEMP_ESIZE, 2, KELVANE_NV_TEMP_ESIZE);
}

// The table fields that a block of the first layout lacks, at their
// defaults (empty tables).
void table_defaults(uint8_t *b) {
  // Leaves the row counts alone: kelvane_nv_load has cleared the block from 0x34 on just before
  // the call.
  put(b, KELVANE_NV_OFF_HEADER_SIZE, 4, KELVANE_NV_HEADER_SIZE);
  put(b, KELVANE_NV_OFF_USAGE_CAP, 2, KELVANE_NV_USAGE_CAP);
  put(b, KELVANE_NV_OFF_USAGE_ESIZE, 2, KELVANE_NV_USAGE_ESIZE);
  put(b, KELVANE_NV_OFF_TEMP_CAP, 2, KELVANE_NV_TEMP_CAP);
  put(b, KELVANE_NV_OFF_TEMP_ESIZE, 2, KELVANE_NV_TEMP_ESIZE);
}

}  // namespace

// --- Initialisation and loading ----------------------------------------------

int kelvane_nv_is_valid(vortel_channel *ch) {
  kelvane_nv_state *s = ch != nullptr ? ch->nv : nullptr;
  if (s == nullptr || s->buf == nullptr || !s->ready) return 0;
  vortel_spin_lock_irqsave(&s->lock);
  const bool v = valid_locked(s);
  vortel_spin_unlock_irqrestore(&s->lock);
  return v ? 1 : 0;
}

// Judges a block from the log or from a caller before it is used, without needing a channel or
// lock. Returns 1 if acceptable. Fields are tested only when the magic says that the layout has
// them.
int kelvane_nv_block_check(const uint8_t *b) {
  const uint32_t m = uint32_t(get(b, KELVANE_NV_OFF_MAGIC, 4));
  const uint32_t e = uint32_t(get(b, KELVANE_NV_OFF_TRAILER, 4));
  // Only the upper 24 bits must match; the low byte may differ between layouts, and the
  // comparisons below use it to order them.
  if ((m >> 8) != (KELVANE_NV_MAGIC >> 8)) return 0;
  // All ones can't be a usable sequence number, as the next one would wrap to 0 and lose against
  // every other copy.
  if (get(b, KELVANE_NV_OFF_SEQ, 8) == ~0ull) return 0;
  if (get(b, KELVANE_NV_OFF_PHYS_WRITTEN, 8) > KELVANE_NV_BYTE_LIMIT) return 0;
  if (get(b, KELVANE_NV_OFF_LOG_WRITTEN, 8) > KELVANE_NV_BYTE_LIMIT) return 0;
  if (get(b, KELVANE_NV_OFF_PHYS_READ, 8) > KELVANE_NV_BYTE_LIMIT) return 0;
  if (m > KELVANE_NV_MAGIC_V2 && get(b, KELVANE_NV_OFF_LOG_READ, 8) > KELVANE_NV_BYTE_LIMIT) return 0;
  // Just the low four flag bits may be set in layouts newer than the third.
  if (m > KELVANE_NV_MAGIC_V3 && (get(b, KELVANE_NV_OFF_FLAGS, 4) & ~0xFull) != 0) return 0;
  if (m > KELVANE_NV_MAGIC_V2 && e > KELVANE_NV_MAGIC_V2) {
    const uint64_t ucap = get(b, KELVANE_NV_OFF_USAGE_CAP, 2), tcap = get(b, KELVANE_NV_OFF_TEMP_CAP, 2);
    if (get(b, KELVANE_NV_OFF_USAGE_COUNT, 2) > ucap || get(b, KELVANE_NV_OFF_TEMP_COUNT, 2) > tcap) return 0;
    // A block that claims larger tables or other entry sizes would make
    // sampling write past the block.
    if (ucap > KELVANE_NV_USAGE_CAP || tcap > KELVANE_NV_TEMP_CAP) return 0;
    if (get(b, KELVANE_NV_OFF_USAGE_ESIZE, 2) != KELVANE_NV_USAGE_ESIZE) return 0;
    if (get(b, KELVANE_NV_OFF_TEMP_ESIZE, 2) != KELVANE_NV_TEMP_ESIZE) return 0;
    if (get(b, KELVANE_NV_OFF_HEADER_SIZE, 4) != KELVANE_NV_HEADER_SIZE) return 0;
  }
  return 1;
}

// Resets the block but leaves the entry header in front of it. Does nothing before the buffer
// exists.
void kelvane_nv_defaults(vortel_channel *ch) {
  if (ch->nv != nullptr && ch->nv->buf != nullptr) reset_block(ch, block_of(ch->nv));
}

uint64_t kelvane_nv_default_target(vortel_channel *ch) {
  if (ch->nv == nullptr || ch->nv->buf == nullptr) return 0;
  return default_target_of(ch->nv, get(block_of(ch->nv), KELVANE_NV_OFF_FIRST_USE, 8));
}

// Scans the log twice over: first every usable erase block to find the copy with the highest
// sequence, then that one again to read it. Returns 0 with the block filled, -2 if none was found
// or read, -12 without memory. Runs inside kelvane_nv_create before the lock exists, so it takes
// none.
int kelvane_nv_load(vortel_channel *ch) {
  kelvane_nv_state *s = ch->nv;
  kvlx_memset(s->buf, 0, KELVANE_NV_ENTRY_BYTES);
  const uint32_t chunk = ch->geometry.ecc_chunk_size != 0 ? ch->geometry.ecc_chunk_size : 4096;
  // The entry size rounded up to whole chunks, plus one chunk. An entry of 5000 bytes with
  // 4096-byte chunks would give 3 chunks, 12288 bytes.
  const uint32_t rbytes = chunk * ((KELVANE_NV_ENTRY_BYTES + chunk - 1) / chunk + 1);
  uint8_t *rbuf = static_cast<uint8_t *>(kvlx_vmalloc(rbytes));
  if (rbuf == nullptr) {
    kvlx_print("<3>vlxerr %s: Error allocating memory for NV data buffer\n", name_of(ch));
    return -12;
  }
  const int missing = ch->ebmap_dirty ? 1 : 0;
  if (missing) {
    if (!ch->split_pending)
      kvlx_print("<6>vlxinf %s: No leb map for NV data scan. Be patient; expect several parity substitution "
                 "messages.\n",
                 name_of(ch));
    // With no usable map the scan starts from a reset one, and the locate calls below are told
    // through VLX_LOCATE_NO_EBMAP.
    vlx_ebmap_reset(ch);
  }
  uint32_t last = 0;
  // Finds the highest good erase block, so the scan below need not run over bad ones at the end.
  // The test happens before the decrement, which lets the unsigned index reach 0 and stop.
  for (uint32_t eb = ch->geometry.num_erase_blocks; eb-- > 0;)
    if (vlx_ebmap_eb_is_good(ch, eb)) {
      last = eb;
      break;
    }
  uint64_t best_seq = 0;
  int have_best = 0;
  uint16_t best_eb = 0;
  for (uint32_t eb = 0; eb <= last; eb++) {
    if (vlx_ebmap_eb_status(ch, eb) != 0) continue;
    uint8_t *entry = nullptr;
    if (vlx_ftl_scan_locate_entry(ch, rbuf, uint16_t(eb), &entry, missing ? VLX_LOCATE_NO_EBMAP : 0) != 0 || entry == nullptr) continue;
    // Entries with 3 or less in the 16-bit field at 0x0A carry no block; kelvane_nv_stamp applies
    // the same test when writing.
    if (entry[0] != KELVANE_NV_ENTRY_TYPE || get(entry, 0x0A, 2) <= 3) continue;
    const uint8_t *blk = entry + KELVANE_NV_ENTRY_HEADER;
    const uint32_t m = uint32_t(get(blk, KELVANE_NV_OFF_MAGIC, 4));
    const uint32_t e = uint32_t(get(blk, KELVANE_NV_OFF_TRAILER, 4));
    const int checked = kelvane_nv_block_check(blk);
    // Either the first layout, or one newer than the second at both ends of the block. Blocks of
    // the second layout are never chosen.
    const bool candidate = m == KELVANE_NV_MAGIC_V1 || (m > KELVANE_NV_MAGIC_V2 && e > KELVANE_NV_MAGIC_V2);
    const uint64_t seq = get(blk, KELVANE_NV_OFF_SEQ, 8);
    // have_best lets a first candidate with sequence 0 win. On equal sequences the one found first
    // stays.
    if (candidate && checked && (!have_best || seq > best_seq)) {
      have_best = 1;
      best_seq = seq;
      best_eb = uint16_t(eb);
    }
    // The entry header of the newest log entry (its own log sequence)
    // becomes the buffer's; the block follows below.
    const uint64_t lseq = get(entry, 0xB0, 8), held = get(s->buf, 0xB0, 8);
    // held starts at 0 from the cleared buffer, so an entry with log sequence 0 is not taken. This
    // picks by log sequence and may choose another entry than best_eb; the block copied along with
    // it is replaced here on success or by reset_block in kelvane_nv_create.
    if (checked && lseq != ~0ull && lseq > held) kvlx_memcpy(s->buf, entry, KELVANE_NV_ENTRY_BYTES);
  }
  int rc = -2;
  if (have_best) {
    uint8_t *entry = nullptr;
    // rbuf is reused for every erase block, so the best entry is no longer in it and must be read
    // again.
    if (vlx_ftl_scan_locate_entry(ch, rbuf, best_eb, &entry, missing ? VLX_LOCATE_NO_EBMAP : 0) != 0 || entry == nullptr) {
      kvlx_print("<3>vlxerr %s: Error reading NV data\n", name_of(ch));
    } else {
      uint8_t *blk = entry + KELVANE_NV_ENTRY_HEADER;
      const uint32_t m = uint32_t(get(blk, KELVANE_NV_OFF_MAGIC, 4));
      const uint32_t e = uint32_t(get(blk, KELVANE_NV_OFF_TRAILER, 4));
      rc = 0;
      if (m == KELVANE_NV_MAGIC_V1) {
        // In the first layout nothing from 0x34 on is used, so it is cleared before the table
        // fields get their defaults.
        kvlx_memset(blk + 0x34, 0, KELVANE_NV_BLOCK_BYTES - 0x34);
        // The selection above already passed over these blocks, so this branch is taken only if
        // the second read gives different contents.
        table_defaults(blk);
      } else if (m <= KELVANE_NV_MAGIC_V2 || e <= KELVANE_NV_MAGIC_V2) {
        kvlx_print("<3>vlxerr %s: NV data version problem\n", name_of(ch));
        rc = -2;
      } else {
        // A history found in the log is no longer fresh, whatever flag it was stored with.
        put(blk, KELVANE_NV_OFF_FLAGS, 4, get(blk, KELVANE_NV_OFF_FLAGS, 4) & ~uint64_t(KELVANE_NV_FLAG_FRESH));
      }
      if (rc == 0) {
        // The block now has the current layout, so both magic words are raised; valid_locked would
        // refuse it otherwise.
        put(blk, KELVANE_NV_OFF_MAGIC, 4, KELVANE_NV_MAGIC);
        put(blk, KELVANE_NV_OFF_TRAILER, 4, KELVANE_NV_MAGIC);
        kvlx_memcpy(block_of(s), blk, KELVANE_NV_BLOCK_BYTES);
      }
    }
  }
  kvlx_vfree(rbuf, rbytes);
  return rc;
}

// Returns -12 only when the state itself can't be allocated. A failed scan is not an error: the
// history then starts from defaults and the result is 0.
int kelvane_nv_create(vortel_channel *ch, vortel_nand_device *dev, int scan) {
  auto *s = static_cast<kelvane_nv_state *>(kvlx_malloc(sizeof(kelvane_nv_state)));
  uint8_t *buf = static_cast<uint8_t *>(kvlx_vmalloc(KELVANE_NV_ENTRY_BYTES));
  if (s == nullptr || buf == nullptr) {
    if (s != nullptr) kvlx_free(s, sizeof(*s));
    if (buf != nullptr) kvlx_vfree(buf, KELVANE_NV_ENTRY_BYTES);
    kvlx_print("<3>vlxerr %s: Failed to allocate memory for NV data\n", name_of(ch));
    return -12;
  }
  kvlx_memset(s, 0, sizeof(*s));
  kvlx_memset(buf, 0, KELVANE_NV_ENTRY_BYTES);
  s->buf = buf;
  s->dev = dev;
  // Set before the scan because kelvane_nv_load and name_of reach the state through the channel.
  // valid_state still refuses it, as ready is 0.
  ch->nv = s;
  uint8_t *b = block_of(s);
  if (!scan) {
    kvlx_print("<6>vlxinf %s: Skipped NV data scan\n", name_of(ch));
    kvlx_print("<6>vlxinf %s: Init NV data\n", name_of(ch));
    reset_block(ch, b);
    // Marks a history that began without looking at the log. The default blocks set up after a
    // failed scan don't get this flag.
    put(b, KELVANE_NV_OFF_FLAGS, 4, KELVANE_NV_FLAG_FRESH);
  } else {
    int rc;
    int old_rc = 1;  // the old-layout scan did not run
    vlx_upgrade_nv_usage old{};
    // With kind 2 only the old-layout scan runs. Otherwise it is a fallback for when the normal
    // load fails and the upgrade check is on.
    if (ch->upgrade_ecc_kind == 2) {
      old_rc = vlx_upgrade_scan_nv(ch, &old);
      rc = old_rc;
    } else {
      rc = kelvane_nv_load(ch);
      if (rc != 0 && ch->ebmap_upgrade_check) {
        old_rc = vlx_upgrade_scan_nv(ch, &old);
        rc = old_rc;
      }
    }
    if (old_rc == 0) {
      ch->upgrade_old_stats = 1;
      // Provides the magic words, sequence and empty tables; the totals and dates from the old
      // layout are then laid over them.
      reset_block(ch, b);
      put(b, KELVANE_NV_OFF_ORIGIN, 8, old.origin);
      put(b, KELVANE_NV_OFF_UPDATE, 8, old.update);
      put(b, KELVANE_NV_OFF_PHYS_WRITTEN, 8, old.phys_written);
      put(b, KELVANE_NV_OFF_LOG_WRITTEN, 8, old.log_written);
      put(b, KELVANE_NV_OFF_PHYS_READ, 8, old.phys_read);
      put(b, KELVANE_NV_OFF_LOG_READ, 8, old.log_read);
      put(b, KELVANE_NV_OFF_TARGET, 8, old.target);
      put(b, KELVANE_NV_OFF_FIRST_USE, 8, old.first_use);
    }
    if (rc == 0) {
      // The block in memory carries the next number to write. If the newest stored copy has 41,
      // the first stamp writes 42 and so wins the next scan.
      put(b, KELVANE_NV_OFF_SEQ, 8, get(b, KELVANE_NV_OFF_SEQ, 8) + 1);
      // The engine may have counted already: the stored figures add to that.
      put(b, KELVANE_NV_OFF_PHYS_WRITTEN, 8,
          KVLX_ADD_FETCH(&ch->bytes_written, get(b, KELVANE_NV_OFF_PHYS_WRITTEN, 8)));
      put(b, KELVANE_NV_OFF_PHYS_READ, 8, KVLX_ADD_FETCH(&ch->bytes_read, get(b, KELVANE_NV_OFF_PHYS_READ, 8)));
    } else if (old_rc == 254) {
      kvlx_print("<6>vlxinf %s: Init NV data\n", name_of(ch));
      reset_block(ch, b);
    } else {
      if (!ch->split_pending) kvlx_print("<3>vlxerr %s: No NV data available\n", name_of(ch));
      kvlx_print("<6>vlxinf %s: Init NV data\n", name_of(ch));
      reset_block(ch, b);
    }
  }
  // Zero means the first use was never recorded, as after reset_block; it starts now. A block that
  // has a first use but no target gets one counted from that first use.
  if (get(b, KELVANE_NV_OFF_FIRST_USE, 8) == 0) {
    const uint64_t now = vortel_getwallclocktime();
    put(b, KELVANE_NV_OFF_FIRST_USE, 8, now);
    put(b, KELVANE_NV_OFF_TARGET, 8, default_target_of(s, now));
  } else if (get(b, KELVANE_NV_OFF_TARGET, 8) == 0) {
    put(b, KELVANE_NV_OFF_TARGET, 8, default_target_of(s, get(b, KELVANE_NV_OFF_FIRST_USE, 8)));
  }
  vortel_init_spin(&s->lock, "vlx_nv_data");
  // Must come last: from here on valid_state lets other calls in, and they need the lock and a
  // filled block.
  KVLX_STORE(&s->ready, 1u);
  return 0;
}

void kelvane_nv_destroy(vortel_channel *ch) {
  kelvane_nv_state *s = ch != nullptr ? ch->nv : nullptr;
  if (s == nullptr) return;
  // Detached from the channel before anything is freed, so later lookups through ch->nv find
  // nothing.
  ch->nv = nullptr;
  // ready also tells whether the lock was ever initialised.
  if (s->ready) vortel_destroy_spin(&s->lock);
  kvlx_vfree(s->buf, KELVANE_NV_ENTRY_BYTES);
  kvlx_free(s, sizeof(*s));
}

int kelvane_nv_init(vortel_nand_device *dev, int scan) { return kelvane_nv_create(&dev->channel, dev, scan); }
void kelvane_nv_free(vortel_nand_device *dev) { kelvane_nv_destroy(&dev->channel); }

// --- Sampling and stamping ------------------------------------------------------

void kelvane_nv_history_serialize(vortel_channel *ch, uint8_t save) {
  kelvane_nv_state *s = valid_state(ch);
  if (s == nullptr) return;
  vortel_spin_lock_irqsave(&s->lock);
  if (valid_locked(s)) sample_locked(ch, s, save);
  vortel_spin_unlock_irqrestore(&s->lock);
}

// Writes the block into an outgoing log entry. The totals are those of the last refresh; just the
// update time is renewed. A nonzero adopt also makes this entry's header the one that
// kelvane_nv_get_format_params reads.
void kelvane_nv_stamp(vortel_channel *ch, uint8_t *entry, int adopt) {
  if (get(entry, 0x0A, 2) <= 3) return;
  kelvane_nv_state *s = valid_state(ch);
  if (s == nullptr) return;
  vortel_spin_lock_irqsave(&s->lock);
  uint8_t *b = block_of(s);
  put(b, KELVANE_NV_OFF_UPDATE, 8, vortel_getwallclocktime());
  kvlx_memcpy(entry + KELVANE_NV_ENTRY_HEADER, b, KELVANE_NV_BLOCK_BYTES);
  if (adopt) kvlx_memcpy(s->buf, entry, KELVANE_NV_ENTRY_BYTES);
  // Must follow both copies. The entry has to carry the number before the raise, and adopting it
  // copies that number back over the block.
  put(b, KELVANE_NV_OFF_SEQ, 8, get(b, KELVANE_NV_OFF_SEQ, 8) + 1);
  vortel_spin_unlock_irqrestore(&s->lock);
}

// --- Block, usage, counters ------------------------------------------------------

int kelvane_nv_history_get(vortel_channel *ch, uint8_t *out) {
  // out must hold KELVANE_NV_BLOCK_BYTES. The call samples first, so reading the history may
  // itself add table rows. Sampling and copying take the lock separately.
  if (!kelvane_nv_is_valid(ch)) return -2;
  kelvane_nv_history_serialize(ch, 0);
  kelvane_nv_state *s = ch->nv;
  vortel_spin_lock_irqsave(&s->lock);
  kvlx_memcpy(out, block_of(s), KELVANE_NV_BLOCK_BYTES);
  vortel_spin_unlock_irqrestore(&s->lock);
  return 0;
}

int kelvane_nv_history_set(vortel_channel *ch, const uint8_t *block) {
  // Checked before the lock is taken, since the test only reads the caller's block.
  if (!kelvane_nv_block_check(block)) return -22;
  kelvane_nv_state *s = valid_state(ch);
  if (s == nullptr) {
    kvlx_print("<3>vlxerr %s: active history buffer null, skipped setting the new data.\n", name_of(ch));
    return -14;
  }
  vortel_spin_lock_irqsave(&s->lock);
  kvlx_memcpy(block_of(s), block, KELVANE_NV_BLOCK_BYTES);
  // The channel's counters must follow the new block, or the next sample would put the old totals
  // back into it.
  KVLX_STORE(&ch->bytes_written, get(block, KELVANE_NV_OFF_PHYS_WRITTEN, 8));
  KVLX_STORE(&ch->bytes_read, get(block, KELVANE_NV_OFF_PHYS_READ, 8));
  vortel_spin_unlock_irqrestore(&s->lock);
  return 0;
}

int kelvane_nv_get_usage(vortel_channel *ch, kelvane_nv_usage *out) {
  kelvane_nv_state *s = valid_state(ch);
  if (s == nullptr) return -1;
  vortel_spin_lock_irqsave(&s->lock);
  if (!valid_locked(s)) {
    vortel_spin_unlock_irqrestore(&s->lock);
    return -1;
  }
  uint8_t *b = block_of(s);
  // Brings the physical totals and attached time up to date without adding table rows. The logical
  // totals are those of the last sample.
  put(b, KELVANE_NV_OFF_PHYS_WRITTEN, 8, KVLX_LOAD(&ch->bytes_written));
  put(b, KELVANE_NV_OFF_PHYS_READ, 8, KVLX_LOAD(&ch->bytes_read));
  if (data_device_client(ch) && KVLX_LOAD(&ch->client_state.state) == VLX_CLIENT_ATTACHED)
    put(b, KELVANE_NV_OFF_ATTACH_SECS, 4, s->attach_base + (uint32_t(kvlx_get_seconds()) - s->attach_start));
  out->origin = get(b, KELVANE_NV_OFF_ORIGIN, 8);
  out->phys_written = get(b, KELVANE_NV_OFF_PHYS_WRITTEN, 8);
  out->log_written = get(b, KELVANE_NV_OFF_LOG_WRITTEN, 8);
  out->phys_read = get(b, KELVANE_NV_OFF_PHYS_READ, 8);
  out->log_read = get(b, KELVANE_NV_OFF_LOG_READ, 8);
  out->attach_secs = uint32_t(get(b, KELVANE_NV_OFF_ATTACH_SECS, 4));
  out->target = get(b, KELVANE_NV_OFF_TARGET, 8);
  out->first_use = get(b, KELVANE_NV_OFF_FIRST_USE, 8);
  vortel_spin_unlock_irqrestore(&s->lock);
  return 0;
}

void kelvane_nv_restore_counters(vortel_channel *ch) {
  kelvane_nv_state *s = valid_state(ch);
  // Acts only during attach, handing the stored logical totals to the client before samples in the
  // attached state read them back into the block.
  if (s == nullptr || !data_device_client(ch) || KVLX_LOAD(&ch->client_state.state) != VLX_CLIENT_ATTACHING) return;
  const uint8_t *b = block_of(s);
  vlx_data_device_stats_write(ch, get(b, KELVANE_NV_OFF_LOG_WRITTEN, 8), get(b, KELVANE_NV_OFF_LOG_READ, 8));
  // The pair that sampling uses to continue the attached time from its stored value.
  s->attach_base = uint32_t(get(b, KELVANE_NV_OFF_ATTACH_SECS, 4));
  s->attach_start = uint32_t(kvlx_get_seconds());
}

int kelvane_nv_get_format_params(vortel_channel *ch, uint8_t *out) {
  kelvane_nv_state *s = valid_state(ch);
  if (s == nullptr) return -1;
  // out must hold 48 bytes; those not filled below stay 0. Most values come from the entry header
  // that a load or an adopting stamp left in buf, so they are zero until one of these has
  // happened.
  kvlx_memset(out, 0, 48);
  vortel_spin_lock_irqsave(&s->lock);
  const uint8_t *h = s->buf;
  const uint32_t flags = uint32_t(get(block_of(s), KELVANE_NV_OFF_FLAGS, 4));
  kvlx_memcpy(out + 0x00, h + 0x0A, 2);
  kvlx_memcpy(out + 0x08, h + 0x88, 8);
  kvlx_memcpy(out + 0x10, h + 0x80, 4);
  kvlx_memcpy(out + 0x14, h + 0x70, 16);
  // Flag bit 2 goes to 0x24 and bit 1 to 0x25, in reverse order of the bits.
  out[0x24] = (flags >> 2) & 1;
  out[0x25] = (flags >> 1) & 1;
  out[0x26] = h[0xA9] & 1;
  out[0x27] = (h[0xA9] >> 2) & 1;
  out[0x28] = h[0x69];
  const uint16_t w = uint16_t(get(h, 0x6A, 2));
  out[0x29] = w & 1;
  out[0x2A] = (w >> 1) & 1;
  vortel_spin_unlock_irqrestore(&s->lock);
  return 0;
}

// --- Ranges and readers ------------------------------------------------------------

namespace {

// Finds the entries of table t in [S, E] (wall clock, 0 = the first or the
// last entry): their first and last index and the adjusted S and E; the
// count (0 when none).
uint32_t find_range(uint8_t *b, const table &t, uint64_t *S, uint64_t *E, uint32_t *first_out, uint32_t *last_out) {
  // Call with the lock held. With origin 1000, usage rows at 100, 200 and 300 and a range of 1150
  // to 1250, lo is 150 and hi 250. Only the row at 200 fits, so both ends become 1200 and the
  // count is 1. When nothing fits, *S and *E stay as they were.
  const uint32_t n = uint32_t(get(b, t.count_off, 2));
  const uint32_t cap = uint32_t(get(b, t.cap_off, 2));
  const uint32_t limit = t.temperature ? KELVANE_NV_TEMP_CAP : KELVANE_NV_USAGE_CAP;
  if (n == 0 || n > cap || n > limit) return 0;
  if (*S != 0 && *E != 0 && *S > *E) return 0;
  const uint64_t origin = get(b, KELVANE_NV_OFF_ORIGIN, 8);
  // A temperature row must lie wholly inside the range: its start is held against lo and its end
  // against hi. A usage row has a single time for both.
  auto lower = [&](uint32_t i) -> uint64_t { return t.temperature ? e_start(b, t, i) : e_time(b, t, i); };
  const uint64_t lo = *S != 0 ? (*S > origin ? *S - origin : 0) : lower(0);
  const uint64_t hi = *E != 0 ? (*E > origin ? *E - origin : 0) : e_time(b, t, n - 1);
  // Needed because hi is clamped to 0 for such an end and could still match a row at time 0.
  if (*E != 0 && *E < origin) return 0;
  uint32_t first = n;
  for (uint32_t i = 0; i < n; i++)
    if (lower(i) >= lo) {
      first = i;
      break;
    }
  if (first == n) return 0;
  uint32_t last = n;
  for (uint32_t i = n; i-- > first;)
    if (e_time(b, t, i) <= hi) {
      last = i;
      break;
    }
  if (last == n) return 0;
  *S = origin + lower(first);
  *E = origin + e_time(b, t, last);
  *first_out = first;
  *last_out = last;
  return last - first + 1;
}

const table *table_of_kind(int kind) { return kind >= 0 && kind <= 2 ? &kUsage : (kind <= 4 ? &kTemp : nullptr); }

}  // namespace

int kelvane_nv_history_header(vortel_channel *ch, kelvane_nv_query *q) {
  // Types here count from 1, with 1 to 3 for usage and 4 and 5 for temperature, whereas the record
  // readers count kinds from 0.
  if (q->type < 1 || q->type > 5) {
    kvlx_print("<3>vlxerr %s: Unknown history type %d\n", name_of(ch), int(q->type));
    return -22;
  }
  q->entries = 0;
  q->in_range = 0;
  kelvane_nv_state *s = valid_state(ch);
  if (s == nullptr) return 0;
  const table &t = q->type <= 3 ? kUsage : kTemp;
  vortel_spin_lock_irqsave(&s->lock);
  uint8_t *b = block_of(s);
  q->entries = uint32_t(get(b, t.count_off, 2));
  uint32_t first = 0, last = 0;
  q->in_range = find_range(b, t, &q->start, &q->end, &first, &last);
  vortel_spin_unlock_irqrestore(&s->lock);
  return 0;
}

// Copies up to limit records of one kind to user memory. Kinds 0 to 2 give physical read, physical
// written and logical written; 3 and 4 give FPGA and board temperature. Returns the number copied,
// 0 for missing arguments or a reversed range, -34 when no row is in range, or another negative
// code.
int kelvane_nv_history_read(vortel_channel *ch, int kind, uint64_t *S, uint64_t *E, uint32_t *remaining,
                            void *user_buf, uint32_t limit) {
  const table *t = table_of_kind(kind);
  if (t == nullptr) return -22;
  kelvane_nv_state *s = valid_state(ch);
  if (s == nullptr || user_buf == nullptr || S == nullptr || E == nullptr || remaining == nullptr || limit == 0)
    return 0;
  if (*S != 0 && *E != 0 && *S > *E) return 0;
  // Room for the entries in range at most (counted first: nothing is
  // allocated under the lock), whatever limit the caller gives.
  uint64_t s0 = *S, e0 = *E;
  uint32_t first = 0, last = 0;
  vortel_spin_lock_irqsave(&s->lock);
  uint32_t count = find_range(block_of(s), *t, &s0, &e0, &first, &last);
  vortel_spin_unlock_irqrestore(&s->lock);
  if (count == 0) return -34;
  const uint32_t cap = limit < count ? limit : count;
  const size_t bytes = size_t(cap) * sizeof(kelvane_nv_record);
  auto *recs = static_cast<kelvane_nv_record *>(kvlx_malloc(bytes));
  if (recs == nullptr) return -12;
  // Fields that a kind does not set, and any padding, reach the caller as zeroes.
  kvlx_memset(recs, 0, bytes);
  vortel_spin_lock_irqsave(&s->lock);
  uint8_t *b = block_of(s);
  // The lock was released for the allocation, so rows may have been added or compacted. The range
  // is searched afresh from the caller's values, and cap keeps the copy within the memory already
  // allocated.
  s0 = *S;
  e0 = *E;
  count = find_range(b, *t, &s0, &e0, &first, &last);
  if (count == 0) {
    vortel_spin_unlock_irqrestore(&s->lock);
    kvlx_free(recs, bytes);
    return -34;
  }
  const uint64_t origin = get(b, KELVANE_NV_OFF_ORIGIN, 8);
  uint32_t n = 0;
  for (uint32_t i = first; i <= last && n < cap && n < limit; i++, n++) {
    const uint8_t *e = entry_at(b, *t, i);
    kelvane_nv_record &r = recs[n];
    if (!t->temperature) {
      r.a = origin + get(e, 0, 4);
      // Follows the row layout written by append: 4 is physical read, 20 physical written and 12
      // logical written.
      const uint32_t off = kind == 0 ? 4 : (kind == 1 ? 20 : 12);
      r.b = get(e, off, 8);
    } else {
      r.a = origin + e_start(b, *t, i);
      r.b = origin + get(e, 0, 4);
      const uint32_t off = kind == 3 ? 8 : 10;
      r.max = int8_t(e[off]);
      r.avg = int8_t(e[off + 1]);
    }
  }
  *remaining = count - n;
  *S = s0;
  *E = e0;
  // Lets the caller go on by calling again with the same variables. With 10 rows in range and a
  // limit of 4, *remaining is 6 and *S is the start of the fifth row.
  if (*remaining != 0) {
    const uint32_t next = first + n;
    *S = origin + (t->temperature ? e_start(b, *t, next) : e_time(b, *t, next));
  }
  vortel_spin_unlock_irqrestore(&s->lock);
  // Copying to user memory can fault, so it waits until the lock is released; this is why the
  // records are gathered in recs first.
  const int rc = kvlx_copy_to_user(user_buf, recs, size_t(n) * sizeof(kelvane_nv_record)) != 0 ? -14 : int(n);
  kvlx_free(recs, bytes);
  return rc;
}

// Pastes the kind into the function name and passes it on, giving one reader per kind with the
// same signature.
#define KELVANE_NV_READER(k)                                                                                    \
  int kelvane_nv_history_read_type##k(vortel_channel *ch, uint64_t *s, uint64_t *e, uint32_t *rem, void *buf, \
                                      uint32_t limit) {                                                       \
    return kelvane_nv_history_read(ch, k, s, e, rem, buf, limit);                                             \
  }
KELVANE_NV_READER(0)
KELVANE_NV_READER(1)
KELVANE_NV_READER(2)
KELVANE_NV_READER(3)
KELVANE_NV_READER(4)
#undef KELVANE_NV_READER

// --- Target date and flags -----------------------------------------------------------

uint64_t kelvane_nv_get_target_date(vortel_channel *ch) {
  kelvane_nv_state *s = valid_state(ch);
  if (s == nullptr) return 0;
  vortel_spin_lock_irqsave(&s->lock);
  const uint64_t v = get(block_of(s), KELVANE_NV_OFF_TARGET, 8);
  vortel_spin_unlock_irqrestore(&s->lock);
  return v;
}

// Returns 1 if the date was stored and 0 if it was refused or there is no history. A date of 0
// asks for the default, which needs a recorded first use in the past.
int kelvane_nv_set_target_date(vortel_channel *ch, uint64_t date) {
  kelvane_nv_state *s = valid_state(ch);
  if (s == nullptr) return 0;
  vortel_spin_lock_irqsave(&s->lock);
  uint8_t *b = block_of(s);
  const uint64_t now = vortel_getwallclocktime();
  const uint64_t first = get(b, KELVANE_NV_OFF_FIRST_USE, 8);
  int rc = 0;
  if (date == 0) {
    if (first != 0 && now > first) {
      put(b, KELVANE_NV_OFF_TARGET, 8, default_target_of(s, first));
      rc = 1;
    }
  } else if (date > first && date > now && date < now + KELVANE_NV_SIX_YEARS) {
    put(b, KELVANE_NV_OFF_TARGET, 8, date);
    rc = 1;
  }
  vortel_spin_unlock_irqrestore(&s->lock);
  return rc;
}

namespace {
// op 0 sets the bits in v, 1 clears them and 2 replaces the whole word. Reading and writing under
// one lock keeps concurrent changes from losing each other. Returns 1 only if the flags were
// written.
int flags_op(vortel_channel *ch, int op, uint32_t v) {
  kelvane_nv_state *s = valid_state(ch);
  if (s == nullptr) return 0;
  vortel_spin_lock_irqsave(&s->lock);
  int rc = 0;
  if (valid_locked(s)) {
    uint8_t *b = block_of(s);
    uint32_t f = uint32_t(get(b, KELVANE_NV_OFF_FLAGS, 4));
    f = op == 0 ? (f | v) : (op == 1 ? (f & ~v) : v);
    put(b, KELVANE_NV_OFF_FLAGS, 4, f);
    rc = 1;
  }
  vortel_spin_unlock_irqrestore(&s->lock);
  return rc;
}
}  // namespace

int kelvane_nv_governor_set(vortel_channel *ch, uint32_t mask) { return flags_op(ch, 0, mask); }
int kelvane_nv_governor_clear(vortel_channel *ch, uint32_t mask) { return flags_op(ch, 1, mask); }
int kelvane_nv_flags_write(vortel_channel *ch, uint32_t value) { return flags_op(ch, 2, value); }

// Returns 0 for a missing or invalid history as well as for no flags set.
uint32_t kelvane_nv_flags_read(vortel_channel *ch) {
  kelvane_nv_state *s = valid_state(ch);
  if (s == nullptr) return 0;
  vortel_spin_lock_irqsave(&s->lock);
  const uint32_t f = valid_locked(s) ? uint32_t(get(block_of(s), KELVANE_NV_OFF_FLAGS, 4)) : 0;
  vortel_spin_unlock_irqrestore(&s->lock);
  return f;
}

int kelvane_nv_flags_test(vortel_channel *ch, uint32_t mask) {
  // All bits of mask must be set. The validity test comes first because a mask of 0 would
  // otherwise match the 0 that kelvane_nv_flags_read returns for an invalid history.
  if (!kelvane_nv_is_valid(ch)) return 0;
  return (kelvane_nv_flags_read(ch) & mask) == mask ? 1 : 0;
}

// --- Dump ------------------------------------------------------------------------------

void kelvane_nv_dump(vortel_channel *ch) {
  // Works on a private copy, so the many prints run without the lock. Getting that copy takes a
  // sample, so a dump may add rows too.
  uint8_t *b = static_cast<uint8_t *>(kvlx_vmalloc(KELVANE_NV_BLOCK_BYTES));
  if (b == nullptr) {
    kvlx_print("<3>vlxerr %s: Error allocating memory for NV data debug\n", name_of(ch));
    return;
  }
  if (kelvane_nv_history_get(ch, b) != 0) {
    kvlx_print("<3>vlxerr %s: Error reading in-memory historical data for debug.\n", name_of(ch));
    kvlx_vfree(b, KELVANE_NV_BLOCK_BYTES);
    return;
  }
  const unsigned long u64s[] = {
      (unsigned long)get(b, KELVANE_NV_OFF_ORIGIN, 8),       (unsigned long)get(b, KELVANE_NV_OFF_UPDATE, 8),
      (unsigned long)get(b, KELVANE_NV_OFF_PHYS_WRITTEN, 8), (unsigned long)get(b, KELVANE_NV_OFF_LOG_WRITTEN, 8),
      (unsigned long)get(b, KELVANE_NV_OFF_PHYS_READ, 8),    (unsigned long)get(b, KELVANE_NV_OFF_LOG_READ, 8)};
  kvlx_print("<6>vlxinf %s: NV data header:\n", name_of(ch));
  kvlx_print("<6>vlxinf  -- origin timestamp %lu\n", u64s[0]);
  kvlx_print("<6>vlxinf  -- update timestamp %lu\n", u64s[1]);
  kvlx_print("<6>vlxinf  -- physical bytes written %lu\n", u64s[2]);
  kvlx_print("<6>vlxinf  -- logical bytes written %lu\n", u64s[3]);
  kvlx_print("<6>vlxinf  -- physical bytes read %lu\n", u64s[4]);
  kvlx_print("<6>vlxinf  -- logical bytes read %lu\n", u64s[5]);
  kvlx_print("<6>vlxinf  -- attach seconds %u\n", unsigned(get(b, KELVANE_NV_OFF_ATTACH_SECS, 4)));
  kvlx_print("<6>vlxinf  -- flags 0x%08x\n", unsigned(get(b, KELVANE_NV_OFF_FLAGS, 4)));
  kvlx_print("<6>vlxinf  -- target time %lu\n", (unsigned long)get(b, KELVANE_NV_OFF_TARGET, 8));
  kvlx_print("<6>vlxinf  -- first use time %lu\n", (unsigned long)get(b, KELVANE_NV_OFF_FIRST_USE, 8));
  kvlx_print("<6>vlxinf  -- nv header size %u\n", unsigned(get(b, KELVANE_NV_OFF_HEADER_SIZE, 4)));
  kvlx_print("<6>vlxinf  -- fpga temp %d\n", int(int8_t(b[KELVANE_NV_OFF_FPGA_TEMP])));
  kvlx_print("<6>vlxinf  -- board temp %d\n", int(int8_t(b[KELVANE_NV_OFF_BOARD_TEMP])));
  const uint32_t un = uint32_t(get(b, KELVANE_NV_OFF_USAGE_COUNT, 2));
  kvlx_print("<6>vlxinf Historical usage table (%d entries, max %d esize %d):\n", int(un),
             int(get(b, KELVANE_NV_OFF_USAGE_CAP, 2)), int(get(b, KELVANE_NV_OFF_USAGE_ESIZE, 2)));
  // Bounded by the compiled-in capacity as well as the stored count, so a wrong count can't lead
  // the loop past the table.
  for (uint32_t i = 0; i < un && i < KELVANE_NV_USAGE_CAP; i++) {
    const uint8_t *e = entry_at(b, kUsage, i);
    // Printed in the order physical written, logical written, read, the reverse of their order in
    // the row.
    kvlx_print("<6>vlxinf  -- entry %d: t %d, pw %lu, lw %lu, r %lu\n", int(i), int(get(e, 0, 4)),
               (unsigned long)get(e, 20, 8), (unsigned long)get(e, 12, 8), (unsigned long)get(e, 4, 8));
  }
  const uint32_t tn = uint32_t(get(b, KELVANE_NV_OFF_TEMP_COUNT, 2));
  kvlx_print("<6>vlxinf Historical temperature table (%d entries, max %d esize %d):\n", int(tn),
             int(get(b, KELVANE_NV_OFF_TEMP_CAP, 2)), int(get(b, KELVANE_NV_OFF_TEMP_ESIZE, 2)));
  for (uint32_t i = 0; i < tn && i < KELVANE_NV_TEMP_CAP; i++) {
    const uint8_t *e = entry_at(b, kTemp, i);
    kvlx_print("<6>vlxinf  -- entry %d: t %d, p %d, fpga max %d, fpga avg %d, brd max %d, brd avg %d\n", int(i),
               int(get(e, 0, 4)), int(get(e, 4, 4)), int(int8_t(e[8])), int(int8_t(e[9])), int(int8_t(e[10])),
               int(int8_t(e[11])));
  }
  kvlx_vfree(b, KELVANE_NV_BLOCK_BYTES);
}
