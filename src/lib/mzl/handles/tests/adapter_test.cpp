// The adapter handle against the fake driver (power options, PCIe errors and
// link of the slot, bus sensors, identity records, board processor
// versions), and the register-only kinds' C functions, which hand out
// nothing on this platform.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mzl/handles/adapter_handle.h"
#include "mzl/handles/csr_handles.h"
#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/mzl_nbm.h"
#include "mzl/handles/nbm_handle.h"
#include "vlx/testing/fake_driver.h"
#include "vlx/tlv.h"

namespace {

using mzl::adapter_handle;
using vlx::testing::fake_call;
using vlx::testing::fake_driver;

uint32_t code(vlx_error_code_t r) { return uint32_t(r & 0xFFFFFFFFu); }

enum : uint32_t {
  BOARD_KIND = 5,
  BUS_AMPS = 7,
  BUS_MIN_VOLTS = 8,
  BUS_PEAK_AMPS = 9,
  BUS_PEAK_VOLTS = 10,
  BUS_PEAK_WATTS = 11,
  BUS_VOLTS = 12,
  BUS_WATTS = 13,
  EXTERNAL_POWER_CONNECTED = 50,
  EXTERNAL_POWER_OVERRIDE = 51,
  NUM_EXPECTED_NBM = 239,
  PCIE_COMPAT = 280,
  PCIE_MBPS = 281,
  PCIE_LANES = 282,
  PCIE_GTPS = 283,
  PCIE_SLOT_WATTS = 284,
  POWER_LIMIT_WATTS = 290,
  POWER_MONITOR_ENABLED = 291,
  PRODUCT_NAME = 298,
  SERIAL_NUMBER = 331,
  SMP_APP_VERSION = 352,
  SMP_BOOT_VERSION = 357,
};

// A record area of product and board records.
struct area_builder {
  info_buffer_t buf;
  area_builder() { tlv_buffer_init(&buf); }
  area_builder &product(const char *name) {
    uint8_t *r = tlv_begin_record(&buf, 1);
    tlv_add_string(r, &buf, 1, name);
    tlv_close_record(&buf, r);
    return *this;
  }
  area_builder &board(const char *serial, int kind_code) {
    uint8_t *r = tlv_begin_record(&buf, 2);
    if (serial) tlv_add_string(r, &buf, 1, serial);
    if (kind_code >= 0) tlv_add_u16(r, &buf, 3, uint16_t(kind_code));
    tlv_close_record(&buf, r);
    return *this;
  }
};

std::vector<uint8_t> bytes(const area_builder &a) { return std::vector<uint8_t>(a.buf.data, a.buf.data + TLV_AREA_BYTES); }

class Adapter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mzl_nbm_init(), 0u);
    ASSERT_EQ(mzl_adapter_init(), 0u);
    fk.add_index(0);
    ASSERT_EQ(mzl_nbm_create_by_index(0, &nbm, &err), 0u);
    fresh();
  }
  void TearDown() override {
    adapter.reset();
    mzl_destroy(&nbm, nullptr);
  }
  void fresh() {
    void *out = nullptr;
    ASSERT_EQ(mzl_adapter_create(nbm, &out, &err), 0u) << err.message;
    adapter.reset(adapter_handle::from_handle_base(static_cast<mzl::handle_base *>(out)));
    ASSERT_NE(adapter, nullptr);
  }
  // The identity records the card answers for each key (the serial-number
  // slot a query names).
  void serve_records(const std::vector<uint8_t> &second, const std::vector<uint8_t> &fourth, int fail_second = 0) {
    vortel_serials_arg serials{};
    std::memcpy(serials.text[1], "KEY-SECOND", 11);
    std::memcpy(serials.text[3], "KEY-FOURTH", 11);
    fk.script_record(VORTEL_IOCTL_GET_SERIAL_NUMBERS, serials);
    keys.clear();
    fk.on(VORTEL_IOCTL_MIDPROM_QUERY, [this, second, fourth, fail_second](fake_call &c) -> long {
      auto *q = static_cast<vortel_midprom_arg *>(c.arg);
      const std::string key(reinterpret_cast<const char *>(q->key));
      keys.push_back(key);
      if (key == "KEY-SECOND" && fail_second) return -fail_second;
      const auto &area = key == "KEY-SECOND" ? second : fourth;
      // The driver's record header comes before the records.
      std::memcpy(q->data + 8, area.data(), std::min(area.size(), sizeof q->data - 8));
      return 0;
    });
  }
  float f32(uint32_t id) {
    float v = NAN;
    EXPECT_TRUE(adapter->get_float_value(id, &v)) << id;
    return v;
  }
  std::string text(uint32_t id) {
    const char *s = nullptr;
    return adapter->get_string_value(id, &s) ? s : "<absent>";
  }

  fake_driver fk;
  void *nbm = nullptr;
  struct deleter {
    void operator()(adapter_handle *h) const { delete h; }
  };
  std::unique_ptr<adapter_handle, deleter> adapter;
  std::vector<std::string> keys;
  vlx_error_t err{};
};

