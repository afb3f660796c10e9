// The device and OS-storage enumeration classes: one case table per family,
// with values typed from their tables, and their C value types.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "vlx_mgmt_mzl/generated/enum_types.h"
#include "vlx_mgmt_mzl/generated/enums.h"

namespace {

constexpr uint64_t kAll = ~uint64_t{0};

template <class E>
E V(uint32_t v) {
  return static_cast<E>(v);
}

// Row counts of every class, as the class tables give them.
TEST(VlxDeviceEnums, RowCounts) {
  const struct {
    const char* cls;
    int actual, rows;
  } cases[] = {
      {"board_kind", vlx::board_kind::row_count, 16},
      {"bytecode_device", vlx::bytecode_device::row_count, 6},
      {"ext_power_reqt", vlx::ext_power_reqt::row_count, 3},
      {"fw_release_status", vlx::fw_release_status::row_count, 2},
      {"nand_module_presence", vlx::nand_module_presence::row_count, 4},
      {"nbm_attach_scan_mode", vlx::nbm_attach_scan_mode::row_count, 3},
      {"nbm_capabilities", vlx::nbm_capabilities::row_count, 2},
      {"nbm_ecc_correction_method", vlx::nbm_ecc_correction_method::row_count, 2},
      {"nbm_errors", vlx::nbm_errors::row_count, 11},
      {"nbm_format_eb_index_type", vlx::nbm_format_eb_index_type::row_count, 3},
      {"nbm_format_size_mode", vlx::nbm_format_size_mode::row_count, 3},
      {"nbm_format_target", vlx::nbm_format_target::row_count, 3},
      {"nbm_geom_ecc_codeword_geometry", vlx::nbm_geom_ecc_codeword_geometry::row_count, 2},
      {"nbm_groomer_state", vlx::nbm_groomer_state::row_count, 8},
      {"nbm_hw_failure_reason", vlx::nbm_hw_failure_reason::row_count, 23},
      {"nbm_info", vlx::nbm_info::row_count, 3},
      {"nbm_minimal_mode_reason", vlx::nbm_minimal_mode_reason::row_count, 20},
      {"nbm_nand_controller_type", vlx::nbm_nand_controller_type::row_count, 2},
      {"nbm_nand_mfr", vlx::nbm_nand_mfr::row_count, 6},
      {"nbm_reserve_status", vlx::nbm_reserve_status::row_count, 3},
      {"nbm_state", vlx::nbm_state::row_count, 8},
      {"nbm_update_bypass_check", vlx::nbm_update_bypass_check::row_count, 4},
      {"nbm_update_optrom_arch", vlx::nbm_update_optrom_arch::row_count, 3},
      {"nbm_update_programming_result", vlx::nbm_update_programming_result::row_count, 3},
      {"nbm_warnings", vlx::nbm_warnings::row_count, 14},
      {"nbm_write_reg_level", vlx::nbm_write_reg_level::row_count, 2},
      {"nbm_write_throttling_reason", vlx::nbm_write_throttling_reason::row_count, 10},
      {"nbm_write_throttling_state", vlx::nbm_write_throttling_state::row_count, 3},
      {"pci_slot_compatibility", vlx::pci_slot_compatibility::row_count, 3},
      {"pcie_link_speed", vlx::pcie_link_speed::row_count, 3},
      {"powercut_holdup", vlx::powercut_holdup::row_count, 3},
      {"thermal_throttle_reason", vlx::thermal_throttle_reason::row_count, 3},
      {"vlx_oem", vlx::vlx_oem::row_count, 9},
      {"vsu_state", vlx::vsu_state::row_count, 2},
      {"vsu_type", vlx::vsu_type::row_count, 3},
      {"storage_class", vlx::storage_class::row_count, 5},
      {"raid_type", vlx::raid_type::row_count, 17},
      {"raid_status", vlx::raid_status::row_count, 3},
      {"cluster_master", vlx::cluster_master::row_count, 3},
      {"file_system_type", vlx::file_system_type::row_count, 24},
      {"file_system_flags", vlx::file_system_flags::row_count, 2},
      {"pool_errors", vlx::pool_errors::row_count, 2},
      {"pool_warnings", vlx::pool_warnings::row_count, 4},
      {"pool_volume_errors", vlx::pool_volume_errors::row_count, 2},
      {"pool_volume_warnings", vlx::pool_volume_warnings::row_count, 3},
      {"raid_errors", vlx::raid_errors::row_count, 2},
      {"raid_warnings", vlx::raid_warnings::row_count, 4},
  };
  EXPECT_EQ(std::size(cases), 47u);
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.rows) << c.cls;
}

