// The field rows as data: their counts, formats and hidden marks, the
// listing, the name lookup, and every row checked against the device
// library's own attribute table.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "status_fields.h"

namespace {

using namespace vlx_status;

// Runs list_fields into a memory stream and splits the result into lines. ASSERT macros need a
// function returning void, so a failed open is recorded with EXPECT and answered with an empty
// list.
std::vector<std::string> listing(bool include_hidden) {
  char *text = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&text, &size);
  EXPECT_NE(f, nullptr);
  if (!f) return {};
  list_fields(f, include_hidden);
  // The buffer pointer and size are only dependable after a flush or close, so the stream is
  // closed before text is read. The string then copies the buffer, which the caller has to free.
  std::fclose(f);
  std::vector<std::string> lines;
  std::istringstream in(std::string(text, size));
  std::free(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Counts the rows of each format. A format that does not occur gets no key, so comparing with an
// expected map also proves that no unlisted format is in use.
std::map<field_format, size_t> formats_of(const field_group &g) {
  std::map<field_format, size_t> n;
  for (size_t i = 0; i < g.count; ++i) ++n[g.rows[i].format];
  return n;
}

TEST(field_tables, counts_formats_and_hidden_marks) {
  // Fatal on failure, because the code below indexes the groups 0 to 4.
  ASSERT_EQ(field_groups.size(), 5u);
  const std::vector<std::pair<std::string, size_t>> counts = {
      {"adapter", 52}, {"cluster", 2}, {"host", 11}, {"nbm", 275}, {"vsu", 12}};
  for (size_t g = 0; g < counts.size(); ++g) {
    EXPECT_EQ(field_groups[g].kind, counts[g].first);
    EXPECT_EQ(field_groups[g].count, counts[g].second) << counts[g].first;
  }
  using F = field_format;
  // The counts add up to the group's 275 rows. Without the 79 hidden ones 196 are left, the number
  // the listing test expects.
  const std::map<F, size_t> nbm = {{F::TEXT, 31}, {F::U8, 32},       {F::U16, 7},   {F::HEX16, 5},
                                   {F::U32, 55},  {F::U64, 16},      {F::FLOAT, 26}, {F::TIMESTAMP, 2},
                                   {F::ENUM, 16}, {F::FLAGS, 6},     {F::HIDDEN, 79}};
  EXPECT_EQ(formats_of(field_groups[3]), nbm);
  // These add up to 52 rows, 50 of them not hidden.
  const std::map<F, size_t> adapter = {{F::TEXT, 14}, {F::FLOAT, 10}, {F::FLAG, 9}, {F::U8, 9},
                                       {F::U16, 1},   {F::U32, 1},    {F::ENUM, 6}, {F::HIDDEN, 2}};
  EXPECT_EQ(formats_of(field_groups[0]), adapter);

  std::vector<size_t> hidden;
  for (size_t i = 0; i < adapter_field_count; ++i)
    if (adapter_field_hidden[i]) hidden.push_back(i);
  EXPECT_EQ(hidden, (std::vector<size_t>{25, 27}));
  size_t nbm_hidden = 0;
  // The marks are summed, not tested for being non-zero, so a mark other than 0 or 1 would upset
  // the count.
  for (uint8_t h : nbm_field_hidden) nbm_hidden += h;
  EXPECT_EQ(nbm_hidden, 79u);
  EXPECT_EQ(nbm_field_hidden[28], 1);
  for (uint8_t h : vsu_field_hidden) EXPECT_EQ(h, 0);
  // Every enumeration and flag-list row names its map, no other row does.
  for (const field_group &g : field_groups)
    for (size_t i = 0; i < g.count; ++i) {
      const field_row &r = g.rows[i];
      const bool mapped = r.format == F::ENUM || r.format == F::FLAGS;
      // Compares two truths, so it fails both for an enumeration without a map and for a plain row
      // that names one.
      EXPECT_EQ(std::string(r.map) != "none", mapped) << g.kind << "." << r.name;
    }
}

TEST(field_tables, listing) {
  const auto shown = listing(false);
  // 50 adapter, 196 module and 12 unit rows. Host and cluster fields are not listed.
  ASSERT_EQ(shown.size(), 258u);
  EXPECT_EQ(shown.front(), "adapter.board_kind");
  EXPECT_EQ(shown.back(), "vsu.vsu_type");
  size_t adapters = 0, modules = 0, units = 0;
  for (const auto &line : shown) {
    EXPECT_EQ(line.find("part_number_ea"), std::string::npos);
    EXPECT_EQ(line.find("part_number_ma"), std::string::npos);
    // rfind with position 0 can match only at the start of the line; the resulting bool adds 0 or
    // 1.
    adapters += line.rfind("adapter.", 0) == 0;
    modules += line.rfind("nbm.", 0) == 0;
    units += line.rfind("vsu.", 0) == 0;
  }
  EXPECT_EQ(adapters, 50u);
  EXPECT_EQ(modules, 196u);
  EXPECT_EQ(units, 12u);
  const auto all = listing(true);
  // With the hidden rows the three groups give 52 + 275 + 12 = 339 lines.
  ASSERT_EQ(all.size(), 339u);
  EXPECT_EQ(all[25], "adapter.part_number_ea");
  EXPECT_EQ(all[52 + 28], "nbm.dual_plane_enabled");
  EXPECT_EQ(all[52 + 274], "nbm.write_throttling_state");
}

TEST(field_tables, lookup_is_exact) {
  struct lookup {
    const char *name;
    bool found;
    uint64_t index;
  };
  // The misses differ from a real name by case, a missing letter or a trailing blank, or belong to
  // another group: vsu_type is not an adapter field.
  const std::vector<lookup> cases = {
      {"board_kind", true, 0},    {"smp_boot_version", true, 51}, {"part_number_ea", true, 25},
      {"Board_kind", false, 0},   {"board_kin", false, 0},        {"board_kind ", false, 0},
      {"", false, 0},             {"vsu_type", false, 0},
  };
  for (const auto &c : cases) {
    // 999 is no valid index here. Finding it unchanged after a miss shows that a failed lookup
    // leaves the output alone.
    uint64_t index = 999;
    EXPECT_EQ(find_field_index(adapter_field_names.data(), adapter_field_count, c.name, &index), c.found)
        << c.name;
    EXPECT_EQ(index, c.found ? c.index : 999u) << c.name;
  }
  uint64_t index = 0;
  EXPECT_TRUE(find_field_index(vsu_field_names.data(), vsu_field_count, "vsu_type", &index));
  EXPECT_EQ(index, 11u);
  // The lookup gives the first match: a name twice in a group would hide
  // its second field from the single-field mode.
  for (const field_group &g : field_groups) {
    std::set<std::string> names;
    // insert reports false in second when the name is already in the set.
    for (size_t i = 0; i < g.count; ++i) EXPECT_TRUE(names.insert(g.rows[i].name).second) << g.rows[i].name;
  }
}

// One attribute row of the library's table: its type, whether it is
// private, and the kinds that carry it.
struct library_attribute {
  std::string type;
  bool is_private;
};

// Reads the library's table into a map keyed by name and kind, since one attribute can belong to
// several kinds. Blank lines, lines starting with #, rows with fewer than six columns and rows
// whose members column lacks get are skipped.
std::map<std::pair<std::string, std::string>, library_attribute> library_attributes() {
  std::map<std::pair<std::string, std::string>, library_attribute> by_name_and_kind;
  std::ifstream in(STATUS_LIBRARY_FIELDS);
  EXPECT_TRUE(in.good()) << STATUS_LIBRARY_FIELDS;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    std::string id, name, type, access, members, kinds;
    if (!(row >> id >> name >> type >> access >> members >> kinds) || members.find("get") == std::string::npos)
      continue;
    std::istringstream each(kinds);
    // The kinds are separated by commas, and anything from a colon on is cut off: nbm:1 would be
    // stored under nbm. Without a colon find gives npos and the whole word is kept.
    for (std::string k; std::getline(each, k, ',');)
      by_name_and_kind[{name, k.substr(0, k.find(':'))}] = {type, access == "priv"};
  }
  return by_name_and_kind;
}

TEST(field_tables, every_row_agrees_with_the_library) {
  const auto attributes = library_attributes();
  ASSERT_FALSE(attributes.empty());
  using F = field_format;
  // Several formats share a library type, as U8 and FLAG do. HIDDEN has no entry, and at() would
  // throw for it, so the loop below looks up only the other formats.
  const std::map<F, std::string> type_of = {
      {F::TEXT, "string"}, {F::U8, "uint8"},   {F::FLAG, "uint8"},      {F::U16, "uint16"},
      {F::HEX16, "uint16"}, {F::U32, "uint32"}, {F::U64, "uint64"},     {F::FLOAT, "float"},
      {F::TIMESTAMP, "int64"}, {F::ENUM, "uint64"}, {F::FLAGS, "uint64"}};
  // Host and cluster have no array of marks; their rows count as not hidden.
  const std::map<std::string, const uint8_t *> hidden = {
      {"adapter", adapter_field_hidden.data()}, {"nbm", nbm_field_hidden.data()}, {"vsu", vsu_field_hidden.data()}};
  size_t checked = 0;
  for (const field_group &g : field_groups) {
    for (size_t i = 0; i < g.count; ++i) {
      const field_row &r = g.rows[i];
      SCOPED_TRACE(std::string(g.kind) + "." + r.name);
      auto a = attributes.find({r.name, g.kind});
      // Fatal, because the iterator is dereferenced just below.
      ASSERT_NE(a, attributes.end()) << "no such attribute of the kind";
      auto h = hidden.find(g.kind);
      const bool is_hidden = h != hidden.end() && h->second[i];
      EXPECT_EQ(is_hidden, a->second.is_private);
      EXPECT_EQ(r.format == F::HIDDEN, is_hidden);
      if (r.format != F::HIDDEN) {
        EXPECT_EQ(type_of.at(r.format), a->second.type);
      }
      ++checked;
    }
  }
  // 52 + 2 + 11 + 275 + 12 rows, so an empty or shortened group cannot pass unnoticed.
  EXPECT_EQ(checked, 352u);
}

}  // namespace
