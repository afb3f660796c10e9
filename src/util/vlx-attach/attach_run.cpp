/*
 * Runs vlx-attach: options become attach_settings, each device gets a module handle and an attach
 * operation, and the shared helpers run these operations together. A device that fails on the way
 * keeps its error record in the table and does not stop the others. Reporting comes after all
 * operations have ended and before the release, because it still queries the module handles for
 * the cause of a failure and for the disk's name.
 */
#include "attach_run.h"

#include <getopt.h>

#include <memory>

#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/mzl_nbm.h"
#include "mzl/handles/mzl_ops.h"
#include "mzl/handles/mzl_vsu.h"
#include "vlx/tool.h"

namespace vlx_attach {

namespace {

const option kLongOptions[] = {
    {"clean", no_argument, nullptr, 'c'},   {"quiet", no_argument, nullptr, 'q'},
    {"rescan", no_argument, nullptr, 'r'},  {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},    {"csi", no_argument, nullptr, 'i'},
    {nullptr, 0, nullptr, 0},
};

void print_usage(FILE *out, const char *program) {
  vlx_util::tool_print_usage_banner(out, program);
  std::fprintf(out, "usage: %s <device-node> ...\n", program);
  std::fputs(
      "  Options:\n"
      "   -c, --clean             Attach only if clean.\n"
      "   -q, --quiet             Disable progress print outs.\n"
      "   -r, --rescan            Force a metadata rescan.\n"
      "   -v, --version           Print version information.\n"
      "   -h, --help              Print the help menu.\n",
      out);
}

}  // namespace

int parse_attach_options(int argc, char **argv, attach_settings &s) {
  const char *program = vlx_util::tool_program_name(argv[0]);
  // With GNU getopt, 0 rather than 1 makes it start afresh, dropping its position inside a bundle
  // such as "-rc", so the function can be called repeatedly in one process.
  optind = 0;
  int c;
  while ((c = getopt_long(argc, argv, "cqrvhi", kLongOptions, nullptr)) != -1) {
    switch (c) {
      // Both scan options write the same field, so the later one wins: "-c -r" ends at 2, "-r -c"
      // at 1.
      case 'c': s.scan_mode = 1; break;
      case 'r': s.scan_mode = 2; break;
      case 'q': s.quiet = true; break;
      case 'v':
        std::fprintf(stderr, "%s\n", tool_build_text());
        return 0;
      case 'h':
        print_usage(stdout, program);
        return 0;
      default:  // -i is accepted by the parser but not by the tool
        print_usage(stderr, program);
        return 2;
    }
  }
  // GNU getopt_long moves option words ahead of the others in argv by default, so the devices
  // stand together from optind on. The indexes stored here refer to that reordered argv.
  return vlx_util::tool_take_devices(argc, program, print_usage, s.first_device, s.device_count);
}

namespace {

// The library's warning of a module whose last format did not finish.
bool format_interrupted(mzl_handle_t nbm) {
  // The shift binds tighter than the mask, so this tests bit 13: a mask of 0x2000 gives 1, 0x1000
  // gives 0. The mask is read only when the module reports having one.
  return mzl_has_current_warnings(nbm, nullptr) && (mzl_current_warnings(nbm, nullptr) >> 13 & 1) != 0;
}

}  // namespace

// Each failure overwrites the code and a success leaves it alone: not found (3), then busy (7),
// then a success returns 7.
int report_attach_results(vlx_util::tool_device_table &t, bool quiet) {
  int code = 0;
  const size_t n = t.count();
  for (size_t i = 0; i < n; ++i) {
    const vlx_error_t &e = t.err[i];
    const char *path = t.path[i];
    if (!vlx_util::tool_succeeded(e)) {
      // A code means something here only in domain 0. Others become -1, so they get the general
      // text with the record's own message.
      const int c = e.domain == 0 ? e.code : -1;
      if (vlx_util::tool_report_open_refusal(c, path)) {
        // worded as every device tool words it
      } else if (c == MZL_ERR_NO_PERSISTENT_LEB_MAP) {
        std::fprintf(stderr, "Error: Device '%s' does not contain persistent LEB map.\n", path);
        std::fprintf(stderr, "   Please contact the device vendor.\n");
      } else if (c == MZL_ERR_UNSUPPORTED_FORMAT_VERSION) {
        std::fprintf(stderr, "Error: Unsupported data format version on '%s'.\n", path);
        std::fprintf(stderr, "   Please extract old data using your previous driver,\n");
        // This test precedes the missing-format one, since a module with an unfinished format may
        // also have no format version and would then get the less exact text. The handle is null
        // if its creation failed, so it is checked before both queries.
        std::fprintf(stderr, "     re-format using vlx-format, then attach and restore your data.\n");
      } else if (c == MZL_ERR_INVALID_INPUT && t.nbm[i] && format_interrupted(t.nbm[i])) {
        std::fprintf(stderr, "Error: Device '%s': the last format did not finish; run vlx-format.\n", path);
      } else if (c == MZL_ERR_INVALID_INPUT && t.nbm[i] && !mzl_has_format_version(t.nbm[i], nullptr)) {
        // The driver refuses a module without a format as invalid input;
        // the input was fine, the module needs a format first.
        std::fprintf(stderr, "Error: Device '%s' is not low-level formatted.  Run vlx-format first.\n", path);
      } else {
        std::fprintf(stderr, "Error: Device '%s' had an error while attaching. %s\n", path, e.message);
      }
      std::fprintf(stderr, "Additional details about the error may be found in system logs.\n");
      code = vlx_util::tool_exit_code(&e);
      continue;
    }
    const bool already = e.code == MZL_ERR_ALREADY_IN_STATE;
    mzl_handle_t unit = nullptr;
    // The unit starts null and is asked for without an error record: a missing unit or name
    // changes only the line printed, not the exit code.
    if (t.nbm[i]) mzl_vsu_iterate(t.nbm[i], &unit, 0, nullptr);
    const bool named = unit && mzl_has_device_name(unit, nullptr);
    if (quiet) {
      if (named) std::printf("%s\n", mzl_device_name(unit, nullptr));
    } else if (named) {
      std::printf(already ? " %s - already attached.\n" : " %s - attached.\n", mzl_device_name(unit, nullptr));
    } else {
      std::printf(already ? " %s - already attached. (Warning: device name not available)\n"
                          : " %s - attached. (Warning: device name not available)\n",
                  path);
    }
    // The unit handle belongs to this pass of the loop and is not in the table, so tool_release
    // would not reach it.
    if (unit) mzl_destroy(&unit, nullptr);
  }
  std::fflush(stdout);
  return code;
}

int attach_run(int argc, char **argv) {
  attach_settings s;
  const char *program = nullptr;
  std::unique_ptr<vlx_util::tool_device_table> table;
  const int begun = vlx_util::tool_start_devices(argc, argv, print_usage, parse_attach_options, s, program, table);
  // Nothing needs releasing here: the library was either never started or already closed by the
  // failed start.
  if (begun >= 0) return begun;

  vlx_util::tool_device_table &t = *table;
  const size_t n = t.count();
  for (size_t i = 0; i < n; ++i) {
    vlx_error_t *err = &t.err[i];
    // The chain stops at the first failing step, leaving that step's record in err. Handles made
    // before it stay in the table for tool_release, and the failed mark keeps the operation from
    // being started.
    if (mzl_nbm_create_by_name(t.path[i], &t.nbm[i], err) != 0 || mzl_nbm_attach_create(t.nbm[i], &t.op[i], err) != 0 ||
        mzl_nbm_attach_set_scan_mode(t.op[i], s.scan_mode, err) != 0) {
      t.failed[i] = 1;
    }
  }
  vlx_util::run_options o;
  o.label = "Attaching";
  o.quiet = s.quiet;
  vlx_util::tool_run_operations(t, o);
  const int code = report_attach_results(t, s.quiet);
  vlx_util::tool_release(t, "attach");
  return code;
}

}  // namespace vlx_attach
