// The firmware-download operation handle and its generated base and manager,
// over a real operation manager, a data manager with the compound HOST
// manager and its management sub-host, and the loopback HTTP server.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "firmware_test_support.h"
#include "host_world.h"
#include "loopback_server.h"
#include "vlx_mgmt/bug_report/generated/bug_report.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/tests/record_test_support.h"
#include "vlx_mgmt_mzl/firmware/firmware_file_store.h"
#include "vlx_mgmt_mzl/generated/mzl_attributes.h"
#include "vlx_mgmt_mzl/host_download_firmware/generated/host_download_firmware_mgr_gen.h"
#include "vlx_mgmt_mzl/host_download_firmware/host_download_firmware_hnd.h"
#include "vlx_testing/capture_appender.h"
#include "vlx_testing/os_log_capture.h"
#include "vlx_testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace oa = vlx::object_attributes;
using host_test::str;
using mgmt_test::keys_of;
using vlx::managed_object_type;
using vlx::operation_status;
using vlx::operation_type;
using vlx_test::loopback_server;
using vlx_test::recorded_request;
using vlx_test::reply_text;
using vlx_test::scripted_reply;
using vlx::const_string_ptr_t;

// The download handle with its calls counted and, when asked, a host setter
// that fails.
class counted_hnd : public vlx::host_download_firmware_hnd {
 public:
  using host_download_firmware_hnd::host_download_firmware_hnd;
  // Counts the call, then lets the real handle answer, so the download still ends as usual. The
  // download test reads the count to show that a refresh while the transfer runs does not take the
  // result, and that two refreshes after its end take it once.
  vlx_error_t wait_for_result() override {
    ++waits;
    return host_download_firmware_hnd::wait_for_result();
  }
  vlx_error_code_t set_firmware_file_host(const_string_ptr_t v, vlx_error_t* e) override {
    // Fails before the base setter is reached, so the host field stays unset and the caller gets
    // code 7. With the flag off the call is passed on unchanged.
    if (fail_host_setter) return set_error(7, e);
    return host_download_firmware_hnd::set_firmware_file_host(std::move(v), e);
  }
  // Atomic because a started download has a worker thread beside the test's own.
  std::atomic<int> waits{0};
  bool fail_host_setter = false;
};

// The hand-written manager's part, as the product supplies it.
class test_mgr : public vlx::host_download_firmware_mgr_gen {
 public:
  using host_download_firmware_mgr_gen::host_download_firmware_mgr_gen;
  managed_object_type::enumeration get_mobj_type() override {
    return managed_object_type::HOST_DOWNLOAD_FIRMWARE;
  }
  vlx::sdk_product_type::enumeration get_sdk_type() override { return vlx::sdk_product_type::MZL; }
  // Downloads are made through create_operation here, so a record of any kind gets error 18 and an
  // empty pointer.
  vlx::op_hnd_base_ptr create_operation_from_bucket(vlx::mobj_bucket_ptr, const_string_ptr_t,
                                                    vlx_error_t& err) override {
    set_error(18, &err);
    return {};
  }
  // create_operation of the generated base gets its handles from this factory, which is why
  // create() can cast them back to counted_hnd. Called directly, it makes a handle that is neither
  // listed nor published.
  boost::shared_ptr<vlx::host_download_firmware_hnd> create_host_download_firmware_hnd(
      const_string_ptr_t uuid, boost::shared_ptr<vlx::host_hnd> host) override {
    return boost::make_shared<counted_hnd>(api_, std::move(uuid), std::move(host), data_mgr_);
  }
};