TEST(VlxDeviceEnums, MaskClasses) {
  const struct {
    std::string actual, expected;
  } texts[] = {
      {vlx::nbm_errors::to_string(0x5), "NBM_ERR_FAILED_STATE, NBM_ERR_WRITE_THROTTLING_PARTIAL"},
      {vlx::nbm_errors::to_string(0x300), "NBM_ERR_FLASHBACK, NBM_ERR_PCIE_FATAL_ERRORS"},
      {vlx::nbm_errors::to_string(0), ""},
      {vlx::nbm_errors::to_string(0x400), ""},
      {vlx::nbm_errors::to_string(0x401), "NBM_ERR_FAILED_STATE"},
      {vlx::nbm_capabilities::to_string(1), "NBM_CAPABILITY_UPDATE_FW"},
      {vlx::nbm_capabilities::to_string(0), ""},
      {vlx::nbm_hw_failure_reason::to_string(0x80000), "NBM_TOO_MANY_GROOMER_ERROR"},
      {vlx::nbm_hw_failure_reason::to_string(0x200001), "NBM_HFR_TOO_MANY_RESOURCES, NBM_HFR_VALIDATOR_ERROR"},
      {vlx::nbm_minimal_mode_reason::to_string(0x40000), "NBM_MMR_MICROCODE_CORRUPTED"},
      {vlx::nbm_update_programming_result::to_string(3), "NBM_UPDATE_PROGRAMMED, NBM_UPDATE_PROGRAMMING_FAILED"},
      {vlx::nand_module_presence::to_string(6), "NBM_NAND_MODULE_1, NBM_NAND_MODULE_2"},
      {vlx::nbm_info::to_string(2), "NBM_INFO_UNACTIVATED_FIRMWARE"},
      {vlx::nbm_warnings::to_string(0x1800), "NBM_WARN_UPGRADE_IN_PROGRESS, NBM_WARN_RESERVES_DEPLETED"},
  };
  for (const auto& t : texts) EXPECT_EQ(t.actual, t.expected);

  // Bits above bit 21 name nothing in any mask class.
  const uint64_t high = ~uint64_t{0} << 22;
  EXPECT_EQ(vlx::nbm_errors::to_string(high), "");
  EXPECT_EQ(vlx::nbm_hw_failure_reason::to_string(high), "");
  EXPECT_EQ(vlx::nbm_minimal_mode_reason::to_string(high), "");
  EXPECT_EQ(vlx::nbm_warnings::to_string(high), "");
  EXPECT_EQ(vlx::nand_module_presence::to_string(high), "");
  EXPECT_TRUE(vlx::nbm_hw_failure_reason::convert_to_set(high).empty());
  EXPECT_TRUE(vlx::nbm_info::convert_to_set(high).empty());
  EXPECT_TRUE(vlx::nbm_capabilities::convert_to_set(high).empty());

  EXPECT_EQ(vlx::nbm_warnings::convert_to_set(0x2003),
            (std::set<nbm_warnings_t>{NBM_WARN_TEMPERATURE, NBM_WARN_RESERVES}));
  EXPECT_TRUE(vlx::nbm_warnings::convert_to_set(0).empty());
  EXPECT_EQ(vlx::nbm_capabilities::convert_to_set(0xff),
            std::set<nbm_capabilities_t>{NBM_CAPABILITY_UPDATE_FW});
  EXPECT_EQ(vlx::nbm_errors::convert_to_set(~uint64_t{0}).size(), 10u);
  EXPECT_EQ(vlx::nbm_hw_failure_reason::convert_to_set(~uint64_t{0}).size(), 22u);
  EXPECT_EQ(vlx::nbm_minimal_mode_reason::convert_to_set(~uint64_t{0}).size(), 19u);
  EXPECT_EQ(vlx::nbm_warnings::convert_to_set(~uint64_t{0}).size(), 13u);
  EXPECT_EQ(vlx::nbm_update_programming_result::convert_to_set(~uint64_t{0}).size(), 2u);

  EXPECT_TRUE(vlx::nbm_errors::is_valid(V<nbm_errors_t>(0)));
  EXPECT_FALSE(vlx::nbm_errors::is_valid(V<nbm_errors_t>(0x3)));
  EXPECT_TRUE(vlx::nbm_errors::is_valid(NBM_ERR_VCCAUX));
}

