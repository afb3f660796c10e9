// The provider as a CIM server runs it, for the tests that start it over
// served cards: the simulated host serving the cards in a device directory
// of their own, the provider installed under a temporary root (VLX_SMIS_ROOT,
// laid out by provider_root.h) with its "smis.conf" and a logging
// properties file whose file appender writes the provider's log into that
// root, the system's libmzl.so on the
// library path (CTest sets it), and lib32vlxsmis.so loaded into the test CIM
// server with a time factor, so that the update thread's 15-second sleeps
// last milliseconds. The managers' list refreshes are paced by the real
// clock instead (15 seconds for the modules); a test that waits for one sets
// update_intervals, an update-interval INI text that the provider reads
// through its test-only VLX_SMIS_TEST_UPDATE_INTERVALS.
//
// Usage:
//   smis_test::served_provider p;
//   p.cards = 2;                          // before start_cards
//   ASSERT_NO_FATAL_FAILURE(p.start_cards());
//   p.write_config("[FIRMWARE]\nPATH=/tmp\n");  // optional
//   ASSERT_NO_FATAL_FAILURE(p.load());
//   EXPECT_EQ(p.request(), cimserver::cim_error::ok);   // creates the singleton
//   p.log_text();                         // what the provider logged
//   p.unload();
// Tests built on it start the simulated host, carry the HOST label and do
// not run in the ThreadSanitizer build.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cimserver/harness.h"
#include "provider_root.h"
#include "vlx_testing/served_host.h"
#include "vlx_testing/temp_dir.h"

namespace smis_test {

class served_provider {
 public:
  // What the served host serves; read by start_cards.
  int cards = 1;
  bool dual = false;
  std::string media_dir;
  std::string card_features;
  std::string part_number;
  int board_class = 7;
  // Read by load.
  double time_factor = 1000;
  std::string update_intervals;

  served_provider() : root_("vlx_smis_root_"), files_(root_.path()) {
    setenv("VLX_SMIS_ROOT", root_.str().c_str(), 1);
  }
  ~served_provider() {
    if (server_ && server_->loaded()) server_->unload();
    server_.reset();
    host_.stop();
    unsetenv("VLX_SMIS_ROOT");
    unsetenv("VLX_DEV_DIR");
    unsetenv("VLX_SMIS_TEST_UPDATE_INTERVALS");
  }
  served_provider(const served_provider&) = delete;
  served_provider& operator=(const served_provider&) = delete;

  // Serves the cards; fails the calling test when the host does not start.
  void start_cards() {
    const char* path = getenv("LD_LIBRARY_PATH");
    ASSERT_TRUE(path && std::string(path).find(VLX_LIBDIR) != std::string::npos)
        << "run through CTest: libmzl.so must be on the library path";
    const std::filesystem::path dev = root_ / "dev";
    std::filesystem::create_directories(dev);
    setenv("VLX_DEV_DIR", dev.c_str(), 1);
    host_.set_cards(cards);
    host_.set_dual(dual);
    host_.set_board_class(board_class);
    if (!media_dir.empty()) host_.set_media(media_dir);
    if (!card_features.empty()) host_.set_card_features(card_features);
    if (!part_number.empty()) host_.set_part_number(part_number);
    ASSERT_TRUE(host_.start(VLX_HOST_PATH, dev.string(), (root_ / "host.log").string()))
        << host_.log_text();
  }
  // Stops the host: the cards are gone.
  void stop_cards() { host_.stop(); }
  vlx_testing::served_host& host() { return host_; }

  // The text of "smis.conf"; remove_config() leaves none.
  void write_config(const std::string& text) const { files_.write_config(text); }
  void remove_config() const { files_.remove_config(); }
  // The text of "slp.reg" in the root's /etc.
  void write_slp(const std::string& text) const { files_.write_slp(text); }
  void remove_slp() const { files_.remove_slp(); }

  // Loads the provider library into a new test CIM server.
  void load() {
    cimserver::harness::options opts;
    opts.time_factor = time_factor;
    if (update_intervals.empty()) {
      unsetenv("VLX_SMIS_TEST_UPDATE_INTERVALS");
    } else {
      const std::filesystem::path ini = root_ / "update_intervals.ini";
      std::ofstream(ini) << update_intervals;
      setenv("VLX_SMIS_TEST_UPDATE_INTERVALS", ini.c_str(), 1);
    }
    server_ = std::make_unique<cimserver::harness>(opts);
    ASSERT_EQ(server_->load(VLX_PROVIDER_PATH, {"vlx/cimv2", "root/interop"}),
              cimserver::cim_error::ok)
        << server_->load_message();
  }
  cimserver::unload_result unload() { return server_->unload(); }
  cimserver::harness& server() { return *server_; }

  // One request, which creates the singleton when there is none: an
  // enumeration of the host system.
  cimserver::cim_error request() {
    std::vector<cimserver::instance> out;
    return server_->enumerate_instances("vlx/cimv2", "VLX_ComputerSystem", out);
  }

  // What the provider logged so far, and its lines that contain the text.
  std::string log_text() const { return files_.log_text(); }
  std::vector<std::string> log_lines(const std::string& containing) const {
    return files_.log_lines(containing);
  }
  // Waits (at most 30 seconds) until the log holds n lines with the text.
  bool wait_log_lines(const std::string& containing, std::size_t n) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log_lines(containing).size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  const vlx_testing::temp_dir& root() const { return root_; }
  std::filesystem::path config_dir() const { return files_.config_dir(); }
  std::filesystem::path properties_path() const { return files_.properties_path(); }
  std::filesystem::path log_path() const { return files_.log_path(); }
  void write_properties() const { files_.write_properties(); }

 private:
  vlx_testing::temp_dir root_;
  provider_root files_;
  vlx_testing::served_host host_;
  std::unique_ptr<cimserver::harness> server_;
};

// The namespace a client asks a class in: profiles live in the interop one.
inline const std::string& namespace_of(const std::string& cls) {
  static const std::string base = "vlx/cimv2", interop = "root/interop";
  return cls == "VLX_RegisteredProfile" || cls == "VLX_ElementConformsToProfile" ? interop : base;
}

// Every served instance of the class, enumerated in its namespace.
inline std::vector<cimserver::instance> instances_of(served_provider& p, const std::string& cls) {
  std::vector<cimserver::instance> out;
  EXPECT_EQ(p.server().enumerate_instances(namespace_of(cls), cls, out), cimserver::cim_error::ok) << cls;
  return out;
}

}  // namespace smis_test
