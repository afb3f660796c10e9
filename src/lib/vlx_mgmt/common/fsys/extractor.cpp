#include "vlx_mgmt/common/fsys/extractor.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "vlx_logger/vlx_logger.h"

namespace vlx {
namespace {

vlx_logger logger() {
  static const vlx_logger l = get_logger("extractor");
  return l;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '&') out += '&';
    out += c;
  }
  return out + "\"";
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = path.find('/', start);
    const std::string part =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// A member name that stays below the target: relative, without "..".
bool safe_name(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  for (const auto& c : components(name)) {
    if (c == "..") return false;
  }
  return !components(name).empty();
}

// A symbolic link's target, seen from the member's own directory, that
// stays below the target directory.
bool safe_link(const std::string& member, const std::string& target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> parts = components(member);
  parts.pop_back();
  for (const auto& c : components(target)) {
    if (c == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else {
      parts.push_back(c);
    }
  }
  return true;
}

// The member's name exactly as the archive stores it. The tar library's
// own accessor quietly strips leading "/" and "../", which would let such
// a member through unnoticed instead of refused.
std::string stored_name(const TAR* t) {
  const tar_header& h = t->th_buf;
  if (h.gnu_longname != nullptr) return h.gnu_longname;
  std::string name(h.name, ::strnlen(h.name, sizeof h.name));
  const std::string prefix(h.prefix, ::strnlen(h.prefix, sizeof h.prefix));
  if (!prefix.empty() && std::strncmp(h.magic, "ustar", 5) == 0) name = prefix + "/" + name;
  return name;
}

std::string stored_link(const TAR* t) {
  const tar_header& h = t->th_buf;
  if (h.gnu_longlink != nullptr) return h.gnu_longlink;
  return std::string(h.linkname, ::strnlen(h.linkname, sizeof h.linkname));
}

}  // namespace

extractor::extractor(const std::string& archive_path, compression::type type)
    : path_(archive_path) {
  // Opened here, not by the tar library, which leaks when its open fails.
  tartype_t* hooks = compression::get_compression_interface(type);
  const int fd = hooks != nullptr ? hooks->openfunc(path_.c_str(), O_RDONLY, 0644)
                                  : ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || tar_fdopen(&tar_, fd, path_.data(), hooks, O_RDONLY, 0644, 0) == -1) {
    const int e = errno;
    if (fd >= 0) {
      if (hooks != nullptr) {
        hooks->closefunc(fd);
      } else {
        ::close(fd);
      }
    }
    tar_ = nullptr;
    throw ioerror("Failed to open tar file " + path_ + ": " + std::strerror(e));
  }
}

extractor::~extractor() {
  if (tar_ != nullptr && tar_close(tar_) != 0) {
    VLX_LOG_ERROR(logger(), "Failed to properly close archive " << quoted(path_) << ": "
                                                                  << std::strerror(errno));
  }
}

void extractor::extract(const boost::filesystem::path& destination, const std::string& pattern) {
  const std::string dest = destination.string();
  auto fail = [&](int err) {
    throw ioerror("Read failed for archive " + path_ + ": " + std::strerror(err));
  };
  std::set<std::string> unpacked;
  for (;;) {
    const int rc = th_read(tar_);
    if (rc == 1) break;  // end of archive
    if (rc != 0) fail(errno != 0 ? errno : EIO);
    std::string name = stored_name(tar_);
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (!pattern.empty() && ::fnmatch(pattern.c_str(), name.c_str(), 0) != 0) {
      if (TH_ISREG(tar_) && tar_skip_regfile(tar_) != 0) fail(errno);
      continue;
    }
    bool ok = safe_name(name);
    if (ok && TH_ISSYM(tar_)) ok = safe_link(name, stored_link(tar_));
    if (ok && TH_ISLNK(tar_)) {
      std::string to = stored_link(tar_);
      while (to.size() > 1 && to.back() == '/') to.pop_back();
      ok = safe_name(to) && unpacked.count(to) != 0;
    }
    // Nothing is written through a link, nor onto one: a link unpacked
    // earlier (or planted in the target) could lead anywhere.
    if (ok) {
      std::string at = dest;
      const auto parts = components(name);
      for (std::size_t i = 0; i < parts.size() && ok; ++i) {
        at += "/" + parts[i];
        struct stat st {};
        if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ok = false;
      }
    }
    if (!ok) fail(EPERM);
    std::string real = dest + "/" + name;
    if (tar_extract_file(tar_, real.data()) != 0) fail(errno);
    unpacked.insert(name);
  }
}

}  // namespace vlx
