#include "read_mel_run.h"

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/mzl_mel.h"
#include "mzl/handles/mzl_nbm.h"
#include "tool_common.h"
#include "vlx/tool.h"

namespace vlx_read_mel {

namespace {

// -m is left out of the usage text on purpose: the mapping report is a
// service aid, not one of the tool's advertised modes.
const option kLongOptions[] = {
    {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"map", no_argument, nullptr, 'm'},
    {nullptr, 0, nullptr, 0},
};

// The rights line always goes to standard output, as in the other tools.
void print_usage(FILE *out, const char *program) {
  tool_print_banner(out, program);
  tool_print_notice(stdout);
  std::fputs("   Reads the media event log out of the device.\n", out);
  std::fprintf(out, "usage: %s [Options] <device-node> [file]\n", program);
  std::fputs("\n", out);
  std::fputs("  <device-node>: Kelvane control node, e.g. /dev/vxc0.\n", out);
  std::fputs("  [file]:        name of the output file to generate.\n", out);
  std::fputs("Options:\n", out);
  std::fputs("   -v, --version       Print version information\n", out);
  std::fputs("   -h, --help          Print this help\n", out);
}

struct settings {
  bool map = false;
  const char *path = nullptr;
  const char *file = nullptr;
};

// -1 when the run goes on, else the exit code.
int parse(int argc, char **argv, const char *program, settings &s) {
  optind = 0;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "vhm", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'v':
        std::fprintf(stderr, "%s\n", tool_build_text());
        return 0;
      case 'h':
        print_usage(stdout, program);
        return 0;
      case 'm': s.map = true; break;
      default:
        std::fprintf(stderr, "Invalid option %c\n", optopt ? optopt : '?');
        print_usage(stderr, program);
        return 2;
    }
  }
  if (optind >= argc) {
    std::fputs("Wrong number of arguments\n\n", stderr);
    print_usage(stderr, program);
    return 2;
  }
  s.path = argv[optind];
  // Words after the output file are ignored.
  if (optind + 1 < argc) s.file = argv[optind + 1];
  return -1;
}

// The log (or the mapping report) of the open module `nbm` written to
// `out`; the exit code.
int write_report(const settings &s, mzl_handle_t nbm, FILE *out, vlx_error_t &err) {
  if (s.map) {
    if (!mzl_has_leb_mapping(nbm, &err)) {
      std::fprintf(stderr, "Error: Failed to read LEB mapping: %s\n", err.message);
      return vlx_util::tool_exit_code(&err);
    }
    const char *text = mzl_leb_mapping(nbm, &err);
    if (text) std::fputs(text, out);
    return 0;
  }
  mzl_handle_t mel = nullptr;
  if (mzl_nbm_mel_create(&mel, &err) != 0) {
    std::fprintf(stderr, "Error: Failed to create MEL handle: %s\n", err.message);
    return 1;
  }
  int code = 0;
  mzl_nbm_mel_set_pretty_print(mel, 1, &err);
  if (mzl_nbm_mel_read_from_nbm(mel, nbm, &err) != 0) {
    std::fprintf(stderr, "Error: Failed to read MEL: %s\n", err.message);
    code = vlx_util::tool_exit_code(&err);
  } else {
    const char *text = nullptr;
    if (mzl_nbm_mel_write_to_xml(mel, &text, &err) == 0 && text) {
      std::fputs(text, out);
    } else {
      std::fprintf(stderr, "Error: Failed to write MEL: %s\n", err.message);
      code = vlx_util::tool_exit_code(&err);
    }
  }
  if (mzl_destroy(&mel, &err) != 0) std::fprintf(stderr, "Error: Failed to close mel handle: %s\n", err.message);
  return code;
}

}  // namespace

int read_mel_run(int argc, char **argv) {
  const char *program = vlx_util::tool_program_name(argv[0]);
  settings s;
  const int parsed = parse(argc, argv, program, s);
  if (parsed >= 0) return parsed;

  // The file exists (empty) whatever fails later, so a script sees where
  // the output would have gone.
  FILE *out = stdout;
  if (s.file) {
    out = std::fopen(s.file, "w");
    if (!out) {
      std::fprintf(stderr, "Error: Unable to create file for writing: %s", std::strerror(errno));
      return 1;
    }
  }
  auto finish = [&](int code) {
    if (out != stdout) {
      if (std::fclose(out) != 0 && code == 0) {
        // The text did not reach the file: not a success.
        std::fprintf(stderr, "Error: Unable to write %s: %s\n", s.file, std::strerror(errno));
        code = 1;
      }
    } else {
      std::fflush(stdout);
    }
    return code;
  };

  const int started = vlx_util::tool_start_for_devices(argc, argv, program, uintptr_t(MZL_UNLOCK_CODE));
  if (started) return finish(started);

  vlx_error_t err{};
  mzl_handle_t nbm = nullptr;
  if (!vlx_util::tool_open_module(s.path, "Error: ", nbm, err)) return finish(3);
  const int code = write_report(s, nbm, out, err);
  if (mzl_close(nbm, &err) != 0 || mzl_destroy(&nbm, &err) != 0) {
    std::fprintf(stderr, "Error: Failed to close %s: %s\n", s.path, err.message);
  }
  mzl_fini();
  return finish(code);
}

}  // namespace vlx_read_mel
