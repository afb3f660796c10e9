// Fakes for the data manager, operation and concurrency tests: products
// whose initialisation, dependencies and registrations a test scripts, an
// API with scripted objects, a discovering manager whose handles refresh
// host records through the shared refresh protocol, and an operation
// manager whose operations run a worker thread that raises the progress
// step by step.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "vlx_mgmt/command/command_mgr.h"
#include "vlx_mgmt/common/managed_object/mobj_mgr_base.h"
#include "vlx_mgmt/common/op_hnd_base.h"
#include "vlx_mgmt/common/op_mgr_base.h"
#include "vlx_mgmt/common/sdk_product.h"
#include "vlx_mgmt/common/tests/mobj_test_support.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt/host/generated/host.h"
#include "vlx_mgmt_mzl/api.h"

namespace dm_test {

using mobj_test::str;
using vlx::managed_object_type;
using vlx::operation_status;
using vlx::operation_type;
using vlx::sdk_product_type;

// ---------------------------------------------------------------- products

using event_log = std::shared_ptr<std::vector<std::string>>;

class fake_product : public vlx::sdk_product {
 public:
  fake_product(sdk_product_type::enumeration type,
               std::vector<sdk_product_type::enumeration> deps, event_log log)
      : type_(type), deps_(std::move(deps)), log_(std::move(log)) {}

  sdk_product_type::enumeration get_product_type() const override { return type_; }
  boost::shared_ptr<std::vector<sdk_product_type::enumeration>> get_product_dependencies()
      const override {
    return boost::make_shared<std::vector<sdk_product_type::enumeration>>(deps_);
  }
  void register_managers(vlx::vortel_data_mgr& dm) const override {
    note("managers");
    if (on_register_managers) on_register_managers(dm);
  }
  void register_start_cmd_funcs(vlx::vortel_data_mgr& dm,
                                boost::shared_ptr<vlx::command_mgr> cmds) const override {
    note("commands");
    if (on_register_start) on_register_start(dm, cmds);
  }
  bool initialize(vlx::vortel_data_mgr&) override {
    note("init");
    return init_result;
  }
  void finalize() override {
    note("fini");
    if (on_finalize) on_finalize();
  }
  boost::shared_ptr<vlx::api> get_api() override { return api_; }
  void populate_ip_blacklist(std::set<std::string>&) override {}

  bool init_result = true;
  std::function<void(vlx::vortel_data_mgr&)> on_register_managers;
  std::function<void(vlx::vortel_data_mgr&, boost::shared_ptr<vlx::command_mgr>)>
      on_register_start;
  std::function<void()> on_finalize;
  boost::shared_ptr<vlx::api> api_;

 private:
  // "init MGMT", "fini MZL_OS", ...
  void note(const char* what) const {
    log_->push_back(std::string(what) + " " + sdk_product_type::to_string(type_));
  }
  sdk_product_type::enumeration type_;
  std::vector<sdk_product_type::enumeration> deps_;
  event_log log_;
};

// ---------------------------------------------------------------- objects

using attr_values = std::map<std::uint16_t, std::string>;

// HOST string attributes of the management schema that the fake objects
// carry: hostname, ip_address, agent_version, agent_version_long.
constexpr std::uint16_t k_hostname = 26;
constexpr std::uint16_t k_ip_address = 27;
constexpr std::uint16_t k_agent_version = 264;
constexpr std::uint16_t k_agent_version_long = 265;

// The record of a fake object of a type other than HOST: the framework's
// tests do not link the device product's records, so such an object holds
// the host record's attributes under its own type.
class retyped_host_record : public vlx::host {
 public:
  explicit retyped_host_record(managed_object_type::enumeration type) : type_(type) {}
  managed_object_type::enumeration get_type() const override { return type_; }

