// The acting methods of the provider core over the landed managers and the
// scripted device API: what each argument makes the format set, the
// refusals and missing managers a served card cannot be made to show, the
// code a refused attach logs, a busy module, and where every operation ends
// up in its manager.
#include <gtest/gtest.h>

#include <log4cxx/logger.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "context.h"
#include "model_fixture.h"
#include "nbm_manager_support.h"
#include "vlx_mgmt/common/tests/data_mgr_test_support.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"
#include "vlx_mgmt_mzl/nbm_attach/nbm_attach_mgr.h"
#include "vlx_mgmt_mzl/nbm_detach/nbm_detach_mgr.h"
#include "vlx_mgmt_mzl/nbm_format/nbm_format_mgr.h"
#include "vlx_smis/agent/cim_agent_mgr.h"
#include "vlx_smis/core/vlx_provider.h"
#include "vlx_smis/model/quillon.h"

namespace {

using namespace cimple;
using vlx::managed_object_type;

// Answers each format lookup with the fixture's full format, whatever handle is passed, so this
// path never asks the scripted device. The other methods the tests call on the core are
// vlx_provider's own.
class table_core : public cimple::vlx_provider {
 public:
  boost::shared_ptr<vlx::nbm_format> get_format_info(
      const boost::shared_ptr<vlx::nbm_hnd>&) const override {
    return model_test::full_format();
  }
};

// The core over a data manager with the landed flash-module, attach, detach
// and format managers on the scripted API: module m1 (uuid SN-A) is cached
// as vxc0; vxc9 is a cached module the flash-module manager does not hold.
class MethodsTable : public nbm_mgr_test::module_fixture {
 protected:
  // The scope takes the addresses of broker_ and context_, which are declared before it. Members
  // are built in declaration order and destroyed in reverse, so both outlive the scope; keep
  // scope_ below them.
  MethodsTable() : scope_(&broker_, &context_) {}

  // Builds the fixture in dependency order: the product with its manager creators and the API
  // script first, then the data manager, then the module discovery, and last the core's own
  // references. The log and the format counter are reset at the end, so a test counts only what
  // its own calls cause.
  void SetUp() override {
    module_fixture::SetUp();
    vlx::vlx_logger l = vlx::get_logger("vlx-smis");
    l->removeAllAppenders();
    l->addAppender(capture_);
    // Successful operations are logged at DEBUG, and several tests expect exactly one such line.
    // At a higher level those lines would not reach the capture and the counts would be 0.
    l->setLevel(log4cxx::Level::getDebug());
    loggers_.push_back(l);
    auto product = boost::make_shared<dm_test::fake_product>(
        vlx::sdk_product_type::MZL, std::vector<vlx::sdk_product_type::enumeration>{},
        std::make_shared<std::vector<std::string>>());
    // The creators capture the fixture and read api_ when they run, so the managers have to be
    // built while this fixture is alive.
    product->on_register_managers = [this](vlx::vortel_data_mgr& dm) {
      dm.register_manager_creator(managed_object_type::NBM, [this](const vlx::vortel_data_mgr& d) {
        return boost::make_shared<vlx::nbm_mgr>(api_, d.get_update_interval_parser(), false);
      });
      dm.register_manager_creator(managed_object_type::NBM_ATTACH,
                                  [this](const vlx::vortel_data_mgr& d) {
                                    return boost::make_shared<vlx::nbm_attach_mgr>(api_, d);
                                  });
      dm.register_manager_creator(managed_object_type::NBM_DETACH,
                                  [this](const vlx::vortel_data_mgr& d) {
                                    return boost::make_shared<vlx::nbm_detach_mgr>(api_, d);
                                  });
      dm.register_manager_creator(managed_object_type::NBM_FORMAT,
                                  [this](const vlx::vortel_data_mgr& d) {
                                    return boost::make_shared<vlx::nbm_format_mgr>(api_, d);
                                  });
    };
    vlx::vortel_data_mgr::register_product(product);
    mapi_->module("m1", "SN-A");
    // The iteration yields m1 alone, so SN-X gets no handle in the flash-module manager. The names
    // returned by the create entries, such as format-m1, are the objects that tests later script
    // failures on and read calls from.
    api_->iterates("nbm_iterate", "", {"m1"});
    api_->creates("nbm_attach_create", "m1", "attach-m1");
    api_->creates("nbm_detach_create", "m1", "detach-m1");
    api_->creates("nbm_format_create", "m1", "format-m1");
    dm_ = boost::make_shared<vlx::vortel_data_mgr>(nullptr, false, false);
    dm_->init();
    auto nbms = boost::dynamic_pointer_cast<vlx::nbm_mgr>(vlx::get_manager<managed_object_type::NBM>(*dm_));
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to dereference a
    // manager that was not created.
    ASSERT_TRUE(nbms);
    ASSERT_TRUE(nbms->discover_objects());
    attach_ = vlx::get_manager<managed_object_type::NBM_ATTACH>(*dm_);
    detach_ = vlx::get_manager<managed_object_type::NBM_DETACH>(*dm_);
    core_.data_mgr_ = dm_;
    core_.nbm_mgr_ = nbms;
    core_.format_mgr_ = vlx::get_manager<managed_object_type::NBM_FORMAT>(*dm_);
    ASSERT_TRUE(attach_ && detach_ && core_.format_mgr_);
    // The three managers have different types and an initializer list needs one, hence the casts
    // to the common base. The raw pointers own nothing; the shared pointers in the fixture and the
    // core keep the managers alive.
    for (vlx::op_mgr_base* m : {static_cast<vlx::op_mgr_base*>(attach_.get()),
                                static_cast<vlx::op_mgr_base*>(detach_.get()),
                                static_cast<vlx::op_mgr_base*>(core_.format_mgr_.get())}) {
      connections_.push_back(
          m->register_mobj_availability([this](boost::shared_ptr<vlx::hnd_identity> h, bool up) {
            // The thread test runs operations from four threads at once, so the list is guarded.
            // Only the notification with up set is recorded, which enters an operation when it
            // appears and not a second time when it goes away.
            std::lock_guard<std::mutex> lock(created_mutex_);
            if (up) created_.push_back(*h->get_uuid());
          }));
    }
    auto modules = std::make_shared<std::vector<std::shared_ptr<Quillon>>>();
    modules->push_back(quillon("SN-A", "vxc0"));
    modules->push_back(quillon("SN-X", "vxc9"));
    core_.quillons_ = modules;
    // Has to match the number of entries put in the list above, here SN-A and SN-X.
    core_.quillon_count_ = 2;
    // The module's discovery reads its format through a format object of
    // its own; what the methods create is counted from here.
    format_creates_ = api_->calls("nbm_format_create");
    capture_->clear();
  }
  // Disconnects the callbacks first, because they capture this fixture and write to created_. Then
  // the core's references are dropped, then the fixture's: a manager lives as long as either side
  // still holds it.
  void release_handles() override {
    for (auto& c : connections_) c.disconnect();
    core_.quillons_.reset();
    core_.nbm_mgr_.reset();
    core_.format_mgr_.reset();
    core_.data_mgr_.reset();
    attach_.reset();
    detach_.reset();
    dm_.reset();
  }

