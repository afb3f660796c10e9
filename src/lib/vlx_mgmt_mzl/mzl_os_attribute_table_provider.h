// The OS-storage product's attribute table provider: its 119 records (disks,
// extents, RAID sets, pools, pool volumes, file systems and the cluster), their
// value names, and the per-type answers of the OS-storage schema. No
// OS-storage attribute is a command parameter, scrubbed or critical, so that
// another product's provider answers those questions.
#pragma once

#include "vlx_mgmt/common/schema_tables.h"

namespace vlx {

class mzl_os_attribute_table_provider : public schema_attribute_table_provider {
 public:
  // Indexes the records and gives each of the 21 enumeration and flag-set
  // records a new map of its value names. Runs while the OS-storage product
  // initialises, before any other thread looks up; a later provider replaces
  // every map.
  mzl_os_attribute_table_provider();
};

}  // namespace vlx
