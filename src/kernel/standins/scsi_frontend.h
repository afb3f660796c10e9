// TEMPORARY stand-in for the SCSI front end (command translation), replaced
// by the front end's SCSI disk. Logical units are made by
// tests (standins/vlx_standins.h); READ and WRITE commands stay queued until
// a test completes them, every other command completes at once with good
// status. A data device's registration makes no unit: it names the device
// after its module and moves it to running, as a live unit would.
#pragma once

struct kvlx_scsi_frontend_ops;
struct vlx_device;

// The front end's record, handed to kvlx_init_storage_interface at load.
extern const struct kvlx_scsi_frontend_ops kvlx_scsi_frontend;

// 0; the device is named "vlxnbm<module>" and its state moves from
// attaching to running.
int kvlx_scsi_lu_register(struct vlx_device *dev);
// The device state moves from running to quiescing.
void kvlx_scsi_lu_unregister(struct vlx_device *dev);
