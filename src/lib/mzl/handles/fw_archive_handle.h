// Firmware archive handles: one open archive (kind 8) and one part of one
// board section of it (kind 9). An entry copies what it shows, and the
// iteration's cursor and the archive it walks are shared by the entries the
// iteration made, so an entry may outlive its archive handle.
#pragma once

#include <memory>
#include <string>

#include "mzl/handles/handle_base.h"
#include "vlx/nzr.h"

namespace mzl {

// The open archive, shared by its handle and the cursors walking it.
struct MZL_INTERNAL nzr_holder {
  nzr_archive nzr{};
  bool opened = false;
  nzr_holder() = default;
  nzr_holder(const nzr_holder &) = delete;
  nzr_holder &operator=(const nzr_holder &) = delete;
  ~nzr_holder() {
    if (opened) nzr_fini(&nzr);
  }
};

class MZL_INTERNAL fw_archive_handle : public handle_base {
 public:
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "fw_archive"; }
  // Nothing fills the archive's attributes: group 1 records 18.
  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override;
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;
  static fw_archive_handle *from_handle_base(handle_base *h) { return dynamic_cast<fw_archive_handle *>(h); }

  const std::shared_ptr<nzr_holder> &archive() const { return archive_; }
  void set_archive(std::shared_ptr<nzr_holder> a) { archive_ = std::move(a); }

 private:
  std::shared_ptr<nzr_holder> archive_;
};

struct MZL_INTERNAL fw_archive_cursor {
  std::shared_ptr<nzr_holder> archive;
  int section = 0;
  int type = 0;
  nzr_entry entry{};
  // Moves to the next position that describes an entry; false at the end.
  bool advance();
  bool describes() { return nzr_describe_entry(&archive->nzr, type, section, &entry) == 0; }
};

class MZL_INTERNAL fw_archive_entry_handle : public handle_base {
 public:
  // Null texts are absent values; what is given is copied.
  fw_archive_entry_handle(std::string version, const char *part_number, const char *file_name, int type,
                          std::shared_ptr<fw_archive_cursor> cursor);
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "fw_archive_entry"; }
  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override;
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;
  static fw_archive_entry_handle *from_handle_base(handle_base *h) {
    return dynamic_cast<fw_archive_entry_handle *>(h);
  }
  const std::shared_ptr<fw_archive_cursor> &cursor() const { return cursor_; }

 private:
  std::string version_;
  bool has_part_number_ = false;
  std::string part_number_;
  bool has_file_name_ = false;
  std::string file_name_;
  int type_ = 0;
  std::shared_ptr<fw_archive_cursor> cursor_;
};

}  // namespace mzl

extern "C" {
MZL_EXPORT vlx_error_code_t mzl_create_fw_archive_handle(const char *path, mzl_handle_t *archive,
                                                         vlx_error_t *err);
// True while it hands out an entry; the out-pointer's entry (if any) is the
// previous one of the same iteration.
MZL_EXPORT int mzl_fw_archive_entry_iterate(const mzl_handle_t archive, mzl_handle_t *entry,
                                            int destroy_previous, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_create_fw_archive_entry(const char *part_number, int type, int unused,
                                                        mzl_handle_t *entry, vlx_error_t *err);
}
