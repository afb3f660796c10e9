#include "vlx_mgmt/common/fsys/archiver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "vlx_logger/vlx_logger.h"

namespace vlx {
namespace {

vlx_logger logger() {
  static const vlx_logger l = get_logger("archiver");
  return l;
}

std::string error_text() { return std::strerror(errno); }

}  // namespace

const boost::filesystem::path archiver::NO_CHANGE;

// The file is opened here, not by the tar library: a failed open there
// leaves its handle's tables behind.
archiver::archiver(const std::string& archive_path, compression::type type) : path_(archive_path) {
  tartype_t* hooks = compression::get_compression_interface(type);
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  const int fd = hooks != nullptr ? hooks->openfunc(path_.c_str(), flags, 0644)
                                  : ::open(path_.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) throw ioerror("Failed to initialize tar file " + path_ + ": " + error_text());
  if (tar_fdopen(&tar_, fd, path_.data(), hooks, flags, 0644, 0) == -1) {
    const int e = errno;
    if (hooks != nullptr) {
      hooks->closefunc(fd);
    } else {
      ::close(fd);
    }
    errno = e;
    tar_ = nullptr;
    throw ioerror("Failed to initialize tar file " + path_ + ": " + error_text());
  }
}

archiver::~archiver() {
  if (tar_ == nullptr) return;
  if (tar_append_eof(tar_) != 0) {
    VLX_LOG_ERROR(logger(), "Failed to append eof to archive: " << error_text());
  }
  if (tar_close(tar_) != 0) {
    VLX_LOG_ERROR(logger(), "Failed to properly close archive: " << error_text());
  }
}

namespace {
std::mutex& owner_name_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

// The tree is walked here rather than by the tar library's own walk, which
// leaks on every call that names the stored path.
void archiver::append_entry(const std::string& real, const std::string* saved) {
  struct stat st {};
  bool appended = false;
  if (::lstat(real.c_str(), &st) == 0) {
    // The tar library names each member's owner and group through
    // getpwuid/getgrgid, whose results live in static storage: two
    // archives written at once must not interleave those calls.
    std::lock_guard<std::mutex> names(owner_name_mutex());
    appended = tar_append_file(tar_, real.c_str(), saved != nullptr ? saved->c_str() : nullptr) == 0;
  }
  if (!appended) throw ioerror("Write failed for archive on " + source_ + ": " + error_text());
  if (S_ISDIR(st.st_mode)) append_children(real, saved);
}

void archiver::append_children(const std::string& real, const std::string* saved) {
  DIR* dir = ::opendir(real.c_str());
  if (dir == nullptr) throw ioerror("Write failed for archive on " + source_ + ": " + error_text());
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
      names.emplace_back(d->d_name);
    }
  }
  const int listing_error = errno;
  ::closedir(dir);
  if (listing_error != 0) {
    errno = listing_error;
    throw ioerror("Write failed for archive on " + source_ + ": " + error_text());
  }
  for (const std::string& n : names) {
    const std::string child_saved =
        saved == nullptr ? std::string() : (saved->empty() ? n : *saved + "/" + n);
    append_entry(real + "/" + n, saved == nullptr ? nullptr : &child_saved);
  }
}

void archiver::append_tree(const boost::filesystem::path& source,
                           const boost::filesystem::path& name) {
  source_ = source.string();
  if (&name == &NO_CHANGE) {
    append_entry(source_, nullptr);
    return;
  }
  const std::string saved = name.string();
  if (saved.empty()) {
    append_children(source_, &saved);  // relative members, no entry for the source
  } else {
    append_entry(source_, &saved);
  }
}

}  // namespace vlx
