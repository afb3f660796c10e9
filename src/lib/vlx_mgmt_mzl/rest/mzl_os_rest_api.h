// The OS-storage API in simulator mode: disks, extents, RAID sets, pools,
// pool volumes, file systems and the cluster as documents of the REST model
// server under /mzl_os. The accessors come from the attribute table
// (mzl_os_rest_fields.tsv); the iterators follow the server's relation
// lists.
#pragma once

#include <memory>

#include <json/value.h>

#include "vlx_http/conn_endpoint.h"
#include "vlx_http/http_client.h"
#include "vlx_mgmt_mzl/mzl_os_api.h"
#include "vlx_mgmt_mzl/rest/rest_strategy.h"

namespace vlx {

// Implements the part of the OS-storage interface that can be generated or shared: life cycle,
// field accessors, handle comparison and handle copy. The walks and lookups are left to the
// derived class, which hands its strategy up through the constructor and then works with the same
// client and strategy as the accessors.
class mzl_os_rest_gen_api : public mzl_os_api {
 public:
  // The strategy is taken by value as a shared pointer, so a caller may keep its own reference or
  // give one strategy to several API objects.
  mzl_os_rest_gen_api(const std::shared_ptr<conn_endpoint>& endpoint,
                      std::shared_ptr<rest_strategy> strategy);
  ~mzl_os_rest_gen_api() override;

  void update_starting() override;
  int get_api_type() override;
  // One GET of /mzl_os; a missing resource (85) is 90014.
  vlx_error_code_t init(void* access, vlx_error_t* err) override;
  void fini() override;
  // Takes the address of the caller's handle, as the create calls do, not the handle itself.
  vlx_error_code_t destroy(void** handle, vlx_error_t* err) override;

  // The result is a reference to a value owned elsewhere, not a copy. A caller that needs it for
  // longer must copy it before the handle or its document goes away.
  const Json::Value& value_from_field(void* handle, const char* key, Json::ValueType expected,
                                      vlx_error_t* err);

// Each row of the included table becomes two declarations. A row named size with type uint64_t,
// for example, gives has_size, returning uint8_t, and size, returning uint64_t. The reader and
// mask columns are not used in this expansion. Because both declarations carry override, a row
// whose name or type does not match a virtual function of the base stops the build. The macro must
// be defined before the include, and is removed after it so that another user of the table can
// define its own.
#define VLX_OS_REST_FIELD(name, type, reader, mask)                  \
  uint8_t has_##name(void* handle, vlx_error_t* err) override; \
  type name(void* handle, vlx_error_t* err) override;
#include "vlx_mgmt_mzl/rest/mzl_os_rest_fields.inc"
#undef VLX_OS_REST_FIELD

  // These return an ordering as an int and have no error record, so a comparison has no way to
  // report a failure. The comparison the REST APIs share, compare_uuids, goes by uuid text; such
  // an order says nothing about size, name or path.
  int compare_disk(void* a, void* b) override;
  int compare_extent(void* a, void* b) override;
  int compare_pool(void* a, void* b) override;
  int compare_pool_volume(void* a, void* b) override;
  int compare_raid(void* a, void* b) override;
  // The new handle comes back through the second pointer, and the code is the only direct result.
  // Pools have a comparison above but no copy here.
  vlx_error_code_t disk_create_by_copy(void* source, void** handle, vlx_error_t* err) override;
  vlx_error_code_t extent_create_by_copy(void* source, void** handle, vlx_error_t* err) override;
  vlx_error_code_t pool_volume_create_by_copy(void* source, void** handle,
                                              vlx_error_t* err) override;
  vlx_error_code_t raid_create_by_copy(void* source, void** handle, vlx_error_t* err) override;

  // Both return a reference to the member, valid only while this object lives. Copy the shared
  // pointer to keep the client or strategy longer.
  const std::shared_ptr<http_client>& client() const { return client_; }
  const std::shared_ptr<rest_strategy>& strategy() const { return strategy_; }

 protected:
  // Declared before strategy_, so it is constructed first and, unless a destructor body resets it
  // earlier, released last. Keep the order if the strategy ever comes to depend on the client at
  // teardown.
  std::shared_ptr<http_client> client_;
  std::shared_ptr<rest_strategy> strategy_;
};

// Adds navigation to the generated accessors: walks over collections, lookups by path or name, and
// the walks from a parent to its extents or volumes. A handle obtained here is then read through
// the inherited accessors and given back through the inherited destroy.
class mzl_os_rest_api : public mzl_os_rest_gen_api {
 public:
  // A plain strategy of its own: no cache, no bulk read.
  explicit mzl_os_rest_api(const std::shared_ptr<conn_endpoint>& endpoint);
  ~mzl_os_rest_api() override;

