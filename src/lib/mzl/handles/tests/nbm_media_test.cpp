// The flash-module handle's media, capacity and wear groups against the
// fake driver: geometry, data and metadata LEBs, the reserve arithmetic and
// its refusals, the selected LEB's erase count and flags, the bad-LEB walk
// over the media event log, the LEB-map text, groomer, format, usage, the
// lifetime governor and preallocation.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/nbm_handle.h"
#include "mel_fixture.h"
#include "nbm_fixture.h"
#include "vlx/testing/fake_driver.h"
#include "vlx/uvxc.h"

namespace {

using mzl::nbm_handle;
using vlx::testing::fake_call;
using vlx::testing::fake_driver;

using mzl_test::code;
using mzl_test::serve_log;

// Attribute ids as the handle's getters and load_group_for_id take them. The enum is unscoped over
// uint32_t, so an id passes without a cast. Group numbers such as 5, 12 or 19, which some cases
// hand to is_group_loaded, are a separate numbering.
enum : uint32_t {
  ACTIVE_MEDIA_PCT = 1,
  EB_INDEX_TYPE = 43,
  FACTORY_SIZE = 53,
  FORMAT_UUID = 60,
  FORMAT_VERSION = 61,
  GOOD_DATA_LEB_COUNT = 106,
  GOOD_DATA_LEB_PCT = 107,
  GOOD_METADATA_LEB_COUNT = 108,
  GOOD_METADATA_LEB_PCT = 109,
  GROOMER_EFFECTIVENESS_A = 110,
  GROOMER_STATE = 119,
  LEB_MAPPING = 217,
  LIFETIME_EXT_ENABLED = 223,
  LIFETIME_EXT_TARGET_DATE = 224,
  PACKETS_AVAILABLE = 259,
  PACKETS_MAX_PHYSICAL = 260,
  PACKETS_MFR_REQUIRED = 261,
  PACKETS_READ_ONLY = 262,
  PACKETS_WRITE_REDUCED = 263,
  PHYSICAL_SIZE = 288,
  PREALLOC_ENABLED = 296,
  PREALLOC_MB = 297,
  RATED_WRITES_REMAINING = 312,
  RESERVE_WARNING_THRESHOLD = 321,
  RESERVE_SPACE_PCT = 319,
  RESERVE_STATUS = 320,
  SECTOR_COUNT = 325,
  SECTOR_SIZE = 326,
  SELECTED_LEB = 327,
  SELECTED_LEB_BAD = 328,
  SELECTED_LEB_ERASE_COUNT = 329,
  SELECTED_LEB_RETIRED = 330,
  SIZE_BYTES = 338,
  TOTAL_DATA_LEB_COUNT = 369,
  TOTAL_GOOD_LEB_COUNT = 370,
  TOTAL_LEB_COUNT = 371,
};

// A channel-information record with the figures the reserve arithmetic
// reads: 1000 LEBs of 1 MiB, 512-byte sectors with 16 bytes of overhead,
// 1 KiB ECC chunks, thresholds of 5 %, 10 % and 2 %, a 5 % maker's reserve.
struct chinfo {
  // Starts zeroed, so a field that the constructor does not put reads as 0 to the handle.
  vortel_channel_info_arg rec{};
  chinfo() {
    put(VORTEL_CHINFO_EB_COUNT, 1000);
    put(VORTEL_CHINFO_PLANES, 1);
    put(VORTEL_CHINFO_BANKS, 4);
    put(VORTEL_CHINFO_TOTAL_PADS, 8);
    put(VORTEL_CHINFO_EB_BYTES, 1 << 20);
    put(VORTEL_CHINFO_PACKET_OVERHEAD, 16);
    put(VORTEL_CHINFO_SECTOR_SIZE, 512);
    put(VORTEL_CHINFO_ECC_CHUNK_DATA, 1024);
    // Threshold and reserve figures are in hundredths of a percent: 500 is 5 %, 1000 is 10 % and
    // 200 is 2 %. GeometryFigures checks that the handle turns them into 5.0, 10.0 and 2.0.
    put(VORTEL_CHINFO_REDUCED_WRITE, 500);
    put(VORTEL_CHINFO_RESERVE_WARNING, 1000);
    put(VORTEL_CHINFO_READ_ONLY, 200);
    put(VORTEL_CHINFO_MFR_RESERVE, 500);
  }
  // The VORTEL_CHINFO_ constants serve as byte offsets into the record, so off must leave room for
  // four bytes inside it. The value is copied in host byte order. Returning the object lets a case
  // start from the defaults and override one figure in the same expression.
  chinfo &put(size_t off, uint32_t v) {
    std::memcpy(reinterpret_cast<uint8_t *>(&rec) + off, &v, 4);
    return *this;
  }
};
// What that record gives: packets per block and the derived figures.
constexpr int64_t kPacketsPerBlock = 1929;
// 1929 * 1000 = 1,929,000 packets, which holds only for the default record with its 1000 LEBs.
constexpr int64_t kMaxPhysical = kPacketsPerBlock * 1000;
// The 5 % reserve leaves 9500 of 10000 parts: 9500 * 1,929,000 / 10000 = 1,832,550. Two blocks of
// 1929 packets come off that, which gives 1,828,692. The order of multiplying before dividing
// matters, as the arithmetic is in integers.
constexpr int64_t kMfrRequired = 9500 * kMaxPhysical / 10000 - 2 * kPacketsPerBlock;

// SetUp runs after construction, so its call of the virtual fresh() reaches the override here and
// the first handle gets the private setting too. Only the handle is replaced by fresh(); the fake
// driver keeps its scripts, handlers and failures until a case changes them.
class NbmMedia : public mzl_test::NbmFixture {
 protected:
  // The media groups hold private attributes: every handle reads them.
  void fresh() override {
    NbmFixture::fresh();
    // A failed ASSERT in the base only returns from the base function. Without this check the next
    // line would go through an empty handle pointer.
    if (HasFatalFailure()) return;
    h->set_private_override(true);
  }
  // Scripts the driver's format parameters. Fields not named here stay zero, and the version
  // defaults to 1, so the module counts as formatted unless a case says otherwise.
  void format(uint32_t sector_size, uint64_t sectors, uint8_t index_type, uint16_t version = 1) {
    vortel_format_params_arg p{};
    p.format_version = version;
    p.sector_size = sector_size;
    p.sector_count = sectors;
    p.index_type = index_type;
    fk.script_record(VORTEL_IOCTL_GET_FORMAT_PARAMS, p);
  }
  // Flag 1 marks the active-media percentage as present: with it ReserveFigures reads 42.0,
  // without it the attribute is absent even though the record carries 42. This percentage is in
  // whole percent, unlike the thresholds of the channel record.
  void capacity(uint64_t packets, uint16_t flags = 0, uint16_t pct = 0) {
    vortel_capacity_arg c{};
    c.capacity = packets;
    c.flags = flags;
    c.active_media_pct = pct;
    fk.script_record(VORTEL_IOCTL_GET_CAPACITY, c);
  }
  // The getters below report a missing value with its id but let the case run on, returning the
  // start value. They do not load anything, so the group must have been loaded first.
  uint64_t u64(uint32_t id) {
    uint64_t v = 0;
    EXPECT_TRUE(h->get_uint64_value(id, &v)) << id;
    return v;
  }
  uint32_t u32(uint32_t id) {
    uint32_t v = 0;
    EXPECT_TRUE(h->get_uint32_value(id, &v)) << id;
    return v;
  }
  float f32(uint32_t id) {
    // NaN fails each comparison the cases make, so an absent value cannot pass for a real
    // percentage of 0.
    float v = NAN;
    EXPECT_TRUE(h->get_float_value(id, &v)) << id;
    return v;
  }
  std::string text(uint32_t id) {
    const char *s = nullptr;
    return h->get_string_value(id, &s) ? s : "<absent>";
  }
};

// ---- Geometry and data device ----------------------------------------------

TEST_F(NbmMedia, GeometryFigures) {
  chinfo c;
  c.put(VORTEL_CHINFO_EB_COUNT, 0x70000 | 1000);  // only the low 16 bits count
  fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, c.rec);
  ASSERT_EQ(h->load_group_for_id(TOTAL_LEB_COUNT, &err), 0u);
  EXPECT_EQ(u32(TOTAL_LEB_COUNT), 1000u);
  EXPECT_EQ(u32(96), 4u);   // banks
  EXPECT_EQ(u32(101), 8u);  // total pads
  EXPECT_EQ(u32(100), 1u);  // slices
  // 1000 LEBs of 1 MiB are 1,048,576,000 bytes. Had the high bits of the LEB count leaked in,
  // 459,752 LEBs would have been multiplied instead.
  EXPECT_EQ(u64(PHYSICAL_SIZE), 1000u << 20);
  EXPECT_FLOAT_EQ(f32(RESERVE_WARNING_THRESHOLD), 10.0f);
  EXPECT_FLOAT_EQ(f32(314), 5.0f);
  EXPECT_FLOAT_EQ(f32(313), 2.0f);
  // The channel request has to be the last one in the log at this point, so nothing that talks to
  // the driver may be put between the load and this line. The channel number sits in the first
  // four bytes sent.
  const std::vector<uint8_t> sent = fk.log().back().in;
  // Starts at 1 so that the expected 0 can only come from the request's bytes.
  uint32_t channel = 1;
  std::memcpy(&channel, sent.data(), 4);
  EXPECT_EQ(channel, 0u);
}

