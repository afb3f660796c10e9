// TEMPORARY: see standins/equalize.h.
#include "standins/equalize.h"

void kelvane_eq_read_report(vortel_channel *, uint16_t, uint32_t, uint32_t, uint16_t) {}
