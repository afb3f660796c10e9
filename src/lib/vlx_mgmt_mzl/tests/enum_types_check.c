/* The generated value types must stay plain C for the device libraries:
 * this file only has to compile as C11. */
#include "vlx_mgmt_mzl/generated/enum_types.h"

_Static_assert(NBM_STATE_SHUTDOWN == 7, "row values are the enumerators' values");
_Static_assert(NBM_HFR_VALIDATOR_ERROR == 0x200000, "mask rows keep their bits");
_Static_assert(sizeof(nbm_errors_t) == 4, "32-bit value types");

nbm_state_t vlx_enum_types_check_state(void) { return NBM_STATE_ATTACHED; }
