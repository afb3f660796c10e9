// The LEB-map, media-event-log and erase-block counter requests over the
// golden card, whose map the bring-up loaded from its NAND: entries and
// counts, the map's hold, write, reset, invalidation and restore, media
// events in and out, erase counts (huge entry counts included), the
// per-erase-block counters and equalisation values.
#include <algorithm>
#include <cstring>
#include <vector>

#include "frontend/tests/golden_frontend.h"

#include "media/vlx_ebmap.h"
#include "vmk/mem.h"
#include "vmk/sim.h"

namespace {

// Sends the map, event-log and counter requests through the open control device and compares the
// answers with the driver's own state, which the tests read directly through the channel, its map
// and its per-block records. Since requests and checks share that live state, a test's steps
// depend on their order: a baseline is taken, something is changed, then the difference is
// checked. Conditions posed along the way, such as a missing map, a holding data device or a
// failing user copy, are undone before later steps need normal service. Output fields are filled
// with marker values first, so an answer can be told from a field the request left alone.
constexpr long kEFAULT = -14, kEINVAL = -22, kEBUSY = -16, kENOSPC = -28, kENOENT = -2;

class EbMap : public GoldenFrontEnd {
 protected:
  // Makes bring_up() write a map, shut the driver down and boot again, so the tests see a map read
  // back from NAND. That path also asserts that attach_disabled is 0, which the first refusal in
  // the erase-count test relies on.
  bool map_on_media() const override { return true; }
  // Block numbers travel as 16-bit fields in these requests, so the geometry's count is cut to its
  // low 16 bits.
  uint32_t ebs() const { return ch->geometry.num_erase_blocks & 0xffff; }
  vlx_ebmap *map() const { return ch->ebmap; }
  // Returns the record on failure too. The 0x5c fill lets a caller see which bytes the request did
  // not write.
  vortel_ebmap_entry_arg entry(uint16_t eb, long want = 0) {
    vortel_ebmap_entry_arg e;
    std::memset(&e, 0x5c, sizeof e);
    e.channel = 0;
    e.erase_block = eb;
    EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_EBMAP_ENTRY, &e), want) << eb;
    return e;
  }
  // Gives the count, or the negative error code; the signed 64-bit result holds both without
  // overlap. 0xdead would surface as the count if a successful request never stored one.
  int64_t usable(uint16_t first, uint32_t count, long want = 0) {
    vortel_eb_count_arg c{};
    c.first = first;
    c.count = count;
    c.usable = 0xdead;
    long rc = ioctl(VORTEL_IOCTL_COUNT_USABLE_EBS, &c);
    EXPECT_EQ(rc, want);
    return rc == 0 ? int64_t(c.usable) : rc;
  }
  // Recounts from the in-memory status, where 0 means good, so the expected figure does not come
  // from the request under test.
  uint32_t good_blocks() const {
    uint32_t n = 0;
    for (uint32_t eb = 0; eb < ebs(); eb++) n += vlx_ebmap_eb_status(ch, eb) == 0;
    return n;
  }
  // Sums the programs of the blocks that hold the map copies now, skipping a copy that has no
  // block. Two readings are comparable while the copies stay in the same blocks.
  uint64_t copy_programs() const {
    uint64_t n = 0;
    for (int k = 0; k < 2; k++)
      if (map()->loc[k].eb != KELVANE_NO_EB) n += nand_->program_count(0, map()->loc[k].eb);
    return n;
  }
};