TEST_F(NbmMedia, DataAndMetadataLebs) {
  const struct {
    uint32_t data, meta;
    int64_t good_data, good_meta;
    // 780 good of 800 gives 97.5 %. The two kinds differ when there are no LEBs to divide by:
    // metadata then counts as 100 %, while the data percentage is not stored at all.
    float data_pct;  // < 0 absent
    float meta_pct;
  } cases[] = {
      {800, 100, 780, 90, 97.5f, 90.0f},
      {800, 0, 800, 0, 100.0f, 100.0f},
      {0, 100, 0, 100, -1, 100.0f},
  };
  for (const auto &c : cases) {
    fresh();
    fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, chinfo().rec);
    vortel_data_device_info_arg info{};
    info.first_data_eb = 0x10000 | 50;  // low 16 bits
    info.data_ebs = c.data;
    info.first_meta_eb = 900;
    info.meta_ebs = c.meta;
    fk.script_record(VORTEL_IOCTL_GET_DATA_DEVICE_INFO, info);
    std::vector<std::pair<uint16_t, uint32_t>> asked;
    fk.on(VORTEL_IOCTL_COUNT_USABLE_EBS, [&](fake_call &call) -> long {
      auto *rec = static_cast<vortel_eb_count_arg *>(call.arg);
      asked.emplace_back(rec->first, rec->count);
      // The first block tells the two requests apart: 50 is the data range, anything else the
      // metadata range starting at 900.
      rec->usable = uint32_t(rec->first == 50 ? c.good_data : c.good_meta);
      return 0;
    });
    ASSERT_EQ(h->load_group_for_id(GOOD_DATA_LEB_COUNT, &err), 0u) << err.message;
    // Both ranges are asked for, data first, even when one has a count of 0. The 50 also shows
    // that the 0x10000 bit of the first data block was dropped.
    EXPECT_EQ(asked, (std::vector<std::pair<uint16_t, uint32_t>>{{50, c.data}, {900, c.meta}}));
    EXPECT_EQ(u32(TOTAL_DATA_LEB_COUNT), c.data);
    EXPECT_EQ(u32(GOOD_METADATA_LEB_COUNT), uint32_t(c.good_meta));
    EXPECT_EQ(u32(TOTAL_GOOD_LEB_COUNT), uint32_t(c.good_data + c.good_meta));
    float v = 0;
    EXPECT_EQ(h->get_float_value(GOOD_DATA_LEB_PCT, &v), c.data_pct >= 0) << c.data;
    if (c.data_pct >= 0) {
      EXPECT_FLOAT_EQ(v, c.data_pct);
    }
    EXPECT_FLOAT_EQ(f32(GOOD_METADATA_LEB_PCT), c.meta_pct);
  }
  // No data device: a module in minimal mode answers 8, another the errno.
  for (uint8_t minimal : {1, 0}) {
    fresh();
    fk.fail_always(VORTEL_IOCTL_GET_DATA_DEVICE_INFO, EINVAL);
    vortel_channel_state_arg st{};
    st.minimal = minimal;
    st.state = 1;
    fk.script_record(VORTEL_IOCTL_GET_CHANNEL_STATE, st);
    EXPECT_EQ(code(h->load_group_for_id(TOTAL_DATA_LEB_COUNT, &err)), minimal ? 8u : 36u);
    // The failure counts as the group's loaded result, in contrast to the groomer group, which
    // records nothing when the module is detached.
    EXPECT_TRUE(h->is_group_loaded(5));
    // An errno of 0 lifts the standing failure, which fresh() would not do.
    fk.fail_always(VORTEL_IOCTL_GET_DATA_DEVICE_INFO, 0);
  }
}

