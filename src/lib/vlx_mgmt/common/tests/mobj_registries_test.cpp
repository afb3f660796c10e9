// Interval providers, record factories and the INI settings they read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "ini_test_support.h"
#include "mobj_test_support.h"
#include "vlx_mgmt/common/managed_object/mobj_registries.h"

namespace {

using vlx::managed_object_type;
using vlx::sdk_product_type;
namespace reg = vlx::mobj_type_registry;

using ini_test::ini_file;
using ini_test::recording_parser;

TEST(ini_parser_impl, without_a_path_or_file_answers_defaults) {
  for (auto path : {boost::shared_ptr<const std::string>(),
                    mobj_test::str("/nonexistent/dir/smis-intervals.ini")}) {
    vlx::ini_parser_impl p(path);
    EXPECT_EQ(p.getnsec(), 0);
    EXPECT_EQ(p.getsecname(0), "");
    EXPECT_EQ(p.getint("mzl:nbm", 15), 15);
    EXPECT_EQ(p.getstring("mzl:name", "dflt"), "dflt");
    EXPECT_DOUBLE_EQ(p.getdouble("mzl:ratio", 0.5), 0.5);
    EXPECT_EQ(p.getboolean("mzl:on", 1), 1);
    EXPECT_EQ(p.find_entry("mzl"), 0);
  }
}

TEST(ini_parser_impl, reads_sections_keys_and_types_from_a_file) {
  ini_file f(
      "[mgmt]\nagent_push_info = 45\nname = host one\n"
      "[MZL]\nNBM = 20\nratio = 2.5\nflag = yes\n");
  vlx::ini_parser_impl p(f.path());
  EXPECT_EQ(p.getnsec(), 2);
  EXPECT_EQ(p.getsecname(0), "mgmt");
  EXPECT_EQ(p.getsecname(1), "mzl");  // the library lowers names
  EXPECT_EQ(p.getsecname(7), "");
  EXPECT_EQ(p.getint("mgmt:agent_push_info", 30), 45);
  EXPECT_EQ(p.getint("mzl:nbm", 15), 20);
  EXPECT_EQ(p.getstring("mgmt:name", ""), "host one");
  EXPECT_DOUBLE_EQ(p.getdouble("mzl:ratio", 0.0), 2.5);
  EXPECT_EQ(p.getboolean("mzl:flag", 0), 1);
  EXPECT_NE(p.find_entry("mgmt:name"), 0);
  p.unset("mgmt:name");
  EXPECT_EQ(p.find_entry("mgmt:name"), 0);
  EXPECT_EQ(p.getstring("mgmt:name", "gone"), "gone");

  char buf[4096] = {};
  std::FILE* out = fmemopen(buf, sizeof buf - 1, "w");
  ASSERT_NE(out, nullptr);
  p.dump_ini(out);
  std::fclose(out);
  EXPECT_NE(std::string(buf).find("[mgmt]"), std::string::npos);
  EXPECT_NE(std::string(buf).find("agent_push_info"), std::string::npos);
}

TEST(ini_parser_impl, a_key_that_names_a_section_answers_every_default) {
  // The dictionary keeps a section as an entry without a value; a setting
  // asked for by that name is not set, whatever getter asks.
  ini_file f("[mgmt:agent_push_info]\n[host]\nhost_dynamic_data = 9\n[host:host_dynamic_data]\n");
  vlx::ini_parser_ptr p(new vlx::ini_parser_impl(f.path()));
  for (const char* key : {"mgmt:agent_push_info", "host:host_dynamic_data", "host"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(p->getint(key, 30), 30);
    EXPECT_DOUBLE_EQ(p->getdouble(key, 0.5), 0.5);
    EXPECT_EQ(p->getboolean(key, -1), -1);
    EXPECT_EQ(p->getstring(key, "dflt"), "dflt");
  }
  EXPECT_EQ(reg::get_mgmt_update_interval(managed_object_type::AGENT_PUSH_INFO, p), 30u);
}

TEST(ini_parser_impl, setstring_is_refused) {
  vlx::ini_parser_impl p({});
  try {
    p.setstring("mgmt:agent_push_info", "5");
    FAIL() << "setstring stored a value";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "setstring not implemented");
  }
  EXPECT_EQ(p.find_entry("mgmt:agent_push_info"), 0);
}

struct push_case {
  const char* line;  // empty: no such key
  std::uint32_t expected;
};

class mgmt_update_interval : public ::testing::TestWithParam<push_case> {};

TEST_P(mgmt_update_interval, agent_push_info_reads_its_setting) {
  const push_case& c = GetParam();
  ini_file f(std::string("[mgmt]\n") + c.line + "\n");
  vlx::ini_parser_ptr p(new vlx::ini_parser_impl(f.path()));
  EXPECT_EQ(reg::get_mgmt_update_interval(managed_object_type::AGENT_PUSH_INFO, p), c.expected)
      << "line: " << c.line;
}

INSTANTIATE_TEST_SUITE_P(values, mgmt_update_interval,
                         ::testing::Values(push_case{"agent_push_info = 45", 45},
                                           push_case{"agent_push_info = 0", 0},
                                           // negative would read as "never" once unsigned
                                           push_case{"agent_push_info = -5", 30},
                                           push_case{"agent_push_info = abc", 0},
                                           push_case{"other = 5", 30},
                                           push_case{"", 30}));

TEST(mgmt_update_interval, other_types_are_answered_without_asking_the_settings) {
  auto p = boost::make_shared<recording_parser>();
  for (auto t : {managed_object_type::HOST, managed_object_type::COMMAND,
                 managed_object_type::NBM, managed_object_type::BUG_REPORT}) {
    EXPECT_EQ(reg::get_mgmt_update_interval(t, p), 0u);
  }
  EXPECT_TRUE(p->asked.empty());
  EXPECT_EQ(reg::get_mgmt_update_interval(managed_object_type::AGENT_PUSH_INFO, p), 30u);
  EXPECT_EQ(p->asked, std::vector<std::string>{"mgmt:agent_push_info"});
}

// Interval providers of three products, as the products register them.
std::uint32_t mzl_intervals(managed_object_type::enumeration t, vlx::ini_parser_ptr) {
  return t == managed_object_type::NBM || t == managed_object_type::ADAPTER ? 15 : 0;
}
std::uint32_t os_intervals(managed_object_type::enumeration t, vlx::ini_parser_ptr) {
  return t == managed_object_type::DISK || t == managed_object_type::NBM ? 3600 : 0;
}
std::uint32_t zero_intervals(managed_object_type::enumeration, vlx::ini_parser_ptr) { return 0; }

class interval_registry : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::register_mgr_update_interval_provider(sdk_product_type::MZL_OS, &os_intervals);
    reg::register_mgr_update_interval_provider(sdk_product_type::MGMT,
                                               &reg::get_mgmt_update_interval);
    reg::register_mgr_update_interval_provider(sdk_product_type::MZL, &mzl_intervals);
  }
  vlx::ini_parser_ptr empty_{new vlx::ini_parser_impl({})};
};