// Gives each test this agent's host, a test manager over its data manager and a firmware store in
// a temporary directory. The store and the loggers belong to the whole process, so SetUp points
// them at this test and TearDown lets them go again.
class download_hnd : public host_test::agent_host_test {
 protected:
  void SetUp() override {
    mzl_base_init_error_strings();
    // A fatal assertion in a helper leaves just the helper. The wrapper ends SetUp too, so the
    // data manager is not dereferenced below when the host did not come up.
    ASSERT_NO_FATAL_FAILURE(start_agent_host());
    // No mzl_api is given. The tests' downloads talk to the loopback server and manage with a null
    // one.
    mgr_ = boost::make_shared<test_mgr>(nullptr, *w_->dm);
    capture_ = std::make_shared<vlx_testing::capture_appender>();
    // The generated base and the handle log under separate names. Both feed one capture, so
    // errors() returns the lines of either in the order they were written.
    for (const char* name : {"host_download_firmware_hnd_gen", "host_download_firmware_hnd"}) {
      auto l = vlx::get_logger(name);
      l->removeAllAppenders();
      l->addAppender(capture_);
      loggers_.push_back(l);
    }
    // The store is one instance for the process: it is shut down first, so nothing held from an
    // earlier test is carried over to the new directory.
    vlx::firmware_file_store::instance()->shutdown();
    ASSERT_TRUE(vlx::firmware_file_store::set_firmware_directory(store_.str()));
    // The archive is kept as bytes, so a server reply can carry it and no test depends on the
    // scratch file.
    valid_ = firmware_test::archive_bytes((store_ / "scratch").string(), firmware_test::valid_entries());
  }
  void TearDown() override {
    // Users go before what they use: the handle, then the manager that made it, then the host, and
    // last the world with the data manager that mgr_ was constructed over.
    op_.reset();
    mgr_.reset();
    host_.reset();
    w_.reset();
    for (auto& l : loggers_) l->removeAllAppenders();
    vlx::firmware_file_store::instance()->shutdown();
    // Leaves the store off the temporary directory, which is removed together with the fixture.
    vlx::firmware_file_store::set_firmware_directory("/");
    vlx::firmware_file_store::instance()->shutdown();
  }
  void pass() { w_->dm->update_cache(); }
  boost::shared_ptr<counted_hnd> create(const std::string& uuid = "OP1") {
    auto op = boost::dynamic_pointer_cast<counted_hnd>(mgr_->create_operation(host_, str(uuid)));
    // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. A failed cast is reported here and the caller gets an empty pointer.
    EXPECT_TRUE(op);
    return op;
  }
  // The request of a download from the server.
  static void request(counted_hnd& op, int port, const std::string& path = "/fw/a.nzr") {
    // No error struct is passed, so the returned code is what tells whether a field was accepted.
    // This has to come before start(), which works with the fields set by then.
    EXPECT_EQ(op.set_firmware_file_host(str("127.0.0.1"), nullptr), 0u);
    EXPECT_EQ(op.set_firmware_file_path(str(path), nullptr), 0u);
    EXPECT_EQ(op.set_firmware_file_port(static_cast<std::uint32_t>(port), nullptr), 0u);
  }
  // Spins without a time limit. With a server that holds its reply, the reply must be released
  // before this is called, or the loop does not end.
  static void until_stopped(counted_hnd& op) {
    while (op.is_compound_or_sdk_op_running()) std::this_thread::yield();
  }
  std::vector<std::string> errors() const {
    return mgmt_test::logged_at(*capture_, log4cxx::Level::ERROR_INT);
  }

  boost::shared_ptr<test_mgr> mgr_;
  boost::shared_ptr<counted_hnd> op_;
  vlx_testing::temp_dir store_{"vlx_fw_hnd_store_"};
  std::string valid_;
  std::shared_ptr<vlx_testing::capture_appender> capture_;
  // Kept so that TearDown can take the capture off the same loggers that SetUp put it on.
  std::vector<vlx::vlx_logger> loggers_;
};

