// The range tree's surroundings for its fuzz target and the seed writer:
// the simulated host with the driver's memory, a metadata-block cache, and a
// log host over a plain chain of erase blocks. A tree's media form is a list
// of blocks, each "selector, length, bytes": selector 0 is the root record
// block, selector k the tree block block_low + k; bytes past the length
// read zero.
#pragma once

#include <cstdint>
#include <string>

#include "ftl/vlx_mblk.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"
#include "vlx-lrbtree/lrbtree.h"
#include "vmk/mem.h"
#include "vmk/sim.h"

namespace lrbtree_rig {

constexpr uint64_t kRootRec = 0xffffffffff6e30ull;
constexpr uint64_t kLow = 0xefffff00000000ull;
constexpr uint64_t kPpe = 1024;  // packets per erase block
constexpr uint64_t kEbs = 4096;
constexpr size_t kChunkHeader = 3;

inline uint64_t stride() { return kPpe + 1; }
inline uint64_t addr(uint64_t eb, uint64_t idx) { return eb * stride() + idx + 16; }
inline uint64_t advance(void *, uint64_t a, uint64_t k) {
  uint64_t eb = (a - 16) / stride(), p = (a - 16) % stride();
  if (p + k < kPpe) return a + k;
  uint64_t rem = k - (kPpe - p);
  ++eb;
  eb += rem / kPpe;
  rem %= kPpe;
  if (eb >= kEbs) return LRBTREE_ADDR_NONE;
  return eb * stride() + rem + 16;
}
inline uint64_t position(void *, uint64_t a) {
  uint64_t eb = (a - 16) / stride(), p = (a - 16) % stride();
  return (eb * 64) << 24 | p;
}
inline uint64_t block_of(uint8_t selector) { return selector == 0 ? kRootRec : kLow + selector; }

struct rig {
  vmk_HeapID heap = nullptr;
  vlx_memstat stats{};
  vlx_mblk_cache cache{};
  lrbtree_host host{};
};

// Starts the host once; returns false when it cannot.
inline bool start(rig *r) {
  vmk_sim_host_config cfg;
  vmk_sim_host_config_defaults(&cfg);
  cfg.clock_mode = VMK_SIM_CLOCK_MANUAL;
  if (vmk_sim_host_start(&cfg) != VMK_OK) return false;
  vmk_sim_mem_reset(1);
  if (vmk_HeapCreate("vmklnx_nubrim_mzl", 102400, 256u << 20, VMK_MEM_TYPE_ANY, VMK_MEMPOOL_INVALID, &r->heap) !=
      VMK_OK)
    return false;
  vmklnx_nubrim_mzl_HeapID = r->heap;
  if (ivlx_init_memory() != 0 || vlx_mblk_objects_init() != 0) return false;
  vlx_memstat_init(&r->stats);
  r->host.name = "vxc0";
  r->host.cache = &r->cache;
  r->host.stride = stride();
  r->host.advance = advance;
  r->host.position = position;
  r->host.arg = nullptr;
  return true;
}

inline int open_cache(rig *r) {
  r->cache = vlx_mblk_cache{};
  r->cache.name = "vxc0";
  r->cache.memstat = &r->stats;
  return vlx_mblk_cache_init(&r->cache);
}

}  // namespace lrbtree_rig
