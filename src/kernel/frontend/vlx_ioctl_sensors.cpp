// Sensor, power, LED, history and governor requests: temperatures, supply
// voltages and bus power, the board processor's readings, LED levels, the
// system monitor's set-points and alert mask, the power monitor, throttle
// and power-limit registers, the usage history and the lifetime governor.
#include "frontend/vlx_dev.h"
#include "frontend/vlx_ioctl.h"

#include "engine/vortel_channel.h"
#include "media/kelvane_csr.h"
#include "media/kelvane_device.h"
#include "media/kelvane_leds.h"
#include "media/kelvane_lifex.h"
#include "media/kelvane_nv.h"
#include "media/kelvane_pmp.h"
#include "media/kelvane_sensors.h"
#include "media/kelvane_smp.h"
#include "media/kelvane_thermal.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"
#include "vortel_ioctl.h"

namespace {

constexpr long kEFAULT = -14, kEINVAL = -22, kENOMEM = -12, kENXIO = -6;
constexpr uint32_t kRegThrottlePeriod = 0x94, kRegThrottleBudget = 0x98;
constexpr uint32_t kRegThrottleA0 = 0xa0, kRegThrottle90 = 0x90;
constexpr uint32_t kRegPowerLimitCtl = 0x1044, kRegPowerLimit = 0x1048, kRegBankDuration = 0x104c;
constexpr uint32_t kRegVccintMinMax = 0x55c, kRegVccauxMinMax = 0x560;
constexpr uint32_t kSmpReadingsMax = 64;
constexpr uint8_t kIdBusVoltage = 29, kIdBusCurrent = 30;

bool channel_bad(vortel_channel *ch) { return KVLX_LOAD(&ch->chan_state.state) == VORTEL_CHANNEL_BAD; }

vortel_nand_device *master_of(const vlx_ioctl_ctx *c) { return kelvane_master_device(c->dev); }

// Registers of a device without a register window read 0 and take no
// writes.
uint32_t master_reg(const vlx_ioctl_ctx *c, uint32_t reg) {
  const kelvane_csr_window *w = &master_of(c)->csr;
  return w->control ? kelvane_csr_read(w, reg) : 0;
}
uint32_t reg(const vlx_ioctl_ctx *c, uint32_t r) { return c->dev->csr.control ? kelvane_csr_read(&c->dev->csr, r) : 0; }
void reg_write(const vlx_ioctl_ctx *c, uint32_t r, uint32_t v) {
  if (c->dev->csr.control) kelvane_csr_write(&c->dev->csr, r, v);
}

// Bus voltage, current and power from the board processor's configuration
// entries: id 29 the voltage, every id 30 adds to the current.
void bus_figures(const vlx_ioctl_ctx *c, uint32_t *mv, int32_t *ma, uint32_t *mw) {
  uint32_t v = 0;
  int32_t i = 0;
  kelvane_smp_cursor cur;
  kelvane_smp_cursor_reset(&cur);
  uint8_t id = 0;
  int32_t value = 0;
  while (kelvane_smp_next_config(master_of(c), &cur, &id, &value)) {
    if (id == kIdBusVoltage) v = uint32_t(value);
    if (id == kIdBusCurrent) i += value;
  }
  *mv = v;
  *ma = i;
  *mw = uint32_t(uint64_t(v) * uint32_t(i) / 1000);
}

bool has_pmon(const vlx_ioctl_ctx *c) { return master_of(c)->adapter_info.pmon_present != 0; }

}  // namespace

long vlx_ioctl_get_smp_readings(const vlx_ioctl_ctx *c) {
  auto *rec = static_cast<uint8_t *>(kvlx_malloc(520));
  if (!rec) return kENOMEM;
  long rc = vlx_ioctl_copy_in(rec, c->arg, 520);
  if (rc == 0) {
    kvlx_memset(rec, 0, 520);
    kelvane_smp_reading_cursor cur;
    kelvane_smp_reading_cursor_reset(&cur);
    uint32_t n = 0;
    uint8_t id = 0, index = 0;
    int32_t value = 0;
    while (n < kSmpReadingsMax && kelvane_smp_next_reading(master_of(c), &cur, &id, &index, &value)) {
      uint8_t *e = rec + 8 + 8 * n;
      e[0] = id;
      e[1] = index;
      kvlx_memcpy(e + 4, &value, 4);
      n++;
    }
    kvlx_memcpy(rec, &n, 4);
    rc = vlx_ioctl_copy_out(c->arg, rec, 520);
  }
  kvlx_free(rec, 520);
  return rc;
}

