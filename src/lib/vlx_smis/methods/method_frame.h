// The frame every acting method of the core runs in: the provider mutex
// held from the first step to the last, with the thread hooks inside it.
// A method therefore never overlaps an update pass or another method, and
// an attach or detach that waits for its operation keeps both waiting.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "vlx_mgmt/common/vlx_error.h"
#include "vlx_smis/core/vlx_provider.h"

namespace cimple {

class method_frame {
 public:
  method_frame() : hold_(vlx_provider::mutex_) { vlx_provider::com_thread_entry(); }
  ~method_frame() { vlx_provider::com_thread_exit(); }
  method_frame(const method_frame&) = delete;
  method_frame& operator=(const method_frame&) = delete;

 private:
  std::lock_guard<std::timed_mutex> hold_;
};

// A result's code and domain as the log lines show them: one 64-bit number,
// the domain in the high half.
inline std::uint64_t full_code(const vlx_error_t& result) {
  return (static_cast<std::uint64_t>(result.domain) << 32) | result.code;
}

// A result's message, which the record need not end with a zero.
inline std::string message_of(const vlx_error_t& result) {
  return std::string(result.message, strnlen(result.message, sizeof result.message));
}

inline bool failed(const vlx_error_t& result) { return result.code != 0 || result.domain != 0; }

// A job whose operation failed, as a client that reads only its states
// must see it: Exception (10), Error and Completed, major failure; the
// result's code (its low 16 bits) and message.
inline void set_job_failed(CIM_ConcreteJob& job, const vlx_error_t& result) {
  job.JobState.set(10);
  job.OperationalStatus.set(Array<uint16>{6, 17});
  job.HealthState.set(20);
  job.ErrorCode.set(static_cast<uint16>(result.code & 0xFFFFu));
  job.ErrorDescription.set(String(message_of(result)));
}

}  // namespace cimple
