// The record cache of one flash module over the outside SDK: which module
// it is (the SDK's handle record), the bound SDK table, every info record
// fetched with the status of its fetch, texts derived from some records,
// the selected LEB and the lifetime-extender staging. Every object made for
// a module shares one cache through counted vlx::quillon references.
//
// A record is fetched on first demand and then kept with the status of
// that fetch, failed or not, until its presence bit is cleared; nothing
// expires by time. The cache answers raw SDK statuses; callers translate
// them. It takes no lock: the objects that share it are used from one
// thread at a time. Only its reference count is atomic, so that a holder
// on another thread (an operation worker) may drop its reference safely.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <atomic>

#include "vlx_mgmt_mzl/generated/libvlx_interface.h"
#include "vlx_mgmt_mzl/sdk_backend/sdk_operation_blocks.h"

namespace vlx {

class quillon {
 public:
  class cache;
  // The path text of caches that name no module by path.
  static const char no_path[];

  quillon() = default;
  // Takes one reference on c (which may be null).
  explicit quillon(cache* c);
  quillon(const quillon& other);
  quillon& operator=(const quillon& other);
  virtual ~quillon();

  cache* get() const { return cache_; }
  cache* operator->() const { return cache_; }
  explicit operator bool() const { return cache_ != nullptr; }

  // Gives this holder a cache of its own (cache::cow). False when memory
  // ran out; the holder then keeps the shared cache.
  bool make_private();

  // Stages a lifetime-extender parameter: flag 1 and a 32-bit enable
  // value, or flag 2 and a 64-bit target date (cache::set_lifetime_extender_info_va).
  int32_t set_lifetime_extender_info(uint8_t flag, ...);

 private:
  void drop();
  cache* cache_ = nullptr;
};

class quillon::cache {
 public:
  // Presence bits of the records.
  enum bit : uint32_t {
    kProduct = 0, kAlt, kPci, kDynamicPci, kFwVersion, kTemperature, kAdapter, kMedia,
    kBeacon, kDeviceId, kDeviceState, kDriverVersion, kWriteThrottling, kTempSetpoint,
    kPowerSetpoint, kInternalUsage, kHealth, kStaticFormat, kSettings, kWriteRegulation,
    kCapabilities, kGeometry, kLifetimeExtender, kLebStats, kEraseCounts, kGroomer,
    kDynamicFormat, kPrealloc, kPowerUsage, kAfterFwVersion, kFormatSizes, kSysmem, kTrim,
    kCapacity, kRecordCount
  };
  // Every record: bits 0 to 33.
  static constexpr uint64_t kAllRecords = (uint64_t{1} << kRecordCount) - 1;
  // Status a fetch stores when the erase-count array cannot be sized or
  // allocated (the general translator reports it as "Out of memory.").
  static constexpr int32_t kNoEraseCounts = 5;
  // Status of raw_handle while the module's handle is not open.
  static constexpr int32_t kNotOpen = 8;
  enum { kWriteRegulationLevels = 4 };

  // A cache for the module named by path (null or empty: chosen by index)
  // or by index. Holds no reference yet; calls no SDK entry.
  cache(libvlx_interface* sdk, const char* path, uint32_t index);
  virtual ~cache();
  cache(const cache&) = delete;
  cache& operator=(const cache&) = delete;

  // A cache that only the caller holds: c itself when the caller is its
  // only holder; otherwise a new cache for the same module (same table,
  // path, index and enumeration record, a handle record rebuilt from them
  // and so not open, nothing kept, selected LEB 0) which takes over the
  // caller's reference from c. Null, with c untouched, when memory ran out.
  static cache* cow(cache* c);

  int32_t references() const { return refs_.load(); }
  libvlx_interface* sdk() const { return sdk_; }
  vlx_quillon_handle* handle_record() { return &handle_; }
  vlx_quillon_enum* enumeration_record() { return &enum_; }
  const char* path() const { return path_; }
  uint64_t presence() const { return presence_; }

