// Statement protocol and function tracer.
#include <gtest/gtest.h>
#include <log4cxx/logmanager.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vlx_testing/capture_appender.h"
#include "vlx_testing/os_log_capture.h"
#include "tracer.h"
#include "vlx_logger.h"

namespace {

namespace kludge = vlx::vlx_logger_log4cxx_kludge;
using log4cxx::Level;

using vlx_testing::os_calls;
using vlx_testing::record_os_call;

// True when another thread cannot take the logging mutex right now.
bool log_mutex_held_elsewhere() {
  bool taken = false;
  std::thread t([&] {
    taken = kludge::log_mutex_.try_lock();
    if (taken) kludge::log_mutex_.unlock();
  });
  t.join();
  return !taken;
}

class vlx_logger_statement : public ::testing::Test {
 protected:
  void SetUp() override {
    log4cxx::LogManager::resetConfiguration();
    capture_ = std::make_shared<vlx_testing::capture_appender>();
    logger_ = vlx::get_logger("logging_test_probe");
    logger_->addAppender(capture_);
    logger_->setLevel(Level::getTrace());
    os_calls.clear();
    kludge::os_log_hook_ = &record_os_call;
    kludge::logging_disabled_ = false;
  }
  void TearDown() override {
    kludge::os_log_hook_ = nullptr;
    kludge::logging_disabled_ = false;
    logger_->removeAllAppenders();
  }

