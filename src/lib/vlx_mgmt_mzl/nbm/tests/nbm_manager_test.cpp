// The flash-module handle's own values over the scripted device API (format
// capabilities and overformat sizes, rates, warranty share, completed
// static data, firmware offered by the store, the slot-number program run
// from a temporary PATH, the media event log and erase counts), and the
// flash-module manager's discovery passes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>

#include "nbm_manager_support.h"
#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"

namespace {

using nbm_mgr_test::capacity_for;
using vlx::nbm_priv;

// Drives one module handle at a time over the scripted device API. Tests that run several rows
// reset handle_ after each row, because a handle keeps what it has computed and would answer the
// next row from its cache.
class nbm_hooks_test : public nbm_mgr_test::module_fixture {
 protected:
  void release_handles() override { handle_.reset(); }

  // Gives each handle its own device handle and its own settings, so two modules in one test share
  // only the scripted API and the process-wide state. The uuid is what the log texts and the
  // slot-number warnings name.
  boost::shared_ptr<vlx::nbm_hnd> make(const std::string& object = "nbm",
                                       const std::string& uuid = "SN1") {
    return boost::make_shared<vlx::nbm_hnd>(api_, text(uuid), api_->make_handle(object),
                                            boost::make_shared<handle_test::interval_settings>());
  }
  // The handle over a format object with the given values.
  void with_format(const std::map<std::string, std::uint64_t>& values) {
    // Scripts the creation of a format object from "nbm" to yield "fmt", and puts the values on
    // that object. A handle made afterwards therefore sees them when it first asks for its format.
    api_->creates("nbm_format_create", "nbm", "fmt");
    for (const auto& v : values) mapi_->format_value("fmt", v.first, v.second);
    // Every probed size has a capacity (capacity_for gives it).
    mapi_->format_value("fmt", "size_bytes", 0);
  }
  // The test clock counts in microseconds, hence the factor: 300 ms advances it by 300000.
  static void advance_ms(std::int64_t ms) { vlx::time_helpers::test_clock::advance(ms * 1000); }

