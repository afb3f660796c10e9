// The in-process OS-storage API over the test platform's objects: every
// operation answers what the C function of its name answers for the same
// arguments, value and record, with truth values as 0 or 1.
#include <string>
#include <type_traits>
#include <vector>

#include "os_test_support.h"
#include "vlx_mgmt_mzl/os_storage/production_mzl_os_api.h"

namespace mzl_os_test {
namespace {

// Every pure operation has its line: the class can be made.
static_assert(std::is_base_of_v<vlx::mzl_os_api, vlx::production_mzl_os_api> &&
              !std::is_abstract_v<vlx::production_mzl_os_api> &&
              std::is_final_v<vlx::production_mzl_os_api>);

// Builds a world with one object of each kind and opens a handle to each. The API object and the C
// functions work on the same started library, so a test can pass one handle to both sides and
// compare value and error record.
class production_api : public os_storage {
 protected:
  void SetUp() override {
    os_storage::SetUp();
    object_script& d = full_disk("/dev/sda");
    // Makes the disk's serial number unavailable, so the getters and presence tests also meet a
    // field that its kind has but this object lacks.
    d.item(4).available = false;  // a field without value on the disk
    world().add(mzl_os::KIND_POOL, "vg0").item(0).text = "vg0";
    // Tied to the pool, so the walk over extents used by a pool has something to return when its
    // parent is pool_.
    object_script& x = world().add(mzl_os::KIND_EXTENT, "/dev/sda1", "vg0", "used_by_pool");
    x.item(0).text = "sda1";
    // Read back below as the extent's storage_allocated_from, so it must stay in step with the 3
    // expected there.
    x.item(7).number = 3;
    x.item(9).paths = {"/dev/disk/by-id/sda1"};
    world().add(mzl_os::KIND_POOL_VOLUME, "/dev/vg0/lv0", "vg0", "from_pool").item(0).text = "lv0";
    world().add(mzl_os::KIND_RAID, "/dev/md0").item(7).number = 5;
    object_script& fs = world().add(mzl_os::KIND_FILE_SYSTEM, "fs", "/dev/sda1", "from_extent");
    fs.item(0).text = "root";
    fs.item(3).paths = {"/"};
    world().set_cluster().item(0).text = "c1";
    // Starts the library through the API under test instead of the fixture's start(). The C
    // functions used from here on rely on this call.
    api_.init(access_code(), nullptr);
    disk_ = open(mzl_os::KIND_DISK, "/dev/sda");
    extent_ = open(mzl_os::KIND_EXTENT, "/dev/sda1");
    pool_ = open(mzl_os::KIND_POOL, "vg0");
    volume_ = open(mzl_os::KIND_POOL_VOLUME, "/dev/vg0/lv0");
    raid_ = open(mzl_os::KIND_RAID, "/dev/md0");
    // Needs the extent handle opened above as its parent.
    EXPECT_EQ(mzl_os_file_system_create_handle_from_extent(extent_, &fs_, nullptr), 0u);
    EXPECT_EQ(mzl_os_create_cluster_handle(&cluster_, nullptr), 0u);
  }
  void TearDown() override {
    // Handles are destroyed before the library is stopped. The null check skips the closing null
    // of all() and any handle that could not be made.
    for (void* h : all())
      if (h) destroy(h);
    api_.fini();
    // The base stops the library a second time, which is harmless because stopping a stopped
    // library is also how each test begins.
    os_storage::TearDown();
  }
  // The closing null makes each loop over this list try a null handle as well, next to handles of
  // the right and the wrong kinds.
  std::vector<void*> all() const { return {disk_, extent_, pool_, volume_, raid_, fs_, cluster_, nullptr}; }

