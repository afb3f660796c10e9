// The packetizer: turns one request of a channel into the card's commands
// (packetizer and depacketizer data-movement words, packet headers, NAND
// commands through the emitters, DMA descriptors) on the command ring, and
// keeps the channel's append point with the erase-block header and footer
// that the write path lays into the log. Runs under the channel's issue
// lock; nothing here allocates on the request path.
#pragma once

#include <stdint.h>

#include "engine/vlx_backhalf.h"

struct vortel_dma_cursor;

// The iterator over the packet runs of a groomer write slot (a request with
// KELVANE_RF_GROOM_SLOT), offered by the channel's client. rewind puts the
// cursor on the slot's first run; next_index answers the number of live runs
// (0 for a request without a slot); next_packet answers 0 with the next live
// run (its packet kind, 56-bit first address and packet count), dead runs
// skipped, or -2 once the cursor is past the last run.
struct vlx_groom_slot_ops {
    void (*rewind)(kelvane_request *req);
    int32_t (*next_index)(kelvane_request *req);
    int (*next_packet)(kelvane_request *req, uint8_t *kind, uint64_t *address, uint32_t *count);
};

typedef void (*kelvane_packetizer_fn)(vortel_channel *ch, kelvane_request *req);
// Handlers by request type; barrier and no-operation do nothing.
extern const kelvane_packetizer_fn kelvane_packetizer_ops[KELVANE_REQ_TYPE_COUNT];

void kelvane_pkt_erase(vortel_channel *ch, kelvane_request *req);
void kelvane_pkt_append(vortel_channel *ch, kelvane_request *req);
void kelvane_pkt_read(vortel_channel *ch, kelvane_request *req);
void kelvane_pkt_set_append_point(vortel_channel *ch, kelvane_request *req);
void kelvane_pkt_barrier(vortel_channel *ch, kelvane_request *req);
void kelvane_pkt_noop(vortel_channel *ch, kelvane_request *req);
void kelvane_pkt_page_program(vortel_channel *ch, kelvane_request *req);
void kelvane_pkt_advance_append_point(vortel_channel *ch, kelvane_request *req);
void kelvane_pkt_close_append_point(vortel_channel *ch, kelvane_request *req);
void kelvane_pkt_masked_read(vortel_channel *ch, kelvane_request *req);

// The handler of the request's type (nothing for an unknown type).
// Test hook: when set, the issue pass hands each request to it instead of
// the packetizer. The back half's queueing tests, which run with no card
// behind the channel, install their fake card here; nothing else sets it.
typedef void (*kelvane_packetize_fn)(vortel_channel *ch, kelvane_request *req);
extern kelvane_packetize_fn kelvane_packetize_hook;
void kelvane_packetize(vortel_channel *ch, kelvane_request *req);

// Packetizer commands: 1 packets of packet_bytes in mode 0, 2 fill in mode
// 1, 3 header words then packets in mode 2. Answers the commands written.
uint32_t kelvane_do_issue_packetizer_command(vortel_channel *ch, uint32_t command, uint32_t bytes,
                                             uint32_t packet_bytes, uint8_t header_flags, uint64_t address,
                                             uint32_t extra);
// The write side of a request: commands for `host_bytes` of `op`, the DMA
// descriptors of `host_bytes` from the cursor (when given) and the advance
// of the append point by `media_bytes`.
void kelvane_pkt_emit_write(vortel_channel *ch, kelvane_request *req, uint32_t op, uint32_t packets,
                            uint32_t host_bytes, uint32_t media_bytes, int report, uint8_t header_flags,
                            uint64_t address, vortel_dma_cursor *cur);

// Erase blocks of the append point.
void kelvane_eb_close(vortel_channel *ch, kelvane_request *req, int keep_open);
int kelvane_eb_transition(vortel_channel *ch, kelvane_request *req, int report);
void kelvane_footer_open(vortel_channel *ch, uint16_t eb);
// IOC records of the open erase block.
void kelvane_ioc_open(vortel_channel *ch, uint16_t eb);
void kelvane_ioc_flush(vortel_channel *ch, kelvane_request *req);
void kelvane_ioc_abandon(vortel_channel *ch);
// Notes `packets` packets of the request from erase-block offset `offset`
// (first packet address `address`); with `flush` a record that is nearly
// full is written and a new one opened.
void kelvane_ioc_note_request(vortel_channel *ch, kelvane_request *req, uint32_t packets, uint32_t offset,
                              uint64_t address, int flush);
// The same for a groomer write slot, run by run through the channel's slot
// iterator: `packets` packets after the first `skip` of the slot.
void kelvane_ioc_note_groom_runs(vortel_channel *ch, kelvane_request *req, uint32_t skip, uint32_t packets,
                                 uint32_t offset, int flush);
// Offset of the footer of an erase block (also the end of its log data).
uint32_t kelvane_footer_offset(vortel_channel *ch, uint16_t eb);

// The bank sync of a bank: its command number.
uint32_t kelvane_bank_sync(vortel_channel *ch, uint32_t bank);

// Slot pools.
int kelvane_ioc_buffer_init(vortel_channel *ch, kelvane_ioc_buffer *pool, uint32_t slots, uint32_t slot_size,
                            const char *name);
void kelvane_ioc_buffer_free(kelvane_ioc_buffer *pool);
int32_t kelvane_ioc_slot_claim(kelvane_ioc_buffer *pool);
void kelvane_ioc_slot_release(kelvane_ioc_buffer *pool, int32_t index);
void kelvane_ioc_slot_release_mask(kelvane_ioc_buffer *pool, uint32_t mask);
// Maps the slot for the card and describes `bytes` of it.
int kelvane_ioc_slot_map(kelvane_request *req, kelvane_ioc_buffer *pool, int32_t index, uint32_t bytes);

// The channel's header and footer pools (EB header slots of 16584 bytes
// rounded up to the read unit plus one, footer slots of the channel's
// footer size): 0 or -12. The append point starts at none.
int kelvane_packetizer_init(vortel_channel *ch);
void kelvane_packetizer_free(vortel_channel *ch);
// Releases the slots a completed request wrote.
void kelvane_release_slots(vortel_channel *ch, kelvane_request *req);

inline constexpr uint32_t KELVANE_EBHDR_BYTES = 16584;
inline constexpr uint32_t KELVANE_FOOTER_BYTES = 18200;
