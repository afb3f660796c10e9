// vlx-sample-archive: writes the sample firmware archive the build ships
// beside vlx-update, for trying an update on the simulated card.
//
//   vlx-sample-archive OUT.nzr
//
// The archive holds the controller image of the simulated card's part
// (LG1200, the board part number its manufacturing information names
// unless vlx-host is given another) as a raw binary, at the card's ECC
// level (39), one firmware build newer than the card's own (7.1.20 rev
// 110000), so that an update of a served card runs to its end.
#include <cstdio>
#include <exception>
#include <string>

#include "vlx/tests/zip_builder.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vlx-sample-archive OUT.nzr\n");
    return 2;
  }
  std::string image(4096, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = char((i * 7 + 0x5A) & 0xFF);
  const std::string info =
      "[general]\n"
      "version = 1\n"
      "[LG1200]\n"
      "file = controller_7.1.21.110001.bin\n"
      "format = bin\n"
      "ecc = 39\n"
      "version = 7.1.21.110001\n";
  const std::string out = argv[1];
  const std::string partial = out + ".part";
  try {
    zip_builder::write(partial, {{"INFO", info}, {"controller_7.1.21.110001.bin", image}});
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vlx-sample-archive: %s\n", e.what());
    std::remove(partial.c_str());
    return 1;
  }
  if (std::rename(partial.c_str(), out.c_str()) != 0) {
    std::perror(("vlx-sample-archive: " + out).c_str());
    return 1;
  }
  return 0;
}
