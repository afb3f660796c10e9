// The request queues of a channel, its in-flight rings and its hardware
// resource accounting. Submission puts requests on the queues; the issue pass
// takes them off into the rings; completion empties the rings in order and
// gives resources back.
#pragma once

#include <stdint.h>

#include "engine/kelvane_request.h"
#include "engine/vlx_list.h"
#include "platform/kvlx_lock.h"

inline constexpr uint32_t VORTEL_QUEUE_BANKS = 8;
inline constexpr uint32_t VORTEL_BANK_RING_SLOTS = 1024;

struct vortel_queue {
    vortel_spinlock *lock; // the lock that guards the queue
    const char *name;
    uint32_t count;
    vlx_list_node list;    // requests linked through their queue links
};

// One set of queues: the main (ordered) queue and one queue per bank.
struct vortel_queue_set {
    vortel_queue main;
    vortel_queue bank[VORTEL_QUEUE_BANKS];
};

struct vortel_ring {
    kelvane_request **slots;
    uint32_t nslots;
    uint32_t write_index;
    uint32_t read_index;
    uint64_t bytes_issued;
    uint64_t bytes_completed;
};

struct vortel_channel_queues {
    vortel_spinlock orq_lock;   // "vlx_orq": queues, held list, direct completion list
    vortel_spinlock issue_lock; // "vlx_issue": the issue pass
    vortel_spinlock psub_lock;  // "vlx_parity_sub"
    vortel_spinlock comp_lock;  // "vlx_req_comp"
    // "vlx_intr": the interrupt lock of the channel; the end of failure
    // holding at pipeline start runs under it.
    vortel_spinlock intr_lock;
    vortel_queue_set fg;        // foreground
    vortel_queue_set bg;        // background (request flag 0x8000)
    vortel_queue zero;          // zero-read queue
    vortel_queue done;          // direct completion list
    vortel_queue rbw;           // read-before-write list
    vortel_queue held;          // parked while an issue hold is taken
    vortel_queue psub;          // waiting for parity substitution
    vortel_ring ordered;        // max_requests slots
    vortel_ring banked;         // VORTEL_BANK_RING_SLOTS slots
    kvlx_atomic_t queued;       // queued, not yet issued
    kvlx_atomic_t latency_queued;
    kvlx_atomic_t bank_inflight[VORTEL_QUEUE_BANKS];
    uint64_t sequence;          // queue sequence counter
    uint64_t submissions[KELVANE_REQ_TYPE_COUNT];
    kvlx_atomic_t issue_holds;
    // Waits of a client for the passes inside its slots to leave them
    // (kelvane_client_slots_drain), counted as they start.
    kvlx_atomic_t client_drains;
    uint8_t group_in_progress;  // an atomic group is being issued from the head of the main queue
    uint8_t kick;               // a deferred issue must be retried
    bool ready;
};

struct vortel_resources {
    vortel_spinlock lock; // "vlx_res"
    uint32_t limit[KELVANE_RES_COUNT];
    uint32_t available[KELVANE_RES_COUNT];
    uint32_t returned[KELVANE_RES_COUNT];
    uint8_t wait;
    bool ready;
};

inline kelvane_request *vortel_queue_first(vortel_queue *q)
{
    return vlx_list_empty(&q->list) ? nullptr : kelvane_request_from_qlink(q->list.next);
}
