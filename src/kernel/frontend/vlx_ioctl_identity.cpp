// Identity and adapter requests: channel count, PCI identity, port status,
// driver version, register window, identify and the firmware version and
// status registers.
#include "frontend/vlx_dev.h"
#include "frontend/vlx_ioctl.h"

#include "engine/vortel_channel.h"
#include "media/kelvane_chan_info.h"
#include "media/kelvane_csr.h"
#include "engine/vlx_chan_fail.h"
#include "media/kelvane_device.h"
#include "media/kelvane_pcie_link.h"
#include "media/vlx_mid.h"
#include "media/vlx_mid_convert.h"
#include "media/vlx_mid_load.h"
#include "platform/kvlx_ctl.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_pci.h"
#include "platform/kvlx_util.h"
#include "vortel_ioctl.h"

// Answers requests that identify the card and its adapter: PCI identity and link, driver and
// firmware versions, register window, NAND id, serial numbers and the stored identity records.
// Plain queries fill a zeroed record from the device, its master device or its registers and copy
// it out, so what cannot be read stays zero. Register reads go through a window that is first
// checked for being mapped. The midprom requests are the ones that change state: they write
// records, switch the virtual-controller split, or reload the identity data and restart the
// channel.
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

// Prefers the adapter's register window and falls back on the device's own. The returned pointer
// is never null, but its control member may be, so the caller must test that before reading.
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
  // Without an adapter the caller gets an all-zero identity and no error.
  if (c->adapter) kelvane_get_pci_info(c->adapter, &info);
  return vlx_ioctl_copy_out(c->arg, &info, sizeof info);
}

long vlx_ioctl_get_port_status(const vlx_ioctl_ctx *c) {
  vortel_port_status_arg rec;
  if (vlx_ioctl_copy_in(&rec, c->arg, sizeof rec)) return -14;
  const kelvane_device_hooks *hooks = c->dev->hooks;
  // -25 (ENOTTY) stands when the device has no port-status hook.
  long rc = -25;
  if (hooks && hooks->port_status) {
    uint32_t value = uint32_t(rec.value);
    rc = hooks->port_status(c->adapter, &value);
    // The value travels both ways: the hook starts from what the caller sent, and what it leaves
    // is copied back even if it fails.
    rec.value = int32_t(value);
  }
  if (vlx_ioctl_copy_out(c->arg, &rec, sizeof rec)) return -14;
  return rc;
}

long vlx_ioctl_get_driver_version(const vlx_ioctl_ctx *c) {
  const char *text = vortel_version_text();
  // The length includes the terminating zero. The request carries no size, so the caller's buffer
  // must have room for the whole text.
  return vlx_ioctl_copy_out(c->arg, text, uint32_t(kvlx_strlen(text) + 1));
}

void vlx_ioctl_register_bar(vortel_nand_device *dev, uint64_t *start, uint64_t *length) {
  *start = *length = 0;
  if (pci_dev *pdev = dev->pci) {
    *start = kvlx_pci_resource_start(pdev, 5);
    *length = kvlx_pci_resource_len(pdev, 5);
    // BAR 5 is tried first, and BAR 0 is used when BAR 5 has no address or no length. Without a
    // PCI device both results stay 0.
    if (*start == 0 || *length == 0) {
      *start = kvlx_pci_resource_start(pdev, 0);
      *length = kvlx_pci_resource_len(pdev, 0);
    }
  }
}

long vlx_ioctl_get_register_bar(const vlx_ioctl_ctx *c) {
  vortel_register_bar_arg rec = {0, 0};
  uint64_t start = 0, length = 0;
  vlx_ioctl_register_bar(c->dev, &start, &length);
  rec.start = start;
  rec.length = length;
  return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec);
}