TEST_F(EbMap, EntriesCountsAndStatusOfTheLoadedMap) {
  vortel_ebmap_entry_arg e = entry(5);
  EXPECT_EQ(e.status, 0u);
  EXPECT_EQ(e.flag, 0u);
  EXPECT_EQ(e.reserved6[0], 0x5c) << "bytes 6-7 go back as they came";
  // Every pad of the golden card's banks is good.
  uint32_t words[16];
  std::memcpy(words, e.chip_map, sizeof words);
  // Bank b has its pads in word 2b, one bit per pad, set for good. The sixteen words therefore
  // reach eight banks at most.
  for (uint32_t b = 0; b < ch->geometry.banks; b++) EXPECT_EQ(words[2 * b], 0xffu) << "bank " << b;

  // A retired erase block and a bad pad show in its entry and the count.
  const uint32_t good = good_blocks();
  EXPECT_EQ(usable(0, ebs()), good);
  vlx_ebmap_set_status(ch, 20, VLX_EBMAP_RETIRED);
  // Bank 1, pad 3 clears bit 3 of word 2, so 0xff becomes 0xf7. The block itself stays usable: of
  // the two changes, the retirement of block 20 alone lowers the count.
  vlx_ebmap_set_pad_bad(ch, 21, 1, 0, 3);
  EXPECT_EQ(entry(20).status, uint32_t(VLX_EBMAP_RETIRED));
  std::memcpy(words, entry(21).chip_map, sizeof words);
  EXPECT_EQ(words[2 * 1], 0xffu & ~(1u << 3));
  EXPECT_EQ(usable(0, ebs()), good - 1);
  EXPECT_EQ(usable(20, 1), 0);
  EXPECT_EQ(usable(21, 3), 3);
  EXPECT_EQ(usable(0, 0), 0) << "number 0";
  // 10 + 0xffffffff wraps to 9 in 32 bits. Such a range counts as empty and is not an error.
  EXPECT_EQ(usable(10, 0xffffffffu), 0) << "a range that wraps";
  EXPECT_EQ(usable(uint16_t(ebs() - 2), 100), 2) << "only blocks the map holds";

  vortel_ebmap_status_arg st{0, 7};
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_EBMAP_STATUS, &st), 0);
  EXPECT_EQ(st.loaded, 1u);

  // Bad rows, each with its line and the record left alone.
  struct Row {
    uint32_t channel;
    uint32_t eb;
    std::string line;
  } const rows[] = {
      {1, 5, "Channel number too high"},
      {0xffff, 5, "Channel number too high"},
      {0, ebs(), "Invalid LEB " + std::to_string(ebs()) + " passed in (" + std::to_string(ebs()) + " blocks)"},
      {0, 0xffff, "Invalid LEB 65535 passed in (" + std::to_string(ebs()) + " blocks)"},
  };
  for (const Row &r : rows) {
    // Both records start with the channel at offset 0 and the block at offset 4, so one set of bad
    // rows serves the two requests.
    for (uint32_t number : {VORTEL_IOCTL_GET_EBMAP_ENTRY, VORTEL_IOCTL_COUNT_USABLE_EBS}) {
      SCOPED_TRACE(r.line + " " + hex(number));
      uint8_t rec[112];
      std::memset(rec, 0x21, sizeof rec);
      std::memcpy(rec, &r.channel, 4);
      const uint16_t eb = uint16_t(r.eb);
      std::memcpy(rec + 4, &eb, 2);
      // The count request also reads a count at offset 8. Setting it to 1 leaves the bad channel
      // or block as the reason for the refusal.
      if (number == VORTEL_IOCTL_COUNT_USABLE_EBS) {
        const uint32_t one = 1;
        std::memcpy(rec + 8, &one, 4);
      }
      const std::vector<uint8_t> before(rec, rec + sizeof rec);
      vmk_sim_log_clear();
      EXPECT_EQ(ioctl(number, rec), kEINVAL);
      EXPECT_EQ(lines(r.line), 1);
      EXPECT_EQ(std::vector<uint8_t>(rec, rec + sizeof rec), before);
    }
  }
  vortel_ebmap_status_arg bad{1, 7};
  EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_EBMAP_STATUS, &bad), kEINVAL);
  EXPECT_EQ(bad.loaded, 7u);

  // Without a map.
  vlx_ebmap *saved = ch->ebmap;
  // The pointer must be back before the test ends, because teardown still unloads the driver with
  // this channel. The checks up to the restore are EXPECTs, which do not return early and skip it.
  ch->ebmap = nullptr;
  vmk_sim_log_clear();
  entry(5, kEINVAL);
  EXPECT_EQ(lines("Invalid channel - no eb map"), 1);
  uint8_t loc[8] = {0};
  EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_EBMAP_LOCATION, loc), kENOENT);
  ch->ebmap = saved;
}

