// The manufacturing-information decoders (see info_records.h).
#include "mzl/handles/info_records.h"

#include <bitset>
#include <cstdlib>
#include <string>

#include "mzl/handles/helper_functions.h"

namespace mzl {
namespace {

enum : uint32_t {
  ID_BOARD_KIND = 5,
  ID_BOARD_NAME = 6,
  ID_DUAL_PLANE_ENABLED = 42,
  ID_EXTERNAL_POWER_REQUIREMENT = 52,
  ID_VLX_SERIAL_NUMBER = 58,
  ID_HAS_ADAPTER = 121,
  ID_LIFETIME_EXT_ALLOW_CONFIG = 218,
  ID_LIFETIME_EXT_ALLOW_DISABLE = 219,
  ID_LIFETIME_EXT_ALLOW_ENABLE = 220,
  ID_LIFETIME_EXT_CAPABLE = 221,
  ID_MAX_OVERFORMAT_SIZE_BYTES = 226,
  ID_MIN_DRIVER_VERSION = 228,
  ID_NAND_MODULE_COUNT = 234,
  ID_NAND_MODULE_MASK = 235,
  ID_OEM = 242,
  ID_OEM_PART_NUMBER_REPLACEMENT = 243,
  ID_OEM_SERIAL_NUMBER = 244,
  ID_OEM_SKU = 245,
  ID_PART_NUMBER_EA = 265,
  ID_PART_NUMBER_LEGACY = 266,
  ID_PART_NUMBER_MA = 267,
  ID_PART_NUMBER_PA = 268,
  ID_PART_NUMBER_SKU = 269,
  ID_PCI_SUBSYS_VENDOR_ID = 278,
  ID_POWERCUT_HOLDUP_TYPE = 293,
  ID_PRODUCT_NAME = 298,
  ID_PRODUCT_NAME_SHORT = 299,
  ID_RATED_ENDURANCE_TBYTES = 311,
  ID_REQUIRED_PCIE_BANDWIDTH_MBPS = 318,
  ID_RESTRICTED_RANGE_BASE = 322,
  ID_RESTRICTED_RANGE_EXTENT = 323,
  ID_SERIAL_NUMBER = 331,
  ID_SHIPPED_CAPACITY_BYTES = 336,
  ID_SHIPPED_SECTOR_SIZE_BYTES = 337,
  ID_SM_MODE_ENABLED = 339,
  ID_THERMAL_THRESHOLD_DEG_C = 367,
  ID_VIRTUAL_CONTROLLER_CONFIGURED_COUNT = 393,
};

constexpr uint32_t kTextSize = 128;

// Stores through the skip set.
struct writer {
  handle_base *h;
  const skip_set &skip;
  bool allowed(uint32_t id) const { return skip.count(int32_t(id)) == 0; }
  void text(uint32_t id, const uint8_t *e) {
    if (!allowed(id)) return;
    char buf[kTextSize];
    h->store_string_value(id, tlv_entry_string(e, buf, sizeof buf), kTextSize);
  }
  void u8(uint32_t id, uint8_t v) {
    if (allowed(id)) h->store_uint8_value(id, v);
  }
  void u16(uint32_t id, uint16_t v) {
    if (allowed(id)) h->store_uint16_value(id, v);
  }
  void u32(uint32_t id, uint32_t v) {
    if (allowed(id)) h->store_uint32_value(id, v);
  }
  void u64(uint32_t id, uint64_t v) {
    if (allowed(id)) h->store_uint64_value(id, v);
  }
};

}  // namespace

bool oem_of_enterprise(int16_t number, uint64_t *code) {
  // This system's enterprise numbers, code 0 the maker's own.
  static const int16_t table[9] = {30000, 30001, 30002, 30003, 30004, 30005, 30006, 30007, 30008};
  for (uint64_t i = 0; i < 9; i++)
    if (table[i] == number) {
      *code = i;
      return true;
    }
  return false;
}

bool oem_of_pci_vendor(uint16_t vendor, uint64_t *code) {
  // The card maker's vendor id (the card model's) gives 0; the OEM ids give
  // their own codes.
  static const struct {
    uint16_t vendor;
    uint64_t code;
  } table[] = {{0x7E51, 0}, {0x7E52, 1}, {0x7E53, 2}, {0x7E57, 7}};
  for (const auto &t : table)
    if (t.vendor == vendor) {
      *code = t.code;
      return true;
    }
  return false;
}

void decode_board_record(handle_base *h, info_cursor_t *cursor, const skip_set &skip) {
  writer w{h, skip};
  for (const uint8_t *e = tlv_first_entry(cursor); e; e = tlv_next_entry(cursor)) {
    switch (tlv_entry_type(e)) {
      case 1: w.text(ID_SERIAL_NUMBER, e); break;
      case 2: w.text(ID_BOARD_NAME, e); break;
      case 3: {
        uint32_t kind = 0;
        if (helper_functions::board_kind_of(tlv_entry_u16(e), &kind)) w.u64(ID_BOARD_KIND, kind);
        break;
      }
      case 4: w.text(ID_PART_NUMBER_EA, e); break;
      case 5: w.text(ID_PART_NUMBER_LEGACY, e); break;
      case 6: w.u32(ID_REQUIRED_PCIE_BANDWIDTH_MBPS, tlv_entry_uint(e)); break;
      case 7: {
        static const uint64_t holdup[3] = {0, 2, 1};
        const uint8_t v = tlv_entry_u8(e);
        if (v < 3) w.u64(ID_POWERCUT_HOLDUP_TYPE, holdup[v]);
        break;
      }
      case 8: {
        const uint8_t v = tlv_entry_u8(e);
        if (v < 3) w.u64(ID_EXTERNAL_POWER_REQUIREMENT, v);
        break;
      }
      case 9: w.u8(ID_HAS_ADAPTER, tlv_entry_flag(e) ? 1 : 0); break;
      default: break;
    }
  }
}

void decode_product_record(handle_base *h, info_cursor_t *cursor, const skip_set &skip) {
  writer w{h, skip};
  bool oem_refused = false;
  for (const uint8_t *e = tlv_first_entry(cursor); e; e = tlv_next_entry(cursor)) {
    switch (tlv_entry_type(e)) {
      case 1: w.text(ID_PRODUCT_NAME, e); break;
      case 2: w.text(ID_PRODUCT_NAME_SHORT, e); break;
      case 3: w.text(ID_PART_NUMBER_SKU, e); break;
      case 4: {
        w.text(ID_PART_NUMBER_PA, e);
        if (!h->has_string_value(ID_PART_NUMBER_LEGACY) && w.allowed(ID_PART_NUMBER_LEGACY)) {
          char buf[kTextSize];
          std::string legacy = tlv_entry_string(e, buf, sizeof buf);
          const size_t dash = legacy.find('-');
          if (dash != std::string::npos) legacy.erase(dash, 1);
          legacy = legacy.substr(0, legacy.find('_'));
          h->store_string_value(ID_PART_NUMBER_LEGACY, legacy.c_str(), uint32_t(legacy.size() + 1));
        }
        break;
      }
      case 5: w.text(ID_PART_NUMBER_MA, e); break;
      case 6: w.text(ID_OEM_SKU, e); break;
      case 7: w.text(ID_OEM_SERIAL_NUMBER, e); break;
      case 8: {
        if (oem_refused) break;
        char buf[kTextSize];
        const int16_t number = int16_t(std::strtol(tlv_entry_string(e, buf, sizeof buf), nullptr, 10) & 0xFFFF);
        uint64_t code = 0;
        if (oem_of_enterprise(number, &code))
          w.u64(ID_OEM, code);
        else
          oem_refused = true;
        break;
      }
      case 9: w.text(ID_OEM_PART_NUMBER_REPLACEMENT, e); break;
      case 10: w.text(ID_VLX_SERIAL_NUMBER, e); break;
      case 11: w.text(ID_MIN_DRIVER_VERSION, e); break;
      default: break;
    }
  }
}

void decode_module_record(handle_base *h, info_cursor_t *cursor, const skip_set &skip) {
  writer w{h, skip};
  uint8_t mask = 0;
  for (const uint8_t *e = tlv_first_entry(cursor); e; e = tlv_next_entry(cursor)) {
    const auto flag = uint8_t(tlv_entry_flag(e) ? 1 : 0);
    switch (tlv_entry_type(e)) {
      case 1: w.u64(ID_SHIPPED_CAPACITY_BYTES, uint64_t(tlv_entry_uint(e)) * 1000000u); break;
      case 2: w.u32(ID_SHIPPED_SECTOR_SIZE_BYTES, tlv_entry_uint(e)); break;
      case 3: w.u32(ID_RATED_ENDURANCE_TBYTES, tlv_entry_uint(e)); break;
      case 4: w.u8(ID_DUAL_PLANE_ENABLED, flag); break;
      case 5: w.u8(ID_SM_MODE_ENABLED, flag); break;
      case 6: w.u8(ID_LIFETIME_EXT_CAPABLE, flag); break;
      case 7: w.u8(ID_LIFETIME_EXT_ALLOW_DISABLE, flag); break;
      case 8: w.u8(ID_LIFETIME_EXT_ALLOW_ENABLE, flag); break;
      case 9: w.u8(ID_LIFETIME_EXT_ALLOW_CONFIG, flag); break;
      case 11: w.u16(ID_RESTRICTED_RANGE_BASE, tlv_entry_u16(e)); break;
      case 12: w.u16(ID_RESTRICTED_RANGE_EXTENT, tlv_entry_u16(e)); break;
      case 13: w.u16(ID_THERMAL_THRESHOLD_DEG_C, tlv_entry_u16(e)); break;
      case 15: mask = tlv_entry_u8(e); break;
      case 23: w.u64(ID_MAX_OVERFORMAT_SIZE_BYTES, uint64_t(tlv_entry_uint(e)) * 1000000u); break;
      case 24: w.u8(ID_VIRTUAL_CONTROLLER_CONFIGURED_COUNT, tlv_entry_u8(e)); break;
      default: break;
    }
  }
  if (!h->has_uint8_value(ID_DUAL_PLANE_ENABLED)) w.u8(ID_DUAL_PLANE_ENABLED, 0);
  w.u64(ID_NAND_MODULE_MASK, mask);
  w.u16(ID_NAND_MODULE_COUNT, uint16_t(std::bitset<8>(mask).count()));
}

bool decode_info_records(handle_base *h, const uint8_t *area, const skip_set &skip) {
  bool module = false;
  info_cursor_t c;
  for (const uint8_t *r = tlv_first_record(area, &c); r; r = tlv_next_record(&c)) {
    switch (tlv_record_type(r)) {
      case INFO_RECORD_BOARD: decode_board_record(h, &c, skip); break;
      case INFO_RECORD_MODULE:
        decode_module_record(h, &c, skip);
        module = true;
        break;
      case INFO_RECORD_PRODUCT: decode_product_record(h, &c, skip); break;
      default: break;
    }
  }
  if (!h->has_uint64_value(ID_OEM) && skip.count(int32_t(ID_OEM)) == 0 &&
      h->load_required_field(ID_PCI_SUBSYS_VENDOR_ID, nullptr) == 0) {
    uint16_t vendor = 0;
    uint64_t code = 0;
    if (h->get_uint16_value(ID_PCI_SUBSYS_VENDOR_ID, &vendor) && oem_of_pci_vendor(vendor, &code))
      h->store_uint64_value(ID_OEM, code);
  }
  return module;
}

bool decode_module_records(handle_base *h, const uint8_t *area, const skip_set &skip) {
  bool module = false;
  info_cursor_t c;
  for (const uint8_t *r = tlv_first_record(area, &c); r; r = tlv_next_record(&c)) {
    if (tlv_record_type(r) != INFO_RECORD_MODULE) continue;
    decode_module_record(h, &c, skip);
    module = true;
  }
  return module;
}

}  // namespace mzl
