// Helpers shared by the command-line tools and the library's attribute
// loaders: banner and mismatch texts, size arguments with units, progress
// printers, the yes/no prompt and sensor conversions.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// "3.2.14.1675 brindleton@" and the build's source revision.
const char *tool_build_text(void);
void tool_print_banner(FILE *out, const char *tool);
void tool_print_notice(FILE *out);
void tool_print_driver_mismatch(const char *tool);
// Whether the tool can run on this platform (`flag` as the tools pass it,
// 1): 0, which it always is here; the tools end with exit code 4 otherwise.
int tool_platform_check(const char *tool, int flag);
// 0 with the first answering control device's version text; 14 when none.
int tool_get_driver_version_text(char *buf, size_t len);
// 0 accepted, 2 rejected (message on standard error), 1 internal error.
int tool_parse_size_arg(const char *arg, char option, const char *option_name,
                        const char *allowed_units, const char *const *unit_names,
                        int *is_percent, uint32_t *percent, uint64_t *size, int binary_units,
                        int units_required, int zero_allowed);
void tool_print_progress_spinner(const char *title, const char *const *labels,
                                 const uint16_t *percents);
void tool_print_progress_bar(const char *label, int percent);
// The phase a library operation has reached ("Formatting", "LEB Backup",
// ...), set by the operation and read by a tool's progress loop; the text
// must outlive the operation (a literal). Null until one is set.
void tool_set_progress_label(const char *label);
const char *tool_get_progress_label(void);
// 1 yes, 0 no or end of input.
int tool_confirm(const char *text, const char *prompt);

double mzl_fpga_temperature(uint16_t raw);
double mzl_fpga_voltage(uint16_t raw);
double mzl_minus_five(double value);
double mzl_remaining_life_pct(int64_t used, uint32_t rating, uint8_t *valid);
uint32_t mzl_governor_level(uint32_t average);

#ifdef __cplusplus
}
#endif
