/*
 * Fills a card's fields from driver requests, one group of fields at a time. load_group runs the
 * chosen loader inside load_while_open, because the loaders take their descriptor from the module
 * handle that the adapter owns. A loader sends its request, passes the outcome to record, and then
 * stores just the values the answer marks as present; a field that isn't stored stays absent
 * rather than zero. The link loader also depends on the identity data, since the number of
 * expected modules scales its bandwidth limits.
 */
#include "mzl/handles/adapter_handle.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/helper_functions.h"
#include "mzl/handles/info_records.h"

namespace mzl {
namespace {

enum : uint32_t {
  ID_BOARD_KIND = 5,
  ID_BUS_AMPS = 7,
  ID_BUS_MIN_VOLTS = 8,
  ID_BUS_PEAK_AMPS = 9,
  ID_BUS_PEAK_VOLTS = 10,
  ID_BUS_PEAK_WATTS = 11,
  ID_BUS_VOLTS = 12,
  ID_BUS_WATTS = 13,
  ID_EXTERNAL_POWER_CONNECTED = 50,
  ID_EXTERNAL_POWER_OVERRIDE = 51,
  ID_NUM_EXPECTED_NBM = 239,
  ID_PCIE_BANDWIDTH_COMPATIBILITY = 280,
  ID_PCIE_BANDWIDTH_MBPS = 281,
  ID_PCIE_LINK_LANES = 282,
  ID_PCIE_LINK_SPEED_GTPS = 283,
  ID_PCIE_SLOT_POWER_WATTS = 284,
  ID_POWER_LIMIT_WATTS = 290,
  ID_POWER_MONITOR_ENABLED = 291,
  ID_REQUIRED_PCIE_BANDWIDTH_MBPS = 318,
  ID_SERIAL_NUMBER = 331,
};

// The answer's data area begins with the driver's 8-byte record header.
constexpr size_t kInfoAreaOffset = 8;

// What one lane of each link generation carries, per module the card
// expects: the minimum below which the link is not enough at all, and the
// requirement when the card names none.
const float kLaneMinimumMbps = helper_functions::pcie_bandwidth_mb(0, 1);
// Four lanes of the lowest generation for each expected module. With two modules and no figure
// from the card, load_pcie_link asks for twice this value.
const float kLinkRequiredMbps = helper_functions::pcie_bandwidth_mb(0, 4);

uint8_t byte_at(const void *rec, size_t off) { return static_cast<const uint8_t *>(rec)[off]; }
// Copies the bytes instead of casting the pointer, so an odd offset or a differently typed record
// is no problem. The value is in host byte order, and both bytes must lie inside the record.
uint16_t half_at(const void *rec, size_t off) {
  uint16_t v;
  std::memcpy(&v, static_cast<const uint8_t *>(rec) + off, sizeof v);
  return v;
}
uint32_t word_at(const void *rec, size_t off) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t *>(rec) + off, sizeof v);
  return v;
}

}  // namespace

// A request's result for `group`: 25 when the driver has no handler for it,
// as for the module's own groups.
vlx_error_code_t adapter_handle::record(uint16_t group, bool ok, vlx_error_t *err) {
  // errno is read here, so record has to follow the request directly; a library call in between
  // could overwrite it. It counts only when ok is false.
  if (!ok && errno == ENOTTY) return set_group_result(group, MZL_ERR_OPERATION_NOT_SUPPORTED, err);
  return set_group_result(group, ok, err);
}

