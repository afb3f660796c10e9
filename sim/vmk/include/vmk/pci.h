// Simulated PCI bus, register windows and interrupt lines.
//
// Two faces:
//  * the compatibility calls the driver's platform layer makes (pci_*,
//    ioremap_nocache, request_irq, ...), declared with C linkage-like plain
//    signatures and no standard-library types;
//  * the host side (vmk_sim_pci_*): device models plug PCI functions into
//    the bus, raise interrupts, and tests drive shutdown and error callbacks.
//
// Register windows: ioremap_nocache of a BAR returns an address inside a
// reserved, inaccessible address range. Loads and stores must go through
// readl/readq and writel/writeq, which find the window
// in constant time and call the function's model. A plain dereference of a
// window address faults, which catches driver code that bypasses the
// register accessors.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Driver-facing compatibility calls.
// ---------------------------------------------------------------------------

struct pci_dev;  // opaque: one simulated PCI function
struct pci_bus;  // opaque: one bus (domain, number), with its bridge device

#define PCI_ANY_ID (~0u)

struct pci_device_id {
  uint32_t vendor, device;        // PCI_ANY_ID matches anything
  uint32_t subvendor, subdevice;  // PCI_ANY_ID matches anything
  uint32_t class_code, class_mask;
  unsigned long driver_data;
};

// Error-recovery results and channel states.
typedef int pci_ers_result_t;
enum {
  PCI_ERS_RESULT_NONE = 1,
  PCI_ERS_RESULT_CAN_RECOVER = 2,
  PCI_ERS_RESULT_NEED_RESET = 3,
  PCI_ERS_RESULT_DISCONNECT = 4,
  PCI_ERS_RESULT_RECOVERED = 5,
};
typedef int pci_channel_state_t;
enum {
  pci_channel_io_normal = 1,
  pci_channel_io_frozen = 2,
  pci_channel_io_perm_failure = 3,
};

struct pci_error_handlers {
  pci_ers_result_t (*error_detected)(pci_dev *dev, pci_channel_state_t state);
  pci_ers_result_t (*link_reset)(pci_dev *dev);
  pci_ers_result_t (*slot_reset)(pci_dev *dev);
  void (*resume)(pci_dev *dev);
};

struct pci_driver {
  const char *name;
  const pci_device_id *id_table;  // ends with an all-zero vendor entry
  int (*probe)(pci_dev *dev, const pci_device_id *id);
  void (*remove)(pci_dev *dev);
  void (*shutdown)(pci_dev *dev);
  const pci_error_handlers *err_handler;
};

// Registration probes every matching unbound function (probe result 0 binds
// it). Returns 0 or a negative errno.
int pci_register_driver(pci_driver *drv);
// Calls remove for every function bound to the driver, then forgets it.
void pci_unregister_driver(pci_driver *drv);

// Configuration space: 0 or a negative errno (-22 for an offset outside the
// 4 KiB space or misaligned for its width).
int pci_read_config_byte(pci_dev *dev, int where, uint8_t *val);
int pci_read_config_word(pci_dev *dev, int where, uint16_t *val);
int pci_read_config_dword(pci_dev *dev, int where, uint32_t *val);
int pci_write_config_byte(pci_dev *dev, int where, uint8_t val);
int pci_write_config_word(pci_dev *dev, int where, uint16_t val);
int pci_write_config_dword(pci_dev *dev, int where, uint32_t val);

int pci_enable_device(pci_dev *dev);
void pci_disable_device(pci_dev *dev);
void pci_set_master(pci_dev *dev);
int pci_request_regions(pci_dev *dev, const char *owner);  // -16 when taken
void pci_release_regions(pci_dev *dev);
int pci_enable_msi(pci_dev *dev);  // changes the device's irq number
void pci_disable_msi(pci_dev *dev);
int pci_set_dma_mask(pci_dev *dev, uint64_t mask);  // -5 below 32 bits

// Search by ids (PCI_ANY_ID matches all) after `from` (null: from the
// start); the result holds a reference that pci_dev_put drops, and `from`'s
// reference is dropped.
pci_dev *pci_get_device(unsigned vendor, unsigned device, pci_dev *from);
void pci_dev_put(pci_dev *dev);

// Accessors.
uint16_t pci_dev_vendor(const pci_dev *dev);
uint16_t pci_dev_device(const pci_dev *dev);
uint16_t pci_dev_subsystem_vendor(const pci_dev *dev);
uint16_t pci_dev_subsystem_device(const pci_dev *dev);
uint8_t pci_dev_devfn(const pci_dev *dev);  // device << 3 | function
unsigned pci_dev_irq(const pci_dev *dev);
const char *pci_name(const pci_dev *dev);  // "dddd:bb:dd.f"
void *pci_get_drvdata(const pci_dev *dev);
void pci_set_drvdata(pci_dev *dev, void *data);
uint64_t pci_resource_start(const pci_dev *dev, int bar);
uint64_t pci_resource_end(const pci_dev *dev, int bar);

pci_bus *pci_dev_bus(const pci_dev *dev);
pci_bus *pci_bus_parent(const pci_bus *bus);  // null for a top bus
pci_dev *pci_bus_self(const pci_bus *bus);    // bridge device, null for none
unsigned pci_bus_number(const pci_bus *bus);
int pci_domain_nr(const pci_bus *bus);

