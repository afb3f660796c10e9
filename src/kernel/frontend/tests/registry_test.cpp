// The registry: files keep their device by minor and registration number,
// unregistration waits for running requests, and the channel's info nodes.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/vlx_backhalf.h"
#include "frontend_fixture.h"
#include "frontend/testing/device_record.h"

namespace {

// A port-status hook that holds its request until released.
struct held_hook {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  std::atomic<bool> *unregister_returned = nullptr;
  bool returned_while_held = false;
};
held_hook *g_hook = nullptr;

int hold_port_status(kelvane_adapter *, uint32_t *) {
  std::unique_lock<std::mutex> g(g_hook->mu);
  g_hook->entered = true;
  g_hook->cv.notify_all();
  g_hook->cv.wait(g, [] { return g_hook->released; });
  g_hook->returned_while_held = g_hook->unregister_returned->load();
  return 0;
}
const kelvane_device_hooks kHoldHooks = {nullptr, hold_port_status, nullptr};

// A port-status hook that unregisters the device its request holds.
vortel_nand_device *g_self = nullptr;
int g_self_rc = 1;
int unregister_self(kelvane_adapter *, uint32_t *) {
  g_self_rc = vortel_unregister_device(g_self);
  return 0;
}
const kelvane_device_hooks kUnregisterSelfHooks = {nullptr, unregister_self, nullptr};

class Registry : public FrontEnd {
 protected:
  void TearDown() override {
    for (auto *d : extra_) {
      vortel_unregister_device(d);
      vlx_test_device_free(d);
    }
    FrontEnd::TearDown();
  }
  vortel_nand_device *add(uint32_t n) {
    vortel_nand_device *d = vlx_test_device_new(n);
    EXPECT_EQ(vortel_register_device(d), 0);
    extra_.push_back(d);
    return d;
  }
  void drop(vortel_nand_device *d) {
    vortel_unregister_device(d);
    vlx_test_device_free(d);
    extra_.erase(std::find(extra_.begin(), extra_.end(), d));
  }
  // Whether the registry lists the device at that minor and registration
  // number: held and let go at once.
  static bool listed(unsigned minor, uint64_t regno) {
    vortel_nand_device *h = vortel_nand_device_hold(minor, regno);
    if (h != nullptr) vortel_nand_device_put(h);
    return h != nullptr;
  }
  std::string info(const char *path) {
    std::vector<char> rec(280 + 4096, 0);
    std::strcpy(rec.data(), path);
    auto *a = reinterpret_cast<vortel_info_proc_arg *>(rec.data());
    a->size = 4096;
    a->type = 6;
    a->mode = VORTEL_INFO_READ;
    EXPECT_EQ(ioctl(VORTEL_IOCTL_INFO_PROC, rec.data()), 0) << path;
    return std::string(rec.data() + 280, std::min<uint32_t>(a->size, 4096));
  }
  std::vector<vortel_nand_device *> extra_;
};

TEST_F(Registry, UnregistrationWaitsForTheRunningRequestAndTheFileThenFails) {
  vortel_nand_device *d = add(7);
  d->hooks = &kHoldHooks;
  const unsigned minor = unsigned(d->control_device.minor);
  const uint64_t regno = d->regno;
  vmk_sim_file *f = nullptr;
  ASSERT_EQ(vmk_sim_dev_open("vxc7", &f), 0);
  held_hook hook;
  std::atomic<bool> returned{false};
  hook.unregister_returned = &returned;
  g_hook = &hook;

  std::thread request([&] {
    vortel_port_status_arg ps{VORTEL_PORT_QUERY, 0};
    EXPECT_EQ(vmk_sim_dev_ioctl(f, VORTEL_IOCTL_GET_PORT_STATUS, reinterpret_cast<unsigned long>(&ps)), 0);
  });
  {
    std::unique_lock<std::mutex> g(hook.mu);
    ASSERT_TRUE(hook.cv.wait_for(g, std::chrono::seconds(30), [&] { return hook.entered; }));
  }
  std::thread unregister([&] {
    vortel_unregister_device(d);
    returned = true;
  });
  // Once unlinked, the unregistration has only the wait for the request left
  // (the registry is looked at under its lock, as the unlink changes it).
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (listed(minor, regno) && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  ASSERT_FALSE(listed(minor, regno));
  {
    std::lock_guard<std::mutex> g(hook.mu);
    hook.released = true;
  }
  hook.cv.notify_all();
  request.join();
  unregister.join();
  EXPECT_FALSE(hook.returned_while_held);
  EXPECT_TRUE(returned);
  // The file outlived its device: its next request and poll find it gone.
  vortel_port_status_arg ps{VORTEL_PORT_QUERY, 0};
  EXPECT_EQ(vmk_sim_dev_ioctl(f, VORTEL_IOCTL_GET_PORT_STATUS, reinterpret_cast<unsigned long>(&ps)), -19);
  EXPECT_NE(vmk_sim_dev_poll(f, 0) & POLLERR, 0);
  EXPECT_EQ(vmk_sim_dev_close(f), 0);
  g_hook = nullptr;
  vlx_test_device_free(d);
  extra_.clear();
}

// A request that unregisters the device it holds would wait for itself: it
// is refused with -35 and the device stays, reachable and working; from
// outside a holder the device unregisters as before.
TEST_F(Registry, UnregistrationFromARequestHoldingTheDeviceIsRefused) {
  vortel_nand_device *d = add(7);
  d->hooks = &kUnregisterSelfHooks;
  g_self = d;
  vmk_sim_file *f = nullptr;
  ASSERT_EQ(vmk_sim_dev_open("vxc7", &f), 0);
  for (int round = 0; round < 2; round++) {
    g_self_rc = 1;
    vortel_port_status_arg ps{VORTEL_PORT_QUERY, 0};
    EXPECT_EQ(vmk_sim_dev_ioctl(f, VORTEL_IOCTL_GET_PORT_STATUS, reinterpret_cast<unsigned long>(&ps)), 0) << round;
    EXPECT_EQ(g_self_rc, -35) << round;
    EXPECT_EQ(vortel_nand_get_first(), d) << "still registered";
  }
  d->hooks = nullptr;
  drop(d);
  EXPECT_NE(vortel_nand_get_first(), d) << "unregistered from outside a request";
  vortel_port_status_arg ps{VORTEL_PORT_QUERY, 0};
  EXPECT_EQ(vmk_sim_dev_ioctl(f, VORTEL_IOCTL_GET_PORT_STATUS, reinterpret_cast<unsigned long>(&ps)), -19)
      << "the file's device went";
  vmk_sim_dev_close(f);
  g_self = nullptr;
}

TEST_F(Registry, AFileDoesNotFollowANewDeviceAtItsMinor) {
  vortel_nand_device *a = add(8);
  const int minor = a->control_device.minor;
  vmk_sim_file *old_file = nullptr;
  ASSERT_EQ(vmk_sim_dev_open("vxc8", &old_file), 0);
  drop(a);
  vmk_sim_file *f = nullptr;
  EXPECT_EQ(vmk_sim_dev_open("vxc8", &f), -19);  // open after unregister
  vortel_nand_device *b = add(9);
  ASSERT_EQ(b->control_device.minor, minor);
  uint32_t n = 0;
  EXPECT_EQ(vmk_sim_dev_ioctl(old_file, VORTEL_IOCTL_GET_CHANNEL_COUNT, reinterpret_cast<unsigned long>(&n)), -19);
  ASSERT_EQ(vmk_sim_dev_open("vxc9", &f), 0);
  EXPECT_EQ(vmk_sim_dev_ioctl(f, VORTEL_IOCTL_GET_CHANNEL_COUNT, reinterpret_cast<unsigned long>(&n)), 0);
  EXPECT_EQ(n, 1u);
  vmk_sim_dev_close(f);
  vmk_sim_dev_close(old_file);
}

TEST_F(Registry, APollerOfAnUnregisteredDeviceIsWokenWithAnError) {
  vortel_nand_device *d = add(6);
  vmk_sim_file *f = nullptr;
  ASSERT_EQ(vmk_sim_dev_open("vxc6", &f), 0);
  int mask = 0;
  std::thread poller([&] { mask = vmk_sim_dev_poll(f, 60000); });
  // Whether the poller sleeps already or polls only after the record went,
  // it ends with an error and never touches the freed record.
  drop(d);
  poller.join();
  EXPECT_NE(mask & POLLERR, 0);
  vmk_sim_dev_close(f);
}

TEST_F(Registry, WalksNewestFirstAndShutdownRunsEachHook) {
  vortel_nand_device *a = add(1), *b = add(2);
  std::vector<vortel_nand_device *> seen;
  for (vortel_nand_device *d = vortel_nand_get_first(); d; d = vortel_nand_get_next(d)) seen.push_back(d);
  EXPECT_EQ(seen, (std::vector<vortel_nand_device *>{b, a, dev_}));
  static int calls;
  calls = 0;
  static const kelvane_device_hooks hooks = {nullptr, nullptr, [](vortel_nand_device *) { return ++calls == 1 ? -5 : 0; }};
  a->hooks = b->hooks = &hooks;
  vmk_sim_log_clear();
  EXPECT_EQ(vortel_do_shutdown(), 0);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(count("<3>vlxerr device vxc2 shut down with code -5...\n"), 1);
}

TEST_F(Registry, AlertRecordWakesPollers) {
  EXPECT_EQ(vmk_sim_dev_poll(f_, 0), 0);
  uint8_t rec[25] = {};
  rec[4] = 0x10;
  vortel_nand_device_set_alert(dev_, rec);
  EXPECT_EQ(vmk_sim_dev_poll(f_, 0), POLLIN | POLLPRI);
  rec[4] = 0;
  vortel_nand_device_set_alert(dev_, rec);
  EXPECT_EQ(vmk_sim_dev_poll(f_, 0), 0);
}

// Numbers of a stats line after its type.
std::vector<unsigned long> fields(const std::string &text, int type) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    int t = -1;
    l >> t;
    if (t != type) continue;
    std::vector<unsigned long> out;
    unsigned long v;
    while (l >> v) out.push_back(v);
    return out;
  }
  return {{~0ul}};
}

