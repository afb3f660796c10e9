// The kernel log buffer and the panic path.
#include <cstdio>
#include <cstring>

#include "host_fixture.h"
#include "vmk/linux_compat.h"

// The tests here index records from 0, so they rely on the log being empty when a test body
// starts.
class SimLog : public HostTest {};

TEST_F(SimLog, EveryPrintIsOneRecordKeptExactly) {
  vmk_LogNoLevel(VMK_LOG_INFO, "<6>vlxinf %s: %d\n", "vxc0", 5);
  vmk_LogNoLevel(VMK_LOG_ERROR, "no line end %x", 0xab);
  // The return value is the length of the formatted text: "BUG: x" and its newline make 7.
  EXPECT_EQ(printk("BUG: %s\n", "x"), 7);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "<6>vlxinf vxc0: 5\n");
  EXPECT_EQ(lines[1], "no line end ab");
  EXPECT_EQ(lines[2], "BUG: x\n");
  EXPECT_EQ(vmk_sim_log_level(0), VMK_LOG_INFO);
  EXPECT_EQ(vmk_sim_log_level(1), VMK_LOG_ERROR);
  EXPECT_EQ(vmk_sim_log_find("line end", 0), 1u);
  // The second argument is the record to start from; "vxc0" stands only in record 0, so a search
  // from 1 finds nothing.
  EXPECT_EQ(vmk_sim_log_find("vxc0", 1), static_cast<size_t>(-1));
  char small[5];
  // The result is the full record length, 18, even though the 5-byte buffer takes only four
  // characters and the terminator.
  EXPECT_EQ(vmk_sim_log_get(0, small, sizeof small), 18u);
  EXPECT_STREQ(small, "<6>v");
  EXPECT_EQ(vmk_sim_log_get(3, small, sizeof small), static_cast<size_t>(-1));
  vmk_sim_log_clear();
  EXPECT_EQ(vmk_sim_log_count(), 0u);
}

TEST_F(SimLog, SinkReceivesTheSameBytes) {
  FILE *f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  vmk_sim_log_set_sink(f);
  vmk_LogNoLevel(VMK_LOG_INFO, "first\n");
  vmk_LogNoLevel(VMK_LOG_INFO, "second %d\n", 2);
  // Detaching comes before the file is closed, and the print after it shows that the log no longer
  // writes there.
  vmk_sim_log_set_sink(nullptr);
  vmk_LogNoLevel(VMK_LOG_INFO, "not in the sink\n");
  std::rewind(f);
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), "first\nsecond 2\n");
}

TEST_F(SimLog, BacktraceIsOneRecord) {
  vmk_LogBacktraceMessage();
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  // A reverse search limited to position 0 is a starts-with test.
  EXPECT_EQ(lines[0].rfind("Backtrace for current CPU #", 0), 0u);
  EXPECT_NE(lines[0].find("\n  [00] "), std::string::npos);
}

TEST(SimLogDeath, PanicAbortsWithTheCapturedLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the dying child's stderr, so the panic must write the captured
  // log there; the middle group lets other lines stand in between.
  EXPECT_DEATH(
      {
        vmk_LogNoLevel(VMK_LOG_INFO, "line before the panic\n");
        vmk_PanicWithModuleID(7, "stopping: %s", "why");
      },
      "line before the panic\n(.|\n)*PANIC \\(module 7\\): stopping: why");
}

TEST(SimStatusText, KnownAndUnknown) {
  EXPECT_STREQ(vmk_StatusToString(VMK_OK), "Success");
  EXPECT_STREQ(vmk_StatusToString(VMK_NO_MEMORY), "Out of memory");
  EXPECT_STREQ(vmk_StatusToString(-12345), "Unknown status");
}
