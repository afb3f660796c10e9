// The service log's generated handle through a subclass whose work the test
// drives, over a real data manager with the compound HOST manager: the
// published record, the target that is never published, the settable-field
// failure and cast texts, and the result taken once with the phase and the
// host's current command gone after it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "host_world.h"
#include "vlx_mgmt/bug_report/generated/bug_report_hnd_gen.h"
#include "vlx_mgmt/common/generated/mgmt_attributes.h"
#include "vlx_mgmt/common/tests/record_test_support.h"
#include "vlx_mgmt/host/generated/host.h"
#include "vlx_testing/capture_appender.h"

namespace {

namespace oa = vlx::object_attributes;
using host_test::str;
using mgmt_test::keys_of;
using vlx::const_string_ptr_t;
using vlx::managed_object_type;
using vlx::operation_status;
using vlx::operation_type;

// The service log's hand-written part as the test needs it: the target kept
// (or refused), the work running until the test ends it with a result.
class driven_log_hnd : public vlx::bug_report_hnd_gen {
 public:
  // The host must not be null: the base constructor throws std::invalid_argument for it, as the
  // last test shows, so host_ is used unchecked below.
  driven_log_hnd(const_string_ptr_t uuid, boost::shared_ptr<vlx::host_hnd> host)
      : bug_report_hnd_gen(nullptr, std::move(uuid), std::move(host)) {}

  // A refusal returns code 36 and leaves target as it was, which lets a test tell a refused value
  // from an accepted one. The code returned here is what apply_all_settable_fields() hands back to
  // its caller.
  vlx_error_code_t set_target_uri(const_string_ptr_t value, vlx_error_t* error) override {
    if (refuse_target) return set_error(36, error);
    target = std::move(value);
    return set_error(0, error);
  }
  // No work begins here. The flag makes the base see a running operation, and the phase text later
  // read from the host's record comes from this set_phase() call.
  vlx_error_t start_compound_or_sdk_op() override {
    running = true;
    host_->set_current_command(operation_type::CREATE_SYSTEM_LOG);
    set_status(operation_status::RUNNING);
    set_phase(OP_PHASE_GENERATING_SYSTEM_LOG);
    return vlx_error_t{};
  }
  // Counts its calls so that a test can prove the result is collected once. set_error() turns the
  // chosen code into a whole error record: 0 leaves no result message in the published record, 7
  // gives one.
  vlx_error_t wait_for_compound_or_sdk_op_result() override {
    ++waits;
    vlx_error_t e{};
    set_error(result, &e);
    return e;
  }
  // The answer steers the next refresh: while it is true the record says RUNNING, and the first
  // refresh after it turns false fetches the result and publishes STOPPED.
  bool is_compound_or_sdk_op_running() const override { return running; }
  std::uint32_t get_compound_or_sdk_op_progress_percent(vlx_error_t& err) const override {
    set_error(0, &err);
    return progress;
  }

  bool refuse_target = false;
  const_string_ptr_t target;
  std::atomic<bool> running{false};
  std::atomic<std::uint32_t> progress{0};
  std::atomic<int> waits{0};
  vlx_error_code_t result = 0;
};

class bug_report_hnd_gen_test : public host_test::agent_host_test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_agent_host());
    capture_ = std::make_shared<vlx_testing::capture_appender>();
    logger_ = vlx::get_logger("bug_report_hnd_gen");
    // Loggers are shared by name across the process, so appenders left on this one go first, and
    // the capture then stands alone on it.
    logger_->removeAllAppenders();
    logger_->addAppender(capture_);
  }
  void TearDown() override {
    op_.reset();
    host_.reset();
    w_.reset();
    logger_->removeAllAppenders();
  }
  // A handle as its manager leaves it: parent set, refreshed once.
  boost::shared_ptr<driven_log_hnd> create(const std::string& uuid = "LOG1") {
    auto op = boost::make_shared<driven_log_hnd>(str(uuid), host_);
    // The parent is set before init() because init() makes the first published record; set later,
    // it would be missing from that record.
    op->set_op_parent_obj(str("U"));
    op->init();
    return op;
  }
  std::vector<std::string> errors() const {
    return mgmt_test::logged_at(*capture_, log4cxx::Level::ERROR_INT);
  }

  boost::shared_ptr<driven_log_hnd> op_;
  std::shared_ptr<vlx_testing::capture_appender> capture_;
  vlx::vlx_logger logger_;
};

