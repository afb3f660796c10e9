// Debian's CIM client against vlx-cimserver: the program started as a user
// starts it (a provider library, a loopback port, a credential file), then
// wbemcli run as a child process, its exit status and its lines compared.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cimxml/request_parser.h"
#include "export_listener.h"
#include "provider_root.h"
#include "vlx/tests/zip_builder.h"
#include "vlx_testing/read_file.h"
#include "vlx_testing/served_host.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string make_dir() {
  std::string dir = "/tmp/vlx-cim-wbemcli-XXXXXX";
  EXPECT_NE(mkdtemp(dir.data()), nullptr);
  return dir;
}

void write_file(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  fchmod(fd, mode);
  close(fd);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct run_result {
  int code = -1;
  std::vector<std::string> out;
  std::string err;
};

// Runs a program with its arguments (no shell), its outputs through files
// of dir.
run_result run(const std::vector<std::string>& args, const std::string& dir) {
  const std::string out = dir + "/run.out", err = dir + "/run.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  run_result r;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    r.err = std::string("cannot start ") + argv[0];
    return r;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = lines_of(vlx_testing::read_file(out));
  r.err = vlx_testing::read_file(err);
  return r;
}

// vlx-cimserver as a child process, its standard output read line by line.
class cim_server {
 public:
  ~cim_server() { stop(); }
  // Starts the program; true once it printed where it listens.
  bool start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<std::string> all = {VLX_CIMSERVER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs(env);
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fds[0];
    if (rc != 0) {
      pid_ = 0;
      return false;
    }
    const std::string line = next_line(60s);
    const std::string lead = "listening on ";
    if (line.rfind(lead, 0) != 0) return false;
    address_ = line.substr(lead.size());
    return true;
  }
  // The next line it prints (empty after the limit or at its end).
  std::string next_line(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (buf_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t nl = buf_.find('\n');
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    return line;
  }
  void signal(int sig) { kill(pid_, sig); }
  bool running() {
    int status = 0;
    return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
  }
  // SIGTERM unless sent already, then its exit status (-1: not an exit).
  int stop(bool send = true) {
    if (pid_ <= 0) return -1;
    if (send) kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    if (out_ >= 0) close(out_), out_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& address() const { return address_; }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  std::string buf_;
  std::string address_;
};

// One row: a wbemcli command, its exit status, and the lines it prints
// (HOST stands for the server's address). Exit status 16 is the packaged
// client's for every CIM or HTTP error; its message goes to stderr.
struct row {
  std::vector<std::string> args;  // after the program, before the object path
  std::string object;             // appended to http://user:password@HOST/
  int code;
  std::vector<std::string> lines;
  const char* err = "";  // a text its standard error holds
};

std::string with_host(std::string s, const std::string& host) {
  for (std::size_t at; (at = s.find("HOST")) != std::string::npos;) s.replace(at, 4, host);
  return s;
}

class WbemcliSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_dir();
    write_file(dir_ + "/credential", "tester:" + password_ + "\n", 0600);
  }
  void TearDown() override {
    if (server_.started()) {
      EXPECT_EQ(server_.stop(), 0);
    }
    EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  // The subscriptions of a test are kept in its own directory; an export
  // that fails is tried again after milliseconds, not seconds.
  void start(const std::string& provider, const std::string& ns,
             const std::vector<std::string>& env = {}, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--provider",    provider, "--listen",    "127.0.0.1:0",
                                     "--credentials", dir_ + "/credential",
                                     "--namespace",   ns,       "--log",       dir_ + "/log",
                                     "--state",       dir_ + "/state", "--export-backoff", "5"};
    args.insert(args.end(), extra.begin(), extra.end());
    last_args_ = args;
    last_env_ = env;
    ASSERT_TRUE(server_.start(args, env))
        << "vlx-cimserver did not start";
  }
  // Stops the program and starts it again as it was started.
  void restart() {
    ASSERT_EQ(server_.stop(), 0);
    ASSERT_TRUE(server_.start(last_args_, last_env_)) << "vlx-cimserver did not start again";
  }
  static std::string machine() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
  }
  // The keys of a filter or destination as wbemcli takes them.
  static std::string interop_keys(const std::string& cls, const std::string& name) {
    return "SystemCreationClassName=\"CIM_ComputerSystem\",SystemName=\"" + machine() +
           "\",CreationClassName=\"" + cls + "\",Name=\"" + name + "\"";
  }
  static std::string subscription_keys(const std::string& filter, const std::string& handler) {
    return "Filter=root/interop:CIM_IndicationFilter." +
           interop_keys("CIM_IndicationFilter", filter) +
           ",Handler=root/interop:CIM_ListenerDestinationCIMXML." +
           interop_keys("CIM_ListenerDestinationCIMXML", handler);
  }
  // wbemcli ci of an interop instance: its keys in the path and among its
  // properties.
  run_result create_interop(const std::string& cls, const std::string& keys,
                            const std::string& more) {
    return run({VLX_WBEMCLI, "-nl", "ci",
                url("root/interop:" + cls + "." + keys, "tester:" + password_ + "@"),
                more.empty() ? keys : keys + "," + more},
               dir_);
  }
  // A filter, a destination and the subscription of the two (each made
  // when it does not exist yet).
  void subscribe(const std::string& filter, const std::string& query, const std::string& handler,
                 const std::string& listener_url, int persistence = 2) {
    const std::string f = interop_keys("CIM_IndicationFilter", filter);
    const std::string d = interop_keys("CIM_ListenerDestinationCIMXML", handler);
    if (made_.insert("f:" + filter).second) {
      const run_result r = create_interop("CIM_IndicationFilter", f,
                                          "Query=\"" + query + "\",QueryLanguage=\"WQL\"");
      ASSERT_EQ(r.code, 0) << r.err;
    }
    if (made_.insert("d:" + handler).second) {
      const run_result r = create_interop(
          "CIM_ListenerDestinationCIMXML", d,
          "Destination=\"" + listener_url + "\",PersistenceType=" + std::to_string(persistence));
      ASSERT_EQ(r.code, 0) << r.err;
    }
    const run_result r =
        create_interop("CIM_IndicationSubscription", subscription_keys(filter, handler), "");
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(r.out.size(), 1u);
    EXPECT_NE(r.out[0].find("/root/interop:CIM_IndicationSubscription.Filter="), std::string::npos)
        << r.out[0];
  }
  run_result unsubscribe(const std::string& filter, const std::string& handler) {
    return run({VLX_WBEMCLI, "-nl", "di",
                url("root/interop:CIM_IndicationSubscription." + subscription_keys(filter, handler),
                    "tester:" + password_ + "@")},
               dir_);
  }
  // The lines of the program's log with the text.
  std::size_t log_count(const std::string& text) const {
    const std::string all = log();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = all.find(text, at)) != std::string::npos; ++at) ++n;
    return n;
  }
  std::string url(const std::string& object, const std::string& login) const {
    return "http://" + login + server_.address() + "/" + object;
  }
  void check(const std::vector<row>& rows) {
    for (const auto& r : rows) {
      std::vector<std::string> args = {VLX_WBEMCLI};
      args.insert(args.end(), r.args.begin(), r.args.end());
      std::string login = "tester:" + password_ + "@";
      std::vector<std::string> extra;
      std::string object = r.object;
      // A leading "login:" replaces the credential of the row.
      if (object.rfind("login:", 0) == 0) {
        const std::size_t at = object.find('|');
        login = object.substr(6, at - 6);
        object = object.substr(at + 1);
      }
      const std::size_t space = object.find(' ');
      args.push_back(url(object.substr(0, space), login));
      if (space != std::string::npos) args.push_back(object.substr(space + 1));
      SCOPED_TRACE(args[1] + " " + object);
      run_result got = run(args, dir_);
      ASSERT_NE(got.code, -1) << got.err << " (is wbemcli installed? scripts/install-deps)";
      EXPECT_EQ(got.code, r.code) << got.err;
      std::vector<std::string> want;
      for (const auto& l : r.lines) want.push_back(with_host(l, server_.address()));
      EXPECT_EQ(got.out, want);
      EXPECT_NE(got.err.find(r.err), std::string::npos) << got.err;
    }
  }
  std::string log() const { return vlx_testing::read_file(dir_ + "/log"); }
  std::string dir_;
  const std::string password_ = "pw-" + std::to_string(getpid());
  cim_server server_;
  std::vector<std::string> last_args_, last_env_;
  std::set<std::string> made_;
};

// One export a listener received: its properties' texts by name.
using exported = std::map<std::string, std::string>;

