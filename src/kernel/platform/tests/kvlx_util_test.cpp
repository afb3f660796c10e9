// Base utilities.
#include "platform/kvlx_util.h"

#include <cstring>
#include <string>

#include "platform_fixture.h"
#include "vmk/sim.h"

// Checks the base helpers: checksums, bitmaps, UUIDs, decimal parsing, string functions, averages,
// slopes, the sample ring, memory counters and user copies. Nearly all of it compares results with
// values worked out by hand, chosen at the edges: word boundaries, zero lengths, zero divisors,
// saturation and overlap. The ring, counter and copy tests run on the platform fixture, where two
// of them make the simulated host fail an allocation or a copy; the others need no set-up.
class KvlxUtilTest : public PlatformTest {};

TEST(KvlxCrc, KnownValues) {
  EXPECT_EQ(vlx_crc16_ccitt("abc", 3), 0x514A);
  // With no bytes to process the result is the start value, 0xFFFF.
  EXPECT_EQ(vlx_crc16_ccitt("", 0), 0xFFFF);
  // These nine digits are the customary check input for CRCs; 0x29B1 is the result for polynomial
  // 0x1021 started at 0xFFFF.
  EXPECT_EQ(vlx_crc16_ccitt("123456789", 9), 0x29B1);
  EXPECT_EQ(vlx_crc8(0, "abc", 3), 0x5F);
  EXPECT_EQ(vlx_crc8(0, "123456789", 9), 0xF4);
  // Chaining continues from the caller's value.
  EXPECT_EQ(vlx_crc8(vlx_crc8(0, "ab", 2), "c", 1), 0x5F);
}

TEST(KvlxBitmap, RangesAcrossWords) {
  uint32_t map[3] = {0, 0, 0};
  // Bits 30 to 33 straddle two words: 30 and 31 are the top bits of word 0, 32 and 33 the lowest
  // two of word 1.
  vlx_bitmap_set_range(map, 30, 4);
  EXPECT_EQ(map[0], 0xC0000000u);
  EXPECT_EQ(map[1], 0x3u);
  EXPECT_EQ(vlx_bitmap_range_all_set(map, 30, 4), 1);
  EXPECT_EQ(vlx_bitmap_range_all_set(map, 29, 4), 0);
  // An empty range counts as all set, and further down as all clear too, whatever the map holds
  // there.
  EXPECT_EQ(vlx_bitmap_range_all_set(map, 70, 0), 1);
  EXPECT_EQ(vlx_bitmap_range_all_clear(map, 34, 60), 1);
  EXPECT_EQ(vlx_bitmap_range_all_clear(map, 33, 2), 0);
  EXPECT_EQ(vlx_bitmap_range_all_clear(map, 31, 0), 1);
  // Clears bits 31 and 32, one on each side of the word boundary; 30 and 33 must survive.
  vlx_bitmap_clear_range(map, 31, 2);
  EXPECT_EQ(map[0], 0x40000000u);
  EXPECT_EQ(map[1], 0x2u);
}

TEST(KvlxBitmap, RunsAndSearches) {
  uint32_t map[3] = {0, 0, 0};
  vlx_bitmap_set_range(map, 5, 36);  // bits 5 to 40
  // The arguments are the start bit, the size of the map in bits and the longest run wanted. The
  // run ends at whichever comes first: a clear bit (41 - 5 = 36), the limit (10) or the end of the
  // map (20 - 5 = 15).
  EXPECT_EQ(vlx_bitmap_count_run(map, 5, 96, 100), 36u);
  EXPECT_EQ(vlx_bitmap_count_run(map, 5, 96, 10), 10u);
  EXPECT_EQ(vlx_bitmap_count_run(map, 5, 20, 100), 15u);  // stops at the end of the map
  EXPECT_EQ(vlx_bitmap_count_run(map, 4, 96, 100), 0u);
  EXPECT_EQ(vlx_bitmap_find_next_set(map, 0, 96), 5);
  // The start bit itself is part of the search.
  EXPECT_EQ(vlx_bitmap_find_next_set(map, 40, 96), 40);
  EXPECT_EQ(vlx_bitmap_find_next_set(map, 41, 96), -1);
  map[2] = 1u << 31;  // bit 95
  EXPECT_EQ(vlx_bitmap_find_next_set(map, 41, 96), 95);
  // The size is exclusive: a map of 95 bits ends at bit 94, so bit 95 is not found.
  EXPECT_EQ(vlx_bitmap_find_next_set(map, 41, 95), -1);
}

