// The firmware download against the loopback HTTP server, with archives the
// test builds: what each server answer and each request leaves in the store.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "firmware_test_support.h"
#include "loopback_server.h"
#include "vlx_mgmt_mzl/firmware/firmware_file_store.h"
#include "vlx_mgmt_mzl/host_download_firmware/firmware_download.h"
#include "vlx_testing/capture_appender.h"
#include "vlx_testing/os_log_capture.h"
#include "vlx_testing/read_file.h"
#include "vlx_testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vlx::firmware_download;
using vlx::firmware_file_store;
using vlx_test::loopback_server;
using vlx_test::recorded_request;
using vlx_test::reply_text;
using vlx_test::scripted_reply;

// A port nothing listens on: bound once, then let go.
int unused_port() {
  // The socket serves only to learn a port number; it does not listen, so a connection to that
  // port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0, which asks the system to choose a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname reads the buffer size from here and writes the used size back. The call fills in
  // the port that the system chose.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The address holds the port in network byte order.
  return ntohs(addr.sin_port);
}

// The order of a directory walk is unspecified, so the names are sorted and can be compared with a
// fixed list.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Points the process-wide store at a temporary directory and captures both the logger and the
// system log hook, then runs one download at a time through run(). TearDown takes back every
// override, because the bounds, the hook and the store outlive a test.
class download_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<vlx_testing::capture_appender>();
    // The download code logs under the name of the operation handle, so this is the logger to
    // capture.
    logger_ = vlx::get_logger("host_download_firmware_hnd");
    logger_->removeAllAppenders();
    logger_->addAppender(capture_);
    vlx_testing::os_calls.clear();
    // Records the calls to the system log, so a test can compare them with the captured error
    // line.
    vlx::vlx_logger_log4cxx_kludge::os_log_hook_ = &vlx_testing::record_os_call;
    firmware_file_store::instance()->shutdown();
    ASSERT_TRUE(firmware_file_store::set_firmware_directory(store_.str()));
    // The two archives differ in content, so a comparison of bytes tells whether the final name
    // holds the download or the file that was there before.
    valid_ = firmware_test::archive_bytes((scratch_ / "v").string(), firmware_test::valid_entries("new"));
    older_ = firmware_test::archive_bytes((scratch_ / "o").string(), firmware_test::valid_entries("old"));
  }
  void TearDown() override {
    firmware_download::set_max_bytes_for_tests(0);
    // The time bound is taken back with -1, because 0 is a real bound that one of the tests sets.
    firmware_download::set_max_seconds_for_tests(-1);
    firmware_file_store::instance()->shutdown();
    firmware_file_store::set_firmware_directory("/");
    firmware_file_store::instance()->shutdown();
    vlx::vlx_logger_log4cxx_kludge::os_log_hook_ = nullptr;
    logger_->removeAllAppenders();
  }

  // An absent field is nullopt, which is not the same as an empty string: a missing host gives 12,
  // an empty one 36.
  vlx_error_code_t run(std::optional<std::string> host, std::optional<std::string> path,
                       std::optional<std::uint32_t> port) {
    // Starts at a code that no test expects, so a callback that is not made cannot pass for
    // success.
    vlx_error_code_t result = 999;
    int calls = 0;
    // The callback writes to locals of this function, so it has to run before the call returns.
    // The count checks that it comes exactly once, on success and on refusal alike.
    firmware_download::run({std::move(host), std::move(path), port}, [&](vlx_error_code_t r) {
      result = r;
      ++calls;
    });
    EXPECT_EQ(calls, 1);
    return result;
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    // Returns every error since the last clear, so a test that makes several runs clears the
    // capture between them.
    for (const auto& r : capture_->records()) {
      if (r.first == log4cxx::Level::ERROR_INT) out.push_back(r.second);
    }
    return out;
  }
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // download starts. Binary mode keeps the bytes as they are.
  void older_archive() { std::ofstream(store_ / "a.nzr", std::ios::binary) << older_; }

  vlx_testing::temp_dir store_{"vlx_fw_dl_store_"};
  vlx_testing::temp_dir scratch_{"vlx_fw_dl_scratch_"};
  std::string valid_, older_;
  std::shared_ptr<vlx_testing::capture_appender> capture_;
  vlx::vlx_logger logger_;
};

