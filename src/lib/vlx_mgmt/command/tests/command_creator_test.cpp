// Commands run as operations and as field updates, through the command
// manager of a real data manager: a service-log operation manager over a
// test operation handle whose record the test scripts, dependent managers
// that count their refreshes, and host objects whose field update a test
// scripts. The management schema gives the mirrored fields and the output
// parameter.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "vlx_mgmt/bug_report/generated/bug_report.h"
#include "vlx_mgmt/command/bucket_copier.h"
#include "vlx_mgmt/command/command_mgr.h"
#include "vlx_mgmt/command/op_command_creator.h"
#include "vlx_mgmt/command/settable_command_creator.h"
#include "vlx_mgmt/common/attribute_table.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/generated/mgmt_attributes.h"
#include "vlx_mgmt/common/managed_object/mobj_registries.h"
#include "vlx_mgmt/common/mgmt_attribute_table_provider.h"
#include "vlx_mgmt/common/tests/data_mgr_test_support.h"
#include "vlx_testing/capture_appender.h"

namespace {

using dm_test::fake_disc_mgr;
using dm_test::fake_objects_api;
using dm_test::fake_obj_hnd;
using mobj_test::keys_of;
using mobj_test::str;
using vlx::command_priv;
using vlx::command_priv_ptr;
using vlx::managed_object_type;
using vlx::operation_status;
using vlx::operation_type;
using vlx::sdk_product_type;
namespace oa = vlx::object_attributes;

// The second constant is the first one cut at its question mark, which is the form a rewritten
// parameter text is expected to hold.
const char k_cookie_uri[] = "https://cm.example:8443/upload?vlx-cmgr-sid=0123abcd&failover_addresses=b";
const char k_bare_uri[] = "https://cm.example:8443/upload";

// Every line any logger writes during the whole run: no case may write the
// management server's session cookie.
class whole_run_log : public ::testing::Environment {
 public:
  void SetUp() override {
    capture_ = std::make_shared<vlx_testing::capture_appender>();
    // Hooking the root logger catches lines from loggers of every name, as long as they pass their
    // events up. The trace level keeps low-level lines from being dropped before they reach the
    // capture.
    log4cxx::Logger::getRootLogger()->addAppender(capture_);
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getTrace());
  }
  void TearDown() override {
    // Counting the lines keeps the check honest: an appender that captured nothing would otherwise
    // pass the loop without a single comparison.
    std::size_t lines = 0;
    for (const std::string& m : capture_->messages()) {
      ++lines;
      EXPECT_EQ(m.find("vlx-cmgr-sid"), std::string::npos) << m;
    }
    EXPECT_GT(lines, 0u) << "the capture saw the run";
    log4cxx::Logger::getRootLogger()->removeAppender(capture_);
    capture_.reset();  // before the logging library's own pools go at exit
  }
  static std::shared_ptr<vlx_testing::capture_appender> capture_;
};
std::shared_ptr<vlx_testing::capture_appender> whole_run_log::capture_;
// The initializer registers the environment before main runs the tests. The test framework takes
// ownership of the object, so nothing here deletes it.
const auto* const k_env = ::testing::AddGlobalTestEnvironment(new whole_run_log);

// A service-log operation whose work the test runs by hand: it runs from
// its start until the test ends it; its record holds every common field
// present in the handle, the target it was given and the output file name
// the test sets.
class test_op_hnd : public vlx::op_hnd_base {
 public:
  explicit test_op_hnd(vlx::const_string_ptr_t uuid)
      : op_hnd_base(std::move(uuid), managed_object_type::BUG_REPORT, false) {}

  vlx_error_t start_compound_or_sdk_op() override {
    vlx_error_t e{};
    running = true;
    return e;
  }
  vlx_error_t wait_for_compound_or_sdk_op_result() override {
    vlx_error_t e{};
    // Hands out the code the test scripted. The record refresh below is what asks for it, once the
    // status reads STOPPED.
    set_error(end_result, &e);
    return e;
  }
  bool is_compound_or_sdk_op_running() const override { return running; }
  std::uint32_t get_compound_or_sdk_op_progress_percent(vlx_error_t& err) const override {
    set_error(0, &err);
    return progress;
  }

