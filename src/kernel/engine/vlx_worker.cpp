// Worker thread, poll and watchdog of a channel.
#include "engine/vlx_worker.h"
#include "engine/vlx_read_walk.h"

#include "engine/kelvane_dump.h"
#include "engine/vlx_hwio.h"
#include "engine/vlx_intr.h"

#include "engine/vlx_backhalf.h"
#include "engine/vlx_chan_fail.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_complete.h"
#include "engine/vlx_flush.h"
#include "engine/vlx_issue.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_time.h"

namespace {

bool older_than(uint64_t now, uint64_t stamp, uint64_t age) { return now > stamp && now - stamp > age; }

struct stuck_item {
    const char *kind; // "request" or "flush"
    kelvane_request *req;
    bool ordered;
    uint32_t flush_index;
    uint64_t time;
};

bool is_stuck(uint64_t now, uint64_t issued, uint64_t last_completion)
{
    return older_than(now, issued, KELVANE_STUCK_US) ||
           (older_than(now, issued, KELVANE_STUCK_QUIET_US) && older_than(now, last_completion, KELVANE_STUCK_QUIET_US));
}

kelvane_request *oldest(vortel_ring *ring)
{
    // A submitter's own poll may push while the worker looks: the slot is
    // published by the write index's release.
    const uint32_t read = KVLX_LOAD_ACQUIRE(&ring->read_index);
    if (read == KVLX_LOAD_ACQUIRE(&ring->write_index))
        return nullptr;
    kelvane_request *r = ring->slots[read];
    return r != nullptr && (KVLX_LOAD(&r->flags) & KELVANE_RF_ISSUED) ? r : nullptr;
}

bool find_stuck(kelvane_backhalf *bh, uint64_t now, stuck_item *out)
{
    vortel_channel_queues *q = &bh->ch->queues;
    kelvane_request *r = oldest(&q->banked);
    if (r && is_stuck(now, r->issue_time, bh->last_completion)) {
        *out = stuck_item{"request", r, false, 0, r->issue_time};
        return true;
    }
    r = oldest(&q->ordered);
    if (r && is_stuck(now, r->issue_time, bh->last_completion)) {
        *out = stuck_item{"request", r, true, 0, r->issue_time};
        return true;
    }
    bool found = false;
    vortel_spin_lock_irqsave(&bh->flush_lock);
    if (bh->flush_completed != bh->flush_requested) {
        const kelvane_flush_record *rec = &bh->flush[bh->flush_completed];
        if (!rec->completed && is_stuck(now, rec->time, bh->last_completion)) {
            *out = stuck_item{"flush", nullptr, false, bh->flush_completed, rec->time};
            found = true;
        }
    }
    vortel_spin_unlock_irqrestore(&bh->flush_lock);
    return found;
}

void report_stuck(kelvane_backhalf *bh, uint64_t now, const stuck_item &s)
{
    const uint64_t age = now - s.time;
    const bool priming = bh->priming != 0;
    if (!priming) {
        if (age > KELVANE_STUCK_US)
            kvlx_print("<3>vlxerr %s: Watchdog fired - %s stuck issued %lu (%lu, %lu) us ago\n", bh->bus_name, s.kind,
                       (unsigned long)age, (unsigned long)now, (unsigned long)s.time);
        else
            kvlx_print("<3>vlxerr %s: Watchdog fired - %s stuck issued %lu us ago last completion %lu us ago\n",
                       bh->bus_name, s.kind, (unsigned long)age, (unsigned long)(now - bh->last_completion));
    }
    if (s.req != nullptr && !s.ordered) {
        kvlx_print("<6>vlxinf %s: stuck req\n", bh->bus_name);
        kelvane_request_dump(s.req, "    ");
    } else if (priming) {
        kvlx_print("<6>vlxinf %s: pipeline flush failed.\n", bh->bus_name);
    } else if (s.req != nullptr) {
        kvlx_print("<6>vlxinf %s: stuck ordered req\n", bh->bus_name);
        kelvane_request_dump(s.req, "    ");
    } else {
        vortel_spin_lock_irqsave(&bh->flush_lock);
        const kelvane_flush_record *rec = &bh->flush[s.flush_index];
        kvlx_print("<6>vlxinf %s: stuck flush %u:%u(%u) bank %u tag 0x%x seq %u bcomp 0x%x comp %u req %u.\n",
                   bh->bus_name, (unsigned)rec->eb, (unsigned)rec->page, (unsigned)rec->bank_page,
                   (unsigned)rec->bank, (unsigned)rec->tag, (unsigned)rec->sequence,
                   (unsigned)bh->hw_done[KELVANE_STREAM_BANK0 + (rec->bank % KELVANE_MAX_BANKS)],
                   (unsigned)bh->flush_completed, (unsigned)bh->flush_requested);
        vortel_spin_unlock_irqrestore(&bh->flush_lock);
    }
}

bool direct_completions_waiting(kelvane_backhalf *bh)
{
    vortel_channel_queues *q = &bh->ch->queues;
    vortel_spin_lock_irqsave(&q->orq_lock);
    bool waiting = !vlx_list_empty(&q->done.list);
    vortel_spin_unlock_irqrestore(&q->orq_lock);
    return waiting;
}

// Clears the pending-completion bit unless a failure waits on the direct
// completion list: a submitter puts it there and sets the bit under the
// list's lock, so a request failed after the worker's look at the list
// keeps the bit, and the worker's next pass reaps it.
void clear_completion_pending(kelvane_backhalf *bh)
{
    vortel_channel_queues *q = &bh->ch->queues;
    vortel_spin_lock_irqsave(&q->orq_lock);
    if (vlx_list_empty(&q->done.list))
        kelvane_bh_clear(bh, VORTEL_CF_COMPLETION_PENDING);
    vortel_spin_unlock_irqrestore(&q->orq_lock);
}

uint32_t intr_status(kelvane_backhalf *bh)
{
    return kelvane_intr_status(bh->ch);
}

// The stopping worker's last reap of the direct completion list: the
// list is found empty under its lock and the submitters told to complete
// their own refusals from then on, so none is left on it with nobody to
// reap it.
void hand_over_direct_completions(vortel_channel *ch)
{
    vortel_channel_queues *q = &ch->queues;
    for (;;) {
        vortel_spin_lock_irqsave(&q->orq_lock);
        const bool empty = vlx_list_empty(&q->done.list);
        if (empty)
            kvlx_set_bit(VORTEL_CF_SUBMITTER_REAPS, &ch->flags);
        vortel_spin_unlock_irqrestore(&q->orq_lock);
        if (empty)
            return;
        kelvane_completion_reap_direct(ch);
    }
}

// A client hook the worker calls on its own runs between these two: the
// count is odd meanwhile. The hooks are loaded after the count turns odd,
// both sequentially consistent, so a client that cleared them and then
// finds the count even knows no call that loaded them is still running.
void client_call_begin(kelvane_backhalf *bh) { KVLX_STORE(&bh->client_call_seq, bh->client_call_seq + 1); }
void client_call_end(kelvane_backhalf *bh) { KVLX_STORE(&bh->client_call_seq, bh->client_call_seq + 1); }

} // namespace

