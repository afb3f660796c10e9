// vlx-cimserver: the test CIM server as a program. Loads a provider library
// into the harness and serves CIM-XML over HTTP on a loopback address, each
// request authenticated against the one credential of a file.
//
//   vlx-cimserver --provider LIB --listen ADDR:PORT --credentials FILE
//                 [--namespace vlx/cimv2] [--interop root/interop]
//                 [--state DIR] [--allow-remote-listeners]
//                 [--export-timeout MS] [--export-backoff MS]
//                 [--time-factor F] [--log FILE]
//   vlx-cimserver --help
//
// Indication subscriptions made in the interop namespace are served by the
// harness; each indication they select is exported by a sender thread per
// listener.
#include <arpa/inet.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "cimserver/harness.h"
#include "cimxml/exporter.h"
#include "cimxml/http_server.h"
#include "cimxml/operations.h"

namespace {

using namespace cimserver;
using namespace cimserver::cimxml;

// The result 2 becomes the exit status wherever main returns it, so a refused start can be told
// from --help and an ordinary end, which exit with 0.
int refuse(const std::string& why) {
  std::cerr << "vlx-cimserver: " << why << "\n";
  return 2;
}

// ADDR:PORT or [ADDR]:PORT, the address numeric and loopback, the port 0
// (any free one) to 65535. False with the reason.
bool split_listen(const std::string& text, std::string& addr, std::uint16_t& port, std::string& why) {
  std::string host, p;
  // The reason is filled in beforehand, so the bare false returns below all report it; only a port
  // out of range replaces it. It stays filled on success too, so only the result tells the
  // outcome.
  why = "--listen " + text + " is not a loopback ADDR:PORT (127.0.0.0/8 or [::1])";
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // For [::1]:5988 the bracket closes at index 4 and the colon must be at 5, giving the host ::1
    // and the port text 5988. The size test keeps the index inside the text when nothing follows
    // the bracket.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    host = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) return false;
  // The length is tested first so that std::stoul sees five digits at most and cannot throw: 99999
  // passes the length and fails on its value, 123456 fails on its length.
  if (p.size() > 5 || std::stoul(p) > 65535) {
    why = "--listen " + text + ": the port " + p + " is out of range (0 to 65535)";
    return false;
  }
  const unsigned long n = std::stoul(p);
  in_addr v4{};
  in6_addr v6{};
  // inet_pton takes numeric addresses only, so a host name such as localhost fails both families
  // and is refused.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) return false;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) return false;
  } else {
    return false;
  }
  // The results are written only once every check has passed. The address is kept without
  // brackets; main puts them back where it shows an IPv6 address.
  addr = host;
  port = static_cast<std::uint16_t>(n);
  return true;
}

// The credential: a regular file of the running user that nobody else may
// read, holding one line user:password.
bool read_credentials(const std::string& path, credentials& out, std::string& why) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. The checks
  // below use this descriptor, not the path, so they describe the very file that is read even if
  // the path is replaced meanwhile.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = "cannot open the credential file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    why = "the credential file " + path + " is not a regular file";
    return false;
  }
  if (st.st_uid != geteuid()) {
    close(fd);
    why = "the credential file " + path + " is not owned by the running user";
    return false;
  }
  // Any permission bit for group or others refuses the file, not just the read bits: mode 0640
  // leaves 0040 and is refused, 0600 leaves 0.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    close(fd);
    why = "the credential file " + path + " is open to group or others (chmod 600)";
    return false;
  }
  std::string text;
  char buf[512];
  ssize_t n;
  // The size test bounds the text: with full reads of 512 bytes, eight of them reach 4096 and the
  // ninth is dropped.
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 4096)
    text.append(buf, static_cast<std::size_t>(n));
  close(fd);
  auto c = parse_credentials(text);
  if (!c || c->password.empty()) {
    why = "the credential file " + path + " does not hold one line user:password";
    return false;
  }
  out = std::move(*c);
  return true;
}

