// Virtual storage units and the factory against the fake driver: the walk
// with and without units the driver lists, the whole-module unit's values,
// paths, erase and delete, the factory's checks and its create record, and
// the module handle of a unit.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/mzl_vsu.h"
#include "mzl/handles/nbm_handle.h"
#include "mzl/handles/vsu_handle.h"
#include "vlx/clock.h"
#include "vlx/testing/fake_driver.h"
#include "vlx/uvxc.h"

namespace {

using mzl::nbm_handle;
using mzl::vsu_handle;
using vlx::testing::fake_call;
using vlx::testing::fake_driver;

uint32_t code(vlx_error_code_t r) { return uint32_t(r & 0xFFFFFFFFu); }

constexpr char kUid[] = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

class Vsu : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(mzl_nbm_init(), 0u);
    ASSERT_EQ(mzl_vsu_init(), 0u);
    ASSERT_EQ(mzl_vsu_factory_init(), 0u);
    fk.add_index(0);
    state(6);
    data_device("vlxnbma");
    vortel_format_params_arg p{};
    p.format_version = 1;
    p.target = 1;
    p.sector_size = 512;
    p.sector_count = 1000000;
    unsigned char uu[16];
    ASSERT_EQ(mzl_uuid_parse(kUid, uu), 0);
    std::memcpy(p.format_uuid, uu, 16);
    fk.script_record(VORTEL_IOCTL_GET_FORMAT_PARAMS, p);
    no_units();
    nbm_handle *raw = nullptr;
    ASSERT_EQ(nbm_handle::create_by_index(0, &raw, &err), 0u) << err.message;
    nbm.reset(raw);
    mzl_vsu_set_gather_os_storage_fields(1, nullptr);
  }
  void TearDown() override {
    for (mzl_handle_t h : owned) mzl_destroy(&h, nullptr);
  }
  void state(int32_t s) {
    vortel_channel_state_arg st{};
    st.state = s;
    st.client_kind = 1;
    fk.script_record(VORTEL_IOCTL_GET_CHANNEL_STATE, st);
  }
  void data_device(const char *name) {
    vortel_data_device_info_arg d{};
    std::snprintf(d.client_name, sizeof d.client_name, "%s", name);
    fk.script_record(VORTEL_IOCTL_GET_DATA_DEVICE_INFO, d);
  }
  void no_units() { fk.fail_always(VORTEL_IOCTL_VSU_ITERATE, EIO); }
  // Units 7 and 9, then ENOENT.
  void two_units() {
    fk.fail_always(VORTEL_IOCTL_VSU_ITERATE, 0);
    fk.on(VORTEL_IOCTL_VSU_ITERATE, [](fake_call &c) {
      auto *rec = static_cast<vortel_vsu_iterate_arg *>(c.arg);
      if (rec->first) {
        rec->id = 7;
        return 0L;
      }
      if (rec->id == 7) {
        rec->id = 9;
        return 0L;
      }
      return -long(ENOENT);
    });
  }
  std::vector<mzl_handle_t> walk() {
    std::vector<mzl_handle_t> seen;
    mzl_handle_t cur = nullptr;
    while (mzl_vsu_iterate(static_cast<mzl::handle_base *>(nbm.get()), &cur, 0, &err)) {
      seen.push_back(cur);
      owned.push_back(cur);
    }
    return seen;
  }
  mzl_handle_t mod() { return static_cast<mzl::handle_base *>(nbm.get()); }

  vlx::manual_clock clock;
  fake_driver fk;
  vlx_error_t err{};
  std::unique_ptr<nbm_handle> nbm;
  std::vector<mzl_handle_t> owned;
};

