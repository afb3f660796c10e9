// Register access to a card (see csr.h).
#include "vlx/csr.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Register accesses end either in a driver request or in a load or store through a mapping, and
// set-up picks which by putting one of two operations tables in the context. It then resets the
// window address and probes whether the indirect window is needed, which csr_read32 and
// csr_write32 consult on later calls. A context has to go through one of the set-up functions
// before it is used, and csr_fini ends it. The memory device path is shared by the whole process.
std::string g_mem_path = "/dev/mem";

// The value is already 0 when the driver refuses, so the error flag is what tells a refusal from a
// register that holds 0. Offset 0x1208 is requested as register 0x9208.
uint32_t request_read32(csr_t *csr, uint32_t offset) {
  int failed = 0;
  const uint32_t v = uvxc_csr_read32(CSR_REGS_OFFSET + offset, csr->fd, &failed);
  if (failed) csr->error = 1;
  return v;
}

int request_write32(csr_t *csr, uint32_t offset, uint32_t value) {
  const int r = uvxc_csr_write32(value, CSR_REGS_OFFSET + offset, csr->fd);
  if (r != 0) csr->error = 1;
  return r;
}

int request_map(csr_t *csr, uint64_t, uint64_t) {
  csr->map = csr->map_copy = nullptr;
  csr->map_length = CSR_REQUEST_MAP_LENGTH;
  csr->regs = CSR_REGS_OFFSET;
  csr->window_2000 = 0x2000;
  csr->window_4000 = 0x4000;
  // Without a device the descriptor is -1, since 0 could be a real one.
  csr->fd = csr->device ? csr->device->fd : -1;
  return 0;
}

void request_unmap(csr_t *) {}

bool inside(const csr_t *csr, uint32_t offset) {
  // The sum is done in 64 bits so that a large offset cannot wrap round to a small one: 0x8000 +
  // 0xFFFFFFFF + 4 would be 0x8003 in 32 bits. With 0x10000 bytes mapped the last register offset
  // is 0x7FFC.
  return uint64_t(CSR_REGS_OFFSET) + offset + 4 <= uint64_t(csr->map_length);
}

uint32_t mapped_read32(csr_t *csr, uint32_t offset) {
  if (!csr->map || !inside(csr, offset)) {
    csr->error = 1;
    return 0;
  }
  return *reinterpret_cast<volatile uint32_t *>(csr->regs + offset);
}

int mapped_write32(csr_t *csr, uint32_t offset, uint32_t value) {
  if (!csr->map || !inside(csr, offset)) {
    csr->error = 1;
    return -1;
  }
  *reinterpret_cast<volatile uint32_t *>(csr->regs + offset) = value;
  return 0;
}

int mapped_map(csr_t *csr, uint64_t start, uint64_t length) {
  // errno is kept for the callers that report it.
  const int mem = ::open(g_mem_path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
  if (mem < 0) {
    const int e = errno;
    std::fprintf(stderr, "error: failed to access /dev/mem. You must be root\n");
    errno = e;
    return -1;
  }
  // MAP_SHARED makes stores reach the memory behind the file. The mapping outlives the descriptor,
  // which is closed right after.
  void *p = mmap(nullptr, size_t(length), PROT_READ | PROT_WRITE, MAP_SHARED, mem, off_t(start));
  const int e = errno;
  ::close(mem);
  if (p == MAP_FAILED) {
    std::fprintf(stderr, "error: csr_init failed to map memory\n");
    errno = e;
    return -1;
  }
  csr->map = csr->map_copy = static_cast<volatile uint8_t *>(p);
  csr->map_length = uint32_t(length);
  // Marks the mapping as one that mapped_unmap has to undo; a window provided by a caller leaves
  // this 0.
  csr->mapped_by_us = 1;
  return 0;
}

void mapped_unmap(csr_t *csr) {
  if (csr->map && csr->mapped_by_us) munmap(const_cast<uint8_t *>(csr->map), csr->map_length);
  csr->map = csr->map_copy = nullptr;
  csr->mapped_by_us = 0;
}

// Needs csr->map set. The descriptor becomes 0, which control_fd in link.cpp takes as none,
// falling back to the device's own.
void fill_mapped(csr_t *csr) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(csr->map);
  csr->regs = base + CSR_REGS_OFFSET;
  csr->window_2000 = base + 0x2000;
  csr->window_4000 = base + 0x4000;
  csr->fd = 0;
}

