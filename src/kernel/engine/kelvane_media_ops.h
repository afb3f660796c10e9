// How the engine reaches media management, the layer above it: one record
// of operations that the media layer registers when the hardware layer
// starts (kelvane_set_media_ops) and withdraws when it stops. Any entry,
// or the whole record, may be missing; the engine then takes the fallback
// each entry documents.
#pragma once

#include <stdint.h>

struct vortel_channel;

struct kelvane_media_ops {
    // Channel bring-up and failure: stops the channel's engines and pipes
    // (fallback: nothing to stop).
    void (*channel_quiesce)(vortel_channel *ch);
    // Configures the channel again after a quiesce: 0, or a negative errno
    // that fails the channel (fallback: 0).
    int (*channel_configure)(vortel_channel *ch);
    // Releases the channel's configuration tables (fallback: none held).
    void (*channel_free_tables)(vortel_channel *ch);
};

// Registers the record (null withdraws it).
void kelvane_set_media_ops(const kelvane_media_ops *ops);
// The registered record, or null.
const kelvane_media_ops *kelvane_media_ops_get(void);
