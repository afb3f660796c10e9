#include "vlx_mgmt_mzl/nbm/nbm_hnd.h"

#include <atomic>
#include <set>
#include <vector>

#include <boost/make_shared.hpp>

#include "vlx_mgmt_mzl/adapter/adapter_mgr.h"
#include "vlx_mgmt_mzl/adapter/product_name_short_table.h"

namespace vlx {
namespace {

constexpr std::uint64_t k_bytes_per_decimal_mb = 1000000;
constexpr std::uint64_t k_bytes_per_decimal_gb = 1000000000;
constexpr std::uint64_t k_decimal_gb_per_decimal_tb = 1000;
constexpr std::uint32_t k_millisec_per_sec = 1000;

// The slot-number program's process-wide state. The switch is read and
// written by whichever refresh fills static data; update threads of
// several managers may do so at once, hence the atomics.
struct slot_state {
  std::atomic<bool> enabled{true};
  std::atomic<std::int64_t> timeout_ms{nbm_hnd::k_slot_program_timeout.count()};
  std::mutex runner_mutex;
  boost::shared_ptr<program_runner> runner;
};

slot_state& slots() {
  static slot_state s;
  return s;
}

boost::shared_ptr<program_runner> slot_runner() {
  auto& s = slots();
  std::lock_guard<std::mutex> lock(s.runner_mutex);
  if (!s.runner) s.runner = make_process_runner();
  return s.runner;
}

}  // namespace

vlx_logger nbm_hnd::logger() {
  static const vlx_logger l = get_logger("nbm_hnd");
  return l;
}

nbm_hnd::nbm_hnd(boost::shared_ptr<mzl_api> api, const_string_ptr_t uuid, void* sdk_handle,
                 ini_parser_ptr update_interval_parser)
    : nbm_hnd_gen(std::move(api), std::move(uuid), sdk_handle,
                  std::move(update_interval_parser)) {
  // Nothing here may throw once the base owns the module's device handle:
  // the caller would destroy that handle a second time.
  try {
    if (!api_ || backing_handle_ == nullptr) return;
    vlx_error_t err{};
    void* format = nullptr;
    api_->nbm_format_create(backing_handle_, &format, &err);
    if (vlx_error_code_of(err) != 0) {
      if (format != nullptr) api_->destroy(&format, nullptr);
      return;
    }
    format_handle_ = format;
    format_handle_valid_ = format != nullptr;
    if (format_handle_valid_ && api_->nbm_format_has_sector_size_bytes(format_handle_, &err) != 0) {
      default_sector_size_known_ = true;
      default_sector_size_ = api_->nbm_format_sector_size_bytes(format_handle_, nullptr);
    }
  } catch (const std::exception& ex) {
    VLX_LOG_ERROR(logger(), "Failed to create the format query object: " << ex.what());
  } catch (...) {
    VLX_LOG_ERROR(logger(), "Failed to create the format query object.");
  }
}

nbm_hnd::~nbm_hnd() {
  if (format_handle_valid_ && api_) {
    api_->destroy(&format_handle_, nullptr);
  }
}

const warranty_table& nbm_hnd::warranty() const { return warranty_; }

// ---------------------------------------------------------------- static data

void nbm_hnd::populate_static_data(nbm_priv* record) {
  nbm_hnd_gen::populate_static_data(record);
  populate_rated_endurance_tbytes(record);
  populate_product_name_short(record);
  populate_pci_slot_num(record);
  populate_nbm_capabilities(record);
}

void nbm_hnd::populate_rated_endurance_tbytes(nbm_priv* record) {
  if (record->has_rated_endurance_tbytes() || !record->has_part_number_legacy() ||
      !record->get_part_number_legacy()) {
    return;
  }
  const std::int32_t tbw =
      warranty().get_tbw_warranty_by_part_number(*record->get_part_number_legacy());
  if (tbw != -1) record->set_rated_endurance_tbytes(static_cast<std::uint32_t>(tbw));
}

void nbm_hnd::populate_product_name_short(nbm_priv* record) {
  if (record->has_product_name_short() || !record->has_product_name() ||
      !record->get_product_name()) {
    return;
  }
  const char* short_name =
      product_name_short_table::map_long_product_name_to_short(record->get_product_name()->c_str());
  if (short_name != nullptr) {
    record->set_product_name_short(boost::make_shared<const std::string>(short_name));
  }
}

void nbm_hnd::populate_pci_slot_num(nbm_priv* record) {
  if (record->has_pci_slot_num() || !slots().enabled.load()) return;
  slots().enabled.store(get_slotnum_with_avonel_executable(record));
}

void nbm_hnd::populate_nbm_capabilities(nbm_priv* record) {
  if (!record->has_nbm_capabilities()) record->set_nbm_capabilities(1);
}

bool nbm_hnd::get_slotnum_with_avonel_executable(nbm_priv* record) {
  const std::string uuid = record->get_uuid() ? *record->get_uuid() : std::string();
  if (!record->has_pci_bus() || !record->has_pci_device() || !record->has_pci_function()) {
    VLX_LOG_WARN(logger(), "PCI slot number not available for Nubrim: "
                               << uuid << ", (missing required fields)");
    return true;
  }
  auto runner = slot_runner();
  std::string path;
  std::string error;
  if (!runner->find(k_slot_program, path, error)) {
    // The helper is optional: without it the modules have no slot number,
    // and nothing else is wrong.
    VLX_LOG_INFO(logger(), "No " << k_slot_program << " program (" << error
                                 << "): the modules get no PCI slot number");
    return false;
  }
  VLX_LOG_DEBUG(logger(), "Running " << path << " for the PCI slot number.");
  const std::vector<std::string> args = {std::to_string(+record->get_pci_bus()),
                                         std::to_string(+record->get_pci_device()),
                                         std::to_string(+record->get_pci_function())};
  const program_runner::outcome out =
      runner->run(path, args, std::chrono::milliseconds(slots().timeout_ms.load()));
  switch (out.kind) {
    case program_runner::end_kind::not_started:
      return false;
    case program_runner::end_kind::timed_out:
      // A hung helper must not hold up the update thread and every caller
      // waiting on the provider; the module keeps no slot number.
      VLX_LOG_WARN(logger(), "The " << k_slot_program << " program did not end in time for Nubrim: "
                                    << uuid);
      return true;
    case program_runner::end_kind::signalled:
    case program_runner::end_kind::unknown:
      // No exit code, so no slot number: storing a made-up one would name
      // the wrong slot.
      return true;
    case program_runner::end_kind::exited:
      if (out.exit_code != 255) record->set_pci_slot_num(static_cast<std::uint8_t>(out.exit_code));
      return true;
  }
  return true;
}

void nbm_hnd::reset_slot_number_state(std::chrono::milliseconds timeout) {
  slots().enabled.store(true);
  slots().timeout_ms.store(timeout.count());
}

bool nbm_hnd::slot_number_switch() { return slots().enabled.load(); }

// ---------------------------------------------------------------- format object

const nbm_hnd::format_caps& nbm_hnd::caps() {
  std::lock_guard<std::mutex> lock(format_mutex_);
  if (!caps_read_) {
    caps_read_ = true;
    if (format_handle_valid_) {
      void* f = format_handle_;
      caps_.has_min = api_->nbm_format_has_min_sector_size_bytes(f, nullptr) != 0;
      if (caps_.has_min) caps_.min = api_->nbm_format_min_sector_size_bytes(f, nullptr);
      caps_.has_max = api_->nbm_format_has_max_sector_size_bytes(f, nullptr) != 0;
      if (caps_.has_max) caps_.max = api_->nbm_format_max_sector_size_bytes(f, nullptr);
      caps_.has_power_of_two = api_->nbm_format_has_power_of_two_sector_size(f, nullptr) != 0;
      if (caps_.has_power_of_two) {
        caps_.power_of_two = api_->nbm_format_power_of_two_sector_size(f, nullptr);
      }
      caps_.has_multiplier = api_->nbm_format_has_sector_size_multiplier(f, nullptr) != 0;
      if (caps_.has_multiplier) {
        caps_.multiplier = api_->nbm_format_sector_size_multiplier(f, nullptr);
      }
    }
  }
  return caps_;
}

std::uint8_t nbm_hnd::get_allow_overformat() {
  return format_handle_valid_ ? api_->nbm_format_disallow_overformat(format_handle_, nullptr) : 0;
}
bool nbm_hnd::has_allow_overformat() {
  return format_handle_valid_ &&
         api_->nbm_format_has_disallow_overformat(format_handle_, nullptr) != 0;
}
std::uint32_t nbm_hnd::get_default_sector_size_bytes() { return default_sector_size_; }
bool nbm_hnd::has_default_sector_size_bytes() { return default_sector_size_known_; }
std::uint32_t nbm_hnd::get_max_sector_size_bytes() { return caps().max; }
bool nbm_hnd::has_max_sector_size_bytes() { return caps().has_max; }
std::uint32_t nbm_hnd::get_min_sector_size_bytes() { return caps().min; }
bool nbm_hnd::has_min_sector_size_bytes() { return caps().has_min; }
std::uint8_t nbm_hnd::get_power_of_two_sector_size() { return caps().power_of_two; }
bool nbm_hnd::has_power_of_two_sector_size() { return caps().has_power_of_two; }
std::uint32_t nbm_hnd::get_sector_size_multiplier() { return caps().multiplier; }
bool nbm_hnd::has_sector_size_multiplier() { return caps().has_multiplier; }

std::string nbm_hnd::calculate_overformat_sizes() {
  const format_caps c = caps();
  std::set<std::uint32_t> sizes;
  if (c.has_min && c.has_max) {
    sizes.insert(c.min);
    sizes.insert(c.max);
    const bool multiplier = c.has_multiplier && c.multiplier != 0;
    if (c.has_power_of_two && c.power_of_two != 0) {
      // Doubling stops before it could wrap past the maximum.
      for (std::uint64_t s = 2ULL * c.min; s != 0 && s < c.max; s *= 2) {
        if (!multiplier || s % c.multiplier == 0) sizes.insert(static_cast<std::uint32_t>(s));
      }
    } else if (multiplier) {
      for (std::uint64_t s = static_cast<std::uint64_t>(c.min) + c.multiplier; s < c.max;
           s += c.multiplier) {
        sizes.insert(static_cast<std::uint32_t>(s));
      }
    }
  } else if (default_sector_size_known_) {
    sizes.insert(default_sector_size_);
  } else {
    return {};
  }
  if (!format_handle_valid_ ||
      api_->nbm_format_set_size_mode(format_handle_, FORMAT_SIZE_OVERFORMAT, nullptr) != 0) {
    return {};
  }
  std::string text;
  for (std::uint32_t s : sizes) {
    if (api_->nbm_format_set_sector_size_bytes(format_handle_, s, nullptr) != 0 ||
        api_->nbm_format_has_size_bytes(format_handle_, nullptr) == 0) {
      continue;
    }
    const std::uint64_t bytes = api_->nbm_format_size_bytes(format_handle_, nullptr);
    if (!text.empty()) text += ',';
    text += std::to_string(s) + ':' + std::to_string(bytes);
  }
  // The probe must not leave the object in overformat mode for whoever
  // formats with it or asks it next.
  api_->nbm_format_set_size_mode(format_handle_, FORMAT_SIZE_DEFAULT, nullptr);
  return text;
}

const_string_ptr_t nbm_hnd::overformat_text() {
  // Made once, before the lock: caps() takes it.
  {
    std::lock_guard<std::mutex> lock(format_mutex_);
    if (overformat_sizes_) return overformat_sizes_;
  }
  auto text = boost::make_shared<const std::string>(calculate_overformat_sizes());
  std::lock_guard<std::mutex> lock(format_mutex_);
  if (!overformat_sizes_) overformat_sizes_ = text;
  return overformat_sizes_;
}

const_string_ptr_t nbm_hnd::get_overformat_sizes() { return overformat_text(); }
bool nbm_hnd::has_overformat_sizes() { return !overformat_text()->empty(); }

// ---------------------------------------------------------------- parent adapter

void nbm_hnd::fetch_parent_adapter_info() {
  std::lock_guard<std::mutex> lock(adapter_mutex_);
  if (parent_adapter_fetched_) return;
  parent_adapter_fetched_ = true;
  if (!api_) return;
  vlx_error_t err{};
  void* adapter = nullptr;
  api_->adapter_create(backing_handle_, &adapter, &err);
  if (vlx_error_code_of(err) != 0 || adapter == nullptr) {
    VLX_LOG_DEBUG(logger(), "No adapter for Nubrim. Nubrim uuid: " << (uuid_ ? *uuid_ : ""));
    if (adapter != nullptr) api_->destroy(&adapter, nullptr);
    return;
  }
  if (api_->has_part_number_legacy(adapter, &err) != 0) {
    const char* pn = api_->part_number_legacy(adapter, &err);
    if (pn != nullptr) adapter_part_number_ = boost::make_shared<const std::string>(pn);
  }
  parent_adapter_uuid_ =
      adapter_mgr::get_adapter_uuid(api_, adapter, uuid_ ? *uuid_ : std::string());
  api_->destroy(&adapter, nullptr);
}

const_string_ptr_t nbm_hnd::get_parent_adapter_uuid() {
  fetch_parent_adapter_info();
  std::lock_guard<std::mutex> lock(adapter_mutex_);
  return parent_adapter_uuid_;
}

bool nbm_hnd::has_parent_adapter_uuid() { return get_parent_adapter_uuid() != nullptr; }

const_string_ptr_t nbm_hnd::get_adapter_part_number() {
  fetch_parent_adapter_info();
  std::lock_guard<std::mutex> lock(adapter_mutex_);
  return adapter_part_number_;
}

const_string_ptr_t nbm_hnd::get_parent_adapter() { return get_parent_adapter_uuid(); }
bool nbm_hnd::has_parent_adapter() { return has_parent_adapter_uuid(); }

// ---------------------------------------------------------------- firmware

nbm_hnd::fw_info_ptr nbm_hnd::get_available_fw_version_info(nbm_priv* record) {
  if (!firmware_file_store::is_initialized()) return {};
  if (record != nullptr && record->has_part_number_legacy() && record->get_part_number_legacy()) {
    return firmware_file_store::instance()->get_firmware_versions(
        *record->get_part_number_legacy(), get_backing_handle());
  }
  const_string_ptr_t adapter_pn = get_adapter_part_number();
  if (adapter_pn) {
    return firmware_file_store::instance()->get_firmware_versions(*adapter_pn,
                                                                  get_backing_handle());
  }
  VLX_LOG_DEBUG(logger(), "Cannot obtain firmware information at this time (no part number on "
                          "nbm handle nor adapter)");
  return {};
}

const_string_ptr_t nbm_hnd::get_available_fw_versions(nbm_priv* record) {
  fw_info_ptr info = get_available_fw_version_info(record);
  return info ? info->list : const_string_ptr_t();
}
bool nbm_hnd::has_available_fw_versions(nbm_priv* record) {
  return get_available_fw_version_info(record) != nullptr;
}
std::uint32_t nbm_hnd::get_highest_available_fw_revision(nbm_priv* record) {
  fw_info_ptr info = get_available_fw_version_info(record);
  return info ? static_cast<std::uint32_t>(info->revision) : 0;
}
bool nbm_hnd::has_highest_available_fw_revision(nbm_priv* record) {
  return get_available_fw_version_info(record) != nullptr;
}
std::uint32_t nbm_hnd::get_highest_available_fw_version_major(nbm_priv* record) {
  fw_info_ptr info = get_available_fw_version_info(record);
  return info ? static_cast<std::uint32_t>(info->major) : 0;
}
bool nbm_hnd::has_highest_available_fw_version_major(nbm_priv* record) {
  return get_available_fw_version_info(record) != nullptr;
}
std::uint32_t nbm_hnd::get_highest_available_fw_version_micro(nbm_priv* record) {
  fw_info_ptr info = get_available_fw_version_info(record);
  return info ? static_cast<std::uint32_t>(info->micro) : 0;
}
bool nbm_hnd::has_highest_available_fw_version_micro(nbm_priv* record) {
  return get_available_fw_version_info(record) != nullptr;
}
std::uint32_t nbm_hnd::get_highest_available_fw_version_minor(nbm_priv* record) {
  fw_info_ptr info = get_available_fw_version_info(record);
  return info ? static_cast<std::uint32_t>(info->minor) : 0;
}
bool nbm_hnd::has_highest_available_fw_version_minor(nbm_priv* record) {
  return get_available_fw_version_info(record) != nullptr;
}

#define VLX_NBM_APPLIED(name, member)                                  \
  std::uint32_t nbm_hnd::get_##name() {                                \
    std::lock_guard<std::mutex> lock(applied_mutex_);                  \
    return applied_##member##_;                                        \
  }                                                                    \
  bool nbm_hnd::has_##name() {                                         \
    std::lock_guard<std::mutex> lock(applied_mutex_);                  \
    return has_applied_##member##_;                                    \
  }                                                                    \
  void nbm_hnd::set_##name(std::uint32_t v) {                          \
    std::lock_guard<std::mutex> lock(applied_mutex_);                  \
    applied_##member##_ = v;                                           \
    has_applied_##member##_ = true;                                    \
  }
