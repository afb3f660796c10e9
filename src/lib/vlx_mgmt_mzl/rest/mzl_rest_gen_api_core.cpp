// The hand-written members of the generated device API over REST: its
// client, the availability probe, the field read every getter goes through,
// and the handle comparisons and copies.
#include <algorithm>
#include <cstring>

#include "vlx_http/http_constants.h"
#include "vlx_http/production_http_client.h"
#include "vlx_mgmt_mzl/rest/mzl_rest_gen_api.h"
#include "vlx_mgmt_mzl/rest/mzl_rest_gen_support.h"
#include "vlx_mgmt_mzl/rest/rest_field_check.h"
#include "vlx_mgmt_mzl/rest/rest_handle.h"

namespace vlx {

using rest_gen_support::k_internal_failure;

namespace {

std::shared_ptr<http_client> make_client(const std::shared_ptr<conn_endpoint>& endpoint) {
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

}  // namespace

mzl_rest_gen_api::mzl_rest_gen_api(const std::shared_ptr<conn_endpoint>& endpoint,
                                   std::shared_ptr<rest_strategy> strategy)
    : client_(make_client(endpoint)), strategy_(std::move(strategy)) {}

mzl_rest_gen_api::~mzl_rest_gen_api() {
  strategy_.reset();
  client_.reset();
}

void mzl_rest_gen_api::update_starting() {
  if (strategy_) {
    strategy_->update_starting();
  }
}

int mzl_rest_gen_api::get_api_type() { return 1; }

vlx_error_code_t mzl_rest_gen_api::init(void*, vlx_error_t* err) {
  if (!strategy_) {
    return set_error(k_internal_failure, err);
  }
  rest_strategy::json_ptr document;
  const vlx_error_code_t rc = strategy_->http_get_json(client_, "/mzl", document, err);
  if (rc == vlx_make_error_code(85, 0)) {
    return set_error(vlx_make_error_code(90014, 0), err);
  }
  return rc;
}

void mzl_rest_gen_api::fini() {}

vlx_error_code_t mzl_rest_gen_api::destroy(void** handle, vlx_error_t* err) {
  if (!strategy_) {
    return set_error(k_internal_failure, err);
  }
  return strategy_->destroy_rest_handle(client_, handle, err);
}

const Json::Value& mzl_rest_gen_api::value_from_field(void* handle, const char* key,
                                                      Json::ValueType expected,
                                                      vlx_error_t* err) {
  if (!strategy_) {
    set_error(k_internal_failure, err);
    return Json::Value::nullSingleton();
  }
  return rest_field_check::value_from_field(*strategy_, client_, handle, key, expected, err);
}

int mzl_rest_gen_api::compare_uuids(void* left, void* right) {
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
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // The lengths of real uuids are far below int's range.
  return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

vlx_error_code_t mzl_rest_gen_api::copy_handle(void* source, void** copy, vlx_error_t* err) {
  if (source == nullptr) {
    return set_error(vlx_make_error_code(1, 0), err);
  }
  if (copy == nullptr) {
    return set_error(vlx_make_error_code(1, 0), err);
  }
  const auto* src = static_cast<rest_handle*>(source);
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

}  // namespace vlx
