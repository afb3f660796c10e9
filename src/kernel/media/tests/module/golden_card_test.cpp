// A golden card with its NAND in a media file, from module load to unload:
// the load brings the channel to RUNNING over the card model, a small
// client of the channel writes and reads through the engine's requests, and
// a second load over the same media file finds the data again. On the same
// channel: reads of media with injected bit errors, the format's surface
// test, the media scan's accounting and the register and state dumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "card/card_model.h"
#include "card/hardware_description.h"
#include "card/nand_model.h"
#include "card/pci_card.h"
#include "engine/kelvane_addr.h"
#include "engine/kelvane_chip_error_counts.h"
#include "engine/kelvane_dump.h"
#include "engine/kelvane_media_ops.h"
#include "engine/vlx_backhalf.h"
#include "engine/vlx_ebmap_rec.h"
#include "engine/vlx_channel_client_ops.h"
#include "engine/vlx_inline.h"
#include "engine/vlx_intr.h"
#include "engine/vlx_request_build.h"
#include "engine/vlx_submit.h"
#include "engine/vortel_channel.h"
#include "engine/vlx_channel_state.h"
#include "media/kelvane_device.h"
#include "media/kelvane_leds.h"
#include "media/kelvane_nv.h"
#include "media/vlx_ebmap.h"
#include "media/tests/card_eeprom.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_vmalloc.h"
#include "media/tests/module/golden_boot.h"
#include "module/tests/driver_fixture.h"
#include "vlx_testing/temp_dir.h"
#include "vmk/mem.h"
#include "vmk/pci.h"
#include "vmk/testing/host_test.h"

namespace {

constexpr uint32_t kHeader = 1024, kPayload = 512, kStride = 520;

uint16_t g_next_eb = 1;
uint8_t header_byte(uint16_t eb, uint32_t i) { return uint8_t(eb * 7 + i * 13 + 1); }

// The client's erase-block header: the next block in turn, a pattern of its
// number.
int next_eb_header(vortel_channel *, uint16_t *eb, void *header, uint32_t *len) {
  *eb = g_next_eb++;
  auto *h = static_cast<uint8_t *>(header);
  for (uint32_t i = 0; i < kHeader; i++) h[i] = header_byte(*eb, i);
  *len = kHeader;
  return 0;
}

// Erase-block events the channel reported to its client (block, argument).
std::vector<std::pair<uint16_t, int>> g_eb_events;
void note_eb_event(vortel_channel *, uint16_t eb, int arg) { g_eb_events.emplace_back(eb, arg); }

// Completions of asynchronous requests: count (read with acquire) and the
// status of the last one.
int g_async_done = 0;
int g_async_status = 1;
uint64_t g_async_addr = 0;
int note_async(kelvane_request *leader, vlx_list_node *) {
  g_async_status = leader->status;
  g_async_addr = kelvane_chan_addr(leader->addr_offset, leader->addr_eb, leader->addr_gen);
  __atomic_add_fetch(&g_async_done, 1, __ATOMIC_RELEASE);
  return 0;
}

class GoldenCard : public GoldenBoot {
 protected:
  CardSpec card_spec() const override {
    CardSpec s;
    s.mid = CardSpec::serial("100001");
    s.bus = 5;
    return s;
  }

  // What the flash translation layer sets when it takes the channel: its
  // header source and the format geometry; then the append point.
  void attach_client() {
    g_next_eb = 1;
    g_eb_events.clear();
    client_.next_eb_header = next_eb_header;
    client_.eb_event = note_eb_event;
    ch->client_ops = &client_;
    ch->format_geometry = kelvane_format_geometry{kHeader, 0, kPayload, kStride};
    fmt_[8] = kPayload & 0xFF;
    fmt_[9] = kPayload >> 8;
    fmt_[12] = kStride & 0xFF;
    fmt_[13] = kStride >> 8;
    uint64_t out = 0;
    ASSERT_EQ(0, kelvane_set_append_point_sync(ch, kelvane_chan_addr(0, KELVANE_NO_EB, 0), &out));
  }

  uint64_t write_raw(const std::vector<uint8_t> &data) {
    uint8_t *b = buffer(data.size());
    std::memcpy(b, data.data(), data.size());
    uint64_t addr = 0;
    EXPECT_EQ(kelvane_write_raw_sync(ch, fmt_, &addr, b, uint32_t(data.size()), 2), 0);
    return addr;
  }
  std::vector<uint8_t> read_raw(uint64_t addr, uint32_t bytes, int expect = 0) {
    uint8_t *b = buffer(bytes);
    std::memset(b, 0x5A, bytes);
    EXPECT_EQ(kelvane_raw_read_sync(ch, addr, b, bytes, 0), expect);
    return std::vector<uint8_t>(b, b + bytes);
  }

  // Requests submitted and waited for as the synchronous builders do.
  int run(vortel_ioctx *io, uint64_t *addr = nullptr) {
    uint64_t a = 0;
    const int rc = vortel_request_submit_wait(io, &a, completion_, nullptr);
    if (addr != nullptr) *addr = a;
    return rc;
  }
  // An append of whole packets with consecutive header words, waited for,
  // or submitted with a completion callback and awaited by its completion.
  uint64_t append_packets(const std::vector<uint8_t> &payloads, uint64_t header_word, uint8_t kind,
                          bool async = false) {
    vortel_ioctx *io;
    kelvane_request *r = fresh(&io);
    if (r == nullptr) return 0;
    vortel_request_set_append(r, 3);
    const uint64_t packets = payloads.size() / kPayload;
    vortel_request_set_packet_write(r, fmt_, kind, packets, header_word);
    r->packet_count = packets;
    uint8_t *b = buffer(payloads.size());
    std::memcpy(b, payloads.data(), payloads.size());
    EXPECT_EQ(0, kvlx_sgl_map_bytes(r->sgl, b, uint32_t(payloads.size())));
    uint64_t addr = 0;
    if (!async) {
      EXPECT_EQ(run(io, &addr), 0);
      return addr;
    }
    g_async_done = 0;
    g_async_status = 1;
    r->callback = note_async;
    EXPECT_EQ(vortel_request_submit(r), 0);
    EXPECT_TRUE(eventually([] { return KVLX_LOAD_ACQUIRE(&g_async_done) == 1; }));
    EXPECT_EQ(g_async_status, 0);
    return g_async_addr;
  }
  // A masked read of the packets of `mask` (packets of kStride bytes from
  // the address on).
  std::vector<uint8_t> masked_read(uint64_t addr, const std::vector<uint32_t> &wanted) {
    vortel_ioctx *io;
    kelvane_request *r = fresh(&io);
    if (r == nullptr) return {};
    r->type = KELVANE_REQ_MASKED_READ;
    r->op = KELVANE_OP_RAW;
    vortel_request_set_address(r, addr);
    std::memcpy(r->packet_format, fmt_, sizeof(fmt_));
    std::memset(mask_, 0, sizeof(mask_));
    for (uint32_t i : wanted) mask_[i / 32] |= 1u << (i % 32);
    r->packet_mask = mask_;
    const uint32_t bytes = uint32_t(wanted.size()) * kStride;
    r->size = bytes;
    uint8_t *b = buffer(bytes);
    std::memset(b, 0x5A, bytes);
    EXPECT_EQ(0, kvlx_sgl_map_bytes(r->sgl, b, bytes));
    EXPECT_EQ(run(io), 0);
    return std::vector<uint8_t>(b, b + bytes);
  }
  // Programs the whole page of bank `bank`, row 0, of the block.
  std::vector<uint8_t> program_page(uint16_t eb, uint32_t bank, unsigned seed) {
    const uint32_t bytes = kelvane_bank_page_bytes(ch, eb, bank);
    std::vector<uint8_t> page = random_bytes(bytes, seed);
    uint8_t *b = buffer(bytes);
    std::memcpy(b, page.data(), bytes);
    EXPECT_EQ(kelvane_page_program_sync(ch, kelvane_chan_addr(bank * bytes, eb, 0), b, bytes, completion_), 0);
    return page;
  }

