// Register and state dumps of a channel.
#include "engine/kelvane_dump.h"

#include "engine/kelvane_media_ops.h"
#include "engine/kelvane_regs.h"
#include "engine/kelvane_request.h"
#include "engine/vlx_backhalf.h"
#include "engine/vlx_dma.h"
#include "engine/vlx_hwio.h"
#include "engine/vlx_pkt_state.h"
#include "engine/vlx_type_stats.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_csr.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_pci.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"

namespace {

// --- The register table --------------------------------------------------------
enum : uint8_t { KD_ALL, KD_8BANKS, KD_NOT_TYPE2, KD_EQ };
// KD_CTL and KD_CTL_DIRECT name the same register window. The first goes through
// kelvane_dump_csr_read, which may use the indirect address and data pair, and the second reads
// the mapped address itself. The three DMA blocks are based on addresses held in the back half.
enum : uint8_t { KD_CTL, KD_CTL_DIRECT, KD_DMAC, KD_DMAW, KD_DMAR };
enum : uint8_t { KD_NORAW, KD_RAW8, KD_RAWX };
// The table is flat, so grouping comes from order alone: E_FIELD, E_FIELDX, E_CONT and E_ALSO
// entries belong to the nearest register entry above them. Moving a register entry without its
// followers makes them decode another register's value.
enum : uint8_t { E_GROUP, E_SPECIAL, E_LINE, E_ALSO, E_WIDE, E_BANK, E_QUAD, E_CONT, E_FIELD, E_FIELDX };

struct dump_ctx;
typedef void (*special_fn)(dump_ctx *);

// One row of the dump table, whose members are read according to `kind`. E_BANK uses all eight
// `reg` slots, one per bank; E_QUAD uses two, each packing four banks; E_LINE, E_ALSO and E_WIDE
// use the first. `text2` is printed after the bank number, and `lo` and `width` matter to field
// rows only. The macros below fill the members by position, so a change of order here must be
// repeated there.
struct dump_entry {
    uint8_t kind, cond, blk, raw;
    uint32_t reg[8];
    const char *text, *text2;
    uint8_t lo, width;
    special_fn fn;
};

// What one pass over the table needs. `bh` must not be null, since block_read and the counter
// groups follow it unchecked; kelvane_dump_registers builds the context only after reachable() has
// held.
struct dump_ctx {
    vortel_channel *ch;
    kelvane_backhalf *bh;
    const char *name;
    bool all_banks;
};

// The register list is included twice. In this first pass only KD_SPECIAL expands to something, a
// declaration of its kd_ function, so that the table can hold pointers to functions whose bodies
// come after it. A KD_SPECIAL added to the list therefore needs a matching kd_ function in this
// namespace.
#define KD_DECLARE_SPECIAL(fn) void kd_##fn(dump_ctx *);
#define KD_GROUP(n)
#define KD_SPECIAL(fn) KD_DECLARE_SPECIAL(fn)
#define KD_LINE(cond, blk, reg, text, raw)
#define KD_ALSO(blk, reg, text)
#define KD_WIDE(blk, reg, text)
#define KD_BANK(cond, blk, pre, post, r0, r1, r2, r3, r4, r5, r6, r7)
#define KD_QUAD(cond, blk, pre, post, lo, hi)
#define KD_CONT(text)
#define KD_F(name, lo, width)
#define KD_FX(name, lo, width)
#include "engine/kelvane_dump_regs.def"

// The second pass turns each list line into one initializer of k_dump_table. KD_ALSO and the field
// macros carry KD_ALL because they have no condition of their own: they are printed or skipped
// together with the register entry they follow.
#define KD_GROUP(n) {E_GROUP, KD_ALL, 0, 0, {n}, nullptr, nullptr, 0, 0, nullptr},
#define KD_SPECIAL(fn) {E_SPECIAL, KD_ALL, 0, 0, {}, nullptr, nullptr, 0, 0, kd_##fn},
#define KD_LINE(cond, blk, reg, text, raw) {E_LINE, cond, blk, raw, {reg}, text, nullptr, 0, 0, nullptr},
#define KD_ALSO(blk, reg, text) {E_ALSO, KD_ALL, blk, KD_RAWX, {reg}, text, nullptr, 0, 0, nullptr},
#define KD_WIDE(blk, reg, text) {E_WIDE, KD_ALL, blk, 0, {reg}, text, nullptr, 0, 0, nullptr},
#define KD_BANK(cond, blk, pre, post, r0, r1, r2, r3, r4, r5, r6, r7) \
    {E_BANK, cond, blk, KD_RAW8, {r0, r1, r2, r3, r4, r5, r6, r7}, pre, post, 0, 0, nullptr},
#define KD_QUAD(cond, blk, pre, post, lo, hi) {E_QUAD, cond, blk, KD_RAW8, {lo, hi}, pre, post, 0, 0, nullptr},
#define KD_CONT(text) {E_CONT, KD_ALL, 0, 0, {}, text, nullptr, 0, 0, nullptr},
#define KD_F(name, lo, width) {E_FIELD, KD_ALL, 0, 0, {}, name, nullptr, lo, width, nullptr},
#define KD_FX(name, lo, width) {E_FIELDX, KD_ALL, 0, 0, {}, name, nullptr, lo, width, nullptr},
const dump_entry k_dump_table[] = {
#include "engine/kelvane_dump_regs.def"
};
constexpr uint32_t k_dump_entries = sizeof(k_dump_table) / sizeof(k_dump_table[0]);

constexpr uint32_t k_line_bytes = 256;

// Reads one register of the block the entry names. Both control cases yield KELVANE_REG_LOST when
// the channel has no mapped window, so a dump then shows that value instead of faulting. KD_DMAR
// is handled by the default case.
uint32_t block_read(dump_ctx *c, uint8_t blk, uint32_t reg)
{
    kelvane_backhalf *bh = c->bh;
    switch (blk) {
    case KD_CTL:
        return kelvane_dump_csr_read(c->ch, reg);
    case KD_CTL_DIRECT:
        return c->ch->csr != nullptr ? kvlx_csr_read_direct(c->ch->csr + reg) : KELVANE_REG_LOST;
    case KD_DMAC:
        return kelvane_hw_read(bh, bh->intr_block, reg);
    case KD_DMAW:
        return kelvane_hw_read(bh, bh->dma_block, reg);
    default:
        return kelvane_hw_read(bh, bh->dma2_block, reg);
    }
}

// Answers whether the entry's condition is met on this channel. For an E_LINE a false answer drops
// the line; for E_BANK and E_QUAD it mainly picks the bank count, 8 when true and 4 when false, so
// KD_ALL on a bank entry means eight banks.
bool cond_holds(dump_ctx *c, uint8_t cond)
{
    switch (cond) {
    case KD_8BANKS:
        return c->all_banks;
    case KD_NOT_TYPE2:
        return !c->ch->fw_type2;
    case KD_EQ:
        return c->ch->eq_enabled != 0;
    default:
        return true;
    }
}

// One log line under construction. `len` excludes the terminator and stays at or below 255, so
// `text` is a valid string between calls. It must go through lb_start before the first lb_add.
struct line_buf {
    char text[k_line_bytes];
    size_t len;
};

void lb_start(line_buf *lb) { lb->len = 0, lb->text[0] = 0; }

// Appends formatted text and cuts it at the end of the buffer. kvlx_vsnprintf reports the length
// it wanted, not the length it wrote, hence the clamp: with len 250 and a 20 character text, 5
// characters fit and len becomes 255. Later calls then return at once, so an overlong line loses
// its tail and nothing is written past the buffer.
__attribute__((format(printf, 2, 3))) void lb_add(line_buf *lb, const char *fmt, ...)
{
    if (lb->len + 1 >= sizeof(lb->text))
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = kvlx_vsnprintf(lb->text + lb->len, sizeof(lb->text) - lb->len, fmt, ap);
    va_end(ap);
    if (n > 0)
        lb->len += (size_t)n < sizeof(lb->text) - lb->len ? (size_t)n : sizeof(lb->text) - 1 - lb->len;
}

// Emits the line and empties the buffer, which lets one line_buf serve a whole table run.
void lb_print(dump_ctx *c, line_buf *lb)
{
    kvlx_print("<6>vlxinf %s: %s\n", c->name, lb->text);
    lb_start(lb);
}

// Extracts `width` bits starting at bit `lo`: value 0x00A50000 with lo 16 and width 8 gives 0xA5.
// Width 32 is handled apart because shifting a 32-bit one by 32 is undefined; `lo` must be below
// 32 for the same reason.
uint32_t field_of(uint32_t value, uint8_t lo, uint8_t width)
{
    const uint32_t v = value >> lo;
    return width >= 32 ? v : v & ((1u << width) - 1);
}

// Prints the fields and continuation lines that follow a register entry at
// index `first` of the table, for the value `value` with its fields shifted
// down by `shift`; answers the index of the next register entry.
uint32_t print_fields(dump_ctx *c, uint32_t first, uint32_t value, uint32_t shift, line_buf *lb)
{
    uint32_t i = first;
    for (; i < k_dump_entries; i++) {
        const dump_entry &e = k_dump_table[i];
        if (e.kind == E_FIELD)
            lb_add(lb, " %s=%u", e.text, field_of(value, (uint8_t)(e.lo + shift), e.width));
        else if (e.kind == E_FIELDX)
            lb_add(lb, " %s=0x%x", e.text, field_of(value, (uint8_t)(e.lo + shift), e.width));
        else if (e.kind == E_CONT) {
            // A continuation ends the current log line and opens a new one with its own text. The
            // fields after it still decode the same value, so a wide register can be spread over
            // several lines.
            lb_print(c, lb);
            lb_add(lb, "%s", e.text);
        } else
            break;
    }
    // This runs even when no field followed, so it is also what prints the line of a plain
    // register entry. On return the buffer is empty, which run_table relies on before it starts
    // the next entry.
    lb_print(c, lb);
    return i;
}

void add_raw(line_buf *lb, uint8_t raw, uint32_t value)
{
    if (raw == KD_RAW8)
        lb_add(lb, " 0x%08x", value);
    else if (raw == KD_RAWX)
        lb_add(lb, " 0x%x", value);
}

// Index of the first entry after the register entry at `i` and its fields.
uint32_t skip_fields(uint32_t i)
{
    // The entry at `i` is passed over unconditionally. E_ALSO counts as a follower here, unlike in
    // print_fields, because a line whose condition fails must take its extra registers with it;
    // otherwise they would be met as entries of their own.
    i++;
    while (i < k_dump_entries &&
           (k_dump_table[i].kind == E_FIELD || k_dump_table[i].kind == E_FIELDX || k_dump_table[i].kind == E_CONT ||
            k_dump_table[i].kind == E_ALSO))
        i++;
    return i;
}

// Walks the table once from top to bottom. Each case has to move `i` past what it handled, as the
// loop has no step of its own and would otherwise repeat the same entry without end.
void run_table(dump_ctx *c)
{
    line_buf lb;
    lb_start(&lb);
    uint32_t i = 0;
    while (i < k_dump_entries) {
        const dump_entry &e = k_dump_table[i];
        switch (e.kind) {
        case E_SPECIAL:
            // Special groups print straight to the log, not through `lb`. The order of output
            // holds because the register cases leave the buffer empty when they finish.
            e.fn(c);
            i++;
            break;
        case E_LINE: {
            // The condition is tested before the read, so a register that does not apply to this
            // channel is not touched at all.
            if (!cond_holds(c, e.cond)) {
                i = skip_fields(i);
                break;
            }
            uint32_t v = block_read(c, e.blk, e.reg[0]);
            lb_add(&lb, "%s", e.text);
            add_raw(&lb, e.raw, v);
            i++;
            // Extra registers join the same line, and `v` is overwritten on each turn. Any fields
            // that follow are therefore taken from the last register of the group, not from the
            // one that opened the line.
            while (i < k_dump_entries && k_dump_table[i].kind == E_ALSO) {
                const dump_entry &a = k_dump_table[i];
                v = block_read(c, a.blk, a.reg[0]);
                lb_add(&lb, " %s", a.text);
                add_raw(&lb, a.raw, v);
                i++;
            }
            i = print_fields(c, i, v, 0, &lb);
            break;
        }
        case E_WIDE: {
            // The low word is at the given offset and the high word 4 bytes above. Both are held
            // in 64 bits so that the shift by 32 is defined: lo 5 and hi 1 print as 4294967301.
            const uint64_t lo = block_read(c, e.blk, e.reg[0]);
            const uint64_t hi = block_read(c, e.blk, e.reg[0] + 4);
            lb_add(&lb, "%s %llu", e.text, (unsigned long long)(lo | hi << 32));
            i = print_fields(c, i + 1, 0, 0, &lb);
            break;
        }
        case E_BANK:
        case E_QUAD: {
            const uint32_t banks = cond_holds(c, e.cond) ? 8 : 4;
            // The index of the next entry is worked out beforehand because print_fields runs once
            // per bank over the same field rows, and its own answer is dropped each time.
            uint32_t next = skip_fields(i);
            if (e.kind == E_QUAD && e.cond == KD_EQ && !c->ch->eq_enabled) {
                i = next;
                break;
            }
            // For a quad entry KD_EQ says whether the registers apply at all, and that was settled
            // just above. It says nothing about the number of banks, which is why the count is
            // taken from `all_banks` here.
            const uint32_t quad_banks = e.kind == E_QUAD && e.cond == KD_EQ ? (c->all_banks ? 8 : 4) : banks;
            uint32_t quad[2] = {};
            // Each packed register is read once, ahead of the loop, so the four banks sharing it
            // are printed from one value. Four banks need (4 + 3) / 4 = 1 read and eight need 2.
            if (e.kind == E_QUAD)
                for (uint32_t q = 0; q < (quad_banks + 3) / 4; q++)
                    quad[q] = block_read(c, e.blk, e.reg[q]);
            for (uint32_t b = 0; b < quad_banks; b++) {
                const uint32_t v = e.kind == E_BANK ? block_read(c, e.blk, e.reg[b]) : quad[b / 4];
                lb_add(&lb, "%s%u%s", e.text, b, e.text2);
                add_raw(&lb, e.raw, v);
                // For a quad the field positions in the table describe bank 0 of the word, and the
                // shift moves them up a byte per bank. Bank 5 uses quad[1] with shift 8, so a
                // field at lo 0 is taken from bit 8. The raw value printed before it is still the
                // whole word.
                print_fields(c, i + 1, v, e.kind == E_QUAD ? 8 * (b % 4) : 0, &lb);
            }
            i = next;
            break;
        }
        // Group markers end up here and print nothing.
        default:
            i++;
            break;
        }
    }
}

// --- Groups printed by code ---------------------------------------------------
void kd_firmware_version(dump_ctx *c) { kelvane_print_firmware_version(c->ch); }

void kd_power_detect(dump_ctx *c)
{
    const uint32_t pc = kelvane_dump_csr_read(c->ch, KELVANE_REG_POWERCUT_ENABLE);
    const uint32_t bo = kelvane_dump_csr_read(c->ch, KELVANE_REG_BROWNOUT_ENABLE);
    kvlx_print("<6>vlxinf %s: Powercut %s\n", c->name, (pc & 1) ? "enabled" : "disabled");
    kvlx_print("<6>vlxinf %s: Brownout %s\n", c->name, (bo & 1) ? "enabled" : "disabled");
}

void kd_nand_timing(dump_ctx *c)
{
    const kelvane_media_ops *m = kelvane_media();
    if (m->nand_timing_dump != nullptr)
        m->nand_timing_dump(c->ch, c->ch->geometry.data_pads);
}

void kd_packet_counters(dump_ctx *c)
{
    // The dump holds none of the locks: the interrupt path and the issue
    // path move the counts meanwhile, and each is read whole, once.
    const uint32_t done = KVLX_LOAD_RELAXED(&c->bh->hw_done[KELVANE_STREAM_PKT_CMD]);
    const uint32_t issued = KVLX_LOAD_RELAXED(&c->bh->hw_issued[KELVANE_STREAM_PKT_CMD]);
    kvlx_print("<6>vlxinf %s: %s:       complete SW:%08d submitted: SW:%08d%s\n", c->name, "P", (int)done,
               (int)issued, ((done ^ issued) & 0x7FFFFF) != 0 ? " ***PENDING***" : "");
}

void kd_bank_counters(dump_ctx *c)
{
    kelvane_backhalf *bh = c->bh;
    // The count is capped because `b` indexes the per-bank streams of hw_done and hw_issued, and
    // also the per-bank registers. The counts are compared and printed modulo 2^24. The pending
    // mark comes from the two software counts alone; the hardware values are there for the reader
    // to compare.
    const uint32_t banks = c->ch->geometry.banks < KELVANE_MAX_BANKS ? c->ch->geometry.banks : KELVANE_MAX_BANKS;
    for (uint32_t b = 0; b < banks; b++) {
        // Complete HW directly, without the indirect window.
        const uint32_t hw_done = block_read(c, KD_CTL_DIRECT, KELVANE_REG_BANK_COMPLETE + 4 * b) & 0xFFFFFF;
        const uint32_t hw_sub = kelvane_dump_csr_read(c->ch, 0x200 + 4 * b) & 0xFFFFFF;
        const uint32_t sw_done = KVLX_LOAD_RELAXED(&bh->hw_done[KELVANE_STREAM_BANK0 + b]) & 0xFFFFFF;
        const uint32_t sw_sub = KVLX_LOAD_RELAXED(&bh->hw_issued[KELVANE_STREAM_BANK0 + b]) & 0xFFFFFF;
        kvlx_print("<6>vlxinf %s: bank%d:       complete HW:%08d SW:%08d submitted: HW:%08d SW:%08d%s\n", c->name,
                   (int)b, (int)hw_done, (int)sw_done, (int)hw_sub, (int)sw_sub,
                   sw_done != sw_sub ? " ***PENDING***" : "");
    }
}

void kd_cmd_ring(dump_ctx *c)
{
    kelvane_backhalf *bh = c->bh;
    // The issue path moves both indexes meanwhile (the error dump holds
    // none of its locks): each is read whole, once.
    const uint32_t slot = KVLX_LOAD_RELAXED(&bh->cmd_producer) % KELVANE_CMD_RING_WORDS;
    const uint32_t doorbell = KVLX_LOAD_RELAXED(&bh->cmd_doorbell);
    kvlx_print("<6>vlxinf %s: CMD host at 0x%lx length 0x%x currently at slot %d-%d addr 0x%lx\n", c->name,
               (unsigned long)bh->cmd_ring_bus, KELVANE_RING_BYTES, (int)doorbell, (int)slot,
               (unsigned long)(bh->cmd_ring_bus + 8ull * slot));
}

void kd_event_ring(dump_ctx *c)
{
    kelvane_backhalf *bh = c->bh;
    const uint32_t slot = bh->evt_consumer % KELVANE_EVT_RING_WORDS;
    kvlx_print("<6>vlxinf %s: CMPL host at 0x%lx length 0x%x currently at slot %ld addr 0x%lx\n", c->name,
               (unsigned long)bh->evt_ring_bus, KELVANE_RING_BYTES, (long)slot,
               (unsigned long)(bh->evt_ring_bus + 4ull * slot));
}

void kd_rber_reports(dump_ctx *c)
{
    kvlx_print("<6>vlxinf %s: completed RBER reports %u.\n", c->name, KVLX_LOAD_RELAXED(&c->bh->hw_done[KELVANE_STREAM_READ_REPORT]));
}

// The gate for touching hardware: a bound back half, mapped registers and a non-zero enum_check.
// Callers test it before they read, since the DMA block reads go through the back half.
bool reachable(kelvane_backhalf *bh) { return bh != nullptr && bh->regs != nullptr && bh->enum_check != 0; }

} // namespace

