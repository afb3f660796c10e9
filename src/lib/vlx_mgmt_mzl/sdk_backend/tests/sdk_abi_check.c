/* The SDK's record layouts, compiled as C11: their static assertions hold
 * in C as in C++. */
#include "vlx_mgmt_mzl/sdk_backend/vlx_sdk_abi.h"

_Static_assert(offsetof(vlx_format_plain_request, progress) == 56, "format plain progress");
