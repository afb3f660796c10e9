// The entry points of the back end over the outside SDK for a module's long
// operations, its media event log and sure erase, which the SDK does not
// offer (sdk_operations.h).
#include <new>

#include "vlx_mgmt_mzl/sdk_backend/mzl_libvlx.h"
#include "vlx_mgmt_mzl/sdk_backend/sdk_operations.h"
#include "vlx_mgmt_mzl/sdk_backend/translators.h"

namespace vlx {

namespace {

constexpr vlx_error_code_t kInvalidHandle = 1;
constexpr vlx_error_code_t kOutOfMemory = 6;
constexpr vlx_error_code_t kNotImplemented = 18;
constexpr vlx_error_code_t kInvalidInput = 36;

// A status entry point's object: error 1 for a null handle or another kind.
template <typename T>
T* status_object(void* handle, vlx_error* err) {
  if (handle == nullptr) {
    set_error(kInvalidHandle, err);
    return nullptr;
  }
  return vf_cachable::from_opaque<T>(handle, err);
}

template <typename T, typename Make>
vlx_error_code_t create_on(void* nbm, void** out, vlx_error* err, Make make) {
  vlx_error local{};
  vlx_error* e = err ? err : &local;
  vf_nbm* module = status_object<vf_nbm>(nbm, e);
  if (module == nullptr) return vlx_error_code_of(*e);
  if (out == nullptr) return set_error(kInvalidInput, e);
  T* op = make(module, e);
  if (op == nullptr) return vlx_error_code_of(*e);
  *out = op->opaque();
  return set_error(0, e);
}

vlx_error_code_t not_offered(vlx_error* err) { return set_error(kNotImplemented, err); }

}  // namespace

// ------------------------------------------------------------ creation

vlx_error_code_t mzl_libvlx::mzl_nbm_attach_create(void* nbm, void** out, vlx_error_t* err) {
  return create_on<vf_nbm_attach>(nbm, out, err, &vf_nbm_attach::create);
}
vlx_error_code_t mzl_libvlx::mzl_nbm_detach_create(void* nbm, void** out, vlx_error_t* err) {
  return create_on<vf_nbm_detach>(nbm, out, err, &vf_nbm_detach::create);
}
vlx_error_code_t mzl_libvlx::mzl_nbm_format_create(void* nbm, void** out, vlx_error_t* err) {
  return create_on<vf_nbm_format>(nbm, out, err, &vf_nbm_format::create);
}
vlx_error_code_t mzl_libvlx::mzl_nbm_update_create_from_nzr(void* nbm, const char* path,
                                                            void** out, vlx_error_t* err) {
  return create_on<vf_nbm_update>(nbm, out, err, [path](vf_nbm* m, vlx_error* e) {
    return vf_nbm_update::create(m, path, e);
  });
}
vlx_error_code_t mzl_libvlx::mzl_nbm_mel_create(void** out, vlx_error_t* err) {
  if (out == nullptr) return set_error(kInvalidInput, err);
  try {
    vf_nbm_mel* mel = new vf_nbm_mel(fresh_init(nullptr, 0));
    *out = mel->opaque();
    return set_error(0, err);
  } catch (const std::bad_alloc&) {
    return set_error(kOutOfMemory, err);
  }
}

// ------------------------------------------------------------ detach

vlx_error_code_t mzl_libvlx::mzl_nbm_detach_set_force(void* h, uint8_t value, vlx_error_t* err) {
  vf_nbm_detach* op = status_object<vf_nbm_detach>(h, err);
  return op ? op->set_force(value, err) : kInvalidHandle;
}

// ------------------------------------------------------------ format

#define VLX_FORMAT_SETTER(entry, type, method)                                     \
  vlx_error_code_t mzl_libvlx::entry(void* h, type value, vlx_error_t* err) {      \
    vf_nbm_format* op = status_object<vf_nbm_format>(h, err);                      \
    return op ? op->method(value, err) : kInvalidHandle;                           \
  }
VLX_FORMAT_SETTER(mzl_nbm_format_set_size_pct, uint8_t, set_size_pct)
VLX_FORMAT_SETTER(mzl_nbm_format_set_size_bytes, uint64_t, set_size_bytes)
VLX_FORMAT_SETTER(mzl_nbm_format_set_size_mode, uint64_t, set_size_mode)
VLX_FORMAT_SETTER(mzl_nbm_format_set_sector_size_bytes, uint32_t, set_sector_size_bytes)
VLX_FORMAT_SETTER(mzl_nbm_format_set_force, uint8_t, set_force)
#undef VLX_FORMAT_SETTER

vlx_error_code_t mzl_libvlx::mzl_nbm_format_validate(void* h, vlx_error_t* err) {
  vf_nbm_format* op = status_object<vf_nbm_format>(h, err);
  return op ? op->validate(err) : kInvalidHandle;
}

// Value and presence of a format attribute: presence is the given
// expression (always 1 with success, or the record's).
#define VLX_FORMAT_GETTER(attr, type, value, presence)                             \
  uint8_t mzl_libvlx::mzl_nbm_format_has_##attr(void* h, vlx_error_t* err) {       \
    vf_nbm_format* op = vf_cachable::from_opaque<vf_nbm_format>(h, err);           \
    if (op == nullptr) return 0;                                                   \
    return (presence) ? 1 : 0;                                                     \
  }                                                                                \
  type mzl_libvlx::mzl_nbm_format_##attr(void* h, vlx_error_t* err) {              \
    vf_nbm_format* op = vf_cachable::from_opaque<vf_nbm_format>(h, err);           \
    return op ? (value) : type{};                                                  \
  }
