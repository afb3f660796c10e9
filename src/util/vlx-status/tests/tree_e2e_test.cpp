// The device tree over the real library, the driver served by vlx-host and
// the card model.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "card/mid_gen.h"
#include "device_tree.h"
#include "status_fakes.h"
#include "testing/tool_process.h"
#include "vlx/uvxc.h"
#include "vlx_testing/served_host.h"

namespace status_test {
namespace {

using namespace vlx_status;

std::string slot(char *const *slots, uint64_t i) { return slots[i] ? slots[i] : "(null)"; }

class tree_e2e : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/status-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    free_device_tree(tree_);
    tree_ = nullptr;
    if (initialised_) mzl_fini();
    unsetenv("VLX_DEV_DIR");
    lock_.release();
    host_.stop();
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  // Serves the cards and waits (bounded) for their `modules` control
  // devices.
  void serve(int cards, int modules) {
    host_.set_cards(cards);
    ASSERT_TRUE(host_.start(VLX_HOST_PATH, dir_, dir_ + "/host.log")) << host_.log_text();
    for (int i = 0; i < modules; ++i) {
      const std::string node = dir_ + "/vxc" + std::to_string(i);
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      struct stat st {};
      while (stat(node.c_str(), &st) != 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << node << "\n" << host_.log_text();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    setenv("VLX_DEV_DIR", dir_.c_str(), 1);
  }

  // Starts the library as the tool does (no private access) and builds the
  // tree of every module.
  void build() {
    vlx_error_t err{};
    ASSERT_EQ(mzl_init(0, &err), 0u) << err.message;
    initialised_ = true;
    tree_ = build_device_tree(nullptr, false, false, out_.file(), errors_.file());
    ASSERT_NE(tree_, nullptr) << errors_.text();
  }

  // A second process holding the device lock of `node` until the test ends.
  void hold_lock(const std::string &node) { lock_.hold(node); }

  std::string dir_;
  vlx_testing::served_host host_;
  bool initialised_ = false;
  device_tree *tree_ = nullptr;
  captured out_, errors_;
  vlx_util_test::lock_holder lock_;
};

uint64_t adapter_field(const char *name) { return index_of(adapter_field_names, name); }
uint64_t nbm_field(const char *name) { return index_of(nbm_field_names, name); }

// The name the board-kind map gives the kind a board class stands for.
std::string board_kind_text(unsigned board_class) {
  static const char *const names[] = {"Single Adapter", "Dual Adapter", "Tessaly Adapter"};
  return board_class >= 1 && board_class <= 3 ? names[board_class - 1] : "?";
}

// What the driver itself reports as the module's serial number.
std::string driver_serial(const std::string &node) {
  int e = 0;
  uvxc_device *dev = uvxc_open(node.c_str(), &e);
  EXPECT_NE(dev, nullptr) << e;
  if (!dev) return {};
  vortel_device_info_arg info{};
  EXPECT_EQ(uvxc_get_device_info(dev->fd, &info), 0);
  uvxc_close_errno(dev);
  return info.serial_number;
}

TEST_F(tree_e2e, one_golden_card) {
  host_.set_board_class(vlx_testing::kSingleCardBoardClass);  // on a single adapter
  serve(1, 1);
  build();
  const card::mid::CardDescription card;
  ASSERT_EQ(tree_->adapter_count, 1);
  const adapter_entry *a = tree_->adapters[0];
  EXPECT_FALSE(a->unknown);
  EXPECT_STREQ(a->serial, card.board_serial.c_str());
  EXPECT_EQ(slot(a->slots, adapter_field("serial_number")), card.board_serial);
  EXPECT_EQ(slot(a->slots, adapter_field("product_name")), card.product_name);
  EXPECT_EQ(slot(a->slots, adapter_field("vlx_serial_number")), card.product_name_2);
  EXPECT_EQ(slot(a->slots, adapter_field("board_kind")), board_kind_text(vlx_testing::kSingleCardBoardClass));
  // The part numbers as the card's generated information holds them.
  const std::pair<const char *, std::string> parts[] = {{"part_number_legacy", card.part_number_legacy},
                                                         {"part_number_pa", card.part_number_pa},
                                                         {"part_number_sku", card.part_number_sku}};
  for (const auto &[name, want] : parts) EXPECT_EQ(slot(a->slots, adapter_field(name)), want) << name;
  ASSERT_EQ(a->module_count, 1);
  const module_entry *m = a->modules[0];
  EXPECT_EQ(slot(m->slots, nbm_field("device_path")), dir_ + "/vxc0");
  EXPECT_EQ(slot(m->slots, nbm_field("product_name")), card.product_name);
  EXPECT_EQ(slot(m->slots, nbm_field("vlx_serial_number")), card.product_name_2);
  EXPECT_EQ(slot(m->slots, nbm_field("serial_number")), driver_serial(dir_ + "/vxc0"));
  EXPECT_EQ(slot(m->slots, nbm_field("board_kind")), board_kind_text(vlx_testing::kSingleCardBoardClass));
  EXPECT_EQ(slot(m->slots, nbm_field("part_number_pa")), card.part_number_pa);
  // Storage units come with an attached module only.
  const std::string state = slot(m->slots, nbm_field("nbm_state"));
  EXPECT_EQ(m->vsu_count > 0, state == "Attached") << state;
  EXPECT_EQ(slot(tree_->host_slots, index_of(host_field_names, "driver_loaded")), "1");
  // One plain adapter, counted as such: its board kind expects one module.
  EXPECT_EQ(tree_->plain_adapter_count, 1);
  EXPECT_EQ(tree_->duo_adapter_count, 0);
  EXPECT_EQ(tree_->opened_count, 1);
  EXPECT_EQ(tree_->locked_count, 0);
  EXPECT_EQ(errors_.text(), "");
  EXPECT_EQ(out_.text(), "");
}

TEST_F(tree_e2e, two_single_adapters) {
  host_.set_board_class(1);  // a single adapter
  serve(2, 2);
  build();
  ASSERT_EQ(tree_->adapter_count, 2);
  EXPECT_STRNE(tree_->adapters[0]->serial, tree_->adapters[1]->serial);
  for (uint16_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(tree_->adapters[i]->unknown);
    EXPECT_EQ(tree_->adapters[i]->module_count, 1);
    EXPECT_EQ(slot(tree_->adapters[i]->slots, adapter_field("board_kind")), "Single Adapter");
  }
  EXPECT_EQ(tree_->plain_adapter_count, 2);
  EXPECT_EQ(tree_->duo_adapter_count + tree_->tessaly_adapter_count + tree_->brannock_adapter_count +
                tree_->unknown_adapter_count,
            0);
  EXPECT_EQ(tree_->opened_count, 2);
}

TEST_F(tree_e2e, two_pipelines_on_one_adapter) {
  host_.set_dual(true);
  serve(1, 2);
  build();
  ASSERT_EQ(tree_->adapter_count, 1) << errors_.text();
  const adapter_entry *a = tree_->adapters[0];
  EXPECT_FALSE(a->unknown);
  EXPECT_EQ(slot(a->slots, adapter_field("board_kind")), "Dual Controller Adapter");
  ASSERT_EQ(a->module_count, 2);
  EXPECT_EQ(slot(a->modules[0]->slots, nbm_field("device_name")), "vxc0");
  EXPECT_EQ(slot(a->modules[1]->slots, nbm_field("device_name")), "vxc1");
  EXPECT_EQ(tree_->duo_adapter_count, 1);
  EXPECT_EQ(tree_->opened_count, 2);
}

// The library does not refuse a module whose device lock another process
// holds: it is listed like any other and nothing is said about it.
TEST_F(tree_e2e, a_device_lock_held_elsewhere) {
  serve(2, 2);
  hold_lock(dir_ + "/vxc0");
  build();
  EXPECT_EQ(tree_->adapter_count, 2);
  EXPECT_EQ(tree_->opened_count, 2);
  EXPECT_EQ(tree_->locked_count, 0);
  EXPECT_EQ(errors_.text(), "");
  EXPECT_EQ(out_.text(), "");
}

}  // namespace
}  // namespace status_test
