// Hardware layer start and stop.
#include "media/vlx_throttle_registry.h"
#include "platform/kvlx_config.h"
#include "platform/kvlx_info.h"
#include "probe_fixture.h"

namespace {

using mediatest::ProbeTest;

TEST_F(ProbeTest, BannerAndGoodbye) {
  // SetUp started the layer on a clean log.
  std::vector<std::string> lines = log_lines();
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "<6>vlxinf \n");
  EXPECT_EQ(lines[5], "<6>vlxinf \n");
  EXPECT_EQ(lines[6], "<6>vlxinf Kelvane driver " KELVANE_VERSION_STRING " loading...\n");
  EXPECT_EQ(std::string(KELVANE_VERSION_STRING).rfind("3.2.14.1675 brindleton@", 0), 0u);
  EXPECT_EQ(std::string(KELVANE_REVISION).size(), 12u);
  kvlx_pci_unregister_driver();
  registered_ = false;
  cleanup_vlx_kelvane();
  lines = log_lines();
  long unloading = find("<6>vlxinf Kelvane driver unloading...\n");
  EXPECT_GE(unloading, 0);
  EXPECT_EQ(lines.back(), "<6>vlxinf Kelvane driver unloaded...\n");
  EXPECT_EQ(count("Kelvane driver unloaded...\n"), 1);
  ASSERT_EQ(init_vlx_kelvane(), 0);  // for TearDown
}

TEST_F(ProbeTest, InfoDirectoryOnlyUnderTheDriverRoot) {
  // SetUp started the device layer, which made the driver's info root.
  ASSERT_NE(kelvane_info_dir, nullptr);
  EXPECT_STREQ(kvlx_info_node_get_name(kelvane_info_dir), "kelvane");
  kvlx_pci_unregister_driver();
  cleanup_vlx_kelvane();
  EXPECT_EQ(kelvane_info_dir, nullptr);
  cleanup_vlx_dev();
  // Without the root the start still succeeds and makes no directory.
  ASSERT_EQ(init_vlx_kelvane(), 0);
  EXPECT_EQ(kelvane_info_dir, nullptr);
  cleanup_vlx_kelvane();
  ASSERT_EQ(init_vlx_dev(), 0);
  ASSERT_EQ(init_vlx_kelvane(), 0);
  ASSERT_EQ(kvlx_pci_register_driver(&kelvane_pci_driver), 1);
}

TEST_F(ProbeTest, FailedStartLeavesNothingBehind) {
  kvlx_pci_unregister_driver();
  cleanup_vlx_kelvane();
  size_t baseline = vmk_sim_mem_heap_blocks(heap_);
  int failures = 0;
  // Fail each of the start's first allocations in turn; every failed start
  // unwinds completely, so the next start (and a probe) works.
  for (int skip = 0; skip < 4; skip++) {
    vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_HEAP_ALLOC, skip, 1);
    int rc = init_vlx_kelvane();
    vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_HEAP_ALLOC, 0, 0);
    if (rc == 0) {
      cleanup_vlx_kelvane();
      continue;
    }
    failures++;
    EXPECT_LT(rc, 0);
    EXPECT_EQ(vlxcfg_entry_count(), 0u) << "the configuration table goes with a failed start (skip " << skip << ")";
    EXPECT_EQ(vlx_throttle_registry_find(0), nullptr);
  }
  EXPECT_GT(failures, 0);
  EXPECT_EQ(vmk_sim_mem_heap_blocks(heap_), baseline) << "a failed start keeps no memory";
  ASSERT_EQ(init_vlx_kelvane(), 0);
  ASSERT_EQ(kvlx_pci_register_driver(&kelvane_pci_driver), 1);
  int fn = plug(make_card());
  EXPECT_EQ(vmk_sim_pci_bound(fn), 1);
}

}  // namespace