// Uncached mapping of a physical range: a BAR range (or part of one) gives a
// register window; the firmware area 0xE0000-0xFFFFF gives readable memory.
// Anything else gives null.
void *ioremap_nocache(uint64_t phys, size_t len);
void iounmap(void *addr);

// Register window accesses (the driver's register accessors call these). An
// address outside every live window reads all ones and writes nothing; both
// are counted (vmk_sim_pci_bad_mmio).
uint32_t readl(const volatile void *addr);
uint64_t readq(const volatile void *addr);
void writel(uint32_t value, volatile void *addr);
void writeq(uint64_t value, volatile void *addr);

// Interrupt lines. Handlers run on the host's interrupt thread, so a lock
// held with local interrupts disabled excludes them.
typedef int irqreturn_t;
enum { IRQ_NONE = 0, IRQ_HANDLED = 1 };
typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);
#define IRQF_SHARED 0x80ul
int request_irq(unsigned irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev_id);
void free_irq(unsigned irq, void *dev_id);

// ---------------------------------------------------------------------------
// Host side: device models and test control.
// ---------------------------------------------------------------------------

// A PCI function's behaviour. The host calls it from whatever thread the
// driver (or the interrupt thread) runs in; a model serialises itself.
class vmk_sim_pci_model {
 public:
  virtual ~vmk_sim_pci_model();

  // Configuration space (offset 0..4095, size 1, 2 or 4, naturally aligned).
  // The default keeps a plain 4 KiB little-endian array that the host fills
  // at plug-in with ids, BARs and the interrupt line; override to add
  // behaviour (and call the defaults for plain storage).
  virtual uint32_t config_read(uint32_t offset, unsigned size);
  virtual void config_write(uint32_t offset, unsigned size, uint32_t value);

  // Register window of BAR `bar` (size 4 or 8; offset within the BAR).
  virtual uint64_t bar_read(int bar, uint64_t offset, unsigned size) = 0;
  virtual void bar_write(int bar, uint64_t offset, unsigned size, uint64_t value) = 0;

  // Plug-in and unplug notifications; `fn` is the id vmk_sim_pci_add gave.
  virtual void attached(int fn) { (void)fn; }
  virtual void detached() {}

  uint8_t *config_bytes() { return cfg_; }

 private:
  alignas(4) uint8_t cfg_[4096] = {};
};

struct vmk_sim_pci_function_desc {
  uint16_t vendor = 0, device = 0;
  uint16_t subsystem_vendor = 0, subsystem_device = 0;
  uint16_t domain = 0;
  uint8_t bus = 0, device_number = 0, function = 0;
  uint8_t irq_line = 11;       // legacy line; functions may share one
  uint64_t bar_size[6] = {};   // 0: BAR absent; else rounded up to 4 KiB
  int bridge = -1;             // function id of this bus's bridge, -1: top bus
};

// Plugs a function into the bus (the model must outlive it). When a driver
// that matches is registered the function is probed at once. Returns the
// function id (>= 0) or -1.
int vmk_sim_pci_add(const vmk_sim_pci_function_desc &desc, vmk_sim_pci_model *model);
// Hot removal: the bound driver's remove runs first.
void vmk_sim_pci_remove(int fn);
void vmk_sim_pci_remove_all();
pci_dev *vmk_sim_pci_dev(int fn);
int vmk_sim_pci_bound(int fn);  // 1 when a driver's probe accepted it

// Raises the function's interrupt: with MSI enabled its vector, otherwise
// its legacy line unless the command register's interrupt-disable bit (bit
// 10) is set. Delivery is asynchronous, on the interrupt thread; returns at
// once. Returns 0 when queued, -1 when nothing would receive it.
int vmk_sim_pci_raise_interrupt(int fn);
// Waits until every interrupt raised so far has been handled.
void vmk_sim_pci_interrupts_drain();
// Interrupts delivered to handlers that reported IRQ_HANDLED, per function.
uint64_t vmk_sim_pci_interrupts_handled(int fn);

// Host events for tests: the platform's shutdown (every bound function's
// driver shutdown) and the error callbacks (their results; -1 when the
// driver has no such callback or the function is not bound).
void vmk_sim_pci_shutdown();
int vmk_sim_pci_error_detected(int fn, pci_channel_state_t state);
int vmk_sim_pci_link_reset(int fn);
int vmk_sim_pci_slot_reset(int fn);

// Fault injection: the next `count` calls of the named operation fail.
enum vmk_sim_pci_fault {
  VMK_SIM_PCI_FAULT_REGISTER_DRIVER,
  VMK_SIM_PCI_FAULT_ENABLE_DEVICE,
  VMK_SIM_PCI_FAULT_REQUEST_REGIONS,
  VMK_SIM_PCI_FAULT_ENABLE_MSI,
  VMK_SIM_PCI_FAULT_REQUEST_IRQ,
  VMK_SIM_PCI_FAULT_IOREMAP,
  VMK_SIM_PCI_FAULT_COUNT_,
};
void vmk_sim_pci_inject(vmk_sim_pci_fault which, int count);

// The firmware area at physical 0xE0000..0xFFFFF (128 KiB): tests place an
// interrupt-routing table there. Cleared by vmk_sim_pci_reset.
void vmk_sim_pci_set_firmware(uint64_t phys, const void *data, size_t len);

// Register accesses that hit no live window, since the last reset.
uint64_t vmk_sim_pci_bad_mmio();

// Forgets every function, driver, window, handler and fault (tests).
void vmk_sim_pci_reset();
