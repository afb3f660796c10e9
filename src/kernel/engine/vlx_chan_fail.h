// Failing a channel, holding failures back while the channel is configured,
// restarting a failed channel, and the channel-wide power-cut switches.
#pragma once

#include <stdint.h>

#include "engine/kelvane_regs.h"

struct vortel_channel;

inline constexpr int VORTEL_ECHANNEL_FAILED = -1030;

void kelvane_channel_fail(vortel_channel *ch, int dump);
int kelvane_channel_fail_quiet(vortel_channel *ch);
// At pipeline start: ends the holding of failures and answers -1030 when one
// was held (dumping the registers when it asked for that), else 0.
int kelvane_channel_take_queued_failure(vortel_channel *ch);
int kelvane_channel_restart(vortel_channel *ch);

void kelvane_powercut_detect_off(vortel_channel *ch);
void kelvane_powercut_detect_enable(vortel_channel *ch);
void kelvane_simulate_power_cut(vortel_channel *ch);
// The card can no longer hold up what it buffered over a power cut (its
// hold-up capacitor read discharged): the channel stops counting on its
// power-cut flush, and its flushes program what the card buffers.
void kelvane_powercut_flush_lost(vortel_channel *ch);
int kelvane_get_capability_flags(vortel_channel *ch, uint8_t *has_powercut_level, uint8_t *powercut_flush);
