// What the OS-storage library's tests share: a fixture that leaves the
// library stopped and the hypervisor's platform in place around every case,
// starts it with or without the access code, and scripts objects on a
// world that finds them.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/vlx_error.h"
#include "vlx_mgmt_mzl/os_storage/mzl_os.h"
#include "vlx_mgmt_mzl/os_storage/object_handles.h"
#include "vlx_mgmt_mzl/os_storage/testing/scripted_platform.h"

namespace mzl_os_test {

using mzl_os::testing::object_script;
using mzl_os::testing::scripted_world;

inline void* access_code() {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(mzl_os::private_access_code()));
}
// Any other value.
inline void* wrong_access() {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(mzl_os::private_access_code() ^ 0x5au));
}

inline vlx_error dirty_record() {
  vlx_error e;
  memset(&e, 0, sizeof e);
  e.code = 777;
  e.domain = 9;
  strcpy(e.message, "left by the caller");
  return e;
}

inline bool same_record(const vlx_error& a, const vlx_error& b) {
  return a.code == b.code && a.domain == b.domain && strcmp(a.message, b.message) == 0;
}

class os_storage : public ::testing::Test {
 protected:
  void SetUp() override {
    mzl_base_init_error_strings();
    mzl_os_fini();
  }
  void TearDown() override {
    mzl_os_fini();
    world_.reset();
  }

  void start(void* access = access_code()) {
    vlx_error e{};
    ASSERT_EQ(mzl_os_init(access, &e), 0u) << e.message;
  }

  // A world that finds scripted objects, made on first use.
  scripted_world& world() {
    if (!world_) world_ = std::make_unique<scripted_world>();
    return *world_;
  }

  // A disk whose every item is available, its texts named after the path.
  object_script& full_disk(const std::string& path, const std::string& uid = {}) {
    object_script& d = world().add(mzl_os::KIND_DISK, path);
    d.item(0).number = 1;
    d.item(1).text = path + "-name";
    d.item(2).text = path;
    d.item(3).text = uid.empty() ? path + "-uid" : uid;
    d.item(4).text = path + "-sn";
    d.item(5).number = 8;
    d.item(6).number = 16;
    d.item(7).number = 512;
    d.item(8).number = 1000;
    d.item(9).number = 512000;
    d.item(10).paths = {path + "-by-id", path + "-by-path"};
    d.item(11).text = "direct-access";
    d.item(12).text = "sas";
    d.item(13).text = "vendor";
    d.item(14).text = "model";
    return d;
  }

  // A handle made by path (asserted).
  void* open(uint64_t kind, const std::string& path) {
    vlx_error e{};
    void* h = nullptr;
    vlx_error_code_t r = 18;
    switch (kind) {
      case mzl_os::KIND_DISK: r = mzl_os_disk_create_handle_by_path(&h, &e, path.c_str()); break;
      case mzl_os::KIND_EXTENT:
        r = mzl_os_extent_create_handle_by_path(&h, nullptr, &e, path.c_str());
        break;
      case mzl_os::KIND_POOL: r = mzl_os_pool_create_handle_by_path(&h, &e, path.c_str()); break;
      case mzl_os::KIND_POOL_VOLUME:
        r = mzl_os_pool_volume_create_handle_by_path(&h, &e, path.c_str());
        break;
      case mzl_os::KIND_RAID: r = mzl_os_raid_create_handle_by_path(&h, &e, path.c_str()); break;
      default: break;
    }
    EXPECT_EQ(r, 0u) << e.message;
    return h;
  }

  static void destroy(void* h) {
    vlx_error e{};
    EXPECT_EQ(mzl_os_destroy(&h, &e), 0u);
  }

  std::unique_ptr<scripted_world> world_;
};

}  // namespace mzl_os_test
