// Virtual storage units and their factory (see vsu_handle.h).
#include "mzl/handles/vsu_handle.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "mzl/handles/generated/mzl_types.h"
#include "vlx/clock.h"
#include "vlx/uvxc.h"

namespace mzl {
namespace {

// Presents a storage unit, or a whole module where the driver lists no units, as a handle whose
// fields are loaded by group, and creates, erases and deletes units. Unit and factory each own a
// copy of the module handle, which is opened around the driver requests. iterate makes one unit
// per step; its enumerated_ flag then decides in load_group whether the driver's unit queries or
// the module's own data fill the fields. A factory gathers parameters through its setters, and
// execute sends them to the driver and wraps the new id in a unit handle.
enum : uint32_t {
  ID_DEVICE_NAME = 28,
  ID_DEVICE_PATH = 29,
  ID_FORMAT_UUID = 60,
  ID_IN_USE = 127,
  ID_MAX_PHYSICAL = 227,
  ID_MIN_PHYSICAL = 229,
  ID_NUMERIC_ID = 240,
  ID_PERSISTENT_UID = 285,
  ID_SECTOR_COUNT = 325,
  ID_SECTOR_SIZE = 326,
  ID_SIZE_BYTES = 338,
  ID_VSU_STATE = 402,
  ID_VSU_TYPE = 403,
  // The factory's private parameters.
  ID_F_LOGICAL_COUNT = 395,
  ID_F_MAX_USABLE = 396,
  ID_F_MIN_USABLE = 397,
  ID_F_UID = 398,
  ID_F_CLEAN = 399,
  ID_F_SECTOR_SIZE = 400,
  ID_F_TYPE = 401,
};

constexpr uint64_t kAttached = 2;
// The value stored in ID_VSU_TYPE, not the driver's own number: the loaders store 1 where the
// driver says 2.
constexpr uint64_t kTypeCache = 1;
constexpr uint64_t kSettleUs = 300 * 1000;
// Data-device names of this driver begin with this prefix; only they have a
// stable identifier path.
constexpr char kDevicePrefix[] = "vlxnbm";
// The maker's IEEE organisation identifier in the identifier path.
constexpr char kMakerOui[] = "7e5100";

// One switch shared by the units of the whole process. When it is off, load_paths records success
// without storing a path.
bool gather_os_storage = true;

// Gives -1 for a module without a device instead of following a null pointer.
int fd_of(nbm_handle *h) { return h->device() ? h->device()->fd : -1; }

// A text field the driver filled: up to its width, without a terminator of
// its own.
std::string field_text(const char *p, size_t width) { return std::string(p, strnlen(p, width)); }

// A request the driver refused: ENOTTY is a driver that does not know it.
vlx_error_code_t refused(int e, vlx_error_t *err) {
  // Takes the error number with either sign, so -ENOTTY and ENOTTY end alike.
  if (e < 0) e = -e;
  if (e == ENOTTY) return set_error(MZL_ERR_OPERATION_NOT_SUPPORTED, err);
  return handle_base::translate_result(e, err);
}

// Opens the module for the length of a scope.
struct module_open {
  nbm_handle *h;
  vlx_error_code_t r;
  module_open(nbm_handle *m, vlx_error_t *err) : h(m), r(m->open(err)) {}
  ~module_open() {
    // Only a successful open is paired with a close. That matters because the loaders open the
    // module again inside load_group's own open.
    if (r == 0) h->close(nullptr);
  }
};

}  // namespace

// ---- unit -------------------------------------------------------------------

vsu_handle::~vsu_handle() = default;
uint64_t vsu_handle::get_handle_type() const { return MZL_HANDLE_VSU; }

vlx_error_code_t vsu_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_vsu_convert_id_to_group(id, group, err);
}

void vsu_handle::set_gather_os_storage_fields(bool on) { gather_os_storage = on; }

