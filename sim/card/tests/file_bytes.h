// A whole file's bytes, read in one pass: a card's media file is tens of
// MiB, which a stream read character by character takes minutes for under
// the sanitizers. A file that cannot be opened reads as no bytes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace cardtest {

inline std::string file_bytes(const std::string &path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    out.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, off_t(got));
      if (n <= 0) break;
      got += size_t(n);
    }
    out.resize(got);
  }
  ::close(fd);
  return out;
}

}  // namespace cardtest
