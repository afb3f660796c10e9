// The FPGA system monitor, the thermal throttle source and its messages,
// the PCIe power monitor's throttle source, and exclusive use.
#include "media/kelvane_thermal.h"

#include "engine/vlx_chan_fail.h"
#include "engine/vlx_hwio.h"
#include "engine/vlx_worker.h"
#include "engine/vortel_channel.h"
#include "media/kelvane_device.h"
#include "media/kelvane_i2c.h"
#include "media/kelvane_sensors.h"
#include "media/kelvane_smp.h"
#include "media/vlx_throttle_registry.h"
#include "platform/kvlx_ctl.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_params.h"

namespace {

// Times in this code are in microseconds, so this is one second.
constexpr uint64_t kSecond = 1000000;

uint32_t rd(struct vortel_nand_device *dev, uint32_t reg) { return kelvane_csr_read(&dev->csr, reg); }
void wr(struct vortel_nand_device *dev, uint32_t reg, uint32_t v) { kelvane_csr_write(&dev->csr, reg, v); }

// The state is loaded with acquire order, so whatever was stored before the channel was marked bad
// is visible to a caller that sees true.
bool channel_bad(struct vortel_nand_device *dev) {
  return KVLX_LOAD_ACQUIRE(&dev->channel.chan_state.state) == VORTEL_CHANNEL_BAD;
}

// These helpers store and load the alert record byte by byte in little-endian order, so its layout
// depends neither on the host's byte order nor on alignment.
void put16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The system monitor's fields of the device's alert record, the one record
// the control requests and the pollers read (the power event shares it):
// last alert, mask, time, raw reading, low and high set-point.
enum { AR_LAST = 0, AR_MASK = 4, AR_TIME = 8, AR_RAW = 16, AR_LOW = 20, AR_HIGH = 22 };

// The mask gathers alerts while the last alert and raw reading are overwritten. If core and then
// temperature are recorded in one pass, the mask holds both and the other two fields describe
// temperature. The time is not touched here, because kelvane_sysmon_alert stamps it once at the
// start of its pass.
void record_alert(struct vortel_nand_device *dev, uint32_t alert, uint32_t raw) {
  vortel_spin_lock_irqsave(&dev->poll_lock);
  put32(dev->alert_record + AR_MASK, get32(dev->alert_record + AR_MASK) | alert);
  put32(dev->alert_record + AR_LAST, alert);
  put32(dev->alert_record + AR_RAW, raw);
  vortel_spin_unlock_irqrestore(&dev->poll_lock);
}

// An event is pending for pollers while the flags of their record are set.
bool poll_event_pending(struct vortel_nand_device *dev) {
  // Offset 4 is both AR_MASK and EV_FLAGS, so a system monitor alert and a power-limit event each
  // make this true.
  vortel_spin_lock_irqsave(&dev->poll_lock);
  uint32_t flags = get32(dev->alert_record + 4);
  vortel_spin_unlock_irqrestore(&dev->poll_lock);
  return flags != 0;
}

}  // namespace

// --- System monitor --------------------------------------------------------------

int32_t kelvane_sysmon_temp_c(uint32_t reading) {
  // Only the low 16 bits count, and the product is cut to whole degrees before 273 is taken off. A
  // reading of 0xB600 (46592) gives 46592 * 504 >> 16 = 358, so 85 C. All ones gives 503 - 273 =
  // 230 C, which kelvane_thermal_sample treats as implausible.
  return int32_t(int16_t(int16_t((uint16_t(reading) * 504u) >> 16) - 273));
}

// The ten significant bits sit at bits 6 to 15 and full scale is 3000 mV. For example 0x5112 gives
// 324, and 324 * 3000 >> 10 = 949 mV. The hold-up capacitor readings do not use this scale; their
// messages compute reading * 1000 / 65535.
uint32_t kelvane_sysmon_mv(uint32_t reading) { return ((reading >> 6) & 0x3FF) * 3000u >> 10; }

// Converts whole degrees Celsius to the register's left-aligned ten-bit code, rounding down: for
// 85 the division gives 727, and 727 * 64 = 0xB5C0. The offset is 273.15 * 1024000, which moves
// the scale to kelvin. Degrees must stay below 231, where the quotient reaches 1024 and the mask
// would wrap the code to 0.
uint32_t kelvane_sysmon_setpoint_code(uint32_t degrees) {
  return (((uint64_t(degrees) * 1024000u + 279705600u) / 503975u) * 64u) & 0xFFC0u;
}

