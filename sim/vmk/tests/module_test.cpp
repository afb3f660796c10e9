// The module loader: order of the entry points and module parameters.
#include <cstring>
#include <string>

#include "host_fixture.h"
#include "vmk/linux_compat.h"

namespace {
// The entry points below append to this string, so one comparison checks which of them ran and in
// what order.
std::string g_trace;
int g_level = 5;
// Eight bytes hold seven characters and the terminator; the loader must refuse anything longer.
char g_text[8] = "def";
long g_big = 0;
unsigned int g_count = 1;
const char *g_name = nullptr;
int g_early_result = 0;
int g_init_result = 0;
vmk_ModuleID g_id = VMK_INVALID_MODULE_ID;
char g_seen_name[64];

// The parameter values go into the trace, which proves that they were set before this ran. A
// forced failure returns before registration, so no module ID is taken in that case.
int early(void) {
  g_trace += "early(" + std::to_string(g_level) + "," + g_text + ");";
  if (g_early_result) return g_early_result;
  if (vmk_ModuleRegister(&g_id, VMK_MODULE_API_VERSION) != VMK_OK) return -1;
  vmk_ModuleGetName(g_id, g_seen_name, sizeof g_seen_name);
  return 0;
}
int init(void) {
  g_trace += "init;";
  return g_init_result;
}
void cleanup(void) { g_trace += "cleanup;"; }
// The value 3 is returned so that a test can recognise it as the result of the unload.
int late(void) {
  g_trace += "late;";
  return 3;
}

// Each row gives the loader the address and size of a global, so loading writes straight into the
// variables above.
const vmk_ModuleParam kParams[] = {
    {"level", VMK_PARAM_INT, &g_level, sizeof g_level, "a level"},
    {"text", VMK_PARAM_STRING, g_text, sizeof g_text, "a text"},
    {"big", VMK_PARAM_LONG, &g_big, sizeof g_big, ""},
    {"count", VMK_PARAM_UINT, &g_count, sizeof g_count, ""},
    {"name", VMK_PARAM_CHARP, &g_name, sizeof g_name, ""},
};
const vmk_ModuleInfo kModule = {"fake-mod", early, init, cleanup, late, kParams, sizeof kParams / sizeof kParams[0]};
}  // namespace

class SimLoader : public HostTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first; after that the globals are put back, since they outlive
    // each test and a load changes them.
    HostTest::SetUp();
    g_trace.clear();
    g_level = 5;
    std::strcpy(g_text, "def");
    g_early_result = g_init_result = 0;
    g_id = VMK_INVALID_MODULE_ID;
    g_seen_name[0] = '\0';
  }
};

TEST_F(SimLoader, ParametersAreSetBeforeTheGlueRunsAndUnloadRunsInReverse) {
  // The values sit at the edges: a negative number, text that exactly fills its eight bytes, a
  // hexadecimal number, and a count too large for a signed 32-bit integer.
  const char *params[] = {"level=-12", "text=abcdefg", "big=0x10", "count=4000000000", "name=vxc"};
  // Starting at -99 makes sure that the zero checked below was written by the load.
  int result = -99;
  ASSERT_EQ(vmk_sim_module_load(&kModule, 5, params, &result), VMK_OK);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(g_trace, "early(-12,abcdefg);init;");
  EXPECT_EQ(g_big, 16);
  EXPECT_EQ(g_count, 4000000000u);
  EXPECT_STREQ(g_name, "vxc");
  EXPECT_STREQ(g_seen_name, "fake-mod");
  EXPECT_EQ(vmk_sim_module_by_id(g_id), &kModule);
  char buf[16];
  ASSERT_EQ(vmk_sim_module_param_get(&kModule, "level", buf, sizeof buf), VMK_OK);
  EXPECT_STREQ(buf, "-12");
  ASSERT_EQ(vmk_sim_module_unload(&kModule, &result), VMK_OK);
  EXPECT_EQ(result, 3);
  EXPECT_EQ(g_trace, "early(-12,abcdefg);init;cleanup;late;");
  // The ID stops resolving once the module is unloaded, although g_id still holds the old number.
  EXPECT_EQ(vmk_sim_module_by_id(g_id), nullptr);
}

