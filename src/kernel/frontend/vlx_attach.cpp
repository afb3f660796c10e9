// Attach, detach and shutdown of data devices, automatic attach and the
// log's client record.
#include "frontend/vlx_attach.h"

#include <errno.h>

#include "engine/vlx_channel_state.h"
#include "engine/vlx_request_build.h"
#include "engine/vortel_channel.h"
#include "frontend/vlx_bio.h"
#include "ftl/vlx_checkpoint.h"
#include "ftl/vlx_destager.h"
#include "ftl/vlx_device_info.h"
#include "ftl/vlx_eb_headers.h"
#include "ftl/vlx_format.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_pps.h"
#include "ftl/vlx_ra_bitmap.h"
#include "ftl/vlx_rebuild.h"
#include "ftl/vlx_scanner.h"
#include "ftl/vlx_vbm.h"
#include "ftl/vlx_vsu.h"
#include "ftl/vlx_write.h"
#include "vlx-lrbtree/lrbtree.h"
#include "media/kelvane_device.h"
#include "media/kelvane_nv.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_params.h"
#include "frontend/vlx_scsi_lu.h"

vortel_spinlock vlx_device_list_lock;

namespace {

bool g_ready = false;
int g_auto_attach_pending = 0;
vortel_condvar g_auto_attach_cv; // vlx_auto_attach_cv
// The automatic attaches' threads, each joined by a wait once its attach
// has ended (its handle stored by the starter once it runs), and the joins
// under way; under vlx_device_list_lock.
struct attach_thread {
    vlx_list_node link;
    vortel_kthread *thread;
};
static_assert(offsetof(attach_thread, link) == 0, "the list node is the record");
vlx_list_node g_attach_threads;
int g_attach_joins = 0;
int g_fdetach_running = 0;       // forced detaches on their own threads
vortel_condvar g_fdetach_cv;

// The forced detach's own thread calls the detach with this flag.
constexpr uint32_t kDetachFromFailure = 0x100;
// A control request's detach, holding the device, with this one.
constexpr uint32_t kDetachHeld = 0x200;

int g_fail_step = 0;
int g_fail_err = 0;
void (*g_step_hook)(int step) = nullptr;

void ensure_ready()
{
    if (g_ready)
        return;
    vortel_init_spin(&vlx_device_list_lock, "vlx_device_list_lock");
    vortel_condvar_init(&g_auto_attach_cv, "vlx_auto_attach_cv");
    vlx_list_init(&g_attach_threads);
    vortel_condvar_init(&g_fdetach_cv, "vlx_fdetach_cv");
    vlx_list_init(&vlx_device_list);
    g_ready = true;
}

// The test hook: true (with *rc set) when `step` is to fail now.
vortel_nand_device *card_of(vortel_channel *ch)
{
    return ch != nullptr && ch->pcidev != nullptr ? kelvane_channel_device(ch) : nullptr;
}

// Before each step: a card being removed (its attach disabled, or the
// attach abandoned) ends the attach with the step's unwinding; else the
// test hooks.
bool step_fails(vortel_channel *ch, int step, int *rc)
{
    vortel_nand_device *nd = card_of(ch);
    if (g_step_hook != nullptr)
        g_step_hook(step);
    if ((nd != nullptr && KVLX_LOAD(&nd->attach_disabled) != 0) ||
        vlx_state_in_one_of(&ch->client_state, 1, VLX_CLIENT_ABORT_ATTACH)) {
        kvlx_print("<6>vlxinf %s: attach abandoned at step %d\n", vortel_channel_bus_name(ch), step);
        *rc = -EINTR;
        return true;
    }
    if (g_fail_step == 0 || g_fail_step != step)
        return false;
    *rc = g_fail_err;
    g_fail_step = 0;
    return true;
}

vlx_device *device_of_log(vlx_log *log) { return log != nullptr ? log->device : nullptr; }

int32_t client_state(vortel_channel *ch)
{
    vortel_spin_lock_irqsave(&ch->client_state.lock);
    const int32_t s = ch->client_state.state;
    vortel_spin_unlock_irqrestore(&ch->client_state.lock);
    return s;
}

void unlink_device(vlx_device *dev)
{
    vortel_spin_lock_irqsave(&vlx_device_list_lock);
    if (!vlx_list_unlinked(&dev->link))
        vlx_list_del_init(&dev->link);
    vortel_spin_unlock_irqrestore(&vlx_device_list_lock);
}

// No control request takes the channel's data device any more, and every
// one that holds it has let go: what they read may go.
void close_to_requests(vortel_channel *ch)
{
    vortel_spin_lock_irqsave(&ch->client_hook_lock);
    ch->client_device_closed = 1;
    while (ch->client_device_holds != 0)
        vortel_condvar_wait(&ch->client_device_left, &ch->client_hook_lock);
    vortel_spin_unlock_irqrestore(&ch->client_hook_lock);
}

// The channel without its data device, unlocked (step 3 undone). The
// worker and control requests read the hooks and the device without a
// lock.
void release_channel(vortel_channel *ch)
{
    // A progress query calls the hooks holding the hook lock, and control
    // requests take their hold of the device under it.
    vortel_spin_lock_irqsave(&ch->client_hook_lock);
    KVLX_STORE(&ch->client_ops, static_cast<const vlx_channel_client_ops *>(nullptr));
    KVLX_STORE(&ch->client_ctx, static_cast<void *>(nullptr));
    KVLX_STORE(&ch->client_device, static_cast<void *>(nullptr));
    ch->client_device_closed = 0;
    vortel_spin_unlock_irqrestore(&ch->client_hook_lock);
    ch->client_ptr[0] = nullptr;
    KVLX_STORE_RELEASE(&ch->client_kind, 0u);
    vlx_transition_state(&ch->client_state, VLX_CLIENT_DETACHED, 0);
    vortel_mutex_lock(&ch->coarse_lock);
    ch->ll_held = 0;
    vortel_mutex_unlock(&ch->coarse_lock);
}

// What the attach built, in the clean-up's order; each part knows whether
// it was made.
struct attach_parts {
    bool log = false;     // vlx_log_init succeeded
    bool states = false;  // erase-block states allocated
    bool named = false;   // step 6 reached
    bool skip_fail = false;
};

void attach_cleanup(vlx_device *dev, vortel_channel *ch, const attach_parts &p, int rc)
{
    vlx_log *log = &dev->log;
    close_to_requests(ch);
    if (p.log) {
        if (!p.skip_fail)
            vlx_log_fail(log, VLX_LOG_FAIL_APPEND_POINT, 0, 0);
        vlx_transition_state(&dev->state, VLX_DEV_UNRECOVERABLE_ERROR, 0);
        vlx_transition_state(&log->state, VLX_LOG_AGENTS_QUIESCING, 0);
        vlx_blk_files_free(dev);
        vlx_scan_selector_stop(log);
        vlx_scanner_stop(log);
        vlx_read_defrag_free(log);
        if (log->gc != nullptr)
            vlx_gc_halt(log);
        vlx_transition_state(&log->state, VLX_LOG_AGENTS_STOPPED, 0);
        if (log->info.cache_format) {
            vlx_cache_hooks_forget(dev);
            vlx_destager_stop(log);
        }
        vlx_vsu_table_destroy(dev);
        vlx_pps_stop(dev);
        vlx_log_aux_free(log);
        if (log->gc != nullptr)
            vlx_gc_free(log);
        vlx_mdtree_destroy(&dev->map);
        vlx_vbm_free_requests(log);
        vlx_atomic_pool_free(dev);
        vlx_log_teardown(log);
    }
    vortel_nand_device *nd = card_of(ch);
    if (p.named) {
        if (p.states)
            vlx_leb_states_free(ch, dev->leb_states);
        dev->leb_states = nullptr;
        vlx_transition_state(&ch->client_state, VLX_CLIENT_DETACHED, 0);
    }
    if (nd != nullptr && rc != -EAGAIN)
        KVLX_STORE(&nd->last_attach_result, int32_t(rc));
    vlx_device_destroy(dev);
    release_channel(ch);
    unlink_device(dev);
    kvlx_free(dev, sizeof *dev);
    kvlx_print("<3>vlxerr %s: Failed to create device: %s (%d).\n", vortel_channel_bus_name(ch), ivlx_strerror(rc),
               rc);
}

uint64_t valid_sectors(vlx_log *log)
{
    uint64_t v = 0;
    for (uint32_t e = log->first_eb; e < (uint32_t)log->first_eb + log->eb_count; e++)
        v += KVLX_LOAD(&log->states[e].valid);
    return v;
}

uint64_t free_sectors(vlx_log *log)
{
    vortel_spin_lock_irqsave(&log->chain_lock);
    const uint64_t f = log->free_packets;
    vortel_spin_unlock_irqrestore(&log->chain_lock);
    return f;
}

// Whether the checkpoint fits after making room (grooming when the map
// alone does not shrink enough). Log lines as the detach gives them.
bool make_room_for_metadata(vlx_device *dev)
{
    vlx_log *log = &dev->log;
    vortel_channel *ch = log->channel;
    const char *bus = vortel_channel_bus_name(ch);
    const uint64_t r = (uint64_t)VLX_CKPT_RESERVE_EBS * log->eb_packets;
    uint64_t m = vlx_metadata_size_estimate(dev);
    if (m + r <= free_sectors(log))
        return true;
    vlx_mdtree_compact(dev->map, 100);
    m = vlx_metadata_size_estimate(dev);
    if (m + r <= free_sectors(log))
        return true;
    kvlx_print("<6>vlxinf %s: Compacted metadata does not fit into available free space. Grooming to free more.\n",
               bus);
    if (!vlx_transition_state(&log->state, VLX_LOG_COMPACTING, 1, VLX_LOG_RUNNING)) {
        kvlx_print("<3>vlxerr %s: Unable to transition log into compaction\n", bus);
        return false;
    }
    uint64_t v = valid_sectors(log);
    for (;;) {
        const uint64_t free = free_sectors(log);
        const uint64_t runway = (log->gc != nullptr ? vlx_gc_runway(log->gc) : 0) + 5ull * log->eb_packets;
        kvlx_print("<6>vlxinf %s: Compaction grooming: used: %lu valid: %lu free: %lu metadata: %lu runway: %lu\n", bus,
                   (unsigned long)log->chain_packets, (unsigned long)v, (unsigned long)free, (unsigned long)m,
                   (unsigned long)runway);
        uint64_t s = v + r + m;
        // An index interval of 0 has no index term.
        if (ch->eb_index_type == 1 && ch->eb_index_interval != 0)
            s += (8 * s + ch->eb_index_interval - 1) / ch->eb_index_interval;
        const uint64_t cap = vlx_log_capacity_sectors(log);
        if (cap < s) {
            kvlx_print("<6>vlxinf %s: Not enough room to save metadata: required %lu, available: %lu\n", bus,
                       (unsigned long)s, (unsigned long)cap);
            return false;
        }
        if (!vlx_gc_status(log)) {
            kvlx_print("<6>vlxinf %s: Not enough room to store metadata and groomer is disabled\n", bus);
            kvlx_print("<6>vlxinf %s: Rescan will be required on next attach\n", bus);
            return false;
        }
        const int rc = vlx_compact_for_metadata(dev, m + r);
        if (rc < 0) {
            kvlx_print("<6>vlxinf %s: Compacting log failed with result %d (%s)...\n", bus, rc, ivlx_strerror(rc));
            return false;
        }
        uint64_t m2 = vlx_metadata_size_estimate(dev);
        if (m2 > m) {
            vlx_mdtree_compact(dev->map, 100);
            m2 = vlx_metadata_size_estimate(dev);
        }
        if (!vlx_state_in_one_of(&log->state, 1, VLX_LOG_COMPACTING))
            return false;
        if (m2 + r <= free_sectors(log))
            return true;
        if (m2 > m) {
            kvlx_print("<6>vlxinf %s: Compacting log retry due to meta data change ...\n", bus);
            m = m2;
            v = valid_sectors(log);
            continue;
        }
        kvlx_print("<3>vlxerr %s: Metadata and log compaction has failed to produce enough room to save metadata. "
                   "Giving up.\n",
                   bus);
        return false;
    }
}

// --- the log's client record ---------------------------------------------

struct fdetach_arg {
    vlx_device *dev;
};

int fdetach_thread(void *data)
{
    auto *a = static_cast<fdetach_arg *>(data);
    vlx_device *dev = a->dev;
    kvlx_free(a, sizeof *a);
    char text[96];
    kvlx_snprintf(text, sizeof text, "%s: may not have shut down properly", vlx_device_get_bus_name(dev));
    if (vlx_detach(dev, VLX_DETACH_FORCE | kDetachFromFailure) != 0)
        kvlx_print("<6>vlxinf %s\n", text);
    vortel_spin_lock_irqsave(&vlx_device_list_lock);
    g_fdetach_running--;
    vortel_condvar_broadcast(&g_fdetach_cv);
    vortel_spin_unlock_irqrestore(&vlx_device_list_lock);
    return 0;
}

// The log's failure can come from a completion on the channel's worker,
// whose barriers the detach needs: the detach runs on its own thread. An
// attach still running fails by itself (its next client-state move is
// refused), so nothing is started for it. The detach frees the device, and
// failing the device calls back here through the log: a failure handler
// claims the detach first and starts it as the last thing it does.
bool claim_forced_detach(vlx_device *dev)
{
    return !kvlx_test_bit(VLX_DEV_F_ATTACH_RUNNING, &dev->flags) && !kvlx_test_bit(VLX_DEV_F_DETACHING, &dev->flags) &&
           !kvlx_test_and_set_bit(VLX_DEV_F_FORCED_DETACH, &dev->flags);
}

void start_forced_detach(vlx_device *dev)
{
    auto *a = static_cast<fdetach_arg *>(kvlx_malloc_atomic(sizeof(fdetach_arg)));
    if (a == nullptr)
        return;
    a->dev = dev;
    vortel_spin_lock_irqsave(&vlx_device_list_lock);
    g_fdetach_running++;
    vortel_spin_unlock_irqrestore(&vlx_device_list_lock);
    vortel_channel *ch = dev->log.channel;
    vortel_kthread *t = vortel_create_kthread(fdetach_thread, a, ch != nullptr ? ch->pcidev : nullptr, "%s-fdetach",
                                              vlx_device_name(dev));
    if (t == nullptr || vortel_kthread_failed(t)) {
        kvlx_free(a, sizeof *a);
        vortel_spin_lock_irqsave(&vlx_device_list_lock);
        g_fdetach_running--;
        vortel_condvar_broadcast(&g_fdetach_cv);
        vortel_spin_unlock_irqrestore(&vlx_device_list_lock);
    }
}

void log_failed(vlx_log *log, int code, uint64_t a, uint64_t b)
{
    vlx_device *dev = device_of_log(log);
    if (dev == nullptr || kvlx_test_bit(VLX_DEV_F_ATTACH_RUNNING, &dev->flags))
        return;
    // A running device keeps its channel: read-only, it goes on serving
    // what was acknowledged until the administrator detaches it. Only a
    // device that fails is detached here.
    if (vlx_device_fail_read_only(dev, code))
        return;
    const bool detach = claim_forced_detach(dev);
    vlx_device_fail_with_reason(dev, code, a, b);
    if (detach)
        start_forced_detach(dev);
}

void hardware_failed(vlx_log *log)
{
    vlx_device *dev = device_of_log(log);
    if (dev == nullptr || kvlx_test_bit(VLX_DEV_F_ATTACH_RUNNING, &dev->flags))
        return;
    const bool detach = claim_forced_detach(dev);
    vlx_device_fail(dev, "hardware failure");
    if (detach)
        start_forced_detach(dev);
}

void space_short(vlx_log *log)
{
    vlx_device *dev = device_of_log(log);
    if (dev != nullptr && dev->disk != nullptr)
        kvlx_set_write_holdoff(dev->disk);
}

void space_ok(vlx_log *log)
{
    vlx_device *dev = device_of_log(log);
    if (dev != nullptr && dev->disk != nullptr)
        kvlx_clear_write_holdoff(dev->disk);
}

} // namespace

