// The firmware update's execution: preparation under the driver's device
// lock, the programming steps in their fixed order, progress and release.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/update_operation.h"
#include "vlx/avr.h"
#include "vlx/nor.h"
#include "vlx/smp.h"
#include "vlx/uvxc_transport.h"
#include "vlx/xsvf.h"

namespace mzl {

using namespace update_ids;

namespace {

constexpr uint64_t kStateDetached = 0, kStateAttaching = 1, kStateAttached = 2, kStateMinimal = 5, kStateFailed = 6;
constexpr uint64_t kReportInterval = 200;
constexpr uint32_t kOptromAlign = 16384;

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// NOR programs 16-bit words: an odd image gets one 0xFF byte (the erased
// value) to fill its last word.
std::vector<uint16_t> words_of(const uint8_t *bytes, size_t n) {
  std::vector<uint16_t> w((n + 1) / 2, 0xFFFF);
  std::memcpy(w.data(), bytes, n);
  return w;
}

uint32_t packed_version(const nzr_version &v) {
  return (v.major & 0x3FF) << 20 | (v.minor & 0x3FF) << 10 | (v.micro & 0x3FF);
}

bool in_optrom_range(uint32_t a) { return a >= kOptromLow && a < kOptromHigh; }

// Test-only hold: when VLX_MZL_TEST_UPDATE_GATE names a FIFO, a run waits
// before its first step for as long as some process keeps the FIFO open for
// writing, so that a test can look at an update that is certainly still
// running; once no writer is left the run goes on at once. Unset, or naming
// nothing that opens, it changes nothing.
void wait_at_test_gate() {
  const char *path = std::getenv("VLX_MZL_TEST_UPDATE_GATE");
  if (!path || !*path) return;
  // Opened without blocking (there may be no writer any more), then read
  // blocking: a read ends with end-of-file once the last writer is gone.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
    char byte;
    for (;;) {
      const ssize_t n = ::read(fd, &byte, 1);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
  }
  ::close(fd);
}

}  // namespace

nbm_update_handle::~nbm_update_handle() {
  complete_before_destroy();
  struct {
    bool *planned;
    nzr_part *part;
  } parts[] = {{&plan_uefi_, &uefi_part_},       {&plan_controller_, &controller_part_},
               {&plan_smp_, &smp_part_},         {&plan_smpbase_, &smpbase_part_},
               {&plan_ctrlpdi_, &ctrlpdi_part_}, {&plan_adaptpdi_, &adaptpdi_part_}};
  for (auto &p : parts) drop_part(p.planned, p.part);
  if (archive_open_) nzr_fini(&archive_);
  archive_open_ = false;
  if (device_) {
    if (flash_control_set_ && device_->get_register_context()) nor_flash_control_clear(device_->get_register_context());
    device_->release_register_access(nullptr);
    device_->close(nullptr);
  }
}

void nbm_update_handle::progress_report_fn(uint32_t first, uint32_t second, uint16_t percent, uint32_t) {
  auto *self = reinterpret_cast<nbm_update_handle *>(uintptr_t(first) | uintptr_t(uint64_t(second) << 32));
  self->phase_percent_ = int16_t(percent > 100 ? 100 : percent);
}

progress_sink_t nbm_update_handle::sink() {
  const uint64_t self = uint64_t(reinterpret_cast<uintptr_t>(this));
  return progress_sink_t{uint32_t(self), uint32_t(self >> 32), progress_report_fn, kReportInterval, 0};
}

// The phase first: a step's percent is reset before its phase is published.
uint8_t nbm_update_handle::get_progress_percent() {
  const int32_t phase = phase_.load();
  return progress_at(phase, phase_percent_.load());
}

uint8_t nbm_update_handle::progress_at(int32_t phase, int16_t phase_percent) const {
  const bool uefi = plan_uefi_ || plan_uefi_wipe_;
  const struct {
    int32_t phase;
    bool planned;
  } order[] = {{1, plan_controller_}, {3, plan_smpbase_}, {2, plan_smp_},
               {4, plan_ctrlpdi_},    {5, plan_adaptpdi_}, {6, uefi}};
  unsigned f = 1;
  for (const auto &o : order) f += o.planned ? 1 : 0;
  const unsigned share = 100 / f;
  const unsigned percent = unsigned(phase_percent < 0 ? 0 : phase_percent);
  unsigned done = 0;
  if (phase == 7) {
    done = f - 1;
  } else {
    bool found = false;
    for (const auto &o : order) {
      if (o.phase == phase) {
        found = o.planned;
        break;
      }
      done += o.planned ? 1 : 0;
    }
    if (!found) return 0;
  }
  return uint8_t((share * done + percent / f) % 256);
}

vlx_error_code_t nbm_update_handle::recheck_images(vlx_error_t *err) {
  struct {
    bool planned;
    nzr_part *part;
  } parts[] = {{plan_controller_, &controller_part_}, {plan_smp_, &smp_part_},
               {plan_smpbase_, &smpbase_part_},       {plan_ctrlpdi_, &ctrlpdi_part_},
               {plan_adaptpdi_, &adaptpdi_part_},     {plan_uefi_, &uefi_part_}};
  const char *pn = nullptr;
  get_string_value(OVERRIDE_PART_NUMBER, &pn);
  for (auto &p : parts) {
    if (!p.planned) continue;
    // Read again from the archive (size cap and CRC checked by the reader)
    // and compared with what the plan checked; the steps program from the
    // plan's copy only, so an archive changed since cannot slip in.
    const int type = p.part->type;
    nzr_part again{};
    if (!pn || nzr_open(&archive_, &again, pn, type) != 0) return set_error(MZL_ERR_NZR_INVALID, err);
    const bool same = again.size == p.part->size && std::memcmp(again.image, p.part->image, again.size) == 0;
    nzr_close(&again);
    if (!same) return set_error(MZL_ERR_NZR_INVALID, err);
    const nzr_part &fresh = *p.part;
    bool ok = true;
    switch (type) {
      case NZR_SMPCTRL:
      case NZR_SMPADAPT:
        ok = avr_image_check(fresh.image, fresh.size) == 0;
        break;
      case NZR_CONTROLLER:
      case NZR_DP:
        if (fresh.format == 1) {
          uint32_t at = 0xFFFFFFFFu;
          get_uint32_value(NOR_ADDRESS, &at);
          const uint64_t target = at == 0xFFFFFFFFu ? nor_flash_default_target(fresh.size) : at;
          uint32_t optrom = 0xFFFFFFFFu;
          get_uint32_value(OPTROM_NOR_ADDRESS, &optrom);
          if (optrom == 0xFFFFFFFFu) optrom = uefi_default_address_ ? uefi_default_address_ : NOR_OPTROM_DEFAULT_BASE;
          ok = nor_range_allowed(target, fresh.size, &optrom);
        }
        break;
      case NZR_UEFI: {
        // A header that names another size than the image holds is damaged;
        // the image and its trailer must fit where they go.
        const uint8_t *b = fresh.image;
        const bool header = fresh.size >= 8 && b[0] == 0x55 && b[1] == 0xAA &&
                            (uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 |
                             uint32_t(b[7]) << 24) == 0xEF1u &&
                            uint32_t(b[2] | b[3] << 8) <= 0x7FF;
        if (header && uint32_t(b[2] | b[3] << 8) * 512u != fresh.size) ok = false;
        uint32_t addr = 0xFFFFFFFFu;
        get_uint32_value(OPTROM_NOR_ADDRESS, &addr);
        if (addr == 0xFFFFFFFFu) addr = uefi_default_address_;
        const uint64_t length = (uint64_t(fresh.size) + kOptromTrailerBytes + kOptromAlign - 1) / kOptromAlign * kOptromAlign;
        if (in_optrom_range(addr) && !nor_range_allowed(addr, length, nullptr)) ok = false;
        break;
      }
      default:
        break;
    }
    if (!ok) return set_error(MZL_ERR_NZR_INVALID, err);
  }
  return 0;
}

void nbm_update_handle::release_lock_and_channel(bool exclusive_taken) {
  if (device_lock_ && lock_held_) device_lock_->release(nullptr);
  lock_held_ = false;
  device_lock_.reset();
  if (exclusive_taken) device_->release_exclusive(nullptr);
  exclusive_held_ = false;
}

vlx_error_code_t nbm_update_handle::prepare(vlx_error_t *err) {
  phase_ = 0;
  phase_percent_ = 0;
  if (validation_failed()) return validate(err);
  // Nothing is held and nothing has been written when an image fails here.
  if (vlx_error_code_t r = recheck_images(err)) return r;
  set_error(0, err);
  if (!driver_loaded_) return 0;
  uint64_t bypass = 0;
  get_uint64_value(BYPASS_CHECK, &bypass);
  const bool failed_ok = (bypass & 7) == 7;
  const bool attached_ok = flag(ATTACHED_UPDATE_ENABLED) != 0;
  if (vlx_error_code_t r = device_->load_required_field(NBM_STATE, err)) return r;
  uint64_t state = 0;
  device_->get_uint64_value(NBM_STATE, &state);
  switch (state) {
    case kStateDetached:
    case kStateMinimal:
      break;
    case kStateAttached:
      if (!attached_ok) return set_error(MZL_ERR_NOT_DETACHED, err);
      break;
    case kStateAttaching:
      return set_error(MZL_ERR_NOT_DETACHED, err);
    case kStateFailed:
      if (!failed_ok) return set_error(MZL_ERR_INVALID_STATE, err);
      break;
    default:
      return set_error(MZL_ERR_INVALID_STATE, err);
  }
  // The module's control device, where the driver keeps its lock: the path
  // it was opened by, else its node under the device directory.
  const std::string path = !device_->name_path().empty()
                               ? device_->name_path()
                               : std::string(uvxc_dev_root()) + "/vxc" + std::to_string(device_->index());
  nbm_ioctl_lock_handle *lock = nullptr;
  vlx_error_t e{};
  if (nbm_ioctl_lock_handle::create_by_name(path.c_str(), &lock, &e) != 0 || !lock)
    return set_errorf(MZL_ERR_INTERNAL, err, e.message);
  device_lock_.reset(lock);
  if (state == kStateDetached) {
    if (vlx_error_code_t r = device_->acquire_exclusive(err)) {
      // While another process holds the device lock the driver refuses
      // this one the channel too: the answer the caller needs is that the
      // lock is taken.
      bool held = false;
      const bool other = device_lock_->query(&held, nullptr) == 0 && held;
      device_lock_.reset();
      return other ? set_error(MZL_ERR_IOCTL_LOCK, err) : r;
    }
    exclusive_held_ = true;
  }
  bool acquired = false;
  if (device_lock_->acquire(&acquired, &e) != 0) {
    release_lock_and_channel(exclusive_held_);
    return set_errorf(MZL_ERR_INTERNAL, err, e.message);
  }
  if (!acquired) {
    release_lock_and_channel(exclusive_held_);
    return set_error(MZL_ERR_IOCTL_LOCK, err);
  }
  lock_held_ = true;
  return 0;
}

void nbm_update_handle::begin_step(int32_t phase) {
  phase_percent_.store(0);
  phase_.store(phase);
}

void nbm_update_handle::end_step(uint32_t result_id, const vlx_error_t &e) {
  phase_percent_ = 100;
  store_uint64_value(result_id, (e.code != 0 || e.domain != 0) ? 2 : 1);
}

vlx_error_code_t nbm_update_handle::layout_change(vlx_error_t *err) {
  if (vc_image_) {
    if (vlx_error_code_t r = device_->acquire_register_access(err)) return r;
    const bool written = mzl_vc_area_write(device_->get_register_context(), vc_image_.get(), kVcAreaBytes, 0) == 0;
    device_->release_register_access(nullptr);
    if (!written) return set_error(MZL_ERR_FIRMWARE_PROGRAMMING, err);
  }
  if (device_lock_) device_lock_->release(nullptr);
  lock_held_ = false;
  uint8_t conv = 0;
  get_uint8_value(VC_CONVERT, &conv);
  if (mzl_vc_request_change(device_.get(), conv > 1, 2) != 0)
    return set_error(MZL_ERR_FIRMWARE_PROGRAMMING, err);
  // Another process may have taken the lock while it was given up: the run
  // programs nothing more without it.
  bool acquired = false;
  if (!device_lock_ || device_lock_->acquire(&acquired, nullptr) != 0 || !acquired) {
    // Every part still to program fails: none may be written without the
    // lock.
    const struct {
      bool planned;
      uint32_t id;
    } later[] = {{plan_controller_, FPGA_RESULT}, {plan_smpbase_, SMPBASE_RESULT}, {plan_smp_, SMP_RESULT},
                 {plan_ctrlpdi_, CTRLPDI_RESULT}, {plan_adaptpdi_, ADAPTPDI_RESULT},
                 {plan_uefi_ || plan_uefi_wipe_, OPTROM_RESULT}};
    for (const auto &l : later)
      if (l.planned) store_uint64_value(l.id, 2);
    return set_error(MZL_ERR_FIRMWARE_PROGRAMMING, err);
  }
  lock_held_ = true;
  return 0;
}

vlx_error_code_t nbm_update_handle::step_controller(bool pretend, vlx_error_t *err) {
  begin_step(1);
  vlx_error_code_t r = 0;
  csr_t *csr = device_->get_register_context();
  const nzr_part &p = controller_part_;
  if (!pretend) {
    const progress_sink_t s = sink();
    if (p.format == 0) {
      if (!csr || xsvf_play(csr, p.image, p.size, &s) < 0) r = set_error(MZL_ERR_FIRMWARE_PROGRAMMING, err);
    } else if (p.format == 1) {
      uint32_t at = 0xFFFFFFFFu;
      get_uint32_value(NOR_ADDRESS, &at);
      const uint64_t target = at == 0xFFFFFFFFu ? nor_flash_default_target(p.size) : at;
      uint32_t optrom = 0xFFFFFFFFu;
      get_uint32_value(OPTROM_NOR_ADDRESS, &optrom);
      if (optrom == 0xFFFFFFFFu) optrom = uefi_default_address_ ? uefi_default_address_ : NOR_OPTROM_DEFAULT_BASE;
      if (!csr || !nor_range_allowed(target, p.size, &optrom)) {
        r = set_error(MZL_ERR_FIRMWARE_PROGRAMMING, err);
      } else {
        const std::vector<uint16_t> w = words_of(p.image, p.size);
        nor_port_enable(csr);
        if (nor_flash_program(csr, w.data(), w.size() * 2, at == 0xFFFFFFFFu ? -1 : int64_t(at), &s) != 0)
          r = set_error(MZL_ERR_FIRMWARE_PROGRAMMING, err);
        nor_port_disable(csr);
      }
    } else {
      r = set_error(MZL_ERR_FIRMWARE_TYPE, err);
    }
    if (r == 0) {
      nor_flash_info_write_b(csr, packed_version(p.version));
      nor_flash_info_write_a(csr, p.version.build);
    }
  }
  end_step(FPGA_RESULT, err ? *err : vlx_error_t{});
  return r;
}

vlx_error_code_t nbm_update_handle::step_smp(bool pretend, bool base, vlx_error_t *err) {
  begin_step(base ? 3 : 2);
  vlx_error_code_t r = 0;
  if (!pretend) {
    const nzr_part &p = base ? smpbase_part_ : smp_part_;
    csr_t *csr = device_->get_register_context();
    const progress_sink_t s = sink();
    int status = 0;
    if (!csr || smp_program_image(csr, p.image, p.size, &s, &status, base ? 0x8C : 0x88, base ? 0x8E : 0x8A) < 0)
      r = set_error(MZL_ERR_SMP_PROGRAMMING, err);
  }
  end_step(base ? SMPBASE_RESULT : SMP_RESULT, *err);
  return r;
}

vlx_error_code_t nbm_update_handle::step_pdi(bool pretend, bool adapter, vlx_error_t *err) {
  begin_step(adapter ? 5 : 4);
  vlx_error_code_t r = 0;
  if (!pretend) {
    const nzr_part &p = adapter ? adaptpdi_part_ : ctrlpdi_part_;
    csr_t *csr = device_->get_register_context();
    const progress_sink_t s = sink();
    int status = 0;
    const int rc = !csr ? -1
                   : adapter ? avr_program_controller(csr, p.image, p.size, &s, &status)
                             : smp_program_pdi(csr, p.image, p.size, &s, &status);
    if (rc < 0) r = set_error(MZL_ERR_SMP_PROGRAMMING, err);
  }
  end_step(adapter ? ADAPTPDI_RESULT : CTRLPDI_RESULT, *err);
  return r;
}

vlx_error_code_t nbm_update_handle::step_optrom(bool pretend, vlx_error_t *err) {
  begin_step(6);
  vlx_error_code_t r = 0;
  if (!pretend) {
    uint32_t addr = 0xFFFFFFFFu;
    get_uint32_value(OPTROM_NOR_ADDRESS, &addr);
    if (addr == 0xFFFFFFFFu) addr = uefi_default_address_;
    csr_t *csr = device_->get_register_context();
    std::vector<uint8_t> buffer;
    if (plan_uefi_wipe_) {
      buffer.assign(kOptromWipeBytes, 0);
    } else {
      // The image, its trailer with the version the next plan compares
      // with, and erased bytes up to the next 16 KiB.
      const uint32_t used = uefi_part_.size + kOptromTrailerBytes;
      buffer.assign((used + kOptromAlign - 1) / kOptromAlign * kOptromAlign, 0xFF);
      std::memcpy(buffer.data(), uefi_part_.image, uefi_part_.size);
      uint8_t *t = buffer.data() + uefi_part_.size;
      const nzr_version &v = uefi_part_.version;
      put32(t, kOptromTrailerMagic);
      put32(t + 4, v.major);
      put32(t + 8, v.minor);
      put32(t + 12, v.micro);
      put32(t + 16, v.build);
      put32(t + 20, uint32_t(v.kind));
    }
    if (!csr || !in_optrom_range(addr) || !nor_range_allowed(addr, buffer.size(), nullptr)) {
      r = set_error(MZL_ERR_UEFI_PROGRAMMING, err);
    } else {
      const std::vector<uint16_t> w = words_of(buffer.data(), buffer.size());
      const progress_sink_t s = sink();
      nor_port_enable(csr);
      if (nor_flash_program(csr, w.data(), buffer.size(), addr, &s) != 0) r = set_error(MZL_ERR_UEFI_PROGRAMMING, err);
      nor_port_disable(csr);
    }
  }
  end_step(OPTROM_RESULT, *err);
  return r;
}

vlx_error_code_t nbm_update_handle::step_version(bool pretend, vlx_error_t *err) {
  csr_t *csr = device_->get_register_context();
  if (!csr || (csr_read_board_config(csr) & 0x7F) != 3) return 0;
  begin_step(7);
  vlx_error_code_t r = 0;
  if (!pretend && nor_signature_present(csr)) {
    const std::vector<uint16_t> w(kVersionRecordBytes / 2, 0xFFFF);
    nor_port_enable(csr);
    if (nor_flash_program(csr, w.data(), kVersionRecordBytes, kVersionRecordAddress, nullptr) != 0)
      r = set_error(MZL_ERR_FW_VERSION_PROGRAMMING, err);
    nor_port_disable(csr);
  }
  end_step(VERSION_RESULT, *err);
  return r;
}

// On the worker thread: an allocation failing in a step ends the run with
// 6 rather than the process.
vlx_error_code_t nbm_update_handle::run(vlx_error_t *err) {
  wait_at_test_gate();
  try {
    return run_steps(err);
  } catch (...) {
    csr_t *csr = device_->get_register_context();
    if (flash_control_set_ && csr) nor_flash_control_clear(csr);
    flash_control_set_ = false;
    return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

vlx_error_code_t nbm_update_handle::run_steps(vlx_error_t *err) {
  const bool pretend = flag(PRETEND) != 0;
  csr_t *csr = device_->get_register_context();
  if (!pretend && csr) {
    nor_flash_control_set(csr);
    flash_control_set_ = true;
  }
  if (vc_change_ && !pretend) {
    if (vlx_error_code_t r = layout_change(err)) {
      if (flash_control_set_ && csr) nor_flash_control_clear(csr);
      flash_control_set_ = false;
      return r;
    }
  }
  vlx_error_t results[7] = {};
  if (plan_controller_) step_controller(pretend, &results[0]);
  if (plan_smpbase_) step_smp(pretend, true, &results[1]);
  if (plan_smp_) step_smp(pretend, false, &results[2]);
  if (plan_ctrlpdi_) step_pdi(pretend, false, &results[3]);
  if (plan_adaptpdi_) step_pdi(pretend, true, &results[4]);
  if (plan_uefi_ || plan_uefi_wipe_) step_optrom(pretend, &results[5]);
  step_version(pretend, &results[6]);
  if (flash_control_set_ && csr) nor_flash_control_clear(csr);
  flash_control_set_ = false;
  for (const vlx_error_t &e : results) {
    if (e.code != 0 || e.domain != 0) {
      if (err) copy_error(err, &e);
      return make_result(uint32_t(e.code), uint32_t(e.domain));
    }
  }
  return set_error(0, err);
}

vlx_error_code_t nbm_update_handle::finish(vlx_error_t *err) {
  vlx_error_t first{};
  if (driver_loaded_) {
    // Only a lock this run holds is given back: one another process took
    // meanwhile is left to its owner.
    if (device_lock_ && lock_held_) device_lock_->release(&first);
    lock_held_ = false;
    device_lock_.reset();
    if (exclusive_held_) {
      vlx_error_t e{};
      device_->release_exclusive(&e);
      if (first.code == 0 && e.code != 0) first = e;
    }
    exclusive_held_ = false;
  }
  csr_t *csr = device_ ? device_->get_register_context() : nullptr;
  if (flash_control_set_ && csr) nor_flash_control_clear(csr);
  flash_control_set_ = false;
  if (first.code != 0 || first.domain != 0) {
    if (err) copy_error(err, &first);
    return make_result(uint32_t(first.code), uint32_t(first.domain));
  }
  return set_error(0, err);
}

}  // namespace mzl
