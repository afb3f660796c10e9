// The object layer's start and stop at module load and unload: the block
// objects every metadata-block cache takes its blocks from.
#include "ftl/vlx_mblk.h"
#include "ftl/vlx_obj.h"

int init_vlx_obj(void) { return vlx_mblk_objects_init(); }

void cleanup_vlx_obj(void) { vlx_mblk_objects_cleanup(); }
