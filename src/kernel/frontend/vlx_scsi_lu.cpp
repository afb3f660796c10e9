// SCSI logical units: creation and removal with the data device's
// registration, the driver-wide list, the submit thread, queueing, the I/O
// unit's completion, abort, reset and the statistics.
#include "frontend/vlx_scsi_lu.h"

#include <errno.h>

#include "engine/vortel_channel.h"
#include "frontend/vlx_attach.h"
#include "frontend/vlx_bio.h"
#include "media/kelvane_device.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_scsi.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_state.h"

namespace {

vlx_list_node g_lus;
vortel_spinlock g_lus_lock; // "scsi_lus_lock"
bool g_ready = false;
kvlx_atomic_t g_abort_seq;

constexpr int64_t kSubmitPollUs = 100000;

kvlx_scsi_lu *lu_of(vlx_list_node *n) { return VLX_CONTAINER_OF(n, kvlx_scsi_lu, link); }
kvlx_scsi_cmd *cmd_of(vlx_list_node *n) { return VLX_CONTAINER_OF(n, kvlx_scsi_cmd, link); }

void set_state_locked(kvlx_scsi_lu *lu, int32_t state)
{
    KVLX_STORE(&lu->state, state);
    vortel_condvar_broadcast(&lu->submit_cv);
}

void unlink_locked(kvlx_scsi_cmd *cmd)
{
    if (cmd->on_list != KVLX_SCSI_ON_NONE) {
        vlx_list_del_init(&cmd->link);
        cmd->on_list = KVLX_SCSI_ON_NONE;
    }
}

void link_locked(kvlx_scsi_cmd *cmd, vlx_list_node *head, uint8_t which)
{
    unlink_locked(cmd);
    vlx_list_add_tail(&cmd->link, head);
    cmd->on_list = which;
}

void waiter_init(kvlx_scsi_abort_waiter *w, kvlx_scsi_lu *lu, int32_t pending)
{
    kvlx_atomic_set(&w->pending, pending);
    w->cv = &lu->abort_done_cv;
    w->lock = &lu->abort_done_lk;
    w->seq = (uint32_t)kvlx_atomic_add(1, &g_abort_seq);
    w->name = lu->bus_name != nullptr ? lu->bus_name : "unknown";
}

void waiter_wait(kvlx_scsi_abort_waiter *w)
{
    vortel_spin_lock_irqsave(w->lock);
    while (kvlx_atomic_read(&w->pending) > 0)
        vortel_condvar_wait(w->cv, w->lock);
    vortel_spin_unlock_irqrestore(w->lock);
}

} // namespace

void kvlx_scsi_abort_waiter_done(kvlx_scsi_abort_waiter *w)
{
    // The count drops under the waiter's lock: a waiter that found it at
    // zero unlocked returns and its waiter (on its stack) is gone, so the
    // last completion must not reach the waiter after the count does.
    vortel_spinlock *lock = w->lock;
    vortel_spin_lock_irqsave(lock);
    if (kvlx_atomic_sub(1, &w->pending) == 0)
        vortel_condvar_broadcast(w->cv);
    vortel_spin_unlock_irqrestore(lock);
}

