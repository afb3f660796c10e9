// The provider's firmware-update, firmware-directory and diagnostic methods
// through the test CIM server over served cards, down to the library and
// the card: the job a CIM client follows an update by, the unload
// permission while it runs, the records and associations of the diagnostic
// log, and the methods called from several threads at once.
//
// The update thread sleeps for hours between passes here (time factor), and
// a test runs passes itself by ending its sleeps; a pass the thread was
// already due to run may still come between two requests.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "instance_counts.h"
#include "served_provider_fixture.h"
#include "vlx/tests/zip_builder.h"

namespace {

using cimserver::cim_error;
using cimserver::instance;
using cimserver::method_result;
using cimserver::object_path;
using cimserver::value;
using smis_test::served_provider;

const std::string BASE = "vlx/cimv2";

// InstallFromURI's answers.
constexpr std::uint64_t JOB_STARTED = 4096;
constexpr std::uint64_t FAILED = 4;
constexpr std::uint64_t IN_USE = 6;

const std::vector<std::string> SERVICE_KEYS = {"SystemCreationClassName", "SystemName",
                                               "CreationClassName", "Name"};
const std::vector<std::string> DEVICE_KEYS = {"SystemCreationClassName", "SystemName",
                                              "CreationClassName", "DeviceID"};

std::vector<instance> all_of(served_provider& p, const std::string& cls) { return smis_test::instances_of(p, cls); }

std::string text_of(const instance& i, const char* name) {
  const value* v = i.get(name);
  return v && !v->null ? v->text : std::string("<null>");
}

std::optional<std::uint64_t> uint_of(const instance& i, const char* name) {
  const value* v = i.get(name);
  if (!v || v->null) return std::nullopt;
  return v->u;
}

const object_path& ref_of(const instance& i, const char* role) {
  static const object_path none;
  const value* v = i.get(role);
  return v && !v->null && v->ref ? *v->ref : none;
}

object_path path_of(const instance& i, const std::vector<std::string>& keys) {
  object_path p{i.name_space.empty() ? BASE : i.name_space, i.class_name, {}};
  for (const std::string& k : keys) p.keys.emplace_back(k, *i.get(k));
  return p;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Runs at least one whole update pass: the thread's sleep is ended twice,
// and the pass between the two ends is complete.
void run_pass(served_provider& p) {
  auto& s = p.server();
  const std::size_t n = s.sleeps().size();
  for (std::size_t i = 1; i <= 2; ++i) {
    s.wake_all();
    ASSERT_TRUE(s.wait_sleeps(n + i, std::chrono::seconds(30))) << "the update pass did not run";
  }
}

// The served provider over cards whose firmware can be written, with a
// firmware store holding "a.nzr": an archive for part PN-1 of one
// controller image, version 99.1.2.7.
class firmware_fixture {
 public:
  explicit firmware_fixture(int cards) {
    std::string image(64, '\0');
    for (std::size_t i = 0; i < image.size(); ++i)
      image[i] = char(std::uint8_t(0xA0 ^ (i * 5)));
    zip_builder::write((store_ / "a.nzr").string(),
                       {{"INFO", "[general]\nversion = 1\n[PN-1]\nfile = ctl.bin\nformat = bin\n"
                                 "version = 99.1.2.7\n"},
                        {"ctl.bin", image}});
    p.cards = cards;
    p.card_features = "smp,jtag";
    p.part_number = "PN-1";
    p.time_factor = 0.001;
  }
  // Fails the calling test when the cards or the provider do not start.
  void start() {
    ASSERT_NO_FATAL_FAILURE(p.start_cards());
    p.write_config("[FIRMWARE]\nPATH=" + store_.str() + "\n");
    ASSERT_NO_FATAL_FAILURE(p.load());
    ASSERT_EQ(p.request(), cim_error::ok);
    ASSERT_EQ(all_of(p, "VLX_SoftwareInstallationService").size(),
              static_cast<std::size_t>(p.cards));
  }
  const vlx_testing::temp_dir& store() const { return store_; }

  // InstallFromURI on the service of the module at index; the job's path
  // in job when the method hands one back.
  std::uint64_t install(std::size_t index, const std::string& uri, std::vector<std::uint16_t> options,
                        object_path* job = nullptr, cim_error want = cim_error::ok) {
    const auto services = all_of(p, "VLX_SoftwareInstallationService");
    EXPECT_LT(index, services.size());
    if (index >= services.size()) return 0;
    std::vector<value> opts;
    for (std::uint16_t o : options) opts.push_back(value::unsigned_of(MI_UINT16, o));
    method_result r;
    EXPECT_EQ(p.server().invoke_method(path_of(services[index], SERVICE_KEYS), "InstallFromURI",
                                       {{"URI", value::string(uri)},
                                        {"InstallOptions", value::array_of(MI_UINT16, opts)}},
                                       r),
              want);
    for (const auto& [name, v] : r.out)
      if (name == "Job" && v.ref && job) *job = *v.ref;
    return r.return_value.u;
  }
  instance job(const object_path& path) {
    instance got;
    EXPECT_EQ(p.server().get_instance(path, got), cim_error::ok);
    return got;
  }
  // Runs passes until the job has ended, completed (7) or failed (10); the
  // job states the passes showed, in order, changes only.
  std::vector<std::uint64_t> follow(const object_path& path) {
    std::vector<std::uint64_t> states;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (states.empty() || (states.back() != 7 && states.back() != 10)) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the job did not complete";
        break;
      }
      run_pass(p);
      const auto state = uint_of(job(path), "JobState");
      if (state && (states.empty() || states.back() != *state)) states.push_back(*state);
    }
    return states;
  }

