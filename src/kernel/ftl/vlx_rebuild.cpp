// The rebuild of a data device's metadata from its log.
#include "ftl/vlx_rebuild.h"

#include <errno.h>

#include "engine/kelvane_addr.h"
#include "engine/vlx_channel_state.h"
#include "engine/vortel_channel.h"
#include "ftl/vlx_checkpoint.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_eb_headers.h"
#include "ftl/vlx_eb_table.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_ra_bitmap.h"
#include "ftl/vlx_vmap.h"
#include "media/kelvane_eq.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_util.h"
#include "standins/ftl_vsu.h"

namespace {

const char *name_of(vlx_log *log) { return vlx_log_dev_name(log); }

vlx_device *device_of(vlx_scan *sc) { return static_cast<vlx_device *>(sc->arg); }

uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Whether one sub-range of the map holds [first, first + count).
bool map_holds(const md_tree *map, uint64_t first, uint64_t count)
{
    for (uint32_t i = 0; i < map->count; i++)
        if (first >= map->ranges[i].start && first + count <= map->ranges[i].end)
            return true;
    return false;
}

// A run of consecutive data packets: mapped in the tree (replacing what an
// older packet of a sector held, whose bit the replacement callback clears)
// and marked valid.
int rebuild_data(vlx_scan *sc, const uint8_t *)
{
    vlx_log_file *f = sc->reader;
    vlx_log *log = f->log;
    vlx_device *dev = device_of(sc);
    const uint64_t at = vlx_log_file_addr(f);
    uint32_t count = 0;
    uint8_t first[8];
    int rc = vlx_scan_read_run(f, &count, first);
    if (rc != 0 || count == 0)
        return rc;
    const uint64_t key = vlx_pkt_header_key(first);
    // Keys outside the map's sub-ranges belong to no one here.
    if (!map_holds(dev->map, key, count))
        return 0;
    const uint16_t eb = vlx_log_addr_eb(at);
    const uint64_t paddr = vlx_paddr_from_offset(log, eb, vlx_log_addr_offset(at));
    const uint32_t packet = vlx_paddr_packet(log, paddr);
    vlx_release_ctx rctx = {key < (1ull << 48) ? (uint32_t)VLX_RELEASE_RESCAN : (uint32_t)VLX_RELEASE_UNCOUNTED,
                            nullptr};
    int64_t net = 0;
    rc = vlx_mdtree_add(dev->map, key, count, paddr, &net, &rctx);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: rebuild failed to map sectors %lu+%u at %u+%u: %d\n", name_of(log),
                   (unsigned long)key, (unsigned)count, (unsigned)eb, (unsigned)packet, rc);
        return rc;
    }
    rc = vlx_vsu_account_range(dev, key, count, net, 0);
    if (rc < 0 && rc != -ENXIO) {
        kvlx_print("<3>vlxerr %s: rebuild failed to update VSU accounting: %d\n", name_of(log), rc);
        return rc;
    }
    rc = vlx_vmap_mark_valid(log, eb, packet, count);
    if (rc != 0)
        kvlx_print("<3>vlxerr %s: rebuild failed to mark packets %u+%u valid: %d\n", name_of(log), (unsigned)eb,
                   (unsigned)packet, rc);
    return rc;
}

// An erase-count note: the newest one of an erased erase block gives its
// wear back and stays valid; notes of other erase blocks are history.
int rebuild_erase_count_note(vlx_scan *sc, const uint8_t *payload, uint32_t len, uint64_t addr)
{
    vlx_log *log = sc->reader->log;
    vortel_channel *ch = log->channel;
    if (len < 16)
        return 0;
    const uint16_t eb = (uint16_t)(vlx_pkt_header_key(payload) & 0xFFFF);
    if (eb >= ch->geometry.num_erase_blocks)
        return -EINVAL;
    const int32_t func = log->states[eb].func.state;
    switch (func) {
    case VLX_LEB_FUNC_ERASED: {
        const uint64_t paddr = vlx_paddr_from_offset(log, vlx_log_addr_eb(addr), vlx_log_addr_offset(addr));
        int rc = vlx_leb_erase_note_landed(log, eb, paddr);
        if (rc != 0)
            return rc;
        if (ch->eb_info != nullptr) {
            KVLX_STORE(&ch->eb_info[eb].erase_count, le32(payload + 8));
            KVLX_STORE(&ch->eb_info[eb].write_time, le32(payload + 12));
            kelvane_eq_eb_reset(ch, eb);
        }
        return 0;
    }
    case VLX_LEB_FUNC_CLOSED:
    case VLX_LEB_FUNC_CORRUPT:
    case VLX_LEB_FUNC_RETIRED:
    case VLX_LEB_FUNC_USELESS:
        return 0;
    default:
        kvlx_print("<6>vlxinf %s: strange state %s for EB on reading EB note\n", name_of(log),
                   vlx_leb_func_name(func));
        return 0;
    }
}

