// The generic binder and a reference-counted library binding, against
// fixture libraries loaded by name.
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "binding_test_support.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/shared_library.h"

namespace {

using namespace binding_test;

// Marks a slot that has not been written. It is not null, so a slot the binder set to null can be
// told from one it left alone; it must not be called.
void* const kUnset = reinterpret_cast<void*>(uintptr_t{0x5a5a});

// Entry points of the fixtures, with the fallback each row carries.
struct entry_points {
  void* calls = kUnset;
  void* status = kUnset;
  void* u8 = kUnset;
  void* u32 = kUnset;
  void* u64 = kUnset;
  void* f = kUnset;
  void* text = kUnset;
  void* has = kUnset;
  void* compare = kUnset;
  void* no_fallback = kUnset;
};

// The rows hold addresses of the fields of ep, so ep has to outlive them, and assigning a new
// value to ep keeps them valid. fix_not_exported has to stay last: one test passes size() - 1 to
// leave out just that row.
std::vector<symbol_info> rows_for(entry_points& ep) {
  return {
      {"fix_calls", &ep.calls, nullptr},
      {"fix_status", &ep.status, reinterpret_cast<void*>(&mzl_fallback_init)},
      {"fix_u8", &ep.u8, reinterpret_cast<void*>(&mzl_fallback_not_implemented<uint8_t>)},
      {"fix_u32", &ep.u32, reinterpret_cast<void*>(&mzl_fallback_not_implemented<uint32_t>)},
      {"fix_u64", &ep.u64, reinterpret_cast<void*>(&mzl_fallback_not_implemented<uint64_t>)},
      {"fix_float", &ep.f, reinterpret_cast<void*>(&mzl_fallback_not_implemented<float>)},
      {"fix_text", &ep.text,
       reinterpret_cast<void*>(&mzl_fallback_not_implemented<const char*>)},
      {"fix_has", &ep.has, reinterpret_cast<void*>(&mzl_fallback_not_implemented_zero)},
      {"fix_compare", &ep.compare, reinterpret_cast<void*>(&mzl_fallback_zero)},
      {"fix_not_exported", &ep.no_fallback, nullptr},
  };
}

// Turns a bound slot back into a typed function pointer. Nothing checks F against the real
// signature, so it must match the name in the slot's row.
template <typename F>
F as(void* p) {
  return reinterpret_cast<F>(p);
}

class VlxMgmtLibraryBinding : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on without the fixture
  // libraries.
  void SetUp() override {
    ASSERT_TRUE(fixtures_on_path("lib")) << "run through CTest, which sets LD_LIBRARY_PATH";
    mzl_base_init_error_strings();
  }
};

