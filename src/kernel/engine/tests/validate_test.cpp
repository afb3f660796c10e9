// Request validation: the rules of each request type and the resource
// budgets they fill.
#include <functional>

#include "engine/vlx_ebmap_rec.h"
#include "engine/vlx_validate.h"
#include "request_fixture.h"

namespace {

// Fixture that builds requests and runs vortel_request_validate on them without a card. Set-up
// prepares a page-aligned data buffer and a valid append point on the channel. A test then takes a
// request with with_buffer, fills it with one of the free helpers below, validates it, checks the
// result, budgets and flags, and frees the request.
class ValidateTest : public RequestTest {
  protected:
    // Validation decides before anything reaches a card.
    bool with_card() const override { return false; }
    void SetUp() override
    {
        // The base set-up has to come first, because the steps below use the inherited channel and
        // buffer.
        RequestTest::SetUp();
        // With 512-byte packets this is 1 MiB plus 8192 bytes. Rounding up to a page loses at most
        // 4095 bytes, so the largest list mapped here, 1 MiB plus 512 bytes, still fits. Mapping
        // more in a new test means enlarging this.
        uint8_t *raw = buffer(2048 * kPayload + 8192);
        // Alignment keeps the DMA budgets predictable: 8192 bytes starting on a page boundary
        // cover two pages, while an unaligned start would touch three.
        big_ = reinterpret_cast<uint8_t *>(((uintptr_t)raw + 4095) & ~(uintptr_t)4095); // page aligned
        // Block 1, generation 0, offset 0 is the append point that the append tests rely on. A
        // channel with none set refuses an append with -28.
        ch->ap_eb = 1;
        ch->ap_gen = 0;
        ch->ap_offset = 0;
    }
    // A request from the pool whose list maps `bytes` of the test buffer.
    kelvane_request *with_buffer(uint32_t bytes)
    {
        // With `bytes` at 0 the request keeps an empty list. A failed allocation comes back as
        // null, and a failed mapping marks the test as failed but still returns the request.
        kelvane_request *r = alloc();
        if (r != nullptr && bytes > 0) {
            EXPECT_EQ(kvlx_sgl_map_bytes(r->sgl, big_, bytes), 0);
        }
        return r;
    }
    void set_payload(kelvane_request *r)
    {
        // Packet checks need this layout to know the packet size. Tests that leave it out get a
        // packet append rejected with the bad-size flag.
        memcpy(r->packet_format, packet_format_, sizeof(r->packet_format));
    }
    uint8_t *big_ = nullptr;
};

// One row of the rule table. `setup` may change the request and the channel, and the loop in the
// test puts back just the block map and the append point's block and generation.
struct rule {
    const char *name;
    std::function<void(kelvane_request *, vortel_channel *)> setup;
    // Bytes of data buffer mapped before `setup` runs. It is set apart from the request size so
    // that a row can pair a request with a buffer that is too short.
    uint32_t buffer_bytes;
    int expect;
    // Null has two meanings: with `expect` 0 the log is not checked, and with a failure exactly
    // one line, the general "request" report, must be there.
    const char *log; // expected line, or null for none
};

// Fills in a raw read. It overwrites the op, so a caller that wants another op has to set it after
// this call.
void read_raw(kelvane_request *r, uint16_t eb, uint32_t offset, uint32_t size)
{
    r->type = KELVANE_REQ_READ;
    r->op = KELVANE_OP_RAW;
    r->addr_eb = eb;
    r->addr_offset = offset;
    r->size = size;
}

void read_packets(kelvane_request *r, uint64_t packets)
{
    r->type = KELVANE_REQ_READ;
    r->op = KELVANE_OP_PACKETS;
    r->addr_eb = 2;
    r->addr_offset = 0;
    r->packet_count = packets;
    // The size has to follow the packet count: 2049 packets of 512 bytes give 1049088, the number
    // in the expected bad-size message.
    r->size = (uint32_t)(packets * kPayload);
}

// Block 0xFFFF stands for no block. The table expects it to pass even with offset 123, while on a
// real block an offset such as 100, inside a page, is refused.
void set_ap(kelvane_request *r, uint16_t eb, uint32_t offset)
{
    r->type = KELVANE_REQ_SET_APPEND_POINT;
    r->addr_eb = eb;
    r->addr_offset = offset;
}

void append_raw(kelvane_request *r, uint32_t size)
{
    r->type = KELVANE_REQ_APPEND;
    r->op = KELVANE_OP_RAW;
    r->size = size;
}

// An append of whole packets, header kind 3.
void append_packets(kelvane_request *r, uint32_t packets)
{
    // This has to run before the op is set, because append_raw sets the op to raw.
    append_raw(r, packets * kPayload);
    r->op = KELVANE_OP_PACKETS;
    r->header_kind = 3;
}

TEST_F(ValidateTest, RulesOfEachRequestType)
{
    // Rows aim to break one rule at a time, and the sizes show where a limit lies. 2048 packets (1
    // MiB) pass and 2049 do not, and since a block holds 65536 bytes, the passing row also shows
    // that a read may be longer than one block.
    const rule rules[] = {
        {"read of 2048 packets", [](kelvane_request *r, vortel_channel *) { read_packets(r, 2048); },
         2048 * kPayload, 0, nullptr},
        {"read of 2049 packets", [](kelvane_request *r, vortel_channel *) { read_packets(r, 2049); },
         2048 * kPayload + 512, -22, "<3>vlxerr vxc7: read packets failed - bad size (1049088)\n"},
        {"read of nothing", [](kelvane_request *r, vortel_channel *) { read_raw(r, 2, 0, 0); }, 0, -22,
         "<3>vlxerr vxc7: read raw data failed - bad size (0)\n"},
        {"read beyond the largest transfer", [](kelvane_request *r, vortel_channel *) { read_raw(r, 2, 0, 4u << 20); },
         0, -22, "<3>vlxerr vxc7: read raw data failed - bad size (4194304)\n"},
        {"read of an odd size", [](kelvane_request *r, vortel_channel *) { read_raw(r, 2, 0, 12); }, 16, -22,
         "<3>vlxerr vxc7: read raw data failed - bad size alignment (12)\n"},
        {"read with a bad op",
         [](kelvane_request *r, vortel_channel *) {
             read_raw(r, 2, 0, 512);
             // An op that a read does not accept. Size and buffer are both valid, so the op alone
             // causes the refusal.
             r->op = KELVANE_OP_RAW_PACKETS;
         },
         512, -22, "<3>vlxerr vxc7: read has bad op type raw-packets.\n"},
        {"read of an unmapped block",
         [](kelvane_request *r, vortel_channel *ch) {
             // Retiring the block makes it count as not mapped. Block 64, outside the channel,
             // gives a read the same -5 and the same message.
             vlx_ebmap_set_status(ch, 5, VLX_EBMAP_RETIRED);
             read_raw(r, 5, 0, 512);
         },
         512, -5, "<3>vlxerr vxc7 Read request failed - LEB 5 not mapped\n"},
        {"read of a block outside the channel", [](kelvane_request *r, vortel_channel *) { read_raw(r, 64, 0, 512); },
         512, -5, "<3>vlxerr vxc7 Read request failed - LEB 64 not mapped\n"},
        {"read of a map copy", // copies are mapped
         [](kelvane_request *r, vortel_channel *ch) {
             vlx_ebmap_set_status(ch, 6, VLX_EBMAP_COPY);
             read_raw(r, 6, 0, 512);
         },
         512, 0, nullptr},
        {"read at an odd offset", [](kelvane_request *r, vortel_channel *) { read_raw(r, 2, 4, 512); }, 512, -22,
         "<3>vlxerr vxc7 Read request failed - invalid offset 4\n"},
        {"read into a short buffer", [](kelvane_request *r, vortel_channel *) { read_raw(r, 2, 0, 8192); }, 4096, -22,
         "<3>vlxerr vxc7: read failed - size on NAND 8192 > size of RAM buffers 4096\n"},
        {"check-read of more than one unit",
         [](kelvane_request *r, vortel_channel *) {
             // The buffer of a check-read does not follow the read size: for 512 bytes on the
             // media, 16 bytes of buffer are refused and 8 are accepted.
             read_raw(r, 2, 0, 512);
             r->op = KELVANE_OP_CHECK_READ;
         },
         16, -22, nullptr},
        {"check-read of one unit",
         [](kelvane_request *r, vortel_channel *) {
             read_raw(r, 2, 0, 512);
             r->op = KELVANE_OP_CHECK_READ;
         },
         8, 0, nullptr},
        {"set append point at the block's capacity", [](kelvane_request *r, vortel_channel *) { set_ap(r, 3, kBlockBytes); },
         0, 0, nullptr},
        {"set append point past the capacity", [](kelvane_request *r, vortel_channel *) { set_ap(r, 3, kBlockBytes + 8); },
         0, -22, "<3>vlxerr vxc7: SET_APPEND_POINT failed - invalid offset 65544\n"},
        {"set append point inside a page", [](kelvane_request *r, vortel_channel *) { set_ap(r, 3, 100); }, 0, -22,
         "<3>vlxerr vxc7: SET_APPEND_POINT failed -- invalid offset 100 -- must be at page boundary\n"},
        {"set append point on an unmapped block",
         [](kelvane_request *r, vortel_channel *ch) {
             // A retired block gives -5 here, as for a read, but a block number beyond the channel
             // gives -22 for this request type.
             vlx_ebmap_set_status(ch, 7, VLX_EBMAP_RETIRED);
             set_ap(r, 7, 0);
         },
         0, -5, "<3>vlxerr vxc7: SET_APPEND_POINT failed - LEB 7 not mapped\n"},
        {"set append point beyond the channel", [](kelvane_request *r, vortel_channel *) { set_ap(r, 64, 0); }, 0, -22,
         nullptr},
        {"set append point to no block", [](kelvane_request *r, vortel_channel *) { set_ap(r, 0xFFFF, 123); }, 0, 0,
         nullptr},
        {"append of 0 bytes", [](kelvane_request *r, vortel_channel *) { append_raw(r, 0); }, 0, -22,
         "<3>vlxerr vxc7: append message failed - bad size (zero) -- probably write of less than formatted sector "
         "size.\n"},
        {"append of an odd size", [](kelvane_request *r, vortel_channel *) { append_raw(r, 12); }, 16, -22,
         "<3>vlxerr vxc7: append raw data failed - bad size alignment (12)\n"},
        {"append without an append point",
         [](kelvane_request *r, vortel_channel *ch) {
             // Takes away the append point from set-up, so an otherwise valid 512-byte append has
             // nowhere to go and fails with -28.
             ch->ap_eb = 0xFFFF;
             ch->ap_gen = 0xFFFF;
             append_raw(r, 512);
         },
         512, -28, "<3>vlxerr vxc7: append raw data failed - no append point set\n"},
        {"append larger than a block",
         [](kelvane_request *r, vortel_channel *) { append_raw(r, kBlockBytes + 8); }, kBlockBytes + 8, -22,
         "<3>vlxerr vxc7: Append failed - size 65544 greater than max 65536\n"},
        {"append into a short buffer", [](kelvane_request *r, vortel_channel *) { append_raw(r, 1024); }, 512, -22,
         "<3>vlxerr vxc7: append failed - size on NAND 1024 > size of RAM 512 buffers\n"},
        {"packet append without a kind",
         [](kelvane_request *r, vortel_channel *) {
             append_raw(r, 1024);
             // The header kind is left unset, which is the fault under test. The size, two whole
             // packets, is valid.
             r->op = KELVANE_OP_PACKETS;
         },
         1024, -22, "<6>vlxinf vxc7: APPEND without opcode\n"},
        {"packet append of a partial packet",
         [](kelvane_request *r, vortel_channel *) {
             // 1000 is a multiple of 8, so it would pass as a raw size, but it is not a multiple
             // of the 512-byte packet. The kind is set below so that its absence cannot be the
             // cause.
             append_raw(r, 1000);
             r->op = KELVANE_OP_PACKETS;
             r->header_kind = 1;
         },
         1000, -22, "<3>vlxerr vxc7: append packets failed - bad size alignment (1000)\n"},
        {"erase of an unmapped block",
         [](kelvane_request *r, vortel_channel *ch) {
             // Erasing an unmapped block gives -22, unlike the -5 that reads and set-append-point
             // give for the same state.
             vlx_ebmap_set_status(ch, 9, VLX_EBMAP_RETIRED);
             r->type = KELVANE_REQ_ERASE;
             r->addr_eb = 9;
         },
         0, -22, "<3>vlxerr vxc7: attempt to erase unmapped LEB 9\n"},
        {"page program of packets",
         [](kelvane_request *r, vortel_channel *) {
             r->type = KELVANE_REQ_PAGE_PROGRAM;
             r->op = KELVANE_OP_PACKETS;
         },
         0, -22, "<3>vlxerr vxc7 Page program request failed - packet writes not supported.\n"},
        {"page program past the block",
         [](kelvane_request *r, vortel_channel *) {
             r->type = KELVANE_REQ_PAGE_PROGRAM;
             r->op = KELVANE_OP_RAW;
             r->addr_eb = 2;
             // Starts on the last page, 61440, and runs for two pages, so the end is 61440 + 8192
             // = 69632, past the 65536-byte block. The message reports that end address.
             r->addr_offset = kBlockBytes - kPageBytes;
             r->size = 2 * kPageBytes;
         },
         2 * kPageBytes, -22, "<3>vlxerr vxc7 Page program request failed - address 2+69632 not inside erase block.\n"},
        {"page program ending inside a page",
         [](kelvane_request *r, vortel_channel *) {
             r->type = KELVANE_REQ_PAGE_PROGRAM;
             r->op = KELVANE_OP_RAW;
             r->addr_eb = 2;
             r->addr_offset = 0;
             // The start is aligned but the end, 512, falls inside the first 4096-byte page.
             r->size = 512;
         },
         512, -22,
         "<3>vlxerr vxc7 Page program request failed - end address 2+512 not aligned to a page boundary.\n"},
        {"masked read without a mask",
         [](kelvane_request *r, vortel_channel *) {
             r->type = KELVANE_REQ_MASKED_READ;
             r->addr_eb = 2;
         },
         0, -22, "<3>vlxerr vxc7: masked page read request must specify valid packet mask.\n"},
        {"masked read inside a page",
         [](kelvane_request *r, vortel_channel *) {
             r->type = KELVANE_REQ_MASKED_READ;
             r->addr_eb = 2;
             // No mask is set here either, yet the alignment message is the one expected, so a
             // misaligned offset is reported even when the mask is missing.
             r->addr_offset = 8;
         },
         0, -22, "<3>vlxerr vxc7: masked page read request failed: read is not page aligned.\n"},
    };
    for (const rule &c : rules) {
        SCOPED_TRACE(c.name);
        // Lines from earlier rows must go, because the check below counts the log lines of this
        // row.
        vmk_sim_log_clear();
        kelvane_request *r = with_buffer(c.buffer_bytes);
        // Stops the whole test, as the steps below write through the pointer.
        ASSERT_NE(r, nullptr);
        set_payload(r);
        // Runs after the buffer and layout are in place, so a row can override anything set before
        // it.
        c.setup(r, ch);
        EXPECT_EQ(vortel_request_validate(r), c.expect);
        if (c.log != nullptr) {
            EXPECT_TRUE(logged(c.log)) << (log_lines().empty() ? std::string("(no log)") : log_lines().front());
        } else if (c.expect != 0) {
            // Only the group's own report of the failure.
            EXPECT_EQ(vmk_sim_log_count(), 1u) << (log_lines().empty() ? std::string("(no log)") : log_lines().front());
            EXPECT_TRUE(logged("<3>vlxerr vxc7: request "));
        }
        vortel_request_free(r);
        // Undoes what a row may have done to the map and the append point. A new row that changes
        // any other channel field needs its own restore here, or it will affect the rows after it.
        vlx_ebmap_create_uniform(ch, kPageBytes, kPageBytes + 256);
        ch->ap_eb = 1;
        ch->ap_gen = 0;
    }
}

TEST_F(ValidateTest, ZeroByteAppendAndMissingPacketSizeMarkTheRequest)
{
    kelvane_request *r = with_buffer(0);
    append_raw(r, 0);
    EXPECT_EQ(vortel_request_validate(r), -22);
    // The flag lets a caller tell a bad size from other causes of -22.
    EXPECT_NE(r->flags & KELVANE_RF_BAD_SIZE, 0u);
    vortel_request_free(r);

    r = with_buffer(1024);
    append_raw(r, 1024);
    // 1024 bytes would be two whole packets, but without a layout there is no packet size to
    // divide by. The header kind is unset as well, yet no message about it is expected.
    r->op = KELVANE_OP_PACKETS; // packet layout left empty
    vmk_sim_log_clear();
    EXPECT_EQ(vortel_request_validate(r), -22);
    EXPECT_NE(r->flags & KELVANE_RF_BAD_SIZE, 0u);
    EXPECT_EQ(vmk_sim_log_count(), 1u) << "the validator itself is silent";
    EXPECT_TRUE(logged("<3>vlxerr vxc7: request append "));
    vortel_request_free(r);
}

TEST_F(ValidateTest, ReadBudgetCountsEveryPageItTouches)
{
    ch->page_cmd_factor = 2;
    kelvane_request *r = with_buffer(3 * kPageBytes);
    read_raw(r, 2, kPageBytes, 3 * kPageBytes); // page slots 1, 2, 3: banks 1, 0, 1
    // Sets a substitute for bank 0 alone, so bank 1 must still read -1 below.
    ch->eb_info[2].pad_subst[0] = 3;
    EXPECT_EQ(vortel_request_validate(r), 0);
    EXPECT_EQ(r->queue_kind, 2u);
    EXPECT_EQ(r->bank, 1u);
    EXPECT_EQ(r->bank_mask, 3u);
    // K is page_cmd_factor, 2 here. Bank 0 holds page slot 2 and gets 2 + 1 = 3, while bank 1
    // holds slots 1 and 3 and gets 6. Parameters come to 15 * 2 + 5 = 35 a page.
    EXPECT_EQ(r->budget[KELVANE_RES_BANK_CMD + 0], 3u);       // one page: K + 1
    EXPECT_EQ(r->budget[KELVANE_RES_BANK_CMD + 1], 6u);       // two pages
    EXPECT_EQ(r->budget[KELVANE_RES_BANK_PARAM + 1], 2 * 35u); // 15K + 5 each
    EXPECT_EQ(r->budget[KELVANE_RES_DEPKT_CMD], 4u);
    EXPECT_EQ(r->budget[KELVANE_RES_NAND_BUSY], 1u);
    // Validation already counts this unit as used, not just as budgeted.
    EXPECT_EQ(r->used[KELVANE_RES_NAND_BUSY], 1u);
    EXPECT_EQ(r->budget[KELVANE_RES_DMA_READ], 3u); // three pages mapped
    EXPECT_NE(r->flags & KELVANE_RF_READ_MAPPED, 0u);
    EXPECT_EQ(r->media_bytes, 3 * kPageBytes);
    // Start offset plus length: 4096 + 12288 = 16384.
    EXPECT_EQ(r->end_offset, 4 * kPageBytes);
    // The bank-0 page took the block's substitute pad.
    EXPECT_NE(r->flags & KELVANE_RF_PADS_SUBSTITUTED, 0u);
    EXPECT_EQ(r->subst_pad[0], 3);
    EXPECT_EQ(r->subst_eb[0], 2);
    EXPECT_EQ(r->subst_pad[1], -1);
    vortel_request_free(r);

    // Equalization adds its command, queue cost and, per configuration, parameters.
    ch->eq_enabled = 1;
    ch->eq_queue_cost = 4;
    kvlx_set_bit(VORTEL_RCF_EQ_PARAMS, &ch->read_cost_flags);
    kvlx_set_bit(VORTEL_RCF_EQ_PARAMS_WIDE, &ch->read_cost_flags);
    r = with_buffer(kPageBytes);
    read_raw(r, 2, 0, kPageBytes);
    r->flags |= KELVANE_RF_NO_READ_RETRY; // no substitution on this path
    EXPECT_EQ(vortel_request_validate(r), 0);
    // K + 1 = 3 for the page, plus one equalization command. The queue cost of 4 is counted under
    // its own resource below.
    EXPECT_EQ(r->budget[KELVANE_RES_BANK_CMD + 0], 4u);
    EXPECT_EQ(r->budget[KELVANE_RES_BANK_PARAM + 0], 35u + 5u);
    EXPECT_EQ(r->budget[KELVANE_RES_BANK_EQ + 0], 4u);
    // The substitute for bank 0 is still set and this page lies on bank 0, so the clear flag comes
    // from the no-retry request flag.
    EXPECT_EQ(r->flags & KELVANE_RF_PADS_SUBSTITUTED, 0u);
    vortel_request_free(r);
}

TEST_F(ValidateTest, ZeroReadsUseTheZeroQueue)
{
    kelvane_request *r = with_buffer(4096);
    read_raw(r, 2, 0, 4096);
    r->op = KELVANE_OP_ZEROS;
    EXPECT_EQ(vortel_request_validate(r), 0);
    EXPECT_EQ(r->queue_kind, 1u);
    EXPECT_EQ(r->budget[KELVANE_RES_DEPKT_CMD], 3u);
    // Nothing is read from the media, so no bytes are counted and no bank is marked, though the
    // data buffer is mapped as usual.
    EXPECT_EQ(r->media_bytes, 0u);
    EXPECT_EQ(r->bank_mask, 0u);
    vortel_request_free(r);
}

TEST_F(ValidateTest, WriteBudgetOfAnAppend)
{
    ch->ioc_slot_bytes = 4096;
    ch->footer_slot_bytes = 8192;
    ch->ebhdr_slot_bytes = 4096;
    kelvane_request *r = with_buffer(8192);
    append_raw(r, 8192);
    EXPECT_EQ(vortel_request_validate(r), 0);
    // s = 8192 + (520 - 8) + 2 * 4096 = 16896; P = ceil(s / 8192) + 1 = 4.
    EXPECT_EQ(r->budget[KELVANE_RES_FLUSH_PAGES], 5u);
    // 1 + 2 * 5, then 2 * (8192 / 65536) + 12, then 10.
    EXPECT_EQ(r->budget[KELVANE_RES_PKT_CMD], 11u + 12u + 10u);
    // per bank: ((4 + 2 - 1) >> 0) + 1 = 6
    EXPECT_EQ(r->budget[KELVANE_RES_BANK_CMD + 0], 12u);
    EXPECT_EQ(r->budget[KELVANE_RES_BANK_PARAM + 1], 30u);
    EXPECT_EQ(r->budget[KELVANE_RES_BANK_CMD + 2], 0u) << "only the channel's banks";
    // footer 4, header 3, two IOC slots 6, one more, and the two mapped pages.
    EXPECT_EQ(r->budget[KELVANE_RES_DMA_WRITE], 4u + 3u + 6u + 1u + 2u);
    EXPECT_NE(r->flags & KELVANE_RF_WRITE_MAPPED, 0u);
    EXPECT_EQ(r->media_bytes, 8192u);
    vortel_request_free(r);

    // Packets carry 8 bytes each on the media, and the wrap of the packet
    // address costs one more packetizer command.
    r = with_buffer(4 * kPayload);
    set_payload(r);
    append_packets(r, 4);
    // Four packets starting here take 0xFFFFFFFE and 0xFFFFFFFF, then two more past 2^32, so the
    // run is cut once.
    r->header_word = 0xFFFFFFFEull;
    EXPECT_EQ(vortel_request_validate(r), 0);
    // 4 * 512 bytes of payload plus 4 * 8 bytes, 2080 in all.
    EXPECT_EQ(r->media_bytes, 4 * kPayload + 32);
    // Saved before the request goes back to the pool, for comparison with the same append without
    // a wrap.
    uint32_t with_wrap = r->budget[KELVANE_RES_PKT_CMD];
    vortel_request_free(r);
    r = with_buffer(4 * kPayload);
    set_payload(r);
    append_packets(r, 4);
    EXPECT_EQ(vortel_request_validate(r), 0);
    EXPECT_EQ(with_wrap, r->budget[KELVANE_RES_PKT_CMD] + 1);
    vortel_request_free(r);
}

TEST_F(ValidateTest, MaskedReadCountsMaskRuns)
{
    uint32_t mask[32] = {};
    mask[0] = 0x0000FF00; // bits 8-15: two changes
    mask[31] = 0x80000000; // bit 1023: one more
    kelvane_request *r = with_buffer(kPageBytes);
    r->type = KELVANE_REQ_MASKED_READ;
    r->addr_eb = 2;
    r->addr_offset = kPageBytes; // page slot 1, bank 1
    // The request holds a pointer to the local array, so the array has to stay alive until
    // validation is done.
    r->packet_mask = mask;
    EXPECT_EQ(vortel_request_validate(r), 0);
    // The mask changes at bits 8, 16 and 1023. Three changes at two commands each, plus 2, make 8.
    EXPECT_EQ(r->budget[KELVANE_RES_DEPKT_CMD], 2u * 3 + 2);
    EXPECT_EQ(r->bank, 1u);
    EXPECT_EQ(r->budget[KELVANE_RES_BANK_CMD + 1], 1u);
    // The whole page counts as media traffic, although the mask selects just 9 bits.
    EXPECT_EQ(r->media_bytes, kPageBytes);
    EXPECT_EQ(r->queue_kind, 2u);
    vortel_request_free(r);
}

TEST_F(ValidateTest, EraseBudgetsEveryBankSlot)
{
    ch->page_cmd_factor = 1;
    kelvane_request *r = with_buffer(0);
    r->type = KELVANE_REQ_ERASE;
    r->addr_eb = 4;
    EXPECT_EQ(vortel_request_validate(r), 0);
    // All eight bank slots are charged, unlike an append, which leaves slot 2 at zero because the
    // channel does not have that bank.
    for (uint32_t b = 0; b < 8; b++) {
        EXPECT_EQ(r->budget[KELVANE_RES_BANK_CMD + b], 2u);
        EXPECT_EQ(r->budget[KELVANE_RES_BANK_PARAM + b], 6u);
    }
    // The request gives no size, so the count is that of the whole block, 65536 bytes.
    EXPECT_EQ(r->media_bytes, kBlockBytes);
    EXPECT_EQ(r->queue_kind, 0u);
    vortel_request_free(r);
}

// The extra packetizer (append) and depacketizer (read) command is budgeted
// only when the low word of the packet address runs past 2^32 inside the
// request; a run whose last packet is 0xFFFFFFFF ends exactly on 2^32 and is
// not cut.
TEST_F(ValidateTest, PacketAddressWrapCostsOneCommandOnlyWhenItRunsPast2To32)
{
    struct wrap_case {
        // The full 64-bit header word, despite the name, so that a case can set bits above the low
        // 32.
        uint64_t low;
        // True when the low 32 bits plus the 8 packets exceed 2^32: 0xFFFFFFF8 + 8 equals it and
        // does not wrap, 0xFFFFFFF9 + 8 exceeds it by one.
        bool wraps;
    };
    const wrap_case cases[] = {
        {0, false},                 // nowhere near the end
        {0xFFFFFFF8ull, false},     // 8 packets end exactly on 2^32
        {0xFFFFFFF9ull, true},      // the eighth packet would be at 2^32
        {0xFFFFFFFFull, true},      // only the first packet fits below 2^32
        {0x1FFFFFFF8ull, false},    // only the low word counts
    };
    // Returns the packetizer commands budgeted for an 8-packet append at this address. The size is
    // fixed, so a difference between two calls comes from the address.
    auto append_pkt_cmds = [&](uint64_t low) {
        kelvane_request *r = with_buffer(8 * kPayload);
        set_payload(r);
        append_packets(r, 8);
        r->header_word = low;
        EXPECT_EQ(vortel_request_validate(r), 0);
        uint32_t n = r->budget[KELVANE_RES_PKT_CMD];
        vortel_request_free(r);
        return n;
    };
    // The read counterpart, with the same 8 packets, returning the depacketizer commands.
    auto read_depkt_cmds = [&](uint64_t low) {
        kelvane_request *r = with_buffer(8 * kPayload);
        set_payload(r);
        read_packets(r, 8);
        r->header_word = low;
        EXPECT_EQ(vortel_request_validate(r), 0);
        uint32_t n = r->budget[KELVANE_RES_DEPKT_CMD];
        vortel_request_free(r);
        return n;
    };
    // Append cost also includes flush and other commands, so it is measured at address 0 and
    // compared. The read cost is small enough to be written out below as 4, or 5 with a wrap.
    const uint32_t append_base = append_pkt_cmds(0);
    for (const wrap_case &c : cases) {
        SCOPED_TRACE(c.low);
        EXPECT_EQ(append_pkt_cmds(c.low), append_base + (c.wraps ? 1u : 0u));
        EXPECT_EQ(read_depkt_cmds(c.low), c.wraps ? 5u : 4u);
    }
}

} // namespace
