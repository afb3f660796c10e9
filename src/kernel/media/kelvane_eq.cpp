// Read-level equalisation: the model decoded at configuration, predicted
// and learned levels per erase block and bank, and the stepped retries of
// failed reads.
#include "media/kelvane_eq.h"

#include "engine/kelvane_request.h"
#include "media/kelvane_device.h"
#include "media/kelvane_nand.h"
#include "media/kelvane_smp.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "platform/vlx_params.h"

// Works out the level offsets a NAND bank is read with, and learns from reads that ended on other
// levels. Setup builds the channel's tables, and the decoders turn two packed records into offsets
// and scan intervals by range. A level is then a prediction from erase count, reads and age plus a
// learned correction. A request gets levels from kelvane_eq_setup_request, moves to the next try
// on each further call, and kelvane_eq_complete_request stores where it ended. s->lock guards the
// level tables and the bank cache; setup and free take no lock and need the channel idle.
const uint32_t kelvane_eq_read_bounds[KELVANE_EQ_READ_RANGES] = {50000,  100000, 200000, 300000, 400000, 500000,
                                                                  600000, 700000, 800000, 900000, 1000000};
// Seconds of age after the temperature adjustment: the first bound is one day (86400), the last
// 500 days (43200000).
const uint32_t kelvane_eq_age_bounds[KELVANE_EQ_AGE_RANGES] = {
    86400,   172800,  259200,  345600,  518400,  691200,   864000,   1036800,  1382400,  1728000,  2073600,  2419200,
    2764800, 3456000, 4147200, 4838400, 6220800, 7603200, 8985600, 10368000, 17280000, 25920000, 34560000, 43200000};
// Ageing speed for each whole degree from 0 to 100 C, in millionths: an entry of 2000000 would
// make one elapsed day count as two.
const uint32_t kelvane_eq_temp_factor[101] = {
#include "media/kelvane_eq_temp_table.inc"
};

