// The simulated host serving cards, for end-to-end tests: starts
// `vlx-host --serve --cards N` (1 unless set) with its control devices in a
// directory the test chose, waits (bounded) until the first device is there, and stops the
// host with SIGTERM. In a test the host's clock runs ten times as fast as the
// real one unless set otherwise: the driver's start spins and sleeps on that
// clock, and at real speed a card's start costs seconds of the machine's
// time. A benchmark's host keeps the real clock, so that what it times is
// what a card takes. A benchmark, built without the test framework, defines
// VLX_NO_TEST_FRAMEWORK: there the stop prints the faults the cards
// flagged instead of failing a test.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cstdio>

#ifndef VLX_NO_TEST_FRAMEWORK
#include <gtest/gtest.h>
#endif

#include "vlx_testing/read_file.h"

extern char **environ;

namespace vlx_testing {

// The board classes of the golden-card fixtures: a one-pipeline card on a
// single adapter (one flash module expected, no board serial number; the
// host's own default is a board with its serial, class 7), a two-pipeline
// card (--dual, the host's default) on a dual-controller adapter (two). The
// board kind the library reports is the class minus 1.
inline constexpr unsigned kSingleCardBoardClass = 1;
// The class vlx-host's cards are unless told otherwise.
inline constexpr unsigned kHostDefaultBoardClass = 7;
inline constexpr unsigned kDualCardBoardClass = 14;

class served_host {
 public:
  served_host() = default;
  // A host still running is stopped; one that reported driver faults its
  // card models flagged fails the test (unless expected).
  ~served_host() { stop(); }
  served_host(const served_host &) = delete;
  served_host &operator=(const served_host &) = delete;

  // Runs the host program with its devices in dev_dir and its log in log;
  // true once the first served control device (dev_dir/vxc0 unless that is
  // withheld) exists. False when the program cannot be started, exits
  // first, or the device is not there within the limit.
  bool start(const char *program, const std::string &dev_dir, const std::string &log,
             std::chrono::seconds limit = std::chrono::seconds(60)) {
    log_ = log;
    unsigned first = 0;
    while (withheld("vxc" + std::to_string(first))) first++;
    node_ = dev_dir + "/vxc" + std::to_string(first);
    // The module's default parameters: the golden card comes up running
    // with its full request pool.
    const std::string cards = std::to_string(cards_), board_class = std::to_string(board_class_);
    std::vector<const char *> argv = {program,         "--serve", "--cards", cards.c_str(), "--dev-dir",
                                      dev_dir.c_str(), "--log",   log.c_str()};
    if (board_class_ > 0) {
      argv.push_back("--board-class");
      argv.push_back(board_class.c_str());
    }
    if (!part_number_.empty()) {
      argv.push_back("--part-number");
      argv.push_back(part_number_.c_str());
    }
    if (!features_.empty()) {
      argv.push_back("--card-feature");
      argv.push_back(features_.c_str());
    }
    if (dual_) argv.push_back("--dual");
    if (!slot_link_.empty()) {
      argv.push_back("--slot-link");
      argv.push_back(slot_link_.c_str());
    }
    if (!media_.empty()) {
      argv.push_back("--media");
      argv.push_back(media_.c_str());
    }
    for (const std::string &w : withheld_) {
      argv.push_back("--withhold");
      argv.push_back(w.c_str());
    }
    if (!clock_.empty()) {
      argv.push_back("--clock");
      argv.push_back(clock_.c_str());
    }
    for (const std::string &p : params_) argv.push_back(p.c_str());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program, nullptr, nullptr, const_cast<char **>(argv.data()), environ) != 0) {
      pid_ = 0;
      return false;
    }
    auto until = std::chrono::steady_clock::now() + limit;
    struct stat st {};
    while (stat(node_.c_str(), &st) != 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Sends SIGTERM and waits for the host; its wait status, or -1 when no
  // host was running.
  int stop() {
    if (pid_ <= 0) return -1;
    if (kill(pid_, SIGTERM) != 0) {
      pid_ = 0;
      return -1;
    }
    int status = 0;
    pid_t got = waitpid(pid_, &status, 0);
    pid_ = 0;
    if (got > 0 && !faults_expected_) {
      const std::string text = read_file(log_);
#ifdef VLX_NO_TEST_FRAMEWORK
      if (text.find("driver fault flagged by the simulated host") != std::string::npos)
        std::fprintf(stderr, "the served host's cards flagged driver faults:\n%s\n", text.c_str());
#else
      EXPECT_EQ(text.find("driver fault flagged by the simulated host"), std::string::npos)
          << "the served host's cards flagged driver faults:\n" << text;
#endif
    }
    return got > 0 ? status : -1;
  }
  // The test provokes driver faults itself: the stop does not fail on them.
  void expect_driver_faults(bool expected) { faults_expected_ = expected; }

  // The number of cards the next start serves (1 unless set).
  void set_cards(int cards) { cards_ = cards; }
  // The board class the cards' manufacturing information names (0: the
  // host's default, which gives the module no serial number of its own).
  void set_board_class(int board_class) { board_class_ = board_class; }
  // The board part number the cards' manufacturing information names
  // (empty: none).
  void set_part_number(const std::string &part_number) { part_number_ = part_number; }
  // Board features of the served cards (vlx-host --card-feature; empty:
  // none).
  void set_card_features(const std::string &list) { features_ = list; }
  // Cards of two pipelines: two flash modules on one dual-controller
  // adapter (vlx-host --dual).
  void set_dual(bool dual) { dual_ = dual; }
  // The link of the slot above each card, generation and lanes (vlx-host
  // --slot-link; 0 and 0: the card's own).
  void set_slot_link(unsigned speed, unsigned width) {
    slot_link_ = speed ? std::to_string(speed) + "x" + std::to_string(width) : "";
  }
  // A control device the host leaves unserved (vlx-host --withhold).
  void withhold(const std::string &node) { withheld_.push_back(node); }
  // The directory the cards' media files are kept in across starts (empty:
  // temporary media, gone when the host stops).
  void set_media(const std::string &dir) { media_ = dir; }
  // The host's clock at the next start, as vlx-host --clock takes it
  // ("real", "fast=FACTOR"; empty: the program's own default, real time).
  void set_clock(const std::string &clock) { clock_ = clock; }
  // Module parameters (name=value) of the next start.
  void set_params(std::vector<std::string> params) { params_ = std::move(params); }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The first served control device (dev_dir/vxc0 unless withheld).
  const std::string &node() const { return node_; }
  std::string log_text() const { return read_file(log_); }

 private:
  pid_t pid_ = 0;
  bool faults_expected_ = false;
  std::string features_;
  std::string part_number_;
  int cards_ = 1;
  int board_class_ = 0;
  bool dual_ = false;
  std::string slot_link_;
  std::vector<std::string> withheld_;
  bool withheld(const std::string &node) const {
    for (const std::string &w : withheld_)
      if (w == node) return true;
    return false;
  }
  std::string media_;
#ifdef VLX_NO_TEST_FRAMEWORK
  std::string clock_;
#else
  std::string clock_ = "fast=10";
#endif
  std::vector<std::string> params_;
  std::string node_, log_;
};

}  // namespace vlx_testing
