// The decoders that turn a card's manufacturing-information records (the
// product, board and module-configuration records of the record codec)
// into attribute values of a handle. Each takes a set of attribute ids it
// must leave alone: the flash module's own serial number comes from the
// driver, not from the board record.
#pragma once

#include <cstdint>
#include <set>

#include "mzl/handles/handle_base.h"
#include "vlx/tlv.h"

namespace mzl {

using skip_set = std::set<int32_t>;

// The attributes of the two firmware versions, which the adapter's and the
// module's identity groups both answer.
enum : uint32_t {
  ID_SMP_APP_MAJOR_VER = 348,
  ID_SMP_APP_MICRO_VER = 349,
  ID_SMP_APP_MINOR_VER = 350,
  ID_SMP_APP_NANO_VER = 351,
  ID_SMP_APP_VERSION = 352,
  ID_SMP_BOOT_MAJOR_VER = 353,
  ID_SMP_BOOT_MICRO_VER = 354,
  ID_SMP_BOOT_MINOR_VER = 355,
  ID_SMP_BOOT_NANO_VER = 356,
  ID_SMP_BOOT_VERSION = 357,
};

enum : uint8_t {
  INFO_RECORD_PRODUCT = 1,
  INFO_RECORD_BOARD = 2,
  INFO_RECORD_MODULE = 3,
};

// Every valid record of the 1024-byte area, which begins at its first
// record; true when a module-configuration record was among them. Then, when
// no record gave an OEM, the OEM that the PCI subsystem vendor implies.
MZL_INTERNAL bool decode_info_records(handle_base *h, const uint8_t *area, const skip_set &skip);
// Only the module-configuration records; true when one was found.
MZL_INTERNAL bool decode_module_records(handle_base *h, const uint8_t *area, const skip_set &skip);

MZL_INTERNAL void decode_board_record(handle_base *h, info_cursor_t *cursor, const skip_set &skip);
MZL_INTERNAL void decode_product_record(handle_base *h, info_cursor_t *cursor, const skip_set &skip);
MZL_INTERNAL void decode_module_record(handle_base *h, info_cursor_t *cursor, const skip_set &skip);

// The OEM codes of the product record's enterprise numbers and of the PCI
// subsystem vendor ids; false for a number the tables do not hold.
MZL_INTERNAL bool oem_of_enterprise(int16_t number, uint64_t *code);
MZL_INTERNAL bool oem_of_pci_vendor(uint16_t vendor, uint64_t *code);

}  // namespace mzl
