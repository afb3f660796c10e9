// Log lines, the error-code table and the assertion path.
#include "platform/kvlx_log.h"

#include <set>
#include <string>

#include "platform/module_params.h"
#include "platform_fixture.h"

// Checks formatted printing, error-code lookup, both outcomes of an assertion and the table of
// exported functions. Tests on the fixture provoke output and then read it back from the simulated
// host's log, so what matters there is how many lines were logged and their exact text. The
// assertion tests share the global make_assert_nonfatal, which decides whether a failed assertion
// returns to its caller or stops the host. The export test sets the table against symbols that the
// linker has bound by their plain C names.
class KvlxLogTest : public PlatformTest {};

TEST_F(KvlxLogTest, PrintWritesOneLineAndReturnsItsLength) {
  // The returned length counts the level prefix and the newline: 3 for <6>, 23 for the text and 1
  // for the line end make 27.
  EXPECT_EQ(kvlx_print("<6>vlxinf %s: attached %d\n", "vxc0", 2), 27);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "<6>vlxinf vxc0: attached 2\n");
}

TEST_F(KvlxLogTest, StrerrorLookups) {
  struct Case {
    int code;
    const char *text;
    const char *sym;
    // True where each lookup is expected to write an error line. Only negative codes are
    // translated, so a positive 5 reads as no error and logs nothing.
    bool logs;
  } cases[] = {
      {0, "No error", "ENONE", false},
      {5, "No error", "ENONE", false},
      {-5, "I/O error", "EIO", false},
      {-1, "Operation not permitted", "EPERM", false},
      {-34, "Math result not representable", "ERANGE", false},
      {-16, "Device or resource busy", "EBUSY", false},
      {-1024, "Uncorrectable ECC error", "EUNCORRECTABLEECC", false},
      {-1025, "Uncorrectable ECC error", "EUECC_BMOK", false},
      {-1027, "ECC validation failure", "EECC_VALIDATION_FAIL", false},
      {-15, "Unknown error", "EUNKNOWN", true},
      {-26, "Unknown error", "EUNKNOWN", true},
      {-35, "Unknown error", "EUNKNOWN", true},
      {-1026, "Unknown error", "EUNKNOWN", true},
      {-5000, "Unknown error", "EUNKNOWN", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    // The line counts below are per case, so lines from the case before must be gone.
    vmk_sim_log_clear();
    EXPECT_STREQ(ivlx_strerror(c.code), c.text);
    EXPECT_STREQ(ivlx_strerror_sym(c.code), c.sym);
    auto lines = log_lines();
    if (c.logs) {
      // The message shows the code without its sign: looking up -15 logs errno 15.
      std::string want = "<3>vlxerr Unable to find translation for errno " + std::to_string(-c.code) + "\n";
      ASSERT_EQ(lines.size(), 2u);  // one per lookup
      EXPECT_EQ(lines[0], want);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(KvlxLogTest, TableRowsSitAtTheirCodes) {
  EXPECT_EQ(vlx_strerror_entries[22].code, 22);
  EXPECT_STREQ(vlx_strerror_entries[22].sym, "EINVAL");
  // A code without a translation keeps a row with a null symbol, so a lookup must not hand that
  // row's symbol out; -15 gives EUNKNOWN above.
  EXPECT_EQ(vlx_strerror_entries[15].sym, nullptr);
  EXPECT_EQ(vlx_strerror_entries[1025].code, 1025);
  // The last row is the catch-all. It sits at no code of its own and carries -1 instead.
  EXPECT_EQ(vlx_strerror_entries[VLX_STRERROR_ROWS - 1].code, -1);
  EXPECT_STREQ(vlx_strerror_entries[VLX_STRERROR_ROWS - 1].text, "Unknown error");
}

TEST_F(KvlxLogTest, NonFatalAssertionLogsThreeOutputsAndCarriesOn) {
  make_assert_nonfatal = 1;
  int after = 0;
  int x = 3;
  // This has to stay directly above the assertion. The expected text uses the number of the very
  // next line, so even a comment put between the two would break the match.
  const int line = __LINE__ + 1;
  kassert_stats(x == 4, 10, 2);
  after = 1;
  // Restored before the checks, because a failing ASSERT leaves the test at once and would
  // otherwise leave assertions non-fatal for the tests that follow.
  make_assert_nonfatal = 0;
  EXPECT_EQ(after, 1);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  // The format has no line end of its own.
  EXPECT_EQ(lines[0], "<3>vlxerr kelvane: assertion failed kvlx_log_test:" + std::to_string(line) +
                          ":TestBody: x == 4");
  // The macro takes the good count before the bad one (10, 2), while the line prints the bad one
  // first.
  EXPECT_EQ(lines[1], "<3>vlxerr ASSERT STATISTICS: 2 bad, 10 good\n");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // CPU number and what follows it may vary.
  EXPECT_EQ(lines[2].rfind("Backtrace for current CPU #", 0), 0u);
}

TEST_F(KvlxLogTest, PassingAssertionLogsNothing) {
  kassert(1 + 1 == 2);
  EXPECT_EQ(vmk_sim_log_count(), 0u);
}

TEST(KvlxLogDeath, FatalAssertionStopsTheHost) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, whose error output has to match the pattern. Both
  // counts are 0 and no statistics line is expected: the BUG text follows the assertion text
  // directly, as that has no line end. The group before the last part lets other output stand
  // between the two BUG lines.
  EXPECT_DEATH(
      {
        make_assert_nonfatal = 0;
        __kassert_fail("page != NULL", "kscatter", 168, "kvlx_sgl_map_bytes", 0, 0);
      },
      "<3>vlxerr kelvane: assertion failed kscatter:168:kvlx_sgl_map_bytes: page != NULL"
      "BUG: failure at vmkdrivers/src_9/drivers/scsi/esxi5/devkit/driver/main:111/__kassert_fail\\(\\)! "
      "\\(inside vmklinux\\)\n"
      "(.|\n)*BUG: vmkdrivers/src_9/drivers/scsi/esxi5/devkit/driver/main:111");
}

// The plain symbol of every exported function, as another module would bind
// to it: a name with C++ linkage has no such symbol and this does not link.
#define KVLX_C_SYMBOL_(fn) extern "C" void c_symbol_##fn(void) __asm__(#fn);
// Declares one alias per exported function, such as c_symbol_vortel_get_lbolt for the symbol
// vortel_get_lbolt.
KVLX_EXPORTED_FUNCTIONS(KVLX_C_SYMBOL_)
#undef KVLX_C_SYMBOL_

namespace {
// Keeps the compiler from deciding that two declarations are two addresses.
uintptr_t opaque_address(void (*fn)(void)) {
  uintptr_t v = reinterpret_cast<uintptr_t>(fn);
  // The empty assembly claims to read and change v, so the compiler must forget which function the
  // value came from.
  __asm__ volatile("" : "+r"(v));
  return v;
}
}  // namespace

TEST(KvlxExports, TableHoldsEveryExportedFunctionUnderItsCName) {
  const char *const want[] = {
      "vortel_condvar_init", "vortel_condvar_destroy", "vortel_condvar_wait", "vortel_condvar_timedwait",
      "vortel_condvar_timedwait_noload", "vortel_condvar_timedwait_noload_elapsed", "vortel_condvar_signal",
      "vortel_condvar_broadcast", "vortel_cond_resched", "vortel_schedule_yield", "vortel_init_timer",
      "vortel_set_timer_function", "vortel_set_timer_data", "vortel_set_relative_timer", "vortel_del_timer",
      "vortel_usectohz", "vortel_getmicrotime", "vortel_get_lbolt", "kvlx_msleep_noload", "kvlx_msleep",
      "kvlx_udelay", "vortel_might_sleep", "vortel_init_work", "vortel_destroy_work", "vortel_schedule_work",
      "vortel_init_delayed_work", "vortel_destroy_delayed_work", "vortel_schedule_delayed_work", "__kassert_fail",
  };
  // Equal counts, no name listed twice and every wanted name found together make the two lists the
  // same set. A newly exported function fails here until it is added to the list above.
  ASSERT_EQ(sizeof(want) / sizeof(want[0]), (size_t)KVLX_EXPORT_COUNT);
  std::set<std::string> names;
  for (size_t i = 0; i < KVLX_EXPORT_COUNT; ++i) {
    // Stops the test on a null name, since building a string from it below would be undefined.
    ASSERT_NE(nullptr, kvlx_exports[i].name);
    EXPECT_NE(nullptr, kvlx_exports[i].addr) << kvlx_exports[i].name;
    EXPECT_TRUE(names.insert(kvlx_exports[i].name).second) << "listed twice: " << kvlx_exports[i].name;
  }
  for (const char *n : want) EXPECT_EQ(1u, names.count(n)) << "not exported: " << n;
  // Each row's address is the function behind the plain C symbol.
  struct {
    const char *name;
    void (*sym)(void);
  } symbols[] = {
#define KVLX_C_SYMBOL_ROW_(fn) {#fn, &c_symbol_##fn},
      KVLX_EXPORTED_FUNCTIONS(KVLX_C_SYMBOL_ROW_)
#undef KVLX_C_SYMBOL_ROW_
  };
  // Rows are compared by index, so the export table must keep the order of
  // KVLX_EXPORTED_FUNCTIONS, from which symbols is built.
  for (size_t i = 0; i < KVLX_EXPORT_COUNT; ++i) {
    EXPECT_STREQ(symbols[i].name, kvlx_exports[i].name);
    EXPECT_EQ(opaque_address(symbols[i].sym), opaque_address(kvlx_exports[i].addr)) << symbols[i].name;
  }
}
