// The log over the whole engine and a card model, from the FTL bench: the
// log's hook table installed by vlx_log_init, so the real packetizer asks
// the log for each new erase block and writes the header it builds.
#pragma once

#include "ftl_bench.h"
#include "ftl_rig_test.h"

using LogEngineTest = FtlRigTest<ftlbench::LogBench>;
