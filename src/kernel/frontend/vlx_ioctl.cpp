// The control-request dispatcher: both admission filters (device lock held,
// minimal mode), the handler slot of each request number, the version
// handshake, the device lock and the reserved numbers.
#include "frontend/vlx_attach.h"
#include "frontend/vlx_dev.h"
#include "frontend/vlx_ioctl.h"
#include "frontend/vlx_ioctl_slots.h"

#include "media/kelvane_device.h"
#include "platform/kvlx_ctl.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_pci.h"
#include "platform/kvlx_util.h"
#include "media/kelvane_pmp.h"
#include "media/kelvane_thermal.h"
#include "vortel_build.h"
#include "vortel_ioctl.h"

namespace {

constexpr vlx_ioctl_fn kSlots[VORTEL_IOCTL_COUNT] = {
#define VORTEL_IOCTL_ROW(nr, name, number, size, lock, minimal) vlx_ioctl_slot<VORTEL_IOCTL_ROW_##name>,
#include "vortel_ioctl.def"
};

// The version numbers are those of the build's version text.
constexpr uint32_t kVersionMajor = 3, kVersionMinor = 2, kVersionMicro = 14, kVersionBuild = 1675;

// In lock mode a register request passes only from the lock's owner, who
// names itself in the record's owner field. The owner is stored after the
// count decided, so it is read and written whole (a caller that looks in
// between sees the old owner and is refused).
bool register_request_of_owner(vortel_nand_device *dev, void *arg) {
  vortel_reg_access_arg rec;
  if (kvlx_copy_from_user(&rec, arg, sizeof rec)) return false;
  int32_t owner = KVLX_LOAD(&dev->lock_owner);
  return rec.owner == owner && kvlx_current_pid() == owner;
}

bool admitted_in_lock_mode(vortel_nand_device *dev, const vortel_ioctl_row *row, void *arg) {
  if (!row) return false;
  if (row->lock == VORTEL_ADMIT_LOCK_YES) return true;
  return row->lock == VORTEL_ADMIT_LOCK_OWNER && register_request_of_owner(dev, arg);
}

}  // namespace

int vlx_ioctl_copy_in(void *dst, const void *user, uint32_t bytes) {
  return kvlx_copy_from_user(dst, user, bytes) ? -14 : 0;
}
int vlx_ioctl_copy_out(void *user, const void *src, uint32_t bytes) {
  return kvlx_copy_to_user(user, src, bytes) ? -14 : 0;
}

long vortel_control_ioctl(vortel_nand_device *dev, unsigned int cmd, void *arg) {
  if (!dev) {
    kvlx_print("<6>vlxinf control_ioctl() nand_dev is NULL\n");
    return -22;
  }
  const vortel_ioctl_row *row = vortel_ioctl_find(cmd);
  const char *bus = vortel_nand_get_bus_name(dev);
  if (kvlx_atomic_read(&dev->lock_count) != 0 && !admitted_in_lock_mode(dev, row, arg)) {
    kvlx_print("<6>vlxinf %s: IOCTL 0x%x unsupported in lock mode\n", bus, cmd);
    return -22;
  }
  if ((dev->minimal_mode & 1) && !vortel_ioctl_is_w(cmd) && !(row && row->minimal == VORTEL_ADMIT_MIN_YES)) {
    kvlx_print("<6>vlxinf %s: IOCTL 0x%x unsupported in minimal mode\n", bus, cmd);
    return -22;
  }
  vlx_ioctl_fn fn = row ? kSlots[row - vortel_ioctl_rows] : nullptr;
  if (!fn) {
    kvlx_print("<3>vlxerr %s: Unhandled ioctl: 0x%x\n", bus, cmd);
    return -25;
  }
  const vlx_ioctl_ctx ctx = {arg, dev, dev->adapter, &dev->channel, nullptr};
  return vlx_ioctl_run(fn, &ctx);
}

long vlx_ioctl_run(vlx_ioctl_fn fn, const vlx_ioctl_ctx *c) {
  const long rc = fn(c);
  if (c->held != nullptr) vlx_data_device_put(c->ch);
  c->held = nullptr;
  return rc;
}

vlx_device *vlx_ioctl_data_device(const vlx_ioctl_ctx *c) {
  if (c->held == nullptr) c->held = vlx_data_device_hold(c->ch);
  return c->held;
}

