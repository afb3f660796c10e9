// Test handles: a fake of any kind whose loader counts its loads and stores
// scripted values (and which can be opened and closed with scripted
// results), and a fake operation whose steps are counted and whose body can
// be held at a gate. The fixture leaves the library locked and every kind's
// tables built, and releases them afterwards. Used by the library's tests
// and by those of the tools that link it.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/handle_base.h"
#include "mzl/handles/operation_handle.h"

namespace mzl_test {

using value = std::variant<uint64_t, int64_t, double, std::string>;

// The id of the attribute `name` that handles of `kind` carry, so that a
// test scripts values by the names the tools read them by.
inline uint32_t field_id(const char *name, uint64_t kind) {
  for (uint32_t id = 1; id < MZL_SDK_FIELD_COUNT; ++id) {
    uint16_t group = 0;
    if (std::strcmp(mzl_sdk_field_table[id].name, name) == 0 &&
        mzl::kind_funcs[kind].convert_id_to_group(id, &group, nullptr) == 0 && group != 0)
      return id;
  }
  ADD_FAILURE() << "no attribute " << name << " on kind " << kind;
  return 0;
}

class MZL_INTERNAL fake_handle : public mzl::access_handle {
 public:
  explicit fake_handle(uint64_t kind) : kind_(kind) {}

  uint64_t get_handle_type() const override { return kind_; }
  const char *get_object_name() const override { return mzl::kind_descs[kind_]->name; }
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override {
    return mzl::kind_funcs[kind_].convert_id_to_group(id, group, err);
  }

  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override {
    ++loads[group];
    auto failing = fail_with.find(group);
    if (failing != fail_with.end()) {
      errno = failing->second;
      return set_group_result(group, false, err);
    }
    for (const auto &[id, v] : script) {
      uint16_t g = 0;
      if (mzl::kind_funcs[kind_].convert_id_to_group(id, &g, nullptr) != 0 || g != group) continue;
      store(id, v);
    }
    return set_group_result(group, vlx_error_code_t(0), err);
  }

  // Accepts uint8 settings (the flash module's beacon state, say) by storing them.
  vlx_error_code_t set_uint8_value(uint32_t id, uint8_t v, vlx_error_t *err) override {
    if (!accept_settings) return access_handle::set_uint8_value(id, v, err);
    store_uint8_value(id, v);
    return 0;
  }

  // Unless `openable` is set the handle answers like one without a notion
  // of opening (20); every call is counted either way.
  vlx_error_code_t open(vlx_error_t *err) override {
    ++opens;
    if (!openable) return access_handle::open(err);
    if (open_result) return mzl::set_error(open_result, err);
    ++open_count;
    return 0;
  }
  vlx_error_code_t close(vlx_error_t *err) override {
    ++closes;
    if (!openable) return access_handle::close(err);
    if (close_result) return mzl::set_error(close_result, err);
    if (open_count > 0) --open_count;
    return 0;
  }
  bool is_handle_open(vlx_error_t *err) override {
    return openable ? open_count > 0 : access_handle::is_handle_open(err);
  }

  // An id of `failing_reads` loads once (its presence test finds the
  // scripted value) and fails with error 35 on every later read.
  vlx_error_code_t load_group_for_id(uint32_t id, vlx_error_t *err) override {
    if (failing_reads.count(id) && reads_[id]++ > 0) return mzl::set_error(35, err);
    return access_handle::load_group_for_id(id, err);
  }

  void store(uint32_t id, const value &v) {
    switch (mzl_sdk_field_table[id].type) {
      case MZL_TYPE_UINT8: store_uint8_value(id, uint8_t(std::get<uint64_t>(v))); break;
      case MZL_TYPE_UINT16: store_uint16_value(id, uint16_t(std::get<uint64_t>(v))); break;
      case MZL_TYPE_UINT32: store_uint32_value(id, uint32_t(std::get<uint64_t>(v))); break;
      case MZL_TYPE_UINT64: store_uint64_value(id, std::get<uint64_t>(v)); break;
      case MZL_TYPE_INT64: store_int64_value(id, std::get<int64_t>(v)); break;
      case MZL_TYPE_FLOAT: store_float_value(id, float(std::get<double>(v))); break;
      case MZL_TYPE_STRING: store_string_value(id, std::get<std::string>(v).c_str(), 1024); break;
      default: break;
    }
  }

