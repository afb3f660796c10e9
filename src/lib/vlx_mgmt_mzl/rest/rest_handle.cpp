#include "vlx_mgmt_mzl/rest/rest_handle.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "vlx_http/http_client.h"

namespace vlx {

rest_handle::rest_handle(const std::string& uuid_text, bool delete_on_destroy_flag,
                         bool exists_on_server_flag)
    : uuid(uuid_text),
      delete_on_destroy(delete_on_destroy_flag),
      exists_on_server(exists_on_server_flag) {}

rest_handle::~rest_handle() {
  for (auto& entry : key_to_strings) {
    free_key_to_strings_value(entry.second);
  }
}

void rest_handle::set_url_path(const std::string& path) { url_path = path; }

void rest_handle::set_url_path(const std::shared_ptr<http_client>& client,
                               const std::string& prefix, const std::string& uuid_text) {
  url_path = prefix;
  escaped_uuid = uuid_text;
  if (client) {
    try {
      escaped_uuid = client->escape_object(uuid_text);
    } catch (...) {
      // The text unchanged, as when the encoding itself fails.
    }
  }
  url_path += escaped_uuid;
}

vlx_error_code_t rest_handle::csv_to_persistent_array(const std::string& key,
                                                      const std::string& csv,
                                                      const char*** out_array,
                                                      std::uint16_t* out_count) {
  remove_key_to_strings_entry(key);
  if (out_array != nullptr) {
    *out_array = nullptr;
  }
  if (out_count != nullptr) {
    *out_count = 0;
  }

  // Count first, so that a text beyond the limit allocates nothing.
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  std::size_t start = 0;
  while (start <= csv.size()) {
    std::size_t end = csv.find(',', start);
    if (end == std::string::npos) {
      end = csv.size();
    }
    if (end > start) {
      if (pieces.size() == MAX_LIST_STRINGS) {
        return vlx_make_error_code(11, 0);
      }
      pieces.emplace_back(start, end - start);
    }
    start = end + 1;
  }

  auto** array = static_cast<char**>(std::calloc(pieces.size() + 1, sizeof(char*)));
  if (array == nullptr) {
    return vlx_make_error_code(6, 0);
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    char* copy = strndup(csv.data() + pieces[i].first, pieces[i].second);
    if (copy == nullptr) {
      free_key_to_strings_value(array);
      return vlx_make_error_code(6, 0);
    }
    array[i] = copy;
  }
  key_to_strings[key] = array;
  if (out_array != nullptr) {
    *out_array = const_cast<const char**>(array);
  }
  if (out_count != nullptr) {
    *out_count = static_cast<std::uint16_t>(pieces.size());
  }
  return 0;
}

void rest_handle::remove_key_to_strings_entry(const std::string& key) {
  auto it = key_to_strings.find(key);
  if (it == key_to_strings.end()) {
    return;
  }
  free_key_to_strings_value(it->second);
  key_to_strings.erase(it);
}

void rest_handle::free_key_to_strings_value(char** array) {
  if (array == nullptr) {
    return;
  }
  for (char** s = array; *s != nullptr; ++s) {
    std::free(*s);
  }
  std::free(array);
}

}  // namespace vlx
