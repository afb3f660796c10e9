// Module load and unload: the order of the layers, the parameters that
// shape the load, and what a failing layer leaves behind.
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "driver_fixture.h"
#include "platform/kvlx_config.h"
#include "platform/kvlx_mem.h"
#include "module/vlx_load.h"
#include "platform/kvlx_codma.h"
#include "platform/vlx_params.h"
#include "vmk/linux_compat.h"
#include "vmk/mem.h"
#include "vmk/miscdev.h"
#include "vmk/scsi.h"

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
  EXPECT_EQ(vlxcfg_entry_count(), 56u);  // the hardware layer built the table
  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(vmk_sim_scsi_host_count(), 0u);
  EXPECT_EQ(count("<6>vlxinf Kelvane driver unloaded...\n"), 1);
  // The object layer's block objects went before the hardware layer.
  size_t objects = find("destroying cache mblk...\n");
  ASSERT_NE(objects, npos);
  EXPECT_LT(objects, find("<6>vlxinf Kelvane driver unloading...\n"));
  EXPECT_EQ(vlxcfg_entry_count(), 0u);
}

// What the layers leave in the host, in the order it appears and goes: the
// control device nodes (the device layer's, made for each card its
// registration publishes), the SCSI hosts and whether the PCI driver has
// the card.
struct HostEvent {
  std::string what;  // "+node" or "-node"
  int bound;         // the card's binding at that moment
  unsigned scsi_hosts;
};
struct HostWatch {
  int fn = -1;
  std::vector<HostEvent> events;
  static void added(const char *name, void *arg) { note(arg, std::string("+") + name); }
  static void removed(const char *name, void *arg) { note(arg, std::string("-") + name); }
  static void note(void *arg, std::string what) {
    auto *w = static_cast<HostWatch *>(arg);
    w->events.push_back({std::move(what), vmk_sim_pci_bound(w->fn), vmk_sim_scsi_host_count()});
  }
};

TEST_F(ModuleLoad, LayersStartAndStopInTheDriversOrder) {
  HostWatch w;
  w.fn = plug_card(1);
  ASSERT_GE(w.fn, 0);
  vmk_sim_dev_watcher watcher{HostWatch::added, HostWatch::removed, &w};
  vmk_sim_dev_watch(&watcher);
  ASSERT_EQ(load(), 0);
  // The device layer started first, then the hardware layer; the card was
  // probed only once the SCSI side stood (the driver registration comes
  // last): its control node appeared for a card the PCI driver holds, and
  // no SCSI host exists without a data device.
  size_t dev_layer = find("MZL configuration hash: ");
  size_t hw = find("Kelvane driver 3.2.14.1675 ");
  size_t probed = find("probed vxc0");
  ASSERT_NE(dev_layer, npos);
  ASSERT_NE(hw, npos);
  ASSERT_NE(probed, npos);
  EXPECT_LT(dev_layer, hw);
  EXPECT_LT(hw, probed);
  ASSERT_EQ(w.events.size(), 1u);
  EXPECT_EQ(w.events[0].what, "+vxc0");
  EXPECT_EQ(w.events[0].bound, 1) << "the node is published for the bound card";
  EXPECT_EQ(w.events[0].scsi_hosts, 0u);
  EXPECT_EQ(vmk_sim_pci_bound(w.fn), 1);
  // The unload takes the card from the PCI driver first: its node goes
  // while the driver still has it, and nothing of the layers stays.
  w.events.clear();
  EXPECT_EQ(unload(), 0);
  vmk_sim_dev_watch(nullptr);
  ASSERT_EQ(w.events.size(), 1u);
  EXPECT_EQ(w.events[0].what, "-vxc0");
  EXPECT_EQ(w.events[0].bound, 1);
  EXPECT_EQ(vmk_sim_pci_bound(w.fn), 0);
  EXPECT_EQ(vmk_sim_scsi_host_count(), 0u);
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
  EXPECT_EQ(find("Failed to create device"), npos);
  // The card carries no manufacturing information: no product name.
  EXPECT_NE(find("<6>vlxinf  0000:04:01.0: not auto attaching device vxc0.\n"), npos);
}

