// The kit's value types: the CIM types as C++ types, a property (a value
// and its null flag), arrays, strings and datetimes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace cimple {

using boolean = bool;
using uint8 = std::uint8_t;
using sint8 = std::int8_t;
using uint16 = std::uint16_t;
using sint16 = std::int16_t;
using uint32 = std::uint32_t;
using sint32 = std::int32_t;
using uint64 = std::uint64_t;
using sint64 = std::int64_t;
using real32 = float;
using real64 = double;

// The CIM types, numbered as the neutral records number them.
enum Type : std::uint16_t {
  BOOLEAN = 1,
  UINT8,
  SINT8,
  UINT16,
  SINT16,
  UINT32,
  SINT32,
  UINT64,
  SINT64,
  REAL32,
  REAL64,
  CHAR16,
  STRING,
  DATETIME,
};

struct Char16 {
  std::uint16_t code = 0;
  friend bool operator==(Char16 a, Char16 b) { return a.code == b.code; }
};

class String {
 public:
  String() = default;
  String(const char* s) : s_(s ? s : "") {}
  String(std::string s) : s_(std::move(s)) {}
  String(std::string_view s) : s_(s) {}
  const char* c_str() const { return s_.c_str(); }
  std::size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  const std::string& str() const { return s_; }
  void append(std::string_view s) { s_.append(s); }
  void clear() { s_.clear(); }
  // Equality ignoring letter case, as CIM compares names.
  bool equal_ignore_case(std::string_view other) const;
  friend bool operator==(const String& a, const String& b) { return a.s_ == b.s_; }
  friend bool operator==(const String& a, const char* b) { return a.s_ == (b ? b : ""); }

 private:
  std::string s_;
};

bool equal_ignore_case(std::string_view a, std::string_view b);

// A point in time (microseconds since the epoch, UTC, with the local
// offset in minutes) or an interval (microseconds).
class Datetime {
 public:
  Datetime() = default;  // the interval 0
  // The broker's clock when the calling thread has a kit context or the
  // kit has seen a broker; the system's clock otherwise.
  static Datetime now();
  static Datetime make_interval(uint64 usec);
  static Datetime make_timestamp(sint64 usec_since_epoch, sint32 offset_minutes);
  bool is_interval() const { return interval_; }
  bool is_timestamp() const { return !interval_; }
  // Interval: its length; timestamp: microseconds since the epoch (UTC).
  uint64 usec() const { return static_cast<uint64>(usec_); }
  sint32 offset() const { return offset_; }
  // "yyyymmddHHMMSS.mmmmmmsUUU" (local time and the offset) or
  // "ddddddddHHMMSS.mmmmmm:000".
  std::string ascii() const;
  // Reads either form; false (and this unchanged) when the text is neither.
  bool set(std::string_view text);
  friend bool operator==(const Datetime& a, const Datetime& b) {
    return a.interval_ == b.interval_ && a.usec_ == b.usec_ && a.offset_ == b.offset_;
  }

 private:
  bool interval_ = true;
  sint64 usec_ = 0;
  sint32 offset_ = 0;
};

template <class T>
class Array {
 public:
  Array() = default;
  Array(std::initializer_list<T> items) : v_(items) {}
  std::size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  // A reference to the element (a proxy for booleans).
  decltype(auto) operator[](std::size_t i) { return v_[i]; }
  decltype(auto) operator[](std::size_t i) const { return v_[i]; }
  void append(const T& x) { v_.push_back(x); }
  void remove(std::size_t i) { v_.erase(v_.begin() + static_cast<std::ptrdiff_t>(i)); }
  void clear() { v_.clear(); }
  const T* data() const { return v_.data(); }
  auto begin() { return v_.begin(); }
  auto end() { return v_.end(); }
  auto begin() const { return v_.begin(); }
  auto end() const { return v_.end(); }
  friend bool operator==(const Array& a, const Array& b) { return a.v_ == b.v_; }

 private:
  std::vector<T> v_;
};

// A property: its value and whether it is null. A new property is null.
template <class T>
struct Property {
  T value{};
  bool null = true;

  void set(const T& v) {
    value = v;
    null = false;
  }
  void clear() {
    value = T{};
    null = true;
  }
  const T& get() const { return value; }
  bool is_null() const { return null; }
};

// The C++ type of each CIM type, and back.
template <Type> struct type_of;
template <> struct type_of<BOOLEAN> { using type = boolean; };
template <> struct type_of<UINT8> { using type = uint8; };
template <> struct type_of<SINT8> { using type = sint8; };
template <> struct type_of<UINT16> { using type = uint16; };
template <> struct type_of<SINT16> { using type = sint16; };
template <> struct type_of<UINT32> { using type = uint32; };
template <> struct type_of<SINT32> { using type = sint32; };
template <> struct type_of<UINT64> { using type = uint64; };
template <> struct type_of<SINT64> { using type = sint64; };
template <> struct type_of<REAL32> { using type = real32; };
template <> struct type_of<REAL64> { using type = real64; };
template <> struct type_of<CHAR16> { using type = Char16; };
template <> struct type_of<STRING> { using type = String; };
template <> struct type_of<DATETIME> { using type = Datetime; };

// Calls f with a value of std::integral_constant<Type, t> for the run-time
// type t; returns what f returns.
template <class F>
decltype(auto) visit_type(Type t, F&& f) {
  switch (t) {
    case BOOLEAN: return f(std::integral_constant<Type, BOOLEAN>{});
    case UINT8: return f(std::integral_constant<Type, UINT8>{});
    case SINT8: return f(std::integral_constant<Type, SINT8>{});
    case UINT16: return f(std::integral_constant<Type, UINT16>{});
    case SINT16: return f(std::integral_constant<Type, SINT16>{});
    case UINT32: return f(std::integral_constant<Type, UINT32>{});
    case SINT32: return f(std::integral_constant<Type, SINT32>{});
    case UINT64: return f(std::integral_constant<Type, UINT64>{});
    case SINT64: return f(std::integral_constant<Type, SINT64>{});
    case REAL32: return f(std::integral_constant<Type, REAL32>{});
    case REAL64: return f(std::integral_constant<Type, REAL64>{});
    case CHAR16: return f(std::integral_constant<Type, CHAR16>{});
    case STRING: return f(std::integral_constant<Type, STRING>{});
    case DATETIME: break;
  }
  return f(std::integral_constant<Type, DATETIME>{});
}

const char* type_name(Type t);

}  // namespace cimple
