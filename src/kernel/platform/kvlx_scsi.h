// SCSI host glue: one SCSI host per target id, the queuecommand entry, the
// completion path, the error handlers and scatter-list copies.
#pragma once

#include <stdint.h>

struct scsi_cmnd;
struct pci_dev;
struct kvlx_sgl;
struct kvlx_scsi_lu;   // the front end's logical unit
struct kvlx_scsi_cmd;  // the front end's command object

#define KVLX_SCSI_HOST_PRIV_BYTES 272

// The SCSI front end as the glue calls it: the record the front end hands
// to kvlx_init_storage_interface (its host template, in kernel terms).
struct kvlx_scsi_frontend_ops {
  int (*init)(void);
  void (*cleanup)(void);
  // 0 with *out set, -12 when no command object is free (host busy), or
  // another negative errno when the unit just went away.
  int (*cmd_alloc)(struct kvlx_scsi_cmd **out, const uint8_t *cdb, struct kvlx_scsi_lu *lu,
                   struct scsi_cmnd *pcmd);
  // The queuecommand hand-over: -12 asks the mid-layer to resubmit.
  int (*cmd_rcvd)(struct kvlx_scsi_cmd *cmd);
  struct kvlx_scsi_lu *(*cmd_get_lu)(struct kvlx_scsi_cmd *cmd);
  struct kvlx_scsi_lu *(*lu_lookup_from_tid_lun)(uint32_t target_id, uint32_t lun);
  void (*lu_set_port_lu)(struct kvlx_scsi_lu *lu, void *port_lu);
  uint32_t (*lu_get_target_id)(struct kvlx_scsi_lu *lu);
  uint32_t (*lu_get_lun)(struct kvlx_scsi_lu *lu);
  struct pci_dev *(*lu_get_pci_dev)(struct kvlx_scsi_lu *lu);
  const char *(*lu_get_bus_name)(struct kvlx_scsi_lu *lu);
  int (*lu_abort_cmd)(struct kvlx_scsi_lu *lu, struct kvlx_scsi_cmd *cmd);
  int (*lu_reset_all_in_target)(uint32_t target_id);
  // A user opens or closes the disk of (target, LUN): the open holds the
  // unit's data device (a detach without force is refused) until the
  // matching release. Open: 0, or -6 when no unit runs there.
  int (*lu_open)(uint32_t target_id, uint32_t lun);
  void (*lu_release)(uint32_t target_id, uint32_t lun);
};

// Starts the glue and the front end (fe->init): its result.
int kvlx_init_storage_interface(const struct kvlx_scsi_frontend_ops *fe);
// Stops the front end (fe->cleanup) and the glue.
int kvlx_teardown_storage_interface(const struct kvlx_scsi_frontend_ops *fe);

int kvlx_port_scsi_new_lu(struct kvlx_scsi_lu *lu);
void kvlx_port_scsi_lu_gone(struct kvlx_scsi_lu *lu);
void kvlx_port_scsi_lu_hidden(struct kvlx_scsi_lu *lu);

void kvlx_port_scsi_cmd_completor(struct scsi_cmnd *cmd, uint64_t bytes, int scsi_status,
                                  int driver_error);
int kvlx_port_scsi_cmd_map_kvlx_bio(struct scsi_cmnd *cmd, struct kvlx_sgl *sgl);
int kvlx_port_scsi_cmd_copy_from_sg(struct scsi_cmnd *cmd, void *buf, uint32_t len);
int kvlx_port_scsi_cmd_copy_to_sg(struct scsi_cmnd *cmd, const void *buf, uint32_t len);
int kvlx_port_scsi_cmd_get_sense_buffer(struct scsi_cmnd *cmd, uint8_t **buf, uint32_t *len);
void kvlx_port_scsi_cmd_tweak_inq_response(struct scsi_cmnd *cmd, void *buf, uint32_t len);
uint8_t kvlx_port_scsi_cmd_opcode(struct scsi_cmnd *cmd);
// Bytes of the CDB the initiator sent, and of the command's data buffer.
uint32_t kvlx_port_scsi_cmd_cdb_len(struct scsi_cmnd *cmd);
uint32_t kvlx_port_scsi_cmd_buffer_len(struct scsi_cmnd *cmd);

// Counters of the host of a target id (tests and reports); 0 when found.
struct kvlx_scsi_host_stats {
  uint32_t lu_count;
  uint64_t completed, completed_error, aborts, device_resets, bus_resets, host_resets;
};
int kvlx_port_scsi_host_stats(uint32_t target_id, struct kvlx_scsi_host_stats *out);
