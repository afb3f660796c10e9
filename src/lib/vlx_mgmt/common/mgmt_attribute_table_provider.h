// The management product's attribute table provider: its 150 records, their
// value names, and the per-type and per-attribute answers of the schema.
#pragma once

#include "vlx_mgmt/common/schema_tables.h"

namespace vlx {

class mgmt_attribute_table_provider : public schema_attribute_table_provider {
 public:
  // Indexes the records and gives every enumeration record a new map of its
  // value names. Runs while the management product initialises, before any
  // other thread looks up; later providers replace the maps.
  mgmt_attribute_table_provider();
};

}  // namespace vlx
