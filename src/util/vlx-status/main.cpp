// vlx-status: the status report of the flash modules the driver serves.
#include <cstdio>
#include <exception>

#include "status_run.h"

int main(int argc, char **argv) {
  try {
    return vlx_status::status_run(argc, argv, stdout, stderr);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vlx-status: %s\n", e.what());
    return 1;
  }
}
