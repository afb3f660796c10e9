// Pipeline bring-up and tear-down. Every step the initialisation and the
// start take is recorded in the device's step word, so that a failure, the
// hardware stop, the worker stop and the teardown undo exactly what was
// done, in reverse, and nothing a live thread can reach is freed under it.
#include "media/kelvane_pipeline.h"

#include "engine/kelvane_dump.h"
#include "engine/kelvane_regs.h"
#include "engine/kelvane_request.h"
#include "engine/vlx_backhalf.h"
#include "engine/vlx_chan_fail.h"
#include "engine/vlx_complete.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_dma.h"
#include "engine/vlx_flush.h"
#include "engine/vlx_hwio.h"
#include "engine/vlx_intr.h"
#include "engine/vlx_packetizer.h"
#include "engine/vlx_read_walk.h"
#include "engine/vlx_request_build.h"
#include "engine/vlx_submit.h"
#include "engine/vlx_worker.h"
#include "engine/vortel_channel.h"
#include "media/kelvane_chan_config.h"
#include "media/kelvane_controller_start.h"
#include "media/kelvane_device.h"
#include "media/kelvane_eq.h"
#include "media/kelvane_hw.h"
#include "media/kelvane_info_nodes.h"
#include "media/kelvane_leds.h"
#include "media/kelvane_pci.h"
#include "media/kelvane_pmp.h"
#include "media/kelvane_smp.h"
#include "media/kelvane_thermal.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "platform/vlx_params.h"
#include "media/vlx_ftl_services.h"
#include "media/kelvane_media_ops.h"
#include "media/kelvane_lifex.h"
#include "media/kelvane_nv.h"
#include "media/vlx_ebmap_upgrade.h"

