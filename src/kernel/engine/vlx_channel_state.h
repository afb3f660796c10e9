// Per-channel objects that exist before the pipeline's queues: the channel
// and client state words, the coarse, ECC-count and completion-wait locks,
// the 1 MiB scratch buffer, the per-erase-block table, and small buffer
// functions (DMA mapping of a request, mapping a buffer into a list, and the
// fill plan of an append).
#pragma once

#include <stdint.h>

#include "engine/kelvane_request.h"

struct vortel_channel;

// Client state word (vlx_client_state).
inline constexpr int32_t VLX_CLIENT_DETACHED = 1;
inline constexpr int32_t VLX_CLIENT_ATTACHING = 2;
inline constexpr int32_t VLX_CLIENT_ABORT_ATTACH = 3;
inline constexpr int32_t VLX_CLIENT_SCANNING_METADATA = 4;
inline constexpr int32_t VLX_CLIENT_SCANNING_DATA = 5;
inline constexpr int32_t VLX_CLIENT_ATTACHED = 6;
inline constexpr int32_t VLX_CLIENT_DETACHING = 7;
inline constexpr int32_t VLX_CLIENT_STOPPING = 8;
inline constexpr int32_t VLX_CLIENT_STOPPED = 9;
inline constexpr int32_t VLX_CLIENT_FAILED = 10;

inline constexpr uint32_t VORTEL_SGL_MAX_VECS = 0xFFFFF;

// Logs the attached client's state (the client state word), as the worker
// does when the client-state report is requested.
void vlx_client_log_state(vortel_channel *ch);

int kelvane_channel_init(vortel_channel *ch);
void kelvane_channel_free(vortel_channel *ch);

int vortel_request_dma_map(kelvane_request *req, int direction);
int vortel_request_dma_unmap(kelvane_request *req);

int vortel_sgl_map_buffer(vortel_channel *ch, kvlx_sgl **slot, const void *buffer, uint32_t length);
int vortel_sgl_release(kvlx_sgl **slot, int destroy);

// Packet layout record: third word the packet payload, fourth the media
// bytes one packet occupies.
uint32_t kelvane_packet_payload(const uint8_t packet_format[16]);
uint32_t kelvane_packet_media_bytes(const uint8_t packet_format[16]);

// Makes room for `count` packets at the append position (offset and erase
// block, both in and out).
int kelvane_eb_fill_plan(vortel_channel *ch, const uint8_t packet_format[16], uint32_t *offset, uint16_t *eb,
                         uint64_t count);
