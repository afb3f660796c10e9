// Simulated DMA: bus addresses, the registry of live mappings and coherent
// buffers, and the bounds-checked device access.
#include "vmk/dma.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "vmk/sim.h"

namespace {

class SimDma : public ::testing::Test {
 protected:
  void SetUp() override {
    vmk_sim_mem_reset(1);
    vmk_sim_dma_reset(1);
    ASSERT_EQ(VMK_OK, vmk_MemPoolCreate("dma-test", VMK_MEMPOOL_INVALID, 16, 16, &pool_));
    for (auto &m : pages_) ASSERT_EQ(VMK_OK, vmk_PageAlloc(pool_, VMK_PAGE_NO_WAIT, &m));
  }
  void TearDown() override {
    vmk_sim_dma_reset(1);
    vmk_sim_mem_reset(1);
  }
  uint8_t *kva(int i) { return static_cast<uint8_t *>(vmk_MPN2KVA(pages_[i])); }

  vmk_MemPool pool_ = VMK_MEMPOOL_INVALID;
  vmk_MPN pages_[4] = {};
};

TEST_F(SimDma, DeviceReachesExactlyTheMappedBytes) {
  for (int i = 0; i < 4096; ++i) kva(0)[i] = (uint8_t)i;
  dma_addr_t bus = dma_map_page(nullptr, pages_[0], 100, 200, DMA_BIDIRECTIONAL);
  ASSERT_FALSE(dma_mapping_error(nullptr, bus));
  EXPECT_NE((uint64_t)(pages_[0] * VMK_PAGE_SIZE + 100), bus);  // not the machine address
  EXPECT_EQ(100u, bus % VMK_PAGE_SIZE);  // the offset in the page is kept
  EXPECT_EQ(1u, vmk_sim_dma_live_mappings());

  uint8_t buf[200];
  ASSERT_EQ(0, vmk_sim_dma_read(bus, buf, sizeof(buf)));
  for (int i = 0; i < 200; ++i) ASSERT_EQ((uint8_t)(100 + i), buf[i]);
  uint8_t w[4] = {1, 2, 3, 4};
  ASSERT_EQ(0, vmk_sim_dma_write(bus + 196, w, 4));
  EXPECT_EQ(0, std::memcmp(kva(0) + 296, w, 4));
  EXPECT_EQ(0u, vmk_sim_dma_violations());

  size_t logged = vmk_sim_log_count();
  struct {
    dma_addr_t addr;
    size_t len;
  } outside[] = {{bus - 1, 1}, {bus + 199, 2}, {bus + 200, 1}, {bus + 4096, 4}};
  for (auto &o : outside) EXPECT_EQ(-14, vmk_sim_dma_read(o.addr, buf, o.len)) << o.addr - bus;
  EXPECT_EQ(4u, vmk_sim_dma_violations());
  EXPECT_EQ(logged + 4, vmk_sim_log_count());
  EXPECT_NE((size_t)-1, vmk_sim_log_find("vmk dma: device read outside live mappings", logged));
  EXPECT_EQ(99, kva(0)[99]);  // nothing around the mapping was touched

  dma_unmap_page(nullptr, bus, 200, DMA_BIDIRECTIONAL);
  EXPECT_EQ(0u, vmk_sim_dma_live_mappings());
  EXPECT_EQ(-14, vmk_sim_dma_write(bus, w, 1));  // a stale address
  EXPECT_EQ(5u, vmk_sim_dma_violations());
}

TEST_F(SimDma, DirectionIsEnforcedAndAddressesAreNeverReused) {
  dma_addr_t to_dev = dma_map_page(nullptr, pages_[1], 0, 4096, DMA_TO_DEVICE);
  dma_addr_t from_dev = dma_map_page(nullptr, pages_[2], 0, 4096, DMA_FROM_DEVICE);
  uint8_t b[8] = {};
  EXPECT_EQ(0, vmk_sim_dma_read(to_dev, b, 8));
  EXPECT_EQ(-14, vmk_sim_dma_write(to_dev, b, 8));
  EXPECT_EQ(0, vmk_sim_dma_write(from_dev, b, 8));
  EXPECT_EQ(-14, vmk_sim_dma_read(from_dev, b, 8));
  EXPECT_EQ(2u, vmk_sim_dma_violations());
  dma_unmap_page(nullptr, to_dev, 4096, DMA_TO_DEVICE);
  dma_addr_t again = dma_map_page(nullptr, pages_[1], 0, 4096, DMA_TO_DEVICE);
  EXPECT_NE(to_dev, again);
  EXPECT_FALSE(vmk_sim_dma_is_live(to_dev));
  EXPECT_TRUE(vmk_sim_dma_is_live(again + 4095));
  EXPECT_FALSE(vmk_sim_dma_is_live(again + 4096));
}

TEST_F(SimDma, BadReleasesAreCountedNotHonoured) {
  dma_addr_t bus = dma_map_page(nullptr, pages_[0], 0, 512, DMA_TO_DEVICE);
  dma_unmap_page(nullptr, bus, 512, DMA_TO_DEVICE);
  EXPECT_EQ(0u, vmk_sim_dma_violations());
  dma_unmap_page(nullptr, bus, 512, DMA_TO_DEVICE);  // twice
  EXPECT_EQ(1u, vmk_sim_dma_violations());
  bus = dma_map_page(nullptr, pages_[0], 0, 512, DMA_TO_DEVICE);
  dma_unmap_page(nullptr, bus, 256, DMA_FROM_DEVICE);  // wrong size and direction
  EXPECT_EQ(2u, vmk_sim_dma_violations());
  EXPECT_EQ(0u, vmk_sim_dma_live_mappings());
}

TEST_F(SimDma, MappingFailsForUnallocatedMemoryAndOnInjection) {
  vmk_PageFree(pool_, pages_[3]);
  EXPECT_TRUE(dma_mapping_error(nullptr, dma_map_page(nullptr, pages_[3], 0, 16, DMA_TO_DEVICE)));
  // A range running past an allocated page into a free one is refused too.
  EXPECT_TRUE(dma_mapping_error(nullptr, dma_map_page(nullptr, pages_[2], 4000, 200, DMA_TO_DEVICE)));
  vmk_sim_dma_inject(VMK_SIM_DMA_FAULT_MAP, 1, 1);
  EXPECT_FALSE(dma_mapping_error(nullptr, dma_map_page(nullptr, pages_[0], 0, 16, DMA_TO_DEVICE)));
  EXPECT_TRUE(dma_mapping_error(nullptr, dma_map_page(nullptr, pages_[0], 0, 16, DMA_TO_DEVICE)));
  EXPECT_FALSE(dma_mapping_error(nullptr, dma_map_page(nullptr, pages_[0], 0, 16, DMA_TO_DEVICE)));
  EXPECT_EQ(2u, vmk_sim_dma_live_mappings());
}

TEST_F(SimDma, CoherentBuffersAreZeroedSharedAndReturned) {
  vmk_uint64 in_use = vmk_sim_mem_pages_in_use();
  dma_addr_t bus = 0;
  auto *buf = static_cast<uint8_t *>(dma_alloc_coherent(nullptr, 6000, &bus, VMK_HEAP_DMA));
  ASSERT_NE(nullptr, buf);
  EXPECT_EQ(in_use + 2, vmk_sim_mem_pages_in_use());
  for (int i = 0; i < 6000; i += 500) EXPECT_EQ(0, buf[i]);
  EXPECT_EQ(1u, vmk_sim_dma_live_coherent());
  uint32_t v = 0xC0FFEE;
  ASSERT_EQ(0, vmk_sim_dma_write(bus + 5996, &v, 4));
  EXPECT_EQ(0, std::memcmp(buf + 5996, &v, 4));
  EXPECT_EQ(-14, vmk_sim_dma_write(bus + 5997, &v, 4));
  dma_free_coherent(nullptr, 6000, buf, bus);
  EXPECT_EQ(in_use, vmk_sim_mem_pages_in_use());
  EXPECT_EQ(1u, vmk_sim_dma_violations());
  dma_free_coherent(nullptr, 6000, buf, bus);  // twice
  EXPECT_EQ(2u, vmk_sim_dma_violations());
  EXPECT_EQ(in_use, vmk_sim_mem_pages_in_use());

  vmk_sim_dma_inject(VMK_SIM_DMA_FAULT_COHERENT, 0, 1);
  EXPECT_EQ(nullptr, dma_alloc_coherent(nullptr, 64, &bus, VMK_HEAP_DMA));
}

// A thread that acquires the last word of a device write, or a word the
// device writes after it (an event), reads the whole write with plain
// loads. Under ThreadSanitizer a write whose words did not publish that
// way is a reported race; each write here starts and ends off a wide word
// so every width is moved.
TEST_F(SimDma, AWriteIsSeenWholeByWhoAcquiresItsEndOrALaterWord) {
  dma_addr_t bus = 0;
  auto *buf = static_cast<uint8_t *>(dma_alloc_coherent(nullptr, 8192, &bus, VMK_HEAP_DMA));
  ASSERT_NE(nullptr, buf);
  constexpr size_t kEvent = 8188;
  struct Round {
    size_t at, len;
    bool event;
  };
  for (const Round r : {Round{3, 4093, false}, Round{4096 + 8, 1001, true}}) {
    std::vector<uint8_t> data(r.len);
    for (size_t i = 0; i < r.len; ++i) data[i] = uint8_t(i * 7) | 1u;  // never 0: the buffer starts zeroed
    bool whole = false;
    std::thread reader([&] {
      if (r.event) {
        while (__atomic_load_n(reinterpret_cast<uint32_t *>(buf + kEvent), __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
      } else {
        // The write ends on a wide word: its last 8 bytes move as one.
        while (__atomic_load_n(reinterpret_cast<uint64_t *>(buf + r.at + r.len - 8), __ATOMIC_ACQUIRE) == 0)
          std::this_thread::yield();
      }
      whole = std::memcmp(buf + r.at, data.data(), r.len) == 0;
    });
    EXPECT_EQ(0, vmk_sim_dma_write(bus + r.at, data.data(), r.len));
    const uint32_t event = 1;
    if (r.event) {
      EXPECT_EQ(0, vmk_sim_dma_write(bus + kEvent, &event, sizeof event));
    }
    reader.join();
    EXPECT_TRUE(whole) << "the write at " << r.at;
  }
  EXPECT_EQ(0u, vmk_sim_dma_violations());
  dma_free_coherent(nullptr, 8192, buf, bus);
}

}  // namespace