// Writes the trip points of the alerts that have adjustable ones. Core, aux and overtemperature
// have fixed limits in kelvane_sysmon_read_setpoint, so they end in the error message with no
// register written.
void kelvane_sysmon_set_setpoint(struct vortel_nand_device *dev, uint32_t alert, uint16_t low, uint16_t high) {
  switch (alert) {
    case KELVANE_ALERT_TEMP:
      // A high of 0xFFFF means leave the register alone, and low is ignored for this alert. The
      // upper half of the register is rewritten with the same constant each time, since both
      // halves share one write.
      if (high != 0xFFFF) wr(dev, KELVANE_REG_SYSMON_TEMP_SETPOINT, 0xC7B40000u | high);
      break;
    case KELVANE_ALERT_CAP_ABSENT:
    case KELVANE_ALERT_CAP_PRESENT:
      wr(dev, KELVANE_REG_SYSMON_CAP_LOW, low);
      wr(dev, KELVANE_REG_SYSMON_CAP_HIGH, high);
      break;
    default:
      kvlx_print("<3>vlxerr %s: Setpoint for sysmon alert 0x%x not settable.\n", dev->bus_name, alert);
      break;
  }
}

// Gives the set-points in force for an alert, for the alert record. An unknown alert leaves both
// outputs as they were, so the caller must preset them.
void kelvane_sysmon_read_setpoint(struct vortel_nand_device *dev, uint32_t alert, uint16_t *low, uint16_t *high) {
  switch (alert) {
    case KELVANE_ALERT_TEMP:
      *low = 0x8ABF;
      *high = uint16_t(rd(dev, KELVANE_REG_SYSMON_TEMP_SETPOINT));
      break;
    case KELVANE_ALERT_CORE:
      *low = 0x5111;
      *high = 0x5999;
      break;
    case KELVANE_ALERT_AUX:
      *low = 0xCAAA;
      *high = 0xE000;
      break;
    case KELVANE_ALERT_OVERTEMP:
      *low = 0xC7B4;
      *high = 0xCA40;
      break;
    case KELVANE_ALERT_CAP_ABSENT:
    case KELVANE_ALERT_CAP_PRESENT:
      // The capacitor pair is derived from the saved state, not read back: full range without
      // powercut flush, the wide window when a capacitor is installed, the narrow one when it is
      // not. It must match what kelvane_sysmon_alert writes for the same state.
      if (!dev->thermal.powercut_flush) {
        *low = 0;
        *high = 0xFFFF;
      } else if (dev->thermal.cap_installed) {
        *low = 0x4A00;
        *high = 0x71C0;
      } else {
        *low = 0x51C0;
        *high = 0x6A00;
      }
      break;
    default:
      break;
  }
}

// Programs the temperature trip point and the first capacitor window. The capacitor part relies on
// the channel's powercut_flush being settled already, because it is copied into the thermal state
// here.
void kelvane_sysmon_init_setpoints(struct vortel_nand_device *dev) {
  struct kelvane_thermal_state *t = &dev->thermal;
  t->powercut_flush = dev->channel.powercut_flush ? 1 : 0;
  // Before thermal monitoring starts (and on pipelines that do not run it)
  // the limit is the manufacturing information's, 85 when it gives none.
  uint32_t limit = t->core_limit ? t->core_limit : dev->mid.temp_range ? dev->mid.temp_range : 85;
  // At 85 no write is made and the trip point already in the register stays.
  if (limit != 85)
    kelvane_sysmon_set_setpoint(dev, KELVANE_ALERT_TEMP, 0, uint16_t(kelvane_sysmon_setpoint_code(limit)));
  if (t->powercut_flush) {
    uint32_t r = rd(dev, KELVANE_REG_SYSMON_CAP) & 0xFFFF;
    // A reading inside the narrow window counts as a capacitor present and gets the wide window,
    // so small drift does not trip it. A reading outside gets the narrow window, which it has to
    // enter before it counts as present.
    if (r >= 0x51C0 && r <= 0x6A00)
      kelvane_sysmon_set_setpoint(dev, KELVANE_ALERT_CAP_PRESENT, 0x4A00, 0x71C0);
    else
      kelvane_sysmon_set_setpoint(dev, KELVANE_ALERT_CAP_PRESENT, 0x51C0, 0x6A00);
  }
}

// Returns 1 if either supply is outside its range, 949 to 1048 mV for core and 2373 to 2622 mV for
// aux. Both are checked even when the first fails, so both get logged. The channel is not failed
// here; that is left to the caller.
int kelvane_sysmon_check_voltages(struct vortel_nand_device *dev) {
  int bad = 0;
  uint32_t core = rd(dev, KELVANE_REG_SYSMON_CORE) & 0xFFFF;
  if (core < 0x5112 || core > 0x5998) {
    kvlx_print("<3>vlxerr %s: Invalid FPGA core voltage: %dmV\n", dev->bus_name, int(kelvane_sysmon_mv(core)));
    bad = 1;
  }
  // The accepted raw range lies one count inside the 0xCAAA and 0xE000 that
  // kelvane_sysmon_read_setpoint reports, so a reading exactly on a set-point is already invalid.
  uint32_t aux = rd(dev, KELVANE_REG_SYSMON_AUX) & 0xFFFF;
  if (aux < 0xCAAB || aux > 0xDFFF) {
    kvlx_print("<3>vlxerr %s: Invalid FPGA aux voltage: %dmV\n", dev->bus_name, int(kelvane_sysmon_mv(aux)));
    bad = 1;
  }
  return bad;
}

