/*
 * Refreshes the host's data through a library handle that is replaced each time, and remembers the
 * host's cluster between refreshes. A refresh first marks the cluster as not fetched; whichever
 * cluster getter is called next asks the source, and later calls reuse that answer.
 */
#include "vlx_mgmt_mzl/host/mzl_host_hnd.h"

#include "vlx_logger/vlx_logger.h"

namespace vlx {
namespace {

const vlx_logger& host_logger() {
  static const vlx_logger logger = get_logger("mzl_host_hnd");
  return logger;
}

}  // namespace

mzl_host_hnd::mzl_host_hnd(boost::shared_ptr<mzl_api> api, const_string_ptr_t uuid,
                           void* sdk_handle, boost::shared_ptr<cluster_uuid_source> cluster_mgr,
                           ini_parser_ptr update_interval_parser)
    : mzl_host_hnd_gen(std::move(api), std::move(uuid), sdk_handle,
                       std::move(update_interval_parser)),
      cluster_mgr_(std::move(cluster_mgr)) {}

mzl_host_hnd::~mzl_host_hnd() = default;

void mzl_host_hnd::update_dynamic_data(host_priv* new_record, host_priv* old_record, bool force,
                                       bool had_record) {
  // Comes before the creation that may fail, so the cluster is asked for again even when the
  // groups are not read.
  parent_cluster_fetched_ = false;
  if (backing_handle_ != nullptr) {
    api_->destroy(&backing_handle_, nullptr);
    // Let go whatever the result: the library no longer holds it for us.
    backing_handle_ = nullptr;
  }
  vlx_error_t err{};
  vlx_error_code_t rc = api_->host_create(&backing_handle_, &err);
  if (rc != 0) {
    backing_handle_ = nullptr;
    VLX_LOG_ERROR(host_logger(), "Error creating host_handle: "
                                     << rc << " (" << err.message
                                     << "). Cannot update host data.");
    // The groups are skipped with no handle held; the next refresh tries the creation again.
    return;
  }
  mzl_host_hnd_gen::update_dynamic_data(new_record, old_record, force, had_record);
}

void mzl_host_hnd::fetch_parent_cluster() {
  if (parent_cluster_fetched_) return;
  // Set whatever the answer, so a host without a cluster is not asked about again until the next
  // refresh.
  parent_cluster_fetched_ = true;
  parent_cluster_.reset();
  if (cluster_mgr_) parent_cluster_ = cluster_mgr_->get_cluster_uuid();
}

boost::shared_ptr<const std::string> mzl_host_hnd::get_parent_cluster() {
  fetch_parent_cluster();
  return parent_cluster_;
}

bool mzl_host_hnd::has_parent_cluster() {
  fetch_parent_cluster();
  // An empty text counts as no cluster here, although get_parent_cluster still hands out the
  // pointer to it.
  return parent_cluster_ && !parent_cluster_->empty();
}

}  // namespace vlx
