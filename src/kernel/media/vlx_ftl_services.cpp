// The record of the translation layer's services and the calls through it.
#include "media/vlx_ftl_services.h"

#include "platform/kvlx_lock.h"

namespace {
const vlx_ftl_services *g_services;
} // namespace

void vlx_ftl_services_register(const vlx_ftl_services *services) { KVLX_STORE(&g_services, services); }

const vlx_ftl_services *vlx_ftl_services_get(void) { return KVLX_LOAD(&g_services); }

int vlx_check_format_features(vortel_channel *ch, int flags)
{
    const vlx_ftl_services *s = vlx_ftl_services_get();
    return s != nullptr && s->check_format_features != nullptr ? s->check_format_features(ch, flags) : 0;
}

int vlx_format_lookup_pending(vortel_channel *ch)
{
    const vlx_ftl_services *s = vlx_ftl_services_get();
    return s != nullptr && s->format_lookup_pending != nullptr ? s->format_lookup_pending(ch) : 0;
}

int vlx_ftl_scan_locate_entry(vortel_channel *ch, uint8_t *buf, uint16_t eb, uint8_t **entry, int flags)
{
    const vlx_ftl_services *s = vlx_ftl_services_get();
    return s != nullptr && s->scan_locate_entry != nullptr ? s->scan_locate_entry(ch, buf, eb, entry, flags) : 1;
}

uint64_t vlx_ftl_log_data_bytes(vortel_channel *ch)
{
    const vlx_ftl_services *s = vlx_ftl_services_get();
    return s != nullptr && s->log_data_bytes != nullptr ? s->log_data_bytes(ch) : 0;
}

int vlx_data_device_stats_read(vortel_channel *ch, uint64_t *written, uint64_t *read)
{
    const vlx_ftl_services *s = vlx_ftl_services_get();
    return s != nullptr && s->data_device_stats != nullptr ? s->data_device_stats(ch, 0, written, read) : -2;
}

int vlx_data_device_stats_write(vortel_channel *ch, uint64_t written, uint64_t read)
{
    const vlx_ftl_services *s = vlx_ftl_services_get();
    return s != nullptr && s->data_device_stats != nullptr ? s->data_device_stats(ch, 1, &written, &read) : -2;
}
