// The attach and detach operations (see attach_operation.h).
#include "mzl/handles/attach_operation.h"

#include <cerrno>
#include <new>

#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/vsu_handle.h"
#include "vlx/clock.h"
#include "vlx/tool.h"
#include "vlx/uvxc.h"

namespace mzl {
namespace {

// Attaches and detaches a flash module through driver requests, as operations whose attributes are
// set first and read when the work starts. For both, prepare checks the module's state and
// acquires it, run sends the request, and finish gives back what prepare took, so a successful
// prepare needs a finish. Detach also has before_run, which waits until the driver agrees and
// shares its retry count with run. Progress is read through a second module handle that is made on
// the first poll and dropped by finish.
enum : uint32_t {
  ID_AUTO_ONLINE = 131,
  ID_ATTACH_132 = 132,
  ID_ATTACH_133 = 133,
  ID_SCAN_MODE = 134,
  ID_DETACH_FORCE = 136,
  ID_IMMEDIATE_DETACH = 137,
  NBM_STATE = 164,
};

constexpr uint64_t kDetached = 0;
constexpr uint64_t kAttached = 2;
constexpr uint64_t kMinimal = 5;
constexpr uint64_t kFailed = 6;
// The loops compare with "greater than", so counts 0 to 9 each allow one more pause: 10 pauses,
// about 2 seconds in total.
constexpr int kBusyRetries = 9;
constexpr uint64_t kBusyPauseUs = 200 * 1000;

// A refused request: ENOTTY is a driver that does not know it, not success.
vlx_error_code_t refused(int e, vlx_error_t *err) {
  // Takes an error number of either sign, so -EBUSY and EBUSY give the same result.
  if (e < 0) e = -e;
  if (e == ENOTTY) return set_error(MZL_ERR_OPERATION_NOT_SUPPORTED, err);
  return handle_base::translate_result(e, err);
}

// Without a device this gives -1, which is never an open descriptor, so a request on it fails
// instead of reaching another file.
int fd_of(nbm_handle *h) { return h->device() ? h->device()->fd : -1; }

}  // namespace

nbm_link_operation::~nbm_link_operation() = default;

// Releases both handles before looking at either result, so a failure on the first cannot leave
// the second one held. Each release writes to its own local error; the caller gets the module's
// failure first and the progress copy's only if the module's release succeeded.
vlx_error_code_t nbm_link_operation::finish(vlx_error_t *err) {
  vlx_error_t first{}, second{};
  vlx_error_code_t r = nbm_->release(&first);
  vlx_error_code_t r2 = 0;
  if (progress_nbm_) {
    r2 = progress_nbm_->release(&second);
    progress_nbm_.reset();
  }
  if (r) {
    if (err) *err = first;
    return r;
  }
  if (r2) {
    if (err) *err = second;
    return r2;
  }
  return 0;
}

// Makes the progress copy on the first poll and reuses it afterwards. It is stored in the member
// only once acquired, so the release in finish always has an acquire to match; a copy that fails
// earlier is destroyed here and the next poll tries again.
bool nbm_link_operation::progress_state(vortel_channel_state_arg *st) {
  if (!progress_nbm_) {
    nbm_handle *copy = nullptr;
    if (nbm_handle::create_by_copy(nbm_, &copy, nullptr) != 0) return false;
    std::unique_ptr<nbm_handle> held(copy);
    held->set_private_override(true);
    if (held->acquire(nullptr) != 0) return false;
    progress_nbm_ = std::move(held);
  }
  if (!progress_nbm_->device()) return false;
  return uvxc_get_channel_state(fd_of(progress_nbm_.get()), 0, st) == 0;
}

// ---- attach ---------------------------------------------------------------

nbm_attach_handle::~nbm_attach_handle() { complete_before_destroy(); }
uint64_t nbm_attach_handle::get_handle_type() const { return MZL_HANDLE_NBM_ATTACH; }

vlx_error_code_t nbm_attach_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_nbm_attach_convert_id_to_group(id, group, err);
}

// The new handle keeps a plain pointer to the module and does not own it. With the defaults stored
// here flags() gives 0x1: only the auto-online bit is set.
vlx_error_code_t nbm_attach_handle::create(handle_base *nbm, nbm_attach_handle **out, vlx_error_t *err) {
  *out = nullptr;
  nbm_handle *module = nbm ? nbm_handle::from_handle_base(nbm) : nullptr;
  if (!module) return set_error(MZL_ERR_INVALID_HANDLE, err);
  nbm_attach_handle *h = new (std::nothrow) nbm_attach_handle(module);
  if (!h) return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  h->store_uint8_value(ID_AUTO_ONLINE, 1);
  h->store_uint8_value(ID_ATTACH_132, 1);
  h->store_uint8_value(ID_ATTACH_133, 0);
  h->store_uint64_value(ID_SCAN_MODE, 0);
  // load_group does nothing in this class, so the group has to be marked here, where its values
  // are stored.
  h->mark_group_loaded(1, true);
  *out = h;
  return 0;
}

