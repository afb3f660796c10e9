// The SCSI disk of a data device: one logical unit per exposed device (one
// target per flash module, LUN 0) with its queue of commands, its submit
// thread "scsi_submit", abort and reset, and per-unit statistics; and the
// command record the platform's queueing entry hands to the front end.
#pragma once

#include <stdint.h>

#include "engine/vlx_list.h"
#include "platform/kvlx_lock.h"

struct scsi_cmnd;
struct pci_dev;
struct kvlx_bio;
struct vlx_device;
struct kvlx_info_node;
struct kvlx_scsi_lu;
struct kvlx_scsi_frontend_ops;
struct vortel_kthread;

// SCSI status and sense keys the front end answers with.
inline constexpr uint32_t KVLX_SCSI_GOOD = 0;
inline constexpr uint32_t KVLX_SCSI_CHECK_CONDITION = 2;
inline constexpr uint32_t KVLX_SENSE_NO_SENSE = 0x0;
inline constexpr uint32_t KVLX_SENSE_MEDIUM_ERROR = 0x3;
inline constexpr uint32_t KVLX_SENSE_HARDWARE_ERROR = 0x4;
inline constexpr uint32_t KVLX_SENSE_ILLEGAL_REQUEST = 0x5;
inline constexpr uint32_t KVLX_SENSE_DATA_PROTECT = 0x7;
inline constexpr uint32_t KVLX_SENSE_ABORTED_COMMAND = 0xB;
inline constexpr uint32_t KVLX_SENSE_BYTES = 18;

// Unit states.
enum : int32_t {
    KVLX_SCSI_LU_CREATED = 0,
    KVLX_SCSI_LU_STARTED = 1,
    KVLX_SCSI_LU_RUNNING = 2,
    KVLX_SCSI_LU_STOPPING = 3,
    KVLX_SCSI_LU_STOPPED = 4,
};

struct kvlx_scsi_cmd;
// A command's continuation: 0 keeps the command open (more I/O was queued
// for it), anything else lets the completion finish it.
typedef int (*kvlx_scsi_cmd_cont)(kvlx_scsi_cmd *cmd, int host_error, int io_error, void *data);

// Which of its unit's lists a command is on.
enum : uint8_t { KVLX_SCSI_ON_NONE = 0, KVLX_SCSI_ON_QUEUED, KVLX_SCSI_ON_SUBMITTED, KVLX_SCSI_ON_ABORTED };

struct kvlx_scsi_cmd {
    scsi_cmnd *pcmd;
    const uint8_t *cdb;
    vlx_list_node link;
    kvlx_scsi_lu *lu;
    kvlx_bio *bio;
    uint64_t xfer_bytes;
    uint32_t status;
    uint32_t sense_key;
    uint16_t asc; // ASC in the high byte, ASCQ in the low one
    uint8_t free_on_release;
    uint8_t flags2;
    uint8_t on_list;   // KVLX_SCSI_ON_*
    uint8_t mapped;    // the unit's scatter list is mapped for DMA
    uint8_t io_kind;   // the I/O unit's kind while it carries I/O, else 0
    uint32_t seq;
    kvlx_scsi_cmd_cont cont;
    void *cont_data;
    void *abort_marker;
};

// An aborting or resetting thread's wait for the submitted commands it
// marked.
struct kvlx_scsi_abort_waiter {
    kvlx_atomic_t pending;
    vortel_condvar *cv;
    vortel_spinlock *lock;
    uint32_t seq;
    const char *name;
};

// One I/O statistics record.
struct kvlx_scsi_iostats {
    uint64_t completed;
    uint64_t bytes;
    uint64_t duration_us;
    uint64_t max_duration_us;
    uint64_t errors;
    uint32_t aborts;
    uint32_t errors_excluded;
};
enum { KVLX_SCSI_STATS_READ, KVLX_SCSI_STATS_WRITE, KVLX_SCSI_STATS_UNMAP, KVLX_SCSI_STATS_OTHER, KVLX_SCSI_STATS_ };