  served_provider p;

 private:
  vlx_testing::temp_dir store_{"vlx_cim_fw_store_"};
};

// Holds the firmware updates of this process before their first step while
// held (the library's VLX_MZL_TEST_UPDATE_GATE: a FIFO that a run waits on
// for as long as a writer has it open), so that a check of an update that
// still runs does not race the update's end. Released, or gone, updates run
// through. Declare it after the fixture: it lets go before the provider is
// unloaded.
class update_gate {
 public:
  update_gate() {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << path_;
    setenv("VLX_MZL_TEST_UPDATE_GATE", path_.c_str(), 1);
  }
  ~update_gate() {
    release();
    unsetenv("VLX_MZL_TEST_UPDATE_GATE");
  }
  update_gate(const update_gate&) = delete;
  update_gate& operator=(const update_gate&) = delete;

  // Updates that reach their first step from now on wait there. Read and
  // write, so that the open needs no reader and never blocks.
  void hold() {
    ASSERT_LT(fd_, 0) << "already held";
    fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd_, 0) << path_;
  }
  // The waiting updates go on, and later ones do not wait.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  vlx_testing::temp_dir dir_{"vlx_cim_fw_gate_"};
  std::string path_ = (dir_ / "gate").string();
  int fd_ = -1;
};

// A job as its update's start leaves it: new (3) at 0 %, or already running
// (4) when the update thread's pass came first; no error either way.
void expect_just_started(const instance& job) {
  const auto state = uint_of(job, "JobState");
  ASSERT_TRUE(state == 3u || state == 4u) << (state ? std::to_string(*state) : "null");
  if (state == 3u) {
    EXPECT_EQ(uint_of(job, "PercentComplete"), 0u);
  }
  EXPECT_EQ(uint_of(job, "ErrorCode"), 0u);
  EXPECT_EQ(text_of(job, "ErrorDescription"), "<null>");
}

TEST(CimFirmwareUpdate, AStoredArchiveUpdatesTheModuleThroughItsJob) {
  firmware_fixture f(1);
  update_gate gate;
  ASSERT_NO_FATAL_FAILURE(f.start());
  // The update waits before its first step until the checks of a running
  // update are done, however slowly the passes come.
  ASSERT_NO_FATAL_FAILURE(gate.hold());
  object_path job;
  ASSERT_EQ(f.install(0, "a.nzr", {3}, &job), JOB_STARTED) << f.p.log_text();
  ASSERT_EQ(job.class_name, "CIM_ConcreteJob");
  ASSERT_NE(job.key("InstanceID"), nullptr);
  const std::string id = job.key("InstanceID")->text;
  EXPECT_TRUE(ends_with(id, ":vxc0:operation")) << id;
  EXPECT_EQ(f.p.log_lines("WARN vlx-smis Forced firmware update of device ").size(), 1u)
      << f.p.log_text();
  // The CIM server may not unload the provider while the update runs.
  EXPECT_EQ(f.p.unload(), cimserver::unload_result::busy);
  EXPECT_TRUE(f.p.server().loaded());

  const instance started = f.job(job);
  expect_just_started(started);
  EXPECT_EQ(text_of(started, "Owner"), "VLX_SoftwareInstallationService");
  // The update is held, still running: the next pass sees it so.
  ASSERT_NO_FATAL_FAILURE(run_pass(f.p));
  const instance running = f.job(job);
  EXPECT_EQ(uint_of(running, "JobState"), 4u);
  EXPECT_TRUE(uint_of(running, "PercentComplete").has_value());
  gate.release();
  EXPECT_EQ(f.follow(job).back(), 7u);
  const instance done = f.job(job);
  EXPECT_EQ(uint_of(done, "ErrorCode"), 0u) << text_of(done, "ErrorDescription");
  EXPECT_TRUE(uint_of(done, "PercentComplete").has_value());
  EXPECT_FALSE(text_of(done, "ElapsedTime").empty());
  // The module runs the archive's firmware now, and its identity says so.
  std::vector<std::string> firmware;
  for (const instance& i : all_of(f.p, "VLX_SoftwareIdentity"))
    if (ends_with(text_of(i, "Name"), " Firmware")) firmware.push_back(text_of(i, "VersionString"));
  EXPECT_EQ(firmware, std::vector<std::string>{"99.1.2.7"}) << f.p.log_text();

  // The same job again, reset, for the next update, held again.
  ASSERT_NO_FATAL_FAILURE(gate.hold());
  object_path again;
  ASSERT_EQ(f.install(0, "a.nzr", {3}, &again), JOB_STARTED) << f.p.log_text();
  EXPECT_EQ(again.key("InstanceID")->text, id);
  // The completed job carried the result's (empty) message; reset, it
  // carries none.
  EXPECT_EQ(text_of(done, "ErrorDescription"), "");
  expect_just_started(f.job(again));
  // One operation at a time per module: while the update runs, another is
  // refused and the running one goes on to its end.
  object_path refused;
  EXPECT_EQ(f.install(0, "a.nzr", {3}, &refused), IN_USE);
  EXPECT_TRUE(refused.class_name.empty());
  EXPECT_EQ(f.p.log_lines(" busy").size(), 1u);
  gate.release();
  EXPECT_EQ(f.follow(again).back(), 7u);
  EXPECT_EQ(uint_of(f.job(again), "ErrorCode"), 0u);
  EXPECT_EQ(all_of(f.p, "CIM_ConcreteJob").size(), 1u);
  // Every started update was seen to stop: the provider unloads.
  EXPECT_EQ(f.p.unload(), cimserver::unload_result::unloaded);
}

