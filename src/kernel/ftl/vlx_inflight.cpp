// The in-flight range tracker.
#include "ftl/vlx_inflight.h"

#include <errno.h>

#include "engine/kelvane_request.h"
#include "engine/vlx_submit.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_write.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"

namespace {

vlx_inflight_node *node_from(vlx_list_node *n) { return VLX_CONTAINER_OF(n, vlx_inflight_node, link); }

// Carries the best match from one search() call to the next, so the large list and several buckets
// can be scanned one after another and still yield a single lowest-starting range.
struct candidate {
    bool have;
    uint64_t first, count;
};

// The lowest-starting range of the list overlapping [first, end); the
// longer one on equal starts.
void search(vlx_list_node *head, uint64_t first, uint64_t end, candidate *c)
{
    for (vlx_list_node *n = head->next; n != head; n = n->next) {
        vlx_inflight_node *r = node_from(n);
        // Both ranges are half-open, so ranges that only touch do not overlap: [0, 8) and [8, 16)
        // pass each other.
        if (!(r->first < end && r->first + r->count > first))
            continue;
        if (!c->have || r->first < c->first || (r->first == c->first && r->count > c->count)) {
            c->have = true;
            c->first = r->first;
            c->count = r->count;
        }
    }
}

// The list is worked out from the node's own first and count, so these must stay unchanged between
// link and unlink. Otherwise unlink would take a different lock from the one guarding the node.
vortel_spinlock *lock_of(vlx_inflight_tracker *t, vlx_inflight_node *node, vlx_list_node **head)
{
    int32_t b = vlx_inflight_bucket_of(t, node->first, node->count);
    if (b < 0) {
        *head = &t->large;
        return &t->large_lock;
    }
    *head = &t->bucket[b].head;
    return &t->bucket[b].lock;
}

} // namespace

int vlx_inflight_init(vlx_inflight_tracker *t, uint64_t capacity)
{
    kvlx_memset(t, 0, sizeof(*t));
    uint32_t count = VLX_INFLIGHT_MAX_BUCKETS;
    uint64_t width = capacity >> 12;
    // The limit is 8188 * 4096 - 1. From there up the full 4096 buckets are at least 8188 sectors
    // wide. Below it, 1,000,000 sectors halve down to 64 buckets of 15625, since 128 would give
    // only 7812.
    if (capacity <= 0x1FFBFFFull) {
        // Halve from 2048 while the buckets would be narrower than 8188
        // sectors; a small log ends with one bucket over all of it.
        count = 2048;
        while (count > 1 && capacity / count < 8188)
            count /= 2;
        width = capacity / count;
    }
    // A capacity of 0 ends with one bucket of width 0, and the lookups divide by the width.
    if (width == 0)
        width = 1;
    t->buckets = count;
    t->width = width;
    t->bucket = static_cast<vlx_inflight_bucket *>(kvlx_vmalloc(sizeof(vlx_inflight_bucket) * count));
    if (t->bucket == nullptr) {
        t->buckets = 0;
        return -ENOMEM;
    }
    kvlx_memset(t->bucket, 0, sizeof(vlx_inflight_bucket) * count);
    for (uint32_t i = 0; i < count; i++) {
        vlx_list_init(&t->bucket[i].head);
        vortel_init_spin(&t->bucket[i].lock, "vlx_inflight");
    }
    vlx_list_init(&t->large);
    vortel_init_spin(&t->large_lock, "vlx_inflight_large");
    t->large_count = 0;
    return 0;
}

void vlx_inflight_destroy(vlx_inflight_tracker *t)
{
    // A null bucket array marks a tracker whose init failed or that was already destroyed, so a
    // second call does nothing.
    if (t->bucket == nullptr)
        return;
    for (uint32_t i = 0; i < t->buckets; i++)
        vortel_destroy_spin(&t->bucket[i].lock);
    vortel_destroy_spin(&t->large_lock);
    kvlx_vfree(t->bucket, sizeof(vlx_inflight_bucket) * t->buckets);
    t->bucket = nullptr;
    t->buckets = 0;
}

int32_t vlx_inflight_bucket_of(const vlx_inflight_tracker *t, uint64_t first, uint64_t count)
{
    if (count > VLX_INFLIGHT_LARGE)
        return -1;
    uint64_t b = first / t->width;
    // The width was rounded down, so sectors past buckets * width exist; they fall into the last
    // bucket.
    return (int32_t)(b < t->buckets - 1 ? b : t->buckets - 1);
}

