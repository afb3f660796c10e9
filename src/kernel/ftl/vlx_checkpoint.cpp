// The metadata checkpoint: its write at a clean detach and its load.
#include "ftl/vlx_checkpoint.h"

#include <errno.h>

#include "engine/kelvane_addr.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_flush.h"
#include "engine/vlx_inline.h"
#include "engine/vortel_channel.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_eb_table.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_media_read.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_vbm.h"
#include "ftl/vlx_vmap.h"
#include "ftl/vlx_write.h"
#include "vlx-lrbtree/lrbtree.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"

namespace {

const char *name_of(vlx_log *log) { return vlx_log_dev_name(log); }

int append_note(vlx_log *log, const uint8_t *note, uint32_t len, uint16_t *eb)
{
    vlx_append_result res{};
    int rc = vlx_log_append_note_sync(&log->actx, note, len, 0, &res, nullptr);
    if (rc == 0 && eb != nullptr)
        *eb = res.eb;
    return rc;
}

// The append point at the end of eb: the next append opens a fresh block.
int close_append_point(vlx_log *log, uint16_t eb)
{
    return vlx_log_set_append_point(log, vlx_log_addr_make(kelvane_eb_capacity(log->channel, eb), eb, 0));
}

// Every cached metadata block written behind the written note, then the
// end note that names where they start; the writes may still be out when
// this returns.
int write_blocks(vlx_log *log, uint16_t start_eb)
{
    int rc = vlx_mblk_for_each(&log->mblk, vlx_mblk_write, log);
    if (rc != 0)
        return rc;
    const uint16_t first = log->states[start_eb].next;
    kvlx_print("<6>vlxinf %s: Writing metadata starting at EB %d (%d free %d used)...\n", name_of(log), (int)first,
               (int)log->free_count, (int)log->chain_count);
    uint8_t note[VLX_CKPT_END_BYTES] = {};
    uint16_t end_eb = VLX_NO_EB;
    vlx_pkt_header_encode(note, VLX_PKT_CKPT_END, VLX_CKPT_END_KEY);
    vlx_put16(note + 10, first);
    vlx_put16(note + 12, start_eb);
    vlx_put64(note + 16, first != VLX_NO_EB ? log->states[first].seq : 0);
    // The end note is appended behind every block, and the barrier makes
    // them all durable before the detach goes on.
    rc = first == VLX_NO_EB ? -EIO : append_note(log, note, VLX_CKPT_END_BYTES, &end_eb);
    if (rc == 0)
        rc = kelvane_barrier_sync(&log->actx, 0);
    if (end_eb != VLX_NO_EB) {
        const int crc = close_append_point(log, end_eb);
        if (rc == 0)
            rc = crc;
    }
    return rc;
}

// A metadata block: its payload goes into the cached block of its number.
int load_mblk(vlx_scan *sc, const uint8_t *header)
{
    vlx_log_file *f = sc->reader;
    vlx_log *log = f->log;
    const uint64_t number = vlx_pkt_header_key(header);
    const uint32_t packet = log->meta_geom.packet;
    const uint32_t skip = packet - log->meta_geom.payload;
    uint8_t *buf = static_cast<uint8_t *>(kvlx_malloc(packet));
    if (buf == nullptr)
        return -ENOMEM;
    int rc = vlx_log_file_copy_out(f, buf, packet);
    if (rc == 0) {
        vlx_mblk *blk = nullptr;
        rc = vlx_mblk_get(&blk, &log->mblk, number, VLX_MBLK_LOOKUP_OR_CREATE);
        if (rc != 0) {
            kvlx_print("<3>vlxerr %s: failed to get appropriate block: %d block: %lu\n", name_of(log), rc,
                       (unsigned long)number);
        } else {
            const uint32_t n = log->meta_geom.payload < VLX_MBLK_SIZE ? log->meta_geom.payload : VLX_MBLK_SIZE;
            kvlx_memcpy(vlx_mblk_data(blk), buf + skip, n);
            vlx_mblk_mark_dirty(blk);
            vlx_mblk_put(&log->mblk, blk);
        }
    }
    kvlx_free(buf, packet);
    if (rc == 0)
        rc = vlx_log_file_skip(f, packet);
    return rc;
}

int load_written(vlx_scan *sc, const uint8_t *note, uint64_t)
{
    const uint32_t version = vlx_get32(note + 12);
    if (version != VLX_MD_VERSION) {
        kvlx_print("<6>vlxinf %s: Unable to use metadata version %x, %x. Rebuilding.\n", name_of(sc->reader->log),
                   version, VLX_MD_VERSION);
        return -EINVAL;
    }
    return 0;
}

int load_trim(vlx_scan *sc, const uint8_t *, uint32_t)
{
    kvlx_print("<6>vlxinf %s: found trim note in metadata\n", name_of(sc->reader->log));
    return -EINVAL;
}

int load_start(vlx_scan *sc, const uint8_t *)
{
    kvlx_print("<6>vlxinf %s: found checkpoint note in metadata log\n", name_of(sc->reader->log));
    return -EINVAL;
}

int load_data(vlx_scan *sc, const uint8_t *)
{
    kvlx_print("<6>vlxinf %s: found data packet in metadata log\n", name_of(sc->reader->log));
    return -EINVAL;
}

const vlx_scan_ops kLoadOps = {
    load_trim, load_start, load_data, nullptr, load_written, load_mblk, nullptr, nullptr, nullptr,
};

} // namespace

