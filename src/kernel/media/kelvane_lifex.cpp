// The lifetime extender: the budget of the rated write volume over the
// rated lifespan, the recent write rate, and the allowance above the base
// that the board monitor applies.
#include "media/kelvane_lifex.h"

#include "engine/vlx_channel_state.h"
#include "engine/vortel_channel.h"
#include "media/kelvane_device.h"
#include "media/kelvane_nv.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_time.h"

namespace {

kelvane_lifex_state *state_of(vortel_channel *ch) { return &kelvane_channel_device(ch)->lifex; }

uint8_t mid_flag(vortel_nand_device *dev, uint32_t i) { return dev->mid.lifetime_flags[i]; }

// Clears the evaluation state and, as the manufacturing information says,
// lays the budget out and runs the extender.
void arm(vortel_channel *ch) {
  vortel_nand_device *dev = kelvane_channel_device(ch);
  kelvane_lifex_state *l = &dev->lifex;
  l->accumulated = 0;
  l->last_eval_us = 0;
  l->last_bytes = 0;
  l->have_last = 0;
  // Without this permission the extender stays off and the old budget line is left as it was;
  // nothing reads it while running is 0.
  if (!mid_flag(dev, KELVANE_LIFEX_MID_ALLOWED)) {
    l->running = 0;
    return;
  }
  // Both figures are needed to draw the budget line, so a zero in either one turns the extender
  // off.
  if (l->lifespan_days != 0 && l->rated_volume != 0) {
    kvlx_print("<6>vlxinf %s: Lifetime extender enabled\n", dev->bus_name);
    l->running = 1;
    // The line runs in minutes and bytes, matching the elapsed / 60 passed by
    // kelvane_lifex_update. A lifespan of 1825 days ends at minute 2628000.
    vlx_slope_init(&l->budget, 0, uint64_t(l->lifespan_days) * 1440u, 0, uint64_t(l->rated_volume) * 1000000000ull);
  } else {
    kvlx_print("<6>vlxinf %s: Lifetime extender disabled due to MID\n", dev->bus_name);
    l->running = 0;
  }
}

// Percentage by which the allowed rate lies above (positive) or below
// (negative) the actual one.
int32_t percentage(uint64_t allowed, uint64_t actual) {
  if (allowed == actual) return 0;
  // Avoids a division by zero when nothing was written; any allowed rate of 2 or more then ends at
  // the cap of 100.
  if (actual == 0) actual = 1;
  if (allowed < actual) {
    // allowed 50 against actual 200 gives -(100 - 25) = -75.
    const int64_t v = -(100 - int64_t(allowed * 100 / actual));
    return int32_t(v < -100 ? -100 : (v > 0 ? 0 : v));
  }
  // allowed 150 against actual 100 gives 50; a ratio of two or more is held at 100.
  const uint64_t up = allowed * 100 / actual - 100;
  return int32_t(up > 100 ? 100 : up);
}

}  // namespace

void kelvane_lifex_init(vortel_channel *ch) {
  vortel_nand_device *dev = kelvane_channel_device(ch);
  kelvane_lifex_state *l = &dev->lifex;
  l->lifespan_days = dev->mid.lifespan_days;
  l->rated_volume = uint32_t(dev->mid.endurance_x1000);
  // Freed first so that a repeated start does not leak the ring of the previous one.
  vlx_sample_ring_free(&l->ring);
  vlx_sample_ring_init(&l->ring, KELVANE_LIFEX_RING_SLOTS, KELVANE_LIFEX_RING_SHIFT);
  arm(ch);
}

// Keeps the ring's storage and lays the budget out again from the current lifespan_days and
// rated_volume, so a caller that changes these must do so first.
void kelvane_lifex_restart(vortel_channel *ch) {
  vlx_sample_ring_reset(&state_of(ch)->ring);
  arm(ch);
}

void kelvane_lifex_stop(vortel_channel *ch) {
  kelvane_lifex_state *l = state_of(ch);
  vlx_sample_ring_free(&l->ring);
  l->running = 0;
}