VLX_NBM_APPLIED(applied_fw_revision, revision)
VLX_NBM_APPLIED(applied_fw_version_major, major)
VLX_NBM_APPLIED(applied_fw_version_minor, minor)
VLX_NBM_APPLIED(applied_fw_version_micro, micro)
#undef VLX_NBM_APPLIED

// ---------------------------------------------------------------- rates

std::int64_t nbm_hnd::get_performance_data_timestamp() { return timestamps_.get_latest_timestamp(); }
bool nbm_hnd::has_performance_data_timestamp() { return true; }

float nbm_hnd::rate(sampler& s, bool present, std::uint64_t counter, bool megabytes) {
  if (!present) {
    s.valid = false;
    return 0.0f;
  }
  float result = 0.0f;
  if (s.valid) {
    // A counter below its previous sample was restarted (session counters
    // start again when the module is attached again): no rate for this
    // sample rather than a wrapped difference near 2^64.
    if (counter >= s.previous) {
      std::uint64_t delta = counter - s.previous;
      if (megabytes) delta /= k_bytes_per_decimal_mb;
      const std::int64_t ms = timestamps_.elapsed_milliseconds();
      if (ms > 0) {
        result = static_cast<float>(static_cast<double>(delta) * k_millisec_per_sec /
                                    static_cast<double>(ms));
      }
    }
  }
  s.valid = true;
  s.previous = counter;
  return result;
}

