// vlx-attach: attaches the data devices of flash modules.
#include <cstdio>
#include <exception>

#include "attach_run.h"

int main(int argc, char **argv) {
  try {
    return vlx_attach::attach_run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vlx-attach: %s\n", e.what());
    return 1;
  }
}
