// The attach and detach operations against the fake driver on the manual
// clock: state refusals, the attach flags, the map test, errno mapping, the
// detach readiness wait and retries, and progress from the channel state.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mzl/handles/attach_operation.h"
#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/mzl_ops.h"
#include "mzl/handles/mzl_vsu.h"
#include "mzl/handles/nbm_handle.h"
#include "vlx/clock.h"
#include "vlx/testing/fake_driver.h"
#include "vlx/tool.h"
#include "vlx/uvxc.h"

namespace {

using mzl::nbm_handle;
using vlx::testing::fake_call;
using vlx::testing::fake_driver;

// Keeps the low 32 bits of a library result, so that tests compare it with plain numbers whatever
// the upper half holds.
uint32_t code(vlx_error_code_t r) { return uint32_t(r & 0xFFFFFFFFu); }

// Sets up a detached module (state 1) with its map loaded, whose driver accepts ATTACH and DETACH
// and is ready to detach at once. A test overrides just the answers it is about. One operation at
// a time lives in op, made by attach() or detach() and driven to its end by run().
class Link : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(mzl_nbm_init(), 0u);
    fk.add_index(0);
    state(1);
    map_loaded(true);
    fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, vortel_channel_info_arg{});
    // Flags and progress label are both captured while the request is being served, so a test can
    // tell what was already in place when the driver was asked.
    fk.on(VORTEL_IOCTL_ATTACH, [this](fake_call &c) {
      uint32_t f = 0;
      std::memcpy(&f, c.arg, sizeof f);
      attach_flags.push_back(f);
      const char *label = tool_get_progress_label();
      attach_labels.push_back(label ? label : "(none)");
      return 0L;
    });
    fk.on(VORTEL_IOCTL_DETACH, [](fake_call &) { return 0L; });
    can_detach(1);
    nbm_handle *raw = nullptr;
    ASSERT_EQ(nbm_handle::create_by_index(0, &raw, &err), 0u) << err.message;
    // create_by_index hands over a raw pointer; from here the fixture owns the module, and the
    // operations only borrow it.
    nbm.reset(raw);
  }
  // The operation goes first, while the module it borrows still exists; nbm is destroyed later,
  // with the fixture's members.
  void TearDown() override {
    if (op) mzl_destroy(&op, nullptr);
  }
  // Sets the answer to later channel state queries, so it can be called again between rows or
  // between two reads of the progress.
  void state(int32_t s, uint8_t minimal = 0, int32_t progress = 0) {
    vortel_channel_state_arg st{};
    st.state = s;
    st.client_kind = 1;
    st.minimal = minimal;
    st.progress = progress;
    fk.script_record(VORTEL_IOCTL_GET_CHANNEL_STATE, st);
  }
  // The driver's answer whether the module's erase-block map is loaded.
  void map_loaded(bool loaded) {
    vortel_ebmap_status_arg rec{};
    rec.loaded = loaded ? 1 : 0;
    fk.script_record(VORTEL_IOCTL_GET_EBMAP_STATUS, rec);
  }
  // The answer is a single byte written into the request's argument, 1 for ready and 0 for not
  // yet; the return value stays 0 either way.
  void can_detach(uint8_t answer) {
    fk.on(VORTEL_IOCTL_CAN_DETACH, [answer](fake_call &c) {
      std::memcpy(c.arg, &answer, 1);
      return 0L;
    });
  }
  // Both creators overwrite op, so a test that makes a second operation destroys the first one
  // beforehand. They return void because ASSERT_EQ needs that.
  void attach() { ASSERT_EQ(mzl_nbm_attach_create(static_cast<mzl::handle_base *>(nbm.get()), &op, &err), 0u); }
  void detach() { ASSERT_EQ(mzl_nbm_detach_create(static_cast<mzl::handle_base *>(nbm.get()), &op, &err), 0u); }
  // Gives one code for both ways of failing: a refusal by the start itself, in which case nothing
  // is waited for, or else the result of the finished operation.
  uint32_t run() {
    vlx_error_code_t r = mzl_op_start(op, &err);
    if (r) return code(r);
    return code(mzl_op_wait_for_result(op, &err));
  }

  // Members are destroyed in reverse order, so the clock and the fake driver, declared first,
  // outlive the module handle.
  vlx::manual_clock clock;
  fake_driver fk;
  vlx_error_t err{};
  std::unique_ptr<nbm_handle> nbm;
  mzl_handle_t op = nullptr;
  std::vector<uint32_t> attach_flags;
  std::vector<std::string> attach_labels;
};

