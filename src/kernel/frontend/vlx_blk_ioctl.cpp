// The data device's own request entry, for in-kernel companions and a
// platform that presents block devices (this one routes nothing to it).
#include <errno.h>

#include "engine/vortel_channel.h"
#include "frontend/vlx_bio.h"
#include "frontend/vlx_ioctl.h"
#include "ftl/vlx_mblk.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_paddr.h"
#include "media/kelvane_device.h"
#include "platform/kvlx_util.h"

namespace {

constexpr uint32_t kNrChannelCount = 0x80046800u;
constexpr uint32_t kNrDeviceName = 0xc058681fu;
constexpr uint32_t kNrMetadataBlock = 0xc0086841u;
constexpr uint32_t kNrCapacity = 0x80106844u;
constexpr uint32_t kNrPortNotify = 0x40086845u;
constexpr uint32_t kNrPciInfo = 0x80186846u;
constexpr uint32_t kNrDriverVersion = 0x84006847u;
constexpr uint32_t kNrGetWriteMode = 0x80286848u;
constexpr uint32_t kNrSetWriteMode = 0x40286849u;
constexpr uint32_t kNrMapQuery = 0xc048684eu;
constexpr uint32_t kNrCacheVersion = 0x40106850u;
constexpr uint32_t kNrCacheRegister = 0x41286851u;
constexpr uint32_t kNrCacheUnregister = 0x40086852u;
constexpr uint32_t kNrTrim = 0x40186865u;
constexpr uint32_t kNrReserved106 = 0x8002686au;
constexpr uint32_t kNrSetEbPending = 0x4002686bu;
constexpr uint32_t kNrKickCurrentEb = 0x8002686cu;
constexpr uint32_t kNrGetCurrentEb = 0x8002686du;
constexpr uint32_t kNrAtomicWrite = 0xc0206876u;

struct map_query_header {
    uint32_t capacity;
    uint32_t flags;
    uint64_t first;
    uint64_t count;
    uint64_t cursor_first;
    uint64_t cursor_count;
    uint32_t start;
    uint32_t returned;
};
static_assert(sizeof(map_query_header) == 48, "query header layout");
struct map_query_entry {
    uint64_t first;
    uint64_t count;
    uint32_t kind;
    uint32_t pad;
};
static_assert(sizeof(map_query_entry) == 24, "query entry layout");
constexpr uint32_t kQueryMax = 100;
constexpr uint32_t kQueryMapped = 1u << 0;
constexpr uint32_t kQueryUnmapped = 1u << 1;

struct map_query {
    map_query_header h;
    map_query_entry e[kQueryMax];
};

// One run of the walk: kept when its kind is asked for; the cursor moves
// over it either way. Full entries stop the walk before the run.
int query_run(map_query *q, uint64_t first, uint64_t len, uint32_t kind)
{
    const bool wanted = (q->h.flags & (kind ? kQueryMapped : kQueryUnmapped)) != 0;
    if (wanted) {
        map_query_entry *last = q->h.returned > 0 ? &q->e[q->h.returned - 1] : nullptr;
        if (last != nullptr && last->kind == kind && last->first + last->count == first) {
            last->count += len;
        } else {
            if (q->h.returned >= q->h.capacity)
                return -EAGAIN;
            q->e[q->h.returned++] = map_query_entry{first, len, kind, 0};
        }
    }
    q->h.cursor_first = first + len;
    q->h.cursor_count -= len;
    return 0;
}

int query_mapped(uint64_t first, uint64_t len, void *arg, uint64_t addr, lrbtree_record *)
{
    return query_run(static_cast<map_query *>(arg), first, len, addr < VLX_PADDR_RESERVED ? 0 : 1);
}

int query_unmapped(uint64_t first, uint64_t len, void *arg)
{
    return query_run(static_cast<map_query *>(arg), first, len, 0);
}

int map_query_request(vlx_device *dev, void *arg)
{
    if (dev->map == nullptr)
        return -EFAULT;
    map_query q;
    const uint32_t head = sizeof(map_query_header) + sizeof(map_query_entry);
    if (kvlx_copy_from_user(&q, arg, head) != 0)
        return -EFAULT;
    if (q.h.capacity == 0 || q.h.capacity > kQueryMax || (q.h.flags & (kQueryMapped | kQueryUnmapped)) == 0)
        return -EINVAL;
    if (q.h.start) {
        q.h.cursor_first = q.h.first;
        q.h.cursor_count = q.h.count;
        return kvlx_copy_to_user(arg, &q, head) != 0 ? -EFAULT : 0;
    }
    const uint32_t bytes = sizeof(map_query_header) + q.h.capacity * sizeof(map_query_entry);
    if (kvlx_copy_from_user(&q, arg, bytes) != 0)
        return -EFAULT;
    if (q.h.capacity == 0 || q.h.capacity > kQueryMax)
        return -EINVAL;
    q.h.returned = 0;
    if (q.h.cursor_count != 0) {
        const lrbtree_enum_ops ops = {query_mapped, query_unmapped, nullptr};
        const int rc = md_tree_enumerate(dev->map, q.h.cursor_first, q.h.cursor_count, &ops, &q, MD_TREE_ENUM_MERGE);
        if (rc != 0 && rc != -ENOENT && rc != -EAGAIN)
            return rc;
    }
    return kvlx_copy_to_user(arg, &q, bytes) != 0 ? -EFAULT : 0;
}

vortel_nand_device *nand_of(vlx_device *dev)
{
    vortel_channel *ch = dev->log.channel;
    return ch != nullptr ? VLX_CONTAINER_OF(ch, vortel_nand_device, channel) : nullptr;
}

int device_name_request(vlx_device *dev, void *arg)
{
    uint8_t rec[88];
    if (kvlx_copy_from_user(rec, arg, sizeof(rec)) != 0)
        return -EFAULT;
    uint32_t index = 0;
    kvlx_memcpy(&index, rec, 4);
    if (index >= 1) // one channel per card in this build
        return -EINVAL;
    kvlx_memset(rec + 4, 0, sizeof(rec) - 4);
    const uint32_t kind = 3, major = 63, minor = 5;
    kvlx_memcpy(rec + 4, &kind, 4);
    kvlx_strncpy(reinterpret_cast<char *>(rec + 8), dev->name, 32);
    vortel_nand_device *nand = nand_of(dev);
    if (nand != nullptr)
        kvlx_strncpy(reinterpret_cast<char *>(rec + 41), nand->control_name, 32);
    kvlx_memcpy(rec + 80, &major, 4);
    kvlx_memcpy(rec + 84, &minor, 4);
    return kvlx_copy_to_user(arg, rec, sizeof(rec)) != 0 ? -EFAULT : 0;
}

int metadata_block_request(vlx_device *dev, void *arg)
{
    uint64_t number = 0;
    if (kvlx_copy_from_user(&number, arg, sizeof(number)) != 0)
        return -EFAULT;
    vlx_mblk *b = nullptr;
    // A query looks up what the cache holds or can load; it creates nothing.
    int rc = vlx_mblk_get(&b, &dev->log.mblk, number, VLX_MBLK_LOOKUP);
    if (rc != 0)
        return rc;
    void *data = vlx_mblk_data_get(b);
    if (data == nullptr || kvlx_copy_to_user(static_cast<uint8_t *>(arg) + 8, data, VLX_MBLK_SIZE) != 0)
        rc = -EFAULT;
    if (data != nullptr)
        vlx_mblk_data_put(&dev->log.mblk, b, &data);
    vlx_mblk_put(&dev->log.mblk, b);
    return rc;
}

long channel_request(vlx_device *dev, vlx_ioctl_fn fn, void *arg)
{
    vortel_nand_device *nand = nand_of(dev);
    if (nand == nullptr)
        return -ENXIO;
    const vlx_ioctl_ctx c = {arg, nand, nand->adapter, &nand->channel, nullptr};
    return vlx_ioctl_run(fn, &c);
}

} // namespace

