// The media-event-log handle and its C functions over the fake driver:
// reading a module's log and writing it out as text, handing a given text
// out unchanged, the checks before a playback, the requests a playback
// makes, and the refusals that keep a module's erase-block map.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mel_fixture.h"
#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/mel_handle.h"
#include "mzl/handles/mzl_mel.h"
#include "mzl/handles/nbm_handle.h"
#include "nbm_fixture.h"
#include "vlx/testing/fake_driver.h"
#include "vlx/uvxc.h"

namespace {

using mzl_test::card_log;
using mzl_test::code;
using mzl_test::serve_card;
using mzl_test::serve_log;
using vlx::testing::fake_call;

class MelHandle : public mzl_test::NbmFixture {
 protected:
  void SetUp() override {
    NbmFixture::SetUp();
    serve_card(fk);
    fk.script(VORTEL_IOCTL_CHANNEL_HOLD, {}, 0);
    fk.script(VORTEL_IOCTL_CHANNEL_UNHOLD, {}, 0);
    fk.script(VORTEL_IOCTL_EBMAP_RESET, {}, 0);
    fk.on(VORTEL_IOCTL_EBMAP_HOLD_WRITES, [this](fake_call &c) {
      uint32_t v = 0;
      std::memcpy(&v, c.arg, 4);
      holds.push_back(v);
      return 0L;
    });
    fk.on(VORTEL_IOCTL_ADD_MEL_EVENT, [this](fake_call &c) {
      vortel_mel_event_arg rec;
      std::memcpy(&rec, c.arg, sizeof rec);
      events.push_back(rec);
      return refuse_events ? -long(EINVAL) : 0L;
    });
    ASSERT_EQ(mzl_nbm_mel_create(&mel, &err), 0u);
    fk.clear_log();
  }
  void TearDown() override { mzl_destroy(&mel, nullptr); }
  mzl::nbm_mel_handle *handle() { return mzl::nbm_mel_handle::from_handle_base(static_cast<mzl::handle_base *>(mel)); }
  void *nbm() { return static_cast<mzl::handle_base *>(h.get()); }
  // Writes the held document into the module; its standard error in `out`.
  vlx_error_code_t write(std::string *out = nullptr) {
    testing::internal::CaptureStderr();
    vlx_error_code_t r = mzl_nbm_mel_write_to_nbm(mel, nbm(), &err);
    std::string e = testing::internal::GetCapturedStderr();
    if (out) *out = e;
    return r;
  }
  // The map requests a write made: reset, then the hold values in order.
  size_t resets() const { return fk.count(VORTEL_IOCTL_EBMAP_RESET); }

  void *mel = nullptr;
  std::vector<uint32_t> holds;
  std::vector<vortel_mel_event_arg> events;
  bool refuse_events = false;
};

TEST_F(MelHandle, NothingToWriteOnAFreshHandle) {
  const char *text = "untouched";
  EXPECT_EQ(code(mzl_nbm_mel_write_to_xml(mel, &text, &err)), 36u);
  EXPECT_EQ(err.code, 36u);
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(code(write()), 36u);
  EXPECT_EQ(resets(), 0u);
  EXPECT_EQ(fk.count(VORTEL_IOCTL_CHANNEL_HOLD), 0u);
}

TEST_F(MelHandle, ALogReadFromAModuleIsConvertedOnce) {
  serve_log(fk, card_log().retire(3, 7).bytes());
  ASSERT_EQ(mzl_nbm_mel_read_from_nbm(mel, nbm(), &err), 0u) << err.message;
  EXPECT_EQ(h->open_count(), 0u) << "the module is closed again";
  const char *first = nullptr, *second = nullptr;
  ASSERT_EQ(mzl_nbm_mel_write_to_xml(mel, &first, &err), 0u);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(first),
            "<?xml version=\"1.0\" ?><media_event_log version=\"3\" major=\"0\" minor=\"0\" micro=\"0\" "
            "serial=\"SN-0042\" pads=\"24\" planes=\"2\" banks=\"4\" blocks=\"64\" program-time=\"0\">"
            "<event type=\"explicit retirement\" leb=\"3\" tool=\"test\" reason=\"worn\">"
            "<failure chip=\"7\" peb=\"1\" /></event></media_event_log>");
  const std::string kept = first;
  h->set_private_override(true);
  handle()->set_private_override(true);
  ASSERT_EQ(mzl_nbm_mel_set_pretty_print(mel, 1, &err), 0u) << err.message;
  ASSERT_EQ(mzl_nbm_mel_write_to_xml(mel, &second, &err), 0u);
  EXPECT_EQ(second, first) << "the same text, pretty_print notwithstanding";
  EXPECT_EQ(std::string(second), kept);

