// TEMPORARY: the garbage collector's stand-in (see ftl_gc.h).
#include "standins/ftl_gc.h"

#include "platform/kvlx_util.h"

// Counts each kind of collector request in one record shared by all logs and keeps the arguments
// of the newest. A test compares the counters after vlx_gc_standin_reset; two scans of blocks 5
// and 9 leave scans 2 and last_scan_eb 9.
vlx_gc_standin vlx_gc_standin_calls;

void vlx_gc_standin_reset(void) { kvlx_memset(&vlx_gc_standin_calls, 0, sizeof(vlx_gc_standin_calls)); }

void vlx_gc_check_free_space(vlx_log *, uint64_t free_packets)
{
    vlx_gc_standin_calls.space_checks++;
    vlx_gc_standin_calls.last_free_packets = free_packets;
}

void vlx_gc_kick(vlx_log *) { vlx_gc_standin_calls.kicks++; }

void vlx_gc_request_scan(vlx_log *, uint16_t eb, int urgent)
{
    vlx_gc_standin_calls.scans++;
    vlx_gc_standin_calls.last_scan_eb = eb;
    vlx_gc_standin_calls.last_scan_urgent = urgent;
}

void vlx_gc_request_urgent_groom(vlx_log *, uint16_t eb)
{
    vlx_gc_standin_calls.grooms++;
    vlx_gc_standin_calls.last_groom_eb = eb;
}
