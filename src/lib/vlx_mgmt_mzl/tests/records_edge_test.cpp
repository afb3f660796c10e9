// The edge cases of the record classes, one table per kind.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_test_support.h"

namespace {

using namespace records_test;

// The lowest bit above the low 32. A value such as two32 + 5 shows the width of an attribute: one
// that keeps 64 bits returns it whole, one that keeps 32 returns 5. The cast must come before the
// shift, since shifting a 32-bit int by 32 is undefined.
const std::uint64_t two32 = std::uint64_t(1) << 32;

// The function takes no arguments, so each case builds its own records and nothing carries over
// from one case to the next.
struct edge_case {
  const char* what;
  std::function<void()> run;
};

// The trace lasts for one pass of the loop, so a failure inside a case is reported with that
// case's text. EXPECT failures do not stop the loop, and the later cases still run.
void run_all(const std::vector<edge_case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.run();
  }
}

// Gives the changed keys first and the removed keys second. Both arguments must have the same type
// R; for a private record against a public one, the caller names the public class as R so that
// both bind to it. Private keys are still expected in the result then, so compare has to work by
// the record's real class and not by the reference's.
template <class R>
std::pair<std::vector<int>, std::vector<int>> compare_of(const R& older, const R& newer) {
  vlx::attribute_bitset changed, removed;
  older.compare(newer, changed, removed);
  return {keys_of(changed), keys_of(removed)};
}
using sets = std::pair<std::vector<int>, std::vector<int>>;