vlx_error_code_t vsu_handle::open(vlx_error_t *err) {
  // An open module is left as it is, so a repeated call adds no second open.
  if (nbm_->is_handle_open(nullptr)) return 0;
  return nbm_->open(err);
}
vlx_error_code_t vsu_handle::close(vlx_error_t *err) { return nbm_->close(err); }
bool vsu_handle::is_handle_open(vlx_error_t *err) { return nbm_->is_handle_open(err); }

// Builds a unit around its own copy of the module handle, so the unit does not depend on the
// caller's handle staying alive. On failure `out` stays null and the half-built unit is deleted.
vlx_error_code_t vsu_handle::make(nbm_handle *module, uint64_t id, vsu_handle **out, vlx_error_t *err) {
  *out = nullptr;
  std::unique_ptr<vsu_handle> h(new (std::nothrow) vsu_handle());
  if (!h) return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  nbm_handle *copy = nullptr;
  if (vlx_error_code_t r = nbm_handle::create_by_copy(module, &copy, err)) return r;
  h->nbm_.reset(copy);
  h->id_ = id;
  h->store_uint64_value(ID_NUMERIC_ID, id);
  // The id is known from the start and load_group has no case for group 5, so the group is marked
  // as loaded here.
  h->mark_group_loaded(5, true);
  *out = h.release();
  return 0;
}

vlx_error_code_t vsu_handle::create_by_numeric_id(handle_base *nbm, uint64_t id, vsu_handle **out, vlx_error_t *err) {
  *out = nullptr;
  nbm_handle *module = nbm ? nbm_handle::from_handle_base(nbm) : nullptr;
  if (!module) return set_error(MZL_ERR_INVALID_HANDLE, err);
  // The driver is not asked whether the id exists; a wrong one shows up when a field is first
  // loaded.
  return make(module, id, out, err);
}

vlx_error_code_t vsu_handle::create_by_copy(handle_base *source, vsu_handle **out, vlx_error_t *err) {
  *out = nullptr;
  vsu_handle *src = source ? from_handle_base(source) : nullptr;
  if (!src) return set_error(MZL_ERR_INVALID_HANDLE, err);
  // The copy gets the id and the enumerated_ flag, but neither loaded fields nor the driver's
  // cursor record. It loads its fields itself, and iterate builds it a new record from the id.
  if (vlx_error_code_t r = make(src->nbm_.get(), src->id_, out, err)) return r;
  (*out)->enumerated_ = src->enumerated_;
  return 0;
}

// Starts when `cursor` points to null and otherwise continues after the unit found there. True
// leaves a new unit in `cursor`, which the caller owns.
bool vsu_handle::iterate(handle_base *nbm, vsu_handle **cursor, bool free_previous, vlx_error_t *err) {
  nbm_handle *module = nbm ? nbm_handle::from_handle_base(nbm) : nullptr;
  if (!module) return false;
  module_open held(module, nullptr);
  // These early returns leave `cursor` as it was and do not free the previous unit.
  if (held.r != 0 || module->check_state(kAttached, nullptr) != 0 || !module->device()) return false;
  std::unique_ptr<vortel_vsu_iterate_arg> rec;
  if (vsu_handle *prev = *cursor) {
    if (!prev->enumerated_) {
      // The whole-module unit is the only one.
      if (free_previous) delete prev;
      *cursor = nullptr;
      return false;
    }
    // The record travels from unit to unit and has to be taken out before the previous unit may be
    // deleted. A unit without one, such as a copy, gets a fresh record that starts at its id.
    rec = std::move(prev->cursor_);
    if (!rec) rec.reset(new (std::nothrow) vortel_vsu_iterate_arg{0, uint32_t(prev->id_), {}});
    if (free_previous) delete prev;
    *cursor = nullptr;
    if (!rec) {
      set_error(MZL_ERR_OUT_OF_MEMORY, err);
      return false;
    }
    // 0 asks the driver to go on from the record; the branch below sends 1 to start from the
    // beginning.
    rec->first = 0;
  } else {
    rec.reset(new (std::nothrow) vortel_vsu_iterate_arg{1, 0, {}});
    if (!rec) {
      set_error(MZL_ERR_OUT_OF_MEMORY, err);
      return false;
    }
  }
  vsu_handle *next = nullptr;
  if (uvxc_vsu_iterate(fd_of(module), rec.get()) == 0) {
    if (make(module, rec->id, &next, err) != 0) return false;
    // The new unit keeps the record, so the next step can continue from it.
    next->cursor_ = std::move(rec);
  } else {
    // Saved at once, since later calls may change errno. EIO and ENXIO lead to the whole-module
    // unit; other errors end the walk.
    const int e = errno;
    // A driver that lists no units: the module is its one unit.
    if (e != EIO && e != ENXIO) return false;
    if (make(module, 0, &next, err) != 0) return false;
    // Makes load_group use the module loaders for this unit, and makes the next iterate step stop
    // after it.
    next->enumerated_ = false;
  }
  *cursor = next;
  return true;
}

