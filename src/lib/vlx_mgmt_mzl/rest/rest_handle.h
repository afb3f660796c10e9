// One object of a REST model as the provider's REST interfaces see it: the
// object's uuid and path on the server, its JSON document as last read, the
// members staged for the next write, the rest of an iteration over a
// collection, and the C string arrays in which list-valued attributes are
// handed out. The interfaces pass it to the managers as their opaque handle.
// It does no I/O beyond asking the HTTP client to escape its uuid, and has no
// lock: one thread uses a handle at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include <json/value.h>

#include "vlx_mgmt/common/vlx_error.h"

namespace vlx {

class http_client;

class rest_handle {
 public:
  // The most strings one list-valued attribute is split into; the C
  // interface counts them in 16 bits.
  static constexpr std::size_t MAX_LIST_STRINGS = 65535;

  rest_handle() = default;
  rest_handle(const std::string& uuid, bool delete_on_destroy, bool exists_on_server);
  rest_handle(const rest_handle&) = delete;
  rest_handle& operator=(const rest_handle&) = delete;
  virtual ~rest_handle();

  void set_url_path(const std::string& path);
  // url_path = prefix + the client's escaped form of uuid, which is also kept
  // in escaped_uuid. Callers pass the collection path with "/" appended.
  void set_url_path(const std::shared_ptr<http_client>& client, const std::string& prefix,
                    const std::string& uuid);

  // Splits csv at every "," (empty pieces dropped, nothing trimmed) into a
  // NULL-terminated array kept under key until the key is filled again or the
  // handle is destroyed; an array kept earlier under the key is freed first.
  // 0 with the array and its count; more than MAX_LIST_STRINGS pieces give 11
  // and a failed allocation 6, both with no array kept, a null array and a
  // count of 0.
  vlx_error_code_t csv_to_persistent_array(const std::string& key, const std::string& csv,
                                           const char*** out_array, std::uint16_t* out_count);
  void remove_key_to_strings_entry(const std::string& key);
  static void free_key_to_strings_value(char** array);

  std::string uuid;
  std::string escaped_uuid;
  std::shared_ptr<Json::Value> data;
  std::shared_ptr<Json::Value> pending_changes;
  std::shared_ptr<Json::Value> put_reply;
  std::shared_ptr<std::list<std::string>> iteration_uuids;
  std::uint32_t open_count = 0;
  bool delete_on_destroy = false;
  bool exists_on_server = false;
  std::uint64_t loaded_generation = 0;
  std::string url_path;
  std::map<std::string, char**> key_to_strings;
};

}  // namespace vlx
