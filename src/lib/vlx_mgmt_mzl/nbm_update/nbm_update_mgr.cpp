#include "vlx_mgmt_mzl/nbm_update/nbm_update_mgr.h"

#include <filesystem>
#include <system_error>

#include <boost/make_shared.hpp>

#include "vlx_mgmt_mzl/firmware/firmware_file_store.h"
#include "vlx_mgmt_mzl/nbm/nbm_operation_from_record.h"
#include "vlx_mgmt_mzl/nbm_update/nbm_update_hnd.h"

namespace vlx {
namespace {

namespace fs = std::filesystem;

bool is_bare_name(const std::string& text) {
  return !text.empty() && text.find('/') == std::string::npos && text != "." && text != "..";
}

// Whether the path, all links resolved, is a regular file inside the
// store's directory.
bool inside_store(const std::string& path) {
  std::error_code ec;
  const fs::path file = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(file, ec) || ec) return false;
  const fs::path dir = fs::canonical(firmware_file_store::get_current_firmware_directory(), ec);
  if (ec) return false;
  auto d = dir.begin();
  auto f = file.begin();
  for (; d != dir.end(); ++d, ++f) {
    if (f == file.end() || *d != *f) return false;
  }
  return f != file.end();
}

}  // namespace

vlx_logger nbm_update_mgr::own_logger() {
  static const vlx_logger l = get_logger("nbm_update_mgr");
  return l;
}

nbm_update_mgr::nbm_update_mgr(boost::shared_ptr<mzl_api> api, const vortel_data_mgr& data_mgr)
    : nbm_update_mgr_gen(std::move(api), data_mgr) {}

nbm_update_mgr::~nbm_update_mgr() = default;

managed_object_type::enumeration nbm_update_mgr::get_mobj_type() {
  return managed_object_type::NBM_UPDATE;
}

sdk_product_type::enumeration nbm_update_mgr::get_sdk_type() { return sdk_product_type::MZL; }

op_hnd_base_ptr nbm_update_mgr::create_operation_from_bucket(mobj_bucket_ptr bucket,
                                                             const_string_ptr_t uuid,
                                                             vlx_error_t& err) {
  static const op_from_record::words w{"nbm_update_priv", "update", "update"};
  const vlx_logger& log = own_logger();
  auto record = op_from_record::cast_record<nbm_update_priv>(bucket, w, log, err);
  if (!record) return {};
  auto module = op_from_record::resolve_module(data_mgr_, *record, w, log, err);
  if (!module) return {};

  auto not_found = [&]() -> op_hnd_base_ptr {
    VLX_LOG_ERROR(log, "Cannot find firmware file");
    set_error(11, &err);
    return {};
  };
  if (!record->has_firmware_version() || !record->get_firmware_version() ||
      !record->has_firmware_revision()) {
    return not_found();
  }
  // The module's own part number first; a module that reports none is
  // offered its adapter's firmware.
  const_string_ptr_t part_number;
  if (auto current = module->get_cached_data()) {
    if (current->has_part_number_legacy()) part_number = current->get_part_number_legacy();
  }
  if (!part_number) part_number = module->get_adapter_part_number();
  if (!part_number) return not_found();
  auto store = firmware_file_store::instance();
  std::string name;
  std::string path;
  if (!store->get_file_from_version(*record->get_firmware_version(),
                                    static_cast<int32_t>(record->get_firmware_revision()),
                                    *part_number, name) ||
      !store->get_file_path(name, path)) {
    return not_found();
  }
  return op_from_record::apply_or_retire(*this, *record, create_operation(module, path, *uuid), w,
                                         log, err);
}

boost::shared_ptr<nbm_update_hnd> nbm_update_mgr::create_operation(boost::shared_ptr<nbm_hnd> nbm,
                                                                   const std::string& firmware,
                                                                   const std::string& uuid) {
  boost::shared_ptr<nbm_update_hnd> result;
  if (!nbm) return result;
  auto store = firmware_file_store::instance();
  // A bare name is a store name: only the store's file of that name, by its
  // full path, so that a file of that name in the working directory never
  // takes its place. Any other text must be a path, all links resolved,
  // inside the store: a relative one (with a separator or "..") is not.
  std::string path;
  const bool bare = is_bare_name(firmware);
  const bool accepted =
      bare ? store->get_file_path(firmware, path)
           : !firmware.empty() && firmware.front() == '/' && inside_store(firmware);
  // A path from outside (a CIM method's argument) must not make the
  // provider open whatever file it names.
  if (!accepted) {
    VLX_LOG_ERROR(own_logger(), "Firmware file is not in the firmware store: " << firmware);
    update_handles_with_op(result, nbm->get_uuid());
    return result;
  }
  if (!bare) path = firmware;
  void* module = nbm->get_backing_handle();
  if (module != nullptr) {
    vlx_error_t err{};
    void* op = nullptr;
    api_->nbm_update_create_from_nzr(module, path.c_str(), &op, &err);
    const vlx_error_code_t code = vlx_error_code_of(err);
    if (code == 0) {
      result = boost::make_shared<nbm_update_hnd>(api_, boost::make_shared<const std::string>(uuid),
                                                  op, nbm);
    } else {
      VLX_LOG_ERROR(own_logger(),
                    "nbm_update_create_from_nzr failed with: " << code << " (" << err.message << ").");
    }
  }
  update_handles_with_op(result, nbm->get_uuid());
  return result;
}

}  // namespace vlx
