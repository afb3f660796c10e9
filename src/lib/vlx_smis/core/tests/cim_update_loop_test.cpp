// The update loop alone, over a test server's broker (time factor 1000, so a
// 15-second sleep lasts 15 ms): the sleep between passes, stopping in a sleep
// and in a pass that waits for a mutex the stopper holds, a pass's lock
// against the server's readers, a pass that throws, and a start outside any
// kit context.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "context.h"
#include "cimserver/harness.h"
#include "vlx_smis/agent/cim_agent_mgr.h"
#include "vlx_smis/core/update_loop.h"

namespace {

using namespace std::chrono_literals;
using cimple::update_loop;

// How long any wait of these tests may last before it counts as a hang.
constexpr auto GUARD = 30s;

// ERROR lines as the operating system's log would get them.
std::mutex os_lines_mutex;
std::vector<std::string> os_lines;
void record_os_line(const vlx::vlx_logger&, const std::string& text, vlx::vlx_logger_lvl,
                    std::uint32_t) {
  std::lock_guard<std::mutex> hold(os_lines_mutex);
  os_lines.push_back(text);
}

// Runs f on a thread of its own; false when it has not returned within the
// guard (the thread is then left to itself, and the test fails).
template <class F>
bool returns_within_guard(F f) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([f = std::move(f), done]() mutable {
    f();
    done->set_value();
  }).detach();
  return ended.wait_for(GUARD) == std::future_status::ready;
}

class UpdateLoop : public ::testing::Test {
 protected:
  UpdateLoop() : server_(cimserver::harness::options{1000}), scope_(server_.broker(), &context_) {}
  void SetUp() override {
    std::lock_guard<std::mutex> hold(os_lines_mutex);
    os_lines.clear();
    vlx::vlx_logger_log4cxx_kludge::os_log_hook_.store(&record_os_line);
  }
  void TearDown() override { vlx::vlx_logger_log4cxx_kludge::os_log_hook_.store(nullptr); }

  cimserver::harness server_;
  CMPIContext context_{};
  cimple::detail::context_scope scope_;
  vlx::vlx_logger logger_ = vlx::get_logger("cim-update-loop-test");
};

// Agent state a pass finds: the ordered interval, how long ago the window
// opened (negative: no window), and the disable flag.
struct agent_state {
  int interval;
  int opened_seconds_ago;
  bool disabled;
};

struct interval_case {
  const char* name;
  bool with_agent;
  std::vector<agent_state> passes;
  std::vector<std::uint64_t> sleeps_usec;
};

