// The parameter-store and storage-unit requests on channel 0's data
// device, held for the request; the store and the unit table do the work
// and take their own locks.
#include <errno.h>

#include "engine/vortel_channel.h"
#include "frontend/vlx_ioctl.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_pps.h"
#include "ftl/vlx_vsu.h"
#include "ftl/vlx_write.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"
#include "vortel_ioctl.h"

namespace {

// Serves the ioctl requests that work on the data device: key and value calls on the parameter
// store, and calls that create, delete, erase, query and walk storage units. A typical handler
// copies a fixed-size record from the caller's pointer, finds the device, calls the ftl layer and,
// where there is something to report, copies the changed record back to the same address. Small
// helpers share the copy-in and device steps, so the order of their checks decides which error a
// caller sees first. No state stays here between calls: buffers are on the stack or freed before
// return, and a walk's position travels in the caller's record.
constexpr long kEFAULT = -EFAULT;
// The ranges record: its header, one pair, and the largest array a
// request may ask for (32 + 16n within 16 KiB).
constexpr uint32_t kRangesHeader = 32;
constexpr uint32_t kRangesMax = 1022;

// The third member is set to zero here rather than taken from the caller's record.
vlx_pps_key key_of(const vortel_pps_key_arg &rec)
{
    return vlx_pps_key{rec.client, rec.key, 0, rec.index};
}

// A store request's record (its first `bytes`), copied in, and the
// module's data device: 0, or the error to answer.
long store_request(const vlx_ioctl_ctx *c, void *rec, uint32_t bytes, vlx_device **dev)
{
    // The copy comes before the device test, so a bad pointer answers -EFAULT even when there is
    // no data device. unit_request tests in the opposite order.
    if (vlx_ioctl_copy_in(rec, c->arg, bytes))
        return kEFAULT;
    *dev = vlx_ioctl_data_device(c);
    return *dev == nullptr ? -ENODEV : 0;
}

// A value request's key record and data device (see store_request), with
// the value size the caller gives (setting) or has room for: that size
// decides an allocation, so nothing above the store's largest value is
// taken in.
long value_request(const vlx_ioctl_ctx *c, vortel_pps_key_arg *rec, vlx_device **dev, bool setting)
{
    // On any error *rec may be unfilled or *dev null, so callers return at once and use neither.
    if (long rc = store_request(c, rec, sizeof *rec, dev))
        return rc;
    // A set is bounded by the bytes the caller supplies, a get by the room it offers; the other
    // field is not checked here.
    const uint32_t size = setting ? rec->length : rec->capacity;
    return size > vlx_pps_max_value_bytes(*dev) ? -EINVAL : 0;
}

// A storage-unit request: the module's data device, then the request's
// record (its first `bytes`) copied in: 0, or the error to answer.
long unit_request(const vlx_ioctl_ctx *c, void *rec, uint32_t bytes, vlx_device **dev)
{
    *dev = vlx_ioctl_data_device(c);
    // The device is tested first, so a missing one answers -ENODEV before the caller's memory is
    // touched.
    if (*dev == nullptr)
        return -ENODEV;
    return vlx_ioctl_copy_in(rec, c->arg, bytes) ? kEFAULT : 0;
}

// The iteration record carries the key found as client at 4, sub-key at
// 6 and key at 8, its value size at 12 and the walk's state from 16; the
// store's walk keeps a whole key record (with its ignored word) there, so
// the two are converted field by field and the state is carried as it is.
constexpr uint32_t kIterBytes = 40;
constexpr uint32_t kIterState = 16;
// record_of and walk_of copy the tail as one block of 40 - 16 = 24 bytes. These two checks stop
// the build if the walk's size or the start of its state moves and that block would no longer line
// up.
static_assert(sizeof(vlx_pps_walk) == kIterBytes, "iteration record and walk differ in size");
static_assert(__builtin_offsetof(vlx_pps_walk, pos) == kIterState, "walk state moved");

// Builds the store's walk from the caller's bytes. Copying by memcpy avoids any alignment demand
// on the byte array.
void walk_of(const uint8_t rec[kIterBytes], vlx_pps_walk *w)
{
    // Clearing first gives the members with no source in the record, such as the ignored word, a
    // defined zero.
    kvlx_memset(w, 0, sizeof *w);
    kvlx_memcpy(&w->selector, rec, 4);
    kvlx_memcpy(&w->client, rec + 4, 2);
    kvlx_memcpy(&w->subkey, rec + 6, 2);
    kvlx_memcpy(&w->key, rec + 8, 2);
    kvlx_memcpy(&w->size, rec + 12, 4);
    kvlx_memcpy(&w->pos, rec + kIterState, kIterBytes - kIterState);
}

// The reverse of walk_of; the offsets in both must be changed together.
void record_of(const vlx_pps_walk &w, uint8_t rec[kIterBytes])
{
    // Bytes 10 and 11 lie between the key and the size and are not written below, so they go back
    // to the caller as zero.
    kvlx_memset(rec, 0, kIterBytes);
    kvlx_memcpy(rec, &w.selector, 4);
    kvlx_memcpy(rec + 4, &w.client, 2);
    kvlx_memcpy(rec + 6, &w.subkey, 2);
    kvlx_memcpy(rec + 8, &w.key, 2);
    kvlx_memcpy(rec + 12, &w.size, 4);
    kvlx_memcpy(rec + kIterState, &w.pos, kIterBytes - kIterState);
}

// Finds the unit a request names. The handle is taken from the first four bytes of the record, so
// `bytes` must be at least 4 and each record type used here must start with it.
long lookup(const vlx_ioctl_ctx *c, uint32_t bytes, void *rec, vlx_vsu **unit)
{
    vlx_device *dev = nullptr;
    if (long rc = unit_request(c, rec, bytes, &dev))
        return rc;
    uint32_t handle = 0;
    kvlx_memcpy(&handle, rec, 4);
    return vlx_vsu_lookup(dev, handle, unit);
}

} // namespace

