// Single-precision arithmetic done in integer code, for the equalisation
// models: the driver may not touch the floating-point unit, so the models
// that run at channel configuration compute with these. Values are IEEE
// binary32 bit patterns; every operation rounds to nearest, ties to even.
#pragma once

#include <stdint.h>

typedef uint32_t kelvane_f32;

inline constexpr kelvane_f32 KELVANE_F32_ZERO = 0x00000000u;
inline constexpr kelvane_f32 KELVANE_F32_ONE = 0x3F800000u;
inline constexpr kelvane_f32 KELVANE_F32_INF = 0x7F800000u;
inline constexpr kelvane_f32 KELVANE_F32_NAN = 0x7FC00000u;

kelvane_f32 kelvane_f32_from_i32(int32_t a);
// Rounded to nearest even; NaN and values beyond the range give INT32_MAX,
// or INT32_MIN for negative ones.
int32_t kelvane_f32_to_i32(kelvane_f32 a);
kelvane_f32 kelvane_f32_add(kelvane_f32 a, kelvane_f32 b);
kelvane_f32 kelvane_f32_sub(kelvane_f32 a, kelvane_f32 b);
kelvane_f32 kelvane_f32_mul(kelvane_f32 a, kelvane_f32 b);
kelvane_f32 kelvane_f32_div(kelvane_f32 a, kelvane_f32 b);
// a < b; false when either is NaN.
bool kelvane_f32_lt(kelvane_f32 a, kelvane_f32 b);
// e^a and the natural logarithm, within a few units in the last place.
kelvane_f32 kelvane_f32_exp(kelvane_f32 a);
kelvane_f32 kelvane_f32_ln(kelvane_f32 a);

inline bool kelvane_f32_is_nan(kelvane_f32 a) { return (a & 0x7FFFFFFFu) > 0x7F800000u; }
inline bool kelvane_f32_is_finite(kelvane_f32 a) { return (a & 0x7F800000u) != 0x7F800000u; }
inline kelvane_f32 kelvane_f32_neg(kelvane_f32 a) { return a ^ 0x80000000u; }
