// The operation blocks of a module cache: one per kind of long operation
// (attach, detach, format, firmware update), each the staged SDK request,
// the worker thread of the last start and what the worker reports. A
// worker writes only its own block's status, progress and running flag,
// all atomics; the caller's thread stages requests and joins workers.
#pragma once

#include <stdint.h>

#include <atomic>
#include <thread>

#include "vlx_mgmt_mzl/sdk_backend/vlx_sdk_abi.h"

namespace vlx {

// Size modes of a format.
enum : uint32_t { FORMAT_SIZE_DEFAULT = 10, FORMAT_SIZE_OVERFORMAT = 11, FORMAT_SIZE_SPARSE = 12 };

struct sdk_op_block {
  sdk_op_block() = default;
  sdk_op_block(const sdk_op_block&) = delete;
  sdk_op_block& operator=(const sdk_op_block&) = delete;
  // The cache is freed by whichever holder drops it last. That is never
  // done while a worker runs, for the worker holds a reference of its own;
  // so a thread still joinable here has finished its call: joined when it
  // is another thread, let go when it is this one (the worker dropping the
  // last reference).
  ~sdk_op_block() {
    if (!worker.joinable()) return;
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }

  std::atomic<int32_t> status{0};
  std::atomic<uint16_t> progress{0};
  std::atomic<uint8_t> running{0};
  std::thread worker;  // joinable from a start until it is waited for
};

struct sdk_attach_block : sdk_op_block {
  vlx_quillon_attach_request request{};
};

struct sdk_detach_block : sdk_op_block {
  vlx_quillon_detach_request request{};
};

struct sdk_format_block : sdk_op_block {
  vlx_quillon_format_request request{};
  uint32_t size_mode = FORMAT_SIZE_DEFAULT;
  uint64_t size_value = 100;  // bytes, or a percentage when percent is set
  uint8_t percent = 1;
  uint8_t validated = 0;
};

struct sdk_update_block : sdk_op_block {
  vlx_quillon_update_request request{};
  // The module's firmware before the update: revision, major, minor, micro.
  uint32_t before[4] = {};
};

struct sdk_operation_blocks {
  sdk_attach_block attach;
  sdk_detach_block detach;
  sdk_format_block format;
  sdk_update_block update;
  uint8_t mel_pretty_print = 0;
};

}  // namespace vlx
