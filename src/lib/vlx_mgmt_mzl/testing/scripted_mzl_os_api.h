// The OS-storage API over the scripted library, the twin of the scripted
// device API: presence tests answer the object's has_ entry (absent: false),
// getters its value entry (absent: 0 or null), setters record the value,
// creators and iterators (the relation walks included) hand out handles of
// the scripted objects, persistent paths and mount points come from the
// object's scripted lists, and every call is logged by its name. One line
// per operation of the interface: the class is final and concrete, so an
// operation added to the interface without its line here does not compile.
//
// Creators without a source handle (by path, by name, the cluster) are
// scripted with parent "": creates("disk_create_handle_by_path", "", "d1").
// A copy is scripted per source object: creates("disk_create_by_copy", "d1",
// "d1") gives a new handle of the same disk.
#pragma once

#include <stdint.h>

#include "vlx_mgmt_mzl/mzl_os_api.h"
#include "vlx_mgmt_mzl/testing/scripted_api_core.h"

namespace vlx_testing {

// Joins the interface the product code calls to the core the test scripts, so one object serves
// both sides. The string each operation passes down is its key for values, failures, creators and
// the log alike; it must equal the operation's name, since a misspelt one still compiles but finds
// nothing scripted. Handles and returned text live in this object, so it has to outlive the code
// that uses them.
class scripted_mzl_os_api final : public vlx::mzl_os_api, public scripted_api_core {
 public:
  // Mount points of a file system object, as file_system_mount_points hands
  // them out.
  void mount_points(const std::string& object, std::vector<std::string> list) {
    // The key must stay the same literal that file_system_mount_points passes to answer_list, or
    // the operation would hand out an empty list. Scripting an object again rebuilds its array, so
    // an array handed out earlier must no longer be read.
    lists(object, "file_system_mount_points", std::move(list));
  }

