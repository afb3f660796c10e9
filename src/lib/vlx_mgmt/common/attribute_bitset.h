// A set of attribute keys: one bit for each key 0 to 2110, the same size in
// every set of the process. Used for a record's presence bits, the changed
// and removed keys of a comparison, the attributes of one type and the
// critical attributes.
#pragma once

#include <cstdint>

#include <boost/dynamic_bitset.hpp>
#include <boost/shared_ptr.hpp>

namespace vlx {

class attribute_type;

class attribute_bitset {
 public:
  static constexpr uint32_t size = 2111;
  static constexpr uint32_t npos = 4294967295u;

  attribute_bitset();
  attribute_bitset(const attribute_bitset& other) = default;
  explicit attribute_bitset(const boost::shared_ptr<attribute_bitset>& other);
  attribute_bitset& operator=(const attribute_bitset& other) = default;

  // Keys of 2111 and above have no bit: the setters ignore them and
  // has_attribute answers false.
  void set_attribute(unsigned short key);
  void set_attribute(const attribute_type* attr);
  void unset_attribute(unsigned short key);
  void unset_attribute(const attribute_type* attr);
  bool has_attribute(unsigned short key) const;
  bool has_attribute(const attribute_type* attr) const;

  // Every bit, key 0 and unused keys included.
  void set_all_attributes();
  void clear();
  int count() const;
  bool any() const;

  // Ascending walks; npos past the last set key.
  uint32_t get_first() const;
  uint32_t get_next(unsigned short key) const;
  // The attribute of the lowest set key (above the given attribute's key)
  // that a registered schema knows; keys no schema knows are passed over.
  // Null at the end.
  const attribute_type* get_first_attribute() const;
  const attribute_type* get_next_attribute(const attribute_type* attr) const;

  void bitwise_and(const attribute_bitset& other);
  void bitwise_and(const boost::shared_ptr<attribute_bitset>& other);
  void bitwise_or(const attribute_bitset& other);
  void bitwise_or(const boost::shared_ptr<attribute_bitset>& other);
  void bitwise_xor(const attribute_bitset& other);
  void bitwise_xor(const boost::shared_ptr<attribute_bitset>& other);
  void bitwise_minus(const attribute_bitset& other);
  void bitwise_minus(const boost::shared_ptr<attribute_bitset>& other);

  // New sets; both operands stay as they are.
  boost::shared_ptr<attribute_bitset> merge(const boost::shared_ptr<attribute_bitset>& other) const;
  boost::shared_ptr<attribute_bitset> intersection(
      const boost::shared_ptr<attribute_bitset>& other) const;
  boost::shared_ptr<attribute_bitset> minus(const boost::shared_ptr<attribute_bitset>& other) const;

  // Every bit of the other is set here (true for an empty other).
  bool contains(const boost::shared_ptr<attribute_bitset>& other) const;
  bool has_intersection(const attribute_bitset& other) const;

 private:
  uint32_t next_position(boost::dynamic_bitset<unsigned long>::size_type found) const;
  const attribute_type* known_from(uint32_t position) const;

  boost::dynamic_bitset<unsigned long> bits_;
};

}  // namespace vlx