// The steps every set-up ends with: the window address reset and the
// indirect window probed.
void finish(csr_t *csr) {
  csr->indirect = 0;
  csr->ops->write32(csr, CSR_WINDOW_ADDRESS, 0);
  csr->tdo_direct = 0;
  // The version register is read directly, and the unset pattern there turns the indirect window
  // on. A refused probe reads 0 and so leaves the context direct.
  if (csr->ops->read32(csr, CSR_FW_VERSION) == CSR_UNSET) csr->indirect = 1;
}

// A BAR can be mapped only for a card on this machine's own bus: devices
// served over any other transport (the simulated host's) always take the
// register requests, as a served card's BAR address names memory of this
// machine.
bool may_map() {
  return uvxc_get_transport() == &uvxc_transport_os && access(g_mem_path.c_str(), R_OK | W_OK) == 0;
}

// Sets the context up owning `dev`; the device is closed again when that
// fails.
int init_owning(uvxc_device *dev, csr_t *csr) {
  if (csr_init_by_device_helper(dev, csr, 1) == 0) return 0;
  int e = 0;
  // The close's own error is dropped. Clearing the device fields afterwards keeps a later csr_fini
  // from closing the device twice.
  uvxc_close(dev, &e);
  csr->device = nullptr;
  csr->owns_device = 0;
  return -1;
}

// The driver's width codes of a register request.
constexpr int32_t kWidth32 = 2;
constexpr int32_t kWidth64 = 3;

// One register request with the process as owner; a read's value comes back
// in `value`. 0, or -1 with errno set to the driver's error.
int register_request(unsigned long cmd, uint32_t reg, int32_t width, uint64_t *value, int fd) {
  vortel_reg_access_arg rec;
  std::memset(&rec, 0, sizeof rec);
  rec.offset = reg;
  rec.width = width;
  rec.owner = mzl_getpid();
  rec.value = *value;
  if (uvxc_ioctl(fd, cmd, &rec) < 0) return -1;
  *value = rec.value;
  return 0;
}

}  // namespace