namespace {

int stats_index(uint8_t kind)
{
    switch (kind) {
    case KVLX_BIO_READ:
        return KVLX_SCSI_STATS_READ;
    case KVLX_BIO_WRITE:
        return KVLX_SCSI_STATS_WRITE;
    case KVLX_BIO_DISCARD:
        return KVLX_SCSI_STATS_UNMAP;
    default:
        return KVLX_SCSI_STATS_OTHER;
    }
}

// The I/O unit's callback: the command leaves its list, its statistics
// record counts it, and the command completes with the unit's result.
void lu_io_done(kvlx_bio *bio, uint64_t bytes, int error)
{
    auto *cmd = static_cast<kvlx_scsi_cmd *>(bio->cb_data);
    kvlx_scsi_lu *lu = cmd->lu;
    const uint64_t now = vortel_getmicrotime();
    vortel_spin_lock_irqsave(&lu->lock);
    unlink_locked(cmd);
    kvlx_scsi_iostats *st = &lu->stats[stats_index(bio->kind)];
    st->completed++;
    if (error != 0) {
        st->errors++;
    } else {
        const uint64_t d = now >= bio->start_us ? now - bio->start_us : 0;
        st->bytes += bytes;
        st->duration_us += d;
        if (d > st->max_duration_us)
            st->max_duration_us = d;
    }
    if (cmd->abort_marker != nullptr && cmd->abort_marker != &kvlx_scsi_aborted_unsubmitted) {
        lu->tot_aborted_cmds++;
        st->aborts++;
    }
    vortel_spin_unlock_irqrestore(&lu->lock);
    if (cmd->mapped) {
        kvlx_sgl_dma_unmap(bio->sgl);
        cmd->mapped = 0;
    }
    kvlx_scsi_cmd_complete(cmd, bytes, 0, error);
}

// A queued command taken back before its I/O was submitted: counted as a
// completion without error and ended with host error -EAGAIN.
void complete_unsubmitted(kvlx_scsi_lu *lu, kvlx_scsi_cmd *cmd)
{
    vortel_spin_lock_irqsave(&lu->lock);
    cmd->abort_marker = &kvlx_scsi_aborted_unsubmitted;
    lu->stats[stats_index(cmd->io_kind)].completed++;
    lu->tot_aborted_unsubmitted_cmds++;
    vortel_spin_unlock_irqrestore(&lu->lock);
    kvlx_scsi_cmd_complete(cmd, 0, 0, 0);
}

int submit_thread(void *arg)
{
    auto *lu = static_cast<kvlx_scsi_lu *>(arg);
    vortel_spin_lock_irqsave(&lu->lock);
    set_state_locked(lu, KVLX_SCSI_LU_STARTED);
    while (KVLX_LOAD(&lu->state) == KVLX_SCSI_LU_STARTED)
        vortel_condvar_wait(&lu->submit_cv, &lu->lock);
    while (KVLX_LOAD(&lu->state) == KVLX_SCSI_LU_RUNNING) {
        if (vlx_list_empty(&lu->queued)) {
            vortel_condvar_timedwait(&lu->submit_cv, &lu->lock, kSubmitPollUs);
            continue;
        }
        kvlx_scsi_cmd *cmd = cmd_of(lu->queued.next);
        link_locked(cmd, &lu->submitted, KVLX_SCSI_ON_SUBMITTED);
        kvlx_bio *bio = cmd->bio;
        const uint64_t now = vortel_getmicrotime();
        lu->tot_queued++;
        lu->tot_queued_duration += now >= bio->start_us ? now - bio->start_us : 0;
        vortel_spin_unlock_irqrestore(&lu->lock);
        int rc = 0;
        if ((bio->kind == KVLX_BIO_READ || bio->kind == KVLX_BIO_WRITE) && bio->size != 0) {
            rc = kvlx_port_scsi_cmd_map_kvlx_bio(cmd->pcmd, bio->sgl);
            if (rc == 0 && kvlx_sgl_size(bio->sgl) < bio->size)
                rc = -EINVAL;
            if (rc == 0) {
                const int dir = bio->kind == KVLX_BIO_READ ? KVLX_DMA_FROM_DEVICE : KVLX_DMA_TO_DEVICE;
                rc = kvlx_sgl_dma_map(bio->sgl, bio->dma_map, dir) < 0 ? -EIO : 0;
                cmd->mapped = rc == 0;
            }
        }
        if (rc != 0)
            kvlx_bio_complete(bio, 0, rc);
        else
            kvlx_bio_submit(bio);
        vortel_cond_resched();
        vortel_spin_lock_irqsave(&lu->lock);
    }
    set_state_locked(lu, KVLX_SCSI_LU_STOPPED);
    vortel_spin_unlock_irqrestore(&lu->lock);
    return 0;
}

// Every outstanding command ends: queued ones as aborted before
// submission, submitted ones once their I/O completed.
void lu_flush(kvlx_scsi_lu *lu)
{
    kvlx_scsi_abort_waiter w;
    waiter_init(&w, lu, 0);
    vlx_list_node moved;
    vlx_list_init(&moved);
    vortel_spin_lock_irqsave(&lu->lock);
    if (vlx_list_empty(&lu->queued) && vlx_list_empty(&lu->submitted)) {
        vortel_spin_unlock_irqrestore(&lu->lock);
        return;
    }
    int32_t marked = 0;
    for (vlx_list_node *n = lu->submitted.next; n != &lu->submitted; n = n->next) {
        kvlx_scsi_cmd *c = cmd_of(n);
        if (c->abort_marker == nullptr) {
            c->abort_marker = &w;
            marked++;
        }
    }
    kvlx_atomic_set(&w.pending, marked);
    while (!vlx_list_empty(&lu->queued)) {
        kvlx_scsi_cmd *c = cmd_of(lu->queued.next);
        link_locked(c, &moved, KVLX_SCSI_ON_ABORTED);
    }
    vortel_spin_unlock_irqrestore(&lu->lock);
    while (!vlx_list_empty(&moved))
        complete_unsubmitted(lu, cmd_of(moved.next));
    waiter_wait(&w);
}

void lu_free(kvlx_scsi_lu *lu)
{
    vortel_condvar_destroy(&lu->submit_cv);
    vortel_destroy_spin(&lu->lock);
    vortel_condvar_destroy(&lu->abort_done_cv);
    vortel_destroy_spin(&lu->abort_done_lk);
    kvlx_free(lu, sizeof(*lu));
}

kvlx_scsi_lu *find_of_device(vlx_device *dev)
{
    kvlx_scsi_lu *found = nullptr;
    vortel_spin_lock_irqsave(&g_lus_lock);
    for (vlx_list_node *n = g_lus.next; n != &g_lus; n = n->next)
        if (lu_of(n)->device == dev) {
            found = lu_of(n);
            break;
        }
    vortel_spin_unlock_irqrestore(&g_lus_lock);
    return found;
}

// Stops the submit thread: every later command is refused, and the thread
// has ended when this returns.
void lu_stop(kvlx_scsi_lu *lu)
{
    vortel_spin_lock_irqsave(&lu->lock);
    if (KVLX_LOAD(&lu->state) != KVLX_SCSI_LU_STOPPED)
        set_state_locked(lu, KVLX_SCSI_LU_STOPPING);
    while (KVLX_LOAD(&lu->state) != KVLX_SCSI_LU_STOPPED)
        vortel_condvar_wait(&lu->submit_cv, &lu->lock);
    vortel_spin_unlock_irqrestore(&lu->lock);
    // Stopped, the thread still returns through this code: joined, it has
    // left, and the unit may go.
    if (lu->thread != nullptr) {
        vortel_kthread_join(lu->thread);
        lu->thread = nullptr;
    }
}

// Unlinks the unit and frees it once no reset still holds it.
void lu_destroy(kvlx_scsi_lu *lu)
{
    lu_flush(lu);
    kvlx_port_scsi_lu_gone(lu);
    vortel_spin_lock_irqsave(&g_lus_lock);
    vlx_list_del_init(&lu->link);
    while (lu->users > 0) {
        vortel_spin_unlock_irqrestore(&g_lus_lock);
        kvlx_msleep(1);
        vortel_spin_lock_irqsave(&g_lus_lock);
    }
    vortel_spin_unlock_irqrestore(&g_lus_lock);
    lu_free(lu);
}

} // namespace

