#include "vlx_mgmt/host/host_hnd_gen.h"

#include <boost/make_shared.hpp>

#include "vlx_logger/tracer.h"
#include "vlx_mgmt/common/managed_object/handle_intervals.h"
#include "vlx_mgmt/common/time_helpers.h"

namespace vlx {
namespace {

constexpr vlx_error_code_t k_internal_failure = vlx_make_error_code(11, 0);
constexpr char k_hostname_interval_key[] = "host:host_dynamic_data";
constexpr int k_hostname_interval_default = 300;

vlx_logger trace_logger() {
  static const vlx_logger l = get_logger("trace.handles.host");
  return l;
}

vlx_logger field_group_logger() {
  static const vlx_logger l = get_logger("trace.handles.field_group.host");
  return l;
}

// A text the API reports as present but hands out as null is stored absent:
// a present string attribute always holds a string.
void set_text(host_priv* record, void (host_priv::*set)(const_string_ptr_t), const char* text) {
  if (text != nullptr) (record->*set)(boost::make_shared<const std::string>(text));
}

template <class T>
bool present_value(const T&) {
  return true;
}
bool present_value(const const_string_ptr_t& text) { return static_cast<bool>(text); }

}  // namespace

vlx_logger host_hnd_gen::logger() {
  static const vlx_logger l = get_logger("host_hnd_gen");
  return l;
}

host_hnd_gen::host_hnd_gen(boost::shared_ptr<mgmt_api> api, const_string_ptr_t uuid,
                           void* backing, ini_parser_ptr update_interval_settings)
    : hnd_base(std::move(uuid), managed_object_type::HOST),
      backing_(backing),
      update_interval_settings_(std::move(update_interval_settings)),
      api_(std::move(api)) {}

host_hnd_gen::~host_hnd_gen() {
  if (backing_ != nullptr && api_) {
    if (api_->destroy(&backing_, nullptr) != 0) {
      VLX_LOG_ERROR(logger(), "Failed to destroy handle (type: host, sdk: mgmt).");
    }
    backing_ = nullptr;
  }
}

void host_hnd_gen::init() { update_data_cache(false); }

void host_hnd_gen::update_data_cache(bool force) {
  tracer trace(trace_logger(), "update_data_cache");
  refresh_cached_record(cached_, [this, force] {
    // Only a refresh writes the cached pointer, and refreshes are serialised
    // by the update lock this runs under.
    const boost::shared_ptr<host_priv> old = cached_;
    const bool first = !old;
    boost::shared_ptr<host_priv> fresh;
    host_priv nothing;
    if (first) {
      fresh = boost::make_shared<host_priv>();
      populate_static_data(fresh.get());
    } else {
      fresh = boost::make_shared<host_priv>(*old);
    }
    update_dynamic_data(fresh.get(), first ? &nothing : old.get(), first || force, !first);
    return fresh;
  });
}

mobj_bucket_ptr host_hnd_gen::get_generic_cached_data() { return read_cached_record(cached_); }

boost::shared_ptr<host_priv> host_hnd_gen::get_cached_data() const {
  return read_cached_record(cached_);
}

bool host_hnd_gen::rescan_required() const { return false; }

void* host_hnd_gen::get_backing_handle() const { return backing_; }

bool host_hnd_gen::compare_host_handle(void*) { return false; }

vlx_error_code_t host_hnd_gen::modify_object(mobj_bucket_ptr changes, vlx_error_t& err) {
  tracer trace(trace_logger(), "modify_object");
  auto record = boost::dynamic_pointer_cast<host_priv>(changes);
  if (!record) {
    VLX_LOG_ERROR(logger(), "Unable to cast mobj_bucket to a host_priv");
    return set_error(k_internal_failure, &err);
  }
  const vlx_error_code_t rc = apply_all_settable_fields(record.get(), err);
  if (rc == 0) update_data_cache(true);
  return rc;
}

vlx_error_code_t host_hnd_gen::apply_all_settable_fields(const host_priv* changes,
                                                         vlx_error_t& err) {
  set_error(0, &err);
  if (changes->has_full_agent_refresh()) {
    const vlx_error_code_t rc = set_full_agent_refresh(changes->get_full_agent_refresh(), &err);
    if (rc != 0) {
      VLX_LOG_ERROR(logger(), "Failed to set_full_agent_refresh. Result: "
                                  << err.message << " (" << vlx_error_code_of(err) << ")");
    }
  }
  return vlx_error_code_of(err);
}

#define VLX_MGMT_HOST_FIELD(name, type, group)                                         \
  vlx_error_code_t host_hnd_gen::set_##name(type value, vlx_error_t* err) {            \
    {                                                                                  \
      std::lock_guard<std::mutex> lock(values_mutex_);                                 \
      name##_.value = std::move(value);                                                \
      name##_.present = true;                                                          \
    }                                                                                  \
    return set_error(0, err);                                                          \
  }                                                                                    \
  void host_hnd_gen::clear_##name() {                                                  \
    std::lock_guard<std::mutex> lock(values_mutex_);                                   \
    name##_.present = false;                                                           \
  }                                                                                    \
  type host_hnd_gen::get_##name() const {                                              \
    std::lock_guard<std::mutex> lock(values_mutex_);                                   \
    return name##_.value;                                                              \
  }                                                                                    \
  bool host_hnd_gen::has_##name() const {                                              \
    std::lock_guard<std::mutex> lock(values_mutex_);                                   \
    return name##_.present;                                                            \
  }
