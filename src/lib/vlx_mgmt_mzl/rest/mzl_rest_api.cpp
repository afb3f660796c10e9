/*
 * Turns calls of the device API into requests to the REST model server by passing each one to the
 * strategy with the shared client and a path under /mzl. A caller normally gets a module from
 * nbm_iterate, then uses its handle as the parent for the adapter, the storage units or an
 * operation. Operations go through create_operation, then op_start, and are followed with the
 * running and progress calls or op_wait_for_result. Handles cross the interface as void pointers
 * and are cast back to rest_handle here.
 */
#include "vlx_mgmt_mzl/rest/mzl_rest_api.h"

#include <string>

#include "vlx_mgmt_mzl/rest/mzl_rest_gen_support.h"
#include "vlx_mgmt_mzl/rest/rest_handle.h"

namespace vlx {

namespace {

const std::string k_base = "/mzl";

// Adds no separator, so the noun must begin with a slash: "/nbm" gives "/mzl/nbm".
std::string collection(const char* noun) { return k_base + noun; }

// The casts check nothing, so a pointer that did not come from this REST back end is undefined
// behavior here. The second form reinterprets the address of the caller's pointer, which lets the
// strategy write the new handle straight into it.
rest_handle* as_handle(void* h) { return static_cast<rest_handle*>(h); }
rest_handle** as_handle_out(void** h) { return reinterpret_cast<rest_handle**>(h); }

constexpr vlx_error_code_t k_invalid_handle = vlx_make_error_code(1, 0);

}  // namespace

// The strategy is created here, so the methods below use strategy_ without the null checks made in
// the base class.
mzl_rest_api::mzl_rest_api(const std::shared_ptr<conn_endpoint>& endpoint)
    : mzl_rest_gen_api(endpoint, std::make_shared<rest_strategy>()) {}

mzl_rest_api::~mzl_rest_api() = default;

bool mzl_rest_api::is_driver_loaded() { return true; }

vlx_error_code_t mzl_rest_api::persistent_paths(void* handle, const char*** paths,
                                                uint16_t* count, vlx_error_t* err) {
  return rest_gen_support::comma_list(*strategy_, client_, handle, "persistent_paths", paths, count,
                                      err);
}

vlx_error_code_t mzl_rest_api::adapter_create(void* nbm, void** adapter, vlx_error_t* err) {
  rest_zero_error(err);
  return strategy_->create_from_parent(client_, as_handle(nbm), as_handle_out(adapter), k_base,
                                       "/adapter", err);
}

vlx_error_code_t mzl_rest_api::clear_cache(void* handle, vlx_error_t* err) {
  return strategy_->clear_cache(handle, err);
}

vlx_error_code_t mzl_rest_api::host_create(void** host, vlx_error_t* err) {
  rest_zero_error(err);
  // Built once, at the first call, and reused; initialization of a local static is thread-safe.
  static const std::string path = collection("/host");
  return strategy_->create_rest_handle_from_single_uuid_url(client_, as_handle_out(host), path,
                                                            path, err);
}

uint8_t mzl_rest_api::nbm_iterate(void** cursor, uint8_t free_previous, vlx_error_t* err) {
  static const std::string path = collection("/nbm");
  // The strategy answers with a bool, and the interface wants exactly 1 or 0.
  return strategy_->iterate(client_, as_handle_out(cursor), path, free_previous, err) ? 1 : 0;
}

vlx_error_code_t mzl_rest_api::create_operation(void* nbm, void** out, const char* noun,
                                                vlx_error_t* err) {
  // A null module would have no uuid to name as the operation's parent.
  if (nbm == nullptr) {
    return set_error(k_invalid_handle, err);
  }
  // Ties the operation to the module by uuid only. For a module with uuid "u1", nbm_attach_create
  // passes "u1" and "/mzl/nbm_attach". Nothing here starts it; that takes op_start.
  return strategy_->create_simulated_op_handle(client_, as_handle_out(out), as_handle(nbm)->uuid,
                                               collection(noun), err);
}

vlx_error_code_t mzl_rest_api::nbm_attach_create(void* nbm, void** attach, vlx_error_t* err) {
  return create_operation(nbm, attach, "/nbm_attach", err);
}

vlx_error_code_t mzl_rest_api::nbm_detach_create(void* nbm, void** detach, vlx_error_t* err) {
  return create_operation(nbm, detach, "/nbm_detach", err);
}

vlx_error_code_t mzl_rest_api::nbm_format_create(void* nbm, void** format, vlx_error_t* err) {
  return create_operation(nbm, format, "/nbm_format", err);
}

vlx_error_code_t mzl_rest_api::nbm_update_create_from_nzr(void* nbm, const char*, void** update,
                                                          vlx_error_t* err) {
  return create_operation(nbm, update, "/nbm_update", err);
}

// The simulator accepts every parameter set.
vlx_error_code_t mzl_rest_api::nbm_format_validate(void*, vlx_error_t* err) {
  return set_error(0, err);
}

vlx_error_code_t mzl_rest_api::nbm_update_validate(void*, vlx_error_t* err) {
  return set_error(0, err);
}

vlx_error_code_t mzl_rest_api::open(void* handle, vlx_error_t* err) {
  return rest_handle_open(handle, err);
}

vlx_error_code_t mzl_rest_api::close(void* handle, vlx_error_t* err) {
  return rest_handle_close(handle, err);
}

uint8_t mzl_rest_api::is_handle_open(void* handle, vlx_error_t* err) {
  return rest_handle_is_open(handle, err);
}

vlx_error_code_t mzl_rest_api::op_start(void* handle, vlx_error_t* err) {
  return strategy_->start_simulated_op(client_, as_handle(handle), err);
}

uint8_t mzl_rest_api::op_is_running(void* handle) {
  // This slot has no error parameter, so the strategy gets null and the caller sees only the flag.
  // The progress call below is the same; op_wait_for_result is the one that returns a code and
  // fills a record.
  return strategy_->is_simulated_op_running(client_, as_handle(handle), nullptr) ? 1 : 0;
}

uint8_t mzl_rest_api::op_get_progress_percent(void* handle) {
  return strategy_->get_simulated_op_progress_percent(client_, as_handle(handle), nullptr);
}

vlx_error_code_t mzl_rest_api::op_wait_for_result(void* handle, vlx_error_t* err) {
  return strategy_->wait_for_simulated_op_result(client_, as_handle(handle), err);
}

uint8_t mzl_rest_api::vsu_iterate(void* nbm, void** cursor, uint8_t free_previous,
                                  vlx_error_t* err) {
  // The base path and the noun go in separately, unlike in nbm_iterate, which passes one joined
  // path, because this walk starts from a parent handle.
  return strategy_->iterate_from_parent(client_, as_handle(nbm), as_handle_out(cursor), k_base,
                                        "/vsu", "/vsu", free_previous, err)
             ? 1
             : 0;
}

}  // namespace vlx
