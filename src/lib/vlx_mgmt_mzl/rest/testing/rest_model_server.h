// A REST model server on 127.0.0.1 for the tests of the REST interfaces: the
// wire of the simulator mode served from a model loaded from JSON.
//
// The fixture is one JSON object. Each member but "relations" is a base path
// without its slash ("mzl", "mzl_os", "mgmt") whose value maps nouns to
// arrays of object documents, each with its "uuid":
//   {"mgmt": {"host": [{"uuid": "h1", "hostname": "sim"}]},
//    "mzl": {"nbm": [...], "vsu": [...]},
//    "relations": {"/mzl/nbm/n1/vsu": ["v1", "v2"]}}
// "relations" maps a relation path (an object path with escaped uuid, "/"
// and a noun) to the uuids it lists.
//
// Served (routing on the raw path, so "%2F" is no separator):
//   GET  /B                      {} (availability)
//   GET  /B/N                    the uuids of N, in the fixture's order
//   GET  /B/N/u                  the document (an operation advances first)
//   GET  /B/N/u/M                the uuids of the relation
//   PUT  /B/N/u                  the body's members merged in; {"retval":0}
//   POST /B/N                    the body filed as a new object; {"retval":0}
//   DELETE /B/N/u                the object removed; {"retval":0}
//   GET  /mgmt/bulk              every noun of "mgmt" with its documents, with
//                                ETag and Last-Modified; 304 when the
//                                request's If-None-Match (or, without it,
//                                If-Modified-Since) names the current model
// An unknown path is 404. Every reply carries a Content-Length and every 200
// and 201 a JSON body. Connections are kept (HTTP/1.1).
//
// Objects under /mzl/nbm_attach, nbm_detach, nbm_format and nbm_update are
// operations: once started (a non-null "progress_percent") and until they
// hold a "result_code", each GET of them advances "progress_percent" by the
// script's step (or, timed, by the step per second since "timestamp_start"),
// and at 100 the script's result code is set (none: never set).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "vlx_http/conn_endpoint.h"

namespace vlx_test {

class loopback_server;
struct recorded_request;
struct scripted_reply;

// One request as the server received it.
struct rest_request_record {
  std::string method;
  std::string path;  // raw, as sent
  std::optional<std::string> content_type;
  std::optional<std::string> if_modified_since;
  std::optional<std::string> if_none_match;
  std::optional<std::string> cookie;
  std::string body;
};

// Changes the model's answer to one (method, raw path). The model still
// handles the request; the override then replaces what is given.
struct rest_override {
  std::optional<int> status;
  std::optional<std::string> body;      // the reply body as given
  std::optional<Json::Value> retval;    // set in the model's JSON object reply
  std::vector<std::string> missing_headers;  // model headers left out (ETag, ...)
  int times = -1;                       // requests it applies to; -1: all

  // Another status, and a body when given.
  static rest_override answer(int status, std::optional<std::string> body = std::nullopt,
                              int times = -1) {
    rest_override o;
    o.status = status;
    o.body = std::move(body);
    o.times = times;
    return o;
  }
  static rest_override with_retval(Json::Value value) {
    rest_override o;
    o.retval = std::move(value);
    return o;
  }
  static rest_override without_headers(std::vector<std::string> names, int times = -1) {
    rest_override o;
    o.missing_headers = std::move(names);
    o.times = times;
    return o;
  }
};

class rest_model_server {
 public:
  struct operation_script {
    int step = 25;
    std::optional<Json::Value> result_code = Json::Value(0);
  };

  // Throws std::runtime_error for a fixture that is not as described.
  explicit rest_model_server(const std::string& fixture_json);
  rest_model_server(const rest_model_server&) = delete;
  rest_model_server& operator=(const rest_model_server&) = delete;
  ~rest_model_server();

  int port() const;
  // http://127.0.0.1:<port>.
  std::shared_ptr<vlx::conn_endpoint> endpoint() const;

  void set_override(const std::string& method, const std::string& raw_path, rest_override o);
  void clear_overrides();

  std::vector<rest_request_record> requests() const;
  // Only those of one method and path.
  std::vector<rest_request_record> requests(const std::string& method,
                                            const std::string& raw_path) const;
  void clear_requests();

  // The model: a copy of one document (null when absent), and changes made
  // as the simulator itself would make them.
  Json::Value object(const std::string& base, const std::string& noun,
                     const std::string& uuid) const;
  void put_object(const std::string& base, const std::string& noun, const Json::Value& document);
  void remove_object(const std::string& base, const std::string& noun, const std::string& uuid);

  // The script of an operation noun ("nbm_format", ...).
  void set_operation_script(const std::string& noun, operation_script script);
  // Timed mode: progress from the seconds the clock gives since
  // "timestamp_start"; an empty clock returns to one step per GET.
  void set_timed_clock(std::function<std::int64_t()> clock);

  std::string etag() const;
  std::string last_modified() const;

 private:
  struct reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  using collection = std::vector<Json::Value>;

  scripted_reply handle(const recorded_request& request);
  reply answer(const std::string& method, const std::string& path, const std::string& body,
               const recorded_request& request);
  void apply_override(const std::string& method, const std::string& path, reply& r);
  collection* find_collection(const std::string& base, const std::string& noun);
  Json::Value* find_object(collection& c, const std::string& uuid);
  void advance_operation(const std::string& noun, Json::Value& document);
  void changed();

  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, collection>> model_;
  std::map<std::string, std::vector<std::string>> relations_;
  std::map<std::pair<std::string, std::string>, rest_override> overrides_;
  std::map<std::string, operation_script> scripts_;
  std::function<std::int64_t()> timed_clock_;
  std::vector<rest_request_record> log_;
  std::uint64_t version_ = 1;
  std::unique_ptr<loopback_server> server_;
};

}  // namespace vlx_test