  // Pretty printing applies to a log converted after it was set.
  ASSERT_EQ(mzl_nbm_mel_read_from_nbm(mel, nbm(), &err), 0u);
  ASSERT_EQ(mzl_nbm_mel_write_to_xml(mel, &second, &err), 0u);
  EXPECT_NE(std::string(second).find("\n    <event type=\"explicit retirement\""), std::string::npos) << second;
}

TEST_F(MelHandle, AGivenTextIsHandedOutUnchanged) {
  const char *given = "<media_event_log>  <event type=\"odd\"/>\n</media_event_log>";
  ASSERT_EQ(mzl_nbm_mel_read_from_xml(mel, given, &err), 0u);
  const char *out = nullptr;
  ASSERT_EQ(mzl_nbm_mel_write_to_xml(mel, &out, &err), 0u);
  EXPECT_STREQ(out, given);
  EXPECT_NE(out, given) << "a copy";
  out = "x";
  ASSERT_EQ(mzl_nbm_mel_read_from_xml(mel, nullptr, &err), 0u);
  ASSERT_EQ(mzl_nbm_mel_write_to_xml(mel, &out, &err), 0u);
  EXPECT_EQ(out, nullptr) << "an empty document";
}

TEST_F(MelHandle, ReadAndConvertFailuresAreNeverSuccess) {
  fk.fail_always(VORTEL_IOCTL_QUERY_MEL, EIO);
  testing::internal::CaptureStderr();
  EXPECT_EQ(code(mzl_nbm_mel_read_from_nbm(mel, nbm(), &err)), 35u);
  testing::internal::GetCapturedStderr();
  fk.fail_always(VORTEL_IOCTL_QUERY_MEL, 0);
  // A log the conversion refuses, without any errno behind it.
  serve_log(fk, card_log().entry(1, 1, {5, 0}).bytes());
  ASSERT_EQ(mzl_nbm_mel_read_from_nbm(mel, nbm(), &err), 0u);
  const char *out = "x";
  testing::internal::CaptureStderr();
  EXPECT_EQ(code(mzl_nbm_mel_write_to_xml(mel, &out, &err)), 35u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("No containing event"), std::string::npos);
  EXPECT_STREQ(out, "x");
}

TEST_F(MelHandle, PlaybackIntoAModule) {
  ASSERT_EQ(mzl_nbm_mel_read_from_xml(mel,
                                      "<media_event_log serial=\"SN-0042\" pads=\"24\" blocks=\"64\">"
                                      "<event type=\"explicit retirement\" leb=\"3\"><failure chip=\"7\" peb=\"1\"/>"
                                      "</event><event type=\"erase failure\" leb=\"4\"/></media_event_log>",
                                      &err),
            0u);
  std::string e;
  ASSERT_EQ(write(&e), 0u) << err.message << e;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, uint32_t(VORTEL_MEL_USER_FAILURE));
  EXPECT_EQ(events[0].data.chips[7], 1);
  EXPECT_EQ(resets(), 1u);
  EXPECT_EQ(holds, (std::vector<uint32_t>{1, 0})) << "held for the playback, then written";
  const auto order = fk.numbers();
  EXPECT_EQ(fk.count(VORTEL_IOCTL_CHANNEL_HOLD), 1u);
  EXPECT_EQ(order.back(), uint32_t(VORTEL_IOCTL_CHANNEL_UNHOLD)) << "released at the end";
  EXPECT_EQ(h->open_count(), 0u);

  // Without persist_to_device the map stays held in the driver.
  holds.clear();
  handle()->set_private_override(true);
  ASSERT_EQ(mzl_nbm_mel_set_persist_to_device(mel, 0, &err), 0u);
  ASSERT_EQ(write(), 0u);
  EXPECT_EQ(holds, (std::vector<uint32_t>{1}));

  // A refused event: 64, and the map is not written.
  holds.clear();
  ASSERT_EQ(mzl_nbm_mel_set_persist_to_device(mel, 1, &err), 0u);
  refuse_events = true;
  EXPECT_EQ(code(write(&e)), 64u);
  EXPECT_EQ(events.size(), 6u) << "every event was still tried";
  EXPECT_EQ(holds, (std::vector<uint32_t>{1}));
  EXPECT_EQ(fk.numbers().back(), uint32_t(VORTEL_IOCTL_CHANNEL_UNHOLD));
}