#include "vlx_mgmt/host/generated/mgmt_host_fields.inc"
#undef VLX_MGMT_HOST_FIELD

void host_hnd_gen::set_current_command(operation_type::enumeration op) {
  std::lock_guard<std::mutex> lock(values_mutex_);
  current_command_.value = op;
  current_command_.present = true;
}

void host_hnd_gen::clear_current_command() {
  std::lock_guard<std::mutex> lock(values_mutex_);
  current_command_.present = false;
}

void host_hnd_gen::set_current_command_phase(const_string_ptr_t phase) {
  std::lock_guard<std::mutex> lock(values_mutex_);
  current_command_phase_.value = std::move(phase);
  current_command_phase_.present = true;
}

void host_hnd_gen::clear_current_command_phase() {
  std::lock_guard<std::mutex> lock(values_mutex_);
  current_command_phase_.present = false;
}

void host_hnd_gen::set_current_command_progress(std::uint8_t percent) {
  std::lock_guard<std::mutex> lock(values_mutex_);
  current_command_progress_.value = percent;
  current_command_progress_.present = true;
}

void host_hnd_gen::clear_current_command_progress() {
  std::lock_guard<std::mutex> lock(values_mutex_);
  current_command_progress_.present = false;
}

void host_hnd_gen::populate_static_data(host_priv* record) {
  tracer trace(trace_logger(), "populate_static_data");
  vlx_error_t scratch{};
  record->set_is_available(1);
  record->set_mobj_type(mobj_type_);
  if (uuid_) record->set_uuid(uuid_);
  if (api_->host_has_agent_version(backing_, &scratch)) {
    set_text(record, &host_priv::set_agent_version, api_->host_agent_version(backing_, &scratch));
  }
  if (api_->host_has_agent_version_long(backing_, &scratch)) {
    set_text(record, &host_priv::set_agent_version_long,
             api_->host_agent_version_long(backing_, &scratch));
  }
  if (has_enabled_commands()) record->set_enabled_commands(get_enabled_commands());
  if (api_->host_has_enabled_features(backing_, &scratch)) {
    record->set_enabled_features(api_->host_enabled_features(backing_, &scratch));
  }
  if (has_enabled_products()) record->set_enabled_products(get_enabled_products());
  if (has_is_simulated()) record->set_is_simulated(get_is_simulated() ? 1 : 0);
  if (api_->host_has_is_vm(backing_, &scratch)) {
    record->set_is_vm(api_->host_is_vm(backing_, &scratch));
  }
  if (api_->host_has_os_name(backing_, &scratch)) {
    set_text(record, &host_priv::set_os_name, api_->host_os_name(backing_, &scratch));
  }
  if (api_->host_has_supported_managed_obj_types(backing_, &scratch)) {
    set_text(record, &host_priv::set_supported_managed_obj_types,
             api_->host_supported_managed_obj_types(backing_, &scratch));
  }
}

void host_hnd_gen::update_dynamic_data(host_priv* new_record, host_priv* old_record, bool force,
                                       bool refresh) {
  tracer trace(trace_logger(), "update_dynamic_data");
  if (refresh && api_->clear_cache(backing_, nullptr) != 0) {
    // The uuid goes to the DEBUG line only.
    VLX_LOG_ERROR(logger(), "Failed to clear cache for the management host handle.  Data will be "
                            "inaccurate.");
    VLX_LOG_DEBUG(logger(), "Failed to clear cache for handle uuid "
                                << (uuid_ ? *uuid_ : std::string()) << ".");
  }
  update_has_current_command(old_record, new_record);
  update_host(old_record, new_record);
  update_host_data(old_record, new_record);
  update_host_dynamic_data(old_record, new_record, force);
  update_placeholder_host_fields_from_firehose(old_record, new_record);
}

