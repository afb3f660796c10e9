// TEMPORARY stand-ins until the media operations record carries them: the
// board-monitor alert and the power-alert latch that two adapter events
// reach (the board-monitor issue replaces them).
#pragma once

#include <stdint.h>

struct vortel_channel;

// Board-monitor alert event and the power-alert latch (nothing happens).
void kelvane_board_alert(vortel_channel *ch, uint32_t word);
void kelvane_power_alert_latch(vortel_channel *ch);
