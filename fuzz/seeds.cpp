// Writes the seed corpora of fuzz/corpus/ with the project's own writers, so
// that every target starts from inputs that pass all of its reader's checks:
//   vlx_fuzz_seeds <corpus directory>
// Each reader's seeds go to <corpus directory>/<reader>/, one file a seed.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zip_builder.h"

namespace {

std::string g_root;

std::string dir_of(const std::string& reader) {
  const std::string d = g_root + "/" + reader;
  mkdir(d.c_str(), 0755);
  return d;
}

void put(const std::string& reader, const std::string& name, const std::string& bytes) {
  std::ofstream out(dir_of(reader) + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write seed %s/%s\n", reader.c_str(), name.c_str());
    std::exit(1);
  }
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Firmware archives as the library's tests build them: an INFO naming one
// image per part type, deflated and stored entries, a general section.
void firmware_archives() {
  const std::string info =
      "[general]\nname = seed\n"
      "[abc]\nfile = ctl_7.1.17.116660.bin\nversion = 7.1.17\n"
      "avrfile = smp_2.0.3.bin\navrversion = 2.0.3\n"
      "optromfile = rom.bin\noptromversion = 1.2.3.4\n"
      "[ab*]\ndpfile = dp.bin\nversion = 9\n";
  const std::vector<std::vector<zip_builder::entry>> archives = {
      {{"INFO", info},
       {"ctl_7.1.17.116660.bin", std::string(96, 'c')},
       {"smp_2.0.3.bin", "smp image"},
       {"rom.bin", std::string(40, 'r')},
       {"dp.bin", "dp"}},
      {{"INFO", "[xyz]\nfile = stored.bin\nversion = 1.0.0\n"},
       {"stored.bin", "raw", true, zip_builder::crc_of("raw"), 3}},
  };
  const std::string tmp = g_root + "/.seed.zip";
  int n = 0;
  for (const auto& a : archives) {
    std::remove(tmp.c_str());
    zip_builder::write(tmp, a);
    const std::string bytes = slurp(tmp);
    put("nzr_archive", "archive" + std::to_string(n), bytes);
    put("firmware_download_check", "archive" + std::to_string(n), bytes);
    ++n;
  }
  std::remove(tmp.c_str());
  put("nzr_archive", "info_text", info);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  mkdir(g_root.c_str(), 0755);
  firmware_archives();
  return 0;
}
