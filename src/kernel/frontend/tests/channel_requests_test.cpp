// The channel and low-level access requests over the golden card: geometry
// and state, holds and resets, raw requests through the request engine
// (their data behind the record), registers and PCI configuration space,
// pad mask, register dumps, ECC mode, the current erase block and the
// address requests; each with its bad-input rows.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "frontend/tests/golden_frontend.h"

#include "engine/kelvane_addr.h"
#include "engine/kelvane_media_ops.h"
#include "engine/vlx_channel_client_ops.h"
#include "frontend/vlx_ioctl.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_vmalloc.h"
#include "vmk/dma.h"
#include "vmk/mem.h"
#include "vmk/sim.h"

namespace {

constexpr long kEFAULT = -14, kEINVAL = -22, kEBUSY = -16, kENOTTY = -25;

class LowLevel : public GoldenFrontEnd {
 protected:
  uint32_t ebs() const { return ch->geometry.num_erase_blocks & 0xffff; }
  // Page slots of an erase block: its pages in every bank.
  uint32_t slots() const { return card_spec().hw.geometry.pages * card_spec().hw.geometry.banks; }

  // One raw request with `data` behind the record; the record and the
  // data area as the driver left them.
  struct Raw {
    long rc;
    vortel_user_ll_request rec;
    std::vector<uint8_t> data;
  };
  Raw raw(const vortel_user_ll_request &rec, const std::vector<uint8_t> &data = {}, size_t room = 0) {
    std::vector<uint8_t> buf(sizeof rec + std::max(data.size(), room), 0xEE);
    std::memcpy(buf.data(), &rec, sizeof rec);
    if (!data.empty()) std::memcpy(buf.data() + sizeof rec, data.data(), data.size());
    Raw r;
    r.rc = ioctl(VORTEL_IOCTL_LL_REQUEST, buf.data());
    std::memcpy(&r.rec, buf.data(), sizeof r.rec);
    r.data.assign(buf.begin() + sizeof rec, buf.end());
    return r;
  }
  static vortel_user_ll_request request(uint32_t type, uint32_t op, uint16_t eb, uint32_t offset = 0,
                                        uint32_t length = 0) {
    vortel_user_ll_request r;
    std::memset(&r, 0, sizeof r);
    r.type = type;
    r.op = op;
    r.subcode = 2;
    r.override_value = -1;
    r.erase_block = eb;
    r.page_address = offset;
    r.length = length;
    return r;
  }
  vortel_page_address_arg page_address(uint16_t eb, uint16_t page) {
    vortel_page_address_arg a{};
    a.erase_block = eb;
    a.page = page;
    EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_PAGE_ADDRESS, &a), 0);
    return a;
  }
  // An erase block away from the map's copies and the bring-up's priming.
  uint16_t free_eb() const {
    for (uint16_t eb = 8; eb < ebs() - 1; eb++)
      if (eb != ch->ebmap->loc[0].eb && eb != ch->ebmap->loc[1].eb) return eb;
    return 0;
  }

  // What a raw request may hold while it runs; all back at their
  // baseline once it returned, whichever step failed.
  struct Held {
    size_t heap_blocks;
    uint64_t vmalloc;
    uint32_t free_requests;
    int32_t ll_users;
    uint32_t scratch_busy;
    bool operator==(const Held &) const = default;
  };
  // The pool's free count, under the pool's lock, and whether the scratch
  // buffer is lent, as a raw request on another thread changes them.
  uint32_t pool_free() const {
    vortel_spin_lock_irqsave(&ch->pool.lock);
    const uint32_t n = ch->pool.free_count;
    vortel_spin_unlock_irqrestore(&ch->pool.lock);
    return n;
  }
  bool scratch_lent() const { return kvlx_test_bit(0, &ch->scratch_busy) != 0; }
  Held held() const {
    uint64_t peak = 0;
    return {vmk_sim_mem_heap_blocks(vmklnx_nubrim_mzl_HeapID), ivlx_vmalloc_footprint(&peak), ch->pool.free_count,
            ch->ll_users, ch->scratch_busy};
  }
};

TEST_F(LowLevel, ChannelInfoReportsTheGoldenGeometry) {
  vortel_channel_info_arg rec;
  std::memset(&rec, 0x5A, sizeof rec);
  rec.channel = 0;
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_CHANNEL_INFO, &rec), 0);
  const auto *b = reinterpret_cast<const uint8_t *>(&rec);
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, b + at, 4);
    return v;
  };
  const card::HardwareDescription hw = card_spec().hw;
  EXPECT_EQ(u32(VORTEL_CHINFO_EB_COUNT) & 0xffff, hw.geometry.blocks);
  EXPECT_EQ(u32(VORTEL_CHINFO_BANKS), hw.geometry.banks);
  EXPECT_EQ(u32(VORTEL_CHINFO_TOTAL_PADS), hw.total_pads);
  EXPECT_EQ(u32(VORTEL_CHINFO_PAGES_PER_EB) & 0xffff, hw.geometry.pages * hw.geometry.banks) << "page slots";
  EXPECT_EQ(u32(VORTEL_CHINFO_PLANES), hw.geometry.planes);
  EXPECT_EQ(u32(4), 0x5A5A5A5Au) << "bytes 4-7 are not written";
  // The four reserve tunables take their words of the record; everything
  // else is the geometry record as the channel holds it.
  const size_t first = VORTEL_CHINFO_REDUCED_WRITE - 8, last = VORTEL_CHINFO_MFR_RESERVE - 8 + 4;
  EXPECT_EQ(0, std::memcmp(rec.geometry, &ch->geometry, first));
  EXPECT_EQ(0, std::memcmp(rec.geometry + last, reinterpret_cast<const uint8_t *>(&ch->geometry) + last,
                           sizeof rec.geometry - last));
  // Distinct values, so that a swapped pair shows.
  ch->reserve_reduced_hpcnt = 301;
  ch->capacity_warning_threshold = 1002;
  ch->reserve_readonly_hpcnt = 103;
  ch->reserve_per_eb_hpcnt = 204;
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_CHANNEL_INFO, &rec), 0);
  EXPECT_EQ(u32(VORTEL_CHINFO_REDUCED_WRITE), 301u);
  EXPECT_EQ(u32(VORTEL_CHINFO_RESERVE_WARNING), 1002u);
  EXPECT_EQ(u32(VORTEL_CHINFO_READ_ONLY), 103u);
  EXPECT_EQ(u32(VORTEL_CHINFO_MFR_RESERVE), 204u);

  // Minimal mode: the two ECC figures come from the card's registers.
  set_reg(0x1108, 0x1234abcd);
  set_reg(0x110c, 0x5678ef01);
  dev_->minimal_mode = 1;
  rec.channel = 0;
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_CHANNEL_INFO, &rec), 0);
  dev_->minimal_mode = 0;
  EXPECT_EQ(u32(VORTEL_CHINFO_ECC_BITS), 0xabcdu);
  EXPECT_EQ(u32(VORTEL_CHINFO_ECC_HW_BITS), 0x5678u);

  for (uint32_t bad : {1u, 0xffffu}) {
    std::memset(&rec, 0x33, sizeof rec);
    rec.channel = bad;
    const std::vector<uint8_t> before = bytes_of(rec);
    EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_CHANNEL_INFO, &rec), kEINVAL) << bad;
    EXPECT_EQ(bytes_of(rec), before);
  }
  vmk_sim_user_copy_fault(0);
  rec.channel = 0;
  EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_CHANNEL_INFO, &rec), kEFAULT);
}