namespace {

// Erase-count bounds of the retention models. kelvane_eq_params keeps a pointer to the chosen
// array, so these must stay static, and each length must match the count set beside it in
// decode_retention.
const uint32_t kEcModel1[21] = {5000,  6000,  7000,  8000,  9000,  10000, 11000, 12000, 13000, 14000, 15000,
                                16000, 17000, 18000, 19000, 20000, 21000, 22000, 23000, 24000, 25000};
const uint32_t kEcModel2[12] = {1000, 2000, 3000, 4000, 5000, 6000, 7000, 7500, 8000, 8200, 8400, 8500};
const uint32_t kEcModel3[31] = {3000,  4000,  5000,  6000,  7000,  8000,  9000,  10000, 11000, 12000, 13000,
                                14000, 15000, 16000, 17000, 18000, 19000, 20000, 21000, 22000, 23000, 24000,
                                25000, 26000, 27000, 28000, 29000, 30000, 31000, 32000, 33000};

uint32_t g_reset_requests;

// Record layouts of the manufacturing information's NAND section blobs.
constexpr uint32_t kRetentionHeader = 6;   // type, model, step, divisor, lowest erase count (u16)
constexpr uint32_t kEnduranceHeader = 6;   // type, model, strength word (u16), target (u16)
constexpr uint32_t kEnduranceNumbers = 13;

using f32 = kelvane_f32;
inline f32 fi(int32_t v) { return kelvane_f32_from_i32(v); }
// The value passes through a signed conversion and must stay below 2^31; the largest age bound,
// 43200000, is well inside.
inline f32 fu(uint32_t v) { return kelvane_f32_from_i32(int32_t(v)); }
inline f32 sf_add(f32 a, f32 b) { return kelvane_f32_add(a, b); }
inline f32 sf_sub(f32 a, f32 b) { return kelvane_f32_sub(a, b); }
inline f32 sf_mul(f32 a, f32 b) { return kelvane_f32_mul(a, b); }
inline f32 sf_div(f32 a, f32 b) { return kelvane_f32_div(a, b); }
inline f32 sf_ln(f32 a) { return kelvane_f32_ln(a); }
inline f32 sf_exp(f32 a) { return kelvane_f32_exp(a); }

const char *bus(vortel_channel *ch) { return vortel_channel_bus_name(ch); }

int8_t clamp8(int32_t v, int32_t lo, int32_t hi)
{
    if (v < lo)
        v = lo;
    if (v > hi)
        v = hi;
    // lo and hi may be wider than a signed byte, so the result is held to one before the cast: 300
    // with limits -200 and 200 becomes 200, then 127.
    if (v < -128)
        v = -128;
    if (v > 127)
        v = 127;
    return int8_t(v);
}

size_t bank_base(const kelvane_eq_state *s, uint32_t eb, uint32_t bank)
{
    // Tables run by block, bank, pad, then level. With 8 banks, 2 pads and 4 levels, block 3 bank
    // 5 starts at (3 * 8 + 5) * 2 * 4 = 232. The cast keeps the product in size_t.
    return (size_t(eb) * s->banks + bank) * s->pads * s->levels;
}

uint32_t bank_bytes(const kelvane_eq_state *s) { return s->pads * s->levels; }

// Predicted offset of one erase block and bank (the same for every pad and level).
int32_t predicted_offset(vortel_channel *ch, kelvane_eq_state *s, uint32_t eb, uint32_t bank)
{
    const kelvane_eq_params *p = s->params;
    // Without a decoded model or block records the prediction is 0, and only learned corrections
    // move the levels.
    if (p == nullptr || p->ec_ranges == 0 || ch->eb_info == nullptr || eb >= s->blocks)
        return 0;
    const kelvane_eb_info &info = ch->eb_info[eb];
    const uint32_t ec = kelvane_eq_range(p->ec_bounds, p->ec_ranges, info.erase_count);
    const uint32_t rd =
        kelvane_eq_range(kelvane_eq_read_bounds, KELVANE_EQ_READ_RANGES, bank < KELVANE_MAX_BANKS ? info.read_count[bank] : 0);
    const uint64_t now = kvlx_get_seconds();
    uint32_t age;
    // A clock reading of 0 is taken as not running, and the block then counts as one day old.
    // time_warned limits the message to one per table.
    if (now == 0) {
        if (!s->time_warned) {
            s->time_warned = 1;
            kvlx_print("<3>vlxerr %s: Time functions not working on this platform - trying to cope.\n", bus(ch));
        }
        age = KELVANE_EQ_DAY;
    } else {
        // The callers hold s->lock here, so nothing on this path may sleep.
        age = kelvane_eq_temperature_update(ch, int64_t(now) - int64_t(info.write_time));
    }
    const uint32_t ag = kelvane_eq_range(kelvane_eq_age_bounds, KELVANE_EQ_AGE_RANGES, age);
    return p->offsets[ec][rd][ag];
}

void fill_bank(vortel_channel *ch, kelvane_eq_state *s, uint32_t eb, uint32_t bank, int with_corrections, int8_t *out)
{
    const int32_t pred = predicted_offset(ch, s, eb, bank);
    const uint32_t n = bank_bytes(s);
    // A block outside the table has no corrections and a prediction of 0, so its levels become 0
    // held to the limits.
    const int8_t *corr = eb < s->blocks ? s->corrections + bank_base(s, eb, bank) : nullptr;
    for (uint32_t i = 0; i < n; i++)
        out[i] = clamp8(int8_t(pred + (with_corrections && corr ? corr[i] : 0)), s->offset_min, s->offset_max);
}

void reset_block(vortel_channel *ch, uint16_t eb, int32_t correction)
{
    kelvane_eq_state *s = kelvane_eq_of(ch);
    // Counted before the checks, so requests without a table or for a block out of range are
    // included.
    KVLX_ADD_FETCH(&g_reset_requests, 1u);
    if (s == nullptr || eb >= s->blocks)
        return;
    int8_t pred[KELVANE_EQ_REQUEST_LEVELS];
    vortel_spin_lock_irqsave(&s->lock);
    // corrections holds the distance from the prediction, current the absolute levels that a
    // request tries first, so both are rewritten together. With prediction 5 and correction -2
    // they get -2 and 3, limits permitting.
    for (uint32_t b = 0; b < s->banks; b++) {
        fill_bank(ch, s, eb, b, 0, pred);
        const size_t base = bank_base(s, eb, b);
        for (uint32_t i = 0; i < bank_bytes(s); i++) {
            s->corrections[base + i] = clamp8(correction, -128, 127);
            s->current[base + i] = clamp8(pred[i] + correction, s->offset_min, s->offset_max);
        }
    }
    vortel_spin_unlock_irqrestore(&s->lock);
}

// 10^k in single precision.
f32 pow10_f32(int32_t k)
{
    f32 r = KELVANE_F32_ONE;
    const f32 ten = fi(10);
    // The sign of k selects which loop runs: k = -2 divides twice for about 0.01, and k = 0 leaves
    // 1.
    for (int32_t i = 0; i < k; i++)
        r = sf_mul(r, ten);
    for (int32_t i = 0; i > k; i--)
        r = sf_div(r, ten);
    return r;
}

// Integer ceiling of a / b for b > 0.
int32_t ceil_div(int32_t a, int32_t b)
{
    // Integer division truncates toward zero, which is already the ceiling for a negative a. Only
    // a positive remainder adds one: 7 / 3 gives 3, -7 / 3 gives -2.
    int32_t q = a / b;
    if ((a % b) != 0 && a > 0)
        q++;
    return q;
}

// Evaluates the model once for every combination of ranges, so that a read needs only a table
// lookup. A failure can leave offsets partly written; ec_bounds and ec_ranges are set only at the
// end.
bool decode_retention(const char *name, const uint8_t *r, uint32_t len, kelvane_eq_params *out)
{
    if (len < kRetentionHeader || (r[0] != 21 && r[0] != 23)) {
        kvlx_print("<3>vlxerr %s: Unable to decode equalization parameters.\n", name);
        return false;
    }
    // Type 23 carries nine packed numbers and type 21 eight, so the shortest accepted records are
    // 24 and 22 bytes. For type 21 the ninth number stays 0.
    const uint32_t numbers = r[0] == 23 ? 9 : 8;
    if (len < kRetentionHeader + 2 * numbers) {
        kvlx_print("<3>vlxerr %s: Unable to decode equalization parameters.\n", name);
        return false;
    }
    const uint32_t model = r[1];
    // A zero step or divisor is read as 1, since both are divided by below.
    const int32_t w = r[2] != 0 ? r[2] : 1;
    const int32_t d = r[3] != 0 ? r[3] : 1;
    const uint32_t lowest = uint32_t(r[4]) | uint32_t(r[5]) << 8;
    f32 n[9] = {};
    for (uint32_t i = 0; i < numbers; i++)
        n[i] = kelvane_eq_unpack_number(r + kRetentionHeader + 2 * i);
    // The model's p[0] is the record's second number; the first is unpacked but not passed on.
    const f32 *p = n + 1;
    const uint32_t *bounds;
    uint32_t count;
    switch (model) {
    case 1: bounds = kEcModel1; count = 21; break;
    case 2: bounds = kEcModel2; count = 12; break;
    case 3: bounds = kEcModel3; count = 31; break;
    default:
        kvlx_print("<3>vlxerr %s: Unknown equalization parameter %d\n", name, int(model));
        return false;
    }
    for (uint32_t e = 0; e < count; e++)
        for (uint32_t y = 0; y < KELVANE_EQ_READ_RANGES; y++)
            for (uint32_t t = 0; t < KELVANE_EQ_AGE_RANGES; t++) {
                int32_t off = 0;
                // Ranges at or below the record's lowest erase count keep offset 0: with a lowest
                // count of 5000, the bound 5000 gets 0 and 6000 is computed.
                if (lowest < bounds[e]) {
                    f32 v;
                    kelvane_eq_retention_value(model, p, bounds[e], kelvane_eq_read_bounds[y], kelvane_eq_age_bounds[t], &v);
                    if (!kelvane_f32_is_finite(v)) {
                        kvlx_print("<3>vlxerr %s: Unable to decode equalization parameters.\n", name);
                        return false;
                    }
                    // Rounds up to a multiple of the step, then divides: with w = 4 and d = 2, a
                    // value of 9 becomes 12, then 6. The 64-bit product cannot overflow before it
                    // is clamped.
                    const int64_t up = int64_t(w) * ceil_div(kelvane_f32_to_i32(v), w) / d;
                    off = up < -128 ? -128 : up > 127 ? 127 : int32_t(up);
                }
                out->offsets[e][y][t] = clamp8(off, -128, 127);
            }
    out->ec_bounds = bounds;
    out->ec_ranges = count;
    return true;
}

bool decode_endurance(const char *name, const uint8_t *r, uint32_t len, int strength, kelvane_eq_params *out)
{
    if (len < 1 || r[0] != 27) {
        kvlx_print("<3>vlxerr %s: Unknown endurance type %d.\n", name, len < 1 ? -1 : int(r[0]));
        return false;
    }
    // Six header bytes and thirteen two-byte numbers make 32 bytes. The erase-count ranges must
    // already have been set by decode_retention, because one interval is computed for each.
    if (len < kEnduranceHeader + 2 * kEnduranceNumbers || out->ec_ranges == 0) {
        kvlx_print("<3>vlxerr %s: Unable to decode endurance parameters.\n", name);
        return false;
    }
    const uint32_t model = r[1];
    if (model < 1 || model > 3) {
        kvlx_print("<3>vlxerr %s: Unable to decode endurance parameters.\n", name);
        return false;
    }
    const f32 s = fu(uint32_t(r[2]) | uint32_t(r[3]) << 8);
    uint32_t target = uint32_t(r[4]) | uint32_t(r[5]) << 8;
    // The character '1' replaces the record's target with 1300. The quote character and 0 keep the
    // stored target, and so does an unknown code after its message.
    if (strength == '1')
        target = 1300;
    else if (strength != '\'' && strength != 0)
        kvlx_print("<3>vlxerr %s: Unknown ECC strength %d\n", name, strength);
    f32 e[kEnduranceNumbers];
    for (uint32_t i = 0; i < kEnduranceNumbers; i++)
        e[i] = kelvane_eq_unpack_number(r + kEnduranceHeader + 2 * i);
    for (uint32_t i = 0; i < out->ec_ranges; i++) {
        // e[0] scales the erase count: with e[0] = 10000, a bound of 5000 enters the curve as 0.5.
        const f32 x = sf_div(fu(out->ec_bounds[i]), e[0]);
        const uint32_t days = kelvane_eq_rest_time(model, e, x, s, fu(target));
        // Zero days means the curve gave a value that is not finite. One such range rejects the
        // record, and has_scan is set only after every range has an interval.
        if (days == 0) {
            kvlx_print("<3>vlxerr %s: Unable to decode endurance parameters.\n", name);
            return false;
        }
        out->scan[i] = days * KELVANE_EQ_DAY;
    }
    out->has_scan = 1;
    return true;
}

} // namespace

