// Request builders (fill a request for one kind of operation) and the
// synchronous operations built on them: allocate, submit, wait, return the
// request's final status.
#pragma once

#include <stdint.h>

#include "engine/kelvane_request.h"

struct vortel_channel;

// The append context the log passes in: the channel and its packet layout.
struct vlx_log_append_context {
    vortel_channel *channel;
    uint8_t packet_format[16];
};

// Append flags.
inline constexpr uint32_t VLX_APPEND_HEAD = 0x2;       // queue the record at the head
inline constexpr uint32_t VLX_APPEND_POWERCUT = 0x4;   // urgent unless power-cut flush is on
inline constexpr uint32_t VLX_APPEND_URGENT = 0x8;
inline constexpr uint32_t VLX_APPEND_BACKGROUND = 0x10;

// A channel address packs a u32 offset, a u16 erase block and a u16
// generation word.
inline uint64_t kelvane_chan_addr(uint32_t offset, uint16_t eb, uint16_t gen)
{
    return (uint64_t)offset | ((uint64_t)eb << 32) | ((uint64_t)gen << 48);
}

void vortel_request_set_priority(kelvane_request *req, uint32_t cls);
uint32_t kelvane_append_priority(const vlx_log_append_context *ctx, uint32_t append_flags);
void vortel_request_set_append(kelvane_request *req, uint32_t cls);
void vortel_request_set_packet_write(kelvane_request *req, const uint8_t packet_format[16], uint8_t header_kind,
                                     uint64_t packets, uint64_t header_word);
void vortel_request_set_read(kelvane_request *req);
void vortel_request_set_read_range(kelvane_request *req, uint64_t addr, uint32_t size);
void vortel_request_set_address(kelvane_request *req, uint64_t addr);

int vortel_request_submit_wait(vortel_ioctx *io, uint64_t *addr_out, uint8_t *completion_out, kelvane_request_cb cb);
int vortel_request_submit_wait_plain(vortel_ioctx *io, uint64_t *addr_out, uint8_t *completion_out);

int kelvane_page_program_sync(vortel_channel *ch, uint64_t addr, const void *buffer, uint32_t length,
                              uint8_t *completion_out);
int kelvane_set_append_point_sync(vortel_channel *ch, uint64_t addr, uint64_t *addr_out);
int kelvane_barrier_sync(const vlx_log_append_context *ctx, uint32_t append_flags);
int kelvane_erase_sync(vortel_channel *ch, uint16_t eb, uint8_t *completion_out, uint64_t extra_flags);
int kelvane_close_append_point_sync(vortel_channel *ch, const uint8_t packet_format[16], uint16_t eb,
                                    uint16_t *eb_out);
int kelvane_advance_append_point_sync(vortel_channel *ch, const uint8_t packet_format[16], uint16_t eb,
                                      uint16_t *eb_out);