long vlx_ioctl_identify(const vlx_ioctl_ctx *c) {
  vortel_identify_arg rec;
  // The record is read first, so fields not set below go back as the caller sent them.
  if (vlx_ioctl_copy_in(&rec, c->arg, sizeof rec)) return -14;
  rec.object_type = VORTEL_OBJECT_CONTROL_DEVICE;
  // No client name is reported: the field stays empty.
  kvlx_memset(rec.client_name, 0, sizeof rec.client_name);
  // Clearing the field and copying one byte less than it holds keeps the name terminated even when
  // it is cut short.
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
  // The revision register may hold one of two marker values that point to 0x120c instead. With
  // 105900 there and 9400 in 0x120c, the revision is 109400; with 0xcafecafe, 0x120c is used
  // without the addition. Any other value is the revision itself.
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
    // A status with its top bit set is dropped, which covers the 0xffffffff that a PCI read
    // returns when the device does not answer. 0xcafecafe has that bit set too, so it needs the
    // extra test to get through. When the status is dropped, status and detail both stay zero.
    if (int32_t(status) >= 0 || status == kNotReady) {
      rec.status = status;
      rec.detail = kelvane_csr_read(w, kRegFwStatusDetail);
    }
  }
  return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec);
}

namespace {

constexpr long kEFAULT = -14, kEINVAL = -22, kENOMEM = -12, kEBUSY = -16, kENOTTY = -25;
constexpr uint32_t kRegBoardConfig = 0x1200;

}  // namespace

long vlx_ioctl_get_device_info(const vlx_ioctl_ctx *c) {
  auto *rec = static_cast<vortel_device_info_arg *>(kvlx_malloc(sizeof(vortel_device_info_arg)));
  if (!rec) return kENOMEM;
  kvlx_memset(rec, 0, sizeof *rec);
  vortel_nand_device *dev = c->dev;
  // The adapter block comes from the master device, while the names and the serial number come
  // from the device that was asked.
  vortel_nand_device *master = kelvane_master_device(dev);
  kvlx_strncpy(rec->device_name, dev->control_name, sizeof rec->device_name - 1);
  kvlx_strncpy(rec->min_driver_version, dev->mid.min_driver_version, sizeof rec->min_driver_version - 1);
  kvlx_strncpy(rec->serial_number, dev->mid.board_serial, sizeof rec->serial_number - 1);
  uint32_t board = registers_usable(c) ? kelvane_csr_read(&dev->csr, kRegBoardConfig) : 0;
  // Only the low seven bits count: 0x02 and 0x82 both give generation 1, and other values give 2.
  // When the registers cannot be read, board is 0 and the result is 2 as well.
  rec->hardware_generation = (board & 0x7f) == 2 ? 1 : 2;
  kvlx_strncpy(rec->device_label, dev->bus_name, sizeof rec->device_label - 1);
  // The data device's uuid is not reported here: it stays nil.
  static_assert(sizeof master->adapter_info == sizeof rec->adapter_block1, "adapter block");
  if (master) kvlx_memcpy(rec->adapter_block1, &master->adapter_info, sizeof rec->adapter_block1);
  // In minimal mode the capability flags are not asked for and both fields stay 0.
  if (!(dev->minimal_mode & 1)) {
    uint8_t avail = 0, enabled = 0;
    kelvane_get_capability_flags(c->ch, &avail, &enabled);
    rec->powerloss_protect_avail = avail;
    rec->powerloss_protect_enabled = enabled;
  }
  // A device is its own master when its master channel is the channel embedded in it, so comparing
  // addresses is enough.
  rec->master = dev->master_channel == &dev->channel ? 1 : 0;
  rec->virtual_controller_number = uint8_t(dev->pipeline);
  rec->virtual_controller_active_count = c->adapter ? c->adapter->pipeline_count : 0;
  long rc = vlx_ioctl_copy_out(c->arg, rec, sizeof *rec);
  kvlx_free(rec, sizeof *rec);
  return rc;
}

long vlx_ioctl_get_nand_id(const vlx_ioctl_ctx *c) {
  vortel_nand_id_arg rec;
  kvlx_memset(&rec, 0, sizeof rec);
  const kelvane_nand_cfg *n = &c->dev->nand;
  rec.maker = n->manufacturer;
  // The second byte of the NAND id doubles as the device code; the whole id follows in id_bytes.
  rec.device_code = n->nand_id[1];
  kvlx_memcpy(rec.id_bytes, n->nand_id, sizeof n->nand_id);
  return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec);
}