const vlx_log_client_ops vlx_device_log_ops = {log_failed, hardware_failed, space_short, space_ok,
                                               vlx_set_write_mode};

void vlx_attach_layer_init(void) { ensure_ready(); }

void vlx_attach_step_hook(void (*hook)(int step)) { g_step_hook = hook; }

void vlx_attach_fail_step(int step, int err)
{
    g_fail_step = step;
    g_fail_err = err;
}

// --- attach -----------------------------------------------------------------

int vlx_attach(vortel_channel *ch, uint32_t index, uint32_t flags)
{
    ensure_ready();
    const char *bus = vortel_channel_bus_name(ch);
    vortel_nand_device *nd = card_of(ch);
    int rc = 0;
    // 1. Refusals before anything changes.
    if (nd != nullptr && KVLX_LOAD(&nd->attach_disabled) != 0) {
        kvlx_print("<6>vlxinf %s: Attaching explicitly disabled\n", bus);
        rc = -EINVAL;
    } else if (ch->ebmap == nullptr) {
        kvlx_print("<6>vlxinf %s: No EB map available, attach failed\n", bus);
        rc = -EINVAL;
    }
    // 2. The record.
    vlx_device *dev = nullptr;
    if (rc == 0 && !step_fails(ch, 2, &rc)) {
        dev = static_cast<vlx_device *>(kvlx_malloc(sizeof(vlx_device)));
        if (dev == nullptr)
            rc = -ENOMEM;
    }
    if (rc != 0) {
        // Every failed attach leaves its result on the card and its line.
        if (nd != nullptr && rc != -EAGAIN)
            KVLX_STORE(&nd->last_attach_result, int32_t(rc));
        kvlx_print("<3>vlxerr %s: Failed to create device: %s (%d).\n", bus, ivlx_strerror(rc), rc);
        return rc;
    }
    vlx_device_init(dev, "", 0, VLX_DEV_STARTING);
    kvlx_set_bit(VLX_DEV_F_ATTACH_RUNNING, &dev->flags);
    // 3. The channel lock: low-level users, a running format and another
    // data device exclude the attach.
    // A format that has ended gives the channel up before its last move of
    // the client state (to detached, after which it may be gone): until
    // that move the channel is still the format's, and an attach that went
    // ahead would have its own state overwritten.
    vortel_mutex_lock(&ch->coarse_lock);
    const bool locked = ch->ll_users > 0 || ch->ll_held != 0 || ch->format_busy != 0 || ch->client_device != nullptr ||
                        vlx_state_in_one_of(&ch->client_state, 2, VLX_CLIENT_ATTACHING, VLX_CLIENT_ATTACHED);
    if (!locked)
        ch->ll_held = 1;
    vortel_mutex_unlock(&ch->coarse_lock);
    if (locked || step_fails(ch, 3, &rc)) {
        if (locked) {
            kvlx_print("<3>vlxerr %s: cannot attach -- channel already locked\n", bus);
            rc = -EBUSY;
        } else {
            vortel_mutex_lock(&ch->coarse_lock);
            ch->ll_held = 0;
            vortel_mutex_unlock(&ch->coarse_lock);
        }
        vlx_device_destroy(dev);
        kvlx_free(dev, sizeof *dev);
        if (nd != nullptr && rc != -EAGAIN)
            KVLX_STORE(&nd->last_attach_result, int32_t(rc));
        kvlx_print("<3>vlxerr %s: Failed to create device: %s (%d).\n", bus, ivlx_strerror(rc), rc);
        return rc;
    }
    // 4. The device on the channel and on the list.
    attach_parts parts;
    vlx_log *log = &dev->log;
    KVLX_STORE_RELEASE(&ch->client_kind, 1u);
    KVLX_STORE_RELEASE(&ch->client_device, static_cast<void *>(dev));
    dev->exposed = flags & VLX_ATTACH_EXPOSE;
    vortel_spin_lock_irqsave(&vlx_device_list_lock);
    vlx_list_add_head(&dev->link, &vlx_device_list);
    vortel_spin_unlock_irqrestore(&vlx_device_list_lock);
    vlx_transition_state(&ch->client_state, VLX_CLIENT_ATTACHING, 0);
    kvlx_atomic_set(&dev->open_count, 1);
    dev->adapter_setting = ch->board_kind;
    if (step_fails(ch, 4, &rc))
        goto fail;
    // 5. Attaching; the card's counters from its history.
    if (!vlx_transition_state(&dev->state, VLX_DEV_ATTACHING, 1, VLX_DEV_STARTING) || step_fails(ch, 5, &rc)) {
        rc = rc != 0 ? rc : -EINVAL;
        goto fail;
    }
    if (nd != nullptr)
        KVLX_STORE(&nd->last_attach_result, int32_t(0));
    kelvane_nv_restore_counters(ch);
    // 6. Index and name.
    parts.named = true;
    dev->index = index;
    if (index > 1024) {
        kvlx_print("<3>vlxerr %s: invalid device index %u.\n", bus, index);
        rc = -EBUSY;
        goto fail;
    }
    if (step_fails(ch, 6, &rc))
        goto fail;
    kvlx_snprintf(dev->name, sizeof dev->name, "vlxnbm%u", index);
    ch->client_ptr[0] = dev->name;
    dev->tree_mem_limit_mib = ch->lrbtree_sizing[1];
    dev->tree_divisor = ch->lrbtree_sizing[2];
    {
        // 7. The headers.
        vlx_log_info table[4];
        kvlx_memset(table, 0, sizeof table);
        rc = vlx_leb_states_alloc(ch, &dev->leb_states);
        parts.states = rc == 0;
        if (rc == 0 && !step_fails(ch, 7, &rc))
            rc = vlx_read_eb_headers(ch, dev->leb_states, table, 4, 0);
        if (rc != 0)
            goto fail;
        // 8. The format.
        const vlx_log_info &info = table[0];
        if (ch->format_unsupported) {
            kvlx_print("<3>vlxerr %s: Device format invalid (unsupported features or interrupted format). "
                       "Please reformat.\n",
                       bus);
            rc = -EINVAL;
            goto fail;
        }
        if (info.log_id == 0) {
            if (KVLX_LOAD(&ch->chan_state.state) == VORTEL_CHANNEL_BAD)
                kvlx_print("<3>vlxerr %s: Attempt to attach Vortelix device in a hardware failure state.\n", bus);
            else
                kvlx_print("<3>vlxerr %s: Attempt to attach uninitialized Vortelix device.  Please run vlx-format.\n",
                           bus);
            rc = -EINVAL;
            goto fail;
        }
        const uint32_t ss = info.sector_size != 0 ? info.sector_size : ch->default_sector_size;
        kvlx_print("<6>vlxinf %s: sector_size=%u\n", bus, ss);
        if (ss != 512) {
            kvlx_print("<3>vlxerr %s: *** Unable to attach device formatted with %d byte sectors.\n", bus, (int)ss);
            kvlx_print("<3>vlxerr %s: *** Please reformat this device with supported sector size instead.\n", bus);
            rc = -EIO;
            goto fail;
        }
        if (step_fails(ch, 8, &rc))
            goto fail;
        // 9. The geometry limit for that sector size.
        uint8_t geom[VLX_FORMAT_ARG_BYTES];
        kvlx_memset(geom, 0, sizeof geom);
        kvlx_memcpy(geom, &ss, 4);
        rc = vlx_format_compute_geometry(ch, geom);
        if (rc == 0)
            step_fails(ch, 9, &rc);
        if (rc != 0) {
            kvlx_print("<3>vlxerr %s: *** Unable to attach, invalid geometry limits.\n", bus);
            rc = -EINVAL;
            goto fail;
        }
        uint64_t limit = 0;
        kvlx_memcpy(&limit, geom + 24, 8);
        if (!info.cache_format && !info.sparse_format && (unsigned __int128)ss * info.sector_count > limit) {
            kvlx_print("<3>vlxerr %s: Unable to attach, formatted too big for OS limit of %lu bytes\n", bus,
                       (unsigned long)limit);
            rc = -EFBIG;
            goto fail;
        }
        // 10.
        vortel_channel_set_eb_index(ch, info.index_type, info.sector_size);
        if (auto_attach_cache == 0)
            flags |= VLX_REBUILD_NO_CACHE;
        if (step_fails(ch, 10, &rc))
            goto fail;
        // 11. The store over the log.
        rc = vlx_log_init(log, "data", ch, dev->leb_states, &info, dev);
        if (rc != 0)
            goto fail;
    }
    parts.log = true;
    vlx_vbm_init(log);
    // The map spans the format's sectors (the whole 48-bit space for a cache
    // or sparse log), with its blocks reserved; the rebuild or the
    // checkpoint fills it.
    rc = vlx_mdtree_prealloc(dev, ch);
    if (rc == 0)
        rc = vlx_gc_alloc(log);
    if (rc == 0 && log->info.cache_format)
        rc = vlx_log_aux_alloc(log);
    if (rc != 0)
        goto fail;
    // Failures from here to the rebuild do not fail the log first.
    parts.skip_fail = true;
    rc = vlx_attach_relink_headers(log);
    if (rc == 0)
        rc = vlx_vbm_prealloc_requests(log);
    // The erased blocks join the pool before the rebuild, which takes
    // blocks from it (a re-erased block goes back there).
    if (rc == 0)
        rc = vlx_attach_link_erased(log);
    if (rc == 0)
        rc = vlx_scanner_start(log);
    if (rc == 0)
        rc = vlx_scan_selector_start(log);
    if (rc == 0 && !step_fails(ch, 11, &rc))
        rc = vlx_log_rebuild(dev, flags);
    if (rc != 0)
        goto fail;
    parts.skip_fail = false;
    // 12. The client record.
    vlx_log_set_ops(log, &vlx_device_log_ops);
    if (step_fails(ch, 12, &rc))
        goto fail;
    // 13. An atomic write the rebuild found cut short is discarded for good
    // before any new write follows it.
    if (log->atomic_notes != nullptr) {
        rc = vlx_attach_discard_partial_atomic(log);
        if (rc != 0) {
            kvlx_print("<3>vlxerr %s: Failed to discard partial atomic write during shutdown recovery.\n", bus);
            goto fail;
        }
    }
    if (log->info.atomic_writes)
        rc = vlx_atomic_pool_init(dev);
    if (rc == 0)
        step_fails(ch, 13, &rc);
    if (rc != 0)
        goto fail;
    // 14. The collector and read defragmentation.
    rc = vlx_gc_init(log, flags);
    if (rc == 0 && !step_fails(ch, 14, &rc)) {
        rc = vlx_read_defrag_init(log);
        if (rc != 0)
            kvlx_print("<3>vlxerr %s: Failed to initialize the defragger\n", bus);
    }
    if (rc != 0)
        goto fail;
    // 15. Running and attached. A forced detach that abandoned the attach
    // after the rebuild's last look has set the abandon state: the move is
    // refused and the attach ends as abandoned, so that detach returns.
    vlx_transition_state(&log->state, VLX_LOG_RUNNING, 0);
    if (!vlx_transition_state(&ch->client_state, VLX_CLIENT_ATTACHED, 3, VLX_CLIENT_ATTACHING,
                              VLX_CLIENT_SCANNING_METADATA, VLX_CLIENT_SCANNING_DATA)) {
        rc = client_state(ch) == VLX_CLIENT_ABORT_ATTACH ? -EINTR : -EIO;
        goto fail;
    }
    if (step_fails(ch, 15, &rc))
        goto fail;
    // 16. The parameter store.
    rc = vlx_pps_start(dev);
    if (rc == 0)
        step_fails(ch, 16, &rc);
    if (rc != 0)
        goto fail;
    // 17. Cache mode: the unit table, its clients and the destager.
    if (log->info.cache_format) {
        static const uint8_t kCacheClient[16] = {0x38, 0x47, 0x95, 0xc8, 0xf1, 0xb9, 0x59, 0x4f,
                                                 0xc2, 0x8c, 0xa1, 0x26, 0x04, 0x3f, 0xba, 0x87};
        rc = vlx_pps_is_started(dev) ? vlx_vsu_table_init(dev) : -ENXIO;
        if (rc == 0 && !kvlx_test_bit(VLX_DEV_F_FROM_CHECKPOINT, &dev->flags)) {
            uint64_t cursor = 0;
            vlx_vsu *unit = nullptr;
            vlx_pps_key cache_key = {0, 0, 0, 0};
            int it = vlx_vsu_iterate_first(dev, &cursor, &unit);
            if (it == 0)
                rc = vlx_pps_client_register(dev, kCacheClient, &cache_key);
            while (rc == 0 && it == 0) {
                uint8_t desc[104];
                kvlx_memset(desc, 0, sizeof desc);
                vlx_pps_key unit_key = {0, 0, 0, 0};
                rc = vlx_vsu_get_descriptor(unit, desc, sizeof desc);
                if (rc == 0)
                    rc = vlx_pps_client_register(dev, desc + 4, &unit_key);
                if (rc == 0) {
                    const vlx_pps_key key = {cache_key.client, unit_key.client, 0, 1};
                    const uint32_t one = 1;
                    rc = vlx_pps_set_value(dev, &key, &one, sizeof one);
                }
                it = vlx_vsu_iterate_next(dev, &cursor, &unit);
            }
        }
        if (rc == 0)
            rc = vlx_destager_start(log);
    }
    if (rc == 0)
        step_fails(ch, 17, &rc);
    if (rc != 0)
        goto fail;
    // 18. Grooming, block files.
    rc = vlx_gc_start(log);
    if (rc == 0 && !step_fails(ch, 18, &rc)) {
        rc = vlx_blk_files_init(dev);
        if (rc != 0)
            kvlx_print("<3>vlxerr %s: Failed to init the vlx_blk_file utility\n", bus);
    }
    if (rc == 0)
        rc = vlx_destager_nop_init(log);
    if (rc != 0)
        goto fail;
    {
        // 19.
        const uint64_t sectors = log->info.cache_format ? (1ull << 48) : log->info.sector_count;
        const uint32_t ss = log->data_geom.payload;
        uint64_t nodes = 0;
        for (uint32_t i = 0; dev->map != nullptr && i < dev->map->count; i++) {
            const lrbtree *t = dev->map->ranges[i].tree;
            if (t != nullptr && t->stats != nullptr)
                nodes += t->stats->leaf_nodes + t->stats->index_nodes;
        }
        kvlx_print("<6>vlxinf %s: Creating device of size %lu bytes with %lu sectors of %d bytes (%lu mapped).\n", bus,
                   (unsigned long)(sectors * ss), (unsigned long)sectors, (int)ss, (unsigned long)nodes);
    }
    if (step_fails(ch, 19, &rc))
        goto fail;
    // 20. Exposed: write mode, the SCSI unit.
    if (dev->exposed) {
        if (flags & VLX_ATTACH_READ_ONLY)
            vlx_set_write_mode(dev, VLX_WRITE_MODE_READONLY, 1);
        else
            vlx_set_write_mode(dev, VLX_WRITE_MODE_NORMAL, 0);
        rc = kvlx_scsi_lu_register(dev);
        // A unit made and then failed goes again: it holds the target.
        if (rc == 0 && step_fails(ch, 20, &rc))
            kvlx_scsi_lu_unregister(dev);
        if (rc != 0)
            goto fail;
        kvlx_set_bit(VLX_DEV_F_LU_REGISTERED, &dev->flags);
        // The info nodes read the map, log and collector just started; a
        // device that cannot show them (no info tree, say) still serves,
        // and a failed create leaves nothing behind.
        (void)vlx_device_info_nodes_create(dev);
    }
    if (step_fails(ch, 21, &rc)) {
        if (dev->exposed)
            vlx_device_info_nodes_remove(dev);
        if (kvlx_test_and_clear_bit(VLX_DEV_F_LU_REGISTERED, &dev->flags))
            kvlx_scsi_lu_unregister(dev);
        goto fail;
    }
    kvlx_print("<6>vlxinf %s: Attach succeeded.\n", bus);
    // 21. The attach's own reference.
    kvlx_clear_bit(VLX_DEV_F_ATTACH_RUNNING, &dev->flags);
    kvlx_atomic_sub(1, &dev->open_count);
    return 0;

fail:
    attach_cleanup(dev, ch, parts, rc);
    return rc;
}

