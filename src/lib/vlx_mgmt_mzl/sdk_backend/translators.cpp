/*
 * Turns an SDK status into a device-library error code by looking it up in a table kept for each
 * kind of operation. Each public function only picks its table and its fallback code; translate
 * does the search, and set_error fills the caller's record and supplies the return value. The same
 * number means different things from one table to the next: status 5 becomes 6 as a general
 * status, 9 for a format and 3 for an attach. A status must therefore go to the translator of the
 * call that produced it.
 */
#include "vlx_mgmt_mzl/sdk_backend/translators.h"

#include <stddef.h>

namespace vlx {

namespace {

struct status_row {
  int32_t status;
  uint32_t code;
};

// N is deduced from the array, so a row can be added without updating a count. The search stops at
// the first match and needs no sorted rows. Success goes through set_error as well, so a 0
// overwrites whatever an earlier call left in the record.
template <size_t N>
vlx_error_code_t translate(const status_row (&rows)[N], uint32_t otherwise, int32_t status,
                           vlx_error* error) {
  uint32_t code = otherwise;
  for (const status_row& r : rows) {
    if (r.status == status) {
      code = r.code;
      break;
    }
  }
  return set_error(code, error);
}

// Fallbacks for a status without a row: 7 for the general, volume management and preallocation
// tables, 11 for the others.
constexpr uint32_t kGeneric = 7;
constexpr uint32_t kInternal = 11;

constexpr status_row kGeneral[] = {{0, 0}, {1, 2}, {2, 11}, {3, 3}, {4, 18}, {5, 6}, {6, 15}};
// Statuses 3 and 7 have no row and so become 7.
constexpr status_row kVolMgmt[] = {{0, 0}, {1, 6},  {2, 34}, {4, 2},
                                   {5, 2}, {6, 8}, {8, 18}, {9, 72}};
// Several statuses share a code, so the status cannot be recovered from it: 3, 4 and 7 all give
// 22. Unlisted ones such as 1 or 9 give 11.
constexpr status_row kFormat[] = {{0, 0},   {2, 39},  {3, 22},  {4, 22},  {5, 9},
                                  {6, 10},  {7, 22},  {8, 2},   {10, 31}, {11, 6},
                                  {15, 18}, {16, 45}, {17, 45}, {18, 44}, {19, 43},
                                  {20, 20}, {21, 1},  {22, 3},  {23, 37}};
constexpr status_row kPrealloc[] = {{0, 0}, {1, 2}, {2, 11}, {3, 3}, {4, 18}, {5, 13}};
constexpr status_row kDetach[] = {{0, 0}, {2, 2}, {4, 32}, {5, 3}, {6, 26}, {7, 18}};
constexpr status_row kExtender[] = {{0, 0},  {1, 2},  {3, 3}, {6, 25},
                                    {7, 25}, {8, 25}, {9, 18}};
// Because 13 and 15 also map to 0, success has to be judged by the translated code and not by
// comparing the status with 0.
constexpr status_row kUpdate[] = {{0, 0},   {13, 0},  {15, 0},  {1, 2},   {2, 50},  {3, 52},
                                  {4, 51},  {5, 57},  {6, 58},  {7, 53},  {8, 53},  {9, 8},
                                  {10, 57}, {11, 3},  {12, 30}, {14, 18}, {16, 56}, {17, 56},
                                  {18, 59}, {20, 54}, {21, 55}, {22, 55}};
constexpr status_row kAttach[] = {{0, 0}, {1, 2}, {2, 47}, {3, 31}, {5, 3}, {6, 26}, {7, 18}};
constexpr status_row kNzrVer[] = {{0, 0}, {1, 2}, {2, 50}, {3, 52}, {4, 51}, {6, 18}};

}  // namespace

vlx_error_code_t map_vlx_status_to_mzl_error(vlx_status_result_t s, vlx_error* e) {
  return translate(kGeneral, kGeneric, s, e);
}
vlx_error_code_t map_vlx_volmgmt_status_to_mzl_error(vlx_vol_mgmt_result_t s, vlx_error* e) {
  return translate(kVolMgmt, kGeneric, s, e);
}
vlx_error_code_t map_vlx_format_status_to_mzl_error(vlx_quillon_format_status_t s,
                                                    vlx_error* e) {
  return translate(kFormat, kInternal, s, e);
}
vlx_error_code_t map_vlx_prealloc_status_to_mzl_error(vlx_quillon_prealloc_status_t s,
                                                      vlx_error* e) {
  return translate(kPrealloc, kGeneric, s, e);
}
vlx_error_code_t map_vlx_detach_status_to_mzl_error(vlx_quillon_detach_status_t s,
                                                    vlx_error* e) {
  return translate(kDetach, kInternal, s, e);
}
vlx_error_code_t map_vlx_extender_status_to_mzl_error(vlx_quillon_extender_status_t s,
                                                      vlx_error* e) {
  return translate(kExtender, kInternal, s, e);
}
vlx_error_code_t map_vlx_update_status_to_mzl_error(vlx_quillon_update_status_t s,
                                                    vlx_error* e) {
  return translate(kUpdate, kInternal, s, e);
}
vlx_error_code_t map_vlx_attach_status_to_mzl_error(vlx_quillon_attach_status_t s,
                                                    vlx_error* e) {
  return translate(kAttach, kInternal, s, e);
}
vlx_error_code_t map_vlx_nzr_ver_status_to_mzl_error(vlx_quillon_nzr_ver_status_t s,
                                                     vlx_error* e) {
  return translate(kNzrVer, kInternal, s, e);
}

}  // namespace vlx
