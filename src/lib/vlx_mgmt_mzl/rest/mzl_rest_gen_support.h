// What the device, OS-storage and management APIs over REST share: their
// client, the handle comparison, the handle copy and the lists a member's
// comma-separated text gives.
#pragma once

#include <memory>
#include <type_traits>

#include "vlx_http/conn_endpoint.h"
#include "vlx_http/http_client.h"
#include "vlx_mgmt/common/vlx_error.h"

namespace vlx {
class rest_strategy;
}  // namespace vlx

namespace vlx::rest_gen_support {

// A back end built without a strategy answers every accessor with this
// instead of following a null pointer.
inline constexpr vlx_error_code_t k_internal_failure = vlx_make_error_code(11, 0);

// A plain client when the endpoint's protocol is exactly "http", a TLS one
// with the endpoint's trust settings otherwise; JSON content type, kept
// connection, no redirects followed. Nothing is sent.
std::shared_ptr<http_client> make_client(const std::shared_ptr<conn_endpoint>& endpoint);

// Null first (also against null), then by the uuid bytes as unsigned
// values, a prefix before the longer text; nothing is sent.
int compare_uuids(void* left, void* right);

// A new handle of the source's object that shares its staged changes and
// iteration list and loads its own document at its first use. A null
// source gives 1 and leaves *copy alone.
vlx_error_code_t copy_handle(void* source, void** copy, vlx_error_t* err);

// The handle's member `key` (its document loaded when needed), a comma-
// separated text, as a list the handle keeps: *out and *count (either may
// be null) set on success, *count 0 before anything else. A document
// without the member gives 0 and no list; a failed load its code as it is,
// a failed split its code set into the record.
vlx_error_code_t comma_list(rest_strategy& strategy, const std::shared_ptr<http_client>& client,
                            void* handle, const char* key, const char*** out, uint16_t* count,
                            vlx_error_t* err);

}  // namespace vlx::rest_gen_support

namespace vlx::rest_gen_support {

// A read value kept to the bits the attribute carries; texts pass as they are.
template <typename T, typename V>
T narrow(V value, unsigned long long mask) {
  if constexpr (std::is_pointer_v<T>) {
    (void)mask;
    return value;
  } else {
    return static_cast<T>(static_cast<unsigned long long>(value) & mask);
  }
}

}  // namespace vlx::rest_gen_support
