// Scatter-gather lists and DMA maps.
//
// A list is filled with page pieces, mapped for DMA in one direction, sliced
// into DMA maps for single hardware commands and unmapped when the transfer
// is done. The card's DMA needs 8-byte aligned addresses, so every piece
// that starts elsewhere is carried through a bounce page of its own; the
// bounce page stays with its vector until the list is reset or destroyed.
#define KVLX_ASSERT_FILE "kscatter"
// The check of kvlx_sgl_map_bytes reports a fixed line: the line is how
// support tooling and field reports name this failure, so it must not move
// whenever this file is edited.
#define KSCATTER_PAGE_ASSERT_LINE 168

#include <string.h>

#include "platform/kvlx_log.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_vmalloc.h"
#include "vmk/dma.h"

namespace {


uint8_t *page_bytes(kvlx_page_t page, uint32_t offset) {
  return static_cast<uint8_t *>(kvlx_page_address(page)) + offset;
}

// Appends one piece of one page. 0, -22 (list full, piece too long) or -12
// (no bounce page).
int add_piece(kvlx_sgl *sgl, kvlx_page_t page, uint32_t offset, uint32_t length) {
  if (sgl->num_vecs >= sgl->max_vecs) return -22;
  if (offset >= KVLX_PAGE_SIZE || length > KVLX_PAGE_SIZE - offset) return -22;
  kvlx_sgl_vec *v = &sgl->vecs[sgl->num_vecs];
  memset(v, 0, sizeof(*v));
  if ((offset & 7) == 0) {
    v->page = page;
    v->offset = offset;
  } else {
    kvlx_page_t bounce = kvlx_alloc_0_page(KVLX_ALLOC_WAIT);
    if (bounce == 0) return -12;
    v->page = bounce;
    v->offset = 0;
    v->bounce_src_page = page;
    v->bounce_src_offset = offset;
    v->flags = KVLX_SGV_BOUNCE;
  }
  v->length = length;
  ++sgl->num_vecs;
  sgl->length += length;
  return 0;
}

int dma_dir(uint32_t direction) { return direction == KVLX_DMA_FROM_DEVICE ? DMA_FROM_DEVICE : DMA_TO_DEVICE; }

// Releases every mapping the driver made. Bounced data is copied back to its
// source only after a completed transfer from the device (copy_back).
void release_mappings(kvlx_sgl *sgl, bool copy_back) {
  for (uint32_t i = 0; i < sgl->num_vecs; ++i) {
    kvlx_sgl_vec *v = &sgl->vecs[i];
    // Platform-made mappings belong to the platform; keep their addresses.
    if (v->bus_addr == 0 || (v->flags & KVLX_SGV_PREMAPPED) != 0) continue;
    dma_unmap_page(sgl->dev, v->bus_addr, v->length, dma_dir(sgl->direction));
    v->bus_addr = 0;
    if ((v->flags & KVLX_SGV_BOUNCE) != 0 && copy_back && sgl->direction == KVLX_DMA_FROM_DEVICE)
      memcpy(page_bytes(v->bounce_src_page, v->bounce_src_offset), page_bytes(v->page, 0), v->length);
  }
  sgl->num_mapped = 0;
  sgl->direction = KVLX_DMA_TO_DEVICE;
}

void drop_vectors(kvlx_sgl *sgl) {
  for (uint32_t i = 0; i < sgl->num_vecs; ++i)
    if ((sgl->vecs[i].flags & KVLX_SGV_BOUNCE) != 0) kvlx_free_page(sgl->vecs[i].page);
  sgl->num_vecs = 0;
  sgl->length = 0;
}

}  // namespace

size_t kvlx_sgl_bytes(uint32_t nvecs) { return sizeof(kvlx_sgl) + (size_t)nvecs * sizeof(kvlx_sgl_vec); }

int kvlx_sgl_alloc_nvec(struct pci_dev *dev, int node, kvlx_sgl **out, uint32_t nvecs) {
  (void)node;
  if (out == nullptr) return -22;
  auto *sgl = static_cast<kvlx_sgl *>(kvlx_vmalloc(kvlx_sgl_bytes(nvecs)));
  if (sgl == nullptr) return -12;
  // The header only: a vector is cleared when a piece is added to it, and
  // nothing reads past the vectors in use. A request's list has room for
  // the channel's largest transfer (over 32 000 vectors), and clearing
  // them all made every context of the pool touch a megabyte and more.
  memset(sgl, 0, sizeof(kvlx_sgl));
  sgl->max_vecs = nvecs;
  sgl->dev = dev;
  sgl->direction = KVLX_DMA_TO_DEVICE;
  *out = sgl;
  return 0;
}

