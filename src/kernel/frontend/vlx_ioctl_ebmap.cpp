// LEB map, media-event-log and erase-block counter requests: map entries and
// counts, the map's hold, write, reset, invalidation and restore, media
// events, erase counts, the per-erase-block counters and equalisation.
#include "frontend/vlx_dev.h"
#include "frontend/vlx_ioctl.h"

#include "engine/vlx_ebmap_rec.h"
#include "engine/vortel_channel.h"
#include "media/kelvane_device.h"
#include "media/kelvane_eq.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"
#include "vortel_ioctl.h"

namespace {

// Answers requests about the erase-block map, the media event log, and the per-block counters and
// equalisation values. A typical handler copies a fixed record from the caller, checks it against
// the channel, calls the media or engine code and copies the result back. check_entry() does the
// checks for the two requests that look into the map by block number, while counters() serves both
// bulk readouts, with a fill function choosing what is taken from each block. Reset and restore
// are refused while a data device holds the channel, and setting erase counts requires attach to
// be disabled.
constexpr long kEFAULT = -14, kEINVAL = -22, kENOMEM = -12, kEBUSY = -16, kENOENT = -2;
// Channel numbers from the caller are compared with this, so only channel 0 is accepted.
constexpr uint32_t kChannelCount = 1;
// The restore request carries no length: the caller must supply a full image of this size.
constexpr uint32_t kRestoreBytes = 32768;
// Zero entries go out in pieces of this many bytes, so a huge entry count
// allocates nothing large.
constexpr uint32_t kZeroPiece = 65536;

// The mask limits the result to 65535, so a block number below it fits in the uint16_t that the
// equalisation code takes.
uint32_t eb_count(vortel_channel *ch) { return ch->geometry.num_erase_blocks & 0xffff; }

// The checks of the entry and count requests; 0 or -EINVAL with its line.
long check_entry(const vlx_ioctl_ctx *c, uint32_t channel, uint32_t eb) {
  vortel_channel *ch = c->ch;
  const char *bus = vortel_channel_bus_name(ch);
  if (channel >= kChannelCount) {
    kvlx_print("<3>vlxerr %s: Channel number too high\n", bus);
    return kEINVAL;
  }
  // vlx_ioctl_count_usable_ebs uses the map without a test of its own, so this check has to come
  // before its lookup.
  if (!ch->ebmap) {
    kvlx_print("<3>vlxerr %s: Invalid channel - no eb map\n", bus);
    return kEINVAL;
  }
  // The comparison is unsigned, so 0xffffffff is refused as too large although the message prints
  // it as -1.
  if (eb >= eb_count(ch)) {
    kvlx_print("<3>vlxerr %s: Invalid LEB %d passed in (%d blocks)\n", bus, int(eb), int(eb_count(ch)));
    return kEINVAL;
  }
  return 0;
}

// Copies `bytes` zero bytes to the user from `at`, a piece at a time.
long copy_zeros(void *user, uint64_t at, uint64_t bytes) {
  // Static storage, because 64 KiB would not fit on a kernel stack.
  static const uint8_t zeros[kZeroPiece] = {};
  uint8_t *dst = static_cast<uint8_t *>(user) + at;
  while (bytes > 0) {
    // A run of 150000 bytes goes out as 65536, 65536 and 18928.
    uint32_t n = bytes > kZeroPiece ? kZeroPiece : uint32_t(bytes);
    if (kvlx_copy_to_user(dst, zeros, n)) return kEFAULT;
    dst += n;
    bytes -= n;
  }
  return 0;
}

// The erase-count and counter requests: a 16-byte header, then n entries of
// `entry` bytes, of which the first min(n, count) are the erase blocks'.
long counters(const vlx_ioctl_ctx *c, uint32_t entry, void (*fill)(const kelvane_eb_info *, uint8_t *)) {
  vortel_erase_counts_arg hdr;
  if (vlx_ioctl_copy_in(&hdr, c->arg, sizeof hdr)) return kEFAULT;
  if (hdr.channel >= kChannelCount) return kEINVAL;
  vortel_channel *ch = c->ch;
  // Without per-block information the count is 0, and the caller gets zero entries for its whole
  // capacity.
  const uint32_t count = ch->eb_info ? eb_count(ch) : 0;
  const uint64_t n = hdr.capacity;
  // Only entries backed by a real block are built in memory. With a capacity of 10, 4 blocks and
  // 32-byte entries, the buffer holds 16 + 128 = 144 bytes, and copy_zeros() then writes the other
  // 192 from offset 144.
  const uint64_t built = n < count ? n : count;
  const uint64_t bytes = sizeof hdr + built * entry;
  auto *buf = static_cast<uint8_t *>(kvlx_malloc(size_t(bytes)));
  if (!buf) return kENOMEM;
  // The header returns the full block count even when capacity is smaller, so a caller can see
  // that it got only a part and ask again with more room.
  hdr.eb_count = count;
  kvlx_memcpy(buf, &hdr, sizeof hdr);
  for (uint64_t i = 0; i < built; i++) fill(&ch->eb_info[i], buf + sizeof hdr + i * entry);
  long rc = kvlx_copy_to_user(c->arg, buf, bytes) ? kEFAULT : 0;
  kvlx_free(buf, size_t(bytes));
  if (rc == 0) rc = copy_zeros(c->arg, bytes, (n - built) * entry);
  return rc;
}

// The number of bytes copied must match the entry size given to counters(): 4 here and 32 in
// fill_counters.
void fill_erase_count(const kelvane_eb_info *e, uint8_t *out) { kvlx_memcpy(out, &e->erase_count, 4); }
void fill_counters(const kelvane_eb_info *e, uint8_t *out) { kvlx_memcpy(out, e->read_count, 32); }

}  // namespace

