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

#define PCI_DEVICE_TABLE_SLOTS 2048
// The PCI vendor id of this maker's cards.
#define PCI_MAKER_VENDOR_ID 0x7E51u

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

// The process's table of the cards behind the control devices. Slot 0
// stands for the device at 0000:00:00.0 (a placeholder unless a control
// device reports that address); the others follow in control-device order.
// `full` copies all 4096 bytes of each configuration space, else the first
// 64. 0, or -1 with "Error (%d) getting pci information" on standard output
// (the count of valid records then stays as it was). Not for concurrent use.
int pci_scan_devices(int full);
pci_device_t *pci_get_device_table(void);
// Valid records of the table (slot 0 always counts once a scan succeeded).
int pci_device_count(void);
// The first valid record at that address, or null.
pci_device_t *pci_find_device(uint16_t domain, uint8_t bus, uint8_t device, uint8_t function);
// The valid record after `dev`, or null at the end.
pci_device_t *pci_next_device(const pci_device_t *dev);
// 1 for one of this maker's cards: its vendor id, header type 0 and a
// device id of at most 0x2FFF.
int pci_is_maker_card(const pci_device_t *dev);
// Bit 1 (memory space) of the configuration command word.
int pci_memory_enabled(const pci_device_t *dev);

// One configuration-space access of the device a record names, through its
// control device (opened by the record's name and closed again): 0, 19 when
// the control device does not open, else the errno of the request.
int pci_config_read16(const pci_device_t *dev, uint32_t offset, uint16_t *value);
int pci_config_read32(const pci_device_t *dev, uint32_t offset, uint32_t *value);
int pci_config_write16(const pci_device_t *dev, uint32_t offset, uint16_t value);
int pci_config_write32(const pci_device_t *dev, uint32_t offset, uint32_t value);

#ifdef __cplusplus
}
#endif
