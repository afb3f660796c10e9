// vlx-read-mel in the test process over the real library and the fake
// driver with scripted media event logs: the document on standard output
// and in a file (parsed by an independent XML reader), the LEB mapping
// report, the output file's life and the command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mzl/handles/tests/mel_fixture.h"
#include "read_mel_run.h"
#include "testing/stdio_capture.h"
#include "vlx/testing/fake_driver.h"
#include "vlx/tool.h"
#include "vlx_testing/read_file.h"

namespace {

using mzl_test::card_log;
using vlx::testing::fake_driver;
using vlx::testing::serve_log;

using result = vlx_util_test::captured_run;

result run(std::vector<std::string> args) {
  return vlx_util_test::run_captured("vlx-read-mel", std::move(args), vlx_read_mel::read_mel_run);
}

// A scratch directory removed with everything in it.
struct scratch {
  std::string dir;
  scratch() {
    char d[] = "/tmp/read-mel-XXXXXX";
    if (!mkdtemp(d)) std::abort();
    dir = d;
  }
  ~scratch() { std::system(("rm -rf " + dir).c_str()); }
  std::string file(const char *name) const { return dir + "/" + name; }
};

// The root element's name and the number of its <event> children as
// Python's XML reader sees the document, or its complaint.
std::string parsed_by_python(const std::string &document, const scratch &tmp) {
  const std::string path = tmp.file("parsed.xml");
  FILE *f = std::fopen(path.c_str(), "w");
  std::fputs(document.c_str(), f);
  std::fclose(f);
  const std::string cmd = "python3 -c 'import sys, xml.etree.ElementTree as ET; r = ET.parse(sys.argv[1]).getroot(); "
                          "print(r.tag, len(r.findall(\"event\")))' " +
                          path + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

// A module whose log holds three events: two retirements and an erase
// failure.
void serve_three_events(fake_driver &fk) {
  fk.add_index(0);
  mzl_test::serve_card(fk);
  serve_log(fk, card_log().retire(3, 7).erase_failure(9, 2).retire(12, 0, 4).bytes());
}

TEST(read_mel, writes_the_indented_document_to_standard_output_or_a_file) {
  fake_driver fk;
  serve_three_events(fk);
  const std::string path = fk.node_path(0);
  scratch tmp;

  const result r = run({path});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(parsed_by_python(r.out, tmp), "media_event_log 3\n") << r.out;
  EXPECT_NE(r.out.find("\n    <event type=\"explicit retirement\" leb=\"3\""), std::string::npos) << "indented";
  EXPECT_EQ(fk.open_descriptors(), 0u);

  // The same bytes in a file; a third word is ignored.
  const std::string file = tmp.file("log.xml");
  const result f = run({path, file, "ignored"});
  ASSERT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(vlx_testing::read_file(file), r.out);

  // A log with no events is still a document.
  serve_log(fk, card_log().bytes());
  const result empty = run({path});
  ASSERT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(parsed_by_python(empty.out, tmp), "media_event_log 0\n") << empty.out;
}

TEST(read_mel, the_mapping_report_instead_of_the_log) {
  fake_driver fk;
  fk.add_index(0);
  mzl_test::serve_card(fk, "SN-0042", 3);
  serve_log(fk, card_log("SN-0042", 3).bytes());
  scratch tmp;
  const std::string file = tmp.file("map.txt");
  for (const char *option : {"-m", "--map"}) {
    SCOPED_TRACE(option);
    const result r = run({option, fk.node_path(0), file});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string text = vlx_testing::read_file(file);
    size_t at = 0;
    for (const char *heading : {"    Bank |", "   Plane |", "     Pad |", "    Chip |"}) {
      const size_t found = text.find(heading, at);
      EXPECT_NE(found, std::string::npos) << heading << " in order in\n" << text;
      at = found == std::string::npos ? at : found;
    }
    // Four heading rows, the rule and one row per LEB.
    size_t rows = 0;
    for (char ch : text) rows += ch == '\n';
    EXPECT_EQ(rows, 8u) << text;
    EXPECT_EQ(text.find("<media_event_log"), std::string::npos);
  }
  EXPECT_EQ(fk.count(VORTEL_IOCTL_QUERY_MEL), 0u) << "the log is not read";
}

TEST(read_mel, failures_and_their_exit_codes) {
  fake_driver fk;
  serve_three_events(fk);
  scratch tmp;

  // A missing directory: 1 before the library starts, no newline.
  const result nodir = run({fk.node_path(0), tmp.file("missing/log.xml")});
  EXPECT_EQ(nodir.code, 1);
  EXPECT_EQ(nodir.err, "Error: Unable to create file for writing: No such file or directory");
  EXPECT_EQ(fk.opens(), 0u) << "the library was not started";

  // A path naming no module: 3, the file already there and empty.
  const std::string file = tmp.file("log.xml");
  {
    FILE *old = std::fopen(file.c_str(), "w");
    std::fputs("an earlier run's text", old);
    std::fclose(old);
  }
  const std::string missing = fk.node_path(5);
  const result nomodule = run({missing, file});
  EXPECT_EQ(nomodule.code, 3);
  EXPECT_EQ(nomodule.err.rfind("Error: Unable to open " + missing + ": ", 0), 0u) << nomodule.err;
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "created (truncated) before the module was looked for";

  // A log the driver refuses to hand out.
  fk.fail_always(VORTEL_IOCTL_QUERY_MEL, EIO);
  const result unread = run({fk.node_path(0)});
  EXPECT_EQ(unread.code, 1);
  // After the library's own log line.
  EXPECT_NE(unread.err.find("Error: Failed to read MEL: Failed to read from or write to the device.\n"), std::string::npos)
      << unread.err;
  EXPECT_EQ(unread.out, "");
  fk.fail_always(VORTEL_IOCTL_QUERY_MEL, 0);

  // A document that cannot reach its file is no success.
  const result full = run({fk.node_path(0), "/dev/full"});
  EXPECT_EQ(full.code, 1);
  EXPECT_EQ(full.err.rfind("Error: Unable to write /dev/full: ", 0), 0u) << full.err;
  EXPECT_EQ(fk.open_descriptors(), 0u);
}

TEST(read_mel_command_line, usage_errors_help_and_version) {
  const std::string banner = std::string("Vortel vlx-read-mel utility (") + tool_build_text() + ")\n";
  const std::string usage = "   Reads the media event log out of the device.\n"
                            "usage: vlx-read-mel [Options] <device-node> [file]\n\n"
                            "  <device-node>: Kelvane control node, e.g. /dev/vxc0.\n"
                            "  [file]:        name of the output file to generate.\n"
                            "Options:\n"
                            "   -v, --version       Print version information\n"
                            "   -h, --help          Print this help\n";
  const std::string notice = "  Copyright (c) Vortel. All rights reserved.\n";
  struct c_case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::vector<c_case> cases = {
      {{"-h"}, 0, banner + notice + usage, ""},
      {{"--help", "/dev/vxc0"}, 0, banner + notice + usage, ""},
      {{}, 2, notice, "Wrong number of arguments\n\n" + banner + usage},
      {{"-m"}, 2, notice, "Wrong number of arguments\n\n" + banner + usage},
      {{"-Z", "/dev/vxc0"}, 2, notice, "Invalid option Z\n" + banner + usage},
      {{"-v"}, 0, "", std::string(tool_build_text()) + "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const result r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