// Lines come from main, from the indication thread and through callbacks handed to the exporter,
// the harness and the service, so the mutex keeps each line whole. Without an open file line()
// does nothing, and callers need not ask whether --log was given.
class log_file {
 public:
  bool open(const std::string& path) {
    out_.open(path, std::ios::app);
    return static_cast<bool>(out_);
  }
  void line(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!out_.is_open()) return;
    out_ << text << '\n';
    out_.flush();
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

// A null pointer and a null value give the same text, so a looked-up property can be passed on
// without a check. Signed integers are read from s; a type that none of the tests name is read
// from u.
std::string text_of(const value* v) {
  if (!v || v->null) return "<null>";
  if (v->type == MI_REFERENCE && v->ref) return print_model_path(*v->ref).value_or("<path>");
  if (v->type == MI_STRING || v->type == MI_DATETIME) return v->text;
  if (v->type == MI_SINT8 || v->type == MI_SINT16 || v->type == MI_SINT32 || v->type == MI_SINT64)
    return std::to_string(v->s);
  return std::to_string(v->u);
}

// Where permanent subscriptions are kept when --state is not given.
std::string default_state_dir() {
  // A variable that is set but empty counts as unset. With neither variable the result is empty,
  // which the help text shows as none.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
    return std::string(run) + "/vlx-cimserver";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::string(home) + "/.vlx-cimserver";
  return {};
}

const char* const usage =
    "usage: vlx-cimserver --provider LIB --listen ADDR:PORT --credentials FILE "
    "[--namespace NS] [--interop NS] [--state DIR] [--allow-remote-listeners] "
    "[--export-timeout MS] [--export-backoff MS] [--time-factor F] [--log FILE]";

// Nine digits at most, so the largest input, 999999999, fits even a 32-bit unsigned long and
// std::stoul cannot throw. Zero is refused by the last line, after out has been written, so out is
// meaningful only on true.
bool milliseconds_of(const std::string& v, std::chrono::milliseconds& out) {
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
    return false;
  out = std::chrono::milliseconds(std::stoul(v));
  return out.count() > 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string provider, listen, creds_path, ns = "vlx/cimv2", interop = "root/interop", log_path;
  double time_factor = 1;
  std::string state_dir;
  bool allow_remote = false;
  exporter::options eo;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Arguments are handled from left to right, so a bad one before --help is refused before the
    // help is reached.
    if (a == "--help" || a == "-h") {
      const std::string fallback = default_state_dir();
      std::cout << usage << "\n"
                << "  --provider LIB       the provider library to load\n"
                << "  --listen ADDR:PORT   a loopback address (127.0.0.0/8 or [::1]); port 0: any free one\n"
                << "  --credentials FILE   one line user:password, in a file only its owner may read\n"
                << "  --namespace NS       the namespace served (default vlx/cimv2)\n"
                << "  --interop NS         the interop namespace (default root/interop)\n"
                << "  --state DIR          where permanent indication subscriptions are kept (default "
                << (fallback.empty() ? "none" : fallback)
                << ": $XDG_RUNTIME_DIR/vlx-cimserver, else $HOME/.vlx-cimserver)\n"
                << "  --allow-remote-listeners  listener destinations may be on any host "
                   "(default: loopback only)\n"
                << "  --export-timeout MS, --export-backoff MS  per try of an export (5000) "
                   "and the pause before its second try (1000, doubled after)\n"
                << "  --time-factor F      divides the provider's sleeps (default 1)\n"
                << "  --log FILE           one line per request, refused login and indication\n"
                << "  -h, --help           this text\n";
      return 0;
    }
    // Takes the following argument as the value and moves i past it. When an option is the last
    // argument this gives false, its test fails, and control falls through to the usage refusal at
    // the end of the loop.
    auto next = [&](std::string& to) {
      if (i + 1 >= argc) return false;
      to = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--provider" && next(provider)) continue;
    if (a == "--listen" && next(listen)) continue;
    if (a == "--credentials" && next(creds_path)) continue;
    if (a == "--namespace" && next(ns)) continue;
    if (a == "--interop" && next(interop)) continue;
    if (a == "--log" && next(log_path)) continue;
    if (a == "--state" && next(state_dir)) continue;
    if (a == "--allow-remote-listeners") {
      allow_remote = true;
      continue;
    }
    if (a == "--export-timeout" && next(v)) {
      if (milliseconds_of(v, eo.timeout)) continue;
      return refuse("--export-timeout needs a positive number of milliseconds");
    }
    if (a == "--export-backoff" && next(v)) {
      if (milliseconds_of(v, eo.backoff)) continue;
      return refuse("--export-backoff needs a positive number of milliseconds");
    }
    if (a == "--time-factor" && next(v)) {
      char* end = nullptr;
      time_factor = std::strtod(v.c_str(), &end);
      // strtod leaves end at the first character it did not use: 2x stops at the x and is refused,
      // and an empty value converts to 0, which the comparison refuses.
      if (end && !*end && time_factor > 0) continue;
      return refuse("--time-factor needs a positive number");
    }
    return refuse(usage);
  }
  // An option given with an empty value counts as missing here.
  if (provider.empty() || listen.empty() || creds_path.empty())
    return refuse("--provider, --listen and --credentials are needed");
  std::string addr;
  std::uint16_t port = 0;
  std::string why;
  if (!split_listen(listen, addr, port, why)) return refuse(why);
  credentials login;
  if (!read_credentials(creds_path, login, why)) return refuse(why);
  // What the harness and the provider log, warnings and worse, to standard
  // error: standard output carries the program's own lines.
  auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("vlx-cimserver: %c %p %m%n"));
  auto console = std::make_shared<log4cxx::ConsoleAppender>(layout, LOG4CXX_STR("System.err"));
  log4cxx::Logger::getRootLogger()->addAppender(console);
  log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());

  // Declared ahead of the exporter, the harness and the service, whose callbacks refer to it, so
  // it is destroyed after them.
  log_file log;
  if (!log_path.empty() && !log.open(log_path)) return refuse("cannot open the log " + log_path);

  // The signals that end the server are taken by one thread, here.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  // Threads inherit the mask of the thread that starts them, so this must precede everything below
  // that may start one. An ending signal that arrives during the setup stays pending until the
  // sigwait.
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  if (state_dir.empty()) state_dir = default_state_dir();
  auto warn = [&](const std::string& text) {
    log.line("WARN " + text);
    std::cerr << "vlx-cimserver: WARN " << text << std::endl;
  };
  // The exporter goes before the provider is unloaded: its senders read the
  // provider's class descriptions.
  std::mutex export_mutex;
  // Guarded by export_mutex once the harness callbacks exist, since they may run while main takes
  // the exporter away. A null pointer means that deliveries and forgets are dropped.
  std::unique_ptr<exporter> exports;
  // The exporter is built before the harness, so its describe callback reaches the harness through
  // this pointer and answers null until it is set.
  harness* served = nullptr;
  eo.warn = warn;
  eo.describe = [&](const instance& i) -> const class_info* {
    // Each calling thread has its own copy, so the returned pointer stays valid until that
    // thread's next call overwrites it.
    thread_local class_info c;
    if (!served || served->get_class(i.name_space, i.class_name, c) != cim_error::ok) return nullptr;
    return &c;
  };
  exports = std::make_unique<exporter>(eo);
  harness::options ho(time_factor);
  ho.interop.name_space = interop;
  ho.interop.state_dir = state_dir;
  ho.interop.allow_remote_listeners = allow_remote;
  ho.interop.warn = warn;
  ho.interop.deliver = [&](const delivery& d) {
    std::lock_guard<std::mutex> hold(export_mutex);
    if (exports) exports->submit(d);
  };
  ho.interop.forget = [&](const std::string& subscription) {
    std::lock_guard<std::mutex> hold(export_mutex);
    if (exports) exports->forget(subscription);
  };
  harness h(ho);
  served = &h;
  if (h.load(provider, {ns, interop}) != cim_error::ok)
    return refuse("cannot load " + provider + ": " + h.load_message());

  std::atomic<bool> ending_now{false};
  // Waits 200 ms at a time so that ending_now is noticed soon even when no indication comes, which
  // keeps the later join short.
  std::thread indications([&] {
    while (!ending_now.load()) {
      if (!h.wait_indications(1, std::chrono::milliseconds(200))) continue;
      for (const auto& i : h.take_indications())
        log.line("indication " + i.class_name + " MessageID=" + text_of(i.get("MessageID")) +
                 " PerceivedSeverity=" + text_of(i.get("PerceivedSeverity")) +
                 " AlertingManagedElement=" + text_of(i.get("AlertingManagedElement")) +
                 " IndicationTime=" + text_of(i.get("IndicationTime")));
    }
  });

  // An IPv6 address needs its brackets back, or its own colons would run into the one before the
  // port.
  const std::string shown = addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
  cim_service::options so;
  so.login = login;
  so.log = [&](const std::string& line) { log.line(line); };
  cim_service service(h, so);
  http_server server(
      http_limits{}, [&](const http_request& r) { return service.check(r); },
      [&](const http_request& r) { return service.handle(r); });
  if (!server.listen(addr, port, why)) {
    {
      std::lock_guard<std::mutex> hold(export_mutex);
      exports.reset();
    }
    ending_now = true;
    // The thread must be joined before main returns: destroying a joinable std::thread calls
    // std::terminate, and the thread still uses the harness.
    indications.join();
    return refuse("cannot listen on " + listen + ": " + why);
  }
  service.set_host(shown + ":" + std::to_string(server.port()));
  server.start();
  // Printed after the start and flushed by std::endl, so a program that reads this line through a
  // pipe learns the actual port at once.
  std::cout << "listening on " << shown << ":" << server.port() << std::endl;

  int sig = 0;
  sigwait(&ending, &sig);
  log.line(std::string("ending on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
  server.stop();
  {
    // The exporter is moved out under the mutex but destroyed at the end of this block, with the
    // mutex free. A callback that runs meanwhile finds a null pointer and returns instead of
    // waiting for the destructor.
    std::unique_ptr<exporter> ending_exports;
    {
      std::lock_guard<std::mutex> hold(export_mutex);
      ending_exports = std::move(exports);
    }
  }
  // The provider may forbid its unload while it works (a firmware update):
  // the server waits for it.
  auto last_note = std::chrono::steady_clock::now();
  // Makes the first refusal print its note at once; later notes come at least ten seconds apart,
  // though the unload is tried about every 100 ms.
  bool noted = false;
  while (true) {
    const unload_result r = h.unload();
    if (r == unload_result::unloaded || r == unload_result::not_loaded) break;
    if (!noted || std::chrono::steady_clock::now() - last_note >= std::chrono::seconds(10)) {
      std::cout << "waiting for the provider to allow its unload" << std::endl;
      log.line("waiting for the provider to allow its unload");
      last_note = std::chrono::steady_clock::now();
      noted = true;
    }
    // The wait has no limit, and the ending signals are still blocked, so a second SIGTERM stays
    // pending and does not cut it short.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The indication thread is ended only after the unload, so indications that arrive during the
  // wait are still logged.
  ending_now = true;
  indications.join();
  return 0;
}
