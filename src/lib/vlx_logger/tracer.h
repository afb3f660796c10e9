// Scoped function tracing: "Enter <text>" at TRACE when made, "Leave <text>"
// when destroyed, under the logging conventions of vlx_logger.h.
#pragma once

#include <string>
#include <utility>

#include "vlx_logger.h"

namespace vlx {

class tracer {
 public:
  tracer(const std::string& logger_name, std::string text)
      : logger_(log4cxx::Logger::getLogger(logger_name)), text_(std::move(text)) {
    VLX_LOG_TRACE(logger_, "Enter " << text_);
  }

  tracer(const vlx_logger& logger, std::string text) : logger_(logger), text_(std::move(text)) {
    VLX_LOG_TRACE(logger_, "Enter " << text_);
  }

  // A destructor must not throw, least of all while an exception unwinds the
  // traced function; a failure of the logging library is dropped here.
  ~tracer() {
    try {
      VLX_LOG_TRACE(logger_, "Leave " << text_);
    } catch (...) {
    }
    logger_.reset();
  }

  tracer(const tracer&) = delete;
  tracer& operator=(const tracer&) = delete;

 private:
  vlx_logger logger_;
  std::string text_;
};

}  // namespace vlx
