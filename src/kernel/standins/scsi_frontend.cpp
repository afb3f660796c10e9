// TEMPORARY stand-in for the SCSI front end, until the front-end layer
// replaces it: logical units registered by tests, a small pool of command
// objects, READ/WRITE commands kept queued until a test completes them,
// every other command completed at once with good status.
#include "standins/scsi_frontend.h"

#include "ftl/vlx_device.h"
#include "media/kelvane_device.h"

#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_scsi.h"
#include "platform/kvlx_util.h"
#include "standins/standin_controls.h"
#include "standins/vlx_standins.h"


struct kvlx_scsi_cmd {
  kvlx_scsi_lu *lu;
  scsi_cmnd *pcmd;
  int in_use;
  kvlx_scsi_cmd *next;  // the unit's queue
};

struct kvlx_scsi_lu {
  uint32_t target, lun;
  pci_dev *pdev;
  void *port_lu;
  int attached;
  int in_use;
  int resets;
  kvlx_scsi_cmd *head, *tail;
};

namespace {
constexpr int kUnits = 16, kCmds = 256;
kvlx_scsi_lu g_lus[kUnits];
kvlx_scsi_cmd g_cmds[kCmds];
vortel_spinlock g_lock;
bool g_ready = false;
int g_fail_alloc = 0, g_fail_rcvd = 0;

void free_cmd_locked(kvlx_scsi_cmd *c) {
  c->in_use = 0;
  c->pcmd = nullptr;
  c->next = nullptr;
}

bool is_rw(uint8_t op) { return op == 0x08 || op == 0x0A || op == 0x28 || op == 0x2A || op == 0x88 || op == 0x8A; }
}  // namespace

static int kvlx_scsi_init(void) {
  int rc = vlx_standin_take_result(VLX_STANDIN_SCSI);
  if (rc) return rc;
  vortel_init_spin(&g_lock, "scsi_frontend");
  kvlx_memset(g_lus, 0, sizeof g_lus);
  kvlx_memset(g_cmds, 0, sizeof g_cmds);
  g_ready = true;
  return 0;
}

static void kvlx_scsi_cleanup(void) {
  vlx_standin_count_cleanup(VLX_STANDIN_SCSI);
  if (!g_ready) return;
  vortel_destroy_spin(&g_lock);
  g_ready = false;
}

static int kvlx_scsi_cmd_alloc(kvlx_scsi_cmd **out, const uint8_t *, kvlx_scsi_lu *lu, scsi_cmnd *pcmd) {
  vortel_spin_lock_irqsave(&g_lock);
  int rc = -12;
  if (!lu->attached) {
    rc = -2;
  } else if (g_fail_alloc > 0) {
    g_fail_alloc--;
  } else {
    for (auto &c : g_cmds)
      if (!c.in_use) {
        c = kvlx_scsi_cmd{lu, pcmd, 1, nullptr};
        *out = &c;
        rc = 0;
        break;
      }
  }
  vortel_spin_unlock_irqrestore(&g_lock);
  return rc;
}

static int kvlx_scsi_cmd_rcvd(kvlx_scsi_cmd *c) {
  scsi_cmnd *pcmd = c->pcmd;
  vortel_spin_lock_irqsave(&g_lock);
  if (g_fail_rcvd > 0) {
    g_fail_rcvd--;
    free_cmd_locked(c);
    vortel_spin_unlock_irqrestore(&g_lock);
    kvlx_port_scsi_cmd_completor(pcmd, 0, 0, -12);
    return -12;
  }
  if (is_rw(kvlx_port_scsi_cmd_opcode(pcmd))) {
    kvlx_scsi_lu *lu = c->lu;
    if (lu->tail)
      lu->tail->next = c;
    else
      lu->head = c;
    lu->tail = c;
    vortel_spin_unlock_irqrestore(&g_lock);
    return 1;
  }
  free_cmd_locked(c);
  vortel_spin_unlock_irqrestore(&g_lock);
  kvlx_port_scsi_cmd_completor(pcmd, 0, 0, 0);
  return 0;
}

static kvlx_scsi_lu *kvlx_scsi_cmd_get_lu(kvlx_scsi_cmd *c) { return c->lu; }

static kvlx_scsi_lu *kvlx_scsi_lu_lookup_from_tid_lun(uint32_t target, uint32_t lun) {
  vortel_spin_lock_irqsave(&g_lock);
  kvlx_scsi_lu *found = nullptr;
  for (auto &u : g_lus)
    if (u.in_use && u.attached && u.target == target && u.lun == lun) found = &u;
  vortel_spin_unlock_irqrestore(&g_lock);
  return found;
}

static void kvlx_scsi_lu_set_port_lu(kvlx_scsi_lu *lu, void *port_lu) { lu->port_lu = port_lu; }
static uint32_t kvlx_scsi_lu_get_target_id(kvlx_scsi_lu *lu) { return lu->target; }
static uint32_t kvlx_scsi_lu_get_lun(kvlx_scsi_lu *lu) { return lu->lun; }
static pci_dev *kvlx_scsi_lu_get_pci_dev(kvlx_scsi_lu *lu) { return lu->pdev; }
static const char *kvlx_scsi_lu_get_bus_name(kvlx_scsi_lu *) { return nullptr; }