  void init() override { update_data_cache(false); }
  void update_data_cache(bool) override {
    // A new record is built on each refresh instead of patching the old one. A field cleared in
    // the handle is therefore simply absent from the next record, and that absence is what later
    // shows up as a removal.
    refresh_cached_record(record_, [this] {
      auto r = boost::make_shared<vlx::bug_report_priv>();
      const operation_status::enumeration status = get_status();
      (void)get_progress_percent();
      // Collects the result once, on the first refresh that sees STOPPED. It has to run before the
      // fields are copied below, or this record would show a stopped operation without a result
      // code.
      if (status == operation_status::STOPPED && !has_result_code()) {
        const vlx_error_t result = wait_for_result();
        set_result_code(vlx_error_code_of(result));
      }
// Expanded once for each field listed in the included file. Only fields present in the handle are
// copied, so presence in the record matches presence in the handle. The qualified call picks the
// generated base's getter even if a class further down declares one of the same name.
#define VLX_OP_FIELD(name, value_type) \
  if (has_##name()) r->set_##name(op_hnd_base_gen::get_##name());
#include "vlx_mgmt/common/generated/op_fields.inc"
      // The target and the file name are not taken from the handle's common fields, so they are
      // added by hand and stay absent while their pointers are null.
      if (target_uri) r->set_target_uri(target_uri);
      if (out_filename) r->set_out_filename(out_filename);
      return r;
    });
  }
  vlx::mobj_bucket_ptr get_generic_cached_data() override { return read_cached_record(record_); }
  bool rescan_required() const override { return false; }
  void* get_backing_handle() const override { return nullptr; }
  // Exposes the number of connected change slots, so a test can see that finishing an operation
  // really disconnected it.
  std::size_t change_slots() const { return changes_signal_.num_slots(); }

  // The test's controls. Changing one does not touch the record already cached; the new value
  // shows only after the next update_data_cache, which the tests trigger through the command
  // manager's update pass.
  bool running = false;
  std::uint32_t progress = 0;
  vlx_error_code_t end_result = 0;
  vlx::const_string_ptr_t target_uri;
  vlx::const_string_ptr_t out_filename;

 private:
  boost::shared_ptr<vlx::bug_report_priv> record_;
};

// The service-log manager over test operations on host "host-1".
class test_op_mgr : public vlx::op_mgr_base {
 public:
  explicit test_op_mgr(const vlx::vortel_data_mgr& dm) : op_mgr_base(dm) {}
  managed_object_type::enumeration get_mobj_type() override { return managed_object_type::BUG_REPORT; }
  sdk_product_type::enumeration get_sdk_type() override { return sdk_product_type::MGMT; }
  vlx::op_hnd_base_ptr create_operation_from_bucket(vlx::mobj_bucket_ptr bucket,
                                                    vlx::const_string_ptr_t uuid,
                                                    vlx_error_t& err) override {
    // Counted before the scripted failure, so a count of 0 means the manager was never asked, not
    // that it refused.
    ++creates;
    // Keeps the bucket the creator made from the command, so a test can check which parameters
    // reached the operation.
    given = boost::dynamic_pointer_cast<vlx::bug_report_priv>(bucket);
    if (create_fails != 0) {
      set_error(create_fails, &err);
      return {};
    }
    auto op = boost::make_shared<test_op_hnd>(uuid);
    op->set_type(operation_type::CREATE_SYSTEM_LOG);
    if (given && given->has_target_uri()) op->target_uri = given->get_target_uri();
    // Presets run before the operation is registered and returned, so the first record the command
    // is filled from can already hold their values.
    for (const auto& set : presets) set(*op);
    update_handles_with_op(op, str("host-1"));
    last = op;
    return op;
  }
  vlx::mobj_bucket_ptr get_generic_cached_private_data(const std::string& uuid) override {
    vlx::hnd_base_ptr h = get_mobj_handle(uuid);
    // While the operation is live its handle supplies the record. After it has been retired the
    // handle is gone and the finished bucket answers for the same uuid.
    return h ? h->get_generic_cached_data() : get_finished_bucket(uuid);
  }
  vlx::mobj_bucket_ptr get_generic_cached_data(const std::string& uuid) override {
    return get_generic_cached_private_data(uuid);
  }

