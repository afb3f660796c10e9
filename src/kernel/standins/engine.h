// TEMPORARY stand-ins for engine Parts that are not built yet: the request
// and register dumps, and the read-completion checks the interrupt path
// hands its records to (read page walk, ECC events, magic mismatches and
// error records). The hardware-path issues replace them; they touch no
// card, and the checks claim nothing, so the interrupt path takes its own
// failure handling. Also here until the media operations record carries
// them: the board-monitor alert and the power-alert latch that two
// adapter events reach (media issues).
#pragma once

#include <stdint.h>

struct kelvane_request;
struct vortel_channel;

// Prints the request as the request printer does.
void kelvane_request_dump(const kelvane_request *req, const char *prefix);
// Prints the reason as an error line (no registers are read) and counts the
// dump, so that a failure with a dump can be told from a quiet one (whose
// line reads the same) until the real dump prints the registers.
void kelvane_dump_registers(vortel_channel *ch, const char *reason);
// Register dumps since the last reset (module-wide).
uint32_t standin_register_dumps(void);
void standin_register_dumps_reset(void);

// ECC checkbytes record (always: no request claims it).
void kelvane_ecc_event_lookup(vortel_channel *ch, const uint8_t *record);
// Depacketizer failure record of `tag`: 1 when a request claimed it (never).
int kelvane_magic_mismatch_check(vortel_channel *ch, uint32_t tag, const uint32_t record[4]);
// Command failure record of a bank: 1 when a request claimed it (never).
int kelvane_error_record_apply(vortel_channel *ch, uint32_t bank, const uint32_t *bitmap, const uint32_t *record);
