// What the model's tests share: the golden tables of the instances (one
// table per class in golden/, `property<TAB>value` lines, sections
// `[name]` for classes with several instances, in the kit's value print)
// and the records of the first fixture: vendor Vortelix, module 1234 as
// vxc0, storage unit fioa, host hostA, every attribute the builders read.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <variant>

#include <boost/make_shared.hpp>

#include "vlx_smis/model/builders/builders.h"

namespace model_test {

using namespace cimple;

inline vlx::const_string_ptr_t txt(const char* s) { return boost::make_shared<const std::string>(s); }

// The kit's value print: null, true/false, decimal numbers, texts as they
// are, arrays as {a, b} with their texts quoted.
inline std::string print_scalar(const auto& v, bool quoted) {
  using T = std::decay_t<decltype(v)>;
  std::ostringstream os;
  if constexpr (std::is_same_v<T, boolean>) {
    os << (v ? "true" : "false");
  } else if constexpr (std::is_same_v<T, String>) {
    if (quoted) os << '"' << v.str() << '"';
    else os << v.str();
  } else if constexpr (std::is_same_v<T, Datetime>) {
    os << v.ascii();
  } else if constexpr (std::is_same_v<T, Char16>) {
    os << v.code;
  } else if constexpr (std::is_floating_point_v<T>) {
    os << std::setprecision(9) << v;
  } else {
    os << +v;
  }
  return os.str();
}

inline std::string print(const Value& v) {
  if (v.null()) return "null";
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, Ref<Instance>>) {
          return "null";
        } else if constexpr (requires { x.size(); x.begin(); } && !std::is_same_v<T, String>) {
          std::string out = "{";
          bool first = true;
          for (const auto& e : x) {
            if (!first) out += ", ";
            first = false;
            out += print_scalar(static_cast<std::decay_t<decltype(*x.data())>>(e), true);
          }
          return out + "}";
        } else {
          return print_scalar(x, false);
        }
      },
      v.data);
}

inline std::string print(const Instance* inst, const char* name) {
  const std::optional<Value> v = get_value(inst, name);
  return v ? print(*v) : "<no such property>";
}

// Section name -> (property -> expected print).
using golden_table = std::map<std::string, std::map<std::string, std::string>>;

inline golden_table read_golden(const std::string& cls) {
  golden_table t;
  std::ifstream in(std::string(VLX_GOLDEN_DIR) + "/" + cls + ".tsv");
  EXPECT_TRUE(in) << "no golden table for " << cls;
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      t[section];
      continue;
    }
    const auto tab = line.find('\t');
    EXPECT_NE(tab, std::string::npos) << cls << ": " << line;
    if (tab == std::string::npos) continue;
    t[section][line.substr(0, tab)] = line.substr(tab + 1);
  }
  return t;
}

// Every property of the instance against the table's section; what the
// table leaves out against a fresh instance with the class's defaults.
template <class T>
void expect_golden(const Ref<T>& inst, const std::string& section = {}) {
  const Meta_Class* mc = &T::static_meta_class;
  const golden_table table = read_golden(mc->name);
  const auto it = table.find(section);
  ASSERT_NE(it, table.end()) << mc->name << " has no section [" << section << "]";
  const auto& expected = it->second;
  Ref<T> defaults(create<T>(true));
  for (std::size_t i = 0; i < mc->num_meta_features; ++i) {
    const Meta_Feature* f = mc->meta_features[i];
    if (!(f->flags & CIMPLE_FLAG_PROPERTY)) continue;
    const auto e = expected.find(f->name);
    const std::string want = e != expected.end() ? e->second : print(defaults.get(), f->name);
    EXPECT_EQ(print(inst.get(), f->name), want)
        << mc->name << (section.empty() ? "" : " [" + section + "]") << "." << f->name;
  }
  for (const auto& [name, value] : expected)
    EXPECT_TRUE(get_value(inst.get(), name.c_str())) << mc->name << " has no " << name;
  EXPECT_EQ(inst->name_space, "vlx/cimv2");
}

template <class T>
Ref<T> fresh() {
  return Ref<T>(create<T>(true));
}

