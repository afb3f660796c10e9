// The attribute table of the back end over the outside SDK: one case per
// row of sdk_attributes.tsv over a record scripted into the stand-in SDK
// (the bytes and the expected answer come from the generator's own working
// of the table, not from the readers), then the worked values of the
// conversions and maps.
#include <math.h>
#include <string.h>

#include <utility>

#include <string>
#include <vector>

#include "sdk_test_support.h"

namespace {

using namespace sdk_test;

// One patch over a zeroed record: size bytes placed at offset.
struct sdk_write {
  uint32_t offset;
  const char* bytes;
  uint32_t size;
};

// Carries a float as its bit pattern in the low 32 bits so that the table can compare it exactly
// as an integer; 12.5f becomes 0x41480000.
uint64_t sdk_case_float(float v) {
  uint32_t bits;
  memcpy(&bits, &v, sizeof bits);
  return bits;
}
// The text goes out through the pointer and the number says whether there was one, so a failed
// text getter yields 0 like a failed number getter.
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
  // False for a record whose failed fetch is not reported, in which case presence stays 1 with
  // code 0.
  int checked;  // its fetch status reaches the caller
  sdk_write writes[4];
  uint32_t write_count;
  uint64_t expect;
  const char* expect_text;
  // The first API versions at which the value and the presence answer. They can differ, so each
  // has its own gate.
  uint32_t value_version;
  uint32_t presence_version;
  // Plain function pointers give getters of different return types one shape, so a single test
  // body can run every row.
  uint64_t (*value)(vlx::mzl_libvlx&, void*, vlx_error*, const char**);
  uint8_t (*presence)(vlx::mzl_libvlx&, void*, vlx_error*);
};

const sdk_attribute_case kCases[] = {
#include "vlx_mgmt_mzl/generated/sdk_attribute_cases.inc"
};

class Attributes : public sdk_fixture {
 protected:
  // Builds the same small world for each test: one module numbered 0, its adapter and its VSU. It
  // returns void because FAIL and ASSERT_EQ leave the function with a plain return.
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
  // The handles a class's getters must answer for. The first one listed is the one used for the
  // failure and version checks.
  std::vector<void*> accepted(const std::string& klass) {
    if (klass == "vf_host") return {host_};
    if (klass == "vf_adapter_base") return {adapter_};
    if (klass == "vf_board" || klass == "vf_product" || klass == "vf_pcie_device")
      return {module_, adapter_};
    if (klass == "vf_size") return {module_, vsu_};
    if (klass == "vf_vsu") return {vsu_};
    return {module_};
  }
  // A handle the class must turn down, so each choice lies outside the list above: vf_size takes
  // the module and the VSU, hence the adapter here.
  void* refused(const std::string& klass) {
    if (klass == "vf_host" || klass == "vf_vsu" || klass == "vf_adapter_base") return module_;
    if (klass == "vf_pci_endpoint" || klass == "vf_nbm" || klass == "vf_size") return adapter_;
    return host_;
  }
  // Tells script() where the record belongs: the host-wide slot or module 0.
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
  // Bytes that no write touches read as zero. The size must hold at least the version word written
  // below.
  std::vector<unsigned char> bytes(c.size, 0);
  const uint32_t version = 7;
  memcpy(bytes.data(), &version, sizeof version);
  // The writes come after the version word and are applied in table order, so a later one wins
  // where two overlap.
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
    // An answer kept from an earlier handle or step would hide the record just scripted.
    ASSERT_EQ(backend_->mzl_clear_cache(h, nullptr), 0u);
    // Rows without a record have entry -1, which must not be used as an entry number.
    const uint32_t before = c.entry >= 0 ? fake_vlx_calls(c.entry, FAKE_VLX_ANY) : 0;
    // A fresh error record for each call, so that a getter which forgets to write its code cannot
    // pass on the result of the one before.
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
      // Floats are compared here as bits, so the match is exact, without tolerance.
      EXPECT_EQ(v, c.expect) << c.kind;
      EXPECT_EQ(e.code, 0u);
    }
    e = untouched();
    EXPECT_EQ(c.presence(*backend_, h, &e), served ? 1 : 0);
    EXPECT_EQ(e.code, served ? 0u : 18u);
    // The count is meaningful if value and presence read the same record: one fetch for both means
    // the second answer came from the cache. It is checked for the first handle of the class.
    if (c.entry >= 0 && first && c.entry == c.presence_entry) {
      EXPECT_EQ(fake_vlx_calls(c.entry, FAKE_VLX_ANY) - before, 1u);
    }
    first = false;
  }

  // The record's fetch fails: the default and the fetch's translated code
  // (status 3, "Permission denied."), for the value and the presence.
  if (c.entry >= 0) {
    fake_vlx_set_status(c.entry, 3);
    // Presence may depend on another record than the value, so both have to fail.
    if (c.presence_entry >= 0) fake_vlx_set_status(c.presence_entry, 3);
    void* h = accepted(c.klass)[0];
    // Without this the good record from the loop above would still be answered and the failure
    // never seen.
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
      // A sentinel that shows the getter really sets the text to null on failure and does not just
      // leave it.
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
    // Lifts the failure so that the handle checks below see nothing but their own errors.
    fake_vlx_set_status(c.entry, 0);
    if (c.presence_entry >= 0) fake_vlx_set_status(c.presence_entry, 0);
  }

  // A handle of another class.
  {
    vlx_error e = untouched();
    const char* text = nullptr;
    // A wrong class gives the default and code 1, which differs from code 18 for an attribute that
    // is not served.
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
    // One record went through both calls, and 9 is the code it had from untouched(); any write by
    // either call would show.
    EXPECT_EQ(e.code, 9u);
  }
}

