// The low-level format operation against the fake driver on the manual
// clock: the derived sizes and the validation order, the exact format
// record, and the run's progress, errno mapping and virtual-controller
// restore.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "card/card_model.h"
#include "mzl/handles/format_operation.h"
#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/mzl_ops.h"
#include "mzl/handles/nbm_handle.h"
#include "mzl/handles/vc_data.h"
#include "vlx/clock.h"
#include "vlx/csr.h"
#include "vlx/testing/fake_driver.h"
#include "vlx/testing/fake_media.h"
#include "vlx/tool.h"
#include "vlx/tests/card_in_process.h"
#include "vlx/uvxc.h"

namespace {

using mzl::nbm_handle;
using vlx::testing::fake_call;
using vlx::testing::fake_driver;

// Keeps the low 32 bits, which hold the error code, so the tests can compare plain codes whatever
// domain the result carries.
uint32_t code(vlx_error_code_t r) { return uint32_t(r & 0xFFFFFFFFu); }

constexpr uint64_t kDefault = 400000000000ull;  // 400 GB
constexpr uint64_t kMaximum = 480000000000ull;  // the over-format capacity

// Channel information a format can work from: 60000 LEBs of 64 MiB (room
// for the 400 GB default and the 480 GB maximum), 512-byte sectors, a
// multiplier (the word at 112) of 16.
// The other words are the shared record's.
vortel_channel_info_arg chinfo(uint32_t multiplier = 16) {
  return vlx::testing::chinfo()
      .put(VORTEL_CHINFO_EB_COUNT, 60000)
      .put(VORTEL_CHINFO_EB_BYTES, 64u << 20)
      .put(VORTEL_CHINFO_PACKET_OVERHEAD, multiplier)
      .rec;
}

// Holds a fake driver that describes one detached, healthy module, and a format handle made from
// it. A test changes single driver answers through the helpers below, then validates or runs the
// format.
class Format : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(mzl_nbm_init(), 0u);
    ASSERT_EQ(mzl_nbm_format_init(), 0u);
    fk.add_index(0);
    state(1);
    // Plays the driver's part in the format check. The request is saved before the reply is filled
    // in, so a test can still see the sector size of 0 that the handle sent. A sector size other
    // than 0 is left as it came, and the reservation of 1 MiB is given only when the request asks
    // for one.
    fk.on(VORTEL_IOCTL_FORMAT_CHECK, [this](fake_call &c) {
      auto *rec = static_cast<vortel_format_check_arg *>(c.arg);
      checks.push_back(*rec);
      if (rec->sector_size == 0) rec->sector_size = 512;
      rec->max_capacity = kMaximum;
      rec->default_capacity = kDefault;
      if (rec->create_pps) rec->pps_bytes = 1 << 20;
      return 0L;
    });
    fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, chinfo());
    accept_format();
    format_params(512, 1000);
    vortel_capacity_arg cap{};
    cap.capacity = 4000000000ull;
    fk.script_record(VORTEL_IOCTL_GET_CAPACITY, cap);
    driver(1, 0);
    vortel_device_info_arg dev{};
    fk.script_record(VORTEL_IOCTL_GET_DEVICE_INFO, dev);
    nbm_handle *raw = nullptr;
    ASSERT_EQ(nbm_handle::create_by_index(0, &raw, &err), 0u) << err.message;
    nbm.reset(raw);
    // A handle is an untyped pointer that op() casts back to handle_base, so the nbm_handle
    // pointer has to be converted to its base before it loses its type. The two addresses need not
    // be equal.
    ASSERT_EQ(mzl_nbm_format_create(static_cast<mzl::handle_base *>(raw), &fmt, &err), 0u) << err.message;
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp has failed, and then there may be no format
    // handle yet.
    if (fmt) mzl_destroy(&fmt, nullptr);
  }
  // The default arguments describe an idle module. State 1 with client kind 2 is a format in
  // progress, the same pair that running() reports.
  void state(int32_t s, int32_t client = 1, uint8_t minimal = 0) {
    vortel_channel_state_arg st{};
    st.state = s;
    st.client_kind = client;
    st.minimal = minimal;
    fk.script_record(VORTEL_IOCTL_GET_CHANNEL_STATE, st);
  }
  // The module's current format; a sector size of 0 is a card never formatted.
  void format_params(uint32_t sector_size, uint64_t sector_count) {
    vortel_format_params_arg p{};
    p.format_version = sector_size ? 1 : 0;
    p.sector_size = sector_size;
    p.sector_count = sector_count;
    p.index_type = 1;
    fk.script_record(VORTEL_IOCTL_GET_FORMAT_PARAMS, p);
  }
  void driver(uint8_t leb_map, uint8_t upgrading) {
    vortel_driver_info_arg d{};
    d.mode = VORTEL_DRIVER_MODE_NORMAL;
    d.api_major = 63;
    d.api_minor = 5;
    d.major = 3;
    d.minor = 2;
    d.micro = 14;
    d.build = 1675;
    d.leb_map_present = leb_map;
    d.upgrade_in_progress = upgrading;
    fk.script_record(VORTEL_IOCTL_GET_DRIVER_INFO, d);
  }
  void accept_format() {
    // Accepting the format sets the flag that switches the polls() handler from the detached state
    // to its sequence. A test that installs its own format handler must set the flag too.
    fk.on(VORTEL_IOCTL_FORMAT, [this](fake_call &) {
      formatting = true;
      const char *label = tool_get_progress_label();
      labels.push_back(label ? label : "(none)");
      return 0L;
    });
  }
  // The run's channel states, one a poll after the format was sent; the
  // last one repeats, for the reads of the state after the run (which are
  // no polls of it: the progress is recorded at the sequence's own). Before
  // it, the module reads detached.
  void polls(std::vector<vortel_channel_state_arg> seq) {
    // The handler is called long after polls() has returned, so it keeps its own copy of the
    // sequence.
    fk.on(VORTEL_IOCTL_GET_CHANNEL_STATE, [this, seq](fake_call &c) {
      if (!formatting) {
        vortel_channel_state_arg st{};
        st.state = 1;
        st.client_kind = 1;
        std::memcpy(c.arg, &st, sizeof st);
        return 0L;
      }
      // The index stops at the last state: with five states, the sixth and later reads get index 4
      // again. The sequence must not be empty, because size() - 1 would then wrap around.
      size_t k = poll_count < seq.size() ? poll_count : seq.size() - 1;
      // The progress is read before this poll's state is handed over, so entry k shows what the
      // handle made of the polls before it.
      if (poll_count < seq.size())
        seen_progress.push_back(mzl::nbm_format_handle::from_handle_base(static_cast<mzl::handle_base *>(fmt))
                                    ->get_progress_percent());
      ++poll_count;
      std::memcpy(c.arg, &seq[k], sizeof seq[k]);
      return 0L;
    });
  }
  static vortel_channel_state_arg running(int32_t pct) {
    vortel_channel_state_arg st{};
    st.state = 1;
    st.client_kind = 2;
    st.progress = pct;
    return st;
  }
  // A finished run is told from a running one by client kind 1. The outcome is in last_result, as
  // 0 or a negative errno value.
  static vortel_channel_state_arg done(int32_t result = 0) {
    vortel_channel_state_arg st{};
    st.state = 1;
    st.client_kind = 1;
    st.last_result = result;
    return st;
  }
  mzl::nbm_format_handle *op() const {
    return mzl::nbm_format_handle::from_handle_base(static_cast<mzl::handle_base *>(fmt));
  }
  vlx_error_code_t run_format() {
    // Until the format is sent, state reads must show a detached module again, or the validation
    // of a second run would read from the poll sequence. The poll count is not reset here, so a
    // test that runs several sequences has to do that itself.
    formatting = false;
    vlx_error_code_t r = mzl_op_start(fmt, &err);
    if (r) return r;
    // Starting reports only whether the run could be started. Errors of validation, restore and
    // the format itself come out of this wait.
    return mzl_op_wait_for_result(fmt, &err);
  }

  // Members are destroyed in reverse order, so the nbm handle goes while the driver and the clock
  // still exist. The format handle is a raw pointer and has already been destroyed in TearDown.
  vlx::manual_clock clock;
  fake_driver fk;
  vlx_error_t err{};
  std::unique_ptr<nbm_handle> nbm;
  mzl_handle_t fmt = nullptr;
  std::vector<vortel_format_check_arg> checks;
  size_t poll_count = 0;
  bool formatting = false;
  std::vector<std::string> labels;  // the tools' progress label as each format was sent
  std::vector<uint8_t> seen_progress;
};

