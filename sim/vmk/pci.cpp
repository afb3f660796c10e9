// Simulated PCI bus: functions, drivers, config space, register windows and
// interrupt delivery.
#include "vmk/pci.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "internal.h"
#include "pci_irq.h"

// Keeps a table of simulated PCI functions and binds them to registered drivers by matching ids,
// whichever of the two arrives first. A driver then maps a BAR with ioremap_nocache and gets an
// address in a reserved range; readl and writel turn that address back into a function, BAR and
// offset and pass the access to the function's model. In the other direction a model raises an
// interrupt, which is queued on the line the function currently uses. One mutex guards the tables
// and is released before any driver callback runs, since callbacks call back into these functions.
struct pci_bus {
  int domain = 0;
  unsigned number = 0;
  pci_dev *self = nullptr;
  pci_bus *parent = nullptr;
};

// One function on the bus. Its id is its index in bus_state::devs. The desc is a copy with BAR
// sizes rounded up, and the model pointer is borrowed from whoever plugged the function in.
struct pci_dev {
  int id = -1;
  vmk_sim_pci_function_desc desc;
  vmk_sim_pci_model *model = nullptr;
  char name[16] = {};
  void *drvdata = nullptr;
  pci_driver *driver = nullptr;
  // Goes from true to false once, at removal or reset, and is never set again. Plugging the same
  // device back in makes a new pci_dev with a new id.
  std::atomic<bool> present{true};
  bool enabled = false, master = false, regions = false, msi = false;
  unsigned irq = 0;      // current interrupt number (line, or MSI vector)
  unsigned msi_vector = 0;
  // The end is the last byte of the BAR, not one past it. An unused BAR has 0 in both.
  uint64_t bar_start[6] = {}, bar_end[6] = {};
  uint64_t dma_mask = 0xFFFFFFFFull;
  pci_bus *bus = nullptr;
  int refs = 0;
  // Interrupt threads add to this through a pointer queued with each interrupt, so the pci_dev has
  // to outlive everything it has raised.
  std::atomic<uint64_t> handled{0};
};

