// A downloaded firmware archive through the provider's whole-archive check,
// both ways the provider runs it: from memory (the store taking an archive
// in) and from the file the download wrote. The two must agree on every
// input, so no archive passes one door that the other refuses (their
// reasons may differ: a file seeks past its end where memory refuses to).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "vlx_mgmt_mzl/firmware/firmware_archive_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string from_memory = vlx::firmware_archive_check::check_memory(data, size);
  vlx_fuzz::memory_file file(data, size);
  const std::string from_file = vlx::firmware_archive_check::check_file(file.path());
  if (from_memory.empty() != from_file.empty()) {
    std::fprintf(stderr, "from memory: \"%s\"\nfrom the file: \"%s\"\n", from_memory.c_str(),
                 from_file.c_str());
  }
  VLX_FUZZ_CHECK(from_memory.empty() == from_file.empty());
  return 0;
}
