// The unit and factory C functions (see mzl_vsu.h).
#include "mzl/handles/mzl_vsu.h"

#include <cstring>

#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/vsu_handle.h"

namespace {

// Exposes virtual storage units and their factory to C by converting void pointers to vsu_handle
// and vsu_factory_handle and calling their methods. An entry point first gets the tables of the
// kinds it works with built, then checks the handle, then forwards. Creating calls null the output
// before the work starts and fill it after success, so a failed creation hands nothing back. New
// handles leave as handle_base addresses, which is the form the calls here cast back from.
void clear(vlx_error_t *err) {
  if (err) std::memset(err, 0, sizeof *err);
}

// Builds the unit and module tables. On false the error record is already filled in, so callers
// only have to return.
bool tables(vlx_error_t *err) {
  if (mzl_vsu_init() == 0 && mzl_nbm_init() == 0) return true;
  mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  return false;
}

// Null stays null without reaching from_handle_base, which lets callers report a null handle and a
// handle of another kind through one test.
mzl::vsu_handle *unit_of(void *h) {
  return h ? mzl::vsu_handle::from_handle_base(static_cast<mzl::handle_base *>(h)) : nullptr;
}

// Field number of the persistent uid, which mzl_compare_vsu sorts by.
constexpr uint32_t kUid = 285;

}  // namespace

