// Raw page access and chip error counts over the golden card: the surface
// test of an erase block, and the media scan's charging, accounting and
// verdict.
//
// The fixture's test hardware plays the packetizer and the read checks for
// raw reads, so that each case sets the bits corrected per chip exactly: it
// gathers the page from the card's NAND array (with the pad substitution
// rebuilt through the parity pad), checks and corrects each chunk with the
// card's own code, fills the read-result record with the bits it corrected
// per chip and answers -1024 for a chunk beyond the code's strength, as read
// completion does. The golden card's module-load test runs the same
// operations over the whole engine and the card.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/kelvane_addr.h"
#include "engine/kelvane_chip_error_counts.h"
#include "engine/vlx_request_build.h"
#include "golden_channel.h"

namespace {

constexpr uint32_t kPads = 8;
constexpr uint32_t kSlots = 16; // 4 rows of the 4 banks: enough block for the surface walk

// One raw operation as surface_hw saw it. Offset and size count the page's data bytes, without
// check bytes; subst is the pad rebuilt from parity, or -1 for a plain read and for a program.
struct PageRead {
    uint32_t bank, row, offset, size;
    int subst;
};

// surface_hw is a plain function and cannot reach the fixture, so both share this record. SetUp
// replaces it whole, so that no reads or flips carry over from an earlier case. The NAND pointer
// is borrowed from the fixture.
struct SurfaceHw {
    card::NandModel *nand = nullptr;
    std::vector<PageRead> reads, programs;
    // Bits flipped on reads of one page (raw bit numbers), as media that
    // reads a few bits wrong.
    uint32_t flip_bank = 0, flip_row = 0;
    // Empty by default, so the zero flip_bank and flip_row select nothing until a case adds bits.
    // The flips go into the copy being read and not into the NAND, and so come back on every read
    // of that page.
    std::vector<uint32_t> flips;
};
SurfaceHw g_surface;

// The read's bytes into the pages its list maps, as the read engine would.
void copy_to_list(kelvane_request *r, const std::vector<uint8_t> &bytes)
{
    size_t at = 0;
    for (uint32_t v = 0; v < r->sgl->num_vecs && at < bytes.size(); v++) {
        const kvlx_sgl_vec &vec = r->sgl->vecs[v];
        const size_t n = std::min<size_t>(vec.length, bytes.size() - at);
        std::memcpy(static_cast<uint8_t *>(kvlx_page_address(vec.page)) + vec.offset, bytes.data() + at, n);
        at += n;
    }
}

std::vector<uint8_t> copy_from_list(kelvane_request *r)
{
    std::vector<uint8_t> out;
    for (uint32_t v = 0; v < r->sgl->num_vecs; v++) {
        const kvlx_sgl_vec &vec = r->sgl->vecs[v];
        const uint8_t *p = static_cast<const uint8_t *>(kvlx_page_address(vec.page)) + vec.offset;
        out.insert(out.end(), p, p + vec.length);
    }
    return out;
}

// Handles raw page programs and raw reads, and passes every other request to default_hw. An
// operation is recorded before its outcome is known, so a read that ends in -1024 is listed too.
int surface_hw(vortel_channel *ch, kelvane_request *r)
{
    const bool program = r->type == KELVANE_REQ_PAGE_PROGRAM && r->op == KELVANE_OP_RAW;
    if (!program && (r->type != KELVANE_REQ_READ || r->op != KELVANE_OP_RAW))
        return reqtest::default_hw(ch, r);
    kelvane_page_addr pa;
    kelvane_addr_to_page(ch, kelvane_chan_addr(r->addr_offset, r->addr_eb, 0), &pa);
    // Pages run across the banks first: with 4 banks, page 5 is bank 1, row 1.
    const uint32_t bank = pa.page % ch->geometry.banks, row = pa.page / ch->geometry.banks;
    uint32_t status = 0;
    const vlx_ebmap_rec *e = kelvane_media()->ebmap_lookup(ch, pa.eb, &status);
    const card::PlaneLayout layout{e->raw_page_bytes[bank], e->data_pad_mask[bank], e->parity_pad[bank]};
    if (program) {
        // The page's data bytes, encoded chunk by chunk, as a page program.
        std::vector<uint8_t> data = copy_from_list(r);
        data.resize(r->size);
        g_surface.programs.push_back({bank, row, pa.offset, r->size, -1});
        g_surface.nand->rewrite_data(0, bank, pa.eb, row, {&layout, 1}, pa.offset, data);
        return 0;
    }
    std::vector<uint8_t> raw = g_surface.nand->raw_page(0, bank, pa.eb, row, {&layout, 1});
    // The raw page interleaves the data pads byte by byte: byte j lies on pads[j % d]. This is why
    // the code below works with a pad's position in this list and not with its number.
    std::vector<uint32_t> pads;
    for (uint32_t p = 0; p < 32; p++)
        if ((layout.data_pads >> p) & 1)
            pads.push_back(p);
    const uint32_t d = (uint32_t)pads.size();
    const int subst = (r->flags & KELVANE_RF_PADS_SUBSTITUTED) ? r->subst_pad[bank] : -1;
    g_surface.reads.push_back({bank, row, pa.offset, r->size, subst});
    if (subst >= 0) {
        // The substituted pad's bytes rebuilt from the parity pad and the others.
        const std::vector<uint8_t> parity = g_surface.nand->pad_page(0, bank, 0, layout.parity_pad, pa.eb, row);
        // Each stripe of d data bytes has one parity byte, the XOR of the stripe. For d = 7 and
        // the third data pad, byte 16 is in stripe 2 and becomes parity[2] ^ raw[14] ^ raw[15] ^
        // raw[17] ^ raw[18] ^ raw[19] ^ raw[20].
        std::vector<uint8_t> rebuilt = raw;
        for (uint32_t j = 0; j < raw.size(); j++) {
            if (pads[j % d] != (uint32_t)subst)
                continue;
            uint8_t v = parity[j / d];
            for (uint32_t k = 0; k < d; k++)
                if (k != j % d && (j / d) * d + k < raw.size())
                    v ^= raw[(j / d) * d + k];
            rebuilt[j] = v;
        }
        raw = rebuilt;
    }
    // Runs after the substitution, so a substituted read of the page gets the flipped bits as
    // well.
    if (bank == g_surface.flip_bank && row == g_surface.flip_row)
        for (uint32_t bit : g_surface.flips)
            raw[bit / 8] ^= (uint8_t)(1u << (bit % 8));
    const card::bch::Code &code = g_surface.nand->code();
    kelvane_read_result scratch{};
    kelvane_read_result *rr = r->read_result != nullptr ? r->read_result : &scratch;
    int rc = 0;
    const uint32_t first = pa.offset / GoldenChannelTest::kChunk;
    const uint32_t last = (pa.offset + r->size - 1) / GoldenChannelTest::kChunk;
    for (uint32_t q = first; q <= last; q++) {
        std::span<uint8_t> cw(raw.data() + q * GoldenChannelTest::kRawChunk, GoldenChannelTest::kRawChunk);
        if (std::all_of(cw.begin(), cw.end(), [](uint8_t b) { return b == 0xFF; }))
            continue;
        std::vector<uint32_t> bits;
        // A chunk beyond the strength t stays uncorrected and adds no counts. The loop goes on, so
        // the other chunks are still corrected and counted, and a later good chunk does not clear
        // the -1024.
        if (!code.decode(cw, code.def().t, bits)) {
            rc = -1024;
            continue;
        }
        uint32_t per_pad[32] = {};
        for (uint32_t b : bits) {
            cw[b / 8] ^= (uint8_t)(1u << (b % 8));
            // Chunks do not start on the same pad: 960 raw bytes over 7 pads leave 1, so byte 1 of
            // chunk 1 is page byte 961 and lies on pads[2], as 961 % 7 = 2.
            per_pad[pads[(q * GoldenChannelTest::kRawChunk + b / 8) % d]]++;
        }
        for (uint32_t p = 0; p < 32; p++) {
            const uint32_t chip = bank * kPads + p;
            rr->total[chip] += per_pad[p];
            // total adds up over the page, while max_first keeps the worst count of one chip
            // within one chunk. The strict comparison leaves the first chip in place on a tie.
            if (per_pad[p] > rr->max_first) {
                rr->max_first = per_pad[p];
                rr->max_chip = chip;
            }
        }
    }
    std::vector<uint8_t> data(r->size);
    for (uint32_t i = 0; i < r->size; i++) {
        const uint32_t off = pa.offset + i;
        // A raw chunk holds its kChunk data bytes first and its check bytes after them, so a data
        // offset becomes a chunk number and a position inside that chunk. A failed read is copied
        // out too.
        data[i] = raw[(off / GoldenChannelTest::kChunk) * GoldenChannelTest::kRawChunk + off % GoldenChannelTest::kChunk];
    }
    copy_to_list(r, data);
    return rc;
}

class ChipErrorTest : public GoldenChannelTest {
  protected:
    // The scan limits are in errors per million bits. ScanCases relies on them: 8 bits over four
    // reads of about 1096 bits each is about 1825 per million, between the two.
    void shape(kelvane_channel_geometry &g) const override
    {
        g.page_slots = kSlots;
        g.rber_scan_lower = 1000;
        g.rber_scan_upper = 3000;
    }
    void SetUp() override
    {
        GoldenChannelTest::SetUp();
        // An ASSERT in the base SetUp returns only from that function, so the failure is checked
        // here before nand_ is used.
        if (HasFatalFailure())
            return;
        g_surface = SurfaceHw{};
        g_surface.nand = nand_.get();
        buffer_ = static_cast<uint8_t *>(kvlx_vmalloc(kBufferBytes));
        ASSERT_NE(buffer_, nullptr);
        request_set_hw(surface_hw);
        kelvane_packetize_hook = reqtest::packetize;
    }
    void TearDown() override
    {
        // The global hooks go first, so that nothing can enter surface_hw once the NAND it uses is
        // gone. GoogleTest runs TearDown after a failed SetUp too, hence the null check on the
        // buffer.
        kelvane_packetize_hook = nullptr;
        request_set_hw(nullptr);
        if (buffer_ != nullptr)
            kvlx_vfree(buffer_, kBufferBytes);
        buffer_ = nullptr;
        GoldenChannelTest::TearDown();
    }
    const vlx_ebmap_rec &entry(uint16_t eb)
    {
        uint32_t st = 0;
        return *kelvane_media()->ebmap_lookup(ch, eb, &st);
    }
    // A data pad of a bank that is not its first one.
    uint32_t data_pad(uint16_t eb, uint32_t bank, uint32_t nth)
    {
        // nth counts data pads from 0, and the short circuit lowers it only at a set bit: for a
        // mask of 0xFD, nth = 2 gives pad 3, after pads 0 and 2. With too few data pads the answer
        // is 0.
        const uint32_t mask = entry(eb).data_pad_mask[bank];
        for (uint32_t p = 0; p < 32; p++)
            if (((mask >> p) & 1) && nth-- == 0)
                return p;
        return 0;
    }

