// The process-wide firmware store: the ".nzr" archives of one directory, the
// versions they offer to a flash module (asked of the device API, remembered
// per part number until a rescan sees the archives change) and the archive
// that holds a requested version.
//
// Threads: the update thread and CIM method calls use the store under the
// provider mutex, the download worker without it. One process-wide lock
// guards the class-wide members (the store, the device API, the directory)
// and the store's creation; `mutex_` guards the maps. A device-API answer is
// built whole under `mutex_`, so a rescan waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <boost/core/noncopyable.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "vlx_logger/vlx_logger.h"

namespace vlx {

class mzl_api;

class firmware_file_store : private boost::noncopyable {
 public:
  // What the archives offer one part number; never changed once built.
  struct available_versions {
    boost::shared_ptr<const std::string> list;  // "<version>:<file>" entries joined by ","
    int32_t major;
    int32_t minor;
    int32_t micro;
    int32_t revision;
  };
  using versions_ptr = boost::shared_ptr<const available_versions>;
  using file_map = std::map<std::string, std::string>;

  static constexpr const char* k_default_directory = "/usr/share/vlx/firmware";
  static constexpr const char* k_extension = ".nzr";

  // The process-wide store, created (and scanned) on first use.
  static boost::shared_ptr<firmware_file_store> instance();
  static void initialize(boost::shared_ptr<mzl_api> mzl);
  static bool is_initialized();
  // False when nothing exists at the path; else takes it, creates the store
  // if there is none and rescans it.
  static bool set_firmware_directory(const std::string& path);
  static std::string get_current_firmware_directory();

  // Scans the current directory straight into the archive list.
  firmware_file_store();
  virtual ~firmware_file_store() = default;

  // Drops the process-wide store and the device API. A thread still holding
  // the store finishes with its own reference; the next user makes a new one.
  virtual void shutdown();

  bool firmware_directory_scanned() const;
  // Lists the store directory into `out`, replacing its contents.
  void scan_directory(file_map& out);
  // True when the set of archives changed; the remembered answers are then
  // dropped.
  bool update_firmware_directory();
  // Empty when no archive offers a version for the part number.
  versions_ptr get_firmware_versions(const std::string& part_number, void* nbm);
  bool get_file_from_version(const std::string& version, int32_t revision,
                             const std::string& part_number, std::string& file_name);
  bool get_file_path(const std::string& file_name, std::string& path);
  // Writes a new archive; it must pass the archive check first.
  bool store_file(const std::string& file_name, const void* data, uint64_t size);

  // The archives of the last scan (a copy).
  file_map files() const;

 private:
  static std::string join(const std::string& directory, const std::string& name);

  static vlx_logger logger_;

  file_map files_;
  std::map<std::string, versions_ptr> version_info_;
  std::map<std::string, boost::shared_ptr<file_map>> version_files_;
  std::atomic<bool> scanned_{false};
  mutable std::mutex mutex_;
};

}  // namespace vlx