TEST_F(Adapter, CreationValidatesTheModule) {
  EXPECT_EQ(adapter->get_handle_type(), uint64_t(MZL_HANDLE_ADAPTER));
  EXPECT_STREQ(adapter->get_object_name(), "adapter");
  EXPECT_EQ(fk.open_descriptors(), 0u);
  // A module that went away: its open error, no adapter.
  fk.remove_node(fk.node_path(0));
  void *out = reinterpret_cast<void *>(uintptr_t(1));
  EXPECT_EQ(code(mzl_adapter_create(nbm, &out, &err)), 2u);
  EXPECT_EQ(out, nullptr);
  // Not a flash module.
  EXPECT_EQ(code(mzl_adapter_create(adapter.get(), &out, &err)), 1u);
  EXPECT_EQ(code(mzl_adapter_create(nullptr, &out, &err)), 1u);
  EXPECT_EQ(out, nullptr);
}

TEST_F(Adapter, RefusedRequestsAreRecorded) {
  const struct {
    uint32_t request;
    int err;  // 0: left unanswered, which the driver refuses with ENOTTY
    uint32_t id;
    uint32_t result;
  } cases[] = {{VORTEL_IOCTL_GET_SENSORS, 0, BUS_AMPS, 25},
               {VORTEL_IOCTL_GET_PCIE_LINK_DETAILS, EIO, PCIE_MBPS, 35},
               {VORTEL_IOCTL_GET_RATED_LIMITS, EBUSY, SMP_APP_VERSION, 32},
               {VORTEL_IOCTL_GET_DEVICE_INFO, ENODEV, POWER_LIMIT_WATTS, 2}};
  for (const auto &c : cases) {
    fresh();
    if (c.err) fk.fail_always(c.request, c.err);
    EXPECT_EQ(code(adapter->load_group_for_id(c.id, &err)), c.result) << c.id;
    fk.clear_log();
    EXPECT_EQ(code(adapter->load_group_for_id(c.id, &err)), c.result) << c.id;
    EXPECT_EQ(fk.count(c.request), 0u) << "recorded, not asked again";
    fk.fail_always(c.request, 0);
  }
}

TEST_F(Adapter, PowerOptions) {
  const struct {
    const char *what;
    uint8_t reported, override_, connected, monitor_a, monitor_b;
    uint32_t limit_mw;
  } cases[] = {
      {"not reported", 0, 1, 1, 1, 1, 25000},
      {"reported", 1, 1, 1, 1, 1, 25000},
      {"monitor half on", 1, 0, 0, 1, 0, 0},
  };
  for (const auto &c : cases) {
    fresh();
    vortel_device_info_arg rec{};
    auto *b = reinterpret_cast<uint8_t *>(&rec);
    b[584] = c.reported;
    b[585] = c.override_;
    b[586] = c.connected;
    b[587] = c.monitor_a;
    b[592] = c.monitor_b;
    std::memcpy(b + 588, &c.limit_mw, 4);
    fk.script_record(VORTEL_IOCTL_GET_DEVICE_INFO, rec);
    vlx_error_t e{};
    EXPECT_FLOAT_EQ(mzl_power_limit_watts(adapter.get(), &e), c.reported && c.limit_mw ? 25.0f : 0.0f) << c.what;
    EXPECT_TRUE(adapter->is_group_loaded(1));
    EXPECT_EQ(mzl_has_power_limit_watts(adapter.get(), nullptr), c.reported && c.limit_mw ? 1 : 0) << c.what;
    EXPECT_EQ(mzl_has_power_monitor_enabled(adapter.get(), nullptr), c.reported) << c.what;
    EXPECT_EQ(mzl_has_external_power_override(adapter.get(), nullptr), c.reported) << c.what;
    if (c.reported) {
      EXPECT_EQ(mzl_power_monitor_enabled(adapter.get(), nullptr), c.monitor_a && c.monitor_b) << c.what;
      EXPECT_EQ(mzl_external_power_override(adapter.get(), nullptr), c.override_);
      uint8_t v = 9;
      EXPECT_TRUE(adapter->get_uint8_value(EXTERNAL_POWER_CONNECTED, &v));
      EXPECT_EQ(v, c.connected);
    }
  }
  // The getter on a flash-module handle: the adapter's attribute is not its.
  vlx_error_t e{};
  EXPECT_EQ(mzl_power_limit_watts(nbm, &e), 0.0f);
  EXPECT_EQ(e.code, 20);
}