// Runs passes until the provider's log holds n lines with the text; false
// after a minute. The managers see a card come or go at their own refresh
// (every second here), the cache at the pass after it.
bool passes_until(served_provider& p, const std::string& text, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (p.log_lines(text).size() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    run_pass(p);
  }
  return true;
}

// The served card's control device out of the library's sight and back:
// the library finds cards by their devices, so the card is gone for it
// while the device is away.
void hide_card(served_provider& p, const std::string& node) {
  std::filesystem::rename(p.root() / "dev" / node, p.root() / (node + ".away"));
}
void show_card(served_provider& p, const std::string& node) {
  std::filesystem::rename(p.root() / (node + ".away"), p.root() / "dev" / node);
}

// The firmware update jobs among all jobs, by key, with their states.
std::map<std::string, std::uint64_t> update_jobs(served_provider& p) {
  std::map<std::string, std::uint64_t> out;
  for (const instance& j : all_of(p, "CIM_ConcreteJob"))
    if (text_of(j, "Owner") == "VLX_SoftwareInstallationService")
      out[text_of(j, "InstanceID")] = uint_of(j, "JobState").value_or(0);
  return out;
}

// The cache is rebuilt twice while card 0's update is held: without card 1,
// then with it again. The update goes on, its job keeps its key, a format
// of card 0 is refused meanwhile, and the update ends completed, its
// firmware shown by the next rebuild; every started update was followed to
// its end, so the provider unloads.
TEST(CimFirmwareUpdate, AnUpdateGoesOnThroughRebuildsForAnotherCardComingAndGoing) {
  firmware_fixture f(2);
  f.p.update_intervals = "[mzl]\nnbm = 1\n";
  update_gate gate;
  ASSERT_NO_FATAL_FAILURE(f.start());
  const auto ports = all_of(f.p, "VLX_NubrimPort");
  ASSERT_EQ(ports.size(), 2u);
  const object_path port0 = path_of(ports[0], DEVICE_KEYS);
  ASSERT_NO_FATAL_FAILURE(gate.hold());
  object_path job;
  ASSERT_EQ(f.install(0, "a.nzr", {3}, &job), JOB_STARTED) << f.p.log_text();
  const std::string key = job.key("InstanceID")->text;
  ASSERT_NO_FATAL_FAILURE(run_pass(f.p));
  EXPECT_EQ(update_jobs(f.p), (std::map<std::string, std::uint64_t>{{key, 4}}));

  struct step {
    const char* what;
    std::function<void()> change;
    const char* built;
    std::size_t times;
  };
  const step steps[] = {
      {"card 1 gone", [&] { hide_card(f.p, "vxc1"); }, "CIM classes built for 1 module(s)", 1},
      {"card 1 back", [&] { show_card(f.p, "vxc1"); }, "CIM classes built for 2 module(s)", 2},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    ASSERT_TRUE(passes_until(f.p, s.built, s.times)) << f.p.log_text();
    EXPECT_EQ(update_jobs(f.p), (std::map<std::string, std::uint64_t>{{key, 4}}))
        << "the job vanished or stopped";
    method_result r;
    ASSERT_EQ(f.p.server().invoke_method(port0, "Format", {}, r), cim_error::ok);
    EXPECT_FALSE(r.return_value.null);
    EXPECT_FALSE(r.return_value.b) << "a format over the running update";
    EXPECT_EQ(f.p.unload(), cimserver::unload_result::busy);
    ASSERT_TRUE(f.p.server().loaded());
  }
  EXPECT_EQ(f.p.log_lines("Format refused: an operation is in progress on device").size(), 2u)
      << f.p.log_text();

  gate.release();
  EXPECT_EQ(f.follow(job).back(), 7u);
  EXPECT_EQ(uint_of(f.job(job), "ErrorCode"), 0u) << text_of(f.job(job), "ErrorDescription");
  // A rebuild after the update shows what the module runs now.
  hide_card(f.p, "vxc1");
  ASSERT_TRUE(passes_until(f.p, "CIM classes built for 1 module(s)", 2)) << f.p.log_text();
  std::vector<std::string> firmware;
  for (const instance& i : all_of(f.p, "VLX_SoftwareIdentity"))
    if (ends_with(text_of(i, "Name"), " Firmware")) firmware.push_back(text_of(i, "VersionString"));
  EXPECT_EQ(firmware, std::vector<std::string>{"99.1.2.7"}) << f.p.log_text();
  EXPECT_EQ(update_jobs(f.p), (std::map<std::string, std::uint64_t>{{key, 7}}));
  show_card(f.p, "vxc1");
  EXPECT_EQ(f.p.unload(), cimserver::unload_result::unloaded);
}

