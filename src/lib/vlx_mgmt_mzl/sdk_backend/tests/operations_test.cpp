// A module's long operations over the stand-in SDK: the format's sizes and
// validation, the workers' progress, results and waits (with held SDK
// calls), destruction during a run, the update's preparation and results,
// the media event log and the refused sure erase.
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sdk_test_support.h"
#include "vlx_mgmt_mzl/sdk_backend/sdk_operations.h"

namespace {

using namespace sdk_test;

constexpr uint64_t kMiB = 1048576;

class Operations : public sdk_fixture {
 protected:
  // A failed check must not leave a worker held: the back end waits for
  // its workers when it goes.
  void TearDown() override {
    for (int entry : {SDK_ENTRY(vlx_attach_quillon2), SDK_ENTRY(vlx_detach_quillon2),
                      SDK_ENTRY(vlx_format_quillon2), SDK_ENTRY(vlx_update_quillon_firmware2)}) {
      fake_vlx_release(entry);
    }
    sdk_fixture::TearDown();
  }
  // A detached module whose static format record allows sectors of 512 to
  // 4096 bytes, powers of two, multiples of 512, default 512, and whose
  // format sizes are 800000 MiB overformat, 400000 default, 100000 sparse.
  void make(uint32_t version, uint8_t no_overformat = 0, uint8_t must_force = 0,
            uint32_t multiplier = 512, uint64_t default_mib = 400000) {
    init(version);
    ASSERT_GE(fake_vlx_add_module("fct0", 5150, 0x1aed, 0x1005, 0), 0);
    record<vlx_quillon_static_format_info>()
        .at(4, uint64_t{1000})
        .at(VLX_STATIC_FORMAT_DEFAULT_SECTOR, uint32_t{512})
        .at(VLX_STATIC_FORMAT_MIN_SECTOR, uint32_t{512})
        .at(VLX_STATIC_FORMAT_MAX_SECTOR, uint32_t{4096})
        .at(VLX_STATIC_FORMAT_POWER_OF_TWO, uint8_t{1})
        .at(VLX_STATIC_FORMAT_MULTIPLIER, multiplier)
        .at(VLX_STATIC_FORMAT_NO_OVERFORMAT, no_overformat)
        .at(VLX_STATIC_FORMAT_MUST_FORCE, must_force)
        .set(0, SDK_ENTRY(vlx_quillon_get_static_format_info));
    record<vlx_quillon_format_sizes>()
        .at(VLX_FORMAT_SIZES_OVERFORMAT, uint64_t{800000})
        .at(VLX_FORMAT_SIZES_DEFAULT, default_mib)
        .at(VLX_FORMAT_SIZES_SPARSE, uint64_t{100000})
        .set(0, SDK_ENTRY(vlx_quillon_get_format_sizes));
    module_ = module_by_index(0);
  }
  void* make_op(vlx_error_code_t (vlx::mzl_libvlx::*create)(void*, void**, vlx_error_t*)) {
    void* h = nullptr;
    EXPECT_EQ(((*backend_).*create)(module_, &h, nullptr), 0u);
    return keep(h);
  }
  void* format() { return make_op(&vlx::mzl_libvlx::mzl_nbm_format_create); }
  vlx_quillon_format_request sent_format() {
    vlx_quillon_format_request r{};
    EXPECT_EQ(fake_vlx_last_request(SDK_ENTRY(vlx_format_quillon2), &r, sizeof r), sizeof r);
    return r;
  }
  static uint64_t mib_sent(const vlx_quillon_format_request& r) {
    return vlx::sdk_field<uint64_t>(&r, VLX_FORMAT_REQUEST_SIZE_MIB);
  }
  uint64_t run_format(void* f) {
    vlx_error e = untouched();
    EXPECT_EQ(backend_->mzl_op_start(f, &e), 0u);
    EXPECT_EQ(backend_->mzl_op_wait_for_result(f, &e), 0u);
    return mib_sent(sent_format());
  }

  void* module_ = nullptr;
};

// ------------------------------------------------------------ format sizes

TEST_F(Operations, FormatSizesGoToTheSdkInMiB) {
  make(4);
  void* f = format();
  // The defaults: the whole default size, the default sector size.
  EXPECT_EQ(run_format(f), 400000u);
  vlx_quillon_format_request r = sent_format();
  EXPECT_EQ(r.version, 7u);
  EXPECT_EQ(vlx::sdk_field<uint32_t>(&r, VLX_FORMAT_REQUEST_WORD4), 10u);
  EXPECT_EQ(vlx::sdk_field<uint32_t>(&r, VLX_FORMAT_REQUEST_WORD20), 10u);
  EXPECT_EQ(vlx::sdk_field<uint32_t>(&r, VLX_FORMAT_REQUEST_SECTOR_SIZE), 512u);

  ASSERT_EQ(backend_->mzl_nbm_format_set_size_pct(f, 50, nullptr), 0u);
  EXPECT_EQ(backend_->mzl_nbm_format_size_bytes(f, nullptr), 200000u * kMiB);
  EXPECT_EQ(run_format(f), 200000u);

  ASSERT_EQ(backend_->mzl_nbm_format_set_size_bytes(f, 123456789, nullptr), 0u);
  EXPECT_EQ(run_format(f), 117u);
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(vlx_format_quillon2), 0), 3u);
}

