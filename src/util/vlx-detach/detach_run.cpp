#include "detach_run.h"

#include <getopt.h>

#include <memory>

#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/mzl_nbm.h"
#include "mzl/handles/mzl_ops.h"
#include "mzl/handles/mzl_vsu.h"
#include "vlx/tool.h"

namespace vlx_detach {

namespace {

const option kLongOptions[] = {
    {"immediate", no_argument, nullptr, 'i'}, {"quiet", no_argument, nullptr, 'q'},
    {"version", no_argument, nullptr, 'v'},   {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

void print_usage(FILE *out, const char *program) {
  vlx_util::tool_print_usage_banner(out, program);
  std::fprintf(out, "usage: %s [<options>] <device-node> ...\n", program);
  std::fputs(
      "  Options:\n"
      "   -v, --version       Print version information.\n"
      "   -h, --help          Print the help menu.\n"
      "   -q, --quiet         Disable progress display.\n",
      out);
}

}  // namespace

int parse_detach_options(int argc, char **argv, detach_settings &s) {
  const char *program = vlx_util::tool_program_name(argv[0]);
  optind = 0;
  opterr = 0;  // the tool names the bad option itself
  int c;
  while ((c = getopt_long(argc, argv, "iqvh", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'i':
        if (!s.quiet) std::fprintf(stderr, "Warning: immediate option not supported, ignoring.\n");
        break;
      case 'q': s.quiet = true; break;
      case 'v':
        std::fprintf(stderr, "%s\n", tool_build_text());
        return 0;
      case 'h':
        print_usage(stdout, program);
        return 0;
      default:
        std::printf("Error: Invalid option %c\n", c);
        std::fflush(stdout);
        print_usage(stderr, program);
        return 2;
    }
  }
  return vlx_util::tool_take_devices(argc, program, print_usage, s.first_device, s.device_count);
}

int report_detach_results(vlx_util::tool_device_table &t, mzl_handle_t *units, bool quiet) {
  int code = 0;
  const size_t n = t.count();
  for (size_t i = 0; i < n; ++i) {
    const vlx_error_t &e = t.err[i];
    const char *path = t.path[i];
    if (!vlx_util::tool_succeeded(e)) {
      const int c = e.domain == 0 ? e.code : -1;
      if (vlx_util::tool_report_open_refusal(c, path)) {
        // worded as every device tool words it
      } else if (c == MZL_ERR_BUSY) {
        std::fprintf(stderr, "Error: failed to detach %s: device busy.\n", path);
      } else {
        std::fprintf(stderr, "Error: Device '%s' had an error while detaching. %s\n", path, e.message);
      }
      code = vlx_util::tool_exit_code(&e);
      continue;
    }
    if (quiet) continue;
    const bool already = e.code == MZL_ERR_ALREADY_IN_STATE;
    mzl_handle_t unit = units ? units[i] : nullptr;
    if (unit && mzl_has_device_name(unit, nullptr)) {
      std::printf(already ? " %s - already detached.\n" : " %s - detached.\n", mzl_device_name(unit, nullptr));
    } else {
      std::printf(already ? " %s - already detached.\n" : " %s - detached. (Warning: device name not available)\n",
                  path);
    }
  }
  std::fflush(stdout);
  return code;
}

int detach_run(int argc, char **argv) {
  detach_settings s;
  const char *program = nullptr;
  std::unique_ptr<vlx_util::tool_device_table> table;
  const int begun = vlx_util::tool_start_devices(argc, argv, print_usage, parse_detach_options, s, program, table);
  if (begun >= 0) return begun;

  auto units = std::make_unique<mzl_handle_t[]>(vlx_util::kDeviceSlots);
  vlx_util::tool_device_table &t = *table;
  const size_t n = t.count();
  for (size_t i = 0; i < n; ++i) {
    vlx_error_t *err = &t.err[i];
    if (mzl_nbm_create_by_name(t.path[i], &t.nbm[i], err) != 0) {
      t.failed[i] = 1;
      continue;
    }
    // The disk's name is loaded now, while the data device still exists,
    // so that the result line can name it after the detach.
    if (mzl_vsu_iterate(t.nbm[i], &units[i], 0, err)) {
      (void)mzl_has_device_name(units[i], err);
    } else {
      units[i] = nullptr;
    }
    if (mzl_nbm_detach_create(t.nbm[i], &t.op[i], err) != 0) t.failed[i] = 1;
  }
  vlx_util::run_options o;
  o.label = "Detaching";
  o.quiet = s.quiet;
  vlx_util::tool_run_operations(t, o);
  // The line after the progress, also when quiet left it out.
  if (s.quiet) std::printf("\n");
  const int code = report_detach_results(t, units.get(), s.quiet);
  vlx_util::tool_release(t, "detach", units.get());
  return code;
}

}  // namespace vlx_detach
