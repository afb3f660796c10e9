// PCI probe, attach and remove: claims and maps a card's function, chooses
// its interrupt mode, resets its front end and brings up its pipelines.
#include "media/kelvane_pci.h"
#include "media/kelvane_controller_start.h"

#include "media/kelvane_device.h"
#include "media/kelvane_hw.h"
#include "engine/vlx_dma.h"
#include "engine/vlx_intr.h"
#include "media/kelvane_media_ops.h"
#include "media/kelvane_pipeline.h"
#include "platform/kvlx_csr.h"
#include "platform/kvlx_irq.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_pci.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_params.h"
#include "platform/kvlx_lock.h"

// Takes a matching PCI function from probe to running pipelines and back. Probe claims the
// function and hands it to the attach step, which allocates one adapter, resets the card and
// attaches up to two pipelines that share one BAR mapping and one interrupt request. The adapter
// hangs off the PCI driver data, and detach reads its fields to learn which steps to undo, so it
// also serves as the error path. The interrupt entry finds pipelines through the adapter's slots;
// teardown clears a slot and waits for intr_active to reach zero before the device is freed. The
// counter below numbers pipelines across cards, and a failed attach still uses up its number.
uint32_t kelvane_next_control_number;

#define K_ANY 0xFFFFFFFFu
// The all-zero row ends the table, so new ids go above it. K_ANY leaves the subsystem ids open,
// and boards are told apart by them only later, for the display name.
const struct kvlx_pci_id kelvane_pci_id_table[] = {
    {KELVANE_PCI_VENDOR, 0x1000, K_ANY, K_ANY}, {KELVANE_PCI_VENDOR, 0x1001, K_ANY, K_ANY},
    {KELVANE_PCI_VENDOR, 0x1003, K_ANY, K_ANY}, {KELVANE_PCI_VENDOR, 0x1004, K_ANY, K_ANY},
    {KELVANE_PCI_VENDOR, 0x1005, K_ANY, K_ANY}, {KELVANE_PCI_VENDOR, 0x1006, K_ANY, K_ANY},
    {KELVANE_PCI_VENDOR, 0x1007, K_ANY, K_ANY}, {KELVANE_PCI_VENDOR, 0x1008, K_ANY, K_ANY},
    {KELVANE_PCI_VENDOR, 0x2001, K_ANY, K_ANY}, {0, 0, 0, 0},
};

namespace {
// The PCI shutdown entry: the device layer detaches every data device.
void kelvane_pci_shutdown(struct pci_dev *) {
  // With no device layer registered, or one without a shutdown hook, shutdown does nothing here.
  const struct kelvane_device_layer_ops *dl = kelvane_device_layer();
  if (dl && dl->do_shutdown) dl->do_shutdown();
}
}  // namespace

const struct kvlx_pci_driver kelvane_pci_driver = {kelvane_pci_id_table, kelvane_pci_probe, kelvane_pci_remove,
                                                   kelvane_pci_shutdown};

namespace {

// Subsystem ids whose boards are named after their slot.
struct slot_label {
  uint16_t subvendor, subdevice;
  const char *label;
};
// A null label has the same effect as no row at all: kelvane_set_display_name falls back to the
// PCI name.
const slot_label slot_labels[] = {
    {KELVANE_PCI_VENDOR, 0x0001, nullptr},
    {0x7E52, 0x0101, "Slot "},
    {0x7E52, 0x0102, nullptr},
};

void adapter_name(struct pci_dev *pdev, char *buf, size_t size) {
  kvlx_snprintf(buf, size, "Kelvane %.127s", kvlx_pci_name(pdev));
}

// Waits until no interrupt handler is inside the adapter's entry.
void intr_sync(struct kelvane_adapter *adapter) {
  while (KVLX_LOAD(&adapter->intr_active) != 0) vortel_schedule_yield();
}

// Hides a pipeline from the interrupt entry and waits out a handler that
// may still be looking at it.
void pipeline_hide(struct kelvane_adapter *adapter, struct vortel_nand_device *dev) {
  for (int i = 0; i < KELVANE_MAX_PIPELINES; i++) {
    if (adapter->pipelines[i] != dev) continue;
    KVLX_STORE(&adapter->pipelines[i], nullptr);
    // Counted down only when the slot still held this device, so hiding a pipeline twice does not
    // lower the count twice.
    adapter->pipeline_count--;
  }
  // The slot is cleared before the wait. A handler entering from now on loads null, and one that
  // loaded the old pointer is still counted in intr_active, so after this call no handler holds
  // the device.
  intr_sync(adapter);
}

}  // namespace