TEST_F(Operations, SizeAsAPercentageOfTheReference) {
  make(4);
  void* f = format();
  struct row {
    uint64_t bytes;
    uint8_t pct;
  } rows[] = {{300000000000ull, 71}, {3 * 400000 * kMiB, 255}, {400000 * kMiB, 100}, {0, 0},
              {UINT64_MAX, 255}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.bytes);
    ASSERT_EQ(backend_->mzl_nbm_format_set_size_bytes(f, r.bytes, nullptr), 0u);
    vlx_error e = untouched();
    EXPECT_EQ(backend_->mzl_nbm_format_size_pct(f, &e), r.pct);
    EXPECT_EQ(e.code, 0u);
    EXPECT_EQ(backend_->mzl_nbm_format_size_bytes(f, &e), r.bytes);
  }
  // A stored percentage answers as it is.
  ASSERT_EQ(backend_->mzl_nbm_format_set_size_pct(f, 30, nullptr), 0u);
  EXPECT_EQ(backend_->mzl_nbm_format_size_pct(f, nullptr), 30u);
  // A size mode picks the reference: sparse is 100000 MiB.
  ASSERT_EQ(backend_->mzl_nbm_format_set_size_mode(f, vlx::FORMAT_SIZE_SPARSE, nullptr), 0u);
  EXPECT_EQ(backend_->mzl_nbm_format_size_bytes(f, nullptr), 30000u * kMiB);
  vlx_error e = untouched();
  EXPECT_EQ(backend_->mzl_nbm_format_size_mode(f, &e), 0u);
  EXPECT_EQ(e.code, 18u);
}

TEST_F(Operations, SectorSizeChangeDropsTheFormatSizes) {
  make(4);
  void* f = format();
  const int sizes = SDK_ENTRY(vlx_quillon_get_format_sizes);
  EXPECT_EQ(backend_->mzl_nbm_format_sector_size_bytes(f, nullptr), 512u);
  EXPECT_EQ(backend_->mzl_nbm_format_max_size_bytes(f, nullptr), 800000u * kMiB);
  EXPECT_EQ(fake_vlx_calls(sizes, 0), 1u);
  ASSERT_EQ(backend_->mzl_nbm_format_set_sector_size_bytes(f, 512, nullptr), 0u);
  EXPECT_EQ(backend_->mzl_nbm_format_max_size_bytes(f, nullptr), 800000u * kMiB);
  EXPECT_EQ(fake_vlx_calls(sizes, 0), 1u);
  ASSERT_EQ(backend_->mzl_nbm_format_set_sector_size_bytes(f, 4096, nullptr), 0u);
  EXPECT_EQ(backend_->mzl_nbm_format_max_size_bytes(f, nullptr), 800000u * kMiB);
  EXPECT_EQ(fake_vlx_calls(sizes, 0), 2u);
  EXPECT_EQ(backend_->mzl_nbm_format_sector_size_bytes(f, nullptr), 4096u);
  EXPECT_EQ(run_format(f), 400000u);
  const vlx_quillon_format_request sent = sent_format();
  EXPECT_EQ(vlx::sdk_field<uint32_t>(&sent, VLX_FORMAT_REQUEST_SECTOR_SIZE), 4096u);
}

TEST_F(Operations, StaticRecordGettersAndTheirGate) {
  make(4);
  void* f = format();
  vlx_error e = untouched();
  EXPECT_EQ(backend_->mzl_nbm_format_min_sector_size_bytes(f, &e), 512u);
  EXPECT_EQ(backend_->mzl_nbm_format_max_sector_size_bytes(f, &e), 4096u);
  EXPECT_EQ(backend_->mzl_nbm_format_sector_size_multiplier(f, &e), 512u);
  EXPECT_EQ(backend_->mzl_nbm_format_power_of_two_sector_size(f, &e), 1u);
  EXPECT_EQ(backend_->mzl_nbm_format_has_min_sector_size_bytes(f, &e), 1u);
  EXPECT_EQ(e.code, 0u);
  EXPECT_EQ(backend_->mzl_nbm_format_force(f, &e), 0u);
  EXPECT_EQ(backend_->mzl_nbm_format_set_force(f, 1, &e), 0u);
  EXPECT_EQ(backend_->mzl_nbm_format_force(f, &e), 1u);
  EXPECT_EQ(backend_->mzl_nbm_format_disallow_overformat(f, &e), 0u);
  EXPECT_EQ(backend_->mzl_nbm_format_has_disallow_overformat(f, &e), 1u);
  EXPECT_EQ(e.code, 0u);
  // A handle of another kind.
  EXPECT_EQ(backend_->mzl_nbm_format_min_sector_size_bytes(module_, &e), 0u);
  EXPECT_EQ(e.code, 1u);
}