long vlx_ioctl_midprom_query(const vlx_ioctl_ctx *c) {
  auto *rec = static_cast<vortel_midprom_arg *>(kvlx_malloc(sizeof(vortel_midprom_arg)));
  if (!rec) return kENOMEM;
  vortel_nand_device *dev = c->dev;
  long rc = vlx_ioctl_copy_in(rec, c->arg, sizeof *rec);
  // One request serves two purposes: the two split operations reconfigure the card and return only
  // a result code, while any other op reads a record by its key and returns the data.
  if (rc == 0 && (rec->op == VORTEL_MIDPROM_SINGLE_VC || rec->op == VORTEL_MIDPROM_MULTI_VC)) {
    // The split reconfigures the card: while the device lock is held only
    // its owner may ask.
    if (kvlx_atomic_read(&dev->lock_count) != 0 && kvlx_current_pid() != KVLX_LOAD(&dev->lock_owner)) {
      kvlx_print("<6>vlxinf %s: IOCTL 0x%x unsupported in lock mode\n", vortel_nand_get_bus_name(dev),
                 VORTEL_IOCTL_MIDPROM_QUERY);
      rc = kEINVAL;
    } else {
      // The split is applied through the master device's channel; the caller's channel is used
      // only if the master has none.
      rc = vlx_mid_configure_virtual_controller(kelvane_master_device(dev)->master_channel
                                                    ? kelvane_master_device(dev)->master_channel
                                                    : c->ch,
                                                rec->op == VORTEL_MIDPROM_MULTI_VC, rec->vc_param);
    }
  } else if (rc == 0) {
    if (rec->must_be_zero != 0) {
      rc = kEINVAL;
    } else {
      static_assert(sizeof(vlx_mid_record) == sizeof rec->data, "record data area");
      vlx_mid_address addr;
      // The key is copied into a typed address rather than cast, so its alignment inside the
      // record does not matter.
      kvlx_memcpy(&addr, rec->key, sizeof addr);
      auto *out = static_cast<vlx_mid_record *>(kvlx_malloc(sizeof(vlx_mid_record)));
      if (!out) {
        rc = kENOMEM;
      } else {
        // The record is copied out below even when the read fails, so it must not carry old heap
        // contents to the caller.
        kvlx_memset(out, 0, sizeof *out);
        rc = vlx_mid_read_record(c->ch, &addr, out);
        kvlx_memcpy(rec->data, out, sizeof rec->data);
        kvlx_free(out, sizeof *out);
        // A failed copy replaces the result of the read.
        if (vlx_ioctl_copy_out(c->arg, rec, sizeof *rec)) rc = kEFAULT;
      }
    }
  }
  kvlx_free(rec, sizeof *rec);
  return rc;
}

long vlx_ioctl_midprom_write(const vlx_ioctl_ctx *c) {
  auto *rec = static_cast<vortel_midprom_arg *>(kvlx_malloc(sizeof(vortel_midprom_arg)));
  if (!rec) return kENOMEM;
  long rc = vlx_ioctl_copy_in(rec, c->arg, sizeof *rec);
  if (rc == 0) {
    auto *out = static_cast<vlx_mid_record *>(kvlx_malloc(sizeof(vlx_mid_record)));
    if (!out) {
      rc = kENOMEM;
    } else {
      // The caller's data area is taken as a whole record, so length is a user-supplied number
      // until it has been checked below.
      kvlx_memcpy(out, rec->data, sizeof *out);
      vlx_mid_address addr;
      kvlx_memcpy(&addr, rec->key, sizeof addr);
      // The record's data area bounds what is written.
      if (out->length > VLX_MID_DATA_BYTES) {
        // Without this refusal the copy of out->length bytes below could run past the image's data
        // area.
        rc = kEINVAL;
      } else {
        // The record goes out as a whole image of the data area: its bytes,
        // then 0xff to the end.
        auto *image = static_cast<vlx_mid_record *>(kvlx_malloc(sizeof(vlx_mid_record)));
        if (!image) {
          rc = kENOMEM;
        } else {
          kvlx_memset(image, 0, sizeof *image);
          // The order matters: the fill must come before the copy, or it would wipe the caller's
          // bytes. With a length of 10, bytes 0 to 9 are the caller's and the rest are 0xff.
          kvlx_memset(image->data, 0xff, VLX_MID_DATA_BYTES);
          kvlx_memcpy(image->data, out->data, out->length);
          // The length written is that of the full data area, not the one the caller gave.
          image->length = VLX_MID_DATA_BYTES;
          rc = vlx_mid_write_record(c->ch, &addr, image);
          kvlx_free(image, sizeof *image);
        }
      }
      kvlx_free(out, sizeof *out);
    }
  }
  kvlx_free(rec, sizeof *rec);
  return rc;
}

