// TEMPORARY stand-ins for the media and adapter management layers that are
// not built yet, and the test script of the bring-up; each entry goes when
// the media layer's own code for it is built.
//
// - The test script that lets a test decide the result of the pipeline
//   initialisation and of the registration.
// - The media operations record the engine reaches media management
//   through (the channel quiesce and the real configuration, unless the
//   engine's tests, whose channels have no card, replaced them), registered
//   by the hardware layer's start.
#pragma once

#include <stdint.h>

#include "engine/kelvane_media_ops.h"
#include "media/kelvane_pipeline.h"

struct vortel_channel;
struct vortel_nand_device;

// Test script of the bring-up: when set, the registration first asks it for
// its result (a nonzero result is the registration's), and the pipeline
// initialisation for its result (a scripted success makes the channel's
// state words and starts the board services, nothing else).
struct kelvane_standin_script {
  int (*pipeline_register)(struct vortel_nand_device *dev);
  int (*pipeline_init)(struct vortel_channel *ch, struct vortel_nand_device *dev);
};
extern struct kelvane_standin_script kelvane_standin_script;

// --- Media management ------------------------------------------------------
// The media operations record: quiesce is kelvane_channel_quiesce,
// configuration the real kelvane_channel_configure and table release the
// ECC set-up's, unless the engine's tests replaced them (below).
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
// and makes configuration answer 0 and quiesce only count, without touching
// the channel.
void standin_engine_reset(void);
// Configuration runs fn instead (null: the real configuration again).
void standin_set_configure(standin_configure_fn fn);
const struct standin_stats *standin_get_stats(void);

