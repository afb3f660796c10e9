// The module's state, minimal-mode reason and write-throttling reason as
// the port's State, MinimalModeReason and ReducedWritabilityReason values.
#pragma once

#include <cstdint>

#include "vlx_mgmt_mzl/generated/enum_types.h"

namespace vlx {

struct smis_device_state {
  enum enumeration : std::uint16_t {
    no_match = 0,
    detached = 1,
    attaching = 2,
    attached = 4,
    detaching = 5,
    shut_down = 7,
    formatting = 8,
    minimal_mode = 9,
    failed = 10,
    updating_firmware = 11,
    busy = 12,
  };
  static enumeration convert_from_sdk(nbm_state_t state);
};

struct smis_minmode_reason {
  enum enumeration : std::uint16_t {
    no_known_reason = 0,
    firmware_out_of_date = 1,
    insufficient_power = 2,
    dual_plane_failure = 3,
    forced = 4,
    internal = 5,
    card_limit_exceeded = 6,
    not_minimal = 7,
    unsupported_os = 8,
    insufficient_memory = 9,
    bootloader_mode = 10,
    missing_midprom = 11,
    unsupported_nand = 12,
    driver_out_of_date = 13,
    hardware_failure = 14,
    channel_init_failure = 15,
    fallback_firmware = 16,
  };
  // The lowest reason bit of the mask decides; the reasons above 16384
  // have no value of their own.
  static enumeration convert_from_sdk(std::uint64_t reasons);
};

struct smis_reduced_write_reason {
  enum enumeration : std::uint16_t {
    no_match = 0,
    // 1 to 10: the throttling reason plus one.
  };
  static std::uint16_t convert_from_sdk(nbm_write_throttling_reason_t reason);
};

}  // namespace vlx