TEST_F(ModuleLoad, DefaultParametersAttachAutomatically) {
  ASSERT_GE(plug_card(1), 0);
  ASSERT_EQ(load(), 0);
  // The attach ran (the card without manufacturing information or NAND
  // has attach disabled) and reported its failure.
  EXPECT_EQ(find("not auto attaching"), npos);
  unload();
  EXPECT_NE(find("auto attach failed with error EINVAL: Invalid argument"), npos);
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
  // A layer's start refused by the host, named by the allocation it makes:
  // the load reports the layer's error negative, the module stays loaded,
  // no later layer starts and no card is probed.
  struct {
    const char *what;
    vmk_sim_mem_fault kind;
    const char *site;
    const char *line;
  } cases[] = {
      {"the hardware layer's configuration table", VMK_SIM_MEM_FAULT_VMALLOC, "vlx_config_table_init",
       "<3>vlxerr Failed to load nubrim-mzl error -1: Operation not permitted\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    vmk_sim_log_clear();
    test_card card;
    int fn = vmk_sim_pci_add(card_desc(2), &card);
    vmk_sim_mem_inject_at(c.kind, c.site, 0, SIZE_MAX, 0, 1);
    ASSERT_EQ(load(), 0);  // the module stays loaded
    EXPECT_EQ(vmk_sim_mem_injected(c.kind), 1u);
    EXPECT_EQ(count(c.line), 1);
    EXPECT_EQ(vlxcfg_entry_count(), 0u);
    EXPECT_EQ(find("destroying cache mblk"), npos) << "the object layer never started";
    EXPECT_EQ(vmk_sim_pci_bound(fn), 0);  // cards are not probed
    EXPECT_EQ(unload(), 0);
    EXPECT_EQ(count("<6>vlxinf Kelvane driver unloaded...\n"), 1);
    vmk_sim_pci_remove(fn);
    vmk_sim_mem_reset(0);
  }
}

TEST_F(ModuleLoad, FailingObjectCacheStopsTheLoadAfterTheHardwareLayer) {
  // The object layer makes its cache "mblk" of block objects right after the
  // hardware layer. Heap allocations fail one at a time, from the first on,
  // until the failure lands there: the hardware layer stands (its table is
  // built), the later layers do not start and no card is probed.
  int fn = plug_card(2);
  ASSERT_GE(fn, 0);
  bool hit = false;
  for (int skip = 0; skip < 5000 && !hit; ++skip) {
    vmk_sim_log_clear();
    vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_HEAP_ALLOC, skip, 1);
    load();
    vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_HEAP_ALLOC, 0, 0);
    if (!loaded_) continue;
    hit = vlxcfg_entry_count() == 56u && count("<3>vlxerr Failed to load nubrim-mzl error -12: Out of memory\n") == 1;
    if (!hit) unload();
  }
  ASSERT_TRUE(hit);
  EXPECT_EQ(vmk_sim_pci_bound(fn), 0);
  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(count("destroying cache mblk"), 0) << "never made";
  EXPECT_EQ(count("<6>vlxinf Kelvane driver unloaded...\n"), 1);
  // Without the fault the whole load runs again.
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(vmk_sim_pci_bound(fn), 1);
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

// ---------------------------------------------------------------------------
// Failures of the glue around the module entry.

constexpr const char *kPoolName = "vmklnx_nubrim-mzl";

TEST_F(ModuleLoad, RefusedRegistrationEndsTheLoadWithItsStatus) {
  size_t heaps = vmk_sim_mem_heap_count();
  vmk_sim_module_register_fail_next();
  EXPECT_EQ(load(), VMK_FAILURE);
  EXPECT_EQ(count("Registration failed (0x1001): Failure\n"), 1);
  EXPECT_EQ(find("<6>vlxinf Using Linux I/O Scheduler\n"), npos);  // the entry never ran
  EXPECT_EQ(vmk_sim_mem_pool_find(kPoolName), VMK_MEMPOOL_INVALID);
  EXPECT_EQ(vmk_sim_mem_heap_count(), heaps);
  // Nothing stays behind that would stop the next load.
  ASSERT_EQ(load(), 0);
}

