// Submission, queues and request groups.
#include "engine/vlx_submit.h"

#include "engine/vlx_complete.h"
#include "engine/vlx_validate.h"
#include "engine/vlx_worker.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "platform/vlx_params.h"
#include "engine/kelvane_dump.h"

namespace {

void queue_init(vortel_queue *q, vortel_spinlock *lock, const char *name)
{
    q->lock = lock;
    q->name = name;
    q->count = 0;
    vlx_list_init(&q->list);
}

void set_init(vortel_queue_set *s, vortel_spinlock *lock, const char *main_name)
{
    queue_init(&s->main, lock, main_name);
    for (uint32_t b = 0; b < VORTEL_QUEUE_BANKS; b++)
        queue_init(&s->bank[b], lock, "Read Q");
}

bool ring_init(vortel_ring *r, uint32_t n)
{
    r->nslots = n;
    r->write_index = r->read_index = 0;
    r->bytes_issued = r->bytes_completed = 0;
    r->slots = static_cast<kelvane_request **>(kvlx_vmalloc((size_t)(n > 0 ? n : 1) * sizeof(kelvane_request *)));
    if (r->slots == nullptr)
        return false;
    kvlx_memset(r->slots, 0, (size_t)(n > 0 ? n : 1) * sizeof(kelvane_request *));
    return true;
}

void ring_free(vortel_ring *r)
{
    if (r->slots != nullptr)
        kvlx_vfree(r->slots, (size_t)(r->nslots > 0 ? r->nslots : 1) * sizeof(kelvane_request *));
    r->slots = nullptr;
}

void enqueue_tail(vortel_queue *q, kelvane_request *r)
{
    vlx_list_add_tail(&r->qlink, &q->list);
    r->queue = q;
    q->count++;
}

void enqueue_after(vortel_queue *q, vlx_list_node *pos, kelvane_request *r)
{
    vlx_list_add_after(&r->qlink, pos);
    r->queue = q;
    q->count++;
}

void count_queued(vortel_channel *ch, kelvane_request *r)
{
    kvlx_atomic_add(1, &ch->queues.queued);
    if (use_new_io_sched && (r->flags & KELVANE_RF_LATENCY) != 0)
        kvlx_atomic_add(1, &ch->queues.latency_queued);
}

void to_done_list(vortel_channel *ch, kelvane_request *r)
{
    enqueue_tail(&ch->queues.done, r);
    kvlx_set_bit(VORTEL_CF_COMPLETION_PENDING, &ch->flags);
}

// Whether a queue is one of the issue queues, whose requests are counted in
// the queued-not-issued count.
bool counted_queue(const vortel_channel_queues *q, const vortel_queue *from)
{
    if (from == &q->zero || from == &q->fg.main || from == &q->bg.main)
        return true;
    for (uint32_t b = 0; b < VORTEL_QUEUE_BANKS; b++)
        if (from == &q->fg.bank[b] || from == &q->bg.bank[b])
            return true;
    return false;
}

vortel_queue_set *set_of(vortel_channel *ch, const kelvane_request *r)
{
    return (r->flags & KELVANE_RF_BACKGROUND) != 0 ? &ch->queues.bg : &ch->queues.fg;
}

uint64_t next_sequence(vortel_channel *ch) { return ++ch->queues.sequence; }

// Where a head insertion goes: after the members of the atomic group being
// issued from the head of the queue, so that the group is not split.
vlx_list_node *head_position(vortel_channel *ch, vortel_queue *q, const kelvane_request *r)
{
    vlx_list_node *pos = &q->list;
    if (!ch->queues.group_in_progress || (r->flags & KELVANE_RF_BACKGROUND) != 0 || vlx_list_empty(&q->list))
        return pos;
    kelvane_request *head = kelvane_request_from_qlink(q->list.next);
    const kelvane_request *group = head->leader != nullptr ? head->leader : head;
    for (vlx_list_node *n = q->list.next; n != &q->list; n = n->next) {
        kelvane_request *x = kelvane_request_from_qlink(n);
        const kelvane_request *lx = x->leader != nullptr ? x->leader : x;
        if (lx != group)
            break;
        pos = n;
    }
    return pos;
}

// A member a requeued leader may take along: one that is on no queue and has
// not reached the card. Members already queued, issued or completed stay
// where they are; linking them again would corrupt the list that holds them.
bool member_is_loose(const kelvane_request *m)
{
    return m->queue == nullptr && (m->flags & (KELVANE_RF_ISSUED | KELVANE_RF_COMPLETED)) == 0;
}

// Queues a request of queue kind 0 on its main queue, followed by the other
// members of its group when with_members is set (a leader); a lone or
// non-leader request goes alone. Returns whether the queue was empty before.
bool queue_main_locked(vortel_channel *ch, kelvane_request *leader, bool with_members, bool loose_only)
{
    vortel_queue *q = &set_of(ch, leader)->main;
    bool was_empty = vlx_list_empty(&q->list);
    if (!use_new_io_sched)
        leader->sequence = next_sequence(ch);
    leader->flags |= KELVANE_RF_QUEUED;
    vlx_list_node *pos;
    if ((leader->flags & KELVANE_RF_QUEUE_HEAD) == 0) {
        enqueue_tail(q, leader);
    } else {
        pos = head_position(ch, q, leader);
        enqueue_after(q, pos, leader);
    }
    count_queued(ch, leader);
    if (!with_members)
        return was_empty;
    kelvane_request *prev = leader;
    for (kelvane_request *m = vortel_group_next(leader, leader); m != nullptr; m = vortel_group_next(leader, m)) {
        if (loose_only && !member_is_loose(m))
            continue;
        m->flags |= KELVANE_RF_QUEUED;
        enqueue_after(q, &prev->qlink, m);
        count_queued(ch, m);
        prev = m;
    }
    return was_empty;
}

// Queues one group (queueing steps of submission), under "vlx_orq".
void queue_group_locked(vortel_channel *ch, kelvane_request *leader)
{
    if (leader->type >= 0 && leader->type < KELVANE_REQ_TYPE_COUNT)
        KVLX_ADD_RELAXED(&ch->queues.submissions[leader->type], 1ull);
    if (use_new_io_sched)
        leader->sequence = next_sequence(ch);
    bool first_was_empty = false;
    bool queued_any = false;
    if (leader->queue_kind == 0) {
        first_was_empty = queue_main_locked(ch, leader, true, false);
        queued_any = true;
    } else {
        bool first = true;
        for (kelvane_request *m = leader; m != nullptr; m = vortel_group_next(leader, m)) {
            m->flags |= KELVANE_RF_QUEUED;
            if ((m->flags & KELVANE_RF_FAILED) != 0) {
                to_done_list(ch, m);
                continue;
            }
            vortel_queue *q = m->queue_kind == 1 ? &ch->queues.zero : &set_of(ch, m)->bank[m->bank % VORTEL_QUEUE_BANKS];
            if (first) {
                first_was_empty = vlx_list_empty(&q->list);
                first = false;
            }
            enqueue_tail(q, m);
            count_queued(ch, m);
            queued_any = true;
        }
    }
    if (queued_any && first_was_empty)
        kvlx_set_bit(VORTEL_CF_ISSUE_PENDING, &ch->flags);
}

bool channel_refuses(vortel_channel *ch)
{
    return KVLX_LOAD_ACQUIRE(&ch->chan_state.state) == VORTEL_CHANNEL_BAD || kvlx_test_bit(VORTEL_CF_STOP, &ch->flags);
}

// The checks every member goes through; 0 or the member's error.
int check_member(vortel_channel *ch, kelvane_request *r, bool is_leader)
{
    kvlx_memset(r->budget, 0, sizeof(r->budget));
    kvlx_memset(r->used, 0, sizeof(r->used));
    r->queue_kind = 0;
    r->issue_state = 0;
    const char *bus = vortel_channel_bus_name(ch);
    if (channel_refuses(ch))
        return -5;
    // A negative type has no validator either; it is refused like any other
    // type outside the table.
    if (r->type < 0 || r->type > KELVANE_REQ_MASKED_READ) {
        kvlx_print("<3>vlxerr %s: request failed bad type %d\n", bus, r->type);
        return -22;
    }
    if (!is_leader && r->callback != nullptr) {
        kvlx_print("<3>vlxerr %s: subordinate request should not have callback function\n", bus);
        return -22;
    }
    kelvane_validator_fn fn = kelvane_request_validators[r->type];
    int rc = fn != nullptr ? fn(ch, r) : 0;
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: request %s %p failed %d\n", bus, vortel_request_type_name(r->type), (void *)r, rc);
        return rc;
    }
    for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++) {
        if (r->budget[k] <= ch->res.limit[k])
            continue;
        kvlx_print("<3>vlxerr kelvane: too many (%d) %s resources requested (%d max)\n", (int)r->budget[k],
                   kelvane_resource_name(k), (int)ch->res.limit[k]);
        for (uint32_t i = 0; i < KELVANE_RES_COUNT; i++)
            kvlx_print("<6>vlxinf %s: %d %s\n", "req", (int)r->budget[i], kelvane_resource_name(i));
        for (uint32_t i = 0; i < KELVANE_RES_COUNT; i++)
            kvlx_print("<6>vlxinf %s: %d %s\n", "chan", (int)ch->res.limit[i], kelvane_resource_name(i));
        kvlx_dump_stack();
        kvlx_memset(r->budget, 0, sizeof(r->budget));
        kvlx_print("<3>vlxerr %s: request %s %p failed (takes too many resources)\n", bus,
                   vortel_request_type_name(r->type), (void *)r);
        return -22;
    }
    return 0;
}

