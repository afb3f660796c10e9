// The forwarder tests' harness: distinct argument values per parameter
// position, a fixed answer per result type, and the raw bits of any value,
// so that one generated case per forwarder can say what it passed and got;
// and the check of one such case over a recording back end.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <type_traits>
#include <vector>

#include "vlx_mgmt/common/vlx_error.h"
#include "vlx_mgmt_mzl/generated/mzl_interface.h"

namespace fwd_test {

template <typename T>
uint64_t bits(T v) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    uint32_t u = 0;
    float f = static_cast<float>(v);
    memcpy(&u, &f, sizeof u);
    return u;
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    return static_cast<uint64_t>(v);
  }
}

// Which values arg() and answer() give: distinct per position and every
// byte set (the default), or each type's edge: null pointers, all bits of
// an unsigned value (65535 for 16 bits), a 64-bit value above 2^32, -1 for
// signed values, a NaN with a payload for floating-point ones. Set only
// while no other thread calls.
enum class value_set { distinct, edges };
inline value_set g_values = value_set::distinct;

template <typename T>
T edge() {
  if constexpr (std::is_pointer_v<T>) {
    return nullptr;
  } else if constexpr (std::is_same_v<T, float>) {
    const uint32_t nan = 0x7fc0beefu;
    float f;
    memcpy(&f, &nan, sizeof f);
    return f;
  } else if constexpr (std::is_same_v<T, double>) {
    const uint64_t nan = 0x7ff80000deadbeefull;
    double d;
    memcpy(&d, &nan, sizeof d);
    return d;
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<T>(-1);
  } else if constexpr (sizeof(T) == 8) {
    return static_cast<T>(0x100000003ull);
  } else {
    return static_cast<T>(~T{});
  }
}

// Enumerations keep the distinct values: an edge may be none of theirs.
template <typename T>
constexpr bool has_edge = !std::is_enum_v<T>;

// The argument at position i: never dereferenced, only passed on.
template <typename T>
T arg(int i) {
  if constexpr (has_edge<T>) {
    if (g_values == value_set::edges) return edge<T>();
  }
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(uintptr_t{0x7f0000100000} + 0x1000 * static_cast<uintptr_t>(i));
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(2.5 + i);
  } else if constexpr (sizeof(T) == 8) {
    return static_cast<T>(0x1122334455667700ull + static_cast<uint64_t>(i));
  } else {
    return static_cast<T>(0xc1 + i);  // every bit of an 8-bit value counts
  }
}

// What the recording back end answers: values whose every byte is set, so
// that a forwarder that narrowed or widened a result shows it.
inline const char kRecordedText[] = "recorded";
template <typename T>
T answer() {
  if constexpr (has_edge<T>) {
    if (g_values == value_set::edges) return edge<T>();
  }
  if constexpr (std::is_same_v<T, const char*>) {
    return kRecordedText;
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(1.25);
  } else if constexpr (std::is_same_v<T, int>) {
    return -7;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return -0x123456789;
  } else if constexpr (sizeof(T) == 8) {
    return static_cast<T>(0xa5a5a5a55a5a5a5aull);
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(0xa5a55a5au);
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(0xa55a);
  } else {
    return static_cast<T>(0xa5);
  }
}

struct forwarder_case {
  const char* name;
  const char* kind;          // the forwarder kind
  const char* default_class;  // the answer of vlx::mzl_defaults
  uint64_t (*call)(vlx_error_t* err);
  std::vector<uint64_t> (*passed)(vlx_error_t* err);
  uint64_t answer;              // as the caller gets it, with the distinct values
  uint64_t (*answer_now)();     // the same for the value set in force now
};

struct call_record {
  std::string name;
  std::vector<uint64_t> args;
  int calls = 0;
};

// A back end that records each call and answers answer<T>().
class recording_backend : public vlx::mzl_interface {
 public:
  explicit recording_backend(call_record* log) : log_(log) {}
#include "vlx_mgmt_mzl/generated/mzl_recording_backend.inc"

 private:
  void record(const char* name, std::vector<uint64_t> args) {
    log_->name = name;
    log_->args = std::move(args);
    ++log_->calls;
  }
  call_record* log_;
};

inline constexpr char kNotImplemented[] = "This capability is not currently implemented.";

// A record that holds error 9, to see whether a call touched it.
inline vlx_error untouched() {
  vlx_error e{};
  set_error(9, &e);
  return e;
}

// The case called once with an untouched record over the back end that
// records into `log`: called once, by its name, with what the case passed,
// and its answer returned. Gives the record as the call left it.
inline vlx_error expect_passed_through(const forwarder_case& c, call_record* log) {
  *log = call_record{};
  vlx_error rec = untouched();
  EXPECT_EQ(c.call(&rec), c.answer);
  EXPECT_EQ(log->calls, 1);
  EXPECT_EQ(log->name, c.name);
  EXPECT_EQ(log->args, c.passed(&rec));
  return rec;
}

}  // namespace fwd_test
