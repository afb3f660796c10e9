// The XSVF player (see xsvf.h).
#include "vlx/xsvf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vlx/clock.h"

namespace {

enum Tap : uint8_t {
  TLR, RTI, SELECT_DR, CAPTURE_DR, SHIFT_DR, EXIT1_DR, PAUSE_DR, EXIT2_DR, UPDATE_DR,
  SELECT_IR, CAPTURE_IR, SHIFT_IR, EXIT1_IR, PAUSE_IR, EXIT2_IR, UPDATE_IR
};

enum Op : uint8_t {
  XCOMPLETE = 0, XTDOMASK = 1, XSIR = 2, XSDR = 3, XRUNTEST = 4, XREPEAT = 7, XSDRSIZE = 8, XSDRTDO = 9,
  XSETSDRMASKS = 10, XSDRINC = 11, XSDRB = 12, XSDRC = 13, XSDRE = 14, XSDRTDOB = 15, XSDRTDOC = 16,
  XSDRTDOE = 17, XSTATE = 18, XENDIR = 19, XENDDR = 20, XSIR2 = 21, XCOMMENT = 22, XWAIT = 23
};

constexpr long kLongWaitUs = 10000000;
constexpr unsigned kLongWaitSteps = 30;

const char *const kErrorNames[] = {"No error",
                                   "ERROR:  Unknown",
                                   "ERROR:  TDO mismatch",
                                   "ERROR:  TDO mismatch and exceeded max retries",
                                   "ERROR:  Unsupported XSVF command",
                                   "ERROR:  Illegal TAP state",
                                   "ERROR:  Data overflows allocated MAX_LEN buffer size"};

// A shift value: `len` bytes, most significant first (the last byte holds
// the bit that shifts first).
struct Lv {
  uint16_t len = 0;
  uint8_t val[XSVF_MAX_LEN];
};

struct Player {
  csr_t *csr = nullptr;
  const uint8_t *in = nullptr;
  size_t count = 0;
  size_t pos = 0;
  const progress_sink_t *progress = nullptr;
  bool complete = false;
  uint8_t command = 0;
  long command_count = 0;
  int error = 0;
  uint8_t state = TLR, end_ir = RTI, end_dr = RTI;
  uint8_t max_repeat = 0;
  long shift_bits = 0;
  uint16_t shift_bytes = 0;
  long run_test = 0;
  bool long_wait_reported = false;
  Lv tdo_mask, tdi, tdo_expected, tdo_captured, address_mask, data_mask, next_data;

  // --- input, every read bounded by what is left
  bool get(uint8_t *dst, size_t n) {
    if (n > count - pos) {
      error = XSVF_ERROR_UNKNOWN;
      pos = count;
      return false;
    }
    std::memcpy(dst, in + pos, n);
    pos += n;
    return true;
  }
  bool get_number(size_t n, long *out) {
    uint8_t b[4] = {};
    if (!get(b, n)) return false;
    unsigned long v = 0;
    for (size_t i = 0; i < n; i++) v = v << 8 | b[i];
    *out = long(v);
    return true;
  }
  bool get_lv(Lv *lv, uint16_t n) {
    lv->len = n;
    return get(lv->val, n);
  }

  // --- the port
  void tms(int v) { jtag_set_tms(csr, v); }
  void pulse() { jtag_pulse_tck(csr); }

  void goto_state(uint8_t target) {
    if (target == TLR) {
      tms(1);
      for (int i = 0; i < 5; i++) pulse();
      state = TLR;
      return;
    }
    while (state != target) {
      int t = 0;
      uint8_t to = state;
      switch (state) {
        case TLR: t = 0, to = RTI; break;
        case RTI: t = 1, to = SELECT_DR; break;
        case SELECT_DR:
          if (target >= SELECT_IR) t = 1, to = SELECT_IR;
          else t = 0, to = CAPTURE_DR;
          break;
        case CAPTURE_DR:
          if (target == SHIFT_DR) t = 0, to = SHIFT_DR;
          else t = 1, to = EXIT1_DR;
          break;
        case SHIFT_DR: t = 1, to = EXIT1_DR; break;
        case EXIT1_DR:
          if (target == PAUSE_DR) t = 0, to = PAUSE_DR;
          else t = 1, to = UPDATE_DR;
          break;
        case PAUSE_DR: t = 1, to = EXIT2_DR; break;
        case EXIT2_DR:
          if (target == SHIFT_DR) t = 0, to = SHIFT_DR;
          else t = 1, to = UPDATE_DR;
          break;
        case UPDATE_DR:
        case UPDATE_IR:
          if (target == RTI) t = 0, to = RTI;
          else t = 1, to = SELECT_DR;
          break;
        case SELECT_IR:
          if (target >= SELECT_IR) t = 0, to = CAPTURE_IR;
          else t = 1, to = TLR;
          break;
        case CAPTURE_IR:
          if (target == SHIFT_IR) t = 0, to = SHIFT_IR;
          else t = 1, to = EXIT1_IR;
          break;
        case SHIFT_IR: t = 1, to = EXIT1_IR; break;
        case EXIT1_IR:
          if (target == PAUSE_IR) t = 0, to = PAUSE_IR;
          else t = 1, to = UPDATE_IR;
          break;
        case PAUSE_IR: t = 1, to = EXIT2_IR; break;
        case EXIT2_IR:
          if (target == SHIFT_IR) t = 0, to = SHIFT_IR;
          else t = 1, to = UPDATE_IR;
          break;
        default: return;
      }
      tms(t);
      pulse();
      state = to;
    }
  }

