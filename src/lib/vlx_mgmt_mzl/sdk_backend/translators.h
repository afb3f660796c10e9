// The SDK's status enumerations turned into device-library error codes.
// Each translator fills the caller's record through set_error (a null
// record is a pass-through) and returns the code, domain 0.
#pragma once

#include "vlx_mgmt/common/vlx_error.h"
#include "vlx_mgmt_mzl/sdk_backend/vlx_sdk_abi.h"

namespace vlx {

// General statuses: 0->0, 1->2, 2->11, 3->3, 4->18, 5->6, 6->15, else 7.
// Statuses 2 and 6 fill the record too, so a failed call never leaves a
// record that reads as success.
vlx_error_code_t map_vlx_status_to_mzl_error(vlx_status_result_t status, vlx_error* error);
vlx_error_code_t map_vlx_volmgmt_status_to_mzl_error(vlx_vol_mgmt_result_t status,
                                                     vlx_error* error);
vlx_error_code_t map_vlx_format_status_to_mzl_error(vlx_quillon_format_status_t status,
                                                    vlx_error* error);
vlx_error_code_t map_vlx_prealloc_status_to_mzl_error(vlx_quillon_prealloc_status_t status,
                                                      vlx_error* error);
vlx_error_code_t map_vlx_detach_status_to_mzl_error(vlx_quillon_detach_status_t status,
                                                    vlx_error* error);
vlx_error_code_t map_vlx_extender_status_to_mzl_error(vlx_quillon_extender_status_t status,
                                                      vlx_error* error);
// Update statuses 13 and 15 are successes.
vlx_error_code_t map_vlx_update_status_to_mzl_error(vlx_quillon_update_status_t status,
                                                    vlx_error* error);
vlx_error_code_t map_vlx_attach_status_to_mzl_error(vlx_quillon_attach_status_t status,
                                                    vlx_error* error);
vlx_error_code_t map_vlx_nzr_ver_status_to_mzl_error(vlx_quillon_nzr_ver_status_t status,
                                                     vlx_error* error);

}  // namespace vlx
