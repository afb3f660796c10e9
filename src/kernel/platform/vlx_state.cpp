// State words.
#include "platform/vlx_state.h"

void vlx_state_init(struct vlx_state *sw, int32_t initial, const char *name) {
  sw->state = initial;
  vortel_condvar_init(&sw->waiters, name);
  vortel_init_spin(&sw->lock, name);
}

void vlx_state_destroy(struct vlx_state *sw) {
  vortel_condvar_destroy(&sw->waiters);
  vortel_destroy_spin(&sw->lock);
}

// With a list, the result says whether the current state was allowed, not whether it changed: a
// word at 3 asked to go to 3 with 1 and 3 allowed returns 1. With count 0 or less, only a real
// change returns 1. The old state is stored even when the transition is refused.
int vlx_transition_state_va(struct vlx_state *sw, int32_t *old_state, int32_t new_state, int count,
                            va_list allowed) {
  vortel_spin_lock_irqsave(&sw->lock);
  int32_t cur = sw->state;
  if (old_state) *old_state = cur;
  int made = 0;
  if (count <= 0) {
    made = cur != new_state;
  } else {
    for (int i = 0; i < count; i++) {
      if (va_arg(allowed, int) == cur) made = 1;
    }
  }
  // Waiters are woken only by a real change. The store is atomic because vlx_state_not_in_one_of
  // reads the word without the lock.
  if (made && cur != new_state) {
    __atomic_store_n(&sw->state, new_state, __ATOMIC_RELEASE);
    vortel_condvar_broadcast(&sw->waiters);
  }
  vortel_spin_unlock_irqrestore(&sw->lock);
  return made;
}

int vlx_transition_state(struct vlx_state *sw, int32_t new_state, int count, ...) {
  va_list ap;
  va_start(ap, count);
  int r = vlx_transition_state_va(sw, nullptr, new_state, count, ap);
  va_end(ap);
  return r;
}

// Rows are tried in order until one lists the current state. A result of -1 ends the table, so no
// row can use it as its answer; a new_state of -1 keeps the state.
int vlx_state_transition(struct vlx_state *sw, const struct vlx_state_row *table, int (*fn)(int answer, void *arg),
                         void *arg) {
  vortel_spin_lock_irqsave(&sw->lock);
  int32_t cur = sw->state;
  int answer = -1;
  // The state is a bit index into a 32-bit mask; outside 0 to 31 the shift would be undefined, so
  // such a state matches no row.
  if (cur >= 0 && cur < 32) {
    for (const struct vlx_state_row *row = table; row->result != -1; row++) {
      if (row->allowed & (1u << cur)) {
        answer = row->result;
        if (row->new_state != -1 && row->new_state != cur) {
          __atomic_store_n(&sw->state, (int32_t)row->new_state, __ATOMIC_RELEASE);
          vortel_condvar_broadcast(&sw->waiters);
        }
        break;
      }
    }
  }
  // Runs under the lock, after any new state is stored, and also when no row matched (answer -1),
  // so fn must not take this lock itself.
  if (fn) answer = fn(answer, arg);
  vortel_spin_unlock_irqrestore(&sw->lock);
  return answer;
}

static int state_listed(int32_t value, int count, va_list ap) {
  int found = 0;
  for (int i = 0; i < count; i++) {
    if (va_arg(ap, int) == value) found = 1;
  }
  return found;
}

int vlx_state_in_one_of(struct vlx_state *sw, int count, ...) {
  vortel_spin_lock_irqsave(&sw->lock);
  va_list ap;
  va_start(ap, count);
  int r = state_listed(sw->state, count, ap);
  va_end(ap);
  vortel_spin_unlock_irqrestore(&sw->lock);
  return r;
}

// Takes no lock, so the answer may be out of date by the time the caller acts on it.
int vlx_state_not_in_one_of(const int32_t *value, int count, ...) {
  int32_t v = __atomic_load_n(value, __ATOMIC_RELAXED);
  va_list ap;
  va_start(ap, count);
  int r = state_listed(v, count, ap);
  va_end(ap);
  return r ? 0 : 1;
}

// Returns with the lock still held, so the state cannot move before the caller acts; the caller
// must release it.
void __vlx_wait_on_states(struct vlx_state *sw, int count, const char *names, ...) {
  vortel_spin_lock_irqsave(&sw->lock);
  for (;;) {
    // state_listed consumes the list, so each pass after a wake-up starts it afresh.
    va_list ap;
    va_start(ap, names);
    int hit = state_listed(sw->state, count, ap);
    va_end(ap);
    if (hit) return;
    vortel_condvar_wait(&sw->waiters, &sw->lock);
  }
}

void vlx_state_up(struct vlx_state *sw) {
  vortel_spin_lock_irqsave(&sw->lock);
  __atomic_store_n(&sw->state, sw->state + 1, __ATOMIC_RELEASE);
  vortel_condvar_broadcast(&sw->waiters);
  vortel_spin_unlock_irqrestore(&sw->lock);
}

void vlx_state_down(struct vlx_state *sw) {
  vortel_spin_lock_irqsave(&sw->lock);
  __atomic_store_n(&sw->state, sw->state - 1, __ATOMIC_RELEASE);
  vortel_condvar_broadcast(&sw->waiters);
  vortel_spin_unlock_irqrestore(&sw->lock);
}
