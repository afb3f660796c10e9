// Test appender that keeps every event it is handed.
#pragma once

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/spi/loggingevent.h>

#include <mutex>
#include <vector>

namespace vlx_test {

using namespace log4cxx;

class capture_appender : public AppenderSkeleton {
 public:
  class clazz : public helpers::Class {
   public:
    LogString getName() const override { return LOG4CXX_STR("capture_appender"); }
  };
  static const helpers::Class& getStaticClass() {
    static clazz the_class;
    return the_class;
  }
  const helpers::Class& getClass() const override { return getStaticClass(); }
  const void* cast(const helpers::Class& c) const override {
    if (&c == &getStaticClass()) return this;
    return AppenderSkeleton::cast(c);
  }
  bool instanceof(const helpers::Class& c) const override { return cast(c) != nullptr; }

  void append(const spi::LoggingEventPtr& event, helpers::Pool&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  void close() override {}
  bool requiresLayout() const override { return false; }

  std::vector<spi::LoggingEventPtr> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e->getMessage());
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<spi::LoggingEventPtr> events_;
};

}  // namespace vlx_test