// Below a row's version gate: error 18, the default, and no SDK call.
class GatedRows : public AttributeRows {};

TEST_P(GatedRows, VersionGateMakesNoCall) {
  const sdk_attribute_case& c = *GetParam();
  // Tries the version just under each gate. For gates 2 and 3 these are 1 and 2: at 1 both answers
  // are refused, at 2 the value answers while the presence still gives 18.
  for (uint32_t version : {c.value_version - 1, c.presence_version - 1}) {
    // A gate of 1 has no version below it.
    if (version == 0) continue;
    SCOPED_TRACE(version);
    // The handles of the previous round go first, because the reset forgets the module they stand
    // for and make() builds a new set.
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
    // With one gate open, that getter may fetch the record, so the count has to stay put only when
    // both are closed.
    if (version < c.value_version && version < c.presence_version) {
      EXPECT_EQ(fake_vlx_calls(c.entry, FAKE_VLX_ANY), before);
    }
  }
}

// Returns pointers into the static table, which lives as long as the test program. The gated set
// keeps rows with at least one gate above 1, since the others have no lower version to try.
std::vector<const sdk_attribute_case*> cases(bool gated_only) {
  std::vector<const sdk_attribute_case*> out;
  for (const sdk_attribute_case& c : kCases)
    if (!gated_only || c.value_version > 1 || c.presence_version > 1) out.push_back(&c);
  return out;
}
std::string case_name(const ::testing::TestParamInfo<const sdk_attribute_case*>& info) {
  // This becomes part of the test's name, so attribute names must be unique within a suite and
  // made of letters, digits and underscores.
  return info.param->attr;
}

INSTANTIATE_TEST_SUITE_P(Table, AttributeRows, ::testing::ValuesIn(cases(false)), case_name);
INSTANTIATE_TEST_SUITE_P(Table, GatedRows, ::testing::ValuesIn(cases(true)), case_name);

// ------------------------------------------------------------ worked values

class Worked : public Attributes {
 protected:
  // Scripts a record for module 0 from a list of offset and bytes pairs. Offsets are not checked,
  // so every write must end within size. Each call replaces the whole record, so fields set
  // earlier must be given again.
  void record_at(int entry, size_t size, std::vector<std::pair<size_t, std::vector<unsigned char>>> w,
                 int32_t status = 0) {
    std::vector<unsigned char> bytes(size, 0);
    bytes[0] = 7;
    for (auto& [offset, b] : w) memcpy(bytes.data() + offset, b.data(), b.size());
    fake_vlx_set_record(0, entry, bytes.data(), static_cast<uint32_t>(size), status);
  }
  // The bytes of a value in the machine's own order, as wide as its type; the type in the argument
  // therefore decides how much of the record is written.
  template <typename T>
  static std::vector<unsigned char> as(T v) {
    std::vector<unsigned char> b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
  }
  // Needed after a record changes, because the back end goes on answering from the one it fetched
  // before.
  void fresh(void* h) { ASSERT_EQ(backend_->mzl_clear_cache(h, nullptr), 0u); }
};