// --- control requests' hold -----------------------------------------------------

vlx_device *vlx_data_device_hold(vortel_channel *ch)
{
    // A channel whose state words were never made has no device.
    if (ch == nullptr || !ch->state_ready)
        return nullptr;
    vortel_spin_lock_irqsave(&ch->client_hook_lock);
    auto *dev = ch->client_device_closed ? nullptr : static_cast<vlx_device *>(KVLX_LOAD_ACQUIRE(&ch->client_device));
    if (dev != nullptr)
        ch->client_device_holds++;
    vortel_spin_unlock_irqrestore(&ch->client_hook_lock);
    return dev;
}

void vlx_data_device_put(vortel_channel *ch)
{
    vortel_spin_lock_irqsave(&ch->client_hook_lock);
    if (--ch->client_device_holds == 0)
        vortel_condvar_broadcast(&ch->client_device_left);
    vortel_spin_unlock_irqrestore(&ch->client_hook_lock);
}

// --- detach -------------------------------------------------------------------

int vlx_detach_held(vlx_device *dev, uint32_t flags)
{
    return vlx_detach(dev, (flags & ~(kDetachFromFailure | kDetachHeld)) | kDetachHeld);
}

int vlx_detach(vlx_device *dev, uint32_t flags)
{
    if (dev == nullptr)
        return 0;
    vlx_log *log = &dev->log;
    vortel_channel *ch = log->channel;
    // A control request's hold keeps the device until the detach is its
    // own, and is let go before it waits for another's teardown (which
    // waits for every hold).
    bool held = (flags & kDetachHeld) != 0;
    auto let_go = [&] {
        if (held)
            vlx_data_device_put(ch);
        held = false;
    };
    // 1.
    if (ch == nullptr || client_state(ch) == VLX_CLIENT_DETACHED) {
        let_go();
        return 0;
    }
    // The forced detach the log's failure started does the work: a later
    // detach waits for it.
    if ((flags & kDetachFromFailure) == 0 && kvlx_test_bit(VLX_DEV_F_FORCED_DETACH, &dev->flags)) {
        let_go();
        vlx_forced_detach_wait();
        return 0;
    }
    // 2.
    if (((flags & VLX_DETACH_FORCE) == 0 && kvlx_atomic_read(&dev->open_count) != 0) ||
        kvlx_test_and_set_bit(VLX_DEV_F_DETACHING, &dev->flags)) {
        let_go();
        return -EBUSY;
    }
    // The detach is this one's: no other tears the device down now, and a
    // running attach's clean-up waits for every hold.
    let_go();
    // 3. An attach still running is abandoned; it frees the device. One
    // whose log failed meanwhile is abandoned too (it fails by itself), and
    // one already past its attached move finishes before the detach runs.
    if (vlx_transition_state(&ch->client_state, VLX_CLIENT_ABORT_ATTACH, 3, VLX_CLIENT_ATTACHING,
                             VLX_CLIENT_SCANNING_METADATA, VLX_CLIENT_SCANNING_DATA) ||
        (kvlx_test_bit(VLX_DEV_F_ATTACH_RUNNING, &dev->flags) &&
         vlx_transition_state(&ch->client_state, VLX_CLIENT_ABORT_ATTACH, 1, VLX_CLIENT_FAILED))) {
        vlx_wait_on_states(&ch->client_state, VLX_CLIENT_DETACHED);
        return 0;
    }
    while (kvlx_test_bit(VLX_DEV_F_ATTACH_RUNNING, &dev->flags))
        vortel_schedule_yield();
    const char *bus = vortel_channel_bus_name(ch);
    // 4. Control requests that hold the device end first; later ones find
    // none.
    vlx_transition_state(&ch->client_state, VLX_CLIENT_DETACHING, 0);
    close_to_requests(ch);
    if (dev->exposed) {
        vlx_device_info_nodes_remove(dev);
        if (kvlx_test_and_clear_bit(VLX_DEV_F_LU_REGISTERED, &dev->flags))
            kvlx_scsi_lu_unregister(dev);
    }
    // 5. Whether the checkpoint is written.
    bool save = false;
    if (vlx_device_state(dev) != VLX_DEV_UNRECOVERABLE_ERROR && vlx_log_state(log) == VLX_LOG_RUNNING &&
        (flags & VLX_DETACH_NO_SAVE) == 0) {
        vlx_transition_state(&dev->state, VLX_DEV_QUIESCING_DATA_CHANNEL, 0);
        if (log->gc != nullptr)
            vlx_gc_pause(log->gc);
        save = make_room_for_metadata(dev);
    }
    // 6. The agents stop.
    vlx_blk_files_free(dev);
    if (!vlx_transition_state(&log->state, VLX_LOG_AGENTS_QUIESCING, 2, VLX_LOG_RUNNING, VLX_LOG_COMPACTING))
        kvlx_print("<3>vlxerr %s: Unable to transition log into quiescing\n", bus);
    vlx_scan_selector_stop(log);
    vlx_scanner_stop(log);
    vlx_read_defrag_free(log);
    if (log->gc != nullptr)
        vlx_gc_halt(log);
    if (!vlx_transition_state(&log->state, VLX_LOG_AGENTS_STOPPED, 1, VLX_LOG_AGENTS_QUIESCING))
        kvlx_print("<3>vlxerr %s: Unable to transition log into stopped\n", bus);
    if (log->info.cache_format) {
        vlx_cache_hooks_forget(dev);
        vlx_destager_stop(log);
    }
    // 7.
    vlx_vsu_table_destroy(dev);
    vlx_pps_stop(dev);
    // 8. The checkpoint between barriers that leave it on the media.
    if (save) {
        int rc = kelvane_barrier_sync(&log->actx, VLX_APPEND_POWERCUT);
        vlx_transition_state(&dev->state, VLX_DEV_CHECKPOINTING_METADATA, 0);
        if (rc == 0)
            rc = vlx_metadata_checkpoint_write(dev);
        vlx_transition_state(&dev->state, VLX_DEV_QUIESCING_METADATA_CHANNEL, 0);
        if (rc == 0)
            kelvane_barrier_sync(&log->actx, VLX_APPEND_POWERCUT);
        if (rc != 0)
            kvlx_print("<3>vlxerr %s: metadata checkpoint failed: %s (%d)\n", bus, ivlx_strerror(rc), rc);
        vlx_transition_state(&dev->state, VLX_DEV_STOPPED, 0);
    }
    if (vlx_log_state(log) != VLX_LOG_UNRECOVERABLE_ERROR)
        kelvane_barrier_sync(&log->actx, VLX_APPEND_URGENT);
    // 9. Everything goes.
    vlx_mdtree_destroy(&dev->map);
    if (log->gc != nullptr)
        vlx_gc_free(log);
    vlx_vbm_free_requests(log);
    vlx_atomic_pool_free(dev);
    vlx_log_teardown(log);
    vlx_leb_states_free(ch, dev->leb_states);
    dev->leb_states = nullptr;
    vlx_device_destroy(dev);
    unlink_device(dev);
    kvlx_clear_bit(VLX_DEV_F_DETACHING, &dev->flags);
    kvlx_free(dev, sizeof *dev);
    release_channel(ch);
    return 0;
}