TEST_F(Adapter, BusSensors) {
  vortel_sensors_arg rec{};
  auto *b = reinterpret_cast<uint8_t *>(&rec);
  auto put16 = [b](size_t off, uint16_t v) { std::memcpy(b + off, &v, 2); };
  auto put32 = [b](size_t off, int32_t v) { std::memcpy(b + off, &v, 4); };
  put16(18, 0);  // bus voltage not measured
  put16(36, 12100);
  put16(38, 11900);
  put32(32, 18500);
  put16(40, 21000);
  put16(42, 1500);
  put32(24, 200000);
  fk.script_record(VORTEL_IOCTL_GET_SENSORS, rec);
  ASSERT_EQ(adapter->load_group_for_id(BUS_PEAK_AMPS, &err), 0u);
  EXPECT_FALSE(adapter->has_float_value(BUS_VOLTS));
  EXPECT_FLOAT_EQ(f32(BUS_PEAK_AMPS), 10.0f);
  EXPECT_FLOAT_EQ(f32(BUS_PEAK_VOLTS), 12.1f);
  EXPECT_FLOAT_EQ(f32(BUS_MIN_VOLTS), 11.9f);
  EXPECT_FLOAT_EQ(f32(BUS_WATTS), 18.5f);
  EXPECT_FLOAT_EQ(f32(BUS_PEAK_WATTS), 21.0f);
  EXPECT_FLOAT_EQ(f32(BUS_AMPS), 1.5f);
}

TEST_F(Adapter, SlotLinkBandwidth) {
  const struct {
    const char *what;
    uint8_t found;
    uint32_t code;
    uint8_t lanes;
    uint16_t expected;  // 0: the card names none
    int64_t gtps;       // -1 absent
    float mbps;         // 0 absent
    int64_t compat;
  } cases[] = {
      {"gen 2 x4, two modules", 1, 2, 4, 2, 1, 2000.0f, 2},
      {"gen 2 x4, four modules", 1, 2, 4, 4, 1, 2000.0f, 1},
      {"gen 2 x4, one module", 1, 2, 4, 0, 1, 2000.0f, 2},
      {"gen 3 x8", 1, 3, 8, 0, 2, 7876.92f, 2},
      {"gen 1 x1, eight modules", 1, 1, 1, 8, 0, 250.0f, 0},
      {"unknown speed counts as gen 1", 1, 9, 1, 0, -1, 250.0f, 1},
      {"no port found", 0, 2, 4, 0, -1, 0.0f, -1},
  };
  for (const auto &c : cases) {
    fresh();
    vortel_pcie_details_arg rec{};
    auto *b = reinterpret_cast<uint8_t *>(&rec);
    b[48] = c.found;
    std::memcpy(b + 92, &c.code, 4);
    b[96] = c.lanes;
    const uint32_t mw = 75000;
    std::memcpy(b + 100, &mw, 4);
    fk.script_record(VORTEL_IOCTL_GET_PCIE_LINK_DETAILS, rec);
    // The expected module count is the identity group's.
    if (c.expected) adapter->store_uint16_value(NUM_EXPECTED_NBM, c.expected);
    adapter->mark_group_loaded(4, true);
    ASSERT_EQ(adapter->load_group_for_id(PCIE_MBPS, &err), 0u) << c.what;
    uint64_t v = 0;
    EXPECT_EQ(adapter->get_uint64_value(PCIE_GTPS, &v), c.gtps >= 0) << c.what;
    if (c.gtps >= 0) {
      EXPECT_EQ(v, uint64_t(c.gtps)) << c.what;
    }
    EXPECT_EQ(adapter->has_uint8_value(PCIE_LANES), c.found != 0) << c.what;
    float mbps = 0;
    EXPECT_EQ(adapter->get_float_value(PCIE_MBPS, &mbps), c.mbps > 0) << c.what;
    if (c.mbps > 0) {
      EXPECT_NEAR(mbps, c.mbps, 0.05) << c.what;
    }
    EXPECT_EQ(adapter->get_uint64_value(PCIE_COMPAT, &v), c.compat >= 0) << c.what;
    if (c.compat >= 0) {
      EXPECT_EQ(v, uint64_t(c.compat)) << c.what;
    }
    EXPECT_EQ(adapter->has_float_value(PCIE_SLOT_WATTS), c.found != 0) << c.what;
  }
}

