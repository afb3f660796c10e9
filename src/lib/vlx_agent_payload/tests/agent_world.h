// What the agent tests share: a real data manager with the management
// product over a test clock and a fixed agent uuid, a recording command
// starter in the command manager's registry, loggers captured at TRACE, and
// command updates as the management server sends them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include "common/ObjectUpdate.pb.h"
#include "vlx_mgmt/command/command_mgr.h"
#include "vlx_mgmt/common/attribute_table.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/time_helpers.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt/product/mgmt_product.h"
#include "vlx_testing/capture_appender.h"
#include "vlx_testing/os_log_capture.h"

namespace agent_world {

constexpr std::int64_t k_t0_s = 1700000000;
inline const std::string k_agent_uuid = "0f2a6c1e-agent-uuid";

inline vlx::const_string_ptr_t str(const std::string& s) {
  return boost::make_shared<const std::string>(s);
}

// Every event of the named loggers, each set to TRACE for the capture's
// life (and back to what it was after).
class log_capture {
 public:
  explicit log_capture(std::initializer_list<const char*> names)
      : appender_(std::make_shared<vlx_testing::capture_appender>()) {
    for (const char* n : names) {
      vlx::vlx_logger l = vlx::get_logger(n);
      saved_.emplace_back(l, l->getLevel());
      l->setLevel(log4cxx::Level::getTrace());
      l->addAppender(appender_);
    }
  }
  ~log_capture() {
    for (auto& [l, level] : saved_) {
      l->removeAppender(appender_);
      l->setLevel(level);
    }
  }
  std::vector<std::string> at(int level) const {
    std::vector<std::string> out;
    for (const auto& [lvl, text] : appender_->records())
      if (lvl == level) out.push_back(text);
    return out;
  }
  std::vector<std::string> all() const { return appender_->messages(); }
  // Lines at WARN or worse.
  std::vector<std::string> problems() const {
    std::vector<std::string> out;
    for (const auto& [lvl, text] : appender_->records())
      if (lvl >= log4cxx::Level::WARN_INT) out.push_back(text);
    return out;
  }
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& m : all()) n += m == text;
    return n;
  }
  void clear() { appender_->clear(); }

 private:
  std::shared_ptr<vlx_testing::capture_appender> appender_;
  std::vector<std::pair<vlx::vlx_logger, log4cxx::LevelPtr>> saved_;
};

// An attribute entry of a command update.
struct attr {
  std::int64_t id;
  enum kind { I32, I64, STR, DBL, NONE } k;
  std::int64_t i = 0;
  std::string s;
  double d = 0;
};
inline attr i32(std::int64_t id, std::int32_t v) { return {id, attr::I32, v, {}, 0}; }
inline attr i64(std::int64_t id, std::int64_t v) { return {id, attr::I64, v, {}, 0}; }
inline attr text(std::int64_t id, std::string v) { return {id, attr::STR, 0, std::move(v), 0}; }
inline attr dbl(std::int64_t id, double v) { return {id, attr::DBL, 0, {}, v}; }

inline void fill(vlx::ObjectUpdatePb& u, const std::vector<attr>& attrs) {
  for (const attr& a : attrs) {
    vlx::AttributeUpdatePb* e = u.add_attr_update();
    e->set_attr_id(a.id);
    e->set_update_type(UT_UPDATE);
    switch (a.k) {
      case attr::I32: e->set_int32_val(static_cast<std::int32_t>(a.i)); break;
      case attr::I64: e->set_int64_val(a.i); break;
      case attr::STR: e->set_string_val(a.s); break;
      case attr::DBL: e->set_double_val(a.d); break;
      case attr::NONE: break;
    }
  }
}

// Key numbers of the command record.
constexpr int k_cmd_uuid = 1, k_cmd_type = 3, k_cmd_parent = 11, k_cmd_parent_type = 10,
              k_cmd_params = 897;

