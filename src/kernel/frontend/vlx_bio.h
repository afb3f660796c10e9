// The I/O unit of a data device and the paths it travels: every read,
// write, trim and flush is one kvlx_bio, kept in the private area of the
// hardware request it was allocated with, from submission to completion.
// Also the block layer's start-up, the write modes and device failure, the
// block files, the caching client's registration and the data device's
// own request entry.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/kelvane_request.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_trim.h"
#include "platform/kvlx_lock.h"

struct kvlx_bio;
typedef void (*kvlx_bio_callback)(kvlx_bio *bio, uint64_t bytes, int error);

// Kinds.
inline constexpr uint8_t KVLX_BIO_READ = 1;
inline constexpr uint8_t KVLX_BIO_WRITE = 2;
inline constexpr uint8_t KVLX_BIO_DISCARD = 3;
inline constexpr uint8_t KVLX_BIO_FLUSH = 4;

// Flags.
inline constexpr uint32_t KVLX_BIO_F_PRIORITY = 1u << 0;
inline constexpr uint32_t KVLX_BIO_F_CACHE_READ = 1u << 2;
inline constexpr uint32_t KVLX_BIO_F_CACHE_DIRTY = 1u << 3;
inline constexpr uint32_t KVLX_BIO_F_SYNC = 1u << 4;
inline constexpr uint32_t KVLX_BIO_F_NOSLEEP = 1u << 5;
inline constexpr uint32_t KVLX_BIO_F_MARKED = 1u << 6;

inline constexpr uint64_t KVLX_BIO_SECTOR_NONE = ~0ull;
inline constexpr uint32_t KVLX_BIO_MAGIC = 0x6b62696fu;
// Most sectors one write or read request carries.
inline constexpr uint64_t VLX_MAX_IO_SECTORS = 2048;
// The system key space: sectors from here are notes, not data.
inline constexpr uint64_t VLX_SYSTEM_SECTOR_BASE = 0xFFFFFF00000000ull;
// Capacity of a cache-format device, in sectors.
inline constexpr uint64_t VLX_CACHE_CAPACITY = 1ull << 48;

struct kvlx_bio {
    vlx_device *dev;
    kelvane_request *req;
    kvlx_sgl *sgl;
    kvlx_dma_map *dma_map;
    int32_t result;
    uint32_t flags;
    uint64_t size;
    uint64_t offset;
    uint64_t first_sector;
    uint8_t kind;
    int32_t cpu;
    kvlx_bio_callback callback;
    void *cb_data;
    uint64_t start_us;
    uint32_t magic; // KVLX_BIO_MAGIC while the request carries an I/O unit
};

// The request's private area: the path's context (the write context of
// the write core, the read context, the trim context) first, the I/O unit
// behind it.
inline constexpr size_t KVLX_BIO_PRIV_OFFSET = 128;
static_assert(KVLX_BIO_PRIV_OFFSET + sizeof(kvlx_bio) <= KELVANE_REQUEST_PRIV_BYTES, "the unit fits the area");

inline kvlx_bio *kvlx_bio_of(kelvane_request *req)
{
    return reinterpret_cast<kvlx_bio *>(req->priv + KVLX_BIO_PRIV_OFFSET);
}

// --- I/O units -------------------------------------------------------------------------------------
kvlx_bio *kvlx_bio_alloc(vlx_device *dev);
kvlx_bio *kvlx_bio_try_alloc(vlx_device *dev);
void kvlx_bio_free(kvlx_bio *bio);
int kvlx_bio_submit(kvlx_bio *bio);
int kvlx_bio_submit_handle_retryable(kvlx_bio *bio);
void kvlx_bio_complete(kvlx_bio *bio, uint64_t bytes, int error);
int kvlx_bio_wait(kvlx_bio *bio);
int kvlx_bio_should_fail_requests(kvlx_bio *bio);
void kvlx_dump_fbio(kvlx_bio *bio);

// Bytes per sector and the exported sector count of a device.
uint32_t vlx_dev_sector_size(vlx_device *dev);
uint64_t vlx_dev_capacity(vlx_device *dev);
// Sectors the index interval lets one request carry (no bound without one).
uint64_t vlx_dev_max_request_sectors(vlx_device *dev);

// --- block layer -----------------------------------------------------------------------------------
extern vlx_list_node vlx_device_list;
int init_vlx_blk(void);
void cleanup_vlx_blk(void);