void kvlx_sgl_destroy(kvlx_sgl *sgl) {
  if (sgl == nullptr) return;
  if (sgl->num_mapped != 0) kvlx_sgl_dma_unmap(sgl);
  drop_vectors(sgl);
  kvlx_vfree(sgl, kvlx_sgl_bytes(sgl->max_vecs));
}

void kvlx_sgl_reset(kvlx_sgl *sgl) {
  if (sgl->num_mapped != 0) kvlx_sgl_dma_unmap(sgl);
  drop_vectors(sgl);
}

uint32_t kvlx_sgl_size(const kvlx_sgl *sgl) { return sgl->length; }

int kvlx_sgl_map_bytes(kvlx_sgl *sgl, const void *addr, uint32_t length) {
  const uint8_t *p = static_cast<const uint8_t *>(addr);
  while (length > 0) {
    if (sgl->num_vecs >= sgl->max_vecs) return -12;
    kvlx_page_t page = kvlx_page_from_virt(p);
    if (page == 0) {
      __kassert_fail("page != NULL", KVLX_ASSERT_FILE, KSCATTER_PAGE_ASSERT_LINE, __func__, 0, 0);
      // With assertions made non-fatal we come back here and the caller
      // carries on; it must do so with an error, not with a vector of page 0,
      // which the card would read or write as real memory.
      return -22;
    }
    uint32_t offset = (uint32_t)((uintptr_t)p & (KVLX_PAGE_SIZE - 1));
    uint32_t n = KVLX_PAGE_SIZE - offset;
    if (n > length) n = length;
    int rc = add_piece(sgl, page, offset, n);
    if (rc != 0) return rc;
    p += n;
    length -= n;
  }
  return 0;
}

int kvlx_sgl_map_page(kvlx_sgl *sgl, kvlx_page_t page, uint32_t offset, uint32_t length) {
  return add_piece(sgl, page, offset, length);
}

int kvlx_sgl_map_scatter(kvlx_sgl *sgl, const kvlx_scatter *sc, uint32_t count) {
  if (count > sgl->max_vecs - sgl->num_vecs) return -22;
  for (uint32_t i = 0; i < count; ++i) {
    kvlx_sgl_vec *v = &sgl->vecs[sgl->num_vecs++];
    memset(v, 0, sizeof(*v));
    v->length = sc->elems[i].length;
    v->bus_addr = sc->io_addrs[i];
    v->flags = KVLX_SGV_PREMAPPED;
    sgl->length += v->length;
  }
  return 0;
}

int kvlx_sgl_dma_map(kvlx_sgl *sgl, kvlx_dma_map *map, int direction) {
  sgl->direction = direction == KVLX_DMA_FROM_DEVICE ? KVLX_DMA_FROM_DEVICE : KVLX_DMA_TO_DEVICE;
  for (uint32_t i = 0; i < sgl->num_vecs; ++i) {
    kvlx_sgl_vec *v = &sgl->vecs[i];
    if ((v->flags & KVLX_SGV_PREMAPPED) == 0) {
      if ((v->flags & KVLX_SGV_BOUNCE) != 0 && sgl->direction == KVLX_DMA_TO_DEVICE)
        memcpy(page_bytes(v->page, 0), page_bytes(v->bounce_src_page, v->bounce_src_offset), v->length);
      dma_addr_t bus = dma_map_page(sgl->dev, v->page, v->offset, v->length, dma_dir(sgl->direction));
      if (dma_mapping_error(sgl->dev, bus)) {
        release_mappings(sgl, false);
        return -22;
      }
      v->bus_addr = bus;
    } else if (v->bus_addr == 0) {
      release_mappings(sgl, false);
      return -22;
    }
    ++sgl->num_mapped;
  }
  if (map != nullptr) {
    map->offset = 0;
    map->length = sgl->length;
    map->count = sgl->num_mapped;
    map->skip = 0;
    map->cut = 0;
    map->first = sgl->num_vecs ? &sgl->vecs[0] : nullptr;
    map->last = sgl->num_vecs ? &sgl->vecs[sgl->num_vecs - 1] : nullptr;
  }
  return (int)sgl->num_mapped;
}