// ---- Reserve ----------------------------------------------------------------

TEST_F(NbmMedia, ReserveFigures) {
  const struct {
    const char *what;
    uint32_t sector_size;
    uint64_t sectors;
    uint8_t index_type;
    uint64_t capacity;
    uint64_t index_sectors;
    // For 1,000,000 sectors the write-reduced threshold is 1,050,000 and the maker's figure
    // 1,828,692. A capacity of 1,060,000 is 10,000 into a range of 778,692, about 1.3 %, which is
    // below the 10 % warning threshold and so gives status 1. The case checks bounds, not an exact
    // figure.
    float pct;  // < 0: between 0 and 100
    uint64_t status;
  } cases[] = {
      {"below the write-reduced threshold", 512, 1000000, 0, 1000, 0, 0.0f, 2},
      {"above the maker's requirement", 512, 1000000, 0, 2000000, 0, 100.0f, 0},
      {"nearing wear-out", 512, 1000000, 0, 1060000, 0, -1, 1},
      {"index mode 1 adds index sectors", 512, 1000, 1, 2000000, 16, 100.0f, 0},
      {"index type 2 adds none", 512, 1000, 2, 2000000, 0, 100.0f, 0},
      {"another index type counts as 1", 512, 1000, 7, 2000000, 16, 100.0f, 0},
  };
  for (const auto &c : cases) {
    fresh();
    fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, chinfo().rec);
    format(c.sector_size, c.sectors, c.index_type == 7 ? 1 : c.index_type);
    capacity(c.capacity, 1, 42);
    ASSERT_EQ(h->load_group_for_id(RESERVE_STATUS, &err), 0u) << c.what << ": " << err.message;
    // Thresholds are taken of the sectors plus the index sectors. With 1000 sectors and 16 for the
    // index, 1016 are needed: 10500 * 1016 / 10000 is 1066 for reduced writes and 10200 * 1016 /
    // 10000 is 1036 for read-only, both rounded down.
    const uint64_t needed = c.sectors + c.index_sectors;
    EXPECT_EQ(u64(PACKETS_MAX_PHYSICAL), uint64_t(kMaxPhysical)) << c.what;
    EXPECT_EQ(u64(PACKETS_MFR_REQUIRED), uint64_t(kMfrRequired)) << c.what;
    EXPECT_EQ(u64(PACKETS_WRITE_REDUCED), 10500 * needed / 10000) << c.what;
    EXPECT_EQ(u64(PACKETS_READ_ONLY), 10200 * needed / 10000) << c.what;
    EXPECT_EQ(u64(PACKETS_AVAILABLE), c.capacity);
    const float pct = f32(RESERVE_SPACE_PCT);
    if (c.pct >= 0) {
      EXPECT_FLOAT_EQ(pct, c.pct) << c.what;
    } else {
      EXPECT_GT(pct, 0.0f) << c.what;
      EXPECT_LT(pct, 10.0f) << c.what;
    }
    EXPECT_EQ(u64(RESERVE_STATUS), c.status) << c.what;
    EXPECT_FLOAT_EQ(f32(ACTIVE_MEDIA_PCT), 42.0f);
  }
  // No active-media flag: no percentage.
  fresh();
  fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, chinfo().rec);
  format(512, 1000, 0);
  capacity(2000000, 0, 42);
  ASSERT_EQ(h->load_group_for_id(RESERVE_STATUS, &err), 0u);
  EXPECT_FALSE(h->has_float_value(ACTIVE_MEDIA_PCT));
}

