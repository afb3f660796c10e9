// The object layer's start and stop at module load and unload: the format
// layer, the services media management reaches the translation layer
// through, the block objects every metadata-block cache takes its blocks
// from, and the gate of the caching client's callbacks.
#include "ftl/vlx_obj.h"

#include "ftl/vlx_cache_client.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_eb_headers.h"
#include "ftl/vlx_format.h"
#include "ftl/vlx_mblk.h"
#include "ftl/vlx_scan.h"
#include "media/vlx_ftl_services.h"
#include "platform/kvlx_lock.h"

namespace {

// Nonzero tells the channel's start that the wear could not be read.
int check_format_features(vortel_channel *ch, int) { return vlx_load_wear_from_eb_headers(ch); }

// The channel's data device: the device of the log its hooks belong to.
vlx_device *data_device(vortel_channel *ch)
{
    vlx_log *log = vlx_channel_log(ch);
    return log != nullptr ? log->device : nullptr;
}

// The log's data figure: its metadata blocks of 4 KiB (the write core's
// vlx_log_data_bytes, which sits in the layer above this one).
uint64_t log_data_bytes(vortel_channel *ch)
{
    vlx_device *dev = data_device(ch);
    return dev != nullptr ? vlx_mblk_resident(&dev->log.mblk) * 4096ull : 0;
}

// The device counts written sectors and read bytes; logical bytes written
// are its sectors in the log's sector size.
int data_device_stats(vortel_channel *ch, int set, uint64_t *written, uint64_t *read)
{
    vlx_device *dev = data_device(ch);
    if (dev == nullptr)
        return -2;
    const uint64_t sector = dev->log.data_geom.payload != 0 ? dev->log.data_geom.payload : 512;
    vortel_spin_lock_irqsave(&dev->stats_lock);
    if (set) {
        dev->sectors_written = *written / sector;
        dev->bytes_read = *read;
    } else {
        *written = dev->sectors_written * sector;
        *read = dev->bytes_read;
    }
    vortel_spin_unlock_irqrestore(&dev->stats_lock);
    return 0;
}

const vlx_ftl_services kServices = {
    check_format_features, vlx_format_cancel, vlx_scan_locate_entry, log_data_bytes, data_device_stats,
};

} // namespace

int init_vlx_obj(void)
{
    int rc = vlx_format_layer_init();
    if (rc == 0)
        rc = vlx_mblk_objects_init();
    if (rc != 0)
        return rc;
    vlx_cache_client_init();
    vlx_ftl_services_register(&kServices);
    return 0;
}

void cleanup_vlx_obj(void)
{
    vlx_format_layer_cleanup();
    vlx_ftl_services_register(nullptr);
    vlx_mblk_objects_cleanup();
    vlx_cache_client_cleanup();
}
