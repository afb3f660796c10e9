// What the maintenance tools share: their name and usage banner, the
// library's start, the opening of one module, the exit code of an error
// record, the device table, the interrupt flag with its handler, the run of
// the table's operations behind one progress line, and the release of the
// table's handles.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "mzl/handles/mzl_sdk.h"

namespace vlx_util {

// The base name of the first command-line word.
const char *tool_program_name(const char *argv0);

// The banner line and the rights notice that begin every usage text.
void tool_print_usage_banner(FILE *out, const char *program);

// With VLX_DEV_DIR unset, on the simulated transport: the first word of
// `argv` (after the program) that is a path to a Unix socket named like a
// control device (vxc<N>) makes its directory the node directory, so that a
// served device named by its full path is found. Called before the library
// starts.
void tool_take_node_dir(int argc, char *const *argv);

// On the simulated transport only, the line to standard error that follows
// the driver-not-loaded texts: where the control devices are looked up.
void tool_print_node_dir_hint();

enum class start_style {
  standard,  // format, sure-erase, attach, detach and the others
  update,    // the firmware update tool's own driver-missing text
};

// Starts the device library with `access`. 0 when it runs; otherwise the
// text of the failure is printed, mzl_fini is called and the exit code is
// returned: 3 (or 1 in the update style) without a driver, 10 for any other
// failure.
int tool_start_library(const char *program, uintptr_t access, start_style style);

// The start of a tool over the devices its arguments name: the control-device
// directory taken from the arguments (tool_take_node_dir), then the library
// started with `access` in the standard style (tool_start_library, whose
// answer this is).
int tool_start_for_devices(int argc, char *const *argv, const char *program, uintptr_t access);

// Opens the module at `path` into `nbm` (null before). On a failure the line
// "<prefix>Unable to open <path>: <message>" goes to standard error, the
// module handle is destroyed, mzl_fini is called and false is returned with
// the failure's record kept in `err`.
bool tool_open_module(const char *path, const char *prefix, mzl_handle_t &nbm, vlx_error_t &err);

// The exit code a failed device's record gives.
int tool_exit_code(const vlx_error_t *err);

// One run's devices, in command-line order, as parallel tables ended by the
// first empty path.
constexpr size_t kDeviceSlots = 256;
constexpr size_t kMaxDevices = kDeviceSlots - 1;

struct tool_device_table {
  const char *path[kDeviceSlots];
  mzl_handle_t nbm[kDeviceSlots];
  mzl_handle_t op[kDeviceSlots];
  vlx_error_t err[kDeviceSlots];
  // Failed before its operation could start, or its start's preparation
  // failed: no longer polled, and it shows no percentage.
  uint8_t failed[kDeviceSlots];
  uint16_t percent[kDeviceSlots];

  size_t count() const;
  // Fills the paths; false (nothing written) when there are more than
  // kMaxDevices of them.
  bool set_paths(char *const *paths, size_t n);
};

// The usage printer of a tool: its banner, usage line and options.
using usage_printer = void (*)(FILE *out, const char *program);

// The checks the attach and detach tools make before their options, kept in
// one place so that their exit codes stay alike: without arguments the usage
// on standard error and 2; on a platform the tools do not run on 4;
// otherwise -1 (go on).
int tool_check_start(int argc, const char *program, usage_printer usage);

// The device words after the options (from optind on) of a tool that takes
// one or more devices: their first index and count are set; none or more
// than kMaxDevices print the usage on standard error and give 2; otherwise
// -1 (go on).
int tool_take_devices(int argc, const char *program, usage_printer usage, int &first_device, int &device_count);

// A device table (too large for the stack) holding `n` paths; n is at most
// kMaxDevices, as tool_take_devices has checked.
std::unique_ptr<tool_device_table> tool_make_table(char *const *paths, size_t n);

// The start the attach and detach tools share, up to their device table:
// the checks before the options, the options (PARSE(argc, argv, settings):
// -1 to go on, else the exit code), the control-device directory taken from
// the arguments, the library started and the table of the devices the
// options left (settings.first_device, settings.device_count) made. -1 with
// PROGRAM and TABLE set, else the exit code.
template <typename Settings, typename Parse>
int tool_start_devices(int argc, char **argv, usage_printer usage, Parse parse, Settings &s, const char *&program,
                       std::unique_ptr<tool_device_table> &table) {
  program = tool_program_name(argv[0]);
  const int checked = tool_check_start(argc, program, usage);
  if (checked >= 0) return checked;
  const int parsed = parse(argc, argv, s);
  if (parsed >= 0) return parsed;
  const int started = tool_start_for_devices(argc, argv, program, 0);
  if (started) return started;
  table = tool_make_table(argv + s.first_device, size_t(s.device_count));
  return -1;
}

// Set by the interrupt handler, cleared by the progress loop when it has
// told the user to wait.
extern volatile sig_atomic_t tool_interrupted;

// From now on SIGHUP, SIGINT and SIGTERM only set tool_interrupted: a
// started device operation always runs to its end.
void tool_install_interrupt_handler();

// After a start that returned 0: whether the operation's preparation failed,
// so that its body never ran. Such a start returns only once the operation
// has ended; it is then not running and reports 0 percent, where a body that
// ran to its end reports 100 and one still running is running.
bool tool_operation_never_ran(mzl_handle_t op);

struct run_options {
  const char *label = nullptr;         // the progress line's label
  const char *waiting_text = nullptr;  // printed once per interrupt (none when null)
  // Printed once an operation has started and runs (unless quiet): a
  // warning about the running operation is no use before a refusal.
  const char *started_text = nullptr;
  bool quiet = false;
  unsigned poll_interval_us = 200000;
};

// Starts the operation of every device not marked failed (a start refused,
// or one whose preparation failed, marks the device failed, its record
// kept; a preparation that found the module already in the requested state
// counts as done), shows the progress of the others until none runs (unless
// quiet; nothing at all when none is left) and collects each started
// device's result into its record.
void tool_run_operations(tool_device_table &table, const run_options &options);

// Destroys each device's operation handle, then its module handle; a
// failure prints "Warning: failed to destroy <op_word> handle for device
// '<path>'. <message>" on its own line on standard error. A tool's further
// handle of each device (`extra`, may be null) goes between the two, its
// failure unreported. Then mzl_fini.
void tool_release(tool_device_table &table, const char *op_word, mzl_handle_t *extra = nullptr);

// The refusals the attach and detach tools word alike, for a module the
// device library could not open (CODE: the record's code in domain 0, else
// -1): its line on standard error and true, or false for another code.
bool tool_report_open_refusal(int code, const char *path);

// Whether the record stands for success in the attach, detach and format
// tools: code 0, or 26 (already in the requested state), in domain 0.
bool tool_succeeded(const vlx_error_t &err);

}  // namespace vlx_util