TEST_F(Adapter, PcieErrorsOfTheSlot) {
  for (uint8_t found : {0, 1}) {
    fresh();
    vortel_pcie_link_arg rec{};
    auto *b = reinterpret_cast<uint8_t *>(&rec);
    b[40] = found;
    const uint32_t w = 0x5;
    std::memcpy(b + 32, &w, 4);
    rec.device_status_errors = 0xF;  // the card's own word is not the slot's
    fk.script_record(VORTEL_IOCTL_GET_PCIE_LINK_INFO, rec);
    ASSERT_EQ(adapter->load_group_for_id(123, &err), 0u);
    uint8_t v = 9;
    EXPECT_EQ(adapter->get_uint8_value(123, &v), found != 0);
    if (found) {
      const uint8_t want[] = {1, 1, 1, 0, 0};  // correctable, any, fatal, non-fatal, unsupported
      for (uint32_t id = 122; id <= 126; ++id) {
        EXPECT_TRUE(adapter->get_uint8_value(id, &v));
        EXPECT_EQ(v, want[id - 122]) << id;
      }
    }
  }
}

TEST_F(Adapter, BoardProcessorVersions) {
  vortel_rated_limits_arg rec{};
  auto *b = reinterpret_cast<uint8_t *>(&rec);
  const uint8_t v[8] = {4, 3, 2, 1, 8, 7, 6, 5};  // nano first
  std::memcpy(b + 10, v, 8);
  b[0] = 1;  // the flash module's flag, not the adapter's
  fk.script_record(VORTEL_IOCTL_GET_RATED_LIMITS, rec);
  ASSERT_EQ(adapter->load_group_for_id(SMP_APP_VERSION, &err), 0u);
  EXPECT_EQ(text(SMP_APP_VERSION), "<absent>");
  b[1] = 1;
  fk.script_record(VORTEL_IOCTL_GET_RATED_LIMITS, rec);
  fresh();
  ASSERT_EQ(adapter->load_group_for_id(SMP_APP_VERSION, &err), 0u);
  EXPECT_EQ(text(SMP_APP_VERSION), "1.2.3.4");
  EXPECT_EQ(text(SMP_BOOT_VERSION), "5.6.7.8");
  uint8_t major = 0;
  EXPECT_TRUE(adapter->get_uint8_value(348, &major));
  EXPECT_EQ(major, 1);
}

TEST_F(Adapter, IdentityRecords) {
  // The second slot's record names the card; the fourth's is not read.
  serve_records(bytes(area_builder().product("Card").board("ADAPTER-1", 2)), {});
  ASSERT_EQ(adapter->load_group_for_id(SERIAL_NUMBER, &err), 0u) << err.message;
  EXPECT_EQ(keys, (std::vector<std::string>{"KEY-SECOND"}));
  EXPECT_EQ(text(SERIAL_NUMBER), "ADAPTER-1");
  EXPECT_EQ(text(PRODUCT_NAME), "Card");
  uint16_t expected = 0;
  EXPECT_TRUE(adapter->get_uint16_value(NUM_EXPECTED_NBM, &expected));
  EXPECT_EQ(expected, 2);
}

