// The status tool's fields: five groups (adapter, cluster, host, flash
// module, storage unit), each a list of device-library attributes in index
// order, and the tables that turn one handle of a group into texts, one
// heap text per field slot. Everything here is expanded from
// status_fields.def.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "status_library.h"

namespace vlx_status {

constexpr size_t adapter_field_count = 52;
constexpr size_t cluster_field_count = 2;
constexpr size_t host_field_count = 11;
constexpr size_t nbm_field_count = 275;
constexpr size_t vsu_field_count = 12;

// The formats of status_fields.def; HIDDEN marks a row that is never read.
enum class field_format { TEXT, U8, FLAG, U16, HEX16, U32, U64, FLOAT, TIMESTAMP, ENUM, FLAGS, HIDDEN };

struct field_row {
  uint64_t index;
  const char *name;
  field_format format;
  const char *map;  // "none" unless ENUM or FLAGS
};

struct field_group {
  const char *kind;    // the library's handle kind
  const char *prefix;  // the listing prefix; null for a group that is not listed
  const field_row *rows;
  size_t count;
};

extern const std::array<field_row, adapter_field_count> adapter_field_rows;
extern const std::array<field_row, cluster_field_count> cluster_field_rows;
extern const std::array<field_row, host_field_count> host_field_rows;
extern const std::array<field_row, nbm_field_count> nbm_field_rows;
extern const std::array<field_row, vsu_field_count> vsu_field_rows;
// adapter, cluster, host, nbm, vsu
extern const std::array<field_group, 5> field_groups;

extern const std::array<const char *, adapter_field_count> adapter_field_names;
extern const std::array<const char *, cluster_field_count> cluster_field_names;
extern const std::array<const char *, host_field_count> host_field_names;
extern const std::array<const char *, nbm_field_count> nbm_field_names;
extern const std::array<const char *, vsu_field_count> vsu_field_names;
// 1 for a field whose attribute is private: never filled, not listed.
extern const std::array<uint8_t, adapter_field_count> adapter_field_hidden;
extern const std::array<uint8_t, nbm_field_count> nbm_field_hidden;
extern const std::array<uint8_t, vsu_field_count> vsu_field_hidden;

// What a field without a value shows with -u, and the start of what it
// shows with -U (the library's reason follows).
constexpr char unavailable_text[] = "Unavailable.";
constexpr size_t unavailable_text_length = sizeof unavailable_text - 1;
constexpr char unavailable_prefix[] = "Unavailable: ";
constexpr size_t unavailable_prefix_length = sizeof unavailable_prefix - 1;

// A slot holds a malloc'd text or null. Both stores free what the slot held
// first, so a slot array filled again leaks nothing; a text that cannot be
// allocated leaves the slot null, as a field without a value.
void set_field_text(char **slots, uint64_t index, const char *text, size_t length);
void set_field_unavailable(char **slots, uint64_t index, bool with_reason, const char *reason);
// Frees every text of a slot array and sets the slots null.
void free_field_slots(char **slots, size_t count);

// The first of `count` names equal to `name` (byte for byte); false when
// none is.
bool find_field_index(const char *const *names, uint64_t count, const char *name, uint64_t *index);

// One line "<prefix>.<name>" per field of the adapter, flash-module and
// storage-unit groups, in index order; hidden fields only when asked.
void list_fields(FILE *stream, bool include_hidden);

// The tables: every field of the handle's group (selector null) or only the
// field whose index *selector is, into the group's slots. A field without a
// value stores nothing, or with show_unavailable the unavailable text (with
// the library's reason when unavailable_detail is set). The adapter and
// flash-module tables open the handle around the call; an open failure
// writes nothing, a close failure prints one line on `errors`.
void print_adapter_field(mzl_handle_t adapter, char **slots, bool show_unavailable, bool unavailable_detail,
                         const uint64_t *selector, FILE *errors = stderr,
                         const status_library &lib = default_status_library);
void print_cluster_field(mzl_handle_t cluster, char **slots, bool show_unavailable, bool unavailable_detail,
                         const uint64_t *selector);
void print_host_field(mzl_handle_t host, char **slots, bool show_unavailable, bool unavailable_detail,
                      const uint64_t *selector);
void print_nbm_field(mzl_handle_t nbm, char **slots, bool show_unavailable, bool unavailable_detail,
                     const uint64_t *selector, FILE *errors = stderr,
                     const status_library &lib = default_status_library);
void print_vsu_field(mzl_handle_t vsu, char **slots, bool show_unavailable, bool unavailable_detail,
                     const uint64_t *selector);

}  // namespace vlx_status