namespace {

// The head of the list, with the given flag bit clear, taken under the
// lock; the walk detaches it outside the lock, so a device that leaves
// the list meanwhile is never touched again.
vlx_device *first_device(vlx_list_node *skip_until)
{
    vlx_device *dev = nullptr;
    vortel_spin_lock_irqsave(&vlx_device_list_lock);
    for (vlx_list_node *n = vlx_device_list.next; n != &vlx_device_list; n = n->next) {
        if (skip_until != nullptr) {
            if (n == skip_until)
                skip_until = nullptr;
            continue;
        }
        dev = reinterpret_cast<vlx_device *>(reinterpret_cast<char *>(n) - offsetof(vlx_device, link));
        break;
    }
    vortel_spin_unlock_irqrestore(&vlx_device_list_lock);
    return dev;
}

int walk_all(uint32_t flags, const char *what)
{
    ensure_ready();
    vlx_forced_detach_wait();
    int failures = 0;
    vlx_list_node *after = nullptr;
    for (;;) {
        vlx_device *dev = first_device(after);
        if (dev == nullptr)
            break;
        const char *bus = vlx_device_get_bus_name(dev);
        const int rc = vlx_detach(dev, flags);
        if (rc != 0) {
            kvlx_print("<3>vlxerr %s: failed to %s: %s: %s\n", bus, what, ivlx_strerror_sym(rc), ivlx_strerror(rc));
            failures++;
            // It stays on the list: the walk goes on after it.
            after = &dev->link;
        }
    }
    return failures;
}

} // namespace

