// The record classes of both products for the record tests: one entry per
// kind (its public and private class, its type and its product's schema),
// and helpers that walk a class's attribute table by family.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "vlx_mgmt/common/attribute_type.h"
#include "vlx_mgmt/common/managed_object/record_support.h"
#include "vlx_mgmt_mzl/adapter/generated/adapter.h"
#include "vlx_mgmt_mzl/cluster/generated/cluster.h"
#include "vlx_mgmt_mzl/disk/generated/disk.h"
#include "vlx_mgmt_mzl/extent/generated/extent.h"
#include "vlx_mgmt_mzl/file_system/generated/file_system.h"
#include "vlx_mgmt_mzl/generated/mzl_attributes.h"
#include "vlx_mgmt_mzl/generated/mzl_os_attributes.h"
#include "vlx_mgmt_mzl/host_download_firmware/generated/host_download_firmware.h"
#include "vlx_mgmt_mzl/nbm/generated/nbm.h"
#include "vlx_mgmt_mzl/nbm_attach/generated/nbm_attach.h"
#include "vlx_mgmt_mzl/nbm_detach/generated/nbm_detach.h"
#include "vlx_mgmt_mzl/nbm_format/generated/nbm_format.h"
#include "vlx_mgmt_mzl/nbm_pool_rel/generated/nbm_pool_rel.h"
#include "vlx_mgmt_mzl/nbm_raid_rel/generated/nbm_raid_rel.h"
#include "vlx_mgmt_mzl/nbm_update/generated/nbm_update.h"
#include "vlx_mgmt_mzl/pool/generated/pool.h"
#include "vlx_mgmt_mzl/pool_volume/generated/pool_volume.h"
#include "vlx_mgmt_mzl/raid/generated/raid.h"
#include "vlx_mgmt_mzl/vsu/generated/vsu.h"

