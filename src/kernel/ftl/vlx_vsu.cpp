// Virtual storage units (see vlx_vsu.h).
#include "ftl/vlx_vsu.h"

#include <errno.h>

#include "engine/kelvane_request.h"
#include "engine/vlx_request_build.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_pps.h"
#include "ftl/vlx_ra_bitmap.h"
#include "ftl/vlx_sys_io.h"
#include "ftl/vlx_trim.h"
#include "platform/kvlx_info.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"

// The type ids are compared byte for byte with those in descriptors. This one is given to migrated
// entries with code 1.
const uint8_t vlx_vsu_type_1[16] = {0x91, 0x7e, 0x7d, 0xbf, 0x06, 0x4b, 0x42, 0x22,
                                    0xa2, 0x6e, 0xf5, 0x7e, 0x21, 0xd7, 0x5a, 0x11};
// The one type vlx_vsu_create accepts, also given to migrated entries with code 2.
const uint8_t vlx_vsu_type_2[16] = {0x67, 0x19, 0x16, 0xda, 0x78, 0xa9, 0x4e, 0xdf,
                                    0x80, 0x57, 0x50, 0x48, 0x05, 0x8b, 0xe0, 0xae};
// Accepted when descriptors are loaded, but neither vlx_vsu_create nor the migration produces it.
const uint8_t vlx_vsu_type_3[16] = {0xe8, 0x13, 0xa2, 0x62, 0xbb, 0xfa, 0x44, 0xcc,
                                    0x9a, 0xb0, 0x29, 0x10, 0xf9, 0x85, 0x7a, 0x3c};
// Identifies this module to the parameter store; migrate registers under it to reach the older
// table.
const uint8_t vlx_vsu_pps_client[16] = {0x0d, 0x06, 0x0e, 0x71, 0x06, 0xa6, 0x49, 0xda,
                                        0x91, 0xed, 0x65, 0x7b, 0x46, 0xbe, 0x72, 0xd1};

