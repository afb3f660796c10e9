// PCI configuration, resources, interrupts, register windows and the
// driver's PCI registration.
#include "platform/kvlx_pci.h"

#include "platform/kvlx_csr.h"
#include "platform/kvlx_irq.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_module.h"
#include "vmk/linux_compat.h"
#include "vmk/pci.h"

// Gives the driver its PCI access, mostly by forwarding to the host's Linux-style calls, with
// logic of its own for slot lookup, interrupts and registration. kvlx_pci_register_driver copies
// the card layer's id table and keeps its record in g_card; the host's probe, remove and shutdown
// calls then reach the card layer through small adapters. Interrupts pass in the same way through
// g_irq_handler, which the first request sets. Slot lookup maps firmware memory through the same
// wrappers that serve register windows.
int kvlx_pci_read_config_byte(pci_dev *dev, int offset, uint8_t *val) {
  return pci_read_config_byte(dev, offset, val);
}
int kvlx_pci_read_config_word(pci_dev *dev, int offset, uint16_t *val) {
  return pci_read_config_word(dev, offset, val);
}
int kvlx_pci_read_config_dword(pci_dev *dev, int offset, uint32_t *val) {
  return pci_read_config_dword(dev, offset, val);
}
int kvlx_pci_write_config_byte(pci_dev *dev, int offset, uint8_t val) {
  return pci_write_config_byte(dev, offset, val);
}
int kvlx_pci_write_config_word(pci_dev *dev, int offset, uint16_t val) {
  return pci_write_config_word(dev, offset, val);
}
int kvlx_pci_write_config_dword(pci_dev *dev, int offset, uint32_t val) {
  return pci_write_config_dword(dev, offset, val);
}

int kvlx_pci_enable_device(pci_dev *dev) { return pci_enable_device(dev); }
void kvlx_pci_disable_device(pci_dev *dev) { pci_disable_device(dev); }
void kvlx_pci_set_master(pci_dev *dev) { pci_set_master(dev); }
int kvlx_pci_request_regions(pci_dev *dev, const char *owner) {
  return pci_request_regions(dev, owner);
}
void kvlx_pci_release_regions(pci_dev *dev) { pci_release_regions(dev); }
int kvlx_pci_enable_msi(pci_dev *dev) { return pci_enable_msi(dev); }
void kvlx_pci_disable_msi(pci_dev *dev) { pci_disable_msi(dev); }

// Goes through the coherent-DMA record, not straight to pci_set_dma_mask, so that the record
// follows the device's mask.
int kvlx_pci_set_dma_mask(pci_dev *dev, uint64_t mask) { return vlx_codma_set_mask(dev, mask); }

pci_dev *kvlx_pci_get_device(unsigned vendor, unsigned device, pci_dev *prev) {
  return pci_get_device(vendor, device, prev);
}
void kvlx_pci_dev_put(pci_dev *dev) { pci_dev_put(dev); }

uint16_t kvlx_pci_get_vendor(pci_dev *dev) { return pci_dev_vendor(dev); }
uint16_t kvlx_pci_get_devnum(pci_dev *dev) { return pci_dev_device(dev); }
uint16_t kvlx_pci_get_subsystem_vendor(pci_dev *dev) { return pci_dev_subsystem_vendor(dev); }
uint16_t kvlx_pci_get_subsystem_device(pci_dev *dev) { return pci_dev_subsystem_device(dev); }
unsigned kvlx_pci_get_bus(pci_dev *dev) { return pci_bus_number(pci_dev_bus(dev)); }
// devfn packs the device number in its upper five bits and the function in the lower three: 0x1A
// is device 3, function 2.
unsigned kvlx_pci_get_devicenum(pci_dev *dev) { return (pci_dev_devfn(dev) >> 3) & 0x1F; }
unsigned kvlx_pci_get_function(pci_dev *dev) { return pci_dev_devfn(dev) & 7; }
uint16_t kvlx_pci_get_domain(pci_dev *dev) { return uint16_t(pci_domain_nr(pci_dev_bus(dev))); }
const char *kvlx_pci_name(pci_dev *dev) { return pci_name(dev); }
void *kvlx_pci_get_drvdata(pci_dev *dev) { return pci_get_drvdata(dev); }
void kvlx_pci_set_drvdata(pci_dev *dev, void *data) { pci_set_drvdata(dev, data); }
int kvlx_get_irq_number(pci_dev *dev, unsigned *irq) {
  *irq = pci_dev_irq(dev);
  return 0;
}
uint64_t kvlx_pci_resource_start(pci_dev *dev, int bar) { return pci_resource_start(dev, bar); }
uint32_t kvlx_pci_resource_len(pci_dev *dev, int bar) {
  uint64_t start = pci_resource_start(dev, bar), end = pci_resource_end(dev, bar);
  // An unassigned resource reads as 0 to 0; without this test the inclusive formula below would
  // report one byte.
  if (start == 0 && end == 0) return 0;
  // The end address is inclusive: 0xF0000000 to 0xF0FFFFFF gives 0x1000000 bytes.
  return uint32_t(end - start + 1);
}

