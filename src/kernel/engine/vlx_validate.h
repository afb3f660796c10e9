// Validation of a request against the channel's geometry and LEB map, and
// its resource budget: what the request may take of each hardware resource
// before it is issued.
#pragma once

#include <stdint.h>

#include "engine/kelvane_request.h"

struct vortel_channel;

typedef int (*kelvane_validator_fn)(vortel_channel *ch, kelvane_request *req);

// Indexed by request type; barrier and no-operation accept every request.
extern const kelvane_validator_fn kelvane_request_validators[KELVANE_REQ_TYPE_COUNT];

int kelvane_validate_erase(vortel_channel *ch, kelvane_request *req);
int kelvane_validate_append(vortel_channel *ch, kelvane_request *req);
int kelvane_validate_read(vortel_channel *ch, kelvane_request *req);
int kelvane_validate_append_point(vortel_channel *ch, kelvane_request *req);
int kelvane_validate_page_program(vortel_channel *ch, kelvane_request *req);
int kelvane_validate_masked_read(vortel_channel *ch, kelvane_request *req);

void kelvane_write_budget(vortel_channel *ch, kelvane_request *req, uint32_t media_bytes);
void kelvane_pad_substitute(vortel_channel *ch, kelvane_request *req, uint32_t bank, uint16_t eb);

// An erase block is mapped when the LEB map holds it and it is neither
// retired nor out of range.
int kelvane_eb_is_mapped(vortel_channel *ch, uint16_t eb);