TEST_F(Format, SizesFollowTheFormatCheck) {
  EXPECT_EQ(mzl_nbm_format_size_pct(fmt, &err), 100);
  EXPECT_EQ(mzl_nbm_format_max_size_bytes(fmt, &err), kDefault);
  EXPECT_EQ(mzl_nbm_format_size_bytes(fmt, &err), kDefault);
  EXPECT_EQ(mzl_nbm_format_sector_size_bytes(fmt, &err), 512u) << "the driver's default replaces 0";
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks[0].sector_size, 0u);
  EXPECT_EQ(checks[0].target, 1u);
  EXPECT_EQ(checks[0].eb_index, 1);

  // Below one gigabyte: 40, and nothing changes.
  EXPECT_EQ(code(mzl_nbm_format_set_size_bytes(fmt, 999000000ull, &err)), 40u);
  EXPECT_STREQ(err.message, "Minimum format size is 1 GByte.  Try again, specifying a larger format size.");
  EXPECT_EQ(mzl_nbm_format_size_bytes(fmt, &err), kDefault);
  EXPECT_EQ(mzl_nbm_format_size_pct(fmt, &err), 100);

  // The percentage follows the size, rounded down.
  ASSERT_EQ(mzl_nbm_format_set_size_bytes(fmt, 133333333333ull, &err), 0u);
  EXPECT_EQ(mzl_nbm_format_size_pct(fmt, &err), 33);
  // And the size the percentage.
  ASSERT_EQ(mzl_nbm_format_set_size_pct(fmt, 50, &err), 0u);
  EXPECT_EQ(mzl_nbm_format_size_bytes(fmt, &err), kDefault / 2);

  // Over-format takes the larger of the two capacities and a new check.
  const size_t before = checks.size();
  // The share of 50 percent set above survives the change of mode, so the size moves from 200 GB
  // to half of the new maximum, 240 GB.
  ASSERT_EQ(mzl_nbm_format_set_size_mode(fmt, 11, &err), 0u);
  EXPECT_EQ(mzl_nbm_format_max_size_bytes(fmt, &err), kMaximum);
  EXPECT_EQ(mzl_nbm_format_size_bytes(fmt, &err), kMaximum / 2);
  EXPECT_GT(checks.size(), before);
  // Target 1 of this interface reaches the driver as 2, as the last check shows. The over-format
  // maximum stays in force.
  ASSERT_EQ(mzl_nbm_format_set_target(fmt, 1, &err), 0u);
  EXPECT_EQ(mzl_nbm_format_max_size_bytes(fmt, &err), kMaximum);
  EXPECT_EQ(checks.back().target, 2u);
}

