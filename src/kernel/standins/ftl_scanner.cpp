// TEMPORARY: the scanner's stand-in (see ftl_scanner.h).
#include "standins/ftl_scanner.h"

#include "platform/kvlx_lock.h"
#include "platform/kvlx_util.h"

vlx_scanner_standin vlx_scanner_standin_calls;

void vlx_scanner_standin_reset(void) { kvlx_memset(&vlx_scanner_standin_calls, 0, sizeof(vlx_scanner_standin_calls)); }

int vlx_scanner_present(vlx_log *) { return KVLX_LOAD(&vlx_scanner_standin_calls.absent) == 0 ? 1 : 0; }

void vlx_scanner_wake(vlx_log *) { KVLX_ADD_FETCH(&vlx_scanner_standin_calls.wakes, 1u); }
