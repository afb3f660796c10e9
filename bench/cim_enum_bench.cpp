// One sweep of a CIM client over the provider's cache: every instance of
// every enumerable class (the 23 classes and 27 associations) over served
// modules (--cards N, 4 by default), two ways:
//   - through the test CIM server's calls (BM_EnumerationSweep). The cache
//     makes each enumeration a copy, so the goal is at most 1 ms per sweep
//     in the release build; the figures are the sweep's time and the
//     instances it delivers;
//   - over CIM-XML (BM_CimXmlSweep): the same server behind its HTTP
//     listener on loopback, one keep-alive connection, one
//     EnumerateInstances per class, every response read by the bench's
//     client with expat. Goal at most 20 ms per sweep; the figures
//     are the sweep's time, the instances and the bytes the server sent.
//
// Run with libmzl.so on the library path:
//   LD_LIBRARY_PATH=<build>/src/lib/mzl/handles ./cim_enum_bench --cards 4
#include <benchmark/benchmark.h>
#include <expat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cimserver/harness.h"
#include "cimxml/http_server.h"
#include "cimxml/operations.h"
#include "served_provider_bench.h"
#include "vlx_testing/served_host.h"
#include "vlx_testing/temp_path.h"

namespace {

using namespace cimserver;
using namespace cimserver::cimxml;

int cards = 4;

// The served cards and the provider loaded into a test CIM server, once;
// its HTTP listener when the CIM-XML sweep first asks for it.
struct served_server {
  vlx_testing::temp_dir root{"vlx_smis_enum_bench_"};
  vlx_testing::served_host host;
  std::unique_ptr<harness> server;
  std::unique_ptr<cim_service> service;
  std::unique_ptr<http_server> http;
  // What one sweep asks: namespace and class of every enumerable class.
  std::vector<std::pair<std::string, std::string>> classes;
  bool started = false;

  served_server() {
    if (!bench_smis::serve_cards(root, host, cards)) return;
    server = std::make_unique<harness>();
    if (server->load(bench_smis::provider_path(), {"vlx/cimv2", "root/interop"}) != cim_error::ok)
      return;
    for (const auto& reg : server->registrations()) {
      if (reg.kind == MI_KIND_INDICATION) continue;
      const bool interop = reg.class_name == "VLX_RegisteredProfile" ||
                           reg.class_name == "VLX_ElementConformsToProfile";
      classes.emplace_back(interop ? "root/interop" : "vlx/cimv2", reg.class_name);
    }
    // The first request builds the cache.
    std::vector<instance> out;
    started = server->enumerate_instances("vlx/cimv2", "VLX_NubrimPort", out) == cim_error::ok &&
              out.size() == static_cast<std::size_t>(cards);
  }
  bool listening() {
    if (http) return true;
    cim_service::options o;
    o.login = {"bench", "bench"};
    service = std::make_unique<cim_service>(*server, o);
    auto listener = std::make_unique<http_server>(
        http_limits{}, [this](const http_request& r) { return service->check(r); },
        [this](const http_request& r) { return service->handle(r); });
    std::string why;
    if (!listener->listen("127.0.0.1", 0, why)) return false;
    listener->start();
    http = std::move(listener);
    return true;
  }
  ~served_server() {
    if (http) http->stop();
    if (server) server->unload();
    server.reset();
    host.stop();
  }
};

served_server& served() {
  static served_server s;
  return s;
}

void BM_EnumerationSweep(benchmark::State& state) {
  served_server& s = served();
  if (!s.started) {
    state.SkipWithError("the served cards or the provider did not start");
    return;
  }
  std::size_t delivered = 0;
  std::vector<instance> out;
  for (auto _ : state) {
    delivered = 0;
    for (const auto& [ns, cls] : s.classes) {
      out.clear();
      if (s.server->enumerate_instances(ns, cls, out) != cim_error::ok) {
        state.SkipWithError(("enumeration failed: " + cls).c_str());
        return;
      }
      delivered += out.size();
    }
    benchmark::DoNotOptimize(delivered);
  }
  state.counters["classes"] = static_cast<double>(s.classes.size());
  state.counters["instances"] = static_cast<double>(delivered);
}
BENCHMARK(BM_EnumerationSweep)->Unit(benchmark::kMicrosecond);

// The bench's CIM-XML client: requests written whole, responses read by
// their Content-Length.
class keep_alive_client {
 public:
  explicit keep_alive_client(std::uint16_t port) : fd_(connect_loopback(port)) {}
  ~keep_alive_client() {
    if (fd_ >= 0) close(fd_);
  }
  keep_alive_client(const keep_alive_client&) = delete;
  keep_alive_client& operator=(const keep_alive_client&) = delete;

