// The block layer's start-up and shut-down.
#include "frontend/vlx_bio.h"
#include "frontend/vlx_dev.h"
#include "ftl/vlx_device_info.h"
#include "platform/kvlx_info.h"
#include "frontend/vlx_attach.h"
#include "vlx-lrbtree/lrbtree.h"

vlx_list_node vlx_device_list;

int init_vlx_blk(void)
{
    vlx_attach_layer_init();
    int rc = vlx_lrbtree_sizing_init();
    if (rc < 0)
        return rc;
    // The data devices' directory; without an info tree the devices go
    // without their nodes.
    if (vortel_info_root() != nullptr)
        (void)vlx_info_root_create();
    return 0;
}

void cleanup_vlx_blk(void)
{
    // Attaches still running and forced detaches end first; what is left
    // attached is detached with its metadata saved.
    vlx_auto_attach_wait();
    vlx_forced_detach_wait();
    vlx_detach_all();
    vlx_info_root_remove();
}
