// The caching client's registration: its eight callbacks go into the
// driver-wide table the I/O paths and the flash translation layer read, and
// the record's remaining slots receive the functions the driver offers.
//
// The registration arrives on one cache-format data device; that device's
// log is the handle the client passes back to the destage slots (8 to 13
// but 10) and the one the driver passes to the client's destage hooks.
// Unregistering, or detaching that device, forgets it: a later call with it
// is refused. Unregistering returns once no call of the client's hooks runs
// any more. The table stays driver-wide, and the last registration wins.
#include <errno.h>

#include "frontend/vlx_attach.h"
#include "frontend/vlx_bio.h"
#include "ftl/vlx_cache_client.h"
#include "ftl/vlx_destager.h"
#include "ftl/vlx_pps.h"
#include "ftl/vlx_vsu.h"
#include "platform/kvlx_util.h"

namespace {

enum : uint32_t {
    kSlotBegin = 8,
    kSlotUpdate = 9,
    kSlotReturn = 10,
    kSlotClean = 11,
    kSlotCacheStats = 12,
    kSlotDirtyPackets = 13,
    kSlotOpenRelease = 14,
    kSlotPpsIsStarted = 15,
    kSlotPpsFormat = 16,
    kSlotPpsGetValue = 17,
    kSlotPpsSetValue = 18,
    kSlotPpsDeleteValue = 19,
    kSlotPpsIterate = 20,
    kSlotPpsIterateClient = 21,
    kSlotPpsClientRegister = 22,
    kSlotPpsClientLookup = 23,
    kSlotPpsClientName = 24,
    kSlotPpsClientRelease = 25,
    kSlotBioSubmit = 26,
    kSlotBioAlloc = 27,
    kSlotBioTryAlloc = 28,
    kSlotBioFree = 29,
    kSlotVsuLookup = 30,
    kSlotVsuHook = 31,
    kSlotVsuDescriptor = 32,
    kSlotVsuId = 33,
    kSlotVsuFindByUuid = 34,
    kSlotVsuErase = 35,
    kSlotVsuDiscarded = 36,
};

// The log of the registration's device, or null.
vlx_log *g_cache_log = nullptr;

// The handle a destage slot was given, when it is the registered one of an
// attached cache-format log.
bool registered(vlx_log *log)
{
    return log != nullptr && log == KVLX_LOAD(&g_cache_log) && log->info.cache_format != 0;
}

int begin_request(vlx_log *log, vlx_destage_request *req)
{
    return registered(log) ? vlx_destager_begin_request(log, req) : -EINVAL;
}

int update_request(vlx_log *log, const vlx_destage_request *params)
{
    return registered(log) ? vlx_destager_update_request(log, params) : -EINVAL;
}

// Slot 10 has no handle: the buffer names its destager, whose log must
// still be the registered one.
void return_buffer(vlx_destage_buffer *buf)
{
    if (buf != nullptr && buf->handle != nullptr && buf->handle->owner != nullptr &&
        registered(buf->handle->owner->log))
        vlx_destager_return_buffer(buf);
}

void clean_ranges(vlx_log *log, vlx_destage_request *rec)
{
    if (registered(log))
        vlx_destager_clean_ranges(log, rec);
}

int cache_stats(vlx_log *log, void *record) { return registered(log) ? vlx_cache_stats(log, record) : -EINVAL; }

uint64_t dirty_count(vlx_log *log) { return registered(log) ? vlx_destager_dirty_count(log) : 0; }

int vsu_hook_noop(void) { return 0; }

// The caching client takes and drops its reference on a data device
// through one slot.
int open_release(vlx_device *dev, int open) { return open ? vlx_open(dev) : vlx_release(dev); }

template <typename F> void *slot_fn(F *fn) { return reinterpret_cast<void *>(fn); }

// One slot of the driver-wide table, stored whole: the I/O paths and the
// destager read the table without a lock.
template <typename T> void put_slot(T *slot, void *value) { KVLX_STORE_RELEASE(slot, reinterpret_cast<T>(value)); }

// The table's eight slots from `src` (null: all cleared).
void put_table(void *const *src)
{
    vlx_cache_client_ops *t = &vlx_cache_client_table;
    auto at = [src](uint32_t i) { return src != nullptr ? src[i] : nullptr; };
    put_slot(&t->fill_range, at(0));
    put_slot(&t->destage_op1, at(1));
    put_slot(&t->destage_op2, at(2));
    put_slot(&t->destage_op3, at(3));
    put_slot(&t->unused4, at(4));
    put_slot(&t->write_done, at(5));
    put_slot(&t->destage_op6, at(6));
    put_slot(&t->read_notice, at(7));
}

} // namespace

