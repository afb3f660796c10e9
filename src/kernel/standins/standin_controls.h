// TEMPORARY: shared helpers of the layer stand-ins.
#pragma once

#include "standins/vlx_standins.h"

int vlx_standin_take_result(enum vlx_standin_layer l);
void vlx_standin_count_cleanup(enum vlx_standin_layer l);
#include <stdint.h>
uint32_t vlx_standin_next_devnum(void);
void vlx_standin_trace_clear(void);
