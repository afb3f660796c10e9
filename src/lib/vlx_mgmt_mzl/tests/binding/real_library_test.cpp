// The back end over the system's own libmzl.so: the names the table marks
// absent are not there and answer by their rows; without a host the
// library's mzl_init answers 27 and stays bound; with a served card it
// answers 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "binding_support.h"
#include "vlx_mgmt_mzl/binding/mzl_binding.h"
#include "vlx_mgmt_mzl/generated/mzl_forwarders.h"

extern char** environ;

namespace {

using binding_test::is_resident;

class RealLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(binding_test::on_library_path(VLX_LIBDIR)) << "run through CTest";
    mzl_base_init_error_strings();
    mzl_fini();
    char dir[] = "/tmp/vlx-binding-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    setenv("VLX_DEV_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    mzl_fini();
    if (host_ > 0) {
      kill(host_, SIGTERM);
      int status = 0;
      waitpid(host_, &status, 0);
    }
    unsetenv("VLX_DEV_DIR");
    std::filesystem::remove_all(dir_);
  }
  // Serves one card into the test's directory and waits (bounded) for its
  // first control device.
  bool start_host() {
    std::string log = dir_ + "/host.log";
    const char* argv[] = {VLX_HOST_PATH, "--serve", "--cards", "1", "--dev-dir", dir_.c_str(),
                          "--log", log.c_str(), nullptr};
    if (posix_spawn(&host_, VLX_HOST_PATH, nullptr, nullptr, const_cast<char**>(argv),
                    environ) != 0)
      return false;
    const std::string node = dir_ + "/vxc0";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat st {};
    while (stat(node.c_str(), &st) != 0) {
      int status = 0;
      if (waitpid(host_, &status, WNOHANG) == host_) {
        host_ = 0;
        return false;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::string dir_;
  pid_t host_ = 0;
};

TEST_F(RealLibrary, AbsentNamesAreNotExportedAndAnswerByTheirRows) {
  void* lib = dlopen("libmzl.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  int absent = 0;
  for (const auto& row : binding_test::entry_rows(VLX_ENTRY_KINDS)) {
    if (!row.absent) continue;
    ++absent;
    EXPECT_EQ(dlsym(lib, row.name.c_str()), nullptr) << row.name;
  }
  EXPECT_EQ(absent, 97);
  dlclose(lib);

  vlx_error e{};
  EXPECT_EQ(mzl_init(0, &e), 27u);  // bound although no driver answers
  ASSERT_NE(vlx::mzl_bound_backend(), nullptr);
  int object = 0;
  e = vlx_error{};
  EXPECT_EQ(mzl_has_nand_tprog_psec(&object, &e), 0);
  EXPECT_EQ(e.code, 18u);
  e = vlx_error{};
  EXPECT_EQ(mzl_nand_tprog_psec(&object, &e), 0u);
  EXPECT_EQ(e.code, 18u);
  e = vlx_error{};
  EXPECT_EQ(mzl_nbm_update_set_program_nce(&object, 1, &e), 18u);
  e = vlx_error{};
  EXPECT_EQ(mzl_bytecode_iterate(nullptr, nullptr, 1, &e), 0);
  EXPECT_EQ(e.code, 18u);
}

TEST_F(RealLibrary, WithoutAHostInitGives27AndLaterCallsReachTheLibrary) {
  vlx_error e{};
  EXPECT_EQ(mzl_init(0, &e), 27u);
  ASSERT_NE(vlx::mzl_bound_backend(), nullptr);
  e = vlx_error{};
  EXPECT_EQ(mzl_has_device_path(nullptr, &e), 0);
  EXPECT_EQ(e.code, 1u);  // the library's "Invalid handle.", not 18
  mzl_fini();
  EXPECT_EQ(vlx::libmzl_binding().references(), 0);
  EXPECT_FALSE(is_resident());
}

TEST_F(RealLibrary, WithAServedCardInitGives0AndFiniDropsTheLastReference) {
  ASSERT_TRUE(start_host());
  vlx_error e{};
  EXPECT_EQ(mzl_init(0, &e), 0u) << e.message;
  EXPECT_EQ(vlx::libmzl_binding().references(), 1);
  EXPECT_TRUE(is_resident());
  mzl_fini();
  EXPECT_EQ(vlx::libmzl_binding().references(), 0);
  EXPECT_FALSE(is_resident());
}

}  // namespace
