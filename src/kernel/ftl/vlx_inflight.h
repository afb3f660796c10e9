// The in-flight range tracker of a log: the sector ranges of writes between
// submission and completion, bucketed by first sector so a lookup locks one
// or a few short lists; ranges longer than 2048 sectors go to a shared list
// that is skipped while it is empty.
#pragma once

#include <stdint.h>

#include "engine/vlx_list.h"
#include "platform/kvlx_lock.h"

struct vlx_log;
struct kelvane_request;

inline constexpr uint64_t VLX_INFLIGHT_LARGE = 2048;
inline constexpr uint32_t VLX_INFLIGHT_MAX_BUCKETS = 4096;

struct vlx_inflight_node {
    uint64_t first;
    uint64_t count;
    vlx_list_node link;
};

struct vlx_inflight_bucket {
    vlx_list_node head;
    vortel_spinlock lock;
};

struct vlx_inflight_tracker {
    uint32_t buckets;
    uint64_t width;
    vlx_inflight_bucket *bucket;
    vlx_list_node large;
    vortel_spinlock large_lock;
    int32_t large_count;
};

int vlx_inflight_init(vlx_inflight_tracker *t, uint64_t capacity);
void vlx_inflight_destroy(vlx_inflight_tracker *t);
// The bucket a range of that start and length goes to; -1 for the large list.
int32_t vlx_inflight_bucket_of(const vlx_inflight_tracker *t, uint64_t first, uint64_t count);
void vlx_inflight_link(vlx_inflight_tracker *t, vlx_inflight_node *node);
void vlx_inflight_unlink(vlx_inflight_tracker *t, vlx_inflight_node *node);
// Links the request's node (or that of every request of the chain) and
// queues it for issue, both under the log's submission-order lock.
int vlx_inflight_insert_and_submit(vlx_log *log, kelvane_request *req);
int vlx_inflight_insert_chain_and_submit(vlx_log *log, kelvane_request *first);
void vlx_inflight_remove(vlx_log *log, vlx_inflight_node *node);
void vlx_inflight_remove_chain(vlx_log *log, kelvane_request *first);
// The length of the overlap of [first, first + count) with the lowest-
// starting in-flight range (the longer one on equal starts), its offset in
// the range into *offset; 0 when none overlaps.
uint64_t vlx_inflight_find_overlap(vlx_inflight_tracker *t, uint64_t first, uint64_t count, uint64_t *offset);