float nbm_hnd::get_logical_read_rate(nbm_priv* r) {
  return rate(logical_read_, r->has_total_logical_bytes_read(), r->get_total_logical_bytes_read(),
              true);
}
bool nbm_hnd::has_logical_read_rate(nbm_priv* r) {
  return timestamps_.is_timestamp_elapsed_since_last_update() && r->has_total_logical_bytes_read();
}
float nbm_hnd::get_logical_write_rate(nbm_priv* r) {
  return rate(logical_write_, r->has_total_logical_bytes_written(),
              r->get_total_logical_bytes_written(), true);
}
bool nbm_hnd::has_logical_write_rate(nbm_priv* r) {
  return timestamps_.is_timestamp_elapsed_since_last_update() &&
         r->has_total_logical_bytes_written();
}
float nbm_hnd::get_session_read_ops_rate(nbm_priv* r) {
  return rate(read_ops_, r->has_session_read_ops(), r->get_session_read_ops(), false);
}
bool nbm_hnd::has_session_read_ops_rate(nbm_priv* r) {
  return timestamps_.is_timestamp_elapsed_since_last_update() && r->has_session_read_ops();
}
float nbm_hnd::get_session_write_ops_rate(nbm_priv* r) {
  return rate(write_ops_, r->has_session_write_ops(), r->get_session_write_ops(), false);
}
bool nbm_hnd::has_session_write_ops_rate(nbm_priv* r) {
  return timestamps_.is_timestamp_elapsed_since_last_update() && r->has_session_write_ops();
}