// The addition of a command object that updates a field of the target: a
// command uuid, type UPDATE_OBJ, the target and its type, and the params.
inline void add_command(google::protobuf::RepeatedPtrField<vlx::ObjectUpdatePb>* updates,
                        const std::string& uuid, const std::string& target,
                        vlx::managed_object_type::enumeration target_type,
                        const std::string& params = "208:1") {
  vlx::ObjectUpdatePb* u = updates->Add();
  u->set_uuid(uuid);
  u->set_type(MO_TYPE_COMMAND);
  u->set_update_type(UT_ADD);
  u->set_full_update(true);
  fill(*u, {text(k_cmd_uuid, uuid), i64(k_cmd_type, vlx::operation_type::UPDATE_OBJ),
            text(k_cmd_parent, target), i64(k_cmd_parent_type, target_type),
            text(k_cmd_params, params)});
}

// The data manager as the provider builds it, but the manager of one type
// is a test manager (one that no product registers, or one that misbehaves).
class data_mgr_with : public vlx::vortel_data_mgr {
 public:
  data_mgr_with(vlx::managed_object_type::enumeration type, vlx::object_manager_ptr mgr)
      : vortel_data_mgr(nullptr, false, false), type_(type), mgr_(std::move(mgr)) {}
  vlx::object_manager_ptr get_mgr(vlx::managed_object_type::enumeration type) const override {
    return type == type_ ? mgr_ : vortel_data_mgr::get_mgr(type);
  }

 private:
  const vlx::managed_object_type::enumeration type_;
  vlx::object_manager_ptr mgr_;
};

// The data manager as the provider builds it with the management product
// alone, the clock at k_t0_s, and the uuids of the commands the recording
// starter was handed (UPDATE_OBJ on HOST and on NBM), in order.
class world : public ::testing::Test {
 protected:
  void SetUp() override {
    mzl_base_init_error_strings();
    vlx::time_helpers::test_clock::set(k_t0_s * 1000000);
    saved_agent_ = vlx::vortel_data_mgr::parent_agent_uuid_;
    vlx::vortel_data_mgr::parent_agent_uuid_ = str(k_agent_uuid);
    vlx_testing::os_calls.clear();
    vlx::vlx_logger_log4cxx_kludge::os_log_hook_ = &vlx_testing::record_os_call;
    vlx::vortel_data_mgr::register_product(boost::make_shared<vlx::mgmt_product>());
    dm_ = boost::make_shared<vlx::vortel_data_mgr>(nullptr, false, false);
    started_ = std::make_shared<std::vector<std::string>>();
    auto started = started_;
    const vlx::start_cmd_fn_t record = [started](vlx::command_priv_ptr cmd,
                                                 vlx::mobj_changes_signal_t& signal) {
      started->push_back(cmd->has_uuid() ? *cmd->get_uuid() : std::string("?"));
      vlx::mobj_changes_signal_t* s = &signal;
      return vlx::command_fns_t(
          [cmd, s](bool) { vlx::command_mgr::update_finished_cmd(cmd, s); },
          &vlx::command_mgr::no_op_finish);
    };
    for (auto target : {vlx::managed_object_type::HOST, vlx::managed_object_type::NBM})
      dm_->get_command_mgr()->register_start_cmd_fn(vlx::operation_type::UPDATE_OBJ, target,
                                                    record);
  }
  void TearDown() override {
    dm_.reset();
    vlx::attribute_table::finalize();
    vlx::vortel_data_mgr::parent_agent_uuid_ = saved_agent_;
    vlx::vlx_logger_log4cxx_kludge::os_log_hook_ = nullptr;
    vlx_testing::os_calls.clear();
    vlx::time_helpers::test_clock::reset();
  }

  static void advance_s(std::int64_t s) { vlx::time_helpers::test_clock::advance(s * 1000000); }

  boost::shared_ptr<vlx::vortel_data_mgr> dm_;
  std::shared_ptr<std::vector<std::string>> started_;
  boost::shared_ptr<const std::string> saved_agent_;
};

}  // namespace agent_world
