// Settings directories and the service base over real directories: the
// defaults, the checks and their order, the write probe, the migration of
// old runtime files, the log set-up's properties, the log directory in use,
// and a service run in a child process, in the foreground and as a daemon,
// until SIGTERM ends it.
#include <log4cxx/consoleappender.h>
#include <log4cxx/fileappender.h>
#include <log4cxx/simplelayout.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <cstring>
#include <functional>
#include <sstream>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "vlx_mgmt/service/service_base.h"
#include "vlx_mgmt/service/settings_dir_helpers.h"
#include "vlx_testing/read_file.h"
#include "vlx_testing/temp_dir.h"

namespace fs = boost::filesystem;

namespace {

using vlx::settings_dir_helpers;

// Creates missing parents, so "keys/sub/b" takes one call. The temporary stream closes at the end
// of the statement, and the text is on disk before the next check.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p.string()) << text;
}

// Converts back from the log4cxx string type so that expectations can be written as ordinary
// literals.
std::string ls_text(const log4cxx::LogString& s) {
  LOG4CXX_ENCODE_CHAR(out, s);
  return out;
}

// Gives each test its own temporary tree with one directory for every role, so that a test can
// spoil a single argument and leave the others valid.
class SettingsDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"static", "runtime", "config", "public", "doc"}) fs::create_directories(root_ / d);
  }
  // The documentation directory is named after the product under
  // /usr/share/doc/; a product name that climbs back out of it points it at
  // the test's own directory.
  std::string product() const { return "../../.." + (root_ / "doc").string(); }
  // An empty result means that construction succeeded. The object is dropped, but what it did on
  // disk, such as creating a runtime directory, remains.
  std::string message_of(const std::string& product, const std::string& st, const std::string& rt,
                         const std::string& cf, const std::string& pb) {
    try {
      settings_dir_helpers h(product, st, rt, cf, pb);
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }
  std::string dir(const char* name) const { return (root_ / name).string(); }

  // Must stay declared before root_, which is initialised from it; members are built in
  // declaration order.
  vlx_testing::temp_dir tmp_{"vlx_settings_"};
  fs::path root_{tmp_.str()};
};

TEST_F(SettingsDirsTest, GivenDirectoriesAreStoredAbsoluteAndTheProbeLeavesNothing) {
  // A leftover probe file must not disturb the check: it is truncated, written and then removed
  // with the probe.
  write(root_ / "runtime" / ".dmr_tmp", "old probe");
  settings_dir_helpers h(product(), dir("static"), dir("runtime"), dir("config"), dir("public"));
  EXPECT_EQ(h.static_data_dir(), dir("static"));
  EXPECT_EQ(h.runtime_data_dir(), dir("runtime"));
  EXPECT_EQ(h.config_dir(), dir("config"));
  EXPECT_EQ(h.public_dir(), dir("public"));
  // Making a path absolute does not resolve its ".." parts, so the climbing product name shows up
  // unchanged in the stored value.
  EXPECT_EQ(h.doc_data_dir(), "/usr/share/doc/" + product() + "/");
  EXPECT_FALSE(fs::exists(root_ / "runtime" / ".dmr_tmp"));

  // A relative runtime directory is taken from the working directory and
  // created one level deep.
  const fs::path cwd = fs::current_path();
  // The working directory is changed only around the construction. The expectations after it was
  // restored show that the stored path no longer depends on it.
  fs::current_path(root_);
  settings_dir_helpers rel(product(), dir("static"), "fresh", dir("config"), dir("public"));
  fs::current_path(cwd);
  EXPECT_EQ(rel.runtime_data_dir(), dir("fresh"));
  EXPECT_TRUE(fs::is_directory(root_ / "fresh"));
}

