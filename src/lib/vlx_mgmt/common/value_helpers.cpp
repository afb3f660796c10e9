#include "vlx_mgmt/common/value_helpers.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cstring>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace vlx {

std::string vlx_uuid::random_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37] = {};
  uuid_unparse(id, text);
  return std::string(text);
}

bool global_data::short_term_updates_active_ = false;

void global_data::set_short_term_updates_active(bool active) {
  short_term_updates_active_ = active;
}

bool global_data::get_short_term_updates_active() { return short_term_updates_active_; }

namespace string_helpers {

namespace {
constexpr const char* kWhitespace = " \r\t\n\f";

template <typename Container>
std::string join_csv(const Container& items) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    out += item;
    first = false;
  }
  return out;
}
}  // namespace

std::string strip_pre_post_whitespace(const std::string& s) {
  std::string::size_type first = s.find_first_not_of(kWhitespace);
  // Only whitespace (or nothing): nothing is left.
  if (first == std::string::npos) return std::string();
  std::string::size_type last = s.find_last_not_of(kWhitespace);
  return s.substr(first, last - first + 1);
}

bool ends_with(const std::string& s, const std::string& suffix) {
  if (suffix.size() > s.size()) return false;
  return s.rfind(suffix) == s.size() - suffix.size();
}

void csv_to_list(const std::string& csv, std::list<std::string>& out) {
  std::vector<std::string> fields;
  tokenizer::tokenize(csv, fields, ",");
  out.insert(out.begin(), fields.begin(), fields.end());
}

void csv_to_set(const std::string& csv, std::set<std::string>& out) {
  std::vector<std::string> fields;
  tokenizer::tokenize(csv, fields, ",");
  out.insert(fields.begin(), fields.end());
}

std::string list_to_csv(const std::list<std::string>& in) { return join_csv(in); }

std::string vector_to_csv(const std::vector<boost::shared_ptr<std::string>>& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i) out += ',';
    out += *in[i];
  }
  return out;
}

std::string set_to_csv(const std::set<std::string>& in) { return join_csv(in); }

}  // namespace string_helpers

namespace tokenizer {

void tokenize(const std::string& text, std::vector<std::string>& out,
              const std::string& delimiters) {
  std::string::size_type pos = 0;
  for (;;) {
    pos = text.find_first_not_of(delimiters, pos);
    if (pos == std::string::npos) return;
    std::string::size_type end = text.find_first_of(delimiters, pos);
    if (end == std::string::npos) {
      out.push_back(text.substr(pos));
      return;
    }
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
}

void untokenize(const std::vector<std::string>& in, std::string& out,
                const std::string& separator) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i) out += separator;
    // Each element ends at its first zero character.
    out += in[i].c_str();
  }
}

}  // namespace tokenizer

namespace {

bool str_less(const std::string& a, const std::string& b) {
  std::size_t n = std::min(a.size(), b.size());
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0;
  return a.size() < b.size();
}

}  // namespace

bool const_str_ptr_less_than::operator()(const boost::shared_ptr<const std::string>& a,
                                         const boost::shared_ptr<const std::string>& b) const {
  if (!a || !b) return false;
  return str_less(*a, *b);
}

bool str_ptr_less_than::operator()(const boost::shared_ptr<std::string>& a,
                                   const boost::shared_ptr<std::string>& b) const {
  if (!a || !b) return false;
  return str_less(*a, *b);
}

namespace detail {

boost::posix_time::ptime system_utc_clock() {
  return boost::posix_time::microsec_clock::universal_time();
}

utc_clock_fn timestamp_clock = &system_utc_clock;

}  // namespace detail

timestamp_helper::timestamp_helper()
    : latest_timestamp_(boost::posix_time::not_a_date_time),
      previous_timestamp_(boost::posix_time::not_a_date_time) {}

int64_t timestamp_helper::get_latest_timestamp() {
  previous_timestamp_ = latest_timestamp_;
  latest_timestamp_ = detail::timestamp_clock();
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  // Whole seconds since the epoch, the fraction dropped.
  return (latest_timestamp_ - epoch).total_microseconds() / 1000000;
}

bool timestamp_helper::is_timestamp_elapsed_since_last_update() const {
  if (latest_timestamp_.is_special() || previous_timestamp_.is_special()) return false;
  return static_cast<double>(elapsed_milliseconds()) > 400.0;
}

int64_t timestamp_helper::elapsed_milliseconds() const {
  if (latest_timestamp_.is_special() || previous_timestamp_.is_special()) return 0;
  int64_t micros = (latest_timestamp_ - previous_timestamp_).total_microseconds();
  return micros / 1000;  // truncates toward zero
}

}  // namespace vlx