namespace records_test {

using mt = vlx::managed_object_type;
using str = vlx::const_string_ptr_t;

// Each call makes a new string object, so two calls with the same text give pointers that differ
// but point to equal texts. Tests of sharing keep the pointer they passed in and compare addresses
// against it.
inline str text(const char* s) { return boost::make_shared<const std::string>(s); }

template <class Pub, class Priv, mt::enumeration Type, bool Os>
struct kind {
  using pub = Pub;
  using priv = Priv;
  static constexpr mt::enumeration type = Type;
  // The table ends with a null pointer and mixes the attributes of several types, so a caller must
  // stop at the null and keep only entries whose mobj_type is this kind's.
  static const vlx::attribute_type* const* schema() {
    return Os ? vlx::mzl_os_attribute_table : vlx::mzl_attribute_table;
  }
};

using all_kinds = ::testing::Types<
    kind<vlx::adapter, vlx::adapter_priv, mt::ADAPTER, false>,
    kind<vlx::host_download_firmware, vlx::host_download_firmware_priv, mt::HOST_DOWNLOAD_FIRMWARE,
         false>,
    kind<vlx::nbm_attach, vlx::nbm_attach_priv, mt::NBM_ATTACH, false>,
    kind<vlx::nbm_detach, vlx::nbm_detach_priv, mt::NBM_DETACH, false>,
    kind<vlx::nbm_format, vlx::nbm_format_priv, mt::NBM_FORMAT, false>,
    kind<vlx::nbm_pool_rel, vlx::nbm_pool_rel_priv, mt::NBM_POOL_REL, false>,
    kind<vlx::nbm_raid_rel, vlx::nbm_raid_rel_priv, mt::NBM_RAID_REL, false>,
    kind<vlx::nbm_update, vlx::nbm_update_priv, mt::NBM_UPDATE, false>,
    kind<vlx::nbm, vlx::nbm_priv, mt::NBM, false>, kind<vlx::vsu, vlx::vsu_priv, mt::VSU, false>,
    kind<vlx::cluster, vlx::cluster_priv, mt::CLUSTER, true>,
    kind<vlx::disk, vlx::disk_priv, mt::DISK, true>,
    kind<vlx::extent, vlx::extent_priv, mt::EXTENT, true>,
    kind<vlx::file_system, vlx::file_system_priv, mt::FILE_SYSTEM, true>,
    kind<vlx::pool_volume, vlx::pool_volume_priv, mt::POOL_VOLUME, true>,
    kind<vlx::pool, vlx::pool_priv, mt::POOL, true>,
    kind<vlx::raid, vlx::raid_priv, mt::RAID, true>>;

// The attributes of a kind: the public class's rows, then the private's.
template <class K>
std::vector<vlx::record_attribute> rows_of() {
  std::vector<vlx::record_attribute> out;
  // The public rows come first, then the private ones. Tests pair a row with its model value by
  // position, so both must be built from the same call order.
  for (const auto* t : {&K::pub::own_attributes, &K::priv::own_attributes}) {
    for (int i = 0; i < t->count; ++i) out.push_back(t->rows[i]);
  }
  return out;
}

// The by-key families, in the order of mobj_bucket.
enum family { f_string, f_uint8, f_uint16, f_uint32, f_int32, f_uint64, f_int64, f_float, f_count };

// No storage code maps to f_int32: a signed 32-bit attribute is reached through the uint64 pair,
// as is an enumeration. Tests that loop over the families therefore expect the int32 setter and
// getter to reach nothing on every attribute.
inline family family_of(std::uint8_t storage) {
  switch (storage) {
    case vlx::ATTR_STORAGE_UINT8:
      return f_uint8;
    case vlx::ATTR_STORAGE_UINT16:
      return f_uint16;
    case vlx::ATTR_STORAGE_UINT32:
      return f_uint32;
    case vlx::ATTR_STORAGE_INT64:
      return f_int64;
    case vlx::ATTR_STORAGE_STRING:
      return f_string;
    case vlx::ATTR_STORAGE_FLOAT:
      return f_float;
    default:  // 64-bit, enumerations and signed 32-bit values
      return f_uint64;
  }
}

// Sets key through one family with a value that is not zero.
inline void set_by(vlx::mobj_bucket& r, family f, std::uint16_t key, const str& s) {
  switch (f) {
    case f_string:
      r.set_string_val(key, s);
      break;
    case f_uint8:
      r.set_uint8_val(key, 7);
      break;
    case f_uint16:
      r.set_uint16_val(key, 7);
      break;
    case f_uint32:
      r.set_uint32_val(key, 7);
      break;
    case f_int32:
      r.set_int32_val(key, 7);
      break;
    case f_uint64:
      r.set_uint64_val(key, 7);
      break;
    case f_int64:
      r.set_int64_val(key, 7);
      break;
    default:
      r.set_float_val(key, 7.0f);
      break;
  }
}

// Whether any getter of the family reads something other than 0 or empty.
inline bool reads_something(const vlx::mobj_bucket& r, family f, std::uint16_t key) {
  switch (f) {
    case f_string:
      // Only the pointer is tested, so a present empty text counts as something and an empty
      // pointer does not.
      return bool(r.get_string_val(key));
    case f_uint8:
      return r.get_uint8_val(key) != 0;
    case f_uint16:
      return r.get_uint16_val(key) != 0;
    case f_uint32:
      return r.get_uint32_val(key) != 0;
    case f_int32:
      return r.get_int32_val(key) != 0;
    case f_uint64:
      return r.get_uint64_val(key) != 0;
    case f_int64:
      return r.get_int64_val(key) != 0;
    default:
      // A NaN differs from 0 and counts as something; -0 equals 0 and does not.
      return r.get_float_val(key) != 0.0f;
  }
}

// The keys come out in ascending order whatever order they were set in, so expected lists must be
// written sorted, as in {63, 64, 146}.
inline std::vector<int> keys_of(const vlx::attribute_bitset& s) {
  std::vector<int> out;
  for (std::uint32_t k = s.get_first(); k != vlx::attribute_bitset::npos; k = s.get_next(k)) {
    out.push_back(static_cast<int>(k));
  }
  return out;
}

}  // namespace records_test
