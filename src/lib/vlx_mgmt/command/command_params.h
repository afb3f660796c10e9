// The text form of a command's parameters (the command record's `params`):
// entries "key:value" joined by ",", where a value has every "\" doubled and
// then every "," escaped as "\,". The writers produce that form; the reader
// accepts a little more (blanks around entries, leading zeros in keys, a lone
// "\" taken as itself) and decides alone whether a text is valid.
//
// A value read back is typed by the attribute its key names. Whatever does
// not fit that attribute makes the whole text refused: an unknown key, a
// value that does not convert, a sign in front of an unsigned value (read
// as written it would wrap "-1" round to the type's maximum). A command must
// never run on half of its parameters, so a caller stores nothing it read
// from a refused text.
//
// Threads: the objects have no locks and are used by one thread at a time;
// parse_parameters builds its own grammar on every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/attribute_type.h"
#include "vlx_mgmt/common/managed_object/mobj_bucket.h"

namespace vlx {

// Separates entries.
constexpr char PARAM_DELIMITER = ',';
// Separates an entry's key from its value.
constexpr char AV_DELIMITER = ':';

using command_param_list_t = std::vector<std::pair<std::uint16_t, std::string>>;

// Writes a parameter text entry by entry.
class command_param_serializer {
 public:
  static constexpr char PARAM_DELIMITER = ',';

  command_param_serializer();
  virtual ~command_param_serializer();

  // Appends the entry, after "," unless it is the first.
  void add_param(std::uint16_t key, const std::string& value);
  // A new string with the text written so far; the text is kept.
  const_string_ptr_t get_serialized_string() const;

 protected:
  // Appends an entry whose value text needs no escaping (a number).
  void add_plain(std::uint16_t key, const std::string& text);

  std::ostringstream out_;
};

// Writes every present attribute of a record, in ascending key order.
class bucket_command_param_serializer : public command_param_serializer {
 public:
  explicit bucket_command_param_serializer(mobj_bucket_ptr record);
  // The string attributes of `query_free_keys` hold URLs whose query carries
  // a session cookie: they are written without their query, so the cookie
  // never reaches a text that is shown, stored or sent back.
  bucket_command_param_serializer(mobj_bucket_ptr record, std::set<std::uint16_t> query_free_keys);

  const_string_ptr_t serialize();

  // The URL without its query (from "?" up to "#" or the end).
  static std::string without_query(const std::string& url);

 private:
  mobj_bucket_ptr record_;
  std::set<std::uint16_t> query_free_keys_;
};

class command_parser {
 public:
  // The grammar parse_parameters matches: rules key, value, entry and the
  // list of entries.
  template <class Iterator>
  struct parameter_grammar;

  // True when the whole text is valid; the pairs are appended to `out` in
  // text order (on false it may hold the pairs read before the fault).
  static bool parse_parameters(const std::string& text, command_param_list_t& out);

  // For a refused text: the position (0-based) of the first entry that is
  // not well formed, and its key as written ("" when it does not start with
  // digits). Meaningful only when parse_parameters answered false.
  static void locate_fault(const std::string& text, std::size_t& entry, std::string& key);

  command_parser() = delete;
};

// Where a parameter text was refused: the first refused entry and its key
// (digits as written; empty when the entry has none).
struct command_param_fault {
  std::size_t entry = 0;
  std::string key;
};

// Reads a parameter text and hands each value to a function, typed by the
// attribute its key names.
class command_param_deserializer {
 public:
  using entry_fn_t = boost::function<bool(const attribute_type*, const std::string&)>;

  explicit command_param_deserializer(const std::string& text);

  // True when the text is valid, every key names a known attribute and fn
  // accepted every entry; stops at the first refusal. An invalid text calls
  // fn for nothing.
  bool deserialize(const entry_fn_t& fn, command_param_fault* fault = nullptr) const;
  // Stores every entry into the record, all or nothing: on false the record
  // is left as it was.
  bool deserialize_to_bucket(const mobj_bucket_ptr& record,
                             command_param_fault* fault = nullptr) const;
  // Converts one value by the attribute's storage code and stores it; false
  // for a null attribute, a signed 32-bit attribute, or a value that does not
  // convert (then nothing is stored).
  static bool deserialize_to_bucket_callback(const attribute_type* attribute,
                                             const std::string& value,
                                             const mobj_bucket_ptr& record);

 private:
  const std::string text_;
};

}  // namespace vlx
