// vlx-proc-key: lists, reads and writes the nodes of the driver's info tree
// through a control device's info-tree request.
#pragma once

#include <cstdio>

namespace vlx_proc_key {

// Runs the tool; its output goes to `out` and its errors and usage to
// `err`. The exit code.
int proc_key_run(int argc, char **argv, FILE *out, FILE *err);

}  // namespace vlx_proc_key
