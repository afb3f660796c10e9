// Process-wide registries that let generic code ask about any managed-object
// type without knowing which product owns it: how often its manager
// refreshes the object list, how to make an empty record of it, and which
// types are operations. Products fill them while they initialise, on the one
// thread that builds the managers; afterwards they are only read, so no lock
// is taken. Every walk runs in ascending product value (MZL, MZL_PELK, HLV,
// MGMT, MZL_OS).
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/attribute_bitset.h"
#include "vlx_mgmt/common/attribute_type.h"
#include "vlx_mgmt/common/generated/enums.h"
#include "vlx_mgmt/common/managed_object/ini_parser.h"
#include "vlx_mgmt/common/managed_object/mobj_bucket.h"

namespace vlx {

using mgr_update_interval_provider_t =
    boost::function<std::uint32_t(managed_object_type::enumeration, ini_parser_ptr)>;
using new_bucket_provider_t = boost::function<mobj_bucket_ptr(managed_object_type::enumeration)>;
using mobj_type_set_t = std::set<managed_object_type::enumeration>;
using operation_types_provider_t = boost::function<void(boost::shared_ptr<mobj_type_set_t>)>;

// The type registries. Their functions belong with the managed-object type
// class; they live here until that class can name them.
namespace mobj_type_registry {

// A later registration for the same product replaces the earlier one.
void register_mgr_update_interval_provider(sdk_product_type::enumeration product,
                                           mgr_update_interval_provider_t provider);
// The first non-zero answer of the registered providers; 0 (no timed
// refresh) when none answers. An empty registered callable throws
// boost::bad_function_call when its turn comes.
std::uint32_t get_mobj_update_interval(managed_object_type::enumeration type,
                                       ini_parser_ptr settings);

// Stores the provider (replacing an earlier one), makes the operation-type
// set if there is none yet, and runs the provider once on it.
void register_operation_types_provider(sdk_product_type::enumeration product,
                                       operation_types_provider_t provider);
// The shared set itself; empty pointer until a provider registered.
boost::shared_ptr<mobj_type_set_t> operation_types();

// The management product's interval provider: AGENT_PUSH_INFO reads
// "mgmt:agent_push_info" (default 30); every other type gets 0 without
// asking the settings.
std::uint32_t get_mgmt_update_interval(managed_object_type::enumeration type,
                                       ini_parser_ptr settings);

}  // namespace mobj_type_registry

// Reads an interval setting for a product's provider. A negative value is
// taken as absent, since cast to an unsigned interval it would mean "never";
// a text that is no number reads 0, as the INI library gives it.
std::uint32_t read_update_interval_setting(const ini_parser_ptr& settings,
                                           const std::string& key, std::uint32_t def);

void register_new_bucket_provider(sdk_product_type::enumeration product,
                                  new_bucket_provider_t provider);
// The first non-empty record of the registered factories, or an empty pointer.
mobj_bucket_ptr new_bucket(managed_object_type::enumeration type);

// The management product's record factory: a command, bug-report or host
// record with nothing present, an empty pointer for every other type.
mobj_bucket_ptr new_mgmt_bucket(managed_object_type::enumeration type);

}  // namespace vlx
