// The management API answered by a REST model server (simulator mode): the
// host object is the first uuid listed under /mgmt/host, and its members are
// read from the bulk reply of /mgmt through the bulk-get strategy, so one
// conditional GET per update pass serves every read. Members are read
// through the shared REST field check; a member of the wrong kind gives a
// null text or 0 with error 11, never an exception.
#pragma once

#include <memory>

#include "vlx_http/conn_endpoint.h"
#include "vlx_http/http_client.h"
#include "vlx_mgmt_mzl/mgmt_api.h"
#include "vlx_mgmt_mzl/rest/rest_strategy.h"

namespace vlx {

// Every entry point of the host's fields; host_create and clear_cache are
// the hand-written class's.
class mgmt_rest_gen_api : public mgmt_api {
 public:
  static const char* const BASE_PATH;  // "/mgmt"
  static const char* const HOST_NOUN;  // "/host"

  // A plain client when the endpoint's protocol is exactly "http", a TLS one
  // with the endpoint's trust settings otherwise; JSON content type, kept
  // connection, no redirects followed. Nothing is sent here.
  mgmt_rest_gen_api(const std::shared_ptr<conn_endpoint>& endpoint,
                    std::shared_ptr<rest_strategy> strategy);
  ~mgmt_rest_gen_api() override;

  void update_starting() override;
  int get_api_type() override;
  // One GET of /mgmt; a missing resource (85) is 90014.
  vlx_error_code_t init(void* context, vlx_error_t* err) override;
  void fini() override;
  vlx_error_code_t destroy(void** handle, vlx_error_t* err) override;

#define VLX_MGMT_REST_TEXT(name)                                    \
  uint8_t host_has_##name(void* handle, vlx_error_t* err) override; \
  const char* host_##name(void* handle, vlx_error_t* err) override;
#define VLX_MGMT_REST_U64(name)                                     \
  uint8_t host_has_##name(void* handle, vlx_error_t* err) override; \
  uint64_t host_##name(void* handle, vlx_error_t* err) override;
#define VLX_MGMT_REST_U8(name)                                      \
  uint8_t host_has_##name(void* handle, vlx_error_t* err) override; \
  uint8_t host_##name(void* handle, vlx_error_t* err) override;
#include "vlx_mgmt/mgmt_api/mgmt_rest_fields.def"

  vlx_error_code_t host_set_zrs_data(void* handle, uint64_t value, vlx_error_t* err) override;
  vlx_error_code_t host_clear_zrs_data(void* handle, vlx_error_t* err) override;
  vlx_error_code_t host_set_zrs_enabled(void* handle, uint8_t value, vlx_error_t* err) override;
  vlx_error_code_t host_clear_zrs_enabled(void* handle, vlx_error_t* err) override;

  const std::shared_ptr<http_client>& client() const { return client_; }
  const std::shared_ptr<rest_strategy>& strategy() const { return strategy_; }

 protected:
  std::shared_ptr<http_client> client_;
  std::shared_ptr<rest_strategy> strategy_;
};

class mgmt_rest_api : public mgmt_rest_gen_api {
 public:
  // The bulk-get strategy over /mgmt.
  explicit mgmt_rest_api(const std::shared_ptr<conn_endpoint>& endpoint);

  vlx_error_code_t clear_cache(void* handle, vlx_error_t* err) override;
  // The first uuid listed by GET /mgmt/host; an empty list is 11 and no handle.
  vlx_error_code_t host_create(void** handle, vlx_error_t* err) override;
};

}  // namespace vlx
