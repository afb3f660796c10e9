// Operation handles and the module's current command across threads: the
// update pass refreshing an attach while a provider thread polls its
// progress and reads the module, and two operations started on one module
// at once. Under ThreadSanitizer no access is left unordered; everywhere
// the module is never seen half-written and exactly one start wins.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "op_handle_test_support.h"

namespace {

using namespace op_test;

class op_threads : public op_fixture {};

TEST_F(op_threads, refreshing_while_another_thread_polls_progress_and_reads_the_module) {
  constexpr int k_rounds = 10000;
  std::vector<std::uint8_t> progress(101);
  std::iota(progress.begin(), progress.end(), std::uint8_t{0});
  api_->op_progress("op", progress);
  api_->op_running("op", {1});
  auto attach = make<vlx::nbm_attach_hnd>("op", "op-1");
  attach->init();
  ASSERT_EQ(vlx_error_code_of(attach->start()), 0u);

  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread poller([&] {
    for (int i = 0; i < k_rounds; ++i) {
      const std::uint32_t p = attach->get_progress_percent();
      const auto s = parent();
      // Command and phase are set and cleared together, by the claim.
      if (s.has_command != s.has_phase || p > 100 || (s.has_progress && s.progress > 100)) ++torn;
      if (s.has_phase && *s.phase != "Attaching") ++torn;
      if (s.has_command && s.command != operation_type::ATTACH_NBM) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < k_rounds; ++i) {
    // Halfway the library operation ends; the next refresh collects it and
    // clears the module while the poller reads on.
    if (i == k_rounds / 2) api_->op_running("op", {0});
    attach->update_data_cache(false);
  }
  poller.join();
  attach->update_data_cache(false);  // the poller's last reads may follow the collecting refresh
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(reads.load(), k_rounds);
  const auto s = parent();
  EXPECT_FALSE(s.has_command);
  EXPECT_FALSE(s.has_phase);
  EXPECT_TRUE(s.has_progress);
  EXPECT_EQ(attach->get_cached_data()->get_status(), operation_status::STOPPED);
  EXPECT_EQ(attach->get_cached_data()->get_result_code(), 0u);
}

TEST_F(op_threads, an_attach_and_a_detach_started_at_once_on_one_module_one_wins) {
  constexpr int k_rounds = 1000;
  for (int round = 0; round < k_rounds; ++round) {
    parent_ = boost::make_shared<vlx::nbm_current_command>();
    auto attach = make<vlx::nbm_attach_hnd>("a", "op-a");
    auto detach = make<vlx::nbm_detach_hnd>("d", "op-d");
    std::atomic<int> ready{0};
    vlx_error_t ra{}, rd{};
    auto go = [&](vlx::op_hnd_base& h, vlx_error_t* out) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      *out = h.start();
    };
    std::thread ta(go, std::ref(*attach), &ra);
    std::thread td(go, std::ref(*detach), &rd);
    ta.join();
    td.join();
    const vlx_error_code_t ca = vlx_error_code_of(ra);
    const vlx_error_code_t cd = vlx_error_code_of(rd);
    ASSERT_TRUE((ca == 0 && cd == 32) || (ca == 32 && cd == 0)) << "round " << round << ": " << ca
                                                                  << ", " << cd;
    const auto s = parent();
    const bool a = ca == 0;
    ASSERT_EQ(s.owner, a ? "op-a" : "op-d");
    ASSERT_EQ(s.command, a ? operation_type::ATTACH_NBM : operation_type::DETACH_NBM);
    // Only the winner reached the library: one library start a round.
    ASSERT_EQ(api_->calls("a", "op_start") + api_->calls("d", "op_start"), 1u);
    api_->clear_log();
    drop(attach);
    drop(detach);
    ASSERT_FALSE(parent_->is_claimed());
  }
}

}  // namespace