namespace {

constexpr uint64_t kBarPhysBase = 0x0000'0080'0000'0000ull;
// Function n owns the 256 MiB from kBarPhysBase + n * 0x10000000, and its BAR b starts b * 16 MiB
// into that, so no two BARs overlap.
constexpr uint64_t kBarPhysPerFn = 0x1000'0000ull;  // 6 BARs of <= 16 MiB
constexpr uint64_t kBarMax = 1ull << 24;
constexpr uint64_t kFirmwareStart = 0xE0000, kFirmwareEnd = 0x100000;

// Register windows live in one reserved inaccessible range; the slot of an
// address is (addr - base) >> kSlotShift, so a lookup is one subtraction and
// one array load.
constexpr unsigned kSlotShift = 24;
constexpr unsigned kSlots = 64;

// One live register mapping. A null dev marks the slot free; the other fields mean something only
// while dev is set.
struct window {
  std::atomic<pci_dev *> dev{nullptr};
  int bar = 0;
  uint64_t bar_offset = 0;  // offset of the window's start inside the BAR
  uint64_t len = 0;
};

// All of the bus's shared state, guarded by mu. The mutex is not recursive: code holding it must
// not call a driver callback or a public function here that locks it again.
struct bus_state {
  std::mutex mu;
  std::vector<std::unique_ptr<pci_dev>> devs;  // index = function id
  std::vector<std::unique_ptr<pci_bus>> buses;
  // Buses of earlier resets: kept allocated (stale functions may still point
  // at them) but no longer part of the topology.
  std::vector<std::unique_ptr<pci_bus>> old_buses;
  std::vector<pci_driver *> drivers;
  // How many of the coming calls of each kind are still to fail; take_fault counts it down.
  int faults[VMK_SIM_PCI_FAULT_COUNT_] = {};
  unsigned next_msi = 64;
  uint8_t firmware[kFirmwareEnd - kFirmwareStart] = {};
};

// Allocated once and never destroyed, so threads still running while the process exits can go on
// using it.
bus_state &st() {
  static bus_state *s = new bus_state;
  return *s;
}

uint8_t *g_window_base = nullptr;
window g_windows[kSlots];
std::atomic<uint64_t> g_bad_mmio{0};

// Reserves 64 slots of 16 MiB, 1 GiB of address space, at the first BAR mapping. PROT_NONE means a
// driver that dereferences a register pointer directly faults at once; accesses have to go through
// readl and its siblings.
uint8_t *window_base() {
  static std::once_flag once;
  std::call_once(once, [] {
    void *p = mmap(nullptr, size_t(kSlots) << kSlotShift, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      std::perror("vmk_sim: cannot reserve register-window range");
      std::abort();
    }
    g_window_base = static_cast<uint8_t *>(p);
  });
  return g_window_base;
}

// Uses up one injected failure, if there is one. The caller must hold the bus lock. With a count
// of 2, the next two calls that get this far fail and the third goes on as usual.
bool take_fault(vmk_sim_pci_fault f) {
  auto &s = st();
  if (s.faults[f] > 0) {
    --s.faults[f];
    return true;
  }
  return false;
}

bool id_matches(const pci_device_id &id, const pci_dev &d) {
  auto m = [](uint32_t want, uint32_t have) { return want == PCI_ANY_ID || want == have; };
  return m(id.vendor, d.desc.vendor) && m(id.device, d.desc.device) &&
         m(id.subvendor, d.desc.subsystem_vendor) && m(id.subdevice, d.desc.subsystem_device);
}

// Returns the first entry that fits, so a specific id must stand before a wildcard that also
// covers it. The table must end with an entry whose vendor is 0, or the loop runs off its end.
const pci_device_id *match(const pci_driver *drv, const pci_dev &d) {
  if (!drv->id_table) return nullptr;
  for (const pci_device_id *id = drv->id_table; id->vendor != 0; ++id)
    if (id_matches(*id, d)) return id;
  return nullptr;
}

// Finds or makes a bus; the caller holds the lock. The bridge counts only when the bus is first
// made: later functions on the same bus share it whatever bridge they name. A bridge has to be
// plugged before the functions behind it, otherwise the bus is made without a parent.
pci_bus *bus_for(bus_state &s, uint16_t domain, uint8_t number, int bridge) {
  for (auto &b : s.buses)
    if (b->domain == domain && b->number == number) return b.get();
  auto b = std::make_unique<pci_bus>();
  b->domain = domain;
  b->number = number;
  if (bridge >= 0 && size_t(bridge) < s.devs.size() && s.devs[bridge]) {
    b->self = s.devs[bridge].get();
    b->parent = b->self->bus;
  }
  s.buses.push_back(std::move(b));
  return s.buses.back().get();
}

void fill_config(pci_dev &d) {
  uint8_t *c = d.model->config_bytes();
  auto put16 = [c](int off, uint16_t v) { std::memcpy(c + off, &v, 2); };
  auto put32 = [c](int off, uint32_t v) { std::memcpy(c + off, &v, 4); };
  put16(0x00, d.desc.vendor);
  put16(0x02, d.desc.device);
  put16(0x2C, d.desc.subsystem_vendor);
  put16(0x2E, d.desc.subsystem_device);
  // Config space gets only the low 32 bits of the address. BAR 2 of function 1 starts at
  // 0x8012000000 and reads here as 0x12000000; the full address comes from pci_resource_start.
  for (int b = 0; b < 6; ++b)
    if (d.desc.bar_size[b]) put32(0x10 + 4 * b, uint32_t(d.bar_start[b]) & ~0xFu);
  c[0x3C] = d.desc.irq_line;
  c[0x3D] = 1;  // INTA
}

// Calls probe for `d` with `drv` outside the bus lock; binds on success.
void try_probe(pci_driver *drv, pci_dev *d) {
  const pci_device_id *id;
  {
    std::lock_guard<std::mutex> g(st().mu);
    if (!d->present || d->driver) return;
    id = match(drv, *d);
    if (!id) return;
    // With the driver field set, a second thread probing the same function returns early. The lock
    // can then be dropped for probe, which will itself call functions such as pci_enable_device
    // that take it.
    d->driver = drv;  // reserved while probing
  }
  int rc = drv->probe ? drv->probe(d, id) : -19;
  std::lock_guard<std::mutex> g(st().mu);
  // Any result but 0 frees the function again, so the next driver in the caller's list can try it.
  // A driver without a probe callback counts as a failure.
  d->driver = rc == 0 ? drv : nullptr;
}

void unbind(pci_dev *d) {
  pci_driver *drv;
  {
    std::lock_guard<std::mutex> g(st().mu);
    drv = d->driver;
  }
  // The driver and its drvdata stay set while remove runs, because remove usually needs the
  // drvdata to find its own state. Both are cleared afterwards.
  if (drv && drv->remove) drv->remove(d);
  std::lock_guard<std::mutex> g(st().mu);
  d->driver = nullptr;
  d->drvdata = nullptr;
}

// Also returns functions that have been removed, so callers check present themselves. The pointer
// stays good after the lock is dropped because entries are never erased from devs.
pci_dev *dev_by_id(int fn) {
  auto &s = st();
  std::unique_lock<std::mutex> g = vmk_count::lock(s.mu);  // a device raising its interrupt counts
  if (fn < 0 || size_t(fn) >= s.devs.size()) return nullptr;
  return s.devs[fn].get();
}

// Maps a register address to its window and BAR offset. For a window in slot 2 that starts 0x1000
// into its BAR, base + 0x2000010 gives slot 2, o = 0x10 and an offset of 0x1010. A freed slot can
// still be returned, so callers test dev.
window *window_of(const volatile void *addr, unsigned size, uint64_t *off) {
  auto a = reinterpret_cast<uintptr_t>(addr);
  auto base = reinterpret_cast<uintptr_t>(g_window_base);
  if (!g_window_base || a < base) return nullptr;
  uintptr_t rel = a - base;
  size_t slot = rel >> kSlotShift;
  if (slot >= kSlots) return nullptr;
  window &w = g_windows[slot];
  uint64_t o = rel & ((uint64_t(1) << kSlotShift) - 1);
  // A slot spans 16 MiB but the mapping may be shorter; an access reaching past the mapped length
  // is treated as unmapped.
  if (o + size > w.len) return nullptr;
  *off = w.bar_offset + o;
  return &w;
}

uint64_t mmio_read(const volatile void *addr, unsigned size) {
  uint64_t off;
  window *w = window_of(addr, size, &off);
  pci_dev *d = w ? w->dev.load(std::memory_order_acquire) : nullptr;
  if (!d || !d->present || !d->model) {
    g_bad_mmio.fetch_add(1);
    // A read nobody answers gives all ones, as on a real PCI bus, and is counted in g_bad_mmio for
    // tests to check.
    return size == 8 ? ~0ull : 0xFFFFFFFFull;
  }
  vmksim::DeviceCall device;
  return d->model->bar_read(w->bar, off, size);
}

void mmio_write(volatile void *addr, unsigned size, uint64_t v) {
  uint64_t off;
  window *w = window_of(addr, size, &off);
  pci_dev *d = w ? w->dev.load(std::memory_order_acquire) : nullptr;
  if (!d || !d->present || !d->model) {
    g_bad_mmio.fetch_add(1);
    return;
  }
  vmksim::DeviceCall device;
  d->model->bar_write(w->bar, off, size, v);
}

// Accepts only naturally aligned accesses inside the 4096 bytes: a dword at 4092 passes, a word at
// 0x3D gives -22. The present check must come before any use of dev->model, which is null after a
// reset.
int cfg_check(pci_dev *dev, int where, int size) {
  if (!dev || where < 0 || where + size > 4096 || (where % size) != 0) return -22;
  if (!dev->present) return -19;
  return 0;
}

uint32_t cfg_read(pci_dev *dev, int where, unsigned size) {
  return dev->model->config_read(uint32_t(where), size);
}

}  // namespace