float nbm_hnd::get_warranty_percent_writes_remaining(nbm_priv* r) {
  const std::uint64_t rated =
      static_cast<std::uint64_t>(r->get_rated_endurance_tbytes()) * k_decimal_gb_per_decimal_tb;
  const std::uint64_t written = r->get_total_physical_bytes_written() / k_bytes_per_decimal_gb;
  // Written past the rating leaves nothing, not a wrapped difference.
  if (rated == 0 || written >= rated) return 0.0f;
  return static_cast<float>(static_cast<float>(rated - written) / static_cast<float>(rated) *
                            100.0f);
}
bool nbm_hnd::has_warranty_percent_writes_remaining(nbm_priv* r) {
  return r->has_total_physical_bytes_written() && r->has_rated_endurance_tbytes() &&
         r->get_rated_endurance_tbytes() != 0;
}

// ---------------------------------------------------------------- paths

const_string_ptr_t nbm_hnd::get_persistent_paths() { return get_persistent_paths_ptr(); }
bool nbm_hnd::has_persistent_paths() { return !get_persistent_paths_ptr()->empty(); }

// ---------------------------------------------------------------- requests

vlx_error_code_t nbm_hnd::get_mel(std::string& xml, vlx_error_t* error) {
  vlx_error_t local{};
  vlx_error_t* err = error ? error : &local;
  set_error(0, err);
  void* mel = nullptr;
  if (api_->nbm_mel_create(&mel, err) != 0 || vlx_error_code_of(*err) != 0) {
    if (mel != nullptr) api_->destroy(&mel, nullptr);
    return vlx_error_code_of(*err);
  }
  if (api_->nbm_mel_read_from_nbm(mel, backing_handle_, err) == 0) {
    api_->nbm_mel_set_pretty_print(mel, 0, nullptr);
    const char* text = nullptr;
    if (api_->nbm_mel_write_to_xml(mel, &text, err) == 0 && text != nullptr) {
      xml = text;
    }
  }
  api_->destroy(&mel, nullptr);
  return vlx_error_code_of(*err);
}