  static std::shared_ptr<Quillon> quillon(const char* uuid, const char* device) {
    auto n = model_test::full_nbm();
    n->set_uuid(model_test::txt(uuid));
    n->set_device_name(model_test::txt(device));
    return std::make_shared<Quillon>(model_test::ns, model_test::vendor, model_test::host, n,
                                     model_test::full_format(), model_test::full_adapter(),
                                     nullptr);
  }
  // The first cached module, SN-A on vxc0. The reference is usable only while the core holds its
  // module list, so not after release_handles.
  Quillon& module() { return *(*core_.quillons_)[0]; }

  // Gives the port a DeviceID and nothing else, so the device name is what the methods have to
  // find the module by: vxc0 leads to SN-A, vxc9 to SN-X and vxc7 to no module.
  static Ref<VLX_NubrimPort> port(const char* device) {
    Ref<VLX_NubrimPort> p(create<VLX_NubrimPort>(true));
    p->DeviceID.set(String(device));
    return p;
  }
  // Wraps plain numbers in properties that are set, so a size or block of 0 reaches the core as a
  // zero and not as a null. The Ref keeps the port alive while the core works on the raw pointer.
  Invoke_Method_Status format(format_type type, std::uint64_t size, std::uint32_t block,
                              Property<boolean>& rv, const char* device = "vxc0") {
    Property<uint64> s;
    s.set(size);
    Property<uint32> b;
    b.set(block);
    const Ref<VLX_NubrimPort> p = port(device);
    return core_.quillon_format(p.get(), type, s, b, rv);
  }
  Invoke_Method_Status attach(Property<boolean>& rv, const char* device = "vxc0") {
    const Ref<VLX_NubrimPort> p = port(device);
    return core_.quillon_attach(p.get(), rv);
  }
  Invoke_Method_Status detach(Property<boolean>& rv, const char* device = "vxc0") {
    const Ref<VLX_NubrimPort> p = port(device);
    return core_.quillon_detach(p.get(), rv);
  }
  // Passes an enable that is always set. The test that needs a null enable builds its property by
  // hand and calls the core directly.
  Invoke_Method_Status beacon(bool on, Property<boolean>& rv, const char* device = "vxc0") {
    Property<boolean> e;
    e.set(on);
    const Ref<VLX_NubrimPort> p = port(device);
    return core_.quillon_beacon(p.get(), e, rv);
  }