  int creates = 0;
  // Zero lets creation succeed; another value is returned as the error together with a null
  // operation.
  vlx_error_code_t create_fails = 0;
  boost::shared_ptr<vlx::bug_report_priv> given;
  boost::shared_ptr<test_op_hnd> last;
  std::vector<std::function<void(test_op_hnd&)>> presets;
};

// A manager that counts how it was refreshed.
class counting_mgr : public fake_disc_mgr {
 public:
  counting_mgr(vlx::ini_parser_ptr s, boost::shared_ptr<fake_objects_api> api,
               managed_object_type::enumeration type)
      : fake_disc_mgr(std::move(s), std::move(api), type) {}
  // The base class's forced update_cache goes through here as well. One forced refresh is thus
  // seen as forced {true} and discoveries 1, while a direct discovery gives discoveries 1 with
  // forced left empty. The tests use this to tell the two kinds of refresh apart.
  bool discover_objects() override {
    ++discoveries;
    return fake_disc_mgr::discover_objects();
  }
  std::vector<bool> forced;  // the force flag of every update_cache
  int discoveries = 0;
  void update_cache(bool force) override {
    forced.push_back(force);
    fake_disc_mgr::update_cache(force);
  }
};

// Each case calls build itself, because the cases need different managers and start functions.
// SetUp prepares only what is shared by the whole process: the attribute table, the bucket
// provider and the error texts.
class command_creators : public ::testing::Test {
 public:  // the failure table's arrangements reach in
  void SetUp() override {
    // The table is static, so whatever an earlier test left in it is dropped before this fixture
    // adds its own provider.
    vlx::attribute_table::finalize();
    vlx::attribute_table::providers_.push_back(boost::make_shared<vlx::mgmt_attribute_table_provider>());
    vlx::register_new_bucket_provider(sdk_product_type::MGMT, &vlx::new_mgmt_bucket);
    mgmt_init_error_strings();
    creator_log_ = std::make_unique<scoped_capture>("operation_command_creator");
    settable_log_ = std::make_unique<scoped_capture>("settable_command_creator");
  }
  void TearDown() override {
    // The blocked flag is static as well. Left set by a case that stopped early, it would keep
    // later cases from starting operations.
    vlx::op_hnd_base::set_blocked(false);
    // The data manager goes before the attribute table is finalized, so its managers and commands
    // are not torn down over an emptied table.
    dm_.reset();
    vlx::attribute_table::finalize();
  }

  // The data manager with the service-log manager (unless left out), the
  // host objects, and the dependants: HOST after a service log, ALERT_RULE
  // after a host field update.
  void build(bool with_op_mgr = true, bool discovery = false) {
    auto product = boost::make_shared<dm_test::fake_product>(
        sdk_product_type::MGMT, std::vector<sdk_product_type::enumeration>{},
        std::make_shared<std::vector<std::string>>());
    // The creators store each manager they make in the fixture, so the members point into the
    // current build. Pointers set on a manager by hand, such as scripted failures, must therefore
    // be set after build has returned.
    product->on_register_managers = [this, with_op_mgr](vlx::vortel_data_mgr& dm) {
      if (with_op_mgr) {
        dm.register_manager_creator(managed_object_type::BUG_REPORT, [this](const vlx::vortel_data_mgr& d) {
          ops_ = boost::make_shared<test_op_mgr>(d);
          return ops_;
        });
      }
      dm.register_manager_creator(managed_object_type::HOST, [this](const vlx::vortel_data_mgr& d) {
        hosts_ = boost::make_shared<counting_mgr>(d.get_update_interval_parser(), objects_,
                                                  managed_object_type::HOST);
        return hosts_;
      });
      dm.register_manager_creator(managed_object_type::ALERT_RULE, [this](const vlx::vortel_data_mgr& d) {
        rules_ = boost::make_shared<counting_mgr>(d.get_update_interval_parser(), rule_objects_,
                                                  managed_object_type::ALERT_RULE);
        return rules_;
      });
      // The two dependencies are registered in different ways, one for operations and one for
      // field updates. Giving them different dependants, HOST and ALERT_RULE, shows which of the
      // two a command followed.
      dm.register_operation_mobj_dependency(managed_object_type::BUG_REPORT, managed_object_type::HOST);
      dm.register_settable_mobj_dependency(managed_object_type::HOST, managed_object_type::ALERT_RULE);
    };
    product->on_register_start = [discovery](vlx::vortel_data_mgr& dm,
                                             boost::shared_ptr<vlx::command_mgr> cmds) {
      // The start functions are stored and run long after this hook returns, so they capture a
      // plain pointer to the data manager by value.
      vlx::vortel_data_mgr* d = &dm;
      cmds->register_start_cmd_fn(
          operation_type::CREATE_SYSTEM_LOG, managed_object_type::HOST,
          [d, discovery](command_priv_ptr c, vlx::mobj_changes_signal_t& s) {
            return discovery ? vlx::operation_command_creator::create_with_discovery(
                                   d, managed_object_type::BUG_REPORT, c, s)
                             : vlx::operation_command_creator::create_with_update(
                                   d, managed_object_type::BUG_REPORT, c, s);
          });
      // A command type whose operation type is held by a manager that runs
      // no operations.
      cmds->register_start_cmd_fn(operation_type::META, managed_object_type::HOST,
                                  [d](command_priv_ptr c, vlx::mobj_changes_signal_t& s) {
                                    return vlx::operation_command_creator::create_with_update(
                                        d, managed_object_type::HOST, c, s);
                                  });
      cmds->register_start_cmd_fn(operation_type::UPDATE_OBJ, managed_object_type::HOST,
                                  [d](command_priv_ptr c, vlx::mobj_changes_signal_t& s) {
                                    return vlx::settable_command_creator::create(d, c, s);
                                  });
    };
    // The hooks must be filled in before this point, since creating and initializing the data
    // manager below is what makes use of them.
    vlx::vortel_data_mgr::register_product(product);
    // The object has to exist before the forced refresh below, which discovers it and so gives the
    // manager a handle for "host-1".
    objects_->set_object("host-1", {});
    dm_ = std::make_unique<vlx::vortel_data_mgr>(nullptr, false, false);
    dm_->init();
    cmds_ = dm_->get_command_mgr();
    cmds_->register_mobj_changes(changes_.slot());
    hosts_->update_cache(true);
    // Forget the refresh just made by hand, so that the counters hold only what the commands
    // cause.
    hosts_->forced.clear();
    hosts_->discoveries = 0;
  }

