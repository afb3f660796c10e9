#include "vlx_mgmt/common/hnd_base.h"

namespace vlx {

hnd_base::~hnd_base() {
  if (preventing_exit_) {
    preventing_exit_ = false;
    prevent_exit_signal_(false, uuid_ ? *uuid_ : std::string());
  }
  // The two signals go after this body; every connection to them ends then.
}

vlx_error_code_t hnd_base::modify_object(mobj_bucket_ptr changes, vlx_error_t& err) {
  (void)changes;
  return set_error(vlx_make_error_code(18, 0), &err);
}

boost::signals2::connection hnd_base::register_changes(const mobj_changes_fn_t& fn) {
  return changes_signal_.connect(fn);
}

boost::signals2::connection hnd_base::register_prevent_exit(const prevent_exit_fn_t& fn) {
  return prevent_exit_signal_.connect(fn);
}

void hnd_base::unregister(boost::signals2::connection connection) { connection.disconnect(); }

}  // namespace vlx