// The range test relies on the three byte attributes having consecutive ids, 131 to 133; an id
// outside them goes to the base class.
vlx_error_code_t nbm_attach_handle::set_uint8_value(uint32_t id, uint8_t value, vlx_error_t *err) {
  if (id < ID_AUTO_ONLINE || id > ID_ATTACH_133) return operation_handle::set_uint8_value(id, value, err);
  store_uint8_value(id, value);
  return 0;
}

vlx_error_code_t nbm_attach_handle::set_uint64_value(uint32_t id, uint64_t value, vlx_error_t *err) {
  if (id != ID_SCAN_MODE) return operation_handle::set_uint64_value(id, value, err);
  // A mode the driver has no flag for would silently become the default
  // attach; it is refused instead.
  if (value > 2) return set_error(MZL_ERR_INVALID_INPUT, err);
  store_uint64_value(id, value);
  return 0;
}

// Builds the word from the stored attributes; one that cannot be read leaves its bits clear. For
// example auto-online 1, scan mode 2, attribute 132 at 0 and 133 at 1 give 0x1 + 0x4 + 0x20 + 0x40
// = 0x65.
uint32_t nbm_attach_handle::flags() const {
  uint32_t f = 0;
  uint8_t v = 0;
  uint64_t mode = 0;
  if (get_uint8_value(ID_AUTO_ONLINE, &v) && v) f |= 0x1;
  if (get_uint64_value(ID_SCAN_MODE, &mode)) {
    if (mode == 2) f |= 0x4;
    if (mode == 1) f |= 0x8;
  }
  // This bit is inverted: it is set when the attribute is 0, unlike those of 131 and 133.
  if (get_uint8_value(ID_ATTACH_132, &v) && v == 0) f |= 0x20;
  if (get_uint8_value(ID_ATTACH_133, &v) && v != 0) f |= 0x40;
  return f;
}

// On success the module stays acquired until finish; every failing return leaves it without an
// acquire from here.
vlx_error_code_t nbm_attach_handle::prepare(vlx_error_t *err) {
  if (nbm_->check_state(kAttached, nullptr) == 0) return set_error(MZL_ERR_ALREADY_IN_STATE, err);
  uint64_t state = 0;
  // Refuses only when the state can be read and is one of these two; an unreadable state passes.
  if (nbm_->get_uint64_value(NBM_STATE, &state) && (state == kFailed || state == kMinimal))
    return set_error(MZL_ERR_INVALID_STATE, err);
  if (nbm_->acquire(nullptr) != 0) return set_error(MZL_ERR_COMMUNICATION, err);
  // The driver refuses a module whose last format did not finish as invalid
  // input; refused here, before any progress is shown.
  if (nbm_->format_interrupted()) {
    // Undoes the acquire above, as this path reports failure.
    nbm_->release(nullptr);
    return set_error(MZL_ERR_INVALID_INPUT, err);
  }
  return 0;
}

vlx_error_code_t nbm_attach_handle::run(vlx_error_t *err) {
  const uint32_t f = flags();
  // The channel is opened only to ask about the map and is closed before the attach request. If it
  // cannot be opened, the value stays 0 and the driver's answer to the attach decides.
  uvxc_channel *ch = uvxc_channel_open(nbm_->device(), 0);
  const int loaded = ch ? uvxc_channel_ebmap_loaded(ch) : 0;
  if (ch) uvxc_channel_close(ch);
  // Without a persistent map there is nothing to attach from.
  if (loaded == -2) return set_error(MZL_ERR_NO_PERSISTENT_LEB_MAP, err);
  tool_set_progress_label("Attaching");
  if (uvxc_attach(fd_of(nbm_), f) != 0) {
    // Saved at once, since later calls may overwrite errno. ENOENT and EAGAIN have meanings of
    // their own for this request, so they are handled before the general translation.
    const int e = errno;
    if (e == ENOENT) return set_error(MZL_ERR_UNSUPPORTED_FORMAT_VERSION, err);
    if (e == EAGAIN) return set_error(MZL_ERR_FULL_SCAN_REQUIRED, err);
    return refused(e, err);
  }
  uint8_t online = 0;
  if (get_uint8_value(ID_AUTO_ONLINE, &online) && online) {
    // Bringing the units up refreshes their names and paths; nothing of it
    // can fail the attach.
    vsu_handle *unit = nullptr;
    while (vsu_handle::iterate(nbm_, &unit, true, nullptr)) unit->load_os_storage();
    // A walk that could not go on leaves its last unit to us.
    delete unit;
  }
  return 0;
}

