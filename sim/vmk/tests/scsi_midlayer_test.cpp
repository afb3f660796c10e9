// The simulated SCSI mid-layer on its own: per-device queue depth, host-busy
// retries, what happens to commands of a removed device, an initiator's
// reference to a host the driver puts, and who calls queuecommand: the
// submitter's own thread, one sender per device at a time, every device's
// commands in the order they were submitted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "vmk/scsi.h"

namespace {

std::mutex g_mu;
std::vector<scsi_cmnd *> g_held;  // commands the fake driver keeps
std::atomic<int> g_busy_left{0};
std::atomic<int> g_calls{0};

// Each queuecommand call: the command's tag (CDB byte 1), the device's
// target and the calling thread.
struct Call {
  unsigned char tag;
  unsigned target;
  std::thread::id thread;
};
std::vector<Call> g_log;  // under g_mu

// A call for a command tagged kStall waits in the driver until released.
constexpr unsigned char kStall = 0xEE;
std::condition_variable g_stall_cv;
bool g_stalled = false, g_release = false;  // under g_mu

// A CDB byte 2 of kInline: the driver completes the command inside the call.
constexpr unsigned char kInline = 0x11;

// Set when a stalled call has returned to the mid-layer.
std::atomic<bool> g_stall_left{false};

int fake_queue_body(scsi_cmnd *c, void (*done)(scsi_cmnd *));

int fake_queue(scsi_cmnd *c, void (*done)(scsi_cmnd *)) {
  const bool stall = c->cmnd[1] == kStall;
  const int rc = fake_queue_body(c, done);
  if (stall) g_stall_left = true;
  return rc;
}

int fake_queue_body(scsi_cmnd *c, void (*done)(scsi_cmnd *)) {
  g_calls++;
  std::unique_lock<std::mutex> g(g_mu);
  g_log.push_back({c->cmnd[1], c->device->id, std::this_thread::get_id()});
  if (c->cmnd[1] == kStall) {
    g_stalled = true;
    g_stall_cv.notify_all();
    g_stall_cv.wait(g, [] { return g_release; });
  }
  if (g_busy_left > 0) {
    g_busy_left--;
    return SCSI_MLQUEUE_HOST_BUSY;
  }
  c->scsi_done = done;
  if (c->cmnd[2] == kInline) {
    g.unlock();
    c->result = 0;
    done(c);
    return 0;
  }
  g_held.push_back(c);
  return 0;
}

std::vector<Call> calls() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_log;
}

void complete_one() {
  scsi_cmnd *c;
  {
    std::lock_guard<std::mutex> g(g_mu);
    ASSERT_FALSE(g_held.empty());
    c = g_held.front();
    g_held.erase(g_held.begin());
  }
  c->result = 0;
  c->scsi_done(c);
}

size_t held() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_held.size();
}

template <typename P>
bool eventually(P p) {
  for (int i = 0; i < 150000 && !p(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return p();
}

scsi_host_template g_t = {"t", "t", fake_queue, nullptr, nullptr, nullptr, nullptr, 8, -1, 16, 64, 8, nullptr, nullptr};

class MidLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    g_held.clear();
    g_log.clear();
    g_stalled = g_release = false;
    g_stall_left = false;
    g_busy_left = 0;
    g_calls = 0;
    h_ = scsi_host_alloc(&g_t, 64);
    ASSERT_NE(h_, nullptr);
    h_->unique_id = 77;
    ASSERT_EQ(scsi_add_host(h_, nullptr), 0);
    ASSERT_EQ(scsi_add_device(h_, 0, 1, 0), 0);
  }
  void TearDown() override {
    while (held()) complete_one();
    if (h_ == nullptr) return;  // the case put it
    scsi_remove_host(h_);
    scsi_host_put(h_);
  }
  Scsi_Host *h_ = nullptr;
};

const unsigned char kCdb[6] = {0, 0, 0, 0, 0, 0};

