// The driver-wide registry of adapters, keyed by the adapter key. Every
// controller of an adapter finds the same entry: the first to get there adds
// it. Entries are never removed before the registry is destroyed, so the
// lookups walk the list without the lock.
#pragma once

#include <stdint.h>

struct vlx_throttle_entry {  // 32 bytes
  uint32_t reserved;          // 0
  uint32_t registered;        // set to 1 by each controller's start
  uint64_t key;
  uint32_t power_level;       // shared power-throttle level
  int32_t word;               // -1 when made; the I2C mux owner word
  struct vlx_throttle_entry *next;
};
static_assert(sizeof(struct vlx_throttle_entry) == 32, "registry entry");

int vlx_throttle_registry_init(void);
void vlx_throttle_registry_destroy(void);
// 1 when the key was there, 0 when an entry was appended, -1 without memory.
int vlx_throttle_registry_add(uint64_t key);
int vlx_throttle_registry_get(uint64_t key, uint32_t *value);
int vlx_throttle_registry_set(uint64_t key, uint32_t value);
uint32_t *vlx_throttle_registry_flag(uint64_t key);
int32_t *vlx_throttle_registry_word(uint64_t key);
// The entry of a key, or null (for holding a pointer to it).
struct vlx_throttle_entry *vlx_throttle_registry_find(uint64_t key);
