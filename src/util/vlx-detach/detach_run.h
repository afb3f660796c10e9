// vlx-detach: takes the disks of flash modules away from the host.
#pragma once

#include "tool_common.h"

namespace vlx_detach {

struct detach_settings {
  bool quiet = false;
  int first_device = 0;
  int device_count = 0;
};

// -1 when the run goes on, else the exit code (usage, help, version).
int parse_detach_options(int argc, char **argv, detach_settings &s);

// One line per device; `units` holds each device's first storage unit,
// whose device name was loaded before the detach (may be null). The exit
// code of the last failing device.
int report_detach_results(vlx_util::tool_device_table &table, mzl_handle_t *units, bool quiet);

int detach_run(int argc, char **argv);

}  // namespace vlx_detach