// The defaults, as far as this machine lets them show without creating a
// system directory: a default that exists is stored, one that does not is
// named in the failure.
TEST_F(SettingsDirsTest, EmptyArgumentsSelectTheDefaults) {
  // A row leaves one argument empty and names the default that must then be used, with the message
  // expected when this machine lacks that directory.
  struct row {
    const char* default_dir;
    std::function<std::string()> attempt;
    std::function<std::string(const settings_dir_helpers&)> stored;
    const char* missing_text;
  };
  const row rows[] = {
      {"/usr/share/vlx/", [&] { return message_of(product(), "", dir("runtime"), dir("config"), dir("public")); },
       [](const settings_dir_helpers& h) { return h.static_data_dir(); },
       "Static data directory (/usr/share/vlx/) does not exist.  Files were not properly installed."},
      {"/etc/vlx/", [&] { return message_of(product(), dir("static"), dir("runtime"), "", dir("public")); },
       [](const settings_dir_helpers& h) { return h.config_dir(); },
       "Config directory (/etc/vlx/) does not exist.  Files were not properly installed."},
      {"/var/run/", [&] { return message_of(product(), dir("static"), dir("runtime"), dir("config"), ""); },
       [](const settings_dir_helpers& h) { return h.public_dir(); },
       "Public directory (/var/run/) does not exist."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.default_dir);
    const std::string msg = r.attempt();
    // Both outcomes prove the default: either construction succeeds with it or the failure names
    // it.
    if (fs::is_directory(r.default_dir)) {
      EXPECT_EQ(msg, "");
    } else {
      EXPECT_EQ(msg, r.missing_text);
    }
  }
  // An ordinary product name, without the climbing, shows how the documentation path is put
  // together.
  EXPECT_EQ(message_of("vlx-no-such-product", dir("static"), dir("runtime"), dir("config"), dir("public")),
            "Documentation directory (/usr/share/doc/vlx-no-such-product/) does not exist.");
  // Public directory's default exists on every Linux machine.
  settings_dir_helpers h(product(), dir("static"), dir("runtime"), dir("config"), "");
  // The trailing slash survives here; only service_base strips it when it records the directories.
  EXPECT_EQ(h.public_dir(), "/var/run/");
}

// Each row fails one check while the ones before it pass, so the text tells which check stopped
// the constructor.
TEST_F(SettingsDirsTest, TheChecksFailInOrderWithTheirReasons) {
  write(root_ / "file", "x");
  fs::create_directories(root_ / "probe_blocked" / ".dmr_tmp");  // the probe cannot be opened
  struct row {
    const char* what;
    std::string st, rt, cf, pb;
    std::string text;
  };
  // Rows also pass this path for later arguments: the first row has four missing directories, yet
  // only the static one may be named.
  const std::string missing = dir("missing");
  const row rows[] = {
      {"static first", missing, missing, missing, missing,
       "Static data directory (" + missing + ") does not exist.  Files were not properly installed."},
      {"runtime parent missing", dir("static"), dir("missing") + "/deeper", dir("config"), dir("public"),
       "Failed to create runtime data directory (" + dir("missing") +
           "/deeper). Please assure that this application has write permissions.  Error: "},
      {"runtime is a file", dir("static"), dir("file"), dir("config"), dir("public"),
       "Runtime data path (" + dir("file") +
           ") is not a directory. Please remove the file and try running the application again."},
      {"probe fails", dir("static"), dir("probe_blocked"), dir("config"), dir("public"),
       "Permission denied while trying to access runtime data directory (" + dir("probe_blocked") +
           "). Are you running as root?"},
      {"config", dir("static"), dir("runtime"), missing, missing,
       "Config directory (" + missing + ") does not exist.  Files were not properly installed."},
      {"public", dir("static"), dir("runtime"), dir("config"), missing,
       "Public directory (" + missing + ") does not exist."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Only the beginning is compared, because the message of a failed creation goes on with the
    // system's own error text.
    EXPECT_EQ(message_of(product(), r.st, r.rt, r.cf, r.pb).substr(0, r.text.size()), r.text);
  }
  // The file that stood in for the runtime directory must not have been touched.
  EXPECT_EQ(vlx_testing::read_file((root_ / "file").string()), "x");
  // Asking for "missing/deeper" must not create the parent on the way.
  EXPECT_FALSE(fs::exists(root_ / "missing"));

  boost::shared_ptr<settings_dir_helpers> out;
  // The empty arguments after the missing static directory select defaults, but the failure comes
  // before any of them is checked or created.
  EXPECT_FALSE(vlx::service_base::get_settings_dirs(product(), out, missing, "", "", ""));
  EXPECT_FALSE(out);
  EXPECT_TRUE(vlx::service_base::get_settings_dirs(product(), out, dir("static"), dir("runtime"),
                                                   dir("config"), dir("public")));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->product_name(), product());
}

