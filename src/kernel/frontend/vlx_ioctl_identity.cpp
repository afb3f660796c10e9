// Identity and adapter requests: channel count, PCI identity, port status,
// driver version, register window, identify and the firmware version and
// status registers.
#include "frontend/vlx_dev.h"
#include "frontend/vlx_ioctl.h"

#include "engine/vortel_channel.h"
#include "media/kelvane_chan_info.h"
#include "media/kelvane_csr.h"
#include "media/kelvane_device.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_pci.h"
#include "platform/kvlx_util.h"
#include "vortel_ioctl.h"

static_assert(sizeof(kelvane_pci_info) == sizeof(vortel_pci_info_arg), "PCI identity records");

namespace {

constexpr uint32_t kRegRevision = 0xd0;
constexpr uint32_t kRegFwVersion = 0x1208;
constexpr uint32_t kRegVcsVersion = 0x120c;
constexpr uint32_t kRegFwStatus = 0x1258;
constexpr uint32_t kRegFwStatusDetail = 0x1268;
constexpr uint32_t kRevisionBase = 105900;  // the revision lives in 0x120c, 100000 added
constexpr uint32_t kNotReady = 0xcafecafe;  // the revision lives in 0x120c as it is
constexpr uint32_t kMinFirmwareVersion = 0x70040d;
constexpr uint32_t kMaxFirmwareVersion = 0x700800;
constexpr uint32_t kMinFirmwareRevision = 109322;

// Channel 0's registers can be read: the channel is not failed and the
// device has a register window.
bool registers_usable(const vlx_ioctl_ctx *c) {
  return KVLX_LOAD(&c->ch->chan_state.state) != VORTEL_CHANNEL_BAD && c->dev->csr.control != nullptr;
}

const kelvane_csr_window *adapter_window(const vlx_ioctl_ctx *c) {
  return c->adapter && c->adapter->csr.control ? &c->adapter->csr : &c->dev->csr;
}

}  // namespace

long vlx_ioctl_get_channel_count(const vlx_ioctl_ctx *c) {
  const uint32_t count = 1;  // one channel per device in this build
  return vlx_ioctl_copy_out(c->arg, &count, sizeof count);
}

long vlx_ioctl_get_pci_info(const vlx_ioctl_ctx *c) {
  kelvane_pci_info info;
  kvlx_memset(&info, 0, sizeof info);
  if (c->adapter) kelvane_get_pci_info(c->adapter, &info);
  return vlx_ioctl_copy_out(c->arg, &info, sizeof info);
}

long vlx_ioctl_get_port_status(const vlx_ioctl_ctx *c) {
  vortel_port_status_arg rec;
  if (vlx_ioctl_copy_in(&rec, c->arg, sizeof rec)) return -14;
  const kelvane_device_hooks *hooks = c->dev->hooks;
  long rc = -25;
  if (hooks && hooks->port_status) {
    uint32_t value = uint32_t(rec.value);
    rc = hooks->port_status(c->adapter, &value);
    rec.value = int32_t(value);
  }
  if (vlx_ioctl_copy_out(c->arg, &rec, sizeof rec)) return -14;
  return rc;
}

long vlx_ioctl_get_driver_version(const vlx_ioctl_ctx *c) {
  const char *text = vortel_version_text();
  return vlx_ioctl_copy_out(c->arg, text, uint32_t(kvlx_strlen(text) + 1));
}

long vlx_ioctl_get_register_bar(const vlx_ioctl_ctx *c) {
  vortel_register_bar_arg rec = {0, 0};
  if (pci_dev *pdev = c->dev->pci) {
    rec.start = kvlx_pci_resource_start(pdev, 5);
    rec.length = kvlx_pci_resource_len(pdev, 5);
    if (rec.start == 0 || rec.length == 0) {
      rec.start = kvlx_pci_resource_start(pdev, 0);
      rec.length = kvlx_pci_resource_len(pdev, 0);
    }
  }
  return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec);
}

long vlx_ioctl_identify(const vlx_ioctl_ctx *c) {
  vortel_identify_arg rec;
  if (vlx_ioctl_copy_in(&rec, c->arg, sizeof rec)) return -14;
  rec.object_type = VORTEL_OBJECT_CONTROL_DEVICE;
  // No client names itself on a channel yet (the data device's attach will).
  kvlx_memset(rec.client_name, 0, sizeof rec.client_name);
  kvlx_memset(rec.control_name, 0, sizeof rec.control_name);
  kvlx_strncpy(rec.control_name, c->dev->control_name, sizeof rec.control_name - 1);
  rec.api_major = VORTEL_IOCTL_API_MAJOR;
  rec.api_minor = VORTEL_IOCTL_API_MINOR;
  return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec);
}

long vlx_ioctl_get_firmware_version(const vlx_ioctl_ctx *c) {
  if (!registers_usable(c)) return -6;
  const kelvane_csr_window *w = &c->dev->csr;
  vortel_firmware_version_arg rec;
  kvlx_memset(&rec, 0, sizeof rec);
  rec.current_version = kelvane_csr_read(w, kRegFwVersion);
  uint32_t rev = kelvane_csr_read(w, kRegRevision);
  if (rev == kRevisionBase)
    rev = kelvane_csr_read(w, kRegVcsVersion) + 100000;
  else if (rev == kNotReady)
    rev = kelvane_csr_read(w, kRegVcsVersion);
  rec.current_revision = rev;
  rec.min_version = kMinFirmwareVersion;
  rec.max_version = kMaxFirmwareVersion;
  rec.min_revision = kMinFirmwareRevision;
  return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec);
}

long vlx_ioctl_get_firmware_status(const vlx_ioctl_ctx *c) {
  vortel_firmware_status_arg rec;
  kvlx_memset(&rec, 0, sizeof rec);
  const kelvane_csr_window *w = adapter_window(c);
  if (w->control) {
    uint32_t status = kelvane_csr_read(w, kRegFwStatus);
    if (int32_t(status) >= 0 || status == kNotReady) {
      rec.status = status;
      rec.detail = kelvane_csr_read(w, kRegFwStatusDetail);
    }
  }
  return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec);
}
