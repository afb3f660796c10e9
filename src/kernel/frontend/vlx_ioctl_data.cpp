// The data-device and format requests: attach, detach and whether a detach
// would succeed, the format and its geometry check, the stored format
// parameters, capacity, geometry, usage and groomer figures, the write
// mode, and trim and atomic write through the control device.
#include <errno.h>

#include "engine/vlx_channel_state.h"
#include "engine/vortel_channel.h"
#include "frontend/vlx_attach.h"
#include "frontend/vlx_bio.h"
#include "frontend/vlx_ioctl.h"
#include "ftl/vlx_format.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_groomer.h"
#include "media/kelvane_device.h"
#include "media/kelvane_nv.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "vortel_ioctl.h"

namespace {

// Answers control-device requests about the data device on a channel: its attachment, format,
// capacity, counters, groomer and write mode. Queries take their figures from the live log when
// attached() yields a device; some fall back on the card's stored parameters or the channel's
// geometry. client_state() reads the state under its lock, and attached() builds on it. Attach,
// detach, format, trim and atomic write are handed to the functions that do the work. Several
// queries copy out a record even when they return an error, so a caller must look at the result
// code before using it.
constexpr long kEFAULT = -EFAULT;

// A channel whose state words were never made (a pipeline that failed
// before them, in minimal mode) has no lock to take and no client: it reads
// as stopped, as a pipeline's teardown leaves it.
int32_t client_state(vortel_channel *ch)
{
    if (!ch->state_ready)
        return VLX_CLIENT_STOPPED;
    // The result is a snapshot: the state may change as soon as the lock is released, which is why
    // the detach requests also depend on getting hold of the device.
    vortel_spin_lock_irqsave(&ch->client_state.lock);
    const int32_t s = ch->client_state.state;
    vortel_spin_unlock_irqrestore(&ch->client_state.lock);
    return s;
}

// Channel 0 attached: a data device as its client, in the attached state,
// held for the request.
vlx_device *attached(const vlx_ioctl_ctx *c)
{
    vortel_channel *ch = c->ch;
    // Passing these tests does not promise a device: vlx_ioctl_data_device can still return null,
    // so callers must test the result.
    if (ch == nullptr || KVLX_LOAD_ACQUIRE(&ch->client_kind) != 1 || client_state(ch) != VLX_CLIENT_ATTACHED)
        return nullptr;
    return vlx_ioctl_data_device(c);
}

uint64_t device_sectors(vlx_device *dev)
{
    // A cache format reports a fixed 2^48 sectors instead of its own count. Multiplied by a
    // payload of 4096 that makes 2^60, which still fits in 64 bits.
    return dev->log.info.cache_format ? (1ull << 48) : dev->log.info.sector_count;
}

// Format-parameter record of the card's history: offsets of its fields.
enum : uint32_t {
    // The readers use a 48-byte buffer, so an offset plus its field width must stay within 48. The
    // 16-byte uuid at 0x14 ends exactly where the byte at 0x24 begins.
    kNvVersion = 0x00,
    kNvSectorCount = 0x08,
    kNvSectorSize = 0x10,
    kNvUuid = 0x14,
    kNvEnduranceReset = 0x24,
    kNvScanSkipped = 0x25,
    kNvPtrim = 0x26,
    kNvIndexFlag = 0x27,
    kNvFormatByte = 0x28,
    kNvAtomic = 0x29,
};

// Assembles an n-byte little-endian number from the highest byte down, so neither alignment nor
// host byte order matters. The bytes 00 02 00 00 with n = 4 give 0x200, or 512. n must not exceed
// 8.
uint64_t get_le(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

} // namespace

long vlx_ioctl_get_data_device_info(const vlx_ioctl_ctx *c)
{
    vortel_data_device_info_arg rec;
    if (vlx_ioctl_copy_in(&rec, c->arg, sizeof rec))
        return kEFAULT;
    vortel_channel *ch = c->ch;
    // A running format is the channel's client.
    if (KVLX_LOAD_ACQUIRE(&ch->client_kind) > 1)
        return -EINVAL;
    // What the caller sent is dropped here, so a field not filled below goes back as zero.
    kvlx_memset(&rec, 0, sizeof rec);
    const char *name = static_cast<const char *>(ch->client_ptr[0]);
    // Copying one byte less than the field holds keeps the zero from the memset as terminator,
    // even for a name that is too long.
    if (name != nullptr)
        kvlx_strncpy(rec.client_name, name, sizeof rec.client_name - 1);
    const uint32_t ebs = ch->geometry.num_erase_blocks;
    rec.erase_blocks = ebs;
    if (vlx_device *dev = attached(c)) {
        vlx_log *log = &dev->log;
        rec.capacity = device_sectors(dev) * log->data_geom.payload;
        rec.first_data_eb = log->first_eb;
        rec.data_ebs = log->eb_count;
        vlx_log_leb_counts(log, &rec.log_counts[0], &rec.log_counts[1], &rec.log_counts[2]);
        rec.figure = vlx_device_state(dev);
    } else {
        // With no device attached the layout is derived from the erase-block count alone; capacity
        // and the log figures stay zero.
        rec.first_data_eb = 1;
        rec.data_ebs = ebs - 1;
        rec.first_meta_eb = ebs - 1;
        rec.meta_ebs = 1;
    }
    return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec) ? kEFAULT : 0;
}