TEST_F(interval_registry, first_non_zero_answer_in_product_order) {
  // NBM is answered by the device (1) and the OS-storage (32) product.
  EXPECT_EQ(reg::get_mobj_update_interval(managed_object_type::NBM, empty_), 15u);
  EXPECT_EQ(reg::get_mobj_update_interval(managed_object_type::DISK, empty_), 3600u);
  EXPECT_EQ(reg::get_mobj_update_interval(managed_object_type::AGENT_PUSH_INFO, empty_), 30u);
  EXPECT_EQ(reg::get_mobj_update_interval(managed_object_type::COMMAND, empty_), 0u);
  EXPECT_EQ(reg::get_mobj_update_interval(static_cast<managed_object_type::enumeration>(7), empty_),
            0u);
}

TEST_F(interval_registry, a_second_registration_replaces_the_first) {
  reg::register_mgr_update_interval_provider(sdk_product_type::MZL, &zero_intervals);
  EXPECT_EQ(reg::get_mobj_update_interval(managed_object_type::NBM, empty_), 3600u);
  EXPECT_EQ(reg::get_mobj_update_interval(managed_object_type::ADAPTER, empty_), 0u);
}

TEST_F(interval_registry, an_empty_provider_throws_when_its_turn_comes) {
  reg::register_mgr_update_interval_provider(sdk_product_type::HLV, {});
  // MZL answers first: HLV is never reached.
  EXPECT_EQ(reg::get_mobj_update_interval(managed_object_type::NBM, empty_), 15u);
  EXPECT_THROW(reg::get_mobj_update_interval(managed_object_type::DISK, empty_),
               boost::bad_function_call);
  reg::register_mgr_update_interval_provider(sdk_product_type::HLV, &zero_intervals);
}

vlx::mobj_bucket_ptr mzl_records(managed_object_type::enumeration t) {
  if (t == managed_object_type::NBM || t == managed_object_type::HOST)
    return boost::make_shared<mobj_test::test_bucket>(t, mobj_test::values_t{{1, 1}});
  return {};
}
vlx::mobj_bucket_ptr mgmt_records(managed_object_type::enumeration t) {
  if (t == managed_object_type::HOST || t == managed_object_type::COMMAND)
    return boost::make_shared<mobj_test::test_bucket>(t, mobj_test::values_t{{1, 16}});
  return {};
}
vlx::mobj_bucket_ptr no_records(managed_object_type::enumeration) { return {}; }

TEST(record_factories, lower_product_wins_and_replacement_counts) {
  vlx::register_new_bucket_provider(sdk_product_type::MGMT, &mgmt_records);
  vlx::register_new_bucket_provider(sdk_product_type::MZL, &mzl_records);

  auto host = vlx::new_bucket(managed_object_type::HOST);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->get_uint64_val(1), 1u) << "the device product comes first";
  auto cmd = vlx::new_bucket(managed_object_type::COMMAND);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->get_type(), managed_object_type::COMMAND);
  EXPECT_FALSE(vlx::new_bucket(managed_object_type::DISK));
  EXPECT_FALSE(vlx::new_bucket(static_cast<managed_object_type::enumeration>(7)));

  vlx::register_new_bucket_provider(sdk_product_type::MZL, &no_records);
  host = vlx::new_bucket(managed_object_type::HOST);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->get_uint64_val(1), 16u);
  EXPECT_FALSE(vlx::new_bucket(managed_object_type::NBM));
}

}  // namespace
