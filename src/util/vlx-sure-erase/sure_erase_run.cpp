#include "sure_erase_run.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/mzl_nbm.h"
#include "mzl/handles/mzl_ops.h"
#include "tool_common.h"
#include "vlx/tool.h"

namespace vlx_sure_erase {

namespace {

constexpr unsigned kPollIntervalUs = 200000;

// --destroy, --erase and --report are known so that a script passing them
// is told they are not available here, rather than having them taken as a
// device path.
const option kLongOptions[] = {
    {"purge", no_argument, nullptr, 'p'},   {"default", no_argument, nullptr, 't'},
    {"destroy", no_argument, nullptr, 'd'}, {"erase", no_argument, nullptr, 'e'},
    {"report", required_argument, nullptr, 'r'}, {"quiet", no_argument, nullptr, 'q'},
    {"yes", no_argument, nullptr, 'y'},     {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},    {nullptr, 0, nullptr, 0},
};

void print_usage(FILE *out, const char *program) {
  vlx_util::tool_print_usage_banner(out, program);
  std::fprintf(out, "usage: %s [option] <device-node>\n", program);
  std::fputs(
      "  Options:\n"
      "   -p, --purge          Performs a write followed by an erase\n"
      "   -t, --default        Do not preserve current format parameters (reset to default)\n"
      "   -y, --yes            Do not prompt for confirmation\n"
      "   -q, --quiet          Do not print status bar\n"
      "   -v, --version        Print version information\n"
      "   -h, --help           Print the help menu\n",
      out);
}

struct settings {
  bool purge = false;
  bool default_format = false;
  bool quiet = false;
  bool yes = false;
  const char *path = nullptr;
};

// -1 when the run goes on, else the exit code.
int parse(int argc, char **argv, const char *program, settings &s) {
  optind = 0;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "ptder:qyVvh", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'p': s.purge = true; break;
      case 't': s.default_format = true; break;
      case 'q': s.quiet = true; break;
      case 'y': s.yes = true; break;
      case 'v':
        std::printf("%s\n", tool_build_text());
        return 0;
      case 'h':
        print_usage(stdout, program);
        return 0;
      default:
        // -d, -e, -r, -V, an unknown option or a missing argument: a usage
        // error, never a success a script could take for a done erase.
        print_usage(stderr, program);
        return 2;
    }
  }
  if (argc - optind != 1) {
    print_usage(stderr, program);
    return 1;
  }
  s.path = argv[optind];
  return -1;
}

// "<label>: [<product> ][PN:<sku> ][SN:<serial> ][VLX-SN:<serial> ]Device:<path>";
// each value only when the module has it. The getters' errors go to a
// record of their own: a missing value only shortens the line.
void print_sure_erase_report(FILE *out, const char *label, mzl_handle_t nbm, vlx_error_t err, const char *path) {
  std::fprintf(out, "%s: ", label);
  if (nbm) {
    if (mzl_has_product_name(nbm, &err)) std::fprintf(out, "%s ", mzl_product_name(nbm, &err));
    if (mzl_has_part_number_sku(nbm, &err)) std::fprintf(out, "PN:%s ", mzl_part_number_sku(nbm, &err));
    if (mzl_has_serial_number(nbm, &err)) std::fprintf(out, "SN:%s ", mzl_serial_number(nbm, &err));
    if (mzl_has_vlx_serial_number(nbm, &err)) std::fprintf(out, "VLX-SN:%s ", mzl_vlx_serial_number(nbm, &err));
  }
  std::fprintf(out, "Device:%s\n", path);
}

}  // namespace