  static command_priv_ptr command(const char* uuid, operation_type::enumeration type,
                                  const char* params = nullptr) {
    auto c = boost::make_shared<command_priv>();
    c->set_uuid(str(uuid));
    c->set_type(type);
    c->set_op_parent_obj_type(managed_object_type::HOST);
    c->set_op_parent_obj(str("host-1"));
    // A null pointer leaves the field absent, whereas "" sets a present but empty text. The two
    // are treated differently: commands without a text start normally, and an empty one is
    // refused.
    if (params) c->set_params(str(params));
    return c;
  }
  // The state shared by all failed commands: stopped, with an end time, marked latest, and
  // carrying both the code and its text.
  static void expect_failed(const command_priv& c, std::uint64_t code, const char* text) {
    EXPECT_EQ(c.get_status(), operation_status::STOPPED);
    EXPECT_TRUE(c.has_timestamp_end());
    EXPECT_EQ(c.get_is_latest(), 1);
    EXPECT_EQ(c.get_result_code(), code);
    // Guards the dereference below. The assertion returns from this helper only, so the calling
    // test goes on after a failure here.
    ASSERT_TRUE(c.get_result_msg());
    EXPECT_EQ(*c.get_result_msg(), text);
  }

  // One logger's lines for the life of the case.
  struct scoped_capture {
    explicit scoped_capture(const std::string& name)
        : logger(vlx::get_logger(name)), capture(std::make_shared<vlx_testing::capture_appender>()) {
      logger->addAppender(capture);
      logger->setLevel(log4cxx::Level::getTrace());
    }
    // Loggers are shared by name across the process, so the appender must be taken off again or it
    // would go on receiving lines from later cases.
    ~scoped_capture() { logger->removeAppender(capture); }
    std::vector<std::string> errors() const {
      std::vector<std::string> out;
      // Records pair a level with its text. The logger is open down to trace, so other levels are
      // filtered out here.
      for (const auto& r : capture->records())
        if (r.first == log4cxx::Level::ERROR_INT) out.push_back(r.second);
      return out;
    }
    vlx::vlx_logger logger;
    std::shared_ptr<vlx_testing::capture_appender> capture;
  };

