// Short product names of the adapters whose device does not report one.
#pragma once

namespace vlx {

class product_name_short_table {
 public:
  struct row {
    const char* long_name;  // null ends the table
    const char* short_name;
  };

  // The short name of the first row whose long name equals the argument
  // exactly (case-sensitive), or null when no row does (also for null).
  static const char* map_long_product_name_to_short(const char* long_name);

  // The table, ended by a row whose long name is null.
  static const row rows[];
};

}  // namespace vlx
