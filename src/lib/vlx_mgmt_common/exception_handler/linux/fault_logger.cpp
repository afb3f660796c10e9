#include "vlx_mgmt_common/exception_handler/linux/fault_logger.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <memory>
#include <mutex>
#include <sstream>

#include "vlx_mgmt_common/common/timed_lock.h"

namespace vlx {

namespace {

struct signal_record {
  std::int32_t number;
  const char* name;
  const char* description;
};

// Numbers as Linux on 32-bit x86 gives them; the record of number 0 ends the
// table and stands for every signal not in it.
constexpr signal_record kSignals[] = {
    {4, "SIGILL", "Illegal instruction"},
    {6, "SIGABRT", "Abort"},
    {7, "SIGBUS", "BUS fault"},
    {8, "SIGFPE", "Floating-point"},
    {11, "SIGSEGV", "Segmentation violation"},
    {16, "SIGSTKFLT", "Stack fault"},
    {0, "UNKNOWN", "Unknown"},
};

const signal_record& find_signal(int sig) {
  const signal_record* r = kSignals;
  while (r->number != 0 && r->number != sig) {
    ++r;
  }
  return *r;
}

// The signals served, in the order they are installed.
constexpr int kServed[] = {SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGABRT, SIGSTKFLT};
constexpr std::size_t kServedCount = sizeof kServed / sizeof kServed[0];

// The actions found when the first fault logger installed its handlers.
// Constant-initialised, so that they are valid whatever the order in which
// the library's static objects are built.
struct sigaction g_previous[kServedCount];
bool g_previous_saved = false;

// Set while a record is being made; a signal that arrives meanwhile (a fault
// inside the handler, or on another thread) goes straight to its default
// action.
std::atomic<bool> g_handling{false};

[[noreturn]] void end_with_default_action(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(sig);
  // A signal whose default is to be ignored cannot end the process.
  _exit(128 + sig);
}

void write_bytes(int fd, const char* p, std::size_t left) {
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void write_all(int fd, const std::string& text) { write_bytes(fd, text.data(), text.size()); }

// A line built in a fixed buffer, without allocation: what the handler
// writes before it looks at the stack.
struct early_line {
  char text[256];
  std::size_t size = 0;
  void add(const char* s) {
    while (*s != '\0' && size < sizeof(text)) text[size++] = *s++;
  }
  void add_hex16(std::uintptr_t v) {
    for (int shift = 60; shift >= 0; shift -= 4) {
      if (size < sizeof(text)) text[size++] = "0123456789abcdef"[(v >> shift) & 0xF];
    }
  }
  void add_decimal(long v) {
    char digits[24];
    int n = 0;
    unsigned long u = v < 0 ? 0ul : static_cast<unsigned long>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0 && n < 24);
    while (n > 0 && size < sizeof(text)) text[size++] = digits[--n];
  }
};

// Undoes the installation when the library is unloaded (or the process ends).
struct handler_restorer {
  ~handler_restorer() { fault_logger::restore_previous_handlers(); }
} g_restorer;

}  // namespace

const char* fault_logger::progname_ = nullptr;
vlx_logger fault_logger::logger_ = log4cxx::Logger::getLogger("fault_logger");
std::chrono::milliseconds fault_logger::lock_timeout_{1000};

fault_logger::fault_logger(const char* progname) {
  progname_ = progname;

  // The first backtrace of a process may load the unwinder; do that now
  // rather than inside a signal handler.
  void* warm[4];
  backtrace(warm, 4);

  struct sigaction action {};
  action.sa_sigaction = &fault_logger::fault_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_RESETHAND;

  const bool save = !g_previous_saved;
  for (std::size_t i = 0; i < kServedCount; ++i) {
    if (kServed[i] == SIGSTKFLT) {
      action.sa_flags |= SA_ONSTACK;
    }
    sigaction(kServed[i], &action, save ? &g_previous[i] : nullptr);
  }
  g_previous_saved = true;
}

void fault_logger::restore_previous_handlers() {
  if (!g_previous_saved) {
    return;
  }
  for (std::size_t i = 0; i < kServedCount; ++i) {
    struct sigaction current {};
    if (sigaction(kServed[i], nullptr, &current) != 0) {
      continue;
    }
    // A signal already delivered once (reset to its default) or taken over
    // by someone else since is left alone.
    if ((current.sa_flags & SA_SIGINFO) != 0 &&
        current.sa_sigaction == &fault_logger::fault_handler) {
      sigaction(kServed[i], &g_previous[i], nullptr);
    }
  }
  g_previous_saved = false;
}

void fault_logger::fault_handler(int sig, siginfo_t* info, void*) {
  if (g_handling.exchange(true)) {
    end_with_default_action(sig);
  }
  const int saved_errno = errno;

  // What is known before the stack is walked goes to standard error first,
  // by async-signal-safe calls alone: a fault in the walk (a frame in
  // unmapped code) or in the logging ends the process with this kept.
  if (!vlx_logger_log4cxx_kludge::logging_disabled_.load(std::memory_order_relaxed)) {
    const signal_record& record = find_signal(sig);
    early_line line;
    line.add(record.description);
    line.add(" (");
    line.add(record.name);
    line.add(") on thread ");
    line.add_decimal(static_cast<long>(syscall(SYS_gettid)));
    if (record.number != 6) {
      line.add(" at address [0x");
      line.add_hex16(reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr));
      line.add("]");
    }
    if (progname_ != nullptr) {
      line.add(" in ");
      line.add(progname_);
    }
    line.add(": recording.\n");
    write_bytes(STDERR_FILENO, line.text, line.size);
  }

