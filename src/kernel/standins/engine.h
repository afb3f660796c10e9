// TEMPORARY stand-ins for engine Parts that are not built yet: the
// read-completion checks the interrupt path
// hands its records to (read page walk, ECC events, magic mismatches and
// error records). The hardware-path issues replace them; they touch no
// card, and the checks claim nothing, so the interrupt path takes its own
// failure handling. Also here until the media operations record carries
// them: the board-monitor alert and the power-alert latch that two
// adapter events reach (media issues).
#pragma once

#include <stdint.h>

struct vortel_channel;

// ECC checkbytes record (always: no request claims it).
void kelvane_ecc_event_lookup(vortel_channel *ch, const uint8_t *record);
// Depacketizer failure record of `tag`: 1 when a request claimed it (never).
int kelvane_magic_mismatch_check(vortel_channel *ch, uint32_t tag, const uint32_t record[4]);
// Command failure record of a bank: 1 when a request claimed it (never).
int kelvane_error_record_apply(vortel_channel *ch, uint32_t bank, const uint32_t *bitmap, const uint32_t *record);
// Board-monitor alert event and the power-alert latch (nothing happens).
void kelvane_board_alert(vortel_channel *ch, uint32_t word);
void kelvane_power_alert_latch(vortel_channel *ch);
