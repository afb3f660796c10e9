// PCI configuration space, resources, topology and the driver's PCI
// registration.
#pragma once

#include <stdint.h>

struct pci_dev;
struct pci_bus;
struct module;

int kvlx_pci_read_config_byte(struct pci_dev *dev, int offset, uint8_t *val);
int kvlx_pci_read_config_word(struct pci_dev *dev, int offset, uint16_t *val);
int kvlx_pci_read_config_dword(struct pci_dev *dev, int offset, uint32_t *val);
int kvlx_pci_write_config_byte(struct pci_dev *dev, int offset, uint8_t val);
int kvlx_pci_write_config_word(struct pci_dev *dev, int offset, uint16_t val);
int kvlx_pci_write_config_dword(struct pci_dev *dev, int offset, uint32_t val);

int kvlx_pci_enable_device(struct pci_dev *dev);
void kvlx_pci_disable_device(struct pci_dev *dev);
void kvlx_pci_set_master(struct pci_dev *dev);
int kvlx_pci_request_regions(struct pci_dev *dev, const char *owner);
void kvlx_pci_release_regions(struct pci_dev *dev);
int kvlx_pci_enable_msi(struct pci_dev *dev);
void kvlx_pci_disable_msi(struct pci_dev *dev);
int kvlx_pci_set_dma_mask(struct pci_dev *dev, uint64_t mask);

struct pci_dev *kvlx_pci_get_device(unsigned vendor, unsigned device, struct pci_dev *prev);
void kvlx_pci_dev_put(struct pci_dev *dev);

uint16_t kvlx_pci_get_vendor(struct pci_dev *dev);
uint16_t kvlx_pci_get_devnum(struct pci_dev *dev);  // device id
uint16_t kvlx_pci_get_subsystem_vendor(struct pci_dev *dev);
uint16_t kvlx_pci_get_subsystem_device(struct pci_dev *dev);
unsigned kvlx_pci_get_bus(struct pci_dev *dev);
unsigned kvlx_pci_get_devicenum(struct pci_dev *dev);  // bits 3-7 of devfn
unsigned kvlx_pci_get_function(struct pci_dev *dev);   // bits 0-2 of devfn
uint16_t kvlx_pci_get_domain(struct pci_dev *dev);
const char *kvlx_pci_name(struct pci_dev *dev);
void *kvlx_pci_get_drvdata(struct pci_dev *dev);
void kvlx_pci_set_drvdata(struct pci_dev *dev, void *data);
int kvlx_get_irq_number(struct pci_dev *dev, unsigned *irq);
uint64_t kvlx_pci_resource_start(struct pci_dev *dev, int bar);
uint32_t kvlx_pci_resource_len(struct pci_dev *dev, int bar);

struct pci_bus *kvlx_bus_from_pci_dev(struct pci_dev *dev);
struct pci_bus *kvlx_pci_bus_parent(struct pci_bus *bus);
struct pci_dev *kvlx_pci_bus_self(struct pci_bus *bus);
int kvlx_pci_bus_istop(struct pci_bus *bus);
unsigned kvlx_pci_bus_number(struct pci_bus *bus);

int kvlx_pci_get_node(struct pci_dev *dev);  // always -1
// Always reports -2 (no override).
int kvlx_get_numa_node_override(struct pci_dev *dev, const char *name, int *node);
// Legacy interrupt on or off (command register bit 10), written only when the
// bit changes.
void kvlx_kelvane_intx(struct pci_dev *dev, int enable);
// Physical slot number from the firmware's interrupt-routing table, or 0.
unsigned kvlx_pci_get_slot(struct pci_dev *dev);
// Slot lookup for this device alone (no bridges), or 0.
unsigned kvlx_pci_lookup_slot(struct pci_dev *dev);

struct module *vortel_get_this_module(void);

// The card layer's PCI driver record: the devices it serves and its
// entries, which the platform calls as the bus finds and loses them.
struct kvlx_pci_id {
  uint32_t vendor, device, subvendor, subdevice;
};
struct kvlx_pci_driver {
  const struct kvlx_pci_id *id_table;  // ends with vendor 0
  int (*probe)(struct pci_dev *dev);
  void (*remove)(struct pci_dev *dev);
  void (*shutdown)(struct pci_dev *dev);  // may be null
};
// Registers the record with the bus: 1 on success, else the platform's
// negative status. One record at a time.
int kvlx_pci_register_driver(const struct kvlx_pci_driver *drv);
void kvlx_pci_unregister_driver(void);
