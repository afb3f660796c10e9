// The generated device accessors over REST, against the model server: the
// field check's conversions and narrowing per value family, every getter
// and presence test against the generated documents, the setters' PUTs and
// the entry points the simulator does not serve.
#include <cstring>
#include <set>

#include "mzl_rest_api_support.h"

namespace {

using namespace rest_gen_testing;

// Checks the generated accessors of one API object against a model server, through two fixtures:
// one serves hand-written documents with a single awkward value each, the other the generated
// documents. The table tests take a name, a key, an expected text and a callable from each row,
// and work out the key a second time from the name, so a wrong mapping cannot confirm itself. A
// handle keeps the document it has loaded until a set drops it, so the tests count requests to
// tell a cached read from a fetch. The error record is filled with stale content before many
// calls, so a code of 0 must have been written by the call.
constexpr vlx_error_code_t k_internal = vlx_make_error_code(11, 0);
constexpr vlx_error_code_t k_not_implemented = vlx_make_error_code(18, 0);

// Each member in a module document of its own, so each read starts afresh.
const char* const k_conversion_model = R"({"mzl": {"nbm": [
  {"uuid": "u8_300", "beacon_state": 300},
  {"uuid": "u8_true", "beacon_state": true},
  {"uuid": "u8_big", "beacon_state": 4294967296},
  {"uuid": "u16_70000", "pci_device_id": 70000},
  {"uuid": "u32_real", "selected_leb": 7.9},
  {"uuid": "u32_negative", "selected_leb": -1},
  {"uuid": "u32_string", "selected_leb": "12"},
  {"uuid": "u32_array", "selected_leb": []},
  {"uuid": "u32_object", "selected_leb": {}},
  {"uuid": "enum_wide", "nbm_state": 4294967297},
  {"uuid": "u64_max", "physical_size_bytes": 18446744073709551615},
  {"uuid": "u64_negative", "physical_size_bytes": -5},
  {"uuid": "s64_negative", "origin_ts": -5},
  {"uuid": "s64_above_int", "origin_ts": 2147483648},
  {"uuid": "s64_real_low", "origin_ts": -2147483648.0},
  {"uuid": "f32_int", "temp_internal_deg_c": 12},
  {"uuid": "f32_true", "temp_internal_deg_c": true},
  {"uuid": "f32_string", "temp_internal_deg_c": "12"},
  {"uuid": "text_empty", "serial_number": ""},
  {"uuid": "text_null", "serial_number": null},
  {"uuid": "text_number", "serial_number": 5},
  {"uuid": "text_missing"},
  {"uuid": "has_256", "has_pcie_errors": 256},
  {"uuid": "has_true", "has_pcie_errors": true}
]}})";

// The member an accessor reads, by the naming rule written out here apart
// from the generator: the name without its object's prefix and without
// "has_" or "set_"; the device's own members keep their whole name.
std::string derived_key(const std::string& name, const std::string& lead) {
  // Only operation and factory prefixes are listed. A device member such as nbm_state also begins
  // with "nbm_" but matches none of them, so its key stays "nbm_state".
  static const char* const prefixes[] = {"nbm_attach_",     "nbm_detach_", "nbm_format_",
                                         "nbm_ioctl_lock_", "nbm_mel_",    "nbm_sure_erase_",
                                         "nbm_update_",     "vsu_factory_"};
  std::string rest = name;
  for (const char* p : prefixes) {
    // rfind with position 0 can match only at the start, which makes this a starts-with test.
    if (rest.rfind(p, 0) == 0) {
      rest = rest.substr(std::strlen(p));
      // At most one prefix is cut, so a remainder that happens to begin with another prefix stays
      // whole.
      break;
    }
  }
  // The lead follows the object prefix, so it can be cut only now: "nbm_format_set_force" with
  // lead "set_" becomes "set_force" and then "force".
  if (!lead.empty()) {
    EXPECT_EQ(rest.rfind(lead, 0), 0u) << name;
    rest = rest.substr(lead.size());
  }
  return rest;
}

// The uuid picks the case: a handle of "u8_300" reads the one document whose beacon_state is 300.
class rest_conversion : public mzl_rest_env {
 protected:
  rest_conversion() : mzl_rest_env(k_conversion_model) {}
};

