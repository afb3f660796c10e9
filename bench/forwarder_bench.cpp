// The cost of one device call through the provider's exported forwarder
// (one test of the binding and one virtual call) against the back end's
// virtual call made directly.
#include <benchmark/benchmark.h>

#include "vlx_mgmt_mzl/binding/mzl_binding.h"
#include "vlx_mgmt_mzl/generated/mzl_defaults.h"
#include "vlx_mgmt_mzl/generated/mzl_forwarders.h"

namespace {

// Its overrides ignore their arguments and return fixed values, so the timed loops measure the
// call path and no device work.
class constant_backend : public vlx::mzl_defaults {
 public:
  vlx_error_code_t mzl_init(uintptr_t, vlx_error_t*) override { return 0; }
  uint8_t mzl_has_device_path(void*, vlx_error_t*) override { return 1; }
  uint64_t mzl_sector_count(void*, vlx_error_t*) override { return 4096; }
};

vlx::mzl_interface* make_constant() { return new constant_backend(); }
vlx::mzl_interface* make_none() { return nullptr; }

struct bound {
  bound() {
    // Installed before mzl_init so that initialisation sees these factories; the previous set is
    // kept for the destructor.
    before = vlx::set_mzl_backend_factories({&make_constant, &make_none});
    mzl_init(0, nullptr);
  }
  ~bound() {
    // Undoes the constructor in reverse: mzl_fini runs while these factories are still installed,
    // then the earlier ones return.
    mzl_fini();
    vlx::set_mzl_backend_factories(before);
  }
  vlx::mzl_backend_factories before{};
};

void BM_ForwardedPresenceTest(benchmark::State& state) {
  bound b;
  vlx_error e{};
  // The address of e doubles as the device handle, which constant_backend never reads.
  for (auto _ : state) benchmark::DoNotOptimize(mzl_has_device_path(&e, &e));
}
BENCHMARK(BM_ForwardedPresenceTest);

void BM_Forwarded64BitGetter(benchmark::State& state) {
  bound b;
  vlx_error e{};
  for (auto _ : state) benchmark::DoNotOptimize(mzl_sector_count(&e, &e));
}
BENCHMARK(BM_Forwarded64BitGetter);

void BM_DirectVirtualCall(benchmark::State& state) {
  bound b;
  // Fetched once, after b has initialised the binding, so the loop times no lookup.
  vlx::mzl_interface* backend = vlx::mzl_bound_backend();
  vlx_error e{};
  for (auto _ : state) {
    // Makes the compiler assume the pointer may have changed, so it cannot resolve the virtual
    // call ahead of the loop.
    benchmark::DoNotOptimize(backend);
    benchmark::DoNotOptimize(backend->mzl_sector_count(&e, &e));
  }
}
BENCHMARK(BM_DirectVirtualCall);

}  // namespace

BENCHMARK_MAIN();