  std::shared_ptr<vlx_testing::capture_appender> capture_;
  vlx::vlx_logger logger_;
};

TEST_F(vlx_logger_statement, same_name_gives_same_logger) {
  EXPECT_EQ(vlx::get_logger("logging_test_probe").get(), logger_.get());
}

TEST_F(vlx_logger_statement, disabled_switch_skips_mutex_message_and_os_hook) {
  kludge::logging_disabled_ = true;
  // Another thread holds the mutex for the whole statement sequence: a
  // statement that took it would block here.
  std::promise<void> locked, release;
  std::thread holder([&] {
    std::lock_guard<kludge::log_mutex_type> hold(kludge::log_mutex_);
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();

  int built = 0;
  auto bump = [&] { return ++built; };
  std::promise<void> done;
  std::thread worker([&] {
    VLX_LOG_TRACE(logger_, bump());
    VLX_LOG_INFO(logger_, bump());
    VLX_LOG_WARN(logger_, bump());
    VLX_LOG_ERROR(logger_, bump());
    VLX_LOG_FATAL(logger_, bump());
    { vlx::tracer t(logger_, "traced"); }
    done.set_value();
  });
  auto finished = done.get_future().wait_for(std::chrono::seconds(10));
  release.set_value();
  holder.join();
  worker.join();
  ASSERT_EQ(finished, std::future_status::ready) << "a disabled statement waited for the mutex";
  EXPECT_EQ(built, 0);
  EXPECT_TRUE(capture_->events().empty());
  EXPECT_TRUE(os_calls.empty());
}

TEST_F(vlx_logger_statement, level_is_tested_before_the_message_is_built) {
  logger_->setLevel(Level::getInfo());
  int built = 0;
  auto bump = [&] { return ++built; };
  VLX_LOG_DEBUG(logger_, "debug " << bump());
  VLX_LOG_TRACE(logger_, "trace " << bump());
  EXPECT_EQ(built, 0);
  EXPECT_TRUE(capture_->events().empty());

  VLX_LOG_INFO(logger_, "info " << bump() << " x=" << std::pair<int, int>(42, 0).first);
  EXPECT_EQ(built, 1);
  ASSERT_EQ(capture_->messages(), std::vector<std::string>{"info 1 x=42"});
  EXPECT_EQ(capture_->events()[0]->getLevel()->toInt(), Level::INFO_INT);
}

TEST_F(vlx_logger_statement, statement_runs_under_the_mutex_and_may_log_again) {
  bool held = false;
  auto inner = [&] {
    held = log_mutex_held_elsewhere();
    // A nested statement on the same thread must not deadlock.
    VLX_LOG_INFO(logger_, "inner");
    return "outer";
  };
  VLX_LOG_INFO(logger_, inner());
  EXPECT_TRUE(held);
  EXPECT_EQ(capture_->messages(), (std::vector<std::string>{"inner", "outer"}));
  EXPECT_FALSE(log_mutex_held_elsewhere());
}

TEST_F(vlx_logger_statement, mutex_is_released_when_building_the_message_throws) {
  auto boom = []() -> int { throw std::runtime_error("boom"); };
  EXPECT_THROW(VLX_LOG_INFO(logger_, boom()), std::runtime_error);
  EXPECT_FALSE(log_mutex_held_elsewhere());
}

// The statement records where it was written: file, full signature, line.
struct location_probe {
  int emit(int value, const vlx::vlx_logger& logger) {
    line = __LINE__ + 1;
    VLX_LOG_INFO(logger, "v=" << value);
    return value;
  }
  int line = 0;
};

TEST_F(vlx_logger_statement, source_location_is_file_signature_and_line) {
  location_probe probe;
  probe.emit(7, logger_);
  auto events = capture_->events();
  ASSERT_EQ(events.size(), 1u);
  const auto& where = events[0]->getLocationInformation();
  EXPECT_STREQ(where.getFileName(), __FILE__);
  EXPECT_EQ(where.getLineNumber(), probe.line);
  EXPECT_EQ(where.getMethodName(), "emit");
  // Only a full signature carries the enclosing class.
  EXPECT_NE(where.getClassName().find("location_probe"), std::string::npos)
      << where.getClassName();
}

struct os_case {
  const char* name;
  void (*log)(const vlx::vlx_logger&);
  bool reaches_os;
  vlx::vlx_logger_lvl level;
  std::uint32_t code;
};

const os_case kOsCases[] = {
    {"trace", [](const vlx::vlx_logger& l) { VLX_LOG_TRACE(l, "m" << 1); }, false, {}, 0},
    {"debug", [](const vlx::vlx_logger& l) { VLX_LOG_DEBUG(l, "m" << 1); }, false, {}, 0},
    {"info", [](const vlx::vlx_logger& l) { VLX_LOG_INFO(l, "m" << 1); }, false, {}, 0},
    {"warn", [](const vlx::vlx_logger& l) { VLX_LOG_WARN(l, "m" << 1); }, true,
     vlx::VLX_LOGGER_LVL_WARNING, 0x80000001u},
    {"error", [](const vlx::vlx_logger& l) { VLX_LOG_ERROR(l, "m" << 1); }, true,
     vlx::VLX_LOGGER_LVL_ERROR, 0xC0000001u},
    {"fatal", [](const vlx::vlx_logger& l) { VLX_LOG_FATAL(l, "m" << 1); }, true,
     vlx::VLX_LOGGER_LVL_ERROR, 0xC0000001u},
};

TEST_F(vlx_logger_statement, warnings_and_worse_reach_the_os_hook_even_when_switched_off) {
  for (bool enabled : {false, true}) {
    logger_->setLevel(enabled ? Level::getTrace() : Level::getOff());
    for (const auto& c : kOsCases) {
      SCOPED_TRACE(std::string(c.name) + (enabled ? " enabled" : " off"));
      os_calls.clear();
      const auto before = capture_->events().size();
      c.log(logger_);
      EXPECT_EQ(capture_->events().size() - before, enabled ? 1u : 0u);
      if (!c.reaches_os) {
        EXPECT_TRUE(os_calls.empty());
        continue;
      }
      ASSERT_EQ(os_calls.size(), 1u);
      EXPECT_EQ(os_calls[0].logger, "logging_test_probe");
      EXPECT_EQ(os_calls[0].text, "m1");
      EXPECT_EQ(os_calls[0].level, c.level);
      EXPECT_EQ(os_calls[0].code, c.code);
    }
  }
}

// ---- tracer ----

class vlx_logger_tracer : public vlx_logger_statement {};

int traced_function(const vlx::vlx_logger& logger, bool fail) {
  vlx::tracer t(logger, "traced_function");
  if (fail) throw std::runtime_error("left by an exception");
  return 1;
}

TEST_F(vlx_logger_tracer, tracer_writes_one_enter_and_one_leave_line_at_trace) {
  traced_function(logger_, false);
  EXPECT_THROW(traced_function(logger_, true), std::runtime_error);
  const std::vector<std::string> expected{"Enter traced_function", "Leave traced_function",
                                          "Enter traced_function", "Leave traced_function"};
  EXPECT_EQ(capture_->messages(), expected);
  for (const auto& e : capture_->events()) {
    EXPECT_EQ(e->getLevel()->toInt(), Level::TRACE_INT);
    // The location is the tracer's own, not the traced function's.
    EXPECT_NE(std::string(e->getLocationInformation().getFileName()).find("tracer.h"),
              std::string::npos);
  }
  EXPECT_FALSE(log_mutex_held_elsewhere());
}

TEST_F(vlx_logger_tracer, tracer_on_a_debug_logger_writes_nothing) {
  logger_->setLevel(Level::getDebug());
  traced_function(logger_, false);
  EXPECT_TRUE(capture_->events().empty());
  EXPECT_TRUE(os_calls.empty());
}

TEST_F(vlx_logger_tracer, tracer_by_name_uses_the_named_logger) {
  { vlx::tracer t(std::string("logging_test_probe"), "by name"); }
  EXPECT_EQ(capture_->messages(), (std::vector<std::string>{"Enter by name", "Leave by name"}));
}

TEST_F(vlx_logger_tracer, tracer_leave_line_follows_the_switch_at_destruction) {
  {
    vlx::tracer t(logger_, "f");
    kludge::logging_disabled_ = true;
  }
  kludge::logging_disabled_ = false;
  EXPECT_EQ(capture_->messages(), std::vector<std::string>{"Enter f"});
}

}  // namespace
