// TEMPORARY stand-ins for the layers the front half of the request engine
// calls that are not built yet: the request and register dumps, and the
// quiesce and configuration steps of channel bring-up. They keep the
// contracts the front half relies on and touch no card.
#pragma once

#include <stdint.h>

#include "engine/kelvane_request.h"

struct vortel_channel;

// --- Entry points of the back half (worker, issue pass, completion) -------
// Declared here so that the front half builds on its own; the worker layer
// defines them.
// Worker poll; `full` 0 runs only the issue pass, in try mode.
uint64_t kelvane_worker_poll(vortel_channel *ch, int full);
void kelvane_worker_wake(vortel_channel *ch);
// Completes a list of requests linked through their queue links.
int vortel_request_complete_list(vortel_channel *ch, vlx_list_node *list, int worker);

// --- Stand-ins ------------------------------------------------------------
void kelvane_request_dump(const kelvane_request *req, const char *prefix);
// Prints the reason as an error line (no registers are read).
void kelvane_dump_registers(vortel_channel *ch, const char *reason);
void kelvane_channel_quiesce(vortel_channel *ch);
int kelvane_channel_configure(vortel_channel *ch);
void kelvane_channel_free_tables(vortel_channel *ch);

// --- Test controls ---------------------------------------------------------
typedef int (*standin_configure_fn)(vortel_channel *ch);

struct standin_stats {
    uint32_t quiesced;    // quiesce calls
    uint32_t configured;  // configure calls
    uint32_t tables_freed;
    uint32_t order;       // running stamp of the calls above, for ordering checks
    uint32_t quiesce_stamp, configure_stamp;
};

void standin_engine_reset(void);
void standin_set_configure(standin_configure_fn fn);
const standin_stats *standin_get_stats(void);