void host_hnd_gen::update_has_current_command(host_priv* old_record, host_priv* new_record) {
  tracer trace(field_group_logger(), "update_has_current_command");
  held<operation_type::enumeration> command;
  held<const_string_ptr_t> phase;
  held<std::uint8_t> progress;
  {
    std::lock_guard<std::mutex> lock(values_mutex_);
    command = current_command_;
    phase = current_command_phase_;
    progress = current_command_progress_;
  }
  if (command.present) {
    new_record->set_current_command(command.value);
  } else if (old_record->has_current_command()) {
    new_record->clear_current_command();
  }
  if (phase.present && phase.value) {
    new_record->set_current_command_phase(phase.value);
  } else if (old_record->has_current_command_phase()) {
    new_record->clear_current_command_phase();
  }
  if (progress.present) {
    new_record->set_current_command_progress(static_cast<std::int32_t>(progress.value));
  } else if (old_record->has_current_command_progress()) {
    new_record->clear_current_command_progress();
  }
}

void host_hnd_gen::copy_group(field_group group, host_priv* old_record, host_priv* new_record) {
  // One snapshot of the group's values, so that a refresh sees each field
  // either before or after a concurrent store, and never calls out under the
  // value mutex.
#define VLX_MGMT_HOST_FIELD(name, type, g) held<type> name;
#include "vlx_mgmt/host/generated/mgmt_host_fields.inc"
#undef VLX_MGMT_HOST_FIELD
  {
    std::lock_guard<std::mutex> lock(values_mutex_);
#define VLX_MGMT_HOST_FIELD(name, type, g) \
  if (group == field_group::g) name = name##_;
#include "vlx_mgmt/host/generated/mgmt_host_fields.inc"
#undef VLX_MGMT_HOST_FIELD
  }
  // A text stored as null counts as absent: a present string attribute
  // always holds a string.
#define VLX_MGMT_HOST_FIELD(name, type, g)                               \
  if (group == field_group::g) {                                         \
    if (name.present && present_value(name.value)) {                     \
      new_record->set_##name(name.value);                                \
    } else if (old_record->has_##name()) {                               \
      new_record->clear_##name();                                        \
    }                                                                    \
  }
#include "vlx_mgmt/host/generated/mgmt_host_fields.inc"
#undef VLX_MGMT_HOST_FIELD
}

void host_hnd_gen::update_host(host_priv* old_record, host_priv* new_record) {
  tracer trace(field_group_logger(), "update_host");
  copy_group(field_group::host, old_record, new_record);
}

void host_hnd_gen::update_host_data(host_priv* old_record, host_priv* new_record) {
  tracer trace(field_group_logger(), "update_host_data");
  copy_group(field_group::host_data, old_record, new_record);
}

void host_hnd_gen::update_placeholder_host_fields_from_firehose(host_priv* old_record,
                                                                host_priv* new_record) {
  tracer trace(field_group_logger(), "update_placeholder_host_fields_from_firehose");
  copy_group(field_group::placeholder, old_record, new_record);
}

void host_hnd_gen::update_host_dynamic_data(host_priv* old_record, host_priv* new_record,
                                            bool force) {
  tracer trace(field_group_logger(), "update_host_dynamic_data");
  const int interval = handle_intervals::get(update_interval_settings_, k_hostname_interval_key,
                                             k_hostname_interval_default);
  // The monotonic clock: a wall clock set back must not hold the next read
  // off.
  const std::int64_t now = time_helpers::monotonic_seconds();
  if (!force && now < next_hostname_refresh_) return;
  next_hostname_refresh_ = now + interval;
  vlx_error_t scratch{};
  if (api_->host_has_hostname(backing_, &scratch)) {
    // A failed read (null) keeps the host name the record had.
    const char* name = api_->host_hostname(backing_, &scratch);
    set_text(new_record, &host_priv::set_hostname, name);
    if (name != nullptr) VLX_LOG_DEBUG(logger(), "Host name read: " << name);
  } else if (old_record->has_hostname()) {
    new_record->clear_hostname();
  }
}

}  // namespace vlx