  // A fixed answer that bypasses the core: it cannot be scripted or made to fail, and it leaves no
  // log entry.
  int get_api_type() override { return 0; }
  // With no handle the core works on object "", so a failing start is scripted as fail("", "init",
  // code). The access argument is ignored.
  vlx_error_code_t init(void* /*access*/, vlx_error_t* err) override { return answer_status("init", nullptr, err); }
  // Neither logged nor tied to the handles: scripts, log and handle accounting stay readable after
  // it, and calls("fini") stays 0.
  void fini() override {}
  // The caller's pointer is nulled on the first destroy even when a failure is injected for
  // "destroy", so a caller must not retry on error. A repeated or unknown pointer answers 1 and
  // leaves the caller's pointer as it was. fail_all does not reach this entry.
  vlx_error_code_t destroy(void** handle, vlx_error_t* err) override { return answer_destroy(handle, err); }
  // The array and its strings belong to the core, so the caller must not free them. An object
  // without scripted paths gives a null array and count 0, with success.
  vlx_error_code_t persistent_paths(void* handle, const char*** paths, uint16_t* count, vlx_error_t* err) override { return answer_paths(handle, paths, count, err); }
  // Presence is a value of its own under the has_ name, so it can disagree with the getter on
  // purpose: set_text alone leaves this at 0 while device_path already answers the text.
  uint8_t has_device_path(void* handle, vlx_error_t* err) override { return answer_has("has_device_path", handle, err); }
  // The pointer stays readable for the life of this object, even after the text is scripted anew,
  // because the core keeps every text it was given. A value scripted as a number answers null
  // here.
  const char* device_path(void* handle, vlx_error_t* err) override { return answer_value<const char*>("device_path", handle, err); }
  // Changes no scripted value; a test sees the call in the log and simulates changed data by
  // setting new values itself.
  vlx_error_code_t clear_cache(void* handle, vlx_error_t* err) override { return answer_status("clear_cache", handle, err); }
  vlx_error_code_t create_cluster_handle(void** handle, vlx_error_t* err) override { return answer_create("create_cluster_handle", nullptr, handle, err); }
  // A failure also answers 0, so the error record alone tells it from a scripted 0. For example,
  // set_number("", "is_host_cluster_master", 1) makes this return 1 until a failure is injected.
  int32_t is_host_cluster_master(vlx_error_t* err) override { return answer_value<int32_t>("is_host_cluster_master", nullptr, err); }
  uint8_t has_cluster_name(void* handle, vlx_error_t* err) override { return answer_has("has_cluster_name", handle, err); }
  const char* cluster_name(void* handle, vlx_error_t* err) override { return answer_value<const char*>("cluster_name", handle, err); }
  uint8_t has_sector_count(void* handle, vlx_error_t* err) override { return answer_has("has_sector_count", handle, err); }
  uint64_t sector_count(void* handle, vlx_error_t* err) override { return answer_value<uint64_t>("sector_count", handle, err); }
  uint8_t has_sector_size_bytes(void* handle, vlx_error_t* err) override { return answer_has("has_sector_size_bytes", handle, err); }
  // The scripted 64-bit number is narrowed to 32 bits: 4096 comes back as 4096, but 4294967296
  // would come back as 0.
  uint32_t sector_size_bytes(void* handle, vlx_error_t* err) override { return answer_value<uint32_t>("sector_size_bytes", handle, err); }
  // The walk starts with a null cursor and makes a new handle at each step. With
  // iterates("disk_iterate", "", {"d1", "d2"}) the calls answer 1 for d1, 1 for d2, then 0 with
  // the cursor nulled. A nonzero free_previous retires the previous handle without a "destroy"
  // entry in the log; with 0 the caller must destroy both handles. An injected failure answers 0
  // but leaves the cursor alone, so its handle is still the caller's.
  uint8_t disk_iterate(void** cursor, uint8_t free_previous, vlx_error_t* err) override { return answer_iterate("disk_iterate", nullptr, cursor, free_previous, err); }
  // The path is not looked at: every path gives a new handle of the one scripted object, until
  // creates() names another. Without a script the answer is 18 and the caller's handle is left
  // untouched.
  vlx_error_code_t disk_create_handle_by_path(void** handle, vlx_error_t* err, const char* /*path*/) override { return answer_create("disk_create_handle_by_path", nullptr, handle, err); }
  // The source must be live. The copy is a separate handle with its own destroy, so either may be
  // destroyed first.
  vlx_error_code_t disk_create_by_copy(void* source, void** handle, vlx_error_t* err) override { return answer_create("disk_create_by_copy", source, handle, err); }
  // One answer for all paths, kept under object "", so a test that needs different answers has to
  // set the value between calls.
  uint8_t is_disk(const char* /*path*/, vlx_error_t* err) override { return answer_value<uint8_t>("is_disk", nullptr, err); }
  // Equality only, not an order: two handles of d1 give 0, while d1 against d2 gives 1 in both
  // directions, so the result cannot drive a sort. The log names the first handle's object;
  // comparisons() keeps both handles. Injected failures do not apply here.
  int compare_disk(void* a, void* b) override { return answer_compare("compare_disk", a, b); }
  uint8_t has_device_major(void* handle, vlx_error_t* err) override { return answer_has("has_device_major", handle, err); }
  // The presence test and the getter are separate calls with separate failures: fail("d1",
  // "device_major", code, 1) leaves has_device_major true while the next read gives 0 and fills
  // the error record.
  uint32_t device_major(void* handle, vlx_error_t* err) override { return answer_value<uint32_t>("device_major", handle, err); }
  uint8_t has_device_minor(void* handle, vlx_error_t* err) override { return answer_has("has_device_minor", handle, err); }
  uint32_t device_minor(void* handle, vlx_error_t* err) override { return answer_value<uint32_t>("device_minor", handle, err); }
  uint8_t has_is_nbm(void* handle, vlx_error_t* err) override { return answer_has("has_is_nbm", handle, err); }
  uint8_t is_nbm(void* handle, vlx_error_t* err) override { return answer_value<uint8_t>("is_nbm", handle, err); }
  // The list is keyed by parent object and entry, so one raid can have different lists here and in
  // extent_iterate_allocated_from_raid. The parent is checked at every step: destroying it during
  // the walk ends the walk with error 1 and records an ownership fault, while the cursor's handle
  // stays live.
  uint8_t extent_iterate_used_by_raid(void* parent, void** cursor, uint8_t free_previous, vlx_error_t* err) override { return answer_iterate("extent_iterate_used_by_raid", parent, cursor, free_previous, err); }
  uint8_t extent_iterate_allocated_from_raid(void* parent, void** cursor, uint8_t free_previous, vlx_error_t* err) override { return answer_iterate("extent_iterate_allocated_from_raid", parent, cursor, free_previous, err); }
  uint8_t extent_iterate_allocated_from_disk(void* parent, void** cursor, uint8_t free_previous, vlx_error_t* err) override { return answer_iterate("extent_iterate_allocated_from_disk", parent, cursor, free_previous, err); }
  uint8_t extent_iterate_used_by_pool(void* parent, void** cursor, uint8_t free_previous, vlx_error_t* err) override { return answer_iterate("extent_iterate_used_by_pool", parent, cursor, free_previous, err); }
  vlx_error_code_t extent_create_by_copy(void* source, void** handle, vlx_error_t* err) override { return answer_create("extent_create_by_copy", source, handle, err); }
  // The platform output is nulled before the creator runs, so it has a defined value even when the
  // call fails; the handle output is written on success only. A null platform pointer is accepted.
  vlx_error_code_t extent_create_handle_by_path(void** handle, void** platform, vlx_error_t* err, const char* /*path*/) override { if (platform) *platform = nullptr; return answer_create("extent_create_handle_by_path", nullptr, handle, err); }
  uint8_t is_extent(const char* /*path*/, vlx_error_t* err) override { return answer_value<uint8_t>("is_extent", nullptr, err); }
  int compare_extent(void* a, void* b) override { return answer_compare("compare_extent", a, b); }
  uint8_t has_allocated_from_uid(void* handle, vlx_error_t* err) override { return answer_has("has_allocated_from_uid", handle, err); }
  const char* allocated_from_uid(void* handle, vlx_error_t* err) override { return answer_value<const char*>("allocated_from_uid", handle, err); }
  uint8_t has_storage_allocated_from(void* handle, vlx_error_t* err) override { return answer_has("has_storage_allocated_from", handle, err); }
  // A value set with set_real is truncated toward zero, so 1.9 reads as 1.
  uint64_t storage_allocated_from(void* handle, vlx_error_t* err) override { return answer_value<uint64_t>("storage_allocated_from", handle, err); }
  uint8_t has_storage_used_by(void* handle, vlx_error_t* err) override { return answer_has("has_storage_used_by", handle, err); }
  uint64_t storage_used_by(void* handle, vlx_error_t* err) override { return answer_value<uint64_t>("storage_used_by", handle, err); }
  // Keyed by the extent's object, apart from the pool volume variant below, so each source needs
  // its own creates(). The new handle does not depend on the extent's handle staying live.
  vlx_error_code_t file_system_create_handle_from_extent(void* source, void** handle, vlx_error_t* err) override { return answer_create("file_system_create_handle_from_extent", source, handle, err); }
  vlx_error_code_t file_system_create_handle_from_pool_volume(void* source, void** handle, vlx_error_t* err) override { return answer_create("file_system_create_handle_from_pool_volume", source, handle, err); }
  // The interval is recorded under object "" and has no effect on later answers. After calls with
  // 30 and then 60, last_set("", "file_system_set_recache_interval_seconds", &v) gives 60; a
  // failed call leaves the earlier value in place.
  vlx_error_code_t file_system_set_recache_interval_seconds(uint32_t seconds, vlx_error_t* err) override { return answer_set("file_system_set_recache_interval_seconds", nullptr, seconds, err); }
  vlx_error_code_t file_system_set_immediate_recache(vlx_error_t* err) override { return answer_status("file_system_set_immediate_recache", nullptr, err); }
  // Shares its key with mount_points() above. The count is 16 bits wide, so a scripted list must
  // not exceed 65535 entries.
  vlx_error_code_t file_system_mount_points(void* handle, const char*** mount_points, uint16_t* count, vlx_error_t* err) override { return answer_list("file_system_mount_points", handle, mount_points, count, err); }
  vlx_error_code_t file_system_set_cache_file_enabled(uint8_t enabled, vlx_error_t* err) override { return answer_set("file_system_set_cache_file_enabled", nullptr, enabled, err); }
  vlx_error_code_t set_blkid_async_enabled(uint8_t enabled, vlx_error_t* err) override { return answer_set("set_blkid_async_enabled", nullptr, enabled, err); }
  uint8_t has_file_system_flags(void* handle, vlx_error_t* err) override { return answer_has("has_file_system_flags", handle, err); }
  uint64_t file_system_flags(void* handle, vlx_error_t* err) override { return answer_value<uint64_t>("file_system_flags", handle, err); }
  uint8_t has_file_system_label(void* handle, vlx_error_t* err) override { return answer_has("has_file_system_label", handle, err); }
  const char* file_system_label(void* handle, vlx_error_t* err) override { return answer_value<const char*>("file_system_label", handle, err); }
  uint8_t has_file_system_type(void* handle, vlx_error_t* err) override { return answer_has("has_file_system_type", handle, err); }
  uint64_t file_system_type(void* handle, vlx_error_t* err) override { return answer_value<uint64_t>("file_system_type", handle, err); }
  uint8_t has_used_bytes(void* handle, vlx_error_t* err) override { return answer_has("has_used_bytes", handle, err); }
  // A used size of 0 and a missing one both read 0 here; has_used_bytes tells them apart, as
  // field_number sets it to 1 even for the value 0.
  uint64_t used_bytes(void* handle, vlx_error_t* err) override { return answer_value<uint64_t>("used_bytes", handle, err); }
  uint8_t has_ip_address(void* handle, vlx_error_t* err) override { return answer_has("has_ip_address", handle, err); }
  // To script a field that is present but null, set has_ip_address to 1 and use set_text_null for
  // this entry.
  const char* ip_address(void* handle, vlx_error_t* err) override { return answer_value<const char*>("ip_address", handle, err); }
  uint8_t has_scsi_device_type(void* handle, vlx_error_t* err) override { return answer_has("has_scsi_device_type", handle, err); }
  const char* scsi_device_type(void* handle, vlx_error_t* err) override { return answer_value<const char*>("scsi_device_type", handle, err); }
  uint8_t has_transport_type(void* handle, vlx_error_t* err) override { return answer_has("has_transport_type", handle, err); }
  const char* transport_type(void* handle, vlx_error_t* err) override { return answer_value<const char*>("transport_type", handle, err); }
  // Handles carry no kind, so this answers for whatever object has the entry scripted, be it a
  // disk or a pool; a test must script just the fields the real kind would have.
  uint8_t has_model(void* handle, vlx_error_t* err) override { return answer_has("has_model", handle, err); }
  const char* model(void* handle, vlx_error_t* err) override { return answer_value<const char*>("model", handle, err); }
  uint8_t has_vendor(void* handle, vlx_error_t* err) override { return answer_has("has_vendor", handle, err); }
  const char* vendor(void* handle, vlx_error_t* err) override { return answer_value<const char*>("vendor", handle, err); }
  uint8_t has_device_name(void* handle, vlx_error_t* err) override { return answer_has("has_device_name", handle, err); }
  const char* device_name(void* handle, vlx_error_t* err) override { return answer_value<const char*>("device_name", handle, err); }
  // After fail_all on the object this answers 0, which looks like an absent field unless the
  // caller checks the error record. A failure injected for this very entry takes precedence over
  // the general one.
  uint8_t has_persistent_uid(void* handle, vlx_error_t* err) override { return answer_has("has_persistent_uid", handle, err); }
  const char* persistent_uid(void* handle, vlx_error_t* err) override { return answer_value<const char*>("persistent_uid", handle, err); }
  uint8_t has_physical_extent_count(void* handle, vlx_error_t* err) override { return answer_has("has_physical_extent_count", handle, err); }
  uint64_t physical_extent_count(void* handle, vlx_error_t* err) override { return answer_value<uint64_t>("physical_extent_count", handle, err); }
  uint8_t has_physical_extent_size_bytes(void* handle, vlx_error_t* err) override { return answer_has("has_physical_extent_size_bytes", handle, err); }
  // Nothing is derived from it: 100 extents of 4194304 bytes do not make size_bytes answer
  // 419430400, so a test must script related figures consistently.
  uint64_t physical_extent_size_bytes(void* handle, vlx_error_t* err) override { return answer_value<uint64_t>("physical_extent_size_bytes", handle, err); }
  uint8_t pool_iterate(void** cursor, uint8_t free_previous, vlx_error_t* err) override { return answer_iterate("pool_iterate", nullptr, cursor, free_previous, err); }
  vlx_error_code_t pool_create_handle_by_path(void** handle, vlx_error_t* err, const char* /*path*/) override { return answer_create("pool_create_handle_by_path", nullptr, handle, err); }
  uint8_t is_pool(const char* /*path*/, vlx_error_t* err) override { return answer_value<uint8_t>("is_pool", nullptr, err); }
  vlx_error_code_t pool_set_recache_interval_seconds(uint32_t seconds, vlx_error_t* err) override { return answer_set("pool_set_recache_interval_seconds", nullptr, seconds, err); }
  vlx_error_code_t pool_set_immediate_recache(vlx_error_t* err) override { return answer_status("pool_set_immediate_recache", nullptr, err); }
  // The flag is stored as the number given, so a test reads back 0 or 1 through last_set with
  // object "".
  vlx_error_code_t pool_set_cache_file_enabled(uint8_t enabled, vlx_error_t* err) override { return answer_set("pool_set_cache_file_enabled", nullptr, enabled, err); }
  vlx_error_code_t set_lvm_async_enabled(uint8_t enabled, vlx_error_t* err) override { return answer_set("set_lvm_async_enabled", nullptr, enabled, err); }
  int compare_pool(void* a, void* b) override { return answer_compare("compare_pool", a, b); }
  // Each walk hands out new handles even for volumes seen before, so callers must match volumes
  // with compare_pool_volume or their fields, not by pointer.
  uint8_t pool_volume_iterate_from_pool(void* parent, void** cursor, uint8_t free_previous, vlx_error_t* err) override { return answer_iterate("pool_volume_iterate_from_pool", parent, cursor, free_previous, err); }
  vlx_error_code_t pool_volume_create_handle_by_path(void** handle, vlx_error_t* err, const char* /*path*/) override { return answer_create("pool_volume_create_handle_by_path", nullptr, handle, err); }
  // Both names are ignored, and the script is separate from that of the by-path creator: a test
  // covering both needs creates() for each entry with parent "".
  vlx_error_code_t pool_volume_create_handle_by_name(void** handle, vlx_error_t* err, const char* /*pool_name*/, const char* /*volume_name*/) override { return answer_create("pool_volume_create_handle_by_name", nullptr, handle, err); }
  vlx_error_code_t pool_volume_create_by_copy(void* source, void** handle, vlx_error_t* err) override { return answer_create("pool_volume_create_by_copy", source, handle, err); }
  uint8_t is_pool_volume(const char* /*path*/, vlx_error_t* err) override { return answer_value<uint8_t>("is_pool_volume", nullptr, err); }
  vlx_error_code_t pool_volume_set_recache_interval_seconds(uint32_t seconds, vlx_error_t* err) override { return answer_set("pool_volume_set_recache_interval_seconds", nullptr, seconds, err); }
  vlx_error_code_t pool_volume_set_immediate_recache(vlx_error_t* err) override { return answer_status("pool_volume_set_immediate_recache", nullptr, err); }
  vlx_error_code_t pool_volume_set_cache_file_enabled(uint8_t enabled, vlx_error_t* err) override { return answer_set("pool_volume_set_cache_file_enabled", nullptr, enabled, err); }
  int compare_pool_volume(void* a, void* b) override { return answer_compare("compare_pool_volume", a, b); }
  uint8_t raid_iterate(void** cursor, uint8_t free_previous, vlx_error_t* err) override { return answer_iterate("raid_iterate", nullptr, cursor, free_previous, err); }
  vlx_error_code_t raid_create_handle_by_path(void** handle, vlx_error_t* err, const char* /*path*/) override { return answer_create("raid_create_handle_by_path", nullptr, handle, err); }
  vlx_error_code_t raid_create_by_copy(void* source, void** handle, vlx_error_t* err) override { return answer_create("raid_create_by_copy", source, handle, err); }
  uint8_t is_raid(const char* /*path*/, vlx_error_t* err) override { return answer_value<uint8_t>("is_raid", nullptr, err); }
  int compare_raid(void* a, void* b) override { return answer_compare("compare_raid", a, b); }
  uint8_t has_raid_status(void* handle, vlx_error_t* err) override { return answer_has("has_raid_status", handle, err); }
  // Returned as scripted, with no check that the number is a known status, so a test can also feed
  // values the caller does not expect.
  uint64_t raid_status(void* handle, vlx_error_t* err) override { return answer_value<uint64_t>("raid_status", handle, err); }
  uint8_t has_raid_type(void* handle, vlx_error_t* err) override { return answer_has("has_raid_type", handle, err); }
  uint64_t raid_type(void* handle, vlx_error_t* err) override { return answer_value<uint64_t>("raid_type", handle, err); }
  uint8_t has_stripe_size_bytes(void* handle, vlx_error_t* err) override { return answer_has("has_stripe_size_bytes", handle, err); }
  uint64_t stripe_size_bytes(void* handle, vlx_error_t* err) override { return answer_value<uint64_t>("stripe_size_bytes", handle, err); }
  uint8_t has_size_bytes(void* handle, vlx_error_t* err) override { return answer_has("has_size_bytes", handle, err); }
  uint64_t size_bytes(void* handle, vlx_error_t* err) override { return answer_value<uint64_t>("size_bytes", handle, err); }
  uint8_t has_serial_number(void* handle, vlx_error_t* err) override { return answer_has("has_serial_number", handle, err); }
  // A null answer may mean an unscripted entry, a scripted null or a failure; the presence test
  // and the error record separate these cases.
  const char* serial_number(void* handle, vlx_error_t* err) override { return answer_value<const char*>("serial_number", handle, err); }
};

}  // namespace vlx_testing
