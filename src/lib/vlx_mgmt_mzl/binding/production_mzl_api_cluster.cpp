// The hand-written part of the in-process device API: its construction and
// the host's cluster role, which the OS-storage API answers.
#include "vlx_mgmt_mzl/binding/production_mzl_api.h"

#include <boost/make_shared.hpp>

#include "vlx_mgmt_mzl/os_storage/production_mzl_os_api.h"

namespace vlx {

namespace {
constexpr int kRoleUnknown = -1;
constexpr vlx_error_code_t kInternalFailure = 11;
}  // namespace

production_mzl_api::production_mzl_api(boost::shared_ptr<mzl_os_api> os_api)
    : os_api_(os_api ? std::move(os_api) : boost::make_shared<production_mzl_os_api>()) {}

production_mzl_api::~production_mzl_api() = default;

// The handle means nothing here: the role is the host's. The OS-storage API
// fills the error record itself.
uint8_t production_mzl_api::has_is_cluster_master(void* /*handle*/, vlx_error_t* err) {
  switch (os_api_->is_host_cluster_master(err)) {
    case 0:
      cluster_master_.store(kRoleUnknown);
      return 0;
    case 1:
      cluster_master_.store(1);
      return 1;
    case 2:
      cluster_master_.store(0);
      return 1;
    default:
      // An answer of no known meaning: no role, and the older one is not
      // reported either.
      cluster_master_.store(kRoleUnknown);
      return 0;
  }
}

uint8_t production_mzl_api::is_cluster_master(void* /*handle*/, vlx_error_t* err) {
  const int role = cluster_master_.load();
  if (role == kRoleUnknown) {
    set_error(vlx_make_error_code(kInternalFailure, 0), err);
    return 0;
  }
  return static_cast<uint8_t>(role);
}

}  // namespace vlx