TEST_F(Vsu, NoListedUnitsYieldTheWholeModule) {
  const auto units = walk();
  ASSERT_EQ(units.size(), 1u);
  mzl_handle_t u = units[0];
  EXPECT_EQ(mzl_numeric_id(u, &err), 0u);
  EXPECT_EQ(mzl_vsu_type(u, &err), 0u) << "a standard format is a block unit";
  EXPECT_STREQ(mzl_device_name(u, &err), "vlxnbma");
  EXPECT_EQ(mzl_vsu_state(u, &err), 1u) << "attached is online";
  EXPECT_EQ(mzl_sector_count(u, &err), 1000000u);
  // The identifier path: the uid without dashes, the maker's digits at 17.
  EXPECT_STREQ(mzl_device_path(u, &err), "/dev/disks/eui.0a1b2c3d4e5f607187e51005c6d7e8f9");
  EXPECT_EQ(mzl_has_in_use_physical_sectors(u, &err), 0);
  EXPECT_EQ(fk.count(VORTEL_IOCTL_VSU_GET_INFO), 0u);
}

TEST_F(Vsu, ListedUnitsWalkInOrder) {
  two_units();
  fk.on(VORTEL_IOCTL_VSU_GET_INFO, [](fake_call &c) {
    auto *rec = static_cast<vortel_vsu_info_arg *>(c.arg);
    rec->type = rec->id == 7 ? 1 : 2;
    rec->sector_count = 100;
    rec->sector_size = 4096;
    rec->min_usable = 11;
    const uint64_t max = 22;
    std::memcpy(reinterpret_cast<uint8_t *>(rec) + 312, &max, 8);
    return 0L;
  });
  fk.on(VORTEL_IOCTL_VSU_GET_STATE, [](fake_call &c) {
    auto *rec = static_cast<vortel_vsu_state_arg *>(c.arg);
    rec->figures[0] = rec->id * 10;
    return 0L;
  });
  const auto units = walk();
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(mzl_numeric_id(units[0], &err), 7u);
  EXPECT_EQ(mzl_numeric_id(units[1], &err), 9u);
  EXPECT_EQ(mzl_vsu_type(units[0], &err), 0u);
  EXPECT_EQ(mzl_vsu_type(units[1], &err), 1u);
  EXPECT_EQ(mzl_size_bytes(units[0], &err), 409600u);
  EXPECT_EQ(mzl_min_physical_reserved_sectors(units[0], &err), 11u);
  EXPECT_EQ(mzl_max_physical_allowed_sectors(units[0], &err), 22u);
  EXPECT_EQ(mzl_in_use_physical_sectors(units[1], &err), 90u);
  // The driver fills only the descriptor: the name stays absent and no
  // other bytes stand in for it.
  EXPECT_EQ(mzl_has_device_name(units[0], &err), 0);
  // Walking on from a handle made by number picks up after it.
  mzl_handle_t seven = nullptr;
  ASSERT_EQ(mzl_vsu_create_by_numeric_id(mod(), 7, &seven, &err), 0u);
  ASSERT_EQ(mzl_vsu_iterate(mod(), &seven, 1, &err), 1);
  owned.push_back(seven);
  EXPECT_EQ(mzl_numeric_id(seven, &err), 9u);
}

TEST_F(Vsu, WalkEndsAndRefusals) {
  // A detached module lists nothing.
  state(1);
  EXPECT_TRUE(walk().empty());
  state(6);
  // The iterator's own failure other than "no units" ends the walk.
  fk.fail_always(VORTEL_IOCTL_VSU_ITERATE, ENOTTY);
  EXPECT_TRUE(walk().empty());
  no_units();
  // A cursor that is not a unit.
  mzl_handle_t cur = mod();
  EXPECT_EQ(mzl_vsu_iterate(mod(), &cur, 0, &err), 0);
  EXPECT_EQ(err.code, 1);
  // Freeing as it goes: the whole-module unit, then the end with a null cursor.
  cur = nullptr;
  ASSERT_EQ(mzl_vsu_iterate(mod(), &cur, 1, &err), 1);
  EXPECT_EQ(mzl_vsu_iterate(mod(), &cur, 1, &err), 0);
  EXPECT_EQ(cur, nullptr);
}