  // The log lines of the level that contain the text.
  std::vector<std::string> lines(const log4cxx::LevelPtr& level, const std::string& text) const {
    // Matches the exact level, not that level and above, and looks for the text anywhere in the
    // line, so the expected strings in the tables may be just the start of a message.
    std::vector<std::string> out;
    for (const auto& r : capture_->records())
      if (r.first == level->toInt() && r.second.find(text) != std::string::npos)
        out.push_back(r.second);
    return out;
  }
  std::string log_text() const {
    std::string out;
    for (const auto& r : capture_->records()) out += std::to_string(r.first) + " " + r.second + "\n";
    return out;
  }
  // Every string contains the empty string, so this counts all ERROR lines. Tests pair it with a
  // search for one text to show that the expected line is the only error.
  std::size_t error_lines() const { return lines(log4cxx::Level::getError(), "").size(); }
  // Returns a copy made under the lock, so a caller can walk the list while callbacks may still
  // append to the original.
  std::vector<std::string> created() {
    std::lock_guard<std::mutex> lock(created_mutex_);
    return created_;
  }
  // Every operation the manager created is retired: kept among its
  // finished records, none left among its running handles.
  static void expect_retired(vlx::op_mgr_base& mgr, const std::vector<std::string>& uuids) {
    // Both checks are needed: an operation that was simply lost would also have no running handle.
    // An empty list checks nothing, so callers test the number of created operations first.
    for (const std::string& u : uuids) {
      EXPECT_FALSE(mgr.get_mobj_handle(u)) << u << " still running";
      EXPECT_TRUE(mgr.get_finished_bucket(u)) << u << " has no finished record";
    }
  }