long vlx_ioctl_get_write_mode(const vlx_ioctl_ctx *c)
{
    vlx_device *dev = vlx_ioctl_data_device(c);
    if (dev == nullptr)
        return -EINVAL;
    vortel_write_mode_arg rec;
    kvlx_memset(&rec, 0, sizeof rec);
    rec.state = (int32_t)vlx_get_write_mode(dev);
    rec.reason = (int32_t)vlx_get_write_mode_reason(dev);
    return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec) ? kEFAULT : 0;
}

long vlx_ioctl_set_write_mode(const vlx_ioctl_ctx *c)
{
    vlx_device *dev = vlx_ioctl_data_device(c);
    if (dev == nullptr) {
        kvlx_print("<6>vlxinf %s: Cannot set reduced-write mode: device not attached.\n", c->dev->bus_name);
        return -EINVAL;
    }
    vortel_write_mode_arg rec;
    // Only 8 bytes are taken from the caller, and state and reason are the only fields used
    // afterwards.
    if (vlx_ioctl_copy_in(&rec, c->arg, 8))
        return kEFAULT;
    // Clearing a mode the driver set (only privileged callers reach the
    // control device) is allowed and said.
    const uint32_t reason = vlx_get_write_mode_reason(dev);
    // Logged before the change, while the old mode and reason can still be read. Only reasons 2 to
    // 10 are reported; clearing a mode whose reason is 1 passes silently.
    if (rec.state == (int32_t)VLX_WRITE_MODE_NORMAL && vlx_get_write_mode(dev) != VLX_WRITE_MODE_NORMAL &&
        reason >= 2 && reason <= 10)
        kvlx_print("<6>vlxinf %s: write mode %d (%s) cleared by request\n", c->dev->bus_name,
                   (int)vlx_get_write_mode(dev), vlx_write_mode_reason_text((int)reason));
    return vlx_set_write_mode(dev, rec.state, rec.reason);
}

