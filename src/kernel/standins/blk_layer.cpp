// TEMPORARY stand-in for the block front end, until the front-end layer
// replaces it: starts and stops without work.
#include "standins/blk_layer.h"

#include "standins/standin_controls.h"

int init_vlx_blk(void) { return vlx_standin_take_result(VLX_STANDIN_BLK); }
void cleanup_vlx_blk(void) { vlx_standin_count_cleanup(VLX_STANDIN_BLK); }
