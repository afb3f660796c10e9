// Base utilities.
#include "platform/kvlx_util.h"

#include <stdlib.h>
#include <string.h>

#include "platform/kvlx_lock.h"
#include "platform/kvlx_mem.h"
#include "vmk/linux_compat.h"
#include "vmk/vmkapi.h"

void *kvlx_memcpy(void *dst, const void *src, size_t n) { return memcpy(dst, src, n); }
int kvlx_memcmp(const void *a, const void *b, size_t n) { return memcmp(a, b, n); }
void *kvlx_memset(void *dst, int c, size_t n) { return memset(dst, c, n); }

void *kvlx_memmove(void *dst, const void *src, size_t n) {
  unsigned char *d = static_cast<unsigned char *>(dst);
  const unsigned char *s = static_cast<const unsigned char *>(src);
  if (d > s) {
    while (n > 0) {
      n--;
      d[n] = s[n];
    }
  } else {
    for (size_t i = 0; i < n; i++) d[i] = s[i];
  }
  return dst;
}

size_t kvlx_strlen(const char *s) { return strlen(s); }
int kvlx_strcmp(const char *a, const char *b) { return strcmp(a, b); }
int kvlx_strncmp(const char *a, const char *b, size_t n) { return strncmp(a, b, n); }
char *kvlx_strncpy(char *dst, const char *src, size_t n) { return strncpy(dst, src, n); }
char *kvlx_strncat(char *dst, const char *src, size_t n) { return strncat(dst, src, n); }
unsigned long kvlx_strtoul(const char *s, char **end, int base) { return strtoul(s, end, base); }

char *vlx_strchr(const char *s, int c) {
  char ch = static_cast<char>(c);
  for (;; s++) {
    if (*s == ch) return const_cast<char *>(s);
    if (*s == '\0') return nullptr;
  }
}

int kvlx_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) { return vmk_Vsnprintf(buf, size, fmt, ap); }

int kvlx_snprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vmk_Vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