uint64_t vlx_metadata_size_estimate(vlx_device *dev)
{
    vlx_log *log = &dev->log;
    const uint32_t ss = log->data_geom.payload != 0 ? log->data_geom.payload : 512;
    const uint64_t per_block = (4096 + ss - 1) / ss;
    return vlx_log_data_bytes(dev) / 4096 * per_block + 2ull * log->eb_packets;
}

uint64_t vlx_metadata_checkpoint_need(vlx_device *dev)
{
    return vlx_metadata_size_estimate(dev) + (uint64_t)VLX_CKPT_RESERVE_EBS * dev->log.eb_packets;
}

int vlx_metadata_checkpoint_write(vlx_device *dev)
{
    vlx_log *log = &dev->log;
    if (vlx_mdtree_error(dev->map) != 0) {
        kvlx_print("<3>vlxerr %s: metadata is not in a consistent state -- refusing to checkpoint.\n", name_of(log));
        return -EINVAL;
    }
    // A bitmap write still in flight records its run in the map when it
    // completes: after the map's save turned its nodes into their media form
    // that would follow block numbers as pointers, and its packets would lie
    // among the metadata blocks. The log has left its running state, so no
    // new one starts.
    int rc = vlx_vbm_wait_idle(log);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: checkpoint write failed. (%d)  Reattach will require log scan\n", name_of(log), rc);
        return rc;
    }
    uint8_t note[VLX_CKPT_END_BYTES] = {};
    uint16_t start_eb = VLX_NO_EB;
    vlx_pkt_header_encode(note, VLX_PKT_CKPT_START, VLX_CKPT_START_KEY);
    vlx_put32(note + 12, (uint32_t)kvlx_get_seconds());
    rc = append_note(log, note, VLX_CKPT_NOTE_BYTES, &start_eb);
    // The metadata starts in a fresh erase block.
    if (rc == 0)
        rc = close_append_point(log, start_eb);
    if (rc == 0)
        rc = vlx_eb_records_save(&log->eb_table);
    if (rc == 0)
        rc = vlx_mdtree_save(dev->map);
    if (rc == 0) {
        kvlx_memset(note, 0, sizeof(note));
        vlx_pkt_header_encode(note, VLX_PKT_CKPT_WRITTEN, VLX_CKPT_WRITTEN_KEY);
        vlx_put32(note + 12, VLX_MD_VERSION);
        rc = append_note(log, note, VLX_CKPT_NOTE_BYTES, nullptr);
    }
    if (rc == 0) {
        log->mblk_last_eb = VLX_NO_EB;
        rc = write_blocks(log, start_eb);
        // The block writes complete on the channel's worker and touch the
        // log there: the detach tears the log down once this returns.
        const int wrc = vlx_mblk_writes_wait(log);
        if (rc == 0)
            rc = wrc;
    }
    if (rc != 0)
        kvlx_print("<3>vlxerr %s: checkpoint write failed. (%d)  Reattach will require log scan\n", name_of(log), rc);
    return rc;
}

