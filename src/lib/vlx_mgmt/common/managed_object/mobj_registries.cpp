/*
 * Keeps the provider maps and one shared type set as function-local statics, filled by the
 * register functions. Interval and record lookups walk their map in key order and stop at the
 * first provider that answers, while operation types are gathered during registration into a set
 * that callers share.
 */
#include "vlx_mgmt/common/managed_object/mobj_registries.h"

#include <map>

namespace vlx {
namespace {

// Built on first use, so a product that registers from a static initialiser
// of another translation unit still finds them.
std::map<sdk_product_type::enumeration, mgr_update_interval_provider_t>& interval_providers() {
  static std::map<sdk_product_type::enumeration, mgr_update_interval_provider_t> m;
  return m;
}

std::map<sdk_product_type::enumeration, new_bucket_provider_t>& bucket_providers() {
  static std::map<sdk_product_type::enumeration, new_bucket_provider_t> m;
  return m;
}

std::map<sdk_product_type::enumeration, operation_types_provider_t>& operation_types_providers() {
  static std::map<sdk_product_type::enumeration, operation_types_provider_t> m;
  return m;
}

boost::shared_ptr<mobj_type_set_t>& operation_type_set() {
  static boost::shared_ptr<mobj_type_set_t> s;
  return s;
}

}  // namespace

namespace mobj_type_registry {

void register_mgr_update_interval_provider(sdk_product_type::enumeration product,
                                           mgr_update_interval_provider_t provider) {
  // Assigning through operator[] covers both a first registration and a replacement; insert would
  // silently keep the old provider.
  interval_providers()[product] = std::move(provider);
}

std::uint32_t get_mobj_update_interval(managed_object_type::enumeration type,
                                       ini_parser_ptr settings) {
  for (const auto& entry : interval_providers()) {
    std::uint32_t interval = entry.second(type, settings);
    // Zero only passes the question on, so a provider cannot use it to switch a type off: if MZL
    // gives 0 and HLV gives 30, the result is 30.
    if (interval != 0) {
      return interval;
    }
  }
  return 0;
}

void register_operation_types_provider(sdk_product_type::enumeration product,
                                       operation_types_provider_t provider) {
  operation_types_providers()[product] = provider;
  if (!operation_type_set()) {
    operation_type_set().reset(new mobj_type_set_t);
  }
  // Nothing here empties the set first, so types added by a replaced provider stay in it.
  provider(operation_type_set());
}

boost::shared_ptr<mobj_type_set_t> operation_types() { return operation_type_set(); }

std::uint32_t get_mgmt_update_interval(managed_object_type::enumeration type,
                                       ini_parser_ptr settings) {
  if (type == managed_object_type::AGENT_PUSH_INFO) {
    return read_update_interval_setting(settings, "mgmt:agent_push_info", 30);
  }
  return 0;
}

}  // namespace mobj_type_registry

std::uint32_t read_update_interval_setting(const ini_parser_ptr& settings,
                                           const std::string& key, std::uint32_t def) {
  if (!settings) {
    return def;  // no settings at all reads like an empty file
  }
  int value = settings->getint(key, static_cast<int>(def));
  // With a default of 30, a setting of -5 gives 30, but 0 stays 0, which the interval walk above
  // takes as no answer.
  return value < 0 ? def : static_cast<std::uint32_t>(value);
}

void register_new_bucket_provider(sdk_product_type::enumeration product,
                                  new_bucket_provider_t provider) {
  bucket_providers()[product] = std::move(provider);
}

mobj_bucket_ptr new_bucket(managed_object_type::enumeration type) {
  for (const auto& entry : bucket_providers()) {
    mobj_bucket_ptr record = entry.second(type);
    // When two factories know the same type, the one with the lower product value wins.
    if (record) {
      return record;
    }
  }
  return {};
}

}  // namespace vlx
