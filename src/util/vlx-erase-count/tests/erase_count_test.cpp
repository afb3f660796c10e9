// vlx-erase-count in the test process over the real library and the fake
// driver with scripted erase counts and media event logs: the table, the
// summary, the retired-only and histogram modes, unreadable counts, and the
// command line.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "erase_count_run.h"
#include "testing/stdio_capture.h"
#include "vlx/testing/fake_driver.h"
#include "vlx/testing/fake_media.h"
#include "vlx/tool.h"

namespace {

using vlx::testing::chinfo;
using vlx::testing::fake_call;
using vlx::testing::fake_driver;
using vlx::testing::mel_log;
using vlx::testing::serve_log;

using result = vlx_util_test::captured_run;

// The arguments come by value so that they can be moved on. The tool's entry point runs inside the
// test process, which lets it meet the fake driver that a test has set up.
result run(std::vector<std::string> args) {
  return vlx_util_test::run_captured("vlx-erase-count", std::move(args), vlx_erase_count::erase_count_run);
}

// A module of the fake driver whose blocks have the given erase counts and
// whose event log retires the listed blocks.
void serve_module(fake_driver &fk, const std::vector<uint32_t> &counts, const std::vector<uint16_t> &retired = {}) {
  // Index 0 is the one module served, so tests name it with node_path(0) and any other index is a
  // missing device.
  fk.add_index(0);
  fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, chinfo().put(VORTEL_CHINFO_EB_COUNT, uint32_t(counts.size())).rec);
  // The handler keeps its own copy of the counts because it is called after serve_module has
  // returned, when a temporary list such as the {} of a caller is gone.
  fk.on(VORTEL_IOCTL_GET_ERASE_COUNTS, [counts](fake_call &call) -> long {
    auto *rec = static_cast<vortel_erase_counts_arg *>(call.arg);
    // The counts lie directly behind the fixed record in the caller's buffer, so the array starts
    // at rec + 1.
    auto *out = reinterpret_cast<uint32_t *>(rec + 1);
    // Both limits matter: capacity bounds the writes to the caller's buffer, and counts.size()
    // bounds the reads of the scripted list.
    for (uint32_t i = 0; i < rec->capacity && i < counts.size(); ++i) out[i] = counts[i];
    rec->eb_count = rec->capacity;
    return 0;
  });
  mel_log log;
  // One log entry is added for each retired block. With an empty list the log is still finished
  // and served, just without entries.
  for (uint16_t b : retired) log.leb(b).entry(2, 1, 4);
  serve_log(fk, log.done());
}

