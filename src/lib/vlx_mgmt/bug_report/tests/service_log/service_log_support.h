// What the service-log tests share: a private TMPDIR and PATH per test,
// captured log lines, gatherers made of a function, a generation run to its
// end, and the system's own tar to list archives. Every line logged in the
// whole test program is also kept, so that one check can show the session
// cookie never reached a log or trace.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "vlx_mgmt/bug_report/bug_report_svc.h"
#include "vlx_testing/capture_appender.h"
#include "vlx_testing/command_output.h"
#include "vlx_testing/read_file.h"
#include "vlx_testing/temp_dir.h"

namespace service_log_test {

namespace fs = boost::filesystem;

// Every event of the whole program, for the cookie check at its end.
inline std::shared_ptr<vlx_testing::capture_appender>& whole_run_capture() {
  static auto c = std::make_shared<vlx_testing::capture_appender>();
  return c;
}

// The last check of a test program (registered once per program): nothing
// it logged or traced, in any test, showed the session cookie's name.
class no_cookie_in_logs : public ::testing::Environment {
 public:
  void TearDown() override {
    std::size_t lines = 0;
    for (const auto& m : whole_run_capture()->messages()) {
      ++lines;
      EXPECT_EQ(m.find("vlx-cmgr-sid"), std::string::npos) << m;
    }
    // A program that ran a service-log case saw its lines (the check is
    // not an empty one); one that ran only other cases has none to check.
    if (log4cxx::Logger::getRootLogger()->isAttached(whole_run_capture())) {
      EXPECT_GT(lines, 0u);
    }
  }
};

class function_gatherer : public vlx::bug_report_gatherer {
 public:
  using body = std::function<vlx_error_code_t(const boost::shared_ptr<vlx::bug_report_service>&)>;
  function_gatherer(std::string name, body b) : name_(std::move(name)), body_(std::move(b)) {}
  const std::string& name() const override { return name_; }
  vlx_error_code_t gather_bug_report(const boost::shared_ptr<vlx::bug_report_service>& svc) const override {
    ++calls;
    return body_(svc);
  }
  mutable int calls = 0;

 private:
  std::string name_;
  body body_;
};

using vlx_testing::lines_of;
using vlx_testing::run_command;

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p.string()) << text;
}

class ServiceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = log4cxx::Logger::getRootLogger();
    root->setLevel(log4cxx::Level::getAll());
    if (!root->isAttached(whole_run_capture())) root->addAppender(whole_run_capture());
    capture_ = std::make_shared<vlx_testing::capture_appender>();
    root->addAppender(capture_);
    save_env("TMPDIR", saved_tmpdir_, had_tmpdir_);
    save_env("PATH", saved_path_, had_path_);
    fs::create_directories(tmp_);
    fs::create_directories(bin_);
    fs::create_directories(out_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    vlx::bug_report_svc::clean_registered_gatherer();
    vlx::bug_report_svc::set_clock({});
    vlx::bug_report_svc::set_command_time_limit(vlx::bug_report_svc::DEFAULT_COMMAND_TIME_LIMIT);
  }
  void TearDown() override {
    vlx::bug_report_svc::clean_registered_gatherer();
    vlx::bug_report_svc::set_clock({});
    vlx::bug_report_svc::set_command_time_limit(vlx::bug_report_svc::DEFAULT_COMMAND_TIME_LIMIT);
    restore_env("TMPDIR", saved_tmpdir_, had_tmpdir_);
    restore_env("PATH", saved_path_, had_path_);
    log4cxx::Logger::getRootLogger()->removeAppender(capture_);
  }

  static void save_env(const char* name, std::string& value, bool& had) {
    const char* v = std::getenv(name);
    had = v != nullptr;
    value = had ? v : "";
  }
  static void restore_env(const char* name, const std::string& value, bool had) {
    if (had) {
      ::setenv(name, value.c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  boost::shared_ptr<function_gatherer> add_gatherer(const std::string& name,
                                                    function_gatherer::body b) {
    auto g = boost::make_shared<function_gatherer>(name, std::move(b));
    vlx::bug_report_svc::register_bug_report_gatherer(g);
    return g;
  }

  // A shell script on the test's PATH.
  std::string script(const std::string& name, const std::string& body) {
    const fs::path p = bin_ / name;
    { std::ofstream(p.string()) << "#!/bin/sh\n" << body << "\n"; }
    ::chmod(p.c_str(), 0755);
    return p.string();
  }

  // One whole generation delivered into out_ (or the given target).
  boost::shared_ptr<vlx::bug_report_svc> generate(const std::string& target = "") {
    auto svc = boost::make_shared<vlx::bug_report_svc>();
    svc->start_generation(boost::make_shared<vlx::url>(target.empty() ? "file://" + out_.string() : target));
    svc->wait_for_generation();
    return svc;
  }

  // The archives in a directory.
  std::vector<fs::path> archives_in(const fs::path& dir) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().rfind(vlx::bug_report_svc::ARCHIVE_PREFIX, 0) == 0) {
        out.push_back(e.path());
      }
    }
    return out;
  }

  std::set<std::string> listing(const fs::path& archive) const {
    return lines_of(run_command("tar -tjf " + archive.string()));
  }

  bool tmp_is_empty() const { return fs::is_empty(tmp_); }

  std::size_t logged(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& m : capture_->messages()) n += m.find(part) != std::string::npos;
    return n;
  }
  std::size_t logged_at(int level, const std::string& part) const {
    std::size_t n = 0;
    for (const auto& r : capture_->records()) {
      n += r.first == level && r.second.find(part) != std::string::npos;
    }
    return n;
  }

  vlx_testing::temp_dir dir_{"vlx_service_log_"};
  fs::path root_{dir_.str()};
  fs::path tmp_ = root_ / "tmp";
  fs::path bin_ = root_ / "bin";
  fs::path out_ = root_ / "out";
  std::shared_ptr<vlx_testing::capture_appender> capture_;
  std::string saved_tmpdir_, saved_path_;
  bool had_tmpdir_ = false, had_path_ = false;
};

}  // namespace service_log_test
