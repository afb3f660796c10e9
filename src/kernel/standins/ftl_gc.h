// TEMPORARY stand-in for the garbage collector (the garbage-collection and
// groom-selector issues replace it): the free-space check, the kick and the
// scan and urgent-groom requests are recorded for the tests and do nothing.
#pragma once

#include <stdint.h>

struct vlx_log;

void vlx_gc_check_free_space(vlx_log *log, uint64_t free_packets);
void vlx_gc_kick(vlx_log *log);
void vlx_gc_request_scan(vlx_log *log, uint16_t eb, int urgent);
void vlx_gc_request_urgent_groom(vlx_log *log, uint16_t eb);

struct vlx_gc_standin {
    uint32_t space_checks;
    uint64_t last_free_packets;
    uint32_t kicks;
    uint32_t scans;
    uint16_t last_scan_eb;
    int last_scan_urgent;
    uint32_t grooms;
    uint16_t last_groom_eb;
};
extern vlx_gc_standin vlx_gc_standin_calls;
void vlx_gc_standin_reset(void);