pci_bus *kvlx_bus_from_pci_dev(pci_dev *dev) { return pci_dev_bus(dev); }
pci_bus *kvlx_pci_bus_parent(pci_bus *bus) { return pci_bus_parent(bus); }
pci_dev *kvlx_pci_bus_self(pci_bus *bus) { return pci_bus_self(bus); }
// A root bus has no bridge device above it.
int kvlx_pci_bus_istop(pci_bus *bus) { return pci_bus_self(bus) == nullptr ? 1 : 0; }
unsigned kvlx_pci_bus_number(pci_bus *bus) { return pci_bus_number(bus); }

int kvlx_pci_get_node(pci_dev *) { return -1; }
// The answer is fixed and the output argument is not written, so a caller must not read it.
int kvlx_get_numa_node_override(pci_dev *, const char *, int *) { return -2; }

// Offset 0x04 is the PCI command register, and its bit 0x0400 disables legacy interrupts, so
// enabling clears it: 0x0406 becomes 0x0006. A failed read changes nothing, and the write is
// skipped when the bit already has the wanted value.
void kvlx_kelvane_intx(pci_dev *dev, int enable) {
  uint16_t cmd = 0;
  if (pci_read_config_word(dev, 0x04, &cmd) != 0) return;
  uint16_t want = enable ? uint16_t(cmd & ~0x0400u) : uint16_t(cmd | 0x0400u);
  if (want != cmd) pci_write_config_word(dev, 0x04, want);
}

// ---------------------------------------------------------------------------
// Physical slot from the firmware's "$PIR" interrupt-routing table.

