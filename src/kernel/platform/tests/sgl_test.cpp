// Scatter-gather lists: filling, bouncing of unaligned pieces, DMA mapping
// and unmapping through the host's registry, slicing and map iteration.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mem_fixture.h"
#include "platform/kvlx_sgl.h"
#include "platform/module_params.h"

namespace {

class Sgl : public DriverMemory {
 protected:
  void SetUp() override {
    DriverMemory::SetUp();
    ASSERT_EQ(0, kvlx_sgl_alloc_nvec(nullptr, 0, &sgl_, 8));
  }
  void TearDown() override {
    kvlx_sgl_destroy(sgl_);
    for (void *r : raws_) kvlx_vfree(r, 0);
    EXPECT_EQ(0u, vmk_sim_dma_live_mappings()) << "mappings left behind";
    EXPECT_EQ(0, g_pages_used) << "bounce pages left behind";
    DriverMemory::TearDown();
  }
  // A buffer in the large-block heap whose first byte sits `offset` bytes
  // into a page.
  uint8_t *buffer_at(uint32_t offset, uint32_t len) {
    auto *raw = static_cast<uint8_t *>(kvlx_vmalloc(len + 2 * 4096));
    raws_.push_back(raw);
    uintptr_t a = (reinterpret_cast<uintptr_t>(raw) + 4095) & ~(uintptr_t)4095;
    return reinterpret_cast<uint8_t *>(a + offset);
  }
  // Copies what the device sees through the map.
  std::vector<uint8_t> device_read(const kvlx_dma_map *map) {
    std::vector<uint8_t> out;
    kvlx_dma_seg seg;
    for (kvlx_sgl_vec *v = kvlx_dma_map_first(map, &seg); v; v = kvlx_dma_map_next(map, v, &seg)) {
      EXPECT_EQ(0u, seg.bus_addr % 8) << "unaligned address reached the device";
      size_t at = out.size();
      out.resize(at + seg.length);
      EXPECT_EQ(0, vmk_sim_dma_read(seg.bus_addr, out.data() + at, seg.length));
    }
    return out;
  }

