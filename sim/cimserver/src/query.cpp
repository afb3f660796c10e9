#include "cimserver/query.h"

#include <cctype>
#include <limits>

namespace cimserver {

namespace {

constexpr std::size_t max_query_length = 4096;
constexpr int max_nesting = 32;

struct token {
  enum class kind { end, word, number, text, star, lparen, rparen, comma, relation, bad } k;
  std::string text;  // word, number, text, relation
  std::size_t at = 0;
};

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

class lexer {
 public:
  explicit lexer(std::string_view s) : s_(s) {}
  token next() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    token t{token::kind::end, {}, pos_};
    if (pos_ >= s_.size()) return t;
    const char c = s_[pos_];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      const std::size_t b = pos_;
      while (pos_ < s_.size() && word_char(s_[pos_])) ++pos_;
      t.k = token::kind::word;
      t.text = std::string(s_.substr(b, pos_ - b));
      return t;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+') {
      const std::size_t b = pos_;
      ++pos_;
      while (pos_ < s_.size() && (word_char(s_[pos_]) || s_[pos_] == '.')) ++pos_;
      t.k = token::kind::number;
      t.text = std::string(s_.substr(b, pos_ - b));
      return t;
    }
    if (c == '\'' || c == '"') {
      // Quoted text; the quote doubled stands for itself.
      ++pos_;
      std::string out;
      while (pos_ < s_.size()) {
        if (s_[pos_] == c) {
          if (pos_ + 1 < s_.size() && s_[pos_ + 1] == c) {
            out += c;
            pos_ += 2;
            continue;
          }
          ++pos_;
          t.k = token::kind::text;
          t.text = std::move(out);
          return t;
        }
        out += s_[pos_++];
      }
      t.k = token::kind::bad;
      t.text = "an unterminated string";
      return t;
    }
    ++pos_;
    switch (c) {
      case '*': t.k = token::kind::star; return t;
      case '(': t.k = token::kind::lparen; return t;
      case ')': t.k = token::kind::rparen; return t;
      case ',': t.k = token::kind::comma; return t;
      case '=': t.k = token::kind::relation; t.text = "="; return t;
      case '<':
      case '>':
        t.k = token::kind::relation;
        t.text = std::string(1, c);
        if (pos_ < s_.size() && (s_[pos_] == '=' || (c == '<' && s_[pos_] == '>')))
          t.text += s_[pos_++];
        return t;
      case '!':
        if (pos_ < s_.size() && s_[pos_] == '=') {
          ++pos_;
          t.k = token::kind::relation;
          t.text = "<>";
          return t;
        }
        break;
      default: break;
    }
    t.k = token::kind::bad;
    t.text = std::string("the character '") + c + "'";
    return t;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

bool keyword(const token& t, std::string_view k) {
  return t.k == token::kind::word && equal_ignore_case(t.text, k);
}

std::string shown(const token& t) {
  switch (t.k) {
    case token::kind::end: return "the end of the query";
    case token::kind::star: return "'*'";
    case token::kind::lparen: return "'('";
    case token::kind::rparen: return "')'";
    case token::kind::comma: return "','";
    case token::kind::bad: return t.text;
    case token::kind::text: return "the string '" + t.text + "'";
    default: return "'" + t.text + "'";
  }
}

bool reserved(const token& t) {
  for (const char* k : {"SELECT", "FROM", "WHERE", "AND", "OR", "NOT", "ISA", "LIKE", "IS", "NULL"})
    if (keyword(t, k)) return true;
  return false;
}

class parser {
 public:
  explicit parser(std::string_view text) : lex_(text) { advance(); }

  query_outcome run() {
    query_outcome out;
    query q;
    if (!keyword(cur_, "SELECT")) return fail("the query does not begin with SELECT");
    advance();
    if (cur_.k != token::kind::star)
      return fail("only SELECT * is understood, not " + shown(cur_));
    advance();
    if (!keyword(cur_, "FROM")) return fail("FROM expected at " + shown(cur_));
    advance();
    if (cur_.k != token::kind::word || reserved(cur_))
      return fail("a class name expected after FROM, not " + shown(cur_));
    q.from_class = cur_.text;
    advance();
    if (keyword(cur_, "WHERE")) {
      advance();
      q_ = &q;
      const int root = disjunction(0);
      if (root < 0) return fail(error_);
      q.root = root;
    }
    if (cur_.k != token::kind::end) return fail("not understood: " + shown(cur_));
    out.parsed = std::move(q);
    return out;
  }