TEST(NbmRecordEdges, Table) {
  run_all({
      {"102 is signed 32-bit through uint64 only",
       [] {
         vlx::nbm r;
         // The storage is a signed 32-bit number, yet the int32 setter and getter do not reach it;
         // only the uint64 pair does.
         r.set_int32_val(102, 7);
         EXPECT_FALSE(r.has_val(102));
         EXPECT_EQ(r.get_int32_val(102), 0);
         r.set_uint64_val(102, 7);
         EXPECT_EQ(r.get_current_command_progress(), 7);
         // The low 32 bits are all ones, which is -1 as a signed number. Reading through uint64
         // extends the sign, so all 64 bits come back set. The next value, two32 + 5, loses its
         // upper half and reads 5.
         r.set_uint64_val(102, ~std::uint64_t(0));
         EXPECT_EQ(r.get_current_command_progress(), -1);
         EXPECT_EQ(r.get_uint64_val(102), ~std::uint64_t(0));
         r.set_uint64_val(102, two32 + 5);
         EXPECT_EQ(r.get_uint64_val(102), 5u);
       }},
      {"563 keeps the low 32 bits",
       [] {
         vlx::nbm r;
         r.set_uint64_val(563, two32 + 2);
         EXPECT_EQ(r.get_uint64_val(563), 2u);
         EXPECT_EQ(r.get_nbm_state(), nbm_state_t(2));
         // The same input that 563 cuts to 2 comes back whole here, because this attribute is
         // stored in 64 bits.
         r.set_uint64_val(513, two32 + 2);
         EXPECT_EQ(r.get_uint64_val(513), two32 + 2) << "a bit set keeps 64 bits";
       }},
      {"146 shares the caller's string",
       [] {
         vlx::nbm r;
         const str p = text("alias");
         r.set_string_val(146, p);
         // Comparing the addresses shows that the record holds the caller's object; equal texts
         // alone would also pass for a copy.
         EXPECT_EQ(r.get_string_val(146).get(), p.get());
       }},
      {"72 is uint16 only; 1181 stays after clear",
       [] {
         vlx::nbm r;
         // A setter of a narrower family is not widened to fit: the uint8 call leaves the uint16
         // attribute absent.
         r.set_uint8_val(72, 5);
         EXPECT_FALSE(r.has_val(72));
         r.set_float_val(1181, 12.5f);
         // Clearing drops the presence mark and leaves the value, so 12.5 still reads back. Only
         // has_val and the set of present attributes tell that the attribute is gone.
         r.clear_val(1181);
         EXPECT_FALSE(r.has_val(1181));
         EXPECT_EQ(r.get_float_val(1181), 12.5f);
         EXPECT_FALSE(r.get_all_set_attrs()->has_attribute(std::uint16_t(1181)));
       }},
      {"keys of no nbm attribute",
       [] {
         vlx::nbm_priv r;
         // 0 and 65535 are the ends of the 16-bit key range. Each key is tried through every
         // family on a private record, so neither the private nor the public part may take it.
         for (int k : {0, 108, 109, 110, 566, 598, 599, 600, 2111, 65535}) {
           for (int f = 0; f < f_count; ++f) set_by(r, family(f), std::uint16_t(k), text("x"));
           EXPECT_FALSE(r.has_val(std::uint16_t(k))) << k;
         }
         EXPECT_EQ(r.get_all_set_attrs()->count(), 0);
       }},
      {"alias texts: case, prefix, empty text, empty pointer",
       [] {
         auto with = [](str s) {
           vlx::nbm r;
           // Setting marks the alias present even when s is an empty pointer; the cases below rely
           // on that.
           r.set_alias(s);
           return r;
         };
         const vlx::nbm none;
         // The braces hold commas that the macro would take for argument separators, so the
         // expected pair needs its own parentheses.
         EXPECT_EQ(compare_of(with(text("Abc")), with(text("abc"))), (sets{{146}, {}}));
         EXPECT_EQ(compare_of(with(text("abc")), with(text("abcd"))), (sets{{146}, {}}));
         // Presence decides and not the length of the text: an empty alias held by the older
         // record and absent from the newer one is reported as removed.
         EXPECT_EQ(compare_of(with(text("")), none), (sets{{}, {146}}));
         EXPECT_EQ(compare_of(with(text("")), with(text(""))), (sets{{}, {}}));
         EXPECT_EQ(compare_of(with(text("")), with(text("a"))), (sets{{146}, {}}));
         // A present empty pointer equals another and differs from every text.
         EXPECT_EQ(compare_of(with(str()), with(str())), (sets{{}, {}}));
         // An empty pointer and an empty text are two different values, although neither shows any
         // characters, so going from one to the other is a change.
         EXPECT_EQ(compare_of(with(str()), with(text(""))), (sets{{146}, {}}));
         EXPECT_EQ(compare_of(with(text("a")), with(str())), (sets{{146}, {}}));
         EXPECT_TRUE(with(str()) == with(str()));
         EXPECT_FALSE(with(str()) == with(text("")));
         vlx::nbm target;
         // The target has no alias, so it gains the source's one as it is: present, with an empty
         // pointer. A merge that skipped empty pointers would lose the presence mark.
         target.merge_from(boost::make_shared<vlx::nbm>(with(str())));
         EXPECT_TRUE(target.has_alias());
         EXPECT_FALSE(target.get_alias());
       }},
      {"+0 equals -0; a NaN that stays is no change",
       [] {
         vlx::nbm a, b;
         a.set_active_media_pct(0.0f);
         b.set_active_media_pct(-0.0f);
         EXPECT_EQ(compare_of(a, b), (sets{{}, {}}));
         // A NaN is not equal to itself under ==. The comparison must treat two NaNs as the same
         // value, or a reading that stays NaN would be reported as a change on every compare.
         a.set_active_media_pct(std::numeric_limits<float>::quiet_NaN());
         b.set_active_media_pct(std::numeric_limits<float>::quiet_NaN());
         EXPECT_EQ(compare_of(a, b), (sets{{}, {}}));
         EXPECT_EQ(compare_of(a, a), (sets{{}, {}}));
         EXPECT_TRUE(a == b);
       }},
      {"uuids differ: merge keeps its own, compare still reports 63",
       [] {
         vlx::nbm a;
         a.set_uuid(text("u1"));
         auto b = boost::make_shared<vlx::nbm>();
         b->set_uuid(text("u2"));
         // Merging fills in only what the target lacks. It already holds u1, so u2 is dropped, and
         // the compare below still finds the two uuids different.
         a.merge_from(b);
         EXPECT_EQ(*a.get_uuid(), "u1");
         EXPECT_EQ(compare_of(a, *b), (sets{{63}, {}}));
       }},
      {"alias, uuid and mobj_type set: exactly those keys",
       [] {
         vlx::nbm r;
         r.set_alias(text("a"));
         r.set_uuid(text("u"));
         // The calls set 146, 63 and 64 in that order; the expected list is in key order.
         r.set_mobj_type(mt::NBM);
         EXPECT_EQ(keys_of(*r.get_all_set_attrs()), (std::vector<int>{63, 64, 146}));
       }},
  });
}

