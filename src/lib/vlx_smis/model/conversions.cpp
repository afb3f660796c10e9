/*
 * Translates the SDK's module state, minimal-mode mask and write-throttling reason into the
 * numbers the port's properties carry. The three functions are plain lookups without shared state,
 * and input they have no entry for gives 0. Quillon::updateQuillon calls them during a refresh and
 * decides beforehand whether a running command outranks the state.
 */
#include "vlx_smis/model/conversions.h"

#include <iterator>

namespace vlx {

smis_device_state::enumeration smis_device_state::convert_from_sdk(nbm_state_t state) {
  switch (state) {
    case NBM_STATE_DETACHED: return detached;
    case NBM_STATE_ATTACHING: return attaching;
    case NBM_STATE_ATTACHED: return attached;
    case NBM_STATE_DETACHING: return detaching;
    case NBM_STATE_BUSY: return busy;
    case NBM_STATE_MINIMAL: return minimal_mode;
    case NBM_STATE_FAILED: return failed;
    case NBM_STATE_SHUTDOWN: return shut_down;
  }
  // Reached by a state without a case. As the switch has no default, compilers can warn when the
  // SDK enumeration gains a member.
  return no_match;
}

smis_minmode_reason::enumeration smis_minmode_reason::convert_from_sdk(std::uint64_t reasons) {
  // Bit i of the mask, from the lowest; 7 means "not minimal" and is
  // skipped, so the bits from 64 on map one past their index.
  static constexpr enumeration by_bit[] = {
      firmware_out_of_date, insufficient_power, dual_plane_failure, forced,
      internal,             card_limit_exceeded, unsupported_os,   insufficient_memory,
      bootloader_mode,      missing_midprom,     unsupported_nand, driver_out_of_date,
      hardware_failure,     channel_init_failure, fallback_firmware};
  // The scan stops at the first set bit, so 0x48 (bits 3 and 6) gives forced, 4, and 0x40 alone
  // gives unsupported_os, 8. An empty mask ends in no_known_reason.
  for (std::size_t bit = 0; bit < std::size(by_bit); ++bit)
    if (reasons & (std::uint64_t{1} << bit)) return by_bit[bit];
  return no_known_reason;
}

std::uint16_t smis_reduced_write_reason::convert_from_sdk(nbm_write_throttling_reason_t reason) {
  // The unsigned cast turns a negative value into a huge one, so a single upper bound rejects it
  // too. Reason 0 becomes 1, which leaves 0 free for no_match.
  const auto r = static_cast<std::uint64_t>(reason);
  return r <= NBM_WTHROT_REASON_GROOM_FAILS ? static_cast<std::uint16_t>(r + 1) : std::uint16_t{no_match};
}

}  // namespace vlx