// Asking for the state the module is already in gives 26, and a state that rules the attach out
// gives 8; neither sends a request. Minimal mode stops an attach but not a detach, even with the
// channel in state 1.
TEST_F(Link, StateRefusals) {
  struct row {
    const char *what;
    bool is_attach;
    int32_t state;
    uint8_t minimal;
    uint32_t want;
    size_t requests;  // ATTACH or DETACH sent
  };
  const std::vector<row> rows = {
      {"attach an attached module", true, 6, 0, 26, 0},
      {"attach in minimal mode", true, 1, 1, 8, 0},
      {"attach a failed module", true, 10, 0, 8, 0},
      {"attach a detached module", true, 1, 0, 0, 1},
      {"detach a detached module", false, 1, 0, 26, 0},
      {"detach in minimal mode goes on to the wait", false, 1, 1, 0, 1},
      {"detach an attached module", false, 6, 0, 0, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    if (op) mzl_destroy(&op, nullptr);
    state(r.state, r.minimal);
    // The log runs on across rows; emptied here, the counts below cover this row's run alone.
    fk.clear_log();
    if (r.is_attach) {
      attach();
    } else {
      detach();
    }
    EXPECT_EQ(run(), r.want) << err.message;
    const uint32_t req = r.is_attach ? VORTEL_IOCTL_ATTACH : VORTEL_IOCTL_DETACH;
    EXPECT_EQ(fk.count(req), r.requests);
    // The fixture answers ready at once, so a detach that succeeds has asked exactly one time.
    if (!r.is_attach && r.want == 0) {
      EXPECT_EQ(fk.count(VORTEL_IOCTL_CAN_DETACH), 1u);
    }
    EXPECT_EQ(nbm->open_count(), 0u) << "the borrowed module is given back";
  }
}

TEST_F(Link, AttachFlags) {
  struct row {
    const char *what;
    uint64_t scan_mode;
    int auto_online;  // -1 leaves the default
    int a132;
    int a133;
    uint32_t want;
  };
  // The wanted word is built from bits: 0x1 for auto-online, 0x8 for scan mode 1, 0x4 for scan
  // mode 2, 0x20 when 132 is zero and 0x40 when 133 is nonzero. The last row adds up to 0x1 + 0x8
  // + 0x20 + 0x40 = 0x69.
  const std::vector<row> rows = {
      {"defaults", 0, -1, -1, -1, 0x1},
      {"clean only", 1, -1, -1, -1, 0x9},
      {"force rescan", 2, -1, -1, -1, 0x5},
      {"another mode sets neither", 3, -1, -1, -1, 0x1},
      {"no auto-online", 0, 0, -1, -1, 0x0},
      {"132 cleared", 0, -1, 0, -1, 0x21},
      {"133 set", 0, -1, -1, 1, 0x41},
      {"all", 1, 1, 0, 7, 0x69},
  };
  mzl::set_access_value(0);
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    if (op) mzl_destroy(&op, nullptr);
    attach();
    auto *h = mzl::nbm_attach_handle::from_handle_base(static_cast<mzl::handle_base *>(op));
    if (r.scan_mode <= 2) {
      ASSERT_EQ(mzl_nbm_attach_set_scan_mode(op, r.scan_mode, &err), 0u);
      EXPECT_EQ(mzl_nbm_attach_scan_mode(op, &err), r.scan_mode);
    } else {
      // The setter refuses it (below); a stored one still sets no bit.
      h->store_uint64_value(134, r.scan_mode);
    }
    // These go through the handle's own setter, which takes the values although access is locked;
    // the C setter for auto-online answers 17 in that state.
    if (r.auto_online >= 0) h->set_uint8_value(131, uint8_t(r.auto_online), nullptr);
    if (r.a132 >= 0) h->set_uint8_value(132, uint8_t(r.a132), nullptr);
    if (r.a133 >= 0) h->set_uint8_value(133, uint8_t(r.a133), nullptr);
    attach_flags.clear();
    attach_labels.clear();
    // Without this reset, the label left by the previous row would satisfy the check even if this
    // attach set none.
    tool_set_progress_label(nullptr);
    EXPECT_EQ(run(), 0u) << err.message;
    ASSERT_EQ(attach_flags.size(), 1u);
    EXPECT_EQ(attach_flags[0], r.want);
    EXPECT_EQ(attach_labels, std::vector<std::string>{"Attaching"}) << "set before the request";
  }
  // An unknown scan mode is refused, changes nothing and sends nothing.
  mzl_destroy(&op, nullptr);
  attach();
  ASSERT_EQ(mzl_nbm_attach_set_scan_mode(op, 2, &err), 0u);
  EXPECT_EQ(code(mzl_nbm_attach_set_scan_mode(op, 3, &err)), 36u);
  EXPECT_EQ(mzl_nbm_attach_scan_mode(op, &err), 2u);
  attach_flags.clear();
  EXPECT_EQ(run(), 0u);
  EXPECT_EQ(attach_flags, std::vector<uint32_t>{0x5}) << "the attach keeps the mode set before";
  // The private switch is refused through the C setter without unlocking.
  EXPECT_EQ(code(mzl_nbm_attach_set_auto_online_all_vsu(op, 0, &err)), 17u);
}

