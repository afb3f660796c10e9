// Scatter-gather lists of page pieces and the DMA maps that describe the
// bytes one hardware command moves.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/kvlx_mem.h"

// Vector flags.
#define KVLX_SGV_BOUNCE 0x1u  // carried through a bounce page
#define KVLX_SGV_PREMAPPED 0x2u  // arrived mapped by the platform

// Mapping directions.
#define KVLX_DMA_TO_DEVICE 0    // the device reads memory (a card write)
#define KVLX_DMA_FROM_DEVICE 1  // the device writes memory (a card read)

struct kvlx_sgl_vec {
  // The page the device sees: the bounce page of a bounced piece, 0 for a
  // platform-mapped element.
  uint64_t page;
  uint32_t offset;  // in the page
  uint32_t length;
  uint64_t bus_addr;  // 0 when not mapped
  // The caller's page and offset of a bounced piece: copied into the bounce
  // page before a write to the card, back into it after a read.
  uint64_t bounce_src_page;
  uint32_t bounce_src_offset;
  uint32_t flags;
};

struct kvlx_sgl {
  uint32_t max_vecs;
  uint32_t num_vecs;
  uint32_t num_mapped;
  uint32_t length;
  struct pci_dev *dev;
  uint32_t direction;
  kvlx_sgl_vec vecs[];
};

struct kvlx_dma_map {
  uint32_t offset;
  uint32_t length;
  uint32_t count;
  uint32_t skip;  // bytes skipped in the first vector
  uint32_t cut;   // bytes cut from the last vector
  kvlx_sgl_vec *first;
  kvlx_sgl_vec *last;
};

struct kvlx_dma_seg {
  uint64_t bus_addr;
  uint32_t length;
};

// An element of a SCSI command's scatter list as the platform gives it.
struct kvlx_scatter_elem {
  uint32_t length;
};
struct kvlx_scatter {
  const kvlx_scatter_elem *elems;
  const uint64_t *io_addrs;  // bus address of each element
};

int kvlx_sgl_alloc_nvec(struct pci_dev *dev, int node, kvlx_sgl **out, uint32_t nvecs);
void kvlx_sgl_destroy(kvlx_sgl *sgl);
// Bytes of a list of `nvecs` vectors.
size_t kvlx_sgl_bytes(uint32_t nvecs);
void kvlx_sgl_reset(kvlx_sgl *sgl);
uint32_t kvlx_sgl_size(const kvlx_sgl *sgl);
int kvlx_sgl_map_bytes(kvlx_sgl *sgl, const void *addr, uint32_t length);
int kvlx_sgl_map_page(kvlx_sgl *sgl, kvlx_page_t page, uint32_t offset, uint32_t length);
int kvlx_sgl_map_scatter(kvlx_sgl *sgl, const kvlx_scatter *sc, uint32_t count);
int kvlx_sgl_dma_map(kvlx_sgl *sgl, kvlx_dma_map *map, int direction);
int kvlx_sgl_dma_unmap(kvlx_sgl *sgl);
int kvlx_sgl_dma_slice(kvlx_sgl *sgl, kvlx_dma_map *map, uint32_t offset, uint32_t length);
void kvlx_sgl_dump(const kvlx_sgl *sgl, const kvlx_dma_map *map, const char *label, int dump_data);

kvlx_dma_map *kvlx_dma_map_alloc(int mode);
void kvlx_dma_map_free(kvlx_dma_map *map);
uint32_t kvlx_dma_map_nvecs(const kvlx_dma_map *map);
kvlx_sgl_vec *kvlx_dma_map_first(const kvlx_dma_map *map, kvlx_dma_seg *seg);
kvlx_sgl_vec *kvlx_dma_map_next(const kvlx_dma_map *map, kvlx_sgl_vec *vec, kvlx_dma_seg *seg);
