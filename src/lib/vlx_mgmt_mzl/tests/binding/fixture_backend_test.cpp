// The back end over a stand-in libmzl.so that has only a few entry points:
// what the forwarders answer for the names it lacks, and how back ends share
// one load of it.
#include <gtest/gtest.h>

#include <thread>

#include "binding_support.h"
#include "vlx_mgmt_mzl/binding/mzl_binding.h"
#include "vlx_mgmt_mzl/generated/mzl_forwarders.h"
#include "vlx_mgmt_mzl/generated/mzl_libmzl.h"

namespace {

using binding_test::is_resident;
using binding_test::untouched;

// The binding's reference count is process-wide, so each test must start and end at zero. A back
// end or table that a test forgets to release fails in TearDown.
class FixtureBackEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library is opened by its bare name, so the fixture is found only when its directory is
    // on the loader's path.
    ASSERT_TRUE(binding_test::on_library_path(VLX_LIBDIR)) << "run through CTest";
    mzl_base_init_error_strings();
    mzl_fini();
    ASSERT_EQ(vlx::libmzl_binding().references(), 0);
  }
  void TearDown() override {
    mzl_fini();
    EXPECT_EQ(vlx::libmzl_binding().references(), 0);
  }
};

TEST_F(FixtureBackEnd, MissingNamesAnswerByTheirRowsFallbackOrNullSlot) {
  vlx_error e{};
  // Bit 40 doesn't fit in 32 bits, so a forwarder that narrowed the argument would lose it and the
  // comparison below would fail.
  const uintptr_t access = uintptr_t{0x3b51a8d6} | (uintptr_t{1} << 40);
  ASSERT_EQ(mzl_init(access, &e), 0u);
  ASSERT_NE(vlx::mzl_bound_backend(), nullptr);
  // RTLD_NOLOAD yields a handle only if mzl_init has already loaded the library. The handle counts
  // as a further reference, which the dlclose at the end of the test gives back.
  void* lib = dlopen("libmzl.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto fixture_access = reinterpret_cast<uintptr_t (*)()>(dlsym(lib, "fixture_access"));
  ASSERT_NE(fixture_access, nullptr);
  EXPECT_EQ(fixture_access(), access);  // pointer-sized, unchanged

  // Names the fixture has.
  e = untouched();
  EXPECT_STREQ(mzl_device_path(nullptr, &e), "fixture:/dev/vxc0");
  EXPECT_EQ(mzl_power_limit_watts(nullptr, &e), 42.5f);
  EXPECT_EQ(mzl_is_handle_open(nullptr, &e), 1);
  EXPECT_EQ(e.code, 9u);

  int object = 0;
  void* handle = &object;
  struct missing {
    const char* what;
    uint64_t result;
    uint32_t code;  // 9: record untouched
  };
  // Elements of a braced list are evaluated left to right. For each call that takes a record, e is
  // reset to 9, the call runs, and only then is e.code copied: 18 if the forwarder reported an
  // error, 9 if it left the record alone.
  const missing cases[] = {
      {"presence test", mzl_has_power_limit_watts(handle, &(e = untouched())), e.code},
      {"float getter", static_cast<uint64_t>(mzl_bus_amps(handle, &(e = untouched()))), e.code},
      {"text getter", reinterpret_cast<uintptr_t>(mzl_board_name(handle, &(e = untouched()))),
       e.code},
      {"comparison", static_cast<uint64_t>(mzl_compare_nbm(handle, handle)), 9},
      {"setter without fallback", mzl_nbm_update_set_program_nce(handle, 1, &(e = untouched())),
       e.code},
      {"creator without fallback", mzl_host_create(&handle, &(e = untouched())), e.code},
      {"cursor without fallback",
       mzl_bytecode_iterate(nullptr, &handle, 1, &(e = untouched())), e.code},
      {"operation poll", mzl_op_is_running(handle), 9},
      {"progress poll", mzl_op_get_progress_percent(handle), 9},
      {"destroy", mzl_destroy(&handle, &(e = untouched())), e.code},
  };
  // Matched to the cases by position. Index 4, the setter, returns 18 and records 18; index 6, the
  // cursor, returns 0 but still records 18.
  const uint64_t expected[] = {0, 0, 0, 0, 18, 18, 0, 0, 0, 18};
  const uint32_t expected_code[] = {18, 18, 18, 9, 18, 18, 18, 9, 9, 18};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(cases[i].result, expected[i]);
    EXPECT_EQ(cases[i].code, expected_code[i]);
  }
  EXPECT_EQ(handle, &object);  // neither the cursor nor destroy moved it
  dlclose(lib);
}