  void wait_us(long us) {
    if (us <= 0) return;
    if (us < 50) {
      for (long i = 0; i < us; i++) pulse();
      return;
    }
    jtag_set_tck(csr, 0);
    if (us >= kLongWaitUs && progress && progress->report && !long_wait_reported) {
      const uint64_t step_ms = uint64_t((us + 999) / long(kLongWaitSteps)) / 1000u;
      for (unsigned i = 1; i <= kLongWaitSteps; i++) {
        vlx_clock_sleep_us(step_ms * 1000u);
        progress->report(progress->first, progress->second, uint16_t(i), progress->third);
      }
      long_wait_reported = true;
      return;
    }
    vlx_clock_sleep_us(uint64_t((us + 999) / 1000) * 1000u);
  }

  // Bits of `in` shifted in, least significant first; what TDO showed
  // before each clock into `out`. A refused TDO read fails the scan.
  bool shift_only(long bits, const Lv &tdi_in, Lv *out, bool exit_shift) {
    if (out) {
      out->len = tdi_in.len;
      std::memset(out->val, 0, out->len);
    }
    for (long i = 0; i < bits; i++) {
      const size_t byte = size_t(tdi_in.len) - 1 - size_t(i / 8);
      const int bit = (tdi_in.val[byte] >> (i % 8)) & 1;
      jtag_set_tdi(csr, bit);
      if (exit_shift && i == bits - 1) tms(1);
      const int tdo = jtag_read_tdo(csr);
      if (csr_take_error(csr)) {
        error = XSVF_ERROR_UNKNOWN;
        return false;
      }
      if (out && tdo) out->val[byte] = uint8_t(out->val[byte] | (1u << (i % 8)));
      pulse();
    }
    if (exit_shift) state = uint8_t(state + 1);  // Shift-xR -> Exit1-xR
    return true;
  }

  static bool equal_masked(const Lv &a, const Lv &b, const Lv *mask) {
    for (size_t i = 0; i < a.len; i++) {
      const uint8_t m = mask ? mask->val[i] : 0xFF;
      if ((a.val[i] & m) != (b.val[i] & m)) return false;
    }
    return true;
  }

  // One scan from `start` (Shift-DR or Shift-IR) to `end`, compared with
  // `expected` under `mask` and retried with 25 % more run-test time.
  bool shift(uint8_t start, long bits, const Lv &tdi_in, const Lv *expected, const Lv *mask, uint8_t end,
             long runtest, uint8_t repeat_max) {
    const bool exit_shift = start != end;
    if (bits == 0) {
      if (runtest) {
        goto_state(RTI);
        wait_us(runtest);
      }
      return true;
    }
    for (unsigned repeat = 0;; repeat++) {
      goto_state(start);
      if (!shift_only(bits, tdi_in, expected ? &tdo_captured : nullptr, exit_shift)) return false;
      const bool match = !expected || equal_masked(tdo_captured, *expected, mask);
      if (match) {
        if (exit_shift) {
          goto_state(end);
          wait_us(runtest);
        }
        return true;
      }
      if (repeat >= repeat_max) {
        error = repeat_max ? XSVF_ERROR_MAXRETRIES : XSVF_ERROR_TDOMISMATCH;
        return false;
      }
      // Back into the shift state through the pause state.
      if (state == SHIFT_DR) {
        tms(1);
        pulse();
        state = EXIT1_DR;
      }
      goto_state(PAUSE_DR);
      goto_state(SHIFT_DR);
      runtest += runtest >> 2;
    }
  }

  bool set_size(long bits) {
    if (bits < 0 || (bits + 7) / 8 > XSVF_MAX_LEN) {
      error = XSVF_ERROR_DATAOVERFLOW;
      return false;
    }
    shift_bits = bits;
    shift_bytes = uint16_t((bits + 7) / 8);
    return true;
  }

