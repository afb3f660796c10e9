// Single precision in integer code. The operations keep the significand
// with seven guard bits (the leading one at bit 30) and round once, when
// the result is packed.
#include "media/kelvane_eq_float.h"

namespace {

inline uint32_t sign_of(kelvane_f32 a) { return a >> 31; }
inline int32_t exp_of(kelvane_f32 a) { return int32_t((a >> 23) & 0xFF); }
inline uint32_t frac_of(kelvane_f32 a) { return a & 0x007FFFFFu; }
// `e` is the biased exponent less one: the significand's leading one adds it.
inline kelvane_f32 pack(uint32_t s, int32_t e, uint32_t sig) { return (s << 31) + (uint32_t(e) << 23) + sig; }

// The builtin is undefined for 0, so zero gets its own answer of 32.
inline int clz32(uint32_t a) { return a == 0 ? 32 : __builtin_clz(a); }

// Bits shifted out are folded into bit 0, so later rounding still sees that the value was inexact:
// 0x81 shifted by 4 gives 9, not 8.
uint32_t shift_right_jam32(uint32_t a, int32_t dist)
{
    if (dist <= 0)
        return a;
    // From 31 on, the result can only be 0 or 1, and shifting by 32 or more would be undefined.
    if (dist >= 31)
        return a != 0;
    return (a >> dist) | ((a << (32 - dist)) != 0);
}

uint64_t shift_right_jam64(uint64_t a, int32_t dist)
{
    if (dist <= 0)
        return a;
    if (dist >= 63)
        return a != 0;
    return (a >> dist) | ((a << (64 - dist)) != 0);
}

// Expects the leading one of `sig` at bit 30 and `e` one below the final biased exponent. For 1.0,
// e is 126 and sig 0x40000000; after the shift the leading one is at bit 23, and pack adds it into
// the exponent, giving 0x3F800000.
kelvane_f32 round_pack(uint32_t s, int32_t e, uint32_t sig)
{
    uint32_t round_bits = sig & 0x7F;
    // The unsigned compare catches negative exponents as well as those near overflow, so ordinary
    // results pay for one test.
    if (uint32_t(e) >= 0xFD) {
        if (e < 0) {
            // Below the normal range the significand is shifted down to exponent 0, which yields a
            // subnormal; the jammed bit keeps the rounding right.
            sig = shift_right_jam32(sig, -e);
            e = 0;
            round_bits = sig & 0x7F;
        } else if (e > 0xFD || sig + 0x40 >= 0x80000000u) {
            return pack(s, 0xFF, 0);
        }
    }
    sig = (sig + 0x40) >> 7;
    // A guard of exactly 0x40 is a tie and goes to the even neighbour: 0xC0 (1.5 units) rounds to
    // 2, and 0x140 (2.5 units) rounds to 3, then drops back to 2.
    if (round_bits == 0x40)
        sig &= ~1u;
    // Without this, a result rounded to zero would keep its exponent and read as a power of two.
    if (sig == 0)
        e = 0;
    return pack(s, e, sig);
}

// Takes a leading one anywhere up to bit 30; bit 31 must be clear, or the shift count would be
// negative.
kelvane_f32 norm_round_pack(uint32_t s, int32_t e, uint32_t sig)
{
    const int dist = clz32(sig) - 1;
    e -= dist;
    // A left shift of at least 7 leaves the guard bits zero, so there is nothing to round.
    if (dist >= 7 && uint32_t(e) < 0xFD)
        return pack(s, sig != 0 ? e : 0, sig << (dist - 7));
    return round_pack(s, e, sig << dist);
}

// Moves the leading one to bit 23 and lowers the exponent to match, possibly below zero: frac 1
// gives e = -22 and sig 0x800000. `frac` must not be zero.
void norm_subnormal(uint32_t frac, int32_t *e, uint32_t *sig)
{
    const int dist = clz32(frac) - 8;
    *e = 1 - dist;
    *sig = frac << dist;
}

// An operand of a product or a quotient: false for a zero, a subnormal one
// normalised.
bool norm_operand(int32_t *e, uint32_t *sig)
{
    if (*e == 0) {
        if (*sig == 0)
            return false;
        norm_subnormal(*sig, e, sig);
    }
    return true;
}

kelvane_f32 add_mags(kelvane_f32 a, kelvane_f32 b, uint32_t s)
{
    int32_t ea = exp_of(a), eb = exp_of(b);
    uint32_t sa = frac_of(a), sb = frac_of(b);
    const int32_t diff = ea - eb;
    int32_t ez;
    uint32_t sz;
    if (diff == 0) {
        // Two subnormals or zeros add as plain integers; a carry into bit 23 correctly becomes
        // exponent 1.
        if (ea == 0)
            return a + sb;
        if (ea == 0xFF)
            return (sa | sb) != 0 ? KELVANE_F32_NAN : a;
        ez = ea;
        // 0x01000000 is the sum of both implicit ones. An even sum halves exactly and needs no
        // rounding; an odd one, or one that may overflow, goes through round_pack.
        sz = 0x01000000u + sa + sb;
        if ((sz & 1) == 0 && ez < 0xFE)
            return pack(s, ez, sz >> 1);
        sz <<= 6;
    } else {
        sa <<= 6;
        sb <<= 6;
        if (diff < 0) {
            if (eb == 0xFF)
                return sb != 0 ? KELVANE_F32_NAN : pack(s, 0xFF, 0);
            ez = eb;
            // A subnormal has no implicit one and its real exponent is 1, not 0, so it is doubled
            // to make up for the extra place in `diff`.
            sa += ea != 0 ? 0x20000000u : sa;
            sa = shift_right_jam32(sa, -diff);
        } else {
            if (ea == 0xFF)
                return sa != 0 ? KELVANE_F32_NAN : a;
            ez = ea;
            sb += eb != 0 ? 0x20000000u : sb;
            sb = shift_right_jam32(sb, diff);
        }
        sz = 0x20000000u + sa + sb;
        // The implicit ones sit at bit 29 to leave room for a carry; without a carry the sum moves
        // up to bit 30.
        if (sz < 0x40000000u) {
            --ez;
            sz <<= 1;
        }
    }
    return round_pack(s, ez, sz);
}

// Subtracts the magnitude of b from that of a; `s` is the sign of a and flips when b is the
// larger.
kelvane_f32 sub_mags(kelvane_f32 a, kelvane_f32 b, uint32_t s)
{
    int32_t ea = exp_of(a), eb = exp_of(b);
    uint32_t sa = frac_of(a), sb = frac_of(b);
    int32_t diff = ea - eb;
    if (diff == 0) {
        if (ea == 0xFF)
            return KELVANE_F32_NAN;
        int32_t d = int32_t(sa) - int32_t(sb);
        // Equal operands give +0 whatever their sign.
        if (d == 0)
            return 0;
        if (ea != 0)
            --ea;
        if (d < 0) {
            s ^= 1;
            d = -d;
        }
        int dist = clz32(uint32_t(d)) - 8;
        int32_t ez = ea - dist;
        // The full shift would take the exponent below zero, so it stops at what the exponent
        // allows and the result is subnormal.
        if (ez < 0) {
            dist = ea;
            ez = 0;
        }
        return pack(s, ez, uint32_t(d) << dist);
    }
    sa <<= 7;
    sb <<= 7;
    int32_t ez;
    uint32_t x, y;
    if (diff < 0) {
        s ^= 1;
        if (eb == 0xFF)
            return sb != 0 ? KELVANE_F32_NAN : pack(s, 0xFF, 0);
        ez = eb - 1;
        x = sb | 0x40000000u;
        y = sa + (ea != 0 ? 0x40000000u : sa);
        diff = -diff;
    } else {
        if (ea == 0xFF)
            return sa != 0 ? KELVANE_F32_NAN : a;
        ez = ea - 1;
        x = sa | 0x40000000u;
        y = sb + (eb != 0 ? 0x40000000u : sb);
    }
    return norm_round_pack(s, ez, x - shift_right_jam32(y, diff));
}

// 2^k for k in [-126, 127].
kelvane_f32 pow2(int32_t k) { return uint32_t(k + 127) << 23; }

} // namespace

