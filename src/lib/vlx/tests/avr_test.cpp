// AVR programming against the card's PDI port model and, over the serial
// link, against the controller AVR of the management network: image
// checks before anything is touched, the section order and page sizes,
// the verify budget, the erases, the board processor's restart and the
// lock. The waits run on the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "card/pdi_port.h"
#include "card_in_process.h"
#include "vlx/avr.h"

namespace {

using card::AvrNvm;
using card::PdiPort;

// One entry of the image's section table together with its payload. The tests hand a list of these
// to avr_image, which derives the offset and length from the data, so a test that wants a wrong
// table entry has to patch the finished image afterwards.
struct section {
  uint32_t kind;
  std::vector<uint8_t> data;
};

// Writes x low byte first over four existing bytes. The vector does not grow, so at + 4 must lie
// within it; later calls may overwrite a field, which is how the refusal cases damage a good
// image.
void put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; i++) v[at + i] = uint8_t(x >> (8 * i));
}

// Header of 132 bytes, then the sections' data in order.
std::vector<uint8_t> avr_image(const std::vector<section> &sections) {
  // The header stays zero wherever nothing is written. At 12 bytes an entry starting at byte 12,
  // ten entries fill the 132 bytes exactly, so callers may pass ten sections at most.
  std::vector<uint8_t> v(AVR_HEADER_BYTES, 0);
  put32(v, 0, 1);
  put32(v, 8, uint32_t(sections.size()));
  for (size_t i = 0; i < sections.size(); i++) {
    put32(v, 12 + 12 * i, sections[i].kind);
    // The offset is the image's size before this section's data is appended. With one fuse byte
    // and ten application bytes the offsets are 132 and 133, and the image ends at 143.
    put32(v, 16 + 12 * i, uint32_t(v.size()));
    put32(v, 20 + 12 * i, uint32_t(sections[i].data.size()));
    v.insert(v.end(), sections[i].data.begin(), sections[i].data.end());
  }
  return v;
}

// A repeatable pattern, so an expected byte can be worked out again from n and seed. Values wrap
// at 256: bytes(10, 5)[9] is 5 + 9 * 13 = 122.
std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 13);
  return v;
}