std::vector<exported> exports_of(const cimserver::cimxml::testing::export_listener& l) {
  using namespace cimserver::cimxml;
  std::vector<exported> out;
  for (const auto& r : l.received()) {
    const xml_outcome doc = parse_xml(r.body);
    exported e;
    const xml_node* m = doc.root.child("MESSAGE");
    const xml_node* req = m ? m->child("SIMPLEEXPREQ") : nullptr;
    const xml_node* call = req ? req->child("EXPMETHODCALL") : nullptr;
    const xml_node* param = call ? call->child("EXPPARAMVALUE") : nullptr;
    const xml_node* inst = param ? param->child("INSTANCE") : nullptr;
    if (!inst) {
      e["?"] = r.body;
      out.push_back(e);
      continue;
    }
    e["class"] = *inst->attribute("CLASSNAME");
    for (const auto& p : inst->children) {
      const std::string* name = p.attribute("NAME");
      if (!name) continue;
      std::string text;
      if (const xml_node* v = p.child("VALUE")) text = v->text;
      if (const xml_node* a = p.child("VALUE.ARRAY"))
        for (const auto& v : a->children) text += (text.empty() ? "" : "|") + v.text;
      e[*name] = text;
    }
    out.push_back(e);
  }
  return out;
}

std::vector<exported> with_message(const std::vector<exported>& all, const std::string& id) {
  std::vector<exported> out;
  for (const auto& e : all)
    if (e.count("MessageID") && e.at("MessageID") == id) out.push_back(e);
  return out;
}