  boost::shared_ptr<vlx::nbm_hnd> handle_;
};

// Builds the expected answer as "size:capacity" pairs joined by commas, in the order given, and an
// empty string for no sizes. The order matters, since the tests compare the whole text.
std::string overformat_text(const std::vector<std::uint32_t>& sizes) {
  std::string out;
  for (auto s : sizes) {
    if (!out.empty()) out += ',';
    out += std::to_string(s) + ":" + std::to_string(capacity_for(s));
  }
  return out;
}

// The candidate sector sizes of an overformat, each row its own format
// object; the probe leaves the object in its default size mode.
TEST_F(nbm_hooks_test, overformat_sizes) {
  struct row {
    const char* what;
    std::map<std::string, std::uint64_t> format;
    std::vector<std::uint32_t> sizes;
  };
  // With the power-of-two flag the minimum is doubled up to the maximum: 512, 1024, 2048, 4096. A
  // multiplier of 2048 then drops 1024, yet the minimum 512 stays although it is no multiple.
  // Without the flag the multiplier is added: 512, 1536, 2560, 3584. The next step, 4608, is past
  // the maximum, and the maximum 4096 itself still closes the list.
  const std::vector<row> rows = {
      {"power of two, multiplier 512",
       {{"min_sector_size_bytes", 512}, {"max_sector_size_bytes", 4096},
        {"power_of_two_sector_size", 1}, {"sector_size_multiplier", 512}},
       {512, 1024, 2048, 4096}},
      {"the multiplier filters the doubled sizes",
       {{"min_sector_size_bytes", 512}, {"max_sector_size_bytes", 4096},
        {"power_of_two_sector_size", 1}, {"sector_size_multiplier", 2048}},
       {512, 2048, 4096}},
      {"steps of the multiplier",
       {{"min_sector_size_bytes", 512}, {"max_sector_size_bytes", 4096},
        {"power_of_two_sector_size", 0}, {"sector_size_multiplier", 1024}},
       {512, 1536, 2560, 3584, 4096}},
      {"no range: the default size alone",
       {{"sector_size_bytes", 4096}},
       {4096}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The calls are counted further down, so those of the previous row must be gone first.
    api_->clear_log();
    with_format(r.format);
    handle_ = make();
    // Asks twice on purpose, first whether there are sizes and then for the text. The count of
    // mode changes below covers both questions, so a second probe would show up there.
    EXPECT_TRUE(handle_->has_overformat_sizes());
    EXPECT_EQ(*handle_->get_overformat_sizes(), overformat_text(r.sizes));
    std::uint64_t mode = 0;
    // Reads the value of the last mode change, which has to be the return to the default. The
    // count of two is one change into overformat mode and one back.
    ASSERT_TRUE(api_->last_set("fmt", "nbm_format_set_size_mode", &mode));
    EXPECT_EQ(mode, vlx::nbm_hnd::FORMAT_SIZE_DEFAULT);
    // Overformat mode was set for the probe, once.
    EXPECT_EQ(api_->calls("fmt", "nbm_format_set_size_mode"), 2u);
    handle_.reset();
    // Each format value has a companion "has" entry, and both are taken away. Otherwise the last
    // row, which gives only a default size, would still find the range of the rows before it.
    for (const auto& v : r.format) {
      api_->unset("fmt", "nbm_format_" + v.first);
      api_->unset("fmt", "nbm_format_has_" + v.first);
    }
  }
}

// Without a range or a default size there is nothing to offer, and the
// empty answer is kept.
TEST_F(nbm_hooks_test, overformat_sizes_none_is_kept) {
  // An empty map leaves only the zero size_bytes that with_format adds, so there is neither a
  // minimum and maximum nor a default sector size.
  with_format({});
  handle_ = make();
  EXPECT_FALSE(handle_->has_overformat_sizes());
  EXPECT_EQ(*handle_->get_overformat_sizes(), "");
  // The log length is taken after the first answers. Any device call made by the repeated question
  // would lengthen it, whichever function it was.
  const std::size_t calls = api_->log().size();
  EXPECT_FALSE(handle_->has_overformat_sizes());
  EXPECT_EQ(api_->log().size(), calls) << "computed again";
  // With no candidate to try, the format object is never switched out of its mode.
  EXPECT_EQ(api_->calls("fmt", "nbm_format_set_size_mode"), 0u);
}

// Capabilities in the record are what the format object said before the
// probe changed its state; the probe runs within the static data.
TEST_F(nbm_hooks_test, static_data_reads_capabilities_before_probing) {
  with_format({{"min_sector_size_bytes", 512}, {"max_sector_size_bytes", 4096},
               {"power_of_two_sector_size", 1}, {"sector_size_multiplier", 512},
               {"disallow_overformat", 1}, {"sector_size_bytes", 512}});
  handle_ = make();
  // The first read happens in init(), which fills the cached record. The handle is not asked for
  // its sizes directly here, so the list in the record shows that init() itself ran the probe.
  handle_->init();
  auto r = handle_->get_cached_data();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->get_overformat_sizes(), overformat_text({512, 1024, 2048, 4096}));
  EXPECT_EQ(r->get_power_of_two_sector_size(), 1);
  EXPECT_EQ(r->get_sector_size_multiplier(), 512u);
  EXPECT_EQ(r->get_min_sector_size_bytes(), 512u);
  EXPECT_EQ(r->get_max_sector_size_bytes(), 4096u);
  EXPECT_EQ(r->get_default_sector_size_bytes(), 512u);
  // The device's disallow flag is passed on as it stands.
  EXPECT_EQ(r->get_allow_overformat(), 1);
  // The entries are the names of the calls in the order they were made, so positions in the list
  // stand for order in time.
  const auto entries = api_->entries();
  auto first_probe = std::find(entries.begin(), entries.end(), "nbm_format_set_size_mode");
  for (const char* cap : {"nbm_format_has_power_of_two_sector_size",
                          "nbm_format_has_sector_size_multiplier"}) {
    // This also fails when the capability was never asked for: the search then gives the end of
    // the list, which cannot lie before the first mode change.
    EXPECT_LT(std::find(entries.begin(), entries.end(), cap), first_probe) << cap;
  }
}

// Rates over forced refreshes on the test clock: the first sample after a
// gap gives 0, closer samples than 400 ms none, a counter that went back a
// restart.
TEST_F(nbm_hooks_test, rates) {
  // One refresh of the handle: how far the clock moves, what the counters then read and which
  // rates the record must hold. A step of 0 ms marks the initial read, and present applies to both
  // rates at once.
  struct sample {
    std::int64_t after_ms;
    std::uint64_t bytes_read;
    std::uint64_t read_ops;
    bool present;
    float read_rate;
    float ops_rate;
  };
  struct row {
    const char* what;
    std::vector<sample> samples;
  };
  // In the first row 3000000 - 1000000 bytes in 1000 ms give 2 MB/s, and 30 - 10 operations give
  // 20 per second. Megabytes are counted whole before dividing, so 1999999 bytes count as 1. After
  // the skipped sample 4000000 bytes and 10 operations fall on 700 ms, giving 4000 / 700 and 10000
  // / 700. In the last row the drop from 500 to 100 gives 0, and 100 then serves as the new base:
  // 150 - 100 = 50.
  const std::vector<row> rows = {
      {"2 MB over a second",
       {{0, 0, 0, false, 0, 0}, {1000, 1000000, 10, true, 0, 0}, {1000, 3000000, 30, true, 2.0f, 20.0f}}},
      {"one byte short of 2 MB counts one",
       {{0, 0, 0, false, 0, 0}, {1000, 1000000, 10, true, 0, 0}, {1000, 2999999, 10, true, 1.0f, 0}}},
      // The next rate spans the change since the last computed sample, over
      // the time since the skipped one.
      {"samples 300 ms apart give none",
       {{0, 0, 0, false, 0, 0}, {1000, 1000000, 10, true, 0, 0}, {300, 5000000, 20, false, 0, 0},
        {700, 5000000, 20, true, 4000.0f / 700, 10000.0f / 700}}},
      {"a counter that went back is a restart",
       {{0, 0, 0, false, 0, 0}, {1000, 0, 500, true, 0, 0}, {1000, 0, 100, true, 0, 0},
        {1000, 0, 150, true, 0, 50.0f}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Rates depend on the earlier samples a handle holds, so each row needs a new one.
    handle_ = make();
    int n = 0;
    for (const auto& s : r.samples) {
      SCOPED_TRACE(n++);
      // The clock and the counters are set before the refresh, because the refresh takes both as
      // its new sample.
      advance_ms(s.after_ms);
      api_->field_number("nbm", "total_logical_bytes_read", s.bytes_read);
      api_->field_number("nbm", "session_read_ops", s.read_ops);
      if (s.after_ms == 0) {
        handle_->init();
      } else {
        // The refresh is forced so that it takes place at each step, even 300 ms after the last
        // one, and the missing rate comes from the sample distance alone.
        handle_->update_data_cache(true);
      }
      auto rec = handle_->get_cached_data();
      ASSERT_TRUE(rec);
      // Presence is checked apart from the value: a rate of 0 is a reported rate, while a sample
      // that came too early leaves the field out of the record.
      ASSERT_EQ(rec->has_logical_read_rate(), s.present);
      ASSERT_EQ(rec->has_session_read_ops_rate(), s.present);
      if (s.present) {
        EXPECT_FLOAT_EQ(rec->get_logical_read_rate(), s.read_rate);
        EXPECT_FLOAT_EQ(rec->get_session_read_ops_rate(), s.ops_rate);
      }
      // The written counters are not reported: their rates stay absent.
      EXPECT_FALSE(rec->has_logical_write_rate());
    }
    handle_.reset();
  }
}

// The completed static data and the warranty share, each row a module of
// its own.
TEST_F(nbm_hooks_test, computed_values) {
  // Replaces the warranty table through the virtual warranty(), so the expected endurance does not
  // depend on the contents of the built-in one. The table is a member, which keeps the returned
  // reference valid as long as the handle lives.
  class table_nbm : public vlx::nbm_hnd {
   public:
    using nbm_hnd::nbm_hnd;
    struct rows : vlx::warranty_table {
      // The key has nine characters. The row below gives the device part number "123456789B" and
      // still expects 3000, so the trailing letter must not prevent the match.
      rows() { assign("123456789", 3000); }
    };
    const vlx::warranty_table& warranty() const override { return rows_; }
    rows rows_;
  };
  struct row {
    const char* what;
    std::function<void()> script;
    std::function<void(const nbm_priv&)> check;
  };
  // 1000 TB are 10^15 bytes, so 2.5 * 10^14 written leave 75 percent. With 1.2 * 10^15 written the
  // result would be -20 and is held at 0. A rating of 0 cannot be divided by, so the share is left
  // out and not reported as 0 or 100.
  const std::vector<row> rows = {
      {"1000 TB rated, 250 TB written",
       [&] {
         api_->field_number("nbm", "rated_endurance_tbytes", 1000);
         api_->field_number("nbm", "total_physical_bytes_written", 250000000000000ULL);
       },
       [](const nbm_priv& r) {
         ASSERT_TRUE(r.has_warranty_percent_writes_remaining());
         EXPECT_EQ(r.get_warranty_percent_writes_remaining(), 75.0f);
       }},
      {"written past the rating leaves nothing",
       [&] {
         api_->field_number("nbm", "rated_endurance_tbytes", 1000);
         api_->field_number("nbm", "total_physical_bytes_written", 1200000000000000ULL);
       },
       [](const nbm_priv& r) {
         ASSERT_TRUE(r.has_warranty_percent_writes_remaining());
         EXPECT_EQ(r.get_warranty_percent_writes_remaining(), 0.0f);
       }},
      {"no rating",
       [&] {
         api_->field_number("nbm", "rated_endurance_tbytes", 0);
         api_->field_number("nbm", "total_physical_bytes_written", 1);
       },
       [](const nbm_priv& r) { EXPECT_FALSE(r.has_warranty_percent_writes_remaining()); }},
      {"capabilities default to 1",
       [] {},
       [](const nbm_priv& r) {
         ASSERT_TRUE(r.has_nbm_capabilities());
         EXPECT_EQ(r.get_nbm_capabilities(), 1u);
       }},
      {"the device's capabilities stay",
       [&] { api_->field_number("nbm", "nbm_capabilities", 6); },
       [](const nbm_priv& r) { EXPECT_EQ(r.get_nbm_capabilities(), 6u); }},
      {"rated endurance from the warranty table",
       [&] { api_->field_text("nbm", "part_number_legacy", "123456789B"); },
       [](const nbm_priv& r) {
         ASSERT_TRUE(r.has_rated_endurance_tbytes());
         EXPECT_EQ(r.get_rated_endurance_tbytes(), 3000u);
       }},
      {"a part number the table lacks leaves it absent",
       [&] { api_->field_text("nbm", "part_number_legacy", "987654321"); },
       [](const nbm_priv& r) { EXPECT_FALSE(r.has_rated_endurance_tbytes()); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Rows script only the fields they need. Anything left from an earlier row would count as the
    // device's own value, for example a rating that hides the lookup in the warranty table.
    for (const char* f : {"rated_endurance_tbytes", "total_physical_bytes_written",
                          "nbm_capabilities", "part_number_legacy"}) {
      api_->remove_field("nbm", f);
    }
    r.script();
    // The script has to run before init(), which reads the fields into the record. The handle is
    // local, so it goes at the end of each row.
    auto h = boost::make_shared<table_nbm>(api_, text("SN1"), api_->make_handle("nbm"),
                                           boost::make_shared<handle_test::interval_settings>());
    h->init();
    ASSERT_TRUE(h->get_cached_data());
    r.check(*h->get_cached_data());
  }
}

// Firmware that the store offers, by the module's part number, else by its
// adapter's.
TEST_F(nbm_hooks_test, available_firmware) {
  // The two archives are chosen so that the revision alone would pick the wrong one: 1.2.3 has
  // revision 40 and 1.2.4 only 10. The highest version expected is 1.2.4/10, since the revision
  // counts after the version numbers.
  archive("a.nzr", 1, 2, 3, 40);
  archive("b.nzr", 1, 2, 4, 10);
  ASSERT_TRUE(vlx::firmware_file_store::set_firmware_directory(fw_dir_.str()));
  struct row {
    const char* what;
    const char* module_pn;   // null: none
    const char* adapter_pn;  // null: none
    const char* used_pn;     // null: no firmware
  };
  const row rows[] = {
      {"module part number", "MODULE-PN", "ADAPTER-PN", "MODULE-PN"},
      {"only the adapter's", nullptr, "ADAPTER-PN", "ADAPTER-PN"},
      {"neither", nullptr, nullptr, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The message about a missing part number is looked for per row, so texts captured in earlier
    // rows must not remain.
    capture_->clear();
    vlx::firmware_file_store::instance()->update_firmware_directory();
    api_->remove_field("nbm", "part_number_legacy");
    api_->remove_field("adp", "part_number_legacy");
    // A null part number leaves the field removed, which differs from a field that holds an empty
    // text.
    if (r.module_pn) api_->field_text("nbm", "part_number_legacy", r.module_pn);
    if (r.adapter_pn) api_->field_text("adp", "part_number_legacy", r.adapter_pn);
    api_->creates("adapter_create", "nbm", "adp");
    handle_ = make();
    handle_->init();
    auto rec = handle_->get_cached_data();
    ASSERT_TRUE(rec);
    if (!r.used_pn) {
      EXPECT_FALSE(rec->has_available_fw_versions());
      EXPECT_FALSE(rec->has_highest_available_fw_version_major());
      EXPECT_GE(logged_with(k_debug, "Cannot obtain firmware information at this time (no part "
                                     "number on nbm handle nor adapter)"),
                1u);
    } else {
      ASSERT_TRUE(rec->has_available_fw_versions());
      EXPECT_EQ(*rec->get_available_fw_versions(), "1.2.3/40:a.nzr,1.2.4/10:b.nzr");
      EXPECT_EQ(rec->get_highest_available_fw_version_major(), 1u);
      EXPECT_EQ(rec->get_highest_available_fw_version_minor(), 2u);
      EXPECT_EQ(rec->get_highest_available_fw_version_micro(), 4u);
      EXPECT_EQ(rec->get_highest_available_fw_revision(), 10u);
      std::string file;
      // The store finds a file only for a part number it has been asked about, so this lookup also
      // shows which of the two numbers the handle used.
      EXPECT_TRUE(vlx::firmware_file_store::instance()->get_file_from_version("1.2.4", 10, r.used_pn,
                                                                              file));
      EXPECT_EQ(file, "b.nzr");
      // The module's own part number comes first: the adapter's was not
      // asked for (the store remembers every part number it was asked).
      if (r.module_pn) {
        EXPECT_FALSE(vlx::firmware_file_store::instance()->get_file_from_version(
            "1.2.4", 10, "ADAPTER-PN", file));
      }
    }
    handle_.reset();
  }
}

// The parent adapter is asked of the device once, a failure included.
TEST_F(nbm_hooks_test, parent_adapter_is_fetched_once) {
  // No adapter is scripted for "nbm", so its creation fails. The two questions that follow must
  // still lead to a single adapter_create call and a single log line, which shows that the failure
  // is remembered.
  handle_ = make();
  EXPECT_FALSE(handle_->get_parent_adapter_uuid());
  EXPECT_FALSE(handle_->has_parent_adapter_uuid());
  EXPECT_EQ(api_->calls("adapter_create"), 1u);
  EXPECT_EQ(logged_with(k_debug, "No adapter for Nubrim. Nubrim uuid: SN1"), 1u);

  api_->creates("adapter_create", "nbm2", "adp2");
  api_->field_text("adp2", "serial_number", "ADP-SN");
  // A second handle is needed because the first one keeps its failed answer. It stands on "nbm2",
  // whose adapter has a serial number that serves as the uuid.
  auto other = make("nbm2", "SN2");
  EXPECT_EQ(*other->get_parent_adapter_uuid(), "ADP-SN");
  api_->remove_field("adp2", "serial_number");
  // With the serial number gone, the adapter's uuid is made from the module's own: "d" and "SN3".
  // This handle and the one before it are both still alive when the destroy calls are counted, so
  // the adapter handle is released right after the question and not with the module.
  auto third = make("nbm2", "SN3");
  EXPECT_EQ(*third->get_parent_adapter_uuid(), "dSN3");
  // Each adapter handle was given back.
  EXPECT_EQ(api_->calls("adp2", "destroy"), 2u);
}

TEST_F(nbm_hooks_test, media_event_log) {
  api_->creates("nbm_mel_create", "", "mel");
  handle_ = make();
  std::string xml = "before";
  vlx_error_t err{};
  EXPECT_EQ(handle_->get_mel(xml, &err), 0u);
  EXPECT_EQ(xml, mapi_->mel_xml);
  // Starts at 1, the opposite of the expected value, so the 0 can only come from the recorded
  // call.
  std::uint64_t pretty = 1;
  ASSERT_TRUE(api_->last_set("mel", "nbm_mel_set_pretty_print", &pretty));
  EXPECT_EQ(pretty, 0u);

  const vlx_error_code_t refused = vlx_make_error_code(7, 0);
  // The read fails after the log object was created. The code must come back both as the result
  // and in err, the caller's text must stay as it was, and the object must still be destroyed: two
  // calls, two destroys.
  api_->fail("mel", "nbm_mel_read_from_nbm", refused);
  xml = "before";
  EXPECT_EQ(handle_->get_mel(xml, &err), refused);
  EXPECT_EQ(vlx_error_code_of(err), refused);
  EXPECT_EQ(xml, "before");
  EXPECT_EQ(api_->calls("mel", "destroy"), 2u);
}

TEST_F(nbm_hooks_test, erase_counts) {
  // The module reports four erase blocks, and the scripted device answers block i with 100 + i.
  // The values therefore show that each count landed at its own index.
  api_->field_number("nbm", "total_leb_count", 4);
  api_->field_number("nbm", "selected_leb_erase_count", 0);
  handle_ = make();
  boost::shared_array<std::uint32_t> counts;
  std::uint32_t count = 0;
  vlx_error_t err{};
  ASSERT_EQ(handle_->get_erase_counts(counts, count, &err), 0u);
  ASSERT_EQ(count, 4u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(counts[i], 100 + i) << i;

  const vlx_error_code_t refused = vlx_make_error_code(22, 0);
  // Block 2 is refused after blocks 0 and 1 were read. The caller's array and count must not
  // change, so a partial result may not be written to them along the way.
  mapi_->refuse_leb = 2;
  mapi_->leb_refusal = refused;
  boost::shared_array<std::uint32_t> kept(new std::uint32_t[1]{77});
  std::uint32_t kept_count = 1;
  EXPECT_EQ(handle_->get_erase_counts(kept, kept_count, &err), refused);
  EXPECT_EQ(kept_count, 1u);
  EXPECT_EQ(kept[0], 77u);

  // A refused count read is not a count of 0 either.
  mapi_->refuse_leb = 0xFFFFFFFFu;
  // No block of this module has the number now set in refuse_leb, so the error comes from reading
  // the erase count field itself. It must reach the caller as an error, since 0 is a valid erase
  // count.
  api_->fail("nbm", "selected_leb_erase_count", refused, 1);
  EXPECT_EQ(handle_->get_erase_counts(kept, kept_count, &err), refused);
  EXPECT_EQ(kept_count, 1u);
}

// -- slot number ---------------------------------------------------------------

class slot_number_test : public nbm_hooks_test {
 protected:
  // PATH is replaced as a whole, so a program of the same name installed on the machine cannot be
  // found. For the same reason the scripts call /bin/sleep by its full path. The slot-number state
  // belongs to the process and not to a handle, so it is reset before each test; otherwise a test
  // that turned the lookup off would affect the ones after it.
  void SetUp() override {
    nbm_hooks_test::SetUp();
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", bin_.str().c_str(), 1);
    // A hung program is given a fraction of a second, not the production
    // five: the kill is what is shown, not the length of the wait.
    vlx::nbm_hnd::reset_slot_number_state(std::chrono::milliseconds(300));
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    nbm_hooks_test::TearDown();
  }
  // The inner block closes the file before it is made executable and run: the text must be
  // flushed, and Linux refuses to execute a file that is still open for writing. Calling this
  // again replaces the earlier program.
  void program(const std::string& body) {
    const std::string p = (bin_ / vlx::nbm_hnd::k_slot_program).string();
    { std::ofstream(p) << "#!/bin/sh\n" << body << "\n"; }
    ::chmod(p.c_str(), 0755);
  }
  // The three fields form the address that the program receives as its arguments, here "4 0 1".
  void pci(const std::string& object) {
    api_->field_number(object, "pci_bus", 4);
    api_->field_number(object, "pci_device", 0);
    api_->field_number(object, "pci_function", 1);
  }
  // The record of a new module after its first refresh.
  boost::shared_ptr<nbm_priv> first_record(const std::string& object, const std::string& uuid) {
    // The module handle goes away on return, while the record lives on through its shared pointer.
    auto h = make(object, uuid);
    h->init();
    return h->get_cached_data();
  }

  // Empty until program() writes to it, which is how a test gets a missing program.
  vlx_testing::temp_dir bin_{"vlx_nbm_bin_"};
  std::string saved_path_;
};

TEST_F(slot_number_test, exit_codes) {
  struct row {
    const char* what;
    const char* body;
    bool stored;
    int slot;
  };
  // The exit code is the slot number, apart from 255. In the argument row a mismatch ends with 1,
  // which would be stored as slot 1 and fail the comparison with 9. The hung script uses exec so
  // that the sleep takes the place of the shell, and the kill hits the sleeping process itself
  // instead of leaving it behind.
  const row rows[] = {
      {"exit 3 is slot 3", "exit 3", true, 3},
      {"the arguments are bus, device, function", "[ \"$1 $2 $3\" = \"4 0 1\" ] && exit 9; exit 1",
       true, 9},
      {"255 is no slot", "exit 255", false, 0},
      {"killed by a signal", "kill -9 $$", false, 0},
      {"hung: killed at the time-out", "exec /bin/sleep 60", false, 0},
  };
  pci("nbm");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    program(r.body);
    const auto start = std::chrono::steady_clock::now();
    auto rec = first_record("nbm", "SN1");
    // The limit is wide enough for a slow machine and still half of the 60 seconds the hung
    // program would sleep, so waiting for its natural end would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->has_pci_slot_num(), r.stored);
    if (r.stored) {
      EXPECT_EQ(rec->get_pci_slot_num(), r.slot);
    }
    // A run that gives no slot, through 255, a signal or the time-out, concerns that module only.
    // The lookup stays on for the next one.
    EXPECT_TRUE(vlx::nbm_hnd::slot_number_switch());
  }
  // Checked after the loop over all five rows: only the hung program may cause this warning, while
  // each row must have logged that it ran the program.
  EXPECT_EQ(logged_with(k_warn, "did not end in time for Nubrim: SN1"), 1u);
  EXPECT_GE(logged_with(k_debug, "Running " + (bin_ / vlx::nbm_hnd::k_slot_program).string()), 5u);
  EXPECT_EQ(vlx::nbm_hnd::k_slot_program_timeout, std::chrono::milliseconds(5000));
}

// The production time-out itself, once: a program that would run for a
// minute is killed after five seconds.
TEST_F(slot_number_test, hung_program_is_killed_after_five_seconds) {
  // Without an argument the reset restores the production time-out, replacing the 300 ms set in
  // SetUp().
  vlx::nbm_hnd::reset_slot_number_state();
  pci("nbm");
  program("exec /bin/sleep 60");
  const auto start = std::chrono::steady_clock::now();
  auto rec = first_record("nbm", "SN1");
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the program was given its time and not killed early. It leaves 100
  // ms of tolerance below the five seconds.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_FALSE(rec->has_pci_slot_num());
  EXPECT_TRUE(vlx::nbm_hnd::slot_number_switch());
}

TEST_F(slot_number_test, missing_program_turns_it_off_for_the_process) {
  // Both modules have a full PCI address, so the missing slot numbers can only come from the
  // missing program.
  pci("nbm");
  pci("nbm2");
  auto rec = first_record("nbm", "SN1");
  EXPECT_FALSE(rec->has_pci_slot_num());
  EXPECT_FALSE(vlx::nbm_hnd::slot_number_switch());
  // The helper is optional: one INFO line, nothing for the system's log.
  const std::string text =
      "No pcislotnumber program (No such file or directory): the modules get no PCI slot number";
  EXPECT_EQ(logged_with(k_info, text), 1u);
  EXPECT_EQ(logged_with(k_error, "pcislotnumber"), 0u);
  EXPECT_EQ(logged_with(k_warn, "pcislotnumber"), 0u);
  EXPECT_TRUE(os_texts().empty());
  // Once off, a program that appears later is not run for another module.
  program("exit 3");
  // A new module is needed here, since the first one has already done its lookup. The count of the
  // log line stays at 1, so the program was not searched for again.
  rec = first_record("nbm2", "SN2");
  EXPECT_FALSE(rec->has_pci_slot_num());
  EXPECT_EQ(logged_with(k_info, text), 1u);
}

TEST_F(slot_number_test, missing_pci_address_warns_and_stays_on) {
  program("exit 3");
  // Only the bus is reported. Device and function are absent, so the program is not run even
  // though it is there and would answer 3.
  api_->field_number("nbm", "pci_bus", 4);
  auto rec = first_record("nbm", "SN1");
  EXPECT_FALSE(rec->has_pci_slot_num());
  EXPECT_TRUE(vlx::nbm_hnd::slot_number_switch());
  const std::string text = "PCI slot number not available for Nubrim: SN1, (missing required fields)";
  EXPECT_EQ(logged_with(k_warn, text), 1u);
  EXPECT_EQ(os_texts(), std::vector<std::string>{text});
  // A slot number the device reports itself is kept and nothing runs.
  api_->field_number("nbm2", "pci_slot_num", 7);
  pci("nbm2");
  program("exit 3");
  rec = first_record("nbm2", "SN2");
  // The program in place would have answered 3, so the 7 shows that the device's value was not
  // overwritten.
  EXPECT_EQ(rec->get_pci_slot_num(), 7);
}

// -- manager -------------------------------------------------------------------

class nbm_manager_test : public nbm_mgr_test::module_fixture {
 protected:
  // The callback turns each announcement into a text, "+" for a module that came and "-" for one
  // that went. Tests can then compare both the kind and the order of events.
  void SetUp() override {
    module_fixture::SetUp();
    mgr_ = boost::make_shared<vlx::nbm_mgr>(api_, boost::make_shared<handle_test::interval_settings>(),
                                            false);
    mgr_->init();
    mgr_->register_mobj_availability([this](boost::shared_ptr<vlx::hnd_identity> h, bool up) {
      events_.push_back((up ? "+" : "-") + *h->get_uuid());
    });
  }
  // The manager holds the module handles, so dropping it releases their device handles as well.
  void release_handles() override {
    mgr_.reset();
    worker_ = nullptr;
  }
  // Sets which device objects the next discovery finds, in this order, and the serial number of
  // each. An object left out of a later call is no longer listed, which is how a module vanishes.
  void modules(std::vector<std::pair<std::string, std::string>> list) {
    std::vector<std::string> objects;
    for (const auto& m : list) {
      objects.push_back(m.first);
      mapi_->module(m.first, m.second);
    }
    api_->iterates("nbm_iterate", "", objects);
  }
  // Hands over the events and empties the list, so each comparison covers only what happened since
  // the previous one.
  std::vector<std::string> take_events() {
    std::vector<std::string> out;
    out.swap(events_);
    return out;
  }
  std::set<std::string> uuids() const {
    std::set<std::string> out;
    mgr_->get_mobj_uuids(out);
    return out;
  }
  // Returns the device handle behind a held module, or null if the manager does not hold the uuid.
  // With object_of() it tells which device object is in use, something the uuid alone cannot show.
  void* backing(const std::string& uuid) const {
    auto h = mgr_->get_mobj_handle(uuid);
    return h ? h->get_backing_handle() : nullptr;
  }

  boost::shared_ptr<vlx::nbm_mgr> mgr_;
  std::vector<std::string> events_;
  // The thread that the iteration callback interrupts. It points to a local variable of the test
  // and is null outside that test's run, which the callback checks.
  boost::thread* worker_ = nullptr;
};

TEST_F(nbm_manager_test, discovery_scenarios) {
  struct row {
    const char* what;
    std::function<void()> before;  // the device state of the second pass
    bool changed;
    std::vector<std::string> events;
    std::set<std::string> held;
    std::function<void()> check;
  };
  // In the first row the second pass must keep the handles it has. Modules that went are reported
  // in uuid order in the row where none is left. In the row with the empty serial number "m2" is
  // still listed by the device, but without a uuid it counts as gone.
  const std::vector<row> rows = {
      {"same modules", [] {}, false, {}, {"SN-A", "SN-B"},
       [&] {
         EXPECT_EQ(api_->object_of(backing("SN-A")), "m1");
         EXPECT_EQ(api_->object_of(backing("SN-B")), "m2");
       }},
      {"one vanishes", [&] { modules({{"m1", "SN-A"}}); }, true, {"-SN-B"}, {"SN-A"}, [] {}},
      {"none reported", [&] { modules({}); }, true, {"-SN-A", "-SN-B"}, {},
       [&] { EXPECT_FALSE(mgr_->discover_objects()) << "nothing held, nothing found"; }},
      {"a serial number reads empty later", [&] { mapi_->module("m2", ""); }, true, {"-SN-B"},
       {"SN-A"}, [] {}},
      {"a new module after the known ones",
       [&] { modules({{"m1", "SN-A"}, {"m2", "SN-B"}, {"m3", "SN-C"}}); }, true, {"+SN-C"},
       {"SN-A", "SN-B", "SN-C"}, [] {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Every row starts from a manager that knows no module, so the first pass must announce both.
    mgr_ = boost::make_shared<vlx::nbm_mgr>(api_, boost::make_shared<handle_test::interval_settings>(),
                                            false);
    mgr_->register_mobj_availability([this](boost::shared_ptr<vlx::hnd_identity> h, bool up) {
      events_.push_back((up ? "+" : "-") + *h->get_uuid());
    });
    // Dropping the previous manager may have left events behind, and the first pass is to be
    // judged by its own.
    take_events();
    modules({{"m1", "SN-A"}, {"m2", "SN-B"}});
    ASSERT_TRUE(mgr_->discover_objects());
    ASSERT_EQ(take_events(), (std::vector<std::string>{"+SN-A", "+SN-B"}));
    r.before();
    EXPECT_EQ(mgr_->discover_objects(), r.changed);
    EXPECT_EQ(take_events(), r.events);
    EXPECT_EQ(uuids(), r.held);
    r.check();
    // The row's check uses the manager, so it is dropped only afterwards. No device handle may
    // then be live, neither one of a held module nor one opened during a pass and not kept.
    mgr_.reset();
    EXPECT_EQ(api_->live_handles(), 0u);
  }
}

TEST_F(nbm_manager_test, first_refresh_lists_starts_and_rescans_firmware) {
  modules({{"m1", "SN-A"}, {"m2", "SN-B"}});
  { std::ofstream((fw_dir_ / "late.nzr").string()) << "x"; }
  // The first call is enough to discover the modules, start them and look through the firmware
  // directory, where "late.nzr" was added just before.
  mgr_->update_cache(false);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"+SN-A", "+SN-B"}));
  // One start each (the first static read), then the pass's own refresh.
  EXPECT_EQ(api_->calls("m1", "has_ioctl_api_compatible"), 1u);
  EXPECT_EQ(api_->calls("m2", "has_ioctl_api_compatible"), 1u);
  auto rec = mgr_->get_cached_data("SN-A");
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec->get_uuid(), "SN-A");
  // The comparison is of addresses: all three getters hand out the same record and not copies of
  // it.
  EXPECT_EQ(rec.get(), mgr_->get_cached_private_data("SN-A").get());
  EXPECT_EQ(mgr_->get_generic_cached_data("SN-A").get(), rec.get());
  EXPECT_FALSE(mgr_->get_cached_data("SN-X"));
  EXPECT_EQ(vlx::firmware_file_store::instance()->files().count("late.nzr"), 1u);
  EXPECT_EQ(mgr_->get_mobj_type(), vlx::managed_object_type::NBM);
  EXPECT_EQ(mgr_->get_sdk_type(), vlx::sdk_product_type::MZL);
  EXPECT_EQ(logged_with(k_debug, "Discovered Nubrim, uuid = SN-A"), 1u);
  EXPECT_EQ(logged_with(k_debug, "taking device snapshot."), 1u);
}

TEST_F(nbm_manager_test, firmware_rescan_every_twentieth_call) {
  modules({});
  std::vector<int> rescans;
  for (int call = 1; call <= 41; ++call) {
    // Each call adds a file of its own, and only a rescan within that same call can make the store
    // know it. Files picked up later do not count, since just the current name is looked for. Over
    // 41 calls this gives 1, 21 and 41.
    const std::string name = "f" + std::to_string(call) + ".nzr";
    { std::ofstream((fw_dir_ / name).string()) << "x"; }
    mgr_->update_cache(false);
    if (vlx::firmware_file_store::instance()->files().count(name)) rescans.push_back(call);
  }
  EXPECT_EQ(rescans, (std::vector<int>{1, 21, 41}));
}

TEST_F(nbm_manager_test, duplicate_and_empty_serial_numbers) {
  // The modules differ in why they are not taken: "m2" repeats a uuid already found, "m3" has an
  // empty serial number and "m4", added below, has none at all.
  modules({{"m1", "SN-A"}, {"m2", "SN-A"}, {"m3", ""}});
  api_->remove_field("m4", "serial_number");
  api_->iterates("nbm_iterate", "", {"m1", "m2", "m3", "m4"});
  EXPECT_TRUE(mgr_->discover_objects());
  EXPECT_EQ(take_events(), (std::vector<std::string>{"+SN-A"}));
  EXPECT_EQ(uuids(), (std::set<std::string>{"SN-A"}));
  // Of two modules with the same serial number the first one listed is kept. The next pass must
  // come to the same choice, so it reports no change.
  EXPECT_EQ(api_->object_of(backing("SN-A")), "m1");
  EXPECT_FALSE(mgr_->discover_objects());
  // Only the kept module's device handle is live.
  EXPECT_EQ(api_->live_handles(), 1u);
}

TEST_F(nbm_manager_test, a_failed_start_is_taken_back_and_tried_again) {
  modules({{"m1", "SN-A"}, {"m2", "SN-B"}});
  // Only the first start of "m2" throws. The second pass below succeeds without any further
  // scripting.
  mapi_->throw_on_start["m2"] = 1;
  EXPECT_TRUE(mgr_->discover_objects());
  // The module is announced before its start, so a failed start has to be announced as a removal
  // too. "SN-A" is not affected by the failure of its neighbour.
  EXPECT_EQ(take_events(), (std::vector<std::string>{"+SN-A", "+SN-B", "-SN-B"}));
  EXPECT_EQ(uuids(), (std::set<std::string>{"SN-A"}));
  EXPECT_EQ(logged_with(k_error, "exception creating handle."), 1u);
  EXPECT_EQ(api_->calls("m2", "destroy"), 1u) << "the failed handle's device handle";
  EXPECT_TRUE(api_->ownership_faults(false).empty());

  // The failed module was not kept in the list, so this pass treats it as new and announces it
  // again.
  EXPECT_TRUE(mgr_->discover_objects());
  EXPECT_EQ(take_events(), (std::vector<std::string>{"+SN-B"}));
  EXPECT_EQ(uuids(), (std::set<std::string>{"SN-A", "SN-B"}));
  EXPECT_TRUE(mgr_->get_cached_data("SN-B"));
}

TEST_F(nbm_manager_test, a_rescan_mark_discovers_again_in_the_same_pass) {
  modules({{"m1", "SN-A"}});
  mgr_->update_cache(false);
  take_events();
  // Without an interval the list is not due; the mark alone brings SN-B in.
  modules({{"m1", "SN-A"}, {"m2", "SN-B"}});
  // One second later the manager refreshes the module it holds but does not list the modules
  // again, so "SN-B" stays unnoticed.
  advance_s(1);
  mgr_->update_cache(false);
  EXPECT_TRUE(take_events().empty());
  // The changed reason is seen while "m1" is refreshed and marks the list for a rescan. The event
  // must come from this same update_cache() call and not from the next one.
  api_->field_number("m1", "minimal_mode_reason", 3);
  advance_s(1);
  mgr_->update_cache(false);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"+SN-B"}));
}

TEST_F(nbm_manager_test, an_interrupted_pass_destroys_the_cursor_and_removes_nothing) {
  modules({{"m1", "SN-A"}});
  ASSERT_TRUE(mgr_->discover_objects());
  take_events();
  modules({{"m1", "SN-A"}, {"m2", "SN-B"}});
  // The step number passed to the callback runs on from earlier passes, so the first one seen here
  // serves as the base. The interruption is requested from within the pass, at its second step.
  int base = 0;
  mapi_->on_iterate = [&](int steps) {
    if (base == 0) base = steps;
    // The second step of the pass stands on m2.
    if (steps == base + 1 && worker_) worker_->interrupt();
  };
  // Holds the thread back until worker_ is set. Otherwise the pass could reach its second step
  // while the pointer is still null, and no interruption would take place.
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  bool interrupted = false;
  boost::thread t([&] {
    started.wait();
    try {
      mgr_->discover_objects();
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  worker_ = &t;
  go.set_value();
  t.join();
  worker_ = nullptr;
  // The callback refers to the local variable base and must not outlive this test.
  mapi_->on_iterate = nullptr;
  EXPECT_TRUE(interrupted);
  // The pass saw only part of the list, so it may draw no conclusions from it: "SN-B" is not
  // announced and "SN-A" is not removed. The device handle already opened for "m2" must
  // nevertheless be given back, exactly once.
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(uuids(), (std::set<std::string>{"SN-A"}));
  EXPECT_EQ(api_->calls("m2", "destroy"), 1u);
  EXPECT_TRUE(api_->ownership_faults(false).empty());
}

}  // namespace
