// The device API in simulator mode: every device object is a document of the
// REST model server. Navigation goes from the host down to the modules and
// their storage units; attach, detach, format and firmware update run as
// simulated operations the server advances; what the simulator does not
// model answers 18 and sends nothing.
#pragma once

#include <memory>

#include "vlx_mgmt_mzl/rest/mzl_rest_gen_api.h"

namespace vlx {

class mzl_rest_api : public mzl_rest_gen_api {
 public:
  // A plain strategy of its own: no cache, no bulk read.
  explicit mzl_rest_api(const std::shared_ptr<conn_endpoint>& endpoint);
  ~mzl_rest_api() override;

  // The simulator always has its driver.
  virtual bool is_driver_loaded();

  vlx_error_code_t persistent_paths(void* handle, const char*** paths, uint16_t* count,
                                    vlx_error_t* err) override;
  vlx_error_code_t adapter_create(void* nbm, void** adapter, vlx_error_t* err) override;
  vlx_error_code_t clear_cache(void* handle, vlx_error_t* err) override;
  vlx_error_code_t host_create(void** host, vlx_error_t* err) override;
  uint8_t nbm_iterate(void** cursor, uint8_t free_previous, vlx_error_t* err) override;
  vlx_error_code_t nbm_attach_create(void* nbm, void** attach, vlx_error_t* err) override;
  vlx_error_code_t nbm_detach_create(void* nbm, void** detach, vlx_error_t* err) override;
  vlx_error_code_t nbm_format_create(void* nbm, void** format, vlx_error_t* err) override;
  vlx_error_code_t nbm_format_validate(void* format, vlx_error_t* err) override;
  // The firmware path is not used: the simulator has no archive to read.
  vlx_error_code_t nbm_update_create_from_nzr(void* nbm, const char* nzr_path, void** update,
                                              vlx_error_t* err) override;
  vlx_error_code_t nbm_update_validate(void* update, vlx_error_t* err) override;
  vlx_error_code_t open(void* handle, vlx_error_t* err) override;
  vlx_error_code_t close(void* handle, vlx_error_t* err) override;
  uint8_t is_handle_open(void* handle, vlx_error_t* err) override;
  vlx_error_code_t op_start(void* handle, vlx_error_t* err) override;
  uint8_t op_is_running(void* handle) override;
  uint8_t op_get_progress_percent(void* handle) override;
  vlx_error_code_t op_wait_for_result(void* handle, vlx_error_t* err) override;
  uint8_t vsu_iterate(void* nbm, void** cursor, uint8_t free_previous, vlx_error_t* err) override;

 private:
  vlx_error_code_t create_operation(void* nbm, void** out, const char* noun, vlx_error_t* err);
};

}  // namespace vlx
