/*
 * Turns the command line into one info-tree request on the first control device that opens, and
 * prints the reply. A request sends the same record twice: with size 0 to learn the node's type,
 * size and mode, then to read or write the value. print_record formats the result, and for the
 * listing under --all it calls request again for each name. Failures come back as negative errno
 * values, or as write_failed from a binary write, and both end as exit code 1.
 */
#include "proc_key_run.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tool_common.h"
#include "vlx/tool.h"
#include "vlx/uvxc.h"

namespace vlx_proc_key {

namespace {

// Text data follows the record in the same buffer, so this is also the offset of its first byte.
constexpr size_t kRecordBytes = sizeof(vortel_info_proc_arg);
// One byte of the path field stays free for the terminating NUL.
constexpr size_t kKeyLimit = VORTEL_INFO_PATH_BYTES - 1;
constexpr unsigned kVerbose = 1, kAll = 2;

// These must match the numbers the driver puts in the record's type field; request_on refuses a
// type that is not listed.
enum node_type : int32_t { kInt32 = 2, kUint32 = 3, kUint64 = 4, kString = 5, kText = 6, kSeqfile = 7 };

// Binary output that cannot be written ends the run with 1.
struct write_failed {};

// Each long option returns its short letter, so one switch serves both forms. Note that V is
// verbose and v is version.
const option kLongOptions[] = {
    {"all", no_argument, nullptr, 'a'},     {"binary", no_argument, nullptr, 'b'},
    {"verbose", no_argument, nullptr, 'V'}, {"version", no_argument, nullptr, 'v'},
    {"hex", no_argument, nullptr, 'x'},     {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

void print_usage(FILE *out, const char *program) {
  vlx_util::tool_print_usage_banner(out, program);
  std::fprintf(out, "usage: %s [<proc key>] [<proc value>]\n", program);
  std::fputs(
      "  Options:\n"
      "   -a, --all           Print all key names and key values.\n"
      "   -b, --binary        Print data as a binary blob.\n"
      "   -V, --verbose       Print name, type, and read/write properties.\n"
      "   -v, --version       Print version information.\n"
      "   -x, --hex           Print numeric values in hex.\n"
      "   -h, --help          Print the help menu.\n\n"
      "If no key is provided, the entire key space is dumped.\n\n",
      out);
}

// The leading space parts the word from the access letters in the verbose line, as in
// "/vortel/a/limit RW UINT32".
const char *type_word(int32_t type) {
  switch (type) {
    case kInt32: return " INT32";
    case kUint32: return " UINT32";
    case kUint64: return " UINT64";
    case kString: return " STRING";
    case kText: return " TEXT";
    case kSeqfile: return " SEQFILE";
    default: return " UNKNOWN TYPE";
  }
}

// Output settings shared by a request and the requests nested in it. device must be set before
// request is called, since each call opens it by that path.
struct tool {
  FILE *out;
  FILE *err;
  bool binary = false;
  bool hex = false;
  std::string device;

  // In text mode NULs end lines and the slash that begins each path is
  // left out; in binary mode the bytes go out unchanged.
  void print_data(const char *data, size_t len) {
    if (binary) {
      if (len && std::fwrite(data, 1, len, out) != len) {
        std::fprintf(err, "write failed\n");
        throw write_failed{};
      }
      return;
    }
    // "/vortel/a\0/vortel/b\0" prints as "vortel/a" and "vortel/b" on two lines.
    for (size_t i = 0; i < len; ++i) {
      const char c = data[i];
      if (c == '\0') {
        std::fputc('\n', out);
      } else if (c == '/' && (i == 0 || data[i - 1] == '\0')) {
        continue;
      } else {
        std::fputc(c, out);
      }
    }
  }

  // Expects the record as the second send left it, with the node's own mode put back.
  void print_record(std::vector<uint8_t> &buf, unsigned flags) {
    auto *rec = reinterpret_cast<vortel_info_proc_arg *>(buf.data());
    if (flags & kVerbose) {
      // strnlen keeps the read inside the path field even if it holds no NUL.
      std::string key(rec->path, strnlen(rec->path, sizeof rec->path));
      for (char &c : key)
        if (c == '.') c = '/';
      std::fprintf(out, "%s %s%s%s\n", key.c_str(), (rec->mode & VORTEL_INFO_READ) ? "R" : "",
                   (rec->mode & VORTEL_INFO_WRITE) ? "W" : "", type_word(rec->type));
      std::fprintf(out, "size=%d\n", int(rec->size));
      std::fprintf(out, "mode=%d\n", int(rec->mode));
    }
    char *data = reinterpret_cast<char *>(buf.data() + kRecordBytes);
    // The size in the second reply may differ from the one the buffer was made for, so the smaller
    // wins: room for 12 bytes and a size of 20 prints 12.
    const size_t len = buf.size() - kRecordBytes < rec->size ? buf.size() - kRecordBytes : rec->size;
    switch (rec->type) {
      case kInt32:
        // Only the low 32 bits count: 0xfffffffb prints as -5, or as 0xfffffffb with --hex.
        std::fprintf(out, hex ? "0x%x" : "%d", int32_t(uint32_t(rec->value)));
        break;
      case kUint32:
        std::fprintf(out, hex ? "0x%x" : "%u", uint32_t(rec->value));
        break;
      case kUint64:
        std::fprintf(out, hex ? "0x%llx" : "%llu", static_cast<unsigned long long>(rec->value));
        break;
      case kText:
      case kSeqfile:
        print_data(data, len);
        break;
      case kString: {
        // An empty path marks the listing. Only there are dots separators; in an ordinary string
        // value they are data and stay.
        const bool listing = rec->path[0] == '\0';
        if (listing) {
          for (size_t i = 0; i < len; ++i)
            if (data[i] == '.') data[i] = '/';
        }
        if (listing && (flags & kAll)) {
          size_t at = 0;
          while (at < len) {
            // n stops at len when the last name has no NUL, which is why the print below adds the
            // end byte only if there is one.
            const size_t n = strnlen(data + at, len - at);
            std::fprintf(out, "%s\n", std::string(79, '-').c_str());
            // The name with its end, so that it prints as a line.
            print_data(data + at, n < len - at ? n + 1 : n);
            // The driver's paths use dots, so the name is turned back before it is asked for. The
            // nested request runs without kAll while the outer device is still open, and its
            // result is dropped so that one failing key does not stop the rest.
            std::string name(data + at, n);
            for (char &c : name)
              if (c == '/') c = '.';
            (void)request(name, nullptr, flags & ~kAll);
            at += n + 1;
          }
        } else {
          print_data(data, len);
        }
        break;
      }
      default:
        break;
    }
    // The listing and any text that ends in a newline are thus followed by an empty line. With
    // --binary nothing is added; numbers still print as digits.
    if (!binary) std::fputc('\n', out);
  }

  // One whole request for `key` (empty: the listing), writing `value` when
  // given. 0 or a negative errno.
  int request(const std::string &key, const uint32_t *value, unsigned flags) {
    int e = 0;
    uvxc_device *dev = uvxc_open(device.c_str(), &e);
    if (!dev) {
      std::fprintf(err, "Error: '%s' device could not be opened.\n", device.c_str());
      // The result must not be 0 here, because the caller takes 0 as success.
      return e ? -e : -ENODEV;
    }
    // Closed also when a failed binary write ends the run.
    struct closer {
      uvxc_device *dev;
      ~closer() {
        int ignored = 0;
        uvxc_close(dev, &ignored);
      }
    } guard{dev};
    return request_on(dev, key, value, flags);
  }

  int request_on(uvxc_device *dev, const std::string &key, const uint32_t *value, unsigned flags) {
    // The zeroes matter: size 0 makes the first send a description, and the path is already
    // terminated after the copy.
    std::vector<uint8_t> buf(kRecordBytes, 0);
    auto *rec = reinterpret_cast<vortel_info_proc_arg *>(buf.data());
    if (key.size() > kKeyLimit) {
      std::fprintf(err, "Error: proc key exceeds limit of %u characters.\n", unsigned(kKeyLimit));
      return -EINVAL;
    }
    std::memcpy(rec->path, key.data(), key.size());
    if (send(dev, buf) != 0) {
      // Saved at once, since the printing below may change errno.
      const int e = errno;
      if (e == ENOENT) {
        std::fprintf(err, "Error: Key '%s' is not found.\n", key.c_str());
      } else {
        std::fprintf(err, "Error: '%s' the device returned ioctl error %d.\n", device.c_str(), e);
      }
      return -e;
    }
    // The field is about to carry the requested access instead, so the node's own mode is kept for
    // the check here and for the verbose output.
    const uint32_t mode = rec->mode;
    if (value && !(mode & VORTEL_INFO_WRITE)) {
      std::fprintf(err, "Error: the key '%s' does not allow writes.\n", key.c_str());
      return -EACCES;
    }
    rec->mode = VORTEL_INFO_READ;
    switch (rec->type) {
      case kInt32:
      case kUint32:
      case kUint64: {
        // A size that disagrees with the type is refused before any value is read or written.
        const uint32_t want = rec->type == kUint64 ? 8 : 4;
        if (rec->size != want) {
          std::fprintf(err, "Error: ioctl claims size of %d but type %d.\n", int(rec->size), int(rec->type));
          return -EINVAL;
        }
        // After a write the record is printed like a read, so "vortel/a/limit 0x10" shows 16 when
        // the driver leaves the value in place.
        if (value) {
          rec->value = *value;  // a 64-bit node gets 0 in its high half
          rec->mode = VORTEL_INFO_WRITE;
        }
        break;
      }
      case kString:
      case kText:
      case kSeqfile: {
        // A value for a text node is not written: the node is read.
        const size_t total = kRecordBytes + rec->size;
        try {
          buf.resize(total, 0);
        } catch (const std::bad_alloc &) {
          std::fprintf(err, "Error: Out of memory trying to allocate %u bytes.\n", unsigned(total));
          return -ENOMEM;
        }
        // The resize may have moved the buffer, which makes the earlier pointer invalid.
        rec = reinterpret_cast<vortel_info_proc_arg *>(buf.data());
        break;
      }
      default:
        std::fprintf(err, "Error: Unknown type %d returned by ioctl.\n", int(rec->type));
        return -EINVAL;
    }
    if (send(dev, buf) != 0) {
      std::fprintf(err, "Error: '%s' the device returned ioctl error %d.\n", device.c_str(), errno);
      return -errno;
    }
    rec->mode = mode;
    print_record(buf, flags);
    return 0;
  }

  // Returns 0, or -1 with errno set. Clearing errno first tells a failure that set none from a
  // stale value, and such a failure becomes EIO.
  static int send(uvxc_device *dev, std::vector<uint8_t> &buf) {
    errno = 0;
    const int r = uvxc_request_done(dev->fd, uvxc_ioctl(dev->fd, VORTEL_IOCTL_INFO_PROC, buf.data()));
    if (r < 0 && errno == 0) errno = EIO;
    return r < 0 ? -1 : 0;
  }
};

// A value word: "0x"/"0X" and hexadecimal digits, or decimal digits; false
// when no digit could be read (the word then counts as absent).
bool parse_value(const char *word, uint32_t *v) {
  int base = 10;
  const char *p = word;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  // The first character is checked here because strtoul would also accept spaces or a sign, and
  // would return 0 for a word without digits. It stops at the first other character, so "12abc"
  // reads as 12.
  if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(*p)) : std::isdigit(static_cast<unsigned char>(*p)))) {
    // "0x" alone still read its 0.
    if (base == 16) {
      *v = 0;
      return true;
    }
    return false;
  }
  *v = uint32_t(std::strtoul(p, nullptr, base));
  return true;
}

}  // namespace