// One table: what the server sends, what the result, the log and the store
// directory are afterwards.
TEST_F(download_fixture, server_answers) {
  using firmware_test::entry;
  const std::string payload(5000, 'q');
  // Flips one bit of the true CRC and keeps the size right, so the checksum is the only thing
  // wrong with this entry.
  const std::string crc_bad = firmware_test::archive_bytes(
      (scratch_ / "c").string(),
      {{"INFO", "i"}, {"fw.bin", payload, true, firmware_test::crc_of(payload) ^ 0x10, payload.size()}});
  const std::string no_info =
      firmware_test::archive_bytes((scratch_ / "n").string(), {{"fw.bin", payload}});
  // Differs from a good archive in the case of one name, which shows that INFO is matched exactly.
  const std::string lower_info =
      firmware_test::archive_bytes((scratch_ / "l").string(), {{"info", "i"}, {"fw.bin", payload}});
  struct row {
    const char* what;
    bool older;           // an older a.nzr in the store before
    std::string reply;    // what /fw/a.nzr answers
    vlx_error_code_t result;
    std::string log;      // part of the one error line; "" for none
    bool final_is_new;    // a.nzr holds the valid download afterwards
    bool part_left;       // a.nzr.part is left
    std::string part;     // what a.nzr.part holds, when checked
  };
  const std::vector<row> rows = {
      {"200 with a valid archive", false, reply_text(200, valid_), 0, "", true, false, ""},
      {"200 with a valid archive over an older one", true, reply_text(200, valid_), 0, "", true, false, ""},
      {"200 with bytes that are no zip", true, reply_text(200, "<html>hello</html>"), 7,
       "Downloaded firmware file failed verification: a.nzr: not a zip archive", false, true, ""},
      {"200 with an entry's CRC corrupted", true, reply_text(200, crc_bad), 7,
       "Downloaded firmware file failed verification: a.nzr: CRC mismatch in entry fw.bin", false,
       true, ""},
      {"200 without INFO", true, reply_text(200, no_info), 7,
       "Downloaded firmware file failed verification: a.nzr: no INFO entry", false, true, ""},
      {"200 with info in lower case", true, reply_text(200, lower_info), 7,
       "Downloaded firmware file failed verification: a.nzr: no INFO entry", false, true, ""},
      {"404", true, reply_text(404, "no such file"), 7, ": (http) 404", false, true, "no such file"},
      {"302 to a path answering 200", false,
       reply_text(302, "", "Location: /other/a.nzr\r\n"), 0, "", true, false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Empties the store, so a temporary file left by a failed row cannot decide the checks of the
    // next one.
    for (const auto& e : fs::directory_iterator(store_.path())) fs::remove(e.path());
    if (r.older) older_archive();
    capture_->clear();
    vlx_testing::os_calls.clear();
    loopback_server server([&](const recorded_request& q) {
      // Only the redirect row leads here. Both paths end in a.nzr, so the file name is the same
      // whichever of them it is taken from.
      if (q.target == "/other/a.nzr") return scripted_reply{reply_text(200, valid_)};
      return scripted_reply{r.reply};
    });
    ASSERT_TRUE(server.listening());
    EXPECT_EQ(run("127.0.0.1", "/fw/a.nzr", server.port()), r.result);
    const auto logged = errors();
    if (r.log.empty()) {
      EXPECT_TRUE(logged.empty()) << logged.front();
    } else {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_NE(logged[0].find(r.log), std::string::npos) << logged[0];
      // An error goes to the system log as well, once and with the same text.
      ASSERT_EQ(vlx_testing::os_calls.size(), 1u);
      EXPECT_EQ(vlx_testing::os_calls[0].text, logged[0]);
    }
    if (r.final_is_new) {
      EXPECT_EQ(vlx_testing::read_file(store_ / "a.nzr"), valid_);
      std::string full;
      EXPECT_TRUE(firmware_file_store::instance()->get_file_path("a.nzr", full));
      EXPECT_EQ(full, (store_ / "a.nzr").string());
    } else if (r.older) {
      // A failed download has to leave the archive it would have replaced as it was, byte for
      // byte.
      EXPECT_EQ(vlx_testing::read_file(store_ / "a.nzr"), older_);
    } else {
      EXPECT_FALSE(fs::exists(store_ / "a.nzr"));
    }
    // The body goes to the temporary name first. Success leaves nothing there, while a refused
    // archive or an HTTP error leaves the file behind. For the 404 it holds the server's error
    // text, which thus did not reach the final name.
    EXPECT_EQ(fs::exists(store_ / "a.nzr.part"), r.part_left);
    if (!r.part.empty()) {
      EXPECT_EQ(vlx_testing::read_file(store_ / "a.nzr.part"), r.part);
    }
  }
}

TEST_F(download_fixture, unused_port_reports_the_transfer_result) {
  older_archive();
  const int port = unused_port();
  // The two sevens in this test are different numbers: this one is the library's general failure,
  // the one in the log line is curl's code for a connection that could not be made.
  EXPECT_EQ(run("127.0.0.1", "/fw/a.nzr", port), 7u);
  const auto logged = errors();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "Failed to retrieve update file from http://127.0.0.1:" +
                           std::to_string(port) + "/fw/a.nzr: (curl) 7");
  EXPECT_EQ(vlx_testing::read_file(store_ / "a.nzr"), older_);
}

