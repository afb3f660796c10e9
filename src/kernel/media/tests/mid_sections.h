// The section ids of a manufacturing-information record, in order, read
// through the record's cursor.
#pragma once

#include <stdint.h>

#include <vector>

#include "media/vlx_mid.h"

namespace mediatest {

inline std::vector<uint8_t> section_ids(vlx_mid_record &r) {
  std::vector<uint8_t> ids;
  vlx_mid_cursor c;
  vlx_mid_cursor_init(&c, &r);
  if (vlx_mid_section_first(&c) != 0) return ids;
  do ids.push_back(vlx_mid_section_id(&c));
  while (vlx_mid_section_next(&c) == 0);
  return ids;
}

}  // namespace mediatest