long vlx_ioctl_get_usage_stats(const vlx_ioctl_ctx *c)
{
    vortel_channel *ch = c->ch;
    vortel_usage_stats_arg rec;
    kvlx_memset(&rec, 0, sizeof rec);
    rec.physical_written = KVLX_LOAD(&ch->bytes_written);
    rec.physical_read = KVLX_LOAD(&ch->bytes_read);
    kelvane_nv_usage nv;
    kvlx_memset(&nv, 0, sizeof nv);
    // The stored counters are fetched even with a device attached, because operating_seconds comes
    // from them in both cases.
    const bool stored = kelvane_nv_get_usage(ch, &nv) == 0;
    if (vlx_device *dev = attached(c)) {
        // The four request counters are read together under stats_lock; the erased and copied byte
        // counts belong to the log and are read after it is released.
        vortel_spin_lock_irqsave(&dev->stats_lock);
        // Writes are counted in sectors and reads in bytes, so only the write count is scaled:
        // 1000 sectors with a payload of 512 give 512000 bytes.
        rec.logical_written = dev->sectors_written * dev->log.data_geom.payload;
        rec.logical_read = dev->bytes_read;
        rec.write_ops = dev->writes_issued;
        rec.read_ops = dev->reads_submitted;
        vortel_spin_unlock_irqrestore(&dev->stats_lock);
        rec.erased_bytes = dev->log.erased_bytes;
        rec.copied_bytes = dev->log.copied_bytes;
    } else if (stored) {
        // With nothing attached the totals come from the stored record, and the operation counts
        // stay zero.
        rec.logical_written = nv.log_written;
        rec.logical_read = nv.log_read;
    }
    uint64_t peak = 0;
    rec.ram_current = ivlx_vmalloc_footprint(&peak);
    rec.ram_peak = peak;
    rec.operating_seconds = stored ? nv.attach_secs : 0;
    return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec) ? kEFAULT : 0;
}

long vlx_ioctl_format_check(const vlx_ioctl_ctx *c)
{
    uint8_t rec[VLX_FORMAT_ARG_BYTES];
    if (vlx_ioctl_copy_in(rec, c->arg, sizeof rec))
        return kEFAULT;
    // The same buffer serves as input and output. It is copied back only if the result is not
    // negative, and a positive result reaches the caller as 0.
    const int rc = vlx_format_compute_geometry(c->ch, rec);
    if (rc < 0)
        return rc;
    return vlx_ioctl_copy_out(c->arg, rec, sizeof rec) ? kEFAULT : 0;
}

long vlx_ioctl_format(const vlx_ioctl_ctx *c)
{
    uint8_t rec[VLX_FORMAT_ARG_BYTES];
    if (vlx_ioctl_copy_in(rec, c->arg, sizeof rec))
        return kEFAULT;
    // A format under a running log would lose its data: a data device
    // attached, attaching or detaching refuses it here.
    vortel_channel *ch = c->ch;
    const int32_t s = client_state(ch);
    // A client device still on record does not block a format once its state is detached. A
    // channel whose state was never made reads as stopped, so there a recorded client device does
    // block it.
    if (KVLX_LOAD_ACQUIRE(&ch->client_device) != nullptr && s != VLX_CLIENT_DETACHED)
        return -EBUSY;
    const int rc = vlx_format_start(ch, rec);
    if (rc < 0)
        return rc;
    return vlx_ioctl_copy_out(c->arg, rec, sizeof rec) ? kEFAULT : 0;
}

long vlx_ioctl_get_format_params(const vlx_ioctl_ctx *c)
{
    uint8_t nv[48];
    kvlx_memset(nv, 0, sizeof nv);
    const int rc = kelvane_nv_get_format_params(c->ch, nv);
    vortel_format_params_arg rec;
    kvlx_memset(&rec, 0, sizeof rec);
    if (rc == 0) {
        rec.format_version = (uint16_t)get_le(nv + kNvVersion, 2);
        rec.index_type = nv[kNvFormatByte];
        rec.ptrim_available = nv[kNvPtrim];
        // The byte at 0x27 is turned into 1 or 2, so after a successful read target is never 0; a
        // 0 there means that nothing was read.
        rec.target = nv[kNvIndexFlag] ? 2 : 1;
        kvlx_memcpy(rec.format_uuid, nv + kNvUuid, 16);
        rec.sector_size = (uint32_t)get_le(nv + kNvSectorSize, 4);
        rec.sector_count = get_le(nv + kNvSectorCount, 8);
        rec.atomic_writes_available = nv[kNvAtomic];
    }
    // The record is copied out even when the read failed, all zero in that case, and the read's
    // own error is returned after it.
    if (vlx_ioctl_copy_out(c->arg, &rec, sizeof rec))
        return kEFAULT;
    return rc;
}