TEST_F(NbmMedia, ReserveRefusesFiguresItWouldDivideBy) {
  // Each case spoils one input of the arithmetic. The sector size must be zero in both the channel
  // record and the format parameters. A LEB count of 0x10000 is zero in the 16 bits that count,
  // and a block of 4096 bytes is not zero but still too small.
  const struct {
    const char *what;
    chinfo info;
    uint32_t sector_size;
    uint64_t capacity;
    const char *named;
  } cases[] = {
      {"no sector size at all", chinfo().put(VORTEL_CHINFO_SECTOR_SIZE, 0), 0, 1000, "sector size"},
      {"no ECC chunk size", chinfo().put(VORTEL_CHINFO_ECC_CHUNK_DATA, 0), 512, 1000, "ECC chunk size"},
      {"no LEBs", chinfo().put(VORTEL_CHINFO_EB_COUNT, 0x10000), 512, 1000, "LEB count"},
      {"block smaller than its overhead", chinfo().put(VORTEL_CHINFO_EB_BYTES, 4096), 512, 1000, "block size"},
      {"no block", chinfo().put(VORTEL_CHINFO_EB_BYTES, 0), 512, 1000, "block size"},
  };
  for (const auto &c : cases) {
    fresh();
    fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, c.info.rec);
    format(c.sector_size, 1000, 0);
    capacity(c.capacity);
    vlx_error_t e{};
    EXPECT_EQ(code(h->load_group_for_id(RESERVE_STATUS, &e)), 11u) << c.what;
    // The message has to name the figure at fault, since the code 11 is the same for each refusal.
    EXPECT_NE(std::string(e.message).find(c.named), std::string::npos) << c.what << ": " << e.message;
    // A refusal leaves no partial result: even the available packets, which the driver could have
    // given as they are, stay absent.
    for (uint32_t id : {PACKETS_MAX_PHYSICAL, PACKETS_AVAILABLE, RESERVE_STATUS})
      EXPECT_FALSE(h->has_uint64_value(id)) << c.what;
    EXPECT_FALSE(h->has_float_value(RESERVE_SPACE_PCT)) << c.what;
    // Recorded: the next read answers the same without a request.
    fk.clear_log();
    EXPECT_EQ(code(h->load_group_for_id(RESERVE_STATUS, &e)), 11u);
    EXPECT_EQ(fk.count(VORTEL_IOCTL_GET_CAPACITY), 0u);
  }
  // A capacity figure that is exactly the write-reduced threshold leaves no
  // range to place the reserve in: the maker's figure equals the threshold.
  fresh();
  // Solves for the sector count whose threshold rounds down to the maker's figure. Adding 10499
  // makes the division round up: 18,286,920,000 / 10500 becomes 1,741,612, and 10500 times that
  // over 10000 is 1,828,692 again. The next line guards this if the constants change.
  const uint64_t sectors = (uint64_t(kMfrRequired) * 10000 + 10499) / 10500;
  ASSERT_EQ(10500 * sectors / 10000, uint64_t(kMfrRequired));
  fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, chinfo().rec);
  format(512, sectors, 0);
  capacity(5);
  vlx_error_t e{};
  EXPECT_EQ(code(h->load_group_for_id(RESERVE_STATUS, &e)), 11u);
  EXPECT_NE(std::string(e.message).find("capacity"), std::string::npos) << e.message;
  // Huge format figures saturate instead of wrapping.
  fresh();
  fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, chinfo().rec);
  format(1, ~0ull / 2, 1);
  capacity(~0ull);
  ASSERT_EQ(h->load_group_for_id(RESERVE_STATUS, &err), 0u) << err.message;
  // About 2^63 sectors times 10500 does not fit in 64 bits. A wrapped product could come out as a
  // small threshold and make the module look healthy; held at the maximum it gives status 2, even
  // with the largest possible capacity.
  EXPECT_EQ(u64(PACKETS_WRITE_REDUCED), ~0ull);
  EXPECT_EQ(u64(RESERVE_STATUS), 2u);
  // A missing input is recorded for the group.
  fresh();
  fk.fail_always(VORTEL_IOCTL_GET_FORMAT_PARAMS, EIO);
  // EIO on the format parameters comes out as 12 in this group, whereas EIO on the erase counts or
  // the governor comes out as 35.
  EXPECT_EQ(code(h->load_group_for_id(RESERVE_STATUS, &err)), 12u);
  EXPECT_TRUE(h->is_group_loaded(19));
}

// ---- Selected LEB -------------------------------------------------------------

TEST_F(NbmMedia, EraseCountsFetchedOnceAndKept) {
  fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, chinfo().put(VORTEL_CHINFO_EB_COUNT, 3).rec);
  std::vector<uint32_t> capacities;
  // The request is a header followed directly by an array of 32-bit counts. The capacity the
  // handle sends is the room it made in that array, so the handler fills no more than that and
  // records it to show how often the table was fetched.
  fk.on(VORTEL_IOCTL_GET_ERASE_COUNTS, [&](fake_call &call) -> long {
    auto *rec = static_cast<vortel_erase_counts_arg *>(call.arg);
    capacities.push_back(rec->capacity);
    auto *counts = reinterpret_cast<uint32_t *>(rec + 1);
    for (uint32_t i = 0; i < rec->capacity; ++i) counts[i] = 100 + i * 7;
    rec->eb_count = rec->capacity;
    return 0;
  });
  // Selects a LEB, loads the group and reads the count. The three reads that follow give three
  // different values from a single fetch, so selecting a LEB must drop the recorded value but keep
  // the table.
  auto read = [&](uint32_t leb) {
    EXPECT_EQ(h->set_uint32_value(SELECTED_LEB, leb, &err), 0u);
    uint32_t v = 0;
    EXPECT_EQ(h->load_group_for_id(SELECTED_LEB_ERASE_COUNT, &err), 0u) << leb << ": " << err.message;
    EXPECT_TRUE(h->get_uint32_value(SELECTED_LEB_ERASE_COUNT, &v));
    return v;
  };
  EXPECT_EQ(read(0), 100u);
  EXPECT_EQ(read(1), 107u);
  EXPECT_EQ(read(2), 114u);
  EXPECT_EQ(capacities, (std::vector<uint32_t>{3}));
  // Equal to the count: 22, and a valid LEB afterwards still reads.
  ASSERT_EQ(h->set_uint32_value(SELECTED_LEB, 3, &err), 0u);
  vlx_error_t e{};
  EXPECT_EQ(code(h->load_group_for_id(SELECTED_LEB_ERASE_COUNT, &e)), 22u);
  EXPECT_STREQ(e.message, "Selected LEB is invalid / out of range.");
  EXPECT_EQ(read(1), 107u);
  EXPECT_EQ(capacities.size(), 1u);
  // Cleared cache or group: the table is fetched again.
  h->clear_cache(nullptr);
  EXPECT_EQ(read(2), 114u);
  EXPECT_EQ(capacities.size(), 2u);
  // Clearing only group 12 drops the table as well; otherwise the fetch count would stay at 2.
  EXPECT_EQ(mzl_nbm_clear_group(static_cast<mzl::handle_base *>(h.get()), 12, &err), 0u);
  EXPECT_EQ(read(2), 114u);
  EXPECT_EQ(capacities.size(), 3u);
  // A module that reports no LEBs: an empty table, and every LEB is beyond it.
  fresh();
  fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, chinfo().put(VORTEL_CHINFO_EB_COUNT, 0).rec);
  // The request still goes out, with room for no counts, and the refusal comes from comparing the
  // selection with the empty table.
  EXPECT_EQ(code(h->load_group_for_id(SELECTED_LEB_ERASE_COUNT, &err)), 22u);
  EXPECT_EQ(capacities.back(), 0u);
  fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, chinfo().put(VORTEL_CHINFO_EB_COUNT, 3).rec);
  // A refused table is recorded and not kept.
  h->clear_cache(nullptr);
  fk.fail_always(VORTEL_IOCTL_GET_ERASE_COUNTS, EIO);
  EXPECT_EQ(code(h->load_group_for_id(SELECTED_LEB_ERASE_COUNT, &err)), 35u);
  fk.fail_always(VORTEL_IOCTL_GET_ERASE_COUNTS, 0);
  // The driver would answer again by now, so 35 can only be the recorded result.
  EXPECT_EQ(code(h->load_group_for_id(SELECTED_LEB_ERASE_COUNT, &err)), 35u);
}