namespace {

constexpr uint32_t kRing = KELVANE_RING_BYTES;
constexpr uint32_t kCompletionFill = 0xFFAA55FFu;
constexpr uint32_t kCtrlPriming = 1u << 22;  // bit 22 of the channel control register
constexpr uint32_t kPadGroupEnable = 0x1038;
constexpr uint32_t kRegNandTiming0 = 0x94, kRegNandTiming1 = 0x90, kRegNandTiming2 = 0x98;
constexpr uint32_t kRegFwOption = 0x1238;
constexpr uint32_t kBankRecords = 8;

// The per-bank table: 8 records of 48 bytes per bank.
struct bank_record {
  uint32_t w[3];
  uint16_t eb;  // 0xFFFF: none
  uint16_t pad;
  uint32_t x[3];
  uint32_t reserved;
  void *ptr;
  uint8_t tail[8];
};
static_assert(sizeof(bank_record) == 48, "bank record");

struct vortel_nand_device *dev_of(struct vortel_channel *ch) { return kelvane_channel_device(ch); }
bool minimal(const struct vortel_nand_device *dev) { return (dev->minimal_mode & KELVANE_MM_ON) != 0; }

int bind_backhalf(struct vortel_nand_device *dev) {
  if (dev->pipeline_steps & KELVANE_STEP_BOUND) return 0;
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
  dev->pipeline_steps |= KELVANE_STEP_BOUND;
  return 0;
}

void unbind_backhalf(struct vortel_nand_device *dev) {
  kelvane_backhalf *bh = dev->channel.backhalf;
  if (!(dev->pipeline_steps & KELVANE_STEP_BOUND) || !bh) return;
  kelvane_bh_unbind(bh);
  kvlx_free(bh, sizeof(*bh));
  dev->pipeline_steps &= ~KELVANE_STEP_BOUND;
}

void free_rings(struct vortel_channel *ch) {
  kelvane_backhalf *bh = ch->backhalf;
  if (!bh) return;
  if (bh->cmd_ring) kvlx_dma_free_coherent(ch->pcidev, kRing, bh->cmd_ring, bh->cmd_ring_bus);
  if (bh->evt_ring) kvlx_dma_free_coherent(ch->pcidev, kRing, bh->evt_ring, bh->evt_ring_bus);
  bh->cmd_ring = nullptr;
  bh->evt_ring = nullptr;
}

void free_samples(struct vortel_nand_device *dev) {
  for (auto &r : dev->pipeline_samples) vlx_sample_ring_free(&r);
}

void free_bank_table(struct vortel_nand_device *dev) {
  if (dev->bank_table) kvlx_vfree(dev->bank_table, dev->bank_table_bytes);
  if (dev->page_table) kvlx_vfree(dev->page_table, dev->page_table_bytes);
  dev->bank_table = nullptr;
  dev->page_table = nullptr;
  dev->bank_table_bytes = dev->page_table_bytes = 0;
}

void free_req_table(struct vortel_nand_device *dev) {
  if (dev->req_table) kvlx_vfree(dev->req_table, dev->req_table_bytes);
  dev->req_table = nullptr;
  dev->req_table_bytes = 0;
}

// Frees what the initialisation made, in reverse. The worker must be gone.
void pipeline_undo(struct vortel_channel *ch, struct vortel_nand_device *dev) {
  uint32_t &steps = dev->pipeline_steps;
  if (steps & KELVANE_STEP_LIFEX) kelvane_lifex_stop(ch);
  if (steps & KELVANE_STEP_EBMAP) vlx_ebmap_destroy(ch);
  if (steps & KELVANE_STEP_BUFFERS) kelvane_packetizer_free(ch);
  if (steps & KELVANE_STEP_BANK_TABLE) free_bank_table(dev);
  if (steps & KELVANE_STEP_RESOURCES) kelvane_resources_destroy(ch);
  if (steps & KELVANE_STEP_SAMPLES) free_samples(dev);
  if (steps & KELVANE_STEP_POOL) vortel_request_pool_destroy(ch);
  if (steps & KELVANE_STEP_STATE) kelvane_channel_free(ch);
  // The interrupt path may run until the dispatch is off and the queues stop.
  if (steps & KELVANE_STEP_DISPATCH) kelvane_intr_dispatch_off(dev);
  if (steps & KELVANE_STEP_QUEUES) kelvane_queues_stop(ch);
  if (steps & KELVANE_STEP_CONFIGURED) kelvane_chan_config_release(ch);
  if (steps & KELVANE_STEP_REQ_TABLE) free_req_table(dev);
  if (steps & KELVANE_STEP_QUEUES) vortel_channel_queues_destroy(ch);
  if (steps & KELVANE_STEP_RINGS) free_rings(ch);
  steps &= KELVANE_STEP_BOUND;
  unbind_backhalf(dev);
}

int pipeline_bring_up(struct vortel_channel *ch, struct vortel_nand_device *dev) {
  uint32_t &steps = dev->pipeline_steps;
  // 1. Supplies.
  if (kelvane_sysmon_check_voltages(dev) != 0) return -4096;

  // 2. Counters and flags from nothing, the hardware-ECC limit that
  // configuration reads, the start time and the channel's locks.
  ch->flags = 0;
  kvlx_memset(ch->stats, 0, sizeof(ch->stats));
  kelvane_chan_cfg_of(ch)->hw_ecc_limit = 100;
  dev->pipeline_start_us = vortel_getmicrotime();
  dev->offline_completions = 0;
  int rc = bind_backhalf(dev);
  if (rc != 0) return rc;
  kelvane_backhalf *bh = ch->backhalf;

  // 3. Command and completion queues.
  steps |= KELVANE_STEP_RINGS;
  bh->cmd_ring = static_cast<uint64_t *>(kvlx_dma_alloc_coherent(ch->pcidev, kRing, &bh->cmd_ring_bus));
  if (!bh->cmd_ring) {
    kvlx_print("<3>vlxerr %s: failed to allocate hardware command queue\n", dev->bus_name);
    return -12;
  }
  bh->evt_ring = static_cast<uint32_t *>(kvlx_dma_alloc_coherent(ch->pcidev, kRing, &bh->evt_ring_bus));
  if (!bh->evt_ring) {
    kvlx_print("<3>vlxerr %s: failed to allocate hardware completions queue\n", dev->bus_name);
    return -12;
  }
  for (uint32_t i = 0; i < KELVANE_EVT_RING_WORDS; i++) bh->evt_ring[i] = kCompletionFill;

  // 4. Queue registers, request queues, the request-pointer table.
  rc = vortel_channel_queues_init(ch);
  if (rc != 0) return rc;
  steps |= KELVANE_STEP_QUEUES;
  kelvane_program_queue_registers(ch);
  dev->req_table_bytes = uint32_t(max_requests > 0 ? max_requests : 1) * sizeof(void *);
  dev->req_table = kvlx_vmalloc(dev->req_table_bytes);
  if (!dev->req_table) {
    dev->req_table_bytes = 0;
    return -12;
  }
  kvlx_memset(dev->req_table, 0, dev->req_table_bytes);
  steps |= KELVANE_STEP_REQ_TABLE;

  // 5. Configuration, interrupts, channel state, request pool.
  kvlx_set_bit(VORTEL_CF_WORKER_STOPPED, &ch->flags);
  rc = kelvane_channel_configure(ch);
  if (rc != 0) {
    // A failed configuration may leave tables of its own behind.
    kelvane_chan_config_release(ch);
    return rc;
  }
  steps |= KELVANE_STEP_CONFIGURED;
  // The set-points follow configuration: the capacitor window depends on
  // the power-cut flush feature that configuration finds.
  kelvane_sysmon_init_setpoints(dev);
  kelvane_intr_dispatch_on(dev);
  steps |= KELVANE_STEP_DISPATCH;
  kvlx_set_bit(VORTEL_CF_INTR_HOLDOFF, &ch->flags);
  kelvane_reset_completion_index(ch);
  rc = kelvane_channel_init(ch);
  if (rc != 0) return rc;
  steps |= KELVANE_STEP_STATE;
  rc = vortel_request_pool_init(ch);
  if (rc != 0) {
    kvlx_print("<3>vlxerr %s: kelvane_initialize_request_allocator failed\n", dev->bus_name);
    return rc;
  }
  steps |= KELVANE_STEP_POOL;

  // 6. Sample rings and the NAND timing the power monitor scales.
  for (auto &r : dev->pipeline_samples) vlx_sample_ring_init(&r, 60, 15);
  steps |= KELVANE_STEP_SAMPLES;
  for (auto &r : dev->pipeline_samples)
    if (!r.slots) return -12;
  dev->nand_timing[0] = kelvane_csr_read(&dev->csr, kRegNandTiming0);
  dev->nand_timing[1] = kelvane_csr_read(&dev->csr, kRegNandTiming1);
  dev->nand_timing[2] = kelvane_csr_read(&dev->csr, kRegNandTiming2);
  dev->alt_platform = (kelvane_csr_read(&dev->csr, kRegFwOption) >> 18) & 1;

  // 7. Power monitor, thermal monitoring, lifetime extender, the status
  // snapshot of the card's primary channel.
  kelvane_power_monitor_init(ch);
  kelvane_thermal_init(dev);
  kelvane_lifex_init(ch);
  steps |= KELVANE_STEP_LIFEX;
  if (kelvane_master_device(dev) == dev) kelvane_capture_status_snapshot(ch);

  // 8. Hardware resource limits.
  kelvane_resources_init(ch);
  steps |= KELVANE_STEP_RESOURCES;

  // 9. Per-bank table (and per-page data when the channel keeps it).
  const uint32_t banks = ch->geometry.banks ? ch->geometry.banks : 1;
  dev->bank_table_bytes = banks * KELVANE_BANK_TABLE_BYTES;
  dev->bank_table = kvlx_vmalloc(dev->bank_table_bytes);
  steps |= KELVANE_STEP_BANK_TABLE;
  if (!dev->bank_table) {
    kvlx_print("<3>vlxerr %s: cannot allocate %u bytes\n", dev->bus_name, unsigned(dev->bank_table_bytes));
    dev->bank_table_bytes = 0;
    return -12;
  }
  auto *rec = static_cast<bank_record *>(dev->bank_table);
  for (uint32_t i = 0; i < banks * kBankRecords; i++) {
    kvlx_memset(&rec[i], 0, sizeof(rec[i]));
    rec[i].eb = KELVANE_NO_EB;
  }

  // 10. Buffer pools.
  rc = kelvane_packetizer_init(ch);
  if (rc != 0) return rc;
  steps |= KELVANE_STEP_BUFFERS;

  // 11. The LEB map with its upgrade state.
  rc = vlx_ebmap_create(ch);
  if (rc != 0) {
    kvlx_print("<3>vlxerr %s MINIMAL MODE DRIVER: Failed to create LEB map\n", dev->bus_name);
    dev->minimal_mode |= KELVANE_MM_ON | KELVANE_MM_LEB_MAP;
    vlx_transition_state(&ch->chan_state, VORTEL_CHANNEL_MINIMAL_MODE, 1, -1);
    return -12;
  }
  steps |= KELVANE_STEP_EBMAP;

  // 12. RUNNING.
  if (!vlx_transition_state(&ch->chan_state, VORTEL_CHANNEL_RUNNING, 1, VORTEL_CHANNEL_INITIALIZING)) {
    if (KVLX_LOAD_ACQUIRE(&ch->chan_state.state) == VORTEL_CHANNEL_BAD) {
      kvlx_print("<3>vlxerr %s: channel failed during startup.\n", dev->bus_name);
      return -5;
    }
    kvlx_print("<3>vlxerr %s: channel in unexpected state during startup.\n", dev->bus_name);
    return -22;
  }
  steps |= KELVANE_STEP_RUNNING;
  return 0;
}

// A secondary pipeline leaves its master's chain before it goes: the board
// monitor writes the throttle registers along the chain under the link mutex.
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

// What the registration's failure and the teardown do last: the link's
// locks, the device's locks, the device list.
void release_device(struct vortel_nand_device *dev) {
  kelvane_leds_off(&dev->channel);
  leave_chain(dev);
  if (dev->channel_ready) {
    kelvane_channel_free(&dev->channel);
    dev->channel_ready = 0;
  }
  kelvane_pmp_destroy(dev);
  kelvane_device_destroy_locks(dev);
  kelvane_device_list_remove(dev);
}

int start_worker(struct vortel_nand_device *dev) {
  struct vortel_channel *ch = &dev->channel;
  kelvane_backhalf *bh = ch->backhalf;
  kvlx_clear_bit(VORTEL_CF_STOP, &ch->flags);
  kvlx_clear_bit(VORTEL_CF_WORKER_STOPPED, &ch->flags);
  bh->worker = vortel_create_kthread(kelvane_worker_thread, ch, dev->pci, "%s-worker", dev->control_name);
  if (vortel_kthread_failed(bh->worker)) {
    bh->worker = nullptr;
    kvlx_set_bit(VORTEL_CF_WORKER_STOPPED, &ch->flags);
    return -12;
  }
  dev->pipeline_steps |= KELVANE_STEP_WORKER;
  return 0;
}

// Requests still with the card or waiting for their flush.
bool outstanding(struct vortel_channel *ch) {
  const vortel_channel_queues *q = &ch->queues;
  if (q->ordered.write_index != q->ordered.read_index) return true;
  if (q->banked.write_index != q->banked.read_index) return true;
  if (q->held.count != 0) return true;
  return ch->backhalf && !kelvane_flush_records_idle(ch);
}

// Fails the requests still in the rings with `status` and completes them;
// the DMA queues have stopped, so the card gives none of them back.
void fail_outstanding(struct vortel_channel *ch, int32_t status) {
  vortel_channel_queues *q = &ch->queues;
  vlx_list_node list;
  vlx_list_init(&list);
  vortel_spin_lock_irqsave(&q->orq_lock);
  vortel_ring *rings[2] = {&q->ordered, &q->banked};
  for (vortel_ring *ring : rings) {
    const uint32_t slots = ring->nslots ? ring->nslots : 1;
    while (ring->read_index != ring->write_index) {
      kelvane_request *r = ring->slots ? ring->slots[ring->read_index] : nullptr;
      if (ring->slots) ring->slots[ring->read_index] = nullptr;
      ring->read_index = (ring->read_index + 1) % slots;
      // A request in both rings is completed once.
      if (!r || !vlx_list_empty(&r->qlink)) continue;
      r->status = status;
      r->flags |= KELVANE_RF_FAILED;
      vlx_list_add_tail(&r->qlink, &list);
    }
  }
  vortel_spin_unlock_irqrestore(&q->orq_lock);
  if (!vlx_list_empty(&list)) vortel_request_complete_list(ch, &list, 1);
}

// The channel's worker told to stop, and waited for.
void stop_worker(struct vortel_channel *ch, struct vortel_nand_device *dev) {
  kelvane_backhalf *bh = ch->backhalf;
  if (bh && (dev->pipeline_steps & KELVANE_STEP_WORKER)) {
    uint32_t waits = 0;
    kvlx_set_bit(VORTEL_CF_STOP, &ch->flags);
    vortel_spin_lock_irqsave(&bh->stop_lock);
    while (!kvlx_test_bit(VORTEL_CF_WORKER_STOPPED, &ch->flags)) {
      vortel_spin_unlock_irqrestore(&bh->stop_lock);
      vortel_spin_lock_irqsave(&bh->work_lock);
      vortel_condvar_broadcast(&bh->work_cv);
      vortel_spin_unlock_irqrestore(&bh->work_lock);
      vortel_spin_lock_irqsave(&bh->stop_lock);
      if (kvlx_test_bit(VORTEL_CF_WORKER_STOPPED, &ch->flags)) break;
      vortel_condvar_timedwait(&bh->stop_cv, &bh->stop_lock, 100000);
      // Nothing the worker can reach may go while it runs: the stop logs
      // once and goes on waiting.
      if (++waits == KELVANE_WORKER_EXIT_WAITS)
        kvlx_print("<3>vlxerr %s: Timed out waiting for WORKER1 to exit\n", dev->bus_name);
    }
    vortel_spin_unlock_irqrestore(&bh->stop_lock);
    // Told, the worker still returns through this code: joined, it has left.
    vortel_kthread_join(bh->worker);
    bh->worker = nullptr;
    dev->pipeline_steps &= ~KELVANE_STEP_WORKER;
  }
}

}  // namespace