namespace {
// The window runs from 0xE0000 up to 1 MiB, the firmware area searched for the table.
constexpr uint64_t kBiosStart = 0xE0000;
constexpr uint32_t kBiosLen = 0x20000;

// Reads little-endian one byte at a time, so alignment does not matter: bytes 0x00, 0x01 give
// 0x0100.
uint16_t rd16(const volatile uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
}  // namespace

// Returns 0 when the window cannot be mapped, no valid table is found, or no entry with a nonzero
// slot matches the device; callers take 0 as unknown.
unsigned kvlx_pci_lookup_slot(pci_dev *dev) {
  auto *bios = static_cast<const volatile uint8_t *>(kvlx_ioremap_nocache(kBiosStart, kBiosLen));
  if (!bios) {
    kvlx_print("<3>vlxerr %s: could not map bios\n", kvlx_pci_name(dev));
    return 0;
  }
  unsigned slot = 0;
  // The signature lies on a 16-byte boundary, and the bound keeps the whole 32-byte header inside
  // the mapping.
  for (uint32_t off = 0; off + 32 <= kBiosLen; off += 16) {
    const volatile uint8_t *h = bios + off;
    if (h[0] != '$' || h[1] != 'P' || h[2] != 'I' || h[3] != 'R' || h[4] != 0) continue;
    // Only the first signature counts.
    uint16_t version = rd16(h + 4), size = rd16(h + 6);
    // The size counts the 32-byte header, so 128 bytes hold 6 entries of 16. Checking it against
    // the window keeps the entry loop from reading past the mapping.
    if (version == 0x0100 && size > 32 && size % 16 == 0 && off + size <= kBiosLen) {
      unsigned bus = kvlx_pci_get_bus(dev);
      unsigned devfn = pci_dev_devfn(dev);
      for (uint32_t e = 32; e + 16 <= size; e += 16) {
        const volatile uint8_t *ent = h + e;
        // Bytes 0 and 1 of an entry are bus and devfn, byte 14 is the slot number. Entries with
        // slot 0 are passed over.
        if (ent[0] == bus && ent[1] == devfn && ent[14] != 0) {
          slot = ent[14];
          break;
        }
      }
    }
    break;
  }
  // Every path after a successful mapping ends here, so the window is released whether or not a
  // slot was found.
  kvlx_iounmap(const_cast<uint8_t *>(bios));
  return slot;
}

// Tries the device itself, then the bridge above it, then the bridge above that, because a card
// with its own bridge may be listed only by an upstream device. The first nonzero slot wins;
// reaching a root bus ends the search with 0. Each try maps and scans the table anew.
unsigned kvlx_pci_get_slot(pci_dev *dev) {
  unsigned slot = kvlx_pci_lookup_slot(dev);
  if (slot) return slot;
  pci_bus *bus = kvlx_bus_from_pci_dev(dev);
  pci_dev *bridge = kvlx_pci_bus_self(bus);
  if (!bridge) return 0;
  slot = kvlx_pci_lookup_slot(bridge);
  if (slot) return slot;
  pci_bus *parent = kvlx_pci_bus_parent(bus);
  pci_dev *up = parent ? kvlx_pci_bus_self(parent) : nullptr;
  return up ? kvlx_pci_lookup_slot(up) : 0;
}

// ---------------------------------------------------------------------------
// Register windows.

void *kvlx_ioremap_nocache(uint64_t phys, size_t len) { return ioremap_nocache(phys, len); }
void kvlx_iounmap(void *mapping) {
  if (mapping) iounmap(mapping);
}

// ---------------------------------------------------------------------------
// Interrupts.

namespace {
// The card layer's fast handler: one for the whole driver, set by its first
// request (every line of every card is served by the same code).
kvlx_irq_handler g_irq_handler = nullptr;

// The acquiring load pairs with the exchange in kvlx_request_irq. The handler's zero result
// becomes IRQ_NONE, which tells the host that this device did not raise the shared line.
irqreturn_t kvlx_intr_entry(int, void *context) {
  kvlx_irq_handler h = __atomic_load_n(&g_irq_handler, __ATOMIC_ACQUIRE);
  return h && h(context) ? IRQ_HANDLED : IRQ_NONE;
}
}  // namespace

// The first caller installs the handler; later callers must pass the same one, or they get -16
// (busy) and no interrupt is requested. When the exchange fails, expected holds the installed
// handler, which is what the comparison tests. Installing comes before request_irq because a
// shared line can fire as soon as it is requested.
int kvlx_request_irq(pci_dev *dev, const char *name, kvlx_irq_handler handler, void *context) {
  kvlx_irq_handler expected = nullptr;
  if (!__atomic_compare_exchange_n(&g_irq_handler, &expected, handler, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE) &&
      expected != handler)
    return -16;
  return request_irq(pci_dev_irq(dev), kvlx_intr_entry, IRQF_SHARED, name, context);
}

// On a shared line the context picks out which registration to remove, so it must be the pointer
// given to kvlx_request_irq.
void kvlx_free_irq(pci_dev *dev, void *context) { free_irq(pci_dev_irq(dev), context); }

// ---------------------------------------------------------------------------
// The PCI driver record.

namespace {
constexpr int kMaxIds = 32;
// One more row than kMaxIds, so that a full table still ends with an empty row.
pci_device_id g_ids[kMaxIds + 1];
const kvlx_pci_driver *g_card = nullptr;

// Without a registered card layer the device is declined with -19 (no such device).
int drv_probe(pci_dev *dev, const pci_device_id *) { return g_card ? g_card->probe(dev) : -19; }
void drv_remove(pci_dev *dev) {
  if (g_card) g_card->remove(dev);
}
void drv_shutdown(pci_dev *dev) {
  // Shutdown is optional in the card layer's record; probe and remove are called without such a
  // test and must be set.
  if (g_card && g_card->shutdown) g_card->shutdown(dev);
}

// This and the two reset callbacks only log and answer disconnect, so the host is told to give the
// device up and no recovery is tried.
pci_ers_result_t err_detected(pci_dev *dev, pci_channel_state_t state) {
  kvlx_print("<3>vlxerr %s kelvane: PCI Error detected: %d\n", kvlx_pci_name(dev), state);
  return PCI_ERS_RESULT_DISCONNECT;
}
pci_ers_result_t err_link_reset(pci_dev *dev) {
  kvlx_print("<3>vlxerr %s kelvane: PCIe link reset\n", kvlx_pci_name(dev));
  return PCI_ERS_RESULT_DISCONNECT;
}
pci_ers_result_t err_slot_reset(pci_dev *dev) {
  kvlx_print("<3>vlxerr %s kelvane: PCI slot reset\n", kvlx_pci_name(dev));
  return PCI_ERS_RESULT_DISCONNECT;
}

const pci_error_handlers g_err = {err_detected, err_link_reset, err_slot_reset, nullptr};
pci_driver g_driver = {"kelvane", g_ids, drv_probe, drv_remove, drv_shutdown, &g_err};
}  // namespace

int kvlx_pci_register_driver(const kvlx_pci_driver *drv) {
  // Set before registering, because the host may call drv_probe from within pci_register_driver.
  g_card = drv;
  int n = 0;
  // Copying stops at the first id with vendor 0 or after 32 ids; further ids are dropped.
  for (const kvlx_pci_id *id = drv->id_table; id->vendor != 0 && n < kMaxIds; ++id, ++n)
    g_ids[n] = pci_device_id{id->vendor, id->device, id->subvendor, id->subdevice, 0, 0, 0};
  g_ids[n] = pci_device_id{};
  int rc = pci_register_driver(&g_driver);
  // Success is reported as 1, not 0; a failure keeps the host's code.
  return rc == 0 ? 1 : rc;
}

void kvlx_pci_unregister_driver(void) {
  // Must come before g_card is cleared: unregistering calls drv_remove for bound devices, and that
  // would skip the card layer's remove if g_card were null.
  pci_unregister_driver(&g_driver);
  g_card = nullptr;
}

struct module *vortel_get_this_module(void) { return &__this_module; }
