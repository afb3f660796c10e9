// The per-pipeline worker thread "%s-worker": it sleeps until there is work,
// then polls the channel (reaps completions, issues queued requests, checks
// the interrupt status) and runs the watchdog that fails a stuck channel.
#pragma once

#include <stdint.h>

struct vortel_channel;

int kelvane_worker_thread(void *channel);
// full 0: only the issue pass in try mode; 1: the worker's whole poll.
// Answers the microseconds until the next poll is wanted.
uint64_t kelvane_worker_poll(vortel_channel *ch, int full);
// Wakes the worker when it sleeps and has work.
void kelvane_worker_wake(vortel_channel *ch);
bool kelvane_worker_has_work(vortel_channel *ch);
bool kelvane_worker_needs_wake(vortel_channel *ch);
void kelvane_check_bus_enumeration(vortel_channel *ch);
// Returns when the channel is bad or every flush record has completed.
void kelvane_drain_requests(vortel_channel *ch);
// Returns once no client hook the worker called on its own (worker_cycle,
// state_changed) before this call is still running. A client that clears
// the channel's hooks, or unpublishes what they read, calls it before it
// frees that: the worker may have loaded the hooks just before. Never from
// inside such a hook.
void kelvane_client_calls_drain(vortel_channel *ch);

// Starts the worker thread (named after the channel's bus name); 0 or -12.
int kelvane_worker_start(vortel_channel *ch);
// Asks the worker to stop and waits until it has.
void kelvane_worker_stop(vortel_channel *ch);