  kvlx_sgl *sgl_ = nullptr;
  std::vector<void *> raws_;
};

TEST_F(Sgl, KernelBufferSplitsAtPageBoundaries) {
  struct {
    uint32_t offset, len;
    std::vector<uint32_t> pieces;
    bool first_bounced;
  } cases[] = {
      {100, 10000, {3996, 4096, 1908}, true},  // 100 is not a multiple of 8
      {96, 10000, {4000, 4096, 1904}, false},
      {0, 4096, {4096}, false},
      {4095, 2, {1, 1}, true},
  };
  for (auto &c : cases) {
    kvlx_sgl_reset(sgl_);
    uint8_t *buf = buffer_at(c.offset, c.len);
    ASSERT_EQ(0, kvlx_sgl_map_bytes(sgl_, buf, c.len));
    ASSERT_EQ(c.pieces.size(), sgl_->num_vecs) << c.offset;
    EXPECT_EQ(c.len, kvlx_sgl_size(sgl_));
    for (size_t i = 0; i < c.pieces.size(); ++i) EXPECT_EQ(c.pieces[i], sgl_->vecs[i].length) << i;
    EXPECT_EQ(c.first_bounced, (sgl_->vecs[0].flags & KVLX_SGV_BOUNCE) != 0);
    for (uint32_t i = 1; i < sgl_->num_vecs; ++i) EXPECT_EQ(0u, sgl_->vecs[i].offset);
  }
}

TEST_F(Sgl, WriteToTheCardCarriesEveryByteIncludingBouncedOnes) {
  uint8_t *buf = buffer_at(100, 10000);
  for (int i = 0; i < 10000; ++i) buf[i] = (uint8_t)(i * 7 + 3);
  ASSERT_EQ(0, kvlx_sgl_map_bytes(sgl_, buf, 10000));
  kvlx_dma_map map = {};
  ASSERT_EQ(3, kvlx_sgl_dma_map(sgl_, &map, KVLX_DMA_TO_DEVICE));
  EXPECT_EQ(0u, map.offset);
  EXPECT_EQ(10000u, map.length);
  EXPECT_EQ(3u, kvlx_dma_map_nvecs(&map));
  EXPECT_EQ(3u, vmk_sim_dma_live_mappings());
  std::vector<uint8_t> seen = device_read(&map);
  ASSERT_EQ(10000u, seen.size());
  EXPECT_EQ(0, std::memcmp(seen.data(), buf, 10000));
  EXPECT_EQ(0, kvlx_sgl_dma_unmap(sgl_));
  EXPECT_EQ(0u, vmk_sim_dma_live_mappings());
  EXPECT_EQ(0u, sgl_->num_mapped);
  for (uint32_t i = 0; i < sgl_->num_vecs; ++i) EXPECT_EQ(0u, sgl_->vecs[i].bus_addr);
  EXPECT_EQ(0, kvlx_sgl_dma_unmap(sgl_));  // a second unmap releases nothing twice
}

TEST_F(Sgl, ReadFromTheCardThroughABouncePageLandsInTheCallersPage) {
  kvlx_page_t page = kvlx_alloc_0_page(KVLX_ALLOC_WAIT);
  auto *bytes = static_cast<uint8_t *>(kvlx_page_address(page));
  std::memset(bytes, 0x11, 4096);
  ASSERT_EQ(0, kvlx_sgl_map_page(sgl_, page, 4, 1000));
  const kvlx_sgl_vec &v = sgl_->vecs[0];
  EXPECT_EQ(KVLX_SGV_BOUNCE, v.flags);
  EXPECT_NE(page, v.page);
  EXPECT_EQ(0u, v.offset);
  EXPECT_EQ(page, v.bounce_src_page);
  EXPECT_EQ(4u, v.bounce_src_offset);

  kvlx_dma_map map = {};
  ASSERT_EQ(1, kvlx_sgl_dma_map(sgl_, &map, KVLX_DMA_FROM_DEVICE));
  kvlx_dma_seg seg;
  ASSERT_NE(nullptr, kvlx_dma_map_first(&map, &seg));
  EXPECT_EQ(0u, seg.bus_addr % 8);
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i ^ 0x5C);
  ASSERT_EQ(0, vmk_sim_dma_write(seg.bus_addr, data.data(), data.size()));
  EXPECT_EQ(0x11, bytes[4]);  // nothing arrives before the transfer completes
  kvlx_sgl_dma_unmap(sgl_);
  EXPECT_EQ(0, std::memcmp(bytes + 4, data.data(), data.size()));
  EXPECT_EQ(0x11, bytes[3]);
  EXPECT_EQ(0x11, bytes[1004]);
  kvlx_sgl_reset(sgl_);
  kvlx_free_page(page);
}

TEST_F(Sgl, FullListsAndOversizedPiecesAreRefused) {
  kvlx_page_t page = kvlx_alloc_0_page(KVLX_ALLOC_WAIT);
  EXPECT_EQ(-22, kvlx_sgl_map_page(sgl_, page, 4000, 200));
  EXPECT_EQ(0u, sgl_->num_vecs);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(0, kvlx_sgl_map_page(sgl_, page, 0, 512));
  EXPECT_EQ(-22, kvlx_sgl_map_page(sgl_, page, 0, 512));
  kvlx_sgl_reset(sgl_);
  EXPECT_EQ(0u, kvlx_sgl_size(sgl_));

  // map_bytes runs out of vectors: what fits stays.
  uint8_t *buf = buffer_at(0, 10 * 4096);
  EXPECT_EQ(-12, kvlx_sgl_map_bytes(sgl_, buf, 10 * 4096));
  EXPECT_EQ(8u, sgl_->num_vecs);
  EXPECT_EQ(8u * 4096, kvlx_sgl_size(sgl_));
  kvlx_sgl_reset(sgl_);

  // No bounce page to be had.
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_PAGE_ALLOC, 0, 1);
  EXPECT_EQ(-12, kvlx_sgl_map_page(sgl_, page, 12, 100));
  EXPECT_EQ(0u, sgl_->num_vecs);
  kvlx_free_page(page);
}

