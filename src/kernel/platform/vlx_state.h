// State words: a small integer guarded by its own spin lock (always taken
// with the interrupt state saved) and paired with a condition variable.
// Changes go only through these operations; every change wakes all waiters.
// A change is a release store: readers outside the lock read the word with
// an acquire load.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "platform/kvlx_lock.h"

struct vlx_state {
  int32_t state;
  struct vortel_condvar waiters;
  struct vortel_spinlock lock;
};

// One row of a transition table; a table ends with a row whose result is -1.
struct vlx_state_row {
  uint32_t allowed;   // bit N set: the row applies in state N
  int16_t new_state;  // -1 leaves the state unchanged
  int16_t result;
};
static_assert(sizeof(struct vlx_state_row) == 8, "transition rows are 8 bytes");

#define VLX_STATE_BIT(s) (1u << (s))

void vlx_state_init(struct vlx_state *sw, int32_t initial, const char *name);
void vlx_state_destroy(struct vlx_state *sw);

// 1 when the transition was made (or the word already held the new state
// and its state was allowed), 0 when refused. With count 0 the transition is
// made only when the new state differs from the current one.
int vlx_transition_state(struct vlx_state *sw, int32_t new_state, int count, ...);
int vlx_transition_state_va(struct vlx_state *sw, int32_t *old_state, int32_t new_state, int count,
                            va_list allowed);

// The first row whose mask holds the current state decides; -1 when none.
// fn, when given, maps (answer, arg) to the result while the lock is held.
int vlx_state_transition(struct vlx_state *sw, const struct vlx_state_row *table, int (*fn)(int answer, void *arg),
                         void *arg);

int vlx_state_in_one_of(struct vlx_state *sw, int count, ...);
// Unlocked, advisory: 0 when *value equals one of the states, else 1.
int vlx_state_not_in_one_of(const int32_t *value, int count, ...);

// Returns once the word holds one of the states, with its lock held; the
// caller releases it with vortel_spin_unlock_irqrestore(&sw->lock).
void __vlx_wait_on_states(struct vlx_state *sw, int count, const char *names, ...);

#define VLX_STATE_NARGS_(...) VLX_STATE_NARGS_N_(__VA_ARGS__, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1)
#define VLX_STATE_NARGS_N_(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, n, ...) n

// Waits and keeps the lock.
#define vlx_wait_on_states_locked(sw, ...) \
  __vlx_wait_on_states((sw), VLX_STATE_NARGS_(__VA_ARGS__), #__VA_ARGS__, __VA_ARGS__)
// Waits and releases the lock at once.
#define vlx_wait_on_states(sw, ...)                  \
  do {                                               \
    vlx_wait_on_states_locked((sw), __VA_ARGS__);    \
    vortel_spin_unlock_irqrestore(&(sw)->lock);      \
  } while (0)

void vlx_state_up(struct vlx_state *sw);
void vlx_state_down(struct vlx_state *sw);