TEST(VlxDeviceEnums, Descriptions) {
  EXPECT_STREQ(vlx::nbm_errors::get_description(0x1),
               "The Nubrim has encountered an internal error and has been temporarily disabled.  "
               "All reads and writes will fail.");
  EXPECT_STREQ(vlx::nbm_warnings::get_description(0x800),
               "A media upgrade is in progress.  The Nubrim will not be usable until it is "
               "low-level formatted.");
  EXPECT_STREQ(vlx::nbm_errors::get_description(0x3), "?unknown");
  EXPECT_STREQ(vlx::nbm_errors::get_description(0x40),
               "VCCint voltage is out of range. All reads and writes will fail.");
  EXPECT_STREQ(vlx::nbm_errors::get_description(0), "None");
  EXPECT_STREQ(vlx::nbm_warnings::get_description(0x200), "Over PCIe power budget alarm triggered.");
  EXPECT_STREQ(vlx::nbm_warnings::get_description(0x1), 
               "The temperature of this device is approaching a critical threshold.");
  EXPECT_STREQ(vlx::vlx_oem::get_description(OEM_VLX), "Vortelix");
  EXPECT_STREQ(vlx::vlx_oem::get_description(V<vlx_oem_t>(9)), "?unknown");
  EXPECT_EQ(vlx::vlx_oem::to_string(V<vlx_oem_t>(7)), "OEM_MOSSET");
  EXPECT_STREQ(vlx::vlx_oem::get_description(OEM_PRAVANE), "Pravane");
}

TEST(VlxDeviceEnums, ValueClasses) {
  EXPECT_EQ(vlx::nbm_state::to_string(V<nbm_state_t>(8)), "?unknown");
  EXPECT_EQ(vlx::board_kind::to_string(V<board_kind_t>(16)), "?unknown");
  EXPECT_EQ(vlx::board_kind::to_string(BOARD_KIND_2_5_INCH_FUSED), "BOARD_KIND_2_5_INCH_FUSED");
  EXPECT_FALSE(vlx::bytecode_device::is_valid(V<bytecode_device_t>(1)));
  EXPECT_TRUE(vlx::bytecode_device::is_valid(BYTECODE_LDPC));
  EXPECT_FALSE(vlx::nbm_format_size_mode::is_valid(V<nbm_format_size_mode_t>(0)));
  EXPECT_EQ(vlx::nbm_format_size_mode::to_string(V<nbm_format_size_mode_t>(10)), "FORMAT_SIZE_DEFAULT");

  EXPECT_EQ(vlx::nbm_state::from_string("NBM_STATE_ATTACHED"), 2u);
  EXPECT_EQ(vlx::nbm_state::from_string("nbm_state_attached"), kAll);
  EXPECT_EQ(vlx::nbm_state::from_string("NBM_STATE_ATTACHED "), kAll);
  EXPECT_EQ(vlx::nbm_state::from_string(""), kAll);
  EXPECT_EQ(vlx::nbm_format_size_mode::from_string("FORMAT_SIZE_SPARSE"), 12u);
  EXPECT_EQ(vlx::nbm_format_size_mode::from_string("FORMAT_SIZE_NONE"), 0u);
  EXPECT_EQ(vlx::nbm_errors::from_string("NBM_ERR_NONE"), 0u);
  EXPECT_EQ(vlx::nbm_errors::from_string("NBM_ERR_FAILED_STATE, NBM_ERR_VCCAUX"), kAll);
  EXPECT_EQ(vlx::nbm_update_programming_result::from_string("NBM_UPDATE_PROGRAMMING_FAILED"), 2u);
  EXPECT_FALSE(vlx::nbm_state::is_valid(std::string("NBM_STATE_DETACHED").substr(0, 9)));
  EXPECT_TRUE(vlx::nbm_state::is_valid("NBM_STATE_SHUTDOWN"));
  EXPECT_EQ(vlx::nbm_update_bypass_check::to_string(BYPASS_CHECK_BARRIER), "BYPASS_CHECK_BARRIER");
  EXPECT_EQ(vlx::nbm_update_bypass_check::to_string(V<nbm_update_bypass_check_t>(3)), "?unknown");
  EXPECT_EQ(vlx::nbm_write_throttling_reason::to_string(NBM_WTHROT_REASON_GROOM_FAILS),
            "NBM_WTHROT_REASON_GROOM_FAILS");
  EXPECT_EQ(vlx::nbm_nand_mfr::from_string("NAND_MFR_CORVALD"), 5u);
  EXPECT_EQ(vlx::pcie_link_speed::to_string(PCIE_LS_8_0), "PCIE_LS_8_0");
  EXPECT_EQ(vlx::vsu_type::to_string(VSU_TYPE_SPARSE), "VSU_TYPE_SPARSE");
  EXPECT_EQ(vlx::nbm_groomer_state::to_string(GROOMER_ST_SHUTTING_DOWN), "GROOMER_ST_SHUTTING_DOWN");
  // The C value types carry the row values.
  static_assert(NBM_HFR_VALIDATOR_ERROR == 0x200000);
  static_assert(NBM_MMR_MICROCODE_CORRUPTED == 0x40000);
  static_assert(FORMAT_SIZE_OVERFORMAT == 11);
  static_assert(sizeof(nbm_state_t) == 4);
}