TEST_F(Vsu, PathWithoutThePrefix) {
  data_device("sdq");
  const auto units = walk();
  ASSERT_EQ(units.size(), 1u);
  EXPECT_STREQ(mzl_device_path(units[0], &err), "sdq (location unknown)");
  // With gathering off the path is left alone.
  mzl_vsu_set_gather_os_storage_fields(0, nullptr);
  mzl_handle_t copy = nullptr;
  ASSERT_EQ(mzl_vsu_create_by_copy(units[0], &copy, &err), 0u);
  owned.push_back(copy);
  EXPECT_EQ(mzl_has_device_path(copy, &err), 0);
  EXPECT_STREQ(mzl_device_name(copy, &err), "sdq") << "the copy is the whole-module unit too";
}

TEST_F(Vsu, CallsOnUnits) {
  mzl_handle_t u = nullptr;
  ASSERT_EQ(mzl_vsu_create_by_numeric_id(mod(), 5, &u, &err), 0u);
  owned.push_back(u);
  struct row {
    const char *what;
    uint32_t number;
    int errno_value;
    bool erase;
    uint32_t want;
  };
  const std::vector<row> rows = {
      {"erase", VORTEL_IOCTL_VSU_ERASE, 0, true, 0},
      {"erase busy", VORTEL_IOCTL_VSU_ERASE, EBUSY, true, 32},
      {"delete", VORTEL_IOCTL_VSU_DELETE, 0, false, 0},
      {"delete refused", VORTEL_IOCTL_VSU_DELETE, EINVAL, false, 11},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    fk.on(r.number, [](fake_call &) { return 0L; });
    fk.fail_always(r.number, r.errno_value);
    fk.clear_log();
    EXPECT_EQ(code(r.erase ? mzl_vsu_erase(u, &err) : mzl_vsu_delete(u, &err)), r.want) << err.message;
    ASSERT_EQ(fk.count(r.number), 1u);
    for (const auto &e : fk.log()) {
      if (e.number == r.number) {
        EXPECT_EQ(e.in, (std::vector<uint8_t>{5, 0, 0, 0, 0, 0, 0, 0}));
      }
    }
  }
  state(1);
  EXPECT_EQ(code(mzl_vsu_erase(u, &err)), 8u) << "a detached module";
  state(6);
  EXPECT_EQ(code(mzl_set_vsu_state(u, 1, &err)), 5u);
  EXPECT_STREQ(err.message, "Attribute 402 is not settable for object vsu.");
  EXPECT_EQ(code(mzl_vsu_erase(mod(), &err)), 1u);
  EXPECT_EQ(mzl_vsu_type(mod(), &err), 0u);
  EXPECT_EQ(err.code, 20);
  // The unit's module.
  mzl_handle_t m = nullptr;
  ASSERT_EQ(mzl_nbm_create_by_vsu(u, &m, &err), 0u);
  owned.push_back(m);
  ASSERT_NE(nbm_handle::from_handle_base(static_cast<mzl::handle_base *>(m)), nullptr);
  EXPECT_EQ(nbm_handle::from_handle_base(static_cast<mzl::handle_base *>(m))->index(), nbm->index());
  EXPECT_EQ(code(mzl_nbm_create_by_vsu(mod(), &m, &err)), 1u);
  EXPECT_EQ(m, nullptr);
}

TEST_F(Vsu, CompareByUid) {
  two_units();
  fk.on(VORTEL_IOCTL_VSU_GET_INFO, [](fake_call &c) {
    auto *rec = static_cast<vortel_vsu_info_arg *>(c.arg);
    if (rec->id == 9) return -long(EIO);  // unit 9 has no uid
    rec->uuid[0] = uint8_t(rec->id);
    return 0L;
  });
  const auto units = walk();
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(mzl_compare_vsu(units[1], units[0]), -1) << "only the right one has a uid";
  EXPECT_EQ(mzl_compare_vsu(units[0], units[1]), 1);
  EXPECT_EQ(mzl_compare_vsu(units[0], units[0]), 0);
}

