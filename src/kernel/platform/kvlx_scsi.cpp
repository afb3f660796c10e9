// SCSI host glue.
#include "platform/kvlx_scsi.h"

#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_params.h"
#include "vmk/linux_compat.h"
#include "vmk/scsi.h"

namespace {

constexpr int kHostBusy = SCSI_MLQUEUE_HOST_BUSY;

// A call into the front end in progress on a host (queuecommand, abort,
// reset): the command, the thread running it and the unit it found (kLookup
// while it is still looking the unit up). A unit being hidden waits until
// no call holds it, so the front end may free it after the glue let it go.
struct sync_call {
  scsi_cmnd *cmd;
  task_struct *task;
  kvlx_scsi_lu *lu;
  sync_call *next;
};
kvlx_scsi_lu *const kLookup = reinterpret_cast<kvlx_scsi_lu *>(1);

struct port_host {
  Scsi_Host *self;  // recognises the driver's own hosts
  vortel_spinlock lock;
  sync_call *sync;  // queuecommand calls running on this host
  uint32_t target;
  uint32_t lu_count;
  port_host *next, *prev;
  uint64_t completed, completed_error, aborts, device_resets, bus_resets, host_resets;
};
static_assert(sizeof(port_host) <= KVLX_SCSI_HOST_PRIV_BYTES, "host private part");

int queuecommand(scsi_cmnd *cmd, void (*done)(scsi_cmnd *));
int eh_abort(scsi_cmnd *cmd);
int eh_device_reset(scsi_cmnd *cmd);
int eh_bus_reset(scsi_cmnd *cmd);
int eh_host_reset(scsi_cmnd *cmd);
int open_device(scsi_device *sd);
void release_device(scsi_device *sd);

scsi_host_template g_template = {"vlx",           "vlx",        queuecommand, eh_abort,
                                 eh_device_reset, eh_bus_reset, eh_host_reset, 0,
                                 -1,              255,          2048,         0,
                                 open_device,     release_device};

port_host g_hosts;  // list head
vortel_spinlock g_hosts_lock;
bool g_hosts_lock_ready = false;

// The front end the glue forwards to (set by kvlx_init_storage_interface).
const kvlx_scsi_frontend_ops *g_fe = nullptr;

// A completion with -12 from inside the command's own queuecommand call (on
// the thread running it) becomes a host-busy answer instead of a lost
// command. Called with the host's lock held.
bool in_own_queuecommand(port_host *ph, scsi_cmnd *cmd) {
  task_struct *self = get_current();
  for (sync_call *c = ph->sync; c; c = c->next)
    if (c->cmd == cmd && c->task == self) return true;
  return false;
}

port_host *priv(Scsi_Host *h) { return static_cast<port_host *>(shost_priv(h)); }

bool ours(Scsi_Host *h) { return h && priv(h)->self == h; }

port_host *find_host_locked(uint32_t target) {
  for (port_host *p = g_hosts.next; p && p != &g_hosts; p = p->next)
    if (p->target == target) return p;
  return nullptr;
}

port_host *find_host(uint32_t target) {
  if (!g_hosts_lock_ready) return nullptr;
  vortel_spin_lock_irqsave(&g_hosts_lock);
  port_host *p = find_host_locked(target);
  vortel_spin_unlock_irqrestore(&g_hosts_lock);
  return p;
}

void clear_link(scsi_device *sd, void *arg) {
  auto *ph = static_cast<port_host *>(arg);
  vortel_spin_lock_irqsave(&ph->lock);
  sd->hostdata = nullptr;
  vortel_spin_unlock_irqrestore(&ph->lock);
}

void clear_links(port_host *ph) { shost_for_each_device_call(ph->self, clear_link, ph); }

void finish(scsi_cmnd *cmd, int host_byte) {
  cmd->result = host_byte << 16;
  cmd->scsi_done(cmd);
}

void call_begin(port_host *ph, sync_call *call) {
  call->next = ph->sync;
  ph->sync = call;
}

void call_end(port_host *ph, sync_call *call) {
  vortel_spin_lock_irqsave(&ph->lock);
  for (sync_call **pp = &ph->sync; *pp; pp = &(*pp)->next)
    if (*pp == call) {
      *pp = call->next;
      break;
    }
  vortel_spin_unlock_irqrestore(&ph->lock);
}

int queuecommand(scsi_cmnd *cmd, void (*done)(scsi_cmnd *)) {
  cmd->scsi_done = done;
  scsi_device *sd = cmd->device;
  Scsi_Host *sh = sd->host;
  if (!ours(sh)) {
    finish(cmd, 1);  // host is unregistered
    return 0;
  }
  port_host *ph = priv(sh);
  if (sd->id != ph->target) {
    finish(cmd, 1);  // invalid target for host
    return 0;
  }
  // The unit is read and the call recorded in one step, so a unit being
  // hidden either is not found or waits for this call.
  sync_call call = {cmd, get_current(), nullptr, nullptr};
  vortel_spin_lock_irqsave(&ph->lock);
  auto *lu = static_cast<kvlx_scsi_lu *>(sd->hostdata);
  call.lu = lu ? lu : kLookup;
  call_begin(ph, &call);
  vortel_spin_unlock_irqrestore(&ph->lock);
  if (!lu) {
    lu = g_fe->lu_lookup_from_tid_lun(sd->id, sd->lun);
    if (!lu) {
      call_end(ph, &call);
      finish(cmd, 3);  // LU is not attached
      return 0;
    }
    vortel_spin_lock_irqsave(&ph->lock);
    uint32_t units = ph->lu_count ? ph->lu_count : 1;
    call.lu = lu;
    vortel_spin_unlock_irqrestore(&ph->lock);
    int depth = scsi_queue_depth / int(units);
    scsi_adjust_queue_depth(sd, 0, depth < 1 ? 1 : depth);
    vortel_spin_lock_irqsave(&ph->lock);
    sd->hostdata = lu;
    g_fe->lu_set_port_lu(lu, sd);
    vortel_spin_unlock_irqrestore(&ph->lock);
  }
  kvlx_scsi_cmd *obj = nullptr;
  int rc = g_fe->cmd_alloc(&obj, cmd->cmnd, lu, cmd);
  if (rc == -12) {
    const char *bus = g_fe->lu_get_bus_name(lu);
    kvlx_print("<6>vlxinf %s: scsi command %02x was not be handled due to lack of resources\n",
               bus ? bus : "unknown", cmd->cmnd[0]);
    call_end(ph, &call);
    return kHostBusy;
  }
  if (rc != 0) {
    call_end(ph, &call);
    finish(cmd, 3);  // LU just became detached
    return 0;
  }
  // The result word starts clear before the front end may complete the
  // command from another thread.
  cmd->result = 0;
  vortel_spin_lock_irqsave(&ph->lock);
  cmd->host_scribble = obj;
  vortel_spin_unlock_irqrestore(&ph->lock);
  rc = g_fe->cmd_rcvd(obj);
  call_end(ph, &call);
  if (rc == -12) return kHostBusy;
  return 0;
}

int eh_abort(scsi_cmnd *cmd) {
  Scsi_Host *sh = cmd->device->host;
  if (!ours(sh)) return FAILED;
  port_host *ph = priv(sh);
  vortel_spin_lock_irqsave(&ph->lock);
  auto *lu = static_cast<kvlx_scsi_lu *>(cmd->device->hostdata);
  auto *obj = static_cast<kvlx_scsi_cmd *>(cmd->host_scribble);
  bool ok = lu && obj && g_fe->cmd_get_lu(obj) == lu;
  sync_call call = {cmd, get_current(), lu, nullptr};
  if (ok) {
    ph->aborts++;
    call_begin(ph, &call);
  }
  vortel_spin_unlock_irqrestore(&ph->lock);
  if (!ok) return FAILED;
  int rc = g_fe->lu_abort_cmd(lu, obj);
  call_end(ph, &call);
  if (rc != 0) return FAILED;
  // The command is the mid-layer's again: a late completion must not touch it.
  vortel_spin_lock_irqsave(&ph->lock);
  if (cmd->host_scribble == obj) cmd->host_scribble = nullptr;
  vortel_spin_unlock_irqrestore(&ph->lock);
  return SUCCESS;
}

int reset(scsi_cmnd *cmd, uint64_t port_host::*counter) {
  Scsi_Host *sh = cmd->device->host;
  if (!ours(sh)) return FAILED;
  port_host *ph = priv(sh);
  vortel_spin_lock_irqsave(&ph->lock);
  ph->*counter += 1;
  vortel_spin_unlock_irqrestore(&ph->lock);
  return g_fe->lu_reset_all_in_target(ph->target) == 0 ? SUCCESS : FAILED;
}

int eh_device_reset(scsi_cmnd *cmd) { return reset(cmd, &port_host::device_resets); }
int eh_bus_reset(scsi_cmnd *cmd) { return reset(cmd, &port_host::bus_resets); }
int eh_host_reset(scsi_cmnd *cmd) { return reset(cmd, &port_host::host_resets); }

int open_device(scsi_device *sd) {
  if (!ours(sd->host)) return -6;
  return g_fe->lu_open(sd->id, sd->lun);
}

void release_device(scsi_device *sd) {
  if (ours(sd->host)) g_fe->lu_release(sd->id, sd->lun);
}

void destroy_host(Scsi_Host *sh) {
  vortel_destroy_spin(&priv(sh)->lock);
  scsi_host_put(sh);
}

}  // namespace