kelvane_f32 kelvane_f32_from_i32(int32_t a)
{
    const uint32_t s = a < 0;
    // Catches 0 and INT32_MIN together; the magnitude 2^31 would not fit below bit 31.
    if ((uint32_t(a) & 0x7FFFFFFFu) == 0)
        return s ? 0xCF000000u : 0;
    const uint32_t abs = s ? 0u - uint32_t(a) : uint32_t(a);
    // 0x9C is 127 + 30 - 1: the exponent of a leading one at bit 30, less the one that pack adds.
    return norm_round_pack(s, 0x9C, abs);
}

// Rounds to nearest, ties to even. NaN gives INT32_MAX, and values out of range saturate by sign.
int32_t kelvane_f32_to_i32(kelvane_f32 a)
{
    const uint32_t s = sign_of(a);
    const int32_t e = exp_of(a);
    uint32_t sig = frac_of(a);
    if (e == 0xFF && sig != 0)
        return INT32_MAX;
    if (e != 0)
        sig |= 0x00800000u;
    uint64_t x = uint64_t(sig) << 32;
    // Leaves 12 fraction bits: 1.0 becomes 0x1000. 2.5 becomes 0x2800, a tie that rounds to 3 and
    // is then cleared to 2.
    const int32_t dist = 0xAA - e;
    if (dist > 0)
        x = shift_right_jam64(x, dist);
    const uint32_t round_bits = uint32_t(x & 0xFFF);
    x += 0x800;
    if (x & 0xFFFFF00000000000ull)
        return s ? INT32_MIN : INT32_MAX;
    uint32_t z = uint32_t(x >> 12);
    if (round_bits == 0x800)
        z &= ~1u;
    const int32_t r = s ? int32_t(0u - z) : int32_t(z);
    // A sign that disagrees means the magnitude passed 31 bits; exactly -2^31 still gets through.
    if (r != 0 && ((r < 0) != (s != 0)))
        return s ? INT32_MIN : INT32_MAX;
    return r;
}