int vlx_metadata_load(vlx_device *dev, vlx_scan *sc, const uint8_t note[VLX_CKPT_END_BYTES], uint16_t end_eb)
{
    vlx_log *log = &dev->log;
    vortel_channel *ch = log->channel;
    const uint16_t first = vlx_get16(note + 10);
    int rc = vlx_log_check_seq_chain(log, first, end_eb, vlx_get64(note + 16));
    if (rc != 0)
        return rc;
    if (!vlx_transition_state(&ch->client_state, VLX_CLIENT_SCANNING_METADATA, 1, VLX_CLIENT_ATTACHING))
        return -EINVAL;
    vlx_transition_state(&log->state, VLX_LOG_SCANNING, 0);
    kvlx_print("<6>vlxinf %s: Found metadata in EBs %d-%d, loading...\n", name_of(log), (int)first, (int)end_eb);
    const vlx_scan_ops *ops = sc->ops;
    void *arg = sc->arg;
    sc->ops = &kLoadOps;
    sc->arg = dev;
    rc = vlx_log_scan(sc, vlx_log_addr_make(log->data_geom.header_area, first, 0), VLX_LOG_ADDR_NONE, 0);
    sc->ops = ops;
    sc->arg = arg;
    if (rc != 0) {
        kvlx_print("<6>vlxinf %s: Metadata scan log returned error %d\n", name_of(log), rc);
        return rc;
    }
    rc = vlx_mdtree_load_media(dev->map);
    if (rc == 0)
        rc = vlx_eb_records_load(&log->eb_table);
    return rc;
}