int vlx_detach_all(void) { return walk_all(0, "detach"); }

int vlx_shutdown_all(void)
{
    ensure_ready();
    // Every device read-only before the first detach.
    vortel_spin_lock_irqsave(&vlx_device_list_lock);
    for (vlx_list_node *n = vlx_device_list.next; n != &vlx_device_list; n = n->next)
        vlx_set_read_only(reinterpret_cast<vlx_device *>(reinterpret_cast<char *>(n) - offsetof(vlx_device, link)),
                          1);
    vortel_spin_unlock_irqrestore(&vlx_device_list_lock);
    return walk_all(VLX_DETACH_FORCE, "shutdown");
}

int vlx_shutdown_device(vlx_device *dev)
{
    vlx_set_read_only(dev, 1);
    const char *bus = vlx_device_get_bus_name(dev);
    const int rc = vlx_detach(dev, VLX_DETACH_FORCE);
    if (rc != 0)
        kvlx_print("<3>vlxerr %s: failed to shutdown: %s: %s\n", bus, ivlx_strerror_sym(rc), ivlx_strerror(rc));
    return rc;
}

void vlx_shutdown_channel(vortel_channel *ch)
{
    ensure_ready();
    // A forced detach the log's failure started ends by itself first; no
    // other detach can start by then (the card's control device is gone).
    vlx_forced_detach_wait();
    vlx_device *found = nullptr;
    vortel_spin_lock_irqsave(&vlx_device_list_lock);
    for (vlx_list_node *n = vlx_device_list.next; n != &vlx_device_list && found == nullptr; n = n->next) {
        auto *d = reinterpret_cast<vlx_device *>(reinterpret_cast<char *>(n) - offsetof(vlx_device, link));
        if (d->log.channel == ch)
            found = d;
    }
    vortel_spin_unlock_irqrestore(&vlx_device_list_lock);
    if (found != nullptr)
        vlx_shutdown_device(found);
}