int kvlx_scsi_init(void)
{
    vlx_list_init(&g_lus);
    vortel_init_spin(&g_lus_lock, "scsi_lus_lock");
    kvlx_atomic_set(&g_abort_seq, 0);
    g_ready = true;
    return 0;
}

void kvlx_scsi_cleanup(void)
{
    if (!g_ready)
        return;
    // Units outlive the storage interface only when a detach never ran;
    // they are removed here rather than left pointing at a gone host.
    for (;;) {
        vortel_spin_lock_irqsave(&g_lus_lock);
        kvlx_scsi_lu *lu = vlx_list_empty(&g_lus) ? nullptr : lu_of(g_lus.next);
        vortel_spin_unlock_irqrestore(&g_lus_lock);
        if (lu == nullptr)
            break;
        kvlx_print("<3>vlxerr %s: SCSI logical unit still registered at unload\n",
                   lu->bus_name != nullptr ? lu->bus_name : "unknown");
        lu_stop(lu);
        kvlx_port_scsi_lu_hidden(lu);
        lu_destroy(lu);
    }
    vortel_destroy_spin(&g_lus_lock);
    g_ready = false;
}

int kvlx_scsi_lu_create(vlx_device *dev, uint32_t target_id, uint32_t lun, uint32_t block_size, uint64_t capacity,
                        uint8_t provisioning, const char *bus_name, const char *serial, const uint8_t *identifier,
                        uint8_t mapping_mode, pci_dev *pdev, kvlx_info_node *info_parent)
{
    (void)info_parent; // no statistics nodes on this platform's registration
    if (!g_ready)
        return -ENODEV;
    auto *lu = static_cast<kvlx_scsi_lu *>(kvlx_malloc(sizeof(kvlx_scsi_lu)));
    if (lu == nullptr)
        return -ENOMEM;
    kvlx_memset(lu, 0, sizeof(*lu));
    lu->target_id = target_id;
    lu->lun = lun;
    lu->device = dev;
    lu->block_size = block_size;
    lu->capacity = capacity;
    lu->provisioning = provisioning;
    lu->bus_name = bus_name;
    lu->serial = serial;
    lu->identifier = identifier;
    lu->mapping_mode = mapping_mode;
    lu->pdev = pdev;
    lu->state = KVLX_SCSI_LU_CREATED;
    vortel_condvar_init(&lu->submit_cv, "vlx_scsi_submit_cv");
    vortel_init_spin(&lu->lock, "vlx_scsi_submit_lk");
    vortel_condvar_init(&lu->abort_done_cv, "vlx_scsi_abort_done_cv");
    vortel_init_spin(&lu->abort_done_lk, "vlx_scsi_abort_done_lk");
    vlx_list_init(&lu->queued);
    vlx_list_init(&lu->submitted);
    vlx_list_init(&lu->aborted);
    vortel_spin_lock_irqsave(&g_lus_lock);
    vlx_list_add_tail(&lu->link, &g_lus);
    vortel_spin_unlock_irqrestore(&g_lus_lock);

    lu->thread = vortel_create_kthread(submit_thread, lu, pdev, "scsi_submit");
    if (vortel_kthread_failed(lu->thread)) {
        vortel_spin_lock_irqsave(&g_lus_lock);
        vlx_list_del_init(&lu->link);
        vortel_spin_unlock_irqrestore(&g_lus_lock);
        lu_free(lu);
        return -ENOMEM;
    }
    vortel_spin_lock_irqsave(&lu->lock);
    while (KVLX_LOAD(&lu->state) != KVLX_SCSI_LU_STARTED)
        vortel_condvar_wait(&lu->submit_cv, &lu->lock);
    set_state_locked(lu, KVLX_SCSI_LU_RUNNING);
    vortel_spin_unlock_irqrestore(&lu->lock);
    return kvlx_port_scsi_new_lu(lu);
}