// Walks the record area and lets the decoders store into h; with an empty skip set no field is
// held back. Unknown record types are passed over, and the result is 0 even when nothing was
// found.
vlx_error_code_t mzl_adapter_identity_records(handle_base *h, const uint8_t *area) {
  const skip_set none;
  info_cursor_t c;
  for (const uint8_t *r = tlv_first_record(area, &c); r; r = tlv_next_record(&c)) {
    switch (tlv_record_type(r)) {
      case INFO_RECORD_PRODUCT: decode_product_record(h, &c, none); break;
      case INFO_RECORD_BOARD: decode_board_record(h, &c, none); break;
      default: break;
    }
    // No record names the count itself; it follows from the board kind as
    // soon as a record gave that.
    uint64_t kind = 0;
    uint16_t count = 0;
    // Tried after each record, so the order of the records doesn't matter. A board kind the helper
    // doesn't know leaves the count unset.
    if (h->get_uint64_value(ID_BOARD_KIND, &kind) && helper_functions::modules_per_board(uint32_t(kind), &count))
      h->store_uint16_value(ID_NUM_EXPECTED_NBM, count);
  }
  return 0;
}

uint64_t adapter_handle::get_handle_type() const { return MZL_HANDLE_ADAPTER; }

vlx_error_code_t adapter_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_adapter_convert_id_to_group(id, group, err);
}

vlx_error_code_t adapter_handle::open(vlx_error_t *err) { return nbm_->open(err); }
vlx_error_code_t adapter_handle::close(vlx_error_t *err) { return nbm_->close(err); }
bool adapter_handle::is_handle_open(vlx_error_t *err) { return nbm_->is_handle_open(err); }
// Gives -1 while the module has no open device, so it is meaningful only between open and close.
int adapter_handle::fd() const { return nbm_->device() ? nbm_->device()->fd : -1; }

// Builds an adapter around its own copy of the caller's module handle. *out is written only on
// success; on earlier returns the unique_ptr frees the half-built object.
vlx_error_code_t adapter_handle::create(handle_base *nbm, adapter_handle **out, vlx_error_t *err) {
  nbm_handle *module = nbm ? nbm_handle::from_handle_base(nbm) : nullptr;
  if (!module) return set_error(MZL_ERR_INVALID_HANDLE, err);
  // Opening and closing the module at once is a trial: a module that can't be opened fails here,
  // before anything is allocated.
  if (vlx_error_code_t r = module->open(err)) return r;
  module->close(nullptr);
  std::unique_ptr<adapter_handle> h(new (std::nothrow) adapter_handle());
  if (!h) return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  nbm_handle *copy = nullptr;
  if (vlx_error_code_t r = nbm_handle::create_by_copy(module, &copy, err)) return r;
  h->nbm_.reset(copy);
  *out = h.release();
  return 0;
}

// Group numbers without a loader return 0 and send no request.
vlx_error_code_t adapter_handle::load_group(uint16_t group, vlx_error_t *err) {
  return load_while_open(err, [&]() -> vlx_error_code_t {
    switch (group) {
      case 1: return load_power(err);
      case 2: return load_pcie_errors(err);
      case 3: return load_bus_sensors(err);
      case 4: return load_identity(err);
      case 5: return load_smp_versions(err);
      case 6: return load_pcie_link(err);
      default: return 0;
    }
  });
}

vlx_error_code_t adapter_handle::load_power(vlx_error_t *err) {
  vortel_device_info_arg rec{};
  const bool ok = uvxc_get_device_info(fd(), &rec) == 0;
  vlx_error_code_t r = record(1, ok, err);
  // Byte 584 says whether the card reports its power options at all.
  if (!ok || !byte_at(&rec, 584)) return r;
  store_uint8_value(ID_EXTERNAL_POWER_CONNECTED, byte_at(&rec, 586) != 0);
  // The monitor counts as enabled only when both bytes are set; either one alone stores 0.
  store_uint8_value(ID_POWER_MONITOR_ENABLED, byte_at(&rec, 587) != 0 && byte_at(&rec, 592) != 0);
  // The limit comes in milliwatts, so 250000 is stored as 250.0. A zero means no limit was given,
  // and the field stays absent.
  if (const uint32_t mw = word_at(&rec, 588)) store_float_value(ID_POWER_LIMIT_WATTS, float(mw) / 1000.0f);
  store_uint8_value(ID_EXTERNAL_POWER_OVERRIDE, byte_at(&rec, 585) != 0);
  return r;
}

