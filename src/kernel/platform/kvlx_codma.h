// The coherent-DMA record of the compatibility layer, for the platform's own
// code and its tests. Probes of several cards may set masks at once: the
// semaphore (count one, with its own wait queue) keeps the mask and the heap
// choice of the record consistent.
#pragma once

#include <stdint.h>

#include "platform/kvlx_module.h"
#include "vmk/linux_compat.h"

struct vlx_codma_record {
  uint64_t mask;  // 0xFFFFFFFF at load
  void *heap;     // the module heap, or a heap of its own once the mask grew
  const char *name;
  int own_heap;
  struct semaphore sem;
  int ready;  // the semaphore is initialised (set by the early glue)
};
extern struct vlx_codma_record vmklnx_codma;
