// The destager's side that the log, the cache-state map and the groomer
// call (see vlx_destager.h): it touches only the record and the map of
// cache states, so it lives with the log.
#include <errno.h>

#include "ftl/vlx_destager.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_mblk.h"
#include "ftl/vlx_ra_bitmap.h"
#include "platform/kvlx_util.h"

namespace {

// States 1 to 4 count as being on the block; a FINISHED one (5) does not, even while the record
// still names it. Both fields are read plainly, so the main lock must be held.
bool on_eb(const vlx_destager *d, uint16_t eb)
{
    return d->eb == eb && d->state >= VLX_DSTG_CHOSEN && d->state <= VLX_DSTG_ABANDONED;
}

} // namespace

void vlx_destager_signal(vlx_destager *d)
{
    // A waiter tests its condition under this lock, so the broadcast cannot fall between its test
    // and its sleep.
    vortel_spin_lock_irqsave(&d->flag_lock);
    vortel_condvar_broadcast(&d->cv);
    vortel_spin_unlock_irqrestore(&d->flag_lock);
}

vlx_destager *vlx_destager_enter(vlx_log *log)
{
    // A log without a destager never takes the gate.
    if (log == nullptr || KVLX_LOAD(&log->destager) == nullptr)
        return nullptr;
    vortel_spin_lock_irqsave(&log->destager_gate);
    // Read again under the gate, as the stop may have taken the record away since the first look.
    // Only a non-null result is counted, so a caller that got null must not call
    // vlx_destager_leave.
    vlx_destager *d = KVLX_LOAD(&log->destager);
    if (d != nullptr)
        log->destager_calls++;
    vortel_spin_unlock_irqrestore(&log->destager_gate);
    return d;
}

void vlx_destager_leave(vlx_log *log)
{
    vortel_spin_lock_irqsave(&log->destager_gate);
    // The last caller out wakes whoever waits for the count to reach zero.
    if (--log->destager_calls == 0)
        vortel_condvar_broadcast(&log->destager_left);
    vortel_spin_unlock_irqrestore(&log->destager_gate);
}

void vlx_destager_eb_unlinked(vlx_log *log, uint16_t eb)
{
    // The block's next link and sequence number are read below, so both must still be those it had
    // in the log.
    vlx_destager *d = vlx_destager_enter(log);
    if (d == nullptr)
        return;
    vortel_spin_lock_irqsave(&d->lock);
    // If the destager stands on the leaving block it moves to the successor. Otherwise a block
    // older than the current one drops out of passed_over, which the test keeps from going below
    // zero.
    if (d->eb == eb)
        KVLX_STORE(&d->eb, log->states[eb].next);
    else if (log->states[eb].seq < d->seq && d->passed_over > 0)
        d->passed_over--;
    // Buffers of the block that leaves the log come back to nothing: its
    // packets are being reclaimed (no block has sequence number 0).
    for (uint32_t i = 0; i < VLX_DSTG_BUFFERS; i++) {
        vlx_destage_buffer *b = d->buffers[i];
        if (b != nullptr && b->eb == eb)
            b->seq = 0;
    }
    vortel_spin_unlock_irqrestore(&d->lock);
    vlx_destager_leave(log);
}

void vlx_destager_forget_range(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count)
{
    if (count == 0)
        return;
    vlx_destager *d = vlx_destager_enter(log);
    if (d == nullptr)
        return;
    const uint64_t seq = log->states[eb].seq;
    // Inclusive bounds in 64 bits, so that first + count cannot wrap: first 100 and count 8 give
    // 100 to 107.
    const int64_t lo = first, hi = (int64_t)first + count - 1;
    vortel_spin_lock_irqsave(&d->lock);
    for (uint32_t i = 0; i < VLX_DSTG_BUFFERS; i++) {
        vlx_destage_buffer *b = d->buffers[i];
        // The sequence number tells this use of the block from an earlier one under the same
        // number. With the range 100 to 107, a buffer spanning 90 to 100 is searched and one
        // starting at 108 is skipped.
        if (b == nullptr || b->eb != eb || b->seq != seq || b->first_pos < 0 || b->last_pos < lo ||
            b->first_pos > hi)
            continue;
        // An overlap of the spans does not prove that a slot is hit, so each slot's own position
        // is compared. It lies 8 bytes into the 16-byte header entry: slot 3's is at byte 56.
        for (int32_t s = 0; s < b->slots; s++) {
            uint32_t pos = 0;
            kvlx_memcpy(&pos, b->headers + (size_t)s * 16 + 8, 4);
            if ((int64_t)pos >= lo && (int64_t)pos <= hi)
                b->sectors[s] = ~0ull;
        }
    }
    vortel_spin_unlock_irqrestore(&d->lock);
    vlx_destager_leave(log);
}

uint16_t vlx_destager_current_eb(vlx_log *log)
{
    vlx_destager *d = vlx_destager_enter(log);
    if (d == nullptr)
        return VLX_NO_EB;
    vortel_spin_lock_irqsave(&d->lock);
    // The answer holds only for the moment of the lock; a caller that needs the block left alone
    // has to claim it.
    const uint16_t eb = d->state >= VLX_DSTG_CHOSEN && d->state <= VLX_DSTG_ABANDONED ? d->eb : VLX_NO_EB;
    vortel_spin_unlock_irqrestore(&d->lock);
    vlx_destager_leave(log);
    return eb;
}

