// The one field check of the REST interfaces: every attribute read of a REST
// object passes through value_from_field, which loads the object's document
// when needed and checks that the member is present and of a kind the
// attribute can be read as, and every attribute write through put_field.
//
// Which JSON kinds pass for which expected kind is fixed here, whatever the
// JSON library's own rules are:
//
//   member      signed        unsigned        real  string  boolean  array  object
//   signed      yes           when >= 0       yes   yes     yes      no     no
//   unsigned    <= 2^31 - 1   yes             yes   yes     yes      no     no
//   real        in int32      0 .. 2^32 - 1   yes   yes     yes      no     no
//   string      no            no              no    yes     no       no     no
//   boolean     yes           yes             yes   yes     yes      no     no
//   array       no            no              no    no      no       yes    no
//   object      no            no              no    no      no       no     yes
//
// The typed readers below convert only what passed, so no read throws; text
// readers accept nothing but a JSON string.
#pragma once

#include <cstdint>
#include <memory>

#include <json/value.h>

#include "vlx_mgmt/common/vlx_error.h"

namespace vlx {

class http_client;
class rest_handle;
class rest_strategy;

namespace rest_field_check {

using client_ptr = std::shared_ptr<http_client>;

bool is_convertible(const Json::Value& member, Json::ValueType expected);

// The member of document named key when it is present, not null and passes
// the table; otherwise 11 with the reason and the document in the record and
// the shared null value. A missing key is added to the document as null (the
// document is the handle's own), so a later read reports it the same way.
const Json::Value& check_field_presence_and_type_validity(std::shared_ptr<Json::Value> document,
                                                          const char* key,
                                                          Json::ValueType expected,
                                                          vlx_error* error);

// A null handle gives 1; a failed load its error; otherwise the check above.
// The result refers into the handle's document, valid until it is replaced.
const Json::Value& value_from_field(rest_strategy& strategy, const client_ptr& client,
                                    void* handle, const char* key, Json::ValueType expected,
                                    vlx_error* error);

// Typed readers: the value, or 0 / null with the record saying why.
const char* text_from_field(rest_strategy& strategy, const client_ptr& client, void* handle,
                            const char* key, vlx_error* error);
std::uint64_t uint64_from_field(rest_strategy& strategy, const client_ptr& client, void* handle,
                                const char* key, vlx_error* error);
// A value above 2^32 - 1 does not fit and is refused like a mistyped one.
std::uint32_t uint32_from_field(rest_strategy& strategy, const client_ptr& client, void* handle,
                                const char* key, vlx_error* error);
std::int64_t int64_from_field(rest_strategy& strategy, const client_ptr& client, void* handle,
                              const char* key, vlx_error* error);
double real_from_field(rest_strategy& strategy, const client_ptr& client, void* handle,
                       const char* key, vlx_error* error);

// Stages key = value on the handle and sends the staged changes. Unsigned
// attributes, flags and 8-bit values included, travel as unsigned integers
// (never as true or false); clear_field sends null.
vlx_error_code_t put_field(rest_strategy& strategy, const client_ptr& client, void* handle,
                           const char* key, const Json::Value& value, vlx_error* error);
vlx_error_code_t put_uint_field(rest_strategy& strategy, const client_ptr& client, void* handle,
                                const char* key, std::uint64_t value, vlx_error* error);
vlx_error_code_t put_int_field(rest_strategy& strategy, const client_ptr& client, void* handle,
                               const char* key, std::int64_t value, vlx_error* error);
vlx_error_code_t put_real_field(rest_strategy& strategy, const client_ptr& client, void* handle,
                                const char* key, double value, vlx_error* error);
// A null text is sent as null.
vlx_error_code_t put_text_field(rest_strategy& strategy, const client_ptr& client, void* handle,
                                const char* key, const char* value, vlx_error* error);
vlx_error_code_t clear_field(rest_strategy& strategy, const client_ptr& client, void* handle,
                             const char* key, vlx_error* error);

// 11 with "<key> not convertible to proper type. Containing JSON:" and the
// styled document.
vlx_error_code_t set_not_convertible(const char* key, const Json::Value* document,
                                     vlx_error* error);

}  // namespace rest_field_check
}  // namespace vlx