TEST_F(Format, ValidationFindsTheFirstFault) {
  ASSERT_EQ(mzl_nbm_format_validate(fmt, &err), 0u) << err.message;
  struct row {
    const char *what;
    // A row gets the fixture itself, so it can change either the handle's parameters or the
    // driver's answers. This needs the fixture's members to be public, because a derived test
    // class cannot reach protected members through a pointer to Format.
    std::function<void(Format *)> set;
    uint32_t want;
    const char *text;  // the start of the message, or null
  };
  // The rows show that the size setters store values out of range and that validation finds them
  // later: 150 percent ends as 39 and 0 percent as 38. One byte above the maximum is refused
  // although both sizes print as 400.000. Sector size 512 is a multiple of 16, but not of 3, and a
  // multiplier of 0 must give the same error and not a division by zero.
  const std::vector<row> rows = {
      {"the maximum itself", [](Format *t) { mzl_nbm_format_set_size_bytes(t->fmt, kDefault, nullptr); }, 0, nullptr},
      {"one byte more", [](Format *t) { mzl_nbm_format_set_size_bytes(t->fmt, kDefault + 1, nullptr); }, 39,
       "Proposed format size 400.000 GBytes is larger than the default size 400.000 GBytes."},
      {"a percentage above 100", [](Format *t) { mzl_nbm_format_set_size_pct(t->fmt, 150, nullptr); }, 39, nullptr},
      {"a percentage of 0", [](Format *t) { mzl_nbm_format_set_size_pct(t->fmt, 0, nullptr); }, 38,
       "Proposed format size of zero is not allowed."},
      {"520 is out of range before it is checked as a power of two",
       [](Format *t) { mzl_nbm_format_set_sector_size_bytes(t->fmt, 520, nullptr); }, 45,
       "Sector size 520 bytes is out of range.  Sector size must be between 512 and 512 bytes."},
      {"ptrim without an index", [](Format *t) {
         // The index is turned off first, then the feature that depends on it is requested. The
         // conflict is reported by validation.
         mzl_nbm_format_set_eb_index_type(t->fmt, 0, nullptr);
         mzl_nbm_format_set_ptrim_available(t->fmt, 1, nullptr);
       }, 91, "Fast rescan support is required"},
      {"atomic writes without an index", [](Format *t) {
         mzl_nbm_format_set_eb_index_type(t->fmt, 0, nullptr);
         mzl_nbm_format_set_atomic_writes_available(t->fmt, 1, nullptr);
       }, 91, nullptr},
      {"attached", [](Format *t) { t->state(6); }, 24, "The device is not detached."},
      {"formatting", [](Format *t) { t->state(1, 2); }, 24, nullptr},
      {"state unreadable", [](Format *t) { t->fk.fail_always(VORTEL_IOCTL_GET_CHANNEL_STATE, EIO); }, 24, nullptr},
      {"minimal", [](Format *t) { t->state(1, 1, 1); }, 8, "Device is not in a valid state"},
      {"failed", [](Format *t) { t->state(10); }, 8, nullptr},
      {"multiplier 0", [](Format *t) { t->fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, chinfo(0)); }, 43,
       "Sector size 512 bytes does not match required multiplier 0."},
      {"multiplier 3", [](Format *t) { t->fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, chinfo(3)); }, 43, nullptr},
      {"no persistent map", [](Format *t) { t->driver(0, 0); }, 31, "Device does not have a persistent LEB map."},
      {"no map while upgrading is allowed", [](Format *t) { t->driver(0, 1); }, 0, nullptr},
      {"a module never formatted has no sector size yet", [](Format *t) { t->format_params(0, 0); }, 0, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    fk.clear(VORTEL_IOCTL_GET_CHANNEL_STATE);
    // An errno of 0 ends the standing failure that the unreadable state row sets up. With the
    // scripts below, every driver answer that a row may change is back to normal, so the rows do
    // not depend on each other.
    fk.fail_always(VORTEL_IOCTL_GET_CHANNEL_STATE, 0);
    state(1);
    fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, chinfo());
    driver(1, 0);
    format_params(512, 1000);
    // The format handle was made from the nbm handle that reset() deletes a few steps below, so it
    // is destroyed first. The new pair also starts with default parameters.
    mzl_destroy(&fmt, nullptr);
    nbm_handle *raw = nullptr;
    ASSERT_EQ(nbm_handle::create_by_index(0, &raw, &err), 0u);
    nbm.reset(raw);
    ASSERT_EQ(mzl_nbm_format_create(static_cast<mzl::handle_base *>(raw), &fmt, &err), 0u);
    r.set(this);
    fk.clear_log();
    vlx_error_code_t got = mzl_nbm_format_validate(fmt, &err);
    EXPECT_EQ(code(got), r.want) << err.message;
    if (r.text) {
      // Searching backwards from position 0 can match only at the start, so this is a test for a
      // prefix.
      EXPECT_EQ(std::string(err.message).rfind(r.text, 0), 0u) << err.message;
    }
    EXPECT_EQ(fk.count(VORTEL_IOCTL_FORMAT), 0u) << "validation sends no format";
    if (r.want != 0) {
      // A failed validation never starts the run either.
      EXPECT_EQ(mzl_op_start(fmt, &err), 0u);
      EXPECT_EQ(code(mzl_op_wait_for_result(fmt, &err)), r.want);
      EXPECT_EQ(fk.count(VORTEL_IOCTL_FORMAT), 0u);
    }
  }
}

