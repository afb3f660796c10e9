// TEMPORARY: the storage units' and the parameter store's stand-in (see
// ftl_vsu.h).
#include "standins/ftl_vsu.h"

#include <errno.h>

#include "ftl/vlx_device.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"

// Keeps an in-memory Store for each started device, holding its values, client names and storage
// units, and searches the stores under one mutex. vlx_pps_start makes the store and vlx_pps_stop
// frees it, so calls that need a store find none outside that span. Clients get an id that forms
// the top word of their keys, and units get a fixed place in the device's logical space. The
// shared record counts calls and live stores for tests.
vlx_vsu_standin vlx_vsu_standin_calls = {0, 0, -ENXIO, 0, 0, 0};

void vlx_vsu_standin_reset(void)
{
    const int32_t stores = KVLX_LOAD(&vlx_vsu_standin_calls.stores);
    kvlx_memset(&vlx_vsu_standin_calls, 0, sizeof(vlx_vsu_standin_calls));
    // Zero would make vlx_vsu_account_range succeed, so the default error is put back after the
    // memset. The stores count is carried over because the stores themselves outlive a reset.
    vlx_vsu_standin_calls.account_result = -ENXIO;
    KVLX_STORE(&vlx_vsu_standin_calls.stores, stores);
}

int vlx_vsu_account_range(vlx_device *, uint64_t, uint64_t, int64_t delta, int)
{
    KVLX_ADD_FETCH(&vlx_vsu_standin_calls.accounted, 1u);
    KVLX_STORE(&vlx_vsu_standin_calls.last_delta, delta);
    return KVLX_LOAD(&vlx_vsu_standin_calls.account_result);
}

int vlx_vsu_base_sector(vlx_device *, uint32_t, uint64_t *) { return -ENXIO; }

const uint8_t vlx_vsu_type_1[16] = {0x91, 0x7e, 0x7d, 0xbf, 0x06, 0x4b, 0x42, 0x22,
                                    0xa2, 0x6e, 0xf5, 0x7e, 0x21, 0xd7, 0x5a, 0x11};
const uint8_t vlx_vsu_type_2[16] = {0x67, 0x19, 0x16, 0xda, 0x78, 0xa9, 0x4e, 0xdf,
                                    0x80, 0x57, 0x50, 0x48, 0x05, 0x8b, 0xe0, 0xae};

// Units live inside their Store, so a pointer from create, lookup or iteration is valid only until
// vlx_pps_stop. Delete clears active but leaves dev set.
struct vlx_vsu {
    uint32_t handle;
    uint32_t active;
    uint8_t type[16];
    uint8_t uuid[16];
    uint32_t sector_size;
    uint64_t base, length, min, max;
    vlx_device *dev;
};

namespace {

constexpr int kDevices = 8, kValues = 64, kClients = 32, kUnits = 64;
// A client's id is its slot plus this: slots 0 to 31 give ids 6 to 37.
constexpr uint16_t kFirstClient = 6;

struct Value {
    uint64_t key;
    uint32_t size;
    uint8_t *bytes; // null: the slot is free
};

struct Store {
    vlx_device *dev;
    int started;
    int table; // the unit table exists
    Value values[kValues];
    uint8_t clients[kClients][16];
    uint8_t client_used[kClients];
    vlx_vsu units[kUnits];
};

Store *g_stores[kDevices];
vortel_mutex g_lock;
bool g_lock_ready = false;

void lock()
{
    if (!g_lock_ready) {
        vortel_mutex_init(&g_lock, "vlx_pps_standin");
        g_lock_ready = true;
    }
    vortel_mutex_lock(&g_lock);
}
void unlock() { vortel_mutex_unlock(&g_lock); }

Store *find(vlx_device *dev)
{
    for (Store *s : g_stores)
        if (s != nullptr && s->dev == dev)
            return s;
    return nullptr;
}

uint64_t key_of(const uint16_t key[4])
{
    // Word 2 takes no part, so keys that differ only there name the same value. The words 6, 1, 0,
    // 2 give 0x0006000100000002, with the client id on top for walk to filter on.
    return (uint64_t)key[0] << 48 | (uint64_t)key[1] << 32 | key[3];
}

void free_value(Value *v)
{
    // An empty value still owns one byte, since a null pointer marks a free slot; the size given
    // back must match the one allocated.
    if (v->bytes != nullptr)
        kvlx_free(v->bytes, v->size != 0 ? v->size : 1);
    v->bytes = nullptr;
    v->size = 0;
}

uint64_t max_unit_sectors(vlx_device *dev)
{
    const vlx_log_info &i = dev->log.info;
    if (i.cache_format || i.sparse_format)
        return 1ull << 42;
    // An equal share for each of 64 units, rounded down to a multiple of 2^20 sectors: 100000000
    // sectors give 1562500, which becomes 1048576.
    return (i.sector_count / 64) & ~((1ull << 20) - 1);
}

} // namespace