uint32_t vlx_parse_decimal(const char *s, uint32_t *ndigits) {
  uint64_t value = 0;
  uint32_t count = 0;
  while (s[count] >= '0' && s[count] <= '9') {
    if (value <= UINT32_MAX) value = value * 10 + static_cast<uint64_t>(s[count] - '0');
    count++;
  }
  if (ndigits) *ndigits = count;
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

unsigned long kvlx_copy_to_user(void *to, const void *from, unsigned long n) { return copy_to_user(to, from, n); }
unsigned long kvlx_copy_from_user(void *to, const void *from, unsigned long n) {
  return copy_from_user(to, from, n);
}

// ---------------------------------------------------------------------------
// Memory-use counters.
void vlx_memstat_init(struct vlx_memstat *ms) {
  vortel_init_spin(&ms->lock, "memstat");
  ms->current = 0;
  ms->peak = 0;
}

void vlx_memstat_destroy(struct vlx_memstat *ms) { vortel_destroy_spin(&ms->lock); }

void vlx_memstat_add(struct vlx_memstat *ms, uint64_t bytes) {
  if (!ms) return;
  vortel_spin_lock_irqsave(&ms->lock);
  ms->current += bytes;
  if (ms->current > ms->peak) ms->peak = ms->current;
  vortel_spin_unlock_irqrestore(&ms->lock);
}

void vlx_memstat_sub(struct vlx_memstat *ms, uint64_t bytes) {
  if (!ms) return;
  vortel_spin_lock_irqsave(&ms->lock);
  ms->current -= bytes;
  vortel_spin_unlock_irqrestore(&ms->lock);
}

uint64_t vlx_memstat_current(struct vlx_memstat *ms) {
  vortel_spin_lock_irqsave(&ms->lock);
  uint64_t v = ms->current;
  vortel_spin_unlock_irqrestore(&ms->lock);
  return v;
}

uint64_t vlx_memstat_peak(struct vlx_memstat *ms) {
  vortel_spin_lock_irqsave(&ms->lock);
  uint64_t v = ms->peak;
  vortel_spin_unlock_irqrestore(&ms->lock);
  return v;
}

// ---------------------------------------------------------------------------
// Bit maps.
static inline bool bit_is_set(const uint32_t *map, uint32_t i) { return (map[i / 32] >> (i % 32)) & 1u; }

void vlx_bitmap_set_range(uint32_t *map, uint32_t first, uint32_t count) {
  for (uint32_t i = first; i - first < count; i++) map[i / 32] |= 1u << (i % 32);
}

void vlx_bitmap_clear_range(uint32_t *map, uint32_t first, uint32_t count) {
  for (uint32_t i = first; i - first < count; i++) map[i / 32] &= ~(1u << (i % 32));
}

int vlx_bitmap_range_all_set(const uint32_t *map, uint32_t first, uint32_t count) {
  for (uint32_t i = first; i - first < count; i++) {
    if (!bit_is_set(map, i)) return 0;
  }
  return 1;
}

int vlx_bitmap_range_all_clear(const uint32_t *map, uint32_t first, uint32_t count) {
  for (uint32_t i = first; i - first < count; i++) {
    if (bit_is_set(map, i)) return 0;
  }
  return 1;
}

uint32_t vlx_bitmap_count_run(const uint32_t *map, uint32_t first, uint32_t end, uint32_t limit) {
  uint32_t n = 0;
  for (uint32_t i = first; i < end && n < limit && bit_is_set(map, i); i++) n++;
  return n;
}

int64_t vlx_bitmap_find_next_set(const uint32_t *map, uint32_t first, uint32_t end) {
  uint32_t i = first;
  while (i < end) {
    uint32_t word = map[i / 32] >> (i % 32);
    if (word == 0) {
      i = (i / 32 + 1) * 32;
      continue;
    }
    i += static_cast<uint32_t>(__builtin_ctz(word));
    return i < end ? static_cast<int64_t>(i) : -1;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// UUIDs.
void vlx_uuid_copy(uint8_t *dst, const uint8_t *src) { memcpy(dst, src, 16); }
int vlx_uuid_compare(const uint8_t *a, const uint8_t *b) { return memcmp(a, b, 16); }
void vlx_uuid_clear(uint8_t *u) { memset(u, 0, 16); }

int vlx_uuid_is_null(const uint8_t *u) {
  for (int i = 0; i < 16; i++) {
    if (u[i]) return 0;
  }
  return 1;
}

void vlx_uuid_unparse(const uint8_t *u, char *buf) {
  uint32_t g0 = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
  uint32_t g1 = (uint32_t{u[4]} << 8) | u[5];
  uint32_t g2 = (uint32_t{u[6]} << 8) | u[7];
  vmk_Snprintf(buf, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g0, g1, g2, u[8], u[9], u[10], u[11],
               u[12], u[13], u[14], u[15]);
}

// ---------------------------------------------------------------------------
// Averages, rings and slopes.
int32_t vlx_round_shift(int32_t x, int32_t s) {
  if (s <= 0) return x;
  int64_t v = static_cast<int64_t>(x) + (int64_t{1} << (s - 1));
  return static_cast<int32_t>(v >> s);
}

void vlx_ewma_init(struct vlx_ewma *avg, int32_t weight, int32_t shift) {
  avg->value = 0;
  avg->state = 0;
  avg->weight = weight;
  avg->shift = shift;
}

int32_t vlx_ewma_update(struct vlx_ewma *avg, int32_t sample) {
  // Signed 32-bit arithmetic: products wrap as 32-bit words do.
  int32_t w = avg->weight > 0 ? avg->weight : 1;
  int32_t scaled = static_cast<int32_t>(static_cast<uint32_t>(sample) << (avg->shift & 31));
  int32_t kept = static_cast<int32_t>(static_cast<int64_t>(w - 1) * avg->state);
  avg->state = static_cast<int32_t>(static_cast<int64_t>(scaled / w) + kept / w);
  // The value is read without the updater's lock (the sensors request).
  const int32_t value = vlx_round_shift(avg->state, avg->shift);
  KVLX_STORE_RELAXED(&avg->value, value);
  return value;
}

void vlx_sample_ring_init(struct vlx_sample_ring *ring, uint32_t n, uint32_t shift) {
  ring->n = n & 0xFFFFu;
  ring->shift = shift;
  ring->pos = 0;
  ring->sum = 0;
  ring->slots = nullptr;
  if (ring->n == 0) return;
  size_t bytes = sizeof(uint64_t) * ring->n;
  ring->slots = static_cast<uint64_t *>(kvlx_malloc(bytes));
  if (ring->slots) {
    memset(ring->slots, 0, bytes);
  } else {
    ring->n = 0;
  }
}

void vlx_sample_ring_reset(struct vlx_sample_ring *ring) {
  if (ring->slots) memset(ring->slots, 0, sizeof(uint64_t) * ring->n);
  ring->pos = 0;
  ring->sum = 0;
}

void vlx_sample_ring_free(struct vlx_sample_ring *ring) {
  if (ring->slots) kvlx_free(ring->slots, sizeof(uint64_t) * ring->n);
  ring->slots = nullptr;
  ring->n = 0;
  ring->pos = 0;
  ring->sum = 0;
}

uint64_t vlx_sample_ring_add(struct vlx_sample_ring *ring, uint64_t sample) {
  if (!ring->slots || ring->n == 0) return vlx_sample_ring_average(ring);
  uint64_t old = ring->slots[ring->pos];
  ring->slots[ring->pos] = sample;
  ring->pos = ring->pos + 1 == ring->n ? 0 : ring->pos + 1;
  ring->sum += (sample << ring->shift) / ring->n;
  ring->sum -= (old << ring->shift) / ring->n;
  return ring->sum >> ring->shift;
}

uint64_t vlx_sample_ring_average(const struct vlx_sample_ring *ring) { return ring->sum >> ring->shift; }

void vlx_slope_init(struct vlx_slope *sl, uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) {
  sl->first_span = a1 - a0;
  sl->second_span = b1 - b0;
  sl->slope = 0;
}

uint64_t vlx_slope_update(struct vlx_slope *sl, uint64_t a, uint64_t b) {
  uint64_t div = sl->first_span - a;
  if (div != 0) sl->slope = (sl->second_span - b) / div;
  return sl->slope;
}

// ---------------------------------------------------------------------------
int vlx_stub_unit_init(void) { return 0; }
void vlx_stub_unit_cleanup(void) {}

int kvlx_register_blkdev_pre_init(void) { return 0; }
void kvlx_disk_stat_read_update(void *disk, uint64_t bytes) {}
void kvlx_disk_stat_write_update(void *disk, uint64_t bytes) {}
void kvlx_set_gd_in_flight(void *disk, int count) {}
namespace {
uint32_t g_holdoff_requests[2];
}  // namespace
void kvlx_set_write_holdoff(void *disk) { KVLX_ADD_FETCH(&g_holdoff_requests[1], 1u); }
void kvlx_clear_write_holdoff(void *disk) { KVLX_ADD_FETCH(&g_holdoff_requests[0], 1u); }
uint32_t kvlx_write_holdoff_requests(int set) { return KVLX_LOAD(&g_holdoff_requests[set ? 1 : 0]); }
void kvlx_mark_lock_pending(void *disk) {}
void kvlx_unmark_lock_pending(void *disk) {}
