// The attribute entry points of the back end over the outside SDK whose
// answers follow rules of their own rather than one table row: the answers
// that depend on which kind of object the handle is, the four-record write
// regulation group, the firmware barrier, and the host's and VSU's
// settings.
#include "vlx_mgmt_mzl/generated/sdk_value_maps.h"
#include "vlx_mgmt_mzl/sdk_backend/mzl_libvlx.h"
#include "vlx_mgmt_mzl/sdk_backend/sdk_readers.h"

namespace vlx {

namespace {

constexpr vlx_error_code_t kInvalidHandle = 1;
constexpr vlx_error_code_t kNotImplemented = 18;

template <typename T>
T* quiet(void* handle) {
  return dynamic_cast<T*>(static_cast<vf_cachable*>(handle));
}

// The handle as a module (first) or as the other kind B; error 1 when it is
// neither. A null handle gives neither and leaves the record alone.
template <typename B>
bool module_or(void* handle, vlx_error* err, vf_nbm** module, B** other) {
  *module = nullptr;
  *other = nullptr;
  if (handle == nullptr) return false;
  *module = quiet<vf_nbm>(handle);
  if (*module == nullptr) *other = quiet<B>(handle);
  if (*module == nullptr && *other == nullptr) {
    set_error(kInvalidHandle, err);
    return false;
  }
  return true;
}

// The write regulation group: the four levels' records, all or none.
const vlx_quillon_write_regulation_stats* regulation(vf_nbm* module, vlx_error* err) {
  return sdk_fetch(module, &quillon::cache::get_write_regulation_info, err);
}

enum { kRegTotal = 0, kRegLifespan = 1, kRegPower = 2, kRegThermal = 3 };
constexpr size_t kRegAvgPct = 8;
constexpr size_t kRegAvgSeconds = 12;
constexpr size_t kRegLevel = 16;
constexpr size_t kRegAccumulator = 20;
constexpr size_t kRegCount = 28;

}  // namespace

// ------------------------------------------------------------ by object kind

uint8_t mzl_libvlx::mzl_has_board_kind(void* h, vlx_error_t* err) {
  vf_nbm* module;
  vf_adapter_base* adapter;
  if (!module_or(h, err, &module, &adapter)) return 0;
  if (module != nullptr) return sdk_fetch(module, &quillon::cache::get_pci_info, err) ? 1 : 0;
  return sdk_fetch(adapter, &quillon::cache::get_adapter_info, err) ? 1 : 0;
}
uint64_t mzl_libvlx::mzl_board_kind(void* h, vlx_error_t* err) {
  vf_nbm* module;
  vf_adapter_base* adapter;
  if (!module_or(h, err, &module, &adapter)) return 0;
  if (module != nullptr) {
    const vlx_pci_info* r = sdk_fetch(module, &quillon::cache::get_pci_info, err);
    return r ? sdk_map_pci_board_kind(read_at<uint32_t>(r, VLX_PCI_INFO_DEVICE_ID)) : 0;
  }
  const vlx_quillon_adapter_info* r = sdk_fetch(adapter, &quillon::cache::get_adapter_info, err);
  return r ? sdk_map_slot_board_kind(read_at<uint32_t>(r, VLX_ADAPTER_INFO_SLOT_KIND)) : 0;
}

uint8_t mzl_libvlx::mzl_has_serial_number(void* h, vlx_error_t* err) {
  vf_nbm* module;
  vf_adapter_base* adapter;
  if (!module_or(h, err, &module, &adapter)) return 0;
  if (module != nullptr) return sdk_fetch(module, &quillon::cache::get_product_info, err) ? 1 : 0;
  return sdk_fetch(adapter, &quillon::cache::get_adapter_info, err) ? 1 : 0;
}
const char* mzl_libvlx::mzl_serial_number(void* h, vlx_error_t* err) {
  vf_nbm* module;
  vf_adapter_base* adapter;
  if (!module_or(h, err, &module, &adapter)) return nullptr;
  if (module != nullptr) return sdk_text(module, &quillon::cache::get_product_serial_number, err);
  return sdk_text(adapter, &quillon::cache::get_adapter_serial_number, err);
}

uint8_t mzl_libvlx::mzl_has_device_name(void* h, vlx_error_t* err) {
  vf_nbm* module;
  vf_vsu* vsu;
  if (!module_or(h, err, &module, &vsu)) return 0;
  vf_cachable* o = module ? static_cast<vf_cachable*>(module) : vsu;
  return sdk_fetch(o, &quillon::cache::get_device_id_info, err) ? 1 : 0;
}
const char* mzl_libvlx::mzl_device_name(void* h, vlx_error_t* err) {
  vf_nbm* module;
  vf_vsu* vsu;
  if (!module_or(h, err, &module, &vsu)) return nullptr;
  vf_cachable* o = module ? static_cast<vf_cachable*>(module) : vsu;
  const vlx_quillon_device_identifiers* r = sdk_fetch(o, &quillon::cache::get_device_id_info, err);
  if (r == nullptr) return nullptr;
  return text_at(r, module ? VLX_DEVICE_ID_CONTROL_NAME : VLX_DEVICE_ID_BLOCK_NAME);
}

uint8_t mzl_libvlx::mzl_has_device_path(void* h, vlx_error_t* err) {
  vf_nbm* module;
  vf_vsu* vsu;
  if (!module_or(h, err, &module, &vsu)) return 0;
  vf_cachable* o = module ? static_cast<vf_cachable*>(module) : vsu;
  return sdk_fetch(o, &quillon::cache::get_device_id_info, err) ? 1 : 0;
}
const char* mzl_libvlx::mzl_device_path(void* h, vlx_error_t* err) {
  vf_nbm* module;
  vf_vsu* vsu;
  if (!module_or(h, err, &module, &vsu)) return nullptr;
  if (module != nullptr) return sdk_text(module, &quillon::cache::get_dev_path, err);
  return sdk_text(vsu, &quillon::cache::get_blkdev_path, err);
}

// A module's persistent id is its product serial number; a VSU's is the
// format's unique id, from SDK API version 2 on.
uint8_t mzl_libvlx::mzl_has_persistent_uid(void* h, vlx_error_t* err) {
  vf_nbm* module;
  vf_vsu* vsu;
  if (!module_or(h, err, &module, &vsu)) return 0;
  if (module != nullptr) return sdk_fetch(module, &quillon::cache::get_product_info, err) ? 1 : 0;
  if (!sdk_gate(vsu, 2, err)) return 0;
  return sdk_fetch(vsu, &quillon::cache::get_dynamic_format_info, err) ? 1 : 0;
}
const char* mzl_libvlx::mzl_persistent_uid(void* h, vlx_error_t* err) {
  vf_nbm* module;
  vf_vsu* vsu;
  if (!module_or(h, err, &module, &vsu)) return nullptr;
  if (module != nullptr) return sdk_text(module, &quillon::cache::get_product_serial_number, err);
  if (!sdk_gate(vsu, 2, err)) return nullptr;
  const vlx_quillon_dynamic_format_info* r =
      sdk_fetch(vsu, &quillon::cache::get_dynamic_format_info, err);
  return r ? text_at(r, 28) : nullptr;
}

// The extended part number is not given by the SDK, whatever the handle.
uint8_t mzl_libvlx::mzl_has_part_number_ea(void*, vlx_error_t* err) {
  set_error(kNotImplemented, err);
  return 0;
}
const char* mzl_libvlx::mzl_part_number_ea(void*, vlx_error_t* err) {
  set_error(kNotImplemented, err);
  return nullptr;
}

// ------------------------------------------------------------ write regulation

#define VLX_REGULATION(attr, type, convert)                         \
  uint8_t mzl_libvlx::mzl_has_##attr(void* h, vlx_error_t* err) {                  \
    vf_nbm* m = sdk_object<vf_nbm>(h, err);                                        \
    return m && regulation(m, err) ? 1 : 0;                                        \
  }                                                                                \
  type mzl_libvlx::mzl_##attr(void* h, vlx_error_t* err) {                         \
    vf_nbm* m = sdk_object<vf_nbm>(h, err);                                        \
    const vlx_quillon_write_regulation_stats* r = m ? regulation(m, err) : nullptr; \
    return r ? convert : type{};                                                   \
  }
