// One refresh of a flash-module handle over the scripted device API, with
// every flash-module attribute reported: an unforced refresh one second
// after the last (only the one-second groups are due) against a forced
// refresh (every group read). The unforced one should cost at most half.
#include <benchmark/benchmark.h>

#include <boost/make_shared.hpp>

#include "vlx_mgmt/common/time_helpers.h"
#include "vlx_mgmt_mzl/generated/mzl_attributes.h"
#include "vlx_mgmt_mzl/nbm/generated/nbm_hnd_gen.h"
#include "vlx_mgmt_mzl/testing/scripted_mzl_api.h"

namespace {

// Every hook present with a fixed answer.
class bench_nbm : public vlx::nbm_hnd_gen {
 public:
  using nbm_hnd_gen::nbm_hnd_gen;

// The override on both functions ties each expansion to a virtual of the generated base, so a hook
// whose name or return type no longer matches stops the build instead of going uncalled. The
// braces accept 1 for the integer types and for float alike, as the constant converts without
// narrowing.
#define BENCH_HOOK(type, name)                  \
  type get_##name() override { return type{1}; } \
  bool has_##name() override { return true; }
// The record parameter stays unnamed: these answers do not depend on what the record already
// holds.
#define BENCH_RECORD_HOOK(type, name)                            \
  type get_##name(vlx::nbm_priv*) override { return type{1}; } \
  bool has_##name(vlx::nbm_priv*) override { return true; }
  BENCH_HOOK(std::uint8_t, allow_overformat)
  BENCH_HOOK(std::uint32_t, applied_fw_revision)
  BENCH_HOOK(std::uint32_t, applied_fw_version_major)
  BENCH_HOOK(std::uint32_t, applied_fw_version_micro)
  BENCH_HOOK(std::uint32_t, applied_fw_version_minor)
  BENCH_HOOK(std::uint32_t, default_sector_size_bytes)
  BENCH_RECORD_HOOK(std::uint32_t, highest_available_fw_revision)
  BENCH_RECORD_HOOK(std::uint32_t, highest_available_fw_version_major)
  BENCH_RECORD_HOOK(std::uint32_t, highest_available_fw_version_micro)
  BENCH_RECORD_HOOK(std::uint32_t, highest_available_fw_version_minor)
  BENCH_RECORD_HOOK(float, logical_read_rate)
  BENCH_RECORD_HOOK(float, logical_write_rate)
  BENCH_HOOK(std::uint32_t, max_sector_size_bytes)
  BENCH_HOOK(std::uint32_t, min_sector_size_bytes)
  BENCH_HOOK(std::int64_t, performance_data_timestamp)
  BENCH_HOOK(std::uint8_t, power_of_two_sector_size)
  BENCH_HOOK(std::uint32_t, sector_size_multiplier)
  BENCH_RECORD_HOOK(float, session_read_ops_rate)
  BENCH_RECORD_HOOK(float, session_write_ops_rate)
  BENCH_RECORD_HOOK(float, warranty_percent_writes_remaining)
#undef BENCH_HOOK
#undef BENCH_RECORD_HOOK
  vlx::const_string_ptr_t get_overformat_sizes() override { return text_; }
  bool has_overformat_sizes() override { return true; }
  vlx::const_string_ptr_t get_parent_adapter() override { return text_; }
  bool has_parent_adapter() override { return true; }
  vlx::const_string_ptr_t get_available_fw_versions(vlx::nbm_priv*) override { return text_; }
  bool has_available_fw_versions(vlx::nbm_priv*) override { return true; }
  // The one pair whose presence is worked out rather than fixed: it counts as present while the
  // string is not empty, and the pointer must not be null, as it is dereferenced unchecked.
  vlx::const_string_ptr_t get_persistent_paths() override { return get_persistent_paths_ptr(); }
  bool has_persistent_paths() override { return !get_persistent_paths_ptr()->empty(); }

 private:
  // Built once per handle and shared by the text hooks, so none of them constructs a string inside
  // a timed refresh.
  vlx::const_string_ptr_t text_ = boost::make_shared<const std::string>("1");
};

// Scripts the device and brings up one handle before the timed loop starts. The order matters:
// clock first, then the scripted answers, then the handle and its init, so that init already finds
// fixed time and a full set of fields.
struct bench_setup {
  bench_setup() {
    // Microseconds, as the one-second step of 1000000 in the unforced benchmark shows. The LL
    // keeps the product, 1.8e15, from overflowing a 32-bit int.
    vlx::time_helpers::test_clock::set(1800000000LL * 1000000);
    api = boost::make_shared<vlx_testing::scripted_mzl_api>();
    // The table ends with a null pointer, not a count.
    for (auto p = vlx::mzl_attribute_table; *p; ++p) {
      const std::string name = (*p)->name;
      // Finding the prefix at position 0 means the name starts with it; substr(4) then drops those
      // four characters, so "nbm:abc" is scripted as "abc".
      if (name.rfind("nbm:", 0) != 0) continue;
      const std::string field = name.substr(4);
      switch ((*p)->storage_type) {
        case 6: api->field_text("nbm", field, "text"); break;
        case 7: api->field_real("nbm", field, 1.5); break;
        default: api->field_number("nbm", field, 1); break;
      }
    }
    api->paths("nbm", {"/dev/vxa"});
    handle = boost::make_shared<bench_nbm>(api, boost::make_shared<const std::string>("SN1"),
                                           api->make_handle("nbm"), vlx::ini_parser_ptr());
    handle->init();
  }
  ~bench_setup() {
    // Released before the clock is reset, so the handle's teardown still runs under the test
    // clock.
    handle.reset();
    vlx::time_helpers::test_clock::reset();
  }
  boost::shared_ptr<vlx_testing::scripted_mzl_api> api;
  boost::shared_ptr<bench_nbm> handle;
};

void BM_UnforcedRefreshOneSecondGroups(benchmark::State& state) {
  bench_setup s;
  for (auto _ : state) {
    // Steps the clock by exactly one second per round however long the round really takes, so what
    // is due does not depend on the machine's speed.
    vlx::time_helpers::test_clock::advance(1000000);
    s.handle->update_data_cache(false);
    // The call log grows with every call; keep it from weighing on later rounds.
    state.PauseTiming();
    s.api->clear_log();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UnforcedRefreshOneSecondGroups);

void BM_ForcedRefresh(benchmark::State& state) {
  bench_setup s;
  for (auto _ : state) {
    // The clock stands still here; the flag alone makes the groups be read again.
    s.handle->update_data_cache(true);
    state.PauseTiming();
    s.api->clear_log();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ForcedRefresh);

}  // namespace

BENCHMARK_MAIN();