// Reads a control register by the route this channel needs, and yields KELVANE_REG_LOST if no
// window is mapped. It needs nothing but the channel, so the version printout can use it as well
// as the table.
uint32_t kelvane_dump_csr_read(vortel_channel *ch, uint32_t reg)
{
    // The channel's own window, so that the dump also reads before the
    // back half is bound (the firmware checks of bring-up).
    volatile uint8_t *ctl = ch->csr;
    if (ctl == nullptr)
        return KELVANE_REG_LOST;
    if (!ch->csr_indirect)
        return kvlx_csr_read_direct(ctl + reg);
    // The address and data registers form one transaction, so the lock covers both: a second
    // reader in between would change the address and this one would get the wrong register. The
    // lock is shared by all channels and is held with interrupts off for at least 50 microseconds
    // per read, so a long dump on an indirect channel is slow.
    vortel_spin_lock_irqsave_nested(&indirect_read_spinlock, 1);
    kvlx_csr_write_nobarrier(reg, ctl + KELVANE_REG_INDIRECT_ADDR);
    // The address write carries no barrier of its own. The barrier orders it before what follows,
    // and the delay gives the device time to fetch the value before the data register is read.
    kvlx_mb();
    kvlx_udelay(50);
    const uint32_t value = kvlx_csr_read_direct(ctl + KELVANE_REG_INDIRECT_DATA);
    vortel_spin_unlock_irqrestore(&indirect_read_spinlock);
    return value;
}