TEST_F(Format, TheFormatRecordCarriesTheParametersAndAFreshUuid) {
  ASSERT_EQ(mzl_nbm_format_set_size_bytes(fmt, 200000000000ull, &err), 0u);
  ASSERT_EQ(mzl_nbm_format_set_force(fmt, 1, &err), 0u);
  ASSERT_EQ(mzl_nbm_format_set_ptrim_available(fmt, 1, &err), 0u);
  ASSERT_EQ(mzl_nbm_format_set_create_pstore(fmt, 1, &err), 0u);
  // The 1000 bytes asked for do not reach the format record. The driver answers the check with 1
  // MiB, and the record carries 1048576 / 512 = 2048 sectors.
  ASSERT_EQ(mzl_nbm_format_set_pstore_reserved_bytes(fmt, 1000, &err), 0u);
  polls({done()});
  std::set<std::string> uuids;
  for (int k = 0; k < 2; ++k) {
    // With the log emptied before each run, the record picked out below is the one this run sent.
    fk.clear_log();
    ASSERT_EQ(run_format(), 0u) << err.message;
    std::vector<uint8_t> in;
    for (const auto &e : fk.log())
      if (e.number == VORTEL_IOCTL_FORMAT) in = e.in;
    ASSERT_EQ(in.size(), 56u);
    // The expected record starts as zeros and is compared as a whole, so a byte that the steps
    // below do not name must be sent as 0.
    std::vector<uint8_t> want(56, 0);
    auto put32 = [&](size_t off, uint32_t v) { std::memcpy(want.data() + off, &v, 4); };
    auto put64 = [&](size_t off, uint64_t v) { std::memcpy(want.data() + off, &v, 8); };
    put32(0, 512);
    put32(4, 1);
    put32(8, 2048);  // the driver's 1 MiB reservation in sectors
    // 200000000000 / 512 gives 390625000 sectors.
    put64(16, 200000000000ull / 512);
    // The uuid cannot be known in advance, so its 16 bytes are taken from the record that was
    // sent. They are checked on their own below: not all zero, and different in the two runs.
    std::memcpy(want.data() + 24, in.data() + 24, 16);
    want[41] = 1;  // full index
    want[42] = 1;  // force
    want[45] = 1;  // normal size mode
    want[46] = 1;  // persistent trim
    EXPECT_EQ(in, want);
    uuids.insert(std::string(in.begin() + 24, in.begin() + 40));
    EXPECT_NE(std::string(in.begin() + 24, in.begin() + 40), std::string(16, '\0'));
  }
  EXPECT_EQ(uuids.size(), 2u) << "every run has a uuid of its own";
}