TEST_F(Operations, StaticRecordGettersNeedVersionTwo) {
  make(1);
  void* f = format();
  vlx_error e = untouched();
  EXPECT_EQ(backend_->mzl_nbm_format_min_sector_size_bytes(f, &e), 0u);
  EXPECT_EQ(e.code, 18u);
  e = untouched();
  EXPECT_EQ(backend_->mzl_nbm_format_has_sector_size_multiplier(f, &e), 0u);
  EXPECT_EQ(e.code, 18u);
}

// ------------------------------------------------------------ validation

struct validation_case {
  const char* name;
  uint32_t version;
  uint8_t no_overformat, must_force;
  uint32_t multiplier;
  uint64_t default_mib;
  uint32_t sector;   // 0: the default
  uint64_t mode;     // 0: the default mode
  int pct;           // -1: bytes instead
  uint64_t bytes;
  uint8_t force;
  uint32_t state;
  vlx_error_code_t want;
};

const validation_case kValidation[] = {
    {"defaults", 4, 0, 0, 512, 400000, 0, 0, 100, 0, 0, 0, 0},
    {"sector_below_minimum", 2, 0, 0, 512, 400000, 256, 0, 100, 0, 0, 0, 45},
    {"sector_above_maximum", 2, 0, 0, 512, 400000, 8192, 0, 100, 0, 0, 0, 45},
    {"sector_not_power_of_two", 2, 0, 0, 512, 400000, 1536, 0, 100, 0, 0, 0, 44},
    {"sector_not_a_multiple", 2, 0, 0, 1024, 400000, 512, 0, 100, 0, 0, 0, 43},
    {"version_one_skips_sectors", 1, 0, 0, 1024, 400000, 100, 0, 100, 0, 0, 0, 0},
    {"multiplier_zero", 2, 0, 0, 0, 400000, 512, 0, 100, 0, 0, 0, 11},
    {"reference_zero", 4, 0, 0, 512, 0, 0, 0, -1, 4096, 0, 0, 11},
    {"bytes_above_reference", 4, 0, 0, 512, 400000, 0, 0, -1, 400001 * kMiB, 0, 0, 39},
    {"above_default_version_two", 2, 1, 0, 512, 400000, 0, 11, -1, 500000 * kMiB, 0, 0, 0},
    {"above_default_version_three", 3, 1, 0, 512, 400000, 0, 11, -1, 500000 * kMiB, 0, 0, 39},
    {"above_default_allowed", 3, 0, 0, 512, 400000, 0, 11, -1, 500000 * kMiB, 0, 0, 0},
    {"percentage_above_default", 3, 1, 0, 512, 400000, 0, 11, 60, 0, 0, 0, 39},
    {"percentage_above_reference", 3, 0, 0, 512, 400000, 0, 0, 150, 0, 0, 0, 39},
    {"needs_force_version_four", 4, 0, 1, 512, 400000, 0, 0, 100, 0, 0, 0, 37},
    {"needs_force_forced", 4, 0, 1, 512, 400000, 0, 0, 100, 0, 1, 0, 0},
    {"needs_force_version_three", 3, 0, 1, 512, 400000, 0, 0, 100, 0, 0, 0, 0},
    {"attached", 4, 0, 0, 512, 400000, 0, 0, 100, 0, 0, 4, 10},
};

class Validation : public Operations, public ::testing::WithParamInterface<validation_case> {};

