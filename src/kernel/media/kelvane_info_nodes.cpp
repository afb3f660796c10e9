// Adapter info nodes. Handlers read counters without locks (values may be
// a moment apart), except "free_requests", which reads the pool under its
// lock, and "board_info", which reads registers through the register path.
#include "media/kelvane_info_nodes.h"

#include "engine/vlx_backhalf.h"
#include "engine/vortel_channel.h"
#include "media/kelvane_device.h"
#include "media/kelvane_hw.h"
#include "media/kelvane_nand.h"
#include "media/kelvane_sensors.h"
#include "media/kelvane_thermal.h"
#include "media/vlx_mid_load.h"
#include "platform/kvlx_info.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_pci.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"

namespace {

// Gives each device a directory under kelvane_info_dir and fills it with read-only report nodes. A
// text node pairs a print handler with the pointer that handler gets back as data, and the handler
// formats its values afresh at every read. The soft-ECC histogram takes several lines, so it is a
// sequence node that walks a private copy, from ecc_init through ecc_show and ecc_next to
// ecc_stop. Setup stores the directories it makes in the device, and teardown works from those
// pointers alone, which lets it follow a setup that stopped half way.
constexpr uint32_t kMode = 0444;
constexpr uint32_t kRegTemperature = 0x510;
constexpr uint32_t kHistRows = 33;  // one row per pad, row 32 the events

struct vortel_nand_device *dev_of(void *data) { return static_cast<struct vortel_nand_device *>(data); }
kelvane_backhalf *bh_of(void *data) { return dev_of(data)->channel.backhalf; }

int print_dma(kvlx_info_data_handle *h, const char *name, const kelvane_dma_pipe &p) {
  kvlx_info_printf(h, "%s %d %d\n", name, int(KVLX_LOAD(&p.issued)), int(KVLX_LOAD(&p.reads_without_intr)));
  return 0;
}
int print_dma0(void *data, uint32_t, kvlx_info_data_handle *h) { return print_dma(h, "write", bh_of(data)->dma_pipe[0]); }
int print_dma1(void *data, uint32_t, kvlx_info_data_handle *h) { return print_dma(h, "read", bh_of(data)->dma_pipe[1]); }

int print_program(void *data, uint32_t, kvlx_info_data_handle *h) {
  struct vortel_channel *ch = &dev_of(data)->channel;
  const unsigned long programs = (unsigned long)ch->stats[0][KELVANE_REQ_PAGE_PROGRAM][0];
  kvlx_info_printf(h, "programs issued: %20lu\npage pads:       %20lu\npage pad bytes:  %20lu\n", programs,
                   (unsigned long)dev_of(data)->page_pads, (unsigned long)dev_of(data)->page_pad_bytes);
  return 0;
}

int print_firmware(void *data, uint32_t, kvlx_info_data_handle *h) {
  kvlx_info_printf(h, "%d\n", int(dev_of(data)->fw_revision));
  return 0;
}

// The data pointer is the PCI device here, not the device object the other nodes get, so dev_of
// must not be used on it.
int print_bus_id(void *data, uint32_t, kvlx_info_data_handle *h) {
  kvlx_info_printf(h, "%s\n", kvlx_pci_name(static_cast<struct pci_dev *>(data)));
  return 0;
}

// Turns a 16-bit reading, a fraction of 65536 on a 504 kelvin scale, into whole degrees Celsius,
// rounded down. For 0xA000, 40960 * 504 >> 16 is 315, less 273 gives 42. The largest product,
// 65535 * 504, still fits 32 bits, and a reading of 0 gives -273.
int32_t sysmon_c(uint32_t raw16) { return int32_t(int16_t(int32_t((raw16 * 504u) >> 16) - 273)); }

int print_board_info(void *data, uint32_t, kvlx_info_data_handle *h) {
  struct vortel_nand_device *dev = dev_of(data);
  struct vortel_channel *ch = &dev->channel;
  const kelvane_channel_geometry &g = ch->geometry;
  // Erase blocks x page slots x page size passes 2^32 on real geometries.
  const uint64_t bytes = uint64_t(g.num_erase_blocks) * g.page_slots * g.row_data_bytes;
  // Adding half a GiB before the shift rounds to the nearest GiB: 100.5 GiB prints as 101, 100.4
  // GiB as 100.
  const uint64_t gib = (bytes + (1ull << 29)) >> 30;
  kvlx_info_printf(h, "Vortelix %s\n", dev->product_name);
  kvlx_info_printf(h, "   Size:         %d GBytes unformatted\n", int(gib));
  kvlx_info_printf(h, "   Product:      %s\n", dev->product_name);
  kvlx_info_printf(h, "   SN:           %s\n", dev->mid.board_serial);
  kvlx_info_printf(h, "   Curr FW Ver:  %d\n", int(kelvane_firmware_revision(ch)));
  const uint32_t cell = kelvane_nand_cfg_of(ch)->multi_level;
  // With this flag set the type reads SLC whatever the cell value is; the value itself still shows
  // after "em-".
  if (dev->mid.slc_incompatible)
    kvlx_info_printf(h, "   NAND type:    %s (em-%d)\n", "SLC", int(cell));
  else
    kvlx_info_printf(h, "   NAND type:    %s (%d)\n", cell == 0 ? "SLC" : cell == 1 ? "MLC" : "unknown", int(cell));
  // One read supplies both figures, the average in the low half and the maximum in the high half,
  // so they belong to the same moment.
  const uint32_t raw = kelvane_csr_read(&dev->csr, kRegTemperature);
  const int32_t avg = sysmon_c(raw & 0xFFFF), max = sysmon_c(raw >> 16);
  kvlx_info_printf(h, "   Internal temp: %d C avg, %d C max\n", int(avg), int(max));
  uint32_t limit = 0, start = 0;
  kelvane_thermal_core_threshold(kelvane_master_device(dev), &limit, &start);
  if (limit == 0) start = 85 - 7;  // thermal monitoring not started: the default limit
  // The average decides, not the maximum. Without the cast the comparison would be unsigned, and a
  // temperature below zero would count as over the threshold.
  if (avg >= int32_t(start))
    kvlx_info_printf(h, "     *** temperature over threshold, please increase your BIOS fan speed settings\n");
  return 0;
}

// The order is shared with kEccNames and with interval_ecc_base, which are indexed alike; a value
// moved here must move there too.
void ecc_values(struct vortel_nand_device *dev, uint64_t v[7]) {
  kelvane_backhalf *bh = dev->channel.backhalf;
  v[0] = KVLX_LOAD(&bh->ecc.events);
  v[1] = KVLX_LOAD(&bh->ecc.bits_corrected);
  v[2] = KVLX_LOAD(&bh->eq_retries);
  v[3] = KVLX_LOAD(&dev->eq_retry_attempts);
  v[4] = KVLX_LOAD(&bh->substitutions);
  v[5] = KVLX_LOAD(&dev->parity_sub_attempts);
  v[6] = KVLX_LOAD(&bh->retries);
}

const char *const kEccNames[7] = {
    "ecc errors",
    "ecc bits corrected",
    "total equalization retry",
    "total equalization retry attempts",
    "total parity substitutions",
    "total parity sub attempts",
    "total ecc retry attempts",
};

int print_ecc(void *data, uint32_t, kvlx_info_data_handle *h) {
  uint64_t v[7];
  ecc_values(dev_of(data), v);
  for (int i = 0; i < 7; i++) kvlx_info_printf(h, "%s: %lu\n", kEccNames[i], (unsigned long)v[i]);
  return 0;
}

// Prints the growth since the last filling read: with a base of 40 and a counter at 55 it shows
// 15, and the next report counts from 55. The base takes the values just printed, not a fresh
// load, so events arriving meanwhile fall into the next interval. The base is one per device, so
// each reader restarts the interval for the others. The seventh value, the ecc retry attempts, has
// no base and is left out.
int print_interval_ecc(void *data, uint32_t, kvlx_info_data_handle *h) {
  struct vortel_nand_device *dev = dev_of(data);
  uint64_t v[7];
  ecc_values(dev, v);
  for (int i = 0; i < 6; i++) kvlx_info_printf(h, "%s: %lu\n", kEccNames[i], (unsigned long)(v[i] - dev->interval_ecc_base[i]));
  // A read sizes the report before it fills it: only the filling pass
  // moves the base.
  if (h->buf)
    for (int i = 0; i < 6; i++) dev->interval_ecc_base[i] = v[i];
  return 0;
}

int print_bus_enumerated(void *data, uint32_t, kvlx_info_data_handle *h) {
  kvlx_info_printf(h, "%s\n", dev_of(data)->bus_enumerated ? "yes" : "no");
  return 0;
}

int print_fpga_upsets(void *data, uint32_t, kvlx_info_data_handle *h) {
  struct vortel_channel *ch = &dev_of(data)->channel;
  kvlx_info_printf(h, "SBEU  : %d\n", int(kvlx_atomic_read(&ch->upset_counts[0])));
  kvlx_info_printf(h, "SBEU-F: %d\n", int(kvlx_atomic_read(&ch->upset_counts[1])));
  kvlx_info_printf(h, "MBEU  : %d\n", int(kvlx_atomic_read(&ch->upset_counts[2])));
  return 0;
}

int print_offline(void *data, uint32_t, kvlx_info_data_handle *h) {
  kvlx_info_printf(h, "%u\n", unsigned(dev_of(data)->offline_completions));
  return 0;
}

int print_free_requests(void *data, uint32_t, kvlx_info_data_handle *h) {
  vortel_request_pool *pool = &dev_of(data)->channel.pool;
  vortel_spin_lock_irqsave(&pool->lock);
  // Both numbers are copied under one hold of the lock, so they match each other; the formatting
  // waits until it is released.
  const uint32_t cur = pool->free_count, low = pool->low_water;
  vortel_spin_unlock_irqrestore(&pool->lock);
  kvlx_info_printf(h, "current %u, min %u\n", unsigned(cur), unsigned(low));
  return 0;
}

int print_alloced(void *data, uint32_t, kvlx_info_data_handle *h) {
  kvlx_info_printf(h, "%lu\n", (unsigned long)vlx_memstat_current(&dev_of(data)->channel.pool.memstat));
  return 0;
}
int print_high(void *data, uint32_t, kvlx_info_data_handle *h) {
  kvlx_info_printf(h, "%lu\n", (unsigned long)vlx_memstat_peak(&dev_of(data)->channel.pool.memstat));
  return 0;
}

int print_shunt(void *data, uint32_t, kvlx_info_data_handle *h) {
  kvlx_info_printf(h, "%d\n", int(kelvane_pmon_shunt_voltage(dev_of(data))));
  return 0;
}
int print_bus_mv(void *data, uint32_t, kvlx_info_data_handle *h) {
  kvlx_info_printf(h, "%d\n", int(kelvane_board_voltage_mv(dev_of(data))));
  return 0;
}
int print_power(void *data, uint32_t, kvlx_info_data_handle *h) {
  kvlx_info_printf(h, "%d\n", int(kelvane_board_power_total(dev_of(data))));
  return 0;
}
int print_current(void *data, uint32_t, kvlx_info_data_handle *h) {
  kvlx_info_printf(h, "%d\n", int(kelvane_board_current_ma(dev_of(data))));
  return 0;
}
int print_shunt_peaks(void *data, uint32_t, kvlx_info_data_handle *h) {
  // Zeroed first, so the line reads "0 0" if the call stores nothing.
  uint32_t a = 0, b = 0;
  kelvane_pmon_current(dev_of(data), &a, &b);
  kvlx_info_printf(h, "%d %d\n", int(a), int(b));
  return 0;
}
int print_bus_peaks(void *data, uint32_t, kvlx_info_data_handle *h) {
  uint32_t a = 0, b = 0;
  kelvane_pmon_bus_voltage(dev_of(data), &a, &b);
  kvlx_info_printf(h, "%d %d\n", int(a), int(b));
  return 0;
}
int print_power_peak(void *data, uint32_t, kvlx_info_data_handle *h) {
  // Only the low 16 bits are reported: 0x00051388 prints as 5000.
  kvlx_info_printf(h, "%d\n", int(kelvane_pmon_power_mw(dev_of(data)) & 0xFFFF));
  return 0;
}
int print_event_counter(void *data, uint32_t, kvlx_info_data_handle *h) {
  const struct kelvane_power_state &p = dev_of(data)->power;
  kvlx_info_printf(h, "%lu\n", (unsigned long)p.events);
  kvlx_info_printf(h, "%ld\n", (long)p.event_time);
  return 0;
}

int print_irqs(void *data, uint32_t, kvlx_info_data_handle *h) {
  struct vortel_nand_device *dev = dev_of(data);
  unsigned irq = 0;
  // A device using MSI-X vectors is not looked up at all; it and a failed lookup give the same
  // text. Without an adapter the lookup alone decides.
  if ((dev->adapter && dev->adapter->msix_vectors != 0) || kvlx_get_irq_number(dev->pci, &irq) != 0)
    kvlx_info_printf(h, "not available.\n");
  else
    kvlx_info_printf(h, "%u\n", irq);
  return 0;
}

// "soft_ecc_corrections": a private snapshot of the histogram, taken when
// the walk starts at a position up to pads + 1.
struct ecc_snapshot {
  uint32_t pads, bits;
  // The line being shown: 0 to pads - 1 are the pads, pads is the totals line and pads + 1 the
  // events line. With 24 pads, 24 is the totals and 25 the events.
  uint64_t pos;
  uint64_t total_bits;
  uint64_t *rows;    // kHistRows rows of `bits` counters
  // Points into the tail of the rows allocation, so it must not be freed on its own.
  uint64_t *totals;  // `bits` counters over all pads
  uint32_t bytes;
};

// Also takes a snapshot whose rows were never allocated, as ecc_init's failure path hands it over.
void snapshot_free(ecc_snapshot *s) {
  if (!s) return;
  if (s->rows) kvlx_vfree(s->rows, s->bytes);
  kvlx_free(s, sizeof(*s));
}

void *ecc_init(void *data, uint64_t *pos, kvlx_info_data_handle *) {
  struct vortel_channel *ch = &dev_of(data)->channel;
  kelvane_backhalf *bh = ch->backhalf;
  // Capped at 32 so that row 32, the events, is never taken for a pad.
  const uint32_t pads = ch->geometry.total_pads < 32 ? ch->geometry.total_pads : 32;
  const uint32_t bits = ch->geometry.ecc_correctable;
  if (*pos > pads + 1) return nullptr;
  auto *s = static_cast<ecc_snapshot *>(kvlx_malloc(sizeof(ecc_snapshot)));
  if (!s) return nullptr;
  // Must precede the rows allocation: snapshot_free tells by a null rows pointer that there is
  // nothing to release, and total_bits has to start at 0.
  kvlx_memset(s, 0, sizeof(*s));
  s->pads = pads;
  s->bits = bits;
  s->pos = *pos;
  // The 33 histogram rows and one more for the totals: with 24 bits, 34 * 24 * 8 = 6528 bytes. A
  // bit count of 0 is sized as 1 to keep the allocation from being empty.
  s->bytes = uint32_t((kHistRows + 1) * (bits ? bits : 1) * sizeof(uint64_t));
  s->rows = static_cast<uint64_t *>(kvlx_vmalloc(s->bytes));
  if (!s->rows) {
    snapshot_free(s);
    return nullptr;
  }
  kvlx_memset(s->rows, 0, s->bytes);
  s->totals = s->rows + kHistRows * (bits ? bits : 1);
  const uint64_t *hist = bh ? bh->ecc.hist : nullptr;
  // The histogram's row length must equal bits, or the flat copy would put counts under the wrong
  // pad. On a mismatch the rows stay zero and the report shows zeros.
  if (hist && bh->ecc.t == bits)
    for (uint32_t i = 0; i < kHistRows * bits; i++) s->rows[i] = KVLX_LOAD(&hist[i]);
  for (uint32_t p = 0; p < pads; p++)
    for (uint32_t b = 0; b < bits; b++) {
      // Summed from the copy rather than the live counters, so the totals line agrees with the pad
      // lines of the same snapshot.
      s->totals[b] += s->rows[p * bits + b];
      // Column b counts corrections of b + 1 bits: 3 in column 0 and 2 in column 1 make 3 * 1 + 2
      // * 2 = 7 bits.
      s->total_bits += uint64_t(b + 1) * s->rows[p * bits + b];
    }
  return s;
}

void *ecc_next(void *, void *rec, uint64_t *pos) {
  auto *s = static_cast<ecc_snapshot *>(rec);
  // Advances even past the last line, so a walk resumed from there gets null from ecc_init instead
  // of the events line again. With 32 pads the report has 34 lines.
  ++*pos;
  s->pos = *pos;
  return *pos > s->pads + 1 ? nullptr : s;
}

void ecc_stop(void *, void *rec) { snapshot_free(static_cast<ecc_snapshot *>(rec)); }

int ecc_show(void *, void *rec, kvlx_info_data_handle *h) {
  auto *s = static_cast<ecc_snapshot *>(rec);
  const uint64_t *row;
  uint64_t total = 0;
  if (s->pos < s->pads) {
    kvlx_info_printf(h, "pad %u:", unsigned(s->pos));
    row = s->rows + s->pos * s->bits;
    for (uint32_t b = 0; b < s->bits; b++) total += uint64_t(b + 1) * row[b];
  } else if (s->pos == s->pads) {
    kvlx_info_printf(h, "totals:");
    row = s->totals;
    total = s->total_bits;
  } else {
    kvlx_info_printf(h, "events:");
    // The events row sits at index 32 even when the device has fewer pads.
    row = s->rows + 32 * s->bits;
    // A plain sum, unlike the pad and totals lines, where each count is weighted by its number of
    // bits.
    for (uint32_t b = 0; b < s->bits; b++) total += row[b];
  }
  if (s->pos <= s->pads)
    for (uint32_t b = 0; b < s->bits; b++) kvlx_info_printf(h, " %u=%lu", unsigned(b + 1), (unsigned long)row[b]);
  else
    for (uint32_t b = 0; b < s->bits; b++) kvlx_info_printf(h, " %lu", (unsigned long)row[b]);
  kvlx_info_printf(h, " total=%lu\n", (unsigned long)total);
  return 0;
}

const kvlx_info_seq_ops kEccSeq = {ecc_init, ecc_next, ecc_stop, ecc_show};

struct text_node {
  const char *name;
  kvlx_info_print_fn print;
};

// Finds a child directory node by name among what this file made.
int make_dir(struct kvlx_info_node *parent, const char *name, struct kvlx_info_node **out) {
  // Reached when the driver's "kelvane" directory was not made; *out is left as it was.
  if (!parent) return -2;
  int rc = kvlx_info_create_dir(parent, name, out);
  // Keeps teardown from removing a directory that was never created.
  if (rc != 0) *out = nullptr;
  return rc;
}

}  // namespace

