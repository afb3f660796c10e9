#include "vlx_mgmt/mgmt_api/mgmt_rest_api.h"

#include "vlx_mgmt_mzl/rest/mzl_rest_gen_support.h"
#include "vlx_mgmt_mzl/rest/rest_field_check.h"
#include "vlx_mgmt_mzl/rest/rest_strategy_bulk_get.h"

namespace vlx {

namespace fc = rest_field_check;

const char* const mgmt_rest_gen_api::BASE_PATH = "/mgmt";
const char* const mgmt_rest_gen_api::HOST_NOUN = "/host";

using rest_gen_support::k_internal_failure;
using rest_gen_support::make_client;

mgmt_rest_gen_api::mgmt_rest_gen_api(const std::shared_ptr<conn_endpoint>& endpoint,
                                     std::shared_ptr<rest_strategy> strategy)
    : client_(make_client(endpoint)), strategy_(std::move(strategy)) {}

mgmt_rest_gen_api::~mgmt_rest_gen_api() {
  strategy_.reset();
  client_.reset();
}

void mgmt_rest_gen_api::update_starting() {
  if (strategy_) {
    strategy_->update_starting();
  }
}

int mgmt_rest_gen_api::get_api_type() { return 1; }

vlx_error_code_t mgmt_rest_gen_api::init(void*, vlx_error_t* err) {
  if (!strategy_) {
    return set_error(k_internal_failure, err);
  }
  rest_strategy::json_ptr document;
  const vlx_error_code_t rc = strategy_->http_get_json(client_, BASE_PATH, document, err);
  if (rc == vlx_make_error_code(85, 0)) {
    return set_error(vlx_make_error_code(90014, 0), err);
  }
  return rc;
}

void mgmt_rest_gen_api::fini() {}

vlx_error_code_t mgmt_rest_gen_api::destroy(void** handle, vlx_error_t* err) {
  if (!strategy_) {
    return set_error(k_internal_failure, err);
  }
  return strategy_->destroy_rest_handle(client_, handle, err);
}

#define VLX_MGMT_REST_HAS(name)                                                      \
  uint8_t mgmt_rest_gen_api::host_has_##name(void* handle, vlx_error_t* err) {       \
    if (!strategy_) {                                                                \
      set_error(k_internal_failure, err);                                            \
      return 0;                                                                      \
    }                                                                                \
    return strategy_->handle_has_field(client_, static_cast<rest_handle*>(handle), #name, \
                                       err)                                          \
               ? 1                                                                   \
               : 0;                                                                  \
  }
#define VLX_MGMT_REST_TEXT(name)                                                \
  VLX_MGMT_REST_HAS(name)                                                       \
  const char* mgmt_rest_gen_api::host_##name(void* handle, vlx_error_t* err) {  \
    if (!strategy_) {                                                           \
      set_error(k_internal_failure, err);                                       \
      return nullptr;                                                           \
    }                                                                           \
    return fc::text_from_field(*strategy_, client_, handle, #name, err);        \
  }
#define VLX_MGMT_REST_U64(name)                                                 \
  VLX_MGMT_REST_HAS(name)                                                       \
  uint64_t mgmt_rest_gen_api::host_##name(void* handle, vlx_error_t* err) {     \
    if (!strategy_) {                                                           \
      set_error(k_internal_failure, err);                                       \
      return 0;                                                                 \
    }                                                                           \
    return fc::uint64_from_field(*strategy_, client_, handle, #name, err);      \
  }
#define VLX_MGMT_REST_U8(name)                                                          \
  VLX_MGMT_REST_HAS(name)                                                               \
  uint8_t mgmt_rest_gen_api::host_##name(void* handle, vlx_error_t* err) {              \
    if (!strategy_) {                                                                   \
      set_error(k_internal_failure, err);                                               \
      return 0;                                                                         \
    }                                                                                   \
    return static_cast<uint8_t>(fc::uint32_from_field(*strategy_, client_, handle, #name, err) & \
                                0xFFu);                                                 \
  }
#include "vlx_mgmt/mgmt_api/mgmt_rest_fields.def"
#undef VLX_MGMT_REST_HAS

vlx_error_code_t mgmt_rest_gen_api::host_set_zrs_data(void* handle, uint64_t value,
                                                      vlx_error_t* err) {
  if (!strategy_) {
    return set_error(k_internal_failure, err);
  }
  return fc::put_uint_field(*strategy_, client_, handle, "zrs_data", value, err);
}

vlx_error_code_t mgmt_rest_gen_api::host_clear_zrs_data(void* handle, vlx_error_t* err) {
  if (!strategy_) {
    return set_error(k_internal_failure, err);
  }
  return fc::clear_field(*strategy_, client_, handle, "zrs_data", err);
}

vlx_error_code_t mgmt_rest_gen_api::host_set_zrs_enabled(void* handle, uint8_t value,
                                                         vlx_error_t* err) {
  if (!strategy_) {
    return set_error(k_internal_failure, err);
  }
  return fc::put_uint_field(*strategy_, client_, handle, "zrs_enabled", value, err);
}

vlx_error_code_t mgmt_rest_gen_api::host_clear_zrs_enabled(void* handle, vlx_error_t* err) {
  if (!strategy_) {
    return set_error(k_internal_failure, err);
  }
  return fc::clear_field(*strategy_, client_, handle, "zrs_enabled", err);
}

mgmt_rest_api::mgmt_rest_api(const std::shared_ptr<conn_endpoint>& endpoint)
    : mgmt_rest_gen_api(endpoint, std::make_shared<rest_strategy_bulk_get>(
                                      BASE_PATH, rest_strategy_bulk_get::BULK_GET_NOUN)) {}

vlx_error_code_t mgmt_rest_api::clear_cache(void* handle, vlx_error_t* err) {
  if (!strategy_) {
    return set_error(k_internal_failure, err);
  }
  return strategy_->clear_cache(handle, err);
}

vlx_error_code_t mgmt_rest_api::host_create(void** handle, vlx_error_t* err) {
  rest_zero_error(err);
  if (handle == nullptr) {
    return set_error(vlx_make_error_code(1, 0), err);
  }
  if (!strategy_) {
    return set_error(k_internal_failure, err);
  }
  const std::string hosts = std::string(BASE_PATH) + HOST_NOUN;
  rest_handle* created = nullptr;
  const vlx_error_code_t rc =
      strategy_->create_rest_handle_from_single_uuid_url(client_, &created, hosts, hosts, err);
  if (rc == 0) {
    *handle = created;
  }
  return rc;
}

}  // namespace vlx
