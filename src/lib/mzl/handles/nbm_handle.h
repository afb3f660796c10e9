// The flash-module handle: one module the driver presents through a control
// device. It owns what needs the open device: a counted connection, a
// counted channel context of channel 0 and a counted exclusive hold of that
// channel. Opening is lazy: every group load and setter opens and closes
// around its work, so an idle handle holds no descriptor. A handle is used
// by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "mzl/handles/handle_base.h"
#include "vlx/csr.h"
#include "vlx/uvxc.h"

namespace mzl {

class MZL_INTERNAL nbm_handle : public nbm_base_handle {
 public:
  ~nbm_handle() override;
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "nbm"; }

  // Counted: the first open connects (with the version handshake), the
  // last close disconnects. 3 when the node refuses the caller, else 2.
  vlx_error_code_t open(vlx_error_t *err) override;
  vlx_error_code_t close(vlx_error_t *err) override;
  bool is_handle_open(vlx_error_t *err) override;

  // beacon_state, lifetime_ext_enabled and prealloc_enabled; selected_leb;
  // lifetime_ext_target_date. Any other attribute: 5.
  vlx_error_code_t set_uint8_value(uint32_t id, uint8_t value, vlx_error_t *err) override;
  vlx_error_code_t set_uint32_value(uint32_t id, uint32_t value, vlx_error_t *err) override;
  vlx_error_code_t set_int64_value(uint32_t id, int64_t value, vlx_error_t *err) override;

  // Opens, runs the group's loader and closes again.
  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override;
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;

  const char *get_device_address() override { return device_path_.c_str(); }
  // A counted register context on the open connection: 32 when the driver
  // refuses it with EINVAL, 11 otherwise; nothing held after a failure.
  vlx_error_code_t acquire_register_access(vlx_error_t *err) override;
  csr_t *get_register_context() override { return csr_; }
  vlx_error_code_t release_register_access(vlx_error_t *err) override;
  uint16_t register_count() const { return csr_count_; }

  // Channel 0 context (9 when it cannot be had) and its exclusive hold (10
  // when the driver refuses it); each undoes what it took when it fails.
  vlx_error_code_t acquire(vlx_error_t *err);
  vlx_error_code_t release(vlx_error_t *err);
  vlx_error_code_t acquire_exclusive(vlx_error_t *err);
  vlx_error_code_t release_exclusive(vlx_error_t *err);

  // Fetches the state afresh (group 33) and compares it with `wanted`; 8
  // when it cannot be read or differs.
  vlx_error_code_t check_state(uint64_t wanted, vlx_error_t *err);
  // Every group loads again; the kept erase-count table and bad-LEB set go.
  vlx_error_code_t clear_cache(vlx_error_t *err) override;
  void on_group_cleared(uint16_t group) override;

  // The packet budget of a format of `sector_count` sectors of
  // `sector_size` bytes (0: the module's default) against the module's
  // usable capacity. Opens and closes the connection itself. 11 naming the
  // figure when one the arithmetic divides by is 0.
  struct reserve_result {
    bool active_media = false;
    float active_media_pct = 0;
    float reserve_pct = 0;
    uint64_t reserve_status = 0;
    int64_t max_physical = 0;
    uint64_t available = 0;
    int64_t mfr_required = 0;
    uint64_t write_reduced_threshold = 0;
    uint64_t read_only_threshold = 0;
  };
  vlx_error_code_t reserve_figures(uint32_t sector_size, uint64_t sector_count, uint64_t eb_index_type,
                                   reserve_result *out, vlx_error_t *err);

  void set_selected_leb(uint32_t leb);
  // Adds the module's serial number to the driver's preallocation list (or
  // removes every entry of it) and writes the options file; nothing changes
  // when it is already as asked. 36 for a serial number that could change
  // the list's shape or a list that would outgrow the entry.
  vlx_error_code_t set_prealloc_enabled(uint8_t value, vlx_error_t *err);
  // The lifetime governor: switched on or off (25 when the module's
  // manufacturing information does not allow that change), or given a new
  // target date; each keeps the driver's other value and makes the governor
  // group load again.
  vlx_error_code_t set_lifetime_ext_enabled(uint8_t value, vlx_error_t *err);
  vlx_error_code_t set_lifetime_ext_target_date(int64_t date, vlx_error_t *err);

  // Creation; each probes the new handle (one open and close) and writes
  // null to `out` on failure.
  static vlx_error_code_t create_by_index(uint32_t index, nbm_handle **out, vlx_error_t *err);
  static vlx_error_code_t create_by_name(const char *path, nbm_handle **out, vlx_error_t *err);
  static vlx_error_code_t create_by_copy(handle_base *source, nbm_handle **out, vlx_error_t *err);
  // Steps `cursor` to the next module from the one it holds (or from 0);
  // false with a null cursor when none is left.
  static bool iterate(nbm_handle **cursor, bool free_previous);
  // The connection's descriptor; 1 and nothing written when closed.
  vlx_error_code_t get_raw_handle(int *fd, vlx_error_t *err);
  static nbm_handle *from_handle_base(handle_base *h) { return dynamic_cast<nbm_handle *>(h); }

