// Media fixtures of the NBD cases, made with the card model itself:
//
//   vlx-nbd-media open-close FILE     opens and closes the golden card's
//                                     media as the card model does (what a
//                                     card's power-up does to the file alone)
//   vlx-nbd-media damage FILE EB      overwrites every page of erase block EB,
//                                     on every bank and pad, with bytes no
//                                     page's check code accepts
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "card/hardware_description.h"
#include "card/media_store.h"
#include "card/nand_model.h"

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: vlx-nbd-media open-close FILE | damage FILE EB\n");
    return 2;
  }
  const std::string cmd = argv[1], path = argv[2];
  const card::HardwareDescription golden = card::HardwareDescription::golden();
  try {
    if (cmd == "open-close" && argc == 3) {
      card::NandModel nand(golden, path);
      return 0;
    }
    if (cmd == "damage" && argc == 4) {
      const card::NandGeometry &g = golden.geometry;
      const long eb = std::strtol(argv[3], nullptr, 10);
      if (eb < 0 || uint32_t(eb) >= g.blocks) {
        std::fprintf(stderr, "vlx-nbd-media: no erase block %s\n", argv[3]);
        return 2;
      }
      auto media = card::MediaStore::open(path, g.media_bytes(), g.pad_page_bytes);
      std::mt19937 rng{uint32_t(eb)};
      std::vector<uint8_t> page(g.pad_page_bytes);
      for (unsigned bank = 0; bank < g.banks; bank++)
        for (unsigned plane = 0; plane < g.planes; plane++)
          for (unsigned pad = 0; pad < g.pads; pad++)
            for (uint32_t p = 0; p < g.pages; p++) {
              for (uint8_t &b : page) b = uint8_t(rng());
              if (!media->write(g.offset(0, bank, uint32_t(eb), plane, pad, p), page)) return 1;
            }
      media->sync();
      return 0;
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vlx-nbd-media: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: vlx-nbd-media open-close FILE | damage FILE EB\n");
  return 2;
}
