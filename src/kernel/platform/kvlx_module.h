// The module's identity as the platform gave it at registration.
#pragma once

#include <stdint.h>

// Set by the entry glue; -1 until the module is registered.
extern int32_t kvlx_module_id;
