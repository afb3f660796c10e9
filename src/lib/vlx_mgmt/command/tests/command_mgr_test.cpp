// The command manager: starting by operation type and target type,
// following running commands until their record says they stopped, the
// failure and success marks, finding records, and the bound on finished
// records.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "vlx_testing/capture_appender.h"
#include "vlx_testing/os_log_capture.h"
#include "vlx_mgmt/command/command_mgr.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/generated/mgmt_attributes.h"
#include "vlx_mgmt/common/tests/mobj_test_support.h"
#include "vlx_mgmt/common/time_helpers.h"

namespace {

using mobj_test::keys_of;
using mobj_test::str;
using vlx::command_mgr;
using vlx::command_priv;
using vlx::command_priv_ptr;
using vlx::managed_object_type;
using vlx::operation_status;
using vlx::operation_type;
namespace kludge = vlx::vlx_logger_log4cxx_kludge;
namespace oa = vlx::object_attributes;

constexpr std::int64_t k_t0_s = 1700000000;

using vlx_testing::os_calls;
using vlx_testing::record_os_call;

command_priv_ptr make_cmd(const char* uuid, bool with_type = true, bool with_target = true,
                          operation_type::enumeration type = operation_type::FORMAT_NBM,
                          managed_object_type::enumeration target = managed_object_type::NBM) {
  auto c = boost::make_shared<command_priv>();
  if (uuid) c->set_uuid(str(uuid));
  if (with_type) c->set_type(type);
  if (with_target) c->set_op_parent_obj_type(target);
  return c;
}

// What the scripted start functions did, in order: "start c1",
// "update c1 0", "finish c1".
struct call_log {
  std::vector<std::string> calls;
  int count(const std::string& what) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), what));
  }
};

// A start function whose update marks the record stopped once it has been
// called `updates_until_stop` times.
vlx::start_cmd_fn_t scripted_start(std::shared_ptr<call_log> log, int updates_until_stop = 1000) {
  return [log, updates_until_stop](command_priv_ptr cmd, vlx::mobj_changes_signal_t&) {
    const std::string u = *cmd->get_uuid();
    log->calls.push_back("start " + u);
    auto n = std::make_shared<int>(0);
    vlx::command_update_fn_t update = [log, cmd, u, n, updates_until_stop](bool force) {
      log->calls.push_back("update " + u + " " + std::to_string(force));
      if (++*n >= updates_until_stop) {
        cmd->set_status(operation_status::STOPPED);
        cmd->set_timestamp_end(1);
      }
    };
    vlx::command_finish_fn_t finish = [log, u] { log->calls.push_back("finish " + u); };
    return vlx::command_fns_t(update, finish);
  };
}

class command_mgr_test : public ::testing::Test {
 protected:
  void SetUp() override {
    mzl_base_init_error_strings();
    vlx::time_helpers::test_clock::set(k_t0_s * 1000000);
    capture_ = std::make_shared<vlx_testing::capture_appender>();
    logger_ = vlx::get_logger("command_mgr");
    logger_->removeAllAppenders();
    logger_->addAppender(capture_);
    os_calls.clear();
    kludge::os_log_hook_ = &record_os_call;
    mgr_ = std::make_unique<command_mgr>(boost::make_shared<vlx::ini_parser_impl>(nullptr));
    mgr_->register_mobj_availability(
        [this](boost::shared_ptr<vlx::hnd_identity> h, bool a) {
          available_.push_back(*h->get_uuid() + (a ? " +" : " -"));
          EXPECT_EQ(h->get_mobj_type(), managed_object_type::COMMAND);
        });
    mgr_->register_mobj_changes(changes_.slot());
    log_ = std::make_shared<call_log>();
  }
  void TearDown() override {
    mgr_.reset();
    kludge::os_log_hook_ = nullptr;
    logger_->removeAllAppenders();
    vlx::time_helpers::test_clock::reset();
  }

  std::shared_ptr<vlx_testing::capture_appender> capture_;
  vlx::vlx_logger logger_;
  std::unique_ptr<command_mgr> mgr_;
  std::vector<std::string> available_;
  mobj_test::change_recorder changes_;
  std::shared_ptr<call_log> log_;
};

