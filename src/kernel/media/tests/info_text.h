// The text of an info node read as the control request reads it: its size
// first, then the bytes. "<missing>" when no node answers the path,
// "<unreadable>" when its read fails.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/kvlx_info.h"

namespace mediatest {

inline std::string read_info_text(const std::string &path) {
  kvlx_info_access r;
  std::memset(&r, 0, sizeof r);
  std::strncpy(r.path, path.c_str(), sizeof r.path - 1);
  r.type = KVLX_INFO_TEXT;
  r.access = KVLX_INFO_READ;
  // Measured, then read with a byte to spare: a read that fills the buffer
  // means the text grew in between, and it is read again at its new size.
  for (int attempt = 0;; ++attempt) {
    r.size = 0;
    if (info_ioctl_proc(&r, nullptr) != 0) return "<missing>";
    std::vector<char> buf(r.size + 1);
    r.size = uint32_t(buf.size());
    if (info_ioctl_proc(&r, buf.data()) != 0) return "<unreadable>";
    if (r.size < buf.size() || attempt == 3) return std::string(buf.data(), r.size);
  }
}

}  // namespace mediatest