TEST_F(NbmMedia, SelectedLebRetired) {
  std::vector<uint16_t> asked;
  fk.on(VORTEL_IOCTL_GET_EBMAP_ENTRY, [&](fake_call &call) -> long {
    auto *rec = static_cast<vortel_ebmap_entry_arg *>(call.arg);
    asked.push_back(rec->erase_block);
    // Handlers return a negative errno, as a driver does. EINVAL reaches the caller as 36.
    if (rec->erase_block >= 100) return -EINVAL;
    rec->flag = rec->erase_block == 7 ? 1 : 0;
    return 0;
  });
  const struct {
    // Kept at 32 bits so that 0x10007 can be selected. Cut to 16 bits it would be LEB 7, which is
    // retired, and the case would wrongly read 1.
    uint32_t leb;
    uint32_t result;
    int retired;
  } cases[] = {{7, 0, 1}, {8, 0, 0}, {100, 36, -1}, {0x10007, 36, -1}};
  for (const auto &c : cases) {
    fresh();
    asked.clear();
    ASSERT_EQ(h->set_uint32_value(SELECTED_LEB, c.leb, &err), 0u);
    EXPECT_EQ(code(h->load_group_for_id(SELECTED_LEB_RETIRED, &err)), c.result) << c.leb;
    uint8_t v = 9;
    EXPECT_EQ(h->get_uint8_value(SELECTED_LEB_RETIRED, &v), c.retired >= 0) << c.leb;
    if (c.retired >= 0) {
      EXPECT_EQ(v, c.retired);
    }
    // A number beyond 16 bits never reaches the driver as another LEB.
    if (c.leb > 0xFFFF) {
      EXPECT_TRUE(asked.empty());
    }
  }
}

// A media event log: the 165-byte header, then entries.
struct mel_log {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(VORTEL_MEL_HEADER_BYTES, 0);
  mel_log &entry(uint8_t type, uint8_t subtype, uint16_t length, uint16_t leb = 0) {
    const size_t at = bytes.size();
    // At least the four header bytes are written, even for a claimed length of 0 or 2. This lets
    // the bad-log cases state a false length while the bytes stay well laid out.
    bytes.resize(at + std::max<size_t>(length, 4));
    // Type in the high byte, subtype in the low one: entry(2, 1, ...) has the tag 0x0201.
    const uint16_t tag = uint16_t(type << 8 | subtype);
    std::memcpy(&bytes[at], &tag, 2);
    std::memcpy(&bytes[at + 2], &length, 2);
    // The LEB number follows the header at bytes 4 and 5, so an entry of length 4 has none.
    // BadEventLogsStopTheWalk uses that for its too short LEB entry.
    if (length >= 6) std::memcpy(&bytes[at + 4], &leb, 2);
    return *this;
  }
  mel_log &leb(uint16_t n) { return entry(1, 1, 8, n); }
  // The total the log claims; by default its real length.
  std::vector<uint8_t> done(int64_t total = -1) const {
    // Works on a copy, so the builder stays as it was. The total goes into the first four bytes of
    // the header and includes the header: a log with one LEB entry claims 165 + 8 = 173.
    std::vector<uint8_t> b = bytes;
    const uint32_t t = total < 0 ? uint32_t(b.size()) : uint32_t(total);
    std::memcpy(b.data(), &t, 4);
    return b;
  }
};