// The card under a held update goes away: the update cannot finish, its
// job stays to be read and ends failed with the error, and unloading is
// allowed again.
TEST(CimFirmwareUpdate, AnUpdateWhoseCardGoesAwayEndsItsJobFailed) {
  firmware_fixture f(1);
  f.p.update_intervals = "[mzl]\nnbm = 1\n";
  update_gate gate;
  ASSERT_NO_FATAL_FAILURE(f.start());
  ASSERT_NO_FATAL_FAILURE(gate.hold());
  object_path job;
  ASSERT_EQ(f.install(0, "a.nzr", {3}, &job), JOB_STARTED) << f.p.log_text();
  ASSERT_NO_FATAL_FAILURE(run_pass(f.p));
  f.p.stop_cards();
  ASSERT_TRUE(passes_until(f.p, "CIM classes built for 0 module(s)", 1)) << f.p.log_text();
  EXPECT_EQ(update_jobs(f.p).size(), 1u) << "the job vanished with its module";
  EXPECT_EQ(f.p.unload(), cimserver::unload_result::busy);
  ASSERT_TRUE(f.p.server().loaded());
  gate.release();
  EXPECT_EQ(f.follow(job).back(), 10u);
  const instance failed = f.job(job);
  EXPECT_NE(uint_of(failed, "ErrorCode"), 0u);
  EXPECT_NE(text_of(failed, "ErrorDescription"), "") << "a failure without its error";
  EXPECT_EQ(uint_of(failed, "HealthState"), 20u);
  EXPECT_EQ(f.p.log_lines("Operation failed on device").size() +
                f.p.log_lines("DEBUG vlx-smis Result: ").size(),
            1u)
      << f.p.log_text();
  EXPECT_EQ(f.p.unload(), cimserver::unload_result::unloaded);
}

// URIs that name no archive of the store create no operation, and a start
// the library refuses leaves none: failed, no job, and the provider may
// still be unloaded.
TEST(CimFirmwareUpdate, NoArchiveOfTheStoreOrARefusedStartAnswersFailed) {
  firmware_fixture f(1);
  ASSERT_NO_FATAL_FAILURE(f.start());
  vlx_testing::temp_dir elsewhere{"vlx_cim_fw_elsewhere_"};
  std::filesystem::copy_file(f.store() / "a.nzr", elsewhere / "a.nzr");
  const std::string uris[] = {(elsewhere / "a.nzr").string(), "missing.nzr",
                              "file://" + (f.store() / "a.nzr").string()};
  std::size_t n = 0;
  for (const std::string& uri : uris) {
    object_path job;
    EXPECT_EQ(f.install(0, uri, {3}, &job), FAILED) << uri;
    EXPECT_TRUE(job.class_name.empty()) << uri;
    EXPECT_EQ(
        f.p.log_lines("ERROR vlx-smis Firmware update failed, unable to create update operation")
            .size(),
        ++n)
        << uri;
  }
  EXPECT_TRUE(all_of(f.p, "CIM_ConcreteJob").empty());
  // The stored archive without the force option: the library refuses to
  // start it (its checks are not skipped) on a module that never had a job.
  object_path job;
  EXPECT_EQ(f.install(0, "a.nzr", {}, &job), FAILED);
  EXPECT_TRUE(job.class_name.empty());
  EXPECT_EQ(f.p.log_lines("ERROR vlx-smis Firmware update failed: ").size(), 1u) << f.p.log_text();
  EXPECT_TRUE(all_of(f.p, "CIM_ConcreteJob").empty());
  EXPECT_EQ(f.p.unload(), cimserver::unload_result::unloaded);
}