  CMPIBroker broker_{};
  CMPIContext context_{};
  cimple::detail::context_scope scope_;
  table_core core_;
  boost::shared_ptr<vlx::vortel_data_mgr> dm_;
  boost::shared_ptr<vlx::nbm_attach_mgr> attach_;
  boost::shared_ptr<vlx::nbm_detach_mgr> detach_;
  std::vector<boost::signals2::connection> connections_;
  std::size_t format_creates_ = 0;
  std::mutex created_mutex_;
  std::vector<std::string> created_;
};

// --- What each argument makes the format set -------------------------------

struct format_row {
  const char* name;
  format_type type;
  std::uint64_t size;
  std::uint32_t block;
  // The method's return value, apart from the call's status: a refused format still ends with
  // INVOKE_METHOD_OK and carries its refusal here as false.
  bool answer;
  std::optional<std::uint64_t> pct;     // set_size_pct's value, none when not called
  std::optional<std::uint64_t> bytes;   // set_size_bytes's value
  std::optional<std::uint64_t> sector;  // set_sector_size_bytes's value
  bool created;                         // an operation was created at all
  // Searched for as part of the line, so a row may leave out the end of the message, as the one
  // for 101 does.
  const char* error;                    // the ERROR line, or nullptr for none
};

// Rows print as their names.
void PrintTo(const format_row& row, std::ostream* os) { *os << row.name; }

// The largest size in MB whose byte count fits in 64 bits: 18446744073709551615 / 1000000 rounds
// down to this. Times 1000000 it gives 18446744073709000000, which fits; one more gives
// 18446744073710000000, which does not.
constexpr std::uint64_t LARGEST_UNITS = 18446744073709ULL;

// An empty optional means that the setter was not called, which differs from a call with 0. Units
// are megabytes of 1000000 bytes, so 1000 becomes 1000000000. The rows stand on both sides of each
// limit: 100 and 101 percent, and the largest unit count and the next one.
const format_row FORMAT_ROWS[] = {
    {"FormatDefaults", FORMAT_DEFAULT_SIZE, 0, 0, true, {}, {}, {}, true, nullptr},
    {"Percent50", FORMAT_SIZE_PERCENT, 50, 0, true, 50, {}, {}, true, nullptr},
    {"Percent100", FORMAT_SIZE_PERCENT, 100, 0, true, 100, {}, {}, true, nullptr},
    {"Units1000", FORMAT_SIZE_UNITS, 1000, 0, true, {}, 1000000000ULL, {}, true, nullptr},
    {"LargestUnits", FORMAT_SIZE_UNITS, LARGEST_UNITS, 0, true, {}, LARGEST_UNITS * 1000000ULL,
     {}, true, nullptr},
    {"PercentZeroSetsNoSize", FORMAT_SIZE_PERCENT, 0, 0, true, {}, {}, {}, true, nullptr},
    {"UnitsZeroSetsNoSize", FORMAT_SIZE_UNITS, 0, 0, true, {}, {}, {}, true, nullptr},
    {"OtherModeIsTheDefault", FORMAT_DEFAULT_SIZE, 77, 0, true, {}, {}, {}, true, nullptr},
    {"BlockSize4096", FORMAT_SIZE_UNITS, 1000, 4096, true, {}, 1000000000ULL, 4096, true,
     nullptr},
    {"Percent300IsRefused", FORMAT_SIZE_PERCENT, 300, 0, false, {}, {}, {}, false,
     "Format refused: size 300 is not a percentage for device: SN-A"},
    {"Percent101IsRefused", FORMAT_SIZE_PERCENT, 101, 0, false, {}, {}, {}, false,
     "Format refused: size 101 is not a percentage"},
    {"UnitsThatOverflowAreRefused", FORMAT_SIZE_UNITS, LARGEST_UNITS + 1, 0, false, {}, {}, {},
     false, "Format refused: size 18446744073710 MB exceeds the largest size in bytes"},
};

// gtest builds a new fixture, and with it a new core, for each row, so a format that one row
// leaves as the module's current operation cannot make the next row's module busy.
class FormatSetters : public MethodsTable, public ::testing::WithParamInterface<format_row> {};

TEST_P(FormatSetters, SetOnlyWhatTheArgumentsAskFor) {
  const format_row& row = GetParam();
  Property<boolean> rv;
  EXPECT_EQ(format(row.type, row.size, row.block, rv), INVOKE_METHOD_OK);
  EXPECT_FALSE(rv.null);
  EXPECT_EQ(rv.value, row.answer);
  // Turns an entry that was never called into nullopt, so the comparisons below can tell a skipped
  // setter from one that was given 0.
  auto set_value = [&](const char* entry) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    if (!api_->last_set("format-m1", entry, &v)) return std::nullopt;
    return v;
  };
  EXPECT_EQ(set_value("nbm_format_set_size_pct"), row.pct);
  EXPECT_EQ(set_value("nbm_format_set_size_bytes"), row.bytes);
  EXPECT_EQ(set_value("nbm_format_set_sector_size_bytes"), row.sector);
  // Discovery has already created a format object of its own, so the count is taken against the
  // value saved in SetUp. A refused size has to show 0 here: it is turned down before any
  // operation exists.
  EXPECT_EQ(api_->calls("nbm_format_create") - format_creates_, row.created ? 1u : 0u);
  if (row.error) {
    EXPECT_EQ(lines(log4cxx::Level::getError(), row.error).size(), 1u) << log_text();
    EXPECT_EQ(error_lines(), 1u) << log_text();
    // If a refused format stayed as the current operation, the module would look busy to the next
    // format.
    EXPECT_FALSE(module().current_operation_);
  } else {
    EXPECT_EQ(error_lines(), 0u) << log_text();
    EXPECT_EQ(lines(log4cxx::Level::getDebug(), "Format operation starting: uuid = SN-A").size(), 1u);
    ASSERT_TRUE(module().current_operation_);
    EXPECT_EQ(api_->calls("format-m1", "op_start"), 1u);
  }
}

// The row names become part of the test names, so they have to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Rows, FormatSetters, ::testing::ValuesIn(FORMAT_ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

// Each setter the operation refuses answers false with its own line, and
// the operation is retired at once, never started and never current.
TEST_F(MethodsTable, ARefusedSetterRetiresTheOperation) {
  struct refusal {
    const char* entry;
    format_type type;
    std::uint64_t size;
    std::uint32_t block;
    const char* line;
  };
  // Each row's arguments are chosen so that the core reaches the entry that fails: a nonzero block
  // for the sector size, units or a percentage for the two size setters, and plain defaults for
  // the start, which calls no setter before it.
  const refusal rows[] = {
      {"nbm_format_set_sector_size_bytes", FORMAT_DEFAULT_SIZE, 0, 4097,
       "Format set_sector_size_bytes failed for uuid = SN-A"},
      {"nbm_format_set_size_bytes", FORMAT_SIZE_UNITS, 5, 0,
       "Format set_size_bytes failed for uuid = SN-A"},
      {"nbm_format_set_size_pct", FORMAT_SIZE_PERCENT, 5, 0,
       "Format set_size_pct failed for uuid = SN-A"},
      {"op_start", FORMAT_DEFAULT_SIZE, 0, 0, "Format failed: "},
  };
  std::size_t errors = 0;
  for (const refusal& r : rows) {
    SCOPED_TRACE(r.entry);
    api_->fail("format-m1", r.entry, 9, 1);
    Property<boolean> rv;
    EXPECT_EQ(format(r.type, r.size, r.block, rv), INVOKE_METHOD_OK);
    EXPECT_FALSE(rv.null);
    EXPECT_FALSE(rv.value);
    EXPECT_EQ(lines(log4cxx::Level::getError(), r.line).size(), 1u) << log_text();
    // The log is not cleared between rows, so the total has to grow by exactly one per row. A
    // second error line in any row would show up here.
    EXPECT_EQ(error_lines(), ++errors) << log_text();
    EXPECT_FALSE(module().current_operation_);
  }
  EXPECT_EQ(api_->calls("format-m1", "op_start"), 1u) << "only the refused start ran";
  // All four operations were created, since the setters are called on an existing object. That is
  // why a refused setter leaves something to retire.
  EXPECT_EQ(created().size(), 4u);
  expect_retired(*core_.format_mgr_, created());
  EXPECT_TRUE(core_.format_mgr_->get_handles().empty());
}

