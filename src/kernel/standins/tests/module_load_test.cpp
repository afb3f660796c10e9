// Module load and unload: the order of the layers, the parameters that
// shape the load, and what a failing layer leaves behind.
#include "driver_fixture.h"
#include "platform/kvlx_config.h"
#include "platform/vlx_params.h"

namespace {

using ModuleLoad = DriverTest;

TEST_F(ModuleLoad, DefaultLoadRunsEveryLayerInOrderAndUnloadTakesThemDown) {
  ASSERT_EQ(load(), 0);
  size_t sched = find("<6>vlxinf Using Linux I/O Scheduler\n");
  size_t hash = find("<6>vlxinf MZL configuration hash: ");
  size_t heap = find("module heap vmklnx_nubrim_mzl: creation succeeded");
  ASSERT_NE(sched, npos);
  ASSERT_NE(hash, npos);
  ASSERT_NE(heap, npos);
  EXPECT_LT(heap, sched);  // the glue's heap exists before the module entry
  EXPECT_LT(sched, hash);  // device layer after the scheduler line
  EXPECT_EQ(find("Failed to load"), npos);
  size_t hw = find("<6>vlxinf Kelvane driver 3.2.14.1675 ");
  ASSERT_NE(hw, npos);
  EXPECT_LT(hash, hw);  // the hardware layer after the device layer
  for (auto l : {VLX_STANDIN_OBJ, VLX_STANDIN_BLK, VLX_STANDIN_SCSI})
    EXPECT_EQ(vlx_standin_init_calls(l), 1) << l;
  EXPECT_EQ(vlxcfg_entry_count(), 56u);  // the hardware layer built the table
  EXPECT_EQ(unload(), 0);
  for (auto l : {VLX_STANDIN_OBJ, VLX_STANDIN_BLK, VLX_STANDIN_SCSI})
    EXPECT_EQ(vlx_standin_cleanup_calls(l), 1) << l;
  EXPECT_EQ(count("<6>vlxinf Kelvane driver unloaded...\n"), 1);
  EXPECT_EQ(vlxcfg_entry_count(), 0u);
}

std::vector<std::string> trace() {
  std::vector<std::string> out;
  for (int i = 0; i < vlx_standin_trace_count(); ++i) out.push_back(vlx_standin_trace_at(i));
  return out;
}

TEST_F(ModuleLoad, LayersStartAndStopInTheDriversOrder) {
  int fn = plug_card(1);
  ASSERT_GE(fn, 0);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(trace(), (std::vector<std::string>{"init_vlx_dev", "init_vlx_obj", "init_vlx_blk", "kvlx_scsi_init"}));
  // The hardware layer started before the object layer, and the card was
  // probed after the SCSI side (the driver registration comes last).
  size_t hw = find("Kelvane driver 3.2.14.1675 ");
  size_t probed = find("probed vxc0");
  ASSERT_NE(hw, npos);
  ASSERT_NE(probed, npos);
  EXPECT_LT(hw, probed);
  EXPECT_EQ(vmk_sim_pci_bound(fn), 1);
  vlx_standin_reset();
  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(trace(), (std::vector<std::string>{"cleanup_vlx_blk", "cleanup_vlx_obj", "kvlx_scsi_cleanup",
                                                "cleanup_vlx_dev"}));
  EXPECT_EQ(vmk_sim_pci_bound(fn), 0);
  EXPECT_LT(find("Kelvane driver unloading..."), find("Kelvane driver unloaded..."));
}

TEST_F(ModuleLoad, SchedulerLineOnlyForWorkqueueThree) {
  ASSERT_EQ(load({"use_workqueue=1"}), 0);
  EXPECT_EQ(find("Using Linux I/O Scheduler"), npos);
}

TEST_F(ModuleLoad, WithoutLebMapLoadingNoModuleAttachesAutomatically) {
  ASSERT_GE(plug_card(1), 0);
  ASSERT_EQ(load({"kelvane_load_eb_map=0", "auto_attach=1"}), 0);
  EXPECT_EQ(auto_attach, 0);
  EXPECT_EQ(vlx_standin_attaches_started(), 0);
  // The card carries no manufacturing information: no product name.
  EXPECT_NE(find("<6>vlxinf  0000:04:01.0: not auto attaching device vxc0.\n"), npos);
}

TEST_F(ModuleLoad, DefaultParametersAttachAutomatically) {
  ASSERT_GE(plug_card(1), 0);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(vlx_standin_attaches_started(), 1);
  EXPECT_EQ(find("not auto attaching"), npos);
}

TEST_F(ModuleLoad, InitialHeapAboveMaximumIsCutOnceWithAWarning) {
  ASSERT_EQ(load({"heap_initial=600000000"}), 0);
  EXPECT_EQ(count("module heap: Initial heap size > max. Limiting to max!!!\n"), 1);
  EXPECT_EQ(heap_initial, heap_max);
  char want[128];
  snprintf(want, sizeof want, "module heap: Initial heap size: %d, max heap size: %d\n", heap_max, heap_max);
  EXPECT_NE(find(want), npos);
}

TEST_F(ModuleLoad, FailingLayerIsReportedNegativeAndLaterLayersDoNotStart) {
  struct {
    vlx_standin_layer layer;
    int code;
    const char *line;
  } cases[] = {
      {VLX_STANDIN_BLK, -12, "<3>vlxerr Failed to load nubrim-mzl error -12: Out of memory\n"},
      {VLX_STANDIN_BLK, 5, "<3>vlxerr Failed to load nubrim-mzl error -5: I/O error\n"},
      {VLX_STANDIN_OBJ, -19, "<3>vlxerr Failed to load nubrim-mzl error -19: No such device\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.line);
    vlx_standin_reset();
    vmk_sim_log_clear();
    test_card card;
    int fn = vmk_sim_pci_add(card_desc(2), &card);
    vlx_standin_set_init_result(c.layer, c.code);
    ASSERT_EQ(load(), 0);  // the module stays loaded
    EXPECT_EQ(count(c.line), 1);
    EXPECT_EQ(vlx_standin_init_calls(VLX_STANDIN_SCSI), 0);
    EXPECT_EQ(vmk_sim_pci_bound(fn), 0);  // cards are not probed
    EXPECT_EQ(unload(), 0);
    for (auto l : {VLX_STANDIN_OBJ, VLX_STANDIN_BLK, VLX_STANDIN_SCSI})
      EXPECT_EQ(vlx_standin_cleanup_calls(l), 1) << l;
    EXPECT_EQ(count("<6>vlxinf Kelvane driver unloaded...\n"), 1);
    vmk_sim_pci_remove(fn);
  }
}

TEST_F(ModuleLoad, RefusedPciRegistrationIsSilentAndLoadSucceeds) {
  int fn = plug_card(3);
  vmk_sim_pci_inject(VMK_SIM_PCI_FAULT_REGISTER_DRIVER, 1);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(find("Failed to load"), npos);
  EXPECT_EQ(vmk_sim_pci_bound(fn), 0);
  // Registering again works: the failed registration left nothing behind.
  EXPECT_EQ(unload(), 0);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(vmk_sim_pci_bound(fn), 1);
}

TEST_F(ModuleLoad, BackgroundAttachOffWithoutCardsReturnsAtOnce) {
  ASSERT_EQ(load({"background_attach=0"}), 0);
  EXPECT_NE(find("<6>vlxinf Background-attach disabled; waiting for all devices...\n"), npos);
}

TEST_F(ModuleLoad, CardIsProbedAtLoadAndRemovedAtUnload) {
  int fn = plug_card(1);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(vmk_sim_pci_bound(fn), 1);
  EXPECT_NE(find("<6>vlxinf  0000:04:01.0: probed vxc0\n"), npos);
  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(vmk_sim_pci_bound(fn), 0);
}

TEST_F(ModuleLoad, ParametersReachTheirVariables) {
  ASSERT_EQ(load({"read_pipe_depth=64", "exclude_devices=0000:04:00.0"}), 0);
  EXPECT_EQ(read_pipe_depth, 64);
  EXPECT_STREQ(exclude_devices, "0000:04:00.0");
  EXPECT_EQ(vlx_module_nparams, 49u);
}

}  // namespace
