// Shared helpers of the SDK back end's tests: a fixture that resets the
// stand-in SDK and makes a back end over it, and builders of SDK records.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>
#include <string>

#include "fake_libvlx_control.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/vlx_error.h"
#include "vlx_mgmt_mzl/sdk_backend/mzl_libvlx.h"
#include "vlx_mgmt_mzl/sdk_backend/sdk_fields.h"

namespace sdk_test {

#define SDK_ENTRY(name) VLX_SDK_ENTRY_##name

// The library path CTest gives the test.
inline bool on_library_path(const char* dir) {
  const char* path = getenv("LD_LIBRARY_PATH");
  return path && std::string(path).find(dir) != std::string::npos;
}

inline void register_messages() {
  mzl_base_init_error_strings();
  mzl_init_error_strings();
  register_error_messages(VLX_DEVICE_MESSAGES_KEY, &mzl_get_error_message);
}

// A record that shows whether a call wrote it.
inline vlx_error untouched() {
  vlx_error e{};
  set_error(9, &e);
  return e;
}

// An SDK record of type R with plain fields set at their offsets.
template <typename R>
struct record {
  R r;
  record() {
    memset(&r, 0, sizeof r);
    r.version = 7;
  }
  template <typename T>
  record& at(size_t offset, T value) {
    vlx::set_sdk_field(&r, offset, value);
    return *this;
  }
  record& text(size_t offset, const char* s) {
    memcpy(reinterpret_cast<char*>(&r) + offset, s, strlen(s) + 1);
    return *this;
  }
  // Hands the record to the stand-in for a module's call of entry.
  void set(int module, int entry, int32_t status = 0) const {
    fake_vlx_set_record(module, entry, &r, sizeof r, status);
  }
};

// A back end over the stand-in SDK, with scripted modules.
class sdk_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(on_library_path(VLX_LIBVLX_DIR)) << "run through CTest";
    register_messages();
    fake_vlx_reset();
    backend_ = std::make_unique<vlx::mzl_libvlx>();
  }
  void TearDown() override {
    for (void*& h : made_) backend_->mzl_destroy(&h, nullptr);
    backend_.reset();
  }

  // mzl_init of the back end; the API version in force is the stand-in's.
  void init(uint32_t api_version = 3) {
    fake_vlx_set_api_version(api_version);
    ASSERT_EQ(backend_->mzl_init(0, nullptr), 0u);
  }
  // A handle destroyed by the fixture at the end.
  void* keep(void* h) {
    made_.push_back(h);
    return h;
  }
  void* module_by_index(uint32_t index) {
    void* h = nullptr;
    EXPECT_EQ(backend_->mzl_nbm_create_by_index(index, &h, nullptr), 0u);
    return keep(h);
  }
  void* module_by_name(const char* name) {
    void* h = nullptr;
    EXPECT_EQ(backend_->mzl_nbm_create_by_name(name, &h, nullptr), 0u);
    return keep(h);
  }
  void* adapter_of(void* module) {
    void* h = nullptr;
    EXPECT_EQ(backend_->mzl_adapter_create(module, &h, nullptr), 0u);
    return keep(h);
  }
  void* host() {
    void* h = nullptr;
    EXPECT_EQ(backend_->mzl_host_create(&h, nullptr), 0u);
    return keep(h);
  }
  void* copy_of(void* module) {
    void* h = nullptr;
    EXPECT_EQ(backend_->mzl_nbm_create_by_copy(module, &h, nullptr), 0u);
    return keep(h);
  }
  static vlx::vf_nbm* object(void* handle) {
    return dynamic_cast<vlx::vf_nbm*>(static_cast<vlx::vf_cachable*>(handle));
  }

  std::unique_ptr<vlx::mzl_libvlx> backend_;
  std::vector<void*> made_;
};

}  // namespace sdk_test