TEST_F(Sgl, SliceCoversExactlyTheRequestedBytes) {
  kvlx_page_t pages[3];
  for (auto &p : pages) {
    p = kvlx_alloc_0_page(KVLX_ALLOC_WAIT);
    ASSERT_EQ(0, kvlx_sgl_map_page(sgl_, p, 0, 4096));
  }
  ASSERT_EQ(3, kvlx_sgl_dma_map(sgl_, nullptr, KVLX_DMA_TO_DEVICE));
  struct {
    uint32_t offset, length, count, skip, cut;
    std::vector<uint32_t> seg_lengths;
    std::vector<uint32_t> seg_offsets;  // bytes into each vector's mapping
  } cases[] = {
      {2048, 4096, 2, 2048, 2048, {2048, 2048}, {2048, 0}},
      {100, 200, 1, 100, 3796, {200}, {100}},
      {4096, 4096, 1, 0, 0, {4096}, {0}},
      {1, 12286, 3, 1, 1, {4095, 4096, 4095}, {1, 0, 0}},
  };
  for (auto &c : cases) {
    kvlx_dma_map map = {};
    ASSERT_EQ(0, kvlx_sgl_dma_slice(sgl_, &map, c.offset, c.length));
    EXPECT_EQ(c.count, map.count);
    EXPECT_EQ(c.skip, map.skip);
    EXPECT_EQ(c.cut, map.cut);
    EXPECT_EQ(c.length, map.length);
    EXPECT_EQ(c.offset, map.offset);
    std::vector<uint32_t> lens;
    kvlx_dma_seg seg;
    size_t k = 0;
    for (kvlx_sgl_vec *v = kvlx_dma_map_first(&map, &seg); v; v = kvlx_dma_map_next(&map, v, &seg), ++k) {
      lens.push_back(seg.length);
      ASSERT_LT(k, c.seg_offsets.size());
      EXPECT_EQ(v->bus_addr + c.seg_offsets[k], seg.bus_addr);
    }
    EXPECT_EQ(c.seg_lengths, lens) << c.offset << "+" << c.length;
  }
  kvlx_dma_map map = {};
  EXPECT_EQ(-22, kvlx_sgl_dma_slice(sgl_, &map, 12288, 1));
  EXPECT_EQ(-22, kvlx_sgl_dma_slice(sgl_, &map, 8192, 4097));
  kvlx_sgl_reset(sgl_);
  for (auto p : pages) kvlx_free_page(p);
}

TEST_F(Sgl, FailedMappingLeavesNothingMappedAndTheCallersBytesAlone) {
  kvlx_page_t page = kvlx_alloc_0_page(KVLX_ALLOC_WAIT);
  auto *bytes = static_cast<uint8_t *>(kvlx_page_address(page));
  std::memset(bytes, 0x77, 4096);
  ASSERT_EQ(0, kvlx_sgl_map_page(sgl_, page, 4, 100));    // bounced
  ASSERT_EQ(0, kvlx_sgl_map_page(sgl_, page, 512, 100));
  ASSERT_EQ(0, kvlx_sgl_map_page(sgl_, page, 1024, 100));
  vmk_sim_dma_inject(VMK_SIM_DMA_FAULT_MAP, 1, 1);  // the second mapping fails
  kvlx_dma_map map = {};
  EXPECT_EQ(-22, kvlx_sgl_dma_map(sgl_, &map, KVLX_DMA_FROM_DEVICE));
  EXPECT_EQ(0u, vmk_sim_dma_live_mappings());
  EXPECT_EQ(0u, sgl_->num_mapped);
  for (uint32_t i = 0; i < sgl_->num_vecs; ++i) EXPECT_EQ(0u, sgl_->vecs[i].bus_addr);
  EXPECT_EQ(0x77, bytes[4]);  // no copy-back of a transfer that never ran
  // The list can be mapped again and still bounces its first piece.
  ASSERT_EQ(3, kvlx_sgl_dma_map(sgl_, &map, KVLX_DMA_TO_DEVICE));
  std::vector<uint8_t> seen = device_read(&map);
  ASSERT_EQ(300u, seen.size());
  EXPECT_EQ(0x77, seen[0]);
  kvlx_sgl_reset(sgl_);
  kvlx_free_page(page);
}