int kelvane_pipeline_init(struct vortel_channel *ch, struct vortel_nand_device *dev) {
  int rc = pipeline_bring_up(ch, dev);
  if (rc != 0) pipeline_undo(ch, dev);
  return rc;
}

int kelvane_prime_last_eb(struct vortel_channel *ch) {
  struct vortel_nand_device *dev = dev_of(ch);
  kelvane_backhalf *bh = ch->backhalf;
  const uint32_t n = ch->ebmap ? ch->ebmap->num_ebs : 0;
  uint32_t eb = n;
  while (eb-- > 1)
    if (vlx_ebmap_eb_is_good(ch, eb)) break;
  if (eb == 0 || eb >= n) {
    kvlx_print("<3>vlxerr %s: cannot find any mapped EBs\n", dev->bus_name);
    return -22;
  }
  const uint32_t page_bytes = ch->geometry.row_data_bytes ? ch->geometry.row_data_bytes : 4096;
  auto *buf = static_cast<uint8_t *>(kvlx_vmalloc(page_bytes));
  if (!buf) {
    kvlx_print("<3>vlxerr %s: out of memory (page_buffer).\n", dev->bus_name);
    return -12;
  }
  kvlx_memset(buf, 0xFF, page_bytes);
  // With every pad group off nothing reaches the pads: the programs only
  // run the data path once through every bank.
  kelvane_csr_write(&dev->csr, kPadGroupEnable, 0);
  kelvane_csr_write(&dev->csr, KELVANE_REG_CHANNEL_CTRL,
                    kelvane_csr_read(&dev->csr, KELVANE_REG_CHANNEL_CTRL) | kCtrlPriming);
  bh->priming = 1;
  const uint64_t want = uint64_t(ch->geometry.banks ? ch->geometry.banks : 1) * page_bytes;
  const uint32_t pages = vlx_ebmap_usable_pages(ch, uint16_t(eb));
  int rc = 0;
  uint64_t done = 0, offset = 0;
  for (uint32_t page = 0; done < want && page < pages; page++) {
    uint32_t len = vlx_ebmap_page_len(ch, uint16_t(eb), uint16_t(page));
    if (len == 0) break;
    if (len > page_bytes) len = page_bytes;
    if (kelvane_page_program_sync(ch, kelvane_chan_addr(uint32_t(offset), uint16_t(eb), 0), buf, len, nullptr) != 0) {
      rc = KELVANE_PRIME_FAILED;
      break;
    }
    offset += vlx_ebmap_page_len(ch, uint16_t(eb), uint16_t(page));
    done += len;
  }
  while (outstanding(ch) && KVLX_LOAD_ACQUIRE(&ch->chan_state.state) != VORTEL_CHANNEL_BAD) kvlx_msleep(1);
  kelvane_csr_write(&dev->csr, kPadGroupEnable, 0xFFFFFFFFu);
  kelvane_csr_write(&dev->csr, KELVANE_REG_CHANNEL_CTRL,
                    kelvane_csr_read(&dev->csr, KELVANE_REG_CHANNEL_CTRL) & ~kCtrlPriming);
  bh->priming = 0;
  kvlx_vfree(buf, page_bytes);
  return rc;
}

