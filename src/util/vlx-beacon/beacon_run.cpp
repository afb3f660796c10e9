#include "beacon_run.h"

#include <getopt.h>

#include <cstdint>
#include <cstdio>

#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/mzl_nbm.h"
#include "tool_common.h"
#include "vlx/tool.h"

namespace vlx_beacon {

namespace {

const option kLongOptions[] = {
    {"on", no_argument, nullptr, '1'},      {"off", no_argument, nullptr, '0'},
    {"ppci", no_argument, nullptr, 'p'},    {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},    {nullptr, 0, nullptr, 0},
};

// The rights line always goes to standard output.
void print_usage(FILE *out, const char *program) {
  tool_print_banner(out, program);
  tool_print_notice(stdout);
  std::fputs("\nEnable or disable the beacon for the card attached to <device-node>\n"
             "   <device-node> must be a control device (e.g. /dev/vxc0)\n\n",
             out);
  std::fprintf(out, "usage: %s <device-node>\n", program);
  std::fputs(
      "  Options:\n"
      "   -1, --on                Enable beacon of device <device-node>\n"
      "   -0, --off               Disable beacon of device <device-node>\n"
      "   -p, --ppci              Print the pci bus id of  <device-node>\n"
      "   -v, --version           Print version information\n"
      "   -h, --help              Print the help menu\n",
      out);
}

struct settings {
  int state = -1;  // -1: read it; 0 off, 1 on
  bool print_pci = false;
  const char *path = nullptr;
};

int parse(int argc, char **argv, const char *program, settings &s) {
  optind = 0;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "01vhp", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case '0': s.state = 0; break;
      case '1': s.state = 1; break;
      case 'p': s.print_pci = true; break;
      case 'v':
        std::printf("%s\n", tool_build_text());
        return 0;
      case 'h':
        print_usage(stdout, program);
        return 0;
      default:
        std::printf("Invalid option %c\n", optopt ? optopt : '?');
        print_usage(stderr, program);
        return 2;
    }
  }
  if (argc - optind != 1) {
    print_usage(stderr, program);
    return 2;
  }
  s.path = argv[optind];
  return -1;
}

}  // namespace

int beacon_run(int argc, char **argv) {
  const char *program = vlx_util::tool_program_name(argv[0]);
  settings s;
  const int parsed = parse(argc, argv, program, s);
  if (parsed >= 0) return parsed;
  const int started = vlx_util::tool_start_for_devices(argc, argv, program, 0);
  if (started) return started;

  vlx_error_t err{};
  mzl_handle_t nbm = nullptr;
  int code = 0;
  if (!vlx_util::tool_open_module(s.path, "", nbm, err)) return vlx_util::tool_exit_code(&err);
  if (s.print_pci) {
    if (mzl_has_pci_bus(nbm, &err) && mzl_has_pci_device(nbm, &err) && mzl_has_pci_function(nbm, &err)) {
      const unsigned function = mzl_pci_function(nbm, &err);
      const unsigned device = mzl_pci_device(nbm, &err);
      const unsigned bus = mzl_pci_bus(nbm, &err);
      std::printf("PCI address: %x:%x.%x\n", bus, device, function);
    } else {
      std::fprintf(stderr, "Failed to get PCI address: %s\n", err.message);
      code = vlx_util::tool_exit_code(&err);
    }
  }
  if (s.state >= 0) {
    if (mzl_set_beacon_state(nbm, uint8_t(s.state), &err) != 0) {
      std::fprintf(stderr, "Failed beacon call for %s: %s\n", s.path, err.message);
      code = vlx_util::tool_exit_code(&err);
    } else {
      std::printf("%s beacon %s\n", s.path, s.state ? "ON" : "OFF");
    }
  } else {
    // A state that could not be read is reported as the failure it is, not
    // shown as off.
    vlx_error_t read_err{};
    const uint8_t on = mzl_beacon_state(nbm, &read_err);
    if (read_err.code != 0 || read_err.domain != 0) {
      std::fprintf(stderr, "Failed beacon call for %s: %s\n", s.path, read_err.message);
      code = vlx_util::tool_exit_code(&read_err);
    } else {
      std::printf("%s beacon %s\n", s.path, on ? "ON" : "OFF");
    }
  }
  vlx_error_t close_err{};
  if (mzl_close(nbm, &close_err) != 0 || mzl_destroy(&nbm, &close_err) != 0) {
    std::fprintf(stderr, "Failed to close %s: %s\n", s.path, close_err.message);
  }
  std::fflush(stdout);
  mzl_fini();
  return code;
}

}  // namespace vlx_beacon
