// The host handle's group loads, trim setting and creation.
#include "mzl/handles/host_handle.h"

#include <new>

#include "mzl/handles/generated/mzl_types.h"

namespace mzl {
namespace {

enum : uint32_t {
  ID_DRIVER_LOADED = 36,
  ID_VORTEL_TRIM_RUNNING = 68,
  ID_IS_CLUSTER_MASTER = 214,
  ID_OS_TRIM_ACTIVE = 255,
  ID_OS_TRIM_SUPPORTED = 256,
  ID_RAM_AVAILABLE_KERNEL_BYTES = 303,
  ID_RAM_AVAILABLE_PHYSICAL_BYTES = 304,
  ID_RAM_AVAILABLE_VIRTUAL_BYTES = 305,
  ID_RAM_TOTAL_PHYSICAL_BYTES = 306,
  ID_RAM_TOTAL_VIRTUAL_BYTES = 307,
  ID_TRIM_ENABLED = 377,
};

}  // namespace

host_handle::~host_handle() {
  // platform_ is not deleted here: create handed the object to the holder, and releasing the
  // holder is this handle's only duty towards it.
  if (holder_) holder_->release();
}

uint64_t host_handle::get_handle_type() const { return MZL_HANDLE_HOST; }

vlx_error_code_t host_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_host_convert_id_to_group(id, group, err);
}

bool host_handle::fetch_into(uint32_t value, uint32_t id, bool wide, vlx_error_t *pass, vlx_error_code_t *result) {
  // Each value has one bit in the platform's two masks, so value 3 uses 0x8 and values must stay
  // below 32.
  const uint32_t bit = 1u << value;
  if (!(platform_->fetched & bit)) {
    vlx_error_code_t r = platform_->fetch(value, pass);
    // Marked after a failure too, so a failing value is not asked for again on the next load.
    platform_->fetched |= bit;
    // When several fetches of one group fail, the last failure is the one reported.
    if (r != 0) *result = r;
  }
  if (!(platform_->available & bit)) return false;
  if (wide)
    store_uint64_value(id, platform_->values[value]);
  else
    store_uint8_value(id, uint8_t(platform_->values[value] != 0));
  return true;
}

vlx_error_code_t host_handle::load_group(uint16_t group, vlx_error_t *err) {
  // The fetches write to this local record, so the caller's err stays untouched until the outcome
  // of the whole group is known.
  vlx_error_t pass{};
  vlx_error_code_t result = 0;
  bool asked = false, stored = false;
  auto value = [&](uint32_t v, uint32_t id, bool wide) {
    asked = true;
    stored |= fetch_into(v, id, wide, &pass, &result);
  };
  // This group needs no platform object, so it is handled before the platform_ test.
  if (group == 2) {
    store_uint8_value(ID_DRIVER_LOADED, mzl_is_driver_loaded());
  } else if (platform_) {
    switch (group) {
      case 1:
        value(HOST_IS_CLUSTER_MASTER, ID_IS_CLUSTER_MASTER, false);
        break;
      case 3:
        value(HOST_RAM_AVAILABLE_KERNEL, ID_RAM_AVAILABLE_KERNEL_BYTES, true);
        value(HOST_RAM_TOTAL_PHYSICAL, ID_RAM_TOTAL_PHYSICAL_BYTES, true);
        value(HOST_RAM_TOTAL_VIRTUAL, ID_RAM_TOTAL_VIRTUAL_BYTES, true);
        value(HOST_RAM_AVAILABLE_VIRTUAL, ID_RAM_AVAILABLE_VIRTUAL_BYTES, true);
        value(HOST_RAM_AVAILABLE_PHYSICAL, ID_RAM_AVAILABLE_PHYSICAL_BYTES, true);
        break;
      case 4:
        value(HOST_TRIM_ENABLED, ID_TRIM_ENABLED, false);
        value(HOST_OS_TRIM_SUPPORTED, ID_OS_TRIM_SUPPORTED, false);
        value(HOST_OS_TRIM_ACTIVE, ID_OS_TRIM_ACTIVE, false);
        value(HOST_VORTEL_TRIM_RUNNING, ID_VORTEL_TRIM_RUNNING, false);
        break;
      default:
        // An unknown group asks for nothing, so it ends with result 0 and is marked as loaded.
        break;
    }
  }
  // A group the platform could give nothing for (its fetches succeeded
  // without a value, as from a missing memory-information file) is not
  // supported here: its reads must not pass for stored zeros.
  if (asked && !stored && result == 0) result = set_error(MZL_ERR_NOT_SUPPORTED_ON_OS, &pass);
  // The order matters: this call writes err from the bare code, and the copy below then replaces
  // it with the fetch's own details. An empty local record is not copied, which keeps what was
  // written here. Values stored before a failure stay readable although the group reports the
  // error.
  set_group_result(group, result, err);
  if (result != 0 && (pass.code || pass.domain)) copy_error(err, &pass);
  return result;
}

vlx_error_code_t host_handle::set_uint8_value(uint32_t id, uint8_t value, vlx_error_t *err) {
  // Without a platform object even trim_enabled is refused like any other id.
  if (id != ID_TRIM_ENABLED || !platform_) return cachable_handle::set_uint8_value(id, value, err);
  vlx_error_code_t r = platform_->set(HOST_TRIM_ENABLED, value != 0, err);
  // The platform's refusal carries no attribute; the handle names it.
  if (r == MZL_ERR_NOT_SETTABLE) return cachable_handle::set_uint8_value(id, value, err);
  return r;
}

vlx_error_code_t host_handle::create(host_handle **out, vlx_error_t *err) {
  host_handle *h = new (std::nothrow) host_handle;
  if (!h) return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  host_handle_platform *p = nullptr;
  if (vlx_error_code_t r = mzl_platform_create_host(&p, err)) {
    // holder_ is still null at this point, so the destructor releases nothing.
    delete h;
    return r;
  }
  h->holder_ = platform_holder::create(p);
  if (!h->holder_) {
    // Until a holder exists the platform object belongs to this function and must be deleted by
    // hand; afterwards deleting it here would free it twice.
    delete p;
    delete h;
    return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
  // The handle is published only once it is complete. On every failure path *out is left
  // unwritten, so a caller must go by the return code and not by the pointer.
  h->platform_ = p;
  *out = h;
  return 0;
}

}  // namespace mzl