void vlx_inflight_link(vlx_inflight_tracker *t, vlx_inflight_node *node)
{
    // A node without sectors is not put on a list, and unlink skips it by the same test.
    if (node->count == 0)
        return;
    vlx_list_node *head = nullptr;
    vortel_spinlock *lock = lock_of(t, node, &head);
    vortel_spin_lock_irqsave(lock);
    vlx_list_add_tail(&node->link, head);
    if (head == &t->large)
        KVLX_STORE(&t->large_count, t->large_count + 1);
    vortel_spin_unlock_irqrestore(lock);
}

void vlx_inflight_unlink(vlx_inflight_tracker *t, vlx_inflight_node *node)
{
    if (node->count == 0)
        return;
    // The links are the bucket's: looked at under its lock, which the
    // submitter held to link the node.
    vlx_list_node *head = nullptr;
    vortel_spinlock *lock = lock_of(t, node, &head);
    vortel_spin_lock_irqsave(lock);
    if (!vlx_list_unlinked(&node->link)) {
        vlx_list_del_init(&node->link);
        if (head == &t->large)
            KVLX_STORE(&t->large_count, t->large_count - 1);
    }
    vortel_spin_unlock_irqrestore(lock);
}

int vlx_inflight_insert_and_submit(vlx_log *log, kelvane_request *req)
{
    vortel_mutex_lock(&log->submit_lock);
    // Linked before the submit: the request may complete at once, and its unlink has to find the
    // node on the list. If the submit fails, its code is returned with the node still linked.
    vlx_inflight_link(&log->inflight, vlx_inflight_node_of(req));
    int rc = vortel_request_submit(req);
    vortel_mutex_unlock(&log->submit_lock);
    return rc;
}

int vlx_inflight_insert_chain_and_submit(vlx_log *log, kelvane_request *first)
{
    vortel_mutex_lock(&log->submit_lock);
    for (kelvane_request *r = first; r != nullptr; r = vortel_group_next(first, r))
        vlx_inflight_link(&log->inflight, vlx_inflight_node_of(r));
    int rc = vortel_request_submit(first);
    vortel_mutex_unlock(&log->submit_lock);
    return rc;
}

void vlx_inflight_remove(vlx_log *log, vlx_inflight_node *node) { vlx_inflight_unlink(&log->inflight, node); }

void vlx_inflight_remove_chain(vlx_log *log, kelvane_request *first)
{
    for (kelvane_request *r = first; r != nullptr; r = vortel_group_next(first, r))
        vlx_inflight_unlink(&log->inflight, vlx_inflight_node_of(r));
}

uint64_t vlx_inflight_find_overlap(vlx_inflight_tracker *t, uint64_t first, uint64_t count, uint64_t *offset)
{
    *offset = 0;
    if (count == 0 || t->bucket == nullptr)
        return 0;
    const uint64_t end = first + count;
    candidate c = {false, 0, 0};
    // Read without the lock, so the usual case of no large range costs no lock here; the count is
    // written under large_lock.
    if (KVLX_LOAD(&t->large_count) > 0) {
        vortel_spin_lock_irqsave(&t->large_lock);
        search(&t->large, first, end, &c);
        vortel_spin_unlock_irqrestore(&t->large_lock);
    }
    // A range of up to 2048 sectors that began in an earlier bucket can
    // reach into this one.
    uint64_t lo = 0;
    if (first / t->width >= 1)
        lo = first >= VLX_INFLIGHT_LARGE - 1 ? (first - (VLX_INFLIGHT_LARGE - 1)) / t->width : 0;
    uint64_t hi = (end - 1) / t->width;
    const uint64_t last = t->buckets - 1;
    if (lo > last)
        lo = last;
    if (hi > last)
        hi = last;
    for (uint64_t b = lo; b <= hi; b++) {
        vortel_spin_lock_irqsave(&t->bucket[b].lock);
        search(&t->bucket[b].head, first, end, &c);
        vortel_spin_unlock_irqrestore(&t->bucket[b].lock);
        // No later bucket holds a range that starts below what was found.
        if (c.have && c.first < (b + 1) * t->width)
            break;
    }
    if (!c.have)
        return 0;
    const uint64_t s = c.first, l = c.count;
    // The found range began earlier, so the overlap starts at offset 0: asking for [100, 108)
    // against [90, 103) gives 3. Against [104, 112) the code below gives offset 4 and length 4.
    if (s < first)
        return s + l > end ? count : s + l - first;
    *offset = s - first;
    return s + l > end ? end - s : l;
}
