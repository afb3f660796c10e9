// TEMPORARY neutral forms of what the pipeline bring-up calls in layers not
// built yet: the lifetime extender, the LEB-map upgrade state and the usage
// and temperature history. The issues that build those layers delete this
// file.
#pragma once

#include <stdint.h>

struct vortel_channel;

// Lifetime extender: start (0, nothing kept) and stop.
int kelvane_lifex_init(struct vortel_channel *ch);
void kelvane_lifex_stop(struct vortel_channel *ch);
// LEB-map upgrade state: nothing pending, nothing kept.
void vlx_ebmap_upgrade_prepare(struct vortel_channel *ch);
void vlx_ebmap_upgrade_free(struct vortel_channel *ch);
// Usage and temperature history: created and loaded (0), freed.
int kelvane_nv_init(struct vortel_channel *ch, int scan);
void kelvane_nv_free(struct vortel_channel *ch);
