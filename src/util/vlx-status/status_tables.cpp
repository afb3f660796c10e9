// The five field tables. Each row of status_fields.def becomes one call
// of its format's writer with the row's own presence test and getter, so
// the reads are bound when the tool is built; hidden rows become nothing.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>
#include <string>

#include "status_fields.h"

namespace vlx_status {

namespace {

struct map_text {
  uint64_t value;
  const char *text;
};
struct enum_map {
  const map_text *texts;
  size_t count;
};
struct flag_map {
  const map_text *texts;
  size_t count;
};
struct no_map {};
[[maybe_unused]] constexpr no_map map_none{};

#define STATUS_ENUM_BEGIN(map) constexpr map_text map_##map##_texts[] = {
#define STATUS_ENUM_TEXT(value, text) {value, text},
#define STATUS_ENUM_END(map) \
  }                          \
  ;                          \
  [[maybe_unused]] constexpr enum_map map_##map{map_##map##_texts, std::size(map_##map##_texts)};
#define STATUS_FLAGS_BEGIN(map) constexpr map_text map_##map##_texts[] = {
#define STATUS_FLAG_TEXT(bit, text) {bit, text},
#define STATUS_FLAGS_END(map) \
  }                           \
  ;                           \
  [[maybe_unused]] constexpr flag_map map_##map{map_##map##_texts, std::size(map_##map##_texts)};
#include "status_fields.def"

using presence = uint8_t (*)(mzl_handle_t, vlx_error_t *);
template <typename T>
using getter = T (*)(mzl_handle_t, vlx_error_t *);

// One table call: its handle, slots and switches, the one error record
// every library call of the call is given, and the text being made.
struct table_call {
  mzl_handle_t handle;
  char **slots;
  bool show_unavailable;
  bool unavailable_detail;
  const uint64_t *selector;
  vlx_error_t err;
  std::string text;
};

// A row: asks whether the value is there; if so reads it once and stores
// what `format` made of it in `text` (the getter's failure value, 0, 0.0 or
// the empty text, is formatted like any other); if not, the unavailable
// text when asked for.
template <typename T, typename Format>
void row(table_call &c, uint64_t index, presence has, getter<T> get, Format format) {
  if (c.selector && *c.selector != index) return;
  std::memset(&c.err, 0, sizeof c.err);
  if (!has(c.handle, &c.err)) {
    if (c.show_unavailable) set_field_unavailable(c.slots, index, c.unavailable_detail, c.err.message);
    return;
  }
  const T value = get(c.handle, &c.err);
  try {
    c.text.clear();
    format(c.text, value);
  } catch (const std::bad_alloc &) {
    std::free(c.slots[index]);
    c.slots[index] = nullptr;
    return;
  }
  set_field_text(c.slots, index, c.text.data(), c.text.size());
}

// Appends what snprintf wrote into `buf` (of `size` bytes).
void append(std::string &out, const char *buf, size_t size, int written) {
  if (written > 0) out.append(buf, size_t(written) < size ? size_t(written) : size - 1);
}
#define STATUS_APPEND(out, format, value)                                    \
  do {                                                                       \
    char buf_[64];                                                           \
    append(out, buf_, sizeof buf_, std::snprintf(buf_, sizeof buf_, format, value)); \
  } while (0)

void put_TEXT(table_call &c, uint64_t index, presence has, getter<const char *> get, no_map) {
  row(c, index, has, get, [](std::string &out, const char *v) { out = v ? v : ""; });
}
void put_U8(table_call &c, uint64_t index, presence has, getter<uint8_t> get, no_map) {
  row(c, index, has, get, [](std::string &out, uint8_t v) { STATUS_APPEND(out, "%u", unsigned(v)); });
}
void put_FLAG(table_call &c, uint64_t index, presence has, getter<uint8_t> get, no_map) {
  put_U8(c, index, has, get, map_none);
}
void put_U16(table_call &c, uint64_t index, presence has, getter<uint16_t> get, no_map) {
  row(c, index, has, get, [](std::string &out, uint16_t v) { STATUS_APPEND(out, "%u", unsigned(v)); });
}
void put_HEX16(table_call &c, uint64_t index, presence has, getter<uint16_t> get, no_map) {
  row(c, index, has, get, [](std::string &out, uint16_t v) { STATUS_APPEND(out, "%x", unsigned(v)); });
}
void put_U32(table_call &c, uint64_t index, presence has, getter<uint32_t> get, no_map) {
  row(c, index, has, get, [](std::string &out, uint32_t v) { STATUS_APPEND(out, "%" PRIu32, v); });
}
void put_U64(table_call &c, uint64_t index, presence has, getter<uint64_t> get, no_map) {
  row(c, index, has, get, [](std::string &out, uint64_t v) { STATUS_APPEND(out, "%" PRIu64, v); });
}
void put_FLOAT(table_call &c, uint64_t index, presence has, getter<float> get, no_map) {
  row(c, index, has, get, [](std::string &out, float v) { STATUS_APPEND(out, "%.2f", double(v)); });
}
// The count of seconds, then the local calendar date; a count the platform
// cannot turn into a date (or whose year needs more than four digits) shows
// the count alone.
void put_TIMESTAMP(table_call &c, uint64_t index, presence has, getter<int64_t> get, no_map) {
  row(c, index, has, get, [](std::string &out, int64_t v) {
    STATUS_APPEND(out, "%" PRId64, v);
    const time_t seconds = time_t(v);
    struct tm local {};
    char date[11];
    if (int64_t(seconds) == v && localtime_r(&seconds, &local) &&
        std::strftime(date, sizeof date, "%Y-%m-%d", &local) == 10) {
      out += " (";
      out += date;
      out += ")";
    }
  });
}
// A value the map does not list shows as its number.
void put_ENUM(table_call &c, uint64_t index, presence has, getter<uint64_t> get, const enum_map &map) {
  row(c, index, has, get, [&map](std::string &out, uint64_t v) {
    for (size_t i = 0; i < map.count; ++i) {
      if (map.texts[i].value == v) {
        out = map.texts[i].text;
        return;
      }
    }
    STATUS_APPEND(out, "%" PRIu64, v);
  });
}
// Bits outside the list are not shown; no listed bit set is the empty text.
void put_FLAGS(table_call &c, uint64_t index, presence has, getter<uint64_t> get, const flag_map &map) {
  row(c, index, has, get, [&map](std::string &out, uint64_t v) {
    for (size_t i = 0; i < map.count; ++i) {
      if (map.texts[i].value >= 64 || !(v >> map.texts[i].value & 1)) continue;
      if (!out.empty()) out += " | ";
      out += map.texts[i].text;
    }
  });
}

}  // namespace

