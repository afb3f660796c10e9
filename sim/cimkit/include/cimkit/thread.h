// Threads, sleep and the unload permission, all through the CIM server's
// broker and the calling thread's kit context.
#pragma once

#include <cstdint>

namespace cimple {

class Thread {
 public:
  using Proc = void* (*)(void*);
  Thread() = default;
  // Starts proc(arg) on a joinable thread that inherits the caller's kit
  // context. 0 on success; -1 without a kit context or when the server
  // cannot start it.
  static int create_joinable(Thread& thread, Proc proc, void* arg);
  // Waits for the thread's end. 0 on success, -1 for a thread never started
  // or already joined.
  static int join(Thread& thread, void*& result);
  // Ends a sleep of that thread at once (or its next one).
  static void wake(const Thread& thread);
  bool started() const { return started_; }

 private:
  std::uint64_t id_ = 0;
  bool started_ = false;
  const void* broker_ = nullptr;
};

// Sleeps the calling thread for usec microseconds through the server (the
// system's sleep when the thread has no kit context).
void sleep(std::uint64_t usec);

// Allows or forbids the CIM server to unload this provider module. Only
// inside a kit context; elsewhere the permission stays as it was.
void allow_unload(bool allow);
// The permission as it stands (true until forbidden).
bool unload_allowed();

// True while the calling thread runs inside a kit context: an operation the
// adapter sent, or a thread made by create_joinable.
bool has_context();

}  // namespace cimple
