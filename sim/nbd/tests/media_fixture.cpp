// Media fixtures of the NBD cases, made with the card model itself:
//
//   vlx-nbd-media open-close FILE     opens and closes the golden card's
//                                     media as the card model does (what a
//                                     card's power-up does to the file alone)
//   vlx-nbd-media damage FILE EB      overwrites every page of erase block EB,
//                                     on every bank and pad, with bytes no
//                                     page's check code accepts
//   vlx-nbd-media nand-data FILE      prints how many bytes of the NAND's
//                                     part of FILE hold data (the hold-up
//                                     area after it left out); the card
//                                     writes them only when it programs
#include <fcntl.h>
#include <unistd.h>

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
    std::fprintf(stderr, "usage: vlx-nbd-media open-close FILE | damage FILE EB | nand-data FILE\n");
    return 2;
  }
  const std::string cmd = argv[1], path = argv[2];
  const card::HardwareDescription golden = card::HardwareDescription::golden();
  try {
    if (cmd == "open-close" && argc == 3) {
      card::NandModel nand(golden, path);
      return 0;
    }
    if (cmd == "nand-data" && argc == 3) {
      // Read beside a running card: no store is opened, so its lock is not
      // taken and nothing of the file changes.
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        std::perror(path.c_str());
        return 1;
      }
      const off_t nand = off_t(golden.geometry.media_bytes());
      off_t at = 0;
      unsigned long long total = 0;
      while (at < nand) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0 || data >= nand) break;  // ENXIO: no data after `at`
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0 || hole > nand) hole = nand;
        total += (unsigned long long)(hole - data);
        at = hole;
      }
      ::close(fd);
      std::printf("%llu\n", total);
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
  std::fprintf(stderr, "usage: vlx-nbd-media open-close FILE | damage FILE EB | nand-data FILE\n");
  return 2;
}