VLX_REGULATION(write_reg_total_avg_pct, float,
               read_at<float>(&r[kRegTotal], kRegAvgPct))
VLX_REGULATION(write_reg_lifespan_avg_pct, float,
               read_at<float>(&r[kRegLifespan], kRegAvgPct))
VLX_REGULATION(write_reg_power_avg_pct, float,
               read_at<float>(&r[kRegPower], kRegAvgPct))
VLX_REGULATION(write_reg_thermal_avg_pct, float,
               read_at<float>(&r[kRegThermal], kRegAvgPct))
VLX_REGULATION(write_reg_avg_seconds, uint16_t,
               low16(read_at<uint32_t>(&r[kRegTotal], kRegAvgSeconds)))
VLX_REGULATION(write_reg_total_level, uint64_t,
               sdk_map_write_reg_level(read_at<uint32_t>(&r[kRegTotal], kRegLevel)))
VLX_REGULATION(write_reg_lifespan_level, uint64_t,
               sdk_map_write_reg_level(read_at<uint32_t>(&r[kRegLifespan], kRegLevel)))
VLX_REGULATION(write_reg_power_level, uint64_t,
               sdk_map_write_reg_level(read_at<uint32_t>(&r[kRegPower], kRegLevel)))
VLX_REGULATION(write_reg_thermal_level, uint64_t,
               sdk_map_write_reg_level(read_at<uint32_t>(&r[kRegThermal], kRegLevel)))