int proc_key_run(int argc, char **argv, FILE *out, FILE *err) {
  const char *program = vlx_util::tool_program_name(argv[0]);
  tool t{out, err, false, false, std::string()};
  unsigned flags = 0;
  // Zero makes glibc's getopt start afresh, so the function can run more than once in a process.
  // opterr is cleared so that a bad option prints only the usage text.
  optind = 0;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "abVvxh", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'a': flags |= kAll; break;
      case 'b': t.binary = true; break;
      case 'V': flags |= kVerbose; break;
      case 'x': t.hex = true; break;
      case 'v':
        std::fprintf(out, "%s\n", tool_build_text());
        return 0;
      case 'h':
        print_usage(out, program);
        return 0;
      default:
        print_usage(err, program);
        return 2;
    }
  }
  // "vortel/a/limit" becomes ".vortel.a.limit", and the added dot counts towards the key limit.
  // With no key argument the string stays empty, which requests the listing.
  std::string key;
  if (optind < argc) {
    key = argv[optind];
    for (char &ch : key)
      if (ch == '/') ch = '.';
    if (key[0] != '.') key.insert(key.begin(), '.');
  }
  uint32_t value = 0;
  // A word that does not parse leaves have_value false, so the node is read rather than written.
  const bool have_value = optind + 1 < argc && parse_value(argv[optind + 1], &value);

  // The open is only a probe and is closed again; request reopens the node by its path. An index
  // that does not open or has no name is passed over.
  for (int n = 0; n <= UVXC_PROBE_LAST && t.device.empty(); ++n) {
    int e = 0;
    uvxc_device *dev = uvxc_open_by_index(n, &e);
    if (!dev) continue;
    uvxc_close(dev, &e);
    char path[4096];
    if (uvxc_node_name(path, sizeof path, unsigned(n)) == 0) t.device = path;
  }
  if (t.device.empty()) {
    std::fprintf(err, "Error: could not open control device\n");
    return 1;
  }
  try {
    return t.request(key, have_value ? &value : nullptr, flags) == 0 ? 0 : 1;
  } catch (const write_failed &) {
    return 1;
  }
}

}  // namespace vlx_proc_key
