// vlx-update: programs the firmware of flash modules from a firmware
// archive, lists what an archive holds, or clears device locks; from the
// command line to the exit code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tool_common.h"

namespace vlx_update {

// The part kinds as the library numbers them.
enum part_kind : int {
  part_controller = 0,
  part_smp = 1,
  part_smpbase = 2,
  part_smpctrl = 3,
  part_smpadapt = 4,
  part_uefi = 5,
};

// A part's result on the update handle: 1 updated, 2 its programming failed.
constexpr uint64_t part_updated = 1;
constexpr uint64_t part_failed = 2;

struct update_settings {
  bool all_parts = true;
  bool program_fpga = false, program_smp = false, program_smpbase = false;
  bool program_ctrlpdi = false, program_adaptpdi = false;
  bool program_optrom = false;
  bool wipe_optrom = false;
  int last_part = part_controller;
  uint64_t bypass = 0;
  bool force = false;
  bool pretend = false, list = false, clear_lock = false, quiet = false, yes = false, attached = false;
  bool has_nor_address = false, has_optrom_nor_address = false;
  uint32_t nor_address = 0, optrom_nor_address = 0;
  const char *part_number = nullptr;  // -P
  const char *archive = nullptr;
  std::vector<const char *> devices;  // the -d values in order
};

// Reads the options, the archive word and the option checks: -1 when the
// run goes on, else the exit code (usage, help, version and the checks
// print their texts).
int parse_update_options(int argc, char **argv, update_settings &s);

void print_usage(FILE *out, const char *program);

// A text from an archive or the library as it may be shown on a terminal:
// every control character becomes "?".
std::string shown(const char *text);

// The name of a part kind as the library gives it; empty when it refuses.
std::string update_part_name(int kind);

// Appends part `kind` of `update` to `text`: for part_failed ", " (unless
// the text is empty) and the name; for part_updated a newline (unless the
// text is empty) and what was updated or installed, from which version to
// which as far as they are known.
void update_part_line(std::string &text, int kind, mzl_handle_t update, uint64_t wanted);

// Every part whose result is `wanted`, in programming order.
std::string update_part_list(mzl_handle_t update, uint64_t wanted);

// What the results of a run decided beyond the exit code.
struct result_flags {
  bool reboot_needed = false;
  bool retry_failed = false;
};

// Prints the outcome of device i (its record, update and module handles in
// the table) and sets `code` from a failing record; `name` is what the
// lines call the device.
void report_update_result(const vlx_util::tool_device_table &t, size_t i, const char *name,
                          const update_settings &s, result_flags &flags, int &code);

// The closing advice once every handle is released.
void print_closing_advice(const result_flags &flags);

// The archive listing (-l): its exit code.
int list_archive(const char *path);

// Clears the device lock of every -d device: its exit code.
int clear_locks(const update_settings &s);

int update_run(int argc, char **argv);

}  // namespace vlx_update
