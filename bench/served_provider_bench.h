// What the provider's benchmarks over served cards share: the provider's
// root (VLX_SMIS_ROOT) with a logging configuration of warnings and worse to
// a file, so that only the measured work is counted, the served host, and
// the benchmark's own --cards N option, and the programs it runs.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "vlx_testing/served_host.h"
#include "vlx_testing/temp_path.h"

namespace bench_smis {

// The provider library and the host program of this build, unless the
// environment names others (VLX_BENCH_PROVIDER, VLX_BENCH_HOST): a saved
// copy of an earlier build can then be timed beside this one, on the same
// load.
#ifdef VLX_PROVIDER_PATH
inline const char* provider_path() {
  const char* p = std::getenv("VLX_BENCH_PROVIDER");
  return p && *p ? p : VLX_PROVIDER_PATH;
}
#endif
inline const char* host_path() {
  const char* p = std::getenv("VLX_BENCH_HOST");
  return p && *p ? p : VLX_HOST_PATH;
}

// Lays out the root, points the provider and the device library at it and
// serves the cards; false when the host does not start.
inline bool serve_cards(const vlx_testing::temp_dir& root, vlx_testing::served_host& host,
                        int cards) {
  const std::filesystem::path dev = root / "dev";
  std::filesystem::create_directories(dev);
  std::filesystem::create_directories(root / "etc/cim/vlx/logcfg");
  std::ofstream(root / "etc/cim/vlx/logcfg/logcfg_smis.properties")
      << "log4j.rootLogger=WARN, file\nlog4j.appender.file=org.apache.log4j.FileAppender\n"
         "log4j.appender.file.File="
      << (root / "provider.log").string()
      << "\nlog4j.appender.file.layout=org.apache.log4j.PatternLayout\n"
         "log4j.appender.file.layout.ConversionPattern=%p %c %m%n\n";
  setenv("VLX_SMIS_ROOT", root.str().c_str(), 1);
  setenv("VLX_DEV_DIR", dev.c_str(), 1);
  host.set_cards(cards);
  host.set_board_class(7);
  return host.start(host_path(), dev.string(), (root / "host.log").string());
}

// Takes "--cards N" out of the arguments (the rest go to the benchmark
// library) into cards.
inline void take_cards_option(int& argc, char** argv, int& cards) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--cards") != 0) continue;
    cards = std::atoi(argv[i + 1]);
    for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
    argc -= 2;
    return;
  }
}

}  // namespace bench_smis
