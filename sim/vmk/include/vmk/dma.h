// Simulated DMA: bus addresses, the registry of live streaming mappings and
// coherent buffers, and device-side access to host memory by bus address.
//
// Bus addresses are not machine addresses: every mapping gets a fresh range
// of the bus address space that is never handed out again, so an access
// through a stale address is always caught. Device models (the card) reach
// host memory only through vmk_sim_dma_read / vmk_sim_dma_write, which check
// the whole access against one live mapping or coherent buffer and its
// direction; anything else is logged ("vmk dma: ...") and counted.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vmk/mem.h"

struct pci_dev;  // the PCI function a mapping is made for (may be null)

typedef uint64_t dma_addr_t;

// Direction of a streaming mapping.
enum {
  DMA_BIDIRECTIONAL = 0,
  DMA_TO_DEVICE = 1,    // the device reads memory
  DMA_FROM_DEVICE = 2,  // the device writes memory
};

// Maps `size` bytes starting `offset` bytes into machine page `page` (the
// range may run on into the following machine pages). Returns the bus
// address, or 0 on failure (see dma_mapping_error).
dma_addr_t dma_map_page(struct pci_dev *dev, vmk_MPN page, size_t offset, size_t size, int direction);
// Releases a mapping by its bus address. Unknown addresses, double releases
// and size or direction mismatches are logged and counted as violations.
void dma_unmap_page(struct pci_dev *dev, dma_addr_t addr, size_t size, int direction);
// Nonzero for the failure value of dma_map_page.
int dma_mapping_error(struct pci_dev *dev, dma_addr_t addr);

// Zeroed, physically contiguous memory that CPU and device see alike, from
// the host's root pool. Null on failure.
void *dma_alloc_coherent(struct pci_dev *dev, size_t size, dma_addr_t *handle, unsigned flags);
// Releasing anything but a live coherent buffer (by both addresses) is a
// violation.
void dma_free_coherent(struct pci_dev *dev, size_t size, void *cpu_addr, dma_addr_t handle);

// ---------------------------------------------------------------------------
// Device side and test control.

// Device reads `len` bytes of host memory at bus address `bus`; 0, or -14
// (nothing copied) when the range is not inside one live mapping or coherent
// buffer, or the mapping is for the other direction.
int vmk_sim_dma_read(dma_addr_t bus, void *dst, size_t len);
// Device writes host memory; the same checks.
int vmk_sim_dma_write(dma_addr_t bus, const void *src, size_t len);

// Violations since the last reset (bad device accesses and bad releases).
uint64_t vmk_sim_dma_violations(void);
// Live streaming mappings and coherent buffers.
size_t vmk_sim_dma_live_mappings(void);
size_t vmk_sim_dma_live_coherent(void);
// Whether a bus address lies inside a live mapping or coherent buffer.
int vmk_sim_dma_is_live(dma_addr_t bus);

enum vmk_sim_dma_fault {
  VMK_SIM_DMA_FAULT_MAP,       // dma_map_page fails
  VMK_SIM_DMA_FAULT_COHERENT,  // dma_alloc_coherent fails
  VMK_SIM_DMA_FAULT_COUNT_,
};
// After `skip` further calls succeed, the next `count` fail (-1: all).
void vmk_sim_dma_inject(enum vmk_sim_dma_fault which, int skip, int count);
// Clears faults and counters; with forget_all also drops every live entry
// (coherent memory is returned to the root pool).
void vmk_sim_dma_reset(int forget_all);