// Each errno the driver gives for ATTACH comes back as a library code of its own.
TEST_F(Link, AttachRefusals) {
  struct row {
    const char *what;
    int err_no;
    uint32_t want;
  };
  const std::vector<row> rows = {
      {"old format", ENOENT, 47}, {"clean only needs a scan", EAGAIN, 48}, {"unknown request", ENOTTY, 25},
      {"busy", EBUSY, 32},        {"I/O", EIO, 35},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    if (op) mzl_destroy(&op, nullptr);
    fk.fail_always(VORTEL_IOCTL_ATTACH, r.err_no);
    attach();
    EXPECT_EQ(run(), r.want) << err.message;
  }
  // An errno of 0 lifts the failure, so the refusal that follows is due to the map alone.
  fk.fail_always(VORTEL_IOCTL_ATTACH, 0);
  // No persistent map: 31 and no attach sent.
  mzl_destroy(&op, nullptr);
  map_loaded(false);
  fk.clear_log();
  attach();
  EXPECT_EQ(run(), 31u);
  EXPECT_STREQ(err.message, "Device does not have a persistent LEB map.");
  EXPECT_EQ(fk.count(VORTEL_IOCTL_ATTACH), 0u);
}

TEST_F(Link, DetachWaitsForReadiness) {
  state(6);
  struct row {
    const char *what;
    int ready_after;  // CAN_DETACH answers busy this many times (-1 always)
    int busy_errno;   // the busy answers fail with this errno, 0 answer no
    int detach_busy;  // DETACH answers EBUSY this many times
    uint32_t want;
    size_t can_detach, detach;
    uint64_t slept_us;
  };
  // The wait goes in steps of 200 ms with ten steps in all, so a module that stays busy is asked
  // 11 times over 2,000,000 us. DETACH retries draw on the same ten: eight busy answers use 1.6 s,
  // two refused DETACHs use the other 0.4 s, and the third refusal ends the run with 32.
  const std::vector<row> rows = {
      {"ready at once", 0, 0, 0, 0, 1, 1, 0},
      {"ready after three", 3, 0, 0, 0, 4, 1, 600000},
      {"EBUSY counts as busy", 3, EBUSY, 0, 0, 4, 1, 600000},
      {"busy for more than two seconds", -1, 0, 0, 32, 11, 0, 2000000},
      {"busy by errno too long", -1, EBUSY, 0, 32, 11, 0, 2000000},
      {"another errno while answering no keeps waiting, then reports it", -1, EIO, 0, 35, 11, 0, 2000000},
      {"retries carry into the run", 8, 0, 5, 32, 9, 3, 2000000},
      {"detach busy twice", 0, 0, 2, 0, 1, 3, 400000},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    if (op) mzl_destroy(&op, nullptr);
    int asked = 0, detaches = 0;
    // Both handlers hold this row's counters by reference, so they are installed anew for each
    // row, before its operation runs.
    fk.on(VORTEL_IOCTL_CAN_DETACH, [&](fake_call &c) {
      // A negative ready_after short-circuits and is busy forever; otherwise the first ready_after
      // calls are busy, so 3 makes the fourth call the first ready one.
      const bool busy = r.ready_after < 0 || asked++ < r.ready_after;
      if (busy && r.busy_errno) return -long(r.busy_errno);
      const uint8_t answer = busy ? 0 : 1;
      std::memcpy(c.arg, &answer, 1);
      return 0L;
    });
    fk.on(VORTEL_IOCTL_DETACH, [&](fake_call &) { return detaches++ < r.detach_busy ? -long(EBUSY) : 0L; });
    fk.clear_log();
    detach();
    // The manual clock sums its sleeps over the whole test, so a row is measured by the
    // difference.
    const uint64_t before = clock.slept_us();
    EXPECT_EQ(run(), r.want) << err.message;
    EXPECT_EQ(fk.count(VORTEL_IOCTL_CAN_DETACH), r.can_detach);
    EXPECT_EQ(fk.count(VORTEL_IOCTL_DETACH), r.detach);
    EXPECT_EQ(clock.slept_us() - before, r.slept_us);
  }
}

