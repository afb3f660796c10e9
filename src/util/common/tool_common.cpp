/*
 * Takes a maintenance tool from its command line to its exit code over a table of devices. The
 * start functions check the arguments, choose the node directory and open the library; the table
 * then passes through tool_run_operations, which starts, polls and collects, and ends in
 * tool_release. Its err and failed arrays carry each device's outcome between these steps, while a
 * signal reaches the polling loop only through tool_interrupted. When tool_start_library or
 * tool_open_module fails, it has closed the library itself, so the caller only has to return.
 */
#include "tool_common.h"

#include <getopt.h>  // optind
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mzl/handles/mzl_nbm.h"
#include "vlx/tool.h"
#include "vlx/uvxc_transport.h"

namespace vlx_util {

// A signal handler may portably store to this type, and volatile makes the polling loop read it
// afresh on each pass.
volatile sig_atomic_t tool_interrupted = 0;

// The result points into argv0 and lives as long as it does: "/usr/bin/vlx-attach" gives its tail
// "vlx-attach", a word without a slash comes back whole, and null gives "".
const char *tool_program_name(const char *argv0) {
  if (!argv0) return "";
  const char *slash = std::strrchr(argv0, '/');
  return slash ? slash + 1 : argv0;
}

void tool_print_usage_banner(FILE *out, const char *program) {
  tool_print_banner(out, program);
  tool_print_notice(out);
}

namespace {

bool simulated_transport() { return uvxc_get_transport() == &uvxc_transport_sim; }

// "vxc" followed by a decimal number and nothing else.
bool control_device_name(const char *name) {
  // name[3] is read only after the three letters matched, so it is at worst the terminator.
  // "vxc12" passes; "vxc" and "vxc1a" do not.
  if (std::strncmp(name, "vxc", 3) != 0 || !name[3]) return false;
  for (const char *c = name + 3; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

}  // namespace

void tool_take_node_dir(int argc, char *const *argv) {
  const char *set = std::getenv("VLX_DEV_DIR");
  // An empty VLX_DEV_DIR counts as unset, while a filled one wins over the paths in the arguments.
  if ((set && *set) || !simulated_transport()) return;
  for (int i = 1; i < argc; ++i) {
    const char *word = argv[i];
    const char *slash = word ? std::strrchr(word, '/') : nullptr;
    if (!slash || !control_device_name(slash + 1)) continue;
    struct stat st {};
    if (stat(word, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    // The slash itself is dropped, so "/tmp/x/vxc0" gives "/tmp/x"; for "/vxc0" that would leave
    // an empty name, hence the root case.
    const std::string dir = slash == word ? std::string("/") : std::string(word, size_t(slash - word));
    setenv("VLX_DEV_DIR", dir.c_str(), 1);
    return;
  }
}

void tool_print_node_dir_hint() {
  if (!simulated_transport()) return;
  // The update style writes its text to standard output, so that is flushed first to keep the hint
  // on standard error behind it.
  std::fflush(stdout);
  std::fputs(
      "  (control devices are looked up in $VLX_DEV_DIR, else /dev; set VLX_DEV_DIR to the directory that "
      "vlx-host --serve serves)\n",
      stderr);
}

int tool_start_library(const char *program, uintptr_t access, start_style style) {
  const vlx_error_code_t r = mzl_init(access, nullptr);
  if (r == 0) return 0;
  int code = 10;
  if (r == MZL_ERR_DRIVER_NOT_LOADED) {
    if (style == start_style::update) {
      std::printf(
          "The driver must be loaded and the device must be detached in order to update its firmware\n");
      code = 1;
    } else {
      std::fprintf(stderr, "Error: %s driver not loaded.  Exiting.\n", "Vortel");
      code = 3;
    }
    tool_print_node_dir_hint();
  } else {
    tool_print_driver_mismatch(program);
  }
  mzl_fini();
  return code;
}

int tool_start_for_devices(int argc, char *const *argv, const char *program, uintptr_t access) {
  tool_take_node_dir(argc, argv);
  return tool_start_library(program, access, start_style::standard);
}

bool tool_open_module(const char *path, const char *prefix, mzl_handle_t &nbm, vlx_error_t &err) {
  // The open is tried only once the handle exists, so err holds the record of the step that
  // failed. The cleanup below passes no record, which keeps that one for the caller.
  if (mzl_nbm_create_by_name(path, &nbm, &err) == 0 && mzl_open(nbm, &err) == 0) return true;
  std::fprintf(stderr, "%sUnable to open %s: %s\n", prefix, path, err.message);
  if (nbm) mzl_destroy(&nbm, nullptr);
  mzl_fini();
  return false;
}

// Only domain 0 codes are told apart; a record from another domain gives 1 whatever its code.
// MZL_ERR_ALREADY_IN_STATE has no case and would give 1 too, so callers ask tool_succeeded first.
int tool_exit_code(const vlx_error_t *err) {
  if (!err) return 1;
  if (err->domain != 0) return 1;
  switch (err->code) {
    case 0: return 0;
    case MZL_ERR_DEVICE_NOT_FOUND: return 3;
    case MZL_ERR_PERMISSION_DENIED: return 4;
    case MZL_ERR_NOT_DETACHED:
    case MZL_ERR_BUSY: return 7;
    case MZL_ERR_NO_PERSISTENT_LEB_MAP: return 6;
    case 39:
    case 40:
    case 43:
    case 44:
    case MZL_ERR_SECTOR_SIZE_RANGE: return 2;
    case MZL_ERR_UNSUPPORTED_FORMAT_VERSION: return 5;
    default: return 1;
  }
}

bool tool_report_open_refusal(int code, const char *path) {
  if (code == MZL_ERR_PERMISSION_DENIED) {
    std::fprintf(stderr, "Error: Unable to open '%s'. Permission denied.\n", path);
    return true;
  }
  if (code == MZL_ERR_DEVICE_NOT_FOUND) {
    std::fprintf(stderr, "Error: Could not find device '%s'.\n", path);
    return true;
  }
  return false;
}

bool tool_succeeded(const vlx_error_t &err) {
  return err.domain == 0 && (err.code == 0 || err.code == MZL_ERR_ALREADY_IN_STATE);
}

size_t tool_device_table::count() const {
  size_t n = 0;
  while (n < kMaxDevices && path[n]) ++n;
  return n;
}

bool tool_device_table::set_paths(char *const *paths, size_t n) {
  if (n > kMaxDevices) return false;
  for (size_t i = 0; i < n; ++i) path[i] = paths[i];
  // With n at kMaxDevices (255) this fills the last slot, index 255, which is why one slot more
  // than the device limit exists.
  path[n] = nullptr;
  return true;
}

int tool_check_start(int argc, const char *program, usage_printer usage) {
  if (argc < 2) {
    usage(stderr, program);
    return 2;
  }
  if (tool_platform_check(program, 1) != 0) return 4;
  // 0 cannot mean "go on", since help and version end a run with it as their exit code.
  return -1;
}

int tool_take_devices(int argc, const char *program, usage_printer usage, int &first_device, int &device_count) {
  first_device = optind;
  device_count = argc - optind;
  // The sign is tested before the cast, as a negative count would turn into a huge size_t.
  if (device_count <= 0 || size_t(device_count) > kMaxDevices) {
    usage(stderr, program);
    return 2;
  }
  return -1;
}

std::unique_ptr<tool_device_table> tool_make_table(char *const *paths, size_t n) {
  // make_unique value-initializes the table, so handles start null, and failed flags and
  // percentages start at 0. tool_release relies on those nulls to skip what was never created.
  auto table = std::make_unique<tool_device_table>();
  table->set_paths(paths, n);
  return table;
}

namespace {

void note_interrupt(int) { tool_interrupted = 1; }

}  // namespace

void tool_install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = note_interrupt;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets interrupted reads and writes resume instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool tool_operation_never_ran(mzl_handle_t op) {
  return !mzl_op_is_running(op) && mzl_op_get_progress_percent(op) == 0;
}

void tool_run_operations(tool_device_table &t, const run_options &o) {
  const size_t n = t.count();
  bool started[kDeviceSlots] = {};
  bool any_ran = false;
  for (size_t i = 0; i < n; ++i) {
    if (t.failed[i]) continue;
    if (mzl_op_start(t.op[i], &t.err[i]) != 0) {
      t.failed[i] = 1;
      continue;
    }
    started[i] = true;
    if (tool_operation_never_ran(t.op[i])) {
      // Ended already: its result is there to collect. A preparation that
      // found the module in the requested state is done; any other shows no
      // progress.
      mzl_op_wait_for_result(t.op[i], &t.err[i]);
      // The result has just been collected, so the closing loop must not wait for this operation
      // again.
      started[i] = false;
      if (!tool_succeeded(t.err[i])) {
        t.failed[i] = 1;
        continue;
      }
    }
    // Also reached by a device found already in the requested state: it is not running, so the
    // loop below shows it at 100 percent.
    any_ran = true;
  }
  if (!o.quiet && any_ran && o.started_text) {
    std::fputs(o.started_text, stdout);
    std::fflush(stdout);
  }
  // No line at all when nothing ran: a bar at 100 percent would report a
  // refused operation as complete.
  if (!o.quiet && any_ran) {
    for (;;) {
      bool running = false;
      for (size_t i = 0; i < n; ++i) {
        if (t.failed[i]) continue;
        // An operation that has ended counts as 100 whatever its result; success or failure is
        // read from its record later.
        uint16_t pct = 100;
        if (mzl_op_is_running(t.op[i])) {
          pct = mzl_op_get_progress_percent(t.op[i]);
          running = true;
        }
        // The line never goes back: a percentage read while the operation
        // moves between its phases may dip below what was shown.
        if (pct > t.percent[i]) t.percent[i] = pct;
      }
      if (tool_interrupted) {
        // Cleared before the text is printed, so that a further signal brings the text once more.
        tool_interrupted = 0;
        if (o.waiting_text) std::fputs(o.waiting_text, stdout);
      }
      if (n == 1) {
        tool_print_progress_bar(o.label, t.percent[0]);
      } else {
        tool_print_progress_spinner(o.label, t.path, t.percent);
      }
      if (!running) break;
      usleep(o.poll_interval_us);
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  // In quiet mode the polling loop is skipped, and these waits are what hold the tool until the
  // operations end.
  for (size_t i = 0; i < n; ++i) {
    if (started[i]) mzl_op_wait_for_result(t.op[i], &t.err[i]);
  }
}

// Works on a partly filled table: a device whose setup failed early has null handles, which are
// passed over. The library is closed last, after the handles that belong to it.
void tool_release(tool_device_table &t, const char *op_word, mzl_handle_t *extra) {
  const size_t n = t.count();
  for (size_t i = 0; i < n; ++i) {
    vlx_error_t e{};
    if (t.op[i] && mzl_destroy(&t.op[i], &e) != 0) {
      std::fprintf(stderr, "Warning: failed to destroy %s handle for device '%s'. %s\n", op_word, t.path[i],
                   e.message);
    }
    if (extra && extra[i]) mzl_destroy(&extra[i], &e);
    if (t.nbm[i] && mzl_destroy(&t.nbm[i], &e) != 0) {
      std::fprintf(stderr, "Warning: failed to destroy nbm handle for device '%s'. %s\n", t.path[i], e.message);
    }
  }
  mzl_fini();
}

}  // namespace vlx_util