kelvane_f32 kelvane_f32_add(kelvane_f32 a, kelvane_f32 b)
{
    if (kelvane_f32_is_nan(a) || kelvane_f32_is_nan(b))
        return KELVANE_F32_NAN;
    if (sign_of(a) == sign_of(b))
        return add_mags(a, b, sign_of(a));
    return sub_mags(a, b, sign_of(a));
}

// a - b is a + (-b): only the sign of b changes (a NaN stays a NaN).
kelvane_f32 kelvane_f32_sub(kelvane_f32 a, kelvane_f32 b) { return kelvane_f32_add(a, b ^ 0x80000000u); }

kelvane_f32 kelvane_f32_mul(kelvane_f32 a, kelvane_f32 b)
{
    if (kelvane_f32_is_nan(a) || kelvane_f32_is_nan(b))
        return KELVANE_F32_NAN;
    const uint32_t s = sign_of(a) ^ sign_of(b);
    int32_t ea = exp_of(a), eb = exp_of(b);
    uint32_t sa = frac_of(a), sb = frac_of(b);
    // Infinity times zero is NaN; times anything else it stays infinite.
    if (ea == 0xFF)
        return (eb | int32_t(sb)) == 0 ? KELVANE_F32_NAN : pack(s, 0xFF, 0);
    if (eb == 0xFF)
        return (ea | int32_t(sa)) == 0 ? KELVANE_F32_NAN : pack(s, 0xFF, 0);
    if (!norm_operand(&ea, &sa) || !norm_operand(&eb, &sb))
        return pack(s, 0, 0);
    int32_t ez = ea + eb - 0x7F;
    const uint64_t p = uint64_t((sa | 0x00800000u) << 7) * uint64_t((sb | 0x00800000u) << 8);
    // The high word has its leading one at bit 29 or 30, and the low word survives as a sticky
    // bit. 1.5 x 1.5 gives 0x48000000, which needs no shift and packs to 2.25.
    uint32_t sz = uint32_t(p >> 32) | ((p & 0xFFFFFFFFu) != 0);
    if (sz < 0x40000000u) {
        --ez;
        sz <<= 1;
    }
    return round_pack(s, ez, sz);
}

