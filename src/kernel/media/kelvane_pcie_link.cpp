// PCIe link information: the capability walk, the six values, the upstream
// port and the two records.
#include "media/kelvane_pcie_link.h"

#include "media/kelvane_pci.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_pci.h"
#include "vortel_ioctl.h"

// The records are the control requests' argument records.
static_assert(sizeof(vortel_pcie_link_arg) == KELVANE_LINK_INFO_BYTES);
static_assert(sizeof(vortel_pcie_details_arg) == KELVANE_LINK_DETAILS_BYTES);
static_assert(offsetof(vortel_pcie_link_arg, device_status_errors) == KELVANE_LINK_INFO_ERRORS);
// Pins the order in which put_values writes its six words: the current speed is word 3, so byte
// 12, the width is word 4 at 16, and the power limit is word 5 at 20. Reordering either side alone
// breaks the build.
static_assert(offsetof(vortel_pcie_details_arg, link_speed) == KELVANE_LINK_DETAILS_VALUES + 12);
static_assert(offsetof(vortel_pcie_details_arg, lanes) == KELVANE_LINK_DETAILS_VALUES + 16);
static_assert(offsetof(vortel_pcie_details_arg, slot_power_limit_mw) == KELVANE_LINK_DETAILS_VALUES + 20);

namespace {

// Stores byte by byte, low byte first, so the target needs no alignment and the record is the same
// on any host: 0x12345678 becomes 78 56 34 12.
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
void put16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// Scale codes 0-3 multiply a power value in watts into milliwatts.
uint32_t power_mw(uint32_t value, uint32_t scale) {
  // A value of 25 at scale 0 and 250 at scale 1 both give 25000 mW. The largest product, 255 times
  // 1000, fits easily.
  static const uint32_t mult[4] = {1000, 100, 10, 1};
  return value * mult[scale & 3];
}

uint16_t word_at(struct pci_dev *dev, uint32_t off) {
  uint16_t v = 0;
  kvlx_pci_read_config_word(dev, int(off), &v);
  return v;
}
uint32_t dword_at(struct pci_dev *dev, uint32_t off) {
  uint32_t v = 0;
  kvlx_pci_read_config_dword(dev, int(off), &v);
  return v;
}

}  // namespace

// Returns the offset of the PCI Express capability, or 0 when there is none; 0 cannot be a real
// offset because the standard header lies there. Stopping above 254 rejects the all-ones answer of
// an absent device and keeps ptr + 1 inside the first 256 bytes.
uint8_t kelvane_pcie_find_cap(struct pci_dev *dev) {
  uint8_t ptr = 0;
  kvlx_pci_read_config_byte(dev, 0x34, &ptr);
  uint32_t left = KELVANE_PCIE_CAP_STEPS;
  while (ptr != 0 && ptr <= 254 && left > 0) {
    uint8_t id = 0;
    kvlx_pci_read_config_byte(dev, ptr, &id);
    if (id == KELVANE_PCIE_CAP_ID) return ptr;
    uint8_t next = 0;
    kvlx_pci_read_config_byte(dev, ptr + 1, &next);
    ptr = next;
    left--;
  }
  kvlx_print("<3>vlxerr %02x:%02x.%02x: Cannot read PCIe capabilities for device, off 0x%02X, cnt %u\n",
             kvlx_pci_get_bus(dev), kvlx_pci_get_devicenum(dev), kvlx_pci_get_function(dev), unsigned(ptr),
             unsigned(left));
  return 0;
}

// Returns -1 for no device and 1 for no PCI Express capability, leaving the values unwritten in
// both cases, so callers must test for 0 before using them.
int kelvane_pcie_read_values(struct pci_dev *dev, struct kelvane_pcie_values *v) {
  if (!dev) return -1;
  uint8_t cap = kelvane_pcie_find_cap(dev);
  if (cap == 0) return 1;
  v->errors = word_at(dev, cap + 10u) & 0xFu;
  // Link Capabilities holds the speed code in bits 0-3 and the lane count in bits 4-9: low bits of
  // 0x43 mean speed code 3 and 4 lanes. Link Status, read below, uses the same layout for the
  // current link.
  uint32_t lcap = dword_at(dev, cap + 12u);
  v->max_speed = lcap & 0xFu;
  v->max_width = (lcap >> 4) & 0x3Fu;
  uint16_t lsta = word_at(dev, cap + 18u);
  v->speed = lsta & 0xFu;
  v->width = (lsta >> 4) & 0x3Fu;
  // Bit 8 says the port has a slot, and then the limit it offers comes from Slot Capabilities.
  // Otherwise the limit the device was told is taken from Device Capabilities: 0x640000 there is
  // value 25 at scale 0, so 25000 mW.
  if (word_at(dev, cap + 2u) & 0x100u) {
    uint32_t scap = dword_at(dev, cap + 20u);
    v->slot_power_mw = power_mw((scap >> 7) & 0xFFu, (scap >> 15) & 3u);
  } else {
    uint32_t dcap = dword_at(dev, cap + 4u);
    v->slot_power_mw = power_mw((dcap >> 18) & 0xFFu, (dcap >> 26) & 3u);
  }
  return 0;
}