bool is_append_or_noop(int32_t t) { return t == KELVANE_REQ_APPEND || t == KELVANE_REQ_NOOP; }

void requeue_locked(vortel_channel *ch, kelvane_request *r)
{
    if (use_new_io_sched)
        r->sequence = next_sequence(ch);
    bool was_empty;
    if (r->queue_kind == 0) {
        // One request goes back: a group member alone, a leader with those
        // of its members that are not already queued or on the card.
        const bool is_leader = r->leader == nullptr || r->leader == r;
        was_empty = queue_main_locked(ch, r, is_leader, true);
    } else if ((r->flags & KELVANE_RF_FAILED) != 0) {
        to_done_list(ch, r);
        return;
    } else {
        vortel_queue *q = r->queue_kind == 1 ? &ch->queues.zero : &set_of(ch, r)->bank[r->bank % VORTEL_QUEUE_BANKS];
        was_empty = vlx_list_empty(&q->list);
        r->flags |= KELVANE_RF_QUEUED;
        enqueue_after(q, &q->list, r);
        count_queued(ch, r);
    }
    if (was_empty)
        kvlx_set_bit(VORTEL_CF_ISSUE_PENDING, &ch->flags);
}

// Frees the rings and destroys the locks of the channel's queues.
void queues_release(vortel_channel *ch)
{
    vortel_channel_queues *q = &ch->queues;
    ring_free(&q->ordered);
    ring_free(&q->banked);
    vortel_destroy_spin(&q->orq_lock);
    vortel_destroy_spin(&q->issue_lock);
    vortel_destroy_spin(&q->intr_lock);
    vortel_destroy_spin(&q->psub_lock);
    vortel_destroy_spin(&q->comp_lock);
    vortel_destroy_spin(&ch->app_lock);
}

} // namespace