struct kvlx_scsi_lu {
    uint32_t target_id;
    uint32_t lun;
    vlx_device *device;
    uint32_t block_size;
    uint64_t capacity;
    uint8_t provisioning;
    const char *bus_name;
    const char *serial;
    const uint8_t *identifier; // 16 bytes
    uint8_t mapping_mode;
    void *port_lu;
    pci_dev *pdev;
    int32_t state;             // KVLX_SCSI_LU_*
    vortel_condvar submit_cv;  // "vlx_scsi_submit_cv"
    vortel_spinlock lock;      // "vlx_scsi_submit_lk"
    vlx_list_node queued;
    vlx_list_node submitted;
    vlx_list_node aborted;
    vlx_list_node link;        // the driver-wide list
    // Holders that found the unit on the driver-wide list and use it with
    // the list lock dropped (a reset); the removal waits for them.
    int32_t users;
    uint64_t tot_queued;
    uint64_t tot_queued_duration;
    uint32_t tot_aborted_cmds;
    uint32_t tot_aborted_unsubmitted_cmds;
    uint32_t tot_resets;
    kvlx_scsi_iostats stats[KVLX_SCSI_STATS_];
    vortel_condvar abort_done_cv;  // "vlx_scsi_abort_done_cv"
    vortel_spinlock abort_done_lk; // "vlx_scsi_abort_done_lk"
    vortel_kthread *thread;
    kvlx_info_node *scsi_dir;
    kvlx_info_node *qstats_dir;
    kvlx_info_node *iostats_dir;
};

// --- logical units (vlx_scsi_lu.cpp) ---------------------------------------------------------------
int kvlx_scsi_init(void);
void kvlx_scsi_cleanup(void);
int kvlx_scsi_lu_create(vlx_device *dev, uint32_t target_id, uint32_t lun, uint32_t block_size, uint64_t capacity,
                        uint8_t provisioning, const char *bus_name, const char *serial, const uint8_t *identifier,
                        uint8_t mapping_mode, pci_dev *pdev, kvlx_info_node *info_parent);
// The data device's registration (attach) and removal (detach).
int kvlx_scsi_lu_register(vlx_device *dev);
void kvlx_scsi_lu_unregister(vlx_device *dev);
void kvlx_scsi_lu_queue_cmd(kvlx_scsi_lu *lu, kvlx_scsi_cmd *cmd);
kvlx_scsi_lu *kvlx_scsi_lu_lookup_from_tid_lun(uint32_t target_id, uint32_t lun);
int kvlx_scsi_lu_abort_cmd(kvlx_scsi_lu *lu, kvlx_scsi_cmd *cmd);
int kvlx_scsi_lu_reset_all_in_target(uint32_t target_id);
// A user's open of the disk at (target, LUN) holds the unit's data device
// (vlx_open) until the release: 0, or -ENXIO when no unit runs there.
int kvlx_scsi_lu_open(uint32_t target_id, uint32_t lun);
void kvlx_scsi_lu_release(uint32_t target_id, uint32_t lun);
// The unit of a data device while it is on the driver-wide list, else null.
kvlx_scsi_lu *kvlx_scsi_lu_of_device(vlx_device *dev);
// The LUNs of a target's units on the driver-wide list, as 8-byte
// big-endian entries (at most `max`); their number.
uint32_t kvlx_scsi_lu_luns_in_target(uint32_t target_id, uint8_t *out, uint32_t max);
// Counts a command answered without I/O in the unit's "other" statistics.
void kvlx_scsi_lu_count_other(kvlx_scsi_lu *lu, uint64_t bytes, int host_error);

void kvlx_scsi_lu_set_port_lu(kvlx_scsi_lu *lu, void *port_lu);
void *kvlx_scsi_lu_get_port_lu(kvlx_scsi_lu *lu);
uint32_t kvlx_scsi_lu_get_target_id(kvlx_scsi_lu *lu);
uint32_t kvlx_scsi_lu_get_lun(kvlx_scsi_lu *lu);
const char *kvlx_scsi_lu_get_bus_name(kvlx_scsi_lu *lu);
pci_dev *kvlx_scsi_lu_get_pci_dev(kvlx_scsi_lu *lu);
uint32_t kvlx_scsi_lu_get_blocksize(kvlx_scsi_lu *lu);
vlx_device *kvlx_scsi_lu_get_device(kvlx_scsi_lu *lu);
uint64_t kvlx_scsi_lu_get_capacity(kvlx_scsi_lu *lu);
const char *kvlx_scsi_lu_get_serial(kvlx_scsi_lu *lu);
uint8_t kvlx_scsi_lu_get_provisioning(kvlx_scsi_lu *lu);
void kvlx_scsi_lu_get_identifier(kvlx_scsi_lu *lu, uint8_t *out, uint32_t len);