 private:
  managed_object_type::enumeration type_;
};

// A new empty record of a fake object of the type.
inline boost::shared_ptr<vlx::host> fake_record(managed_object_type::enumeration type) {
  if (type == managed_object_type::HOST) return boost::make_shared<vlx::host_priv>();
  return boost::make_shared<retyped_host_record>(type);
}

// Every attribute of one object carries the same generation, so a reader
// can tell a whole record from a torn one.
inline attr_values generation_values(int gen) {
  const std::string g = std::to_string(gen);
  return {{k_hostname, "h" + g}, {k_ip_address, "ip" + g}, {k_agent_version, "v" + g},
          {k_agent_version_long, "long" + g}};
}

// An API whose objects a test sets and removes; its own mutex makes each
// read of one object a whole snapshot.
class fake_objects_api : public vlx::api {
 public:
  int get_api_type() override { return 0; }
  vlx_error_code_t init(void*, vlx_error_t*) override { return 0; }
  void fini() override {}
  vlx_error_code_t destroy(void** handle, vlx_error_t*) override {
    *handle = nullptr;
    return 0;
  }
  void update_starting() override { ++starts; }

  void set_object(const std::string& uuid, attr_values values) {
    std::lock_guard<std::mutex> lock(mutex_);
    objects_[uuid] = std::move(values);
  }
  void remove_object(const std::string& uuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    objects_.erase(uuid);
  }
  std::vector<std::string> uuids() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& o : objects_) out.push_back(o.first);
    return out;
  }
  bool values_of(const std::string& uuid, attr_values& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(uuid);
    if (it == objects_.end()) return false;
    out = it->second;
    return true;
  }

  std::atomic<int> starts{0};

 private:
  mutable std::mutex mutex_;
  std::map<std::string, attr_values> objects_;
};

// A handle over one object of the fake API; a vanished object keeps its
// last values until its manager drops it.
class fake_obj_hnd : public vlx::hnd_base {
 public:
  fake_obj_hnd(const std::string& uuid, managed_object_type::enumeration type,
               boost::shared_ptr<fake_objects_api> api)
      : hnd_base(str(uuid), type), api_(std::move(api)) {}

  void init() override { update_data_cache(false); }
  void update_data_cache(bool) override {
    refresh_cached_record(record_, [this] {
      attr_values now;
      if (api_->values_of(*uuid_, now)) last_ = now;
      auto r = fake_record(mobj_type_);
      for (const auto& v : last_) r->set_string_val(v.first, str(v.second));
      return r;
    });
  }
  vlx::mobj_bucket_ptr get_generic_cached_data() override { return read_cached_record(record_); }
  vlx_error_code_t modify_object(vlx::mobj_bucket_ptr changes, vlx_error_t& err) override {
    ++modifies;
    last_modify = changes;
    return modify_result == 0 ? 0 : set_error(modify_result, &err);
  }
  bool rescan_required() const override { return false; }
  void* get_backing_handle() const override { return const_cast<char*>(&tag_); }

  vlx_error_code_t modify_result = 0;
  int modifies = 0;
  vlx::mobj_bucket_ptr last_modify;

 private:
  boost::shared_ptr<fake_objects_api> api_;
  boost::shared_ptr<vlx::host> record_;
  attr_values last_;  // touched only inside the refresh, under the update mutex
  char tag_ = 0;
};

// Discovers the fake API's objects at the type's update interval.
class fake_disc_mgr : public vlx::mobj_mgr_base {
 public:
  fake_disc_mgr(vlx::ini_parser_ptr settings, boost::shared_ptr<fake_objects_api> api,
                managed_object_type::enumeration type = managed_object_type::HOST)
      : mobj_mgr_base(std::move(settings)), api_(std::move(api)), type_(type) {}