TEST_F(NbmMedia, BadLebsFromTheEventLog) {
  // A LEB entry opens that LEB's events, a 2/1 entry marks the open LEB as bad, and a 0/0 entry
  // closes it. So 5 and 7 are bad, the retirement after the close of 6 falls on nobody, and 9 is
  // still open at the end without one. Other entries are stepped over by their length.
  const std::vector<uint8_t> log = mel_log()
                                       .leb(5)
                                       .entry(3, 0, 12)
                                       .entry(2, 1, 4)   // 5 retired
                                       .leb(6)
                                       .entry(0, 0, 4)   // 6's events end without a retirement
                                       .entry(2, 1, 4)   // belongs to no LEB
                                       .leb(7)
                                       .entry(2, 2, 4)   // another subtype
                                       .entry(2, 1, 4)   // 7 retired
                                       .leb(9)           // the log ends inside 9's events
                                       .done();
  serve_log(fk, log);
  const struct {
    // 0x10005 must not be cut to 16 bits, or it would take on the answer for LEB 5.
    uint32_t leb;
    uint8_t bad;
  } cases[] = {{5, 1}, {6, 0}, {7, 1}, {9, 0}, {0, 0}, {0x10005, 0}};
  fk.clear_log();
  for (const auto &c : cases) {
    ASSERT_EQ(h->set_uint32_value(SELECTED_LEB, c.leb, &err), 0u);
    ASSERT_EQ(h->load_group_for_id(SELECTED_LEB_BAD, &err), 0u) << c.leb << ": " << err.message;
    uint8_t v = 9;
    EXPECT_TRUE(h->get_uint8_value(SELECTED_LEB_BAD, &v));
    EXPECT_EQ(v, c.bad) << c.leb;
  }
  // The log is read once (two requests: size, then the log).
  EXPECT_EQ(fk.count(VORTEL_IOCTL_QUERY_MEL), 2u);
  // A header-only log has no bad LEBs.
  fresh();
  serve_log(fk, mel_log().done());
  ASSERT_EQ(h->load_group_for_id(SELECTED_LEB_BAD, &err), 0u);
  uint8_t v = 9;
  EXPECT_TRUE(h->get_uint8_value(SELECTED_LEB_BAD, &v));
  EXPECT_EQ(v, 0);
}

TEST_F(NbmMedia, BadEventLogsStopTheWalk) {
  const struct {
    const char *what;
    std::vector<uint8_t> log;
    // Nonzero only in the last case: 173, the header and the LEB entry, against a claimed total of
    // 4000. In the two cases that run past the end, the total is what falls short, leaving 10
    // bytes for an entry of 40 and 2 bytes for a header of 4.
    size_t sent;
  } cases[] = {
      {"entry of length 0", mel_log().leb(5).entry(3, 0, 0).done(), 0},
      {"entry shorter than its header", mel_log().leb(5).entry(3, 0, 2).done(), 0},
      {"entry past the end", mel_log().leb(5).entry(3, 0, 40).done(VORTEL_MEL_HEADER_BYTES + 8 + 10), 0},
      {"a bare header past the end", mel_log().leb(5).done(VORTEL_MEL_HEADER_BYTES + 10), 0},
      {"LEB entry too short for its LEB", mel_log().entry(1, 1, 4).done(), 0},
      {"log shorter than its header", mel_log().done(100), 0},
      {"total beyond what arrived", mel_log().leb(5).entry(2, 1, 4).done(4000), VORTEL_MEL_HEADER_BYTES + 8},
  };
  for (const auto &c : cases) {
    fresh();
    serve_log(fk, c.log, c.sent);
    ASSERT_EQ(h->set_uint32_value(SELECTED_LEB, 5, &err), 0u);
    vlx_error_t e{};
    EXPECT_EQ(code(h->load_group_for_id(SELECTED_LEB_BAD, &e)), 35u) << c.what;
    // Nothing is stored from the part of the log before the bad entry, though the selected LEB 5
    // already appears there in most cases.
    EXPECT_FALSE(h->has_uint8_value(SELECTED_LEB_BAD)) << c.what;
  }
  // A log the driver cannot give records its errno.
  fresh();
  fk.fail_always(VORTEL_IOCTL_QUERY_MEL, EINVAL);
  EXPECT_EQ(code(h->load_group_for_id(SELECTED_LEB_BAD, &err)), 36u);
}

// ---- LEB-map text ---------------------------------------------------------------

TEST_F(NbmMedia, LebMapText) {
  // Two banks of two planes with two pads make the eight chip columns of the text. A column's chip
  // number is bank * 4 + plane * 2 + pad.
  fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, chinfo()
                                                      .put(VORTEL_CHINFO_EB_COUNT, 5)
                                                      .put(VORTEL_CHINFO_BANKS, 2)
                                                      .put(VORTEL_CHINFO_PLANES, 2)
                                                      .put(VORTEL_CHINFO_TOTAL_PADS, 2)
                                                      .rec);
  fk.on(VORTEL_IOCTL_GET_EBMAP_ENTRY, [](fake_call &call) -> long {
    auto *rec = static_cast<vortel_ebmap_entry_arg *>(call.arg);
    const uint16_t leb = rec->erase_block;
    // A LEB the driver refuses gets a row with the error text, and the load as a whole still
    // succeeds.
    if (leb == 4) return -EIO;
    rec->status = leb;  // 0 good, 1 and 2 retired, 3 unknown
    // Bank 1, plane 0: pad 1; bank 0, plane 1: pad 0.
    const uint32_t b1p0 = leb == 1 ? 2u : 0u, b0p1 = leb == 2 ? 1u : 0u;
    // Each bank and plane has a 32-bit mask in the chip map with one bit per pad. For LEB 1 the
    // mask 2 at byte 8 is bank 1, plane 0, pad 1, so chip 5 is set. For LEB 2 the mask 1 at byte 4
    // is bank 0, plane 1, pad 0, so chip 2 is set.
    std::memcpy(rec->chip_map + 8, &b1p0, 4);
    std::memcpy(rec->chip_map + 4, &b0p1, 4);
    return 0;
  });
  // The error wording is taken from strerror at run time, because it differs between C libraries.
  const std::string want =
      "    Bank |   0   0   0   0   1   1   1   1\n"
      "   Plane |   0   0   1   1   0   0   1   1\n"
      "     Pad |   0   1   0   1   0   1   0   1\n"
      "    Chip |   0   1   2   3   4   5   6   7\n"
      "------------------------------------------\n"
      "     0   |   0   0   0   0   0   0   0   0\n"
      "     1 * |   0   0   0   0   0   1   0   0\n"
      "     2 ! |   0   0   1   0   0   0   0   0\n"
      "     3 ? |   0   0   0   0   0   0   0   0\n"
      "     4 unavailable (" +
      std::string(std::strerror(EIO)) + ")\n";
  ASSERT_EQ(h->load_group_for_id(LEB_MAPPING, &err), 0u) << err.message;
  EXPECT_EQ(text(LEB_MAPPING), want);
  // Rebuilt on every read, never recorded.
  EXPECT_FALSE(h->is_group_loaded(21));
  fk.clear_log();
  ASSERT_EQ(h->load_group_for_id(LEB_MAPPING, &err), 0u);
  // One request per LEB again, including the one that fails.
  EXPECT_EQ(fk.count(VORTEL_IOCTL_GET_EBMAP_ENTRY), 5u);
  EXPECT_EQ(fk.open_descriptors(), 0u);

  // A geometry wider than an entry's chip map, and one that cannot be read.
  fresh();
  fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, chinfo().put(VORTEL_CHINFO_BANKS, 9).rec);
  EXPECT_EQ(code(h->load_group_for_id(LEB_MAPPING, &err)), 11u);
  EXPECT_FALSE(h->has_string_value(LEB_MAPPING));
  fresh();
  fk.fail_always(VORTEL_IOCTL_GET_CHANNEL_INFO, EIO);
  // Also shows that a caller may pass no error record when a load fails.
  EXPECT_NE(code(h->load_group_for_id(LEB_MAPPING, nullptr)), 0u);
  EXPECT_FALSE(h->has_string_value(LEB_MAPPING));
  EXPECT_EQ(fk.open_descriptors(), 0u);
}

