// Board LEDs: activity levels from the bytes moved and erases done since the
// last update, the states they give, and their application to the LED
// controller or over the management link.
#include "media/kelvane_leds.h"

#include "engine/vlx_backhalf.h"
#include "media/kelvane_device.h"
#include "media/kelvane_i2c.h"
#include "media/kelvane_pmp.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"

namespace {

// Two straight lines joined at low: 0..low maps to 0..235 and low..high to 235..246, with 246 for
// anything above. The products need 64 bits, since 300000000 * 235 overflows 32. low must not be
// 0, and high must exceed low.
uint8_t level(uint32_t x, uint32_t low, uint32_t high) {
  if (x > high) return 246;
  if (x > low) return uint8_t(235 + uint64_t(11) * (x - low) / (high - low));
  return uint8_t(uint64_t(x) * 235 / low);
}

struct vortel_nand_device *primary(struct vortel_nand_device *dev) { return kelvane_master_device(dev); }

// The address comes from the master device's table even when dev is another device of the card.
const struct vlx_mid_address *led_addr(struct vortel_nand_device *dev) {
  return &primary(dev)->addr_table[KELVANE_ADDR_LEDS];
}

uint8_t led_device(struct vortel_nand_device *dev) {
  const struct vlx_mid_address *a = led_addr(dev);
  return a->device ? uint8_t(a->device) : uint8_t(KELVANE_LED_CONTROLLER);
}

// Does nothing when the LEDs are remote. Otherwise it writes without acquiring the bus, unlike
// kelvane_led_controller_select.
void set_reg(struct vortel_nand_device *dev, uint8_t reg, uint8_t value) {
  if (kelvane_leds_remote(dev)) return;
  kelvane_i2c_write_reg_unlocked(&dev->channel, led_device(dev), reg, value);
}

int channel_failed(struct vortel_nand_device *dev) {
  return KVLX_LOAD_ACQUIRE(&dev->channel.chan_state.state) == VORTEL_CHANNEL_BAD ? 1 : 0;
}

}  // namespace

// 450000000 bytes give 235 + 11 * 150000000 / 300000000 = 240, while 1000000 bytes round down to 0
// and so count as idle.
uint8_t kelvane_led_level_bytes(uint32_t bytes) { return level(bytes, 300000000u, 600000000u); }
uint8_t kelvane_led_level_erases(uint32_t erases) { return level(erases, 300, 500); }

int kelvane_leds_remote(struct vortel_nand_device *dev) {
  return led_addr(dev)->kind != VLX_MID_KIND_EEPROM ? 1 : 0;
}

void kelvane_led_controller_set_reg1(struct vortel_nand_device *dev, uint8_t value) { set_reg(dev, 1, value); }
void kelvane_led_controller_set_reg2(struct vortel_nand_device *dev, uint8_t value) { set_reg(dev, 2, value); }
void kelvane_led_controller_set_reg3(struct vortel_nand_device *dev, uint8_t value) { set_reg(dev, 3, value); }
void kelvane_led_controller_set_reg4(struct vortel_nand_device *dev, uint8_t value) { set_reg(dev, 4, value); }

int kelvane_led_controller_select(struct vortel_nand_device *dev, uint8_t led0, uint8_t led1, uint8_t led2,
                                  uint8_t led3) {
  struct vortel_channel *ch = &dev->channel;
  if (kelvane_i2c_bus_acquire(ch) != 0) {
    kvlx_print("<6>vlxinf Unable to set the switch master\n");
    return -1;
  }
  // LED 0 is wired the other way round: its "on" is the controller's "off".
  uint8_t f0 = led0 == KELVANE_LED_OFF ? 1 : led0 == KELVANE_LED_ON ? 0 : led0;
  // Two bits per LED, LED 0 lowest. The states off, off, on, off give f0 = 1 and the selector 1 |
  // 1 << 4 = 0x11.
  uint8_t sel = uint8_t((f0 & 3) | (led1 & 3) << 2 | (led2 & 3) << 4 | (led3 & 3) << 6);
  int rc = kelvane_i2c_write_reg_unlocked(ch, led_device(dev), 5, sel);
  kelvane_i2c_bus_release(ch);
  return rc;
}

namespace {
// 0 when the states reached the LEDs.
int leds_set_checked(struct vortel_nand_device *dev, const uint8_t s[4]) {
  // A device that is not the master writes nothing yet reports success, so kelvane_leds_apply
  // still records its states as applied.
  if (primary(dev) != dev) return 0;
  if (kelvane_leds_remote(dev)) {
    const struct vlx_mid_address *a = led_addr(dev);
    struct vart_addr to = {};
    to.len = a->node.len;
    kvlx_memcpy(to.path, a->node.path, sizeof(to.path));
    int rc = 0;
    // LEDs 0 to 2 are sent, each under its own bit; s[3] has no remote counterpart. A state above
    // 3 is skipped without counting as a failure, and one failed write does not keep the later
    // LEDs from being tried.
    for (uint32_t i = 0; i < 3; i++)
      if (s[i] <= 3 && kelvane_pmp_write(dev, &to, VART_KV_LEDS, 1u << i, 1, &s[i]) != 1) rc = -1;
    return rc;
  }
  return kelvane_led_controller_select(dev, s[0], s[1], s[2], s[3]);
}
}  // namespace