int kvlx_sgl_dma_unmap(kvlx_sgl *sgl) {
  release_mappings(sgl, true);
  return 0;
}

int kvlx_sgl_dma_slice(kvlx_sgl *sgl, kvlx_dma_map *map, uint32_t offset, uint32_t length) {
  uint32_t i = 0;
  uint32_t off = offset;
  while (i < sgl->num_mapped && off >= sgl->vecs[i].length) {
    off -= sgl->vecs[i].length;
    ++i;
  }
  if (i >= sgl->num_mapped) return -22;
  uint32_t count = 1;
  uint64_t acc = sgl->vecs[i].length - off;
  map->first = &sgl->vecs[i];
  map->skip = off;
  while (acc < length) {
    if (++i >= sgl->num_mapped) return -22;  // the range runs past the list
    acc += sgl->vecs[i].length;
    ++count;
  }
  map->last = &sgl->vecs[i];
  map->cut = (uint32_t)(acc - length);
  map->count = count;
  map->offset = offset;
  map->length = length;
  return 0;
}

kvlx_dma_map *kvlx_dma_map_alloc(int mode) {
  void *p = mode != 0 ? kvlx_malloc(sizeof(kvlx_dma_map)) : kvlx_malloc_atomic(sizeof(kvlx_dma_map));
  if (p != nullptr) memset(p, 0, sizeof(kvlx_dma_map));
  return static_cast<kvlx_dma_map *>(p);
}

void kvlx_dma_map_free(kvlx_dma_map *map) {
  if (map != nullptr) kvlx_free(map, sizeof(*map));
}

uint32_t kvlx_dma_map_nvecs(const kvlx_dma_map *map) { return map->count; }

kvlx_sgl_vec *kvlx_dma_map_first(const kvlx_dma_map *map, kvlx_dma_seg *seg) {
  kvlx_sgl_vec *v = map->first;
  if (v == nullptr) return nullptr;
  seg->bus_addr = v->bus_addr + map->skip;
  seg->length = v->length - map->skip;
  if (v == map->last) seg->length -= map->cut;
  return v;
}

kvlx_sgl_vec *kvlx_dma_map_next(const kvlx_dma_map *map, kvlx_sgl_vec *vec, kvlx_dma_seg *seg) {
  if (vec == nullptr || vec == map->last) return nullptr;
  kvlx_sgl_vec *v = vec + 1;
  seg->bus_addr = v->bus_addr;
  seg->length = v->length;
  if (v == map->last) seg->length -= map->cut;
  return v;
}

void kvlx_sgl_dump(const kvlx_sgl *sgl, const kvlx_dma_map *map, const char *label, int dump_data) {
  kvlx_print("<6>vlxinf %s sglist %p num %u max %u size %u\n", label, (const void *)sgl, sgl->num_vecs,
             sgl->max_vecs, sgl->length);
  if (map != nullptr)
    kvlx_print("<6>vlxinf %s map %p offset %u size %u count %u\n", label, (const void *)map, map->offset,
               map->length, map->count);
  for (uint32_t i = 0; i < sgl->num_vecs; ++i) {
    const kvlx_sgl_vec *v = &sgl->vecs[i];
    void *vaddr = v->page != 0 ? kvlx_page_address(v->page) : nullptr;
    kvlx_print("<6>vlxinf %s        mvec %d: vaddr: %p offset: %u size: %d paddr: %p\n", label, (int)i, vaddr,
               v->offset, (int)v->length, (void *)(uintptr_t)v->bus_addr);
    if (map != nullptr && v == map->first) kvlx_print("<6>vlxinf %s        map first skip %u\n", label, map->skip);
    if (map != nullptr && v == map->last) kvlx_print("<6>vlxinf %s        map last trunc %u\n", label, map->cut);
    if (!dump_data || vaddr == nullptr) continue;
    const uint8_t *bytes = static_cast<const uint8_t *>(vaddr) + v->offset;
    for (uint32_t row = 0; row < v->length; row += 16) {
      char line[8 + 16 * 3 + 1];
      int n = 0;
      n += vmk_Snprintf(line + n, sizeof(line) - n, "\n%04d:", (int)row);
      for (uint32_t j = row; j < v->length && j < row + 16; ++j)
        n += vmk_Snprintf(line + n, sizeof(line) - n, " %02x", bytes[j]);
      kvlx_print("%s", line);
    }
    kvlx_print("\n");
  }
}
