// Operation handles: the common fields, start, status, progress, waiting,
// the executed-types list and the hold on the application's exit.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/tests/data_mgr_test_support.h"
#include "vlx_mgmt/common/time_helpers.h"

namespace {

using namespace dm_test;
using vlx::op_hnd_base;

constexpr std::int64_t k_t0_s = 1700000000;

// An operation whose hooks answer what the test sets, without a thread.
class scripted_op : public op_hnd_base {
 public:
  explicit scripted_op(bool sub = false)
      : op_hnd_base(str("op-1"), managed_object_type::NBM_ATTACH, sub) {}

  vlx_error_t start_compound_or_sdk_op() override {
    ++starts;
    vlx_error_t err{};
    if (start_code != 0) {
      set_error(start_code, &err);
    } else {
      set_status(operation_status::RUNNING);
    }
    return err;
  }
  vlx_error_t wait_for_compound_or_sdk_op_result() override {
    ++waits;
    vlx_error_t err{};
    if (result_code_to_give != 0) set_error(result_code_to_give, &err);
    return err;
  }
  bool is_compound_or_sdk_op_running() const override { return running; }
  std::uint32_t get_compound_or_sdk_op_progress_percent(vlx_error_t& err) const override {
    if (progress_code != 0) set_error(progress_code, &err);
    return progress;
  }
  void init() override {}
  void update_data_cache(bool) override {}
  vlx::mobj_bucket_ptr get_generic_cached_data() override { return {}; }
  bool rescan_required() const override { return false; }
  void* get_backing_handle() const override { return nullptr; }
  void hold_parent() { prevent_parent_exit(); }
  bool holds_parent() const { return preventing_parent_exit_.load(); }