// ---------------------------------------------------------------------------
// Model defaults.

vmk_sim_pci_model::~vmk_sim_pci_model() = default;

// Offsets beyond the stored bytes read as 0. A short read fills the low bytes of the result:
// stored bytes 34 12 read as a word give 0x1234.
uint32_t vmk_sim_pci_model::config_read(uint32_t offset, unsigned size) {
  uint32_t v = 0;
  if (offset + size <= sizeof cfg_) std::memcpy(&v, cfg_ + offset, size);
  return v;
}

// Every stored byte can be written, the ids included, and writes past the end are dropped. The
// pci_dev_vendor family reads the descriptor, so it does not see such writes.
void vmk_sim_pci_model::config_write(uint32_t offset, unsigned size, uint32_t value) {
  if (offset + size <= sizeof cfg_) std::memcpy(cfg_ + offset, &value, size);
}

// ---------------------------------------------------------------------------
// Driver-facing calls.

int pci_register_driver(pci_driver *drv) {
  if (!drv) return -22;
  std::vector<pci_dev *> todo;
  {
    auto &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    if (take_fault(VMK_SIM_PCI_FAULT_REGISTER_DRIVER)) return -12;
    if (std::find(s.drivers.begin(), s.drivers.end(), drv) != s.drivers.end()) return -16;
    s.drivers.push_back(drv);
    for (auto &d : s.devs)
      if (d) todo.push_back(d.get());
  }
  // Probing takes the lock itself, hence the copied list. Registration returns 0 even if nothing
  // matched or every probe failed.
  for (pci_dev *d : todo) try_probe(drv, d);
  return 0;
}