TEST_F(MelHandle, RefusalsBeforeTheMapIsTouched) {
  handle()->set_private_override(true);
  struct row {
    const char *what;
    const char *text;  // null: an empty document
    bool ignore;
    uint32_t code;
    const char *line;
    bool reset;  // the map was reset and played into
  };
  const std::vector<row> rows = {
      {"empty document", nullptr, false, 36, "", false},
      {"empty document, ignoring", nullptr, true, 36, "", false},
      {"not XML", "<media_event_log", false, 36, "", false},
      {"no root", "<other/>", false, 36, "", false},
      {"no root, ignoring", "<other/>", true, 36, "", false},
      {"another card", "<media_event_log serial=\"SN-9\"><event type=\"erase failure\" leb=\"1\"/></media_event_log>",
       false, 63,
       "This Media Event Log was retrieved from the card with serial number SN-9; the selected card has serial "
       "number SN-0042.\n",
       false},
      {"another geometry", "<media_event_log blocks=\"128\"/>", false, 63,
       "This Media Event Log was retrieved from a card with 128 erase blocks; the selected card has 64 erase "
       "blocks.\n",
       false},
      {"another card, ignoring",
       "<media_event_log serial=\"SN-9\"><event type=\"erase failure\" leb=\"1\"/></media_event_log>", true, 0, "",
       true},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    fk.clear_log();
    events.clear();
    holds.clear();
    ASSERT_EQ(mzl_nbm_mel_set_ignore_incompatibility(mel, r.ignore, &err), 0u);
    ASSERT_EQ(mzl_nbm_mel_read_from_xml(mel, r.text, &err), 0u);
    std::string e;
    EXPECT_EQ(code(write(&e)), r.code);
    EXPECT_EQ(e, r.line);
    EXPECT_EQ(resets(), r.reset ? 1u : 0u);
    EXPECT_EQ(events.size(), r.reset ? 1u : 0u);
    EXPECT_EQ(holds.empty(), !r.reset);
    EXPECT_EQ(fk.count(VORTEL_IOCTL_CHANNEL_HOLD), fk.count(VORTEL_IOCTL_CHANNEL_UNHOLD));
    EXPECT_EQ(h->open_count(), 0u);
  }
  // A channel that cannot be held: 10.
  fk.fail_always(VORTEL_IOCTL_CHANNEL_HOLD, EBUSY);
  ASSERT_EQ(mzl_nbm_mel_read_from_xml(mel, "<media_event_log/>", &err), 0u);
  EXPECT_EQ(code(write()), 10u);
  EXPECT_EQ(h->open_count(), 0u);
}

TEST_F(MelHandle, SwitchesAndHandleKinds) {
  // Private switches need the unlock or the handle's override; the old
  // value stays.
  EXPECT_EQ(code(mzl_nbm_mel_set_pretty_print(mel, 1, &err)), 17u);
  EXPECT_FALSE(handle()->pretty_print());
  EXPECT_EQ(code(mzl_nbm_mel_set_persist_to_device(mel, 0, &err)), 17u);
  EXPECT_TRUE(handle()->persist_to_device());
  handle()->set_private_override(true);
  ASSERT_EQ(mzl_nbm_mel_set_ignore_incompatibility(mel, 7, &err), 0u);
  EXPECT_TRUE(handle()->ignore_incompatibility());

  const char *text = nullptr;
  EXPECT_EQ(code(mzl_nbm_mel_set_pretty_print(nbm(), 1, &err)), 20u);
  EXPECT_EQ(code(mzl_nbm_mel_set_pretty_print(nullptr, 1, &err)), 1u);
  EXPECT_EQ(code(mzl_nbm_mel_write_to_xml(nbm(), &text, &err)), 1u);
  EXPECT_EQ(code(mzl_nbm_mel_read_from_xml(nullptr, "", &err)), 1u);
  EXPECT_EQ(code(mzl_nbm_mel_read_from_nbm(mel, mel, &err)), 1u) << "the module must be a flash module";
  EXPECT_EQ(code(mzl_open(mel, &err)), 20u);
}

}  // namespace