TEST_F(SimLoader, BadParametersStopTheLoadBeforeAnythingRuns) {
  struct Case {
    const char *param;
    const char *log;
  } cases[] = {
      {"nosuch=1", "unknown parameter 'nosuch'"},
      {"level=12x", "bad value for parameter level"},
      {"level=99999999999", "bad value for parameter level"},
      {"level=", "bad value for parameter level"},
      {"text=abcdefgh", "bad value for parameter text"},  // 8 characters do not fit 8 bytes
      {"count=-1", "bad value for parameter count"},
      {"level", "bad parameter 'level'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.param);
    // Clearing the log makes sure that a message found below belongs to this case and not to an
    // earlier one.
    vmk_sim_log_clear();
    // A good parameter comes first, so the level staying at 5 shows that all parameters are
    // checked before any is stored.
    const char *params[] = {"level=1", c.param};
    EXPECT_EQ(vmk_sim_module_load(&kModule, 2, params, nullptr), VMK_BAD_PARAM);
    EXPECT_EQ(g_trace, "");
    EXPECT_EQ(g_level, 5);  // the good parameter before it was not set either
    EXPECT_NE(vmk_sim_log_find(c.log, 0), static_cast<size_t>(-1));
    // The check alone says the same and sets nothing.
    char why[256];
    EXPECT_EQ(vmk_sim_module_params_check(&kModule, 2, params, why, sizeof why), VMK_BAD_PARAM);
    EXPECT_NE(std::strstr(why, c.log), nullptr) << why;
    EXPECT_EQ(g_level, 5);
  }
  const char *good[] = {"level=7", "text=abc", "name=x"};
  // The buffer starts with text, so the empty string expected below must have been written by a
  // successful check.
  char why[256] = "x";
  EXPECT_EQ(vmk_sim_module_params_check(&kModule, 3, good, why, sizeof why), VMK_OK);
  EXPECT_STREQ(why, "");
  EXPECT_EQ(g_level, 5);
  EXPECT_STREQ(g_text, "def");
  EXPECT_EQ(g_trace, "");
}

TEST_F(SimLoader, FailedGlueOrEntryEndsTheLoad) {
  // A failure in the first entry point passes its value, 9, out through the result and ends the
  // load: the trace shows neither init nor late.
  g_early_result = 9;
  int result = 0;
  EXPECT_EQ(vmk_sim_module_load(&kModule, 0, nullptr, &result), VMK_FAILURE);
  EXPECT_EQ(result, 9);
  EXPECT_EQ(g_trace, "early(5,def);");

  g_trace.clear();
  g_early_result = 0;
  // When init fails, late still runs but cleanup does not, and the result keeps init's -12 instead
  // of late's 3.
  g_init_result = -12;
  EXPECT_EQ(vmk_sim_module_load(&kModule, 0, nullptr, &result), VMK_FAILURE);
  EXPECT_EQ(result, -12);
  EXPECT_EQ(g_trace, "early(5,def);init;late;");
  EXPECT_EQ(vmk_sim_module_by_id(g_id), nullptr);

  g_trace.clear();
  g_init_result = 0;
  // The refused registration makes the first entry point return -1, and that value reaches the
  // result.
  vmk_sim_module_register_fail_next();
  EXPECT_EQ(vmk_sim_module_load(&kModule, 0, nullptr, &result), VMK_FAILURE);
  EXPECT_EQ(result, -1);
}

TEST_F(SimLoader, RegistrationOnlyDuringALoad) {
  vmk_ModuleID id;
  // No load is in progress here, so the call is refused even with the right version.
  EXPECT_EQ(vmk_ModuleRegister(&id, VMK_MODULE_API_VERSION), VMK_BAD_PARAM);
  char name[8];
  EXPECT_EQ(vmk_ModuleGetName(12345, name, sizeof name), VMK_NOT_FOUND);
}

TEST(SimMachineLimits, ComeFromOnePlace) {
  EXPECT_EQ(vmk_MachMemMaxAddr(), VMK_SIM_MACH_MEM_MAX_ADDR);
  vmk_ScsiSystemLimits lim;
  vmk_ScsiGetSystemLimits(&lim);
  EXPECT_EQ(lim.maxDevices, VMK_SIM_SCSI_MAX_DEVICES);
  EXPECT_EQ(lim.maxPaths, VMK_SIM_SCSI_MAX_PATHS);
}