void kelvane_print_firmware_version(vortel_channel *ch)
{
    const char *name = vortel_channel_bus_name(ch);
    const uint32_t version = kelvane_dump_csr_read(ch, KELVANE_REG_FW_VERSION);
    const uint32_t vcs = kelvane_dump_csr_read(ch, KELVANE_REG_VCS_VERSION);
    uint32_t revision = kelvane_dump_csr_read(ch, KELVANE_REG_REVISION);
    // Two special revision values fall back on the VCS word, the first with 100000 added. The top
    // two bits of that word travel along, so the flag tests below work on either source: a VCS
    // word of 0x80000010 gives 0x800186B0, printed as 100016 and then reported as out of sync.
    if (revision == KELVANE_REVISION_BASE)
        revision = vcs + 100000;
    else if (revision == KELVANE_REG_UNREACHABLE)
        revision = vcs;
    // The version packs three 10-bit numbers: 0x00701406 prints as 7.5.6. The revision is masked
    // to 30 bits because its two top bits are flags.
    kvlx_print("<6>vlxinf %s: Firmware version %d.%d.%d %u (0x%x 0x%x)\n", name, (int)((version >> 20) & 0x3FF),
               (int)((version >> 10) & 0x3FF), (int)(version & 0x3FF), revision & 0x3FFFFFFF, version, revision);
    kvlx_print("<6>vlxinf %s: Platform version %d %s\n", name,
               (int)kelvane_dump_csr_read(ch, KELVANE_REG_PLATFORM_VERSION), "");
    if (revision & 0xC0000000u) {
        kvlx_print("<6>vlxinf %s: Firmware POISONED\n", name);
        if (revision & 0x80000000u)
            kvlx_print("<6>vlxinf %s:     * Repository out of sync\n", name);
        if (revision & 0x40000000u)
            kvlx_print("<6>vlxinf %s:     * Uncommitted source changes\n", name);
    }
    kvlx_print("<6>vlxinf %s: Firmware VCS version %d [0x%x]\n", name, (int)(vcs & 0x3FFFFFFF), vcs);
    uint32_t uid[5];
    // The words are fetched in reverse, uid[0] from offset 16 and uid[4] from offset 0, so that
    // the printed string starts with the word at the highest address.
    for (uint32_t i = 0; i < 5; i++)
        uid[i] = kelvane_dump_csr_read(ch, KELVANE_REG_VCS_UID + 4 * (4 - i));
    kvlx_print("<6>vlxinf %s: Firmware VCS uid 0x%08x%08x%08x%08x%08x\n", name, uid[0], uid[1], uid[2], uid[3],
               uid[4]);
}