int sure_erase_run(int argc, char **argv) {
  const char *program = vlx_util::tool_program_name(argv[0]);
  settings s;
  const int parsed = parse(argc, argv, program, s);
  if (parsed >= 0) return parsed;
  const int started = vlx_util::tool_start_for_devices(argc, argv, program, uintptr_t(MZL_UNLOCK_CODE));
  if (started) return started;

  char *paths[] = {const_cast<char *>(s.path)};
  auto table = vlx_util::tool_make_table(paths, 1);
  vlx_util::tool_device_table &t = *table;
  vlx_error_t &err = t.err[0];
  auto end = [&](int code) {
    vlx_util::tool_release(t, "sure erase");
    return code;
  };
  if (mzl_nbm_create_by_name(s.path, &t.nbm[0], &err) != 0) {
    std::fprintf(stderr, "Error: Failed to create nbm for device %s: %s\n", s.path, err.message);
    return end(vlx_util::tool_exit_code(&err));
  }
  if (mzl_nbm_sure_erase_create(t.nbm[0], &t.op[0], &err) != 0) {
    std::fprintf(stderr, "Error: Failed to create sure erase handle: %s\n", err.message);
    return end(vlx_util::tool_exit_code(&err));
  }
  {
    vlx_error_t ignored{};
    mzl_nbm_sure_erase_set_purge(t.op[0], s.purge ? 1 : 0, &ignored);
    mzl_nbm_sure_erase_set_default_format_parameters(t.op[0], s.default_format ? 1 : 0, &ignored);
    // Never asked for from this tool: the module stays usable.
    mzl_nbm_sure_erase_set_make_inoperable(t.op[0], 0, &ignored);
  }

  // The warning comes once nothing stands in the way but the answer: a
  // device that is not there is refused without it. Without a question
  // (-y) it comes once the erase has started.
  const char *const warning = "WARNING: sanitizing will destroy any existing data on the device!\n";
  if (!s.yes) {
    std::printf("%s", warning);
    if (!tool_confirm(nullptr, nullptr)) {
      std::fflush(stdout);
      std::fprintf(stderr, "Aborted.\n");
      return end(9);
    }
  }
  std::fflush(stdout);

  // One device is polled here, so that a refused start keeps its own text.
  // An erase whose preparation failed shows no bar: one at 100 percent would
  // report it as done.
  vlx_util::tool_install_interrupt_handler();
  if (mzl_op_start(t.op[0], &err) != 0) {
    std::fprintf(stderr, "Error: Failed to sure erase: %s\n", err.message);
    return end(vlx_util::tool_exit_code(&err));
  }
  if (s.yes && !vlx_util::tool_operation_never_ran(t.op[0])) {
    std::printf("%s", warning);
    std::fflush(stdout);
  }
  if (!s.quiet && !vlx_util::tool_operation_never_ran(t.op[0])) {
    const char *label = s.purge ? "Writing/Erasing blocks" : "Erasing blocks";
    int shown = 0;
    for (;;) {
      const bool running = mzl_op_is_running(t.op[0]) != 0;
      // The bar never goes back, though the percentage may dip between
      // the operation's phases.
      const int pct = running ? int(mzl_op_get_progress_percent(t.op[0])) : 100;
      if (pct > shown) shown = pct;
      if (vlx_util::tool_interrupted) {
        vlx_util::tool_interrupted = 0;
        std::printf("\nCannot interrupt %s. Please wait for device erasure to finish.\n", program);
      }
      tool_print_progress_bar(label, shown);
      if (!running) break;
      usleep(kPollIntervalUs);
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  mzl_op_wait_for_result(t.op[0], &err);

  if (err.code == 0 && err.domain == 0) {
    if (!s.quiet) print_sure_erase_report(stdout, "Success", t.nbm[0], err, s.path);
    std::fflush(stdout);
    return end(0);
  }
  if (err.code == 8 && err.domain == 0) {
    std::fprintf(stderr, "Error: Device '%s' is not in a valid state.\n", s.path);
    std::fprintf(stderr, "   Sure erase requires the device to be detached.\n");
  } else {
    std::fprintf(stderr, "Error: Device '%s' had an error while sanitizing. %s\n", s.path, err.message);
  }
  print_sure_erase_report(stderr, "Failure", t.nbm[0], err, s.path);
  return end(vlx_util::tool_exit_code(&err));
}

}  // namespace vlx_sure_erase