VLX_REGULATION(write_reg_update_accumulator, uint64_t,
               read_at<uint64_t>(&r[kRegTotal], kRegAccumulator))
VLX_REGULATION(write_reg_update_count, uint64_t,
               read_at<uint64_t>(&r[kRegTotal], kRegCount))
#undef VLX_REGULATION

// ------------------------------------------------------------ firmware barrier
// The barrier is asked with the firmware version record; a module without a
// barrier answers 0 (a null text) with success, and the presence answers
// for the firmware version record, barrier or not.

#define VLX_BARRIER(attr, offset)                                                  \
  uint8_t mzl_libvlx::mzl_has_##attr(void* h, vlx_error_t* err) {                  \
    vf_nbm* m = sdk_object<vf_nbm>(h, err);                                        \
    return m && sdk_fetch(m, &quillon::cache::get_fw_version_info, err) ? 1 : 0;   \
  }                                                                                \
  uint32_t mzl_libvlx::mzl_##attr(void* h, vlx_error_t* err) {                     \
    vf_nbm* m = sdk_object<vf_nbm>(h, err);                                        \
    if (m == nullptr) return 0;                                                    \
    vlx_firmware_barrier* b = nullptr;                                             \
    map_vlx_status_to_mzl_error(m->cache()->get_fw_version_barrier_info(&b), err); \
    return b ? read_at<uint32_t>(b, offset) : 0;                                   \
  }
VLX_BARRIER(fw_barrier_revision, 20)
VLX_BARRIER(fw_barrier_major_ver, 24)
VLX_BARRIER(fw_barrier_minor_ver, 28)
VLX_BARRIER(fw_barrier_micro_ver, 32)
VLX_BARRIER(driver_barrier_major_ver, VLX_BARRIER_VERSION_0)
VLX_BARRIER(driver_barrier_minor_ver, VLX_BARRIER_VERSION_1)
VLX_BARRIER(driver_barrier_micro_ver, VLX_BARRIER_VERSION_2)
VLX_BARRIER(driver_barrier_build_ver, VLX_BARRIER_VERSION_3)
#undef VLX_BARRIER

uint8_t mzl_libvlx::mzl_has_driver_barrier_version(void* h, vlx_error_t* err) {
  vf_nbm* m = sdk_object<vf_nbm>(h, err);
  return m && sdk_fetch(m, &quillon::cache::get_fw_version_info, err) ? 1 : 0;
}
const char* mzl_libvlx::mzl_driver_barrier_version(void* h, vlx_error_t* err) {
  vf_nbm* m = sdk_object<vf_nbm>(h, err);
  if (m == nullptr) return nullptr;
  const char* text = nullptr;
  map_vlx_status_to_mzl_error(m->cache()->get_fw_version_barrier_string(&text), err);
  return text;
}

// ------------------------------------------------------------ settings

// The SDK's answer is the status record's first word. The kept trim
// record is not dropped: the old value stands until the cache is cleared.
vlx_error_code_t mzl_libvlx::mzl_set_trim_enabled(void* h, uint8_t value, vlx_error_t* err) {
  if (h == nullptr) return set_error(kInvalidHandle, err);
  vf_host* host = sdk_object<vf_host>(h, err);
  if (host == nullptr) return kInvalidHandle;
  return map_vlx_status_to_mzl_error(host->cache()->set_trim_enabled(value), err);
}

// A VSU can be neither set, erased nor deleted through the SDK.
namespace {
vlx_error_code_t vsu_refused(void* h, vlx_error* err) {
  if (h == nullptr) return set_error(kInvalidHandle, err);
  if (sdk_object<vf_vsu>(h, err) == nullptr) return kInvalidHandle;
  return set_error(kNotImplemented, err);
}
}  // namespace
vlx_error_code_t mzl_libvlx::mzl_vsu_erase(void* h, vlx_error_t* err) { return vsu_refused(h, err); }
vlx_error_code_t mzl_libvlx::mzl_vsu_delete(void* h, vlx_error_t* err) { return vsu_refused(h, err); }
vlx_error_code_t mzl_libvlx::mzl_set_vsu_state(void* h, uint64_t, vlx_error_t* err) {
  return vsu_refused(h, err);
}

}  // namespace vlx