// Prints the newest `count` command ring entries, newest first: row -1 is the entry just before
// the producer. The count is capped at the ring size so that no entry appears twice. Before the
// ring exists only the heading is printed.
void kelvane_print_hcq_tail(vortel_channel *ch, uint32_t count)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    const char *name = vortel_channel_bus_name(ch);
    kvlx_print("<6>vlxinf %s: %s:\n", name, "HCQ");
    if (bh == nullptr || bh->cmd_ring == nullptr)
        return;
    if (count > KELVANE_CMD_RING_WORDS)
        count = KELVANE_CMD_RING_WORDS;
    const uint32_t producer = KVLX_LOAD_RELAXED(&bh->cmd_producer);
    for (uint32_t i = 0; i < count; i++) {
        // The subtraction is unsigned and may wrap below zero. With a ring size that is a power of
        // two the remainder still lands on the right slot, so producer 0 leads to the last slot
        // for i = 0.
        const uint64_t e = bh->cmd_ring[(producer - 1 - i) % KELVANE_CMD_RING_WORDS];
        const uint32_t w0 = (uint32_t)e, w1 = (uint32_t)(e >> 32);
        kvlx_print("<6>vlxinf %s: %4d: %08x <- %08x (%10d)\n", name, -1 - (int)i, w1, w0, (int)w0);
    }
}

