// The shared work queue: one worker thread runs the items in order.
#include "internal.h"

namespace vmksim {

namespace {

// State shared by the worker and its callers. The mutex m guards queue, running and stop; an
// item's pending mark keeps it from being queued twice.
struct WorkQueue {
  std::mutex m;
  std::condition_variable cv;  // real-time waits of flush and cancel
  std::deque<work_struct *> queue;
  work_struct *running = nullptr;
  bool stop = false;
  Task *task = nullptr;
  std::thread th;
};

WorkQueue &wq() {
  // Allocated once and not freed, so no destructor runs at exit, where destroying a std::thread
  // that is still joinable would end the process.
  static WorkQueue *w = new WorkQueue();
  return *w;
}

void wq_main(Task *self) {
  set_current_task(self);
  WorkQueue &q = wq();
  // One count for the thread's life: its sleeps and the work it runs are
  // left out, and each piece is counted as it ends.
  HostCpu cpu;
  for (;;) {
    // Set before the queue is looked at, so that an enqueue falling between the unlock and the
    // sleep already finds this task marked as sleeping.
    self->state = TASK_UNINTERRUPTIBLE;
    std::unique_lock<std::mutex> lk = vmk_count::lock(q.m);
    // Tested before the queue, so a stop leaves waiting items unrun; wq_stop clears them.
    if (q.stop) break;
    if (q.queue.empty()) {
      lk.unlock();
      task_sleep(self, kNever);
      continue;
    }
    work_struct *w = q.queue.front();
    q.queue.pop_front();
    // Cleared before the call so that the item may queue itself again.
    w->vmklnx_pending = 0;
    // Set under the same lock that took the item off the queue, so flush and cancel see it either
    // queued or running, with no gap between.
    q.running = w;
    work_func_t fn = w->func;
    lk.unlock();
    self->state = TASK_RUNNING;
    {
      DriverCall driver;
      // Runs without the lock, so the function may schedule or cancel work. Nothing reads w
      // afterwards, so it may also free its own item.
      fn(w);
    }
    vmk_count::relock(lk);
    q.running = nullptr;
    q.cv.notify_all();
  }
  self->state = TASK_RUNNING;
}

// Queues an item whose pending mark is already set.
void enqueue(work_struct *w) {
  HostCpu cpu;
  WorkQueue &q = wq();
  {
    std::unique_lock<std::mutex> g = vmk_count::lock(q.m);
    q.queue.push_back(w);
  }
  // The item is pushed before the wake, so the woken worker finds it.
  task_wake(q.task, TASK_NORMAL);
}

// The timer's data word carries the address of the delayed_work. The pending mark was set when the
// timer was armed, so the item goes straight to the queue.
void delayed_work_timer(unsigned long data) { enqueue(&reinterpret_cast<delayed_work *>(data)->work); }

// The caller holds q.m. The first match is enough, because a pending item is queued once.
bool remove_queued_locked(WorkQueue &q, work_struct *w) {
  for (auto it = q.queue.begin(); it != q.queue.end(); ++it) {
    if (*it == w) {
      q.queue.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

// An earlier worker must have been joined by wq_stop first, since assigning to a joinable
// std::thread ends the process. The task is made once and reused by later starts.
void wq_start() {
  WorkQueue &q = wq();
  std::lock_guard<std::mutex> g(q.m);
  q.stop = false;
  q.queue.clear();
  q.running = nullptr;
  if (!q.task) q.task = new_task("events", true);
  q.th = std::thread(wq_main, q.task);
}

// Joins the worker before touching what is left, so an item being run finishes first. Dropped
// items lose their pending mark and can be scheduled again, and the notify releases flushes, whose
// wait also ends on stop.
void wq_stop() {
  WorkQueue &q = wq();
  {
    std::lock_guard<std::mutex> g(q.m);
    q.stop = true;
  }
  task_wake(q.task, TASK_NORMAL);
  if (q.th.joinable()) q.th.join();
  std::lock_guard<std::mutex> g(q.m);
  for (work_struct *w : q.queue) w->vmklnx_pending = 0;
  q.queue.clear();
  q.cv.notify_all();
}

}  // namespace vmksim

using namespace vmksim;

void vmklnx_init_work(struct work_struct *work, work_func_t func) {
  INIT_LIST_HEAD(&work->entry);
  work->func = func;
  work->vmklnx_pending = 0;
}

void vmklnx_init_delayed_work(struct delayed_work *dwork, work_func_t func) {
  vmklnx_init_work(&dwork->work, func);
  setup_timer(&dwork->timer, delayed_work_timer, reinterpret_cast<unsigned long>(dwork));
}

int schedule_work(struct work_struct *work) {
  ensure_host();
  // The exchange lets one of several concurrent callers queue the item; the others get 0.
  if (__atomic_exchange_n(&work->vmklnx_pending, 1UL, __ATOMIC_SEQ_CST)) return 0;
  enqueue(work);
  return 1;
}

int schedule_delayed_work(struct delayed_work *dwork, unsigned long delay) {
  ensure_host();
  // The mark is set while the timer is still counting, so a second call returns 0 and leaves the
  // first expiry time as it is.
  if (__atomic_exchange_n(&dwork->work.vmklnx_pending, 1UL, __ATOMIC_SEQ_CST)) return 0;
  if (delay == 0) {
    enqueue(&dwork->work);
  } else {
    mod_timer(&dwork->timer, jiffies + delay);
  }
  return 1;
}

int cancel_delayed_work(struct delayed_work *dwork) {
  int was = del_timer(&dwork->timer);
  WorkQueue &q = wq();
  std::lock_guard<std::mutex> g(q.m);
  // The timer may already have fired and queued the item, so both places are searched. This
  // variant does not wait for an item that is running.
  if (remove_queued_locked(q, &dwork->work)) was = 1;
  if (was) dwork->work.vmklnx_pending = 0;
  return was;
}

// Returns 1 only when the item was taken off the queue; one that was already running is waited for
// but gives 0.
int cancel_work_sync(struct work_struct *work) {
  WorkQueue &q = wq();
  std::unique_lock<std::mutex> lk(q.m);
  int was = remove_queued_locked(q, work) ? 1 : 0;
  if (was) work->vmklnx_pending = 0;
  deliver_held_wakes();
  // The worker skips the wait, since an item cancelling itself would wait for its own end.
  if (current_task() != q.task) q.cv.wait(lk, [&] { return q.running != work; });
  return was;
}

int cancel_delayed_work_sync(struct delayed_work *dwork) {
  // The timer goes first, so that its handler cannot queue the item after the queue has been
  // searched.
  int was = del_timer_sync(&dwork->timer);
  int w = cancel_work_sync(&dwork->work);
  // An item stopped while its timer was counting was not in the queue, so cancel_work_sync left
  // its mark set.
  if (was) dwork->work.vmklnx_pending = 0;
  return was || w;
}

void flush_scheduled_work(void) {
  ensure_host();
  WorkQueue &q = wq();
  // Called from a work item, the wait could not end, because that item itself counts as running.
  if (current_task() == q.task) return;
  deliver_held_wakes();
  std::unique_lock<std::mutex> lk(q.m);
  q.cv.wait(lk, [&] { return (q.queue.empty() && q.running == nullptr) || q.stop; });
}
