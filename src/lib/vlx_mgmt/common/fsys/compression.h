// The file-level hooks that put a gzip or bzip2 stream under the tar layer.
// The tar library hands every hook an int handle; a stream pointer does not
// fit one, so the handle is the stream's file descriptor and the stream is
// looked up by it.
#pragma once

#include <libtar.h>

namespace vlx {

class compression {
 public:
  enum type { UNCOMPRESSED = 0, GZIP = 1, BZIP2 = 2 };

  // The hook record for GZIP and BZIP2; null (plain file I/O) for any other
  // value.
  static tartype_t* get_compression_interface(type t);

  // Open front ends: the descriptor opened with the flags and permission
  // bits (set exactly on a created file, whatever the umask), the stream
  // attached to it; -1 on failure, with nothing left open. Read-write is
  // refused with EINVAL.
  static int gzopen_frontend(const char* path, int flags, ...);
  static int BZ2_bzopen_frontend(const char* path, int flags, ...);
};

}  // namespace vlx