// Compares whole elements, byte for byte, without trimming spaces. In the list
// "0000:01:00.0,0000:02:00.0" the name "0000:02:00.0" matches on the second pass, while
// "0000:02:00" matches nothing because its length is 10 and not 12. An empty name returns 0 early,
// as it would otherwise match an empty element such as the one between two commas.
int kelvane_name_in_list(const char *list, const char *name) {
  if (!list || !name) return 0;
  size_t n = kvlx_strlen(name);
  if (n == 0) return 0;
  const char *p = list;
  while (*p) {
    const char *end = p;
    while (*end && *end != ',') end++;
    if (size_t(end - p) == n && kvlx_memcmp(p, name, n) == 0) return 1;
    // Steps over the comma, or stays on the terminator so that the outer loop ends instead of
    // reading past the string.
    p = *end ? end + 1 : end;
  }
  return 0;
}

// Exclusion is tested first, so a device named in both lists is ignored. An empty include list
// means no restriction; once it names anything, devices not in it are ignored.
int kvlx_ignore_pci_device(struct pci_dev *pdev) {
  const char *name = kvlx_pci_name(pdev);
  if (kelvane_name_in_list(exclude_devices, name)) return -19;
  if (include_devices[0] != '\0' && !kelvane_name_in_list(include_devices, name)) return -19;
  return 0;
}

// Each failure undoes only what probe itself did, in reverse order. kelvane_pci_attach cleans up
// after itself, so a negative result from it leaves just the regions and the enable to give back.
// The ignore test comes first, so an ignored device is never enabled or claimed.
int kelvane_pci_probe(struct pci_dev *pdev) {
  if (kvlx_ignore_pci_device(pdev) != 0) {
    kvlx_print("<6>vlxinf ignoring device %s\n", kvlx_pci_name(pdev));
    return -19;
  }
  char name[KELVANE_NAME_BYTES];
  adapter_name(pdev, name, sizeof(name));
  int rc = kvlx_pci_enable_device(pdev);
  if (rc != 0) {
    kvlx_print("<3>vlxerr %s: failed to enable pci device\n", name);
    return rc;
  }
  kvlx_pci_set_master(pdev);
  rc = kvlx_pci_request_regions(pdev, "kelvane");
  if (rc != 0) {
    kvlx_print("<3>vlxerr %s: failed to get memory regions\n", name);
    kvlx_pci_disable_device(pdev);
    return rc;
  }
  (void)kvlx_pci_set_dma_mask(pdev, ~0ull);
  rc = kelvane_pci_attach(pdev, kelvane_next_control_number++);
  if (rc < 0) {
    kvlx_pci_release_regions(pdev);
    kvlx_pci_disable_device(pdev);
    return rc;
  }
  return 0;
}

// Detach comes first because it still resets the card's DMA through the mapping, which needs the
// function enabled and its regions held.
void kelvane_pci_remove(struct pci_dev *pdev) {
  kelvane_pci_detach(pdev);
  kvlx_pci_release_regions(pdev);
  kvlx_pci_disable_device(pdev);
}

int kelvane_pci_map_bar(struct pci_dev *pdev, const char *name, struct kelvane_mapped_bar *bar) {
  bar->bus_handle = nullptr;
  int which = 0;
  // A nonzero start address for BAR 5 means the card has one, and it is preferred; otherwise the
  // registers are taken from BAR 0.
  if (kvlx_pci_resource_start(pdev, 5) != 0) {
    kvlx_print("<6>vlxinf %s: mapping controller on BAR 5\n", name);
    which = 5;
  } else {
    kvlx_print("<6>vlxinf %s: mapping controller on BAR 0\n", name);
  }
  bar->start = static_cast<uint8_t *>(
      kvlx_ioremap_nocache(kvlx_pci_resource_start(pdev, which), kvlx_pci_resource_len(pdev, which)));
  if (!bar->start) {
    kvlx_print("<3>vlxerr %s: failed to map PCI BAR\n", name);
    return -12;
  }
  return 0;
}