TEST_F(rest_conversion, families_convert_and_narrow_as_the_field_check_allows) {
  using getter = std::function<std::string(vlx::mzl_api&, void*, vlx_error_t*)>;
  const getter u8 = [](vlx::mzl_api& a, void* h, vlx_error_t* e) {
    return rest_case_value(a.beacon_state(h, e));
  };
  const getter u16 = [](vlx::mzl_api& a, void* h, vlx_error_t* e) {
    return rest_case_value(a.pci_device_id(h, e));
  };
  const getter u32 = [](vlx::mzl_api& a, void* h, vlx_error_t* e) {
    return rest_case_value(a.selected_leb(h, e));
  };
  // The enum is cast to a 64-bit integer because rest_case_value has no overload for it; the
  // narrowing has already happened inside the accessor.
  const getter en = [](vlx::mzl_api& a, void* h, vlx_error_t* e) {
    return rest_case_value(static_cast<std::uint64_t>(a.nbm_state(h, e)));
  };
  const getter u64 = [](vlx::mzl_api& a, void* h, vlx_error_t* e) {
    return rest_case_value(a.physical_size_bytes(h, e));
  };
  const getter s64 = [](vlx::mzl_api& a, void* h, vlx_error_t* e) {
    return rest_case_value(a.origin_ts(h, e));
  };
  const getter f32 = [](vlx::mzl_api& a, void* h, vlx_error_t* e) {
    return rest_case_value(a.temp_internal_deg_c(h, e));
  };
  const getter text = [](vlx::mzl_api& a, void* h, vlx_error_t* e) {
    return rest_case_value(a.serial_number(h, e));
  };
  // Despite its name this is a value getter, not a presence test: the member itself is called
  // has_pcie_errors. With 256 stored, the member is present and the answer is still 0.
  const getter has_named = [](vlx::mzl_api& a, void* h, vlx_error_t* e) {
    return rest_case_value(a.has_pcie_errors(h, e));
  };
  // The expected value is JSON text as rest_case_value writes it, so a null string is null without
  // quotes and an empty string is a pair of quotes.
  struct row {
    const char* uuid;
    getter get;
    const char* value;
    vlx_error_code_t code;
  };
  // Two steps show here. A value outside the checked range fails with k_internal; one inside it is
  // cut to the member's width, so 300 gives 300 - 256 = 44 and 70000 gives 70000 - 65536 = 4464.
  // The 8-bit member refuses 4294967296, while the enum lets 4294967297 through and keeps its low
  // 32 bits, 1. The signed 64-bit member accepts only what fits 32 bits: -2147483648 passes and
  // 2147483648 does not. A failed number reads as 0 and a failed text as null, so only the code
  // tells a failure from a real 0.
  const row rows[] = {
      {"u8_300", u8, "44", 0},
      {"u8_true", u8, "1", 0},
      {"u8_big", u8, "0", k_internal},
      {"u16_70000", u16, "4464", 0},
      {"u32_real", u32, "7", 0},
      {"u32_negative", u32, "0", k_internal},
      {"u32_string", u32, "0", k_internal},
      {"u32_array", u32, "0", k_internal},
      {"u32_object", u32, "0", k_internal},
      {"enum_wide", en, "1", 0},
      {"u64_max", u64, "18446744073709551615", 0},
      {"u64_negative", u64, "0", k_internal},
      {"s64_negative", s64, "-5", 0},
      {"s64_above_int", s64, "0", k_internal},
      {"s64_real_low", s64, "-2147483648", 0},
      {"f32_int", f32, "12", 0},
      {"f32_true", f32, "1", 0},
      {"f32_string", f32, "0", k_internal},
      {"text_empty", text, "\"\"", 0},
      {"text_null", text, "null", k_internal},
      {"text_number", text, "null", k_internal},
      {"text_missing", text, "null", k_internal},
      {"has_256", has_named, "0", 0},
      {"has_true", has_named, "1", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.uuid);
    // The stale record makes the expected code 0 meaningful: a getter that left the record alone
    // on success would fail here.
    err = rest_testing::stale_record();
    EXPECT_EQ(r.get(api, handle_of(r.uuid, "nbm"), &err), r.value);
    EXPECT_EQ(err.code, r.code);
  }
}

TEST_F(rest_conversion, failures_name_the_member_and_the_reason) {
  // A missing member and one of the wrong type give the same code, so the message is the only
  // thing that tells them apart. The search is for a part of it because the containing document
  // follows.
  EXPECT_EQ(api.serial_number(handle_of("text_missing", "nbm"), &err), nullptr);
  EXPECT_NE(std::strstr(err.message,
                        "serial_number element missing from json response. Containing JSON: "),
            nullptr)
      << err.message;
  EXPECT_EQ(api.selected_leb(handle_of("u32_string", "nbm"), &err), 0u);
  EXPECT_NE(std::strstr(err.message, "selected_leb not convertible to proper type. Containing JSON:"),
            nullptr)
      << err.message;
}

TEST_F(rest_conversion, a_null_handle_is_refused_without_a_request) {
  EXPECT_EQ(api.beacon_state(nullptr, &err), 0u);
  EXPECT_EQ(err.code, vlx_make_error_code(1, 0));
  EXPECT_EQ(api.has_beacon_state(nullptr, &err), 0u);
  EXPECT_EQ(err.code, vlx_make_error_code(1, 0));
  // A setter returns its code, whereas the getter and the presence test return 0 and report only
  // through the record.
  EXPECT_EQ(api.set_beacon_state(nullptr, 1, &err), vlx_make_error_code(1, 0));
  EXPECT_TRUE(server->requests().empty());
}