uint32_t kelvane_eq_reset_requests(void) { return KVLX_LOAD_ACQUIRE(&g_reset_requests); }

// Unpacks a two-byte decimal number: a five-bit exponent e and an eleven-bit mantissa m, worth m *
// 10^(e - 2). Bytes 0x62 0x01 give e = 2 and m = 3 + 8 = 11, so the result is 11.
kelvane_f32 kelvane_eq_unpack_number(const uint8_t *p)
{
    int32_t e = p[0] & 0x1F;
    // Both fields are two's complement and are sign-extended by hand: e runs from -16 to 15, m
    // from -1024 to 1023.
    if (e & 0x10)
        e -= 32;
    int32_t m = int32_t(p[0] >> 5) | int32_t(p[1]) << 3;
    if (m & 0x400)
        m -= 2048;
    return sf_mul(fi(m), pow10_f32(e - 2));
}

// xu is an erase count, yu a read count and tu an age in seconds, which must not be 0 for the
// logarithm in model 1. The formulas below number parameters from 1, so their p7 is p[6].
int kelvane_eq_retention_value(uint32_t model, const kelvane_f32 p[8], uint32_t xu, uint32_t yu, uint32_t tu,
                               kelvane_f32 *v)
{
    const f32 x = fu(xu), y = fu(yu), t = fu(tu);
    switch (model) {
    case 1: {
        // p1 x + p2 - (p3 x + p4) ln t + p5 y (sf_ln(x / p7) + p6)
        f32 r = sf_sub(sf_add(sf_mul(p[0], x), p[1]), sf_mul(sf_add(sf_mul(p[2], x), p[3]), sf_ln(t)));
        // The shift drops the sign bit, so plus and minus zero both count as zero. The division by
        // p[6] and its logarithm are then left out.
        if ((p[6] << 1) != 0)
            r = sf_add(r, sf_mul(sf_mul(p[4], y), sf_add(sf_ln(sf_div(x, p[6])), p[5])));
        else
            r = sf_add(r, sf_mul(p[4], y));
        *v = r;
        return 0;
    }
    case 2: {
        // p1 x + p2 + (p3 exp(p4 x) + p5) (exp((p6 x + p7) t) - p8)
        const f32 a = sf_add(sf_mul(p[2], sf_exp(sf_mul(p[3], x))), p[4]);
        const f32 b = sf_sub(sf_exp(sf_mul(sf_add(sf_mul(p[5], x), p[6]), t)), p[7]);
        *v = sf_add(sf_add(sf_mul(p[0], x), p[1]), sf_mul(a, b));
        return 0;
    }
    case 3: {
        // (p1 x + p2) exp(p3 t) + p4 exp(p5 x) + p6 + (x / p7) y / p8
        const f32 a = sf_mul(sf_add(sf_mul(p[0], x), p[1]), sf_exp(sf_mul(p[2], t)));
        const f32 b = sf_mul(p[3], sf_exp(sf_mul(p[4], x)));
        *v = sf_add(sf_add(sf_add(a, b), p[5]), sf_div(sf_mul(sf_div(x, p[6]), y), p[7]));
        return 0;
    }
    default:
        *v = KELVANE_F32_NAN;
        return -1;
    }
}

