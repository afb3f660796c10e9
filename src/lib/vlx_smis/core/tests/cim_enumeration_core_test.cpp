// Enumerations of the core while its cache is rewritten: a thread that
// refreshes both modules and rebuilds the provider-wide instances and the
// profiles (as the update pass does, under the provider mutex) against
// threads that enumerate. Every enumeration delivers the whole list of one
// state of the cache, never a shortened or mixed one, and the copies never
// race the rewrites (the ThreadSanitizer build runs this too).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "model_fixture.h"
#include "vlx_smis/core/vlx_provider.h"
#include "vlx_smis/model/quillon.h"

namespace {

using namespace cimple;

using core_test::module;
using core_test::test_core;

// Counts what an enumeration delivers, and releases it.
template <class T, class Op>
std::size_t count(test_core& core, Op op) {
  std::size_t n = 0;
  Enum_Instances_Handler<T> handler;
  handler.proc = [](Instance* inst, int, void* seen) {
    if (inst) {
      ++*static_cast<std::size_t*>(seen);
      unref(inst);
    }
    return true;
  };
  handler.client_data = &n;
  (core.*op)(nullptr, &handler);
  return n;
}

TEST(CimEnumerationCore, EnumerationsDuringRefreshesAndRebuildsDeliverWholeLists) {
  test_core core;
  core.host_name_ = model_test::host;
  core.device_available_ = true;
  core.quillons_ = std::make_shared<std::vector<std::shared_ptr<Quillon>>>(
      std::vector<std::shared_ptr<Quillon>>{module("vxc0"), module("vxc1")});
  core.quillon_count_ = 2;
  {
    std::lock_guard<std::timed_mutex> hold(vlx_provider::mutex_);
    core.init_cim_classes();
  }

  constexpr int PASSES = 60;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < PASSES; ++i) {
      std::lock_guard<std::timed_mutex> hold(vlx_provider::mutex_);
      for (const auto& q : *core.quillons_)
        q->update(model_test::full_nbm(), model_test::full_adapter(), "/fw");
      core.init_cim_classes();
    }
    writing = false;
  });
  std::vector<std::thread> readers;
  std::atomic<int> sweeps{0};
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      // At least a few sweeps, and on while the writer runs.
      for (int i = 0; i < 5 || (writing && i < 10000); ++i) {
        EXPECT_EQ(count<VLX_SystemDevice>(core, &test_core::system_device_enum_instances), 19u);
        EXPECT_EQ(count<VLX_ElementConformsToProfile>(core, &test_core::element_conforms_to_profile_enum_instances), 29u);
        EXPECT_EQ(count<VLX_RegisteredProfile>(core, &test_core::registered_profile_enum_instances), 10u);
        EXPECT_EQ(count<VLX_PowerSensor>(core, &test_core::power_sensor_enum_instances), 10u);
        EXPECT_EQ(count<VLX_SoftwareIdentity>(core, &test_core::software_identity_enum_instances), 4u);
        ++sweeps;
      }
    });
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_GE(sweeps.load(), 10);
}

}  // namespace