  managed_object_type::enumeration get_mobj_type() override { return type_; }
  sdk_product_type::enumeration get_sdk_type() override { return sdk_product_type::MZL; }
  void init() override {
    ++inits;
    mobj_mgr_base::init();
  }
  void update_cache(bool force) override {
    ++updates;
    last_force = force;
    if (during_update) during_update();
    mobj_mgr_base::update_cache(force);
  }
  vlx::sdk_handle_destroyer_t discover_current_sdk_handles(
      boost::shared_ptr<vlx::sdk_handle_map_t> handles) override {
    for (const auto& uuid : api_->uuids()) (*handles)[uuid] = &tag_;
    return [](void*) {};
  }
  vlx::hnd_base_ptr create_hnd_from_sdk_handle_pair(
      const std::pair<const std::string, void*>& entry) override {
    return boost::make_shared<fake_obj_hnd>(entry.first, type_, api_);
  }
  vlx::mobj_bucket_ptr get_generic_cached_data(const std::string& uuid) override {
    vlx::hnd_base_ptr h = get_mobj_handle(uuid);
    return h ? h->get_generic_cached_data() : vlx::mobj_bucket_ptr();
  }

  std::atomic<int> inits{0};
  std::atomic<int> updates{0};
  bool last_force = false;
  std::function<void()> during_update;

 private:
  boost::shared_ptr<fake_objects_api> api_;
  managed_object_type::enumeration type_;
  char tag_ = 0;
};

// ---------------------------------------------------------------- operations

// Keys of the fake operation record.
constexpr std::uint16_t k_op_status = 1;
constexpr std::uint16_t k_op_progress = 2;
constexpr std::uint16_t k_op_result = 3;
constexpr std::uint16_t k_op_end = 4;

// An operation whose work is a worker thread that raises the progress in
// steps and writes its phase into the handle. A gated worker takes each
// step only when the test releases it; an ungated one runs straight through.
class fake_op_hnd : public vlx::op_hnd_base {
 public:
  fake_op_hnd(const std::string& uuid, managed_object_type::enumeration type, bool sub,
              int steps = 4, bool gated = true)
      : op_hnd_base(str(uuid), type, sub), steps_(steps), gated_(gated) {}
  ~fake_op_hnd() override {
    {
      std::lock_guard<std::mutex> lock(gate_mutex_);
      allowed_ = steps_;
    }
    gate_.notify_all();
    join();
  }

  // Script.
  vlx_error_code_t start_result = 0;
  vlx_error_code_t end_result = 0;
  std::atomic<bool> progress_fails{false};
  bool hold_parent_exit = false;
  bool collect_results = true;

  // Lets the gated worker take n more steps.
  void release(int n = 1) {
    {
      std::lock_guard<std::mutex> lock(gate_mutex_);
      allowed_ += n;
    }
    gate_.notify_all();
  }
  // Blocks until the worker has taken that many steps (or has ended).
  void wait_for_step(int step) {
    std::unique_lock<std::mutex> lock(gate_mutex_);
    done_.wait(lock, [&] { return taken_ >= step || !running_.load(); });
  }
  void wait_until_ended() {
    std::unique_lock<std::mutex> lock(gate_mutex_);
    done_.wait(lock, [&] { return !running_.load(); });
  }
  bool holds_parent_exit() const { return preventing_parent_exit_.load(); }

  // Hooks.
  vlx_error_t start_compound_or_sdk_op() override {
    vlx_error_t err{};
    if (start_result != 0) {
      set_error(start_result, &err);
      return err;
    }
    running_ = true;
    set_status(operation_status::RUNNING);
    worker_ = std::thread([this] { work(); });
    if (hold_parent_exit) prevent_parent_exit();
    return err;
  }
  vlx_error_t wait_for_compound_or_sdk_op_result() override {
    join();
    vlx_error_t err{};
    if (end_result != 0) set_error(end_result, &err);
    return err;
  }
  bool is_compound_or_sdk_op_running() const override { return running_.load(); }
  std::uint32_t get_compound_or_sdk_op_progress_percent(vlx_error_t& err) const override {
    if (progress_fails.load()) set_error(vlx_make_error_code(9, 0), &err);
    return progress_.load();
  }

