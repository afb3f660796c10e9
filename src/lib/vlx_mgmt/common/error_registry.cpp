#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/vlx_error.h"

const char* MZL_BASE_UNKNOWN_INTERNAL_ERROR = "Unrecognized internal error.";
uint32_t mzl_base_sdk_initdata = 0;

namespace {

struct registry_slot {
  uint64_t key;
  vlx_error_message_fn lookup;
};

// Written while the provider starts, read without a lock afterwards.
registry_slot g_registry[VLX_ERROR_REGISTRY_SLOTS];
bool g_base_initialised = false;

constexpr size_t kMessageMax = VLX_ERROR_MESSAGE_SIZE - 1;

void store_code(vlx_error_code_t code, vlx_error* err) {
  err->code = static_cast<uint32_t>(code & 0xffffffffu);
  err->domain = static_cast<uint32_t>(code >> 32);
}

// Deletes every occurrence of pat from the zero-terminated text of length
// len, as if each search started again at the beginning (a deletion can
// join characters into a new occurrence that begins up to pat_len - 1
// characters before it). Returns the new length.
size_t delete_all(char* text, size_t len, const char* pat, size_t pat_len) {
  size_t from = 0;
  for (;;) {
    char* hit = strstr(text + from, pat);
    if (!hit) return len;
    size_t at = static_cast<size_t>(hit - text);
    memmove(hit, hit + pat_len, len - at - pat_len + 1);
    len -= pat_len;
    from = at >= pat_len - 1 ? at - (pat_len - 1) : 0;
  }
}

size_t strip_placeholders(char* text, size_t len) {
  len = delete_all(text, len, " '%s'", 5);
  return delete_all(text, len, " %s", 3);
}

// Copies at most kMessageMax characters of src and a terminating zero.
void copy_bounded(char* dst, const char* src) {
  size_t n = strnlen(src, kMessageMax);
  memmove(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

extern "C" const char* get_error_message(uint64_t code) {
  auto it = mzl_base_errstring_map.find(code);
  if (it != mzl_base_errstring_map.end()) return it->second.c_str();
  for (const registry_slot& slot : g_registry) {
    if (!slot.lookup) continue;
    const char* text = slot.lookup(code);
    if (text) return text;
  }
  return MZL_BASE_UNKNOWN_INTERNAL_ERROR;
}

extern "C" void register_error_messages(uint64_t key, vlx_error_message_fn lookup) {
  for (registry_slot& slot : g_registry) {
    if (slot.key == 0 || slot.key == key) {
      slot.key = key;
      slot.lookup = lookup;
      return;
    }
  }
}

extern "C" vlx_error_code_t set_error(vlx_error_code_t code, vlx_error* err) {
  if (!err) return code;
  store_code(code, err);
  const char* tmpl = get_error_message(code);
  size_t len = strlen(tmpl);
  if (len <= kMessageMax) {
    // The usual case: strip in place inside the record.
    memmove(err->message, tmpl, len + 1);
    strip_placeholders(err->message, len);
    return code;
  }
  // A registered text longer than the field: strip first so the bound cuts
  // the finished message, not the template.
  try {
    std::vector<char> work(tmpl, tmpl + len + 1);
    strip_placeholders(work.data(), len);
    copy_bounded(err->message, work.data());
  } catch (...) {
    copy_bounded(err->message, tmpl);
    strip_placeholders(err->message, strlen(err->message));
  }
  return code;
}

namespace {

vlx_error_code_t vset_errorf(vlx_error_code_t code, vlx_error* err, va_list ap) {
  if (!err) return code;
  store_code(code, err);
  const char* tmpl = get_error_message(code);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The template is a table text; the message field bounds the output.
  int n = vsnprintf(err->message, VLX_ERROR_MESSAGE_SIZE, tmpl, ap);
#pragma GCC diagnostic pop
  if (n < 0) err->message[0] = '\0';
  return code;
}

}  // namespace

extern "C" vlx_error_code_t set_errorf(vlx_error_code_t code, vlx_error* err, ...) {
  va_list ap;
  va_start(ap, err);
  vlx_error_code_t r = vset_errorf(code, err, ap);
  va_end(ap);
  return r;
}

extern "C" vlx_error_code_t copy_error(vlx_error* dst, const vlx_error* src) {
  if (!dst) return src ? vlx_error_code_of(*src) : 0;
  if (!src) {
    memset(dst, 0, sizeof *dst);
    return 0;
  }
  if (dst != src) {
    dst->code = src->code;
    dst->domain = src->domain;
    // A source message without its terminator within the field is cut to
    // the field's length.
    copy_bounded(dst->message, src->message);
  }
  return vlx_error_code_of(*dst);
}

extern "C" vlx_error_code_t mzl_base_init(uint32_t access, vlx_error* err) {
  if (err) memset(err, 0, sizeof *err);
  if (g_base_initialised) return 0;
  g_base_initialised = true;
  mzl_base_init_error_strings();
  mzl_base_sdk_initdata = access;
  return 0;
}

extern "C" void mzl_base_fini(void) {
  if (!g_base_initialised) return;
  g_base_initialised = false;
  mzl_base_sdk_initdata = 0;
}

vlx_error_code_t mzl_set_error(vlx_error_code_t code, vlx_error* err) {
  return set_error(code, err);
}

vlx_error_code_t mzl_set_errorf(vlx_error_code_t code, vlx_error* err, ...) {
  va_list ap;
  va_start(ap, err);
  vlx_error_code_t r = vset_errorf(code, err, ap);
  va_end(ap);
  return r;
}

void mzl_register_error_messages(uint64_t key, vlx_error_message_fn lookup) {
  register_error_messages(key, lookup);
}