long vlx_ioctl_get_format_features(const vlx_ioctl_ctx *c)
{
    uint8_t nv[48];
    kvlx_memset(nv, 0, sizeof nv);
    // Reads the same stored parameters as vlx_ioctl_get_format_params but passes on only the flag
    // bytes at 0x24 and 0x25.
    const int rc = kelvane_nv_get_format_params(c->ch, nv);
    vortel_format_features_arg rec;
    kvlx_memset(&rec, 0, sizeof rec);
    if (rc == 0) {
        rec.endurance_meter_reset = nv[kNvEnduranceReset];
        rec.nv_data_scan_skipped = nv[kNvScanSkipped];
    }
    if (vlx_ioctl_copy_out(c->arg, &rec, sizeof rec))
        return kEFAULT;
    return rc;
}

long vlx_ioctl_get_groomer_info(const vlx_ioctl_ctx *c)
{
    vortel_groomer_info_arg rec;
    kvlx_memset(&rec, 0, sizeof rec);
    vlx_device *dev = attached(c);
    vlx_gc *gc = dev != nullptr ? dev->log.gc : nullptr;
    // The groomer's fields are used only while its state is running. An attached device whose
    // groomer is in another state gets a zeroed record and the result 0.
    if (gc != nullptr && vlx_state_in_one_of(&gc->state, 1, VLX_GCS_RUNNING)) {
        rec.enabled = vlx_gc_status(&dev->log) ? 1 : 0;
        // The log's state numbers are translated to those of the request record: 5 becomes 1, 2
        // becomes 5, and a value not listed becomes 8. A new log state needs its own case here.
        switch (vlx_log_groomer_state(&dev->log)) {
        case 1: rec.state = 0; break;
        case 5: rec.state = 1; break;
        case 2: rec.state = 5; break;
        case 3: rec.state = 3; break;
        case 4: rec.state = 7; break;
        default: rec.state = 8; break;
        }
        rec.low_water = vlx_gc_low_water(gc);
        // The high mark is kept as a distance above the low one: a low mark of 40 with a
        // high_delta of 8 gives 48.
        rec.high_water = vlx_gc_low_water(gc) + gc->high_delta;
        // samples labels the effectiveness figures by position: eff[0] goes with 1, eff[1] with 10
        // and eff[2] with 100.
        rec.samples[0] = 1;
        rec.samples[1] = 10;
        rec.samples[2] = 100;
        for (int i = 0; i < 3; i++)
            rec.effectiveness[i] = gc->eff[i];
    }
    if (vlx_ioctl_copy_out(c->arg, &rec, sizeof rec))
        return kEFAULT;
    // Without an attached device the caller still receives the zeroed record, followed by -EPERM.
    return dev != nullptr ? 0 : -EPERM;
}

long vlx_ioctl_trim(const vlx_ioctl_ctx *c)
{
    vlx_device *dev = attached(c);
    if (dev == nullptr) {
        kvlx_print("<3>vlxerr %s: Invalid request for TRIM. Kelvane is not attached.\n", c->dev->bus_name);
        return -EINVAL;
    }
    return vlx_trim_ioctl(dev, c->arg);
}