// x is the erase count divided by e[0], y the record's strength word and tu a time in seconds,
// which must not be 0. The result is what kelvane_eq_rest_time compares with the target.
int kelvane_eq_endurance_value(uint32_t model, const kelvane_f32 e[13], kelvane_f32 x, kelvane_f32 y, uint32_t tu,
                               kelvane_f32 *v)
{
    const f32 t = fu(tu);
    const f32 lx = sf_ln(x), lt = sf_ln(t);
    if (model == 2 || model == 3) {
        const f32 r = sf_sub(sf_mul(e[1], sf_exp(sf_mul(e[2], x))), e[3]);
        // A zero numerator, of either sign, is replaced by 1.
        const f32 k = (e[9] << 1) != 0 ? e[9] : KELVANE_F32_ONE;
        const f32 den = sf_add(sf_sub(e[5], sf_mul(e[6], lx)), sf_mul(sf_sub(sf_mul(e[7], lx), e[8]), lt));
        f32 val = sf_add(sf_mul(sf_mul(r, r), sf_add(KELVANE_F32_ONE, sf_div(y, e[4]))), sf_div(k, den));
        if (kelvane_f32_lt(val, 0))
            val = KELVANE_F32_ONE;
        *v = val;
        return 0;
    }
    if (model == 1) {
        f32 val = sf_add(sf_add(sf_mul(e[1], sf_exp(sf_mul(e[2], x))), e[3]), sf_mul(y, sf_add(sf_mul(e[7], sf_exp(sf_mul(e[8], x))), e[9])));
        const f32 tail =
            sf_add(sf_add(e[4], sf_mul(e[5], lx)), sf_mul(sf_mul(sf_add(sf_mul(e[10], lx), e[11]), lt), sf_add(e[6], sf_mul(e[12], sf_ln(y)))));
        // The time-dependent part may only raise the value, so a negative tail is dropped. A NaN
        // tail is added on purpose: it makes the result NaN, which kelvane_eq_rest_time then
        // rejects.
        if (kelvane_f32_lt(0, tail) || kelvane_f32_is_nan(tail))
            val = sf_add(val, tail);
        *v = val;
        return 0;
    }
    *v = KELVANE_F32_NAN;
    // kelvane_eq_rest_time ignores the return code, so the NaN is what tells it about an unknown
    // model.
    return -1;
}

