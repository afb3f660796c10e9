// The flash-module handle's group dispatch and its identity and version
// loaders: interface version, beacon, device names, information and paths,
// driver and firmware versions with the barrier, NAND identity, time
// stamps, PCI information, the board processor's versions and the library's
// own version.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "mzl/handles/helper_functions.h"
#include "mzl/handles/info_records.h"
#include "mzl/handles/nbm_handle.h"
#include "vlx/nor.h"
#include "vortel_build.h"


namespace mzl {
namespace {

// Fills a flash module's identity and version attributes, one group at a time. load_group maps a
// group number to its loader; a typical loader sends one driver request, records the outcome with
// record_request and then stores the answer's fields under the ids below. Values the device does
// not report are left unstored rather than given a made-up value. Groups can build on each other,
// as the paths do on the device name. The option ROM loader differs in reading registers and flash
// directly, and the library version needs no device access at all.
enum : uint32_t {
  ID_BEACON_STATE = 4,
  ID_CTRL_DEV_PATH = 18,
  ID_DEVICE_LABEL = 25,
  ID_DEVICE_NAME = 28,
  ID_DEVICE_PATH = 29,
  ID_DRIVER_BARRIER_BUILD_VER = 30,
  ID_DRIVER_BARRIER_MAJOR_VER = 31,
  ID_DRIVER_BARRIER_MICRO_VER = 32,
  ID_DRIVER_BARRIER_MINOR_VER = 33,
  ID_DRIVER_BARRIER_VERSION = 34,
  ID_DRIVER_BUILD_VER = 35,
  ID_DRIVER_MAJOR_VER = 37,
  ID_DRIVER_MICRO_VER = 38,
  ID_DRIVER_MINOR_VER = 39,
  ID_DRIVER_VERSION = 40,
  ID_DRIVER_VERSION_DETAIL = 41,
  ID_FIRST_USE_TS = 59,
  ID_FPGA_UNACTIVATED_MAJOR_VER = 63,
  ID_FPGA_UNACTIVATED_MICRO_VER = 64,
  ID_FPGA_UNACTIVATED_MINOR_VER = 65,
  ID_FPGA_UNACTIVATED_REVISION = 66,
  ID_FPGA_UNACTIVATED_VERSION = 67,
  ID_FW_BARRIER_MAJOR_VER = 69,
  ID_FW_BARRIER_MICRO_VER = 70,
  ID_FW_BARRIER_MINOR_VER = 71,
  ID_FW_BARRIER_REVISION = 72,
  ID_FW_CURRENT_MAJOR_VER = 73,
  ID_FW_CURRENT_MICRO_VER = 74,
  ID_FW_CURRENT_MINOR_VER = 75,
  ID_FW_CURRENT_RELEASE_STATUS = 76,
  ID_FW_CURRENT_REVISION = 77,
  ID_FW_CURRENT_VERSION = 78,
  ID_FW_MAX_MAJOR_VER = 79,
  ID_FW_MAX_MICRO_VER = 80,
  ID_FW_MAX_MINOR_VER = 81,
  ID_FW_MIN_MAJOR_VER = 82,
  ID_FW_MIN_MICRO_VER = 83,
  ID_FW_MIN_MINOR_VER = 84,
  ID_FW_MIN_REVISION = 85,
  ID_FW_UNACTIVATED_MAJOR_VER = 87,
  ID_FW_UNACTIVATED_MICRO_VER = 88,
  ID_FW_UNACTIVATED_MINOR_VER = 89,
  ID_FW_UNACTIVATED_REVISION = 90,
  ID_FW_UNACTIVATED_VERSION = 91,
  ID_HARDWARE_GENERATION = 120,
  ID_IOCTL_API_COMPATIBLE = 128,
  ID_IOCTL_API_VERSION_MAJOR = 129,
  ID_IOCTL_API_VERSION_MINOR = 130,
  ID_NBM_CAPABILITIES = 135,
  ID_LEB_MAP_PRESENT = 216,
  ID_LOCATION_IN_ADAPTER = 225,
  ID_NAND_DEVICE_ID = 232,
  ID_NAND_MFR = 233,
  ID_OPTROM_BASE_ADDR = 246,
  ID_OPTROM_BASE_SUPPORTED = 247,
  ID_OPTROM_CURRENT_MAJOR_VER = 248,
  ID_OPTROM_CURRENT_MICRO_VER = 249,
  ID_OPTROM_CURRENT_MINOR_VER = 250,
  ID_OPTROM_CURRENT_REVISION = 251,
  ID_OPTROM_CURRENT_VERSION = 252,
  ID_OPTROM_ENABLED = 253,
  ID_ORIGIN_TS = 254,
  ID_PCI_ADDR = 270,
  ID_PCI_BUS = 271,
  ID_PCI_DEVICE = 272,
  ID_PCI_DEVICE_ID = 273,
  ID_PCI_DOMAIN = 274,
  ID_PCI_FUNCTION = 275,
  ID_PCI_SLOT_NUM = 276,
  ID_PCI_SUBSYS_DEVICE_ID = 277,
  ID_PCI_SUBSYS_VENDOR_ID = 278,
  ID_PCI_VENDOR_ID = 279,
  ID_PERSISTENT_UID = 285,
  ID_PORT_IN_ADAPTER = 289,
  ID_POWERLOSS_PROTECT_AVAIL = 294,
  ID_POWERLOSS_PROTECT_ENABLED = 295,
  ID_SERIAL_NUMBER = 331,
  ID_UPGRADE_IN_PROGRESS = 379,
  ID_VIRTUAL_CONTROLLER_ACTIVE_COUNT = 392,
  ID_VIRTUAL_CONTROLLER_NUMBER = 394,
};

// The first firmware revision that needs no barrier: 17349 gets the barrier fields, 17350 does
// not.
constexpr uint32_t kBarrierRevision = 17350;
// The answer's data area begins with the driver's 8-byte record header
// (bytes in use and reserved); the records follow it.
constexpr size_t kInfoAreaOffset = 8;

// A text field of the driver's record, read no further than the field.
std::string field_text(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

// Copies the bytes instead of casting the pointer, so alignment and aliasing rules do not matter.
// Nothing checks the offset: the caller must keep off + 4 within the record.
uint32_t word_at(const void *rec, size_t off) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t *>(rec) + off, sizeof v);
  return v;
}

// The signed twin of word_at, for fields in which a negative number has a meaning.
int32_t sword_at(const void *rec, size_t off) {
  int32_t v;
  std::memcpy(&v, static_cast<const uint8_t *>(rec) + off, sizeof v);
  return v;
}

// A device name the driver reported is used in a path only when it is one
// plain path component.
bool safe_device_name(const std::string &name) {
  // Two dots in a row are refused anywhere, so a..b fails as well as .. itself, while a single dot
  // inside a name, as in a.b, passes.
  if (name.empty() || name == "." || name.find("..") != std::string::npos) return false;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, fall
  // below 0x20 and be refused as control characters.
  for (unsigned char c : name)
    if (c == '/' || c == ' ' || c < 0x20 || c == 0x7F) return false;
  return true;
}

std::string version_text(uint32_t a, uint32_t b, uint32_t c) {
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

}  // namespace

// Records a driver request's outcome for the group. It reads errno, so a loader has to call it
// straight after the request, before another library call can change the value.
vlx_error_code_t nbm_handle::record_request(uint16_t group, bool ok, vlx_error_t *err) {
  // ENOTTY is how the system says that a driver does not know a request. It is recorded as an
  // unsupported operation, apart from requests that were known but failed.
  if (!ok && errno == ENOTTY) return set_group_result(group, MZL_ERR_OPERATION_NOT_SUPPORTED, err);
  return set_group_result(group, ok, err);
}

// Picks the loader of a group. The loaders take their descriptor from fd(), so the whole switch
// runs inside load_while_open.
vlx_error_code_t nbm_handle::load_group(uint16_t group, vlx_error_t *err) {
  return load_while_open(err, [&]() -> vlx_error_code_t {
    switch (group) {
      case 1: return load_interface_version(err);
      case 2: return load_selected_leb_bad(err);
      case 3: return load_beacon(err);
      case 4: return load_prealloc(err);
      case 5: return load_data_device(err);
      case 6: return load_sysmon_alert(err);
      case 7: return load_device_names(err);
      case 8: return load_device_info(err);
      case 9: return load_device_paths(err);
      case 10: return load_driver_version(err);
      case 11: return load_pcie_errors(err);
      case 12: return load_selected_leb_erase_count(err);
      case 13: return load_current_errors(err);
      case 14: return load_firmware_version(err);
      case 15: return load_geometry(err);
      case 16: return load_factory_size(err);
      case 17: return load_groomer(err);
      case 18: return load_sensors(err);
      case 19: return load_reserve(err);
      case 20: return load_current_info(err);
      case 21: return load_leb_mapping(err);
      case 23: return load_lifetime_ext(err);
      case 24: return load_selected_leb_retired(err);
      case 25: return load_nand_id(err);
      case 26: return load_info_records(err);
      case 27: return load_timestamps(err);
      case 28: return load_optrom(err);
      // These five groups share one loader, which is told by number which of them to fill.
      case 29: case 32: case 36: case 39: case 40: return load_setpoints(group, err);
      case 30: return load_pci_info(err);
      case 31: return load_smp_versions(err);
      case 33: return load_state(err);
      case 34: return load_pcie_link(err);
      case 35: return load_format_features(err);
      case 37: return load_unactivated_versions(err);
      case 38: return load_usage(err);
      case 41: return load_library_version(err);
      case 42: return load_format_params(err);
      case 43: return load_current_warnings(err);
      case 44: return load_write_regulation(err);
      case 45: return load_write_throttling(err);
      // A number without a loader, such as 0 or 22, succeeds and stores nothing.
      default: return 0;
    }
  });
}

// Being incompatible is not an error: the call succeeds with the flag at 0 and still stores the
// driver's version numbers. Only a failed check, with e set, returns an error, and then the flag
// is 0 and no version is stored.
vlx_error_code_t nbm_handle::load_interface_version(vlx_error_t *err) {
  vortel_driver_info_arg info{};
  int e = 0;
  const int compatible = uvxc_check_version(fd(), &e, &info);
  vlx_error_code_t r = 0;
  if (e == 0) {
    store_uint8_value(ID_IOCTL_API_COMPATIBLE, uint8_t(compatible == 1));
    store_uint32_value(ID_IOCTL_API_VERSION_MAJOR, word_at(&info, 4));
    store_uint32_value(ID_IOCTL_API_VERSION_MINOR, word_at(&info, 8));
  } else {
    store_uint8_value(ID_IOCTL_API_COMPATIBLE, 0);
    r = translate_result(e, err);
  }
  // The group counts as loaded either way; only the caller sees the error.
  mark_group_loaded(1, true);
  return r;
}

vlx_error_code_t nbm_handle::load_beacon(vlx_error_t *err) {
  uint8_t on = 0;
  const bool ok = uvxc_beacon_get(fd(), &on) == 0;
  // The outcome is recorded before the value is stored, so errno is still that of the request.
  vlx_error_code_t r = record_request(3, ok, err);
  if (ok) store_uint8_value(ID_BEACON_STATE, on);
  return r;
}

vlx_error_code_t nbm_handle::load_device_names(vlx_error_t *err) {
  vortel_device_info_arg rec{};
  const bool ok = uvxc_get_device_info(fd(), &rec) == 0;
  vlx_error_code_t r = record_request(7, ok, err);
  if (!ok) return r;
  // An empty name is not stored, which load_device_paths later notices as a missing value.
  // field_text stops at the end of the array because a name that fills it has no terminating zero.
  if (rec.device_name[0]) store_string_value(ID_DEVICE_NAME, field_text(rec.device_name, sizeof rec.device_name).c_str(), 100);
  if (rec.device_label[0])
    store_string_value(ID_DEVICE_LABEL, field_text(rec.device_label, sizeof rec.device_label).c_str(), 255);
  return r;
}

// Sends the same request as load_device_names but fills another group, so each of the two can be
// loaded without the other.
vlx_error_code_t nbm_handle::load_device_info(vlx_error_t *err) {
  vortel_device_info_arg rec{};
  const bool ok = uvxc_get_device_info(fd(), &rec) == 0;
  vlx_error_code_t r = record_request(8, ok, err);
  if (!ok) return r;
  const int32_t port = sword_at(&rec, 572);
  // A negative port number becomes 0 before the narrowing; -1 converted directly would turn into
  // 65535.
  const uint16_t port16 = port < 0 ? 0 : uint16_t(port);
  store_uint16_value(ID_PORT_IN_ADAPTER, port16);
  std::string location;
  // The location is stored only when location_text can build one from the adapter word and the
  // port.
  if (helper_functions::location_text(word_at(&rec, 568), port16, &location))
    store_string_value(ID_LOCATION_IN_ADAPTER, location.c_str(), 50);
  const std::string serial = field_text(rec.serial_number, sizeof rec.serial_number);
  store_string_value(ID_SERIAL_NUMBER, serial.c_str(), 129);
  // The persistent uid is the serial number under a second id, so the two cannot differ.
  store_string_value(ID_PERSISTENT_UID, serial.c_str(), 129);
  // The remaining values are single bytes picked by their offset in the record, so a change to the
  // record's layout has to be followed here.
  const uint8_t *b = reinterpret_cast<const uint8_t *>(&rec);
  store_uint8_value(ID_POWERLOSS_PROTECT_AVAIL, b[888]);
  store_uint8_value(ID_POWERLOSS_PROTECT_ENABLED, b[889]);
  store_uint16_value(ID_HARDWARE_GENERATION, b[295]);
  store_uint16_value(ID_VIRTUAL_CONTROLLER_NUMBER, b[897]);
  store_uint8_value(ID_VIRTUAL_CONTROLLER_ACTIVE_COUNT, b[898]);
  store_uint64_value(ID_NBM_CAPABILITIES, b[896] ? 1 : 0);
  return r;
}

// Builds the paths from the name that another group loads, so a failure to get the name becomes
// this group's result too.
vlx_error_code_t nbm_handle::load_device_paths(vlx_error_t *err) {
  vlx_error_code_t r = load_required_field(ID_DEVICE_NAME, err);
  const char *name = nullptr;
  // A load can succeed without yielding a name, since load_device_names skips an empty one.
  // Without this test a null pointer would go on into the string conversions below.
  if (r == 0 && !get_string_value(ID_DEVICE_NAME, &name)) r = set_error(MZL_ERR_INTERNAL, err);
  if (r != 0) return set_group_result(9, r, err);
  if (!safe_device_name(name)) return set_group_result(9, MZL_ERR_IO, err);
  const std::string path = std::string(uvxc_dev_root()) + "/" + name;
  // Both paths are the same text: with the root /dev and a device called abc0, each is /dev/abc0.
  store_string_value(ID_DEVICE_PATH, path.c_str(), 1024);
  store_string_value(ID_CTRL_DEV_PATH, path.c_str(), 255);
  // The explicit type selects the error-code form of the result. A bool 0 would mean failure, as
  // it does when record_request passes ok.
  return set_group_result(9, vlx_error_code_t(0), err);
}

vlx_error_code_t nbm_handle::load_driver_version(vlx_error_t *err) {
  vortel_driver_info_arg rec{};
  const bool ok = uvxc_get_driver_info(fd(), &rec) == 0;
  vlx_error_code_t r = record_request(10, ok, err);
  if (!ok) return r;
  char text[64];
  // Three 32-bit numbers and two dots take at most 32 characters, so the buffer cannot overflow.
  // The build number is left out of the text and stored by itself.
  std::snprintf(text, sizeof text, "%u.%u.%u", rec.major, rec.minor, rec.micro);
  store_string_value(ID_DRIVER_VERSION, text, 32);
  store_uint32_value(ID_DRIVER_MAJOR_VER, rec.major);
  store_uint32_value(ID_DRIVER_MINOR_VER, rec.minor);
  store_uint32_value(ID_DRIVER_MICRO_VER, rec.micro);
  store_uint32_value(ID_DRIVER_BUILD_VER, rec.build);
  store_uint8_value(ID_LEB_MAP_PRESENT, rec.leb_map_present ? 1 : 0);
  store_uint8_value(ID_UPGRADE_IN_PROGRESS, rec.upgrade_in_progress);
  return r;
}

vlx_error_code_t nbm_handle::load_firmware_version(vlx_error_t *err) {
  vortel_firmware_version_arg rec{};
  const bool ok = uvxc_get_firmware_version(fd(), &rec) == 0;
  vlx_error_code_t r = record_request(14, ok, err);
  if (!ok) return r;
  // A version is packed into one word with ten bits for each part, major highest. For example
  // 0x700C02 splits into 7, 3 and 2, and its text is 7.3.2.
  auto major = [](uint32_t w) { return (w >> 20) & 0x3FF; };
  auto minor = [](uint32_t w) { return (w >> 10) & 0x3FF; };
  auto micro = [](uint32_t w) { return w & 0x3FF; };
  const uint32_t cur = rec.current_version;
  store_uint32_value(ID_FW_CURRENT_MAJOR_VER, major(cur));
  store_uint32_value(ID_FW_CURRENT_MINOR_VER, minor(cur));
  store_uint32_value(ID_FW_CURRENT_MICRO_VER, micro(cur));
  store_string_value(ID_FW_CURRENT_VERSION, version_text(major(cur), minor(cur), micro(cur)).c_str(), 16);
  store_uint32_value(ID_FW_CURRENT_REVISION, rec.current_revision);
  // The top two bits of the revision word are the release status, and the word stored above as the
  // revision still includes them.
  store_uint64_value(ID_FW_CURRENT_RELEASE_STATUS, rec.current_revision >> 30);
  store_uint32_value(ID_FW_MIN_MAJOR_VER, major(rec.min_version));
  store_uint32_value(ID_FW_MIN_MINOR_VER, minor(rec.min_version));
  store_uint32_value(ID_FW_MIN_MICRO_VER, micro(rec.min_version));
  store_uint32_value(ID_FW_MIN_REVISION, rec.min_revision);
  store_uint32_value(ID_FW_MAX_MAJOR_VER, major(rec.max_version));
  store_uint32_value(ID_FW_MAX_MINOR_VER, minor(rec.max_version));
  store_uint32_value(ID_FW_MAX_MICRO_VER, micro(rec.max_version));

  // Firmware older than the barrier release must pass through it first;
  // only the revision (its low 30 bits) decides.
  if ((rec.current_revision & 0x3FFFFFFFu) < kBarrierRevision) {
    store_uint32_value(ID_FW_BARRIER_MAJOR_VER, 1);
    store_uint32_value(ID_FW_BARRIER_MINOR_VER, 2);
    store_uint32_value(ID_FW_BARRIER_MICRO_VER, 2);
    store_uint32_value(ID_FW_BARRIER_REVISION, kBarrierRevision);
    store_uint32_value(ID_DRIVER_BARRIER_MAJOR_VER, 1);
    store_uint32_value(ID_DRIVER_BARRIER_MINOR_VER, 2);
    store_uint32_value(ID_DRIVER_BARRIER_MICRO_VER, 4);
    store_uint32_value(ID_DRIVER_BARRIER_BUILD_VER, 0);
    store_string_value(ID_DRIVER_BARRIER_VERSION, "1.2.4.0", 16);
  }
  return r;
}

vlx_error_code_t nbm_handle::load_nand_id(vlx_error_t *err) {
  vortel_nand_id_arg rec{};
  const bool ok = uvxc_get_nand_id(fd(), &rec) == 0;
  vlx_error_code_t r = record_request(25, ok, err);
  if (!ok) return r;
  store_uint16_value(ID_NAND_DEVICE_ID, rec.device_code);
  static const struct {
    uint32_t jedec;
    uint64_t maker;
  } makers[] = {{0x2C, 0}, {0xEC, 1}, {0xAD, 2}, {0x98, 3}, {0x89, 4}, {0x45, 5}};
  // Turns the chip's maker code into the library's own numbering, for instance 0x98 into 3. A code
  // that is not in the table leaves the attribute unstored, so an unknown maker is not mistaken
  // for entry 0.
  for (const auto &m : makers)
    if (rec.maker == m.jedec) store_uint64_value(ID_NAND_MFR, m.maker);
  return r;
}

// Looks for the module's information records under one serial-number slot and, if they are not
// there, under a second. The keys come from the driver, so the serial numbers have to be fetched
// first.
vlx_error_code_t nbm_handle::load_info_records(vlx_error_t *err) {
  vortel_serials_arg serials{};
  if (uvxc_get_serial_numbers(fd(), &serials) != 0) return record_request(26, false, err);
  // The query contains a whole record area, so it is put on the heap, and the non-throwing form
  // lets a failed allocation be returned as an ordinary error.
  std::unique_ptr<vortel_midprom_arg> query(new (std::nothrow) vortel_midprom_arg());
  if (!query) return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  // The module's record first, keyed by the fourth serial-number slot.
  std::memcpy(query->key, serials.text[3], sizeof query->key);
  query->op = VORTEL_MIDPROM_READ;
  if (uvxc_midprom_query(fd(), query.get()) != 0) return record_request(26, false, err);
  // The serial number is listed as a field to skip because load_device_info supplies it from the
  // driver's device record.
  const skip_set skip{int32_t(ID_SERIAL_NUMBER)};
  static_assert(sizeof query->data >= kInfoAreaOffset + TLV_AREA_BYTES, "the answer holds a whole record area");
  bool found = decode_info_records(this, query->data + kInfoAreaOffset, skip);
  bool ok = true;
  if (!found) {
    // Without a module-configuration record there, the second slot's
    // record may hold it.
    std::memset(query.get(), 0, sizeof *query);
    // One buffer carries both the question and the answer, so it is wiped and its key and
    // operation are set again before it is reused.
    std::memcpy(query->key, serials.text[1], sizeof query->key);
    query->op = VORTEL_MIDPROM_READ;
    // Clears any value left by the work since the first query, so that an ENOTTY seen by
    // record_request below can only come from what follows.
    errno = 0;
    ok = uvxc_midprom_query(fd(), query.get()) == 0;
    if (ok) found = decode_module_records(this, query->data + kInfoAreaOffset, skip);
  }
  // Finding no record is still a success as long as the second query was answered; the group then
  // simply lacks those attributes. Only a second query that itself fails gets past this line.
  if (found || ok) return set_group_result(26, vlx_error_code_t(0), err);
  return record_request(26, false, err);
}

vlx_error_code_t nbm_handle::load_timestamps(vlx_error_t *err) {
  vortel_nv_timestamps_arg rec{};
  const bool ok = uvxc_get_nv_timestamps(fd(), &rec) == 0;
  vlx_error_code_t r = record_request(27, ok, err);
  if (!ok) return r;
  store_int64_value(ID_ORIGIN_TS, rec.origin);
  store_int64_value(ID_FIRST_USE_TS, rec.first_use);
  return r;
}

vlx_error_code_t nbm_handle::load_pci_info(vlx_error_t *err) {
  vortel_pci_info_arg rec{};
  const bool ok = uvxc_get_pci_info(fd(), &rec) == 0;
  vlx_error_code_t r = record_request(30, ok, err);
  if (!ok) return r;
  store_uint8_value(ID_PCI_BUS, rec.bus);
  store_uint8_value(ID_PCI_DEVICE, rec.device);
  store_uint8_value(ID_PCI_FUNCTION, rec.function);
  // The address text covers bus, device and function; the domain is not part of it and is stored
  // separately.
  store_string_value(ID_PCI_ADDR, helper_functions::pci_address_text(rec.bus, rec.device, rec.function).c_str(), 32);
  store_uint16_value(ID_PCI_VENDOR_ID, uint16_t(rec.vendor));
  store_uint16_value(ID_PCI_DEVICE_ID, uint16_t(rec.device_id));
  store_uint16_value(ID_PCI_SUBSYS_VENDOR_ID, rec.subsystem_vendor);
  store_uint16_value(ID_PCI_SUBSYS_DEVICE_ID, rec.subsystem_device);
  store_uint16_value(ID_PCI_DOMAIN, rec.domain);
  // Slot 0 is taken as not reported and left unstored.
  if (rec.slot) store_uint8_value(ID_PCI_SLOT_NUM, rec.slot);
  return r;
}

vlx_error_code_t nbm_handle::load_smp_versions(vlx_error_t *err) {
  vortel_rated_limits_arg rec{};
  const bool ok = uvxc_get_rated_limits(fd(), &rec) == 0;
  vlx_error_code_t r = record_request(31, ok, err);
  // An answer marked as not valid returns the request's success but stores no versions.
  if (!ok || !rec.valid) return r;
  // The four version bytes arrive lowest part first, so the bytes 4, 3, 2, 1 give major 1, minor
  // 2, micro 3, nano 4 and the text 1.2.3.4.
  auto store = [this](const uint8_t v[4], uint32_t major, uint32_t minor, uint32_t micro, uint32_t nano, uint32_t text) {
    store_uint8_value(major, v[3]);
    store_uint8_value(minor, v[2]);
    store_uint8_value(micro, v[1]);
    store_uint8_value(nano, v[0]);
    const std::string t = version_text(v[3], v[2], v[1]) + "." + std::to_string(v[0]);
    store_string_value(text, t.c_str(), 16);
  };
  store(rec.app_version, ID_SMP_APP_MAJOR_VER, ID_SMP_APP_MINOR_VER, ID_SMP_APP_MICRO_VER, ID_SMP_APP_NANO_VER,
        ID_SMP_APP_VERSION);
  store(rec.boot_version, ID_SMP_BOOT_MAJOR_VER, ID_SMP_BOOT_MINOR_VER, ID_SMP_BOOT_MICRO_VER, ID_SMP_BOOT_NANO_VER,
        ID_SMP_BOOT_VERSION);
  return r;
}

// Takes the record as an argument and makes no request, returning a code for the caller to record
// as the group's result.
vlx_error_code_t nbm_handle::store_unactivated_versions(const vortel_firmware_status_arg &rec) {
  constexpr uint32_t kUnset = 0xCAFECAFEu;
  // If either word still holds the unset marker, nothing is stored, so a version is never shown
  // without a real revision or the other way round.
  if (rec.status == kUnset || rec.detail == kUnset) return MZL_ERR_NOT_IMPLEMENTED;
  const uint32_t major = (rec.status >> 20) & 0x3FF, minor = (rec.status >> 10) & 0x3FF, micro = rec.status & 0x3FF;
  const std::string text = version_text(major, minor, micro);
  // The driver reports one pending version, and it is stored under both the FPGA and the firmware
  // ids.
  store_uint32_value(ID_FPGA_UNACTIVATED_MAJOR_VER, major);
  store_uint32_value(ID_FPGA_UNACTIVATED_MINOR_VER, minor);
  store_uint32_value(ID_FPGA_UNACTIVATED_MICRO_VER, micro);
  store_uint32_value(ID_FPGA_UNACTIVATED_REVISION, rec.detail);
  store_string_value(ID_FPGA_UNACTIVATED_VERSION, text.c_str(), 16);
  store_uint32_value(ID_FW_UNACTIVATED_MAJOR_VER, major);
  store_uint32_value(ID_FW_UNACTIVATED_MINOR_VER, minor);
  store_uint32_value(ID_FW_UNACTIVATED_MICRO_VER, micro);
  store_uint32_value(ID_FW_UNACTIVATED_REVISION, rec.detail);
  store_string_value(ID_FW_UNACTIVATED_VERSION, text.c_str(), 16);
  return 0;
}

vlx_error_code_t nbm_handle::load_unactivated_versions(vlx_error_t *err) {
  vortel_firmware_status_arg rec{};
  const bool ok = uvxc_get_firmware_status(fd(), &rec) == 0;
  // Only a failed request goes through record_request, where errno has a meaning. After a good
  // answer, the code from the store step decides the group's result.
  if (!ok) return record_request(37, false, err);
  return set_group_result(37, store_unactivated_versions(rec), err);
}

// Wrapping the work this way puts every exit of load_optrom_version, early returns included, on
// record as the group's result.
vlx_error_code_t nbm_handle::load_optrom(vlx_error_t *err) { return set_group_result(28, load_optrom_version(err), err); }

// Reads the option ROM's state and version through the card's registers and flash port instead of
// a driver request. Values are gathered first and stored at the end, once the register error state
// has been checked.
vlx_error_code_t nbm_handle::load_optrom_version(vlx_error_t *err) {
  // Register access may already be held by a caller. It is taken here only when it is not, and
  // only then given back at the end, so an outer user does not lose it.
  const bool acquired = get_register_context() == nullptr;
  if (acquired)
    if (vlx_error_code_t r = acquire_register_access(err)) return r;
  csr_t *csr = get_register_context();
  // Drops an error left by earlier register work, which would otherwise be blamed on the reads
  // below.
  csr_take_error(csr);
  bool port = false;
  const uint32_t config = csr_read_board_config(csr);
  // The base register is read only on boards whose low seven configuration bits are 3. Others get
  // 0, which the next test treats as having no option ROM base.
  const uint32_t base_reg = (config & 0x7F) == 3 ? csr_read_optrom_base(csr) : 0;
  // Values are kept apart until every register read is known to be sound.
  struct {
    bool enabled_known = false, have_version = false;
    uint8_t enabled = 0, supported = 0;
    uint32_t base = 0, major = 0, minor = 0, micro = 0, revision = 0;
  } v;
  if ((config & 0x7F) != 3 || base_reg == 0) {
    // Here disabled is a known answer, so enabled is stored as 0. In the other branch it stays
    // unknown until a complete version record has been read.
    v.enabled_known = true;
  } else {
    // A base register that was never set means the default location, not a missing ROM.
    v.base = base_reg == CSR_UNSET ? NOR_OPTROM_DEFAULT_BASE : base_reg;
    v.supported = 1;
    port = true;
    nor_flash_strobe(csr);
    uint16_t header[14] = {};
    nor_flash_read(csr, v.base, sizeof header, header);
    const uint16_t signature = header[0], block = header[1];
    const uint32_t word4 = uint32_t(header[2]) | uint32_t(header[3]) << 16;
    // Both byte orders of the signature are accepted, since the swapped form marks a ROM that is
    // present but disabled. The limit on block keeps the record's offset at or below 2047 * 512 =
    // 1048064 bytes from the base.
    if ((signature == 0xAA55 || signature == 0x55AA) && word4 == 0xEF1 && block <= 2047) {
      uint16_t rec[12] = {};
      // The header gives the record's place in blocks of 512 bytes, so block 3 means 1536 bytes
      // past the base.
      nor_flash_read(csr, v.base + uint32_t(block) * 512u, sizeof rec, rec);
      // Flash is read in 16-bit halves, low half first: the halves 0xB001 and 0xEF10 join to
      // 0xEF10B001, the mark tested next.
      auto word = [&rec](int i) { return uint32_t(rec[2 * i]) | uint32_t(rec[2 * i + 1]) << 16; };
      if (word(0) == 0xEF10B001u) {
        v.have_version = true;
        v.major = word(1);
        v.minor = word(2);
        v.micro = word(3);
        v.revision = word(4);
        // The version is reported in both cases; only the byte order of the signature decides
        // whether the ROM counts as enabled.
        v.enabled = signature == 0xAA55 ? 1 : 0;
        v.enabled_known = true;
      }
    }
  }
  // The port is returned to idle before the error check, so that this happens on the failing path
  // as well.
  if (port) nor_flash_idle(csr);
  vlx_error_code_t r = 0;
  if (csr_take_error(csr)) {
    // A refused register read reads as 0: nothing read this way is stored.
    r = set_error(MZL_ERR_IO, err);
  } else {
    // A ROM with a base but no recognised header stores its support flag and address, while the
    // enabled state and version remain absent.
    if (v.enabled_known) store_uint8_value(ID_OPTROM_ENABLED, v.enabled);
    store_uint8_value(ID_OPTROM_BASE_SUPPORTED, v.supported);
    if (v.supported) store_uint32_value(ID_OPTROM_BASE_ADDR, v.base);
    if (v.have_version) {
      store_string_value(ID_OPTROM_CURRENT_VERSION, version_text(v.major, v.minor, v.micro).c_str(), 16);
      store_uint32_value(ID_OPTROM_CURRENT_MAJOR_VER, v.major);
      store_uint32_value(ID_OPTROM_CURRENT_MINOR_VER, v.minor);
      store_uint32_value(ID_OPTROM_CURRENT_MICRO_VER, v.micro);
      store_uint32_value(ID_OPTROM_CURRENT_REVISION, v.revision);
    }
  }
  if (acquired) {
    vlx_error_code_t released = release_register_access(err);
    // A failure to release counts only when the reads went well; otherwise the earlier error code
    // is the one returned.
    if (r == 0) r = released;
  }
  return r;
}

// The text is fixed when the library is built, so this loader makes no request and cannot fail on
// the device's account.
vlx_error_code_t nbm_handle::load_library_version(vlx_error_t *err) {
  store_string_value(ID_DRIVER_VERSION_DETAIL, VORTEL_VERSION_TEXT, 512);
  return set_group_result(41, vlx_error_code_t(0), err);
}

}  // namespace mzl