TEST_F(UpdateLoop, SleepsTheIntervalEachPassAnswers) {
  const std::vector<interval_case> cases = {
      {"no agent manager", false, {{0, -1, false}, {0, -1, false}}, {15000000, 15000000}},
      {"agent without a window", true, {{0, -1, false}, {0, -1, false}}, {15000000, 15000000}},
      {"short-term 5, then the window ends",
       true,
       {{5, 0, false}, {5, 1, false}, {5, 40, false}},
       {5000000, 5000000, 15000000}},
      {"short-term 5 with updates disabled", true, {{5, 0, true}}, {15000000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cimserver::harness server(cimserver::harness::options{1000});
    CMPIContext context{};
    cimple::detail::context_scope scope(server.broker(), &context);
    auto agent = boost::make_shared<cimple::cim_agent_mgr>(nullptr);
    std::size_t pass = 0;
    update_loop loop(
        [&] {
          const agent_state& s = c.passes[std::min(pass++, c.passes.size() - 1)];
          if (!c.with_agent) return cimple::agent_pass_interval(nullptr);
          agent->short_term_push_interval_sec_ = s.interval;
          agent->short_term_disable_updates_ = s.disabled;
          agent->short_term_start_ =
              s.opened_seconds_ago < 0 ? 0 : std::time(nullptr) - s.opened_seconds_ago;
          return cimple::agent_pass_interval(agent.get());
        },
        logger_);
    ASSERT_TRUE(loop.start());
    ASSERT_TRUE(server.wait_sleeps(c.sleeps_usec.size(), GUARD));
    ASSERT_TRUE(returns_within_guard([&] { loop.stop(); }));
    std::vector<std::uint64_t> asked;
    for (const auto& s : server.sleeps()) asked.push_back(s.asked_usec);
    asked.resize(c.sleeps_usec.size());
    EXPECT_EQ(asked, c.sleeps_usec);
    EXPECT_FALSE(loop.running());
    EXPECT_EQ(server.threads_running(), 0u);
  }
}

TEST_F(UpdateLoop, StopEndsAnHourLongSleepAtOnce) {
  std::atomic<int> passes{0};
  update_loop loop(
      [&] {
        ++passes;
        return 3600;
      },
      logger_);
  ASSERT_TRUE(loop.start());
  // The first pass has returned: the thread sleeps (or is about to).
  const auto until = std::chrono::steady_clock::now() + GUARD;
  while (passes.load() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(passes.load(), 1);
  ASSERT_TRUE(returns_within_guard([&] { loop.stop(); }));
  const auto sleeps = server_.sleeps();
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0].asked_usec, 3600000000u);
  EXPECT_TRUE(sleeps[0].woken) << "the stop waited the sleep out";
  EXPECT_EQ(passes.load(), 1);
  EXPECT_EQ(server_.threads_running(), 0u);
}

TEST_F(UpdateLoop, StopUnderTheMutexEndsAPassWaitingForIt) {
  std::timed_mutex provider_mutex;
  std::atomic<bool> waiting{false}, gave_up{false};
  update_loop* running_loop = nullptr;
  update_loop loop(
      [&] {
        waiting = true;
        std::unique_lock<std::timed_mutex> hold = running_loop->lock(provider_mutex);
        if (!hold.owns_lock()) gave_up = true;
        return 15;
      },
      logger_);
  running_loop = &loop;
  std::unique_lock<std::timed_mutex> stopper(provider_mutex);
  ASSERT_TRUE(loop.start());
  const auto until = std::chrono::steady_clock::now() + GUARD;
  while (!waiting.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(waiting.load());
  ASSERT_TRUE(returns_within_guard([&] { loop.stop(); })) << "stop and pass wait for each other";
  EXPECT_TRUE(gave_up.load());
  EXPECT_TRUE(server_.sleeps().empty()) << "a stopped loop went on to sleep";
  EXPECT_TRUE(stopper.owns_lock());
}

// What a pass writes under the loop's lock is what the CIM server's threads
// read under the same mutex: the pass holds it for its whole write, on its
// own thread, and releases it there (under ThreadSanitizer an unseen lock
// shows here as races on the record and as the unlock of a free mutex).
TEST_F(UpdateLoop, APassUnderTheLockExcludesTheServersReaders) {
  std::timed_mutex provider_mutex;
  struct record {
    std::string name;
    int generation = 0;
  } cached;
  std::atomic<int> passes{0};
  update_loop* running_loop = nullptr;
  update_loop loop(
      [&] {
        std::unique_lock<std::timed_mutex> hold = running_loop->lock(provider_mutex);
        if (!hold.owns_lock()) return 0;
        const int next = cached.generation + 1;
        cached.name = "module " + std::to_string(next);
        cached.generation = next;
        ++passes;
        return 0;
      },
      logger_);
  running_loop = &loop;
  ASSERT_TRUE(loop.start());
  const auto until = std::chrono::steady_clock::now() + GUARD;
  int reads = 0;
  while (passes.load() < 50 && std::chrono::steady_clock::now() < until) {
    std::lock_guard<std::timed_mutex> reader(provider_mutex);
    if (cached.generation == 0) continue;
    ASSERT_EQ(cached.name, "module " + std::to_string(cached.generation));
    ++reads;
  }
  ASSERT_GE(passes.load(), 50);
  ASSERT_TRUE(returns_within_guard([&] { loop.stop(); }));
  EXPECT_GT(reads, 0);
  // Every pass released the mutex it took.
  std::unique_lock<std::timed_mutex> after(provider_mutex, std::try_to_lock);
  EXPECT_TRUE(after.owns_lock());
  EXPECT_EQ(cached.generation, passes.load());
}

TEST_F(UpdateLoop, APassThatThrowsIsLoggedAndTheNextOneRuns) {
  std::atomic<int> passes{0};
  update_loop loop(
      [&]() -> int {
        if (++passes == 1) throw std::runtime_error("the card went away");
        return 15;
      },
      logger_);
  ASSERT_TRUE(loop.start());
  ASSERT_TRUE(server_.wait_sleeps(2, GUARD));
  ASSERT_TRUE(returns_within_guard([&] { loop.stop(); }));
  EXPECT_GE(passes.load(), 2);
  EXPECT_EQ(server_.sleeps()[0].asked_usec, 15000000u) << "after the failed pass";
  std::lock_guard<std::mutex> hold(os_lines_mutex);
  ASSERT_FALSE(os_lines.empty());
  EXPECT_EQ(os_lines[0], "Update pass failed: the card went away");
}

TEST_F(UpdateLoop, AStartOutsideAKitContextRunsNothingAndStopsAtOnce) {
  std::atomic<int> passes{0};
  bool started = true;
  std::thread outside([&] {
    update_loop loop(
        [&] {
          ++passes;
          return 15;
        },
        logger_);
    started = loop.start();
    EXPECT_FALSE(loop.running());
    loop.stop();
  });
  outside.join();
  EXPECT_FALSE(started);
  EXPECT_EQ(passes.load(), 0);
  std::lock_guard<std::mutex> hold(os_lines_mutex);
  ASSERT_EQ(os_lines.size(), 1u);
  EXPECT_EQ(os_lines[0], "Error starting update thread");
}

}  // namespace