void pci_unregister_driver(pci_driver *drv) {
  std::vector<pci_dev *> bound;
  {
    auto &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    auto it = std::find(s.drivers.begin(), s.drivers.end(), drv);
    if (it == s.drivers.end()) return;
    // Taken off the list before unbinding, so a function plugged in meanwhile is no longer offered
    // to this driver.
    s.drivers.erase(it);
    for (auto &d : s.devs)
      if (d && d->driver == drv) bound.push_back(d.get());
  }
  for (pci_dev *d : bound) unbind(d);
}

int pci_read_config_byte(pci_dev *dev, int where, uint8_t *val) {
  if (int rc = cfg_check(dev, where, 1)) return rc;
  *val = uint8_t(cfg_read(dev, where, 1));
  return 0;
}
int pci_read_config_word(pci_dev *dev, int where, uint16_t *val) {
  if (int rc = cfg_check(dev, where, 2)) return rc;
  *val = uint16_t(cfg_read(dev, where, 2));
  return 0;
}
int pci_read_config_dword(pci_dev *dev, int where, uint32_t *val) {
  if (int rc = cfg_check(dev, where, 4)) return rc;
  *val = cfg_read(dev, where, 4);
  return 0;
}
int pci_write_config_byte(pci_dev *dev, int where, uint8_t val) {
  if (int rc = cfg_check(dev, where, 1)) return rc;
  dev->model->config_write(uint32_t(where), 1, val);
  return 0;
}
int pci_write_config_word(pci_dev *dev, int where, uint16_t val) {
  if (int rc = cfg_check(dev, where, 2)) return rc;
  dev->model->config_write(uint32_t(where), 2, val);
  return 0;
}
int pci_write_config_dword(pci_dev *dev, int where, uint32_t val) {
  if (int rc = cfg_check(dev, where, 4)) return rc;
  dev->model->config_write(uint32_t(where), 4, val);
  return 0;
}