int vlx_device_check_busy(vlx_device *dev, int32_t *idle)
{
    int rc = 0;
    if (dev == nullptr)
        rc = -EINVAL;
    else if (kvlx_atomic_read(&dev->open_count) != 0 || kvlx_test_bit(VLX_DEV_F_DETACHING, &dev->flags))
        rc = -EBUSY;
    if (idle != nullptr)
        *idle = rc == 0 ? 1 : 0;
    return rc;
}

int vlx_open(vlx_device *dev)
{
    if (dev == nullptr)
        return -ENODEV;
    kvlx_atomic_add(1, &dev->open_count);
    return 0;
}

int vlx_release(vlx_device *dev)
{
    if (dev == nullptr)
        return -ENODEV;
    kvlx_atomic_sub(1, &dev->open_count);
    return 0;
}

void vlx_set_read_only(vlx_device *dev, int on)
{
    if (dev == nullptr)
        return;
    if (on)
        kvlx_set_bit(VLX_DEV_F_READ_ONLY, &dev->flags);
    else
        kvlx_clear_bit(VLX_DEV_F_READ_ONLY, &dev->flags);
    kvlx_print(on ? "<6>vlxinf %s: setting device %s to read-only\n" : "<6>vlxinf %s: setting device %s to read-write\n",
               vlx_device_get_bus_name(dev), vlx_device_name(dev));
}

