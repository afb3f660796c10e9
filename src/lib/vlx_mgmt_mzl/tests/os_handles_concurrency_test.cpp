// Held fields set on one thread while refreshes and readers run on others:
// no record ever holds a torn 64-bit value, values only move forward, and
// (under ThreadSanitizer) every access to a held field is ordered.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "os_handle_test_support.h"
#include "vlx_mgmt_mzl/pool/mzl_pool_hnd.h"
#include "vlx_mgmt_mzl/raid/mzl_raid_hnd.h"

namespace {

// Both halves of every value set are equal: a torn read mixes two values.
constexpr std::uint64_t k_step = 0x0000000100000001ull;

// Each test builds one of these handles, sets its fields from a second thread and refreshes its
// cache from the main thread, then joins and refreshes once more to check the final value.
class os_handles_concurrency_test : public os_handle_test::os_fixture {
 protected:
  // Each test makes just one of the two handles, so one pointer is empty here; resetting it does
  // nothing.
  void release_handles() override {
    raid_.reset();
    pool_.reset();
  }
  // For i = 3 the value is 0x0000000300000003 and passes; the high half of 3 with the low half of
  // 4 gives 0x0000000300000004 and fails.
  static bool whole(std::uint64_t v) { return (v >> 32) == (v & 0xffffffffu); }

  boost::shared_ptr<vlx::mzl_raid_hnd> raid_;
  boost::shared_ptr<vlx::mzl_pool_hnd> pool_;
};

TEST_F(os_handles_concurrency_test, raid_errors_set_during_refreshes_are_never_torn) {
  os_->field_text("raid", "device_name", "md0");
  raid_ = boost::make_shared<vlx::mzl_raid_hnd>(os_, text("raid-uid"), os_->make_handle("raid"));
  raid_->init();
  // Kept far below 2^32, so i * k_step never carries from the low half into the high one.
  constexpr std::uint64_t k_sets = 2000;
  std::atomic<bool> setting{true};
  std::thread setter([&] {
    for (std::uint64_t i = 1; i <= k_sets; ++i) {
      raid_->set_raid_current_errors(i * k_step, nullptr);
      raid_->set_raid_current_warnings(i * k_step, nullptr);
      // Warnings come and go, so the loop below checks them for tearing but not for growth. The
      // last clear is at i = 1995, so they end up set.
      if (i % 7 == 0) raid_->clear_raid_current_warnings();
    }
    setting.store(false);
  });
  std::atomic<bool> refreshing{true};
  int reads = 0;
  std::thread reader([&] {
    std::uint64_t last = 0;
    while (refreshing.load()) {
      auto r = raid_->get_cached_data();
      // This thread may look before the first refresh, hence the null check, which the main loop
      // skips because it has just refreshed.
      if (r && r->has_raid_current_errors()) {
        const std::uint64_t v = r->get_raid_current_errors();
        EXPECT_TRUE(whole(v)) << std::hex << v;
        EXPECT_GE(v, last);
        last = v;
        ++reads;
      }
      std::this_thread::yield();
    }
  });
  std::uint64_t last = 0;
  int refreshes = 0;
  // The second condition forces one refresh even if the setter finishes before this loop starts.
  while (setting.load() || refreshes == 0) {
    raid_->update_data_cache(false);
    auto r = raid_->get_cached_data();
    if (r->has_raid_current_errors()) {
      EXPECT_TRUE(whole(r->get_raid_current_errors()));
      EXPECT_GE(r->get_raid_current_errors(), last);
      last = r->get_raid_current_errors();
    }
    if (r->has_raid_current_warnings()) {
      EXPECT_TRUE(whole(r->get_raid_current_warnings()));
    }
    ++refreshes;
  }
  // Joining first makes the next refresh see the last set, 2000 * k_step; the reader keeps running
  // until that refresh is done.
  setter.join();
  raid_->update_data_cache(false);
  refreshing.store(false);
  reader.join();
  EXPECT_EQ(raid_->get_cached_data()->get_raid_current_errors(), k_sets * k_step);
  EXPECT_GT(refreshes, 0);
}

TEST_F(os_handles_concurrency_test, pool_settable_flag_set_while_the_update_thread_refreshes) {
  host_known(nullptr, -1);
  os_->field_text("pool", "device_name", "vg0");
  pool_ = boost::make_shared<vlx::mzl_pool_hnd>(os_, helper_, text("pool-uid"),
                                                os_->make_handle("pool"), intervals());
  pool_->init();
  std::atomic<bool> modifying{true};
  std::thread modifier([&] {
    for (int i = 0; i < 200; ++i) {
      auto request = boost::make_shared<vlx::pool_priv>();
      request->set_pool_cluster_consistent(static_cast<std::uint8_t>(i % 2));
      vlx_error_t err{};
      EXPECT_EQ(pool_->modify_object(request, err), 0u);
    }
    modifying.store(false);
  });
  while (modifying.load()) pool_->update_data_cache(false);
  modifier.join();
  pool_->update_data_cache(false);
  // The last request is i = 199, which is odd, so the flag must end as 1.
  EXPECT_EQ(pool_->get_cached_data()->get_pool_cluster_consistent(), 1);
  EXPECT_EQ(pool_->get_cached_data()->get_is_master(), 1);
}

}  // namespace