// --- read ------------------------------------------------------------------------------------------
int vlx_read_submit(vlx_device *dev, kvlx_bio *bio);
void vlx_bio_submit_next(vlx_wait_chain *wait, int error);
int vlx_blk_read_sync(vlx_device *dev, uint64_t first, uint64_t count, void *buffer);

// --- write -----------------------------------------------------------------------------------------
int vlx_write_submit(vlx_device *dev, kvlx_bio *bio);
int vlx_txn_complete_write_request(kelvane_request *leader, vlx_list_node *free_list);
int vlx_blk_write_sync(vlx_device *dev, uint64_t first, uint64_t count, const void *buffer);

// --- trim and flush --------------------------------------------------------------------------------
int vlx_handle_discard_bio(vlx_device *dev, kvlx_bio *bio);
int vlx_trim_range(vlx_device *dev, kvlx_bio *bio, uint64_t first, uint64_t count, int wait);
int vlx_trim_ioctl(vlx_device *dev, void *user_record);
int vlx_flush_submit(vlx_device *dev, kvlx_bio *bio);
// The trim note's set-up and completion are the flash translation layer's
// (ftl/vlx_trim.h); its context sits before the unit.
static_assert(sizeof(vlx_trim_ctx) <= KVLX_BIO_PRIV_OFFSET, "the trim context fits before the unit");

// --- atomic writes ---------------------------------------------------------------------------------
// The atomic write's own result: refused (no atomic-write feature, or a
// request from the control device).
inline constexpr int VLX_ATOMIC_UNSUPPORTED = -252;
inline constexpr uint32_t VLX_ATOMIC_MAX_ENTRIES = 32;
inline constexpr uint32_t VLX_ATOMIC_MAX_WRITE_BYTES = 0x20000;
inline constexpr uint32_t VLX_ATOMIC_MAX_PAGES = 1088;
inline constexpr uint32_t VLX_ATOMIC_POOL_CONTEXTS = 128;
inline constexpr uint32_t VLX_ATOMIC_EXTRA_BYTES = 8704;
// Entry flags: exactly one of them.
inline constexpr uint32_t VLX_ATOMIC_WRITE = 1u << 0;
inline constexpr uint32_t VLX_ATOMIC_TRIM = 1u << 1;
// Call flags of vlx_atomic_write.
inline constexpr uint32_t VLX_ATOMIC_F_USER = 1u << 0;
inline constexpr uint32_t VLX_ATOMIC_F_CONTROL = 1u << 1;

// The driver's form of one entry of a vector.
struct vlx_atomic_entry {
    uint64_t addr; // buffer: a multiple of 8
    uint32_t length;
    uint32_t flags;
    uint64_t first;
};
static_assert(sizeof(vlx_atomic_entry) == 24, "atomic entry layout");
// The in-kernel callers' form.
struct vlx_atomic_kentry {
    uint64_t addr;
    uint64_t length;
    uint64_t first;
    uint32_t flags;
    uint32_t pad;
};
static_assert(sizeof(vlx_atomic_kentry) == 32, "in-kernel atomic entry layout");

struct vlx_atomic_ioctx {
    vlx_list_node link;
    vlx_log *log;
    kvlx_sgl *sgl;
    kvlx_dma_map *dma_map;
    vlx_atomic_entry *vec;   // room for VLX_ATOMIC_MAX_ENTRIES
    uint8_t *extra;          // VLX_ATOMIC_EXTRA_BYTES
    uint64_t start_us;
    uint32_t count;
    int done;
    int result;
    vortel_condvar done_cv;  // "vlx_atomic_req"
    vortel_spinlock done_lk; // "vlx_atomic_req"
    uint64_t bytes_done;
};
struct vlx_atomic_pool {
    vlx_atomic_ioctx ctx[VLX_ATOMIC_POOL_CONTEXTS];
    uint32_t made; // contexts set up
    uint32_t free_count;
    vlx_list_node free;
    vortel_condvar cv;  // "vlx_atomic_ioctx_available_cv"
    vortel_spinlock lk; // "vlx_atomic_ioctx_available_lk"
};

int vlx_atomic_pool_init(vlx_device *dev);
void vlx_atomic_pool_free(vlx_device *dev);
vlx_atomic_ioctx *vlx_atomic_ioctx_get(vlx_device *dev);
void vlx_atomic_ioctx_put(vlx_device *dev, vlx_atomic_ioctx *ctx);
int vlx_atomic_write(vlx_device *dev, const void *vec, uint32_t count, uint32_t *bytes_written, uint32_t flags);
int kvlx_handle_atomic(vlx_device *dev, const vlx_atomic_kentry *vec, uint32_t count, uint32_t *bytes_written,
                       uint32_t flags);