vlx_error_code_t adapter_handle::load_pcie_errors(vlx_error_t *err) {
  vortel_pcie_link_arg rec{};
  const bool ok = uvxc_get_pcie_link_info(fd(), &rec) == 0;
  vlx_error_code_t r = record(2, ok, err);
  // The card's own link is that of the port above it; byte 40 says one was
  // found, and its device-status error bits are at 32.
  if (!ok || !byte_at(&rec, 40)) return r;
  const uint32_t w = word_at(&rec, 32);
  store_pcie_error_flags(w);
  return r;
}

vlx_error_code_t adapter_handle::load_bus_sensors(vlx_error_t *err) {
  vortel_sensors_arg rec{};
  const bool ok = uvxc_get_sensors(fd(), &rec) == 0;
  vlx_error_code_t r = record(3, ok, err);
  if (!ok) return r;
  // Milli-units; a reading of 0 was not taken.
  auto store = [this](uint32_t id, double raw, double scale) {
    // For example, a raw 12000 with scale 1 is stored as 12.0.
    if (raw != 0) store_float_value(id, float(raw / 1000.0 / scale));
  };
  store(ID_BUS_VOLTS, half_at(&rec, 18), 1);
  store(ID_BUS_PEAK_VOLTS, half_at(&rec, 36), 1);
  store(ID_BUS_MIN_VOLTS, half_at(&rec, 38), 1);
  // Read as signed, so a negative reading stays negative instead of becoming a huge positive one.
  store(ID_BUS_WATTS, int32_t(word_at(&rec, 32)), 1);
  store(ID_BUS_PEAK_WATTS, half_at(&rec, 40), 1);
  store(ID_BUS_AMPS, half_at(&rec, 42), 1);
  // The peak current is kept in twentieths of a milliampere.
  store(ID_BUS_PEAK_AMPS, int32_t(word_at(&rec, 24)), 20);
  return r;
}

vlx_error_code_t adapter_handle::load_identity(vlx_error_t *err) {
  vortel_serials_arg serials{};
  // Without the identity texts there is no key to look up, so the group fails before any record is
  // asked for.
  if (uvxc_get_serial_numbers(fd(), &serials) != 0) return record(4, false, err);
  std::unique_ptr<vortel_midprom_arg> query(new (std::nothrow) vortel_midprom_arg());
  if (!query) return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  static_assert(sizeof query->data >= kInfoAreaOffset + TLV_AREA_BYTES, "the answer holds a whole record area");
  // The card's record is keyed by the second identity text; when it gives
  // no serial number, the fourth's record is read as well.
  std::memcpy(query->key, serials.text[1], sizeof query->key);
  query->op = VORTEL_MIDPROM_READ;
  bool ok = uvxc_midprom_query(fd(), query.get()) == 0;
  vlx_error_code_t r = record(4, ok, err);
  if (ok) mzl_adapter_identity_records(this, query->data + kInfoAreaOffset);
  // The second lookup also runs when the first request failed, not just when its record lacked a
  // serial number.
  if (!ok || !has_string_value(ID_SERIAL_NUMBER)) {
    // Wipes the first answer so that none of its bytes can be taken for part of the second one.
    std::memset(query.get(), 0, sizeof *query);
    std::memcpy(query->key, serials.text[3], sizeof query->key);
    query->op = VORTEL_MIDPROM_READ;
    ok = uvxc_midprom_query(fd(), query.get()) == 0;
    // The second outcome replaces the first as the group's result. Fields already decoded from the
    // first record stay stored.
    r = record(4, ok, err);
    if (ok) mzl_adapter_identity_records(this, query->data + kInfoAreaOffset);
  }
  return r;
}