int kvlx_init_storage_interface(const kvlx_scsi_frontend_ops *fe) {
  g_template.can_queue = scsi_queue_depth;
  g_template.cmd_per_lun = short(scsi_queue_depth);
  g_hosts.next = g_hosts.prev = &g_hosts;
  vortel_init_spin(&g_hosts_lock, "scsi_port_hosts_lock");
  g_hosts_lock_ready = true;
  g_fe = fe;
  int rc = fe->init();
  if (rc != 0) kvlx_teardown_storage_interface(fe);
  return rc;
}

int kvlx_teardown_storage_interface(const kvlx_scsi_frontend_ops *fe) {
  // Module exit stops the front end whether or not its start ran.
  if (fe) fe->cleanup();
  g_fe = nullptr;
  if (g_hosts_lock_ready) {
    vortel_destroy_spin(&g_hosts_lock);
    g_hosts_lock_ready = false;
  }
  return 0;
}

int kvlx_port_scsi_new_lu(kvlx_scsi_lu *lu) {
  uint32_t tid = g_fe->lu_get_target_id(lu);
  if (!g_hosts_lock_ready) return -12;
  port_host *ph = find_host(tid);
  if (!ph) {
    Scsi_Host *sh = scsi_host_alloc(&g_template, KVLX_SCSI_HOST_PRIV_BYTES);
    if (!sh) return -12;
    port_host *np = priv(sh);
    kvlx_memset(np, 0, KVLX_SCSI_HOST_PRIV_BYTES);
    np->self = sh;
    vortel_init_spin(&np->lock, "scsi_port_host");
    np->target = tid;
    sh->can_queue = scsi_queue_depth;
    sh->cmd_per_lun = scsi_queue_depth;
    sh->this_id = -1;
    sh->sg_tablesize = 255;
    sh->max_sectors = 2048;
    sh->unique_id = tid;
    kvlx_snprintf(sh->host_name, sizeof sh->host_name, "vlxnbm%u", tid);
    kvlx_snprintf(sh->adapter_name, sizeof sh->adapter_name, "vlx%u", tid);
    if (scsi_add_host(sh, g_fe->lu_get_pci_dev(lu)) != 0) {
      kvlx_print("<3>vlxerr Failed to register SCSI host\n");
      destroy_host(sh);
      return -12;
    }
    vortel_spin_lock_irqsave(&g_hosts_lock);
    port_host *other = find_host_locked(tid);
    if (!other) {
      np->next = &g_hosts;
      np->prev = g_hosts.prev;
      g_hosts.prev->next = np;
      g_hosts.prev = np;
    }
    vortel_spin_unlock_irqrestore(&g_hosts_lock);
    if (other) {
      scsi_remove_host(sh);
      destroy_host(sh);
      ph = other;
    } else {
      ph = np;
    }
  }
  vortel_spin_lock_irqsave(&ph->lock);
  ph->lu_count++;
  vortel_spin_unlock_irqrestore(&ph->lock);
  clear_links(ph);  // every unit resolves again with the new depth
  return scsi_add_device(ph->self, 0, tid, g_fe->lu_get_lun(lu));
}

