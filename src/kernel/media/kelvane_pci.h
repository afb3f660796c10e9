// PCI probe, attach and remove of the cards.
#pragma once

#include <stdint.h>

#include "engine/kelvane_regs.h"

struct pci_dev;
struct kelvane_adapter;
struct kelvane_mapped_bar;
struct vortel_nand_device;
struct kvlx_pci_driver;

// The maker's PCI vendor id, shared with the card model and user space.
#define KELVANE_PCI_VENDOR 0x7E51u
// Vendor of the PCIe switches whose upstream ports are cleared too.
#define KELVANE_PCI_SWITCH_VENDOR 0x10B5u

// Longest wait for a user-space tool that holds the card (the tool-busy
// register) before that card's probe is given up, in microseconds.
#define KELVANE_TOOL_WAIT_MAX_US (600ull * 1000000ull)

int kelvane_pci_probe(struct pci_dev *pdev);
void kelvane_pci_remove(struct pci_dev *pdev);
// The PCI driver record of the cards (probe, remove, shutdown), which module
// load registers with the platform.
extern const struct kvlx_pci_driver kelvane_pci_driver;
// The fast interrupt entry of an adapter (the context of its request).
int kelvane_intr_fast(void *context);
int kelvane_pci_attach(struct pci_dev *pdev, uint32_t ctl_number);
int kelvane_pci_attach_pipeline(struct pci_dev *pdev, struct kelvane_adapter *adapter, uint8_t pipeline,
                                uint8_t ctl_number, uint32_t node);
void kelvane_pci_detach(struct pci_dev *pdev);
// 0 to bind, -19 to ignore.
int kvlx_ignore_pci_device(struct pci_dev *pdev);
// 1 when `name` is one element of the comma-separated list.
int kelvane_name_in_list(const char *list, const char *name);
int kelvane_pci_map_bar(struct pci_dev *pdev, const char *name, struct kelvane_mapped_bar *bar);
void kelvane_pci_unmap_bar(struct pci_dev *pdev, struct kelvane_mapped_bar *bar);
// 0, or -16 when a user-space tool kept the card busy too long.
int kelvane_adapter_reset(struct kelvane_adapter *adapter);
void kelvane_pcie_clear_errors(struct pci_dev *pdev);
void kelvane_pcie_clear_errors_upstream(struct pci_dev *pdev);
void kelvane_set_display_name(struct vortel_nand_device *dev);
int kelvane_intr_dispatch_on(struct vortel_nand_device *dev);
void kelvane_intr_dispatch_off(struct vortel_nand_device *dev);
// The control number the next pipeline gets (reset at hardware-layer start).
extern uint32_t kelvane_next_control_number;
