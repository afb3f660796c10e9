// The card side of the device lock: while a master's lock is held every
// pipeline of its card runs at the slowest throttle period, and the values
// from before are put back when the lock ends.
#include "frontend/vlx_ioctl.h"

#include "media/kelvane_csr.h"
#include "media/kelvane_device.h"
#include "platform/kvlx_lock.h"

namespace {

constexpr uint32_t kThrottlePeriodReg = 0x94;
constexpr uint32_t kLockThrottlePeriod = 1000000;

vortel_mutex g_chain_lock;  // "vlx_chain": the pipelines of a card
bool g_ready = false;

bool is_master(const vortel_nand_device *dev) {
  return dev->adapter && dev->master_channel == &dev->channel;
}

}  // namespace

void init_vlx_lock(void) {
  vortel_mutex_init(&g_chain_lock, "vlx_chain");
  g_ready = true;
}

void cleanup_vlx_lock(void) {
  if (g_ready) vortel_mutex_destroy(&g_chain_lock);
  g_ready = false;
}

void vlx_lock_throttle_enter(vortel_nand_device *dev) {
  if (!g_ready || !is_master(dev)) return;
  vortel_mutex_lock(&g_chain_lock);
  if (!dev->lock_throttled) {
    dev->lock_prev_throttle_period = dev->throttle_period;
    dev->throttle_period = kLockThrottlePeriod;
    for (vortel_nand_device *p : dev->adapter->pipelines) {
      if (!p || !p->csr.control) continue;
      p->lock_prev_throttle_reg = kelvane_csr_read(&p->csr, kThrottlePeriodReg);
      kelvane_csr_write(&p->csr, kThrottlePeriodReg, kLockThrottlePeriod);
    }
    dev->lock_throttled = 1;
  }
  vortel_mutex_unlock(&g_chain_lock);
}

void vlx_lock_throttle_exit(vortel_nand_device *dev) {
  if (!g_ready || !is_master(dev)) return;
  vortel_mutex_lock(&g_chain_lock);
  if (dev->lock_throttled) {
    for (vortel_nand_device *p : dev->adapter->pipelines) {
      if (!p || !p->csr.control) continue;
      kelvane_csr_write(&p->csr, kThrottlePeriodReg, p->lock_prev_throttle_reg);
    }
    dev->throttle_period = dev->lock_prev_throttle_period;
    dev->lock_throttled = 0;
  }
  vortel_mutex_unlock(&g_chain_lock);
}