TEST_F(LowLevel, ChannelStateReportsClientAndMinimalModeReasons) {
  struct Case {
    const char *name;
    uint32_t minimal_mode;
    int32_t last_attach;
    bool bad;
    int32_t state;
    uint32_t reason;
    uint8_t minimal;
    uint32_t format_unsupported;  // the header pass's mark
  } const cases[] = {
      {"running, detached", 0, 0, false, 1, 0, 0, 0},
      {"minimal with reasons", 0x0f03, 0, false, 1, 0x01 | 0x0f00, 1, 0},
      {"reason bits 1-7", 0xfe, 0, false, 1, 0x7f, 0, 0},
      {"attach out of memory", 0, -12, false, 1, 0x80, 1, 0},
      {"failed channel", 0, 0, true, 10, 0, 0, 0},
      {"an unfinished format on the media", 0, -22, false, 1, 0, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dev_->minimal_mode = c.minimal_mode;
    dev_->last_attach_result = c.last_attach;
    ch->format_unsupported = c.format_unsupported;
    const int32_t state = ch->chan_state.state;
    if (c.bad) KVLX_STORE_RELEASE(&ch->chan_state.state, VORTEL_CHANNEL_BAD);
    vortel_channel_state_arg rec;
    std::memset(&rec, 0x77, sizeof rec);
    rec.channel = 0;
    long rc = ioctl(VORTEL_IOCTL_GET_CHANNEL_STATE, &rec);
    KVLX_STORE_RELEASE(&ch->chan_state.state, state);
    dev_->minimal_mode = 0;
    dev_->last_attach_result = 0;
    ch->format_unsupported = 0;
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(rec.state, c.state);
    EXPECT_EQ(rec.progress, -1) << "no client hook";
    EXPECT_EQ(rec.client_kind, 0);
    EXPECT_EQ(rec.minimal_mode_reason, c.reason);
    EXPECT_EQ(rec.minimal, c.minimal);
    EXPECT_EQ(rec.format_interrupted, c.format_unsupported);
    EXPECT_EQ(rec.reserved34[0], 0x77) << "bytes 34-39 go back as they came";
    EXPECT_EQ(rec.reserved34[5], 0x77);
  }
  for (int32_t bad : {1, 0xffff}) {
    vortel_channel_state_arg rec;
    std::memset(&rec, 0x44, sizeof rec);
    rec.channel = bad;
    const std::vector<uint8_t> before = bytes_of(rec);
    EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_CHANNEL_STATE, &rec), kEINVAL);
    EXPECT_EQ(bytes_of(rec), before);
  }
}

TEST_F(LowLevel, HoldCountsLowLevelUsersAndNeverGoesBelowZero) {
  uint32_t index = 0;
  EXPECT_EQ(ioctl(VORTEL_IOCTL_CHANNEL_UNHOLD, &index), kEINVAL) << "nothing to drop";
  EXPECT_EQ(ch->ll_users, 0);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_CHANNEL_HOLD, &index), 0);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_CHANNEL_HOLD, &index), 0);
  EXPECT_EQ(ch->ll_users, 2);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_CHANNEL_UNHOLD, &index), 0);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_CHANNEL_UNHOLD, &index), 0);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_CHANNEL_UNHOLD, &index), kEINVAL);
  EXPECT_EQ(ch->ll_users, 0);

  // A data device holding the channel refuses new low-level users, and a
  // raw erase with them.
  hold_by_data_device(true);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_CHANNEL_HOLD, &index), kEBUSY);
  EXPECT_EQ(raw(request(KELVANE_REQ_ERASE, KELVANE_OP_RAW, free_eb())).rc, kEBUSY);
  EXPECT_EQ(ch->ll_users, 0);
  hold_by_data_device(false);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_CHANNEL_HOLD, &index), 0);
  EXPECT_EQ(raw(request(KELVANE_REQ_ERASE, KELVANE_OP_RAW, free_eb())).rc, 0);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_CHANNEL_UNHOLD, &index), 0);

  for (uint32_t number : {VORTEL_IOCTL_CHANNEL_HOLD, VORTEL_IOCTL_CHANNEL_UNHOLD, VORTEL_IOCTL_CHANNEL_RESET})
    for (uint32_t bad : {1u, 0xffffu}) EXPECT_EQ(ioctl(number, &bad), kEINVAL) << hex(number) << " " << bad;
  EXPECT_EQ(ch->ll_users, 0);
}

TEST_F(LowLevel, ResetReturnsTheRestartsResultAndWaitsForNoDataDevice) {
  uint32_t index = 0;
  EXPECT_EQ(ioctl(VORTEL_IOCTL_CHANNEL_RESET, &index), 0);
  EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
  // The channel still serves requests after its restart.
  EXPECT_EQ(raw(request(KELVANE_REQ_ERASE, KELVANE_OP_RAW, free_eb())).rc, 0);

  hold_by_data_device(true);
  vmk_sim_log_clear();
  EXPECT_EQ(ioctl(VORTEL_IOCTL_CHANNEL_RESET, &index), kEBUSY);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_RELOAD_MIDPROM, nullptr), kEBUSY);
  EXPECT_EQ(lines("vlxerr"), 0);
  hold_by_data_device(false);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_RELOAD_MIDPROM, nullptr), 0);
  EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);

  // A restart whose configuration fails: its error comes back.
  const uint32_t config = reg(0x1204);
  set_reg(0x1204, config & ~0xff0u);  // no pads
  long rc = ioctl(VORTEL_IOCTL_CHANNEL_RESET, &index);
  set_reg(0x1204, config);
  EXPECT_LT(rc, 0);
  EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_BAD);
}