// --- Attach and detach -----------------------------------------------------

struct run_row {
  const char* name;
  // What the device does: nothing, a refused start, a failed result.
  const char* failing_entry;
  vlx_error_code_t code;
  bool answer;
  const char* line;  // ERROR when answer is false, DEBUG otherwise
};

TEST_F(MethodsTable, AttachAndDetachRunToTheirEndAndRetireTheOperation) {
  // The domain goes in the upper 32 bits and the code in the lower: 3 * 4294967296 + 27 =
  // 12884901915. The log line is expected to show that one number, not the two parts.
  const std::uint64_t domain_code = (std::uint64_t{3} << 32) | 27u;
  const run_row rows[] = {
      {"completes", nullptr, 0, true, "operation completed on device: SN-A"},
      {"refused start, code 27 in domain 0", "op_start", 27, false,
       "operation failed on device: SN-A, 27(The driver is not loaded.)"},
      {"failed result", "op_wait_for_result", 26, false,
       "operation failed on device: SN-A, 26("},
      {"a code with a domain", "op_start", domain_code, false,
       "operation failed on device: SN-A, 12884901915("},
  };
  // Attach runs before detach, and the split of the created operations at the end of the test
  // relies on it: the first four belong to the attach manager, the last four to the detach
  // manager.
  for (const bool is_attach : {true, false}) {
    const std::string object = is_attach ? "attach-m1" : "detach-m1";
    const std::string word = is_attach ? "Attach" : "Detach";
    for (const run_row& r : rows) {
      SCOPED_TRACE(word + ": " + r.name);
      capture_->clear();
      // The last argument limits the failure to one call. The row after the refused start depends
      // on that: its operation starts normally and fails only when its result is read.
      if (r.failing_entry) api_->fail(object, r.failing_entry, r.code, 1);
      Property<boolean> rv;
      EXPECT_EQ(is_attach ? attach(rv) : detach(rv), INVOKE_METHOD_OK);
      EXPECT_FALSE(rv.null);
      EXPECT_EQ(rv.value, r.answer);
      const auto level = r.answer ? log4cxx::Level::getDebug() : log4cxx::Level::getError();
      EXPECT_EQ(lines(level, word + " " + r.line).size(), 1u) << log_text();
      EXPECT_EQ(error_lines(), r.answer ? 0u : 1u) << log_text();
    }
    // Of the four rows two start, the completed one and the one with the failed result. The two
    // refused starts must not be waited for.
    EXPECT_EQ(api_->calls(object, "op_wait_for_result"), 2u)
        << "waited for exactly the operations that started";
  }
  const std::vector<std::string> ops = created();
  // Fatal, because the ranges below step four entries into the list and would run past its end if
  // fewer had been created.
  ASSERT_EQ(ops.size(), 8u);
  expect_retired(*attach_, {ops.begin(), ops.begin() + 4});
  expect_retired(*detach_, {ops.begin() + 4, ops.end()});
  EXPECT_TRUE(attach_->get_handles().empty());
  EXPECT_TRUE(detach_->get_handles().empty());
  EXPECT_FALSE(module().current_operation_) << "attach and detach are never followed";
}

// --- The frame: no module, missing managers or handle ------------------------