bool kelvane_worker_has_work(vortel_channel *ch)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    if (kelvane_bh_test(bh, VORTEL_CF_STOP) || kelvane_bh_test(bh, VORTEL_CF_ISSUE_PENDING) ||
        kelvane_bh_test(bh, VORTEL_CF_COMPLETION_PENDING) || kelvane_bh_test(bh, VORTEL_CF_FLUSH_DEADLINE) ||
        kelvane_bh_test(bh, VORTEL_CF_CLIENT_REPORT) || !kelvane_bh_test(bh, VORTEL_CF_INTR_HOLDOFF))
        return true;
    // A waker on another processor asks too: the worker's own words are
    // read whole, and the worker asks again under its lock before it sleeps.
    int32_t state = kelvane_bh_state(bh);
    if (state != KVLX_LOAD_RELAXED(&bh->last_state))
        return true;
    if (state == VORTEL_CHANNEL_BAD)
        return false;
    return older_than(vortel_getmicrotime(), KVLX_LOAD_RELAXED(&bh->progress_stamp), KELVANE_WATCHDOG_IDLE_US);
}

bool kelvane_worker_needs_wake(vortel_channel *ch)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    if (kelvane_bh_test(bh, VORTEL_CF_WORKER_AWAKE))
        return false;
    return kelvane_worker_has_work(ch);
}

