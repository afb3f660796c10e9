// Range-tree node blocks, as a checkpoint read them from the media, through
// the tree's load from the metadata-block cache (root record, node headers, child references, block bounds). A load
// that refuses leaves the blocks as they were; a tree that loads is walked
// whole by its enumeration (runs in ascending order, none overlapping, each
// 1 to 64 sectors), saved, loaded again into a fresh context and must hand
// out the same runs; then it takes an update over its whole range.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "lrbtree_rig.h"

namespace {

lrbtree_rig::rig g_rig;

struct run {
  uint64_t first, len, addr;
  bool operator==(const run &o) const { return first == o.first && len == o.len && addr == o.addr; }
};

int collect(uint64_t first, uint64_t len, void *arg, uint64_t addr, lrbtree_record *) {
  auto *out = static_cast<std::vector<run> *>(arg);
  if (out->size() > 1000000) return -E2BIG;
  out->push_back({first, len, addr});
  return 0;
}
const lrbtree_enum_ops k_collect = {collect, nullptr, nullptr};

// The blocks the input puts into the cache, as they went in: a block holds
// the bytes of its last chunk and zeros after them. The spans point into the
// input, which stays as it is while it runs.
struct block_span {
  bool put = false;
  const uint8_t *bytes = nullptr;
  size_t len = 0;
};
struct input_blocks {
  block_span by_selector[256];
};

// The first kMaxChunks chunks are read: a tree has a chunk a block, while a
// mutated input's runs of zeros read as thousands of empty chunks for the
// root record, each a lookup in the cache (putting them all would take half
// of the run's time). Only the bytes past a chunk are cleared.
constexpr unsigned kMaxChunks = 512;

input_blocks put_blocks(const uint8_t *data, size_t size) {
  input_blocks in;
  size_t at = 0;
  for (unsigned chunks = 0; chunks < kMaxChunks && at + lrbtree_rig::kChunkHeader <= size; ++chunks) {
    const uint8_t selector = data[at];
    const uint64_t number = lrbtree_rig::block_of(selector);
    size_t len = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
    at += lrbtree_rig::kChunkHeader;
    if (len > size - at) len = size - at;
    if (len > VLX_MBLK_SIZE) len = VLX_MBLK_SIZE;
    vlx_mblk *b = nullptr;
    if (vlx_mblk_get(&b, &g_rig.cache, number, VLX_MBLK_LOOKUP_OR_CREATE) == 0) {
      auto *d = static_cast<uint8_t *>(vlx_mblk_data(b));
      std::memcpy(d, data + at, len);
      std::memset(d + len, 0, VLX_MBLK_SIZE - len);
      vlx_mblk_put(&g_rig.cache, b);
      in.by_selector[selector] = {true, data + at, len};
    }
    at += len;
  }
  return in;
}

bool unchanged(const input_blocks &in) {
  static const uint8_t zeros[VLX_MBLK_SIZE] = {};
  for (unsigned selector = 0; selector < 256; ++selector) {
    const block_span &sp = in.by_selector[selector];
    if (!sp.put) continue;
    vlx_mblk *b = nullptr;
    if (vlx_mblk_get(&b, &g_rig.cache, lrbtree_rig::block_of(uint8_t(selector)), VLX_MBLK_LOOKUP) != 0) return false;
    const auto *d = static_cast<const uint8_t *>(vlx_mblk_data(b));
    const bool same = (sp.len == 0 || std::memcmp(d, sp.bytes, sp.len) == 0) &&
                      std::memcmp(d + sp.len, zeros, VLX_MBLK_SIZE - sp.len) == 0;
    vlx_mblk_put(&g_rig.cache, b);
    if (!same) return false;
  }
  return true;
}

std::vector<run> runs_of(lrbtree *t, int *rc) {
  std::vector<run> out;
  *rc = lrbtree_enumerate(t, 0, 1ull << 32, &k_collect, &out, LRBTREE_ENUM_MERGE);
  return out;
}

void check_runs(const std::vector<run> &runs) {
  uint64_t end = 0;
  for (const run &r : runs) {
    VLX_FUZZ_CHECK(r.len >= 1);
    VLX_FUZZ_CHECK(r.first >= end);
    end = r.first + r.len;
    VLX_FUZZ_CHECK(end <= 1ull << 32);
  }
}

// What the driver holds between inputs: the heap's blocks and the host's
// pages in use (the cache's page pool keeps its spare pages from the first
// block on; the block objects' cache keeps the pages of the most objects an
// input took at once, which is not counted). Every input, refused or loaded,
// comes back to it exactly.
struct held {
  size_t blocks;
  uint64_t pages;
  bool operator==(const held &o) const { return blocks == o.blocks && pages == o.pages; }
};
held held_now() {
  return {vmk_sim_mem_heap_blocks(g_rig.heap), vmk_sim_mem_pages_in_use() - vlx_mblk_object_pages()};
}
held g_held;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  VLX_FUZZ_CHECK(lrbtree_rig::start(&g_rig));
  VLX_FUZZ_CHECK(lrbtree_rig::open_cache(&g_rig) == 0);
  // One block taken and given back fills the page pool's spares.
  vlx_mblk *b = nullptr;
  VLX_FUZZ_CHECK(vlx_mblk_get(&b, &g_rig.cache, lrbtree_rig::kRootRec, VLX_MBLK_LOOKUP_OR_CREATE) == 0);
  vlx_mblk_put(&g_rig.cache, b);
  vlx_mblk_release_all(&g_rig.cache);
  vmk_sim_log_clear();
  g_held = held_now();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const input_blocks blocks = put_blocks(data, size);
  lrbtree *t = nullptr;
  VLX_FUZZ_CHECK(lrbtree_context_create(&t, &g_rig.host, 32, 0, 0) == 0);
  if (lrbtree_load_media(t, lrbtree_rig::kRootRec) != 0) {
    VLX_FUZZ_CHECK(t->stats == nullptr && t->root == nullptr && t->depth == -1);
    VLX_FUZZ_CHECK(unchanged(blocks));
  } else {
    int rc = 0;
    const std::vector<run> first = runs_of(t, &rc);
    if (rc == 0) check_runs(first);
    VLX_FUZZ_CHECK(lrbtree_save(t) == 0);
    lrbtree_context_free(t);
    t = nullptr;
    VLX_FUZZ_CHECK(lrbtree_context_create(&t, &g_rig.host, 32, 0, 0) == 0);
    VLX_FUZZ_CHECK(lrbtree_load_media(t, lrbtree_rig::kRootRec) == 0);
    int rc2 = 0;
    const std::vector<run> second = runs_of(t, &rc2);
    VLX_FUZZ_CHECK(rc2 == rc);
    VLX_FUZZ_CHECK(second == first);
    lrbtree_update(t, 0, 4096, lrbtree_rig::addr(3, 0), LRBTREE_LIMIT_ALL, nullptr, nullptr);
  }
  lrbtree_context_free(t);
  // One cache for every run (making one costs far more than a run): the
  // next input starts from an empty one.
  vlx_mblk_release_all(&g_rig.cache);
  // The driver's own allocations are not the sanitizer's to see: every
  // block the run took is gone.
  VLX_FUZZ_CHECK(g_rig.cache.count == 0);
  vmk_sim_log_clear();
  VLX_FUZZ_CHECK(held_now() == g_held);
  return 0;
}