TEST(VlxOsStorageEnums, Cases) {
  EXPECT_EQ(vlx::raid_type::to_string(V<raid_type_t>(12)), "?unknown");
  EXPECT_EQ(vlx::raid_type::to_string(V<raid_type_t>(100)), "RT_RAID_100");
  EXPECT_EQ(vlx::raid_type::to_string(RT_RAID_61), "RT_RAID_61");
  EXPECT_FALSE(vlx::file_system_type::is_valid(V<file_system_type_t>(12)));
  EXPECT_TRUE(vlx::file_system_type::is_valid(V<file_system_type_t>(24)));
  EXPECT_EQ(vlx::file_system_type::to_string(FSTYPE_REFS), "FSTYPE_REFS");
  EXPECT_EQ(vlx::file_system_type::to_string(V<file_system_type_t>(13)), "FSTYPE_NFSD");

  EXPECT_EQ(vlx::raid_warnings::to_string(7), "RAID_WARN_DEGRADED, RAID_WARN_REBUILDING, RAID_WARN_NO_SPARES");
  EXPECT_EQ(vlx::raid_warnings::to_string(0), "");
  EXPECT_EQ(vlx::raid_warnings::to_string(8), "");
  EXPECT_EQ(vlx::pool_volume_warnings::to_string(0x30),
            "POOL_VOLUME_WARN_NOT_IN_SYNC, POOL_VOLUME_WARN_RESYNCING");
  EXPECT_EQ(vlx::pool_volume_warnings::to_string(0x1), "");
  EXPECT_STREQ(vlx::pool_warnings::get_description(0), "No Warnings");
  EXPECT_STREQ(vlx::pool_warnings::get_description(3), "?unknown");
  EXPECT_STREQ(vlx::pool_volume_errors::get_description(0x10), "Volume has diverged from its peer.");
  EXPECT_STREQ(vlx::raid_errors::get_description(0), "No Errors");
  EXPECT_STREQ(vlx::pool_warnings::get_description(4),
               "Pool has a RAID which has no spares and is vulnerable if a subsequent failure occurs.");

  EXPECT_EQ(vlx::raid_status::from_string("RS_SYNC"), 1u);
  EXPECT_EQ(vlx::raid_status::from_string("rs_sync"), kAll);
  EXPECT_EQ(vlx::file_system_flags::from_string("FS_FLAG_NONE"), 0u);
  EXPECT_FALSE(vlx::file_system_flags::is_valid(V<file_system_flags_t>(0)));
  EXPECT_EQ(vlx::file_system_flags::to_string(3), "FS_FLAG_IS_BOOT_DEVICE, FS_FLAG_CONTAINS_PAGE_FILE");
  EXPECT_EQ(vlx::file_system_flags::convert_to_set(3),
            (std::set<file_system_flags_t>{FS_FLAG_IS_BOOT_DEVICE, FS_FLAG_CONTAINS_PAGE_FILE}));

  using rw = vlx::raid_warnings;
  EXPECT_EQ(rw::convert_to_set(0xFF),
            (std::set<rw::enumeration>{rw::RAID_WARN_DEGRADED, rw::RAID_WARN_REBUILDING, rw::RAID_WARN_NO_SPARES}));
  EXPECT_TRUE(rw::convert_to_set(0).empty());
  EXPECT_EQ(vlx::pool_volume_warnings::convert_to_set(0xFF).size(), 2u);
  EXPECT_TRUE(vlx::pool_errors::is_valid(vlx::pool_errors::POOL_ERR_NONE));
  EXPECT_FALSE(vlx::pool_errors::is_valid(static_cast<vlx::pool_errors::enumeration>(2)));
  EXPECT_EQ(vlx::pool_errors::from_string("POOL_ERR_NONE"), 0u);
  EXPECT_EQ(vlx::pool_errors::from_string("POOL_ERR_GONE"), kAll);
  EXPECT_EQ(vlx::storage_class::from_string("SU_DISK, SU_RAID"), kAll);
  EXPECT_EQ(vlx::storage_class::from_string("SU_RAID"), 2u);
  EXPECT_EQ(vlx::cluster_master::to_string(CM_NOT_CLUSTER_MASTER), "CM_NOT_CLUSTER_MASTER");
  EXPECT_EQ(vlx::pool_volume_errors::POOL_VOLUME_ERR_DIVERGED, 0x10u);
}

}  // namespace
