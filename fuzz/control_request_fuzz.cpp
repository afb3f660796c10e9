// Control requests through the dispatcher of one loaded device (the module
// over the golden card, its NAND in a media file in memory, its channel
// running with its LEB map, no data device attached): a request number
// (a listed one, or any 32 bits: unlisted, wrong size or direction bits),
// the device in free, locked or minimal mode, and a record the caller's
// buffer holds, with the caller's copies failing after a chosen number of
// bytes. The caller's address space is only that buffer: a copy the driver
// makes from or to anywhere else fails as it would against a real process
// (the simulated host's own copy would reach any address).
//
// The device is set up once for the process. After each input the device
// lock, minimal mode and the driver's tunables go back to how the load left
// them, and so do the channel's client state (a data device an attach left
// is detached), the erase blocks a request programmed or erased (a format,
// a map write, a raw write) and the LEB map in memory; each is compared
// with how set-up left it and put back only when the input changed it.
//
// Input: mode byte (bit 0 locked, bit 1 locked by the caller, bit 2
// minimal, bit 3 copies fail, bit 4 the number is the next four bytes),
// number byte or four, copy budget (two bytes), then the record.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include <stdlib.h>

#include <string>

#include "card/hardware_description.h"
#include "card/mid_gen.h"
#include "card/nand_model.h"
#include "card/pci_card.h"
#include "media/tests/card_eeprom.h"
#include "frontend/vlx_dev.h"
#include "fuzz_support.h"
#include "media/kelvane_device.h"
#include "module/vlx_module.h"
#include "platform/kvlx_ctl.h"
#include "platform/module_params.h"
#include "platform/vlx_params.h"
#include "media/kelvane_pipeline.h"
#include "media/kelvane_smp.h"
#include "media/vlx_ebmap.h"
#include "engine/vlx_channel_state.h"
#include "frontend/vlx_attach.h"
#include "ftl/vlx_log.h"
#include "vmk/miscdev.h"
#include "vmk/pci.h"
#include "vmk/sim.h"
#include "vmk/mem.h"
#include "vmk/dma.h"
#include "vortel_ioctl.h"

