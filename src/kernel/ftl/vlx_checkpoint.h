// The metadata checkpoint of a data device: at a clean detach the whole
// metadata (the per-erase-block records, the metadata map's trees and the
// validity bitmap blocks) goes into the log between a start note and an end
// note, from the start of a fresh erase block; at attach a log that ends with
// a trusted end note is loaded from those blocks instead of rebuilt.
#pragma once

#include <stdint.h>

#include "ftl/vlx_scan.h"

struct vlx_device;
struct vortel_channel;

inline constexpr uint64_t VLX_CKPT_START_KEY = 0xFFFFFFFFFBC000ull;
inline constexpr uint64_t VLX_CKPT_WRITTEN_KEY = 0xFFFFFFFFFB8000ull;
inline constexpr uint64_t VLX_CKPT_END_KEY = 0xFFFFFFFFFB4000ull;
inline constexpr uint32_t VLX_CKPT_NOTE_BYTES = 40;
inline constexpr uint32_t VLX_CKPT_END_BYTES = 48;
// The only metadata version a load accepts.
inline constexpr uint32_t VLX_MD_VERSION = 0x0D02;

// 0 or an error (-EINVAL, nothing written, when a tree of the map is in its
// error state).
int vlx_metadata_checkpoint_write(vlx_device *dev);
// What a checkpoint takes, in sectors, as the detach weighs it before
// writing one: the estimate of the metadata (the map's blocks in use and two
// erase blocks' worth of packets) and a reserve of VLX_CKPT_RESERVE_EBS
// erase blocks' worth beside it.
inline constexpr uint32_t VLX_CKPT_RESERVE_EBS = 3;
uint64_t vlx_metadata_size_estimate(vlx_device *dev);
uint64_t vlx_metadata_checkpoint_need(vlx_device *dev);
// Loads the checkpoint whose end note (48 bytes) lies in erase block end_eb,
// scanning with sc (whose reader is the caller's). 0 or an error; on error
// the caller drops the cached blocks and rebuilds.
int vlx_metadata_load(vlx_device *dev, vlx_scan *sc, const uint8_t note[VLX_CKPT_END_BYTES], uint16_t end_eb);

// What a loaded checkpoint must hold together, once its validity map is
// up: every erase block's valid count is the popcount of its bitmap, a
// block outside the log holds none, every packet the map points to is
// valid and named by one sector only, and every other valid packet is a
// block's newest erase-count note or, by its header on the media, a trim
// or discard note (a page that cannot be read is taken as it stands). 0,
// -EINVAL (a line says what disagrees) or -ENOMEM: the metadata blocks
// carry no check of their own.
int vlx_metadata_check(vlx_device *dev);

// The metadata map of a data device at attach: the block cache's pages
// allocated in its normal mode, the map sized for the log (its logical limit:
// 2^48 for a cache or sparse format, else the formatted sector count), the
// sized block counts reserved, the map created over capacity and limit with
// the write path's replacement callback. 0 or an error.
int vlx_mdtree_prealloc(vlx_device *dev, vortel_channel *ch);
// The map's logical limit and capacity vlx_mdtree_prealloc uses.
uint64_t vlx_mdtree_prealloc_limit(const vlx_device *dev);
uint64_t vlx_mdtree_prealloc_capacity(const vlx_device *dev, const vortel_channel *ch);
