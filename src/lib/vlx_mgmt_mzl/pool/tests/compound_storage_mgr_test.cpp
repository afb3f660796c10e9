// The compound pool, pool-volume and RAID managers over the OS-storage
// sub-managers (real, over the scripted OS-storage API) and small scripted
// sub-managers of the other products: one compound object per uuid, the
// merge by product, the appliance's volume sizes, each product's library
// handle, removal, and changes passed on between refreshes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "os_manager_test_support.h"
#include "vlx_mgmt_mzl/generated/mzl_os_attributes.h"
#include "vlx_mgmt_mzl/pool/mzl_pool_hnd.h"
#include "vlx_mgmt_mzl/pool_volume/mzl_pool_volume_hnd.h"
#include "vlx_mgmt_mzl/raid/mzl_raid_hnd.h"

namespace {

namespace oa = vlx::object_attributes;
using os_handle_test::same_record;
using os_manager_test::uuids_of;
using vlx::managed_object_type;
using vlx::sdk_product_type;
using events = std::vector<std::string>;

// Another product's view of one object: a fixed record and a library handle
// of its own.
template <class P>
class record_hnd : public vlx::hnd_base {
 public:
  record_hnd(const std::string& uuid, managed_object_type::enumeration type,
             boost::shared_ptr<P> record, void* backing)
      : hnd_base(boost::make_shared<const std::string>(uuid), type),
        record_(std::move(record)),
        backing_(backing) {}
  void init() override {}
  // Does nothing, as the record is fixed when the handle is made: a refresh can neither replace it
  // nor report a change.
  void update_data_cache(bool) override {}
  vlx::mobj_bucket_ptr get_generic_cached_data() override { return record_; }
  bool rescan_required() const override { return false; }
  void* get_backing_handle() const override { return backing_; }

 private:
  boost::shared_ptr<P> record_;
  void* backing_;
};

// Another product's manager of the kind: the test puts its objects in.
class product_mgr : public vlx::mobj_mgr_base {
 public:
  product_mgr(sdk_product_type::enumeration product, managed_object_type::enumeration type)
      : mobj_mgr_base(boost::make_shared<handle_test::interval_settings>()),
        product_(product),
        type_(type) {}
  managed_object_type::enumeration get_mobj_type() override { return type_; }
  sdk_product_type::enumeration get_sdk_type() override { return product_; }
  // P has to be the record type that goes with type_, such as pool_priv for POOL, as the two are
  // not checked against each other here. Leaving out the backing pointer gives an object without a
  // library handle.
  template <class P>
  void report(const std::string& uuid, boost::shared_ptr<P> record, void* backing = nullptr) {
    boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
    add_new_handle(boost::make_shared<record_hnd<P>>(uuid, type_, std::move(record), backing));
  }

 private:
  sdk_product_type::enumeration product_;
  managed_object_type::enumeration type_;
};

class compound_storage_mgr_test : public os_manager_test::manager_fixture {
 protected:
  // The references to the managers go before the world that handed them out, so the fixture keeps
  // none of them alive when the world is reset.
  void release_handles() override {
    pools_.reset();
    volumes_.reset();
    raids_.reset();
    world_.reset();
  }

  // Gives a case managers that hold nothing from the case before. The old world is released first
  // because make_unique would otherwise build the new one while the old still exists. The scripted
  // API and the host manager are passed in, not rebuilt, so a case that needs OS-storage pools
  // scripts its own list.
  void new_world() {
    release_handles();
    world_ = std::make_unique<os_manager_test::os_storage_world>(os_, hosts_, true);
    pools_ = world_->pools();
    volumes_ = world_->volumes();
    raids_ = world_->raids();
    announced_ = std::make_unique<os_manager_test::availability_log>();
    // Only the pool manager is watched, so volume and RAID events do not show up in this log.
    announced_->watch(*pools_);
  }
  // The OS-storage pools, each with its scripted fields.
  void os_pools(const std::vector<std::string>& uids) {
    std::vector<std::string> objects;
    for (const auto& uid : uids) {
      // Uid "A" becomes the object "pool-A" with device name "vg-A" and 100 extents of 4096 bytes.
      // A later call replaces the list that is iterated: after {"A", "B"}, a call with {"B"} makes
      // the next walk miss pool A.
      const std::string o = "pool-" + uid;
      object(o, uid);
      os_->field_text(o, "device_name", "vg-" + uid);
      os_->field_number(o, "physical_extent_size_bytes", 4096);
      os_->field_number(o, "physical_extent_count", 100);
      objects.push_back(o);
    }
    os_->iterates("pool_iterate", "", objects);
  }
  // Null when the manager holds no handle for the uuid, and also when the handle is of another
  // class.
  boost::shared_ptr<vlx::pool_hnd> pool(const std::string& uuid) {
    return boost::dynamic_pointer_cast<vlx::pool_hnd>(pools_->get_mobj_handle(uuid));
  }
  // Another product's sub-manager, registered with the compound manager.
  template <class M>
  boost::shared_ptr<product_mgr> product(M& compound, sdk_product_type::enumeration p) {
    // The type comes from the compound manager, so the sub-manager's objects are of the kind it
    // merges. A product has to be registered before the refresh that is meant to see it.
    auto mgr = boost::make_shared<product_mgr>(p, compound.get_mobj_type());
    compound.register_sub_mgr(mgr);
    return mgr;
  }

