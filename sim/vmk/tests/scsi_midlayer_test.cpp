// The simulated SCSI mid-layer on its own: per-device queue depth, host-busy
// retries and what happens to commands of a removed device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "vmk/scsi.h"

namespace {

std::mutex g_mu;
std::vector<scsi_cmnd *> g_held;  // commands the fake driver keeps
std::atomic<int> g_busy_left{0};
std::atomic<int> g_calls{0};

int fake_queue(scsi_cmnd *c, void (*done)(scsi_cmnd *)) {
  g_calls++;
  if (g_busy_left > 0) {
    g_busy_left--;
    return SCSI_MLQUEUE_HOST_BUSY;
  }
  c->scsi_done = done;
  std::lock_guard<std::mutex> g(g_mu);
  g_held.push_back(c);
  return 0;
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
    scsi_remove_host(h_);
    scsi_host_put(h_);
  }
  Scsi_Host *h_ = nullptr;
};

const unsigned char kCdb[6] = {0, 0, 0, 0, 0, 0};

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

}  // namespace