// ---- Groomer, format, usage, governor, preallocation ---------------------------

TEST_F(NbmMedia, GroomerNeedsAnAttachedModule) {
  vortel_groomer_info_arg g{};
  g.enabled = 1;
  g.state = 3;
  g.low_water = 10;
  g.high_water = 20;
  g.samples[0] = 1;
  g.effectiveness[0] = 4250;
  fk.script_record(VORTEL_IOCTL_GET_GROOMER_INFO, g);
  vortel_channel_state_arg st{};
  st.state = 1;  // detached
  fk.script_record(VORTEL_IOCTL_GET_CHANNEL_STATE, st);
  EXPECT_EQ(code(h->load_group_for_id(GROOMER_STATE, &err)), 8u);
  // Being detached can change, so the refusal is not recorded. That is why the load after the
  // state changes to 6 works on the same handle without a cleared cache.
  EXPECT_FALSE(h->is_group_loaded(17));
  EXPECT_EQ(fk.count(VORTEL_IOCTL_GET_GROOMER_INFO), 0u);
  st.state = 6;
  st.client_kind = 1;
  fk.script_record(VORTEL_IOCTL_GET_CHANNEL_STATE, st);
  ASSERT_EQ(h->load_group_for_id(GROOMER_STATE, &err), 0u);
  EXPECT_EQ(u64(GROOMER_STATE), 3u);
  // Effectiveness is in hundredths of a percent: 4250 reads as 42.5.
  EXPECT_FLOAT_EQ(f32(GROOMER_EFFECTIVENESS_A), 42.5f);
  EXPECT_EQ(u64(114), 20u);
  // The driver's "no state" (8) stores none.
  g.state = 8;
  fk.script_record(VORTEL_IOCTL_GET_GROOMER_INFO, g);
  // The group is recorded by now; without clearing it the changed record would not be fetched.
  h->clear_cache(nullptr);
  ASSERT_EQ(h->load_group_for_id(GROOMER_STATE, &err), 0u);
  EXPECT_FALSE(h->has_uint64_value(GROOMER_STATE));
}

TEST_F(NbmMedia, FormatParameters) {
  const struct {
    const char *what;
    uint16_t version;
    uint32_t sector_size;
    uint64_t sectors;
    uint8_t index_type;
    bool sized;
    // The expected figure is the size in bytes times 12.701 over a million sectors' worth of
    // bytes, rounded down. For 2^20 sectors of 512 bytes that is 6,818,797,453 / 512,000,000, so
    // 13. Where the size is absent because sectors times sector size passes 64 bits, this figure
    // is absent too.
    uint64_t mb;  // 0 absent
    uint64_t index_out;
  } cases[] = {
      {"formatted", 3, 4096, 1000000000, 1, true, uint64_t(4096e9 * 12.701) / (4096ull * 1000000), 1},
      {"512-byte sectors", 3, 512, 1 << 20, 2, true, uint64_t(512.0 * (1 << 20) * 12.701) / 512000000ull, 2},
      {"no version but a size", 0, 512, 100000000, 9, true, uint64_t(51200000000.0 * 12.701) / 512000000ull, 0},
      {"nothing formatted", 0, 512, 0, 0, false, 0, 0},
      {"a size that does not fit", 3, 4096, ~0ull / 1024, 1, false, 0, 1},
  };
  for (const auto &c : cases) {
    fresh();
    vortel_format_params_arg p{};
    p.format_version = c.version;
    p.sector_size = c.sector_size;
    p.sector_count = c.sectors;
    p.index_type = c.index_type;
    p.ptrim_available = 1;
    // Sixteen different bytes in rising order, so that a swapped or reordered group would show in
    // the text. They are filled in for version 0 as well, where the UUID must still be absent.
    for (int i = 0; i < 16; ++i) p.format_uuid[i] = uint8_t(0x10 + i);
    fk.script_record(VORTEL_IOCTL_GET_FORMAT_PARAMS, p);
    ASSERT_EQ(h->load_group_for_id(SECTOR_SIZE, &err), 0u) << c.what;
    EXPECT_EQ(u32(SECTOR_SIZE), c.sector_size);
    EXPECT_EQ(u64(EB_INDEX_TYPE), c.index_out) << c.what;
    EXPECT_EQ(h->has_uint64_value(SIZE_BYTES), c.sized) << c.what;
    if (c.sized) {
      EXPECT_EQ(u64(SIZE_BYTES), c.sectors * c.sector_size) << c.what;
      EXPECT_EQ(u64(SECTOR_COUNT), c.sectors);
    }
    uint64_t mb = 0;
    EXPECT_EQ(h->get_uint64_value(PREALLOC_MB, &mb), c.mb != 0) << c.what;
    EXPECT_EQ(mb, c.mb) << c.what;
    EXPECT_EQ(text(FORMAT_UUID), c.version ? "10111213-1415-1617-1819-1a1b1c1d1e1f" : "<absent>") << c.what;
  }
}