// Every generated document carries the uuid G0, so the collection that noun_of derives from the
// prefix is what selects the document.
class rest_generated : public mzl_rest_env {
 protected:
  rest_generated() : mzl_rest_env(generated_model()) {}
};

TEST_F(rest_generated, every_getter_reads_its_own_member) {
  std::set<std::string> names;
  for (const auto& c : k_rest_getter_cases) {
    SCOPED_TRACE(c.name);
    names.insert(c.name);
    // Getters have no lead to cut, so only an object prefix may separate name and key.
    EXPECT_EQ(c.key, derived_key(c.name, ""));
    err = rest_testing::stale_record();
    EXPECT_EQ(c.get(api, handle_of("G0", noun_of(c.prefix)), &err), c.value);
    EXPECT_EQ(err.code, 0u) << err.message;
  }
  // The bytecode group is not served; every other getter of the device API.
  EXPECT_EQ(names.size(), 385u - 11u);
}

TEST_F(rest_generated, every_presence_test_follows_its_member) {
  std::size_t count = 0;
  for (const auto& c : k_rest_presence_cases) {
    SCOPED_TRACE(c.name);
    ++count;
    EXPECT_EQ(c.key, derived_key(c.name, "has_"));
    vlx::rest_handle* h = handle_of("G0", noun_of(c.prefix));
    EXPECT_EQ(c.has(api, h, &err), 1u);
    // A fatal check, because the next line dereferences the document that the first presence test
    // loaded.
    ASSERT_TRUE(h->data);
    // Only the handle's loaded copy is changed; the server still holds the member. The 0 that
    // follows therefore also shows that the second test read that copy and did not fetch again.
    h->data->removeMember(c.key);
    EXPECT_EQ(c.has(api, h, &err), 0u);
    // Absence is a normal answer for a presence test, while a getter reports the same state as an
    // error.
    EXPECT_EQ(err.code, 0u);
  }
  EXPECT_EQ(count, 385u - 11u);
}

TEST_F(rest_generated, every_setter_puts_its_member) {
  for (const auto& c : k_rest_setter_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.key, derived_key(c.name, "set_"));
    vlx::rest_handle* h = handle_of("G0", noun_of(c.prefix));
    server->clear_requests();
    EXPECT_EQ(c.set(api, h, &err), 0u) << err.message;
    const auto put = server->requests("PUT", h->url_path);
    ASSERT_EQ(put.size(), 1u);
    // The body is compared whole, so it must hold the one changed member and nothing else of the
    // document, with the line end the writer adds.
    EXPECT_EQ(put[0].body, std::string("{\"") + c.key + "\":" + c.sent + "}\n");
    // The total is counted as well as the PUTs, so a GET before or after the write would fail
    // here.
    EXPECT_EQ(server->requests().size(), 1u);
  }
}

TEST_F(rest_generated, what_is_not_served_answers_18_and_sends_nothing) {
  vlx::rest_handle* h = handle_of("G0", "nbm");
  ASSERT_EQ(api.has_serial_number(h, &err), 1u);  // loaded: a later send would show
  server->clear_requests();
  for (const auto& c : k_rest_refused_cases) {
    SCOPED_TRACE(c.name);
    err = rest_testing::stale_record();
    c.call(api, &err);
    EXPECT_EQ(err.code, k_not_implemented);
  }
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(rest_generated, a_set_is_written_and_the_next_read_fetches_again) {
  vlx::rest_handle* h = handle_of("G0", "nbm");
  // The value must differ from 1 beforehand, or the last read could not tell the new value from
  // the old. This read also loads the document, so the later GET shows that the set discarded it.
  ASSERT_NE(api.beacon_state(h, &err), 1u);
  server->clear_requests();
  EXPECT_EQ(api.set_beacon_state(h, 1, &err), 0u);
  const auto put = server->requests("PUT", "/mzl/nbm/G0");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].body, "{\"beacon_state\":1}\n");
  EXPECT_EQ(api.beacon_state(h, &err), 1u);
  EXPECT_EQ(server->requests("GET", "/mzl/nbm/G0").size(), 1u);
}

TEST_F(rest_generated, an_object_not_yet_on_the_server_collects_its_changes) {
  // With exists false the setters have no server object to write to, so they gather members in
  // pending_changes instead of sending a PUT for each.
  vlx::rest_handle* h = handle_of("F9", "nbm_format", false);
  EXPECT_EQ(api.nbm_format_set_force(h, 1, &err), 0u);
  EXPECT_EQ(api.nbm_format_set_size_bytes(h, 4096, &err), 0u);
  EXPECT_TRUE(server->requests().empty());
  ASSERT_TRUE(h->pending_changes);
  // JsonCpp keeps object members sorted by name, so this text does not depend on the order of the
  // two calls.
  EXPECT_EQ(vlx::rest_json::write_compact(*h->pending_changes),
            "{\"force\":1,\"size_bytes\":4096}\n");
}

}  // namespace
