#include "vlx_mgmt/common/managed_object/compound_hnd.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

namespace vlx {

namespace {
constexpr vlx_error_code_t k_not_implemented = vlx_make_error_code(18, 0);
}

compound_hnd::compound_hnd(const_string_ptr_t uuid, managed_object_type::enumeration mobj_type)
    : hnd_base(std::move(uuid), mobj_type) {}

compound_hnd::~compound_hnd() {
  for (auto& entry : sub_handles_) {
    auto c = sub_handle_connections_.find(entry.first);
    entry.second->unregister(c == sub_handle_connections_.end() ? boost::signals2::connection()
                                                                 : c->second);
  }
}

void compound_hnd::init() { update_data_cache(false); }

void compound_hnd::update_data_cache(bool refresh_handle_data) {
  for (auto& entry : sub_handles_) {
    entry.second->update_data_cache(refresh_handle_data);
  }
}

vlx_error_code_t compound_hnd::modify_object(mobj_bucket_ptr changes, vlx_error_t& err) {
  auto precedence = get_settable_field_precedence();
  vlx_error_code_t result = 0;
  std::size_t not_implemented = 0;
  for (auto product : *precedence) {
    hnd_base_ptr sub = get_sub_handle(product);
    if (!sub) {
      continue;
    }
    vlx_error_code_t rc = sub->modify_object(changes, err);
    if (rc == k_not_implemented) {
      ++not_implemented;
    } else if (rc != 0) {
      result = rc;
    }
  }
  if (result != 0) {
    return result;
  }
  if (not_implemented == precedence->size()) {
    return k_not_implemented;
  }
  return 0;
}

bool compound_hnd::rescan_required() const {
  bool required = false;
  for (const auto& entry : sub_handles_) {
    if (entry.second->rescan_required()) {
      required = true;
    }
  }
  return required;
}

void* compound_hnd::get_backing_handle() const { return nullptr; }

bool compound_hnd::add_sub_handle(sdk_product_type::enumeration product, hnd_base_ptr sub_handle) {
  if (sub_handles_.count(product) != 0 || !uuid_) {
    return false;
  }
  using namespace boost::placeholders;
  boost::signals2::connection c = sub_handle->register_changes(
      boost::bind(&compound_hnd::pass_through_changed, this, _1, _2, _3, _4));
  sub_handles_[product] = sub_handle;
  sub_handle_connections_[product] = c;
  return true;
}

void compound_hnd::pass_through_changed(managed_object_type::enumeration type,
                                        const std::string& uuid, const attribute_bitset& changed,
                                        const attribute_bitset& removed) {
  unavailable_changes_.bitwise_or(removed);
  changes_signal_(type, uuid, changed, attribute_bitset());
  update_compound_handle();
}

void compound_hnd::reconcile_unavailable_changes() {
  mobj_bucket_ptr merged = get_generic_cached_data();
  attribute_bitset remaining = unavailable_changes_;
  if (merged) {
    for (std::uint32_t k = unavailable_changes_.get_first(); k != attribute_bitset::npos;
         k = unavailable_changes_.get_next(static_cast<unsigned short>(k))) {
      if (merged->has_val(static_cast<std::uint16_t>(k))) {
        remaining.unset_attribute(static_cast<unsigned short>(k));
      }
    }
  }
  if (remaining.any()) {
    changes_signal_(mobj_type_, uuid_ ? *uuid_ : std::string(), attribute_bitset(), remaining);
  }
  unavailable_changes_.clear();
}

hnd_base_ptr compound_hnd::get_sub_handle(sdk_product_type::enumeration product) {
  auto it = sub_handles_.find(product);
  return it == sub_handles_.end() ? hnd_base_ptr() : it->second;
}

boost::shared_ptr<std::list<sdk_product_type::enumeration>>
compound_hnd::get_settable_field_precedence() {
  auto out = boost::make_shared<std::list<sdk_product_type::enumeration>>();
  for (const auto& entry : sub_handles_) {
    out->push_back(entry.first);
  }
  return out;
}

}  // namespace vlx
