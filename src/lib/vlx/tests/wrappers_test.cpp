// The control-request wrappers against the fake driver: the number each one
// sends, the record size, every field the driver receives, and where each
// output comes from.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vlx/testing/fake_driver.h"
#include "vlx/uvxc.h"

namespace {

using vlx::testing::fake_call;
using vlx::testing::fake_driver;
using vlx::testing::fake_request;

// Reads width bytes at off into the low end of a 64-bit value, as on a little-endian machine. A
// field that does not fit in the record reads as 0, so the length of a record is checked
// separately.
uint64_t get(const std::vector<uint8_t> &b, size_t off, int width) {
  uint64_t v = 0;
  if (off + size_t(width) <= b.size()) std::memcpy(&v, b.data() + off, size_t(width));
  return v;
}

// One number inside a record: its byte offset, its width in bytes and its value. Tests use it both
// for what the driver must receive and for what it answers.
struct field {
  size_t off;
  int width;
  uint64_t value;
};

class Wrappers : public ::testing::Test {
 protected:
  // Opening the device runs the handshake, so the log is cleared afterwards and the tests find
  // just their own requests in it.
  void SetUp() override {
    fk.add_index(0);
    dev = uvxc_open_by_index(0, nullptr);
    ASSERT_NE(dev, nullptr);
    fd = dev->fd;
    fk.clear_log();
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at its assertion, and then there is no device to
    // close.
    if (dev) uvxc_close_errno(dev);
  }
  // The last request of `number` in the log.
  fake_request last(uint32_t number) {
    // Works on its own copy of the log, from the newest entry backwards. When nothing matches, the
    // test is marked as failed and an empty record is returned, so the caller can carry on.
    auto log = fk.log();
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (it->number == number) return *it;
    ADD_FAILURE() << "no request " << std::hex << number;
    return {};
  }
  // Compares the bytes as the driver received them, before an answer was written over the record.
  // Offsets that are not listed go unchecked.
  void expect_fields(const fake_request &r, const std::vector<field> &fields) {
    for (const auto &f : fields)
      EXPECT_EQ(get(r.in, f.off, f.width), f.value) << "offset " << f.off;
  }
  // Answers `number` with the given fields written over the caller's
  // record, and `result`.
  void answer(uint32_t number, std::vector<field> fields, long result = 0) {
    // The fields are captured by value because the handler runs long after this call has returned.
    // They are written even when result is an error; a result of -EBUSY reaches the wrapper's
    // caller as -1 with errno EBUSY.
    fk.on(number, [fields, result](fake_call &c) {
      for (const auto &f : fields) std::memcpy(static_cast<char *>(c.arg) + f.off, &f.value, size_t(f.width));
      return result;
    });
  }

  fake_driver fk;
  uvxc_device *dev = nullptr;
  int fd = -1;
};

// Every wrapper that sends the caller's record unchanged: the record's size
// is the number's, its bytes arrive as they are and the answer lands in it.
TEST_F(Wrappers, PassThroughRecordsArriveUnchangedAndTakeTheAnswer) {
  // A wrapper under one common signature, with the request number and record size it must use.
  struct pass_case {
    const char *name;
    uint32_t number;
    size_t size;
    std::function<int(int, void *)> call;
  };
  // UVXC_PASS_THROUGH expands the macro once per wrapper in its list, so a wrapper added to that
  // list is tested here without further code.
  std::vector<pass_case> cases = {
#define UVXC_PASS_CASE(fn, req, rec)                                                       \
  {#fn, VORTEL_IOCTL_##req, sizeof(rec), [](int fd, void *p) { return uvxc_##fn(fd, static_cast<rec *>(p)); }},
      UVXC_PASS_THROUGH(UVXC_PASS_CASE)
#undef UVXC_PASS_CASE
  };
  // Has to be raised together with the list; it catches an entry that was dropped by accident.
  ASSERT_EQ(cases.size(), 43u);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // For the alert setpoint the request number carries a size of its own, so the wire size is
    // taken from VORTEL_SETPOINT_BYTES and not from the struct.
    const size_t bytes = c.number == VORTEL_IOCTL_SET_ALERT_SETPOINT ? VORTEL_SETPOINT_BYTES : c.size;
    EXPECT_EQ(VORTEL_IOCTL_SIZE_OF(c.number), bytes);
    std::vector<uint8_t> rec(c.size);
    // Gives 1, 8, 15 and so on. As 7 is odd, the pattern repeats only after 256 bytes, so bytes
    // that arrive shifted by a few places do not match.
    for (size_t i = 0; i < rec.size(); ++i) rec[i] = uint8_t(i * 7 + 1);
    const std::vector<uint8_t> sent(rec.begin(), rec.begin() + long(bytes));
    // The record's first byte was sent as 1, so finding 0xEE there later proves that the answer
    // reached the caller's own buffer.
    answer(c.number, {{0, 1, 0xEE}});
    fk.clear_log();
    EXPECT_EQ(c.call(fd, rec.data()), 0);
    auto log = fk.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].number, c.number);
    EXPECT_EQ(log[0].in, sent);
    EXPECT_EQ(rec[0], 0xEE);
    fk.fail_always(c.number, EINVAL);
    EXPECT_EQ(c.call(fd, rec.data()), -1);
    EXPECT_EQ(errno, EINVAL);
    // Takes the failing handler away again before the next case.
    fk.clear(c.number);
  }
}