void kelvane_sysmon_hold_up_check(struct vortel_nand_device *dev) {
  struct vortel_channel *ch = &dev->channel;
  // Nothing is left to give up when powercut flush is already off, and a bad channel is not
  // examined further.
  if (KVLX_LOAD(&ch->powercut_flush) == 0 || channel_bad(dev)) return;
  // The lowest reading the set-points take for a charged capacitor. A card
  // that pulled out reads all ones, which is no discharge.
  const uint32_t r = rd(dev, KELVANE_REG_SYSMON_CAP) & 0xFFFF;
  // 0x4A00 is about 289 mV on this scale and the low end of the wide window. Only too low a
  // reading counts here; one above the window is left to kelvane_sysmon_alert.
  if (r >= 0x4A00) return;
  kvlx_print("<3>vlxerr %s: Powercut flush: Unavailable, hold-up capacitor discharged (%d mV).\n", dev->bus_name,
             int(uint64_t(r) * 1000 / 65535));
  kelvane_powercut_flush_lost(ch);
}

namespace {

// A supply alarm: true when acted on (real), false when found spurious.
bool supply_alarm(struct vortel_nand_device *dev, const char *name, uint32_t minmax_reg, uint32_t reading_reg,
                  uint32_t lo, uint32_t hi, int verify, bool spurious, uint32_t alert, uint32_t *recorded) {
  uint32_t mm = rd(dev, minmax_reg);
  uint32_t mn = mm & 0xFFFF, mx = mm >> 16;
  uint32_t cur = rd(dev, reading_reg) & 0xFFFF;
  // The low half of the min/max register is the minimum and the high half the maximum, so an
  // excursion counts even if the present reading is back in range. With verify 0 the alarm is
  // taken as real whatever the readings say.
  if (mn < lo || mx > hi || verify == 0 || cur < lo || cur > hi) {
    // When an earlier alarm of the same pass was spurious, this one returns true without a
    // message, a channel failure or a record.
    if (!spurious) {
      kvlx_print("<3>vlxerr %s: Warning: Voltage '%s' is out of spec. Shutting down channel.\n", dev->bus_name, name);
      kvlx_print("<3>vlxerr %s: Warning: Voltage '%s' min/max/cval : %d/%d/%d mV\n", dev->bus_name, name,
                 int(kelvane_sysmon_mv(mn)), int(kelvane_sysmon_mv(mx)), int(kelvane_sysmon_mv(cur)));
      kelvane_channel_fail(&dev->channel, 1);
      record_alert(dev, alert, cur);
      *recorded = alert;
    }
    return true;
  }
  kvlx_print("<6>vlxinf %s: Warning: Voltage '%s' spurious intr.\n", dev->bus_name, name);
  return false;
}

}  // namespace