// Returns 1 once the destager is off the block, or when none runs, and 0 if it is on the block and
// the caller may not wait. A refusal leaves the claim as it was.
int vlx_destager_claim_eb(vlx_log *log, uint16_t eb, int may_wait)
{
    vlx_destager *d = vlx_destager_enter(log);
    if (d == nullptr)
        return 1;
    vortel_spin_lock_irqsave(&d->lock);
    bool gone = false;
    while (!gone && on_eb(d, eb)) {
        if (!may_wait) {
            vortel_spin_unlock_irqrestore(&d->lock);
            vlx_destager_leave(log);
            return 0;
        }
        KVLX_STORE(&d->claimed, (int16_t)eb);
        // The main lock must go before the wait, because the destager needs it to change its state
        // and leave the block.
        vortel_spin_unlock_irqrestore(&d->lock);
        vortel_spin_lock_irqsave(&d->flag_lock);
        d->control |= VLX_DSTG_C_GIVE_UP;
        vortel_condvar_broadcast(&d->cv);
        // Every change of the state is followed by a signal under the flag
        // lock, so a change after this look is not missed.
        // A destager that stopped meanwhile leaves the block as it was.
        while (KVLX_LOAD(&d->eb) == eb && KVLX_LOAD(&d->state) >= VLX_DSTG_CHOSEN &&
               KVLX_LOAD(&d->state) <= VLX_DSTG_ABANDONED && (d->control & VLX_DSTG_C_STOPPED) == 0)
            vortel_condvar_wait(&d->cv, &d->flag_lock);
        gone = (d->control & VLX_DSTG_C_STOPPED) != 0;
        vortel_spin_unlock_irqrestore(&d->flag_lock);
        // The wait watched the fields under the flag lock only, so the loop tests them again under
        // the main lock and waits once more if the destager is back on the block.
        vortel_spin_lock_irqsave(&d->lock);
    }
    // Set on the path without a wait too, so the claim stands until vlx_destager_release_eb.
    KVLX_STORE(&d->claimed, (int16_t)eb);
    if (d->eb == eb) {
        KVLX_STORE(&d->eb, VLX_NO_EB);
        KVLX_STORE(&d->state, VLX_DSTG_IDLE);
    }
    vortel_spin_unlock_irqrestore(&d->lock);
    vlx_destager_leave(log);
    return 1;
}

void vlx_destager_release_eb(vlx_log *log)
{
    vlx_destager *d = vlx_destager_enter(log);
    if (d == nullptr)
        return;
    KVLX_STORE(&d->claimed, (int16_t)-1);
    vlx_destager_leave(log);
}

int vlx_destager_mark_clean(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count, int64_t *delta)
{
    // Works span by span. After an error the earlier spans stay clean and their changes are
    // already in delta. The bitmap lock taken below comes before the main lock in the lock order,
    // so the caller must not hold the main lock.
    uint32_t pos = first;
    while (count > 0) {
        const uint32_t packets = log->eb_packets;
        // Positions past the end carry over: with 1000 packets a block, position 1005 becomes
        // position 5 of the next block.
        if (pos >= packets) {
            const uint16_t next = vlx_log_eb_valid(log, eb) ? log->states[eb].next : VLX_NO_EB;
            if (!vlx_log_eb_valid(log, next))
                return -ENOTTY;
            eb = next;
            pos -= packets;
            continue;
        }
        uint32_t in = 0, cfirst = 0, n = 0;
        vlx_mblk *b = nullptr;
        int rc = vlx_cstate_get_span(&b, log, eb, pos, packets, count, 0, &in, &cfirst, &n);
        if (rc != 0)
            return rc;
        // Signed changes of this span alone, gathered under the bitmap lock and added to the log's
        // totals after it is dropped.
        int64_t local[VLX_CACHE_AGE_COUNTERS] = {};
        vlx_leb_state *s = &log->states[eb];
        vortel_spin_lock_irqsave(&s->bitmap_lock);
        vlx_cstate_clear_dirty(static_cast<uint8_t *>(vlx_mblk_data(b)), in, n, local);
        vlx_mblk_mark_dirty(b);
        for (uint32_t i = 0; i < VLX_CACHE_AGE_COUNTERS; i++)
            s->cache_age[i] = (uint64_t)((int64_t)s->cache_age[i] + local[i]);
        vortel_spin_unlock_irqrestore(&s->bitmap_lock);
        vortel_spin_lock_irqsave(&log->counter_lock);
        for (uint32_t i = 0; i < VLX_CACHE_AGE_COUNTERS; i++) {
            log->cache_age_total[i] = (uint64_t)((int64_t)log->cache_age_total[i] + local[i]);
            if (delta != nullptr)
                delta[i] += local[i];
        }
        vortel_spin_unlock_irqrestore(&log->counter_lock);
        vlx_mblk_put(&log->mblk, b);
        pos += n;
        count -= n;
    }
    return 0;
}

uint64_t vlx_destager_pace(uint64_t rate, uint64_t bytes, uint64_t elapsed_us, int32_t cache_delay)
{
    const uint64_t cache = cache_delay > 0 ? (uint64_t)cache_delay : 0;
    if (rate == 0)
        return cache;
    // The 128-bit product keeps large byte counts from overflowing. 2 MiB at 1 MiB per second
    // should take 2000000 us; after 500000 us, 1500000 are left, unless the product's delay is
    // larger.
    const uint64_t expected = (uint64_t)((unsigned __int128)bytes * 1000000u / rate);
    if (expected < elapsed_us)
        return 0;
    const uint64_t left = expected - elapsed_us;
    return left > cache ? left : cache;
}