TEST_F(EbMap, CopyLocationsWriteHoldInvalidateResetAndRestore) {
  for (uint8_t copy : {0, 1}) {
    uint8_t loc[8];
    std::memset(loc, 0x99, sizeof loc);
    // Byte 0 selects the copy; the answer puts the block number in bytes 2-3 and the next page in
    // bytes 4-7.
    loc[0] = copy;
    ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_EBMAP_LOCATION, loc), 0);
    uint16_t eb;
    uint32_t second;
    std::memcpy(&eb, loc + 2, 2);
    std::memcpy(&second, loc + 4, 4);
    EXPECT_EQ(eb, map()->loc[copy].eb);
    EXPECT_EQ(second, map()->loc[copy].next_page);
    EXPECT_LT(eb, ebs());
  }
  uint8_t loc2[8] = {2};
  EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_EBMAP_LOCATION, loc2), kEINVAL);
  EXPECT_EQ(loc2[2], 0);

  // A write programs both copies; while held nothing is written, and the
  // release writes the changed map.
  uint64_t programs = copy_programs();
  ASSERT_EQ(ioctl(VORTEL_IOCTL_EBMAP_WRITE, nullptr), 0);
  EXPECT_GT(copy_programs(), programs);
  int32_t hold = 1;
  ASSERT_EQ(ioctl(VORTEL_IOCTL_EBMAP_HOLD_WRITES, &hold), 0);
  EXPECT_EQ(map()->hold, 1);
  hold = 0;
  ASSERT_EQ(ioctl(VORTEL_IOCTL_EBMAP_HOLD_WRITES, &hold), 0);
  EXPECT_EQ(map()->hold, 0);

  // Repairs that can mark a retired block good wait for no data device.
  vlx_ebmap_set_status(ch, 30, VLX_EBMAP_RETIRED);
  std::vector<uint8_t> image(32768);
  // A restore takes the map's body without what precedes it, hence the offset. The same image
  // serves the refused, the successful and the faulting restore.
  std::memcpy(image.data(), vlx_ebmap_header_image(map(), 0) + VLX_EBMAP_BODY_OFFSET, image.size());
  hold_by_data_device(true);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_EBMAP_RESET, nullptr), kEBUSY);
  programs = copy_programs();
  EXPECT_EQ(ioctl(VORTEL_IOCTL_EBMAP_RESTORE, image.data()), kEBUSY);
  EXPECT_EQ(copy_programs(), programs);
  // A reset would have made block 30 good, so its retired status shows that the refused reset
  // changed nothing.
  EXPECT_EQ(vlx_ebmap_eb_status(ch, 30), uint32_t(VLX_EBMAP_RETIRED));
  hold_by_data_device(false);

  ASSERT_EQ(ioctl(VORTEL_IOCTL_EBMAP_RESTORE, image.data()), 0);
  EXPECT_GT(copy_programs(), programs);
  vmk_sim_user_copy_fault(100);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_EBMAP_RESTORE, image.data()), kEFAULT);
  vmk_sim_user_copy_fault(-1);

  ASSERT_EQ(ioctl(VORTEL_IOCTL_EBMAP_RESET, nullptr), 0);
  EXPECT_EQ(vlx_ebmap_eb_status(ch, 30), 0u) << "all good again";
  ASSERT_EQ(ioctl(VORTEL_IOCTL_EBMAP_INVALIDATE, nullptr), 0);
  EXPECT_EQ(map()->loc[0].eb, KELVANE_NO_EB);
  EXPECT_EQ(map()->loc[1].eb, KELVANE_NO_EB);
  vortel_ebmap_status_arg st{0, 7};
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_EBMAP_STATUS, &st), 0);
}

