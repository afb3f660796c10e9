// vlx::mutex and vlx::lock: a scoped lock excludes other holders for its
// lifetime and releases on every way out.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "vlx_mgmt/common/mutex.h"

namespace {

static_assert(!std::is_copy_constructible_v<vlx::lock> && !std::is_copy_assignable_v<vlx::lock>);
static_assert(!std::is_copy_constructible_v<vlx::mutex>);
static_assert(std::has_virtual_destructor_v<vlx::lock> && std::has_virtual_destructor_v<vlx::mutex>);

TEST(VlxMutex, LockedSectionsOfManyThreadsDoNotOverlap) {
  vlx::mutex m;
  long counter = 0;  // plain: only the lock keeps the increments whole
  int inside = 0;
  bool overlapped = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        vlx::lock guard(&m);
        if (++inside != 1) overlapped = true;
        ++counter;
        --inside;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, 6 * 20000);
  EXPECT_FALSE(overlapped);
}

TEST(VlxMutex, AnExceptionLeavingTheScopeReleasesTheLock) {
  vlx::mutex m;
  try {
    vlx::lock guard(&m);
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  // Taken again by this thread and by another: it was released.
  { vlx::lock again(&m); }
  bool taken = false;
  std::thread other([&] {
    vlx::lock guard(&m);
    taken = true;
  });
  other.join();
  EXPECT_TRUE(taken);
}

}  // namespace
