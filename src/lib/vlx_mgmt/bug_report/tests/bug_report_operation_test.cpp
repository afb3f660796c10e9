// The service-log operation handle and manager over a real data manager
// with the compound host: which targets start, one service log at a time in
// the process, progress and result, the manager's refusals, and a
// CREATE_SYSTEM_LOG command through the management product and the
// command manager to its end.
#include <condition_variable>
#include <mutex>

#include "host_world.h"
#include "service_log/service_log_support.h"
#include "vlx_mgmt/bug_report/bug_report_hnd.h"
#include "vlx_mgmt/bug_report/bug_report_mgr.h"
#include "vlx_mgmt/command/command_mgr.h"
#include "vlx_mgmt/common/generated/mgmt_attributes.h"
#include "vlx_mgmt/host/generated/host.h"
#include "vlx_mgmt/product/mgmt_product.h"

namespace service_log_test {
namespace {

using host_test::host_world;
using host_test::str;
using vlx::managed_object_type;
using vlx::operation_status;
using vlx::operation_type;

// The integer log4cxx gives its ERROR level; the bare 30000 used further down is its WARN.
constexpr int k_error = 40000;

// Holds every generation in its gatherer until released.
struct gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  // Counts the arrival before it blocks, so wait_for_arrival() can't miss it even if it is called
  // later. Both sides share one condition variable, hence notify_all(). Once release() has set
  // open it stays set, and later generations go straight through.
  void pass() {
    std::unique_lock<std::mutex> lock(m);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  // Returns after a generation has entered pass(), so it needs gated() and a successful start()
  // before it; otherwise there is nothing to wake it.
  void wait_for_arrival() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return waiting > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
};

class OperationTest : public ServiceLogTest {
 protected:
  void SetUp() override {
    ServiceLogTest::SetUp();
    // The agent's uuid is a static of the data manager class and would leak into other tests, so
    // it is kept here and put back in TearDown(). It is set to "U" before the world is built,
    // since the host is then looked up under that uuid.
    saved_agent_ = vlx::vortel_data_mgr::parent_agent_uuid_;
    vlx::vortel_data_mgr::parent_agent_uuid_ = str("U");
    w_ = std::make_unique<host_world>(api_, false);
    w_->dm->update_cache();
    host_ = boost::dynamic_pointer_cast<vlx::host_hnd>(w_->hosts->get_mobj_handle("U"));
    ASSERT_TRUE(host_);
    mgr_ = boost::make_shared<vlx::bug_report_mgr>(api_, *w_->dm);
  }
  void TearDown() override {
    // Comes first because a test that stopped early may have left a generation blocked in the
    // gate, and letting go of a started handle waits for its work to finish.
    gate_.release();
    for (auto& h : handles_) h.reset();
    mgr_.reset();
    host_.reset();
    w_.reset();
    vlx::vortel_data_mgr::parent_agent_uuid_ = saved_agent_;
    ServiceLogTest::TearDown();
  }
  // The target setter's error is dropped here; a bad target then shows up as the code of start().
  // The handle is also kept in handles_, so it lives until TearDown() even when the test lets its
  // own pointer go.
  boost::shared_ptr<vlx::bug_report_hnd> handle(const std::string& target, const std::string& uuid = "LOG") {
    auto h = mgr_->create_operation(host_, str(uuid));
    if (h) {
      vlx_error_t err{};
      h->set_target_uri(str(target), &err);
      handles_.push_back(h);
    }
    return h;
  }
  void gated() {
    add_gatherer("gated", [this](const auto&) {
      gate_.pass();
      return vlx_error_code_t{0};
    });
  }
  std::size_t handle_errors(const std::string& part) const { return logged_at(k_error, part); }

