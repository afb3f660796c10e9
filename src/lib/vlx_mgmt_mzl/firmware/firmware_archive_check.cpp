/*
 * Walks a zip through minizip and returns the first problem found as text, or an empty text when
 * there is none. The two public checks differ just in the callback table they fill: one serves
 * bytes from memory, the other from a file descriptor, and both end in check_with, which opens,
 * walks and closes. The state of a run sits in a source struct that minizip passes back as the
 * stream on each callback, so separate runs share nothing.
 */
#include "vlx_mgmt_mzl/firmware/firmware_archive_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <cerrno>

#include <cstring>
#include <vector>

namespace vlx {

namespace {

// A read-only archive in memory, seen through minizip's file functions.
struct memory_source {
  const unsigned char* data;
  std::uint64_t size;
  std::uint64_t pos;
};

// The opaque pointer is the caller's memory_source, and returning it makes it the stream for the
// later callbacks. Nothing is allocated here, which is why mem_close has nothing to free.
voidpf ZCALLBACK mem_open(voidpf opaque, const void*, int) { return opaque; }

uLong ZCALLBACK mem_read(voidpf, voidpf stream, void* buf, uLong size) {
  auto* m = static_cast<memory_source*>(stream);
  // A position at or past the end leaves 0 bytes, so the subtraction cannot wrap. The result is
  // the smaller of the rest and the request: with 10 bytes left and 64 asked for, 10 are copied
  // and minizip sees a short read.
  const std::uint64_t left = m->pos < m->size ? m->size - m->pos : 0;
  const uLong n = static_cast<uLong>(left < size ? left : size);
  if (n) std::memcpy(buf, m->data + m->pos, n);
  m->pos += n;
  return n;
}

// Fills the write slot of both callback tables. It reports 0 bytes written, so a write through it
// would count as failed.
uLong ZCALLBACK mem_write(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK mem_tell(voidpf, voidpf stream) {
  return static_cast<memory_source*>(stream)->pos;
}

// A seek never leaves the archive's bytes, whether they are in memory or in
// a file (which the system would let a seek run past its end): a directory
// that points outside the archive fails the same way from both.
long seek_within(std::uint64_t* pos, std::uint64_t size, ZPOS64_T offset, int origin) {
  std::uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = *pos; break;
    case ZLIB_FILEFUNC_SEEK_END: base = size; break;
    default: return -1;
  }
  // The first test keeps size - offset from wrapping, and the second avoids the sum base + offset,
  // which could overflow. With size 100, position 90 and a relative offset of 20, 90 > 80 refuses
  // the seek and leaves the position as it was. Landing exactly on size is allowed.
  if (offset > size || base > size - offset) return -1;
  *pos = base + offset;
  return 0;
}

long ZCALLBACK mem_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* m = static_cast<memory_source*>(stream);
  return seek_within(&m->pos, m->size, offset, origin);
}

int ZCALLBACK mem_close(voidpf, voidpf) { return 0; }
int ZCALLBACK mem_error(voidpf, voidpf) { return 0; }

// An archive file, read with pread at a position of our own and sized once
// at open.
struct file_source {
  int fd;
  std::uint64_t size;
  std::uint64_t pos;
};

voidpf ZCALLBACK file_open(voidpf, const void* name, int) {
  // The type and size are taken from the open descriptor and not from the path, so they describe
  // the very file that is read later. A null return makes the open fail, which check_with reports
  // as "not a zip archive".
  const int fd = ::open(static_cast<const char*>(name), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  // The stream owns the descriptor and this struct until file_close releases both.
  return new file_source{fd, static_cast<std::uint64_t>(st.st_size), 0};
}

uLong ZCALLBACK file_read(voidpf, voidpf stream, void* buf, uLong size) {
  auto* f = static_cast<file_source*>(stream);
  const std::uint64_t left = f->pos < f->size ? f->size - f->pos : 0;
  const std::uint64_t want = left < size ? left : size;
  std::uint64_t done = 0;
  // pread may return less than asked, so the loop goes on until the request is filled. An
  // interrupted call is repeated; an error or an early end, as when the file shrank after the
  // open, stops it with a short count.
  while (done < want) {
    const ssize_t n = ::pread(f->fd, static_cast<char*>(buf) + done, want - done,
                              static_cast<off_t>(f->pos + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  f->pos += done;
  return static_cast<uLong>(done);
}

ZPOS64_T ZCALLBACK file_tell(voidpf, voidpf stream) { return static_cast<file_source*>(stream)->pos; }

long ZCALLBACK file_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* f = static_cast<file_source*>(stream);
  return seek_within(&f->pos, f->size, offset, origin);
}

int ZCALLBACK file_close(voidpf, voidpf stream) {
  auto* f = static_cast<file_source*>(stream);
  const int rc = ::close(f->fd);
  delete f;
  return rc;
}

// Reads the open archive whole; empty when it passes.
std::string check_open(unzFile zip) {
  // Every return below leaves the archive itself open, since check_with closes it. An entry opened
  // in the walk must be closed here before the return.
  unz_global_info64 global;
  if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) return "unreadable central directory";
  if (global.number_entry > firmware_archive_check::k_max_entries) {
    return "more than " + std::to_string(firmware_archive_check::k_max_entries) + " entries";
  }
  bool info_found = false;
  std::uint64_t entries = 0;
  std::uint64_t total = 0;
  std::vector<char> buffer(64 * 1024);
  int rc = unzGoToFirstFile(zip);
  while (rc == UNZ_OK) {
    // The directory's count is not trusted on its own: the walk counts too.
    if (++entries > firmware_archive_check::k_max_entries) {
      return "more than " + std::to_string(firmware_archive_check::k_max_entries) + " entries";
    }
    unz_file_info64 info;
    char name_buf[1024];
    if (unzGetCurrentFileInfo64(zip, &info, name_buf, sizeof name_buf, nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
      return "unreadable directory entry";
    }
    // minizip adds no terminating zero when the name fills the buffer, so the length is bounded by
    // the buffer's size.
    const std::string name(name_buf, strnlen(name_buf, sizeof name_buf));
    if (name == "INFO") {
      if (info.uncompressed_size > firmware_archive_check::k_max_info_bytes) {
        return "INFO entry larger than 1 MiB";
      }
      info_found = true;
    }
    // total never exceeds the limit, so the subtraction cannot wrap. After 500 MiB, a declared 13
    // MiB is more than the 12 MiB left and is refused before any of it is read.
    if (info.uncompressed_size > firmware_archive_check::k_max_total_bytes - total) {
      return "more than 512 MiB uncompressed";
    }
    total += info.uncompressed_size;

    if (unzOpenCurrentFile(zip) != UNZ_OK) return "entry " + name + " cannot be opened";
    std::uint64_t read = 0;
    // This is zlib's starting value, 0, so an empty entry passes with a declared CRC of 0.
    uLong crc = crc32(0L, Z_NULL, 0);
    for (;;) {
      const int n = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()));
      if (n < 0) {
        unzCloseCurrentFile(zip);
        return "entry " + name + " cannot be read";
      }
      if (n == 0) break;
      read += static_cast<unsigned>(n);
      // More data than declared is never read on: the declared sizes bound
      // the whole walk.
      if (read > info.uncompressed_size) {
        unzCloseCurrentFile(zip);
        return "entry " + name + " is longer than its declared size";
      }
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
    }
    // The entry is closed before the comparisons so that their returns leave none open. Length
    // comes before CRC: data that ends early is reported as too short, although its CRC would
    // normally differ too.
    const int close_rc = unzCloseCurrentFile(zip);
    if (read != info.uncompressed_size) return "entry " + name + " is shorter than its declared size";
    if (crc != info.crc || close_rc == UNZ_CRCERROR) return "CRC mismatch in entry " + name;
    if (close_rc != UNZ_OK) return "entry " + name + " cannot be read";
    rc = unzGoToNextFile(zip);
  }
  // The walk must end because the list ended; another code means the next directory entry could
  // not be reached. A missing INFO is reported after that, so damage in an entry takes precedence
  // over it.
  if (rc != UNZ_END_OF_LIST_OF_FILE) return "unreadable central directory";
  if (!info_found) return "no INFO entry";
  return std::string();
}

std::string check_with(zlib_filefunc64_def* funcs, const void* name) {
  unzFile zip = funcs ? unzOpen2_64(name, funcs) : unzOpen64(name);
  if (!zip) return "not a zip archive";
  std::string reason = check_open(zip);
  unzClose(zip);
  return reason;
}

}  // namespace

std::string firmware_archive_check::check_file(const std::string& path) {
  zlib_filefunc64_def funcs;
  funcs.zopen64_file = file_open;
  funcs.zread_file = file_read;
  funcs.zwrite_file = mem_write;
  funcs.ztell64_file = file_tell;
  funcs.zseek64_file = file_seek;
  funcs.zclose_file = file_close;
  funcs.zerror_file = mem_error;
  funcs.opaque = nullptr;
  return check_with(&funcs, path.c_str());
}

std::string firmware_archive_check::check_memory(const void* data, std::uint64_t size) {
  // The source lives on this stack frame and the data stays the caller's. Both are enough because
  // the archive is closed before check_with returns.
  memory_source source{static_cast<const unsigned char*>(data), size, 0};
  zlib_filefunc64_def funcs;
  funcs.zopen64_file = mem_open;
  funcs.zread_file = mem_read;
  funcs.zwrite_file = mem_write;
  funcs.ztell64_file = mem_tell;
  funcs.zseek64_file = mem_seek;
  funcs.zclose_file = mem_close;
  funcs.zerror_file = mem_error;
  funcs.opaque = &source;
  return check_with(&funcs, "memory");
}

}  // namespace vlx
