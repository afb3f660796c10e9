// Acquiring and releasing the device library by name, with a small binding
// table standing in for the full one.
#include <gtest/gtest.h>

#include "binding_test_support.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/shared_library.h"

// The layout that the rows below fill in. Each field is written through the slot of its row as a
// plain void*, so its type must match the signature of the function or fallback that lands there.
struct vlx::libmzl_interface {
  binding_test::calls_fn calls;
  binding_test::status_fn status;
  binding_test::u32_fn u32;
  binding_test::float_fn f;
  binding_test::text_fn text;
  binding_test::has_fn has;
  binding_test::compare_fn compare;
  void* creator;  // no fallback
};

vlx::libmzl_interface vlx::libmzl_table;

// Each row gives an exported name, the slot to fill and the fallback for a name the library lacks.
// The casts hide the types, so the template argument must agree with the field's result type, as
// uint32_t does for u32.
symbol_info libmzl_symbols[] = {
    {"fix_calls", reinterpret_cast<void**>(&vlx::libmzl_table.calls), nullptr},
    {"fix_status", reinterpret_cast<void**>(&vlx::libmzl_table.status),
     reinterpret_cast<void*>(&mzl_fallback_init)},
    {"fix_u32", reinterpret_cast<void**>(&vlx::libmzl_table.u32),
     reinterpret_cast<void*>(&mzl_fallback_not_implemented<uint32_t>)},
    {"fix_float", reinterpret_cast<void**>(&vlx::libmzl_table.f),
     reinterpret_cast<void*>(&mzl_fallback_not_implemented<float>)},
    {"fix_text", reinterpret_cast<void**>(&vlx::libmzl_table.text),
     reinterpret_cast<void*>(&mzl_fallback_not_implemented<const char*>)},
    {"fix_has", reinterpret_cast<void**>(&vlx::libmzl_table.has),
     reinterpret_cast<void*>(&mzl_fallback_not_implemented_zero)},
    {"fix_compare", reinterpret_cast<void**>(&vlx::libmzl_table.compare),
     reinterpret_cast<void*>(&mzl_fallback_zero)},
    {"fix_create", &vlx::libmzl_table.creator, nullptr},
};
const uint32_t libmzl_symbol_count = sizeof libmzl_symbols / sizeof libmzl_symbols[0];

namespace {

using namespace binding_test;

TEST(VlxMgmtLibmzlBinding, TwoUsersShareOneLoadAndTheLastReleaseUnloads) {
  ASSERT_TRUE(fixtures_on_path("mzl")) << "run through CTest, which sets LD_LIBRARY_PATH";
  mzl_base_init_error_strings();
  ASSERT_FALSE(is_resident("libmzl.so"));

  vlx::libmzl_interface* first = vlx::acquire_libmzl();
  ASSERT_EQ(first, &vlx::libmzl_table);
  vlx::libmzl_interface* second = vlx::acquire_libmzl();
  ASSERT_EQ(second, first);
  EXPECT_EQ(vlx::libmzl_binding().references(), 2);

  // The fixture exports the counter and the status entry point only.
  EXPECT_EQ(first->calls(), 1);
  vlx_error e{};
  // 8 must come from the library itself, since the fallback in this row answers 18.
  EXPECT_EQ(first->status(1, &e), 8u);
  EXPECT_EQ(first->u32(nullptr, &e), 0u);
  EXPECT_EQ(e.code, 18u);
  // Cleared before the next fallback call, so its 18 cannot be left over from the previous one.
  e = vlx_error{};
  EXPECT_EQ(first->f(nullptr, &e), 0.0f);
  EXPECT_EQ(e.code, 18u);
  e = vlx_error{};
  EXPECT_EQ(first->text(nullptr, &e), nullptr);
  EXPECT_EQ(e.code, 18u);
  e = vlx_error{};
  EXPECT_FALSE(first->has(nullptr, &e));
  EXPECT_EQ(e.code, 18u);
  e = vlx_error{};
  EXPECT_EQ(first->compare(nullptr, nullptr), 0);
  EXPECT_EQ(e.code, 0u);
  EXPECT_EQ(first->creator, nullptr);

  vlx::release_libmzl(&first);
  EXPECT_EQ(first, nullptr);
  // The count went from 2 to 1, so the library stays, and its counter moves on from 1 to 2 in the
  // same load.
  EXPECT_TRUE(is_resident("libmzl.so"));
  EXPECT_EQ(second->calls(), 2);

  vlx::release_libmzl(&second);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(vlx::libmzl_binding().references(), 0);
  // Back to the not-loaded marker, not null: a null handle records a failed open and would bar the
  // next acquire.
  EXPECT_EQ(vlx::libmzl_binding().handle(), VLX_LIBRARY_NOT_LOADED);
  EXPECT_FALSE(is_resident("libmzl.so"));

  // Release without a reference: nothing changes, the pointer is nulled.
  vlx::libmzl_interface* stray = &vlx::libmzl_table;
  vlx::release_libmzl(&stray);
  EXPECT_EQ(stray, nullptr);
  EXPECT_EQ(vlx::libmzl_binding().references(), 0);

  // A third user loads and binds the library afresh.
  vlx::libmzl_interface* third = vlx::acquire_libmzl();
  ASSERT_NE(third, nullptr);
  // 1 rather than 3: the counter started over, so this is a new load.
  EXPECT_EQ(third->calls(), 1);
  vlx::release_libmzl(&third);
  EXPECT_FALSE(is_resident("libmzl.so"));
}

}  // namespace
