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

// Hands each instance an enumeration delivers to fn, and releases it.
template <class T, class Op, class Fn>
void each_delivered(test_core& core, Op op, Fn fn) {
  Enum_Instances_Handler<T> handler;
  handler.proc = [](Instance* inst, int, void* f) {
    if (inst) {
      (*static_cast<Fn*>(f))(*cast<T>(inst));
      unref(inst);
    }
    return true;
  };
  handler.client_data = &fn;
  (core.*op)(nullptr, &handler);
}

// Counts what an enumeration delivers.
template <class T, class Op>
std::size_t count(test_core& core, Op op) {
  std::size_t n = 0;
  each_delivered<T>(core, op, [&](const T&) { ++n; });
  return n;
}

// A cache of two modules, built as the first pass builds it.
void cache_two_modules(test_core& core) {
  core.host_name_ = model_test::host;
  core.device_available_ = true;
  core.quillons_ = std::make_shared<std::vector<std::shared_ptr<Quillon>>>(
      std::vector<std::shared_ptr<Quillon>>{module("vxc0"), module("vxc1")});
  core.quillon_count_ = 2;
  std::lock_guard<std::timed_mutex> hold(vlx_provider::mutex_);
  core.init_cim_classes();
}

TEST(CimEnumerationCore, EnumerationsDuringRefreshesAndRebuildsDeliverWholeLists) {
  test_core core;
  cache_two_modules(core);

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

// The record numbers of the completion records one enumeration delivers.
std::vector<unsigned long> result_numbers(test_core& core) {
  std::vector<unsigned long> numbers;
  each_delivered<VLX_DiagnosticCompletionRecord>(
      core, &test_core::diagnostic_completion_record_enum_instances,
      [&](const VLX_DiagnosticCompletionRecord& r) {
        const std::string id = r.InstanceID.value.str();
        numbers.push_back(std::stoul(id.substr(id.rfind(' ') + 1)));
      });
  return numbers;
}

// Diagnostic runs append to the log (and let go of its oldest entries once
// it is full) while other threads enumerate its records: each list is
// whole, a run of consecutive records of one state of the log.
TEST(CimEnumerationCore, EnumerationsDuringDiagnosticRunsDeliverWholeLogs) {
  test_core core;
  cache_two_modules(core);
  const Ref<VLX_NubrimPort> port(clone((*core.quillons_)[1]->port_.get()));
  constexpr int RUNS = 150;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < RUNS; ++i) {
      CIM_ConcreteJob* job = nullptr;
      Property<uint32> answer;
      core.quillon_run_diagnostic(nullptr, cast<CIM_ManagedElement>(port.get()), nullptr, nullptr,
                                  job, answer);
      EXPECT_EQ(answer.value, 0u);
      unref(job);
    }
    writing = false;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      for (int i = 0; i < 5 || (writing && i < 10000); ++i) {
        const auto numbers = result_numbers(core);
        EXPECT_LE(numbers.size(), 100u);
        for (std::size_t k = 1; k < numbers.size(); ++k)
          EXPECT_EQ(numbers[k], numbers[k - 1] + 1);
        const std::size_t managed =
            count<VLX_LogManagesRecord>(core, &test_core::log_manages_record_enum_instances);
        EXPECT_EQ(managed % 2, 0u);
        EXPECT_LE(managed, 200u);
        EXPECT_LE(count<CIM_ConcreteJob>(core, &test_core::concrete_job_enum_instances), 1u);
      }
    });
  writer.join();
  for (auto& t : readers) t.join();
  const auto numbers = result_numbers(core);
  ASSERT_EQ(numbers.size(), 100u);
  EXPECT_EQ(numbers.front(), static_cast<unsigned long>(RUNS - 100));
  EXPECT_EQ(numbers.back(), static_cast<unsigned long>(RUNS - 1));
}

}  // namespace