int vlx_pps_start(vlx_device *dev)
{
    lock();
    if (find(dev) != nullptr) {
        unlock();
        return -EINVAL;
    }
    int slot = -1;
    for (int i = 0; i < kDevices && slot < 0; i++)
        if (g_stores[i] == nullptr)
            slot = i;
    Store *s = slot >= 0 ? static_cast<Store *>(kvlx_malloc(sizeof(Store))) : nullptr;
    // A full table of 8 stores and a failed allocation both end here with -ENOMEM.
    if (s == nullptr) {
        unlock();
        return -ENOMEM;
    }
    kvlx_memset(s, 0, sizeof *s);
    s->dev = dev;
    s->started = 1;
    g_stores[slot] = s;
    KVLX_ADD_FETCH(&vlx_vsu_standin_calls.stores, 1);
    unlock();
    return 0;
}

void vlx_pps_stop(vlx_device *dev)
{
    lock();
    for (Store *&s : g_stores) {
        if (s == nullptr || s->dev != dev)
            continue;
        // The value bytes are separate allocations and must go before the store that points to
        // them.
        for (Value &v : s->values)
            free_value(&v);
        kvlx_free(s, sizeof *s);
        s = nullptr;
        KVLX_SUB_FETCH(&vlx_vsu_standin_calls.stores, 1);
    }
    unlock();
}

int vlx_pps_is_started(vlx_device *dev)
{
    lock();
    Store *s = find(dev);
    const int on = s != nullptr && s->started;
    unlock();
    return on;
}

uint32_t vlx_pps_max_value_bytes(vlx_device *dev)
{
    // Without a device or a sector size 512 is assumed, which gives a limit of 1 MiB; 4096 gives 8
    // MiB.
    const uint32_t ss = dev != nullptr && dev->log.info.sector_size != 0 ? dev->log.info.sector_size : 512;
    return 2048u * ss;
}

int vlx_pps_format(vlx_device *dev, const uint8_t *)
{
    lock();
    Store *s = find(dev);
    if (s == nullptr) {
        unlock();
        return -EINVAL;
    }
    for (Value &v : s->values)
        free_value(&v);
    // Clearing the flags is enough to forget the clients, as names in unused slots are not
    // compared. The units are left as they are.
    kvlx_memset(s->client_used, 0, sizeof s->client_used);
    s->started = 1;
    unlock();
    return 0;
}

int vlx_pps_set_value(vlx_device *dev, const uint16_t key[4], const void *value, uint32_t size)
{
    if (size > vlx_pps_max_value_bytes(dev))
        return -EINVAL;
    lock();
    Store *s = find(dev);
    if (s == nullptr || !s->started) {
        unlock();
        return -EEXIST;
    }
    const uint64_t k = key_of(key);
    Value *slot = nullptr;
    for (Value &v : s->values) {
        if (v.bytes != nullptr && v.key == k) {
            slot = &v;
            break;
        }
        // Remembers the first free slot but keeps looking, because a later slot may hold the same
        // key and must be replaced instead.
        if (slot == nullptr && v.bytes == nullptr)
            slot = &v;
    }
    // The new bytes are allocated before the old ones are freed, so a failed allocation leaves the
    // old value intact.
    uint8_t *bytes = slot != nullptr ? static_cast<uint8_t *>(kvlx_malloc(size != 0 ? size : 1)) : nullptr;
    if (bytes == nullptr) {
        unlock();
        return slot == nullptr ? -ENOSPC : -ENOMEM;
    }
    kvlx_memcpy(bytes, value, size);
    free_value(slot);
    slot->key = k;
    slot->size = size;
    slot->bytes = bytes;
    unlock();
    return 0;
}

