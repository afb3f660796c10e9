// What the fuzz targets share: input handed to a reader that wants a path
// (an anonymous in-memory file, so no run touches the disk), and the check
// that turns an inconsistency a reader let through into a finding.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vlx_fuzz {

// A finding that no sanitizer sees (an input accepted in a form that a
// second reading or the reader's own walk contradicts): abort, so libFuzzer
// keeps the input as a crash.
#define VLX_FUZZ_CHECK(cond)                                                                  \
  do {                                                                                        \
    if (!(cond)) {                                                                            \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)

// An anonymous file holding the input, named through /proc so a reader can
// open it by path as often as it likes.
class memory_file {
 public:
  memory_file(const uint8_t* data, size_t size) {
    fd_ = memfd_create("vlx-fuzz", MFD_CLOEXEC);
    VLX_FUZZ_CHECK(fd_ >= 0);
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::write(fd_, data + done, size - done);
      VLX_FUZZ_CHECK(n > 0);
      done += size_t(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~memory_file() { ::close(fd_); }
  memory_file(const memory_file&) = delete;
  memory_file& operator=(const memory_file&) = delete;
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace vlx_fuzz