// Handles one system monitor interrupt, given its status bits. Capacitor changes only move the
// set-points and the installed flag, while a confirmed supply or temperature alarm fails the
// channel. The bits are taken in a fixed order, and `recorded` ends up as the last alert noted,
// the one whose set-points are stored.
void kelvane_sysmon_alert(struct vortel_nand_device *dev, uint32_t status, int verify) {
  struct vortel_channel *ch = &dev->channel;
  struct kelvane_thermal_state *t = &dev->thermal;
  kelvane_ctrl_reg_set_bits(ch, KELVANE_CTRL_SYSMON_MASK);
  // Starts a new record: the old mask and last alert go, and one time stamp covers the alerts
  // noted below.
  vortel_spin_lock_irqsave(&dev->poll_lock);
  put32(dev->alert_record + AR_MASK, 0);
  put32(dev->alert_record + AR_LAST, 0);
  put64(dev->alert_record + AR_TIME, vortel_getwallclocktime());
  vortel_spin_unlock_irqrestore(&dev->poll_lock);

  bool spurious = false;
  uint32_t recorded = 0;
  if (status & 0x3000) {
    uint32_t r = rd(dev, KELVANE_REG_SYSMON_CAP) & 0xFFFF;
    // The limits are read back from the registers because the window in force depends on the
    // previous state. That gives hysteresis: a reading of 0x4C00 keeps an installed capacitor
    // installed (low limit 0x4A00), but keeps an absent one absent (low limit 0x51C0).
    uint32_t lo = rd(dev, KELVANE_REG_SYSMON_CAP_LOW) & 0xFFFF, hi = rd(dev, KELVANE_REG_SYSMON_CAP_HIGH) & 0xFFFF;
    int mv = int(uint64_t(r) * 1000 / 65535);
    uint32_t alert;
    if (r > hi || r < lo) {
      t->cap_installed = 0;
      kvlx_print("<6>vlxinf %s: powercut flush supported but NOT installed (%d mV).\n", dev->bus_name, mv);
      // The window is switched along with the state, so the next capacitor alert is judged against
      // the limits that belong to the new state.
      kelvane_sysmon_set_setpoint(dev, KELVANE_ALERT_CAP_ABSENT, 0x51C0, 0x6A00);
      alert = KELVANE_ALERT_CAP_ABSENT;
    } else {
      t->cap_installed = 1;
      kvlx_print("<6>vlxinf %s: powercut flush supported and enabled (%d mV).\n", dev->bus_name, mv);
      kelvane_sysmon_set_setpoint(dev, KELVANE_ALERT_CAP_PRESENT, 0x4A00, 0x71C0);
      alert = KELVANE_ALERT_CAP_PRESENT;
    }
    record_alert(dev, alert, r);
    recorded = alert;
  }
  if (status & 0x400) {
    if (!supply_alarm(dev, "aux", KELVANE_REG_SYSMON_AUX_MINMAX, KELVANE_REG_SYSMON_AUX, 0xCAAB, 0xDFFF, verify,
                      spurious, KELVANE_ALERT_AUX, &recorded))
      spurious = true;
  }
  if (status & 0x200) {
    if (!supply_alarm(dev, "core", KELVANE_REG_SYSMON_CORE_MINMAX, KELVANE_REG_SYSMON_CORE, 0x5112, 0x5998, verify,
                      spurious, KELVANE_ALERT_CORE, &recorded))
      spurious = true;
  }
  if (status & 0x100) {
    uint32_t raw = rd(dev, KELVANE_REG_SYSMON_TEMP);
    int32_t temp = kelvane_sysmon_temp_c(raw);
    // With verify set, the alarm is checked against a fresh reading and dropped as spurious if the
    // card is now below its limit. With verify 0 it is acted on at any temperature.
    if (temp < int32_t(t->core_limit) && verify) {
      kvlx_print("<6>vlxinf %s: Warning: Thermal spurious intr (Actual=%d C Trigger=%d C).\n", dev->bus_name,
                 int(temp), int(t->core_limit));
      spurious = true;
    } else if (!spurious) {
      kvlx_print("<3>vlxerr %s: WARNING: Temperature is too high (%d C).\n", dev->bus_name, int(temp));
      kelvane_thermal_irq(dev, 1);
      kelvane_channel_fail(ch, 1);
      record_alert(dev, KELVANE_ALERT_TEMP, raw);
      recorded = KELVANE_ALERT_TEMP;
    }
  }
  if (status & 0x800) {
    uint32_t raw = rd(dev, KELVANE_REG_SYSMON_TEMP);
    int32_t temp = kelvane_sysmon_temp_c(raw);
    // The same check as above, but against a fixed 125 C that does not follow core_limit.
    if (temp < 125 && verify) {
      kvlx_print("<6>vlxinf %s: Warning: Overtemperature spurious intr (Actual=%d C Trigger=%d C).\n",
                 dev->bus_name, int(temp), 125);
      spurious = true;
    } else if (!spurious) {
      kvlx_print("<3>vlxerr %s: WARNING: Overtemperature detected (%d C).\n", dev->bus_name, int(temp));
      kelvane_thermal_irq(dev, 2);
      kelvane_channel_fail(ch, 1);
      record_alert(dev, KELVANE_ALERT_OVERTEMP, raw);
      recorded = KELVANE_ALERT_OVERTEMP;
    }
  }
  if (poll_event_pending(dev)) kvlx_poll_wake(&dev->poll_wait);
  // Set-points are stored only if something was recorded and no alarm in the pass was spurious.
  // The zeros are what an alert unknown to kelvane_sysmon_read_setpoint would leave.
  if (!spurious && recorded) {
    uint16_t lo = 0, hi = 0;
    kelvane_sysmon_read_setpoint(dev, recorded, &lo, &hi);
    vortel_spin_lock_irqsave(&dev->poll_lock);
    put16(dev->alert_record + AR_LOW, lo);
    put16(dev->alert_record + AR_HIGH, hi);
    vortel_spin_unlock_irqrestore(&dev->poll_lock);
  }
  // The mask bit set on entry is cleared only if the status held nothing beyond bits 0 to 7, 12
  // and 13. A status of 0x1000 clears it; 0x1100 leaves it set, as does any status with a supply
  // or temperature bit.
  if ((status & ~0x30FFu) == 0) kelvane_ctrl_reg_clear_bits(ch, KELVANE_CTRL_SYSMON_MASK);
}

// --- Thermal -----------------------------------------------------------------------

