// Error record and error messages: the built-in table, the registry of
// further providers, and filling and copying records.
#include "mzl/handles/mzl_error.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace mzl {
namespace {

constexpr const char *kTemplates[] = {
#define MZL_ERROR(code, name, text) text,
#include "mzl/handles/error_messages.def"
#undef MZL_ERROR
};
static_assert(sizeof kTemplates / sizeof kTemplates[0] == 103, "codes 0 to 102");

constexpr const char *kUnrecognized = "Unrecognized internal error.";
constexpr int kSlots = 20;

struct provider_slot {
  vlx_error_code_t key;
  mzl_error_message_provider provider;
};
// Filled from the first slot on and never emptied; callers register before
// their threads use the library, so no lock is taken.
provider_slot g_slots[kSlots];

void store(vlx_error_t *err, vlx_error_code_t result, const char *text) {
  err->code = int32_t(uint32_t(result));
  err->domain = int32_t(uint32_t(result >> 32));
  std::snprintf(err->message, sizeof err->message, "%s", text);
}

// Removes every occurrence of `what` from `s`.
void erase_all(std::string &s, const char *what) {
  const size_t n = std::strlen(what);
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, n);
}

}  // namespace

const char *get_error_message(vlx_error_code_t result) {
  if ((result >> 32) == 0 && (result & 0xffffffffu) <= 102) return kTemplates[result];
  const provider_slot *best = nullptr;
  for (const auto &slot : g_slots) {
    if (slot.key == 0) break;
    if (slot.key <= result && (!best || slot.key > best->key)) best = &slot;
  }
  if (best) {
    const char *text = best->provider(result);
    return text ? text : kUnrecognized;
  }
  return kUnrecognized;
}

vlx_error_code_t set_error(vlx_error_code_t result, vlx_error_t *err) {
  if (!err) return result;
  std::string text = get_error_message(result);
  erase_all(text, " '%s'");
  erase_all(text, " %s");
  store(err, result, text.c_str());
  return result;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
vlx_error_code_t vset_errorf(vlx_error_code_t result, vlx_error_t *err, va_list args) {
  if (!err) return result;
  err->code = int32_t(uint32_t(result));
  err->domain = int32_t(uint32_t(result >> 32));
  std::vsnprintf(err->message, sizeof err->message, get_error_message(result), args);
  return result;
}
#pragma GCC diagnostic pop

vlx_error_code_t set_errorf(vlx_error_code_t result, vlx_error_t *err, ...) {
  va_list args;
  va_start(args, err);
  vset_errorf(result, err, args);
  va_end(args);
  return result;
}

vlx_error_code_t copy_error(vlx_error_t *dst, const vlx_error_t *src) {
  if (!dst) return src ? make_result(uint32_t(src->code), uint32_t(src->domain)) : 0;
  if (!src) return 0;
  dst->code = src->code;
  dst->domain = src->domain;
  std::snprintf(dst->message, sizeof dst->message, "%s", src->message);
  return make_result(uint32_t(dst->code), uint32_t(dst->domain));
}

void reset_error_registry_for_tests() {
  for (auto &slot : g_slots) slot = provider_slot{};
}

vlx_error_code_t sms_library::init(vlx_error_t *err) {
  set_error(0, err);
  return 0;
}

}  // namespace mzl

extern "C" {

vlx_error_code_t mzl_set_error(vlx_error_code_t result, vlx_error_t *err) {
  return mzl::set_error(result, err);
}

vlx_error_code_t mzl_set_errorf(vlx_error_code_t result, vlx_error_t *err, ...) {
  va_list args;
  va_start(args, err);
  mzl::vset_errorf(result, err, args);
  va_end(args);
  return result;
}

void mzl_register_error_messages(vlx_error_code_t first, mzl_error_message_provider provider) {
  for (auto &slot : mzl::g_slots) {
    if (slot.key == 0 || slot.key == first) {
      slot.key = first;
      slot.provider = provider;
      return;
    }
  }
}

}  // extern "C"