TEST_F(command_mgr_test, a_command_without_uuid_is_refused_with_an_error_line) {
  mgr_->register_start_cmd_fn(operation_type::FORMAT_NBM, managed_object_type::NBM,
                              scripted_start(log_));
  EXPECT_FALSE(mgr_->start_command(make_cmd(nullptr)));
  EXPECT_EQ(capture_->messages(), std::vector<std::string>{"command missing uuid"});
  EXPECT_EQ(capture_->events()[0]->getLevel()->toInt(), log4cxx::Level::ERROR_INT);
  ASSERT_EQ(os_calls.size(), 1u);
  EXPECT_EQ(os_calls[0].text, "command missing uuid");
  EXPECT_EQ(os_calls[0].level, vlx::VLX_LOGGER_LVL_ERROR);
  EXPECT_EQ(os_calls[0].code, 0xC0000001u);
  EXPECT_TRUE(available_.empty());
  EXPECT_TRUE(log_->calls.empty());
}

TEST_F(command_mgr_test, a_null_command_record_is_refused_with_an_error_line) {
  mgr_->register_start_cmd_fn(operation_type::FORMAT_NBM, managed_object_type::NBM,
                              scripted_start(log_));
  ASSERT_TRUE(mgr_->start_command(make_cmd("c1")));
  const std::size_t calls_before = log_->calls.size();
  EXPECT_FALSE(mgr_->start_command(nullptr));
  EXPECT_EQ(capture_->messages(), std::vector<std::string>{"null command record"});
  EXPECT_EQ(capture_->events()[0]->getLevel()->toInt(), log4cxx::Level::ERROR_INT);
  EXPECT_EQ(available_, std::vector<std::string>{"c1 +"});
  EXPECT_EQ(log_->calls.size(), calls_before);
  // The running list still holds c1 alone.
  mgr_->update_cache(false);
  EXPECT_EQ(log_->calls, (std::vector<std::string>{"start c1", "update c1 0", "update c1 0"}));
}

TEST_F(command_mgr_test, commands_without_type_target_or_start_function_are_refused_silently) {
  mgr_->register_start_cmd_fn(operation_type::FORMAT_NBM, managed_object_type::NBM,
                              scripted_start(log_));
  const command_priv_ptr refused[] = {
      make_cmd("c1", /*type*/ false, true),
      make_cmd("c2", true, /*target*/ false),
      make_cmd("c3", true, true, operation_type::ATTACH_NBM),  // type without functions
      make_cmd("c4", true, true, operation_type::FORMAT_NBM, managed_object_type::VSU),
  };
  for (const auto& c : refused) EXPECT_FALSE(mgr_->start_command(c)) << *c->get_uuid();
  EXPECT_TRUE(capture_->messages().empty());
  EXPECT_TRUE(available_.empty());
  EXPECT_TRUE(log_->calls.empty());
  EXPECT_FALSE(mgr_->has_running_commands());
}

TEST_F(command_mgr_test, a_command_runs_until_its_record_stops_and_stays_readable) {
  mgr_->register_start_cmd_fn(operation_type::FORMAT_NBM, managed_object_type::NBM,
                              scripted_start(log_, 3));
  auto cmd = make_cmd("c1");
  ASSERT_TRUE(mgr_->start_command(cmd));
  EXPECT_EQ(available_, std::vector<std::string>{"c1 +"});
  EXPECT_EQ(log_->calls, (std::vector<std::string>{"start c1", "update c1 0"}));
  EXPECT_TRUE(mgr_->has_running_commands());
  EXPECT_EQ(mgr_->get_generic_cached_private_data("c1"), cmd);

  mgr_->update_cache(true);   // second update: still running
  mgr_->update_cache(false);  // third: the record says STOPPED with an end time
  mgr_->update_cache(false);  // seen stopped: finished
  mgr_->update_cache(false);
  EXPECT_EQ(log_->calls, (std::vector<std::string>{"start c1", "update c1 0", "update c1 1",
                                                   "update c1 0", "finish c1"}));
  EXPECT_FALSE(mgr_->has_running_commands());
  EXPECT_EQ(mgr_->get_generic_cached_private_data("c1"), cmd);
  EXPECT_FALSE(mgr_->get_generic_cached_private_data("c2"));
  EXPECT_FALSE(mgr_->get_generic_cached_private_data("c"));
  // The manager has no handles of its own.
  std::set<std::string> uuids;
  mgr_->get_mobj_uuids(uuids);
  EXPECT_TRUE(uuids.empty());
  EXPECT_FALSE(mgr_->get_generic_cached_data("c1"));
}