long vlx_ioctl_reserved_enotty(const vlx_ioctl_ctx *) { return -25; }
long vlx_ioctl_reserved_einval(const vlx_ioctl_ctx *) { return -22; }
long vlx_ioctl_reserved_eperm(const vlx_ioctl_ctx *) { return -1; }

long vlx_ioctl_get_api_version(const vlx_ioctl_ctx *c) {
  const vortel_api_version_arg v = {VORTEL_IOCTL_API_MAJOR, VORTEL_IOCTL_API_MINOR};
  return vlx_ioctl_copy_out(c->arg, &v, sizeof v);
}

long vlx_ioctl_get_driver_info(const vlx_ioctl_ctx *c) {
  auto *rec = static_cast<vortel_driver_info_arg *>(kvlx_malloc(sizeof(vortel_driver_info_arg)));
  if (!rec) return -12;
  kvlx_memset(rec, 0, sizeof *rec);
  vortel_nand_device *dev = c->dev;
  const bool nomem = KVLX_LOAD(&dev->last_attach_result) == -12;
  rec->mode = ((dev->minimal_mode & 1) || nomem) ? VORTEL_DRIVER_MODE_MINIMAL : VORTEL_DRIVER_MODE_NORMAL;
  rec->api_major = VORTEL_IOCTL_API_MAJOR;
  rec->api_minor = VORTEL_IOCTL_API_MINOR;
  rec->major = kVersionMajor;
  rec->minor = kVersionMinor;
  rec->micro = kVersionMicro;
  rec->build = kVersionBuild;
  rec->leb_map_present = dev->attach_disabled ? 1 : dev->leb_map_present;
  rec->upgrade_in_progress = dev->attach_disabled ? 1 : dev->upgrade_in_progress;
  kvlx_strncpy(rec->version_text, vortel_version_text(), sizeof rec->version_text - 1);
  int rc = vlx_ioctl_copy_out(c->arg, rec, sizeof *rec);
  kvlx_free(rec, sizeof *rec);
  return rc;
}

long vlx_ioctl_lock(const vlx_ioctl_ctx *c) {
  vortel_nand_device *dev = c->dev;
  vortel_lock_arg rec;
  if (vlx_ioctl_copy_in(&rec, c->arg, sizeof rec)) return -14;
  long rc = 0;
  switch (rec.command) {
    case VORTEL_LOCK_ACQUIRE:
      // Under the link mutex: a link exchange of the driver's in flight ends
      // before the holder may reach the management processor's registers,
      // and none starts while the lock is held.
      kelvane_pmp_lock(dev);
      if (kvlx_atomic_add(1, &dev->lock_count) > 1) {
        kvlx_atomic_sub(1, &dev->lock_count);
        kelvane_pmp_unlock(dev);
        rc = -16;
        break;
      }
      // The owner is the calling process, whatever the record claims: only
      // that process may release the lock or use the registers meanwhile.
      KVLX_STORE(&dev->lock_owner, kvlx_current_pid());
      kelvane_pmp_unlock(dev);
      vlx_lock_throttle_enter(dev);
      // No log barrier is waited for: the exclusive hold keeps the channel.
      kelvane_exclusive_lock_enter(c->ch);
      break;
    case VORTEL_LOCK_RELEASE: {
      if (kvlx_atomic_read(&dev->lock_count) > 0 && KVLX_LOAD(&dev->lock_owner) != kvlx_current_pid()) {
        rc = -1;
        break;
      }
      int32_t now = kvlx_atomic_sub(1, &dev->lock_count);
      if (now == 0) {
        kelvane_exclusive_lock_exit(c->ch);
        vlx_lock_throttle_exit(dev);
        KVLX_STORE(&dev->lock_owner, -1);
      } else {
        if (now < 0) kvlx_atomic_add(1, &dev->lock_count);
        rc = -22;
      }
      break;
    }
    case VORTEL_LOCK_QUERY:
      rc = uint32_t(kvlx_atomic_read(&dev->lock_count)) >= 1 ? -16 : 0;
      break;
    case VORTEL_LOCK_CLEAR:
      // Open to every caller: the way out of a lock whose owner ended.
      kelvane_exclusive_lock_exit(c->ch);
      vlx_lock_throttle_exit(dev);
      kvlx_atomic_set(&dev->lock_count, 0);
      KVLX_STORE(&dev->lock_owner, -1);
      break;
    default:
      return -22;
  }
  rec.owner = KVLX_LOAD(&dev->lock_owner);
  if (vlx_ioctl_copy_out(c->arg, &rec, sizeof rec)) return -14;
  return rc;
}
