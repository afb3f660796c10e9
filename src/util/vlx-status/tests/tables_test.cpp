// The field tables over test handles: the library's own members read the
// scripted values, the tables turn them into slot texts.
#include <functional>

#include "status_fakes.h"

namespace status_test {
namespace {

using namespace vlx_status;

const std::string kError1 = "The bandwidth of the PCI slot is incompatible with the Nubrim.";
const std::string kError2 = "The Nubrim has reduced its write performance.";

enum class table { adapter, cluster, host, nbm, vsu };

uint64_t kind_of(table t) {
  switch (t) {
    case table::adapter: return MZL_HANDLE_ADAPTER;
    case table::cluster: return MZL_HANDLE_CLUSTER;
    case table::host: return MZL_HANDLE_HOST;
    case table::nbm: return MZL_HANDLE_NBM;
    case table::vsu: return MZL_HANDLE_VSU;
  }
  return 0;
}

// Runs the table for every field and gives the text of `field`.
std::string fill_all(table t, mzl_handle_t h, const char *field) {
  switch (t) {
    case table::adapter: {
      slot_array<adapter_field_count> s;
      print_adapter_field(h, s.slots, false, false, nullptr);
      return s.text(index_of(adapter_field_names, field));
    }
    case table::cluster: {
      slot_array<cluster_field_count> s;
      print_cluster_field(h, s.slots, false, false, nullptr);
      return s.text(index_of(cluster_field_names, field));
    }
    case table::host: {
      slot_array<host_field_count> s;
      print_host_field(h, s.slots, false, false, nullptr);
      return s.text(index_of(host_field_names, field));
    }
    case table::nbm: {
      slot_array<nbm_field_count> s;
      print_nbm_field(h, s.slots, false, false, nullptr);
      return s.text(index_of(nbm_field_names, field));
    }
    case table::vsu: {
      slot_array<vsu_field_count> s;
      print_vsu_field(h, s.slots, false, false, nullptr);
      return s.text(index_of(vsu_field_names, field));
    }
  }
  return {};
}

struct format_case {
  const char *what;
  table group;
  std::map<std::string, value> values;
  const char *field;
  std::string want;
  // Attributes whose presence test finds a value and whose read then fails.
  std::vector<std::string> failing_reads = {};
};

class tables : public status_fixture {};

TEST_F(tables, values_become_texts) {
  const uint64_t big = (uint64_t(1) << 40) + 1;
  const std::vector<format_case> cases = {
      {"hexadecimal 4096", table::nbm, {{"pci_vendor_id", uint64_t(4096)}}, "pci_vendor_id", "1000"},
      {"hexadecimal 43981", table::nbm, {{"pci_vendor_id", uint64_t(43981)}}, "pci_vendor_id", "abcd"},
      {"hexadecimal 10", table::nbm, {{"pci_vendor_id", uint64_t(10)}}, "pci_vendor_id", "a"},
      // The hexadecimal rows do not leave the next rows in hexadecimal.
      {"decimal after a hexadecimal row", table::nbm,
       {{"pci_device_id", uint64_t(0xabcd)}, {"pci_domain", uint64_t(17)}}, "pci_domain", "17"},
      {"8-bit after the last hexadecimal row", table::nbm,
       {{"pci_vendor_id", uint64_t(4096)}, {"pcie_link_lanes", uint64_t(16)}}, "pcie_link_lanes", "16"},
      {"float 45.5", table::nbm, {{"temp_internal_deg_c", 45.5}}, "temp_internal_deg_c", "45.50"},
      {"float 0.004", table::nbm, {{"temp_internal_deg_c", 0.004}}, "temp_internal_deg_c", "0.00"},
      {"float -3", table::nbm, {{"temp_internal_deg_c", -3.0}}, "temp_internal_deg_c", "-3.00"},
      {"32-bit after a float row", table::nbm,
       {{"rated_writes_remaining_percent", 97.25}, {"required_pcie_bandwidth_mbps", uint64_t(2000)}},
       "required_pcie_bandwidth_mbps", "2000"},
      {"timestamp", table::nbm, {{"first_use_ts", int64_t(86400)}}, "first_use_ts", "86400 (1970-01-02)"},
      {"timestamp before the epoch", table::nbm, {{"origin_ts", int64_t(-86400)}}, "origin_ts",
       "-86400 (1969-12-31)"},
      {"timestamp past any date", table::nbm, {{"origin_ts", int64_t(INT64_MAX)}}, "origin_ts",
       "9223372036854775807"},
      {"board kind 10", table::nbm, {{"board_kind", uint64_t(10)}}, "board_kind", "Avonel Pellory 3 Adapter"},
      {"adapter board kind 11", table::adapter, {{"board_kind", uint64_t(11)}}, "board_kind", "2.5 inch Fused"},
      {"board kind outside the map", table::adapter, {{"board_kind", uint64_t(16)}}, "board_kind", "16"},
      {"oem 0", table::nbm, {{"oem", uint64_t(0)}}, "oem", "Vortelix"},
      {"module state 5", table::nbm, {{"nbm_state", uint64_t(5)}}, "nbm_state", "Minimal Mode"},
      {"module state outside the map", table::nbm, {{"nbm_state", uint64_t(8)}}, "nbm_state", "8"},
      {"link speed 0", table::adapter, {{"pcie_link_speed_gtps", uint64_t(0)}}, "pcie_link_speed_gtps", "2.5"},
      {"shared governor map", table::nbm, {{"write_reg_total_level", uint64_t(1)}}, "write_reg_total_level",
       "Active"},
      {"errors bits 1 and 2", table::nbm, {{"current_errors", uint64_t(6)}}, "current_errors",
       kError1 + " | " + kError2},
      {"no warning", table::nbm, {{"current_warnings", uint64_t(0)}}, "current_warnings", ""},
      {"an error bit outside the list", table::nbm, {{"current_errors", uint64_t(1) << 12}}, "current_errors", ""},
      {"bit 63 outside the list", table::nbm, {{"nand_module_mask", uint64_t(1) << 63 | 2}}, "nand_module_mask",
       "NM 1"},
      {"module mask 5", table::nbm, {{"nand_module_mask", uint64_t(5)}}, "nand_module_mask", "NM 0 | NM 2"},
      {"64-bit above 32 bits", table::nbm, {{"size_bytes", big}}, "size_bytes", "1099511627777"},
      {"8-bit flag", table::nbm, {{"atomic_writes_available", uint64_t(1)}}, "atomic_writes_available", "1"},
      {"8-bit number", table::nbm, {{"pci_bus", uint64_t(130)}}, "pci_bus", "130"},
      {"adapter float", table::adapter, {{"bus_volts", 12.0}}, "bus_volts", "12.00"},
      {"adapter flag named has_", table::adapter, {{"has_pcie_errors", uint64_t(1)}}, "has_pcie_errors", "1"},
      {"text", table::nbm, {{"serial_number", std::string("1234")}}, "serial_number", "1234"},
      {"host flag", table::host, {{"driver_loaded", uint64_t(1)}}, "driver_loaded", "1"},
      {"host 64-bit", table::host, {{"ram_total_physical_bytes", big}}, "ram_total_physical_bytes",
       "1099511627777"},
      {"cluster text", table::cluster, {{"ip_address", std::string("10.0.0.7")}}, "ip_address", "10.0.0.7"},
      {"storage unit type", table::vsu, {{"vsu_type", uint64_t(1)}}, "vsu_type", "cache device"},
      {"storage unit 32-bit", table::vsu, {{"sector_size_bytes", uint64_t(4096)}}, "sector_size_bytes", "4096"},
      // A read that fails after its presence test said yes stores the text
      // of the failure value.
      {"failing decimal read", table::nbm, {{"pci_bus", uint64_t(130)}}, "pci_bus", "0", {"pci_bus"}},
      {"failing float read", table::nbm, {{"temp_internal_deg_c", 45.5}}, "temp_internal_deg_c", "0.00",
       {"temp_internal_deg_c"}},
      {"failing text read", table::nbm, {{"serial_number", std::string("1234")}}, "serial_number", "",
       {"serial_number"}},
      {"failing board kind read", table::adapter, {{"board_kind", uint64_t(3)}}, "board_kind", "Single Adapter",
       {"board_kind"}},
      {"failing storage-unit state read", table::vsu, {{"vsu_state", uint64_t(1)}}, "vsu_state", "Offline",
       {"vsu_state"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t kind = kind_of(c.group);
    mzl_test::fake_handle *h = handle(kind, c.values);
    for (const auto &name : c.failing_reads) h->failing_reads.insert(field_id(name.c_str(), kind));
    EXPECT_EQ(fill_all(c.group, h, c.field), c.want);
  }
}

// Every visible flash-module row with a value: exactly its 196 slots are
// written, the hidden ones never, not even as unavailable.
TEST_F(tables, every_visible_row_and_no_hidden_one) {
  mzl_test::fake_handle *h = handle(MZL_HANDLE_NBM);
  for (const field_row &r : nbm_field_rows) {
    const uint32_t id = field_id(r.name, MZL_HANDLE_NBM);
    switch (mzl_sdk_field_table[id].type) {
      case MZL_TYPE_STRING: h->script[id] = std::string("t"); break;
      case MZL_TYPE_FLOAT: h->script[id] = 1.0; break;
      case MZL_TYPE_INT64: h->script[id] = int64_t(1); break;
      default: h->script[id] = uint64_t(1); break;
    }
  }
  slot_array<nbm_field_count> s;
  print_nbm_field(h, s.slots, true, true, nullptr);
  EXPECT_EQ(s.filled(), 196u);
  for (size_t i = 0; i < nbm_field_count; ++i) EXPECT_EQ(s.slots[i] == nullptr, nbm_field_hidden[i] != 0) << i;
  EXPECT_EQ(h->opens, 1);
  EXPECT_EQ(h->closes, 1);
}

TEST_F(tables, a_field_without_a_value) {
  struct mode {
    bool show, detail;
    std::string want;
  };
  const std::vector<mode> modes = {
      {false, false, "(null)"},
      {true, false, "Unavailable."},
      {true, true, "Unavailable: driver_version is not available."},
  };
  for (const auto &m : modes) {
    SCOPED_TRACE(m.want);
    mzl_test::fake_handle *h = handle(MZL_HANDLE_NBM);
    slot_array<nbm_field_count> s;
    print_nbm_field(h, s.slots, m.show, m.detail, nullptr);
    EXPECT_EQ(s.text(index_of(nbm_field_names, "driver_version")), m.want);
  }
}

// A selector picks exactly one visited row; a hidden index, one past the
// end or one whose low 32 bits name a row pick none. The handle is opened
// and closed once either way.
TEST_F(tables, selectors) {
  struct pick {
    table group;
    uint64_t selector;
    size_t want_filled;
  };
  const std::vector<pick> picks = {
      {table::nbm, 3, 1},
      {table::nbm, 28, 0},
      {table::nbm, 275, 0},
      {table::nbm, (uint64_t(1) << 32) + 3, 0},
      {table::adapter, 24, 1},
      {table::adapter, 25, 0},
      {table::adapter, 27, 0},
      {table::adapter, 52, 0},
  };
  for (const auto &p : picks) {
    SCOPED_TRACE(std::to_string(p.selector));
    // No value anywhere, -U: a picked row still gets its text.
    mzl_test::fake_handle *h = handle(kind_of(p.group));
    size_t filled = 0;
    if (p.group == table::nbm) {
      slot_array<nbm_field_count> s;
      print_nbm_field(h, s.slots, true, true, &p.selector);
      filled = s.filled();
      if (p.want_filled) {
        EXPECT_NE(s.slots[p.selector], nullptr);
      }
    } else {
      slot_array<adapter_field_count> s;
      print_adapter_field(h, s.slots, true, true, &p.selector);
      filled = s.filled();
      if (p.want_filled) {
        EXPECT_NE(s.slots[p.selector], nullptr);
      }
    }
    EXPECT_EQ(filled, p.want_filled);
    EXPECT_EQ(h->opens, 1);
    EXPECT_EQ(h->closes, 1);
  }
}

TEST_F(tables, open_and_close_failures) {
  for (table t : {table::nbm, table::adapter}) {
    const uint64_t kind = kind_of(t);
    const std::string what = t == table::nbm ? "nbm_base" : "adapter_base";
    SCOPED_TRACE(what);
    auto run = [&](mzl_test::fake_handle *h, size_t *filled, captured &errors) {
      if (t == table::nbm) {
        slot_array<nbm_field_count> s;
        print_nbm_field(h, s.slots, true, true, nullptr, errors.file());
        *filled = s.filled();
      } else {
        slot_array<adapter_field_count> s;
        print_adapter_field(h, s.slots, true, true, nullptr, errors.file());
        *filled = s.filled();
      }
    };
    // Not opened: nothing stored even with -U, nothing printed, no close.
    mzl_test::fake_handle *shut = handle(kind, {{"serial_number", std::string("1234")}});
    shut->open_result = 2;
    captured quiet;
    size_t filled = 99;
    run(shut, &filled, quiet);
    EXPECT_EQ(filled, 0u);
    EXPECT_EQ(shut->closes, 0);
    EXPECT_EQ(quiet.text(), "");
    // Not closed: one line, and the texts stay.
    mzl_test::fake_handle *stuck = handle(kind, {{"serial_number", std::string("1234")}});
    stuck->close_result = 11;
    captured errors;
    run(stuck, &filled, errors);
    EXPECT_EQ(filled, t == table::nbm ? 196u : 50u);
    EXPECT_EQ(errors.text(), "Unable to close " + what + " handle\n");
  }
}

// The single-field mode fills one storage-unit slot array once per unit:
// each fill frees the text it replaces (LeakSanitizer checks at exit).
TEST_F(tables, a_slot_array_filled_again_keeps_the_last_texts) {
  mzl_test::fake_handle *first = handle(MZL_HANDLE_VSU, {{"device_name", std::string("vsu-a")}});
  mzl_test::fake_handle *second = handle(MZL_HANDLE_VSU, {{"device_name", std::string("vsu-b")}});
  slot_array<vsu_field_count> s;
  print_vsu_field(first, s.slots, true, false, nullptr);
  print_vsu_field(second, s.slots, true, false, nullptr);
  EXPECT_EQ(s.text(0), "vsu-b");
  EXPECT_EQ(s.text(1), "Unavailable.");
  EXPECT_EQ(s.filled(), vsu_field_count);
}

TEST(slot_stores, replace_and_terminate) {
  char *slots[2] = {};
  set_field_text(slots, 1, "abcdef", 3);
  EXPECT_STREQ(slots[1], "abc");
  set_field_unavailable(slots, 1, true, "why");
  EXPECT_STREQ(slots[1], "Unavailable: why");
  set_field_unavailable(slots, 1, false, "ignored");
  EXPECT_STREQ(slots[1], "Unavailable.");
  EXPECT_EQ(slots[0], nullptr);
  free_field_slots(slots, 2);
  EXPECT_EQ(slots[1], nullptr);
}

}  // namespace
}  // namespace status_test
