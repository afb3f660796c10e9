#include "vlx_mgmt_mzl/raid/raid_mgr.h"

namespace vlx {

raid_mgr::raid_mgr(ini_parser_ptr update_interval_parser)
    : compound_mgr(std::move(update_interval_parser)) {}

raid_mgr::~raid_mgr() = default;

managed_object_type::enumeration raid_mgr::get_mobj_type() { return managed_object_type::RAID; }

}  // namespace vlx