TEST_F(VlxMgmtLibraryBinding, CompleteLibraryBindsEveryExportedName) {
  entry_points ep;
  auto rows = rows_for(ep);
  void* handle = VLX_LIBRARY_NOT_LOADED;
  // With false as the last argument, a name with neither an export nor a fallback does not fail
  // the call.
  ASSERT_TRUE(import_symbols(handle, "libvlxfix_complete.so", rows.data(),
                             static_cast<uint32_t>(rows.size()), false));
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(handle, VLX_LIBRARY_NOT_LOADED);

  EXPECT_EQ(ep.calls, dlsym(handle, "fix_calls"));
  // The record starts at 9 and must still hold 9 after the calls below; a getter bound to its
  // fallback would have left 18 in it.
  vlx_error e = untouched_record();
  EXPECT_EQ(as<status_fn>(ep.status)(3, &e), 10u);
  EXPECT_EQ(as<u8_fn>(ep.u8)(nullptr, &e), 200);
  EXPECT_EQ(as<u32_fn>(ep.u32)(nullptr, &e), 123456u);
  EXPECT_EQ(as<u64_fn>(ep.u64)(nullptr, &e), 0x1234567890ull);
  EXPECT_EQ(as<float_fn>(ep.f)(nullptr, &e), 2.5f);
  EXPECT_STREQ(as<text_fn>(ep.text)(nullptr, &e), "fixture text");
  EXPECT_TRUE(as<has_fn>(ep.has)(nullptr, &e));
  EXPECT_EQ(as<compare_fn>(ep.compare)(nullptr, nullptr), -1);
  EXPECT_EQ(e.code, 9u);
  // Not exported and no fallback: the slot is left null.
  EXPECT_EQ(ep.no_fallback, nullptr);

  // An open handle is not opened again: the rows are bound anew through it.
  const int calls = as<calls_fn>(ep.calls)();
  void* before = handle;
  // Putting kUnset back in every slot makes the next calls prove that the second import wrote
  // them. The counter reaching calls + 1 shows the same load is still in use.
  ep = entry_points{};
  ASSERT_TRUE(import_symbols(handle, "libvlxfix_complete.so", rows.data(),
                             static_cast<uint32_t>(rows.size()), false));
  EXPECT_EQ(handle, before);
  EXPECT_EQ(as<calls_fn>(ep.calls)(), calls + 1);
  // One close is enough, as the second import opened nothing. A library left open would break the
  // residency checks of later tests in the same process.
  dlclose(handle);
}

TEST_F(VlxMgmtLibraryBinding, MissingNamesGetFallbacksOfTheirResultType) {
  entry_points ep;
  auto rows = rows_for(ep);
  void* handle = VLX_LIBRARY_NOT_LOADED;
  ASSERT_TRUE(import_symbols(handle, "libvlxfix_partial.so", rows.data(),
                             static_cast<uint32_t>(rows.size()), false));

  // Exported names are bound to the library.
  vlx_error e = untouched_record();
  EXPECT_EQ(as<status_fn>(ep.status)(0, &e), 7u);
  EXPECT_EQ(e.code, 9u);

  // Every getter fallback reports error 18 and returns its type's zero.
  struct getter_case {
    const char* name;
    std::function<bool(vlx_error*)> call_returns_zero;
  };
  const getter_case getters[] = {
      {"u8", [&](vlx_error* r) { return as<u8_fn>(ep.u8)(nullptr, r) == 0; }},
      {"u32", [&](vlx_error* r) { return as<u32_fn>(ep.u32)(nullptr, r) == 0; }},
      {"u64", [&](vlx_error* r) { return as<u64_fn>(ep.u64)(nullptr, r) == 0; }},
      {"float",
       [&](vlx_error* r) {
         float v = as<float_fn>(ep.f)(nullptr, r);
         // -0.0f also compares equal to 0.0f, so the sign bit is checked separately.
         return v == 0.0f && !std::signbit(v);
       }},
      {"text", [&](vlx_error* r) { return as<text_fn>(ep.text)(nullptr, r) == nullptr; }},
      {"has", [&](vlx_error* r) { return !as<has_fn>(ep.has)(nullptr, r); }},
  };
  for (const getter_case& g : getters) {
    SCOPED_TRACE(g.name);
    vlx_error r = untouched_record();
    EXPECT_TRUE(g.call_returns_zero(&r));
    EXPECT_EQ(r.code, 18u);
    EXPECT_STREQ(r.message, "This capability is not currently implemented.");
    // A null record is allowed.
    EXPECT_TRUE(g.call_returns_zero(nullptr));
  }

  // The comparison fallback answers 0 and reports nothing.
  EXPECT_EQ(as<compare_fn>(ep.compare)(&e, &e), 0);
  EXPECT_EQ(e.code, 9u);
  EXPECT_EQ(ep.no_fallback, nullptr);
  dlclose(handle);
}