long vlx_ioctl_get_sensors(const vlx_ioctl_ctx *c) {
  if (channel_bad(c->ch)) return kENXIO;
  vortel_sensors_arg rec;
  kvlx_memset(&rec, 0, sizeof rec);
  vortel_nand_device *dev = c->dev, *master = master_of(c);
  const bool minimal = dev->minimal_mode & 1;
  uint32_t t = master_reg(c, KELVANE_REG_SYSMON_TEMP);
  rec.temp = uint16_t(t);
  rec.temp_peak = uint16_t(t >> 16);
  rec.vccint_avg = uint16_t(master_reg(c, KELVANE_REG_SYSMON_CORE));
  uint32_t m = master_reg(c, kRegVccintMinMax);
  rec.vccint_min = uint16_t(m);
  rec.vccint_peak = uint16_t(m >> 16);
  rec.vccaux_avg = uint16_t(master_reg(c, KELVANE_REG_SYSMON_AUX));
  m = master_reg(c, kRegVccauxMinMax);
  rec.vccaux_min = uint16_t(m);
  rec.vccaux_peak = uint16_t(m >> 16);
  rec.pmon_present = master->adapter_info.pmon_present;
  uint32_t mv = 0, mw = 0;
  int32_t ma = 0;
  if (!minimal) bus_figures(c, &mv, &ma, &mw);
  rec.bus_voltage_mv = uint16_t(mv);
  rec.bus_current_ma = int16_t(ma);
  rec.bus_power_mw = int32_t(mw);
  rec.shunt_voltage = int32_t(kelvane_pmon_shunt_voltage(dev));
  uint32_t a = 0, b = 0;
  kelvane_pmon_current(dev, &a, &b);
  rec.current1 = int32_t(a);
  rec.current2 = int32_t(b);
  kelvane_pmon_bus_voltage(dev, &a, &b);
  rec.bus_peak_voltage = uint16_t(a);
  rec.bus_min_voltage = uint16_t(b);
  rec.peak_power_mw = kelvane_pmon_power_mw(dev);
  // The board monitor updates the thermal readings while this runs.
  rec.throttle_reason = int32_t(KVLX_LOAD_RELAXED(&master->thermal.event_source));
  uint32_t limit = 0, start = 0;
  kelvane_thermal_nand_threshold(dev, &limit, &start);
  rec.nand_threshold = int32_t(limit);
  rec.nand_throttle_start = int32_t(start);
  const struct vlx_ewma *nand = &master->thermal.nand;
  rec.nand_temp = nand->weight ? vlx_round_shift(KVLX_LOAD_RELAXED(&nand->value), nand->shift) : 0;
  kelvane_thermal_core_threshold(dev, &limit, &start);
  rec.core_max = int32_t(limit);
  rec.core_throttle_start = int32_t(start);
  return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec);
}

long vlx_ioctl_get_led_config(const vlx_ioctl_ctx *c) {
  uint8_t rec[24];
  if (vlx_ioctl_copy_in(rec, c->arg, sizeof rec)) return kEFAULT;
  uint8_t t[4] = {};
  kelvane_get_led_types(c->dev, &t[0], &t[1], &t[2], &t[3]);
  for (int i = 0; i < 4; i++) {
    const uint32_t v = t[i];
    kvlx_memcpy(rec + 4 * i, &v, 4);
  }
  kelvane_get_led_levels(c->dev, &rec[16], &rec[17], &rec[18], &rec[19], &rec[20], &rec[21]);
  return vlx_ioctl_copy_out(c->arg, rec, sizeof rec);
}