void kelvane_thermal_irq(struct vortel_nand_device *dev, uint32_t kind) {
  dev->thermal.irq_kind = kind;
  kvlx_print("<6>vlxinf %s: Thermal irq - %d\n", dev->bus_name, int(kind));
}

// The start is where kelvane_thermal_throttle begins to ramp, so the 7 here and the 5 for NAND
// must be kept equal to the offsets there. The limits must be set by kelvane_thermal_init first,
// as the unsigned subtraction would wrap on 0.
void kelvane_thermal_core_threshold(struct vortel_nand_device *dev, uint32_t *limit, uint32_t *start) {
  *limit = dev->thermal.core_limit;
  *start = dev->thermal.core_limit - 7;
}

void kelvane_thermal_nand_threshold(struct vortel_nand_device *dev, uint32_t *limit, uint32_t *start) {
  *limit = dev->thermal.nand_limit;
  *start = dev->thermal.nand_limit - 5;
}

// Takes one core and one NAND temperature into the averages. kelvane_thermal_throttle calls it at
// most once a second, which sets the pace of both averages.
void kelvane_thermal_sample(struct vortel_nand_device *dev, uint64_t) {
  struct kelvane_thermal_state *t = &dev->thermal;
  uint32_t raw = rd(dev, KELVANE_REG_SYSMON_TEMP);
  int32_t temp = kelvane_sysmon_temp_c(raw);
  if (temp <= 130) {
    t->implausible = 0;
    KVLX_STORE_RELAXED(&t->last_temp, temp);
  } else {
    // A card that has dropped off the bus reads as 230 C, so the bus is checked before the reading
    // is doubted.
    kelvane_check_bus_enumeration(&dev->channel);
    // Only the first bad reading of a run is logged; a plausible one ends the run and resets the
    // counter.
    if (t->implausible == 0)
      kvlx_print("<6>vlxinf %s: Ignoring unlikely temperature %d (%x), using %d.\n", dev->bus_name, int(temp), raw,
                 int(t->last_temp));
    t->implausible++;
    // The 11th implausible reading in a row is believed.
    if (t->implausible > 10) KVLX_STORE_RELAXED(&t->last_temp, temp);
  }
  // During a run of implausible readings the last good temperature is fed in again, so the average
  // settles on it instead of jumping.
  vlx_ewma_update(&t->core, t->last_temp);
  vlx_ewma_update(&t->nand, kelvane_smp_nand_temperature_max_c(dev));
}

namespace {

// Turns one averaged temperature into a throttle amount: 0 up to start, then a straight ramp that
// reaches base * 32 at limit. The average carries 7 fraction bits, hence the shifts of limit and
// start. With limit 86, start 78, base 100 and an average of 82 C, the result is 512 * 3200 / 8 >>
// 7 = 1600.
uint32_t source_amount(struct vortel_nand_device *dev, const struct vlx_ewma *avg, uint32_t limit, uint32_t start,
                       uint32_t last_ta, uint32_t base) {
  int64_t v = avg->state;
  int64_t l = int64_t(limit) << 7, s = int64_t(start) << 7;
  // Past the limit the channel is failed once, and the amount grows by one from the last applied
  // value with each step. The message prints limit - 1 because the callers pass the configured
  // limit plus one.
  if (v > l) {
    if (!channel_bad(dev)) {
      kvlx_print("<3>vlxerr %s: Thermal (%u C) over maximum (%u C) - disabling channel.\n", dev->bus_name,
                 unsigned(v >> 7), unsigned(limit - 1));
      kelvane_channel_fail(&dev->channel, 1);
    }
    return last_ta + 1;
  }
  if (v > s) return uint32_t(((v - s) * (int64_t(base) * 32) / int64_t(limit - start)) >> 7);
  return 0;
}

}  // namespace

// The thermal source of the throttle registers. Only register A is ever driven from here; the B
// and C amounts are zero. The return value is the A amount.
uint32_t kelvane_thermal_throttle(struct vortel_nand_device *dev, uint64_t now, uint32_t *a, uint32_t *b,
                                  uint32_t *c) {
  struct kelvane_thermal_state *t = &dev->thermal;
  if (!t->enabled) {
    *a = *b = *c = 0;
    return 0;
  }
  // Between steps the last amounts are handed back unchanged, so callers may ask as often as they
  // like without speeding up the averages or the growth past the limit. A last step of 0 means
  // none was made yet, so the first call goes through.
  if (t->last_step_us != 0 && now - t->last_step_us < kSecond) {
    *a = t->ta;
    *b = t->tb;
    *c = t->tc;
    return t->ta;
  }
  t->last_step_us = now;
  kelvane_thermal_sample(dev, now);
  // The ramp is scaled by what register A held at pipeline start; with a base of 0 it stays at 0.
  uint32_t base = dev->smp.base[0];
  uint32_t core = source_amount(dev, &t->core, t->core_limit + 1, t->core_limit - 7, t->ta, base);
  uint32_t nand = source_amount(dev, &t->nand, t->nand_limit + 1, t->nand_limit - 5, t->ta, base);
  uint32_t ta = core;
  uint32_t source = 1;
  // The hotter source decides and the two are not added. On a tie the core is named as the source.
  if (nand > core) {
    ta = nand;
    source = 2;
  }
  t->ta = ta;
  t->tb = t->tc = 0;
  if (ta) {
    // Counts steps with throttling in force, not separate episodes: ten seconds of throttling adds
    // about ten.
    t->events++;
    t->event_time = vortel_getwallclocktime();
    t->event_temp = source == 1 ? t->core.value : t->nand.value;
    t->event_source = source;
  } else {
    t->event_temp = 0;
    t->event_source = 0;
  }
  *a = t->ta;
  *b = *c = 0;
  return t->ta;
}

