// Erase-block reclaim (see vlx_reclaim.h).
#include "ftl/vlx_reclaim.h"

#include <errno.h>
#include <stdarg.h>

#include "engine/kelvane_addr.h"
#include "engine/kelvane_request.h"
#include "engine/vlx_backhalf.h"
#include "engine/vlx_complete.h"
#include "engine/vlx_read_walk.h"
#include "engine/vlx_request_build.h"
#include "engine/vortel_channel.h"
#include "ftl/vlx_log.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "ftl/vlx_vbm.h"

namespace {

// Marks dies of eb failed with `mark` under the LEB map's lock: those the
// mask of mask_words words names (or, without one, those the record holds
// as pending errors).
void mark_dies(vortel_channel *ch, uint16_t eb, const uint32_t *mask, uint32_t mask_words, uint8_t mark)
{
    kelvane_eb_info *info = kelvane_bh_eb_info(ch, eb);
    kelvane_backhalf *bh = kelvane_bh(ch);
    if (info == nullptr || bh == nullptr)
        return;
    vlx_ebmap *map = ch->ebmap;
    if (map != nullptr)
        vortel_mutex_lock(&map->lock);
    vortel_spin_lock_irqsave(&ch->ecc_count_lock);
    uint32_t pending[KELVANE_MAX_CHIPS / 32];
    for (uint32_t w = 0; w < KELVANE_MAX_CHIPS / 32; w++)
        pending[w] = mask == nullptr ? info->chip_marked[w] : w < mask_words ? mask[w] : 0;
    for (uint32_t c = 0; c < KELVANE_MAX_CHIPS; c++)
        if (pending[c / 32] & (1u << (c % 32)))
            kelvane_mark_chip(bh, info, c, mark);
    vortel_spin_unlock_irqrestore(&ch->ecc_count_lock);
    if (map != nullptr)
        vortel_mutex_unlock(&map->lock);
}

void admin_failed(vlx_log *log, const char *what, uint16_t eb)
{
    kvlx_print("<6>vlxinf %s: Unable to write admin data (%s) for EB %4u\n", vlx_log_dev_name(log), what,
               (unsigned)eb);
    vlx_log_fail(log, VLX_LOG_FAIL_APPEND_POINT, eb, 0);
}

} // namespace

int vlx_leb_transition_func(vlx_leb_state *s, vlx_log *, int32_t new_state, int count, ...)
{
    va_list ap;
    va_start(ap, count);
    int32_t old = 0;
    const int rc = vlx_transition_state_va(&s->func, &old, new_state, count, ap);
    va_end(ap);
    return rc != 0 ? 1 : 0;
}