// Prints what the driver itself knows, without reading a register, so it also works when the
// device is gone. With no back half it stops after the status and error lines. A non-zero `lock`
// adds the append point and flush section, which takes flush_lock, so the caller must not hold
// that lock then.
void kelvane_dump_software_state(vortel_channel *ch, int lock)
{
    const char *name = vortel_channel_bus_name(ch);
    // The flags are loaded once so that the hex value and the words after it agree. One test is
    // inverted: smp_worker_exited is printed when its bit is clear.
    const uint32_t st = KVLX_LOAD(&ch->flags);
    kvlx_print("<6>vlxinf %s: == software status 0x%x %s%s%s%s%s==\n", name, st,
               (st & 0x20000) ? " worker1_exited" : "", (st & 0x4000000) ? "" : " smp_worker_exited",
               (st & 0x40000) ? " needs_issue" : "", (st & 0x80000) ? " needs_sync" : "",
               (st & 0x200000) ? " needs_completion" : "");
    kelvane_backhalf *bh = kelvane_bh(ch);
    kvlx_print("<6>vlxinf %s: total %s errors: %lu\n", name, "jf", (unsigned long)ch->jf_errors);
    if (bh == nullptr)
        return;
    static const char *const k_rows[] = {"command_tags:           ", "command_completion_tag: ",
                                         "nand_last_command_b:    ", "nand_last_plane_b:      ",
                                         "nand_last_addr_b:       "};
    for (uint32_t row = 0; row < 5; row++) {
        line_buf lb;
        lb_start(&lb);
        lb_add(&lb, "%s", k_rows[row]);
        for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++) {
            switch (row) {
            case 0:
                lb_add(&lb, "%u ", KVLX_LOAD_RELAXED(&bh->hw_issued[KELVANE_STREAM_BANK0 + b]) & 0xFFFFFF);
                break;
            case 1:
                lb_add(&lb, "%u ", KVLX_LOAD_RELAXED(&bh->hw_done[KELVANE_STREAM_BANK0 + b]) & 0xFFFFFF);
                break;
            case 2:
                lb_add(&lb, "%u ", (unsigned)KVLX_LOAD_RELAXED(&bh->bank_status[b]));
                break;
            case 3:
                lb_add(&lb, "%d ", (int)KVLX_LOAD_RELAXED(&bh->bank_last_plane[b]));
                break;
            default: {
                // Two 16-bit numbers share this word, and a single load keeps them from the same
                // read: 0x00030012 prints as 18:3.
                const uint32_t last = KVLX_LOAD_RELAXED(&bh->bank_last_read[b]);
                lb_add(&lb, "%u:%u ", last & 0xFFFF, last >> 16);
                break;
            }
            }
        }
        kvlx_print("<6>vlxinf %s: %s\n", name, lb.text);
    }
    if (lock) {
        // The completion path moves the append point under the append lock,
        // which a channel failing before its set-up does not have yet: each
        // word is read whole, once.
        const uint16_t ap_eb = KVLX_LOAD_RELAXED(&ch->ap_eb);
        const uint32_t ap_offset = KVLX_LOAD_RELAXED(&ch->ap_offset);
        vortel_spin_lock_irqsave(&bh->flush_lock);
        // The append point was last synced when the newest flush was asked for.
        const uint64_t now = vortel_getmicrotime();
        // flush_requested is the index after the newest requested record, so the newest is one
        // slot back. Adding the ring size first keeps the sum from going below zero: index 0 leads
        // to the last slot. A record with time 0 gives an age of 0.
        const kelvane_flush_record &last = bh->flush[(bh->flush_requested + KELVANE_FLUSH_RECORDS - 1) % KELVANE_FLUSH_RECORDS];
        const uint64_t synced = last.time != 0 && now > last.time ? now - last.time : 0;
        kvlx_print("<6>vlxinf %s: append_point:  %d:%d (sync_needed=%d time=%ld (1sec=%lu))\n", name, (int)ap_eb,
                   (int)ap_offset, kelvane_bh_test(bh, VORTEL_CF_CLOSE_FLUSH) ? 1 : 0, (long)synced,
                   (unsigned long)vortel_usectohz(1000000));
        kvlx_print("<6>vlxinf %s: flush_sequence=%u flush_reserved=%u(%u) flush_needed=%u(%u) flush_requested=%u(%u) "
                   "flush_completed=%u(%u) max=%u\n",
                   name, bh->flush_sequence, bh->flush_reserved, bh->flush[bh->flush_reserved].sequence,
                   bh->flush_needed, bh->flush[bh->flush_needed].sequence, bh->flush_requested,
                   bh->flush[bh->flush_requested].sequence, bh->flush_completed,
                   bh->flush[bh->flush_completed].sequence, KELVANE_FLUSH_RECORDS);
        struct range {
            const char *fmt;
            uint32_t from, to;
        };
        // The four indexes follow each other around the ring in the order completed, requested,
        // needed, reserved, and each range runs from one up to, but not including, the next. The
        // null format marks the range whose heading takes no channel name and so needs a call of
        // its own.
        const range ranges[] = {{"<6>vlxinf %s: flushes reserved %d:\n", bh->flush_needed, bh->flush_reserved},
                                {"<6>vlxinf %s: flushes pending request %d:\n", bh->flush_requested, bh->flush_needed},
                                {nullptr, bh->flush_completed, bh->flush_requested}};
        for (const range &r : ranges) {
            // The distance is taken modulo the ring, so a range may cross its end. In a ring of
            // 16, from 14 to 1 would give 3 records, at slots 14, 15 and 0. Equal indexes mean an
            // empty range.
            const uint32_t n = (r.to - r.from) % KELVANE_FLUSH_RECORDS;
            if (r.fmt != nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
                kvlx_print(r.fmt, name, (int)n);
#pragma GCC diagnostic pop
            } else {
                kvlx_print("<6>vlxinf flushes pending completion %d:\n", (int)n);
            }
            for (uint32_t k = 0; k < n; k++) {
                const kelvane_flush_record &f = bh->flush[(r.from + k) % KELVANE_FLUSH_RECORDS];
                kvlx_print("<6>vlxinf %s:    %d:%d(%d) failed=%d completed=%d bank=%d tag=%u seq=%u index=%u\n",
                           name, (int)f.eb, (int)f.page, (int)f.bank_page, (int)f.failed, (int)f.completed,
                           (int)f.bank, f.tag, f.sequence, (r.from + k) % KELVANE_FLUSH_RECORDS);
            }
        }
        vortel_spin_unlock_irqrestore(&bh->flush_lock);
    }
    for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++)
        kvlx_print("<6>vlxinf %s: %d %s\n", "Max resources", (int)ch->res.limit[k], kelvane_resource_name(k));
    for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++)
        kvlx_print("<6>vlxinf %s: %d %s\n", "Resources", (int)ch->res.available[k], kelvane_resource_name(k));
    uint64_t st6[KELVANE_REQ_TYPE_COUNT][KELVANE_STAT_WORDS];
    kelvane_type_stats_read(ch, st6);
    for (int32_t t = 0; t < KELVANE_REQ_TYPE_COUNT; t++)
        kvlx_print("<6>vlxinf %s: %s requests total inserted: %lu total completed: %lu bytes: %lu foreground: %lu "
                   "groomer: %lu\n",
                   name, vortel_request_type_name(t), (unsigned long)st6[t][KELVANE_STAT_SUBMITTED],
                   (unsigned long)st6[t][KELVANE_STAT_COMPLETED], (unsigned long)st6[t][KELVANE_STAT_BYTES],
                   (unsigned long)st6[t][KELVANE_STAT_FG_BYTES], (unsigned long)st6[t][KELVANE_STAT_BG_BYTES]);
    kelvane_print_hcq_tail(ch, 8);
}