// Drops the result and leaves leds.applied alone, so the getters keep reporting what
// kelvane_leds_apply last recorded.
void kelvane_leds_set(struct vortel_nand_device *dev, uint8_t led0, uint8_t led1, uint8_t led2, uint8_t led3) {
  const uint8_t s[4] = {led0, led1, led2, led3};
  leds_set_checked(dev, s);
}

// The order of the tests sets the priority: adapter state 2 lights all four LEDs even under a
// fault, and the activity levels count only when the state is neither 0 nor 2 and there is no
// fault.
void kelvane_leds_apply(struct vortel_nand_device *dev, uint8_t w, uint8_t r, int fault) {
  uint8_t s[4];
  uint32_t *state = dev->leds.adapter_state;
  uint32_t adapter = state ? KVLX_LOAD(state) : 0;
  if (!state) {
    s[0] = KELVANE_LED_ON, s[1] = s[2] = s[3] = KELVANE_LED_OFF;
  } else if (adapter == 2) {
    s[0] = s[1] = s[2] = s[3] = KELVANE_LED_ON;
  } else if (adapter == 0 || fault) {
    s[0] = KELVANE_LED_ON, s[1] = s[2] = s[3] = KELVANE_LED_OFF;
  } else {
    s[0] = KELVANE_LED_OFF;
    // Bit 7 splits slow from busy, so levels from 128 up give BLINK1. With w = 200 and r = 100,
    // LED 1 gets BLINK1, LED 2 BLINK0, and LED 3 follows the stronger side, here LED 1. Idle reads
    // leave LED 2 on, whereas idle writes turn LED 1 off.
    s[1] = w == 0 ? KELVANE_LED_OFF : (w & 0x80) ? KELVANE_LED_BLINK1 : KELVANE_LED_BLINK0;
    s[2] = r == 0 ? KELVANE_LED_ON : (r & 0x80) ? KELVANE_LED_BLINK1 : KELVANE_LED_BLINK0;
    s[3] = (r != 0 && w < r) ? s[2] : s[1];
  }
  if (kvlx_memcmp(s, dev->leds.applied, 4) == 0) return;
  // Lock mode stops board traffic; the states go out after it.
  if (kvlx_atomic_read(&primary(dev)->lock_count) != 0) return;
  // States count as applied only once they reached the LEDs, so that a
  // failed write is made again by the next update.
  if (leds_set_checked(dev, s) == 0) kvlx_memcpy(dev->leds.applied, s, 4);
}

// The channel counters only accumulate, so activity is their difference from the values saved at
// the last update. Erases count as write activity: the higher of the two levels drives the write
// LED.
void kelvane_update_activity_leds(struct vortel_nand_device *dev) {
  struct kelvane_led_state *l = &dev->leds;
  l->updates++;
  const struct vortel_channel *ch = &dev->channel;
  uint64_t wr = KVLX_LOAD(&ch->bytes_written), rd = KVLX_LOAD(&ch->bytes_read), er = KVLX_LOAD(&ch->erases);
  uint8_t wl = kelvane_led_level_bytes(uint32_t(wr - l->seen_written));
  uint8_t el = kelvane_led_level_erases(uint32_t(er - l->seen_erases));
  uint8_t rl = kelvane_led_level_bytes(uint32_t(rd - l->seen_read));
  int fault = channel_failed(dev) || dev->offline || (dev->flags & 1u);
  kelvane_leds_apply(dev, wl > el ? wl : el, rl, fault);
  l->seen_written = wr;
  l->seen_read = rd;
  l->seen_erases = er;
}

// Runs the update when more than 1000000 us have passed since the last one, which makes the level
// thresholds roughly per-second figures.
void kelvane_leds_tick(struct vortel_nand_device *dev, uint64_t now_us) {
  if (primary(dev) != dev || !KVLX_LOAD_ACQUIRE(&dev->leds.started)) return;
  if (now_us - dev->leds.last_update_us <= 1000000u) return;
  dev->leds.last_update_us = now_us;
  kelvane_update_activity_leds(dev);
}

// Reports the states recorded as applied, not the ones last asked for. Null pointers are skipped.
void kelvane_get_led_types(struct vortel_nand_device *dev, uint8_t *led0, uint8_t *led1, uint8_t *led2,
                           uint8_t *led3) {
  const uint8_t *a = dev->leds.applied;
  if (led0) *led0 = a[0];
  if (led1) *led1 = a[1];
  if (led2) *led2 = a[2];
  if (led3) *led3 = a[3];
}

void kelvane_get_led_levels(struct vortel_nand_device *dev, uint8_t *def1, uint8_t *on1, uint8_t *def2,
                            uint8_t *on2, uint8_t *def3, uint8_t *on3) {
  auto on = [](uint8_t s) -> uint8_t { return s == 1 ? 255 : s == 2 ? 96 : s == 3 ? 32 : 0; };
  uint8_t *defs[3] = {def1, def2, def3}, *ons[3] = {on1, on2, on3};
  for (int i = 0; i < 3; i++) {
    if (defs[i]) *defs[i] = 50;
    // The three outputs describe LEDs 1 to 3, hence the + 1; LED 0 is left out.
    if (ons[i]) *ons[i] = on(dev->leds.applied[i + 1]);
  }
}