TEST_P(Validation, AnswersAndGatesTheStart) {
  const validation_case& c = GetParam();
  make(c.version, c.no_overformat, c.must_force, c.multiplier, c.default_mib);
  record<vlx_quillon_state_info_t>()
      .at(VLX_DEVICE_STATE_WORD, c.state)
      .set(0, SDK_ENTRY(vlx_quillon_get_device_state));
  void* f = format();
  if (c.sector) {
    ASSERT_EQ(backend_->mzl_nbm_format_set_sector_size_bytes(f, c.sector, nullptr), 0u);
  }
  if (c.mode) {
    ASSERT_EQ(backend_->mzl_nbm_format_set_size_mode(f, c.mode, nullptr), 0u);
  }
  if (c.pct >= 0) {
    ASSERT_EQ(backend_->mzl_nbm_format_set_size_pct(f, static_cast<uint8_t>(c.pct), nullptr), 0u);
  } else {
    ASSERT_EQ(backend_->mzl_nbm_format_set_size_bytes(f, c.bytes, nullptr), 0u);
  }
  if (c.force) {
    ASSERT_EQ(backend_->mzl_nbm_format_set_force(f, 1, nullptr), 0u);
  }

  // Starting without a validation validates: a refused format sends nothing.
  vlx_error e = untouched();
  const vlx_error_code_t started = backend_->mzl_op_start(f, &e);
  EXPECT_EQ(started, c.want);
  EXPECT_EQ(e.code, c.want);
  EXPECT_EQ(backend_->mzl_op_wait_for_result(f, nullptr), 0u);
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(vlx_format_quillon2), FAKE_VLX_ANY), c.want ? 0u : 1u);
  e = untouched();
  EXPECT_EQ(backend_->mzl_nbm_format_validate(f, &e), c.want);
  EXPECT_EQ(e.code, c.want);
}

INSTANTIATE_TEST_SUITE_P(Format, Validation, ::testing::ValuesIn(kValidation),
                         [](const ::testing::TestParamInfo<validation_case>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(Operations, ASecondValidationFetchesNothing) {
  make(4);
  void* f = format();
  ASSERT_EQ(backend_->mzl_nbm_format_validate(f, nullptr), 0u);
  const int entries[] = {SDK_ENTRY(vlx_quillon_get_format_sizes),
                         SDK_ENTRY(vlx_quillon_get_static_format_info),
                         SDK_ENTRY(vlx_quillon_get_device_state)};
  std::vector<uint32_t> before;
  for (int entry : entries) before.push_back(fake_vlx_calls(entry, 0));
  ASSERT_EQ(backend_->mzl_clear_cache(module_, nullptr), 0u);
  EXPECT_EQ(backend_->mzl_nbm_format_validate(f, nullptr), 0u);
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(fake_vlx_calls(entries[i], 0), before[i]);
  // A setter drops the validation: the next one fetches again.
  ASSERT_EQ(backend_->mzl_nbm_format_set_force(f, 0, nullptr), 0u);
  EXPECT_EQ(backend_->mzl_nbm_format_validate(f, nullptr), 0u);
  EXPECT_GT(fake_vlx_calls(entries[0], 0), before[0]);
}

// A second format object resets the module's one request, validation
// included: what the first validated is not taken for the reset request.
TEST_F(Operations, ANewFormatObjectIsValidatedAgain) {
  make(4, 0, 1);
  void* first = format();
  ASSERT_EQ(backend_->mzl_nbm_format_set_force(first, 1, nullptr), 0u);
  ASSERT_EQ(backend_->mzl_nbm_format_validate(first, nullptr), 0u);
  void* second = format();
  EXPECT_EQ(backend_->mzl_nbm_format_force(second, nullptr), 0u);
  vlx_error e = untouched();
  EXPECT_EQ(backend_->mzl_op_start(second, &e), 37u);
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(vlx_format_quillon2), FAKE_VLX_ANY), 0u);
}

// ------------------------------------------------------------ workers

struct kind {
  const char* name;
  int entry;
  vlx_error_code_t (vlx::mzl_libvlx::*create)(void*, void**, vlx_error_t*);
  int32_t failure;           // an SDK status of the kind
  vlx_error_code_t error;    // and its translation
};

const kind kKinds[] = {
    {"attach", SDK_ENTRY(vlx_attach_quillon2), &vlx::mzl_libvlx::mzl_nbm_attach_create, 2, 47},
    {"detach", SDK_ENTRY(vlx_detach_quillon2), &vlx::mzl_libvlx::mzl_nbm_detach_create, 4, 32},
    {"format", SDK_ENTRY(vlx_format_quillon2), &vlx::mzl_libvlx::mzl_nbm_format_create, 23, 37},
};

class Workers : public Operations, public ::testing::WithParamInterface<kind> {};