TEST_F(Worked, AdapterPowerRowsFollowTheirGates) {
  make(3);
  // All three fields are filled, yet at version 3 just the power limit may be answered. The zeros
  // below thus come from the gate, not from an empty record.
  record_at(SDK_ENTRY(vlx_quillon_get_adapter_info), 200,
            {{52, as(12.5f)}, {60, as(25.0f)}, {64, as(1999.9f)}});
  vlx_error e = untouched();
  EXPECT_EQ(backend_->mzl_power_limit_watts(adapter_, &e), 12.5f);
  EXPECT_EQ(e.code, 0u);
  EXPECT_EQ(backend_->mzl_external_power_requirement(adapter_, &e), 0u);
  EXPECT_EQ(e.code, 18u);
  e = untouched();
  EXPECT_EQ(backend_->mzl_required_pcie_bandwidth_mbps(adapter_, &e), 0u);
  EXPECT_EQ(e.code, 18u);
}

TEST_F(Worked, AdapterSlotKindsAndPowerValues) {
  make(4);
  struct row {
    uint32_t kind;
    uint64_t board_kind;  // BOARD_KIND_SINGLE_ADAPTER 0, ..._BRANNOCK_BASE_ADAPTER 3
    uint16_t expected;
  } rows[] = {{4, 0, 1}, {5, 3, 8}, {2, 1, 2}, {3, 2, 2}, {0xffffffffu, 0, 1}};
  // Kinds 4, 5, 2 and 3 map to board kinds 0, 3, 1 and 2 with 1, 8, 2 and 2 expected modules; the
  // unknown kind 0xffffffff falls back to the single adapter with one.
  for (const row& r : rows) {
    SCOPED_TRACE(r.kind);
    record_at(SDK_ENTRY(vlx_quillon_get_adapter_info), 200, {{4, as(r.kind)}});
    fresh(adapter_);
    vlx_error e = untouched();
    EXPECT_EQ(backend_->mzl_board_kind(adapter_, &e), r.board_kind);
    EXPECT_EQ(backend_->mzl_num_expected_nbm(adapter_, &e), r.expected);
    EXPECT_EQ(e.code, 0u);
  }
  struct power {
    float required, bandwidth;
    uint64_t requirement;  // EXT_PWR_NONE 0, EXT_PWR_REQUIRED 2
    uint32_t mbps;
  } powers[] = {{0.0f, 1999.9f, 0, 1999}, {25.0f, 0.5f, 2, 0}, {NAN, -3.0f, 2, 0}};
  // Bandwidth is cut, not rounded: 1999.9 gives 1999 and 0.5 gives 0, while -3.0 gives 0 instead
  // of wrapping. A NaN requirement counts as required, though it does not compare as greater than
  // zero.
  for (const power& p : powers) {
    record_at(SDK_ENTRY(vlx_quillon_get_adapter_info), 200,
              {{60, as(p.required)}, {64, as(p.bandwidth)}});
    fresh(adapter_);
    vlx_error e = untouched();
    EXPECT_EQ(backend_->mzl_external_power_requirement(adapter_, &e), p.requirement);
    EXPECT_EQ(backend_->mzl_required_pcie_bandwidth_mbps(adapter_, &e), p.mbps);
    EXPECT_EQ(e.code, 0u);
  }
}