TEST_F(Registry, StatsAndIntervalStatsReadTheEngineCounters) {
  kelvane_backhalf *bh = dev_->channel.backhalf;
  ASSERT_NE(bh, nullptr);
  const int t = KELVANE_REQ_TYPE_COUNT - 1;
  dev_->channel.queues.submissions[t] += 9;
  bh->type_stats[t][KELVANE_TS_COMPLETIONS] += 7;
  bh->type_stats[t][KELVANE_TS_LATENCY] += 700;
  bh->type_stats[t][KELVANE_TS_BYTES] += 4096;
  bh->type_stats[t][KELVANE_TS_BG_BYTES] += 1024;
  bh->type_stats[t][KELVANE_TS_FG_BYTES] += 3072;
  const std::string stats = info("vortel.vxc0.channels.0.stats");
  EXPECT_EQ(std::count(stats.begin(), stats.end(), '\n'), 10);
  // completions, in flight, latency, 0, 0 (blank), bytes, foreground, background
  EXPECT_EQ(fields(stats, t), (std::vector<unsigned long>{7, 2, 700, 4096, 3072, 1024}));
  std::string first = info("vortel.vxc0.channels.0.interval-stats");
  EXPECT_EQ(fields(first, t), (std::vector<unsigned long>{7, 700, 4096, 1024, 3072}));
  // Right after, every delta is 0 (printed blank).
  std::string second = info("vortel.vxc0.channels.0.interval-stats");
  for (int i = 0; i < KELVANE_REQ_TYPE_COUNT; ++i) EXPECT_TRUE(fields(second, i).empty()) << i;
  bh->type_stats[t][KELVANE_TS_COMPLETIONS] += 1;
  EXPECT_EQ(fields(info("vortel.vxc0.channels.0.interval-stats"), t), (std::vector<unsigned long>{1}));
}

