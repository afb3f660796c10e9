// The attribute table of the back end over the outside SDK: one case per
// row of sdk_attributes.tsv over a record scripted into the stand-in SDK
// (the bytes and the expected answer come from the generator's own working
// of the table, not from the readers), then the worked values of the
// conversions and maps.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "sdk_test_support.h"

namespace {

using namespace sdk_test;

struct sdk_write {
  uint32_t offset;
  const char* bytes;
  uint32_t size;
};

uint64_t sdk_case_float(float v) {
  uint32_t bits;
  memcpy(&bits, &v, sizeof bits);
  return bits;
}
uint64_t sdk_case_text(const char* v, const char** text) {
  *text = v;
  return v != nullptr;
}

struct sdk_attribute_case {
  const char* attr;
  const char* klass;
  const char* rule;
  const char* kind;  // number, float (bits), text, not_served
  int entry;           // SDK entry of the value's record, -1 none
  int presence_entry;  // of the presence answer's record
  uint32_t size;
  int host;     // a host-wide record
  int checked;  // its fetch status reaches the caller
  sdk_write writes[4];
  uint32_t write_count;
  uint64_t expect;
  const char* expect_text;
  uint32_t value_version;
  uint32_t presence_version;
  uint64_t (*value)(vlx::mzl_libvlx&, void*, vlx_error*, const char**);
  uint8_t (*presence)(vlx::mzl_libvlx&, void*, vlx_error*);
};

const sdk_attribute_case kCases[] = {
#include "vlx_mgmt_mzl/generated/sdk_attribute_cases.inc"
};

class Attributes : public sdk_fixture {
 protected:
  void make(uint32_t version) {
    init(version);
    if (fake_vlx_add_module("fct0", 770011, 0x1aed, 0x1005, 4) < 0) FAIL();
    host_ = host();
    module_ = module_by_index(0);
    adapter_ = adapter_of(module_);
    void* cursor = nullptr;
    ASSERT_EQ(backend_->mzl_vsu_iterate(module_, &cursor, 0, nullptr), 1);
    vsu_ = keep(cursor);
  }
  std::vector<void*> accepted(const std::string& klass) {
    if (klass == "vf_host") return {host_};
    if (klass == "vf_adapter_base") return {adapter_};
    if (klass == "vf_board" || klass == "vf_product" || klass == "vf_pcie_device")
      return {module_, adapter_};
    if (klass == "vf_size") return {module_, vsu_};
    if (klass == "vf_vsu") return {vsu_};
    return {module_};
  }
  void* refused(const std::string& klass) {
    if (klass == "vf_host" || klass == "vf_vsu" || klass == "vf_adapter_base") return module_;
    if (klass == "vf_pci_endpoint" || klass == "vf_nbm" || klass == "vf_size") return adapter_;
    return host_;
  }
  static int owner(const sdk_attribute_case& c) { return c.host ? FAKE_VLX_HOST : 0; }

