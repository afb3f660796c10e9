// Loading of the stand-in SDK by name: shared by every back end, unloaded
// by the last, every entry point bound to the library's own function.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sdk_test_support.h"
#include "vlx_mgmt_mzl/binding/mzl_binding.h"

namespace {

TEST(Loader, BackEndsShareOneLoadAndTheLastDestroyUnloads) {
  ASSERT_TRUE(sdk_test::on_library_path(VLX_LIBVLX_DIR)) << "run through CTest";
  vlx::shared_library_binding& binding = vlx::libvlx_binding();
  ASSERT_EQ(binding.references(), 0);
  const uint32_t loads = fake_vlx_loads();
  const uint32_t unloads = fake_vlx_unloads();

  vlx::mzl_interface* first = vlx::vlx_get_mzl_interface();
  vlx::mzl_interface* second = vlx::vlx_get_mzl_interface();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(fake_vlx_loads(), loads + 1);
  EXPECT_EQ(binding.references(), 2);
  EXPECT_EQ(static_cast<vlx::mzl_libvlx*>(first)->sdk(),
            static_cast<vlx::mzl_libvlx*>(second)->sdk());

  delete first;
  EXPECT_EQ(fake_vlx_unloads(), unloads);
  EXPECT_EQ(binding.references(), 1);
  delete second;
  EXPECT_EQ(fake_vlx_unloads(), unloads + 1);
  EXPECT_EQ(binding.references(), 0);
  EXPECT_EQ(binding.handle(), VLX_LIBRARY_NOT_LOADED);

  vlx::mzl_interface* third = vlx::vlx_get_mzl_interface();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(fake_vlx_loads(), loads + 2);
  delete third;
  EXPECT_EQ(fake_vlx_unloads(), unloads + 2);
}

TEST(Loader, EveryEntryIsBoundToTheLibrarysOwnFunction) {
  vlx::libvlx_interface* table = vlx::acquire_libvlx();
  ASSERT_NE(table, nullptr);
  void* handle = vlx::libvlx_binding().handle();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(libvlx_symbol_count, 86u);
  for (uint32_t i = 0; i < libvlx_symbol_count; ++i) {
    SCOPED_TRACE(libvlx_symbols[i].name);
    void* own = dlsym(handle, libvlx_symbols[i].name);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(*libvlx_symbols[i].slot, own);
    EXPECT_NE(own, libvlx_symbols[i].fallback);
  }
  vlx::release_libvlx(&table);
  EXPECT_EQ(table, nullptr);
}

TEST(Loader, ThreadsAcquiringAndReleasingAtOnceEndAtZero) {
  const uint32_t loads = fake_vlx_loads();
  const uint32_t unloads = fake_vlx_unloads();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&failures] {
      for (int i = 0; i < 50; ++i) {
        vlx::libvlx_interface* table = vlx::acquire_libvlx();
        if (table != &vlx::libvlx_table || table->vlx_sdk_init == nullptr) failures++;
        vlx::release_libvlx(&table);
        if (table != nullptr) failures++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(vlx::libvlx_binding().references(), 0);
  EXPECT_EQ(vlx::libvlx_binding().handle(), VLX_LIBRARY_NOT_LOADED);
  // Every load was matched by an unload.
  EXPECT_GE(fake_vlx_loads(), loads + 1);
  EXPECT_EQ(fake_vlx_loads() - loads, fake_vlx_unloads() - unloads);
}

}  // namespace