TEST_F(Worked, PciLinkAndCompatibility) {
  make(4);
  struct row {
    int32_t speed;
    uint8_t link;
    uint32_t compat;
    uint64_t want_speed;
    uint32_t want_code;
    uint64_t want_compat;  // SC_INCOMPATIBLE 0, SC_SUBOPTIMAL 1, SC_OPTIMAL 2
  } rows[] = {{0, 1, 17, 0, 0, 0}, {-5, 1, 16, 0, 0, 1}, {3, 1, 2048, 2, 0, 2},
              {2, 0, 2049, 0, 18, 0}};
  // Speeds of 0 and -5 answer 0 with success, and 3 answers 2. The last row has a zero link byte,
  // so its speed 2 is withheld with code 18. Compatibility matches whole values: 16 and 2048 are
  // known, but 17 and 2049 count as incompatible although they contain those bits.
  for (const row& r : rows) {
    SCOPED_TRACE(r.speed);
    record_at(SDK_ENTRY(vlx_quillon_get_pci_info), 48,
              {{24, as(r.link)}, {28, as(r.speed)}, {40, as(r.compat)}});
    fresh(module_);
    vlx_error e = untouched();
    EXPECT_EQ(backend_->mzl_pcie_link_speed_gtps(module_, &e), r.want_speed);
    EXPECT_EQ(e.code, r.want_code);
    e = untouched();
    EXPECT_EQ(backend_->mzl_has_pcie_link_speed_gtps(module_, &e), r.want_code ? 0 : 1);
    EXPECT_EQ(e.code, r.want_code);
    // The code may still be 18 from the speed getters, so the 0 expected next also shows that this
    // getter writes its success and does not depend on the link byte.
    EXPECT_EQ(backend_->mzl_pcie_bandwidth_compatibility(module_, &e), r.want_compat);
    EXPECT_EQ(e.code, 0u);
  }
}

TEST_F(Worked, PciSlotNumberNeedsItsValidByte) {
  make(4);
  // Byte 16 holds the slot number and byte 17 says whether it is valid. With the second left at
  // zero, the 9 must not come through.
  record_at(SDK_ENTRY(vlx_quillon_get_pci_info), 48, {{16, as(uint8_t{9})}});
  vlx_error e = untouched();
  EXPECT_EQ(backend_->mzl_pci_slot_num(module_, &e), 0u);
  EXPECT_EQ(e.code, 0u);
  // Here value and presence disagree on the code: the value answers 0 with success, the presence
  // answers 18.
  EXPECT_EQ(backend_->mzl_has_pci_slot_num(module_, &e), 0u);
  EXPECT_EQ(e.code, 18u);
  record_at(SDK_ENTRY(vlx_quillon_get_pci_info), 48, {{16, as(uint8_t{9})}, {17, as(uint8_t{1})}});
  fresh(module_);
  e = untouched();
  EXPECT_EQ(backend_->mzl_pci_slot_num(module_, &e), 9u);
  EXPECT_EQ(backend_->mzl_has_pci_slot_num(module_, &e), 1u);
  EXPECT_EQ(e.code, 0u);
}

TEST_F(Worked, RatedEnduranceOfZeroIsNotPresent) {
  make(4);
  // Only the days are filled. The total stays zero, which the value answers as a plain 0 and the
  // presence reports as absent without an error, unlike the slot number above.
  record_at(SDK_ENTRY(vlx_quillon_get_product_info), 1704, {{1560, as(uint32_t{1825})}});
  vlx_error e = untouched();
  EXPECT_EQ(backend_->mzl_rated_endurance_tbytes(module_, &e), 0u);
  EXPECT_EQ(e.code, 0u);
  e = untouched();
  EXPECT_EQ(backend_->mzl_has_rated_endurance_tbytes(module_, &e), 0u);
  EXPECT_EQ(e.code, 0u);
  EXPECT_EQ(backend_->mzl_rated_endurance_days(module_, &e), 1825u);
  EXPECT_EQ(backend_->mzl_has_rated_endurance_days(module_, &e), 1u);
}