// Only a directory that cannot be made fails the setup; the results of the single nodes are
// ignored. After a failure the directories made so far stay, recorded in the device, until
// kelvane_proc_teardown.
int kelvane_proc_setup(struct vortel_nand_device *dev) {
  int rc = make_dir(kelvane_info_dir, dev->control_name, &dev->proc_dir);
  if (rc != 0) return rc;
  struct kvlx_info_node *d = dev->proc_dir;
  kvlx_info_create_text(d, "dma0", kMode, print_dma0, dev);
  kvlx_info_create_text(d, "dma1", kMode, print_dma1, dev);
  kvlx_info_create_text(d, "program", kMode, print_program, dev);
  kvlx_info_create_text(d, "firmware_version", kMode, print_firmware, dev);
  kvlx_info_create_text(d, "bus_id", kMode, print_bus_id, dev->pci);
  kvlx_info_create_text(d, "board_info", kMode, print_board_info, dev);
  kvlx_info_create_text(d, "ecc", kMode, print_ecc, dev);
  kvlx_info_create_text(d, "interval-ecc", kMode, print_interval_ecc, dev);
  kvlx_info_create_text(d, "bus_enumerated", kMode, print_bus_enumerated, dev);
  kvlx_info_create_seqf(d, "soft_ecc_corrections", kMode, &kEccSeq, dev);
  kvlx_info_create_text(d, "fpga_upsets", kMode, print_fpga_upsets, dev);
  kvlx_info_create_text(d, "completions_queued_for_offline_cpu", kMode, print_offline, dev);
  kvlx_info_create_text(d, "free_requests", kMode, print_free_requests, dev);
  rc = make_dir(d, "mem_stats", &dev->proc_mem_stats);
  if (rc != 0) return rc;
  kvlx_info_create_text(dev->proc_mem_stats, "alloced_bytes", kMode, print_alloced, dev);
  kvlx_info_create_text(dev->proc_mem_stats, "high_bytes", kMode, print_high, dev);
  // Presence is read from the master device, while the handlers are given this device.
  if (kelvane_master_device(dev)->adapter_info.pmon_present) {
    rc = make_dir(d, "power_monitor", &dev->proc_power_monitor);
    if (rc != 0) return rc;
    static const text_node pm[] = {
        {"shunt_microvolts", print_shunt},         {"bus_millivolts", print_bus_mv},
        {"power_milliwatts", print_power},         {"current_milliamps", print_current},
        {"shunt_peaks_microvolts", print_shunt_peaks}, {"bus_peaks_millivolts", print_bus_peaks},
        {"power_peak_milliwatts", print_power_peak}, {"event_counter", print_event_counter},
    };
    for (const auto &n : pm) kvlx_info_create_text(dev->proc_power_monitor, n.name, kMode, n.print, dev);
  }
  // Made last, so this node is missing when either subdirectory failed.
  kvlx_info_create_text(d, "irqs", kMode, print_irqs, dev);
  return 0;
}

// Removes the subdirectories before the directory that holds them and skips those that are null.
// Clearing the pointers makes a second call do nothing.
int kelvane_proc_teardown(struct vortel_nand_device *dev) {
  if (dev->proc_mem_stats) kvlx_info_remove_node(&dev->proc_mem_stats);
  if (dev->proc_power_monitor) kvlx_info_remove_node(&dev->proc_power_monitor);
  if (dev->proc_dir) kvlx_info_remove_node(&dev->proc_dir);
  dev->proc_mem_stats = dev->proc_power_monitor = dev->proc_dir = nullptr;
  return 0;
}