TEST(NbmPrivRecordEdges, Table) {
  run_all({
      {"2010 is the private sni_capable",
       [] {
         vlx::nbm_priv r;
         r.set_uint8_val(2010, 1);
         EXPECT_TRUE(r.has_val(2010) && r.has_sni_capable());
         vlx::nbm p;
         // The same key and value that the private record accepts leave the public record
         // unchanged.
         p.set_uint8_val(2010, 1);
         EXPECT_FALSE(p.has_val(2010));
       }},
      {"298 public and 299 private, each in its own part",
       [] {
         vlx::nbm_priv r;
         // The private key is set before the public one, yet the list shows 298 before 299: the
         // keys of both parts are joined into one ascending set.
         r.set_uint64_val(299, 3);
         r.set_uint64_val(298, 4);
         EXPECT_TRUE(r.has_write_reg_lifespan_level() && r.has_write_reg_total_level());
         EXPECT_EQ(keys_of(*r.get_all_set_attrs()), (std::vector<int>{298, 299}));
         r.set_uint64_val(141, two32 + 5);
         EXPECT_EQ(r.get_uint64_val(141), 5u);
       }},
      {"297 signed 64-bit private, 207 public",
       [] {
         vlx::nbm_priv r;
         r.set_int64_val(297, -1);
         EXPECT_EQ(r.get_int64_val(297), -1);
         r.set_int64_val(207, 9);
         EXPECT_TRUE(r.has_performance_data_timestamp());
         // Naming the base class runs its own getter and passes by the private one. It gives 0
         // because the value -1 sits in the private part.
         EXPECT_EQ(r.nbm::get_int64_val(297), 0) << "not the public part's";
       }},
      {"92 under the wrong kind; 95 cleared still reads",
       [] {
         vlx::nbm_priv r;
         r.set_uint64_val(92, 2);
         // The uint32 setter is the wrong family for 92 and is ignored. The attribute stays
         // present from the uint64 call before it, so has_val is true while the uint32 getter
         // reads 0.
         r.set_uint32_val(92, 7);
         EXPECT_EQ(r.get_uint32_val(92), 0u);
         EXPECT_TRUE(r.has_val(92));
         r.set_uint32_val(95, 7);
         r.clear_val(95);
         EXPECT_FALSE(r.has_groomer_num_samples_a());
         EXPECT_EQ(r.get_uint32_val(95), 7u);
       }},
      {"clear_val of a public key on a private record",
       [] {
         vlx::nbm_priv r;
         r.set_uuid(text("u"));
         // The uuid lives in the public part, so the private record has to hand on a key that it
         // does not hold itself.
         r.clear_val(63);
         EXPECT_FALSE(r.has_val(63));
       }},
      {"private compare: 586 removed, equal texts nothing, 1992 changed",
       [] {
         vlx::nbm_priv a, b, c;
         // The two texts "m" are separate objects. They must compare as equal by content, which
         // leaves only the text that c alone holds, 1992, as a change from a to c.
         a.set_part_number_ma(text("m"));
         c.set_part_number_ma(text("m"));
         c.set_fw_family_node_ids(text("n"));
         EXPECT_EQ(compare_of<vlx::nbm>(a, b), (sets{{}, {586}}));
         EXPECT_EQ(compare_of<vlx::nbm>(a, c), (sets{{1992}, {}}));
         // Against a public record: it holds no private attribute.
         EXPECT_EQ(compare_of<vlx::nbm>(a, vlx::nbm()), (sets{{}, {586}}));
         EXPECT_FALSE(a == vlx::nbm());
         // Records of different classes are equal when they hold the same attributes. Here neither
         // holds any, whereas a above holds 586 and so differs from an empty public record.
         EXPECT_TRUE(b == vlx::nbm());
       }},
      {"merge: gains nand_mfr, keeps groomer_enabled, shares the text",
       [] {
         vlx::nbm_priv r;
         // A present 0 counts as held. The merge must go by presence and not by value, or the
         // source's 1 would replace it.
         r.set_groomer_enabled(0);
         auto o = boost::make_shared<vlx::nbm_priv>();
         o->set_nand_mfr(nbm_nand_mfr_t(3));
         o->set_groomer_enabled(1);
         o->set_fw_family_node_ids(text("ids"));
         o->set_uuid(text("u"));
         r.merge_from(o);
         EXPECT_EQ(r.get_nand_mfr(), nbm_nand_mfr_t(3));
         EXPECT_EQ(r.get_groomer_enabled(), 0);
         // The same address on both sides shows that merging passes on the string object without
         // copying its text. The uuid checked next belongs to the public part, which the same call
         // merges too.
         EXPECT_EQ(r.get_fw_family_node_ids().get(), o->get_fw_family_node_ids().get());
         EXPECT_TRUE(r.has_uuid());
       }},
  });
}

