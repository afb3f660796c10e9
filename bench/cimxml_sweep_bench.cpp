// One sweep of the served classes over CIM-XML: the provider library in the
// test CIM server behind its HTTP listener on loopback, one keep-alive
// connection, one EnumerateInstances per class that has instances, every
// response read back with expat. Four cards are served meanwhile. The
// figures are the sweep's time and the bytes the server sent.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cimserver/harness.h"
#include "cimxml/http_server.h"
#include "cimxml/operations.h"
#include "cimxml/request_parser.h"
#include "vlx_testing/served_host.h"

namespace {

using namespace cimserver;
using namespace cimserver::cimxml;

const char* const ns = "vlx/cimv2";

// The constructor returns early at the first step that fails and leaves `ready` false. The
// destructor still runs then, so it must cope with a stack that is only partly up.
struct served_stack {
  std::string dir;
  vlx_testing::served_host host;
  harness h;
  std::unique_ptr<cim_service> service;
  std::unique_ptr<http_server> http;
  std::vector<std::string> classes;
  bool ready = false;

  served_stack() {
    char tmpl[] = "/tmp/vlx-cimxml-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    host.set_cards(4);
    if (!host.start(VLX_HOST_PATH, dir, dir + "/host.log")) return;
    // Set before the provider library is loaded, so code that reads the variable during the load
    // already sees the served directory.
    setenv("VLX_DEV_DIR", dir.c_str(), 1);
    if (h.load(VLX_PROVIDER_PATH, {ns}) != cim_error::ok) return;
    // Only registrations whose 'I' entry is set are swept. `at` throws if a registration has no
    // such key at all.
    for (const auto& r : h.registrations())
      if (r.factories.at('I')) classes.push_back(r.class_name);
    cim_service::options o;
    o.login = {"bench", "bench"};
    service = std::make_unique<cim_service>(h, o);
    // Both handlers capture `this` and call through `service`, so the service is made first and
    // the object must stay at its address while the server runs.
    http = std::make_unique<http_server>(
        http_limits{}, [this](const http_request& r) { return service->check(r); },
        [this](const http_request& r) { return service->handle(r); });
    std::string why;
    // Port 0 lets the system pick a free port, which the client later asks for with `port()`.
    if (!http->listen("127.0.0.1", 0, why)) return;
    http->start();
    ready = true;
  }
  // Takes the stack down from the top: the listener stops first because its handlers reach the
  // service, which was built over the harness. The directory goes last, once the host that was
  // started on it has stopped.
  ~served_stack() {
    if (http) http->stop();
    h.unload();
    host.stop();
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
};

// The bench's client: requests written whole, responses read by their
// Content-Length.
class keep_alive_client {
 public:
  // `fd_` is declared before `ok_`, so it is already set when `ok_` is computed from it.
  explicit keep_alive_client(std::uint16_t port) : fd_(connect_loopback(port)), ok_(fd_ >= 0) {}
  ~keep_alive_client() {
    if (ok_) close(fd_);
  }
  // The response's body, empty on any fault; `bytes` counts all it read.
  std::string exchange(const std::string& request, std::size_t& bytes) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error return here instead of a
    // SIGPIPE that would end the bench.
    if (!ok_ || send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return {};
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return {};
    // The search runs over the whole buffer, so a match beyond `head_end` lies in the body and is
    // refused.
    const std::size_t at = buf_.find("Content-Length: ");
    if (at == std::string::npos || at > head_end) return {};
    // 16 is the length of "Content-Length: ", and strtoul stops at the carriage return after the
    // digits.
    const std::size_t length = std::strtoul(buf_.c_str() + at + 16, nullptr, 10);
    // The 4 is the blank-line mark. With `head_end` at 120 and a length of 500, it reads on until
    // 624 bytes are held.
    while (buf_.size() < head_end + 4 + length)
      if (!fill()) return {};
    bytes += head_end + 4 + length;
    std::string body = buf_.substr(head_end + 4, length);
    // Drops just this response. Bytes received beyond it stay in `buf_` for the next exchange.
    buf_.erase(0, head_end + 4 + length);
    return body;
  }

 private:
  // Appends whatever one recv delivers, which may be part of a response, so callers loop. An
  // orderly close (0) counts as a failure just as an error does.
  bool fill() {
    char chunk[1 << 16];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

std::string enumerate_request(const std::string& cls) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
      "<MESSAGE ID=\"1\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL "
      "NAME=\"EnumerateInstances\"><LOCALNAMESPACEPATH><NAMESPACE NAME=\"vlx\"></NAMESPACE>"
      "<NAMESPACE NAME=\"cimv2\"></NAMESPACE></LOCALNAMESPACEPATH><IPARAMVALUE "
      "NAME=\"ClassName\"><CLASSNAME NAME=\"" +
      cls + "\"></CLASSNAME></IPARAMVALUE><IPARAMVALUE NAME=\"DeepInheritance\"><VALUE>FALSE</VALUE>"
            "</IPARAMVALUE></IMETHODCALL></SIMPLEREQ></MESSAGE></CIM>";
  // The length is taken from the finished body, so edits to the XML above need no change here.
  return "POST /cimom HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic YmVuY2g6YmVuY2g=\r\n"
         "CIMOperation: MethodCall\r\nCIMMethod: EnumerateInstances\r\nCIMObject: vlx%2Fcimv2\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Walks the tree depth first. The comparison adds 1 for a matching node and 0 otherwise, so a root
// with three matching children and no others gives 3.
std::size_t count_instances(const xml_node& n) {
  std::size_t k = n.name == "VALUE.NAMEDINSTANCE";
  for (const auto& c : n.children) k += count_instances(c);
  return k;
}

void BM_CimXmlSweep(benchmark::State& state) {
  // Local to the function, so the stack is brought up and torn down at each call the library
  // makes, outside the timed loop.
  served_stack stack;
  if (!stack.ready) {
    state.SkipWithError("the served stack did not start");
    return;
  }
  keep_alive_client client(stack.http->port());
  std::vector<std::string> requests;
  for (const auto& c : stack.classes) requests.push_back(enumerate_request(c));
  std::size_t bytes = 0, instances = 0, sweeps = 0;
  for (auto _ : state) {
    for (const auto& r : requests) {
      const std::string body = client.exchange(r, bytes);
      // Parsing and counting are inside the timed loop, so the reported time includes the client's
      // share as well as the server's.
      xml_outcome doc = parse_xml(body);
      if (doc.fault != request_fault::none) {
        state.SkipWithError("a response did not parse");
        return;
      }
      instances += count_instances(doc.root);
    }
    ++sweeps;
  }
  state.counters["classes"] = double(requests.size());
  // The totals run over all iterations, so they are divided by the sweeps: 600 instances in 3
  // sweeps report 200.
  state.counters["instances_per_sweep"] = double(instances) / double(sweeps);
  state.counters["bytes_per_sweep"] = double(bytes) / double(sweeps);
}
BENCHMARK(BM_CimXmlSweep)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
