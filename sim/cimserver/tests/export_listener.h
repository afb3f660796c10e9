// A CIM-XML listener of the tests: records each export request it gets and
// answers as the test scripts it (a CIM-XML export response, an HTTP
// error, a CIM error, or no answer until released).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "cimxml/http_server.h"

namespace cimserver::cimxml::testing {

class export_listener {
 public:
  enum class answer { ok, http_error, cim_error, not_export, hold };

  export_listener() = default;
  ~export_listener() { stop(); }

  // On the IPv4 loopback; port 0 takes a free one.
  bool start(std::uint16_t port = 0) {
    server_ = std::make_unique<http_server>(
        http_limits{}, [](const http_request&) { return std::optional<http_response>(); },
        [this](const http_request& r) { return handle(r); });
    std::string why;
    if (!server_->listen("127.0.0.1", port, why)) return false;
    server_->start();
    return true;
  }
  void stop() {
    release();
    if (server_) server_->stop();
    server_.reset();
  }
  std::uint16_t port() const { return server_ ? server_->port() : 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/listener"; }

  void set_answer(answer a) {
    std::lock_guard<std::mutex> hold(mutex_);
    answer_ = a;
    released_ = false;
  }
  // Ends every held answer (they answer ok).
  void release() {
    std::lock_guard<std::mutex> hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Every request received (a held one too), in order.
  std::vector<http_request> received() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_;
  }
  bool wait_received(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, limit, [&] { return received_.size() >= n; });
  }

 private:
  http_response handle(const http_request& r) {
    std::unique_lock<std::mutex> hold(mutex_);
    received_.push_back(r);
    changed_.notify_all();
    http_response out;
    out.headers = {{"Content-Type", "application/xml; charset=\"utf-8\""},
                   {"CIMExport", "MethodResponse"}};
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
        "<MESSAGE ID=\"1\" PROTOCOLVERSION=\"1.0\"><SIMPLEEXPRSP>"
        "<EXPMETHODRESPONSE NAME=\"ExportIndication\">";
    const std::string tail = "</EXPMETHODRESPONSE></SIMPLEEXPRSP></MESSAGE></CIM>";
    switch (answer_) {
      case answer::hold:
        changed_.wait(hold, [&] { return released_; });
        [[fallthrough]];
      case answer::ok: out.body = head + "<IRETURNVALUE></IRETURNVALUE>" + tail; break;
      case answer::http_error: out.status = 500; break;
      case answer::cim_error:
        out.body = head + "<ERROR CODE=\"1\" DESCRIPTION=\"refused\"></ERROR>" + tail;
        break;
      case answer::not_export: out.body = "<html>hello</html>"; break;
    }
    return out;
  }

  std::unique_ptr<http_server> server_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<http_request> received_;
  answer answer_ = answer::ok;
  bool released_ = false;
};

}  // namespace cimserver::cimxml::testing
