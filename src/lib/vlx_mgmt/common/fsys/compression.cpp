/*
 * Runs gzip and bzip2 streams behind the four file hooks of the tar library. Opening goes through
 * open_frontend, which opens the descriptor, lets the caller's attach step wrap it in a stream,
 * and files that stream in a process-wide table under the descriptor's number. Reads and writes
 * look the stream up by that number, and a close takes it out of the table before ending it. Each
 * format has its own table, so a handle must be used with the hooks of the format that opened it.
 */
#include "vlx_mgmt/common/fsys/compression.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "vlx_logger/vlx_logger.h"

namespace vlx {
namespace {

vlx_logger logger() {
  static const vlx_logger l = get_logger("compression");
  return l;
}

// Open streams by descriptor, one table per stream kind.
template <typename Stream>
class stream_table {
 public:
  void put(int fd, Stream* s) {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_[fd] = s;
  }
  Stream* get(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = streams_.find(fd);
    return it == streams_.end() ? nullptr : it->second;
  }
  // Finds and erases under one lock, so of two closes of the same descriptor just one gets the
  // stream and the other gets null.
  Stream* take(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = streams_.find(fd);
    if (it == streams_.end()) return nullptr;
    Stream* s = it->second;
    streams_.erase(it);
    return s;
  }

 private:
  std::mutex mutex_;
  std::map<int, Stream*> streams_;
};

stream_table<gzFile_s>& gz_streams() {
  static stream_table<gzFile_s> t;
  return t;
}
stream_table<BZFILE>& bz_streams() {
  static stream_table<BZFILE> t;
  return t;
}

int gz_close(int fd) {
  // The entry must go before gzclose frees the number: another thread could be given the same
  // number by open and file its own stream, which a later erase would remove.
  gzFile s = gz_streams().take(fd);
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  return gzclose(s) == Z_OK ? 0 : -1;
}
ssize_t gz_read(int fd, void* buf, size_t n) {
  gzFile s = gz_streams().get(fd);
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  return gzread(s, buf, static_cast<unsigned>(n));
}
ssize_t gz_write(int fd, const void* buf, size_t n) {
  gzFile s = gz_streams().get(fd);
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  // On error gzwrite returns 0, not -1, so a caller has to compare the result with n.
  return gzwrite(s, buf, static_cast<unsigned>(n));
}

int bz_close(int fd) {
  BZFILE* s = bz_streams().take(fd);
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  // The library's close reports nothing; it closes the descriptor too.
  BZ2_bzclose(s);
  return 0;
}
ssize_t bz_read(int fd, void* buf, size_t n) {
  BZFILE* s = bz_streams().get(fd);
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  return BZ2_bzread(s, buf, static_cast<int>(n));
}
ssize_t bz_write(int fd, const void* buf, size_t n) {
  BZFILE* s = bz_streams().get(fd);
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  // The cast is needed because BZ2_bzwrite takes a non-const pointer, though it just reads the
  // buffer.
  return BZ2_bzwrite(s, const_cast<void*>(buf), static_cast<int>(n));
}

tartype_t gzip_hooks = {&compression::gzopen_frontend, &gz_close,
                        &gz_read, &gz_write};
tartype_t bzip2_hooks = {&compression::BZ2_bzopen_frontend, &bz_close,
                         &bz_read, &bz_write};

// The steps both front ends share; `attach` makes the stream and files it.
template <typename Attach>
int open_frontend(const char* path, int flags, int mode, Attach attach) {
  const char* stream_mode;
  // The access mode is a value to compare, not a bit to test: O_RDONLY is 0 on Linux. Read-write
  // ends here before a file is opened or created.
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      stream_mode = "rb";
      break;
    case O_WRONLY:
      stream_mode = "wb";
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  const int fd = ::open(path, flags | O_CLOEXEC, mode);
  if (fd < 0) {
    const int e = errno;
    VLX_LOG_ERROR(logger(), "Failed to open file " << path << ": " << std::strerror(e));
    errno = e;
    return -1;
  }
  // open applies the umask, so 0644 under umask 077 would give 0600; fchmod puts the requested
  // bits back.
  if ((flags & O_CREAT) != 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    const int e = errno;
    VLX_LOG_ERROR(logger(), "Failed to change mode on file " << path << ": " << std::strerror(e));
    ::close(fd);
    errno = e;
    return -1;
  }
  // A failed attach leaves the descriptor open, so it is closed here; errno is set again after
  // logging, which may change it.
  if (!attach(fd, stream_mode)) {
    ::close(fd);
    errno = ENOMEM;
    VLX_LOG_ERROR(logger(), "Failed to open file " << path << ": " << std::strerror(ENOMEM));
    errno = ENOMEM;
    return -1;
  }
  return fd;
}

// As with open, the caller passes a mode only with O_CREAT; reading an argument that was not
// passed is undefined.
int mode_argument(int flags, va_list ap) {
  return (flags & O_CREAT) != 0 ? va_arg(ap, int) : 0;
}

}  // namespace

tartype_t* compression::get_compression_interface(type t) {
  switch (t) {
    case GZIP:
      return &gzip_hooks;
    case BZIP2:
      return &bzip2_hooks;
    default:
      return nullptr;
  }
}

int compression::gzopen_frontend(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int mode = mode_argument(flags, ap);
  va_end(ap);
  return open_frontend(path, flags, mode, [](int fd, const char* m) {
    gzFile s = gzdopen(fd, m);
    if (s == nullptr) return false;
    gz_streams().put(fd, s);
    return true;
  });
}

int compression::BZ2_bzopen_frontend(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int mode = mode_argument(flags, ap);
  va_end(ap);
  return open_frontend(path, flags, mode, [](int fd, const char* m) {
    BZFILE* s = BZ2_bzdopen(fd, m);
    if (s == nullptr) return false;
    bz_streams().put(fd, s);
    return true;
  });
}

}  // namespace vlx
