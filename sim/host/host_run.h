// Starting and stopping the simulated host with its cards and the driver
// module, for every program that runs the whole stack in its own process
// (vlx-host, and servers that export the disks).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "vmk/sim.h"

struct vlx_host_run_config {
  int clock_mode = VMK_SIM_CLOCK_REAL;
  double clock_speed = 1.0;
  FILE *log_sink = stderr;  // every kernel log line
  int cards = 1;
  const char *media_dir = nullptr;  // null: temporary media files
  // Module parameters, name=value; the strings stay the caller's until
  // vlx_host_run_stop (a reload loads the module with them again).
  std::vector<const char *> params;
  // Every card counts the CPU time of its entry points.
  bool count_card_cpu = false;
  // Cards' manufacturing information states the power-cut flush (the
  // card writes its buffered page when the supply fails).
  bool powercut_flush = false;
  // Cards' media files are pre-faulted at open (a long-running server).
  bool prefault_media = false;
};

// Checks module parameters (name=value) against the module's table without
// a host: 0, or -1 with the load's message for the first bad one.
int vlx_host_run_check_params(const std::vector<const char *> &params, std::string *why);
// Starts the host, plugs the cards and loads the module. 0, or 1 after a
// message on stderr; on 1 whatever came up is still to be stopped by
// vlx_host_run_stop (the host may be up without the module).
int vlx_host_run_start(const vlx_host_run_config &cfg);
// True while the module of the last start is loaded.
bool vlx_host_run_loaded();
// Unloads the module and loads it again with the same parameters (cards
// and host stay). 0, or 1 after a message.
int vlx_host_run_reload();
// Unloads the module (when loaded), unplugs the cards and stops the host.
// 0, or 1 after a message when the unload failed.
int vlx_host_run_stop();
// The driver faults the card models and the host flagged since the last
// start (also after the stop), one text per fault kind:
// "driver fault flagged by the simulated host: <name> <n> time(s)".
std::vector<std::string> vlx_host_run_faults();