long vlx_ioctl_get_capacity(const vlx_ioctl_ctx *c)
{
    vortel_channel *ch = c->ch;
    vortel_capacity_arg rec;
    kvlx_memset(&rec, 0, sizeof rec);
    long rc = -EINVAL;
    const int32_t s = client_state(ch);
    // An attached device answers from its log and a detached one by an estimate from the stored
    // parameters; in other states, such as attaching, rc keeps its -EINVAL.
    if (vlx_device *dev = attached(c)) {
        rec.capacity = vlx_log_capacity_sectors(&dev->log);
        rc = 0;
    } else if (s == VLX_CLIENT_DETACHED) {
        uint8_t nv[48];
        kvlx_memset(nv, 0, sizeof nv);
        rc = kelvane_nv_get_format_params(ch, nv);
        if (rc == 0) {
            const uint32_t ss = (uint32_t)get_le(nv + kNvSectorSize, 4);
            // A stored sector size of 0 is replaced by the channel's default before the estimate.
            rec.capacity = vlx_format_estimate_capacity(ch, ss != 0 ? ss : ch->default_sector_size);
        }
    }
    vlx_ebmap *map = ch->ebmap;
    // The map's figure needs a loaded map and a device outside minimal mode. flags is set to 1
    // along with it, so a caller can tell a real zero from a figure that was not filled in.
    if (c->dev->minimal_mode == 0 && map != nullptr && map->loaded) {
        rec.active_media_pct = (uint16_t)vlx_ebmap_count_good(map, 0, map->entry_count);
        rec.flags = 1;
    }
    if (vlx_ioctl_copy_out(c->arg, &rec, sizeof rec))
        return kEFAULT;
    return rc;
}

long vlx_ioctl_atomic_write(const vlx_ioctl_ctx *c) { return vlx_atomic_write_ioctl(vlx_ioctl_data_device(c), c->arg); }

long vlx_ioctl_attach(const vlx_ioctl_ctx *c)
{
    int32_t flags = 0;
    if (vlx_ioctl_copy_in(&flags, c->arg, 4))
        return kEFAULT;
    return vlx_attach(c->ch, c->dev->devnum, (uint32_t)flags);
}

long vlx_ioctl_detach(const vlx_ioctl_ctx *c)
{
    int32_t flags = 0;
    if (vlx_ioctl_copy_in(&flags, c->arg, 4))
        return kEFAULT;
    // The device is held into the detach, which lets go of it before it
    // waits for anything: a detach already under way has closed it, and
    // this one is refused as that detach's second would be.
    vortel_channel *ch = c->ch;
    // Looking for the log first separates two refusals: a log whose device cannot be held gives
    // -EBUSY, and no log at all gives -EINVAL.
    const bool log = vlx_channel_log(ch) != nullptr;
    vlx_device *dev = log ? vlx_data_device_hold(ch) : nullptr;
    if (dev == nullptr) {
        if (log)
            return -EBUSY;
        kvlx_print("<6>vlxinf %s: vlx-blk not attached\n", c->dev->bus_name);
        return -EINVAL;
    }
    // The hold taken above passes to vlx_detach_held, so nothing is released here.
    return vlx_detach_held(dev, (uint32_t)flags);
}

long vlx_ioctl_can_detach(const vlx_ioctl_ctx *c)
{
    int32_t idle = 0;
    long rc = -EINVAL;
    if (c->ch != nullptr) {
        // States on the way in or out count as busy, and a state not listed keeps -EINVAL. idle is
        // copied out in every case and stays 0 unless the busy check changes it.
        switch (client_state(c->ch)) {
        case VLX_CLIENT_ATTACHING:
        case VLX_CLIENT_ABORT_ATTACH:
        case VLX_CLIENT_SCANNING_METADATA:
        case VLX_CLIENT_SCANNING_DATA:
        case VLX_CLIENT_DETACHING:
            rc = -EBUSY;
            break;
        case VLX_CLIENT_ATTACHED: {
            // A detach that began after the state was read has closed the
            // device: it is busy.
            const bool log = vlx_channel_log(c->ch) != nullptr;
            vlx_device *dev = log ? vlx_ioctl_data_device(c) : nullptr;
            // With no log the busy check still runs, on a null device, and its result decides.
            // -EBUSY is given here only when there is a log but no device could be had.
            rc = dev != nullptr || !log ? vlx_device_check_busy(dev, &idle) : -EBUSY;
            break;
        }
        default:
            break;
        }
    }
    if (vlx_ioctl_copy_out(c->arg, &idle, sizeof idle))
        return kEFAULT;
    return rc;
}