TEST_F(Link, DetachAttributes) {
  detach();
  auto *h = mzl::nbm_detach_handle::from_handle_base(static_cast<mzl::handle_base *>(op));
  EXPECT_EQ(code(h->set_uint8_value(137, 1, &err)), 19u);
  EXPECT_STREQ(err.message,
               "The immediate detach feature is not supported by the hardware, no changes were made to the hardware.");
  // Starts at a value that is neither answer, so a read that stored nothing could not pass for the
  // expected 0.
  uint8_t v = 9;
  ASSERT_TRUE(h->get_uint8_value(137, &v));
  EXPECT_EQ(v, 0) << "nothing stored";
  EXPECT_EQ(mzl_nbm_detach_set_force(op, 1, &err), 0u);
  ASSERT_TRUE(h->get_uint8_value(136, &v));
  EXPECT_EQ(v, 1);
  // A setter given a handle of another kind answers 20, whether that is a module or the opposite
  // operation.
  EXPECT_EQ(code(mzl_nbm_detach_set_force(static_cast<mzl::handle_base *>(nbm.get()), 1, &err)), 20u);
  EXPECT_EQ(code(mzl_nbm_attach_set_scan_mode(op, 1, &err)), 20u);
  // Any non-null address will do here; it shows that a failed create clears the output handle.
  mzl_handle_t out = &err;
  EXPECT_EQ(code(mzl_nbm_detach_create(nullptr, &out, &err)), 1u);
  EXPECT_EQ(out, nullptr);
}

