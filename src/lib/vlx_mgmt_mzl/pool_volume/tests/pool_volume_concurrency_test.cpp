// Volumes made by name (through the compound pool-volume manager, as a
// request thread does) while pool changes force the OS-storage pool-volume
// manager to rescan on another thread: both change the handle map and the
// pools map, and must not race (the ThreadSanitizer build runs this too).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "os_manager_test_support.h"
#include "vlx_mgmt_mzl/pool/mzl_pool_hnd.h"

namespace {

using os_manager_test::uuids_of;

class pool_volume_concurrency : public os_manager_test::manager_fixture {
 protected:
  void release_handles() override { world_.reset(); }
  std::unique_ptr<os_manager_test::os_storage_world> world_;
};

TEST_F(pool_volume_concurrency, volumes_made_by_name_while_pool_changes_force_rescans) {
  constexpr int k_volumes = 40;
  world_ = std::make_unique<os_manager_test::os_storage_world>(os_, hosts_, true);
  auto pools = world_->pools();
  auto compound = world_->volumes();
  auto volumes = world_->os_volumes();
  object("p1", "P1");
  os_->iterates("pool_iterate", "", {"p1"});
  object("va", "a");
  std::vector<std::string> in_pool{"va"};
  os_->iterates("pool_volume_iterate_from_pool", "p1", in_pool);
  pools->update_cache(false);
  auto pool = boost::dynamic_pointer_cast<vlx::mzl_pool_hnd>(
      world_->os_pools()->get_mobj_handle("P1"));
  ASSERT_TRUE(pool);
  pool->set_pool_id(text("vg-one"), nullptr);
  pools->update_cache(true);
  ASSERT_EQ(volumes->get_pool_uuid("vg-one"), "P1");

  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::thread maker([&] {
    start.wait();
    for (int i = 0; i < k_volumes; ++i) {
      const std::string uuid = "n" + std::to_string(i);
      const std::string o = "v" + uuid;
      object(o, uuid);
      // The volume exists in the pool from now on, as after its creation.
      in_pool.push_back(o);
      os_->iterates("pool_volume_iterate_from_pool", "p1", in_pool);
      os_->creates("pool_volume_create_handle_by_name", "", o);
      std::map<std::string, std::string> values{{"uuid", uuid}, {"pool", "vg-one"},
                                                {"name", "lv-" + uuid}};
      compound->create_from_sdk_handle(nullptr, values);
    }
  });
  // Rescans for as long as volumes are being made.
  std::atomic<bool> making{true};
  std::thread rescans([&] {
    start.wait();
    while (making.load()) {
      volumes->pool_changed(vlx::managed_object_type::POOL, "P1", vlx::attribute_bitset(),
                            vlx::attribute_bitset());
    }
  });
  go.set_value();
  maker.join();
  making.store(false);
  rescans.join();

  volumes->update_cache(true);
  compound->refresh_compound_handles();
  std::set<std::string> want{"a"};
  for (int i = 0; i < k_volumes; ++i) want.insert("n" + std::to_string(i));
  EXPECT_EQ(uuids_of(*volumes), want);
  EXPECT_EQ(*volumes->get_volume_uuids("P1"), want);
  EXPECT_EQ(uuids_of(*compound), want);
  for (const auto& uuid : want) {
    auto record = volumes->get_cached_private_data(uuid);
    ASSERT_TRUE(record) << uuid;
    EXPECT_EQ(*record->get_parent_pool(), "P1") << uuid;
  }
}

}  // namespace