// Logs when throttling starts, when it stops, and a reminder after more than a minute without a
// message while it lasts. prev_ta carries the previous amount between calls, so a change from one
// nonzero amount to another is not a new start.
void kelvane_thermal_messages(struct vortel_nand_device *dev, uint32_t ta) {
  struct kelvane_thermal_state *t = &dev->thermal;
  if (channel_bad(dev)) return;
  uint64_t now = vortel_getmicrotime();
  int core = int(t->core.value);
  unsigned nand = unsigned(t->nand.value);
  if (ta && !t->prev_ta) {
    kvlx_print("<6>vlxinf %s: Thermal throttling activated (core %d C, nand %u C), please increase your BIOS fan "
               "speed settings\n",
               dev->bus_name, core, nand);
    t->last_msg_us = now;
  } else if (!ta && t->prev_ta) {
    kvlx_print("<6>vlxinf %s: Thermal throttling deactivated (core %d C, nand %u C)\n", dev->bus_name, core, nand);
    t->last_msg_us = now;
  } else if (ta && now - t->last_msg_us > 60 * kSecond) {
    kvlx_print("<6>vlxinf %s: Thermal throttling active (core %d C, nand %u C), please increase your BIOS fan "
               "speed settings\n",
               dev->bus_name, core, nand);
    t->last_msg_us = now;
  }
  t->prev_ta = ta;
}

// Runs for the primary pipeline only; on the others it returns before anything is set. The
// averages and limits must be ready before the sample at the end, which gives the averages their
// first values.
void kelvane_thermal_init(struct vortel_nand_device *dev) {
  if (kelvane_master_device(dev) != dev) return;
  struct kelvane_thermal_state *t = &dev->thermal;
  vlx_ewma_init(&t->core, 4, 7);
  vlx_ewma_init(&t->nand, 4, 7);
  t->enabled = 1;
  kvlx_print("<6>vlxinf %s: Thermal monitoring: %sabled\n", dev->bus_name, t->enabled ? "En" : "Dis");
  t->last_msg_us = 0;
  t->core_limit = dev->mid.temp_range;
  if (t->core_limit == 0) t->core_limit = 85;
  t->irq_kind = 0;
  t->ta = t->tb = t->tc = t->prev_ta = 0;
  t->nand_limit = 83;
  kvlx_print("<6>vlxinf %s: Hardware temperature alarm set for %uC.\n", dev->bus_name, unsigned(t->core_limit));
  kelvane_thermal_sample(dev, vortel_getmicrotime());
}

// --- PCIe power monitor ----------------------------------------------------------------

