// vlx-sure-erase: sanitizes a detached flash module.
#include <cstdio>
#include <exception>

#include "sure_erase_run.h"

int main(int argc, char **argv) {
  try {
    return vlx_sure_erase::sure_erase_run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vlx-sure-erase: %s\n", e.what());
    return 1;
  }
}
