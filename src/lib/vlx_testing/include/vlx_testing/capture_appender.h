// A log4cxx appender that keeps every event handed to it, for tests that
// look at what was logged. Attach it to a logger (or the root logger) and
// read events(), messages() or records().
#pragma once

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/level.h>
#include <log4cxx/spi/loggingevent.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vlx_testing {

class capture_appender : public log4cxx::AppenderSkeleton {
 public:
  class clazz : public log4cxx::helpers::Class {
   public:
    log4cxx::LogString getName() const override { return LOG4CXX_STR("vlx_testing_capture_appender"); }
  };
  static const log4cxx::helpers::Class &getStaticClass() {
    static clazz the_class;
    return the_class;
  }
  const log4cxx::helpers::Class &getClass() const override { return getStaticClass(); }
  const void *cast(const log4cxx::helpers::Class &c) const override {
    if (&c == &getStaticClass()) return this;
    return AppenderSkeleton::cast(c);
  }
  bool instanceof(const log4cxx::helpers::Class &c) const override { return cast(c) != nullptr; }

  void append(const log4cxx::spi::LoggingEventPtr &event, log4cxx::helpers::Pool &) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  void close() override {}
  bool requiresLayout() const override { return false; }

  std::vector<log4cxx::spi::LoggingEventPtr> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto &e : events()) {
      LOG4CXX_ENCODE_CHAR(text, e->getMessage());
      out.push_back(text);
    }
    return out;
  }
  // (level as log4cxx's integer, message) of every event.
  std::vector<std::pair<int, std::string>> records() const {
    std::vector<std::pair<int, std::string>> out;
    for (const auto &e : events()) {
      LOG4CXX_ENCODE_CHAR(text, e->getMessage());
      out.emplace_back(e->getLevel()->toInt(), text);
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<log4cxx::spi::LoggingEventPtr> events_;
};

}  // namespace vlx_testing