// The search resumes one character after each hit, so overlapping matches would count too.
unsigned count(const std::string &text, const std::string &what) {
  unsigned n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Adds the PDI lock and shortcuts to the modelled chip to the in-process card. The lock calls take
// no card or handle, so each test has to leave the lock destroyed for the next one.
class Avr : public vlx::testing::CardInProcess {
 protected:
  // The base comes first because it opens the device and fills csr, which every programming call
  // here uses. The port pointer is borrowed from the card model, a member of the fixture, and
  // stays valid for the whole test.
  void SetUp() override {
    CardInProcess::SetUp();
    ASSERT_EQ(pdi_lock_create(), 0);
    pdi = &card.board().pdi();
  }
  void TearDown() override {
    pdi_lock_destroy();
    CardInProcess::TearDown();
  }
  // Runs the PDI programmer over the fixture's csr handle. Without a sink it passes null, so most
  // tests run with no progress reports.
  int program(const std::vector<uint8_t> &img, int *status, const progress_sink_t *sink = nullptr) {
    return smp_program_pdi(&csr, img.data(), img.size(), sink, status);
  }
  // Returns the live model, not a copy: its counters and write lists keep growing across several
  // programming runs within one test.
  AvrNvm &chip() { return pdi->chip(); }
  PdiPort *pdi = nullptr;
};

TEST_F(Avr, EmptyFuseSectionStillErases) {
  card::MgmtProcessor &mp = card.board().enable_mgmt();
  // An empty section adds a table entry but no data, so the image is the bare header of 132 bytes.
  const std::vector<uint8_t> img = avr_image({{AVR_KIND_FUSES, {}}});
  ASSERT_EQ(img.size(), 132u);
  int status = -1;
  // The manual clock only accumulates, so the time of this run is the difference from here.
  const uint64_t slept = clock.slept_us();
  ASSERT_EQ(program(img, &status), 0);
  EXPECT_EQ(status, 0);
  // Both erases happen although the image carries no byte for either memory; erasing does not
  // depend on which sections are present.
  EXPECT_EQ(chip().chip_erases, 1u);
  EXPECT_EQ(chip().user_sig_erases, 1u);
  EXPECT_TRUE(chip().page_writes.empty());
  EXPECT_TRUE(chip().fuse_writes.empty());
  EXPECT_TRUE(chip().running);
  // The port has to be given back as well: the chip runs again and the PDI interface is off once
  // the call returns.
  EXPECT_FALSE(pdi->enabled());
  // The board processor is restarted by one pulse of bit 27 and given 5 s.
  EXPECT_EQ(mp.resets(), 1u);
  // The restart bit must read back as zero, otherwise the pulse was begun but not ended.
  EXPECT_EQ(control(CSR_SMP_CONTROL) & SMP_CONTROL_RESTART, 0u);
  // The lower bound is 5.2 s on the manual clock, so the test itself does not wait. It is a
  // minimum, and further sleeps may add to it.
  EXPECT_GE(clock.slept_us() - slept, 5000000u + 200000u);
}

TEST_F(Avr, SectionsInPagesFusesFirst) {
  // The sizes are picked against the 512-byte page: 1025 is two full pages and one byte, while 40
  // and 20 each fit into a single partial page.
  const auto app = bytes(1025, 1), boot = bytes(40, 2), sig = bytes(20, 3);
  const std::vector<uint8_t> fuses = {0x11, 0x22, 0x33};
  // The fuse section stands last in the table: it trades places with the
  // first, so fuses go first and the application last.
  const auto img = avr_image({{AVR_KIND_APPLICATION, app},
                              {9, bytes(5, 4)},
                              {AVR_KIND_BOOT, boot},
                              {AVR_KIND_USER_SIGNATURE, sig},
                              {AVR_KIND_FUSES, fuses}});
  // A static can be used in a lambda that captures nothing. It outlives the test body, so it is
  // emptied first in case the test is repeated in the same process.
  static std::vector<unsigned> percents;
  percents.clear();
  progress_sink_t sink{};
  sink.report = [](uint32_t, uint32_t, uint16_t pct, uint32_t) { percents.push_back(pct); };
  int status = -1;
  ASSERT_EQ(program(img, &status, &sink), 0);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(chip().fuse_writes.size(), 3u);
  // Each fuse is written by itself as an address and value pair, in ascending order from the base.
  EXPECT_EQ(chip().fuse_writes[0], (std::pair<uint32_t, uint8_t>{AVR_FUSE_BASE, 0x11}));
  // Boot, the signature row, then 1025 bytes as 512, 512 and 1.
  struct want {
    uint8_t command;
    uint32_t address;
    unsigned loaded;
  };
  // After the swap the table reads fuses, kind 9, boot, signature, application. Kind 9 is unknown
  // and leaves no page write, so the boot page is the first one expected.
  const want pages[] = {{0x2D, AVR_BOOT_BASE, 40},
                        {0x1A, AVR_USER_SIGNATURE_BASE, 20},
                        {0x25, AVR_APPLICATION_BASE, 512},
                        {0x25, AVR_APPLICATION_BASE + 512, 512},
                        {0x25, AVR_APPLICATION_BASE + 1024, 1}};
  // An assertion rather than an expectation, because the loop below indexes page_writes by the
  // length of the expected list.
  ASSERT_EQ(chip().page_writes.size(), std::size(pages));
  for (size_t i = 0; i < std::size(pages); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chip().page_writes[i].command, pages[i].command);
    EXPECT_EQ(chip().page_writes[i].address, pages[i].address);
    EXPECT_EQ(chip().page_writes[i].loaded, pages[i].loaded);
  }
  EXPECT_TRUE(std::equal(app.begin(), app.end(), chip().app.begin()));
  // The byte after the last one written still has its erased value, so the one-byte page was not
  // padded with anything else.
  EXPECT_EQ(chip().app[1025], 0xFF);
  EXPECT_TRUE(std::equal(boot.begin(), boot.end(), chip().boot.begin()));
  EXPECT_TRUE(std::equal(sig.begin(), sig.end(), chip().user_sig.begin()));
  EXPECT_EQ(chip().fuses[2], 0x33);
  // Reports at most every 250 ms, rising; the skipped section counts in
  // the total.
  ASSERT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  // The sections hold 1025 + 5 + 40 + 20 + 3 = 1093 bytes, and the 5 of kind 9 are never
  // programmed, so the last report stays short of 100.
  EXPECT_LT(percents.back(), 100u);
}