TEST_F(Adapter, IdentityReadAgainWithTheFourthString) {
  const struct {
    const char *what;
    std::vector<uint8_t> second, fourth;
    int fail_second;
    uint32_t result;
    std::string serial;
  } cases[] = {
      {"no serial number in the first", bytes(area_builder().product("Card")), bytes(area_builder().board("ADAPTER-4", 1)),
       0, 0, "ADAPTER-4"},
      {"the first query fails", {}, bytes(area_builder().board("ADAPTER-4", 1)), EIO, 0, "ADAPTER-4"},
      {"neither names one", bytes(area_builder().product("Card")), bytes(area_builder()), 0, 0, "<absent>"},
  };
  for (const auto &c : cases) {
    fresh();
    serve_records(c.second, c.fourth, c.fail_second);
    EXPECT_EQ(code(adapter->load_group(4, &err)), c.result) << c.what;
    EXPECT_EQ(keys, (std::vector<std::string>{"KEY-SECOND", "KEY-FOURTH"})) << c.what;
    EXPECT_EQ(text(SERIAL_NUMBER), c.serial) << c.what;
  }
  // Both fail: the second failure is the group's.
  fresh();
  serve_records({}, {}, EIO);
  fk.fail_always(VORTEL_IOCTL_MIDPROM_QUERY, EBUSY);
  EXPECT_EQ(code(adapter->load_group_for_id(SERIAL_NUMBER, &err)), 32u);
  EXPECT_EQ(code(adapter->load_group_for_id(PRODUCT_NAME, &err)), 32u);
  fk.fail_always(VORTEL_IOCTL_MIDPROM_QUERY, 0);
}

TEST_F(Adapter, ExpectedModulesFollowTheBoardKindAfterEachRecord) {
  const struct {
    const char *what;
    std::vector<uint8_t> area;
    int expected;  // -1 absent
  } cases[] = {
      {"no board kind", bytes(area_builder().product("Card").board("S", -1)), -1},
      {"one module", bytes(area_builder().board("S", 1)), 1},
      {"two modules, then a product record", bytes(area_builder().board("S", 2).product("Card")), 2},
      {"eight modules", bytes(area_builder().board("S", 4)), 8},
      {"a kind with no known count", bytes(area_builder().board("S", 6)), -1},
      {"the last kind, which has no known count", bytes(area_builder().board("S", 16)), -1},
      {"no such kind", bytes(area_builder().board("S", 17)), -1},
  };
  for (const auto &c : cases) {
    fresh();
    EXPECT_EQ(mzl::mzl_adapter_identity_records(adapter.get(), c.area.data()), 0u);
    uint16_t n = 99;
    EXPECT_EQ(adapter->get_uint16_value(NUM_EXPECTED_NBM, &n), c.expected >= 0) << c.what;
    if (c.expected >= 0) {
      EXPECT_EQ(n, c.expected) << c.what;
    }
  }
}

TEST_F(Adapter, CompareBySerialNumber) {
  serve_records(bytes(area_builder().board("ADAPTER-1", 1)), {});
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(mzl_adapter_create(nbm, &a, &err), 0u);
  ASSERT_EQ(mzl_adapter_create(nbm, &b, &err), 0u);
  EXPECT_EQ(mzl_compare_adapter(a, b), 0);
  // A card without a serial number sorts first, even against another one
  // without.
  fk.fail_always(VORTEL_IOCTL_GET_SERIAL_NUMBERS, EIO);
  void *c = nullptr, *d = nullptr;
  ASSERT_EQ(mzl_adapter_create(nbm, &c, &err), 0u);
  ASSERT_EQ(mzl_adapter_create(nbm, &d, &err), 0u);
  EXPECT_EQ(mzl_compare_adapter(c, d), -1);
  EXPECT_EQ(mzl_compare_adapter(c, a), -1);
  EXPECT_EQ(mzl_compare_adapter(a, c), 1);
  EXPECT_EQ(mzl_compare_adapter(nullptr, a), -1);
  for (void **h : {&a, &b, &c, &d}) EXPECT_EQ(mzl_destroy(h, &err), 0u);
  EXPECT_EQ(fk.open_descriptors(), 0u);
}

// ---- Register-only kinds -------------------------------------------------------