vlx_error_code_t nbm_hnd::get_erase_counts(boost::shared_array<std::uint32_t>& counts,
                                           std::uint32_t& count, vlx_error_t* error) {
  vlx_error_t local{};
  vlx_error_t* err = error ? error : &local;
  set_error(0, err);
  void* h = backing_handle_;
  if (api_->has_selected_leb_erase_count(h, err) == 0 || vlx_error_code_of(*err) != 0) {
    return vlx_error_code_of(*err);
  }
  if (api_->has_total_leb_count(h, err) == 0 || vlx_error_code_of(*err) != 0) {
    return vlx_error_code_of(*err);
  }
  const std::uint32_t n = api_->total_leb_count(h, err);
  if (vlx_error_code_of(*err) != 0) return vlx_error_code_of(*err);
  boost::shared_array<std::uint32_t> out;
  if (n != 0) {
    out.reset(new std::uint32_t[n]);
    for (std::uint32_t i = 0; i < n; ++i) {
      // A failed read must not pass for a real count of 0: the first failure
      // ends the call and the caller's outputs stay as they were.
      if (api_->set_selected_leb(h, i, err) != 0 || vlx_error_code_of(*err) != 0) {
        return vlx_error_code_of(*err);
      }
      out[i] = api_->selected_leb_erase_count(h, err);
      if (vlx_error_code_of(*err) != 0) return vlx_error_code_of(*err);
    }
  }
  counts = out;
  count = n;
  return 0;
}

vlx_error_code_t nbm_hnd::set_last_set_result(std::uint64_t result) {
  std::lock_guard<std::mutex> lock(applied_mutex_);
  last_set_result_ = result;
  has_last_set_result_ = true;
  return 0;
}

std::uint64_t nbm_hnd::get_last_set_result() const {
  std::lock_guard<std::mutex> lock(applied_mutex_);
  return last_set_result_;
}

bool nbm_hnd::has_last_set_result() const {
  std::lock_guard<std::mutex> lock(applied_mutex_);
  return has_last_set_result_;
}

}  // namespace vlx
