// vlx-pci-check: checks the PCI Express tree above the system's cards.
#include <cstdio>
#include <exception>

#include "pci_check.h"

int main(int argc, char **argv) {
  try {
    return vlx_pci_check::pci_check_run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vlx-pci-check: %s\n", e.what());
    return 1;
  }
}