// A CIM datetime as microseconds since the epoch (UTC).
std::int64_t usec_of(const std::string& t) {
  if (t.size() != 25) return -1;
  std::tm tm{};
  tm.tm_year = std::stoi(t.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(t.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(t.substr(6, 2));
  tm.tm_hour = std::stoi(t.substr(8, 2));
  tm.tm_min = std::stoi(t.substr(10, 2));
  tm.tm_sec = std::stoi(t.substr(12, 2));
  const std::int64_t offset = std::stoi(t.substr(22, 3)) * (t[21] == '-' ? -1 : 1);
  return (static_cast<std::int64_t>(timegm(&tm)) - offset * 60) * 1000000 +
         std::stoll(t.substr(15, 6));
}

std::int64_t now_usec() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits (bounded) until the condition holds.
template <class F>
bool eventually(F holds) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ---- the test provider: every operation with instances to show ----

class ToyProvider : public WbemcliSuite {
 protected:
  void SetUp() override {
    WbemcliSuite::SetUp();
    start(VLX_TOY_PROVIDER, "toy/cimv2", {"TOY_HOLD_FILE=" + dir_ + "/release"});
  }
};

const std::vector<std::string> alpha_lines = {
    "HOST/toy/cimv2:TOY_Widget.Name=\"alpha\",Slot=1", "-Caption=\"first widget\"",
    "-Name=\"alpha\"", "-Slot=1", "-Enabled=TRUE", "-Level=5", "-Tags=\"red\",\"round\"",
    "-Created=", "-Lifetime=00000000000820.000000:000", "-Ratio=", "-Detail=", ""};

TEST_F(ToyProvider, EveryOperationOverTheWire) {
  const std::string alpha = "toy/cimv2:TOY_Widget.Name=\"alpha\",Slot=1";
  std::vector<std::string> both = alpha_lines;
  both.insert(both.end(),
              {"HOST/toy/cimv2:TOY_Widget.Name=\"beta\",Slot=2", "-Caption=\"second widget\"",
               "-Name=\"beta\"", "-Slot=2", "-Enabled=TRUE", "-Level=5", "-Tags=", "-Created=",
               "-Lifetime=00000000000820.000000:000", "-Ratio=", "-Detail=", ""});
  // gi prints the keys as it was given them.
  std::vector<std::string> got_alpha = alpha_lines;
  got_alpha[0] = "HOST/toy/cimv2:TOY_Widget.Name=\"alpha\",Slot=\"1\"";
  const std::vector<row> rows = {
      {{"-nl", "ei"}, "toy/cimv2:TOY_Widget", 0, both},
      {{"-nl", "ein"}, "toy/cimv2:TOY_Widget", 0,
       {"HOST/toy/cimv2:TOY_Widget.Name=\"alpha\",Slot=1",
        "HOST/toy/cimv2:TOY_Widget.Name=\"beta\",Slot=2"}},
      {{"-nl", "ein"}, "toy/cimv2:TOY_Base", 0,
       {"HOST/toy/cimv2:TOY_Widget.Name=\"alpha\",Slot=1",
        "HOST/toy/cimv2:TOY_Widget.Name=\"beta\",Slot=2",
        "HOST/toy/cimv2:TOY_Job.InstanceID=\"job-1\"", "HOST/toy/cimv2:TOY_Job.InstanceID=\"job-2\""}},
      {{"-nl", "gi"}, alpha, 0, got_alpha},
      {{"-nl", "-t", "gc"}, "toy/cimv2:TOY_Widget", 0,
       {"HOST/toy/cimv2:TOY_Widget", "-Caption=", "-Name#=", "-Slot#=", "-Enabled=", "-Level=",
        "-Tags[]=", "-Created=", "-Lifetime=", "-Ratio=", "-Detail=", ""}},
      {{"-nl", "ecn"}, "toy/cimv2", 0,
       {"HOST/toy/cimv2:TOY_Base", "HOST/toy/cimv2:TOY_Job", "HOST/toy/cimv2:TOY_Widget",
        "HOST/toy/cimv2:TOY_WidgetJob", "HOST/toy/cimv2:TOY_Alert"}},
      {{"-nl", "ain", "-ac", "TOY_WidgetJob"}, alpha, 0,
       {"HOST/toy/cimv2:TOY_Job.InstanceID=\"job-1\"", "HOST/toy/cimv2:TOY_Job.InstanceID=\"job-2\""}},
      {{"-nl", "ai"}, "toy/cimv2:TOY_Job.InstanceID=\"job-2\"", 0,
       {"HOST/toy/cimv2:TOY_Widget.Name=\"alpha\",Slot=1", "-Caption=\"first widget\"",
        "-Name=\"alpha\"", "-Slot=1", "-Enabled=TRUE", "-Level=5", "-Tags=\"red\",\"round\"",
        "-Created=", "-Lifetime=00000000000820.000000:000", "-Ratio=", "-Detail=", "",
        "HOST/toy/cimv2:TOY_Widget.Name=\"beta\",Slot=2", "-Caption=\"second widget\"",
        "-Name=\"beta\"", "-Slot=2", "-Enabled=TRUE", "-Level=5", "-Tags=", "-Created=",
        "-Lifetime=00000000000820.000000:000", "-Ratio=", "-Detail=", ""}},
      {{"-nl", "rin"}, "toy/cimv2:TOY_Job.InstanceID=\"job-1\"", 0,
       {"HOST/toy/cimv2:TOY_WidgetJob.Widget=HOST/toy/cimv2TOY_Widget.Name=\"alpha\",Slot=1,"
        "Job=HOST/toy/cimv2TOY_Job.InstanceID=\"job-1\""}},
      {{"-nl", "ri"}, "toy/cimv2:TOY_Job.InstanceID=\"job-1\"", 0,
       {"HOST/toy/cimv2:TOY_WidgetJob.Widget=HOST/toy/cimv2TOY_Widget.Name=\"alpha\",Slot=1,"
        "Job=HOST/toy/cimv2TOY_Job.InstanceID=\"job-1\"",
        "-Widget=HOST/toy/cimv2TOY_Widget.Name=\"alpha\",Slot=1",
        "-Job=HOST/toy/cimv2TOY_Job.InstanceID=\"job-1\"", "-Note=\"link 0-0\"", ""}},
      // A method: IN scalars and arrays, OUT string, reference and array.
      {{"-nl", "cm"}, alpha + " Configure.Mode=3,Data=1,2,3", 0,
       {"HOST/toy/cimv2:TOY_Widget.Name=\"alpha\",Slot=1 Configure: 6",
        "Label (string): configured alpha mode 3",
        "Job (reference): HOST/toy/cimv2TOY_Job.InstanceID=\"job-1\"", "Data (uint8): 3,2,1"}},
      // A reference argument, resolved by the provider through the server.
      {{"-nl", "cm"}, alpha + " Peer.Other=TOY_Widget.Name=\"beta\",Slot=2", 0,
       {"HOST/toy/cimv2:TOY_Widget.Name=\"alpha\",Slot=1 Peer: 0", "Found (string): second widget"}},
      {{"-nl", "cm"}, alpha + " Configure.Mode=seven", 16, {},
       "CIM_ERR_INVALID_PARAMETER"},
      {{"-nl", "cm"}, alpha + " BroadcastReset", 16, {}, "CIM_ERR_METHOD_NOT_FOUND"},
      {{"-nl", "gi"}, "toy/cimv2:TOY_Widget.Name=\"zeta\",Slot=9", 16, {}, "CIM_ERR_NOT_FOUND"},
      {{"-nl", "gi"}, "toy/cimv2:TOY_Widget.Name=\"alpha\"", 16, {}, "CIM_ERR_INVALID_PARAMETER"},
      {{"-nl", "ei"}, "toy/cimv2:TOY_Nothing", 16, {}, "CIM_ERR_INVALID_CLASS"},
      {{"-nl", "ei"}, "no/where:TOY_Widget", 16, {}, "CIM_ERR_INVALID_NAMESPACE"},
      {{"-nl", "ci"}, "toy/cimv2:TOY_Job.InstanceID=\"job-9\" JobState=3", 16, {},
       "CIM_ERR_NOT_SUPPORTED"},
  };
  check(rows);
}

TEST_F(ToyProvider, RefusedLoginsReachNothing) {
  const std::string before = log();
  const std::vector<row> rows = {
      {{"-nl", "ei"}, "login:tester:wrong@|toy/cimv2:TOY_Widget", 16, {},
       "Invalid username/password"},
      {{"-nl", "ei"}, "login:|toy/cimv2:TOY_Widget", 16, {}, "Username/password required"},
      {{"-nl", "cm"}, "login:other:" + password_ + "@|toy/cimv2:TOY_Widget.Name=\"alpha\",Slot=1 Run.Action=forbid",
       16, {}, "Invalid username/password"},
  };
  check(rows);
  const std::string after = log().substr(before.size());
  EXPECT_EQ(after.find("request from"), std::string::npos) << after;
  EXPECT_NE(after.find("authentication failed from 127.0.0.1"), std::string::npos) << after;
  EXPECT_EQ(after.find(password_), std::string::npos);
  EXPECT_EQ(after.find("wrong"), std::string::npos);
  // And the server answers at once.
  check({{{"-nl", "ein"}, "toy/cimv2:TOY_Job", 0,
          {"HOST/toy/cimv2:TOY_Job.InstanceID=\"job-1\"", "HOST/toy/cimv2:TOY_Job.InstanceID=\"job-2\""}}});
}

std::string base64(const std::string& in) {
  static const char* const digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < in.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? digits[n & 63] : '=';
  }
  return out;
}

// A raw connection to the server's address, to misbehave on.
class raw_connection {
 public:
  explicit raw_connection(const std::string& address) {
    const std::size_t colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~raw_connection() { close(fd_); }
  bool send_text(const std::string& text) {
    return connected_ && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(text.size());
  }
  // The status of the answer (0 when none came within the guard).
  int status() {
    std::string got;
    char chunk[4096];
    pollfd p{fd_, POLLIN, 0};
    while (got.find("\r\n") == std::string::npos && poll(&p, 1, 20000) > 0) {
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got.size() > 12 ? std::stoi(got.substr(9, 3)) : 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST_F(ToyProvider, HostileClientsLeaveItServing) {
  const std::string auth = "Authorization: Basic " + base64("tester:" + password_) + "\r\n";
  // A request begun and never finished holds its connection until its
  // time is up; the client is served meanwhile.
  raw_connection stalled(server_.address());
  ASSERT_TRUE(stalled.send_text("POST /cimom HTTP/1.1\r\nContent-Length: 100\r\n"));
  struct hostile {
    std::string request;
    int status;
  };
  std::string deep;
  for (int i = 0; i < 100; ++i) deep = "<A>" + deep + "</A>";
  const std::vector<hostile> rows = {
      {"POST /cimom HTTP/1.1\r\nContent-Length: 34603008\r\n\r\n", 413},
      {"POST /cimom HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"POST /cimom HTTP/1.1\r\n" + auth + "CIMOperation: MethodCall\r\nContent-Length: " +
           std::to_string(deep.size()) + "\r\n\r\n" + deep,
       400},
      {"POST /cimom HTTP/1.1\r\nAuthorization: Basic dGVzdGVyOg==\r\nContent-Length: 0\r\n\r\n",
       401},
      {"GARBAGE\r\n\r\n", 400},
  };
  for (const auto& h : rows) {
    raw_connection c(server_.address());
    ASSERT_TRUE(c.send_text(h.request));
    EXPECT_EQ(c.status(), h.status) << h.request.substr(0, 60);
  }
  const auto began = std::chrono::steady_clock::now();
  check({{{"-nl", "ein"}, "toy/cimv2:TOY_Job", 0,
          {"HOST/toy/cimv2:TOY_Job.InstanceID=\"job-1\"", "HOST/toy/cimv2:TOY_Job.InstanceID=\"job-2\""}}});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
}

TEST_F(ToyProvider, DeliveredIndicationsAreLogged) {
  // The provider raises indications while a subscription selects them.
  cimserver::cimxml::testing::export_listener listener;
  ASSERT_TRUE(listener.start());
  ASSERT_NO_FATAL_FAILURE(subscribe("all", "SELECT * FROM TOY_Alert", "l", listener.url()));
  check({{{"-nl", "cm"}, "toy/cimv2:TOY_Widget.Name=\"alpha\",Slot=1 Run.Action=alerts,Seconds=2", 0,
          {"HOST/toy/cimv2:TOY_Widget.Name=\"alpha\",Slot=1 Run: 0"}}});
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::size_t seen = 0;
  while (std::chrono::steady_clock::now() < until) {
    seen = 0;
    const std::string text = log();
    for (std::size_t at = 0; (at = text.find("indication TOY_Alert ", at)) != std::string::npos; ++at)
      ++seen;
    if (seen >= 2) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(seen, 2u) << log();
  EXPECT_TRUE(listener.wait_received(2, 20s));
}

TEST_F(ToyProvider, AListenerThatIsDownLeavesTheServerServingAndGetsLaterAlerts) {
  cimserver::cimxml::testing::export_listener listener;
  ASSERT_TRUE(listener.start());
  const std::uint16_t port = listener.port();
  const std::string where = listener.url();
  ASSERT_NO_FATAL_FAILURE(subscribe("all", "SELECT * FROM TOY_Alert", "l", where));
  listener.stop();
  const row raise{{"-nl", "cm"}, "toy/cimv2:TOY_Widget.Name=\"alpha\",Slot=1 Run.Action=alerts,Seconds=2", 0,
                  {"HOST/toy/cimv2:TOY_Widget.Name=\"alpha\",Slot=1 Run: 0"}};
  check({raise});
  // Each of the two is tried three times, then dropped with a WARN line;
  // requests are answered meanwhile.
  ASSERT_TRUE(eventually([&] {
    return log_count("WARN an indication for " + where + " is dropped after 3 tries") == 2;
  })) << log();
  EXPECT_EQ(log_count("WARN exporting an indication to " + where + " failed (try "), 4u);
  check({{{"-nl", "ein"}, "toy/cimv2:TOY_Job", 0,
          {"HOST/toy/cimv2:TOY_Job.InstanceID=\"job-1\"", "HOST/toy/cimv2:TOY_Job.InstanceID=\"job-2\""}}});
  // Back on its port: the next alerts arrive, once each.
  ASSERT_TRUE(listener.start(port));
  check({raise});
  ASSERT_TRUE(listener.wait_received(2, 20s));
  const auto got = exports_of(listener);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].at("AlertID"), "alert-0");
  EXPECT_EQ(got[1].at("AlertID"), "alert-1");
}

TEST_F(ToyProvider, SubscriptionRefusalsAreCimErrorsWithTheirReasons) {
  const std::string f = interop_keys("CIM_IndicationFilter", "f");
  const std::string d = interop_keys("CIM_ListenerDestinationCIMXML", "d");
  struct refusal {
    std::string cls, keys, more;
    const char* says;
  };
  const std::vector<refusal> rows = {
      {"CIM_IndicationFilter", f, "Query=\"SELECT Name FROM TOY_Alert\",QueryLanguage=\"WQL\"",
       "only SELECT *"},
      {"CIM_IndicationFilter", f, "Query=\"SELECT * FROM TOY_Alert\",QueryLanguage=\"XQL\"",
       "CIM_ERR_INVALID_PARAMETER"},
      {"CIM_ListenerDestinationCIMXML", d, "Destination=\"http://198.51.100.4:5990\"",
       "loopback"},
      {"CIM_IndicationSubscription", subscription_keys("f", "d"), "", "no filter"},
      {"CIM_IndicationHandlerCIMXML", d, "", "CIM_ERR_INVALID_CLASS"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cls + " " + r.more);
    const run_result got = create_interop(r.cls, r.keys, r.more);
    EXPECT_EQ(got.code, 16);
    EXPECT_NE(got.err.find(r.says), std::string::npos) << got.err;
  }
}

TEST_F(ToyProvider, TerminationWaitsWhileTheProviderForbidsItsUnload) {
  check({{{"-nl", "cm"}, "toy/cimv2:TOY_Widget.Name=\"alpha\",Slot=1 Run.Action=hold", 0,
          {"HOST/toy/cimv2:TOY_Widget.Name=\"alpha\",Slot=1 Run: 0"}}});
  server_.signal(SIGTERM);
  EXPECT_EQ(server_.next_line(60s), "waiting for the provider to allow its unload");
  EXPECT_TRUE(server_.running());
  write_file(dir_ + "/release", "", 0600);
  EXPECT_EQ(server_.stop(false), 0);
}

// ---- the provider library over the served cards ----

// The provider library over served cards, installed under a root of its
// own as its served tests install it, in the program started over it.
class ProviderSuite : public WbemcliSuite {
 protected:
  // Starts the program over the provider with the served control devices
  // of dev_dir, and waits until its first request has built the classes of
  // the modules. config is the text of "smis.conf" (empty: none), slp the
  // text of "slp.reg" (empty: none).
  void start_provider(const std::string& dev_dir, int modules, std::vector<std::string> env = {},
                      const std::string& config = "", const std::string& slp = "") {
    // A root per test, so that its log holds only this start's lines.
    root_ = std::make_unique<smis_test::provider_root>(dir_ + "/root");
    if (!config.empty()) root_->write_config(config);
    if (!slp.empty()) root_->write_slp(slp);
    env.insert(env.end(), {"VLX_DEV_DIR=" + dev_dir, "VLX_SMIS_ROOT=" + root_->path().string(),
                           std::string("LD_LIBRARY_PATH=") + VLX_LIBDIR});
    // The time factor makes the provider's update sleeps last milliseconds.
    ASSERT_NO_FATAL_FAILURE(start(VLX_PROVIDER_PATH, "vlx/cimv2", env, {"--time-factor", "1000"}));
    // The first request creates the provider's singleton, which finds the
    // served modules and builds their classes (the bound only guards the
    // log file's flush).
    check({{{"-nl", "ein"}, "vlx/cimv2:VLX_ComputerSystem", 0, {system_line()}}});
    ASSERT_TRUE(wait_provider_lines(
        "CIM classes built for " + std::to_string(modules) + " module(s)", 1))
        << root_->log_text();
  }
  // Waits (bounded) until the provider's log holds n lines with the text.
  bool wait_provider_lines(const std::string& containing, std::size_t n) const {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (root_->log_lines(containing).size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  static std::string host_name() { return smis_test::machine_host_name(); }
  static std::string system_line() {
    return "HOST/vlx/cimv2:VLX_ComputerSystem.Name=\"" + host_name() +
           "\",CreationClassName=\"VLX_ComputerSystem\"";
  }
  // A port's path as the provider names it: its keys in the order wbemcli
  // prints them.
  static std::string port_of(const std::string& device) {
    return "vlx/cimv2:VLX_NubrimPort.SystemCreationClassName=\"VLX_ComputerSystem\",SystemName=\"" +
           host_name() + "\",CreationClassName=\"VLX_NubrimPort\",DeviceID=\"" + device + "\"";
  }
  static std::string system_of() {
    return "vlx/cimv2:VLX_ComputerSystem.CreationClassName=\"VLX_ComputerSystem\",Name=\"" +
           host_name() + "\"";
  }
  // The installation service of a module and the diagnostic test, as
  // the system's HostedService lists them.
  static std::string service_of(const std::string& device) {
    return "vlx/cimv2:VLX_SoftwareInstallationService.Name=\"" + device +
           "\",SystemCreationClassName=\"VLX_ComputerSystem\",SystemName=\"" + host_name() +
           "\",CreationClassName=\"VLX_SoftwareInstallationService\"";
  }
  static std::string diagnostic_test() {
    return "vlx/cimv2:VLX_DiagnosticTest.Name=\"Vortelix:" + host_name() +
           ":diag service\",SystemCreationClassName=\"VLX_ComputerSystem\",SystemName=\"" +
           host_name() + "\",CreationClassName=\"VLX_DiagnosticTest\"";
  }
  // The lines of one wbemcli command.
  run_result client(const std::vector<std::string>& args, const std::string& object,
                    const std::string& method = "") {
    std::vector<std::string> all = {VLX_WBEMCLI};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(url(object, "tester:" + password_ + "@"));
    if (!method.empty()) all.push_back(method);
    return run(all, dir_);
  }
  // The instance paths of an ei, gi, ai or ri listing (its lines that are
  // neither properties nor blank), the server's address written HOST.
  std::vector<std::string> paths_in(const std::vector<std::string>& out) const {
    std::vector<std::string> paths;
    for (const auto& l : out) {
      if (l.empty() || l[0] == '-') continue;
      std::string p = l;
      if (p.rfind(server_.address(), 0) == 0) p = "HOST" + p.substr(server_.address().size());
      paths.push_back(p);
    }
    return paths;
  }
  static std::vector<std::string> with_prop(const std::vector<std::string>& out,
                                            const std::string& name) {
    std::vector<std::string> found;
    for (const auto& l : out)
      if (l.rfind("-" + name + "=", 0) == 0) found.push_back(l);
    return found;
  }
  std::unique_ptr<smis_test::provider_root> root_;
};

// The provider over two served cards shared by the suite's tests: the
// class descriptions are whole, the enumerations and associations answer
// from its cache, and its acting methods answer what they give on cards
// that hold no format.
class ProviderLibrary : public ProviderSuite {
 protected:
  static void SetUpTestSuite() {
    host_dir_ = new std::string(make_dir());
    ASSERT_EQ(mkdir((*host_dir_ + "/dev").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((*host_dir_ + "/media").c_str(), 0700), 0);
    host_ = new vlx_testing::served_host;
    host_->set_cards(2);
    host_->set_media(*host_dir_ + "/media");
    // The provider's served tests' card: one with a serial number, which the
    // provider's discovery needs to list the module at all.
    host_->set_board_class(7);
    if (!host_->start(VLX_HOST_PATH, *host_dir_ + "/dev", *host_dir_ + "/host.log"))
      ADD_FAILURE() << host_->log_text();
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
    EXPECT_EQ(std::system(("rm -rf '" + *host_dir_ + "'").c_str()), 0);
    delete host_dir_;
  }
  void SetUp() override {
    WbemcliSuite::SetUp();
    ASSERT_NO_FATAL_FAILURE(start_provider(*host_dir_ + "/dev", 2));
  }
  static std::string* host_dir_;
  static vlx_testing::served_host* host_;
};
std::string* ProviderLibrary::host_dir_ = nullptr;
vlx_testing::served_host* ProviderLibrary::host_ = nullptr;

TEST_F(ProviderLibrary, ClassesOverTheWire) {
  // The port's 61 properties with the four keys marked, and its 13 methods.
  run_result gc = run({VLX_WBEMCLI, "-nl", "-t", "gc", url("vlx/cimv2:VLX_NubrimPort", "tester:" + password_ + "@")}, dir_);
  ASSERT_EQ(gc.code, 0) << gc.err;
  ASSERT_GE(gc.out.size(), 2u);
  EXPECT_EQ(gc.out.front(), server_.address() + "/vlx/cimv2:VLX_NubrimPort");
  std::vector<std::string> keys;
  std::size_t properties = 0;
  for (const auto& l : gc.out) {
    if (l.empty() || l[0] != '-') continue;
    ++properties;
    if (l.find("#=") != std::string::npos) keys.push_back(l);
  }
  EXPECT_EQ(properties, 61u);
  EXPECT_EQ(keys, (std::vector<std::string>{"-SystemCreationClassName#=", "-SystemName#=",
                                            "-CreationClassName#=", "-DeviceID#="}));
  run_result gcd = run({VLX_WBEMCLI, "gcd", url("vlx/cimv2:VLX_NubrimPort", "tester:" + password_ + "@")}, dir_);
  ASSERT_EQ(gcd.code, 0) << gcd.err;
  std::string all;
  for (const auto& l : gcd.out) all += l;
  std::size_t methods = 0, key_qualifiers = 0;
  for (std::size_t at = 0; (at = all.find("<METHOD ", at)) != std::string::npos; ++at) ++methods;
  for (std::size_t at = 0; (at = all.find("<QUALIFIER NAME=\"Key\"", at)) != std::string::npos; ++at)
    ++key_qualifiers;
  EXPECT_EQ(methods, 13u);
  EXPECT_EQ(key_qualifiers, 4u);
  EXPECT_EQ(all.find("/>"), std::string::npos);

  // Every served class among the repository's class names.
  run_result ecn = run({VLX_WBEMCLI, "-nl", "ecn", url("vlx/cimv2", "tester:" + password_ + "@")}, dir_);
  ASSERT_EQ(ecn.code, 0) << ecn.err;
  std::ifstream served(VLX_SERVED_CLASSES);
  std::string line;
  std::getline(served, line);
  std::size_t listed = 0;
  while (std::getline(served, line)) {
    const std::string cls = line.substr(0, line.find('\t'));
    const std::string want = server_.address() + "/vlx/cimv2:" + cls;
    bool found = false;
    for (const auto& l : ecn.out) found = found || l == want;
    EXPECT_TRUE(found) << cls;
    ++listed;
  }
  EXPECT_EQ(listed, 51u);
  EXPECT_GT(ecn.out.size(), listed);
}

TEST_F(ProviderLibrary, EnumerationsListTheServedModules) {
  // The served modules' device names, the ports' DeviceIDs.
  const std::vector<std::string> ports = {"HOST/" + port_of("vxc0"), "HOST/" + port_of("vxc1")};
  run_result ein = client({"-nl", "ein"}, "vlx/cimv2:VLX_NubrimPort");
  ASSERT_EQ(ein.code, 0) << ein.err;
  EXPECT_EQ(paths_in(ein.out), ports);
  run_result ei = client({"-nl", "ei"}, "vlx/cimv2:VLX_NubrimPort");
  ASSERT_EQ(ei.code, 0) << ei.err;
  EXPECT_EQ(paths_in(ei.out), ports);
  EXPECT_EQ(with_prop(ei.out, "DeviceID"),
            (std::vector<std::string>{"-DeviceID=\"vxc0\"", "-DeviceID=\"vxc1\""}));
  EXPECT_EQ(with_prop(ei.out, "SystemName").size(), 2u);
  for (const auto& l : with_prop(ei.out, "SystemName"))
    EXPECT_EQ(l, "-SystemName=\"" + host_name() + "\"");

  // GetInstance of a path ein gave prints that port.
  ASSERT_FALSE(ein.out.empty());
  const std::string second = ein.out.back().substr(server_.address().size() + 1);
  run_result gi = client({"-nl", "gi"}, second);
  ASSERT_EQ(gi.code, 0) << gi.err;
  EXPECT_EQ(paths_in(gi.out), std::vector<std::string>{ports[1]});
  EXPECT_EQ(with_prop(gi.out, "DeviceID"), std::vector<std::string>{"-DeviceID=\"vxc1\""});
  EXPECT_EQ(with_prop(gi.out, "InstanceID"),
            std::vector<std::string>{"-InstanceID=\"Vortelix:vxc1:drive\""});

  // The system hosts the diagnostic test and one installation service per
  // module, as the provider's own enumeration test expects.
  const std::vector<std::string> hosted = {"HOST/" + diagnostic_test(), "HOST/" + service_of("vxc0"),
                                           "HOST/" + service_of("vxc1")};
  run_result ai = client({"-nl", "ai", "-ac", "VLX_HostedService"}, system_of());
  ASSERT_EQ(ai.code, 0) << ai.err;
  EXPECT_EQ(paths_in(ai.out), hosted);
  EXPECT_EQ(with_prop(ai.out, "Name").size(), 3u);
}

TEST_F(ProviderLibrary, OperationsAnswerWhatTheProviderGives) {
  const std::string port = port_of("vxc0");
  const std::string system = system_of();
  const std::string name = host_name();
  const std::string service = service_of("vxc0");
  // The one SystemDevice of the port: the system holds it.
  const std::string group = "HOST/vlx/cimv2VLX_ComputerSystem.Name=\"" + name +
                            "\",CreationClassName=\"VLX_ComputerSystem\"";
  const std::string part_ref = "HOST/vlx/cimv2" + port.substr(std::string("vlx/cimv2:").size());
  const std::string device = "HOST/vlx/cimv2:VLX_SystemDevice.GroupComponent=" + group +
                             ",PartComponent=" + part_ref;
  const std::vector<row> rows = {
      {{"-nl", "ei"}, "vlx/cimv2:VLX_DiagnosticCompletionRecord", 0, {}},
      {{"-nl", "rin", "-arc", "VLX_SystemDevice"}, port, 0, {device}},
      {{"-nl", "ri", "-arc", "VLX_SystemDevice"}, port, 0,
       {device, "-GroupComponent=" + group, "-PartComponent=" + part_ref, ""}},
      // One key changed: no such port.
      {{"-nl", "gi"}, port_of("vxc9"), 16, {}, "CIM_ERR_NOT_FOUND"},
      // The acting methods over the served cards, which hold no format: a
      // size in MB whose bytes the card cannot hold and an attach are
      // refused, a detach of the detached module ends unsuccessful, the
      // beacon switches.
      {{"-nl", "cm"}, port + " FormatSize.Mode=1,Size=1073741824,BlockSize=4096", 0,
       {"HOST/" + port + " FormatSize: FALSE"}},
      {{"-nl", "cm"}, port + " Attach", 0, {"HOST/" + port + " Attach: FALSE"}},
      {{"-nl", "cm"}, port + " Detach", 0, {"HOST/" + port + " Detach: FALSE"}},
      {{"-nl", "cm"}, port + " Beacon.enable=true", 0, {"HOST/" + port + " Beacon: TRUE"}},
      // An archive outside the firmware store: the update fails (4).
      {{"-nl", "cm"}, service + " InstallFromURI.URI=file:///tmp/fw.nzr,InstallOptions=3", 0,
       {"HOST/" + service + " InstallFromURI: 4"}},
      {{"-nl", "cm"}, service + " UpdateFirmwareDirectory.FirmwareDir=/tmp", 0,
       {"HOST/" + service + " UpdateFirmwareDirectory: TRUE"}},
      {{"-nl", "cm"}, port + " Beacon.enable=maybe", 16, {}, "CIM_ERR_INVALID_PARAMETER"},
      {{"-nl", "cm"}, port + " BroadcastReset", 16, {}, "CIM_ERR_METHOD_NOT_FOUND"},
      {{"-nl", "ci"}, "vlx/cimv2:CIM_ConcreteJob.InstanceID=\"j1\" Name=x", 16, {},
       "CIM_ERR_NOT_SUPPORTED"},
      {{"-nl", "ei"}, "login:tester:wrong@|vlx/cimv2:VLX_NubrimPort", 16, {},
       "Invalid username/password"},
      {{"-nl", "ei"}, "login:|vlx/cimv2:VLX_NubrimPort", 16, {}, "Username/password required"},
  };
  check(rows);

  // The agent payload: orders that name no session's key start nothing and
  // the answer carries the payload back in Data, whose bytes change with
  // the cards' readings.
  {
    const run_result got =
        run({VLX_WBEMCLI, "-nl", "cm", url(system, "tester:" + password_ + "@"),
             "HandleAgentPayload.Data=8,1,42,4,58,2,115,49"},
            dir_);
    EXPECT_EQ(got.code, 0) << got.err;
    ASSERT_EQ(got.out.size(), 2u) << got.err;
    EXPECT_EQ(got.out[0], with_host("HOST/" + system + " HandleAgentPayload: TRUE", server_.address()));
    EXPECT_EQ(got.out[1].rfind("Data (uint8): ", 0), 0u) << got.out[1];
    EXPECT_GT(got.out[1].size(), std::string("Data (uint8): ").size() + 100);
  }
  // Last, since it leaves the module formatting: a format at the default.
  check({{{"-nl", "cm"}, port + " Format", 0, {"HOST/" + port + " Format: TRUE"}}});
}

// ---- the provider's acting methods to their end, over cards of a test's own ----

// The provider over cards served for one test, whose firmware can be
// written (features smp and jtag, part number PN-1), with a firmware store
// holding "a.nzr": an archive for part PN-1 of one controller image. The
// module records are refreshed every second, so that what a card did
// reaches the passes that the listings show.
class ProviderActions : public ProviderSuite {
 protected:
  void TearDown() override {
    release_update();
    if (server_.started()) {
      EXPECT_EQ(server_.stop(), 0);
    }
    host_.stop();
    WbemcliSuite::TearDown();
  }
  // Serves the cards and starts the program over them; env is added to the
  // program's environment.
  void serve(int cards, const std::string& features, const std::vector<std::string>& env = {}) {
    for (const char* d : {"/dev", "/media", "/store"})
      ASSERT_EQ(mkdir((dir_ + d).c_str(), 0700), 0) << d;
    std::string image(64, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = char(std::uint8_t(0xA0 ^ (i * 5)));
    zip_builder::write(dir_ + "/store/a.nzr",
                       {{"INFO", "[general]\nversion = 1\n[PN-1]\nfile = ctl.bin\nformat = bin\n"
                                 "version = 99.1.2.7\n"},
                        {"ctl.bin", image}});
    write_file(dir_ + "/intervals.ini", "[mzl]\nnbm = 1\n", 0600);
    host_.set_cards(cards);
    host_.set_media(dir_ + "/media");
    host_.set_board_class(7);
    host_.set_card_features(features);
    host_.set_part_number("PN-1");
    ASSERT_TRUE(host_.start(VLX_HOST_PATH, dir_ + "/dev", dir_ + "/host.log")) << host_.log_text();
    std::vector<std::string> all = {"VLX_SMIS_TEST_UPDATE_INTERVALS=" + dir_ + "/intervals.ini"};
    all.insert(all.end(), env.begin(), env.end());
    ASSERT_NO_FATAL_FAILURE(start_provider(dir_ + "/dev", cards, all,
                                           "[FIRMWARE]\nPATH=" + dir_ + "/store\n",
                                           "hardwareUuid = \"" + upper(AGENT_UUID) + "\"\n"));
  }
  // Serves the cards with the library's update gate and starts a forced
  // update of the device's module from the stored archive. The library
  // holds an update before its first step while the gate (a FIFO) is open
  // for writing: the test holds it, never the children, until
  // release_update.
  void serve_held_update(int cards, const std::string& device, run_result& install) {
    const std::string gate = dir_ + "/gate";
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(serve(cards, "smp,jtag", {"VLX_MZL_TEST_UPDATE_GATE=" + gate}));
    held_ = open(gate.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held_, 0);
    const std::string service = service_of(device);
    install = client({"-nl", "cm"}, service, "InstallFromURI.URI=a.nzr,InstallOptions=3");
    ASSERT_EQ(install.code, 0) << install.err;
    ASSERT_FALSE(install.out.empty()) << install.err;
    EXPECT_EQ(install.out[0], server_.address() + "/" + service + " InstallFromURI: 4096");
  }
  void release_update() {
    if (held_ >= 0) close(held_);
    held_ = -1;
  }
  static std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  // One property of the port, as the ports' listing (ei) prints it.
  std::string port_property(const std::string& device, const std::string& name) {
    const run_result ei = client({"-nl", "ei"}, "vlx/cimv2:VLX_NubrimPort");
    bool in_port = false;
    for (const auto& l : ei.out) {
      if (!l.empty() && l[0] != '-') in_port = l.find("DeviceID=\"" + device + "\"") != std::string::npos;
      if (in_port && l.rfind("-" + name + "=", 0) == 0) return l;
    }
    return "";
  }
  // Asks until the port's property is the value (bounded: the passes show
  // what the card did within seconds).
  bool wait_port_property(const std::string& device, const std::string& name,
                          const std::string& want) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (port_property(device, name) != "-" + name + "=" + want) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The started job's path of an InstallFromURI or RunDiagnostic answer
  // (its second line), as an object wbemcli takes; empty when there is none.
  static std::string job_of(const run_result& r) {
    const std::string lead = "Job (reference): ";
    if (r.out.size() != 2 || r.out[1].rfind(lead, 0) != 0) return "";
    const std::string ref = r.out[1].substr(lead.size());
    const std::size_t ns = ref.find("/vlx/cimv2");
    return ns == std::string::npos ? "" : "vlx/cimv2:" + ref.substr(ns + 10);
  }
  // The card's size in bytes as the library reports it.
  std::uint64_t card_bytes(const std::string& device) {
    const run_result r = run({"env", "VLX_DEV_DIR=" + dir_ + "/dev", VLX_STATUS_PATH, "-F",
                              "nbm.factory_size_bytes", dir_ + "/dev/" + device},
                             dir_);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out.size() == 1 ? std::stoull(r.out[0]) : 0;
  }
  static const std::string AGENT_UUID;
  vlx_testing::served_host host_;
  int held_ = -1;
};
const std::string ProviderActions::AGENT_UUID = "4c4c4544-0042-3510-8052-b4c04f4b4e31";

TEST_F(ProviderActions, EveryActingMethodToItsEnd) {
  ASSERT_NO_FATAL_FAILURE(serve(2, "smp,jtag"));
  const std::string port = port_of("vxc0");
  const std::string at = "HOST/" + port;
  const std::uint64_t mb = card_bytes("vxc0") / 1000000;
  ASSERT_GE(mb, 1000u);
  const std::string size = "FormatSize.Mode=1,Size=" + std::to_string(mb);
  // The blank module formats at the card's whole size in 512-byte sectors,
  // the only sector size its format takes (the library reports the range
  // 512 to 512); 4096 is refused before any format starts.
  check({{{"-nl", "cm"}, port + " " + size + ",BlockSize=4096", 0, {at + " FormatSize: FALSE"}},
         {{"-nl", "cm"}, port + " " + size + ",BlockSize=512", 0, {at + " FormatSize: TRUE"}}});
  EXPECT_EQ(root_->log_lines("ERROR vlx-smis Format failed: Sector size 4096 bytes is out of range.  "
                             "Sector size must be between 512 and 512 bytes.")
                .size(),
            1u)
      << root_->log_text();
  ASSERT_TRUE(wait_provider_lines("Operation Completed on device", 1)) << root_->log_text();
  check({{{"-nl", "cm"}, port + " Attach", 0, {at + " Attach: TRUE"}}});
  EXPECT_TRUE(wait_port_property("vxc0", "State", "4")) << port_property("vxc0", "State");
  check({{{"-nl", "cm"}, port + " Detach", 0, {at + " Detach: TRUE"}}});
  EXPECT_TRUE(wait_port_property("vxc0", "State", "1")) << port_property("vxc0", "State");
  check({{{"-nl", "cm"}, port + " Format", 0, {at + " Format: TRUE"}}});
  EXPECT_TRUE(wait_provider_lines("Operation Completed on device", 2)) << root_->log_text();
  EXPECT_TRUE(root_->log_lines("Operation failed on device").empty()) << root_->log_text();

  // The beacon switches on, and the port says so.
  check({{{"-nl", "cm"}, port + " Beacon.enable=true", 0, {at + " Beacon: TRUE"}}});
  EXPECT_TRUE(wait_port_property("vxc0", "LocationIndicator", "1"))
      << port_property("vxc0", "LocationIndicator");

  // The stored archive, forced, updates the other module through its job.
  const std::string service = service_of("vxc1");
  const run_result install =
      client({"-nl", "cm"}, service, "InstallFromURI.URI=a.nzr,InstallOptions=3");
  ASSERT_EQ(install.code, 0) << install.err;
  ASSERT_EQ(install.out.size(), 2u) << install.err;
  EXPECT_EQ(install.out[0], server_.address() + "/" + service + " InstallFromURI: 4096");
  const std::string job = job_of(install);
  ASSERT_EQ(job.rfind("vlx/cimv2:CIM_ConcreteJob.InstanceID=\"", 0), 0u) << install.out[1];
  EXPECT_NE(job.find(":vxc1:operation\""), std::string::npos) << job;
  run_result state;
  for (const auto until = std::chrono::steady_clock::now() + 120s;;) {
    state = client({"-nl", "gi"}, job);
    ASSERT_EQ(state.code, 0) << state.err;
    if (with_prop(state.out, "JobState") == std::vector<std::string>{"-JobState=7"} ||
        std::chrono::steady_clock::now() > until)
      break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(with_prop(state.out, "JobState"), std::vector<std::string>{"-JobState=7"});
  EXPECT_EQ(with_prop(state.out, "ErrorCode"), std::vector<std::string>{"-ErrorCode=0"});

  // The firmware directory: a new directory is taken, a regular file not.
  ASSERT_EQ(mkdir((dir_ + "/newfw").c_str(), 0700), 0);
  check({{{"-nl", "cm"}, service + " UpdateFirmwareDirectory.FirmwareDir=" + dir_ + "/newfw", 0,
          {"HOST/" + service + " UpdateFirmwareDirectory: TRUE"}},
         {{"-nl", "cm"}, service + " UpdateFirmwareDirectory.FirmwareDir=" + dir_ + "/intervals.ini",
          0, {"HOST/" + service + " UpdateFirmwareDirectory: FALSE"}}});

  // A diagnostic run of the port answers 0 with its completed job, and
  // leaves one completion record.
  const std::string test = diagnostic_test();
  const run_result diag = client({"-nl", "cm"}, test,
                                 "RunDiagnostic.ManagedElement=" + port.substr(std::string("vlx/cimv2:").size()));
  ASSERT_EQ(diag.code, 0) << diag.err;
  ASSERT_EQ(diag.out.size(), 2u) << diag.err;
  EXPECT_EQ(diag.out[0], server_.address() + "/" + test + " RunDiagnostic: 0");
  EXPECT_FALSE(job_of(diag).empty()) << diag.out[1];
  const run_result records = client({"-nl", "ei"}, "vlx/cimv2:VLX_DiagnosticCompletionRecord");
  ASSERT_EQ(records.code, 0) << records.err;
  EXPECT_EQ(paths_in(records.out).size(), 1u);

  // The agent payload: an orders envelope naming session "s1" is answered
  // with a payload envelope, which protoc reads with the project's
  // schemas, carrying the agent uuid that "slp.reg" gave.
  const run_result agent =
      client({"-nl", "cm"}, system_of(), "HandleAgentPayload.Data=8,1,42,4,58,2,115,49");
  ASSERT_EQ(agent.code, 0) << agent.err;
  ASSERT_EQ(agent.out.size(), 2u) << agent.err;
  EXPECT_EQ(agent.out[0], server_.address() + "/" + system_of() + " HandleAgentPayload: TRUE");
  const std::string lead = "Data (uint8): ";
  ASSERT_EQ(agent.out[1].rfind(lead, 0), 0u) << agent.out[1];
  std::string bytes;
  std::istringstream numbers(agent.out[1].substr(lead.size()));
  for (std::string n; std::getline(numbers, n, ',');) bytes.push_back(static_cast<char>(std::stoi(n)));
  write_file(dir_ + "/envelope.bin", bytes, 0600);
  const run_result decoded =
      run({"sh", "-c",
           std::string("cd '") + VLX_PROTO_ROOT + "' && '" + VLX_PROTOC +
               "' --decode=vlx.AgentPayloadEnvelope --proto_path=. common/AgentPayload.proto < '" +
               dir_ + "/envelope.bin'"},
          dir_);
  ASSERT_EQ(decoded.code, 0) << decoded.err;
  EXPECT_NE(std::find(decoded.out.begin(), decoded.out.end(), "agent_uuid: \"" + AGENT_UUID + "\""),
            decoded.out.end());
  EXPECT_TRUE(std::any_of(decoded.out.begin(), decoded.out.end(),
                          [](const std::string& l) { return l.rfind("payload: ", 0) == 0; }))
      << "no payload in the envelope";
}

TEST_F(ProviderActions, TerminationWaitsForARunningFirmwareUpdate) {
  run_result install;
  ASSERT_NO_FATAL_FAILURE(serve_held_update(1, "vxc0", install));
  server_.signal(SIGTERM);
  // It says it waits, and waits: the update is held.
  EXPECT_EQ(server_.next_line(60s), "waiting for the provider to allow its unload");
  EXPECT_TRUE(server_.running());
  EXPECT_TRUE(root_->log_lines("Operation Completed on device").empty()) << root_->log_text();
  release_update();
  EXPECT_EQ(server_.stop(false), 0);
  EXPECT_NE(log().find("ending on SIGTERM"), std::string::npos) << log();
  EXPECT_EQ(root_->log_lines("Operation Completed on device").size(), 1u) << root_->log_text();
}

TEST_F(ProviderActions, TerminationEndsAfterAnUpdateHeldThroughRebuilds) {
  // Card 1's control device goes out of the library's sight and comes back
  // while card 0's update is held: two rebuilds of the provider's cache.
  run_result install;
  ASSERT_NO_FATAL_FAILURE(serve_held_update(2, "vxc0", install));
  const std::string port = port_of("vxc0");
  const std::string job = job_of(install);
  ASSERT_FALSE(job.empty()) << install.err;
  const std::string node = dir_ + "/dev/vxc1";
  const std::string away = dir_ + "/vxc1.away";
  struct step {
    const char* what;
    std::string from, to, built;
    std::size_t times;
  };
  const step steps[] = {
      {"card 1 gone", node, away, "CIM classes built for 1 module(s)", 1},
      {"card 1 back", away, node, "CIM classes built for 2 module(s)", 2},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_EQ(rename(s.from.c_str(), s.to.c_str()), 0);
    ASSERT_TRUE(wait_provider_lines(s.built, s.times)) << root_->log_text();
    const run_result state = client({"-nl", "gi"}, job);
    ASSERT_EQ(state.code, 0) << state.err;
    EXPECT_EQ(with_prop(state.out, "JobState"), std::vector<std::string>{"-JobState=4"});
    check({{{"-nl", "cm"}, port + " Format", 0, {"HOST/" + port + " Format: FALSE"}}});
  }
  release_update();
  run_result state;
  for (const auto until = std::chrono::steady_clock::now() + 120s;;) {
    state = client({"-nl", "gi"}, job);
    ASSERT_EQ(state.code, 0) << state.err;
    if (with_prop(state.out, "JobState") != std::vector<std::string>{"-JobState=4"} ||
        std::chrono::steady_clock::now() > until)
      break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(with_prop(state.out, "JobState"), std::vector<std::string>{"-JobState=7"});
  // Every started update was followed to its end: SIGTERM ends the program.
  EXPECT_EQ(server_.stop(), 0);
  EXPECT_NE(log().find("ending on SIGTERM"), std::string::npos) << log();
  EXPECT_EQ(log().find("waiting for the provider to allow its unload"), std::string::npos) << log();
}

TEST_F(ProviderActions, AHotCardsAlertIsLoggedWithItsValues) {
  // Past the card's limit the module is critically hot: its alert, as the
  // provider delivers it, in one line of the program's log.
  ASSERT_NO_FATAL_FAILURE(serve(1, "temperature=102"));
  cimserver::cimxml::testing::export_listener listener;
  ASSERT_TRUE(listener.start());
  ASSERT_NO_FATAL_FAILURE(subscribe("all", "SELECT * FROM VLX_AlertIndication", "l", listener.url()));
  const std::string want = "indication VLX_AlertIndication MessageID=VLX_0008 PerceivedSeverity=5 "
                           "AlertingManagedElement=" + port_of("vxc0");
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (log().find(want) == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(log().find(want), std::string::npos) << log();
}

TEST_F(ProviderActions, AHotCardsAlertsReachTheSubscribersListenerOnceEach) {
  using cimserver::cimxml::testing::export_listener;
  // Hot, and with uncorrectable PCIe errors: a major alert and a lesser one.
  ASSERT_NO_FATAL_FAILURE(serve(1, "temperature=102,pcie-errors=0x4"));
  export_listener major, every;
  ASSERT_TRUE(major.start());
  ASSERT_TRUE(every.start());
  // The major subscription comes first: the provider raises nothing before it.
  ASSERT_NO_FATAL_FAILURE(subscribe("major",
                                    "SELECT * FROM VLX_AlertIndication WHERE PerceivedSeverity >= 5",
                                    "major", major.url()));
  ASSERT_NO_FATAL_FAILURE(subscribe("all", "SELECT * FROM VLX_AlertIndication", "every", every.url()));
  ASSERT_TRUE(eventually([&] {
    return with_message(exports_of(major), "VLX_0008").size() >= 3 &&
           !with_message(exports_of(every), "VLX_0014").empty();
  })) << log();
  const auto got = exports_of(major);
  for (const auto& e : got) EXPECT_GE(std::stoi(e.at("PerceivedSeverity")), 5) << e.at("MessageID");
  const auto hot = with_message(got, "VLX_0008");
  const std::string port = port_of("vxc0");
  for (const auto& e : hot) {
    EXPECT_EQ(e.at("class"), "VLX_AlertIndication");
    EXPECT_EQ(e.at("Message"),
              "The temperature of device vxc0 as exceeded the critical threshold");
    EXPECT_EQ(e.at("MessageArguments"), "vxc0");
    EXPECT_EQ(e.at("PerceivedSeverity"), "5");
    EXPECT_EQ(e.at("ProbableCause"), "51");
    EXPECT_EQ(e.at("AlertType"), "5");
    EXPECT_EQ(e.at("SystemCreationClassName"), "VLX_ComputerSystem");
    EXPECT_EQ(e.at("SystemName"), host_name());
    EXPECT_EQ(e.at("ProviderName"), "vlxsmis");
    EXPECT_EQ(e.at("OwningEntity"), "Vortelix");
    EXPECT_EQ(e.at("AlertingElementFormat"), "2");
    EXPECT_EQ(e.at("AlertingManagedElement"), port);
    EXPECT_EQ(e.at("RecommendedActions"),
              "Check ambient temperature and fan operation, reduce write load");
    EXPECT_EQ(e.at("EventTime"), "00000000000000.000000:000");
    const std::string id = e.at("IndicationIdentifier");
    const std::string tail = ":vxc0:temperature_critical";
    EXPECT_TRUE(id.rfind("Vortelix:", 0) == 0 && id.size() > tail.size() &&
                id.compare(id.size() - tail.size(), tail.size(), tail) == 0)
        << id;
  }
  // Each raise arrives once, in the order raised: the major listener's
  // VLX_0008 are the first ones the server logged, none missing, none twice.
  std::vector<std::string> logged;
  {
    std::istringstream in(log());
    const std::string lead = "indication VLX_AlertIndication MessageID=VLX_0008 ";
    for (std::string line; std::getline(in, line);)
      if (line.rfind(lead, 0) == 0) logged.push_back(line.substr(line.find("IndicationTime=") + 15));
  }
  ASSERT_GE(logged.size(), hot.size());
  for (std::size_t i = 0; i < hot.size(); ++i) EXPECT_EQ(hot[i].at("IndicationTime"), logged[i]) << i;
  // Once its subscription is deleted, nothing raised after reaches it while
  // the other subscriber's alerts go on.
  const run_result di = unsubscribe("major", "major");
  ASSERT_EQ(di.code, 0) << di.err;
  const std::int64_t deleted = now_usec();
  ASSERT_TRUE(eventually([&] {
    std::size_t later = 0;
    for (const auto& e : with_message(exports_of(every), "VLX_0008"))
      later += usec_of(e.at("IndicationTime")) > deleted;
    return later >= 3;
  })) << log();
  for (const auto& e : exports_of(major))
    EXPECT_LE(usec_of(e.at("IndicationTime")), deleted) << e.at("IndicationTime");
  const run_result names = client({"-nl", "ein"}, "root/interop:CIM_IndicationSubscription");
  ASSERT_EQ(names.code, 0) << names.err;
  EXPECT_EQ(names.out.size(), 1u);
}

TEST_F(ProviderActions, ARestartKeepsThePermanentSubscriptionAndDropsTheTransientOne) {
  using cimserver::cimxml::testing::export_listener;
  ASSERT_NO_FATAL_FAILURE(serve(1, "temperature=102"));
  export_listener kept, transient;
  ASSERT_TRUE(kept.start());
  ASSERT_TRUE(transient.start());
  const std::string q = "SELECT * FROM VLX_AlertIndication WHERE PerceivedSeverity >= 5";
  ASSERT_NO_FATAL_FAILURE(subscribe("major", q, "kept", kept.url(), 2));
  ASSERT_NO_FATAL_FAILURE(subscribe("major", q, "transient", transient.url(), 3));
  ASSERT_TRUE(kept.wait_received(1, 60s));
  ASSERT_TRUE(transient.wait_received(1, 60s));
  ASSERT_NO_FATAL_FAILURE(restart());
  const std::int64_t started = now_usec();
  const run_result subs = client({"-nl", "ein"}, "root/interop:CIM_IndicationSubscription");
  ASSERT_EQ(subs.code, 0) << subs.err;
  ASSERT_EQ(subs.out.size(), 1u);
  EXPECT_NE(subs.out[0].find("Name=\"kept\""), std::string::npos) << subs.out[0];
  const run_result handlers = client({"-nl", "ein"}, "root/interop:CIM_ListenerDestinationCIMXML");
  ASSERT_EQ(handlers.code, 0) << handlers.err;
  EXPECT_EQ(paths_in(handlers.out).size(), 1u);
  // The next alert reaches the kept listener, none the transient one.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : with_message(exports_of(kept), "VLX_0008"))
      if (usec_of(e.at("IndicationTime")) > started) return true;
    return false;
  })) << log();
  for (const auto& e : exports_of(transient))
    EXPECT_LT(usec_of(e.at("IndicationTime")), started);
}

// ---- the program's start ----

TEST(Program, RefusesUnsafeStarts) {
  const std::string dir = make_dir();
  write_file(dir + "/good", "u:p\n", 0600);
  write_file(dir + "/open", "u:p\n", 0644);
  write_file(dir + "/group", "u:p\n", 0640);
  write_file(dir + "/empty", "", 0600);
  write_file(dir + "/nopass", "u:\n", 0600);
  ASSERT_EQ(symlink((dir + "/good").c_str(), (dir + "/link").c_str()), 0);
  struct start_row {
    std::string listen, credentials;
    const char* says;
  };
  const std::vector<start_row> rows = {
      {"0.0.0.0:0", dir + "/good", "loopback"},
      {"10.1.2.3:5988", dir + "/good", "loopback"},
      {"[::]:0", dir + "/good", "loopback"},
      {"localhost:5988", dir + "/good", "loopback"},
      {"127.0.0.1:65536", dir + "/good", "--listen 127.0.0.1:65536: the port 65536 is out of range (0 to 65535)"},
      {"127.0.0.1:99999", dir + "/good", "--listen 127.0.0.1:99999: the port 99999 is out of range (0 to 65535)"},
      {"127.0.0.1:123456", dir + "/good", "the port 123456 is out of range (0 to 65535)"},
      {"127.0.0.1:0", dir + "/open", "group or others"},
      {"127.0.0.1:0", dir + "/group", "group or others"},
      {"127.0.0.1:0", dir + "/missing", "cannot open"},
      {"127.0.0.1:0", dir + "/link", "cannot open"},
      {"127.0.0.1:0", dir, "not a regular file"},
      {"127.0.0.1:0", dir + "/empty", "one line user:password"},
      {"127.0.0.1:0", dir + "/nopass", "one line user:password"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.listen + " " + r.credentials);
    run_result got = run({VLX_CIMSERVER_PATH, "--provider", VLX_TOY_PROVIDER, "--listen", r.listen,
                          "--credentials", r.credentials},
                         dir);
    EXPECT_EQ(got.code, 2);
    EXPECT_TRUE(got.out.empty());
    const auto err = lines_of(got.err);
    ASSERT_EQ(err.size(), 1u) << got.err;
    EXPECT_NE(err[0].find(r.says), std::string::npos) << err[0];
    EXPECT_EQ(err[0].find("u:p"), std::string::npos);
  }
  // The help is asked for: it goes to standard output, with exit status 0.
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    const run_result got = run({VLX_CIMSERVER_PATH, help}, dir);
    EXPECT_EQ(got.code, 0);
    EXPECT_TRUE(got.err.empty()) << got.err;
    ASSERT_FALSE(got.out.empty());
    EXPECT_EQ(got.out[0].rfind("usage: vlx-cimserver --provider LIB --listen ADDR:PORT --credentials FILE", 0), 0u)
        << got.out[0];
    EXPECT_NE(std::find_if(got.out.begin(), got.out.end(),
                           [](const std::string& l) { return l.rfind("  --listen ADDR:PORT ", 0) == 0; }),
              got.out.end());
  }
  // The good file on the IPv6 loopback serves.
  cim_server s;
  ASSERT_TRUE(s.start({"--provider", VLX_TOY_PROVIDER, "--listen", "[::1]:0", "--credentials",
                       dir + "/good", "--namespace", "toy/cimv2"}));
  EXPECT_EQ(s.address().rfind("[::1]:", 0), 0u) << s.address();
  EXPECT_EQ(s.stop(), 0);
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// The program as the README starts it, over a card served with the host's
// defaults: no configuration of the provider at all (an empty root, no
// smis.conf, no logging properties), no library path (the program finds
// the tree's device library itself). The module is listed, and neither
// standard output nor standard error holds a line that reads like a fault.
TEST(Program, AStartWithNoConfigurationIsQuietAndListsTheDefaultCard) {
  const std::string dir = make_dir();
  ASSERT_EQ(mkdir((dir + "/dev").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/root").c_str(), 0700), 0);
  write_file(dir + "/cred", "u:p\n", 0600);
  vlx_testing::served_host host;
  ASSERT_TRUE(host.start(VLX_HOST_PATH, dir + "/dev", dir + "/host.log")) << host.log_text();
  const std::string out = dir + "/server.out", err = dir + "/server.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {VLX_CIMSERVER_PATH, "--provider", VLX_PROVIDER_PATH, "--listen", "127.0.0.1:0",
                                   "--credentials", dir + "/cred"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs = {"VLX_DEV_DIR=" + dir + "/dev", "VLX_SMIS_ROOT=" + dir + "/root"};
  if (const char* path = getenv("PATH")) envs.push_back(std::string("PATH=") + path);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  std::string address;
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       address.empty() && std::chrono::steady_clock::now() < until;) {
    const std::string text = vlx_testing::read_file(out);
    const std::size_t at = text.find("listening on ");
    const std::size_t nl = at == std::string::npos ? at : text.find('\n', at);
    if (nl != std::string::npos) address = text.substr(at + 13, nl - at - 13);
    if (address.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(address.empty()) << vlx_testing::read_file(err);
  const run_result listed =
      run({VLX_WBEMCLI, "-nl", "ei", "http://u:p@" + address + "/vlx/cimv2:VLX_NubrimPort"}, dir);
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(std::find(listed.out.begin(), listed.out.end(), "-DeviceID=\"vxc0\""), listed.out.end())
      << "the default card's module is listed";
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const std::string& stream : {out, err}) {
    SCOPED_TRACE(stream);
    for (const std::string& line : lines_of(vlx_testing::read_file(stream))) {
      EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
      EXPECT_EQ(line.find("WARN"), std::string::npos) << line;
      EXPECT_EQ(line.find("cannot open"), std::string::npos) << line;
      EXPECT_EQ(line.find("Could not"), std::string::npos) << line;
    }
  }
  host.stop();
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