int vlx_leb_reclaim(vlx_log *log, uint16_t eb)
{
    vortel_channel *ch = log->channel;
    if (!vlx_log_eb_valid(log, eb))
        return -EINVAL;
    vlx_leb_state *s = &log->states[eb];

    vlx_vbm_eb_released(log, eb, 1);
    while (vlx_vbm_eb_writing(log, eb))
        kvlx_msleep(1);
    // A read that looked the map up before the block's data moved may not
    // have reached the card yet: erased under it, it met erased packet
    // headers and failed the channel. Reads count themselves against the
    // block under the map's read lock, and the map no longer points here,
    // so no new one comes; those outstanding are waited out.
    while (kvlx_atomic_read(&s->readers) > 0)
        kvlx_msleep(1);

    KVLX_STORE(&s->pending, (uint8_t)0);
    vlx_leb_release_waiters(s, 0);
    if (vlx_log_unlink_eb(log, eb) != 0) {
        kvlx_print("<3>vlxerr %s: unable to unlink LEB. leaving it in never-never land\n", vlx_log_dev_name(log));
        vlx_leb_set_func(s, VLX_LEB_FUNC_UNKNOWN);
        vlx_leb_set_proc(s, VLX_LEB_PROC_BRICK);
        vlx_leb_set_func(s, VLX_LEB_FUNC_RETIRED);
        return -EIO;
    }

    // Dies whose errors are still pending are failed before the erase.
    mark_dies(ch, eb, nullptr, 0, VLX_DIE_MARK_PENDING);

    // While the block is being erased every new header names it, and so
    // does the first erase note: a cut anywhere here leaves it findable.
    // The note must be on the media before the erase starts (the card may
    // erase while the note's page still sits in its write buffer), unless
    // the card's own hold-up power writes that buffer out at a cut.
    KVLX_STORE(&log->retiring_eb, eb);
    if (vlx_leb_retire_note(&log->actx, eb, 1, VLX_APPEND_POWERCUT) != 0) {
        admin_failed(log, "EN 1", eb);
        return -EIO;
    }
    int rc = vlx_vbm_eb_erase(log, eb);
    if (rc != 0) {
        kvlx_print("<6>vlxinf %s: unable to invalidate vbm for reclaimed EB %d (%d)\n", vlx_log_dev_name(log),
                   (int)eb, rc);
        return rc;
    }
    uint8_t completion[KELVANE_COMPLETION_BYTES];
    const int erc = kelvane_erase_sync(ch, eb, completion, 0);
    if (erc == -ENOMEM) {
        kvlx_print("<6>vlxinf %s: Unable to allocate erase request for EB %d\n", vlx_log_dev_name(log), (int)eb);
        vlx_log_fail(log, VLX_LOG_FAIL_APPEND_POINT, eb, 0);
        return -ENOMEM;
    }
    // The engine counted the erase in the block's record: EN 2 and the
    // erase-count note carry the new count.
    KVLX_STORE(&log->retiring_eb, VLX_NO_EB);
    if (vlx_leb_retire_note(&log->actx, eb, 0, 0) != 0) {
        admin_failed(log, "EN 2", eb);
        return -EIO;
    }

    int usable = vlx_ebmap_commit(ch, eb);
    if (usable < 0)
        return usable;
    if (usable > 0 && erc != 0) {
        kelvane_request probe{};
        kvlx_memcpy(probe.completion, completion, sizeof(completion));
        uint32_t chips[KELVANE_FAIL_BITMAP_WORDS];
        if (kelvane_collect_pad_failures(ch, &probe, chips)) {
            mark_dies(ch, eb, chips, KELVANE_FAIL_BITMAP_WORDS, VLX_DIE_MARK_ERASE_FAILED);
            usable = vlx_ebmap_commit(ch, eb);
            if (usable < 0)
                return usable;
        }
    }

    if (vlx_leb_erase_note(&log->actx, eb, 0, 0) != 0) {
        admin_failed(log, "LR 3", eb);
        return -EIO;
    }

    if (usable > 0) {
        if (!vlx_leb_transition_func(s, log, VLX_LEB_FUNC_ERASED, 2, VLX_LEB_FUNC_CLOSED, VLX_LEB_FUNC_CORRUPT)) {
            kvlx_print("<6>vlxinf %s: invalid state transition from %s->VLX_LEB_FUNC_ERASED\n",
                       vlx_log_dev_name(log), vlx_leb_func_name(KVLX_LOAD(&s->func.state)));
            vlx_log_fail(log, VLX_LOG_FAIL_APPEND_POINT, eb, 0);
            return -EIO;
        }
        KVLX_ADD_FETCH(&log->erased_blocks, 1u);
        KVLX_ADD_FETCH(&log->erased_bytes, (uint64_t)kelvane_eb_capacity(ch, eb));
        vlx_ebmap_eb_summary(ch, eb);
        vlx_free_pool_add(log, eb);
    } else {
        vlx_leb_set_func(s, VLX_LEB_FUNC_RETIRED);
    }
    // The index the scan found in the block went with the erase; a size
    // left behind would be kept in the next checkpoint as if it were there.
    if (ch->eb_info != nullptr)
        ch->eb_info[eb].scan_word = 0;

    vortel_spin_lock_irqsave(&log->chain_lock);
    vlx_log_check_space(log);
    vortel_spin_unlock_irqrestore(&log->chain_lock);
    return 0;
}
