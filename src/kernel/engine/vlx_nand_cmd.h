// NAND command emitters: per-bank erase, read, program and bare commands
// written as register writes into the channel's command ring, charged to
// the request's (or flush record's) hardware budgets.
#pragma once

#include <stdint.h>

#include "engine/kelvane_addr.h"
#include "engine/vlx_backhalf.h"

// Charges `n` of resource `type` to the request; an overrun logs, fails the
// channel quietly and is charged all the same.
void kelvane_charge_request(vortel_channel *ch, kelvane_request *req, uint32_t type, uint32_t n);
void kelvane_charge_flush(vortel_channel *ch, kelvane_flush_record *rec, uint32_t type, uint32_t n);

void kelvane_cmd_push(vortel_channel *ch, uint32_t mask);
void kelvane_cmd_push_pair(vortel_channel *ch, uint32_t a, uint32_t b);

// Row address of page row `row` of erase block `eb` on `plane`, for `bank`.
uint32_t kelvane_nand_row(vortel_channel *ch, uint16_t eb, uint32_t row, uint32_t plane, uint32_t bank);

// The bare command that closes a bank's part of a request group.
void kelvane_check_request_resources(vortel_channel *ch, kelvane_request *req, uint32_t bank);
// The erase of an erase block in every bank.
void kelvane_check_erase_resources(vortel_channel *ch, kelvane_request *req, uint16_t eb);
// The read of `bytes` from the raw page address (packed kelvane_page_addr)
// of the request; answers the address.
uint64_t kelvane_check_read_resources(vortel_channel *ch, kelvane_request *req, uint64_t raw_addr, uint32_t bytes);
// The program of one page (erase block bits 0-15, page slot bits 16-31) of
// the open flush record.
void kelvane_check_flush_resources(vortel_channel *ch, kelvane_flush_record *rec, uint32_t page);

// Address emitters of the reads: column and row of plane 0 (and of plane 1
// with `both`), the column only with `column_only`.
void kelvane_nand_read_addr(vortel_channel *ch, uint32_t bank, uint32_t column, uint32_t row, int column_only);
void kelvane_nand_read_2plane(vortel_channel *ch, uint32_t bank, const uint32_t column[2], const uint32_t row[2]);
void kelvane_nand_read_2plane_m3(vortel_channel *ch, uint32_t bank, const uint32_t column[2], const uint32_t row[2]);