  // The card's view of a bank's page of an erase block, as the LEB map
  // lays it over the pads.
  card::PlaneLayout layout(uint16_t eb, uint32_t bank) {
    uint32_t st = 0;
    const vlx_ebmap_rec *e = kelvane_media()->ebmap_lookup(ch, eb, &st);
    EXPECT_NE(e, nullptr);
    if (e == nullptr) return {};
    return card::PlaneLayout{e->raw_page_bytes[bank], e->data_pad_mask[bank], e->parity_pad[bank]};
  }
  // The nth data pad of a bank.
  uint32_t data_pad(uint16_t eb, uint32_t bank, uint32_t nth) {
    const uint32_t mask = layout(eb, bank).data_pads;
    for (uint32_t p = 0; p < 32; p++)
      if (((mask >> p) & 1) && nth-- == 0) return p;
    ADD_FAILURE() << "no data pad " << nth;
    return 0;
  }
  uint32_t pads() const { return ch->geometry.total_pads; }
  kelvane_backhalf &bh() { return *ch->backhalf; }
  std::string bus() const { return vortel_channel_bus_name(ch); }

  vlx_channel_client_ops client_{};
  uint32_t mask_[32] = {};
};

TEST_F(GoldenCard, LoadRunsTheChannelOverItsMediaFileAndAgainAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(boot());
  // Configured over the card, RUNNING, the worker started.
  EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
  EXPECT_EQ(ch->geometry.num_erase_blocks, 64u);
  EXPECT_EQ(ch->geometry.banks, 4u);
  EXPECT_EQ(ch->geometry.data_pads, 7u);
  EXPECT_EQ(ch->geometry.ecc_chunk_size, 896u);
  EXPECT_EQ(kelvane_eb_capacity(ch, 1), 512u * 56448u);
  EXPECT_EQ(count("Powercut flush:"), 1);
  EXPECT_EQ(count("MINIMAL MODE"), 0);
  EXPECT_EQ(count("probed vxc0\n"), 1);
  // A fresh card starts a fresh usage history at registration: its load
  // finds no entry, and the older-layout scan that follows (the upgrade
  // check is on) finds nothing either, which is not an error.
  EXPECT_EQ(count("No NV data available"), 0);
  EXPECT_EQ(count("Init NV data"), 1);
  EXPECT_EQ(kelvane_nv_is_valid(ch), 1);
  ASSERT_NE(ch->backhalf, nullptr);
  EXPECT_NE(ch->backhalf->worker, nullptr);
  EXPECT_EQ(ch->backhalf->enum_check, 1);
  // The back half was bound before configuration read the card through it:
  // it follows what configuration found, not the unconfigured channel.
  EXPECT_EQ(ch->backhalf->banks, 4u);
  EXPECT_EQ(ch->backhalf->transfer_unit, ch->geometry.ecc_align_unit);
  EXPECT_NE(dev_->intr_dispatch, 0u);
  // Requests round-trip through the worker, the rings and the card.
  ASSERT_NO_FATAL_FAILURE(attach_client());
  uint8_t completion[KELVANE_COMPLETION_BYTES] = {};
  EXPECT_EQ(kelvane_erase_sync(ch, 40, completion, 0), 0);
  // Unload undoes it all; the same media file comes up again.
  ASSERT_NO_FATAL_FAILURE(shut_down());
  ASSERT_NO_FATAL_FAILURE(boot());
  EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
  ASSERT_NO_FATAL_FAILURE(attach_client());
}

// A failing step (the host has no large pages and its pages run out once
// the driver's memory heap has its first 32 MiB, so the command queue finds
// none) is undone, logged with its result, and the device stays registered
// in minimal mode; unload then removes it.
TEST_F(GoldenCard, FailedInitialisationLeavesTheDeviceInMinimalMode) {
  const size_t large_run = (size_t)VMK_LARGE_PAGE_PAGES * VMK_PAGE_SIZE;
  vmk_sim_mem_inject_at(VMK_SIM_MEM_FAULT_PAGE_ALLOC, nullptr, large_run, SIZE_MAX, 0, -1);
  vmk_sim_mem_inject_at(VMK_SIM_MEM_FAULT_PAGE_ALLOC, nullptr, 0, large_run - 1, 8192, -1);
  boot({}, false);
  vmk_sim_mem_inject_at(VMK_SIM_MEM_FAULT_PAGE_ALLOC, nullptr, large_run, SIZE_MAX, 0, 0);
  vmk_sim_mem_inject_at(VMK_SIM_MEM_FAULT_PAGE_ALLOC, nullptr, 0, large_run - 1, 0, 0);
  if (HasFatalFailure()) return;
  EXPECT_EQ(count("<3>vlxerr Kelvane 0000:05:00.0.0: failed to allocate hardware command queue\n"), 1);
  EXPECT_EQ(count("MINIMAL MODE DRIVER: General channel initialization failure. error code:-12\n"), 1);
  EXPECT_EQ(dev_->minimal_mode, 0x2001u);
  EXPECT_EQ(dev_->attach_disabled, 1u);
  EXPECT_EQ(dev_->intr_dispatch, 0u);
  ASSERT_NE(ch->backhalf, nullptr) << "bound for the minimal-mode registration";
  EXPECT_EQ(ch->backhalf->worker, nullptr);
  EXPECT_EQ(ch->backhalf->cmd_ring, nullptr);
  EXPECT_EQ(ch->backhalf->evt_ring, nullptr);
  EXPECT_EQ(count("probed vxc0"), 1);
}

// Appends, reads and erases over the channel the module load configured; the
// data outlives the host.
TEST_F(GoldenCard, DataRoundTripsAndOutlivesTheHost) {
  ASSERT_NO_FATAL_FAILURE(boot());
  // Configured over the card and running, with the worker.
  EXPECT_EQ(dev_->minimal_mode, 0u);
  EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
  EXPECT_EQ(ch->geometry.num_erase_blocks, 64u);
  EXPECT_EQ(ch->geometry.banks, 4u);
  EXPECT_GE(count("Powercut flush:"), 1);
  EXPECT_EQ(count("MINIMAL MODE"), 0);
  ASSERT_NO_FATAL_FAILURE(attach_client());

  // Raw appends and their reads.
  const std::vector<uint8_t> a = random_bytes(8192, 1), b = random_bytes(4096, 2);
  const uint64_t at_a = write_raw(a), at_b = write_raw(b);
  EXPECT_NE(at_a, at_b);
  EXPECT_EQ(read_raw(at_a, uint32_t(a.size())), a);
  EXPECT_EQ(read_raw(at_b, uint32_t(b.size())), b);

  // Packets: appended synchronously and asynchronously, then read back
  // both ways.
  const uint64_t word = 0x4400000000ull;
  const std::vector<uint8_t> packets = random_bytes(16 * kPayload, 3);
  const uint64_t at_p = append_packets(packets, word, 0x90);
  const std::vector<uint8_t> more = random_bytes(4 * kPayload, 4);
  const uint64_t at_more = append_packets(more, word + 16, 0x90, true);
  EXPECT_EQ(at_more >> 32, at_p >> 32);
  EXPECT_GE(uint32_t(at_more), uint32_t(at_p) + 16 * kStride) << "behind the first packets";
  uint8_t *more_buf = buffer(more.size());
  EXPECT_EQ(kelvane_read_sync(ch, at_more, fmt_, more_buf, 4, word + 16, 0x90), 0);
  EXPECT_EQ(std::vector<uint8_t>(more_buf, more_buf + more.size()), more);
  uint8_t *sync_buf = buffer(packets.size());
  EXPECT_EQ(kelvane_read_sync(ch, at_p, fmt_, sync_buf, 16, word, 0x90), 0);
  EXPECT_EQ(std::vector<uint8_t>(sync_buf, sync_buf + packets.size()), packets);
  uint8_t *async_buf = buffer(8 * kPayload);
  std::memset(async_buf, 0x5A, 8 * kPayload);
  g_async_done = 0;
  g_async_status = 1;
  ASSERT_EQ(kelvane_read_async(ch, at_p + 8 * kStride, fmt_, async_buf, 8, word + 8, 0x90, note_async, nullptr, 0), 0);
  ASSERT_TRUE(eventually([] { return KVLX_LOAD_ACQUIRE(&g_async_done) == 1; }));
  EXPECT_EQ(g_async_status, 0);
  EXPECT_EQ(std::vector<uint8_t>(async_buf, async_buf + 8 * kPayload),
            std::vector<uint8_t>(packets.begin() + 8 * kPayload, packets.end()));

  // A masked read of the block's first page picks packet-sized pieces of
  // the header and the raw data behind it.
  ASSERT_EQ(uint32_t(at_a), kHeader) << "the raw data follows the header";
  std::vector<uint8_t> image;
  for (uint32_t i = 0; i < kHeader; i++) image.push_back(header_byte(uint16_t(at_a >> 32), i));
  image.insert(image.end(), a.begin(), a.end());
  const std::vector<uint32_t> wanted = {0, 1, 7, 8, 16};
  ASSERT_LT((wanted.back() + 1) * kStride, image.size());
  const std::vector<uint8_t> picked = masked_read(kelvane_chan_addr(0, uint16_t(at_a >> 32), 0), wanted);
  for (size_t k = 0; k < wanted.size(); k++)
    EXPECT_TRUE(std::equal(picked.begin() + k * kStride, picked.begin() + (k + 1) * kStride,
                           image.begin() + wanted[k] * kStride))
        << "packet " << wanted[k];

  // An erased block reads 0xFF.
  const uint16_t erased = 40;
  uint8_t completion[KELVANE_COMPLETION_BYTES] = {};
  ASSERT_EQ(kelvane_erase_sync(ch, erased, completion, 0), 0);
  EXPECT_EQ(read_raw(kelvane_chan_addr(0, erased, 0), 4096), std::vector<uint8_t>(4096, 0xFF));

  // The first pages of the block the data went to carry the client's header.
  const uint16_t eb = uint16_t(at_a >> 32);
  uint32_t chips[KELVANE_MAX_CHIPS / 32] = {};
  uint8_t *first = buffer(1u << 20);
  EXPECT_EQ(kelvane_read_eb_first_pages(ch, eb, first, chips), 0);
  for (uint32_t i = 0; i < kHeader; i++) ASSERT_EQ(first[i], header_byte(eb, i)) << "header byte " << i;
  for (uint32_t w : chips) EXPECT_EQ(w, 0u);

  // A second host over the same media file reads the data before writing.
  ASSERT_NO_FATAL_FAILURE(shut_down());
  ASSERT_NO_FATAL_FAILURE(boot());
  EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
  EXPECT_EQ(read_raw(at_a, uint32_t(a.size())), a);
  EXPECT_EQ(read_raw(at_b, uint32_t(b.size())), b);
  uint8_t *again = buffer(packets.size());  // the first host's buffers went with it
  std::memset(again, 0, packets.size());
  EXPECT_EQ(kelvane_read_sync(ch, at_p, fmt_, again, 16, word, 0x90), 0);
  EXPECT_EQ(std::vector<uint8_t>(again, again + packets.size()), packets);
}

// --- Reads of damaged media ---------------------------------------------------

// Bit errors injected into chunk 1 of a programmed page (bank 1, row 0):
// what the card corrects, what soft ECC corrects from the card's checkbytes
// records, a pad beyond repair rebuilt through the parity pad, and errors
// spread beyond the code's strength, which fail the read and report the
// block to the client.
struct ErrorCase {
  const char *name;
  std::function<uint32_t(uint32_t h, uint32_t t)> bits;  // on one data pad; 0: t + 1 spread over the pads
  int status;
  int soft_events;    // checkbytes records handled; -1 not checked
  bool substituted;   // read again with pads rebuilt through the parity pad
  bool reported;      // the block reported to the client (failure or marked chips)
};

const ErrorCase kErrorCases[] = {
    {"AtMostHTheCardCorrects", [](uint32_t h, uint32_t) { return h; }, 0, 0, false, false},
    {"HPlusOneSoftEccCorrects", [](uint32_t h, uint32_t) { return h + 1; }, 0, 1, false, false},
    {"UpToTSoftEccCorrects", [](uint32_t, uint32_t t) { return t; }, 0, 1, false, false},
    {"BeyondTOnOnePadIsRebuiltFromParity", [](uint32_t, uint32_t t) { return t + 21; }, 0, -1, true, true},
    {"BeyondTSpreadOverPadsFails", [](uint32_t, uint32_t) { return 0u; }, -1024, -1, true, true},
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

class GoldenCardErrors : public GoldenCard, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(GoldenCardErrors, ReadOfInjectedBitErrors) {
  const ErrorCase &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_NO_FATAL_FAILURE(attach_client());
  const uint32_t h = ch->geometry.ecc_hw_correction, t = ch->geometry.ecc_correctable;
  ASSERT_EQ(t, 39u) << "the golden card's code";
  ASSERT_LT(h, t);
  const uint16_t eb = 12;
  ASSERT_EQ(erase(eb), 0);
  const std::vector<uint8_t> page = program_page(eb, 1, 77);
  const uint32_t pad = data_pad(eb, 1, 3);
  const card::PlaneLayout l = layout(eb, 1);
  const uint32_t bits = c.bits(h, t);
  if (bits != 0)
    nand_->inject_bit_errors(0, 1, eb, 0, {&l, 1}, 1, pad, bits);
  else
    nand_->inject_uncorrectable(0, 1, eb, 0, {&l, 1}, 1);

  const uint64_t events = bh().ecc.events, corrected = bh().ecc.bits_corrected, jf = ch->jf_errors;
  const uint64_t substitutions = bh().substitutions;
  const uint32_t span = 3 * ch->geometry.ecc_chunk_size;
  const uint32_t page_bytes = uint32_t(page.size());
  const std::vector<uint8_t> got = read_raw(kelvane_chan_addr(page_bytes, eb, 0), span, c.status);
  if (c.status == 0) {
    EXPECT_TRUE(std::equal(got.begin(), got.end(), page.begin())) << "read back as written";
  }
  if (c.soft_events >= 0) {
    EXPECT_EQ(bh().ecc.events - events, uint64_t(c.soft_events));
    EXPECT_EQ(bh().ecc.bits_corrected - corrected, c.soft_events != 0 ? bits : 0u);
  }
  EXPECT_EQ(ch->jf_errors - jf, bh().ecc.events - events) << "each chunk left to the driver is a jf error";
  EXPECT_EQ(bh().substitutions > substitutions, c.substituted);
  const uint32_t chip = 1 * pads() + pad;
  if (c.substituted && c.status == 0) {
    EXPECT_GE(ch->eb_info[eb].chip_status[chip], 176) << "the rebuilt pad's chip is marked";
    EXPECT_TRUE(kelvane_chip_test(ch->eb_info[eb].chip_marked, chip));
    EXPECT_EQ(ch->eb_info[eb].pad_subst[1], pad) << "and kept as the bank's substitute";
  }
  EXPECT_EQ(std::count(g_eb_events.begin(), g_eb_events.end(), std::make_pair(eb, 0)), c.reported ? 1 : 0);
  EXPECT_EQ(logged("read failed (" + std::to_string(eb) + ":" + std::to_string(page_bytes) + " - " +
                   std::to_string(span) + ")"),
            c.status != 0 ? 1u : 0u);
  if (c.status == 0 && !c.substituted) {
    // The same span read with a read-result record: the corrected bits
    // counted on their chip, and a chip beyond "ecc_expected_bits" marked.
    std::vector<int32_t> counts(KELVANE_MAX_CHIPS);
    uint32_t bad[KELVANE_MAX_CHIPS / 32] = {};
    uint8_t *b = buffer(span);
    EXPECT_EQ(kelvane_surface_read_check(ch, b, kelvane_page_addr_pack({eb, 1, 0}), span, 0, 0, counts.data(), bad, 0),
              0);
    EXPECT_TRUE(std::equal(b, b + span, page.begin()));
    if (bits <= h) {
      EXPECT_EQ(counts[chip], int32_t(bits));
      for (uint32_t k = 0; k < KELVANE_MAX_CHIPS; k++)
        if (k != chip) {
          EXPECT_EQ(counts[k], 0) << "chip " << k;
        }
      EXPECT_EQ(kelvane_chip_test(bad, chip), bits > ch->geometry.ecc_expected_bits);
    }
  }
  EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
}

INSTANTIATE_TEST_SUITE_P(Golden, GoldenCardErrors, ::testing::ValuesIn(kErrorCases),
                         [](const ::testing::TestParamInfo<ErrorCase> &i) { return std::string(i.param.name); });

// --- Surface test ----------------------------------------------------------------

// The format's erased check of a block over the card, with the chips under
// test given by bank; one data pad of bank 1 (row 0) has every byte's low
// bit flipped. (A clean block's whole surface test follows below.)
struct SurfaceCase {
  const char *name;
  std::vector<uint32_t> banks;  // banks under test, all their pads
  bool damaged;
  int result;
};

const SurfaceCase kSurfaceCases[] = {
    {"PadFlippedBeyondTheBudgetIsMarked", {0, 1, 2, 3}, true, -11},
    {"BankWithNoChipUnderTestIsNotRead", {0, 2, 3}, true, 0},
};

void PrintTo(const SurfaceCase &c, std::ostream *os) { *os << c.name; }

class GoldenCardSurface : public GoldenCard, public ::testing::WithParamInterface<SurfaceCase> {};

TEST_P(GoldenCardSurface, ErasedCheck) {
  const SurfaceCase &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_NO_FATAL_FAILURE(attach_client());
  const uint16_t eb = 20;
  ASSERT_EQ(erase(eb), 0);
  const uint32_t pad = data_pad(eb, 1, 2);
  if (c.damaged) nand_->damage_pad(0, 1, 0, pad, eb, 0, 0x01);
  uint32_t chips[KELVANE_MAX_CHIPS / 32] = {}, bad[KELVANE_MAX_CHIPS / 32] = {};
  for (uint32_t b : c.banks)
    for (uint32_t p = 0; p < pads(); p++) kelvane_chip_set(chips, b * pads() + p);
  std::vector<int32_t> counts(KELVANE_MAX_CHIPS);
  uint8_t *buf = buffer(kelvane_bank_page_bytes(ch, eb, 0));
  nand_->clear_logs();
  EXPECT_EQ(kelvane_format_eb_check_erased(ch, buf, eb, chips, counts.data(), bad), c.result);

  std::set<uint32_t> banks_read;
  bool substituted = false;
  uint32_t last_slot = 0;
  for (auto &cmd : nand_->command_log()) {
    if (cmd.op != card::NandOp::Read || cmd.block != eb) continue;
    banks_read.insert(cmd.bank);
    substituted |= cmd.substitute < 31;
    last_slot = cmd.page * 4 + cmd.bank;
  }
  const std::set<uint32_t> want_banks =
      c.result != 0 ? std::set<uint32_t>{0, 1} : std::set<uint32_t>(c.banks.begin(), c.banks.end());
  EXPECT_EQ(banks_read, want_banks);
  EXPECT_TRUE(substituted) << "the parity pad is checked through a substituted pad";
  const uint32_t chip = 1 * pads() + pad;
  const bool marked = c.result != 0;
  for (uint32_t k = 0; k < KELVANE_MAX_CHIPS; k++)
    EXPECT_EQ(kelvane_chip_test(bad, k), marked && k == chip) << "chip " << k;
  if (marked) {
    EXPECT_GT(counts[chip], int32_t(ch->geometry.ecc_expected_bits)) << "the pad's differing bits are counted";
    EXPECT_EQ(last_slot, 1u) << "the test stops at the failing page";
  } else {
    for (uint32_t k = 0; k < KELVANE_MAX_CHIPS; k++) EXPECT_EQ(counts[k], 0) << "chip " << k;
  }
  EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
}

// The format's whole surface test of a block for the chips of bank 0:
// erased, checked erased, zeros programmed into every usable page of the
// bank and verified, erased again. Only bank 0 is programmed or read.
TEST_F(GoldenCard, SurfaceTestOfACleanBlockPasses) {
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_NO_FATAL_FAILURE(attach_client());
  const uint16_t eb = 22;
  uint32_t chips[KELVANE_MAX_CHIPS / 32] = {}, bad[KELVANE_MAX_CHIPS / 32] = {};
  for (uint32_t p = 0; p < pads(); p++) kelvane_chip_set(chips, p);
  std::vector<int32_t> counts(KELVANE_MAX_CHIPS);
  uint8_t *buf = buffer(kelvane_bank_page_bytes(ch, eb, 0));
  ASSERT_EQ(erase(eb), 0);
  nand_->clear_logs();
  EXPECT_EQ(kelvane_format_eb_check_erased(ch, buf, eb, chips, counts.data(), bad), 0);
  EXPECT_EQ(kelvane_format_eb_program_verify(ch, buf, eb, chips, counts.data(), bad), 0);
  std::set<uint32_t> programmed_rows;
  for (auto &cmd : nand_->command_log()) {
    if (cmd.block != eb) continue;
    EXPECT_EQ(cmd.bank, 0u) << "a bank not under test is neither programmed nor read";
    if (cmd.op == card::NandOp::Program) programmed_rows.insert(cmd.page);
  }
  EXPECT_EQ(programmed_rows.size(), kelvane_eb_usable_pages(ch, eb) / 4);
  const card::PlaneLayout l = layout(eb, 0);
  const std::vector<uint8_t> data = nand_->data_page(0, 0, eb, 5, {&l, 1});
  ASSERT_FALSE(data.empty());
  EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; })) << "zeros on the media";
  for (uint32_t w : bad) EXPECT_EQ(w, 0u);
  for (int32_t v : counts) EXPECT_EQ(v, 0);
  EXPECT_EQ(erase(eb), 0);
  EXPECT_EQ(read_raw(kelvane_chan_addr(0, eb, 0), 4096), std::vector<uint8_t>(4096, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(Golden, GoldenCardSurface, ::testing::ValuesIn(kSurfaceCases),
                         [](const ::testing::TestParamInfo<SurfaceCase> &i) { return std::string(i.param.name); });

// --- Media scan ----------------------------------------------------------------

// Scan reads over the card of a programmed page (bank 1, row 0) whose
// chunks carry injected bit errors on one data pad: the bits each read
// charges, the corrected bits the card reports per chip, and the verdict.
struct ScanCase {
  const char *name;
  std::vector<uint32_t> counts;  // bits in chunk k of the page
  bool one_read;                 // all chunks in one check read (no charge), else one charged read each
  uint32_t age;                  // seconds since the block was erased
  int check_only;
  int verdict;
  bool suspect;  // marked as a suspect chip (its mark count grows)
  bool marked;   // marked in the block's chip table
  bool refresh;
  bool invalid_logged;
};

const ScanCase kScanCases[] = {
    {"SpreadCountsAreSuspect", {0, 0, 0, 8}, false, 10, 0, 1, true, true, true, false},
    // Not suspect, and their rate is below the card's scan limits.
    {"EvenCountsAreNotSuspect", {2, 2, 2, 2}, false, 10, 0, 0, false, false, false, false},
    {"CheckOnlyAtTheAgeLimitAnswersNothing", {0, 0, 0, 8}, false, 86400, 1, 0, false, false, false, false},
    {"CountAboveCorrectableIsIgnored", std::vector<uint32_t>(10, 10), true, 10, 0, 0, false, false, false, true},
};

void PrintTo(const ScanCase &c, std::ostream *os) { *os << c.name; }

uint32_t g_scan_total = 0;
int scan_done(kelvane_request *leader, vlx_list_node *) {
  g_scan_total = kelvane_chip_error_counts_apply(leader);
  return 0;
}

class GoldenCardScan : public GoldenCard, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(GoldenCardScan, ChargeCountAndVerdict) {
  const ScanCase &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_NO_FATAL_FAILURE(attach_client());
  ASSERT_EQ(ch->geometry.ecc_correctable, 39u);
  const uint16_t eb = 14;
  ASSERT_EQ(erase(eb), 0);
  program_page(eb, 1, 5);
  const uint32_t pad = data_pad(eb, 1, 4);
  const uint32_t chip = 1 * pads() + pad;
  const card::PlaneLayout l = layout(eb, 1);
  for (uint32_t k = 0; k < c.counts.size(); k++)
    if (c.counts[k] != 0) nand_->inject_bit_errors(0, 1, eb, 0, {&l, 1}, k, pad, c.counts[k]);

  auto stats = std::make_unique<kelvane_scan_stats>();
  std::memset(stats.get(), 0, sizeof(*stats));
  kelvane_read_result *rr = static_cast<kelvane_read_result *>(kvlx_vmalloc(sizeof(kelvane_read_result)));
  ASSERT_NE(rr, nullptr);
  const uint32_t chunk = ch->geometry.ecc_chunk_size;
  const size_t reads = c.one_read ? 1 : c.counts.size();
  uint32_t expect_total = 0;
  for (size_t k = 0; k < reads; k++) {
    vortel_ioctx *io;
    kelvane_request *r = fresh(&io);
    ASSERT_NE(r, nullptr);
    rr->owner = stats.get();
    const uint64_t at = kelvane_page_addr_pack({eb, 1, uint32_t(k) * chunk});
    if (c.one_read) {
      kelvane_scan_build_read(r, at, uint32_t(c.counts.size()), rr);
    } else {
      r->read_result = rr;
      kelvane_scan_read_charge(ch, r, at, chunk, 0);
    }
    g_scan_total = ~0u;
    EXPECT_EQ(vortel_request_submit_wait(io, nullptr, nullptr, scan_done), 0) << "read " << k;
    const uint32_t want = c.one_read ? 0 : c.counts[k];
    EXPECT_EQ(g_scan_total, want) << "read " << k;
    expect_total += want;
  }
  kvlx_vfree(rr, sizeof(kelvane_read_result));
  EXPECT_EQ(stats->reads, reads);
  EXPECT_EQ(stats->sum, expect_total);
  EXPECT_EQ(stats->uncorrectable, 0u);
  if (c.one_read) {
    EXPECT_EQ(logged("<3>vlxerr " + bus() + ": Ignoring invalid error count: chip " + std::to_string(chip) +
                     " count 100\n"),
              1u);
    EXPECT_EQ(stats->chip[chip].count, 0u);
    EXPECT_EQ(stats->chip[chip].sum, 0u);
  } else {
    EXPECT_EQ(logged("Ignoring invalid error count"), 0u);
    // The data pads share each chunk's raw bytes; the parity pad reads none.
    uint32_t charged = 0;
    for (uint32_t p = 0; p < pads(); p++) charged += stats->chip[1 * pads() + p].bits_read;
    EXPECT_EQ(charged, uint32_t(reads) * ch->geometry.ecc_chunk_size_raw * 8);
    EXPECT_EQ(stats->chip[1 * pads() + l.parity_pad].bits_read, 0u);
    EXPECT_EQ(stats->chip[chip].count, reads);
    uint32_t sq = 0;
    for (uint32_t v : c.counts) sq += v * v;
    EXPECT_EQ(stats->chip[chip].sum_sq, sq);
  }

  kelvane_eb_info &ei = ch->eb_info[eb];
  ASSERT_LE(uint64_t(ei.write_time), kvlx_get_seconds()) << "the erase stamped the block";
  ei.write_time = uint32_t(kvlx_get_seconds() - c.age);
  EXPECT_EQ(kelvane_eb_scan_verdict(ch, eb, stats.get(), 86400, c.check_only), c.verdict);
  EXPECT_EQ(stats->chip[chip].marks, c.suspect ? 1u : 0u);
  EXPECT_EQ(ei.chip_status[chip] == 160, c.marked);
  EXPECT_EQ(kelvane_chip_test(ei.chip_marked, chip), c.marked);
  EXPECT_EQ(ch->chip_marks[1][pad], c.marked ? 1 : 0);
  EXPECT_EQ((ei.flags & KELVANE_EB_REFRESH) != 0, c.refresh);
}

INSTANTIATE_TEST_SUITE_P(Golden, GoldenCardScan, ::testing::ValuesIn(kScanCases),
                         [](const ::testing::TestParamInfo<ScanCase> &i) { return std::string(i.param.name); });

// --- Register and state dumps ---------------------------------------------------

using Block = card::CardModel::Block;

// "{dev}" in a line stands for the channel's device name.
struct DumpCase {
  const char *name;
  std::function<void(card::CardModel &)> arrange;
  std::function<int(vortel_channel *)> act;
  int result;
  std::vector<std::string> first_lines;  // the log starts with these whole lines, in order
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

const DumpCase kDumpCases[] = {
    {"NullMessageStartsWithTheFirmwareVersion", [](card::CardModel &) {},
     [](vortel_channel *ch) {
       kelvane_dump_registers(ch, 0, nullptr, 1);
       return 0;
     },
     0,
     {"<6>vlxinf {dev}: Firmware version 7.1.20 110000 (0x700414 0x1adb0)\n",
      "<6>vlxinf {dev}: Platform version 1 \n", "<6>vlxinf {dev}: Firmware VCS version 10000 [0x2710]\n"},
     {"<6>vlxinf {dev}: total jf errors: 0\n", "{dev}: Nand Ctl: bus_status0", "{dev}: tREAD  ticks (",
      "{dev}: bank3:       complete HW:", "{dev}: == software status", "<6>vlxinf PCI Status Counters"},
     {"vlxerr", "bank4:", "bank4 status", "data queue bank"}},
    {"RevisionCafecafeReportsTheVcsWord",
     [](card::CardModel &m) {
       m.set_register(0, Block::Control, 0xD0, 0xCAFECAFE);
       m.set_register(0, Block::Control, 0x120C, 0x1234);
     },
     [](vortel_channel *ch) {
       kelvane_print_firmware_version(ch);
       return 0;
     },
     0,
     {"<6>vlxinf {dev}: Firmware version 7.1.20 4660 (0x700414 0x1234)\n", "<6>vlxinf {dev}: Platform version 1 \n",
      "<6>vlxinf {dev}: Firmware VCS version 4660 [0x1234]\n"},
     {},
     {"POISONED"}},
    {"Flags2PrintThePcieCounters", [](card::CardModel &m) { m.set_config_dword(0x14C, 0x04030201u | (1u << 28)); },
     [](vortel_channel *ch) { return kelvane_dump_request(ch, 2); }, 0,
     {"<6>vlxinf Aggregate Count 0:            0x14030201\n", "<6>vlxinf     clock lock count:         1\n",
      "<6>vlxinf     pll lock count:           2\n"},
     {"<6>vlxinf Aggregate Count 1:   0x"},
     {"Firmware version", "software status"}},
    {"Flags4FailWithEinval", [](card::CardModel &) {}, [](vortel_channel *ch) { return kelvane_dump_request(ch, 4); },
     -22, {}, {}, {"vlxinf", "vlxerr"}},
    {"Flags0And1GiveTheLockedDump", [](card::CardModel &) {},
     [](vortel_channel *ch) { return kelvane_dump_request(ch, 0) + kelvane_dump_request(ch, 1); }, 0,
     {"<6>vlxinf {dev}: Firmware version 7.1.20 110000 (0x700414 0x1adb0)\n"},
     {"{dev}: append_point:"},
     {"Aggregate Count"}},
};

void PrintTo(const DumpCase &c, std::ostream *os) { *os << c.name; }

std::string with_dev(std::string s, const std::string &dev) {
  for (size_t at = s.find("{dev}"); at != std::string::npos; at = s.find("{dev}")) s.replace(at, 5, dev);
  return s;
}

class GoldenCardDumps : public GoldenCard, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(GoldenCardDumps, PrintWhatTheCaseShows) {
  const DumpCase &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_EQ(ch->hw_banks, 4u) << "configuration found four hardware banks";
  c.arrange(model());
  vmk_sim_log_clear();
  EXPECT_EQ(c.act(ch), c.result);
  const std::vector<std::string> got = vmk_testing::log_lines();
  ASSERT_GE(got.size(), c.first_lines.size());
  for (size_t i = 0; i < c.first_lines.size(); i++) EXPECT_EQ(got[i], with_dev(c.first_lines[i], bus())) << i;
  for (auto &t : c.present) EXPECT_GT(logged(with_dev(t, bus())), 0u) << t;
  for (auto &t : c.absent) EXPECT_EQ(logged(with_dev(t, bus())), 0u) << t;
}

INSTANTIATE_TEST_SUITE_P(Golden, GoldenCardDumps, ::testing::ValuesIn(kDumpCases),
                         [](const ::testing::TestParamInfo<DumpCase> &i) { return std::string(i.param.name); });

// Every register of the card's windows, as the card holds it.
std::vector<uint32_t> card_registers(card::CardModel &m) {
  std::vector<uint32_t> v;
  for (Block b : {Block::Control, Block::Dma, Block::Dma2, Block::Intr}) {
    const uint32_t size = b == Block::Control ? card::hw::kControlSize
                          : b == Block::Dma   ? card::hw::kDmaSize
                          : b == Block::Dma2  ? card::hw::kDma2Size
                                              : card::hw::kIntrSize;
    for (uint32_t r = 0; r < size; r += 4) v.push_back(m.peek_register(0, b, r));
  }
  return v;
}

// The full dump over the card reads no register of banks 4 to 7 (the card
// has four hardware banks) and none whose read changes the card, prints no
// configuration row of zeros, and leaves the card as it found it.
TEST_F(GoldenCard, DumpReadsOnlyWhatItMayAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(boot());
  // The bring-up's last events may still be in a pass over the event ring
  // on the line's interrupt thread (or the worker's) when the boot returns:
  // its acknowledgement is not the dump's. A polled pass waits for that one
  // and takes what is left, and the drain lets the interrupts still queued
  // for those events run.
  kelvane_error_interrupt_poll(ch);
  vmk_sim_pci_interrupts_drain();
  model().set_tool_busy(7, 3);
  const std::vector<uint32_t> before = card_registers(model());
  const card::PipelineCounters c0 = model().counters(0);
  model().set_read_log(true);
  model().clear_logs();
  vmk_sim_log_clear();
  kelvane_dump_registers_locked(ch);
  EXPECT_EQ(kelvane_dump_request(ch, 2), 0);
  const std::vector<card::RegReadRecord> reads = model().register_reads();
  model().set_read_log(false);
  EXPECT_TRUE(model().register_writes().empty());
  EXPECT_EQ(card_registers(model()), before);
  const card::PipelineCounters c1 = model().counters(0);
  EXPECT_EQ(c1.events_posted, c0.events_posted);
  EXPECT_EQ(c1.ring_entries, c0.ring_entries);

  const uint64_t base = card::CardModel::block_offset(0, Block::Control, 0);
  std::set<uint32_t> control;
  for (auto &r : reads)
    if (r.offset >= base && r.offset < base + card::hw::kControlSize) control.insert(uint32_t(r.offset - base));
  for (uint32_t reg : {0x77Cu, 0x700u, 0x760u, 0x70Cu})
    EXPECT_EQ(control.count(reg), 1u) << std::hex << "register 0x" << reg << " of banks 0-3";
  for (uint32_t reg : {0x7A0u, 0x7A4u, 0x7A8u, 0x7ACu, 0x7B0u, 0x7B4u, 0x7B8u, 0x76Cu, 0x770u, 0x774u, 0x778u,
                       0x790u, 0x794u, 0x798u, 0x79Cu, 0x7CCu, 0x7D0u, 0x7D4u, 0x7D8u, 0x780u, 0x784u, 0x788u,
                       0x78Cu, 0x718u, 0x010u, 0x014u, 0x018u, 0x01Cu})
    EXPECT_EQ(control.count(reg), 0u) << std::hex << "register 0x" << reg << " of banks 4-7";
  EXPECT_EQ(control.count(0x1264), 0u) << "the tool-busy register counts its reads";
  EXPECT_EQ(model().peek_register(0, Block::Control, 0x1264), 7u) << "its countdown untouched";

  size_t printed = 0;
  for (uint32_t row = 0; row < 384; row += 16) {
    uint32_t any = 0;
    for (uint32_t k = 0; k < 16; k += 4) any |= model().config_read(row + k, 4);
    char text[48];
    std::snprintf(text, sizeof text, "%s: 0x%04x: 0x", bus().c_str(), row);
    EXPECT_EQ(logged(text), any != 0 ? 1u : 0u) << text;
    printed += any != 0;
  }
  EXPECT_GT(printed, 0u);
  EXPECT_LT(printed, 24u) << "the card has rows of zeros";
}

// The channel's physical counters are the only ones and the engine moves
// them: after appends and reads they grew by exactly the bytes the card's
// packetizer took from the host and its depacketizer gave back (the fill
// that completes a page is the card's own, not moved data); the activity
// LEDs and the next history sample see them.
TEST_F(GoldenCard, ChannelCountersFollowTheBytesTheEngineMoves) {
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_NO_FATAL_FAILURE(attach_client());
  auto moved = [&](bool write) {
    uint64_t n = 0;
    for (const auto &c : write ? model().packetizer_log(0) : model().depacketizer_log(0))
      if (c.mode == 0 || c.mode == 2) n += c.bytes();
    return n;
  };
  ASSERT_TRUE(quiesce());
  const uint64_t w0 = KVLX_LOAD(&ch->bytes_written), r0 = KVLX_LOAD(&ch->bytes_read);
  const uint64_t mw0 = moved(true), mr0 = moved(false);
  kelvane_update_activity_leds(dev_);
  const uint64_t seen = dev_->leds.seen_written;
  std::vector<uint64_t> at;
  std::vector<std::vector<uint8_t>> data;
  for (unsigned i = 0; i < 100; i++) {
    data.push_back(random_bytes(4096, 100 + i));
    at.push_back(write_raw(data.back()));
  }
  for (unsigned i = 0; i < 50; i++) ASSERT_EQ(read_raw(at[i * 2], 4096), data[i * 2]) << i;
  ASSERT_TRUE(quiesce());
  const uint64_t wrote = KVLX_LOAD(&ch->bytes_written) - w0, read = KVLX_LOAD(&ch->bytes_read) - r0;
  EXPECT_GE(wrote, 100u * 4096);
  EXPECT_EQ(wrote, moved(true) - mw0);
  EXPECT_EQ(read, 50u * 4096);
  EXPECT_EQ(read, moved(false) - mr0);
  kelvane_update_activity_leds(dev_);
  EXPECT_EQ(dev_->leds.seen_written, KVLX_LOAD(&ch->bytes_written));
  EXPECT_EQ(dev_->leds.seen_written - seen, wrote) << "the LEDs saw the writes";

  // The next history sample records the figures.
  ASSERT_EQ(kelvane_nv_is_valid(ch), 1);
  kelvane_nv_history_serialize(ch, 0);
  std::vector<uint8_t> block(KELVANE_NV_BLOCK_BYTES);
  ASSERT_EQ(kelvane_nv_history_get(ch, block.data()), 0);
  uint64_t stored_w = 0, stored_r = 0;
  std::memcpy(&stored_w, &block[KELVANE_NV_OFF_PHYS_WRITTEN], 8);
  std::memcpy(&stored_r, &block[KELVANE_NV_OFF_PHYS_READ], 8);
  EXPECT_EQ(stored_w, KVLX_LOAD(&ch->bytes_written));
  EXPECT_EQ(stored_r, KVLX_LOAD(&ch->bytes_read));
}

// A golden card whose capabilities allow the scrambling modes: with bits
// 30-31 at 1 only mode 1, at 3 also mode 2. Every page read outside ECC
// bypass sends the read seed words (0x438) ahead of the read; over whole
// pages they are the words the page's program sent (0x428).
class GoldenScrambled : public GoldenCard {
 protected:
  CardSpec card_spec() const override {
    CardSpec s = GoldenCard::card_spec();
    s.hw.scrambling = scrambling_;
    return s;
  }
  uint32_t scrambling_ = 0;
};

TEST_F(GoldenScrambled, ReadSeedWordsMatchTheWriteSeedWordsOfEachPage) {
  struct Case {
    uint32_t capability;  // bits 30-31
    uint32_t modes;       // what the channel may grant
    uint32_t granted;     // the mode a block asking for mode 2 gets
  };
  const Case cases[] = {
      {1, VORTEL_SCRAMBLE_MODE1, 1},
      {3, VORTEL_SCRAMBLE_MODE1 | VORTEL_SCRAMBLE_MODE2, 2},
  };
  const uint16_t eb = 30, seed = 0x1234;
  for (const Case &c : cases) {
    SCOPED_TRACE("capability " + std::to_string(c.capability));
    scrambling_ = c.capability;
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(ch->scramble_modes, c.modes);
    ASSERT_EQ(erase(eb), 0);
    ASSERT_EQ(kelvane_eq_set_eb(ch, eb, seed, 2), int(c.granted));
    // Only the words of the pages written here (the boot read the map's
    // headers of every block).
    const size_t mark = nand_->seed_words().size();
    const uint32_t chunk = ch->geometry.ecc_chunk_size, banks = ch->geometry.banks;
    const uint16_t pages = uint16_t(2 * banks);  // two rows of every bank
    for (uint16_t page = 0; page < pages; page++) {
      const uint32_t off = kelvane_page_unit_offset(ch, eb, page), len = kelvane_page_unit_count(ch, eb, page);
      const auto data = random_bytes(len, 40u + page);
      ASSERT_EQ(page_program(eb, off, data), 0) << page;
      const auto r = read(eb, off, len);
      ASSERT_EQ(r.status, 0) << page;
      EXPECT_EQ(r.data, data) << page;
    }
    // The words the card placed on the block, by (bank, page) and register.
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> wrote, read_words;
    const auto seeds = nand_->seed_words();
    for (size_t i = mark; i < seeds.size(); i++) {
      const auto &w = seeds[i];
      if (!w.placed || w.block != eb) continue;
      (w.reg == 0x428 ? wrote : read_words)[{w.bank, w.page}].push_back(w.value);
    }
    ASSERT_EQ(wrote.size(), pages);
    EXPECT_EQ(read_words, wrote);
    // What the words say: the first chunk of the block is stored without a
    // seed; every other stretch carries the seed (bit 31) with bit 15 clear
    // (mode 1 without mode 2, or mode 2), its units counted in chunks and,
    // in mode 2, a term of the page row.
    for (uint16_t page = 0; page < pages; page++) {
      const uint32_t off = kelvane_page_unit_offset(ch, eb, page);
      const uint32_t term = [&] {
        if (c.granted != 2) return 0u;
        const uint32_t v = (page / banks) * 1664525u + 1015568748u;
        return (v << 2) ^ (v >> 12);
      }();
      const auto it = wrote.find({page % banks, page / banks});
      ASSERT_NE(it, wrote.end()) << page;
      const std::vector<uint32_t> &words = it->second;
      ASSERT_FALSE(words.empty());
      size_t k = 0;
      uint32_t b = off;
      if (page == 0) {
        EXPECT_EQ(words[0], 1u) << "one chunk, no seed";
        b += chunk;
        k = 1;
      }
      ASSERT_EQ(words.size(), k + 1) << page;
      EXPECT_NE(words[k] & 0x80000000u, 0u) << page;
      EXPECT_EQ(words[k] & 0x8000u, 0u) << page;
      EXPECT_EQ((words[k] >> 16) & 0x7fff, (term + b / chunk + seed) & 0x7fff) << page;
    }
    ASSERT_NO_FATAL_FAILURE(shut_down());
    std::remove(media_path().c_str());
  }
}

}  // namespace
