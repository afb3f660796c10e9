// The device and OS-storage products' answers to the framework's registries:
// record factories, refresh intervals read from the INI settings, and
// operation types.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "vlx_mgmt/common/generated/mgmt_attributes.h"
#include "vlx_mgmt/common/managed_object/ini_parser.h"
#include "vlx_mgmt/common/tests/ini_test_support.h"
#include "vlx_mgmt/common/managed_object/mobj_registries.h"
#include "vlx_mgmt/command/generated/command.h"
#include "vlx_mgmt/host/generated/host.h"
#include "vlx_mgmt_mzl/generated/mzl_attributes.h"
#include "vlx_mgmt_mzl/generated/mzl_os_attributes.h"
#include "vlx_mgmt_mzl/product_hooks.h"
#include "vlx_mgmt_mzl/host_download_firmware/generated/host_download_firmware.h"
#include "vlx_mgmt_mzl/nbm/generated/nbm.h"
#include "vlx_mgmt_mzl/nbm_attach/generated/nbm_attach.h"
#include "vlx_mgmt_mzl/nbm_detach/generated/nbm_detach.h"
#include "vlx_mgmt_mzl/nbm_format/generated/nbm_format.h"
#include "vlx_mgmt_mzl/nbm_update/generated/nbm_update.h"
#include "vlx_mgmt_mzl/pool/generated/pool.h"
#include "vlx_mgmt_mzl/pool_volume/generated/pool_volume.h"
#include "vlx_mgmt_mzl/vsu/generated/vsu.h"

namespace {

using vlx::managed_object_type;
using vlx::sdk_product_type;
using mt = managed_object_type;
namespace oa = vlx::object_attributes;
namespace reg = vlx::mobj_type_registry;

mt::enumeration type(int v) { return static_cast<mt::enumeration>(v); }

using ini_test::ini_settings;
using ini_test::recording_parser;

TEST(VlxMzlRecordFactory, EmptyRecordsOfTheDeviceTypes) {
  const struct {
    int type;
    const vlx::attribute_type* sample;  // an attribute the record holds
  } served[] = {{1, &oa::host_parent_cluster},
                {2, &oa::nbm_serial_number},
                {13, &oa::vsu_device_path},
                {17, &oa::nbm_attach_batch_uuid},
                {18, &oa::nbm_detach_phase},
                {19, &oa::nbm_format_source},
                {20, &oa::nbm_update_part_number},
                {52, &oa::host_download_firmware_firmware_file_host}};
  for (const auto& s : served) {
    SCOPED_TRACE(s.type);
    auto a = vlx::new_mzl_bucket(type(s.type));
    auto b = vlx::new_mzl_bucket(type(s.type));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->get_type(), s.type);
    EXPECT_EQ(a->get_all_set_attrs()->count(), 0);
    EXPECT_FALSE(a->has_val(s.sample->key));
    a->set_string_val(s.sample->key, boost::make_shared<const std::string>("x"));
    EXPECT_TRUE(a->has_val(s.sample->key)) << "the record holds its type's attributes";
    EXPECT_FALSE(b->has_val(s.sample->key));
  }
  EXPECT_TRUE(boost::dynamic_pointer_cast<vlx::nbm_priv>(vlx::new_mzl_bucket(mt::NBM)));
  EXPECT_TRUE(boost::dynamic_pointer_cast<vlx::vsu_priv>(vlx::new_mzl_bucket(mt::VSU)));
  EXPECT_TRUE(boost::dynamic_pointer_cast<vlx::host_priv>(vlx::new_mzl_bucket(mt::HOST)));
  EXPECT_TRUE(boost::dynamic_pointer_cast<vlx::nbm_update_priv>(vlx::new_mzl_bucket(mt::NBM_UPDATE)));
  EXPECT_TRUE(boost::dynamic_pointer_cast<vlx::nbm_attach_priv>(vlx::new_mzl_bucket(mt::NBM_ATTACH)));
  EXPECT_TRUE(boost::dynamic_pointer_cast<vlx::nbm_detach_priv>(vlx::new_mzl_bucket(mt::NBM_DETACH)));
  EXPECT_TRUE(boost::dynamic_pointer_cast<vlx::nbm_format_priv>(vlx::new_mzl_bucket(mt::NBM_FORMAT)));
  EXPECT_TRUE(boost::dynamic_pointer_cast<vlx::host_download_firmware_priv>(
      vlx::new_mzl_bucket(mt::HOST_DOWNLOAD_FIRMWARE)));
  for (int t : {0, 6, 24, 27, 30, 53}) EXPECT_FALSE(vlx::new_mzl_bucket(type(t))) << t;
}

