/*
 * Holds the helpers the REST back ends have in common. make_client chooses the transport once,
 * from the endpoint; compare_uuids and copy_handle work on handles alone and send nothing;
 * comma_list may load the handle's document through the strategy before it splits a member into an
 * array. Handles arrive as void pointers and must point to rest_handle objects.
 */
#include "vlx_mgmt_mzl/rest/mzl_rest_gen_support.h"

#include <algorithm>
#include <string>

#include "vlx_http/http_constants.h"
#include "vlx_http/production_http_client.h"
#include "vlx_mgmt_mzl/rest/rest_handle.h"
#include "vlx_mgmt_mzl/rest/rest_strategy.h"

namespace vlx::rest_gen_support {

std::shared_ptr<http_client> make_client(const std::shared_ptr<conn_endpoint>& endpoint) {
  // Without this test the protocol read below would follow a null pointer.
  if (!endpoint) {
    return nullptr;
  }
  // Only the exact text "http" is the plain protocol; anything else, its
  // capitals included, is taken as TLS so that a typo never drops it.
  if (endpoint->protocol == "http") {
    return std::make_shared<production_http_client>(endpoint, http_constants::CONTENT_TYPE_JSON,
                                                    true, false);
  }
  return std::make_shared<production_https_client>(endpoint, endpoint->verify_peer,
                                                   endpoint->ca_file, endpoint->verify_host,
                                                   http_constants::CONTENT_TYPE_JSON, true, false);
}

int compare_uuids(void* left, void* right) {
  if (left == nullptr) {
    return -1;
  }
  if (right == nullptr) {
    return 1;
  }
  const std::string& a = static_cast<rest_handle*>(left)->uuid;
  const std::string& b = static_cast<rest_handle*>(right)->uuid;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Plain char may be signed, and a byte such as 0xC3 would then sort below every ASCII letter.
    // The cast gives the same order on all platforms.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // The lengths of real uuids are far below int's range.
  return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

vlx_error_code_t copy_handle(void* source, void** copy, vlx_error_t* err) {
  if (source == nullptr) {
    return set_error(vlx_make_error_code(1, 0), err);
  }
  if (copy == nullptr) {
    return set_error(vlx_make_error_code(1, 0), err);
  }
  const auto* src = static_cast<rest_handle*>(source);
  // The caller owns this handle separately from the source. On success err is not touched, so an
  // older error in it remains.
  auto* h = new rest_handle();
  *copy = h;
  h->uuid = src->uuid;
  h->escaped_uuid = src->escaped_uuid;
  h->url_path = src->url_path;
  h->delete_on_destroy = src->delete_on_destroy;
  h->exists_on_server = src->exists_on_server;
  h->pending_changes = src->pending_changes;
  h->iteration_uuids = src->iteration_uuids;
  return 0;
}

vlx_error_code_t comma_list(rest_strategy& strategy, const std::shared_ptr<http_client>& client,
                            void* handle, const char* key, const char*** out, uint16_t* count,
                            vlx_error_t* err) {
  rest_zero_error(err);
  // Done before the load so that a failed load or an absent member leaves a count of 0. On those
  // paths *out is not written, so go by the count, not the pointer.
  if (count != nullptr) {
    *count = 0;
  }
  auto* h = static_cast<rest_handle*>(handle);
  const vlx_error_code_t rc = strategy.handle_load_data_if_needed(client, h, err);
  if (rc != 0) {
    return rc;
  }
  if (!rest_strategy::json_has_field(h->data, key)) {
    return 0;
  }
  const char** array = nullptr;
  std::uint16_t n = 0;
  // The array is stored with the handle under key, so the caller must not free it and must not use
  // it after the handle is destroyed.
  const vlx_error_code_t split =
      h->csv_to_persistent_array(key, rest_strategy::json_get_field_as_string(h->data, key),
                                 &array, &n);
  if (split != 0) {
    // The split takes no error record, so its code is written into err here; the load above has
    // been given err itself.
    return set_error(split, err);
  }
  if (out != nullptr) {
    *out = array;
  }
  if (count != nullptr) {
    *count = n;
  }
  return 0;
}

}  // namespace vlx::rest_gen_support
