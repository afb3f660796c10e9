// TEMPORARY forms of the bring-up layers the PCI attach and the controller
// start call (pipeline initialisation, registration and teardown, hardware
// stop), until the pipeline bring-up replaces them.
// The initialisation does the least that runs a channel, in the bring-up's
// order; the registration starts the worker and registers the device with
// the device layer; stop and teardown undo it all in reverse.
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
#include "engine/vlx_dma.h"
#include "engine/vlx_intr.h"
#include "engine/vlx_packetizer.h"
#include "engine/vlx_worker.h"
#include "engine/kelvane_request.h"
#include "media/kelvane_pci.h"
#include "platform/kvlx_pci.h"

#include "media/kelvane_chan_config.h"
#include "media/kelvane_device.h"
#include "media/kelvane_eq.h"
#include "media/kelvane_hw.h"
#include "media/kelvane_nand.h"
#include "media/kelvane_controller_start.h"
#include "media/kelvane_pmp.h"
#include "media/kelvane_smp.h"
#include "media/kelvane_thermal.h"
#include "media/vlx_mid.h"
#include "media/vlx_mid_load.h"
#include "media/kelvane_lifex.h"
#include "media/kelvane_nv.h"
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
// Steps of the temporary bring-up done on a device, so that a failure, the
// stop and the teardown undo exactly those, in reverse.
enum : uint32_t {
  STEP_BOUND = 1u << 0,       // back half bound (also in minimal mode)
  STEP_RINGS = 1u << 1,       // command and completion queues allocated
  STEP_QUEUES = 1u << 2,      // request queues made, queue registers programmed
  STEP_CONFIGURED = 1u << 3,  // channel configured
  STEP_DISPATCH = 1u << 4,    // interrupt dispatch on
  STEP_STATE = 1u << 5,       // channel state made
  STEP_POOL = 1u << 6,        // request pool made
  STEP_RESOURCES = 1u << 7,   // hardware resource limits set
  STEP_BUFFERS = 1u << 8,     // header, footer and IOC buffer pools
  STEP_EBMAP = 1u << 9,       // LEB map
  STEP_RUNNING = 1u << 10,    // channel RUNNING: the registration starts the worker
  STEP_WORKER = 1u << 11,     // worker started
};

// Binds the pipeline's channel to a back half of its own over the device's
// register window: 0 or -12.
int bind_backhalf(struct vortel_nand_device *dev) {
  if (dev->pipeline_steps & STEP_BOUND) return 0;
  auto *bh = static_cast<kelvane_backhalf *>(kvlx_malloc(sizeof(kelvane_backhalf)));
  if (!bh) return -12;
  kvlx_memset(bh, 0, sizeof(*bh));
  int rc = kelvane_bh_bind(bh, &dev->channel);
  if (rc != 0) {
    kvlx_free(bh, sizeof(*bh));
    return rc;
  }
  kelvane_bh_set_window(bh, dev->csr.base, dev->pipeline, dev->csr.indirect);
  bh->primary = kelvane_master_device(dev) == dev;  // takes the card's own events (power alerts, upsets)
  dev->pipeline_steps |= STEP_BOUND;
  return 0;
}

void unbind_backhalf(struct vortel_nand_device *dev) {
  kelvane_backhalf *bh = dev->channel.backhalf;
  if (!(dev->pipeline_steps & STEP_BOUND) || !bh) return;
  kelvane_bh_unbind(bh);
  kvlx_free(bh, sizeof(*bh));
  dev->pipeline_steps &= ~STEP_BOUND;
}

