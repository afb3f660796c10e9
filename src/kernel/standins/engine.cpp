// TEMPORARY: see standins/engine.h.
#include "standins/engine.h"

#include "engine/kelvane_request.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"

void kelvane_request_dump(const kelvane_request *req, const char *prefix) { vortel_request_print(req, prefix, 0); }

namespace {
kvlx_atomic_t g_register_dumps;
} // namespace

void kelvane_dump_registers(vortel_channel *ch, const char *reason)
{
    kvlx_print("<3>vlxerr %s: %s\n", vortel_channel_bus_name(ch), reason);
    kvlx_atomic_add(1, &g_register_dumps);
}

uint32_t standin_register_dumps(void) { return (uint32_t)kvlx_atomic_read(&g_register_dumps); }

void standin_register_dumps_reset(void) { kvlx_atomic_set(&g_register_dumps, 0); }

void kelvane_ecc_event_lookup(vortel_channel *, const uint8_t *) {}

int kelvane_magic_mismatch_check(vortel_channel *, uint32_t, const uint32_t *) { return 0; }

int kelvane_error_record_apply(vortel_channel *, uint32_t, const uint32_t *, const uint32_t *) { return 0; }