void kvlx_port_scsi_lu_gone(kvlx_scsi_lu *lu) {
  uint32_t tid = g_fe->lu_get_target_id(lu);
  port_host *ph = find_host(tid);
  if (!ph) return;
  Scsi_Host *sh = ph->self;
  scsi_device *sd = scsi_device_lookup(sh, 0, tid, g_fe->lu_get_lun(lu));
  if (sd) {
    scsi_remove_device(sd);
    scsi_device_put(sd);
  }
  vortel_spin_lock_irqsave(&ph->lock);
  if (ph->lu_count) ph->lu_count--;
  uint32_t left = ph->lu_count;
  vortel_spin_unlock_irqrestore(&ph->lock);
  if (left) {
    clear_links(ph);
    return;
  }
  vortel_spin_lock_irqsave(&g_hosts_lock);
  ph->prev->next = ph->next;
  ph->next->prev = ph->prev;
  vortel_spin_unlock_irqrestore(&g_hosts_lock);
  scsi_remove_host(sh);
  destroy_host(sh);
}

void kvlx_port_scsi_lu_hidden(kvlx_scsi_lu *lu) {
  uint32_t tid = g_fe->lu_get_target_id(lu);
  port_host *ph = find_host(tid);
  if (!ph) return;
  scsi_device *sd = scsi_device_lookup(ph->self, 0, tid, g_fe->lu_get_lun(lu));
  if (!sd) return;
  // Until no call that found the unit (or may still find it) runs: the
  // unit is freed once the front end is told it is gone.
  for (;;) {
    vortel_spin_lock_irqsave(&ph->lock);
    sd->hostdata = nullptr;
    g_fe->lu_set_port_lu(lu, nullptr);
    bool busy = false;
    for (sync_call *c = ph->sync; c && !busy; c = c->next) busy = c->lu == lu || c->lu == kLookup;
    vortel_spin_unlock_irqrestore(&ph->lock);
    if (!busy) break;
    vortel_schedule_yield();
  }
  scsi_device_put(sd);
}

