// vlx-beacon: switches a card's locating beacon.
#include <cstdio>
#include <exception>

#include "beacon_run.h"

int main(int argc, char **argv) {
  try {
    return vlx_beacon::beacon_run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vlx-beacon: %s\n", e.what());
    return 1;
  }
}