long vlx_ioctl_set_alert_setpoint(const vlx_ioctl_ctx *c) {
  vortel_setpoint_arg rec;
  kvlx_memset(&rec, 0, sizeof rec);
  if (vlx_ioctl_copy_in(&rec, c->arg, VORTEL_SETPOINT_BYTES)) return kEFAULT;
  vortel_nand_device *dev = c->dev, *master = master_of(c);
  const char *bus = vortel_nand_get_bus_name(dev);
  const uint32_t sel = rec.selector & 0x7f;
  if (rec.selector != 0) {
    rec.alert_flags = 0;
    rec.reserved8[0] = rec.reserved8[1] = 0;
    if (rec.read_only == 0) {
      if (sel == KELVANE_ALERT_TEMP) {
        kelvane_sysmon_set_setpoint(dev, KELVANE_ALERT_TEMP, 0xffff, rec.high);
      } else if (sel == 16 && has_pmon(c)) {
        if (kelvane_pmon_set_limit(dev, rec.high) == 0) master->adapter_info.power_limit_mw = rec.high;
      } else {
        kvlx_print("<3>vlxerr %s: Attempt to set a non-settable setpoint (0x%x).\n", bus, rec.selector);
        return kEINVAL;
      }
    }
    switch (sel) {
      case KELVANE_ALERT_TEMP:
        if (channel_bad(c->ch)) return kENXIO;
        kelvane_sysmon_read_setpoint(master, KELVANE_ALERT_TEMP, &rec.low, &rec.high);
        rec.reading = master_reg(c, KELVANE_REG_SYSMON_TEMP) & 0xffff;
        break;
      case 16: {
        uint32_t mv = 0, mw = 0;
        int32_t ma = 0;
        if (!(dev->minimal_mode & 1)) bus_figures(c, &mv, &ma, &mw);
        rec.reading = mw;
        rec.low = rec.high = 0;
        if (has_pmon(c)) rec.high = uint16_t(master->adapter_info.power_limit_mw);
        break;
      }
      case KELVANE_ALERT_AUX:
        rec.low = 0xcaaa;
        rec.high = 0xe000;
        break;
      case KELVANE_ALERT_CORE:
        rec.low = 0x5111;
        rec.high = 0x5999;
        break;
      default:
        return kEINVAL;
    }
    return vlx_ioctl_copy_out(c->arg, &rec, VORTEL_SETPOINT_BYTES);
  }
  if (rec.alert_flags != 0 && rec.reserved8[0] == 0 && rec.reserved8[1] == 0 && rec.reading == 0) {
    uint32_t word = 0x5e;
    const uint32_t f = rec.alert_flags;
    if (f & 1) {
      word = 0x15e;
      kvlx_print("<6>vlxinf %s: Setting alert temperature. completion record=0x%x\n", bus, word);
    }
    if (f & 2) {
      word += 0x200;
      kvlx_print("<6>vlxinf %s: Setting alert vccint. completion record=0x%x\n", bus, word);
    }
    if (f & 4) {
      word += 0x400;
      kvlx_print("<6>vlxinf %s: Setting alert vccaux. completion record=0x%x\n", bus, word);
    }
    if (f & 8) {
      word += 0x800;
      kvlx_print("<6>vlxinf %s: Setting alert overtemp. completion record=0x%x\n", bus, word);
    }
    if (f & 0x40) {
      word += 0x2000;
      kvlx_print("<6>vlxinf %s: Setting alert vcap good. completion record=0x%x\n", bus, word);
    }
    if (f & 0x20) {
      word += 0x1000;
      kvlx_print("<6>vlxinf %s: Setting alert vcap bad. completion record=0x%x\n", bus, word);
    }
    kelvane_sysmon_alert(dev, word, 1);
    return 0;
  }
  uint8_t last[VORTEL_SETPOINT_BYTES];
  vortel_spin_lock_irqsave(&dev->poll_lock);
  kvlx_memcpy(last, dev->alert_record, sizeof last);
  vortel_spin_unlock_irqrestore(&dev->poll_lock);
  return vlx_ioctl_copy_out(c->arg, last, sizeof last);
}

