// Simulated SCSI mid-layer: hosts from a template with a private part, SCSI
// devices (channel, target, LUN) with a queue depth, commands with a CDB, a
// scatter list, residual, result word and sense buffer, and the error
// handler entries. Tests submit CDBs through vmk_sim_scsi_*.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct pci_dev;
struct scsi_cmnd;
struct scsi_device;
struct Scsi_Host;

#define SCSI_MLQUEUE_HOST_BUSY 0x1055
#define SUCCESS 0x2002
#define FAILED 0x2003
#define SCSI_SENSE_BUFFERSIZE 96
#define DRIVER_SENSE 0x08
#define DID_OK 0x00
#define DID_NO_CONNECT 0x01
#define DID_BAD_TARGET 0x04

#include "vmk/dma.h"  // data directions
enum { DMA_NONE = 3 };

// One scatter element: host virtual address and length.
struct scsi_sg {
  void *addr;
  uint32_t length;
  uint64_t dma_address;  // bus address when the mid-layer mapped it, else 0
};

struct scsi_host_template {
  const char *name;
  const char *proc_name;
  int (*queuecommand)(scsi_cmnd *cmd, void (*done)(scsi_cmnd *));
  int (*eh_abort_handler)(scsi_cmnd *cmd);
  int (*eh_device_reset_handler)(scsi_cmnd *cmd);
  int (*eh_bus_reset_handler)(scsi_cmnd *cmd);
  int (*eh_host_reset_handler)(scsi_cmnd *cmd);
  int can_queue;
  int this_id;
  unsigned short sg_tablesize;
  unsigned short max_sectors;
  short cmd_per_lun;
  // A user of the disk opens and closes the device (a block-device open of
  // the disk on it): open answers 0 or a negative errno, which refuses it.
  // Optional.
  int (*open_device)(scsi_device *sd);
  void (*release_device)(scsi_device *sd);
};

struct Scsi_Host {
  scsi_host_template *hostt;
  unsigned host_no;
  unsigned unique_id;
  int can_queue;
  int cmd_per_lun;
  int this_id;
  unsigned short sg_tablesize;
  unsigned short max_sectors;
  unsigned max_channel, max_id, max_lun;
  char host_name[32];     // set by the driver
  char adapter_name[20];  // name given to the host's PCI device
  void *sim;  // host-owned
  unsigned long long hostdata[];  // the driver's private part
};

struct scsi_device {
  Scsi_Host *host;
  unsigned channel, id, lun;
  void *hostdata;  // the driver's link to its unit
  int queue_depth;
  int tagged;
  void *sim;  // host-owned
};

struct scsi_cmnd {
  scsi_device *device;
  unsigned char cmnd[16];
  unsigned cmd_len;
  int sc_data_direction;
  scsi_sg *sglist;      // null when the command has no list
  unsigned sg_count;
  unsigned request_bufflen;
  int resid;
  int result;           // driver byte 24-31, host byte 16-23, status 0-7
  unsigned char sense_buffer[SCSI_SENSE_BUFFERSIZE];
  void (*scsi_done)(scsi_cmnd *cmd);
  void *host_scribble;  // the driver's pointer while it owns the command
  void *sim;            // host-owned
};

// Hosts.
Scsi_Host *scsi_host_alloc(scsi_host_template *t, int privsize);
static inline void *shost_priv(Scsi_Host *h) { return h->hostdata; }
int scsi_add_host(Scsi_Host *h, pci_dev *dev);  // 0 or a negative errno
void scsi_remove_host(Scsi_Host *h);
void scsi_host_put(Scsi_Host *h);  // drops the allocation reference

// Devices. scsi_add_device: 0 or a negative errno (-17 when present).
int scsi_add_device(Scsi_Host *h, unsigned channel, unsigned id, unsigned lun);
// A referenced device, or null.
scsi_device *scsi_device_lookup(Scsi_Host *h, unsigned channel, unsigned id, unsigned lun);
void scsi_device_put(scsi_device *d);
// Removes the device from the host: no command reaches it afterwards.
void scsi_remove_device(scsi_device *d);
void scsi_adjust_queue_depth(scsi_device *d, int tagged, int depth);
// Calls fn for every device of the host (under no driver lock).
void shost_for_each_device_call(Scsi_Host *h, void (*fn)(scsi_device *d, void *arg), void *arg);