  uint16_t open_count() const { return open_count_; }
  uint16_t channel_count() const { return channel_count_; }
  uint16_t exclusive_count() const { return exclusive_count_; }
  int32_t iterate_index() const { return iterate_index_; }
  int32_t index() const { return index_; }
  const std::string &name_path() const { return name_path_; }
  uvxc_device *device() const { return ctrl_dev_; }
  // Channel 0's context while acquired, else null.
  uvxc_channel *channel() const { return channel_; }
  // True when the driver found, in the headers it read last, a format that
  // did not finish (the connection open; false when it cannot tell).
  bool format_interrupted();

 private:
  nbm_handle() = default;
  static vlx_error_code_t probe(nbm_handle *h, nbm_handle **out, vlx_error_t *err);
  vlx_error_code_t edit_prealloc_list(uint8_t value, vlx_error_t *err);
  vlx_error_code_t send_governor(uint8_t enabled, int64_t target_date, vlx_error_t *err);

  // The identity and version loaders (nbm_groups_identity.cpp).
  vlx_error_code_t load_interface_version(vlx_error_t *err);
  vlx_error_code_t load_beacon(vlx_error_t *err);
  vlx_error_code_t load_device_names(vlx_error_t *err);
  vlx_error_code_t load_device_info(vlx_error_t *err);
  vlx_error_code_t load_device_paths(vlx_error_t *err);
  vlx_error_code_t load_driver_version(vlx_error_t *err);
  vlx_error_code_t load_firmware_version(vlx_error_t *err);
  vlx_error_code_t load_nand_id(vlx_error_t *err);
  vlx_error_code_t load_info_records(vlx_error_t *err);
  vlx_error_code_t load_timestamps(vlx_error_t *err);
  vlx_error_code_t load_pci_info(vlx_error_t *err);
  vlx_error_code_t load_smp_versions(vlx_error_t *err);
  vlx_error_code_t load_library_version(vlx_error_t *err);
  vlx_error_code_t load_unactivated_versions(vlx_error_t *err);
  vlx_error_code_t load_optrom(vlx_error_t *err);
  vlx_error_code_t load_optrom_version(vlx_error_t *err);

  // The state, health and environment loaders (nbm_groups_state.cpp).
  vlx_error_code_t load_state(vlx_error_t *err);
  vlx_error_code_t load_sysmon_alert(vlx_error_t *err);
  vlx_error_code_t load_setpoints(uint16_t group, vlx_error_t *err);
  vlx_error_code_t load_sensors(vlx_error_t *err);
  vlx_error_code_t load_pcie_errors(vlx_error_t *err);
  vlx_error_code_t load_pcie_link(vlx_error_t *err);
  vlx_error_code_t load_write_throttling(vlx_error_t *err);
  vlx_error_code_t load_write_regulation(vlx_error_t *err);
  vlx_error_code_t load_current_errors(vlx_error_t *err);
  vlx_error_code_t load_current_warnings(vlx_error_t *err);
  vlx_error_code_t load_current_info(vlx_error_t *err);

  // The media, capacity and wear loaders (nbm_groups_media.cpp).
  vlx_error_code_t load_geometry(vlx_error_t *err);
  vlx_error_code_t load_data_device(vlx_error_t *err);
  vlx_error_code_t load_reserve(vlx_error_t *err);
  vlx_error_code_t load_selected_leb_erase_count(vlx_error_t *err);
  vlx_error_code_t load_selected_leb_retired(vlx_error_t *err);
  vlx_error_code_t load_selected_leb_bad(vlx_error_t *err);
  vlx_error_code_t load_leb_mapping(vlx_error_t *err);
  vlx_error_code_t load_groomer(vlx_error_t *err);
  vlx_error_code_t load_format_params(vlx_error_t *err);
  vlx_error_code_t load_format_features(vlx_error_t *err);
  vlx_error_code_t load_factory_size(vlx_error_t *err);
  vlx_error_code_t load_usage(vlx_error_t *err);
  vlx_error_code_t load_lifetime_ext(vlx_error_t *err);
  vlx_error_code_t load_prealloc(vlx_error_t *err);
  // The programmed but not yet active firmware's version; 18 when the
  // record says none is set.
  vlx_error_code_t store_unactivated_versions(const vortel_firmware_status_arg &rec);
  // Records the result of a request for `group`: 0 on success, 25 when the
  // driver has no handler for it, else the translation of errno.
  vlx_error_code_t record_request(uint16_t group, bool ok, vlx_error_t *err);
  int fd() const { return ctrl_dev_ ? ctrl_dev_->fd : -1; }

  uint16_t open_count_ = 0;
  uvxc_device *ctrl_dev_ = nullptr;
  uint16_t channel_count_ = 0;
  uvxc_channel *channel_ = nullptr;
  uint16_t exclusive_count_ = 0;
  int32_t iterate_index_ = 0;
  std::string name_path_;
  int32_t index_ = 0;
  std::string device_path_;
  uint32_t selected_leb_ = 0;
  uint16_t csr_count_ = 0;
  csr_t *csr_ = nullptr;
  // Channel 0's erase-count table (one count per LEB) and the LEBs the media
  // event log shows as bad; each fetched once and kept until the cache (or
  // its group) is cleared.
  std::unique_ptr<uint32_t[]> erase_counts_;
  uint32_t erase_count_entries_ = 0;
  std::unique_ptr<std::set<uint16_t>> mel_bad_lebs_;
};

}  // namespace mzl
