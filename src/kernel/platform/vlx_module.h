// The driver module as the platform loader sees it: name, glue, entry, exit
// and parameter table.
#pragma once

struct vmk_ModuleInfo;
extern const struct vmk_ModuleInfo vlx_module_info;

extern "C" int vmk_early_init_module(void);
extern "C" int init_module(void);
extern "C" void cleanup_module(void);
extern "C" int vmk_late_cleanup_module(void);