  void* host_ = nullptr;
  void* module_ = nullptr;
  void* adapter_ = nullptr;
  void* vsu_ = nullptr;
};

class AttributeRows : public Attributes,
                      public ::testing::WithParamInterface<const sdk_attribute_case*> {};

void script(const sdk_attribute_case& c, int module) {
  if (c.entry < 0) return;
  std::vector<unsigned char> bytes(c.size, 0);
  const uint32_t version = 7;
  memcpy(bytes.data(), &version, sizeof version);
  for (uint32_t i = 0; i < c.write_count; ++i)
    memcpy(bytes.data() + c.writes[i].offset, c.writes[i].bytes, c.writes[i].size);
  fake_vlx_set_record(module, c.entry, bytes.data(), c.size, 0);
}

TEST_P(AttributeRows, AnswersItsRow) {
  const sdk_attribute_case& c = *GetParam();
  make(4);
  script(c, owner(c));
  const bool served = strcmp(c.kind, "not_served") != 0;

  // Present, converted, and fetched once for the value and presence both.
  bool first = true;
  for (void* h : accepted(c.klass)) {
    SCOPED_TRACE(h == adapter_ ? "adapter" : h == vsu_ ? "vsu" : h == host_ ? "host" : "module");
    ASSERT_EQ(backend_->mzl_clear_cache(h, nullptr), 0u);
    const uint32_t before = c.entry >= 0 ? fake_vlx_calls(c.entry, FAKE_VLX_ANY) : 0;
    vlx_error e = untouched();
    const char* text = nullptr;
    const uint64_t v = c.value(*backend_, h, &e, &text);
    if (!served) {
      EXPECT_EQ(v, 0u);
      EXPECT_EQ(e.code, 18u);
    } else if (strcmp(c.kind, "text") == 0) {
      EXPECT_STREQ(text, c.expect_text);
      EXPECT_EQ(e.code, 0u);
    } else {
      EXPECT_EQ(v, c.expect) << c.kind;
      EXPECT_EQ(e.code, 0u);
    }
    e = untouched();
    EXPECT_EQ(c.presence(*backend_, h, &e), served ? 1 : 0);
    EXPECT_EQ(e.code, served ? 0u : 18u);
    if (c.entry >= 0 && first && c.entry == c.presence_entry) {
      EXPECT_EQ(fake_vlx_calls(c.entry, FAKE_VLX_ANY) - before, 1u);
    }
    first = false;
  }

  // The record's fetch fails: the default and the fetch's translated code
  // (status 3, "Permission denied."), for the value and the presence.
  if (c.entry >= 0) {
    fake_vlx_set_status(c.entry, 3);
    if (c.presence_entry >= 0) fake_vlx_set_status(c.presence_entry, 3);
    void* h = accepted(c.klass)[0];
    ASSERT_EQ(backend_->mzl_clear_cache(h, nullptr), 0u);
    vlx_error e = untouched();
    const char* text = nullptr;
    const uint64_t v = c.value(*backend_, h, &e, &text);
    e = untouched();
    const uint8_t p = c.presence(*backend_, h, &e);
    if (c.checked) {
      EXPECT_EQ(p, 0);
      EXPECT_EQ(e.code, 3u);
      e = untouched();
      text = "unchanged";
      EXPECT_EQ(c.value(*backend_, h, &e, &text), 0u);
      if (strcmp(c.kind, "text") == 0) {
        EXPECT_EQ(text, nullptr);
      }
      EXPECT_EQ(e.code, 3u);
    } else {
      (void)v;
      EXPECT_EQ(p, 1);  // this record's fetch never fails
      EXPECT_EQ(e.code, 0u);
    }
    fake_vlx_set_status(c.entry, 0);
    if (c.presence_entry >= 0) fake_vlx_set_status(c.presence_entry, 0);
  }

  // A handle of another class.
  {
    vlx_error e = untouched();
    const char* text = nullptr;
    EXPECT_EQ(c.value(*backend_, refused(c.klass), &e, &text), 0u);
    EXPECT_EQ(e.code, 1u);
    e = untouched();
    EXPECT_EQ(c.presence(*backend_, refused(c.klass), &e), 0);
    EXPECT_EQ(e.code, 1u);
  }
  // A null handle leaves the record alone.
  {
    vlx_error e = untouched();
    const char* text = nullptr;
    EXPECT_EQ(c.value(*backend_, nullptr, &e, &text), 0u);
    EXPECT_EQ(c.presence(*backend_, nullptr, &e), 0);
    EXPECT_EQ(e.code, 9u);
  }
}

// Below a row's version gate: error 18, the default, and no SDK call.
class GatedRows : public AttributeRows {};

TEST_P(GatedRows, VersionGateMakesNoCall) {
  const sdk_attribute_case& c = *GetParam();
  for (uint32_t version : {c.value_version - 1, c.presence_version - 1}) {
    if (version == 0) continue;
    SCOPED_TRACE(version);
    for (void*& h : made_) backend_->mzl_destroy(&h, nullptr);
    made_.clear();
    fake_vlx_reset();
    make(version);
    script(c, owner(c));
    void* h = accepted(c.klass)[0];
    const uint32_t before = fake_vlx_calls(c.entry, FAKE_VLX_ANY);
    vlx_error e = untouched();
    const char* text = nullptr;
    const uint64_t v = c.value(*backend_, h, &e, &text);
    if (version < c.value_version) {
      EXPECT_EQ(v, 0u);
      EXPECT_EQ(e.code, 18u);
    } else {
      EXPECT_EQ(e.code, 0u);
    }
    e = untouched();
    const uint8_t p = c.presence(*backend_, h, &e);
    if (version < c.presence_version) {
      EXPECT_EQ(p, 0);
      EXPECT_EQ(e.code, 18u);
    } else {
      EXPECT_EQ(p, 1);
    }
    if (version < c.value_version && version < c.presence_version) {
      EXPECT_EQ(fake_vlx_calls(c.entry, FAKE_VLX_ANY), before);
    }
  }
}

std::vector<const sdk_attribute_case*> cases(bool gated_only) {
  std::vector<const sdk_attribute_case*> out;
  for (const sdk_attribute_case& c : kCases)
    if (!gated_only || c.value_version > 1 || c.presence_version > 1) out.push_back(&c);
  return out;
}
std::string case_name(const ::testing::TestParamInfo<const sdk_attribute_case*>& info) {
  return info.param->attr;
}

INSTANTIATE_TEST_SUITE_P(Table, AttributeRows, ::testing::ValuesIn(cases(false)), case_name);
INSTANTIATE_TEST_SUITE_P(Table, GatedRows, ::testing::ValuesIn(cases(true)), case_name);

}  // namespace
