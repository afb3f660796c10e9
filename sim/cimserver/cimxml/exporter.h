// The export of indications to CIM-XML listeners: one queue and one
// sending thread per destination, so that a slow or absent listener delays
// only its own indications. Each indication is one HTTP POST of an
// ExportIndication request, in the order submitted; a try that fails (no
// connection, no answer within the time-out, an HTTP or CIM error) is
// repeated after a growing pause, and after the last try the indication is
// dropped for that destination with a WARN line. A full queue drops its
// oldest indication with a WARN line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cimserver/interop.h"
#include "cimserver/values.h"

namespace cimserver::cimxml {

// The body of one ExportIndication request carrying the instance.
std::string export_request_body(const instance& indication, const class_info* description,
                                std::string_view message_id);

// Splits an http:// URL into host, port (80 when none) and path ("/" when
// none); false when it is not one.
bool split_http_url(const std::string& url, std::string& host, std::uint16_t& port,
                    std::string& path);

class exporter {
 public:
  struct options {
    std::size_t queue_limit = 1000;
    // Per try, from the connection to the whole answer.
    std::chrono::milliseconds timeout{5000};
    std::size_t tries = 3;
    // The pause before the second try; doubled before each next one.
    std::chrono::milliseconds backoff{1000};
    // The description of an indication's class, for the types of its nulls
    // (may be empty).
    std::function<const class_info*(const instance&)> describe;
    std::function<void(const std::string&)> warn;
  };
  explicit exporter(options opts);
  // Ends every sender; what is still queued is dropped.
  ~exporter();
  exporter(const exporter&) = delete;
  exporter& operator=(const exporter&) = delete;

  // Never waits on a listener.
  void submit(const delivery& d);
  // Drops what is queued for the subscription.
  void forget(const std::string& subscription);
  // Waits until every queue is empty and no try runs (tests); false at the
  // time-out.
  bool wait_idle(std::chrono::milliseconds timeout);
  // Indications sent and answered, and dropped, since the start.
  std::size_t delivered() const;
  std::size_t dropped() const;

 private:
  struct queue;
  void run(queue& q);
  bool send_once(const std::string& url, const std::string& body, std::string& why);

  options opts_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, std::unique_ptr<queue>> queues_;
  std::size_t delivered_ = 0;
  std::size_t dropped_ = 0;
  std::size_t busy_ = 0;
  std::uint64_t next_id_ = 1;
};

}  // namespace cimserver::cimxml