int kelvane_pipeline_load_ebmap(struct vortel_channel *ch) {
  struct vortel_nand_device *dev = dev_of(ch);
  // Firmware type 2 has no virtual controllers to check.
  if (!kelvane_chan_cfg_of(ch)->fw_type2) {
    int rc = kelvane_vc_check(ch);
    if (rc != 0) {
      if (rc == VLX_ERR_VC_PENDING) dev->split_pending = 1;
      dev->attach_disabled = 1;
      return rc;
    }
  }
  int rc = vlx_ebmap_load(ch);
  if (rc == 0) dev->leb_map_present = 1;
  if (rc == VLX_ERR_VC_PENDING) dev->split_pending = 1;
  if (vlx_upgrade_attach_gate(dev)) return rc;
  if (rc == 0) {
    if (vlx_check_format_features(ch, 0) != 0) {
      kvlx_print("<3>vlxerr %s: Adaptive initialization problem.\n", dev->bus_name);
      dev->attach_disabled = 1;
    }
    return 0;
  }
  // A map that was not read leaves no attach: a data device over a map
  // of every block good would use retired blocks.
  if (rc != VLX_ERR_CHANNEL_FAILED)
    kvlx_print("<3>vlxerr %s: Unable to read LEB map.  Disabling attach.\n", dev->bus_name);
  dev->attach_disabled = 1;
  return rc;
}