int pci_enable_device(pci_dev *dev) {
  std::lock_guard<std::mutex> g(st().mu);
  if (!dev || !dev->present) return -19;
  if (take_fault(VMK_SIM_PCI_FAULT_ENABLE_DEVICE)) return -5;
  dev->enabled = true;
  return 0;
}
void pci_disable_device(pci_dev *dev) {
  std::lock_guard<std::mutex> g(st().mu);
  if (dev) dev->enabled = dev->master = false;
}
void pci_set_master(pci_dev *dev) {
  std::lock_guard<std::mutex> g(st().mu);
  if (dev) dev->master = true;
}
int pci_request_regions(pci_dev *dev, const char *) {
  std::lock_guard<std::mutex> g(st().mu);
  if (!dev || !dev->present) return -19;
  // The fault is tested first, so an injected failure is used up even when the regions are already
  // taken.
  if (take_fault(VMK_SIM_PCI_FAULT_REQUEST_REGIONS) || dev->regions) return -16;
  dev->regions = true;
  return 0;
}
void pci_release_regions(pci_dev *dev) {
  std::lock_guard<std::mutex> g(st().mu);
  if (dev) dev->regions = false;
}
int pci_enable_msi(pci_dev *dev) {
  std::lock_guard<std::mutex> g(st().mu);
  if (!dev || !dev->present) return -19;
  if (take_fault(VMK_SIM_PCI_FAULT_ENABLE_MSI)) return -28;
  if (!dev->msi) {
    // A function keeps its vector once it has one. The first to enable MSI gets 64, the next 65;
    // disabling puts irq back to the line, and enabling again returns the same 64. Drivers must
    // therefore read pci_dev_irq after this call.
    if (!dev->msi_vector) dev->msi_vector = st().next_msi++;
    dev->msi = true;
    dev->irq = dev->msi_vector;
  }
  return 0;
}
void pci_disable_msi(pci_dev *dev) {
  std::lock_guard<std::mutex> g(st().mu);
  if (dev && dev->msi) {
    dev->msi = false;
    dev->irq = dev->desc.irq_line;
  }
}
int pci_set_dma_mask(pci_dev *dev, uint64_t mask) {
  if (!dev) return -22;
  // Masks narrower than 32 bits are refused: 0x7FFFFFFF gives -5, while 0xFFFFFFFF and wider are
  // stored.
  if (mask < 0xFFFFFFFFull) return -5;
  std::lock_guard<std::mutex> g(st().mu);
  dev->dma_mask = mask;
  return 0;
}

// One step of a search: drops the reference on `from` and takes one on the result. A loop that
// runs until null leaves nothing held; one that stops early owes a pci_dev_put. The count does not
// control the lifetime of the pci_dev.
pci_dev *pci_get_device(unsigned vendor, unsigned device, pci_dev *from) {
  auto &s = st();
  std::lock_guard<std::mutex> g(s.mu);
  size_t start = 0;
  if (from) {
    start = size_t(from->id) + 1;
    if (from->refs > 0) --from->refs;
  }
  for (size_t i = start; i < s.devs.size(); ++i) {
    pci_dev *d = s.devs[i].get();
    if (!d || !d->present) continue;
    if ((vendor == PCI_ANY_ID || vendor == d->desc.vendor) &&
        (device == PCI_ANY_ID || device == d->desc.device)) {
      ++d->refs;
      return d;
    }
  }
  return nullptr;
}

void pci_dev_put(pci_dev *dev) {
  std::lock_guard<std::mutex> g(st().mu);
  if (dev && dev->refs > 0) --dev->refs;
}

uint16_t pci_dev_vendor(const pci_dev *d) { return d->desc.vendor; }
uint16_t pci_dev_device(const pci_dev *d) { return d->desc.device; }
uint16_t pci_dev_subsystem_vendor(const pci_dev *d) { return d->desc.subsystem_vendor; }
uint16_t pci_dev_subsystem_device(const pci_dev *d) { return d->desc.subsystem_device; }
uint8_t pci_dev_devfn(const pci_dev *d) {
  // Device 3, function 2 gives 3 << 3 | 2 = 0x1A.
  return uint8_t((d->desc.device_number & 0x1F) << 3 | (d->desc.function & 7));
}
unsigned pci_dev_irq(const pci_dev *d) {
  std::lock_guard<std::mutex> g(st().mu);
  return d->irq;
}
const char *pci_name(const pci_dev *d) { return d->name; }
void *pci_get_drvdata(const pci_dev *d) { return d->drvdata; }
void pci_set_drvdata(pci_dev *d, void *data) { d->drvdata = data; }
uint64_t pci_resource_start(const pci_dev *d, int bar) {
  return bar >= 0 && bar < 6 ? d->bar_start[bar] : 0;
}
uint64_t pci_resource_end(const pci_dev *d, int bar) {
  return bar >= 0 && bar < 6 ? d->bar_end[bar] : 0;
}
pci_bus *pci_dev_bus(const pci_dev *d) { return d->bus; }
pci_bus *pci_bus_parent(const pci_bus *b) { return b ? b->parent : nullptr; }
pci_dev *pci_bus_self(const pci_bus *b) { return b ? b->self : nullptr; }
unsigned pci_bus_number(const pci_bus *b) { return b ? b->number : 0; }
int pci_domain_nr(const pci_bus *b) { return b ? b->domain : 0; }

