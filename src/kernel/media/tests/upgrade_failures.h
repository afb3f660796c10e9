// The old-failures table a reading back of an older map leaves on a
// channel, as the upgrade tests look at it.
#pragma once

#include <stdint.h>

#include "engine/vortel_channel.h"
#include "media/vlx_ebmap_upgrade.h"

namespace upgradetest {

// Whether pad `pad` of erase block eb is recorded as failed.
inline bool failed(vortel_channel *ch, uint32_t eb, uint32_t pad) {
  return (ch->upgrade_failures[eb * VLX_UPGRADE_PAD_WORDS + pad / 32] >> (pad % 32)) & 1;
}
// The pads of erase block eb recorded as failed.
inline uint32_t failures_of(vortel_channel *ch, uint32_t eb) {
  uint32_t n = 0;
  for (uint32_t w = 0; w < VLX_UPGRADE_PAD_WORDS; w++)
    n += uint32_t(__builtin_popcount(ch->upgrade_failures[eb * VLX_UPGRADE_PAD_WORDS + w]));
  return n;
}

}  // namespace upgradetest
