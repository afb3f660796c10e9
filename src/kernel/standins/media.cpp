// TEMPORARY forms of the bring-up layers the PCI attach and the controller
// start call (pipeline initialisation, registration and teardown, hardware
// stop, the older record layout, the firmware version print), until those
// layers replace them. They keep only what the attach and remove rely on:
// the device is registered with the device layer and undone again.
#include "standins/media.h"

#include "engine/kelvane_addr.h"
#include "engine/kelvane_regs.h"
#include "engine/vlx_ebmap_rec.h"
#include "media/vlx_ebmap.h"
#include "engine/vortel_channel.h"
#include "engine/vlx_backhalf.h"
#include "engine/vlx_chan_fail.h"
#include "engine/vlx_hwio.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_submit.h"

#include "media/kelvane_chan_config.h"
#include "media/kelvane_device.h"
#include "media/kelvane_hw.h"
#include "media/kelvane_nand.h"
#include "media/kelvane_controller_start.h"
#include "media/kelvane_pmp.h"
#include "media/kelvane_smp.h"
#include "media/kelvane_thermal.h"
#include "media/vlx_mid.h"
#include "media/vlx_mid_load.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "platform/vlx_params.h"
#include "engine/kelvane_dump.h"
#include "engine/vlx_read_walk.h"
#include "standins/engine.h"

struct kelvane_standin_script kelvane_standin_script;

namespace {
// The back half's hardware entries: the packetizer, interrupt and card-side
// entries stay empty until those Parts are built.
const kelvane_bh_ops bh_ops = {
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
  if (rc != 0) {
    kvlx_free(bh, sizeof(*bh));
    return rc;
  }
  // The back half reaches the pipeline's registers (its control register
  // above all, which the alarm handling masks and unmasks).
  kelvane_bh_set_window(bh, dev->csr.base, dev->pipeline, dev->csr.indirect);
  return 0;
}

void unbind_backhalf(struct vortel_nand_device *dev) {
  kelvane_backhalf *bh = dev->channel.backhalf;
  if (!bh) return;
  kelvane_bh_unbind(bh);
  kvlx_free(bh, sizeof(*bh));
}

// A secondary pipeline leaves its master's chain before it goes: the board
// monitor writes throttle register A along the chain under the link mutex.
void leave_chain(struct vortel_nand_device *dev) {
  struct vortel_nand_device *m = dev->adapter ? dev->adapter->pipelines[0] : nullptr;
  if (!m || m == dev || dev->master_channel != &m->channel) return;
  kelvane_pmp_lock(m);
  for (struct vortel_nand_device **pp = &m->next_virtual; *pp; pp = &(*pp)->next_virtual)
    if (*pp == dev) {
      *pp = dev->next_virtual;
      break;
    }
  dev->next_virtual = nullptr;
  kelvane_pmp_unlock(m);
}

void undo_start(struct vortel_nand_device *dev) {
  kelvane_smp_stop(dev);
  leave_chain(dev);
  if (dev->channel_ready) {
    kelvane_channel_free(&dev->channel);
    dev->channel_ready = 0;
  }
  kelvane_pmp_destroy(dev);
  kelvane_device_destroy_locks(dev);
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
  kelvane_smp_stop(dev);
  kelvane_csr_write(&dev->csr, KELVANE_REG_CHANNEL_CTRL, 0xFFFFFFFFu);
  kelvane_csr_write(&dev->csr, KELVANE_REG_INTR_MISC_MASK, 0xFFFFFFFFu);
  kelvane_csr_write_block(dev->csr.block4000, KELVANE_REG_INTR_EMPTY_KICK, 1);
}

int kelvane_device_teardown(struct vortel_nand_device *dev) {
  const struct kelvane_device_layer_ops *dl = kelvane_device_layer();
  if (dl) dl->unregister_device(dev);
  kelvane_chan_config_release(&dev->channel);
  unbind_backhalf(dev);
  undo_start(dev);
  return 0;
}

void kelvane_adapter_dma_reset(struct kelvane_adapter *) {}

int kelvane_pipeline_init(struct vortel_channel *ch, struct vortel_nand_device *dev) {
  int rc = kelvane_standin_script.pipeline_init ? kelvane_standin_script.pipeline_init(ch, dev) : 0;
  if (rc != 0) return rc;
  // The channel's state words and locks: failing the channel (an alarm, an
  // over-temperature) moves its state.
  rc = kelvane_channel_init(ch);
  if (rc != 0) return rc;
  dev->channel_ready = 1;
  // What the pipeline start runs of the board monitor, the thermal and the
  // power monitor; the monitor thread runs on the card's primary pipeline.
  kelvane_thermal_init(dev);
  if (kelvane_master_device(dev) == dev) kelvane_sysmon_init_setpoints(dev);
  kelvane_power_monitor_init(ch);
  kelvane_smp_start(dev);
  return 0;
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

static int configure_answers_zero(vortel_channel *) { return 0; }

void standin_engine_reset(void)
{
    g_configure = configure_answers_zero;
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

// The real configuration, unless the engine's tests (whose channels have
// no card) replaced it.
static int channel_configure(vortel_channel *ch)
{
    g_stats.configured++;
    g_stats.configure_stamp = ++g_stats.order;
    return g_configure != nullptr ? g_configure(ch) : kelvane_channel_configure(ch);
}

// The register dump's parts that media management holds: the timing lines
// of a channel that is a device's (a bare channel has no NAND configuration
// to print), and the walk of the device list.
static void nand_timing_dump(vortel_channel *ch, uint32_t bus_width)
{
    for (vortel_nand_device *d = kelvane_device_list_first(); d != nullptr; d = d->list_next)
        if (&d->channel == ch) {
            kelvane_dump_nand_timing(ch, bus_width);
            return;
        }
}

static void channel_walk(void (*fn)(void *device, vortel_channel *ch, void *arg), void *arg)
{
    for (vortel_nand_device *d = kelvane_device_list_first(); d != nullptr; d = d->list_next)
        fn(d, &d->channel, arg);
}

static void channel_free_tables(vortel_channel *ch)
{
    g_stats.tables_freed++;
    kelvane_channel_free_tables(ch);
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

// An alarm event from the card: every alarm is verified against the readings.
static void sysmon_alert_event(vortel_channel *ch, uint32_t status)
{
    kelvane_sysmon_alert(kelvane_channel_device(ch), status, 1);
}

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
    // The register dump's NAND bus timing lines and the device list.
    .nand_timing_dump = nand_timing_dump,
    .channel_walk = channel_walk,
    // The board monitor's alarm and power-alert entries.
    .sysmon_alert = sysmon_alert_event,
    .power_alert_latch = kelvane_power_alert_latch,
};
