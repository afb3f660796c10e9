// The registry's twenty slots: a key keeps its slot when registered again,
// and a twenty-first distinct key is dropped. Its own process, since slots
// are never emptied.
#include <array>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "vlx_mgmt/common/vlx_error.h"

namespace {

// Lookup i knows only the code 1000 + i.
template <int I>
const char* numbered_lookup(uint64_t code) {
  static const std::string text = "table " + std::to_string(I);
  return code == 1000u + I ? text.c_str() : nullptr;
}

template <int... I>
constexpr auto make_lookups(std::integer_sequence<int, I...>) {
  return std::array<vlx_error_message_fn, sizeof...(I)>{&numbered_lookup<I>...};
}

const char* replacement_for_key_1(uint64_t code) {
  return code == 1001 || code == 1030 ? "replaced" : nullptr;
}

TEST(VlxMgmtErrorRegistry, TwentySlotsReplacementAndTheDroppedKey) {
  constexpr auto lookups = make_lookups(std::make_integer_sequence<int, 22>{});
  for (int i = 0; i < 20; ++i) register_error_messages(100 + i, lookups[i]);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(get_error_message(1000 + i), "table " + std::to_string(i)) << i;
  }

  // All slots hold other keys: the twenty-first is dropped silently.
  register_error_messages(120, lookups[20]);
  EXPECT_STREQ(get_error_message(1020), "Unrecognized internal error.");

  // A key already present still lands in its own slot.
  register_error_messages(101, replacement_for_key_1);
  EXPECT_STREQ(get_error_message(1001), "replaced");
  EXPECT_STREQ(get_error_message(1030), "replaced");
  EXPECT_STREQ(get_error_message(1002), "table 2");

  // Dropped again, whatever the lookup.
  register_error_messages(121, lookups[21]);
  EXPECT_STREQ(get_error_message(1021), "Unrecognized internal error.");

  vlx_error e;
  EXPECT_EQ(set_error(1019, &e), 1019u);
  EXPECT_STREQ(e.message, "table 19");
}

}  // namespace
