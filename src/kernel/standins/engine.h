// TEMPORARY stand-ins for engine Parts that are not built yet: the request
// and register dumps. The hardware-path issues replace them; they touch no
// card.
#pragma once

struct kelvane_request;
struct vortel_channel;

// Prints the request as the request printer does.
void kelvane_request_dump(const kelvane_request *req, const char *prefix);
// Prints the reason as an error line (no registers are read).
void kelvane_dump_registers(vortel_channel *ch, const char *reason);
