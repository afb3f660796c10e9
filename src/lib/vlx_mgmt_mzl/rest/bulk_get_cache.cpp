#include "vlx_mgmt_mzl/rest/bulk_get_cache.h"

namespace vlx {

const std::string bulk_get_cache::RETVAL = "retval";
const std::string bulk_get_cache::RETSTATUS = "retstatus";

bulk_get_cache::~bulk_get_cache() = default;

std::shared_ptr<bulk_get_cache::uuid_map> bulk_get_cache::get_or_create_objtype_map_entry(
    const std::string& obj_type) {
  auto& entry = objtype_map_[obj_type];
  if (!entry) {
    entry = std::make_shared<uuid_map>();
  }
  return entry;
}

bool bulk_get_cache::get_uuid_from_json_object(const Json::Value& object, std::string& uuid) {
  if (!object.isObject() || !object.isMember("uuid")) {
    return false;
  }
  const Json::Value& member = object["uuid"];
  if (!member.isConvertibleTo(Json::stringValue)) {
    return false;
  }
  try {
    uuid = member.asString();
  } catch (...) {
    return false;
  }
  return true;
}

void bulk_get_cache::refresh(const json_ptr& reply) {
  if (!reply || !reply->isObject()) {
    return;
  }
  for (const std::string& name : reply->getMemberNames()) {
    refresh_objects(name, std::make_shared<Json::Value>((*reply)[name]));
  }
}

void bulk_get_cache::refresh_objects(const std::string& obj_type, const json_ptr& objects) {
  if (!objects || !objects->isArray()) {
    return;
  }
  std::shared_ptr<uuid_map> map = get_or_create_objtype_map_entry(obj_type);
  std::set<std::string> present;
  for (Json::ArrayIndex i = 0; i < objects->size(); ++i) {
    const Json::Value& element = (*objects)[i];
    std::string uuid;
    if (get_uuid_from_json_object(element, uuid)) {
      refresh_object_entry(map, uuid, element);
      present.insert(uuid);
    }
  }
  remove_deleted_uuids(map, std::move(present));
}

void bulk_get_cache::refresh_object_entry(std::shared_ptr<uuid_map> map, const std::string& uuid,
                                          const Json::Value& object) {
  json_ptr& entry = (*map)[uuid];
  if (entry) {
    if (*entry != object) {
      *entry = object;
    }
  } else {
    entry = std::make_shared<Json::Value>(object);
  }
}

void bulk_get_cache::remove_deleted_uuids(std::shared_ptr<uuid_map> map,
                                          std::set<std::string> present) {
  for (auto it = map->begin(); it != map->end();) {
    if (present.count(it->first) == 0) {
      it = map->erase(it);
    } else {
      ++it;
    }
  }
}

void bulk_get_cache::refresh_individual_object(const std::string& obj_type,
                                               const std::string& uuid, const json_ptr& object) {
  if (!object) {
    return;
  }
  refresh_object_entry(get_or_create_objtype_map_entry(obj_type), uuid, *object);
}

void bulk_get_cache::get_uuids_for_obj_type(const std::string& obj_type,
                                            std::set<std::string>& uuids) {
  for (const auto& entry : *get_or_create_objtype_map_entry(obj_type)) {
    uuids.insert(entry.first);
  }
}

bulk_get_cache::json_ptr bulk_get_cache::get_json(const std::string& obj_type,
                                                  const std::string& uuid) {
  std::shared_ptr<uuid_map> map = get_or_create_objtype_map_entry(obj_type);
  auto it = map->find(uuid);
  if (it != map->end()) {
    return it->second;
  }
  return std::make_shared<Json::Value>();
}

}  // namespace vlx