// Clears the pointer after unmapping, so a second call, or a call after a failed mapping, does
// nothing.
void kelvane_pci_unmap_bar(struct pci_dev *pdev, struct kelvane_mapped_bar *bar) {
  if (bar->start) kvlx_iounmap(bar->start);
  bar->start = nullptr;
}

int kelvane_pci_attach(struct pci_dev *pdev, uint32_t ctl_number) {
  char name[KELVANE_NAME_BYTES];
  adapter_name(pdev, name, sizeof(name));
  char key[33];
  kvlx_snprintf(key, sizeof(key), "vxc%d", int(ctl_number));
  int node = 0;
  // A nonzero result means no override for this "vxc" name, and the node the PCI device reports is
  // used. Adapter and pipeline structures are both allocated on the chosen node.
  if (kvlx_get_numa_node_override(pdev, key, &node) != 0) node = kvlx_pci_get_node(pdev);

  auto *adapter = static_cast<struct kelvane_adapter *>(kvlx_malloc_node(sizeof(struct kelvane_adapter), node));
  if (!adapter) {
    kvlx_print("<3>vlxerr %s: failed to get memory for control structure\n", name);
    return -12;
  }
  // Detach relies on this zeroing: a null BAR, empty slots and clear interrupt flags tell it that
  // those steps never happened.
  kvlx_memset(adapter, 0, sizeof(*adapter));
  kvlx_strncpy(adapter->name, name, sizeof(adapter->name) - 1);
  adapter->pdev = pdev;
  // Set before the first step that can fail, since detach finds the adapter through the driver
  // data and would otherwise return without freeing it.
  kvlx_pci_set_drvdata(pdev, adapter);

  if (kelvane_pci_map_bar(pdev, name, &adapter->bar) != 0) {
    kvlx_print("<3>vlxerr %s: failed to get memory regions\n", name);
    goto all_failed;
  }

  // MSI is an attempt, not a requirement: when it is disabled by parameter or cannot be enabled,
  // the card goes on with its legacy line.
  if (disable_msi == 0 && kvlx_pci_enable_msi(pdev) == 0) {
    adapter->msi_enabled = 1;
    kvlx_print("<6>vlxinf %s: MSI enabled\n", name);
  }
  if (adapter->msi_enabled) {
    kvlx_kelvane_intx(pdev, 0);
    kvlx_print("<6>vlxinf %s: using MSI interrupts\n", name);
  } else {
    kvlx_kelvane_intx(pdev, 1);
    kvlx_print("<6>vlxinf %s: using legacy interrupts\n", name);
  }

  kelvane_csr_window_setup(&adapter->csr, adapter->bar.start, 0);

  // Has its own exit so that the caller gets -16 for a card kept busy by a tool, where the shared
  // failure path returns -22.
  if (kelvane_adapter_reset(adapter) != 0) {
    kelvane_pci_detach(pdev);
    return -16;
  }

  if (kelvane_pci_attach_pipeline(pdev, adapter, 0, uint8_t(ctl_number), uint32_t(node)) != 0) {
    kvlx_print("<3>vlxerr %s: Master pipeline failed\n", name);
    goto all_failed;
  }

  // The count register is read only when the low seven bits of the capabilities are 3. The signed
  // comparison then drops 0, 1 and values with the top bit set, so such a card keeps just its
  // first pipeline.
  if ((kelvane_csr_read(&adapter->csr, KELVANE_REG_PIPELINE_CAPS) & 0x7F) == 3) {
    uint32_t count = kelvane_csr_read(&adapter->csr, KELVANE_REG_PIPELINE_COUNT);
    if (count != KELVANE_REG_UNREACHABLE && int32_t(count) > 1) {
      int32_t n = int32_t(count);
      if (n > KELVANE_MAX_PIPELINES) {
        // Only two pipelines have a register layout and an adapter slot.
        kvlx_print("<6>vlxinf %s: card announces %d pipelines; only the first %d are attached\n", name, int(n),
                   KELVANE_MAX_PIPELINES);
        n = KELVANE_MAX_PIPELINES;
      }
      // A failure of a further pipeline is ignored on purpose: it frees its own device, and the
      // card stays usable through pipeline 0. Each one draws a new number, so if the first
      // pipeline is vxc0 the second becomes vxc1 and the next card starts at vxc2.
      for (int32_t i = 1; i < n; i++)
        (void)kelvane_pci_attach_pipeline(pdev, adapter, uint8_t(i), uint8_t(kelvane_next_control_number++),
                                          uint32_t(node));
    }
  }
  if (adapter->pipeline_count != 0) return 0;

all_failed:
  kelvane_pci_detach(pdev);
  kvlx_print("<3>vlxerr %s: Driver probe failed on all pipelines\n", name);
  return -22;
}