TEST_F(Avr, RefusedImagesTouchNothing) {
  // Takes the image by value, so each case damages its own copy and the good image is still whole
  // for the last step.
  auto with = [](std::vector<uint8_t> v, size_t at, uint32_t x) {
    put32(v, at, x);
    return v;
  };
  const auto good = avr_image({{AVR_KIND_FUSES, {1}}, {AVR_KIND_APPLICATION, bytes(10, 5)}});
  // A header alone with a count of ten and zeroed entries.
  std::vector<uint8_t> ten(AVR_HEADER_BYTES, 0);
  put32(ten, 0, 1);
  put32(ten, 8, 10);
  // In the good image the application entry is the second one, so its length field is at 20 + 12.
  // It starts at 133 in 143 bytes: length 11 ends at 144, one too far, and 0xFFFFFFFF - 100 plus
  // 133 wraps to 32, which a 32-bit sum would accept.
  const struct {
    const char *name;
    std::vector<uint8_t> image;
    const char *reason;
  } cases[] = {
      {"131 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 131), "too short"},
      {"format 2", with(good, 0, 2), "format 2"},
      {"ten sections", ten, "10 sections"},
      {"no fuse section", avr_image({{AVR_KIND_APPLICATION, bytes(10, 5)}}), "no fuse section"},
      {"fuses of 9 bytes", avr_image({{AVR_KIND_FUSES, bytes(9, 6)}}), "larger than its memory"},
      // offset + length wraps in 32 bits to inside the image
      {"length that wraps", with(good, 20 + 12, 0xFFFFFFFFu - 100), "outside the image"},
      {"past the image", with(good, 20 + 12, 11), "outside the image"},
      {"user signature of 513", avr_image({{AVR_KIND_FUSES, {}}, {AVR_KIND_USER_SIGNATURE, bytes(513, 7)}}),
       "larger than its memory"},
      {"boot of 8 KiB + 1", avr_image({{AVR_KIND_FUSES, {}}, {AVR_KIND_BOOT, bytes(8193, 8)}}),
       "larger than its memory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(program(c.image, &status), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(status, AVR_STATUS_FAILED);
    // The counter is never reset, so zero here covers this case and all earlier ones: the image is
    // checked before the first port access.
    EXPECT_EQ(pdi->accesses(), 0u);
  }
  // The same checks pass the good image, which then programs.
  int status = -1;
  EXPECT_EQ(program(good, &status), 0);
  // Byte 9 is the last of the ten, so the whole section arrived; its value is 122.
  EXPECT_EQ(chip().app[9], bytes(10, 5)[9]);
}

TEST_F(Avr, PortThatDoesNotAnswerRefuses) {
  const struct {
    PdiPort::Answer answer;
    const char *message;
  } cases[] = {
      {PdiPort::Answer::Unavailable,
       "Error: Unable to update SMP, PDI unavailable in current firmware (Firmware Version 110000).\n"},
      {PdiPort::Answer::Dead, "Error: Unable to update SMP, can't communicate with device (Firmware Version 110000).\n"},
  };
  for (const auto &c : cases) {
    pdi->answer = c.answer;
    // Accesses add up over both cases, so each one is measured from its own starting point.
    const unsigned before = pdi->accesses();
    int status = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(program(avr_image({{AVR_KIND_FUSES, {1}}}), &status), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(status, AVR_STATUS_FAILED);
    EXPECT_EQ(pdi->accesses() - before, 1u) << "the control register read, nothing written";
    // The target was never taken out of normal operation, since the refusal comes before any write
    // to the port.
    EXPECT_TRUE(chip().running);
    EXPECT_TRUE(chip().fuse_writes.empty());
  }
}

TEST_F(Avr, VerifyBudgetServesTheSection) {
  // With -1 the model goes on failing page writes without running out; a positive number, as
  // further down, fails that many and then lets them pass.
  chip().failing_page_writes = -1;
  int status = -1;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  // 600 bytes make two pages, 512 and 88, so a programmer that went on after giving up on the
  // first page would show up in the write count.
  EXPECT_EQ(program(avr_image({{AVR_KIND_FUSES, {}}, {AVR_KIND_APPLICATION, bytes(600, 9)}}), &status), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, AVR_STATUS_FAILED);
  // The final error goes to stderr once, while each failed attempt prints its own line to stdout;
  // that is why both streams are captured.
  EXPECT_EQ(count(err, "Too many AVR flash page verification failures\n"), 1u) << err;
  EXPECT_EQ(count(out, "verify failed 00800000\n"), 16u) << out;
  EXPECT_EQ(chip().page_writes.size(), 16u) << "the first page never passed; the second was not tried";
  EXPECT_TRUE(chip().running) << "the target leaves reset after a failed run";
  // Fifteen failed attempts leave one: the page then passes, and so do the
  // others.
  chip().failing_page_writes = 15;
  // The writes of the failed run are still in the list and would spoil the count below.
  chip().page_writes.clear();
  testing::internal::CaptureStdout();
  EXPECT_EQ(program(avr_image({{AVR_KIND_FUSES, {}}, {AVR_KIND_APPLICATION, bytes(1200, 9)}}), &status), 0);
  EXPECT_EQ(count(testing::internal::GetCapturedStdout(), "verify failed"), 15u);
  // 1200 bytes are three pages of 512, 512 and 176. Fifteen failed writes of the first page plus
  // one good write for each page make 18.
  EXPECT_EQ(chip().page_writes.size(), 15u + 3u);
  EXPECT_EQ(status, 0);
}

TEST_F(Avr, LockAndRefusedReads) {
  // Undoes the lock made by the fixture's SetUp, so that programming starts without one.
  pdi_lock_destroy();
  int status = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(program(avr_image({{AVR_KIND_FUSES, {}}}), &status), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "PDI lock not initialized, can't synchronize.\n");
  EXPECT_EQ(pdi->accesses(), 0u);
  ASSERT_EQ(pdi_lock_create(), 0);
  // A second create on an existing lock succeeds and adds nothing to undo: the single destroy in
  // TearDown is enough.
  ASSERT_EQ(pdi_lock_create(), 0) << "made once";
  // A refused read fails the transfer; the lock is posted all the same.
  refuse_reads = true;
  EXPECT_EQ(program(avr_image({{AVR_KIND_FUSES, {1}}}), &status), -1);
  EXPECT_EQ(status, AVR_STATUS_FAILED);
  EXPECT_TRUE(chip().fuse_writes.empty());
  refuse_reads = false;
  // This run needs the lock again, so it gets through only if the failed run before it released
  // the lock.
  EXPECT_EQ(program(avr_image({{AVR_KIND_FUSES, {1}}}), &status), 0);
  // The list covers both runs, and its one entry comes from the second.
  EXPECT_EQ(chip().fuse_writes.size(), 1u);
}

// Adds the management network with its default nodes, for programming an AVR that is reached
// through the management processor instead of the card's own PDI port.
class AvrOverLink : public Avr {
 protected:
  void SetUp() override {
    Avr::SetUp();
    mp = &card.board().enable_mgmt();
    mp->use_default_topology();
  }
  card::MgmtProcessor *mp = nullptr;
};

TEST_F(AvrOverLink, ProgramsTheControllerItFinds) {
  const auto app = bytes(150, 1), sig = bytes(10, 2);
  const std::vector<uint8_t> fuses = {0xA1, 0xA2};
  const auto img =
      avr_image({{AVR_KIND_APPLICATION, app}, {AVR_KIND_USER_SIGNATURE, sig}, {AVR_KIND_FUSES, fuses}});
  // The controller is the node at path {1}. It has its own chip model, separate from the one
  // behind chip(), so the two targets can be told apart.
  AvrNvm &avr = *mp->node({1})->avr;
  int status = -1;
  ASSERT_EQ(avr_program_controller(&csr, img.data(), img.size(), nullptr, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(avr.fuses[0], 0xA1);
  EXPECT_EQ(avr.fuses[1], 0xA2);
  EXPECT_EQ(avr.chip_erases, 1u);
  EXPECT_EQ(avr.user_sig_erases, 1u);
  EXPECT_TRUE(std::equal(app.begin(), app.end(), avr.app.begin()));
  EXPECT_EQ(avr.app[150], 0xFF) << "the last chunk carries only the section's bytes";
  EXPECT_TRUE(std::equal(sig.begin(), sig.end(), avr.user_sig.begin()));
  EXPECT_TRUE(avr.running);
  // The requests went to the controller only, fuses first (the fuse
  // section traded places with the first), the data in
  // chunks of at most 64 bytes, and the end request last.
  std::vector<std::pair<uint8_t, uint32_t>> seen;
  // Every logged write must name node {1}. The command and object are collected in order, so the
  // whole sequence can be compared at once.
  for (const auto &w : mp->writes) {
    EXPECT_EQ(w.node, std::vector<uint8_t>{1});
    seen.push_back({w.command, w.object});
  }
  // The 150 application bytes are sent at offsets 0, 64 and 128, and the 10 signature bytes fit in
  // one request.
  const std::vector<std::pair<uint8_t, uint32_t>> want = {
      {19, AVR_FUSE_BASE},     {19, AVR_FUSE_BASE + 1},       {19, 0},
      {19, 0},                 {19, AVR_USER_SIGNATURE_BASE}, {18, AVR_USER_SIGNATURE_BASE},
      {18, AVR_APPLICATION_BASE}, {18, AVR_APPLICATION_BASE + 64}, {18, AVR_APPLICATION_BASE + 128},
      {19, 0}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(mp->writes.back().data, (std::vector<uint8_t>{3, 0}));
  // Index 8 is the third application chunk, which carries 150 - 128 = 22 bytes.
  EXPECT_EQ(mp->writes[8].data.size(), 22u);
  // Nothing reached the PDI port beyond its availability check.
  EXPECT_TRUE(pdi->chip().fuse_writes.empty());
}

TEST_F(AvrOverLink, NoControllerOnThePath) {
  // The node still answers but with another type, so the search fails on what it finds and not for
  // lack of a reply.
  mp->node({1})->type = 5;
  int status = -1;
  testing::internal::CaptureStderr();
  // The temporary image lives until the end of the full expression, so its data pointer is valid
  // during the call. An empty fuse section gives the 132 bytes passed as the size.
  EXPECT_EQ(avr_program_controller(&csr, avr_image({{AVR_KIND_FUSES, {}}}).data(), 132, nullptr, &status), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to detect Controller AVR.\n");
  EXPECT_EQ(status, AVR_STATUS_FAILED);
  // The controller is looked for before anything is sent, so no write reached the network.
  EXPECT_TRUE(mp->writes.empty());
  // The same with nobody giving an address.
  mp->silent = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(avr_program_controller(&csr, avr_image({{AVR_KIND_FUSES, {}}}).data(), 132, nullptr, &status), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to initialize PMP.\n");
  // The counter spans both runs: one request from the first, then twelve unanswered ones before
  // the call gives up.
  EXPECT_EQ(mp->address_requests(), 1u + 12u) << "one handshake that worked, then twelve tries";
}

}  // namespace
