#include "erase_count_run.h"

#include <getopt.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/mzl_nbm.h"
#include "tool_common.h"
#include "vlx/tool.h"

namespace vlx_erase_count {

namespace {

const option kLongOptions[] = {
    {"bad-blocks", no_argument, nullptr, 'b'}, {"histogram", no_argument, nullptr, 'H'},
    {"summary", no_argument, nullptr, 's'},    {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},       {nullptr, 0, nullptr, 0},
};

// The whole text goes to standard error, even for -h; only the rights line
// goes to standard output, as in the other tools' texts.
void print_usage(const char *program) {
  tool_print_banner(stderr, program);
  tool_print_notice(stdout);
  std::fputs("  Reports statistics on block erase counts.\n", stderr);
  std::fprintf(stderr, "usage: %s [<options>] <device-node>\n", program);
  std::fputs(
      "  Options:\n"
      "   -b, --bad-blocks    Report on retired blocks\n"
      "   -H, --histogram     Print a histogram of erase counts\n"
      "   -s, --summary       Only show summary of erase count\n"
      "   -v, --version       Print version information\n"
      "   -h, --help          Print the help menu\n",
      stderr);
}

struct settings {
  bool table = true;
  bool retired_only = false;
  bool histogram = false;
  const char *path = nullptr;
};

// -1 when the run goes on, else the exit code.
int parse(int argc, char **argv, const char *program, settings &s) {
  optind = 0;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "bsvhH", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'b': s.retired_only = true; break;
      case 's': s.table = false; break;
      case 'H':
        s.histogram = true;
        s.table = false;
        break;
      case 'v':
        std::fprintf(stderr, "%s\n", tool_build_text());
        return 0;
      case 'h':
        print_usage(program);
        return 0;
      default:
        std::fprintf(stderr, "Invalid option %c\n", optopt ? optopt : '?');
        print_usage(program);
        return 2;
    }
  }
  if (argc - optind != 1) {
    std::fputs("Error: Wrong number of arguments\n\n", stderr);
    print_usage(program);
    return 2;
  }
  s.path = argv[optind];
  return -1;
}

struct summary {
  uint64_t sum = 0, max = 0, min = UINT64_MAX, counted = 0;
  // One square of a 32-bit count nearly fills 64 bits; their sum needs more.
  unsigned __int128 sum_squares = 0;
  void add(uint64_t c) {
    if (c > max) max = c;
    if (c < min) min = c;
    sum += c;
    sum_squares += (unsigned __int128)c * c;
    ++counted;
  }
};

void print_histogram(const std::vector<uint64_t> &counts, const std::vector<uint8_t> &counted, uint64_t max) {
  // Only the counted blocks: with -b the table also holds the counts of
  // blocks that are not retired, which may lie above the largest row.
  std::vector<uint64_t> rows(size_t(max) + 1, 0);
  for (size_t i = 0; i < counts.size(); ++i) {
    if (counted[i]) ++rows[size_t(counts[i])];
  }
  std::printf("Count\tLEBs\n");
  for (size_t k = 0; k < rows.size(); ++k) {
    if (rows[k]) std::printf("%7llu %7llu\n", (unsigned long long)k, (unsigned long long)rows[k]);
  }
}

void print_summary(const summary &s, uint32_t total) {
  if (s.counted == 0) {
    std::printf("\nNo matching LEB's found.\n");
    return;
  }
  // Over the blocks counted: with -b, or with blocks that could not be
  // read, dividing by all the module's blocks would understate both.
  const double n = double(s.counted);
  const double mean = double(s.sum) / n;
  double variance = double(s.sum_squares) / n - mean * mean;
  if (variance < 0) variance = 0;
  std::printf("\n Total blocks: %u\n", total);
  std::printf(" Min: %8llu\n", (unsigned long long)s.min);
  std::printf(" Max: %8llu\n", (unsigned long long)s.max);
  std::printf(" Avg: %11.2f\n", mean);
  std::printf(" SD:  %11.2f\n\n", std::sqrt(variance));
}

}  // namespace

int erase_count_run(int argc, char **argv) {
  const char *program = vlx_util::tool_program_name(argv[0]);
  settings s;
  const int parsed = parse(argc, argv, program, s);
  if (parsed >= 0) return parsed;
  const int started = vlx_util::tool_start_for_devices(argc, argv, program, uintptr_t(MZL_UNLOCK_CODE));
  if (started) return started;

  vlx_error_t err{};
  mzl_handle_t nbm = nullptr;
  if (!vlx_util::tool_open_module(s.path, "Error: ", nbm, err)) return 3;
  int code = 0;
  if (!mzl_has_selected_leb_erase_count(nbm, &err)) {
    std::fprintf(stderr, "Error: Unable to get erase counts for %s: %s\n", s.path, err.message);
    code = vlx_util::tool_exit_code(&err);
  }
  std::printf(s.retired_only ? "Erase counts for retired blocks on device '%s':\n"
                             : "Erase counts for all blocks on device '%s':\n",
              s.path);
  if (s.table) std::printf("Block\tErases\n");

  const uint32_t total = mzl_total_leb_count(nbm, &err);
  std::vector<uint64_t> counts(total, 0);
  std::vector<uint8_t> counted(total, 0);
  summary sum;
  for (uint32_t i = 0; i < total; ++i) {
    mzl_set_selected_leb(nbm, i, &err);
    vlx_error_t read_err{};
    const uint32_t c = mzl_selected_leb_erase_count(nbm, &read_err);
    if (read_err.code != 0 || read_err.domain != 0) {
      std::printf("%5u NOT AVAILABLE\n", i);
      continue;
    }
    counts[i] = c;
    if (s.retired_only && !mzl_selected_leb_bad(nbm, &err)) continue;
    if (s.table) std::printf("%5u %8u\n", i, c);
    counted[i] = 1;
    sum.add(c);
  }
  if (s.histogram) print_histogram(counts, counted, sum.counted ? sum.max : 0);
  print_summary(sum, total);

  vlx_error_t close_err{};
  if (mzl_close(nbm, &close_err) != 0 || mzl_destroy(&nbm, &close_err) != 0) {
    std::fprintf(stderr, "Error: Failed to close %s: %s\n", s.path, close_err.message);
  }
  std::fflush(stdout);
  mzl_fini();
  return code;
}

}  // namespace vlx_erase_count
