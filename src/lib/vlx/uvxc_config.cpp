// Driver configuration entries: size, enumeration, reading and setting by
// key, and the options file that makes a change survive a driver reload.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "vlx/uvxc.h"

namespace {

int send(int fd, uint32_t cmd, void *arg) {
  errno = 0;
  return uvxc_request_done(fd, uvxc_ioctl(fd, cmd, arg));
}

std::mutex g_path_lock;
std::string g_options_path = UVXC_OPTIONS_PATH_DEFAULT;

// A value that the options line can carry as it stands: one word that the
// module loader reads as one parameter value, nothing it would read as a
// comment, a quote or an escape.
bool safe_option_value(const std::string &v) {
  for (unsigned char c : v) {
    if (c <= ' ' || c == 0x7f || c == '#' || c == '"' || c == '\'' || c == '\\') return false;
  }
  return true;
}

size_t bounded_len(const char *s, size_t cap) {
  const void *nul = std::memchr(s, 0, cap);
  return nul ? size_t(static_cast<const char *>(nul) - s) : cap;
}

std::string text_of(const vortel_config_value &v) {
  return std::string(v.text, bounded_len(v.text, sizeof v.text));
}

// The driver's table holds a few dozen entries; a size record beyond this,
// or one whose key bytes are not 81 per entry, is not a table the library
// reads (and must not size its buffers).
constexpr uint32_t k_max_config_entries = 1024;

uint32_t list_count(const vortel_config_value &v) {
  return v.list.count < VORTEL_CONFIG_LIST_MAX ? v.list.count : VORTEL_CONFIG_LIST_MAX;
}

// The written form of an entry's current value when it differs from its
// default; false when the entry is not written.
bool changed_value(const uvxc_config_entry &e, std::string *out) {
  switch (e.type) {
    case VORTEL_CONFIG_INT:
    case VORTEL_CONFIG_INT_ALT:
      if (e.current.integer == e.default_value.integer) return false;
      *out = std::to_string(int32_t(e.current.integer));
      return true;
    case VORTEL_CONFIG_TEXT:
      if (std::memcmp(e.current.text, e.default_value.text, sizeof e.current.text) == 0)
        return false;
      *out = text_of(e.current);
      return true;
    case VORTEL_CONFIG_LIST: {
      // The driver returns no default list: it counts as empty.
      uint32_t n = list_count(e.current);
      if (n == 0) return false;
      out->clear();
      for (uint32_t i = 0; i < n; ++i) {
        if (i) *out += ',';
        *out += std::to_string(e.current.list.values[i]);
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

extern "C" {

void uvxc_set_options_path(const char *path) {
  std::lock_guard<std::mutex> g(g_path_lock);
  g_options_path = path && *path ? path : UVXC_OPTIONS_PATH_DEFAULT;
}

const char *uvxc_options_path(void) {
  std::lock_guard<std::mutex> g(g_path_lock);
  return g_options_path.c_str();
}

int uvxc_config_get_size(int fd, vortel_config_size_arg *rec) {
  return send(fd, VORTEL_IOCTL_CONFIG_GET_SIZE, rec);
}

int uvxc_config_enumerate(int fd, uint32_t size, char *keys) {
  const size_t bytes = sizeof(vortel_config_enum_arg) + size;
  auto *buf = static_cast<char *>(std::calloc(1, bytes));
  if (!buf) {
    errno = ENOMEM;
    return -1;
  }
  vortel_config_enum_arg hdr{size, 0};
  std::memcpy(buf, &hdr, sizeof hdr);
  int r = send(fd, VORTEL_IOCTL_CONFIG_ENUMERATE, buf);
  int e = errno;
  if (r == 0) std::memcpy(keys, buf + sizeof hdr, size);
  std::free(buf);
  errno = e;
  return r;
}

int uvxc_config_get(int fd, uvxc_config_entry *entry) {
  if (!uvxc_probe_driver()) return EINVAL;
  return send(fd, VORTEL_IOCTL_CONFIG_GET, entry);
}

int uvxc_config_get_all(int fd, uvxc_config_entry **entries) {
  *entries = nullptr;
  vortel_config_size_arg size{};
  if (uvxc_config_get_size(fd, &size) != 0) return -1;
  if (size.count > k_max_config_entries || size.bytes != size.count * VORTEL_CONFIG_KEY_BYTES) {
    errno = EPROTO;
    return -1;
  }
  std::vector<char> keys;
  try {
    keys.assign(size.bytes + 1, 0);
  } catch (const std::bad_alloc &) {
    return -12;
  }
  if (uvxc_config_enumerate(fd, size.bytes, keys.data()) != 0) return -1;
  auto *all = static_cast<uvxc_config_entry *>(
      std::calloc(size.count ? size.count : 1, sizeof(uvxc_config_entry)));
  if (!all) return -1;
  // One probe for the whole walk: a read of every entry behind a probe of
  // its own costs four times the reads themselves.
  if (size.count > 0 && !uvxc_probe_driver()) {
    std::free(all);
    // A count of 22 would read as success.
    return -EINVAL;
  }
  size_t at = 0;
  for (uint32_t i = 0; i < size.count; ++i) {
    // Keys past the end of what the driver filled read as empty.
    const char *key = at < size.bytes ? keys.data() + at : "";
    size_t len = bounded_len(key, size.bytes - (at < size.bytes ? at : size.bytes));
    std::snprintf(all[i].key, sizeof all[i].key, "%.*s", int(len), key);
    at += len + 1;
    int r = send(fd, VORTEL_IOCTL_CONFIG_GET, &all[i]);
    if (r != 0) {
      std::free(all);
      return r > 0 ? -r : r;
    }
  }
  *entries = all;
  return int(size.count);
}

int uvxc_config_set(int fd, uvxc_config_setting *setting, uint32_t flags) {
  if (!uvxc_probe_driver()) return flags & UVXC_CONFIG_NO_DRIVER_OK ? 0 : EINVAL;
  auto *copy = new (std::nothrow) uvxc_config_setting;
  if (!copy) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(copy, setting, sizeof *copy);
  std::memset(copy->stored4312, 0, sizeof copy->stored4312);
  int r = send(fd, VORTEL_IOCTL_CONFIG_SET, copy);
  int e = errno;
  std::memcpy(setting, copy, sizeof *copy);
  delete copy;
  errno = e;
  if (r != 0) return r;
  if (flags & UVXC_CONFIG_PERSIST) {
    auto *entry = new (std::nothrow) uvxc_config_entry{};
    if (!entry) {
      errno = ENOMEM;
      return -1;
    }
    std::memcpy(entry->key, setting->key, sizeof entry->key);
    entry->key[sizeof entry->key - 1] = 0;
    r = uvxc_config_get(fd, entry);
    bool read_only = entry->read_only != 0;
    delete entry;
    if (r != 0) return r;
    if (!read_only) uvxc_write_modprobe_options(fd);
  }
  return 0;
}

int uvxc_write_modprobe_options(int fd) {
  uvxc_config_entry *entries = nullptr;
  int n = uvxc_config_get_all(fd, &entries);
  if (n <= 0 || !entries) {
    uvxc_free(entries);
    return 1;
  }
  std::string line = "options nubrim-mzl ";
  bool refused = false;
  for (int i = 0; i < n; ++i) {
    const uvxc_config_entry &e = entries[i];
    std::string name(e.name, bounded_len(e.name, sizeof e.name));
    std::string value;
    if (e.read_only || name.empty() || !changed_value(e, &value)) continue;
    // The loader reads each word up to its first "=" as the name.
    if (name.find('=') != std::string::npos) {
      std::fprintf(stderr, "Refusing to write the driver option %s: its name holds '='.\n", name.c_str());
      refused = true;
      break;
    }
    if (!safe_option_value(name) || !safe_option_value(value)) {
      std::fprintf(stderr, "Refusing to write the driver option %s: its value holds a blank, a control "
                   "character, '#', a quote or a backslash.\n", name.c_str());
      refused = true;
      break;
    }
    line += name + "=" + value + " ";
  }
  uvxc_free(entries);
  if (refused) return 1;
  line += "\n";

  // Written beside the file and renamed over it, so a reader never sees a
  // half-written line and a failed write leaves the old file in place.
  std::string path = uvxc_options_path();
  std::string tmp = path + ".tmpXXXXXX";
  std::vector<char> tmpl(tmp.begin(), tmp.end());
  tmpl.push_back(0);
  int tfd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (tfd < 0) {
    std::perror("fopen");
    return 1;
  }
  FILE *f = fdopen(tfd, "w");
  if (!f) {
    std::perror("fopen");
    ::close(tfd);
    ::unlink(tmpl.data());
    return 1;
  }
  if (std::fwrite(line.data(), 1, line.size(), f) != line.size() || std::fflush(f) != 0) {
    std::perror("fwrite");
    std::fclose(f);
    ::unlink(tmpl.data());
    return 1;
  }
  ::fchmod(tfd, 0644);
  if (std::fclose(f) != 0) {
    std::perror("fwrite");
    ::unlink(tmpl.data());
    return 1;
  }
  if (std::rename(tmpl.data(), path.c_str()) != 0) {
    std::perror("rename");
    ::unlink(tmpl.data());
    return 1;
  }
  return 0;
}

}  // extern "C"