void kelvane_pci_status_counters_read(vortel_channel *ch, uint32_t out[KELVANE_PCI_STATUS_COUNTERS])
{
    for (uint32_t i = 0; i < KELVANE_PCI_STATUS_COUNTERS; i++) {
        // Word 6 of the register block is stepped over: out[5] comes from word 5 and out[6] from
        // word 7. From there on the index into `out` is one less than the register word.
        const uint32_t reg = i < 6 ? KELVANE_REG_PCI_STATUS_COUNTERS + 4 * i : KELVANE_REG_PCI_STATUS_COUNTERS + 4 * (i + 1);
        out[i] = kelvane_dump_csr_read(ch, reg);
    }
}

// Prints a table with one row per counter and five value columns: the base record, the three
// periodic records and the present value. Without a back half the record columns show zeros, or
// None in the time row.
void kelvane_dump_pci_status_counters(vortel_channel *ch)
{
    static const char *const k_type2[] = {"Bad TLP",         "Bad DLLP",       "Replay timeout", "Replay rollover",
                                          "Reserved",        "Rx TLP missing", "Protocol error"};
    static const char *const k_other[] = {"Malformed TLP",   "BAR miss",     "Unsupported message", "Internal overflow",
                                          "NAKed TLP",       "Replayed TLP", "Reserved"};
    static const char *const k_common[] = {"Clock lock loss", "PLL lock loss", "PHY not ready",
                                           "Rx disparity",    "Rx 8b10b",      "Rx sym unlock"};
    kelvane_backhalf *bh = kelvane_bh(ch);
    kvlx_print("<6>vlxinf PCI Status Counters\n");
    // The base record is the pipeline start's, the three others the worker's
    // periodic ones (a record never taken has time 0), printed oldest first.
    const kelvane_status_snapshot *base = bh != nullptr ? &bh->ecc.snap_start : nullptr;
    const kelvane_status_snapshot *ring[3] = {};
    // The walk starts one past snap_index and ends on it: with snap_index 1 the slots are visited
    // in the order 2, 0, 1.
    if (bh != nullptr)
        for (uint32_t k = 0; k < 3; k++)
            ring[k] = &bh->ecc.snap[(bh->ecc.snap_index + 1 + k) % 3];
    const uint64_t now = vortel_getmicrotime();
    // Gives 0 for a missing record, a record not taken, or a clock that has not moved past it, so
    // the unsigned difference cannot wrap.
    auto seconds_since = [now](const kelvane_status_snapshot *s) {
        return (unsigned long)(s != nullptr && s->time_us != 0 && now > s->time_us ? (now - s->time_us) / 1000000u : 0);
    };
    // The calls below add each result to `n` unchecked. That holds because a row is a 20 character
    // label, a colon and five numbers, well under 164 bytes even at full width. Longer labels or
    // more columns need a larger buffer, or `sizeof(buf) - n` could wrap.
    char buf[164];
    int n = kvlx_snprintf(buf, sizeof(buf), "time (sec)          :%8lu", seconds_since(base));
    for (const kelvane_status_snapshot *s : ring) {
        if (s != nullptr && s->time_us != 0)
            n += kvlx_snprintf(buf + n, sizeof(buf) - n, ",%8lu", seconds_since(s));
        else
            n += kvlx_snprintf(buf + n, sizeof(buf) - n, ",  None");
    }
    kvlx_snprintf(buf + n, sizeof(buf) - n, ",%8d\n", 0);
    kvlx_print("<6>vlxinf %s", buf);
    for (uint32_t i = 0; i < 13; i++) {
        const char *label = i < 7 ? (ch->fw_type2 ? k_type2[i] : k_other[i]) : k_common[i - 7];
        const uint32_t live = reachable(bh) ? kelvane_dump_csr_read(ch, KELVANE_REG_PCI_STATUS_COUNTERS + 4 * i) : 0;
        n = kvlx_snprintf(buf, sizeof(buf), "%-20s:%8d", label, base != nullptr ? (int)base->value[i] : 0);
        for (const kelvane_status_snapshot *s : ring)
            n += kvlx_snprintf(buf + n, sizeof(buf) - n, ",%8d", s != nullptr ? (int)s->value[i] : 0);
        kvlx_snprintf(buf + n, sizeof(buf) - n, ",%8d\n", (int)live);
        kvlx_print("<6>vlxinf %s", buf);
    }
}

void kelvane_dump_pci_config(vortel_channel *ch)
{
    const char *name = vortel_channel_bus_name(ch);
    kvlx_print("<6>vlxinf %s: Dumping PCIe configuration space:\n", name);
    if (ch->pcidev == nullptr)
        return;
    // Covers the first 384 bytes of configuration space, 16 per row. A dword that fails to read
    // counts as zero, and a row of four zeros is left out, so a gap in the printed offsets means
    // either zeros or failed reads.
    for (uint32_t row = 0; row < 384; row += 16) {
        uint32_t w[4] = {};
        for (uint32_t k = 0; k < 4; k++)
            if (kvlx_pci_read_config_dword(ch->pcidev, (int)(row + 4 * k), &w[k]) != 0)
                w[k] = 0;
        if ((w[0] | w[1] | w[2] | w[3]) == 0)
            continue;
        kvlx_print("<6>vlxinf %s: 0x%04x: 0x%08x 0x%08x 0x%08x 0x%08x\n", name, row, w[0], w[1], w[2], w[3]);
    }
}