  std::unique_ptr<os_manager_test::os_storage_world> world_;
  boost::shared_ptr<vlx::pool_mgr> pools_;
  boost::shared_ptr<vlx::pool_volume_mgr> volumes_;
  boost::shared_ptr<vlx::raid_mgr> raids_;
  std::unique_ptr<os_manager_test::availability_log> announced_;
};

// Each case starts from a new data manager with the OS-storage
// sub-managers registered, as the product plug-in leaves it.
TEST_F(compound_storage_mgr_test, one_object_per_uuid_merged_from_the_products_that_report_it) {
  struct case_t {
    const char* name;
    std::function<void()> run;
  };
  // The cases capture this and not the managers, so they read pools_, volumes_ and raids_ when
  // run, after new_world has set them.
  const std::vector<case_t> cases = {
      {"no sub-managers",
       [this] {
         // Built apart from the world, these managers have no sub-managers registered, and their
         // refreshes must cope with that.
         vlx::pool_mgr bare(intervals());
         vlx::raid_mgr bare_raids(intervals());
         vlx::pool_volume_mgr bare_volumes(hosts_, intervals());
         bare.init();
         bare.update_cache(true);
         bare_raids.update_cache(true);
         bare_volumes.update_cache(true);
         EXPECT_TRUE(uuids_of(bare).empty());
         EXPECT_TRUE(uuids_of(bare_raids).empty());
         EXPECT_TRUE(uuids_of(bare_volumes).empty());
         EXPECT_EQ(static_cast<unsigned>(bare.get_sdk_type()), 0u);
         // With no sub-manager to refuse, removing an unknown uuid gives true; the removal case
         // expects false for "Z", where an OS-storage sub-manager is registered.
         EXPECT_TRUE(bare.remove_handle("A"));
         EXPECT_TRUE(bare_volumes.remove_handle("A"));
         EXPECT_FALSE(bare.get_sub_mgr(sdk_product_type::MZL_OS));
         EXPECT_FALSE(bare_volumes.get_volume_uuid("A"));
         std::map<std::string, std::string> values{{"uuid", "n"}, {"pool", "p"}, {"name", "n"}};
         // With no sub-manager to take the new volume, the call must pass quietly and leave no
         // object behind.
         bare_volumes.create_from_sdk_handle(nullptr, values);
         EXPECT_TRUE(uuids_of(bare_volumes).empty());
       }},
      {"OS-storage pools A and B",
       [this] {
         os_pools({"A", "B"});
         // Announced only once its merged record is there.
         std::vector<bool> had_record;
         pools_->register_mobj_availability(
             [this, &had_record](boost::shared_ptr<vlx::hnd_identity> h, bool up) {
               if (up) had_record.push_back(static_cast<bool>(pools_->get_cached_data(*h->get_uuid())));
             });
         pools_->update_cache(false);
         EXPECT_EQ(announced_->take(), (events{"+A", "+B"}));
         EXPECT_EQ(had_record, (std::vector<bool>{true, true}));
         EXPECT_EQ(static_cast<unsigned>(pools_->get_sdk_type()), 32u);
         auto os_mgr = world_->os_pools();
         for (const char* uuid : {"A", "B"}) {
           SCOPED_TRACE(uuid);
           auto h = pool(uuid);
           ASSERT_TRUE(h);
           EXPECT_EQ(*h->get_settable_field_precedence(),
                     (std::list<sdk_product_type::enumeration>{sdk_product_type::MZL_OS}));
           auto merged = pools_->get_cached_private_data(uuid);
           auto own = os_mgr->get_cached_private_data(uuid);
           ASSERT_TRUE(merged && own);
           // The merged record equals the sub-manager's but must be a separate object, or merging
           // another product's fields into it would alter the sub-manager's own data.
           EXPECT_NE(merged, own) << "a record of its own";
           EXPECT_TRUE(same_record(*merged, *own));
           EXPECT_EQ(*merged->get_device_name(), std::string("vg-") + uuid);
           EXPECT_EQ(pools_->get_cached_data(uuid), merged);
           EXPECT_EQ(pools_->get_generic_cached_data(uuid), merged);
           EXPECT_EQ(pools_->get_generic_cached_private_data(uuid), merged);
         }
         EXPECT_FALSE(pools_->get_cached_data("C"));
       }},
      {"a dropped pool and its return",
       [this] {
         os_pools({"A", "B"});
         pools_->update_cache(false);
         // Discards the arrivals of A and B, so the next take shows only what happens from here
         // on.
         announced_->take();
         // Holding the old object keeps its address in use, so the later comparison cannot match
         // by chance a new object placed at the same address.
         auto first = pool("A");
         os_pools({"B"});
         pools_->update_cache(true);
         // A second refresh with the same list must add no event: the log holds a single "-A" for
         // the two.
         pools_->update_cache(true);
         EXPECT_EQ(announced_->take(), (events{"-A"}));
         EXPECT_FALSE(pools_->get_mobj_handle("A"));
         os_pools({"A", "B"});
         pools_->update_cache(true);
         EXPECT_EQ(announced_->take(), (events{"+A"}));
         ASSERT_TRUE(pool("A"));
         EXPECT_NE(pool("A"), first) << "a new compound object";
       }},
      {"the lowest product first",
       [this] {
         os_pools({"A"});
         auto device = product(*pools_, sdk_product_type::MZL);
         auto own = boost::make_shared<vlx::pool_priv>();
         // Only the name is set in this record, so the merge has to take the extent count, 100,
         // from the OS-storage record, while the name from this one wins over "vg-A".
         own->set_device_name(text("from the device product"));
         device->report("A", own);
         pools_->update_cache(false);
         auto merged = pools_->get_cached_private_data("A");
         ASSERT_TRUE(merged);
         EXPECT_EQ(*merged->get_device_name(), "from the device product");
         EXPECT_EQ(merged->get_physical_extent_count(), 100u) << "from the OS-storage product";
         EXPECT_EQ(*merged->get_uuid(), "A");
         // The sub-managers' product values are combined: 32 for OS-storage alone, as in the
         // earlier case, and 33 with the device product added.
         EXPECT_EQ(static_cast<unsigned>(pools_->get_sdk_type()), 33u);
         EXPECT_EQ(pools_->get_sub_mgr(sdk_product_type::MZL), device);
       }},
      {"pool-volume sizes",
       [this] {
         os_pools({"A"});
         for (const char* v : {"a", "b"}) {
           object(std::string("vol-") + v, v);
           os_->field_number(std::string("vol-") + v, "size_bytes", 4096);
         }
         os_->iterates("pool_volume_iterate_from_pool", "pool-A", {"vol-a", "vol-b"});
         auto appliance = product(*volumes_, sdk_product_type::MZL_PELK);
         auto device = product(*volumes_, sdk_product_type::MZL);
         auto sized = [](std::uint64_t kb) {
           auto r = boost::make_shared<vlx::pool_volume_priv>();
           r->set_size_bytes(kb);
           return r;
         };
         appliance->report("a", sized(10));
         device->report("d", sized(7));
         // Pools are refreshed before volumes because the OS-storage volumes are iterated from a
         // pool, here pool-A.
         pools_->update_cache(false);
         volumes_->update_cache(false);
         EXPECT_EQ(uuids_of(*volumes_), (std::set<std::string>{"a", "b", "d"}));
         // The appliance's size counts in kilobytes and is scaled in the merge: 10 * 1024 = 10240,
         // which wins over the 4096 that OS-storage gives for the same volume. Volume b comes from
         // OS-storage alone, so its 4096 bytes stay unscaled.
         EXPECT_EQ(volumes_->get_cached_private_data("a")->get_size_bytes(), 10240u);
         EXPECT_EQ(volumes_->get_cached_private_data("b")->get_size_bytes(), 4096u);
         // Volume d still gets a compound object, since its uuid is reported, but its record stays
         // empty: even the size of 7 is absent.
         auto device_only = volumes_->get_cached_private_data("d");
         ASSERT_TRUE(device_only);
         EXPECT_FALSE(device_only->get_all_set_attrs()->any()) << "the device product is not read";
         // The OS-storage fields fill what the appliance left out.
         EXPECT_EQ(*volumes_->get_cached_private_data("a")->get_parent_pool(), "A");
       }},
      {"each product's library handle",
       [this] {
         os_pools({"A"});
         object("raid-R", "R");
         os_->iterates("raid_iterate", "", {"raid-R"});
         object("vol-a", "a");
         os_->iterates("pool_volume_iterate_from_pool", "pool-A", {"vol-a"});
         pools_->update_cache(false);
         raids_->update_cache(false);
         volumes_->update_cache(false);
         auto p = pool("A");
         ASSERT_TRUE(p);
         EXPECT_EQ(os_->object_of(p->get_backing_handle(sdk_product_type::MZL_OS)), "pool-A");
         EXPECT_EQ(p->get_backing_handle(sdk_product_type::MZL), nullptr);
         // Without a product named the answer is null, although the OS-storage sub-handle has a
         // library handle; callers have to say which product they mean.
         EXPECT_EQ(p->get_backing_handle(), nullptr);
         auto r = boost::dynamic_pointer_cast<vlx::raid_hnd>(raids_->get_mobj_handle("R"));
         ASSERT_TRUE(r);
         EXPECT_EQ(os_->object_of(r->get_backing_raid_handle(sdk_product_type::MZL_OS)), "raid-R");
         EXPECT_EQ(r->get_backing_raid_handle(sdk_product_type::MZL), nullptr);
         EXPECT_EQ(r->get_backing_handle(), nullptr) << "even with a sub-handle";
         EXPECT_TRUE(raids_->get_cached_data("R"));
         auto v = boost::dynamic_pointer_cast<vlx::pool_volume_hnd>(volumes_->get_mobj_handle("a"));
         ASSERT_TRUE(v);
         EXPECT_EQ(os_->object_of(v->get_backing_handle(sdk_product_type::MZL_OS)), "vol-a");
         EXPECT_EQ(v->get_backing_handle(sdk_product_type::MZL_PELK), nullptr);
         // The file system made on the volume reaches its OS-storage record.
         v->set_parent_file_system(text("28a"));
         volumes_->update_cache(true);
         EXPECT_EQ(*volumes_->get_cached_private_data("a")->get_parent_file_system(), "28a");
       }},
      {"removal",
       [this] {
         os_pools({"A", "B"});
         pools_->update_cache(false);
         announced_->take();
         EXPECT_TRUE(pools_->remove_handle("A"));
         EXPECT_EQ(announced_->take(), (events{"-A"})) << "within the call";
         EXPECT_FALSE(world_->os_pools()->get_mobj_handle("A"));
         // A uuid no product holds: false, and the refresh still runs.
         world_->os_pools()->remove_handle("B");
         // B was taken straight from the sub-manager, so the compound manager still holds its
         // object until the refresh inside this call drops it.
         EXPECT_FALSE(pools_->remove_handle("Z"));
         // The script still lists both pools, yet no "+A" is expected: the refresh after a removal
         // must not bring A back.
         EXPECT_EQ(announced_->take(), (events{"-B"}));
       }},
      {"a sub-handle change between refreshes",
       [this] {
         os_pools({"A"});
         pools_->update_cache(false);
         auto compound = pool("A");
         ASSERT_TRUE(compound);
         std::vector<std::vector<std::uint16_t>> told;
         // The slot reads the handle, not the manager: the sub-handle's
         // refresh runs here outside any manager's update.
         pools_->register_mobj_changes([&](managed_object_type::enumeration type,
                                           const std::string& uuid, const vlx::attribute_bitset& c,
                                           const vlx::attribute_bitset& r) {
           EXPECT_EQ(type, managed_object_type::POOL);
           EXPECT_EQ(uuid, "A");
           EXPECT_FALSE(r.any());
           told.push_back(handle_test::keys_of(c));
           EXPECT_EQ(*compound->get_cached_data()->get_device_name(), "vg-A")
               << "told first, merged after";
         });
         os_->field_text("pool-A", "device_name", "vg-new");
         // Refreshing the sub-handle itself stands for a change that arrives between manager
         // updates. It has to reach the compound's listeners once and renew the merged record,
         // with no update_cache call on the compound manager.
         world_->os_pools()->get_mobj_handle("A")->update_data_cache(true);
         ASSERT_EQ(told.size(), 1u);
         // Searched for instead of compared as a whole, so other changed keys may come along with
         // the device name.
         EXPECT_NE(std::find(told[0].begin(), told[0].end(), oa::pool_device_name.key),
                   told[0].end());
         EXPECT_EQ(*pools_->get_cached_private_data("A")->get_device_name(), "vg-new");
       }},
  };
  // A failed ASSERT inside a case returns only from that case's lambda, so the remaining cases
  // still run, and the trace tells which one failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    new_world();
    c.run();
  }
}

}  // namespace
