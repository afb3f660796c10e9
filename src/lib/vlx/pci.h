// PCI resources of a card as user space sees them: the library's PCI
// device record, the BARs of a device from its sysfs resource file, and the
// PCI address texts the tools take. The sysfs root is a setting, so tests
// point it into a directory of their own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pci_device_t {
  uint32_t reserved;
  uint16_t domain;
  uint8_t bus;
  uint8_t device;
  uint8_t function;
  uint32_t index;
  uint16_t vendor_id, device_id, subsystem_vendor_id, subsystem_id;
  char name[32];  // a control-device path, a PCI address text, or empty
  uint8_t config[4096];
} pci_device_t;

void pci_set_sysfs_root(const char *path);  // null restores /sys/bus/pci/devices
const char *pci_sysfs_root(void);

// Null when `text` is domain:bus:device.function or bus:device.function in
// lower-case hexadecimal, else the reason ("too long", "Invalid PCI ID\n").
const char *pci_parse_address(const char *text, uint16_t *domain, uint8_t *bus, uint8_t *device,
                              uint8_t *function);

// BAR `bar` (0 to 5) of the device the record names by its PCI address
// text: start, length and whether it is a memory BAR. 0, the errno of
// opening the resource file, or EINVAL for a name that is no PCI address
// or a file without that line.
int pcidev_read_bar(const pci_device_t *dev, int bar, uint64_t *start, uint64_t *length, int *memory);
// The BAR a register mapping uses: BAR 5, or BAR 0 when BAR 5 is empty or
// not memory. A record whose name is no PCI address (a control-device path)
// is looked up by its domain, bus, device and function.
int pcidev_register_bar(const pci_device_t *dev, uint64_t *start, uint64_t *length);

#ifdef __cplusplus
}
#endif