void kvlx_port_scsi_cmd_completor(scsi_cmnd *cmd, uint64_t bytes, int status, int err) {
  Scsi_Host *sh = cmd->device->host;
  if (!ours(sh)) return;
  port_host *ph = priv(sh);
  int host_byte = 0;
  vortel_spin_lock_irqsave(&ph->lock);
  if (!cmd->host_scribble) {
    vortel_spin_unlock_irqrestore(&ph->lock);
    return;  // already completed or aborted
  }
  bool busy_answer = err == -12 && in_own_queuecommand(ph, cmd);
  cmd->host_scribble = nullptr;
  ph->completed++;
  cmd->result = status;
  if (err == -11) {
    host_byte = 3;
  } else if (err != 0) {
    host_byte = 1;
  } else if (status == 2) {
    const uint8_t *sense = cmd->sense_buffer;
    if ((sense[0] & 0x7F) == 0x70)
      host_byte = (sense[2] & 0x0F) == 4 ? 1 : 0;
    else
      host_byte = 1;
  }
  if (status || host_byte) ph->completed_error++;
  vortel_spin_unlock_irqrestore(&ph->lock);
  if (host_byte)
    cmd->result |= host_byte << 16;
  else if (status == 2)
    cmd->result |= DRIVER_SENSE << 24;
  // The residual is what was not moved, also when nothing was: a refused
  // command must not look as if it had filled the buffer.
  uint64_t moved = bytes < cmd->request_bufflen ? bytes : cmd->request_bufflen;
  cmd->resid = int(int64_t(cmd->request_bufflen) - int64_t(moved));
  // -12 inside queuecommand: the mid-layer gets host busy and resubmits.
  // Anywhere else the command fails towards the mid-layer instead of being
  // kept by nobody.
  if (busy_answer) return;
  cmd->scsi_done(cmd);
}