TEST_F(command_mgr_test, a_stopped_status_without_end_time_keeps_the_command_running) {
  mgr_->register_start_cmd_fn(
      operation_type::FORMAT_NBM, managed_object_type::NBM,
      [this](command_priv_ptr cmd, vlx::mobj_changes_signal_t&) {
        cmd->set_status(operation_status::STOPPED);
        return vlx::command_fns_t([this](bool) { log_->calls.push_back("update"); },
                                  [this] { log_->calls.push_back("finish"); });
      });
  mgr_->start_command(make_cmd("c1"));
  mgr_->update_cache(false);
  EXPECT_EQ(log_->calls, (std::vector<std::string>{"update", "update"}));
  EXPECT_TRUE(mgr_->has_running_commands());
}

TEST_F(command_mgr_test, a_command_that_fails_at_once_is_stopped_when_start_returns) {
  vlx_error_t err{};
  set_error(vlx_make_error_code(11, 0), &err);
  mgr_->register_start_cmd_fn(
      operation_type::ATTACH_NBM, managed_object_type::NBM,
      [this, err](command_priv_ptr cmd, vlx::mobj_changes_signal_t& signal) {
        return vlx::command_fns_t(
            boost::bind(&command_mgr::update_failed_cmd, cmd, err, &signal),
            [this] { log_->calls.push_back("finish"); });
      });
  auto cmd = make_cmd("c1", true, true, operation_type::ATTACH_NBM);
  ASSERT_TRUE(mgr_->start_command(cmd));
  EXPECT_EQ(cmd->get_status(), operation_status::STOPPED);
  EXPECT_EQ(cmd->get_timestamp_end(), static_cast<std::uint64_t>(k_t0_s));
  EXPECT_EQ(cmd->get_is_latest(), 1u);
  EXPECT_EQ(cmd->get_result_code(), 11u);
  ASSERT_EQ(changes_.events.size(), 1u);  // through the manager's own signal
  EXPECT_EQ(changes_.events[0].uuid, "c1");
  EXPECT_EQ(changes_.events[0].type, managed_object_type::COMMAND);
  mgr_->update_cache(false);
  mgr_->update_cache(false);
  EXPECT_EQ(log_->calls, std::vector<std::string>{"finish"});
  EXPECT_EQ(mgr_->get_generic_cached_private_data("c1"), cmd);
}

TEST_F(command_mgr_test, update_failed_cmd_stores_domain_and_code_and_the_message) {
  vlx::mobj_changes_signal_t signal;
  mobj_test::change_recorder rec;
  signal.connect(rec.slot());

  auto cmd = make_cmd("c1");
  vlx_error_t err{};
  err.code = 5;
  err.domain = 8;
  std::snprintf(err.message, sizeof err.message, "%s", "the module went away");
  command_mgr::update_failed_cmd(cmd, err, &signal);
  EXPECT_EQ(cmd->get_result_code(), 0x800000005ULL);
  EXPECT_EQ(*cmd->get_result_msg(), "the module went away");
  EXPECT_EQ(cmd->get_status(), operation_status::STOPPED);
  ASSERT_EQ(rec.events.size(), 1u);
  // status, timestamp_end, is_latest, result_msg, result_code
  ASSERT_EQ(oa::command_result_msg.key, 1049);
  EXPECT_EQ(rec.events[0].changed, (std::vector<std::uint32_t>{5, 9, 251, 1049, 1060}));
  EXPECT_TRUE(rec.events[0].removed.empty());

  auto zero = make_cmd("c2");
  zero->set_result_msg(str("earlier"));
  command_mgr::update_failed_cmd(zero, vlx_error_t{}, &signal);
  EXPECT_EQ(zero->get_result_code(), 0u);
  EXPECT_TRUE(zero->has_result_code());
  EXPECT_EQ(*zero->get_result_msg(), "earlier");
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[1].uuid, "c2");
  EXPECT_EQ(rec.events[1].changed, (std::vector<std::uint32_t>{5, 9, 251, 1060}));
}

TEST_F(command_mgr_test, update_finished_cmd_signals_five_changed_keys) {
  vlx::mobj_changes_signal_t signal;
  mobj_test::change_recorder rec;
  signal.connect(rec.slot());
  auto cmd = make_cmd("c1");
  cmd->set_result_msg(str("kept"));
  command_mgr::update_finished_cmd(cmd, &signal);
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].changed, (std::vector<std::uint32_t>{4, 5, 9, 251, 1060}));
  EXPECT_TRUE(rec.events[0].removed.empty());
  EXPECT_EQ(cmd->get_progress_percent(), 100u);
  EXPECT_EQ(cmd->get_result_code(), 0u);
  EXPECT_EQ(cmd->get_is_latest(), 1u);
  EXPECT_EQ(cmd->get_status(), operation_status::STOPPED);
  EXPECT_EQ(cmd->get_timestamp_end(), static_cast<std::uint64_t>(k_t0_s));
  EXPECT_EQ(*cmd->get_result_msg(), "kept");
}

