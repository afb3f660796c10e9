// TEMPORARY neutral forms of the lifetime extender, the LEB-map upgrade
// state, the usage history and the older-layout converter (see the header).
#include "standins/pipeline_later.h"

#include "standins/media.h"

int kelvane_lifex_init(struct vortel_channel *) { return 0; }
void kelvane_lifex_stop(struct vortel_channel *) {}
void vlx_ebmap_upgrade_prepare(struct vortel_channel *) {}
void vlx_ebmap_upgrade_free(struct vortel_channel *) {}
int kelvane_nv_init(struct vortel_channel *, int) { return 0; }
void kelvane_nv_free(struct vortel_channel *) {}

// Records in the older layout are used as stored until their converter is
// built.
int vlx_mid_convert(struct vortel_channel *ch, struct vlx_mid_record *rec) {
  return kelvane_standin_script.mid_convert ? kelvane_standin_script.mid_convert(ch, rec) : -1;
}