// Bisects on days, relying on the value not falling back once it has passed the target. lo is
// always within the target and hi beyond it: from lo = 398 and hi = 402, with day 400 the last one
// within, 400 becomes lo, 401 becomes hi, and 400 is returned.
uint32_t kelvane_eq_rest_time(uint32_t model, const kelvane_f32 e[13], kelvane_f32 x, kelvane_f32 y,
                              kelvane_f32 target)
{
    // Whole days from one to ten years: the largest whose value stays
    // within the target; one day when even that is beyond it.
    auto within = [&](uint32_t days, bool *finite) {
        f32 v;
        kelvane_eq_endurance_value(model, e, x, y, days * KELVANE_EQ_DAY, &v);
        *finite = kelvane_f32_is_finite(v);
        // A value equal to the target still counts as within it.
        return *finite && !kelvane_f32_lt(target, v);
    };
    bool finite;
    uint32_t lo = 1, hi = KELVANE_EQ_TEN_YEARS / KELVANE_EQ_DAY;
    if (!within(lo, &finite))
        return finite ? 1 : 0;
    if (within(hi, &finite))
        return hi;
    if (!finite)
        return 0;
    while (hi - lo > 1) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (within(mid, &finite))
            lo = mid;
        else if (!finite)
            return 0;
        else
            hi = mid;
    }
    return lo;
}

// Retention is decoded first because the endurance step computes one interval per erase-count
// range. If only the endurance record fails, the offsets stay usable and scans fall back to the
// default interval.
void kelvane_eq_decode_params(const char *name, int capable, const uint8_t *ret, uint32_t ret_len,
                              const uint8_t *end, uint32_t end_len, int strength, kelvane_eq_params *out)
{
    kvlx_memset(out, 0, sizeof(*out));
    if (!capable) {
        if (ret_len != 0 || end_len != 0)
            kvlx_print("<3>vlxerr %s: Excess equalization information present for non-capable hardware.\n", name);
        return;
    }
    if (ret_len == 0) {
        kvlx_print("<3>vlxerr %s: No equalization information present for capable hardware.\n", name);
    } else if (!decode_retention(name, ret, ret_len, out)) {
        // Clears offsets that were written before the decode failed, leaving ec_ranges at 0, which
        // predicted_offset reads as no model.
        kvlx_memset(out, 0, sizeof(*out));
    }
    if (end_len == 0) {
        kvlx_print("<3>vlxerr %s: No retention information present for capable hardware.\n", name);
    } else if (out->ec_ranges != 0 && !decode_endurance(name, end, end_len, strength, out)) {
        out->has_scan = 0;
    }
}

// Returns the first range whose bound is not below v; larger values fall into the last one. Among
// the read bounds 100000 gives 1, 100001 gives 2 and 2000000 gives 10. n must not be 0, so callers
// check for a decoded model first.
uint32_t kelvane_eq_range(const uint32_t *bounds, uint32_t n, uint32_t v)
{
    for (uint32_t i = 0; i < n; i++)
        if (bounds[i] >= v)
            return i;
    return n - 1;
}

uint32_t kelvane_eq_age_at(const char *name, int64_t seconds, int32_t t)
{
    static uint32_t clock_backwards;
    // A write time later than the present clock gives a negative span, which counts as age 0.
    if (seconds < 0) {
        if (KVLX_LOAD_ACQUIRE(&clock_backwards) > 0)
            KVLX_ADD_FETCH(&clock_backwards, uint32_t(-1));
        return 0;
    }
    if (t > 100 || t < 0)
        kvlx_print("<3>vlxerr %s: Unlikely temperature from card: %d C\n", name, int(t));
    if (t < 0)
        t = 0;
    if (t > 100)
        t = 100;
    // The factor is in millionths, so the product is formed in 64 bits, and the result saturates
    // instead of wrapping to a young age.
    const uint64_t age = uint64_t(seconds) * kelvane_eq_temp_factor[t] / 1000000u;
    return age > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(age);
}

// Returns the adjusted age and stores nothing. For a negative span no sensor is consulted, since
// kelvane_eq_age_at returns 0 whatever the temperature.
uint32_t kelvane_eq_temperature_update(vortel_channel *ch, int64_t seconds)
{
    int32_t t = 0;
    const kelvane_eq_state *s = kelvane_eq_of(ch);
    if (seconds >= 0 && s != nullptr && s->on_card) {
        vortel_nand_device *dev = kelvane_master_device(kelvane_channel_device(ch));
        t = kelvane_smp_nand_temperature_max_c(dev);
        // A temperature of 0 is treated as no reading, so the sources are tried in turn: hottest
        // NAND, board, then the card's minimum less 10 degrees.
        if (t == 0)
            t = kelvane_smp_board_temperature_c(dev);
        if (t == 0)
            t = kelvane_smp_min_temperature_c(dev) - 10;
    } else if (seconds >= 0) {
        t = 40;  // a channel without a card ages at the reference temperature
    }
    return kelvane_eq_age_at(bus(ch), seconds, t);
}

kelvane_eq_state *kelvane_eq_of(vortel_channel *ch) { return ch != nullptr ? ch->eq : nullptr; }

int kelvane_eq_has_table(vortel_channel *ch) { return kelvane_eq_of(ch) != nullptr; }