  // The refresh of a concrete operation: status and progress into the
  // record, and the result collected once the work has stopped.
  void init() override { update_data_cache(false); }
  void update_data_cache(bool) override {
    refresh_cached_record(record_, [this] {
      const operation_status::enumeration status = get_status();
      const std::uint32_t progress = get_progress_percent();
      if (collect_results && status == operation_status::STOPPED && !has_result_code()) {
        vlx_error_t r = wait_for_result();
        set_result_code(vlx_error_code_of(r));
        if (vlx_error_code_of(r) != 0) set_result_msg(str(r.message));
      }
      mobj_test::values_t v{{k_op_status, op_hnd_base_gen::get_status()},
                            {k_op_progress, progress}};
      if (has_result_code()) v[k_op_result] = get_result_code();
      if (has_timestamp_end()) v[k_op_end] = get_timestamp_end();
      return boost::make_shared<mobj_test::test_bucket>(mobj_type_, v);
    });
  }
  vlx::mobj_bucket_ptr get_generic_cached_data() override { return read_cached_record(record_); }
  bool rescan_required() const override { return false; }
  void* get_backing_handle() const override { return nullptr; }

 private:
  void work() {
    for (int i = 1; i <= steps_; ++i) {
      {
        std::unique_lock<std::mutex> lock(gate_mutex_);
        gate_.wait(lock, [&] { return !gated_ || allowed_ >= i; });
      }
      progress_ = static_cast<std::uint32_t>(i * 100 / steps_);
      set_phase(str("step " + std::to_string(i)));
      {
        std::lock_guard<std::mutex> lock(gate_mutex_);
        taken_ = i;
      }
      done_.notify_all();
      if (!gated_) std::this_thread::yield();
    }
    {
      std::lock_guard<std::mutex> lock(gate_mutex_);
      running_ = false;
    }
    done_.notify_all();
  }
  void join() {
    std::lock_guard<std::mutex> lock(join_mutex_);
    if (worker_.joinable()) worker_.join();
  }

  const int steps_;
  const bool gated_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint32_t> progress_{0};
  std::thread worker_;
  std::mutex join_mutex_;
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  std::condition_variable done_;
  int allowed_ = 0;
  int taken_ = 0;
  boost::shared_ptr<mobj_test::test_bucket> record_;
};

// An operation manager of fake operations, parent "nbm-0" unless given.
class fake_op_mgr : public vlx::op_mgr_base {
 public:
  explicit fake_op_mgr(const vlx::vortel_data_mgr& dm,
                       managed_object_type::enumeration type = managed_object_type::NBM_FORMAT)
      : op_mgr_base(dm), type_(type) {}

  managed_object_type::enumeration get_mobj_type() override { return type_; }
  sdk_product_type::enumeration get_sdk_type() override { return sdk_product_type::MZL; }
  void update_cache(bool force) override {
    ++updates;
    op_mgr_base::update_cache(force);
  }
  vlx::op_hnd_base_ptr create_operation_from_bucket(vlx::mobj_bucket_ptr bucket,
                                                    vlx::const_string_ptr_t uuid,
                                                    vlx_error_t& err) override {
    if (!bucket || !uuid) {
      set_error(vlx_make_error_code(1, 0), &err);
      return {};
    }
    return create_operation(*uuid, "nbm-0");
  }
  boost::shared_ptr<fake_op_hnd> create_operation(const std::string& uuid,
                                                  const std::string& parent, bool sub = false,
                                                  int steps = 4, bool gated = true) {
    auto op = boost::make_shared<fake_op_hnd>(uuid, type_, sub, steps, gated);
    op->set_type(operation_type::FORMAT_NBM);
    update_handles_with_op(op, str(parent));
    return op;
  }
  // The live operation's record, else the retired one's.
  vlx::mobj_bucket_ptr get_generic_cached_data(const std::string& uuid) override {
    vlx::hnd_base_ptr h = get_mobj_handle(uuid);
    return h ? h->get_generic_cached_data() : get_finished_bucket(uuid);
  }

  std::atomic<int> updates{0};

 private:
  managed_object_type::enumeration type_;
};

}  // namespace dm_test