  // Record fetches: fetch when the bit is clear, then give the record's
  // address when out is not null and the kept status is 0; return the kept
  // status.
  int32_t get_product_info(vlx_quillon_product_info** out);
  int32_t get_alt_info(vlx_quillon_alt_info** out);
  int32_t get_pci_info(vlx_pci_info** out);
  int32_t get_dynamic_pci_info(vlx_quillon_dynamic_pci_info** out);
  int32_t get_fw_version_info(vlx_firmware_version_info** out);
  int32_t get_temperature_info(vlx_quillon_temperatures** out);
  int32_t get_adapter_info(vlx_quillon_adapter_info** out);
  int32_t get_media_info(vlx_quillon_media_info** out);
  int32_t get_beacon_state(uint8_t* out);  // copies the byte
  int32_t get_device_id_info(vlx_quillon_device_identifiers** out);
  int32_t get_device_state_info(vlx_quillon_state_info_t** out);
  int32_t get_driver_version_info(vlx_quillon_driver_ver_info** out);
  int32_t get_write_throttling_state(vlx_quillon_write_throttling** out);
  int32_t get_temp_setpoint_info(vlx_quillon_temperature_setpoints** out);
  int32_t get_power_setpoint_info(vlx_quillon_power_setpoints** out);
  int32_t get_internal_usage_info(vlx_quillon_usage_internal** out);
  int32_t get_health_info(vlx_quillon_health** out);
  int32_t get_static_format_info(vlx_quillon_static_format_info** out);
  int32_t get_settings_info(vlx_quillon_settings** out);
  // The four levels' records, level 0 first.
  int32_t get_write_regulation_info(vlx_quillon_write_regulation_stats** out);
  int32_t get_capabilities_info(vlx_quillon_capabilities** out);
  int32_t get_geometry_info(vlx_quillon_channel_geometry_info** out);
  int32_t get_lifetime_extender_info(vlx_quillon_lifetime_extender_state_t** out);
  int32_t get_leb_stats(vlx_quillon_leb_stats** out);
  int32_t get_leb_erase_counts(vlx_quillon_leb_erase_counts** out);
  int32_t get_groomer_info(vlx_quillon_groomer_info** out);
  int32_t get_dynamic_format_info(vlx_quillon_dynamic_format_info** out);
  int32_t get_prealloc_info(vlx_quillon_prealloc_info** out);
  int32_t get_power_usage_info(vlx_quillon_power_usage** out);
  int32_t get_after_fw_version_info(vlx_firmware_version** out);
  int32_t get_format_sizes_info(vlx_quillon_format_sizes** out);
  int32_t get_sysmem_info(vlx_sysinfo_memory** out);  // host-wide
  int32_t get_trim_info(vlx_trim_status** out);       // host-wide; always 0
  int32_t get_capacity(vlx_quillon_capacity** out);

  // Derived texts, under the rule of their record (bit in brackets).
  int32_t get_product_serial_number(const char** out);     // [0]
  int32_t get_pci_address_string(const char** out);        // [2]
  int32_t get_fw_version_current_string(const char** out); // [4]
  int32_t get_fw_version_barrier_string(const char** out); // [4], only with a barrier
  int32_t get_fw_version_barrier_info(vlx_firmware_barrier** out);  // [4], only with a barrier
  int32_t get_adapter_serial_number(const char** out);     // [6]
  int32_t get_adapter_location(const char** out);          // [6]
  int32_t get_dev_path(const char** out);                  // [9]
  int32_t get_blkdev_path(const char** out);               // [9]

  // The selected LEB: any number is stored; readers check it against the
  // erase-count entries.
  int32_t get_selected_leb(uint32_t* out);
  void set_selected_leb(uint32_t leb) { selected_leb_ = leb; }
  // The retired flag of the selected LEB, asked of the SDK each time.
  int32_t get_selected_lwl_retired(uint8_t* out);
  // The raw device handle the SDK left in the open handle record; kNotOpen
  // while it is not open.
  int32_t raw_handle(int32_t* out);

  // Settings sent to the SDK; each answers the SDK status.
  int32_t set_preallocation_state(uint8_t state);
  int32_t set_trim_enabled(uint8_t enabled);  // the status record's first word
  // Flag 1 takes a 32-bit argument (its low byte is the enable byte), flag
  // 2 a 64-bit target date. The request goes out once both flags are
  // pending; until then the answer is 0 and nothing is sent.
  int32_t set_lifetime_extender_info_va(uint8_t flag, va_list args);

  // The format sector size: the one set, else the static record's default
  // (adopted on the first successful fetch); 0 when neither is known.
  int32_t get_format_sector_size_bytes(uint32_t* out);
  // Sets the format sector size; a changed size drops the format sizes
  // record, whose fetch depends on it.
  void set_format_sector_size_bytes(uint32_t bytes);
  // The archive whose firmware version get_after_fw_version_info reads;
  // setting it drops that record. At most 254 characters are kept.
  void set_update_archive_path(const char* path);

