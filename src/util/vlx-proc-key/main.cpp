// vlx-proc-key: the driver's info-tree keys.
#include <cstdio>
#include <exception>

#include "proc_key_run.h"

// write_failed is no std::exception, so proc_key_run handles it itself; a failed allocation, say,
// ends here.
int main(int argc, char **argv) {
  try {
    return vlx_proc_key::proc_key_run(argc, argv, stdout, stderr);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vlx-proc-key: %s\n", e.what());
    return 1;
  }
}