TEST_F(MethodsTable, NoModuleAnswersFailedWithReturnValueNull) {
  struct row {
    const char* name;
    std::function<Invoke_Method_Status(Property<boolean>&)> call;
    const char* line;  // nullptr: nothing logged
  };
  const row rows[] = {
      {"attach", [&](Property<boolean>& rv) { return attach(rv, "vxc7"); },
       "Failed to find device for attach operation"},
      {"detach", [&](Property<boolean>& rv) { return detach(rv, "vxc7"); },
       "Failed to find device for detach operation"},
      {"format", [&](Property<boolean>& rv) { return format(FORMAT_DEFAULT_SIZE, 0, 0, rv, "vxc7"); },
       "Failed to find device for format operation"},
      {"case counts", [&](Property<boolean>& rv) { return attach(rv, "VXC0"); },
       "Failed to find device for attach operation"},
      {"beacon", [&](Property<boolean>& rv) { return beacon(true, rv, "vxc7"); }, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    capture_->clear();
    Property<boolean> rv;
    // Without a module the call itself fails and leaves the return value null. A module that is
    // found but cannot be acted on gives INVOKE_METHOD_OK with false instead, as the next test
    // shows.
    EXPECT_EQ(r.call(rv), INVOKE_METHOD_FAILED);
    EXPECT_TRUE(rv.null);
    // Counts records of all levels, so a DEBUG line would fail the row too. For the beacon this
    // means that nothing at all is logged.
    EXPECT_EQ(capture_->records().size(), r.line ? 1u : 0u) << log_text();
    if (r.line) {
      EXPECT_EQ(lines(log4cxx::Level::getError(), r.line).size(), 1u);
    }
  }
  EXPECT_TRUE(created().empty());
}

TEST_F(MethodsTable, MissingManagersOrHandleAnswerFalseNamingWhatIsMissing) {
  struct row {
    const char* name;
    std::function<void()> remove;
    const char* device;
    const char* attach_line;
    const char* format_line;
    const char* beacon_line;
  };
  // The removals add up, as nothing is put back between rows, so the order matters. In the last
  // row all three managers are gone, yet attach and format name the flash-module manager: it is
  // looked for before the others.
  const row rows[] = {
      {"no handle for the cached module", [] {}, "vxc9",
       "No module handle for attach operation on device: SN-X",
       "No module handle for format operation on device: SN-X",
       "No module handle for beacon operation on device: SN-X"},
      {"no data manager", [&] { core_.data_mgr_.reset(); }, "vxc0",
       "No attach manager for device: SN-A", nullptr, nullptr},
      {"no format manager", [&] { core_.format_mgr_.reset(); }, "vxc0", nullptr,
       "No format manager for device: SN-A", nullptr},
      {"no flash-module manager", [&] { core_.nbm_mgr_.reset(); }, "vxc0",
       "No flash-module manager for attach operation on device: SN-A",
       "No flash-module manager for format operation on device: SN-A",
       "No flash-module manager for beacon operation on device: SN-A"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    r.remove();
    // A method whose manager or handle is missing answers false with its
    // line and reaches no device entry.
    auto check = [&](const char* what, const char* line, const char* entry,
                     const std::function<Invoke_Method_Status(Property<boolean>&)>& call) {
      // A method without an expected line is not called at all in that row. With its managers
      // still there it would act on the device, and a format would leave an operation on the
      // module.
      if (!line) return;
      SCOPED_TRACE(what);
      capture_->clear();
      // The entry may have been called before, as nbm_format_create is during discovery, so the
      // check compares counts and does not expect 0.
      const std::size_t before = api_->calls(entry);
      Property<boolean> rv;
      EXPECT_EQ(call(rv), INVOKE_METHOD_OK);
      EXPECT_FALSE(rv.null);
      EXPECT_FALSE(rv.value);
      EXPECT_EQ(lines(log4cxx::Level::getError(), line).size(), 1u) << log_text();
      EXPECT_EQ(error_lines(), 1u) << log_text();
      EXPECT_EQ(api_->calls(entry), before);
    };
    check("attach", r.attach_line, "nbm_attach_create",
          [&](Property<boolean>& rv) { return attach(rv, r.device); });
    check("format", r.format_line, "nbm_format_create",
          [&](Property<boolean>& rv) { return format(FORMAT_SIZE_PERCENT, 50, 0, rv, r.device); });
    check("beacon", r.beacon_line, "set_beacon_state",
          [&](Property<boolean>& rv) { return beacon(true, rv, r.device); });
  }
}

// --- A busy module -----------------------------------------------------------

TEST_F(MethodsTable, ABusyModuleRefusesFormatAndAStoppedOperationIsRetiredFirst) {
  // Scripts the operation to report itself as running, which keeps the module busy for the second
  // format. The {0} further down makes the same object report that it has ended.
  api_->op_running("format-m1", {1});
  Property<boolean> first;
  ASSERT_EQ(format(FORMAT_SIZE_PERCENT, 50, 0, first), INVOKE_METHOD_OK);
  ASSERT_TRUE(first.value);
  ASSERT_TRUE(module().current_operation_);
  // Copied by value, because the current operation is replaced later in the test and the
  // comparison needs the first one's uuid after that.
  const std::string running = *module().current_operation_->get_uuid();

  Property<boolean> busy;
  EXPECT_EQ(format(FORMAT_DEFAULT_SIZE, 0, 0, busy), INVOKE_METHOD_OK);
  EXPECT_FALSE(busy.null);
  EXPECT_FALSE(busy.value);
  EXPECT_EQ(lines(log4cxx::Level::getError(),
                  "Format refused: an operation is in progress on device SN-A")
                .size(),
            1u)
      << log_text();
  ASSERT_TRUE(module().current_operation_);
  EXPECT_EQ(*module().current_operation_->get_uuid(), running) << "the running format is kept";
  // The busy check comes before creation, so the refused format adds no operation and there is
  // nothing to retire for it.
  EXPECT_EQ(created().size(), 1u);

  // The format ends; before any pass has retired it, a new one starts.
  api_->op_running("format-m1", {0});
  Property<boolean> next;
  EXPECT_EQ(format(FORMAT_DEFAULT_SIZE, 0, 0, next), INVOKE_METHOD_OK);
  EXPECT_TRUE(next.value) << log_text();
  ASSERT_TRUE(module().current_operation_);
  EXPECT_NE(*module().current_operation_->get_uuid(), running);
  // The test runs no pass, so this line can only come from the format call itself, which finishes
  // off the ended operation before it starts the new one.
  EXPECT_EQ(lines(log4cxx::Level::getDebug(), "Operation Completed on device SN-A").size(), 1u);
  ASSERT_EQ(created().size(), 2u);
  expect_retired(*core_.format_mgr_, {created()[0]});
  EXPECT_TRUE(core_.format_mgr_->get_mobj_handle(created()[1]));
}

// --- Methods beside each other and beside the pass ---------------------------

// Four threads call the methods at once while a fifth runs passes over the
// operations: every call gets its own answer, and every operation created
// is retired.
TEST_F(MethodsTable, MethodsFromFourThreadsBesideThePassGetTheirOwnAnswers) {
  std::atomic<bool> stop{false};
  std::thread pass([&] {
    while (!stop) {
      {
        // The inner block ends the lock before the yield, so threads waiting for the mutex get
        // their turn between two passes.
        std::lock_guard<std::timed_mutex> hold(vlx_provider::mutex_);
        core_.follow_operations();
      }
      std::this_thread::yield();
    }
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop changes t while the threads already
    // run.
    callers.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        Property<boolean> a, d, b, f, n;
        // The comparison yields a bool, so each wrong answer adds 1. The left side of || is
        // evaluated first, so the value is read only after the call has filled it in.
        wrong += attach(a) != INVOKE_METHOD_OK || !a.value;
        wrong += detach(d) != INVOKE_METHOD_OK || !d.value;
        wrong += beacon(t % 2 == 0, b) != INVOKE_METHOD_OK || !b.value;
        wrong += format(FORMAT_SIZE_PERCENT, 300, 0, f) != INVOKE_METHOD_OK || f.value;
        wrong += attach(n, "vxc7") != INVOKE_METHOD_FAILED || !n.null;
      }
    });
  }
  // The callers are joined before the pass is told to stop, so passes run beside them the whole
  // time. Both joins come before the results are read.
  for (auto& c : callers) c.join();
  stop = true;
  pass.join();
  EXPECT_EQ(wrong.load(), 0) << log_text();
  const std::vector<std::string> ops = created();
  // 4 threads * 20 rounds * 2 operations, one attach and one detach. The beacon creates none, 300
  // percent is refused before creation and vxc7 finds no module.
  EXPECT_EQ(ops.size(), 160u);
  EXPECT_TRUE(attach_->get_handles().empty());
  EXPECT_TRUE(detach_->get_handles().empty());
}