long vlx_ioctl_pps_get_info(const vlx_ioctl_ctx *c)
{
    vlx_device *dev = vlx_ioctl_data_device(c);
    if (dev == nullptr)
        return -ENODEV;
    vlx_pps_info info;
    // The record is copied out even when the store returns an error, so it is zeroed first to have
    // defined contents in that case.
    kvlx_memset(&info, 0, sizeof info);
    const int rc = vlx_pps_get_info(dev, &info);
    vortel_pps_info_arg rec;
    // The two record types are declared separately but copied as raw bytes, so their sizes must
    // agree.
    static_assert(sizeof rec == sizeof info, "information record size");
    kvlx_memcpy(&rec, &info, sizeof rec);
    if (vlx_ioctl_copy_out(c->arg, &rec, sizeof rec))
        return kEFAULT;
    return rc;
}

// The 16 bytes are passed to the store as they came; no field is checked here.
long vlx_ioctl_pps_format(const vlx_ioctl_ctx *c)
{
    uint8_t rec[16];
    vlx_device *dev = nullptr;
    if (long rc = store_request(c, rec, sizeof rec, &dev))
        return rc;
    return vlx_pps_format(dev, rec);
}

// The caller's memory holds the key record with the value directly behind it. Both are copied into
// the kernel before the store is called.
long vlx_ioctl_pps_set_value(const vlx_ioctl_ctx *c)
{
    vortel_pps_key_arg rec;
    vlx_device *dev = nullptr;
    if (long rc = value_request(c, &rec, &dev, true))
        return rc;
    // An empty value still allocates one byte, so a null pointer can be read as out of memory. The
    // same count must be given to kvlx_free below.
    const uint32_t bytes = rec.length != 0 ? rec.length : 1;
    auto *value = static_cast<uint8_t *>(kvlx_malloc(bytes));
    if (value == nullptr)
        return -ENOMEM;
    // The length is the one already checked in the kernel's copy of the record; it is not read
    // from the caller a second time.
    long rc = vlx_ioctl_copy_in(value, static_cast<uint8_t *>(c->arg) + sizeof rec, rec.length) ? kEFAULT : 0;
    if (rc == 0) {
        const vlx_pps_key key = key_of(rec);
        rc = vlx_pps_set_value(dev, &key, value, rec.length);
    }
    kvlx_free(value, bytes);
    return rc;
}