long vlx_ioctl_get_history_table(const vlx_ioctl_ctx *c) {
  struct {
    uint32_t type, count;
    uint64_t cursor1, cursor2, origin, out1, out2;
    int32_t returned, reader;
  } rec;
  static_assert(sizeof rec == 56, "history table header");
  if (vlx_ioctl_copy_in(&rec, c->arg, sizeof rec)) return kEFAULT;
  vortel_channel *ch = c->ch;
  if (rec.count == 0) {
    kelvane_nv_query q;
    kvlx_memset(&q, 0, sizeof q);
    q.type = rec.type;
    q.start = rec.cursor1;
    q.end = rec.cursor2;
    int rc = kelvane_nv_history_header(ch, &q);
    if (rc < 0) return rc;
    rec.out1 = q.start;
    rec.out2 = q.end;
    rec.returned = int32_t(q.in_range);
    rec.reader = int32_t(q.entries);
  } else {
    typedef int (*reader_fn)(vortel_channel *, uint64_t *, uint64_t *, uint32_t *, void *, uint32_t);
    static const reader_fn readers[5] = {kelvane_nv_history_read_type0, kelvane_nv_history_read_type1,
                                         kelvane_nv_history_read_type2, kelvane_nv_history_read_type3,
                                         kelvane_nv_history_read_type4};
    if (rec.type < 1 || rec.type > 5) {
      kvlx_print("<3>vlxerr %s: Unknown history type %d\n", vortel_nand_get_bus_name(c->dev), int(rec.type));
      return kEINVAL;
    }
    uint64_t s = rec.cursor1, e = rec.cursor2;
    uint32_t remaining = 0;
    int n = readers[rec.type - 1](ch, &s, &e, &remaining, static_cast<uint8_t *>(c->arg) + sizeof rec, rec.count);
    if (n < 0) return n;
    rec.out1 = s;
    rec.out2 = e;
    rec.returned = n;
    rec.reader = int32_t(remaining);
  }
  kelvane_nv_usage u;
  rec.origin = kelvane_nv_get_usage(ch, &u) == 0 ? u.origin : 0;
  if (vlx_ioctl_copy_out(c->arg, &rec, sizeof rec)) return kEFAULT;
  return 0;
}

long vlx_ioctl_pmon_command(const vlx_ioctl_ctx *c) {
  int32_t flags = 0;
  if (vlx_ioctl_copy_in(&flags, c->arg, sizeof flags)) return kEFAULT;
  return kelvane_pmon_command(c->dev, uint32_t(flags)) == 0 ? 0 : -1;
}

long vlx_ioctl_get_board_power(const vlx_ioctl_ctx *c) {
  uint32_t rec[4] = {0, 0, 0, 0};
  uint8_t desc[KELVANE_BOARD_DESCRIPTOR_BYTES];
  const int n = kelvane_board_descriptor_get(c->dev, desc) == 0 ? desc[0] : 0;
  if (n == 0) {
    rec[1] = kelvane_board_power_total(c->dev);
    return vlx_ioctl_copy_out(c->arg, rec, sizeof rec);
  }
  // The boards of the descriptor from the last down to the second: the
  // power of each whose node reports power readings.
  for (int i = n - 1; i >= 1; i--) {
    struct vart_addr node;
    uint32_t caps = 0, power = 0;
    if (!kelvane_board_position_node(c->dev, desc[1 + i], &node)) continue;
    if (kelvane_pmp_node_caps(c->dev, &node, &caps) != 0 || !(caps & KELVANE_NODE_CAP_POWER)) continue;
    if (kelvane_board_sensor_sum(c->dev, &node, nullptr, nullptr, &power)) rec[1] += power;
  }
  return vlx_ioctl_copy_out(c->arg, rec, sizeof rec);
}

long vlx_ioctl_set_throttle(const vlx_ioctl_ctx *c) {
  uint32_t rec[4];
  if (vlx_ioctl_copy_in(rec, c->arg, sizeof rec)) return kEFAULT;
  if (rec[0]) reg_write(c, kRegThrottlePeriod, rec[0]);
  if (rec[1]) reg_write(c, kRegThrottleBudget, rec[1]);
  return 0;
}

long vlx_ioctl_get_throttle(const vlx_ioctl_ctx *c) {
  uint32_t rec[4] = {0, 0, 0, 0};
  rec[0] = reg(c, kRegThrottlePeriod);
  rec[2] = master_reg(c, KELVANE_REG_SYSMON_TEMP) & 0xffff;
  return vlx_ioctl_copy_out(c->arg, rec, sizeof rec);
}

