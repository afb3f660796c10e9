// The driver module as the host's loader sees it: name, glue, entry, exit
// and parameter table.
#pragma once

#include "platform/kvlx_module.h"

extern const struct kvlx_module_record vlx_module;
// The record in the loader's own form (for the host and the tests).
const struct vmk_ModuleInfo *vlx_module_info(void);

extern "C" int vmk_early_init_module(void);
extern "C" int init_module(void);
extern "C" void cleanup_module(void);
extern "C" int vmk_late_cleanup_module(void);