  boost::shared_ptr<host_test::counting_mgmt_api> api_ = boost::make_shared<host_test::counting_mgmt_api>();
  boost::shared_ptr<const std::string> saved_agent_;
  std::unique_ptr<host_world> w_;
  boost::shared_ptr<vlx::host_hnd> host_;
  boost::shared_ptr<vlx::bug_report_mgr> mgr_;
  std::vector<boost::shared_ptr<vlx::bug_report_hnd>> handles_;
  gate gate_;
};

// Which targets a start accepts, and what it logs for the others.
TEST_F(OperationTest, TargetsTheStartAcceptsAndRefuses) {
  struct row {
    std::string target;
    std::uint64_t code;
    const char* reason;  // the line before "Malformed target_uri.", if any
  };
  const std::vector<row> rows = {
      {"file://" + out_.string(), 0, nullptr},
      {"FILE://" + out_.string(), 0, nullptr},
      {"https://mgr.example/upload", 36, "target_url missing host or query: https://mgr.example/upload"},
      {"https:///upload?vlx-cmgr-sid=abc", 36, "target_url missing host or query: "},
      {out_.string(), 36, nullptr},
      {"ftp://mgr.example/x", 36, "target_url scheme invalid: ftp://mgr.example/x"},
      {"", 36, nullptr},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target);
    capture_->clear();
    auto h = handle(r.target, "LOG" + std::to_string(++n));
    ASSERT_TRUE(h);
    const vlx_error_t e = h->start();
    EXPECT_EQ(e.code, r.code);
    if (r.code == 0) {
      EXPECT_EQ(h->wait_for_result().code, 0u);
      ASSERT_TRUE(h->has_out_filename());
      EXPECT_EQ(h->get_out_filename()->rfind("vlx-systemlog_", 0), 0u);
      EXPECT_TRUE(fs::exists(out_ / *h->get_out_filename()));
      // The archive's name can repeat within one second, and a copy does not replace a file that
      // is already there, so the next accepted row needs the directory free.
      fs::remove(out_ / *h->get_out_filename());
      continue;
    }
    EXPECT_EQ(handle_errors("Malformed target_uri."), 1u);
    // Counts any reason line, not just the expected one: the bare path and the empty target must
    // log "Malformed target_uri." alone, the ftp target both lines.
    EXPECT_EQ(handle_errors("target_url "), r.reason != nullptr ? 1u : 0u);
    if (r.reason != nullptr) {
      EXPECT_EQ(handle_errors(r.reason), 1u);
    }
    EXPECT_FALSE(h->has_out_filename());
    EXPECT_EQ(h->get_progress_percent(), 0u);
  }
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(OperationTest, OneServiceLogAtATimeWithCoarseProgress) {
  gated();
  auto first = handle("file://" + out_.string(), "LOG1");
  // Both archives may carry one second's name: they go to two directories.
  const fs::path out2 = root_ / "out2";
  fs::create_directories(out2);
  auto second = handle("file://" + out2.string(), "LOG2");
  EXPECT_EQ(first->get_progress_percent(), 0u);
  ASSERT_EQ(first->start().code, 0u);
  // Without this the progress could be read before the generation is under way; past it, the work
  // is held in the gatherer and 10 is a stable value.
  gate_.wait_for_arrival();
  EXPECT_EQ(first->get_progress_percent(), 10u);
  EXPECT_EQ(first->get_status(), operation_status::RUNNING);
  EXPECT_EQ(*first->get_phase(), "Generating system log");

  // The first generation is still in the gate, so the second start gets 32, and its own progress
  // stays at 0 rather than showing the first one's 10.
  EXPECT_EQ(second->start().code, 32u);
  EXPECT_EQ(second->get_progress_percent(), 0u);
  EXPECT_EQ(first->get_progress_percent(), 10u);
  // A wait after the refusal collects nothing and frees nothing.
  EXPECT_EQ(second->wait_for_compound_or_sdk_op_result().code, 32u);
  EXPECT_EQ(vlx::bug_report_hnd::logger()->getName(), "bug_report_hnd");

  gate_.release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls with a limit of 30 seconds so that a stuck generation fails the checks below and does
  // not loop forever.
  while (first->is_compound_or_sdk_op_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(first->get_progress_percent(), 100u);
  EXPECT_EQ(first->get_status(), operation_status::STOPPED);
  EXPECT_EQ(first->wait_for_result().code, 0u);
  EXPECT_EQ(first->get_progress_percent(), 100u);

  // Only now may the second one run.
  EXPECT_EQ(second->start().code, 0u);
  EXPECT_EQ(second->wait_for_result().code, 0u);
  EXPECT_TRUE(second->has_out_filename());
}

// A started service log whose handle goes away unwaited does not keep
// every later one out.
TEST_F(OperationTest, DroppingAStartedHandleFreesTheProcessForTheNext) {
  {
    // Made through the manager and not through handle(), which would keep a further reference in
    // handles_. Here remove_handle() and the end of the block let the handle go while the work may
    // still be running.
    auto h = mgr_->create_operation(host_, str("GONE"));
    vlx_error_t err{};
    ASSERT_EQ(h->set_target_uri(str("file://" + out_.string()), &err), 0u);
    ASSERT_EQ(h->start().code, 0u);
    mgr_->remove_handle("GONE");
  }
  const fs::path out2 = root_ / "out2";
  fs::create_directories(out2);
  auto next = handle("file://" + out2.string(), "NEXT");
  EXPECT_EQ(next->start().code, 0u);
  EXPECT_EQ(next->wait_for_result().code, 0u);
  EXPECT_EQ(archives_in(out_).size(), 1u);  // the dropped one finished first
}

TEST_F(OperationTest, AFailedGenerationGivesItsCodeAndNoFileName) {
  // The gatherer's own code comes out of wait_for_result() unchanged, and a failed run leaves
  // neither a file name in the handle nor a file in the directory.
  add_gatherer("fails", [](const auto&) { return vlx_error_code_t{90003}; });
  auto h = handle("file://" + out_.string());
  ASSERT_EQ(h->start().code, 0u);
  const vlx_error_t e = h->wait_for_result();
  EXPECT_EQ(e.code, 90003u);
  EXPECT_STREQ(e.message, "Bad return code from process.");
  EXPECT_FALSE(h->has_out_filename());
  EXPECT_TRUE(fs::is_empty(out_));
  // A handle never started has nothing to wait for.
  EXPECT_EQ(handle("file://" + out_.string(), "LOG2")->wait_for_compound_or_sdk_op_result().code, 11u);
}

TEST_F(OperationTest, TheManagerRefusesRequestsItCannotServe) {
  auto other = handle("file://" + out_.string(), "EXISTING");
  struct row {
    const char* what;
    std::function<vlx::mobj_bucket_ptr()> record;
    std::uint64_t code;
    const char* line;
  };
  // A null argument leaves the field unset, which is not the same as an empty string: the "no
  // parent" row depends on the field being absent.
  auto request = [](const char* parent, const char* target) {
    auto r = boost::make_shared<vlx::bug_report_priv>();
    if (parent != nullptr) r->set_op_parent_obj(str(parent));
    if (target != nullptr) r->set_target_uri(str(target));
    return r;
  };
  const row rows[] = {
      {"not a service-log record", [] { return boost::make_shared<vlx::host_priv>(); }, 11,
       "Failed to cast mobj_bucket to bug_report_priv. Unable to create system log."},
      {"no parent", [&] { return request(nullptr, "file:///x"); }, 11,
       "bug_report_priv has no op_parent_obj field. Unable to create system log."},
      {"unknown parent", [&] { return request("NOBODY", "file:///x"); }, 11,
       "Cannot resolve a host_hnd from the host uuid: NOBODY. Unable to create system log."},
      {"not a host", [&] { return request("EXISTING", "file:///x"); }, 11,
       "Cannot resolve a host_hnd from the host uuid: EXISTING. Unable to create system log."},
      {"a refused target", [&] { return request("U", "ftp://x/y"); }, 36,
       "apply_all_settable_fields failed. Unable to generate service log."},
  };
  auto mgr_log = vlx::bug_report_mgr::logger();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    capture_->clear();
    vlx_error_t err{};
    EXPECT_FALSE(mgr_->create_operation_from_bucket(r.record(), str("NEW"), err));
    EXPECT_EQ(err.code, r.code);
    EXPECT_EQ(logged_at(k_error, r.line), 1u);
    // A refusal must leave nothing registered. This matters most for the last row, where the
    // record and the host are good and the target alone is refused; the accepted request below
    // then uses the same uuid again.
    EXPECT_FALSE(mgr_->get_mobj_handle("NEW"));
  }
  // Accepted: registered under the command's uuid, on the host.
  vlx_error_t err{};
  auto op = mgr_->create_operation_from_bucket(request("U", ("file://" + out_.string()).c_str()), str("NEW"), err);
  ASSERT_TRUE(op);
  EXPECT_EQ(err.code, 0u);
  EXPECT_EQ(mgr_->get_mobj_handle("NEW"), op);
  EXPECT_EQ(*op->get_op_parent_obj(), "U");
  EXPECT_EQ(mgr_->get_mobj_type(), managed_object_type::BUG_REPORT);
  EXPECT_EQ(mgr_->get_sdk_type(), vlx::sdk_product_type::MGMT);
  // The target is never published.
  auto rec = mgr_->get_cached_private_data("NEW");
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->has_target_uri());
}

TEST_F(OperationTest, TheProductRegistersItsGathererOnceAndFinalizeRemovesIt) {
  auto product = boost::make_shared<vlx::mgmt_product>(api_);
  ASSERT_TRUE(product->initialize(*w_->dm));
  ASSERT_TRUE(product->initialize(*w_->dm));  // a reload
  // A run of the management gatherer logs this line once, as its tool is not on the PATH, so the
  // count tells how many times it is registered: 1 after two initialize() calls, 0 after
  // finalize().
  auto tool_runs = [&] {
    capture_->clear();
    generate();
    return logged_at(k_error, "Failed to locate the vlx-bugreport executable");
  };
  EXPECT_EQ(tool_runs(), 1u);
  product->finalize();
  EXPECT_EQ(tool_runs(), 0u);
}

// An upload target's cookie reaches neither a log line nor the record;
// the upload itself fails here (nothing listens on 127.0.0.5).
TEST_F(OperationTest, AnUploadTargetsCookieStaysOutOfLogsAndRecords) {
  auto h = handle("https://127.0.0.5:9/upload?vlx-cmgr-sid=s3cr3t&failover_addresses=127.0.0.6");
  ASSERT_EQ(h->start().code, 0u);
  const vlx_error_t e = h->wait_for_result();
  EXPECT_EQ(e.code, 90016u);
  // curl code 7 means that no connection could be made. The line names the failover host, which
  // shows that the second address was tried as well.
  EXPECT_EQ(logged_at(30000, "Failed to POST service report to 127.0.0.6 curl_code : 7"), 1u);
  h->update_data_cache(true);
  const auto rec = h->get_cached_data();
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->has_target_uri());
  for (const auto& m : capture_->messages()) EXPECT_EQ(m.find("s3cr3t"), std::string::npos) << m;
}

