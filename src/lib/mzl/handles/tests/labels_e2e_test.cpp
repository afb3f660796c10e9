// The progress labels a served format and sure-erase set, in the order of
// their phases. The library runs in this process over the served golden
// card and the real driver; every request it sends goes through the
// simulated transport, which here also notes the label in force when the
// request left, so a phase, however short, is seen by the requests it
// makes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "check_program.h"
#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/mzl_nbm.h"
#include "mzl/handles/mzl_ops.h"
#include "mzl/handles/mzl_sdk.h"
#include "served_media_card.h"
#include "vlx/tool.h"
#include "vlx/uvxc_transport.h"

namespace {

// The labels the requests were sent under, each change once; "-" for none.
std::mutex g_mu;
std::vector<std::string> g_labels;

void note_label() {
  const char *label = tool_get_progress_label();
  const std::string now = label ? label : "-";
  std::lock_guard<std::mutex> g(g_mu);
  if (g_labels.empty() || g_labels.back() != now) g_labels.push_back(now);
}

long noting_request(int fd, unsigned long cmd, void *arg) {
  note_label();
  return uvxc_transport_sim.request(fd, cmd, arg);
}

// The simulated transport, noting each request's label.
const uvxc_transport *noting_transport() {
  static const uvxc_transport t = {"sim-noting-labels",  uvxc_transport_sim.dev_root, uvxc_transport_sim.open,
                                   noting_request,       uvxc_transport_sim.close,    uvxc_transport_sim.exists};
  return &t;
}

class labels_e2e : public mzl_test::served_media_card {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(served_media_card::SetUp());
    sim_ = uvxc_set_transport(noting_transport());
    // The library looks for the control devices where the host serves them.
    setenv("VLX_DEV_DIR", dir_.c_str(), 1);
    vlx_error_t err{};
    ASSERT_EQ(mzl_init(uintptr_t(std::strtoull(mzl_test::kUnlock, nullptr, 0)), &err), 0u) << err.message;
    ASSERT_EQ(mzl_nbm_create_by_name(node_.c_str(), &nbm_, &err), 0u) << err.message;
  }
  void TearDown() override {
    vlx_error_t err{};
    if (nbm_) mzl_destroy(&nbm_, &err);
    mzl_fini();
    unsetenv("VLX_DEV_DIR");
    tool_set_progress_label(nullptr);
    if (sim_) uvxc_set_transport(sim_);
    served_media_card::TearDown();
  }
  // Runs the operation to its end with the labels noted afresh; its result.
  vlx_error_code_t run(mzl_handle_t op, std::vector<std::string> *labels) {
    tool_set_progress_label(nullptr);
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_labels.clear();
    }
    vlx_error_t err{};
    vlx_error_code_t r = mzl_op_start(op, &err);
    if (r == 0) r = mzl_op_wait_for_result(op, &err);
    std::lock_guard<std::mutex> g(g_mu);
    *labels = g_labels;
    return r;
  }

  const uvxc_transport *sim_ = nullptr;
  mzl_handle_t nbm_ = nullptr;
};

TEST_F(labels_e2e, format_then_sure_erase_label_each_phase) {
  vlx_error_t err{};
  mzl_handle_t format = nullptr;
  ASSERT_EQ(mzl_nbm_format_create(nbm_, &format, &err), 0u) << err.message;
  ASSERT_EQ(mzl_nbm_format_validate(format, &err), 0u) << err.message;
  std::vector<std::string> labels;
  EXPECT_EQ(run(format, &labels), 0u);
  mzl_destroy(&format, &err);
  // The preparation's requests go out before the run names its phase.
  EXPECT_EQ(labels, (std::vector<std::string>{"-", "Formatting"}));

  mzl_handle_t erase = nullptr;
  ASSERT_EQ(mzl_nbm_sure_erase_create(nbm_, &erase, &err), 0u) << err.message;
  EXPECT_EQ(run(erase, &labels), 0u);
  mzl_destroy(&erase, &err);
  EXPECT_EQ(labels, (std::vector<std::string>{"-", "LEB Backup", "Erasing blocks", "Formatting drive"}));
}

}  // namespace