  vlx_error_code_t persistent_paths(void* handle, const char*** paths, uint16_t* count,
                                    vlx_error_t* err) override;
  vlx_error_code_t clear_cache(void* handle, vlx_error_t* err) override;
  vlx_error_code_t create_cluster_handle(void** handle, vlx_error_t* err) override;
  int32_t is_host_cluster_master(vlx_error_t* err) override;
  // One call makes one step, and the cursor is passed by address so that the call can replace the
  // handle in it. The result is a flag and not an error code, so after a zero only err can tell
  // the end of the walk from a failure.
  uint8_t disk_iterate(void** cursor, uint8_t free_previous, vlx_error_t* err) override;
  vlx_error_code_t disk_create_handle_by_path(void** handle, vlx_error_t* err,
                                              const char* path) override;
  uint8_t is_disk(const char* path, vlx_error_t* err) override;
  // The four extent walks have the same signature and differ in the parent they expect and the
  // relation they follow. A RAID set has two of them: the extents it is built on and those
  // allocated out of it, so passing the right parent to the wrong walk still compiles.
  uint8_t extent_iterate_used_by_raid(void* parent, void** cursor, uint8_t free_previous,
                                      vlx_error_t* err) override;
  uint8_t extent_iterate_allocated_from_raid(void* parent, void** cursor, uint8_t free_previous,
                                             vlx_error_t* err) override;
  uint8_t extent_iterate_allocated_from_disk(void* parent, void** cursor, uint8_t free_previous,
                                             vlx_error_t* err) override;
  uint8_t extent_iterate_used_by_pool(void* parent, void** cursor, uint8_t free_previous,
                                      vlx_error_t* err) override;
  // Unlike the other lookups by path, this one has a second output, platform, between the handle
  // and the error record. The path stays last.
  vlx_error_code_t extent_create_handle_by_path(void** handle, void** platform, vlx_error_t* err,
                                                const char* path) override;
  uint8_t is_extent(const char* path, vlx_error_t* err) override;
  // A file system is reached only from the extent or pool volume that holds it; this class
  // declares no walk and no lookup by path for file systems.
  vlx_error_code_t file_system_create_handle_from_extent(void* source, void** handle,
                                                         vlx_error_t* err) override;
  vlx_error_code_t file_system_create_handle_from_pool_volume(void* source, void** handle,
                                                              vlx_error_t* err) override;
  // The recache, cache file and async setters take no handle, so they concern the whole API object
  // and not one file system, pool or volume.
  vlx_error_code_t file_system_set_recache_interval_seconds(uint32_t seconds,
                                                            vlx_error_t* err) override;
  vlx_error_code_t file_system_set_immediate_recache(vlx_error_t* err) override;
  vlx_error_code_t file_system_mount_points(void* handle, const char*** mount_points,
                                            uint16_t* count, vlx_error_t* err) override;
  vlx_error_code_t file_system_set_cache_file_enabled(uint8_t enabled, vlx_error_t* err) override;
  vlx_error_code_t set_blkid_async_enabled(uint8_t enabled, vlx_error_t* err) override;
  uint8_t pool_iterate(void** cursor, uint8_t free_previous, vlx_error_t* err) override;
  vlx_error_code_t pool_create_handle_by_path(void** handle, vlx_error_t* err,
                                              const char* path) override;
  uint8_t is_pool(const char* path, vlx_error_t* err) override;
  vlx_error_code_t pool_set_recache_interval_seconds(uint32_t seconds, vlx_error_t* err) override;
  vlx_error_code_t pool_set_immediate_recache(vlx_error_t* err) override;
  vlx_error_code_t pool_set_cache_file_enabled(uint8_t enabled, vlx_error_t* err) override;
  vlx_error_code_t set_lvm_async_enabled(uint8_t enabled, vlx_error_t* err) override;
  // Volumes are walked one pool at a time. To visit all of them, run pool_iterate outside and this
  // inside, with a separate cursor for each level.
  uint8_t pool_volume_iterate_from_pool(void* parent, void** cursor, uint8_t free_previous,
                                        vlx_error_t* err) override;
  vlx_error_code_t pool_volume_create_handle_by_path(void** handle, vlx_error_t* err,
                                                     const char* path) override;
  // The first text is the volume's "device_name"; the second is not used.
  vlx_error_code_t pool_volume_create_handle_by_name(void** handle, vlx_error_t* err,
                                                     const char* pool_name,
                                                     const char* volume_name) override;
  uint8_t is_pool_volume(const char* path, vlx_error_t* err) override;
  vlx_error_code_t pool_volume_set_recache_interval_seconds(uint32_t seconds,
                                                            vlx_error_t* err) override;
  vlx_error_code_t pool_volume_set_immediate_recache(vlx_error_t* err) override;
  vlx_error_code_t pool_volume_set_cache_file_enabled(uint8_t enabled,
                                                      vlx_error_t* err) override;
  uint8_t raid_iterate(void** cursor, uint8_t free_previous, vlx_error_t* err) override;
  vlx_error_code_t raid_create_handle_by_path(void** handle, vlx_error_t* err,
                                              const char* path) override;
  uint8_t is_raid(const char* path, vlx_error_t* err) override;

  // Not slots of the OS-storage API; reached through this class only.
  vlx_error_code_t open(void* handle, vlx_error_t* err);
  vlx_error_code_t close(void* handle, vlx_error_t* err);
  uint8_t is_handle_open(void* handle, vlx_error_t* err);

  // The first pool volume, in the server's order, whose member holds exactly
  // value; none: 85 and no handle.
  vlx_error_code_t pool_volume_create_handle_by_field(void** handle, vlx_error_t* err,
                                                      const char* member, const char* value);

 private:
  // Common body for extent walks: the extra list argument names the relation to follow, which is
  // what separates one public walk from another.
  uint8_t extents_of(void* parent, void** cursor, uint8_t free_previous, const char* list,
                     vlx_error_t* err);
};

}  // namespace vlx
