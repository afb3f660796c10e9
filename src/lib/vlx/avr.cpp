// AVR programming over PDI and over the serial link (see avr.h).
#include "vlx/avr.h"

#include <semaphore.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "vlx/clock.h"

namespace {

constexpr uint32_t kNvmCommand = 0x10001CA, kNvmControlA = 0x10001CB, kNvmStatus = 0x10001CF;
constexpr uint8_t kLds = 0x0C, kSts = 0x4C, kLdInc = 0x24, kStInc = 0x64, kStPtr = 0x6B, kLdcsStatus = 0x80,
                  kLdcsReset = 0x81, kStcsReset = 0xC1, kStcsControl = 0xC2, kKey = 0xE0, kRepeat = 0xA1;
constexpr uint8_t kResetKey = 0x59;
constexpr uint64_t kNvmKey = 0x1289AB45CDD888FFull;
constexpr uint8_t kCmdEraseBuffer = 0x26, kCmdLoadBuffer = 0x23, kCmdWriteFuse = 0x4C, kCmdChipErase = 0x40,
                  kCmdEraseUserSig = 0x18;
constexpr int64_t kByteDeadlineUs = 1000000;
constexpr int kPageBudget = 16;
constexpr int kLeaveTries = 128;
// Waits on the NVM and on NVM enable are bounded: a controller that never
// comes out of busy fails the step instead of holding the run forever.
constexpr int kNvmPolls = 100000;
constexpr unsigned kLinkChunk = 64;
constexpr int kControllerSearches = 5;
constexpr uint32_t kAppSize = 128 * 1024, kBootSize = 8 * 1024, kUserSigSize = 512, kFuseSize = 8;

struct section {
  uint32_t kind, offset, length;
};

uint32_t word(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t memory_size(uint32_t kind) {
  switch (kind) {
    case AVR_KIND_APPLICATION:
      return kAppSize;
    case AVR_KIND_BOOT:
      return kBootSize;
    case AVR_KIND_USER_SIGNATURE:
      return kUserSigSize;
    case AVR_KIND_FUSES:
      return kFuseSize;
    default:
      return 0;
  }
}

uint32_t base_of(uint32_t kind) {
  switch (kind) {
    case AVR_KIND_APPLICATION:
      return AVR_APPLICATION_BASE;
    case AVR_KIND_BOOT:
      return AVR_BOOT_BASE;
    case AVR_KIND_USER_SIGNATURE:
      return AVR_USER_SIGNATURE_BASE;
    default:
      return AVR_FUSE_BASE;
  }
}

// The write and read-back commands of an address; false when none.
bool commands_for(uint32_t a, uint8_t *write, uint8_t *read) {
  if (a >= 0x800000 && a <= 0x81FFFF) {
    *write = 0x25, *read = 0x43;
  } else if (a >= 0x820000 && a <= 0x821FFF) {
    *write = 0x2D, *read = 0x43;
  } else if (a >= 0x8E0400 && a <= 0x8E05FF) {
    *write = 0x1A, *read = 0x01;
  } else if (a >= 0x8F0020 && a <= 0x8F0027) {
    *write = 0x4C, *read = 0x07;
  } else {
    return false;
  }
  return true;
}

void sleep_ms(uint64_t ms) { vlx_clock_sleep_us(ms * 1000); }

// --- Progress ---------------------------------------------------------------

void progress_add(avr_progress_t *m, uint64_t n) {
  if (!m || !m->report) return;
  m->written += n;
  const int64_t now = vlx_clock_time_of_day_us();
  const int64_t last = m->last_sec * 1000000 + m->last_usec;
  const int64_t every = m->interval ? m->interval->sec * 1000000 + m->interval->usec : 0;
  if (now - last < every) return;
  m->last_sec = now / 1000000;
  m->last_usec = now % 1000000;
  m->report(unsigned(m->total ? m->written * 100 / m->total : 100), m->user);
}

// --- PDI byte layer ---------------------------------------------------------

struct pdi {
  csr_t *csr;

  // Reads the control register until `bit` is as wanted; false at the
  // deadline or when the port does not answer.
  bool poll(uint32_t bit, bool set) {
    const int64_t deadline = vlx_clock_time_of_day_us() + kByteDeadlineUs;
    for (unsigned polls = 0;; polls++) {
      (void)csr_take_error(csr);
      const uint32_t v = csr_read32_direct(csr, CSR_PDI_CONTROL);
      if (csr_take_error(csr)) return false;
      if (v == 0xFFFFFFFFu || v == CSR_UNSET) return false;
      if (((v & bit) != 0) == set) return true;
      if (vlx_clock_time_of_day_us() >= deadline) return false;
      if (polls < 100)
        vlx_clock_busy_wait_us(10);
      else
        vlx_clock_sleep_us(1000);
    }
  }
  bool send(uint8_t b) {
    if (!poll(PDI_TX_BUSY, false)) return false;
    (void)csr_read32_direct(csr, CSR_PDI_DATA);
    (void)csr_read32_direct(csr, CSR_PDI_DATA);
    csr_write32_direct(csr, CSR_PDI_DATA, b);
    return !csr_take_error(csr);
  }
  bool receive(uint8_t *b) {
    if (!poll(PDI_RX_READY, true)) return false;
    const uint32_t v = csr_read32_direct(csr, CSR_PDI_DATA);
    if (csr_take_error(csr)) return false;
    *b = uint8_t(v);
    return true;
  }
  bool send(std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes)
      if (!send(b)) return false;
    return true;
  }
  bool send32(uint32_t v) { return send({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
  void enable() {
    csr_write32_direct(csr, CSR_PDI_CONTROL, PDI_ENABLE);
    csr_write32_direct(csr, CSR_PDI_CONTROL, PDI_ENABLE);
  }
  void disable() {
    csr_write32_direct(csr, CSR_PDI_CONTROL, 0);
    csr_write32_direct(csr, CSR_PDI_CONTROL, 0);
  }
  void reset_port() {
    disable();
    vlx_clock_sleep_us(500);
    (void)csr_read32_direct(csr, CSR_PDI_DATA);
  }

  // --- Instructions and NVM steps ---
  bool sts(uint32_t a, uint8_t v) { return send(kSts) && send32(a) && send(v); }
  bool lds(uint32_t a, uint8_t *v) { return send(kLds) && send32(a) && receive(v); }
  bool pointer(uint32_t a) { return send(kStPtr) && send32(a); }
  bool wait_nvm() {
    for (int i = 0; i < kNvmPolls; i++) {
      uint8_t s = 0;
      if (!lds(kNvmStatus, &s)) return false;
      if (s < 64) return true;
    }
    return false;
  }
  bool wait_nvmen() {
    for (int i = 0; i < kNvmPolls; i++) {
      uint8_t s = 0;
      if (!send(kLdcsStatus) || !receive(&s)) return false;
      if (s & 2) return true;
    }
    return false;
  }
  bool enter() {
    reset_port();
    enable();
    if (!send({kStcsControl, 0x00, kStcsReset, kResetKey, kKey})) return false;
    for (int i = 0; i < 8; i++)
      if (!send(uint8_t(kNvmKey >> (8 * i)))) return false;
    return wait_nvmen();
  }
  void leave() {
    for (int i = 0; i < kLeaveTries; i++) {
      uint8_t r = 0;
      if (!send({kStcsReset, 0x00, kLdcsReset}) || !receive(&r) || r == 0) break;
    }
    uint8_t ignored = 0;
    if (send(kLdcsStatus)) (void)receive(&ignored);
    disable();
  }
  bool erase_buffer() { return pointer(0) && sts(kNvmCommand, kCmdEraseBuffer) && sts(kNvmControlA, 1) && wait_nvm(); }
  bool load_buffer(uint32_t a, const uint8_t *data, unsigned n) {
    const unsigned r = n - 1;
    if (!sts(kNvmCommand, kCmdLoadBuffer) || !pointer(a) || !send({kRepeat, uint8_t(r), uint8_t(r >> 8), kStInc}))
      return false;
    for (unsigned i = 0; i < n; i++)
      if (!send(data[i])) return false;
    return true;
  }
  bool write_page(uint8_t command, uint32_t a) {
    return sts(kNvmCommand, command) && pointer(a) && send({kRepeat, 1, 0, kStInc, 0x55}) && wait_nvm();
  }
  // Bytes received, or -1 when NVM access was not enabled.
  int read(uint8_t command, uint32_t a, unsigned n, uint8_t *out) {
    uint8_t ignored = 0;
    if (!sts(kNvmCommand, command) || !send(kLdcsStatus) || !receive(&ignored) || !pointer(a)) return 0;
    if (!wait_nvmen()) return -1;
    unsigned got = 0;
    while (got < n && send(kLdInc) && receive(&out[got])) got++;
    return int(got);
  }
  bool fuse(uint32_t a, uint8_t v) { return sts(kNvmCommand, kCmdWriteFuse) && sts(a, v) && wait_nvm(); }
  bool chip_erase() { return sts(kNvmCommand, kCmdChipErase) && sts(kNvmControlA, 1) && wait_nvmen(); }

  // Page program and verify of one section: the bytes left unwritten (0
  // when all went), -1 when the address has no commands.
  long write_section(uint32_t base, const uint8_t *data, uint32_t length, avr_progress_t *m) {
    uint8_t write = 0, readback = 0;
    if (!commands_for(base, &write, &readback)) return -1;
    int budget = kPageBudget;  // serves the whole section
    uint32_t at = 0;
    while (at < length) {
      if (budget == 0) {
        std::fprintf(stderr, "Too many AVR flash page verification failures\n");
        return long(length - at);
      }
      const unsigned n = length - at < AVR_PAGE ? unsigned(length - at) : AVR_PAGE;
      uint8_t back[AVR_PAGE];
      std::memset(back, 0, sizeof(back));
      bool ok = erase_buffer() && load_buffer(base + at, data + at, n) && write_page(write, base + at);
      if (ok) {
        sleep_ms(10);
        ok = erase_buffer() && read(readback, base + at, n, back) == int(n);
      }
      if (ok && std::memcmp(back, data + at, n) == 0) {
        at += n;
        progress_add(m, n);
        continue;
      }
      if (ok) std::printf("verify failed %08x\n", unsigned(base + at));
      budget--;
    }
    return 0;
  }
  bool write_fuses(const uint8_t *data, uint32_t length, avr_progress_t *m) {
    for (uint32_t i = 0; i < length; i++) {
      if (!fuse(AVR_FUSE_BASE + i, data[i])) return false;
      sleep_ms(10);
      progress_add(m, 1);
    }
    if (!chip_erase()) return false;
    sleep_ms(100);
    if (!write_page(kCmdEraseUserSig, AVR_USER_SIGNATURE_BASE)) return false;
    sleep_ms(100);
    return true;
  }
};

// --- Image table ------------------------------------------------------------

bool table(const uint8_t *image, size_t length, section out[AVR_MAX_SECTIONS], uint32_t *count) {
  if (!image || length < AVR_HEADER_BYTES) {
    std::fprintf(stderr, "Error: AVR image too short (%zu bytes).\n", length);
    return false;
  }
  if (word(image) != 1) {
    std::fprintf(stderr, "Error: AVR image format %u not supported.\n", word(image));
    return false;
  }
  const uint32_t n = word(image + 8);
  if (n > AVR_MAX_SECTIONS) {
    std::fprintf(stderr, "Error: AVR image has %u sections (at most %u).\n", n, AVR_MAX_SECTIONS);
    return false;
  }
  int fuses = -1;
  for (uint32_t i = 0; i < n; i++) {
    section s{word(image + 12 + 12 * i), word(image + 16 + 12 * i), word(image + 20 + 12 * i)};
    if (uint64_t(s.offset) + uint64_t(s.length) > uint64_t(length)) {
      std::fprintf(stderr, "Error: AVR image section %u lies outside the image.\n", i);
      return false;
    }
    const uint32_t cap = memory_size(s.kind);
    if (cap && s.length > cap) {
      std::fprintf(stderr, "Error: AVR image section %u is larger than its memory (%u bytes).\n", i, cap);
      return false;
    }
    if (s.kind == AVR_KIND_FUSES && fuses < 0) fuses = int(i);
    out[i] = s;
  }
  if (fuses < 0) {
    std::fprintf(stderr, "Error: AVR image has no fuse section.\n");
    return false;
  }
  // Fuses go first.
  const section first = out[fuses];
  out[fuses] = out[0];
  out[0] = first;
  *count = n;
  return true;
}

// --- Serial path ------------------------------------------------------------

bool link_fuses(link_connection_t *c, const link_address_t *to, const uint8_t *data, uint32_t length,
                avr_progress_t *m) {
  for (uint32_t i = 0; i < length; i++) {
    if (link_write_pair(c, to, 0, data[i], AVR_FUSE_BASE + i) != 0) return false;
    progress_add(m, 1);
  }
  if (link_write_pair(c, to, 2, 0, 0) != 0 || link_write_pair(c, to, 1, 0, 0) != 0) return false;
  sleep_ms(100);
  if (link_write_pair(c, to, 4, kCmdEraseUserSig, AVR_USER_SIGNATURE_BASE) != 0) return false;
  sleep_ms(100);
  return true;
}

bool link_section(link_connection_t *c, const link_address_t *to, uint32_t base, const uint8_t *data,
                  uint32_t length, avr_progress_t *m) {
  for (uint32_t at = 0; at < length; at += kLinkChunk) {
    // The last chunk carries only what is left of the section.
    const uint32_t n = length - at < kLinkChunk ? length - at : kLinkChunk;
    if (link_write(c, to, 18, base + at, data + at, n, 0) != 0) return false;
    progress_add(m, kLinkChunk);
  }
  return true;
}

// --- The lock ---------------------------------------------------------------

sem_t ctrl_adapt_pdi_lock;
bool lock_made = false;

bool lock_take() {
  if (!lock_made) {
    std::fprintf(stderr, "PDI lock not initialized, can't synchronize.\n");
    return false;
  }
  while (sem_wait(&ctrl_adapt_pdi_lock) != 0) {
    if (errno == EINTR) continue;
    std::fprintf(stderr, "Failed to to get PDI lock: %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

bool lock_post() {
  if (sem_post(&ctrl_adapt_pdi_lock) != 0) {
    std::fprintf(stderr, "Failed to post PDI lock: %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

void forward(unsigned percent, void *user) { progress_report(static_cast<const progress_sink_t *>(user), percent); }

}  // namespace

extern "C" {

int avr_image_check(const uint8_t *image, size_t length) {
  section s[AVR_MAX_SECTIONS];
  uint32_t n = 0;
  return table(image, length, s, &n) ? 0 : -1;
}

int pdi_available(csr_t *csr) {
  const uint32_t rev = csr_read_firmware_revision(csr) & 0x3FFFFFFFu;
  const uint32_t v = csr_read32_direct(csr, CSR_PDI_CONTROL);
  if (v == 0xFFFFFFFFu) {
    std::fprintf(stderr, "Error: Unable to update SMP, can't communicate with device (Firmware Version %u).\n", rev);
    return 0;
  }
  if (v == CSR_UNSET) {
    std::fprintf(stderr, "Error: Unable to update SMP, PDI unavailable in current firmware (Firmware Version %u).\n",
                 rev);
    return 0;
  }
  return 1;
}

int avr_program_image(csr_t *csr, const link_address_t *to, const uint8_t *image, size_t length,
                      avr_report_fn report, void *user, const avr_interval_t *interval) {
  // The image is checked whole before anything reaches the card.
  section s[AVR_MAX_SECTIONS];
  uint32_t n = 0;
  if (!table(image, length, s, &n)) return -1;
  if (!pdi_available(csr)) return -1;
  avr_progress_t meter{};
  avr_progress_t *m = nullptr;
  if (report) {
    meter.report = report;
    meter.user = user;
    meter.interval = interval;
    for (uint32_t i = 0; i < n; i++) meter.total += s[i].length;
    const int64_t now = vlx_clock_time_of_day_us();
    meter.last_sec = now / 1000000;
    meter.last_usec = now % 1000000;
    m = &meter;
  }

  int rc = 0;
  if (!to) {
    pdi p{csr};
    if (!p.enter()) {
      rc = -1;
    } else {
      for (uint32_t i = 0; i < n && rc == 0; i++) {
        const uint8_t *data = image + s[i].offset;
        if (s[i].kind == AVR_KIND_FUSES) {
          if (!p.write_fuses(data, s[i].length, m)) rc = -1;
        } else if (s[i].kind >= AVR_KIND_APPLICATION && s[i].kind <= AVR_KIND_USER_SIGNATURE) {
          if (p.write_section(base_of(s[i].kind), data, s[i].length, m) != 0) rc = -1;
        }
      }
    }
    // The target leaves reset on every path.
    p.leave();
    return rc;
  }

  link_connection_t *c = link_open(csr, 1);
  if (!c) return -1;
  for (uint32_t i = 0; i < n && rc == 0; i++) {
    const uint8_t *data = image + s[i].offset;
    if (s[i].kind == AVR_KIND_FUSES) {
      if (!link_fuses(c, to, data, s[i].length, m)) rc = -1;
    } else if (s[i].kind >= AVR_KIND_APPLICATION && s[i].kind <= AVR_KIND_USER_SIGNATURE) {
      if (!link_section(c, to, base_of(s[i].kind), data, s[i].length, m)) rc = -1;
    }
  }
  if (link_write_pair(c, to, 3, 0, 0) != 0) rc = -1;
  link_close(c);
  return rc;
}

int pdi_lock_create(void) {
  if (lock_made) return 0;
  if (sem_init(&ctrl_adapt_pdi_lock, 0, 1) != 0) {
    std::fprintf(stderr, "Failed to create PDI semaphore: %s\n", std::strerror(errno));
    return -1;
  }
  lock_made = true;
  return 0;
}

void pdi_lock_destroy(void) {
  if (!lock_made) return;
  sem_destroy(&ctrl_adapt_pdi_lock);
  lock_made = false;
}

int smp_program_pdi(csr_t *csr, const uint8_t *image, size_t length, const progress_sink_t *progress, int *status) {
  int dummy = 0;
  if (!status) status = &dummy;
  if (!lock_take()) return -1;
  *status = AVR_STATUS_FAILED;
  const avr_interval_t every = {0, 250000};
  int rc = avr_program_image(csr, nullptr, image, length, progress ? forward : nullptr,
                             const_cast<progress_sink_t *>(progress), &every);
  if (rc == 0) {
    // The board processor restarts from what was written.
    csr_write32_direct(csr, CSR_SMP_CONTROL, SMP_CONTROL_RESTART);
    sleep_ms(1);
    csr_write32_direct(csr, CSR_SMP_CONTROL, 0);
    vlx_clock_sleep_us(5000000);
    *status = 0;
  }
  if (!lock_post()) return -1;
  return rc == 0 ? 0 : -1;
}

int avr_program_controller(csr_t *csr, const uint8_t *image, size_t length, const progress_sink_t *progress,
                           int *status) {
  int dummy = 0;
  if (!status) status = &dummy;
  if (!lock_take()) return -1;
  *status = 0;
  const avr_interval_t every = {1, 0};
  link_connection_t *c = link_open(csr, 1);
  if (!c) {
    std::fprintf(stderr, "Failed to initialize PMP.\n");
    (void)lock_post();
    return -1;
  }
  int rc = -1;
  bool found = false;
  for (int i = 0; i < kControllerSearches && !found; i++) {
    link_address_t avr{};
    if (link_find_node(c, LINK_ROLE_CONTROLLER_AVR, &avr) != 0) continue;
    found = true;
    if (avr_program_image(csr, &avr, image, length, progress ? forward : nullptr,
                          const_cast<progress_sink_t *>(progress), &every) != 0) {
      *status = AVR_STATUS_FAILED;
    } else {
      (void)link_reset_path(c);
      rc = 0;
    }
  }
  if (!found) {
    std::fprintf(stderr, "Unable to detect Controller AVR.\n");
    *status = AVR_STATUS_FAILED;
  }
  link_close(c);
  if (!lock_post()) return -1;
  return rc;
}

}  // extern "C"