void *ioremap_nocache(uint64_t phys, size_t len) {
  auto &s = st();
  std::lock_guard<std::mutex> g(s.mu);
  if (take_fault(VMK_SIM_PCI_FAULT_IOREMAP) || len == 0) return nullptr;
  // Firmware is returned as a pointer into ordinary memory, to be read directly: readl knows only
  // register windows. Physical 0xF0000 maps to firmware + 0x10000.
  if (phys >= kFirmwareStart && phys + len <= kFirmwareEnd)
    return s.firmware + (phys - kFirmwareStart);
  for (auto &dp : s.devs) {
    pci_dev *d = dp.get();
    if (!d || !d->present) continue;
    for (int b = 0; b < 6; ++b) {
      if (!d->desc.bar_size[b]) continue;
      // The whole request has to fit in one BAR. As bar_end is inclusive, it is compared with the
      // last byte asked for, phys + len - 1.
      if (phys < d->bar_start[b] || phys + len - 1 > d->bar_end[b]) continue;
      uint8_t *base = window_base();
      // Each mapping takes a whole slot however small it is, so at most 64 can be live at once.
      // Any BAR fits, since kBarMax equals the slot size.
      for (unsigned slot = 0; slot < kSlots; ++slot) {
        window &w = g_windows[slot];
        if (w.dev.load()) continue;
        w.bar = b;
        w.bar_offset = phys - d->bar_start[b];
        w.len = len;
        // Stored last, because a non-null dev is what makes the slot count as mapped.
        w.dev.store(d, std::memory_order_release);
        return base + (uint64_t(slot) << kSlotShift);
      }
      return nullptr;  // every slot in use
    }
  }
  return nullptr;
}

void iounmap(void *addr) {
  auto &s = st();
  std::lock_guard<std::mutex> g(s.mu);
  auto a = reinterpret_cast<uintptr_t>(addr);
  auto base = reinterpret_cast<uintptr_t>(g_window_base);
  if (!g_window_base || a < base) return;
  size_t slot = (a - base) >> kSlotShift;
  // Any address inside the slot releases it. Firmware pointers lie outside the range and are
  // ignored.
  if (slot < kSlots) g_windows[slot].dev.store(nullptr, std::memory_order_release);
}

uint32_t readl(const volatile void *addr) { return uint32_t(mmio_read(addr, 4)); }
uint64_t readq(const volatile void *addr) { return mmio_read(addr, 8); }
void writel(uint32_t v, volatile void *addr) { mmio_write(addr, 4, v); }
void writeq(uint64_t v, volatile void *addr) { mmio_write(addr, 8, v); }
uint64_t vmk_sim_pci_bad_mmio() { return g_bad_mmio.load(); }

int request_irq(unsigned irq, irq_handler_t handler, unsigned long flags, const char *name,
                void *dev_id) {
  {
    std::lock_guard<std::mutex> g(st().mu);
    if (take_fault(VMK_SIM_PCI_FAULT_REQUEST_IRQ)) return -16;
  }
  return vmk_sim_pci_line_add(irq, handler, flags, name, dev_id);
}