vlx_error_code_t vsu_handle::load_group(uint16_t group, vlx_error_t *err) {
  // Remembers the state so that a module the caller had opened stays open, and one opened only for
  // this load is closed again.
  const bool was_open = nbm_->is_handle_open(nullptr);
  if (!was_open)
    if (vlx_error_code_t r = nbm_->open(err)) return r;
  vlx_error_code_t r = 0;
  switch (group) {
    // Groups 1, 4 and 7 come from one driver query for a listed unit, but from three separate
    // sources for a whole module.
    case 1: r = enumerated_ ? load_info(err) : load_module_name(err); break;
    case 4: r = enumerated_ ? load_info(err) : load_module_format(err); break;
    case 7: r = enumerated_ ? load_info(err) : load_module_type(err); break;
    case 2: r = load_state(err); break;
    case 3: r = load_paths(err); break;
    // A whole module has no unit usage to ask for, so the group succeeds without a value.
    case 6: r = enumerated_ ? load_usage(err) : 0; break;
    default: break;
  }
  if (!was_open) nbm_->close(nullptr);
  return r;
}

vlx_error_code_t vsu_handle::load_info(vlx_error_t *err) {
  module_open held(nbm_.get(), err);
  if (held.r) return held.r;
  if (vlx_error_code_t r = nbm_->check_state(kAttached, err)) return r;
  vortel_vsu_info_arg rec{};
  rec.id = uint32_t(id_);
  const bool ok = uvxc_vsu_get_info(fd_of(nbm_.get()), &rec) == 0;
  // Read directly after the request, before other calls can overwrite it; it is used only when the
  // request failed.
  const int e = errno;
  vlx_error_code_t r = ok ? 0 : refused(e, err);
  // The one query answers all three groups, so its result, good or bad, is recorded for each of
  // them.
  for (uint16_t g : {1, 7, 4}) set_group_result(g, r, nullptr);
  if (!ok) return r;
  // The driver counts its types from 1 and the field from 0. With any other type the field is not
  // stored here.
  if (rec.type == 1) store_uint64_value(ID_VSU_TYPE, 0);
  if (rec.type == 2) store_uint64_value(ID_VSU_TYPE, 1);
  // 36 characters of uuid text and the terminator.
  char uid[37];
  mzl_uuid_unparse(rec.uuid, uid);
  store_string_value(ID_PERSISTENT_UID, uid, 37);
  store_uint64_value(ID_SECTOR_COUNT, rec.sector_count);
  store_uint32_value(ID_SECTOR_SIZE, rec.sector_size);
  store_uint64_value(ID_SIZE_BYTES, rec.sector_count * rec.sector_size);
  const uint8_t *b = reinterpret_cast<const uint8_t *>(&rec);
  uint64_t max = 0;
  // Fetched by its byte offset in the record. The name read below occupies bytes 40 to 303, so the
  // two do not overlap.
  std::memcpy(&max, b + 312, sizeof max);
  store_uint64_value(ID_MIN_PHYSICAL, rec.min_usable);
  store_uint64_value(ID_MAX_PHYSICAL, max);
  // The name field (264 bytes at 40); a driver that fills only the
  // descriptor leaves it empty and the unit then has no name.
  const std::string name = field_text(reinterpret_cast<const char *>(b + 40), 264);
  if (!name.empty()) store_string_value(ID_DEVICE_NAME, name.c_str(), 264);
  return 0;
}

