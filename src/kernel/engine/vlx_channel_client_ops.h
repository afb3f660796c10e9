// The hook table that a channel's client (the data device's log) installs in
// the channel at attach. Any slot may be empty; every caller then takes its
// own fallback.
#pragma once

#include <stdint.h>

struct vortel_channel;
struct kelvane_request;

struct vlx_channel_client_ops {
    // 0: replace a full append erase block with the next prepared one; the
    // erase block is in and out, the append offset out.
    int (*next_append_eb)(vortel_channel *ch, uint16_t *eb, uint32_t *offset);
    // 1: pick the next erase block and write its header into the buffer.
    int (*next_eb_header)(vortel_channel *ch, uint16_t *eb, void *header, uint32_t *header_len);
    void *slot2;
    // 3: erase-block notice.
    void (*eb_notice)(vortel_channel *ch, uint16_t eb);
    // 4: erase-block event (0 failure or read-disturb, 1 read count at 110 %).
    void (*eb_event)(vortel_channel *ch, uint16_t eb, int arg);
    // 5: write-mode request: read-only when the flag is set, reduced-write
    // otherwise (the LEB map calls it with 0 and code 7).
    int (*channel_notice)(vortel_channel *ch, int flag, int code);
    // 6: the channel state changed.
    void (*state_changed)(vortel_channel *ch);
    // 7: progress of an attach, detach or format in percent, -1 when none
    // runs; with num and den (either may be null) also its numerator and
    // denominator (both 0 when none runs).
    int (*progress)(vortel_channel *ch, uint32_t *num, uint32_t *den);
    // 8: a request that wrote an erase-block header completed.
    void (*header_written)(vortel_channel *ch);
    // 9: background credit update from a picked request.
    void (*credit_update)(void *ctx, kelvane_request *picked, int more_waiting);
    // 10: background rate.
    int64_t (*background_rate)(void *ctx);
    // 11: the worker's cycle: the client applies the requests it deferred.
    void (*worker_cycle)(vortel_channel *ch);
};
