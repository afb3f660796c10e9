// TEMPORARY forms of the bring-up layers the PCI attach calls (controller
// start, pipeline registration and teardown, hardware stop, the
// management-processor link, the older record layout and the board LEDs),
// until those layers replace them. They keep only what the attach and
// remove rely on: the device gets its names, shared objects and
// manufacturing-information cache, is registered with the device layer, and
// is undone again.
#include "standins/media.h"

#include "engine/kelvane_addr.h"
#include "engine/kelvane_regs.h"
#include "engine/vlx_ebmap_rec.h"
#include "engine/vortel_channel.h"
#include "engine/vlx_backhalf.h"
#include "engine/vlx_chan_fail.h"
#include "engine/vlx_bch_codes.h"
#include "engine/vlx_ecc.h"
#include "engine/vlx_mac.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_submit.h"

#include "media/kelvane_device.h"
#include "media/kelvane_hw.h"
#include "media/vlx_mid.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "platform/vlx_params.h"
#include "standins/engine.h"

struct kelvane_standin_script kelvane_standin_script;

namespace {
// The product name, from the first record that has one.
// Works on a copy: the cached entry may be flushed while it is read.
void load_product_name(struct vortel_nand_device *dev) {
  static const uint32_t homes[] = {VLX_MID_EEPROM_ADAPTER_A, VLX_MID_EEPROM_ADAPTER_B, VLX_MID_EEPROM_MAIN};
  auto *rec = static_cast<struct vlx_mid_record *>(kvlx_malloc(sizeof(struct vlx_mid_record)));
  if (!rec) return;
  for (uint32_t home : homes) {
    struct vlx_mid_address addr = {};
    addr.device = home;
    if (vlx_mid_read_record(&dev->channel, &addr, rec) != 0) continue;
    struct vlx_mid_cursor c;
    vlx_mid_cursor_init(&c, rec);
    if (vlx_mid_section_find(&c, VLX_MID_SECTION_PRODUCT) == 0 && vlx_mid_item_find(&c, 1) == 0 &&
        vlx_mid_item_string(&c, dev->product_name, sizeof(dev->product_name)) == 0)
      break;
  }
  kvlx_free(rec, sizeof(*rec));
}
}  // namespace

int kelvane_controller_start(struct vortel_nand_device *dev, uint8_t ctl_number, uint32_t pipeline,
                             struct vortel_nand_device *master) {
  kelvane_device_list_add(dev);
  dev->master_channel = &master->channel;
  dev->hooks = &kelvane_device_hook_table;
  dev->devnum = ctl_number;
  kvlx_snprintf(dev->control_name, sizeof(dev->control_name), "vxc%d", int(ctl_number));
  dev->i2c_mutex = &kelvane_i2c_adapter_mutex;
  dev->lock_owner = -1;
  vortel_init_spin(&dev->poll_lock, "vlx_poll");
  kvlx_poll_init(&dev->poll_wait);
  vlx_mid_cache_init(&dev->channel);
  if (kelvane_load_midprom) load_product_name(dev);
  if (kelvane_standin_script.controller_start) kelvane_standin_script.controller_start(dev);
  return 0;
}

namespace {
// The back half's entries: the engine's front half; the packetizer,
// interrupt and card-side entries stay empty until those Parts are built.
const kelvane_bh_ops bh_ops = {
    .validate = vortel_request_validate,
    .requeue = vortel_request_requeue,
    .requeue_released = vortel_request_requeue_released,
    .free_list = vortel_request_free_list,
    .signal_done = vortel_request_signal_done,
    .channel_fail = kelvane_channel_fail,
    .request_dump = kelvane_request_dump,
    .dma_unmap = vortel_request_dma_unmap,
    .packetize = nullptr,
    .bank_sync = nullptr,
    .periodic_snapshot = nullptr,
    .collect_pad_failures = nullptr,
    .report_eb = nullptr,
    .client_log_state = nullptr,
};

// Binds the pipeline's channel to a back half of its own: 0 or -12.
int bind_backhalf(struct vortel_nand_device *dev) {
  auto *bh = static_cast<kelvane_backhalf *>(kvlx_malloc(sizeof(kelvane_backhalf)));
  if (!bh) return -12;
  int rc = kelvane_bh_bind(bh, &dev->channel, &bh_ops);
  if (rc != 0) kvlx_free(bh, sizeof(*bh));
  return rc;
}

void unbind_backhalf(struct vortel_nand_device *dev) {
  kelvane_backhalf *bh = dev->channel.backhalf;
  if (!bh) return;
  kelvane_bh_unbind(bh);
  kvlx_free(bh, sizeof(*bh));
}

void undo_start(struct vortel_nand_device *dev) {
  vlx_mid_cache_destroy(&dev->channel);
  vortel_destroy_spin(&dev->poll_lock);
  kelvane_device_list_remove(dev);
}
}  // namespace

