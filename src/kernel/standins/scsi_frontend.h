// TEMPORARY stand-in for the SCSI front end (command translation), replaced
// by the front end's SCSI disk. Logical units are made by
// tests (standins/vlx_standins.h); READ and WRITE commands stay queued until
// a test completes them, every other command completes at once with good
// status.
#pragma once

struct kvlx_scsi_frontend_ops;

// The front end's record, handed to kvlx_init_storage_interface at load.
extern const struct kvlx_scsi_frontend_ops kvlx_scsi_frontend;
