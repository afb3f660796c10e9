// The request table against the numbers it lists, and the records against
// the sizes their numbers encode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "vortel_ioctl.h"

namespace {

// Runs a predicate over the whole request table and collects the index of each row it accepts. The
// predicate is a plain function pointer, so the lambdas passed in must not capture anything. The
// result is a set: row order does not matter when it is compared, and two rows with one index
// would count once, which the strict ordering check in EveryRowMatchesItsNumber rules out.
std::set<uint32_t> nrs_where(bool (*pick)(const vortel_ioctl_row &)) {
  std::set<uint32_t> out;
  for (const auto &r : vortel_ioctl_rows)
    if (pick(r)) out.insert(r.nr);
  return out;
}

// Cross-checks the columns of each row against the bit fields packed into its request number. For
// example 0x80086817 splits into index 0x17 (23), type 0x68, size 8 and direction 2.
TEST(RequestTable, EveryRowMatchesItsNumber) {
  // An ASSERT, so a changed row count stops this test at once. Adding or removing a request means
  // updating this number and the index lists in the tests below.
  ASSERT_EQ(VORTEL_IOCTL_COUNT, 118);
  std::set<std::string> names;
  uint32_t prev = 0;
  for (size_t i = 0; i < VORTEL_IOCTL_COUNT; ++i) {
    const auto &r = vortel_ioctl_rows[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(VORTEL_IOCTL_NR(r.number), r.nr);
    EXPECT_EQ(VORTEL_IOCTL_TYPE_OF(r.number), 0x68u);
    // The size field is 14 bits wide, so a record can be at most 16383 bytes. The history record,
    // at 16028 (0x3e9c), is close to that limit.
    EXPECT_EQ(VORTEL_IOCTL_SIZE_OF(r.number), r.size);
    // The first row has no predecessor, and its index may be 0, which would not be greater than
    // the initial prev. From the second row on the order must be strict: vortel_ioctl_find does a
    // binary search on nr and looks at a single candidate, so unsorted or repeated indexes would
    // hide rows from it.
    if (i) {
      EXPECT_GT(r.nr, prev) << "rows must be sorted by index";
    }
    prev = r.nr;
    // Both admission columns are unsigned bytes whose enum values start at 0, so an upper bound is
    // enough to check their range.
    EXPECT_LE(r.lock, VORTEL_ADMIT_LOCK_OWNER);
    EXPECT_LE(r.minimal, VORTEL_ADMIT_MIN_YES);
    // 13 is the length of the prefix without its NUL, so only the prefix is compared.
    EXPECT_EQ(std::strncmp(r.name, "VORTEL_IOCTL_", 13), 0);
    // insert reports false in second when the name is already in the set, which catches two rows
    // sharing a name.
    EXPECT_TRUE(names.insert(r.name).second);
    // Compares addresses, not contents: the lookup has to lead back to this very row.
    EXPECT_EQ(vortel_ioctl_find(r.number), &r);
  }
}

TEST(RequestTable, AdmissionCounts) {
  auto yes = nrs_where([](const vortel_ioctl_row &r) { return r.lock == VORTEL_ADMIT_LOCK_YES; });
  auto owner = nrs_where([](const vortel_ioctl_row &r) { return r.lock == VORTEL_ADMIT_LOCK_OWNER; });
  auto minimal = nrs_where([](const vortel_ioctl_row &r) { return r.minimal == VORTEL_ADMIT_MIN_YES; });
  // The exact indexes admitted while the device lock is held. They include 51 (0x33), the lock
  // request itself, which also carries the release and query commands.
  EXPECT_EQ(yes, (std::set<uint32_t>{0, 16, 21, 22, 23, 27, 28, 31, 32, 38, 50, 51, 63, 96, 97, 98,
                                     102, 110, 157}));
  // 47 and 48 are CSR_READ and CSR_WRITE, whose record has an owner field to compare with the lock
  // owner. The PCI configuration requests, 45 and 46, share that record but are not in this set.
  EXPECT_EQ(owner, (std::set<uint32_t>{47, 48}));
  // Compares the number of rows admitted in minimal mode, so admitting one more request or one
  // fewer changes the expected figure.
  EXPECT_EQ(minimal.size(), 34u);
}

// Lists the gaps in the index space by hand and checks that no row falls into one. A new request
// must have its index taken out of this list.
TEST(RequestTable, UnlistedIndexesHaveNoRow) {
  std::vector<uint32_t> unlisted = {3, 20, 24, 26, 49, 76, 100, 158};
  for (uint32_t n = 33; n <= 37; ++n) unlisted.push_back(n);
  for (uint32_t n = 64; n <= 73; ++n) unlisted.push_back(n);
  for (uint32_t n = 78; n <= 95; ++n) unlisted.push_back(n);
  for (uint32_t n = 111; n <= 113; ++n) unlisted.push_back(n);
  for (uint32_t n = 119; n <= 127; ++n) unlisted.push_back(n);
  for (uint32_t n = 154; n <= 156; ++n) unlisted.push_back(n);
  for (uint32_t n = 160; n <= 223; ++n) unlisted.push_back(n);
  for (uint32_t n = 238; n <= 255; ++n) unlisted.push_back(n);
  // An index is one byte, so listed and unlisted ones must add up to 256: 8 single values plus
  // ranges of 5, 10, 18, 3, 9, 3, 64 and 18 give 138, and 138 + 118 = 256.
  EXPECT_EQ(unlisted.size() + VORTEL_IOCTL_COUNT, 256u);
  auto listed = nrs_where([](const vortel_ioctl_row &) { return true; });
  for (uint32_t n : unlisted) EXPECT_EQ(listed.count(n), 0u) << n;
}

// Changes one field of a valid number at a time. The index still leads the search to the right
// row, so it is the final comparison of the full number that has to reject each variant.
TEST(RequestTable, LookupMatchesTheFullNumber) {
  const uint32_t api = VORTEL_IOCTL_GET_API_VERSION;
  EXPECT_NE(vortel_ioctl_find(api), nullptr);
  // Flips the lowest size bit, so the encoded size goes from 8 to 9.
  EXPECT_EQ(vortel_ioctl_find(api ^ (1u << 16)), nullptr);  // size bits
  // Inverts both direction bits, turning 2 into 1.
  EXPECT_EQ(vortel_ioctl_find(api ^ (3u << 30)), nullptr);  // direction bits
  EXPECT_EQ(vortel_ioctl_find((api & ~0xff00u) | 0x7700u), nullptr);  // type
  // Index 3 has no row, so the search stops at the row with index 4, whose number differs.
  EXPECT_EQ(vortel_ioctl_find(0x80086803u), nullptr);  // an unlisted index
  // Index 0xfb (251) lies beyond the last row, 237, so the search ends at VORTEL_IOCTL_COUNT and
  // the bounds check returns null before any row is read. The type 'w' numbers exist only as
  // constants and are recognised by vortel_ioctl_is_w.
  EXPECT_EQ(vortel_ioctl_find(VORTEL_IOCTL_W_FB), nullptr);
  EXPECT_EQ(VORTEL_IOCTL_W_FB, 0xc02877fbu);
  EXPECT_EQ(VORTEL_IOCTL_W_FC, 0xc02877fcu);
  EXPECT_TRUE(vortel_ioctl_is_w(0xc02877fcu));
  EXPECT_FALSE(vortel_ioctl_is_w(api));
}

// The records against the size their request's number encodes, and the
// numbers the library relies on.
TEST(RequestTable, RecordsHaveTheirNumbersSize) {
  struct {
    // number comes from the header's constant, expect_number is the literal it must keep. Without
    // the literal, a number altered in the table would change both the constant and the row and go
    // unnoticed.
    uint32_t number, expect_number;
    // Size of the fixed record. Requests with trailing data, such as CONFIG_ENUMERATE, count the
    // header alone. SET_ALERT_SETPOINT uses VORTEL_SETPOINT_BYTES because its number encodes 25
    // bytes while the struct is padded to 28.
    size_t bytes;
  } cases[] = {
      {VORTEL_IOCTL_GET_API_VERSION, 0x80086817u, sizeof(vortel_api_version_arg)},
      {VORTEL_IOCTL_GET_DRIVER_INFO, 0x84286832u, sizeof(vortel_driver_info_arg)},
      {VORTEL_IOCTL_GET_DRIVER_VERSION, 0x84006816u, sizeof(vortel_driver_version_arg)},
      {VORTEL_IOCTL_IDENTIFY, 0xc058681fu, sizeof(vortel_identify_arg)},
      {VORTEL_IOCTL_GET_PCI_INFO, 0x80186810u, sizeof(vortel_pci_info_arg)},
      {VORTEL_IOCTL_GET_PORT_STATUS, 0xc0086811u, sizeof(vortel_port_status_arg)},
      {VORTEL_IOCTL_GET_REGISTER_BAR, 0x8010681eu, sizeof(vortel_register_bar_arg)},
      {VORTEL_IOCTL_GET_FIRMWARE_VERSION, 0x80186820u, sizeof(vortel_firmware_version_arg)},
      {VORTEL_IOCTL_GET_FIRMWARE_STATUS, 0x8010689du, sizeof(vortel_firmware_status_arg)},
      {VORTEL_IOCTL_GET_DEVICE_INFO, 0xc388681bu, sizeof(vortel_device_info_arg)},
      {VORTEL_IOCTL_GET_SERIAL_NUMBERS, 0x8080683fu, sizeof(vortel_serials_arg)},
      {VORTEL_IOCTL_GET_NAND_ID, 0x8010681du, sizeof(vortel_nand_id_arg)},
      {VORTEL_IOCTL_GET_RATED_LIMITS, 0x80186892u, sizeof(vortel_rated_limits_arg)},
      {VORTEL_IOCTL_MIDPROM_QUERY, 0x44206826u, sizeof(vortel_midprom_arg)},
      {VORTEL_IOCTL_MIDPROM_WRITE, 0x44206827u, sizeof(vortel_midprom_arg)},
      {VORTEL_IOCTL_GET_PCIE_LINK_INFO, 0x80306862u, sizeof(vortel_pcie_link_arg)},
      {VORTEL_IOCTL_GET_PCIE_LINK_DETAILS, 0x80686861u, sizeof(vortel_pcie_details_arg)},
      {VORTEL_IOCTL_LOCK, 0xc0086833u, sizeof(vortel_lock_arg)},
      {VORTEL_IOCTL_CONFIG_GET_SIZE, 0x80086835u, sizeof(vortel_config_size_arg)},
      {VORTEL_IOCTL_CONFIG_ENUMERATE, 0x4008683au, sizeof(vortel_config_enum_arg)},
      {VORTEL_IOCTL_CONFIG_GET, 0xe2c06836u, sizeof(vortel_config_item_arg)},
      {VORTEL_IOCTL_CONFIG_SET, 0x50e06837u, sizeof(vortel_config_set_arg)},
      {VORTEL_IOCTL_INFO_PROC, 0xc1186866u, sizeof(vortel_info_proc_arg)},
      {VORTEL_IOCTL_GET_CHANNEL_INFO, 0xc0f06801u, sizeof(vortel_channel_info_arg)},
      {VORTEL_IOCTL_GET_CHANNEL_STATE, 0xc0286815u, sizeof(vortel_channel_state_arg)},
      {VORTEL_IOCTL_LL_REQUEST, 0xcf786802u, sizeof(vortel_user_ll_request)},
      {VORTEL_IOCTL_GET_EB_INFO, 0x80106880u, sizeof(vortel_eb_info_arg)},
      {VORTEL_IOCTL_GET_PAGE_ADDRESS, 0x80206881u, sizeof(vortel_page_address_arg)},
      {VORTEL_IOCTL_COUNT_USABLE_EBS, 0xc0106872u, sizeof(vortel_eb_count_arg)},
      {VORTEL_IOCTL_CSR_READ, 0xc028682fu, sizeof(vortel_reg_access_arg)},
      {VORTEL_IOCTL_CSR_WRITE, 0xc0286830u, sizeof(vortel_reg_access_arg)},
      {VORTEL_IOCTL_PCI_CONFIG_READ, 0xc028682du, sizeof(vortel_reg_access_arg)},
      {VORTEL_IOCTL_PCI_CONFIG_WRITE, 0xc028682eu, sizeof(vortel_reg_access_arg)},
      {VORTEL_IOCTL_GET_EBMAP_STATUS, 0xc0086829u, sizeof(vortel_ebmap_status_arg)},
      {VORTEL_IOCTL_GET_EBMAP_ENTRY, 0x40706805u, sizeof(vortel_ebmap_entry_arg)},
      {VORTEL_IOCTL_QUERY_MEL, 0xc008680eu, sizeof(vortel_mel_query_arg)},
      {VORTEL_IOCTL_ADD_MEL_EVENT, 0x43f86804u, sizeof(vortel_mel_event_arg)},
      {VORTEL_IOCTL_GET_ERASE_COUNTS, 0x80106888u, sizeof(vortel_erase_counts_arg)},
      {VORTEL_IOCTL_SET_ERASE_COUNTS, 0x40106889u, sizeof(vortel_set_erase_counts_arg)},
      {VORTEL_IOCTL_GET_SENSORS, 0x80486819u, sizeof(vortel_sensors_arg)},
      {VORTEL_IOCTL_SET_ALERT_SETPOINT, 0xc0196834u, VORTEL_SETPOINT_BYTES},
      {VORTEL_IOCTL_GET_WRITE_MODE, 0x80286828u, sizeof(vortel_write_mode_arg)},
      {VORTEL_IOCTL_GET_USAGE_STATS, 0xc058682bu, sizeof(vortel_usage_stats_arg)},
      {VORTEL_IOCTL_GET_CAPACITY, 0x4010686eu, sizeof(vortel_capacity_arg)},
      {VORTEL_IOCTL_GET_GROOMER_INFO, 0x80306863u, sizeof(vortel_groomer_info_arg)},
      {VORTEL_IOCTL_GET_GOVERNOR, 0x80106884u, sizeof(vortel_governor_arg)},
      {VORTEL_IOCTL_SET_GOVERNOR, 0x40106885u, sizeof(vortel_governor_arg)},
      {VORTEL_IOCTL_GET_GOVERNOR_SAMPLES, 0x80606886u, sizeof(vortel_governor_samples_arg)},
      {VORTEL_IOCTL_GET_HISTORY, 0xbe9c6898u, sizeof(vortel_history_arg)},
      {VORTEL_IOCTL_SET_HISTORY, 0x7e9c6899u, sizeof(vortel_history_arg)},
      {VORTEL_IOCTL_GET_NV_TIMESTAMPS, 0x80106874u, sizeof(vortel_nv_timestamps_arg)},
      {VORTEL_IOCTL_GET_DATA_DEVICE_INFO, 0xc050681cu, sizeof(vortel_data_device_info_arg)},
      {VORTEL_IOCTL_GET_FORMAT_PARAMS, 0xc030684du, sizeof(vortel_format_params_arg)},
      {VORTEL_IOCTL_GET_FORMAT_FEATURES, 0x80086873u, sizeof(vortel_format_features_arg)},
      {VORTEL_IOCTL_FORMAT_CHECK, 0xc038684au, sizeof(vortel_format_check_arg)},
      {VORTEL_IOCTL_FORMAT, 0xc038684bu, sizeof(vortel_format_arg)},
      {VORTEL_IOCTL_PPS_GET_INFO, 0x801868e0u, sizeof(vortel_pps_info_arg)},
      {VORTEL_IOCTL_PPS_FORMAT, 0x401068e1u, sizeof(vortel_pps_format_arg)},
      {VORTEL_IOCTL_PPS_SET_VALUE, 0x401068e2u, sizeof(vortel_pps_key_arg)},
      {VORTEL_IOCTL_PPS_GET_VALUE, 0x801068e3u, sizeof(vortel_pps_key_arg)},
      {VORTEL_IOCTL_PPS_DELETE_VALUE, 0x401068e4u, sizeof(vortel_pps_key_arg)},
      {VORTEL_IOCTL_PPS_ITERATE, 0xc02868e5u, sizeof(vortel_pps_iter_arg)},
      {VORTEL_IOCTL_PPS_ITERATE_CLIENT, 0xc02868e6u, sizeof(vortel_pps_iter_arg)},
      {VORTEL_IOCTL_PPS_CLIENT, 0xc01868e7u, sizeof(vortel_pps_client_arg)},
      {VORTEL_IOCTL_VSU_CREATE, 0xc03868e8u, sizeof(vortel_vsu_create_arg)},
      {VORTEL_IOCTL_VSU_DELETE, 0x400868e9u, sizeof(vortel_vsu_id_arg)},
      {VORTEL_IOCTL_VSU_GET_INFO, 0xc14868eau, sizeof(vortel_vsu_info_arg)},
      {VORTEL_IOCTL_VSU_ITERATE, 0xc01068ebu, sizeof(vortel_vsu_iterate_arg)},
      {VORTEL_IOCTL_VSU_ERASE, 0xc00868ecu, sizeof(vortel_vsu_id_arg)},
      {VORTEL_IOCTL_VSU_GET_STATE, 0x801868edu, sizeof(vortel_vsu_state_arg)},
  };
  for (const auto &c : cases) {
    const vortel_ioctl_row *row = vortel_ioctl_find(c.number);
    // Must be an ASSERT: row is dereferenced just below. A failure ends the whole test, leaving
    // the later cases unchecked.
    ASSERT_NE(row, nullptr) << std::hex << c.number;
    SCOPED_TRACE(row->name);
    EXPECT_EQ(c.number, c.expect_number);
    // EveryRowMatchesItsNumber ties row->size to the number's size bits, so this check links those
    // bits to the C record as well.
    EXPECT_EQ(row->size, c.bytes);
  }
}

}  // namespace