VLX_FORMAT_GETTER(size_pct, uint8_t, op->size_pct(err), set_error(0, err) == 0)
VLX_FORMAT_GETTER(size_bytes, uint64_t, op->size_bytes(err), set_error(0, err) == 0)
VLX_FORMAT_GETTER(size_mode, uint64_t, (not_offered(err), uint64_t{0}), not_offered(err) == 0)
VLX_FORMAT_GETTER(sector_size_bytes, uint32_t, op->sector_size_bytes(err),
                  set_error(0, err) == 0)
VLX_FORMAT_GETTER(sector_size_multiplier, uint32_t, op->sector_size_multiplier(err),
                  op->has_static(err))
VLX_FORMAT_GETTER(power_of_two_sector_size, uint8_t, op->power_of_two_sector_size(err),
                  op->has_static(err))
VLX_FORMAT_GETTER(min_sector_size_bytes, uint32_t, op->min_sector_size_bytes(err),
                  op->has_static(err))
VLX_FORMAT_GETTER(max_sector_size_bytes, uint32_t, op->max_sector_size_bytes(err),
                  op->has_static(err))
VLX_FORMAT_GETTER(max_size_bytes, uint64_t, op->max_size_bytes(err), op->has_max_size_bytes(err))
VLX_FORMAT_GETTER(force, uint8_t, op->force(err), set_error(0, err) == 0)
VLX_FORMAT_GETTER(disallow_overformat, uint8_t, (set_error(0, err), uint8_t{0}),
                  set_error(0, err) == 0)
#undef VLX_FORMAT_GETTER

// ------------------------------------------------------------ update

vlx_error_code_t mzl_libvlx::mzl_nbm_update_validate(void* h, vlx_error_t* err) {
  if (status_object<vf_nbm_update>(h, err) == nullptr) return kInvalidHandle;
  return set_error(0, err);
}
vlx_error_code_t mzl_libvlx::mzl_nbm_update_set_bypass_check(void* h, uint64_t value,
                                                             vlx_error_t* err) {
  vf_nbm_update* op = status_object<vf_nbm_update>(h, err);
  return op ? op->set_bypass_check(value, err) : kInvalidHandle;
}
vlx_error_code_t mzl_libvlx::mzl_nbm_update_set_pretend(void* h, uint8_t value,
                                                        vlx_error_t* err) {
  vf_nbm_update* op = status_object<vf_nbm_update>(h, err);
  return op ? op->set_pretend(value, err) : kInvalidHandle;
}
#define VLX_PROGRAM_SETTER(entry)                                                  \
  vlx_error_code_t mzl_libvlx::entry(void* h, uint8_t value, vlx_error_t* err) {   \
    vf_nbm_update* op = status_object<vf_nbm_update>(h, err);                      \
    return op ? op->set_program(value, err) : kInvalidHandle;                      \
  }
VLX_PROGRAM_SETTER(mzl_nbm_update_set_program_smp)
VLX_PROGRAM_SETTER(mzl_nbm_update_set_program_fpga)
VLX_PROGRAM_SETTER(mzl_nbm_update_set_program_smpbase)
#undef VLX_PROGRAM_SETTER
vlx_error_code_t mzl_libvlx::mzl_nbm_update_set_override_part_number(void* h, const char*,
                                                                     vlx_error_t* err) {
  if (status_object<vf_nbm_update>(h, err) == nullptr) return kInvalidHandle;
  return not_offered(err);
}
uint8_t mzl_libvlx::mzl_nbm_update_has_part_number(void* h, vlx_error_t* err) {
  if (vf_cachable::from_opaque<vf_nbm_update>(h, err) != nullptr) not_offered(err);
  return 0;
}
const char* mzl_libvlx::mzl_nbm_update_part_number(void* h, vlx_error_t* err) {
  if (vf_cachable::from_opaque<vf_nbm_update>(h, err) != nullptr) not_offered(err);
  return nullptr;
}

#define VLX_UPDATE_GETTER(attr, type, value, presence)                             \
  uint8_t mzl_libvlx::mzl_nbm_update_has_##attr(void* h, vlx_error_t* err) {       \
    vf_nbm_update* op = vf_cachable::from_opaque<vf_nbm_update>(h, err);           \
    if (op == nullptr) return 0;                                                   \
    return (presence) ? 1 : 0;                                                     \
  }                                                                                \
  type mzl_libvlx::mzl_nbm_update_##attr(void* h, vlx_error_t* err) {              \
    vf_nbm_update* op = vf_cachable::from_opaque<vf_nbm_update>(h, err);           \
    return op ? (value) : type{};                                                  \
  }