TEST_F(download_hnd, manager_creates_registers_and_looks_up) {
  // A null host gives an empty pointer and lists nothing. The exception of the handle's
  // constructor does not come out of the manager.
  EXPECT_FALSE(mgr_->create_operation(nullptr, str("NOHOST")));
  EXPECT_TRUE(mgr_->get_handles().empty());
  EXPECT_FALSE(mgr_->get_cached_data("NEVER"));

  // The factory alone neither lists nor publishes. create_operation adds both, as the size of 1
  // and the record of "OP1" below show.
  auto direct = mgr_->create_host_download_firmware_hnd(str("DIRECT"), host_);
  EXPECT_FALSE(direct->get_cached_data()) << "nothing published before init";
  EXPECT_TRUE(mgr_->get_handles().empty());

  op_ = create();
  EXPECT_EQ(mgr_->get_handles().size(), 1u);
  auto r = mgr_->get_cached_private_data("OP1");
  ASSERT_TRUE(r);
  // Shared pointers compare by address, so this asks for the very record the handle published, not
  // an equal copy.
  EXPECT_EQ(r, op_->get_cached_data());
  EXPECT_EQ(r->get_mobj_type(), managed_object_type::HOST_DOWNLOAD_FIRMWARE);
  EXPECT_EQ(static_cast<std::uint32_t>(r->get_type_value()), 32768u);
  ASSERT_TRUE(r->has_op_parent_obj());
  // The parent is the uuid of the host handed to create_operation, which is "U" in this fixture.
  EXPECT_EQ(*r->get_op_parent_obj(), "U");
  EXPECT_EQ(mgr_->get_cached_data("OP1"), r);
  EXPECT_EQ(mgr_->get_generic_cached_data("OP1"), r);
  EXPECT_FALSE(op_->get_backing_handle());
  EXPECT_FALSE(op_->rescan_required());

  op_->set_firmware_file_port(8080, nullptr);
  // The setter changes the handle; the refresh carries the port into the published record. Without
  // it the record kept below would lack 8080.
  op_->update_data_cache(false);
  auto last = op_->get_cached_data();
  vlx::op_hnd_base_ptr as_op = op_;
  // The call takes a reference to a base pointer, so a copy is passed and op_ goes on holding the
  // handle.
  mgr_->destroy_operation(as_op);
  EXPECT_TRUE(mgr_->get_handles().empty());
  // Retiring removes the handle from the list but not its last record: the uuid still resolves to
  // the same object, port included.
  EXPECT_EQ(mgr_->get_cached_data("OP1"), last) << "the finished record answers";
  EXPECT_EQ(mgr_->get_cached_private_data("OP1")->get_firmware_file_port(), 8080u);
}

TEST_F(download_hnd, refreshes_signal_changes_of_the_stored_fields) {
  // Made by the factory instead of create(), because create() returns a handle that is already
  // initialised. The listener has to be in place before init() to show that the first refresh
  // signals nothing.
  op_ = boost::dynamic_pointer_cast<counted_hnd>(mgr_->create_host_download_firmware_hnd(str("OP1"), host_));
  ASSERT_TRUE(op_);
  std::vector<std::pair<std::vector<std::uint16_t>, std::vector<std::uint16_t>>> changes;
  op_->register_changes([&](managed_object_type::enumeration t, const std::string& uuid,
                            const vlx::attribute_bitset& c, const vlx::attribute_bitset& r) {
    EXPECT_EQ(t, managed_object_type::HOST_DOWNLOAD_FIRMWARE);
    EXPECT_EQ(uuid, "OP1");
    // The bit sets are turned into key lists, so a check names the exact fields: first the changed
    // ones, second the removed ones.
    changes.push_back({keys_of(c), keys_of(r)});
  });
  op_->init();
  ASSERT_TRUE(op_->get_cached_data());
  EXPECT_TRUE(changes.empty()) << "the first refresh is silent";
  // A refresh compares with the record published before. Equal content gives no signal at all, not
  // one with empty sets.
  op_->update_data_cache(false);
  EXPECT_TRUE(changes.empty()) << "nothing changed";

  const std::uint16_t port = oa::host_download_firmware_firmware_file_port.key;
  op_->set_firmware_file_port(8080, nullptr);
  op_->update_data_cache(false);
  ASSERT_EQ(changes.size(), 1u);
  // Only the port differs from the record before, so one signal comes with that single key among
  // the changed fields and none among the removed.
  EXPECT_EQ(changes[0].first, std::vector<std::uint16_t>{port});
  EXPECT_TRUE(changes[0].second.empty());

  // Clearing drops the presence flag, and the refresh reports the key as removed, not as changed.
  // The handle's getter still answers the old 8080, so a caller has to ask has_firmware_file_port
  // before it trusts the number.
  op_->clear_firmware_file_port();
  op_->update_data_cache(false);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[1].first.empty());
  EXPECT_EQ(changes[1].second, std::vector<std::uint16_t>{port});
  EXPECT_FALSE(op_->has_firmware_file_port());
  EXPECT_EQ(op_->get_firmware_file_port(), 8080u);
  EXPECT_FALSE(op_->get_cached_data()->has_firmware_file_port());

  // Static fields reach the record only on the first refresh.
  op_->op_hnd_base_gen::set_suppress_alerts(1);
  // The count stays at 2 and the record stays without the field: a static field set after init()
  // is neither signalled nor published by a later refresh.
  op_->update_data_cache(false);
  EXPECT_EQ(changes.size(), 2u);
  EXPECT_FALSE(op_->get_cached_data()->has_suppress_alerts());
}