// Replaces any earlier table and returns 0, or 1 with equalisation switched off on the channel. On
// its own it leaves params null, so predictions are 0 until kelvane_eq_init adds a model.
int kelvane_eq_setup(vortel_channel *ch, const kelvane_nand_eq *eq)
{
    kelvane_eq_free(ch);
    const kelvane_channel_geometry &g = ch->geometry;
    const uint32_t levels = eq->levels != 0 ? eq->levels : 4;
    const uint32_t pads = g.total_pads;
    auto off = [&](bool bank_cache) {
        if (bank_cache)
            kvlx_print("<6>vlxinf %s: Bank caching allocation failure (no memory).\n", bus(ch));
        else
            kvlx_print("<6>vlxinf %s: Dynamic equalization disabled (no memory).\n", bus(ch));
        kelvane_eq_free(ch);
        ch->eq_enabled = 0;
        return 1;
    };
    // One bank's levels must fit the KELVANE_EQ_REQUEST_LEVELS buffer that reset_block puts on the
    // stack, and zero dimensions would give an empty table.
    if (pads == 0 || pads * levels > KELVANE_EQ_REQUEST_LEVELS || g.banks == 0 || g.num_erase_blocks == 0)
        return off(false);
    kelvane_eq_state *s = static_cast<kelvane_eq_state *>(kvlx_malloc(sizeof(kelvane_eq_state)));
    if (s == nullptr)
        return off(false);
    kvlx_memset(s, 0, sizeof(*s));
    vortel_init_spin(&s->lock, "vlx_equalization_map");
    s->banks = g.banks;
    s->blocks = g.num_erase_blocks;
    s->pads = pads;
    s->levels = levels;
    s->offset_min = eq->offset_min;
    s->offset_max = eq->offset_max;
    s->scan_step = eq->scan_step;
    s->retry_min = eq->retry_min;
    s->retry_max = eq->retry_max;
    s->retry_step = eq->retry_step;
    s->default_correction = eq->default_correction;
    // Attached before the tables are allocated so that kelvane_eq_free can find and release a
    // half-built state; the zeroed pointers tell it what is missing.
    ch->eq = s;
    s->table_bytes = size_t(s->blocks) * s->banks * pads * levels;
    s->corrections = static_cast<int8_t *>(kvlx_vmalloc(s->table_bytes));
    s->current = static_cast<int8_t *>(kvlx_vmalloc(s->table_bytes));
    if (s->corrections == nullptr || s->current == nullptr)
        return off(false);
    kvlx_memset(s->corrections, 0, s->table_bytes);
    kvlx_memset(s->current, 0, s->table_bytes);
    // Mirrors the levels last handed out for each bank. bank_valid starts at 0, so the first read
    // of a bank has to program it.
    s->bank_cache = static_cast<int8_t *>(kvlx_malloc(size_t(s->banks) * pads * levels));
    if (s->bank_cache == nullptr)
        return off(true);
    kvlx_memset(s->bank_cache, 0, size_t(s->banks) * pads * levels);
    ch->eq_enabled = 1;
    ch->eq_queue_cost = levels;
    // New levels in a bank take effect only with the bank's set-read-levels
    // command: every read reserves its row address bytes.
    kvlx_set_bit(VORTEL_RCF_EQ_PARAMS, &ch->read_cost_flags);
    return 0;
}

int kelvane_eq_init(vortel_channel *ch)
{
    kelvane_nand_cfg *nc = kelvane_nand_cfg_of(ch);
    if (kelvane_eq_setup(ch, &nc->eq) != 0) {
        nc->eq_available = 0;
        return 1;
    }
    kelvane_eq_state *s = ch->eq;
    s->on_card = 1;
    // Without the manufacturing information the tables still work: predictions are 0, and learning
    // and retries go on as usual.
    if (kelvane_load_midprom == 0)
        return 0;
    s->params = static_cast<kelvane_eq_params *>(kvlx_vmalloc(sizeof(kelvane_eq_params)));
    if (s->params == nullptr) {
        kvlx_print("<6>vlxinf %s: Dynamic equalization disabled (no memory).\n", bus(ch));
        kelvane_eq_free(ch);
        nc->eq_available = 0;
        return 1;
    }
    // The model comes from the card's manufacturing information; its
    // strength code is the record's own unless ECC is bypassed.
    const kelvane_mid_values &m = kelvane_master_device(kelvane_channel_device(ch))->mid;
    kelvane_eq_decode_params(bus(ch), 1, m.eq_blob[0], m.eq_blob_len[0], m.eq_blob[1], m.eq_blob_len[1],
                             nc->ecc_bypass ? 0 : '\'', s->params);
    return 0;
}

// Also cleans up after a failed setup, hence the check on each pointer. The sizes passed to the
// free calls must match those used for allocation, so the dimensions in s may not change while it
// lives.
void kelvane_eq_free(vortel_channel *ch)
{
    kelvane_eq_state *s = kelvane_eq_of(ch);
    if (s == nullptr)
        return;
    ch->eq = nullptr;
    ch->eq_enabled = 0;
    kvlx_clear_bit(VORTEL_RCF_EQ_PARAMS, &ch->read_cost_flags);
    if (s->corrections != nullptr)
        kvlx_vfree(s->corrections, s->table_bytes);
    if (s->current != nullptr)
        kvlx_vfree(s->current, s->table_bytes);
    if (s->bank_cache != nullptr)
        kvlx_free(s->bank_cache, size_t(s->banks) * s->pads * s->levels);
    if (s->params != nullptr)
        kvlx_vfree(s->params, sizeof(kelvane_eq_params));
    vortel_destroy_spin(&s->lock);
    kvlx_free(s, sizeof(*s));
}