const char *vlx_device_get_bus_name(vlx_device *dev)
{
    if (dev == nullptr || dev->log.channel == nullptr)
        return "vxc??";
    return vortel_channel_bus_name(dev->log.channel);
}

int kvlx_set_dev_state_running(vlx_device *dev)
{
    const int32_t old = vlx_device_state(dev);
    if (vlx_transition_state(&dev->state, VLX_DEV_RUNNING, 1, VLX_DEV_ATTACHING))
        return 0;
    kvlx_print("<3>vlxerr %s: unable to set block device state to running. (original state %d)\n",
               vlx_device_get_bus_name(dev), (int)old);
    return -EINVAL;
}

int kvlx_set_dev_state_quiescing(vlx_device *dev)
{
    const int32_t old = vlx_device_state(dev);
    if (vlx_transition_state(&dev->state, VLX_DEV_QUIESCING_BDEV, 1, VLX_DEV_RUNNING))
        return 0;
    if (old != VLX_DEV_UNRECOVERABLE_ERROR)
        kvlx_print("<3>vlxerr %s: unable to set block device state to quiescing. (original state %d)\n",
                   vlx_device_get_bus_name(dev), (int)old);
    return -EINVAL;
}

// --- automatic attach -----------------------------------------------------------

namespace {

int auto_attach_run(void *data)
{
    auto *nd = static_cast<vortel_nand_device *>(data);
    const int rc = vlx_attach(&nd->channel, nd->devnum, VLX_ATTACH_EXPOSE | 0x2);
    if (rc != 0 && rc != -EAGAIN)
        kvlx_print("<3>vlxerr %s: auto attach failed with error %s: %s\n", nd->bus_name, ivlx_strerror_sym(rc),
                   ivlx_strerror(rc));
    vortel_spin_lock_irqsave(&vlx_device_list_lock);
    if (--g_auto_attach_pending <= 0)
        vortel_condvar_broadcast(&g_auto_attach_cv);
    vortel_spin_unlock_irqrestore(&vlx_device_list_lock);
    return 0;
}

} // namespace

