// A host process that dies with the card in it: what the media file keeps,
// and the hold-up area's write-out when the file is opened again.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "nand_fixture.h"

namespace {

using namespace cardtest;

// What the child reports through its pipe: a page's first half or second
// half acknowledged (the packetizer's completion), or its program
// completed; then the point where it waits to be killed.
enum Stage : uint32_t { kFirstHalf = 1, kSecondHalf = 2, kProgrammed = 3, kWaiting = 4 };
struct Note {
  uint32_t page, stage;
};

struct HoldUpTest : NandFixture {
  static constexpr unsigned kPages = 40;
  static constexpr uint32_t kFirstEb = 7;
  // Page k: bank k % 4, then rows on through erase blocks 7, 8, ...
  static unsigned bank_of(unsigned k) { return k % 4; }
  uint32_t eb_of(unsigned k) const { return kFirstEb + k / 4 / geo.pages; }
  uint32_t row_of(unsigned k) const { return k / 4 % geo.pages; }
  std::vector<uint8_t> page_data(unsigned k) {
    std::mt19937 r(1000 + k);
    std::vector<uint8_t> v(page_data_bytes(shape));
    for (auto &b : v) b = uint8_t(r());
    return v;
  }
  std::string media() const { return (tmp / "media").string(); }
  // Page k's data bytes as the reopened array holds them (no card sets its
  // ECC mode there: the chunks' data bytes are taken here).
  std::vector<uint8_t> stored(unsigned k) {
    const std::vector<uint8_t> raw = nand->raw_page(0, bank_of(k), eb_of(k), row_of(k), layout());
    const uint32_t rc = nand->code().codeword_bytes(), dc = nand->code().data_bytes();
    std::vector<uint8_t> out;
    for (size_t c = 0; (c + 1) * rc <= raw.size(); ++c)
      out.insert(out.end(), raw.begin() + std::ptrdiff_t(c * rc), raw.begin() + std::ptrdiff_t(c * rc + dc));
    return out;
  }

  // The child: a card on the media file written page by page, each
  // acknowledgement noted as the card gives it; `stop_at` (a page) makes
  // it stop once that page's first half is acknowledged and wait.
  [[noreturn]] void child(int fd, bool armed, int stop_at) {
    make();
    if (armed) em->arm_powercut_flush();
    drv->doorbell();
    // A page programmed and its block erased again: completed, so on the
    // media after the kill.
    write_page(1, 9, 0);
    em->erase(1, 9, 0xFF);
    drv->doorbell();
    events();
    auto note = [&](uint32_t page, uint32_t stage) {
      const Note n{page, stage};
      if (::write(fd, &n, sizeof n) != ssize_t(sizeof n)) ::_exit(3);
    };
    auto saw = [&](uint32_t code) {
      bool seen = false;
      for (const Event &e : events()) seen |= (e.word & 0xFF) == code;
      return seen;
    };
    for (unsigned k = 0; k < kPages; ++k) {
      const std::vector<uint8_t> d = page_data(k);
      const size_t half = d.size() / 2;
      em->flush_program(shape, bank_of(k), eb_of(k), row_of(k));
      send(cardtest::kDataBus, std::vector<uint8_t>(d.begin(), d.begin() + std::ptrdiff_t(half)));
      drv->doorbell();
      if (saw(hw::ev::kPacketizerComplete)) note(k, kFirstHalf);
      if (int(k) == stop_at) {
        note(k, kWaiting);
        for (;;) ::pause();
      }
      send(cardtest::kDataBus, std::vector<uint8_t>(d.begin() + std::ptrdiff_t(half), d.end()));
      drv->doorbell();
      if (saw(hw::ev::kPacketizerComplete)) note(k, kSecondHalf);
      em->bank_sync();
      drv->doorbell();
      if (saw(hw::ev::kBankComplete + bank_of(k))) note(k, kProgrammed);
    }
    note(kPages, kWaiting);
    for (;;) ::pause();
  }

