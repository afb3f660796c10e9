/*
 * Keeps a map of archive names to paths in step with one directory, and answers version questions
 * from it. A scan fills files_; get_firmware_versions asks the device API about each file once per
 * part number and fills version_info_ and version_files_; get_file_from_version and get_file_path
 * then turn a version into a name and a name into a path. Where both locks are needed, the store's
 * mutex_ is taken first and the class lock second, and code that holds the class lock must not
 * wait for mutex_.
 */
#include "vlx_mgmt_mzl/firmware/firmware_file_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "vlx_mgmt/common/vlx_error.h"
#include "vlx_mgmt_mzl/firmware/firmware_archive_check.h"
#include "vlx_mgmt_mzl/firmware/firmware_version.h"
#include "vlx_mgmt_mzl/generated/mzl_api.h"

namespace vlx {

namespace fs = std::filesystem;

vlx_logger firmware_file_store::logger_ = get_logger("firmware_file_store");

namespace {

// The class-wide members and the lock over them and over the store's
// creation. Recursive: the constructor, run under the lock by instance(),
// reads the directory through the same lock.
struct class_state {
  std::recursive_mutex mutex;
  boost::shared_ptr<firmware_file_store> instance;
  boost::shared_ptr<mzl_api> mzl;
  std::string directory = firmware_file_store::k_default_directory;
};

// A function-local static is built on the first call, and by one thread only, so the state is
// ready even for a caller that runs during static initialization.
class_state& state() {
  static class_state s;
  return s;
}

// The non-throwing fs::status can set an error code even when its answer is simply "not found".
// These two codes are that case; the callers throw on the others.
bool is_missing(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// The bytes from the last "." to the end; "." and ".." have none.
bool has_archive_extension(const std::string& name) {
  if (name == "." || name == "..") return false;
  const auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos,
                                                  firmware_file_store::k_extension) == 0;
}

// A name that stays inside the store directory.
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The path in double quotes, a quote or ampersand inside preceded by "&".
std::string quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '&') out += '&';
    out += c;
  }
  return out + "\"";
}

bool write_new_file(const std::string& path, const void* data, uint64_t size) {
  // Any entry of that name goes first, and the new file is made exclusively
  // without following links, so a link planted under the name is replaced
  // rather than written through.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t left = size;
  bool ok = true;
  while (left > 0) {
    // write may take part of the data, so the pointer and the rest move by what it took. A result
    // of 0 counts as a failure, since repeating it might never end.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<uint64_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too. After a
  // failure the name is removed, and no partial archive is left for a later scan to list.
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace

boost::shared_ptr<firmware_file_store> firmware_file_store::instance() {
  auto& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  // A constructor that throws leaves no store behind.
  if (!s.instance) s.instance = boost::shared_ptr<firmware_file_store>(new firmware_file_store());
  return s.instance;
}

void firmware_file_store::initialize(boost::shared_ptr<mzl_api> mzl) {
  auto& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.mzl = std::move(mzl);
}

bool firmware_file_store::is_initialized() {
  auto& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  return static_cast<bool>(s.mzl);
}

// Existence is the sole condition, so a regular file is accepted as well; the scan then logs an
// error and lists nothing.
bool firmware_file_store::set_firmware_directory(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec && !is_missing(ec)) throw fs::filesystem_error("firmware directory", path, ec);
  if (!fs::exists(st)) return false;
  {
    auto& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.directory = path;
  }
  // The class lock is released before this call. update_firmware_directory takes mutex_ and then
  // the class lock, so holding the class lock here could deadlock with a thread that already has
  // mutex_ and waits for the class lock.
  instance()->update_firmware_directory();
  return true;
}

std::string firmware_file_store::get_current_firmware_directory() {
  auto& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  return s.directory;
}

// Fills files_ without mutex_, because no other thread can know the object during its
// construction.
firmware_file_store::firmware_file_store() { scan_directory(files_); }

void firmware_file_store::shutdown() {
  auto& s = state();
  // Declared outside the locked block, so the store's destructor runs after the class lock is
  // released. The directory setting is kept, and the next store scans the same place.
  boost::shared_ptr<firmware_file_store> dropped;
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    dropped.swap(s.instance);
    s.mzl.reset();
  }
  // `dropped` may be the last reference to this very store: it goes last.
}

// Becomes true once a scan has got through an existing path, even one that could not be listed. A
// missing directory does not set it, and nothing sets it back to false.
bool firmware_file_store::firmware_directory_scanned() const { return scanned_; }