int vlx_ioctl(vlx_device *dev, uint32_t cmd, void *arg)
{
    if (dev == nullptr)
        return -ENODEV;
    const bool cache = dev->log.info.cache_format != 0;
    switch (cmd) {
    case kNrChannelCount:
        return (int)channel_request(dev, vlx_ioctl_get_channel_count, arg);
    case kNrDeviceName:
        return device_name_request(dev, arg);
    case kNrMetadataBlock:
        return metadata_block_request(dev, arg);
    case kNrCapacity: {
        uint8_t rec[16] = {};
        const uint64_t cap = vlx_dev_capacity(dev);
        const uint32_t ss = vlx_dev_sector_size(dev);
        kvlx_memcpy(rec, &cap, 8);
        kvlx_memcpy(rec + 8, &ss, 4);
        return kvlx_copy_to_user(arg, rec, sizeof(rec)) != 0 ? -EFAULT : 0;
    }
    case kNrPortNotify: {
        uint64_t value = 0;
        if (kvlx_copy_from_user(&value, arg, sizeof(value)) != 0)
            return -EFAULT;
        vortel_nand_device *nand = nand_of(dev);
        if (nand == nullptr || nand->hooks == nullptr || nand->hooks->notify == nullptr)
            return -ENOTTY;
        return nand->hooks->notify(nand, (uint32_t)value);
    }
    case kNrPciInfo:
        return (int)channel_request(dev, vlx_ioctl_get_pci_info, arg);
    case kNrDriverVersion:
        return (int)channel_request(dev, vlx_ioctl_get_driver_version, arg);
    case kNrGetWriteMode: {
        uint8_t rec[40] = {};
        const uint32_t mode = vlx_get_write_mode(dev), reason = vlx_get_write_mode_reason(dev);
        kvlx_memcpy(rec, &mode, 4);
        kvlx_memcpy(rec + 4, &reason, 4);
        return kvlx_copy_to_user(arg, rec, sizeof(rec)) != 0 ? -EFAULT : 0;
    }
    case kNrSetWriteMode: {
        uint8_t rec[40];
        if (kvlx_copy_from_user(rec, arg, sizeof(rec)) != 0)
            return -EFAULT;
        int32_t mode = 0, reason = 0;
        kvlx_memcpy(&mode, rec, 4);
        kvlx_memcpy(&reason, rec + 4, 4);
        return vlx_set_write_mode(dev, mode, reason);
    }
    case kNrMapQuery:
        return map_query_request(dev, arg);
    case kNrCacheVersion:
        return cache ? kvlx_tamsel_get_mzl_callback_version(static_cast<vlx_cache_callback_version *>(arg)) : -ENOTTY;
    case kNrCacheRegister:
        return cache ? kvlx_tamsel_register_handlers(dev, static_cast<vlx_cache_registration *>(arg)) : -ENOTTY;
    case kNrCacheUnregister:
        return cache ? kvlx_tamsel_unregister_handlers() : -ENOTTY;
    case kNrTrim:
        return vlx_trim_ioctl(dev, arg);
    case kNrReserved106:
        return -EPERM;
    case kNrSetEbPending:
        return (int)channel_request(dev, vlx_ioctl_set_eb_pending, arg);
    case kNrKickCurrentEb:
        return (int)channel_request(dev, vlx_ioctl_kick_current_eb, arg);
    case kNrGetCurrentEb:
        return (int)channel_request(dev, vlx_ioctl_get_current_eb, arg);
    case kNrAtomicWrite:
        return vlx_atomic_write_ioctl(dev, arg);
    default:
        return -ENOTTY;
    }
}
