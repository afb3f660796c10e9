#include "vlx_mgmt_mzl/sdk_backend/quillon_cache.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "vlx_mgmt_mzl/sdk_backend/sdk_fields.h"

namespace vlx {

const char quillon::no_path[] = "";

// ------------------------------------------------------------ references

quillon::quillon(cache* c) : cache_(c) {
  if (cache_ != nullptr) cache_->refs_.fetch_add(1);
}

quillon::quillon(const quillon& other) : quillon(other.cache_) {}

quillon& quillon::operator=(const quillon& other) {
  if (other.cache_ != nullptr) other.cache_->refs_.fetch_add(1);
  drop();
  cache_ = other.cache_;
  return *this;
}

quillon::~quillon() { drop(); }

void quillon::drop() {
  cache* c = cache_;
  cache_ = nullptr;
  if (c != nullptr && c->refs_.fetch_sub(1) == 1) delete c;
}

bool quillon::make_private() {
  if (cache_ == nullptr) return false;
  cache* c = cache::cow(cache_);
  if (c == nullptr) return false;
  cache_ = c;
  return true;
}

int32_t quillon::set_lifetime_extender_info(uint8_t flag, ...) {
  va_list args;
  va_start(args, flag);
  int32_t status = cache_->set_lifetime_extender_info_va(flag, args);
  va_end(args);
  return status;
}

// ------------------------------------------------------------ the cache

namespace {

template <size_t N>
void format_text(char (&buffer)[N], const char* format, ...) __attribute__((format(printf, 2, 3)));

template <size_t N>
void format_text(char (&buffer)[N], const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, N, format, args);
  va_end(args);
}

// A text field of a record, at most limit bytes and not always terminated.
template <size_t N>
void copy_device_name(char (&buffer)[N], const void* record, size_t offset, size_t limit) {
  const char* name = static_cast<const char*>(record) + offset;
  format_text(buffer, "/dev/%.*s", static_cast<int>(strnlen(name, limit)), name);
}

}  // namespace

quillon::cache::cache(libvlx_interface* sdk, const char* path, uint32_t index)
    : sdk_(sdk), path_(const_cast<char*>(quillon::no_path)), index_(index) {
  if (path != nullptr && path[0] != '\0') {
    size_t n = strlen(path) + 1;
    path_ = new char[n];
    memcpy(path_, path, n);
    index_ = 0;
  }
  rebuild_handle();
  enum_.version = VLX_SDK_RECORD_VERSION;
}

quillon::cache::~cache() {
  clear(kAllRecords);
  delete[] erase_entries_;
  if (path_ != quillon::no_path) delete[] path_;
}

void quillon::cache::rebuild_handle() {
  memset(&handle_, 0, sizeof handle_);
  handle_.version = VLX_SDK_RECORD_VERSION;
  const bool by_index = path_[0] == '\0';
  handle_.by_index = by_index ? 1 : 0;
  handle_.index = by_index ? index_ : 0;
  handle_.path = by_index ? nullptr : path_;
}

