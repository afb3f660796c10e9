// The block layer's start-up and shut-down.
#include "frontend/vlx_bio.h"
#include "frontend/vlx_dev.h"
#include "platform/kvlx_info.h"
#include "frontend/vlx_attach.h"
#include "vlx-lrbtree/lrbtree.h"

vlx_list_node vlx_device_list;

namespace {
kvlx_info_node *g_vlx_dir = nullptr;
} // namespace

int init_vlx_blk(void)
{
    vlx_attach_layer_init();
    int rc = vlx_lrbtree_sizing_init();
    if (rc < 0)
        return rc;
    // The data devices' directory; without an info tree the devices go
    // without their nodes.
    if (vortel_info_root() != nullptr)
        kvlx_info_create_dir(vortel_info_root(), "vlx", &g_vlx_dir);
    return 0;
}

void cleanup_vlx_blk(void)
{
    // Attaches still running and forced detaches end first; what is left
    // attached is detached with its metadata saved.
    vlx_auto_attach_wait();
    vlx_forced_detach_wait();
    vlx_detach_all();
    kvlx_info_remove_node(&g_vlx_dir);
}
