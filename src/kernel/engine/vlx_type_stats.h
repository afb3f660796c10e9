// One reader for a channel's per-request-type statistics, which the engine
// keeps in two places (submissions at queueing, the rest at completion).
#pragma once

#include <stdint.h>

#include "engine/kelvane_request.h"

struct vortel_channel;

// The six counters of each type, in this order.
enum {
  KELVANE_STAT_SUBMITTED = 0,
  KELVANE_STAT_LATENCY_SUM = 1,  // microseconds
  KELVANE_STAT_COMPLETED = 2,
  KELVANE_STAT_BYTES = 3,
  KELVANE_STAT_BG_BYTES = 4,
  KELVANE_STAT_FG_BYTES = 5,
  KELVANE_STAT_WORDS = 6,
};

// Copies every type's counters into `out` (zeros for a channel without a
// back half). The caller serialises readers with its statistics lock.
void kelvane_type_stats_read(const struct vortel_channel *ch,
                             uint64_t out[KELVANE_REQ_TYPE_COUNT][KELVANE_STAT_WORDS]);