TEST_F(Adapter, RegisterOnlyCreatorsHandOutNothing) {
  const struct {
    const char *what;
    vlx_error_code_t (*create)(void *nbm, void **out, vlx_error_t *err);
  } creators[] = {
      {"csr adapter", mzl_csr_adapter_create},
      {"csr module by copy", mzl_csr_nbm_create_by_copy},
      {"csr module by address text",
       [](void *, void **out, vlx_error_t *e) { return mzl_csr_nbm_create_by_pci_addr_str("0000:05:00.0", out, e); }},
      {"csr module by address",
       [](void *, void **out, vlx_error_t *e) { return mzl_csr_nbm_create_by_pci_addr(0, 5, 0, 0, out, e); }},
  };
  for (const auto &c : creators) {
    void *out = reinterpret_cast<void *>(uintptr_t(1));
    vlx_error_t e{};
    EXPECT_EQ(code(c.create(nbm, &out, &e)), 15u) << c.what;
    EXPECT_EQ(out, nullptr) << c.what;
    EXPECT_STREQ(e.message, "Not supported on current OS.");
  }
}

TEST_F(Adapter, RegisterOnlyIteratorsFindNothing) {
  void *cursor = nullptr;
  EXPECT_EQ(mzl_csr_nbm_iterate(&cursor, 1, &err), 0);
  EXPECT_EQ(cursor, nullptr);
  // A driver module in the cursor is dropped from it, not destroyed.
  cursor = nbm;
  EXPECT_EQ(mzl_csr_nbm_iterate(&cursor, 1, &err), 0);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(mzl_open(nbm, &err), 0u);  // still a live module
  EXPECT_EQ(mzl_close(nbm, &err), 0u);
  cursor = adapter.get();
  EXPECT_EQ(mzl_nand_module_iterate(nbm, &cursor, 1, &err), 0);
  EXPECT_EQ(cursor, nullptr);
  for (void *left : {static_cast<void *>(nullptr), nbm, static_cast<void *>(adapter.get())}) {
    cursor = left;
    err.code = 99;
    EXPECT_EQ(mzl_csr_nand_module_iterate(nbm, &cursor, 1, &err), 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(err.code, 0) << "the record is cleared";
  }
  EXPECT_EQ(mzl_open(nbm, &err), 0u) << "the module left in the cursor is still the caller's";
  EXPECT_EQ(mzl_close(nbm, &err), 0u);
  // So is one of the iterator's own kind; it stays the caller's.
  mzl::nand_module_handle *nand = nullptr;
  ASSERT_EQ(mzl::nand_module_handle::create(&nand, &err), 0u);
  std::unique_ptr<mzl::nand_module_handle> owner(nand);
  cursor = static_cast<mzl::handle_base *>(nand);
  EXPECT_EQ(mzl_nand_module_iterate(nbm, &cursor, 1, &err), 0);
  EXPECT_EQ(cursor, nullptr);
  void *module = static_cast<mzl::handle_base *>(nand);
  EXPECT_EQ(mzl_compare_nand_module(module, module), -1) << "a NAND module has no serial number";
}

TEST_F(Adapter, RegisterOnlyClassesRefuseAccess) {
  mzl::csr_nbm_handle module;
  EXPECT_EQ(code(module.open(&err)), 15u);
  EXPECT_EQ(code(module.load_group(1, &err)), 15u);
  EXPECT_EQ(code(module.acquire_register_access(&err)), 15u);
  EXPECT_EQ(module.get_register_context(), nullptr);
  EXPECT_STREQ(module.get_device_address(), "");
  EXPECT_FALSE(module.is_handle_open(&err));
  mzl::csr_adapter_handle card(std::make_unique<mzl::csr_nbm_handle>());
  EXPECT_EQ(code(card.load_group(2, &err)), 15u);
  EXPECT_EQ(card.close(&err), 0u);
  EXPECT_FALSE(card.is_handle_open(&err));
  mzl::csr_nand_module_handle nand;
  EXPECT_EQ(code(nand.open(&err)), 20u);
  EXPECT_EQ(code(nand.load_group(1, &err)), 18u);
  vlx_error_t e{};
  EXPECT_FALSE(nand.is_handle_open(&e));
  EXPECT_EQ(e.code, 20);
  // The kinds' tables: attributes of each kind map to their groups.
  ASSERT_EQ(mzl_csr_nbm_init(), 0u);
  ASSERT_EQ(mzl_csr_adapter_init(), 0u);
  uint16_t group = 0;
  EXPECT_EQ(module.get_group_id_for_field(361, &group, &err), 0u);
  EXPECT_EQ(group, 6);
  EXPECT_EQ(card.get_group_id_for_field(50, &group, &err), 0u);
  EXPECT_EQ(group, 1);
  EXPECT_EQ(code(card.get_group_id_for_field(290, &group, &err)), 20u);
}

}  // namespace