std::string firmware_file_store::join(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

void firmware_file_store::scan_directory(file_map& out) {
  // Collected apart from `out` and swapped in at the end, so a scan that throws leaves the
  // caller's map as it was.
  file_map found;
  const std::string dir = get_current_firmware_directory();
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (ec && !is_missing(ec)) throw fs::filesystem_error("firmware store directory", dir, ec);
  if (!fs::exists(st)) {
    out.swap(found);
    return;
  }
  VLX_LOG_DEBUG(logger_, "Scanning firmware store directory: " << dir);
  fs::directory_iterator it(dir, ec);
  if (ec) {
    VLX_LOG_ERROR(logger_, "Error iterating directory: " << dir << ", error: " << ec.message());
    // The end iterator skips the loop, and clearing the code keeps the check after it from
    // throwing. The result is an empty listing with a logged error.
    it = fs::directory_iterator();
    ec.clear();
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw fs::filesystem_error("firmware store directory", dir, ec);
    const std::string name = it->path().filename().string();
    VLX_LOG_DEBUG(logger_, "Checking file: " << name);
    if (!has_archive_extension(name)) continue;
    // Links are followed: a link to a regular file counts, a broken one not.
    std::error_code entry_ec;
    // An entry deleted since it was listed comes back as not found and is passed over, the same as
    // a broken link.
    const fs::file_status entry = fs::status(it->path(), entry_ec);
    if (entry_ec && !is_missing(entry_ec)) {
      throw fs::filesystem_error("firmware store entry", it->path(), entry_ec);
    }
    if (!fs::is_regular_file(entry)) continue;
    const std::string path = join(dir, name);
    found[name] = path;
    VLX_LOG_DEBUG(logger_, "Firmware file detected: " << name << ", " << path);
  }
  // A failed increment leaves the end iterator, which would look like a complete listing; the code
  // tells the two apart.
  if (ec) throw fs::filesystem_error("firmware store directory", dir, ec);
  scanned_ = true;
  out.swap(found);
}

bool firmware_file_store::update_firmware_directory() {
  std::lock_guard<std::mutex> lock(mutex_);
  file_map found;
  scan_directory(found);
  // Names and paths are compared, not contents. An archive rewritten in place is no change, while
  // the same names in another directory are one.
  if (found == files_) return false;
  files_.swap(found);
  // Both maps are dropped together. A part number left in version_info_ would be answered from
  // there, and its entry in version_files_ would not be built again.
  version_info_.clear();
  version_files_.clear();
  return true;
}

firmware_file_store::versions_ptr firmware_file_store::get_firmware_versions(
    const std::string& part_number, void* nbm) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto known = version_info_.find(part_number);
  // The remembered pointer may be null: "nothing offered" is an answer too, and it spares asking
  // about every archive again.
  if (known != version_info_.end()) return known->second;

  boost::shared_ptr<mzl_api> mzl;
  {
    auto& s = state();
    std::lock_guard<std::recursive_mutex> class_lock(s.mutex);
    // The copy keeps the API alive while it is in use, even if shutdown() drops the shared one,
    // and lets the class lock go before the slow device calls.
    mzl = s.mzl;
  }
  if (!mzl) {
    // Not remembered: the answer becomes possible once the API is given.
    VLX_LOG_ERROR(logger_, "No device API to read firmware versions for part number "
                               << part_number);
    return versions_ptr();
  }

  firmware_version best(0, 0, 0, 0);
  auto by_version = boost::make_shared<file_map>();
  std::string list;
  for (const auto& file : files_) {
    vlx_error err;
    // Reset for each file, so that one archive's failure is not taken for the next one's.
    set_error(0, &err);
    const firmware_version v = firmware_version::from_nbm_firmware(mzl, nbm, file.second, err);
    if (err.code != 0 || err.domain != 0) {
      VLX_LOG_DEBUG(logger_, "Failed to find firmware update for part number "
                                 << part_number << " in file " << file.second);
      continue;
    }
    if (v.get_major() == 0 && v.get_minor() == 0 && v.get_micro() == 0 && v.get_build() == 0) {
      continue;
    }
    if (best < v) best = v;
    // Two archives with one version share a key: both appear in the list, but the map keeps the
    // later file name. With 2.0.0/5 in a.nzr and b.nzr, a lookup gives b.nzr.
    const std::string key = v.format();
    if (!by_version->empty()) list += ",";
    list += key + ":" + file.first;
    (*by_version)[key] = file.first;
  }
  versions_ptr record;
  if (!by_version->empty()) {
    version_files_[part_number] = by_version;
    auto r = boost::make_shared<available_versions>();
    r->list = boost::make_shared<const std::string>(list);
    r->major = static_cast<int32_t>(best.get_major());
    r->minor = static_cast<int32_t>(best.get_minor());
    r->micro = static_cast<int32_t>(best.get_micro());
    r->revision = static_cast<int32_t>(best.get_build());
    record = r;
  }
  version_info_[part_number] = record;
  return record;
}

bool firmware_file_store::get_file_from_version(const std::string& version, int32_t revision,
                                                const std::string& part_number,
                                                std::string& file_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto part = version_files_.find(part_number);
  if (part == version_files_.end()) return false;
  // Builds the same key as firmware_version::format(), for example "1.2.4" and 10 to "1.2.4/10";
  // the two must change together. The lookup finds nothing until get_firmware_versions has been
  // asked for the part number, and file_name is untouched on failure.
  auto file = part->second->find(version + "/" + std::to_string(revision));
  if (file == part->second->end()) return false;
  file_name = file->second;
  return true;
}

bool firmware_file_store::get_file_path(const std::string& file_name, std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(file_name);
  if (it == files_.end()) return false;
  path = it->second;
  return true;
}

bool firmware_file_store::store_file(const std::string& file_name, const void* data,
                                     uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The list decides here, not the disk: a known name is refused without a message even if its
  // file has since been deleted.
  if (files_.count(file_name)) return false;
  const std::string path = join(get_current_firmware_directory(), file_name);
  if (!is_plain_name(file_name)) {
    VLX_LOG_ERROR(logger_, "Failed to create new firmware file on disk: " << quoted(path));
    return false;
  }
  // The bytes are checked in memory before the disk is touched, so a refused archive neither
  // creates a file nor replaces one.
  const std::string reason = firmware_archive_check::check_memory(data, size);
  if (!reason.empty() || !write_new_file(path, data, size)) {
    VLX_LOG_ERROR(logger_, "Failed to create new firmware file on disk: " << quoted(path));
    return false;
  }
  files_[file_name] = path;
  return true;
}

firmware_file_store::file_map firmware_file_store::files() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_;
}

}  // namespace vlx