TEST_F(command_mgr_test, a_second_start_function_for_a_pair_replaces_the_first) {
  auto other = std::make_shared<call_log>();
  mgr_->register_start_cmd_fn(operation_type::FORMAT_NBM, managed_object_type::NBM,
                              scripted_start(other));
  mgr_->register_start_cmd_fn(operation_type::FORMAT_NBM, managed_object_type::NBM,
                              scripted_start(log_));
  ASSERT_TRUE(mgr_->start_command(make_cmd("c1")));
  EXPECT_TRUE(other->calls.empty());
  EXPECT_EQ(log_->count("start c1"), 1);
}

TEST_F(command_mgr_test, destroying_the_manager_finishes_running_commands_in_start_order) {
  mgr_->register_start_cmd_fn(operation_type::FORMAT_NBM, managed_object_type::NBM,
                              scripted_start(log_));
  mgr_->start_command(make_cmd("c1"));
  mgr_->start_command(make_cmd("c2"));
  log_->calls.clear();
  mgr_.reset();
  EXPECT_EQ(log_->calls, (std::vector<std::string>{"finish c1", "finish c2"}));
}

TEST_F(command_mgr_test, the_thousand_and_first_finished_command_evicts_the_first) {
  ASSERT_EQ(command_mgr::FINISHED_CMDS_KEPT, 1000u);
  mgr_->register_start_cmd_fn(operation_type::FORMAT_NBM, managed_object_type::NBM,
                              scripted_start(log_, 1));
  for (int i = 0; i < 1001; ++i) {
    ASSERT_TRUE(mgr_->start_command(make_cmd(("c" + std::to_string(i)).c_str())));
    mgr_->update_cache(false);
    ASSERT_TRUE(mgr_->get_generic_cached_private_data("c" + std::to_string(i)));
  }
  EXPECT_FALSE(mgr_->get_generic_cached_private_data("c0"));
  EXPECT_TRUE(mgr_->get_generic_cached_private_data("c1"));
  EXPECT_TRUE(mgr_->get_generic_cached_private_data("c1000"));
}

TEST_F(command_mgr_test, throwing_and_empty_functions_leave_the_call) {
  mgr_->register_start_cmd_fn(operation_type::FORMAT_NBM, managed_object_type::NBM,
                              [](command_priv_ptr, vlx::mobj_changes_signal_t&) -> vlx::command_fns_t {
                                throw std::runtime_error("no start");
                              });
  EXPECT_THROW(mgr_->start_command(make_cmd("c1")), std::runtime_error);
  EXPECT_EQ(available_, std::vector<std::string>{"c1 +"});  // announced before the call
  EXPECT_FALSE(mgr_->has_running_commands());

  // An update that throws keeps its entry, which is tried again.
  auto tries = std::make_shared<int>(0);
  mgr_->register_start_cmd_fn(operation_type::FORMAT_NBM, managed_object_type::NBM,
                              [tries](command_priv_ptr, vlx::mobj_changes_signal_t&) {
                                return vlx::command_fns_t(
                                    [tries](bool) {
                                      ++*tries;
                                      throw std::runtime_error("update");
                                    },
                                    [] {});
                              });
  EXPECT_THROW(mgr_->start_command(make_cmd("c2")), std::runtime_error);
  EXPECT_TRUE(mgr_->get_generic_cached_private_data("c2"));
  EXPECT_THROW(mgr_->update_cache(false), std::runtime_error);
  EXPECT_EQ(*tries, 2);
  EXPECT_TRUE(mgr_->has_running_commands());

  command_mgr empty_fns(boost::make_shared<vlx::ini_parser_impl>(nullptr));
  empty_fns.register_start_cmd_fn(operation_type::ATTACH_NBM, managed_object_type::NBM,
                                  [](command_priv_ptr, vlx::mobj_changes_signal_t&) {
                                    return vlx::command_fns_t();
                                  });
  EXPECT_THROW(empty_fns.start_command(make_cmd("c3", true, true, operation_type::ATTACH_NBM)),
               boost::bad_function_call);
}

}  // namespace
