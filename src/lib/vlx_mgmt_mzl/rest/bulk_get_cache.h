// The JSON objects of a REST model held in memory, filed by object type and
// uuid. One bulk reply refreshes every type it names; one object can be
// refreshed alone after a write. Values are shared with the handles that read
// them, and a refresh that brings different content rewrites the shared value
// in place, so every holder sees it. No lock: one thread at a time, which the
// strategy's callers provide.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include <json/value.h>

namespace vlx {

class bulk_get_cache {
 public:
  using json_ptr = std::shared_ptr<Json::Value>;
  using uuid_map = std::map<std::string, json_ptr>;

  static const std::string RETVAL;
  static const std::string RETSTATUS;

  bulk_get_cache() = default;
  bulk_get_cache(const bulk_get_cache&) = delete;
  bulk_get_cache& operator=(const bulk_get_cache&) = delete;
  virtual ~bulk_get_cache();

  // Every member of an object reply that is an array is the complete list of
  // its type; other members ("retval") and other roots file nothing.
  virtual void refresh(const json_ptr& reply);
  virtual void refresh_objects(const std::string& obj_type, const json_ptr& objects);
  // Files object under uuid, whatever its own "uuid" member says.
  virtual void refresh_individual_object(const std::string& obj_type, const std::string& uuid,
                                         const json_ptr& object);
  // Adds the type's uuids to the caller's set.
  virtual void get_uuids_for_obj_type(const std::string& obj_type, std::set<std::string>& uuids);
  // The filed value itself, or a new null value (not filed) for an unknown uuid.
  virtual json_ptr get_json(const std::string& obj_type, const std::string& uuid);

 private:
  std::shared_ptr<uuid_map> get_or_create_objtype_map_entry(const std::string& obj_type);
  static bool get_uuid_from_json_object(const Json::Value& object, std::string& uuid);
  static void refresh_object_entry(std::shared_ptr<uuid_map> map, const std::string& uuid,
                                   const Json::Value& object);
  static void remove_deleted_uuids(std::shared_ptr<uuid_map> map, std::set<std::string> present);

  std::map<std::string, std::shared_ptr<uuid_map>> objtype_map_;
};

}  // namespace vlx
