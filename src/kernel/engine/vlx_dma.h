// The channel's two DMA pipes (write engine host to card, read engine card
// to host): the descriptors that go into the command ring beside the
// packetizer's commands, the transfer check, and the programming and
// stopping of the rings and engines.
#pragma once

#include <stdint.h>

#include "engine/vlx_backhalf.h"
#include "platform/kvlx_sgl.h"

inline constexpr uint32_t KELVANE_RING_BYTES = 0x100000;

// Walks a request's DMA map (on the caller's stack).
struct vortel_dma_cursor {
    kelvane_request *req;
    kvlx_dma_map *map;
    kvlx_sgl_vec *vec;       // null at the end of the map
    kvlx_dma_seg seg;
    uint32_t offset;         // within the segment
    uint32_t direction;      // 0 write, 1 read
    kelvane_dma_pipe *pipe;
    uint64_t described;      // bytes described so far
    uint64_t pend_addr;      // descriptor being merged
    uint32_t pend_len;
};

// Starts a cursor at the start of `map` (the request's own map when null).
void vortel_dma_cursor_init(vortel_dma_cursor *cur, kelvane_request *req, kvlx_dma_map *map, uint32_t direction);
// Describes the next `bytes` of the map.
void vortel_request_build_dma(vortel_dma_cursor *cur, uint32_t bytes);
// Logs a request whose map did not cover its size.
void vortel_request_check_transfer(vortel_dma_cursor *cur);

void kelvane_dma_pipe_init(kelvane_dma_pipe *pipe);
// Writes one descriptor's three ring entries.
void kelvane_dma_desc_push(vortel_channel *ch, uint64_t bus, uint32_t length, int second_engine, int interrupt);

// Rings and engines: programmed at pipeline start, stopped at stop and
// quiesce. After the stop returns the card moves no more data.
void kelvane_program_queue_registers(vortel_channel *ch);
void kelvane_queues_stop(vortel_channel *ch);
void kelvane_queues_stop_wrap(vortel_channel *ch);
// `engine` is the engine's register block.
void kelvane_dma_engine_reset(volatile uint8_t *engine);
int kelvane_pcie_rx_buffer_config(volatile uint8_t *engine);
