// The generator over real files: a whole generation into a directory
// target, the failures that end one, its private directory, the thread's
// end, and the two collection services the gatherers use.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "service_log_support.h"

namespace service_log_test {
namespace {

// These are log4cxx's integer values for WARN and ERROR. logged_at compares levels for equality,
// so an expected line that was logged at another level counts as absent.
constexpr int k_warn = 30000;
constexpr int k_error = 40000;

// 17 March 2014 09:30:15 in the local time zone.
std::time_t fixed_time() {
  // The tm fields count years from 1900 and months from 0, so 2014 is stored as 114 and March as
  // 2.
  std::tm t{};
  t.tm_year = 2014 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 17;
  t.tm_hour = 9;
  t.tm_min = 30;
  t.tm_sec = 15;
  // With -1, mktime works out itself whether summer time applies. The zero left by t{} would claim
  // standard time, and in a zone already on summer time on that date 09:30:15 would come back as
  // 10:30:15, changing the archive name.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// The clock's local time is written into the name: 2014-03-17 09:30:15 becomes 20140317T093015.
// Since fixed_time builds its value from local time too, the name is the same in every time zone.
const std::string k_fixed_name = "vlx-systemlog_20140317T093015.tar.bz2";

TEST_F(ServiceLogTest, AGenerationPacksEveryGathererIntoTheTargetDirectory) {
  write_file(root_ / "logs" / "a.log", "alpha\n");
  write_file(root_ / "logs" / "sub" / "b.log", "beta\n");
  write_file(root_ / "single.txt", "one\n");
  script("lister", "echo listed");
  add_gatherer("first", [&](const boost::shared_ptr<vlx::bug_report_service>& svc) {
    // A gatherer returns one code, so the result of this first collection is checked here, and
    // only the second one reaches the generation.
    EXPECT_EQ(svc->collect_file(root_ / "logs"), 0u);
    return svc->collect_file(root_ / "single.txt");
  });
  add_gatherer("second", [&](const boost::shared_ptr<vlx::bug_report_service>& svc) {
    return svc->collect_cmd_output("lister.txt", "lister", {}, 1);
  });
  // The clock must be set before generate(), because the archive name checked below is derived
  // from it.
  vlx::bug_report_svc::set_clock(&fixed_time);

  const auto svc = generate();
  EXPECT_EQ(svc->get_result(), 0u);
  EXPECT_TRUE(svc->get_success());
  EXPECT_FALSE(svc->is_running());
  const fs::path delivered = out_ / k_fixed_name;
  EXPECT_EQ(svc->get_output_file_path(), delivered);
  struct stat st {};
  // This must be an ASSERT: if stat failed, the mode checked next would be that of a zeroed
  // structure.
  ASSERT_EQ(::stat(delivered.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits along with the
  // permissions, so 0600 means owner read and write and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The whole set is compared, so a surplus member fails as well as a missing one. Directories are
  // members of their own, listed by tar with a trailing slash.
  EXPECT_EQ(listing(delivered), (std::set<std::string>{"logs/", "logs/a.log", "logs/sub/",
                                                        "logs/sub/b.log", "single.txt", "lister.txt"}));
  EXPECT_TRUE(tmp_is_empty());  // the private directory is gone
  EXPECT_TRUE(svc->get_output_directory().empty());
}

TEST_F(ServiceLogTest, AFailingGathererEndsTheGenerationWithItsCode) {
  fs::path seen;
  auto first = add_gatherer("first", [&](const boost::shared_ptr<vlx::bug_report_service>& svc) {
    // The path is saved while the directory exists, since the generator removes it at the end and
    // the last check needs to know where it was.
    seen = svc->get_output_directory();
    EXPECT_TRUE(fs::is_directory(seen));
    return vlx_error_code_t{90003};
  });
  // Registered after the failing gatherer, this one must see no call at all: the first nonzero
  // code ends the round.
  auto second = add_gatherer("second", [](const auto&) { return vlx_error_code_t{0}; });
  const auto svc = generate();
  EXPECT_EQ(svc->get_result(), 90003u);
  EXPECT_FALSE(svc->get_success());
  EXPECT_FALSE(svc->is_running());
  EXPECT_EQ(first->calls, 1);
  EXPECT_EQ(second->calls, 0);
  EXPECT_TRUE(fs::is_empty(out_));
  EXPECT_TRUE(tmp_is_empty());
  EXPECT_FALSE(fs::exists(seen));
}

// Two logs started in one second get directories of their own, and names
// planted in TMPDIR in advance are neither followed nor touched.
TEST_F(ServiceLogTest, GenerationsOfTheSameSecondShareNothingAndIgnorePlantedNames) {
  // Both generations read the same second and so derive the same base name; whatever keeps them
  // apart cannot come from the time.
  vlx::bug_report_svc::set_clock(&fixed_time);
  const fs::path victim = root_ / "victim";
  write_file(victim, "keep\n");
  // The links occupy the two names that can be predicted from the clock. Following the first would
  // overwrite victim with an archive; following the second would put x.log straight into root_.
  fs::create_symlink(victim, tmp_ / k_fixed_name);
  fs::create_symlink(root_, tmp_ / "vlx-systemlog_20140317T093015");

  std::mutex m;
  std::vector<fs::path> staging;
  // One gatherer serves both generations, which may call it at the same time from their own
  // threads, so the shared vector is filled under the mutex.
  add_gatherer("record", [&](const boost::shared_ptr<vlx::bug_report_service>& svc) {
    std::lock_guard<std::mutex> lock(m);
    staging.push_back(svc->get_output_directory());
    write_file(svc->get_output_directory() / "x.log", "x\n");
    return vlx_error_code_t{0};
  });
  // Both archives carry the same file name, so each generation needs a target directory of its
  // own.
  const fs::path out2 = root_ / "out2";
  fs::create_directories(out2);
  auto a = boost::make_shared<vlx::bug_report_svc>();
  auto b = boost::make_shared<vlx::bug_report_svc>();
  // Both are started before either is waited for, so that they can overlap; generate() would wait
  // for the first to end.
  a->start_generation(boost::make_shared<vlx::url>("file://" + out_.string()));
  b->start_generation(boost::make_shared<vlx::url>("file://" + out2.string()));
  a->wait_for_generation();
  b->wait_for_generation();
  EXPECT_EQ(a->get_result(), 0u);
  EXPECT_EQ(b->get_result(), 0u);
  ASSERT_EQ(staging.size(), 2u);
  // The full paths differ while the last component is the plain timestamped name, so what makes
  // them distinct lies in a directory above it.
  EXPECT_NE(staging[0], staging[1]);
  EXPECT_EQ(staging[0].filename(), "vlx-systemlog_20140317T093015");
  EXPECT_EQ(listing(out_ / k_fixed_name), (std::set<std::string>{"x.log"}));
  EXPECT_EQ(listing(out2 / k_fixed_name), (std::set<std::string>{"x.log"}));
  EXPECT_EQ(vlx_testing::read_file((root_ / "victim").string()), "keep\n");
  EXPECT_TRUE(fs::is_symlink(tmp_ / k_fixed_name));
  EXPECT_TRUE(fs::is_symlink(tmp_ / "vlx-systemlog_20140317T093015"));
  EXPECT_FALSE(fs::exists(root_ / "x.log"));
}

// A gatherer that keeps the generator alive past the caller's last
// reference: the generator then ends on its own thread.
TEST_F(ServiceLogTest, TheLastReferenceMayDieOnTheGenerationThread) {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  bool holding = false;
  boost::shared_ptr<vlx::bug_report_service> kept;
  add_gatherer("holder", [&](const boost::shared_ptr<vlx::bug_report_service>& svc) {
    std::unique_lock<std::mutex> lock(m);
    // This extra reference keeps the generator alive after the caller's pointer is gone, until the
    // test resets it.
    kept = svc;
    holding = true;
    cv.notify_all();
    // Waiting gives up the mutex, which lets the test thread take it. The predicate covers
    // spurious wakeups and a release that came before the wait.
    cv.wait(lock, [&] { return released; });
    return vlx_error_code_t{0};
  });
  // A weak reference shows when the generator is destroyed without prolonging its life.
  boost::weak_ptr<vlx::bug_report_svc> weak;
  {
    auto svc = boost::make_shared<vlx::bug_report_svc>();
    weak = svc;
    svc->start_generation(boost::make_shared<vlx::url>("file://" + out_.string()));
  }
  {
    std::unique_lock<std::mutex> lock(m);
    // The test must see holding before it resets kept. Otherwise the gatherer could store its
    // reference after the reset, and the generator would outlive the test's deadline.
    cv.wait(lock, [&] { return holding; });
    released = true;
    kept.reset();
  }
  cv.notify_all();
  // Nothing can be joined once the caller's pointer is gone, so the end is polled every 2 ms. The
  // 30 second limit turns a leaked generator into a failed check, not a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(weak.expired());
  // The generation finished before the generator went away.
  const auto deadline2 = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (archives_in(out_).empty() && std::chrono::steady_clock::now() < deadline2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(archives_in(out_).size(), 1u);
}

TEST_F(ServiceLogTest, CollectingFiles) {
  write_file(root_ / "f.log", "f\n");
  add_gatherer("files", [&](const boost::shared_ptr<vlx::bug_report_service>& svc) {
    EXPECT_EQ(svc->collect_file(root_ / "missing"), 90004u);
    EXPECT_EQ(svc->collect_file(root_ / "f.log"), 0u);
    EXPECT_EQ(svc->collect_file(root_ / "f.log"), 90004u);  // never overwritten
    // The refused collections stay local to the gatherer: only the code it returns counts, so the
    // generation still succeeds.
    return vlx_error_code_t{0};
  });
  const auto svc = generate();
  EXPECT_EQ(svc->get_result(), 0u);
  EXPECT_EQ(logged_at(k_warn, "File does not exist: " + (root_ / "missing").string()), 1u);
  EXPECT_EQ(logged_at(k_error, "Failed to copy file " + (root_ / "f.log").string() + " to "), 1u);
}

// What a command writes, per stream mask, and how its ending is answered.
TEST_F(ServiceLogTest, CollectingCommandOutput) {
  // Writing to stdout, stderr and stdout again lets the mask 3 row show that both streams land in
  // one file in the order written.
  const std::string speak = script("speak", "echo out; echo err >&2; echo out2");
  const std::string fails = script("fails", "echo partial; exit 1");
  const std::string args = script("args", "for a in \"$@\"; do echo \"[$a]\"; done");
  struct row {
    const char* what;
    std::string exe;
    std::vector<std::string> args;
    int streams;
    vlx_error_code_t result;
    bool file;
    std::string content;
  };
  // In the mask, 1 selects stdout and 2 adds stderr, so 3 takes both and 0 leaves an empty file. A
  // nonzero exit keeps the partial output, while a missing tool creates no file. The last row
  // shows that no shell expands the arguments: $PATH arrives as five characters.
  const std::vector<row> rows = {
      {"mask 0", "speak", {}, 0, 0, true, ""},
      {"mask 1", "speak", {}, 1, 0, true, "out\nout2\n"},
      {"mask 3", "speak", {}, 3, 0, true, "out\nerr\nout2\n"},
      {"exit 1", "fails", {}, 1, 90003, true, "partial\n"},
      {"not on PATH", "vlx-absent-tool", {}, 1, 90002, false, ""},
      {"a literal argument", "args", {";rm -rf x", "$PATH"}, 1, 0, true, "[;rm -rf x]\n[$PATH]\n"},
  };
  std::vector<std::string> contents(rows.size());
  std::vector<bool> present(rows.size());
  std::vector<vlx_error_code_t> results(rows.size());
  // The gatherer only records what happened; the comparison follows after the generation, where
  // SCOPED_TRACE can name the failing row.
  add_gatherer("commands", [&](const boost::shared_ptr<vlx::bug_report_service>& svc) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::string name = "out" + std::to_string(i) + ".txt";
      results[i] = svc->collect_cmd_output(name, rows[i].exe, rows[i].args, rows[i].streams);
      present[i] = fs::exists(svc->get_output_directory() / name);
      contents[i] = vlx_testing::read_file((svc->get_output_directory() / name).string());
    }
    EXPECT_FALSE(fs::exists(svc->get_output_directory() / "x"));
    return vlx_error_code_t{0};
  });
  EXPECT_EQ(generate()->get_result(), 0u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_EQ(results[i], rows[i].result);
    EXPECT_EQ(present[i], rows[i].file);
    EXPECT_EQ(contents[i], rows[i].content);
  }
  EXPECT_EQ(logged_at(k_warn, "Execute command process failed. Executable: " + fails + " exit code: 1"), 1u);
  EXPECT_EQ(logged_at(k_warn, "Failed to locate the vlx-absent-tool executable: "), 1u);
}

TEST_F(ServiceLogTest, ACommandPastItsBoundIsStoppedAndTheLogGoesOn) {
  // exec replaces the shell with sleep, so the long-running process is the very one that was
  // started, not a child of it.
  const std::string hangs = script("hangs", "echo started; exec sleep 600");
  // Here $$ is the script's own process id, so it ends by signal 9 and has no exit code.
  const std::string killed = script("killed", "kill -9 $$");
  // The limit is static and applies to every generator; the fixture puts the default back before
  // and after each test.
  vlx::bug_report_svc::set_command_time_limit(std::chrono::milliseconds(300));
  vlx_error_code_t hung = 0, signalled = 0;
  std::chrono::steady_clock::duration took{};
  std::string kept;
  add_gatherer("commands", [&](const boost::shared_ptr<vlx::bug_report_service>& svc) {
    const auto start = std::chrono::steady_clock::now();
    hung = svc->collect_cmd_output("hang.txt", "hangs", {}, 1);
    took = std::chrono::steady_clock::now() - start;
    kept = vlx_testing::read_file((svc->get_output_directory() / "hang.txt").string());
    signalled = svc->collect_cmd_output("killed.txt", "killed", {}, 1);
    return vlx_error_code_t{0};
  });
  EXPECT_EQ(generate()->get_result(), 0u);
  EXPECT_EQ(hung, 90003u);
  // The bound of 300 ms plus 6 seconds for stopping the command allows 6.3 seconds, far below the
  // 600 the script would sleep.
  EXPECT_LT(took, std::chrono::milliseconds(300) + std::chrono::seconds(6));
  EXPECT_EQ(kept, "started\n");
  EXPECT_EQ(logged_at(k_error, "Command " + hangs + " ran longer than its bound of 300 ms"), 1u);
  // A signal gives the same code as a timeout or a nonzero exit; only the logged text tells them
  // apart.
  EXPECT_EQ(signalled, 90003u);
  EXPECT_EQ(logged_at(k_warn, "Executable: " + killed + " exit code: signal 9"), 1u);
}

TEST_F(ServiceLogTest, AWaitWithoutAStartRunsHereAndHasNowhereToDeliver) {
  auto second = add_gatherer("any", [](const auto&) { return vlx_error_code_t{0}; });
  auto svc = boost::make_shared<vlx::bug_report_svc>();
  EXPECT_EQ(*svc->get_operation_phase(), "Initializing");
  // With no start there is no target URL. The gatherers still run, and the generation fails only
  // at delivery, with 90007.
  svc->wait_for_generation();
  EXPECT_EQ(second->calls, 1);
  EXPECT_EQ(svc->get_result(), 90007u);
  // The phase keeps the last step reached, even after a failure.
  EXPECT_EQ(*svc->get_operation_phase(), "Generating system log");
  EXPECT_TRUE(tmp_is_empty());
}

}  // namespace
}  // namespace service_log_test
