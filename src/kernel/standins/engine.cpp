// TEMPORARY: see standins/engine.h.
#include "standins/engine.h"

#include "engine/kelvane_request.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_log.h"

void kelvane_request_dump(const kelvane_request *req, const char *prefix) { vortel_request_print(req, prefix, 0); }

void kelvane_dump_registers(vortel_channel *ch, const char *reason)
{
    kvlx_print("<3>vlxerr %s: %s\n", vortel_channel_bus_name(ch), reason);
}

void kelvane_board_alert(vortel_channel *, uint32_t) {}

void kelvane_power_alert_latch(vortel_channel *) {}