TEST_F(bug_report_hnd_gen_test, publishes_its_record_but_never_the_target) {
  // Built by hand and not by create(), which calls init() itself: the test needs the moment before
  // the first record, with a change callback in place by then.
  op_ = boost::make_shared<driven_log_hnd>(str("LOG1"), host_);
  EXPECT_FALSE(op_->get_cached_data()) << "nothing published before init";
  std::vector<std::pair<std::vector<std::uint16_t>, std::vector<std::uint16_t>>> changes;
  op_->register_changes([&](managed_object_type::enumeration t, const std::string& uuid,
                            const vlx::attribute_bitset& c, const vlx::attribute_bitset& r) {
    EXPECT_EQ(t, managed_object_type::BUG_REPORT);
    EXPECT_EQ(uuid, "LOG1");
    // The first of the pair holds the keys of fields that were set, the second those of fields
    // that were cleared, as the two out_filename steps below show.
    changes.push_back({keys_of(c), keys_of(r)});
  });
  op_->set_op_parent_obj(str("U"));
  op_->init();
  auto r = op_->get_cached_data();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_mobj_type(), managed_object_type::BUG_REPORT);
  EXPECT_EQ(static_cast<std::uint32_t>(r->get_type_value()), 32u);
  ASSERT_TRUE(r->has_op_parent_obj());
  EXPECT_EQ(*r->get_op_parent_obj(), "U");
  EXPECT_EQ(op_->get_generic_cached_data(), r);
  EXPECT_FALSE(op_->get_backing_handle());
  EXPECT_FALSE(op_->rescan_required());
  op_->update_data_cache(false);
  EXPECT_TRUE(changes.empty()) << "neither the first refresh nor an unchanged one signals";

  // The target goes to the subclass; a record's out_filename is not a
  // settable field and is not applied.
  auto request = boost::make_shared<vlx::bug_report_priv>();
  request->set_target_uri(str("file:///var/tmp/log.tgz"));
  request->set_out_filename(str("forged.tgz"));
  vlx_error_t err{};
  EXPECT_EQ(op_->modify_object(request, err), 0u);
  ASSERT_TRUE(op_->target);
  EXPECT_EQ(*op_->target, "file:///var/tmp/log.tgz");
  EXPECT_FALSE(op_->has_out_filename());
  op_->update_data_cache(false);
  EXPECT_TRUE(changes.empty());
  EXPECT_FALSE(op_->get_cached_data()->has_target_uri());

  const std::uint16_t out = oa::bug_report_out_filename.key;
  op_->set_out_filename(str("log-1.tgz"), nullptr);
  op_->update_data_cache(false);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].first, std::vector<std::uint16_t>{out});
  ASSERT_TRUE(op_->get_cached_data()->has_out_filename());
  EXPECT_EQ(*op_->get_cached_data()->get_out_filename(), "log-1.tgz");
  EXPECT_FALSE(op_->get_cached_data()->has_target_uri());

  // Clearing drops the field's presence, not its value: the key shows up in the removed set, while
  // the getter still returns the old text. Callers must therefore ask has_out_filename() before
  // they use the value.
  op_->clear_out_filename();
  op_->update_data_cache(false);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1].second, std::vector<std::uint16_t>{out});
  EXPECT_EQ(*op_->get_out_filename(), "log-1.tgz") << "a cleared field keeps its value";
}

TEST_F(bug_report_hnd_gen_test, refused_target_and_foreign_records) {
  op_ = create();
  op_->refuse_target = true;
  auto request = boost::make_shared<vlx::bug_report_priv>();
  request->set_target_uri(str("https://logs.example/upload?k=1"));
  vlx_error_t err{};
  // Code 36 from the subclass must come through unchanged, with one error line that starts with
  // the setter's name and has the code in brackets.
  EXPECT_EQ(op_->apply_all_settable_fields(request.get(), err), 36u);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].rfind("Failed to set_target_uri. Result: ", 0), 0u) << errors()[0];
  EXPECT_NE(errors()[0].find("(36)"), std::string::npos) << errors()[0];

  capture_->clear();
  // A record of another type and a null pointer end alike: both fail the cast, give 11 and log the
  // same line.
  EXPECT_EQ(op_->modify_object(boost::make_shared<vlx::host_priv>(), err), 11u);
  EXPECT_EQ(op_->modify_object(vlx::mobj_bucket_ptr(), err), 11u);
  EXPECT_EQ(errors(), (std::vector<std::string>{"Unable to cast mobj_bucket to a bug_report_priv",
                                                "Unable to cast mobj_bucket to a bug_report_priv"}));
  // err was last passed to the failed casts, so the 0 checked next shows that success writes the
  // error record too. The temporary record lives to the end of the full expression, which keeps
  // the raw pointer from get() valid during the call.
  EXPECT_EQ(op_->apply_all_settable_fields(boost::make_shared<vlx::bug_report_priv>().get(), err), 0u);
  EXPECT_EQ(err.code, 0u) << "an empty record clears the error record";
}

