// Flush records: one per NAND page that appends are filling through the
// card's write buffer, from the first append that reaches the page until the
// card reports its program complete. Reads of data whose flush has not been
// requested yet wait on the read-before-write list until it is, and then,
// until the program completes: the card must not read a page before it
// has programmed it.
#pragma once

#include <stdint.h>

#include "engine/kelvane_addr.h"
#include "engine/kelvane_request.h"
#include "engine/vlx_backhalf.h"

struct vortel_channel;

// 0, -28 for erase block 0xffff, -11 when every record is still in use
// (the ring is never overwritten: the caller waits for a completion).
int kelvane_flush_record_open(vortel_channel *ch, kelvane_request *req, kelvane_page_addr page);
// Accounts `bytes` of media appended at *pos (an erase-block offset
// address, advanced), opening and closing records as pages fill.
void kelvane_flush_record_advance(vortel_channel *ch, uint64_t *pos, kelvane_request *req, uint32_t bytes);
// Fills the rest of the open record's page and closes it.
void kelvane_flush_record_account(vortel_channel *ch, kelvane_request *req);
void kelvane_flush_set_deadline(vortel_channel *ch, kelvane_request *req);
uint64_t kelvane_flush_poll_timeout(vortel_channel *ch, uint64_t now);
void kelvane_flush_record_release(vortel_channel *ch);
void kelvane_flush_records_release_closed(vortel_channel *ch);
// Also lets the reads parked on the completed records go.
void kelvane_flush_records_complete(vortel_channel *ch, uint32_t bank, uint32_t completed_cmd);
// Requeues the parked reads whose records have all completed; the caller
// holds the issue lock.
void kelvane_flush_release_programmed(vortel_channel *ch);
bool kelvane_flush_records_idle(vortel_channel *ch);

// Records not in use; an append needs one per page it may open. The
// _locked form is for a caller holding "vlx_flush_compl".
uint32_t kelvane_flush_records_free(kelvane_backhalf *bh);
uint32_t kelvane_flush_records_free_locked(const kelvane_backhalf *bh);

inline uint32_t kelvane_flush_index(uint32_t i) { return i % KELVANE_FLUSH_RECORDS; }
// Flush sequence a is not later than b.
inline bool kelvane_flush_seq_le(uint32_t a, uint32_t b) { return (int32_t)(a - b) <= 0; }
