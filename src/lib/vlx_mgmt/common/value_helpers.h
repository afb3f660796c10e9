// Small value helpers shared by the whole management provider: random UUID
// text, the short-term update flag, string and CSV helpers, a tokenizer,
// orderings for shared strings, and a pair of timestamps for rate
// computations.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>

namespace vlx {

class vlx_uuid {
 public:
  virtual ~vlx_uuid() = default;
  // Text form of a new random UUID: 36 characters, 8-4-4-4-12 hexadecimal
  // digits joined by hyphens.
  static std::string random_uuid();
};

class global_data {
 public:
  static void set_short_term_updates_active(bool active);
  static bool get_short_term_updates_active();

 private:
  static bool short_term_updates_active_;
};

namespace string_helpers {

// Without leading and trailing space, CR, tab, LF and FF.
std::string strip_pre_post_whitespace(const std::string& s);
bool ends_with(const std::string& s, const std::string& suffix);
// Splits at commas (empty fields vanish, nothing is trimmed) and puts the
// fields, in order, in front of what the list already holds.
void csv_to_list(const std::string& csv, std::list<std::string>& out);
// Splits at commas and inserts the fields into the set.
void csv_to_set(const std::string& csv, std::set<std::string>& out);
std::string list_to_csv(const std::list<std::string>& in);
// Every element must point to a string.
std::string vector_to_csv(const std::vector<boost::shared_ptr<std::string>>& in);
std::string set_to_csv(const std::set<std::string>& in);

}  // namespace string_helpers

namespace tokenizer {

// Appends every maximal run of characters not in delimiters to out (which
// is not cleared first).
void tokenize(const std::string& text, std::vector<std::string>& out,
              const std::string& delimiters);
// Joins the elements (each up to its first zero character) with separator
// between them into out, which is emptied first.
void untokenize(const std::vector<std::string>& in, std::string& out,
                const std::string& separator);

}  // namespace tokenizer

// Orderings of shared strings for ordered containers. An empty pointer is
// never less than anything (and so equal to every key): such containers
// must not hold empty pointers.
struct const_str_ptr_less_than {
  bool operator()(const boost::shared_ptr<const std::string>& a,
                  const boost::shared_ptr<const std::string>& b) const;
};

struct str_ptr_less_than {
  bool operator()(const boost::shared_ptr<std::string>& a,
                  const boost::shared_ptr<std::string>& b) const;
};

// The last two readings of the wall clock, to tell whether enough time has
// passed between two samples for a rate to be meaningful.
class timestamp_helper {
 public:
  timestamp_helper();

  // Rolls the latest reading into the previous one, reads the clock (UTC,
  // microseconds) and returns the new reading in whole seconds since 1970.
  int64_t get_latest_timestamp();
  // True when both readings are set and more than 400 whole milliseconds
  // lie between them.
  bool is_timestamp_elapsed_since_last_update() const;
  // Whole milliseconds from the previous to the latest reading (truncated
  // toward zero); 0 while either is unset.
  int64_t elapsed_milliseconds() const;

 private:
  boost::posix_time::ptime latest_timestamp_;
  boost::posix_time::ptime previous_timestamp_;
};

namespace detail {
// Where timestamp_helper reads the time: the system's time of day in UTC
// with microseconds. Replaceable so that tests control the clock.
using utc_clock_fn = boost::posix_time::ptime (*)();
boost::posix_time::ptime system_utc_clock();
extern utc_clock_fn timestamp_clock;
}  // namespace detail

}  // namespace vlx
