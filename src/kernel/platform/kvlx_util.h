// Base utilities: memory and string functions, bounded formatting, user
// copies, memory-use counters, bit-map ranges, UUIDs, moving averages, the
// sample ring, the two-point slope and two CRCs.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "platform/kvlx_lock.h"

void *kvlx_memcpy(void *dst, const void *src, size_t n);
int kvlx_memcmp(const void *a, const void *b, size_t n);
void *kvlx_memset(void *dst, int c, size_t n);
// Byte by byte; backwards when the destination lies above the source.
void *kvlx_memmove(void *dst, const void *src, size_t n);
size_t kvlx_strlen(const char *s);
int kvlx_strcmp(const char *a, const char *b);
int kvlx_strncmp(const char *a, const char *b, size_t n);
char *kvlx_strncpy(char *dst, const char *src, size_t n);
char *kvlx_strncat(char *dst, const char *src, size_t n);
unsigned long kvlx_strtoul(const char *s, char **end, int base);
// First occurrence or null; the NUL character finds the string's end.
char *vlx_strchr(const char *s, int c);

// Return the length the full text has.
int kvlx_snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int kvlx_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));

// The value of the leading decimal digits and their count (0 digits: 0).
// Values beyond UINT32_MAX saturate at UINT32_MAX; every digit is counted.
uint32_t vlx_parse_decimal(const char *s, uint32_t *ndigits);

// Return the number of bytes not copied (0 on success).
unsigned long kvlx_copy_to_user(void *to, const void *from, unsigned long n);
unsigned long kvlx_copy_from_user(void *to, const void *from, unsigned long n);

struct vlx_memstat {
  struct vortel_spinlock lock;
  uint64_t current;
  uint64_t peak;
};
void vlx_memstat_init(struct vlx_memstat *ms);
void vlx_memstat_destroy(struct vlx_memstat *ms);
void vlx_memstat_add(struct vlx_memstat *ms, uint64_t bytes);
void vlx_memstat_sub(struct vlx_memstat *ms, uint64_t bytes);
uint64_t vlx_memstat_current(struct vlx_memstat *ms);
uint64_t vlx_memstat_peak(struct vlx_memstat *ms);

// Bit maps of 32-bit words.
void vlx_bitmap_set_range(uint32_t *map, uint32_t first, uint32_t count);
void vlx_bitmap_clear_range(uint32_t *map, uint32_t first, uint32_t count);
int vlx_bitmap_range_all_set(const uint32_t *map, uint32_t first, uint32_t count);
int vlx_bitmap_range_all_clear(const uint32_t *map, uint32_t first, uint32_t count);
uint32_t vlx_bitmap_count_run(const uint32_t *map, uint32_t first, uint32_t end, uint32_t limit);
int64_t vlx_bitmap_find_next_set(const uint32_t *map, uint32_t first, uint32_t end);

// 16-byte UUIDs.
void vlx_uuid_copy(uint8_t *dst, const uint8_t *src);
int vlx_uuid_compare(const uint8_t *a, const uint8_t *b);
void vlx_uuid_clear(uint8_t *u);
int vlx_uuid_is_null(const uint8_t *u);
void vlx_uuid_unparse(const uint8_t *u, char *buf);  // buf of 37 bytes

struct vlx_ewma {
  int32_t value;
  int32_t state;
  int32_t weight;
  int32_t shift;
};
void vlx_ewma_init(struct vlx_ewma *avg, int32_t weight, int32_t shift);
int32_t vlx_ewma_update(struct vlx_ewma *avg, int32_t sample);
int32_t vlx_round_shift(int32_t x, int32_t s);

struct vlx_sample_ring {
  uint64_t *slots;
  uint32_t n;
  uint32_t shift;
  uint32_t pos;
  uint64_t sum;
};
void vlx_sample_ring_init(struct vlx_sample_ring *ring, uint32_t n, uint32_t shift);
void vlx_sample_ring_reset(struct vlx_sample_ring *ring);
void vlx_sample_ring_free(struct vlx_sample_ring *ring);
// A ring without slots (n 0 or no memory) keeps no samples and averages 0.
uint64_t vlx_sample_ring_add(struct vlx_sample_ring *ring, uint64_t sample);
uint64_t vlx_sample_ring_average(const struct vlx_sample_ring *ring);

struct vlx_slope {
  uint64_t first_span;
  uint64_t second_span;
  uint64_t slope;
};
void vlx_slope_init(struct vlx_slope *sl, uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1);
// A zero divisor keeps the last slope.
uint64_t vlx_slope_update(struct vlx_slope *sl, uint64_t a, uint64_t b);

uint16_t vlx_crc16_ccitt(const void *data, uint16_t len);
uint8_t vlx_crc8(uint8_t init, const void *data, uint16_t len);

int vlx_stub_unit_init(void);
void vlx_stub_unit_cleanup(void);

// Block-layer hooks without effect on this platform.
int kvlx_register_blkdev_pre_init(void);
void kvlx_disk_stat_read_update(void *disk, uint64_t bytes);
void kvlx_disk_stat_write_update(void *disk, uint64_t bytes);
void kvlx_set_gd_in_flight(void *disk, int count);
void kvlx_set_write_holdoff(void *disk);
void kvlx_clear_write_holdoff(void *disk);
// The platform keeps no hold-off; it counts the requests for the tests.
uint32_t kvlx_write_holdoff_requests(int set);
void kvlx_mark_lock_pending(void *disk);
void kvlx_unmark_lock_pending(void *disk);