// The server's working directory while a test runs, restored after.
class working_directory {
 public:
  explicit working_directory(const std::filesystem::path& dir)
      : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~working_directory() { std::filesystem::current_path(before_); }
  working_directory(const working_directory&) = delete;
  working_directory& operator=(const working_directory&) = delete;

 private:
  std::filesystem::path before_;
};

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An archive name is looked up in the store only: a file of that name in
// the CIM server's working directory is never used, neither alone nor
// beside the store's, and a name that leads elsewhere is refused.
TEST(CimFirmwareUpdate, AnArchiveNameIsTheStoresFileOnly) {
  firmware_fixture f(1);
  ASSERT_NO_FATAL_FAILURE(f.start());
  vlx_testing::temp_dir cwd{"vlx_cim_fw_cwd_"};
  vlx_testing::temp_dir sibling{"vlx_cim_fw_sibling_"};
  std::filesystem::create_directory(cwd / "a");
  // The working directory's "b.nzr" and "a/b" are sound archives; its
  // "a.nzr" is not one.
  std::filesystem::copy_file(f.store() / "a.nzr", cwd / "b.nzr");
  std::filesystem::copy_file(f.store() / "a.nzr", cwd / "a" / "b");
  { std::ofstream(cwd / "a.nzr") << "not an archive"; }
  const std::string escaped = "../" + sibling.path().filename().string() + "/x";
  std::filesystem::copy_file(f.store() / "a.nzr", sibling / "x");
  working_directory in(cwd.path());
  const std::string refused[] = {"b.nzr", "a/b", escaped};
  for (const std::string& uri : refused) {
    object_path job;
    EXPECT_EQ(f.install(0, uri, {3}, &job), FAILED) << uri;
    EXPECT_TRUE(job.class_name.empty()) << uri;
    EXPECT_EQ(f.p.log_lines("Firmware file is not in the firmware store: " + uri).size(), 1u)
        << f.p.log_text();
  }
  EXPECT_EQ(file_text(cwd / "b.nzr"), file_text(f.store() / "a.nzr")) << "the file was touched";
  EXPECT_TRUE(all_of(f.p, "CIM_ConcreteJob").empty());
  // With a file of the store archive's name in the working directory, the
  // store's archive is the one written.
  object_path job;
  ASSERT_EQ(f.install(0, "a.nzr", {3}, &job), JOB_STARTED) << f.p.log_text();
  EXPECT_EQ(f.follow(job).back(), 7u);
  EXPECT_EQ(uint_of(f.job(job), "ErrorCode"), 0u) << text_of(f.job(job), "ErrorDescription");
  EXPECT_EQ(file_text(cwd / "a.nzr"), "not an archive");
  EXPECT_EQ(f.p.unload(), cimserver::unload_result::unloaded);
}

// Each module's update has its own job beside the diagnostic one.
TEST(CimFirmwareUpdate, AnUpdateOnEachOfTwoModulesGivesThreeJobs) {
  firmware_fixture f(2);
  ASSERT_NO_FATAL_FAILURE(f.start());
  const auto ports = all_of(f.p, "VLX_NubrimPort");
  ASSERT_EQ(ports.size(), 2u);
  const auto tests = all_of(f.p, "VLX_DiagnosticTest");
  ASSERT_EQ(tests.size(), 1u);
  method_result r;
  ASSERT_EQ(f.p.server().invoke_method(
                path_of(tests[0], SERVICE_KEYS), "RunDiagnostic",
                {{"ManagedElement", value::reference(path_of(ports[0], DEVICE_KEYS))}}, r),
            cim_error::ok);
  ASSERT_EQ(r.return_value.u, 0u);
  object_path jobs[2];
  for (std::size_t m = 0; m < 2; ++m)
    ASSERT_EQ(f.install(m, "a.nzr", {3}, &jobs[m]), JOB_STARTED) << f.p.log_text();
  for (std::size_t m = 0; m < 2; ++m) {
    const std::string id = jobs[m].key("InstanceID")->text;
    EXPECT_TRUE(ends_with(id, ":" + text_of(ports[m], "DeviceID") + ":operation")) << id;
    EXPECT_EQ(f.follow(jobs[m]).back(), 7u);
  }
  std::set<std::string> keys;
  const auto all = all_of(f.p, "CIM_ConcreteJob");
  for (const instance& j : all) keys.insert(text_of(j, "InstanceID"));
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(f.p.unload(), cimserver::unload_result::unloaded);
}

