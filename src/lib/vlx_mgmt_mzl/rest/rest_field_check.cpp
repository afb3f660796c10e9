/*
 * Reads and writes single members of a handle's JSON document with type checks. A typed reader
 * goes through value_from_field, which has the strategy load the document if needed, then checks
 * that the member is present and convertible; the reader then makes the C++ value. Failures come
 * back as a null JSON value inside and as 0, 0.0 or a null pointer outside, with the reason in the
 * error record. Writers all meet in put_field, which stages the change on the handle and has the
 * strategy send it.
 */
#include "vlx_mgmt_mzl/rest/rest_field_check.h"

#include <limits>
#include <string>

#include "vlx_mgmt_mzl/rest/rest_handle.h"
#include "vlx_mgmt_mzl/rest/rest_strategy.h"

namespace vlx::rest_field_check {

namespace {

// Serves error texts only, so an exception while printing must not replace the error being
// reported. The fallback is the text a null value prints as.
std::string styled(const Json::Value* document) {
  try {
    return document != nullptr ? document->toStyledString() : Json::Value().toStyledString();
  } catch (...) {
    return "null\n";
  }
}

vlx_error_code_t set_missing(const char* key, const Json::Value* document, vlx_error* error) {
  const std::string text =
      std::string(key) + " element missing from json response. Containing JSON: " +
      styled(document);
  return set_errorf(vlx_make_error_code(11, 0), error, text.c_str());
}

}  // namespace

vlx_error_code_t set_not_convertible(const char* key, const Json::Value* document,
                                     vlx_error* error) {
  const std::string text =
      std::string(key) + " not convertible to proper type. Containing JSON:" + styled(document);
  return set_errorf(vlx_make_error_code(11, 0), error, text.c_str());
}

// Decides whether a member may be read as the expected type, before any conversion that could
// throw. Null converts to nothing, and a string never counts as a number, so "5" is refused where
// 5 is accepted.
bool is_convertible(const Json::Value& member, Json::ValueType expected) {
  const Json::ValueType kind = member.type();
  if (kind == Json::nullValue) {
    return false;
  }
  switch (expected) {
    case Json::intValue:
      switch (kind) {
        case Json::intValue:
        case Json::booleanValue:
          return true;
        case Json::uintValue:
          // The 32-bit limit holds for unsigned and real values but not for signed ones:
          // 3000000000 stored as unsigned is refused, while -5000000000 stored as signed passes
          // the case above.
          return member.asLargestUInt() <= 2147483647u;
        case Json::realValue: {
          const double x = member.asDouble();
          // Fractions inside the range pass, so 1.9 is accepted and later reads as 1. NaN fails
          // both comparisons and is refused.
          return x >= -2147483648.0 && x <= 2147483647.0;
        }
        default:
          return false;
      }
    case Json::uintValue:
      switch (kind) {
        case Json::uintValue:
        case Json::booleanValue:
          return true;
        case Json::intValue:
          return member.asLargestInt() >= 0;
        case Json::realValue: {
          const double x = member.asDouble();
          // Reals stop at 32 bits although integers do not: 5000000000.0 is refused, but the
          // unsigned integer 5000000000 passes.
          return x >= 0.0 && x <= 4294967295.0;
        }
        default:
          return false;
      }
    case Json::realValue:
    case Json::booleanValue:
      return kind == Json::intValue || kind == Json::uintValue || kind == Json::realValue ||
             kind == Json::booleanValue;
    case Json::stringValue:
      // Numbers and truth values pass as text here, but text_from_field still refuses them
      // afterwards.
      return kind == Json::intValue || kind == Json::uintValue || kind == Json::realValue ||
             kind == Json::booleanValue || kind == Json::stringValue;
    case Json::arrayValue:
      return kind == Json::arrayValue;
    case Json::objectValue:
      return kind == Json::objectValue;
    case Json::nullValue:
      return false;
  }
  // Reached only if expected holds a value outside the enumeration.
  return false;
}

// Returns a reference into the document. The by-value pointer keeps the document alive only during
// the call, so the caller needs another owner, which is the handle in value_from_field.
const Json::Value& check_field_presence_and_type_validity(std::shared_ptr<Json::Value> document,
                                                          const char* key,
                                                          Json::ValueType expected,
                                                          vlx_error* error) {
  const Json::Value& none = Json::Value::nullSingleton();
  if (key == nullptr) {
    set_error(vlx_make_error_code(11, 0), error);
    return none;
  }
  // Looking up a name in an array or a plain value is an error in the JSON library, so anything
  // but an object or null is reported as a missing member first.
  if (!document || !(document->isObject() || document->isNull())) {
    set_missing(key, document.get(), error);
    return none;
  }
  const Json::Value& member = (*document)[key];
  // An absent member and one that is explicitly null end the same way, as missing.
  if (member.isNull()) {
    set_missing(key, document.get(), error);
    return none;
  }
  if (!is_convertible(member, expected)) {
    set_not_convertible(key, document.get(), error);
    return none;
  }
  return member;
}

const Json::Value& value_from_field(rest_strategy& strategy, const client_ptr& client,
                                    void* handle, const char* key, Json::ValueType expected,
                                    vlx_error* error) {
  if (handle == nullptr) {
    set_error(vlx_make_error_code(1, 0), error);
    return Json::Value::nullSingleton();
  }
  auto* h = static_cast<rest_handle*>(handle);
  // The load was given the error record, so its code is not set again here.
  if (strategy.handle_load_data_if_needed(client, h, error) != 0) {
    return Json::Value::nullSingleton();
  }
  return check_field_presence_and_type_validity(h->data, key, expected, error);
}

namespace {

// The handle's document, for the texts of a refused conversion.
const Json::Value* document_of(void* handle) {
  return handle != nullptr ? static_cast<rest_handle*>(handle)->data.get() : nullptr;
}

}  // namespace

// The text belongs to the handle's document and must be copied if it is to outlive it.
const char* text_from_field(rest_strategy& strategy, const client_ptr& client, void* handle,
                            const char* key, vlx_error* error) {
  const Json::Value& v = value_from_field(strategy, client, handle, key, Json::stringValue, error);
  if (v.isNull()) {
    return nullptr;
  }
  // A member holding 5 passes the convertibility check, but asCString works only on a real string,
  // so it is refused here.
  if (!v.isString()) {
    set_not_convertible(key, document_of(handle), error);
    return nullptr;
  }
  return v.asCString();
}

std::uint64_t uint64_from_field(rest_strategy& strategy, const client_ptr& client, void* handle,
                                const char* key, vlx_error* error) {
  // A failed read and a stored 0 both return 0; only the error record tells them apart.
  const Json::Value& v = value_from_field(strategy, client, handle, key, Json::uintValue, error);
  if (v.isNull()) {
    return 0;
  }
  // What passed is a non-negative integer, an unsigned one, a truth value or
  // a real within 32 bits: the library converts all of them.
  return v.asLargestUInt();
}

std::uint32_t uint32_from_field(rest_strategy& strategy, const client_ptr& client, void* handle,
                                const char* key, vlx_error* error) {
  const Json::Value& v = value_from_field(strategy, client, handle, key, Json::uintValue, error);
  if (v.isNull()) {
    return 0;
  }
  const std::uint64_t wide = v.asLargestUInt();
  // The check before this lets unsigned integers of any size through. 4294967296 would be cut to 0
  // by the cast, so it is reported as not convertible instead.
  if (wide > std::numeric_limits<std::uint32_t>::max()) {
    set_not_convertible(key, document_of(handle), error);
    return 0;
  }
  return static_cast<std::uint32_t>(wide);
}

std::int64_t int64_from_field(rest_strategy& strategy, const client_ptr& client, void* handle,
                              const char* key, vlx_error* error) {
  const Json::Value& v = value_from_field(strategy, client, handle, key, Json::intValue, error);
  if (v.isNull()) {
    return 0;
  }
  // Signed integers keep their full 64 bits; a real loses its fraction, and true reads as 1.
  return v.asLargestInt();
}

double real_from_field(rest_strategy& strategy, const client_ptr& client, void* handle,
                       const char* key, vlx_error* error) {
  const Json::Value& v = value_from_field(strategy, client, handle, key, Json::realValue, error);
  if (v.isNull()) {
    return 0.0;
  }
  return v.asDouble();
}

// The setup must succeed before pending_changes is dereferenced, so it comes first. If it fails,
// the return is always code 1, and the record holds whatever the setup put there.
vlx_error_code_t put_field(rest_strategy& strategy, const client_ptr& client, void* handle,
                           const char* key, const Json::Value& value, vlx_error* error) {
  auto* h = static_cast<rest_handle*>(handle);
  if (!strategy.handle_set_field_setup(h, error)) {
    return vlx_make_error_code(1, 0);
  }
  // Tested before staging, so a null key leaves the staged changes as they were.
  if (key == nullptr) {
    return set_error(vlx_make_error_code(11, 0), error);
  }
  Json::Value& pending = *h->pending_changes;
  if (!(pending.isObject() || pending.isNull())) {
    // Staged changes are always an object; anything else cannot take a member.
    pending = Json::Value(Json::objectValue);
  }
  // A second value for the same key replaces the first, while changes already staged under other
  // keys stay and are part of what is sent next. If the sending fails, nothing here takes the
  // value back out.
  pending[key] = value;
  return strategy.http_put_pending_changes(client, h, error);
}

vlx_error_code_t put_uint_field(rest_strategy& strategy, const client_ptr& client, void* handle,
                                const char* key, std::uint64_t value, vlx_error* error) {
  // The cast names the library's own 64-bit type; std::uint64_t may be a different type of equal
  // width, which would make the constructor call ambiguous.
  return put_field(strategy, client, handle, key, Json::Value(Json::LargestUInt(value)), error);
}

vlx_error_code_t put_int_field(rest_strategy& strategy, const client_ptr& client, void* handle,
                               const char* key, std::int64_t value, vlx_error* error) {
  return put_field(strategy, client, handle, key, Json::Value(Json::LargestInt(value)), error);
}

vlx_error_code_t put_real_field(rest_strategy& strategy, const client_ptr& client, void* handle,
                                const char* key, double value, vlx_error* error) {
  return put_field(strategy, client, handle, key, Json::Value(value), error);
}

vlx_error_code_t put_text_field(rest_strategy& strategy, const client_ptr& client, void* handle,
                                const char* key, const char* value, vlx_error* error) {
  // A null pointer is staged as JSON null, the same as clear_field, because the library cannot
  // build a string from it. An empty text stays a string.
  return put_field(strategy, client, handle, key,
                   value != nullptr ? Json::Value(value) : Json::Value(), error);
}

// Stages an explicit null under the key and does not erase the key, so the server is told about
// the change.
vlx_error_code_t clear_field(rest_strategy& strategy, const client_ptr& client, void* handle,
                             const char* key, vlx_error* error) {
  return put_field(strategy, client, handle, key, Json::Value(), error);
}

}  // namespace vlx::rest_field_check