int kvlx_scsi_lu_register(vlx_device *dev)
{
    vortel_channel *ch = dev->log.channel;
    if (ch == nullptr)
        return -ENODEV;
    vortel_nand_device *nd = kelvane_channel_device(ch);
    kvlx_snprintf(dev->name, sizeof dev->name, "vlxnbm%u", nd->devnum);
    const uint64_t capacity = vlx_dev_capacity(dev);
    int rc = kvlx_scsi_lu_create(dev, nd->devnum, 0, vlx_dev_sector_size(dev), capacity,
                                 dev->log.info.sparse_format, ch->bus_name, nd->mid.board_serial, dev->log.info.uuid,
                                 0, ch->pcidev, nullptr);
    if (rc == 0) {
        // Attaching -> running: the disk is live.
        if (!vlx_transition_state(&dev->state, VLX_DEV_RUNNING, 1, VLX_DEV_ATTACHING)) {
            kvlx_print("<3>vlxerr %s: unable to set block device state to running. (original state %d)\n",
                       vlx_device_name(dev), vlx_device_state(dev));
            rc = -EINVAL;
        }
    }
    if (rc != 0 && kvlx_scsi_lu_of_device(dev) != nullptr)
        kvlx_scsi_lu_unregister(dev);
    return rc;
}

