// Request completion: reaping the in-flight rings and the direct completion
// list, giving resources back, the read-retry machine, erase-block events,
// group completion and the in-flight lookups of the interrupt code.
#pragma once

#include <stdint.h>

#include "engine/kelvane_eb_info.h"
#include "engine/kelvane_request.h"
#include "engine/vlx_backhalf.h"

struct vortel_channel;

// Completes a list of requests linked through their queue links. Answers
// whether any request was freed.
int vortel_request_complete_list(vortel_channel *ch, vlx_list_node *list, int worker);
// Reaps what the card finished from both in-flight rings and takes the
// direct completion list, then completes them. Answers how many requests the
// ordered ring gave back; *completed (when given) receives the total.
uint32_t kelvane_completion_reap(vortel_channel *ch, uint32_t *completed);
// Completes what waits on the direct completion list (requests failed
// before they were queued); the number completed. Callable beside the
// worker: each request is taken off the list once.
uint32_t kelvane_completion_reap_direct(vortel_channel *ch);

void kelvane_request_note_eb(vortel_channel *ch, kelvane_request *req, uint16_t eb);
void kelvane_get_append_point(vortel_channel *ch, uint32_t *offset, uint16_t *eb, uint16_t *gen);

kelvane_request *kelvane_find_flush_programs(vortel_channel *ch, uint32_t flush_seq, uint32_t *cursor);
kelvane_request *kelvane_find_ordered_request(vortel_channel *ch, uint32_t bank, uint32_t seq, uint32_t *next);
kelvane_request *kelvane_find_depacketizer_request(vortel_channel *ch, uint32_t tag);
kelvane_request *kelvane_find_chunk_request(vortel_channel *ch, uint32_t tag);
kelvane_request *kelvane_find_request_by_tag(vortel_channel *ch, uint32_t tag);

// The record of an erase block, or null outside the table.
kelvane_eb_info *kelvane_bh_eb_info(vortel_channel *ch, uint16_t eb);
// Raises a chip's byte to at least `floor`, sets its chip-marked bit and
// counts the mark on its pad. The caller holds the ECC-count lock.
void kelvane_mark_chip(kelvane_backhalf *bh, kelvane_eb_info *info, uint32_t chip, uint8_t floor);
