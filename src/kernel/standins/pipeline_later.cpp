// TEMPORARY neutral forms of the lifetime extender, the LEB-map upgrade
// state and the usage history (see the header).
#include "standins/pipeline_later.h"

int kelvane_lifex_init(struct vortel_channel *) { return 0; }
void kelvane_lifex_stop(struct vortel_channel *) {}
void vlx_ebmap_upgrade_prepare(struct vortel_channel *) {}
void vlx_ebmap_upgrade_free(struct vortel_channel *) {}
int kelvane_nv_init(struct vortel_channel *, int) { return 0; }
void kelvane_nv_free(struct vortel_channel *) {}
