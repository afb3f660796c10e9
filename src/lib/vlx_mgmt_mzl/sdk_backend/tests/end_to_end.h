// One pass through the provider's exported mzl_* forwarders over whichever
// stand-in SDK variant is on the library path (and no libmzl.so): start,
// find the first module, read its serial number and state, format it with
// the defaults, attach and detach it, stop. Each step's answer is kept for
// the variant's test to compare with what that variant gives.
#pragma once

#include <string>

#include "sdk_test_support.h"
#include "vlx_mgmt_mzl/binding/mzl_binding.h"
#include "vlx_mgmt_mzl/generated/mzl_forwarders.h"

namespace sdk_test {

struct end_to_end {
  vlx_error_code_t init = 99;
  uint8_t found = 0;
  std::string serial;  // "(null)" for a null text
  vlx_error_code_t serial_error = 99;
  uint64_t state = 99;
  vlx_error_code_t state_error = 99;
  vlx_error_code_t format = 99;
  vlx_error_code_t attach = 99;
  vlx_error_code_t detach = 99;
};

// A detached module "e2e0" (serial 4242) whose format records allow the
// defaults: 512-byte sectors, a default size of 400000 MiB.
inline void script_end_to_end_module() {
  fake_vlx_add_module("e2e0", 4242, 0x1aed, 0x1005, 0);
  record<vlx_quillon_static_format_info>()
      .at(VLX_STATIC_FORMAT_DEFAULT_SECTOR, uint32_t{512})
      .at(VLX_STATIC_FORMAT_MIN_SECTOR, uint32_t{512})
      .at(VLX_STATIC_FORMAT_MAX_SECTOR, uint32_t{4096})
      .at(VLX_STATIC_FORMAT_MULTIPLIER, uint32_t{512})
      .set(0, SDK_ENTRY(vlx_quillon_get_static_format_info));
  record<vlx_quillon_format_sizes>()
      .at(VLX_FORMAT_SIZES_OVERFORMAT, uint64_t{800000})
      .at(VLX_FORMAT_SIZES_DEFAULT, uint64_t{400000})
      .set(0, SDK_ENTRY(vlx_quillon_get_format_sizes));
}

// Runs an operation made by create on the module to its result.
template <typename Create>
vlx_error_code_t run_operation(void* module, Create create) {
  void* op = nullptr;
  vlx_error_code_t made = create(module, &op, nullptr);
  if (made != 0) return made;
  vlx_error e{};
  vlx_error_code_t result = mzl_op_start(op, &e);
  const vlx_error_code_t waited = mzl_op_wait_for_result(op, &e);
  if (result == 0) result = waited;
  mzl_destroy(&op, nullptr);
  return result;
}

inline end_to_end run_end_to_end() {
  end_to_end r;
  vlx_error e{};
  r.init = mzl_init(0, &e);
  void* cursor = nullptr;
  r.found = mzl_nbm_iterate(&cursor, 1, &e);
  void* module = cursor;
  if (module == nullptr) mzl_nbm_create_by_index(0, &module, &e);
  e = vlx_error{};
  const char* serial = mzl_serial_number(module, &e);
  r.serial = serial ? serial : "(null)";
  r.serial_error = e.code;
  e = vlx_error{};
  r.state = mzl_nbm_state(module, &e);
  r.state_error = e.code;
  r.format = run_operation(module, &mzl_nbm_format_create);
  r.attach = run_operation(module, &mzl_nbm_attach_create);
  r.detach = run_operation(module, &mzl_nbm_detach_create);
  mzl_destroy(&module, nullptr);
  mzl_fini();
  return r;
}

// The pass over the variant in `dir`, which must be on the library path,
// with the messages registered and the module above scripted on a fresh
// stand-in of API version 4.
inline void run_end_to_end_over(const char* dir, end_to_end* r) {
  ASSERT_TRUE(on_library_path(dir)) << "run through CTest";
  register_messages();
  fake_vlx_reset();
  fake_vlx_set_api_version(4);
  script_end_to_end_module();
  *r = run_end_to_end();
}

}  // namespace sdk_test