int kelvane_pci_attach_pipeline(struct pci_dev *pdev, struct kelvane_adapter *adapter, uint8_t pipeline,
                                uint8_t ctl_number, uint32_t node) {
  auto *dev = static_cast<struct vortel_nand_device *>(
      kvlx_malloc_node(sizeof(struct vortel_nand_device), int(node)));
  if (!dev) {
    kvlx_print("<3>vlxerr %s: failed to get memory for device control structure\n", adapter->name);
    return -12;
  }
  kvlx_memset(dev, 0, sizeof(*dev));
  kvlx_snprintf(dev->irq_name, sizeof(dev->irq_name), "kelvane-%s-%u", kvlx_pci_name(pdev), unsigned(pipeline));

  int rc = 0;
  if (pipeline >= KELVANE_MAX_PIPELINES) {
    kvlx_free(dev, sizeof(*dev));
    return -22;
  }
  // Only pipeline 0 requests the interrupt, with the adapter as context, and the handler serves
  // the other pipeline from it too. The name is copied into the adapter because the device
  // structure is wiped on each attempt and may be freed while the request lives on. After a later
  // failure the request stays in place for detach to release.
  if (pipeline == 0) {
    kvlx_memcpy(adapter->irq_name, dev->irq_name, sizeof(adapter->irq_name));
    rc = kvlx_request_irq(pdev, adapter->irq_name, kelvane_intr_fast, adapter);
    if (rc != 0) {
      kvlx_print("<3>vlxerr %s: IRQ request failed\n", adapter->name);
      kvlx_free(dev, sizeof(*dev));
      return rc;
    }
    adapter->irq_requested = 1;
  }

  uint8_t slot = uint8_t(kvlx_pci_get_slot(pdev));
  adapter->pipeline_count++;
  // Published while intr_dispatch is still zero, so the interrupt entry skips this pipeline until
  // dispatch is turned on.
  KVLX_STORE(&adapter->pipelines[pipeline], dev);

  // Runs at most four times: -11 is retried after attempts 0, 1 and 2, and on attempt 3 it falls
  // through to the error exit. Each pass rebuilds the device from zero so that nothing from the
  // failed start carries over; any field set before the loop has to be set again inside it.
  for (unsigned attempt = 0;; attempt++) {
    kvlx_memset(dev, 0, sizeof(*dev));
    kvlx_snprintf(dev->irq_name, sizeof(dev->irq_name), "kelvane-%s-%u", kvlx_pci_name(pdev),
                  unsigned(pipeline));
    dev->devnum = ctl_number;
    kvlx_snprintf(dev->bus_name, sizeof(dev->bus_name), "%s %s.%d", "Kelvane", kvlx_pci_name(pdev), int(pipeline));
    dev->pci = pdev;
    dev->slot_number = slot;
    dev->node = node;
    dev->adapter = adapter;
    dev->pipeline = pipeline;
    kelvane_csr_window_setup(&dev->csr, adapter->bar.start, pipeline);

    if (kelvane_csr_read(&dev->csr, KELVANE_REG_VCS_VERSION) == 0) {
      kvlx_print("<3>vlxerr %s: Failed to communicate with the card. This may be due to incompatible firmware or a "
                 "hardware failure. Please contact Customer Support.\n",
                 dev->bus_name);
      rc = -22;
      break;
    }
    dev->blkdev_major = uint32_t(kvlx_register_blkdev_pre_init());
    if (attempt > 0)
      kvlx_print("<6>vlxinf %s: stuck flush request on startup detected, retry iteration %u of %u...\n",
                 dev->bus_name, attempt, 3u);

    // For pipeline 0 this is the device itself, since its slot was filled above; a further
    // pipeline gets pipeline 0's device.
    struct vortel_nand_device *master = adapter->pipelines[0] ? adapter->pipelines[0] : dev;
    kelvane_controller_start(dev, ctl_number, pipeline, master);
    // Follows the controller start because the name is built from product_name, which the wipe
    // above cleared and nothing in between sets here. It replaces the provisional bus_name.
    kelvane_set_display_name(dev);
    char ctl[33];
    kvlx_snprintf(ctl, sizeof(ctl), "vxc%u", unsigned(ctl_number));
    kvlx_print("<6>vlxinf %s: Found device %s (%s) on pipeline %d\n", adapter->name, ctl, dev->bus_name,
               int(pipeline));

    rc = kelvane_pipeline_ops.pipeline_register(dev);
    if (rc == -11 && attempt < 3) continue;
    if (rc < 0) break;
    if (attempt > 0) kvlx_print("<6>vlxinf %s: stuck flush request got better on retry.\n", ctl);
    kvlx_print("<6>vlxinf %s: probed %s\n", dev->bus_name, ctl);
    return rc;
  }

  // The device must leave the adapter's slot before it is freed, or the interrupt entry could
  // still load its pointer.
  pipeline_hide(adapter, dev);
  kvlx_free(dev, sizeof(*dev));
  kvlx_print("<3>vlxerr %s: Driver probe on pipeline %d failed with error %d: %s\n", adapter->name, int(pipeline),
             rc, ivlx_strerror(rc));
  return rc;
}