TEST(VlxMzlRecordFactory, OsStorageServesPoolsAndPoolVolumesOnly) {
  auto pool = vlx::new_mzl_os_bucket(mt::POOL);
  ASSERT_TRUE(boost::dynamic_pointer_cast<vlx::pool_priv>(pool));
  EXPECT_EQ(pool->get_type(), mt::POOL);
  EXPECT_EQ(pool->get_all_set_attrs()->count(), 0);
  EXPECT_NE(vlx::new_mzl_os_bucket(mt::POOL).get(), pool.get());
  pool->set_uint8_val(oa::pool_is_available.key, 1);
  EXPECT_TRUE(pool->has_val(oa::pool_is_available.key));
  auto volume = vlx::new_mzl_os_bucket(mt::POOL_VOLUME);
  ASSERT_TRUE(boost::dynamic_pointer_cast<vlx::pool_volume_priv>(volume));
  EXPECT_EQ(volume->get_type(), mt::POOL_VOLUME);
  volume->set_uint32_val(oa::pool_volume_block_size.key, 4096);
  EXPECT_EQ(volume->get_uint32_val(oa::pool_volume_block_size.key), 4096u);
  for (int t : {1, 2, 24, 25, 26, 29, 32}) EXPECT_FALSE(vlx::new_mzl_os_bucket(type(t))) << t;
}

TEST(VlxMzlRecordFactory, RecordsOfOtherClassesDoNotMix) {
  // A public record given to a private merge brings only its public part,
  // and the private attributes are read from nothing else.
  vlx::nbm_priv device_nbm;
  auto public_nbm = boost::make_shared<vlx::nbm>();
  public_nbm->set_string_val(oa::nbm_uuid.key, boost::make_shared<const std::string>("u"));
  device_nbm.merge_from(public_nbm);
  EXPECT_TRUE(device_nbm.has_val(oa::nbm_uuid.key));
  vlx::attribute_bitset changed, removed;
  device_nbm.compare(*public_nbm, changed, removed);
  EXPECT_FALSE(changed.any() || removed.any());
  EXPECT_TRUE(device_nbm == *public_nbm);
  // Two device records of one type merge: the first record wins.
  vlx::nbm_priv first;
  first.set_string_val(oa::nbm_serial_number.key, boost::make_shared<const std::string>("A"));
  auto second = boost::make_shared<vlx::nbm_priv>();
  second->set_string_val(oa::nbm_serial_number.key, boost::make_shared<const std::string>("B"));
  second->set_string_val(oa::nbm_uuid.key, boost::make_shared<const std::string>("u"));
  first.merge_from(second);
  EXPECT_EQ(*first.get_string_val(oa::nbm_serial_number.key), "A");
  EXPECT_EQ(*first.get_string_val(oa::nbm_uuid.key), "u");
}

vlx::mobj_bucket_ptr no_record(mt::enumeration) { return {}; }

TEST(VlxMzlRecordFactory, TheDeviceProductAnswersFirst) {
  int mgmt_asked = 0;
  vlx::register_new_bucket_provider(sdk_product_type::MGMT, [&](mt::enumeration t) {
    ++mgmt_asked;
    return vlx::new_mgmt_bucket(t);
  });
  vlx::register_new_bucket_provider(sdk_product_type::MZL, &vlx::new_mzl_bucket);
  vlx::register_new_bucket_provider(sdk_product_type::MZL_OS, &vlx::new_mzl_os_bucket);
  auto host = vlx::new_bucket(mt::HOST);
  ASSERT_TRUE(boost::dynamic_pointer_cast<vlx::host_priv>(host));
  EXPECT_EQ(mgmt_asked, 0) << "the management product was asked for a HOST record";
  EXPECT_TRUE(boost::dynamic_pointer_cast<vlx::command_priv>(vlx::new_bucket(mt::COMMAND)));
  EXPECT_EQ(mgmt_asked, 1);
  EXPECT_TRUE(boost::dynamic_pointer_cast<vlx::pool_priv>(vlx::new_bucket(mt::POOL)));
  EXPECT_FALSE(vlx::new_bucket(mt::DISK));
  for (auto p : {sdk_product_type::MGMT, sdk_product_type::MZL, sdk_product_type::MZL_OS}) {
    vlx::register_new_bucket_provider(p, &no_record);
  }
}

TEST(VlxMzlIntervals, DeviceTypesReadTheirSettings) {
  const vlx::ini_parser_ptr empty(new vlx::ini_parser_impl({}));
  for (auto t : {mt::NBM, mt::ADAPTER, mt::VSU}) {
    EXPECT_EQ(mt::get_mzl_update_interval(t, empty), 15u) << t;
  }
  ini_settings set("[mzl]\nnbm = 30\nadapter = 0\nvsu = fast\n");
  EXPECT_EQ(mt::get_mzl_update_interval(mt::NBM, set.parser()), 30u);
  EXPECT_EQ(mt::get_mzl_update_interval(mt::ADAPTER, set.parser()), 0u);
  EXPECT_EQ(mt::get_mzl_update_interval(mt::VSU, set.parser()), 0u) << "a word reads 0";
  ini_settings negative("[mzl]\nnbm = -5\n");
  EXPECT_EQ(mt::get_mzl_update_interval(mt::NBM, negative.parser()), 15u)
      << "a negative interval counts as absent";

  auto recording = boost::make_shared<recording_parser>();
  for (int t : {0, 1, 17, 20, 24, 30, 52}) {
    EXPECT_EQ(mt::get_mzl_update_interval(type(t), recording), 0u) << t;
  }
  EXPECT_TRUE(recording->asked.empty());
  mt::get_mzl_update_interval(mt::VSU, recording);
  EXPECT_EQ(recording->asked, std::vector<std::string>{"mzl:vsu"});
}