namespace {

// Bytes per entry of the older table, behind its 16-byte header: entry 2 starts at byte 16 + 2 *
// 56 = 128.
constexpr uint32_t kV3Entry = 56;

// A unit's sector is one packet payload of the log, and a descriptor fills one such sector.
uint32_t sector_size_of(vlx_device *dev) { return dev->log.data_geom.payload; }

bool known_type(const uint8_t *t)
{
    return kvlx_memcmp(t, vlx_vsu_type_1, 16) == 0 || kvlx_memcmp(t, vlx_vsu_type_2, 16) == 0 ||
           kvlx_memcmp(t, vlx_vsu_type_3, 16) == 0;
}

bool zero16(const uint8_t *t)
{
    for (int i = 0; i < 16; i++)
        if (t[i] != 0)
            return false;
    return true;
}

void set_read_only(vlx_device *dev) { vlx_log_set_write_mode(&dev->log, (int)VLX_WRITE_MODE_READONLY, 0); }

// The listed unit whose range holds `sector`, or null (mutex held).
vlx_vsu *holder(vlx_vsu_table *t, uint64_t sector)
{
    // The range test subtracts instead of adding base and length, so it cannot overflow, and a
    // unit of length 0 holds nothing. The unit's state is not looked at: deleted units stay
    // listed, so callers that care must check it.
    vlx_vsu_list *l = t->list;
    for (uint32_t i = 0; i < l->count; i++) {
        vlx_vsu *u = l->slot[i].unit;
        if (sector >= u->base && sector - u->base < u->length)
            return u;
    }
    return nullptr;
}

// Keeps the list sorted by base, which vlx_vsu_iterate_next relies on, by shifting larger bases up
// one slot. There is no check for room: vlx_vsu_create refuses a full list, and the load inserts
// at most VLX_VSU_MAX_UNITS units. The unit's minimum is added to the reserved total here.
void list_insert(vlx_vsu_table *t, vlx_vsu *u)
{
    vlx_vsu_list *l = t->list;
    uint32_t i = l->count;
    while (i > 0 && l->slot[i - 1].base > u->base) {
        l->slot[i] = l->slot[i - 1];
        i--;
    }
    l->slot[i].base = u->base;
    l->slot[i].unit = u;
    l->count++;
    t->reserved += u->phys_min;
}

// Closes the gap and clears the slot left over at the end. Unlike list_insert it leaves
// t->reserved alone, and it does not free the unit: both are the caller's work.
void list_remove(vlx_vsu_table *t, vlx_vsu *u)
{
    vlx_vsu_list *l = t->list;
    for (uint32_t i = 0; i < l->count; i++) {
        if (l->slot[i].unit != u)
            continue;
        kvlx_memmove(&l->slot[i], &l->slot[i + 1], (size_t)(l->count - i - 1) * sizeof(l->slot[0]));
        l->count--;
        kvlx_memset(&l->slot[l->count], 0, sizeof(l->slot[0]));
        return;
    }
}

vlx_vsu *new_unit(vlx_device *dev)
{
    auto *u = static_cast<vlx_vsu *>(kvlx_malloc(sizeof(vlx_vsu)));
    if (u != nullptr) {
        // Zeroing matters beyond tidiness: usage, discarded and info_dir must start at zero for a
        // new unit.
        kvlx_memset(u, 0, sizeof(*u));
        u->dev = dev;
    }
    return u;
}

// Encodes the unit into a scratch sector and writes it synchronously. The unit's state at this
// moment decides whether the descriptor keeps its type, so vlx_vsu_delete sets the state first.
int write_descriptor(vlx_device *dev, const vlx_vsu *u)
{
    const uint32_t ss = sector_size_of(dev);
    auto *buf = static_cast<uint8_t *>(kvlx_vmalloc(ss));
    if (buf == nullptr)
        return -ENOMEM;
    vlx_vsu_encode_descriptor(u, buf, ss);
    const int rc = vlx_sys_write_sync(dev, u->desc_sector, 1, buf);
    kvlx_vfree(buf, ss);
    return rc;
}

// A trim of [first, first + count) as the trim path does it, waited for.
int trim_done(kelvane_request *leader, vlx_list_node *)
{
    // The trim's own completion turns the request's status into the final one, which is stored
    // back for the waiter to see.
    leader->status = vlx_trim_complete(leader, leader->status);
    return 0;
}

int trim_sync(vlx_device *dev, uint64_t first, uint64_t count)
{
    vlx_log *log = &dev->log;
    vortel_ioctx *io = vortel_request_alloc(log->channel, VORTEL_ALLOC_WAIT);
    if (io == nullptr)
        return vortel_request_alloc_error(log->channel);
    int rc = vlx_trim_note_setup(log, io->request, first, count, 0, 0);
    if (rc != 0) {
        // Nothing has been submitted yet, so the request has to be freed here.
        vortel_request_free(io->request);
        return rc;
    }
    return vortel_request_submit_wait(io, nullptr, nullptr, trim_done);
}

struct count_walk {
    uint64_t sectors;
};

int count_run(uint64_t, uint64_t len, void *arg, uint64_t addr, lrbtree_record *)
{
    // Runs whose address is below 16 are left out of the usage.
    if (addr >= 16)
        static_cast<count_walk *>(arg)->sectors += len;
    return 0;
}

// --- info nodes -------------------------------------------------------------------------------
// The nodes read a unit's fields as they stand (each word is written whole
// under the table mutex); the tree's lock keeps a read from racing the
// removal, which runs before the record is freed.
template <uint64_t vlx_vsu::*F> int unit_u64(void *data, uint32_t cmd, kvlx_info_desc *rd, kvlx_info_desc *wr)
{
    // Commands other than 256 are refused, so the value is never changed through a node.
    if (cmd != 256)
        return -EACCES;
    // The field is loaded once into a local, and the handler works on that copy while the unit may
    // go on changing.
    uint64_t v = KVLX_LOAD(&(static_cast<vlx_vsu *>(data)->*F));
    return kvlx_info_handle_cmd(cmd, rd, wr, &v);
}

int unit_handle(void *data, uint32_t cmd, kvlx_info_desc *rd, kvlx_info_desc *wr)
{
    if (cmd != 256)
        return -EACCES;
    uint32_t v = static_cast<vlx_vsu *>(data)->handle;
    return kvlx_info_handle_cmd(cmd, rd, wr, &v);
}

// The unit's directory, named by its uuid, under the table's "VSU"; a unit
// that cannot show its nodes still serves.
void unit_info_create(vlx_vsu_table *t, vlx_vsu *u)
{
    // Does nothing without the table's directory, or when the unit already has its own, so it may
    // be called again for the same unit.
    if (t->info_dir == nullptr || u->info_dir != nullptr)
        return;
    // The text form of a uuid is 36 characters plus the terminating zero.
    char name[37];
    vlx_uuid_unparse(u->uuid, name);
    kvlx_info_node *dir = nullptr;
    if (kvlx_info_create_dir(static_cast<kvlx_info_node *>(t->info_dir), name, &dir) != 0)
        return;
    (void)kvlx_info_create_proc(dir, "phys_usage", KVLX_INFO_UINT64, 0444, unit_u64<&vlx_vsu::usage>, u, 8);
    (void)kvlx_info_create_proc(dir, "handle", KVLX_INFO_UINT32, 0444, unit_handle, u, 4);
    (void)kvlx_info_create_proc(dir, "logical-base", KVLX_INFO_UINT64, 0444, unit_u64<&vlx_vsu::base>, u, 8);
    (void)kvlx_info_create_proc(dir, "logical-len", KVLX_INFO_UINT64, 0444, unit_u64<&vlx_vsu::length>, u, 8);
    (void)kvlx_info_create_proc(dir, "phys_min_reserved_sectors", KVLX_INFO_UINT64, 0444,
                                unit_u64<&vlx_vsu::phys_min>, u, 8);
    (void)kvlx_info_create_proc(dir, "phys_max_allowed_sectors", KVLX_INFO_UINT64, 0444,
                                unit_u64<&vlx_vsu::phys_max>, u, 8);
    u->info_dir = dir;
}

void unit_info_remove(vlx_vsu *u)
{
    kvlx_info_node *dir = static_cast<kvlx_info_node *>(u->info_dir);
    kvlx_info_remove_node(&dir);
    // Cleared so that no stale node pointer is left in the unit, which stays in the list after its
    // deletion.
    u->info_dir = nullptr;
}

// Also takes a half-built table: the list may be null, and dev->vsu may not point to it yet. The
// mutex must be initialised and not held, since it is destroyed here.
void free_table(vlx_device *dev, vlx_vsu_table *t)
{
    // The nodes go first because they read the units freed below.
    vlx_vsu_info_remove(dev);
    if (t->list != nullptr) {
        // Deleted units are still in the list, so this is where their memory goes too.
        for (uint32_t i = 0; i < t->list->count; i++)
            kvlx_free(t->list->slot[i].unit, sizeof(vlx_vsu));
        kvlx_free(t->list, sizeof(vlx_vsu_list));
    }
    vortel_mutex_destroy(&t->lock);
    kvlx_free(t, sizeof(*t));
    if (dev->vsu == t)
        dev->vsu = nullptr;
}

uint32_t get32(const uint8_t *p) { return vlx_get32(p); }

// The older table in the parameter store: written as descriptors, then
// removed from the store. 1 when something migrated.
int migrate(vlx_device *dev, vlx_vsu_table *t)
{
    // Without a started parameter store there can be nothing to migrate. The result is 0 for
    // nothing done, 1 for a migrated table, or a negative error.
    if (!vlx_pps_is_started(dev))
        return 0;
    const char *name = vlx_device_name(dev);
    vlx_pps_key client{};
    int rc = vlx_pps_client_register(dev, vlx_vsu_pps_client, &client);
    if (rc != 0)
        return rc;
    const vlx_pps_key k1 = {client.client, 0, 0, 1};
    uint32_t size = 0;
    // A call without a buffer asks for the size: -EFBIG is the expected answer and fills in size,
    // while -ENOENT means there is no older table.
    rc = vlx_pps_get_value(dev, &k1, nullptr, 0, &size);
    if (rc == -ENOENT)
        return 0;
    if (rc != -EFBIG)
        return rc;
    // 72 bytes are the 16-byte header and one 56-byte entry.
    if (size < 72)
        return -EINVAL;
    auto *v = static_cast<uint8_t *>(kvlx_vmalloc(size));
    if (v == nullptr)
        return -ENOMEM;
    rc = vlx_pps_get_value(dev, &k1, v, size, &size);
    vlx_vsu scratch;
    // After a failed read the count stays 0, so the loop is skipped and the buffer is still freed
    // on the common way out.
    const uint32_t count = rc == 0 ? get32(v + 4) : 0;
    // The count is bounded before it is multiplied. A table of 3 entries must have at least 16 + 3
    // * 56 = 184 bytes.
    if (rc == 0 && (get32(v) != 3 || count > VLX_VSU_MAX_UNITS || size < 16 + kV3Entry * count)) {
        kvlx_print("<3>vlxerr %s: Invalid PPS VSU table header\n", name);
        rc = -EINVAL;
    }
    for (uint32_t i = 0; rc == 0 && i < count; i++) {
        const uint8_t *e = v + 16 + (size_t)i * kV3Entry;
        // Entries in which the first word is not 1 are passed over, but i still counts them, so
        // the others keep their handle and descriptor sector.
        if (get32(e) != 1)
            continue;
        const uint32_t code = get32(e + 4);
        if (code != 1 && code != 2) {
            kvlx_print("<3>vlxerr %s: Unknown VSU type %d\n", name, (int)code);
            rc = -EINVAL;
            break;
        }
        kvlx_memset(&scratch, 0, sizeof(scratch));
        kvlx_memcpy(scratch.type, code == 1 ? vlx_vsu_type_1 : vlx_vsu_type_2, 16);
        kvlx_memcpy(scratch.uuid, e + 8, 16);
        scratch.handle = i;
        scratch.state = VLX_VSU_ACTIVE;
        // The same rule as in vlx_vsu_create: the slot number times the largest unit size. With a
        // max_unit of 1 << 42, entry 2 starts at sector 8796093022208.
        scratch.base = (uint64_t)i * t->max_unit;
        scratch.length = vlx_get64(e + 24);
        scratch.phys_min = vlx_get64(e + 32);
        scratch.phys_max = vlx_get64(e + 40);
        // Kept for the descriptor only; a migration makes vlx_vsu_table_init count the usage again
        // from the map.
        scratch.usage = vlx_get64(e + 48);
        scratch.desc_sector = VLX_VSU_DESC_BASE + i;
        scratch.sector_size = sector_size_of(dev);
        rc = write_descriptor(dev, &scratch);
        if (rc != 0)
            kvlx_print("<3>vlxerr %s: Failed to persist VSU descriptor\n", name);
    }
    kvlx_vfree(v, size);
    if (rc != 0)
        return rc;
    // The old table goes only after all its descriptors are written. If an earlier step fails, it
    // is still in the store, and the next attach writes the same descriptors to the same sectors
    // again.
    rc = vlx_pps_delete_value(dev, &k1);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: Failed to remove PPS VSU table\n", name);
        return rc;
    }
    return 1;
}

