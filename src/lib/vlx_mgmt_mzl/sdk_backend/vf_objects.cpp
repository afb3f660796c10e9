/*
 * Implements the host, adapter, module and VSU objects, which read SDK records through the
 * quillon::cache of their device. Record getters hand a cache member function to get_record,
 * has_record or get_text; these fetch, translate the status into the caller's error and answer
 * null or false on failure. Field getters then take one value out of the record by its offset. New
 * objects are built from a vf_init, the device and API version, which is how a module passes its
 * device on to adapters, VSUs and copies. The create functions return plain pointers that the
 * caller must delete.
 */
#include "vlx_mgmt_mzl/sdk_backend/vf_objects.h"

#include <new>

#include "vlx_mgmt_mzl/sdk_backend/sdk_fields.h"
#include "vlx_mgmt_mzl/sdk_backend/translators.h"

namespace vlx {

namespace {

// These are device-library codes and go straight to set_error. They must not pass through a
// translator: 6 taken as a general SDK status would come out as 15.
constexpr vlx_error_code_t kOutOfMemory = 6;
constexpr vlx_error_code_t kNotImplemented = 18;
constexpr vlx_error_code_t kLebOutOfRange = 22;

// An object made with new; null and error 6 when memory runs out.
template <typename T, typename... A>
T* make_object(vlx_error* error, A&&... args) {
  // The nothrow form makes a failed allocation yield null instead of an exception. Success leaves
  // the error alone, so each create function stores the 0 itself.
  T* object = new (std::nothrow) T(static_cast<A&&>(args)...);
  if (object == nullptr) set_error(kOutOfMemory, error);
  return object;
}

}  // namespace

// ------------------------------------------------------------ the root

vf_cachable::vf_cachable(const vf_init& init)
    : device_(init.device), api_version_(init.api_version) {}

vf_cachable::~vf_cachable() = default;

vlx_error_code_t vf_cachable::clear_cache(vlx_error* error) {
  // An object without a cache has nothing to clear, and that still counts as success.
  if (cache() != nullptr) cache()->clear(quillon::cache::kAllRecords);
  return set_error(0, error);
}

vf_init vf_cachable::get_initializer() const {
  vf_init init;
  init.api_version = api_version_;
  init.device = device_;
  return init;
}

// The template body lives in this source file, so the getters that use it have to be defined here
// too. A false gate answers error 18 without touching the cache. The result is the pointer the
// cache supplied, not a copy, so callers must not free it.
template <typename R>
R* vf_cachable::get_record(int32_t (quillon::cache::*fetch)(R**), vlx_error* error, bool gate) {
  if (!gate) {
    set_error(kNotImplemented, error);
    return nullptr;
  }
  R* record = nullptr;
  int32_t status = (cache()->*fetch)(&record);
  // The translation runs on success too, replacing an older error with 0. The return is decided by
  // the status, so a pointer set by a failed fetch is not passed on.
  map_vlx_status_to_mzl_error(status, error);
  return status == 0 ? record : nullptr;
}

template <typename R>
bool vf_cachable::has_record(int32_t (quillon::cache::*fetch)(R**), vlx_error* error, bool gate) {
  if (!gate) {
    set_error(kNotImplemented, error);
    return false;
  }
  // Passing null asks the cache for the status alone; the answer is true when that translates to
  // 0.
  return map_vlx_status_to_mzl_error((cache()->*fetch)(nullptr), error) == 0;
}

const char* vf_cachable::get_text(int32_t (quillon::cache::*fetch)(const char**),
                                  vlx_error* error) {
  const char* text = nullptr;
  int32_t status = (cache()->*fetch)(&text);
  map_vlx_status_to_mzl_error(status, error);
  return status == 0 ? text : nullptr;
}

// Defines a getter and its has_ twin from one name. The name is pasted into the cache member as
// well, so it must match a quillon::cache getter exactly. The caller works out the gate and passes
// it in.
#define VLX_GATED_PAIR(name, type)                                             \
  type* vf_cachable::get_##name(vlx_error* error, bool gate) {                 \
    return get_record(&quillon::cache::get_##name, error, gate);               \
  }                                                                            \
  bool vf_cachable::has_##name(vlx_error* error, bool gate) {                  \
    return has_record(&quillon::cache::get_##name, error, gate);               \
  }
VLX_GATED_PAIR(product_info, vlx_quillon_product_info)
VLX_GATED_PAIR(adapter_info, vlx_quillon_adapter_info)
VLX_GATED_PAIR(pci_info, vlx_pci_info)
VLX_GATED_PAIR(static_format_info, vlx_quillon_static_format_info)
VLX_GATED_PAIR(dynamic_format_info, vlx_quillon_dynamic_format_info)
VLX_GATED_PAIR(format_sizes_info, vlx_quillon_format_sizes)
#undef VLX_GATED_PAIR

// A record that is always fetched (no gate), and whether it is at hand.
#define VLX_RECORD_PAIR(cls, name, type)                       \
  type* cls::get_##name(vlx_error* error) {                    \
    return get_record(&quillon::cache::get_##name, error, true); \
  }                                                            \
  bool cls::has_##name(vlx_error* error) {                     \
    return has_record(&quillon::cache::get_##name, error, true); \
  }
VLX_RECORD_PAIR(vf_cachable, device_id_info, vlx_quillon_device_identifiers)
VLX_RECORD_PAIR(vf_cachable, device_state_info, vlx_quillon_state_info_t)

const char* vf_cachable::get_device_id_dev_path(vlx_error* error) {
  return get_text(&quillon::cache::get_dev_path, error);
}
const char* vf_cachable::get_device_id_blkdev_path(vlx_error* error) {
  return get_text(&quillon::cache::get_blkdev_path, error);
}
const char* vf_cachable::get_pci_address_string(vlx_error* error) {
  return get_text(&quillon::cache::get_pci_address_string, error);
}
const char* vf_cachable::get_product_serial_number(vlx_error* error) {
  return get_text(&quillon::cache::get_product_serial_number, error);
}
const char* vf_cachable::get_adapter_serial_number(vlx_error* error) {
  return get_text(&quillon::cache::get_adapter_serial_number, error);
}

// ------------------------------------------------------------ facets

bool vf_pci_endpoint::has_pci_addr(vlx_error* error) { return has_pci_info(error, true); }

const char* vf_pci_endpoint::pci_addr(vlx_error* error) { return get_pci_address_string(error); }

// Opening and closing both work on the handle record held in the cache, so the two calls and
// is_handle_open all refer to the same record.
vlx_error_code_t vf_openable::open(vlx_error* error) {
  quillon::cache* c = cache();
  return map_vlx_status_to_mzl_error(c->sdk()->open_quillon_handle(c->handle_record()), error);
}

vlx_error_code_t vf_openable::close(vlx_error* error) {
  quillon::cache* c = cache();
  return map_vlx_status_to_mzl_error(c->sdk()->close_quillon_handle(c->handle_record()), error);
}

bool vf_openable::is_handle_open(vlx_error* error) {
  set_error(0, error);
  // Answers from the flag in the cached handle record without asking the SDK, which is why the
  // error is 0 in either case.
  return cache()->handle_record()->open != 0;
}

// ------------------------------------------------------------ host

vf_host* vf_host::create(const vf_init& init, vlx_error* error) {
  vf_host* host = make_object<vf_host>(error, init);
  if (host != nullptr) set_error(0, error);
  return host;
}

VLX_RECORD_PAIR(vf_host, sysmem_info, vlx_sysinfo_memory)
VLX_RECORD_PAIR(vf_host, trim_info, vlx_trim_status)

uint64_t vf_host::ram_total_physical_bytes(vlx_error* error) {
  // A failed fetch gives 0 bytes, so the error tells a failure from a value: an SDK without this
  // entry yields 0 with error 18.
  vlx_sysinfo_memory* m = get_sysmem_info(error);
  return m ? sdk_field<uint64_t>(m, VLX_SYSMEM_TOTAL_PHYSICAL) : 0;
}
bool vf_host::has_ram_total_physical_bytes(vlx_error* error) { return has_sysmem_info(error); }

// ------------------------------------------------------------ adapter

VLX_RECORD_PAIR(vf_adapter_base, power_usage_info, vlx_quillon_power_usage)
#undef VLX_RECORD_PAIR
bool vf_adapter_base::has_bus_watts(vlx_error* error) { return has_power_usage_info(error); }
float vf_adapter_base::bus_watts(vlx_error* error) {
  // As with the memory size, 0.0 may be a reading or a failure; has_bus_watts or the error tells
  // them apart.
  vlx_quillon_power_usage* p = get_power_usage_info(error);
  return p ? sdk_field<float>(p, VLX_POWER_USAGE_BUS_WATTS) : 0.0f;
}

// The module must not be null. The adapter takes over its device and API version and is a separate
// object with its own lifetime.
vf_adapter* vf_adapter::create(vf_nbm* module, vlx_error* error) {
  vf_adapter* adapter = make_object<vf_adapter>(error, module->get_initializer());
  if (adapter != nullptr) set_error(0, error);
  return adapter;
}

namespace {
// The ordering the comparisons answer: 0 equal, -1 first greater, else 1.
int order(uint64_t a, uint64_t b) { return a == b ? 0 : (a > b ? -1 : 1); }
}  // namespace

// Compares by adapter serial number, with the sign opposite to strcmp: serials 5 and 3 give -1, 3
// and 5 give 1. A null argument or an unreadable record also gives 1, so two nulls do not compare
// equal.
int vf_adapter::compare(vf_adapter* a, vf_adapter* b) {
  if (a == nullptr || b == nullptr) return 1;
  vlx_quillon_adapter_info* ra = a->get_adapter_info(nullptr, true);
  vlx_quillon_adapter_info* rb = b->get_adapter_info(nullptr, true);
  if (ra == nullptr || rb == nullptr) return 1;
  return order(sdk_field<uint64_t>(ra, VLX_ADAPTER_INFO_SERIAL),
               sdk_field<uint64_t>(rb, VLX_ADAPTER_INFO_SERIAL));
}

// ------------------------------------------------------------ module

int32_t vf_nbm_base::set_lifetime_ext_state(uint8_t enabled) {
  // The first argument selects the setting, 1 for the state and 2 for the target date, and must
  // stay paired with its value. Both functions return the raw status, which the public setters run
  // through the extender table.
  return device().set_lifetime_extender_info(1, static_cast<unsigned int>(enabled));
}

int32_t vf_nbm_base::set_lifetime_ext_target_date_int(int64_t date) {
  return device().set_lifetime_extender_info(2, date);
}

vf_nbm* vf_nbm::create(const vf_init& init, vlx_error* error) {
  vf_nbm* module = make_object<vf_nbm>(error, init);
  if (module != nullptr) set_error(0, error);
  return module;
}

vf_nbm* vf_nbm::create_by_copy(vf_nbm* module, vlx_error* error) {
  return create(module->get_initializer(), error);
}

// Moves the enumeration on by one module. Each step works on a new object and never alters the
// cursor's own, so a caller that does not release the cursor can keep using it. On 1 the caller
// owns *next; on 0 it is null.
uint8_t vf_nbm::iterate(vf_nbm* cursor, bool release, const vf_init& fresh, vf_nbm** next,
                        vlx_error* error) {
  *next = nullptr;
  vf_nbm* step = nullptr;
  if (cursor != nullptr) {
    step = create_by_copy(cursor, error);
    // The cursor is freed once the copy has been attempted, before the outcome is known, so a
    // caller that asked for release must not use it again even when 0 comes back. Below, the
    // pointer is only compared with null.
    if (release) delete cursor;
  } else {
    step = create(fresh, error);
  }
  if (step == nullptr) return 0;
  // Every module handed out owns fresh records.
  if (!step->device().make_private()) {
    set_error(kOutOfMemory, error);
    delete step;
    return 0;
  }
  quillon::cache* c = step->cache();
  c->clear(quillon::cache::kAllRecords);
  int32_t answer;
  if (cursor != nullptr) {
    // Goes on from the enumeration record that came with the cursor's device, so that record must
    // not be reset on this path.
    answer = c->sdk()->next_quillon_handle(c->enumeration_record(), c->handle_record());
  } else {
    vlx_quillon_enum* e = c->enumeration_record();
    *e = vlx_quillon_enum{};
    // The version is stamped after the zeroing, which would otherwise wipe it.
    e->version = VLX_SDK_RECORD_VERSION;
    answer = c->sdk()->first_quillon_handle(e, c->handle_record());
  }
  // Any nonzero answer ends the walk. It is not translated, so the error keeps the 0 that create
  // stored; only running out of memory reports a code, 6.
  if (answer != 0) {
    delete step;
    return 0;
  }
  *next = step;
  return 1;
}

int vf_nbm::compare(vf_nbm* a, vf_nbm* b) {
  if (a == nullptr || b == nullptr) return 1;
  vlx_quillon_product_info* ra = a->get_product_info(nullptr, true);
  vlx_quillon_product_info* rb = b->get_product_info(nullptr, true);
  if (ra == nullptr || rb == nullptr) return 1;
  return order(sdk_field<uint64_t>(ra, VLX_PRODUCT_INFO_SERIAL),
               sdk_field<uint64_t>(rb, VLX_PRODUCT_INFO_SERIAL));
}

vlx_error_code_t vf_nbm::get_raw_handle(int* out, vlx_error* error) {
  int32_t descriptor = 0;
  int32_t status = cache()->raw_handle(&descriptor);
  // The caller's variable is written only on success, and a null out still gets the status
  // reported.
  if (status == 0 && out != nullptr) *out = descriptor;
  return map_vlx_status_to_mzl_error(status, error);
}

vlx_error_code_t vf_nbm::set_selected_leb(uint32_t leb, vlx_error* error) {
  // The number is stored without a range check; selected_entry tests it against the erase counts
  // when an entry is read.
  cache()->set_selected_leb(leb);
  return set_error(0, error);
}

vlx_error_code_t vf_nbm::set_beacon_state(uint8_t state, vlx_error* error) {
  quillon::cache* c = cache();
  return map_vlx_status_to_mzl_error(c->sdk()->vlx_quillon_set_beacon(c->handle_record(), state),
                                     error);
}

vlx_error_code_t vf_nbm::set_preallocation_enabled(uint8_t enabled, vlx_error* error) {
  // Preallocation has its own status table: a 5 here means code 13, where the general table would
  // give 6.
  return map_vlx_prealloc_status_to_mzl_error(cache()->set_preallocation_state(enabled), error);
}

vlx_error_code_t vf_nbm::set_lifetime_ext_enabled(uint8_t enabled, vlx_error* error) {
  return map_vlx_extender_status_to_mzl_error(set_lifetime_ext_state(enabled), error);
}

vlx_error_code_t vf_nbm::set_lifetime_ext_target_date(int64_t date, vlx_error* error) {
  return map_vlx_extender_status_to_mzl_error(set_lifetime_ext_target_date_int(date), error);
}

bool vf_nbm::has_beacon_state(vlx_error* error) {
  return map_vlx_status_to_mzl_error(cache()->get_beacon_state(nullptr), error) == 0;
}

uint8_t vf_nbm::beacon_state(vlx_error* error) {
  uint8_t state = 0;
  int32_t status = cache()->get_beacon_state(&state);
  map_vlx_status_to_mzl_error(status, error);
  // A failure reads as 0, the same as a real state of 0, so callers need the error to tell them
  // apart.
  return status == 0 ? state : 0;
}

bool vf_nbm::has_selected_leb(vlx_error* error) {
  set_error(0, error);
  return true;
}

uint32_t vf_nbm::selected_leb(vlx_error* error) {
  uint32_t leb = 0;
  cache()->get_selected_leb(&leb);
  set_error(0, error);
  return leb;
}

// The entry at the selected LEB, or null (with the error) when the record
// failed or the selected LEB lies at or past its entries.
const vlx_quillon_leb_erase_count_entry* vf_nbm::selected_entry(vlx_error* error) {
  vlx_quillon_leb_erase_counts* counts = nullptr;
  int32_t status = cache()->get_leb_erase_counts(&counts);
  if (map_vlx_status_to_mzl_error(status, error) != 0) return nullptr;
  uint32_t leb = 0;
  cache()->get_selected_leb(&leb);
  // Valid numbers run from 0 to count - 1: with 8 entries, LEB 7 is read and LEB 8 gives error 22.
  // An empty record fails for LEB 0 as well.
  if (leb >= counts->count || counts->entries == nullptr) {
    set_error(kLebOutOfRange, error);
    return nullptr;
  }
  return &counts->entries[leb];
}

bool vf_nbm::has_selected_leb_erase_count(vlx_error* error) {
  return selected_entry(error) != nullptr;
}

uint32_t vf_nbm::selected_leb_erase_count(vlx_error* error) {
  // A count of 0 is also the answer when there is no entry; has_selected_leb_erase_count makes the
  // same lookup and tells the two apart.
  const vlx_quillon_leb_erase_count_entry* e = selected_entry(error);
  return e ? e->erase_count : 0;
}

bool vf_nbm::has_selected_leb_bad(vlx_error* error) { return selected_entry(error) != nullptr; }

uint8_t vf_nbm::selected_leb_bad(vlx_error* error) {
  const vlx_quillon_leb_erase_count_entry* e = selected_entry(error);
  return e ? e->bad : 0;
}

// On failure *state is left as it was, so the caller must test the result before trusting the
// value.
bool vf_nbm::module_state(uint32_t* state, vlx_error* error) {
  vlx_quillon_state_info_t* r = get_device_state_info(error);
  if (r == nullptr) return false;
  *state = nbm_state_from_sdk(sdk_field<uint32_t>(r, VLX_DEVICE_STATE_WORD));
  return true;
}

// The two numberings differ and must not be mixed: SDK state 2 becomes 4 (busy), while SDK state 4
// becomes 2 (attached). An unknown value such as 9 is reported as 6, failed.
uint32_t nbm_state_from_sdk(uint32_t sdk_state) {
  switch (sdk_state) {
    case 0: return 0;  // detached
    case 1: return 1;  // attaching
    case 2:
    case 3: return 4;  // busy
    case 4: return 2;  // attached
    case 5:
    case 6: return 3;  // detaching
    case 7: return 7;  // shut down
    case 8: return 5;  // minimal mode
    default: return 6; // failed
  }
}

// ------------------------------------------------------------ VSU

vf_vsu* vf_vsu::create(const vf_init& init, vlx_error* error) {
  vf_vsu* vsu = make_object<vf_vsu>(error, init);
  if (vsu != nullptr) set_error(0, error);
  return vsu;
}

// Yields at most one VSU per module, and only while the module is attached. The first call, with
// an empty cursor, creates it and returns 1; the next call finds it in the cursor, empties the
// cursor and returns 0.
uint8_t vf_vsu::iterate(vf_nbm* module, void** cursor, bool release, vlx_error* error) {
  vf_vsu* held = nullptr;
  if (*cursor != nullptr) {
    held = from_opaque<vf_vsu>(*cursor, error);  // another kind counts as empty
  }
  uint32_t state = 0;
  // The 2 is the translated state for attached, not the SDK's own 2, which is busy. The null error
  // keeps this probe out of the caller's record, and a failed query counts as no VSU.
  if (held == nullptr && module->module_state(&state, nullptr) && state == 2) {
    // The cursor has to hold the pointer from opaque(), since from_opaque turns it back on the
    // next call.
    vf_vsu* vsu = create(module->get_initializer(), error);
    *cursor = vsu ? vsu->opaque() : nullptr;
    return vsu ? 1 : 0;
  }
  // Without release the VSU stays alive though the cursor is emptied, so the caller must have kept
  // its own pointer to destroy it.
  if (release && held != nullptr) delete held;
  *cursor = nullptr;
  return 0;
}

vf_vsu* vf_vsu::create_by_copy(vf_vsu* vsu, vlx_error* error) {
  return create(vsu->get_initializer(), error);
}

// A VSU is identified by its module's product serial, so two VSU objects over the same module
// compare as 0. Null or unreadable arguments give 1, as in the other comparisons.
int vf_vsu::compare(vf_vsu* a, vf_vsu* b) {
  if (a == nullptr || b == nullptr) return 1;
  vlx_quillon_product_info* ra = a->get_product_info(nullptr, true);
  vlx_quillon_product_info* rb = b->get_product_info(nullptr, true);
  if (ra == nullptr || rb == nullptr) return 1;
  return order(sdk_field<uint64_t>(ra, VLX_PRODUCT_INFO_SERIAL),
               sdk_field<uint64_t>(rb, VLX_PRODUCT_INFO_SERIAL));
}

}  // namespace vlx
