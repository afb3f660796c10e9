// vlx-status from its command line to its exit code: the options, the
// library's start, one mode (field listing, module count, single fields or
// the report) and the library's stop.
#pragma once

#include <cstddef>
#include <cstdio>

#include "device_tree.h"
#include "status_library.h"

namespace vlx_status {

// Runs the tool; what it prints goes to `out` and `err` (the option
// parser's own complaints and the driver-mismatch text go to the process's
// standard error). The exit code.
int status_run(int argc, char **argv, FILE *out, FILE *err, const status_library &lib = default_status_library);

// The control device of a data device: "<device root>/vlx<name>" becomes
// "<device root>/" and the text of the driver's data_device node, up to its
// first ":" or newline. 0, -22 for a path that does not name a data device
// (its last component must begin with "vlx" and hold no ".."), -5 when the
// node cannot be read.
int translate_data_device(const char *path, char *out, size_t size);

enum output_format { kStandard = 0, kXml = 1, kJson = 2 };

// The report of a built tree in the output format: the XML or JSON
// document, or the text report (a line saying so when the tree holds
// nothing) followed by the count of modules other processes hold.
void print_report(FILE *out, const device_tree *tree, int format, uint64_t flags, const char *device, bool loaded,
                  bool errors_and_warnings_only);

// The help text.
void print_usage(FILE *out, const char *program);

}  // namespace vlx_status
