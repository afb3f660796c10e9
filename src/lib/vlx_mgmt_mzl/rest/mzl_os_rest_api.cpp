#include "vlx_mgmt_mzl/rest/mzl_os_rest_api.h"

#include <list>
#include <string>

#include "vlx_mgmt_mzl/rest/mzl_rest_gen_support.h"
#include "vlx_mgmt_mzl/rest/rest_field_check.h"
#include "vlx_mgmt_mzl/rest/rest_handle.h"

namespace vlx {

namespace fc = rest_field_check;
using rest_gen_support::k_internal_failure;

namespace {

const std::string k_base = "/mzl_os";

std::string collection(const char* noun) { return k_base + noun; }

rest_handle* as_handle(void* h) { return static_cast<rest_handle*>(h); }
rest_handle** as_handle_out(void** h) { return reinterpret_cast<rest_handle**>(h); }

constexpr vlx_error_code_t k_invalid_handle = vlx_make_error_code(1, 0);
constexpr vlx_error_code_t k_not_implemented = vlx_make_error_code(18, 0);
constexpr vlx_error_code_t k_not_found = vlx_make_error_code(85, 0);

vlx_error_code_t not_served(vlx_error_t* err) { return set_error(k_not_implemented, err); }

}  // namespace

// ---------------------------------------------------------------- generated part

mzl_os_rest_gen_api::mzl_os_rest_gen_api(const std::shared_ptr<conn_endpoint>& endpoint,
                                         std::shared_ptr<rest_strategy> strategy)
    : client_(rest_gen_support::make_client(endpoint)), strategy_(std::move(strategy)) {}

mzl_os_rest_gen_api::~mzl_os_rest_gen_api() {
  strategy_.reset();
  client_.reset();
}

void mzl_os_rest_gen_api::update_starting() {
  if (strategy_) {
    strategy_->update_starting();
  }
}

int mzl_os_rest_gen_api::get_api_type() { return 1; }

vlx_error_code_t mzl_os_rest_gen_api::init(void*, vlx_error_t* err) {
  if (!strategy_) {
    return set_error(k_internal_failure, err);
  }
  rest_strategy::json_ptr document;
  const vlx_error_code_t rc = strategy_->http_get_json(client_, k_base, document, err);
  if (rc == k_not_found) {
    return set_error(vlx_make_error_code(90014, 0), err);
  }
  return rc;
}

void mzl_os_rest_gen_api::fini() {}

vlx_error_code_t mzl_os_rest_gen_api::destroy(void** handle, vlx_error_t* err) {
  if (!strategy_) {
    return set_error(k_internal_failure, err);
  }
  return strategy_->destroy_rest_handle(client_, handle, err);
}

const Json::Value& mzl_os_rest_gen_api::value_from_field(void* handle, const char* key,
                                                         Json::ValueType expected,
                                                         vlx_error_t* err) {
  if (!strategy_) {
    set_error(k_internal_failure, err);
    return Json::Value::nullSingleton();
  }
  return fc::value_from_field(*strategy_, client_, handle, key, expected, err);
}

#define VLX_OS_REST_FIELD(name, type, reader, mask)                                            \
  uint8_t mzl_os_rest_gen_api::has_##name(void* handle, vlx_error_t* err) {                    \
    if (!strategy_) {                                                                          \
      set_error(k_internal_failure, err);                                                      \
      return 0;                                                                                \
    }                                                                                          \
    return strategy_->handle_has_field(client_, as_handle(handle), #name, err) ? 1 : 0;        \
  }                                                                                            \
  type mzl_os_rest_gen_api::name(void* handle, vlx_error_t* err) {                             \
    if (!strategy_) {                                                                          \
      set_error(k_internal_failure, err);                                                      \
      return static_cast<type>(0);                                                             \
    }                                                                                          \
    return rest_gen_support::narrow<type>(                                                     \
        fc::reader##_from_field(*strategy_, client_, handle, #name, err), mask);               \
  }
#include "vlx_mgmt_mzl/rest/mzl_os_rest_fields.inc"
#undef VLX_OS_REST_FIELD

int mzl_os_rest_gen_api::compare_disk(void* a, void* b) {
  return rest_gen_support::compare_uuids(a, b);
}
int mzl_os_rest_gen_api::compare_extent(void* a, void* b) {
  return rest_gen_support::compare_uuids(a, b);
}
int mzl_os_rest_gen_api::compare_pool(void* a, void* b) {
  return rest_gen_support::compare_uuids(a, b);
}
int mzl_os_rest_gen_api::compare_pool_volume(void* a, void* b) {
  return rest_gen_support::compare_uuids(a, b);
}
int mzl_os_rest_gen_api::compare_raid(void* a, void* b) {
  return rest_gen_support::compare_uuids(a, b);
}

vlx_error_code_t mzl_os_rest_gen_api::disk_create_by_copy(void* source, void** handle,
                                                          vlx_error_t* err) {
  return rest_gen_support::copy_handle(source, handle, err);
}
vlx_error_code_t mzl_os_rest_gen_api::extent_create_by_copy(void* source, void** handle,
                                                            vlx_error_t* err) {
  return rest_gen_support::copy_handle(source, handle, err);
}
vlx_error_code_t mzl_os_rest_gen_api::pool_volume_create_by_copy(void* source, void** handle,
                                                                 vlx_error_t* err) {
  return rest_gen_support::copy_handle(source, handle, err);
}
vlx_error_code_t mzl_os_rest_gen_api::raid_create_by_copy(void* source, void** handle,
                                                          vlx_error_t* err) {
  return rest_gen_support::copy_handle(source, handle, err);
}

// ---------------------------------------------------------------- navigation

mzl_os_rest_api::mzl_os_rest_api(const std::shared_ptr<conn_endpoint>& endpoint)
    : mzl_os_rest_gen_api(endpoint, std::make_shared<rest_strategy>()) {}

mzl_os_rest_api::~mzl_os_rest_api() = default;

vlx_error_code_t mzl_os_rest_api::persistent_paths(void* handle, const char*** paths,
                                                   uint16_t* count, vlx_error_t* err) {
  return rest_gen_support::comma_list(*strategy_, client_, handle, "persistent_paths", paths, count,
                                      err);
}

vlx_error_code_t mzl_os_rest_api::file_system_mount_points(void* handle,
                                                           const char*** mount_points,
                                                           uint16_t* count, vlx_error_t* err) {
  return rest_gen_support::comma_list(*strategy_, client_, handle, "mount_points", mount_points,
                                      count, err);
}

vlx_error_code_t mzl_os_rest_api::clear_cache(void* handle, vlx_error_t* err) {
  return strategy_->clear_cache(handle, err);
}

vlx_error_code_t mzl_os_rest_api::create_cluster_handle(void** handle, vlx_error_t* err) {
  rest_zero_error(err);
  static const std::string path = collection("/cluster");
  return strategy_->create_rest_handle_from_single_uuid_url(client_, as_handle_out(handle), path,
                                                            path, err);
}

uint8_t mzl_os_rest_api::disk_iterate(void** cursor, uint8_t free_previous, vlx_error_t* err) {
  static const std::string path = collection("/disk");
  return strategy_->iterate(client_, as_handle_out(cursor), path, free_previous, err) ? 1 : 0;
}

uint8_t mzl_os_rest_api::pool_iterate(void** cursor, uint8_t free_previous, vlx_error_t* err) {
  static const std::string path = collection("/pool");
  return strategy_->iterate(client_, as_handle_out(cursor), path, free_previous, err) ? 1 : 0;
}

uint8_t mzl_os_rest_api::raid_iterate(void** cursor, uint8_t free_previous, vlx_error_t* err) {
  static const std::string path = collection("/raid");
  return strategy_->iterate(client_, as_handle_out(cursor), path, free_previous, err) ? 1 : 0;
}

uint8_t mzl_os_rest_api::pool_volume_iterate_from_pool(void* parent, void** cursor,
                                                       uint8_t free_previous, vlx_error_t* err) {
  return strategy_->iterate_from_parent(client_, as_handle(parent), as_handle_out(cursor), k_base,
                                        "/pool_volume", "/pool_volume", free_previous, err)
             ? 1
             : 0;
}

uint8_t mzl_os_rest_api::extents_of(void* parent, void** cursor, uint8_t free_previous,
                                    const char* list, vlx_error_t* err) {
  return strategy_->iterate_from_parent(client_, as_handle(parent), as_handle_out(cursor), k_base,
                                        "/extent", list, free_previous, err)
             ? 1
             : 0;
}

uint8_t mzl_os_rest_api::extent_iterate_used_by_raid(void* parent, void** cursor,
                                                     uint8_t free_previous, vlx_error_t* err) {
  return extents_of(parent, cursor, free_previous, "/extent_beneath", err);
}

uint8_t mzl_os_rest_api::extent_iterate_allocated_from_raid(void* parent, void** cursor,
                                                            uint8_t free_previous,
                                                            vlx_error_t* err) {
  return extents_of(parent, cursor, free_previous, "/extent_atop", err);
}

uint8_t mzl_os_rest_api::extent_iterate_allocated_from_disk(void* parent, void** cursor,
                                                            uint8_t free_previous,
                                                            vlx_error_t* err) {
  return extents_of(parent, cursor, free_previous, "/extent", err);
}

uint8_t mzl_os_rest_api::extent_iterate_used_by_pool(void* parent, void** cursor,
                                                     uint8_t free_previous, vlx_error_t* err) {
  return extents_of(parent, cursor, free_previous, "/extent_beneath", err);
}

vlx_error_code_t mzl_os_rest_api::file_system_create_handle_from_extent(void* source,
                                                                        void** handle,
                                                                        vlx_error_t* err) {
  return strategy_->create_from_parent(client_, as_handle(source), as_handle_out(handle), k_base,
                                       "/file_system", err);
}

vlx_error_code_t mzl_os_rest_api::file_system_create_handle_from_pool_volume(void* source,
                                                                             void** handle,
                                                                             vlx_error_t* err) {
  return strategy_->create_from_parent(client_, as_handle(source), as_handle_out(handle), k_base,
                                       "/file_system", err);
}

vlx_error_code_t mzl_os_rest_api::pool_volume_create_handle_by_path(void** handle,
                                                                    vlx_error_t* err,
                                                                    const char* path) {
  return pool_volume_create_handle_by_field(handle, err, "device_path", path);
}

vlx_error_code_t mzl_os_rest_api::pool_volume_create_handle_by_name(void** handle,
                                                                    vlx_error_t* err,
                                                                    const char* pool_name,
                                                                    const char*) {
  return pool_volume_create_handle_by_field(handle, err, "device_name", pool_name);
}

vlx_error_code_t mzl_os_rest_api::pool_volume_create_handle_by_field(void** handle,
                                                                     vlx_error_t* err,
                                                                     const char* member,
                                                                     const char* value) {
  rest_zero_error(err);
  if (handle == nullptr) {
    return set_error(k_invalid_handle, err);
  }
  static const std::string path = collection("/pool_volume");
  rest_strategy::json_ptr list;
  const vlx_error_code_t rc = strategy_->http_get_json(client_, path, list, err);
  if (rc != 0) {
    return set_error(rc, err);
  }
  const std::string wanted = value != nullptr ? value : "";
  if (list && list->isArray()) {
    for (const Json::Value& item : *list) {
      if (!item.isString()) {
        continue;
      }
      // Each candidate in a handle of its own, so that one whose read fails
      // leaves nothing behind in the one handed out.
      auto candidate = std::make_unique<rest_handle>();
      candidate->set_url_path(client_, path + "/", item.asString());
      if (strategy_->http_get_json(client_, candidate->url_path, candidate->data, nullptr) != 0) {
        continue;
      }
      if (rest_strategy::json_get_field_as_string(candidate->data, member) != wanted ||
          !rest_strategy::json_has_field(candidate->data, member)) {
        continue;
      }
      candidate->uuid = item.asString();
      candidate->exists_on_server = true;
      candidate->loaded_generation = strategy_->update_generation.load();
      *handle = candidate.release();
      return 0;
    }
  }
  // No volume by that name: a handle with an empty path would send later
  // reads to the bare host, so none is made.
  return set_error(k_not_found, err);
}

vlx_error_code_t mzl_os_rest_api::open(void* handle, vlx_error_t* err) {
  return rest_handle_open(handle, err);
}

vlx_error_code_t mzl_os_rest_api::close(void* handle, vlx_error_t* err) {
  return rest_handle_close(handle, err);
}

uint8_t mzl_os_rest_api::is_handle_open(void* handle, vlx_error_t* err) {
  return rest_handle_is_open(handle, err);
}

// ---------------------------------------------------------------- not served

int32_t mzl_os_rest_api::is_host_cluster_master(vlx_error_t* err) {
  not_served(err);
  return 0;
}
uint8_t mzl_os_rest_api::is_disk(const char*, vlx_error_t* err) {
  not_served(err);
  return 0;
}
uint8_t mzl_os_rest_api::is_extent(const char*, vlx_error_t* err) {
  not_served(err);
  return 0;
}
uint8_t mzl_os_rest_api::is_pool(const char*, vlx_error_t* err) {
  not_served(err);
  return 0;
}
uint8_t mzl_os_rest_api::is_pool_volume(const char*, vlx_error_t* err) {
  not_served(err);
  return 0;
}
uint8_t mzl_os_rest_api::is_raid(const char*, vlx_error_t* err) {
  not_served(err);
  return 0;
}
vlx_error_code_t mzl_os_rest_api::disk_create_handle_by_path(void**, vlx_error_t* err,
                                                             const char*) {
  return not_served(err);
}
vlx_error_code_t mzl_os_rest_api::extent_create_handle_by_path(void**, void**, vlx_error_t* err,
                                                               const char*) {
  return not_served(err);
}
vlx_error_code_t mzl_os_rest_api::raid_create_handle_by_path(void**, vlx_error_t* err,
                                                             const char*) {
  return not_served(err);
}
vlx_error_code_t mzl_os_rest_api::pool_create_handle_by_path(void**, vlx_error_t* err,
                                                             const char*) {
  return not_served(err);
}
vlx_error_code_t mzl_os_rest_api::pool_set_cache_file_enabled(uint8_t, vlx_error_t* err) {
  return not_served(err);
}
vlx_error_code_t mzl_os_rest_api::pool_volume_set_cache_file_enabled(uint8_t, vlx_error_t* err) {
  return not_served(err);
}
vlx_error_code_t mzl_os_rest_api::file_system_set_cache_file_enabled(uint8_t, vlx_error_t* err) {
  return not_served(err);
}

// The simulator keeps no cache to refresh: the recache switches succeed and
// clear the record, the async switches succeed and leave it.
vlx_error_code_t mzl_os_rest_api::pool_set_recache_interval_seconds(uint32_t, vlx_error_t* err) {
  return set_error(0, err);
}
vlx_error_code_t mzl_os_rest_api::pool_set_immediate_recache(vlx_error_t* err) {
  return set_error(0, err);
}
vlx_error_code_t mzl_os_rest_api::pool_volume_set_recache_interval_seconds(uint32_t,
                                                                           vlx_error_t* err) {
  return set_error(0, err);
}
vlx_error_code_t mzl_os_rest_api::pool_volume_set_immediate_recache(vlx_error_t* err) {
  return set_error(0, err);
}
vlx_error_code_t mzl_os_rest_api::file_system_set_recache_interval_seconds(uint32_t,
                                                                           vlx_error_t* err) {
  return set_error(0, err);
}
vlx_error_code_t mzl_os_rest_api::file_system_set_immediate_recache(vlx_error_t* err) {
  return set_error(0, err);
}
vlx_error_code_t mzl_os_rest_api::set_blkid_async_enabled(uint8_t, vlx_error_t*) { return 0; }
vlx_error_code_t mzl_os_rest_api::set_lvm_async_enabled(uint8_t, vlx_error_t*) { return 0; }

}  // namespace vlx
