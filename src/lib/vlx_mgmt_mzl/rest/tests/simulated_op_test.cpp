// Simulated operations against the model server's operation objects: create,
// start, follow and wait, with the wait's clock and sleep replaced so that no
// test waits in real time.
#include <chrono>
#include <string>

#include <log4cxx/logger.h>

#include "rest_test_support.h"
#include "vlx_mgmt/common/time_helpers.h"
#include "vlx_mgmt_mzl/rest/rest_json.h"
#include "vlx_testing/capture_appender.h"

namespace {

using rest_testing::rest_env;
using vlx::rest_handle;
using vlx_test::rest_model_server;
using vlx_test::rest_override;

constexpr std::int64_t k_now_s = 1767225600;

class simulated_op : public rest_env {
 protected:
  void SetUp() override {
    rest_env::SetUp();
    vlx::time_helpers::test_clock::set(k_now_s * 1000000);
    vlx::rest_strategy::simulated_op_wait wait;
    wait.poll_interval = std::chrono::seconds(1);
    wait.bound = std::chrono::seconds(10);
    wait.now = [this] { return fake_now_; };
    wait.sleep_until = [this](std::chrono::steady_clock::time_point t) {
      ++sleeps_;
      fake_now_ = std::max(fake_now_, t);
    };
    strategy.set_simulated_op_wait_for_tests(wait);
    appender_ = std::make_shared<vlx_testing::capture_appender>();
    vlx::get_logger("rest_strategy")->addAppender(appender_);
  }
  void TearDown() override {
    vlx::get_logger("rest_strategy")->removeAppender(appender_);
    vlx::time_helpers::test_clock::reset();
  }

  // Created and started on the module N1.
  rest_handle* started_format() {
    rest_handle* op = nullptr;
    EXPECT_EQ(strategy.create_simulated_op_handle(client, &op, "N1", "/mzl/nbm_format", &err), 0u);
    ops_.emplace_back(op);
    EXPECT_EQ(strategy.start_simulated_op(client, op, &err), 0u);
    return op;
  }
  std::string op_path(const rest_handle* op) const { return "/mzl/nbm_format/" + op->uuid; }

