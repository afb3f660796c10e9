// The management product's record factory: the private record class of
// each type the framework and the management product make.
#include "vlx_mgmt/bug_report/generated/bug_report.h"
#include "vlx_mgmt/command/generated/command.h"
#include "vlx_mgmt/common/managed_object/mobj_registries.h"
#include "vlx_mgmt/host/generated/host.h"

namespace vlx {

mobj_bucket_ptr new_mgmt_bucket(managed_object_type::enumeration type) {
  switch (type) {
    case managed_object_type::COMMAND:
      return mobj_bucket_ptr(new command_priv);
    case managed_object_type::BUG_REPORT:
      return mobj_bucket_ptr(new bug_report_priv);
    case managed_object_type::HOST:
      return mobj_bucket_ptr(new host_priv);
    default:
      return {};
  }
}

}  // namespace vlx