long vlx_ioctl_add_mel_event(const vlx_ioctl_ctx *c) {
  auto *ev = static_cast<vlx_mel_event *>(kvlx_malloc(sizeof(vlx_mel_event)));
  if (!ev) return kENOMEM;
  long rc = vlx_ioctl_copy_in(ev, c->arg, sizeof *ev);
  if (rc == 0) rc = vlx_mel_apply_event(c->ch, ev);
  kvlx_free(ev, sizeof *ev);
  return rc;
}

long vlx_ioctl_get_ebmap_entry(const vlx_ioctl_ctx *c) {
  vortel_ebmap_entry_arg rec;
  if (vlx_ioctl_copy_in(&rec, c->arg, sizeof rec)) return kEFAULT;
  if (long rc = check_entry(c, rec.channel, rec.erase_block)) return rc;
  vortel_channel *ch = c->ch;
  const vlx_ebmap_rec *e = vlx_ebmap_entry(ch, rec.erase_block);
  if (!e) {
    kvlx_print("<3>vlxerr %s: Invalid LEB %d passed in (%d blocks)\n", vortel_channel_bus_name(ch),
               int(rec.erase_block), int(eb_count(ch)));
    return kEINVAL;
  }
  // Both copies below take their length from the destination, so the map's masks must have the
  // same size.
  static_assert(sizeof e->plane_pad_mask == sizeof rec.chip_map, "first chip map");
  static_assert(sizeof e->good_pad_mask == sizeof rec.chip_map2, "second chip map");
  rec.status = e->status;
  // Only the reduced-pages bit is passed on, at its own bit position rather than as 0 or 1;
  // without per-block information it reads 0.
  rec.flag = ch->eb_info ? (ch->eb_info[rec.erase_block].flags & KELVANE_EB_REDUCED_PAGES) : 0;
  kvlx_memcpy(rec.chip_map, e->plane_pad_mask, sizeof rec.chip_map);
  kvlx_memcpy(rec.chip_map2, e->good_pad_mask, sizeof rec.chip_map2);
  return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec);
}

long vlx_ioctl_ebmap_hold_writes(const vlx_ioctl_ctx *c) {
  int32_t hold = 0;
  if (vlx_ioctl_copy_in(&hold, c->arg, sizeof hold)) return kEFAULT;
  return vlx_ebmap_hold_writes(c->ch, hold != 0);
}

long vlx_ioctl_ebmap_reset(const vlx_ioctl_ctx *c) {
  // A reset marks retired blocks good: never under a running log.
  if (vlx_ioctl_held_by_data_device(c->ch)) return kEBUSY;
  // A channel without a map has nothing to reset, and the request still succeeds.
  if (c->ch->ebmap) vlx_ebmap_reset(c->ch);
  return 0;
}

long vlx_ioctl_query_mel(const vlx_ioctl_ctx *c) {
  return vlx_mel_query(c->ch, c->arg, c->dev->mid.board_serial);
}

long vlx_ioctl_ebmap_write(const vlx_ioctl_ctx *c) { return vlx_ebmap_write_locked(c->ch, 1); }

long vlx_ioctl_get_ebmap_status(const vlx_ioctl_ctx *c) {
  vortel_ebmap_status_arg rec;
  if (vlx_ioctl_copy_in(&rec, c->arg, sizeof rec)) return kEFAULT;
  if (rec.channel >= kChannelCount) {
    kvlx_print("<3>vlxerr %s: Channel number too high\n", vortel_channel_bus_name(c->ch));
    return kEINVAL;
  }
  // A missing map is reported as not loaded, where the entry and count requests return an error
  // for it.
  rec.loaded = c->ch->ebmap && c->ch->ebmap->loaded ? 1 : 0;
  return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec);
}

long vlx_ioctl_count_usable_ebs(const vlx_ioctl_ctx *c) {
  vortel_eb_count_arg rec;
  if (vlx_ioctl_copy_in(&rec, c->arg, sizeof rec)) return kEFAULT;
  if (long rc = check_entry(c, rec.channel, rec.first)) return rc;
  vlx_ebmap *map = c->ch->ebmap;
  // Only erase blocks the map has entries for count.
  uint64_t end = uint64_t(rec.first) + rec.count;
  uint32_t count = rec.count;
  // The 64-bit sum keeps first + count from wrapping before it is compared. With 1000 map entries,
  // first 990 and count 50, the end of 1040 is past the map and count becomes 10; a first at or
  // past the last entry gives 0.
  if (end <= 0xffffffffull && end > map->entry_count) count = map->entry_count > rec.first ? map->entry_count - rec.first : 0;
  rec.usable = vlx_ebmap_count_good(map, rec.first, count);
  return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec);
}

