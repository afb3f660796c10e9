#include "vlx_mgmt/common/enum_table.h"

#include <cstring>

namespace vlx {

const char* const enum_unknown_name = "?unknown";

bool enum_rows_contain_value(const enum_row* rows, int count, uint64_t value) {
  for (int i = 0; i < count; ++i) {
    if (rows[i].value == value) return true;
  }
  return false;
}

const char* enum_rows_name_of(const enum_row* rows, int count, uint64_t value) {
  for (int i = 0; i < count; ++i) {
    if (rows[i].value == value) return rows[i].name;
  }
  return enum_unknown_name;
}

namespace {
int find_name(const enum_row* rows, int count, const std::string& text) {
  for (int i = 0; i < count; ++i) {
    if (std::strlen(rows[i].name) == text.size() &&
        std::memcmp(rows[i].name, text.data(), text.size()) == 0) {
      return i;
    }
  }
  return -1;
}
}  // namespace

bool enum_rows_contain_name(const enum_row* rows, int count, const std::string& text) {
  return find_name(rows, count, text) >= 0;
}

uint64_t enum_rows_value_of(const enum_row* rows, int count, const std::string& text,
                             uint64_t not_found) {
  int i = find_name(rows, count, text);
  return i >= 0 ? rows[i].value : not_found;
}

std::string enum_rows_join_names(const enum_row* rows, int count, uint64_t mask) {
  std::string joined;
  bool first = true;
  for (int i = 0; i < count; ++i) {
    if ((rows[i].value & mask) == 0) continue;
    if (!first) joined += ", ";
    joined += rows[i].name;
    first = false;
  }
  return joined;
}

boost::shared_ptr<enum_name_map> make_enum_name_map(const enum_row* rows, int count) {
  boost::shared_ptr<enum_name_map> map(new enum_name_map);
  for (int i = 0; i < count; ++i) map->insert(std::make_pair(rows[i].value, std::string(rows[i].name)));
  return map;
}

}  // namespace vlx
