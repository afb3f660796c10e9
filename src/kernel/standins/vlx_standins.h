// Test controls of the temporary layer stand-ins.
#pragma once

#include <stdint.h>

struct vortel_nand_device;

// Layers whose start can be made to fail.
enum vlx_standin_layer {
  VLX_STANDIN_KELVANE,
  VLX_STANDIN_SCSI,
  VLX_STANDIN_LAYERS_,
};
// The next start of the layer returns `result` (0: normal).
void vlx_standin_set_init_result(enum vlx_standin_layer layer, int result);
// Starts and clean-ups of each layer since the last reset.
int vlx_standin_init_calls(enum vlx_standin_layer layer);
int vlx_standin_cleanup_calls(enum vlx_standin_layer layer);
void vlx_standin_reset(void);

// The order in which the stand-in layers were started and stopped (names of
// the entry points, and "vortel_do_shutdown", "kelvane_pci_probe",
// "kelvane_pci_remove"); cleared by vlx_standin_reset.
void vlx_standin_trace(const char *event);
int vlx_standin_trace_count(void);
const char *vlx_standin_trace_at(int i);