uint32_t kelvane_lifex_update(vortel_channel *ch, uint64_t now_us, uint32_t *a, uint32_t *b, uint32_t *c) {
  *a = *b = *c = 0;
  vortel_nand_device *dev = kelvane_channel_device(ch);
  kelvane_lifex_state *l = &dev->lifex;
  if (!l->enabled) return 0;
  const bool bypass = kelvane_nv_flags_test(ch, KELVANE_NV_FLAG_BYPASS) != 0;
  // A restart here takes effect at the next call; this one still answers 0.
  if (!l->running) {
    if (!bypass && mid_flag(dev, KELVANE_LIFEX_MID_RESTART)) kelvane_lifex_restart(ch);
    return 0;
  }
  // A call within the period answers 0, not the previous figure.
  if (l->last_eval_us != 0 && now_us - l->last_eval_us < KELVANE_LIFEX_PERIOD_US) return 0;
  // 0 is reserved for "never evaluated", so a clock reading of 0 is stored as 1.
  l->last_eval_us = now_us != 0 ? now_us : 1;
  const uint64_t wall = vortel_getwallclocktime();
  uint64_t allowance = l->base;
  kelvane_nv_usage u{};
  if (bypass && mid_flag(dev, KELVANE_LIFEX_MID_HONOUR_BYPASS)) {
    kvlx_print("<6>vlxinf %s: Lifetime extender disabled due to bypass flag\n", dev->bus_name);
    l->running = 0;
  } else if (kelvane_nv_get_usage(ch, &u) == 0) {
    if (mid_flag(dev, KELVANE_LIFEX_MID_TAKE_TARGET) && (u.target != l->seen_target || u.first_use != l->seen_start)) {
      // Remembered before the checks, so a refused pair of dates is not tried and logged again
      // every minute.
      l->seen_target = u.target;
      l->seen_start = u.first_use;
      if (u.first_use != 0 && u.first_use < u.target && wall < u.target &&
          u.target - u.first_use < KELVANE_NV_SIX_YEARS) {
        l->target = u.target;
        l->start = u.first_use;
        // Whole days only: 31536000 seconds give 365. A span under one day gives 0, which makes
        // the restart below turn the extender off.
        l->lifespan_days = uint16_t((u.target - u.first_use) / 86400);
        kelvane_lifex_restart(ch);
        // The restart cleared last_eval_us; without this the next call would skip the period
        // check.
        l->last_eval_us = now_us != 0 ? now_us : 1;
        kvlx_print("<6>vlxinf %s: Lifetime extender configured for target date %lu (posix time), lifespan days %d\n",
                   dev->bus_name, (unsigned long)l->target, int(l->lifespan_days));
      } else {
        l->target = 0;
        l->start = 0;
        kvlx_print("<6>vlxinf %s: Lifetime extender could not configure target date. Check system clock or target "
                   "date configuration.\n",
                   dev->bus_name);
      }
    }
    // Budget time runs from the adopted start date, or from the attached time when there is none
    // or the clock stands before it.
    const uint64_t elapsed = l->start != 0 && l->start <= wall ? wall - l->start : u.attach_secs;
    // The first evaluation, and a counter that went backwards, count as no writes, which avoids an
    // unsigned underflow.
    const uint64_t delta = l->have_last && u.phys_written >= l->last_bytes ? u.phys_written - l->last_bytes : 0;
    l->last_bytes = u.phys_written;
    l->have_last = 1;
    const uint64_t allowed = vlx_slope_update(&l->budget, elapsed / 60, delta);
    const uint64_t actual = vlx_sample_ring_add(&l->ring, delta);
    const int32_t v = percentage(allowed, actual);
    // The percentage applies only while a client is attached. With base 1000, accumulated 0 and v
    // = 50 the allowance is 1500 and the answer 500; with v = -75 it is 250, which is lifted back
    // to the base below.
    if (KVLX_LOAD(&ch->client_state.state) == VLX_CLIENT_ATTACHED)
      allowance = (uint64_t(l->base) + l->accumulated) * uint64_t(100 + v) / 100;
  }
  if (allowance < l->base) allowance = l->base;
  if (allowance > KELVANE_LIFEX_MAX_ALLOWANCE) allowance = KELVANE_LIFEX_MAX_ALLOWANCE;
  // The cap may have pushed the allowance below a large base, so the comparison keeps the
  // subtraction from wrapping.
  const uint64_t r = allowance > l->base ? allowance - l->base : 0;
  *a = uint32_t(r);
  return uint32_t(r);
}