// Reads each descriptor slot in turn and lists the units it finds. An error ends the scan with the
// units so far still listed; vlx_vsu_table_init then frees them with the table.
int load_descriptors(vlx_device *dev, vlx_vsu_table *t)
{
    const char *name = vlx_device_name(dev);
    const uint32_t ss = sector_size_of(dev);
    auto *buf = static_cast<uint8_t *>(kvlx_vmalloc(ss));
    if (buf == nullptr)
        return -ENOMEM;
    int rc = 0;
    for (uint32_t k = 0; k < VLX_VSU_MAX_UNITS && rc == 0; k++) {
        const uint64_t sector = VLX_VSU_DESC_BASE + k;
        rc = vlx_sys_read_sync(dev, sector, 1, buf);
        if (rc != 0)
            break;
        const uint32_t magic = get32(buf), version = get32(buf + 4), size = get32(buf + 8);
        // A slot whose first word is zero holds no descriptor.
        if (magic == 0)
            continue;
        if (magic != VLX_VSU_MAGIC) {
            kvlx_print("<3>vlxerr %s: Corrupt VSU descriptor block %lu: invalid magic\n", name, (unsigned long)k);
            rc = -EINVAL;
            break;
        }
        // Another version's layout is taken only when it carries at least
        // the fields read here, and only those are read.
        if (version != VLX_VSU_DESC_VERSION) {
            kvlx_print("<6>vlxinf %s: VSU descriptor too new (%d) for this software.  Attaching read-only\n", name,
                       (int)version);
            set_read_only(dev);
            if (size < VLX_VSU_DESC_SIZE || size > ss) {
                kvlx_print("<3>vlxerr %s: Corrupt VSU descriptor block %lu: invalid size\n", name, (unsigned long)k);
                rc = -EINVAL;
                break;
            }
        } else if (size != VLX_VSU_DESC_SIZE) {
            kvlx_print("<3>vlxerr %s: Corrupt VSU descriptor block %lu: invalid size\n", name, (unsigned long)k);
            rc = -EINVAL;
            break;
        }
        const uint8_t *type = buf + 64;
        // Deletion rewrites the descriptor with a zero type, so a deleted unit's slot still has a
        // valid magic and is passed over here.
        if (zero16(type))
            continue;
        if (!known_type(type)) {
            char text[37];
            vlx_uuid_unparse(type, text);
            kvlx_print("<3>vlxerr %s: Unknown VSU type %s in descriptor at %lu\n", name, text,
                       (unsigned long)sector);
            rc = -EINVAL;
            break;
        }
        const uint32_t unit_ss = get32(buf + 16);
        // A unit with another sector size is left out rather than failing the attach: the
        // remaining units load, and the device goes read-only.
        if (unit_ss != ss) {
            kvlx_print("<3>vlxerr %s: Differing VSU sector sizes not supported yet.  VSU: %d device: %d\n", name,
                       (int)unit_ss, (int)ss);
            kvlx_print("<3>vlxerr %s: Not all VSUs may be available\n", name);
            set_read_only(dev);
            continue;
        }
        bool dup = false;
        // Slots are read in rising order, so of two units with the same uuid the one in the lower
        // slot is kept.
        for (uint32_t i = 0; i < t->list->count; i++)
            dup = dup || kvlx_memcmp(t->list->slot[i].unit->uuid, buf + 80, 16) == 0;
        if (dup) {
            kvlx_print("<3>vlxerr %s: Duplicate VSU ids found\n", name);
            kvlx_print("<3>vlxerr %s: Not all VSUs may be available\n", name);
            set_read_only(dev);
            continue;
        }
        vlx_vsu *u = new_unit(dev);
        if (u == nullptr) {
            rc = -ENOMEM;
            break;
        }
        // The handle is the slot number, as in vlx_vsu_create, so a unit keeps its handle across
        // attaches. The base comes from the descriptor and is not worked out again.
        u->handle = k;
        u->state = VLX_VSU_ACTIVE;
        u->sector_size = unit_ss;
        kvlx_memcpy(u->opaque, buf + 32, 32);
        kvlx_memcpy(u->type, type, 16);
        kvlx_memcpy(u->uuid, buf + 80, 16);
        u->base = vlx_get64(buf + 96);
        u->length = vlx_get64(buf + 104);
        u->phys_min = vlx_get64(buf + 112);
        u->phys_max = vlx_get64(buf + 120);
        u->usage = vlx_get64(buf + 128);
        u->desc_sector = sector;
        // Also adds the unit's minimum to t->reserved, which rebuilds the total that
        // vlx_vsu_create checks.
        list_insert(t, u);
    }
    kvlx_vfree(buf, ss);
    return rc;
}