extern "C" {

// A 0 stands for the end of the list and for a failure alike. Since the record is cleared on
// entry, the caller tells them apart by looking at err.
uint8_t mzl_vsu_iterate(void *nbm, void **cursor, uint8_t free_previous, vlx_error_t *err) {
  try {
    clear(err);
    if (!cursor) {
      mzl::set_error(MZL_ERR_INVALID_INPUT, err);
      return 0;
    }
    if (!tables(err)) return 0;
    mzl::vsu_handle *c = nullptr;
    if (*cursor) {
      c = unit_of(*cursor);
      // A null c means start from the beginning, so a cursor of the wrong kind has to be refused
      // here; passed on as null it would restart the walk.
      if (!c) {
        mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
        return 0;
      }
    }
    // The caller's cursor is rewritten from c whatever the result, so it follows what iterate left
    // there and does not keep a handle that free_previous destroyed.
    const bool more = mzl::vsu_handle::iterate(static_cast<mzl::handle_base *>(nbm), &c, free_previous != 0, err);
    *cursor = c ? static_cast<mzl::handle_base *>(c) : nullptr;
    return more ? 1 : 0;
  } catch (...) {
    mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    return 0;
  }
}

vlx_error_code_t mzl_vsu_create_by_numeric_id(void *nbm, uint64_t numeric_id, void **vsu, vlx_error_t *err) {
  try {
    clear(err);
    if (!vsu) return mzl::set_error(MZL_ERR_INVALID_INPUT, err);
    *vsu = nullptr;
    if (!tables(err)) return MZL_ERR_OUT_OF_MEMORY;
    mzl::vsu_handle *h = nullptr;
    vlx_error_code_t r =
        mzl::vsu_handle::create_by_numeric_id(static_cast<mzl::handle_base *>(nbm), numeric_id, &h, err);
    // The cast to handle_base comes before the conversion to void pointer because a base may sit
    // at another address than the whole object, and unit_of later reads the pointer as a
    // handle_base.
    if (r == 0) *vsu = static_cast<mzl::handle_base *>(h);
    return r;
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

vlx_error_code_t mzl_vsu_create_by_copy(void *vsu, void **copy, vlx_error_t *err) {
  try {
    clear(err);
    if (!copy) return mzl::set_error(MZL_ERR_INVALID_INPUT, err);
    *copy = nullptr;
    if (!tables(err)) return MZL_ERR_OUT_OF_MEMORY;
    mzl::vsu_handle *h = nullptr;
    vlx_error_code_t r = mzl::vsu_handle::create_by_copy(static_cast<mzl::handle_base *>(vsu), &h, err);
    if (r == 0) *copy = static_cast<mzl::handle_base *>(h);
    return r;
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

int mzl_compare_vsu(void *a, void *b) {
  try {
    auto uid = [](void *h) -> const char * {
      mzl::vsu_handle *u = unit_of(h);
      const char *text = nullptr;
      // The uid is loaded on demand, with no error record because a comparison cannot report one.
      // A failed load counts as having no uid.
      if (!u || u->load_required_field(kUid, nullptr) != 0 || !u->get_string_value(kUid, &text)) return nullptr;
      return text;
    };
    const char *left = uid(a);
    if (!left) return -1;
    const char *right = uid(b);
    if (!right) return 1;
    // The order is by bytes, not by numeric value: a uid ending in 10 sorts before one ending in 9
    // when the text before them is equal.
    return std::strcmp(left, right);
  } catch (...) {
    return -1;
  }
}

vlx_error_code_t mzl_vsu_erase(void *vsu, vlx_error_t *err) {
  try {
    clear(err);
    if (!tables(err)) return MZL_ERR_OUT_OF_MEMORY;
    mzl::vsu_handle *h = unit_of(vsu);
    if (!h) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    return h->erase(err);
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

vlx_error_code_t mzl_vsu_delete(void *vsu, vlx_error_t *err) {
  try {
    clear(err);
    if (!tables(err)) return MZL_ERR_OUT_OF_MEMORY;
    mzl::vsu_handle *h = unit_of(vsu);
    if (!h) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    // The method behind delete is called remove, since delete is a reserved word in C++.
    return h->remove(err);
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

vlx_error_code_t mzl_vsu_set_gather_os_storage_fields(uint8_t enabled, vlx_error_t *err) {
  clear(err);
  if (mzl_vsu_init() != 0) return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  // A static setting of the class, not tied to a handle, which is why the function takes none.
  mzl::vsu_handle::set_gather_os_storage_fields(enabled != 0);
  return 0;
}

vlx_error_code_t mzl_vsu_factory_create(void *nbm, void **factory, vlx_error_t *err) {
  try {
    clear(err);
    if (!factory) return mzl::set_error(MZL_ERR_INVALID_INPUT, err);
    *factory = nullptr;
    if (mzl_vsu_factory_init() != 0 || mzl_nbm_init() != 0) return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    mzl::vsu_factory_handle *h = nullptr;
    vlx_error_code_t r = mzl::vsu_factory_handle::create(static_cast<mzl::handle_base *>(nbm), &h, err);
    if (r == 0) *factory = static_cast<mzl::handle_base *>(h);
    return r;
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

vlx_error_code_t mzl_vsu_factory_execute(void *factory, void **vsu, vlx_error_t *err) {
  try {
    clear(err);
    if (!vsu) return mzl::set_error(MZL_ERR_INVALID_INPUT, err);
    *vsu = nullptr;
    // Creating a factory needs the factory and module tables; executing one also makes a unit, so
    // the unit tables are added here.
    if (mzl_vsu_factory_init() != 0 || !tables(err)) return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    mzl::vsu_factory_handle *f =
        factory ? mzl::vsu_factory_handle::from_handle_base(static_cast<mzl::handle_base *>(factory)) : nullptr;
    if (!f) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    mzl::vsu_handle *h = nullptr;
    vlx_error_code_t r = f->execute(&h, err);
    if (r == 0) *vsu = static_cast<mzl::handle_base *>(h);
    return r;
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

vlx_error_code_t mzl_nbm_create_by_vsu(void *vsu, void **nbm, vlx_error_t *err) {
  try {
    clear(err);
    if (!nbm) return mzl::set_error(MZL_ERR_INVALID_INPUT, err);
    *nbm = nullptr;
    if (!tables(err)) return MZL_ERR_OUT_OF_MEMORY;
    mzl::vsu_handle *h = unit_of(vsu);
    if (!h) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    mzl::nbm_handle *copy = nullptr;
    // The caller gets a copy of the unit's module handle and destroys it separately; the unit goes
    // on using its own.
    vlx_error_code_t r = mzl::nbm_handle::create_by_copy(h->module(), &copy, err);
    if (r == 0) *nbm = static_cast<mzl::handle_base *>(copy);
    return r;
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

}  // extern "C"
