// The adapter's four LEDs: on the LED controller of the card's I2C bus
// (device 0xC4) or, on boards with a management processor, on a node of
// the management network (kv 10).
#pragma once

#include <stdint.h>

struct vortel_nand_device;

#define KELVANE_LED_CONTROLLER 0xC4u
enum { KELVANE_LED_OFF = 0, KELVANE_LED_ON = 1, KELVANE_LED_BLINK0 = 2, KELVANE_LED_BLINK1 = 3 };

// 8-bit activity level of a byte count and of an erase count.
uint8_t kelvane_led_level_bytes(uint32_t bytes);
uint8_t kelvane_led_level_erases(uint32_t erases);
void kelvane_leds_tick(struct vortel_nand_device *dev, uint64_t now_us);
void kelvane_update_activity_leds(struct vortel_nand_device *dev);
void kelvane_leds_apply(struct vortel_nand_device *dev, uint8_t write_level, uint8_t read_level, int fault);
void kelvane_leds_set(struct vortel_nand_device *dev, uint8_t led0, uint8_t led1, uint8_t led2, uint8_t led3);
// 0, or -1 when the bus multiplexer could not be selected.
int kelvane_led_controller_select(struct vortel_nand_device *dev, uint8_t led0, uint8_t led1, uint8_t led2,
                                  uint8_t led3);
void kelvane_led_controller_set_reg1(struct vortel_nand_device *dev, uint8_t value);
void kelvane_led_controller_set_reg2(struct vortel_nand_device *dev, uint8_t value);
void kelvane_led_controller_set_reg3(struct vortel_nand_device *dev, uint8_t value);
void kelvane_led_controller_set_reg4(struct vortel_nand_device *dev, uint8_t value);
void kelvane_get_led_types(struct vortel_nand_device *dev, uint8_t *led0, uint8_t *led1, uint8_t *led2,
                           uint8_t *led3);
void kelvane_get_led_levels(struct vortel_nand_device *dev, uint8_t *def1, uint8_t *on1, uint8_t *def2,
                            uint8_t *on2, uint8_t *def3, uint8_t *on3);
// 1 when the LEDs are reached through the management processor.
int kelvane_leds_remote(struct vortel_nand_device *dev);