// Null for a null device or one without a table. Most callers answer -ENXIO then, but
// vlx_vsu_reserve_reached answers 1 and vlx_vsu_span the full count.
vlx_vsu_table *table_of(vlx_device *dev) { return dev != nullptr ? dev->vsu : nullptr; }

} // namespace

// The offsets must match those load_descriptors reads. The last field ends at byte 136, so bytes
// must be at least that; the rest of the sector is zero.
void vlx_vsu_encode_descriptor(const vlx_vsu *u, uint8_t *s, uint32_t bytes)
{
    kvlx_memset(s, 0, bytes);
    vlx_put32(s, VLX_VSU_MAGIC);
    vlx_put32(s + 4, VLX_VSU_DESC_VERSION);
    vlx_put32(s + 8, VLX_VSU_DESC_SIZE);
    vlx_put32(s + 16, u->sector_size);
    kvlx_memcpy(s + 32, u->opaque, 32);
    // A unit being deleted gets a zero type, which the load takes as an empty slot. vlx_vsu_delete
    // zeroes u->type afterwards, so a deleted unit that vlx_vsu_table_destroy writes once more has
    // a zero type as well.
    if (u->state != VLX_VSU_DELETING)
        kvlx_memcpy(s + 64, u->type, 16);
    kvlx_memcpy(s + 80, u->uuid, 16);
    vlx_put64(s + 96, u->base);
    vlx_put64(s + 104, u->length);
    vlx_put64(s + 112, u->phys_min);
    vlx_put64(s + 120, u->phys_max);
    vlx_put64(s + 128, u->usage);
}

