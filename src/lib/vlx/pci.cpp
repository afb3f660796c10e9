// PCI resources (see pci.h).
#include "vlx/pci.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vlx/uvxc.h"

namespace {

pci_device_t g_table[PCI_DEVICE_TABLE_SLOTS];
int g_count = 0;

uint16_t config16(const pci_device_t &rec, size_t at) { return uint16_t(rec.config[at] | rec.config[at + 1] << 8); }

// Reads control device `path` into `rec`: its address from GET_PCI_INFO
// and its configuration space word by word. 0, 19 when the device does not
// open, or the errno of the first request that failed.
int read_slot(const char *path, uint32_t slot, int full, pci_device_t *rec) {
  std::memset(rec, 0, sizeof *rec);
  rec->index = slot;
  if (std::snprintf(rec->name, sizeof rec->name, "%s", path) >= int(sizeof rec->name)) return ENAMETOOLONG;
  int e = 0;
  uvxc_device *dev = uvxc_open(path, &e);
  if (!dev) return ENODEV;
  int result = 0;
  vortel_pci_info_arg info{};
  if (uvxc_get_pci_info(dev->fd, &info) != 0) {
    result = errno ? errno : EIO;
  } else {
    rec->domain = 0;
    rec->bus = info.bus;
    rec->device = info.device;
    rec->function = info.function;
    const size_t bytes = full == 1 ? sizeof rec->config : 64;
    for (size_t at = 0; at < bytes; at += 4) {
      uint32_t word = 0;
      const int r = uvxc_pci_config_read(dev, rec->domain, rec->bus, rec->device, rec->function, uint32_t(at), 2, &word);
      if (r != 0) {
        if (result == 0) result = r;
        continue;
      }
      std::memcpy(rec->config + at, &word, 4);
    }
  }
  uvxc_close(dev, &e);
  return result;
}

std::string g_sysfs_root = "/sys/bus/pci/devices";

bool hex_part(const std::string &s, unsigned long max, unsigned long *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(s.c_str(), &end, 16);
  if (errno || *end || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

extern "C" {

void pci_set_sysfs_root(const char *path) { g_sysfs_root = path ? path : "/sys/bus/pci/devices"; }
const char *pci_sysfs_root(void) { return g_sysfs_root.c_str(); }

const char *pci_parse_address(const char *text, uint16_t *domain, uint8_t *bus, uint8_t *device,
                              uint8_t *function) {
  static const char kInvalid[] = "Invalid PCI ID\n";
  if (!text) return kInvalid;
  const std::string t(text, strnlen(text, 32));
  if (t.size() >= 32) return "too long";
  int colons = 0;
  for (char c : t) {
    const bool ok = c == '.' || c == ':' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return kInvalid;
    colons += c == ':';
  }
  if (colons != 1 && colons != 2) return kInvalid;
  const size_t last = t.rfind(':');
  const size_t dot = t.find('.', last);
  if (dot == std::string::npos || t.find('.', dot + 1) != std::string::npos || t.find('.') < last) return kInvalid;
  unsigned long d = 0, b = 0, s = 0, f = 0;
  size_t bus_at = 0;
  if (colons == 2) {
    const size_t first = t.find(':');
    if (!hex_part(t.substr(0, first), 0xFFFF, &d)) return kInvalid;
    bus_at = first + 1;
  }
  if (!hex_part(t.substr(bus_at, last - bus_at), 0xFF, &b) || !hex_part(t.substr(last + 1, dot - last - 1), 0x1F, &s) ||
      !hex_part(t.substr(dot + 1), 0x7, &f))
    return kInvalid;
  if (domain) *domain = uint16_t(d);
  if (bus) *bus = uint8_t(b);
  if (device) *device = uint8_t(s);
  if (function) *function = uint8_t(f);
  return nullptr;
}

int pcidev_read_bar(const pci_device_t *dev, int bar, uint64_t *start, uint64_t *length, int *memory) {
  if (!dev || bar < 0 || bar > 5) return EINVAL;
  // The name goes into a path only when it is a PCI address.
  const std::string name(dev->name, strnlen(dev->name, sizeof dev->name));
  if (pci_parse_address(name.c_str(), nullptr, nullptr, nullptr, nullptr) != nullptr) return EINVAL;
  const std::string path = g_sysfs_root + "/" + name + "/resource";
  if (path.size() > 256) return ENAMETOOLONG;
  FILE *f = std::fopen(path.c_str(), "re");
  if (!f) return errno;
  char line[128];
  int index = 0, result = EINVAL;
  while (index <= 5 && std::fgets(line, sizeof line, f)) {
    unsigned long long s = 0, e = 0, flags = 0;
    char *p = line, *end = nullptr;
    s = std::strtoull(p, &end, 0);
    const bool have_start = end != p;
    p = end;
    e = std::strtoull(p, &end, 0);
    const bool have_end = end != p;
    p = end;
    flags = std::strtoull(p, &end, 0);
    const bool have_flags = end != p;
    if (index == bar) {
      if (have_start && have_end && have_flags) {
        if (start) *start = s;
        if (length) *length = (s == 0 && e == 0) ? 0 : e - s + 1;
        if (memory) *memory = (flags & 0x200) ? 1 : 0;
        result = 0;
      } else {
        std::fprintf(stderr, "%s: line %d is not start, end and flags\n", path.c_str(), index);
      }
      break;
    }
    index++;
  }
  std::fclose(f);
  return result;
}

int pcidev_register_bar(const pci_device_t *dev, uint64_t *start, uint64_t *length) {
  if (!dev) return EINVAL;
  // A record named after its control device is looked up by its address.
  pci_device_t copy;
  std::memcpy(&copy, dev, sizeof copy);
  if (!std::memchr(copy.name, ':', strnlen(copy.name, sizeof copy.name)))
    std::snprintf(copy.name, sizeof copy.name, "%04x:%02x:%02x.%01x", copy.domain, copy.bus, copy.device,
                  copy.function & 0x7);
  uint64_t s = 0, l = 0;
  int memory = 0;
  int r = pcidev_read_bar(&copy, 5, &s, &l, &memory);
  if (r == 0 && (s == 0 || !memory)) r = pcidev_read_bar(&copy, 0, &s, &l, &memory);
  if (r != 0) return r;
  if (start) *start = s;
  if (length) *length = l;
  return 0;
}

int pci_scan_devices(int full) {
  pci_device_t &placeholder = g_table[0];
  std::memset(&placeholder, 0, sizeof placeholder);
  std::snprintf(placeholder.name, sizeof placeholder.name, "0000:00:00.0");
  int last = 0;
  pci_device_t rec;
  for (unsigned index = 0; index <= UVXC_SCAN_LAST && last < PCI_DEVICE_TABLE_SLOTS - 1; index++) {
    char path[UVXC_NODE_NAME_BYTES];
    if (uvxc_node_name(path, sizeof path, index) != 0 || !uvxc_node_exists(path)) continue;
    const int slot = last + 1;
    if (const int r = read_slot(path, uint32_t(slot), full, &rec)) {
      std::printf("Error (%d) getting pci information\n", r);
      std::fflush(stdout);
      return -1;
    }
    if (rec.bus == 0 && rec.device == 0 && rec.function == 0) {
      rec.index = 0;
      g_table[0] = rec;
      continue;
    }
    rec.vendor_id = config16(rec, 0x00);
    rec.device_id = config16(rec, 0x02);
    rec.subsystem_vendor_id = config16(rec, 0x2C);
    rec.subsystem_id = config16(rec, 0x2E);
    g_table[slot] = rec;
    last = slot;
  }
  g_count = last + 1;
  return 0;
}

pci_device_t *pci_get_device_table(void) { return g_table; }
int pci_device_count(void) { return g_count; }

pci_device_t *pci_find_device(uint16_t domain, uint8_t bus, uint8_t device, uint8_t function) {
  for (int i = 0; i < g_count; i++) {
    pci_device_t &r = g_table[i];
    if (r.domain == domain && r.bus == bus && r.device == device && r.function == function) return &r;
  }
  return nullptr;
}

pci_device_t *pci_next_device(const pci_device_t *dev) {
  if (!dev || dev < g_table || dev >= g_table + g_count) return nullptr;
  const ptrdiff_t next = dev - g_table + 1;
  return next < g_count ? &g_table[next] : nullptr;
}

int pci_is_maker_card(const pci_device_t *dev) {
  return dev && dev->vendor_id == PCI_MAKER_VENDOR_ID && dev->config[14] == 0 && dev->device_id <= 0x2FFF;
}

int pci_memory_enabled(const pci_device_t *dev) { return dev && (config16(*dev, 0x04) & 0x2) ? 1 : 0; }

}  // extern "C"

namespace {

// Width codes of the configuration requests: 1 for 16 bits, 2 for 32.
int config_access(const pci_device_t *rec, uint32_t offset, int width, void *value, bool write) {
  if (!rec) return EINVAL;
  char path[sizeof rec->name + 1];
  std::snprintf(path, sizeof path, "%.*s", int(strnlen(rec->name, sizeof rec->name)), rec->name);
  int e = 0;
  uvxc_device *dev = uvxc_open(path, &e);
  if (!dev) return ENODEV;
  const int r = write ? uvxc_pci_config_write(dev, rec->domain, rec->bus, rec->device, rec->function, offset, width, value)
                      : uvxc_pci_config_read(dev, rec->domain, rec->bus, rec->device, rec->function, offset, width, value);
  uvxc_close(dev, &e);
  return r;
}

}  // namespace

extern "C" {

int pci_config_read16(const pci_device_t *dev, uint32_t offset, uint16_t *value) {
  return config_access(dev, offset, 1, value, false);
}
int pci_config_read32(const pci_device_t *dev, uint32_t offset, uint32_t *value) {
  return config_access(dev, offset, 2, value, false);
}
int pci_config_write16(const pci_device_t *dev, uint32_t offset, uint16_t value) {
  return config_access(dev, offset, 1, &value, true);
}
int pci_config_write32(const pci_device_t *dev, uint32_t offset, uint32_t value) {
  return config_access(dev, offset, 2, &value, true);
}

}  // extern "C"
