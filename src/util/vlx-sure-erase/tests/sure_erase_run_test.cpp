// vlx-sure-erase in the test process over the real library and the fake
// driver with a small detached module (four blocks of two pages): the
// purge's bar label and its writes before the erases, which on a served
// card would take minutes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mzl/handles/tests/mel_fixture.h"
#include "sure_erase_run.h"
#include "testing/stdio_capture.h"
#include "vlx/testing/fake_driver.h"
#include "vlx/testing/fake_media.h"
#include "vlx/uvxc.h"

namespace {

using vlx::testing::fake_call;
using vlx::testing::fake_driver;

constexpr uint32_t kBlocks = 4;

struct small_module {
  fake_driver fk;
  // Read and changed by the operation's worker and by the progress polls of
  // the tool's own thread.
  std::atomic<bool> formatting{false};
  std::atomic<int> polls{0};
  std::vector<std::pair<uint32_t, uint32_t>> ll;  // op, erase block
  small_module() {
    fk.add_index(0);
    mzl_test::serve_card(fk, "SN-0042", kBlocks);
    fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, mzl_test::card_channel_info(kBlocks, 64));
    fk.on(VORTEL_IOCTL_GET_CHANNEL_STATE, [this](fake_call &c) {
      vortel_channel_state_arg st{};
      st.state = 1;  // detached
      st.client_kind = formatting.load() && polls.fetch_add(1) == 0 ? 2 : 1;
      std::memcpy(c.arg, &st, sizeof st);
      return 0L;
    });
    for (uint32_t n : {uint32_t(VORTEL_IOCTL_CHANNEL_HOLD), uint32_t(VORTEL_IOCTL_CHANNEL_UNHOLD),
                       uint32_t(VORTEL_IOCTL_EBMAP_RESET), uint32_t(VORTEL_IOCTL_EBMAP_HOLD_WRITES)})
      fk.script(n, {}, 0);
    fk.on(VORTEL_IOCTL_LL_REQUEST, [this](fake_call &c) {
      auto *rec = static_cast<vortel_user_ll_request *>(c.arg);
      ll.emplace_back(rec->op, rec->erase_block);
      return 0L;
    });
    fk.on(VORTEL_IOCTL_GET_EB_INFO, [](fake_call &c) {
      static_cast<vortel_eb_info_arg *>(c.arg)->pages = 2;
      return 0L;
    });
    fk.on(VORTEL_IOCTL_GET_PAGE_ADDRESS, [](fake_call &c) {
      static_cast<vortel_page_address_arg *>(c.arg)->units_in_page = 56;
      return 0L;
    });
    vortel_format_params_arg params{};
    params.sector_size = 512;
    params.sector_count = 1000;
    fk.script_record(VORTEL_IOCTL_GET_FORMAT_PARAMS, params);
    vlx::testing::serve_format_check(fk);
    fk.on(VORTEL_IOCTL_FORMAT, [this](fake_call &) {
      formatting = true;
      return 0L;
    });
    mzl_test::serve_log(fk, mzl_test::card_log("SN-0042", kBlocks).bytes());
  }
  size_t count(uint32_t op) const {
    size_t n = 0;
    for (const auto &e : ll) n += e.first == op;
    return n;
  }
};

TEST(sure_erase_run, purging_writes_every_block_under_its_own_label) {
  struct p_case {
    const char *option;
    const char *label;
    bool writes;
  };
  for (const p_case &c : {p_case{"-p", "Writing/Erasing blocks: [", true}, p_case{"--purge", "Writing/Erasing blocks: [", true},
                          p_case{"-y", "Erasing blocks: [", false}}) {
    SCOPED_TRACE(c.option);
    small_module m;
    auto r = vlx_util_test::run_captured("vlx-sure-erase", {c.option, "-y", m.fk.node_path(0)},
                                               vlx_sure_erase::sure_erase_run);
    std::string refused;
    for (const auto &q : m.fk.log())
      if (q.result != 0) refused += std::to_string(q.number & 0xff) + "=" + std::to_string(q.result) + " ";
    ASSERT_EQ(r.code, 0) << r.err << r.out << refused;
    // The bar printer backs over the line it last drew, also one drawn by
    // an earlier run in this process.
    std::erase(r.out, '\b');
    EXPECT_EQ(r.out.rfind(std::string("WARNING: sanitizing will destroy any existing data on the device!\n") + c.label, 0),
              0u)
        << r.out;
    if (!c.writes) {
      EXPECT_EQ(r.out.find("Writing/"), std::string::npos) << r.out;
    }
    EXPECT_NE(r.out.find("\nSuccess: "), std::string::npos) << r.out;
    EXPECT_EQ(m.count(1) > 0, c.writes) << "raw writes";
    EXPECT_GE(m.count(5), size_t(kBlocks)) << "every block erased";
    EXPECT_EQ(m.fk.open_descriptors(), 0u);
  }
}

}  // namespace