// UpdateFirmwareDirectory takes only an existing directory; every
// installation service shows it after the next pass.
TEST(CimFirmwareDirectory, OnlyAnExistingDirectoryBecomesTheStoresDirectory) {
  served_provider p;
  p.cards = 2;
  p.time_factor = 0.001;
  ASSERT_NO_FATAL_FAILURE(p.start_cards());
  ASSERT_NO_FATAL_FAILURE(p.load());
  ASSERT_EQ(p.request(), cim_error::ok);
  const auto services = all_of(p, "VLX_SoftwareInstallationService");
  ASSERT_EQ(services.size(), 2u);
  const std::string before = text_of(services[0], "FirmwareDirectory");
  vlx_testing::temp_dir scratch{"vlx_cim_fw_dir_"};
  { std::ofstream(scratch / "plain") << "not a directory"; }
  std::filesystem::create_directory(scratch / "new");
  struct row {
    std::string path;
    bool accepted;
  };
  const row rows[] = {
      {(scratch / "plain").string(), false},
      {(scratch / "missing").string(), false},
      {(scratch / "plain" / "below").string(), false},
      // A name the system cannot look up at all.
      {(scratch / std::string(5000, 'x')).string(), false},
      {"", false},
      {(scratch / "new").string(), true},
  };
  std::string expected = before;
  for (const row& r : rows) {
    method_result out;
    ASSERT_EQ(p.server().invoke_method(path_of(services[1], SERVICE_KEYS),
                                       "UpdateFirmwareDirectory",
                                       {{"FirmwareDir", value::string(r.path)}}, out),
              cim_error::ok)
        << r.path.substr(0, 80);
    EXPECT_FALSE(out.return_value.null);
    EXPECT_EQ(out.return_value.b, r.accepted) << r.path.substr(0, 80);
    if (r.accepted) expected = r.path;
    ASSERT_NO_FATAL_FAILURE(run_pass(p));
    for (const instance& s : all_of(p, "VLX_SoftwareInstallationService"))
      EXPECT_EQ(text_of(s, "FirmwareDirectory"), expected) << r.path.substr(0, 80);
  }
  EXPECT_EQ(p.log_lines("is not a valid directory").size(), 5u);
  EXPECT_EQ(p.unload(), cimserver::unload_result::unloaded);
}

// --- Diagnostics -----------------------------------------------------------

class CimDiagnostics : public ::testing::Test {
 protected:
  // Starts the served provider; fails the test when it does not start.
  void start(int cards, const std::string& features = {}) {
    p_.cards = cards;
    p_.card_features = features;
    ASSERT_NO_FATAL_FAILURE(p_.start_cards());
    ASSERT_NO_FATAL_FAILURE(p_.load());
    ASSERT_EQ(p_.request(), cim_error::ok);
    ports_ = all_of(p_, "VLX_NubrimPort");
    ASSERT_EQ(ports_.size(), static_cast<std::size_t>(cards));
    const auto tests = all_of(p_, "VLX_DiagnosticTest");
    ASSERT_EQ(tests.size(), 1u);
    test_ = path_of(tests[0], SERVICE_KEYS);
  }
  // RunDiagnostic on the element; the job's path in job when one comes back.
  std::uint64_t diagnose(const object_path& element, object_path* job = nullptr) {
    method_result r;
    EXPECT_EQ(p_.server().invoke_method(test_, "RunDiagnostic",
                                        {{"ManagedElement", value::reference(element)}}, r),
              cim_error::ok);
    for (const auto& [name, v] : r.out)
      if (name == "Job" && v.ref && job) *job = *v.ref;
    EXPECT_FALSE(r.return_value.null);
    return r.return_value.u;
  }
  object_path port(std::size_t i) const { return path_of(ports_[i], DEVICE_KEYS); }
  instance only(const std::string& cls) {
    const auto all = all_of(p_, cls);
    EXPECT_EQ(all.size(), 1u) << cls;
    return all.empty() ? instance{} : all.front();
  }
  // The record numbers that the instances' keys end with.
  std::set<std::uint64_t> numbers_of(const std::string& cls, const std::string& tag) {
    std::set<std::uint64_t> out;
    for (const instance& i : all_of(p_, cls)) {
      const std::string id = text_of(i, "InstanceID");
      const auto at = id.rfind(tag);
      EXPECT_NE(at, std::string::npos) << id;
      if (at != std::string::npos) out.insert(std::stoull(id.substr(at + tag.size())));
    }
    return out;
  }

  served_provider p_;
  std::vector<instance> ports_;
  object_path test_;
};

