// Trims of a data device (see vlx_trim.h).
#include "ftl/vlx_trim.h"

#include <errno.h>

#include "engine/vlx_inline.h"
#include "engine/vlx_request_build.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_ra_bitmap.h"
#include "ftl/vlx_vmap.h"
#include "ftl/vlx_write.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_util.h"
#include "ftl/vlx_vsu.h"

namespace {

// Takes the mapping of a sector range away in two steps around one request. The set-up stores the
// range in the request's private area and builds either a note to append or a no-op; the
// completion, given the same request, unmaps the range, marks a useful note's packet valid and
// adjusts the usage. The stored count and note flag carry the set-up's decision across, so the
// context must stay intact until the completion runs.
int stop_at_mapped(uint64_t, uint64_t, void *arg, uint64_t, lrbtree_record *)
{
    *static_cast<bool *>(arg) = true;
    return 1;
}

// Whether any sector of the range is mapped; an enumeration error counts as
// mapped, so the trim is written rather than lost.
bool any_mapped(md_tree *map, uint64_t first, uint64_t count)
{
    if (map == nullptr)
        return false;
    bool found = false;
    const lrbtree_enum_ops ops = {stop_at_mapped, nullptr, nullptr};
    const int rc = md_tree_enumerate(map, first, count, &ops, &found, 0);
    // 1 is the callback's own stop value and -ENOENT an empty range; another error, such as -EIO,
    // gives true.
    return found || (rc != 0 && rc != -ENOENT && rc != 1);
}

void make_noop(kelvane_request *req)
{
    vortel_request_set_append(req, 3);
    req->type = KELVANE_REQ_NOOP;
}

void fail_log(vlx_log *log)
{
    if (vlx_log_state(log) != VLX_LOG_UNRECOVERABLE_ERROR)
        vlx_log_fail(log, VLX_LOG_FAIL_METADATA, 0, 0);
}

} // namespace

int vlx_trim_note_setup(vlx_log *log, kelvane_request *req, uint64_t first, uint64_t count, int atomic,
                        int covered)
{
    vlx_trim_ctx *ctx = vlx_trim_ctx_of(req);
    // Clearing also sets note to 0, so both no-op paths skip the validity update at completion.
    kvlx_memset(ctx, 0, sizeof(*ctx));
    ctx->node.first = first;
    ctx->node.count = count;
    vlx_list_init(&ctx->node.link);
    ctx->log = log;
    ctx->first = first;
    ctx->count = count;
    // Without persistent trim nothing is written; the completion still
    // trims the map.
    if (!log->info.persistent_trim) {
        make_noop(req);
        return 0;
    }
    if (!covered) {
        uint64_t offset = 0;
        // A write in flight may not be in the map yet, so both are asked: for sectors 80 to 87,
        // all unmapped, a pending write of 84 still calls for the note.
        if (count == 0 || (!any_mapped(log->device != nullptr ? log->device->map : nullptr, first, count) &&
                           vlx_inflight_find_overlap(&log->inflight, first, count, &offset) == 0)) {
            // A zero count makes the completion leave the map alone.
            ctx->count = 0;
            make_noop(req);
            return 0;
        }
    }
    uint8_t note[VLX_TRIM_NOTE_BYTES] = {};
    vlx_pkt_header_encode(note, atomic ? VLX_TRIM_ATOMIC_OPCODE : VLX_TRIM_OPCODE, VLX_KEY_TRIM);
    vlx_put16(note + 10, 1);
    vlx_put64(note + 16, count);
    vlx_put64(note + 24, first);
    vlx_put64(note + 32, 0); // the limit: the note's own position
    ctx->note = 1;
    return vortel_request_set_note(req, &log->actx, note, VLX_TRIM_NOTE_BYTES, 0);
}

int vlx_trim_complete(kelvane_request *req, int error)
{
    if (error != 0)
        return error;
    vlx_trim_ctx *ctx = vlx_trim_ctx_of(req);
    vlx_log *log = ctx->log;
    vlx_device *dev = log->device;
    int64_t net = 0;
    if (ctx->count != 0) {
        vlx_release_ctx rctx = {VLX_RELEASE_TRIM, nullptr};
        if (dev->disk != nullptr)
            kvlx_mark_lock_pending(dev->disk);
        int rc = vlx_mdtree_update(dev->map, ctx->first, ctx->count, 0, LRBTREE_LIMIT_ALL, &net, &rctx);
        // Cleared before the result is checked, so the failure return does not leave the mark set.
        if (dev->disk != nullptr)
            kvlx_unmark_lock_pending(dev->disk);
        if (rc != 0) {
            kvlx_print("<3>vlxerr %s: Failed to trim sectors from metadata. Failing\n", vlx_device_name(dev));
            fail_log(log);
            return rc;
        }
    }
    int rc = 0;
    if (ctx->note) {
        // A note that removed nothing is not marked valid, and there is no usage to adjust.
        if (net == 0)
            return 0;
        // The note stays valid while it removed something, so the groomer
        // keeps it for the next rebuild.
        const uint64_t paddr = vlx_paddr_from_offset(log, req->addr_eb, req->addr_offset);
        rc = vlx_vmap_mark_valid(log, req->addr_eb, vlx_paddr_packet(log, paddr), 1);
        if (rc < 0) {
            kvlx_print("<3>vlxerr %s: Failed to record trim note in validity map.  Failing\n", vlx_device_name(dev));
            fail_log(log);
            return rc;
        }
    }
    if (net != 0) {
        const int vrc = vlx_vsu_account_range(dev, ctx->first, ctx->count, net, 0);
        // -ENXIO is ignored. Another error is returned without failing the log, and the range
        // stays unmapped.
        if (vrc < 0 && vrc != -ENXIO) {
            kvlx_print("<3>vlxerr %s: Discard failed to update VSU accounting: %d\n", vlx_device_name(dev), vrc);
            return vrc;
        }
    }
    return rc;
}