TEST_F(EbMap, MediaEventsGoInAndComeOutOfTheLog) {
  // The first word carries the buffer size in and a size out: the size to allocate with ENOSPC,
  // the bytes used on success. The buffer is copied out on failure as well, since that is when the
  // needed size is read. It holds at least 8 bytes, so a size of 0 still leaves room for the
  // answer.
  auto query = [&](uint32_t size, std::vector<uint8_t> *out) {
    std::vector<uint8_t> buf(std::max<uint32_t>(size, 8), 0);
    std::memcpy(buf.data(), &size, 4);
    long rc = ioctl(VORTEL_IOCTL_QUERY_MEL, buf.data());
    if (out) *out = buf;
    return rc;
  };
  std::vector<uint8_t> buf;
  EXPECT_EQ(query(0, &buf), kENOSPC);
  uint32_t need;
  std::memcpy(&need, buf.data(), 4);
  // The size asked for is 4096 bytes more than the header and the present events take, which
  // leaves room for events logged between the two calls. The total returned on success leaves this
  // margin out.
  EXPECT_EQ(need, VORTEL_MEL_HEADER_BYTES + vlx_mel_bytes(map()) + 4096);
  const uint32_t before = vlx_mel_bytes(map());

  vortel_mel_event_arg ev;
  std::memset(&ev, 0, sizeof ev);
  ev.location = 12;
  ev.kind = VORTEL_MEL_USER_FAILURE;
  // 0xffff marks a chip slot as unused. With slot 2 alone set to 1, the event names a single pad,
  // and word 0 of block 12 goes from 0xff to 0xfb.
  for (auto &c : ev.data.chips) c = 0xffff;
  ev.data.chips[2] = 1;  // bank 0, pad 2
  ev.context.erase_count = -1;
  std::memcpy(ev.tool, "test", 4);
  ASSERT_EQ(ioctl(VORTEL_IOCTL_ADD_MEL_EVENT, &ev), 0);
  const uint32_t after = vlx_mel_bytes(map());
  EXPECT_GT(after, before);
  uint32_t words[16];
  std::memcpy(words, entry(12).chip_map, sizeof words);
  EXPECT_EQ(words[0], 0xffu & ~(1u << 2)) << "the user failure retired the pad";

  ASSERT_EQ(query(0, &buf), kENOSPC);
  std::memcpy(&need, buf.data(), 4);
  ASSERT_EQ(query(need, &buf), 0);
  uint32_t total;
  std::memcpy(&total, buf.data(), 4);
  EXPECT_EQ(total, VORTEL_MEL_HEADER_BYTES + after);

  // ebs() is one past the last block. The unchanged log size afterwards shows that a refused event
  // is not recorded.
  ev.location = ebs();
  vmk_sim_log_clear();
  EXPECT_LT(ioctl(VORTEL_IOCTL_ADD_MEL_EVENT, &ev), 0);
  EXPECT_EQ(vlx_mel_bytes(map()), after);
  // The fault stays armed when the test ends; the fixture's TearDown switches it off.
  vmk_sim_user_copy_fault(10);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_ADD_MEL_EVENT, &ev), kEFAULT);
}