void kelvane_worker_wake(vortel_channel *ch)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    if (bh == nullptr || !kelvane_worker_needs_wake(ch))
        return;
    vortel_spin_lock_irqsave(&bh->work_lock);
    vortel_condvar_broadcast(&bh->work_cv);
    vortel_spin_unlock_irqrestore(&bh->work_lock);
}

void kelvane_check_bus_enumeration(vortel_channel *ch)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    if (!bh->enum_check)
        return;
    if (kelvane_read_reg(ch, KELVANE_REG_VCS_VERSION) != KELVANE_REG_LOST)
        return;
    kvlx_print("<3>vlxerr %s: Detected lost bus enumeration.\n", bh->bus_name);
    bh->enum_check = 0;
    kelvane_channel_fail(ch, 1);
}

uint64_t kelvane_worker_poll(vortel_channel *ch, int full)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kassert(bh != nullptr);
    uint64_t now = vortel_getmicrotime();
    uint64_t timeout = kelvane_flush_poll_timeout(ch, now);
    if (timeout > KELVANE_MAX_POLL_US)
        timeout = KELVANE_MAX_POLL_US;
    if (!full) {
        kelvane_issue_pass(ch, 0, &timeout);
        // A submission that failed validation went straight to the direct
        // completion list: only the worker completes it, and it may be
        // asleep with nothing else to do.
        if (kelvane_bh_test(bh, VORTEL_CF_COMPLETION_PENDING))
            kelvane_worker_wake(ch);
        return timeout;
    }
    int32_t state = kelvane_bh_state(bh);
    if (state != bh->last_state) {
        KVLX_STORE_RELAXED(&bh->last_state, state);
        client_call_begin(bh);
        const vlx_channel_client_ops *ops = kelvane_bh_client(bh);
        if (ops && ops->state_changed)
            ops->state_changed(ch);
        client_call_end(bh);
    }

    bool progress = false;
    for (int pass = 0; pass < 2; pass++) {
        if (kelvane_bh_test_and_clear(bh, VORTEL_CF_COMPLETION_PENDING)) {
            uint32_t completed = 0;
            // The completion path calls the client's hooks for its
            // requests: a client unhooking waits for those too.
            client_call_begin(bh);
            const uint32_t reaped = kelvane_completion_reap(ch, &completed);
            client_call_end(bh);
            if (reaped != 0) {
                progress = true;
                KVLX_STORE_RELAXED(&bh->progress_stamp, vortel_getmicrotime());
            }
            bh->stat_passes = (bh->stat_passes * 7 + 256) / 8;
            bh->stat_completions = (bh->stat_completions * 7 + 256 * (int32_t)completed) / 8;
            bh->stat_average = (bh->stat_completions + 128) / bh->stat_passes;
        }
        now = vortel_getmicrotime();
        if (progress || kelvane_bh_bad(bh) || !older_than(now, bh->progress_stamp, KELVANE_WATCHDOG_IDLE_US))
            break;
        kelvane_check_bus_enumeration(ch);
        stuck_item stuck;
        if (!find_stuck(bh, now, &stuck)) {
            KVLX_STORE_RELAXED(&bh->progress_stamp, now);
            break;
        }
        if (pass == 0) {
            // One more look after the interrupt status: a pending error
            // interrupt may be what holds the completions back.
            if (intr_status(bh) != KELVANE_INTR_IDLE)
                kelvane_error_interrupt(ch);
            continue;
        }
        report_stuck(bh, now, stuck);
        kelvane_channel_fail(ch, 1);
    }

    // Set by the card's bring-up while the worker may already run.
    if (KVLX_LOAD_RELAXED(&bh->primary)) {
        if (bh->regs != nullptr)
            kelvane_status_snapshot_tick(ch, vortel_getmicrotime());
    }
    kelvane_issue_pass(ch, 1, &timeout);
    if (kelvane_bh_bad(bh) && direct_completions_waiting(bh)) {
        // What a bad channel failed must still complete, whatever becomes
        // of the pending-completion bit below; the worker polls a bad
        // channel at least once a second.
        client_call_begin(bh);
        kelvane_completion_reap(ch, nullptr);
        client_call_end(bh);
    }

    // A hold the issue pass took is released here in every case: by the
    // handler's acknowledgement, or by the re-arm of an idle ring.
    const bool held = bh->pass_held != 0;
    bh->pass_held = 0;
    uint32_t st = intr_status(bh);
    if (st == KELVANE_INTR_IDLE) {
        if (!kelvane_bh_test(bh, VORTEL_CF_INTR_HOLDOFF) || held)
            kelvane_reset_completion_index(ch);
    } else {
        kelvane_error_interrupt(ch);
    }

    if (kelvane_bh_bad(bh) && kelvane_bh_test(bh, VORTEL_CF_COMPLETION_PENDING)) {
        kvlx_print("<6>vlxinf %s: Still handling interrupts\n", bh->bus_name);
        int32_t before = kvlx_atomic_add(1, &kelvane_intr_message_count) - 1;
        if (before % 5 != 0)
            clear_completion_pending(bh);
    }
    return timeout;
}