TEST_F(Format, ProgressTakesOnlyRunningValues) {
  polls({running(40), running(100), running(0), running(70), done()});
  // The label belongs to the whole process. Clearing it first makes sure that the text seen below
  // was set by this run.
  tool_set_progress_label(nullptr);
  ASSERT_EQ(run_format(), 0u) << err.message;
  EXPECT_EQ(labels, std::vector<std::string>{"Formatting"}) << "the label is set before the format is sent";
  // What the handle reported as each poll came in.
  EXPECT_EQ(seen_progress, (std::vector<uint8_t>{0, 40, 40, 40, 70}));
  EXPECT_EQ(op()->get_progress_percent(), 100);
  EXPECT_EQ(clock.slept_us(), 4u * 200000u) << "one 200 ms pause after each running poll";
}

TEST_F(Format, RunFailures) {
  struct row {
    const char *what;
    // A row can fail a run in three places: format_errno refuses the request itself, seq ends in a
    // bad result word after the request was accepted, and poll_errno breaks the reading of the
    // state. EAGAIN gives 31 in either of the first two, while EIO in a result word and a failed
    // poll both give 35.
    int format_errno;
    std::vector<vortel_channel_state_arg> seq;
    int poll_errno;
    uint32_t want;
  };
  const std::vector<row> rows = {
      {"EAGAIN", EAGAIN, {done()}, 0, 31},
      {"EBUSY", EBUSY, {done()}, 0, 24},
      {"ENOTTY is not success", ENOTTY, {done()}, 0, 25},
      {"result word", 0, {running(10), done(-EIO)}, 0, 35},
      {"result word EAGAIN", 0, {done(-EAGAIN)}, 0, 31},
      {"a failed poll ends the run", 0, {running(10)}, EIO, 35},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The rows share one fixture. Without this reset, a later row would begin at the last state of
    // its sequence.
    poll_count = 0;
    fk.fail_always(VORTEL_IOCTL_GET_CHANNEL_STATE, 0);
    fk.fail_always(VORTEL_IOCTL_FORMAT, r.format_errno);
    polls(r.seq);
    if (r.poll_errno) {
      // The validation's state reads pass; the run's polls fail.
      fk.on(VORTEL_IOCTL_FORMAT, [this, &r](fake_call &) {
        formatting = true;
        fk.fail_always(VORTEL_IOCTL_GET_CHANNEL_STATE, r.poll_errno);
        return 0L;
      });
    }
    EXPECT_EQ(code(run_format()), r.want) << err.message;
    if (r.format_errno) {
      EXPECT_EQ(poll_count, 0u) << "a refused format is not polled";
    }
    // Puts the normal handler back, since the one above refers to this row and would make the
    // polls of a later row fail.
    accept_format();
  }
}

