// A card's EEPROM at 0xA0 holding a generated manufacturing-information
// record, as the probe reads it over the card's I2C bus.
#pragma once

#include <algorithm>

#include "card/mid_gen.h"
#include "card/pci_card.h"

namespace mediatest {

inline void add_mid_eeprom(card::PciCard &c, const card::mid::CardDescription &desc) {
  auto e = c.model().board().add_eeprom(0xA0);
  card::mid::Image img = card::mid::encode(card::mid::describe(desc));
  std::copy(img.begin(), img.end(), e->bytes().begin());
}

}  // namespace mediatest