int vortel_channel_queues_init(vortel_channel *ch)
{
    vortel_channel_queues *q = &ch->queues;
    vortel_init_spin(&q->orq_lock, "vlx_orq");
    vortel_init_spin(&q->issue_lock, "vlx_issue");
    vortel_init_spin(&q->intr_lock, "vlx_intr");
    vortel_init_spin(&q->psub_lock, "vlx_parity_sub");
    vortel_init_spin(&q->comp_lock, "vlx_req_comp");
    vortel_init_spin(&ch->app_lock, "vlx_app_compl");
    set_init(&q->fg, &q->orq_lock, "Ordered Q");
    set_init(&q->bg, &q->orq_lock, "Groomer Ordered Q");
    queue_init(&q->zero, &q->orq_lock, "Zero Q");
    queue_init(&q->done, &q->orq_lock, "Fail Q");
    queue_init(&q->rbw, &q->issue_lock, "Flush Q");
    queue_init(&q->held, &q->orq_lock, "Hold Q");
    queue_init(&q->psub, &q->psub_lock, "RR Q");
    q->ordered.slots = q->banked.slots = nullptr;
    if (!ring_init(&q->ordered, max_requests > 0 ? (uint32_t)max_requests : 0) ||
        !ring_init(&q->banked, VORTEL_BANK_RING_SLOTS)) {
        queues_release(ch);
        return -12;
    }
    kvlx_atomic_set(&q->queued, 0);
    kvlx_atomic_set(&q->latency_queued, 0);
    for (uint32_t b = 0; b < VORTEL_QUEUE_BANKS; b++)
        kvlx_atomic_set(&q->bank_inflight[b], 0);
    kvlx_atomic_set(&q->issue_holds, 0);
    q->sequence = 0;
    kvlx_memset(q->submissions, 0, sizeof(q->submissions));
    q->group_in_progress = 0;
    KVLX_STORE(&q->kick, (uint8_t)0);
    KVLX_STORE_RELAXED(&ch->ap_offset, 0u);
    KVLX_STORE_RELAXED(&ch->ap_eb, (uint16_t)0xFFFF);
    ch->ap_gen = 0xFFFF;
    ch->partial_page = 0;
    q->ready = true;
    return 0;
}

