// The object layer's start and stop at module load and unload: the format
// layer, the services media management reaches the translation layer
// through, and the block objects every metadata-block cache takes its
// blocks from.
#include "ftl/vlx_obj.h"

#include "ftl/vlx_eb_headers.h"
#include "ftl/vlx_format.h"
#include "ftl/vlx_mblk.h"
#include "ftl/vlx_scan.h"
#include "media/vlx_ftl_services.h"

namespace {

// Nonzero tells the channel's start that the wear could not be read.
int check_format_features(vortel_channel *ch, int) { return vlx_load_wear_from_eb_headers(ch); }

const vlx_ftl_services kServices = {
    check_format_features, vlx_format_cancel, vlx_scan_locate_entry, nullptr, nullptr,
};

} // namespace

int init_vlx_obj(void)
{
    int rc = vlx_format_layer_init();
    if (rc == 0)
        rc = vlx_mblk_objects_init();
    if (rc != 0)
        return rc;
    vlx_ftl_services_register(&kServices);
    return 0;
}

void cleanup_vlx_obj(void)
{
    vlx_format_layer_cleanup();
    vlx_ftl_services_register(nullptr);
    vlx_mblk_objects_cleanup();
}
