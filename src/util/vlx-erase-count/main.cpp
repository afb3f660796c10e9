// vlx-erase-count: reports the erase counts of a flash module's blocks.
#include <cstdio>
#include <exception>

#include "erase_count_run.h"

int main(int argc, char **argv) {
  try {
    return vlx_erase_count::erase_count_run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vlx-erase-count: %s\n", e.what());
    return 1;
  }
}