int vlx_pps_get_value(vlx_device *dev, const uint16_t key[4], void *buf, uint32_t buf_size, uint32_t *size)
{
    lock();
    Store *s = find(dev);
    if (s == nullptr || !s->started) {
        unlock();
        return -EEXIST;
    }
    const uint64_t k = key_of(key);
    int rc = -ENOENT;
    for (Value &v : s->values) {
        if (v.bytes == nullptr || v.key != k)
            continue;
        *size = v.size;
        // The size is reported even when the buffer is too small, so the caller can come back with
        // a larger one.
        rc = v.size > buf_size ? -EFBIG : 0;
        if (rc == 0)
            kvlx_memcpy(buf, v.bytes, v.size);
        break;
    }
    unlock();
    return rc;
}

int vlx_pps_delete_value(vlx_device *dev, const uint16_t key[4])
{
    lock();
    Store *s = find(dev);
    if (s == nullptr || !s->started) {
        unlock();
        return -EEXIST;
    }
    const uint64_t k = key_of(key);
    // Deleting a key that is not there also succeeds.
    for (Value &v : s->values)
        if (v.bytes != nullptr && v.key == k)
            free_value(&v);
    unlock();
    return 0;
}

int vlx_pps_client_register(vlx_device *dev, const uint8_t name[16], uint16_t key[4])
{
    lock();
    Store *s = find(dev);
    int rc = -EEXIST;
    if (s != nullptr && s->started) {
        int free_slot = -1;
        rc = -EMFILE;
        for (int i = 0; i < kClients; i++) {
            // Registering a known name again returns the id it already has, so the whole table is
            // searched before a free slot is used.
            if (s->client_used[i] && kvlx_memcmp(s->clients[i], name, 16) == 0) {
                key[0] = (uint16_t)(kFirstClient + i);
                rc = 0;
                break;
            }
            if (!s->client_used[i] && free_slot < 0)
                free_slot = i;
        }
        if (rc != 0 && free_slot >= 0) {
            s->client_used[free_slot] = 1;
            kvlx_memcpy(s->clients[free_slot], name, 16);
            key[0] = (uint16_t)(kFirstClient + free_slot);
            rc = 0;
        }
    }
    unlock();
    return rc;
}

int vlx_pps_client_lookup(vlx_device *dev, const uint8_t name[16], uint16_t key[4])
{
    lock();
    Store *s = find(dev);
    int rc = -ENOENT;
    for (int i = 0; s != nullptr && i < kClients; i++)
        if (s->client_used[i] && kvlx_memcmp(s->clients[i], name, 16) == 0) {
            key[0] = (uint16_t)(kFirstClient + i);
            rc = 0;
            break;
        }
    unlock();
    return rc;
}

int vlx_pps_client_name(vlx_device *dev, uint16_t id, uint8_t name[16])
{
    lock();
    Store *s = find(dev);
    const int i = (int)id - kFirstClient;
    int rc = -ENOENT;
    if (s != nullptr && i >= 0 && i < kClients && s->client_used[i]) {
        kvlx_memcpy(name, s->clients[i], 16);
        rc = 0;
    }
    unlock();
    return rc;
}

int vlx_pps_client_release(vlx_device *dev, uint16_t id)
{
    lock();
    Store *s = find(dev);
    const int i = (int)id - kFirstClient;
    // Only the name is dropped: values stored under the id stay, and a later registration can get
    // the same id.
    if (s != nullptr && i >= 0 && i < kClients)
        s->client_used[i] = 0;
    unlock();
    return s != nullptr ? 0 : -EEXIST;
}