TEST_F(ModuleLoad, MissingMemoryPoolIsNotFatal) {
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_POOL_CREATE, 0, 1);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(count("vmk_MemPoolCreate failed  0x1008.\n"), 1);
  EXPECT_EQ(find("vmk_MemPoolCreate passed"), npos);
  EXPECT_EQ(__this_module.mempool, VMK_MEMPOOL_INVALID);
  EXPECT_EQ(vmk_sim_mem_pool_find(kPoolName), VMK_MEMPOOL_INVALID);
  // The heap comes from the host's root pool instead and the driver runs.
  EXPECT_NE(vmklnx_nubrim_mzl_HeapID, nullptr);
  EXPECT_NE(find("module heap vmklnx_nubrim_mzl: creation succeeded. id = "), npos);
  EXPECT_EQ(vlxcfg_entry_count(), 56u);
  EXPECT_EQ(unload(), 0);
}

TEST_F(ModuleLoad, HeapCreationFailureDestroysThePoolAndFails) {
  size_t heaps = vmk_sim_mem_heap_count();
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_HEAP_CREATE, 0, 1);
  EXPECT_EQ(load(), -1);
  EXPECT_EQ(count("module heap vmklnx_nubrim_mzl: creation failed - Out of memory\n"), 1);
  EXPECT_NE(find("vmk_MemPoolCreate passed for "), npos);  // the pool existed
  EXPECT_EQ(vmk_sim_mem_pool_find(kPoolName), VMK_MEMPOOL_INVALID);
  EXPECT_EQ(__this_module.mempool, VMK_MEMPOOL_INVALID);
  EXPECT_EQ(vmk_sim_mem_heap_count(), heaps);
  EXPECT_EQ(find("<6>vlxinf Using Linux I/O Scheduler\n"), npos);
  ASSERT_EQ(load(), 0);
}

TEST_F(ModuleLoad, RefusedCompatRegistrationDestroysHeapAndPool) {
  size_t heaps = vmk_sim_mem_heap_count();
  vmk_sim_vmklnx_register_fail_next();
  EXPECT_EQ(load(), -1);
  EXPECT_EQ(count("Registration at vmklinux failed (0x1001): Failure\n"), 1);
  EXPECT_NE(find("module heap vmklnx_nubrim_mzl: creation succeeded"), npos);
  EXPECT_EQ(vmk_sim_mem_heap_count(), heaps);
  EXPECT_EQ(vmklnx_nubrim_mzl_HeapID, nullptr);
  EXPECT_EQ(__this_module.heap, VMK_INVALID_HEAP_ID);
  EXPECT_EQ(vmk_sim_mem_pool_find(kPoolName), VMK_MEMPOOL_INVALID);
  EXPECT_EQ(__this_module.mempool, VMK_MEMPOOL_INVALID);
  EXPECT_EQ(find("<6>vlxinf Using Linux I/O Scheduler\n"), npos);
  ASSERT_EQ(load(), 0);
}

TEST_F(ModuleLoad, LateCleanupReportsAHeapThatCannotBeDestroyed) {
  ASSERT_EQ(load(), 0);
  vmk_HeapID heap = vmklnx_nubrim_mzl_HeapID;
  ASSERT_NE(heap, nullptr);
  void *held = vmk_HeapAlloc(heap, 64, VMK_HEAP_MAY_SLEEP);  // keeps the heap busy
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(unload(), -1);
  EXPECT_EQ(vmklnx_nubrim_mzl_HeapID, nullptr);  // the id is cleared all the same
  EXPECT_EQ(__this_module.mempool, VMK_MEMPOOL_INVALID);
  // Take down by hand what the host still holds, then load afresh.
  vmk_HeapFree(heap, held);
  EXPECT_EQ(vmk_HeapDestroy(heap), VMK_OK);
  vmk_MemPool pool = vmk_sim_mem_pool_find(kPoolName);
  if (pool != VMK_MEMPOOL_INVALID) {
    EXPECT_EQ(vmk_MemPoolDestroy(pool), VMK_OK);
  }
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(unload(), 0);
}

TEST_F(ModuleLoad, LateCleanupReportsAFailedCompatUnregistration) {
  size_t heaps = vmk_sim_mem_heap_count();
  ASSERT_EQ(load(), 0);
  ASSERT_EQ(vmklnx_unregister_module(&__this_module), 0);  // someone got there first
  EXPECT_EQ(unload(), -1);
  // The heap and the pool were still taken down.
  EXPECT_EQ(vmk_sim_mem_heap_count(), heaps);
  EXPECT_EQ(vmk_sim_mem_pool_find(kPoolName), VMK_MEMPOOL_INVALID);
}