// Accepts an adapter at any stage of attach. Per pipeline the order matters: stop the hardware,
// turn dispatch off, empty the slot and wait for handlers, and only then tear down and free. The
// interrupt is released before MSI is disabled and before the BAR is unmapped, because the handler
// reads registers through that mapping. Clearing the driver data makes a second call return at
// once.
void kelvane_pci_detach(struct pci_dev *pdev) {
  auto *adapter = static_cast<struct kelvane_adapter *>(kvlx_pci_get_drvdata(pdev));
  if (!adapter) return;
  for (int i = 0; i < KELVANE_MAX_PIPELINES; i++) {
    struct vortel_nand_device *dev = adapter->pipelines[i];
    if (!dev) continue;
    kelvane_pipeline_stop_hw(&dev->channel, dev);
    kelvane_intr_dispatch_off(dev);
    pipeline_hide(adapter, dev);
    kelvane_device_teardown(dev);
    kvlx_free(dev, sizeof(*dev));
  }
  if (adapter->bar.start) kelvane_adapter_dma_reset(adapter);
  if (adapter->irq_requested && adapter->msix_vectors == 0) kvlx_free_irq(pdev, adapter);
  if (adapter->msi_enabled && adapter->msix_vectors == 0) kvlx_pci_disable_msi(pdev);
  kelvane_pci_unmap_bar(pdev, &adapter->bar);
  kvlx_pci_set_drvdata(pdev, nullptr);
  kvlx_free(adapter, sizeof(*adapter));
}