void print_box(vlx_log *log, const char *const lines[4])
{
    for (int i = 0; i < 4; i++)
        kvlx_print("<6>vlxinf %s: %s\n", name_of(log), lines[i]);
}

const char *const kForcedBox[4] = {
    "***************************************************", "*** user requested a forced re-scan of log.     ***",
    "*** this may take several minutes.              ***", "***************************************************"};
const char *const kUncleanBox[4] = {
    "***************************************************", "*** unclean shutdown detected, re-scanning log. ***",
    "*** this may take several minutes.              ***", "***************************************************"};
const char *const kPossibleBox[4] = {"************************************************************",
                                     "*** possible unclean shutdown detected, re-scanning log. ***",
                                     "*** this may take several minutes.                       ***",
                                     "************************************************************"};

// A log that holds neither the format stamp nor data nor a checkpoint, in a
// chain opened by the format alone (the log's own allocation numbers its
// blocks from 64 on), is a format that never finished.
bool interrupted_format(vlx_log *log, int cls)
{
    if (cls != VLX_TAIL_NOTHING && cls != VLX_TAIL_NOTES)
        return false;
    if (log->tail == VLX_NO_EB || log->states[log->tail].seq >= VLX_SEQ_STEP)
        return false;
    uint32_t n = 0;
    for (uint16_t eb = log->head; eb != VLX_NO_EB && n <= log->eb_count; eb = log->states[eb].next, n++)
        if (log->states[eb].seq >= VLX_SEQ_STEP)
            return false;
    return true;
}

} // namespace

const vlx_scan_ops vlx_rebuild_main_ops = {
    nullptr,                  // trim notes: replayed only with persistent trim, not kept by this log
    nullptr,                  // start note: nothing to do
    rebuild_data,             // data
    rebuild_erase_count_note, // erase-count note
    nullptr,                  // written note
    nullptr,                  // metadata block: skipped
    nullptr,                  // atomic range note
    nullptr,                  // bitmap block
    nullptr,                  // erase note
};

