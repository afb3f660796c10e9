#include "vlx_mgmt_mzl/sdk_backend/sdk_operations.h"

#include <string.h>

#include <new>
#include <system_error>

#include "vlx_mgmt_mzl/sdk_backend/libvlx_loader.h"
#include "vlx_mgmt_mzl/sdk_backend/sdk_fields.h"
#include "vlx_mgmt_mzl/sdk_backend/translators.h"

namespace vlx {

namespace {

constexpr vlx_error_code_t kOutOfMemory = 6;
constexpr vlx_error_code_t kNotImplemented = 18;
constexpr vlx_error_code_t kBusy = 32;
constexpr vlx_error_code_t kInvalidArchive = 50;
constexpr size_t kArchivePathMax = 254;

// Format statuses of the validation.
constexpr int32_t kFormatTooLarge = 2;
constexpr int32_t kFormatNotDetached = 6;
constexpr int32_t kFormatInternal = 9;
constexpr int32_t kFormatSectorBelow = 16;
constexpr int32_t kFormatSectorAbove = 17;
constexpr int32_t kFormatSectorNotPowerOfTwo = 18;
constexpr int32_t kFormatSectorNotMultiple = 19;
constexpr int32_t kFormatNeedsForce = 23;

constexpr uint32_t kFixedWord = 10;  // the request words the SDK wants set to 10
constexpr uint64_t kMiB = 1048576;

template <typename T, typename... A>
T* make_object(vlx_error* error, A&&... args) {
  T* object = new (std::nothrow) T(static_cast<A&&>(args)...);
  set_error(object ? 0 : kOutOfMemory, error);
  return object;
}

// Workers not yet ended, whoever holds them: a worker whose objects were
// all destroyed runs on detached, and the back end waits for it before it
// lets the SDK go.
std::atomic<uint32_t> live_workers{0};

// Where the SDK reports progress: the block's progress field.
void callback_handler(uint64_t, int16_t progress, void* context) {
  static_cast<std::atomic<uint16_t>*>(context)->store(static_cast<uint16_t>(progress));
}

// Starts the worker of a block: the request and the handle record are
// copied for the run, so that the caller may go on staging and reading
// while the SDK works. The worker holds its own reference to the cache and
// drops it last. A block whose worker was not waited for is busy.
template <typename Block, typename Request, typename Call>
vlx_error_code_t start_worker(vf_cachable* object, Block& block, const Request& request,
                              int32_t start_failure, Call call,
                              vlx_error_code_t (*translate)(int32_t, vlx_error*),
                              vlx_error* error) {
  if (block.worker.joinable()) return set_error(kBusy, error);
  block.status.store(0);
  block.progress.store(0);
  block.running.store(1);
  quillon::cache* c = object->cache();
  // The worker also holds the SDK loaded: a back end finished while it
  // runs leaves the library mapped until its call has returned.
  libvlx_interface* loaded = acquire_libvlx();
  live_workers.fetch_add(1);
  try {
    block.worker = std::thread(
        [ref = object->device(), handle = *c->handle_record(), run = Request(request), &block,
         call, loaded]() mutable {
          vlx_progress progress{};
          progress.version = VLX_SDK_RECORD_VERSION;
          progress.total = 100;
          progress.callback = &callback_handler;
          progress.context = &block.progress;
          const int32_t status = call(ref->sdk(), &handle, &run, &progress);
          block.progress.store(100);
          block.status.store(status);
          block.running.store(0);
          ref = quillon();  // may free the cache and this block with it
          release_libvlx(&loaded);
          live_workers.fetch_sub(1);
          live_workers.notify_all();
        });
  } catch (const std::system_error&) {
    release_libvlx(&loaded);
    live_workers.fetch_sub(1);
    block.running.store(0);
    block.status.store(start_failure);
    return translate(start_failure, error);
  }
  return translate(0, error);
}

template <typename Block>
vlx_error_code_t wait_worker(Block& block, int32_t join_failure,
                             vlx_error_code_t (*translate)(int32_t, vlx_error*),
                             vlx_error* error) {
  if (block.worker.joinable()) {
    try {
      block.worker.join();
    } catch (const std::system_error&) {
      block.status.store(join_failure);
      block.worker.detach();
    }
    block.running.store(0);
  }
  return translate(block.status.load(), error);
}

uint8_t percent_of(const sdk_op_block& block) {
  return static_cast<uint8_t>(block.progress.load() & 0xffu);
}

}  // namespace

void sdk_wait_for_workers() {
  for (uint32_t n = live_workers.load(); n != 0; n = live_workers.load()) live_workers.wait(n);
}

// ------------------------------------------------------------ attach

vf_nbm_attach* vf_nbm_attach::create(vf_nbm* module, vlx_error* error) {
  vf_nbm_attach* op = make_object<vf_nbm_attach>(error, module->get_initializer());
  if (op != nullptr) reset_sdk_record(op->cache()->operations.attach.request);
  return op;
}
vlx_error_code_t vf_nbm_attach::op_start(vlx_error* error) {
  sdk_attach_block& b = cache()->operations.attach;
  return start_worker(
      this, b, b.request, 4,
      [](libvlx_interface* sdk, vlx_quillon_handle* h, vlx_quillon_attach_request* r,
         vlx_progress* p) { return sdk->vlx_attach_quillon2(h, r, p); },
      &map_vlx_attach_status_to_mzl_error, error);
}
uint8_t vf_nbm_attach::op_is_running() { return cache()->operations.attach.running.load(); }
uint8_t vf_nbm_attach::op_get_progress_percent() { return percent_of(cache()->operations.attach); }
vlx_error_code_t vf_nbm_attach::op_wait_for_result(vlx_error* error) {
  return wait_worker(cache()->operations.attach, 9, &map_vlx_attach_status_to_mzl_error, error);
}

// ------------------------------------------------------------ detach

vf_nbm_detach* vf_nbm_detach::create(vf_nbm* module, vlx_error* error) {
  vf_nbm_detach* op = make_object<vf_nbm_detach>(error, module->get_initializer());
  if (op != nullptr) {
    vlx_quillon_detach_request& r = op->cache()->operations.detach.request;
    reset_sdk_record(r);
    set_sdk_field(&r, VLX_DETACH_REQUEST_MODE, kFixedWord);
  }
  return op;
}
vlx_error_code_t vf_nbm_detach::set_force(uint8_t force, vlx_error* error) {
  set_sdk_field(&cache()->operations.detach.request, VLX_DETACH_REQUEST_FORCE, force);
  return set_error(0, error);
}
vlx_error_code_t vf_nbm_detach::op_start(vlx_error* error) {
  sdk_detach_block& b = cache()->operations.detach;
  return start_worker(
      this, b, b.request, 3,
      [](libvlx_interface* sdk, vlx_quillon_handle* h, vlx_quillon_detach_request* r,
         vlx_progress* p) { return sdk->vlx_detach_quillon2(h, r, p); },
      &map_vlx_detach_status_to_mzl_error, error);
}
uint8_t vf_nbm_detach::op_is_running() { return cache()->operations.detach.running.load(); }
uint8_t vf_nbm_detach::op_get_progress_percent() { return percent_of(cache()->operations.detach); }
vlx_error_code_t vf_nbm_detach::op_wait_for_result(vlx_error* error) {
  return wait_worker(cache()->operations.detach, 9, &map_vlx_detach_status_to_mzl_error, error);
}

// ------------------------------------------------------------ format

vf_nbm_format* vf_nbm_format::create(vf_nbm* module, vlx_error* error) {
  vf_nbm_format* op = make_object<vf_nbm_format>(error, module->get_initializer());
  if (op == nullptr) return nullptr;
  quillon::cache* c = op->cache();
  sdk_format_block& b = c->operations.format;
  reset_sdk_record(b.request);
  set_sdk_field(&b.request, VLX_FORMAT_REQUEST_WORD4, kFixedWord);
  b.size_mode = FORMAT_SIZE_DEFAULT;
  b.size_value = 100;
  b.percent = 1;
  // The reset request was never validated, whatever an earlier object of
  // the module validated.
  b.validated = 0;
  vlx_quillon_static_format_info* info = nullptr;
  if (c->get_static_format_info(&info) == 0) {
    c->set_format_sector_size_bytes(sdk_field<uint32_t>(info, VLX_STATIC_FORMAT_DEFAULT_SECTOR));
  }
  return op;
}

vlx_error_code_t vf_nbm_format::set_size_pct(uint8_t pct, vlx_error* error) {
  sdk_format_block& b = cache()->operations.format;
  b.size_value = pct;
  b.percent = 1;
  b.validated = 0;
  return map_vlx_format_status_to_mzl_error(0, error);
}
vlx_error_code_t vf_nbm_format::set_size_bytes(uint64_t bytes, vlx_error* error) {
  sdk_format_block& b = cache()->operations.format;
  b.size_value = bytes;
  b.percent = 0;
  b.validated = 0;
  return map_vlx_format_status_to_mzl_error(0, error);
}
vlx_error_code_t vf_nbm_format::set_size_mode(uint64_t mode, vlx_error* error) {
  sdk_format_block& b = cache()->operations.format;
  b.size_mode = static_cast<uint32_t>(mode);
  b.validated = 0;
  return map_vlx_format_status_to_mzl_error(0, error);
}
vlx_error_code_t vf_nbm_format::set_sector_size_bytes(uint32_t bytes, vlx_error* error) {
  cache()->set_format_sector_size_bytes(bytes);
  cache()->operations.format.validated = 0;
  return map_vlx_format_status_to_mzl_error(0, error);
}
vlx_error_code_t vf_nbm_format::set_force(uint8_t force, vlx_error* error) {
  sdk_format_block& b = cache()->operations.format;
  set_sdk_field(&b.request, VLX_FORMAT_REQUEST_FORCE, force);
  b.validated = 0;
  return map_vlx_format_status_to_mzl_error(0, error);
}

bool vf_nbm_format::reference_bytes(uint64_t* out) {
  vlx_quillon_format_sizes* sizes = nullptr;
  if (cache()->get_format_sizes_info(&sizes) != 0) return false;
  size_t offset = VLX_FORMAT_SIZES_DEFAULT;
  switch (cache()->operations.format.size_mode) {
    case FORMAT_SIZE_OVERFORMAT: offset = VLX_FORMAT_SIZES_OVERFORMAT; break;
    case FORMAT_SIZE_SPARSE: offset = VLX_FORMAT_SIZES_SPARSE; break;
    default: break;
  }
  *out = sdk_field<uint64_t>(sizes, offset) * kMiB;
  return true;
}

bool vf_nbm_format::bytes_of_size(uint64_t* out) {
  const sdk_format_block& b = cache()->operations.format;
  if (!b.percent) {
    *out = b.size_value;
    return true;
  }
  uint64_t reference = 0;
  if (!reference_bytes(&reference)) return false;
  // The product of a percentage and a 64-bit size is taken whole.
  const unsigned __int128 product =
      static_cast<unsigned __int128>(b.size_value & 0xffu) * reference;
  *out = static_cast<uint64_t>(product / 100);
  return true;
}

uint64_t vf_nbm_format::size_bytes(vlx_error* error) {
  uint64_t bytes = 0;
  if (!bytes_of_size(&bytes)) bytes = 0;
  set_error(0, error);
  return bytes;
}

uint8_t vf_nbm_format::size_pct(vlx_error* error) {
  const sdk_format_block& b = cache()->operations.format;
  if (b.percent) {
    map_vlx_format_status_to_mzl_error(0, error);
    return static_cast<uint8_t>(b.size_value & 0xffu);
  }
  uint64_t reference = 0;
  if (!reference_bytes(&reference)) {
    map_vlx_format_status_to_mzl_error(kFormatTooLarge, error);
    return 0;
  }
  if (reference == 0) {
    map_vlx_format_status_to_mzl_error(kFormatInternal, error);
    return 0;
  }
  // Saturated: a size beyond 255 % is 255, not its low byte.
  const unsigned __int128 pct = static_cast<unsigned __int128>(b.size_value) * 100 / reference;
  map_vlx_format_status_to_mzl_error(0, error);
  return pct > 255 ? 255 : static_cast<uint8_t>(pct);
}

uint32_t vf_nbm_format::sector_size_bytes(vlx_error* error) {
  uint32_t bytes = 0;
  cache()->get_format_sector_size_bytes(&bytes);
  set_error(0, error);
  return bytes;
}

const vlx_quillon_static_format_info* vf_nbm_format::static_record(vlx_error* error) {
  return get_static_format_info(error, api_version() >= 2);
}
bool vf_nbm_format::has_static(vlx_error* error) { return static_record(error) != nullptr; }
uint32_t vf_nbm_format::sector_size_multiplier(vlx_error* error) {
  const vlx_quillon_static_format_info* r = static_record(error);
  return r ? sdk_field<uint32_t>(r, VLX_STATIC_FORMAT_MULTIPLIER) : 0;
}
uint8_t vf_nbm_format::power_of_two_sector_size(vlx_error* error) {
  const vlx_quillon_static_format_info* r = static_record(error);
  return r ? sdk_field<uint8_t>(r, VLX_STATIC_FORMAT_POWER_OF_TWO) : 0;
}
uint32_t vf_nbm_format::min_sector_size_bytes(vlx_error* error) {
  const vlx_quillon_static_format_info* r = static_record(error);
  return r ? sdk_field<uint32_t>(r, VLX_STATIC_FORMAT_MIN_SECTOR) : 0;
}
uint32_t vf_nbm_format::max_sector_size_bytes(vlx_error* error) {
  const vlx_quillon_static_format_info* r = static_record(error);
  return r ? sdk_field<uint32_t>(r, VLX_STATIC_FORMAT_MAX_SECTOR) : 0;
}
bool vf_nbm_format::has_max_size_bytes(vlx_error* error) {
  return get_format_sizes_info(error, true) != nullptr;
}
uint64_t vf_nbm_format::max_size_bytes(vlx_error* error) {
  const vlx_quillon_format_sizes* r = get_format_sizes_info(error, true);
  return r ? sdk_field<uint64_t>(r, VLX_FORMAT_SIZES_OVERFORMAT) * kMiB : 0;
}
uint8_t vf_nbm_format::force(vlx_error* error) {
  set_error(0, error);
  return sdk_field<uint8_t>(&cache()->operations.format.request, VLX_FORMAT_REQUEST_FORCE);
}

int32_t vf_nbm_format::validate_status() {
  quillon::cache* c = cache();
  sdk_format_block& b = c->operations.format;
  if (b.validated) return 0;
  vlx_quillon_format_sizes* sizes = nullptr;
  vlx_quillon_static_format_info* info = nullptr;
  if (c->get_format_sizes_info(&sizes) != 0 || c->get_static_format_info(&info) != 0) {
    return kFormatInternal;
  }
  const uint32_t v = api_version();
  if (v > 1) {
    uint32_t s = 0;
    c->get_format_sector_size_bytes(&s);
    const uint32_t multiplier = sdk_field<uint32_t>(info, VLX_STATIC_FORMAT_MULTIPLIER);
    if (s < sdk_field<uint32_t>(info, VLX_STATIC_FORMAT_MIN_SECTOR)) return kFormatSectorBelow;
    if (s > sdk_field<uint32_t>(info, VLX_STATIC_FORMAT_MAX_SECTOR)) return kFormatSectorAbove;
    if (sdk_field<uint8_t>(info, VLX_STATIC_FORMAT_POWER_OF_TWO) && (s & (s - 1)) != 0) {
      return kFormatSectorNotPowerOfTwo;
    }
    if (multiplier == 0) return kFormatInternal;  // no multiple of 0: refuse, never divide
    if (s % multiplier != 0) return kFormatSectorNotMultiple;
  }
  // A percentage is checked as the bytes it stands for.
  uint64_t reference = 0;
  uint64_t bytes = 0;
  if (!reference_bytes(&reference) || !bytes_of_size(&bytes)) return kFormatInternal;
  if (reference == 0) return kFormatInternal;
  const uint64_t default_bytes = sdk_field<uint64_t>(sizes, VLX_FORMAT_SIZES_DEFAULT) * kMiB;
  if (v > 2 && bytes > default_bytes && sdk_field<uint8_t>(info, VLX_STATIC_FORMAT_NO_OVERFORMAT)) {
    return kFormatTooLarge;
  }
  if (bytes > reference) return kFormatTooLarge;
  if (v > 3 && sdk_field<uint8_t>(info, VLX_STATIC_FORMAT_MUST_FORCE) &&
      sdk_field<uint8_t>(&b.request, VLX_FORMAT_REQUEST_FORCE) == 0) {
    return kFormatNeedsForce;
  }
  vlx_quillon_state_info_t* state = nullptr;
  if (c->get_device_state_info(&state) == 0 &&
      sdk_field<uint32_t>(state, VLX_DEVICE_STATE_WORD) != 0) {
    return kFormatNotDetached;
  }
  b.validated = 1;
  return 0;
}

vlx_error_code_t vf_nbm_format::validate(vlx_error* error) {
  return map_vlx_format_status_to_mzl_error(validate_status(), error);
}

vlx_error_code_t vf_nbm_format::op_start(vlx_error* error) {
  sdk_format_block& b = cache()->operations.format;
  if (b.worker.joinable()) return set_error(kBusy, error);
  // An unvalidated format is validated first: nothing unchecked is sent.
  const int32_t status = validate_status();
  if (status != 0) return map_vlx_format_status_to_mzl_error(status, error);
  uint64_t bytes = 0;
  bytes_of_size(&bytes);
  uint32_t sector = 0;
  cache()->get_format_sector_size_bytes(&sector);
  set_sdk_field(&b.request, VLX_FORMAT_REQUEST_SIZE_MIB, bytes >> 20);
  set_sdk_field(&b.request, VLX_FORMAT_REQUEST_WORD20, kFixedWord);
  set_sdk_field(&b.request, VLX_FORMAT_REQUEST_SECTOR_SIZE, sector);
  return start_worker(
      this, b, b.request, 9,
      [](libvlx_interface* sdk, vlx_quillon_handle* h, vlx_quillon_format_request* r,
         vlx_progress* p) { return sdk->vlx_format_quillon2(h, r, p); },
      &map_vlx_format_status_to_mzl_error, error);
}
uint8_t vf_nbm_format::op_is_running() { return cache()->operations.format.running.load(); }
uint8_t vf_nbm_format::op_get_progress_percent() { return percent_of(cache()->operations.format); }
vlx_error_code_t vf_nbm_format::op_wait_for_result(vlx_error* error) {
  return wait_worker(cache()->operations.format, 21, &map_vlx_format_status_to_mzl_error, error);
}

// ------------------------------------------------------------ update

vf_nbm_update* vf_nbm_update::create(vf_nbm* module, const char* path, vlx_error* error) {
  if (path == nullptr || strlen(path) > kArchivePathMax) {
    set_error(kInvalidArchive, error);
    return nullptr;
  }
  vf_nbm_update* op = make_object<vf_nbm_update>(error, module->get_initializer());
  if (op == nullptr) return nullptr;
  quillon::cache* c = op->cache();
  c->set_update_archive_path(path);
  sdk_update_block& b = c->operations.update;
  memset(&b.request, 0, sizeof b.request);
  b.request.version = VLX_SDK_RECORD_VERSION;
  b.request.archive_path = c->update_archive_path();
  vlx_firmware_version_info* v = nullptr;
  if (c->get_fw_version_info(&v) == 0) {
    b.before[0] = sdk_field<uint32_t>(v, VLX_FW_VERSION_REVISION);
    b.before[1] = sdk_field<uint32_t>(v, VLX_FW_VERSION_MAJOR);
    b.before[2] = sdk_field<uint32_t>(v, VLX_FW_VERSION_MINOR);
    b.before[3] = sdk_field<uint32_t>(v, VLX_FW_VERSION_MICRO);
  }
  return op;
}

vlx_error_code_t vf_nbm_update::set_bypass_check(uint64_t value, vlx_error* error) {
  cache()->operations.update.request.bypass_check = static_cast<uint8_t>(value & 0xffu);
  return set_error(0, error);
}
vlx_error_code_t vf_nbm_update::set_pretend(uint8_t value, vlx_error* error) {
  cache()->operations.update.request.pretend = value;
  return set_error(0, error);
}
vlx_error_code_t vf_nbm_update::set_program(uint8_t value, vlx_error* error) {
  return set_error(value ? 0 : kNotImplemented, error);
}

uint32_t vf_nbm_update::fw_before(int index, vlx_error* error) {
  set_error(0, error);
  return cache()->operations.update.before[index];
}
uint32_t vf_nbm_update::fw_after(int index, vlx_error* error) {
  vlx_firmware_version* v = nullptr;
  const int32_t status = cache()->get_after_fw_version_info(&v);
  map_vlx_nzr_ver_status_to_mzl_error(status, error);
  if (v == nullptr) return 0;
  const uint32_t words[] = {v->revision, v->major, v->minor, v->micro};
  return words[index];
}
bool vf_nbm_update::has_fw_after(vlx_error* error) {
  return map_vlx_nzr_ver_status_to_mzl_error(cache()->get_after_fw_version_info(nullptr),
                                             error) == 0;
}
uint64_t vf_nbm_update::smp_result(vlx_error* error) {
  const int32_t s = cache()->operations.update.status.load();
  set_error(0, error);
  return s == 0 || s == 10 || s == 13 || s == 15 ? NBM_UPDATE_PROGRAMMED
                                                 : NBM_UPDATE_PROGRAMMING_FAILED;
}
uint64_t vf_nbm_update::fpga_result(vlx_error* error) {
  const int32_t s = cache()->operations.update.status.load();
  set_error(0, error);
  return s == 0 || s == 13 || s == 15 || s == 18 ? NBM_UPDATE_PROGRAMMED
                                                 : NBM_UPDATE_PROGRAMMING_FAILED;
}

vlx_error_code_t vf_nbm_update::op_start(vlx_error* error) {
  sdk_update_block& b = cache()->operations.update;
  if (b.worker.joinable()) return set_error(kBusy, error);
  // The run's request names a copy of the archive path of its own.
  struct run_request {
    vlx_quillon_update_request request;
    char path[kArchivePathMax + 1];
  } run{};
  run.request = b.request;
  snprintf(run.path, sizeof run.path, "%s", cache()->update_archive_path());
  return start_worker(
      this, b, run, 10,
      [](libvlx_interface* sdk, vlx_quillon_handle* h, run_request* r, vlx_progress* p) {
        r->request.archive_path = r->path;
        return sdk->vlx_update_quillon_firmware2(h, &r->request, p);
      },
      &map_vlx_update_status_to_mzl_error, error);
}
uint8_t vf_nbm_update::op_is_running() { return cache()->operations.update.running.load(); }
uint8_t vf_nbm_update::op_get_progress_percent() { return percent_of(cache()->operations.update); }
vlx_error_code_t vf_nbm_update::op_wait_for_result(vlx_error* error) {
  return wait_worker(cache()->operations.update, 19, &map_vlx_update_status_to_mzl_error, error);
}

// ------------------------------------------------------------ media event log

vf_nbm_mel::~vf_nbm_mel() { release(); }

void vf_nbm_mel::release() {
  if (text_ == nullptr) return;
  if (sdk_owned_) {
    vlx_quillon_mel_request request{};
    request.version = VLX_SDK_RECORD_VERSION;
    request.text = text_;
    request.pretty_print = cache()->operations.mel_pretty_print;
    cache()->sdk()->vlx_quillon_free_mel(&request);
  } else {
    delete[] text_;
  }
  text_ = nullptr;
  sdk_owned_ = 0;
}

vlx_error_code_t vf_nbm_mel::read_from_nbm(vf_nbm* module, vlx_error* error) {
  release();
  vlx_quillon_mel_request request{};
  request.version = VLX_SDK_RECORD_VERSION;
  request.pretty_print = cache()->operations.mel_pretty_print;
  const int32_t status =
      module->cache()->sdk()->vlx_quillon_get_mel(module->cache()->handle_record(), &request);
  if (status == 0 && request.text != nullptr) {
    text_ = request.text;
    sdk_owned_ = 1;
  }
  return map_vlx_status_to_mzl_error(status, error);
}

vlx_error_code_t vf_nbm_mel::read_from_xml(const char* xml, vlx_error* error) {
  release();
  if (xml != nullptr) {
    const size_t n = strlen(xml) + 1;
    text_ = new (std::nothrow) char[n];
    if (text_ == nullptr) return set_error(kOutOfMemory, error);
    memcpy(text_, xml, n);
  }
  return set_error(0, error);
}

}  // namespace vlx
