// SCSI commands: allocation with their I/O unit, receipt and decoding of
// the CDB, the directly answered commands, UNMAP, GET LBA STATUS,
// SYNCHRONIZE CACHE, completion and sense data.
#include <errno.h>

#include "engine/vortel_channel.h"
#include "frontend/vlx_bio.h"
#include "frontend/vlx_scsi_lu.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "media/kelvane_device.h"
#include "platform/kvlx_scsi.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_params.h"

// Decodes SCSI commands, answers the simple ones at once and queues the others as I/O units, with
// one completion routine ending both kinds. A command is allocated with its unit and decoded by
// operation code; reads, writes, flushes and discards fill in the unit and go to the logical
// unit's queue. UNMAP installs a continuation that the completion routine calls, so its
// descriptors run one after another. Completion chooses the sense data, reports to the mid-layer
// and frees the command, unless a continuation takes it over. Code that has answered or completed
// a command must therefore not touch it again.
char kvlx_scsi_aborted_unsubmitted;

namespace {

// One counter for the commands of all logical units; the number ties log lines to a command.
kvlx_atomic_t g_cmd_seq;

// Operation codes served.
enum : uint8_t {
    OP_TEST_UNIT_READY = 0x00,
    OP_REQUEST_SENSE = 0x03,
    OP_FORMAT_UNIT = 0x04,
    OP_READ6 = 0x08,
    OP_WRITE6 = 0x0A,
    OP_INQUIRY = 0x12,
    OP_RESERVE6 = 0x16,
    OP_RELEASE6 = 0x17,
    OP_MODE_SENSE6 = 0x1A,
    OP_START_STOP = 0x1B,
    OP_SEND_DIAGNOSTIC = 0x1D,
    OP_READ_CAPACITY10 = 0x25,
    OP_READ10 = 0x28,
    OP_WRITE10 = 0x2A,
    OP_SYNC_CACHE10 = 0x35,
    OP_UNMAP = 0x42,
    OP_READ16 = 0x88,
    OP_WRITE16 = 0x8A,
    OP_SYNC_CACHE16 = 0x91,
    OP_SERVICE_ACTION_IN16 = 0x9E,
    OP_REPORT_LUNS = 0xA0,
    OP_READ12 = 0xA8,
    OP_WRITE12 = 0xAA,
};
// Service actions share operation code 0x9E and are told apart by the low five bits of CDB byte 1.
constexpr uint8_t SA_READ_CAPACITY16 = 0x10;
constexpr uint8_t SA_GET_LBA_STATUS = 0x12;

// Each value holds the additional sense code in the high byte and its qualifier in the low byte:
// 0x3E03 is code 3E, qualifier 03.
constexpr uint16_t ASC_INVALID_OPCODE = 0x2000;
constexpr uint16_t ASC_LBA_OUT_OF_RANGE = 0x2100;
constexpr uint16_t ASC_INVALID_FIELD = 0x2400;
constexpr uint16_t ASC_PARAM_LIST_LENGTH = 0x1A00;
constexpr uint16_t ASC_SELF_TEST_FAILED = 0x3E03;
constexpr uint16_t ASC_READ_ERROR = 0x1100;
constexpr uint16_t ASC_WRITE_ERROR = 0x0C02;
constexpr uint16_t ASC_WRITE_FAULT = 0x0C00;
constexpr uint16_t ASC_WRITE_PROTECTED = 0x2700;

// Reads an n-byte big-endian number, as CDB and parameter fields are stored: bytes 12 34 give
// 0x1234. n may be at most 8, or the first bytes are shifted out.
uint64_t be(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

// The CDB length the group code gives (0: none of the fixed groups).
uint32_t group_cdb_len(uint8_t op)
{
    // The top three bits are the group: 0x28 gives 1 and so 10 bytes, 0x88 gives 4 and so 16, 0xA8
    // gives 5 and so 12.
    switch (op >> 5) {
    case 0:
        return 6;
    case 1:
    case 2:
        return 10;
    case 4:
        return 16;
    case 5:
        return 12;
    default:
        return 0;
    }
}

// Gives the log lines a printable name when the logical unit has none.
const char *bus_of(kvlx_scsi_lu *lu) { return lu->bus_name != nullptr ? lu->bus_name : "unknown"; }

uint32_t room_of(kvlx_scsi_cmd *cmd) { return kvlx_port_scsi_cmd_buffer_len(cmd->pcmd); }

// Sends `len` bytes of response data (already cut to the allocation
// length) and completes the command; the data buffer may hold fewer.
void answer(kvlx_scsi_cmd *cmd, const uint8_t *data, uint32_t len)
{
    // Cutting to the buffer's size here lets callers cut to the allocation length alone.
    const uint32_t room = room_of(cmd);
    if (len > room)
        len = room;
    int host_error = 0;
    if (len > 0) {
        const int rc = kvlx_port_scsi_cmd_copy_to_sg(cmd->pcmd, data, len);
        if (rc != 0) {
            kvlx_print("<3>vlxerr %s: SCSI opcode %02x - vlx_scsi_cmd_copy_to_sg failed (ret %d)\n",
                       bus_of(cmd->lu), cmd->cdb[0], rc);
            // A failed copy becomes a host error, so the completion reports that and writes no
            // sense data.
            host_error = rc;
        } else {
            cmd->xfer_bytes += len;
        }
    }
    // The statistics are updated before the completion, which frees the command.
    kvlx_scsi_lu_count_other(cmd->lu, host_error == 0 ? len : 0, host_error);
    // The unit of a directly answered command was never submitted, so the release must free it.
    cmd->free_on_release = 1;
    kvlx_scsi_cmd_complete(cmd, 0, host_error, 0);
}

// The status is stored first; the completion inside answer() then finds it and writes the sense
// data.
void answer_check(kvlx_scsi_cmd *cmd, uint32_t key, uint16_t asc)
{
    kvlx_scsi_cmd_set_check(cmd, key, asc);
    answer(cmd, nullptr, 0);
}

// A builder's result: its response cut to `alloc`, or its CHECK CONDITION.
void answer_built(kvlx_scsi_cmd *cmd, int len, const uint8_t *buf, uint32_t alloc)
{
    // A negative length carries sense key and code as -(key << 16 | asc). With key 5 and code
    // 0x2400, w is 0x52400, which splits into 5 and 0x2400.
    if (len < 0) {
        const uint32_t w = (uint32_t)-len;
        answer_check(cmd, w >> 16, (uint16_t)(w & 0xFFFF));
        return;
    }
    answer(cmd, buf, (uint32_t)len < alloc ? (uint32_t)len : alloc);
}

// --- reads and writes ------------------------------------------------------------------------------

// An I/O command on a channel that gives no units: it fails as its I/O
// would.
bool no_unit(kvlx_scsi_cmd *cmd, uint8_t kind)
{
    if (cmd->bio != nullptr)
        return false;
    // The completion picks the sense data by this kind, so it must be set first. A read, for
    // example, ends as a hardware error with the read error code.
    cmd->io_kind = kind;
    kvlx_scsi_cmd_complete(cmd, 0, 0, -EIO);
    return true;
}

// Checks a read or write and queues it. *ret becomes 1 when the command was queued and 0 when it
// has already been answered and freed.
void decode_rw(kvlx_scsi_cmd *cmd, uint32_t cdb_len, int *ret)
{
    const uint8_t *c = cmd->cdb;
    const uint8_t op = c[0];
    uint64_t lba = 0, count = 0;
    bool wraps = false;
    switch (group_cdb_len(op)) {
    case 6:
        // 21 address bits; a count of 0 is 256 blocks.
        lba = be(c + 1, 3) & 0x1FFFFF;
        count = c[4] == 0 ? 256 : c[4];
        break;
    case 10:
        lba = be(c + 2, 4);
        count = be(c + 7, 2);
        // The end may reach 2^32 but not pass it: block 0xFFFFFFFF with count 1 is accepted here,
        // with count 2 it is refused.
        wraps = lba + count > 0x100000000ull;
        break;
    case 12:
        lba = be(c + 2, 4);
        count = be(c + 6, 4);
        wraps = lba + count > 0x100000000ull;
        break;
    default:
        lba = be(c + 2, 8);
        count = be(c + 10, 4);
        // The 64-bit address can overflow the sum itself, which shows as a sum smaller than the
        // address.
        wraps = lba + count < lba;
        break;
    }
    (void)cdb_len;
    kvlx_scsi_lu *lu = cmd->lu;
    // Without the last test a transfer of no blocks at lba == capacity would pass, since its end
    // equals the capacity.
    if (wraps || lba + count > lu->capacity || (count == 0 && lba >= lu->capacity)) {
        answer_check(cmd, KVLX_SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
        *ret = 0;
        return;
    }
    // Longer than the paths take, or more than the data buffer holds: the
    // path would refuse it only after it was queued (and read the buffer's
    // end as data).
    if (count > kvlx_scsi_max_transfer_blocks(lu) || (uint64_t)room_of(cmd) < count * lu->block_size) {
        answer_check(cmd, KVLX_SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD);
        *ret = 0;
        return;
    }
    // The low four bits tell the direction in all four CDB sizes: 08, 28, 88 and A8 are reads, the
    // codes ending in A are writes.
    const uint8_t kind = (op & 0x0F) == 0x08 ? KVLX_BIO_READ : KVLX_BIO_WRITE;
    *ret = 0;
    if (no_unit(cmd, kind))
        return;
    kvlx_bio *bio = cmd->bio;
    bio->kind = kind;
    bio->first_sector = lba;
    bio->offset = lba * lu->block_size;
    bio->size = count * lu->block_size;
    bio->flags = 0;
    // The unit must be complete before this call; from here on the command may end on another
    // thread.
    kvlx_scsi_lu_queue_cmd(lu, cmd);
    *ret = 1;
}

// --- SYNCHRONIZE CACHE -----------------------------------------------------------------------------

int decode_sync(kvlx_scsi_cmd *cmd)
{
    // Without a volatile cache there is nothing to synchronise, unless a
    // write was lost: the flush then reports it.
    if (kvlx_scsi_lu_cache_safe(cmd->lu) && !kvlx_scsi_lu_write_lost(cmd->lu)) {
        answer_check(cmd, KVLX_SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
        return 0;
    }
    // This comes after the cache test, so a command that is refused anyway gets the invalid opcode
    // answer even on a channel without units.
    if (no_unit(cmd, KVLX_BIO_FLUSH))
        return 0;
    kvlx_bio *bio = cmd->bio;
    bio->kind = KVLX_BIO_FLUSH;
    bio->size = 0;
    bio->flags = 0;
    kvlx_scsi_lu_queue_cmd(cmd->lu, cmd);
    return 1;
}

// --- UNMAP -----------------------------------------------------------------------------------------

struct unmap_track {
    // A kernel copy of the parameter list, owned by this record and freed with it; descriptors are
    // read from here after decode_unmap has returned.
    uint8_t *list;
    uint32_t list_bytes;
    uint32_t next;  // byte offset of the next descriptor
    uint32_t end;   // end of the descriptors taken
    kvlx_bio *spare; // the command's own unit, for the first descriptor
};

// Frees the spare unit too. A caller that leaves that unit with the command must clear `spare`
// first, or it would be freed twice.
void unmap_track_free(unmap_track *t)
{
    if (t->spare != nullptr)
        kvlx_bio_free(t->spare);
    kvlx_free(t->list, t->list_bytes);
    kvlx_free(t, sizeof(*t));
}

// Issues the next descriptor with blocks as a discard, or ends the command.
int unmap_continue(kvlx_scsi_cmd *cmd, int host_error, int io_error, void *data)
{
    auto *t = static_cast<unmap_track *>(data);
    // An error from the descriptor before stops the rest; that error is then reported by the
    // completion that called in.
    if (host_error == 0 && io_error == 0) {
        // With two descriptors `end` is 40: the passes start at 8 and 24, and at 40 the loop
        // stops.
        while (t->next + 16 <= t->end) {
            const uint8_t *d = t->list + t->next;
            t->next += 16;
            const uint64_t lba = be(d, 8);
            const uint64_t n = be(d + 8, 4);
            // A descriptor with no blocks is legal and needs no discard.
            if (n == 0)
                continue;
            // The first discard uses the command's own unit; later ones need a new unit each.
            kvlx_bio *bio = t->spare;
            t->spare = nullptr;
            if (bio == nullptr)
                bio = kvlx_bio_try_alloc(cmd->lu->device);
            if (bio == nullptr) {
                // The continuation is removed before the nested completion, which would otherwise
                // call back into this function with a freed tracking record. The earlier unit is
                // not the command's to free any more, so its pointer is cleared as well.
                cmd->cont = nullptr;
                unmap_track_free(t);
                cmd->free_on_release = 0;
                cmd->bio = nullptr;
                kvlx_scsi_cmd_complete(cmd, 0, -ENOMEM, 0);
                return 0;
            }
            bio->kind = KVLX_BIO_DISCARD;
            bio->first_sector = lba;
            bio->offset = lba * cmd->lu->block_size;
            bio->size = n * cmd->lu->block_size;
            bio->flags = 0;
            // The command must point to the new unit before it is queued. Afterwards it may
            // complete and re-enter here at once, so nothing is touched after the call.
            cmd->bio = bio;
            kvlx_scsi_lu_queue_cmd(cmd->lu, cmd);
            return 0;
        }
    }
    cmd->cont = nullptr;
    // The spare unit was never submitted: the command frees it on release
    // when it is still the command's.
    if (t->spare != nullptr && cmd->bio == t->spare) {
        t->spare = nullptr;
        cmd->free_on_release = 1;
    }
    unmap_track_free(t);
    return 1;
}

int decode_unmap(kvlx_scsi_cmd *cmd)
{
    kvlx_scsi_lu *lu = cmd->lu;
    if (no_unit(cmd, KVLX_BIO_DISCARD))
        return 0;
    const uint32_t plen = (uint32_t)be(cmd->cdb + 7, 2);
    // A parameter list length of zero is no error: there is simply nothing to unmap.
    if (plen == 0) {
        answer(cmd, nullptr, 0);
        return 0;
    }
    uint32_t take = plen;
    if (take > room_of(cmd))
        take = room_of(cmd);
    // The list starts with an 8-byte header, so anything shorter cannot be parsed.
    if (take < 8) {
        answer_check(cmd, KVLX_SENSE_ILLEGAL_REQUEST, ASC_PARAM_LIST_LENGTH);
        return 0;
    }
    auto *t = static_cast<unmap_track *>(kvlx_malloc(sizeof(unmap_track)));
    uint8_t *list = t != nullptr ? static_cast<uint8_t *>(kvlx_malloc(take)) : nullptr;
    if (list == nullptr) {
        if (t != nullptr)
            kvlx_free(t, sizeof(*t));
        cmd->free_on_release = 1;
        kvlx_scsi_cmd_complete(cmd, 0, -ENOMEM, 0);
        return -ENOMEM;
    }
    *t = unmap_track{list, take, 8, 8, nullptr};
    // The spare is still null in the tracking record on this path, so freeing the record leaves
    // the unit with the command, whose release frees it.
    const int rc = kvlx_port_scsi_cmd_copy_from_sg(cmd->pcmd, list, take);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: SCSI opcode %02x - vlx_scsi_cmd_copy_from_sg failed (ret %d)\n", bus_of(lu),
                   cmd->cdb[0], rc);
        unmap_track_free(t);
        cmd->free_on_release = 1;
        kvlx_scsi_cmd_complete(cmd, 0, rc, 0);
        return rc;
    }
    cmd->xfer_bytes += take;
    uint32_t dlen = (uint32_t)be(list + 2, 2);
    // The length in the header comes from the initiator and is cut to the bytes really copied.
    if (dlen > take - 8)
        dlen = take - 8;
    // A partial descriptor at the end is dropped: a length of 40 gives 8 + 40 - 8 = 40, so two
    // whole descriptors are taken.
    t->end = 8 + dlen - dlen % 16;
    // Every descriptor is checked before the first trim: a bad one trims
    // nothing.
    for (uint32_t off = 8; off + 16 <= t->end; off += 16) {
        const uint64_t lba = be(list + off, 8);
        const uint64_t n = be(list + off + 8, 4);
        // The first comparison catches a sum that wraps past 64 bits, which the capacity test
        // alone would let through. Descriptors without blocks are not checked, as they are skipped
        // later.
        if (n != 0 && (lba + n < lba || lba + n > lu->capacity)) {
            kvlx_print("<6>vlxinf %s:               vlx-scsi: SCSI cmd #%u UNMAP [tid %u, lun %u] REJECTED because "
                       "range [%lu,%lu) is out of bounds.\n",
                       bus_of(lu), cmd->seq, lu->target_id, lu->lun, (unsigned long)lba, (unsigned long)(lba + n));
            unmap_track_free(t);
            answer_check(cmd, KVLX_SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
            return 0;
        }
    }
    // The tracking record takes the unit and the continuation is set before the first discard is
    // queued, because that discard may complete before the call returns.
    t->spare = cmd->bio;
    cmd->cont = unmap_continue;
    cmd->cont_data = t;
    if (unmap_continue(cmd, 0, 0, t) != 0) {
        // Nothing to trim.
        answer(cmd, nullptr, 0);
        return 0;
    }
    return 1;
}

// --- GET LBA STATUS --------------------------------------------------------------------------------

void get_lba_status(kvlx_scsi_cmd *cmd)
{
    kvlx_scsi_lu *lu = cmd->lu;
    const uint64_t first = be(cmd->cdb + 2, 8);
    // Tested before the allocation length, so a bad address is refused even when no data is asked
    // for.
    if (first >= lu->capacity) {
        kvlx_print("<6>vlxinf %s:               vlx-scsi: SCSI cmd #%u GET LBA STATUS [tid %u, lun %u] REJECTED "
                   "because LBA [%lu] is out of bounds.\n",
                   bus_of(lu), cmd->seq, lu->target_id, lu->lun, (unsigned long)first);
        answer_check(cmd, KVLX_SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
        return;
    }
    const uint32_t alloc = (uint32_t)be(cmd->cdb + 10, 4);
    // An allocation length of zero is answered as success with no data.
    if (alloc == 0) {
        answer(cmd, nullptr, 0);
        return;
    }
    // Never the initiator's length as such: at most what the buffer holds
    // and the descriptors need.
    const uint64_t extents = kvlx_scsi_lba_status_extents(lu, first);
    // An 8-byte header and 16 bytes for each extent: three extents need 56 bytes, and an
    // allocation length of 24 cuts that to the header and one descriptor.
    uint64_t size = 8 + 16 * extents;
    if (size > alloc)
        size = alloc;
    if (size > room_of(cmd))
        size = room_of(cmd);
    // The builder gets room for the header at least. With an allocation length of 4 it still fills
    // 8 bytes and answer_built sends 4 of them.
    if (size < 8)
        size = 8;
    auto *buf = static_cast<uint8_t *>(kvlx_malloc((size_t)size));
    if (buf == nullptr) {
        cmd->free_on_release = 1;
        kvlx_scsi_cmd_complete(cmd, 0, -ENOMEM, 0);
        return;
    }
    kvlx_memset(buf, 0, (size_t)size);
    const int len = kvlx_scsi_lba_status(lu, first, buf, (uint32_t)size);
    answer_built(cmd, len, buf, alloc);
    // The command is already gone here, but the response buffer belongs to this function.
    kvlx_free(buf, (size_t)size);
}

// --- other directly answered commands ---------------------------------------------------------------

void send_diagnostic(kvlx_scsi_cmd *cmd)
{
    const uint8_t *c = cmd->cdb;
    // Accepts just the default self-test (bit 2 of byte 1) without a parameter list; bytes 3 and 4
    // hold that list's length.
    if ((c[1] & 0x04) == 0 || c[3] != 0 || c[4] != 0) {
        answer_check(cmd, KVLX_SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD);
        return;
    }
    vlx_device *dev = kvlx_scsi_lu_get_device(cmd->lu);
    bool ok = dev != nullptr && dev->log.channel != nullptr;
    if (ok) {
        vortel_channel *ch = dev->log.channel;
        vortel_nand_device *nd = kelvane_channel_device(ch);
        // The test reads state already recorded for the channel and its device; it starts no I/O.
        ok = KVLX_LOAD(&ch->chan_state.state) != VORTEL_CHANNEL_BAD && (KVLX_LOAD(&nd->flags) & 1u) == 0;
    }
    if (!ok)
        answer_check(cmd, KVLX_SENSE_HARDWARE_ERROR, ASC_SELF_TEST_FAILED);
    else
        answer(cmd, nullptr, 0);
}

void request_sense(kvlx_scsi_cmd *cmd)
{
    if (cmd->cdb[1] & 0x01) { // descriptor format is not served
        answer_check(cmd, KVLX_SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD);
        return;
    }
    uint8_t *sense = nullptr;
    uint32_t slen = 0;
    kvlx_port_scsi_cmd_get_sense_buffer(cmd->pcmd, &sense, &slen);
    uint8_t data[KVLX_SENSE_BYTES];
    // Only n bytes of `data` are filled, so the length sent below must not exceed n.
    const uint32_t n = slen < KVLX_SENSE_BYTES ? slen : KVLX_SENSE_BYTES;
    kvlx_scsi_build_sense(data, n, KVLX_SENSE_NO_SENSE, 0);
    kvlx_scsi_build_sense(sense, n, KVLX_SENSE_NO_SENSE, 0);
    const uint32_t alloc = cmd->cdb[4];
    answer(cmd, data, n < alloc ? n : alloc);
}

void inquiry(kvlx_scsi_cmd *cmd, uint8_t *resp, uint32_t room)
{
    // The builder returns a length, or a negative sense value that answer_built decodes.
    const int len = kvlx_scsi_inquiry(cmd->lu, cmd->cdb, resp, room);
    const uint32_t alloc = (uint32_t)be(cmd->cdb + 3, 2);
    // The port may change the response, so this must come before answer_built copies it out and
    // ends the command. It sees the length after the cut to the allocation length.
    if (len > 0)
        kvlx_port_scsi_cmd_tweak_inq_response(cmd->pcmd, resp, (uint32_t)len < alloc ? (uint32_t)len : alloc);
    answer_built(cmd, len, resp, alloc);
}

// The whole-CDB checks that do not depend on the operation's fields.
bool cdb_too_short(kvlx_scsi_cmd *cmd, uint32_t need)
{
    if (kvlx_port_scsi_cmd_cdb_len(cmd->pcmd) >= need)
        return false;
    answer_check(cmd, KVLX_SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD);
    return true;
}

} // namespace

// Builds fixed-format sense data (0x70). Byte 7 counts the bytes after it, so 10 makes 8 + 10 = 18
// in all. A shorter buffer gets the first part; bytes past the sense data in a longer one are left
// alone.
void kvlx_scsi_build_sense(uint8_t *buf, uint32_t len, uint32_t key, uint16_t asc)
{
    uint8_t s[KVLX_SENSE_BYTES] = {};
    s[0] = 0x70;
    s[2] = (uint8_t)(key & 0x0F);
    s[7] = 10;
    s[12] = (uint8_t)(asc >> 8);
    s[13] = (uint8_t)(asc & 0xFF);
    kvlx_memcpy(buf, s, len < KVLX_SENSE_BYTES ? len : KVLX_SENSE_BYTES);
}

// Only records the result; the sense bytes are written by kvlx_scsi_cmd_complete.
void kvlx_scsi_cmd_set_check(kvlx_scsi_cmd *cmd, uint32_t key, uint16_t asc)
{
    cmd->status = KVLX_SCSI_CHECK_CONDITION;
    cmd->sense_key = key;
    cmd->asc = asc;
}

// Gives -ENOENT when the logical unit has no device and -ENOMEM when a unit or the record cannot
// be had; *out is set on success alone. The CDB is not copied, so it must stay valid as long as
// the command is in use.
int kvlx_scsi_cmd_alloc(kvlx_scsi_cmd **out, const uint8_t *cdb, kvlx_scsi_lu *lu, scsi_cmnd *pcmd)
{
    vlx_device *dev = kvlx_scsi_lu_get_device(lu);
    if (dev == nullptr)
        return -ENOENT;
    kvlx_bio *bio = kvlx_bio_try_alloc(dev);
    // A failed channel gives no units at all: its commands are still
    // answered (I/O as failed) instead of being retried for ever.
    const bool failed = dev->log.channel != nullptr &&
                        KVLX_LOAD(&dev->log.channel->chan_state.state) == VORTEL_CHANNEL_BAD;
    if (bio == nullptr && !failed)
        return -ENOMEM;
    // The request's private area holds the path's context and the unit,
    // with no room left for the command, which has its own record.
    auto *cmd = static_cast<kvlx_scsi_cmd *>(kvlx_malloc_atomic(sizeof(kvlx_scsi_cmd)));
    if (cmd == nullptr) {
        if (bio != nullptr)
            kvlx_bio_free(bio);
        return -ENOMEM;
    }
    // The completion relies on the zeroes: no continuation, no abort marker, no transferred bytes
    // and no unit to free on release.
    kvlx_memset(cmd, 0, sizeof(*cmd));
    cmd->pcmd = pcmd;
    cmd->cdb = cdb;
    vlx_list_init(&cmd->link);
    cmd->lu = lu;
    cmd->bio = bio;
    cmd->seq = (uint32_t)kvlx_atomic_add(1, &g_cmd_seq);
    *out = cmd;
    return 0;
}

kvlx_scsi_lu *kvlx_scsi_cmd_get_lu(kvlx_scsi_cmd *cmd) { return cmd->lu; }
const char *kvlx_scsi_cmd_get_bus_name(kvlx_scsi_cmd *cmd) { return kvlx_scsi_lu_get_bus_name(cmd->lu); }
uint32_t kvlx_scsi_cmd_get_global_seq_num(kvlx_scsi_cmd *cmd) { return cmd->seq; }

// Returns 1 when the command was queued. With 0 or a negative value it has already been completed
// and freed, so the caller must not complete it again.
int kvlx_scsi_cmd_rcvd(kvlx_scsi_cmd *cmd)
{
    const uint8_t *c = cmd->cdb;
    const uint8_t op = c[0];
    cmd->flags2 = 0;
    kvlx_scsi_lu *lu = cmd->lu;
    const bool unmap = enable_unmap != 0;
    // Shared by the builders below, which are given its size as their limit.
    uint8_t resp[KVLX_SCSI_RESPONSE_MAX];
    int ret = 0;
    switch (op) {
    case OP_READ6:
    case OP_WRITE6:
    case OP_READ10:
    case OP_WRITE10:
    case OP_READ12:
    case OP_WRITE12:
    case OP_READ16:
    case OP_WRITE16:
        if (!cdb_too_short(cmd, group_cdb_len(op)))
            decode_rw(cmd, group_cdb_len(op), &ret);
        return ret;
    case OP_TEST_UNIT_READY:
    case OP_FORMAT_UNIT:
    case OP_RESERVE6:
    case OP_RELEASE6:
    case OP_START_STOP:
        // These commands need no work here and report success once their CDB is long enough.
        if (!cdb_too_short(cmd, 6))
            answer(cmd, nullptr, 0);
        return 0;
    case OP_REQUEST_SENSE:
        if (!cdb_too_short(cmd, 6))
            request_sense(cmd);
        return 0;
    case OP_INQUIRY:
        if (!cdb_too_short(cmd, 6))
            inquiry(cmd, resp, sizeof resp);
        return 0;
    case OP_MODE_SENSE6:
        if (!cdb_too_short(cmd, 6))
            answer_built(cmd, kvlx_scsi_mode_sense6(lu, c, resp, sizeof resp), resp, c[4]);
        return 0;
    case OP_SEND_DIAGNOSTIC:
        if (!cdb_too_short(cmd, 6))
            send_diagnostic(cmd);
        return 0;
    case OP_READ_CAPACITY10:
        // This CDB has no allocation length, so the response is cut to its fixed 8 bytes.
        if (!cdb_too_short(cmd, 10))
            answer_built(cmd, kvlx_scsi_read_capacity10(lu, resp, sizeof resp), resp, 8);
        return 0;
    case OP_SYNC_CACHE10:
        if (cdb_too_short(cmd, 10))
            return 0;
        return decode_sync(cmd);
    case OP_SYNC_CACHE16:
        if (cdb_too_short(cmd, 16))
            return 0;
        return decode_sync(cmd);
    case OP_UNMAP:
        // With unmap switched off the command falls through to the invalid opcode answer, as GET
        // LBA STATUS does below.
        if (!unmap)
            break;
        if (cdb_too_short(cmd, 10))
            return 0;
        return decode_unmap(cmd);
    case OP_SERVICE_ACTION_IN16: {
        const uint8_t sa = c[1] & 0x1F;
        if (sa == SA_GET_LBA_STATUS && !unmap)
            break;
        if (cdb_too_short(cmd, 16))
            return 0;
        if (sa == SA_READ_CAPACITY16)
            answer_built(cmd, kvlx_scsi_read_capacity16(lu, resp, sizeof resp), resp, (uint32_t)be(c + 10, 4));
        else if (sa == SA_GET_LBA_STATUS)
            get_lba_status(cmd);
        else
            answer_check(cmd, KVLX_SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD);
        return 0;
    }
    case OP_REPORT_LUNS:
        if (!cdb_too_short(cmd, 12))
            answer_built(cmd, kvlx_scsi_report_luns(lu, c, resp, sizeof resp), resp, (uint32_t)be(c + 6, 4));
        return 0;
    default:
        break;
    }
    answer_check(cmd, KVLX_SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
    return 0;
}

// Ends a command: applies a pending abort, lets a continuation go on, turns the error into sense
// data, reports to the mid-layer and releases the command. `bytes` counts for reads and writes; a
// host_error stands for failures outside the medium's I/O and suppresses sense data.
void kvlx_scsi_cmd_complete(kvlx_scsi_cmd *cmd, uint64_t bytes, int host_error, int io_error)
{
    // An abort waiting for this command is told once the command has ended
    // towards the mid-layer, not before: the abort returns only after it.
    kvlx_scsi_abort_waiter *waiter = nullptr;
    if (cmd->abort_marker != nullptr) {
        void *m = cmd->abort_marker;
        cmd->abort_marker = nullptr;
        // The variable serves by its address alone, marking an abort that came before the unit was
        // submitted. The unit is then still the command's to free, and no waiter has to be told.
        // Any other marker is the waiter itself.
        if (m == &kvlx_scsi_aborted_unsubmitted) {
            cmd->free_on_release = 1;
            host_error = -EAGAIN;
        } else {
            io_error = -EAGAIN;
            waiter = static_cast<kvlx_scsi_abort_waiter *>(m);
        }
    }
    const uint8_t kind = cmd->io_kind;
    if (kind == KVLX_BIO_READ || kind == KVLX_BIO_WRITE)
        cmd->xfer_bytes += bytes;
    // A result of 0 means the command was queued again or has ended, and it may already be freed.
    // Only the local waiter pointer may be used on this path.
    if (cmd->cont != nullptr && cmd->cont(cmd, host_error, io_error, cmd->cont_data) == 0) {
        if (waiter != nullptr)
            kvlx_scsi_abort_waiter_done(waiter);
        return;
    }
    // -EAGAIN is tested first so that an aborted command is reported as aborted whatever its kind.
    if (io_error != 0) {
        if (io_error == -EAGAIN)
            kvlx_scsi_cmd_set_check(cmd, KVLX_SENSE_ABORTED_COMMAND, 0);
        else if (kind == KVLX_BIO_READ)
            kvlx_scsi_cmd_set_check(cmd, KVLX_SENSE_HARDWARE_ERROR, ASC_READ_ERROR);
        else if (kind == KVLX_BIO_WRITE && io_error == -EROFS)
            // The disk is write-protected, not failing.
            kvlx_scsi_cmd_set_check(cmd, KVLX_SENSE_DATA_PROTECT, ASC_WRITE_PROTECTED);
        else if (kind == KVLX_BIO_WRITE)
            kvlx_scsi_cmd_set_check(cmd, KVLX_SENSE_HARDWARE_ERROR, ASC_WRITE_ERROR);
        else if (kind == KVLX_BIO_FLUSH)
            kvlx_scsi_cmd_set_check(cmd, KVLX_SENSE_MEDIUM_ERROR, ASC_WRITE_FAULT);
        else
            kvlx_scsi_cmd_set_check(cmd, KVLX_SENSE_ILLEGAL_REQUEST, 0);
    }
    if (host_error == 0 && cmd->status == KVLX_SCSI_CHECK_CONDITION) {
        uint8_t *sense = nullptr;
        uint32_t slen = 0;
        // The buffer's own length is passed on, and the sense data is cut to fit it.
        kvlx_port_scsi_cmd_get_sense_buffer(cmd->pcmd, &sense, &slen);
        if (sense != nullptr)
            kvlx_scsi_build_sense(sense, slen, cmd->sense_key, cmd->asc);
    }
    // From here on the mid-layer has its command back, so pcmd is not used any more.
    kvlx_port_scsi_cmd_completor(cmd->pcmd, cmd->xfer_bytes, (int)cmd->status, host_error);
    // Release.
    if (cmd->on_list != KVLX_SCSI_ON_NONE) {
        // The test before the lock spares commands that were never listed from taking it; the one
        // under the lock decides, since the state may have changed in between.
        vortel_spin_lock_irqsave(&cmd->lu->lock);
        if (cmd->on_list != KVLX_SCSI_ON_NONE) {
            vlx_list_del_init(&cmd->link);
            cmd->on_list = KVLX_SCSI_ON_NONE;
        }
        vortel_spin_unlock_irqrestore(&cmd->lu->lock);
    }
    if (cmd->free_on_release && cmd->bio != nullptr) {
        // The mapping belongs to the unit's buffer list, so it is undone before the unit is freed.
        if (cmd->mapped)
            kvlx_sgl_dma_unmap(cmd->bio->sgl);
        kvlx_bio_free(cmd->bio);
    }
    kvlx_free(cmd, sizeof(*cmd));
    if (waiter != nullptr)
        kvlx_scsi_abort_waiter_done(waiter);
}
