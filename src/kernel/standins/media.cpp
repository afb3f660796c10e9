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
#include "media/vlx_ebmap.h"
#include "engine/vortel_channel.h"
#include "engine/vlx_backhalf.h"
#include "engine/vlx_chan_fail.h"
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
#include "engine/kelvane_dump.h"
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
// The back half's hardware entries: the packetizer, interrupt and card-side
// entries stay empty until those Parts are built.
const kelvane_bh_ops bh_ops = {
    .packetize = nullptr,
    .bank_sync = nullptr,
    .periodic_snapshot = nullptr,
    .release_slots = nullptr,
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


// --- LEB map plane evaluation ---------------------------------------------------

namespace {
uint32_t g_plane_evaluations;
} // namespace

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
    // The LEB map and its media event log.
    .ebmap_lookup = vlx_ebmap_ops_lookup,
    .mel_record = vlx_mel_record_hook,
    .ebmap_read_check = vlx_ebmap_read_check,
    // No equaliser yet.
    .eq_prepare = nullptr,
    .eq_setup = nullptr,
    .eq_complete = nullptr,
    .eq_flush_page = nullptr,
    // No timing dump (channel configuration's) and no device list yet.
    .nand_timing_dump = nullptr,
    .channel_walk = nullptr,
};