  vlx::production_mzl_os_api api_;
  void *disk_ = nullptr, *extent_ = nullptr, *pool_ = nullptr, *volume_ = nullptr, *raid_ = nullptr,
       *fs_ = nullptr, *cluster_ = nullptr;
};

// Lets texts be compared by content and not by address. It also keeps null away from the
// std::string constructor, which must not be given one, and makes it differ from an empty text.
std::string str(const char* s) { return s ? s : "(null)"; }

// A getter and its presence test, on every kind of handle (and null).
#define FIELD_PAIR(name, T)                                                              \
  for (void* h : all()) {                                                                \
    SCOPED_TRACE(#name);                                                                 \
    vlx_error a{}, c{};                                                                  \
    EXPECT_EQ(T(api_.name(h, &a)), T(mzl_os_##name(h, &c)));                             \
    EXPECT_TRUE(same_record(a, c)) << a.message << " / " << c.message;                   \
    uint8_t ha = api_.has_##name(h, &a), hc = mzl_os_has_##name(h, &c);                   \
    EXPECT_EQ(ha, hc);                                                                   \
    EXPECT_LE(ha, 1);                                                                    \
    EXPECT_TRUE(same_record(a, c)) << a.message << " / " << c.message;                   \
    present += ha;                                                                       \
  }

TEST_F(production_api, EveryGetterAndPresenceTestAnswersAsItsFunction) {
  // Each FIELD_PAIR adds its presence answers from the API side. Without this count the test would
  // also pass if both sides found no field at all.
  int present = 0;
  FIELD_PAIR(allocated_from_uid, str)
  FIELD_PAIR(cluster_name, str)
  FIELD_PAIR(device_major, uint64_t)
  FIELD_PAIR(device_minor, uint64_t)
  FIELD_PAIR(device_name, str)
  FIELD_PAIR(device_path, str)
  FIELD_PAIR(file_system_flags, uint64_t)
  FIELD_PAIR(file_system_label, str)
  FIELD_PAIR(file_system_type, uint64_t)
  FIELD_PAIR(ip_address, str)
  FIELD_PAIR(is_nbm, uint64_t)
  FIELD_PAIR(model, str)
  FIELD_PAIR(persistent_uid, str)
  FIELD_PAIR(physical_extent_count, uint64_t)
  FIELD_PAIR(physical_extent_size_bytes, uint64_t)
  FIELD_PAIR(raid_status, uint64_t)
  FIELD_PAIR(raid_type, uint64_t)
  FIELD_PAIR(scsi_device_type, str)
  FIELD_PAIR(sector_count, uint64_t)
  FIELD_PAIR(sector_size_bytes, uint64_t)
  FIELD_PAIR(serial_number, str)
  FIELD_PAIR(size_bytes, uint64_t)
  FIELD_PAIR(storage_allocated_from, uint64_t)
  FIELD_PAIR(storage_used_by, uint64_t)
  FIELD_PAIR(stripe_size_bytes, uint64_t)
  FIELD_PAIR(transport_type, str)
  FIELD_PAIR(used_bytes, uint64_t)
  FIELD_PAIR(vendor, str)
  // What the fixture scripted: 13 disk fields, two of the extent, one of
  // each other kind.
  EXPECT_EQ(present, 20);
  vlx_error e{};
  // Fixed values from the fixture, because the pairs above only show that both sides agree, not
  // that what they agree on is right.
  EXPECT_STREQ(api_.device_name(disk_, &e), "/dev/sda-name");
  EXPECT_EQ(api_.raid_type(raid_, &e), 5u);
  EXPECT_EQ(api_.storage_allocated_from(extent_, &e), 3u);
}

// Both sides of a call that makes a handle: the same status, and handles
// over the same object (or both locations untouched).
template <typename A, typename C>
void same_made(A api_call, C c_call) {
  // Both outputs start at this address, so a refused call can be told from one that wrote null.
  int sentinel = 0;
  void* ha = &sentinel;
  void* hc = &sentinel;
  vlx_error a{}, c{};
  // Each side gets its own output and record, so neither can hide what the other wrote or failed
  // to write.
  vlx_error_code_t ra = api_call(&ha, &a), rc = c_call(&hc, &c);
  EXPECT_EQ(ra, rc);
  EXPECT_TRUE(same_record(a, c)) << a.message << " / " << c.message;
  // Compares whether the outputs were written, not what they hold: the handles of two successful
  // calls differ by design.
  EXPECT_EQ(ha == &sentinel, hc == &sentinel);
  if (ha != &sentinel && hc != &sentinel) {
    // Two calls have to make two handles. If both sides returned the same one, the two destroys
    // below would free it twice.
    EXPECT_NE(ha, hc);
    // Although the handles differ, they must stand for the same object, which is checked by
    // comparison and by name.
    EXPECT_EQ(mzl_os_compare_container(ha, hc), 0);
    EXPECT_STREQ(mzl_os_device_name(ha, nullptr), mzl_os_device_name(hc, nullptr));
    mzl_os_destroy(&ha, nullptr);
    mzl_os_destroy(&hc, nullptr);
  }
}

TEST_F(production_api, CreatesAnswerAsTheirFunctions) {
  auto& api = api_;
  // The first path belongs to a disk, so only the disk create can succeed with it, and the pool,
  // RAID and volume creates meet a path of another kind. The second path belongs to nothing.
  for (const char* path : {"/dev/sda", "/dev/none"}) {
    SCOPED_TRACE(path);
    same_made([&](void** o, vlx_error* e) { return api.disk_create_handle_by_path(o, e, path); },
              [&](void** o, vlx_error* e) { return mzl_os_disk_create_handle_by_path(o, e, path); });
    same_made([&](void** o, vlx_error* e) { return api.pool_create_handle_by_path(o, e, path); },
              [&](void** o, vlx_error* e) { return mzl_os_pool_create_handle_by_path(o, e, path); });
    same_made([&](void** o, vlx_error* e) { return api.raid_create_handle_by_path(o, e, path); },
              [&](void** o, vlx_error* e) { return mzl_os_raid_create_handle_by_path(o, e, path); });
    same_made([&](void** o, vlx_error* e) { return api.pool_volume_create_handle_by_path(o, e, path); },
              [&](void** o, vlx_error* e) { return mzl_os_pool_volume_create_handle_by_path(o, e, path); });
  }
  same_made([&](void** o, vlx_error* e) { return api.extent_create_handle_by_path(o, nullptr, e, "/dev/sda1"); },
            [&](void** o, vlx_error* e) { return mzl_os_extent_create_handle_by_path(o, nullptr, e, "/dev/sda1"); });
  // The pool exists but has no volume "x", so this compares how the two sides report a failed
  // lookup by name.
  same_made([&](void** o, vlx_error* e) { return api.pool_volume_create_handle_by_name(o, e, "vg0", "x"); },
            [&](void** o, vlx_error* e) { return mzl_os_pool_volume_create_handle_by_name(o, e, "vg0", "x"); });
  same_made([&](void** o, vlx_error* e) { return api.create_cluster_handle(o, e); },
            [&](void** o, vlx_error* e) { return mzl_os_create_cluster_handle(o, e); });
  // Each handle serves as the source for each call, so a copy succeeds only for its own kind. For
  // the disk copy that is disk_ alone; the other handles and null must be refused alike on both
  // sides.
  for (void* src : all()) {
    same_made([&](void** o, vlx_error* e) { return api.disk_create_by_copy(src, o, e); },
              [&](void** o, vlx_error* e) { return mzl_os_disk_create_by_copy(src, o, e); });
    same_made([&](void** o, vlx_error* e) { return api.extent_create_by_copy(src, o, e); },
              [&](void** o, vlx_error* e) { return mzl_os_extent_create_by_copy(src, o, e); });
    same_made([&](void** o, vlx_error* e) { return api.pool_volume_create_by_copy(src, o, e); },
              [&](void** o, vlx_error* e) { return mzl_os_pool_volume_create_by_copy(src, o, e); });
    same_made([&](void** o, vlx_error* e) { return api.raid_create_by_copy(src, o, e); },
              [&](void** o, vlx_error* e) { return mzl_os_raid_create_by_copy(src, o, e); });
    same_made([&](void** o, vlx_error* e) { return api.file_system_create_handle_from_extent(src, o, e); },
              [&](void** o, vlx_error* e) { return mzl_os_file_system_create_handle_from_extent(src, o, e); });
    same_made([&](void** o, vlx_error* e) { return api.file_system_create_handle_from_pool_volume(src, o, e); },
              [&](void** o, vlx_error* e) {
                return mzl_os_file_system_create_handle_from_pool_volume(src, o, e);
              });
  }
}

// A whole walk on both sides: the same answers step by step.
template <typename A, typename C>
void same_walk(A api_step, C c_step) {
  // Each side walks with its own cursor. The callers pass 1 to free the previous handle, so a
  // shared cursor would let one side free what the other still holds.
  void* ca = nullptr;
  void* cc = nullptr;
  // The bound ends the loop even if a walk never does. The fixture has one object of each kind, so
  // a full walk takes two steps: one that returns the object and one that returns 0.
  for (int i = 0; i < 4; ++i) {
    vlx_error a{}, c{};
    uint8_t ma = api_step(&ca, &a), mc = c_step(&cc, &c);
    EXPECT_EQ(ma, mc);
    EXPECT_LE(ma, 1);
    EXPECT_TRUE(same_record(a, c));
    // Also holds on the last step, where both cursors have to become null together.
    EXPECT_EQ(ca == nullptr, cc == nullptr);
    if (ca && cc) {
      EXPECT_STREQ(mzl_os_device_name(ca, nullptr), mzl_os_device_name(cc, nullptr));
    }
    if (!ma) break;
  }
  // After a complete walk both cursors are null and nothing happens here. A handle is left only
  // when the bound was reached or the two sides disagreed.
  if (ca) mzl_os_destroy(&ca, nullptr);
  if (cc) mzl_os_destroy(&cc, nullptr);
}

TEST_F(production_api, CursorsAnswerAsTheirFunctions) {
  auto& api = api_;
  same_walk([&](void** c, vlx_error* e) { return api.disk_iterate(c, 1, e); },
            [&](void** c, vlx_error* e) { return mzl_os_disk_iterate(c, 1, e); });
  same_walk([&](void** c, vlx_error* e) { return api.pool_iterate(c, 1, e); },
            [&](void** c, vlx_error* e) { return mzl_os_pool_iterate(c, 1, e); });
  same_walk([&](void** c, vlx_error* e) { return api.raid_iterate(c, 1, e); },
            [&](void** c, vlx_error* e) { return mzl_os_raid_iterate(c, 1, e); });
  // Each relation is walked from each handle. Only a parent of the right class can start a walk:
  // pool_ leads to sda1 and lv0, while the other handles and null compare the refusals.
  for (void* parent : all()) {
    same_walk([&](void** c, vlx_error* e) { return api.extent_iterate_used_by_pool(parent, c, 1, e); },
              [&](void** c, vlx_error* e) { return mzl_os_extent_iterate_used_by_pool(parent, c, 1, e); });
    same_walk([&](void** c, vlx_error* e) { return api.extent_iterate_used_by_raid(parent, c, 1, e); },
              [&](void** c, vlx_error* e) { return mzl_os_extent_iterate_used_by_raid(parent, c, 1, e); });
    same_walk([&](void** c, vlx_error* e) { return api.extent_iterate_allocated_from_raid(parent, c, 1, e); },
              [&](void** c, vlx_error* e) {
                return mzl_os_extent_iterate_allocated_from_raid(parent, c, 1, e);
              });
    same_walk([&](void** c, vlx_error* e) { return api.extent_iterate_allocated_from_disk(parent, c, 1, e); },
              [&](void** c, vlx_error* e) {
                return mzl_os_extent_iterate_allocated_from_disk(parent, c, 1, e);
              });
    same_walk([&](void** c, vlx_error* e) { return api.pool_volume_iterate_from_pool(parent, c, 1, e); },
              [&](void** c, vlx_error* e) { return mzl_os_pool_volume_iterate_from_pool(parent, c, 1, e); });
  }
}

TEST_F(production_api, HandleOperationsTestsComparisonsAndOptionsAnswerAsTheirFunctions) {
  for (void* h : all()) {
    vlx_error a{}, c{};
    const char** pa = nullptr;
    const char** pc = nullptr;
    // Both counts start at 9, so a side that writes its count on a refusal, or fails to write it
    // on success, no longer matches the other.
    uint16_t na = 9, nc = 9;
    EXPECT_EQ(api_.persistent_paths(h, &pa, &na, &a), mzl_os_persistent_paths(h, &pc, &nc, &c));
    // Addresses can be compared here because both calls use the same handle, and whichever runs
    // second is answered from the list the first one fetched.
    EXPECT_EQ(pa, pc);
    EXPECT_EQ(na, nc);
    EXPECT_TRUE(same_record(a, c));
    EXPECT_EQ(api_.file_system_mount_points(h, &pa, &na, &a), mzl_os_file_system_mount_points(h, &pc, &nc, &c));
    EXPECT_EQ(pa, pc);
    EXPECT_EQ(na, nc);
    EXPECT_TRUE(same_record(a, c));
    // Comes after the pointer checks, since clearing drops the lists those pointers refer to. The
    // second of the two clears finds an already empty cache and must give the same answer.
    EXPECT_EQ(api_.clear_cache(h, &a), mzl_os_clear_cache(h, &c));
    EXPECT_TRUE(same_record(a, c));
    // Covers every ordered pair of the eight entries, among them a handle with itself, handles of
    // different kinds, and null on either side or both.
    for (void* other : all()) {
      EXPECT_EQ(api_.compare_disk(h, other), mzl_os_compare_disk(h, other));
      EXPECT_EQ(api_.compare_extent(h, other), mzl_os_compare_extent(h, other));
      EXPECT_EQ(api_.compare_pool(h, other), mzl_os_compare_pool(h, other));
      EXPECT_EQ(api_.compare_pool_volume(h, other), mzl_os_compare_pool_volume(h, other));
      EXPECT_EQ(api_.compare_raid(h, other), mzl_os_compare_raid(h, other));
    }
  }
  // One registered key for each kind that has such a test, and one that nothing has. Each path is
  // given to all five tests, so most answers are 0.
  for (const char* path : {"/dev/sda", "/dev/sda1", "vg0", "/dev/vg0/lv0", "/dev/md0", "/nothing"}) {
    // Starts both records with the same leftovers, so a side that clears or fills its record while
    // the other leaves it alone is noticed.
    vlx_error a = dirty_record(), c = dirty_record();
    EXPECT_EQ(api_.is_disk(path, &a), mzl_os_is_disk(path, &c));
    EXPECT_EQ(api_.is_extent(path, &a), mzl_os_is_extent(path, &c));
    EXPECT_EQ(api_.is_pool(path, &a), mzl_os_is_pool(path, &c));
    EXPECT_EQ(api_.is_pool_volume(path, &a), mzl_os_is_pool_volume(path, &c));
    EXPECT_EQ(api_.is_raid(path, &a), mzl_os_is_raid(path, &c));
    EXPECT_TRUE(same_record(a, c));
  }
  // The record is optional: without one the answer must still be 1.
  EXPECT_EQ(api_.is_disk("/dev/sda", nullptr), 1);
  vlx_error a = dirty_record(), c = dirty_record();
  EXPECT_EQ(api_.is_host_cluster_master(&a), mzl_os_is_host_cluster_master(&c));
  EXPECT_TRUE(same_record(a, c));
  // Pairs each C function that takes only a record with the member function of the same meaning,
  // so that one loop can call both.
  const struct {
    const char* what;
    vlx_error_code_t (*c_fn)(vlx_error*);
    vlx_error_code_t (vlx::production_mzl_os_api::*api_fn)(vlx_error*);
  } plain[] = {
      {"fs recache", mzl_os_file_system_set_immediate_recache, &vlx::production_mzl_os_api::file_system_set_immediate_recache},
      {"pool recache", mzl_os_pool_set_immediate_recache, &vlx::production_mzl_os_api::pool_set_immediate_recache},
      {"volume recache", mzl_os_pool_volume_set_immediate_recache,
       &vlx::production_mzl_os_api::pool_volume_set_immediate_recache},
  };
  for (const auto& o : plain) {
    // The parentheses around the member access are required, because a call binds tighter than the
    // .* operator.
    EXPECT_EQ((api_.*o.api_fn)(&a), o.c_fn(&c)) << o.what;
    EXPECT_TRUE(same_record(a, c));
  }
  // Both sides set the same option of the same library to the same value, so it does not matter
  // which of the two calls runs first.
  EXPECT_EQ(api_.file_system_set_cache_file_enabled(1, &a), mzl_os_file_system_set_cache_file_enabled(1, &c));
  EXPECT_EQ(api_.pool_set_cache_file_enabled(1, &a), mzl_os_pool_set_cache_file_enabled(1, &c));
  EXPECT_EQ(api_.pool_volume_set_cache_file_enabled(0, &a), mzl_os_pool_volume_set_cache_file_enabled(0, &c));
  EXPECT_EQ(api_.set_blkid_async_enabled(0, &a), mzl_os_set_blkid_async_enabled(0, &c));
  EXPECT_EQ(api_.set_lvm_async_enabled(0, &a), mzl_os_set_lvm_async_enabled(0, &c));
  EXPECT_EQ(api_.pool_set_recache_interval_seconds(9, &a), mzl_os_pool_set_recache_interval_seconds(9, &c));
  EXPECT_EQ(api_.pool_volume_set_recache_interval_seconds(9, &a),
            mzl_os_pool_volume_set_recache_interval_seconds(9, &c));
  EXPECT_EQ(api_.file_system_set_recache_interval_seconds(9, &a),
            mzl_os_file_system_set_recache_interval_seconds(9, &c));
  // Checked once after the whole run of setters, so it compares the records as the last calls left
  // them.
  EXPECT_TRUE(same_record(a, c));
}

TEST_F(production_api, DestroyAnswersAsItsFunction) {
  void* a = nullptr;
  void* c = nullptr;
  vlx_error ea{}, ec{};
  // Both locations hold null, so this compares the refusals before any handle exists.
  EXPECT_EQ(api_.destroy(&a, &ea), mzl_os_destroy(&c, &ec));
  EXPECT_TRUE(same_record(ea, ec));
  // Two handles to the same object are needed, because a destroy uses up its handle and each side
  // must have one of its own.
  a = open(mzl_os::KIND_RAID, "/dev/md0");
  c = open(mzl_os::KIND_RAID, "/dev/md0");
  EXPECT_EQ(api_.destroy(&a, &ea), 0u);
  EXPECT_EQ(mzl_os_destroy(&c, &ec), 0u);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(c, nullptr);
  int sentinel = 0;
  void* copy = &sentinel;
  // Even a valid disk handle gets 18 here, and the output keeps the sentinel, so a caller must not
  // expect a copy from this operation.
  EXPECT_EQ(api_.deep_copy_handle(disk_, &copy), 18u);
  EXPECT_EQ(copy, static_cast<void*>(&sentinel));
}

}  // namespace
}  // namespace mzl_os_test