  // The archive path an update names (at most 254 characters).
  const char* update_archive_path() const { return update_archive_path_; }

  // Clears the presence bits of mask; a cleared erase-count record frees
  // its array.
  void clear(uint64_t mask);

  // Adapter location text of a slot kind and index: a number, a blank and
  // "Upper", "Lower" or "Center", or "Unknown" alone, cut to size - 1.
  static void adapter_location_text(uint32_t kind, uint32_t index, char* buffer, size_t size);

 private:
  friend class quillon;
  template <typename R>
  struct slot {
    int32_t status = 0;
    R record{};
  };
  bool present(bit b) const { return (presence_ >> b) & 1u; }
  void mark(bit b) { presence_ |= uint64_t{1} << b; }
  template <typename R, typename Call>
  int32_t fetch(bit b, slot<R>& s, R** out, Call call);
  void rebuild_handle();
  void derive_product();
  void derive_pci();
  void derive_adapter();
  void derive_device_id();
  void fetch_fw_version();

  std::atomic<int32_t> refs_{0};
  libvlx_interface* sdk_;
  char* path_;  // owned copy, or the static empty text
  uint32_t index_;
  vlx_quillon_handle handle_{};
  vlx_quillon_enum enum_{};
  uint64_t presence_ = 0;

  slot<vlx_quillon_product_info> product_;
  slot<vlx_quillon_alt_info> alt_;
  slot<vlx_pci_info> pci_;
  slot<vlx_quillon_dynamic_pci_info> dynamic_pci_;
  slot<vlx_firmware_version_info> fw_version_;
  vlx_firmware_barrier barrier_{};
  uint8_t has_barrier_ = 0;
  slot<vlx_quillon_temperatures> temperature_;
  slot<vlx_quillon_adapter_info> adapter_;
  slot<vlx_quillon_media_info> media_;
  slot<uint8_t> beacon_;
  slot<vlx_quillon_device_identifiers> device_id_;
  slot<vlx_quillon_state_info_t> device_state_;
  slot<vlx_quillon_driver_ver_info> driver_version_;
  slot<vlx_quillon_write_throttling> write_throttling_;
  slot<vlx_quillon_temperature_setpoints> temp_setpoint_;
  slot<vlx_quillon_power_setpoints> power_setpoint_;
  slot<vlx_quillon_usage_internal> internal_usage_;
  slot<vlx_quillon_health> health_;
  slot<vlx_quillon_static_format_info> static_format_;
  slot<vlx_quillon_settings> settings_;
  int32_t write_regulation_status_ = 0;
  vlx_quillon_write_regulation_stats write_regulation_[kWriteRegulationLevels]{};
  slot<vlx_quillon_capabilities> capabilities_;
  slot<vlx_quillon_channel_geometry_info> geometry_;
  slot<vlx_quillon_lifetime_extender_state_t> lifetime_extender_;
  slot<vlx_quillon_leb_stats> leb_stats_;
  slot<vlx_quillon_leb_erase_counts> erase_counts_;
  slot<vlx_quillon_groomer_info> groomer_;
  slot<vlx_quillon_dynamic_format_info> dynamic_format_;
  slot<vlx_quillon_prealloc_info> prealloc_;
  slot<vlx_quillon_power_usage> power_usage_;
  slot<vlx_firmware_version> after_fw_version_;
  slot<vlx_quillon_format_sizes> format_sizes_;
  slot<vlx_sysinfo_memory> sysmem_;
  vlx_trim_status trim_{};
  slot<vlx_quillon_capacity> capacity_;

  char product_serial_[32] = {};
  char pci_address_[16] = {};
  char fw_current_[64] = {};
  char fw_barrier_[64] = {};
  char adapter_serial_[32] = {};
  char adapter_location_[255] = {};
  char dev_path_[255] = {};
  char blkdev_path_[255] = {};

  uint32_t selected_leb_ = 0;
  vlx_quillon_leb_erase_count_entry* erase_entries_ = nullptr;
  uint32_t erase_entry_count_ = 0;

  uint8_t extender_pending_ = 0;
  vlx_lifetime_extender_request extender_request_{};

  uint32_t format_sector_size_ = 0;
  char update_archive_path_[255] = {};
  vlx_nzr_ver_request nzr_request_{};

 public:
  // The long operations' blocks (sdk_operations.h). Declared last of the
  // cache's state and so destroyed first, joining a finished worker before
  // anything it could have read goes.
  sdk_operation_blocks operations;
};

}  // namespace vlx