TEST_F(Worked, ModuleMapsAndSizes) {
  make(4);
  // nbm_state: BUSY 4, FAILED 6, ATTACHED 2; nbm_nand_mfr: CORVALD 5.
  struct row {
    uint32_t state, maker;
    int32_t reserve;
    uint64_t want_state, want_maker, want_reserve;
  } rows[] = {{2, 2, 0, 4, 5, 0xffffffffull}, {3, 7, 1, 4, 5, 0},
              {9, 0, 4, 6, 0, 2}, {4, 3, -1, 2, 2, 0xffffffffull}};
  // States 2 and 3 are both busy, 4 is attached and the unknown 9 counts as failed. Makers 2 and 7
  // share one answer. A reserve word of 1 gives 0 and 4 gives 2, while 0 and -1 both give
  // 0xffffffff.
  for (const row& r : rows) {
    SCOPED_TRACE(r.state);
    record_at(SDK_ENTRY(vlx_quillon_get_device_state), 12, {{4, as(r.state)}});
    record_at(SDK_ENTRY(vlx_quillon_get_media_info), 12, {{4, as(r.maker)}});
    record_at(SDK_ENTRY(vlx_quillon_get_health), 12, {{8, as(r.reserve)}});
    fresh(module_);
    vlx_error e = untouched();
    EXPECT_EQ(backend_->mzl_nbm_state(module_, &e), r.want_state);
    EXPECT_EQ(backend_->mzl_nand_mfr(module_, &e), r.want_maker);
    EXPECT_EQ(backend_->mzl_reserve_status(module_, &e), r.want_reserve);
    EXPECT_EQ(e.code, 0u);
  }
  // The records count in units of 1048576 bytes, so 1 gives 1048576 and 4 gives 4194304.
  record_at(SDK_ENTRY(vlx_quillon_get_dynamic_format_info), 72, {{4, as(uint64_t{1})}});
  record_at(SDK_ENTRY(vlx_quillon_get_static_format_info), 36, {{4, as(uint64_t{4})}});
  fresh(module_);
  EXPECT_EQ(backend_->mzl_size_bytes(module_, nullptr), 1048576u);
  // A VSU answers with the size of its module.
  EXPECT_EQ(backend_->mzl_size_bytes(vsu_, nullptr), 1048576u);
  EXPECT_EQ(backend_->mzl_factory_size_bytes(module_, nullptr), 4194304u);
}

TEST_F(Worked, FormatVersionValueAndPresenceGates) {
  // Version 2 lies between the two gates of this attribute: the value is served, but its presence
  // getter still answers 18.
  make(2);
  record_at(SDK_ENTRY(vlx_quillon_get_dynamic_format_info), 72, {{12, as(uint16_t{0x0203})}});
  vlx_error e = untouched();
  EXPECT_EQ(backend_->mzl_format_version(module_, &e), 0x0203u);
  EXPECT_EQ(e.code, 0u);
  EXPECT_EQ(backend_->mzl_has_format_version(module_, &e), 0);
  EXPECT_EQ(e.code, 18u);
}

TEST_F(Worked, BoardKindOfAModuleByPciDeviceId) {
  make(4);
  // BOARD_KIND_SORVIX 7, BOARD_KIND_QUILLON 5.
  const std::pair<uint32_t, uint64_t> rows[] = {
      {0x1006, 7}, {0x1007, 7}, {0x1008, 7}, {0x1005, 5}, {0x1009, 5}, {0xffff1006u, 5}};
  // The match is on the full 32-bit word: 0x1006 to 0x1008 give 7, but 0xffff1006 gives 5 even
  // though its low half would match.
  for (auto [id, want] : rows) {
    SCOPED_TRACE(id);
    record_at(SDK_ENTRY(vlx_quillon_get_pci_info), 48, {{12, as(id)}});
    fresh(module_);
    vlx_error e = untouched();
    EXPECT_EQ(backend_->mzl_board_kind(module_, &e), want);
    EXPECT_EQ(backend_->mzl_has_board_kind(module_, &e), 1);
    EXPECT_EQ(e.code, 0u);
  }
  vlx_error e = untouched();
  // The host is no board, so this is the wrong-class answer and not a default kind.
  EXPECT_EQ(backend_->mzl_board_kind(host_, &e), 0u);
  EXPECT_EQ(e.code, 1u);
}