int kvlx_port_scsi_cmd_map_kvlx_bio(scsi_cmnd *cmd, kvlx_sgl *sgl) {
  if (!cmd->sglist) {
    kvlx_print("<3>vlxerr SCSI opcode %02x has no SG list", cmd->cmnd[0]);
    return -5;
  }
  uint32_t n = cmd->sg_count;
  if (n == 0) {
    kvlx_print("<3>vlxerr SCSI opcode %02x has an SG list with no elements", cmd->cmnd[0]);
    return 0;
  }
  // Elements the mid-layer mapped go in with their bus addresses; the
  // others are host memory the list maps itself.
  int rc = 0;
  for (uint32_t i = 0; i < n && rc == 0; ++i) {
    if (cmd->sglist[i].dma_address != 0) {
      kvlx_scatter_elem e = {};
      e.length = cmd->sglist[i].length;
      uint64_t addr = cmd->sglist[i].dma_address;
      kvlx_scatter sc = {&e, &addr};
      rc = kvlx_sgl_map_scatter(sgl, &sc, 1);
    } else {
      rc = kvlx_sgl_map_bytes(sgl, cmd->sglist[i].addr, cmd->sglist[i].length);
    }
  }
  return rc;
}

namespace {
int check_sg(scsi_cmnd *cmd) {
  if (!cmd->sglist) {
    kvlx_print("<3>vlxerr SCSI opcode %02x has no SG list", cmd->cmnd[0]);
    return -5;
  }
  if (cmd->sg_count == 0) {
    kvlx_print("<3>vlxerr SCSI opcode %02x has an SG list with no elements", cmd->cmnd[0]);
    return 1;
  }
  return 0;
}
}  // namespace

int kvlx_port_scsi_cmd_copy_from_sg(scsi_cmnd *cmd, void *buf, uint32_t len) {
  int rc = check_sg(cmd);
  if (rc < 0) return rc;
  // The caller goes on to read every byte it asked for: a list that holds
  // fewer (or none at all) would leave it parsing a buffer never filled.
  if (rc == 1) return len == 0 ? 0 : -5;
  return scsi_sg_copy_to_buffer(cmd, buf, len) < len ? -5 : 0;
}

int kvlx_port_scsi_cmd_copy_to_sg(scsi_cmnd *cmd, const void *buf, uint32_t len) {
  int rc = check_sg(cmd);
  if (rc < 0) return rc;
  if (rc == 1) return 0;  // nothing to copy into
  // A list shorter than the data takes only part of it; the caller would
  // count the whole length as transferred.
  return scsi_sg_copy_from_buffer(cmd, buf, len) < len ? -5 : 0;
}

int kvlx_port_scsi_cmd_get_sense_buffer(scsi_cmnd *cmd, uint8_t **buf, uint32_t *len) {
  *buf = cmd->sense_buffer;
  *len = SCSI_SENSE_BUFFERSIZE;
  return 0;
}

void kvlx_port_scsi_cmd_tweak_inq_response(scsi_cmnd *, void *, uint32_t) {}

uint8_t kvlx_port_scsi_cmd_opcode(scsi_cmnd *cmd) { return cmd->cmnd[0]; }

uint32_t kvlx_port_scsi_cmd_cdb_len(scsi_cmnd *cmd) { return cmd->cmd_len; }

uint32_t kvlx_port_scsi_cmd_buffer_len(scsi_cmnd *cmd) {
  if (!cmd->sglist) return 0;
  uint64_t n = 0;
  for (unsigned i = 0; i < cmd->sg_count; ++i) n += cmd->sglist[i].length;
  return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(n);
}

int kvlx_port_scsi_host_stats(uint32_t target, kvlx_scsi_host_stats *out) {
  port_host *ph = find_host(target);
  if (!ph) return -2;
  vortel_spin_lock_irqsave(&ph->lock);
  *out = {ph->lu_count,     ph->completed,  ph->completed_error, ph->aborts,
          ph->device_resets, ph->bus_resets, ph->host_resets};
  vortel_spin_unlock_irqrestore(&ph->lock);
  return 0;
}