TEST_F(Format, RestoreRunsOnlyWhileUpgradingOnLaterHardware) {
  struct row {
    uint8_t upgrading;
    uint8_t generation;
    uint8_t vc_number;
    uint32_t want;
    uint64_t slept_us;
  };
  // The restore cannot succeed in this test, so 95 means that it was tried and 0 that it was
  // skipped. It is tried only with the upgrade flag set and a generation above 1. Controller
  // number 1 waits 1, 2, 3 and 4 seconds, 10 seconds in all, before giving up, while number 0
  // fails without a pause.
  const std::vector<row> rows = {
      {0, 2, 1, 0, 0},
      {1, 1, 1, 0, 0},
      {1, 2, 1, 95, (1 + 2 + 3 + 4) * 1000000ull},
      {1, 3, 0, 95, 0},
      // A second format in the process takes the NOR-read semaphore again.
      {1, 2, 0, 95, 0},
  };
  polls({done()});
  for (const row &r : rows) {
    // Packs the row into one number for the failure output: generation 2, upgrading, controller 1
    // reads as 211.
    SCOPED_TRACE(int(r.generation) * 100 + r.upgrading * 10 + r.vc_number);
    driver(1, r.upgrading);
    vortel_device_info_arg dev{};
    // These fields are set by their byte offsets in the record. Access through uint8_t pointers is
    // allowed for an object of any type.
    reinterpret_cast<uint8_t *>(&dev)[295] = r.generation;
    reinterpret_cast<uint8_t *>(&dev)[897] = r.vc_number;
    reinterpret_cast<uint8_t *>(&dev)[898] = 2;
    fk.script_record(VORTEL_IOCTL_GET_DEVICE_INFO, dev);
    // Both handles are made again after the device record has been scripted, so nothing they hold
    // comes from the row before.
    mzl_destroy(&fmt, nullptr);
    nbm_handle *raw = nullptr;
    ASSERT_EQ(nbm_handle::create_by_index(0, &raw, &err), 0u);
    nbm.reset(raw);
    ASSERT_EQ(mzl_nbm_format_create(static_cast<mzl::handle_base *>(raw), &fmt, &err), 0u);
    fk.clear_log();
    // The manual clock adds up its sleeps over all rows, so a row is measured by the difference.
    const uint64_t slept = clock.slept_us();
    EXPECT_EQ(code(run_format()), r.want) << err.message;
    if (r.want) {
      EXPECT_STREQ(err.message, "Completion of a virtual controller change failed.");
      EXPECT_EQ(fk.count(VORTEL_IOCTL_FORMAT), 0u) << "no format after a failed restore";
    } else {
      EXPECT_EQ(fk.count(VORTEL_IOCTL_FORMAT), 1u);
    }
    EXPECT_EQ(clock.slept_us() - slept, r.slept_us);
  }
}

TEST_F(Format, BadHandlesAndSettersRefused) {
  EXPECT_EQ(code(mzl_nbm_format_validate(nullptr, &err)), 1u);
  // The nbm handle is valid but of another kind. Validation answers 1 for it, as for null, while
  // the setter below answers 20.
  EXPECT_EQ(code(mzl_nbm_format_validate(static_cast<mzl::handle_base *>(nbm.get()), &err)), 1u);
  // The output starts as some pointer other than null, so the check below proves that a failed
  // create clears it.
  mzl_handle_t out = &err;
  EXPECT_EQ(code(mzl_nbm_format_create(nullptr, &out, &err)), 1u);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(code(mzl_nbm_format_set_size_bytes(static_cast<mzl::handle_base *>(nbm.get()), kDefault, &err)), 20u);
  EXPECT_EQ(code(op()->set_uint64_value(158, 5, &err)), 5u);
  EXPECT_STREQ(err.message, "Attribute 158 is not settable for object nbm_format.");
  EXPECT_EQ(mzl_nbm_format_has_sparse_min_required_sectors(fmt, nullptr), 0);
}

