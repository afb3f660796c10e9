// Simulated misc devices and poll queues.
#include "vmk/miscdev.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// A poller's registrations: the number of wakes of any queue when it
// registered. A sleeping poller never reads a queue again, since the object
// that holds it may be freed as soon as it was woken (a device that went
// away wakes its pollers, waits for its running requests, and is freed); a
// wake of another queue only makes it poll its device once more.
struct poll_table {
  bool registered = false;
  uint64_t wakes_seen = 0;
};

struct vmk_sim_file {
  const file_operations *fops;
  inode ino;
  file f;
};

namespace {

struct node {
  miscdevice *md;
  std::string name;
};

struct registry {
  std::mutex mu;
  std::vector<node> nodes;
  const vmk_sim_dev_watcher *watcher = nullptr;
};

registry &reg() {
  static registry *r = new registry;
  return *r;
}

// One lock and condition for every poll queue: wakes are rare and cheap.
std::mutex &poll_mu() {
  static std::mutex *m = new std::mutex;
  return *m;
}
std::condition_variable &poll_cv() {
  static std::condition_variable *c = new std::condition_variable;
  return *c;
}
uint64_t g_wakes = 0;  // wakes of every queue, under poll_mu

int open_node(const file_operations *fops, unsigned minor, vmk_sim_file **out) {
  auto *vf = new vmk_sim_file{fops, inode{uint32_t(MISC_MAJOR) << 20 | minor}, file{nullptr, 0}};
  int rc = fops->open ? fops->open(&vf->ino, &vf->f) : 0;
  if (rc != 0) {
    delete vf;
    return rc < 0 ? rc : -rc;
  }
  *out = vf;
  return 0;
}

}  // namespace

int misc_register(miscdevice *md) {
  if (!md || !md->name || !md->fops || md->minor < 0 || md->minor > 255) return -22;
  auto &r = reg();
  const vmk_sim_dev_watcher *w;
  std::string name;
  {
    std::lock_guard<std::mutex> g(r.mu);
    for (auto &n : r.nodes)
      if (n.md->minor == md->minor || n.name == md->name || n.md == md) return -16;
    r.nodes.push_back({md, md->name});
    w = r.watcher;
    name = md->name;
  }
  if (w && w->added) w->added(name.c_str(), w->arg);
  return 0;
}

int misc_deregister(miscdevice *md) {
  auto &r = reg();
  const vmk_sim_dev_watcher *w;
  std::string name;
  {
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.nodes.begin();
    while (it != r.nodes.end() && it->md != md) ++it;
    if (it == r.nodes.end()) return -22;
    name = it->name;
    r.nodes.erase(it);
    w = r.watcher;
  }
  if (w && w->removed) w->removed(name.c_str(), w->arg);
  return 0;
}

void vmk_poll_queue_init(vmk_poll_queue *q) {
  std::lock_guard<std::mutex> g(poll_mu());
  q->generation = 0;
  q->initialised = 1;
}

void poll_wait(file *, vmk_poll_queue *q, poll_table *pt) {
  if (!pt || !q) return;
  std::lock_guard<std::mutex> g(poll_mu());
  if (!pt->registered) pt->wakes_seen = g_wakes;
  pt->registered = true;
}

void vmk_poll_queue_wake(vmk_poll_queue *q) {
  {
    std::lock_guard<std::mutex> g(poll_mu());
    ++q->generation;
    ++g_wakes;
  }
  poll_cv().notify_all();
}

int vmk_sim_dev_open(const char *name, vmk_sim_file **out) {
  const file_operations *fops = nullptr;
  unsigned minor = 0;
  {
    auto &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    for (auto &n : r.nodes)
      if (n.name == name) {
        fops = n.md->fops;
        minor = unsigned(n.md->minor);
      }
  }
  if (!fops) return -19;
  return open_node(fops, minor, out);
}

int vmk_sim_dev_open_minor(unsigned minor, vmk_sim_file **out) {
  // A stale node: the operations of any registered node, the minor given.
  const file_operations *fops = nullptr;
  {
    auto &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    if (!r.nodes.empty()) fops = r.nodes.front().md->fops;
  }
  if (!fops) return -19;
  return open_node(fops, minor, out);
}

long vmk_sim_dev_ioctl(vmk_sim_file *f, unsigned int cmd, unsigned long arg) {
  if (!f) return -9;
  if (!f->fops->unlocked_ioctl) return -25;
  return f->fops->unlocked_ioctl(&f->f, cmd, arg);
}

int vmk_sim_dev_poll(vmk_sim_file *f, int timeout_ms) {
  if (!f) return -9;
  if (!f->fops->poll) return int(POLLIN);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    poll_table pt;
    unsigned mask = f->fops->poll(&f->f, &pt);
    if (mask) return int(mask);
    std::unique_lock<std::mutex> g(poll_mu());
    auto changed = [&] { return pt.registered && g_wakes != pt.wakes_seen; };
    if (timeout_ms < 0) {
      poll_cv().wait(g, changed);
    } else if (!poll_cv().wait_until(g, deadline, changed)) {
      return 0;
    }
  }
}

int vmk_sim_dev_close(vmk_sim_file *f) {
  if (!f) return -9;
  int rc = f->fops->release ? f->fops->release(&f->ino, &f->f) : 0;
  delete f;
  return rc;
}

void vmk_sim_dev_for_each(void (*fn)(const char *, unsigned, void *), void *arg) {
  std::vector<std::pair<std::string, unsigned>> copy;
  {
    auto &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    for (auto &n : r.nodes) copy.emplace_back(n.name, unsigned(n.md->minor));
  }
  for (auto &c : copy) fn(c.first.c_str(), c.second, arg);
}

void vmk_sim_dev_watch(const vmk_sim_dev_watcher *w) {
  auto &r = reg();
  std::lock_guard<std::mutex> g(r.mu);
  r.watcher = w;
}
