// The C functions of a flash module's virtual storage units and of the
// factory that creates them. The units' attributes are read through the
// generated getters (mzl_vsu_type, mzl_vsu_state, mzl_numeric_id, ...), the
// factory's parameters set through mzl_vsu_factory_set_*; all handles are
// freed with mzl_destroy.
#pragma once

#include "mzl/handles/mzl_sdk.h"

#ifdef __cplusplus
extern "C" {
#endif

// The next unit of `nbm` after `*cursor` (null to begin): 1 with the unit
// in `*cursor`, 0 at the end. A module whose driver lists no units yields
// one unit standing for the whole module. With `free_previous` the previous
// handle is destroyed.
MZL_EXPORT uint8_t mzl_vsu_iterate(void *nbm, void **cursor, uint8_t free_previous, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_vsu_create_by_numeric_id(void *nbm, uint64_t numeric_id, void **vsu, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_vsu_create_by_copy(void *vsu, void **copy, vlx_error_t *err);
// Orders by persistent uid; a unit without one sorts first.
MZL_EXPORT int mzl_compare_vsu(void *a, void *b);
MZL_EXPORT vlx_error_code_t mzl_vsu_erase(void *vsu, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_vsu_delete(void *vsu, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_vsu_set_gather_os_storage_fields(uint8_t enabled, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_vsu_factory_create(void *nbm, void **factory, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_vsu_factory_execute(void *factory, void **vsu, vlx_error_t *err);
// The flash module a unit belongs to, as a new module handle.
MZL_EXPORT vlx_error_code_t mzl_nbm_create_by_vsu(void *vsu, void **nbm, vlx_error_t *err);

#ifdef __cplusplus
}  // extern "C"
#endif