int kelvane_adapter_reset(struct kelvane_adapter *adapter) {
  const struct kelvane_csr_window *win = &adapter->csr;
  kelvane_pcie_clear_errors_upstream(adapter->pdev);

  uint32_t busy = kelvane_csr_read(win, KELVANE_REG_TOOL_BUSY);
  if (busy != KELVANE_REG_UNREACHABLE && busy != 0) {
    kvlx_print("<6>vlxinf %s: waiting for userspace tool(s)\n", adapter->name);
    uint64_t start = vortel_getmicrotime();
    // Yields between polls and gives up after 600 seconds. The caller then drops the card before
    // any reset register is written, so a tool still at work is not disturbed.
    while ((busy = kelvane_csr_read(win, KELVANE_REG_TOOL_BUSY)) != 0) {
      if (vortel_getmicrotime() - start > KELVANE_TOOL_WAIT_MAX_US) {
        // A tool that never lets go: give up this card rather than hang the load.
        kvlx_print("<3>vlxerr %s: timed out waiting for userspace tool(s)\n", adapter->name);
        return -16;
      }
      vortel_schedule_yield();
    }
    kvlx_print("<6>vlxinf %s: done waiting for userspace tool(s)\n", adapter->name);
  }

  // Bit 0 reports a reset that did not finish. Raising the simulated power cut for 10 ms and
  // dropping it again comes before the normal reset below.
  if (kelvane_csr_read(win, KELVANE_REG_INCOMPLETE_RESET) & 1) {
    kvlx_print("<6>vlxinf %s: incomplete reset detected - flushing.\n", adapter->name);
    kelvane_csr_write(win, KELVANE_REG_POWERCUT_SIMULATE, 1);
    kvlx_udelay(10000);
    kelvane_csr_write(win, KELVANE_REG_POWERCUT_SIMULATE, 0);
  }

  // Two reset pulses. The first raises all bits for 10 ms and lets the card settle for another 10
  // ms; the second holds bit 0 only while the receive buffers are configured. The final wait keeps
  // the register accesses that follow 10 ms away from the release.
  kelvane_csr_write(win, KELVANE_REG_RESET, 0xFFFFFFFFu);
  kvlx_udelay(10000);
  kelvane_csr_write(win, KELVANE_REG_RESET, 0);
  kvlx_udelay(10000);
  kelvane_csr_write(win, KELVANE_REG_POWERCUT_ENABLE, 0);
  kelvane_csr_write(win, KELVANE_REG_RESET, 1);
  kelvane_pcie_rx_buffer_config(win->block0);
  kelvane_csr_write(win, KELVANE_REG_RESET, 0);
  kvlx_udelay(10000);

  // Written only in legacy interrupt mode, which is why attach settles the interrupt mode before
  // it calls this reset.
  if (!adapter->msi_enabled && adapter->msix_vectors == 0) kelvane_csr_write(win, KELVANE_REG_INTR_DISABLE, 0);
  return 0;
}

void kelvane_pcie_clear_errors(struct pci_dev *pdev) {
  unsigned bus = kvlx_pci_get_bus(pdev), devn = kvlx_pci_get_devicenum(pdev), fn = kvlx_pci_get_function(pdev);
  uint8_t ptr = 0;
  kvlx_pci_read_config_byte(pdev, 0x34, &ptr);
  // Bounds the walk, so a capability list that loops back on itself ends in the error message
  // instead of hanging. A pointer of 0xFF, as read from a device that no longer answers, ends it
  // as well.
  unsigned steps = 2048;
  while (ptr != 0 && ptr != 0xFF && steps > 0) {
    uint8_t id = 0;
    kvlx_pci_read_config_byte(pdev, ptr, &id);
    // Id 0x10 is the PCI Express capability, and its Device Status word lies 10 bytes in. The low
    // four bits flag correctable, non-fatal, fatal and unsupported-request errors.
    if (id == 0x10) {
      uint16_t status = 0;
      kvlx_pci_read_config_word(pdev, ptr + 10, &status);
      if ((status & 0xF) == 0) return;
      // Only non-fatal and fatal errors are logged. A status of 0x9 is cleared silently, while 0x4
      // prints a line first.
      if (status & 0x6) kvlx_print("<6>vlxinf %02x:%02x.%02x: Clearing PCIe errors (0x%x)\n", bus, devn, fn, status & 0xF);
      // The error bits are cleared by writing ones, so writing back the value just read clears the
      // errors seen and leaves one that arrived in between.
      kvlx_pci_write_config_word(pdev, ptr + 10, status);
      return;
    }
    kvlx_pci_read_config_byte(pdev, ptr + 1, &ptr);
    steps--;
  }
  kvlx_print("<3>vlxerr %02x:%02x.%02x: Cannot read PCIe capabilities for device, off 0x%02X, cnt %u\n", bus, devn,
             fn, unsigned(ptr), steps);
}