namespace {

// The record the control device's poll reads: code, flags (bit 4 a
// power-limit event), time, power, 0, limit.
enum { EV_CODE = 0, EV_FLAGS = 4, EV_TIME = 8, EV_POWER = 16, EV_LIMIT = 22 };
constexpr uint32_t kPowerEventCode = 16;
constexpr uint32_t kPowerEventFlag = 1u << 4;

// The code word is shared with the system monitor's last alert, so it is cleared only if it still
// holds the power event. The flag bit is removed without disturbing the other bits of the mask.
void end_power_event(struct vortel_nand_device *dev) {
  vortel_spin_lock_irqsave(&dev->poll_lock);
  put32(dev->alert_record + EV_FLAGS, get32(dev->alert_record + EV_FLAGS) & ~kPowerEventFlag);
  if (get32(dev->alert_record + EV_CODE) == kPowerEventCode) put32(dev->alert_record + EV_CODE, 0);
  vortel_spin_unlock_irqrestore(&dev->poll_lock);
}

// The setting is taken from the primary device, so the card's pipelines agree on it.
bool power_enabled(struct vortel_nand_device *dev) {
  struct vortel_nand_device *m = kelvane_master_device(dev);
  return m->adapter_info.pmon_present && m->adapter_info.pmon_enable;
}

// Moves the throttle level, kept between 0 and 256, by one step and derives the three register
// amounts from it. The pending alert is an input here, so callers must clear it only after this
// returns.
void power_level(struct vortel_nand_device *dev) {
  struct kelvane_power_state *p = &dev->power;
  struct kelvane_adapter_info *ai = &kelvane_master_device(dev)->adapter_info;
  // Only the registered device works out the level, and it publishes it under the card's key. The
  // others copy it from the registry and keep their old level if the lookup fails.
  if (dev->adapter_registered) {
    uint32_t cls = dev->adapter_info.board_class;
    // A step of 10 falls as 25, 15, 5, 0: the last partial step stops at 0 rather than wrapping.
    uint32_t step = (cls == 2 || cls == 14) && !p->alt_platform ? 10 : 1;
    if (p->average.value > int32_t(ai->power_limit_mw) || p->alert)
      p->level = p->level + step > 256 ? 256 : p->level + step;
    else
      p->level = p->level > step ? p->level - step : 0;
    vlx_throttle_registry_set(ai->key, p->level);
  } else {
    uint32_t v = 0;
    if (vlx_throttle_registry_get(ai->key, &v) == 0) p->level = v;
  }
  // The amount is the starting register value times level / 8. With a timing of 100, level 10
  // gives 125 and the top level 256 gives 3200, 32 times the start.
  p->out[0] = p->timing[0] * p->level / 8;
  bool more = !p->alt_platform && ai->power_limit_mw <= 34749;
  p->out[1] = more ? p->timing[1] * p->level / 8 : 0;
  p->out[2] = more ? p->timing[2] * p->level / 8 : 0;
  if (p->level) {
    p->events++;
    p->event_time = vortel_getwallclocktime();
  }
}

}  // namespace

// Prepares the power throttle source; a channel other than the device's master channel is ignored.
void kelvane_power_monitor_init(struct vortel_channel *ch) {
  struct vortel_nand_device *dev = kelvane_channel_device(ch);
  if (dev->master_channel != ch) return;
  struct kelvane_power_state *p = &dev->power;
  struct kelvane_adapter_info *ai = &dev->adapter_info;
  vlx_ewma_init(&p->average, 10, 7);
  p->level = 0;
  p->out[0] = p->out[1] = p->out[2] = 0;
  // These must be the registers' contents before throttling changes them, since power_level scales
  // from them. They are read even without a monitor.
  p->timing[0] = rd(dev, KELVANE_REG_THROTTLE_A);
  p->timing[1] = rd(dev, KELVANE_REG_THROTTLE_B);
  p->timing[2] = rd(dev, KELVANE_REG_THROTTLE_C);
  if (!ai->pmon_present) {
    wr(dev, KELVANE_REG_POWER_ENABLE, 0);
    return;
  }
  kelvane_pmon_setup(dev, ai->power_limit_mw, 0);
  p->state = 0;
  p->alert = 0;
  if (!ai->pmon_enable) {
    wr(dev, KELVANE_REG_POWER_ENABLE, 0);
    kvlx_print("<6>vlxinf %s: PCIe power monitor: disabled\n", dev->bus_name);
    return;
  }
  // Arming comes after the limit is set up and the old alert is dropped, and enabling comes last,
  // so the monitor starts against the new limit with a clear state.
  wr(dev, KELVANE_REG_POWER_ARM, 1);
  wr(dev, KELVANE_REG_POWER_ENABLE, 1);
  kvlx_print("<6>vlxinf %s: PCIe power monitor enabled (%s). Limit set to %d.%03d watts.\n", dev->bus_name,
             dev->adapter_registered ? "master" : "slave", int(ai->power_limit_mw / 1000),
             int(ai->power_limit_mw % 1000));
}

// Only latches the alert. The response waits for the next kelvane_power_throttle_step, which also
// clears the latch and arms the monitor again.
void kelvane_power_alert_latch(struct vortel_channel *ch) {
  struct vortel_nand_device *dev = kelvane_channel_device(ch);
  if (rd(dev, KELVANE_REG_POWER_ALERT_STATUS) & (1u << 14)) KVLX_STORE(&dev->power.alert, 1u);
}