extern "C" {

const csr_ops csr_request_ops = {request_map, request_read32, request_write32, request_unmap};
const csr_ops csr_mapped_ops = {mapped_map, mapped_read32, mapped_write32, mapped_unmap};

// The path is copied, so the caller's string may go. It affects later set-ups only, and a pointer
// from csr_mem_path must not be kept across this call.
void csr_set_mem_path(const char *path) { g_mem_path = path ? path : "/dev/mem"; }
const char *csr_mem_path(void) { return g_mem_path.c_str(); }

uint32_t uvxc_csr_read32(uint32_t reg, int fd, int *failed) {
  uint64_t value = 0;
  const int r = register_request(VORTEL_IOCTL_CSR_READ, reg, kWidth32, &value, fd);
  if (failed) *failed = r < 0;
  // A refused read yields 0, whatever the record holds.
  return r < 0 ? 0 : uint32_t(value);
}

int uvxc_csr_write32(uint32_t value, uint32_t reg, int fd) {
  uint64_t v = value;
  return register_request(VORTEL_IOCTL_CSR_WRITE, reg, kWidth32, &v, fd);
}

uint64_t uvxc_csr_read64(uint32_t reg, int fd) {
  uint64_t value = 0;
  if (register_request(VORTEL_IOCTL_CSR_READ, reg, kWidth64, &value, fd) < 0) return 0;  // errno is the driver's
  errno = 0;
  return value;
}

int uvxc_csr_write64(uint64_t value, uint32_t reg, int fd) {
  return register_request(VORTEL_IOCTL_CSR_WRITE, reg, kWidth64, &value, fd);
}

int csr_init_by_device_helper(uvxc_device *dev, csr_t *csr, int own) {
  std::memset(csr, 0, sizeof *csr);
  csr->device = dev;
  csr->owns_device = own;
  // Request mode accepts a null device and still returns 0; the mapped branch refuses one.
  if (!may_map()) {
    csr->ops = &csr_request_ops;
    csr->ops->map(csr, 0, 0);
  } else {
    vortel_register_bar_arg bar{};
    if (!dev || uvxc_get_register_bar(dev->fd, &bar) != 0) {
      std::fprintf(stderr, "error: unable to read PCI info\n");
      return -1;
    }
    if (bar.start == 0 || bar.length == 0 || bar.length > 0xFFFFFFFFull) {
      std::fprintf(stderr, "error: failed to retrieve PCI bar info.\n");
      return -1;
    }
    csr->ops = &csr_mapped_ops;
    if (csr->ops->map(csr, bar.start, bar.length) != 0) return -1;
    fill_mapped(csr);
  }
  finish(csr);
  // Refusals during the probe must not show up in the caller's first csr_take_error.
  csr->error = 0;
  return 0;
}

int csr_init_by_device(uvxc_device *dev, csr_t *csr) { return csr_init_by_device_helper(dev, csr, 0); }

int csr_init_by_index(int index, csr_t *csr) {
  // Cleared first so that csr_fini on a context whose device did not open finds no table and no
  // device, and does nothing.
  std::memset(csr, 0, sizeof *csr);
  int e = 0;
  uvxc_device *dev = uvxc_open_by_index(index, &e);
  if (!dev) {
    std::fprintf(stderr, "error: unable to open device %d\n", index);
    return -1;
  }
  return init_owning(dev, csr);
}

int csr_init_by_name(const char *path, csr_t *csr) {
  std::memset(csr, 0, sizeof *csr);
  int e = 0;
  uvxc_device *dev = path ? uvxc_open(path, &e) : nullptr;
  if (!dev) {
    std::fprintf(stderr, "error: unable to open %s\n", path ? path : "(null)");
    return -1;
  }
  return init_owning(dev, csr);
}

int csr_init_by_pci_info(const pci_device_t *rec, csr_t *csr) {
  std::memset(csr, 0, sizeof *csr);
  if (!rec) return -1;
  if (!may_map()) {
    char path[UVXC_NODE_NAME_BYTES];
    // The name may fill its array without a terminator, so it is measured and copied by length. A
    // record without a name gets its node from the low 16 bits of the index: 0x00010002 gives node
    // 2.
    const size_t named = strnlen(rec->name, sizeof rec->name);
    if (named > 0) {
      std::snprintf(path, sizeof path, "%.*s", int(named), rec->name);
    } else if (uvxc_node_name(path, sizeof path, rec->index & 0xFFFFu) != 0) {
      std::fprintf(stderr, "error: cannot stat device %u.  Is nubrim-mzl loaded?\n", rec->index & 0xFFFFu);
      return -1;
    }
    if (!uvxc_node_exists(path)) {
      std::fprintf(stderr, "error: cannot stat %s.  Is nubrim-mzl loaded?\n", path);
      return -1;
    }
    int e = 0;
    uvxc_device *dev = uvxc_open(path, &e);
    if (!dev) {
      std::fprintf(stderr, "unable to open device %s \n", path);
      return -1;
    }
    return init_owning(dev, csr);
  }
  uint64_t start = 0, length = 0;
  if (const int r = pcidev_register_bar(rec, &start, &length)) {
    errno = r;
    std::perror("pcidev_read_bar");
    return -r;
  }
  if (start == 0 || length == 0 || length > 0xFFFFFFFFull) {
    std::fprintf(stderr, "error: failed to retrieve PCI bar info.\n");
    return -EINVAL;
  }
  csr->ops = &csr_mapped_ops;
  // Cleared so that a map that fails without setting errno gives -1, not the negative of an old
  // value.
  errno = 0;
  if (csr->ops->map(csr, start, length) != 0) return errno ? -errno : -1;
  fill_mapped(csr);
  finish(csr);
  csr->error = 0;
  return 0;
}

int csr_init_by_window(void *window, uint32_t length, csr_t *csr) {
  std::memset(csr, 0, sizeof *csr);
  // At least one register must fit, which takes 0x8004 bytes. The set-up accesses at 0xFFC and
  // 0x1208 may lie beyond a short window; they then just latch the error flag, which is cleared
  // below.
  if (!window || length < CSR_REGS_OFFSET + 4) return -1;
  csr->ops = &csr_mapped_ops;
  csr->map = csr->map_copy = static_cast<volatile uint8_t *>(window);
  csr->map_length = length;
  fill_mapped(csr);
  finish(csr);
  csr->error = 0;
  return 0;
}

// The mapping goes before the device. Fields are cleared as they are used up, so a second call, or
// one on a zeroed context, finds nothing to do and returns 0.
int csr_fini(csr_t *csr) {
  if (!csr) return -1;
  if (csr->ops) csr->ops->unmap(csr);
  csr->map = csr->map_copy = nullptr;
  int r = 0;
  if (csr->owns_device && csr->device) {
    int e = 0;
    r = uvxc_close(csr->device, &e);
    csr->device = nullptr;
    csr->owns_device = 0;
    csr->fd = 0;
  }
  return r;
}

int csr_release(csr_t *csr) {
  if (!csr) return -1;
  if (csr->map) {
    csr->ops->unmap(csr);
    return 0;
  }
  return csr_fini(csr);
}

uint32_t csr_read32_direct(csr_t *csr, uint32_t offset) { return csr->ops->read32(csr, offset); }
int csr_write32_direct(csr_t *csr, uint32_t offset, uint32_t value) { return csr->ops->write32(csr, offset, value); }

uint32_t csr_read32(csr_t *csr, uint32_t offset) {
  if (!csr->indirect) return csr->ops->read32(csr, offset);
  // Address and data are two accesses with no lock around them, so callers must not let another
  // window access come between.
  csr->ops->write32(csr, CSR_WINDOW_ADDRESS, offset);
  return csr->ops->read32(csr, CSR_WINDOW_DATA);
}

int csr_write32(csr_t *csr, uint32_t offset, uint32_t value) {
  if (!csr->indirect) return csr->ops->write32(csr, offset, value);
  // Without the new address the data would land in whichever register the window last pointed at.
  if (csr->ops->write32(csr, CSR_WINDOW_ADDRESS, offset) != 0) return -1;
  return csr->ops->write32(csr, CSR_WINDOW_DATA, value);
}

int csr_take_error(csr_t *csr) {
  const int e = csr->error;
  csr->error = 0;
  return e;
}

uint32_t csr_read_firmware_revision(csr_t *csr) {
  const uint32_t rev = csr_read32(csr, CSR_FW_REVISION);
  // With 105900 in the main register an extension of 9400 gives revision 109400; with the unset
  // pattern the extension is the whole revision.
  if (rev == 105900u) return csr_read32(csr, CSR_FW_REVISION_EXT) + 100000u;
  if (rev == CSR_UNSET) return csr_read32(csr, CSR_FW_REVISION_EXT);
  return rev;
}

int csr_check_firmware_version(const char *tool, csr_t *csr) {
  const uint32_t rev = csr_read_firmware_revision(csr);
  const uint32_t ver = csr_read32(csr, CSR_FW_VERSION);
  // Three 10-bit fields: 0x70040D is 7.1.13, and the upper bound 0x7007FF is 7.1.1023, the last
  // value below 7.2.0. The packing keeps the order, so whole words can be compared below.
  const unsigned major = (ver >> 20) & 0x3FF, minor = (ver >> 10) & 0x3FF, micro = ver & 0x3FF;
  if (rev < 109322u) {
    std::fprintf(stderr, "%s: Firmware version %u or greater is required. Current firmware version is %u.\n", tool,
                 109322u, rev);
    return -1;
  }
  if (ver < 0x70040Du) {
    std::fprintf(stderr, "%s: Minimum firmware version supported is %d.%d.%d. Current firmware version is %d.%d.%d.\n",
                 tool, 7, 1, 13, major, minor, micro);
    return -1;
  }
  if (ver > 0x7007FFu) {
    std::fprintf(stderr,
                 "%s: Unsupported firmware version %d.%d.%d detected, version must be less than %d.%d.%d.\n", tool,
                 major, minor, micro, 7, 2, 0);
    return -1;
  }
  return 0;
}

}  // extern "C"