TEST(KvlxUuid, UnparseAndCompare) {
  uint8_t u[16];
  for (int i = 0; i < 16; i++) u[i] = static_cast<uint8_t>(i * 0x11);
  char text[37];
  // Filled with a visible character so that a missing terminator would show; 36 characters and the
  // terminator use the whole buffer.
  std::memset(text, 'X', sizeof text);
  vlx_uuid_unparse(u, text);
  EXPECT_STREQ(text, "00112233-4455-6677-8899-aabbccddeeff");
  uint8_t v[16];
  vlx_uuid_copy(v, u);
  EXPECT_EQ(vlx_uuid_compare(u, v), 0);
  // Only the last byte now differs, 0xff against 0x00, so the comparison has to reach the end. The
  // other bytes still keep v from being null.
  v[15] = 0x00;
  EXPECT_GT(vlx_uuid_compare(u, v), 0);
  EXPECT_EQ(vlx_uuid_is_null(v), 0);
  vlx_uuid_clear(v);
  EXPECT_EQ(vlx_uuid_is_null(v), 1);
}

TEST(KvlxParseDecimal, DigitsCountAndSaturation) {
  struct Case {
    const char *text;
    uint32_t value;
    // Counts all leading digits, including zeros at the front and those read after the value has
    // saturated, so a caller can step over the whole number.
    uint32_t digits;
  } cases[] = {
      {"123x", 123, 3},
      {"x1", 0, 0},
      {"", 0, 0},
      {"007", 7, 3},
      {"4294967295", 4294967295u, 10},
      {"4294967296", UINT32_MAX, 10},  // saturates instead of wrapping to 0
      {"99999999999999999999z", UINT32_MAX, 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at a value no case expects, so a count of 0 must really have been written.
    uint32_t n = 99;
    EXPECT_EQ(vlx_parse_decimal(c.text, &n), c.value);
    EXPECT_EQ(n, c.digits);
  }
}

TEST(KvlxStrings, MemmoveOverlapsAndStrchr) {
  char a[] = "abcdefgh";
  // The target lies ahead of the source, so a plain forward copy would reread bytes it had already
  // overwritten and give "abababah". The second move overlaps the other way and would spoil a
  // backward copy.
  kvlx_memmove(a + 2, a, 5);
  EXPECT_STREQ(a, "ababcdeh");
  char b[] = "abcdefgh";
  kvlx_memmove(b, b + 2, 5);
  EXPECT_STREQ(b, "cdefgfgh");
  const char *s = "key=value";
  EXPECT_EQ(vlx_strchr(s, '='), s + 3);
  // The terminator counts as part of the string and is found at index 9.
  EXPECT_EQ(vlx_strchr(s, '\0'), s + 9);
  EXPECT_EQ(vlx_strchr(s, 'z'), nullptr);
  char buf[8];
  // Returns the length the full text needs, 9, although only 7 characters and the terminator fit.
  EXPECT_EQ(kvlx_snprintf(buf, sizeof buf, "%s-%d", "vxc", 12345), 9);
  EXPECT_STREQ(buf, "vxc-123");
}

TEST(KvlxAverages, RoundShiftAndEwma) {
  EXPECT_EQ(vlx_round_shift(24, 4), 2);  // 1.5 rounds up
  EXPECT_EQ(vlx_round_shift(23, 4), 1);
  // -2.5 becomes -2, as when half the divisor is added before the shift: (-40 + 8) / 16 = -2.
  EXPECT_EQ(vlx_round_shift(-40, 4), -2);  // sign kept
  EXPECT_EQ(vlx_round_shift(5, 0), 5);
  struct vlx_ewma e;
  // Weight 4 with 8 fraction bits: the state is the average times 256 and starts at 0, so the
  // first sample of 100 moves it only a quarter of the way.
  vlx_ewma_init(&e, 4, 8);
  // state = sample*256/4 + 3*state/4
  EXPECT_EQ(vlx_ewma_update(&e, 100), 25);  // state 6400
  EXPECT_EQ(e.state, 6400);
  EXPECT_EQ(vlx_ewma_update(&e, 100), 44);  // 6400 + 4800 = 11200 -> 43.75
  EXPECT_EQ(e.state, 11200);
  // A zero weight does not divide by zero: the sample is taken as it is.
  struct vlx_ewma z;
  vlx_ewma_init(&z, 0, 2);
  EXPECT_EQ(vlx_ewma_update(&z, 9), 9);
}

TEST(KvlxSlope, UpdateAndZeroDivisor) {
  struct vlx_slope s;
  // An update divides what is left of the second span by what is left of the first: (1000 - 400) /
  // (100 - 50) = 12.
  vlx_slope_init(&s, 10, 110, 0, 1000);  // spans 100 and 1000
  EXPECT_EQ(vlx_slope_update(&s, 50, 400), 12u);  // 600 / 50
  EXPECT_EQ(vlx_slope_update(&s, 100, 0), 12u);   // divisor 0: the last slope stays
  EXPECT_EQ(vlx_slope_update(&s, 90, 500), 50u);  // 500 / 10
}

TEST_F(KvlxUtilTest, SampleRingKeepsARunningAverage) {
  struct vlx_sample_ring r;
  vlx_sample_ring_init(&r, 4, 4);
  ASSERT_NE(r.slots, nullptr);
  // The sum is divided by all 4 slots from the start, so unfilled ones count as zero: 8 / 4 = 2,
  // then 16 / 4 = 4.
  EXPECT_EQ(vlx_sample_ring_add(&r, 8), 2u);
  EXPECT_EQ(vlx_sample_ring_add(&r, 8), 4u);
  EXPECT_EQ(vlx_sample_ring_add(&r, 8), 6u);
  EXPECT_EQ(vlx_sample_ring_add(&r, 8), 8u);
  EXPECT_EQ(r.pos, 0u);
  // The fifth sample replaces the oldest.
  EXPECT_EQ(vlx_sample_ring_add(&r, 0), 6u);
  EXPECT_EQ(vlx_sample_ring_average(&r), 6u);
  vlx_sample_ring_reset(&r);
  EXPECT_EQ(vlx_sample_ring_average(&r), 0u);
  EXPECT_EQ(vlx_sample_ring_add(&r, 16), 4u);
  vlx_sample_ring_free(&r);
  EXPECT_EQ(r.slots, nullptr);
}

TEST_F(KvlxUtilTest, EmptyOrUnallocatedRingIgnoresSamples) {
  struct vlx_sample_ring r;
  vlx_sample_ring_init(&r, 0, 4);
  EXPECT_EQ(r.slots, nullptr);
  EXPECT_EQ(vlx_sample_ring_add(&r, 100), 0u);
  vlx_sample_ring_init(&r, 0x10000, 2);  // a 16-bit count: 0
  EXPECT_EQ(r.slots, nullptr);
  EXPECT_EQ(vlx_sample_ring_add(&r, 100), 0u);
  // Makes one heap allocation fail, so init leaves the ring without slots; add and free must both
  // cope with that.
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_HEAP_ALLOC, 0, 1);
  vlx_sample_ring_init(&r, 8, 2);
  EXPECT_EQ(r.slots, nullptr);
  EXPECT_EQ(vlx_sample_ring_add(&r, 100), 0u);
  vlx_sample_ring_free(&r);
}