  // Nothing may leave a signal handler by an exception.
  try {
    // Captured here, so that depth 3 drops exactly the capture, this
    // handler and the signal return frame.
    record_fault(sig, info, capture_backtrace(3));
  } catch (...) {
  }

  errno = saved_errno;
  g_handling.store(false);
}

void fault_logger::record_fault(int sig, const siginfo_t* info,
                                const std::vector<void*>& frames) {
  const signal_record& record = find_signal(sig);
  std::ostringstream line;
  line << record.description << " (" << record.name << ") encountered";
  if (record.number != 6) {
    const auto address = reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr);
    line << " at address [0x" << std::hex << std::nouppercase << std::setw(16)
         << std::setfill('0') << address << "]";
  }
  if (progname_ != nullptr) {
    line << " in " << progname_;
  }
  line << ".\n";

  const std::string message = line.str() + format_call_stack(frames);

  if (!vlx_logger_log4cxx_kludge::logging_disabled_.load(std::memory_order_relaxed)) {
    std::unique_lock<vlx_logger_log4cxx_kludge::log_mutex_type> lock(
        vlx_logger_log4cxx_kludge::log_mutex_, std::defer_lock);
    // A thread that faults while it holds the mutex takes it again; one that
    // waits on a thread that never lets go must not hang the process.
    if (timed_try_lock(lock, lock_timeout_)) {
      if (logger_ && logger_->isEnabledFor(log4cxx::Level::getFatal())) {
        logger_->forcedLog(log4cxx::Level::getFatal(), message, VLX_LOG_LOCATION_);
      }
      log_to_os(logger_, message, VLX_LOGGER_LVL_ERROR, VLX_LOG_EVENT_ERROR);
    } else {
      write_all(STDERR_FILENO, message);
    }
  }
}

__attribute__((noinline)) std::vector<void*> fault_logger::capture_backtrace(int start_depth) {
  void* frames[255];
  const int count = backtrace(frames, 255);
  std::vector<void*> kept;
  if (start_depth < 0) {
    start_depth = 0;
  }
  for (int i = start_depth; i < count; ++i) {
    kept.push_back(frames[i]);
  }
  return kept;
}

std::string fault_logger::format_stack_frame(const std::string& symbol_line) {
  const auto npos = std::string::npos;
  const std::size_t open = symbol_line.find('(');
  std::size_t plus = npos;
  std::size_t close = npos;
  if (open != npos) {
    plus = symbol_line.find('+', open + 1);
    close = symbol_line.find(')', open + 1);
  }
  const std::size_t bracket = symbol_line.find('[', close != npos ? close + 1 : 0);
  std::size_t end_bracket = npos;
  if (bracket != npos) {
    end_bracket = symbol_line.find(']', bracket + 1);
  }

  const std::string module = open != npos ? symbol_line.substr(0, open) : symbol_line;
  std::uintptr_t address = 0;
  if (bracket != npos) {
    const std::string text = symbol_line.substr(
        bracket + 1, end_bracket != npos ? end_bracket - bracket - 1 : npos);
    address = static_cast<std::uintptr_t>(std::strtoul(text.c_str(), nullptr, 0));
  }

  std::ostringstream out;
  out << "[0x" << std::hex << std::nouppercase << std::setw(18) << std::setfill('0') << address
      << "]";
  if (plus != npos) {
    std::string name = symbol_line.substr(open + 1, plus - open - 1);
    const std::size_t offset_end = (close != npos && close > plus) ? close : symbol_line.size();
    const std::string offset = symbol_line.substr(plus + 1, offset_end - plus - 1);
    if (!name.empty()) {
      int status = -1;
      std::unique_ptr<char, decltype(&std::free)> demangled(
          abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
      if (status == 0 && demangled) {
        name = demangled.get();
      }
    }
    out << " " << name << " + " << offset;
  }
  out << " (" << module << ")";
  return out.str();
}

std::string fault_logger::format_call_stack(const std::vector<void*>& addresses) {
  std::string text = "Callstack: \n";
  if (addresses.empty()) {
    return text;
  }
  std::unique_ptr<char*, decltype(&std::free)> symbols(
      backtrace_symbols(addresses.data(), static_cast<int>(addresses.size())), &std::free);
  if (!symbols) {
    return text;
  }
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    text += format_stack_frame(symbols.get()[i]);
    text += '\n';
  }
  return text;
}

}  // namespace vlx