// Undoes the bring-up steps in reverse. The worker is stopped first: nothing
// it can touch is freed while it runs.
void pipeline_undo(struct vortel_channel *ch, struct vortel_nand_device *dev) {
  uint32_t &steps = dev->pipeline_steps;
  if (steps & STEP_WORKER) kelvane_worker_stop(ch);
  if (steps & STEP_EBMAP) vlx_ebmap_destroy(ch);
  if (steps & STEP_BUFFERS) kelvane_packetizer_free(ch);
  if (steps & STEP_RESOURCES) kelvane_resources_destroy(ch);
  if (steps & STEP_POOL) vortel_request_pool_destroy(ch);
  if (steps & STEP_STATE) kelvane_channel_free(ch);
  if (steps & STEP_DISPATCH) kelvane_intr_dispatch_off(dev);
  if (steps & STEP_QUEUES) kelvane_queues_stop(ch);
  if (steps & STEP_CONFIGURED) kelvane_chan_config_release(ch);
  if (steps & STEP_QUEUES) vortel_channel_queues_destroy(ch);
  kelvane_backhalf *bh = ch->backhalf;
  if ((steps & STEP_RINGS) && bh) {
    if (bh->cmd_ring) kvlx_dma_free_coherent(ch->pcidev, KELVANE_RING_BYTES, bh->cmd_ring, bh->cmd_ring_bus);
    if (bh->evt_ring) kvlx_dma_free_coherent(ch->pcidev, KELVANE_RING_BYTES, bh->evt_ring, bh->evt_ring_bus);
    bh->cmd_ring = nullptr;
    bh->evt_ring = nullptr;
  }
  steps &= STEP_BOUND;
  unbind_backhalf(dev);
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
  kelvane_lifex_stop(&dev->channel);
  leave_chain(dev);
  if (dev->channel_ready) {
    kelvane_channel_free(&dev->channel);
    dev->channel_ready = 0;
  }
  kelvane_pmp_destroy(dev);
  kelvane_device_destroy_locks(dev);
  kelvane_device_list_remove(dev);
}

int pipeline_bring_up(struct vortel_channel *ch, struct vortel_nand_device *dev) {
  uint32_t &steps = dev->pipeline_steps;
  // Counters and flags start from nothing; configuration reads the
  // hardware-ECC limit.
  ch->flags = 0;
  kvlx_memset(ch->stats, 0, sizeof(ch->stats));
  kelvane_chan_cfg_of(ch)->hw_ecc_limit = 100;
  int rc = bind_backhalf(dev);
  if (rc != 0) return rc;
  kelvane_backhalf *bh = ch->backhalf;

  bh->cmd_ring = static_cast<uint64_t *>(kvlx_dma_alloc_coherent(ch->pcidev, KELVANE_RING_BYTES, &bh->cmd_ring_bus));
  steps |= STEP_RINGS;
  if (!bh->cmd_ring) {
    kvlx_print("<3>vlxerr %s: failed to allocate hardware command queue\n", dev->bus_name);
    return -12;
  }
  bh->evt_ring = static_cast<uint32_t *>(kvlx_dma_alloc_coherent(ch->pcidev, KELVANE_RING_BYTES, &bh->evt_ring_bus));
  if (!bh->evt_ring) {
    kvlx_print("<3>vlxerr %s: failed to allocate hardware completions queue\n", dev->bus_name);
    return -12;
  }
  for (uint32_t i = 0; i < KELVANE_EVT_RING_WORDS; i++) bh->evt_ring[i] = KELVANE_INTR_IDLE;

  rc = vortel_channel_queues_init(ch);
  if (rc != 0) return rc;
  steps |= STEP_QUEUES;
  kelvane_program_queue_registers(ch);

  kvlx_set_bit(VORTEL_CF_WORKER_STOPPED, &ch->flags);
  rc = kelvane_channel_configure(ch);
  if (rc != 0) return rc;
  steps |= STEP_CONFIGURED;
  kelvane_intr_dispatch_on(dev);
  steps |= STEP_DISPATCH;
  kvlx_set_bit(VORTEL_CF_INTR_HOLDOFF, &ch->flags);
  kelvane_reset_completion_index(ch);
  rc = kelvane_channel_init(ch);
  if (rc != 0) return rc;
  steps |= STEP_STATE;
  rc = vortel_request_pool_init(ch);
  if (rc != 0) {
    kvlx_print("<3>vlxerr %s: kelvane_initialize_request_allocator failed\n", dev->bus_name);
    return rc;
  }
  steps |= STEP_POOL;

  kelvane_resources_init(ch);
  steps |= STEP_RESOURCES;
  rc = kelvane_packetizer_init(ch);
  if (rc != 0) return rc;
  steps |= STEP_BUFFERS;
  // The simplest map: every block good, the entries computed from the
  // configured geometry.
  rc = vlx_ebmap_create_uniform(ch, 0, 256);
  if (rc != 0) {
    kvlx_print("<3>vlxerr %s MINIMAL MODE DRIVER: Failed to create LEB map\n", dev->bus_name);
    return -12;
  }
  steps |= STEP_EBMAP;
  // This map is never loaded from the media, so no older layout is looked
  // for (the real load keeps the check on).
  ch->ebmap_upgrade_check = 0;

  // Failures were held while the channel was configured: from here on they
  // fail it, and one held fails the start.
  rc = kelvane_channel_take_queued_failure(ch);
  if (rc != 0) return rc;
  if (!vlx_transition_state(&ch->chan_state, VORTEL_CHANNEL_RUNNING, 1, VORTEL_CHANNEL_INITIALIZING)) {
    if (ch->chan_state.state == VORTEL_CHANNEL_BAD) {
      kvlx_print("<3>vlxerr %s: channel failed during startup.\n", dev->bus_name);
      return -5;
    }
    kvlx_print("<3>vlxerr %s: channel in unexpected state during startup.\n", dev->bus_name);
    return -22;
  }
  steps |= STEP_RUNNING;
  return 0;
}
}  // namespace