  boost::shared_ptr<fake_objects_api> objects_ = boost::make_shared<fake_objects_api>();
  boost::shared_ptr<fake_objects_api> rule_objects_ = boost::make_shared<fake_objects_api>();
  std::unique_ptr<vlx::vortel_data_mgr> dm_;
  boost::shared_ptr<vlx::command_mgr> cmds_;
  boost::shared_ptr<test_op_mgr> ops_;
  boost::shared_ptr<counting_mgr> hosts_;
  boost::shared_ptr<counting_mgr> rules_;
  mobj_test::change_recorder changes_;
  std::unique_ptr<scoped_capture> creator_log_;
  std::unique_ptr<scoped_capture> settable_log_;
};

// ---------------------------------------------------------------- operations

TEST_F(command_creators, the_first_start_copies_every_mirrored_field_of_the_operation) {
  build();
  // Fills optional fields that a plain test operation would leave empty, so the comparison below
  // has values to work on. Others, such as the type, are set by the manager itself.
  ops_->presets.push_back([](test_op_hnd& op) {
    op.set_batch_uuid(str("batch-9"));
    op.set_origin_cm(str("cm-2"));
    op.set_source(str("console"));
    op.set_sub_operations_executed(str("32"));
    op.set_suppress_alerts(1);
    op.set_timestamp_user_initiated(1234);
    op.set_vme_task_id(str("task-5"));
    op.set_progress_percent(7);
    op.set_op_parent_obj_type(managed_object_type::HOST);
  });
  auto cmd = command("cmd-1", operation_type::CREATE_SYSTEM_LOG);
  ASSERT_TRUE(cmds_->start_command(cmd));
  ASSERT_EQ(ops_->creates, 1);
  auto record = ops_->last->get_generic_cached_data();
  ASSERT_TRUE(record);
  auto attrs = vlx::attribute_table::get_attributes_for_objtype(managed_object_type::BUG_REPORT);
  int mirrored = 0;
  // Walks the schema instead of a hand-written list, so a field that gains a command counterpart
  // is compared without a change to this loop.
  for (const vlx::attribute_type* a : *attrs) {
    if (!vlx::bucket_copier::has_command_counterpart(a)) continue;
    SCOPED_TRACE(a->name);
    if (!record->has_val(a->key)) continue;
    ++mirrored;
    // The command stores the value under its own key, not under the operation's, so each side is
    // read with a different key.
    const std::uint16_t k = a->command_attribute->key;
    ASSERT_TRUE(cmd->has_val(k));
    // The typed getter has to match the storage type, and strings are compared by content because
    // the getters return pointers.
    switch (a->storage_type) {
      case vlx::ATTR_STORAGE_STRING:
        EXPECT_EQ(*cmd->get_string_val(k), *record->get_string_val(a->key));
        break;
      case vlx::ATTR_STORAGE_UINT8:
        EXPECT_EQ(cmd->get_uint8_val(k), record->get_uint8_val(a->key));
        break;
      case vlx::ATTR_STORAGE_UINT32:
        EXPECT_EQ(cmd->get_uint32_val(k), record->get_uint32_val(a->key));
        break;
      default:
        EXPECT_EQ(cmd->get_uint64_val(k), record->get_uint64_val(a->key));
    }
  }
  // All but the result fields and the end time, which a running operation
  // does not have yet.
  EXPECT_EQ(mirrored, 15);
  EXPECT_EQ(cmd->get_status(), operation_status::RUNNING);
  EXPECT_EQ(*cmd->get_op_parent_obj(), "host-1");
  EXPECT_EQ(*cmd->get_batch_uuid(), "batch-9");
  // The start's own changes were announced for the command.
  ASSERT_FALSE(changes_.events.empty());
  EXPECT_EQ(changes_.events[0].type, managed_object_type::COMMAND);
  EXPECT_EQ(changes_.events[0].uuid, "cmd-1");
}

TEST_F(command_creators, an_output_parameter_rewrites_params_and_a_lost_field_is_cleared) {
  build();
  // A text is a list of key:value entries separated by commas. The value may itself hold colons,
  // as this address does.
  const std::string params = std::string("2109:") + k_cookie_uri;
  auto cmd = command("cmd-2", operation_type::CREATE_SYSTEM_LOG, params.c_str());
  ASSERT_TRUE(cmds_->start_command(cmd));
  // The operation got the target whole, from the original text.
  ASSERT_TRUE(ops_->given);
  EXPECT_EQ(*ops_->given->get_target_uri(), k_cookie_uri);
  // Starting alone leaves the text as it was, query included, because no output parameter has
  // changed yet.
  EXPECT_EQ(*cmd->get_params(), params);

  changes_.events.clear();
  // Both values reach the record only when the update pass below refreshes the operation.
  ops_->last->out_filename = str("vlx-systemlog_20270101T000000.tar.bz2");
  ops_->last->set_phase(str("Generating system log"));
  cmds_->update_cache(false);
  ASSERT_EQ(changes_.events.size(), 1u);
  const auto& ev = changes_.events[0];
  // One refresh gives one event, even with two changes. The file name has no key of its own in the
  // command's event; it appears as a change of the parameter text, which now carries it.
  EXPECT_EQ(ev.changed, (std::vector<std::uint32_t>{oa::command_params.key, oa::command_phase.key}));
  const std::string rewritten = *cmd->get_params();
  EXPECT_NE(rewritten.find("411:vlx-systemlog_20270101T000000.tar.bz2"), std::string::npos) << rewritten;
  EXPECT_NE(rewritten.find(std::string("2109:") + k_bare_uri), std::string::npos) << rewritten;
  EXPECT_EQ(rewritten.find("vlx-cmgr-sid"), std::string::npos) << "the cookie stays out of params";
  EXPECT_EQ(*cmd->get_phase(), "Generating system log");

  // A field the operation no longer has is cleared in the command.
  changes_.events.clear();
  // The next record is built without a phase, so the operation reports it as removed and the
  // command drops it instead of keeping the old text.
  ops_->last->clear_phase();
  cmds_->update_cache(false);
  ASSERT_EQ(changes_.events.size(), 1u);
  EXPECT_TRUE(changes_.events[0].changed.empty());
  EXPECT_EQ(changes_.events[0].removed, std::vector<std::uint32_t>{oa::command_phase.key});
  EXPECT_FALSE(cmd->has_phase());
}

// Dependent managers are refreshed when the command has stopped: forced
// for commands made to update, discovered anew for those made to discover.
TEST_F(command_creators, a_stopped_operation_refreshes_its_dependants_and_finish_retires_it) {
  for (bool discovery : {false, true}) {
    SCOPED_TRACE(discovery ? "discovery" : "update");
    build(true, discovery);
    auto cmd = command("cmd-3", operation_type::CREATE_SYSTEM_LOG);
    ASSERT_TRUE(cmds_->start_command(cmd));
    // This extra reference keeps the operation alive after the manager has let go of it, so its
    // slots can still be counted at the end.
    auto op = ops_->last;
    cmds_->update_cache(false);
    EXPECT_TRUE(hosts_->forced.empty()) << "nothing refreshed while it runs";
    EXPECT_EQ(hosts_->discoveries, 0);

    // The next refresh sees a stopped operation, fetches end_result, here 0, and passes status,
    // result and end time on to the command.
    op->progress = 100;
    op->running = false;
    // This pass both stops the command and refreshes the dependants. The operation stays
    // registered and connected until the pass after it.
    cmds_->update_cache(false);
    EXPECT_EQ(cmd->get_status(), operation_status::STOPPED);
    EXPECT_TRUE(cmd->has_timestamp_end());
    EXPECT_EQ(cmd->get_result_code(), 0u);
    EXPECT_EQ(cmd->get_progress_percent(), 100u);
    if (discovery) {
      EXPECT_TRUE(hosts_->forced.empty());
      EXPECT_EQ(hosts_->discoveries, 1);
    } else {
      EXPECT_EQ(hosts_->forced, std::vector<bool>{true});
      EXPECT_EQ(hosts_->discoveries, 1) << "the forced update discovers once";
    }

    // The next pass finishes it: disconnected and retired, its record kept.
    EXPECT_EQ(op->change_slots(), 2u);  // the creator's slot and the pass-through
    EXPECT_TRUE(ops_->get_mobj_handle("cmd-3"));
    cmds_->update_cache(false);
    // Both slots are gone, so a later refresh of the retired operation can no longer write into
    // the command.
    EXPECT_EQ(op->change_slots(), 0u);
    EXPECT_FALSE(ops_->get_mobj_handle("cmd-3"));
    EXPECT_TRUE(ops_->get_finished_bucket("cmd-3"));
    EXPECT_FALSE(cmds_->has_running_commands());
    // The finished command can still be looked up, and it is the very object the test started, not
    // a copy.
    EXPECT_EQ(cmds_->get_generic_cached_private_data("cmd-3"), cmd);
    dm_.reset();
  }
}

TEST_F(command_creators, a_malformed_parameter_text_fails_the_command_before_anything_is_made) {
  build();
  // The first three texts start with a valid entry and fail in the second: no colon, then key
  // 9999, then a negative number. A reader that acted on entries as it went would already have
  // made an operation. The last text is present but empty.
  const std::vector<std::string> texts = {"2109:file:///tmp/x,411", "2109:file:///tmp/x,9999:y",
                                          "2109:file:///tmp/x,402:-1", ""};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    creator_log_->capture->clear();
    auto cmd = command("cmd-bad", operation_type::CREATE_SYSTEM_LOG, text.c_str());
    // The start is accepted even for a bad text; the refusal is found only in the command itself.
    ASSERT_TRUE(cmds_->start_command(cmd));
    EXPECT_EQ(ops_->creates, 0);
    expect_failed(*cmd, 36, "Invalid input.");
    const auto errors = creator_log_->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("cmd-bad"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].find("file:"), std::string::npos) << "no value is logged: " << errors[0];
  }
  // The capture is cleared in each round, so this line belongs to the last text, the empty one. It
  // has no key to name, so its first entry, number 0, is reported as malformed.
  EXPECT_NE(creator_log_->errors()[0].find("entry 0 is malformed"), std::string::npos);
}