TEST_F(ModuleLoad, CleanUnloadLeavesNeitherHeapNorPool) {
  size_t heaps = vmk_sim_mem_heap_count();
  ASSERT_EQ(load(), 0);
  EXPECT_NE(vmk_sim_mem_pool_find(kPoolName), VMK_MEMPOOL_INVALID);
  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(vmk_sim_mem_heap_count(), heaps);
  EXPECT_EQ(vmk_sim_mem_pool_find(kPoolName), VMK_MEMPOOL_INVALID);
}

// ---------------------------------------------------------------------------
// The module information carried with the module.

std::vector<std::string> modinfo_with(const char *prefix) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < vlx_modinfo_count; ++i)
    if (std::strncmp(vlx_modinfo[i], prefix, std::strlen(prefix)) == 0) out.emplace_back(vlx_modinfo[i]);
  return out;
}

TEST_F(ModuleLoad, ModuleInformationCarriesIdentityAndNamespaces) {
  EXPECT_EQ(modinfo_with("version="),
            std::vector<std::string>{"version=Version 3.2.14.1675, Build: 472560, Interface: 9.2 Built on: Apr 13 2016"});
  EXPECT_EQ(modinfo_with("license="), std::vector<std::string>{"license=proprietary"});
  EXPECT_EQ(modinfo_with("nsRequired="), (std::vector<std::string>{"nsRequired=com.vmware.vmkapi#v2_0_0_0",
                                                                    "nsRequired=com.vmware.driverAPI#9.2.0.0"}));
  auto provided = modinfo_with("nsProvided=");
  ASSERT_EQ(provided.size(), 1u);
  EXPECT_EQ(provided[0].substr(provided[0].size() - 8), "#9.2.0.0");
}

TEST_F(ModuleLoad, ModuleInformationDescribesEveryDescribedParameter) {
  auto descs = modinfo_with("param_desc_");
  EXPECT_EQ(descs.size(), 48u);  // 49 parameters, use_workqueue has no description
  std::set<std::string> all(descs.begin(), descs.end());
  EXPECT_EQ(all.size(), descs.size());
  // Texts as the parameters are described to the administrator.
  for (const char *want : {
           "param_desc_heap_initial=Initial heap size allocated for the driver.",
           "param_desc_heap_max=Maximum attainable heap size for the driver.",
           "param_desc_numa_node_forced_local=Only schedule vlx-wq completion threads for use on NUMA node local "
           "to vxc-worker",
           "param_desc_read_pipe_depth=Max number of read requests outstanding in hardware.",
           "param_desc_disable_msi=N/A",
           "param_desc_parallel_attach=For use only under the direction of Customer Support.",
           "param_desc_exclude_devices=List of cards to exclude from driver initialization (comma separated "
           "list of <domain>:<bus>:<slot>.<func>)",
           "param_desc_scsi_queue_depth=The queue depth that is advertised to the OS SCSI interface.",
       })
    EXPECT_EQ(all.count(want), 1u) << want;
  // Only parameters are described: not the internal variables or constants.
  for (const char *name : {"use_workqueue", "vlx_affinity", "enable_pcie_device_control_fix",
                           "port_supports_per_cpu", "log_scan_yield_interval_ms"})
    EXPECT_TRUE(modinfo_with((std::string("param_desc_") + name + "=").c_str()).empty()) << name;
  // Every parameter registered with a description has its entry, whole.
  size_t described = 0;
  for (size_t i = 0; i < vlx_module_nparams; ++i) {
    const vmk_ModuleParam &p = vlx_module_params[i];
    if (!p.description) continue;
    ++described;
    EXPECT_EQ(all.count(std::string("param_desc_") + p.name + "=" + p.description), 1u) << p.name;
  }
  EXPECT_EQ(described, 48u);
  // The longest one is carried uncut.
  auto aa = modinfo_with("param_desc_auto_attach=");
  ASSERT_EQ(aa.size(), 1u);
  EXPECT_EQ(aa[0].size(), std::strlen("param_desc_auto_attach=") + 323);
}

}  // namespace