  std::chrono::steady_clock::time_point fake_now_{};
  int sleeps_ = 0;
  std::shared_ptr<vlx_testing::capture_appender> appender_;
  std::vector<std::unique_ptr<rest_handle>> ops_;
};

TEST_F(simulated_op, create_and_start_send_exactly_the_operation_members) {
  rest_handle* op = started_format();
  ASSERT_EQ(op->uuid.size(), 36u);
  EXPECT_EQ(op->url_path, op_path(op));
  EXPECT_TRUE(op->delete_on_destroy);
  EXPECT_TRUE(op->exists_on_server);
  EXPECT_FALSE(op->data);

  const auto log = server->requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/mzl/nbm_format");
  EXPECT_EQ(log[0].body, "{\"op_parent_obj\":\"N1\",\"uuid\":\"" + op->uuid + "\"}\n");
  EXPECT_EQ(log[1].method, "PUT");
  EXPECT_EQ(log[1].path, op_path(op));
  EXPECT_EQ(log[1].body, "{\"op_parent_obj\":\"N1\",\"timestamp_start\":" +
                             std::to_string(k_now_s) + ",\"uuid\":\"" + op->uuid + "\"}\n");
  EXPECT_EQ(log[2].method, "PUT");
  EXPECT_EQ(log[2].body, "{\"progress_percent\":0}\n");

  const Json::Value doc = server->object("mzl", "nbm_format", op->uuid);
  EXPECT_EQ(doc["progress_percent"], 0);
  EXPECT_EQ(doc["timestamp_start"], k_now_s);
}

TEST_F(simulated_op, the_wait_reads_afresh_until_the_server_gives_the_result) {
  const struct {
    const char* name;
    Json::Value result;
    vlx_error_code_t code;
    const char* message;
  } cases[] = {
      {"success", Json::Value(0), 0, ""},
      {"object not found", Json::Value(85), 85, "Object not found."},
      {"no connection", Json::Value(90013), 90013,
       "Connection to API failed.  Is API service running?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->set_operation_script("nbm_format", {25, c.result});
    rest_handle* op = started_format();
    err = rest_testing::stale_record();
    EXPECT_EQ(strategy.wait_for_simulated_op_result(client, op, &err), c.code);
    EXPECT_EQ(err.code, c.code);
    EXPECT_STREQ(err.message, c.message);
    // 25, 50, 75, then 100 with the result: every poll was a GET.
    EXPECT_EQ(count("GET", op_path(op)), 4u);
    EXPECT_FALSE(strategy.is_simulated_op_running(client, op, &err));
    EXPECT_EQ(strategy.get_simulated_op_progress_percent(client, op, &err), 100);
  }
  EXPECT_EQ(sleeps_, 9);
}

TEST_F(simulated_op, an_operation_that_never_ends_gives_up_at_the_bound) {
  server->set_operation_script("nbm_format", {0, std::nullopt});
  rest_handle* op = started_format();
  EXPECT_EQ(strategy.wait_for_simulated_op_result(client, op, &err), 11u);
  EXPECT_STREQ(err.message, "Internal failure.");
  // One poll at each second of the ten, and one at the bound.
  EXPECT_EQ(count("GET", op_path(op)), 11u);
  bool logged = false;
  for (const auto& [level, text] : appender_->records()) {
    logged |= level == log4cxx::Level::ERROR_INT &&
              text == "Simulated operation did not finish: " + op->uuid;
  }
  EXPECT_TRUE(logged);

  // A longer bound set on the strategy holds for the next wait.
  strategy.set_simulated_op_wait_bound(std::chrono::seconds(20));
  server->clear_requests();
  EXPECT_EQ(strategy.wait_for_simulated_op_result(client, op, &err), 11u);
  EXPECT_EQ(count("GET", op_path(op)), 21u);
}

TEST_F(simulated_op, documents_read_as_running_progress_and_result) {
  const struct {
    const char* name;
    const char* members;  // besides the uuid
    bool running;
    int progress;
    vlx_error_code_t wait;
  } cases[] = {
      {"running at 40", R"("progress_percent":40)", true, 40, 11},
      {"done", R"("progress_percent":100,"result_code":0)", false, 100, 0},
      {"done with 85", R"("progress_percent":100,"result_code":85)", false, 100, 85},
      {"100 without a result", R"("progress_percent":100)", true, 100, 11},
      {"progress 300", R"("progress_percent":300)", true, 44, 11},
      {"null progress", R"("progress_percent":null)", false, 0, 11},
      {"null progress, result", R"("progress_percent":null,"result_code":0)", false, 0, 0},
      {"negative result", R"("progress_percent":100,"result_code":-5)", false, 100,
       static_cast<vlx_error_code_t>(-5)},
      {"result beyond 32 bits", R"("progress_percent":100,"result_code":4294967296)", false, 100,
       11},
      {"text result", R"("progress_percent":100,"result_code":"0")", false, 100, 11},
      {"text progress", R"("progress_percent":"10")", true, 0, 11},
  };
  server->set_operation_script("nbm_format", {0, std::nullopt});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value doc;
    const std::string text = std::string("{\"uuid\":\"OP\",") + c.members + "}";
    ASSERT_TRUE(vlx::rest_json::parse(text.data(), text.data() + text.size(), doc));
    server->put_object("mzl", "nbm_format", doc);
    rest_handle op("OP", true, true);
    op.set_url_path("/mzl/nbm_format/OP");
    strategy.update_starting();
    EXPECT_EQ(strategy.is_simulated_op_running(client, &op, &err), c.running);
    EXPECT_EQ(strategy.get_simulated_op_progress_percent(client, &op, &err), c.progress);
    EXPECT_EQ(strategy.wait_for_simulated_op_result(client, &op, &err), c.wait);
  }
  EXPECT_FALSE(strategy.is_simulated_op_running(client, nullptr, &err));
  EXPECT_EQ(err.code, 1u);
  EXPECT_EQ(strategy.get_simulated_op_progress_percent(client, nullptr, &err), 0);
  EXPECT_EQ(strategy.wait_for_simulated_op_result(client, nullptr, &err), 1u);
  EXPECT_EQ(strategy.start_simulated_op(client, nullptr, &err), 1u);
}

TEST_F(simulated_op, a_failed_poll_ends_the_wait_with_the_document_held) {
  rest_handle* op = started_format();
  server->set_override("GET", op_path(op), rest_override::answer(500));
  EXPECT_EQ(strategy.wait_for_simulated_op_result(client, op, &err), 11u);
  EXPECT_EQ(count("GET", op_path(op)), 1u);
}

TEST_F(simulated_op, destroying_the_handle_deletes_the_operation) {
  rest_handle* op = nullptr;
  ASSERT_EQ(strategy.create_simulated_op_handle(client, &op, "N1", "/mzl/nbm_format", &err), 0u);
  const std::string path = op_path(op);
  const std::string uuid = op->uuid;
  EXPECT_FALSE(server->object("mzl", "nbm_format", uuid).isNull());
  void* handle = op;
  EXPECT_EQ(strategy.destroy_rest_handle(client, &handle, &err), 0u);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(count("DELETE", path), 1u);
  EXPECT_TRUE(server->object("mzl", "nbm_format", uuid).isNull());
  // A failed DELETE is not looked at; a null handle is accepted.
  EXPECT_EQ(strategy.destroy_rest_handle(client, &handle, &err), 0u);

  // A handle of an existing object is never deleted on the server.
  void* plain = make_handle("V1", "/mzl/vsu");
  rest_handle* kept = nullptr;
  strategy.create_rest_handle(client, &kept, "V1", "/mzl/vsu", false, true);
  void* k = kept;
  EXPECT_EQ(strategy.destroy_rest_handle(client, &k, &err), 0u);
  EXPECT_EQ(count("DELETE", "/mzl/vsu/V1"), 0u);
  (void)plain;
}

TEST_F(simulated_op, the_timed_model_advances_with_its_clock) {
  std::int64_t clock = k_now_s;
  server->set_timed_clock([&clock] { return clock; });
  server->set_operation_script("nbm_format", {10, Json::Value(0)});
  rest_handle* op = started_format();
  strategy.update_starting();
  EXPECT_EQ(strategy.get_simulated_op_progress_percent(client, op, &err), 0);
  clock += 4;
  strategy.update_starting();
  EXPECT_EQ(strategy.get_simulated_op_progress_percent(client, op, &err), 40);
  clock += 60;
  EXPECT_EQ(strategy.wait_for_simulated_op_result(client, op, &err), 0u);
  server->set_timed_clock(nullptr);
}

}  // namespace