TEST_F(Link, Progress) {
  attach();
  auto *a = mzl::nbm_attach_handle::from_handle_base(static_cast<mzl::handle_base *>(op));
  struct row {
    int32_t state, pct;
    uint8_t want;
  };
  // The attach spreads its stages over one scale: 50 percent reads 5 in state 2, 15 in state 4 and
  // 60 in state 5, whose two rows fit 20 + 0.8 * pct. States 3 and 6 read 0 whatever the driver's
  // percentage.
  for (const row &r : std::vector<row>{{2, 50, 5}, {4, 50, 15}, {5, 50, 60}, {5, 100, 100}, {3, 50, 0}, {6, 10, 0}}) {
    SCOPED_TRACE(r.state * 1000 + r.pct);
    state(r.state, 0, r.pct);
    EXPECT_EQ(a->get_progress_percent(), r.want);
  }
  fk.fail_always(VORTEL_IOCTL_GET_CHANNEL_STATE, EIO);
  EXPECT_EQ(a->get_progress_percent(), 0) << "a failed query reads 0";
  fk.fail_always(VORTEL_IOCTL_GET_CHANNEL_STATE, 0);
  mzl_destroy(&op, nullptr);
  detach();
  auto *d = mzl::nbm_detach_handle::from_handle_base(static_cast<mzl::handle_base *>(op));
  // The detach passes the driver's percentage on unscaled, held between 0 and 99: 150 reads 99 and
  // -1 reads 0.
  for (const row &r : std::vector<row>{{6, 40, 40}, {6, 150, 99}, {6, -1, 0}}) {
    SCOPED_TRACE(r.pct);
    state(r.state, 0, r.pct);
    EXPECT_EQ(d->get_progress_percent(), r.want);
  }
}

}  // namespace

namespace {

// After the attach, the units are walked: each block unit's device name and
// path are read again and the system gets 300 ms per unit; cache units and a
// switched-off walk are left alone.
TEST_F(Link, AttachBringsTheUnitsUp) {
  struct row {
    const char *what;
    int auto_online;
    int32_t target;  // the format's target: 1 block, 2 cache
    size_t name_reads;
    uint64_t slept_us;
  };
  const std::vector<row> rows = {
      {"block unit", 1, 1, 1, 300000},
      {"cache unit", 1, 2, 0, 0},
      {"switched off", 0, 1, 0, 0},
  };
  mzl_vsu_set_gather_os_storage_fields(1, nullptr);
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    if (op) mzl_destroy(&op, nullptr);
    // Detached until the attach is sent, attached after it.
    bool attached = false;
    // Replaces the fixture's ATTACH handler, so attach_flags and attach_labels stay empty in this
    // test.
    fk.on(VORTEL_IOCTL_ATTACH, [&](fake_call &) {
      attached = true;
      return 0L;
    });
    // One scripted record could not serve here: the attach is refused with 26 if the channel
    // already reads 6, yet the module has to read as attached once the request has gone out.
    fk.on(VORTEL_IOCTL_GET_CHANNEL_STATE, [&](fake_call &c) {
      vortel_channel_state_arg st{};
      st.state = attached ? 6 : 1;
      st.client_kind = 1;
      std::memcpy(c.arg, &st, sizeof st);
      return 0L;
    });
    fk.fail_always(VORTEL_IOCTL_VSU_ITERATE, EIO);  // no listed units: the whole module
    vortel_format_params_arg p{};
    p.target = r.target;
    fk.script_record(VORTEL_IOCTL_GET_FORMAT_PARAMS, p);
    vortel_data_device_info_arg d{};
    std::snprintf(d.client_name, sizeof d.client_name, "sdz");
    fk.script_record(VORTEL_IOCTL_GET_DATA_DEVICE_INFO, d);
    attach();
    if (!r.auto_online)
      mzl::nbm_attach_handle::from_handle_base(static_cast<mzl::handle_base *>(op))->set_uint8_value(131, 0, nullptr);
    // Emptied after the operation is created, so that the name reads counted are those of the run.
    fk.clear_log();
    const uint64_t before = clock.slept_us();
    EXPECT_EQ(run(), 0u) << err.message;
    EXPECT_EQ(fk.count(VORTEL_IOCTL_GET_DATA_DEVICE_INFO), r.name_reads);
    EXPECT_EQ(clock.slept_us() - before, r.slept_us);
  }
}

}  // namespace