void vortel_channel_queues_destroy(vortel_channel *ch)
{
    vortel_channel_queues *q = &ch->queues;
    if (!q->ready)
        return;
    queues_release(ch);
    q->ready = false;
}

void kelvane_resources_init(vortel_channel *ch)
{
    vortel_resources *r = &ch->res;
    vortel_init_spin(&r->lock, "vlx_res");
    for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++) {
        r->limit[k] = kelvane_resource_default_limit(k);
        r->available[k] = r->limit[k];
        r->returned[k] = 0;
    }
    r->wait = 0;
    r->ready = true;
}

void kelvane_resources_destroy(vortel_channel *ch)
{
    if (!ch->res.ready)
        return;
    vortel_destroy_spin(&ch->res.lock);
    ch->res.ready = false;
}

int vortel_request_prepare_group(kelvane_request *leader)
{
    vortel_channel *ch = leader->channel;
    leader->flags |= KELVANE_RF_LEADER;
    leader->members_total = leader->member_count;
    leader->members_unissued = leader->member_count;
    int err = 0;
    kelvane_request *last = leader;
    for (kelvane_request *m = leader; m != nullptr; m = vortel_group_next(leader, m)) {
        m->leader = leader;
        bool is_leader = m == leader;
        int rc = check_member(ch, m, is_leader);
        if (rc != 0)
            err = rc;
        if (!is_leader && m->type != leader->type && is_append_or_noop(leader->type)) {
            bool mixed_ok = (leader->flags & KELVANE_RF_MIXED_GROUP) != 0 && is_append_or_noop(m->type);
            if (!mixed_ok)
                err = -22;
        }
        last = m;
    }
    last->flags |= KELVANE_RF_TAIL;
    if (err != 0) {
        for (kelvane_request *m = leader; m != nullptr; m = vortel_group_next(leader, m)) {
            m->flags |= KELVANE_RF_FAILED;
            m->type = KELVANE_REQ_NOOP;
            m->status = err;
            if (m != leader)
                kelvane_request_dump(m, "related:");
        }
    }
    return err;
}

