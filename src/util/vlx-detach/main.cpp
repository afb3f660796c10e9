// vlx-detach: takes the disks of flash modules away.
#include <cstdio>
#include <exception>

#include "detach_run.h"

int main(int argc, char **argv) {
  try {
    return vlx_detach::detach_run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vlx-detach: %s\n", e.what());
    return 1;
  }
}
