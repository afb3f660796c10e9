// The hand-written members of the generated device API over REST: its
// client, the availability probe and the field read every getter goes
// through.
#include "vlx_mgmt_mzl/rest/mzl_rest_gen_api.h"
#include "vlx_mgmt_mzl/rest/mzl_rest_gen_support.h"
#include "vlx_mgmt_mzl/rest/rest_field_check.h"
#include "vlx_mgmt_mzl/rest/rest_handle.h"

namespace vlx {

using rest_gen_support::k_internal_failure;
using rest_gen_support::make_client;

// Only sets up the members. A null endpoint leaves client_ null, and a null strategy is accepted
// and reported later by the methods that check for it.
mzl_rest_gen_api::mzl_rest_gen_api(const std::shared_ptr<conn_endpoint>& endpoint,
                                   std::shared_ptr<rest_strategy> strategy)
    : client_(make_client(endpoint)), strategy_(std::move(strategy)) {}

// Releases the strategy before the client, whatever order the members are declared in.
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
  // Only code 85 is translated, in both the return value and the record, so callers can tell a
  // server without /mzl from other failures, which pass unchanged. The fetched document is dropped
  // on return.
  if (rc == vlx_make_error_code(85, 0)) {
    return set_error(vlx_make_error_code(90014, 0), err);
  }
  return rc;
}

// Client and strategy stay in place until the destructor, so nothing is released here.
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
    // The singleton has static lifetime, so the returned reference stays valid; callers recognize
    // failure by isNull().
    return Json::Value::nullSingleton();
  }
  return rest_field_check::value_from_field(*strategy_, client_, handle, key, expected, err);
}

}  // namespace vlx
