// Register access: 32- and 64-bit words of a mapped BAR, addressed by the
// kernel virtual address the mapping gave.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kvlx_barrier.h"

// The platform's register accessors.
uint32_t readl(const volatile void *addr);
uint64_t readq(const volatile void *addr);
void writel(uint32_t value, volatile void *addr);
void writeq(uint64_t value, volatile void *addr);

static inline uint32_t kvlx_csr_read_direct(const volatile void *addr) { return readl(addr); }
static inline uint64_t kvlx_csr_read_direct_64(const volatile void *addr) { return readq(addr); }
// Store, then a full barrier: later memory accesses are ordered after it.
static inline void kvlx_csr_write(uint32_t value, volatile void *addr) {
  writel(value, addr);
  kvlx_barrier_full();
}
static inline void kvlx_csr_write_64(uint64_t value, volatile void *addr) {
  writeq(value, addr);
  kvlx_barrier_full();
}
static inline void kvlx_csr_write_nobarrier(uint32_t value, volatile void *addr) {
  writel(value, addr);
}

// Uncached mapping of a physical range, or null.
void *kvlx_ioremap_nocache(uint64_t phys, size_t len);
void kvlx_iounmap(void *mapping);
