// Requests that carry small or raw payloads: inline records appended from
// the request's own payload room, raw messages, and packet and raw reads.
#pragma once

#include <stdint.h>

#include "engine/kelvane_request.h"
#include "engine/vlx_request_build.h"

struct vortel_channel;

// Header of an inline record; the payload follows it.
struct vlx_inline_header {
    uint8_t kind;
    uint8_t second;
    uint16_t half;
    uint32_t word;
};
static_assert(sizeof(vlx_inline_header) == 8, "inline record header is 8 bytes");

// Filled by vlx_log_append_note_sync: the reported address, and before it
// the erase block and generation word as one word.
struct vlx_append_result {
    uint32_t eb_gen;
    uint32_t offset;
    uint16_t eb;
    uint16_t gen;
};

void vortel_request_set_raw_size(kelvane_request *req, uint32_t length);
int vortel_request_set_note(kelvane_request *req, const vlx_log_append_context *ctx, const void *record,
                            uint32_t length, uint32_t append_flags);
int vlx_log_append_note_sync(const vlx_log_append_context *ctx, const void *record, uint32_t length,
                             uint32_t append_flags, vlx_append_result *result, kelvane_request_cb cb);
int kelvane_write_raw_sync(vortel_channel *ch, const uint8_t packet_format[16], uint64_t *addr_out,
                           const void *buffer, uint32_t length, uint32_t cls);
int kelvane_read_build(vortel_channel *ch, uint64_t addr, const uint8_t packet_format[16], void *buffer,
                       uint64_t packets, uint64_t header_word, uint8_t header_kind, vortel_ioctx **out);
int kelvane_read_async(vortel_channel *ch, uint64_t addr, const uint8_t packet_format[16], void *buffer,
                       uint64_t packets, uint64_t header_word, uint8_t header_kind, kelvane_request_cb cb, void *arg,
                       int32_t value);
int kelvane_read_sync(vortel_channel *ch, uint64_t addr, const uint8_t packet_format[16], void *buffer,
                      uint64_t packets, uint64_t header_word, uint8_t header_kind);
int kelvane_raw_read_sync(vortel_channel *ch, uint64_t addr, void *buffer, uint32_t size, uint64_t extra_flags);