// Scatter-list copies: bytes copied.
size_t scsi_sg_copy_to_buffer(scsi_cmnd *cmd, void *buf, size_t len);
size_t scsi_sg_copy_from_buffer(scsi_cmnd *cmd, const void *buf, size_t len);

// ---------------------------------------------------------------------------
// Host side (tests).

struct vmk_sim_scsi_cmd;  // a submitted command

// Finds a registered host by its unique number; null when none.
Scsi_Host *vmk_sim_scsi_host_by_unique(unsigned unique_id);
unsigned vmk_sim_scsi_host_count();
// The same, with a reference for an initiator that submits while the
// driver may remove and put the host (a real initiator's reference keeps
// a host's memory so): after the driver's put the host has no device
// (vmk_sim_scsi_start returns null, the driver is not called) and its
// memory stays until vmk_sim_scsi_host_release.
Scsi_Host *vmk_sim_scsi_host_hold(unsigned unique_id);
void vmk_sim_scsi_host_release(Scsi_Host *h);
// Queue depth of a device (-1 when absent).
int vmk_sim_scsi_queue_depth(Scsi_Host *h, unsigned channel, unsigned id, unsigned lun);

// Submits a CDB to (host, channel, id, lun). The data buffer (may be null)
// is split into scatter elements of at most `sg_piece` bytes (0: one
// element). The caller's thread calls queuecommand before this returns
// (the driver may complete the command inside it) when the device has room
// below its queue depth and no other thread is sending to the device; a
// command that finds another thread sending is sent by that thread, in
// order. One over the depth waits until a completion makes room, and the
// mid-layer's own thread sends it then and retries host-busy answers.
// Several threads may submit at once. Returns null when the device does
// not exist.
vmk_sim_scsi_cmd *vmk_sim_scsi_start(Scsi_Host *h, unsigned channel, unsigned id, unsigned lun,
                                     const unsigned char *cdb, unsigned cdb_len, void *data,
                                     unsigned len, int direction, unsigned sg_piece);
// Waits for completion up to timeout_ms (negative: forever); 1 when done.
int vmk_sim_scsi_wait(vmk_sim_scsi_cmd *c, int timeout_ms);
scsi_cmnd *vmk_sim_scsi_cmnd(vmk_sim_scsi_cmd *c);
// Times the done callback ran (more than 1 is a driver fault).
int vmk_sim_scsi_done_count(vmk_sim_scsi_cmd *c);
// Times queuecommand was called for it (retries included).
int vmk_sim_scsi_queue_calls(vmk_sim_scsi_cmd *c);
// Error handling, run in the caller's thread (which may sleep): the result
// of the template's handler (FAILED when it has none).
int vmk_sim_scsi_abort(vmk_sim_scsi_cmd *c);
enum { VMK_SIM_SCSI_DEVICE_RESET, VMK_SIM_SCSI_BUS_RESET, VMK_SIM_SCSI_HOST_RESET };
int vmk_sim_scsi_reset(vmk_sim_scsi_cmd *c, int kind);
// Frees the command; waits for a pending completion first unless aborted.
void vmk_sim_scsi_free(vmk_sim_scsi_cmd *c);

// Opens (host, channel, id, lun) as a user of its disk would, through the
// template's open_device: the device, or null with *err (-19 when the
// device does not exist, else the hook's answer). The device stays valid
// until vmk_sim_scsi_close, which calls release_device unless the device
// was removed meanwhile (then the driver's unit is gone with its opens).
scsi_device *vmk_sim_scsi_open(Scsi_Host *h, unsigned channel, unsigned id, unsigned lun, int *err);
void vmk_sim_scsi_close(scsi_device *sd);

// Fault point: the next `count` host registrations (scsi_add_host) are
// refused with `error` (a negative errno); count 0 clears it. Cleared when
// the host stops. Returns the registrations refused so far.
void vmk_sim_scsi_inject_add_host(int count, int error);
unsigned vmk_sim_scsi_add_host_refused();

// Submit and wait: the result word (or -1 when the device does not exist).
int vmk_sim_scsi_run(Scsi_Host *h, unsigned id, unsigned lun, const unsigned char *cdb,
                     unsigned cdb_len, void *data, unsigned len, int direction,
                     int *resid_out, unsigned char *sense_out);
