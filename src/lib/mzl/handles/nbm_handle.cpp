// The flash-module handle's connection, channel holds, setters, creation
// and iteration.
#include "mzl/handles/nbm_handle.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "mzl/handles/generated/mzl_types.h"

namespace mzl {
namespace {

enum : uint32_t {
  ID_BEACON_STATE = 4,
  ID_LIFETIME_EXT_ALLOW_DISABLE = 219,
  ID_LIFETIME_EXT_ALLOW_ENABLE = 220,
  ID_LIFETIME_EXT_ENABLED = 223,
  ID_LIFETIME_EXT_TARGET_DATE = 224,
  ID_PREALLOC_ENABLED = 296,
  ID_SELECTED_LEB = 327,
  ID_SERIAL_NUMBER = 331,
};
// set_selected_leb marks this group loaded, because its value comes from the caller.
constexpr uint16_t kSelectedLebGroup = 22;
constexpr uint16_t kLifetimeGroup = 23;
constexpr const char *kPreallocKey = "VLX_PREALLOCATE_MEMORY";

// Serialises the editing of the driver's preallocation list between the
// handles of this process. Created with the first handle, destroyed by
// mzl_fini.
sem_t *prealloc_sema = nullptr;
// Says that creation was tried, while prealloc_created says that it worked. A failed attempt is
// therefore not repeated for the next handle.
bool prealloc_once = false;
bool prealloc_created = false;

// Clearing prealloc_once as well lets the first handle made after a shutdown create the semaphore
// again and register this function anew.
void destroy_prealloc_sema() {
  if (prealloc_created) mzl_sem_destroy(&prealloc_sema);
  prealloc_sema = nullptr;
  prealloc_created = false;
  prealloc_once = false;
}

void init_prealloc_sema() {
  if (prealloc_once) return;
  prealloc_once = true;
  prealloc_created = mzl_sem_create(&prealloc_sema, 1) == 0;
  handle_base::register_destroy_function(destroy_prealloc_sema);
}

// A serial number goes into the comma-separated list only when it cannot
// change the list's shape.
bool safe_list_item(const std::string &serial) {
  if (serial.empty()) return false;
  // The unsigned type matters: as signed characters, bytes from 0x80 up would be negative and fail
  // the test against 0x20. Here they are accepted.
  for (unsigned char c : serial)
    if (c == ',' || c == '*' || c == ' ' || c < 0x20 || c == 0x7F) return false;
  return true;
}

// Empty items are kept, so joining the result with commas gives back the same text: "a,,b" yields
// "a", "" and "b", and an empty list yields one empty item.
std::vector<std::string> split_list(const std::string &list) {
  std::vector<std::string> items;
  size_t at = 0;
  while (true) {
    const size_t comma = list.find(',', at);
    items.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return items;
}

}  // namespace

// Each count is cut to 1 so that a single release does the real teardown, however many holds are
// left. The order runs from the innermost hold outwards, since an exclusive hold owns a channel
// hold, and channel and register access each own an open. A count that has already reached 0 makes
// its release a no-op.
nbm_handle::~nbm_handle() {
  if (exclusive_count_ > 1) exclusive_count_ = 1;
  release_exclusive(nullptr);
  if (channel_count_ > 1) channel_count_ = 1;
  release(nullptr);
  if (csr_count_ > 1) csr_count_ = 1;
  release_register_access(nullptr);
  if (open_count_ > 1) open_count_ = 1;
  close(nullptr);
}

uint64_t nbm_handle::get_handle_type() const { return MZL_HANDLE_NBM; }

vlx_error_code_t nbm_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_nbm_convert_id_to_group(id, group, err);
}

// Opens are counted and only the first one reaches the driver, so each successful call needs its
// own close. A failure leaves the count at 0.
vlx_error_code_t nbm_handle::open(vlx_error_t *err) {
  if (open_count_ > 0) {
    open_count_++;
    return 0;
  }
  int e = 0;
  // The index is reduced modulo 65536 before use, so 65537 would address device 1.
  uvxc_device *dev = name_path_.empty() ? uvxc_open_by_index(int(uint32_t(index_) % 65536u), &e)
                                        : uvxc_open(name_path_.c_str(), &e);
  if (!dev) return set_error(e == EACCES ? MZL_ERR_PERMISSION_DENIED : MZL_ERR_DEVICE_NOT_FOUND, err);
  ctrl_dev_ = dev;
  open_count_ = 1;
  return 0;
}

vlx_error_code_t nbm_handle::close(vlx_error_t *) {
  if (open_count_ == 0) return 0;
  if (--open_count_ == 0 && ctrl_dev_) {
    int e = 0;
    // A connection that still has channel contexts stays; the handle keeps it.
    if (uvxc_close(ctrl_dev_, &e) == 0) ctrl_dev_ = nullptr;
  }
  return 0;
}

bool nbm_handle::is_handle_open(vlx_error_t *) { return open_count_ != 0; }

// However often the channel is acquired, it takes a single open, which the last release gives
// back. When the channel cannot be opened, that open is returned at once, so a failed call leaves
// no hold behind.
vlx_error_code_t nbm_handle::acquire(vlx_error_t *err) {
  if (channel_count_ > 0) {
    channel_count_++;
    return 0;
  }
  if (vlx_error_code_t r = open(err)) return r;
  channel_ = uvxc_channel_open(ctrl_dev_, 0);
  if (!channel_) {
    close(nullptr);
    return set_error(MZL_ERR_COMMUNICATION, err);
  }
  channel_count_ = 1;
  return 0;
}

vlx_error_code_t nbm_handle::release(vlx_error_t *) {
  if (channel_count_ == 0) return 0;
  if (--channel_count_ == 0) {
    if (channel_ && uvxc_channel_close(channel_) == 0) channel_ = nullptr;
    close(nullptr);
  }
  return 0;
}

// The top of the chain: the first exclusive hold acquires the channel, which in turn opens the
// device. Nested calls only raise this count.
vlx_error_code_t nbm_handle::acquire_exclusive(vlx_error_t *err) {
  if (exclusive_count_ > 0) {
    exclusive_count_++;
    return 0;
  }
  if (vlx_error_code_t r = acquire(err)) return r;
  if (uvxc_channel_hold(channel_) != 0) {
    release(nullptr);
    return set_error(MZL_ERR_CHANNEL_LOCK, err);
  }
  exclusive_count_ = 1;
  return 0;
}

vlx_error_code_t nbm_handle::release_exclusive(vlx_error_t *) {
  if (exclusive_count_ == 0) return 0;
  if (--exclusive_count_ == 0) {
    // The hold is dropped before release, which may close the channel it belongs to.
    if (channel_) uvxc_channel_unhold(channel_);
    release(nullptr);
  }
  return 0;
}

// Independent of the channel: it takes an open of its own, so registers can be used with or
// without a channel hold.
vlx_error_code_t nbm_handle::acquire_register_access(vlx_error_t *err) {
  if (csr_count_ > 0) {
    csr_count_++;
    return 0;
  }
  if (vlx_error_code_t r = open(err)) return r;
  csr_t *csr = new (std::nothrow) csr_t();
  if (!csr) {
    close(nullptr);
    return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
  // Cleared so that an EINVAL left by some earlier call is not reported as a busy device.
  errno = 0;
  if (csr_init_by_device(ctrl_dev_, csr) != 0) {
    // Saved before the cleanup calls, which may change errno.
    const int e = errno;
    csr_fini(csr);
    delete csr;
    close(nullptr);
    if (e == EINVAL) return set_error(MZL_ERR_BUSY, err);
    return set_errorf(MZL_ERR_INTERNAL, err, "register access could not be set up");
  }
  csr_ = csr;
  csr_count_ = 1;
  return 0;
}

vlx_error_code_t nbm_handle::release_register_access(vlx_error_t *) {
  if (csr_count_ == 0) return 0;
  if (--csr_count_ == 0) {
    csr_release(csr_);
    delete csr_;
    csr_ = nullptr;
    close(nullptr);
  }
  return 0;
}

// The selection lives in the handle and is not sent to the driver. Marking the group loaded lets
// the stored value count as its answer.
void nbm_handle::set_selected_leb(uint32_t leb) {
  selected_leb_ = leb;
  clear_uint32_value(ID_SELECTED_LEB);
  mark_group_loaded(kSelectedLebGroup, true);
  store_uint32_value(ID_SELECTED_LEB, leb);
}

// The lock covers the whole read, edit and write. Without it, two handles could read the same list
// and the later write would drop the earlier one's serial number. The unlock gets a null record so
// that it cannot overwrite the error of the edit.
vlx_error_code_t nbm_handle::set_prealloc_enabled(uint8_t value, vlx_error_t *err) {
  if (vlx_error_code_t r = thread_helpers::lock(&prealloc_sema, prealloc_created, err)) return r;
  vlx_error_code_t r = edit_prealloc_list(value, err);
  thread_helpers::unlock(&prealloc_sema, nullptr);
  return r;
}

vlx_error_code_t nbm_handle::edit_prealloc_list(uint8_t value, vlx_error_t *err) {
  if (vlx_error_code_t r = load_required_field(ID_SERIAL_NUMBER, err)) return r;
  const char *serial_text = nullptr;
  get_string_value(ID_SERIAL_NUMBER, &serial_text);
  const std::string serial = serial_text ? serial_text : "";
  if (!safe_list_item(serial)) return set_error(MZL_ERR_INVALID_INPUT, err);

  std::unique_ptr<uvxc_config_entry> entry(new (std::nothrow) uvxc_config_entry());
  std::unique_ptr<uvxc_config_setting> setting(new (std::nothrow) uvxc_config_setting());
  if (!entry || !setting) return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  std::snprintf(entry->key, sizeof entry->key, "%s", kPreallocKey);
  entry->type = VORTEL_CONFIG_TEXT;
  errno = 0;
  if (int rc = uvxc_config_get(fd(), entry.get())) return translate_result(errno ? errno : rc, err);
  // The length is bounded by the array, so text that fills it without an end mark is still read
  // within limits.
  const std::string list(entry->current.text, strnlen(entry->current.text, sizeof entry->current.text));

  const bool wildcard = list.find('*') != std::string::npos;
  std::vector<std::string> items = split_list(list);
  bool listed = false;
  if (!list.empty() && !wildcard)
    for (const auto &item : items) listed |= item == serial;
  // The list already agrees with the request, so nothing is written to the driver.
  if ((value != 0) == listed) return 0;

  std::string edited;
  if (value) {
    edited = list + "," + serial;
  } else {
    // A flag is used instead of testing for empty text, because a kept first item may itself be
    // empty and its comma must survive. Removing S2 from "S1,S2,S3" gives "S1,S3", and repeated
    // entries of the serial all go.
    bool first = true;
    for (const auto &item : items) {
      if (item == serial) continue;
      if (!first) edited += ",";
      edited += item;
      first = false;
    }
  }
  // The value and its end must fit the driver's entry.
  if (edited.size() + 1 > sizeof setting->value.text) return set_error(MZL_ERR_INVALID_INPUT, err);
  std::snprintf(setting->key, sizeof setting->key, "%s", kPreallocKey);
  setting->form = VORTEL_CONFIG_TEXT;
  std::memcpy(setting->value.text, edited.c_str(), edited.size() + 1);
  errno = 0;
  if (int rc = uvxc_config_set(fd(), setting.get(), UVXC_CONFIG_PERSIST))
    return translate_result(errno ? errno : rc, err);
  store_uint8_value(ID_PREALLOC_ENABLED, value);
  return 0;
}

// The driver takes the switch and the date in one record, so each setter below first loads the
// half it does not change and sends it back as it was. The device must be open, which the public
// setters see to.
vlx_error_code_t nbm_handle::send_governor(uint8_t enabled, int64_t target_date, vlx_error_t *err) {
  vortel_governor_arg rec{};
  rec.flag = enabled;
  rec.target_date = target_date;
  errno = 0;
  if (uvxc_set_governor(fd(), &rec) != 0)
    return errno == ENOTTY ? set_error(MZL_ERR_OPERATION_NOT_SUPPORTED, err) : get_result(false, err);
  // The driver's values are read again on the next use.
  clear_group_result(kLifetimeGroup);
  return 0;
}

vlx_error_code_t nbm_handle::set_lifetime_ext_enabled(uint8_t value, vlx_error_t *err) {
  if (vlx_error_code_t r = load_required_field(ID_LIFETIME_EXT_TARGET_DATE, err)) return r;
  // Enabling and disabling are permitted by separate capability fields, and just the one for the
  // requested direction is checked.
  const uint32_t capability = value ? ID_LIFETIME_EXT_ALLOW_ENABLE : ID_LIFETIME_EXT_ALLOW_DISABLE;
  if (vlx_error_code_t r = load_required_field(capability, err)) return r;
  uint8_t allowed = 0;
  get_uint8_value(capability, &allowed);
  if (!allowed) return set_error(MZL_ERR_OPERATION_NOT_SUPPORTED, err);
  int64_t date = 0;
  get_int64_value(ID_LIFETIME_EXT_TARGET_DATE, &date);
  return send_governor(value, date, err);
}

vlx_error_code_t nbm_handle::set_lifetime_ext_target_date(int64_t date, vlx_error_t *err) {
  if (vlx_error_code_t r = load_required_field(ID_LIFETIME_EXT_ENABLED, err)) return r;
  uint8_t enabled = 0;
  get_uint8_value(ID_LIFETIME_EXT_ENABLED, &enabled);
  return send_governor(enabled, date, err);
}

vlx_error_code_t nbm_handle::set_int64_value(uint32_t id, int64_t value, vlx_error_t *err) {
  if (id != ID_LIFETIME_EXT_TARGET_DATE) return handle_base::set_int64_value(id, value, err);
  // The open is held across both the load of the other half and the request, and the result is
  // kept over the close.
  if (vlx_error_code_t r = open(err)) return r;
  vlx_error_code_t r = set_lifetime_ext_target_date(value, err);
  close(nullptr);
  return r;
}

vlx_error_code_t nbm_handle::set_uint8_value(uint32_t id, uint8_t value, vlx_error_t *err) {
  if (id == ID_PREALLOC_ENABLED || id == ID_LIFETIME_EXT_ENABLED) {
    if (vlx_error_code_t r = open(err)) return r;
    vlx_error_code_t r =
        id == ID_PREALLOC_ENABLED ? set_prealloc_enabled(value, err) : set_lifetime_ext_enabled(value, err);
    close(nullptr);
    return r;
  }
  if (id != ID_BEACON_STATE) return handle_base::set_uint8_value(id, value, err);
  if (vlx_error_code_t r = open(err)) return r;
  // The stored beacon state changes only after the driver has accepted the request, so a refusal
  // leaves the former value.
  const bool ok = (value ? uvxc_beacon_on(fd()) : uvxc_beacon_off(fd())) == 0;
  vlx_error_code_t r = 0;
  if (ok)
    store_uint8_value(ID_BEACON_STATE, value);
  else
    r = errno == ENOTTY ? set_error(MZL_ERR_OPERATION_NOT_SUPPORTED, err) : get_result(false, err);
  close(nullptr);
  return r;
}

vlx_error_code_t nbm_handle::set_uint32_value(uint32_t id, uint32_t value, vlx_error_t *err) {
  if (id != ID_SELECTED_LEB) return handle_base::set_uint32_value(id, value, err);
  // No request is sent, but the open makes the selection fail when the device cannot be reached.
  if (vlx_error_code_t r = open(err)) return r;
  set_selected_leb(value);
  close(nullptr);
  return 0;
}

// Last step of creation, and it takes over the new handle: if the device cannot be opened the
// handle is deleted here. A successful caller gets a handle that is closed again, with block 0
// selected, and must open it before use.
vlx_error_code_t nbm_handle::probe(nbm_handle *h, nbm_handle **out, vlx_error_t *err) {
  if (vlx_error_code_t r = check_new_handle(h, err)) {
    *out = nullptr;
    return r;
  }
  init_prealloc_sema();
  h->set_selected_leb(0);
  if (vlx_error_code_t r = h->open(err)) {
    delete h;
    *out = nullptr;
    return r;
  }
  h->close(nullptr);
  *out = h;
  return 0;
}

// name_path_ stays empty, which is what makes open go by index; the path text is kept in
// device_path_ alone.
vlx_error_code_t nbm_handle::create_by_index(uint32_t index, nbm_handle **out, vlx_error_t *err) {
  nbm_handle *h = new (std::nothrow) nbm_handle;
  if (h) {
    h->index_ = int32_t(index);
    h->device_path_ = "/dev/vxc" + std::to_string(index);
  }
  return probe(h, out, err);
}

vlx_error_code_t nbm_handle::create_by_name(const char *path, nbm_handle **out, vlx_error_t *err) {
  if (!path) {
    *out = nullptr;
    return set_error(MZL_ERR_INVALID_INPUT, err);
  }
  if (uvxc_is_control_device(path, 2) == 1) {
    *out = nullptr;
    return set_errorf(MZL_ERR_NOT_CONTROL_DEVICE, err, path);
  }
  nbm_handle *h = new (std::nothrow) nbm_handle;
  if (h) h->name_path_ = h->device_path_ = path;
  return probe(h, out, err);
}

// Copies only how the device is addressed, by name if there is one and otherwise by index. Open
// counts, holds, stored fields and the selected block are not carried over.
vlx_error_code_t nbm_handle::create_by_copy(handle_base *source, nbm_handle **out, vlx_error_t *err) {
  nbm_handle *from = source ? from_handle_base(source) : nullptr;
  if (!from) {
    *out = nullptr;
    return set_error(MZL_ERR_INVALID_HANDLE, err);
  }
  if (!from->name_path_.empty()) return create_by_name(from->name_path_.c_str(), out, err);
  return create_by_index(uint32_t(from->index_), out, err);
}

bool nbm_handle::iterate(nbm_handle **cursor, bool free_previous) {
  int next = 0;
  if (*cursor) {
    // Read before the handle may be deleted on the next line.
    next = (*cursor)->iterate_index_ + 1;
    if (free_previous) delete *cursor;
    *cursor = nullptr;
  }
  // Indexes that cannot be opened are skipped. With devices at 0 and 2, successive calls give 0,
  // then 2, then false with a null cursor, from which a further call would start over. If
  // free_previous is false, the caller still has to delete the earlier handle.
  for (; next <= UVXC_PROBE_LAST; next++) {
    nbm_handle *h = nullptr;
    if (create_by_index(uint32_t(next), &h, nullptr) == 0) {
      h->iterate_index_ = next;
      *cursor = h;
      return true;
    }
  }
  return false;
}

vlx_error_code_t nbm_handle::get_raw_handle(int *fd_out, vlx_error_t *err) {
  // Both are tested, because close can bring the count to 0 and yet keep the connection. The
  // descriptor handed out still belongs to that connection.
  if (open_count_ == 0 || !ctrl_dev_) return set_error(MZL_ERR_INVALID_HANDLE, err);
  if (!fd_out) return set_error(MZL_ERR_INVALID_INPUT, err);
  *fd_out = ctrl_dev_->fd;
  return 0;
}

}  // namespace mzl