void kelvane_pcie_clear_errors_upstream(struct pci_dev *pdev) {
  kelvane_pcie_clear_errors(pdev);
  struct pci_bus *bus = kvlx_bus_from_pci_dev(pdev);
  while (bus && !kvlx_pci_bus_istop(bus)) {
    struct pci_dev *bridge = kvlx_pci_bus_self(bus);
    if (!bridge) break;
    kelvane_pcie_clear_errors(bridge);
    uint16_t vendor = kvlx_pci_get_vendor(bridge);
    // Tested after clearing, so the first bridge from another vendor is still cleared and then
    // ends the climb. For a card behind its own switch, that covers both switch ports and the port
    // above them.
    if (vendor != KELVANE_PCI_VENDOR && vendor != KELVANE_PCI_SWITCH_VENDOR) break;
    bus = kvlx_pci_bus_parent(bus);
  }
}

void kelvane_set_display_name(struct vortel_nand_device *dev) {
  uint16_t sv = kvlx_pci_get_subsystem_vendor(dev->pci), sd = kvlx_pci_get_subsystem_device(dev->pci);
  const char *label = nullptr;
  for (const slot_label &row : slot_labels)
    if (row.subvendor == sv && row.subdevice == sd) label = row.label;
  // Subsystem 0x7E52/0x0101 in slot 3 becomes the product name followed by "Slot 3". Slot 0 counts
  // as unknown and takes the PCI name.
  if (label && dev->slot_number != 0)
    kvlx_snprintf(dev->bus_name, sizeof(dev->bus_name), "%s %s%d", dev->product_name, label, int(dev->slot_number));
  else
    kvlx_snprintf(dev->bus_name, sizeof(dev->bus_name), "%s %s", dev->product_name, kvlx_pci_name(dev->pci));
}

int kelvane_intr_dispatch_on(struct vortel_nand_device *dev) {
  KVLX_STORE(&dev->intr_dispatch, 1u);
  return 0;
}

void kelvane_intr_dispatch_off(struct vortel_nand_device *dev) {
  KVLX_STORE(&dev->intr_dispatch, 0u);
  // A handler that looked at the flag before it went off may still be
  // draining this pipeline's event ring on its line's interrupt thread;
  // the caller frees the rings next, so it is waited out here.
  if (dev->adapter != nullptr) intr_sync(dev->adapter);
}

// One entry for all pipelines of the card. It raises intr_active before loading any slot and
// lowers it after the last use, which is what intr_sync depends on; a device pointer must not be
// used outside that span. The result is nonzero when at least one pipeline handled the interrupt.
int kelvane_intr_fast(void *context) {
  auto *adapter = static_cast<struct kelvane_adapter *>(context);
  KVLX_ADD_FETCH(&adapter->intr_active, 1);
  unsigned irq = 0;
  kvlx_get_irq_number(adapter->pdev, &irq);
  int handled = 0;
  for (int i = 0; i < KELVANE_MAX_PIPELINES; i++) {
    struct vortel_nand_device *dev = KVLX_LOAD(&adapter->pipelines[i]);
    if (!dev || KVLX_LOAD(&dev->intr_dispatch) == 0) continue;
    uint32_t status = kelvane_csr_read(&dev->csr, KELVANE_REG_INTR_STATUS);
    // With two pipelines, the low two status bits pick the ones to serve. A lone pipeline is
    // called whatever its status says.
    if ((status & 3) != 0 || adapter->pipeline_count == 1) handled |= kelvane_intr_fast_pipeline(int(irq), &dev->channel);
  }
  KVLX_SUB_FETCH(&adapter->intr_active, 1);
  return handled;
}
