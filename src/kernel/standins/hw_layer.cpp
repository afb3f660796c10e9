// TEMPORARY stand-in for the hardware layer's start and stop, until the
// media and adapter layer replaces it: only the configuration table.
#include "platform/kvlx_config.h"
#include "platform/vlx_layers.h"
#include "standins/standin_controls.h"


int init_vlx_kelvane(void) {
  int rc = vlx_standin_take_result(VLX_STANDIN_KELVANE);
  if (rc) return rc;
  return vlx_config_table_init();
}

void cleanup_vlx_kelvane(void) {
  vlx_standin_count_cleanup(VLX_STANDIN_KELVANE);
  vlx_config_table_free();
}
