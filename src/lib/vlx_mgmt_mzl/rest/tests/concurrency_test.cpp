// Several clients of one model server at once, each with its own strategy
// and handles, and update passes begun on a strategy while another thread
// loads through it: the server's model and the strategy's generation are the
// shared state (checked under ThreadSanitizer).
#include <atomic>
#include <thread>
#include <vector>

#include "rest_test_support.h"
#include "vlx_mgmt_mzl/rest/rest_field_check.h"

namespace {

using rest_testing::rest_env;

class rest_concurrency : public rest_env {};

// Each thread writes a member of its own on the shared object N1, so the value a thread reads back
// can only be the one it just wrote.
TEST_F(rest_concurrency, clients_read_and_write_one_model_at_once) {
  constexpr int k_threads = 4;
  constexpr int k_rounds = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < k_threads; ++t) {
    // t is captured by value because the loop changes it; the other captures are references, which
    // stay valid since the threads are joined before the locals go.
    threads.emplace_back([&, t] {
      auto own_client = rest_testing::client_for(server->endpoint());
      vlx::rest_strategy own;
      vlx::rest_handle* h = nullptr;
      own.create_rest_handle(own_client, &h, "N1", "/mzl/nbm", false, true);
      std::unique_ptr<vlx::rest_handle> owned(h);
      const std::string key = "member_" + std::to_string(t);
      for (int r = 0; r < k_rounds; ++r) {
        vlx_error e{};
        // The PUT drops the handle's document, so the read must fetch again; a stale document
        // would show r - 1 and count as a failure. A refused PUT skips the read.
        if (vlx::rest_field_check::put_uint_field(own, own_client, h, key.c_str(),
                                                  static_cast<std::uint64_t>(r), &e) != 0 ||
            vlx::rest_field_check::uint64_from_field(own, own_client, h, key.c_str(), &e) !=
                static_cast<std::uint64_t>(r)) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(failures.load(), 0);
  // The last round writes 24, and 4 threads times 25 rounds make 100 PUTs, none lost or repeated.
  const Json::Value doc = server->object("mzl", "nbm", "N1");
  for (int t = 0; t < k_threads; ++t) {
    EXPECT_EQ(doc["member_" + std::to_string(t)], k_rounds - 1);
  }
  EXPECT_EQ(server->requests("PUT", "/mzl/nbm/N1").size(),
            static_cast<std::size_t>(k_threads * k_rounds));
}

TEST_F(rest_concurrency, update_passes_begin_while_another_thread_loads) {
  std::atomic<bool> stop{false};
  std::thread passes([&] {
    while (!stop) {
      strategy.update_starting();
      std::this_thread::yield();
    }
  });
  vlx::rest_handle* h = make_handle("V1", "/mzl/vsu");
  int loaded = 0;
  for (int i = 0; i < 50; ++i) {
    vlx_error e{};
    loaded += strategy.handle_has_field(client, h, "uuid", &e) ? 1 : 0;
  }
  // The flag must be set before the join, or the other thread would loop for ever.
  stop = true;
  passes.join();
  EXPECT_EQ(loaded, 50);
  // How many of the 50 loads hit a new pass depends on timing, so only the first GET is certain.
  EXPECT_GE(count("GET", "/mzl/vsu/V1"), 1u);
}

}  // namespace