long vlx_ioctl_power_limit(const vlx_ioctl_ctx *c) {
  struct {
    uint16_t reserved0, value_a, value_b;
    uint8_t flag_a, flag_b;
    uint32_t op, restore;
    uint32_t duration_ns[8];
  } rec;
  static_assert(sizeof rec == 48, "power limit record");
  if (vlx_ioctl_copy_in(&rec, c->arg, sizeof rec)) return kEFAULT;
  vortel_channel *ch = c->ch;
  const uint64_t clock = c->dev->nand.bus_hz;
  if (rec.op == 1) {
    uint32_t w = reg(c, kRegPowerLimit);
    rec.value_a = uint16_t(w & 0x7fff);
    rec.flag_a = uint8_t((w >> 15) & 1);
    rec.value_b = uint16_t((w >> 16) & 0x7fff);
    rec.flag_b = uint8_t(w >> 31);
    const uint32_t banks = ch->geometry.banks < 8 ? ch->geometry.banks : 8;
    for (uint32_t b = 0; b < 8; b++) {
      uint64_t ns = 0;
      // A channel without a clock rate reports no durations.
      if (b < banks && clock != 0) {
        uint64_t v = reg(c, kRegBankDuration + 4 * b);
        ns = (v * 1000000000ull + clock - 1) / clock;
      }
      rec.duration_ns[b] = uint32_t(ns);
    }
  } else if (rec.op == 0) {
    if (rec.restore) {
      reg_write(c, kRegThrottleA0, 1);
      reg_write(c, kRegThrottle90, 1);
      reg_write(c, kRegThrottlePeriod, 1);
      reg_write(c, kRegThrottleBudget, uint32_t((clock * 500 + 999999) / 1000000));
    } else {
      const kelvane_smp_state *s = &master_of(c)->smp;
      reg_write(c, kRegThrottlePeriod, s->base[0]);
      reg_write(c, kRegThrottle90, s->base[1]);
      reg_write(c, kRegThrottleBudget, s->base[2]);
    }
    reg_write(c, kRegPowerLimitCtl, 0);
    uint32_t w = uint32_t(rec.value_a & 0x7fff) | uint32_t(rec.flag_a & 1) << 15 | uint32_t(rec.value_b & 0x7fff) << 16 |
                 uint32_t(rec.flag_b & 1) << 31;
    reg_write(c, kRegPowerLimit, w);
  } else {
    return kEINVAL;
  }
  if (vlx_ioctl_copy_out(c->arg, &rec, sizeof rec)) return kEFAULT;
  return 0;
}

long vlx_ioctl_get_nv_timestamps(const vlx_ioctl_ctx *c) {
  vortel_nv_timestamps_arg rec = {0, 0};
  long rc = -1;
  kelvane_nv_usage u;
  if (!(c->dev->minimal_mode & 1) && kelvane_nv_get_usage(c->ch, &u) == 0) {
    rec.origin = int64_t(u.origin);
    rec.first_use = int64_t(u.first_use);
    rc = 0;
  }
  if (vlx_ioctl_copy_out(c->arg, &rec, sizeof rec)) return kEFAULT;
  return rc;
}

namespace {

// What the product lets a caller change of the governor (the lifetime
// flags of the manufacturing information).
bool governor_disable_allowed(const vlx_ioctl_ctx *c) {
  return c->dev->mid.lifetime_flags[KELVANE_LIFEX_MID_HONOUR_BYPASS] != 0;
}
bool governor_enable_allowed(const vlx_ioctl_ctx *c) {
  return c->dev->mid.lifetime_flags[KELVANE_LIFEX_MID_ALLOWED] != 0;
}
bool target_configurable(const vlx_ioctl_ctx *c) {
  return c->dev->mid.lifetime_flags[KELVANE_LIFEX_MID_TAKE_TARGET] != 0;
}

}  // namespace

