// Reclaim of an erase block without valid data: out of the log, erased
// between two erase notes, taken by the LEB map, its erase-count note
// written, and back into the free pool (or retired when the LEB map no
// longer counts it usable).
#pragma once

#include <stdint.h>

struct vlx_log;
struct vlx_leb_state;

// Status a die gets before the erase when its plane had errors pending,
// and after an erase that reported it failed (unless already higher).
inline constexpr uint8_t VLX_DIE_MARK_PENDING = 0xC0;
inline constexpr uint8_t VLX_DIE_MARK_ERASE_FAILED = 0x90;

// 0 after a reclaim that returned the block to the pool or retired it; a
// negative errno when it stopped (a failed admin note or erase request
// also failed the log).
int vlx_leb_reclaim(vlx_log *log, uint16_t eb);

// The functional-state transition (count allowed old states follow): 1
// when made.
int vlx_leb_transition_func(vlx_leb_state *s, vlx_log *log, int32_t new_state, int count, ...);
