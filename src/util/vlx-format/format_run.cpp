/*
 * Takes a format from argv to the exit code. The options become one format_settings, from which
 * prepare_device builds and validates a format object for each named module. A device table
 * carries the paths, handles and error records from step to step. The order matters: ask_device
 * reads a validated format, confirm_format asks once for all modules, and only then do the
 * operations run. A module that fails its preparation keeps its error in the table for
 * report_format_results while the others go on. Each return after the table is made releases it
 * first.
 */
#include "format_run.h"

#include <getopt.h>

#include <memory>

#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/mzl_nbm.h"
#include "mzl/handles/mzl_ops.h"
#include "vlx/tool.h"

namespace vlx_format {

namespace {

// The names stand in the order of the unit letters "BKMGTP%" passed along with them, and
// kSectorUnitNames in that of "BK". A change to one list needs the same change in the other;
// nullptr ends each list.
const char *const kSizeUnitNames[] = {"Bytes",     "Kilobytes", "Megabytes", "Gigabytes",
                                      "Terabytes", "Petabytes", "Percent",   nullptr};
const char *const kSectorUnitNames[] = {"Bytes", "Kilobytes", nullptr};

// Each long option returns a short letter, so one switch case serves both forms. They differ for
// the parameter store: --paramstore may stand alone or take its value as --paramstore=<size>,
// while -p requires a value. The 't' of --type has no case and ends in the usage text.
const option kLongOptions[] = {
    {"block-size", required_argument, nullptr, 'b'},
    {"device-size", required_argument, nullptr, 's'},
    {"overformat", required_argument, nullptr, 'o'},
    {"paramstore", optional_argument, nullptr, 'p'},
    {"enable-persistent-trim", no_argument, nullptr, 'P'},
    {"enable-atomic-writes", no_argument, nullptr, 'A'},
    {"sparse", no_argument, nullptr, 'e'},
    {"cache", no_argument, nullptr, 'c'},
    {"slow-rescan", no_argument, nullptr, 'R'},
    {"fast-rescan", no_argument, nullptr, 'r'},
    {"force", no_argument, nullptr, 'f'},
    {"quiet", no_argument, nullptr, 'q'},
    {"yes", no_argument, nullptr, 'y'},
    {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"type", required_argument, nullptr, 't'},
    {nullptr, 0, nullptr, 0},
};

// The nearest single-precision value, as the summary has always shown it.
double as_float(uint64_t v) { return double(float(v)); }

}  // namespace

// The options -p, -A, -e, -c and -r are parsed but left out of this text, and the command-line
// test checks that the help does not show them.
void print_usage(FILE *out, const char *program) {
  vlx_util::tool_print_usage_banner(out, program);
  std::fprintf(out, "usage: %s [options] <device>\n", program);
  std::fputs(
      "    [B,K,M,G,T,P,%] are <u>nits: Bytes, KBytes, MBytes, GBytes, TBytes, PBytes and percent.\n"
      "  Options: \n"
      "   -b, --block-size <size>[B,K]  Set the block (sector) size, in Bytes or KiBytes (base 2).\n"
      "   -s, --device-size <size>[<u>] Size to format device where max size is default capacity.\n"
      "   -o, --overformat <size>[<u>]  Overformat device size where max size is maximum physical capacity.\n"
      "   -P, --enable-persistent-trim  Make persistent trim feature available on the device.\n"
      "   -R, --slow-rescan             Disable fast rescan on unclean shutdown to reclaim some capacity.\n"
      "   -f, --force                   Force formatting outside standard limits.\n"
      "   -q, --quiet                   Quiet mode - do not print progress.\n"
      "   -y, --yes                     Auto answer 'yes' to all confirmation requests.\n"
      "   -v, --version                 Print version information.\n"
      "   -h, --help                    Print the help menu.\n",
      out);
}

// Options act in the order given, and the first one that fails or ends the run decides the result:
// "-s 0% -v" is rejected before the version is reached.
int parse_format_options(int argc, char **argv, format_settings &s) {
  const char *program = vlx_util::tool_program_name(argv[0]);
  if (argc < 2) {
    print_usage(stderr, program);
    return 2;
  }
  optind = 0;  // a fresh scan also when a run before this one parsed
  int sizes = 0;
  int c;
  while ((c = getopt_long(argc, argv, "Ab:feo:p:Pqs:kdSrRvchy", kLongOptions, nullptr)) != -1) {
    int r = 0;
    switch (c) {
      case 'b': {
        uint64_t v = 0;
        r = tool_parse_size_arg(optarg, 'b', "block-size", "BK", kSectorUnitNames, nullptr, nullptr, &v, 1, 0, 0);
        // The setting is stored only after a successful parse. Zero stays the mark for "not
        // given", on which the summary and prepare_device rely.
        if (r == 0) s.sector_size = v;
        break;
      }
      case 's':
      case 'o': {
        // One counter covers both letters, so -s twice is refused just like -s with -o. The check
        // comes before the parse, so a second size gives exit code 1 even if its value is
        // malformed.
        if (++sizes > 1) {
          std::fprintf(stderr, "Error: Only one of -o and/or -s may be used at a time.\n");
          return 1;
        }
        int pct_flag = 0;
        uint32_t pct = 0;
        uint64_t v = 0;
        // The parser fills either pct or v, and pct_flag tells which. "-s 50%" leaves size_bytes
        // at 0 and sets size_pct to 50; percentages outside 1 to 100 are rejected, so the value
        // fits a uint8_t.
        r = tool_parse_size_arg(optarg, char(c), c == 's' ? "device-size" : "overformat", "BKMGTP%", kSizeUnitNames,
                                &pct_flag, &pct, &v, 0, 1, 0);
        if (r == 0) {
          s.size_given = true;
          s.size_is_percent = pct_flag != 0;
          if (s.size_is_percent) {
            s.size_pct = uint8_t(pct);
          } else {
            s.size_bytes = v;
          }
          // Both options store the size in the same fields. This flag alone tells them apart
          // later, when the size mode and the questions are chosen.
          if (c == 'o') s.overformat = true;
        }
        break;
      }
      case 'p': {
        s.pstore = true;
        // A bare --paramstore has no optarg: the store is still requested, with pstore_bytes left
        // at 0.
        if (optarg) {
          uint64_t v = 0;
          r = tool_parse_size_arg(optarg, 'p', "paramstore", "BKMGTP%", kSizeUnitNames, nullptr, nullptr, &v, 0, 1, 0);
          if (r == 0) s.pstore_bytes = v;
        }
        break;
      }
      case 'P': s.ptrim = true; break;
      case 'A': s.atomic_writes = true; break;
      case 'e': s.sparse = true; break;
      case 'c': s.cache_target = true; break;
      // The setting starts as 1, so -r only restates the default, and the later of -R and -r wins.
      case 'R': s.eb_index_type = 2; break;
      case 'r':
        s.eb_index_type = 1;
        // Quiet counts only if it was read already: "-q -r" prints nothing here, while "-r -q"
        // prints the warning.
        if (!s.quiet) std::printf("\nWarning: The fast-rescan option is deprecated and is now default behavior.\n\n");
        break;
      case 'f': s.force = true; break;
      case 'q': s.quiet = true; break;
      case 'y': s.yes = true; break;
      case 'v':
        std::fprintf(stderr, "%s\n", tool_build_text());
        return 0;
      case 'h':
        print_usage(stdout, program);
        return 0;
      default:  // -k, -d, -S, --type and anything unknown
        print_usage(stderr, program);
        return 2;
    }
    if (r != 0) return r;
  }
  // The paths left after the options are checked here. None at all, or more than 255, gives the
  // usage text and 2; otherwise their position and number are stored and the run goes on.
  return vlx_util::tool_take_devices(argc, program, print_usage, s.first_device, s.device_count);
}

void print_format_summary(FILE *out, const char *path, uint64_t size_bytes, uint32_t sector_given,
                          uint32_t default_sector, bool pstore, uint64_t pstore_bytes) {
  std::fprintf(out, "\n%s: Creating block device.\n", path);
  const double size = as_float(size_bytes);
  // The same size is shown in powers of ten and of two: 1000000000 bytes print as 1.00GBytes
  // (0.93GiBytes).
  std::fprintf(out, "  Block device of size %.2fGBytes (%.2fGiBytes).\n", size / 1e9, size / double(1ull << 30));
  if (sector_given) {
    std::fprintf(out, "  Using block (sector) size of %u bytes.\n", sector_given);
  } else {
    std::fprintf(out, "  Using default block (sector) size of %u bytes.\n", default_sector);
  }
  if (pstore) std::fprintf(out, "  Reserving %u bytes for persistent parameter store.\n", uint32_t(pstore_bytes));
}

bool confirm_format(bool nv_scan_skipped) {
  std::printf("\nWARNING: Formatting will destroy any existing data on the device!\n");
  bool yes = tool_confirm(nullptr, nullptr) != 0;
  // The second question comes only after a yes to the first, and both need a yes. A no to either
  // one ends in the same "Aborted.".
  if (yes && nv_scan_skipped) {
    std::printf("\nWARNING: NV data scan was skipped during driver load.\n");
    std::printf("         Formatting now will erase NV data and void the warranty!\n");
    yes = tool_confirm(nullptr, nullptr) != 0;
  }
  if (!yes) std::printf("Aborted.\n");
  return yes;
}

int report_format_results(vlx_util::tool_device_table &t, bool quiet) {
  // Successes leave the code alone, so a missing first device still gives 3 when the module after
  // it was formatted. A later failure replaces the code of an earlier one.
  int code = 0;
  const size_t n = t.count();
  for (size_t i = 0; i < n; ++i) {
    const vlx_error_t &e = t.err[i];
    if (vlx_util::tool_succeeded(e)) {
      if (!quiet) std::printf(" %s - format successful.\n", t.path[i]);
      continue;
    }
    // The code numbers are compared only within domain 0. An error from another domain gets the
    // general text with its own message, even if its number is the same.
    if (e.domain == 0 && e.code == MZL_ERR_PERMISSION_DENIED) {
      std::fprintf(stderr, "\nError: Unable to open '%s'. Permission denied.\n", t.path[i]);
    } else if (e.domain == 0 && (e.code == MZL_ERR_INVALID_HANDLE || e.code == MZL_ERR_DEVICE_NOT_FOUND)) {
      std::fprintf(stderr, "\nError: Could not find device '%s'.\n", t.path[i]);
    } else if (e.domain == 0 && e.code == MZL_ERR_NOT_DETACHED) {
      std::fprintf(stderr, "\nError: Format on '%s' requires the device to be detached.\n", t.path[i]);
    } else {
      std::fprintf(stderr,
                   "\nError: Device '%s' had an error while formatting: %s\n"
                   "The vlx-sure-erase utility may help recover from some format errors.\n",
                   t.path[i], e.message);
    }
    code = vlx_util::tool_exit_code(&e);
    // Quiet hides the success lines only; errors and this advice are printed for each failed
    // device regardless.
    std::fprintf(stderr,
                 "\nAdditional details about the error may be found in system logs. Please see documentation or "
                 "contact support for further assistance.\n");
  }
  std::fflush(stdout);
  return code;
}

namespace {

// Creates, sets and validates the format of device i; false with the
// device's record filled on the first failure.
bool prepare_device(vlx_util::tool_device_table &t, size_t i, const format_settings &s, uint64_t size_mode) {
  // Errors go straight into the device's record in the table, which the results read after the
  // run. The handles are stored there too, so tool_release can find them even when a later step
  // fails.
  vlx_error_t *err = &t.err[i];
  if (mzl_nbm_create_by_name(t.path[i], &t.nbm[i], err) != 0) return false;
  if (mzl_nbm_format_create(t.nbm[i], &t.op[i], err) != 0) return false;
  void *f = t.op[i];
  if (mzl_nbm_format_set_size_mode(f, size_mode, err) != 0) return false;
  if (s.size_given) {
    const vlx_error_code_t r = s.size_is_percent ? mzl_nbm_format_set_size_pct(f, s.size_pct, err)
                                                 : mzl_nbm_format_set_size_bytes(f, s.size_bytes, err);
    if (r != 0) return false;
  }
  // A zero sector size means that -b was not given, and the format then keeps its default.
  if (s.sector_size && mzl_nbm_format_set_sector_size_bytes(f, uint32_t(s.sector_size), err) != 0) return false;
  if (s.pstore && (mzl_nbm_format_set_create_pstore(f, 1, err) != 0 ||
                   mzl_nbm_format_set_pstore_reserved_bytes(f, s.pstore_bytes, err) != 0))
    return false;
  if (s.force && mzl_nbm_format_set_force(f, 1, err) != 0) return false;
  if (s.cache_target && mzl_nbm_format_set_target(f, 1, err) != 0) return false;
  if (mzl_nbm_format_set_eb_index_type(f, s.eb_index_type, err) != 0) return false;
  if (mzl_nbm_format_set_ptrim_available(f, s.ptrim, err) != 0) return false;
  if (mzl_nbm_format_set_atomic_writes_available(f, s.atomic_writes, err) != 0) return false;
  // Validation comes last so that it sees all the settings together. The summary and ask_device
  // query the format only after it has passed.
  return mzl_nbm_format_validate(f, err) == 0;
}

}  // namespace

bool ask_device(vlx_util::tool_device_table &t, size_t i, const format_settings &s) {
  void *f = t.op[i];
  // The queries write to a local record, so a failed one cannot turn up as this device's format
  // error in the results.
  vlx_error_t e{};
  bool low_reserve = false;
  float reserve = 0;
  if (mzl_nbm_format_has_resulting_reserve_space(f, &e) && mzl_has_reserve_warning_threshold_percent(t.nbm[i], &e)) {
    reserve = mzl_nbm_format_resulting_reserve_space(f, &e);
    // With a threshold of 10 percent, a reserve of 7.5 raises the warning, while exactly 10 does
    // not. A reserve of 0 never does, and neither does a module for which one of the two values is
    // not available.
    low_reserve = reserve > 0 && mzl_reserve_warning_threshold_percent(t.nbm[i], &e) > reserve;
  }
  if (s.yes) return true;
  if (low_reserve) {
    std::printf("\nWARNING %s: Formatting with these settings will result in a low reserve\n", t.path[i]);
    std::printf("   space of %.2f%% and produce warnings during drive operation.  A smaller\n", double(reserve));
    std::printf("   format size or larger sector size is recommended to correct this issue.\n");
    if (!tool_confirm(nullptr, nullptr)) return false;
  }
  const double size = as_float(mzl_nbm_format_size_bytes(f, &e)) / 1e9;
  const double max = as_float(mzl_nbm_format_max_size_bytes(f, &e)) / 1e9;
  // The notes are independent: with both sparse and overformat set, both are shown, and each needs
  // its own yes.
  if (s.sparse) {
    std::printf("\nNote %s: Format size specified is greater than the physical device capacity.\n", t.path[i]);
    std::printf("  This option provides a large sector address range for special file systems.\n");
    std::printf("  Formatting to %.3f GBytes. Maximum formattable size is %.3f GBytes.\n", size, max);
    if (!tool_confirm(nullptr, nullptr)) return false;
  }
  if (s.overformat) {
    std::printf("\nNote %s: Formatting to greater than default capacity.\n", t.path[i]);
    std::printf("  This option provides increased capacity but can lead to lower write speeds and\n");
    std::printf("    reduced wearout resistance. Recommended only when reads are the main operation.\n");
    std::printf("  Formatting to %.3f GBytes. Maximum device capacity is %.3f GBytes.\n", size, max);
    if (!tool_confirm(nullptr, nullptr)) return false;
  }
  return true;
}

int format_run(int argc, char **argv) {
  format_settings s;
  const int parsed = parse_format_options(argc, argv, s);
  if (parsed >= 0) return parsed;
  const char *program = vlx_util::tool_program_name(argv[0]);
  if (tool_platform_check(program, 1) != 0) return 4;
  // With the unlock code the module's NV-data flag can be read, so that its
  // warning and question appear; the code itself is never shown.
  const int started = vlx_util::tool_start_for_devices(argc, argv, program, uintptr_t(MZL_UNLOCK_CODE));
  if (started) return started;

  auto table = vlx_util::tool_make_table(argv + s.first_device, size_t(s.device_count));
  vlx_util::tool_device_table &t = *table;
  // Overformat takes precedence, so -o together with -e selects 11 and not 12.
  const uint64_t size_mode = s.overformat ? 11 : s.sparse ? 12 : 10;
  bool go_on = true;
  bool nv_skipped = false;
  const size_t n = t.count();
  for (size_t i = 0; i < n && go_on; ++i) {
    if (!prepare_device(t, i, s, size_mode)) {
      if (!s.quiet) std::fprintf(stderr, "\n%s: Error detected. %s\n", t.path[i], t.err[i].message);
      // The failure is marked and the loop goes on, so one bad path does not keep the other
      // modules from being formatted.
      t.failed[i] = 1;
      continue;
    }
    if (!s.quiet) {
      vlx_error_t e{};
      print_format_summary(stdout, t.path[i], mzl_nbm_format_size_bytes(t.op[i], &e), uint32_t(s.sector_size),
                           mzl_nbm_format_sector_size_bytes(t.op[i], &e), s.pstore,
                           mzl_nbm_format_pstore_reserved_bytes(t.op[i], &e));
    }
    if (!ask_device(t, i, s)) {
      // Nothing is formatted; the refusal is shown as the last question's is.
      std::printf("Aborted.\n");
      t.failed[i] = 1;
      // One refusal stops the run for all devices, including those already prepared. No operation
      // has started at this point.
      go_on = false;
      break;
    }
    vlx_error_t e{};
    // Once one module has skipped its scan, the others are no longer queried, as one is enough to
    // bring up the extra question.
    nv_skipped = nv_skipped || mzl_nv_data_scan_skipped(t.nbm[i], &e) != 0;
  }
  // A refusal of a device's own question ends with 0, that of the last question below with 9.
  if (!go_on) {
    vlx_util::tool_release(t, "format");
    return 0;
  }
  // With -y confirm_format is not called at all, so the NV data question is left out too. Without
  // it the question appears even if no device could be prepared.
  if (!s.yes && !confirm_format(nv_skipped)) {
    vlx_util::tool_release(t, "format");
    return 9;
  }
  std::fflush(stdout);
  // The handler is installed only after the last question, so an interrupt at a prompt still ends
  // the tool at once.
  vlx_util::tool_install_interrupt_handler();
  vlx_util::run_options o;
  o.label = "Formatting";
  o.waiting_text = "\nPlease wait for device format to finish.\n";
  // Said once the format runs, not before a refusal.
  o.started_text =
      "\nWARNING: Do not interrupt the formatting! If interrupted, the vlx-sure-erase utility may help recover "
      "from format errors. Please see documentation or contact support.\n\n";
  o.quiet = s.quiet;
  vlx_util::tool_run_operations(t, o);
  // The results read the paths and error records from the table, so they must be reported before
  // its release.
  const int code = report_format_results(t, s.quiet);
  vlx_util::tool_release(t, "format");
  return code;
}

}  // namespace vlx_format