TEST_F(VlxMgmtLibraryBinding, FixedFallbacks) {
  vlx_error e = untouched_record();
  EXPECT_EQ(mzl_fallback_init(5, &e), 18u);
  EXPECT_EQ(e.code, 18u);
  e = untouched_record();
  void* h = &e;
  EXPECT_EQ(mzl_fallback_destroy(&h, &e), 18u);
  EXPECT_EQ(e.code, 18u);
  EXPECT_EQ(mzl_fallback_destroy(&h, nullptr), 18u);
  EXPECT_FALSE(mzl_fallback_is_driver_loaded());
  mzl_fallback_fini();
}

TEST_F(VlxMgmtLibraryBinding, CountZeroOpensWithoutBinding) {
  ASSERT_FALSE(is_resident("libvlxfix_count0.so"));
  entry_points ep;
  auto rows = rows_for(ep);
  void* handle = VLX_LIBRARY_NOT_LOADED;
  // The count of 0 outweighs the last argument: no row is looked at, so fix_not_exported cannot
  // fail the call and the slots keep kUnset.
  EXPECT_TRUE(import_symbols(handle, "libvlxfix_count0.so", rows.data(), 0, true));
  EXPECT_TRUE(is_resident("libvlxfix_count0.so"));
  EXPECT_EQ(ep.calls, kUnset);
  EXPECT_EQ(ep.no_fallback, kUnset);
  dlclose(handle);
  EXPECT_FALSE(is_resident("libvlxfix_count0.so"));
}

TEST_F(VlxMgmtLibraryBinding, RequiredNameMissingClosesTheLibraryAndAllowsARetry) {
  entry_points ep;
  auto rows = rows_for(ep);
  void* handle = VLX_LIBRARY_NOT_LOADED;
  // fix_not_exported has no export and no fallback, which the true in the last argument turns into
  // a failure of the whole call.
  EXPECT_FALSE(import_symbols(handle, "libvlxfix_required.so", rows.data(),
                              static_cast<uint32_t>(rows.size()), true));
  EXPECT_EQ(handle, VLX_LIBRARY_NOT_LOADED);
  EXPECT_EQ(ep.no_fallback, nullptr);
  EXPECT_NE(ep.calls, nullptr);  // the other rows were still visited
  EXPECT_FALSE(is_resident("libvlxfix_required.so"));

  // The handle is back at "not loaded", so a later call opens it again.
  EXPECT_TRUE(import_symbols(handle, "libvlxfix_required.so", rows.data(),
                             static_cast<uint32_t>(rows.size()) - 1, true));
  // Leaving out the tenth row leaves nine that each have an export or a fallback, so the same
  // library now binds.
  EXPECT_TRUE(is_resident("libvlxfix_required.so"));
  dlclose(handle);
}

TEST_F(VlxMgmtLibraryBinding, FailedOpenIsFinal) {
  entry_points ep;
  auto rows = rows_for(ep);
  void* handle = VLX_LIBRARY_NOT_LOADED;
  EXPECT_FALSE(import_symbols(handle, "libvlxfix_absent.so", rows.data(),
                              static_cast<uint32_t>(rows.size()), false));
  // Null differs from VLX_LIBRARY_NOT_LOADED: it means an open was tried and failed. The rows were
  // not reached, so the slots still hold kUnset.
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(ep.calls, kUnset);
  // A null handle is never opened again, even with a loadable path.
  EXPECT_FALSE(import_symbols(handle, "libvlxfix_complete.so", rows.data(), 0, false));
  // The count was 0, so no row can explain the false; the null handle alone does.
  EXPECT_EQ(handle, nullptr);
}

// Static, so the slot and the row outlive each binding that points to them and are shared between
// tests. The address in the slot is good only while a reference is held; after the last release
// the library is closed.
std::vector<symbol_info>& counted_rows() {
  static void* calls = nullptr;
  static std::vector<symbol_info> rows = {{"fix_calls", &calls, nullptr}};
  return rows;
}

// Reads the slot anew at each call, since a reload may put the function at another address.
void* counted_calls_slot() { return *counted_rows()[0].slot; }

