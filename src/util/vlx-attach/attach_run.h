// vlx-attach: attaches the data devices of flash modules, so that each
// becomes a disk of the host.
#pragma once

#include <cstdint>

#include "tool_common.h"

namespace vlx_attach {

struct attach_settings {
  uint64_t scan_mode = 0;  // 1 only if clean, 2 force a metadata rescan
  bool quiet = false;
  int first_device = 0;
  int device_count = 0;
};

// -1 when the run goes on, else the exit code (usage, help, version).
int parse_attach_options(int argc, char **argv, attach_settings &s);

// One line per device (success on standard output, errors on standard
// error) and the exit code of the last failing one.
int report_attach_results(vlx_util::tool_device_table &table, bool quiet);

int attach_run(int argc, char **argv);

}  // namespace vlx_attach
