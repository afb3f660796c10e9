// The log file reader over logs the FTL bench writes through the engine:
// entries across page boundaries, the slots moving forward and backward
// along the chain, fillers, the hop budget, unknown entries, the log's last
// state and the search for a checkpoint start.
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "ftl_bench.h"
#include "ftl_rig_test.h"
#include "engine/kelvane_addr.h"
#include "engine/vlx_inline.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_log_reader.h"
#include "ftl/vlx_media_read.h"

namespace {

using ftlbench::FtlBench;

// Adds a log file reader to the bench's log, with helpers that append known entries and walk them
// back. The reader works on log_, so it is set up after the rig and freed before the rig goes
// down.
class LogReaderBench : public FtlRigTest<ftlbench::FtlBench> {
  protected:
    void SetUp() override
    {
        FtlRigTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone; without this check
        // the reader would be set up over a half-built log.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(0, vlx_log_file_init(&f_, &log_));
        // TearDown also runs after a failed SetUp, so the flag keeps it from freeing a reader that
        // was not initialised.
        reader_ready_ = true;
    }
    void TearDown() override
    {
        if (reader_ready_)
            vlx_log_file_free(&f_);
        reader_ready_ = false;
        FtlRigTest::TearDown();
    }

    // n data packets with keys from key; each payload byte names its packet.
    std::vector<uint8_t> payloads(uint32_t n, uint64_t key)
    {
        // Byte values are cut to 8 bits, so packets 256 apart carry equal payloads; tests that
        // must tell them apart compare the key as well.
        std::vector<uint8_t> p(n * payload_);
        for (uint32_t i = 0; i < n; i++)
            for (uint32_t b = 0; b < payload_; b++)
                p[i * payload_ + b] = (uint8_t)(key + i + b * 7);
        return p;
    }
    // The result gives the block and offset of the first packet appended, from which tests compute
    // the others as offset + k * stride_. EXPECT is used because ASSERT cannot return a value.
    enginecard::Result data(uint32_t n, uint64_t key)
    {
        enginecard::Result r = append_data(VLX_PKT_DATA, key, payloads(n, key));
        EXPECT_EQ(0, r.status);
        return r;
    }
    // Data until the log's tail is a second erase block; the key after.
    uint64_t fill_into_second_eb(uint64_t key = 0)
    {
        // The bound of 2000 rounds makes a log that does not move on fail the check below instead
        // of looping forever. Started at key 0, the returned key is also the number of packets
        // written.
        for (int i = 0; i < 2000 && log_.tail == first_eb_; i++) {
            data(64, key);
            key += 64;
        }
        EXPECT_NE(log_.tail, first_eb_);
        return key;
    }
    int note(const std::vector<uint8_t> &rec)
    {
        return vlx_log_append_note_sync(&log_.actx, rec.data(), (uint32_t)rec.size(), 0, nullptr, nullptr);
    }
    // The first 8 bytes are the packet header, so len must be at least 8; a record of exactly 8 is
    // a header without a body. The body's pattern is fixed by position, so equal arguments give
    // equal records.
    static std::vector<uint8_t> record(uint8_t op, uint64_t key, uint32_t len)
    {
        std::vector<uint8_t> r(len, 0);
        vlx_pkt_header_encode(r.data(), op, key);
        for (uint32_t i = 8; i < len; i++)
            r[i] = (uint8_t)(i * 3);
        return r;
    }
    // A raw page of bytes at the append point (a raw append ends its page).
    void raw_page(uint8_t byte, uint8_t first)
    {
        // Appends exactly the bytes left from the append point to the end of its page.
        const uint32_t off = append_point().offset;
        kelvane_page_addr pa{};
        kelvane_addr_to_page(ch, kelvane_chan_addr(off, append_point().eb, 0), &pa);
        const uint32_t left = kelvane_page_unit_count(ch, append_point().eb, pa.page) - pa.offset;
        std::vector<uint8_t> bytes(left, byte);
        // The first byte is given separately because it is the one the reader takes as an opcode.
        bytes[0] = first;
        enginecard::Result r = append(bytes);
        ASSERT_EQ(0, r.status);
    }
    // The first entry position of a block, right behind its header area.
    uint64_t start_of(uint16_t eb) { return vlx_log_addr_make(header_area_, eb, 0); }
    // The entries from the reader's position on, skipping each.
    std::vector<uint8_t> walk(int *end_rc)
    {
        // An opcode is collected once the reader has also stepped over its entry, so an entry that
        // cannot be skipped ends the walk without being listed. The error that ended it goes to
        // end_rc, where a normal end is -ENOENT.
        std::vector<uint8_t> ops;
        for (;;) {
            uint8_t op = 0;
            uint64_t a = 0;
            int rc = vlx_log_get_next_entry(&f_, &op, &a);
            if (rc == 0)
                rc = vlx_log_file_skip_entry(&f_, op);
            if (rc != 0) {
                *end_rc = rc;
                return ops;
            }
            ops.push_back(op);
        }
    }