// A user copy that keeps only the header and counts the bytes; it also
// samples the module heap while the zero entries go out.
struct CopySink {
  uint8_t header[16] = {};
  uint64_t bytes = 0;
  size_t heap_peak = 0;
  // Incoming copies are really made, since the request must read its header. Returning 0 reports
  // that no bytes were left uncopied.
  static unsigned long copy(void *ctx, int direction, void *to, const void *from, unsigned long n) {
    auto *s = static_cast<CopySink *>(ctx);
    if (direction == VMK_SIM_COPY_FROM_USER) {
      std::memcpy(to, from, n);
      return 0;
    }
    // The header may arrive in pieces: after 10 bytes, a copy of 8 adds its first 6 at offset 10,
    // and the rest is only counted.
    if (s->bytes < 16) std::memcpy(s->header + s->bytes, from, std::min<uint64_t>(16 - s->bytes, n));
    s->bytes += n;
    s->heap_peak = std::max(s->heap_peak, vmk_sim_mem_heap_size(vmklnx_nubrim_mzl_HeapID));
    return 0;
  }
};

TEST_F(EbMap, EraseCountsAndCountersInEveryEntryCount) {
  const uint32_t count = ebs();
  // Setting needs attach disabled.
  vortel_set_erase_counts_arg set{0, 0xffff, 0xffff, 77, 0};
  std::vector<uint32_t> before;
  for (uint32_t i = 0; i < count; i++) before.push_back(ch->eb_info[i].erase_count);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_SET_ERASE_COUNTS, &set), kEINVAL);
  for (uint32_t i = 0; i < count; i++) EXPECT_EQ(ch->eb_info[i].erase_count, before[i]);
  dev_->attach_disabled = 1;
  ASSERT_EQ(ioctl(VORTEL_IOCTL_SET_ERASE_COUNTS, &set), 0);
  for (uint32_t i = 0; i < count; i++) EXPECT_EQ(ch->eb_info[i].erase_count, 77u) << i;
  set = {0, 3, 5, 9, 0};
  ASSERT_EQ(ioctl(VORTEL_IOCTL_SET_ERASE_COUNTS, &set), 0);
  struct Bad {
    uint32_t channel;
    uint16_t first, last;
  } const bad[] = {{0, 6, 5}, {0, 0, uint16_t(count)}, {0, uint16_t(count), 0xffff}, {1, 0, 1}};
  for (const Bad &b : bad) {
    set = {b.channel, b.first, b.last, 1, 0};
    EXPECT_EQ(ioctl(VORTEL_IOCTL_SET_ERASE_COUNTS, &set), kEINVAL) << b.first << "-" << b.last;
  }
  dev_->attach_disabled = 0;
  // Blocks 3 to 5, both ends included, hold 9 and the others 77. A refused range that had still
  // written would show up here as a 1.
  for (uint32_t i = 0; i < count; i++) EXPECT_EQ(ch->eb_info[i].erase_count, i >= 3 && i <= 5 ? 9u : 77u) << i;

  // Gives each counter its own value, so a shifted entry or word is noticed: block 2, word 3 holds
  // 19.
  for (uint32_t i = 0; i < count; i++)
    for (uint32_t k = 0; k < 8; k++) ch->eb_info[i].read_count[k] = i * 8 + k;

  // Entry counts below, at and above the channel's: 16 + 4n (or 32n)
  // bytes, the entries beyond the count zero.
  for (uint32_t n : {0u, 1u, count, count + 5}) {
    for (uint32_t entry : {4u, 32u}) {
      SCOPED_TRACE(std::to_string(n) + " entries of " + std::to_string(entry));
      const uint32_t number = entry == 4 ? VORTEL_IOCTL_GET_ERASE_COUNTS : VORTEL_IOCTL_GET_EB_COUNTERS;
      // The 64 extra bytes are a guard. One 32-byte entry ends at offset 48, and the byte there
      // must still be 0xa5.
      std::vector<uint8_t> buf(16 + size_t(n) * entry + 64, 0xa5);
      vortel_erase_counts_arg h{0, n, 0, 0};
      std::memcpy(buf.data(), &h, sizeof h);
      ASSERT_EQ(ioctl(number, buf.data()), 0);
      std::memcpy(&h, buf.data(), sizeof h);
      // The answer is the channel's real block count whatever n was, so a caller can tell that it
      // asked for too few entries.
      EXPECT_EQ(h.eb_count, count);
      for (uint32_t i = 0; i < n; i++) {
        for (uint32_t k = 0; k < entry / 4; k++) {
          uint32_t v;
          std::memcpy(&v, buf.data() + 16 + size_t(i) * entry + 4 * k, 4);
          const uint32_t want = i >= count ? 0 : entry == 4 ? ch->eb_info[i].erase_count : i * 8 + k;
          EXPECT_EQ(v, want) << "entry " << i << " word " << k;
        }
      }
      EXPECT_EQ(buf[16 + size_t(n) * entry], 0xa5) << "nothing past 16 + n entries";
    }
  }

  // A huge entry count: the whole length goes out, nothing large is
  // allocated for it.
  for (uint32_t entry : {4u, 32u}) {
    const uint32_t number = entry == 4 ? VORTEL_IOCTL_GET_ERASE_COUNTS : VORTEL_IOCTL_GET_EB_COUNTERS;
    CopySink sink;
    const size_t heap = vmk_sim_mem_heap_size(vmklnx_nubrim_mzl_HeapID);
    vortel_erase_counts_arg h{0, 1u << 30, 0, 0};
    vmk_sim_user_copy_set_thread_hook(CopySink::copy, &sink);
    long rc = ioctl(number, &h);
    // The hook goes before the ASSERT, which may leave the test while the sink it points to is a
    // local of this loop.
    vmk_sim_user_copy_set_thread_hook(nullptr, nullptr);
    ASSERT_EQ(rc, 0);
    // The widening comes first because 2^30 * 4 is 2^32, which is 0 in 32 bits. The expected
    // totals are 4294967312 bytes for 4-byte entries and 34359738384 for 32-byte ones.
    EXPECT_EQ(sink.bytes, 16 + (uint64_t(1) << 30) * entry);
    vortel_erase_counts_arg out;
    std::memcpy(&out, sink.header, sizeof out);
    EXPECT_EQ(out.eb_count, count);
    EXPECT_LT(sink.heap_peak, heap + (1u << 20)) << "the heap grew by a megabyte or more";
  }

  for (uint32_t bad : {1u, 0xffffu}) {
    vortel_erase_counts_arg h{bad, 4, 0x55, 0};
    EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_ERASE_COUNTS, &h), kEINVAL);
    EXPECT_EQ(h.eb_count, 0x55u);
  }
  std::vector<uint8_t> buf(16 + 4 * 8);
  vortel_erase_counts_arg h{0, 8, 0, 0};
  std::memcpy(buf.data(), &h, sizeof h);
  vmk_sim_user_copy_fault(16 + 8);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_ERASE_COUNTS, buf.data()), kEFAULT);
}

TEST_F(EbMap, EqualisationValuesOfEraseBlocks) {
  // Both requests take a pair: the block number, then its value.
  uint16_t set[2] = {5, 0x1234};
  ASSERT_EQ(ioctl(VORTEL_IOCTL_SET_EB_EQUALIZATION, set), 0);
  uint16_t get[2] = {5, 0};
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_EB_EQUALIZATION, get), 0);
  EXPECT_EQ(get[1], 0x1234);
  uint16_t other[2] = {6, 0};
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_EB_EQUALIZATION, other), 0);
  EXPECT_NE(other[1], 0x1234) << "one erase block's value";
  // The limit for these requests is the map's entry_count, so the first bad number is entry_count
  // itself. A refused read must leave the 0x4444 marker in place.
  for (uint16_t bad : {uint16_t(map()->entry_count), uint16_t(0xffff)}) {
    uint16_t s[2] = {bad, 1}, g[2] = {bad, 0x4444};
    EXPECT_EQ(ioctl(VORTEL_IOCTL_SET_EB_EQUALIZATION, s), kEINVAL);
    EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_EB_EQUALIZATION, g), kEINVAL);
    EXPECT_EQ(g[1], 0x4444);
  }
}

}  // namespace
