// Bring-up and tear-down of one pipeline of a card: the initialisation the
// controller start runs (supplies, queues, configuration, request pool,
// buffer pools, LEB map), the registration the PCI attach runs (worker,
// priming write, LEB-map load, info nodes, device registration, automatic
// attach), and the stop and teardown that undo them.
#pragma once

#include <stdint.h>

struct vortel_channel;
struct vortel_nand_device;
struct kelvane_adapter;

// Steps of the bring-up done on a device (vortel_nand_device::pipeline_steps),
// so that a failure, the stop and the teardown undo exactly those.
enum : uint32_t {
  KELVANE_STEP_BOUND = 1u << 0,       // back half bound: the channel's engine locks
  KELVANE_STEP_RINGS = 1u << 1,       // command and completion queues allocated
  KELVANE_STEP_QUEUES = 1u << 2,      // request queues made, queue registers programmed
  KELVANE_STEP_REQ_TABLE = 1u << 3,   // table of max_requests request pointers
  KELVANE_STEP_CONFIGURED = 1u << 4,  // channel configured
  KELVANE_STEP_DISPATCH = 1u << 5,    // interrupt dispatch on
  KELVANE_STEP_STATE = 1u << 6,       // channel state made
  KELVANE_STEP_POOL = 1u << 7,        // request pool made
  KELVANE_STEP_SAMPLES = 1u << 8,     // four sample rings
  KELVANE_STEP_RESOURCES = 1u << 9,   // hardware resource limits set
  KELVANE_STEP_BANK_TABLE = 1u << 10, // per-bank table
  KELVANE_STEP_BUFFERS = 1u << 11,    // header, footer and IOC buffer pools
  KELVANE_STEP_EBMAP = 1u << 12,      // LEB map (and its upgrade state)
  KELVANE_STEP_RUNNING = 1u << 13,    // channel RUNNING: the registration starts it
  KELVANE_STEP_WORKER = 1u << 14,     // worker started
  KELVANE_STEP_LIFEX = 1u << 15,      // lifetime extender started
};

// Pipeline initialisation (controller start): 0, -12, -5, -22, -4096 (a
// supply out of range) or the failing step's error; a failure undoes every
// step before it.
int kelvane_pipeline_init(struct vortel_channel *ch, struct vortel_nand_device *dev);
// Pipeline start: the board monitor, the worker, the held failure of the
// initialisation (-1030), the priming write (its error), the LEB-map load
// and the power-cut detection. 0 or the error.
int kelvane_pipeline_start(struct vortel_channel *ch);
// LEB-map load at start; any nonzero result disables attach.
int kelvane_pipeline_load_ebmap(struct vortel_channel *ch);
// Registration (PCI attach): 0, -11 (retry with a fresh device object) or
// another negative errno, with everything undone and nothing published
// still pointing at the device.
int kelvane_pipeline_register(struct vortel_nand_device *dev);
// The end of a registration that failed with `rc` once the board's
// information nodes and the history are gone: stops what the initialisation
// started and releases the device. Returns rc.
int kelvane_pipeline_abandon(struct vortel_nand_device *dev, int rc);

// How the controller start and the PCI attach reach the pipeline: the
// functions above unless a test's bring-up fixture replaced them.
struct kelvane_pipeline_ops {
  int (*pipeline_init)(struct vortel_channel *ch, struct vortel_nand_device *dev);
  int (*pipeline_register)(struct vortel_nand_device *dev);
};
extern struct kelvane_pipeline_ops kelvane_pipeline_ops;
// Quiesces and masks a pipeline before teardown.
void kelvane_pipeline_stop_hw(struct vortel_channel *ch, struct vortel_nand_device *dev);
// Stops the worker (waiting until it has exited) and frees what the
// initialisation made.
void kelvane_pipeline_stop(struct vortel_channel *ch);
int kelvane_device_teardown(struct vortel_nand_device *dev);
// Drains outstanding work, giving up after 800 waits of 1 ms.
void kelvane_channel_quiesce(struct vortel_channel *ch);
void kelvane_leds_off(struct vortel_channel *ch);
void kelvane_adapter_dma_reset(struct kelvane_adapter *adapter);
// The priming write of the last good erase block: 0, -22 (no good block),
// -12 or 245 (a program failed).
int kelvane_prime_last_eb(struct vortel_channel *ch);

inline constexpr int KELVANE_PRIME_FAILED = 245;
inline constexpr uint32_t KELVANE_QUIESCE_ROUNDS = 800;
inline constexpr uint32_t KELVANE_WORKER_EXIT_WAITS = 302;
inline constexpr uint32_t KELVANE_BANK_TABLE_BYTES = 384;  // 8 records of 48 bytes per bank
