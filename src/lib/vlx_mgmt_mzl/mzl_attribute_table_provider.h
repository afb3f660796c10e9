// The device product's attribute table provider: its 572 records (flash
// modules, adapters, storage units, two relations, the flash-module operations
// and the host's firmware download), their value names, and the per-type and
// per-attribute answers of the device schema.
#pragma once

#include "vlx_mgmt/common/schema_tables.h"

namespace vlx {

class mzl_attribute_table_provider : public schema_attribute_table_provider {
 public:
  // Indexes the records and gives each of the 75 enumeration and flag-set
  // records a new map of its value names. Runs while the device product
  // initialises, before any other thread looks up; a later provider replaces
  // every map.
  mzl_attribute_table_provider();
};

}  // namespace vlx