// Covers single files first and then a whole directory; the old place is the static directory in
// both.
TEST_F(SettingsDirsTest, OldRuntimeFilesMoveIntoTheRuntimeDirectory) {
  settings_dir_helpers h(product(), dir("static"), dir("runtime"), dir("config"), dir("public"));
  write(root_ / "static" / "state.ini", "old");
  write(root_ / "runtime" / "state.ini", "new");
  // Both files exist and overwriting is off, so the call succeeds without copying, and the old
  // file stays although its removal was asked for.
  EXPECT_TRUE(h.migrate_runtime_file("state.ini", false, true, true));
  EXPECT_EQ(vlx_testing::read_file(dir("runtime") + "/state.ini"), "new");
  EXPECT_TRUE(fs::exists(root_ / "static" / "state.ini"));
  // With overwriting on, the old content replaces the new and the old file goes. Search is off
  // here and finds the same path.
  EXPECT_TRUE(h.migrate_runtime_file("state.ini", true, true, false));
  EXPECT_EQ(vlx_testing::read_file(dir("runtime") + "/state.ini"), "old");
  EXPECT_FALSE(fs::exists(root_ / "static" / "state.ini"));
  // Nothing to migrate is a success and must not leave an empty file behind.
  EXPECT_TRUE(h.migrate_runtime_file("absent.ini", true, true, true));
  EXPECT_FALSE(fs::exists(root_ / "runtime" / "absent.ini"));

  // The runtime side already has its own "a" but no "sub", so one call has to keep a file and
  // create a subdirectory.
  write(root_ / "static" / "keys" / "a", "old a");
  write(root_ / "static" / "keys" / "sub" / "b", "old b");
  write(root_ / "runtime" / "keys" / "a", "kept a");
  EXPECT_TRUE(h.migrate_runtime_data_dir("keys", false, true, true));
  EXPECT_EQ(vlx_testing::read_file(dir("runtime") + "/keys/a"), "kept a");
  EXPECT_EQ(vlx_testing::read_file(dir("runtime") + "/keys/sub/b"), "old b");
  // The old directory goes as a whole, including the "a" that was not copied over the kept one.
  EXPECT_FALSE(fs::exists(root_ / "static" / "keys"));
  EXPECT_TRUE(h.migrate_runtime_data_dir("nothing", false, true, true));
  EXPECT_FALSE(fs::exists(root_ / "runtime" / "nothing"));
}

// -------------------------------------------------------------- service base

TEST(ServiceBase, LogPropertiesReplaceTheRootAppenderAndAddTheAuditLogs) {
  using vlx::log_appender;
  using vlx::override_log_level;
  // What a properties file holds before the set-up changes it.
  auto file = [](bool with_level) {
    auto p = std::make_unique<log4cxx::helpers::Properties>();
    // This entry must disappear completely, level and appender name alike.
    p->setProperty(LOG4CXX_STR("log4j.rootLogger"), LOG4CXX_STR("info, mine"));
    // A key the set-up does not write; it has to come through unchanged.
    p->setProperty(LOG4CXX_STR("log4j.appender.rootConsole.layout"),
                   LOG4CXX_STR("org.apache.log4j.SimpleLayout"));
    if (with_level) p->setProperty(LOG4CXX_STR("log4j.defaultLogLevel"), LOG4CXX_STR("warn"));
    return p;
  };
  auto console_p = file(false);
  auto& console = *console_p;
  // No directories are needed, since the log directory does not depend on them.
  vlx::service_base::log_properties(console, nullptr, "app", log_appender::console, override_log_level::none);
  auto get = [](const log4cxx::helpers::Properties& p, const char* key) {
    // Builds the key from a character range, which also works where log4cxx uses wide characters.
    return ls_text(p.getProperty(log4cxx::LogString(key, key + std::strlen(key))));
  };
  // The file has no default level and none is forced, so the entry starts with the comma.
  EXPECT_EQ(get(console, "log4j.rootLogger"), ", rootConsole");
  EXPECT_EQ(get(console, "log4j.appender.rootConsole"), "org.apache.log4j.ConsoleAppender");
  EXPECT_EQ(get(console, "log4j.appender.rootConsole.layout"), "org.apache.log4j.SimpleLayout");
  // A key that was not set reads as an empty string: the console case adds nothing for the rolling
  // file.
  EXPECT_EQ(get(console, "log4j.appender.rootRollingFile"), "");
  // The audit logger is there although the root logs to the console only.
  EXPECT_EQ(get(console, "log4j.logger.audit"), "info, auditRollingJSON, auditRollingFile");
  EXPECT_EQ(get(console, "log4j.additivity.audit"), "false");
  EXPECT_EQ(get(console, "log4j.appender.auditRollingJSON"), "org.apache.log4j.RollingFileAppender");
  EXPECT_EQ(get(console, "log4j.appender.auditRollingJSON.File"), "/var/log/vortelix/app.audit.log.json");
  EXPECT_EQ(get(console, "log4j.appender.auditRollingJSON.layout"), "vlx.audit_json_layout");
  EXPECT_EQ(get(console, "log4j.appender.auditRollingFile"), "org.apache.log4j.RollingFileAppender");
  EXPECT_EQ(get(console, "log4j.appender.auditRollingFile.File"), "/var/log/vortelix/app.audit.log");

  struct row {
    override_log_level::enumeration level;
    const char* root;
  };
  // The file's default level is "warn" this time: it is used when nothing overrides it and gives
  // way to "error" and "debug".
  for (const row& r : {row{override_log_level::none, "warn, rootRollingFile"},
                       row{override_log_level::error, "error, rootRollingFile"},
                       row{override_log_level::debug, "debug, rootRollingFile"}}) {
    auto rolling_p = file(true);
    auto& rolling = *rolling_p;
    vlx::service_base::log_properties(rolling, nullptr, "app", log_appender::rolling_file, r.level);
    EXPECT_EQ(get(rolling, "log4j.rootLogger"), r.root);
    EXPECT_EQ(get(rolling, "log4j.appender.rootRollingFile.File"), "/var/log/vortelix/app.log");
  }
}

