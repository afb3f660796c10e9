// The lifetime extender: spreads a card's rated write volume over its rated
// lifespan. Once a minute the board monitor asks how far the channel's
// write allowance may rise above its base; the answer grows while the card
// writes less than its budget allows and shrinks while it writes more.
#pragma once

#include <stdint.h>

#include "platform/kvlx_util.h"

struct vortel_channel;

inline constexpr uint32_t KELVANE_LIFEX_RING_SLOTS = 480;
inline constexpr uint32_t KELVANE_LIFEX_RING_SHIFT = 15;
inline constexpr uint64_t KELVANE_LIFEX_PERIOD_US = 60000000ull;
inline constexpr uint32_t KELVANE_LIFEX_MAX_ALLOWANCE = 12500000u;

// Flags of the manufacturing information (Controller section items 6-9).
enum : uint32_t {
  KELVANE_LIFEX_MID_ALLOWED = 0,
  KELVANE_LIFEX_MID_HONOUR_BYPASS = 1,
  KELVANE_LIFEX_MID_RESTART = 2,
  KELVANE_LIFEX_MID_TAKE_TARGET = 3,
};

struct kelvane_lifex_state {
  uint32_t enabled;       // the configuration switch (no module parameter sets it)
  uint32_t base;          // base allowance
  uint32_t accumulated;   // accumulated adjustment
  uint8_t running;
  uint64_t last_eval_us;  // 0: never evaluated
  uint64_t last_bytes;
  uint8_t have_last;      // last_bytes holds a figure of an earlier evaluation
  uint64_t target, start; // adopted target date and budget start (wall-clock seconds)
  uint64_t seen_target, seen_start;  // the history's dates at the last look
  uint16_t lifespan_days;
  uint32_t rated_volume;  // units of 10^9 bytes
  struct vlx_slope budget;
  struct vlx_sample_ring ring;
};

// Pipeline start: the sample ring and the budget from the manufacturing
// information; stop frees the ring.
void kelvane_lifex_init(struct vortel_channel *ch);
void kelvane_lifex_restart(struct vortel_channel *ch);
void kelvane_lifex_stop(struct vortel_channel *ch);
// The governor source of the board monitor: how far the allowance may rise
// above the base (also in *a; *b and *c are 0).
uint32_t kelvane_lifex_update(struct vortel_channel *ch, uint64_t now_us, uint32_t *a, uint32_t *b, uint32_t *c);