static int kvlx_scsi_lu_abort_cmd(kvlx_scsi_lu *lu, kvlx_scsi_cmd *c) {
  vortel_spin_lock_irqsave(&g_lock);
  int rc = 1;
  kvlx_scsi_cmd *prev = nullptr;
  for (kvlx_scsi_cmd *q = lu->head; q; prev = q, q = q->next) {
    if (q != c) continue;
    if (prev)
      prev->next = q->next;
    else
      lu->head = q->next;
    if (lu->tail == q) lu->tail = prev;
    free_cmd_locked(q);
    rc = 0;
    break;
  }
  vortel_spin_unlock_irqrestore(&g_lock);
  return rc;
}

static int kvlx_scsi_lu_reset_all_in_target(uint32_t target) {
  vortel_spin_lock_irqsave(&g_lock);
  for (auto &u : g_lus)
    if (u.in_use && u.target == target) u.resets++;
  vortel_spin_unlock_irqrestore(&g_lock);
  return 0;
}

kvlx_scsi_lu *vlx_standin_lu_add(uint32_t target, uint32_t lun, pci_dev *pdev) {
  kvlx_scsi_lu *lu = nullptr;
  vortel_spin_lock_irqsave(&g_lock);
  for (auto &u : g_lus)
    if (!u.in_use) {
      u = kvlx_scsi_lu{target, lun, pdev, nullptr, 1, 1, 0, nullptr, nullptr};
      lu = &u;
      break;
    }
  vortel_spin_unlock_irqrestore(&g_lock);
  if (lu && kvlx_port_scsi_new_lu(lu) != 0) {
    lu->in_use = 0;
    return nullptr;
  }
  return lu;
}

void vlx_standin_lu_remove(kvlx_scsi_lu *lu) {
  vortel_spin_lock_irqsave(&g_lock);
  lu->attached = 0;
  vortel_spin_unlock_irqrestore(&g_lock);
  kvlx_port_scsi_lu_gone(lu);
  vortel_spin_lock_irqsave(&g_lock);
  lu->in_use = 0;
  vortel_spin_unlock_irqrestore(&g_lock);
}

void vlx_standin_lu_hide(kvlx_scsi_lu *lu) {
  vortel_spin_lock_irqsave(&g_lock);
  lu->attached = 0;
  vortel_spin_unlock_irqrestore(&g_lock);
  kvlx_port_scsi_lu_hidden(lu);
}

int vlx_standin_lu_queued(kvlx_scsi_lu *lu) {
  vortel_spin_lock_irqsave(&g_lock);
  int n = 0;
  for (kvlx_scsi_cmd *q = lu->head; q; q = q->next) ++n;
  vortel_spin_unlock_irqrestore(&g_lock);
  return n;
}

scsi_cmnd *vlx_standin_lu_oldest(kvlx_scsi_lu *lu) {
  vortel_spin_lock_irqsave(&g_lock);
  scsi_cmnd *c = lu->head ? lu->head->pcmd : nullptr;
  vortel_spin_unlock_irqrestore(&g_lock);
  return c;
}

int vlx_standin_lu_complete_oldest(kvlx_scsi_lu *lu, uint64_t bytes, int status, int err) {
  vortel_spin_lock_irqsave(&g_lock);
  kvlx_scsi_cmd *c = lu->head;
  scsi_cmnd *pcmd = nullptr;
  if (c) {
    lu->head = c->next;
    if (lu->tail == c) lu->tail = nullptr;
    pcmd = c->pcmd;
  }
  vortel_spin_unlock_irqrestore(&g_lock);
  if (!pcmd) return -1;
  kvlx_port_scsi_cmd_completor(pcmd, bytes, status, err);
  vortel_spin_lock_irqsave(&g_lock);
  free_cmd_locked(c);
  vortel_spin_unlock_irqrestore(&g_lock);
  return 0;
}

void vlx_standin_scsi_fail_alloc(int n) { g_fail_alloc = n; }
void vlx_standin_scsi_fail_rcvd(int m) { g_fail_rcvd = m; }
int vlx_standin_lu_resets(kvlx_scsi_lu *lu) { return lu->resets; }

const kvlx_scsi_frontend_ops kvlx_scsi_frontend = {
    kvlx_scsi_init,
    kvlx_scsi_cleanup,
    kvlx_scsi_cmd_alloc,
    kvlx_scsi_cmd_rcvd,
    kvlx_scsi_cmd_get_lu,
    kvlx_scsi_lu_lookup_from_tid_lun,
    kvlx_scsi_lu_set_port_lu,
    kvlx_scsi_lu_get_target_id,
    kvlx_scsi_lu_get_lun,
    kvlx_scsi_lu_get_pci_dev,
    kvlx_scsi_lu_get_bus_name,
    kvlx_scsi_lu_abort_cmd,
    kvlx_scsi_lu_reset_all_in_target,
};

int kvlx_scsi_lu_register(vlx_device *dev) {
  vortel_channel *ch = dev->log.channel;
  uint32_t module = ch != nullptr && ch->pcidev != nullptr ? kelvane_channel_device(ch)->devnum : dev->index;
  kvlx_memset(dev->name, 0, sizeof dev->name);
  kvlx_snprintf(dev->name, sizeof dev->name, "vlxnbm%u", module);
  vlx_transition_state(&dev->state, VLX_DEV_RUNNING, 1, VLX_DEV_ATTACHING);
  return 0;
}

void kvlx_scsi_lu_unregister(vlx_device *dev) {
  vlx_transition_state(&dev->state, VLX_DEV_QUIESCING_BDEV, 1, VLX_DEV_RUNNING);
}