struct pci_dev *kelvane_pcie_upstream_port(struct pci_dev *dev) {
  struct pci_bus *bus = dev ? kvlx_bus_from_pci_dev(dev) : nullptr;
  for (unsigned level = 1; bus && !kvlx_pci_bus_istop(bus); level++) {
    struct pci_dev *candidate = kvlx_pci_bus_self(bus);
    struct pci_bus *parent = kvlx_pci_bus_parent(bus);
    struct pci_dev *above = parent ? kvlx_pci_bus_self(parent) : nullptr;
    // Climbs one level at most. A card directly below a root port gets that port in the first
    // round; a card behind its own switch gets the switch's upstream port in the second. A null
    // device or one on the top bus yields null.
    if (!above || level == 2) return candidate;
    // The card's own switch (or a bridge of ours) sits between the card
    // and the slot: its upstream port is what the slot sees.
    uint16_t vendor = kvlx_pci_get_vendor(above);
    if (vendor != KELVANE_PCI_VENDOR && vendor != KELVANE_PCI_SWITCH_VENDOR) return candidate;
    bus = parent;
  }
  return nullptr;
}

// Passes on the nonzero codes of kelvane_pcie_read_values with the record untouched. A port that
// is absent or unreadable is no failure: the result is still 0, and the port fields and found byte
// keep what the caller put there.
int kelvane_pcie_read_link_info(struct pci_dev *dev, uint8_t *record) {
  struct kelvane_pcie_values v;
  int rc = kelvane_pcie_read_values(dev, &v);
  if (rc != 0) return rc;
  put32(record + KELVANE_LINK_INFO_ERRORS, v.errors);
  struct pci_dev *port = kelvane_pcie_upstream_port(dev);
  struct kelvane_pcie_values u;
  if (port && kelvane_pcie_read_values(port, &u) == 0) {
    put32(record + KELVANE_LINK_INFO_PORT_ERRORS, u.errors);
    record[KELVANE_LINK_INFO_PORT_FOUND] = 1;
  }
  return 0;
}

namespace {
void put_values(uint8_t *p, const struct kelvane_pcie_values &v) {
  const uint32_t w[6] = {v.errors, v.max_speed, v.max_width, v.speed, v.width, v.slot_power_mw};
  for (int i = 0; i < 6; i++) put32(p + 4 * i, w[i]);
}
}  // namespace

int kelvane_pcie_read_link_details(struct pci_dev *dev, uint8_t *record) {
  struct kelvane_pcie_values v;
  int rc = kelvane_pcie_read_values(dev, &v);
  if (rc != 0) return rc;
  put_values(record + KELVANE_LINK_DETAILS_VALUES, v);
  struct pci_dev *port = kelvane_pcie_upstream_port(dev);
  struct kelvane_pcie_values u;
  if (port && kelvane_pcie_read_values(port, &u) == 0) {
    record[KELVANE_LINK_DETAILS_PORT_FOUND] = 1;
    uint8_t *id = record + KELVANE_LINK_DETAILS_PORT_ID;
    id[0] = uint8_t(kvlx_pci_get_bus(port));
    id[1] = uint8_t(kvlx_pci_get_devicenum(port));
    id[2] = uint8_t(kvlx_pci_get_function(port));
    // Fills up the three address bytes to four, so the vendor and device words start at byte 4 and
    // the two 16-bit subsystem ids end the 16-byte identity.
    id[3] = 0;
    put32(id + 4, kvlx_pci_get_vendor(port));
    put32(id + 8, kvlx_pci_get_devnum(port));
    put16(id + 12, kvlx_pci_get_subsystem_vendor(port));
    put16(id + 14, kvlx_pci_get_subsystem_device(port));
    put_values(record + KELVANE_LINK_DETAILS_PORT_VALUES, u);
  }
  return 0;
}
