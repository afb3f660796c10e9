#include "vlx_mgmt_mzl/sdk_backend/libvlx_plain_forms.h"

#include "vlx_mgmt_mzl/sdk_backend/libvlx_loader.h"
#include "vlx_mgmt_mzl/sdk_backend/sdk_fields.h"

namespace vlx {

namespace {

vlx_plain_head head_of(const vlx_quillon_handle* handle) {
  vlx_plain_head h{};
  h.version = VLX_SDK_RECORD_VERSION;
  if (handle != nullptr) {
    h.by_index = handle->by_index;
    h.index = handle->index;
    h.path = handle->path;
  }
  return h;
}

// The plain progress record: the caller's without its version word. The
// copy lives on the adapter's stack for the blocking call.
vlx_plain_progress progress_of(const vlx_progress* progress) {
  vlx_plain_progress p{};
  if (progress != nullptr) {
    p.zero0 = progress->zero0;
    p.zero1 = progress->zero1;
    p.total = progress->total;
    p.callback = progress->callback;
    p.context = progress->context;
  }
  return p;
}

}  // namespace

int32_t libvlx_plain_vlx_format_quillon(vlx_quillon_handle* handle,
                                        vlx_quillon_format_request* request,
                                        vlx_progress* progress) {
  vlx_plain_progress copy = progress_of(progress);
  vlx_format_plain_request plain{};
  plain.head = head_of(handle);
  if (request != nullptr) {
    plain.word4 = sdk_field<uint32_t>(request, VLX_FORMAT_REQUEST_WORD4);
    plain.size_low = sdk_field<uint32_t>(request, VLX_FORMAT_REQUEST_SIZE_MIB);
    plain.size_high = sdk_field<uint32_t>(request, VLX_FORMAT_REQUEST_SIZE_MIB + 4);
    plain.word20 = sdk_field<uint32_t>(request, VLX_FORMAT_REQUEST_WORD20);
    plain.force = sdk_field<uint8_t>(request, VLX_FORMAT_REQUEST_FORCE);
    plain.sector_size = sdk_field<uint32_t>(request, VLX_FORMAT_REQUEST_SECTOR_SIZE);
    plain.word28 = sdk_field<uint32_t>(request, VLX_FORMAT_REQUEST_WORD28);
  }
  plain.progress = &copy;
  vlx_format_status_record r = libvlx_table.vlx_format_quillon(&plain);
  if (request != nullptr) {
    set_sdk_field<uint8_t>(request, VLX_FORMAT_REQUEST_PLAIN_RESULT,
                           static_cast<uint8_t>(r.word & 0xffu));
  }
  return r.status;
}

int32_t libvlx_plain_vlx_update_quillon_firmware(vlx_quillon_handle* handle,
                                                 vlx_quillon_update_request* request,
                                                 vlx_progress* progress) {
  vlx_plain_progress copy = progress_of(progress);
  vlx_update_plain_request plain{};
  plain.head = head_of(handle);
  if (request != nullptr) {
    plain.archive_path = request->archive_path;
    plain.bypass_check = request->bypass_check;
    plain.pretend = request->pretend;
  }
  plain.progress = &copy;
  return libvlx_table.vlx_update_quillon_firmware(&plain).status;
}

int32_t libvlx_plain_vlx_detach_quillon(vlx_quillon_handle* handle,
                                        vlx_quillon_detach_request* request,
                                        vlx_progress* progress) {
  vlx_plain_progress copy = progress_of(progress);
  vlx_detach_plain_request plain{};
  plain.head = head_of(handle);
  if (request != nullptr) {
    plain.mode = sdk_field<uint32_t>(request, VLX_DETACH_REQUEST_MODE);
    plain.mode_low = static_cast<uint8_t>(plain.mode & 0xffu);
  }
  plain.progress = &copy;
  return libvlx_table.vlx_detach_quillon(&plain).status;
}

int32_t libvlx_plain_vlx_attach_quillon(vlx_quillon_handle* handle, vlx_quillon_attach_request*,
                                        vlx_progress* progress) {
  vlx_plain_progress copy = progress_of(progress);
  vlx_attach_plain_request plain{};
  plain.head = head_of(handle);
  plain.progress = &copy;
  return libvlx_table.vlx_attach_quillon(&plain).status;
}

int32_t libvlx_plain_vlx_get_nzr_firmware_ver(vlx_quillon_handle* handle,
                                              vlx_nzr_ver_request* request,
                                              vlx_firmware_version* version, void*) {
  vlx_nzr_ver_plain_request plain{};
  plain.head = head_of(handle);
  if (request != nullptr) plain.archive_path = request->archive_path;
  vlx_nzr_ver_status_record r = libvlx_table.vlx_get_nzr_firmware_ver(&plain);
  // The status record's words at +8, +12 and +16 are major, minor and
  // micro; +4 is not used.
  if (r.status == 0 && version != nullptr) {
    version->major = r.words[1];
    version->minor = r.words[2];
    version->micro = r.words[3];
  }
  return r.status;
}

}  // namespace vlx