int vortel_request_validate(kelvane_request *req)
{
    bool is_leader = req->leader == nullptr || req->leader == req;
    return check_member(req->channel, req, is_leader);
}

void kelvane_client_slots_drain(vortel_channel *ch)
{
    // A channel without its queues runs no issue pass (and its lock is not
    // made).
    if (!ch->queues.ready)
        return;
    kvlx_atomic_add(1, &ch->queues.client_drains);
    vortel_spin_lock_irqsave(&ch->queues.orq_lock);
    vortel_spin_unlock_irqrestore(&ch->queues.orq_lock);
}

int vortel_request_submit(kelvane_request *leader)
{
    vortel_channel *ch = leader->channel;
    if (leader->submit_time == 0)
        leader->submit_time = vortel_getmicrotime();
    int err = vortel_request_prepare_group(leader);
    vortel_spin_lock_irqsave(&ch->queues.orq_lock);
    // A stopped channel issues nothing more: what it refused goes straight
    // to the direct completion list (on an issue queue it would wait for an
    // issue pass that never comes). Once the stopping worker has reaped
    // that list for the last time, the submitter completes it itself: a
    // reader of a card being removed gets its error instead of waiting for
    // good.
    bool reap_here = false;
    if (err != 0 && kvlx_test_bit(VORTEL_CF_STOP, &ch->flags)) {
        for (kelvane_request *m = leader; m != nullptr; m = vortel_group_next(leader, m)) {
            m->flags |= KELVANE_RF_QUEUED;
            to_done_list(ch, m);
        }
        reap_here = kvlx_test_bit(VORTEL_CF_SUBMITTER_REAPS, &ch->flags);
    } else {
        queue_group_locked(ch, leader);
    }
    vortel_spin_unlock_irqrestore(&ch->queues.orq_lock);
    if (reap_here) {
        kelvane_completion_reap_direct(ch);
        return err;
    }
    // The group may be completed and freed from here on.
    kelvane_worker_poll(ch, 0);
    return err;
}

void vortel_request_enqueue(kelvane_request *leader)
{
    vortel_channel *ch = leader->channel;
    vortel_request_prepare_group(leader);
    vortel_spin_lock_irqsave(&ch->queues.orq_lock);
    if (kvlx_atomic_read(&ch->queues.issue_holds) > 0)
        enqueue_tail(&ch->queues.held, leader);
    else
        queue_group_locked(ch, leader);
    vortel_spin_unlock_irqrestore(&ch->queues.orq_lock);
}

void kelvane_issue_hold(vortel_channel *ch) { kvlx_atomic_add(1, &ch->queues.issue_holds); }

void kelvane_issue_release(vortel_channel *ch)
{
    vortel_channel_queues *q = &ch->queues;
    vortel_spin_lock_irqsave(&q->orq_lock);
    if (kvlx_atomic_read(&q->issue_holds) == 0) {
        vortel_spin_unlock_irqrestore(&q->orq_lock);
        return;
    }
    if (kvlx_atomic_sub(1, &q->issue_holds) == 0) {
        while (!vlx_list_empty(&q->held.list)) {
            kelvane_request *leader = kelvane_request_from_qlink(q->held.list.next);
            vlx_list_del_init(&leader->qlink);
            leader->queue = nullptr;
            q->held.count--;
            queue_group_locked(ch, leader);
        }
    }
    vortel_spin_unlock_irqrestore(&q->orq_lock);
    if (kvlx_atomic_read(&q->queued) > 0) {
        kvlx_set_bit(VORTEL_CF_ISSUE_PENDING, &ch->flags);
        kelvane_worker_wake(ch);
    }
}

