// A flash module's device data carried across a change of the card's
// virtual-controller layout: its usage history, the erase counts of its
// LEBs and its media event log (without the actions, which the playback
// derives again) are packed into one compressed image that fills a reserved
// 128 KiB area of the card's NOR flash. The firmware update saves the image
// before the change; the format of each resulting module restores it,
// renumbering the chips for the new layout. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mzl/handles/mzl_error.h"

struct csr_t;

namespace mzl {

class nbm_handle;

constexpr size_t kVcAreaBytes = 131072;
constexpr uint32_t kVcAreaNorAddress = 0x1DE0000;
// The most an image may inflate to; a larger one is not an image of ours.
constexpr size_t kVcPlainLimit = 16u << 20;

// Fill `image` (kVcAreaBytes) from the one detached module before a split,
// or from both detached modules before a merge (the merged document is built
// on `nbm`'s). `image` is only written on success.
MZL_INTERNAL vlx_error_code_t mzl_mel_save_before_split(nbm_handle *nbm, vlx_error_t *err, uint8_t *image);
MZL_INTERNAL vlx_error_code_t mzl_mel_save_before_merge(nbm_handle *nbm, nbm_handle *partner, vlx_error_t *err,
                                                        uint8_t *image);
// Restores `image` into the freshly formatted `nbm`; `split` when the card
// now runs several virtual controllers, `number` this module's controller.
// Every size inside the image is checked against what it inflated to: a
// damaged image gives 95 and writes nothing.
MZL_INTERNAL vlx_error_code_t mzl_mel_restore_after_format(nbm_handle *nbm, vlx_error_t *err, const uint8_t *image,
                                                           bool split, uint16_t number);

// `size` bytes at `offset` within the area: 22 for a range past its end
// (nothing accessed); the read gives 0, or -1 when a register read was
// refused; the write gives the programming result.
MZL_INTERNAL int mzl_vc_area_read(csr_t *csr, void *buffer, size_t size, size_t offset);
MZL_INTERNAL int mzl_vc_area_write(csr_t *csr, const void *buffer, size_t size, size_t offset);
// Asks the driver to reconfigure the card's controllers; 1 when the module
// has no open control device, else the request's result.
MZL_INTERNAL int mzl_vc_request_change(nbm_handle *nbm, bool several, uint16_t value);

// The module's document (pretty printed) as a new string the caller frees
// with free(), or null with the error.
MZL_INTERNAL char *mzl_mel_read_text(nbm_handle *nbm, vlx_error_t *err);
// Plays `text` into the module with the check on and the map written.
MZL_INTERNAL vlx_error_code_t mzl_mel_write_text(nbm_handle *nbm, vlx_error_t *err, const char *text);

}  // namespace mzl
