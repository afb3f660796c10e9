// Kernel threads.
#include <pthread.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace vmksim {

namespace {

// State shared by creators, stoppers and the threads themselves. Where a task's own mutex is
// needed too, m is taken first and t->m inside it; keep that order.
struct Threads {
  std::mutex m;
  std::condition_variable cv;  // real-time waits for exits
  std::vector<Task *> all;     // created since the host started
  unsigned int fail_next = 0;
  bool hold_exits = false;  // ended threads wait for their kthread_stop
};

Threads &threads() {
  static Threads *t = new Threads();
  return *t;
}

// Holds a new thread back until its task is started, runs its function, then publishes the result.
// The start wait lets go of t->m before Threads::m is taken.
void kthread_main(Task *t) {
  set_current_task(t);
  // The thread's name for profilers and debuggers (at most 15 characters).
  char comm[16] = {};
  std::memcpy(comm, t->comm, std::min(sizeof comm - 1, std::strlen(t->comm)));
  pthread_setname_np(pthread_self(), comm);
  {
    std::unique_lock<std::mutex> lk(t->m);
    t->cv.wait(lk, [t] { return t->started; });
  }
  int r = t->fn(t->data);
  Threads &th = threads();
  std::unique_lock<std::mutex> g(th.m);
  // While exits are held, a thread whose function has returned stays here and still counts as
  // live, until should_stop is set or the hold is lifted.
  th.cv.wait(g, [&th, t] { return !th.hold_exits || t->should_stop; });
  // Stored before exited and under the same mutex, so whoever sees exited also sees the result.
  t->result = r;
  t->exited = true;
  th.cv.notify_all();
}

}  // namespace

void threads_reset() {
  Threads &th = threads();
  std::vector<Task *> done;
  {
    std::lock_guard<std::mutex> g(th.m);
    th.fail_next = 0;
    th.hold_exits = false;
    // Threads released from a held exit need m to set exited, so this pass still finds them
    // running and detaches them.
    th.cv.notify_all();
    std::vector<Task *> keep;
    for (Task *t : th.all) (t->exited ? done : keep).push_back(t);
    // Threads still running belong to their owners; they are let go.
    for (Task *t : keep) {
      if (t->th.joinable()) t->th.detach();
    }
    th.all.clear();
  }
  for (Task *t : done) {
    // The thread may still be returning from kthread_main after setting exited, so it is joined
    // before its task is deleted.
    if (t->th.joinable()) t->th.join();
    unregister_task(t);
    delete t;
  }
}

}  // namespace vmksim

using namespace vmksim;

static struct task_struct *vkthread_create(int (*threadfn)(void *), void *data, const char *fmt, va_list ap) {
  ensure_host();
  Threads &th = threads();
  {
    std::lock_guard<std::mutex> g(th.m);
    // An injected failure uses up one count before any task exists: with fail_next at 2, two
    // creations return -ENOMEM and the third succeeds.
    if (th.fail_next > 0) {
      th.fail_next--;
      return static_cast<struct task_struct *>(ERR_PTR(-ENOMEM));
    }
  }
  char name[TASK_COMM_LEN];
  std::vsnprintf(name, sizeof name, fmt, ap);
  Task *t = new_task(name, false);
  t->kthread = true;
  t->fn = threadfn;
  t->data = data;
  t->state = TASK_RUNNING;
  {
    // Listing the task and assigning th under one lock keeps threads_reset from finding a task
    // whose thread handle is not set yet.
    std::lock_guard<std::mutex> g(th.m);
    th.all.push_back(t);
    t->th = std::thread(kthread_main, t);
  }
  return reinterpret_cast<struct task_struct *>(t);
}

struct task_struct *kthread_create(int (*threadfn)(void *), void *data, const char *namefmt, ...) {
  va_list ap;
  va_start(ap, namefmt);
  struct task_struct *t = vkthread_create(threadfn, data, namefmt, ap);
  va_end(ap);
  return t;
}

struct task_struct *kthread_run(int (*threadfn)(void *), void *data, const char *namefmt, ...) {
  va_list ap;
  va_start(ap, namefmt);
  struct task_struct *t = vkthread_create(threadfn, data, namefmt, ap);
  va_end(ap);
  if (!IS_ERR(t)) wake_up_process(t);
  return t;
}

int kthread_should_stop(void) {
  Task *t = current_task();
  std::lock_guard<std::mutex> g(threads().m);
  return t->should_stop ? 1 : 0;
}

// The task is not freed here; an exited one stays listed until threads_reset, so its result
// remains readable.
int kthread_stop(struct task_struct *task) {
  Task *t = reinterpret_cast<Task *>(task);
  Threads &th = threads();
  {
    std::lock_guard<std::mutex> g(th.m);
    // Set before the wake-up, so a thread that wakes and asks kthread_should_stop sees the
    // request.
    t->should_stop = true;
    th.cv.notify_all();
  }
  task_wake(t, TASK_NORMAL);
  // This thread is about to block, so wake-ups held back by its section must go out first, or the
  // wait could depend on one never delivered.
  deliver_held_wakes();
  std::unique_lock<std::mutex> lk(th.m);
  th.cv.wait(lk, [t] { return t->exited; });
  return t->result;
}

// ---------------------------------------------------------------------------
// Control interface.
size_t vmk_sim_thread_list(vmk_sim_thread_info *out, size_t max) {
  Threads &th = threads();
  std::lock_guard<std::mutex> g(th.m);
  size_t i = 0;
  for (Task *t : th.all) {
    if (i < max && out) {
      std::snprintf(out[i].name, sizeof out[i].name, "%s", t->comm);
      {
        std::lock_guard<std::mutex> tg(t->m);
        out[i].started = t->started ? 1 : 0;
      }
      out[i].exited = t->exited ? 1 : 0;
      out[i].result = t->result;
    }
    i++;
  }
  // The full count, even when fewer entries were filled: five threads with max 2 fill two and
  // return 5.
  return th.all.size();
}

int vmk_sim_thread_running(const char *name) {
  Threads &th = threads();
  std::lock_guard<std::mutex> g(th.m);
  for (Task *t : th.all) {
    std::lock_guard<std::mutex> tg(t->m);
    if (t->started && !t->exited && std::strcmp(t->comm, name) == 0) return 1;
  }
  return 0;
}

size_t vmk_sim_threads_live(void) {
  Threads &th = threads();
  std::lock_guard<std::mutex> g(th.m);
  size_t n = 0;
  for (Task *t : th.all) {
    std::lock_guard<std::mutex> tg(t->m);
    if (t->started && !t->exited) n++;
  }
  return n;
}

// Polls in real time, so it also ends when a manual host clock stands still. A timeout of 0 still
// checks once.
int vmk_sim_threads_wait_exit(unsigned int real_timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_timeout_ms);
  for (;;) {
    if (vmk_sim_threads_live() == 0) return 1;
    if (std::chrono::steady_clock::now() >= end) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void vmk_sim_kthread_fail_next(unsigned int n) {
  ensure_host();
  std::lock_guard<std::mutex> g(threads().m);
  // Replaces any count left over; 0 cancels pending failures.
  threads().fail_next = n;
}

void vmk_sim_kthread_hold_exits(int on) {
  Threads &th = threads();
  std::lock_guard<std::mutex> g(th.m);
  th.hold_exits = on != 0;
  th.cv.notify_all();
}