void kvlx_scsi_lu_unregister(vlx_device *dev)
{
    kvlx_scsi_lu *lu = find_of_device(dev);
    if (lu == nullptr)
        return;
    lu_stop(lu);
    kvlx_port_scsi_lu_hidden(lu);
    // Running -> quiescing: the disk is going.
    if (!vlx_transition_state(&dev->state, VLX_DEV_QUIESCING_BDEV, 1, VLX_DEV_RUNNING) &&
        vlx_device_state(dev) != VLX_DEV_UNRECOVERABLE_ERROR)
        kvlx_print("<3>vlxerr %s: unable to set block device state to quiescing. (original state %d)\n",
                   vlx_device_name(dev), vlx_device_state(dev));
    lu = find_of_device(dev);
    if (lu != nullptr)
        lu_destroy(lu);
}

kvlx_scsi_lu *kvlx_scsi_lu_of_device(vlx_device *dev) { return g_ready ? find_of_device(dev) : nullptr; }

void kvlx_scsi_lu_queue_cmd(kvlx_scsi_lu *lu, kvlx_scsi_cmd *cmd)
{
    kvlx_bio *bio = cmd->bio;
    bio->start_us = vortel_getmicrotime();
    bio->callback = lu_io_done;
    bio->cb_data = cmd;
    cmd->io_kind = bio->kind;
    vortel_spin_lock_irqsave(&lu->lock);
    if (KVLX_LOAD(&lu->state) == KVLX_SCSI_LU_RUNNING) {
        link_locked(cmd, &lu->queued, KVLX_SCSI_ON_QUEUED);
        vortel_condvar_signal(&lu->submit_cv);
        vortel_spin_unlock_irqrestore(&lu->lock);
        return;
    }
    vortel_spin_unlock_irqrestore(&lu->lock);
    // Never submitted: the command frees its unit.
    cmd->free_on_release = 1;
    kvlx_scsi_cmd_complete(cmd, 0, -ENOENT, 0);
}

kvlx_scsi_lu *kvlx_scsi_lu_lookup_from_tid_lun(uint32_t target_id, uint32_t lun)
{
    if (!g_ready)
        return nullptr;
    kvlx_scsi_lu *found = nullptr;
    vortel_spin_lock_irqsave(&g_lus_lock);
    for (vlx_list_node *n = g_lus.next; n != &g_lus; n = n->next) {
        kvlx_scsi_lu *lu = lu_of(n);
        if (lu->target_id == target_id && lu->lun == lun && KVLX_LOAD(&lu->state) == KVLX_SCSI_LU_RUNNING) {
            found = lu;
            break;
        }
    }
    vortel_spin_unlock_irqrestore(&g_lus_lock);
    return found;
}

