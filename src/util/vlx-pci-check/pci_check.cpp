/*
 * Builds a tree of bridges from a table of PCI devices, reports whether each bridge has the
 * bandwidth its devices need, and decodes the PCI Express registers of what it reports. run()
 * sorts the table, builds the tree, totals bandwidth and cards, and then walks it; each step
 * relies on the ones before. Registers are decoded from the copy in each device's config array,
 * while writes go to the hardware through access_ and are read back into that copy. Findings
 * gather in flags_, which run() returns: bit 0 for bandwidth shortages and lesser errors, bit 1
 * for serious errors and failed accesses.
 */
#include "pci_check.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <set>
#include <utility>

#include "vlx/csr.h"

namespace vlx_pci_check {

namespace {

constexpr uint8_t kExpressCapability = 0x10;
// This id belongs to the extended capability list, which is numbered apart from the ordinary list
// that holds the Express id above.
constexpr uint16_t kAerCapability = 1;

// An offset beyond the copy reads as 0 here and in the wider readers. Damaged offsets therefore
// need no check by the callers, and a 0 also ends a capability list.
uint8_t cfg8(const pci_device_t &d, uint32_t off) { return off < sizeof d.config ? d.config[off] : 0; }
uint16_t cfg16(const pci_device_t &d, uint32_t off) {
  uint16_t v = 0;
  // Copying the bytes avoids an unaligned access, since config is a byte array and the offset
  // comes from the device.
  if (off + 2 <= sizeof d.config) std::memcpy(&v, d.config + off, 2);
  return v;
}
uint32_t cfg32(const pci_device_t &d, uint32_t off) {
  uint32_t v = 0;
  if (off + 4 <= sizeof d.config) std::memcpy(&v, d.config + off, 4);
  return v;
}
// Changes the copy in memory and not the device. A value that would run past the end is dropped.
void put16(pci_device_t &d, uint32_t off, uint16_t v) {
  if (off + 2 <= sizeof d.config) std::memcpy(d.config + off, &v, 2);
}
void put32(pci_device_t &d, uint32_t off, uint32_t v) {
  if (off + 4 <= sizeof d.config) std::memcpy(d.config + off, &v, 4);
}

// The capability list as (offset, id) pairs. It ends at 0 or 0xff, at an
// offset inside the header or not on a 4-byte boundary, at an offset seen
// before, or after 48 entries, so a looping or damaged list cannot run on.
std::vector<std::pair<uint32_t, uint8_t>> capabilities(const pci_device_t &d) {
  std::vector<std::pair<uint32_t, uint8_t>> out;
  std::set<uint32_t> seen;
  // Offset 0x34 of the header holds the position of the first capability.
  uint32_t at = cfg8(d, 0x34);
  // The insert stands last, so an offset is recorded as seen only once it has passed the other
  // tests. The limit of 48 equals the number of 4-byte slots from 0x40 to 0xff.
  while (at != 0 && at != 0xff && at >= 0x40 && at % 4 == 0 && out.size() < 48 && seen.insert(at).second) {
    out.emplace_back(at, cfg8(d, at));
    at = cfg8(d, at + 1);
  }
  return out;
}

// Gives MB/s from a speed code in bits 0-3 and a lane count in bits 4-9. Link capabilities and
// link status share this layout, so one function serves both. For example, 0x82 is 8 lanes at code
// 2, or 4000 MB/s. Any speed code outside 1 to 3 gives 0.
int32_t bandwidth_of(uint16_t link) {
  const int32_t width = (link >> 4) & 0x3f;
  switch (link & 0xf) {
    case 1: return width * 250;
    case 2: return width * 500;
    case 3: return width * 1000;
    default: return 0;
  }
}

// Each part has its own bits, so comparing keys orders by domain, bus, device and function in
// turn. 0000:03:00.1 becomes 0x030001, and 0000:00:00.0 becomes 0, which address_order() leaves
// out.
uint64_t key_of(const pci_device_t &d) {
  return uint64_t(d.domain) << 24 | uint64_t(d.bus) << 16 | uint64_t(d.device) << 8 | d.function;
}

// The codes double from 128 bytes, so code 2 is 512 and code 5 is 4096. Codes 6 and 7 are reserved
// and give -1; the mask keeps the index inside the array.
int size_of_code(unsigned code) {
  static const int sizes[] = {128, 256, 512, 1024, 2048, 4096, -1, -1};
  return sizes[code & 7];
}

bool valid_width(unsigned w) { return w == 1 || w == 2 || w == 4 || w == 8 || w == 12 || w == 16 || w == 32; }

}  // namespace

// The word at 0x0a holds the class in its high byte and the subclass in its low byte; 0x0604 is a
// PCI-to-PCI bridge. The programming interface byte at 0x09 is not compared.
bool is_bridge(const pci_device_t &dev) { return cfg16(dev, 0x0a) == 0x0604; }

// With current set the negotiated link counts, otherwise the most the device can do. A device
// without an Express capability gives 0 and so adds nothing to the sums.
int32_t link_bandwidth(const pci_device_t &dev, bool current) {
  // Bit 4 of the status register says that a capability list exists; without it the pointer at
  // 0x34 has no meaning.
  if (!(cfg16(dev, 0x06) & 0x10)) return 0;
  for (const auto &[at, id] : capabilities(dev)) {
    if (id == kExpressCapability) return bandwidth_of(current ? cfg16(dev, at + 0x12) : cfg16(dev, at + 0x0c));
  }
  return 0;
}

system_access library_access() {
  system_access a;
  a.read16 = pci_config_read16;
  a.read32 = pci_config_read32;
  a.write16 = pci_config_write16;
  a.write32 = pci_config_write32;
  // On failure the version is left untouched and nothing is released. On success the register
  // access is given back before returning.
  a.firmware = [](const pci_device_t *dev, uint32_t *version) {
    csr_t csr;
    if (csr_init_by_pci_info(dev, &csr) != 0) return false;
    *version = csr_read_firmware_revision(&csr);
    csr_release(&csr);
    return true;
  };
  a.superuser = [] { return geteuid() == 0; };
  return a;
}

// The table is owned here, and order_ later holds pointers into it, so no entry may be added or
// removed once run() has started.
checker::checker(std::vector<table_entry> table, settings s, system_access access, FILE *out, FILE *err)
    : table_(std::move(table)), s_(s), access_(std::move(access)), out_(out), err_(err) {
  // Code 5 is 4096 bytes, the largest valid size. A negative target is kept, because
  // device_control() reads it as "none given".
  if (s_.optimize_target > 5) s_.optimize_target = 5;
}

checker::~checker() = default;

// Prints when the verbosity is at least the level. Callers that continue a line already begun pass
// depth 0, or the indent would land in the middle of it.
void checker::line(int level, int depth, const char *format, ...) {
  if (s_.verbosity < level) return;
  // An empty line stays empty: indenting it would only leave blanks.
  if (std::strcmp(format, "\n") != 0) {
    for (int i = 0; i < depth; ++i) std::fputs("      ", out_);
  }
  va_list ap;
  va_start(ap, format);
  std::vfprintf(out_, format, ap);
  va_end(ap);
}

std::vector<table_entry *> checker::address_order() {
  std::vector<table_entry *> v;
  std::set<uint64_t> keys;
  for (auto &e : table_) v.push_back(&e);
  // A stable sort keeps table order among equal addresses, so the entry kept below is the one that
  // came first in the table.
  std::stable_sort(v.begin(), v.end(), [](const table_entry *a, const table_entry *b) {
    return key_of(*a->dev) < key_of(*b->dev);
  });
  // The walk takes the next greater address each step: the placeholder at
  // address 0 is never visited, and of several entries at one address only
  // the first.
  std::vector<table_entry *> out;
  for (table_entry *e : v) {
    const uint64_t k = key_of(*e->dev);
    if (k != 0 && keys.insert(k).second) out.push_back(e);
  }
  return out;
}

// Searches the table itself rather than order_, so an entry at address 0 can be found here
// although it is left out of the ordered list.
table_entry *checker::find(uint16_t domain, uint8_t bus, uint8_t device, uint8_t function) {
  for (auto &e : table_) {
    const pci_device_t &d = *e.dev;
    if (d.domain == domain && d.bus == bus && d.device == device && d.function == function) return &e;
  }
  return nullptr;
}

// A nonzero placed means that no bridge node has claimed the entry, so such entries count as lying
// directly under the root. The answer for the root is therefore right only after build() has
// finished.
bool checker::on_node(const node &n, const table_entry &e) const {
  if (&n == &root_) return e.placed != 0;
  return e.dev->domain == n.domain && e.dev->bus == n.secondary;
}

// Going through bridges in address order normally brings a parent before those below it, which the
// descent needs. Bytes 0x18, 0x19 and 0x1a of a bridge hold its primary, secondary and subordinate
// bus numbers.
void checker::build() {
  for (table_entry *e : order_) {
    e->placed = 1;
    const pci_device_t &d = *e->dev;
    if (!is_bridge(d)) continue;
    const uint8_t primary = cfg8(d, 0x18);
    node *at = &root_;
    // Descends while some child's bus range covers the primary bus. Suppose A covers buses 1-4 and
    // its child B covers 2-4: a bridge with primary bus 2 goes from the root to A and then to B,
    // where it is attached.
    while (!at->children.empty()) {
      if (at->domain == d.domain && at->secondary == primary) break;
      node *into = nullptr;
      for (node *c : at->children) {
        if (c->domain == d.domain && c->secondary <= primary && primary <= c->subordinate) {
          into = c;
          break;
        }
      }
      if (!into) break;
      at = into;
    }
    // A bridge that is turned away here gets no node and no report, since walk() passes over
    // bridges among the devices. Devices on its secondary bus stay with the root unless another
    // node has that bus.
    bool taken = at->children.size() >= kMaxChildren;
    for (node *c : at->children) taken = taken || (c->domain == d.domain && c->secondary == d.bus);
    if (taken) continue;
    auto n = std::make_unique<node>();
    n->parent = at;
    n->domain = d.domain;
    n->bus = d.bus;
    n->device = d.device;
    n->function = d.function;
    n->secondary = cfg8(d, 0x19);
    n->subordinate = cfg8(d, 0x1a);
    // This is the link as negotiated now, to be set against the maximum that sum_needed() adds up.
    n->available = link_bandwidth(d, true);
    // The parent's list holds a plain pointer while nodes_ owns the node. The node lives on the
    // heap, so the pointer stays good as nodes_ grows.
    at->children.push_back(n.get());
    nodes_.push_back(std::move(n));
    e->placed = 0;
  }
  place(root_);
}

// Clears the mark of each non-bridge that lies on the bus of some node. The root is left alone,
// since what is still marked afterwards is what belongs to it.
void checker::place(node &n) {
  for (node *c : n.children) place(*c);
  if (&n == &root_) return;
  for (auto &e : table_) {
    if (!is_bridge(*e.dev) && on_node(n, e)) e.placed = 0;
  }
}

// Adds the maximum link rates of all devices below a node, children first. Function 0 alone is
// counted, because the functions of a device share one link. Two cards with 8 lanes at 500 MB/s
// each make 8000.
int32_t checker::sum_needed(node &n) {
  int32_t sum = 0;
  for (node *c : n.children) sum += sum_needed(*c);
  for (table_entry *e : order_) {
    if (!is_bridge(*e->dev) && e->dev->function == 0 && on_node(n, *e)) sum += link_bandwidth(*e->dev, false);
  }
  n.needed = sum;
  return sum;
}

// Counts matching functions, without the function 0 filter of sum_needed(). The total decides
// whether a bridge is reported and how much bandwidth it ought to have.
uint32_t checker::count_cards(node &n) {
  uint32_t count = 0;
  for (node *c : n.children) count += count_cards(*c);
  for (table_entry *e : order_) {
    if (pci_is_maker_card(e->dev) && on_node(n, *e)) ++count;
  }
  n.card_count = count;
  return count;
}

int checker::run() {
  // A missing callback counts as no rights, which cuts card reports down to the address line and
  // skips the extended capabilities.
  superuser_ = access_.superuser ? access_.superuser() : false;
  order_ = address_order();
  build();
  sum_needed(root_);
  count_cards(root_);
  walk(root_, 0);
  std::fputs("\n", out_);
  std::fflush(out_);
  return flags_;
}

// Prints a bridge, then its child bridges, then the devices on its own bus. If the bridge has no
// table entry, its whole subtree goes unreported.
void checker::walk(node &n, int depth) {
  table_entry *e = find(n.domain, n.bus, n.device, n.function);
  if (!e) {
    line(0, depth, "Error finding device\n");
    return;
  }
  report_bridge(n, *e, depth);
  for (node *c : n.children) walk(*c, depth + 1);
  for (table_entry *d : order_) {
    if (!is_bridge(*d->dev) && on_node(n, *d)) report_device(*d, depth + 1);
  }
}

void checker::report_bridge(node &n, table_entry &e, int depth) {
  // A bridge passed over here also has its registers left alone, so its error bits are neither
  // flagged nor cleared.
  if (n.card_count == 0 && !s_.find_all) return;
  line(0, depth, "\n");
  if (n.secondary == 0 && n.domain == 0) {
    line(0, depth, "Root Bridge PCIe %d MB/sec needed max\n", n.needed);
    if (e.description) line(0, depth, "%s\n", e.description);
  } else {
    line(0, depth, "Bridge %04x:%02x:%02x.%02x (%02x-%02x) (%04x:%04x)\n", n.domain, n.bus, n.device, n.function,
         n.secondary, n.subordinate, e.dev->vendor_id, e.dev->device_id);
    if (e.description) line(0, depth, "%s\n", e.description);
    const bool short_of = n.needed > n.available;
    // The star also marks less than 1000 MB/s per card, but that alone sets no flag. With 2000
    // needed, 2000 available and three cards, the line is starred and flags_ is unchanged. The
    // 64-bit product cannot overflow.
    const bool mark = short_of || int64_t(n.available) < int64_t(1000) * n.card_count;
    line(0, depth, "  %c Needed %d MB/sec Avail %d MB/sec\n", mark ? '*' : ' ', n.needed, n.available);
    if (short_of) flags_ |= 1;
  }
  report_capabilities(e, false, depth);
}

void checker::report_device(table_entry &e, int depth) {
  const pci_device_t &d = *e.dev;
  // Devices that are not the maker's cards are listed on request only, and without the
  // card-specific checks.
  if (!pci_is_maker_card(&d)) {
    if (!s_.find_all) return;
    line(0, depth, "\n");
    line(0, depth, "Device %04x:%02x:%02x.%x (%04x:%04x)\n", d.domain, d.bus, d.device, d.function, d.vendor_id,
         d.device_id);
    if (e.description) line(0, depth, "%s\n", e.description);
    report_capabilities(e, false, depth);
    return;
  }
  line(0, depth, "\n");
  line(0, depth, "Kelvane %04x:%02x:%02x.%x (%04x) ", d.domain, d.bus, d.device, d.function, d.device_id);
  if (!superuser_) {
    // Without the rights to reach the card's registers the address line is
    // all there is; end it.
    line(0, 0, "\n");
    return;
  }
  uint32_t version = 0;
  // The address line is still open at this point, so both branches have to end it.
  if (access_.firmware && access_.firmware(&d, &version)) {
    line(0, 0, "Firmware %d\n", int(version));
  } else {
    line(0, 0, "\n");
  }
  if (e.description) line(0, depth, "%s\n", e.description);
  report_capabilities(e, true, depth);
}

void checker::report_capabilities(table_entry &e, bool card, int depth) {
  bool express = false;
  // The list is collected in full before the first handler runs, so registers read back into the
  // copy cannot disturb the loop.
  for (const auto &[at, id] : capabilities(*e.dev)) {
    line(5, depth, "DEBUG: off=%02x val=%02x\n", at, id);
    if (id != kExpressCapability) continue;
    line(5, depth, "DEBUG: off starts at 0x%x\n", at);
    device_control(e, at, card, depth);
    device_status(e, at, depth);
    link_capabilities(e, at, depth);
    slot_power(e, at, depth);
    link_status(e, at, card, depth);
    if (card) link_control(e, at, depth);
    express = true;
  }
  if (express && superuser_) {
    // The extended list: it ends at an offset outside 0x100..0xffc, at one
    // seen before, or after 960 entries.
    std::set<uint32_t> seen;
    uint32_t at = 0x100;
    for (int n = 0; n < 960 && at >= 0x100 && at <= 0xffc && seen.insert(at).second; ++n) {
      // The header holds the id in bits 0-15, the version in bits 16-19 and the next offset in
      // bits 20-31. 0x14810001 is id 1, version 1, with the next entry at 0x148.
      const uint32_t header = cfg32(*e.dev, at);
      if ((header & 0xffff) == kAerCapability && ((header >> 16) & 0xf) == 1) clear_aer(e, at, depth);
      if ((header >> 16) < 16) break;
      at = header >> 20;
    }
  }
  dump(e, card, express);
}

bool checker::write16(table_entry &e, uint32_t off, uint16_t v) {
  // Reporting success makes the callers go on to read back, so the copy then shows the device's
  // unchanged value.
  if (s_.no_write) return true;
  if (const int r = access_.write16(e.dev, off, v)) {
    std::fprintf(err_, "Error: failed to write 16 bits to pci device %s. (err: %d)\n", e.dev->name, r);
    flags_ |= 2;
    return false;
  }
  return true;
}

bool checker::write32(table_entry &e, uint32_t off, uint32_t v) {
  if (s_.no_write) return true;
  if (const int r = access_.write32(e.dev, off, v)) {
    std::fprintf(err_, "Error: failed to write 32 bits to pci device %s. (err: %d)\n", e.dev->name, r);
    flags_ |= 2;
    return false;
  }
  return true;
}

bool checker::reread16(table_entry &e, uint32_t off) {
  uint16_t v = 0;
  if (const int r = access_.read16(e.dev, off, &v)) {
    std::fprintf(err_, "Error: failed to read 16 bits from pci device %s. (err: %d)\n", e.dev->name, r);
    flags_ |= 2;
    return false;
  }
  // The copy changes after a good read only. Since dump() runs last, it shows the registers as
  // they stand after any writes.
  put16(*e.dev, off, v);
  return true;
}

bool checker::reread32(table_entry &e, uint32_t off) {
  uint32_t v = 0;
  if (const int r = access_.read32(e.dev, off, &v)) {
    std::fprintf(err_, "Error: failed to read 32 bits from pci device %s. (err: %d)\n", e.dev->name, r);
    flags_ |= 2;
    return false;
  }
  put32(*e.dev, off, v);
  return true;
}

void checker::device_control(table_entry &e, uint32_t c, bool card, int depth) {
  const uint32_t off = c + 8;
  line(5, depth, "DEBUG: control off passed as 0x%x\n", c);
  line(5, depth, "DEBUG: control off read as 0x%x\n", off);
  const uint16_t before = cfg16(*e.dev, off);
  uint16_t v = before;
  line(1, depth, "  Current control settings: 0x%04x\n", v);
  static const char *const names[] = {"    Correctable Error Reporting: ", "    Non-Fatal Error Reporting: ",
                                      "    Fatal Error Reporting: ", "    Unsupported Request Reporting: "};
  // Changes are gathered in v and written once at the end, together with a new read size if there
  // is one.
  for (unsigned bit = 0; bit < 4; ++bit) {
    line(1, depth, "%s", names[bit]);
    if (v & (1u << bit)) {
      line(1, 0, "enabled\n");
    } else if (s_.enable_reporting) {
      line(1, 0, "disabled, enabling now\n");
      v = uint16_t(v | (1u << bit));
    } else {
      line(1, 0, "disabled\n");
    }
  }
  line(1, depth, "    Payload size: %d\n", size_of_code((v >> 5) & 7));
  const unsigned read_code = (v >> 12) & 7;
  line(1, depth, "    Max read size: %d\n", size_of_code(read_code));
  if (card && read_code <= 1) {
    line(0, depth, "    WARNING: Performance reduced with max read request size %d\n", size_of_code(read_code));
  }
  if (card && s_.optimize) {
    // Without a given target the read size is raised to code 2, 512 bytes, and never lowered: 256
    // becomes 512, and 4096 stays. A given target applies in both directions.
    const int target = s_.optimize_target >= 0 ? s_.optimize_target : 2;
    if (s_.optimize_target >= 0 || unsigned(target) > read_code) {
      line(0, depth, "    Changing max read request size from %d to %d\n", size_of_code(read_code),
           size_of_code(unsigned(target)));
      v = uint16_t((v & ~0x7000u) | (unsigned(target) << 12));
    }
  }
  if (v != before && write16(e, off, v)) reread16(e, off);
}

void checker::device_status(table_entry &e, uint32_t c, int depth) {
  const uint32_t off = c + 0x0a;
  line(5, depth, "DEBUG: status off passed as 0x%x\n", c);
  line(5, depth, "DEBUG: status off read as 0x%x\n", off);
  const uint16_t v = cfg16(*e.dev, off);
  line(1, depth, "  Current status: 0x%04x\n", v);
  struct bit_text {
    const char *set, *clear;
    int flag;
  };
  // The rows follow bits 0 to 3 of the status register. Correctable errors and unsupported
  // requests set flag 1, while non-fatal and fatal errors set flag 2.
  static const bit_text bits[] = {
      {"  * Correctable Error(s): Detected\n", "    Correctable Error(s): None\n", 1},
      {"  * Non-Fatal Error(s): Detected\n", "    Non-Fatal Error(s): None\n", 2},
      {"  * Fatal Error(s): Detected\n", "    Fatal Error(s): None\n", 2},
      {"  * Unsupported Request(s): Detected\n", "    Unsupported Request(s): None\n", 1},
  };
  for (unsigned b = 0; b < 4; ++b) {
    if (v & (1u << b)) {
      line(0, depth, "%s", bits[b].set);
      flags_ |= bits[b].flag;
    } else {
      line(1, depth, "%s", bits[b].clear);
    }
  }
  line(5, depth, "DEBUG val=%x, wrt=%x\n", v, v & 0xfu);
  if (!(v & 0xf)) return;
  line(5, depth, "DEBUG val=%x, wrt=%x\n", v, v & 0xfu);
  line(0, depth, "    Clearing Errors\n");
  // The error bits are cleared by writing ones.
  if (write16(e, off, v) && reread16(e, off)) {
    // This looks at the value just read back. Bits can remain because the error came back at once,
    // or because no_write held the write back.
    const uint16_t left = cfg16(*e.dev, off) & 0xf;
    if (left) line(0, depth, "    Errors 0x%x not cleared\n", left);
  }
}

void checker::link_capabilities(table_entry &e, uint32_t c, int depth) {
  const uint32_t off = c + 0x0c;
  line(5, depth, "DEBUG: link_capabilities off passed as 0x%x\n", c);
  line(5, depth, "DEBUG: link_capabilities off read as 0x%x\n", off);
  // The low half of the register is enough, since speed and width both lie in its first ten bits.
  const uint16_t v = cfg16(*e.dev, off);
  line(1, depth, "  link_capabilities: 0x%08x\n", v);
  static const char *const speeds[] = {nullptr, "2.5", "5.0", "8.0"};
  const unsigned speed = v & 0xf, width = (v >> 4) & 0x3f;
  if (speed >= 1 && speed <= 3) {
    line(1, depth, "    Maximum link speed: %s Gb/s per lane\n", speeds[speed]);
  } else if (speed != 0) {
    line(0, depth, "    ERROR: invalid maximum link speed (0x%x)\n", speed);
  }
  if (width == 0) return;
  if (valid_width(width)) {
    line(1, depth, "    Maximum link width: %d lanes\n", int(width));
  } else {
    line(0, depth, "    ERROR: invalid maximum link width: %d lanes\n", int(width));
  }
}

void checker::slot_power(table_entry &e, uint32_t c, int depth) {
  const uint32_t off = c + 4;
  line(5, depth, "DEBUG: power off passed as 0x%x\n", c);
  line(5, depth, "DEBUG: power off read as 0x%x\n", off);
  const uint32_t cfg = cfg32(*e.dev, off);
  const uint32_t value = (cfg >> 18) & 0xff, scale = (cfg >> 26) & 3;
  // The scale picks units of 1, 0.1, 0.01 or 0.001 watt, written here in milliwatts. A value of 25
  // at scale 0 is 25000 mW.
  static const int mults[] = {1000, 100, 10, 1};
  const int mult = mults[scale];
  int mw = 0;
  // At scale 0, values above 0xef are codes rather than numbers: 0xf0 to 0xf2 stand for 250, 275
  // and 300 W. Higher ones leave mw at 0, and nothing is printed.
  if (scale != 0 || value <= 0xef) {
    mw = int(value) * mult;
  } else if (value == 0xf0) {
    mw = 250000;
  } else if (value == 0xf1) {
    mw = 275000;
  } else if (value == 0xf2) {
    mw = 300000;
  }
  line(5, depth, "DEBUG: power cfg=0x%08x val=0x%08x mult=%d mwatts=%d\n", cfg, value, mult, mw);
  if (mw == 0) return;
  line(0, depth, "    Slot Power limit: %d.%dW (%dmw)\n", mw / 1000, mw % 1000, mw);
}

void checker::link_status(table_entry &e, uint32_t c, bool card, int depth) {
  const uint32_t off = c + 0x12;
  line(5, depth, "DEBUG: link_status off passed as 0x%x\n", c);
  line(5, depth, "DEBUG: link_status off read as 0x%x\n", off);
  const uint16_t v = cfg16(*e.dev, off);
  line(1, depth, "  Current link_status: 0x%08x\n", v);
  static const char *const speeds[] = {nullptr, "2.5", "5.0", "8.0"};
  const unsigned speed = v & 0xf, width = (v >> 4) & 0x3f;
  if (speed >= 1 && speed <= 3) {
    line(1, depth, "    Link speed: %s Gb/s per lane\n", speeds[speed]);
  } else if (speed != 0) {
    line(0, depth, "    ERROR: invalid link speed (value 0x%x)\n", speed);
  }
  if (width == 0) return;
  if (valid_width(width)) {
    line(1, depth, "    Link width is %d lanes\n", int(width));
    // A width below 4 is a valid link, so it brings a warning for cards and sets no flag.
    if (card && width < 4) line(0, depth, "    WARNING: All PCIe lanes are not in service.\n");
  } else {
    line(0, depth, "    ERROR: invalid link width (value 0x%x)\n", width);
  }
}

void checker::link_control(table_entry &e, uint32_t c, int depth) {
  const uint32_t off = c + 0x10;
  line(5, depth, "DEBUG: link_control off passed as 0x%x\n", c);
  line(5, depth, "DEBUG: link_control off read as 0x%x\n", off);
  const uint16_t before = cfg16(*e.dev, off);
  uint16_t v = before;
  line(1, depth, "  Current link_control: 0x%08x\n", v);
  // The setting has three states: 1 sets the disable bit, 0 clears it, and any other value leaves
  // the link as it is.
  if (s_.link_disable == 1) {
    line(0, depth, "    Disabling link\n");
    v = uint16_t(v | 0x10);
  } else if (s_.link_disable == 0) {
    line(0, depth, "    Enabling link\n");
    v = uint16_t(v & ~0x10u);
  } else {
    line(1, depth, "    Not modifying link enabled state\n");
  }
  if (s_.retrain) {
    line(0, depth, "    Forcing retrain of link\n");
    v = uint16_t(v | 0x20);
  } else {
    line(1, depth, "    Not forcing retrain of link\n");
  }
  line(5, depth, "DEBUG: writing 0x%x\n", v);
  // A link already in the requested state is not written again, even though the message above was
  // printed.
  if (v != before && write16(e, off, v)) reread16(e, off);
}

void checker::clear_aer(table_entry &e, uint32_t a, int depth) {
  struct reg {
    uint32_t off;
    const char *name;
  };
  for (const reg &r : {reg{a + 4, "uncorr_err_status_reg"}, reg{a + 0x10, "corr_err_status_reg"}}) {
    // A capability near the end of the space could place a register outside the copy. At 0xffc,
    // for instance, both would start at 0x1000 or beyond.
    if (r.off + 4 > sizeof e.dev->config) continue;
    const uint32_t v = cfg32(*e.dev, r.off);
    if (v == 0) continue;
    line(0, depth, "    clearing %s (0x%x)\n", r.name, v);
    // Writing the value back clears exactly the bits that were seen set, because these registers
    // clear on ones.
    if (write32(e, r.off, v)) reread32(e, r.off);
  }
}

void checker::dump(const table_entry &e, bool card, bool express) {
  if (s_.verbosity < 2) return;
  // Cards show the full 4096 bytes, other Express devices do so from verbosity 3, and the rest
  // show 256.
  const size_t length = (card || (express && s_.verbosity > 2)) ? 4096 : 256;
  bool in_zero_run = false;
  for (size_t row = 0; row < length; row += 16) {
    const uint8_t *b = e.dev->config + row;
    if (std::all_of(b, b + 16, [](uint8_t x) { return x == 0; })) {
      // A run of all-zero rows prints one star however long it is. The next offset printed shows
      // where the data resumes.
      if (!in_zero_run) std::fputs("*\n", out_);
      in_zero_run = true;
      continue;
    }
    in_zero_run = false;
    std::fprintf(out_, "%03zx:", row);
    for (int i = 0; i < 16; ++i) std::fprintf(out_, " %02x", b[i]);
    std::fputs("\n", out_);
  }
}

}  // namespace vlx_pci_check
