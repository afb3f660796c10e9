// Firmware archives through the device library's reader: the whole-archive
// open (zip directory, INFO and its dialect, every image INFO names read
// back against its CRC and cap), then every section and part type through
// the listing, the version lookup and the image read. An archive that opens
// is opened a second time and must read the same; an image handed out is
// never above its type's cap.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vlx/nzr.h"

namespace {

struct part_view {
  int rc;
  std::string file;
  std::string version;
  std::vector<uint8_t> image;
};

// Everything the archive offers, in one comparable form.
std::vector<part_view> walk(nzr_archive* nzr) {
  std::vector<part_view> out;
  const int sections = nzr_section_count(nzr);
  VLX_FUZZ_CHECK(sections >= 0);
  for (int s = 0; s < sections; ++s) {
    for (int type = 0; type <= NZR_TYPE_MAX; ++type) {
      part_view v{};
      nzr_entry e{};
      v.rc = nzr_describe_entry(nzr, type, s, &e);
      if (v.rc == 0) {
        VLX_FUZZ_CHECK(e.file_name && e.part_number);
        VLX_FUZZ_CHECK(std::memchr(e.version, 0, sizeof e.version));
        v.file = e.file_name;
        v.version = e.version;
        nzr_version ver{};
        nzr_part_version(nzr, e.part_number, &ver, type);
        nzr_part fw{};
        if (nzr_open(nzr, &fw, e.part_number, type) == 0) {
          VLX_FUZZ_CHECK(fw.size <= nzr_image_cap(type));
          VLX_FUZZ_CHECK(fw.image || fw.size == 0);
          v.image.assign(fw.image, fw.image + fw.size);
          nzr_close(&fw);
        }
      }
      out.push_back(std::move(v));
    }
  }
  return out;
}

bool same(const std::vector<part_view>& a, const std::vector<part_view>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].rc != b[i].rc || a[i].file != b[i].file || a[i].version != b[i].version ||
        a[i].image != b[i].image)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nzr_module_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // INFO's dialect on its own as well, since a zip's CRCs keep most mutations
  // of an archive's INFO from reaching its parser.
  if (size < 2 || data[0] != 'P' || data[1] != 'K') {
    std::vector<char> text(data, data + size);
    dictionary* d = nzr_ini_load_buffer(text.data(), int(text.size()));
    if (d) dictionary_del(d);
    return 0;
  }
  vlx_fuzz::memory_file file(data, size);
  nzr_archive first{};
  if (nzr_init(&first, file.path().c_str()) != 0) {
    VLX_FUZZ_CHECK(first.info == nullptr && first.zip == nullptr);
    VLX_FUZZ_CHECK(std::memchr(first.failure, 0, sizeof first.failure) && first.failure[0]);
    return 0;
  }
  const std::vector<part_view> a = walk(&first);
  nzr_archive second{};
  VLX_FUZZ_CHECK(nzr_init(&second, file.path().c_str()) == 0);
  const std::vector<part_view> b = walk(&second);
  VLX_FUZZ_CHECK(same(a, b));
  nzr_fini(&second);
  nzr_fini(&first);
  return 0;
}