vmk_sim_scsi_cmd *start_tagged(Scsi_Host *h, unsigned target, unsigned char tag, unsigned char how = 0) {
  const unsigned char cdb[6] = {0, tag, how, 0, 0, 0};
  return vmk_sim_scsi_start(h, 0, target, 0, cdb, 6, nullptr, 0, DMA_NONE, 0);
}

void set_depth(Scsi_Host *h, unsigned target, int depth) {
  scsi_device *sd = scsi_device_lookup(h, 0, target, 0);
  ASSERT_NE(sd, nullptr);
  scsi_adjust_queue_depth(sd, 0, depth);
  scsi_device_put(sd);
}

TEST_F(MidLayer, NoMoreCommandsInFlightThanTheQueueDepth) {
  scsi_device *sd = scsi_device_lookup(h_, 0, 1, 0);
  ASSERT_NE(sd, nullptr);
  scsi_adjust_queue_depth(sd, 0, 2);
  scsi_device_put(sd);
  EXPECT_EQ(vmk_sim_scsi_queue_depth(h_, 0, 1, 0), 2);
  std::vector<vmk_sim_scsi_cmd *> cmds;
  for (int i = 0; i < 3; ++i)
    cmds.push_back(vmk_sim_scsi_start(h_, 0, 1, 0, kCdb, 6, nullptr, 0, DMA_NONE, 0));
  ASSERT_TRUE(eventually([] { return held() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(held(), 2u);  // the third waits for room
  complete_one();
  ASSERT_TRUE(eventually([] { return held() == 2; }));
  while (held()) complete_one();
  for (auto *c : cmds) {
    EXPECT_EQ(vmk_sim_scsi_wait(c, 5000), 1);
    EXPECT_EQ(vmk_sim_scsi_done_count(c), 1);
    vmk_sim_scsi_free(c);
  }
  // A depth below one is taken as one.
  sd = scsi_device_lookup(h_, 0, 1, 0);
  scsi_adjust_queue_depth(sd, 0, 0);
  scsi_device_put(sd);
  EXPECT_EQ(vmk_sim_scsi_queue_depth(h_, 0, 1, 0), 1);
}

TEST_F(MidLayer, HostBusyIsRetried) {
  g_busy_left = 3;
  vmk_sim_scsi_cmd *c = vmk_sim_scsi_start(h_, 0, 1, 0, kCdb, 6, nullptr, 0, DMA_NONE, 0);
  ASSERT_TRUE(eventually([] { return held() == 1; }));
  EXPECT_EQ(vmk_sim_scsi_queue_calls(c), 4);
  complete_one();
  EXPECT_EQ(vmk_sim_scsi_wait(c, 5000), 1);
  vmk_sim_scsi_free(c);
}

TEST_F(MidLayer, RemovedDeviceReceivesNothingMore) {
  scsi_device *sd = scsi_device_lookup(h_, 0, 1, 0);
  scsi_adjust_queue_depth(sd, 0, 1);
  vmk_sim_scsi_cmd *first = vmk_sim_scsi_start(h_, 0, 1, 0, kCdb, 6, nullptr, 0, DMA_NONE, 0);
  ASSERT_TRUE(eventually([] { return held() == 1; }));
  vmk_sim_scsi_cmd *second = vmk_sim_scsi_start(h_, 0, 1, 0, kCdb, 6, nullptr, 0, DMA_NONE, 0);
  scsi_remove_device(sd);
  scsi_device_put(sd);
  complete_one();  // room again, but the device is gone
  ASSERT_EQ(vmk_sim_scsi_wait(second, 5000), 1);
  EXPECT_EQ(vmk_sim_scsi_cmnd(second)->result, DID_NO_CONNECT << 16);
  EXPECT_EQ(vmk_sim_scsi_queue_calls(second), 0);
  EXPECT_EQ(vmk_sim_scsi_start(h_, 0, 1, 0, kCdb, 6, nullptr, 0, DMA_NONE, 0), nullptr);
  EXPECT_EQ(scsi_device_lookup(h_, 0, 1, 0), nullptr);
  vmk_sim_scsi_free(first);
  vmk_sim_scsi_free(second);
}

// The driver frees what a device's commands use once the device's removal
// returns: a queuecommand call already inside keeps the removal waiting
// until the call is back.
TEST_F(MidLayer, DeviceRemovalWaitsForACallInside) {
  vmk_sim_scsi_cmd *first = nullptr;
  std::thread stalled([&] { first = start_tagged(h_, 1, kStall); });
  {
    std::unique_lock<std::mutex> g(g_mu);
    ASSERT_TRUE(g_stall_cv.wait_for(g, std::chrono::seconds(30), [] { return g_stalled; }));
  }
  scsi_device *sd = scsi_device_lookup(h_, 0, 1, 0);
  ASSERT_NE(sd, nullptr);
  std::atomic<bool> started{false}, call_inside_at_return{false};
  std::thread remover([&] {
    started = true;
    scsi_remove_device(sd);
    call_inside_at_return = !g_stall_left.load();
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_release = true;
    g_stall_cv.notify_all();
  }
  remover.join();
  stalled.join();
  EXPECT_FALSE(call_inside_at_return) << "the removal returned while queuecommand was running";
  EXPECT_EQ(scsi_device_lookup(h_, 0, 1, 0), nullptr);
  scsi_device_put(sd);
  while (held()) complete_one();
  ASSERT_EQ(vmk_sim_scsi_wait(first, 5000), 1);
  vmk_sim_scsi_free(first);
}

// An initiator's reference keeps the host's memory over the driver's put
// (under ASan a submission to the put host would read freed memory); the
// put host has no device, so nothing reaches the driver, and the last
// reference frees it. A reference dropped before the put leaves the put to
// free the host.
TEST_F(MidLayer, AHeldHostOutlivesTheDriversPut) {
  EXPECT_EQ(vmk_sim_scsi_host_hold(78), nullptr);
  Scsi_Host *early = vmk_sim_scsi_host_hold(77);
  ASSERT_EQ(early, h_);
  Scsi_Host *held_host = vmk_sim_scsi_host_hold(77);
  ASSERT_EQ(held_host, h_);
  vmk_sim_scsi_host_release(early);
  vmk_sim_scsi_cmd *before = start_tagged(held_host, 1, 1, kInline);
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(vmk_sim_scsi_wait(before, 5000), 1);
  vmk_sim_scsi_free(before);
  EXPECT_EQ(g_calls.load(), 1);
  scsi_remove_host(h_);
  scsi_host_put(h_);
  h_ = nullptr;
  EXPECT_EQ(vmk_sim_scsi_host_by_unique(77), nullptr);
  EXPECT_EQ(vmk_sim_scsi_host_hold(77), nullptr);
  EXPECT_EQ(start_tagged(held_host, 1, 2, kInline), nullptr);
  EXPECT_EQ(vmk_sim_scsi_queue_depth(held_host, 0, 1, 0), -1);
  int err = 0;
  EXPECT_EQ(vmk_sim_scsi_open(held_host, 0, 1, 0, &err), nullptr);
  EXPECT_EQ(err, -19);
  EXPECT_EQ(g_calls.load(), 1) << "the put host's driver was called";
  vmk_sim_scsi_host_release(held_host);
}

// A command with room goes to the driver from the submitter's own thread
// before the start returns, also one the driver completes inside the call;
// waiting for one completed from another thread returns once it is done.
TEST_F(MidLayer, TheSubmittersThreadCallsQueuecommand) {
  vmk_sim_scsi_cmd *held_cmd = start_tagged(h_, 1, 1);
  ASSERT_EQ(held(), 1u) << "not in the driver when the start returned";
  vmk_sim_scsi_cmd *inline_cmd = start_tagged(h_, 1, 2, kInline);
  EXPECT_EQ(vmk_sim_scsi_wait(inline_cmd, 0), 1);
  EXPECT_EQ(vmk_sim_scsi_done_count(inline_cmd), 1);
  const std::vector<Call> log = calls();
  ASSERT_EQ(log.size(), 2u);
  for (const Call &c : log) EXPECT_EQ(c.thread, std::this_thread::get_id()) << "tag " << int(c.tag);
  EXPECT_EQ(vmk_sim_scsi_wait(held_cmd, 0), 0);
  std::thread completer([] { complete_one(); });
  EXPECT_EQ(vmk_sim_scsi_wait(held_cmd, -1), 1);
  completer.join();
  EXPECT_EQ(vmk_sim_scsi_done_count(held_cmd), 1);
  vmk_sim_scsi_free(held_cmd);
  vmk_sim_scsi_free(inline_cmd);
}

// While one submitter is inside queuecommand for a device, a second one of
// that device returns at once and its command follows from the first
// submitter's thread when its call is over; a submitter of another device
// of the host is not held up by it.
TEST_F(MidLayer, OneSenderPerDeviceOthersGoOn) {
  ASSERT_EQ(scsi_add_device(h_, 0, 2, 0), 0);
  std::thread::id stalled_thread;
  vmk_sim_scsi_cmd *first = nullptr;
  std::thread stalled([&] {
    stalled_thread = std::this_thread::get_id();
    first = start_tagged(h_, 1, kStall);
  });
  {
    std::unique_lock<std::mutex> g(g_mu);
    ASSERT_TRUE(g_stall_cv.wait_for(g, std::chrono::seconds(30), [] { return g_stalled; }));
  }
  // A mid-layer that holds these up would keep the test here: the stalled
  // call is released after them either way.
  std::thread releaser([] {
    std::unique_lock<std::mutex> g(g_mu);
    g_stall_cv.wait_for(g, std::chrono::seconds(30), [] { return g_release; });
    g_release = true;
    g_stall_cv.notify_all();
  });
  vmk_sim_scsi_cmd *second = start_tagged(h_, 1, 2);  // returns: the stalled thread sends it
  vmk_sim_scsi_cmd *other = start_tagged(h_, 2, 3);   // another device: sent at once
  std::vector<Call> log = calls();
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_release = true;
    g_stall_cv.notify_all();
  }
  releaser.join();
  stalled.join();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].tag, 3);
  EXPECT_EQ(log[1].thread, std::this_thread::get_id());
  log = calls();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].tag, 2);
  EXPECT_EQ(log[2].thread, stalled_thread) << "the second command waited for another thread";
  while (held()) complete_one();
  for (vmk_sim_scsi_cmd *c : {first, second, other}) {
    EXPECT_EQ(vmk_sim_scsi_wait(c, 5000), 1);
    vmk_sim_scsi_free(c);
  }
}