TEST_F(bug_report_hnd_gen_test, phase_and_progress_mirror_into_the_host) {
  op_ = create();
  ASSERT_EQ(op_->start().code, 0u);
  auto h = host_record();
  ASSERT_TRUE(h->has_current_command());
  EXPECT_EQ(h->get_current_command(), operation_type::CREATE_SYSTEM_LOG);
  ASSERT_TRUE(h->has_current_command_phase());
  EXPECT_EQ(*h->get_current_command_phase(), "Generating system log");

  // The host's progress field is narrower than the handle's: 300 is kept whole in the handle, but
  // the host's record shows 300 - 256 = 44. The qualified call skips virtual dispatch and so reads
  // the base's own value.
  op_->set_progress_percent(300);
  EXPECT_EQ(op_->op_hnd_base_gen::get_progress_percent(), 300u);
  EXPECT_EQ(host_record()->get_current_command_progress(), 44);

  // This is the work's own progress, which the refresh asks for while the operation runs; the 60
  // takes the place of the 300 set by hand.
  op_->progress = 60;
  op_->update_data_cache(false);
  auto r = op_->get_cached_data();
  EXPECT_EQ(r->get_status(), operation_status::RUNNING);
  EXPECT_EQ(r->get_progress_percent(), 60u);
  EXPECT_EQ(host_record()->get_current_command_progress(), 60);
  EXPECT_EQ(*r->get_phase(), "Generating system log");
  EXPECT_EQ(op_->waits, 0) << "no wait while it runs";
}

// The result is fetched by the first refresh that sees STOPPED and never
// again; from then on no phase is published and the host shows no command.
TEST_F(bug_report_hnd_gen_test, result_is_taken_once_and_clears_the_command) {
  struct row {
    vlx_error_code_t result;
    bool has_message;
  };
  for (const row& c : {row{0, false}, row{7, true}}) {
    SCOPED_TRACE(c.result);
    op_ = create("LOG-" + std::to_string(c.result));
    op_->result = c.result;
    ASSERT_EQ(op_->start().code, 0u);
    // The first refresh sees the work running; the second, after the flag drops, sees it stopped
    // and collects the result; the third must not collect again, so waits stays at 1.
    op_->update_data_cache(false);
    op_->running = false;
    op_->update_data_cache(false);
    op_->update_data_cache(false);
    EXPECT_EQ(op_->waits, 1);
    auto r = op_->get_cached_data();
    EXPECT_EQ(r->get_status(), operation_status::STOPPED);
    ASSERT_TRUE(r->has_result_code());
    EXPECT_EQ(r->get_result_code(), c.result);
    EXPECT_EQ(r->has_result_msg(), c.has_message);
    EXPECT_EQ(op_->has_result_msg(), c.has_message);
    EXPECT_TRUE(r->has_timestamp_end());
    EXPECT_FALSE(r->has_phase());
    auto h = host_record();
    EXPECT_FALSE(h->has_current_command());
    EXPECT_FALSE(h->has_current_command_phase());

    // A command set meanwhile by someone else goes at the next refresh too.
    host_->set_current_command(operation_type::CREATE_SYSTEM_LOG);
    op_->update_data_cache(false);
    EXPECT_FALSE(host_record()->has_current_command());
    EXPECT_FALSE(op_->get_cached_data()->has_phase());
    EXPECT_EQ(op_->waits, 1);
  }
}

TEST_F(bug_report_hnd_gen_test, construction_without_a_host_is_refused) {
  EXPECT_THROW(driven_log_hnd(str("X"), nullptr), std::invalid_argument);
}

}  // namespace