// Covers the wrappers that build a record from their arguments. A case lists the bytes that must
// arrive, including zeros where the wrapper has to clear the rest.
TEST_F(Wrappers, BuiltRecordsCarryTheirFields) {
  // Going through 32 bits first matches the four-byte field in which the lock request carries the
  // process id.
  const uint64_t pid = uint64_t(uint32_t(getpid()));
  struct built_case {
    const char *name;
    uint32_t number;
    std::function<int(int)> call;
    std::vector<field> sent;
  };
  vortel_channel_info_arg chinfo;
  vortel_channel_state_arg chstate;
  vortel_device_info_arg devinfo;
  vortel_ebmap_entry_arg entry;
  // Filled with 0x77 so that the zeros expected at offsets 6, 8 and 104 can come from the wrapper
  // alone.
  std::memset(&entry, 0x77, sizeof entry);
  uint8_t flag = 9;
  const uint32_t words[4] = {160, 1, 2, 0};
  // Several wrappers share a request and differ in its first word: for the lock 0 releases, 1
  // acquires and 3 clears, for the beacon 1 is on and 0 is off. The hold flag arrives as 1
  // although the call passes 0x101, and the four words of midprom_write are followed by zeros.
  std::vector<built_case> cases = {
      {"get_channel_info", VORTEL_IOCTL_GET_CHANNEL_INFO,
       [&](int f) { return uvxc_get_channel_info(f, 7, &chinfo); }, {{0, 4, 7}}},
      {"get_channel_state", VORTEL_IOCTL_GET_CHANNEL_STATE,
       [&](int f) { return uvxc_get_channel_state(f, 3, &chstate); }, {{0, 4, 3}}},
      {"get_device_info_word", VORTEL_IOCTL_GET_DEVICE_INFO,
       [&](int f) { return uvxc_get_device_info_word(f, 0x1234, &devinfo); }, {{0, 4, 0x1234}}},
      {"get_ebmap_entry", VORTEL_IOCTL_GET_EBMAP_ENTRY,
       [&](int f) { return uvxc_get_ebmap_entry(f, 2, 9, &entry); },
       {{0, 4, 2}, {4, 2, 9}, {6, 2, 0}, {8, 8, 0}, {104, 8, 0}}},
      {"ebmap_entry_flag", VORTEL_IOCTL_GET_EBMAP_ENTRY,
       [&](int f) { return uvxc_ebmap_entry_flag(f, 9, &flag); }, {{0, 4, 0}, {4, 2, 9}}},
      {"count_usable_ebs", VORTEL_IOCTL_COUNT_USABLE_EBS,
       [&](int f) { return int(uvxc_count_usable_ebs(f, 1, 10, 20)); },
       {{0, 4, 1}, {4, 2, 10}, {8, 4, 20}}},
      {"ebmap_hold_writes", VORTEL_IOCTL_EBMAP_HOLD_WRITES,
       [&](int f) { return uvxc_ebmap_hold_writes(f, 0x101); }, {{0, 4, 1}}},
      {"midprom_write", VORTEL_IOCTL_MIDPROM_WRITE,
       [&](int f) { return uvxc_midprom_write(f, words); },
       {{0, 4, 160}, {4, 4, 1}, {8, 4, 2}, {12, 4, 0}, {16, 8, 0}, {1048, 8, 0}}},
      {"beacon_on", VORTEL_IOCTL_GET_PORT_STATUS, [&](int f) { return uvxc_beacon_on(f); }, {{0, 4, 1}}},
      {"beacon_off", VORTEL_IOCTL_GET_PORT_STATUS, [&](int f) { return uvxc_beacon_off(f); }, {{0, 4, 0}}},
      {"lock_acquire", VORTEL_IOCTL_LOCK, [&](int f) { return uvxc_lock_acquire(f); },
       {{0, 4, 1}, {4, 4, pid}}},
      {"lock_release", VORTEL_IOCTL_LOCK, [&](int f) { return uvxc_lock_release(f); },
       {{0, 4, 0}, {4, 4, 0}}},
      {"lock_clear", VORTEL_IOCTL_LOCK, [&](int f) { return uvxc_lock_clear(f); }, {{0, 4, 3}}},
      {"attach", VORTEL_IOCTL_ATTACH, [&](int f) { return uvxc_attach(f, 0x69); }, {{0, 4, 0x69}}},
      {"detach", VORTEL_IOCTL_DETACH, [&](int f) { return uvxc_detach(f); }, {{0, 4, 0}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Answers with success and no bytes, so the wrapper's result depends on the record it built.
    fk.script(c.number, {}, 0);
    fk.clear_log();
    EXPECT_EQ(c.call(fd), 0);
    ASSERT_EQ(fk.log().size(), 1u);
    auto r = last(c.number);
    // The record must be as long as the size encoded in its request number.
    EXPECT_EQ(r.in.size(), VORTEL_IOCTL_SIZE_OF(c.number));
    expect_fields(r, c.sent);
    fk.clear(c.number);
  }
}

TEST_F(Wrappers, OutputsComeFromTheirOffsets) {
  uint8_t flag = 9;
  // The driver's word is 5 and the caller's flag becomes 1, so a nonzero value is reduced to a
  // plain yes.
  answer(VORTEL_IOCTL_GET_EBMAP_ENTRY, {{12, 4, 5}});
  EXPECT_EQ(uvxc_ebmap_entry_flag(fd, 1, &flag), 0);
  EXPECT_EQ(flag, 1);
  answer(VORTEL_IOCTL_GET_EBMAP_ENTRY, {{12, 4, 5}}, -EIO);
  flag = 9;
  EXPECT_EQ(uvxc_ebmap_entry_flag(fd, 1, &flag), -1);
  EXPECT_EQ(flag, 1);  // written even when the request failed

  // The count is returned in 64 bits, so a value with the top bit set stays positive and cannot be
  // mistaken for the -1 of a failure.
  answer(VORTEL_IOCTL_COUNT_USABLE_EBS, {{12, 4, 0xfffffff0u}});
  EXPECT_EQ(uvxc_count_usable_ebs(fd, 0, 0, 1), int64_t(0xfffffff0u));
  fk.fail_always(VORTEL_IOCTL_COUNT_USABLE_EBS, EINVAL);
  EXPECT_EQ(uvxc_count_usable_ebs(fd, 0, 0, 1), -1);

  int32_t owner = 0;
  // A held lock is reported as EBUSY with the holder's process id in the record, so the owner has
  // to be copied out although the call fails.
  answer(VORTEL_IOCTL_LOCK, {{4, 4, 4711}}, -EBUSY);
  EXPECT_EQ(uvxc_lock_query(fd, &owner), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(owner, 4711);
  expect_fields(last(VORTEL_IOCTL_LOCK), {{0, 4, 2}});

  uint8_t on = 0;
  // One word serves both ways: the wrapper sends 2 to ask, and the driver overwrites it with the
  // state. The log keeps the 2, as it holds the bytes that were received.
  answer(VORTEL_IOCTL_GET_PORT_STATUS, {{0, 4, 1}});
  EXPECT_EQ(uvxc_beacon_get(fd, &on), 0);
  EXPECT_EQ(on, 1);
  expect_fields(last(VORTEL_IOCTL_GET_PORT_STATUS), {{0, 4, 2}});

  uint8_t can = 0;
  answer(VORTEL_IOCTL_CAN_DETACH, {{0, 4, 1}});
  EXPECT_EQ(uvxc_can_detach(fd, &can), 0);
  EXPECT_EQ(can, 1);
  expect_fields(last(VORTEL_IOCTL_CAN_DETACH), {{0, 4, 0}});

  vortel_driver_info_arg info;
  // On failure the text is still filled in, so a caller can print it without looking at the result
  // first.
  fk.fail_always(VORTEL_IOCTL_GET_DRIVER_INFO, EIO);
  EXPECT_EQ(uvxc_get_driver_info(fd, &info), -1);
  EXPECT_STREQ(info.version_text, "No version info provided");
  // With the failure removed the fake driver's own answer is back, which has build 1675.
  fk.clear(VORTEL_IOCTL_GET_DRIVER_INFO);
  EXPECT_EQ(uvxc_get_driver_info(fd, &info), 0);
  EXPECT_EQ(info.build, 1675u);
}

TEST_F(Wrappers, ChannelContextRequests) {
  // The channel keeps the reply from offset 8 onwards: the word at 8 appears at info + 0 and the
  // one at 212 at info + 204.
  answer(VORTEL_IOCTL_GET_CHANNEL_INFO, {{8, 4, 0x1234}, {212, 4, 0xabcdef01}, {216, 4, 3}});
  uvxc_channel *ch = uvxc_channel_open(dev, 2);
  ASSERT_NE(ch, nullptr);
  expect_fields(last(VORTEL_IOCTL_GET_CHANNEL_INFO), {{0, 4, 2}});
  uint32_t w = 0;
  std::memcpy(&w, ch->info, 4);
  EXPECT_EQ(w, 0x1234u);
  std::memcpy(&w, ch->info + 204, 4);
  EXPECT_EQ(w, 0xabcdef01u);

  fk.script(VORTEL_IOCTL_CHANNEL_HOLD, {}, 0);
  fk.script(VORTEL_IOCTL_CHANNEL_UNHOLD, {}, 0);
  fk.script(VORTEL_IOCTL_EBMAP_HOLD_WRITES, {}, 0);
  EXPECT_EQ(uvxc_channel_hold(ch), 0);
  expect_fields(last(VORTEL_IOCTL_CHANNEL_HOLD), {{0, 4, 2}});
  EXPECT_EQ(uvxc_channel_unhold(ch), 0);
  expect_fields(last(VORTEL_IOCTL_CHANNEL_UNHOLD), {{0, 4, 2}});
  // Releasing uses the same request as holding writes, with 0 in the first word where a hold sends
  // 1.
  EXPECT_EQ(uvxc_channel_ebmap_release_writes(ch), 0);
  expect_fields(last(VORTEL_IOCTL_EBMAP_HOLD_WRITES), {{0, 4, 0}});

  // Three results to tell apart: 0 when the map is loaded, -2 when the driver says it is not, and
  // the positive errno when the request itself fails.
  answer(VORTEL_IOCTL_GET_EBMAP_STATUS, {{4, 4, 1}});
  EXPECT_EQ(uvxc_channel_ebmap_loaded(ch), 0);
  expect_fields(last(VORTEL_IOCTL_GET_EBMAP_STATUS), {{0, 4, 2}});
  answer(VORTEL_IOCTL_GET_EBMAP_STATUS, {{4, 4, 0}});
  EXPECT_EQ(uvxc_channel_ebmap_loaded(ch), -2);
  fk.fail_always(VORTEL_IOCTL_GET_EBMAP_STATUS, EINVAL);
  EXPECT_EQ(uvxc_channel_ebmap_loaded(ch), EINVAL);

  // The different values 111 and 222 show which offset feeds which output, since the two outputs
  // come in the opposite order to the record. The three reply words are sent as 0xffffffff.
  answer(VORTEL_IOCTL_GET_PAGE_ADDRESS, {{4, 4, 111}, {8, 4, 222}});
  uint32_t unit_offset = 0, units = 0;
  EXPECT_EQ(uvxc_channel_get_page_address(ch, 5, 9, &unit_offset, &units), 0);
  EXPECT_EQ(unit_offset, 222u);  // offset 8
  EXPECT_EQ(units, 111u);        // offset 4
  expect_fields(last(VORTEL_IOCTL_GET_PAGE_ADDRESS),
                {{0, 2, 5}, {2, 2, 9}, {4, 4, 0xffffffff}, {8, 4, 0xffffffff}, {12, 4, 0xffffffff}});
  EXPECT_EQ(uvxc_channel_page_address_of(ch, 5, 9), 111u);

  answer(VORTEL_IOCTL_GET_EB_INFO, {{2, 2, 256}});
  // The result is an int because 256 does not fit in a byte. A failed request shows as 65535 and
  // not as -1.
  EXPECT_EQ(uvxc_channel_get_eb_info(ch, 12), 256);
  expect_fields(last(VORTEL_IOCTL_GET_EB_INFO), {{0, 2, 12}});
  fk.fail_always(VORTEL_IOCTL_GET_EB_INFO, EIO);
  EXPECT_EQ(uvxc_channel_get_eb_info(ch, 12), 65535);

  // The first 60 bytes of the reply are kept as last_status. On a little-endian machine index 0
  // holds 0x08, the low byte of the first value, and index 59 holds 0x11, the high byte of the
  // value that starts at 52.
  answer(VORTEL_IOCTL_LL_REQUEST, {{0, 8, 0x0102030405060708ull}, {52, 8, 0x1112131415161718ull}});
  EXPECT_EQ(uvxc_ll_erase_block(ch, 33), 0);
  // The request begins behind those 60 bytes, with the channel number 2 at offset 60, the block 33
  // at 88 and a data length of 0 at 96.
  expect_fields(last(VORTEL_IOCTL_LL_REQUEST), {{60, 4, 2}, {64, 4, 0}, {68, 4, 3}, {72, 4, 5},
                                                 {84, 4, 0}, {88, 2, 33}, {92, 4, 0}, {96, 4, 0}});
  EXPECT_EQ(ch->last_status[0], 0x08);
  EXPECT_EQ(ch->last_status[59], 0x11);
  EXPECT_EQ(uvxc_channel_close(ch), 0);
  // Closing the channel gives back the use that opening it had counted on the device.
  EXPECT_EQ(dev->users, 0);
}

TEST_F(Wrappers, PageWriteAsksForTheAddressFirstAndSendsTheDataBehindTheHeader) {
  fk.script(VORTEL_IOCTL_GET_CHANNEL_INFO, {}, 0);
  uvxc_channel *ch = uvxc_channel_open(dev, 1);
  ASSERT_NE(ch, nullptr);
  answer(VORTEL_IOCTL_GET_PAGE_ADDRESS, {{4, 4, 111}, {8, 4, 4242}});
  std::vector<uint8_t> data_seen;
  // Copies out the data while the request is running. Its length is at offset 96 and its bytes
  // start right behind the fixed record, at c.arg + c.size.
  fk.on(VORTEL_IOCTL_LL_REQUEST, [&](fake_call &c) {
    uint32_t len = 0;
    std::memcpy(&len, static_cast<char *>(c.arg) + 96, 4);
    auto *d = static_cast<uint8_t *>(c.arg) + c.size;
    data_seen.assign(d, d + len);
    return 0L;
  });
  const uint8_t data[5] = {9, 8, 7, 6, 5};
  fk.clear_log();
  EXPECT_EQ(uvxc_ll_write(ch, 70, 3, 0x6, data, sizeof data), 0);
  // The order matters because the address from the first reply goes into the second request.
  EXPECT_EQ(fk.numbers(), (std::vector<uint32_t>{VORTEL_IOCTL_GET_PAGE_ADDRESS, VORTEL_IOCTL_LL_REQUEST}));
  expect_fields(last(VORTEL_IOCTL_GET_PAGE_ADDRESS), {{0, 2, 70}, {2, 2, 3}});
  // The 4242 at offset 84 is the reply's word from offset 8, not the 111 from offset 4. The call's
  // fourth argument, 6, arrives at 92, and the 5 at 96 is the number of data bytes.
  expect_fields(last(VORTEL_IOCTL_LL_REQUEST), {{60, 4, 1}, {64, 4, 6}, {68, 4, 2}, {72, 4, 1},
                                                 {84, 4, 4242}, {88, 2, 70}, {92, 4, 6}, {96, 4, 5}});
  EXPECT_EQ(data_seen, std::vector<uint8_t>(data, data + 5));
  // The block field is two bytes wide, so 0x10046 arrives as 0x46. This form has no argument for
  // offset 92 and sends 0 there.
  EXPECT_EQ(uvxc_ll_write_page(ch, 0x10046, 3, data, 2), 0);
  expect_fields(last(VORTEL_IOCTL_LL_REQUEST), {{88, 2, 0x46}, {92, 4, 0}, {96, 4, 2}});

  // Without the page's address nothing is written.
  fk.fail_always(VORTEL_IOCTL_GET_PAGE_ADDRESS, EPERM);
  fk.clear_log();
  EXPECT_EQ(uvxc_ll_write(ch, 70, 3, 0, data, sizeof data), -1);
  EXPECT_EQ(errno, EPERM);
  // The write stops after the failed address request, with its errno kept for the caller.
  EXPECT_EQ(fk.count(VORTEL_IOCTL_LL_REQUEST), 0u);
  uvxc_channel_close(ch);
}

// A failed open must leave the device's count of users at 0, or the device would seem to be in use
// by a channel nobody can close. A null device is refused with the same errno.
TEST_F(Wrappers, ChannelOpenFailureUndoesTheCount) {
  fk.fail_always(VORTEL_IOCTL_GET_CHANNEL_INFO, EINVAL);
  EXPECT_EQ(uvxc_channel_open(dev, 9), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(dev->users, 0);
  EXPECT_EQ(uvxc_channel_open(nullptr, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// The hold is sent after a successful reset. When the reset fails, writes are not held, and the
// log shows no second request.
TEST_F(Wrappers, EbmapResetHoldsWritesAfterwardsAndStopsAtTheFirstFailure) {
  fk.script(VORTEL_IOCTL_EBMAP_RESET, {}, 0);
  fk.script(VORTEL_IOCTL_EBMAP_HOLD_WRITES, {}, 0);
  EXPECT_EQ(uvxc_ebmap_reset(fd), 0);
  EXPECT_EQ(fk.numbers(), (std::vector<uint32_t>{VORTEL_IOCTL_EBMAP_RESET, VORTEL_IOCTL_EBMAP_HOLD_WRITES}));
  expect_fields(last(VORTEL_IOCTL_EBMAP_HOLD_WRITES), {{0, 4, 1}});
  fk.fail_always(VORTEL_IOCTL_EBMAP_RESET, EIO);
  fk.clear_log();
  EXPECT_EQ(uvxc_ebmap_reset(fd), -1);
  EXPECT_EQ(fk.count(VORTEL_IOCTL_EBMAP_HOLD_WRITES), 0u);
}

TEST_F(Wrappers, GovernorSampleLevels) {
  // In the raw entry the size takes the low 16 bits of the second word: 0x7000a must come out as
  // 10, without the 7 above it.
  vortel_governor_samples_arg raw{};
  const uint32_t averages[4] = {1999, 2000, 9999, 10000};
  for (int i = 0; i < 4; ++i) raw.ring[i] = {averages[i], 0x70000u | uint32_t(10 + i), 100u + i, 7u + i};
  fk.script_record(VORTEL_IOCTL_GET_GOVERNOR_SAMPLES, raw);
  uvxc_governor_sample out[4];
  ASSERT_EQ(uvxc_get_governor_samples(fd, out), 0);
  // The levels follow the same boundaries as mzl_governor_level, while the average is handed out
  // divided by 1000, so 1999 gives level 10 and 1.999.
  const uint32_t levels[4] = {10, 20, 20, 30};
  for (int i = 0; i < 4; ++i) {
    // Packed members: read them into aligned locals first.
    const uint32_t level = out[i].level;
    const float average = out[i].average;
    const uint16_t size = out[i].size;
    const uint64_t total = out[i].total, count = out[i].count;
    EXPECT_EQ(level, levels[i]);
    EXPECT_FLOAT_EQ(average, averages[i] / 1000.0f);
    EXPECT_EQ(size, 10 + i);
    EXPECT_EQ(total, 100u + i);
    EXPECT_EQ(count, 7u + i);
  }
  static_assert(sizeof(uvxc_governor_sample) == 28, "the library's 28-byte entry");
  // An average of 0 has a level of its own, 0, apart from the 10 that starts at 1.
  raw.ring[0].average = 0;
  fk.script_record(VORTEL_IOCTL_GET_GOVERNOR_SAMPLES, raw);
  ASSERT_EQ(uvxc_get_governor_samples(fd, out), 0);
  const uint32_t level0 = out[0].level;
  EXPECT_EQ(level0, 0u);
}

TEST_F(Wrappers, DriverVersionFitsItsBuffer) {
  // Sixteen bytes give 14 characters of text, "3.2.14.1675 br". The buffer is filled with x first,
  // so a length of 14 shows that the wrapper wrote the end mark itself.
  char small[16];
  std::memset(small, 'x', sizeof small);
  ASSERT_EQ(uvxc_get_driver_version(fd, small, sizeof small), 0);
  EXPECT_EQ(std::strlen(small), 14u);
  EXPECT_EQ(std::string(small), std::string("3.2.14.1675 brindleton@").substr(0, 14));
  fk.fail_always(VORTEL_IOCTL_GET_DRIVER_VERSION, ENOTTY);
  fk.clear_log();
  // The failure text is cut to the buffer as well: seven characters and the end mark fill the 8
  // bytes.
  char tiny[8];
  EXPECT_EQ(uvxc_get_driver_version(fd, tiny, sizeof tiny), -1);
  EXPECT_STREQ(tiny, "No vers");
  EXPECT_EQ(fk.log().size(), 1u);  // no re-handshake for this one
}

TEST_F(Wrappers, PciConfigurationAccess) {
  // The driver answers in 8 bytes and the wrapper hands on the low part that the size code asks
  // for: code 1 gives 0x1234, code 0 gives 0x34.
  answer(VORTEL_IOCTL_PCI_CONFIG_READ, {{32, 8, 0x11223344abcd1234ull}});
  uint16_t word = 0;
  EXPECT_EQ(uvxc_pci_config_read(dev, 1, 5, 0, 2, 0x40, 1, &word), 0);
  EXPECT_EQ(word, 0x1234);
  expect_fields(last(VORTEL_IOCTL_PCI_CONFIG_READ),
                {{0, 4, 1}, {4, 4, 5}, {8, 4, 0}, {12, 4, 2}, {16, 4, 0x40}, {20, 4, 1}, {24, 4, 1}});
  uint8_t byte = 0;
  EXPECT_EQ(uvxc_pci_config_read(dev, 0, 0, 0, 0, 0, 0, &byte), 0);
  EXPECT_EQ(byte, 0x34);
  fk.script(VORTEL_IOCTL_PCI_CONFIG_WRITE, {}, 0);
  // Code 2 writes four bytes; the value travels in the 8-byte field at offset 32 with its upper
  // half zero.
  const uint32_t dword = 0xdeadbeef;
  EXPECT_EQ(uvxc_pci_config_write(dev, 0, 5, 0, 0, 0x10, 2, &dword), 0);
  expect_fields(last(VORTEL_IOCTL_PCI_CONFIG_WRITE), {{16, 4, 0x10}, {20, 4, 2}, {32, 8, 0xdeadbeef}});
  fk.clear_log();
  // Size code 3 is turned down before a request is sent, which the empty log confirms. These two
  // functions return the error number itself, 22 here and EIO below, and not -1.
  EXPECT_EQ(uvxc_pci_config_write(dev, 0, 5, 0, 0, 0x10, 3, &dword), 22);
  EXPECT_EQ(uvxc_pci_config_read(dev, 0, 5, 0, 0, 0x10, 3, &word), 22);
  EXPECT_TRUE(fk.log().empty());
  fk.fail_always(VORTEL_IOCTL_PCI_CONFIG_READ, EIO);
  EXPECT_EQ(uvxc_pci_config_read(dev, 0, 5, 0, 0, 0, 1, &word), EIO);
}

// A driver whose log needs `needed` bytes.
void serve_mel(fake_driver &fk, uint32_t needed) {
  // The first word of the record is the caller's buffer size. When that is too small, the handler
  // writes the needed size over it and returns -ENOSPC; otherwise it fills the needed bytes after
  // that word with 0x5c.
  fk.on(VORTEL_IOCTL_QUERY_MEL, [needed](fake_call &c) {
    uint32_t size = 0;
    std::memcpy(&size, c.arg, 4);
    if (size < needed) {
      std::memcpy(c.arg, &needed, 4);
      return long(-ENOSPC);
    }
    std::memset(static_cast<char *>(c.arg) + 4, 0x5c, needed - 4);
    return 0L;
  });
}

TEST_F(Wrappers, MediaEventLogGrowsToTheReportedSize) {
  serve_mel(fk, 10000);
  // The first request offers 8 bytes and learns that 10000 are needed; the second offers exactly
  // that. Byte 9999 is the last of the log, so reading it checks that the buffer really grew.
  void *log = uvxc_mel_get_log(fd);
  ASSERT_NE(log, nullptr);
  auto reqs = fk.log();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].in.size(), 8u);
  EXPECT_EQ(get(reqs[0].in, 0, 4), 8u);
  EXPECT_EQ(get(reqs[1].in, 0, 4), 10000u);
  EXPECT_EQ(static_cast<unsigned char *>(log)[9999], 0x5c);
  // The log belongs to the caller, who gives it back through uvxc_free.
  uvxc_free(log);
  // The sized form tells the buffer the log arrived in.
  size_t bytes = 0;
  log = uvxc_mel_get_log_sized(fd, &bytes);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(bytes, 10000u);
  uvxc_free(log);
}

TEST_F(Wrappers, MediaEventLogQueryIsBounded) {
  // A driver that always wants more, and one that names an absurd size.
  fk.on(VORTEL_IOCTL_QUERY_MEL, [](fake_call &c) {
    uint32_t size = 0;
    std::memcpy(&size, c.arg, 4);
    // Doubling what it was offered means that no buffer is ever enough: 8, 16, 32 and so on. The
    // limit on rounds has to end this, and the message then carries ENOSPC, 28.
    size *= 2;
    std::memcpy(c.arg, &size, 4);
    return long(-ENOSPC);
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(uvxc_mel_get_log(fd), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unexpected VORTEL_IOCTL_QUERY_MEL result -1 (28)."), std::string::npos) << err;
  EXPECT_EQ(fk.count(VORTEL_IOCTL_QUERY_MEL), size_t(UVXC_MEL_MAX_ROUNDS));
  // One byte over the limit is refused after the first reply, so no second request follows with
  // such a buffer.
  serve_mel(fk, UVXC_MEL_MAX_BYTES + 1);
  fk.clear_log();
  testing::internal::CaptureStderr();
  EXPECT_EQ(uvxc_mel_get_log(fd), nullptr);
  // The text is thrown away, but the capture must be ended before another can begin.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(fk.count(VORTEL_IOCTL_QUERY_MEL), 1u);
  // An error other than ENOSPC is not a request for more room and is reported at once.
  fk.fail_always(VORTEL_IOCTL_QUERY_MEL, EINVAL);
  testing::internal::CaptureStderr();
  EXPECT_EQ(uvxc_mel_get_log(fd), nullptr);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unexpected VORTEL_IOCTL_QUERY_MEL result -1 (22)."), std::string::npos) << err;
}

// The add calls share one record: the block at offset 0, the kind of event at 4, its details from
// 8, the time at 968 to 991 and the flag at 1008. The kinds run from 1 for ECC to 6 for an FPGA
// upset.
TEST_F(Wrappers, MediaEventLogEvents) {
  fk.script(VORTEL_IOCTL_ADD_MEL_EVENT, {}, 0);
  uint8_t counts[480] = {};
  // First and last of 480 one-byte counts, which land at offsets 8 and 487 and so pin both ends of
  // the copy.
  counts[0] = 3;
  counts[479] = 4;
  const uvxc_mel_time t{11, 22, 33};
  EXPECT_EQ(uvxc_mel_add_ecc_event(fd, 17, counts, &t, 1), 0);
  expect_fields(last(VORTEL_IOCTL_ADD_MEL_EVENT), {{0, 4, 17}, {4, 4, 1}, {8, 1, 3}, {487, 1, 4},
                                                    {968, 8, 11}, {976, 8, 22}, {984, 8, 33}, {1008, 1, 1}});
  uint8_t mask[60] = {};
  // The last of 60 mask bytes, expected at 8 + 59 = 67. With a null time the first two time words
  // are sent as all ones and the third as 0.
  mask[59] = 0x80;
  EXPECT_EQ(uvxc_mel_add_program_failure(fd, 5, mask, nullptr, 0), 0);
  expect_fields(last(VORTEL_IOCTL_ADD_MEL_EVENT), {{0, 4, 5}, {4, 4, 3}, {67, 1, 0x80},
                                                    {968, 8, ~0ull}, {976, 8, ~0ull}, {984, 8, 0}});
  EXPECT_EQ(uvxc_mel_add_erase_failure(fd, 6, mask, nullptr, 0), 0);
  expect_fields(last(VORTEL_IOCTL_ADD_MEL_EVENT), {{4, 4, 2}});
  EXPECT_EQ(uvxc_mel_add_init_failure(fd, 1, 2, 3, &t, 0), 0);
  expect_fields(last(VORTEL_IOCTL_ADD_MEL_EVENT), {{0, 4, 0}, {4, 4, 4}, {8, 4, 1}, {12, 4, 2}, {16, 4, 3}});
  // These entries are two bytes each, so 480 of them fill offsets 8 to 967 and the last one starts
  // at 966.
  uint16_t chips[480];
  std::memset(chips, 0xff, sizeof chips);
  chips[0] = 0x0203;
  // The block is cut to 16 bits here, 0x12345 to 0x2345. Both texts have 8 bytes: "vlx-fmt" fits
  // with its end mark, while "reason12345" is cut to "reason12".
  EXPECT_EQ(uvxc_mel_add_user_failure(fd, 0x12345, chips, "vlx-fmt", "reason12345", &t, 1), 0);
  auto r = last(VORTEL_IOCTL_ADD_MEL_EVENT);
  expect_fields(r, {{0, 4, 0x2345}, {4, 4, 5}, {8, 2, 0x0203}, {966, 2, 0xffff}, {1008, 1, 1}});
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.in[992])), "vlx-fmt");
  // Read with a fixed length because the cut text fills its field and has no end mark.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.in[1000]), 8), "reason12");
  // This call takes no time argument, and its time words are sent as 0, unlike the all ones that a
  // null time gives above.
  EXPECT_EQ(uvxc_mel_add_fpga_upset(fd, 0x1122334455ull, 7, 8, 9), 0);
  expect_fields(last(VORTEL_IOCTL_ADD_MEL_EVENT), {{0, 4, 0}, {4, 4, 6}, {8, 8, 0x1122334455ull}, {16, 4, 7},
                                                    {20, 4, 8}, {24, 4, 9}, {968, 8, 0}, {976, 8, 0},
                                                    {984, 8, 0}, {1008, 1, 0}});
}

// The value lies directly behind the header, at rec + 1. Capacity is the room asked for and length
// the bytes in use, here 16 and 3.
TEST(PpsValues, RecordLayout) {
  vortel_pps_key_arg *rec = nullptr;
  const char value[] = "abc";
  ASSERT_EQ(uvxc_pps_value_alloc(3, 4, 5, value, 3, 16, &rec), 0);
  EXPECT_EQ(rec->client, 3);
  EXPECT_EQ(rec->key, 4);
  EXPECT_EQ(rec->index, 5);
  EXPECT_EQ(rec->capacity, 16u);
  EXPECT_EQ(rec->length, 3u);
  EXPECT_EQ(std::memcmp(rec + 1, "abc", 3), 0);
  // Takes the pointer's address so that it can set it to null, which keeps the caller from using
  // the freed record.
  uvxc_pps_value_free(&rec);
  EXPECT_EQ(rec, nullptr);
  // A null value with length 0 is accepted and gives an empty record with room for 8 bytes.
  ASSERT_EQ(uvxc_pps_value_alloc(1, 1, 0, nullptr, 0, 8, &rec), 0);
  EXPECT_EQ(rec->length, 0u);
  uvxc_pps_value_free(&rec);
}

}  // namespace