TEST(AdapterRecordEdges, Table) {
  run_all({
      {"38 is uint16", [] {
         vlx::adapter_priv r;
         r.set_uint16_val(38, 4);
         EXPECT_EQ(r.get_uint16_val(38), 4);
         // The value 4 would fit in either neighbouring family, yet both read 0: getters do not
         // convert between widths.
         EXPECT_EQ(r.get_uint8_val(38), 0);
         EXPECT_EQ(r.get_uint32_val(38), 0u);
       }},
      {"44 float and 772 uint32", [] {
         vlx::adapter r;
         r.set_uint32_val(772, 2000);
         EXPECT_EQ(r.get_uint32_val(772), 2000u);
         EXPECT_EQ(r.get_float_val(772), 0.0f);
         r.set_float_val(44, 1600.5f);
         // A write through the wrong family leaves the float and its presence as they were, and
         // the uint32 getter still reads 0.
         r.set_uint32_val(44, 3);
         EXPECT_EQ(r.get_float_val(44), 1600.5f);
         EXPECT_EQ(r.get_uint32_val(44), 0u);
       }},
      {"760 oem keeps the low 32 bits, unchecked", [] {
         vlx::adapter r;
         r.set_uint64_val(760, two32 + 3);
         EXPECT_EQ(r.get_uint64_val(760), 3u);
         // The number is stored as it comes, with no check that the enumeration has such a member,
         // so a reader of oem has to expect values outside the named ones.
         r.set_uint64_val(760, 99);
         EXPECT_EQ(r.get_oem(), vlx_oem_t(99));
       }},
      {"764 private only", [] {
         vlx::adapter p;
         p.set_string_val(764, text("ea"));
         EXPECT_FALSE(p.has_val(764));
         EXPECT_FALSE(p.get_string_val(764));
         vlx::adapter_priv r;
         const str s = text("ea");
         r.set_string_val(764, s);
         EXPECT_EQ(r.get_string_val(764).get(), s.get());
         r.set_string_val(41, text("sn"));
         EXPECT_TRUE(r.has_serial_number());
         // The cleared serial number, 41, drops out of the list below. Left are the two public
         // keys 35 and 42 and the private 764.
         r.clear_serial_number();
         r.set_uuid(text("u"));
         r.set_pcie_link_lanes(4);
         EXPECT_EQ(keys_of(*r.get_all_set_attrs()), (std::vector<int>{35, 42, 764}));
       }},
      {"compare: NaN kept, texts, removed oem, new part_number_ma", [] {
         vlx::adapter_priv a, b;
         a.set_bus_volts(std::numeric_limits<float>::quiet_NaN());
         b.set_bus_volts(std::numeric_limits<float>::quiet_NaN());
         a.set_board_name(text("x"));
         b.set_board_name(text("y"));
         a.set_oem(vlx_oem_t(1));
         b.set_part_number_ma(text("m"));
         // board_name differs and part_number_ma is new, which gives the two changed keys. oem is
         // held by the older record only and is removed. The voltage is NaN in both and appears in
         // neither list.
         EXPECT_EQ(compare_of<vlx::adapter>(a, b), (sets{{755, 766}, {760}}));
       }},
  });
}