TEST_F(NbmMedia, FeaturesFactorySizeUsageAndGovernor) {
  vortel_format_features_arg ff{};
  ff.nv_data_scan_skipped = 5;
  fk.script_record(VORTEL_IOCTL_GET_FORMAT_FEATURES, ff);
  ASSERT_EQ(h->load_group_for_id(241, &err), 0u);
  uint8_t v = 9;
  EXPECT_TRUE(h->get_uint8_value(241, &v));
  // The driver's 5 is reduced to 1: the attribute holds a flag, not the byte as it came.
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(h->get_uint8_value(49, &v));
  EXPECT_EQ(v, 0);

  std::vector<uint8_t> proposal;
  fk.on(VORTEL_IOCTL_FORMAT_CHECK, [&](fake_call &call) -> long {
    auto *rec = static_cast<vortel_format_check_arg *>(call.arg);
    // The snapshot must be taken before the reply is written into the same record, as the check
    // below wants the request to be zero throughout.
    proposal.assign(static_cast<uint8_t *>(call.arg), static_cast<uint8_t *>(call.arg) + sizeof *rec);
    rec->default_capacity = 3200000000000ull;
    return 0;
  });
  ASSERT_EQ(h->load_group_for_id(FACTORY_SIZE, &err), 0u);
  EXPECT_EQ(u64(FACTORY_SIZE), 3200000000000ull);
  EXPECT_EQ(proposal, std::vector<uint8_t>(sizeof(vortel_format_check_arg), 0));

  // Usage: the remaining life needs the card's endurance rating, which the
  // information records give; none here, so no percentage.
  vortel_usage_stats_arg u{};
  u.physical_written = 500000000000000ull;
  u.ram_peak = 77;
  fk.script_record(VORTEL_IOCTL_GET_USAGE_STATS, u);
  ASSERT_EQ(h->load_group_for_id(RATED_WRITES_REMAINING, &err), 0u);
  EXPECT_FALSE(h->has_float_value(RATED_WRITES_REMAINING));
  EXPECT_EQ(u64(309), 77u);
  // With a rating of 1000 TB, 500 TB written leaves 50 %.
  h->clear_cache(nullptr);
  // Stored after the clearing, which would have wiped it. Marking group 26 as loaded makes the
  // usage group take this rating instead of fetching the records that have none. Then 5e14 bytes
  // written of 1e15 leave 50 %.
  h->store_uint32_value(311, 1000);
  h->mark_group_loaded(26, true);
  ASSERT_EQ(h->load_group_for_id(RATED_WRITES_REMAINING, &err), 0u);
  EXPECT_NEAR(f32(RATED_WRITES_REMAINING), 50.0, 0.01);

  // The governor's byte says "not enabled".
  for (uint8_t flag : {0, 1, 7}) {
    fresh();
    vortel_governor_arg g{};
    g.flag = flag;
    g.target_date = -1234;
    fk.script_record(VORTEL_IOCTL_GET_GOVERNOR, g);
    ASSERT_EQ(h->load_group_for_id(LIFETIME_EXT_ENABLED, &err), 0u);
    EXPECT_TRUE(h->get_uint8_value(LIFETIME_EXT_ENABLED, &v));
    // The sense is inverted: 0 reads as enabled, and 7 as well as 1 reads as not enabled.
    EXPECT_EQ(v, flag == 0 ? 1 : 0) << int(flag);
    int64_t date = 0;
    EXPECT_TRUE(h->get_int64_value(LIFETIME_EXT_TARGET_DATE, &date));
    EXPECT_EQ(date, -1234);
  }
  fresh();
  fk.fail_always(VORTEL_IOCTL_GET_GOVERNOR, EIO);
  EXPECT_EQ(code(h->load_group_for_id(LIFETIME_EXT_TARGET_DATE, &err)), 35u);
}

TEST_F(NbmMedia, PreallocationListed) {
  vortel_device_info_arg info{};
  // Ten bytes are the nine characters of the serial number and its terminator.
  std::memcpy(info.serial_number, "1234A5678", 10);
  fk.script_record(VORTEL_IOCTL_GET_DEVICE_INFO, info);
  const struct {
    // The serial number must equal a whole item between commas, so one character less or more does
    // not match. A star is no wildcard: it gives 0 alone, and also beside the module's own serial
    // number.
    const char *list;
    uint8_t enabled;
  } cases[] = {{"", 0},          {"1234A5678", 1},       {"99,1234A5678", 1},   {"1234A5678,99", 1},
               {"1234A567", 0},  {"1234A56789", 0},      {"*", 0},              {"1234A5678,*", 0},
               {",,", 0}};
  for (const auto &c : cases) {
    fresh();
    std::string key;
    fk.on(VORTEL_IOCTL_CONFIG_GET, [&](fake_call &call) -> long {
      auto *rec = static_cast<uvxc_config_entry *>(call.arg);
      key = rec->key;
      // The list is passed as an argument, not as the format, and is cut to the size of the text
      // field.
      std::snprintf(rec->current.text, sizeof rec->current.text, "%s", c.list);
      return 0;
    });
    ASSERT_EQ(h->load_group_for_id(PREALLOC_ENABLED, &err), 0u) << c.list << ": " << err.message;
    EXPECT_EQ(key, "VLX_PREALLOCATE_MEMORY");
    uint8_t v = 9;
    EXPECT_TRUE(h->get_uint8_value(PREALLOC_ENABLED, &v));
    EXPECT_EQ(v, c.enabled) << "'" << c.list << "'";
  }
}

}  // namespace