void kelvane_eq_bank_levels(vortel_channel *ch, uint16_t eb, uint32_t bank, int with_corrections, int8_t *buf)
{
    kelvane_eq_state *s = kelvane_eq_of(ch);
    if (s == nullptr || bank >= s->banks)
        return;
    vortel_spin_lock_irqsave(&s->lock);
    fill_bank(ch, s, eb, bank, with_corrections, buf);
    vortel_spin_unlock_irqrestore(&s->lock);
}

// Despite the name, this fills the caller's buffer and leaves the table alone. buf holds banks *
// pads * levels bytes. The lock is taken once per bank, so an update can fall between two banks.
void kelvane_eq_store_levels(vortel_channel *ch, uint16_t eb, int8_t *buf)
{
    kelvane_eq_state *s = kelvane_eq_of(ch);
    for (uint32_t b = 0; s != nullptr && b < s->banks; b++)
        kelvane_eq_bank_levels(ch, eb, b, 1, buf + b * bank_bytes(s));
}

// The same layout with predictions only, which is the form kelvane_eq_merge_levels expects for its
// predicted argument.
void kelvane_eq_read_levels(vortel_channel *ch, uint16_t eb, int8_t *buf)
{
    kelvane_eq_state *s = kelvane_eq_of(ch);
    for (uint32_t b = 0; s != nullptr && b < s->banks; b++)
        kelvane_eq_bank_levels(ch, eb, b, 0, buf + b * bank_bytes(s));
}

// Records levels for a whole block at once. The correction is the difference from the prediction
// passed in, so that must be the one the worked levels started from: worked 7 against predicted 4
// stores 3.
void kelvane_eq_merge_levels(vortel_channel *ch, uint16_t eb, const int8_t *worked, const int8_t *predicted)
{
    kelvane_eq_state *s = kelvane_eq_of(ch);
    if (s == nullptr || eb >= s->blocks)
        return;
    vortel_spin_lock_irqsave(&s->lock);
    const size_t base = bank_base(s, eb, 0), n = size_t(s->banks) * bank_bytes(s);
    for (size_t i = 0; i < n; i++) {
        s->corrections[base + i] = clamp8(worked[i] - predicted[i], -128, 127);
        s->current[base + i] = worked[i];
    }
    vortel_spin_unlock_irqrestore(&s->lock);
}

// Shifts one pad's levels in the caller's buffer by c scan steps and returns 0 once the limits
// stop every level from moving. With a step of 2, c = -3 and a minimum of -20, a level of -18 aims
// for -24 and stops at -20.
int kelvane_eq_scan_check(vortel_channel *ch, int8_t *buf, uint32_t bank, uint32_t pad, int32_t c)
{
    kelvane_eq_state *s = kelvane_eq_of(ch);
    if (s == nullptr || bank >= s->banks || pad >= s->pads)
        return 0;
    int changed = 0;
    int8_t *p = buf + bank * bank_bytes(s) + pad * s->levels;
    for (uint32_t l = 0; l < s->levels; l++) {
        const int8_t v = clamp8(p[l] + c * s->scan_step, s->offset_min, s->offset_max);
        changed |= v != p[l];
        p[l] = v;
    }
    return changed;
}

uint32_t kelvane_eq_scan_interval(vortel_channel *ch, uint16_t eb)
{
    kelvane_eq_state *s = kelvane_eq_of(ch);
    if (s == nullptr || s->params == nullptr || !s->params->has_scan || ch->eb_info == nullptr || eb >= s->blocks)
        return KELVANE_EQ_DEFAULT_SCAN;
    // has_scan implies at least one erase-count range, so the lookup below cannot run on an empty
    // list.
    const kelvane_eq_params *p = s->params;
    return p->scan[kelvane_eq_range(p->ec_bounds, p->ec_ranges, ch->eb_info[eb].erase_count)];
}

void kelvane_eq_eb_reset(vortel_channel *ch, uint16_t eb) { reset_block(ch, eb, 0); }

void kelvane_eq_eb_reset_full(vortel_channel *ch, uint16_t eb)
{
    kelvane_eq_state *s = kelvane_eq_of(ch);
    reset_block(ch, eb, s != nullptr ? s->default_correction : 0);
}

// Starts the sequence at try 0. Without a table it returns 0 and leaves the request unmarked.
int kelvane_eq_prepare_request(vortel_channel *ch, kelvane_request *req)
{
    if (kelvane_eq_of(ch) == nullptr)
        return 0;
    req->flags |= KELVANE_RF_EQUALIZED;
    req->eq_retry = 0;
    return kelvane_eq_setup_request(ch, req);
}

