// TEMPORARY stand-ins for the media and adapter management Parts that are
// not built yet; the media issues (controller start, pipeline bring-up,
// channel configuration, the management-processor link and the
// board LEDs) replace them and delete each entry they build.
//
// - Bring-up entries the PCI attach calls (controller start, pipeline
//   registration and teardown, hardware stop, the management-processor
//   link, the older record layout, the board LEDs).
// - The media operations record the engine reaches media management
//   through (channel quiesce, configuration, table release), registered by
//   the hardware layer's start.
#pragma once

#include <stdint.h>

#include "engine/kelvane_media_ops.h"

struct vortel_channel;
struct vortel_nand_device;
struct kelvane_adapter;
struct vlx_mid_address;
struct vlx_mid_record;

// Controller start: always 0; problems become minimal-mode reasons.
int kelvane_controller_start(struct vortel_nand_device *dev, uint8_t ctl_number, uint32_t pipeline,
                             struct vortel_nand_device *master);
// Binds the pipeline's channel to a back half, then registers the device
// with the device layer. 0, -11 (a flush request stuck at start-up: retry),
// or another negative errno.
int kelvane_pipeline_register(struct vortel_nand_device *dev);
void kelvane_pipeline_stop_hw(struct vortel_channel *ch, struct vortel_nand_device *dev);
int kelvane_device_teardown(struct vortel_nand_device *dev);
void kelvane_adapter_dma_reset(struct kelvane_adapter *adapter);

// Management-processor link: bytes of a node's record moved (fewer than
// asked on failure).
int kelvane_pmp_mid_read(struct vortel_channel *ch, const struct vlx_mid_address *addr, uint8_t *buf,
                         uint32_t len);
int kelvane_pmp_mid_write(struct vortel_channel *ch, const struct vlx_mid_address *addr, const uint8_t *buf,
                          uint32_t len);
// Board descriptor of the device over the link: the entry count (0 when
// there is none), entries being 1-based board positions.
int kelvane_board_link_descriptor(struct vortel_nand_device *dev, uint8_t *entries, int max);

// Board LEDs: refreshes the activity LEDs of the pipeline. TEMPORARY: does
// nothing (beyond telling the test script) until the LED layer is built.
void kelvane_update_activity_leds(struct vortel_nand_device *dev);

// Test script of the temporary bring-up: when set, the registration first
// asks it for its result (a nonzero result is the registration's), and the
// controller start calls it after it set the device up.
struct kelvane_standin_script {
  int (*pipeline_register)(struct vortel_nand_device *dev);
  void (*controller_start)(struct vortel_nand_device *dev);
  void (*update_activity_leds)(struct vortel_nand_device *dev);   // told of each LED refresh
  int (*board_descriptor)(struct vortel_nand_device *dev, uint8_t *entries, int max);  // the link's answer
  // A link node's record read (bytes read) and the older layout's converter.
  int (*pmp_mid_read)(struct vortel_channel *ch, const struct vlx_mid_address *addr, uint8_t *buf, uint32_t len);
  int (*mid_convert)(struct vortel_channel *ch, struct vlx_mid_record *rec);
};
extern struct kelvane_standin_script kelvane_standin_script;

// Older-layout converter of manufacturing-information records: 0 when
// converted (never, until the converter is built: -1).
int vlx_mid_convert(struct vortel_channel *ch, struct vlx_mid_record *rec);

// --- Media management ------------------------------------------------------
// The stand-in media operations record: quiesce and table release touch no
// card, configuration answers 0 (or what the test hook says).
extern const struct kelvane_media_ops kelvane_standin_media_ops;

typedef int (*standin_configure_fn)(struct vortel_channel *ch);
struct standin_stats {
  uint32_t quiesced;    // quiesce calls
  uint32_t configured;  // configure calls
  uint32_t tables_freed;
  uint32_t order;       // running stamp of the calls above, for ordering checks
  uint32_t quiesce_stamp, configure_stamp;
};
// Clears the counters and the configure hook.
void standin_engine_reset(void);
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
// copy of the whole header; equalisation resets do nothing.
void kelvane_nv_history_serialize(struct vortel_channel *ch, int reset);
void kelvane_nv_stamp(struct vortel_channel *ch, uint8_t *header, int first);
void kelvane_eq_eb_reset(struct vortel_channel *ch, uint16_t eb);
struct standin_nv_stats {
  uint32_t serialized;
  uint32_t stamps;
  uint32_t first_stamps;
  uint32_t eq_resets;
  uint8_t first_header[16584];  // the header kept by the first stamp
};
const struct standin_nv_stats *standin_nv_get_stats(void);
void standin_nv_reset(void);
