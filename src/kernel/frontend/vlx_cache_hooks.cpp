// The caching client's registration: its eight callbacks go into the
// driver-wide table the I/O paths and the flash translation layer read, and
// the record's remaining slots receive the functions the driver offers.
#include <errno.h>

#include "frontend/vlx_bio.h"
#include "ftl/vlx_cache_client.h"
#include "platform/kvlx_util.h"
#include "frontend/vlx_attach.h"

namespace {

enum : uint32_t {
    kSlotCacheStats = 12,
    kSlotDirtyPackets = 13,
    kSlotOpenRelease = 14,
    kSlotBioSubmit = 26,
    kSlotBioAlloc = 27,
    kSlotBioTryAlloc = 28,
    kSlotBioFree = 29,
    kSlotVsuHook = 31,
};

int vsu_hook_noop(void) { return 0; }

// The caching client takes and drops its reference on a data device
// through one slot.
int open_release(vlx_device *dev, int open) { return open ? vlx_open(dev) : vlx_release(dev); }

template <typename F> void *slot_fn(F *fn) { return reinterpret_cast<void *>(fn); }

} // namespace

int kvlx_tamsel_register_handlers(vlx_cache_registration *rec)
{
    if (rec == nullptr)
        return -EINVAL;
    kvlx_memcpy(&vlx_cache_client_table, rec->slot, sizeof(vlx_cache_client_table));
    // The slots of the layers that are not built here (destage requests,
    // the parameter store, storage units) stay empty.
    for (uint32_t i = 8; i < VLX_CACHE_REG_SLOTS; i++)
        rec->slot[i] = nullptr;
    rec->slot[kSlotCacheStats] = slot_fn(vlx_cache_stats);
    rec->slot[kSlotDirtyPackets] = slot_fn(vlx_cache_dirty_packets);
    rec->slot[kSlotOpenRelease] = slot_fn(open_release);
    rec->slot[kSlotBioSubmit] = slot_fn(kvlx_bio_submit);
    rec->slot[kSlotBioAlloc] = slot_fn(kvlx_bio_alloc);
    rec->slot[kSlotBioTryAlloc] = slot_fn(kvlx_bio_try_alloc);
    rec->slot[kSlotBioFree] = slot_fn(kvlx_bio_free);
    rec->slot[kSlotVsuHook] = slot_fn(vsu_hook_noop);
    return 0;
}

int kvlx_tamsel_unregister_handlers(void)
{
    kvlx_memset(&vlx_cache_client_table, 0, sizeof(vlx_cache_client_table));
    return 0;
}

int kvlx_tamsel_get_mzl_callback_version(vlx_cache_callback_version *rec)
{
    if (rec == nullptr)
        return -EINVAL;
    rec->word[0] = 10;
    rec->word[1] = rec->word[2] = rec->word[3] = 0;
    return 0;
}

uint64_t vlx_cache_dirty_packets(vlx_device *dev)
{
    vlx_log *log = &dev->log;
    uint64_t valid = 0;
    for (uint32_t e = log->first_eb; log->eb_count != 0 && e < (uint32_t)log->first_eb + log->eb_count; e++)
        valid += KVLX_LOAD(&log->states[e].valid);
    return valid;
}

int vlx_cache_stats(vlx_device *dev, void *record)
{
    if (dev == nullptr || record == nullptr)
        return -EINVAL;
    vlx_log *log = &dev->log;
    auto *r = static_cast<uint8_t *>(record);
    kvlx_memset(r, 0, VLX_CACHE_STATS_BYTES);
    const uint64_t valid = vlx_cache_dirty_packets(dev);
    const uint32_t ebs = log->eb_count;
    const uint64_t packets = (uint64_t)ebs * log->eb_packets;
    const uint32_t payload = log->data_geom.payload;
    const uint32_t free_ebs = log->free_count;
    const uint32_t free_pct = ebs != 0 ? free_ebs * 100 / ebs : 0;
    kvlx_memcpy(r + 8, &valid, 8);
    kvlx_memcpy(r + 24, &packets, 8);
    kvlx_memcpy(r + 32, &ebs, 4);
    kvlx_memcpy(r + 36, &payload, 4);
    kvlx_memcpy(r + 808, &free_pct, 4);
    kvlx_memcpy(r + 828, &free_ebs, 4);
    return 0;
}