  // Runs the child, kills it once it has noted `kill_after` notes (or
  // reached its waiting point) and returns, per page, the last stage it
  // noted.
  std::map<uint32_t, uint32_t> run_and_kill(bool armed, int stop_at, size_t kill_after) {
    std::filesystem::remove(media());
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      child(fds[1], armed, stop_at);
    }
    ::close(fds[1]);
    std::map<uint32_t, uint32_t> last;
    size_t notes = 0;
    bool killed = false;
    Note n{};
    while (::read(fds[0], &n, sizeof n) == ssize_t(sizeof n)) {
      if (n.stage == kWaiting || ++notes >= kill_after) {
        if (!killed) ::kill(pid, SIGKILL);
        killed = true;
      }
      if (n.stage != kWaiting) last[n.page] = std::max(last[n.page], n.stage);
    }
    ::close(fds[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was killed, status " << status;
    return last;
  }

  // Each whole raw chunk of a page is erased, decodes to the data it was
  // sent (with detection armed, possibly ending in the write-out's filler),
  // or does not decode (a program the process died in): never other data.
  void expect_no_wrong_data(unsigned k, bool armed) {
    const std::vector<uint8_t> raw = nand->raw_page(0, bank_of(k), eb_of(k), row_of(k), layout());
    const std::vector<uint8_t> d = page_data(k);
    const uint32_t rc = nand->code().codeword_bytes(), dc = nand->code().data_bytes();
    for (size_t c = 0; (c + 1) * rc <= raw.size(); ++c) {
      const uint8_t *p = raw.data() + c * rc;
      if (std::all_of(p, p + rc, [](uint8_t b) { return b == 0xFF; })) continue;
      std::vector<uint32_t> bits;
      if (!nand->code().decode(std::span<const uint8_t>(p, rc), nand->code().def().t, bits)) continue;
      EXPECT_TRUE(bits.empty()) << "page " << k << " chunk " << c << " decodes only with corrections";
      const uint8_t *want = d.data() + c * dc;
      const size_t same = size_t(std::mismatch(p, p + dc, want).first - p);
      const bool filler_after = armed && std::all_of(p + same, p + dc, [](uint8_t b) { return b == 0xF3; });
      EXPECT_TRUE(same == dc || filler_after) << "page " << k << " chunk " << c;
    }
  }
};

// Killed at a known point: pages programmed, one page's first half
// acknowledged and buffered. The next open writes the buffered half out
// with filler behind it when detection was armed and drops it otherwise;
// the completed program and erase are on the media either way, and the
// area ends with the write-out.
TEST_F(HoldUpTest, AKilledHostProcessKeepsWhatTheCardCompleted) {
  const std::vector<uint8_t> erased(geo.pad_page_bytes, 0xFF);
  for (const bool armed : {true, false}) {
    SCOPED_TRACE(armed ? "detection armed" : "detection not armed");
    constexpr unsigned kStop = 5;
    std::map<uint32_t, uint32_t> last = run_and_kill(armed, kStop, SIZE_MAX);
    for (unsigned k = 0; k < kStop; ++k) EXPECT_EQ(last[k], kProgrammed) << "page " << k;
    ASSERT_EQ(last[kStop], kFirstHalf);
    struct stat st {};
    ASSERT_EQ(::stat(media().c_str(), &st), 0);
    EXPECT_GT(uint64_t(st.st_size), geo.media_bytes()) << "the hold-up area follows the NAND's bytes";

    nand = std::make_unique<NandModel>(geo, media());
    ASSERT_EQ(::stat(media().c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), geo.media_bytes()) << "the area ends with the write-out";
    for (unsigned pad = 0; pad < 8; ++pad)
      EXPECT_EQ(nand->pad_page(0, 1, 0, pad, 9, 0), erased) << "the completed erase, pad " << pad;
    for (unsigned k = 0; k < kStop; ++k)
      EXPECT_EQ(stored(k), page_data(k)) << "page " << k;
    const std::vector<uint8_t> d = page_data(kStop);
    const size_t half = d.size() / 2;
    if (armed) {
      EXPECT_EQ(nand->held_up_pages(), 1u);
      const auto got = stored(kStop);
      ASSERT_EQ(got.size(), d.size());
      EXPECT_TRUE(std::equal(d.begin(), d.begin() + std::ptrdiff_t(half), got.begin())) << "the acknowledged half";
      EXPECT_TRUE(std::all_of(got.begin() + std::ptrdiff_t(half), got.end(), [](uint8_t b) { return b == 0xF3; }))
          << "then filler";
    } else {
      EXPECT_EQ(nand->held_up_pages(), 0u);
      for (unsigned pad = 0; pad < 8; ++pad)
        EXPECT_EQ(nand->pad_page(0, bank_of(kStop), 0, pad, eb_of(kStop), row_of(kStop)), erased)
            << "the buffered half is lost, pad " << pad;
    }
    EXPECT_EQ(nand->fault_count(), 0u);
    // Nothing is saved any more: the next open writes nothing out.
    nand.reset();
    nand = std::make_unique<NandModel>(geo, media());
    EXPECT_EQ(nand->held_up_pages(), 0u);
    EXPECT_EQ(nand->program_count(0, eb_of(kStop)), 0u);
    nand.reset();
  }
}

// Killed at a random moment mid-stream, inside a program or a save of the
// area as it falls: every completed program reads its data; with detection
// armed every acknowledged half does too, the rest of its page being its
// data or filler; no page reads data it was not sent.
TEST_F(HoldUpTest, AKilledHostProcessMidWriteLosesNothingTheCardPromised) {
  std::mt19937 pick(::testing::UnitTest::GetInstance()->random_seed() + 77);
  for (const bool armed : {true, false}) {
    for (int round = 0; round < 3; ++round) {
      const size_t kill_after = 4 + pick() % (3 * kPages - 8);
      SCOPED_TRACE(std::string(armed ? "detection armed" : "detection not armed") + ", killed after note " +
                   std::to_string(kill_after));
      std::map<uint32_t, uint32_t> last = run_and_kill(armed, -1, kill_after);
      nand = std::make_unique<NandModel>(geo, media());
      for (unsigned k = 0; k < kPages; ++k) {
        const std::vector<uint8_t> d = page_data(k);
        const uint32_t stage = last.count(k) ? last[k] : 0;
        if (stage == kProgrammed || (armed && stage == kSecondHalf)) {
          EXPECT_EQ(stored(k), d) << "page " << k;
          continue;
        }
        if (armed && stage == kFirstHalf) {
          const auto got = stored(k);
          const size_t half = d.size() / 2;
          ASSERT_EQ(got.size(), d.size());
          EXPECT_TRUE(std::equal(d.begin(), d.begin() + std::ptrdiff_t(half), got.begin())) << "page " << k;
          const bool rest_data = std::equal(d.begin() + std::ptrdiff_t(half), d.end(), got.begin() + std::ptrdiff_t(half));
          const bool rest_filler =
              std::all_of(got.begin() + std::ptrdiff_t(half), got.end(), [](uint8_t b) { return b == 0xF3; });
          EXPECT_TRUE(rest_data || rest_filler) << "page " << k << ": the second half is its data or filler";
          continue;
        }
        expect_no_wrong_data(k, armed);
      }
      EXPECT_EQ(nand->fault_count(), 0u) << "a page programmed again keeps its bytes and is no fault";
      for (const auto &l : nand->fault_log()) ADD_FAILURE() << l;
      nand.reset();
    }
  }
}

// A save copies into its slot only the buffered bytes appended since that
// slot was written; what the file holds as saved (what a cut's next open
// writes out) is, after every doorbell, byte for byte what saves of the
// whole state leave. A script of flush programs queued ahead, data sent in
// pieces, programs (bytes taken from the buffer's front) and pipeline
// restarts (the buffer dropped, detection armed anew), several to a
// doorbell, so that a slot is written again over a run of bytes that grew,
// was taken from or was replaced since, at the same place or another.
TEST_F(HoldUpTest, InPlaceSavesHoldWhatWholeSavesDo) {
  auto run = [&](bool in_place) {
    em.reset();
    drv.reset();
    model.reset();
    nand.reset();
    std::filesystem::remove(media());
    rng.seed(5);
    std::mt19937 script(9);
    make();
    nand->set_hold_up_in_place(in_place);
    em->arm_powercut_flush();
    drv->doorbell();
    const size_t page = page_data_bytes(shape);
    std::vector<std::vector<uint8_t>> saved;
    unsigned next_page = 0, waiting = 0;
    size_t buffered = 0;
    uint64_t bus = cardtest::kDataBus;
    for (unsigned step = 0; step < 160 && next_page < 3 * 4 * geo.pages; ++step) {
      for (unsigned ops = 1 + script() % 4; ops > 0; --ops) {
        const unsigned what = script() % 16;
        if (what == 0 && step > 20) {
          // The queues programmed again restart the pipeline.
          drv = std::make_unique<DriverSide>(*model, host);
          drv->program_queues();
          em = std::make_unique<Emitter>(Emitter{*drv, geo.page_bits()});
          drv->write(Block::Control, hw::ctl::kEccMode, hw::ctl::kEccModeOn);
          em->arm_powercut_flush();
          waiting = 0;
          buffered = 0;
        } else if (what < 5 && waiting < 2) {
          const unsigned k = next_page++;
          em->flush_program(shape, bank_of(k), eb_of(k), row_of(k));
          ++waiting;
        } else if (what < 9 && waiting > 0 && buffered >= page) {
          em->bank_sync();
          --waiting;
          buffered -= page;
        } else if (buffered < 3 * page) {
          const size_t n = 4096 * (1 + script() % 16);
          send(bus, random_bytes(n));
          bus += n;
          buffered += n;
        }
      }
      drv->doorbell();
      events();
      saved.push_back(nand->saved_hold_up());
    }
    return saved;
  };
  const std::vector<std::vector<uint8_t>> whole = run(false), in_place = run(true);
  ASSERT_EQ(in_place.size(), whole.size());
  size_t largest = 0;
  for (size_t i = 0; i < whole.size(); ++i) {
    ASSERT_EQ(in_place[i], whole[i]) << "after doorbell " << i;
    largest = std::max(largest, whole[i].size());
  }
  EXPECT_GT(largest, size_t(page_data_bytes(shape))) << "the saves held buffered bytes";
}

}  // namespace