VLX_UPDATE_GETTER(fw_before_revision, uint32_t, op->fw_before(0, err), set_error(0, err) == 0)
VLX_UPDATE_GETTER(fw_before_major_ver, uint32_t, op->fw_before(1, err), set_error(0, err) == 0)
VLX_UPDATE_GETTER(fw_before_minor_ver, uint32_t, op->fw_before(2, err), set_error(0, err) == 0)
VLX_UPDATE_GETTER(fw_before_micro_ver, uint32_t, op->fw_before(3, err), set_error(0, err) == 0)
VLX_UPDATE_GETTER(fw_after_revision, uint32_t, op->fw_after(0, err), op->has_fw_after(err))
VLX_UPDATE_GETTER(fw_after_major_ver, uint32_t, op->fw_after(1, err), op->has_fw_after(err))
VLX_UPDATE_GETTER(fw_after_minor_ver, uint32_t, op->fw_after(2, err), op->has_fw_after(err))
VLX_UPDATE_GETTER(fw_after_micro_ver, uint32_t, op->fw_after(3, err), op->has_fw_after(err))
VLX_UPDATE_GETTER(smp_result, uint64_t, op->smp_result(err), set_error(0, err) == 0)
VLX_UPDATE_GETTER(smpbase_result, uint64_t, op->smp_result(err), set_error(0, err) == 0)
VLX_UPDATE_GETTER(fpga_result, uint64_t, op->fpga_result(err), set_error(0, err) == 0)
#undef VLX_UPDATE_GETTER

// ------------------------------------------------------------ media event log

vlx_error_code_t mzl_libvlx::mzl_nbm_mel_read_from_nbm(void* mel, void* nbm, vlx_error_t* err) {
  vf_nbm_mel* log = status_object<vf_nbm_mel>(mel, err);
  if (log == nullptr) return kInvalidHandle;
  vf_nbm* module = status_object<vf_nbm>(nbm, err);
  if (module == nullptr) return kInvalidHandle;
  return log->read_from_nbm(module, err);
}
vlx_error_code_t mzl_libvlx::mzl_nbm_mel_read_from_xml(void* mel, const char* xml,
                                                       vlx_error_t* err) {
  vf_nbm_mel* log = status_object<vf_nbm_mel>(mel, err);
  return log ? log->read_from_xml(xml, err) : kInvalidHandle;
}
vlx_error_code_t mzl_libvlx::mzl_nbm_mel_write_to_xml(void* mel, const char** xml,
                                                      vlx_error_t* err) {
  vf_nbm_mel* log = status_object<vf_nbm_mel>(mel, err);
  if (log == nullptr) return kInvalidHandle;
  if (xml == nullptr) return set_error(kInvalidInput, err);
  *xml = log->text();
  return set_error(0, err);
}
vlx_error_code_t mzl_libvlx::mzl_nbm_mel_set_pretty_print(void* mel, uint8_t value,
                                                          vlx_error_t* err) {
  vf_nbm_mel* log = status_object<vf_nbm_mel>(mel, err);
  if (log == nullptr) return kInvalidHandle;
  log->set_pretty_print(value);
  return set_error(0, err);
}

// ------------------------------------------------------------ sure erase

vlx_error_code_t mzl_libvlx::mzl_nbm_sure_erase_create(void*, void**, vlx_error_t* err) {
  return not_offered(err);
}
vlx_error_code_t mzl_libvlx::mzl_nbm_sure_erase_read_report(void*, void**, vlx_error_t* err) {
  return not_offered(err);
}
vlx_error_code_t mzl_libvlx::mzl_nbm_sure_erase_free_report(void*, void**, vlx_error_t* err) {
  return not_offered(err);
}
// Refused with error 18 in the record and in the answer, so that no caller
// reads a success.
vlx_error_code_t mzl_libvlx::mzl_nbm_sure_erase_set_purge(void*, uint8_t, vlx_error_t* err) {
  return not_offered(err);
}
vlx_error_code_t mzl_libvlx::mzl_nbm_sure_erase_set_make_inoperable(void*, uint8_t,
                                                                    vlx_error_t* err) {
  return not_offered(err);
}
uint8_t mzl_libvlx::mzl_nbm_sure_erase_purge(void*, vlx_error_t* err) {
  not_offered(err);
  return 0;
}
uint8_t mzl_libvlx::mzl_nbm_sure_erase_has_purge(void*, vlx_error_t* err) {
  not_offered(err);
  return 0;
}
uint8_t mzl_libvlx::mzl_nbm_sure_erase_make_inoperable(void*, vlx_error_t* err) {
  not_offered(err);
  return 0;
}
uint8_t mzl_libvlx::mzl_nbm_sure_erase_has_make_inoperable(void*, vlx_error_t* err) {
  not_offered(err);
  return 0;
}

}  // namespace vlx