int vlx_vsu_table_init(vlx_device *dev)
{
    // A second table would lose the first one's units.
    if (dev == nullptr || dev->vsu != nullptr)
        return -EINVAL;
    auto *t = static_cast<vlx_vsu_table *>(kvlx_malloc(sizeof(vlx_vsu_table)));
    if (t == nullptr)
        return -ENOMEM;
    kvlx_memset(t, 0, sizeof(*t));
    t->dev = dev;
    const vlx_log_info &info = dev->log.info;
    // Cache and sparse formats allow units of 1 << 42 sectors. Otherwise it is a 64th of the
    // device, rounded down to a multiple of 1048576: 100000000 sectors give 1562500, which becomes
    // 1048576.
    t->max_unit = info.cache_format || info.sparse_format ? 1ull << 42 : (info.sector_count / 64) & ~((1ull << 20) - 1);
    t->list = static_cast<vlx_vsu_list *>(kvlx_malloc(sizeof(vlx_vsu_list)));
    // Initialised before the list is checked, because free_table destroys the mutex on the failure
    // path.
    vortel_mutex_init(&t->lock, "vlx_vsu_lock");
    if (t->list == nullptr) {
        free_table(dev, t);
        return -ENOMEM;
    }
    kvlx_memset(t->list, 0, sizeof(vlx_vsu_list));
    dev->vsu = t;
    int migrated = migrate(dev, t);
    // Migration comes first, since its descriptors are then read like any others.
    int rc = migrated < 0 ? migrated : load_descriptors(dev, t);
    // Accounting changes the usage in memory, so the figure in a descriptor is as old as its last
    // write. It is taken as it stands for a device flagged as coming from a checkpoint, and
    // otherwise, or after a migration, counted again from the map.
    if (rc == 0 && (!kvlx_test_bit(VLX_DEV_F_FROM_CHECKPOINT, &dev->flags) || migrated > 0)) {
        for (uint32_t i = 0; i < t->list->count && rc == 0; i++) {
            vlx_vsu *u = t->list->slot[i].unit;
            count_walk w = {0};
            const lrbtree_enum_ops ops = {count_run, nullptr, nullptr};
            rc = u->length == 0 ? 0 : md_tree_enumerate(dev->map, u->base, u->length, &ops, &w, MD_TREE_ENUM_MERGE);
            // A range with nothing mapped is no error: its usage is 0.
            if (rc == -ENOENT)
                rc = 0;
            u->usage = w.sectors;
        }
    }
    if (rc != 0)
        free_table(dev, t);
    return rc;
}

void vlx_vsu_table_destroy(vlx_device *dev)
{
    vlx_vsu_table *t = table_of(dev);
    if (t == nullptr)
        return;
    // Writes back the current usage of the listed units before their memory goes. Write errors do
    // not stop the teardown.
    for (uint32_t i = 0; i < t->list->count; i++)
        write_descriptor(dev, t->list->slot[i].unit);
    free_table(dev, t);
}