    vlx_log_file f_{};
    bool reader_ready_ = false;
};

// Plain tests get a class of their own, so that the parameterised tests below can derive from the
// shared bench separately.
class LogReaderTest : public LogReaderBench {};

TEST_F(LogReaderTest, AnEntryAcrossAPageBoundaryIsCopiedFromTwoSlots)
{
    // Packets from the first data page on; the first one that does not end
    // in its page straddles the boundary.
    const uint32_t n = 3 * page_data_ / stride_ + 2;
    // The arithmetic below needs the packets to lie back to back in one block, hence the check on
    // the block.
    const enginecard::Result r = data(n, 1000);
    ASSERT_EQ(r.eb, first_eb_);
    uint32_t k = 0;
    uint32_t at = 0;
    for (; k < n; k++) {
        at = r.offset + k * stride_;
        kelvane_page_addr pa{};
        kelvane_addr_to_page(ch, kelvane_chan_addr(at, first_eb_, 0), &pa);
        // A packet that ends exactly at the page's end does not count as crossing it.
        if (pa.offset + stride_ > kelvane_page_unit_count(ch, first_eb_, pa.page))
            break;
    }
    // Guards the test itself: if packet and page sizes lined up, the copy below would come from a
    // single slot and prove nothing.
    ASSERT_LT(k, n) << "no packet crosses a page";
    // Starts the reader in the middle of the log, at the very packet that crosses.
    ASSERT_EQ(0, vlx_log_file_begin(&f_, vlx_log_addr_make(at, first_eb_, 0), VLX_LOGF_FORWARD));
    uint8_t op = 0;
    ASSERT_EQ(0, vlx_log_file_peek(&f_, &op));
    EXPECT_EQ(op, VLX_PKT_DATA);
    std::vector<uint8_t> got(stride_);
    ASSERT_EQ(0, vlx_log_file_copy_out(&f_, got.data(), stride_));
    EXPECT_EQ(vlx_pkt_header_key(got.data()), 1000u + k);
    const std::vector<uint8_t> want = payloads(n, 1000);
    EXPECT_EQ(0, std::memcmp(got.data() + 8, want.data() + (size_t)k * payload_, payload_));
    // The copy consumed nothing: skipping the packet lands on the next one.
    ASSERT_EQ(0, vlx_log_file_skip_entry(&f_, op));
    // Eight bytes are enough to read the next packet's key.
    ASSERT_EQ(0, vlx_log_file_copy_out(&f_, got.data(), 8));
    EXPECT_EQ(vlx_pkt_header_key(got.data()), 1000u + k + 1);
    EXPECT_EQ(vlx_log_file_eb_offset(&f_), at + stride_);
}

TEST_F(LogReaderTest, ForwardEntriesComeInLogOrderAcrossEraseBlocks)
{
    const uint64_t keys = fill_into_second_eb();
    const uint16_t second = log_.tail;
    // Without an address the read starts at the head of the log, so the first key expected is 0.
    ASSERT_EQ(0, vlx_log_file_begin(&f_, VLX_LOG_ADDR_NONE, VLX_LOGF_FORWARD));
    uint64_t expect = 0;
    uint16_t last_eb = first_eb_;
    for (;;) {
        uint8_t op = 0;
        uint64_t a = 0;
        int rc = vlx_log_get_next_entry(&f_, &op, &a);
        // -ENOENT is the regular end of the log; the assertion below stops the test on other
        // errors.
        if (rc == -ENOENT)
            break;
        ASSERT_EQ(0, rc);
        if (op == VLX_PKT_DATA) {
            uint8_t h[8];
            ASSERT_EQ(0, vlx_log_file_copy_out(&f_, h, 8));
            // Comparing with a running count catches a lost, repeated or misplaced packet at the
            // first one affected.
            ASSERT_EQ(vlx_pkt_header_key(h), expect);
            expect++;
        }
        // Taken from the entry's own address before the skip, which may already move the reader
        // into the next block.
        last_eb = vlx_log_addr_eb(a);
        ASSERT_EQ(0, vlx_log_file_skip_entry(&f_, op));
    }
    EXPECT_EQ(expect, keys) << "every packet, once, in key order";
    EXPECT_EQ(last_eb, second);
}

// The pages of a log's blocks held in memory: a media source for the
// readers.
struct MemoryPages {
    std::vector<std::vector<uint8_t>> blocks;
    static int read(void *arg, uint16_t eb, uint32_t offset, void *buf, uint32_t len)
    {
        auto *m = static_cast<MemoryPages *>(arg);
        // The sum is taken in 64 bits so that a large offset cannot wrap past the check. Blocks
        // that were not filled are empty, so a read from them fails too.
        if (eb >= m->blocks.size() || (uint64_t)offset + len > m->blocks[eb].size())
            return -EINVAL;
        std::memcpy(buf, m->blocks[eb].data() + offset, len);
        return 0;
    }
    // Fails on purpose: a log reader that fetched its pages this way would see errors instead of
    // data.
    static int read_packets(void *, uint16_t, uint32_t, const uint8_t *, void *, uint64_t, uint64_t, uint8_t)
    {
        return -EIO;
    }
};

TEST_F(LogReaderTest, TheChannelsMediaSourceIsReadInsteadOfTheCard)
{
    const uint64_t keys = fill_into_second_eb();
    MemoryPages mem;
    mem.blocks.resize(ch->geometry.num_erase_blocks);
    // Copies just the two blocks of the chain, page by page; the other entries of mem.blocks stay
    // empty.
    for (uint16_t eb : {first_eb_, log_.tail}) {
        for (uint32_t off = 0; off + page_data_ <= block_data_; off += page_data_) {
            enginecard::Result r = read(eb, off, page_data_);
            ASSERT_EQ(0, r.status) << eb << "+" << off;
            mem.blocks[eb].insert(mem.blocks[eb].end(), r.data.begin(), r.data.end());
        }
    }
    // One packet's key changed in memory only.
    const uint64_t changed = 4;
    // From here on card and memory differ in the key of packet 4, at header_area_ + 4 * stride_,
    // so the list of keys tells which of them was read.
    vlx_pkt_header_encode(mem.blocks[first_eb_].data() + header_area_ + changed * stride_, VLX_PKT_DATA, 0x777777);
    // Begins anew at the head on each call, so the same reader can be walked under each source in
    // turn.
    auto keys_read = [&] {
        std::vector<uint64_t> out;
        EXPECT_EQ(0, vlx_log_file_begin(&f_, VLX_LOG_ADDR_NONE, VLX_LOGF_FORWARD));
        for (;;) {
            uint8_t op = 0;
            uint64_t a = 0;
            if (vlx_log_get_next_entry(&f_, &op, &a) != 0)
                break;
            uint8_t h[8];
            if (op == VLX_PKT_DATA && vlx_log_file_copy_out(&f_, h, 8) == 0)
                out.push_back(vlx_pkt_header_key(h));
            if (vlx_log_file_skip_entry(&f_, op) != 0)
                break;
        }
        return out;
    };
    std::vector<uint64_t> card(keys), patched(keys);
    for (uint64_t k = 0; k < keys; k++)
        card[k] = patched[k] = k;
    patched[changed] = 0x777777;

    // The first member is the channel the source belongs to; with null there, the reader must keep
    // to the card.
    const vlx_media_source other = {nullptr, MemoryPages::read, MemoryPages::read_packets, &mem};
    vlx_media_source_set(&other);
    EXPECT_EQ(keys_read(), card) << "a source for another channel is not read";
    const vlx_media_source mine = {ch, MemoryPages::read, MemoryPages::read_packets, &mem};
    vlx_media_source_set(&mine);
    EXPECT_EQ(keys_read(), patched);
    // The source points at mem, a local of this test, so it has to be taken away before the test
    // returns.
    vlx_media_source_set(nullptr);
    EXPECT_EQ(keys_read(), card);
}

TEST_F(LogReaderTest, BackwardSlotsFollowThePrevLinks)
{
    fill_into_second_eb();
    const uint16_t tail = log_.tail;
    const uint32_t last_page = kelvane_eb_usable_pages(ch, first_eb_) - 1;
    const uint32_t page1 = kelvane_page_unit_offset(ch, tail, 1);
    // Starting at page 1 of the tail leaves one more page of that block behind it, so the four
    // slots must hold tail 1, tail 0, then the last and the next-to-last page of the previous
    // block.
    ASSERT_EQ(0, vlx_log_file_begin(&f_, vlx_log_addr_make(page1, tail, 0), VLX_LOGF_BACKWARD));
    const vlx_logf_slot *s = f_.slot;
    EXPECT_EQ(s[0].eb, tail);
    EXPECT_EQ(s[0].page, 1u);
    EXPECT_EQ(s[1].eb, tail);
    EXPECT_EQ(s[1].page, 0u);
    EXPECT_EQ(s[2].eb, first_eb_) << "before page 0 the previous erase block";
    EXPECT_EQ(s[2].page, last_page);
    EXPECT_EQ(s[3].page, last_page - 1);
    // Reading on through both pages of the tail reaches the previous block.
    ASSERT_EQ(0, vlx_log_file_skip(&f_, s[0].len + s[1].len - 1));
    // The skip before this one stops at the last byte of the tail's page 0. This single byte
    // crosses the link between the blocks, and the reader must land on the first byte of the
    // previous block's last page.
    ASSERT_EQ(0, vlx_log_file_skip(&f_, 1));
    EXPECT_EQ(vlx_log_addr_eb(vlx_log_file_addr(&f_)), first_eb_);
    EXPECT_EQ(vlx_log_addr_offset(vlx_log_file_addr(&f_)), kelvane_page_unit_offset(ch, first_eb_, last_page));
}

TEST_F(LogReaderTest, ASkipBeyondTheFourSlotsRepositionsAllFour)
{
    // Eight pages of packets, so that the landing page and the three after it can be loaded from
    // written media.
    const enginecard::Result r = data(8 * page_data_ / stride_ + 4, 0);
    ASSERT_EQ(r.eb, first_eb_);
    ASSERT_TRUE(quiesce());
    ASSERT_EQ(0, vlx_log_file_begin(&f_, start_of(first_eb_), VLX_LOGF_FORWARD));
    const uint16_t page0 = f_.slot[f_.cur].page;
    uint64_t bytes = 0;
    for (int p = 0; p < 6; p++)
        bytes += kelvane_page_unit_count(ch, first_eb_, (uint16_t)(page0 + p));
    // Six whole pages less the part already behind the reader lead to the first byte of page0 + 6.
    // That is beyond the four pages loaded, so no slot can be reused; the 24 added below put the
    // reader inside the page.
    bytes -= f_.offset;
    ASSERT_EQ(0, vlx_log_file_skip(&f_, (uint32_t)bytes + 24));
    const vlx_logf_slot &cur = f_.slot[f_.cur];
    EXPECT_EQ(cur.page, page0 + 6);
    EXPECT_EQ(f_.offset, 24u);
    // The slots form a ring that starts at f_.cur, hence the modulo.
    for (int i = 1; i < VLX_LOGF_SLOTS; i++)
        EXPECT_EQ(f_.slot[(f_.cur + i) % VLX_LOGF_SLOTS].page, page0 + 6 + i) << "consecutive pages from there";
    const uint32_t at = vlx_log_file_eb_offset(&f_);
    // Reads from 24 bytes earlier, the start of the page, and compares the 40 bytes from the
    // reader's position on.
    const std::vector<uint8_t> m = media(first_eb_, at - 24, 64);
    EXPECT_EQ(0, std::memcmp(vlx_log_file_pointer(&f_), m.data() + 24, 40)) << "the bytes there";
}

TEST_F(LogReaderTest, FillersAreSkippedToThePacketBoundary)
{
    // Fills the page from the append point with one filler opcode; the data packets then start on
    // the page after it.
    raw_page(VLX_PKT_FILL_F7, VLX_PKT_FILL_F7);
    data(2, 500);
    ASSERT_TRUE(quiesce());
    ASSERT_EQ(0, vlx_log_file_begin(&f_, start_of(first_eb_), VLX_LOGF_FORWARD));
    uint8_t op = 0;
    uint64_t a = 0;
    ASSERT_EQ(0, vlx_log_get_next_entry(&f_, &op, &a));
    EXPECT_EQ(op, VLX_PKT_DATA) << "the filler page is passed over";
    uint8_t h[8];
    ASSERT_EQ(0, vlx_log_file_copy_out(&f_, h, 8));
    EXPECT_EQ(vlx_pkt_header_key(h), 500u);

    // The filler's distance: to the next packet boundary, within the page;
    // a reader that could not move is a fault.
    struct {
        // The step is the packet size less from_area modulo the packet size, cut to what is left
        // in the page. For 1000 and 520 the remainder is 480, so the step is 40; for 100 it would
        // be 420, but with 30 bytes left it is 30. Nothing left or a packet size of 0 gives 0, the
        // case of a reader that cannot move.
        uint32_t left, packet, from_area, want;
    } cases[] = {
        {4096, 520, 0, 520}, {4096, 520, 519, 1}, {4096, 520, 1000, 40}, {30, 520, 100, 30}, {0, 520, 100, 0},
        {4096, 0, 8, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vlx_log_filler_skip(c.left, c.packet, c.from_area), c.want)
            << c.left << " " << c.packet << " " << c.from_area;
}

// Padding over the media the reader reads (a media source over two
// blocks of the log): runs of zeros and fillers where the engine padded
// short entries and programmed pages early, passed over one packet boundary
// at a time. Only the bytes where a step lands decide (each boundary, and a
// page's first byte); what lies between is left unread, so the padding here
// carries other bytes there. Every packet after padding is found at its boundary, and the
// log ends where the old step-by-step walk ended it, with the opcode the
// last step left on erased flash.
TEST_F(LogReaderTest, PaddedLayoutsYieldEveryPacketAndTheSameEnd)
{
    fill_into_second_eb();
    const uint16_t a = first_eb_, b = log_.tail;
    ASSERT_EQ(log_.states[a].next, b);
    // The end of the area in which entries are looked for: the footer's offset plus the reserve in
    // front of the block's end.
    const uint32_t data_end = kelvane_footer_offset(ch, a) + ch->format_geometry.end_reserve;
    const uint32_t pages = kelvane_eb_usable_pages(ch, a);
    // The layouts below place packets as far as page 4 and need room behind them.
    ASSERT_GE(pages, 6u);
    auto page_at = [&](uint32_t p) { return kelvane_page_unit_offset(ch, a, (uint16_t)p); };
    // Packet boundaries count from the end of the header area and not from page starts, so the two
    // fall at different offsets. With a stride of 520, an offset 1000 bytes into the area rounds
    // up to boundary 2, at 1040.
    auto boundary = [&](uint32_t k) { return header_area_ + k * stride_; };
    // The first boundary at or after an offset.
    auto boundary_from = [&](uint32_t off) { return boundary((off - header_area_ + stride_ - 1) / stride_); };
    // The 1 subtracted excludes a boundary that falls exactly on data_end, where no entry can
    // start.
    const uint32_t last_boundary = boundary((data_end - header_area_ - 1) / stride_);

    struct Layout {
        std::vector<uint8_t> block;
        std::vector<std::pair<uint32_t, uint8_t>> entries; // offset and opcode, in order
    };
    struct Case {
        const char *name;
        // A value of -1 sets no limit, so the walk goes on into the second block.
        int32_t hops;        // 0: the walk ends in the first block
        uint8_t last_op;     // what the last step left on erased flash
        std::function<void(Layout &)> build;
    };
    // Writes a whole packet and notes it as expected. The body is 0x5A, which differs from erased
    // flash, and the key follows from the number of entries so far, so packets must be placed in
    // order.
    auto packet = [&](Layout &l, uint32_t at) {
        vlx_pkt_header_encode(l.block.data() + at, VLX_PKT_DATA, 0x100 + l.entries.size());
        std::memset(l.block.data() + at + 8, 0x5A, stride_ - 8);
        l.entries.emplace_back(at, VLX_PKT_DATA);
    };
    const uint32_t note_len = vlx_pkt_entry_length(VLX_PKT_CKPT_START, &log_.data_geom);
    // The short entry has to end inside its packet, so that the padding after it starts away from
    // a boundary.
    ASSERT_LT(note_len, stride_);
    // An entry at the last boundary may reach past data_end but must stay inside the block.
    ASSERT_LE(last_boundary + note_len, block_data_);
    std::vector<bool> page_start(block_data_, false);
    for (uint32_t p = 0; p < pages; p++)
        page_start[page_at(p)] = true;
    // Padding from `from` to `to`: its byte at every boundary and page
    // start, other bytes between them.
    auto pad = [&](Layout &l, uint32_t from, uint32_t to, uint8_t byte) {
        // The bytes between the landing points are 0x90 to 0x96, which are data opcodes. A reader
        // that looked at one of them would report a packet that is not there, and the comparison
        // of entries would fail. The range must not start before the header area, as the offset is
        // unsigned.
        for (uint32_t o = from; o < to; o++)
            l.block[o] = (o - header_area_) % stride_ == 0 || page_start[o] ? byte : (uint8_t)(0x90 + o % 7);
        // Padding behind a short entry starts at neither a boundary nor a page start, yet the
        // reader lands there when it skips that entry.
        l.block[from] = byte;
    };
    const Case cases[] = {
        {"padding at a page's end", -1, VLX_PKT_DATA,
         [&](Layout &l) {
             packet(l, boundary(0));
             packet(l, boundary(1));
             pad(l, boundary(2), page_at(1), 0x00);
             // The second run starts on the page's first byte, where the reader lands if it stops
             // at the page's end.
             pad(l, page_at(1), boundary_from(page_at(1)), 0x00);
             packet(l, boundary_from(page_at(1)));
         }},
        {"padding across pages", -1, VLX_PKT_DATA,
         [&](Layout &l) {
             packet(l, boundary(0));
             pad(l, boundary(1), boundary_from(page_at(4)), 0x00);
             packet(l, boundary_from(page_at(4)));
             packet(l, boundary_from(page_at(4)) + stride_);
         }},
        {"padding from mid-packet after a short entry", -1, VLX_PKT_DATA,
         [&](Layout &l) {
             packet(l, boundary(0));
             vlx_pkt_header_encode(l.block.data() + boundary(1), VLX_PKT_CKPT_START, 7);
             l.entries.emplace_back(boundary(1), VLX_PKT_CKPT_START);
             // The reader must get from the middle of packet 1 back to the boundaries; if it kept
             // the odd offset, it would miss the packet at boundary 9.
             pad(l, boundary(1) + note_len, boundary(9), 0x00);
             packet(l, boundary(9));
         }},
        {"fillers and zeros mixed", -1, VLX_PKT_DATA,
         [&](Layout &l) {
             pad(l, boundary(0), boundary_from(page_at(2)), 0x00);
             // Each third boundary becomes a filler, alternating between two opcodes: k = 0 is F3,
             // 3 is F7, 6 is F3. The boundaries between them stay zero.
             for (uint32_t k = 0; boundary(k) < page_at(2); k += 3)
                 l.block[boundary(k)] = k % 2 == 0 ? VLX_PKT_FILL_F3 : VLX_PKT_FILL_F7;
             packet(l, boundary_from(page_at(2)));
         }},
        {"padding at the block's end", -1, VLX_PKT_DATA,
         [&](Layout &l) {
             packet(l, boundary(0));
             // The padding runs past data_end to the end of the block; the reader must still find
             // the link to the second block.
             pad(l, boundary(1), block_data_, 0x00);
         }},
        {"padding up to an entry at the block's last boundary", -1, VLX_PKT_DATA,
         [&](Layout &l) {
             pad(l, boundary(0), last_boundary, 0x00);
             vlx_pkt_header_encode(l.block.data() + last_boundary, VLX_PKT_CKPT_START, 7);
             l.entries.emplace_back(last_boundary, VLX_PKT_CKPT_START);
         }},
        {"a torn packet after padding", 0, VLX_PKT_DATA,
         [&](Layout &l) {
             pad(l, boundary(0), boundary_from(page_at(3)), 0x00);
             packet(l, boundary_from(page_at(3)));
             // The header stays readable while the body reads as erased. The entry is still
             // expected in the list, and the walk ends at the boundary behind it.
             std::memset(l.block.data() + boundary_from(page_at(3)) + 8, VLX_PKT_ERASED, stride_ - 8);
         }},
        {"zeros, then erased flash", 0, 0x00,
         [&](Layout &l) {
             packet(l, boundary(0));
             pad(l, boundary(1), boundary_from(page_at(2)) + 3 * stride_, 0x00);
         }},
        {"a filler last, then erased flash", 0, VLX_PKT_FILL_F3,
         [&](Layout &l) {
             packet(l, boundary(0));
             pad(l, boundary(1), boundary_from(page_at(2)) + 3 * stride_, 0x00);
             // The padding covers three boundaries from page 2 on. This is the third, so the last
             // step before erased flash is over a filler and last_op must say so.
             l.block[boundary_from(page_at(2)) + 2 * stride_] = VLX_PKT_FILL_F3;
         }},
    };

    MemoryPages mem;
    mem.blocks.resize(ch->geometry.num_erase_blocks);
    for (uint16_t eb : {a, b}) {
        // Keeps the header areas as the card holds them and leaves the rest of each block erased.
        // One page read is enough as long as a page is at least as long as the header area.
        const enginecard::Result r = read(eb, 0, page_data_);
        ASSERT_EQ(0, r.status);
        mem.blocks[eb].assign(block_data_, VLX_PKT_ERASED);
        std::memcpy(mem.blocks[eb].data(), r.data.data(), header_area_);
    }
    // The second block: one packet, then erased flash.
    vlx_pkt_header_encode(mem.blocks[b].data() + header_area_, VLX_PKT_DATA, 0x999);
    const vlx_media_source source = {ch, MemoryPages::read, MemoryPages::read_packets, &mem};
    vlx_media_source_set(&source);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Layout l;
        l.block = mem.blocks[a];
        c.build(l);
        // The reader sees the layout through mem, while l.block keeps a copy for working out the
        // expected end and for the reset.
        mem.blocks[a] = l.block;
        std::vector<std::tuple<uint16_t, uint32_t, uint8_t>> want;
        for (const auto &[at, op] : l.entries)
            want.emplace_back(a, at, op);
        uint64_t end = vlx_log_addr_make(boundary(0), b, 0);
        // With hops left the second block adds its one packet, and the walk ends at the boundary
        // after it; without, it ends inside the first block.
        if (c.hops != 0) {
            want.emplace_back(b, header_area_, VLX_PKT_DATA);
            end = vlx_log_addr_make(boundary(1), b, 0);
        } else {
            // The walk stops at the first boundary past the last entry that
            // reads erased.
            uint32_t k = 0;
            while (boundary(k) < data_end && l.block[boundary(k)] != VLX_PKT_ERASED)
                k++;
            end = vlx_log_addr_make(boundary(k), a, 0);
        }

        ASSERT_EQ(0, vlx_log_file_begin(&f_, start_of(a), VLX_LOGF_FORWARD));
        f_.hops = c.hops;
        std::vector<std::tuple<uint16_t, uint32_t, uint8_t>> got;
        int rc = 0;
        // The guard turns a reader that stays in place into a failure: rc is then still 0 and not
        // -ENOENT.
        for (int guard = 0; guard < 10000; guard++) {
            uint8_t op = 0;
            uint64_t at = 0;
            rc = vlx_log_get_next_entry(&f_, &op, &at);
            if (rc != 0)
                break;
            got.emplace_back(vlx_log_addr_eb(at), vlx_log_addr_offset(at), op);
            rc = vlx_log_file_skip_entry(&f_, op);
            if (rc != 0)
                break;
        }
        EXPECT_EQ(rc, -ENOENT);
        EXPECT_EQ(got, want);
        // The reader must rest on the very boundary that ended the walk and not on a padding byte
        // before it.
        EXPECT_EQ(vlx_log_file_addr(&f_), end)
            << vlx_log_addr_eb(vlx_log_file_addr(&f_)) << "+" << vlx_log_addr_offset(vlx_log_file_addr(&f_));
        EXPECT_EQ(f_.last_op, c.last_op);
        // Padding and erased flash are normal content and must not be counted as read errors.
        EXPECT_EQ(f_.errors, 0u);
        // Back to a header and erased flash, so that the next case does not find this one's bytes.
        mem.blocks[a].assign(block_data_, VLX_PKT_ERASED);
        std::memcpy(mem.blocks[a].data(), l.block.data(), header_area_);
    }
    vlx_media_source_set(nullptr);
}

TEST_F(LogReaderTest, TheHopBudgetEndsTheReadAtTheEraseBlocksEnd)
{
    fill_into_second_eb();
    int rc = 0;
    ASSERT_EQ(0, vlx_log_file_begin(&f_, start_of(first_eb_), VLX_LOGF_FORWARD));
    // With no hops the end of the block is the end of the read, though a second block is linked
    // behind it.
    f_.hops = 0;
    const std::vector<uint8_t> one = walk(&rc);
    EXPECT_EQ(rc, -ENOENT);
    ASSERT_EQ(0, vlx_log_file_begin(&f_, start_of(first_eb_), VLX_LOGF_FORWARD));
    f_.hops = 1;
    const std::vector<uint8_t> two = walk(&rc);
    EXPECT_EQ(rc, -ENOENT);
    EXPECT_GT(two.size(), one.size()) << "one hop reaches the second block";
    // Moving to the second block used up the one hop.
    EXPECT_EQ(f_.hops, 0);
}

TEST_F(LogReaderTest, AnUnknownEntryIsReportedAndRefused)
{
    // Zeros with 0x42 in front: the one byte that gets read as an opcode has no known length.
    raw_page(0x00, 0x42);
    ASSERT_EQ(0, vlx_log_file_begin(&f_, start_of(first_eb_), VLX_LOGF_FORWARD));
    uint8_t op = 0;
    uint64_t a = 0;
    // Finding the entry succeeds, because the refusal belongs to the skip, which needs a length to
    // step by.
    ASSERT_EQ(0, vlx_log_get_next_entry(&f_, &op, &a));
    EXPECT_EQ(op, 0x42);
    // Cleared so that the count below covers this one skip.
    vmk_sim_log_clear();
    EXPECT_EQ(-EINVAL, vlx_log_file_skip_entry(&f_, op));
    const std::string line = "unknown entry 0x42 seen in log @" + std::to_string(first_eb_) + "+" +
                             std::to_string(vlx_log_addr_offset(a));
    EXPECT_EQ(1u, logged(line));
    // 0x8F is for the scan only.
    EXPECT_EQ(-EINVAL, vlx_log_file_skip_entry(&f_, VLX_PKT_SCAN_ONLY));
}

// --- the log's last state ------------------------------------------------------------

struct TailCase {
    const char *what;
    // Takes the base class because LogReaderTail is declared after this type; the cases cast back
    // to it, which holds since the test passes itself.
    std::function<void(LogReaderBench &)> log;
    int state;
    uint8_t opcode;
};

// The using-declarations make the protected helpers public, so that the lambdas of the case table,
// which stand outside the class, can call them.
class LogReaderTail : public LogReaderBench, public ::testing::WithParamInterface<TailCase> {
  public:
    using LogReaderBench::data;
    using LogReaderBench::note;
    using LogReaderBench::record;
    // Closes the tail block and moves the append point to a new one, so that the closed block ends
    // with its trailer.
    void advance()
    {
        uint16_t out = 0;
        ASSERT_EQ(0, kelvane_advance_append_point_sync(ch, log_.actx.packet_format, log_.tail, &out));
    }
};

// Gives the same bytes on each call, so the test can compare the note that the search copied out
// with a second call's result. Its 48 bytes are also the size of the test's buffer.
std::vector<uint8_t> end_note()
{
    std::vector<uint8_t> r(48, 0);
    vlx_pkt_header_encode(r.data(), VLX_PKT_CKPT_END, 0xFFFFFFFFFB4000ull);
    r[10] = 7;
    r[16] = 0x40;
    return r;
}

const TailCase kTailCases[] = {
    {"nothing but the header", [](LogReaderBench &) {}, VLX_TAIL_NOTHING, 0},
    {"an unfinished checkpoint",
     [](LogReaderBench &b) {
         auto &t = static_cast<LogReaderTail &>(b);
         ASSERT_EQ(0, t.note(LogReaderTail::record(VLX_PKT_CKPT_START, 0xFFFFFFFFFBC000ull, 40)));
         // The newest entry names the opcode, so the result is the written note and not the start
         // before it.
         ASSERT_EQ(0, t.note(LogReaderTail::record(VLX_PKT_CKPT_WRITTEN, 0xFFFFFFFFFB8000ull, 40)));
     },
     VLX_TAIL_CKPT_OPEN, VLX_PKT_CKPT_WRITTEN},
    {"data ends the search at once",
     [](LogReaderBench &b) {
         auto &t = static_cast<LogReaderTail &>(b);
         t.data(1, 1);
         // The start is newer than the data, and still the state is data: a start alone does not
         // hide a packet earlier in the block.
         ASSERT_EQ(0, t.note(LogReaderTail::record(VLX_PKT_CKPT_START, 0xFFFFFFFFFBC000ull, 40)));
     },
     VLX_TAIL_DATA, VLX_PKT_DATA},
    {"a completed checkpoint",
     [](LogReaderBench &b) {
         auto &t = static_cast<LogReaderTail &>(b);
         ASSERT_EQ(0, t.note(LogReaderTail::record(VLX_PKT_CKPT_WRITTEN, 0xFFFFFFFFFB8000ull, 40)));
         ASSERT_EQ(0, t.note(end_note()));
     },
     VLX_TAIL_CKPT_DONE, VLX_PKT_CKPT_END},
    {"an end note followed by index pages",
     [](LogReaderBench &b) {
         auto &t = static_cast<LogReaderTail &>(b);
         ASSERT_EQ(0, t.note(end_note()));
         // Index pages may follow an end note without undoing it; the two keys are the first and
         // the last of their range.
         ASSERT_EQ(0, t.note(LogReaderTail::record(VLX_PKT_NOTE, VLX_KEY_INDEX_FIRST, 64)));
         ASSERT_EQ(0, t.note(LogReaderTail::record(VLX_PKT_NOTE, VLX_KEY_INDEX_LAST, 64)));
     },
     VLX_TAIL_CKPT_DONE, VLX_PKT_CKPT_END},
    {"an end note followed by its trailer",
     [](LogReaderBench &b) {
         auto &t = static_cast<LogReaderTail &>(b);
         ASSERT_EQ(0, t.note(end_note()));
         t.advance();
     },
     VLX_TAIL_CKPT_DONE, VLX_PKT_CKPT_END},
    {"data right after the end note",
     [](LogReaderBench &b) {
         auto &t = static_cast<LogReaderTail &>(b);
         ASSERT_EQ(0, t.note(end_note()));
         t.data(1, 9);
     },
     VLX_TAIL_DATA, VLX_PKT_DATA},
    {"a note other than an index page after the end note",
     [](LogReaderBench &b) {
         auto &t = static_cast<LogReaderTail &>(b);
         ASSERT_EQ(0, t.note(end_note()));
         // The same opcode with a key outside the index range. That is enough to make the
         // completed checkpoint count as followed by data.
         ASSERT_EQ(0, t.note(LogReaderTail::record(VLX_PKT_NOTE, VLX_KEY_TRIM, 64)));
     },
     VLX_TAIL_DATA, VLX_PKT_NOTE},
    {"notes only",
     [](LogReaderBench &b) {
         auto &t = static_cast<LogReaderTail &>(b);
         ASSERT_EQ(0, t.note(LogReaderTail::record(VLX_PKT_NOTE, VLX_KEY_ERASE_COUNT + 3, 88)));
     },
     VLX_TAIL_NOTES, VLX_PKT_NOTE},
    {"the format stamp last",
     [](LogReaderBench &b) {
         auto &t = static_cast<LogReaderTail &>(b);
         ASSERT_EQ(0, t.note(LogReaderTail::record(VLX_PKT_NOTE, VLX_KEY_ERASE_COUNT + 3, 88)));
         // The stamp outranks the note before it, which alone would give the notes-only state of
         // the previous case.
         ASSERT_EQ(0, t.note(LogReaderTail::record(VLX_PKT_FORMAT_STAMP, 0, 8)));
     },
     VLX_TAIL_FORMATTED, VLX_PKT_FORMAT_STAMP},
};

TEST_P(LogReaderTail, TheNewestSignificantEntryGivesTheState)
{
    const TailCase &c = GetParam();
    // An ASSERT inside a case returns from its lambda alone; this check carries the failure over
    // to the test.
    ASSERT_NO_FATAL_FAILURE(c.log(*this));
    ASSERT_TRUE(quiesce()) << "the open page programmed, as a clean stop leaves it";
    uint64_t addr = 0;
    uint8_t n[48] = {};
    uint8_t op = 0;
    // Starts at a value that no case expects, so a search that leaves it unset is noticed.
    int state = -1;
    ASSERT_EQ(0, vlx_log_find_tail_state(&f_, &addr, n, &op, &state)) << c.what;
    EXPECT_EQ(state, c.state) << c.what;
    EXPECT_EQ(op, c.opcode) << c.what;
    // The address and the copied note are checked just for a completed checkpoint, the state in
    // which a caller has an end note to start from.
    if (c.state == VLX_TAIL_CKPT_DONE) {
        const std::vector<uint8_t> want = end_note();
        EXPECT_EQ(0, std::memcmp(n, want.data(), 48)) << "the end note copied out: " << c.what;
        EXPECT_EQ(vlx_log_addr_eb(addr), first_eb_) << c.what;
    }
}

// Cases are named by their index because the descriptions contain spaces, which test names may
// not.
INSTANTIATE_TEST_SUITE_P(Cases, LogReaderTail, ::testing::ValuesIn(kTailCases),
                         [](const ::testing::TestParamInfo<TailCase> &i) { return "case" + std::to_string(i.index); });

// --- the first checkpoint start --------------------------------------------------------

TEST_F(LogReaderTest, TheFirstCheckpointStartIsFoundFromAnEraseBlock)
{
    data(1, 1);
    ASSERT_EQ(0, note(record(VLX_PKT_CKPT_START, 0xFFFFFFFFFBC000ull, 40)));
    ASSERT_EQ(0, note(record(VLX_PKT_CKPT_START, 0xFFFFFFFFFBC000ull, 40)));
    // Keys continue from 100, apart from the packet with key 1 at the start of the log.
    fill_into_second_eb(100);
    const uint16_t second = log_.tail;

    // From the second block (data only): its data ends the search.
    ASSERT_EQ(0, vlx_log_file_begin(&f_, start_of(second), VLX_LOGF_FORWARD));
    uint64_t at = 0;
    // The start in the first block must not be found from here: a block with data and no start
    // ends the search instead of passing it on.
    EXPECT_EQ(-ENOENT, vlx_find_entry_after(&f_, second, &at));

    // From the first block: its first 0x87, behind the data packet.
    ASSERT_EQ(0, vlx_log_file_begin(&f_, start_of(first_eb_), VLX_LOGF_FORWARD));
    // Here a data packet comes before the start as well, but the block does hold a start, so the
    // packet does not end the search.
    ASSERT_EQ(0, vlx_find_entry_after(&f_, first_eb_, &at));
    EXPECT_EQ(vlx_log_addr_eb(at), first_eb_);
    // The search yields an address; the reader is placed there again to look at the entry itself.
    ASSERT_EQ(0, vlx_log_file_begin(&f_, at, VLX_LOGF_FORWARD));
    uint8_t h[8];
    ASSERT_EQ(0, vlx_log_file_copy_out(&f_, h, 8));
    EXPECT_EQ(h[0], VLX_PKT_CKPT_START);
    EXPECT_GT(vlx_log_addr_offset(at), header_area_) << "behind the data packet";
}

TEST_F(LogReaderTest, ANoteOnlyBlockPassesTheSearchOnToThePreviousOne)
{
    ASSERT_EQ(0, note(record(VLX_PKT_CKPT_START, 0xFFFFFFFFFBC000ull, 40)));
    uint16_t out = 0;
    // Forces the next note into a new block, so that the second block holds notes and no data.
    ASSERT_EQ(0, kelvane_advance_append_point_sync(ch, log_.actx.packet_format, log_.tail, &out));
    ASSERT_EQ(0, note(record(VLX_PKT_NOTE, VLX_KEY_ERASE_COUNT + 1, 88)));
    const uint16_t second = log_.tail;
    ASSERT_NE(second, first_eb_);
    uint64_t at = 0;
    ASSERT_EQ(0, vlx_log_file_begin(&f_, start_of(second), VLX_LOGF_FORWARD));
    ASSERT_EQ(0, vlx_find_entry_after(&f_, second, &at));
    EXPECT_EQ(vlx_log_addr_eb(at), first_eb_);
    // Without a hop the previous block is not searched.
    ASSERT_EQ(0, vlx_log_file_begin(&f_, start_of(second), VLX_LOGF_FORWARD));
    // Going back to the previous block costs a hop as well, so with none left the search ends in
    // the second block.
    f_.hops = 0;
    EXPECT_EQ(-ENOENT, vlx_find_entry_after(&f_, second, &at));
}

} // namespace

