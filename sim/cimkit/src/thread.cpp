/*
 * Keeps the broker that the current thread may call, and routes thread creation, sleep and the
 * clock through it. context_scope installs a context for a block and puts the previous one back at
 * its end; a created thread opens its own scope, since thread_local data does not carry over. A
 * process-wide atomic holds the last noted broker, which only broker_now falls back on. The unload
 * permission is likewise shared by all threads.
 */
#include "cimkit/thread.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "context.h"
#include "kit_log.h"

namespace cimple {

namespace detail {

namespace {
thread_local kit_context tls_context;
std::atomic<const CMPIBroker*> seen_broker{nullptr};
}  // namespace

kit_context& current_context() { return tls_context; }

context_scope::context_scope(const CMPIBroker* broker, const CMPIContext* context)
    : saved_(tls_context) {
  tls_context = {broker, context};
}

context_scope::~context_scope() { tls_context = saved_; }

void note_broker(const CMPIBroker* broker) { seen_broker.store(broker); }

// Prefers this thread's broker to the last noted one. On false neither output has been written, so
// the caller must turn to another clock.
bool broker_now(sint64& usec, sint32& offset_minutes) {
  const CMPIBroker* b = tls_context.broker ? tls_context.broker : seen_broker.load();
  if (!b || !b->now) return false;
  int64_t u = 0;
  int32_t off = 0;
  b->now(b, &u, &off);
  usec = u;
  offset_minutes = off;
  return true;
}

}  // namespace detail

namespace {

std::atomic<bool> unload_permission{true};

struct thread_start {
  Thread::Proc proc;
  void* arg;
  detail::kit_context context;
};

void* thread_main(void* raw) {
  // The record is copied and freed before proc runs, so its release does not depend on proc
  // returning.
  thread_start start = *static_cast<thread_start*>(raw);
  delete static_cast<thread_start*>(raw);
  detail::context_scope scope(start.context.broker, start.context.context);
  return start.proc(start.arg);
}

}  // namespace

int Thread::create_joinable(Thread& thread, Proc proc, void* arg) {
  const detail::kit_context& ctx = detail::current_context();
  if (!ctx.broker || !ctx.broker->create_thread) {
    CIMKIT_LOG_DEBUG("thread not created: no kit context");
    return -1;
  }
  // A thread outlives the request that made it: it keeps the broker only.
  auto* start = new thread_start{proc, arg, {ctx.broker, nullptr}};
  uint64_t id = 0;
  if (ctx.broker->create_thread(ctx.broker, thread_main, start, &id) != 0) {
    // No thread took the record over, so it is freed here. The caller's Thread has not been
    // changed yet.
    delete start;
    return -1;
  }
  thread.id_ = id;
  thread.started_ = true;
  thread.broker_ = ctx.broker;
  return 0;
}

int Thread::join(Thread& thread, void*& result) {
  if (!thread.started_) return -1;
  auto* broker = static_cast<const CMPIBroker*>(thread.broker_);
  // Cleared before the join, so a second join returns -1 even when the first one failed.
  thread.started_ = false;
  return broker->join_thread(broker, thread.id_, &result) == 0 ? 0 : -1;
}

void Thread::wake(const Thread& thread) {
  if (!thread.started_) return;
  auto* broker = static_cast<const CMPIBroker*>(thread.broker_);
  if (broker->wake_thread) broker->wake_thread(broker, thread.id_);
}

void sleep(std::uint64_t usec) {
  const detail::kit_context& ctx = detail::current_context();
  if (ctx.broker && ctx.broker->sleep_us) {
    ctx.broker->sleep_us(ctx.broker, usec);
    return;
  }
  std::this_thread::sleep_for(std::chrono::microseconds(usec));
}

void allow_unload(bool allow) {
  if (!has_context()) {
    CIMKIT_LOG_DEBUG("unload permission unchanged: no kit context");
    return;
  }
  unload_permission.store(allow);
}

bool unload_allowed() { return unload_permission.load(); }

bool has_context() { return detail::current_context().broker != nullptr; }

}  // namespace cimple