vlx_error_code_t adapter_handle::load_smp_versions(vlx_error_t *err) {
  vortel_rated_limits_arg rec{};
  const bool ok = uvxc_get_rated_limits(fd(), &rec) == 0;
  vlx_error_code_t r = record(5, ok, err);
  // Byte 1 tells whether the versions are present; if it is 0, the request's result is returned
  // and no version is stored.
  if (!ok || !byte_at(&rec, 1)) return r;
  auto store = [&](size_t at, uint32_t major, uint32_t minor, uint32_t micro, uint32_t nano, uint32_t text) {
    // Nano, micro, minor and major from byte `at` up.
    const uint8_t n = byte_at(&rec, at), mi = byte_at(&rec, at + 1), mn = byte_at(&rec, at + 2),
                  mj = byte_at(&rec, at + 3);
    store_uint8_value(major, mj);
    store_uint8_value(minor, mn);
    store_uint8_value(micro, mi);
    store_uint8_value(nano, n);
    const std::string t = std::to_string(mj) + "." + std::to_string(mn) + "." + std::to_string(mi) + "." +
                          std::to_string(n);
    store_string_value(text, t.c_str(), 16);
  };
  store(10, ID_SMP_APP_MAJOR_VER, ID_SMP_APP_MINOR_VER, ID_SMP_APP_MICRO_VER, ID_SMP_APP_NANO_VER, ID_SMP_APP_VERSION);
  store(14, ID_SMP_BOOT_MAJOR_VER, ID_SMP_BOOT_MINOR_VER, ID_SMP_BOOT_MICRO_VER, ID_SMP_BOOT_NANO_VER,
        ID_SMP_BOOT_VERSION);
  return r;
}

vlx_error_code_t adapter_handle::load_pcie_link(vlx_error_t *err) {
  vortel_pcie_details_arg rec{};
  const bool ok = uvxc_get_pcie_link_details(fd(), &rec) == 0;
  vlx_error_code_t r = record(6, ok, err);
  if (!ok) return r;
  // The slot's link: the port above the card, found when byte 48 is set.
  const bool port = byte_at(&rec, 48) != 0;
  uint32_t gen = 0;
  if (port && helper_functions::pcie_gen_index(word_at(&rec, 92), &gen)) store_uint64_value(ID_PCIE_LINK_SPEED_GTPS, gen);
  else gen = 0;
  const uint8_t lanes = byte_at(&rec, 96);
  if (port) store_uint8_value(ID_PCIE_LINK_LANES, lanes);

  uint16_t expected = 1;
  // The count belongs to the identity group, so it is requested here if needed. Passing nullptr
  // keeps a failure there out of the caller's err; one module is assumed instead.
  if (load_required_field(ID_NUM_EXPECTED_NBM, nullptr) != 0 || !get_uint16_value(ID_NUM_EXPECTED_NBM, &expected))
    expected = 1;
  float required = float(expected) * kLinkRequiredMbps;
  uint32_t card_required = 0;
  // A figure from the card replaces the computed requirement outright and isn't multiplied by the
  // module count.
  if (load_required_field(ID_REQUIRED_PCIE_BANDWIDTH_MBPS, nullptr) == 0 &&
      get_uint32_value(ID_REQUIRED_PCIE_BANDWIDTH_MBPS, &card_required))
    required = float(card_required);
  if (!port) return r;
  const float bandwidth = helper_functions::pcie_bandwidth_mb(gen, lanes);
  // A bandwidth of 0 means there is no usable link figure, so neither the bandwidth nor a verdict
  // on it is stored.
  if (bandwidth > 0) {
    store_float_value(ID_PCIE_BANDWIDTH_MBPS, bandwidth);
    // The lower bound grows with the module count: two expected modules need at least two times
    // the one-lane minimum.
    store_uint64_value(ID_PCIE_BANDWIDTH_COMPATIBILITY,
                       uint64_t(helper_functions::compare_range(bandwidth, float(expected) * kLaneMinimumMbps, required)));
  }
  if (const uint32_t mw = word_at(&rec, 100))
    store_float_value(ID_PCIE_SLOT_POWER_WATTS, float(helper_functions::milli_to_unit(mw)));
  return r;
}

}  // namespace mzl
