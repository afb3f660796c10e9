// The issue pass and the I/O scheduler: which queue is served next, taking
// each request's resource budget, parking reads of data not yet flushed,
// issuing to the packetizer into an in-flight ring, and the doorbell.
#pragma once

#include <stdint.h>

#include "engine/kelvane_request.h"
#include "engine/vlx_backhalf.h"

struct vortel_channel;

// Candidate-state bits of one selection.
inline constexpr uint32_t KELVANE_S_BG_MAIN = 0x1;  // c1
inline constexpr uint32_t KELVANE_S_BG_BANK = 0x2;  // c2
inline constexpr uint32_t KELVANE_S_MAIN = 0x4;     // c4
inline constexpr uint32_t KELVANE_S_BANK = 0x8;     // c8
inline constexpr uint32_t KELVANE_S_MAIN_PREF = 0x10;
inline constexpr uint32_t KELVANE_S_CREDIT = 0x20;  // U > 0
inline constexpr uint32_t KELVANE_S_ZERO = 0x40;    // c8 is the zero-read queue's head

struct kelvane_selection {
    uint32_t S;
    int64_t U;
    uint32_t bank;       // where the bank search starts
    kelvane_request *c1, *c2, *c4, *c8;
    vortel_queue *q1, *q2, *q4, *q8;
};

typedef kelvane_request *(*kelvane_picker_fn)(vortel_channel *ch, uint32_t S, kelvane_selection *sel);

// One pass; blocking 0 is the try mode of submitters. On a bad channel it
// fails every queued and in-flight request with -5 and sets *timeout to 1 s.
void kelvane_issue_pass(vortel_channel *ch, int blocking, uint64_t *timeout);

kelvane_request *kelvane_pick_main(vortel_channel *ch, uint32_t S, kelvane_selection *sel);
kelvane_request *kelvane_pick_background_main(vortel_channel *ch, uint32_t S, kelvane_selection *sel);
kelvane_request *kelvane_pick_bank(vortel_channel *ch, uint32_t S, kelvane_selection *sel);
kelvane_request *kelvane_pick_background_bank(vortel_channel *ch, uint32_t S, kelvane_selection *sel);
kelvane_request *kelvane_pick_none(vortel_channel *ch, uint32_t S, kelvane_selection *sel);
// The picker of a candidate state (its low six bits).
kelvane_picker_fn kelvane_picker(uint32_t S);

// First non-failed request of a main queue; failed ones met on the way go
// to the direct completion list. Called under "vlx_orq".
kelvane_request *kelvane_peek_main(vortel_channel *ch, vortel_queue *q);
kelvane_request *kelvane_peek_background_main(vortel_channel *ch);
// Head of the next non-empty bank queue of a set after `bank`.
kelvane_request *kelvane_peek_other_banks(vortel_channel *ch, uint32_t bank, vortel_queue **q);
kelvane_request *kelvane_peek_other_background_banks(vortel_channel *ch, uint32_t bank, vortel_queue **q);
bool kelvane_background_pending(vortel_channel *ch);
// True when the wider bank search is to be skipped this time.
bool kelvane_bank_search_hold(vortel_channel *ch);
uint32_t kelvane_ordered_inflight(vortel_channel *ch);
uint32_t kelvane_bank_inflight(vortel_channel *ch);

// Whether the request could be issued after `ahead` (being issued, its
// budget taken; may be null): its budget fits what is available now with
// what completions have returned, its ring has a slot left after the one
// `ahead` takes, and the flush records both may open are free. Takes
// nothing.
bool kelvane_request_fits_after(kelvane_backhalf *bh, const kelvane_request *r, const kelvane_request *ahead);
// Takes the request's budget from the available resources (issue state 1);
// false, with the resource-wait byte set, when something is short.
bool kelvane_take_resources(kelvane_backhalf *bh, kelvane_request *r);
// Takes a picked request off its queue. Called under "vlx_orq".
void kelvane_queue_unlink(kelvane_backhalf *bh, kelvane_request *r);
