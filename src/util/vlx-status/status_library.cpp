#include "status_library.h"

namespace vlx_status {

const status_library default_status_library = {
    mzl_nbm_iterate, mzl_nbm_create_by_name, mzl_open,   mzl_close,
    mzl_adapter_create, mzl_vsu_iterate, mzl_host_create, mzl_create_cluster_handle,
    mzl_destroy,
};

}  // namespace vlx_status