TEST_F(CimDiagnostics, RunsNumberTheirRecordsAndAnswerTheCompletedJob) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  object_path job;
  ASSERT_EQ(diagnose(port(0), &job), 0u) << p_.log_text();
  ASSERT_EQ(job.class_name, "CIM_ConcreteJob");
  ASSERT_NE(job.key("InstanceID"), nullptr);
  EXPECT_TRUE(ends_with(job.key("InstanceID")->text, ":diagnostic"));
  instance j;
  ASSERT_EQ(p_.server().get_instance(job, j), cim_error::ok);
  EXPECT_EQ(uint_of(j, "JobState"), 7u);
  EXPECT_EQ(uint_of(j, "PercentComplete"), 100u);
  EXPECT_EQ(text_of(j, "Owner"), "VLX_DiagnosticTest");

  // The counts of every class after one run, before any update.
  for (const smis_test::count_row& row : smis_test::COUNTS)
    EXPECT_EQ(all_of(p_, row.cls).size(), row.after_diagnostic) << row.cls;

  const instance setting = only("VLX_DiagnosticSettingDataRecord");
  const instance result = only("VLX_DiagnosticCompletionRecord");
  EXPECT_TRUE(ends_with(text_of(setting, "InstanceID"), ":diag setting log 0"));
  EXPECT_TRUE(ends_with(text_of(result, "InstanceID"), ":diag result log 0"));
  EXPECT_EQ(text_of(result, "ManagedElementName"), text_of(ports_[0], "ElementName"));
  EXPECT_EQ(uint_of(only("VLX_DiagnosticLog"), "CurrentNumberOfRecords"), 1u);
  const value* settings = setting.get("Settings");
  ASSERT_TRUE(settings && !settings->null && settings->inst);
  EXPECT_EQ(text_of(*settings->inst, "InstanceID"),
            text_of(only("VLX_DiagnosticSettingData"), "InstanceID"));
  // The fresh served module is clean.
  std::string nine_ok;
  for (int i = 0; i < 9; ++i) nine_ok += "*OK";
  EXPECT_EQ(text_of(result, "RecordData"), nine_ok);
  EXPECT_EQ(uint_of(result, "CompletionState"), 2u);
  EXPECT_EQ(uint_of(result, "LoopsPassed"), 1u);
  EXPECT_EQ(uint_of(result, "LoopsFailed"), 0u);
  // The records and the job name the diagnosed port.
  for (const instance& a : all_of(p_, "VLX_RecordAppliesToElement"))
    EXPECT_EQ(ref_of(a, "Dependent").key("DeviceID")->text, text_of(ports_[0], "DeviceID"));
  const instance affected = only("VLX_AffectedJobElement");
  EXPECT_EQ(ref_of(affected, "AffectedElement").key("DeviceID")->text,
            text_of(ports_[0], "DeviceID"));
  EXPECT_EQ(ref_of(affected, "AffectingElement").key("InstanceID")->text,
            job.key("InstanceID")->text);

  // The port's DeviceID chooses the module, whatever the ports' names.
  RecordProperty("same_element_names",
                 text_of(ports_[0], "ElementName") == text_of(ports_[1], "ElementName"));
  ASSERT_EQ(diagnose(port(1)), 0u);
  EXPECT_EQ(ref_of(only("VLX_AffectedJobElement"), "AffectedElement").key("DeviceID")->text,
            text_of(ports_[1], "DeviceID"));
  std::map<std::string, int> applies;
  for (const instance& a : all_of(p_, "VLX_RecordAppliesToElement"))
    ++applies[ref_of(a, "Dependent").key("DeviceID")->text];
  EXPECT_EQ(applies, (std::map<std::string, int>{{text_of(ports_[0], "DeviceID"), 2},
                                                 {text_of(ports_[1], "DeviceID"), 2}}));
  EXPECT_EQ(numbers_of("VLX_DiagnosticSettingDataRecord", ":diag setting log "),
            (std::set<std::uint64_t>{0, 1}));
  EXPECT_EQ(numbers_of("VLX_DiagnosticCompletionRecord", ":diag result log "),
            (std::set<std::uint64_t>{0, 1}));
  EXPECT_EQ(uint_of(only("VLX_DiagnosticLog"), "CurrentNumberOfRecords"), 2u);
  EXPECT_EQ(all_of(p_, "CIM_ConcreteJob").size(), 1u) << "one job for every run";
  EXPECT_EQ(p_.unload(), cimserver::unload_result::unloaded);
}

// A module with an error bit (and a warning bit) completes failed.
TEST_F(CimDiagnostics, AModuleWithAnErrorCompletesFailed) {
  ASSERT_NO_FATAL_FAILURE(start(1, "pcie-errors=0x4"));
  ASSERT_EQ(diagnose(port(0)), 0u) << p_.log_text();
  const instance result = only("VLX_DiagnosticCompletionRecord");
  EXPECT_EQ(uint_of(result, "CompletionState"), 5u);
  EXPECT_EQ(uint_of(result, "LoopsPassed"), 0u);
  EXPECT_EQ(uint_of(result, "LoopsFailed"), 1u);
  EXPECT_NE(text_of(result, "RecordData").find("Error"), std::string::npos)
      << text_of(result, "RecordData");
}