// Decodes two aggregate counter registers from PCI configuration space, with the layout chosen by
// fw_type2. It returns 0 without reading when there is no PCI device, or when a back half is bound
// but not reachable; a channel without a back half is still read.
int kelvane_dump_pcie_counters(vortel_channel *ch)
{
    struct field {
        const char *label;
        uint8_t lo, width, hex;
    };
    static const field k_104[] = {{"clock lock count:", 0, 8, 0}, {"pll lock count:  ", 8, 8, 0},
                                  {"link up count:   ", 16, 8, 0}, {"device status:   ", 24, 6, 1},
                                  {"bar got reset:   ", 31, 1, 0}};
    static const field k_108[] = {{"replay TLP:      ", 0, 8, 0}, {"naked TLP:       ", 8, 8, 0},
                                  {"malformed TLP:   ", 16, 8, 0}, {"trn_lnk_up_n:    ", 24, 1, 0},
                                  {"LINK UPR:        ", 25, 1, 0}, {"pll lock:        ", 26, 1, 0},
                                  {"clock lock:      ", 27, 1, 0}};
    static const field k_14c[] = {
        {"clock lock count:        ", 0, 8, 0},  {"pll lock count:          ", 8, 8, 0},
        {"link up count:           ", 16, 8, 0}, {"unsupported request:     ", 24, 1, 0},
        {"ecrc error:              ", 25, 1, 0}, {"malformed tlp:           ", 26, 1, 0},
        {"rx overflow:             ", 27, 1, 0}, {"flow control proto error:", 28, 1, 0},
        {"poisoned tlp:            ", 29, 1, 0}, {"fatal error:             ", 30, 1, 0},
        {"bar got reset:           ", 31, 1, 0}};
    static const field k_150[] = {{"replay rollover:", 0, 8, 0}, {"replay timeout: ", 8, 8, 0},
                                  {"bad dllp count: ", 16, 8, 0}, {"trn_lnk_up_n:   ", 24, 1, 0},
                                  {"LINK UPR:       ", 25, 1, 0}, {"pll lock:       ", 26, 1, 0},
                                  {"clock lock:     ", 27, 1, 0}};
    struct reg {
        uint32_t offset;
        const char *header;
        const field *fields;
        uint32_t count;
    };
    // The last number of each row is the length of its field table, written by hand, so a field
    // added above must be counted here too.
    const reg regs_other[2] = {{0x104, "Aggregate Count 0:    0x%x", k_104, 5},
                               {0x108, "Aggregate Count 1:    0x%x", k_108, 7}};
    const reg regs_type2[2] = {{0x14C, "Aggregate Count 0:            0x%x", k_14c, 11},
                               {0x150, "Aggregate Count 1:   0x%x", k_150, 7}};
    const reg *regs = ch->fw_type2 ? regs_type2 : regs_other;
    kelvane_backhalf *bh = kelvane_bh(ch);
    if (ch->pcidev == nullptr || (bh != nullptr && !reachable(bh)))
        return 0;
    for (uint32_t r = 0; r < 2; r++) {
        uint32_t v = 0;
        int rc = kvlx_pci_read_config_dword(ch->pcidev, (int)regs[r].offset, &v);
        // A failed first register is skipped so that the second still gets its chance; a failure
        // of the second ends the function with its error code.
        if (rc != 0) {
            if (r == 1)
                return rc;
            continue;
        }
        char buf[96];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        kvlx_snprintf(buf, sizeof(buf), regs[r].header, v);
#pragma GCC diagnostic pop
        kvlx_print("<6>vlxinf %s\n", buf);
        for (uint32_t f = 0; f < regs[r].count; f++) {
            const field &fd = regs[r].fields[f];
            // As an example, 0x1F020304 at offset 0x104 prints clock lock count 4, pll lock count
            // 3, link up count 2, device status 0x1f and bar got reset 0.
            const uint32_t x = field_of(v, fd.lo, fd.width);
            if (fd.hex)
                kvlx_print("<6>vlxinf     %s 0x%02x\n", fd.label, x);
            else
                kvlx_print("<6>vlxinf     %s %d\n", fd.label, (int)x);
        }
    }
    return 0;
}

// The full dump: message, register table, software state, then the PCI parts. `error` only chooses
// the log level of the message. Reachability is judged once at the start, and without it just the
// message and the software state are printed, so a dead channel still leaves a record.
void kelvane_dump_registers(vortel_channel *ch, int error, const char *message, int lock)
{
    const char *name = vortel_channel_bus_name(ch);
    if (message != nullptr) {
        if (error)
            kvlx_print("<3>vlxerr %s: %s\n", name, message);
        else
            kvlx_print("<6>vlxinf %s: %s\n", name, message);
    }
    kelvane_backhalf *bh = kelvane_bh(ch);
    const bool live = reachable(bh);
    if (live) {
        dump_ctx c{ch, bh, name, ch->hw_banks == 8};
        run_table(&c);
    }
    kelvane_dump_software_state(ch, lock);
    if (live) {
        kelvane_dump_pci_status_counters(ch);
        kelvane_dump_pci_config(ch);
    }
}

// Holds the issue lock over the whole dump, which stays long with interrupts off. The flush lock
// and the indirect read lock are taken inside it, so code holding either of those must not go on
// to take the issue lock. The caller must not hold the issue lock already.
void kelvane_dump_registers_locked(vortel_channel *ch)
{
    vortel_spin_lock_irqsave(&ch->queues.issue_lock);
    kelvane_dump_registers(ch, 0, nullptr, 1);
    vortel_spin_unlock_irqrestore(&ch->queues.issue_lock);
}

// Bit 0 wins over bit 1, and zero counts as bit 0: flags 3 gives the register dump alone, flags 2
// the PCIe counters. Anything else, such as 4, returns -22, the kernel's invalid argument code.
// The result of the counter dump is dropped, so flags 2 reports success even if a read failed.
int kelvane_dump_request(vortel_channel *ch, uint32_t flags)
{
    if (flags == 0 || (flags & 1u) != 0) {
        kelvane_dump_registers_locked(ch);
        return 0;
    }
    if ((flags & 2u) != 0) {
        (void)kelvane_dump_pcie_counters(ch);
        return 0;
    }
    return -22;
}