TEST_P(Workers, ProgressResultAndWaits) {
  const kind& k = GetParam();
  make(4);
  void* op = make_op(k.create);
  // Before any start a wait answers the stored status at once.
  vlx_error e = untouched();
  EXPECT_EQ(backend_->mzl_op_wait_for_result(op, &e), 0u);
  EXPECT_EQ(e.code, 0u);

  const uint32_t words[] = {static_cast<uint32_t>(k.failure)};
  fake_vlx_set_operation_status(k.entry, words, 1);
  fake_vlx_hold(k.entry);
  ASSERT_EQ(backend_->mzl_op_start(op, &e), 0u);
  EXPECT_EQ(backend_->mzl_op_get_progress_percent(op), 0u);
  EXPECT_EQ(backend_->mzl_op_is_running(op), 1u);
  ASSERT_EQ(fake_vlx_wait_held(k.entry), 1u);
  EXPECT_EQ(backend_->mzl_op_is_running(op), 1u);
  // A second start while the first runs is refused and leaves it alone.
  e = untouched();
  EXPECT_EQ(backend_->mzl_op_start(op, &e), 32u);
  EXPECT_EQ(e.code, 32u);
  EXPECT_EQ(fake_vlx_calls(k.entry, FAKE_VLX_ANY), 1u);
  fake_vlx_release(k.entry);

  e = untouched();
  EXPECT_EQ(backend_->mzl_op_wait_for_result(op, &e), k.error);
  EXPECT_EQ(e.code, k.error);
  EXPECT_EQ(backend_->mzl_op_get_progress_percent(op), 100u);
  EXPECT_EQ(backend_->mzl_op_is_running(op), 0u);
  // The second wait answers the same at once.
  e = untouched();
  EXPECT_EQ(backend_->mzl_op_wait_for_result(op, &e), k.error);
  EXPECT_EQ(e.code, k.error);
  EXPECT_EQ(fake_vlx_calls(k.entry, FAKE_VLX_ANY), 1u);

  // The SDK's progress record: version 7, total 100, the callback.
  vlx_progress p{};
  ASSERT_EQ(fake_vlx_last_progress(k.entry, &p, sizeof p), sizeof p);
  EXPECT_EQ(p.version, 7u);
  EXPECT_EQ(p.total, 100u);
  EXPECT_NE(p.callback, nullptr);
}

TEST_P(Workers, ProgressStepsAreVisibleWhileHeld) {
  const kind& k = GetParam();
  make(4);
  void* op = make_op(k.create);
  const int16_t steps[] = {5, 40, 73};
  fake_vlx_set_progress_steps(k.entry, steps, 3);
  fake_vlx_hold(k.entry);
  ASSERT_EQ(backend_->mzl_op_start(op, nullptr), 0u);
  ASSERT_EQ(fake_vlx_wait_held(k.entry), 1u);
  EXPECT_EQ(backend_->mzl_op_get_progress_percent(op), 73u);
  fake_vlx_release(k.entry);
  EXPECT_EQ(backend_->mzl_op_wait_for_result(op, nullptr), 0u);
  EXPECT_EQ(backend_->mzl_op_get_progress_percent(op), 100u);
  // A finished and waited-for run may start again.
  EXPECT_EQ(backend_->mzl_op_start(op, nullptr), 0u);
  EXPECT_EQ(backend_->mzl_op_wait_for_result(op, nullptr), 0u);
  EXPECT_EQ(fake_vlx_calls(k.entry, FAKE_VLX_ANY), 2u);
}

// Every handle of the module goes while its worker is held: the worker's
// own reference keeps the cache, and the last holder frees it.
TEST_P(Workers, DestroyDuringARun) {
  const kind& k = GetParam();
  make(4);
  void* op = make_op(k.create);
  vlx::quillon::cache* c = object(module_)->cache();
  fake_vlx_hold(k.entry);
  ASSERT_EQ(backend_->mzl_op_start(op, nullptr), 0u);
  ASSERT_EQ(fake_vlx_wait_held(k.entry), 1u);
  {
    vlx::quillon watch(c);  // a holder that outlives the handles
    for (void*& h : made_) backend_->mzl_destroy(&h, nullptr);
    made_.clear();
    EXPECT_EQ(c->references(), 2);  // the watch and the worker
    fake_vlx_release(k.entry);
    fake_vlx_wait_returned(k.entry, 1);
    while (c->references() > 1) std::this_thread::yield();
    EXPECT_EQ(c->operations.format.running.load() + c->operations.attach.running.load() +
                  c->operations.detach.running.load(),
              0);
  }  // the watch frees the cache here, joining the finished worker

  // Without a watch the worker drops the last reference itself.
  void* module = module_by_index(0);
  void* again = nullptr;
  ASSERT_EQ(((*backend_).*k.create)(module, &again, nullptr), 0u);
  fake_vlx_hold(k.entry);
  ASSERT_EQ(backend_->mzl_op_start(again, nullptr), 0u);
  ASSERT_EQ(fake_vlx_wait_held(k.entry), 1u);
  ASSERT_EQ(backend_->mzl_destroy(&again, nullptr), 0u);
  for (void*& h : made_) backend_->mzl_destroy(&h, nullptr);
  made_.clear();
  fake_vlx_release(k.entry);
  EXPECT_EQ(fake_vlx_wait_returned(k.entry, 2), 2u);
}

