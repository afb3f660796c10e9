// vlx-read-mel: writes a flash module's media event log as a document.
#include <cstdio>
#include <exception>

#include "read_mel_run.h"

int main(int argc, char **argv) {
  try {
    return vlx_read_mel::read_mel_run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vlx-read-mel: %s\n", e.what());
    return 1;
  }
}