TEST_F(Registry, ChannelNodes) {
  EXPECT_EQ(info("vortel.vxc0.channels.0.client"), "\n");
  std::vector<char> rec(280, 0);
  auto *a = reinterpret_cast<vortel_info_proc_arg *>(rec.data());
  std::strcpy(rec.data(), "vortel.vxc0.channels.0.geom.num-erase-blocks");
  const uint32_t ebs = dev_->channel.geometry.num_erase_blocks;
  dev_->channel.geometry.num_erase_blocks = 1234;
  a->mode = VORTEL_INFO_READ;
  a->type = 3;
  a->size = 4;
  ASSERT_EQ(ioctl(VORTEL_IOCTL_INFO_PROC, rec.data()), 0);
  EXPECT_EQ(a->value, 1234u);
  dev_->channel.geometry.num_erase_blocks = ebs;
  // A size-only read of interval-stats is no read: the next one still sees
  // the deltas.
  dev_->channel.backhalf->type_stats[2][KELVANE_TS_BYTES] += 512;
  std::memset(rec.data(), 0, rec.size());
  std::strcpy(rec.data(), "vortel.vxc0.channels.0.interval-stats");
  ASSERT_EQ(ioctl(VORTEL_IOCTL_INFO_PROC, rec.data()), 0);
  EXPECT_EQ(a->type, 6);
  EXPECT_NE(info("vortel.vxc0.channels.0.interval-stats").find("512"), std::string::npos);
}

}  // namespace
