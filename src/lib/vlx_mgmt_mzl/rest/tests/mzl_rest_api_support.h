// The fixture of the device API's REST tests: a model server whose flash
// module, operation and factory documents are the generated fixture
// documents (one distinct value per member), and the generated tables.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rest_test_support.h"
#include "vlx_mgmt_mzl/rest/mzl_rest_api.h"
#include "vlx_mgmt_mzl/rest/rest_json.h"

namespace rest_gen_testing {

// A result as JSON text, the form the generated tables expect.
inline std::string rest_case_value(const char* v) {
  return v == nullptr ? "null" : "\"" + std::string(v) + "\"";
}
inline std::string rest_case_value(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
  return buf;
}
inline std::string rest_case_value(std::int64_t v) { return std::to_string(v); }
inline std::string rest_case_value(std::uint64_t v) { return std::to_string(v); }
inline std::string rest_case_value(std::uint32_t v) { return std::to_string(v); }
inline std::string rest_case_value(std::uint16_t v) { return std::to_string(v); }
inline std::string rest_case_value(std::uint8_t v) { return std::to_string(v); }

using accessor = std::function<std::string(vlx::mzl_api&, void*, vlx_error_t*)>;

struct rest_getter_case {
  const char* prefix;  // the object's name prefix, "" for the device's objects
  const char* name;
  const char* key;
  const char* value;  // as JSON text
  accessor get;
};
struct rest_presence_case {
  const char* prefix;
  const char* name;
  const char* key;
  std::function<std::uint8_t(vlx::mzl_api&, void*, vlx_error_t*)> has;
};
struct rest_setter_case {
  const char* prefix;
  const char* name;
  const char* key;
  const char* sent;  // the member's value in the PUT body, as JSON text
  std::function<vlx_error_code_t(vlx::mzl_api&, void*, vlx_error_t*)> set;
};
struct rest_refused_case {
  const char* name;
  std::function<void(vlx::mzl_api&, vlx_error_t*)> call;
};

#include "vlx_mgmt_mzl/rest/mzl_rest_gen_cases.inc"

// The collection of an object prefix: "nbm_format_" lives in /mzl/nbm_format,
// the device's own attributes all in the one module document.
inline std::string noun_of(const std::string& prefix) {
  return prefix.empty() ? "nbm" : prefix.substr(0, prefix.size() - 1);
}

// The generated documents as the model: group "" is module G0, the others
// one object each in their collection.
inline std::string generated_model() {
  Json::Value docs;
  const std::string text = k_rest_gen_documents;
  EXPECT_TRUE(vlx::rest_json::parse(text.data(), text.data() + text.size(), docs));
  Json::Value model(Json::objectValue);
  for (const auto& prefix : docs.getMemberNames()) {
    Json::Value doc = docs[prefix];
    doc["uuid"] = "G0";
    model["mzl"][noun_of(prefix)].append(doc);
  }
  return vlx::rest_json::write_compact(model);
}

class mzl_rest_env : public ::testing::Test {
 protected:
  explicit mzl_rest_env(const std::string& model) : model_(model) {}

  void SetUp() override { rest_testing::load_message_tables(); }

  // A handle of an object on the server, made as the API's navigation does.
  vlx::rest_handle* handle_of(const std::string& uuid, const std::string& noun,
                              bool exists = true) {
    vlx::rest_handle* h = nullptr;
    api.strategy()->create_rest_handle(api.client(), &h, uuid, "/mzl/" + noun, false, exists);
    handles_.emplace_back(h);
    return h;
  }

  // The API's simulated operations wait, polling every second for at most
  // 30 s, on the test's clock now_, which each sleep moves on.
  void wait_on_test_clock() {
    vlx::rest_strategy::simulated_op_wait wait;
    wait.poll_interval = std::chrono::seconds(1);
    wait.bound = std::chrono::seconds(30);
    wait.now = [this] { return now_; };
    wait.sleep_until = [this](std::chrono::steady_clock::time_point t) { now_ = t; };
    api.strategy()->set_simulated_op_wait_for_tests(wait);
  }

  std::string model_;
  std::unique_ptr<vlx_test::rest_model_server> server =
      std::make_unique<vlx_test::rest_model_server>(model_);
  vlx::mzl_rest_api api{server->endpoint()};
  vlx_error err = rest_testing::stale_record();
  std::chrono::steady_clock::time_point now_{};

 private:
  std::vector<std::unique_ptr<vlx::rest_handle>> handles_;
};

}  // namespace rest_gen_testing