int kelvane_pipeline_register(struct vortel_nand_device *dev) {
  int rc = kelvane_standin_script.pipeline_register ? kelvane_standin_script.pipeline_register(dev) : 0;
  if (rc == 0) rc = bind_backhalf(dev);
  const struct kelvane_device_layer_ops *dl = kelvane_device_layer();
  if (rc == 0 && dl) {
    rc = dl->register_device(dev);
    if (rc != 0) kvlx_print("<3>vlxerr %s: Failed to register device\n", dev->bus_name);
  }
  if (rc != 0) {
    unbind_backhalf(dev);
    undo_start(dev);
    return rc;
  }
  if (dl) dl->auto_attach_start(dev);
  return 0;
}

void kelvane_pipeline_stop_hw(struct vortel_channel *ch, struct vortel_nand_device *dev) {
  kelvane_csr_write(&dev->csr, KELVANE_REG_CHANNEL_CTRL, 0xFFFFFFFFu);
  kelvane_csr_write(&dev->csr, KELVANE_REG_INTR_MISC_MASK, 0xFFFFFFFFu);
  kelvane_csr_write_block(dev->csr.block4000, KELVANE_REG_INTR_EMPTY_KICK, 1);
}

int kelvane_device_teardown(struct vortel_nand_device *dev) {
  const struct kelvane_device_layer_ops *dl = kelvane_device_layer();
  if (dl) dl->unregister_device(dev);
  unbind_backhalf(dev);
  undo_start(dev);
  return 0;
}

void kelvane_adapter_dma_reset(struct kelvane_adapter *) {}

int kelvane_pmp_mid_read(struct vortel_channel *ch, const struct vlx_mid_address *addr, uint8_t *buf, uint32_t len) {
  return kelvane_standin_script.pmp_mid_read ? kelvane_standin_script.pmp_mid_read(ch, addr, buf, len) : 0;
}
int kelvane_pmp_mid_write(struct vortel_channel *, const struct vlx_mid_address *, const uint8_t *, uint32_t) {
  return 0;
}
int kelvane_board_link_descriptor(struct vortel_nand_device *dev, uint8_t *entries, int max) {
  return kelvane_standin_script.board_descriptor ? kelvane_standin_script.board_descriptor(dev, entries, max) : 0;
}

// The LEDs stay as they are until the LED layer replaces this.
void kelvane_update_activity_leds(struct vortel_nand_device *dev) {
  if (kelvane_standin_script.update_activity_leds) kelvane_standin_script.update_activity_leds(dev);
}

// Records in the older layout are used as stored until their converter is
// built.
int vlx_mid_convert(struct vortel_channel *ch, struct vlx_mid_record *rec) {
  return kelvane_standin_script.mid_convert ? kelvane_standin_script.mid_convert(ch, rec) : -1;
}

// --- Media management --------------------------------------------------------

namespace {

standin_configure_fn g_configure;
standin_stats g_stats;

} // namespace

void standin_engine_reset(void)
{
    g_configure = nullptr;
    kvlx_memset(&g_stats, 0, sizeof(g_stats));
}

void standin_set_configure(standin_configure_fn fn) { g_configure = fn; }
const standin_stats *standin_get_stats(void) { return &g_stats; }

static void channel_quiesce(vortel_channel *ch)
{
    (void)ch;
    g_stats.quiesced++;
    g_stats.quiesce_stamp = ++g_stats.order;
}

static int channel_configure(vortel_channel *ch)
{
    g_stats.configured++;
    g_stats.configure_stamp = ++g_stats.order;
    return g_configure != nullptr ? g_configure(ch) : 0;
}

static void channel_free_tables(vortel_channel *ch)
{
    (void)ch;
    g_stats.tables_freed++;
}


// --- LEB map -----------------------------------------------------------------

namespace {

vortel_channel *g_eb_channel;
vlx_ebmap_rec *g_entries;
uint32_t g_count;
vlx_ecc_engine *g_mac_engine;
uint32_t g_plane_evaluations;

const vlx_ebmap_rec *ebmap_lookup(vortel_channel *ch, uint16_t eb, uint32_t *status)
{
    if (ch != g_eb_channel || g_entries == nullptr || eb >= g_count) {
        if (status != nullptr)
            *status = VLX_EBMAP_RETIRED;
        return nullptr;
    }
    if (status != nullptr)
        *status = g_entries[eb].status;
    return &g_entries[eb];
}

} // namespace