vlx_error_code_t vsu_handle::load_module_name(vlx_error_t *err) {
  module_open held(nbm_.get(), err);
  if (held.r) return held.r;
  if (vlx_error_code_t r = nbm_->check_state(kAttached, err)) return r;
  vortel_data_device_info_arg rec{};
  const bool ok = uvxc_get_data_device_info(fd_of(nbm_.get()), &rec) == 0;
  vlx_error_code_t r = set_group_result(1, ok, err);
  // field_text bounds the name by the field's width, because the driver need not terminate it.
  if (ok) store_string_value(ID_DEVICE_NAME, field_text(rec.client_name, sizeof rec.client_name).c_str(), 100);
  return r;
}

vlx_error_code_t vsu_handle::load_module_format(vlx_error_t *err) {
  module_open held(nbm_.get(), err);
  if (held.r) return held.r;
  if (vlx_error_code_t r = nbm_->check_state(kAttached, err)) return r;
  const char *uid = nullptr;
  // The format's uuid serves as the identity of a whole-module unit, so a module without a format
  // fails the group.
  if (nbm_->load_required_field(ID_FORMAT_UUID, nullptr) != 0 || !nbm_->get_string_value(ID_FORMAT_UUID, &uid))
    return set_group_result(4, set_errorf(MZL_ERR_MISSING_FIELD, err, "format_uuid", "the module has no format"),
                            nullptr);
  store_string_value(ID_PERSISTENT_UID, uid, 255);
  uint64_t v64 = 0;
  uint32_t v32 = 0;
  // The sizes are optional: each is copied only if the module handle can give it, and a missing
  // one does not fail the group.
  if (nbm_->get_uint64_value(ID_SIZE_BYTES, &v64)) store_uint64_value(ID_SIZE_BYTES, v64);
  if (nbm_->get_uint64_value(ID_SECTOR_COUNT, &v64)) store_uint64_value(ID_SECTOR_COUNT, v64);
  if (nbm_->get_uint32_value(ID_SECTOR_SIZE, &v32)) store_uint32_value(ID_SECTOR_SIZE, v32);
  return set_group_result(4, vlx_error_code_t(0), nullptr);
}

vlx_error_code_t vsu_handle::load_module_type(vlx_error_t *err) {
  module_open held(nbm_.get(), err);
  if (held.r) return held.r;
  if (vlx_error_code_t r = nbm_->check_state(kAttached, err)) return r;
  vortel_format_params_arg rec{};
  const bool ok = uvxc_get_format_params(fd_of(nbm_.get()), &rec) == 0;
  vlx_error_code_t r = set_group_result(7, ok, err);
  // The same mapping as in load_info, taken here from the target the module was formatted for.
  if (ok && rec.target == 1) store_uint64_value(ID_VSU_TYPE, 0);
  if (ok && rec.target == 2) store_uint64_value(ID_VSU_TYPE, 1);
  return r;
}

