// The management gatherer with a stand-in bug-report tool (a shell script
// on the test's PATH): where its archive ends up, what of its output is
// believed, and what is collected besides.
#include <log4cxx/fileappender.h>
#include <log4cxx/simplelayout.h>

#include <sstream>

#include "service_log_support.h"
#include "vlx_mgmt/bug_report/mgmt_bug_report_gatherer.h"
#include "vlx_mgmt/service/service_base.h"

namespace service_log_test {
namespace {

constexpr int k_debug = 10000;
constexpr int k_error = 40000;

const std::string k_archive = "vlx-bugreport-20260101_host-a.tar.bz2";

class GathererTest : public ServiceLogTest {
 protected:
  void SetUp() override {
    ServiceLogTest::SetUp();
    gatherer_ = boost::make_shared<vlx::mgmt_bug_report_gatherer>(root_ / "korv.url");
  }
  // The tool writes its archive into `dir` (its working directory when
  // empty) and prints `line` with $f standing for the archive's path.
  void tool(const std::string& dir, const std::string& before, const std::string& line,
            int exit_code = 0) {
    script("vlx-bugreport", "f=" + (dir.empty() ? std::string("$PWD") : dir) + "/" + k_archive +
                                "\necho archive > \"$f\"\n" + before + "\necho \"" + line +
                                "\"\nexit " + std::to_string(exit_code));
  }
  // One generation with the management gatherer after the given ones.
  std::set<std::string> run_generation() {
    if (!registered_) vlx::bug_report_svc::register_bug_report_gatherer(gatherer_);
    registered_ = true;
    const auto svc = generate();
    EXPECT_EQ(svc->get_result(), 0u);
    const auto found = archives_in(out_);
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? std::set<std::string>{} : listing(found.front());
  }

  boost::shared_ptr<vlx::mgmt_bug_report_gatherer> gatherer_;
  bool registered_ = false;
};

TEST_F(GathererTest, TheToolsArchiveIsMovedIntoTheServiceLog) {
  // Far more output than a pipe holds before the archive's line.
  tool(tmp_.string(), "seq 1 20000", "Created $f");
  const auto members = run_generation();
  EXPECT_EQ(members.count(k_archive), 1u);
  EXPECT_FALSE(fs::exists(tmp_ / k_archive));
  EXPECT_EQ(logged_at(k_debug, "Running " + (bin_ / "vlx-bugreport").string()), 1u);
  EXPECT_EQ(logged_at(k_debug, "vlx-bugreport: 20000"), 1u);
}

TEST_F(GathererTest, TheFirstMatchingLineWinsAndARelativeNameIsTheToolsOwn) {
  // The second name is never read: no file of that name exists anyway.
  tool("", "", "$f\" ; echo \"/nowhere/vlx-bugreport-20260102_other.tgz");
  const auto members = run_generation();
  EXPECT_EQ(members.count(k_archive), 1u);
  EXPECT_EQ(logged("vlx-bugreport: /nowhere"), 0u);

  fs::remove_all(out_);
  fs::create_directories(out_);
  capture_->clear();
  tool("", "", k_archive);  // relative, resolved in the tool's working directory
  EXPECT_EQ(run_generation().count(k_archive), 1u);
}

TEST_F(GathererTest, AFailingToolMovesNothingAndItsOutputIsNotLogged) {
  tool(tmp_.string(), "", "$f", 1);
  const auto members = run_generation();
  EXPECT_EQ(members.count(k_archive), 0u);
  EXPECT_TRUE(fs::exists(tmp_ / k_archive));
  EXPECT_EQ(logged_at(k_error, "System log process failed. Executable: " + (bin_ / "vlx-bugreport").string()),
            1u);
  EXPECT_EQ(logged("vlx-bugreport: "), 0u);
}

TEST_F(GathererTest, ANameOutsideTheWorkingAreaIsLeftAlone) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  // Directly outside, and through a link in the working directory.
  for (const std::string& line :
       {(elsewhere / k_archive).string(), std::string("$PWD/vlx-bugreport-20260101_link.tgz")}) {
    SCOPED_TRACE(line);
    write_file(elsewhere / k_archive, "precious\n");
    script("vlx-bugreport", "ln -s " + (elsewhere / k_archive).string() +
                                " \"$PWD/vlx-bugreport-20260101_link.tgz\"\necho \"" + line + "\"");
    fs::remove_all(out_);
    fs::create_directories(out_);
    capture_->clear();
    const auto members = run_generation();
    EXPECT_EQ(members.count(k_archive), 0u);
    EXPECT_EQ(members.count("vlx-bugreport-20260101_link.tgz"), 0u);
    EXPECT_EQ(vlx_testing::read_file((elsewhere / k_archive).string()), "precious\n");
    EXPECT_EQ(logged_at(k_error, "System log archive outside the working area: "), 1u);
  }
}

TEST_F(GathererTest, AnArchiveOfThatNameAlreadyCollectedKeepsTheToolsFile) {
  tool(tmp_.string(), "", "$f");
  add_gatherer("earlier", [](const boost::shared_ptr<vlx::bug_report_service>& svc) {
    write_file(svc->get_output_directory() / k_archive, "earlier\n");
    return vlx_error_code_t{0};
  });
  run_generation();
  EXPECT_EQ(logged_at(k_error, "Error moving system log (" + (tmp_ / k_archive).string() +
                                   ") to output dir ("),
            1u);
  EXPECT_TRUE(fs::exists(tmp_ / k_archive));
}

TEST_F(GathererTest, WithoutTheToolTheLogsAndTheUrlFileAreStillCollected) {
  const fs::path logs = root_ / "provider-logs";
  auto appender = std::make_shared<log4cxx::FileAppender>(std::make_shared<log4cxx::SimpleLayout>(),
                                                          (logs / "provider.log").string(), true);
  auto rootlog = log4cxx::Logger::getRootLogger();
  rootlog->addAppender(appender);
  write_file(root_ / "korv.url", "https://korv.example/\n");
  const auto members = run_generation();
  rootlog->removeAppender(appender);
  appender->close();
  EXPECT_EQ(logged_at(k_error, "Failed to locate the vlx-bugreport executable: "), 1u);
  EXPECT_EQ(members.count("provider-logs/"), 1u);
  EXPECT_EQ(members.count("provider-logs/provider.log"), 1u);
  EXPECT_EQ(members.count("korv.url"), 1u);
  // No runtime data directory in the provider: no "data" is looked for.
  EXPECT_TRUE(vlx::service_base::runtime_data_dir_.empty());
  EXPECT_EQ(logged("File does not exist: data"), 0u);
}

TEST_F(GathererTest, ArchiveNamesInTheToolsOutput) {
  struct row {
    const char* line;
    const char* found;
  };
  const row rows[] = {
      {"Created /tmp/vlx-bugreport-20140317.093015-node1.tar.bz2",
       "/tmp/vlx-bugreport-20140317.093015-node1.tar.bz2"},
      {"a/b c/vlx-bugreport-20140317.1.tar", "/b c/vlx-bugreport-20140317.1.tar"},
      {"vlx-bugreport-20140317_x.tgz", "vlx-bugreport-20140317_x.tgz"},
      {"vlx-bugreport-2014031.x.tgz", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    std::istringstream in(std::string("noise\n") + r.line);
    EXPECT_EQ(gatherer_->parse_path_from_bug_report_output(in).string(), r.found);
  }
  EXPECT_EQ(logged_at(k_error, "failed to find vlx-bugreport filename in output of vlx-bugreport"), 1u);
}

}  // namespace
}  // namespace service_log_test