int vlx_log_rebuild(vlx_device *dev, uint32_t flags)
{
    vlx_log *log = &dev->log;
    vortel_channel *ch = log->channel;
    vlx_log_file f{};
    if (vlx_log_file_init(&f, log) != 0)
        return -ENOMEM;
    uint64_t where = VLX_LOG_ADDR_NONE;
    uint8_t note[48] = {};
    uint8_t op = 0;
    int cls = VLX_TAIL_NOTHING;
    const int search = vlx_log_find_tail_state(&f, &where, note, &op, &cls);
    const bool formatted = search == 0 && cls == VLX_TAIL_FORMATTED;

    // A trusted checkpoint is loaded; any failed step drops what it cached
    // and the log is scanned instead.
    if ((flags & VLX_REBUILD_FORCE_RESCAN) == 0 && search == 0 && cls == VLX_TAIL_CKPT_DONE &&
        log->corrupt_count == 0) {
        vlx_scan lsc{};
        vlx_scan_init(&lsc, &f, &vlx_rebuild_main_ops);
        lsc.arg = dev;
        const uint16_t end_eb = vlx_log_addr_eb(where);
        int lrc = vlx_metadata_load(dev, &lsc, note, end_eb);
        vlx_scan_destroy(&lsc);
        if (lrc == 0) {
            const uint32_t cap = kelvane_eb_capacity(ch, end_eb);
            kvlx_print("<6>vlxinf %s: setting recovered append point %d+%d\n", name_of(log), (int)end_eb, (int)cap);
            lrc = vlx_log_set_append_point(log, vlx_log_addr_make(cap, end_eb, 0));
        }
        if (lrc == 0) {
            kvlx_set_bit(VLX_DEV_F_FROM_CHECKPOINT, &dev->flags);
            lrc = log->vmap != nullptr ? 0 : vlx_vmap_create(log);
        }
        if (lrc == 0) {
            vlx_log_file_free(&f);
            return 0;
        }
        vlx_mblk_release_all(&log->mblk);
    }
    // Every other attach but that of a fresh format scans; one that must
    // not scan is refused.
    if (!formatted && (flags & VLX_REBUILD_NO_RESCAN) != 0) {
        vlx_log_file_free(&f);
        return -EAGAIN;
    }
    if (log->info.cache_format && (flags & VLX_REBUILD_NO_CACHE) != 0 && !formatted) {
        kvlx_print("<6>vlxinf %s: Auto attach is disabled for cache formatted devices (auto_attach_cache = 0). "
                   "Rebinding will be necessary to reestablish this cache instance.\n",
                   name_of(log));
        vlx_log_file_free(&f);
        return -EAGAIN;
    }
    if (!vlx_transition_state(&ch->client_state, VLX_CLIENT_SCANNING_DATA, 2, VLX_CLIENT_SCANNING_METADATA,
                              VLX_CLIENT_ATTACHING)) {
        vlx_log_file_free(&f);
        return -EINVAL;
    }
    if (search == 0 && interrupted_format(log, cls)) {
        ch->format_unsupported = 1;
        kvlx_print("<3>vlxerr %s: Unsupported features or interrupted format detected. Unable to attach.\n",
                   name_of(log));
        vlx_log_file_free(&f);
        return -EINVAL;
    }

    int rc = 0;
    uint64_t end = VLX_LOG_ADDR_NONE;
    // A log that ends inside a checkpoint (or after one that is not used)
    // is scanned up to where that checkpoint began.
    if ((search != 0 && search != -ENOENT) || cls == VLX_TAIL_CKPT_OPEN || cls == VLX_TAIL_CKPT_DONE ||
        op == VLX_PKT_CKPT_WRITTEN || op == VLX_PKT_MBLK || op == VLX_PKT_CKPT_END) {
        const uint16_t newest = where != VLX_LOG_ADDR_NONE ? vlx_log_addr_eb(where) : log->tail;
        kvlx_print("<6>vlxinf %s: scanning log for metadata checkpoint starting at %u.\n", name_of(log),
                   (unsigned)newest);
        // The checkpoint's metadata starts in a fresh erase block after the one
        // that holds its start note and may fill several: the search goes back
        // through the chain until it finds the note or a block with data. The
        // tail-state search left the reader with no hops at all, which only
        // ever looked at the newest block.
        f.dir = VLX_LOGF_FORWARD;
        f.hops = -1;
        if (vlx_find_entry_after(&f, newest, &end) != 0) {
            kvlx_print("<3>vlxerr %s: Cannot locate metadata checkpoint. Unable to attach.\n", name_of(log));
            vlx_log_file_free(&f);
            return -EIO;
        }
    }

    if (!formatted)
        print_box(log, (flags & VLX_REBUILD_FORCE_RESCAN) != 0 ? kForcedBox : kUncleanBox);
    else if (log->corrupt_count > 0)
        print_box(log, kPossibleBox);

    vlx_scan sc{};
    bool scan_ready = false;
    rc = vlx_mdtree_create_trees(dev->map);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: Creation of empty tree failed with error %d. Unable to attach.\n", name_of(log), rc);
        goto failed;
    }
    rc = vlx_eb_table_clear_all(&log->eb_table);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: Creation of empty digest failed with error %d. Unable to attach.\n", name_of(log),
                   rc);
        goto failed;
    }
    vlx_transition_state(&log->state, VLX_LOG_SCANNING, 0);
    rc = log->vmap != nullptr ? 0 : vlx_vmap_create(log);
    if (rc != 0) {
        kvlx_print("<6>vlxinf %s: Unable to init structure (vb, %d)\n", name_of(log), rc);
        goto failed;
    }
    // Corrupt erase blocks: a block torn by an erase is re-erased only when
    // the log names it; this rebuild names none, so any is too many.
    if (log->corrupt_count > 0) {
        kvlx_print("<3>vlxerr %s: too many corrupt ebs\n", name_of(log));
        kvlx_print("<3>vlxerr %s: pre-scan log failed with error %d\n", name_of(log), -EIO);
        rc = -EIO;
        goto failed;
    }
    vlx_forget_erased_erase_counts(log);

    vlx_scan_init(&sc, &f, &vlx_rebuild_main_ops);
    sc.arg = dev;
    scan_ready = true;
    rc = vlx_log_scan(&sc, vlx_log_addr_make(log->data_geom.header_area, log->head, 0), end, 1);
    vlx_fill_unknown_erase_counts(ch);
    if (rc != 0)
        goto failed;

    {
        // New data starts in a fresh erase block.
        const uint16_t tail = log->tail;
        const uint32_t cap = kelvane_eb_capacity(ch, tail);
        rc = vlx_log_set_append_point(log, vlx_log_addr_make(cap, tail, 0));
        if (rc != 0)
            goto failed;
        kvlx_print("<6>vlxinf %s: Successfully reattached after %s.  (AP: %d+%d)\n", name_of(log),
                   formatted ? "fresh format" : "unclean shutdown", (int)tail, (int)cap);
    }
    vlx_scan_destroy(&sc);
    vlx_log_file_free(&f);
    return 0;

failed:
    kvlx_print("<3>vlxerr %s: Unable to recover drive data\n", name_of(log));
    if (scan_ready)
        vlx_scan_destroy(&sc);
    vlx_log_file_free(&f);
    return rc;
}