// Reads a value into a kernel buffer of the caller's capacity, then returns the record and, on
// success, the value behind it.
long vlx_ioctl_pps_get_value(const vlx_ioctl_ctx *c)
{
    vortel_pps_key_arg rec;
    vlx_device *dev = nullptr;
    if (long rc = value_request(c, &rec, &dev, false))
        return rc;
    // With a capacity of 0 nothing is allocated and the store gets a null buffer with no room,
    // which lets a caller ask just for the size.
    uint8_t *buf = nullptr;
    if (rec.capacity != 0) {
        buf = static_cast<uint8_t *>(kvlx_malloc(rec.capacity));
        if (buf == nullptr)
            return -ENOMEM;
    }
    const vlx_pps_key key = key_of(rec);
    uint32_t size = 0;
    long rc = vlx_pps_get_value(dev, &key, buf, rec.capacity, &size);
    // A value too large for the buffer still reports its size. If the store answers -EFBIG with
    // size 40 for a capacity of 16, the caller gets length 40 and can retry with more room.
    if (rc == 0 || rc == -EFBIG)
        rec.length = size;
    // The record goes out whatever the store answered. The value follows only on success, and the
    // size test keeps the copy within the allocated buffer.
    if (vlx_ioctl_copy_out(c->arg, &rec, sizeof rec))
        rc = kEFAULT;
    else if (rc == 0 && size <= rec.capacity &&
             vlx_ioctl_copy_out(static_cast<uint8_t *>(c->arg) + sizeof rec, buf, size))
        rc = kEFAULT;
    if (buf != nullptr)
        kvlx_free(buf, rec.capacity);
    return rc;
}

long vlx_ioctl_pps_delete_value(const vlx_ioctl_ctx *c)
{
    vortel_pps_key_arg rec;
    vlx_device *dev = nullptr;
    if (long rc = store_request(c, &rec, sizeof rec, &dev))
        return rc;
    const vlx_pps_key key = key_of(rec);
    return vlx_pps_delete_value(dev, &key);
}

namespace {

// Shared body of both walks; `fn` picks which store function takes the step. The position comes in
// and goes out with the record, so the caller must pass the returned record unchanged to continue.
long iterate(const vlx_ioctl_ctx *c, int (*fn)(vlx_device *, vlx_pps_walk *))
{
    uint8_t rec[kIterBytes];
    vlx_device *dev = nullptr;
    if (long rc = store_request(c, rec, sizeof rec, &dev))
        return rc;
    vlx_pps_walk w;
    walk_of(rec, &w);
    const int rc = fn(dev, &w);
    // The record is rebuilt and copied out even when `fn` fails, so the caller sees the walk as
    // the store left it.
    record_of(w, rec);
    if (vlx_ioctl_copy_out(c->arg, rec, sizeof rec))
        return kEFAULT;
    return rc;
}

} // namespace

long vlx_ioctl_pps_iterate(const vlx_ioctl_ctx *c) { return iterate(c, vlx_pps_iterate); }
long vlx_ioctl_pps_iterate_client(const vlx_ioctl_ctx *c) { return iterate(c, vlx_pps_iterate_client); }

// One request with four operations on client names and ids. The record is copied back after each
// of them, failed ones included.
long vlx_ioctl_pps_client(const vlx_ioctl_ctx *c)
{
    // op at 0, the key record at 2 (its first word the client id), the name
    // at 8.
    uint8_t rec[24];
    vlx_device *dev = nullptr;
    if (long rc = store_request(c, rec, sizeof rec, &dev))
        return rc;
    uint16_t op = 0;
    vlx_pps_key key;
    kvlx_memcpy(&op, rec, 2);
    kvlx_memcpy(&key, rec + 2, sizeof key);
    uint8_t name[16];
    kvlx_memcpy(name, rec + 8, sizeof name);
    int rc;
    switch (op) {
    case 1:
        // The name is read into a separate buffer and put in the record on success alone, so a
        // failed query returns the name bytes as they came.
        rc = vlx_pps_client_name(dev, key.client, name);
        if (rc == 0)
            kvlx_memcpy(rec + 8, name, sizeof name);
        break;
    case 2:
        rc = vlx_pps_client_lookup(dev, name, &key);
        // Just the two id bytes are written back; the rest of the key record stays as the caller
        // sent it.
        kvlx_memcpy(rec + 2, &key.client, 2);
        break;
    case 3:
        rc = vlx_pps_client_register(dev, name, &key);
        kvlx_memcpy(rec + 2, &key.client, 2);
        break;
    case 4:
        rc = vlx_pps_client_release(dev, key.client);
        break;
    // An unknown operation returns its record unchanged together with -EINVAL.
    default:
        rc = -EINVAL;
        break;
    }
    if (vlx_ioctl_copy_out(c->arg, rec, sizeof rec))
        return kEFAULT;
    return rc;
}

