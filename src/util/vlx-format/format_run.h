// vlx-format: low-level format of one or more detached flash modules, from
// the command line to the exit code.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tool_common.h"

namespace vlx_format {

struct format_settings {
  bool size_given = false;
  uint64_t size_bytes = 0;
  bool size_is_percent = false;
  uint8_t size_pct = 100;
  bool overformat = false;
  bool sparse = false;
  uint64_t sector_size = 0;
  bool pstore = false;
  uint64_t pstore_bytes = 0;
  bool ptrim = false;
  bool atomic_writes = false;
  bool force = false;
  bool cache_target = false;
  uint8_t eb_index_type = 1;
  bool quiet = false;
  bool yes = false;
  // Positions in argv of the device paths.
  int first_device = 0;
  int device_count = 0;
};

// Reads the options. -1 when the run goes on, else the exit code (usage,
// help, version and the size parser's rejections print their texts).
int parse_format_options(int argc, char **argv, format_settings &s);

// The creation summary of one device.
void print_format_summary(FILE *out, const char *path, uint64_t size_bytes, uint32_t sector_given,
                          uint32_t default_sector, bool pstore, uint64_t pstore_bytes);

// The last question (and the NV-data one when a module skipped its scan):
// true to go on; a refusal prints "Aborted.".
bool confirm_format(bool nv_scan_skipped);

// The questions of device i once its format is validated (its module and
// format handles in the table): the low-reserve warning when the format
// would leave less reserve than the module warns at, the sparse and the
// overformat notes; false when one is declined. -y asks nothing.
bool ask_device(vlx_util::tool_device_table &t, size_t i, const format_settings &s);

// The results of every device, with the exit code they give.
int report_format_results(vlx_util::tool_device_table &table, bool quiet);

void print_usage(FILE *out, const char *program);

int format_run(int argc, char **argv);

}  // namespace vlx_format
