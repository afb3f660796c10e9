// TEMPORARY: see standins/engine.h.
#include "standins/engine.h"

#include "engine/vortel_channel.h"

void kelvane_board_alert(vortel_channel *, uint32_t) {}

void kelvane_power_alert_latch(vortel_channel *) {}