int kelvane_pipeline_start(struct vortel_channel *ch) {
  struct vortel_nand_device *dev = dev_of(ch);
  kelvane_smp_start(dev);
  // The enumeration is known good at start.
  ch->backhalf->enum_check = 1;
  int rc = start_worker(dev);
  if (rc != 0) return rc;
  rc = kelvane_channel_take_queued_failure(ch);
  if (rc != 0) return rc;
  rc = kelvane_prime_last_eb(ch);
  if (rc != 0) return rc;
  if (bypass_ecc) {
    kvlx_print("<6>vlxinf %s: ECC bypass mode, disabling LEB map and attach.\n", dev->bus_name);
    kelvane_load_eb_map = 0;
    dev->attach_disabled = 1;
  }
  if (kelvane_load_eb_map) kelvane_pipeline_load_ebmap(ch);
  kelvane_powercut_detect_enable(ch);
  return 0;
}

int kelvane_pipeline_register(struct vortel_nand_device *dev) {
  struct vortel_channel *ch = &dev->channel;
  const struct kelvane_device_layer_ops *dl = kelvane_device_layer();
  bool proc = false, history = false, registered = false;
  // A minimal-mode device is registered with a bound back half and nothing
  // else.
  int rc = bind_backhalf(dev);
  if (rc == 0 && !minimal(dev) && (dev->pipeline_steps & KELVANE_STEP_RUNNING)) {
    rc = kelvane_pipeline_start(ch);
    if (rc == VLX_ERR_CHANNEL_FAILED)
      kvlx_print("<3>vlxerr %s: Channel failure detected during data channel post register\n", dev->bus_name);
    else if (rc != 0 && rc != -11)
      kvlx_print("<3>vlxerr %s: Failed to complete post data channel registration\n", dev->bus_name);
    // A failed priming write (245) fails the registration like any other
    // error: the attach takes only negative results for failures.
    if (rc > 0) rc = -5;
    if (rc == 0) {
      rc = kelvane_proc_setup(dev);
      proc = true;
      if (rc != 0) kvlx_print("<3>vlxerr %s: Failed to setup proc\n", dev->bus_name);
    }
    if (rc == 0) {
      rc = kelvane_nv_init(dev, int(kelvane_nv_scan));
      history = rc == 0;
    }
  }
  if (rc == 0 && dl) {
    rc = dl->register_device(dev);
    if (rc != 0)
      kvlx_print("<3>vlxerr %s: Failed to register device\n", dev->bus_name);
    else
      registered = true;
  }
  if (rc == 0) {
    if (dl && registered) dl->auto_attach_start(dev);
    return 0;
  }
  if (proc) kelvane_proc_teardown(dev);
  if (history) kelvane_nv_free(dev);
  return kelvane_pipeline_abandon(dev, rc);
}