// --- the groomer's enumeration of an erase block's mappings -------------------------

#include "ftl_device.h"

namespace {

struct Mapping {
    uint64_t first, len, addr;
};
// Appends each mapping to the vector behind arg and returns 0, so that the enumeration goes on to
// the next one.
int collect(uint64_t first, uint64_t len, void *arg, uint64_t addr, lrbtree_record *)
{
    static_cast<std::vector<Mapping> *>(arg)->push_back({first, len, addr});
    return 0;
}
const lrbtree_enum_ops kCollect = {collect, nullptr, nullptr};

class LogReaderRanges : public FtlRigTest<ftlbench::FtlDevice> {
  protected:
    // Enumerates the whole address range of the device for one block. A tail of n also takes in
    // the last n - 1 packets of the block before it, so 1 means the block alone.
    std::vector<Mapping> ranges(uint16_t eb, uint32_t tail)
    {
        std::vector<Mapping> out;
        EXPECT_EQ(0, vlx_eb_valid_ranges(&log_, eb, 0, lbalimit(), tail, &kCollect, &out));
        return out;
    }
    // Counts sector by sector, so the result does not depend on how the map splits or joins
    // neighbouring ranges.
    uint64_t sectors_in(const std::vector<Mapping> &m, uint64_t lo, uint64_t hi)
    {
        uint64_t n = 0;
        for (const Mapping &x : m)
            for (uint64_t s = x.first; s < x.first + x.len; s++)
                n += s >= lo && s < hi ? 1 : 0;
        return n;
    }
};

TEST_F(LogReaderRanges, OnlyMappingsIntoTheEraseBlockAndItsPredecessorsTailArePassedOn)
{
    ASSERT_EQ(0, write(0, sectors(8, 1)));
    uint64_t next = 1000;
    // Each write goes to new sectors, so none of them replaces the mapping of sectors 0 to 7 in
    // the first block.
    for (int i = 0; i < 4000 && log_.tail == first_eb_; i++) {
        ASSERT_EQ(0, write(next, sectors(64, (unsigned)i)));
        next += 64;
    }
    const uint16_t second = log_.tail;
    ASSERT_NE(second, first_eb_);
    // Sectors 50 to 53 have not been written before, so their one mapping points into the second
    // block.
    ASSERT_EQ(0, write(50, sectors(4, 9)));

    // Packet addresses start at 16 and run block by block, so (addr - 16) / stride is the block
    // and the remainder the packet. With a stride of 105, address 124 is packet 3 of block 1.
    const uint64_t stride = log_.stride;
    const std::vector<Mapping> in_first = ranges(first_eb_, 1);
    EXPECT_EQ(sectors_in(in_first, 0, 8), 8u);
    EXPECT_EQ(sectors_in(in_first, 50, 54), 0u);
    for (const Mapping &m : in_first)
        EXPECT_EQ((m.addr - 16) / stride, first_eb_) << m.first;

    const std::vector<Mapping> own = ranges(second, 1);
    EXPECT_EQ(sectors_in(own, 50, 54), 4u);
    EXPECT_EQ(sectors_in(own, 0, 8), 0u);
    for (const Mapping &m : own)
        EXPECT_EQ((m.addr - 16) / stride, second) << m.first;

    // Three tail packets: the predecessor's last two are included too.
    const std::vector<Mapping> with_tail = ranges(second, 3);
    const uint64_t last = vlx_log_eb_usable_packets(&log_, first_eb_) - 1;
    uint64_t extra = 0;
    for (const Mapping &m : with_tail) {
        if ((m.addr - 16) / stride == second)
            continue;
        extra++;
        EXPECT_EQ((m.addr - 16) / stride, first_eb_);
        // A tail of 3 allows two packets of the predecessor: index last and the one before it.
        EXPECT_GE((m.addr - 16) % stride, last - 1) << "only the last two packets";
    }
    // Widening the tail must add to the block's own mappings without dropping or repeating one.
    EXPECT_EQ(with_tail.size(), own.size() + extra);
    // Without callbacks there is nobody to pass a mapping to, so the call is refused.
    EXPECT_EQ(-EINVAL, vlx_eb_valid_ranges(&log_, second, 0, 1, 1, nullptr, nullptr));
}

} // namespace

