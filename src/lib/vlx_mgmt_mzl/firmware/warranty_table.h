// Rated write endurance of a flash module (terabytes written) by its part
// number, for modules whose record does not state one. The rows come from
// warranty_tbw.tsv, expanded into the constructor's assignments by the build.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vlx {

class warranty_table {
 public:
  warranty_table();
  virtual ~warranty_table() = default;

  // Assigns the rows one after another; a key assigned again keeps the last
  // value.
  void init_part_number_mapping();

  // The endurance in TBW, or -1 for an unknown part number. Part numbers
  // carry suffixes (a revision letter, a dash and more digits) after the
  // nine characters that name the product, so only those are looked up.
  int32_t get_tbw_warranty_by_part_number(const std::string& part_number) const;

 protected:
  void assign(const std::string& key, int32_t tbw) { tbw_by_part_number_[key] = tbw; }
  std::size_t size() const { return tbw_by_part_number_.size(); }

 private:
  std::map<std::string, int32_t> tbw_by_part_number_;
};

}  // namespace vlx