TEST_F(LowLevel, RegisterAccessStaysInsideTheWindow) {
  uint64_t start = 0, length = 0;
  vlx_ioctl_register_bar(dev_, &start, &length);
  // Registers are named by their offset into the BAR; the control block
  // lies inside it.
  const uint32_t window = uint32_t(length);
  const uint32_t ctl = uint32_t(dev_->csr.control - dev_->csr.base);
  ASSERT_GT(window, ctl + 0x2000u);

  vortel_reg_access_arg r{};
  r.offset = ctl + 0x1208;
  r.width = 2;
  ASSERT_EQ(ioctl(VORTEL_IOCTL_CSR_READ, &r), 0);
  EXPECT_EQ(r.value, reg(0x1208));
  r.width = 3;
  ASSERT_EQ(ioctl(VORTEL_IOCTL_CSR_READ, &r), 0);
  EXPECT_EQ(r.value, uint64_t(reg(0x1208)) | uint64_t(reg(0x120c)) << 32);

  r = {};
  r.offset = ctl + 0x98;
  r.width = 2;
  r.value = 0x1234;
  ASSERT_EQ(ioctl(VORTEL_IOCTL_CSR_WRITE, &r), 0);
  EXPECT_EQ(reg(0x98), 0x1234u);

  struct Row {
    const char *name;
    uint32_t offset;
    int32_t width;
    long rc;
  } const rows[] = {
      {"width 1", ctl + 0x1208, 1, kEINVAL},
      {"width 4", ctl + 0x1208, 4, kEINVAL},
      {"unaligned", ctl + 0x1209, 2, kEINVAL},
      {"64 bits on a 4-byte boundary", ctl + 0x1204, 3, kEINVAL},
      {"last word of the window", window - 4, 2, 0},
      {"64 bits over the end", window - 4, 3, kEINVAL},
      {"at the end", window, 2, kEINVAL},
      {"far beyond", 0xfffffff0u, 2, kEINVAL},
  };
  for (const Row &row : rows) {
    for (uint32_t number : {VORTEL_IOCTL_CSR_READ, VORTEL_IOCTL_CSR_WRITE}) {
      SCOPED_TRACE(std::string(row.name) + " " + hex(number));
      vortel_reg_access_arg a{};
      a.offset = row.offset;
      a.width = row.width;
      a.value = number == VORTEL_IOCTL_CSR_READ || row.offset < ctl ? 0xdeadbeefcafef00dull
                                                                     : reg((row.offset - ctl) & ~3u);
      const std::vector<uint8_t> before = bytes_of(a);
      EXPECT_EQ(ioctl(number, &a), row.rc);
      if (row.rc != 0) {
        EXPECT_EQ(bytes_of(a), before);
      }
    }
  }
  vmk_sim_user_copy_fault(0);
  r = {};
  r.offset = ctl + 0x1208;
  r.width = 2;
  EXPECT_EQ(ioctl(VORTEL_IOCTL_CSR_READ, &r), kEFAULT);
}

TEST_F(LowLevel, PciConfigurationReadsAndWritesTheFunction) {
  const uint32_t id = pci_->model().config_read(0, 4);
  struct Row {
    uint32_t offset;
    int32_t width;
    uint64_t want;
  } const reads[] = {{0, 2, id}, {0, 1, id & 0xffff}, {2, 1, id >> 16}, {1, 0, (id >> 8) & 0xff}};
  for (const Row &row : reads) {
    vortel_reg_access_arg a{};
    a.offset = row.offset;
    a.width = row.width;
    a.count = 1;
    ASSERT_EQ(ioctl(VORTEL_IOCTL_PCI_CONFIG_READ, &a), 0) << row.offset;
    EXPECT_EQ(a.value, row.want) << row.offset << " width " << row.width;
    EXPECT_EQ(a.count, 1);
  }
  vortel_reg_access_arg w{};
  w.offset = 0x0c;  // cache-line size, a byte the function keeps
  w.width = 0;
  w.count = 1;
  w.value = 0x10;
  ASSERT_EQ(ioctl(VORTEL_IOCTL_PCI_CONFIG_WRITE, &w), 0);
  EXPECT_EQ(pci_->model().config_read(0x0c, 1), 0x10u);

  struct Bad {
    const char *name;
    uint32_t offset;
    int32_t width, count;
  } const bad[] = {{"count 0", 0, 2, 0}, {"count 2", 0, 2, 2}, {"width 3", 0, 3, 1},   {"width -1", 0, -1, 1},
                   {"unaligned word", 1, 1, 1}, {"dword past 4096", 4094, 2, 1}, {"byte at 4096", 4096, 0, 1}};
  for (const Bad &b : bad) {
    for (uint32_t number : {VORTEL_IOCTL_PCI_CONFIG_READ, VORTEL_IOCTL_PCI_CONFIG_WRITE}) {
      SCOPED_TRACE(std::string(b.name) + " " + hex(number));
      vortel_reg_access_arg a{};
      a.offset = b.offset;
      a.width = b.width;
      a.count = b.count;
      const std::vector<uint8_t> before = bytes_of(a);
      EXPECT_EQ(ioctl(number, &a), kEINVAL);
      EXPECT_EQ(bytes_of(a), before);
    }
  }
  vortel_reg_access_arg last{};
  last.offset = 4092;
  last.width = 2;
  last.count = 1;
  EXPECT_EQ(ioctl(VORTEL_IOCTL_PCI_CONFIG_READ, &last), 0) << "the last dword is inside";
}