// Threads polling the progress while the worker writes it.
TEST_P(Workers, PollingWhileTheWorkerReports) {
  const kind& k = GetParam();
  make(4);
  void* op = make_op(k.create);
  int16_t steps[64];
  for (int i = 0; i < 64; ++i) steps[i] = static_cast<int16_t>(i + 1);
  fake_vlx_set_progress_steps(k.entry, steps, 64);
  ASSERT_EQ(backend_->mzl_op_start(op, nullptr), 0u);
  std::atomic<bool> bad{false};
  std::vector<std::thread> pollers;
  for (int t = 0; t < 2; ++t) {
    pollers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const uint8_t p = backend_->mzl_op_get_progress_percent(op);
        const uint8_t r = backend_->mzl_op_is_running(op);
        if (p > 100 || r > 1) bad = true;
      }
    });
  }
  for (std::thread& t : pollers) t.join();
  EXPECT_EQ(backend_->mzl_op_wait_for_result(op, nullptr), 0u);
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(backend_->mzl_op_get_progress_percent(op), 100u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Workers, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<kind>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(Operations, DetachRequestAndForce) {
  make(4);
  void* d = make_op(&vlx::mzl_libvlx::mzl_nbm_detach_create);
  ASSERT_EQ(backend_->mzl_nbm_detach_set_force(d, 1, nullptr), 0u);
  ASSERT_EQ(backend_->mzl_op_start(d, nullptr), 0u);
  ASSERT_EQ(backend_->mzl_op_wait_for_result(d, nullptr), 0u);
  vlx_quillon_detach_request r{};
  ASSERT_EQ(fake_vlx_last_request(SDK_ENTRY(vlx_detach_quillon2), &r, sizeof r), sizeof r);
  EXPECT_EQ(r.version, 7u);
  EXPECT_EQ(vlx::sdk_field<uint32_t>(&r, VLX_DETACH_REQUEST_MODE), 10u);
  EXPECT_EQ(vlx::sdk_field<uint8_t>(&r, VLX_DETACH_REQUEST_FORCE), 1u);
  EXPECT_EQ(backend_->mzl_nbm_detach_set_force(module_, 1, nullptr), 1u);
  EXPECT_EQ(backend_->mzl_nbm_detach_set_force(nullptr, 1, nullptr), 1u);
}

// ------------------------------------------------------------ update

class Update : public Operations {
 protected:
  void* update(const char* path) {
    void* h = nullptr;
    EXPECT_EQ(backend_->mzl_nbm_update_create_from_nzr(module_, path, &h, nullptr), 0u);
    return keep(h);
  }
};

TEST_F(Update, ResultsOfTheUpdateStatus) {
  make(4);
  const int entry = SDK_ENTRY(vlx_update_quillon_firmware2);
  struct row {
    uint32_t status;
    vlx_error_code_t error;
    uint64_t smp, fpga;  // NBM_UPDATE_PROGRAMMED 1, NBM_UPDATE_PROGRAMMING_FAILED 2
  } rows[] = {{0, 0, 1, 1}, {10, 57, 1, 2}, {18, 59, 2, 1}, {13, 0, 1, 1}, {15, 0, 1, 1},
              {2, 50, 2, 2}};
  void* u = update("/srv/fw/card.nzr");
  // Before any start the stored status is 0: both programmed.
  EXPECT_EQ(backend_->mzl_nbm_update_smp_result(u, nullptr), 1u);
  for (const row& r : rows) {
    SCOPED_TRACE(r.status);
    fake_vlx_set_operation_status(entry, &r.status, 1);
    ASSERT_EQ(backend_->mzl_op_start(u, nullptr), 0u);
    vlx_error e = untouched();
    EXPECT_EQ(backend_->mzl_op_wait_for_result(u, &e), r.error);
    EXPECT_EQ(e.code, r.error);
    e = untouched();
    EXPECT_EQ(backend_->mzl_nbm_update_smp_result(u, &e), r.smp);
    EXPECT_EQ(backend_->mzl_nbm_update_smpbase_result(u, &e), r.smp);
    EXPECT_EQ(backend_->mzl_nbm_update_fpga_result(u, &e), r.fpga);
    EXPECT_EQ(backend_->mzl_nbm_update_has_fpga_result(u, &e), 1u);
    EXPECT_EQ(e.code, 0u);
  }
}

TEST_F(Update, PreparationRequestAndVersions) {
  make(4);
  record<vlx_firmware_version_info>()
      .at(VLX_FW_VERSION_REVISION, uint32_t{98765})
      .at(VLX_FW_VERSION_MAJOR, uint32_t{4})
      .at(VLX_FW_VERSION_MINOR, uint32_t{2})
      .at(VLX_FW_VERSION_MICRO, uint32_t{9})
      .set(0, SDK_ENTRY(vlx_quillon_get_firmware_version_info));
  void* u = update("/srv/fw/card.nzr");
  vlx_error e = untouched();
  EXPECT_EQ(backend_->mzl_nbm_update_fw_before_revision(u, &e), 98765u);
  EXPECT_EQ(backend_->mzl_nbm_update_fw_before_major_ver(u, &e), 4u);
  EXPECT_EQ(backend_->mzl_nbm_update_fw_before_minor_ver(u, &e), 2u);
  EXPECT_EQ(backend_->mzl_nbm_update_fw_before_micro_ver(u, &e), 9u);
  // The archive's version as the stand-in opens it: 2.3.4, revision 1.
  EXPECT_EQ(backend_->mzl_nbm_update_fw_after_major_ver(u, &e), 2u);
  EXPECT_EQ(backend_->mzl_nbm_update_fw_after_revision(u, &e), 1u);
  EXPECT_EQ(backend_->mzl_nbm_update_has_fw_after_micro_ver(u, &e), 1u);
  EXPECT_EQ(e.code, 0u);

  ASSERT_EQ(backend_->mzl_nbm_update_set_bypass_check(u, 0x104, nullptr), 0u);
  ASSERT_EQ(backend_->mzl_nbm_update_set_pretend(u, 1, nullptr), 0u);
  ASSERT_EQ(backend_->mzl_op_start(u, nullptr), 0u);
  ASSERT_EQ(backend_->mzl_op_wait_for_result(u, nullptr), 0u);
  vlx_quillon_update_request r{};
  ASSERT_EQ(fake_vlx_last_request(SDK_ENTRY(vlx_update_quillon_firmware2), &r, sizeof r),
            sizeof r);
  EXPECT_EQ(r.version, 7u);
  EXPECT_NE(r.archive_path, nullptr);
  EXPECT_EQ(r.bypass_check, 4u);
  EXPECT_EQ(r.pretend, 1u);

  // The settings the SDK cannot honour.
  struct setter {
    vlx_error_code_t (vlx::mzl_libvlx::*set)(void*, uint8_t, vlx_error_t*);
  } programs[] = {{&vlx::mzl_libvlx::mzl_nbm_update_set_program_smp},
                  {&vlx::mzl_libvlx::mzl_nbm_update_set_program_fpga},
                  {&vlx::mzl_libvlx::mzl_nbm_update_set_program_smpbase}};
  for (const setter& s : programs) {
    EXPECT_EQ(((*backend_).*s.set)(u, 1, nullptr), 0u);
    e = untouched();
    EXPECT_EQ(((*backend_).*s.set)(u, 0, &e), 18u);
    EXPECT_EQ(e.code, 18u);
  }
  EXPECT_EQ(backend_->mzl_nbm_update_set_override_part_number(u, "X", nullptr), 18u);
  e = untouched();
  EXPECT_EQ(backend_->mzl_nbm_update_part_number(u, &e), nullptr);
  EXPECT_EQ(e.code, 18u);
  EXPECT_EQ(backend_->mzl_nbm_update_validate(u, nullptr), 0u);
}

TEST_F(Update, ArchivesTheSdkCannotUse) {
  make(4);
  const int version = SDK_ENTRY(vlx_get_nzr_firmware_ver2);
  fake_vlx_set_status(version, 2);
  void* u = update("/srv/fw/missing.nzr");
  vlx_error e = untouched();
  EXPECT_EQ(backend_->mzl_nbm_update_fw_after_major_ver(u, &e), 0u);
  EXPECT_EQ(e.code, 50u);
  e = untouched();
  EXPECT_EQ(backend_->mzl_nbm_update_has_fw_after_major_ver(u, &e), 0u);
  EXPECT_EQ(e.code, 50u);
  EXPECT_EQ(fake_vlx_calls(version, FAKE_VLX_ANY), 1u);

  // A path longer than the request holds, or none: error 50, nothing made
  // and nothing sent.
  const std::string long_path(300, 'p');
  for (const char* path : {long_path.c_str(), static_cast<const char*>(nullptr)}) {
    void* h = nullptr;
    e = untouched();
    EXPECT_EQ(backend_->mzl_nbm_update_create_from_nzr(module_, path, &h, &e), 50u);
    EXPECT_EQ(e.code, 50u);
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_EQ(fake_vlx_calls(version, FAKE_VLX_ANY), 1u);
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(vlx_update_quillon_firmware2), FAKE_VLX_ANY), 0u);
  // 254 characters still fit.
  void* h = nullptr;
  EXPECT_EQ(backend_->mzl_nbm_update_create_from_nzr(module_, long_path.substr(0, 254).c_str(),
                                                     &h, nullptr),
            0u);
  keep(h);
}

