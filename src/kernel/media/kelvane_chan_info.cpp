// The PCI identity of an adapter and its beacon switch.
#include "media/kelvane_chan_info.h"
#include "media/kelvane_leds.h"

#include "engine/vortel_channel.h"
#include "media/kelvane_device.h"
#include "media/kelvane_media_ops.h"
#include "media/kelvane_pipeline.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_pci.h"
#include "platform/kvlx_util.h"

namespace {
// The adapter's first pipeline (the master), or null while it has none.
struct vortel_nand_device *first_pipeline(struct kelvane_adapter *adapter) {
  return adapter ? KVLX_LOAD_ACQUIRE(&adapter->pipelines[0]) : nullptr;
}
}  // namespace

int kelvane_get_pci_info(struct kelvane_adapter *adapter, struct kelvane_pci_info *info) {
  kvlx_memset(info, 0, sizeof(*info));
  struct pci_dev *pdev = adapter->pdev;
  info->bus = uint8_t(kvlx_pci_get_bus(pdev));
  info->device = uint8_t(kvlx_pci_get_devicenum(pdev));
  info->function = uint8_t(kvlx_pci_get_function(pdev));
  // The slot the attach found for the adapter; without a pipeline, the
  // platform's lookup.
  struct vortel_nand_device *master = first_pipeline(adapter);
  info->slot = master ? master->slot_number : uint8_t(kvlx_pci_get_slot(pdev));
  info->vendor = kvlx_pci_get_vendor(pdev);
  info->device_id = kvlx_pci_get_devnum(pdev);
  info->subsystem_vendor = kvlx_pci_get_subsystem_vendor(pdev);
  info->subsystem_device = kvlx_pci_get_subsystem_device(pdev);
  info->domain = kvlx_pci_get_domain(pdev);
  return 0;
}

int kelvane_beacon_control(struct kelvane_adapter *adapter, uint32_t *command) {
  struct vortel_nand_device *master = first_pipeline(adapter);
  struct vortel_channel *ch = master ? &master->channel : nullptr;
  if (*command == KELVANE_BEACON_CMD_QUERY) {
    *command = ch && KVLX_LOAD(&ch->beacon) == KELVANE_BEACON_ON ? 1 : 0;
    return 0;
  }
  if (!ch) return 0;
  KVLX_STORE(&ch->beacon, *command == KELVANE_BEACON_CMD_SET_ON ? KELVANE_BEACON_ON : KELVANE_BEACON_OFF);
  if (!kvlx_test_bit(VORTEL_CF_SMP_RUNNING, &ch->flags)) kelvane_update_activity_leds(master);
  return 0;
}