TEST_F(LowLevel, RawEraseProgramAndReadBackOneEraseBlock) {
  const uint16_t eb = free_eb();
  ASSERT_NE(eb, 0);
  const vortel_page_address_arg page = page_address(eb, 1);
  const uint32_t units = page.units_in_page, offset = page.unit_offset;
  ASSERT_GT(units, 0u);

  EXPECT_EQ(raw(request(KELVANE_REQ_ERASE, KELVANE_OP_RAW, eb)).rc, 0);
  const std::vector<uint8_t> data = random_bytes(units, 50);
  Raw w = raw(request(KELVANE_REQ_PAGE_PROGRAM, KELVANE_OP_RAW, eb, offset, units), data);
  ASSERT_EQ(w.rc, 0);
  Raw r = raw(request(KELVANE_REQ_READ, KELVANE_OP_RAW, eb, offset, units), {}, units);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.data, data);
  EXPECT_EQ(nand_->program_count(0, eb), 1u);
  // A check read of the page reads it without moving its data.
  Raw check = raw(request(KELVANE_REQ_READ, KELVANE_OP_CHECK_READ, eb, offset, units), {}, 16);
  EXPECT_EQ(check.rc, 0);
  EXPECT_EQ(check.data, std::vector<uint8_t>(16, 0xEE)) << "nothing is copied behind the record";

  // With the failure map asked for, the whole record comes back.
  vortel_user_ll_request q = request(KELVANE_REQ_READ, KELVANE_OP_RAW, eb, offset, units);
  q.flags = 1;
  std::memset(q.failure_map, 0x66, sizeof q.failure_map);
  Raw m = raw(q, {}, units);
  ASSERT_EQ(m.rc, 0);
  EXPECT_EQ(m.data, data);
  const uint32_t chips = ch->geometry.planes * ch->geometry.total_pads * ch->geometry.banks;
  for (uint32_t i = 0; i < chips; i++) EXPECT_EQ(m.rec.failure_map[i], 0u) << i;
  EXPECT_EQ(m.rec.failure_map[chips], 0x66666666u) << "entries beyond the chips stay";
  EXPECT_EQ(ch->ll_users, 0);
}

// A raw read with an override reads the named pad from parity, and takes no
// retry of its own: over a page whose data pad k went bad it returns the
// data as programmed; naming another pad it does not. Without an override
// the read's own retry finds the pad to substitute.
TEST_F(LowLevel, RawReadOverrideRebuildsTheNamedPadFromParity) {
  const uint16_t eb = free_eb();
  ASSERT_NE(eb, 0);
  const uint32_t slot = 1, banks = ch->geometry.banks, bank = slot % banks, row = slot / banks;
  const vortel_page_address_arg page = page_address(eb, uint16_t(slot));
  const uint32_t units = page.units_in_page, offset = page.unit_offset;
  uint32_t st = 0;
  const vlx_ebmap_rec *e = kelvane_media()->ebmap_lookup(ch, eb, &st);
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->parity_pad[bank], uint32_t(VLX_EBMAP_NO_PAD)) << "the bank has a parity pad";
  uint32_t k = 0, other = 0;
  for (uint32_t p = 0, n = 0; p < 32; p++)
    if ((e->data_pad_mask[bank] >> p) & 1) {
      if (n == 1) k = p;
      if (n == 2) other = p;
      n++;
    }
  ASSERT_NE(k, other);

  ASSERT_EQ(raw(request(KELVANE_REQ_ERASE, KELVANE_OP_RAW, eb)).rc, 0);
  const std::vector<uint8_t> data = random_bytes(units, 71);
  ASSERT_EQ(raw(request(KELVANE_REQ_PAGE_PROGRAM, KELVANE_OP_RAW, eb, offset, units), data).rc, 0);
  nand_->damage_pad(0, bank, 0, k, eb, row, 0x5A);

  struct {
    const char *what;
    int32_t override_value;
    bool right_data;
  } cases[] = {{"override names the damaged pad", int32_t(k), true},
               {"no override: the read's retry substitutes", -1, true},
               {"override names another pad", int32_t(other), false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    vortel_user_ll_request q = request(KELVANE_REQ_READ, KELVANE_OP_RAW, eb, offset, units);
    q.override_value = c.override_value;
    Raw r = raw(q, {}, units);
    if (c.right_data) {
      EXPECT_EQ(r.rc, 0);
      EXPECT_EQ(r.data, data);
    } else {
      EXPECT_TRUE(r.rc != 0 || r.data != data) << "the damaged pad's bytes were read as good";
    }
  }
  nand_->damage_pad(0, bank, 0, k, eb, row, 0x5A);  // the pad as programmed again
}

TEST_F(LowLevel, RawRequestMediaBoundsAndPacketSize) {
  const uint16_t eb = free_eb();
  const uint32_t count = ebs();
  vmk_sim_log_clear();
  for (uint16_t bad : {uint16_t(count), uint16_t(0xffff)}) {
    for (uint32_t type : {KELVANE_REQ_ERASE, KELVANE_REQ_READ, KELVANE_REQ_PAGE_PROGRAM, KELVANE_REQ_MASKED_READ,
                          KELVANE_REQ_SET_APPEND_POINT}) {
      const uint32_t op = type == KELVANE_REQ_READ || type == KELVANE_REQ_PAGE_PROGRAM ? KELVANE_OP_RAW : KELVANE_OP_DONT_CARE;
      const uint32_t len = op == KELVANE_OP_RAW ? 4096 : 0;
      EXPECT_EQ(raw(request(type, op, bad, 0, len), std::vector<uint8_t>(len, 1)).rc, kEINVAL)
          << "type " << type << " eb " << bad;
    }
  }
  EXPECT_EQ(vmk_testing::log_lines().size(), 0u) << "the bounds refuse without a line";
  // The offset is checked against the erase block's capacity.
  const uint32_t cap = kelvane_eb_capacity(ch, eb);
  EXPECT_EQ(raw(request(KELVANE_REQ_READ, KELVANE_OP_RAW, eb, cap + 1, 4096), {}, 4096).rc, kEINVAL);

  // An append goes to the append point: the record's erase block is not
  // looked at.
  ASSERT_EQ(raw(request(KELVANE_REQ_ERASE, KELVANE_OP_RAW, eb)).rc, 0);
  ASSERT_EQ(raw(request(KELVANE_REQ_SET_APPEND_POINT, KELVANE_OP_DONT_CARE, eb)).rc, 0);
  vortel_user_ll_request a = request(KELVANE_REQ_APPEND, KELVANE_OP_RAW, uint16_t(count), 0, 4096);
  EXPECT_EQ(raw(a, random_bytes(4096, 7)).rc, 0);

  // Packets: a length not a multiple of the packet size.
  vmk_sim_log_clear();
  vortel_user_ll_request p = request(KELVANE_REQ_APPEND, KELVANE_OP_PACKETS, 0, 0, ch->geometry.word_78 + 1);
  Raw r = raw(p, std::vector<uint8_t>(p.length, 3));
  EXPECT_EQ(r.rc, kEINVAL);
  EXPECT_EQ(lines("Invalid request size: not multiple of packet size"), 1);
  EXPECT_EQ(r.rec.packet_size, ch->geometry.word_78) << "the channel's packet size, written back";
  EXPECT_EQ(r.rec.packet_extra, ch->geometry.word_7c - ch->geometry.word_78);

  // Type, op and channel.
  struct Bad {
    uint32_t channel, type, op;
    const char *line;
  } const bad[] = {{1, 0, 1, "Channel number 1 too high (max 1)"},
                   {0, 10, 1, "Invalid request type 10"},
                   {0, 0, 0, "Invalid request op 0"},
                   {0, 0, 7, "Invalid request op 7"}};
  for (const Bad &b : bad) {
    vmk_sim_log_clear();
    vortel_user_ll_request q = request(b.type, b.op, eb);
    q.channel = b.channel;
    EXPECT_EQ(raw(q).rc, kEINVAL) << b.line;
    EXPECT_EQ(lines(b.line), 1) << b.line;
  }
}

