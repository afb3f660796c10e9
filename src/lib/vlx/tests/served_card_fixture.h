// One served card (vlx-host --serve --cards 1 with the given card
// features) for a whole suite, and for each test the library's transport
// to it, control device 0 open and a register context in request mode, so
// that every register access is one of the real driver's CSR requests.
// The library's waits run on the manual clock.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "vlx/clock.h"
#include "vlx/csr.h"
#include "vlx/uvxc.h"
#include "vlx/uvxc_transport.h"
#include "vlx_testing/read_file.h"
#include "vlx_testing/served_host.h"

#ifndef VLX_HOST_PATH
#error "VLX_HOST_PATH must name the vlx-host program"
#endif

template <const char *Features>
class served_card_registers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vlxcardXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/log";
    host_.set_card_features(Features);
    ASSERT_TRUE(host_.start(VLX_HOST_PATH, dir_, log_)) << vlx_testing::read_file(log_);
  }
  static void TearDownTestSuite() {
    if (host_.running()) {
      const int status = host_.stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vlx_testing::read_file(log_);
    }
    unlink(log_.c_str());
    rmdir(dir_.c_str());
  }
  void SetUp() override {
    prev_ = uvxc_set_transport(&uvxc_transport_sim);
    setenv("VLX_DEV_DIR", dir_.c_str(), 1);
    dev = uvxc_open_by_index(0, nullptr);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(csr_init_by_device(dev, &csr), 0);
    ASSERT_EQ(csr.map, nullptr);  // request mode: the driver carries every access
  }
  void TearDown() override {
    csr_fini(&csr);
    if (dev) uvxc_close_errno(dev);
    uvxc_set_transport(prev_);
    unsetenv("VLX_DEV_DIR");
  }

  static inline std::string dir_, log_;
  static inline vlx_testing::served_host host_;
  const uvxc_transport *prev_ = nullptr;
  vlx::manual_clock clock;
  uvxc_device *dev = nullptr;
  csr_t csr{};
};
