// The field rows, name lists and hidden marks expanded from the data, the
// slot stores, the name lookup and the listing.
#include "status_fields.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace vlx_status {

namespace {

// Row expansions keep the rows of one group.
#define STATUS_IN_adapter(...)
#define STATUS_IN_cluster(...)
#define STATUS_IN_host(...)
#define STATUS_IN_nbm(...)
#define STATUS_IN_vsu(...)

#define STATUS_ROW(index, name, format, map) field_row{index, #name, field_format::format, #map},

template <size_t N>
constexpr bool rows_in_index_order(const std::array<field_row, N> &rows) {
  for (size_t i = 0; i < N; ++i)
    if (rows[i].index != i) return false;
  return true;
}

template <size_t N>
constexpr std::array<const char *, N> names_of(const std::array<field_row, N> &rows) {
  std::array<const char *, N> names{};
  for (size_t i = 0; i < N; ++i) names[i] = rows[i].name;
  return names;
}

template <size_t N>
constexpr std::array<uint8_t, N> hidden_of(const std::array<field_row, N> &rows) {
  std::array<uint8_t, N> hidden{};
  for (size_t i = 0; i < N; ++i) hidden[i] = rows[i].format == field_format::HIDDEN ? 1 : 0;
  return hidden;
}

}  // namespace

#undef STATUS_IN_adapter
#define STATUS_IN_adapter(...) __VA_ARGS__
#define STATUS_FIELD(group, index, name, format, map) STATUS_IN_##group(STATUS_ROW(index, name, format, map))
#define STATUS_HIDDEN(group, index, name) STATUS_IN_##group(STATUS_ROW(index, name, HIDDEN, none))
constexpr std::array<field_row, adapter_field_count> adapter_rows = {{
#include "status_fields.def"
}};
#undef STATUS_IN_adapter
#define STATUS_IN_adapter(...)

#undef STATUS_IN_cluster
#define STATUS_IN_cluster(...) __VA_ARGS__
#define STATUS_FIELD(group, index, name, format, map) STATUS_IN_##group(STATUS_ROW(index, name, format, map))
#define STATUS_HIDDEN(group, index, name) STATUS_IN_##group(STATUS_ROW(index, name, HIDDEN, none))
constexpr std::array<field_row, cluster_field_count> cluster_rows = {{
#include "status_fields.def"
}};
#undef STATUS_IN_cluster
#define STATUS_IN_cluster(...)

#undef STATUS_IN_host
#define STATUS_IN_host(...) __VA_ARGS__
#define STATUS_FIELD(group, index, name, format, map) STATUS_IN_##group(STATUS_ROW(index, name, format, map))
#define STATUS_HIDDEN(group, index, name) STATUS_IN_##group(STATUS_ROW(index, name, HIDDEN, none))
constexpr std::array<field_row, host_field_count> host_rows = {{
#include "status_fields.def"
}};
#undef STATUS_IN_host
#define STATUS_IN_host(...)

#undef STATUS_IN_nbm
#define STATUS_IN_nbm(...) __VA_ARGS__
#define STATUS_FIELD(group, index, name, format, map) STATUS_IN_##group(STATUS_ROW(index, name, format, map))
#define STATUS_HIDDEN(group, index, name) STATUS_IN_##group(STATUS_ROW(index, name, HIDDEN, none))
constexpr std::array<field_row, nbm_field_count> nbm_rows = {{
#include "status_fields.def"
}};
#undef STATUS_IN_nbm
#define STATUS_IN_nbm(...)

#undef STATUS_IN_vsu
#define STATUS_IN_vsu(...) __VA_ARGS__
#define STATUS_FIELD(group, index, name, format, map) STATUS_IN_##group(STATUS_ROW(index, name, format, map))
#define STATUS_HIDDEN(group, index, name) STATUS_IN_##group(STATUS_ROW(index, name, HIDDEN, none))
constexpr std::array<field_row, vsu_field_count> vsu_rows = {{
#include "status_fields.def"
}};
#undef STATUS_IN_vsu
#define STATUS_IN_vsu(...)