int kelvane_worker_thread(void *arg)
{
    vortel_channel *ch = static_cast<vortel_channel *>(arg);
    kelvane_backhalf *bh = kelvane_bh(ch);
    kvlx_bind_kthread_to_node(bh->numa_node);
    kelvane_bh_set(bh, VORTEL_CF_WORKER_AWAKE);
    // The instant the next sleep ends, on the host clock: the poll's
    // time-out counted from a reading taken before the poll, and the sleep's
    // own time-out worked out from it just before the sleep. The poll's
    // time-out handed to the sleep as it was would be counted from the end
    // of the pass, and a clock that moved during the pass (the manual clock
    // moves in steps, a loaded machine preempts the worker) would carry the
    // open page's flush deadline that far past its time. (A sleep to the
    // instant by a timer of its own would not count as a timed sleep, which
    // the manual-clock fixtures wait for before they move the clock.)
    uint64_t wake_at = 0;
    for (;;) {
        bh->iterations++;
        bool go = kelvane_bh_test(bh, VORTEL_CF_WORKER_AWAKE) && kelvane_worker_has_work(ch);
        if (!go) {
            vortel_spin_lock_irqsave(&bh->work_lock);
            if (!kelvane_worker_has_work(ch)) {
                kelvane_bh_clear(bh, VORTEL_CF_WORKER_AWAKE);
                if (kelvane_worker_has_work(ch)) {
                    kelvane_bh_set(bh, VORTEL_CF_WORKER_AWAKE);
                } else {
                    for (;;) {
                        const uint64_t now = vortel_getmicrotime();
                        int woken = vortel_condvar_timedwait(&bh->work_cv, &bh->work_lock,
                                                             wake_at > now ? (int64_t)(wake_at - now) : 0);
                        kelvane_bh_set(bh, VORTEL_CF_WORKER_AWAKE);
                        if (!woken) {
                            bh->iterations = 1;
                            break;
                        }
                        if (kelvane_worker_has_work(ch))
                            break;
                        // Sleep again, visibly, so that a waker comes in.
                        kelvane_bh_clear(bh, VORTEL_CF_WORKER_AWAKE);
                        if (kelvane_worker_has_work(ch)) {
                            kelvane_bh_set(bh, VORTEL_CF_WORKER_AWAKE);
                            break;
                        }
                    }
                }
            }
            vortel_spin_unlock_irqrestore(&bh->work_lock);
        }
        kelvane_bh_clear(bh, VORTEL_CF_FLUSH_DEADLINE);
        if (kelvane_bh_test_and_clear(bh, VORTEL_CF_CLIENT_REPORT))
            vlx_client_log_state(ch);
        client_call_begin(bh);
        if (const vlx_channel_client_ops *cops = kelvane_bh_client(bh); cops != nullptr && cops->worker_cycle)
            cops->worker_cycle(ch);
        client_call_end(bh);
        const uint64_t poll_start = vortel_getmicrotime();
        wake_at = poll_start + kelvane_worker_poll(ch, 1);
        if (bh->iterations % 512 == 0)
            vortel_schedule_yield();
        if (kelvane_bh_test(bh, VORTEL_CF_STOP)) {
            hand_over_direct_completions(ch);
            vortel_spin_lock_irqsave(&bh->stop_lock);
            kelvane_bh_set(bh, VORTEL_CF_WORKER_STOPPED);
            vortel_condvar_broadcast(&bh->stop_cv);
            vortel_spin_unlock_irqrestore(&bh->stop_lock);
            return 0;
        }
    }
}