 private:
  void advance() { cur_ = lex_.next(); }
  query_outcome fail(std::string why) {
    query_outcome out;
    out.error = std::move(why);
    return out;
  }
  int bad(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return -1;
  }
  int join(query::node::kind k, int l, int r) {
    query::node n;
    n.k = k;
    n.left = l;
    n.right = r;
    q_->nodes.push_back(std::move(n));
    return static_cast<int>(q_->nodes.size() - 1);
  }
  int disjunction(int depth) {
    int l = conjunction(depth);
    while (l >= 0 && keyword(cur_, "OR")) {
      advance();
      const int r = conjunction(depth);
      if (r < 0) return -1;
      l = join(query::node::kind::any_of, l, r);
    }
    return l;
  }
  int conjunction(int depth) {
    int l = primary(depth);
    while (l >= 0 && keyword(cur_, "AND")) {
      advance();
      const int r = primary(depth);
      if (r < 0) return -1;
      l = join(query::node::kind::all_of, l, r);
    }
    return l;
  }
  int primary(int depth) {
    if (cur_.k == token::kind::lparen) {
      if (depth >= max_nesting) return bad("parentheses nested too deep");
      advance();
      const int inner = disjunction(depth + 1);
      if (inner < 0) return -1;
      if (cur_.k != token::kind::rparen) return bad("')' expected at " + shown(cur_));
      advance();
      return inner;
    }
    if (cur_.k != token::kind::word || reserved(cur_))
      return bad("a property name expected at " + shown(cur_));
    query::node n;
    n.property = cur_.text;
    advance();
    if (cur_.k != token::kind::relation)
      return bad("a comparison (=, <>, <, <=, >, >=) expected after " + n.property + ", not " +
                 shown(cur_));
    const std::string& r = cur_.text;
    n.relation = r == "="    ? query::op::eq
                 : r == "<>" ? query::op::ne
                 : r == "<"  ? query::op::lt
                 : r == "<=" ? query::op::le
                 : r == ">"  ? query::op::gt
                             : query::op::ge;
    advance();
    if (cur_.k == token::kind::text) {
      n.rhs.is_string = true;
      n.rhs.text = cur_.text;
    } else if (cur_.k == token::kind::number) {
      std::string_view t = cur_.text;
      n.rhs.text = cur_.text;
      if (t.front() == '-' || t.front() == '+') {
        n.rhs.negative = t.front() == '-';
        t.remove_prefix(1);
      }
      if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos)
        return bad("not an integer: " + shown(cur_));
      std::uint64_t x = 0;
      for (char c : t) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (x > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
          return bad("an integer out of range: " + shown(cur_));
        x = x * 10 + d;
      }
      n.rhs.magnitude = x;
      if (x == 0) n.rhs.negative = false;
    } else {
      return bad("an integer or a quoted string expected after " + n.property + " " + r +
                 ", not " + shown(cur_));
    }
    advance();
    q_->nodes.push_back(std::move(n));
    return static_cast<int>(q_->nodes.size() - 1);
  }

  lexer lex_;
  token cur_{token::kind::end, {}, 0};
  query* q_ = nullptr;
  std::string error_;
};

// -1, 0, 1 as the value is below, equal to or above the literal; nullopt
// when they cannot be compared.
std::optional<int> order(const value& v, const query::literal& lit) {
  if (v.null || v.is_array) return std::nullopt;
  if (lit.is_string) {
    if (v.type != MI_STRING) return std::nullopt;
    const int c = v.text.compare(lit.text);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  bool neg = false;
  std::uint64_t mag = 0;
  switch (v.type) {
    case MI_UINT8:
    case MI_UINT16:
    case MI_UINT32:
    case MI_UINT64: mag = v.u; break;
    case MI_SINT8:
    case MI_SINT16:
    case MI_SINT32:
    case MI_SINT64:
      neg = v.s < 0;
      mag = neg ? 0 - static_cast<std::uint64_t>(v.s) : static_cast<std::uint64_t>(v.s);
      break;
    default: return std::nullopt;
  }
  if (neg != lit.negative) return neg ? -1 : 1;
  if (mag == lit.magnitude) return 0;
  const bool below = neg ? mag > lit.magnitude : mag < lit.magnitude;
  return below ? -1 : 1;
}

bool holds(const query& q, int at, const instance& i) {
  const query::node& n = q.nodes[static_cast<std::size_t>(at)];
  switch (n.k) {
    case query::node::kind::all_of: return holds(q, n.left, i) && holds(q, n.right, i);
    case query::node::kind::any_of: return holds(q, n.left, i) || holds(q, n.right, i);
    case query::node::kind::compare: break;
  }
  const value* v = nullptr;
  for (const auto& [name, x] : i.properties)
    if (equal_ignore_case(name, n.property)) v = &x;
  if (!v) return false;
  const auto o = order(*v, n.rhs);
  if (!o) return false;
  switch (n.relation) {
    case query::op::eq: return *o == 0;
    case query::op::ne: return *o != 0;
    case query::op::lt: return *o < 0;
    case query::op::le: return *o <= 0;
    case query::op::gt: return *o > 0;
    case query::op::ge: return *o >= 0;
  }
  return false;
}

}  // namespace

std::vector<std::string> query::properties() const {
  std::vector<std::string> out;
  for (const auto& n : nodes) {
    if (n.k != node::kind::compare) continue;
    bool seen = false;
    for (const auto& p : out) seen = seen || equal_ignore_case(p, n.property);
    if (!seen) out.push_back(n.property);
  }
  return out;
}

query_outcome parse_query(std::string_view language, std::string_view text) {
  if (!equal_ignore_case(language, "WQL") && !equal_ignore_case(language, "DMTF:CQL")) {
    query_outcome out;
    out.error = "the query language '" + std::string(language) +
                "' is not understood (WQL or DMTF:CQL)";
    return out;
  }
  if (text.size() > max_query_length) {
    query_outcome out;
    out.error = "the query is longer than " + std::to_string(max_query_length) + " characters";
    return out;
  }
  return parser(text).run();
}

bool query_matches(const query& q, const instance& i) {
  return q.root < 0 || holds(q, q.root, i);
}

}  // namespace cimserver