TEST_F(VlxMgmtLibraryBinding, ReferenceCountLoadsOnFirstAndClosesOnLast) {
  static const uint32_t count = 1;
  vlx::shared_library_binding binding("libvlxfix_complete.so", counted_rows().data(), count);
  ASSERT_FALSE(is_resident("libvlxfix_complete.so"));
  EXPECT_EQ(binding.handle(), VLX_LIBRARY_NOT_LOADED);

  // Releasing without a reference changes nothing.
  binding.release();
  EXPECT_EQ(binding.references(), 0);

  ASSERT_TRUE(binding.acquire());
  ASSERT_TRUE(binding.acquire());
  EXPECT_EQ(binding.references(), 2);
  EXPECT_EQ(as<calls_fn>(counted_calls_slot())(), 1);

  binding.release();
  EXPECT_EQ(binding.references(), 1);
  EXPECT_TRUE(is_resident("libvlxfix_complete.so"));
  EXPECT_EQ(as<calls_fn>(counted_calls_slot())(), 2);

  binding.release();
  EXPECT_EQ(binding.references(), 0);
  EXPECT_EQ(binding.handle(), VLX_LIBRARY_NOT_LOADED);
  EXPECT_FALSE(is_resident("libvlxfix_complete.so"));

  // Loaded and bound afresh: the library's own counter starts over.
  ASSERT_TRUE(binding.acquire());
  EXPECT_EQ(as<calls_fn>(counted_calls_slot())(), 1);
  binding.release();
  EXPECT_FALSE(is_resident("libvlxfix_complete.so"));
}

// A release without a reference must not turn the null handle back into the not-loaded marker, or
// the second acquire would try the open again.
TEST_F(VlxMgmtLibraryBinding, UnloadableLibraryKeepsNoReference) {
  static const uint32_t count = 1;
  vlx::shared_library_binding binding("libvlxfix_absent.so", counted_rows().data(), count);
  EXPECT_FALSE(binding.acquire());
  EXPECT_EQ(binding.references(), 0);
  EXPECT_EQ(binding.handle(), nullptr);
  binding.release();
  EXPECT_FALSE(binding.acquire());
  EXPECT_EQ(binding.references(), 0);
  EXPECT_EQ(binding.handle(), nullptr);
}

TEST_F(VlxMgmtLibraryBinding, ConcurrentUsersShareOneLoad) {
  static const uint32_t count = 1;
  vlx::shared_library_binding binding("libvlxfix_complete.so", counted_rows().data(), count);
  // Runs 8 threads with 200 acquire and release pairs each, 1600 in all, and joins them before it
  // returns, so the checks that follow see a settled state.
  auto churn = [&binding] {
    std::vector<std::thread> users;
    for (int t = 0; t < 8; ++t) {
      users.emplace_back([&binding] {
        for (int i = 0; i < 200; ++i) {
          // Released only after a successful acquire, since a failed one takes no reference.
          if (binding.acquire()) binding.release();
        }
      });
    }
    for (auto& u : users) u.join();
  };

  // With one reference held throughout, the library is never reloaded.
  ASSERT_TRUE(binding.acquire());
  EXPECT_EQ(as<calls_fn>(counted_calls_slot())(), 1);
  churn();
  EXPECT_EQ(binding.references(), 1);
  // 2 means the counter from before the churn is still there; a reload would have given 1.
  EXPECT_EQ(as<calls_fn>(counted_calls_slot())(), 2);
  binding.release();
  EXPECT_FALSE(is_resident("libvlxfix_complete.so"));

  // Without it, loads and unloads race; the count still ends at zero with
  // the library closed.
  churn();
  EXPECT_EQ(binding.references(), 0);
  EXPECT_EQ(binding.handle(), VLX_LIBRARY_NOT_LOADED);
  EXPECT_FALSE(is_resident("libvlxfix_complete.so"));
}

}  // namespace