TEST_F(Sgl, PlatformMappedVectorsAreUsedButNeverReleased) {
  kvlx_page_t page = kvlx_alloc_0_page(KVLX_ALLOC_WAIT);
  uint64_t io[2] = {dma_map_page(nullptr, page, 0, 512, DMA_TO_DEVICE),
                    dma_map_page(nullptr, page, 1024, 256, DMA_TO_DEVICE)};
  kvlx_scatter_elem elems[2] = {{512}, {256}};
  kvlx_scatter sc = {elems, io};
  ASSERT_EQ(0, kvlx_sgl_map_scatter(sgl_, &sc, 2));
  EXPECT_EQ(768u, kvlx_sgl_size(sgl_));
  EXPECT_EQ(KVLX_SGV_PREMAPPED, sgl_->vecs[1].flags);
  kvlx_dma_map map = {};
  ASSERT_EQ(2, kvlx_sgl_dma_map(sgl_, &map, KVLX_DMA_TO_DEVICE));
  kvlx_dma_seg seg;
  kvlx_dma_map_first(&map, &seg);
  EXPECT_EQ(io[0], seg.bus_addr);
  kvlx_sgl_dma_unmap(sgl_);
  kvlx_sgl_reset(sgl_);
  EXPECT_TRUE(vmk_sim_dma_is_live(io[0]));
  EXPECT_TRUE(vmk_sim_dma_is_live(io[1]));
  EXPECT_EQ(0u, vmk_sim_dma_violations());
  // More elements than free vectors are refused whole.
  kvlx_scatter_elem many[9] = {};
  uint64_t many_io[9] = {};
  kvlx_scatter big = {many, many_io};
  EXPECT_EQ(-22, kvlx_sgl_map_scatter(sgl_, &big, 9));
  EXPECT_EQ(0u, sgl_->num_vecs);
  dma_unmap_page(nullptr, io[0], 512, DMA_TO_DEVICE);
  dma_unmap_page(nullptr, io[1], 256, DMA_TO_DEVICE);
  kvlx_free_page(page);
}

TEST_F(Sgl, MemoryWithoutAMachinePageFailsTheAssertion) {
  int saved = make_assert_nonfatal;
  make_assert_nonfatal = 1;
  uint64_t on_stack[4] = {};
  vmk_sim_log_clear();
  EXPECT_EQ(-22, kvlx_sgl_map_bytes(sgl_, on_stack, sizeof(on_stack)));
  EXPECT_EQ(0u, sgl_->num_vecs);
  EXPECT_EQ(0u, sgl_->length);
  // The check names its fixed source line, whatever line it sits on now;
  // then the statistics and the backtrace, and the call comes back.
  ASSERT_EQ(3u, vmk_sim_log_count());
  EXPECT_EQ("<3>vlxerr kelvane: assertion failed kscatter:168:kvlx_sgl_map_bytes: page != NULL", log_line(0));
  EXPECT_EQ("<3>vlxerr ASSERT STATISTICS: 0 bad, 0 good\n", log_line(1));
  EXPECT_EQ(0u, log_line(2).rfind("Backtrace for current CPU #", 0));
  make_assert_nonfatal = saved;
}

TEST_F(Sgl, DumpShowsListMapVectorsAndBytes) {
  kvlx_page_t page = kvlx_alloc_0_page(KVLX_ALLOC_WAIT);
  auto *bytes = static_cast<uint8_t *>(kvlx_page_address(page));
  for (int i = 0; i < 20; ++i) bytes[8 + i] = (uint8_t)(0xA0 + i);
  ASSERT_EQ(0, kvlx_sgl_map_page(sgl_, page, 8, 20));
  kvlx_dma_map map = {};
  ASSERT_EQ(1, kvlx_sgl_dma_map(sgl_, &map, KVLX_DMA_TO_DEVICE));
  vmk_sim_log_clear();
  kvlx_sgl_dump(sgl_, &map, "rq", 1);
  std::string all;
  for (size_t i = 0; i < vmk_sim_log_count(); ++i) all += log_line(i);
  char head[128];
  std::snprintf(head, sizeof(head), "<6>vlxinf rq sglist %p num 1 max 8 size 20\n", (void *)sgl_);
  EXPECT_EQ(0u, all.find(head));
  EXPECT_NE(std::string::npos, all.find("map first skip 0\n"));
  EXPECT_NE(std::string::npos, all.find("<6>vlxinf rq        map last trunc 0\n"));
  EXPECT_NE(std::string::npos, all.find(" offset: 8 size: 20 paddr: "));
  EXPECT_NE(std::string::npos,
            all.find("\n0000: a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af\n0016: b0 b1 b2 b3\n"));
  kvlx_sgl_reset(sgl_);
  kvlx_free_page(page);
}

TEST_F(Sgl, DmaMapsComeFromTheModuleHeap) {
  kvlx_dma_map *a = kvlx_dma_map_alloc(1);
  kvlx_dma_map *b = kvlx_dma_map_alloc(0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(40u, sizeof(kvlx_dma_map));
  EXPECT_EQ(0u, a->count);
  kvlx_dma_map_free(a);
  kvlx_dma_map_free(b);
  kvlx_dma_map_free(nullptr);
}

}  // namespace