TEST_F(LowLevel, RawRequestLengthIsBoundedBeforeAnythingIsAllocated) {
  const uint16_t eb = free_eb();
  const Held base = held();
  struct Row {
    uint32_t type, op, length;
  } const rows[] = {
      {KELVANE_REQ_READ, KELVANE_OP_RAW, ch->geometry.eb_raw_bytes + 1},
      {KELVANE_REQ_READ, KELVANE_OP_RAW, 0xffffffffu},
      {KELVANE_REQ_APPEND, KELVANE_OP_RAW, 0x80000000u},
      {KELVANE_REQ_ERASE, KELVANE_OP_RAW, 4096},            // an erase takes no data
      {KELVANE_REQ_SET_APPEND_POINT, KELVANE_OP_DONT_CARE, 4096},  // nor a new append point
      {KELVANE_REQ_READ, KELVANE_OP_RAW, 0},                // a read needs some
  };
  for (const Row &row : rows) {
    vmk_sim_log_clear();
    EXPECT_EQ(raw(request(row.type, row.op, eb, 0, row.length)).rc, kEINVAL) << row.type << " " << row.length;
    EXPECT_EQ(held(), base) << row.length;
  }
}

TEST_F(LowLevel, RawRequestReleasesEverythingWhateverStepFails) {
  const uint16_t eb = free_eb();
  const uint32_t units = page_address(eb, 0).units_in_page;
  // A first request takes the scratch buffer's list into use, so the
  // baseline is that of a warm channel.
  ASSERT_EQ(raw(request(KELVANE_REQ_READ, KELVANE_OP_RAW, eb, 0, units), {}, units).rc, 0);
  const uint32_t big = ch->scratch_len + 4096 <= ch->geometry.eb_raw_bytes ? ch->scratch_len + 4096 : 0;

  struct Step {
    const char *name;
    std::function<long()> run;
    long rc;
  } const steps[] = {
      {"record copy-in", [&] {
         vmk_sim_user_copy_fault(10);
         return raw(request(KELVANE_REQ_READ, KELVANE_OP_RAW, eb, 0, units), {}, units).rc;
       }, kEFAULT},
      {"held channel after the buffer", [&] {
         hold_by_data_device(true);
         long rc = raw(request(KELVANE_REQ_APPEND, KELVANE_OP_RAW, eb, 0, 4096), std::vector<uint8_t>(4096)).rc;
         hold_by_data_device(false);
         return rc;
       }, kEBUSY},
      {"failure map and held channel", [&] {
         hold_by_data_device(true);
         vortel_user_ll_request q = request(KELVANE_REQ_ERASE, KELVANE_OP_RAW, eb);
         q.flags = 1;
         long rc = raw(q).rc;
         hold_by_data_device(false);
         return rc;
       }, kEBUSY},
      {"data copy-in", [&] {
         vmk_sim_user_copy_fault(sizeof(vortel_user_ll_request) + 100);
         return raw(request(KELVANE_REQ_PAGE_PROGRAM, KELVANE_OP_RAW, eb, 0, units), std::vector<uint8_t>(units)).rc;
       }, kEFAULT},
      {"packet size after the request", [&] {
         return raw(request(KELVANE_REQ_APPEND, KELVANE_OP_PACKETS, eb, 0, ch->geometry.word_78 + 1),
                    std::vector<uint8_t>(ch->geometry.word_78 + 1))
             .rc;
       }, kEINVAL},
      {"data copy-out after the read", [&] {
         vmk_sim_user_copy_fault(sizeof(vortel_user_ll_request) + 100);
         return raw(request(KELVANE_REQ_READ, KELVANE_OP_RAW, eb, 0, units), {}, units).rc;
       }, kEFAULT},
      {"record copy-out of the failure map", [&] {
         vortel_user_ll_request q = request(KELVANE_REQ_READ, KELVANE_OP_RAW, eb, 0, units);
         q.flags = 1;
         vmk_sim_user_copy_fault(sizeof(vortel_user_ll_request) + 10);
         return raw(q, {}, units).rc;
       }, kEFAULT},
      {"own buffer, data copy-in", [&] {
         if (big == 0) return kEFAULT;
         vmk_sim_user_copy_fault(sizeof(vortel_user_ll_request) + 100);
         return raw(request(KELVANE_REQ_APPEND, KELVANE_OP_RAW, eb, 0, big), std::vector<uint8_t>(big)).rc;
       }, kEFAULT},
  };
  // The large-block heap keeps what it once obtained: each step runs once
  // to warm it, then again against the baseline.
  for (const Step &s : steps) {
    EXPECT_EQ(s.run(), s.rc) << s.name;
    vmk_sim_user_copy_fault(-1);
  }
  const Held base = held();
  for (int round = 0; round < 3; round++) {
    for (const Step &s : steps) {
      SCOPED_TRACE(s.name);
      EXPECT_EQ(s.run(), s.rc);
      vmk_sim_user_copy_fault(-1);
      EXPECT_EQ(held(), base);
    }
  }
}

