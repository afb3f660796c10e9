// The low-level format: the geometry limits of a request (FORMAT_CHECK), the
// start of a format (FORMAT) and its thread "vlx-fmt-%s", which recovers
// the old erase counts, writes the first header, an erase-count note per
// usable erase block, erases every block (announcing each erase first),
// scrubs the suspicious ones and seals the log with the format stamp. While
// the thread runs the format is the channel's client and answers the
// request engine's hooks.
#pragma once

#include <stdint.h>

struct vortel_channel;

inline constexpr uint32_t VLX_FORMAT_ARG_BYTES = 56;
inline constexpr uint32_t VLX_FORMAT_MAGIC = 0xF0A3A73A;
inline constexpr uint32_t VLX_CLIENT_KIND_FORMAT = 2;
// Largest parameter-store region: the region from key 0xFF_FFFF_FFF7_0000
// must end before the keys the scan reads as erase-count, checkpoint and
// trim notes.
inline constexpr uint32_t VLX_FORMAT_MAX_PPS_SECTORS = 0x20000;

// The 56-byte request record, decoded. FORMAT and FORMAT_CHECK share the
// record but not every field: FORMAT reads the 32-bit parameter-store
// length at offset 8, whose second byte (offset 9) is FORMAT_CHECK's limit
// switch; FORMAT_CHECK reads only that byte.
struct vlx_format_request {
    uint32_t sector_size;  // 0: the channel's default
    uint32_t target;       // 2: cache format
    uint32_t pps_sectors;  // FORMAT: offset 8, 32-bit
    uint8_t limit_enable;  // FORMAT_CHECK: offset 9
    uint64_t sectors;      // FORMAT: sector count; FORMAT_CHECK: the limit
    uint8_t uuid[16];
    uint8_t quick;
    uint8_t rescan_level;  // index type of the headers
    uint8_t force;
    uint8_t sparse;        // 2: sparse format
    uint8_t persistent_trim;
    uint8_t atomic_writes;
    uint32_t format_id;
};
void vlx_format_request_decode(const uint8_t rec[VLX_FORMAT_ARG_BYTES], vlx_format_request *r);

// FORMAT_CHECK: fills the record's outputs. 0 or -EINVAL.
int vlx_format_compute_geometry(vortel_channel *ch, uint8_t rec[VLX_FORMAT_ARG_BYTES]);
// Packets a format of that sector size (0: the default) would offer.
uint64_t vlx_format_estimate_capacity(vortel_channel *ch, uint32_t sector_size);
// FORMAT: checks the request and starts the thread; the format id goes to
// offset 52. 0, -ENOMEM, -EINVAL, -EBUSY, -EAGAIN or -EIO.
int vlx_format_start(vortel_channel *ch, uint8_t rec[VLX_FORMAT_ARG_BYTES]);
// Cancels the channel's running format and waits until the channel's
// client is detached; 0 at once when none runs.
int vlx_format_cancel(vortel_channel *ch);

// The format layer of the object layer: the list of running formats, its
// lock and the id counter (100; the first format is 101). Cleanup cancels
// every running format and waits for it.
int vlx_format_layer_init(void);
void vlx_format_layer_cleanup(void);