vlx_error_code_t vsu_handle::load_state(vlx_error_t *err) {
  module_open held(nbm_.get(), err);
  if (held.r) return held.r;
  // No attached state is demanded before this request, unlike in the other loaders that query the
  // driver.
  vortel_channel_state_arg rec{};
  const bool ok = uvxc_get_channel_state(fd_of(nbm_.get()), 0, &rec) == 0;
  vlx_error_code_t r = set_group_result(2, ok, err);
  if (!ok) return r;
  // Cleared first so that a state not listed below leaves no value instead of an old one.
  clear_uint64_value(ID_VSU_STATE);
  // A client kind above 1 gives 0 whatever the channel state. Otherwise state 6 gives 1, the
  // listed states give 0, and state 3, for example, gives no value.
  if (rec.client_kind > 1) {
    store_uint64_value(ID_VSU_STATE, 0);
  } else if (rec.state == 6) {
    store_uint64_value(ID_VSU_STATE, 1);
  } else if (rec.state == 1 || rec.state == 2 || rec.state == 4 || rec.state == 5 || rec.state == 7) {
    store_uint64_value(ID_VSU_STATE, 0);
  }
  return r;
}

vlx_error_code_t vsu_handle::load_usage(vlx_error_t *err) {
  module_open held(nbm_.get(), err);
  if (held.r) return held.r;
  if (vlx_error_code_t r = nbm_->check_state(kAttached, err)) return r;
  vortel_vsu_state_arg rec{};
  rec.id = uint32_t(id_);
  const bool ok = uvxc_vsu_get_state(fd_of(nbm_.get()), &rec) == 0;
  vlx_error_code_t r = set_group_result(6, ok, err);
  if (ok) store_uint64_value(ID_IN_USE, rec.figures[0]);
  return r;
}

vlx_error_code_t vsu_handle::load_paths(vlx_error_t *err) {
  if (!gather_os_storage) return set_group_result(3, vlx_error_code_t(0), nullptr);
  const char *name = nullptr;
  // The path is derived from the device name, so the name is loaded first and its failure becomes
  // this group's result.
  if (vlx_error_code_t r = load_required_field(ID_DEVICE_NAME, err)) return set_group_result(3, r, nullptr);
  // A unit without a name has no path either, which counts as success.
  if (!get_string_value(ID_DEVICE_NAME, &name) || !*name) return set_group_result(3, vlx_error_code_t(0), nullptr);
  const std::string device(name);
  vlx_error_code_t r = 0;
  // The size less one leaves out the terminator, so six characters are compared and vlxnbm0
  // matches.
  if (device.compare(0, sizeof kDevicePrefix - 1, kDevicePrefix) == 0) {
    const char *uid = nullptr;
    r = load_required_field(ID_PERSISTENT_UID, err);
    if (r == 0 && get_string_value(ID_PERSISTENT_UID, &uid)) {
      std::string hex;
      for (const char *p = uid; *p && hex.size() < 255; ++p)
        if (*p != '-') hex += *p;
      // Characters 17 to 22 of the dashless text give way to the maker's identifier; a text
      // shorter than 23 is left alone. From 01234567-89ab-cdef-0123-456789abcdef comes
      // 0123456789abcdef07e5100789abcdef, still 32 characters long.
      if (hex.size() >= 23) hex.replace(17, 6, kMakerOui);
      store_string_value(ID_DEVICE_PATH, ("/dev/disks/eui." + hex).c_str(), 1024);
      return set_group_result(3, vlx_error_code_t(0), nullptr);
    }
  }
  // Reached by a device name without the prefix, or when no identifier could be had. In the second
  // case r may still hold the load's error, which is recorded although a path text is stored.
  store_string_value(ID_DEVICE_PATH, (device + " (location unknown)").c_str(), 1024);
  return set_group_result(3, r, nullptr);
}

void vsu_handle::load_os_storage() {
  uint16_t path_group = 0, name_group = 0;
  if (get_group_id_for_field(ID_DEVICE_PATH, &path_group, nullptr) != 0 ||
      get_group_id_for_field(ID_DEVICE_NAME, &name_group, nullptr) != 0)
    return;
  uint64_t type = 0;
  // Units of the cache type are left out, and so are units whose type cannot be read.
  if (load_required_field(ID_VSU_TYPE, nullptr) != 0 || !get_uint64_value(ID_VSU_TYPE, &type) || type == kTypeCache)
    return;
  // Both results are cleared because the path is built from the name; clearing the path alone
  // could rebuild it from the old name.
  clear_group_result(path_group);
  clear_group_result(name_group);
  // Loading the path group also brings in the name. The wait of 300000 microseconds follows only a
  // successful load.
  if (load_group(path_group, nullptr) == 0) vlx_clock_sleep_us(kSettleUs);
}

