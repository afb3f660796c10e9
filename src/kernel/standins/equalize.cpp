// TEMPORARY: see standins/equalize.h.
#include "standins/equalize.h"

void kelvane_eq_set_eb(vortel_channel *, uint16_t, uint16_t, uint32_t) {}

void kelvane_eq_clear_eb(vortel_channel *, uint16_t) {}

void kelvane_eq_eb_reset_full(vortel_channel *, uint16_t) {}

void kelvane_eq_read_report(vortel_channel *, uint16_t, uint32_t, uint32_t, uint16_t) {}

int kelvane_eq_has_table(vortel_channel *) { return 0; }

int kelvane_eq_init(vortel_channel *) { return 0; }

void kelvane_eq_free(vortel_channel *) {}