// --- commands (vlx_scsi_cmd.cpp) -------------------------------------------------------------------
int kvlx_scsi_cmd_alloc(kvlx_scsi_cmd **out, const uint8_t *cdb, kvlx_scsi_lu *lu, scsi_cmnd *pcmd);
int kvlx_scsi_cmd_rcvd(kvlx_scsi_cmd *cmd);
kvlx_scsi_lu *kvlx_scsi_cmd_get_lu(kvlx_scsi_cmd *cmd);
const char *kvlx_scsi_cmd_get_bus_name(kvlx_scsi_cmd *cmd);
uint32_t kvlx_scsi_cmd_get_global_seq_num(kvlx_scsi_cmd *cmd);
void kvlx_scsi_cmd_complete(kvlx_scsi_cmd *cmd, uint64_t bytes, int host_error, int io_error);
// CHECK CONDITION with the sense key and ASC/ASCQ.
void kvlx_scsi_cmd_set_check(kvlx_scsi_cmd *cmd, uint32_t key, uint16_t asc);
// Fixed-format sense data into buf (at most len bytes).
void kvlx_scsi_build_sense(uint8_t *buf, uint32_t len, uint32_t key, uint16_t asc);
// One marked command of the waiter ended.
void kvlx_scsi_abort_waiter_done(kvlx_scsi_abort_waiter *w);
// The marker of a command aborted before it was submitted.
extern char kvlx_scsi_aborted_unsubmitted;

// --- response data (vlx_scsi_data.cpp) -------------------------------------------------------------
// Each builds its response into buf (room for `room` bytes) and returns its
// full length, or a negative sense word (-(key << 16 | asc)) for a CHECK
// CONDITION.
inline int kvlx_scsi_sense_word(uint32_t key, uint16_t asc) { return -(int)((key << 16) | asc); }
int kvlx_scsi_inquiry(kvlx_scsi_lu *lu, const uint8_t *cdb, uint8_t *buf, uint32_t room);
int kvlx_scsi_mode_sense6(kvlx_scsi_lu *lu, const uint8_t *cdb, uint8_t *buf, uint32_t room);
int kvlx_scsi_read_capacity10(kvlx_scsi_lu *lu, uint8_t *buf, uint32_t room);
int kvlx_scsi_read_capacity16(kvlx_scsi_lu *lu, uint8_t *buf, uint32_t room);
int kvlx_scsi_report_luns(kvlx_scsi_lu *lu, const uint8_t *cdb, uint8_t *buf, uint32_t room);
// Descriptors for the extents from `first` that fit `room`; *header_len
// gets the header's full length field (16 x every extent + 4).
int kvlx_scsi_lba_status(kvlx_scsi_lu *lu, uint64_t first, uint8_t *buf, uint32_t room);
uint32_t kvlx_scsi_lba_status_extents(kvlx_scsi_lu *lu, uint64_t first);
// The most blocks one READ or WRITE may carry.
uint32_t kvlx_scsi_max_transfer_blocks(kvlx_scsi_lu *lu);
// The card keeps acknowledged writes over a power cut (no volatile cache).
int kvlx_scsi_lu_cache_safe(kvlx_scsi_lu *lu);
// A write of the unit's device was lost (its log failed, or a write failed
// since the last flush): a flush has something to report.
int kvlx_scsi_lu_write_lost(kvlx_scsi_lu *lu);
// The device refuses writes.
int kvlx_scsi_lu_write_protected(kvlx_scsi_lu *lu);
// Largest response any directly answered command builds.
inline constexpr uint32_t KVLX_SCSI_RESPONSE_MAX = 4096;

// The front end's record, handed to kvlx_init_storage_interface at load.
extern const struct kvlx_scsi_frontend_ops kvlx_scsi_frontend;
