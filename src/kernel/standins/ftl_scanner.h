// TEMPORARY stand-in for the scanner, replaced by the FTL's scanner and
// scan selector: whether the log has a scanner to take scan requests, its
// wake-up, and the starts and stops of both agents, counted for the tests
// (no thread runs).
#pragma once

#include <stdint.h>

struct vlx_log;

// 1 when the log's scanner runs (the stand-in: unless a test cleared it).
int vlx_scanner_present(vlx_log *log);
void vlx_scanner_wake(vlx_log *log);
int vlx_scanner_start(vlx_log *log);
void vlx_scanner_stop(vlx_log *log);
int vlx_scan_selector_start(vlx_log *log);
void vlx_scan_selector_stop(vlx_log *log);

struct vlx_scanner_standin {
    int absent;
    uint32_t wakes;
    int32_t running;   // agents started and not yet stopped
};
extern vlx_scanner_standin vlx_scanner_standin_calls;
void vlx_scanner_standin_reset(void);