int kelvane_pipeline_register(struct vortel_nand_device *dev) {
  int rc = kelvane_standin_script.pipeline_register ? kelvane_standin_script.pipeline_register(dev) : 0;
  if (rc == 0) rc = bind_backhalf(dev);
  if (rc == 0 && (dev->pipeline_steps & STEP_RUNNING)) {
    // The pipeline start: the worker, and the enumeration is known good.
    dev->channel.backhalf->enum_check = 1;
    rc = kelvane_worker_start(&dev->channel);
    if (rc == 0)
      dev->pipeline_steps |= STEP_WORKER;
    else
      kvlx_print("<3>vlxerr %s: Failed to complete post data channel registration\n", dev->bus_name);
  }
  // The usage history, loaded from the log's entries once the worker runs
  // (it logs its own failure); not in minimal mode.
  if (rc == 0 && !(dev->minimal_mode & 1)) rc = kelvane_nv_init(dev, int(kelvane_nv_scan));
  const struct kelvane_device_layer_ops *dl = kelvane_device_layer();
  if (rc == 0 && dl) {
    rc = dl->register_device(dev);
    if (rc != 0) kvlx_print("<3>vlxerr %s: Failed to register device\n", dev->bus_name);
  }
  if (rc != 0) {
    if (dev->pipeline_steps & STEP_RUNNING) kelvane_pipeline_stop_hw(&dev->channel, dev);
    pipeline_undo(&dev->channel, dev);
    kelvane_nv_free(dev);
    undo_start(dev);
    return rc;
  }
  if (dl) dl->auto_attach_start(dev);
  return 0;
}

void kelvane_pipeline_stop_hw(struct vortel_channel *ch, struct vortel_nand_device *dev) {
  kelvane_smp_stop(dev);
  kvlx_set_bit(VORTEL_CF_STOP, &ch->flags);
  kelvane_csr_write(&dev->csr, KELVANE_REG_CHANNEL_CTRL, 0xFFFFFFFFu);
  kelvane_csr_write(&dev->csr, KELVANE_REG_INTR_MISC_MASK, 0xFFFFFFFFu);
  if (dev->pipeline_steps & STEP_QUEUES) kelvane_queues_stop(ch);
  kelvane_csr_write_block(dev->csr.block4000, KELVANE_REG_INTR_EMPTY_KICK, 1);
}

int kelvane_device_teardown(struct vortel_nand_device *dev) {
  const struct kelvane_device_layer_ops *dl = kelvane_device_layer();
  if (dl) dl->unregister_device(dev);
  // The board monitor can fail the channel: it stops before anything it
  // reaches is freed.
  kelvane_smp_stop(dev);
  // A device that never came up (minimal mode) may still hold the tables a
  // configuration left.
  if (!(dev->pipeline_steps & STEP_CONFIGURED)) kelvane_chan_config_release(&dev->channel);
  pipeline_undo(&dev->channel, dev);
  kelvane_nv_free(dev);
  undo_start(dev);
  return 0;
}

void kelvane_adapter_dma_reset(struct kelvane_adapter *) {}