// Requests that must never reach the server nor touch the disk.
TEST_F(download_fixture, refused_requests) {
  // The only file in the store. The exact listing and the comparison of bytes below then show that
  // a refused request neither created a temporary file nor touched this one.
  older_archive();
  // The server would answer with a valid archive, so a request that slipped past the checks would
  // show up as a success and in the list of requests.
  loopback_server server([&](const recorded_request&) { return scripted_reply{reply_text(200, valid_)}; });
  const std::uint32_t port = static_cast<std::uint32_t>(server.port());
  // An absent field gives 12, a field that is present but unusable gives 36, and the log line
  // names the field at fault.
  struct row {
    const char* what;
    std::optional<std::string> host, path;
    std::optional<std::uint32_t> port;
    vlx_error_code_t result;
    const char* log;
  };
  // The name is judged without the query: "/fw/.?x=1" leaves "." and is refused. The ports 0 and
  // 65536 lie just outside the range 1 to 65535; the 32-bit field can hold the larger one, so it
  // needs a check of its own.
  const std::vector<row> rows = {
      {"port absent", "127.0.0.1", "/fw/a.nzr", std::nullopt, 12,
       "Missing required data for firmware file download"},
      {"host absent", std::nullopt, "/fw/a.nzr", port, 12,
       "Missing required data for firmware file download"},
      {"host with a slash", "h/x", "/fw/a.nzr", port, 36,
       "Invalid firmware_file_host for firmware file download"},
      {"host with user information", "u@127.0.0.1", "/fw/a.nzr", port, 36,
       "Invalid firmware_file_host for firmware file download"},
      {"host empty", "", "/fw/a.nzr", port, 36, "Invalid firmware_file_host for firmware file download"},
      {"IPv6 host without brackets", "::1", "/fw/a.nzr", port, 36,
       "Invalid firmware_file_host for firmware file download"},
      {"relative path", "127.0.0.1", "fw.nzr", port, 36,
       "Invalid firmware_file_path for firmware file download"},
      {"path ending in ..", "127.0.0.1", "/x/..", port, 36,
       "Invalid firmware_file_path for firmware file download"},
      {"path ending in /", "127.0.0.1", "/fw/", port, 36,
       "Invalid firmware_file_path for firmware file download"},
      {"path naming . before a query", "127.0.0.1", "/fw/.?x=1", port, 36,
       "Invalid firmware_file_path for firmware file download"},
      {"path with a blank", "127.0.0.1", "/fw/a b.nzr", port, 36,
       "Invalid firmware_file_path for firmware file download"},
      {"path with a line end", "127.0.0.1", "/fw/a.nzr\r\nX: y", port, 36,
       "Invalid firmware_file_path for firmware file download"},
      {"path with a fragment", "127.0.0.1", "/fw/a.nzr#x", port, 36,
       "Invalid firmware_file_path for firmware file download"},
      {"port 0", "127.0.0.1", "/fw/a.nzr", 0u, 36, "Invalid firmware_file_port for firmware file download"},
      {"port 65536", "127.0.0.1", "/fw/a.nzr", 65536u, 36,
       "Invalid firmware_file_port for firmware file download"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    capture_->clear();
    EXPECT_EQ(run(r.host, r.path, r.port), r.result);
    EXPECT_EQ(errors(), std::vector<std::string>{r.log});
    EXPECT_EQ(listing(store_.path()), std::vector<std::string>{"a.nzr"});
    EXPECT_EQ(vlx_testing::read_file(store_ / "a.nzr"), older_);
  }
  // One server stands behind all the rows, so a single check at the end covers them.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(download_fixture, request_names) {
  struct row {
    const char* path;
    const char* final_name;
    const char* temporary;
  };
  // The final name is the last part of the path once the query is cut off; the temporary name
  // swaps its last extension for .nzr.part. So fw.bin gives fw.nzr.part, fw_4.2.1.nzr loses just
  // its .nzr, and in "/get?name=x/y.nzr" the slash and the extension after the question mark do
  // not count, which leaves get.
  const row rows[] = {{"/images/fw_4.2.1.nzr", "fw_4.2.1.nzr", "fw_4.2.1.nzr.part"},
                      {"/images/fw.bin", "fw.bin", "fw.nzr.part"},
                      {"/fw", "fw", "fw.nzr.part"},
                      {"/get?name=x/y.nzr", "get", "get.nzr.part"},
                      {"/d/a.nzr?v=2", "a.nzr", "a.nzr.part"}};
  for (const auto& r : rows) {
    std::string f, t;
    ASSERT_TRUE(firmware_download::file_names(r.path, f, t)) << r.path;
    EXPECT_EQ(f, r.final_name);
    EXPECT_EQ(t, r.temporary);
  }
  // An IPv6 address is accepted in brackets; bare, its colons could not be told from the one
  // before a port.
  for (const char* host : {"fw.example-1.test", "10.0.0.1", "[::1]", "[fe80::1]"}) {
    EXPECT_TRUE(firmware_download::valid_host(host)) << host;
  }
  // Brackets must hold something, be closed and end the host. A port has its own field, so it is
  // refused here with or without brackets.
  for (const char* host : {"[]", "[::1", "[::1]:80", "a_b", "a:80", "a?b"}) {
    EXPECT_FALSE(firmware_download::valid_host(host)) << host;
  }
}

TEST_F(download_fixture, query_selects_nothing_but_the_server_sees_it) {
  loopback_server server([&](const recorded_request&) { return scripted_reply{reply_text(200, valid_)}; });
  EXPECT_EQ(run("127.0.0.1", "/fw/a.nzr?v=2", server.port()), 0u);
  ASSERT_EQ(server.requests().size(), 1u);
  // The query is sent on unchanged, although it has no part in the name of the stored file.
  EXPECT_EQ(server.requests()[0].target, "/fw/a.nzr?v=2");
  EXPECT_EQ(listing(store_.path()), std::vector<std::string>{"a.nzr"});
}

TEST_F(download_fixture, planted_link_at_the_temporary_name_is_not_followed) {
  vlx_testing::temp_dir outside{"vlx_fw_dl_outside_"};
  std::ofstream(outside / "victim") << "keep";
  // The link stands where the download will put its temporary file. Writing through it would
  // change the victim outside the store.
  fs::create_symlink(outside / "victim", store_ / "a.nzr.part");
  // The two replies cover both ways a run can end: the first moves the temporary file away, the
  // second leaves it in place.
  for (const auto& reply : {reply_text(200, valid_), reply_text(404, "body")}) {
    loopback_server server([&](const recorded_request&) { return scripted_reply{reply}; });
    run("127.0.0.1", "/fw/a.nzr", server.port());
    EXPECT_EQ(vlx_testing::read_file(outside / "victim"), "keep");
    // The first round uses up the temporary name, so the link is planted again for the second.
    // exists() follows links and the victim is there, so a link still in place counts as present.
    if (!fs::exists(store_ / "a.nzr.part")) fs::create_symlink(outside / "victim", store_ / "a.nzr.part");
  }
  // The 404 leaves its body at the temporary name, so what stands there now must be a regular file
  // that took the place of the link.
  EXPECT_FALSE(fs::is_symlink(store_ / "a.nzr.part"));
}

TEST_F(download_fixture, unwritable_store_directory) {
  loopback_server server([&](const recorded_request&) { return scripted_reply{reply_text(200, valid_)}; });
  // Root writes into any directory, so the store is one that holds no
  // directory at all: a regular file in its place.
  std::ofstream(store_ / "plain") << "x";
  ASSERT_TRUE(firmware_file_store::set_firmware_directory((store_ / "plain").string()));
  EXPECT_EQ(run("127.0.0.1", "/fw/a.nzr", server.port()), 16u);
  const auto logged = errors();
  ASSERT_EQ(logged.size(), 1u);
  // 20 is ENOTDIR on Linux, the answer to opening a file below something that is no directory. The
  // system's own wording after the number is not compared.
  EXPECT_EQ(logged[0].rfind("Unable to write firmware file " + (store_ / "plain" / "a.nzr.part").string() +
                                " (20: ",
                            0),
            0u)
      << logged[0];
  // The temporary file is opened before the request goes out, so an unusable store costs no
  // traffic.
  EXPECT_TRUE(server.requests().empty());
  // Root is not held back by permission bits, so this half would prove nothing when run as root.
  if (::geteuid() != 0) {
    capture_->clear();
    ASSERT_TRUE(firmware_file_store::set_firmware_directory(store_.str()));
    // Without the write bit no new file can be created in the directory, though it can still be
    // read and entered.
    fs::permissions(store_.path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(run("127.0.0.1", "/fw/a.nzr", server.port()), 16u);
    // Given back before the fatal assertion below, which could otherwise leave the test with a
    // directory that cannot be emptied.
    fs::permissions(store_.path(), fs::perms::owner_all);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_NE(errors()[0].find((store_ / "a.nzr.part").string()), std::string::npos);
  }
}

// A transfer still sending when its total time is up is given up; the
// bound is set to 0 here so that the first body byte is already late.
TEST_F(download_fixture, transfer_beyond_the_time_bound) {
  older_archive();
  firmware_download::set_max_seconds_for_tests(0);
  loopback_server server([&](const recorded_request&) { return scripted_reply{reply_text(200, valid_)}; });
  // Giving up on time is reported as the general failure 7; the bound that was passed is named in
  // the log line alone.
  EXPECT_EQ(run("127.0.0.1", "/fw/a.nzr", server.port()), 7u);
  const auto logged = errors();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("longer than the bound of 0 seconds"), std::string::npos) << logged[0];
  EXPECT_EQ(vlx_testing::read_file(store_ / "a.nzr"), older_);
}

TEST_F(download_fixture, body_above_the_size_bound) {
  older_archive();
  firmware_download::set_max_bytes_for_tests(100);
  loopback_server server([&](const recorded_request&) { return scripted_reply{reply_text(200, valid_)}; });
  // The archive has to be longer than the bound, or the test would pass without reaching it.
  ASSERT_GT(valid_.size(), 100u);
  EXPECT_EQ(run("127.0.0.1", "/fw/a.nzr", server.port()), 7u);
  const auto logged = errors();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("larger than the bound of 100 bytes"), std::string::npos) << logged[0];
  EXPECT_EQ(vlx_testing::read_file(store_ / "a.nzr"), older_);
  // What goes over the bound is not written. The size is checked as at most 100, since the point
  // at which the transfer stops depends on how the body arrives.
  EXPECT_LE(fs::file_size(store_ / "a.nzr.part"), 100u);
}

}  // namespace