TEST_F(download_hnd, settable_fields_and_modification) {
  op_ = create();
  auto rec = boost::make_shared<vlx::host_download_firmware_priv>();
  rec->set_firmware_file_host(str("fw.local"));
  rec->set_firmware_file_path(str("/fw/a.nzr"));
  rec->set_firmware_file_port(8080);
  vlx_error_t err{};
  // modify_object casts the record to this operation's own type and applies the fields it holds,
  // so one call sets all three.
  EXPECT_EQ(op_->modify_object(rec, err), 0u);
  EXPECT_EQ(*op_->get_firmware_file_host(), "fw.local");
  EXPECT_EQ(op_->get_firmware_file_port(), 8080u);

  auto fresh = create("OP2");
  fresh->fail_host_setter = true;
  // The host is applied first. Its failure ends the sequence and its code 7 is returned as it
  // came, so the path and the port of the same record stay unset.
  EXPECT_EQ(fresh->apply_all_settable_fields(rec.get(), err), 7u);
  EXPECT_FALSE(fresh->has_firmware_file_host());
  EXPECT_FALSE(fresh->has_firmware_file_path()) << "later fields are not applied";
  EXPECT_FALSE(fresh->has_firmware_file_port());
  ASSERT_EQ(errors().size(), 1u);
  // Position 0 makes this a check of the beginning; the text after "Result: " is left open.
  EXPECT_EQ(errors()[0].rfind("Failed to set_firmware_file_host. Result: ", 0), 0u) << errors()[0];

  // errors() returns everything captured since the last clear, so the line of the failed setter
  // has to go before the cast errors are compared as a whole list.
  capture_->clear();
  auto other = boost::make_shared<vlx::bug_report_priv>();
  EXPECT_EQ(op_->modify_object(other, err), 11u);
  // A null record fails the same cast as a record of another kind, so it gets the same code 11 and
  // the same line.
  EXPECT_EQ(op_->modify_object(vlx::mobj_bucket_ptr(), err), 11u);
  EXPECT_EQ(errors(), (std::vector<std::string>{
                          "Unable to cast mobj_bucket to a host_download_firmware_priv",
                          "Unable to cast mobj_bucket to a host_download_firmware_priv"}));

  auto empty = boost::make_shared<vlx::host_download_firmware_priv>();
  // The error is filled with 5 beforehand to show that a call with nothing to apply resets it. The
  // host setter of fresh would still fail, so the answer 0 also shows that the setter of an absent
  // field is not called.
  set_error(5, &err);
  EXPECT_EQ(fresh->apply_all_settable_fields(empty.get(), err), 0u);
  EXPECT_EQ(err.code, 0u);
}

TEST_F(download_hnd, progress_mirrors_into_the_host_low_byte) {
  op_ = create();
  // 300 is 256 + 44. The operation keeps the full 300, while the host's field takes the low byte
  // and shows 44.
  op_->set_progress_percent(300);
  EXPECT_EQ(op_->op_hnd_base_gen::get_progress_percent(), 300u);
  auto h = host_record();
  ASSERT_TRUE(h->has_current_command_progress());
  EXPECT_EQ(h->get_current_command_progress(), 44);
}

TEST_F(download_hnd, construction_without_a_host_is_refused) {
  // The handle cannot exist without a host, so the constructor throws instead of leaving a
  // half-made object.
  EXPECT_THROW(counted_hnd(nullptr, str("X"), nullptr, *w_->dm), std::invalid_argument);
}

