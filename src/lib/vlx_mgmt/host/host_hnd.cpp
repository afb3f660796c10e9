#include "vlx_mgmt/host/host_hnd.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

namespace vlx {
namespace {
vlx_logger logger() {
  static const vlx_logger l = get_logger("host_hnd");
  return l;
}
}  // namespace

host_hnd::host_hnd(const_string_ptr_t uuid)
    : compound_hnd(std::move(uuid), managed_object_type::HOST) {}

host_hnd::~host_hnd() = default;

std::map<sdk_product_type::enumeration, hnd_base_ptr> host_hnd::sub_handles_copy() const {
  std::lock_guard<std::mutex> lock(sub_handles_mutex_);
  return sub_handles_;
}

void host_hnd::update_data_cache(bool refresh_handle_data) {
  for (const auto& entry : sub_handles_copy()) {
    entry.second->update_data_cache(refresh_handle_data);
  }
}

bool host_hnd::rescan_required() const {
  bool required = false;
  for (const auto& entry : sub_handles_copy()) {
    if (entry.second->rescan_required()) required = true;
  }
  return required;
}

bool host_hnd::add_sub_handle(sdk_product_type::enumeration product, hnd_base_ptr sub_handle) {
  std::lock_guard<std::mutex> lock(sub_handles_mutex_);
  if (sub_handles_.count(product) != 0 || !uuid_ || !sub_handle) return false;
  using namespace boost::placeholders;
  boost::signals2::connection c = sub_handle->register_changes(
      boost::bind(&host_hnd::pass_through_changed, this, _1, _2, _3, _4));
  sub_handles_[product] = sub_handle;
  sub_handle_connections_[product] = c;
  return true;
}

hnd_base_ptr host_hnd::get_sub_handle(sdk_product_type::enumeration product) {
  std::lock_guard<std::mutex> lock(sub_handles_mutex_);
  auto it = sub_handles_.find(product);
  return it == sub_handles_.end() ? hnd_base_ptr() : it->second;
}

boost::shared_ptr<std::list<sdk_product_type::enumeration>>
host_hnd::get_settable_field_precedence() {
  auto out = boost::make_shared<std::list<sdk_product_type::enumeration>>();
  for (const auto& entry : sub_handles_copy()) out->push_back(entry.first);
  return out;
}

void host_hnd::update_compound_handle() {
  std::lock_guard<std::mutex> serialise(rebuild_mutex_);
  auto merged = boost::make_shared<host_priv>();
  // The map is ordered by product value: the smallest product comes first
  // and wins every attribute it holds.
  for (const auto& entry : sub_handles_copy()) {
    auto rec = boost::dynamic_pointer_cast<host>(entry.second->get_generic_cached_data());
    if (rec) merged->merge_from(rec);
  }
  boost::unique_lock<boost::shared_mutex> lock(data_lock_);
  record_.swap(merged);
}

void host_hnd::pass_through_changed(managed_object_type::enumeration type,
                                    const std::string& uuid, const attribute_bitset& changed,
                                    const attribute_bitset& removed) {
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    unavailable_changes_.bitwise_or(removed);
  }
  changes_signal_(type, uuid, changed, attribute_bitset());
  update_compound_handle();
}

void host_hnd::reconcile_unavailable_changes() {
  attribute_bitset remaining;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    remaining = unavailable_changes_;
    unavailable_changes_.clear();
  }
  mobj_bucket_ptr merged = get_generic_cached_data();
  if (merged) {
    attribute_bitset pending = remaining;
    for (std::uint32_t k = pending.get_first(); k != attribute_bitset::npos;
         k = pending.get_next(static_cast<unsigned short>(k))) {
      if (merged->has_val(static_cast<std::uint16_t>(k))) {
        remaining.unset_attribute(static_cast<unsigned short>(k));
      }
    }
  }
  if (remaining.any()) {
    changes_signal_(mobj_type_, uuid_ ? *uuid_ : std::string(), attribute_bitset(), remaining);
  }
}

mobj_bucket_ptr host_hnd::get_generic_cached_data() { return read_cached_record(record_); }

boost::shared_ptr<host_priv> host_hnd::get_merged_record() const {
  return read_cached_record(record_);
}

boost::shared_ptr<host_priv> host_hnd::get_cached_data() const {
  boost::shared_ptr<host_priv> merged = get_merged_record();
  return merged ? boost::make_shared<host_priv>(*merged) : boost::make_shared<host_priv>();
}

boost::shared_ptr<mgmt_host_hnd> host_hnd::get_mgmt_host_hnd() {
  return boost::dynamic_pointer_cast<mgmt_host_hnd>(get_sub_handle(sdk_product_type::MGMT));
}

std::uint64_t host_hnd::get_enabled_commands() {
  auto mgmt = get_mgmt_host_hnd();
  return mgmt ? mgmt->get_enabled_commands() : 0;
}

boost::shared_ptr<mgmt_host_hnd> host_hnd::mgmt_or_log(const char* operation) {
  auto mgmt = get_mgmt_host_hnd();
  if (!mgmt) {
    VLX_LOG_DEBUG(logger(), operation << ": the host " << (uuid_ ? *uuid_ : std::string())
                                      << " has no management handle; nothing to do.");
  }
  return mgmt;
}

void host_hnd::set_current_command(operation_type::enumeration op) {
  if (auto mgmt = mgmt_or_log("set_current_command")) mgmt->set_current_command(op);
}

void host_hnd::clear_current_command() {
  if (auto mgmt = mgmt_or_log("clear_current_command")) mgmt->clear_current_command();
}

void host_hnd::set_current_command_phase(const_string_ptr_t phase) {
  if (auto mgmt = mgmt_or_log("set_current_command_phase")) {
    mgmt->set_current_command_phase(std::move(phase));
  }
}

void host_hnd::clear_current_command_phase() {
  if (auto mgmt = mgmt_or_log("clear_current_command_phase")) mgmt->clear_current_command_phase();
}

void host_hnd::set_current_command_progress(std::uint8_t percent) {
  if (auto mgmt = mgmt_or_log("set_current_command_progress")) {
    mgmt->set_current_command_progress(percent);
  }
}

void host_hnd::clear_current_command_progress() {
  if (auto mgmt = mgmt_or_log("clear_current_command_progress")) {
    mgmt->clear_current_command_progress();
  }
}

}  // namespace vlx