// Each table expands the rows of its own group only.
#define STATUS_IN_adapter(...)
#define STATUS_IN_cluster(...)
#define STATUS_IN_host(...)
#define STATUS_IN_nbm(...)
#define STATUS_IN_vsu(...)
#define STATUS_READ(index, name, format, map) put_##format(c, index, mzl_has_##name, mzl_##name, map_##map);

void print_adapter_field(mzl_handle_t adapter, char **slots, bool show_unavailable, bool unavailable_detail,
                         const uint64_t *selector, FILE *errors, const status_library &lib) {
  table_call c{adapter, slots, show_unavailable, unavailable_detail, selector, {}, {}};
  if (lib.open(adapter, &c.err) != 0) return;
#undef STATUS_IN_adapter
#define STATUS_IN_adapter(...) __VA_ARGS__
#define STATUS_FIELD(group, index, name, format, map) STATUS_IN_##group(STATUS_READ(index, name, format, map))
#include "status_fields.def"
#undef STATUS_IN_adapter
#define STATUS_IN_adapter(...)
  if (lib.close(adapter, &c.err) != 0) std::fputs("Unable to close adapter_base handle\n", errors);
}

void print_cluster_field(mzl_handle_t cluster, char **slots, bool show_unavailable, bool unavailable_detail,
                         const uint64_t *selector) {
  table_call c{cluster, slots, show_unavailable, unavailable_detail, selector, {}, {}};
#undef STATUS_IN_cluster
#define STATUS_IN_cluster(...) __VA_ARGS__
#define STATUS_FIELD(group, index, name, format, map) STATUS_IN_##group(STATUS_READ(index, name, format, map))
#include "status_fields.def"
#undef STATUS_IN_cluster
#define STATUS_IN_cluster(...)
}

void print_host_field(mzl_handle_t host, char **slots, bool show_unavailable, bool unavailable_detail,
                      const uint64_t *selector) {
  table_call c{host, slots, show_unavailable, unavailable_detail, selector, {}, {}};
#undef STATUS_IN_host
#define STATUS_IN_host(...) __VA_ARGS__
#define STATUS_FIELD(group, index, name, format, map) STATUS_IN_##group(STATUS_READ(index, name, format, map))
#include "status_fields.def"
#undef STATUS_IN_host
#define STATUS_IN_host(...)
}

void print_nbm_field(mzl_handle_t nbm, char **slots, bool show_unavailable, bool unavailable_detail,
                     const uint64_t *selector, FILE *errors, const status_library &lib) {
  table_call c{nbm, slots, show_unavailable, unavailable_detail, selector, {}, {}};
  if (lib.open(nbm, &c.err) != 0) return;
#undef STATUS_IN_nbm
#define STATUS_IN_nbm(...) __VA_ARGS__
#define STATUS_FIELD(group, index, name, format, map) STATUS_IN_##group(STATUS_READ(index, name, format, map))
#include "status_fields.def"
#undef STATUS_IN_nbm
#define STATUS_IN_nbm(...)
  if (lib.close(nbm, &c.err) != 0) std::fputs("Unable to close nbm_base handle\n", errors);
}

void print_vsu_field(mzl_handle_t vsu, char **slots, bool show_unavailable, bool unavailable_detail,
                     const uint64_t *selector) {
  table_call c{vsu, slots, show_unavailable, unavailable_detail, selector, {}, {}};
#undef STATUS_IN_vsu
#define STATUS_IN_vsu(...) __VA_ARGS__
#define STATUS_FIELD(group, index, name, format, map) STATUS_IN_##group(STATUS_READ(index, name, format, map))
#include "status_fields.def"
#undef STATUS_IN_vsu
#define STATUS_IN_vsu(...)
}

}  // namespace vlx_status