// A row out of place, or a group with a row too many or too few (the last
// entry would stay zero), stops the build.
static_assert(rows_in_index_order(adapter_rows), "adapter rows out of index order");
static_assert(rows_in_index_order(cluster_rows), "cluster rows out of index order");
static_assert(rows_in_index_order(host_rows), "host rows out of index order");
static_assert(rows_in_index_order(nbm_rows), "flash-module rows out of index order");
static_assert(rows_in_index_order(vsu_rows), "storage-unit rows out of index order");

const std::array<field_row, adapter_field_count> adapter_field_rows = adapter_rows;
const std::array<field_row, cluster_field_count> cluster_field_rows = cluster_rows;
const std::array<field_row, host_field_count> host_field_rows = host_rows;
const std::array<field_row, nbm_field_count> nbm_field_rows = nbm_rows;
const std::array<field_row, vsu_field_count> vsu_field_rows = vsu_rows;

const std::array<field_group, 5> field_groups = {{
    {"adapter", "adapter", adapter_field_rows.data(), adapter_field_count},
    {"cluster", nullptr, cluster_field_rows.data(), cluster_field_count},
    {"host", nullptr, host_field_rows.data(), host_field_count},
    {"nbm", "nbm", nbm_field_rows.data(), nbm_field_count},
    {"vsu", "vsu", vsu_field_rows.data(), vsu_field_count},
}};

const std::array<const char *, adapter_field_count> adapter_field_names = names_of(adapter_rows);
const std::array<const char *, cluster_field_count> cluster_field_names = names_of(cluster_rows);
const std::array<const char *, host_field_count> host_field_names = names_of(host_rows);
const std::array<const char *, nbm_field_count> nbm_field_names = names_of(nbm_rows);
const std::array<const char *, vsu_field_count> vsu_field_names = names_of(vsu_rows);
const std::array<uint8_t, adapter_field_count> adapter_field_hidden = hidden_of(adapter_rows);
const std::array<uint8_t, nbm_field_count> nbm_field_hidden = hidden_of(nbm_rows);
const std::array<uint8_t, vsu_field_count> vsu_field_hidden = hidden_of(vsu_rows);

void set_field_text(char **slots, uint64_t index, const char *text, size_t length) {
  std::free(slots[index]);
  slots[index] = nullptr;
  char *copy = static_cast<char *>(std::malloc(length + 1));
  if (!copy) return;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  slots[index] = copy;
}

void set_field_unavailable(char **slots, uint64_t index, bool with_reason, const char *reason) {
  if (!with_reason) {
    set_field_text(slots, index, unavailable_text, unavailable_text_length);
    return;
  }
  const char *why = reason ? reason : "";
  const size_t why_length = std::strlen(why);
  std::free(slots[index]);
  slots[index] = nullptr;
  char *text = static_cast<char *>(std::malloc(unavailable_prefix_length + why_length + 1));
  if (!text) return;
  std::memcpy(text, unavailable_prefix, unavailable_prefix_length);
  std::memcpy(text + unavailable_prefix_length, why, why_length + 1);
  slots[index] = text;
}

void free_field_slots(char **slots, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    std::free(slots[i]);
    slots[i] = nullptr;
  }
}

bool find_field_index(const char *const *names, uint64_t count, const char *name, uint64_t *index) {
  if (!names || !name) return false;
  for (uint64_t i = 0; i < count; ++i) {
    if (std::strcmp(names[i], name) == 0) {
      *index = i;
      return true;
    }
  }
  return false;
}

void list_fields(FILE *stream, bool include_hidden) {
  for (const field_group &g : field_groups) {
    if (!g.prefix) continue;
    for (size_t i = 0; i < g.count; ++i) {
      if (g.rows[i].format == field_format::HIDDEN && !include_hidden) continue;
      std::fprintf(stream, "%s.%s\n", g.prefix, g.rows[i].name);
    }
  }
}

}  // namespace vlx_status