// Works in three stages. Under the mutex the request is checked, a descriptor slot claimed and the
// unit listed as CREATING; without it the range is trimmed and the descriptor written; under it
// again the unit becomes ACTIVE, or is taken off the list and freed.
int vlx_vsu_create(vlx_device *dev, vlx_vsu_create_req *req, vlx_vsu **out)
{
    vlx_vsu_table *t = table_of(dev);
    if (t == nullptr)
        return -ENXIO;
    if (req == nullptr || out == nullptr)
        return -EINVAL;
    if (req->first != 0)
        return VLX_VSU_ERR_BAD_REQUEST;
    const char *name = vlx_device_name(dev);
    // Zero in the request means the default: the device's sector size, and the largest unit size
    // for the length.
    const uint32_t ss = req->sector_size != 0 ? req->sector_size : sector_size_of(dev);
    const uint64_t length = req->length != 0 ? req->length : t->max_unit;
    if (kvlx_memcmp(req->type, vlx_vsu_type_2, 16) != 0 || ss != sector_size_of(dev))
        return -EINVAL;
    if (length > t->max_unit) {
        kvlx_print("<6>vlxinf %s: Attempt to create device of size %lu which is larger than the max VSU size of %lu\n",
                   name, (unsigned long)length, (unsigned long)t->max_unit);
        return -EFBIG;
    }
    vortel_mutex_lock(&t->lock);
    vlx_vsu_list *l = t->list;
    int rc = 0;
    if (req->length != 0) {
        for (uint32_t i = 0; i < l->count && rc == 0; i++) {
            const vlx_vsu *u = l->slot[i].unit;
            if (u->base <= req->base + length && req->base <= u->base + u->length)
                rc = -EINVAL;
        }
    }
    for (uint32_t i = 0; i < l->count && rc == 0; i++) {
        const vlx_vsu *u = l->slot[i].unit;
        // Deleted units do not count here, so their uuid may be used again.
        if (u->state == VLX_VSU_ACTIVE && kvlx_memcmp(u->uuid, req->uuid, 16) == 0) {
            kvlx_print("<6>vlxinf %s: Duplicate VSU ID\n", name);
            rc = -EEXIST;
        }
    }
    // The minimums of the units together must fit the device: with 1000 sectors and 700 reserved,
    // a minimum of 300 passes and 301 gives -EFBIG.
    if (rc == 0 && dev->log.info.sector_count < req->phys_min + t->reserved)
        rc = -EFBIG;
    vlx_vsu *u = rc == 0 ? new_unit(dev) : nullptr;
    if (rc == 0 && u == nullptr)
        rc = -ENOMEM;
    uint64_t slot = 0;
    if (rc == 0)
        rc = vlx_mdtree_find_unmapped(dev->map, &slot, VLX_VSU_DESC_BASE, VLX_VSU_MAX_UNITS);
    // Deleted units still take up list slots, so they count towards the limit. This check is what
    // gives list_insert its room.
    if (rc == 0 && l->count == VLX_VSU_MAX_UNITS)
        rc = -ENOSPC;
    if (rc == 0) {
        int64_t net = 0;
        vlx_release_ctx rctx = {VLX_RELEASE_NOTE, nullptr};
        // Mapping the slot while the mutex is held makes the search for an unmapped slot pass over
        // it in the next create, before the descriptor itself is written.
        rc = vlx_mdtree_add(dev->map, slot, 1, 1, &net, &rctx);
    }
    if (rc != 0) {
        if (u != nullptr)
            kvlx_free(u, sizeof(*u));
        vortel_mutex_unlock(&t->lock);
        return rc;
    }
    u->state = VLX_VSU_CREATING;
    u->handle = (uint32_t)(slot - VLX_VSU_DESC_BASE);
    u->desc_sector = slot;
    // The slot fixes the position: handle 3 with a max_unit of 1048576 gives base 3145728. The
    // caller learns it through req->base.
    u->base = (uint64_t)u->handle * t->max_unit;
    req->base = u->base;
    u->length = length;
    kvlx_memcpy(u->type, req->type, 16);
    kvlx_memcpy(u->uuid, req->uuid, 16);
    u->sector_size = ss;
    u->phys_min = req->phys_min;
    u->phys_max = req->phys_max;
    list_insert(t, u);
    // The mutex is dropped for the I/O below. Lookups and iteration skip the unit while it is
    // CREATING, and vlx_vsu_account_range ignores it, so its usage stays 0 until it is active.
    vortel_mutex_unlock(&t->lock);

    rc = trim_sync(dev, u->base, u->length);
    if (rc != 0)
        kvlx_print("<6>vlxinf %s: Failed to clean VSU region\n", name);
    // The descriptor is written after the trim, so a unit found at the next attach had its range
    // trimmed first.
    if (rc == 0) {
        rc = write_descriptor(dev, u);
        if (rc != 0)
            kvlx_print("<6>vlxinf %s: Failed to persist new VSU\n", name);
    }
    vortel_mutex_lock(&t->lock);
    if (rc != 0) {
        // Taken back by hand, since list_remove does not touch the reserved total.
        t->reserved -= u->phys_min;
        list_remove(t, u);
        vortel_mutex_unlock(&t->lock);
        kvlx_free(u, sizeof(*u));
        return rc;
    }
    vortel_mutex_unlock(&t->lock);
    // The nodes are made while the unit is still CREATING. vlx_vsu_info_create handles active
    // units only, so it does not make the same directory at the same time.
    unit_info_create(t, u);
    vortel_mutex_lock(&t->lock);
    u->state = VLX_VSU_ACTIVE;
    vortel_mutex_unlock(&t->lock);
    *out = u;
    return 0;
}

// Marks the unit as gone on media and in memory, but keeps the record listed until free_table, so
// pointers handed out earlier stay valid. The unit's sectors are not trimmed here; vlx_vsu_erase
// does that.
int vlx_vsu_delete(vlx_vsu *u)
{
    if (u == nullptr || table_of(u->dev) == nullptr)
        return -ENXIO;
    vlx_vsu_table *t = u->dev->vsu;
    vortel_mutex_lock(&t->lock);
    // Of two deletes running at once, the second finds the state changed and gets -ENOENT.
    if (u->state != VLX_VSU_ACTIVE) {
        vortel_mutex_unlock(&t->lock);
        return -ENOENT;
    }
    u->state = VLX_VSU_DELETING;
    vortel_mutex_unlock(&t->lock);
    const int rc = write_descriptor(u->dev, u);
    if (rc != 0)
        return rc;
    unit_info_remove(u);
    vortel_mutex_lock(&t->lock);
    // Gives the minimum back to later creates; the unit stays in the list, so list_remove is not
    // involved.
    t->reserved -= u->phys_min;
    u->state = VLX_VSU_DELETED;
    kvlx_memset(u->type, 0, 16);
    vortel_mutex_unlock(&t->lock);
    return 0;
}

