// vlx-pci-check: the PCI Express tree above the system's cards. The tree
// builder, the bandwidth sums, the placing of devices, the walk and the
// report work on a device table given to them and reach configuration
// space, the card's registers and the user's rights through a record of
// calls, so that they run over built tables as well as over the library's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "vlx/pci.h"

namespace vlx_pci_check {

struct table_entry {
  pci_device_t *dev = nullptr;
  const char *description = nullptr;  // printed under the device's line when set
  uint32_t placed = 0;                // 1 while the device belongs to no bridge below the root
};

// Configuration-space access and the rest of the outside world; each
// access returns 0 or an error number.
struct system_access {
  std::function<int(const pci_device_t *, uint32_t, uint16_t *)> read16;
  std::function<int(const pci_device_t *, uint32_t, uint32_t *)> read32;
  std::function<int(const pci_device_t *, uint32_t, uint16_t)> write16;
  std::function<int(const pci_device_t *, uint32_t, uint32_t)> write32;
  // The card's firmware version; false when its registers cannot be reached.
  std::function<bool(const pci_device_t *, uint32_t *)> firmware;
  std::function<bool()> superuser;
};

// The library's configuration access, register context and the effective
// user id.
system_access library_access();

struct settings {
  int verbosity = 0;
  bool find_all = false;
  bool enable_reporting = false;
  bool no_write = false;
  bool retrain = false;
  bool optimize = false;
  int optimize_target = -1;  // -O's size code, at most 5
  int link_disable = -1;     // 1 disable, 0 enable, else leave
};

struct node {
  node *parent = nullptr;
  uint16_t domain = 0;
  uint8_t bus = 0, device = 0, function = 0;
  uint8_t secondary = 0, subordinate = 0;
  int32_t needed = 0;
  int32_t available = 0;
  uint32_t card_count = 0;
  std::vector<node *> children;  // at most kMaxChildren
};
constexpr size_t kMaxChildren = 128;

// Link bandwidth of a device in MB/s from its PCI Express capability:
// the current link (Link Status) or the maximum (Link Capabilities).
int32_t link_bandwidth(const pci_device_t &dev, bool current);
bool is_bridge(const pci_device_t &dev);

class checker {
 public:
  checker(std::vector<table_entry> table, settings s, system_access access, FILE *out = stdout,
          FILE *err = stderr);
  ~checker();
  checker(const checker &) = delete;
  checker &operator=(const checker &) = delete;

  // Builds the tree, sums it, walks and reports it; the exit flags: bit 0
  // warnings, bit 1 errors.
  int run();

  // The tree as built (for the tests).
  const node &root() const { return root_; }

 private:
  void build();
  void place(node &n);
  int32_t sum_needed(node &n);
  uint32_t count_cards(node &n);
  bool on_node(const node &n, const table_entry &e) const;
  void walk(node &n, int depth);
  void report_bridge(node &n, table_entry &e, int depth);
  void report_device(table_entry &e, int depth);
  void report_capabilities(table_entry &e, bool card, int depth);
  void device_control(table_entry &e, uint32_t c, bool card, int depth);
  void device_status(table_entry &e, uint32_t c, int depth);
  void link_capabilities(table_entry &e, uint32_t c, int depth);
  void slot_power(table_entry &e, uint32_t c, int depth);
  void link_status(table_entry &e, uint32_t c, bool card, int depth);
  void link_control(table_entry &e, uint32_t c, int depth);
  void clear_aer(table_entry &e, uint32_t a, int depth);
  void dump(const table_entry &e, bool card, bool express);

  // The devices in address order, the placeholder at 0000:00:00.0 left out.
  std::vector<table_entry *> address_order();
  table_entry *find(uint16_t domain, uint8_t bus, uint8_t device, uint8_t function);

  void line(int level, int depth, const char *format, ...) __attribute__((format(printf, 4, 5)));
  bool write16(table_entry &e, uint32_t off, uint16_t v);
  bool write32(table_entry &e, uint32_t off, uint32_t v);
  // Reads back into the configuration copy.
  bool reread16(table_entry &e, uint32_t off);
  bool reread32(table_entry &e, uint32_t off);

  std::vector<table_entry> table_;
  settings s_;
  system_access access_;
  FILE *out_, *err_;
  bool superuser_ = false;
  int flags_ = 0;
  node root_;
  std::vector<std::unique_ptr<node>> nodes_;
  std::vector<table_entry *> order_;  // address_order() of the table, taken once per run
};

// The command line and the run over the library's table; the exit code.
int pci_check_run(int argc, char **argv);
// The same with a table and access of the caller's (for the tests).
int pci_check_run_with(int argc, char **argv, const std::function<std::vector<table_entry>()> &scan,
                       const system_access &access);

}  // namespace vlx_pci_check