kelvane_f32 kelvane_f32_div(kelvane_f32 a, kelvane_f32 b)
{
    if (kelvane_f32_is_nan(a) || kelvane_f32_is_nan(b))
        return KELVANE_F32_NAN;
    const uint32_t s = sign_of(a) ^ sign_of(b);
    int32_t ea = exp_of(a), eb = exp_of(b);
    uint32_t sa = frac_of(a), sb = frac_of(b);
    if (ea == 0xFF)
        return eb == 0xFF ? KELVANE_F32_NAN : pack(s, 0xFF, 0);
    if (eb == 0xFF)
        return pack(s, 0, 0);
    // The divisor is tested before the dividend so that 0/0 gives NaN and not zero.
    if (!norm_operand(&eb, &sb))
        return (ea | int32_t(sa)) == 0 ? KELVANE_F32_NAN : pack(s, 0xFF, 0);
    if (!norm_operand(&ea, &sa))
        return pack(s, 0, 0);
    int32_t ez = ea - eb + 0x7E;
    sa |= 0x00800000u;
    sb |= 0x00800000u;
    uint64_t num;
    // The extra shift for a quotient below one keeps its leading one at bit 30.
    if (sa < sb) {
        --ez;
        num = uint64_t(sa) << 31;
    } else {
        num = uint64_t(sa) << 30;
    }
    uint32_t sz = uint32_t(num / sb);
    // The remainder matters when the low bits are zero, where a truncated quotient could pass for
    // exact or for a tie.
    if ((sz & 0x3F) == 0)
        sz |= uint64_t(sb) * sz != num;
    return round_pack(s, ez, sz);
}

bool kelvane_f32_lt(kelvane_f32 a, kelvane_f32 b)
{
    if (kelvane_f32_is_nan(a) || kelvane_f32_is_nan(b))
        return false;
    const uint32_t sa = sign_of(a), sb = sign_of(b);
    // With unlike signs the negative one is less, except that -0 and +0 are equal. With like signs
    // the bit patterns order as integers, reversed for negatives.
    if (sa != sb)
        return sa != 0 && ((a | b) << 1) != 0;
    return a != b && ((sa != 0) != (a < b));
}

namespace {

// ln 2 in two parts: k x the high part is exact for |k| < 2^11.
constexpr kelvane_f32 kLn2Hi = 0x3F317200u; // 0.693145751953125
constexpr kelvane_f32 kLn2Lo = 0x35BFBE8Eu; // 1.428606765330187e-06
constexpr kelvane_f32 kInvLn2 = 0x3FB8AA3Bu;
constexpr kelvane_f32 kSqrt2 = 0x3FB504F3u;
constexpr kelvane_f32 kExpMax = 0x42B17218u;  // 88.7228394, above it e^x overflows
constexpr kelvane_f32 kExpMin = 0xC2D00000u;  // -104, below it e^x is 0

} // namespace