// --- Beacon and the agent payload ---------------------------------------------

TEST_F(MethodsTable, BeaconSetsTheStateTheArgumentGivesAndAnswersTheDevice) {
  struct row {
    const char* name;
    bool enable;
    bool null_flag;
    vlx_error_code_t refusal;
    bool answer;
    std::uint64_t state;
  };
  const row rows[] = {
      {"on", true, false, 0, true, 1},
      {"off", false, false, 0, true, 0},
      {"a null enable reads as its value", true, true, 0, true, 1},
      {"refused", true, false, 26, false, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.refusal) api_->fail("m1", "set_beacon_state", r.refusal, 1);
    Property<boolean> enable;
    // Value and null flag are written separately, because set() would clear the flag and the row
    // with a null enable would test nothing. That row shows that the flag is ignored and the value
    // still reaches the device.
    enable.value = r.enable;
    enable.null = r.null_flag;
    Property<boolean> rv;
    const Ref<VLX_NubrimPort> p = port("vxc0");
    EXPECT_EQ(core_.quillon_beacon(p.get(), enable, rv), INVOKE_METHOD_OK);
    EXPECT_FALSE(rv.null);
    EXPECT_EQ(rv.value, r.answer);
    // Starts at a value that no row expects, so a state that was never recorded cannot pass as 0
    // or 1.
    std::uint64_t state = 99;
    EXPECT_TRUE(api_->last_set("m1", "set_beacon_state", &state));
    EXPECT_EQ(state, r.state);
  }
  // This covers the refused row as well: a beacon the device turns down answers false and logs no
  // error.
  EXPECT_EQ(error_lines(), 0u) << log_text();
}

