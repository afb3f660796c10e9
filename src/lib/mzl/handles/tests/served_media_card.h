// A served card whose media file stays in the test's folder, so that the
// host can be stopped and started again over the same media, with control
// device 0 open through the simulated transport.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "vlx/uvxc.h"
#include "vlx/uvxc_transport.h"
#include "vlx_testing/served_host.h"

namespace mzl_test {

class served_media_card : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/mzl-card-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    host_.set_media(dir_ + "/media");
    ASSERT_EQ(::mkdir((dir_ + "/media").c_str(), 0700), 0);
    start();
  }
  void TearDown() override {
    close_device();
    host_.stop();
    const std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void start() {
    ASSERT_TRUE(host_.start(VLX_HOST_PATH, dir_, dir_ + "/host.log")) << host_.log_text();
    node_ = dir_ + "/vxc0";
    prev_ = uvxc_set_transport(&uvxc_transport_sim);
    int e = 0;
    dev_ = uvxc_open(node_.c_str(), &e);
    ASSERT_NE(dev_, nullptr) << e;
  }
  void close_device() {
    if (dev_) uvxc_close_errno(dev_);
    dev_ = nullptr;
    if (prev_) uvxc_set_transport(prev_);
    prev_ = nullptr;
  }

  std::string dir_, node_;
  vlx_testing::served_host host_;
  const uvxc_transport *prev_ = nullptr;
  uvxc_device *dev_ = nullptr;
};

}  // namespace mzl_test