// Maps three driver states onto one scale: state 2 covers 0 to 10, state 4 covers 10 to 20 and
// state 5 covers 20 to 100. A driver progress of 50 thus shows as 5, 15 or 60. Other states and a
// failed read show 0.
uint8_t nbm_attach_handle::get_progress_percent() {
  vortel_channel_state_arg st{};
  if (!progress_state(&st)) return 0;
  const float v = float(st.progress);
  switch (st.state) {
    case 2: return uint8_t(int(0.1f * v));
    case 4: return uint8_t(int(10 + 0.1f * v));
    case 5: return uint8_t(int(20 + 0.8f * v));
    default: return 0;
  }
}

// ---- detach ---------------------------------------------------------------

nbm_detach_handle::~nbm_detach_handle() { complete_before_destroy(); }
uint64_t nbm_detach_handle::get_handle_type() const { return MZL_HANDLE_NBM_DETACH; }

vlx_error_code_t nbm_detach_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_nbm_detach_convert_id_to_group(id, group, err);
}

vlx_error_code_t nbm_detach_handle::create(handle_base *nbm, nbm_detach_handle **out, vlx_error_t *err) {
  *out = nullptr;
  nbm_handle *module = nbm ? nbm_handle::from_handle_base(nbm) : nullptr;
  if (!module) return set_error(MZL_ERR_INVALID_HANDLE, err);
  nbm_detach_handle *h = new (std::nothrow) nbm_detach_handle(module);
  if (!h) return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  h->store_uint8_value(ID_DETACH_FORCE, 0);
  h->store_uint8_value(ID_IMMEDIATE_DETACH, 0);
  *out = h;
  return 0;
}

// Immediate detach is refused whatever the value, even 0, so this setter never changes the 0
// stored at creation.
vlx_error_code_t nbm_detach_handle::set_uint8_value(uint32_t id, uint8_t value, vlx_error_t *err) {
  if (id == ID_DETACH_FORCE) {
    store_uint8_value(id, value);
    return 0;
  }
  if (id == ID_IMMEDIATE_DETACH) return set_errorf(MZL_ERR_FEATURE_NOT_SUPPORTED, err, "immediate detach");
  return operation_handle::set_uint8_value(id, value, err);
}

// The values exist since creation, so loading only marks group 1; other groups succeed without
// being marked.
vlx_error_code_t nbm_detach_handle::load_group(uint16_t group, vlx_error_t *) {
  if (group == 1) mark_group_loaded(1, true);
  return 0;
}

vlx_error_code_t nbm_detach_handle::prepare(vlx_error_t *err) {
  if (nbm_->check_state(kDetached, nullptr) == 0) return set_error(MZL_ERR_ALREADY_IN_STATE, err);
  if (nbm_->acquire(nullptr) != 0) return set_error(MZL_ERR_COMMUNICATION, err);
  return 0;
}

vlx_error_code_t nbm_detach_handle::before_run(vlx_error_t *err) {
  // Reset here and not in run, which goes on counting from where this wait stopped.
  busy_retries_ = 0;
  uint8_t answer = 0;
  int failure = 0;
  for (;;) {
    failure = uvxc_can_detach(fd_of(nbm_), &answer) == 0 ? 0 : errno;
    if (failure == 0 && answer) return set_error(0, err);
    const bool wait_on = failure == EBUSY || !answer;
    if (!wait_on || busy_retries_ > kBusyRetries) break;
    ++busy_retries_;
    vlx_clock_sleep_us(kBusyPauseUs);
  }
  // The last request decides the error: if it failed, its error number is translated; if it worked
  // but the answer was still no, the result is busy.
  if (failure) return refused(failure, err);
  return set_error(MZL_ERR_BUSY, err);
}

// The module can become busy again after the wait, so EBUSY is retried with the pauses that
// before_run left over. If that used 4, run has 6 pauses and 7 requests; if it used all 10, run
// has a single request.
vlx_error_code_t nbm_detach_handle::run(vlx_error_t *err) {
  for (;;) {
    if (uvxc_detach(fd_of(nbm_)) == 0) return 0;
    const int e = errno;
    if (e != EBUSY || busy_retries_ > kBusyRetries) return refused(e, err);
    ++busy_retries_;
    vlx_clock_sleep_us(kBusyPauseUs);
  }
}

// Clamps to 0 to 99 before narrowing, as 300 would otherwise wrap to 44. A driver value of 100
// shows as 99.
uint8_t nbm_detach_handle::get_progress_percent() {
  vortel_channel_state_arg st{};
  if (!progress_state(&st)) return 0;
  if (st.progress > 99) return 99;
  if (st.progress < 0) return 0;
  return uint8_t(st.progress);
}

}  // namespace mzl