vlx_error_code_t vsu_handle::send_id_request(bool erase, vlx_error_t *err) {
  // Gives the error helpers a place to write to when the caller passed none.
  vlx_error_t own{};
  if (!err) err = &own;
  module_open held(nbm_.get(), err);
  if (held.r) return held.r;
  if (vlx_error_code_t r = nbm_->check_state(kAttached, err)) return r;
  vortel_vsu_id_arg rec{uint32_t(id_), 0};
  const int fd = fd_of(nbm_.get());
  // errno is used up before `held` closes the module on return, so the close cannot change it. A
  // refused erase is translated from errno, while a refused delete always gives the same internal
  // error.
  if (erase) return uvxc_vsu_erase(fd, &rec) == 0 ? 0 : refused(errno, err);
  return uvxc_vsu_delete(fd, &rec) == 0 ? 0 : set_errorf(MZL_ERR_INTERNAL, err, "The unit could not be deleted.");
}

vlx_error_code_t vsu_handle::erase(vlx_error_t *err) { return send_id_request(true, err); }
vlx_error_code_t vsu_handle::remove(vlx_error_t *err) { return send_id_request(false, err); }

// ---- factory ----------------------------------------------------------------

vsu_factory_handle::~vsu_factory_handle() = default;
uint64_t vsu_factory_handle::get_handle_type() const { return MZL_HANDLE_VSU_FACTORY; }

vlx_error_code_t vsu_factory_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_vsu_factory_convert_id_to_group(id, group, err);
}

vlx_error_code_t vsu_factory_handle::create(handle_base *nbm, vsu_factory_handle **out, vlx_error_t *err) {
  *out = nullptr;
  nbm_handle *module = nbm ? nbm_handle::from_handle_base(nbm) : nullptr;
  if (!module) return set_error(MZL_ERR_INVALID_HANDLE, err);
  std::unique_ptr<vsu_factory_handle> h(new (std::nothrow) vsu_factory_handle());
  if (!h) return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  nbm_handle *copy = nullptr;
  if (vlx_error_code_t r = nbm_handle::create_by_copy(module, &copy, err)) return r;
  h->nbm_.reset(copy);
  h->nbm_->set_private_override(true);
  // Stays 0 when the module's sector size cannot be read; the factory then accepts only 0 as a
  // sector size.
  uint32_t size = 0;
  if (h->nbm_->load_required_field(ID_SECTOR_SIZE, nullptr) == 0) h->nbm_->get_uint32_value(ID_SECTOR_SIZE, &size);
  h->module_sector_size_ = size;
  h->store_uint32_value(ID_F_SECTOR_SIZE, size);
  // The usable limits and the clean flag get defaults. The logical count and the type do not, so
  // the caller has to set both before execute.
  h->store_uint64_value(ID_F_MIN_USABLE, 0);
  h->store_uint64_value(ID_F_MAX_USABLE, 0);
  h->store_uint8_value(ID_F_CLEAN, 0);
  h->mark_group_loaded(1, true);
  *out = h.release();
  return 0;
}

vlx_error_code_t vsu_factory_handle::set_uint8_value(uint32_t id, uint8_t value, vlx_error_t *err) {
  // This and the other setters store the factory's own parameters directly and hand every other id
  // to the base class.
  if (id != ID_F_CLEAN) return handle_base::set_uint8_value(id, value, err);
  store_uint8_value(id, value);
  return 0;
}