namespace {

uint32_t g_data_bytes, g_raw_bytes; // sizes given when the geometry has no pad bytes

uint32_t low_bits(uint32_t n) { return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1; }

// The largest multiple of the raw chunk that is at least two chunks, at
// most `usable` and a multiple of `align` (0 when there is none).
uint32_t raw_fit(uint32_t usable, uint32_t chunk, uint32_t align)
{
    if (chunk == 0)
        return 0;
    for (uint32_t r = usable / chunk * chunk; r >= 2 * chunk; r -= chunk)
        if (align == 0 || r % align == 0)
            return r;
    return 0;
}

// The (k - (seed mod k))-th good pad of the mask, counting from 1.
uint32_t parity_of(const kelvane_channel_geometry &g, uint32_t mask, uint16_t seed)
{
    if (g.parity_pads == 0)
        return VLX_EBMAP_NO_PAD;
    if (g.total_pads == 25 && (mask & (1u << 24)))
        return 24;
    uint32_t k = (uint32_t)__builtin_popcount(mask);
    if (k == 0)
        return VLX_EBMAP_NO_PAD;
    uint32_t nth = k - seed % k;
    for (uint32_t p = 0; p < 32; p++)
        if ((mask & (1u << p)) && --nth == 0)
            return p;
    return VLX_EBMAP_NO_PAD;
}

void compute_bank(vortel_channel *ch, uint16_t eb, uint32_t b)
{
    const kelvane_channel_geometry &g = ch->geometry;
    vlx_ebmap_rec &r = g_entries[eb];
    const uint32_t planes = g.planes > 1 ? 2 : 1;
    const uint32_t m = r.plane_pad_mask[b][0];
    r.parity_pad[b] = parity_of(g, m, r.seed);
    r.data_pad_mask[b] = g.parity_pads == 0 ? (m & low_bits(g.data_pads))
                                            : (r.parity_pad[b] == VLX_EBMAP_NO_PAD ? m : m & ~(1u << r.parity_pad[b]));
    if (g.raw_page_size == 0) {
        r.raw_page_bytes[b] = g_raw_bytes;
        r.data_page_bytes[b] = g_data_bytes;
        r.plane_split[b][0] = g_raw_bytes;
        r.plane_split[b][1] = 0;
        return;
    }
    uint32_t usable[2] = {};
    for (uint32_t p = 0; p < planes; p++) {
        uint32_t n = (uint32_t)__builtin_popcount(r.plane_pad_mask[b][p]);
        if (n != 0)
            n -= g.parity_pads;
        usable[p] = n * g.raw_page_size;
    }
    const uint32_t chunk = g.ecc_chunk_size_raw, align = g.ecc_align_unit;
    uint32_t raw;
    if (planes == 1) {
        raw = raw_fit(usable[0], chunk, align);
        r.plane_split[b][0] = raw;
        r.plane_split[b][1] = 0;
    } else {
        uint32_t t = chunk != 0 ? (usable[0] + usable[1]) / chunk * chunk : 0;
        raw = raw_fit(t, chunk, align * planes);
        r.plane_split[b][0] = raw / planes;
        r.plane_split[b][1] = raw / planes;
    }
    r.raw_page_bytes[b] = raw;
    r.data_page_bytes[b] = chunk != 0 ? raw / chunk * g.ecc_chunk_size : 0;
}

void compute_entry(vortel_channel *ch, uint16_t eb)
{
    for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++)
        compute_bank(ch, eb, b);
    if (ch->eb_info != nullptr)
        kelvane_eb_capacity_reset(ch, eb);
}

} // namespace

int standin_ebmap_create(vortel_channel *ch, uint32_t data_bytes, uint32_t raw_bytes)
{
    standin_ebmap_destroy();
    uint32_t n = ch->geometry.num_erase_blocks;
    g_entries = static_cast<vlx_ebmap_rec *>(kvlx_vmalloc((size_t)(n > 0 ? n : 1) * sizeof(vlx_ebmap_rec)));
    if (g_entries == nullptr)
        return -12;
    kvlx_memset(g_entries, 0, (size_t)(n > 0 ? n : 1) * sizeof(vlx_ebmap_rec));
    g_data_bytes = data_bytes;
    g_raw_bytes = raw_bytes;
    g_eb_channel = ch;
    g_count = n;
    const uint32_t pads = low_bits(ch->geometry.total_pads);
    const uint32_t planes = ch->geometry.planes > 1 ? 2 : 1;
    for (uint32_t e = 0; e < n; e++) {
        vlx_ebmap_rec &r = g_entries[e];
        for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++) {
            r.good_pad_mask[b] = pads;
            for (uint32_t p = 0; p < planes; p++)
                r.plane_pad_mask[b][p] = pads;
        }
        compute_entry(ch, (uint16_t)e);
    }
    g_plane_evaluations = 0;
    // The map's MAC engine follows the data-pad count as the LEB map's does.
    g_mac_engine = vlx_ecc_engine_create_mac(ch->geometry.data_pads > 24 ? &vlx_bch_232_64 : &vlx_bch_289_64);
    return 0;
}