namespace {

// The packets the map and the erase-count notes name, a bit per packet of
// every erase block (the validity map's layout), and how many in each
// block: what the bitmaps hold beyond them must be notes kept valid.
struct named_packets {
    uint64_t *bits;
    uint32_t *count;
    uint64_t stride; // bits per erase block
    uint32_t ebs;
    size_t bits_bytes;
};

int named_init(named_packets *n, vlx_log *log)
{
    n->ebs = log->channel->geometry.num_erase_blocks;
    n->stride = vlx_vmap_stride(log);
    n->bits_bytes = (size_t)((n->stride * n->ebs + 63) / 64) * sizeof(uint64_t);
    n->bits = static_cast<uint64_t *>(kvlx_vmalloc(n->bits_bytes != 0 ? n->bits_bytes : sizeof(uint64_t)));
    n->count = static_cast<uint32_t *>(kvlx_malloc((size_t)n->ebs * sizeof(uint32_t)));
    if (n->bits == nullptr || n->count == nullptr)
        return -ENOMEM;
    kvlx_memset(n->bits, 0, n->bits_bytes);
    kvlx_memset(n->count, 0, (size_t)n->ebs * sizeof(uint32_t));
    return 0;
}

void named_free(named_packets *n)
{
    if (n->bits != nullptr)
        kvlx_vfree(n->bits, n->bits_bytes != 0 ? n->bits_bytes : sizeof(uint64_t));
    if (n->count != nullptr)
        kvlx_free(n->count, (size_t)n->ebs * sizeof(uint32_t));
}

bool named_test(const named_packets *n, uint16_t eb, uint32_t packet)
{
    const uint64_t b = (uint64_t)eb * n->stride + packet;
    return (n->bits[b / 64] >> (b % 64)) & 1;
}

// Names a packet the validity map holds valid (so inside the map's
// layout); false when something named it already.
bool named_take(named_packets *n, uint16_t eb, uint32_t packet)
{
    if (named_test(n, eb, packet))
        return false;
    const uint64_t b = (uint64_t)eb * n->stride + packet;
    n->bits[b / 64] |= 1ull << (b % 64);
    n->count[eb]++;
    return true;
}

struct check_ctx {
    vlx_log *log;
    uint64_t bad_addr;
    named_packets *named;
    bool shared; // bad_addr is valid, but a second sector names it
};

// A run of the map: each of its packets must be valid, and named by no
// other sector.
int check_run(uint64_t, uint64_t len, void *arg, uint64_t addr, lrbtree_record *)
{
    auto *c = static_cast<check_ctx *>(arg);
    if (addr < VLX_PADDR_RESERVED)
        return 0;
    uint64_t a = addr;
    for (uint64_t i = 0; i < len; i++) {
        if (i > 0)
            a = vlx_packet_addr_translate(c->log, a, 1);
        if (a == VLX_PADDR_NONE || vlx_paddr_eb(c->log, a) >= c->log->channel->geometry.num_erase_blocks ||
            !vlx_vmap_test(c->log, vlx_paddr_eb(c->log, a), vlx_paddr_packet(c->log, a))) {
            c->bad_addr = a;
            return -EINVAL;
        }
        if (!named_take(c->named, vlx_paddr_eb(c->log, a), vlx_paddr_packet(c->log, a))) {
            c->bad_addr = a;
            c->shared = true;
            return -EINVAL;
        }
    }
    return 0;
}

// The newest erase-count note of each erase block of the log stays valid
// (once a data device is the channel's client it is marked so where it
// lands): its packet is named by its block's record, not by the map.
void take_erase_notes(vlx_log *log, named_packets *n)
{
    for (uint32_t e = log->first_eb; e < (uint32_t)log->first_eb + log->eb_count; e++) {
        const uint64_t a = KVLX_LOAD(&log->states[e].note_addr);
        if (a == ~0ull || a < VLX_PADDR_RESERVED || (a - VLX_PADDR_RESERVED) / log->stride >= n->ebs)
            continue;
        const uint16_t eb = vlx_paddr_eb(log, a);
        const uint32_t p = vlx_paddr_packet(log, a);
        if (vlx_vmap_test(log, eb, p))
            (void)named_take(n, eb, p);
    }
}

// A valid packet that neither the map nor an erase-count note names: the
// log keeps a trim note valid while it still removes something, and a
// discard note while what it names is on the media. A header that reads as
// anything else (a data packet, another note, erased flash, bytes the log
// never writes) is a bit the map lost track of: its packet would never be
// reclaimed, and the counts the collector weighs would be wrong for good.
// Only the header is read; a page the card cannot read is taken on the
// checkpoint's word, as every packet the map names is (the product meets
// it when it reads the packet).
int unnamed_is_kept_note(vlx_log *log, uint16_t eb, uint32_t packet)
{
    vortel_channel *ch = log->channel;
    const uint32_t unit = ch->geometry.ecc_align_unit != 0 ? ch->geometry.ecc_align_unit : 1;
    const uint32_t at = log->data_geom.header_area + packet * log->data_geom.packet;
    const uint32_t from = at - at % unit;
    const uint32_t to = (at + VLX_PKT_HEADER_BYTES + unit - 1) / unit * unit;
    uint8_t *buf = static_cast<uint8_t *>(kvlx_malloc(to - from));
    if (buf == nullptr)
        return -ENOMEM;
    int rc = 0;
    if (vlx_media_read_raw(ch, kelvane_chan_addr(from, eb, 0), buf, to - from, 0) == 0) {
        const uint8_t *h = buf + (at - from);
        const uint64_t key = vlx_pkt_header_key(h);
        const bool note = vlx_pkt_fold_opcode(vlx_pkt_header_opcode(h)) == VLX_PKT_NOTE;
        const bool kept = note && (vlx_key_is_trim(key) || vlx_key_is_discard(key));
        if (!kept) {
            kvlx_print("<6>vlxinf %s: metadata holds packet %u:%u valid that nothing names (header %02x). "
                       "Rebuilding.\n",
                       name_of(log), (unsigned)eb, (unsigned)packet, (unsigned)h[0]);
            rc = -EINVAL;
        }
    }
    kvlx_free(buf, to - from);
    return rc;
}

// Every valid packet of the log's blocks is named by the map or an
// erase-count note, or is a note kept valid.
int check_unnamed(vlx_log *log, const named_packets *n)
{
    for (uint32_t e = log->first_eb; e < (uint32_t)log->first_eb + log->eb_count; e++) {
        const uint16_t eb = (uint16_t)e;
        uint32_t left = vlx_vmap_eb_popcount(log, eb) - n->count[eb];
        for (uint32_t p = 0; left > 0 && p < n->stride; p++) {
            p = vlx_vmap_next_valid(log, eb, p, (uint32_t)n->stride - p);
            if (p >= n->stride)
                break;
            if (named_test(n, eb, p))
                continue;
            const int rc = unnamed_is_kept_note(log, eb, p);
            if (rc != 0)
                return rc;
            left--;
        }
    }
    return 0;
}

// Any run at all: past the device's end the map holds nothing.
int any_run(uint64_t, uint64_t, void *arg, uint64_t, lrbtree_record *)
{
    *static_cast<bool *>(arg) = true;
    return -EINVAL;
}

} // namespace