TEST_F(command_creators, the_refused_entry_is_named_by_its_key) {
  build();
  // Entries are counted from zero: the target is entry 0 and the bad number entry 1. Putting the
  // cookie address in front also lets the whole-run capture notice if the refusal logged the text.
  auto cmd = command("cmd-key", operation_type::CREATE_SYSTEM_LOG,
                     (std::string("2109:") + k_cookie_uri + ",402:-1").c_str());
  ASSERT_TRUE(cmds_->start_command(cmd));
  const auto errors = creator_log_->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("entry 1 (key 402)"), std::string::npos) << errors[0];
  EXPECT_EQ(ops_->creates, 0);
}

// ---------------------------------------------------------------- failures

TEST_F(command_creators, every_failure_ends_the_command_stopped_with_its_code_and_text) {
  struct failure_case {
    const char* name;
    // Gets the fixture as an argument, so the table's functions need no captures and each can
    // build its own setup.
    std::function<void(command_creators&)> arrange;
    operation_type::enumeration type;
    bool clear_parent;
    const char* target;
    std::uint64_t code;
    const char* text;
  };
  const std::vector<failure_case> cases = {
      {"no operation manager", [](command_creators& t) { t.build(false); },
       operation_type::CREATE_SYSTEM_LOG, false, "host-1", 11, "Internal failure."},
      {"a manager that runs no operations", [](command_creators& t) { t.build(); }, operation_type::META,
       false, "host-1", 11, "Internal failure."},
      {"the manager makes no operation",
       [](command_creators& t) {
         // The build comes first because it creates the manager that the next line scripts.
         t.build();
         t.ops_->create_fails = 85;
       },
       operation_type::CREATE_SYSTEM_LOG, false, "host-1", 85, "Object not found."},
      {"operations are blocked",
       [](command_creators& t) {
         t.build();
         vlx::op_hnd_base::set_blocked(true);
       },
       operation_type::CREATE_SYSTEM_LOG, false, "host-1", 90000,
       "Operation not started - agent was blocking new operations."},
      {"settable without op_parent_obj", [](command_creators& t) { t.build(); }, operation_type::UPDATE_OBJ,
       true, "host-1", 36, "Invalid input."},
      {"settable on an unknown uuid", [](command_creators& t) { t.build(); }, operation_type::UPDATE_OBJ,
       false, "host-9", 85, "Object not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs before the log and the events are cleared, so only what the command itself causes is
    // counted below.
    c.arrange(*this);
    creator_log_->capture->clear();
    changes_.events.clear();
    auto cmd = command("cmd-f", c.type);
    cmd->set_op_parent_obj(str(c.target));
    if (c.clear_parent) cmd->clear_op_parent_obj();
    ASSERT_TRUE(cmds_->start_command(cmd));
    expect_failed(*cmd, c.code, c.text);
    // A failure is announced in a single notification, sent by the first start call.
    ASSERT_EQ(changes_.events.size(), 1u);
    EXPECT_EQ(changes_.events[0].uuid, "cmd-f");
    // The next pass only finishes it.
    cmds_->update_cache(false);
    EXPECT_FALSE(cmds_->has_running_commands());
    // Of the cases in this table, this is the one where an operation was made and registered
    // before the failure. It therefore has something to clean up: the handle, the slots and the
    // finished record.
    if (c.code == 90000) {
      EXPECT_EQ(creator_log_->errors(),
                std::vector<std::string>{"Failed to start BUG_REPORT command; result=90000"});
      // Retired at once, before the create returned.
      EXPECT_FALSE(ops_->get_mobj_handle("cmd-f"));
      EXPECT_TRUE(ops_->get_finished_bucket("cmd-f"));
      EXPECT_EQ(ops_->last->change_slots(), 0u);
    }
    // TearDown runs once, after the whole table, so the flag has to be lowered here or the
    // settings of one case would leak into the next.
    vlx::op_hnd_base::set_blocked(false);
    dm_.reset();
  }
}

// ---------------------------------------------------------------- field updates

TEST_F(command_creators, a_field_update_is_applied_at_once_and_refreshes_the_dependants) {
  build();
  // Key 26 is the host name here, as the check on the bucket passed to the handle shows.
  auto cmd = command("cmd-set", operation_type::UPDATE_OBJ, "26:new-name");
  ASSERT_TRUE(cmds_->start_command(cmd));
  auto handle = boost::dynamic_pointer_cast<fake_obj_hnd>(hosts_->get_mobj_handle("host-1"));
  ASSERT_TRUE(handle);
  // The count is already 1 with no update pass run since the start, which shows that the change
  // was made during the start itself.
  ASSERT_EQ(handle->modifies, 1);
  ASSERT_TRUE(handle->last_modify->has_val(oa::host_hostname.key));
  EXPECT_EQ(*handle->last_modify->get_string_val(oa::host_hostname.key), "new-name");
  // Exactly one refresh, and a forced one.
  EXPECT_EQ(rules_->forced, std::vector<bool>{true});

  EXPECT_EQ(cmd->get_status(), operation_status::STOPPED);
  EXPECT_EQ(cmd->get_result_code(), 0u);
  EXPECT_EQ(cmd->get_progress_percent(), 100u);
  EXPECT_TRUE(cmd->has_timestamp_start());
  ASSERT_EQ(changes_.events.size(), 1u);
  // The command does have a start time, but it was set while the pair was being created, before
  // the start call whose changes are listed here.
  for (std::uint32_t k : changes_.events[0].changed) EXPECT_NE(k, oa::command_timestamp_start.key);
  cmds_->update_cache(false);
  EXPECT_FALSE(cmds_->has_running_commands());
}

TEST_F(command_creators, a_refused_field_update_or_text_leaves_the_dependants_alone) {
  build();
  // The handle is fetched before any command runs, so the test can script the result of the modify
  // call that the command will make on it.
  auto handle = boost::dynamic_pointer_cast<fake_obj_hnd>(hosts_->get_mobj_handle("host-1"));
  ASSERT_TRUE(handle);

  handle->modify_result = 18;
  auto refused = command("cmd-no", operation_type::UPDATE_OBJ, "26:x");
  ASSERT_TRUE(cmds_->start_command(refused));
  // The handle's own code comes through unchanged, and the message is the text belonging to that
  // code.
  expect_failed(*refused, 18, "This capability is not currently implemented.");
  EXPECT_EQ(settable_log_->errors(),
            std::vector<std::string>{"failed to set field(s) on object: HOST, uuid: host-1"});
  EXPECT_TRUE(rules_->forced.empty());

  // A text the reader refuses applies nothing at all.
  handle->modify_result = 0;
  // Drops the line logged for the first command, so the count below covers only the second.
  settable_log_->capture->clear();
  // The first entry is valid and the second has no colon, so a partial application would show up
  // as another modify call.
  auto bad = command("cmd-bad-set", operation_type::UPDATE_OBJ, "26:x,27");
  ASSERT_TRUE(cmds_->start_command(bad));
  expect_failed(*bad, 36, "Invalid input.");
  // Still the 1 from the first command: the refused text never reached the handle, although the
  // handle would now have accepted an update.
  EXPECT_EQ(handle->modifies, 1);
  ASSERT_EQ(settable_log_->errors().size(), 1u);
  EXPECT_NE(settable_log_->errors()[0].find("cmd-bad-set"), std::string::npos);
  EXPECT_TRUE(rules_->forced.empty());
}

}  // namespace
