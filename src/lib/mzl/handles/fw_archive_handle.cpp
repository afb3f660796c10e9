// The firmware archive and archive-entry handles.
#include "mzl/handles/fw_archive_handle.h"

#include "mzl/handles/generated/mzl_types.h"

namespace mzl {
namespace {

enum : uint32_t { ID_FILE_NAME = 54, ID_FW_VERSION = 92, ID_PART_NUMBER = 264, ID_TYPE_NAME = 378 };

}  // namespace

uint64_t fw_archive_handle::get_handle_type() const { return MZL_HANDLE_FW_ARCHIVE; }

vlx_error_code_t fw_archive_handle::load_group(uint16_t group, vlx_error_t *err) {
  if (group != 1) return 0;
  return set_group_result(group, MZL_ERR_NOT_IMPLEMENTED, err);
}

vlx_error_code_t fw_archive_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_fw_archive_convert_id_to_group(id, group, err);
}

bool fw_archive_cursor::advance() {
  const int sections = nzr_section_count(&archive->nzr);
  while (section < sections) {
    if (++type > NZR_TYPE_MAX) {
      type = 0;
      ++section;
      if (section >= sections) break;
    }
    if (describes()) return true;
  }
  return false;
}

fw_archive_entry_handle::fw_archive_entry_handle(std::string version, const char *part_number,
                                                 const char *file_name, int type,
                                                 std::shared_ptr<fw_archive_cursor> cursor)
    : version_(std::move(version)),
      has_part_number_(part_number != nullptr),
      part_number_(part_number ? part_number : ""),
      has_file_name_(file_name != nullptr),
      file_name_(file_name ? file_name : ""),
      type_(type),
      cursor_(std::move(cursor)) {}

uint64_t fw_archive_entry_handle::get_handle_type() const { return MZL_HANDLE_FW_ARCHIVE_ENTRY; }

vlx_error_code_t fw_archive_entry_handle::load_group(uint16_t group, vlx_error_t *err) {
  if (group != 1) return 0;
  if (has_part_number_) store_string_value(ID_PART_NUMBER, part_number_.c_str(), 65);
  store_string_value(ID_TYPE_NAME, fw_part_type_name(type_), 32);
  if (has_file_name_) store_string_value(ID_FILE_NAME, file_name_.c_str(), 128);
  if (!version_.empty()) store_string_value(ID_FW_VERSION, version_.c_str(), 32);
  return set_group_result(group, vlx_error_code_t(0), err);
}

vlx_error_code_t fw_archive_entry_handle::get_group_id_for_field(uint32_t id, uint16_t *group,
                                                                 vlx_error_t *err) {
  return mzl_fw_archive_entry_convert_id_to_group(id, group, err);
}

}  // namespace mzl