TEST_F(LowLevel, TwoRawReadsAtOnceBothComplete) {
  const uint16_t eb = free_eb();
  const vortel_page_address_arg page = page_address(eb, 0);
  const uint32_t units = page.units_in_page;
  ASSERT_EQ(raw(request(KELVANE_REQ_ERASE, KELVANE_OP_RAW, eb)).rc, 0);
  const std::vector<uint8_t> data = random_bytes(units, 11);
  ASSERT_EQ(raw(request(KELVANE_REQ_PAGE_PROGRAM, KELVANE_OP_RAW, eb, page.unit_offset, units), data).rc, 0);

  // The card holds the first read's completion until the second has
  // started, so both run at once: the first in the scratch buffer, the
  // second in a buffer of its own.
  model().set_hold_events(true);
  Raw first, second;
  // The program's request is back in the pool (its submitter frees it).
  // The first read takes the scratch buffer before its request: both are
  // waited for, or a read of the pool between the two would count the
  // first read's request as the second's.
  const uint32_t idle = pool_free();
  const uint32_t one_out = idle - 1;
  std::thread a([&] { first = raw(request(KELVANE_REQ_READ, KELVANE_OP_RAW, eb, page.unit_offset, units), {}, units); });
  for (int i = 0; i < 30000 && !(scratch_lent() && pool_free() == one_out); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(scratch_lent());
  ASSERT_EQ(pool_free(), one_out);
  std::atomic<bool> done{false};
  std::thread b([&] {
    second = raw(request(KELVANE_REQ_READ, KELVANE_OP_RAW, eb, page.unit_offset, units), {}, units);
    done = true;
  });
  // Both requests out of the pool at once while the scratch buffer is lent
  // to the first: the second runs in a buffer of its own.
  for (int i = 0; i < 30000 && pool_free() != one_out - 1 && !done; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(pool_free(), one_out - 1);
  EXPECT_TRUE(scratch_lent());
  model().set_hold_events(false);
  a.join();
  b.join();
  EXPECT_EQ(first.rc, 0);
  EXPECT_EQ(second.rc, 0);
  EXPECT_EQ(first.data, data);
  EXPECT_EQ(second.data, data);
  EXPECT_EQ(ch->scratch_busy, 0u);
}

TEST_F(LowLevel, SetAppendPointWritesThePositionBack) {
  const uint16_t eb = free_eb();
  ASSERT_EQ(raw(request(KELVANE_REQ_ERASE, KELVANE_OP_RAW, eb)).rc, 0);
  vortel_user_ll_request q = request(KELVANE_REQ_SET_APPEND_POINT, KELVANE_OP_DONT_CARE, eb, 0);
  Raw r = raw(q);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.rec.erase_block, eb);
  EXPECT_EQ(r.rec.page_address, 0u);
  // The engine moves the append point just after it wakes the caller.
  for (int i = 0; i < 30000 && ch->ap_eb != eb; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ch->ap_eb, eb);
  uint16_t current = 0;
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_CURRENT_EB, &current), 0);
  EXPECT_EQ(current, eb);
}

TEST_F(LowLevel, EraseBlockEventsAndTheCurrentEraseBlock) {
  const uint16_t count = uint16_t(ebs());
  uint16_t eb = 3;
  const uint32_t flags3 = ch->eb_info[3].flags;
  EXPECT_EQ(ioctl(VORTEL_IOCTL_SET_EB_PENDING, &eb), kENOTTY) << "no client hook";
  EXPECT_EQ(ch->eb_info[3].flags, flags3 | KELVANE_EB_RETIRE_PENDING);
  for (uint16_t bad : {count, uint16_t(0xffff)}) {
    std::vector<uint32_t> before;
    for (uint32_t i = 0; i < count; i++) before.push_back(ch->eb_info[i].flags);
    EXPECT_EQ(ioctl(VORTEL_IOCTL_SET_EB_PENDING, &bad), kEINVAL);
    for (uint32_t i = 0; i < count; i++) EXPECT_EQ(ch->eb_info[i].flags, before[i]) << i;
  }

  // With a client hook the event goes to the client.
  static std::vector<std::pair<uint16_t, int>> events;
  events.clear();
  vlx_channel_client_ops ops{};
  ops.eb_event = [](vortel_channel *, uint16_t e, int arg) { events.push_back({e, arg}); };
  ch->client_ops = &ops;
  eb = 5;
  const uint32_t flags5 = ch->eb_info[5].flags;
  EXPECT_EQ(ioctl(VORTEL_IOCTL_SET_EB_PENDING, &eb), 0);
  EXPECT_EQ(ch->eb_info[5].flags, flags5);
  uint16_t outside = count;
  EXPECT_EQ(ioctl(VORTEL_IOCTL_SET_EB_PENDING, &outside), kEINVAL) << "checked before the hook";

  // No append point: nothing is kicked.
  const uint16_t ap = ch->ap_eb;
  ch->ap_eb = 0xffff;
  uint16_t out = 0x1234;
  EXPECT_EQ(ioctl(VORTEL_IOCTL_KICK_CURRENT_EB, &out), kEINVAL);
  EXPECT_EQ(out, 0x1234);
  ch->ap_eb = 9;
  EXPECT_EQ(ioctl(VORTEL_IOCTL_KICK_CURRENT_EB, &out), 0);
  EXPECT_EQ(out, 9);
  ch->client_ops = nullptr;
  const uint32_t flags9 = ch->eb_info[9].flags;
  EXPECT_EQ(ioctl(VORTEL_IOCTL_KICK_CURRENT_EB, &out), kENOTTY);
  EXPECT_EQ(ch->eb_info[9].flags, flags9 | KELVANE_EB_RETIRE_PENDING);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_CURRENT_EB, &out), 0);
  EXPECT_EQ(out, 9);
  ch->ap_eb = ap;
  EXPECT_EQ(events, (std::vector<std::pair<uint16_t, int>>{{5, 0}, {9, 0}}));
}

// An erase-block event hook that stays inside until let go, noting
// whether its client had torn its hooks down by the time it left.
struct HeldEvent {
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, let_go = false;
  std::atomic<bool> torn_down{false};
  std::atomic<int> calls{0};
  std::atomic<bool> left_after_teardown{false};
};
HeldEvent *g_held_event = nullptr;

void held_eb_event(vortel_channel *, uint16_t, int) {
  HeldEvent &h = *g_held_event;
  h.calls++;
  std::unique_lock<std::mutex> g(h.m);
  h.inside = true;
  h.cv.notify_all();
  h.cv.wait_for(g, std::chrono::seconds(60), [&] { return h.let_go; });
  h.left_after_teardown = h.torn_down.load();
}