TEST(VlxMzlIntervals, OsStorageTypesReadTheirSettings) {
  auto recording = boost::make_shared<recording_parser>();
  const std::map<int, std::string> keys = {
      {24, "mzl_os:disk"}, {25, "mzl_os:extent"}, {26, "mzl_os:raid"},
      {27, "mzl_os:pool"}, {28, "mzl_os:pool_volume"}, {29, "mzl_os:file_system"},
      {32, "mzl_os:cluster"}};
  for (const auto& [t, key] : keys) {
    recording->asked.clear();
    EXPECT_EQ(mt::get_mzl_os_update_interval(type(t), recording), 3600u) << key;
    EXPECT_EQ(recording->asked, std::vector<std::string>{key});
  }
  recording->asked.clear();
  for (int t : {0, 1, 2, 30, 31}) {
    EXPECT_EQ(mt::get_mzl_os_update_interval(type(t), recording), 0u) << t;
  }
  EXPECT_TRUE(recording->asked.empty());

  ini_settings set("[mzl_os]\ndisk = 600\npool = many\nraid = -1\ncluster = 0\n");
  EXPECT_EQ(mt::get_mzl_os_update_interval(mt::DISK, set.parser()), 600u);
  EXPECT_EQ(mt::get_mzl_os_update_interval(mt::POOL, set.parser()), 0u);
  EXPECT_EQ(mt::get_mzl_os_update_interval(mt::RAID, set.parser()), 3600u);
  EXPECT_EQ(mt::get_mzl_os_update_interval(mt::CLUSTER, set.parser()), 0u);
  EXPECT_EQ(mt::get_mzl_os_update_interval(mt::EXTENT, set.parser()), 3600u);
}

TEST(VlxMzlIntervals, AConfiguredZeroLeavesTheAnswerToLaterProducts) {
  reg::register_mgr_update_interval_provider(sdk_product_type::MZL, &mt::get_mzl_update_interval);
  reg::register_mgr_update_interval_provider(
      sdk_product_type::MZL_OS, [](mt::enumeration t, vlx::ini_parser_ptr) -> uint32_t {
        return t == mt::ADAPTER ? 77 : 0;
      });
  ini_settings set("[mzl]\nadapter = 0\n");
  EXPECT_EQ(reg::get_mobj_update_interval(mt::ADAPTER, set.parser()), 77u);
  EXPECT_EQ(reg::get_mobj_update_interval(mt::NBM, set.parser()), 15u);
  reg::register_mgr_update_interval_provider(sdk_product_type::MZL_OS,
                                             &mt::get_mzl_os_update_interval);
  EXPECT_EQ(reg::get_mobj_update_interval(mt::ADAPTER, set.parser()), 0u);
  EXPECT_EQ(reg::get_mobj_update_interval(mt::DISK, set.parser()), 3600u);
}

TEST(VlxMzlOperationTypes, DeviceTypesAddedAndOsStorageAddsNone) {
  reg::register_operation_types_provider(sdk_product_type::MZL, &mt::mzl_operation_types);
  auto set = reg::operation_types();
  ASSERT_TRUE(set);
  const std::set<mt::enumeration> device = {mt::NBM_ATTACH, mt::NBM_DETACH, mt::NBM_FORMAT,
                                            mt::NBM_UPDATE, mt::HOST_DOWNLOAD_FIRMWARE};
  EXPECT_EQ(*set, device);
  reg::register_operation_types_provider(sdk_product_type::MZL_OS, &mt::mzl_os_operation_types);
  EXPECT_EQ(*reg::operation_types(), device);
  mt::mzl_operation_types(set);
  EXPECT_EQ(*set, device) << "adding again changes nothing";

  auto other = boost::make_shared<std::set<mt::enumeration>>(
      std::set<mt::enumeration>{mt::BUG_REPORT, mt::NBM_FORMAT});
  mt::mzl_os_operation_types(other);
  EXPECT_EQ(*other, (std::set<mt::enumeration>{mt::BUG_REPORT, mt::NBM_FORMAT}));
  mt::mzl_operation_types(other);
  EXPECT_EQ(other->size(), 6u) << "nothing is removed";
}

}  // namespace