quillon::cache* quillon::cache::cow(cache* c) {
  if (c->refs_.load() == 1) return c;
  cache* fresh = nullptr;
  try {
    fresh = new cache(c->sdk_, c->path_, c->index_);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  fresh->enum_ = c->enum_;
  fresh->refs_.store(1);
  if (c->refs_.fetch_sub(1) == 1) delete c;
  return fresh;
}

template <typename R, typename Call>
int32_t quillon::cache::fetch(bit b, slot<R>& s, R** out, Call call) {
  if (!present(b)) {
    reset_sdk_record(s.record);
    s.status = call(&s.record);
    mark(b);
  }
  if (out != nullptr && s.status == 0) *out = &s.record;
  return s.status;
}

// Plain fetches: the record and the module's handle record.
#define VLX_PLAIN_FETCH(method, b, member, type, entry)                               \
  int32_t quillon::cache::method(type** out) {                                        \
    return fetch(b, member, out, [this](type* r) { return sdk_->entry(&handle_, r); }); \
  }
VLX_PLAIN_FETCH(get_alt_info, kAlt, alt_, vlx_quillon_alt_info, vlx_quillon_get_alt_info)
VLX_PLAIN_FETCH(get_dynamic_pci_info, kDynamicPci, dynamic_pci_, vlx_quillon_dynamic_pci_info,
                vlx_quillon_get_dynamic_pci_info)
VLX_PLAIN_FETCH(get_temperature_info, kTemperature, temperature_, vlx_quillon_temperatures,
                vlx_quillon_get_temperatures)
VLX_PLAIN_FETCH(get_media_info, kMedia, media_, vlx_quillon_media_info, vlx_quillon_get_media_info)
VLX_PLAIN_FETCH(get_device_state_info, kDeviceState, device_state_, vlx_quillon_state_info_t,
                vlx_quillon_get_device_state)
VLX_PLAIN_FETCH(get_driver_version_info, kDriverVersion, driver_version_,
                vlx_quillon_driver_ver_info, vlx_quillon_get_driver_version)
VLX_PLAIN_FETCH(get_write_throttling_state, kWriteThrottling, write_throttling_,
                vlx_quillon_write_throttling, vlx_quillon_get_write_throttling)
VLX_PLAIN_FETCH(get_temp_setpoint_info, kTempSetpoint, temp_setpoint_,
                vlx_quillon_temperature_setpoints, vlx_quillon_get_temperature_alarm_setpoints)
VLX_PLAIN_FETCH(get_power_setpoint_info, kPowerSetpoint, power_setpoint_,
                vlx_quillon_power_setpoints, vlx_quillon_get_power_setpoints)
VLX_PLAIN_FETCH(get_internal_usage_info, kInternalUsage, internal_usage_,
                vlx_quillon_usage_internal, vlx_quillon_get_usage_internal)
VLX_PLAIN_FETCH(get_health_info, kHealth, health_, vlx_quillon_health, vlx_quillon_get_health)
VLX_PLAIN_FETCH(get_static_format_info, kStaticFormat, static_format_,
                vlx_quillon_static_format_info, vlx_quillon_get_static_format_info)
VLX_PLAIN_FETCH(get_settings_info, kSettings, settings_, vlx_quillon_settings,
                vlx_quillon_get_settings)
VLX_PLAIN_FETCH(get_capabilities_info, kCapabilities, capabilities_, vlx_quillon_capabilities,
                vlx_quillon_get_capabilities)
VLX_PLAIN_FETCH(get_lifetime_extender_info, kLifetimeExtender, lifetime_extender_,
                vlx_quillon_lifetime_extender_state_t, vlx_quillon_get_lifetime_extender_state)
VLX_PLAIN_FETCH(get_leb_stats, kLebStats, leb_stats_, vlx_quillon_leb_stats,
                vlx_quillon_get_leb_stats)
VLX_PLAIN_FETCH(get_groomer_info, kGroomer, groomer_, vlx_quillon_groomer_info,
                vlx_quillon_get_groomer_info)
VLX_PLAIN_FETCH(get_dynamic_format_info, kDynamicFormat, dynamic_format_,
                vlx_quillon_dynamic_format_info, vlx_quillon_get_dynamic_format_info)
VLX_PLAIN_FETCH(get_prealloc_info, kPrealloc, prealloc_, vlx_quillon_prealloc_info,
                vlx_quillon_get_prealloc_info)
VLX_PLAIN_FETCH(get_power_usage_info, kPowerUsage, power_usage_, vlx_quillon_power_usage,
                vlx_quillon_get_power_usage)
VLX_PLAIN_FETCH(get_capacity, kCapacity, capacity_, vlx_quillon_capacity,
                vlx_quillon_get_capacity)
#undef VLX_PLAIN_FETCH

// Fetches with derived texts, built whatever the status.
int32_t quillon::cache::get_product_info(vlx_quillon_product_info** out) {
  return fetch(kProduct, product_, out, [this](vlx_quillon_product_info* r) {
    int32_t status = sdk_->vlx_quillon_get_product_info(&handle_, r);
    derive_product();
    return status;
  });
}

int32_t quillon::cache::get_pci_info(vlx_pci_info** out) {
  return fetch(kPci, pci_, out, [this](vlx_pci_info* r) {
    int32_t status = sdk_->vlx_quillon_get_pci_info(&handle_, r);
    derive_pci();
    return status;
  });
}

int32_t quillon::cache::get_adapter_info(vlx_quillon_adapter_info** out) {
  return fetch(kAdapter, adapter_, out, [this](vlx_quillon_adapter_info* r) {
    int32_t status = sdk_->vlx_quillon_get_adapter_info(&handle_, r);
    derive_adapter();
    return status;
  });
}

int32_t quillon::cache::get_device_id_info(vlx_quillon_device_identifiers** out) {
  return fetch(kDeviceId, device_id_, out, [this](vlx_quillon_device_identifiers* r) {
    int32_t status = sdk_->vlx_quillon_get_device_identifiers(&handle_, r);
    derive_device_id();
    return status;
  });
}

void quillon::cache::derive_product() {
  format_text(product_serial_, "%llu",
              static_cast<unsigned long long>(
                  sdk_field<uint64_t>(&product_.record, VLX_PRODUCT_INFO_SERIAL)));
}

void quillon::cache::derive_pci() {
  format_text(pci_address_, "%02x:%02x.%x", sdk_field<uint8_t>(&pci_.record, VLX_PCI_INFO_BUS),
              sdk_field<uint8_t>(&pci_.record, VLX_PCI_INFO_DEVICE),
              sdk_field<uint8_t>(&pci_.record, VLX_PCI_INFO_FUNCTION));
}

void quillon::cache::derive_adapter() {
  format_text(adapter_serial_, "%llu",
              static_cast<unsigned long long>(
                  sdk_field<uint64_t>(&adapter_.record, VLX_ADAPTER_INFO_SERIAL)));
  adapter_location_text(sdk_field<uint32_t>(&adapter_.record, VLX_ADAPTER_INFO_SLOT_KIND),
                        sdk_field<uint32_t>(&adapter_.record, VLX_ADAPTER_INFO_SLOT_INDEX),
                        adapter_location_, sizeof adapter_location_);
}

void quillon::cache::derive_device_id() {
  copy_device_name(dev_path_, &device_id_.record, VLX_DEVICE_ID_CONTROL_NAME,
                   VLX_DEVICE_ID_NAME_SIZE);
  copy_device_name(blkdev_path_, &device_id_.record, VLX_DEVICE_ID_BLOCK_NAME,
                   sizeof device_id_.record - VLX_DEVICE_ID_BLOCK_NAME);
}

// The firmware version, then the barrier asked with that version.
int32_t quillon::cache::get_fw_version_info(vlx_firmware_version_info** out) {
  return fetch(kFwVersion, fw_version_, out, [this](vlx_firmware_version_info* r) {
    int32_t status = sdk_->vlx_quillon_get_firmware_version_info(&handle_, r);
    fetch_fw_version();
    return status;
  });
}

void quillon::cache::fetch_fw_version() {
  const vlx_firmware_version_info& v = fw_version_.record;
  reset_sdk_record(barrier_);
  const uint32_t revision = sdk_field<uint32_t>(&v, VLX_FW_VERSION_REVISION);
  const uint32_t major = sdk_field<uint32_t>(&v, VLX_FW_VERSION_MAJOR);
  const uint32_t minor = sdk_field<uint32_t>(&v, VLX_FW_VERSION_MINOR);
  const uint32_t micro = sdk_field<uint32_t>(&v, VLX_FW_VERSION_MICRO);
  set_sdk_field(&barrier_, VLX_BARRIER_REVISION, revision);
  set_sdk_field(&barrier_, VLX_BARRIER_MAJOR, major);
  set_sdk_field(&barrier_, VLX_BARRIER_MINOR, minor);
  set_sdk_field(&barrier_, VLX_BARRIER_MICRO, micro);
  has_barrier_ = sdk_->vlx_quillon_update_get_firmware_barrier_version(&barrier_) != 0 ? 1 : 0;
  format_text(fw_current_, "%d.%d.%d.%d", static_cast<int>(major), static_cast<int>(minor),
              static_cast<int>(micro), static_cast<int>(revision));
  format_text(fw_barrier_, "%d.%d.%d.%d",
              static_cast<int>(sdk_field<uint32_t>(&barrier_, VLX_BARRIER_VERSION_0)),
              static_cast<int>(sdk_field<uint32_t>(&barrier_, VLX_BARRIER_VERSION_1)),
              static_cast<int>(sdk_field<uint32_t>(&barrier_, VLX_BARRIER_VERSION_2)),
              static_cast<int>(sdk_field<uint32_t>(&barrier_, VLX_BARRIER_VERSION_3)));
}

int32_t quillon::cache::get_beacon_state(uint8_t* out) {
  if (!present(kBeacon)) {
    beacon_.record = 0;
    beacon_.status = sdk_->vlx_quillon_get_beacon(&handle_, &beacon_.record);
    mark(kBeacon);
  }
  if (out != nullptr && beacon_.status == 0) *out = beacon_.record;
  return beacon_.status;
}

// Four levels under one status: the last failing level's status stands.
int32_t quillon::cache::get_write_regulation_info(vlx_quillon_write_regulation_stats** out) {
  if (!present(kWriteRegulation)) {
    write_regulation_status_ = 0;
    for (uint32_t level = 0; level < kWriteRegulationLevels; ++level) {
      vlx_quillon_write_regulation_stats& r = write_regulation_[level];
      reset_sdk_record(r);
      set_sdk_field(&r, VLX_WRITE_REGULATION_LEVEL, level);
      int32_t status = sdk_->vlx_quillon_get_write_regulation_stats(&handle_, &r);
      if (status != 0) write_regulation_status_ = status;
    }
    mark(kWriteRegulation);
  }
  if (out != nullptr && write_regulation_status_ == 0) *out = write_regulation_;
  return write_regulation_status_;
}

int32_t quillon::cache::get_geometry_info(vlx_quillon_channel_geometry_info** out) {
  return fetch(kGeometry, geometry_, out, [this](vlx_quillon_channel_geometry_info* r) {
    return sdk_->vlx_quillon_get_get_channel_geometry(&handle_, 0, r);
  });
}

// The entry array is sized by the geometry's LEB count and kept until the
// erase-count record is cleared.
int32_t quillon::cache::get_leb_erase_counts(vlx_quillon_leb_erase_counts** out) {
  if (!present(kEraseCounts)) {
    erase_counts_.status = kNoEraseCounts;
    mark(kEraseCounts);
    if (erase_entries_ == nullptr) {
      vlx_quillon_channel_geometry_info* geometry = nullptr;
      if (get_geometry_info(&geometry) != 0) return erase_counts_.status;
      const uint32_t count = sdk_field<uint32_t>(geometry, VLX_GEOMETRY_LEB_COUNT);
      erase_entries_ = new (std::nothrow) vlx_quillon_leb_erase_count_entry[count == 0 ? 1 : count];
      if (erase_entries_ == nullptr) return erase_counts_.status;
      erase_entry_count_ = count;
    }
    for (uint32_t i = 0; i < erase_entry_count_; ++i) {
      memset(&erase_entries_[i], 0, sizeof erase_entries_[i]);
      erase_entries_[i].version = VLX_SDK_RECORD_VERSION;
    }
    memset(&erase_counts_.record, 0, sizeof erase_counts_.record);
    erase_counts_.record.version = VLX_SDK_RECORD_VERSION;
    erase_counts_.record.entries = erase_entries_;
    erase_counts_.record.count = erase_entry_count_;
    erase_counts_.status = sdk_->vlx_quillon_get_leb_erase_counts(&handle_, &erase_counts_.record);
  }
  if (out != nullptr && erase_counts_.status == 0) *out = &erase_counts_.record;
  return erase_counts_.status;
}

int32_t quillon::cache::get_after_fw_version_info(vlx_firmware_version** out) {
  if (!present(kAfterFwVersion)) {
    memset(&after_fw_version_.record, 0, sizeof after_fw_version_.record);
    memset(&nzr_request_, 0, sizeof nzr_request_);
    nzr_request_.version = VLX_SDK_RECORD_VERSION;
    nzr_request_.archive_path = update_archive_path_;
    after_fw_version_.status = sdk_->vlx_get_nzr_firmware_ver2(&handle_, &nzr_request_,
                                                               &after_fw_version_.record, nullptr);
    mark(kAfterFwVersion);
  }
  if (out != nullptr && after_fw_version_.status == 0) *out = &after_fw_version_.record;
  return after_fw_version_.status;
}

int32_t quillon::cache::get_format_sizes_info(vlx_quillon_format_sizes** out) {
  return fetch(kFormatSizes, format_sizes_, out, [this](vlx_quillon_format_sizes* r) {
    uint32_t sector = 0;
    get_format_sector_size_bytes(&sector);
    set_sdk_field(r, VLX_FORMAT_SIZES_SECTOR_SIZE, sector);
    return sdk_->vlx_quillon_get_format_sizes(&handle_, r);
  });
}

int32_t quillon::cache::get_sysmem_info(vlx_sysinfo_memory** out) {
  return fetch(kSysmem, sysmem_, out,
               [this](vlx_sysinfo_memory* r) { return sdk_->vlx_sysinfo_get_memory(r); });
}

// The trim status is host-wide and the SDK's answer has no status.
int32_t quillon::cache::get_trim_info(vlx_trim_status** out) {
  if (!present(kTrim)) {
    reset_sdk_record(trim_);
    sdk_->vlx_get_trim_status(&trim_);
    mark(kTrim);
  }
  if (out != nullptr) *out = &trim_;
  return 0;
}

// ------------------------------------------------------------ texts

namespace {
int32_t hand_out(int32_t status, const char* text, const char** out) {
  if (out != nullptr && status == 0) *out = text;
  return status;
}
}  // namespace

int32_t quillon::cache::get_product_serial_number(const char** out) {
  return hand_out(get_product_info(nullptr), product_serial_, out);
}
int32_t quillon::cache::get_pci_address_string(const char** out) {
  return hand_out(get_pci_info(nullptr), pci_address_, out);
}
int32_t quillon::cache::get_fw_version_current_string(const char** out) {
  return hand_out(get_fw_version_info(nullptr), fw_current_, out);
}
int32_t quillon::cache::get_fw_version_barrier_string(const char** out) {
  int32_t status = get_fw_version_info(nullptr);
  if (status == 0 && has_barrier_ && out != nullptr) *out = fw_barrier_;
  return status;
}
int32_t quillon::cache::get_fw_version_barrier_info(vlx_firmware_barrier** out) {
  int32_t status = get_fw_version_info(nullptr);
  if (status == 0 && has_barrier_ && out != nullptr) *out = &barrier_;
  return status;
}
int32_t quillon::cache::get_adapter_serial_number(const char** out) {
  return hand_out(get_adapter_info(nullptr), adapter_serial_, out);
}
int32_t quillon::cache::get_adapter_location(const char** out) {
  return hand_out(get_adapter_info(nullptr), adapter_location_, out);
}
int32_t quillon::cache::get_dev_path(const char** out) {
  return hand_out(get_device_id_info(nullptr), dev_path_, out);
}
int32_t quillon::cache::get_blkdev_path(const char** out) {
  return hand_out(get_device_id_info(nullptr), blkdev_path_, out);
}

void quillon::cache::adapter_location_text(uint32_t kind, uint32_t index, char* buffer,
                                           size_t size) {
  if (buffer == nullptr || size == 0) return;
  const char* word = nullptr;
  uint32_t number = index;
  switch (kind) {
    case 5:
      word = index < 4 ? "Lower" : "Upper";
      number = index < 4 ? index : index - 4;
      break;
    case 2:
    case 3:
      if (index == 0) word = "Upper";
      if (index == 1) word = "Lower";
      break;
    case 0:
    case 1:
      word = "Center";
      break;
    default:
      break;
  }
  if (word == nullptr) {
    snprintf(buffer, size, "Unknown");
  } else {
    snprintf(buffer, size, "%u %s", number, word);
  }
}

// ------------------------------------------------------------ the rest

int32_t quillon::cache::get_selected_leb(uint32_t* out) {
  if (out != nullptr) *out = selected_leb_;
  return 0;
}

int32_t quillon::cache::get_selected_lwl_retired(uint8_t* out) {
  uint8_t scratch = 0;
  return sdk_->vlx_quillon_get_lwl_retired(&handle_, selected_leb_, out ? out : &scratch);
}

int32_t quillon::cache::raw_handle(int32_t* out) {
  if (handle_.open == 0 || handle_.open_state == nullptr) return kNotOpen;
  int32_t descriptor = sdk_field<int32_t>(handle_.open_state, 4);
  if (out != nullptr) *out = descriptor;
  return 0;
}

int32_t quillon::cache::set_preallocation_state(uint8_t state) {
  vlx_prealloc_request request;
  reset_sdk_record(request);
  set_sdk_field(&request, VLX_PREALLOC_REQUEST_STATE, state);
  return sdk_->vlx_set_quillon_preallocation(&handle_, &request);
}

int32_t quillon::cache::set_trim_enabled(uint8_t enabled) {
  vlx_trim_request request;
  reset_sdk_record(request);
  set_sdk_field(&request, VLX_TRIM_REQUEST_ENABLED, enabled);
  return sdk_->vlx_set_trim_enabled(&request).status;
}

int32_t quillon::cache::set_lifetime_extender_info_va(uint8_t flag, va_list args) {
  if (extender_pending_ == 0) {
    memset(&extender_request_, 0, sizeof extender_request_);
    extender_request_.version = VLX_SDK_RECORD_VERSION;
  }
  if (flag & 1u) extender_request_.enable = static_cast<uint8_t>(va_arg(args, unsigned int));
  if (flag & 2u) extender_request_.target_date = va_arg(args, int64_t);
  extender_pending_ = static_cast<uint8_t>(extender_pending_ | (flag & 3u));
  if (extender_pending_ != 3u) return 0;
  extender_pending_ = 0;
  return sdk_->vlx_quillon_enable_lifetime_extender(&handle_, &extender_request_);
}

int32_t quillon::cache::get_format_sector_size_bytes(uint32_t* out) {
  if (format_sector_size_ == 0) {
    vlx_quillon_static_format_info* info = nullptr;
    if (get_static_format_info(&info) == 0) {
      format_sector_size_ = sdk_field<uint32_t>(info, VLX_STATIC_FORMAT_DEFAULT_SECTOR);
    }
  }
  if (out != nullptr) *out = format_sector_size_;
  return 0;
}

void quillon::cache::set_format_sector_size_bytes(uint32_t bytes) {
  if (bytes != format_sector_size_) clear(uint64_t{1} << kFormatSizes);
  format_sector_size_ = bytes;
}

void quillon::cache::set_update_archive_path(const char* path) {
  snprintf(update_archive_path_, sizeof update_archive_path_, "%s", path ? path : "");
  clear(uint64_t{1} << kAfterFwVersion);
}

void quillon::cache::clear(uint64_t mask) {
  const uint64_t erase_bit = uint64_t{1} << kEraseCounts;
  if ((presence_ & erase_bit) && (mask & erase_bit)) {
    delete[] erase_entries_;
    erase_entries_ = nullptr;
  }
  presence_ &= ~mask;
}

}  // namespace vlx