void standin_ebmap_set_pad_bad(uint16_t eb, uint32_t bank, uint32_t plane, uint32_t pad)
{
    if (g_entries == nullptr || eb >= g_count || bank >= KELVANE_MAX_BANKS || plane >= KELVANE_MAX_PLANES ||
        pad >= 32)
        return;
    g_entries[eb].plane_pad_mask[bank][plane] &= ~(1u << pad);
    g_entries[eb].good_pad_mask[bank] &= ~(1u << pad);
    compute_entry(g_eb_channel, eb);
}

void standin_ebmap_set_seed(uint16_t eb, uint16_t seed)
{
    if (g_entries == nullptr || eb >= g_count)
        return;
    g_entries[eb].seed = seed;
    compute_entry(g_eb_channel, eb);
}

void standin_ebmap_set_status(uint16_t eb, uint8_t status)
{
    if (g_entries != nullptr && eb < g_count) {
        g_entries[eb].status = status;
        if (g_eb_channel != nullptr && g_eb_channel->eb_info != nullptr)
            kelvane_eb_capacity_reset(g_eb_channel, eb);
    }
}

void standin_ebmap_destroy(void)
{
    if (g_mac_engine != nullptr)
        vlx_ecc_engine_free(g_mac_engine);
    g_mac_engine = nullptr;
    if (g_entries != nullptr)
        kvlx_vfree(g_entries, (size_t)(g_count > 0 ? g_count : 1) * sizeof(vlx_ebmap_rec));
    g_entries = nullptr;
    g_count = 0;
    g_eb_channel = nullptr;
}

uint32_t vlx_ebmap_eb_status(vortel_channel *ch, uint16_t eb)
{
    uint32_t status = VLX_EBMAP_RETIRED;
    const vlx_ebmap_rec *r = ebmap_lookup(ch, eb, &status);
    return r != nullptr ? status : 2;
}

int vlx_ebmap_eb_is_good(vortel_channel *ch, uint16_t eb)
{
    uint32_t status = VLX_EBMAP_RETIRED;
    const vlx_ebmap_rec *r = ebmap_lookup(ch, eb, &status);
    return r != nullptr && status == VLX_EBMAP_GOOD ? 1 : 0;
}

int vlx_ebmap_build_mac_header(vortel_channel *ch, uint16_t eb, uint8_t *buf)
{
    uint32_t status = 0;
    const vlx_ebmap_rec *r = ebmap_lookup(ch, eb, &status);
    if (r == nullptr || g_mac_engine == nullptr)
        return -22;
    vlx_mac_header hdr{};
    hdr.seed = vlx_mac_seed_draw(ch->mac_rng);
    hdr.eq_mode = 1;
    vlx_mac_header_set_pad_mask(&hdr, r->plane_pad_mask[0][0]);
    return vlx_mac_ecc_encode(g_mac_engine, &hdr, buf, vlx_mac_copies(ch, eb), ch->geometry.ecc_chunk_size,
                              ch->mac_rng, 1);
}

int vlx_ebmap_plane_status(vortel_channel *, uint32_t, uint16_t)
{
    g_plane_evaluations++;
    return 0;
}

uint32_t standin_ebmap_plane_evaluations(void) { return g_plane_evaluations; }

// --- Usage history and equalisation --------------------------------------------

namespace {
standin_nv_stats g_nv;
} // namespace

void kelvane_nv_history_serialize(vortel_channel *, int) { g_nv.serialized++; }

void kelvane_nv_stamp(vortel_channel *, uint8_t *header, int first)
{
    g_nv.stamps++;
    if (header[10] | (header[11] << 8)) {
        if ((header[10] | (header[11] << 8)) > 3)
            kvlx_memset(header + 200, 0, 16028);
    }
    if (first) {
        g_nv.first_stamps++;
        kvlx_memcpy(g_nv.first_header, header, sizeof(g_nv.first_header));
    }
}

void kelvane_eq_eb_reset(vortel_channel *, uint16_t) { g_nv.eq_resets++; }

const standin_nv_stats *standin_nv_get_stats(void) { return &g_nv; }

void standin_nv_reset(void) { kvlx_memset(&g_nv, 0, sizeof(g_nv)); }

const struct kelvane_media_ops kelvane_standin_media_ops = {
    .channel_quiesce = channel_quiesce,
    .channel_configure = channel_configure,
    .channel_free_tables = channel_free_tables,
    .ebmap_lookup = ebmap_lookup,
    // No media event log, LEB map check or equaliser yet.
    .mel_record = nullptr,
    .ebmap_read_check = nullptr,
    .eq_prepare = nullptr,
    .eq_setup = nullptr,
    .eq_complete = nullptr,
    .eq_flush_page = nullptr,
};
