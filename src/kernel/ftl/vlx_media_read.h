// The reads of the media by the log's readers (the header pass, the log
// reader's pages, the scan's header areas and indexes, the driver's own
// sectors): the engine's synchronous reads, or, for the one channel a media
// source names, the source's. The source is the readers' seam for a fuzz
// target that hands them pages held in memory (the engine and the card's
// ECC cost a page read a thousand times the reader's own work); the driver
// itself never sets one.
#pragma once

#include <stdint.h>

struct vortel_channel;

struct vlx_media_source {
    const vortel_channel *channel;
    // `len` data bytes of erase block `eb` from data offset `offset`: 0 or
    // the read's error.
    int (*read)(void *arg, uint16_t eb, uint32_t offset, void *buf, uint32_t len);
    // The payloads of `packets` packets from data offset `offset` of `eb`
    // (format `fmt`), each header checked against kind `kind` and key
    // `key` + its index, as the card's depacketizer checks them: 0 or the
    // read's error.
    int (*read_packets)(void *arg, uint16_t eb, uint32_t offset, const uint8_t fmt[16], void *buf, uint64_t packets,
                        uint64_t key, uint8_t kind);
    void *arg;
};

// Sets the source (null: every read goes to the engine again).
void vlx_media_source_set(const vlx_media_source *src);
// The source for ch's reads, or null.
const vlx_media_source *vlx_media_source_of(const vortel_channel *ch);

// kelvane_raw_read_sync's call, through the channel's source when it has one.
int vlx_media_read_raw(vortel_channel *ch, uint64_t addr, void *buf, uint32_t size, uint64_t extra_flags);
// kelvane_read_sync's call, through the channel's source when it has one.
int vlx_media_read_packets(vortel_channel *ch, uint64_t addr, const uint8_t fmt[16], void *buf, uint64_t packets,
                           uint64_t key, uint8_t kind);
