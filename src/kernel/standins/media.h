// TEMPORARY stand-ins for the media and adapter management Parts that are
// not built yet; the media issues (pipeline bring-up) replace them and
// delete each entry they build.
//
// - Bring-up entries the PCI attach and the controller start call
//   (pipeline initialisation, registration and teardown, hardware stop, the
//   firmware version print).
// - The media operations record the engine reaches media management
//   through (channel quiesce, the real configuration, table release),
//   registered by the hardware layer's start.
#pragma once

#include <stdint.h>

#include "engine/kelvane_media_ops.h"

struct vortel_channel;
struct vortel_nand_device;
struct kelvane_adapter;
struct vlx_mid_address;
struct vlx_mid_record;

// Binds the pipeline's channel to a back half, then registers the device
// with the device layer. 0, -11 (a flush request stuck at start-up: retry),
// or another negative errno.
int kelvane_pipeline_register(struct vortel_nand_device *dev);
void kelvane_pipeline_stop_hw(struct vortel_channel *ch, struct vortel_nand_device *dev);
int kelvane_device_teardown(struct vortel_nand_device *dev);
void kelvane_adapter_dma_reset(struct kelvane_adapter *adapter);

// Pipeline initialisation, called by the controller start of a pipeline
// that may run normally: the least bring-up that runs the channel (flags,
// the command and completion queues, queue registers, the channel's
// configuration, interrupt dispatch, channel state, request pool, resource
// limits, buffer pools, a LEB map of every block good, RUNNING). 0 or the
// failing step's error, with every step undone; the test script's result
// instead when it sets one. The registration then starts the worker; the
// hardware stop and the teardown undo it all in reverse.
int kelvane_pipeline_init(struct vortel_channel *ch, struct vortel_nand_device *dev);

// Test script of the temporary bring-up: when set, the registration first
// asks it for its result (a nonzero result is the registration's), and the
// pipeline initialisation for its result.
struct kelvane_standin_script {
  int (*pipeline_register)(struct vortel_nand_device *dev);
  int (*pipeline_init)(struct vortel_channel *ch, struct vortel_nand_device *dev);
};
extern struct kelvane_standin_script kelvane_standin_script;

// --- Media management ------------------------------------------------------
// The media operations record: quiesce is a stand-in that touches no card;
// configuration is the real kelvane_channel_configure and table release
// the ECC set-up's, unless a test replaced configuration (below).
extern const struct kelvane_media_ops kelvane_standin_media_ops;

typedef int (*standin_configure_fn)(struct vortel_channel *ch);
struct standin_stats {
  uint32_t quiesced;    // quiesce calls
  uint32_t configured;  // configure calls
  uint32_t tables_freed;
  uint32_t order;       // running stamp of the calls above, for ordering checks
  uint32_t quiesce_stamp, configure_stamp;
};
// For the engine's tests, whose channels have no card: clears the counters
// and makes configuration answer 0 without touching the channel.
void standin_engine_reset(void);
// Configuration runs fn instead (null: the real configuration again).
void standin_set_configure(standin_configure_fn fn);
const struct standin_stats *standin_get_stats(void);

// --- LEB map plane evaluation -------------------------------------------------
// TEMPORARY until the LEB map evaluates planes: evaluating one plane of an
// erase block only counts the calls.
int vlx_ebmap_plane_status(struct vortel_channel *ch, uint32_t plane, uint16_t eb);
uint32_t standin_ebmap_plane_evaluations(void);

// --- Usage history and equalisation -----------------------------------------
// TEMPORARY until the history and equalisation issue builds them. The
// history block is all zeros; a stamp copies it into the header at offset
// 200 (header versions above 3) and, as the first stamp of a format, keeps a
// copy of the whole header. (Equalisation resets are media/kelvane_eq.h's.)
void kelvane_nv_history_serialize(struct vortel_channel *ch, int reset);
void kelvane_nv_stamp(struct vortel_channel *ch, uint8_t *header, int first);
struct standin_nv_stats {
  uint32_t serialized;
  uint32_t stamps;
  uint32_t first_stamps;
  uint32_t eq_resets;
  uint8_t first_header[16584];  // the header kept by the first stamp
};
const struct standin_nv_stats *standin_nv_get_stats(void);
void standin_nv_reset(void);