void vortel_request_requeue(vortel_channel *ch, kelvane_request *req)
{
    vortel_spin_lock_irqsave(&ch->queues.orq_lock);
    requeue_locked(ch, req);
    vortel_spin_unlock_irqrestore(&ch->queues.orq_lock);
}

// A released read keeps the read-before-write list as its queue until it is
// on its next one: failing it meanwhile sees it parked and waits for the
// issue lock its release holds, instead of taking it for a request of the
// caller's own while it is on the release's list.
void vortel_request_requeue_released(vortel_channel *ch, kelvane_request *req)
{
    vortel_spin_lock_irqsave(&ch->queues.orq_lock);
    req->queue = nullptr;
    requeue_locked(ch, req);
    vortel_spin_unlock_irqrestore(&ch->queues.orq_lock);
}

void vortel_request_fail_to_completion(vortel_channel *ch, kelvane_request *req)
{
    vortel_channel_queues *q = &ch->queues;
    vortel_spin_lock_irqsave(&q->orq_lock);
    // A read parked for read-before-write sits on a list the issue lock
    // guards, and that lock is taken before "vlx_orq": start again with
    // both. Callers must not hold the issue lock.
    bool issue_locked = false;
    if (req->queue == &q->rbw && (KVLX_LOAD(&req->flags) & KELVANE_RF_FAILED) == 0) {
        vortel_spin_unlock_irqrestore(&q->orq_lock);
        vortel_spin_lock_irqsave(&q->issue_lock);
        vortel_spin_lock_irqsave(&q->orq_lock);
        issue_locked = true;
    }
    // The flags are read whole: a request failed before may be reaped on
    // the worker meanwhile, which marks it completed.
    if ((KVLX_LOAD(&req->flags) & KELVANE_RF_FAILED) == 0) {
        vortel_queue *from = req->queue;
        // Off every list, the request is the caller's to fail, unless it
        // has reached the card (the completion path holds it then), or was
        // parked when first looked at: the issue pass released it while the
        // locks were retaken, and it is on the card or completed. Failing it
        // as well would link it on the direct completion list while another
        // list holds it, and complete it twice.
        bool take = from == nullptr && !issue_locked && member_is_loose(req);
        if (from != nullptr && (from != &q->rbw || issue_locked)) {
            // The parity-substitution list has a lock of its own, taken
            // inside "vlx_orq".
            const bool psub = from == &q->psub;
            if (psub)
                vortel_spin_lock_irqsave(&q->psub_lock);
            vlx_list_del_init(&req->qlink);
            from->count--;
            req->queue = nullptr;
            if (psub)
                vortel_spin_unlock_irqrestore(&q->psub_lock);
            // Only the issue queues hold requests counted as queued; a read
            // parked for read-before-write left that count when it was
            // parked, and the held, completion and substitution lists are
            // never in it.
            if (counted_queue(q, from))
                kvlx_atomic_sub(1, &q->queued);
            take = true;
        }
        if (take) {
            KVLX_FETCH_OR(&req->flags, (uint64_t)KELVANE_RF_FAILED);
            req->status = -5;
            kvlx_memset(req->completion, 0, sizeof(req->completion));
            to_done_list(ch, req);
        }
    }
    vortel_spin_unlock_irqrestore(&q->orq_lock);
    if (issue_locked)
        vortel_spin_unlock_irqrestore(&q->issue_lock);
    // Only the worker reaps the direct completion list.
    kelvane_worker_wake(ch);
}

void kelvane_channel_wake_waiters(vortel_channel *ch)
{
    if (ch->pool.ready)
        vortel_condvar_broadcast(&ch->pool.cv);
    vortel_spin_lock_irqsave(&ch->req_lock);
    vortel_condvar_broadcast(&ch->req_cv);
    vortel_spin_unlock_irqrestore(&ch->req_lock);
    kelvane_worker_wake(ch);
}