// A device's commands reach the driver in the order they were submitted,
// whatever held some back: a full device queue, host-busy answers.
TEST_F(MidLayer, CommandsReachTheDriverInOrder) {
  const struct {
    const char *what;
    int depth;
    int busy;
  } cases[] = {{"room for all", 8, 0}, {"depth two", 2, 0}, {"depth one, host busy twice", 1, 2}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_log.clear();
    }
    set_depth(h_, 1, k.depth);
    g_busy_left = k.busy;
    std::vector<vmk_sim_scsi_cmd *> cmds;
    for (unsigned char tag = 1; tag <= 6; ++tag) cmds.push_back(start_tagged(h_, 1, tag));
    for (size_t sent = 0; sent < cmds.size(); ++sent) {
      ASSERT_TRUE(eventually([] { return held() > 0; }));
      complete_one();
    }
    std::vector<unsigned char> order;
    for (const Call &c : calls())
      if (order.empty() || order.back() != c.tag) order.push_back(c.tag);  // a retry repeats its tag
    EXPECT_EQ(order, (std::vector<unsigned char>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(calls().size(), 6u + unsigned(k.busy));
    for (vmk_sim_scsi_cmd *c : cmds) {
      EXPECT_EQ(vmk_sim_scsi_wait(c, 5000), 1);
      EXPECT_EQ(vmk_sim_scsi_done_count(c), 1);
      vmk_sim_scsi_free(c);
    }
  }
}

}  // namespace