namespace {
// The callback for both walks below. `arg` serves as a yes or no: any non-null pointer asks for
// the registers too. It does not take the issue lock, unlike kelvane_dump_registers_locked.
void dump_one(void *device, vortel_channel *ch, void *arg)
{
    kvlx_print("<6>vlxinf Kelvane @ %p\n", device);
    if (arg != nullptr)
        kelvane_dump_registers(ch, 0, nullptr, 1);
    else
        kelvane_dump_software_state(ch, 1);
}
// Only the address is used, as a non-null argument for dump_one; changing the value has no effect.
int g_full = 1;
} // namespace

void kelvane_dump_all(void)
{
    // The walk over channels is an optional media operation, and without it nothing is printed.
    const kelvane_media_ops *m = kelvane_media();
    if (m->channel_walk != nullptr)
        m->channel_walk(dump_one, &g_full);
}

void kelvane_dump_all_software_state(void)
{
    const kelvane_media_ops *m = kelvane_media();
    if (m->channel_walk != nullptr)
        m->channel_walk(dump_one, nullptr);
}

void kelvane_request_dump(const kelvane_request *req, const char *prefix)
{
    vortel_request_print(req, prefix, 0);
    // Issue progress is kept on the leader, so a member looks there and a request without a leader
    // stands for itself. `first` means that none of the members has been issued yet, `last` that
    // none remains.
    const kelvane_request *leader = req->leader != nullptr ? req->leader : req;
    const bool first = leader->members_unissued == leader->members_total;
    const bool last = leader->members_unissued == 0;
    kvlx_print("<6>vlxinf %s   %s%s%s%s subs(%u)\n", prefix, (req->flags & KELVANE_RF_LEADER) ? " head" : "",
               (req->flags & KELVANE_RF_TAIL) ? " tail" : "", first ? " first" : "", last ? " last" : "",
               (unsigned)leader->member_count);
    kvlx_print("<6>vlxinf %s  contiguous_head = %p contiguous_next = %p.\n", prefix, (const void *)req->contig_head,
               (const void *)req->contig_next);
    if (req->contig_head != nullptr)
        kvlx_print("<6>vlxinf %s  contiguous read size = %u.\n", prefix, req->contig_head->size);
    kelvane_backhalf *bh = req->channel != nullptr ? kelvane_bh(req->channel) : nullptr;
    // A stream is pending when its range is not empty and the completed count has not reached the
    // range's end. Equal ends mean the request put nothing on that stream. The comparison works on
    // 24-bit sequence numbers that wrap, so a plain less-than would not do. Without a channel or
    // back half nothing is marked.
    auto pending = [&](uint32_t s) {
        return bh != nullptr && req->stream_seq[s][0] != req->stream_seq[s][1] &&
               !kelvane_seq24_reached(KVLX_LOAD_RELAXED(&bh->hw_done[s]), req->stream_seq[s][1]);
    };
    line_buf lb;
    lb_start(&lb);
    lb_add(&lb, "commands  (");
    for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++)
        lb_add(&lb, "%u-%u%s%s", req->stream_seq[KELVANE_STREAM_BANK0 + b][0],
               req->stream_seq[KELVANE_STREAM_BANK0 + b][1], pending(KELVANE_STREAM_BANK0 + b) ? "**Pending**" : "",
               b + 1 < KELVANE_MAX_BANKS ? ", " : ")");
    kvlx_print("<6>vlxinf %s    %s\n", prefix, lb.text);
    const auto &sq = req->stream_seq;
    kvlx_print("<6>vlxinf %s    DMA writes(%u-%u)%s\n", prefix, sq[KELVANE_STREAM_DMA_WRITE][0],
               sq[KELVANE_STREAM_DMA_WRITE][1], pending(KELVANE_STREAM_DMA_WRITE) ? "**pending**" : "");
    kvlx_print("<6>vlxinf %s    %s completions(%u-%u)%s\n", prefix, "P", sq[KELVANE_STREAM_PKT_CMD][0],
               sq[KELVANE_STREAM_PKT_CMD][1], pending(KELVANE_STREAM_PKT_CMD) ? "**pending**" : "");
    kvlx_print("<6>vlxinf %s    DMA reads (%u-%u)%s\n", prefix, sq[KELVANE_STREAM_DMA_READ][0],
               sq[KELVANE_STREAM_DMA_READ][1], pending(KELVANE_STREAM_DMA_READ) ? "**pending**" : "");
    kvlx_print("<6>vlxinf %s    %s completions(%u-%u)\n", prefix, "DP", sq[KELVANE_STREAM_DEPKT_CMD][0],
               sq[KELVANE_STREAM_DEPKT_CMD][1]);
    kvlx_print("<6>vlxinf %s    flushes   (%u)%s\n", prefix, sq[KELVANE_STREAM_FLUSH][1],
               pending(KELVANE_STREAM_FLUSH) ? "**pending**" : "");
    kvlx_print("<6>vlxinf %s    %s chunks(%u-%u)\n", prefix, "JF", sq[KELVANE_STREAM_CHUNK][0],
               sq[KELVANE_STREAM_CHUNK][1]);
    kvlx_print("<6>vlxinf %s    %s reports(%u-%u)%s\n", prefix, "RB", sq[KELVANE_STREAM_READ_REPORT][0],
               sq[KELVANE_STREAM_READ_REPORT][1], pending(KELVANE_STREAM_READ_REPORT) ? "**pending**" : "");
    kvlx_print("<6>vlxinf %s    IOC bufs ebo: %d ebf: %d ebi: 0x%x\n", prefix, (int)req->slot_header,
               (int)req->slot_footer, req->slot_ioc_mask);
    // The read-retry record of a retried read: its level, state, step and
    // pad-substitution count.
    const kelvane_rr_record *rr = static_cast<const kelvane_rr_record *>(req->rr_record);
    kvlx_print("<6>vlxinf %s    AGC %u.\n", prefix, rr != nullptr ? (unsigned)rr->level : 0u);
    kvlx_print("<6>vlxinf %s    retry state %u orange step %u parity step %u.\n", prefix,
               rr != nullptr ? (unsigned)rr->state : 0u, rr != nullptr ? rr->step : 0u,
               rr != nullptr ? (unsigned)rr->count : 0u);
}