    // Machine memory the requests' lists can map: one page of data.
    static constexpr size_t kBufferBytes = 1u << 18;
    uint8_t *buffer_ = nullptr;
};

// --- Surface test -------------------------------------------------------------------

struct SurfaceCase {
    const char *name;
    std::vector<uint32_t> banks_under_test;
    int damage;          // 0 none, 1 one pad's bytes flipped, 2 a few bits of one pad flipped
    int result;
    bool bad_pad_marked; // the damaged pad of bank 1 is in the bad-chip bitmap (and nothing else)
    std::set<uint32_t> banks_read;
};

// The last case damages bank 1 but leaves that bank out of the test, so the block must pass. The
// two failing cases still list bank 3, because row 0 is read across all banks before the bad page
// in row 1 is reached.
const SurfaceCase kSurfaceCases[] = {
    {"CleanBlockPasses", {0, 1, 2, 3}, 0, 0, false, {0, 1, 2, 3}},
    {"PadFlippedBeyondTheBudgetIsMarked", {0, 1, 2, 3}, 1, -11, true, {0, 1, 2, 3}},
    {"CorrectedBitsBeyondTheBudgetMarkTheirChip", {0, 1, 2, 3}, 2, -11, true, {0, 1, 2, 3}},
    {"BankWithNoChipUnderTestIsNotRead", {0, 2, 3}, 1, 0, false, {0, 2, 3}},
};

void PrintTo(const SurfaceCase &c, std::ostream *os) { *os << c.name; }

class SurfaceCases : public ChipErrorTest, public ::testing::WithParamInterface<SurfaceCase> {};

TEST_P(SurfaceCases, ErasedCheck)
{
    const SurfaceCase &c = GetParam();
    const uint16_t eb = 9;
    const uint32_t pad = data_pad(eb, 1, 2);
    const uint32_t row = 1;
    // With every byte of the pad wrong, a chunk has at least 137 bad bits, far beyond t = 39.
    // surface_hw then answers -1024 without counts, so the count expected for the pad below cannot
    // come from the read record.
    if (c.damage == 1)
        nand_->damage_pad(0, 1, 0, pad, eb, row, 0x01);
    if (c.damage == 2) {
        // 12 bits of the page's first chunk, all on `pad`: corrected (t = 39),
        // but beyond "ecc_expected_bits" (8).
        g_surface.flip_bank = 1;
        g_surface.flip_row = row;
        const vlx_ebmap_rec &e = entry(eb);
        // index is the pad's position among the bank's data pads, found by counting the mask bits
        // below it. Byte index + 7 * k then stays on that pad, as the bytes repeat over 7 pads.
        // Here index is 2, so the bytes are 2, 9 and so on up to 79, all in the first chunk.
        uint32_t index = 0;
        for (uint32_t p = 0; p < pad; p++)
            index += (e.data_pad_mask[1] >> p) & 1;
        for (uint32_t k = 0; k < 12; k++)
            g_surface.flips.push_back(((index + 7 * k) * 8) + (k % 8));
    }
    uint32_t chips[KELVANE_MAX_CHIPS / 32] = {}, bad[KELVANE_MAX_CHIPS / 32] = {};
    for (uint32_t b : c.banks_under_test)
        for (uint32_t p = 0; p < kPads; p++)
            kelvane_chip_set(chips, b * kPads + p);
    std::vector<int32_t> counts(KELVANE_MAX_CHIPS);
    EXPECT_EQ(kelvane_format_eb_check_erased(ch, buffer_, eb, chips, counts.data(), bad), c.result);

    std::set<uint32_t> read;
    // Plain data reads pass the parity pad by, so its chip can be tested only by rebuilding a data
    // pad from it. At least one read must therefore carry a substitution.
    bool substituted = false;
    for (auto &r : g_surface.reads) {
        read.insert(r.bank);
        substituted |= r.subst >= 0;
    }
    EXPECT_EQ(read, c.banks_read);
    EXPECT_TRUE(substituted) << "the parity pad under test is read through a substitution";
    for (uint32_t chip = 0; chip < KELVANE_MAX_CHIPS; chip++) {
        const bool want = c.bad_pad_marked && chip == 1 * kPads + pad;
        EXPECT_EQ(kelvane_chip_test(bad, chip), want) << "chip " << chip;
    }
    if (c.bad_pad_marked) {
        EXPECT_GT(counts[1 * kPads + pad], 8) << "the pad's bits are counted";
    }
    // A stopped test stops at the failing page.
    if (c.result == -11) {
        // The damaged page is row 1, bank 1, which is page 1 * 4 + 1 = 5; a last read of a higher
        // page would mean that the walk went on.
        EXPECT_EQ(g_surface.reads.back().row * 4 + g_surface.reads.back().bank, row * 4 + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Surface, SurfaceCases, ::testing::ValuesIn(kSurfaceCases),
                         [](const ::testing::TestParamInfo<SurfaceCase> &i) { return std::string(i.param.name); });

struct ProgramCase {
    const char *name;
    bool flips;  // 12 bits of one pad read wrong on bank 1's first page
    int result;
    uint32_t pages_programmed;
};

// Three banks of 4 rows make 12 programs. In the failing case bank 0 passes and bank 1 stops the
// test, both in row 0, so 2 programs show that each page is verified before the next one is
// programmed.
const ProgramCase kProgramCases[] = {
    {"ZerosProgrammedAndVerified", false, 0, 12},
    {"CorrectedBitsBeyondTheBudgetStopTheTest", true, -11, 2},
};

void PrintTo(const ProgramCase &c, std::ostream *os) { *os << c.name; }

class ProgramCases : public ChipErrorTest, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(ProgramCases, ProgramVerify)
{
    const ProgramCase &c = GetParam();
    const uint16_t eb = 12;
    const uint32_t pad = data_pad(eb, 1, 4);
    if (c.flips) {
        g_surface.flip_bank = 1;
        g_surface.flip_row = 0;
        const vlx_ebmap_rec &e = entry(eb);
        // Position 4 among the data pads and a start at stripe 20 put the flips in bytes 144 to
        // 221, inside the first chunk. They are applied on reads, so the programmed page itself
        // stays right and the verify alone sees 12 corrected bits, above the 8 expected.
        uint32_t index = 0;
        for (uint32_t p = 0; p < pad; p++)
            index += (e.data_pad_mask[1] >> p) & 1;
        for (uint32_t k = 0; k < 12; k++)
            g_surface.flips.push_back(((index + 7 * (k + 20)) * 8) + (k % 8));
    }
    // Banks 0, 1 and 3 under test: bank 2 is neither programmed nor read.
    uint32_t chips[KELVANE_MAX_CHIPS / 32] = {}, bad[KELVANE_MAX_CHIPS / 32] = {};
    for (uint32_t b : {0u, 1u, 3u})
        for (uint32_t p = 0; p < kPads; p++)
            kelvane_chip_set(chips, b * kPads + p);
    std::vector<int32_t> counts(KELVANE_MAX_CHIPS);
    EXPECT_EQ(kelvane_format_eb_program_verify(ch, buffer_, eb, chips, counts.data(), bad), c.result);
    EXPECT_EQ(g_surface.programs.size(), c.pages_programmed);
    for (auto &p : g_surface.programs) {
        EXPECT_NE(p.bank, 2u);
        EXPECT_EQ(p.offset, 0u);
        EXPECT_EQ(p.size, kelvane_bank_page_bytes(ch, eb, p.bank)) << "the page's data bytes";
    }
    for (auto &r : g_surface.reads)
        EXPECT_NE(r.bank, 2u);
    if (!c.flips) {
        // Reads the array itself and not through surface_hw, so zeros here prove what was
        // programmed. The check bytes that follow each chunk's data are left out of the
        // comparison.
        const vlx_ebmap_rec &e = entry(eb);
        const card::PlaneLayout layout{e.raw_page_bytes[3], e.data_pad_mask[3], e.parity_pad[3]};
        const std::vector<uint8_t> raw = nand_->raw_page(0, 3, eb, 2, {&layout, 1});
        ASSERT_EQ(raw.size(), 63u * kRawChunk);
        for (uint32_t k = 0; k < 63; k++)
            ASSERT_TRUE(std::all_of(raw.begin() + k * kRawChunk, raw.begin() + k * kRawChunk + kChunk,
                                    [](uint8_t b) { return b == 0; }))
                << "chunk " << k << " holds zeros";
    }
    for (uint32_t chip = 0; chip < KELVANE_MAX_CHIPS; chip++)
        EXPECT_EQ(kelvane_chip_test(bad, chip), c.flips && chip == 1 * kPads + pad) << "chip " << chip;
}

INSTANTIATE_TEST_SUITE_P(Surface, ProgramCases, ::testing::ValuesIn(kProgramCases),
                         [](const ::testing::TestParamInfo<ProgramCase> &i) { return std::string(i.param.name); });

TEST_F(ChipErrorTest, BankHelpersFollowTheBitmap)
{
    const uint16_t eb = 3;
    uint32_t chips[KELVANE_MAX_CHIPS / 32] = {};
    const uint32_t parity = entry(eb).parity_pad[2];
    // The modulo keeps the neighbour inside the bank: for parity pad 7 it is pad 0 and not a chip
    // of bank 3. This one chip is enough to put bank 2 under test, but not its parity.
    kelvane_chip_set(chips, 2 * kPads + (parity + 1) % kPads);
    EXPECT_EQ(kelvane_bank_under_test(ch, eb, 2, chips), 1);
    EXPECT_EQ(kelvane_bank_under_test(ch, eb, 1, chips), 0);
    EXPECT_EQ(kelvane_bank_parity_under_test(ch, eb, 2, chips), 0);
    kelvane_chip_set(chips, 2 * kPads + parity);
    EXPECT_EQ(kelvane_bank_parity_under_test(ch, eb, 2, chips), 1);
}

TEST_F(ChipErrorTest, FirstPagesMarkEveryChipOfABankWhoseReadFails)
{
    const uint16_t eb = 11;
    nand_->damage_pad(0, 2, 0, data_pad(eb, 2, 1), eb, 0, 0xFF);
    // The fill differs from 0xFF, so the erased bytes found at the end must have been written by
    // the reads.
    std::memset(buffer_, 0x5A, kBufferBytes);
    uint32_t chips[KELVANE_MAX_CHIPS / 32] = {};
    EXPECT_EQ(kelvane_read_eb_first_pages(ch, eb, buffer_, chips), -1024);
    // Here the call fills in chips, unlike in the surface tests. All eight chips of bank 2,
    // numbers 16 to 23, are marked although one pad was damaged.
    for (uint32_t chip = 0; chip < 4 * kPads; chip++)
        EXPECT_EQ(kelvane_chip_test(chips, chip), chip / kPads == 2) << "chip " << chip;
    std::set<uint32_t> banks;
    for (auto &r : g_surface.reads) {
        EXPECT_EQ(r.row, 0u);
        EXPECT_EQ(r.offset, 0u);
        banks.insert(r.bank);
    }
    // Bank 3 is among them, so the failure on bank 2 is kept as the result without ending the
    // walk.
    EXPECT_EQ(banks, (std::set<uint32_t>{0, 1, 2, 3}));
    const uint32_t page = g_surface.reads[0].size;
    EXPECT_EQ(page, kelvane_bank_page_bytes(ch, eb, 0));
    for (uint32_t i = 0; i < 2 * page; i++)
        ASSERT_EQ(buffer_[i], 0xFF) << "banks 0 and 1 read erased, in order; byte " << i;
}

// --- Media scan ---------------------------------------------------------------------

struct ScanCase {
    const char *name;
    std::vector<uint32_t> counts; // corrected bits on the chip, one scan read each
    uint32_t age;                 // seconds since the block was erased
    int check_only;
    int verdict;
    bool marked;                  // the chip is marked in the block's table
    bool refresh;
    bool invalid_logged;
};

// The first two cases have the same sum of 8 and so the same rate; only the spread tells them
// apart. In the last case 120 reads of 39 bits sum to 4680, and 4680000000 cut to 32 bits is
// 385032704. Over some 131500 bits that is about 2930 per million, under the upper limit of 3000,
// so the chip would be missed.
const ScanCase kScanCases[] = {
    {"SpreadCountsAreSuspect", {0, 0, 0, 8}, 10, 0, 1, true, true, false},
    {"EvenCountsAreNot", {2, 2, 2, 2}, 10, 0, 0, false, false, false},
    {"SuspectCheckOnlyAnswersWithoutMarking", {0, 0, 0, 8}, 10, 1, 1, false, false, false},
    {"CheckOnlyAtTheAgeLimitAnswersNothing", {0, 0, 0, 8}, 86400, 1, 0, false, false, false},
    {"SuspectOldBlockIsRefreshedNotMarked", {0, 0, 0, 8}, 86400, 0, 1, false, true, false},
    {"CountAboveCorrectableIsIgnored", {100}, 10, 0, 0, false, false, true},
    {"HighRateMarksTheWorstChip", {30, 30, 30, 30}, 10, 0, 1, true, false, false},
    {"HighRateOldBlockAboveUpperIsRefreshed", {30, 30, 30, 30}, 86400, 0, 1, false, true, false},
    // The sum times a million is beyond 32 bits here.
    {"RateIsComputedIn64Bits", std::vector<uint32_t>(120, 39), 10, 0, 1, true, false, false},
};

void PrintTo(const ScanCase &c, std::ostream *os) { *os << c.name; }

class ScanCases : public ChipErrorTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanCases, ChargeApplyAndVerdict)
{
    const ScanCase &c = GetParam();
    const uint16_t eb = 5;
    const uint32_t pad = data_pad(eb, 0, 3);
    const uint32_t chip = pad; // bank 0, plane 0
    auto stats = std::make_unique<kelvane_scan_stats>();
    std::memset(stats.get(), 0, sizeof(*stats));
    kelvane_read_result rr{};
    uint32_t expect_bits = 0;
    for (size_t i = 0; i < c.counts.size(); i++) {
        vortel_ioctx *io = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
        ASSERT_NE(io, nullptr);
        kelvane_request *r = io->request;
        rr.owner = stats.get(); // the scan statistics the record belongs to
        r->read_result = &rr;
        const uint32_t before = stats->chip[chip].bits_read;
        // Sets the request up as a check read of one chunk and charges the bits to the data pads
        // before anything is read. The request is never submitted: the test writes the counts into
        // the record itself, after this call has cleared it.
        kelvane_scan_read_charge(ch, r, kelvane_page_addr_pack({eb, 0, 0}), 4 * kChunk, 0);
        EXPECT_EQ(r->read_result, &rr);
        EXPECT_EQ(rr.owner, stats.get()) << "the set-up clears the record but keeps its statistics";
        EXPECT_EQ(r->op, KELVANE_OP_CHECK_READ);
        EXPECT_EQ(r->size, kChunk);
        EXPECT_TRUE(r->flags & KELVANE_RF_READ_RESULT);
        EXPECT_TRUE(r->flags & KELVANE_RF_NO_RETRY);
        // 960 / 7 rounds down to 137, so a data pad is charged at least 1096 bits per read; the
        // byte left over goes to one of them.
        EXPECT_GE(stats->chip[chip].bits_read - before, 8 * (kRawChunk / 7));
        expect_bits = stats->chip[chip].bits_read;
        rr.total[chip] = c.counts[i];
        rr.max_first = c.counts[i];
        r->status = 0;
        // Counts above 39, the strength of the code, are dropped: 100 gives 0. The request is
        // freed only afterwards, since the call finds the record through it.
        EXPECT_EQ(kelvane_chip_error_counts_apply(r), c.counts[i] > 39 ? 0u : c.counts[i]);
        vortel_request_free(r);
    }
    // Seven data pads share each chunk's 960 raw bytes; the parity pad reads nothing.
    uint32_t charged = 0;
    for (uint32_t p = 0; p < kPads; p++)
        charged += stats->chip[p].bits_read;
    EXPECT_EQ(charged, (uint32_t)c.counts.size() * kRawChunk * 8);
    EXPECT_EQ(stats->chip[entry(eb).parity_pad[0]].bits_read, 0u);
    EXPECT_EQ(stats->reads, c.counts.size());
    EXPECT_EQ(logged("vxc5: Ignoring invalid error count: chip " + std::to_string(chip) + " count 100"),
              c.invalid_logged);
    if (c.invalid_logged) {
        EXPECT_EQ(stats->chip[chip].count, 0u);
        EXPECT_EQ(stats->chip[chip].sum, 0u);
    }

    kelvane_eb_info &ei = ch->eb_info[eb];
    // A second passing before the verdict only makes the block older, so an age of 86400 still
    // counts as at the limit.
    ei.write_time = (uint32_t)(kvlx_get_seconds() - c.age);
    ei.scan_word = 0x55;
    EXPECT_EQ(kelvane_eb_scan_verdict(ch, eb, stats.get(), 86400, c.check_only), c.verdict);
    EXPECT_EQ(ei.chip_status[chip] == 160, c.marked);
    EXPECT_EQ(kelvane_chip_test(ei.chip_marked, chip), c.marked);
    EXPECT_EQ(ch->chip_marks[0][pad], c.marked ? 1 : 0);
    EXPECT_EQ((ei.flags & KELVANE_EB_REFRESH) != 0, c.refresh);
    if (c.marked) {
        EXPECT_EQ(stats->chip[chip].bits_read, 0u) << "a marked chip leaves the averages";
    }
    (void)expect_bits;
}

INSTANTIATE_TEST_SUITE_P(Scan, ScanCases, ::testing::ValuesIn(kScanCases),
                         [](const ::testing::TestParamInfo<ScanCase> &i) { return std::string(i.param.name); });

TEST_F(ChipErrorTest, UncorrectableReadAnswersAtOnceAndNoBitsNoVerdict)
{
    auto stats = std::make_unique<kelvane_scan_stats>();
    std::memset(stats.get(), 0, sizeof(*stats));
    EXPECT_EQ(kelvane_eb_scan_verdict(ch, 2, stats.get(), 86400, 0), 0) << "no bits read";
    // The statistics still hold no bits here, so the verdict has to look at the uncorrectable
    // count before it answers 0 for want of bits.
    stats->uncorrectable = 1;
    EXPECT_EQ(kelvane_eb_scan_verdict(ch, 2, stats.get(), 86400, 0), 1);
}

TEST_F(ChipErrorTest, AMarkedChipIsMarkedOnceAndCountedEachTime)
{
    const uint16_t eb = 6;
    auto stats = std::make_unique<kelvane_scan_stats>();
    kelvane_eb_info &ei = ch->eb_info[eb];
    ei.write_time = (uint32_t)kvlx_get_seconds();
    ei.chip_status[3] = 200; // marked harder already: left alone
    for (int i = 0; i < 2; i++) {
        // Clearing the statistics in each round is why marks is 1 both times, while chip_marks
        // belongs to the channel and reaches 2.
        std::memset(stats.get(), 0, sizeof(*stats));
        stats->bits_read = 1;
        stats->chip[3] = kelvane_scan_chip{100, 8, 64, 4, 0, 0};
        EXPECT_EQ(kelvane_eb_scan_verdict(ch, eb, stats.get(), 86400, 0), 1);
        EXPECT_EQ(stats->chip[3].marks, 1u);
    }
    EXPECT_EQ(ei.chip_status[3], 200);
    EXPECT_FALSE(kelvane_chip_test(ei.chip_marked, 3));
    EXPECT_EQ(ch->chip_marks[0][3], 2);
}

} // namespace
