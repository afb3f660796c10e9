/*
 * Implements the comparison that ignores case, the 25-character date and time text, and the type
 * names. A Datetime holds microseconds: a length for an interval, or UTC since 1970 for a
 * timestamp, with the offset in minutes beside it. ascii() adds the offset to print local time and
 * set() subtracts it again. Both rest on the civil-day helpers; only the fallback clock in now()
 * asks the C library for the local zone.
 */
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "cimkit/types.h"
#include "context.h"

namespace cimple {

bool equal_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The unsigned char casts matter: tolower is undefined for negative values other than EOF, and a
  // plain char above 127 may be negative.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool String::equal_ignore_case(std::string_view other) const {
  return cimple::equal_ignore_case(s_, other);
}

namespace {

constexpr sint64 usec_per_sec = 1000000;
constexpr sint64 usec_per_day = 86400 * usec_per_sec;

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
sint64 days_from_civil(sint64 y, unsigned m, unsigned d) {
  // Years are counted from March, so that the leap day comes last; January and February belong to
  // the year before.
  y -= m <= 2;
  // Rounds down for negative years too: y = -1 gives (-1 - 399) / 400 = -1, which keeps yoe within
  // 0 to 399.
  const sint64 era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For the latter date y is 1969, era
  // 4, yoe 369 and doy 306, so doe is 135080 and 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<sint64>(doe) - 719468;
}

void civil_from_days(sint64 z, sint64& y, unsigned& m, unsigned& d) {
  z += 719468;
  const sint64 era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<sint64>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0. A doy of 306 gives mp 10, hence January, and d = 306 - 306 +
  // 1 = 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// The caller must know that t reaches pos + n; set() checks the length first. On false, out may
// hold a partly read number.
bool digits(std::string_view t, std::size_t pos, std::size_t n, sint64& out) {
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    out = out * 10 + (t[i] - '0');
  }
  return true;
}

}  // namespace

Datetime Datetime::now() {
  sint64 usec = 0;
  sint32 offset = 0;
  if (detail::broker_now(usec, offset)) return make_timestamp(usec, offset);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  usec = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  std::time_t secs = static_cast<std::time_t>(usec / usec_per_sec);
  std::tm local{};
  localtime_r(&secs, &local);
  return make_timestamp(usec, static_cast<sint32>(local.tm_gmtoff / 60));
}

Datetime Datetime::make_interval(uint64 usec) {
  Datetime d;
  d.interval_ = true;
  d.usec_ = static_cast<sint64>(usec);
  return d;
}

Datetime Datetime::make_timestamp(sint64 usec_since_epoch, sint32 offset_minutes) {
  Datetime d;
  d.interval_ = false;
  d.usec_ = usec_since_epoch;
  d.offset_ = offset_minutes;
  return d;
}

std::string Datetime::ascii() const {
  // Room for the widest text the formats below could print for any field
  // values, not only for the 25 characters of the valid ones.
  char buf[48];
  if (interval_) {
    const sint64 days = usec_ / usec_per_day;
    sint64 rest = usec_ % usec_per_day;
    const sint64 h = rest / (3600 * usec_per_sec);
    rest %= 3600 * usec_per_sec;
    const sint64 mi = rest / (60 * usec_per_sec);
    rest %= 60 * usec_per_sec;
    std::snprintf(buf, sizeof buf, "%08lld%02lld%02lld%02lld.%06lld:000",
                  static_cast<long long>(days % 100000000), static_cast<long long>(h),
                  static_cast<long long>(mi), static_cast<long long>(rest / usec_per_sec),
                  static_cast<long long>(rest % usec_per_sec));
    return buf;
  }
  const sint64 local = usec_ + static_cast<sint64>(offset_) * 60 * usec_per_sec;
  sint64 days = local / usec_per_day;
  sint64 rest = local % usec_per_day;
  // Division truncates toward zero, so a time before 1970 borrows a day: -1 microsecond becomes
  // day -1 with 86399999999 left, which prints as 23:59:59.999999.
  if (rest < 0) {
    rest += usec_per_day;
    --days;
  }
  sint64 y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  const sint64 h = rest / (3600 * usec_per_sec);
  rest %= 3600 * usec_per_sec;
  const sint64 mi = rest / (60 * usec_per_sec);
  rest %= 60 * usec_per_sec;
  const int off = offset_ < 0 ? -offset_ : offset_;
  std::snprintf(buf, sizeof buf, "%04lld%02u%02u%02lld%02lld%02lld.%06lld%c%03d",
                static_cast<long long>(y % 10000), m, d, static_cast<long long>(h),
                static_cast<long long>(mi), static_cast<long long>(rest / usec_per_sec),
                static_cast<long long>(rest % usec_per_sec), offset_ < 0 ? '-' : '+', off % 1000);
  return buf;
}

// The object is assigned only after all fields have passed, so a rejected text leaves the old
// value in place.
bool Datetime::set(std::string_view t) {
  if (t.size() != 25 || t[14] != '.') return false;
  sint64 usec;
  if (!digits(t, 15, 6, usec)) return false;
  // A colon marks an interval. The largest day field, 99999999, comes to about 8.64e18
  // microseconds, which still fits in sint64.
  if (t[21] == ':') {
    sint64 days, h, mi, s, zero;
    if (!digits(t, 0, 8, days) || !digits(t, 8, 2, h) || !digits(t, 10, 2, mi) ||
        !digits(t, 12, 2, s) || !digits(t, 22, 3, zero) || zero != 0 || h > 23 || mi > 59 ||
        s > 59)
      return false;
    *this = make_interval(static_cast<uint64>(((days * 24 + h) * 60 + mi) * 60 + s) *
                              usec_per_sec +
                          static_cast<uint64>(usec));
    return true;
  }
  if (t[21] != '+' && t[21] != '-') return false;
  sint64 y, mo, d, h, mi, s, off;
  if (!digits(t, 0, 4, y) || !digits(t, 4, 2, mo) || !digits(t, 6, 2, d) ||
      !digits(t, 8, 2, h) || !digits(t, 10, 2, mi) || !digits(t, 12, 2, s) ||
      !digits(t, 22, 3, off) || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 ||
      s > 60)
    return false;
  // Local time minus the offset is UTC: 11:30:45 with +060 is stored as 10:30:45. A second of 60
  // is accepted and rolls into the next minute.
  if (t[21] == '-') off = -off;
  const sint64 local = ((days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) *
                             24 +
                         h) * 60 + mi) * 60 + s;
  *this = make_timestamp(local * usec_per_sec + usec - off * 60 * usec_per_sec,
                         static_cast<sint32>(off));
  return true;
}

const char* type_name(Type t) {
  static const char* const names[] = {"",       "boolean", "uint8",  "sint8",  "uint16",
                                      "sint16", "uint32",  "sint32", "uint64", "sint64",
                                      "real32", "real64",  "char16", "string", "datetime"};
  // The value is used directly as an index, so the names must follow the order of Type.
  return t >= BOOLEAN && t <= DATETIME ? names[t] : "unknown";
}

}  // namespace cimple