// A client takes its hooks away under the hook lock before what they read
// goes: a request inside the client's erase-block event hook (SET_EB_PENDING
// and KICK_CURRENT_EB both call it) keeps that teardown waiting until the
// hook has returned, and once the hooks are gone the request finds none.
TEST_F(LowLevel, AClientsTeardownWaitsForAnEraseBlockEventHookInsideARequest) {
  struct Case {
    const char *what;
    uint32_t cmd;
  } cases[] = {{"set pending", VORTEL_IOCTL_SET_EB_PENDING}, {"kick the current block", VORTEL_IOCTL_KICK_CURRENT_EB}};
  const uint16_t ap = ch->ap_eb;
  ch->ap_eb = 9;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    HeldEvent held;
    g_held_event = &held;
    vlx_channel_client_ops ops{};
    ops.eb_event = held_eb_event;
    KVLX_STORE_RELEASE(&ch->client_ops, static_cast<const vlx_channel_client_ops *>(&ops));
    std::atomic<long> rc{1};
    std::thread request([&] {
      uint16_t eb = 5;
      rc = ioctl(c.cmd, &eb);
    });
    {
      std::unique_lock<std::mutex> g(held.m);
      ASSERT_TRUE(held.cv.wait_for(g, std::chrono::seconds(30), [&] { return held.inside; }));
    }
    std::thread teardown([&] {
      vortel_spin_lock_irqsave(&ch->client_hook_lock);
      KVLX_STORE(&ch->client_ops, static_cast<const vlx_channel_client_ops *>(nullptr));
      vortel_spin_unlock_irqrestore(&ch->client_hook_lock);
      held.torn_down = true;
    });
    // Either the teardown sleeps on the hook lock (its word marks a
    // sleeper), or it took the hooks away under the running hook.
    bool waited = false;
    for (int i = 0; i < 30000 && !waited; i++) {
      waited = held.torn_down.load() || __atomic_load_n(&ch->client_hook_lock.lock, __ATOMIC_ACQUIRE) == -1;
      if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool torn_under_hook = held.torn_down.load();
    {
      std::lock_guard<std::mutex> g(held.m);
      held.let_go = true;
      held.cv.notify_all();
    }
    request.join();
    teardown.join();
    EXPECT_TRUE(waited);
    EXPECT_FALSE(torn_under_hook) << "the hooks were taken away while a request ran one";
    EXPECT_FALSE(held.left_after_teardown.load()) << "the hook returned after its client's teardown";
    EXPECT_EQ(rc.load(), 0);
    uint16_t eb = 5;
    EXPECT_EQ(ioctl(c.cmd, &eb), kENOTTY) << "no hook after the teardown";
    EXPECT_EQ(held.calls.load(), 1);
    g_held_event = nullptr;
  }
  ch->ap_eb = ap;
}

TEST_F(LowLevel, EraseBlockAndPageAddresses) {
  const uint16_t count = uint16_t(ebs());
  vortel_eb_info_arg info{};
  info.erase_block = 4;
  info.sizes[2] = 0xabcd;
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_EB_INFO, &info), 0);
  EXPECT_EQ(info.pages, slots());
  EXPECT_GT(info.sizes[1], info.sizes[0]) << "raw units hold the parity too";
  EXPECT_EQ(info.sizes[2], 0xabcdu);

  // Pages of an erase block follow each other.
  const vortel_page_address_arg p0 = page_address(4, 0), p1 = page_address(4, 1), p5 = page_address(4, 5);
  EXPECT_EQ(p0.unit_offset, 0u);
  EXPECT_EQ(p1.unit_offset, p0.units_in_page);
  EXPECT_EQ(p5.unit_offset, p0.units_in_page * 5);
  EXPECT_GT(p0.packets, 0u) << "packets in the page";

  for (uint16_t bad : {count, uint16_t(0xffff)}) {
    vortel_eb_info_arg e{};
    e.erase_block = bad;
    const std::vector<uint8_t> before = bytes_of(e);
    EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_EB_INFO, &e), kEINVAL);
    EXPECT_EQ(bytes_of(e), before);
  }
  struct Beyond {
    uint16_t eb, page;
  } const beyond[] = {{count, 0}, {0xffff, 0}, {4, uint16_t(slots())}, {4, 0xffff}};
  for (const Beyond &b : beyond) {
    vortel_page_address_arg a{};
    a.erase_block = b.eb;
    a.page = b.page;
    ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_PAGE_ADDRESS, &a), 0);
    const uint32_t *out = &a.units_in_page;
    for (int i = 0; i < 7; i++) EXPECT_EQ(out[i], 0xffffffffu) << b.eb << ":" << b.page << " field " << i;
  }

  // A packed address through the packet-address request.
  uint8_t rec[32] = {};
  const uint32_t units = 8, offset = p1.unit_offset;
  const uint16_t eb = 4;
  std::memcpy(rec, &units, 4);
  std::memcpy(rec + 8, &offset, 4);
  std::memcpy(rec + 12, &eb, 2);
  std::memset(rec + 24, 0x11, 8);
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_PACKET_ADDRESS, rec), 0);
  uint32_t position, group;
  std::memcpy(&position, rec + 16, 4);
  std::memcpy(&group, rec + 20, 4);
  EXPECT_EQ(position & 0xffff, 4u) << "the erase block of the position";
  EXPECT_NE(group, 0xffffffffu);
  EXPECT_EQ(rec[24], 0x11) << "only 24 bytes are the request's";
  const uint16_t bad_eb = count;
  std::memcpy(rec + 12, &bad_eb, 2);
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_PACKET_ADDRESS, rec), 0);
  std::memcpy(&position, rec + 16, 4);
  std::memcpy(&group, rec + 20, 4);
  EXPECT_EQ(position, 0xffffffffu);
  EXPECT_EQ(group, 0xffffffffu);
}

TEST_F(LowLevel, ConvertAddressRoundTripsAndRefusesOutsideTheChannel) {
  const uint16_t count = uint16_t(ebs());
  auto convert = [&](uint32_t word0, uint64_t packed, uint64_t logical, uint64_t physical, long want) {
    uint8_t rec[32];
    std::memcpy(rec, &word0, 4);
    std::memset(rec + 4, 0, 4);
    std::memcpy(rec + 8, &packed, 8);
    std::memcpy(rec + 16, &logical, 8);
    std::memcpy(rec + 24, &physical, 8);
    const std::vector<uint8_t> before(rec, rec + 32);
    EXPECT_EQ(ioctl(VORTEL_IOCTL_CONVERT_ADDRESS, rec), want);
    if (want != 0) {
      EXPECT_EQ(std::vector<uint8_t>(rec, rec + 32), before);
    }
    std::array<uint64_t, 3> out;
    std::memcpy(out.data(), rec + 8, 24);
    return out;
  };
  const vortel_page_address_arg p3 = page_address(6, 3);
  const uint64_t packed = uint64_t(p3.unit_offset + 100) | uint64_t(6) << 32;
  auto all = convert(1 | 3u << 17, packed, 0, 0, 0);
  EXPECT_EQ(uint16_t(all[1]), 6) << "logical page address: erase block";
  EXPECT_EQ(uint16_t(all[1] >> 16), 3) << "page";
  EXPECT_EQ(all[1] >> 32, 100u) << "offset in the page";
  EXPECT_EQ(uint16_t(all[2]), 6);
  // And back from each page form.
  EXPECT_EQ(convert(2 | 1u << 16, 0, all[1], 0, 0)[0], packed);
  EXPECT_EQ(convert(3 | 1u << 16, 0, 0, all[2], 0)[0], packed);
  EXPECT_EQ(convert(3 | 1u << 17, 0, 0, all[2], 0)[1], all[1]);

  convert(1 | 3u << 17, uint64_t(count) << 32, 0, 0, kEINVAL);
  convert(1 | 3u << 17, uint64_t(0xffff) << 32, 0, 0, kEINVAL);
  convert(2 | 1u << 16, 0, count, 0, kEINVAL);
  convert(2 | 1u << 16, 0, 6 | uint64_t(slots()) << 16, 0, kEINVAL);
  convert(3 | 1u << 16, 0, 0, 6 | uint64_t(0xffff) << 16, kEINVAL);
  convert(4 | 1u << 16, 0, 0, 0, kEINVAL);
  convert(0, 0, 0, 0, kEINVAL);
}

