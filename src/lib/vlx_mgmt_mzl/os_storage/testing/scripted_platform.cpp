#include "vlx_mgmt_mzl/os_storage/testing/scripted_platform.h"

#include <stdexcept>

#include "vlx_mgmt_mzl/os_storage/os_errors.h"

namespace mzl_os::testing {

int object_script::total_fetches() const {
  int n = 0;
  for (const auto& [k, s] : items) n += s.fetches;
  return n;
}

template <typename P>
void scripted<P>::fetch_item(uint32_t item, vlx_error* err) const {
  auto it = script_->items.find(item);
  if (it == script_->items.end()) return;
  item_script& s = it->second;
  ++s.fetches;
  if (s.error) {
    if (s.error_text.empty())
      set_error(s.error, err);
    else
      set_errorf(s.error, err, s.error_text.c_str());
  }
  if (!s.available) return;
  item_ref r = this->item(item);
  switch (r.kind) {
    case item_ref::text: *static_cast<std::string*>(r.value) = s.text; break;
    case item_ref::u8: *static_cast<uint8_t*>(r.value) = static_cast<uint8_t>(s.number); break;
    case item_ref::u32: *static_cast<uint32_t*>(r.value) = static_cast<uint32_t>(s.number); break;
    case item_ref::u64: *static_cast<uint64_t*>(r.value) = s.number; break;
    case item_ref::paths:
      static_cast<persistent_path_manager*>(r.value)->clear();
      for (const std::string& p : s.paths) {
        if constexpr (requires { this->add_mount_point(""); })
          this->add_mount_point(p.c_str());
        else if constexpr (requires { this->add_persistent_path(""); })
          this->add_persistent_path(p.c_str());
      }
      break;
    case item_ref::none: return;
  }
  this->available_mask |= 1u << item;
}

template class scripted<cluster_handle_platform>;
template class scripted<disk_handle_platform>;
template class scripted<extent_handle_platform>;
template class scripted<file_system_handle_platform>;
template class scripted<pool_handle_platform>;
template class scripted<pool_volume_handle_platform>;
template class scripted<raid_handle_platform>;

scripted_world::scripted_world() { set_platform_finder(this); }
scripted_world::~scripted_world() { set_platform_finder(nullptr); }

object_script& scripted_world::add(uint64_t kind, const std::string& path,
                                   const std::string& parent, const std::string& relation) {
  auto s = std::make_shared<object_script>();
  s->kind = kind;
  s->path = path;
  s->parent = parent;
  s->relation = relation;
  objects_.push_back(s);
  return *s;
}

object_script& scripted_world::set_cluster() {
  cluster_ = std::make_shared<object_script>();
  cluster_->kind = KIND_CLUSTER;
  return *cluster_;
}

vlx_error_code_t scripted_world::init(vlx_error* err) {
  ++init_calls_;
  if (init_failures_ > 0) {
    --init_failures_;
    return set_error(init_error_, err);
  }
  return platform_finder::init(err);
}

template <typename P>
vlx_error_code_t scripted_world::create_by_path(uint64_t kind, P** out, vlx_error* err,
                                                const char* path) {
  for (const script_ptr& s : objects_) {
    if (s->kind == kind && path && s->path == path) {
      *out = new scripted<P>(s);
      return 0;
    }
  }
  return set_error(ERR_DEVICE_NOT_FOUND, err);
}

// The object after the cursor's among those of `kind` (and, for a relation,
// of that parent and relation).
template <typename P>
bool scripted_world::step(uint64_t kind, P** cursor, const std::string& parent,
                          const std::string& relation) {
  const object_script* at = *cursor ? script_of(*cursor) : nullptr;
  size_t i = 0;
  if (at) {
    while (i < objects_.size() && objects_[i].get() != at) ++i;
    ++i;
  }
  for (; i < objects_.size(); ++i) {
    const object_script& s = *objects_[i];
    if (s.kind != kind) continue;
    if (!relation.empty() && (s.relation != relation || s.parent != parent)) continue;
    *cursor = new scripted<P>(objects_[i]);
    return true;
  }
  *cursor = nullptr;
  return false;
}

template <typename P, typename Source>
vlx_error_code_t scripted_world::create_related(uint64_t kind, P** out, Source* source,
                                                const std::string& relation, vlx_error* err) {
  const object_script* src = script_of(source);
  for (const script_ptr& s : objects_) {
    if (src && s->kind == kind && s->relation == relation && s->parent == src->path) {
      *out = new scripted<P>(s);
      return 0;
    }
  }
  return set_error(ERR_DEVICE_NOT_FOUND, err);
}

namespace {

template <typename P>
vlx_error_code_t copy_of(P** out, P* source, vlx_error* err) {
  auto* s = dynamic_cast<scripted<P>*>(source);
  if (!s) return set_error(ERR_DEVICE_NOT_FOUND, err);
  *out = new scripted<P>(s->script());
  return 0;
}

}  // namespace

bool scripted_world::is_disk(const char* path) {
  disk_handle_platform* p = nullptr;
  bool found = create_by_path(KIND_DISK, &p, nullptr, path) == 0;
  delete p;
  return found;
}

vlx_error_code_t scripted_world::cluster_create(cluster_handle_platform** out, vlx_error* err) {
  if (cluster_throws_) {
    if (cluster_throw_text_.empty()) throw 42;
    throw std::runtime_error(cluster_throw_text_);
  }
  if (!cluster_) return platform_finder::cluster_create(out, err);
  *out = new scripted<cluster_handle_platform>(cluster_);
  return 0;
}

vlx_error_code_t scripted_world::disk_create_from_path(disk_handle_platform** out, vlx_error* err,
                                                       const char* path) {
  return create_by_path(KIND_DISK, out, err, path);
}
vlx_error_code_t scripted_world::disk_create_from_copy(disk_handle_platform** out,
                                                       disk_handle_platform* source,
                                                       vlx_error* err) {
  return copy_of(out, source, err);
}
bool scripted_world::disk_iterate(disk_handle_platform** cursor, uint8_t, vlx_error*) {
  return step(KIND_DISK, cursor, {}, {});
}

vlx_error_code_t scripted_world::extent_create_from_path(extent_handle_platform** out,
                                                         void** extra, vlx_error* err,
                                                         const char* path) {
  last_extra_ = extra;
  return create_by_path(KIND_EXTENT, out, err, path);
}
vlx_error_code_t scripted_world::extent_create_from_copy(extent_handle_platform** out,
                                                         extent_handle_platform* source,
                                                         vlx_error* err) {
  return copy_of(out, source, err);
}
bool scripted_world::extent_iterate_used_by_raid(extent_handle_platform** cursor,
                                                 raid_handle_platform* parent, uint8_t,
                                                 vlx_error*) {
  const object_script* p = script_of(parent);
  return step(KIND_EXTENT, cursor, p ? p->path : "?", "used_by_raid");
}
bool scripted_world::extent_iterate_allocated_from_raid(extent_handle_platform** cursor,
                                                        raid_handle_platform* parent, uint8_t,
                                                        vlx_error*) {
  const object_script* p = script_of(parent);
  return step(KIND_EXTENT, cursor, p ? p->path : "?", "allocated_from_raid");
}
bool scripted_world::extent_iterate_allocated_from_disk(extent_handle_platform** cursor,
                                                        disk_handle_platform* parent, uint8_t,
                                                        vlx_error*) {
  const object_script* p = script_of(parent);
  return step(KIND_EXTENT, cursor, p ? p->path : "?", "allocated_from_disk");
}
bool scripted_world::extent_iterate_used_by_pool(extent_handle_platform** cursor,
                                                 pool_handle_platform* parent, uint8_t,
                                                 vlx_error*) {
  const object_script* p = script_of(parent);
  return step(KIND_EXTENT, cursor, p ? p->path : "?", "used_by_pool");
}
bool scripted_world::is_extent(const char* path) {
  extent_handle_platform* p = nullptr;
  bool found = create_by_path(KIND_EXTENT, &p, nullptr, path) == 0;
  delete p;
  return found;
}

vlx_error_code_t scripted_world::file_system_create_from_extent(file_system_handle_platform** out,
                                                                extent_handle_platform* source,
                                                                vlx_error* err) {
  return create_related(KIND_FILE_SYSTEM, out, source, "from_extent", err);
}
vlx_error_code_t scripted_world::file_system_create_from_pool_volume(
    file_system_handle_platform** out, pool_volume_handle_platform* source, vlx_error* err) {
  return create_related(KIND_FILE_SYSTEM, out, source, "from_pool_volume", err);
}

vlx_error_code_t scripted_world::pool_create_from_path(pool_handle_platform** out, vlx_error* err,
                                                       const char* path) {
  return create_by_path(KIND_POOL, out, err, path);
}
bool scripted_world::pool_iterate(pool_handle_platform** cursor, uint8_t, vlx_error*) {
  return step(KIND_POOL, cursor, {}, {});
}
bool scripted_world::is_pool(const char* path) {
  pool_handle_platform* p = nullptr;
  bool found = create_by_path(KIND_POOL, &p, nullptr, path) == 0;
  delete p;
  return found;
}

vlx_error_code_t scripted_world::pool_volume_create_from_path(pool_volume_handle_platform** out,
                                                              vlx_error* err, const char* path) {
  return create_by_path(KIND_POOL_VOLUME, out, err, path);
}
vlx_error_code_t scripted_world::pool_volume_create_from_name(pool_volume_handle_platform** out,
                                                              vlx_error* err, const char* name1,
                                                              const char* name2) {
  last_name1_ = name1 ? name1 : "";
  last_name2_ = name2 ? name2 : "";
  std::string path = last_name1_ + "/" + last_name2_;
  return create_by_path(KIND_POOL_VOLUME, out, err, path.c_str());
}
vlx_error_code_t scripted_world::pool_volume_create_from_copy(pool_volume_handle_platform** out,
                                                              pool_volume_handle_platform* source,
                                                              vlx_error* err) {
  return copy_of(out, source, err);
}
bool scripted_world::pool_volume_iterate_from_pool(pool_volume_handle_platform** cursor,
                                                   pool_handle_platform* parent, uint8_t,
                                                   vlx_error*) {
  const object_script* p = script_of(parent);
  return step(KIND_POOL_VOLUME, cursor, p ? p->path : "?", "from_pool");
}
bool scripted_world::is_pool_volume(const char* path) {
  pool_volume_handle_platform* p = nullptr;
  bool found = create_by_path(KIND_POOL_VOLUME, &p, nullptr, path) == 0;
  delete p;
  return found;
}

vlx_error_code_t scripted_world::raid_create_from_path(raid_handle_platform** out, vlx_error* err,
                                                       const char* path) {
  return create_by_path(KIND_RAID, out, err, path);
}
vlx_error_code_t scripted_world::raid_create_from_copy(raid_handle_platform** out,
                                                       raid_handle_platform* source,
                                                       vlx_error* err) {
  return copy_of(out, source, err);
}
bool scripted_world::raid_iterate(raid_handle_platform** cursor, uint8_t, vlx_error*) {
  return step(KIND_RAID, cursor, {}, {});
}
bool scripted_world::is_raid(const char* path) {
  raid_handle_platform* p = nullptr;
  bool found = create_by_path(KIND_RAID, &p, nullptr, path) == 0;
  delete p;
  return found;
}

}  // namespace mzl_os::testing
