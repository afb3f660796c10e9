// TEMPORARY stand-in for the automatic attach of the front ends, until the
// data-device attach replaces it: it keeps the bookkeeping of started and
// pending attaches that loading waits on, and test helpers that build device
// records without a card.
#include "standins/dev_layer.h"

#include "media/kelvane_device.h"
#include "platform/kvlx_ctl.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_params.h"
#include "standins/vlx_standins.h"

namespace {

// Counts automatic attaches under one spinlock so that loading can block until none is pending,
// and makes device records for tests. vlx_auto_attach_start raises the pending count and lowers it
// again at once, unless the hold is on; then vlx_standin_attach_release lowers it.
// vlx_auto_attach_wait sleeps on the condition variable until the count is back to zero.
vortel_spinlock g_attach_lock;
vortel_condvar g_attach_cv;
int g_attach_pending = 0;
int g_attaches_started = 0;
bool g_attach_ready = false;
// Test control: while held, a started attach stays pending until released.
bool g_attach_hold = false;
// Attaches that are counted in g_attach_pending and wait for a release, which subtracts exactly
// this many.
int g_attach_held = 0;

void ensure_attach_sync() {
  // The flag keeps later calls from initialising a lock and condition variable that may already be
  // in use.
  if (g_attach_ready) return;
  vortel_init_spin(&g_attach_lock, "vlx_attach_lk");
  vortel_condvar_init(&g_attach_cv, "vlx_attach_cv");
  g_attach_ready = true;
}

}  // namespace

void vlx_auto_attach_reset(void) {
  ensure_attach_sync();
  vortel_spin_lock_irqsave(&g_attach_lock);
  g_attaches_started = 0;
  g_attach_pending = 0;
  // Cleared together with the pending count, or a later release would subtract attaches that are
  // no longer counted: 2 held ones would take pending from 0 to -2. The hold flag itself survives
  // the reset.
  g_attach_held = 0;
  vortel_spin_unlock_irqrestore(&g_attach_lock);
}

int vlx_auto_attach_start(vortel_nand_device *dev) {
  // With auto_attach off nothing is counted, so vlx_auto_attach_wait does not block for this
  // device.
  if (!auto_attach) {
    kvlx_print("<6>vlxinf %s: not auto attaching device %s.\n", dev->bus_name, dev->control_name);
    return 0;
  }
  ensure_attach_sync();
  vortel_spin_lock_irqsave(&g_attach_lock);
  g_attach_pending++;
  g_attaches_started++;
  if (g_attach_hold) {
    g_attach_held++;
    vortel_spin_unlock_irqrestore(&g_attach_lock);
    return 0;
  }
  vortel_spin_unlock_irqrestore(&g_attach_lock);
  // No data device exists yet: the attach finishes at once.
  vortel_spin_lock_irqsave(&g_attach_lock);
  g_attach_pending--;
  vortel_condvar_broadcast(&g_attach_cv);
  vortel_spin_unlock_irqrestore(&g_attach_lock);
  return 0;
}

void vlx_auto_attach_wait(void) {
  ensure_attach_sync();
  vortel_spin_lock_irqsave(&g_attach_lock);
  while (g_attach_pending > 0) vortel_condvar_timedwait(&g_attach_cv, &g_attach_lock, 10000000);
  vortel_spin_unlock_irqrestore(&g_attach_lock);
}

int vlx_standin_attaches_started(void) { return g_attaches_started; }

void vlx_standin_attach_hold(void) {
  ensure_attach_sync();
  vortel_spin_lock_irqsave(&g_attach_lock);
  g_attach_hold = true;
  vortel_spin_unlock_irqrestore(&g_attach_lock);
}

void vlx_standin_attach_release(int wake) {
  ensure_attach_sync();
  vortel_spin_lock_irqsave(&g_attach_lock);
  g_attach_hold = false;
  g_attach_pending -= g_attach_held;
  g_attach_held = 0;
  // With wake 0 a sleeping waiter sees the new count only when its timed wait ends and its loop
  // tests the count again.
  if (wake) vortel_condvar_broadcast(&g_attach_cv);
  vortel_spin_unlock_irqrestore(&g_attach_lock);
}

int vlx_standin_attaches_pending(void) {
  ensure_attach_sync();
  vortel_spin_lock_irqsave(&g_attach_lock);
  int n = g_attach_pending;
  vortel_spin_unlock_irqrestore(&g_attach_lock);
  return n;
}

vortel_nand_device *vlx_standin_device_new(uint32_t devnum) {
  auto *d = static_cast<vortel_nand_device *>(kvlx_malloc(sizeof(vortel_nand_device)));
  if (!d) return nullptr;
  kvlx_memset(d, 0, sizeof *d);
  // The record starts as a ring of one, its own neighbour on both sides.
  d->next = d->prev = d;
  d->devnum = devnum;
  kvlx_snprintf(d->control_name, sizeof d->control_name, "vxc%u", devnum);
  kvlx_snprintf(d->bus_name, sizeof d->bus_name, "vxc%u", devnum);
  vortel_init_spin(&d->poll_lock, "vlx_poll");
  kvlx_poll_init(&d->poll_wait);
  d->lock_owner = -1;
  return d;
}

void vlx_standin_device_free(vortel_nand_device *d) {
  vortel_destroy_spin(&d->poll_lock);
  kvlx_free(d, sizeof *d);
}

void vlx_standin_device_raise_event(vortel_nand_device *d, uint32_t flags) {
  vortel_spin_lock_irqsave(&d->poll_lock);
  // The flags replace the earlier ones and are not merged: 1 followed by 2 leaves 2. They are
  // stored before the wake so that a woken poller finds them.
  kvlx_memcpy(d->alert_record + 4, &flags, sizeof flags);
  vortel_spin_unlock_irqrestore(&d->poll_lock);
  kvlx_poll_wake(&d->poll_wait);
}


#include "ftl/vlx_device.h"

void vlx_detach_all(void) {}

int vlx_open_release(vlx_device *dev, int open) {
  if (dev == nullptr) return -19;
  if (open)
    kvlx_atomic_add(1, &dev->open_count);
  else
    kvlx_atomic_sub(1, &dev->open_count);
  return 0;
}
