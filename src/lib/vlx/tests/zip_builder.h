// Zip files for the firmware-archive tests, written with minizip: entries
// deflated, or stored raw with a directory record that declares another CRC
// or size than the truth.
#pragma once

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zip_builder {

struct entry {
  std::string name;
  std::string data;
  bool lie = false;
  uint32_t declared_crc = 0;
  uint64_t declared_size = 0;
};

inline uint32_t crc_of(const std::string& s) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(s.data()),
                                     static_cast<uInt>(s.size())));
}

inline void write(const std::string& path, const std::vector<entry>& entries) {
  zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!z) throw std::runtime_error("cannot create " + path);
  for (const auto& e : entries) {
    zip_fileinfo zi{};
    if (zipOpenNewFileInZip2(z, e.name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, e.lie ? 0 : Z_DEFLATED,
                             e.lie ? 0 : Z_DEFAULT_COMPRESSION, e.lie ? 1 : 0) != ZIP_OK ||
        zipWriteInFileInZip(z, e.data.data(), static_cast<unsigned>(e.data.size())) != ZIP_OK ||
        (e.lie ? zipCloseFileInZipRaw(z, static_cast<uLong>(e.declared_size), e.declared_crc)
               : zipCloseFileInZip(z)) != ZIP_OK) {
      zipClose(z, nullptr);
      throw std::runtime_error("cannot write " + e.name + " into " + path);
    }
  }
  if (zipClose(z, nullptr) != ZIP_OK) throw std::runtime_error("cannot finish " + path);
}

}  // namespace zip_builder
