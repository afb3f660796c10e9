// Records a fatal signal (which one, where, in which program, and the call
// stack of the thread that got it) in the provider's log before the process
// dies. The handlers serve the whole host process.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "vlx_logger/vlx_logger.h"

namespace vlx {

class fault_logger {
 public:
  // Stores the name (not copied: it must stay valid) and installs the
  // one-shot handlers for SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGABRT and, on the
  // alternate signal stack when the thread has one, SIGSTKFLT.
  explicit fault_logger(const char* progname);

  // The handler, in the form that SA_SIGINFO selects; the context is unused.
  static void fault_handler(int sig, siginfo_t* info, void* context);

  // Return addresses of the calling thread, innermost first, without the
  // `start_depth` innermost ones.
  static std::vector<void*> capture_backtrace(int start_depth);
  // One symbol line "module(name+offset) [address]" as
  // "[0x<18 hex digits>] name + offset (module)".
  static std::string format_stack_frame(const std::string& symbol_line);
  // "Callstack: " and a line feed, then one formatted frame per line.
  static std::string format_call_stack(const std::vector<void*>& addresses);

  // Puts back the signal actions that were in place before the first fault
  // logger was made, for the signals still served by fault_handler. Runs on
  // its own when the library that holds this code is unloaded, so that no
  // handler outlives its code.
  static void restore_previous_handlers();

  // Program name of the most recent constructor; null until then.
  static const char* progname_;
  static vlx_logger logger_;
  // How long the handler waits for the logging mutex before it gives up on
  // the logging library and writes its record to standard error instead.
  static std::chrono::milliseconds lock_timeout_;

 private:
  static void record_fault(int sig, const siginfo_t* info, const std::vector<void*>& frames);
};

}  // namespace vlx
