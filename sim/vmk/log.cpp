// The kernel log: one record per print, kept exactly as formatted, mirrored
// to a sink when one is set. Also the status texts, panics and backtraces.
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace vmksim {

namespace {

// The level is stored only for vmk_sim_log_level to read back; the sink and the dump get the text
// alone.
struct Record {
  int level;
  std::string text;
};

// The mutex guards both the records and the sink pointer, so each function below locks it before
// touching either.
struct Log {
  std::mutex m;
  std::vector<Record> records;
  FILE *sink = nullptr;
};

// Allocated on first use and never deleted, so code that logs during static destruction still
// finds a live log.
Log &logbuf() {
  static Log *l = new Log();
  return *l;
}

// Formats in two passes, first to measure and then to write. Measuring consumes a va_list, so it
// works on a copy and leaves ap for the second pass.
std::string vformat(const char *fmt, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap2);
  va_end(ap2);
  if (n < 0) return std::string();
  std::string s(static_cast<size_t>(n), '\0');
  // The extra byte is for the terminator, which lands on the string's own: "ab%d" with 7 gives n =
  // 3 and writes 4 bytes.
  std::vsnprintf(s.data(), s.size() + 1, fmt, ap);
  return s;
}

}  // namespace

// The sink is written under the lock, so its order matches the order of the records. The mutex is
// not recursive: a caller must not already hold it.
void log_append(int level, std::string text) {
  Log &l = logbuf();
  std::lock_guard<std::mutex> g(l.m);
  if (l.sink) {
    std::fwrite(text.data(), 1, text.size(), l.sink);
    std::fflush(l.sink);
  }
  l.records.push_back(Record{level, std::move(text)});
}

void log_reset() {
  Log &l = logbuf();
  std::lock_guard<std::mutex> g(l.m);
  l.records.clear();
}

}  // namespace vmksim

using namespace vmksim;

const char *vmk_StatusToString(VMK_ReturnStatus status) {
  switch (status) {
#define VMK_STATUS_CASE(name, value, text) \
  case name:                               \
    return text;
    VMK_STATUS_TABLE(VMK_STATUS_CASE)
#undef VMK_STATUS_CASE
    default:
      return "Unknown status";
  }
}

void vmk_vLogNoLevel(int level, const char *fmt, va_list ap) { log_append(level, vformat(fmt, ap)); }

void vmk_LogNoLevel(int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vmk_vLogNoLevel(level, fmt, ap);
  va_end(ap);
}

int vmk_Vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) { return std::vsnprintf(buf, size, fmt, ap); }

// Returns the length the whole text needs, which can exceed what fitted in buf.
int vmk_Snprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

void vmk_LogBacktraceMessage(void) {
  void *frames[32];
  int n = backtrace(frames, 32);
  Task *t = current_task();
  char head[96];
  std::snprintf(head, sizeof head, "Backtrace for current CPU #%d, thread %s:\n", t->cpu, t->comm);
  std::string text(head);
  char **syms = backtrace_symbols(frames, n);
  // Frame 0 is this function itself, so the loop skips it and numbers its caller 00.
  for (int i = 1; i < n; i++) {
    char line[512];
    std::snprintf(line, sizeof line, "  [%02d] %s\n", i - 1, syms ? syms[i] : "?");
    text += line;
  }
  std::free(syms);
  log_append(VMK_LOG_INFO, std::move(text));
}

int printk(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  // The length is read before the move, which leaves s unspecified.
  int n = static_cast<int>(s.size());
  log_append(VMK_LOG_INFO, std::move(s));
  return n;
}

void dump_stack(void) { vmk_LogBacktraceMessage(); }

void vmk_PanicWithModuleID(vmk_ModuleID id, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  char head[64];
  std::snprintf(head, sizeof head, "PANIC (module %d): ", id);
  log_append(VMK_LOG_ERROR, std::string(head) + msg + "\n");
  vmk_LogBacktraceMessage();
  std::fprintf(stderr, "---- kernel log at panic ----\n");
  vmk_sim_log_dump(stderr);
  std::fprintf(stderr, "---- end of kernel log ----\n");
  std::fflush(stderr);
  std::abort();
}

// ---------------------------------------------------------------------------
// Control interface.
size_t vmk_sim_log_count(void) {
  Log &l = logbuf();
  std::lock_guard<std::mutex> g(l.m);
  return l.records.size();
}

// Returns the full text length even when the copy is cut, so a null buf just asks for the size.
// With len 4, "hello" is stored as "hel" and 5 is returned.
size_t vmk_sim_log_get(size_t idx, char *buf, size_t len) {
  Log &l = logbuf();
  std::lock_guard<std::mutex> g(l.m);
  if (idx >= l.records.size()) return static_cast<size_t>(-1);
  const std::string &s = l.records[idx].text;
  if (buf && len) {
    size_t n = s.size() < len - 1 ? s.size() : len - 1;
    std::memcpy(buf, s.data(), n);
    buf[n] = '\0';
  }
  return s.size();
}

int vmk_sim_log_level(size_t idx) {
  Log &l = logbuf();
  std::lock_guard<std::mutex> g(l.m);
  return idx < l.records.size() ? l.records[idx].level : -1;
}

// To find the next match, pass the last result plus one; a start past the end finds nothing.
size_t vmk_sim_log_find(const char *text, size_t from) {
  Log &l = logbuf();
  std::lock_guard<std::mutex> g(l.m);
  for (size_t i = from; i < l.records.size(); i++) {
    if (l.records[i].text.find(text) != std::string::npos) return i;
  }
  return static_cast<size_t>(-1);
}

void vmk_sim_log_clear(void) { log_reset(); }

// Records logged earlier are not replayed to the new sink, and null stops the mirroring.
void vmk_sim_log_set_sink(FILE *sink) {
  Log &l = logbuf();
  std::lock_guard<std::mutex> g(l.m);
  l.sink = sink;
}

void vmk_sim_log_dump(FILE *out) {
  Log &l = logbuf();
  std::lock_guard<std::mutex> g(l.m);
  for (const Record &r : l.records) std::fwrite(r.text.data(), 1, r.text.size(), out);
  std::fflush(out);
}