  std::map<uint32_t, value> script;
  std::map<uint16_t, int> fail_with;  // group -> errno of its failed load
  std::map<uint16_t, int> loads;
  bool accept_settings = false;
  bool openable = false;
  uint32_t open_result = 0, close_result = 0;
  int opens = 0, closes = 0, open_count = 0;
  std::set<uint32_t> failing_reads;

 private:
  uint64_t kind_;
  std::map<uint32_t, int> reads_;
};

// An operation with scripted steps, of the format kind.
class MZL_INTERNAL fake_operation : public mzl::operation_handle {
 public:
  uint64_t get_handle_type() const override { return MZL_HANDLE_NBM_FORMAT; }
  const char *get_object_name() const override { return "nbm_format"; }
  vlx_error_code_t load_group(uint16_t, vlx_error_t *) override { return 0; }
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override {
    return mzl_nbm_format_convert_id_to_group(id, group, err);
  }

  vlx_error_code_t prepare(vlx_error_t *err) override {
    ++prepares;
    return prepare_error ? mzl::set_error(prepare_error, err) : 0;
  }
  vlx_error_code_t before_run(vlx_error_t *err) override {
    ++before_runs;
    return before_run_error ? mzl::set_error(before_run_error, err) : operation_handle::before_run(err);
  }
  vlx_error_code_t run(vlx_error_t *err) override {
    ++runs;
    if (held) {
      std::unique_lock<std::mutex> lock(gate_mutex_);
      in_body_ = true;
      gate_cv_.notify_all();
      gate_cv_.wait(lock, [this] { return released_; });
    }
    vlx_error_code_t r = run_error ? mzl::set_error(run_error, err) : 0;
    body_done = true;
    return r;
  }
  vlx_error_code_t after_run(vlx_error_t *err) override {
    ++after_runs;
    after_run_had_record = err != nullptr;
    return operation_handle::after_run(err);
  }
  vlx_error_code_t finish(vlx_error_t *err) override {
    ++finishes;
    finish_saw_body_done = body_done.load();
    if (outside) outside->finishes++, outside->saw_body_done = body_done.load();
    return 0;
  }
  uint8_t get_progress_percent() override { return progress; }

  // Waits until the held body is inside the gate; releases it.
  void wait_in_body() {
    std::unique_lock<std::mutex> lock(gate_mutex_);
    gate_cv_.wait(lock, [this] { return in_body_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(gate_mutex_);
    released_ = true;
    gate_cv_.notify_all();
  }

  // Counts that outlive the operation (mzl_destroy deletes it).
  struct record {
    std::atomic<int> finishes{0};
    std::atomic<bool> saw_body_done{false};
  };
  record *outside = nullptr;
  bool held = false;
  uint32_t prepare_error = 0;
  uint32_t before_run_error = 0;
  uint32_t run_error = 0;
  std::atomic<uint8_t> progress{0};
  std::atomic<int> prepares{0}, before_runs{0}, runs{0}, after_runs{0}, finishes{0};
  std::atomic<bool> body_done{false}, finish_saw_body_done{false}, after_run_had_record{false};

 private:
  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  bool in_body_ = false;
  bool released_ = false;
};

// Every kind's tables built, the library locked, no control device to be
// found (the node directory is empty).
class library_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/mzl-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dev_dir_ = dir;
    setenv("VLX_DEV_DIR", dev_dir_.c_str(), 1);
    mzl::set_access_value(0);
    for (size_t k = 0; k < mzl::kind_count; ++k) ASSERT_EQ(mzl::kind_funcs[k].init(), 0u);
  }
  void TearDown() override {
    mzl_fini();
    mzl::set_access_value(0);
    unsetenv("VLX_DEV_DIR");
    rmdir(dev_dir_.c_str());
  }

  // A fake of `kind`, owned by the test.
  fake_handle *make(uint64_t kind) {
    owned_.push_back(std::make_unique<fake_handle>(kind));
    return owned_.back().get();
  }

  static vlx_error_t sentinel() {
    vlx_error_t e{};
    e.code = 77;
    e.domain = 5;
    std::snprintf(e.message, sizeof e.message, "left alone");
    return e;
  }

 private:
  std::string dev_dir_;
  std::vector<std::unique_ptr<fake_handle>> owned_;
};

}  // namespace mzl_test