long vlx_ioctl_get_erase_counts(const vlx_ioctl_ctx *c) { return counters(c, 4, fill_erase_count); }

long vlx_ioctl_get_eb_counters(const vlx_ioctl_ctx *c) { return counters(c, 32, fill_counters); }

long vlx_ioctl_set_erase_counts(const vlx_ioctl_ctx *c) {
  // Erase counts can be rewritten only on a device whose attach is disabled.
  if (!c->dev->attach_disabled) return kEINVAL;
  vortel_set_erase_counts_arg rec;
  if (vlx_ioctl_copy_in(&rec, c->arg, sizeof rec)) return kEFAULT;
  vortel_channel *ch = c->ch;
  const uint32_t count = ch->eb_info ? eb_count(ch) : 0;
  if (count == 0) return kEINVAL;
  // 0xffff stands for an open end: with 1024 blocks, first becomes 0 and last becomes 1023, so
  // 0xffff in both covers the whole card.
  const uint32_t first = rec.first == 0xffff ? 0 : rec.first;
  const uint32_t last = rec.last == 0xffff ? count - 1 : rec.last;
  // last is inclusive and must be below the block count; this also keeps the loop inside eb_info.
  if (rec.channel >= kChannelCount || first > last || last >= count) return kEINVAL;
  for (uint32_t eb = first; eb <= last; eb++) {
    ch->eb_info[eb].erase_count = rec.erase_count;
    // The equalisation state is reset after the new count is in place, one block at a time.
    kelvane_eq_eb_reset(ch, uint16_t(eb));
  }
  return 0;
}

long vlx_ioctl_ebmap_restore(const vlx_ioctl_ctx *c) {
  // The image may mark retired blocks good: never under a running log.
  if (vlx_ioctl_held_by_data_device(c->ch)) return kEBUSY;
  auto *image = static_cast<uint8_t *>(kvlx_malloc(kRestoreBytes));
  if (!image) return kENOMEM;
  long rc = vlx_ioctl_copy_in(image, c->arg, kRestoreBytes);
  if (rc == 0) rc = vlx_ebmap_restore(c->ch, image);
  kvlx_free(image, kRestoreBytes);
  return rc;
}

long vlx_ioctl_set_eb_equalization(const vlx_ioctl_ctx *c) {
  uint16_t rec[2];
  if (vlx_ioctl_copy_in(rec, c->arg, sizeof rec)) return kEFAULT;
  vortel_channel *ch = c->ch;
  // rec[0] is the block number and rec[1] its value. The limit is the map's entry count, not the
  // card's block count.
  if (!ch->ebmap || rec[0] >= ch->ebmap->entry_count) return kEINVAL;
  kelvane_eq_set_eb(ch, rec[0], rec[1], 2);
  return 0;
}

long vlx_ioctl_get_eb_equalization(const vlx_ioctl_ctx *c) {
  uint16_t rec[2];
  if (vlx_ioctl_copy_in(rec, c->arg, sizeof rec)) return kEFAULT;
  vortel_channel *ch = c->ch;
  if (!ch->ebmap || rec[0] >= ch->ebmap->entry_count) return kEINVAL;
  // The answer replaces rec[1]; the block number goes back unchanged.
  rec[1] = kelvane_eq_get_eb(ch, rec[0]);
  if (vlx_ioctl_copy_out(c->arg, rec, sizeof rec)) return kEFAULT;
  return 0;
}

long vlx_ioctl_ebmap_invalidate(const vlx_ioctl_ctx *c) {
  if (c->ch->ebmap) vlx_ebmap_invalidate(c->ch);
  return 0;
}

long vlx_ioctl_get_ebmap_location(const vlx_ioctl_ctx *c) {
  uint8_t rec[8];
  if (vlx_ioctl_copy_in(rec, c->arg, sizeof rec)) return kEFAULT;
  // A missing map is tested before the selector, so it gives -2 (ENOENT) even when rec[0] is out
  // of range.
  if (!c->ch->ebmap) return kENOENT;
  if (rec[0] > 1) return kEINVAL;
  uint16_t eb = 0, next = 0;
  if (long rc = vlx_ebmap_location(c->ch, rec[0], &eb, &next)) return rc;
  // The second block number is widened to 32 bits, because its field takes bytes 4 to 7 of the
  // record while the first takes only bytes 2 and 3. Bytes 0 and 1 go back as the caller sent
  // them.
  const uint32_t second = next;
  kvlx_memcpy(rec + 2, &eb, 2);
  kvlx_memcpy(rec + 4, &second, 4);
  return vlx_ioctl_copy_out(c->arg, rec, sizeof rec);
}