int kelvane_eq_setup_request(vortel_channel *ch, kelvane_request *req)
{
    kelvane_eq_state *s = kelvane_eq_of(ch);
    if (s == nullptr)
        return 0;
    const int32_t step = s->retry_step > 0 ? s->retry_step : 1;
    // Number of stepped tries after the first: limits -10 and 10 with step 5 give 5. Once they are
    // used up, the flag and bank mask are cleared, so kelvane_eq_complete_request learns nothing
    // from the request, and 0 is returned.
    const uint32_t h = uint32_t((s->retry_max - s->retry_min) / step + 1);
    if (req->eq_retry > h) {
        req->flags &= ~KELVANE_RF_EQUALIZED;
        req->eq_bank_mask = 0;
        return 0;
    }
    const uint16_t eb = req->rr_eb;
    const uint32_t bank = req->rr_page % s->banks;
    const uint32_t n = bank_bytes(s);
    const uint32_t k = req->eq_retry;
    // The first try uses the block's current levels. The prediction is saved in the request and
    // kept through the retries, because the correction is later measured against it.
    if (k == 0) {
        vortel_spin_lock_irqsave(&s->lock);
        fill_bank(ch, s, eb, bank, 0, req->eq_predicted);
        if (eb < s->blocks)
            kvlx_memcpy(req->eq_levels, s->current + bank_base(s, eb, bank), n);
        else
            kvlx_memcpy(req->eq_levels, req->eq_predicted, n);
        vortel_spin_unlock_irqrestore(&s->lock);
        req->eq_bank_mask = 1u << bank;
    } else {
        // Retries start in the middle and alternate outwards. For limits -10 to 10 and step 5,
        // tries 1 to 5 use 0, -5, 5, -10 and 10, the same value for every pad and level.
        const int32_t half = int32_t(h / 2), kk = int32_t(k / 2);
        const int32_t v = s->retry_min + step * ((k & 1) ? half + kk : half - kk);
        for (uint32_t i = 0; i < n; i++)
            req->eq_levels[i] = clamp8(v, s->offset_min, s->offset_max);
    }
    req->eq_retry++;
    return 1;
}

// Stores the request's last levels as the ones to try first next time. It must be called only when
// those levels read the data, since it does not check the outcome itself.
void kelvane_eq_complete_request(vortel_channel *ch, kelvane_request *req)
{
    kelvane_eq_state *s = kelvane_eq_of(ch);
    req->flags &= ~KELVANE_RF_EQUALIZED;
    const uint32_t mask = req->eq_bank_mask;
    req->eq_bank_mask = 0;
    // A zero mask means there is nothing to learn, and __builtin_ctz is undefined for 0, so this
    // test has to come first.
    if (s == nullptr || mask == 0 || req->rr_eb >= s->blocks)
        return;
    const uint32_t bank = uint32_t(__builtin_ctz(mask));
    if (bank >= s->banks)
        return;
    vortel_spin_lock_irqsave(&s->lock);
    const size_t base = bank_base(s, req->rr_eb, bank);
    for (uint32_t i = 0; i < bank_bytes(s); i++) {
        s->corrections[base + i] = clamp8(req->eq_levels[i] - req->eq_predicted[i], -128, 127);
        s->current[base + i] = req->eq_levels[i];
    }
    vortel_spin_unlock_irqrestore(&s->lock);
}

// Fills out with the levels for a bank and returns how many bytes must be programmed, or 0 when
// the bank already holds them. Without a table or for a bank out of range it also returns 0, with
// out untouched.
uint32_t kelvane_eq_levels_for_read(vortel_channel *ch, kelvane_request *req, uint16_t eb, uint32_t bank, int8_t *out)
{
    kelvane_eq_state *s = kelvane_eq_of(ch);
    if (s == nullptr || bank >= s->banks)
        return 0;
    const uint32_t n = bank_bytes(s);
    vortel_spin_lock_irqsave(&s->lock);
    s->reads++;
    // The request's own levels apply only to the bank in its mask; other reads get the prediction
    // for the present age plus the learned corrections.
    if (req != nullptr && (req->flags & KELVANE_RF_EQUALIZED) && (req->eq_bank_mask & (1u << bank)))
        kvlx_memcpy(out, req->eq_levels, n);
    else
        fill_bank(ch, s, eb, bank, 1, out);
    int8_t *cache = s->bank_cache + size_t(bank) * n;
    uint32_t program = n;
    if ((s->bank_valid & (1u << bank)) && kvlx_memcmp(cache, out, n) == 0) {
        program = 0;
    } else {
        kvlx_memcpy(cache, out, n);
        s->bank_valid |= 1u << bank;
        // The mirror bank of the other module position shares the level
        // registers on some parts: its cached levels no longer hold.
        const uint32_t per = ch->nand.banks_per_position;
        // With 8 banks and 4 per position, bank 1 mirrors 5 and bank 5 mirrors 1; with 4 banks in
        // all, a bank is its own mirror and nothing is dropped. A mirror with identical cached
        // levels stays valid.
        const uint32_t mirror = per != 0 ? (per + bank) % s->banks : bank;
        if (mirror != bank && kvlx_memcmp(s->bank_cache + size_t(mirror) * n, out, n) != 0)
            s->bank_valid &= ~(1u << mirror);
    }
    vortel_spin_unlock_irqrestore(&s->lock);
    return program;
}
