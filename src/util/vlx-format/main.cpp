// vlx-format: low-level format of detached flash modules.
#include <cstdio>
#include <exception>

#include "format_run.h"

int main(int argc, char **argv) {
  try {
    return vlx_format::format_run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vlx-format: %s\n", e.what());
    return 1;
  }
}