TEST(VsuRecordEdges, Table) {
  vlx::vsu_priv r;
  // Neither part of the record holds 1028, so the set does nothing.
  r.set_uint64_val(1028, 5);
  EXPECT_FALSE(r.has_val(1028));
  EXPECT_EQ(r.get_uint64_val(1028), 0u);
  // 655 is a uint32 attribute: the uint64 call is ignored, and the same number through the uint32
  // setter arrives.
  r.set_uint64_val(655, 512);
  EXPECT_FALSE(r.has_val(655));
  r.set_uint32_val(655, 512);
  EXPECT_EQ(r.get_sector_size_bytes(), 512u);
  r.set_uint64_val(658, 1);
  EXPECT_EQ(r.get_vsu_state(), VSU_STATE_ONLINE);
  vlx::vsu a, b;
  // The two sizes share their low 32 bits, both 1, so the change shows only if all 64 bits are
  // compared.
  a.set_size_bytes(1);
  b.set_size_bytes(two32 + 1);
  EXPECT_EQ(compare_of(a, b), (sets{{656}, {}}));
  // The private record is the public one under its own type.
  EXPECT_EQ(compare_of<vlx::vsu>(vlx::vsu_priv(), b), compare_of(vlx::vsu(), b));
  vlx::vsu_priv u;
  u.set_uuid(text("u"));
  u.set_vsu_state(VSU_STATE_OFFLINE);
  EXPECT_EQ(keys_of(*u.get_all_set_attrs()), (std::vector<int>{657, 658}));
  // 657 is the uuid's key here, while an nbm uses 63. Keys for the same accessor differ from kind
  // to kind.
  u.clear_val(657);
  EXPECT_FALSE(u.has_uuid());
}

TEST(OperationRecordEdges, Table) {
  run_all({
      {"attach 734 status and 732 scan mode take the low 32 bits", [] {
         vlx::nbm_attach r;
         // The upper half is dropped and 3 is left, which is RUNNING.
         r.set_uint64_val(734, two32 + 3);
         EXPECT_EQ(r.get_status(), vlx::operation_status::RUNNING);
         // The low 32 bits of this value are all zero, so an attribute cut to 32 bits would read
         // 0.
         r.set_uint64_val(1062, std::uint64_t(1) << 40);
         EXPECT_EQ(r.get_uint64_val(1062), std::uint64_t(1) << 40);
         r.set_uint64_val(739, 4);
         EXPECT_EQ(r.get_type_value(), vlx::operation_type::enumeration(4));
         // 739 sets an attribute named type_value; the type of the record itself comes from its
         // class and does not follow it.
         EXPECT_EQ(r.get_type(), mt::NBM_ATTACH);
       }},
      {"attach 720 private, 330 a detach key", [] {
         vlx::nbm_attach p;
         p.set_uint8_val(720, 1);
         EXPECT_FALSE(p.has_val(720));
         vlx::nbm_attach_priv r;
         r.set_uint8_val(720, 1);
         // 330 belongs to the detach record. On an attach record it is an unknown key, so only 720
         // ends up present.
         r.set_uint8_val(330, 1);
         EXPECT_EQ(keys_of(*r.get_all_set_attrs()), (std::vector<int>{720}));
       }},
      {"detach 330 force and 343 status", [] {
         vlx::nbm_detach_priv r;
         r.set_uint8_val(330, 1);
         r.clear_val(330);
         EXPECT_FALSE(r.has_val(330));
         EXPECT_EQ(r.get_uint8_val(330), 1);
         r.set_uint64_val(343, two32 + 3);
         EXPECT_EQ(r.get_uint64_val(343), 3u);
       }},
      {"format 795 NaN in both is no change", [] {
         vlx::nbm_format a, b;
         a.set_float_val(795, std::numeric_limits<float>::quiet_NaN());
         b.set_float_val(795, std::numeric_limits<float>::quiet_NaN());
         EXPECT_EQ(compare_of(a, b), (sets{{}, {}}));
         EXPECT_TRUE(a == b);
         // The integer write does not reach the float attribute, so the NaN stays.
         a.set_uint32_val(795, 1);
         EXPECT_TRUE(std::isnan(a.get_float_val(795)));
       }},
      {"format 799 size mode and 803 private", [] {
         vlx::nbm_format_priv r;
         // The low 32 bits give 12, which is FORMAT_SIZE_SPARSE.
         r.set_uint64_val(799, two32 + 12);
         EXPECT_EQ(r.get_size_mode(), FORMAT_SIZE_SPARSE);
         r.set_uint64_val(803, 8);
         EXPECT_EQ(r.get_uint64_val(803), 8u);
         vlx::nbm_format p;
         p.set_uint64_val(803, 8);
         EXPECT_FALSE(p.has_val(803));
         EXPECT_EQ(p.get_uint64_val(803), 0u);
       }},
      {"update 364 result and 377/385 private", [] {
         vlx::nbm_update_priv r;
         r.set_uint64_val(364, two32 + 2);
         EXPECT_EQ(r.get_uint64_val(364), 2u);
         // This attribute keeps 64 bits; cut to 32 it would read 5. The value for 364 above is
         // cut, from two32 + 2 to 2.
         r.set_uint64_val(398, (std::uint64_t(1) << 40) + 5);
         EXPECT_EQ(r.get_uint64_val(398), (std::uint64_t(1) << 40) + 5);
         r.set_uint8_val(385, 1);
         r.set_uint32_val(377, 4096);
         EXPECT_TRUE(r.has_program_adaptpdi() && r.has_nor_address());
         vlx::nbm_update p;
         p.set_uint8_val(385, 1);
         p.set_uint32_val(377, 4096);
         EXPECT_FALSE(p.has_val(385) || p.has_val(377));
       }},
      {"download 1188 port uint32 and 1199 status", [] {
         vlx::host_download_firmware_priv r;
         r.set_uint64_val(1188, 8080);
         EXPECT_FALSE(r.has_val(1188));
         r.set_uint32_val(1188, 8080);
         EXPECT_EQ(r.get_firmware_file_port(), 8080u);
         r.set_uint64_val(1199, two32 + 4);
         EXPECT_EQ(r.get_uint64_val(1199), 4u);
         r.set_string_val(729, text("p"));
         EXPECT_FALSE(r.has_val(729));
         r.set_uint32_val(1189, 1);
         EXPECT_FALSE(r.has_val(1189)) << "is_latest is 8-bit";
       }},
      {"download compare, and equality with result_msg absent from both", [] {
         vlx::host_download_firmware_priv a, b;
         a.set_firmware_file_host(text("h"));
         a.set_firmware_file_port(1);
         b.set_firmware_file_path(text("/p"));
         b.set_firmware_file_port(2);
         // The port goes from 1 to 2 and the path is new, so both are changed; the host is held by
         // the older record only and is removed.
         EXPECT_EQ(compare_of<vlx::host_download_firmware>(a, b), (sets{{1187, 1188}, {1186}}));
         vlx::host_download_firmware c, d;
         c.set_phase(text("Initializing"));
         d.set_phase(text("Initializing"));
         EXPECT_TRUE(c == d) << "the same attributes held with equal values";
         // One attribute held on one side is enough to make the records unequal, and the answer
         // must be the same in both directions.
         d.set_result_msg(text("m"));
         EXPECT_FALSE(c == d);
         EXPECT_FALSE(d == c);
         auto e = boost::make_shared<vlx::host_download_firmware>(d);
         e->set_result_code(9);
         e->set_phase(text("Done"));
         // c already has a phase and keeps "Initializing" over the source's "Done". It has no
         // result code, so it gains 9.
         c.merge_from(e);
         EXPECT_EQ(*c.get_phase(), "Initializing");
         EXPECT_EQ(c.get_result_code(), 9u);
       }},
  });
}