// The atomic-write request record (32-bit entry count, 32-bit bytes
// written out, the vector from offset 8), from user space through the
// control side: the worker of both request entries.
int vlx_atomic_write_ioctl(vlx_device *dev, void *user_record);
// The discard note of an atomic write cut short, prepared by the rebuild:
// appended (and kept valid) at the attach; 0 without one.
int vlx_attach_discard_partial_atomic(vlx_log *log);

// --- write modes and failure -----------------------------------------------------------------------
int vlx_set_write_mode(vlx_device *dev, int mode, int reason);
uint32_t vlx_get_write_mode(vlx_device *dev);
uint32_t vlx_get_write_mode_reason(vlx_device *dev);
const char *vlx_write_mode_reason_text(int reason);
int vlx_device_fail(vlx_device *dev, const char *text);
int vlx_device_fail_with_reason(vlx_device *dev, int reason, uint64_t a, uint64_t b);
// The read-only half of the above: a running device that still took writes
// refuses them from now on and goes on serving reads. False when the device
// was not switched (it is not running, or was read-only already).
bool vlx_device_fail_read_only(vlx_device *dev, int reason);
int vlx_device_ptrim_available(vlx_device *dev);
uint32_t vlx_device_lrbtree_mode(vlx_device *dev);
void vlx_device_set_name(vlx_device *dev, const char *name);
struct vortel_nand_device;
vlx_device *kvlx_vlx_device_from_nand_dev(vortel_nand_device *nand);

// --- caching client --------------------------------------------------------------------------------
inline constexpr uint32_t VLX_CACHE_REG_SLOTS = 37;
struct vlx_cache_registration {
    void *slot[VLX_CACHE_REG_SLOTS];
};
static_assert(sizeof(vlx_cache_registration) == 296, "registration record layout");
struct vlx_cache_callback_version {
    uint32_t word[4];
};
// Registration on a data device: its log becomes the handle of the
// destage slots. Detaching the device forgets the handle.
int kvlx_tamsel_register_handlers(vlx_device *dev, vlx_cache_registration *rec);
int kvlx_tamsel_unregister_handlers(void);
int kvlx_tamsel_get_mzl_callback_version(vlx_cache_callback_version *rec);
void vlx_cache_hooks_forget(vlx_device *dev);
// Slot 12: the cache statistics record, with the destager's counters (at
// least VLX_CACHE_STATS_BYTES); only the listed fields are written.
int vlx_cache_stats(vlx_log *log, void *record);
// Valid packets over the data erase blocks.
uint64_t vlx_cache_valid_packets(vlx_log *log);
inline constexpr uint32_t VLX_CACHE_STATS_BYTES = 848;

// --- block files -----------------------------------------------------------------------------------
inline constexpr uint32_t VLX_BLK_FILES_MAX = 32;
inline constexpr uint32_t VLX_BLK_FILE_STAGE = 16384;
struct vlx_blk_file;
struct vlx_blk_file_list {
    vlx_list_node head;
    uint32_t count;
    vortel_mutex lock; // "vlx_blk_file_list_access_mutex"
};
struct vlx_blk_file {
    uint64_t first;
    uint64_t count;
    uint8_t stage[VLX_BLK_FILE_STAGE];
    uint32_t staged;
    uint64_t position;
    uint64_t high_water;
    vlx_list_node link;
    vlx_device *dev;
    vortel_mutex lock; // "vlx_blk_file_access_mutex"
};
int vlx_blk_files_init(vlx_device *dev);
void vlx_blk_files_free(vlx_device *dev);
int vlx_blk_file_open(vlx_device *dev, vlx_blk_file **out, uint32_t *sector_size, uint64_t first, uint64_t count);
int vlx_blk_file_close(vlx_blk_file *file);
int vlx_blk_file_read(vlx_blk_file *file, void *buffer, uint64_t bytes, uint64_t *done);
int vlx_blk_file_write(vlx_blk_file *file, const void *buffer, uint64_t bytes, uint64_t *done, int flush);
int vlx_blk_file_seek(vlx_blk_file *file, uint64_t offset);
int vlx_blk_file_flush(vlx_blk_file *file);
int vlx_blk_file_size(vlx_blk_file *file, uint64_t *bytes);
int vlx_blk_file_tell(vlx_blk_file *file, uint64_t *bytes);

// --- the data device's request entry ---------------------------------------------------------------
// arg is a user address; requests 80 to 82 take kernel records.
int vlx_ioctl(vlx_device *dev, uint32_t cmd, void *arg);