// ------------------------------------------------------------ event log

TEST_F(Operations, MediaEventLogReadAndRelease) {
  make(4);
  fake_vlx_set_mel_text("<mel><event id=\"1\"/></mel>");
  void* mel = nullptr;
  ASSERT_EQ(backend_->mzl_nbm_mel_create(&mel, nullptr), 0u);
  keep(mel);
  ASSERT_EQ(backend_->mzl_nbm_mel_set_pretty_print(mel, 1, nullptr), 0u);
  vlx_error e = untouched();
  ASSERT_EQ(backend_->mzl_nbm_mel_read_from_nbm(mel, module_, &e), 0u);
  vlx_quillon_mel_request r{};
  ASSERT_EQ(fake_vlx_last_request(SDK_ENTRY(vlx_quillon_get_mel), &r, sizeof r), sizeof r);
  EXPECT_EQ(r.version, 7u);
  EXPECT_EQ(r.pretty_print, 1u);
  const char* text = nullptr;
  ASSERT_EQ(backend_->mzl_nbm_mel_write_to_xml(mel, &text, nullptr), 0u);
  EXPECT_STREQ(text, "<mel><event id=\"1\"/></mel>");
  EXPECT_EQ(fake_vlx_mel_outstanding(), 1);

  // A text of the caller's replaces it; the SDK's goes back with the flag.
  ASSERT_EQ(backend_->mzl_nbm_mel_read_from_xml(mel, "<mel/>", nullptr), 0u);
  EXPECT_EQ(fake_vlx_mel_outstanding(), 0);
  ASSERT_EQ(fake_vlx_last_request(SDK_ENTRY(vlx_quillon_free_mel), &r, sizeof r), sizeof r);
  EXPECT_EQ(r.pretty_print, 1u);
  ASSERT_EQ(backend_->mzl_nbm_mel_write_to_xml(mel, &text, nullptr), 0u);
  EXPECT_STREQ(text, "<mel/>");
  ASSERT_EQ(backend_->mzl_nbm_mel_read_from_xml(mel, nullptr, nullptr), 0u);
  ASSERT_EQ(backend_->mzl_nbm_mel_write_to_xml(mel, &text, nullptr), 0u);
  EXPECT_EQ(text, nullptr);

  // A failed read holds nothing; a text held at destruction goes back.
  fake_vlx_set_status(SDK_ENTRY(vlx_quillon_get_mel), 3);
  EXPECT_EQ(backend_->mzl_nbm_mel_read_from_nbm(mel, module_, nullptr), 3u);
  fake_vlx_set_status(SDK_ENTRY(vlx_quillon_get_mel), 0);
  ASSERT_EQ(backend_->mzl_nbm_mel_read_from_nbm(mel, module_, nullptr), 0u);
  EXPECT_EQ(fake_vlx_mel_outstanding(), 1);
  void* h = mel;
  made_.pop_back();
  ASSERT_EQ(backend_->mzl_destroy(&h, nullptr), 0u);
  EXPECT_EQ(fake_vlx_mel_outstanding(), 0);
  EXPECT_EQ(backend_->mzl_nbm_mel_read_from_nbm(module_, module_, nullptr), 1u);
}

