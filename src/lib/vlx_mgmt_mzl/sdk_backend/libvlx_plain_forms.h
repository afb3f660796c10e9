// The extended operations (the SDK calls whose names end in 2) carried out
// through their plain forms, for an SDK that lacks the extended name. Each
// adapter has its extended form's signature, builds the plain request from
// the handle record and its arguments, calls the plain entry point through
// the bound table (so a library lacking both forms ends at the plain
// form's default) and answers the status word of the record it returns.
#pragma once

#include "vlx_mgmt_mzl/sdk_backend/vlx_sdk_abi.h"

namespace vlx {

int32_t libvlx_plain_vlx_format_quillon(vlx_quillon_handle* handle,
                                        vlx_quillon_format_request* request,
                                        vlx_progress* progress);
int32_t libvlx_plain_vlx_update_quillon_firmware(vlx_quillon_handle* handle,
                                                 vlx_quillon_update_request* request,
                                                 vlx_progress* progress);
int32_t libvlx_plain_vlx_detach_quillon(vlx_quillon_handle* handle,
                                        vlx_quillon_detach_request* request,
                                        vlx_progress* progress);
int32_t libvlx_plain_vlx_attach_quillon(vlx_quillon_handle* handle,
                                        vlx_quillon_attach_request* request,
                                        vlx_progress* progress);
int32_t libvlx_plain_vlx_get_nzr_firmware_ver(vlx_quillon_handle* handle,
                                              vlx_nzr_ver_request* request,
                                              vlx_firmware_version* version, void* reserved);

}  // namespace vlx
