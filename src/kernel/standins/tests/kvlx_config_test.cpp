// Configuration table: listing, get and set with their limits, and the
// module parameters behind the entries.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "driver_fixture.h"
#include "platform/kvlx_config.h"
#include "vmk/vmkapi.h"

namespace {

class Config : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(load(), 0);
  }
  static std::unique_ptr<vlxcfg_item> get(const char *key, int *rc) {
    auto it = std::make_unique<vlxcfg_item>();
    std::memset(it.get(), 0, sizeof *it);
    std::strncpy(it->key, key, sizeof it->key - 1);
    *rc = vlxcfg_get(it.get());
    return it;
  }
  static int set_int(const char *key, int32_t v, uint64_t tag = 0) {
    auto r = std::make_unique<vlxcfg_set_rec>();
    std::memset(r.get(), 0, sizeof *r);
    std::strncpy(r->key, key, sizeof r->key - 1);
    r->value.i = v;
    r->set_tag = tag;
    return vlxcfg_set(r.get());
  }
  static int set_str(const char *key, const std::string &v) {
    auto r = std::make_unique<vlxcfg_set_rec>();
    std::memset(r.get(), 0, sizeof *r);
    std::strncpy(r->key, key, sizeof r->key - 1);
    std::memcpy(r->value.s, v.data(), std::min(v.size(), sizeof r->value.s));
    return vlxcfg_set(r.get());
  }
};

TEST_F(Config, IntegerBoundsAreInclusive) {
  struct {
    int32_t v;
    int rc;
  } cases[] = {{15, -13}, {16, 0}, {128, 0}, {129, -13}, {-1, -13}};
  for (auto &c : cases) {
    read_pipe_depth = 32;
    EXPECT_EQ(set_int("READ_PIPE_DEPTH", c.v), c.rc) << c.v;
    EXPECT_EQ(read_pipe_depth, c.rc == 0 ? c.v : 32) << c.v;
  }
}