namespace {

constexpr size_t kBuffer = 65536;

struct caller {
  uint8_t *base;
  size_t size;
};
caller g_caller;
card::NandModel *g_nand;
card::PciCard *g_card;
vortel_nand_device *g_dev;
vmk_sim_file *g_file;

bool inside(const void *p, unsigned long n) {
  const auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(g_caller.base);
  return a >= b && n <= g_caller.size && a - b <= g_caller.size - n;
}

unsigned long caller_copy(void *, int direction, void *to, const void *from, unsigned long n) {
  const void *user = direction == VMK_SIM_COPY_FROM_USER ? from : to;
  if (!inside(user, n)) return n;
  std::memcpy(to, from, n);
  return 0;
}

// Every tunable of the driver (module parameters and the configuration
// table's variables) as the load left them: a request that sets one is put
// back after its input.
struct tunables {
#define FZ_FIELD_PARAM_INT(name) int name;
#define FZ_FIELD_PARAM_STR(name) char name[VLX_CONFIG_STRING_BYTES];
#define FZ_FIELD_VAR_INT(name) int name;
#define FZ_FIELD_VAR_STR(name) char name[VLX_CONFIG_STRING_BYTES];
#define FZ_FIELD_CONST_INT(name)
#define FZ_FIELD_CONST_STR(name)
#define FZ_FIELD(KEY, name, type, def, mn, mx, access, backing, desc) FZ_FIELD_##backing##_##type(name)
  VLX_CONFIG_TABLE(FZ_FIELD)
#define FZ_FIELD_EXTRA(name, def, has, desc) int name;
  VLX_EXTRA_PARAMS(FZ_FIELD_EXTRA)
};
tunables g_tunables;

#define FZ_COPY_INT(to, from) to = from;
#define FZ_COPY_STR(to, from) std::memcpy(to, from, VLX_CONFIG_STRING_BYTES);
#define FZ_COPY_CONST(to, from)
#define FZ_SAVE_PARAM_INT(name) FZ_COPY_INT(g_tunables.name, ::name)
#define FZ_SAVE_PARAM_STR(name) FZ_COPY_STR(g_tunables.name, ::name)
#define FZ_SAVE_VAR_INT(name) FZ_COPY_INT(g_tunables.name, ::name)
#define FZ_SAVE_VAR_STR(name) FZ_COPY_STR(g_tunables.name, ::name)
#define FZ_SAVE_CONST_INT(name)
#define FZ_SAVE_CONST_STR(name)
#define FZ_SAVE(KEY, name, type, def, mn, mx, access, backing, desc) FZ_SAVE_##backing##_##type(name)
#define FZ_SAVE_EXTRA(name, def, has, desc) FZ_COPY_INT(g_tunables.name, ::name)
#define FZ_PUT_PARAM_INT(name) FZ_COPY_INT(::name, g_tunables.name)
#define FZ_PUT_PARAM_STR(name) FZ_COPY_STR(::name, g_tunables.name)
#define FZ_PUT_VAR_INT(name) FZ_COPY_INT(::name, g_tunables.name)
#define FZ_PUT_VAR_STR(name) FZ_COPY_STR(::name, g_tunables.name)
#define FZ_PUT_CONST_INT(name)
#define FZ_PUT_CONST_STR(name)
#define FZ_PUT(KEY, name, type, def, mn, mx, access, backing, desc) FZ_PUT_##backing##_##type(name)
#define FZ_PUT_EXTRA(name, def, has, desc) FZ_COPY_INT(::name, g_tunables.name)

void save_tunables() {
  VLX_CONFIG_TABLE(FZ_SAVE)
  VLX_EXTRA_PARAMS(FZ_SAVE_EXTRA)
}
void put_tunables_back() {
  VLX_CONFIG_TABLE(FZ_PUT)
  VLX_EXTRA_PARAMS(FZ_PUT_EXTRA)
}

// The card's media as the load left them: the image of every erase block
// that held anything (an erased one has none), and the programs and erases
// each block had seen. A request that programs or erases (a format, a map
// write or reset, a parameter-store change, a raw write) changes the
// counts; the blocks it touched are put back after its input.
struct media_snapshot {
  std::vector<card::NandModel::BlockImage> images;  // [pipeline * blocks + block]
  std::vector<std::pair<uint64_t, uint64_t>> counts;
  uint64_t operations = 0;
};
media_snapshot g_media;

void snapshot_media() {
  const card::NandGeometry &geo = g_nand->geometry();
  const size_t n = size_t(geo.pipelines) * geo.blocks;
  g_media.images.assign(n, {});
  g_media.counts.assign(n, {});
  for (unsigned p = 0; p < geo.pipelines; ++p)
    for (uint32_t b = 0; b < geo.blocks; ++b) {
      g_media.images[p * geo.blocks + b] = g_nand->block_image(p, b);
      g_media.counts[p * geo.blocks + b] = {g_nand->program_count(p, b), g_nand->erase_count(p, b)};
    }
  g_media.operations = g_nand->operation_count();
}

// The channel's LEB map in memory as the load left it: the map's own words
// (copy locations, which copies may be appended to, the hold, the loaded
// flag, the media event log's first chunk with its counts and cursors),
// its entries and the two copies' header images, and whether it is dirty.
// A request that retires a pad, adds an event, resets, holds or writes the
// map changes them; they are put back after the input, with the media, so
// that the next input's map writes land where the media have room for
// them and its reads see the load's map. The load's event log fits the
// log's first chunk (checked at set-up), so putting the log back frees the
// chunks an input added and copies the first one back.
struct map_state {
  alignas(vlx_ebmap) unsigned char words[sizeof(vlx_ebmap)];
  std::vector<vlx_ebmap_rec> entries;
  std::vector<uint8_t> headers;
  uint32_t dirty = 0;
};
map_state g_map;

// The map's words a copy may put back: everything but its two locks.
constexpr size_t kMapHead = offsetof(vlx_ebmap, lock);
constexpr size_t kMapTail = offsetof(vlx_ebmap, noted);

void save_map() {
  vortel_channel *ch = &g_dev->channel;
  vlx_ebmap *map = ch->ebmap;
  VLX_FUZZ_CHECK(map != nullptr);
  vortel_mutex_lock(&map->lock);
  VLX_FUZZ_CHECK(map->first.next == nullptr);
  std::memcpy(g_map.words, static_cast<const void *>(map), sizeof g_map.words);
  g_map.entries.assign(map->entries, map->entries + map->entry_count);
  g_map.headers.assign(map->header_images, map->header_images + 2 * VLX_EBMAP_HEADER_BYTES);
  g_map.dirty = ch->ebmap_dirty;
  vortel_mutex_unlock(&map->lock);
}

bool map_as_saved(const vortel_channel *ch, const vlx_ebmap *map) {
  const auto *now = reinterpret_cast<const unsigned char *>(map);
  return std::memcmp(now, g_map.words, kMapHead) == 0 &&
         std::memcmp(now + kMapTail, g_map.words + kMapTail, sizeof g_map.words - kMapTail) == 0 &&
         std::memcmp(map->entries, g_map.entries.data(), g_map.entries.size() * sizeof(vlx_ebmap_rec)) == 0 &&
         std::memcmp(map->header_images, g_map.headers.data(), g_map.headers.size()) == 0 &&
         ch->ebmap_dirty == g_map.dirty;
}

// Puts the map back when the input changed it; true when it did. A map
// made again (a reload of the manufacturing information restarts the
// channel) keeps its own buffers and takes the saved words and contents.
bool put_map_back() {
  vortel_channel *ch = &g_dev->channel;
  vlx_ebmap *map = ch->ebmap;
  VLX_FUZZ_CHECK(map != nullptr && map->entry_count == g_map.entries.size());
  if (map_as_saved(ch, map)) return false;
  vortel_mutex_lock(&map->lock);
  vlx_mel_clear(map, map->pool != nullptr);
  const vlx_ebmap own = *map;  // its buffers, engine and media access
  auto *bytes = reinterpret_cast<unsigned char *>(map);
  std::memcpy(bytes, g_map.words, kMapHead);
  std::memcpy(bytes + kMapTail, g_map.words + kMapTail, sizeof g_map.words - kMapTail);
  map->header_images = own.header_images;
  map->free_chunks = own.free_chunks;
  map->pool = own.pool;
  map->pool_bytes = own.pool_bytes;
  map->page_buf = own.page_buf;
  map->verify_buf = own.verify_buf;
  map->page_bytes = own.page_bytes;
  map->mac_engine = own.mac_engine;
  map->media = own.media;
  map->entries = own.entries;
  map->first.next = nullptr;
  map->tail = &map->first;
  map->cursor_chunk[0] = map->cursor_chunk[1] = &map->first;
  std::memcpy(static_cast<void *>(map->entries), g_map.entries.data(), g_map.entries.size() * sizeof(vlx_ebmap_rec));
  std::memcpy(map->header_images, g_map.headers.data(), g_map.headers.size());
  ch->ebmap_dirty = g_map.dirty;
  vortel_mutex_unlock(&map->lock);
  return true;
}

// The channel's client state as the load left it (no data device: the
// module was loaded without an attach): the state word, the client's hooks
// and words, the low-level holds and the format's flag, and the result of
// the card's last attach, which the driver information reports. An attach
// request over media a format left, or one that fails, changes them.
struct client_words {
  int32_t state;
  const vlx_channel_client_ops *ops;
  const vlx_groom_slot_ops *groom;
  void *ctx, *ptr[2], *device;
  uint32_t kind, word, ll_held, format_busy;
  int32_t ll_users, ll_result, last_attach;
  uint32_t attach_disabled;
  bool operator==(const client_words &) const = default;
};
client_words g_client;

client_words client_now() {
  const vortel_channel *ch = &g_dev->channel;
  return {KVLX_LOAD(&ch->client_state.state), ch->client_ops, ch->groom_slot_ops, ch->client_ctx,
          {ch->client_ptr[0], ch->client_ptr[1]}, ch->client_device, ch->client_kind, ch->client_word,
          ch->ll_held, ch->format_busy, ch->ll_users, ch->ll_result, g_dev->last_attach_result,
          g_dev->attach_disabled};
}

// A data device an input attached is detached by the driver's own detach
// (without saving: its media go back); then the words go back.
bool put_client_back() {
  vortel_channel *ch = &g_dev->channel;
  if (client_now() == g_client) return false;
  if (ch->client_device != nullptr && ch->client_device != g_client.device) {
    vlx_log *log = vlx_channel_log(ch);
    if (log != nullptr) (void)vlx_detach(log->device, VLX_DETACH_NO_SAVE | VLX_DETACH_FORCE);
  }
  vortel_spin_lock_irqsave(&ch->client_state.lock);
  ch->client_state.state = g_client.state;
  vortel_spin_unlock_irqrestore(&ch->client_state.lock);
  ch->client_ops = g_client.ops;
  ch->groom_slot_ops = g_client.groom;
  ch->client_ctx = g_client.ctx;
  ch->client_ptr[0] = g_client.ptr[0];
  ch->client_ptr[1] = g_client.ptr[1];
  ch->client_device = g_client.device;
  ch->client_kind = g_client.kind;
  ch->client_word = g_client.word;
  vortel_mutex_lock(&ch->coarse_lock);
  ch->ll_held = g_client.ll_held;
  ch->ll_users = g_client.ll_users;
  ch->format_busy = g_client.format_busy;
  vortel_mutex_unlock(&ch->coarse_lock);
  ch->ll_result = g_client.ll_result;
  g_dev->last_attach_result = g_client.last_attach;
  g_dev->attach_disabled = g_client.attach_disabled;
  return true;
}

// Puts back every block the input programmed or erased; the number of
// blocks put back.
unsigned restore_media() {
  const uint64_t ops = g_nand->operation_count();
  if (ops == g_media.operations) return 0;
  const card::NandGeometry &geo = g_nand->geometry();
  unsigned restored = 0;
  for (unsigned p = 0; p < geo.pipelines; ++p)
    for (uint32_t b = 0; b < geo.blocks; ++b) {
      const std::pair<uint64_t, uint64_t> now = {g_nand->program_count(p, b), g_nand->erase_count(p, b)};
      auto &was = g_media.counts[p * geo.blocks + b];
      if (now == was) continue;
      g_nand->restore_block(p, b, g_media.images[p * geo.blocks + b]);
      was = now;
      ++restored;
    }
  g_media.operations = ops;
  return restored;
}

// The board monitor's thread stops for the process, its tables kept: on the
// fast clock it would pass every few microseconds, reading the power monitor
// and the sensors over the card's I2C bus, taking a third of the
// process's time and holding the bus the requests wait for. The tables and
// sample rings it leaves are refreshed once here, so that the sensor,
// power and throttle requests read what a running monitor would have
// given them; what they change the monitor would act on is not acted
// on in the background (nothing a request returns).
void quiet_board_monitor() {
  kelvane_smp_stop(g_dev);
  kelvane_smp_rings_init(g_dev);
  kelvane_smp_alloc_tables(g_dev);
  kelvane_smp_refresh_tables(g_dev);
  kelvane_smp_pass(g_dev, vortel_getmicrotime());
}

// A reload of the manufacturing information reads the card's cached record
// and restarts the channel, which rediscovers its banks over the card: what
// it does depends on the device's state (locked, minimal) and the request's
// number, never on the caller's record. It runs once for each of those per
// process; an input that repeats one is answered without the restart.
std::set<std::pair<uint32_t, uint8_t>> g_reloads;
bool repeats_reload(uint32_t number, uint8_t mode) {
  if (number != VORTEL_IOCTL_RELOAD_MIDPROM) return false;
  return !g_reloads.insert({number, uint8_t(mode & 7)}).second;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vmk_sim_host_config cfg;
  vmk_sim_host_config_defaults(&cfg);
  // Driver timeouts pass quickly; nothing waits for a real second.
  cfg.clock_mode = VMK_SIM_CLOCK_FAST;
  cfg.clock_speed = 1000.0;
  VLX_FUZZ_CHECK(vmk_sim_host_start(&cfg) == VMK_OK);
  vmk_sim_pci_reset();
  vlx_module_params_reset();
  char dir[] = "/dev/shm/vlx-control-fuzzXXXXXX";
  VLX_FUZZ_CHECK(mkdtemp(dir) != nullptr);
  const std::string media = std::string(dir) + "/card0.nand";
  g_nand = new card::NandModel(card::HardwareDescription::golden(), media);
  // The model holds its media file open for the process: its name goes at
  // once, so that no run leaves its card's media behind.
  VLX_FUZZ_CHECK(unlink(media.c_str()) == 0 && rmdir(dir) == 0);
  // Nothing else reads the card's media file, so the card owes a page's
  // codewords until something looks at them (a read sees the same bytes and
  // reports either way): a map write encoded every page it programmed.
  g_nand->set_parity_owed(true);
  // The card keeps no log of its register writes, transfers and events:
  // nothing reads them here, and their growth made most inputs end with
  // more allocations than they began with, each then scanned for leaks.
  card::CardConfig card_cfg;
  card_cfg.log_limit = 0;
  g_card = new card::PciCard(card_cfg, g_nand);
  card::mid::CardDescription mid;
  mid.board_serial = "100002";
  mediatest::add_mid_eeprom(*g_card, mid);
  card::PciSlot slot;
  slot.bus = 6;
  VLX_FUZZ_CHECK(g_card->plug(slot) >= 0);
  const char *params[] = {"auto_attach=0"};
  int result = 0;
  VLX_FUZZ_CHECK(vmk_sim_module_load(vlx_module_info(), 1, params, &result) == VMK_OK);
  g_dev = vortel_nand_get_first();
  VLX_FUZZ_CHECK(g_dev != nullptr && g_dev->minimal_mode == 0);
  VLX_FUZZ_CHECK(vmk_sim_dev_open(g_dev->control_name, &g_file) == 0);
  g_caller.base = new uint8_t[kBuffer];
  g_caller.size = kBuffer;
  vmk_sim_user_copy_set_thread_hook(caller_copy, nullptr);
  save_tunables();
  quiet_board_monitor();
  snapshot_media();
  save_map();
  g_client = client_now();
  g_nand->clear_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  const uint8_t mode = data[0];
  size_t at = 1;
  uint32_t number = 0;
  if (mode & 0x10) {
    if (size < at + 4) return 0;
    std::memcpy(&number, data + at, 4);
    at += 4;
  } else {
    number = vortel_ioctl_rows[data[at] % VORTEL_IOCTL_COUNT].number;
    at += 1;
  }
  if (size < at + 2) return 0;
  const long long budget = data[at] | data[at + 1] << 8;
  at += 2;
  std::memset(g_caller.base, 0, g_caller.size);
  std::memcpy(g_caller.base, data + at, std::min(size - at, g_caller.size));

  const int32_t me = int32_t(getpid());
  kvlx_atomic_set(&g_dev->lock_count, mode & 1 ? 1 : 0);
  g_dev->lock_owner = mode & 1 ? (mode & 2 ? me : me + 1) : -1;
  g_dev->minimal_mode = mode & 4 ? 1 : 0;
  vmk_sim_user_copy_fault(mode & 8 ? budget : -1);
  if (!repeats_reload(number, mode)) vmk_sim_dev_ioctl(g_file, number, reinterpret_cast<unsigned long>(g_caller.base));
  vmk_sim_user_copy_fault(-1);
  // The channel's worker completes what the request submitted before the
  // media go back (a request returns once its operations completed).
  (void)put_client_back();
  (void)restore_media();
  (void)put_map_back();
  // The next input starts from the same device state and tunables.
  kvlx_atomic_set(&g_dev->lock_count, 0);
  g_dev->lock_owner = -1;
  g_dev->minimal_mode = 0;
  put_tunables_back();
  vmk_sim_log_clear();
  // The NAND's command log goes with the input that filled it: an input
  // whose commands stayed in it ended with more allocations than it began
  // with, and libFuzzer scans the heap for leaks after every such input.
  g_nand->clear_logs();
  return 0;
}