TEST_F(Operations, SureEraseIsNotOffered) {
  make(4);
  vlx_error e = untouched();
  void* h = nullptr;
  EXPECT_EQ(backend_->mzl_nbm_sure_erase_create(module_, &h, &e), 18u);
  EXPECT_EQ(h, nullptr);
  struct row {
    const char* name;
    uint64_t (*call)(vlx::mzl_libvlx&, vlx_error*);
  } rows[] = {
      {"set_purge", [](vlx::mzl_libvlx& b, vlx_error* e) -> uint64_t {
         return b.mzl_nbm_sure_erase_set_purge(nullptr, 1, e); }},
      {"set_make_inoperable", [](vlx::mzl_libvlx& b, vlx_error* e) -> uint64_t {
         return b.mzl_nbm_sure_erase_set_make_inoperable(nullptr, 1, e); }},
      {"read_report", [](vlx::mzl_libvlx& b, vlx_error* e) -> uint64_t {
         return b.mzl_nbm_sure_erase_read_report(nullptr, nullptr, e); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    e = untouched();
    EXPECT_EQ(r.call(*backend_, &e), 18u);
    EXPECT_EQ(e.code, 18u);
  }
  e = untouched();
  EXPECT_EQ(backend_->mzl_nbm_sure_erase_has_purge(nullptr, &e), 0u);
  EXPECT_EQ(e.code, 18u);
}

}  // namespace
