#include "vlx_mgmt_mzl/firmware/firmware_version.h"

#include "vlx_mgmt_mzl/generated/mzl_api.h"

namespace vlx {

namespace {
bool failed(const vlx_error& err) { return err.code != 0 || err.domain != 0; }
}  // namespace

firmware_version firmware_version::from_nbm_firmware(const boost::shared_ptr<mzl_api>& mzl,
                                                     void* nbm, const std::string& path,
                                                     vlx_error& err) {
  if (!mzl) {
    set_error(18, &err);
    return firmware_version(0, 0, 0, 0);
  }
  void* update = nullptr;
  mzl->nbm_update_create_from_nzr(nbm, path.c_str(), &update, &err);
  // Nothing was created, so nothing is freed.
  if (failed(err)) return firmware_version(0, 0, 0, 0);

  // Each entry point clears the record before it fills it, so an error is
  // kept by stopping at it; an update with an unreadable part offers nothing.
  uint32_t parts[4] = {0, 0, 0, 0};
  mzl_api& api = *mzl;
  bool complete = true;
  auto has = [&](uint8_t answer) {
    complete = complete && (answer & 0xff) != 0 && !failed(err);
  };
  has(api.nbm_update_has_fw_after_major_ver(update, &err));
  if (complete) has(api.nbm_update_has_fw_after_minor_ver(update, &err));
  if (complete) has(api.nbm_update_has_fw_after_micro_ver(update, &err));
  if (complete) has(api.nbm_update_has_fw_after_revision(update, &err));
  auto get = [&](int i, uint32_t value) {
    parts[i] = value;
    complete = complete && !failed(err);
  };
  if (complete) get(0, api.nbm_update_fw_after_major_ver(update, &err));
  if (complete) get(1, api.nbm_update_fw_after_minor_ver(update, &err));
  if (complete) get(2, api.nbm_update_fw_after_micro_ver(update, &err));
  if (complete) get(3, api.nbm_update_fw_after_revision(update, &err));
  if (!complete) parts[0] = parts[1] = parts[2] = parts[3] = 0;
  // A failure to free the update is of no interest to the caller.
  mzl->destroy(&update, nullptr);
  return firmware_version(parts[0], parts[1], parts[2], parts[3]);
}

std::string firmware_version::format() const {
  const uint32_t major = get_major(), minor = get_minor(), micro = get_micro();
  const std::string revision = std::to_string(get_build());
  if (major == 0 && minor == 0 && micro == 0) return revision;
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro) + "/" +
         revision;
}

}  // namespace vlx