// The restore reads the saved area from the card's NOR flash and restores
// what it holds: here the history goes to the module, and the image's LEB
// count (another module's) ends the run before any format.
TEST_F(Format, RestoreReadsTheSavedAreaAndRestoresIt) {
  // This path does not exist, so register accesses cannot go through a memory file. The two
  // handlers below carry them to the card model.
  csr_set_mem_path("/nonexistent/mem");
  vlx::testing::QuietHost host;
  card::CardConfig config;
  config.log_limit = 16;
  card::CardModel card(config, host);
  // This test does not read the driver's log. The restored list and the formatting flag hold what
  // it checks.
  fk.set_logging(false);
  fk.on(VORTEL_IOCTL_CSR_READ, [&card](fake_call &c) -> long {
    auto *rec = static_cast<vortel_reg_access_arg *>(c.arg);
    rec->value = card.mmio_read32(rec->offset);
    return 0;
  });
  fk.on(VORTEL_IOCTL_CSR_WRITE, [&card](fake_call &c) -> long {
    auto *rec = static_cast<vortel_reg_access_arg *>(c.arg);
    card.mmio_write32(rec->offset, uint32_t(rec->value));
    return 0;
  });
  std::vector<vortel_history_arg> restored;
  fk.on(VORTEL_IOCTL_SET_HISTORY, [&restored](fake_call &c) {
    restored.push_back(*static_cast<vortel_history_arg *>(c.arg));
    return 0L;
  });
  // Builds the saved area as the restore expects it: the history block, a 32-bit LEB count, four
  // bytes for each LEB, and a text with its terminating zero. The byte at 100 is a marker to
  // recognise the history by.
  std::vector<uint8_t> plain(VORTEL_HISTORY_BYTES, 0);
  plain[100] = 0x5A;
  // The module reports 60000 LEBs, so a count of 8 cannot match it, and the run ends after the
  // history has been restored.
  const uint32_t lebs = 8;
  plain.insert(plain.end(), reinterpret_cast<const uint8_t *>(&lebs), reinterpret_cast<const uint8_t *>(&lebs) + 4);
  plain.resize(plain.size() + 4 * lebs, 0);
  const std::string doc = "<media_event_log/>";
  plain.insert(plain.end(), doc.begin(), doc.end());
  plain.push_back(0);
  std::vector<uint8_t> area(mzl::kVcAreaBytes, 0);
  // compress() takes the room available in n and replaces it with the length written. The rest of
  // the area stays zero.
  uLongf n = uLongf(area.size());
  ASSERT_EQ(compress(area.data(), &n, plain.data(), uLong(plain.size())), Z_OK);
  card.board().nor().chip().set_bytes(mzl::kVcAreaNorAddress, area);

  polls({done()});
  driver(1, 1);
  vortel_device_info_arg dev{};
  reinterpret_cast<uint8_t *>(&dev)[295] = 2;  // later hardware
  reinterpret_cast<uint8_t *>(&dev)[898] = 1;
  fk.script_record(VORTEL_IOCTL_GET_DEVICE_INFO, dev);
  mzl_destroy(&fmt, nullptr);
  nbm_handle *raw = nullptr;
  ASSERT_EQ(nbm_handle::create_by_index(0, &raw, &err), 0u);
  nbm.reset(raw);
  ASSERT_EQ(mzl_nbm_format_create(static_cast<mzl::handle_base *>(raw), &fmt, &err), 0u);
  EXPECT_EQ(code(run_format()), 11u) << err.message;
  ASSERT_EQ(restored.size(), 1u) << "the history went back once, not retried";
  EXPECT_EQ(restored[0].block[100], 0x5A);
  // run_format() clears the flag and the format handler sets it, so false means that no format
  // reached the driver.
  EXPECT_FALSE(formatting) << "no format after a failed restore";
  csr_set_mem_path(nullptr);
}

}  // namespace
