// The C functions over firmware archives: open one (checked whole first),
// walk its entries, and make a stand-alone entry.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "mzl/handles/fw_archive_handle.h"
#include "mzl/handles/generated/mzl_types.h"

namespace {

void clear(vlx_error_t *err) {
  if (err) std::memset(err, 0, sizeof *err);
}

using mzl::fw_archive_cursor;
using mzl::fw_archive_entry_handle;
using mzl::fw_archive_handle;
using mzl::handle_base;

fw_archive_entry_handle *entry_at(const std::shared_ptr<fw_archive_cursor> &c) {
  return new fw_archive_entry_handle(c->entry.version, c->entry.part_number, c->entry.file_name, c->type, c);
}

}  // namespace

extern "C" {

MZL_EXPORT vlx_error_code_t mzl_create_fw_archive_handle(const char *path, mzl_handle_t *archive,
                                                         vlx_error_t *err) {
  try {
    clear(err);
    if (mzl_fw_archive_init() != 0) return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    if (!path || !archive) return mzl::set_error(MZL_ERR_INVALID_INPUT, err);
    struct stat st;
    if (stat(path, &st) != 0) return mzl::set_error(MZL_ERR_NZR_NOT_FOUND, err);
    auto holder = std::make_shared<mzl::nzr_holder>();
    if (nzr_init(&holder->nzr, path) != 0) {
      // The record keeps the code's own text; the line says what was wrong.
      std::fprintf(stderr, "Invalid nzr file %s: %s\n", path, holder->nzr.failure);
      return mzl::set_error(MZL_ERR_NZR_INVALID, err);
    }
    holder->opened = true;
    auto *h = new fw_archive_handle;
    h->set_archive(std::move(holder));
    *archive = h;
    return 0;
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

MZL_EXPORT int mzl_fw_archive_entry_iterate(const mzl_handle_t archive, mzl_handle_t *entry,
                                            int destroy_previous, vlx_error_t *err) {
  try {
    clear(err);
    if (mzl_fw_archive_entry_init() != 0) {
      mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
      return 0;
    }
    if (!entry) {
      mzl::set_error(MZL_ERR_INVALID_INPUT, err);
      return 0;
    }
    std::shared_ptr<fw_archive_cursor> cursor;
    fw_archive_entry_handle *previous =
        *entry ? fw_archive_entry_handle::from_handle_base(handle_base::from_opaque_handle(*entry)) : nullptr;
    if (previous) {
      // A stand-alone entry belongs to no iteration.
      if (!previous->cursor()) {
        mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
        return 0;
      }
      cursor = previous->cursor();
      if (destroy_previous) {
        delete previous;
        *entry = nullptr;
      }
      if (!cursor->advance()) return 0;
    } else {
      auto *a = archive ? fw_archive_handle::from_handle_base(handle_base::from_opaque_handle(archive)) : nullptr;
      if (!a || !a->archive()) {
        mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
        return 0;
      }
      cursor = std::make_shared<fw_archive_cursor>();
      cursor->archive = a->archive();
      if (!cursor->describes() && !cursor->advance()) return 0;
    }
    *entry = entry_at(cursor);
    return 1;
  } catch (...) {
    mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    return 0;
  }
}

MZL_EXPORT vlx_error_code_t mzl_create_fw_archive_entry(const char *part_number, int type, int,
                                                        mzl_handle_t *entry, vlx_error_t *err) {
  try {
    clear(err);
    if (mzl_fw_archive_entry_init() != 0) return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    if (!entry) return mzl::set_error(MZL_ERR_INVALID_INPUT, err);
    *entry = new fw_archive_entry_handle(std::string(), part_number, nullptr, type, nullptr);
    return 0;
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

}  // extern "C"