// The unit's data device is looked up and its open count changed under the
// list lock, so a unit being destroyed is either held or not found.
int kvlx_scsi_lu_open(uint32_t target_id, uint32_t lun)
{
    int rc = -ENXIO;
    if (!g_ready)
        return rc;
    vortel_spin_lock_irqsave(&g_lus_lock);
    for (vlx_list_node *n = g_lus.next; n != &g_lus; n = n->next) {
        kvlx_scsi_lu *lu = lu_of(n);
        if (lu->target_id == target_id && lu->lun == lun && KVLX_LOAD(&lu->state) == KVLX_SCSI_LU_RUNNING) {
            rc = vlx_open(lu->device);
            break;
        }
    }
    vortel_spin_unlock_irqrestore(&g_lus_lock);
    return rc;
}

void kvlx_scsi_lu_release(uint32_t target_id, uint32_t lun)
{
    if (!g_ready)
        return;
    vortel_spin_lock_irqsave(&g_lus_lock);
    for (vlx_list_node *n = g_lus.next; n != &g_lus; n = n->next) {
        kvlx_scsi_lu *lu = lu_of(n);
        if (lu->target_id == target_id && lu->lun == lun) {
            vlx_release(lu->device);
            break;
        }
    }
    vortel_spin_unlock_irqrestore(&g_lus_lock);
}

uint32_t kvlx_scsi_lu_luns_in_target(uint32_t target_id, uint8_t *out, uint32_t max)
{
    uint32_t n = 0;
    vortel_spin_lock_irqsave(&g_lus_lock);
    for (vlx_list_node *p = g_lus.next; p != &g_lus && n < max; p = p->next)
        if (lu_of(p)->target_id == target_id) {
            uint8_t *e = out + 8 * n;
            kvlx_memset(e, 0, 8);
            const uint32_t lun = lu_of(p)->lun;
            e[4] = (uint8_t)(lun >> 24);
            e[5] = (uint8_t)(lun >> 16);
            e[6] = (uint8_t)(lun >> 8);
            e[7] = (uint8_t)lun;
            n++;
        }
    vortel_spin_unlock_irqrestore(&g_lus_lock);
    return n;
}

int kvlx_scsi_lu_abort_cmd(kvlx_scsi_lu *lu, kvlx_scsi_cmd *cmd)
{
    vortel_spin_lock_irqsave(&lu->lock);
    // The command is looked for on the lists before it is touched: one that
    // is on neither has completed (and may be gone).
    bool queued = false, submitted = false;
    for (vlx_list_node *n = lu->queued.next; n != &lu->queued && !queued; n = n->next)
        queued = cmd_of(n) == cmd;
    for (vlx_list_node *n = lu->submitted.next; n != &lu->submitted && !queued && !submitted; n = n->next)
        submitted = cmd_of(n) == cmd;
    if (queued) {
        link_locked(cmd, &lu->aborted, KVLX_SCSI_ON_ABORTED);
        vortel_spin_unlock_irqrestore(&lu->lock);
        complete_unsubmitted(lu, cmd);
        return 0;
    }
    if (!submitted || cmd->abort_marker != nullptr) {
        vortel_spin_unlock_irqrestore(&lu->lock);
        return 0;
    }
    kvlx_scsi_abort_waiter w;
    waiter_init(&w, lu, 1);
    cmd->abort_marker = &w;
    vortel_spin_unlock_irqrestore(&lu->lock);
    // The I/O is never cancelled: the abort waits for it.
    waiter_wait(&w);
    return 0;
}

