// The queries of indication filters: SELECT * FROM <class> with an
// optional WHERE of comparisons of the indication's properties with integer
// or string literals (=, <>, <, <=, >, >=), joined by AND and OR, grouped
// by parentheses. The same form is read for the languages "WQL" and
// "DMTF:CQL".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cimserver/values.h"

namespace cimserver {

struct query {
  enum class op { eq, ne, lt, le, gt, ge };
  struct literal {
    bool is_string = false;
    std::string text;
    // An integer: its magnitude and sign.
    std::uint64_t magnitude = 0;
    bool negative = false;
  };
  struct node {
    enum class kind { compare, all_of, any_of } k = kind::compare;
    std::string property;  // compare
    op relation = op::eq;
    literal rhs;
    int left = -1, right = -1;  // all_of, any_of: indexes into nodes
  };
  std::string from_class;
  std::vector<node> nodes;
  int root = -1;  // -1: no WHERE, every indication of the class
  // The properties the WHERE names, each once, as written.
  std::vector<std::string> properties() const;
};

struct query_outcome {
  std::optional<query> parsed;
  // What was not understood, when nothing was parsed.
  std::string error;
};

// Languages other than "WQL" and "DMTF:CQL" (letter case ignored) are
// refused, as is any text beyond the form above.
query_outcome parse_query(std::string_view language, std::string_view text);

// Whether the instance satisfies the WHERE (its class is not looked at). A
// comparison with a null, an array, or a value of the other kind (a number
// against a string) is false.
bool query_matches(const query& q, const instance& i);

}  // namespace cimserver
