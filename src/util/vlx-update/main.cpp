// vlx-update: programs the firmware of flash modules from a firmware archive.
#include <cstdio>
#include <exception>

#include "update_run.h"

int main(int argc, char **argv) {
  try {
    return vlx_update::update_run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vlx-update: %s\n", e.what());
    return 1;
  }
}