vlx_error_code_t vsu_factory_handle::set_uint32_value(uint32_t id, uint32_t value, vlx_error_t *err) {
  if (id != ID_F_SECTOR_SIZE) return handle_base::set_uint32_value(id, value, err);
  // The sector size cannot be chosen: only the value taken from the module at creation is
  // accepted.
  if (value != module_sector_size_) return set_error(MZL_ERR_INVALID_SECTOR_SIZE, err);
  store_uint32_value(id, value);
  return 0;
}

vlx_error_code_t vsu_factory_handle::set_uint64_value(uint32_t id, uint64_t value, vlx_error_t *err) {
  switch (id) {
    case ID_F_LOGICAL_COUNT: case ID_F_MAX_USABLE: case ID_F_MIN_USABLE: case ID_F_TYPE:
      // Stored without a range check; a type other than 0 or 1 is dealt with only in execute.
      store_uint64_value(id, value);
      return 0;
    default:
      return handle_base::set_uint64_value(id, value, err);
  }
}

vlx_error_code_t vsu_factory_handle::set_string_value(uint32_t id, const char *value, vlx_error_t *err) {
  if (id != ID_F_UID) return handle_base::set_string_value(id, value, err);
  // Only a uuid text is kept: anything else would reach the driver as a
  // unit identity nobody chose.
  unsigned char uu[16];
  // The parsed bytes serve only as a check. What is kept is the text, which execute parses again.
  if (!value || mzl_uuid_parse(value, uu) != 0) return set_error(MZL_ERR_INVALID_INPUT, err);
  store_string_value(id, value, 37);
  return 0;
}

vlx_error_code_t vsu_factory_handle::execute(vsu_handle **out, vlx_error_t *err) {
  *out = nullptr;
  // Any failure of the state check is reported as not attached.
  if (nbm_->check_state(kAttached, nullptr) != 0) return set_error(MZL_ERR_NOT_ATTACHED, err);
  // The identifier and the clean flag are missing from this list because execute can do without
  // them.
  for (uint32_t id : {ID_F_LOGICAL_COUNT, ID_F_MIN_USABLE, ID_F_MAX_USABLE, ID_F_TYPE, ID_F_SECTOR_SIZE})
    if (vlx_error_code_t r = load_required_field(id, err)) return r;
  module_open held(nbm_.get(), err);
  if (held.r) return held.r;
  vortel_vsu_create_arg rec{};
  const char *uid = nullptr;
  if (get_string_value(ID_F_UID, &uid)) {
    if (mzl_uuid_parse(uid, rec.uuid) != 0) return set_error(MZL_ERR_INVALID_INPUT, err);
  } else {
    // The generated identifier is not stored in the factory, so a second execute makes a new one,
    // whereas an identifier set by the caller is sent again each time.
    mzl_uuid_generate(rec.uuid);
  }
  uint64_t type = 0;
  get_uint64_value(ID_F_LOGICAL_COUNT, &rec.sector_count);
  get_uint64_value(ID_F_MIN_USABLE, &rec.min_usable);
  get_uint64_value(ID_F_MAX_USABLE, &rec.max_usable);
  get_uint32_value(ID_F_SECTOR_SIZE, &rec.sector_size);
  get_uint64_value(ID_F_TYPE, &type);
  // The reverse of the mapping in load_info: 0 becomes 1 and 1 becomes 2. Any other value, such as
  // 5, goes to the driver as 0.
  rec.type = type == 0 ? 1 : type == 1 ? 2 : 0;
  // The record starts zeroed, so a flag that cannot be fetched is sent as 0.
  get_uint8_value(ID_F_CLEAN, &rec.requires_clean);
  if (uvxc_vsu_create(fd_of(nbm_.get()), &rec) != 0) return refused(errno, err);
  // The id was filled in by the driver and the unit now exists, so an error from this call means
  // only that no handle could be made for it.
  return vsu_handle::create_by_numeric_id(nbm_.get(), rec.id, out, err);
}

}  // namespace mzl