long vlx_ioctl_get_governor(const vlx_ioctl_ctx *c) {
  vortel_governor_arg rec;
  kvlx_memset(&rec, 0, sizeof rec);
  vortel_channel *ch = c->ch;
  rec.flag = kelvane_nv_flags_test(ch, KELVANE_NV_FLAG_BYPASS) ? 1 : 0;
  rec.caps[0] = uint8_t(c->dev->lifex.enabled != 0);
  rec.caps[1] = governor_disable_allowed(c);
  rec.caps[2] = governor_enable_allowed(c);
  rec.caps[3] = target_configurable(c);
  rec.target_date = int64_t(kelvane_nv_get_target_date(ch));
  return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec);
}

long vlx_ioctl_set_governor(const vlx_ioctl_ctx *c) {
  struct {
    uint32_t enable, reserved;
    uint64_t target;
  } rec;
  static_assert(sizeof rec == 16, "governor record");
  if (vlx_ioctl_copy_in(&rec, c->arg, sizeof rec)) return kEFAULT;
  vortel_channel *ch = c->ch;
  const char *bus = vortel_nand_get_bus_name(c->dev);
  if (rec.enable) {
    if (!governor_enable_allowed(c)) {
      kvlx_print("<3>vlxerr %s: Governor enable not allowed with this product.\n", bus);
      return kEINVAL;
    }
    // Enabling the governor ends its bypass.
    if (kelvane_nv_governor_clear(ch, KELVANE_NV_FLAG_BYPASS) == 0) return kEFAULT;
  } else {
    if (!governor_disable_allowed(c)) {
      kvlx_print("<3>vlxerr %s: Governor disable not allowed with this product.\n", bus);
      return kEINVAL;
    }
    if (kelvane_nv_governor_set(ch, KELVANE_NV_FLAG_BYPASS) == 0) return kEFAULT;
  }
  if (!target_configurable(c)) {
    kvlx_print("<3>vlxerr %s: Target date can not be configured.\n", bus);
    return kEINVAL;
  }
  // The history refuses a date it cannot take (1 when stored).
  if (kelvane_nv_set_target_date(ch, rec.target) == 0) return kEFAULT;
  return 0;
}

long vlx_ioctl_get_governor_samples(const vlx_ioctl_ctx *c) {
  vortel_governor_samples_arg rec;
  kvlx_memset(&rec, 0, sizeof rec);
  for (int i = 0; i < 4; i++) {
    const vlx_sample_ring *r = &c->dev->pipeline_samples[i];
    rec.ring[i].average = uint32_t(vlx_sample_ring_average(r));
    rec.ring[i].size = r->n & 0xffff;
    rec.ring[i].total = r->sum;
    rec.ring[i].count = r->pos;
  }
  return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec);
}

long vlx_ioctl_get_history(const vlx_ioctl_ctx *c) {
  auto *buf = static_cast<uint8_t *>(kvlx_malloc(VORTEL_HISTORY_BYTES));
  if (!buf) return kENOMEM;
  kvlx_memset(buf, 0, VORTEL_HISTORY_BYTES);
  long rc = kelvane_nv_history_get(c->ch, buf);
  if (rc != 0)
    kvlx_print("<3>vlxerr %s failed to read active history data\n", vortel_nand_get_bus_name(c->dev));
  else
    rc = vlx_ioctl_copy_out(c->arg, buf, VORTEL_HISTORY_BYTES);
  kvlx_free(buf, VORTEL_HISTORY_BYTES);
  return rc;
}

long vlx_ioctl_set_history(const vlx_ioctl_ctx *c) {
  if (!c->dev->attach_disabled) return kEINVAL;
  vortel_channel *ch = c->ch;
  bool attached = false;
  if (ch->state_ready) {
    vortel_mutex_lock(&ch->coarse_lock);
    attached = ch->ll_held != 0;
    vortel_mutex_unlock(&ch->coarse_lock);
  }
  if (attached) {
    kvlx_print("<3>vlxerr %s: device attached, history data cannot be set.\n", vortel_nand_get_bus_name(c->dev));
    return kEINVAL;
  }
  auto *buf = static_cast<uint8_t *>(kvlx_malloc(VORTEL_HISTORY_BYTES));
  if (!buf) return kENOMEM;
  long rc = vlx_ioctl_copy_in(buf, c->arg, VORTEL_HISTORY_BYTES);
  if (rc == 0) rc = kelvane_nv_history_set(ch, buf);
  kvlx_free(buf, VORTEL_HISTORY_BYTES);
  return rc;
}