TEST_F(LowLevel, PadMaskDumpsAndEccMode) {
  uint8_t mask[60];
  std::memset(mask, 0xcc, sizeof mask);
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_PAD_MASK, mask), 0);
  uint8_t again[60];
  std::memcpy(again, mask, sizeof again);
  ASSERT_EQ(ioctl(VORTEL_IOCTL_SET_PAD_MASK, again), 0);
  EXPECT_EQ(0, std::memcmp(again, mask, sizeof mask)) << "the same mask reads back";

  int32_t flags = 0;
  vmk_sim_log_clear();
  ASSERT_EQ(ioctl(VORTEL_IOCTL_DUMP_REGISTERS, &flags), 0);
  const size_t dump = vmk_testing::log_lines().size();
  EXPECT_GT(dump, 10u);
  flags = 2;
  vmk_sim_log_clear();
  ASSERT_EQ(ioctl(VORTEL_IOCTL_DUMP_REGISTERS, &flags), 0);
  EXPECT_GT(vmk_testing::log_lines().size(), 0u);
  EXPECT_LT(vmk_testing::log_lines().size(), dump);
  flags = 4;
  EXPECT_EQ(ioctl(VORTEL_IOCTL_DUMP_REGISTERS, &flags), kEINVAL);

  int32_t mode = 3;
  set_reg(0x508, 0);
  ASSERT_EQ(ioctl(VORTEL_IOCTL_SET_ECC_MODE, &mode), 0);
  EXPECT_EQ(dev_->ecc_mode, 3);
  EXPECT_NE(reg(0x508), 0u) << "the command-timeout register is programmed again";
  vmk_sim_user_copy_fault(0);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_SET_ECC_MODE, &mode), kEFAULT);
}

// A card whose pipeline start failed before the channel's queues and state
// were set up (the card model's supply out of range, the host refusing the
// command queue): the control device is there in minimal mode, with an
// issue lock that was never made. A register dump takes that lock; minimal
// mode refuses the dump before it reaches it.
class FailedPipeline : public GoldenBoot {
 protected:
  void prepare_card(card::PciCard &p) override {
    if (fault_) fault_(p);
  }
  void (*fault_)(card::PciCard &) = nullptr;
  // Loads the module over a card with the fault (the host's faults off
  // again once it is up): the device in minimal mode without the channel's
  // state, its control device open in file_.
  void boot_failed(void (*fault)(card::PciCard &)) {
    fault_ = fault;
    ASSERT_NO_FATAL_FAILURE(boot({}, false));
    vmk_sim_dma_inject(VMK_SIM_DMA_FAULT_COHERENT, 0, 0);
    ASSERT_EQ(dev_->minimal_mode & 1, 1u);
    ASSERT_FALSE(ch->state_ready);
    ASSERT_EQ(vmk_sim_dev_open(dev_->control_name, &file_), 0);
  }
  void close_and_shut_down() {
    vmk_sim_dev_close(file_);
    file_ = nullptr;
    shut_down();
  }
  vmk_sim_file *file_ = nullptr;
};

struct FailedStart {
  const char *what;
  void (*fault)(card::PciCard &);
};
const FailedStart kFailedStarts[] = {
    {"core supply",
     [](card::PciCard &p) { p.model().set_register(0, card::CardModel::Block::Control, 0x514, 0x5111); }},
    {"command queue", [](card::PciCard &) { vmk_sim_dma_inject(VMK_SIM_DMA_FAULT_COHERENT, 0, 1); }},
};

TEST_F(FailedPipeline, RegisterDumpIsRefusedBeforeTheChannelsLock) {
  for (const FailedStart &c : kFailedStarts) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(boot_failed(c.fault));
    EXPECT_EQ(ch->queues.issue_lock.lock, 0) << "the issue lock was made";
    for (int32_t flags : {0, 1, 2}) {
      SCOPED_TRACE(flags);
      vmk_sim_log_clear();
      EXPECT_EQ(vmk_sim_dev_ioctl(file_, VORTEL_IOCTL_DUMP_REGISTERS, reinterpret_cast<unsigned long>(&flags)),
                kEINVAL);
      EXPECT_NE(vmk_sim_log_find("IOCTL 0x6808 unsupported in minimal mode", 0), size_t(-1));
    }
    ASSERT_NO_FATAL_FAILURE(close_and_shut_down());
  }
}

// Over the same cards the requests minimal mode admits all return, with
// the channel's state words never made: the capacity request read the
// client state under its lock, which spun for ever on a lock never made.
// It answers as over a pipeline torn down after its state was made (no
// client, no capacity, a record of zeros).
TEST_F(FailedPipeline, RequestsMinimalModeAdmitsTakeNoLockNeverMade) {
  std::vector<uint8_t> rec(65536);
  for (const FailedStart &c : kFailedStarts) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(boot_failed(c.fault));
    ASSERT_EQ(ch->client_state.lock.lock, 0) << "the client state's lock was made";
    for (const vortel_ioctl_row &row : vortel_ioctl_rows) {
      if (row.minimal != VORTEL_ADMIT_MIN_YES) continue;
      SCOPED_TRACE(row.name);
      std::fill(rec.begin(), rec.end(), 0);
      const long rc = vmk_sim_dev_ioctl(file_, row.number, reinterpret_cast<unsigned long>(rec.data()));
      if (row.number == VORTEL_IOCTL_GET_CAPACITY) {
        EXPECT_EQ(rc, kEINVAL);
        EXPECT_TRUE(std::all_of(rec.begin(), rec.begin() + sizeof(vortel_capacity_arg), [](uint8_t b) { return b == 0; }));
      }
    }
    ASSERT_NO_FATAL_FAILURE(close_and_shut_down());
  }
}

}  // namespace