int vlx_vsu_lookup(vlx_device *dev, uint32_t handle, vlx_vsu **out)
{
    vlx_vsu_table *t = table_of(dev);
    if (t == nullptr)
        return -ENXIO;
    vortel_mutex_lock(&t->lock);
    int rc = -ENOENT;
    for (uint32_t i = 0; i < t->list->count; i++) {
        vlx_vsu *u = t->list->slot[i].unit;
        // The pointer may be used after the mutex is dropped, because a unit that was once active
        // is freed only with the table. *out is untouched when nothing matches.
        if (u->handle == handle && u->state == VLX_VSU_ACTIVE) {
            *out = u;
            rc = 0;
        }
    }
    vortel_mutex_unlock(&t->lock);
    return rc;
}

int vlx_vsu_find_by_uuid(vlx_device *dev, const uint8_t uuid[16], vlx_vsu **out)
{
    vlx_vsu_table *t = table_of(dev);
    if (t == nullptr)
        return -ENXIO;
    vortel_mutex_lock(&t->lock);
    int rc = -ENOENT;
    for (uint32_t i = 0; i < t->list->count && rc != 0; i++) {
        vlx_vsu *u = t->list->slot[i].unit;
        if (u->state == VLX_VSU_ACTIVE && kvlx_memcmp(u->uuid, uuid, 16) == 0) {
            *out = u;
            rc = 0;
        }
    }
    vortel_mutex_unlock(&t->lock);
    return rc;
}

// The cursor is a sector, not a list index, so units may come and go between calls. With units of
// 1000 sectors at 0 and 1048576 it goes 0, 1000, 1049576, then ~0, after which calls return
// -ENOENT.
int vlx_vsu_iterate_next(vlx_device *dev, uint64_t *cursor, vlx_vsu **out)
{
    vlx_vsu_table *t = table_of(dev);
    if (t == nullptr)
        return -ENXIO;
    if (*cursor == ~0ull)
        return -ENOENT;
    vortel_mutex_lock(&t->lock);
    int rc = -ENOENT;
    for (uint32_t i = 0; i < t->list->count; i++) {
        vlx_vsu *u = t->list->slot[i].unit;
        // The list is sorted by base, so the first match is the next unit in sector order.
        if (u->state == VLX_VSU_ACTIVE && u->base >= *cursor) {
            *out = u;
            *cursor = u->base + u->length;
            rc = 0;
            break;
        }
    }
    if (rc != 0)
        *cursor = ~0ull;
    vortel_mutex_unlock(&t->lock);
    return rc;
}

int vlx_vsu_iterate_first(vlx_device *dev, uint64_t *cursor, vlx_vsu **out)
{
    *cursor = 0;
    return vlx_vsu_iterate_next(dev, cursor, out);
}

// This record is not the on-media descriptor: it has no magic, and its fields sit at other
// offsets, with the uuid at 4 and the type at 20.
int vlx_vsu_get_descriptor(vlx_vsu *u, void *record, uint32_t record_size)
{
    if (record_size < 104)
        return -E2BIG;
    auto *r = static_cast<uint8_t *>(record);
    vlx_put32(r, 0);
    kvlx_memcpy(r + 4, u->uuid, 16);
    kvlx_memcpy(r + 20, u->type, 16);
    vlx_put32(r + 36, u->sector_size);
    vlx_put64(r + 40, u->base);
    vlx_put64(r + 48, u->length);
    vlx_put64(r + 56, u->phys_min);
    vlx_put64(r + 64, u->phys_max);
    return 0;
}

uint32_t vlx_vsu_get_id(vlx_vsu *u) { return u->handle; }

// Takes no lock, so vlx_vsu_find_usage can call it with the table mutex held. A null output is
// skipped.
int vlx_vsu_get_usage(vlx_vsu *u, uint64_t *usage, uint64_t *minimum, uint64_t *maximum)
{
    if (usage != nullptr)
        *usage = u->usage;
    if (minimum != nullptr)
        *minimum = u->phys_min;
    if (maximum != nullptr)
        *maximum = u->phys_max;
    return 0;
}

int vlx_vsu_get_discarded(vlx_vsu *u, uint64_t *count)
{
    *count = u->discarded;
    return 0;
}

int vlx_vsu_find_usage(vlx_device *dev, uint64_t sector, uint64_t length, uint64_t *usage, uint64_t *minimum,
                       uint64_t *maximum)
{
    vlx_vsu_table *t = table_of(dev);
    if (t == nullptr)
        return -ENXIO;
    // Sectors from VLX_VSU_SYS_START on belong to no unit.
    if (sector >= VLX_VSU_SYS_START)
        return -ENOENT;
    vortel_mutex_lock(&t->lock);
    vlx_vsu *u = holder(t, sector);
    int rc = 0;
    if (u == nullptr || u->state != VLX_VSU_ACTIVE)
        rc = -ENOENT;
    else if (length > u->base + u->length - sector)
        rc = -EINVAL;
    else
        vlx_vsu_get_usage(u, usage, minimum, maximum);
    vortel_mutex_unlock(&t->lock);
    return rc;
}