// Both calls return before the logging library is configured, so the logging of the test process
// stays as it was.
TEST(ServiceBase, LogInitNeedsAReadablePropertiesFile) {
  vlx_testing::temp_dir d("vlx_log_init_");
  EXPECT_FALSE(vlx::service_base::log_init((d / "absent.properties").string(), nullptr, "app",
                                           vlx::log_appender::console, vlx::override_log_level::none));
  // A directory passes the existence check and fails only when its content is loaded.
  EXPECT_FALSE(vlx::service_base::log_init(d.str(), nullptr, "app", vlx::log_appender::console,
                                           vlx::override_log_level::none));
}

TEST(ServiceBase, TheLogPathIsTheRootFileAppendersDirectory) {
  // The root logger belongs to the whole process, so both appenders are taken off again at the
  // end.
  auto root = log4cxx::Logger::getRootLogger();
  auto console = std::make_shared<log4cxx::ConsoleAppender>(std::make_shared<log4cxx::SimpleLayout>());
  // Attached first, so the later expectation also shows that an appender without a file is skipped
  // and the search goes on.
  root->addAppender(console);
  EXPECT_EQ(vlx::service_base::get_log_path(), "/var/log/vortelix");
  vlx_testing::temp_dir d("vlx_log_path_");
  auto file = std::make_shared<log4cxx::FileAppender>(std::make_shared<log4cxx::SimpleLayout>(),
                                                      (d / "app.log").string(), true);
  root->addAppender(file);
  EXPECT_EQ(vlx::service_base::get_log_path(), d.str());
  root->removeAppender(file);
  root->removeAppender(console);
  // Closes the log file before the temporary directory, declared earlier in this scope, is
  // deleted.
  file->close();
}

TEST(ServiceBase, SettingsDirectoriesAreRecordedOnceAndNormalized) {
  struct row {
    const char* in;
    const char* out;
  };
  // The rows cover a trailing slash, a path that needs no change, an explicit "." at the end and
  // an empty path.
  for (const row& r : {row{"/var/run/", "/var/run"}, row{"/var/run", "/var/run"}, row{"a/b/.", "a/b"},
                       row{"", ""}}) {
    EXPECT_EQ(vlx::service_base::normalize_to_dir(r.in).string(), r.out) << r.in;
  }
  // The first values stay; the process-wide members are reset for the next
  // repetition of this case.
  vlx::service_base::init_settings_dirs("/s/", "/d/", "", "/c/", "/p/");
  // Only the runtime directory was empty in the first call, so "/r2/" is the one value taken from
  // this call, stored as "/r2".
  vlx::service_base::init_settings_dirs("/s2", "/d2", "/r2/", "/c2", "/p2");
  EXPECT_EQ(vlx::service_base::static_data_dir_, "/s");
  EXPECT_EQ(vlx::service_base::doc_data_dir_, "/d");
  EXPECT_EQ(vlx::service_base::runtime_data_dir_, "/r2");
  EXPECT_EQ(vlx::service_base::config_dir_, "/c");
  EXPECT_EQ(vlx::service_base::public_dir_, "/p");
  // An empty member counts as not set, so clearing them is enough to start over.
  for (auto* m : {&vlx::service_base::static_data_dir_, &vlx::service_base::doc_data_dir_,
                  &vlx::service_base::runtime_data_dir_, &vlx::service_base::config_dir_,
                  &vlx::service_base::public_dir_}) {
    m->clear();
  }
}