int vlx_metadata_check(vlx_device *dev)
{
    vlx_log *log = &dev->log;
    for (uint32_t e = log->first_eb; e < (uint32_t)log->first_eb + log->eb_count; e++) {
        const uint32_t valid = KVLX_LOAD(&log->states[e].valid);
        const uint32_t bits = vlx_vmap_eb_popcount(log, (uint16_t)e);
        // A block the header pass did not find in the log (erased, corrupt,
        // retired) holds nothing the map may point to.
        const int32_t func = KVLX_LOAD(&log->states[e].func.state);
        if (func != VLX_LEB_FUNC_WRITING && func != VLX_LEB_FUNC_CLOSED && (valid != 0 || bits != 0)) {
            kvlx_print("<6>vlxinf %s: metadata holds %u valid packets in EB %u outside the log. Rebuilding.\n",
                       name_of(log), (unsigned)(valid > bits ? valid : bits), (unsigned)e);
            return -EINVAL;
        }
        if (valid != bits) {
            kvlx_print("<6>vlxinf %s: metadata valid count %u of EB %u disagrees with its bitmap (%u). Rebuilding.\n",
                       name_of(log), (unsigned)valid, (unsigned)e, (unsigned)bits);
            return -EINVAL;
        }
    }
    // The lower sub-ranges span more than a device of fewer sectors holds:
    // a sector mapped past its end could never be read or trimmed, and its
    // packet's bit would stay set with nothing the map serves behind it.
    const lrbtree_enum_ops past = {any_run, nullptr, nullptr};
    bool beyond = false;
    if (dev->map->lbalimit < VLX_MDTREE_SYS_START)
        (void)md_tree_enumerate(dev->map, dev->map->lbalimit, VLX_MDTREE_SYS_START - dev->map->lbalimit, &past, &beyond,
                                0);
    if (beyond) {
        kvlx_print("<6>vlxinf %s: metadata maps sectors past the device's end (%lu). Rebuilding.\n", name_of(log),
                   (unsigned long)dev->map->lbalimit);
        return -EINVAL;
    }
    named_packets named{};
    int rc = named_init(&named, log);
    if (rc != 0) {
        named_free(&named);
        return rc;
    }
    check_ctx c = {log, 0, &named, false};
    const lrbtree_enum_ops ops = {check_run, nullptr, nullptr};
    rc = md_tree_enumerate(dev->map, 0, dev->map->lbalimit, &ops, &c, 0);
    if (rc == 0 || rc == -ENOENT)
        rc = md_tree_enumerate(dev->map, VLX_MDTREE_SYS_START, VLX_MDTREE_SECTOR_END - VLX_MDTREE_SYS_START, &ops, &c,
                               0);
    if (rc == -ENOENT)
        rc = 0;
    if (rc != 0 && c.shared)
        kvlx_print("<6>vlxinf %s: metadata maps packet %lu to more than one sector. Rebuilding.\n", name_of(log),
                   (unsigned long)c.bad_addr);
    else if (rc != 0)
        kvlx_print("<6>vlxinf %s: metadata maps packet %lu that its bitmap holds invalid. Rebuilding.\n",
                   name_of(log), (unsigned long)c.bad_addr);
    take_erase_notes(log, &named);
    // The bits are as many as the packets named and the notes kept valid:
    // a bit whose sector the map no longer holds is refused.
    if (rc == 0)
        rc = check_unnamed(log, &named);
    named_free(&named);
    return rc;
}

