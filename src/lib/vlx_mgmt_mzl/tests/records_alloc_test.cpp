// Keyed access and compare of a record allocate nothing: the program's
// operator new counts the allocations made while counting is on.
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "record_test_support.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (counting.load()) ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace records_test;

TEST(RecordAllocations, KeyedAccessAndCompareAllocateNothing) {
  const auto rows = rows_of<kind<vlx::nbm, vlx::nbm_priv, mt::NBM, false>>();
  const str s = text("shared");
  vlx::nbm_priv a, b;
  vlx::attribute_bitset changed, removed;
  long before = allocations.load();
  counting = true;
  for (const auto& row : rows) {
    for (int f = 0; f < f_count; ++f) {
      set_by(a, family(f), row.key, s);
      set_by(b, family(f), row.key, s);
      reads_something(a, family(f), row.key);
    }
    a.has_val(row.key);
  }
  b.set_float_val(rows.front().key, 1.0f);
  a.compare(b, changed, removed);
  b.compare(a, changed, removed);
  const bool same = a == b;
  a.clear_val(rows.back().key);
  counting = false;
  EXPECT_EQ(allocations.load() - before, 0);
  EXPECT_FALSE(same);
  EXPECT_GT(changed.count(), 0) << "the comparison ran";
  // The counter itself works: a copy allocates its presence sets.
  counting = true;
  vlx::nbm_priv copy(a);
  counting = false;
  EXPECT_GT(allocations.load() - before, 0);
  EXPECT_TRUE(copy.has_val(rows.front().key));
}

}  // namespace