TEST_F(Config, ReadOnlyEntryRefusesButRecordsTheTag) {
  EXPECT_EQ(set_int("LOG_SCAN_YIELD_INTERVAL_MSECS", 5, 0xABCDEF0123ull), -13);
  int rc;
  auto it = get("LOG_SCAN_YIELD_INTERVAL_MSECS", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(it->set_tag, 0xABCDEF0123ull);
  EXPECT_EQ(it->read_only, 1);
  EXPECT_EQ(it->value.i, 2000);  // a constant: the default stands in for the value
  EXPECT_STREQ(it->name, "log_scan_yield_interval_ms");
}

TEST_F(Config, GetByKeyGivesDefaultAndValueInForce) {
  int rc;
  get("strict_sync", &rc);
  EXPECT_EQ(rc, -25);  // the name is not a key
  strict_sync = 1;
  auto it = get("STRICT_SYNC", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(it->default_value.i, -1);
  EXPECT_EQ(it->value.i, 1);
  EXPECT_EQ(it->min, -1);
  EXPECT_EQ(it->max, 1);
  EXPECT_EQ(it->present, 1);
  EXPECT_EQ(it->type, 0);
  EXPECT_STREQ(it->description,
               "Force strict write flushing on early non-powercut safe cards. (1=enable, 0=disable, "
               "-1=auto) Do not change for newer cards.");
}

TEST_F(Config, LongDescriptionIsCutToTheRecordField) {
  int rc;
  auto it = get("AUTO_ATTACH", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(std::strlen(it->description), 255u);
  EXPECT_EQ(std::strncmp(it->description, "Automatically attach drive during driver initialization", 55), 0);
}

TEST_F(Config, UnterminatedKeyMatchesNothing) {
  auto it = std::make_unique<vlxcfg_item>();
  std::memset(it->key, 'A', sizeof it->key);  // no NUL in the field
  std::memcpy(it->key, "STRICT_SYNC", 11);
  EXPECT_EQ(vlxcfg_get(it.get()), -25);
  auto r = std::make_unique<vlxcfg_set_rec>();
  std::memset(r.get(), 'B', sizeof *r);
  EXPECT_EQ(vlxcfg_set(r.get()), -25);
}

TEST_F(Config, StringLengthLimit) {
  EXPECT_EQ(set_str("EXCLUDE_DEVICES", std::string(4223, 'x')), 0);
  EXPECT_EQ(std::strlen(exclude_devices), 4223u);
  EXPECT_EQ(set_str("EXCLUDE_DEVICES", std::string(4224, 'y')), -13);
  EXPECT_EQ(exclude_devices[0], 'x');  // unchanged
  EXPECT_EQ(set_str("EXCLUDE_DEVICES", "0000:01:00.0"), 0);
  int rc;
  auto it = get("EXCLUDE_DEVICES", &rc);
  EXPECT_STREQ(it->value.s, "0000:01:00.0");
  EXPECT_EQ(it->value.s[13], 0);  // the rest of the old value is gone
  EXPECT_EQ(it->type, 2);
}

TEST_F(Config, ConcurrentReaderNeverSeesAStringHalfWritten) {
  const std::string a(4000, 'a'), b(3000, 'b');
  std::atomic<bool> stop{false};
  ASSERT_EQ(set_str("VLX_AFFINITY", a), 0);
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) set_str("VLX_AFFINITY", i % 2 ? a : b);
  });
  int bad = 0;
  for (int i = 0; i < 2000; ++i) {
    int rc;
    auto it = get("VLX_AFFINITY", &rc);
    std::string v = it->value.s;
    if (!(v == a || v == b)) ++bad;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(bad, 0);
}

TEST_F(Config, EnumerationListsEveryKeyInTableOrder) {
  uint32_t count = 0, bytes = 0;
  ASSERT_EQ(vlxcfg_enum_get_size(&count, &bytes), 0);
  EXPECT_EQ(count, 56u);
  EXPECT_EQ(bytes, 4536u);
  EXPECT_EQ(vlxcfg_enumerate(&bytes, nullptr), -12);
  std::string buf(4536, '\xEE');
  uint32_t used = 0;
  ASSERT_EQ(vlxcfg_enumerate(&used, buf.data()), 0);
  std::vector<std::string> keys;
  for (size_t p = 0; p < used; p += keys.back().size() + 1) keys.emplace_back(buf.data() + p);
  ASSERT_EQ(keys.size(), 56u);
  EXPECT_EQ(keys.front(), "STRICT_SYNC");
  EXPECT_EQ(keys[42], "KELVANE_NUM_REQUEST_STRUCTURES");
  EXPECT_EQ(keys.back(), "KVLX_SCSI_QUEUE_DEPTH");
  EXPECT_EQ(buf[used], '\0');  // the extra NUL ending the list
  EXPECT_EQ(buf[4535], '\0');  // the whole buffer was cleared
}

TEST_F(Config, ModuleParametersBackTheirEntries) {
  // 45 entries are backed by the parameter of the same name; the other four
  // parameters have no entry.
  int backed = 0, extra = 0;
  for (size_t i = 0; i < vlx_module_nparams; ++i) {
    const vmk_ModuleParam &p = vlx_module_params[i];
    bool found = false;
    uint32_t n = 0, bytes = 0;
    vlxcfg_enum_get_size(&n, &bytes);
    std::string buf(bytes, 0);
    uint32_t used = 0;
    vlxcfg_enumerate(&used, buf.data());
    for (size_t off = 0; off < used; off += std::strlen(buf.data() + off) + 1) {
      int rc;
      auto it = get(buf.data() + off, &rc);
      if (std::strcmp(it->name, p.name) == 0) {
        found = true;
        if (p.type == VMK_PARAM_INT) {
          EXPECT_EQ(*static_cast<int *>(p.addr), it->default_value.i) << p.name;
        }
        EXPECT_EQ(std::string(p.description).substr(0, 255), it->description) << p.name;
      }
    }
    (found ? backed : extra)++;
  }
  EXPECT_EQ(backed, 45);
  EXPECT_EQ(extra, 4);
}

TEST_F(Config, SetChangesTheVariableAtOnceAndFreedTableRefusesEverything) {
  EXPECT_EQ(set_int("KVLX_SCSI_QUEUE_DEPTH", 64), 0);
  EXPECT_EQ(scsi_queue_depth, 64);
  EXPECT_EQ(set_int("NO_SUCH_KEY", 1), -25);
  vlx_config_table_free();
  EXPECT_EQ(vlxcfg_entry_count(), 0u);
  EXPECT_EQ(set_int("KVLX_SCSI_QUEUE_DEPTH", 64), -25);
  int rc;
  get("KVLX_SCSI_QUEUE_DEPTH", &rc);
  EXPECT_EQ(rc, -25);
  // Rebuilding works (and unload frees it again).
  EXPECT_EQ(vlx_config_table_init(), 0);
  EXPECT_EQ(vlxcfg_entry_count(), 56u);
}

}  // namespace