int vlx_pps_get_info(vlx_device *dev, uint8_t out[24])
{
    kvlx_memset(out, 0, 24);
    lock();
    Store *s = find(dev);
    // Without a started store the error depends on whether the log has sectors set aside for one:
    // -ENOENT if so, else -ENXIO. The output is already zeroed by then.
    int rc = s != nullptr && s->started ? 0 : (dev->log.info.pps_sectors != 0 ? -ENOENT : -ENXIO);
    if (rc == 0) {
        uint32_t words[6] = {0x100000, dev->log.info.sector_size, 0, 0, 18, 0};
        for (const Value &v : s->values)
            words[2] += v.bytes != nullptr;
        kvlx_memcpy(out, words, sizeof words);
    }
    unlock();
    return rc;
}

namespace {

// The walk visits the values in slot order; the state word at 16 is the
// next slot.
int walk(vlx_device *dev, uint8_t rec[40], bool start)
{
    uint32_t sel = 0, pos = 0;
    uint16_t client = 0;
    kvlx_memcpy(&sel, rec, 4);
    kvlx_memcpy(&client, rec + 4, 2);
    // A continued walk resumes at the slot saved in the record; a new one ignores that word and
    // begins at slot 0.
    if (!start)
        kvlx_memcpy(&pos, rec + 16, 4);
    else if (sel < 1 || sel > 5)
        return -ENOENT;
    lock();
    Store *s = find(dev);
    int rc = -ENOENT;
    for (uint32_t i = pos; s != nullptr && s->started && i < (uint32_t)kValues; i++) {
        const Value &v = s->values[i];
        // Selectors 2, 3 and 4 visit only the values whose top key word equals the client id from
        // the record; 1 and 5 visit every value.
        if (v.bytes == nullptr || ((sel == 2 || sel == 4 || sel == 3) && (uint16_t)(v.key >> 48) != client))
            continue;
        const uint16_t words[3] = {(uint16_t)(v.key >> 48), (uint16_t)(v.key >> 32), (uint16_t)v.key};
        kvlx_memcpy(rec + 4, &words[0], 2);
        kvlx_memcpy(rec + 6, &words[1], 2);
        kvlx_memcpy(rec + 8, &words[2], 2);
        kvlx_memcpy(rec + 12, &v.size, 4);
        // Saving the slot after the match keeps the next call from returning it again: a value in
        // slot 4 saves 5.
        const uint32_t next = i + 1;
        kvlx_memcpy(rec + 16, &next, 4);
        rc = 0;
        break;
    }
    unlock();
    return rc;
}

} // namespace

int vlx_pps_iterate(vlx_device *dev, uint8_t rec[40]) { return walk(dev, rec, true); }
int vlx_pps_iterate_client(vlx_device *dev, uint8_t rec[40]) { return walk(dev, rec, false); }

int vlx_vsu_table_init(vlx_device *dev)
{
    lock();
    Store *s = find(dev);
    if (s != nullptr)
        s->table = 1;
    unlock();
    return s != nullptr ? 0 : -ENXIO;
}

void vlx_vsu_table_destroy(vlx_device *dev)
{
    lock();
    Store *s = find(dev);
    if (s != nullptr)
        s->table = 0;
    unlock();
}

int vlx_vsu_create(vlx_device *dev, vlx_vsu_create_request *req, vlx_vsu **out)
{
    // Counted before the checks, so rejected requests are included.
    KVLX_ADD_FETCH(&vlx_vsu_standin_calls.creates, 1u);
    if (req->first_word != 0)
        return -252;
    if (kvlx_memcmp(req->type, vlx_vsu_type_1, 16) != 0 && kvlx_memcmp(req->type, vlx_vsu_type_2, 16) != 0)
        return -EINVAL;
    lock();
    Store *s = find(dev);
    // rc steers the loops below: the placing loop runs only while it is -ENOSPC, so a duplicate
    // uuid, a missing store or a placed unit stops it.
    int rc = s != nullptr ? -ENOSPC : -ENXIO;
    for (int i = 0; s != nullptr && i < kUnits; i++) {
        if (s->units[i].active && kvlx_memcmp(s->units[i].uuid, req->uuid, 16) == 0) {
            rc = -EEXIST;
            break;
        }
    }
    for (int i = 0; s != nullptr && rc == -ENOSPC && i < kUnits; i++) {
        vlx_vsu &u = s->units[i];
        // A deleted unit still has dev set, so its handle and place are not given to another unit,
        // and a store can create at most 64 units in its lifetime.
        if (u.active || u.dev != nullptr)
            continue; // slots are never given back
        const uint64_t unit_max = max_unit_sectors(dev);
        u.handle = (uint32_t)i;
        u.active = 1;
        u.dev = dev;
        kvlx_memcpy(u.type, req->type, 16);
        kvlx_memcpy(u.uuid, req->uuid, 16);
        u.sector_size = req->sector_size != 0 ? req->sector_size : dev->log.info.sector_size;
        // The handle fixes the place: with a share of 1048576 sectors, unit 3 starts at sector
        // 3145728.
        u.base = (uint64_t)i * unit_max;
        u.length = req->length != 0 ? req->length : unit_max;
        u.min = req->min;
        u.max = req->max;
        req->base = u.base;
        *out = &u;
        rc = 0;
    }
    unlock();
    return rc;
}