int kelvane_pipeline_abandon(struct vortel_nand_device *dev, int rc) {
  struct vortel_channel *ch = &dev->channel;
  if (!minimal(dev) && (dev->pipeline_steps & KELVANE_STEP_RUNNING)) {
    kelvane_pipeline_stop_hw(ch, dev);
    kelvane_pipeline_stop(ch);
  } else {
    kelvane_smp_stop(dev);
    pipeline_undo(ch, dev);
  }
  if (dev->intr_dispatch) kelvane_intr_dispatch_off(dev);
  release_device(dev);
  return rc;
}

void kelvane_channel_quiesce(struct vortel_channel *ch) {
  kelvane_backhalf *bh = ch->backhalf;
  if (!bh) return;
  for (uint32_t round = 0; KVLX_LOAD_ACQUIRE(&ch->chan_state.state) != VORTEL_CHANNEL_BAD && outstanding(ch); round++) {
    if (round == KELVANE_QUIESCE_ROUNDS) return;
    kvlx_msleep(1);
    kelvane_worker_poll(ch, 0);
  }
  vortel_spin_lock_irqsave(&ch->queues.issue_lock);
  kelvane_pkt_state *st = &bh->pkt;
  const uint32_t c = st->discard_carry;
  if (c != 0 && bh->cmd_ring) {
    // Depacketizer discards of the carry: mode 3, one command each, no
    // completion report.
    const uint32_t unit = bh->transfer_unit ? bh->transfer_unit : 8;
    const uint32_t reg = bh->pkt_block + KELVANE_REG_DEPKT_CMD;
    uint32_t n = 0;
    if (c / 4096 != 0) {
      kelvane_cmd_ring_put(bh, reg, (1u << 28) | (((4096 / unit) & 0x3FF) << 18) | (((c / 4096) & 0x7FFF) << 3) | 3u);
      n++;
    }
    if (c % 4096 != 0) {
      kelvane_cmd_ring_put(bh, reg, (1u << 28) | ((((c % 4096) / unit) & 0x3FF) << 18) | (1u << 3) | 3u);
      n++;
    }
    kelvane_count_issued(bh, KELVANE_STREAM_DEPKT_CMD, n);
    st->discard_carry = 0;
  }
  kelvane_flush_record_account(ch, nullptr);
  if (bh->cmd_ring) kelvane_cmd_ring_doorbell(bh);
  vortel_spin_unlock_irqrestore(&ch->queues.issue_lock);
  kelvane_drain_requests(ch);
}

