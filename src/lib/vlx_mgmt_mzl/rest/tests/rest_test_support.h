// The fixture of the REST access's tests: a REST model server with a small
// model, a plain HTTP client bound to it and the message tables the error
// records are filled from.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rest_model_server.h"
#include "vlx_http/http_constants.h"
#include "vlx_http/production_http_client.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/vlx_error.h"
#include "vlx_mgmt_mzl/rest/rest_handle.h"
#include "vlx_mgmt_mzl/rest/rest_strategy.h"

namespace rest_testing {

inline const char* const k_model = R"({
  "mzl": {
    "host": [{"uuid": "H1"}],
    "nbm": [{"uuid": "N1", "serial_number": "S1", "beacon_state": 0},
            {"uuid": "a b"}, {"uuid": "x/y"}, {"uuid": "../x"}, {"uuid": "a?b"}],
    "vsu": [{"uuid": "V1"}, {"uuid": "V2"}],
    "adapter": [{"uuid": "A1"}],
    "nbm_format": []
  },
  "mgmt": {
    "host": [{"uuid": "M1", "hostname": "sim-host", "zrs_enabled": 0}],
    "label": [{"uuid": "L1", "name": "rack"}]
  },
  "relations": {"/mzl/nbm/N1/vsu": ["V1", "V2"], "/mzl/nbm/N1/adapter": ["A1"]}
})";

inline void load_message_tables() {
  mzl_base_init_error_strings();
  mgmt_init_error_strings();
  register_error_messages(VLX_MGMT_MESSAGES_KEY, &mgmt_get_error_message);
}

inline std::shared_ptr<vlx::http_client> client_for(
    const std::shared_ptr<vlx::conn_endpoint>& endpoint) {
  return std::make_shared<vlx::production_http_client>(
      endpoint, vlx::http_constants::CONTENT_TYPE_JSON, true, false);
}

// A record that holds something, so that a test sees what a call wrote.
inline vlx_error stale_record() {
  vlx_error e{};
  e.code = 77;
  e.domain = 5;
  std::snprintf(e.message, sizeof e.message, "%s", "stale");
  return e;
}

class rest_env : public ::testing::Test {
 protected:
  void SetUp() override { load_message_tables(); }

  // A handle of an object that exists on the server.
  vlx::rest_handle* make_handle(const std::string& uuid, const std::string& collection) {
    vlx::rest_handle* h = nullptr;
    strategy.create_rest_handle(client, &h, uuid, collection, false, true);
    handles_.emplace_back(h);
    return h;
  }
  std::size_t count(const std::string& method, const std::string& path) const {
    return server->requests(method, path).size();
  }

  std::unique_ptr<vlx_test::rest_model_server> server =
      std::make_unique<vlx_test::rest_model_server>(k_model);
  std::shared_ptr<vlx::http_client> client = client_for(server->endpoint());
  vlx::rest_strategy strategy;
  vlx_error err = stale_record();

 private:
  std::vector<std::unique_ptr<vlx::rest_handle>> handles_;
};

}  // namespace rest_testing