int vlx_auto_attach_start(vortel_nand_device *nd)
{
    if (!auto_attach) {
        kvlx_print("<6>vlxinf %s: not auto attaching device %s.\n", nd->bus_name, nd->control_name);
        return 0;
    }
    ensure_ready();
    vortel_spin_lock_irqsave(&vlx_device_list_lock);
    g_auto_attach_pending++;
    vortel_spin_unlock_irqrestore(&vlx_device_list_lock);
    auto *rec = parallel_attach ? static_cast<attach_thread *>(kvlx_malloc(sizeof(attach_thread))) : nullptr;
    if (rec != nullptr) {
        // Listed before the thread runs, so that no wait can miss it.
        rec->thread = nullptr;
        vortel_spin_lock_irqsave(&vlx_device_list_lock);
        vlx_list_add_tail(&rec->link, &g_attach_threads);
        vortel_spin_unlock_irqrestore(&vlx_device_list_lock);
        vortel_kthread *t = vortel_create_kthread(auto_attach_run, nd, nd->pci, "%s-attach", nd->control_name);
        const bool running = t != nullptr && !vortel_kthread_failed(t);
        vortel_spin_lock_irqsave(&vlx_device_list_lock);
        if (running)
            rec->thread = t;
        else
            vlx_list_del_init(&rec->link);
        vortel_condvar_broadcast(&g_auto_attach_cv);
        vortel_spin_unlock_irqrestore(&vlx_device_list_lock);
        if (running)
            return 0;
        kvlx_free(rec, sizeof *rec);
        // No thread: the attach runs here.
    }
    auto_attach_run(nd);
    return 0;
}

namespace {

// A listed attach thread whose handle its starter has not stored yet (the
// list lock held).
bool attach_thread_unnamed()
{
    for (vlx_list_node *n = g_attach_threads.next; n != &g_attach_threads; n = n->next)
        if (reinterpret_cast<attach_thread *>(n)->thread == nullptr)
            return true;
    return false;
}

} // namespace

void vlx_auto_attach_wait(void)
{
    ensure_ready();
    vortel_spin_lock_irqsave(&vlx_device_list_lock);
    for (;;) {
        // Once every attach has ended, the threads they ran on (which still
        // return through the driver's code) are joined before the wait
        // returns; another wait's joins are waited for.
        if (g_auto_attach_pending > 0 || attach_thread_unnamed() ||
            (vlx_list_empty(&g_attach_threads) && g_attach_joins > 0)) {
            vortel_condvar_timedwait(&g_auto_attach_cv, &vlx_device_list_lock, 10000000);
            continue;
        }
        if (vlx_list_empty(&g_attach_threads))
            break;
        auto *rec = reinterpret_cast<attach_thread *>(g_attach_threads.next);
        vlx_list_del_init(&rec->link);
        g_attach_joins++;
        vortel_spin_unlock_irqrestore(&vlx_device_list_lock);
        vortel_kthread_join(rec->thread);
        kvlx_free(rec, sizeof *rec);
        vortel_spin_lock_irqsave(&vlx_device_list_lock);
        g_attach_joins--;
        vortel_condvar_broadcast(&g_auto_attach_cv);
    }
    vortel_spin_unlock_irqrestore(&vlx_device_list_lock);
}

void vlx_forced_detach_wait(void)
{
    ensure_ready();
    vortel_spin_lock_irqsave(&vlx_device_list_lock);
    while (g_fdetach_running > 0)
        vortel_condvar_timedwait(&g_fdetach_cv, &vlx_device_list_lock, 10000000);
    vortel_spin_unlock_irqrestore(&vlx_device_list_lock);
}
