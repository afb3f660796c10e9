// Adapter registry under the "vlx_throttle" mutex.
#include "media/vlx_throttle_registry.h"

#include "platform/kvlx_lock.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"

namespace {
struct vortel_mutex registry_lock;
struct vlx_throttle_entry *registry_head;
bool registry_ready;
}  // namespace

int vlx_throttle_registry_init(void) {
  vortel_mutex_init(&registry_lock, "vlx_throttle");
  registry_head = nullptr;
  registry_ready = true;
  return 0;
}

void vlx_throttle_registry_destroy(void) {
  if (!registry_ready) return;
  vortel_mutex_lock(&registry_lock);
  struct vlx_throttle_entry *e = registry_head;
  registry_head = nullptr;
  vortel_mutex_unlock(&registry_lock);
  while (e) {
    struct vlx_throttle_entry *next = e->next;
    kvlx_free(e, sizeof(*e));
    e = next;
  }
  vortel_mutex_destroy(&registry_lock);
  registry_ready = false;
}

struct vlx_throttle_entry *vlx_throttle_registry_find(uint64_t key) {
  for (struct vlx_throttle_entry *e = KVLX_LOAD_ACQUIRE(&registry_head); e; e = e->next)
    if (e->key == key) return e;
  return nullptr;
}

int vlx_throttle_registry_add(uint64_t key) {
  vortel_mutex_lock(&registry_lock);
  struct vlx_throttle_entry **link = &registry_head;
  for (; *link; link = &(*link)->next) {
    if ((*link)->key == key) {
      vortel_mutex_unlock(&registry_lock);
      return 1;
    }
  }
  auto *e = static_cast<struct vlx_throttle_entry *>(kvlx_malloc(sizeof(struct vlx_throttle_entry)));
  if (!e) {
    vortel_mutex_unlock(&registry_lock);
    return -1;
  }
  kvlx_memset(e, 0, sizeof(*e));
  e->key = key;
  e->word = -1;
  KVLX_STORE_RELEASE(link, e);
  vortel_mutex_unlock(&registry_lock);
  return 0;
}

int vlx_throttle_registry_get(uint64_t key, uint32_t *value) {
  struct vlx_throttle_entry *e = vlx_throttle_registry_find(key);
  if (!e) return -1;
  *value = e->power_level;
  return 0;
}

int vlx_throttle_registry_set(uint64_t key, uint32_t value) {
  struct vlx_throttle_entry *e = vlx_throttle_registry_find(key);
  if (!e) return -1;
  e->power_level = value;
  return 0;
}

uint32_t *vlx_throttle_registry_flag(uint64_t key) {
  struct vlx_throttle_entry *e = vlx_throttle_registry_find(key);
  return e ? &e->registered : nullptr;
}

int32_t *vlx_throttle_registry_word(uint64_t key) {
  struct vlx_throttle_entry *e = vlx_throttle_registry_find(key);
  return e ? &e->word : nullptr;
}
