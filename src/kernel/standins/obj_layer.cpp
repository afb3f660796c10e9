// TEMPORARY stand-in for the object preallocation layer, until the flash
// translation layer replaces it: starts and stops without work.
#include "standins/obj_layer.h"

#include "standins/standin_controls.h"

int init_vlx_obj(void) { return vlx_standin_take_result(VLX_STANDIN_OBJ); }
void cleanup_vlx_obj(void) { vlx_standin_count_cleanup(VLX_STANDIN_OBJ); }