int kvlx_tamsel_register_handlers(vlx_device *dev, vlx_cache_registration *rec)
{
    if (dev == nullptr || rec == nullptr)
        return -EINVAL;
    put_table(rec->slot);
    KVLX_STORE(&g_cache_log, &dev->log);
    void **s = rec->slot;
    s[kSlotBegin] = slot_fn(begin_request);
    s[kSlotUpdate] = slot_fn(update_request);
    s[kSlotReturn] = slot_fn(return_buffer);
    s[kSlotClean] = slot_fn(clean_ranges);
    s[kSlotCacheStats] = slot_fn(cache_stats);
    s[kSlotDirtyPackets] = slot_fn(dirty_count);
    s[kSlotOpenRelease] = slot_fn(open_release);
    s[kSlotPpsIsStarted] = slot_fn(vlx_pps_is_started);
    s[kSlotPpsFormat] = slot_fn(vlx_pps_format);
    s[kSlotPpsGetValue] = slot_fn(vlx_pps_get_value);
    s[kSlotPpsSetValue] = slot_fn(vlx_pps_set_value);
    s[kSlotPpsDeleteValue] = slot_fn(vlx_pps_delete_value);
    s[kSlotPpsIterate] = slot_fn(vlx_pps_iterate);
    s[kSlotPpsIterateClient] = slot_fn(vlx_pps_iterate_client);
    s[kSlotPpsClientRegister] = slot_fn(vlx_pps_client_register);
    s[kSlotPpsClientLookup] = slot_fn(vlx_pps_client_lookup);
    s[kSlotPpsClientName] = slot_fn(vlx_pps_client_name);
    s[kSlotPpsClientRelease] = slot_fn(vlx_pps_client_release);
    s[kSlotBioSubmit] = slot_fn(kvlx_bio_submit);
    s[kSlotBioAlloc] = slot_fn(kvlx_bio_alloc);
    s[kSlotBioTryAlloc] = slot_fn(kvlx_bio_try_alloc);
    s[kSlotBioFree] = slot_fn(kvlx_bio_free);
    s[kSlotVsuLookup] = slot_fn(vlx_vsu_lookup);
    s[kSlotVsuHook] = slot_fn(vsu_hook_noop);
    s[kSlotVsuDescriptor] = slot_fn(vlx_vsu_get_descriptor);
    s[kSlotVsuId] = slot_fn(vlx_vsu_get_id);
    s[kSlotVsuFindByUuid] = slot_fn(vlx_vsu_find_by_uuid);
    s[kSlotVsuErase] = slot_fn(vlx_vsu_erase);
    s[kSlotVsuDiscarded] = slot_fn(vlx_vsu_get_discarded);
    return 0;
}

int kvlx_tamsel_unregister_handlers(void)
{
    KVLX_STORE(&g_cache_log, static_cast<vlx_log *>(nullptr));
    put_table(nullptr);
    // A destager or read-path call that found a hook before the slots were
    // cleared may still be inside it: the client may go only after it left.
    vlx_cache_client_drain();
    return 0;
}

void vlx_cache_hooks_forget(vlx_device *dev)
{
    if (dev != nullptr && KVLX_LOAD(&g_cache_log) == &dev->log)
        KVLX_STORE(&g_cache_log, static_cast<vlx_log *>(nullptr));
}

int kvlx_tamsel_get_mzl_callback_version(vlx_cache_callback_version *rec)
{
    if (rec == nullptr)
        return -EINVAL;
    rec->word[0] = 10;
    rec->word[1] = rec->word[2] = rec->word[3] = 0;
    return 0;
}

uint64_t vlx_cache_valid_packets(vlx_log *log)
{
    uint64_t valid = 0;
    for (uint32_t e = log->first_eb; log->eb_count != 0 && e < (uint32_t)log->first_eb + log->eb_count; e++)
        valid += KVLX_LOAD(&log->states[e].valid);
    return valid;
}

int vlx_cache_stats(vlx_log *log, void *record)
{
    if (log == nullptr || record == nullptr)
        return -EINVAL;
    // Only the fields below and the destager's are written: the rest of the
    // record is the client's.
    auto *r = static_cast<uint8_t *>(record);
    const uint64_t valid = vlx_cache_valid_packets(log);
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
    vlx_destager_stats_snapshot(log, record);
    return 0;
}