int vlx_vsu_reserve_reached(vlx_device *dev, uint64_t sector)
{
    vlx_vsu_table *t = table_of(dev);
    if (t == nullptr)
        return 1;
    vortel_mutex_lock(&t->lock);
    vlx_vsu *u = holder(t, sector);
    // Answers 1 when no reserve is left to draw on: outside a unit, or once the usage is at the
    // minimum. With a minimum of 500, a usage of 499 gives 0 and 500 gives 1.
    const int reached = u == nullptr || u->usage >= u->phys_min ? 1 : 0;
    vortel_mutex_unlock(&t->lock);
    return reached;
}

// Tells how many of count sectors can be handled before a unit boundary. With a unit at 1000 of
// length 100, a range of 200 from 1050 is cut to 50, and one from 900 to 100.
uint64_t vlx_vsu_span(vlx_device *dev, uint64_t sector, uint64_t count)
{
    vlx_vsu_table *t = table_of(dev);
    if (t == nullptr || count == 0)
        return count;
    vortel_mutex_lock(&t->lock);
    uint64_t end = sector + count;
    vlx_vsu *u = holder(t, sector);
    if (u != nullptr) {
        if (u->base + u->length < end)
            end = u->base + u->length;
    } else {
        // Up to the first unit that starts inside the range.
        vlx_vsu_list *l = t->list;
        // Looks through the whole list, pulling end in at each nearer start.
        for (uint32_t i = 0; i < l->count; i++) {
            const vlx_vsu *v = l->slot[i].unit;
            if (v->base > sector && v->base < end)
                end = v->base;
        }
    }
    vortel_mutex_unlock(&t->lock);
    return end - sector;
}

// Applies a signed change to the usage of the unit holding first. The range may not run past that
// unit, and vlx_vsu_span gives pieces that fit. Sectors outside an active unit are accepted and
// change nothing.
int vlx_vsu_account_range(vlx_device *dev, uint64_t first, uint64_t count, int64_t delta, int flags)
{
    vlx_vsu_table *t = table_of(dev);
    if (t == nullptr)
        return -ENXIO;
    if (delta == 0 || first >= VLX_VSU_SYS_START)
        return 0;
    vortel_mutex_lock(&t->lock);
    vlx_vsu *u = holder(t, first);
    int rc = 0;
    if (u != nullptr && u->state == VLX_VSU_ACTIVE) {
        if (count > u->base + u->length - first) {
            rc = -EINVAL;
        } else {
            // Done in signed arithmetic so that a negative delta lowers the usage: 100 with a
            // delta of -30 becomes 70, and with flags 1 the 30 are also added to discarded.
            u->usage = (uint64_t)((int64_t)u->usage + delta);
            if (flags == 1 && delta < 0)
                u->discarded += (uint64_t)(-delta);
        }
    }
    vortel_mutex_unlock(&t->lock);
    return rc;
}

// The id is the unit's handle. *base is written only when an active unit has it.
int vlx_vsu_base_sector(vlx_device *dev, uint32_t id, uint64_t *base)
{
    vlx_vsu *u = nullptr;
    const int rc = vlx_vsu_lookup(dev, id, &u);
    if (rc == 0)
        *base = u->base;
    return rc;
}

// Trims the unit's whole range and waits for it; the unit and its descriptor remain.
int vlx_vsu_erase(vlx_vsu *u)
{
    if (u == nullptr)
        return -EINVAL;
    return trim_sync(u->dev, u->base, u->length);
}

// Gives nodes to the units loaded at attach, which are listed without any. A repeated call keeps
// an existing "VSU" directory and fills in the units that lack their own.
int vlx_vsu_info_create(vlx_device *dev)
{
    vlx_vsu_table *t = table_of(dev);
    if (t == nullptr)
        return -ENXIO;
    if (dev->info_dir == nullptr)
        return -ENOENT;
    if (t->info_dir == nullptr) {
        kvlx_info_node *dir = nullptr;
        const int rc = kvlx_info_create_dir(static_cast<kvlx_info_node *>(dev->info_dir), "VSU", &dir);
        if (rc != 0)
            return rc;
        t->info_dir = dir;
    }
    // Creation and deletion take the same mutex: the list stands still.
    vortel_mutex_lock(&t->lock);
    for (uint32_t i = 0; i < t->list->count; i++)
        if (t->list->slot[i].unit->state == VLX_VSU_ACTIVE)
            unit_info_create(t, t->list->slot[i].unit);
    vortel_mutex_unlock(&t->lock);
    return 0;
}

void vlx_vsu_info_remove(vlx_device *dev)
{
    vlx_vsu_table *t = table_of(dev);
    if (t == nullptr || t->info_dir == nullptr)
        return;
    kvlx_info_node *dir = static_cast<kvlx_info_node *>(t->info_dir);
    // The units' directories go with "VSU".
    kvlx_info_remove_node(&dir);
    // The pointers are cleared here and in the units, so that a later vlx_vsu_info_create builds
    // the nodes anew instead of taking them as present.
    t->info_dir = nullptr;
    for (uint32_t i = 0; t->list != nullptr && i < t->list->count; i++)
        t->list->slot[i].unit->info_dir = nullptr;
}