long vlx_ioctl_vsu_create(const vlx_ioctl_ctx *c)
{
    vortel_vsu_create_arg rec;
    vlx_device *dev = nullptr;
    if (long rc = unit_request(c, &rec, sizeof rec, &dev))
        return rc;
    // Types 1 and 2 are the ones with a 16-byte type identifier to store; vlx_ioctl_vsu_get_info
    // maps the identifiers back to the same numbers.
    if (rec.type != 1 && rec.type != 2)
        return -EINVAL;
    vlx_vsu_create_req req;
    kvlx_memset(&req, 0, sizeof req);
    kvlx_memcpy(req.uuid, rec.uuid, 16);
    kvlx_memcpy(req.type, rec.type == 1 ? vlx_vsu_type_1 : vlx_vsu_type_2, 16);
    req.sector_size = rec.sector_size;
    req.base = ~0ull;
    req.length = rec.sector_count;
    req.phys_min = rec.min_usable;
    req.phys_max = rec.max_usable;
    vlx_vsu *unit = nullptr;
    // On failure the caller's record is left untouched and `unit` is not used.
    const int rc = vlx_vsu_create(dev, &req, &unit);
    if (rc != 0)
        return rc;
    rec.id = vlx_vsu_get_id(unit);
    return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec) ? kEFAULT : 0;
}

long vlx_ioctl_vsu_delete(const vlx_ioctl_ctx *c)
{
    vortel_vsu_id_arg rec;
    vlx_vsu *unit = nullptr;
    const long rc = lookup(c, sizeof rec, &rec, &unit);
    return rc != 0 ? rc : vlx_vsu_delete(unit);
}

long vlx_ioctl_vsu_erase(const vlx_ioctl_ctx *c)
{
    vortel_vsu_id_arg rec;
    vlx_vsu *unit = nullptr;
    const long rc = lookup(c, sizeof rec, &rec, &unit);
    return rc != 0 ? rc : vlx_vsu_erase(unit);
}

// Translates the unit's 104-byte descriptor into the request's 328-byte record, whose field order
// and offsets differ.
long vlx_ioctl_vsu_get_info(const vlx_ioctl_ctx *c)
{
    uint8_t rec[328];
    vlx_vsu *unit = nullptr;
    long rc = lookup(c, sizeof rec, rec, &unit);
    if (rc != 0)
        return rc;
    uint8_t desc[104];
    kvlx_memset(desc, 0, sizeof desc);
    rc = vlx_vsu_get_descriptor(unit, desc, sizeof desc);
    if (rc != 0)
        return rc;
    int32_t type = 0;
    // The type identifier sits at descriptor offset 20. Any other identifier is refused before the
    // record is changed.
    if (kvlx_memcmp(desc + 20, vlx_vsu_type_1, 16) == 0)
        type = 1;
    else if (kvlx_memcmp(desc + 20, vlx_vsu_type_2, 16) == 0)
        type = 2;
    else
        return -88;
    // The fields the request defines; 36 to 303 are zero.
    kvlx_memset(rec + 4, 0, sizeof rec - 4);
    // Bytes 0 to 3 keep the handle the caller sent, since the clearing above starts at 4.
    kvlx_memcpy(rec + 4, &type, 4);
    kvlx_memcpy(rec + 8, desc + 4, 16);    // uuid
    kvlx_memcpy(rec + 24, desc + 48, 8);   // logical length
    kvlx_memcpy(rec + 32, desc + 36, 4);   // sector size
    kvlx_memcpy(rec + 304, desc + 56, 8);  // physical minimum
    kvlx_memcpy(rec + 312, desc + 64, 8);  // physical maximum
    kvlx_memcpy(rec + 320, desc + 40, 8);  // logical base
    return vlx_ioctl_copy_out(c->arg, rec, sizeof rec) ? kEFAULT : 0;
}