void kelvane_drain_requests(vortel_channel *ch)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    while (!kelvane_bh_bad(bh) && !kelvane_flush_records_idle(ch)) {
        kvlx_msleep(1);
        kelvane_worker_poll(ch, 0);
    }
}

void kelvane_client_calls_drain(vortel_channel *ch)
{
    kelvane_backhalf *bh = ch != nullptr ? kelvane_bh(ch) : nullptr;
    if (bh == nullptr)
        return;
    const uint32_t seq = KVLX_LOAD(&bh->client_call_seq);
    if ((seq & 1) == 0)
        return;
    // A hook is short and never waits on the host clock: a yield, not a
    // sleep, which on a clock moved by hand would wait for whoever moves it
    // (often the caller itself).
    KVLX_ADD_FETCH(&bh->client_call_waits, 1u);
    while (KVLX_LOAD(&bh->client_call_seq) == seq)
        vortel_schedule_yield();
}

int kelvane_worker_start(vortel_channel *ch)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_bh_clear(bh, VORTEL_CF_STOP);
    kelvane_bh_clear(bh, VORTEL_CF_WORKER_STOPPED);
    kelvane_bh_clear(bh, VORTEL_CF_SUBMITTER_REAPS);
    bh->worker = vortel_create_kthread(kelvane_worker_thread, ch, nullptr, "%s-worker", bh->bus_name);
    if (vortel_kthread_failed(bh->worker)) {
        bh->worker = nullptr;
        return -12;
    }
    return 0;
}

void kelvane_worker_stop(vortel_channel *ch)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    if (bh->worker == nullptr)
        return;
    kelvane_bh_set(bh, VORTEL_CF_STOP);
    vortel_spin_lock_irqsave(&bh->work_lock);
    vortel_condvar_broadcast(&bh->work_cv);
    vortel_spin_unlock_irqrestore(&bh->work_lock);
    vortel_spin_lock_irqsave(&bh->stop_lock);
    while (!kelvane_bh_test(bh, VORTEL_CF_WORKER_STOPPED))
        vortel_condvar_wait(&bh->stop_cv, &bh->stop_lock);
    vortel_spin_unlock_irqrestore(&bh->stop_lock);
    // Told, the worker still returns through this code: joined, it has left.
    vortel_kthread_join(bh->worker);
    bh->worker = nullptr;
}
