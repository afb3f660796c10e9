// The library on this hypervisor, through its exported functions: what the
// OS-storage product's start does, the platform's answers, the message
// table, and the stop that frees every built kind's tables.
#include <string>
#include <vector>

#include "os_test_support.h"
#include "vlx_mgmt_mzl/os_storage/handle_base.h"
#include "vlx_mgmt_mzl/os_storage/object_handles.h"
#include "vlx_mgmt_mzl/os_storage/platform.h"
#include "vlx_mgmt_mzl/os_storage/production_mzl_os_api.h"

namespace mzl_os_test {
namespace {

using hypervisor = os_storage;

// The product's start: init, the two asynchronous-cache options, the three
// recache intervals, over the exported functions or the in-process API.
struct start_answers {
  // One answer for each call, in call order. product_start does not stop at a refusal, so all
  // seven are filled on every run.
  vlx_error_code_t init, init_again, blkid, lvm, pool_interval, volume_interval, fs_interval;
};

// The sequence is a template so that the same calls run once over the exported functions and once
// over the API object. Both must offer the same names and argument order.
template <typename Api>
start_answers product_start(Api& api) {
  vlx_error e{};
  start_answers a{};
  a.init = api.init(access_code(), &e);
  // A start on a running library answers 0 without taking the new access argument, which is why
  // even the wrong one succeeds here.
  a.init_again = api.init(wrong_access(), &e);
  a.blkid = api.set_blkid_async_enabled(1, &e);
  a.lvm = api.set_lvm_async_enabled(1, &e);
  a.pool_interval = api.pool_set_recache_interval_seconds(300, &e);
  a.volume_interval = api.pool_volume_set_recache_interval_seconds(300, &e);
  a.fs_interval = api.file_system_set_recache_interval_seconds(300, &e);
  return a;
}

// The exported functions under the API's names.
struct c_functions {
  // The members only forward and hold no state. They give the exported functions the shape that
  // product_start expects.
  vlx_error_code_t init(void* a, vlx_error* e) { return mzl_os_init(a, e); }
  vlx_error_code_t set_blkid_async_enabled(uint8_t v, vlx_error* e) {
    return mzl_os_set_blkid_async_enabled(v, e);
  }
  vlx_error_code_t set_lvm_async_enabled(uint8_t v, vlx_error* e) {
    return mzl_os_set_lvm_async_enabled(v, e);
  }
  vlx_error_code_t pool_set_recache_interval_seconds(uint32_t s, vlx_error* e) {
    return mzl_os_pool_set_recache_interval_seconds(s, e);
  }
  vlx_error_code_t pool_volume_set_recache_interval_seconds(uint32_t s, vlx_error* e) {
    return mzl_os_pool_volume_set_recache_interval_seconds(s, e);
  }
  vlx_error_code_t file_system_set_recache_interval_seconds(uint32_t s, vlx_error* e) {
    return mzl_os_file_system_set_recache_interval_seconds(s, e);
  }
};

// The pool and volume intervals are accepted, while both asynchronous options and the file-system
// interval are refused with 15. A product start on this platform has to live with those three
// refusals.
void expect_start_answers(const start_answers& a) {
  EXPECT_EQ(a.init, 0u);
  EXPECT_EQ(a.init_again, 0u);
  EXPECT_EQ(a.blkid, 15u);
  EXPECT_EQ(a.lvm, 15u);
  EXPECT_EQ(a.pool_interval, 0u);
  EXPECT_EQ(a.volume_interval, 0u);
  EXPECT_EQ(a.fs_interval, 15u);
}

TEST_F(hypervisor, TheProductsStartAnswersAsOnThisHypervisor) {
  c_functions c;
  expect_start_answers(product_start(c));
  // The second init kept the first access argument: private names show.
  EXPECT_STREQ(mzl_os_sdk_get_field_name(3), "device_major");
  // The three kinds the options name have their tables, the others not.
  EXPECT_TRUE(mzl_os::file_system_layout.tables->built);
  EXPECT_TRUE(mzl_os::pool_layout.tables->built);
  EXPECT_TRUE(mzl_os::pool_volume_layout.tables->built);
  EXPECT_FALSE(mzl_os::disk_layout.tables->built);
  // The filled record shows that the exported function replaces the whole message and does not
  // merely set a code.
  vlx_error e = dirty_record();
  EXPECT_EQ(mzl_os_file_system_set_recache_interval_seconds(1, &e), 15u);
  EXPECT_STREQ(e.message, "Not supported on current OS.");
}

TEST_F(hypervisor, TheSameStartThroughTheInProcessApi) {
  vlx::production_mzl_os_api api;
  expect_start_answers(product_start(api));
  EXPECT_EQ(api.get_api_type(), 0);
  api.fini();
  api.fini();  // the second stop finds the library stopped
  // Stopping drops the access argument, so the private field name is hidden again behind "internal
  // data".
  EXPECT_STREQ(mzl_os_sdk_get_field_name(3), "internal data");
}

// The exported iterators return 0 and clear the record, so a caller can tell the end of the list
// from an error. The platform's own iterators, tested further down, leave the record alone.
TEST_F(hypervisor, EveryIteratorEndsAtOnceWithANullCursor) {
  start();
  using iterate = uint8_t (*)(void**, uint8_t, vlx_error*);
  for (iterate it : {mzl_os_disk_iterate, mzl_os_pool_iterate, mzl_os_raid_iterate}) {
    void* cursor = nullptr;
    vlx_error e = dirty_record();
    EXPECT_EQ(it(&cursor, 1, &e), 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(e.code, 0u);
  }
}

TEST_F(hypervisor, EveryCreateIsRefusedAndLeavesTheLocation) {
  start();
  // The address of a local serves as a non-null mark. If a create wrote null to the location on
  // refusal, the comparison would show it.
  int sentinel = 0;
  void* const before = &sentinel;
  const struct {
    const char* what;
    // The creates differ in their parameters, so captureless lambdas, which convert to plain
    // function pointers, bring them to one signature. The extent create also takes a second
    // pointer, passed as null here.
    vlx_error_code_t (*call)(void** out, vlx_error* err);
  } creates[] = {
      {"disk", [](void** o, vlx_error* e) { return mzl_os_disk_create_handle_by_path(o, e, "/dev/sda"); }},
      {"pool", [](void** o, vlx_error* e) { return mzl_os_pool_create_handle_by_path(o, e, "vg0"); }},
      {"pool volume",
       [](void** o, vlx_error* e) { return mzl_os_pool_volume_create_handle_by_path(o, e, "/dev/vg0/a"); }},
      {"raid", [](void** o, vlx_error* e) { return mzl_os_raid_create_handle_by_path(o, e, "/dev/md0"); }},
      {"extent",
       [](void** o, vlx_error* e) { return mzl_os_extent_create_handle_by_path(o, nullptr, e, "/dev/sda1"); }},
      {"pool volume by name",
       [](void** o, vlx_error* e) { return mzl_os_pool_volume_create_handle_by_name(o, e, "vg0", "a"); }},
      {"cluster", [](void** o, vlx_error* e) { return mzl_os_create_cluster_handle(o, e); }},
  };
  for (const auto& c : creates) {
    SCOPED_TRACE(c.what);
    // Location and record are set up afresh for each create, so one call's effect cannot pass for
    // another's.
    void* out = before;
    vlx_error e = dirty_record();
    EXPECT_EQ(c.call(&out, &e), 15u);
    EXPECT_EQ(out, before);
    EXPECT_EQ(e.code, 15u);
    EXPECT_STREQ(e.message, "Not supported on current OS.");
  }
}

TEST_F(hypervisor, TheClusterMasterQuestionIsFalseWithAClearedRecord) {
  start();
  vlx_error e = dirty_record();
  EXPECT_EQ(mzl_os_is_host_cluster_master(&e), 0);
  vlx_error zero{};
  // The comparison covers all bytes of the record, so old message text left behind a terminator
  // would be noticed too.
  EXPECT_EQ(memcmp(&e, &zero, sizeof e), 0);
  EXPECT_EQ(mzl_os_is_host_cluster_master(nullptr), 0);
}

// The library's range holds two codes. 30000 is known and has an empty text, while 30002 lies past
// the end and gives null, so callers have to tell the two apart. A code combined with a nonzero
// second part is not looked up as the plain one.
TEST_F(hypervisor, TheLibrarysTwoMessages) {
  start();
  EXPECT_STREQ(mzl_os_get_error_message(30001), "Cache of system data (LVM, blkid, etc) is not ready");
  EXPECT_STREQ(mzl_os_get_error_message(30000), "");
  EXPECT_EQ(mzl_os_get_error_message(30002), nullptr);
  EXPECT_EQ(mzl_os_get_error_message(vlx_make_error_code(30001, 1)), nullptr);
  // Registered with the error layer, so records read them too.
  vlx_error e{};
  EXPECT_EQ(set_error(30001, &e), 30001u);
  EXPECT_STREQ(e.message, "Cache of system data (LVM, blkid, etc) is not ready");
}

// The order in which built kinds' tables are freed, seen from markers
// registered between the kinds' first uses.
std::vector<std::string> g_seen;
// The registration takes a plain function without an argument, so the markers record what they see
// in a global list, which the test clears before use.
void marker_after_pool() {
  g_seen.push_back(std::string("after pool: pool ") + (mzl_os::pool_layout.tables->built ? "built" : "freed") +
                   ", file_system " + (mzl_os::file_system_layout.tables->built ? "built" : "freed"));
}
void marker_after_file_system() {
  g_seen.push_back(std::string("after file_system: file_system ") +
                   (mzl_os::file_system_layout.tables->built ? "built" : "freed"));
}

// The destroy list here is: free pool, first marker, free file_system, second marker. The first
// marker therefore finds the pool freed and the file_system still built, and the second finds both
// gone, though it reports just the file_system.
TEST_F(hypervisor, StopFreesEachBuiltKindOnceInFirstUseOrder) {
  start();
  g_seen.clear();
  vlx_error e{};
  EXPECT_EQ(mzl_os_pool_set_immediate_recache(&e), 0u);
  mzl_os::handle_base::register_destroy_function(marker_after_pool);
  // The call is refused, yet it builds the file-system tables and puts their release on the list,
  // after the first marker.
  EXPECT_EQ(mzl_os_file_system_set_immediate_recache(&e), 15u);
  mzl_os::handle_base::register_destroy_function(marker_after_file_system);
  EXPECT_EQ(mzl_os_pool_set_immediate_recache(&e), 0u);  // built already: no second entry
  mzl_os_fini();
  EXPECT_EQ(g_seen, (std::vector<std::string>{"after pool: pool freed, file_system built",
                                               "after file_system: file_system freed"}));
  // The tables are gone: a field check answers 20 until a kind's call builds them again.
  EXPECT_EQ(mzl_os_pool_validate_field(reinterpret_cast<void*>(&e), 5, &e), 20u);
  EXPECT_STREQ(e.message, "The object does not support this interface method.");
  mzl_os_fini();
  // The stop emptied the list, so a second stop runs neither marker again.
  EXPECT_EQ(g_seen.size(), 2u);
}

TEST_F(hypervisor, AStartWhosePlatformFailsLeavesTheLibraryStoppedAndTheNextOneStartsIt) {
  // The script makes the first platform start fail with 13, and the library hands that code on.
  world().fail_init(1, 13);
  vlx_error e{};
  EXPECT_EQ(mzl_os_init(access_code(), &e), 13u);
  EXPECT_EQ(e.code, 13u);
  EXPECT_STREQ(e.message, "Initialization failed.");
  EXPECT_STREQ(mzl_os_sdk_get_field_name(3), "internal data");  // no access stored
  EXPECT_EQ(mzl_os_init(access_code(), &e), 0u);
  // Two platform starts were counted: the failed one left the library stopped, so the second init
  // went to the platform again instead of answering as if already running.
  EXPECT_EQ(world().init_calls(), 2);
  EXPECT_STREQ(mzl_os_sdk_get_field_name(3), "device_major");
}

// The test does not call start(), so these questions are answered on a library that it has not
// started.
TEST_F(hypervisor, ThePlatformAnswersNothingForAnyPath) {
  for (const char* path : {"/dev/sda", "", "vg0", "/dev/md0", "/dev/vg0/lv0"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(mzl_os::disk_handle_platform::mzl_is_disk(path));
    EXPECT_FALSE(mzl_os::extent_handle_platform::mzl_os_is_extent(path));
    EXPECT_FALSE(mzl_os::pool_handle_platform::is_pool(path));
    EXPECT_FALSE(mzl_os::pool_volume_handle_platform::is_pool_volume(path));
    EXPECT_FALSE(mzl_os::raid_handle_platform::is_raid(path));
    vlx_error e = dirty_record();
    // The answers are joined with a bitwise or, which evaluates all five calls. A logical or would
    // stop at the first one that answered yes.
    EXPECT_EQ(mzl_os_is_disk(path, &e) | mzl_os_is_extent(path, &e) | mzl_os_is_pool(path, &e) |
                  mzl_os_is_pool_volume(path, &e) | mzl_os_is_raid(path, &e),
              0);
    // None of the five touches the record, so a caller cannot learn from it why a path was
    // refused.
    EXPECT_TRUE(same_record(e, dirty_record()));
  }
}

// The address of a local is cast to each platform type to serve as a cursor that can be compared.
// It does not point to such an object and must not be used as one.
TEST_F(hypervisor, ThePlatformsIteratorsLeaveCursorAndRecord) {
  int a = 0;
  vlx_error e = dirty_record();
  auto* d = reinterpret_cast<mzl_os::disk_handle_platform*>(&a);
  auto* x = reinterpret_cast<mzl_os::extent_handle_platform*>(&a);
  auto* p = reinterpret_cast<mzl_os::pool_handle_platform*>(&a);
  auto* v = reinterpret_cast<mzl_os::pool_volume_handle_platform*>(&a);
  auto* r = reinterpret_cast<mzl_os::raid_handle_platform*>(&a);
  EXPECT_FALSE(mzl_os::disk_handle_platform::iterate(&d, 0, &e));
  EXPECT_FALSE(mzl_os::pool_handle_platform::iterate(&p, 0, &e));
  EXPECT_FALSE(mzl_os::raid_handle_platform::iterate(&r, 0, &e));
  EXPECT_FALSE(mzl_os::extent_handle_platform::iterate_used_by_raid(&x, r, 0, &e));
  EXPECT_FALSE(mzl_os::extent_handle_platform::iterate_allocated_from_raid(&x, r, 0, &e));
  EXPECT_FALSE(mzl_os::extent_handle_platform::iterate_allocated_from_disk(&x, d, 0, &e));
  EXPECT_FALSE(mzl_os::extent_handle_platform::iterate_used_by_pool(&x, p, 0, &e));
  EXPECT_FALSE(mzl_os::pool_volume_handle_platform::iterate_from_pool(&v, p, 0, &e));
  void* all[] = {d, x, p, v, r};
  // All five cursors went in by address and must still hold the starting value, in contrast to an
  // iterator that ends its list by storing null.
  for (void* c : all) EXPECT_EQ(c, static_cast<void*>(&a));
  EXPECT_TRUE(same_record(e, dirty_record()));
}

TEST_F(hypervisor, ThePlatformsCreatesAndOptions) {
  int a = 0;
  auto* d = reinterpret_cast<mzl_os::disk_handle_platform*>(&a);
  auto* c = reinterpret_cast<mzl_os::cluster_handle_platform*>(&a);
  auto* v = reinterpret_cast<mzl_os::pool_volume_handle_platform*>(&a);
  vlx_error e{};
  EXPECT_EQ(mzl_os::disk_handle_platform::create_from_path(&d, &e, "/dev/sda"), 15u);
  EXPECT_EQ(mzl_os::disk_handle_platform::create_from_copy(&d, d, &e), 15u);
  EXPECT_EQ(mzl_os::cluster_handle_platform::create(&c, &e), 15u);
  EXPECT_EQ(mzl_os::pool_volume_handle_platform::create_from_name(&v, &e, "vg0", "lv0"), 15u);
  // The three locations still hold the starting address, so a refused create does not write its
  // output at this level either.
  EXPECT_EQ(static_cast<void*>(d), static_cast<void*>(&a));
  EXPECT_EQ(static_cast<void*>(c), static_cast<void*>(&a));
  EXPECT_EQ(static_cast<void*>(v), static_cast<void*>(&a));
  // The answers are collected while the table is initialised, in the order written, and the loop
  // merely compares them. Settings for pools and volumes are accepted with 0, while the
  // file-system settings and both asynchronous options give 15.
  const struct {
    const char* what;
    vlx_error_code_t answer;
    vlx_error_code_t want;
  } options[] = {
      {"pool interval", mzl_os::pool_handle_platform::set_recache_interval_seconds(5, &e), 0},
      {"pool recache", mzl_os::pool_handle_platform::set_immediate_recache(&e), 0},
      {"pool cache file", mzl_os::pool_handle_platform::set_cache_file_enabled(1, &e), 0},
      {"volume interval", mzl_os::pool_volume_handle_platform::set_recache_interval_seconds(5, &e), 0},
      {"volume recache", mzl_os::pool_volume_handle_platform::set_immediate_recache(&e), 0},
      {"volume cache file", mzl_os::pool_volume_handle_platform::set_cache_file_enabled(1, &e), 0},
      {"lvm async", mzl_os::pool_handle_platform::set_lvm_async_enabled(1, &e), 15},
      {"fs interval", mzl_os::file_system_handle_platform::set_recache_interval_seconds(5, &e), 15},
      {"fs recache", mzl_os::file_system_handle_platform::set_immediate_recache(&e), 15},
      {"fs cache file", mzl_os::file_system_handle_platform::set_cache_file_enabled(1, &e), 15},
      {"blkid async", mzl_os::file_system_handle_platform::set_blkid_async_enabled(1, &e), 15},
  };
  for (const auto& o : options) EXPECT_EQ(o.answer, o.want) << o.what;
}

// The exit functions take no argument either, so each one adds a letter to this list, and the
// order of the letters is the order of the calls.
std::vector<char> g_exit_calls;
void exit_f() { g_exit_calls.push_back('f'); }
void exit_g() { g_exit_calls.push_back('g'); }

TEST_F(hypervisor, ThePlatformExitRunsItsListOnceInOrder) {
  g_exit_calls.clear();
  // An exit with nothing registered does nothing. After the two registrations, the first exit runs
  // f and then g and empties the list, so the second exit adds no letters.
  mzl_os::sms_library::exit();
  EXPECT_TRUE(g_exit_calls.empty());
  mzl_os::sms_library::register_destroy_function(exit_f);
  mzl_os::sms_library::register_destroy_function(exit_g);
  mzl_os::sms_library::exit();
  mzl_os::sms_library::exit();
  EXPECT_EQ(g_exit_calls, (std::vector<char>{'f', 'g'}));
}

// An exception must not leave through the exported C function. It is turned into code 11, with the
// exception's text added after the standard message. An empty text adds nothing, not even the
// separating space.
TEST_F(hypervisor, TheClusterCreateTurnsAnExceptionIntoError11) {
  start();
  const struct {
    const char* text;
    const char* message;
  } cases[] = {{"cluster tool crashed", "Internal failure. cluster tool crashed"},
               {"", "Internal failure."}};
  for (const auto& c : cases) {
    world().throw_in_cluster_create(true, c.text);
    void* out = nullptr;
    vlx_error e{};
    EXPECT_EQ(mzl_os_create_cluster_handle(&out, &e), 11u);
    EXPECT_STREQ(e.message, c.message);
    // The exception comes before a handle exists, so the caller's location stays null and there is
    // nothing to release.
    EXPECT_EQ(out, nullptr);
  }
}

}  // namespace
}  // namespace mzl_os_test