TEST_F(Vsu, Factory) {
  mzl_handle_t f = nullptr;
  ASSERT_EQ(mzl_vsu_factory_create(mod(), &f, &err), 0u) << err.message;
  owned.push_back(f);
  auto *fh = mzl::vsu_factory_handle::from_handle_base(static_cast<mzl::handle_base *>(f));
  // Private parameters need the unlocked access.
  EXPECT_EQ(code(mzl_vsu_factory_set_logical_sector_count(f, 10, &err)), 17u);
  EXPECT_EQ(code(fh->set_uint32_value(400, 4096, &err)), 33u);
  EXPECT_STREQ(err.message, "The specified sector size is invalid.");
  EXPECT_EQ(fh->set_uint32_value(400, 512, &err), 0u);
  for (const char *bad : {"", "not-a-uuid", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9/../x", "../../etc"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(code(fh->set_string_value(398, bad, &err)), 36u);
    EXPECT_FALSE(fh->has_string_value(398));
  }
  // Without a logical sector count: 12 and no handle.
  fh->set_uint64_value(401, 0, nullptr);
  mzl_handle_t out = &err;
  EXPECT_EQ(code(mzl_vsu_factory_execute(f, &out, &err)), 12u);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(fk.count(VORTEL_IOCTL_VSU_CREATE), 0u);
  ASSERT_EQ(fh->set_uint64_value(395, 1000, &err), 0u);
  ASSERT_EQ(fh->set_uint64_value(397, 10, &err), 0u);
  ASSERT_EQ(fh->set_uint64_value(396, 900, &err), 0u);
  ASSERT_EQ(fh->set_uint8_value(399, 1, &err), 0u);
  ASSERT_EQ(fh->set_string_value(398, kUid, &err), 0u);
  // Detached: 72.
  state(1);
  EXPECT_EQ(code(mzl_vsu_factory_execute(f, &out, &err)), 72u);
  state(6);
  // A driver that does not know the request is not success.
  fk.fail_always(VORTEL_IOCTL_VSU_CREATE, ENOTTY);
  EXPECT_EQ(code(mzl_vsu_factory_execute(f, &out, &err)), 25u);
  EXPECT_EQ(out, nullptr);
  fk.fail_always(VORTEL_IOCTL_VSU_CREATE, 0);
  fk.on(VORTEL_IOCTL_VSU_CREATE, [](fake_call &c) {
    static_cast<vortel_vsu_create_arg *>(c.arg)->id = 12;
    return 0L;
  });
  fk.clear_log();
  ASSERT_EQ(mzl_vsu_factory_execute(f, &out, &err), 0u) << err.message;
  owned.push_back(out);
  EXPECT_EQ(mzl_numeric_id(out, &err), 12u);
  std::vector<uint8_t> in;
  for (const auto &e : fk.log())
    if (e.number == VORTEL_IOCTL_VSU_CREATE) in = e.in;
  ASSERT_EQ(in.size(), 56u);
  std::vector<uint8_t> want(56, 0);
  unsigned char uu[16];
  mzl_uuid_parse(kUid, uu);
  std::memcpy(want.data(), uu, 16);
  auto put = [&](size_t off, uint64_t v, size_t n) { std::memcpy(want.data() + off, &v, n); };
  put(16, 1000, 8);
  put(24, 10, 8);
  put(32, 900, 8);
  put(40, 512, 4);
  put(44, 1, 4);  // block
  want[48] = 1;
  EXPECT_EQ(in, want);
  // A factory for something that is not a module.
  mzl_handle_t g = &err;
  EXPECT_EQ(code(mzl_vsu_factory_create(out, &g, &err)), 1u);
  EXPECT_EQ(g, nullptr);
  EXPECT_EQ(code(mzl_vsu_factory_execute(mod(), &g, &err)), 1u);
}

}  // namespace
