// vlx-lib-demo: opens a control device through the device library (with the
// version handshake), prints the driver's version and information, and
// lists the driver's info tree with each node's value.
//
//   vlx-lib-demo [NODE]      (default: the first control device, vxc0)
//
// Exit status: 0 when the handshake passed and the tree was listed, 1 when
// either failed.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vlx/tools/info_listing.h"
#include "vlx/uvxc.h"

namespace {

// One INFO_PROC request on a record followed by `data` bytes.
int info_request(int fd, const std::string &path, uint32_t size, int32_t type, uint32_t mode,
                 std::vector<char> *buf, vortel_info_proc_arg *out) {
  // Refilling the buffer discards the previous reply, so pointers into it do not survive another
  // call. The extra zero byte is not counted in the size sent, which leaves a terminator after a
  // value that fills its space.
  buf->assign(sizeof(vortel_info_proc_arg) + size + 1, 0);
  auto *rec = reinterpret_cast<vortel_info_proc_arg *>(buf->data());
  std::snprintf(rec->path, sizeof rec->path, "%s", path.c_str());
  rec->size = size;
  rec->type = type;
  rec->mode = mode;
  errno = 0;
  int r = uvxc_request_done(fd, uvxc_ioctl(fd, VORTEL_IOCTL_INFO_PROC, buf->data()));
  *out = *rec;
  return r;
}

// Asks twice: a request with size 0 learns the node's type and size, then a second one reads into
// a buffer of that size. A failure becomes text such as "<Permission denied>", so one unreadable
// node does not stop the listing.
std::string node_value(int fd, const std::string &path) {
  std::vector<char> buf;
  vortel_info_proc_arg head{};
  if (info_request(fd, path, 0, 0, 0, &buf, &head) != 0)
    return std::string("<") + std::strerror(errno) + ">";
  if (head.type == 1) return "<directory>";
  if (head.size == 0) return "";
  vortel_info_proc_arg rec{};
  if (info_request(fd, path, head.size, head.type, VORTEL_INFO_READ, &buf, &rec) != 0)
    return std::string("<") + std::strerror(errno) + ">";
  // Numbers come from the record's value field, not from the bytes behind it. The type picks the
  // width and sign: low bits 0xFFFFFFFF print as -1 for type 2 and as 4294967295 for type 3.
  switch (head.type) {
    case 2: return std::to_string(int32_t(rec.value));
    case 3: return std::to_string(uint32_t(rec.value));
    case 4: return std::to_string(rec.value);
    default: {
      // The length is bounded because the text may fill its space without a terminator. Trailing
      // newlines are dropped since info_listing_line ends its output with one, and a second would
      // show as a blank line.
      std::string text(buf.data() + sizeof(vortel_info_proc_arg),
                       strnlen(buf.data() + sizeof(vortel_info_proc_arg), rec.size));
      while (!text.empty() && text.back() == '\n') text.pop_back();
      return text;
    }
  }
}

// The empty path stands for the whole tree. Its data is a run of zero-terminated paths, ended by
// an empty one or by the end of the data.
int list_info_tree(int fd) {
  std::vector<char> buf;
  vortel_info_proc_arg head{};
  if (info_request(fd, "", 0, 0, 0, &buf, &head) != 0) {
    std::fprintf(stderr, "vlx-lib-demo: listing the info tree failed: %s\n", std::strerror(errno));
    return 1;
  }
  vortel_info_proc_arg rec{};
  if (info_request(fd, "", head.size, 0, VORTEL_INFO_READ, &buf, &rec) != 0) {
    std::fprintf(stderr, "vlx-lib-demo: listing the info tree failed: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("Info tree:\n");
  const char *p = buf.data() + sizeof(vortel_info_proc_arg);
  // The buffer was sized from the first reply, and the tree may change before the second. Taking
  // the smaller size keeps the walk inside the buffer.
  const char *end = p + (head.size < rec.size ? head.size : rec.size);
  while (p < end && *p) {
    std::string path(p, strnlen(p, size_t(end - p)));
    // node_value works in a buffer of its own, so p still points into the path list after the
    // call.
    std::fputs(vlx::demo::info_listing_line(path, node_value(fd, path)).c_str(), stdout);
    // Steps over the path and its terminator: "a/b" moves p by 4.
    p += path.size() + 1;
  }
  return 0;
}

// Zero is a meaningful reason here: the driver answered, but its release differs. UVXC_EAPIVERSION
// is the library's own number, so it is tested before strerror, which has no text for it.
const char *handshake_reason(int err) {
  if (err == 0) return "the driver is of another release";
  if (err == UVXC_EAPIVERSION) return "the driver has another control interface";
  return std::strerror(err);
}

}  // namespace

int main(int argc, char **argv) {
  std::string node;
  if (argc > 1) {
    node = argv[1];
  } else {
    char name[UVXC_NODE_NAME_BYTES];
    if (uvxc_node_name(name, sizeof name, 0) != 0) {
      std::fprintf(stderr, "vlx-lib-demo: the node name does not fit\n");
      return 1;
    }
    node = name;
  }
  int status = 0;
  int err = 0;
  uvxc_device *dev = uvxc_open(node.c_str(), &err);
  int fd = -1;
  if (dev) {
    fd = dev->fd;
    char version[VORTEL_VERSION_TEXT_BYTES];
    // A failure here only leaves the line out, whereas failing to get the driver information below
    // also sets the exit status.
    if (uvxc_get_driver_version(fd, version, sizeof version) == 0)
      std::printf("Driver version: %s\n", version);
    vortel_driver_info_arg info;
    if (uvxc_get_driver_info(fd, &info) == 0) {
      std::printf("Driver information:\n");
      std::printf("  mode: %s\n", info.mode == VORTEL_DRIVER_MODE_MINIMAL ? "minimal" : "normal");
      std::printf("  control interface: %d.%d\n", info.api_major, info.api_minor);
      std::printf("  version: %u.%u.%u.%u\n", info.major, info.minor, info.micro, info.build);
      std::printf("  LEB map present: %u\n", info.leb_map_present);
      std::printf("  upgrade in progress: %u\n", info.upgrade_in_progress);
      std::printf("  version text: %s\n", info.version_text);
    } else {
      std::fprintf(stderr, "vlx-lib-demo: driver information: %s\n", std::strerror(errno));
      status = 1;
    }
  } else {
    std::fprintf(stderr, "vlx-lib-demo: %s: version handshake failed: %s\n", node.c_str(),
                 handshake_reason(err));
    status = 1;
    // The tree is still worth showing: it needs no handshake.
    fd = uvxc_sys_open(node.c_str());
    if (fd < 0) {
      std::fprintf(stderr, "vlx-lib-demo: %s: %s\n", node.c_str(), std::strerror(errno));
      return 1;
    }
  }
  // A good listing does not reset status, so a failed handshake still ends in exit status 1.
  if (list_info_tree(fd) != 0) status = 1;
  // A descriptor that came with dev is closed through the library along with its connection; only
  // the plainly opened one is closed directly.
  if (dev) uvxc_close_errno(dev);
  else uvxc_sys_close(fd);
  return status;
}
