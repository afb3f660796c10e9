#include "vlx_mgmt/common/attribute_bitset.h"

#include "vlx_mgmt/common/attribute_table.h"
#include "vlx_mgmt/common/attribute_type.h"
#include "vlx_mgmt/common/safe_narrowing_cast.h"

namespace vlx {

attribute_bitset::attribute_bitset() : bits_(size) {}

attribute_bitset::attribute_bitset(const boost::shared_ptr<attribute_bitset>& other)
    : bits_(other->bits_) {}

void attribute_bitset::set_attribute(unsigned short key) {
  if (key < size) bits_.set(key);
}
void attribute_bitset::set_attribute(const attribute_type* attr) { set_attribute(attr->key); }

void attribute_bitset::unset_attribute(unsigned short key) {
  if (key < size) bits_.reset(key);
}
void attribute_bitset::unset_attribute(const attribute_type* attr) { unset_attribute(attr->key); }

bool attribute_bitset::has_attribute(unsigned short key) const {
  return key < size && bits_.test(key);
}
bool attribute_bitset::has_attribute(const attribute_type* attr) const {
  return has_attribute(attr->key);
}

void attribute_bitset::set_all_attributes() { bits_.set(); }
void attribute_bitset::clear() { bits_.reset(); }

int attribute_bitset::count() const {
  return safe_narrowing_cast<int, unsigned int>(static_cast<unsigned int>(bits_.count()));
}

bool attribute_bitset::any() const { return bits_.any(); }

uint32_t attribute_bitset::next_position(boost::dynamic_bitset<unsigned long>::size_type found) const {
  return found == boost::dynamic_bitset<unsigned long>::npos ? npos : static_cast<uint32_t>(found);
}

uint32_t attribute_bitset::get_first() const { return next_position(bits_.find_first()); }

uint32_t attribute_bitset::get_next(unsigned short key) const {
  return next_position(bits_.find_next(key));
}

const attribute_type* attribute_bitset::known_from(uint32_t position) const {
  for (; position != npos; position = get_next(safe_narrowing_cast<unsigned short, unsigned int>(position))) {
    const attribute_type* attr =
        attribute_table::get_attribute_by_key(safe_narrowing_cast<unsigned short, unsigned int>(position));
    if (attr != nullptr) return attr;
  }
  return nullptr;
}

const attribute_type* attribute_bitset::get_first_attribute() const { return known_from(get_first()); }

const attribute_type* attribute_bitset::get_next_attribute(const attribute_type* attr) const {
  return known_from(get_next(attr->key));
}

void attribute_bitset::bitwise_and(const attribute_bitset& other) { bits_ &= other.bits_; }
void attribute_bitset::bitwise_and(const boost::shared_ptr<attribute_bitset>& other) {
  bitwise_and(*other);
}
void attribute_bitset::bitwise_or(const attribute_bitset& other) { bits_ |= other.bits_; }
void attribute_bitset::bitwise_or(const boost::shared_ptr<attribute_bitset>& other) {
  bitwise_or(*other);
}
void attribute_bitset::bitwise_xor(const attribute_bitset& other) { bits_ ^= other.bits_; }
void attribute_bitset::bitwise_xor(const boost::shared_ptr<attribute_bitset>& other) {
  bitwise_xor(*other);
}
void attribute_bitset::bitwise_minus(const attribute_bitset& other) { bits_ -= other.bits_; }
void attribute_bitset::bitwise_minus(const boost::shared_ptr<attribute_bitset>& other) {
  bitwise_minus(*other);
}

boost::shared_ptr<attribute_bitset> attribute_bitset::merge(
    const boost::shared_ptr<attribute_bitset>& other) const {
  boost::shared_ptr<attribute_bitset> result(new attribute_bitset(*other));
  result->bitwise_or(*this);
  return result;
}

boost::shared_ptr<attribute_bitset> attribute_bitset::intersection(
    const boost::shared_ptr<attribute_bitset>& other) const {
  boost::shared_ptr<attribute_bitset> result(new attribute_bitset(*other));
  result->bitwise_and(*this);
  return result;
}

boost::shared_ptr<attribute_bitset> attribute_bitset::minus(
    const boost::shared_ptr<attribute_bitset>& other) const {
  boost::shared_ptr<attribute_bitset> result(new attribute_bitset(*this));
  result->bitwise_minus(*other);
  return result;
}

bool attribute_bitset::contains(const boost::shared_ptr<attribute_bitset>& other) const {
  return other->bits_.is_subset_of(bits_);
}

bool attribute_bitset::has_intersection(const attribute_bitset& other) const {
  return bits_.intersects(other.bits_);
}

}  // namespace vlx