// The summary the tool must print over the counted values, computed here
// on its own.
std::string summary_of(const std::vector<uint64_t> &v, size_t total) {
  // This return must come first, as the code below reads v[0] and divides by v.size().
  if (v.empty()) return "\nNo matching LEB's found.\n";
  // The squares outgrow 64 bits: 4000000000 squared is 1.6e19, and two of them make 3.2e19, above
  // the 1.8e19 that a uint64_t can hold. Floating-point sums do not wrap.
  long double sum = 0, sq = 0;
  uint64_t lo = v[0], hi = v[0];
  for (uint64_t x : v) {
    sum += x;
    sq += (long double)x * x;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  const double mean = double(sum / v.size());
  // The variance is the mean of the squares less the square of the mean. For {8, 100} that is 5032
  // - 54 * 54 = 2116, so SD is 46. Rounding may push equal counts slightly below zero, and the
  // clamp keeps sqrt from giving NaN.
  const double var = std::max(0.0, double(sq / v.size()) - mean * mean);
  char buf[256];
  // The total is the module's block count, not the number of values summed up: two retired blocks
  // out of five still print 5.
  std::snprintf(buf, sizeof buf, "\n Total blocks: %zu\n Min: %8llu\n Max: %8llu\n Avg: %11.2f\n SD:  %11.2f\n\n", total,
                (unsigned long long)lo, (unsigned long long)hi, mean, std::sqrt(var));
  return buf;
}

// Table rows ("%5u %8u") or histogram rows ("%7u %7u").
enum class row_kind { table, histogram };
std::string lines(const std::vector<std::pair<unsigned, unsigned>> &rows, row_kind kind) {
  std::string s;
  char buf[64];
  for (const auto &r : rows) {
    if (kind == row_kind::table) {
      std::snprintf(buf, sizeof buf, "%5u %8u\n", r.first, r.second);
    } else {
      std::snprintf(buf, sizeof buf, "%7u %7u\n", r.first, r.second);
    }
    s += buf;
  }
  return s;
}

TEST(erase_counts, reports) {
  struct e_case {
    const char *what;
    std::vector<uint32_t> counts;
    std::vector<uint16_t> retired;
    std::vector<std::string> options;
    std::string expected_body;  // after the heading
    // This follows -b and not the presence of retired blocks: the case without a retired block
    // expects the retired heading too.
    bool retired_heading;
  };
  const std::vector<uint32_t> four = {5, 9, 1, 70000};
  // The count 3 stands at blocks 0 and 2, so a histogram has to merge two blocks into one row.
  const std::vector<uint32_t> five = {3, 8, 3, 100, 7};
  const std::vector<e_case> cases = {
      {"every block in table mode", four, {}, {},
       "Block\tErases\n" + lines({{0, 5}, {1, 9}, {2, 1}, {3, 70000}}, row_kind::table) +
           summary_of({5, 9, 1, 70000}, 4),
       false},
      {"summary only", four, {}, {"-s"}, summary_of({5, 9, 1, 70000}, 4), false},
      {"two retired blocks", five, {1, 3}, {"-b"},
       "Block\tErases\n" + lines({{1, 8}, {3, 100}}, row_kind::table) + summary_of({8, 100}, 5), true},
      {"no retired block", five, {}, {"-b"}, "Block\tErases\n\nNo matching LEB's found.\n", true},
      {"histogram", five, {}, {"-H"},
       "Count\tLEBs\n" + lines({{3, 2}, {7, 1}, {8, 1}, {100, 1}}, row_kind::histogram) + summary_of({3, 8, 3, 100, 7}, 5),
       false},
      // Only the retired blocks' rows, though the others' counts (100) lie
      // above the largest row.
      {"histogram of retired blocks", five, {0, 2, 4}, {"-b", "-H"},
       "Count\tLEBs\n" + lines({{3, 2}, {7, 1}}, row_kind::histogram) + summary_of({3, 3, 7}, 5), true},
      {"long options", five, {4}, {"--bad-blocks", "--summary"}, summary_of({7}, 5), true},
      {"counts whose squares need 64 bits", {4000000000u, 4000000000u, 1}, {}, {"-s"},
       summary_of({4000000000u, 4000000000u, 1}, 3), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A new driver for each case keeps the scripted replies and the event log of one case out of
    // the next.
    fake_driver fk;
    serve_module(fk, c.counts, c.retired);
    const std::string path = fk.node_path(0);
    std::vector<std::string> args = c.options;
    args.push_back(path);
    const result r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string heading = std::string(c.retired_heading ? "Erase counts for retired blocks on device '"
                                                              : "Erase counts for all blocks on device '") +
                                path + "':\n";
    EXPECT_EQ(r.out, heading + c.expected_body);
    // The tool runs in this process, so a descriptor it left open would not be closed by an exit
    // and shows up here.
    EXPECT_EQ(fk.open_descriptors(), 0u);
  }
}

// A module without blocks, and one whose counts cannot be read: the report
// still follows the error line, and the exit code is the record's.
TEST(erase_counts, counts_not_available) {
  fake_driver fk;
  serve_module(fk, {});
  const std::string path = fk.node_path(0);
  result r = run({path});
  EXPECT_EQ(r.out, "Erase counts for all blocks on device '" + path + "':\nBlock\tErases\n\nNo matching LEB's found.\n");
  // rfind with position 0 tests for a prefix; the reason that follows the path is left open.
  EXPECT_EQ(r.err.rfind("Error: Unable to get erase counts for " + path + ": ", 0), 0u) << r.err;
  EXPECT_EQ(r.code, 1);

  // The same driver goes on with two blocks instead of none. The old handler is removed first, and
  // then every read of the counts fails with EIO.
  fk.clear(VORTEL_IOCTL_GET_ERASE_COUNTS);
  fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, chinfo().put(VORTEL_CHINFO_EB_COUNT, 2).rec);
  fk.fail_always(VORTEL_IOCTL_GET_ERASE_COUNTS, EIO);
  r = run({"-s", path});
  // The summary option drops the table heading, but the rows of unreadable blocks are still
  // expected.
  EXPECT_EQ(r.out, "Erase counts for all blocks on device '" + path +
                       "':\n    0 NOT AVAILABLE\n    1 NOT AVAILABLE\n\nNo matching LEB's found.\n");
  EXPECT_EQ(r.err.rfind("Error: Unable to get erase counts for " + path + ": ", 0), 0u) << r.err;
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(fk.open_descriptors(), 0u);
}

TEST(erase_counts, a_path_naming_no_module) {
  fake_driver fk;
  serve_module(fk, {1, 2});
  const std::string missing = fk.node_path(7);
  const result r = run({missing});
  EXPECT_EQ(r.code, 3);
  // The open fails before any report starts, so not even the heading may appear.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: Unable to open " + missing + ": ", 0), 0u) << r.err;
}

TEST(erase_count_command_line, usage_and_version) {
  const std::string banner = std::string("Vortel vlx-erase-count utility (") + tool_build_text() + ")\n";
  const std::string usage_line = "usage: vlx-erase-count [<options>] <device-node>\n";
  struct c_case {
    std::vector<std::string> args;
    int code;
    std::string err_start;
  };
  // No fake driver is set up here, since each of these runs ends at the command line.
  const std::vector<c_case> cases = {
      {{"-h"}, 0, banner},
      {{"--help"}, 0, banner},
      {{"-Z", "/dev/vxc0"}, 2, "Invalid option Z\n" + banner},
      {{}, 2, "Error: Wrong number of arguments\n\n" + banner},
      {{"/dev/vxc0", "/dev/vxc1"}, 2, "Error: Wrong number of arguments\n\n" + banner},
  };
  for (const auto &c : cases) {
    // An empty argument list has no args[0] to name the case by.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const result r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    // The usage text is looked for on standard error in all cases, requested help included.
    EXPECT_NE(r.err.find(usage_line + "  Options:\n   -b, --bad-blocks    Report on retired blocks\n"), std::string::npos);
    // The rights line alone goes to standard output.
    EXPECT_EQ(r.out, "  Copyright (c) Vortel. All rights reserved.\n");
  }
  const result v = run({"-v"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.err, std::string(tool_build_text()) + "\n");
  EXPECT_EQ(v.out, "");
}

}  // namespace