void kelvane_pipeline_stop_hw(struct vortel_channel *ch, struct vortel_nand_device *dev) {
  kvlx_set_bit(VORTEL_CF_STOP, &ch->flags);
  vlx_format_lookup_pending(ch);
  if (!minimal(dev) && KVLX_LOAD_ACQUIRE(&ch->chan_state.state) != VORTEL_CHANNEL_BAD && (dev->pipeline_steps & KELVANE_STEP_WORKER))
    kelvane_channel_quiesce(ch);
  kelvane_csr_write(&dev->csr, KELVANE_REG_CHANNEL_CTRL, 0xFFFFFFFFu);
  kelvane_csr_write(&dev->csr, KELVANE_REG_INTR_MISC_MASK, 0xFFFFFFFFu);
  // The worker, still running here, stops the queues itself when it fails a
  // bad channel, under the issue lock: the same lock makes the two stops one
  // (the second finds the queues stopped), never two at once.
  if (dev->pipeline_steps & KELVANE_STEP_QUEUES) {
    vortel_spin_lock_irqsave(&ch->queues.issue_lock);
    kelvane_queues_stop(ch);
    vortel_spin_unlock_irqrestore(&ch->queues.issue_lock);
  }
  kelvane_csr_write_block(dev->csr.block4000, KELVANE_REG_INTR_EMPTY_KICK, 1);
  // The stopped worker reaps nothing more, and with its queues stopped the
  // card gives back nothing of what it still holds: those requests fail
  // now, each once, while their submitters' records (a data device's read
  // context among them) are still there; waiting for the pipeline's stop
  // would complete them after the device layer freed what they point to.
  stop_worker(ch, dev);
  if ((dev->pipeline_steps & KELVANE_STEP_POOL) && outstanding(ch)) fail_outstanding(ch, -5);
}

