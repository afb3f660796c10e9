// The LEB map's surroundings for its fuzz target and the seed writer: the
// simulated host with the driver's memory and the map tests' small channel
// (six erase blocks of eight pages, two banks of eight pads) over NAND held
// in memory. A media image is a list of pages, each "erase block, page,
// length (two bytes), bytes".
#pragma once

#include <cstdint>
#include <string>

#include "media/tests/ebmap_memory.h"

namespace ebmap_rig {

constexpr size_t kChunkHeader = 4;

inline const vlx_ebmap_rec *lookup(vortel_channel *ch, uint16_t eb, uint32_t *status) {
  return vlx_ebmap_ops_lookup(ch, eb, status);
}

// What the map tests' environment and fixture set up, once.
inline bool start(MemNand *nand) {
  vmk_sim_host_config cfg;
  vmk_sim_host_config_defaults(&cfg);
  cfg.clock_mode = VMK_SIM_CLOCK_MANUAL;
  // The log's records carry the time of day: a fixed one makes the seeds
  // the same from run to run.
  cfg.wall_base_s = 1767225600;
  if (vmk_sim_host_start(&cfg) != VMK_OK) return false;
  vmk_sim_mem_reset(1);
  vmk_HeapID heap = VMK_INVALID_HEAP_ID;
  if (vmk_HeapCreate("vmklnx_nubrim_mzl", 102400, 256u << 20, VMK_MEM_TYPE_ANY, VMK_MEMPOOL_INVALID, &heap) !=
      VMK_OK)
    return false;
  vmklnx_nubrim_mzl_HeapID = heap;
  if (ivlx_init_vmalloc() != 0) return false;
  g_nand = nand;
  vlx_module_params_reset();
  static kelvane_media_ops ops{};
  ops.ebmap_lookup = lookup;
  kelvane_set_media_ops(&ops);
  return true;
}

inline std::string image_of(const MemNand &nand) {
  std::string out;
  for (const auto &[where, bytes] : nand.pages) {
    size_t len = bytes.size();
    while (len > 0 && bytes[len - 1] == 0xff) --len;
    out += char(where.first);
    out += char(where.second);
    out += char(len & 0xff);
    out += char(len >> 8);
    out.append(reinterpret_cast<const char *>(bytes.data()), len);
  }
  return out;
}

}  // namespace ebmap_rig