TEST_F(MethodsTable, AgentPayloadWithoutAnAgentManagerLeavesDataAsSent) {
  ASSERT_FALSE(core_.agent_mgr_);
  for (const bool null_data : {false, true}) {
    SCOPED_TRACE(null_data ? "null Data" : "three bytes");
    Property<Array<uint8>> data;
    data.value = Array<uint8>{1, 2, 3};
    // The bytes stay in place even when the property is marked null, so the test can see that
    // neither the flag nor the content is touched. With an agent manager present both would be
    // replaced.
    data.null = null_data;
    Property<boolean> rv;
    const Ref<VLX_ComputerSystem> system(create<VLX_ComputerSystem>(true));
    EXPECT_EQ(core_.handle_agent_payload(system.get(), data, rv), INVOKE_METHOD_FAILED);
    EXPECT_EQ(data.value, (Array<uint8>{1, 2, 3}));
    EXPECT_EQ(data.null, null_data);
    EXPECT_TRUE(rv.null);
  }
}

// Data is handed on whole: orders above the agent layer's limit are refused
// there as unreadable, and the default session's payload comes back. Over
// this data manager the default session has nothing to send: Data comes
// back empty and null and the answer is false.
TEST_F(MethodsTable, AgentPayloadHandsDataOnWholeAndNothingToSendEmptiesIt) {
  // The agent layer logs to a logger of its own, which the fixture does not capture, so the
  // capture is attached here and taken off again at the end.
  vlx::vlx_logger agent_log = vlx::get_logger("cim-agent-mgr");
  agent_log->addAppender(capture_);
  core_.agent_mgr_ = boost::make_shared<cim_agent_mgr>(dm_);
  core_.agent_mgr_->init();
  const Ref<VLX_ComputerSystem> system(create<VLX_ComputerSystem>(true));
  struct row {
    const char* name;
    std::size_t bytes;
    const char* line;  // the agent layer's line about the orders, or nullptr
  };
  // 16 * 1048576 + 1 = 16777217, the smallest size above a limit of 16 MiB and the number the log
  // line has to show.
  const row rows[] = {
      {"empty", 0, nullptr},
      {"16 MiB + 1 bytes", (std::size_t{16} << 20) + 1,
       "Refusing agent orders of 16777217 bytes, payload will be returned from default session"},
      {"bytes that are no orders", 3, "Unable to parse AgentOrders envelope"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    capture_->clear();
    Property<Array<uint8>> data;
    // Read as a protobuf key, 0x7f is field 15 with wire type 7, which does not exist, so three of
    // these bytes cannot be parsed as an envelope. In the oversized row the content does not
    // matter, as the size alone refuses it.
    for (std::size_t i = 0; i < r.bytes; ++i) data.value.append(0x7f);
    data.null = false;
    Property<boolean> rv;
    // Even refused orders leave the call at INVOKE_METHOD_OK: the default session answers in their
    // place, and having nothing to send it gives false with Data emptied.
    EXPECT_EQ(core_.handle_agent_payload(system.get(), data, rv), INVOKE_METHOD_OK);
    EXPECT_FALSE(rv.null);
    EXPECT_FALSE(rv.value);
    EXPECT_TRUE(data.null);
    EXPECT_EQ(data.value.size(), 0u);
    if (r.line) {
      EXPECT_EQ(lines(log4cxx::Level::getError(), r.line).size(), 1u) << log_text();
    } else {
      EXPECT_TRUE(lines(log4cxx::Level::getError(), "orders").empty()) << log_text();
    }
  }
  // Loggers live as long as the process, so an appender left here would go on collecting lines
  // from later tests.
  agent_log->removeAppender(capture_);
  // release_handles does not reset the agent manager, so the test drops it itself before the data
  // manager it was built over is torn down.
  core_.agent_mgr_.reset();
}

}  // namespace