void kelvane_pipeline_stop(struct vortel_channel *ch) {
  struct vortel_nand_device *dev = dev_of(ch);
  stop_worker(ch, dev);
  kelvane_smp_stop(dev);
  // Requests the quiesce gave up on are failed once the DMA queues have
  // stopped, before their pool goes.
  if ((dev->pipeline_steps & KELVANE_STEP_POOL) && outstanding(ch)) fail_outstanding(ch, -5);
  kelvane_eq_free(ch);
  pipeline_undo(ch, dev);
}

namespace {

// The client state of a card being removed: an attach under way is
// abandoned (when `abandon`), anything else stops.
void set_stopping(struct vortel_channel *ch, bool abandon) {
  vortel_spin_lock_irqsave(&ch->client_state.lock);
  const int32_t s = ch->client_state.state;
  const bool attaching = s == VLX_CLIENT_ATTACHING || s == VLX_CLIENT_SCANNING_METADATA || s == VLX_CLIENT_SCANNING_DATA;
  const int32_t next = abandon && attaching ? VLX_CLIENT_ABORT_ATTACH : VLX_CLIENT_STOPPING;
  if (s != next && (s != VLX_CLIENT_ABORT_ATTACH || !abandon)) {
    KVLX_STORE_RELEASE(&ch->client_state.state, (int32_t)next);
    vortel_condvar_broadcast(&ch->client_state.waiters);
  }
  vortel_spin_unlock_irqrestore(&ch->client_state.lock);
}

}  // namespace

int kelvane_device_teardown(struct vortel_nand_device *dev) {
  struct vortel_channel *ch = &dev->channel;
  const struct kelvane_device_layer_ops *dl = kelvane_device_layer();
  // No attach starts on a card that goes, and one under way ends at its
  // next step: an attach still reading the log is abandoned. The device
  // layer's unregister waits for it before the card's records go.
  KVLX_STORE(&dev->attach_disabled, 1u);
  if (!minimal(dev) && ch->state_ready) set_stopping(ch, true);
  // The board monitor adds its node to the device's directory from its
  // own thread: it stops before that directory goes (a pass between the
  // removal and the pipeline's stop linked its node into freed memory).
  kelvane_smp_stop(dev);
  kelvane_proc_teardown(dev);
  if (dl) dl->unregister_device(dev);
  // An abandoned attach left the channel detached.
  if (!minimal(dev) && ch->state_ready) set_stopping(ch, false);
  kelvane_device_list_remove(dev);
  if (!minimal(dev) && (dev->pipeline_steps & KELVANE_STEP_RUNNING)) {
    kelvane_pipeline_stop(ch);
  } else {
    // The board monitor can fail the channel: it stops before anything it
    // reaches is freed. A device that never came up may still hold the
    // tables a configuration left.
    kelvane_smp_stop(dev);
    if (!(dev->pipeline_steps & KELVANE_STEP_CONFIGURED)) kelvane_chan_config_release(ch);
    pipeline_undo(ch, dev);
  }
  kelvane_nv_free(dev);
  release_device(dev);
  return 0;
}

void kelvane_leds_off(struct vortel_channel *ch) {
  struct vortel_nand_device *dev = dev_of(ch);
  if (!dev->leds.adapter_state) return;
  KVLX_STORE(dev->leds.adapter_state, 0u);
  kelvane_update_activity_leds(dev);
}

void kelvane_adapter_dma_reset(struct kelvane_adapter *adapter) {
  if (!adapter || !adapter->csr.base) return;
  kelvane_dma_engine_reset(adapter->csr.base + KELVANE_WIN_DMA_P0);
}

struct kelvane_pipeline_ops kelvane_pipeline_ops = {
    .pipeline_init = kelvane_pipeline_init,
    .pipeline_register = kelvane_pipeline_register,
};