  bool sdr(bool with_tdo, uint8_t start, uint8_t end) {
    if (!get_lv(&tdi, shift_bytes)) return false;
    if (with_tdo && !get_lv(&tdo_expected, shift_bytes)) return false;
    return shift(start, shift_bits, tdi, with_tdo ? &tdo_expected : nullptr, &tdo_mask, end, 0, max_repeat);
  }

  // XSDRINC: the address bits under the address mask count up by one and
  // the next data goes under the data mask.
  void sdr_masking() {
    int carry = 1;
    for (int i = int(tdi.len) - 1; i >= 0 && carry; i--) {
      const uint8_t m = address_mask.val[i];
      for (int b = 0; b < 8 && carry; b++) {
        if (!(m >> b & 1)) continue;
        const uint8_t bit = uint8_t(1u << b);
        if (tdi.val[i] & bit) {
          tdi.val[i] = uint8_t(tdi.val[i] & ~bit);
        } else {
          tdi.val[i] = uint8_t(tdi.val[i] | bit);
          carry = 0;
        }
      }
    }
    int ndi = int(next_data.len) - 1, nb = 0;
    for (int i = int(tdi.len) - 1; i >= 0; i--) {
      const uint8_t m = data_mask.val[i];
      for (int b = 0; b < 8; b++) {
        if (!(m >> b & 1)) continue;
        const uint8_t bit = uint8_t(1u << b);
        const int v = ndi >= 0 ? (next_data.val[ndi] >> nb) & 1 : 0;
        tdi.val[i] = v ? uint8_t(tdi.val[i] | bit) : uint8_t(tdi.val[i] & ~bit);
        if (++nb == 8) nb = 0, ndi--;
      }
    }
  }

  static long count_bits(const Lv &lv) {
    long n = 0;
    for (size_t i = 0; i < lv.len; i++) n += __builtin_popcount(lv.val[i]);
    return n;
  }

  bool state_arg(uint8_t *out) {
    uint8_t s = 0;
    if (!get(&s, 1)) return false;
    if (s > UPDATE_IR) {
      error = XSVF_ERROR_ILLEGALSTATE;
      return false;
    }
    *out = s;
    return true;
  }

  bool step() {
    long n = 0;
    uint8_t b = 0;
    switch (command) {
      case XCOMPLETE:
        complete = true;
        return true;
      case XTDOMASK:
        return get_lv(&tdo_mask, shift_bytes);
      case XSIR:
      case XSIR2: {
        if (!get_number(command == XSIR ? 1 : 2, &n)) return false;
        if ((n + 7) / 8 > XSVF_MAX_LEN) {
          error = XSVF_ERROR_DATAOVERFLOW;
          return false;
        }
        Lv &ir = next_data;  // scratch: the IR value is not kept
        if (!get_lv(&ir, uint16_t((n + 7) / 8))) return false;
        return shift(SHIFT_IR, n, ir, nullptr, nullptr, end_ir, run_test, 0);
      }
      case XSDR:
        if (!get_lv(&tdi, shift_bytes)) return false;
        return shift(SHIFT_DR, shift_bits, tdi, &tdo_expected, &tdo_mask, end_dr, run_test, max_repeat);
      case XRUNTEST:
        return get_number(4, &run_test);
      case XREPEAT:
        if (!get(&b, 1)) return false;
        max_repeat = b;
        return true;
      case XSDRSIZE:
        if (!get_number(4, &n)) return false;
        return set_size(n);
      case XSDRTDO:
        if (!get_lv(&tdi, shift_bytes) || !get_lv(&tdo_expected, shift_bytes)) return false;
        return shift(SHIFT_DR, shift_bits, tdi, &tdo_expected, &tdo_mask, end_dr, run_test, max_repeat);
      case XSETSDRMASKS:
        return get_lv(&address_mask, shift_bytes) && get_lv(&data_mask, shift_bytes);
      case XSDRINC: {
        if (!get_lv(&tdi, shift_bytes)) return false;
        if (!shift(SHIFT_DR, shift_bits, tdi, &tdo_expected, &tdo_mask, end_dr, run_test, max_repeat)) return false;
        if (!get(&b, 1)) return false;
        const uint16_t data_bytes = uint16_t((count_bits(data_mask) + 7) / 8);
        for (unsigned i = 0; i < b; i++) {
          if (!get_lv(&next_data, data_bytes)) return false;
          sdr_masking();
          if (!shift(SHIFT_DR, shift_bits, tdi, &tdo_expected, &tdo_mask, end_dr, run_test, max_repeat))
            return false;
        }
        return true;
      }
      case XSDRB: return sdr(false, SHIFT_DR, SHIFT_DR);
      case XSDRC: return sdr(false, SHIFT_DR, SHIFT_DR);
      case XSDRE: return sdr(false, SHIFT_DR, end_dr);
      case XSDRTDOB: return sdr(true, SHIFT_DR, SHIFT_DR);
      case XSDRTDOC: return sdr(true, SHIFT_DR, SHIFT_DR);
      case XSDRTDOE: return sdr(true, SHIFT_DR, end_dr);
      case XSTATE: {
        uint8_t s = 0;
        if (!state_arg(&s)) return false;
        goto_state(s);
        return true;
      }
      case XENDIR:
      case XENDDR: {
        if (!get(&b, 1)) return false;
        if (b > 1) {
          error = XSVF_ERROR_ILLEGALSTATE;
          return false;
        }
        if (command == XENDIR)
          end_ir = b ? PAUSE_IR : RTI;
        else
          end_dr = b ? PAUSE_DR : RTI;
        return true;
      }
      case XCOMMENT:
        do {
          if (!get(&b, 1)) return false;
        } while (b != 0);
        return true;
      case XWAIT: {
        uint8_t wait_state = 0, end_state = 0;
        if (!state_arg(&wait_state) || !state_arg(&end_state) || !get_number(4, &n)) return false;
        goto_state(wait_state);
        wait_us(n);
        goto_state(end_state);
        return true;
      }
      default:
        error = XSVF_ERROR_ILLEGALCMD;
        return false;
    }
  }

