// A platform that finds objects, for the OS-storage library's tests: every
// platform class has a scripted subclass whose fetch_item plays an object's
// script (each item's value, whether it is available, the error its fetch
// reports, and a count of its fetches), and a world of scripted objects is
// installed as the platform's finder, so the platform classes' creates,
// iterators and path tests find them.
//
// Objects are addressed by path; relations name the parent's path. Every
// platform object made from one script shares that script, so its fetch
// counts tell how often the platform was asked.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vlx_mgmt_mzl/os_storage/generated/mzl_os_generated.h"
#include "vlx_mgmt_mzl/os_storage/platform.h"

namespace mzl_os::testing {

struct item_script {
  std::string text;                // a text item
  uint64_t number = 0;             // a number or flag item (cut to its width)
  std::vector<std::string> paths;  // a persistent-path or mount-point item
  bool available = true;
  uint32_t error = 0;              // reported by the fetch (set_error / set_errorf)
  std::string error_text;          // when set, the argument of set_errorf
  int fetches = 0;
};

struct object_script {
  uint64_t kind = 0;
  std::string path;
  std::string parent;    // the parent's path, for relation walks
  std::string relation;  // used_by_pool, used_by_raid, allocated_from_disk,
                         // allocated_from_raid, from_pool, from_extent,
                         // from_pool_volume
  std::map<uint32_t, item_script> items;  // an item not listed holds no value

  item_script& item(uint32_t k) { return items[k]; }
  int fetches(uint32_t k) const {
    auto it = items.find(k);
    return it == items.end() ? 0 : it->second.fetches;
  }
  int total_fetches() const;
};

using script_ptr = std::shared_ptr<object_script>;

template <typename P>
class scripted final : public P {
 public:
  explicit scripted(script_ptr script) : script_(std::move(script)) {}
  void fetch_item(uint32_t item, vlx_error* err) const override;
  const script_ptr& script() const { return script_; }

 private:
  script_ptr script_;
};

// The scripts of one test, installed as the platform's finder while it
// lives.
class scripted_world final : public platform_finder {
 public:
  scripted_world();
  ~scripted_world() override;
  scripted_world(const scripted_world&) = delete;
  scripted_world& operator=(const scripted_world&) = delete;

  // A new object of a kind; listed in iteration order.
  object_script& add(uint64_t kind, const std::string& path, const std::string& parent = {},
                     const std::string& relation = {});
  // The host's cluster (none until set: the create answers error 15).
  object_script& set_cluster();

  // The next `count` platform starts fail with `error`.
  void fail_init(int count, uint32_t error) {
    init_failures_ = count;
    init_error_ = error;
  }
  int init_calls() const { return init_calls_; }
  // The cluster create throws a runtime error with this text (or, when
  // empty, an exception of no standard type).
  void throw_in_cluster_create(bool on, std::string text = {}) {
    cluster_throws_ = on;
    cluster_throw_text_ = std::move(text);
  }
  // What the last extent create and pool-volume create by name received.
  void** last_extra() const { return last_extra_; }
  const std::string& last_name1() const { return last_name1_; }
  const std::string& last_name2() const { return last_name2_; }

  vlx_error_code_t init(vlx_error* err) override;
  vlx_error_code_t cluster_create(cluster_handle_platform** out, vlx_error* err) override;
  vlx_error_code_t disk_create_from_path(disk_handle_platform** out, vlx_error* err,
                                         const char* path) override;
  vlx_error_code_t disk_create_from_copy(disk_handle_platform** out, disk_handle_platform* source,
                                         vlx_error* err) override;
  bool disk_iterate(disk_handle_platform** cursor, uint8_t flag, vlx_error* err) override;
  bool is_disk(const char* path) override;
  vlx_error_code_t extent_create_from_path(extent_handle_platform** out, void** extra,
                                           vlx_error* err, const char* path) override;
  vlx_error_code_t extent_create_from_copy(extent_handle_platform** out,
                                           extent_handle_platform* source,
                                           vlx_error* err) override;
  bool extent_iterate_used_by_raid(extent_handle_platform** cursor, raid_handle_platform* parent,
                                   uint8_t flag, vlx_error* err) override;
  bool extent_iterate_allocated_from_raid(extent_handle_platform** cursor,
                                          raid_handle_platform* parent, uint8_t flag,
                                          vlx_error* err) override;
  bool extent_iterate_allocated_from_disk(extent_handle_platform** cursor,
                                          disk_handle_platform* parent, uint8_t flag,
                                          vlx_error* err) override;
  bool extent_iterate_used_by_pool(extent_handle_platform** cursor, pool_handle_platform* parent,
                                   uint8_t flag, vlx_error* err) override;
  bool is_extent(const char* path) override;
  vlx_error_code_t file_system_create_from_extent(file_system_handle_platform** out,
                                                  extent_handle_platform* source,
                                                  vlx_error* err) override;
  vlx_error_code_t file_system_create_from_pool_volume(file_system_handle_platform** out,
                                                       pool_volume_handle_platform* source,
                                                       vlx_error* err) override;
  vlx_error_code_t pool_create_from_path(pool_handle_platform** out, vlx_error* err,
                                         const char* path) override;
  bool pool_iterate(pool_handle_platform** cursor, uint8_t flag, vlx_error* err) override;
  bool is_pool(const char* path) override;
  vlx_error_code_t pool_volume_create_from_path(pool_volume_handle_platform** out,
                                                vlx_error* err, const char* path) override;
  vlx_error_code_t pool_volume_create_from_name(pool_volume_handle_platform** out,
                                                vlx_error* err, const char* name1,
                                                const char* name2) override;
  vlx_error_code_t pool_volume_create_from_copy(pool_volume_handle_platform** out,
                                                pool_volume_handle_platform* source,
                                                vlx_error* err) override;
  bool pool_volume_iterate_from_pool(pool_volume_handle_platform** cursor,
                                     pool_handle_platform* parent, uint8_t flag,
                                     vlx_error* err) override;
  bool is_pool_volume(const char* path) override;
  vlx_error_code_t raid_create_from_path(raid_handle_platform** out, vlx_error* err,
                                         const char* path) override;
  vlx_error_code_t raid_create_from_copy(raid_handle_platform** out, raid_handle_platform* source,
                                         vlx_error* err) override;
  bool raid_iterate(raid_handle_platform** cursor, uint8_t flag, vlx_error* err) override;
  bool is_raid(const char* path) override;

 private:
  template <typename P>
  vlx_error_code_t create_by_path(uint64_t kind, P** out, vlx_error* err, const char* path);
  template <typename P>
  bool step(uint64_t kind, P** cursor, const std::string& parent, const std::string& relation);
  template <typename P, typename Source>
  vlx_error_code_t create_related(uint64_t kind, P** out, Source* source,
                                  const std::string& relation, vlx_error* err);

  std::vector<script_ptr> objects_;
  script_ptr cluster_;
  int init_failures_ = 0;
  uint32_t init_error_ = 0;
  int init_calls_ = 0;
  bool cluster_throws_ = false;
  std::string cluster_throw_text_;
  void** last_extra_ = nullptr;
  std::string last_name1_, last_name2_;
};

// The script of a platform object made by a scripted world (null for any
// other object).
template <typename P>
const object_script* script_of(const P* p) {
  auto* s = dynamic_cast<const scripted<P>*>(p);
  return s ? s->script().get() : nullptr;
}

}  // namespace mzl_os::testing
