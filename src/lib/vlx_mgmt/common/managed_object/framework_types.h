// The types of the framework's first part that handles, managers and
// records build on: managed-object and product types, attribute bit sets
// and the comparison rule of records.
//
// TEMPORARY: until the first part lands, a minimal form of each is written
// here; the header then only includes the real ones.
#pragma once

#include <cstdint>
#include <string>

#include <boost/dynamic_bitset.hpp>
#include <boost/shared_ptr.hpp>

namespace vlx {

using const_string_ptr_t = boost::shared_ptr<const std::string>;

class managed_object_type {
 public:
  enum enumeration : std::uint32_t {
    NONE = 0,
    HOST = 1,
    NBM = 2,
    COMMAND = 5,
    ADAPTER = 6,
    AGENT_PUSH_INFO = 12,
    VSU = 13,
    BUG_REPORT = 16,
    DISK = 24,
    POOL = 27,
    CLUSTER = 32,
  };
  static std::string to_string(enumeration v);
};

class sdk_product_type {
 public:
  // The values are single bits, so several products can be joined in one mask, which is the form
  // to_string takes.
  enum enumeration : std::uint32_t { MZL = 1, MZL_PELK = 4, HLV = 8, MGMT = 16, MZL_OS = 32 };
  static std::string to_string(std::uint64_t mask);
};

class attribute_bitset {
 public:
  // Marks the end of a scan. Keys are 16 bits wide, so no attribute can have this value.
  static constexpr std::uint32_t npos = 0xFFFFFFFFu;
  // The size is fixed here: keys 0 to 2110 can be stored. Setting or unsetting a higher key does
  // nothing, and asking for one answers false.
  attribute_bitset() : bits_(2111) {}
  void set_attribute(unsigned short k) {
    if (k < bits_.size()) bits_.set(k);
  }
  void unset_attribute(unsigned short k) {
    if (k < bits_.size()) bits_.reset(k);
  }
  bool has_attribute(unsigned short k) const { return k < bits_.size() && bits_.test(k); }
  void clear() { bits_.reset(); }
  bool any() const { return bits_.any(); }
  int count() const { return static_cast<int>(bits_.count()); }
  std::uint32_t get_first() const {
    auto p = bits_.find_first();
    return p == bits_.npos ? npos : static_cast<std::uint32_t>(p);
  }
  // Searches strictly after k, so a scan starts with get_first and passes each result back in
  // until npos comes out.
  std::uint32_t get_next(unsigned short k) const {
    auto p = bits_.find_next(k);
    return p == bits_.npos ? npos : static_cast<std::uint32_t>(p);
  }
  // Both operands must have the same number of bits, which the constructor's fixed size provides.
  void bitwise_or(const attribute_bitset& o) { bits_ |= o.bits_; }
  void bitwise_minus(const attribute_bitset& o) { bits_ -= o.bits_; }

 private:
  boost::dynamic_bitset<unsigned long> bits_;
};

// Sorts one attribute into the two sets: present only here means removed; present only there, or
// on both sides with different values, means changed. Equal or doubly absent attributes add
// nothing. Bits are only added, so one pair of sets can collect the results of many calls.
inline void compare_helper(bool here, bool there, bool equal, attribute_bitset& changed,
                           attribute_bitset& removed, int key) {
  auto k = static_cast<unsigned short>(key);
  if (here && !there) {
    removed.set_attribute(k);
  } else if (there && (!here || !equal)) {
    changed.set_attribute(k);
  }
}

inline std::string managed_object_type::to_string(enumeration v) {
  switch (v) {
    case NONE: return "NONE";
    case HOST: return "HOST";
    case NBM: return "NBM";
    case COMMAND: return "COMMAND";
    case ADAPTER: return "ADAPTER";
    case AGENT_PUSH_INFO: return "AGENT_PUSH_INFO";
    case VSU: return "VSU";
    case BUG_REPORT: return "BUG_REPORT";
    case DISK: return "DISK";
    case POOL: return "POOL";
    case CLUSTER: return "CLUSTER";
  }
  return "?unknown";
}

// Names are joined in table order: mask 5 gives "MZL, MZL_PELK". Bits without a row are skipped,
// and mask 0 gives an empty text.
inline std::string sdk_product_type::to_string(std::uint64_t mask) {
  static const std::pair<std::uint64_t, const char*> rows[] = {
      {1, "MZL"}, {4, "MZL_PELK"}, {8, "HLV"}, {16, "MGMT"}, {32, "MZL_OS"}};
  std::string out;
  for (const auto& r : rows) {
    if (mask & r.first) {
      if (!out.empty()) out += ", ";
      out += r.second;
    }
  }
  return out;
}

}  // namespace vlx