// Waits for the line's interrupts in flight, so it must not be called from a handler on that line,
// nor while holding a lock such a handler needs.
void free_irq(unsigned irq, void *dev_id) { vmk_sim_pci_line_remove(irq, dev_id); }

// ---------------------------------------------------------------------------
// Host side.

int vmk_sim_pci_add(const vmk_sim_pci_function_desc &desc, vmk_sim_pci_model *model) {
  if (!model) return -1;
  for (uint64_t sz : desc.bar_size)
    if (sz > kBarMax) return -1;
  pci_dev *d;
  std::vector<pci_driver *> drivers;
  {
    auto &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    // Only present functions block an address, so a device can be plugged in again where another
    // was removed.
    for (auto &o : s.devs)
      if (o && o->present && o->desc.domain == desc.domain && o->desc.bus == desc.bus &&
          o->desc.device_number == desc.device_number && o->desc.function == desc.function)
        return -1;
    auto nd = std::make_unique<pci_dev>();
    d = nd.get();
    d->id = int(s.devs.size());
    d->desc = desc;
    d->model = model;
    d->irq = desc.irq_line;
    std::snprintf(d->name, sizeof d->name, "%04x:%02x:%02x.%x", desc.domain, desc.bus,
                  desc.device_number & 0x1F, desc.function & 7);
    for (int b = 0; b < 6; ++b) {
      if (!desc.bar_size[b]) continue;
      // Sizes are rounded up to whole 4 KiB pages: 100 becomes 4096, and the BAR then ends at
      // start + 0xFFF.
      uint64_t sz = (desc.bar_size[b] + 4095) & ~uint64_t(4095);
      d->desc.bar_size[b] = sz;
      d->bar_start[b] = kBarPhysBase + uint64_t(d->id) * kBarPhysPerFn + uint64_t(b) * kBarMax;
      d->bar_end[b] = d->bar_start[b] + sz - 1;
    }
    d->bus = bus_for(s, desc.domain, desc.bus, desc.bridge);
    fill_config(*d);
    s.devs.push_back(std::move(nd));
    // Copied in the same locked section that adds the function. A driver registering at the same
    // moment is either in this copy or finds the function in devs, so the pair is not missed.
    drivers = s.drivers;
  }
  model->attached(d->id);
  for (pci_driver *drv : drivers) try_probe(drv, d);
  return d->id;
}

void vmk_sim_pci_remove(int fn) {
  pci_dev *d = dev_by_id(fn);
  if (!d || !d->present) return;
  // The driver goes first, while the function is still present, so its remove callback can still
  // reach the registers. Marking it absent then stops new accesses and interrupts, and the drain
  // lets those already queued finish before the model is told it is detached.
  unbind(d);
  vmk_sim_pci_model *m;
  {
    std::lock_guard<std::mutex> g(st().mu);
    d->present = false;
    m = d->model;
  }
  vmk_sim_pci_line_drain();
  if (m) m->detached();
}

void vmk_sim_pci_remove_all() {
  size_t n;
  {
    std::lock_guard<std::mutex> g(st().mu);
    n = st().devs.size();
  }
  // Highest id first: a bridge has a lower id than the functions behind it, so they go before it
  // does.
  for (size_t i = n; i-- > 0;) vmk_sim_pci_remove(int(i));
}

pci_dev *vmk_sim_pci_dev(int fn) { return dev_by_id(fn); }

// Also gives 1 while a probe is still running, because try_probe sets the driver beforehand.
int vmk_sim_pci_bound(int fn) {
  pci_dev *d = dev_by_id(fn);
  std::lock_guard<std::mutex> g(st().mu);
  return d && d->driver ? 1 : 0;
}

int vmk_sim_pci_raise_interrupt(int fn) {
  pci_dev *d = dev_by_id(fn);
  if (!d || !d->present) return -1;
  unsigned irq;
  bool msi;
  {
    std::unique_lock<std::mutex> g = vmk_count::lock(st().mu);
    msi = d->msi;
    irq = d->irq;
  }
  if (!msi) {
    // The command register's disable bit holds back line interrupts only; MSI skips this test.
    // With the command at 0x0400 a line interrupt returns -1 and nothing is queued.
    uint32_t cmd = d->model->config_read(0x04, 2);
    if (cmd & (1u << 10)) return -1;  // legacy interrupt disabled
  }
  return vmk_sim_pci_line_raise(irq, &d->handled);
}