int vlx_vsu_delete(vlx_vsu *unit)
{
    if (unit == nullptr || !unit->active)
        return -ENOENT;
    unit->active = 0;
    return 0;
}

int vlx_vsu_lookup(vlx_device *dev, uint32_t handle, vlx_vsu **out)
{
    lock();
    Store *s = find(dev);
    int rc = -ENOENT;
    if (s != nullptr && handle < (uint32_t)kUnits && s->units[handle].active) {
        *out = &s->units[handle];
        rc = 0;
    }
    unlock();
    return rc;
}

int vlx_vsu_iterate_next(vlx_device *dev, uint64_t *cursor, vlx_vsu **out)
{
    // All ones marks a finished iteration, so further calls keep answering -ENOENT.
    if (*cursor == ~0ull)
        return -ENOENT;
    lock();
    Store *s = find(dev);
    int rc = -ENOENT;
    // Units lie in handle order along the logical space.
    for (int i = 0; s != nullptr && i < kUnits; i++) {
        vlx_vsu &u = s->units[i];
        // The cursor is the sector just past the unit returned last. After a unit at base 0 with
        // length 1048576 it is 1048576, and the next active unit at or beyond that sector follows.
        if (!u.active || u.base < *cursor)
            continue;
        *out = &u;
        *cursor = u.base + u.length;
        rc = 0;
        break;
    }
    if (rc != 0)
        *cursor = ~0ull;
    unlock();
    return rc;
}

int vlx_vsu_iterate_first(vlx_device *dev, uint64_t *cursor, vlx_vsu **out)
{
    *cursor = 0;
    return vlx_vsu_iterate_next(dev, cursor, out);
}

int vlx_vsu_get_descriptor(vlx_vsu *unit, uint8_t *rec, uint32_t size)
{
    // A buffer under 104 bytes is refused, though only the first 72 are written: bytes 0 to 3 stay
    // zero and the rest keeps what the caller had there.
    if (size < 104)
        return -E2BIG;
    kvlx_memset(rec, 0, 72);
    kvlx_memcpy(rec + 4, unit->uuid, 16);
    kvlx_memcpy(rec + 20, unit->type, 16);
    kvlx_memcpy(rec + 36, &unit->sector_size, 4);
    kvlx_memcpy(rec + 40, &unit->base, 8);
    kvlx_memcpy(rec + 48, &unit->length, 8);
    kvlx_memcpy(rec + 56, &unit->min, 8);
    kvlx_memcpy(rec + 64, &unit->max, 8);
    return 0;
}

uint32_t vlx_vsu_get_id(vlx_vsu *unit) { return unit->handle; }

void vlx_vsu_get_usage(vlx_vsu *unit, uint64_t *usage, uint64_t *min, uint64_t *max)
{
    // Nothing is accounted to a unit, so its usage is reported as 0; each output may be null when
    // the caller does not want it.
    if (usage != nullptr)
        *usage = 0;
    if (min != nullptr)
        *min = unit->min;
    if (max != nullptr)
        *max = unit->max;
}

int vlx_vsu_erase(vlx_vsu *)
{
    KVLX_ADD_FETCH(&vlx_vsu_standin_calls.erases, 1u);
    return 0;
}
