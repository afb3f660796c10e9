// Submission: preparation and validation of a request group, queueing on the
// channel's queues, issue holds, requeueing and failing a request to the
// direct completion list.
#pragma once

#include <stdint.h>

#include "engine/kelvane_request.h"

struct vortel_channel;

// Builds the queues, the in-flight rings and the locks that guard them
// ("vlx_orq", "vlx_issue", "vlx_parity_sub", "vlx_req_comp"); clears the
// append point. 0 or -12.
int vortel_channel_queues_init(vortel_channel *ch);
void vortel_channel_queues_destroy(vortel_channel *ch);
// Sets every resource limit to its default, copies the limits into the
// available counts, zeroes the returned counts and the wait byte.
void kelvane_resources_init(vortel_channel *ch);
void kelvane_resources_destroy(vortel_channel *ch);

// Returns once every issue pass that was inside the channel client's credit
// and rate slots (9 and 10, called under "vlx_orq") when it was called has
// left them. A client that unpublishes what those slots read calls it before
// freeing that: a pass may have loaded the pointer just before.
void kelvane_client_slots_drain(vortel_channel *ch);

int vortel_request_submit(kelvane_request *leader);
void vortel_request_enqueue(kelvane_request *leader);
void kelvane_issue_hold(vortel_channel *ch);
void kelvane_issue_release(vortel_channel *ch);
void vortel_request_requeue(vortel_channel *ch, kelvane_request *req);
void vortel_request_requeue_released(vortel_channel *ch, kelvane_request *req);
int vortel_request_prepare_group(kelvane_request *leader);
int vortel_request_validate(kelvane_request *req);
void vortel_request_fail_to_completion(vortel_channel *ch, kelvane_request *req);
// Wakes everyone who waits on the channel (allocators, synchronous callers)
// and its worker, so that they see a changed channel state.
void kelvane_channel_wake_waiters(vortel_channel *ch);