void vmk_sim_pci_interrupts_drain() { vmk_sim_pci_line_drain(); }

uint64_t vmk_sim_pci_interrupts_handled(int fn) {
  pci_dev *d = dev_by_id(fn);
  return d ? d->handled.load() : 0;
}

// Calls the shutdown callbacks but leaves every function bound and present; no remove callback
// runs.
void vmk_sim_pci_shutdown() {
  std::vector<pci_dev *> bound;
  {
    std::lock_guard<std::mutex> g(st().mu);
    for (auto &d : st().devs)
      if (d && d->present && d->driver) bound.push_back(d.get());
  }
  for (pci_dev *d : bound)
    if (d->driver->shutdown) d->driver->shutdown(d);
}

namespace {
template <typename F>
int err_call(int fn, F f) {
  pci_dev *d = dev_by_id(fn);
  pci_driver *drv = nullptr;
  if (d) {
    std::lock_guard<std::mutex> g(st().mu);
    drv = d->present ? d->driver : nullptr;
  }
  if (!drv || !drv->err_handler) return -1;
  return f(drv->err_handler, d);
}
}  // namespace

int vmk_sim_pci_error_detected(int fn, pci_channel_state_t state) {
  return err_call(fn, [state](const pci_error_handlers *h, pci_dev *d) {
    return h->error_detected ? h->error_detected(d, state) : -1;
  });
}
int vmk_sim_pci_link_reset(int fn) {
  return err_call(fn, [](const pci_error_handlers *h, pci_dev *d) {
    return h->link_reset ? h->link_reset(d) : -1;
  });
}
int vmk_sim_pci_slot_reset(int fn) {
  return err_call(fn, [](const pci_error_handlers *h, pci_dev *d) {
    return h->slot_reset ? h->slot_reset(d) : -1;
  });
}

void vmk_sim_pci_inject(vmk_sim_pci_fault which, int count) {
  std::lock_guard<std::mutex> g(st().mu);
  // Replaces the count rather than adding to it, so 0 cancels failures still outstanding.
  if (which >= 0 && which < VMK_SIM_PCI_FAULT_COUNT_) st().faults[which] = count;
}

void vmk_sim_pci_set_firmware(uint64_t phys, const void *data, size_t len) {
  std::lock_guard<std::mutex> g(st().mu);
  // The data must fit completely or nothing is copied. At 0xF0000, 0x10000 bytes end exactly at
  // the limit and are accepted.
  if (phys < kFirmwareStart || phys + len > kFirmwareEnd) return;
  std::memcpy(st().firmware + (phys - kFirmwareStart), data, len);
}

void vmk_sim_pci_reset() {
  // Done before the lock is taken, because handlers still running may call functions that need it.
  vmk_sim_pci_line_drain();
  auto &s = st();
  std::lock_guard<std::mutex> g(s.mu);
  for (auto &w : g_windows) w.dev.store(nullptr);
  // Functions are kept allocated (marked absent) so that stale handles in a
  // test's teardown never dangle; ids are not reused within a process.
  for (auto &d : s.devs)
    if (d) {
      d->present = false;
      d->driver = nullptr;
      d->model = nullptr;
    }
  // Drivers are forgotten without their remove callbacks being called; a test that wants those
  // unregisters or removes first.
  s.drivers.clear();
  // Every bus goes with its functions: the next test builds its own
  // topology, with the bridges it plugs.
  for (auto &b : s.buses) s.old_buses.push_back(std::move(b));
  s.buses.clear();
  s.next_msi = 64;
  for (int &f : s.faults) f = 0;
  std::memset(s.firmware, 0, sizeof s.firmware);
  g_bad_mmio = 0;
  vmk_sim_pci_line_reset();
}