// --- the scanner's info directory ----------------------------------------------------

#include "frontend/vlx_dev.h"
#include "media/tests/info_text.h"

namespace {

class LogReaderScannerInfo : public FtlRigTest<ftlbench::FtlBench> {};

TEST_F(LogReaderScannerInfo, TheNodesPrintTheScannersFigures)
{
    kvlx_info_node *root = vortel_info_root();
    ASSERT_NE(root, nullptr);
    kvlx_info_node *parent = nullptr;
    ASSERT_EQ(0, kvlx_info_create_dir(root, "vlxnbm9", &parent));
    // Static, so the figures outlive the nodes that point at them. The nodes print the current
    // contents, which is why the values set further down appear without creating the directory
    // again.
    static vlx_scanner_figures f;
    f = vlx_scanner_figures{};
    // The channel decides how many chip lines the stats node prints.
    f.channel = ch;
    kvlx_info_node *dir = nullptr;
    ASSERT_EQ(0, vlx_scanner_info_create(parent, &f, &dir));
    const std::string base = "vortel.vlxnbm9.scanner.";

    // Before the scanner runs every figure reads 0.
    const uint32_t chips = vlx_scanner_chips(ch);
    ASSERT_GT(chips, 0u);
    // One line with three totals, then a line with two counts for each chip.
    std::string zero = "0 0 0\n";
    for (uint32_t c = 0; c < chips; c++)
        zero += "0 0\n";
    EXPECT_EQ(mediatest::read_info_text(base + "stats"), zero);
    EXPECT_EQ(mediatest::read_info_text(base + "data"), "3 0 0 0 0 0 0 0 0 0 0\n");

    f.totals[0] = 5;
    f.totals[1] = 6;
    f.totals[2] = 7;
    // The first count of the first chip and the second count of the last one mark both ends of the
    // table. The text expected below needs at least two chips; with one, both values would share a
    // line.
    f.chip[0][0] = 11;
    f.chip[chips - 1][1] = 12;
    for (int i = 0; i < 10; i++)
        f.data[i] = 100 + (uint64_t)i;
    f.data[3] = 800; // a byte count, printed in units of 8
    f.active_eb = 0x1234;
    const std::string stats = mediatest::read_info_text(base + "stats");
    EXPECT_EQ(stats.substr(0, 12), "5 6 7\n11 0\n0");
    EXPECT_EQ(stats.substr(stats.size() - 5), "0 12\n");
    EXPECT_EQ(mediatest::read_info_text(base + "data"), "3 100 101 102 100 104 105 106 107 108 109\n");
    kvlx_info_access r{};
    // The length leaves out the last byte, which stays zero from the initialisation and ends the
    // string.
    std::strncpy(r.path, (base + "active-eb").c_str(), sizeof(r.path) - 1);
    r.type = KVLX_INFO_UINT32;
    r.access = KVLX_INFO_READ;
    // The first call reports the size of the value, and the second, made with that size filled in,
    // returns the value itself.
    ASSERT_EQ(0, info_ioctl_proc(&r, nullptr));
    EXPECT_EQ(r.size, 4u);
    ASSERT_EQ(0, info_ioctl_proc(&r, nullptr));
    EXPECT_EQ(r.value, 0x1234u);

    vlx_scanner_info_remove(&dir);
    // Removal clears the caller's pointer and takes the nodes below the directory with it, so the
    // stats path can no longer be read.
    EXPECT_EQ(dir, nullptr);
    EXPECT_EQ(mediatest::read_info_text(base + "stats"), "<missing>");
    // The parent was created by this test and is not removed along with the scanner's directory.
    kvlx_info_remove_node(&parent);
}

} // namespace