int kelvane_pipeline_init(struct vortel_channel *ch, struct vortel_nand_device *dev) {
  int rc;
  if (kelvane_standin_script.pipeline_init) {
    // A scripted result wins; a scripted success still gets the channel's
    // state words and locks, which failing the channel (an alarm, an
    // over-temperature) moves.
    rc = kelvane_standin_script.pipeline_init(ch, dev);
    if (rc != 0) return rc;
    rc = kelvane_channel_init(ch);
    if (rc != 0) return rc;
    dev->channel_ready = 1;
  } else {
    // A failure undoes every step; the controller start logs the result and
    // the registration registers the device in minimal mode.
    rc = pipeline_bring_up(ch, dev);
    if (rc != 0) {
      pipeline_undo(ch, dev);
      return rc;
    }
  }
  // What the pipeline start runs of the board monitor, the thermal and the
  // power monitor; the monitor thread runs on the card's primary pipeline.
  kelvane_thermal_init(dev);
  kelvane_lifex_init(ch);
  if (kelvane_master_device(dev) == dev) kelvane_sysmon_init_setpoints(dev);
  kelvane_power_monitor_init(ch);
  kelvane_smp_start(dev);
  return 0;
}

// Records in the older layout are used as stored until their converter is
// built.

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

// --- Services of the flash translation layer ----------------------------------------

namespace {
int g_scan_media;
struct {
    int present;
    uint64_t log_written, log_read, data_bytes;
} g_dd;
} // namespace

void standin_scan_read_media(int on) { g_scan_media = on; }

void standin_data_device(int present, uint64_t log_written, uint64_t log_read, uint64_t data_bytes)
{
    g_dd.present = present;
    g_dd.log_written = log_written;
    g_dd.log_read = log_read;
    g_dd.data_bytes = data_bytes;
}

int vlx_scan_locate_entry(vortel_channel *ch, uint8_t *buf, uint16_t eb, uint8_t **entry, int)
{
    if (!g_scan_media || ch->ebmap == nullptr || ch->ebmap->media == nullptr)
        return 1;
    if (ch->ebmap->media->read(ch, eb, 0, ch->geometry.ecc_chunk_size, buf, KELVANE_NV_ENTRY_BYTES, 0) != 0)
        return 1;
    *entry = buf;
    return 0;
}

uint64_t vlx_log_data_bytes(void *) { return g_dd.present ? g_dd.data_bytes : 0; }

int vlx_data_device_stats_read(vortel_channel *, uint64_t *log_written, uint64_t *log_read)
{
    if (!g_dd.present)
        return -2;
    *log_written = g_dd.log_written;
    *log_read = g_dd.log_read;
    return 0;
}

int vlx_data_device_stats_write(vortel_channel *, uint64_t log_written, uint64_t log_read)
{
    if (!g_dd.present)
        return -2;
    g_dd.log_written = log_written;
    g_dd.log_read = log_read;
    return 0;
}

// An alarm event from the card: every alarm is verified against the readings.
static void sysmon_alert_event(vortel_channel *ch, uint32_t status)
{
    kelvane_sysmon_alert(kelvane_channel_device(ch), status, 1);
}

namespace {
void eq_eb_reset(vortel_channel *ch, uint16_t eb, int full)
{
    if (full)
        kelvane_eq_eb_reset_full(ch, eb);
    else
        kelvane_eq_eb_reset(ch, eb);
}
} // namespace

const struct kelvane_media_ops kelvane_standin_media_ops = {
    .channel_quiesce = channel_quiesce,
    .channel_configure = channel_configure,
    .channel_free_tables = channel_free_tables,
    // The LEB map and its media event log.
    .ebmap_lookup = vlx_ebmap_ops_lookup,
    .mel_record = vlx_mel_record_hook,
    .ebmap_read_check = vlx_ebmap_read_check,
    // The equaliser and the scrambling of erase blocks.
    .eq_prepare = kelvane_eq_prepare_request,
    .eq_setup = kelvane_eq_setup_request,
    .eq_complete = kelvane_eq_complete_request,
    .eq_flush_page = nullptr,
    .eq_set_eb = kelvane_eq_set_eb,
    .eq_clear_eb = kelvane_eq_clear_eb,
    .eq_eb_reset = eq_eb_reset,
    .eq_read_levels = kelvane_eq_levels_for_read,
    // The register dump's NAND bus timing lines and the device list.
    .nand_timing_dump = nand_timing_dump,
    .channel_walk = channel_walk,
    // The board monitor's alarm and power-alert entries.
    .sysmon_alert = sysmon_alert_event,
    .power_alert_latch = kelvane_power_alert_latch,
};