  int run() {
    // Initialisation: Test-Logic-Reset by TMS 1 and six clocks.
    state = TLR;
    end_ir = end_dr = RTI;
    max_repeat = 0;
    tms(1);
    for (int i = 0; i < 6; i++) pulse();
    uint64_t last = progress_ticks();
    while (!complete && error == 0) {
      if (!get(&command, 1)) break;
      command_count++;
      if (!step()) {
        if (error == 0) error = XSVF_ERROR_UNKNOWN;
        break;
      }
      if (progress_due(progress, &last)) progress_report(progress, unsigned(30 + pos * 70 / count));
    }
    if (error != 0) {
      std::puts(kErrorNames[error <= XSVF_ERROR_DATAOVERFLOW ? error : XSVF_ERROR_UNKNOWN]);
      std::printf("ERROR at or near XSVF command #%ld.  See line #%ld in the XSVF ASCII file.\n", command_count,
                  command_count);
    }
    return error;
  }
};

}  // namespace

extern "C" {

int xsvf_run(csr_t *csr, const uint8_t *xsvf, size_t count, const progress_sink_t *progress) {
  // The buffers are large; the player state lives on the heap, not the
  // caller's stack.
  auto *p = new (std::nothrow) Player();
  if (!p) return XSVF_ERROR_UNKNOWN;
  p->csr = csr;
  p->in = xsvf;
  p->count = count;
  p->progress = progress;
  csr_take_error(csr);
  const int e = p->run();
  delete p;
  return e;
}

int xsvf_play(csr_t *csr, const uint8_t *xsvf, size_t count, const progress_sink_t *progress) {
  csr_write32_direct(csr, CSR_PROGRAM_DONE, 0);
  csr_write32_direct(csr, CSR_JTAG_ENABLE, 1);
  csr_write32_direct(csr, CSR_JTAG_TMS, 1);
  const int e = xsvf_run(csr, xsvf, count, progress);
  csr_write32_direct(csr, CSR_JTAG_ENABLE, 0);
  if (e != 0) return -1;
  csr_write32_direct(csr, CSR_PROGRAM_DONE, 1);
  return 0;
}

int xsvf_load_file(const char *path, uint8_t **out, size_t *size) {
  *out = nullptr;
  if (size) *size = 0;
  struct stat st;
  if (::stat(path, &st) != 0) {
    std::printf("error: unable to stat file %s\n", path);
    return -1;
  }
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("error: unable to open %s for reading\n", path);
    return -1;
  }
  auto *buf = static_cast<uint8_t *>(std::malloc(size_t(st.st_size) ? size_t(st.st_size) : 1));
  if (!buf) {
    ::close(fd);
    return -1;
  }
  const ssize_t got = ::read(fd, buf, size_t(st.st_size));
  ::close(fd);
  if (got < 0) {
    std::printf("error: failed to read file %s\n", path);
    std::free(buf);
    return -1;
  }
  if (size_t(got) != size_t(st.st_size)) {
    std::printf("error: read incorrect number of bytes");
    std::free(buf);
    return -1;
  }
  *out = buf;
  if (size) *size = size_t(got);
  return 0;
}

}  // extern "C"