  // The response's body, empty on any fault; `bytes` counts all it read.
  std::string exchange(const std::string& request, std::size_t& bytes) {
    if (fd_ < 0 || send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return {};
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return {};
    const std::size_t at = buf_.find("Content-Length: ");
    if (at == std::string::npos || at > head_end) return {};
    const std::size_t length = std::strtoul(buf_.c_str() + at + 16, nullptr, 10);
    while (buf_.size() < head_end + 4 + length)
      if (!fill()) return {};
    bytes += head_end + 4 + length;
    std::string body = buf_.substr(head_end + 4, length);
    buf_.erase(0, head_end + 4 + length);
    return body;
  }

 private:
  bool fill() {
    char chunk[1 << 16];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

// An EnumerateInstances of the class in the namespace, whole, as a client
// sends it.
std::string enumerate_request(const std::string& ns, const std::string& cls) {
  std::string path, object;
  for (std::size_t at = 0; at <= ns.size();) {
    std::size_t slash = ns.find('/', at);
    if (slash == std::string::npos) slash = ns.size();
    path += "<NAMESPACE NAME=\"" + ns.substr(at, slash - at) + "\"></NAMESPACE>";
    at = slash + 1;
  }
  for (char c : ns) object += c == '/' ? std::string("%2F") : std::string(1, c);
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
      "<MESSAGE ID=\"1\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL "
      "NAME=\"EnumerateInstances\"><LOCALNAMESPACEPATH>" +
      path +
      "</LOCALNAMESPACEPATH><IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"" + cls +
      "\"></CLASSNAME></IPARAMVALUE></IMETHODCALL></SIMPLEREQ></MESSAGE></CIM>";
  return "POST /cimom HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic YmVuY2g6YmVuY2g=\r\n"
         "CIMOperation: MethodCall\r\nCIMMethod: EnumerateInstances\r\nCIMObject: " +
         object + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The client's reading of a response: expat over every byte, the document
// well-formed, the instances counted and an ERROR element noted, as a
// client that turns the elements into its own records reads them (the
// records are its own business, not the server's cost).
class response_reader {
 public:
  response_reader() : parser_(XML_ParserCreate("UTF-8")) {}
  ~response_reader() { XML_ParserFree(parser_); }
  response_reader(const response_reader&) = delete;
  response_reader& operator=(const response_reader&) = delete;

  // Instances in the body; -1 when it is not well-formed or holds an error.
  long read(const std::string& body) {
    XML_ParserReset(parser_, "UTF-8");
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, on_start, nullptr);
    instances_ = 0;
    error_ = false;
    if (XML_Parse(parser_, body.data(), static_cast<int>(body.size()), XML_TRUE) !=
            XML_STATUS_OK ||
        error_)
      return -1;
    return static_cast<long>(instances_);
  }

 private:
  static void on_start(void* raw, const XML_Char* name, const XML_Char**) {
    auto* me = static_cast<response_reader*>(raw);
    if (std::strcmp(name, "VALUE.NAMEDINSTANCE") == 0) ++me->instances_;
    if (std::strcmp(name, "ERROR") == 0) me->error_ = true;
  }
  XML_Parser parser_;
  std::size_t instances_ = 0;
  bool error_ = false;
};

void BM_CimXmlSweep(benchmark::State& state) {
  served_server& s = served();
  if (!s.started || !s.listening()) {
    state.SkipWithError("the served cards, the provider or the listener did not start");
    return;
  }
  keep_alive_client client(s.http->port());
  std::vector<std::string> requests;
  for (const auto& [ns, cls] : s.classes) requests.push_back(enumerate_request(ns, cls));
  response_reader reader;
  std::size_t bytes = 0, instances = 0, sweeps = 0;
  for (auto _ : state) {
    for (const auto& r : requests) {
      const long got = reader.read(client.exchange(r, bytes));
      if (got < 0) {
        state.SkipWithError("a response did not parse or carried an error");
        return;
      }
      instances += static_cast<std::size_t>(got);
    }
    ++sweeps;
  }
  state.counters["classes"] = static_cast<double>(requests.size());
  state.counters["instances"] = static_cast<double>(instances) / static_cast<double>(sweeps);
  state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(sweeps);
}
BENCHMARK(BM_CimXmlSweep)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench_smis::take_cards_option(argc, argv, cards);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
