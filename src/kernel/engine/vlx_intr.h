// Interrupts and the event ring: the card's events (completions, failure
// records, bit-error reports, adapter-wide faults) drained for one channel
// from its interrupt, from the worker and from configuration.
#pragma once

#include <stdint.h>

#include "engine/vlx_backhalf.h"

// Interrupt entry of one pipeline: 1 when it handled events, else 0.
int kelvane_intr_fast_pipeline(int irq, vortel_channel *ch);
// Drains the event ring: 1 when events were consumed (or another pass runs).
int kelvane_error_interrupt(vortel_channel *ch);
// The same for a poller that counts its turns: a pass running elsewhere is
// waited for, then the ring is drained here. A turn spent while another
// context held the ring would be no look at the ring at all, and a poll
// whose turns cost the clock little (a delay on a hand-run clock) would
// give up while that context, preempted, still held the completion.
int kelvane_error_interrupt_poll(vortel_channel *ch);
// Waits (1 s of host clock at most) for the record that follows the current
// event and copies it: 0, -5 (a word where the terminator should be) or -11.
int kelvane_event_record_read(vortel_channel *ch, void *dst, uint32_t bytes);
// Applies one RBER report (sequence word, then 16-bit pairs per lane).
void kelvane_bitflip_intr_fast(vortel_channel *ch, const uint32_t *record);
// One adapter-wide event on one pipeline.
void kelvane_adapter_event(vortel_channel *ch, uint32_t word);
// Entries of an RBER record for n pads in use.
uint32_t kelvane_rber_record_entries(uint32_t pads);

// The event-ring entry at the consumer (KELVANE_INTR_IDLE when nothing waits).
uint32_t kelvane_intr_status(vortel_channel *ch);
void kelvane_intr_disable(vortel_channel *ch);
void kelvane_intr_hold(vortel_channel *ch);
void kelvane_reset_completion_index(vortel_channel *ch);
uint32_t kelvane_intr_pending(vortel_channel *ch);
void kelvane_intr_status_clear(vortel_channel *ch);