  int starts = 0;
  int waits = 0;
  bool running = false;
  std::uint32_t progress = 0;
  vlx_error_code_t start_code = 0;
  vlx_error_code_t progress_code = 0;
  vlx_error_code_t result_code_to_give = 0;
};

struct exit_recorder {
  std::vector<bool> prevents;
  std::vector<std::set<std::string>> sets;
  boost::signals2::scoped_connection a, b;
  exit_recorder() {
    a = vlx::op_mgr_base::register_prevent_exit([this](bool p) { prevents.push_back(p); });
    b = vlx::op_mgr_base::register_objects_preventing_exit(
        [this](const std::set<std::string>& s) { sets.push_back(s); });
  }
};

class op_hnd : public ::testing::Test {
 protected:
  void SetUp() override {
    mzl_base_init_error_strings();
    mgmt_init_error_strings();
    register_error_messages(90000, &mgmt_get_error_message);
    vlx::time_helpers::test_clock::set(k_t0_s * 1000000);
    op_hnd_base::set_blocked(false);
  }
  void TearDown() override {
    op_hnd_base::set_blocked(false);
    vlx::time_helpers::test_clock::reset();
  }
};

TEST_F(op_hnd, new_handle_is_init_and_initializing_with_every_other_field_absent) {
  scripted_op op;
  EXPECT_TRUE(op.has_status());
  EXPECT_EQ(op.vlx::op_hnd_base_gen::get_status(), operation_status::INIT);
  EXPECT_TRUE(op.has_phase());
  EXPECT_EQ(op.get_phase(), op_hnd_base::OP_PHASE_INITIALIZING);
  EXPECT_EQ(*op.get_phase(), "Initializing");
  std::vector<std::string> present;
#define VLX_OP_FIELD(name, value_type) \
  if (op.vlx::op_hnd_base_gen::has_##name()) present.push_back(#name);
#include "vlx_mgmt/common/generated/op_fields.inc"
  EXPECT_EQ(present, (std::vector<std::string>{"phase", "status"}));
  EXPECT_EQ(op.vlx::op_hnd_base_gen::get_progress_percent(), 0u);
  EXPECT_EQ(op.get_result_code(), 0u);
  EXPECT_FALSE(op.get_batch_uuid());
  EXPECT_FALSE(op.is_sub_operation());
  EXPECT_TRUE(scripted_op(true).is_sub_operation());
}

TEST_F(op_hnd, field_accessors_store_clear_and_keep_values) {
  scripted_op op;
  auto text = str("Erasing");
  op.set_phase(text);
  op.clear_phase();
  EXPECT_FALSE(op.has_phase());
  EXPECT_EQ(op.get_phase(), text);  // the same shared string, still held

  op.set_progress_percent(150);
  EXPECT_EQ(op.vlx::op_hnd_base_gen::get_progress_percent(), 150u);
  op.set_result_code(0x800000005ULL);
  EXPECT_EQ(op.get_result_code(), 0x800000005ULL);
  op.set_op_parent_obj_type(managed_object_type::NBM);
  EXPECT_TRUE(op.has_op_parent_obj_type());
  EXPECT_EQ(op.get_op_parent_obj_type(), managed_object_type::NBM);
  op.set_op_parent_obj(nullptr);  // present although empty
  EXPECT_TRUE(op.has_op_parent_obj());
  op.set_timestamp_user_initiated(1ULL << 40);
  op.clear_timestamp_user_initiated();
  EXPECT_FALSE(op.has_timestamp_user_initiated());
  EXPECT_EQ(op.get_timestamp_user_initiated(), 1ULL << 40);
}

TEST_F(op_hnd, blocked_start_refuses_with_90000_and_changes_nothing) {
  scripted_op op;
  op_hnd_base::set_blocked(true);
  vlx_error_t err = op.start();
  EXPECT_EQ(err.code, 90000u);
  EXPECT_EQ(err.domain, 0u);
  EXPECT_STREQ(err.message, "Operation not started - agent was blocking new operations.");
  EXPECT_EQ(op.starts, 0);
  EXPECT_FALSE(op.has_timestamp_start());
  EXPECT_FALSE(op.has_is_latest());
  EXPECT_EQ(op.vlx::op_hnd_base_gen::get_status(), operation_status::INIT);
}

TEST_F(op_hnd, start_stamps_the_time_and_latest_then_runs_the_hook) {
  scripted_op op;
  vlx_error_t err = op.start();
  EXPECT_EQ(vlx_error_code_of(err), 0u);
  EXPECT_EQ(op.starts, 1);
  EXPECT_TRUE(op.has_timestamp_start());
  EXPECT_EQ(op.get_timestamp_start(), static_cast<std::uint64_t>(k_t0_s));
  EXPECT_EQ(op.get_is_latest(), 1u);
  EXPECT_EQ(op.vlx::op_hnd_base_gen::get_status(), operation_status::RUNNING);

  scripted_op failing;
  failing.start_code = vlx_make_error_code(7, 8);
  err = failing.start();
  EXPECT_EQ(err.code, 7u);
  EXPECT_EQ(err.domain, 8u);
  EXPECT_EQ(failing.vlx::op_hnd_base_gen::get_status(), operation_status::INIT);
}

TEST_F(op_hnd, status_follows_the_running_hook) {
  struct row {
    operation_status::enumeration before;
    bool running;
    operation_status::enumeration after;
  };
  const row rows[] = {
      {operation_status::INIT, false, operation_status::INIT},
      {operation_status::INIT, true, operation_status::RUNNING},
      {operation_status::RUNNING, false, operation_status::STOPPED},
      {operation_status::STOPPED, true, operation_status::RUNNING},
      {operation_status::STOPPED, false, operation_status::STOPPED},
      {operation_status::QUEUED, false, operation_status::QUEUED},
  };
  for (const auto& r : rows) {
    scripted_op op;
    op.set_status(r.before);
    op.running = r.running;
    EXPECT_EQ(op.get_status(), r.after) << r.before << " running " << r.running;
    EXPECT_EQ(op.vlx::op_hnd_base_gen::get_status(), r.after);
  }
}

TEST_F(op_hnd, a_failed_progress_query_keeps_the_last_good_value) {
  scripted_op op;
  op.progress_code = vlx_make_error_code(9, 0);
  op.progress = 40;
  EXPECT_FALSE(op.has_progress_percent());
  EXPECT_EQ(op.get_progress_percent(), 0u);  // never a good one yet

  op.progress_code = 0;
  EXPECT_TRUE(op.has_progress_percent());
  EXPECT_EQ(op.get_progress_percent(), 40u);

  op.progress = 70;
  op.progress_code = vlx_make_error_code(0, 3);  // an error by domain alone
  EXPECT_FALSE(op.has_progress_percent());
  EXPECT_EQ(op.get_progress_percent(), 40u);
}

TEST_F(op_hnd, add_op_executed_joins_decimal_types_with_commas) {
  scripted_op op;
  op.add_op_executed(operation_type::DETACH_NBM);
  EXPECT_EQ(*op.get_sub_operations_executed(), "2");
  op.add_op_executed(operation_type::FORMAT_NBM);
  op.add_op_executed(operation_type::ATTACH_NBM);
  EXPECT_EQ(*op.get_sub_operations_executed(), "2,4,1");

  scripted_op other;
  other.set_sub_operations_executed(str("4"));
  other.clear_sub_operations_executed();  // the stored text still counts
  other.add_op_executed(operation_type::ATTACH_NBM);
  EXPECT_TRUE(other.has_sub_operations_executed());
  EXPECT_EQ(*other.get_sub_operations_executed(), "4,1");

  scripted_op big;
  big.add_op_executed(operation_type::SCAN_PHYSICAL_CACHE_DEVS);
  EXPECT_EQ(*big.get_sub_operations_executed(), "67108864");
}

TEST_F(op_hnd, wait_for_result_always_ends_the_operation) {
  scripted_op op;
  op.set_type(operation_type::ATTACH_NBM);
  op.start();
  vlx::time_helpers::test_clock::advance(5 * 1000000LL);
  op.result_code_to_give = vlx_make_error_code(11, 0);
  vlx_error_t r = op.wait_for_result();
  EXPECT_EQ(r.code, 11u);
  EXPECT_EQ(op.waits, 1);
  EXPECT_EQ(op.vlx::op_hnd_base_gen::get_status(), operation_status::STOPPED);
  EXPECT_EQ(op.get_timestamp_end(), static_cast<std::uint64_t>(k_t0_s + 5));
  EXPECT_EQ(*op.get_sub_operations_executed(), "1");  // its own type

  scripted_op recorded;
  recorded.set_type(operation_type::ATTACH_NBM);
  recorded.add_op_executed(operation_type::DETACH_NBM);
  recorded.add_op_executed(operation_type::FORMAT_NBM);
  recorded.wait_for_result();
  EXPECT_EQ(*recorded.get_sub_operations_executed(), "2,4");
}

// An operation whose running hook can be held after it has taken its
// answer, so a status read can be made to finish after the result was
// collected on another thread.
class late_hook_op : public op_hnd_base {
 public:
  late_hook_op() : op_hnd_base(str("op-1"), managed_object_type::NBM_ATTACH, false) {}

  vlx_error_t start_compound_or_sdk_op() override {
    work_running = true;
    set_status(operation_status::RUNNING);
    return vlx_error_t{};
  }
  vlx_error_t wait_for_compound_or_sdk_op_result() override { return vlx_error_t{}; }
  bool is_compound_or_sdk_op_running() const override {
    const bool answer = work_running.load();
    std::unique_lock<std::mutex> lock(latch_mutex_);
    if (hold_next_) {
      hold_next_ = false;
      answered_ = true;
      latch_.notify_all();
      latch_.wait(lock, [&] { return released_; });
    }
    return answer;
  }
  std::uint32_t get_compound_or_sdk_op_progress_percent(vlx_error_t&) const override {
    return 0;
  }
  void init() override {}
  void update_data_cache(bool) override {}
  vlx::mobj_bucket_ptr get_generic_cached_data() override { return {}; }
  bool rescan_required() const override { return false; }
  void* get_backing_handle() const override { return nullptr; }

  // The next hook call takes its answer, then waits for release().
  void hold_next_answer() {
    std::lock_guard<std::mutex> lock(latch_mutex_);
    hold_next_ = true;
    answered_ = false;
    released_ = false;
  }
  void wait_until_answered() {
    std::unique_lock<std::mutex> lock(latch_mutex_);
    latch_.wait(lock, [&] { return answered_; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(latch_mutex_);
      released_ = true;
    }
    latch_.notify_all();
  }

  std::atomic<bool> work_running{false};

 private:
  mutable std::mutex latch_mutex_;
  mutable std::condition_variable latch_;
  mutable bool hold_next_ = false;
  mutable bool answered_ = false;
  bool released_ = false;
};

TEST_F(op_hnd, a_running_answer_older_than_the_collected_result_never_revives_the_operation) {
  for (int round = 0; round < 1000; ++round) {
    late_hook_op op;
    op.start();
    ASSERT_EQ(op.get_status(), operation_status::RUNNING);

    op.hold_next_answer();
    operation_status::enumeration raced = operation_status::INIT;
    std::thread reader([&] { raced = op.get_status(); });
    op.wait_until_answered();  // the reader holds a RUNNING answer
    op.work_running = false;
    op.wait_for_result();
    op.release();
    reader.join();
    ASSERT_EQ(raced, operation_status::STOPPED) << "round " << round;
    ASSERT_EQ(op.get_status(), operation_status::STOPPED) << "round " << round;
    ASSERT_EQ(op.vlx::op_hnd_base_gen::get_status(), operation_status::STOPPED);
    ASSERT_TRUE(op.has_timestamp_end());

    // Started again, the operation runs again.
    if (round == 0) {
      op.start();
      EXPECT_EQ(op.get_status(), operation_status::RUNNING);
      op.work_running = false;
      EXPECT_EQ(op.get_status(), operation_status::STOPPED);
    }
  }
}

TEST_F(op_hnd, set_status_and_err_fills_the_record_and_the_status) {
  scripted_op op;
  vlx_error_t err{};
  EXPECT_EQ(op.set_status_and_err(operation_status::STOPPED, vlx_make_error_code(90000, 0), &err),
            vlx_make_error_code(90000, 0));
  EXPECT_EQ(err.code, 90000u);
  EXPECT_STREQ(err.message, "Operation not started - agent was blocking new operations.");
  EXPECT_EQ(op.vlx::op_hnd_base_gen::get_status(), operation_status::STOPPED);
}

TEST_F(op_hnd, the_exit_hold_is_released_by_waiting_or_by_destruction) {
  exit_recorder rec;
  {
    auto op = boost::make_shared<scripted_op>();
    op->set_op_parent_obj(str("nbm-7"));
    op->start();
    op->hold_parent();
    EXPECT_EQ(rec.prevents, std::vector<bool>{true});
    op->wait_for_result();
    EXPECT_FALSE(op->holds_parent());
    EXPECT_EQ(rec.prevents, (std::vector<bool>{true, false}));
  }
  EXPECT_EQ(rec.prevents.size(), 2u);  // nothing more at destruction

  {
    auto op = boost::make_shared<scripted_op>();
    op->set_op_parent_obj(str("nbm-8"));
    op->start();
    op->hold_parent();
    ASSERT_EQ(rec.sets.back(), std::set<std::string>{"nbm-8"});
  }  // started, never waited for
  EXPECT_EQ(rec.prevents, (std::vector<bool>{true, false, true, false}));
  EXPECT_TRUE(rec.sets.back().empty());

  // A hold whose parent field was cleared has nothing to release against:
  // it stays, and nothing is called until the parent is back.
  {
    scripted_op op;
    op.set_op_parent_obj(str("nbm-9"));
    op.hold_parent();
    op.clear_op_parent_obj();
    const auto sets_before = rec.sets.size();
    op.wait_for_result();
    EXPECT_TRUE(op.holds_parent());
    EXPECT_EQ(rec.sets.size(), sets_before);
    op.set_op_parent_obj(str("nbm-9"));
  }
  EXPECT_TRUE(rec.sets.back().empty());
  EXPECT_EQ(rec.prevents.back(), false);
}

TEST_F(op_hnd, a_worker_operation_runs_reports_and_ends_through_its_manager) {
  vlx::vortel_data_mgr dm(nullptr, false, false);
  auto mgr = boost::make_shared<fake_op_mgr>(dm);
  auto op = mgr->create_operation("fmt-1", "nbm-0");
  op->end_result = vlx_make_error_code(5, 8);
  ASSERT_EQ(vlx_error_code_of(op->start()), 0u);

  std::vector<std::uint64_t> progress;
  for (int step = 1; step <= 3; ++step) {
    op->release();
    op->wait_for_step(step);
    mgr->update_cache(false);
    auto rec = mgr->get_generic_cached_data("fmt-1");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->get_uint64_val(k_op_status), operation_status::RUNNING);
    EXPECT_FALSE(rec->has_val(k_op_result));
    progress.push_back(rec->get_uint64_val(k_op_progress));
  }
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{25, 50, 75}));
  EXPECT_EQ(*op->get_phase(), "step 3");  // written by the worker

  op->release();
  op->wait_until_ended();
  EXPECT_EQ(op->get_status(), operation_status::STOPPED);
  mgr->update_cache(false);  // the refresh collects the result
  auto rec = mgr->get_generic_cached_data("fmt-1");
  EXPECT_EQ(rec->get_uint64_val(k_op_status), operation_status::STOPPED);
  EXPECT_EQ(rec->get_uint64_val(k_op_progress), 100u);
  EXPECT_EQ(rec->get_uint64_val(k_op_result), 0x800000005ULL);
  EXPECT_EQ(rec->get_uint64_val(k_op_end), static_cast<std::uint64_t>(k_t0_s));
  EXPECT_EQ(*op->get_sub_operations_executed(), "4");
  EXPECT_TRUE(op->has_result_msg());
}

}  // namespace