// A two-state machine: state 0 waits for an alert, state 1 adjusts the level until it is back at
// 0. A high average alone does not leave state 0. Returns the register A amount.
uint32_t kelvane_power_throttle_step(struct vortel_channel *ch, uint64_t now, uint32_t *a, uint32_t *b, uint32_t *c) {
  struct vortel_nand_device *dev = kelvane_channel_device(ch);
  struct kelvane_power_state *p = &dev->power;
  if (!power_enabled(dev)) {
    *a = p->out[0];
    *b = p->out[1];
    *c = p->out[2];
    end_power_event(dev);
    return 0;
  }
  bool fresh = false;
  // At most about ten samples a second. A device that is not registered feeds 0, as its level
  // comes from the registry and not from its own average.
  if (now - p->sample_us > 100000) {
    p->sample_us = now;
    uint32_t mw = dev->adapter_registered ? kelvane_board_power_total(dev) : 0;
    vlx_ewma_update(&p->average, int32_t(mw));
    fresh = true;
  }
  if (p->state == 0) {
    if (KVLX_LOAD(&p->alert)) {
      power_level(dev);
      p->state = 1;
      KVLX_STORE(&p->alert, 0u);
      wr(dev, KELVANE_REG_POWER_ARM, 1);
      vortel_spin_lock_irqsave(&dev->poll_lock);
      put32(dev->alert_record + EV_FLAGS, get32(dev->alert_record + EV_FLAGS) | kPowerEventFlag);
      // The full record is written only if no other alert occupies it, so a system monitor alert
      // keeps its details and just gains the power flag. The lock is released while the monitor is
      // read for the power and limit.
      bool record = get32(dev->alert_record + EV_CODE) == 0;
      vortel_spin_unlock_irqrestore(&dev->poll_lock);
      if (record) {
        uint16_t power = kelvane_pmon_power_mw(dev);
        uint32_t limit = 0;
        kelvane_pmon_get_limit(dev, &limit);
        vortel_spin_lock_irqsave(&dev->poll_lock);
        put64(dev->alert_record + EV_TIME, vortel_getwallclocktime());
        put32(dev->alert_record + EV_CODE, kPowerEventCode);
        put32(dev->alert_record + EV_POWER, power);
        // This is the slot of the system monitor's low set-point, cleared so that an old value
        // does not show up in a power event.
        put16(dev->alert_record + 20, 0);
        put16(dev->alert_record + EV_LIMIT, uint16_t(limit));
        vortel_spin_unlock_irqrestore(&dev->poll_lock);
      }
      kelvane_pmon_command(dev, 4);
    }
  } else if (p->state == 1) {
    bool alert = KVLX_LOAD(&p->alert) != 0;
    // The level moves on an alert or on a new sample, not on each call, so calling more often does
    // not make it fall faster.
    if (alert || fresh) {
      power_level(dev);
      if (p->level == 0) {
        p->state = 0;
        end_power_event(dev);
      }
    }
    if (alert) {
      KVLX_STORE(&p->alert, 0u);
      wr(dev, KELVANE_REG_POWER_ARM, 1);
    }
  } else {
    // An unexpected state falls back to waiting for an alert.
    p->state = 0;
  }
  *a = p->out[0];
  *b = p->out[1];
  *c = p->out[2];
  return p->out[0];
}

// --- Exclusive use -----------------------------------------------------------------------

void kelvane_exclusive_lock_enter(struct vortel_channel *ch) {
  struct vortel_nand_device *dev = kelvane_channel_device(ch);
  // The lock count is set, and the card's count of modules in lock mode:
  // the driver's bus transactions from now on stay off the shared bus,
  // whichever module makes them, and one begun before ends here before the
  // owner starts.
  if (KVLX_XCHG(&dev->bus_lock_held, 1) == 0) kvlx_atomic_add(1, &kelvane_master_device(dev)->bus_lock_holders);
  kelvane_i2c_wait_idle(ch);
  // The power monitor stays off while the lock is held; kelvane_exclusive_lock_exit turns it on
  // again if it is enabled for the card.
  wr(dev, KELVANE_REG_POWER_ENABLE, 0);
  wr(dev, KELVANE_REG_POWERCUT_CTRL, 2);
  // With bit 0 of minimal_mode set, strict sync and the exclusive control bit are left alone, and
  // the exit skips them under the same test.
  if (dev->minimal_mode & 1u) return;
  dev->chan_cfg.strict_sync = 1;
  kelvane_ctrl_reg_set_bits(ch, KELVANE_CTRL_EXCLUSIVE);
}

void kelvane_exclusive_lock_exit(struct vortel_channel *ch) {
  struct vortel_nand_device *dev = kelvane_channel_device(ch);
  if (KVLX_XCHG(&dev->bus_lock_held, 0) == 1) kvlx_atomic_sub(1, &kelvane_master_device(dev)->bus_lock_holders);
  wr(dev, KELVANE_REG_POWERCUT_ACK, 1);
  wr(dev, KELVANE_REG_POWERCUT_CTRL, 1);
  if (!(dev->minimal_mode & 1u)) {
    // Strict sync was forced on at entry and is now worked out afresh: a negative setting turns it
    // on only at powercut level 1, while 0 or a positive one decides it directly.
    dev->chan_cfg.strict_sync = strict_sync < 0 ? uint8_t(ch->powercut_level == 1) : uint8_t(strict_sync != 0);
    kelvane_ctrl_reg_clear_bits(ch, KELVANE_CTRL_EXCLUSIVE);
  }
  if (power_enabled(dev)) wr(dev, KELVANE_REG_POWER_ENABLE, 1);
}