inline const std::string ns = "vlx/cimv2";
inline const std::string vendor = "Vortelix";
inline const std::string host = "hostA";
inline const std::string device_key = "Vortelix:vxc0";
inline const std::string storage_key = "Vortelix:fioa";

// A module record with every attribute the builders read.
inline boost::shared_ptr<vlx::nbm> full_nbm() {
  auto n = boost::make_shared<vlx::nbm>();
  n->set_uuid(txt("1234"));
  n->set_device_name(txt("vxc0"));
  n->set_device_label(txt("vxa"));
  n->set_pci_addr(txt("0000:04:00.0"));
  n->set_product_name(txt("Vortelix Quillon 1600GB"));
  n->set_board_name(txt("Quillon board"));
  n->set_part_number_sku(txt("SKU-1600"));
  n->set_part_number_legacy(txt("PN-1600"));
  n->set_oem_part_number_replacement(txt("SPN-1600"));
  n->set_part_number_pa(txt("PA-1600"));
  n->set_oem_sku(txt("OEM-SKU-9"));
  n->set_oem_serial_number(txt("OEM-SN-9"));
  n->set_oem(static_cast<vlx_oem_t>(0));
  n->set_virtual_controller_number(2);
  n->set_virtual_controller_active_count(3);
  n->set_pci_bus(4);
  n->set_pci_device(0);
  n->set_pci_function(1);
  n->set_pci_device_id(0x2001);
  n->set_pci_vendor_id(0x1aed);
  n->set_pci_subsys_device_id(0x1010);
  n->set_pci_subsys_vendor_id(0x1aee);
  n->set_pci_slot_num(6);
  n->set_pcie_link_lanes(4);
  n->set_powerloss_protect_avail(1);
  n->set_powerloss_protect_enabled(0);
  n->set_shipped_sector_size_bytes(512);
  n->set_fw_current_major_ver(7);
  n->set_fw_current_minor_ver(1);
  n->set_fw_current_micro_ver(13);
  n->set_fw_current_revision(109322);
  n->set_factory_size_bytes(1600000000000);
  n->set_pcie_bandwidth_compatibility(SC_OPTIMAL);
  n->set_pcie_link_speed_gtps(static_cast<pcie_link_speed_t>(1));
  n->set_pcie_bandwidth_mbps(2000.5f);
  n->set_pcie_slot_power_watts(24.75f);
  n->set_temp_internal_warn_deg_c(78.0f);
  n->set_temp_setpoint_high_deg_c(84.5f);
  n->set_temp_setpoint_shutdown_deg_c(100.0f);
  n->set_vccint_setpoint_low_volts(0.85f);
  n->set_vccint_setpoint_high_volts(1.0005f);
  n->set_vccaux_setpoint_low_volts(1.7f);
  n->set_vccaux_setpoint_high_volts(1.9f);
  return n;
}

inline boost::shared_ptr<vlx::adapter> full_adapter() {
  auto a = boost::make_shared<vlx::adapter>();
  a->set_uuid(txt("ADP-77"));
  a->set_product_name(txt("Vortelix Quillon Duo"));
  a->set_board_name(txt("Duo board"));
  a->set_part_number_sku(txt("SKU-DUO"));
  a->set_part_number_legacy(txt("PN-DUO"));
  a->set_oem_part_number_replacement(txt("SPN-DUO"));
  a->set_part_number_pa(txt("PA-DUO"));
  a->set_serial_number(txt("SN-77"));
  a->set_oem_sku(txt("OEM-SKU-DUO"));
  a->set_oem_serial_number(txt("OEM-SN-DUO"));
  a->set_oem(static_cast<vlx_oem_t>(0));
  a->set_board_kind(static_cast<board_kind_t>(7));
  a->set_power_monitor_enabled(1);
  a->set_power_limit_watts(24.5f);
  a->set_pcie_slot_power_watts(25.0f);
  return a;
}

inline boost::shared_ptr<vlx::nbm_format> full_format() {
  auto f = boost::make_shared<vlx::nbm_format>();
  f->set_min_sector_size_bytes(512);
  f->set_max_sector_size_bytes(4096);
  f->set_sector_size_multiplier(8);
  f->set_power_of_two_sector_size(1);
  f->set_max_size_bytes(1599999999999);
  return f;
}

}  // namespace model_test