TEST_F(FixtureBackEnd, BackEndsShareOneLoadAndTheLastOneUnloads) {
  ASSERT_FALSE(is_resident());
  vlx::mzl_interface* first = vlx::mzl_get_mzl_interface();
  ASSERT_NE(first, nullptr);
  vlx::mzl_interface* second = vlx::mzl_get_mzl_interface();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(vlx::libmzl_binding().references(), 2);
  // Drops the count from 2 to 1, so the library must stay loaded and the second back end must
  // still work.
  delete first;
  EXPECT_TRUE(is_resident());
  vlx_error e{};
  EXPECT_STREQ(second->mzl_device_path(nullptr, &e), "fixture:/dev/vxc0");
  delete second;
  EXPECT_FALSE(is_resident());
  EXPECT_EQ(vlx::libmzl_binding().references(), 0);
  // Reaching zero is not final: the next request loads the library again.
  vlx::mzl_interface* third = vlx::mzl_get_mzl_interface();
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(is_resident());
  EXPECT_STREQ(third->mzl_device_path(nullptr, &e), "fixture:/dev/vxc0");
  delete third;
  EXPECT_FALSE(is_resident());
}

TEST_F(FixtureBackEnd, FiniDropsTheBindingsReference) {
  vlx_error e{};
  ASSERT_EQ(mzl_init(0, &e), 0u);
  EXPECT_EQ(vlx::libmzl_binding().references(), 1);
  mzl_fini();
  EXPECT_EQ(vlx::libmzl_binding().references(), 0);
  EXPECT_FALSE(is_resident());
  // After mzl_fini the forwarder answers null with code 18 and no longer reaches the unloaded
  // library.
  EXPECT_EQ(mzl_device_path(nullptr, &e), nullptr);
  EXPECT_EQ(e.code, 18u);
}

TEST_F(FixtureBackEnd, ThreadsAcquiringAndReleasingAtOnceEndAtZero) {
  // 800 acquire and release pairs over 8 threads. The count can fall to zero many times on the
  // way, so loading and unloading overlap with other threads' requests.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) {
        vlx::libmzl_interface* table = vlx::acquire_libmzl();
        // A table handed out must already be filled; an empty slot here would mean that a thread
        // saw it half built or already cleared.
        if (table != nullptr && table->mzl_device_path == nullptr) std::abort();
        vlx::release_libmzl(&table);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(vlx::libmzl_binding().references(), 0);
  EXPECT_FALSE(is_resident());
}

}  // namespace

namespace {

// mzl_init, mzl_fini and mzl_destroy test their slots although their rows
// have fallbacks (the bound record may be refilled by a later binding).
TEST_F(FixtureBackEnd, InitFiniAndDestroyAnswerForAnEmptySlot) {
  vlx::mzl_interface* backend = vlx::mzl_get_mzl_interface();
  ASSERT_NE(backend, nullptr);
  // The table is global, so it is saved whole and put back before the back end is deleted. The
  // checks in between are EXPECTs, which carry on after a failure, so the restore is still
  // reached.
  vlx::libmzl_interface saved = vlx::libmzl_table;
  vlx::libmzl_table.mzl_init = nullptr;
  vlx::libmzl_table.mzl_fini = nullptr;
  vlx::libmzl_table.mzl_destroy = nullptr;
  vlx_error e{};
  EXPECT_EQ(backend->mzl_init(0, &e), 21u);
  EXPECT_STREQ(e.message, "A shared library was unavailable or could not be loaded.");
  // Returns nothing to check: with an empty slot the call simply has to come back.
  backend->mzl_fini();
  int object = 0;
  void* handle = &object;
  e = vlx_error{};
  EXPECT_EQ(backend->mzl_destroy(&handle, &e), 18u);
  EXPECT_EQ(handle, &object);
  vlx::libmzl_table = saved;
  delete backend;
}

}  // namespace