TEST(OsStorageRecordEdges, Table) {
  run_all({
      {"pool compare: 1019 and 1219 changed, 1012 removed", [] {
         vlx::pool_priv older, newer;
         older.set_uuid(text("a"));
         older.set_is_available(1);
         newer.set_uuid(text("b"));
         newer.set_is_master(1);
         // The uuid differs and is_master is new, which makes two changed keys. is_available,
         // 1012, is held by the older pool only and is removed.
         EXPECT_EQ(compare_of<vlx::pool>(older, newer), (sets{{1019, 1219}, {1012}}));
         older.set_uint64_val(1013, two32 + 27);
         EXPECT_EQ(older.get_mobj_type(), mt::POOL);
       }},
      {"compound pool merge: first size wins, later profile name is gained", [] {
         vlx::pool_priv merged;
         auto first = boost::make_shared<vlx::pool_priv>();
         auto second = boost::make_shared<vlx::pool_priv>();
         first->set_uint64_val(1018, 10);
         second->set_uint64_val(1018, 20);
         const str name = text("profile");
         second->set_profile_name(name);
         // The order of the two merges decides: the first source fills in size 10, so the second
         // finds the size held and its 20 is dropped. Its profile name is still missing from the
         // target and is gained, as the same string object.
         merged.merge_from(first);
         merged.merge_from(second);
         EXPECT_EQ(merged.get_uint64_val(1018), 10u);
         EXPECT_EQ(merged.get_profile_name().get(), name.get());
         merged.set_uint8_val(1417, 1);
         merged.set_uint8_val(1012, 1);
         EXPECT_TRUE(merged.has_val(1417) && merged.has_is_available());
       }},
      {"pool volume 2101 uint32; 1392 keeps the byte; 989 passes on", [] {
         vlx::pool_volume_priv r;
         // This uint64 call is ignored and the uint32 call after it is the one that stores 512.
         // The uint64 getter reads 0 even so.
         r.set_uint64_val(2101, 512);
         r.set_uint32_val(2101, 512);
         EXPECT_EQ(r.get_uint64_val(2101), 0u);
         // The byte is kept as given and not reduced to 0 or 1.
         r.set_uint8_val(1392, 2);
         EXPECT_EQ(r.get_uint8_val(1392), 2);
         r.set_uint8_val(989, 1);
         EXPECT_TRUE(r.has_is_available());
         // 1012 is the pool's key for is_available; a pool volume uses 989 and does not know 1012.
         r.set_uint8_val(1012, 1);
         EXPECT_FALSE(r.has_val(1012));
       }},
      {"raid 334 far below; 1006 uint32 only", [] {
         vlx::raid_priv r;
         r.set_string_val(334, text("agent"));
         EXPECT_TRUE(r.has_val(334));
         r.clear_val(334);
         EXPECT_FALSE(r.has_parent_agent_uuid());
         r.set_uint64_val(1006, 512);
         EXPECT_EQ(r.get_uint64_val(1006), 0u);
         // Cut to the low 32 bits this is 3. The uint64 write to 1006 above is ignored, because
         // that attribute is a uint32.
         r.set_uint64_val(236, two32 + 3);
         EXPECT_EQ(r.get_raid_type(), raid_type_t(3));
       }},
      {"disk 961 is private; 970 appended is a change", [] {
         vlx::disk p;
         p.set_uint8_val(961, 1);
         EXPECT_FALSE(p.has_val(961));
         vlx::disk_priv q;
         q.set_uint8_val(961, 2);
         EXPECT_EQ(q.get_uint8_val(961), 2) << "the whole byte";
         vlx::disk a, b;
         a.set_uuid(text("d"));
         b.set_uuid(text("d1"));
         EXPECT_EQ(compare_of(a, b), (sets{{970}, {}}));
         // Comparing with an empty record reports the uuid as removed, where a differing uuid is
         // reported as changed.
         EXPECT_EQ(compare_of(a, vlx::disk()), (sets{{}, {970}}));
       }},
      {"extent 973 storage class and 1011 type", [] {
         vlx::extent_priv r;
         r.set_uint64_val(973, 9);
         EXPECT_EQ(r.get_uint64_val(973), 9u);
         // The low 32 bits are 26, the value of mt::RAID.
         r.set_uint64_val(1011, two32 + 26);
         EXPECT_EQ(r.get_allocated_from_obj_type(), mt::RAID);
         r.set_uint8_val(183, 1);
         EXPECT_TRUE(r.has_is_available());
       }},
      {"file system 1123 keeps 64 bits, 173 the low 32", [] {
         vlx::file_system_priv r;
         r.set_uint64_val(1123, two32 + 1);
         // Both inputs have a bit above the low 32. 1123 returns it, while 173 is cut to 8, which
         // is FSTYPE_EXT4.
         r.set_uint64_val(173, two32 + 8);
         EXPECT_EQ(r.get_uint64_val(1123), two32 + 1);
         EXPECT_EQ(r.get_file_system_type(), FSTYPE_EXT4);
       }},
      {"cluster and relations", [] {
         vlx::cluster_priv c;
         c.set_string_val(1031, text("n"));
         c.set_string_val(1032, text("ip"));
         c.set_uint8_val(1042, 1);
         c.set_uint64_val(1043, 32);
         c.set_string_val(1044, text("u"));
         EXPECT_EQ(keys_of(*c.get_all_set_attrs()), (std::vector<int>{1031, 1032, 1042, 1043, 1044}));
         EXPECT_EQ(c.get_uint8_val(1044), 0);
         vlx::nbm_raid_rel_priv rr;
         rr.set_string_val(814, text("r"));
         // 977 is not an attribute of this relation, so the list below holds 814 alone, and 814,
         // being a string, reads 0 through uint64.
         rr.set_string_val(977, text("x"));
         EXPECT_EQ(keys_of(*rr.get_all_set_attrs()), (std::vector<int>{814}));
         EXPECT_EQ(rr.get_uint64_val(814), 0u);
       }},
  });
}

}  // namespace