// The eleven getters of the write-regulation group, reading one of the
// four levels' records.
struct regulation_getter {
  const char* name;
  // The lambdas below capture nothing, which is what lets them convert to these plain pointers.
  uint64_t (*value)(vlx::mzl_libvlx&, void*, vlx_error*);
  uint8_t (*presence)(vlx::mzl_libvlx&, void*, vlx_error*);
};
// Builds one table entry from an attribute name. The getters return floats and integers of
// different widths, so the bytes are copied into a zeroed 64-bit word; that is enough to test any
// of them against zero.
#define REG(attr)                                                                            \
  regulation_getter {                                                                        \
    #attr,                                                                                   \
        [](vlx::mzl_libvlx& b, void* h, vlx_error* e) {                                      \
          auto v = b.mzl_##attr(h, e);                                                       \
          uint64_t out = 0;                                                                  \
          memcpy(&out, &v, sizeof v);                                                        \
          return out;                                                                        \
        },                                                                                   \
        [](vlx::mzl_libvlx& b, void* h, vlx_error* e) { return b.mzl_has_##attr(h, e); }     \
  }
const regulation_getter kRegulation[] = {
    REG(write_reg_total_avg_pct),  REG(write_reg_lifespan_avg_pct),
    REG(write_reg_power_avg_pct),  REG(write_reg_thermal_avg_pct),
    REG(write_reg_avg_seconds),    REG(write_reg_total_level),
    REG(write_reg_lifespan_level), REG(write_reg_power_level),
    REG(write_reg_thermal_level),  REG(write_reg_update_accumulator),
    REG(write_reg_update_count)};
#undef REG

TEST_F(Worked, WriteRegulationLevelsAndAFailingCall) {
  make(4);
  const int entry = SDK_ENTRY(vlx_quillon_get_write_regulation_stats);
  // NBM_WR_REG_ACTIVE 1 for 10, 20 and 30; NBM_WR_REG_INACTIVE 0 otherwise.
  for (auto [level, want] : {std::pair<uint32_t, uint64_t>{20, 1}, {15, 0}, {10, 1}, {31, 0}}) {
    // The levels 20, 15, 10 and 31 show that the match is exact and not a threshold: 15 lies
    // between two active values and is still inactive. The upper half of 0xbeef0102 must be
    // dropped from the seconds, leaving 0x0102.
    record_at(entry, 36, {{8, as(2.5f)}, {12, as(uint32_t{0xbeef0102})}, {16, as(level)},
                          {20, as(uint64_t{77})}, {28, as(uint64_t{78})}});
    // Clearing in each round makes the back end ask for all four levels again, hence 4 rounds
    // times 4 calls, or 16 below.
    fresh(module_);
    vlx_error e = untouched();
    EXPECT_EQ(backend_->mzl_write_reg_total_level(module_, &e), want);
    EXPECT_EQ(backend_->mzl_write_reg_thermal_level(module_, &e), want);
    EXPECT_EQ(backend_->mzl_write_reg_avg_seconds(module_, &e), 0x0102u);
    EXPECT_EQ(backend_->mzl_write_reg_power_avg_pct(module_, &e), 2.5f);
    EXPECT_EQ(backend_->mzl_write_reg_update_count(module_, &e), 78u);
    EXPECT_EQ(e.code, 0u);
  }
  // Each level's record is asked with its index.
  EXPECT_EQ(fake_vlx_calls(entry, 0), 16u);

  // The third of the four calls fails with 5 ("Out of memory.", 6): every
  // getter of the group answers that, and nothing is asked again.
  const int32_t statuses[] = {0, 0, 5, 0};
  // The zeros in the queue let those calls fill the record scripted in the last round, so the 5 is
  // the one failure.
  fake_vlx_set_call_statuses(entry, statuses, 4);
  fresh(module_);
  for (const regulation_getter& g : kRegulation) {
    SCOPED_TRACE(g.name);
    vlx_error e = untouched();
    EXPECT_EQ(g.value(*backend_, module_, &e), 0u);
    EXPECT_EQ(e.code, 6u);
    e = untouched();
    EXPECT_EQ(g.presence(*backend_, module_, &e), 0);
    EXPECT_EQ(e.code, 6u);
  }
  // Four more than the 16 before: the fourth level is still asked after the third failed, and the
  // 22 getter calls of the loop add nothing to that one round.
  EXPECT_EQ(fake_vlx_calls(entry, 0), 20u);
}

TEST_F(Worked, FirmwareBarrier) {
  make(4);
  const int barrier = SDK_ENTRY(vlx_quillon_update_get_firmware_barrier_version);
  // No barrier: zeros and a null text with success; presence for the
  // firmware version record.
  vlx_error e = untouched();
  EXPECT_EQ(backend_->mzl_fw_barrier_major_ver(module_, &e), 0u);
  EXPECT_EQ(e.code, 0u);
  e = untouched();
  EXPECT_EQ(backend_->mzl_driver_barrier_version(module_, &e), nullptr);
  EXPECT_EQ(e.code, 0u);
  EXPECT_EQ(backend_->mzl_has_driver_barrier_version(module_, &e), 1);
  EXPECT_EQ(backend_->mzl_has_fw_barrier_major_ver(module_, &e), 1);

  // A barrier: its numbers.
  std::vector<unsigned char> b(312, 0);
  // Pairs of offset and value. They make firmware 4.2.9 with revision 1234 and driver 3.1.7.42.
  const uint32_t words[][2] = {{24, 4}, {28, 2}, {32, 9}, {20, 1234}, {296, 3},
                               {300, 1},  {304, 7}, {308, 42}};
  for (auto& w : words) memcpy(b.data() + w[0], &w[1], 4);
  // For this entry status 1 means that a barrier exists and the record is filled, not that the
  // call failed. The record goes to the host slot because the call names no module.
  fake_vlx_set_record(FAKE_VLX_HOST, barrier, b.data(), 312, 1);
  fresh(module_);
  e = untouched();
  EXPECT_EQ(backend_->mzl_fw_barrier_major_ver(module_, &e), 4u);
  EXPECT_EQ(backend_->mzl_fw_barrier_minor_ver(module_, &e), 2u);
  EXPECT_EQ(backend_->mzl_fw_barrier_micro_ver(module_, &e), 9u);
  EXPECT_EQ(backend_->mzl_fw_barrier_revision(module_, &e), 1234u);
  EXPECT_EQ(backend_->mzl_driver_barrier_build_ver(module_, &e), 42u);
  EXPECT_STREQ(backend_->mzl_driver_barrier_version(module_, &e), "3.1.7.42");
  EXPECT_EQ(e.code, 0u);

  // A failed firmware version record: its error for all.
  fake_vlx_set_status(SDK_ENTRY(vlx_quillon_get_firmware_version_info), 3);
  // The barrier record is still scripted, so the errors that follow can come from the firmware
  // version record alone.
  fresh(module_);
  e = untouched();
  EXPECT_EQ(backend_->mzl_fw_barrier_micro_ver(module_, &e), 0u);
  EXPECT_EQ(e.code, 3u);
  EXPECT_EQ(backend_->mzl_has_driver_barrier_version(module_, &e), 0);
  EXPECT_EQ(e.code, 3u);
}

TEST_F(Worked, FailedHealthFetchIsKeptUntilCleared) {
  make(4);
  const int entry = SDK_ENTRY(vlx_quillon_get_health);
  const int32_t once[] = {3};
  // Just one failure is queued, so a second call to the SDK would succeed. Getting 3 again in the
  // second round therefore shows that the failure itself was kept.
  fake_vlx_set_call_statuses(entry, once, 1);
  for (int i = 0; i < 2; ++i) {
    vlx_error e = untouched();
    EXPECT_EQ(backend_->mzl_reserve_status(module_, &e), 0u);
    EXPECT_EQ(e.code, 3u);
    e = untouched();
    EXPECT_EQ(backend_->mzl_reserve_space_pct(module_, &e), 0.0f);
    EXPECT_EQ(e.code, 3u);
  }
  // Four getter calls over two rounds, but a single fetch.
  EXPECT_EQ(fake_vlx_calls(entry, 0), 1u);
  fresh(module_);
  record_at(entry, 12, {{4, as(3.5f)}, {8, as(int32_t{2})}});
  vlx_error e = untouched();
  EXPECT_EQ(backend_->mzl_reserve_space_pct(module_, &e), 3.5f);
  EXPECT_EQ(backend_->mzl_reserve_status(module_, &e), 1u);  // NBM_RESERVE_WARNING
  EXPECT_EQ(e.code, 0u);
  // The clearing allowed exactly one new fetch, which serves both getters.
  EXPECT_EQ(fake_vlx_calls(entry, 0), 2u);
}

TEST_F(Worked, ObjectKindAnswers) {
  make(4);
  // One character followed by the zero bytes of the record makes the text "u", which the VSU
  // reports as its persistent id while the module uses its serial number.
  record_at(SDK_ENTRY(vlx_quillon_get_dynamic_format_info), 72, {{28, as('u')}});
  vlx_error e = untouched();
  // Names and paths: the control device for a module, the block device
  // for its VSU.
  EXPECT_STREQ(backend_->mzl_device_name(module_, &e), "fct0");
  EXPECT_STREQ(backend_->mzl_device_name(vsu_, &e), "fct0-blk");
  EXPECT_STREQ(backend_->mzl_device_path(module_, &e), "/dev/fct0");
  EXPECT_STREQ(backend_->mzl_device_path(vsu_, &e), "/dev/fct0-blk");
  // Serial numbers and persistent ids.
  EXPECT_STREQ(backend_->mzl_serial_number(module_, &e), "770011");
  EXPECT_STREQ(backend_->mzl_persistent_uid(module_, &e), "770011");
  EXPECT_STREQ(backend_->mzl_persistent_uid(vsu_, &e), "u");
  EXPECT_EQ(e.code, 0u);
  // An adapter has no device name of its own, so it is refused as a wrong class, whereas the part
  // number below is a right class but not served.
  EXPECT_EQ(backend_->mzl_device_name(adapter_, &e), nullptr);
  EXPECT_EQ(e.code, 1u);
  e = untouched();
  EXPECT_EQ(backend_->mzl_part_number_ea(module_, &e), nullptr);
  EXPECT_EQ(e.code, 18u);
  e = untouched();
  EXPECT_EQ(backend_->mzl_has_upgrade_in_progress(module_, &e), 0);
  EXPECT_EQ(e.code, 18u);
  EXPECT_EQ(backend_->mzl_hardware_generation(module_, &e), 1u);
  EXPECT_EQ(e.code, 0u);
  // A VSU is online while its module is attached; it cannot be changed.
  EXPECT_EQ(backend_->mzl_vsu_state(vsu_, &e), 1u);  // VSU_STATE_ONLINE
  // A VSU handle passes the class check and gets 18 because the action is not offered. The deletes
  // further down fail earlier, on the handle: both a module and null return 1.
  EXPECT_EQ(backend_->mzl_set_vsu_state(vsu_, 0, &e), 18u);
  EXPECT_EQ(backend_->mzl_vsu_erase(vsu_, &e), 18u);
  EXPECT_EQ(backend_->mzl_vsu_delete(module_, &e), 1u);
  EXPECT_EQ(backend_->mzl_vsu_delete(nullptr, &e), 1u);
}

TEST_F(Worked, TrimSettingAnswersTheSdkAndKeepsTheOldValueUntilCleared) {
  make(4);
  const int get = SDK_ENTRY(vlx_get_trim_status);
  const int set = SDK_ENTRY(vlx_set_trim_enabled);
  std::vector<unsigned char> off(12, 0), on(12, 0);
  // The first byte is the record version and byte 4 the enabled flag, in the records here as well
  // as in the request checked below.
  off[0] = on[0] = 7;
  on[4] = 1;
  fake_vlx_set_record(FAKE_VLX_HOST, get, off.data(), 12, 0);
  // This read puts the "off" record into the cache, which the check after the setting relies on.
  EXPECT_EQ(backend_->mzl_trim_enabled(host_, nullptr), 0);
  fake_vlx_set_record(FAKE_VLX_HOST, get, on.data(), 12, 0);
  vlx_error e = untouched();
  EXPECT_EQ(backend_->mzl_set_trim_enabled(host_, 1, &e), 0u);
  EXPECT_EQ(e.code, 0u);
  unsigned char request[8] = {};
  // The request has 8 bytes: the version word, then the flag.
  ASSERT_EQ(fake_vlx_last_request(set, request, sizeof request), 8u);
  EXPECT_EQ(request[0], 7);
  EXPECT_EQ(request[4], 1);
  // The SDK already reports "on", but setting the value does not refresh the cached record; the
  // new value appears after the clearing.
  EXPECT_EQ(backend_->mzl_trim_enabled(host_, nullptr), 0);
  fresh(host_);
  EXPECT_EQ(backend_->mzl_trim_enabled(host_, nullptr), 1);
  // A refusal reaches the caller (status 3: "Permission denied.").
  fake_vlx_set_status(set, 3);
  EXPECT_EQ(backend_->mzl_set_trim_enabled(host_, 0, &e), 3u);
  EXPECT_EQ(e.code, 3u);
  // The SDK would still answer 3, so getting 1 shows that the handle's class is checked first.
  EXPECT_EQ(backend_->mzl_set_trim_enabled(module_, 0, &e), 1u);
}

}  // namespace
