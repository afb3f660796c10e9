// PCIe link information of a card and of the port it hangs on, for the
// link information and link details control requests: the PCI Express
// capability's error bits, link speeds and widths and slot power limit,
// read through the platform's configuration-space calls.
#pragma once

#include <stdint.h>

#include "media/kelvane_pci.h"

struct pci_dev;

#define KELVANE_PCIE_CAP_ID 0x10u
#define KELVANE_PCIE_CAP_STEPS 2048u

// Offsets within the argument records.
#define KELVANE_LINK_INFO_ERRORS 0x18u
#define KELVANE_LINK_INFO_PORT_ERRORS 0x20u
#define KELVANE_LINK_INFO_PORT_FOUND 0x28u
#define KELVANE_LINK_DETAILS_VALUES 0x18u
#define KELVANE_LINK_DETAILS_PORT_FOUND 0x30u
#define KELVANE_LINK_DETAILS_PORT_ID 0x38u
#define KELVANE_LINK_DETAILS_PORT_VALUES 0x50u
#define KELVANE_LINK_INFO_BYTES 48u
#define KELVANE_LINK_DETAILS_BYTES 104u

// The six values of one function's capability.
struct kelvane_pcie_values {
  uint32_t errors;     // Device Status bits 0-3
  uint32_t max_speed, max_width;
  uint32_t speed, width;
  uint32_t slot_power_mw;
};

// Offset of the PCI Express capability, or 0 when the walk does not find
// it (logged).
uint8_t kelvane_pcie_find_cap(struct pci_dev *dev);
// 0 when read, 1 when the capability was not found, -1 without a device.
int kelvane_pcie_read_values(struct pci_dev *dev, struct kelvane_pcie_values *v);
// The port above the card: the root port, or the port one level above the
// card's own switch; null when the card sits on a root bus.
struct pci_dev *kelvane_pcie_upstream_port(struct pci_dev *dev);

// Fill the control requests' records (KELVANE_LINK_INFO_BYTES and
// KELVANE_LINK_DETAILS_BYTES long): 0, 1 or -1 as above, for the card.
int kelvane_pcie_read_link_info(struct pci_dev *dev, uint8_t *record);
int kelvane_pcie_read_link_details(struct pci_dev *dev, uint8_t *record);
