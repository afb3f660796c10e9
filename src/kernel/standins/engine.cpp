// TEMPORARY: see standins/engine.h.
#include "standins/engine.h"

#include "engine/kelvane_request.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_log.h"

void kelvane_ecc_event_lookup(vortel_channel *, const uint8_t *) {}

int kelvane_magic_mismatch_check(vortel_channel *, uint32_t, const uint32_t *) { return 0; }

int kelvane_error_record_apply(vortel_channel *, uint32_t, const uint32_t *, const uint32_t *) { return 0; }

void kelvane_board_alert(vortel_channel *, uint32_t) {}

void kelvane_power_alert_latch(vortel_channel *) {}