// The whole road: a command on the host through the management product's
// starter, refreshed by the data manager until it stops.
TEST_F(OperationTest, ASystemLogCommandEndsStoppedWithTheArchivesName) {
  w_.reset();
  // Products are registered with the class, not with one data manager, so this comes before the
  // manager is made and initialised.
  vlx::vortel_data_mgr::register_product(boost::make_shared<vlx::mgmt_product>(api_));
  auto dm = std::make_unique<vlx::vortel_data_mgr>(nullptr, false, false);
  dm->init();
  dm->update_cache();
  // The one host the data manager made.
  std::set<std::string> hosts;
  ASSERT_TRUE(vlx::get_manager<managed_object_type::HOST>(*dm));
  vlx::get_manager<managed_object_type::HOST>(*dm)->get_mobj_uuids(hosts);
  ASSERT_EQ(hosts.size(), 1u);
  auto c = boost::make_shared<vlx::command_priv>();
  c->set_uuid(str("cmd-log"));
  c->set_type(operation_type::CREATE_SYSTEM_LOG);
  c->set_op_parent_obj_type(managed_object_type::HOST);
  c->set_op_parent_obj(str(*hosts.begin()));
  // Parameters are text of the form key:value: the target goes in under 2109, and the archive's
  // name is looked for under 411 when the command has ended.
  c->set_params(str("2109:file://" + out_.string()));
  ASSERT_TRUE(dm->get_command_mgr()->start_command(c));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The loop does the refreshing itself: update_cache() is what carries the operation's state into
  // the command. The limit of 60 seconds turns a stuck run into a failed check right after the
  // loop.
  while (c->get_status() != operation_status::STOPPED && std::chrono::steady_clock::now() < deadline) {
    dm->update_cache();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(c->get_status(), operation_status::STOPPED);
  EXPECT_EQ(c->get_result_code(), 0u) << (c->get_result_msg() ? *c->get_result_msg() : "");
  // Nothing else went wrong on the way.
  for (const auto& m : capture_->records()) {
    // Fails on any line at ERROR or above, except the one about the absent tool, which is expected
    // and counted at the end.
    if (m.first >= k_error && m.second.find("vlx-bugreport executable") == std::string::npos) {
      ADD_FAILURE() << m.second;
    }
  }
  const auto archives = archives_in(out_);
  ASSERT_EQ(archives.size(), 1u);
  ASSERT_TRUE(c->get_params());
  EXPECT_NE(c->get_params()->find("411:" + archives.front().filename().string()), std::string::npos)
      << *c->get_params();
  // The management gatherer ran (its tool is not on this PATH).
  EXPECT_EQ(logged_at(k_error, "Failed to locate the vlx-bugreport executable: "), 1u);
  dm.reset();
}

// Runs as the program starts, before the tests; GoogleTest takes ownership of the pointer and
// deletes it, so nothing here may.
const auto* const k_no_cookie = ::testing::AddGlobalTestEnvironment(new no_cookie_in_logs);

}  // namespace
}  // namespace service_log_test
