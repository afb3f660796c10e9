// TEMPORARY exclusive-use stand-ins (see exclusive_lock.h).
#include "standins/exclusive_lock.h"

// Counts each enter and exit in one shared record, then calls the matching hook if set. The count
// goes up first, so a hook sees its own call included.
struct kelvane_exclusive_lock_script kelvane_exclusive_lock_script = {nullptr, nullptr, 0, 0};

void kelvane_exclusive_lock_enter(struct vortel_channel *ch) {
  kelvane_exclusive_lock_script.enters++;
  if (kelvane_exclusive_lock_script.enter) kelvane_exclusive_lock_script.enter(ch);
}

void kelvane_exclusive_lock_exit(struct vortel_channel *ch) {
  kelvane_exclusive_lock_script.exits++;
  if (kelvane_exclusive_lock_script.exit) kelvane_exclusive_lock_script.exit(ch);
}
