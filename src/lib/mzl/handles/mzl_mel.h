// The C functions of the media-event-log handle: read a module's log or a
// document text into a handle, write the document text out or play it back
// into a module. The switches are set through the generated setters
// (mzl_nbm_mel_set_pretty_print and the like); the handle is freed with
// mzl_destroy.
#pragma once

#include "mzl/handles/mzl_sdk.h"

#ifdef __cplusplus
extern "C" {
#endif

MZL_EXPORT vlx_error_code_t mzl_nbm_mel_create(void **mel, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_nbm_mel_read_from_nbm(void *mel, void *nbm, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_nbm_mel_read_from_xml(void *mel, const char *xml, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_nbm_mel_write_to_nbm(void *mel, void *nbm, vlx_error_t *err);
// `*xml` points into the handle until its next read or its destruction.
MZL_EXPORT vlx_error_code_t mzl_nbm_mel_write_to_xml(void *mel, const char **xml, vlx_error_t *err);

#ifdef __cplusplus
}  // extern "C"
#endif