int kvlx_scsi_lu_reset_all_in_target(uint32_t target_id)
{
    if (!g_ready)
        return 0;
    // Each unit of the target in turn, held while it is flushed with the
    // list lock dropped.
    kvlx_scsi_lu *prev = nullptr;
    for (;;) {
        kvlx_scsi_lu *lu = nullptr;
        vortel_spin_lock_irqsave(&g_lus_lock);
        vlx_list_node *start = prev != nullptr && !vlx_list_unlinked(&prev->link) ? prev->link.next : g_lus.next;
        if (prev != nullptr && vlx_list_unlinked(&prev->link))
            start = &g_lus; // the list changed under us: stop
        for (vlx_list_node *n = start; n != &g_lus; n = n->next)
            if (lu_of(n)->target_id == target_id) {
                lu = lu_of(n);
                lu->users++;
                break;
            }
        if (prev != nullptr)
            prev->users--;
        vortel_spin_unlock_irqrestore(&g_lus_lock);
        if (lu == nullptr)
            return 0;
        kvlx_print("<6>vlxinf %s: SCSI LUN Reset, target %u, LUN %u\n", lu->bus_name != nullptr ? lu->bus_name : "unknown",
                   lu->target_id, lu->lun);
        vortel_spin_lock_irqsave(&lu->lock);
        lu->tot_resets++;
        vortel_spin_unlock_irqrestore(&lu->lock);
        lu_flush(lu);
        prev = lu;
    }
}

void kvlx_scsi_lu_count_other(kvlx_scsi_lu *lu, uint64_t bytes, int host_error)
{
    vortel_spin_lock_irqsave(&lu->lock);
    kvlx_scsi_iostats *st = &lu->stats[KVLX_SCSI_STATS_OTHER];
    st->completed++;
    if (host_error != 0)
        st->errors++;
    else
        st->bytes += bytes;
    vortel_spin_unlock_irqrestore(&lu->lock);
}

void kvlx_scsi_lu_set_port_lu(kvlx_scsi_lu *lu, void *port_lu) { lu->port_lu = port_lu; }
void *kvlx_scsi_lu_get_port_lu(kvlx_scsi_lu *lu) { return lu->port_lu; }
uint32_t kvlx_scsi_lu_get_target_id(kvlx_scsi_lu *lu) { return lu->target_id; }
uint32_t kvlx_scsi_lu_get_lun(kvlx_scsi_lu *lu) { return lu->lun; }
const char *kvlx_scsi_lu_get_bus_name(kvlx_scsi_lu *lu) { return lu->bus_name; }
pci_dev *kvlx_scsi_lu_get_pci_dev(kvlx_scsi_lu *lu) { return lu->pdev; }
uint32_t kvlx_scsi_lu_get_blocksize(kvlx_scsi_lu *lu) { return lu->block_size; }
vlx_device *kvlx_scsi_lu_get_device(kvlx_scsi_lu *lu)
{
    return KVLX_LOAD(&lu->state) == KVLX_SCSI_LU_RUNNING ? lu->device : nullptr;
}
uint64_t kvlx_scsi_lu_get_capacity(kvlx_scsi_lu *lu) { return lu->capacity; }
const char *kvlx_scsi_lu_get_serial(kvlx_scsi_lu *lu) { return lu->serial; }
uint8_t kvlx_scsi_lu_get_provisioning(kvlx_scsi_lu *lu) { return lu->provisioning; }
void kvlx_scsi_lu_get_identifier(kvlx_scsi_lu *lu, uint8_t *out, uint32_t len)
{
    kvlx_memcpy(out, lu->identifier, len < 16 ? len : 16);
}

const kvlx_scsi_frontend_ops kvlx_scsi_frontend = {
    kvlx_scsi_init,
    kvlx_scsi_cleanup,
    kvlx_scsi_cmd_alloc,
    kvlx_scsi_cmd_rcvd,
    kvlx_scsi_cmd_get_lu,
    kvlx_scsi_lu_lookup_from_tid_lun,
    kvlx_scsi_lu_set_port_lu,
    kvlx_scsi_lu_get_target_id,
    kvlx_scsi_lu_get_lun,
    kvlx_scsi_lu_get_pci_dev,
    kvlx_scsi_lu_get_bus_name,
    kvlx_scsi_lu_abort_cmd,
    kvlx_scsi_lu_reset_all_in_target,
    kvlx_scsi_lu_open,
    kvlx_scsi_lu_release,
};