// A download through the operation: running from the start, progress 0 until
// the result and 100 after, the result taken once, phase and the host's
// current command gone once the result is published.
TEST_F(download_hnd, download_runs_and_publishes_its_result_once) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler blocks until the test releases it, so the checks on a running download cannot race
  // with its end. The promise and the future are declared before the server and so outlive it.
  loopback_server server([&](const recorded_request&) {
    released.wait();
    return scripted_reply{reply_text(200, valid_)};
  });
  op_ = create();
  request(*op_, server.port());
  const vlx_error_t started = op_->start();
  // Code 0 says that the download was launched. Its outcome comes later, through the published
  // record.
  EXPECT_EQ(started.code, 0u);
  EXPECT_TRUE(op_->is_compound_or_sdk_op_running());
  vlx_error_t err{};
  EXPECT_EQ(op_->get_compound_or_sdk_op_progress_percent(err), 0u);
  auto h = host_record();
  ASSERT_TRUE(h->has_current_command());
  EXPECT_EQ(h->get_current_command(), operation_type::DOWNLOAD_FIRMWARE_FILE);

  // A second start while the transfer is held changes nothing.
  const auto before = op_->get_timestamp_start();
  // A start during a run is answered with 32, and the start time stays that of the first one.
  EXPECT_EQ(op_->start().code, 32u);
  EXPECT_EQ(op_->get_timestamp_start(), before);
  op_->update_data_cache(false);
  EXPECT_EQ(op_->get_cached_data()->get_status(), operation_status::RUNNING);
  EXPECT_EQ(op_->get_cached_data()->get_progress_percent(), 0u);
  // Refreshing a running download publishes its status but does not ask for the result, which
  // would mean waiting for the held server.
  EXPECT_EQ(op_->waits, 0);

  // Has to come before until_stopped, because the worker cannot end while the server holds the
  // reply.
  release.set_value();
  until_stopped(*op_);
  EXPECT_EQ(op_->get_compound_or_sdk_op_progress_percent(err), 100u);
  op_->update_data_cache(false);
  // The second refresh is deliberate: the first takes and publishes the result, and this one must
  // not take it again.
  op_->update_data_cache(false);
  EXPECT_EQ(op_->waits, 1);
  auto r = op_->get_cached_data();
  ASSERT_TRUE(r->has_result_code());
  EXPECT_EQ(r->get_result_code(), 0u);
  // Success publishes the code without a message; the failed download below has both.
  EXPECT_FALSE(r->has_result_msg());
  EXPECT_FALSE(r->has_phase());
  EXPECT_EQ(r->get_progress_percent(), 100u);
  EXPECT_FALSE(host_record()->has_current_command());
  std::string path;
  // The name is the last part of the requested path, and the store finds the finished file under
  // it.
  EXPECT_TRUE(vlx::firmware_file_store::instance()->get_file_path("a.nzr", path));
}

TEST_F(download_hnd, failed_download_publishes_code_and_message) {
  loopback_server server([&](const recorded_request&) { return scripted_reply{reply_text(404, "x")}; });
  op_ = create();
  request(*op_, server.port());
  op_->start();
  until_stopped(*op_);
  op_->update_data_cache(false);
  auto r = op_->get_cached_data();
  ASSERT_TRUE(r->has_result_code());
  // The HTTP status does not reach the record: a 404 becomes the general code 7, and the message
  // is the text of that code.
  EXPECT_EQ(r->get_result_code(), 7u);
  ASSERT_TRUE(r->has_result_msg());
  EXPECT_EQ(*r->get_result_msg(), "Generic failure.");
}

TEST_F(download_hnd, wait_without_a_start_answers_internal_failure) {
  op_ = create();
  // With no worker to wait for, the call returns 11 at once instead of blocking.
  EXPECT_EQ(op_->wait_for_compound_or_sdk_op_result().code, 11u);
}

// The last outside reference goes while the worker runs: the worker keeps
// the handle until its end, and the handle then goes cleanly.
TEST_F(download_hnd, dropping_the_last_reference_while_running) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  loopback_server server([&](const recorded_request&) {
    released.wait();
    return scripted_reply{reply_text(200, valid_)};
  });
  // A local pointer instead of op_, since the fixture's member would be one more reference and
  // keep the handle alive.
  auto op = create();
  request(*op, server.port());
  op->start();
  // The weak pointer watches without owning. as_op is the last strong reference of the test, and
  // destroy_operation has to empty it, or the loop at the end would not finish.
  boost::weak_ptr<counted_hnd> watch = op;
  vlx::op_hnd_base_ptr as_op = op;
  op.reset();
  mgr_->destroy_operation(as_op);
  // The server is still holding the reply, so the worker cannot have ended and this check does not
  // depend on timing.
  EXPECT_FALSE(watch.expired()) << "the worker holds it";
  release.set_value();
  while (!watch.expired()) std::this_thread::yield();
  // Retiring the operation did not cancel the transfer: the archive still reached its final name.
  EXPECT_TRUE(fs::exists(store_ / "a.nzr"));
}

}  // namespace