TEST_F(KvlxUtilTest, MemstatTracksPeakAndIgnoresNull) {
  struct vlx_memstat ms;
  vlx_memstat_init(&ms);
  vlx_memstat_add(&ms, 100);
  vlx_memstat_add(&ms, 50);
  // The total goes 100, 150, 30, 40; the peak stays at 150 when memory is given back.
  vlx_memstat_sub(&ms, 120);
  vlx_memstat_add(&ms, 10);
  EXPECT_EQ(vlx_memstat_current(&ms), 40u);
  EXPECT_EQ(vlx_memstat_peak(&ms), 150u);
  vlx_memstat_add(nullptr, 5);
  vlx_memstat_sub(nullptr, 5);
  vlx_memstat_destroy(&ms);
}

TEST_F(KvlxUtilTest, UserCopiesReportBytesNotCopied) {
  char src[8] = "abcdefg";
  char dst[8] = {};
  EXPECT_EQ(kvlx_copy_to_user(dst, src, 8), 0u);
  EXPECT_STREQ(dst, "abcdefg");
  // The next copy stops after 3 bytes, so 8 - 3 = 5 are reported as not copied.
  vmk_sim_user_copy_fault(3);
  EXPECT_EQ(kvlx_copy_from_user(dst, src, 8), 5u);
  vmk_sim_user_copy_fault(-1);
}