// An element that names no module: invalid parameter, no record; the job
// is reset all the same once it exists.
TEST_F(CimDiagnostics, AnElementOfNoModuleAnswersInvalidParameter) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  object_path unknown = port(0);
  for (auto& [name, v] : unknown.keys)
    if (name == "DeviceID") v.text += "-none";
  // A port the server cannot find reaches the method as no element.
  object_path job;
  EXPECT_EQ(diagnose(unknown, &job), 5u);
  EXPECT_TRUE(job.class_name.empty());
  EXPECT_TRUE(all_of(p_, "CIM_ConcreteJob").empty());
  // An element of another class whose ElementName no port carries.
  const instance system = only("VLX_ComputerSystem");
  EXPECT_EQ(diagnose(path_of(system, {"Name", "CreationClassName"}), &job), 5u);
  EXPECT_TRUE(job.class_name.empty());
  EXPECT_EQ(p_.log_lines("ERROR vlx-smis Nubrim device not found for diagnostics").size(), 1u);
  EXPECT_EQ(uint_of(only("CIM_ConcreteJob"), "JobState"), 7u);
  EXPECT_TRUE(all_of(p_, "VLX_DiagnosticCompletionRecord").empty());
  EXPECT_TRUE(all_of(p_, "VLX_AffectedJobElement").empty());
}

// The log keeps the newest hundred records; the counter goes on counting.
TEST_F(CimDiagnostics, TheLogKeepsTheNewestHundredRecords) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  for (int i = 0; i < 101; ++i) ASSERT_EQ(diagnose(port(0)), 0u) << i;
  EXPECT_EQ(uint_of(only("VLX_DiagnosticLog"), "CurrentNumberOfRecords"), 100u);
  std::set<std::uint64_t> kept;
  for (std::uint64_t n = 1; n <= 100; ++n) kept.insert(n);
  EXPECT_EQ(numbers_of("VLX_DiagnosticCompletionRecord", ":diag result log "), kept);
  EXPECT_EQ(numbers_of("VLX_DiagnosticSettingDataRecord", ":diag setting log "), kept);
  EXPECT_EQ(all_of(p_, "VLX_LogManagesRecord").size(), 200u);
}

// Every method of this file from four threads at once over two modules:
// each call gets its own answer, none waits for ever, and the update pass
// still runs afterwards.
TEST(CimMethodsConcurrently, FourThreadsGetTheirOwnAnswers) {
  firmware_fixture f(2);
  ASSERT_NO_FATAL_FAILURE(f.start());
  const auto ports = all_of(f.p, "VLX_NubrimPort");
  const auto services = all_of(f.p, "VLX_SoftwareInstallationService");
  const auto tests = all_of(f.p, "VLX_DiagnosticTest");
  ASSERT_EQ(ports.size(), 2u);
  ASSERT_EQ(services.size(), 2u);
  ASSERT_EQ(tests.size(), 1u);
  vlx_testing::temp_dir scratch{"vlx_cim_fw_threads_"};
  { std::ofstream(scratch / "plain") << "x"; }
  constexpr int ROUNDS = 5;
  auto worker = [&](int t) {
    const std::size_t m = static_cast<std::size_t>(t % 2);
    const std::string dir = (scratch / ("dir" + std::to_string(t))).string();
    std::filesystem::create_directory(dir);
    std::vector<std::string> faults;
    auto expect = [&](bool ok, const std::string& what) {
      if (!ok) faults.push_back(what);
    };
    for (int i = 0; i < ROUNDS; ++i) {
      method_result r;
      expect(f.p.server().invoke_method(
                 path_of(tests[0], SERVICE_KEYS), "RunDiagnostic",
                 {{"ManagedElement", value::reference(path_of(ports[m], DEVICE_KEYS))}},
                 r) == cim_error::ok &&
                 r.return_value.u == 0,
             "RunDiagnostic");
      r = {};
      expect(f.p.server().invoke_method(path_of(services[m], SERVICE_KEYS),
                                        "UpdateFirmwareDirectory",
                                        {{"FirmwareDir", value::string(dir)}}, r) == cim_error::ok &&
                 r.return_value.b,
             "UpdateFirmwareDirectory " + dir);
      r = {};
      expect(f.p.server().invoke_method(
                 path_of(services[m], SERVICE_KEYS), "UpdateFirmwareDirectory",
                 {{"FirmwareDir", value::string((scratch / "plain").string())}},
                 r) == cim_error::ok &&
                 !r.return_value.b,
             "UpdateFirmwareDirectory plain");
      r = {};
      expect(f.p.server().invoke_method(path_of(services[m], SERVICE_KEYS), "InstallFromURI",
                                        {{"URI", value::string("missing.nzr")}},
                                        r) == cim_error::ok &&
                 r.return_value.u == FAILED,
             "InstallFromURI");
    }
    return faults;
  };
  std::vector<std::future<std::vector<std::string>>> runs;
  for (int t = 0; t < 4; ++t) runs.push_back(std::async(std::launch::async, worker, t));
  for (auto& r : runs) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "a call hangs";
    for (const std::string& fault : r.get()) ADD_FAILURE() << fault;
  }
  ASSERT_NO_FATAL_FAILURE(run_pass(f.p));
  const auto log = all_of(f.p, "VLX_DiagnosticLog");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(uint_of(log[0], "CurrentNumberOfRecords"), 4u * ROUNDS);
  EXPECT_EQ(f.p.unload(), cimserver::unload_result::unloaded);
}

}  // namespace