// A service whose body waits for a signal; it reports through files.
volatile sig_atomic_t g_signalled = 0;
// Does no more than store the number, since little else is allowed in a signal handler; the body
// reads it to learn that a signal came and which one.
void on_signal(int sig) { g_signalled = sig; }

// Its process is not the one that checks the results, so it leaves its pid, working directory and
// received signal in files of the given directory.
class waiting_service : public vlx::service_base {
 public:
  // The empty paths leave the process-wide directory members unset, so this class does not disturb
  // other tests.
  waiting_service(std::string report_dir, bool configure_ok)
      : service_base("", "", "", "", "", "waiting"), dir_(std::move(report_dir)), ok_(configure_ok) {}
  bool configure() override { return ok_; }
  void background_callback() override {}
  int run_service() override {
    // SIGTERM stays blocked until the body waits for it, so a signal sent
    // as soon as "started" appears is not lost.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
    // The working directory tells the two modes apart: the daemon has moved to "/", the foreground
    // service has not.
    char cwd[4096] = {};
    if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '?';
    // Written under another name and then renamed, so whoever waits for "started" finds it
    // complete.
    std::ofstream(dir_ + "/started.tmp") << ::getpid() << " " << cwd;
    ::rename((dir_ + "/started.tmp").c_str(), (dir_ + "/started").c_str());
    // sigsuspend() unblocks all signals and waits in one step. Unblocking first and waiting
    // afterwards would leave a gap in which SIGTERM could arrive after the test of g_signalled,
    // and the wait would not end.
    sigset_t none;
    sigemptyset(&none);
    while (g_signalled == 0) ::sigsuspend(&none);
    std::ofstream(dir_ + "/ended") << g_signalled;
    // An unusual value, so the exit status shows that the body's result travelled through
    // run_step2() and run().
    return 7;
  }

 private:
  std::string dir_;
  bool ok_;
};

// Polls every 5 ms and gives up after 30 s, so a service that does not start fails the test
// instead of hanging it.
bool wait_for_file(const fs::path& p) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ServiceBase, AServiceRunsUntilSigtermInTheForegroundAndAsADaemon) {
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "daemon" : "foreground");
    vlx_testing::temp_dir tmp("vlx_service_run_");
    const fs::path d(tmp.str());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child ends through _exit(), so it neither goes on with the remaining tests nor runs the
    // destructor of tmp, which belongs to the parent.
    if (child == 0) {
      waiting_service svc(d.string(), true);
      ::_exit(svc.run(&on_signal, background));
    }
    int status = 0;
    pid_t service_pid = child;
    if (background) {
      // The launching process ends at once; the daemon goes on.
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // This 0 comes from the launching process leaving inside daemon(), not from the service
      // body, whose result would be 7.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_TRUE(wait_for_file(d / "started"));
    std::istringstream started(vlx_testing::read_file((d / "started").string()));
    std::string cwd;
    // The pid comes from the service itself: in the background case it differs from the forked
    // child, which has already ended.
    started >> service_pid >> cwd;
    EXPECT_EQ(cwd, background ? "/" : fs::current_path().string());
    ASSERT_EQ(::kill(service_pid, SIGTERM), 0);
    ASSERT_TRUE(wait_for_file(d / "ended"));
    // The file holds the signal number as text, "15" on Linux, which proves that the handler
    // passed to run() was installed.
    EXPECT_EQ(vlx_testing::read_file((d / "ended").string()), std::to_string(SIGTERM));
    if (!background) {
      // Only the foreground service is a child of the test and can be waited for, so its exit
      // value is checked only here.
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 7);
    } else {
      // The daemon is not our child; it is gone once its pid answers no more.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // Signal 0 delivers nothing and only asks whether the process exists.
      while (::kill(service_pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  // A service whose configuration fails never runs.
  waiting_service refused("/nonexistent", false);
  // The 1 comes back before any signal action is set and before the body starts, so this call can
  // run in the test process itself without blocking.
  EXPECT_EQ(refused.run(&on_signal, false), 1);
}

}  // namespace