kelvane_f32 kelvane_f32_exp(kelvane_f32 a)
{
    if (kelvane_f32_is_nan(a))
        return KELVANE_F32_NAN;
    if (kelvane_f32_lt(kExpMax, a))
        return KELVANE_F32_INF;
    if (kelvane_f32_lt(a, kExpMin))
        return 0;
    // a = k ln 2 + r with |r| <= ln 2 / 2.
    const int32_t k = kelvane_f32_to_i32(kelvane_f32_mul(a, kInvLn2));
    // The high part is subtracted first, while its product is exact, then the low part corrects
    // the remainder. For a = 1, k is 1 and r about 0.30685.
    const kelvane_f32 kf = kelvane_f32_from_i32(k);
    const kelvane_f32 r = kelvane_f32_sub(kelvane_f32_sub(a, kelvane_f32_mul(kf, kLn2Hi)), kelvane_f32_mul(kf, kLn2Lo));
    // Taylor series to r^9 / 9!, summed from the small end.
    kelvane_f32 sum = KELVANE_F32_ONE;
    for (int32_t n = 9; n >= 1; n--)
        sum = kelvane_f32_add(KELVANE_F32_ONE, kelvane_f32_div(kelvane_f32_mul(r, sum), kelvane_f32_from_i32(n)));
    // Scale by 2^k in steps that stay in the normal range.
    int32_t left = k;
    // pow2 cannot encode 2^128, yet k reaches 128 just below kExpMax; that case multiplies by
    // 2^127 and then by 2.
    while (left > 127) {
        sum = kelvane_f32_mul(sum, pow2(127));
        left -= 127;
    }
    // Near kExpMin k is -150, applied as 2^-126 and then 2^-24.
    while (left < -126) {
        sum = kelvane_f32_mul(sum, pow2(-126));
        left += 126;
    }
    return kelvane_f32_mul(sum, pow2(left));
}

kelvane_f32 kelvane_f32_ln(kelvane_f32 a)
{
    if (kelvane_f32_is_nan(a))
        return KELVANE_F32_NAN;
    // Tested before the sign, so -0 also gives minus infinity and not NaN.
    if ((a << 1) == 0)
        return KELVANE_F32_INF | 0x80000000u;
    if (sign_of(a) != 0)
        return KELVANE_F32_NAN;
    if (a == KELVANE_F32_INF)
        return KELVANE_F32_INF;
    int32_t e = exp_of(a);
    uint32_t sig = frac_of(a);
    if (e == 0) {
        norm_subnormal(sig, &e, &sig);
        // The explicit leading one has to go: OR-ed into the 126 exponent below, it would double
        // m.
        sig &= 0x007FFFFFu;
    }
    // a = 2^k x m with m in [sqrt(1/2), sqrt(2)).
    int32_t k = e - 127;
    kelvane_f32 m = (127u << 23) | sig;
    // For a = 3, m starts as 1.5 with k = 1 and becomes 0.75 with k = 2, which keeps s small
    // enough for the short series.
    if (!kelvane_f32_lt(m, kSqrt2)) {
        m = (126u << 23) | sig;
        k++;
    }
    // ln m = 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.172.
    const kelvane_f32 s = kelvane_f32_div(kelvane_f32_sub(m, KELVANE_F32_ONE), kelvane_f32_add(m, KELVANE_F32_ONE));
    const kelvane_f32 s2 = kelvane_f32_mul(s, s);
    // Sums 1 + s2/3 + s2^2/5 and so on up to s2^6/13, from the innermost term out; the factor 2s
    // follows.
    kelvane_f32 sum = kelvane_f32_div(KELVANE_F32_ONE, kelvane_f32_from_i32(13));
    for (int32_t n = 11; n >= 1; n -= 2)
        sum = kelvane_f32_add(kelvane_f32_div(KELVANE_F32_ONE, kelvane_f32_from_i32(n)), kelvane_f32_mul(s2, sum));
    const kelvane_f32 lnm = kelvane_f32_mul(kelvane_f32_add(s, s), sum);
    const kelvane_f32 kf = kelvane_f32_from_i32(k);
    // The small terms are added together first, so the low part of k ln 2 is not lost against the
    // high part.
    return kelvane_f32_add(kelvane_f32_mul(kf, kLn2Hi), kelvane_f32_add(kelvane_f32_mul(kf, kLn2Lo), lnm));
}