long vlx_ioctl_reload_midprom(const vlx_ioctl_ctx *c) {
  // Without a running channel there is nothing to restart.
  if (!c->ch->state_ready || !c->ch->pool.ready || !c->ch->backhalf) return -6;
  // The restart would fail the appends of a running log.
  if (vlx_ioctl_held_by_data_device(c->ch)) return kEBUSY;
  // The identity data is loaded before the restart, so a failed load returns its error without the
  // channel having been restarted.
  int rc = vlx_mid_load(c->ch, c->dev);
  if (rc != 0) return rc;
  return kelvane_channel_restart(c->ch);
}

long vlx_ioctl_get_serial_numbers(const vlx_ioctl_ctx *c) {
  vortel_serials_arg rec;
  // The copy below is sized by the request record, so this ties it to exactly eight entries of the
  // master's address table.
  static_assert(sizeof rec == 8 * sizeof(vlx_mid_address), "eight identity records");
  vortel_nand_device *master = kelvane_master_device(c->dev);
  kvlx_memcpy(&rec, master->addr_table, sizeof rec);
  return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec);
}

namespace {

// Shared by the two PCIe link requests, which differ in record size and in the reader that fills
// the record. bytes must not exceed the 104 bytes of the local buffer, since both copies use it as
// their length.
long pcie_request(const vlx_ioctl_ctx *c, uint32_t bytes, int (*reader)(pci_dev *, uint8_t *)) {
  pci_dev *pdev = c->dev->pci;
  // A device without a PCI Express capability has no link to report, hence -25 (ENOTTY).
  if (!pdev || kelvane_pcie_find_cap(pdev) == 0) return kENOTTY;
  uint8_t rec[104];
  if (vlx_ioctl_copy_in(rec, c->arg, bytes)) return kEFAULT;
  // The caller's contents are discarded; the record starts from zero, with bus, device and
  // function number in its first three bytes before the reader adds its part.
  kvlx_memset(rec, 0, sizeof rec);
  rec[0] = uint8_t(kvlx_pci_get_bus(pdev));
  rec[1] = uint8_t(kvlx_pci_get_devicenum(pdev));
  rec[2] = uint8_t(kvlx_pci_get_function(pdev));
  if (reader(pdev, rec) != 0) return kENOTTY;
  return vlx_ioctl_copy_out(c->arg, rec, bytes);
}

}  // namespace

long vlx_ioctl_get_pcie_link_details(const vlx_ioctl_ctx *c) {
  return pcie_request(c, sizeof(vortel_pcie_details_arg), kelvane_pcie_read_link_details);
}

long vlx_ioctl_get_pcie_link_info(const vlx_ioctl_ctx *c) {
  return pcie_request(c, sizeof(vortel_pcie_link_arg), kelvane_pcie_read_link_info);
}

long vlx_ioctl_get_rated_limits(const vlx_ioctl_ctx *c) {
  vortel_rated_limits_arg rec;
  kvlx_memset(&rec, 0, sizeof rec);
  const vortel_nand_device *master = kelvane_master_device(c->dev);
  // The version block must fill the record exactly up to reserved18; what follows stays zero from
  // the memset.
  static_assert(sizeof master->smp_versions == offsetof(vortel_rated_limits_arg, reserved18), "version block");
  kvlx_memcpy(&rec, master->smp_versions, sizeof master->smp_versions);
  return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec);
}
