// Test helpers of the firmware store and the firmware download: archives
// built with minizip (whole, or with a declared CRC or size that lies), and
// the scripted device API answering an update per archive path.
#pragma once

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "vlx_mgmt_mzl/testing/scripted_mzl_api.h"
#include "vlx_testing/read_file.h"

namespace firmware_test {

struct entry {
  std::string name;
  std::string data;
  // When set, the entry is stored raw and its directory record declares
  // these instead of the truth.
  bool lie = false;
  std::uint32_t declared_crc = 0;
  std::uint64_t declared_size = 0;
};

inline std::uint32_t crc_of(const std::string& s) {
  return static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(s.data()),
            static_cast<uInt>(s.size())));
}

inline void write_archive(const std::string& path, const std::vector<entry>& entries) {
  zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!z) throw std::runtime_error("cannot create " + path);
  for (const auto& e : entries) {
    zip_fileinfo zi{};
    const int raw = e.lie ? 1 : 0;
    const int method = e.lie ? 0 : Z_DEFLATED;
    if (zipOpenNewFileInZip2(z, e.name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, method,
                             e.lie ? 0 : Z_DEFAULT_COMPRESSION, raw) != ZIP_OK ||
        zipWriteInFileInZip(z, e.data.data(), static_cast<unsigned>(e.data.size())) != ZIP_OK) {
      throw std::runtime_error("cannot write " + e.name + " into " + path);
    }
    const int rc = e.lie ? zipCloseFileInZipRaw(z, static_cast<uLong>(e.declared_size),
                                                e.declared_crc)
                         : zipCloseFileInZip(z);
    if (rc != ZIP_OK) throw std::runtime_error("cannot close " + e.name + " in " + path);
  }
  if (zipClose(z, nullptr) != ZIP_OK) throw std::runtime_error("cannot finish " + path);
}

// A well-formed archive: INFO and one payload entry.
inline std::vector<entry> valid_entries(const std::string& tag = "1") {
  return {{"INFO", "version " + tag + "\n"}, {"firmware.bin", std::string(4096, 'f') + tag}};
}

inline std::string archive_bytes(const std::string& scratch, const std::vector<entry>& entries) {
  write_archive(scratch, entries);
  std::string bytes = vlx_testing::read_file(scratch);
  std::remove(scratch.c_str());
  return bytes;
}

// The scripted device API, where an update created from an archive path
// denotes the object scripted for that path; a path without one fails as
// an archive the library cannot read would (error 18).
class scripted_update_api : public vlx_testing::scripted_mzl_api {
 public:
  // The version the archive at the path offers (to every module).
  void offers(const std::string& path, std::uint32_t major, std::uint32_t minor,
              std::uint32_t micro, std::uint32_t revision) {
    const std::string object = "update:" + path;
    const char* parts[] = {"major_ver", "minor_ver", "micro_ver", "revision"};
    const std::uint32_t values[] = {major, minor, micro, revision};
    for (int i = 0; i < 4; ++i) {
      set_number(object, std::string("nbm_update_has_fw_after_") + parts[i], 1);
      set_number(object, std::string("nbm_update_fw_after_") + parts[i], values[i]);
    }
    std::lock_guard<std::mutex> lock(paths_mutex_);
    objects_[path] = object;
  }
  // The archive's update states no revision.
  void offers_incomplete(const std::string& path) {
    offers(path, 1, 2, 3, 4);
    unset("update:" + path, "nbm_update_has_fw_after_revision");
  }
  // Called inside every creation, before it answers (for concurrency tests).
  std::function<void(const std::string& path)> on_create;

  vlx_error_code_t nbm_update_create_from_nzr(void* nbm, const char* nzr_path, void** update,
                                              vlx_error_t* err) override {
    const std::string path = nzr_path ? nzr_path : "";
    if (on_create) on_create(path);
    std::lock_guard<std::mutex> lock(paths_mutex_);
    auto it = objects_.find(path);
    if (it == objects_.end()) {
      note("nbm_update_create_from_nzr");
      return set_error(18, err);
    }
    creates("nbm_update_create_from_nzr", object_of(nbm), it->second);
    return scripted_mzl_api::nbm_update_create_from_nzr(nbm, nzr_path, update, err);
  }

 private:
  std::mutex paths_mutex_;
  std::map<std::string, std::string> objects_;
};

}  // namespace firmware_test