uint64_t vlx_mdtree_prealloc_limit(const vlx_device *dev)
{
    const vlx_log_info &info = dev->log.info;
    return info.cache_format || info.sparse_format ? 1ull << 48 : info.sector_count;
}

uint64_t vlx_mdtree_prealloc_capacity(const vlx_device *dev, const vortel_channel *ch)
{
    const uint64_t limit = vlx_mdtree_prealloc_limit(dev);
    const uint64_t per_eb = ch->geometry.eb_data_bytes / ((uint64_t)dev->log.data_geom.payload + 8);
    uint64_t capacity = (uint64_t)ch->geometry.num_erase_blocks * per_eb;
    // The map then also holds the driver's own region past the user
    // sectors.
    if (capacity >= limit)
        capacity = limit + dev->log.info.pps_sectors;
    return capacity;
}

int vlx_mdtree_prealloc(vlx_device *dev, vortel_channel *ch)
{
    vlx_log *log = &dev->log;
    log->mblk.alloc_mode = 1;
    const uint64_t limit = vlx_mdtree_prealloc_limit(dev);
    const uint64_t capacity = vlx_mdtree_prealloc_capacity(dev, ch);
    // No preallocation amount is set for the channel: one sector per
    // granule. The memory limit (MiB) is the budget, one block and its
    // overhead (4104 bytes) each; 0 sets none.
    const uint64_t granule = 1;
    const uint64_t budget = (uint64_t)ch->lrbtree_sizing[1] * (1ull << 20) / 4104;
    uint64_t counts[3] = {};
    const uint64_t total = vlx_mdtree_sizing(capacity, limit, -1, granule, budget, &counts[0], &counts[1], &counts[2]);
    const bool prealloc = log->mblk.prealloc != 0;
    const uint64_t minimum[3] = {8, prealloc ? 96u : 0u, prealloc ? 100u : 4u};
    for (int i = 0; i < 3; i++) {
        const uint64_t n = counts[i] > minimum[i] ? counts[i] : minimum[i];
        if (n == 0)
            continue;
        const int rc = vlx_mblk_prealloc(&log->mblk, 4 + i, 0, n - 1, 0, 0);
        if (rc < 0) {
            kvlx_print("<3>vlxerr %s: Insufficient system memory to initialize or pre-allocate metadata blocks, "
                       "(%luMiB) needed\n",
                       name_of(log), (unsigned long)((total * 4104 + (1ull << 20) - 1) >> 20));
            return rc;
        }
    }
    int rc = vlx_mdtree_create(&dev->map, dev, capacity, limit);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: mdtree initialization failed\n", name_of(log));
        return rc;
    }
    vlx_mdtree_set_invalidate(dev->map, vlx_write_on_replace, dev);
    return 0;
}