// One step of the unit walk. The cursor at offset 8 is returned for the next call; when the step
// fails, the record is not copied back and the caller's old cursor stands.
long vlx_ioctl_vsu_iterate(const vlx_ioctl_ctx *c)
{
    uint8_t rec[16];
    vlx_device *dev = nullptr;
    if (long rc = unit_request(c, rec, sizeof rec, &dev))
        return rc;
    uint32_t selector = 0;
    uint64_t cursor = 0;
    kvlx_memcpy(&selector, rec, 4);
    kvlx_memcpy(&cursor, rec + 8, 8);
    vlx_vsu *unit = nullptr;
    // A nonzero selector starts the walk, zero continues it from the cursor.
    const int rc = selector != 0 ? vlx_vsu_iterate_first(dev, &cursor, &unit) : vlx_vsu_iterate_next(dev, &cursor, &unit);
    if (rc != 0)
        return rc;
    const uint32_t id = vlx_vsu_get_id(unit);
    kvlx_memcpy(rec + 4, &id, 4);
    kvlx_memcpy(rec + 8, &cursor, 8);
    return vlx_ioctl_copy_out(c->arg, rec, sizeof rec) ? kEFAULT : 0;
}

long vlx_ioctl_vsu_get_state(const vlx_ioctl_ctx *c)
{
    vortel_vsu_state_arg rec;
    vlx_vsu *unit = nullptr;
    const long rc = lookup(c, sizeof rec, &rec, &unit);
    if (rc != 0)
        return rc;
    uint64_t usage = 0;
    // The two other results of the usage query are not wanted here and are passed as null.
    vlx_vsu_get_usage(unit, &usage, nullptr, nullptr);
    kvlx_memcpy(reinterpret_cast<uint8_t *>(&rec) + 8, &usage, 8);
    return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec) ? kEFAULT : 0;
}

long vlx_ioctl_vsu_get_ranges(const vlx_ioctl_ctx *c)
{
    vlx_device *dev = vlx_ioctl_data_device(c);
    if (dev == nullptr)
        return -EINVAL;
    // 48 bytes are the 32-byte header and the first pair, so the caller's memory must hold at
    // least one pair.
    uint8_t head[48];
    if (vlx_ioctl_copy_in(head, c->arg, sizeof head))
        return kEFAULT;
    uint32_t n = 0;
    kvlx_memcpy(&n, head + 16, 4);
    // A count of at least 1 makes the buffer at least 32 + 16 = 48 bytes, room for `head`. The
    // upper bound gives 32 + 16 * 1022 = 16384 bytes and rules out overflow of the 32-bit size.
    if (n < 1 || n > kRangesMax)
        return -EINVAL;
    const uint32_t bytes = kRangesHeader + 16 * n;
    auto *buf = static_cast<uint8_t *>(kvlx_malloc(bytes));
    if (buf == nullptr)
        return -ENOMEM;
    // The whole buffer goes back to the caller, so pairs that are not filled must read as zero
    // rather than old heap contents.
    kvlx_memset(buf, 0, bytes);
    kvlx_memcpy(buf, head, sizeof head);
    vlx_vsu_ranges r;
    kvlx_memcpy(&r.first, buf, 8);
    kvlx_memcpy(&r.count, buf + 8, 8);
    r.capacity = n;
    kvlx_memcpy(&r.returned, buf + 20, 4);
    kvlx_memcpy(&r.overflow, buf + 24, 4);
    kvlx_memcpy(&r.vsu_id, buf + 28, 4);
    // The pairs are written straight into the buffer, so only the scalar results need copying back
    // below.
    r.ranges = reinterpret_cast<vlx_vsu_range_pair *>(buf + kRangesHeader);
    long rc = vlx_vsu_get_ranges(dev, &r);
    if (rc == 0) {
        kvlx_memcpy(buf + 20, &r.returned, 4);
        kvlx_memcpy(buf + 24, &r.overflow, 4);
        kvlx_memcpy(buf + 28, &r.vsu_id, 4);
        if (vlx_ioctl_copy_out(c->arg, buf, bytes))
            rc = kEFAULT;
    }
    kvlx_free(buf, bytes);
    return rc;
}
