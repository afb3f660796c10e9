// The exported forwarders, one case per forwarder: unbound, bound to a back
// end that records every call, and bound to the defaults.
#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "forwarder_harness.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt_mzl/binding/mzl_binding.h"
#include "vlx_mgmt_mzl/generated/mzl_defaults.h"
#include "vlx_mgmt_mzl/generated/mzl_forwarders.h"

namespace {

using fwd_test::forwarder_case;
using fwd_test::kNotImplemented;
using fwd_test::untouched;

const std::vector<forwarder_case>& cases() {
  static const std::vector<forwarder_case> all = {
#include "vlx_mgmt_mzl/generated/mzl_forwarder_cases.inc"
  };
  return all;
}

bool answers_quietly(const forwarder_case& c) {
  return std::string(c.kind) == "compare" || std::string(c.kind) == "poll";
}

fwd_test::call_record* g_log = nullptr;
int g_made = 0;
vlx::mzl_interface* make_recording() {
  ++g_made;
  return new fwd_test::recording_backend(g_log);
}
vlx::mzl_interface* make_defaults() {
  ++g_made;
  return new vlx::mzl_defaults();
}
vlx::mzl_interface* make_none() {
  ++g_made;
  return nullptr;
}

// Binds a back end of the test's choosing through the factory hook and
// unbinds it again at the end.
class Forwarders : public ::testing::Test {
 protected:
  void SetUp() override {
    mzl_base_init_error_strings();
    mzl_fini();
    g_log = &log_;
    g_made = 0;
    before_ = vlx::set_mzl_backend_factories({&make_none, &make_none});
  }
  void TearDown() override {
    mzl_fini();
    vlx::set_mzl_backend_factories(before_);
  }
  fwd_test::call_record log_;
  vlx::mzl_backend_factories before_{};
};

TEST_F(Forwarders, TheTableHasEveryForwarderButInitAndFini) {
  EXPECT_EQ(cases().size(), 881u);
}

TEST_F(Forwarders, UnboundEachAnswersItsNeutralValue) {
  ASSERT_EQ(vlx::mzl_bound_backend(), nullptr);
  for (const forwarder_case& c : cases()) {
    SCOPED_TRACE(c.name);
    const uint64_t neutral = std::string(c.kind) == "status" ? 18u : 0u;  // else 0.0, false, null
    vlx_error e = untouched();
    EXPECT_EQ(c.call(&e), neutral);
    if (answers_quietly(c)) {
      EXPECT_EQ(e.code, 9u);
    } else {
      EXPECT_EQ(e.code, 18u);
      EXPECT_EQ(e.domain, 0u);
      EXPECT_STREQ(e.message, kNotImplemented);
    }
    EXPECT_EQ(c.call(nullptr), neutral);  // a null record is fine
  }
}

TEST_F(Forwarders, UnboundDestroyLeavesTheHandleAndFiniIsHarmless) {
  int object = 0;
  void* handle = &object;
  vlx_error e{};
  EXPECT_EQ(mzl_destroy(&handle, &e), 18u);
  EXPECT_EQ(handle, &object);
  EXPECT_EQ(e.code, 18u);
  mzl_fini();
  mzl_fini();
  EXPECT_EQ(vlx::mzl_bound_backend(), nullptr);
}

TEST_F(Forwarders, WithNoBackEndInitGives21AndStaysUnbound) {
  vlx_error e{};
  EXPECT_EQ(mzl_init(0, &e), 21u);
  EXPECT_STREQ(e.message, "A shared library was unavailable or could not be loaded.");
  EXPECT_EQ(g_made, 2);  // both factories asked
  EXPECT_EQ(vlx::mzl_bound_backend(), nullptr);
  e = vlx_error{};
  EXPECT_EQ(mzl_device_path(nullptr, &e), nullptr);
  EXPECT_EQ(e.code, 18u);
}

TEST_F(Forwarders, BoundEachPassesItsArgumentsAndReturnsTheBackEndsResult) {
  vlx::set_mzl_backend_factories({&make_recording, &make_none});
  vlx_error e{};
  const uintptr_t access = ~uintptr_t{0} - 0x1234;  // all pointer bits travel
  EXPECT_EQ(mzl_init(access, &e), fwd_test::answer<vlx_error_code_t>());
  EXPECT_EQ(log_.name, "mzl_init");
  EXPECT_EQ(log_.args, (std::vector<uint64_t>{access, fwd_test::bits(&e)}));
  EXPECT_EQ(g_made, 1);  // the second factory is not asked
  for (const forwarder_case& c : cases()) {
    SCOPED_TRACE(c.name);
    const vlx_error rec = fwd_test::expect_passed_through(c, &log_);
    EXPECT_EQ(rec.code, 9u);  // the forwarder writes no record of its own
  }
  mzl_fini();
  EXPECT_EQ(log_.name, "mzl_fini");
  EXPECT_EQ(vlx::mzl_bound_backend(), nullptr);
}

// The exported widths follow the export table, the back ends keep the
// library's: an enumeration held in 64 bits goes out as its low 32 bits, a
// 32-bit erase-block size goes out widened.
static_assert(std::is_same_v<decltype(mzl_board_kind(nullptr, nullptr)), uint32_t>);
static_assert(std::is_same_v<decltype(std::declval<vlx::mzl_interface&>().mzl_board_kind(
                                 nullptr, nullptr)),
                             uint64_t>);
static_assert(std::is_same_v<decltype(mzl_geom_block_max_bytes(nullptr, nullptr)), uint64_t>);
static_assert(std::is_same_v<decltype(std::declval<vlx::mzl_interface&>()
                                          .mzl_geom_block_max_bytes(nullptr, nullptr)),
                             uint32_t>);

TEST_F(Forwarders, ResultsTakeTheExportedWidthValuePreservingly) {
  int kinds_u64 = 0, kinds_u32 = 0;
  for (const forwarder_case& c : cases()) {
    kinds_u64 += std::string(c.kind) == "u64";
    kinds_u32 += std::string(c.kind) == "u32";
  }
  EXPECT_EQ(kinds_u64, 59);
  EXPECT_EQ(kinds_u32, 193);

  struct width_case {
    const char* name;
    uint64_t (*call)(vlx_error_t* err);
    uint64_t bound;  // what the recording back end's answer arrives as
  };
  const width_case rows[] = {
      {"mzl_board_kind", [](vlx_error_t* e) -> uint64_t { return mzl_board_kind(nullptr, e); },
       0x5a5a5a5aull},  // 0xa5a5a5a55a5a5a5a: the low 32 bits
      {"mzl_vsu_state", [](vlx_error_t* e) -> uint64_t { return mzl_vsu_state(nullptr, e); },
       0x5a5a5a5aull},
      {"mzl_geom_block_max_bytes",
       [](vlx_error_t* e) -> uint64_t { return mzl_geom_block_max_bytes(nullptr, e); },
       0xa5a55a5aull},  // widened, no sign carried into the high half
      {"mzl_geom_block_max_bytes_raw",
       [](vlx_error_t* e) -> uint64_t { return mzl_geom_block_max_bytes_raw(nullptr, e); },
       0xa5a55a5aull},
      {"mzl_current_errors",
       [](vlx_error_t* e) -> uint64_t { return mzl_current_errors(nullptr, e); },
       0xa5a5a5a55a5a5a5aull},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    vlx_error e = untouched();
    EXPECT_EQ(r.call(&e), 0u);  // unbound: 0 in every bit, error 18
    EXPECT_EQ(e.code, 18u);
    EXPECT_STREQ(e.message, kNotImplemented);
  }
  vlx::set_mzl_backend_factories({&make_recording, &make_none});
  vlx_error e{};
  mzl_init(0, &e);
  ASSERT_NE(vlx::mzl_bound_backend(), nullptr);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    log_ = fwd_test::call_record{};
    vlx_error rec = untouched();
    EXPECT_EQ(r.call(&rec), r.bound);
    EXPECT_EQ(log_.name, r.name);
    EXPECT_EQ(rec.code, 9u);
  }
}

TEST_F(Forwarders, ASecondInitFinalisesAndDeletesTheEarlierBackEnd) {
  vlx::set_mzl_backend_factories({&make_recording, &make_none});
  vlx_error e{};
  mzl_init(1, &e);
  vlx::mzl_interface* first = vlx::mzl_bound_backend();
  log_ = fwd_test::call_record{};
  mzl_init(2, &e);
  ASSERT_EQ(log_.calls, 2);  // mzl_fini of the first, then mzl_init of the second
  EXPECT_EQ(log_.name, "mzl_init");
  EXPECT_EQ(g_made, 2);
  EXPECT_NE(vlx::mzl_bound_backend(), nullptr);
  (void)first;  // deleted: LeakSanitizer would report it otherwise
}

// mzl_defaults as the second back end: its mzl_init answers 18 and it stays
// bound, then every forwarder reaches its default.
TEST_F(Forwarders, DefaultsAnswerEachEntryPoint) {
  vlx::set_mzl_backend_factories({&make_none, &make_defaults});
  vlx_error e{};
  EXPECT_EQ(mzl_init(0, &e), 18u);
  EXPECT_STREQ(e.message, kNotImplemented);
  ASSERT_NE(vlx::mzl_bound_backend(), nullptr);
  for (const forwarder_case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string d = c.default_class;
    vlx_error rec = untouched();
    const uint64_t r = c.call(&rec);
    if (d == "one") {
      EXPECT_EQ(r, 1u);
      EXPECT_EQ(rec.code, 9u);
    } else if (d == "quiet_zero") {
      EXPECT_EQ(r, 0u);
      EXPECT_EQ(rec.code, 9u);
    } else {
      EXPECT_EQ(r, d == "status" ? 18u : 0u);
      EXPECT_EQ(rec.code, 18u);
      EXPECT_STREQ(rec.message, kNotImplemented);
    }
    EXPECT_EQ(c.call(nullptr), r);
  }
}

TEST_F(Forwarders, DefaultCursorsLeaveTheCursorAndDestroyTheHandle) {
  vlx::mzl_defaults d;
  int object = 0;
  void* cursor = &object;
  vlx_error e = untouched();
  EXPECT_EQ(d.mzl_nbm_iterate(&cursor, 1, &e), 0);
  EXPECT_EQ(cursor, &object);
  EXPECT_EQ(e.code, 9u);
  EXPECT_EQ(d.mzl_destroy(&cursor, &e), 18u);
  EXPECT_EQ(cursor, &object);
  d.mzl_fini();
}

class throwing_backend : public vlx::mzl_defaults {
 public:
  const char* mzl_device_path(void*, vlx_error_t*) override { throw std::runtime_error("x"); }
  vlx_error_code_t mzl_init(uintptr_t, vlx_error_t*) override { return 0; }
};
vlx::mzl_interface* make_throwing() { return new throwing_backend(); }

TEST_F(Forwarders, AnExceptionOfABackEndDoesNotLeaveTheCInterface) {
  vlx::set_mzl_backend_factories({&make_throwing, &make_none});
  vlx_error e{};
  ASSERT_EQ(mzl_init(0, &e), 0u);
  EXPECT_EQ(mzl_device_path(nullptr, &e), nullptr);
  EXPECT_EQ(e.code, 18u);
}

}  // namespace
