/*
 * Gives the command-line tools their terminal output, size parsing, driver version probe and
 * raw-value conversions. The mismatch report takes its text from the probe, which opens nodes
 * without a handshake and so still works with a driver that the handshake refuses. The spinner and
 * the bar each remember how many characters they last printed and back over them on the next call,
 * so other output to stdout between two calls upsets the redraw. Those counters are plain integers
 * and belong to one thread; only the progress label is atomic, because it passes between threads.
 * Parsing and conversions keep no state.
 */
#include "vlx/tool.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "vlx/uvxc.h"
#include "vlx/uvxc_transport.h"
#include "vortel_build.h"

namespace {

const char kSpinner[] = "/-\\|";
int g_spinner_chars = 0;
int g_spinner_pos = 0;
int g_bar_chars = 0;
int g_bar_pos = 0;
// Set by an operation's worker thread, read by the tool's polling loop.
std::atomic<const char *> g_progress_label{nullptr};

// A backspace moves the cursor without erasing anything; the text printed next overwrites the old
// characters.
void back_over(int n) {
  for (int i = 0; i < n; ++i) std::fputc('\b', stdout);
}

}  // namespace

extern "C" {

const char *tool_build_text(void) { return VORTEL_VERSION_TEXT; }

void tool_print_banner(FILE *out, const char *tool) {
  std::fprintf(out, "%s %s utility (%s)\n", "Vortel", tool, tool_build_text());
}

void tool_print_notice(FILE *out) {
  std::fprintf(out, "  Copyright (c) Vortel. All rights reserved.\n");
}

void tool_print_driver_mismatch(const char *tool) {
  std::fprintf(stderr, "Error: This version of %s is not compatible with the running driver.\n", tool);
  std::fprintf(stderr, "Please install a %s that matches the driver's version.\n", tool);
  std::fprintf(stderr, "%s version: %s.%s.%s\n", tool, "3", "2", "14");
  char text[255];
  // The probe's failure is not passed on: the report is still printed, with a fixed phrase in
  // place of the version.
  if (tool_get_driver_version_text(text, sizeof text) != 0) {
    std::snprintf(text, sizeof text, "%s", "Version is not available");
  } else {
    int dots = 0;
    for (char *p = text; *p; ++p) {
      // Cutting at the third dot leaves the three release numbers: "3.2.14.1675" becomes "3.2.14".
      // Text with fewer dots stays whole.
      if (*p == '.' && ++dots == 3) {
        *p = 0;
        break;
      }
    }
  }
  std::fprintf(stderr, "MZL driver version: %s\n", text);
}

int tool_platform_check(const char *tool, int flag) {
  (void)tool;
  (void)flag;
  return 0;
}

// The mismatch text needs the version of a driver that fails the handshake,
// so the control devices are opened plainly and sent the version request
// alone: nothing else reaches a driver whose interface may differ.
int tool_get_driver_version_text(char *buf, size_t len) {
  for (int i = 0; i <= UVXC_PROBE_LAST; ++i) {
    char name[UVXC_NODE_NAME_BYTES];
    if (uvxc_node_name(name, sizeof name, unsigned(i)) != 0) continue;
    int fd = uvxc_sys_open(name);
    if (fd < 0) continue;
    int r = uvxc_get_driver_version(fd, buf, len);
    // Closed before the result is looked at, so a node that fails the request leaves no descriptor
    // open while the loop tries the next index.
    uvxc_sys_close(fd);
    if (r == 0) return 0;
  }
  return 14;
}

// Reads decimal digits, then at most one unit letter, and checks in this order: number, unit
// length, missing unit, allowed unit, range. The three output pointers may each be null. Size and
// percent are written only on success, while is_percent is cleared once the number has passed.
int tool_parse_size_arg(const char *arg, char option, const char *option_name,
                        const char *allowed_units, const char *const *unit_names,
                        int *is_percent, uint32_t *percent, uint64_t *size, int binary_units,
                        int units_required, int zero_allowed) {
  (void)option_name;
  const char *p = arg;
  uint64_t number = 0;
  bool overflow = false;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    unsigned d = unsigned(*p - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit of 5 still fits and gives UINT64_MAX, while 6
    // sets the overflow flag.
    if (number > (UINT64_MAX - d) / 10) overflow = true;
    else number = number * 10 + d;
    ++p;
  }
  if (overflow) number = UINT64_MAX;
  const bool had_digits = p != arg;
  const char *unit = p;
  // Text without digits also leaves number at 0, so this one test refuses both "0" and "abc". When
  // zero is allowed, the next check needs had_digits to tell them apart.
  if (!zero_allowed && number == 0) {
    std::fprintf(stderr, "Invalid argument '%s' for -%c. Size must be numeric and non-zero,\n", arg, option);
    std::fprintf(stderr, "    and must be less than %llu\n", 18446744073709551615ull);
    return 2;
  }
  if (zero_allowed && number == 0 && !had_digits) {
    std::fprintf(stderr, "Invalid argument '%s' for -%c. Size must be numeric.\n", arg, option);
    std::fprintf(stderr, "    and must be less than %llu\n", 18446744073709551615ull);
    return 2;
  }
  const bool percent_wanted = is_percent != nullptr;
  if (is_percent) *is_percent = 0;
  // Only one character may follow the digits: "10K" goes on, "10KB" is refused here.
  if (std::strlen(unit) > 1) {
    std::fprintf(stderr, "Invalid unit '%s'.\n", unit);
    return 2;
  }
  if (!*unit && units_required) {
    std::fprintf(stderr, "Invalid parameter '-%c %s'.\n", option, arg);
    std::fprintf(stderr, "  Did you specify units?\n");
    return 2;
  }
  char u = *unit ? char(std::toupper(static_cast<unsigned char>(*unit))) : 0;
  // The test for u comes first because strchr also finds the terminating zero, so a missing unit
  // would count as a match. The letter is already upper case, so allowed_units must list capitals.
  if (u && (!allowed_units || !std::strchr(allowed_units, u))) {
    std::fprintf(stderr, "Argument -%c has invalid units '%c'. Must be one of ", option, u);
    size_t letters = allowed_units ? std::strlen(allowed_units) : 0;
    for (size_t i = 0; i < letters; ++i) std::fprintf(stderr, "%s'%c'", i ? "," : "", allowed_units[i]);
    std::fprintf(stderr, "\n    (");
    for (size_t i = 0; i < letters && unit_names && unit_names[i]; ++i)
      std::fprintf(stderr, "%s%s", i ? ", " : "", unit_names[i]);
    std::fprintf(stderr, ")\n");
    return 2;
  }
  // The same letter scales by powers of 1024 or of 1000: "5G" gives 5368709120 with binary_units
  // and 5000000000 without.
  uint64_t mult = 1;
  bool as_percent = false;
  switch (u) {
    case 0: case 'B': mult = 1; break;
    case 'K': mult = binary_units ? 1ull << 10 : 1000ull; break;
    case 'M': mult = binary_units ? 1ull << 20 : 1000000ull; break;
    case 'G': mult = binary_units ? 1ull << 30 : 1000000000ull; break;
    case 'T': mult = binary_units ? 1ull << 40 : 1000000000000ull; break;
    case 'P': mult = binary_units ? 1ull << 50 : 1000000000000000ull; break;
    case '%':
      if (percent_wanted) as_percent = true;
      else mult = 1;
      break;
    default:
      std::fprintf(stderr, "Internal error, unhandled unit type: %c.\n", u);
      return 1;
  }
  if (as_percent) {
    *is_percent = 1;
    if (number < 1 || number > 100) {
      std::fprintf(stderr, "Invalid argument '%s' for -%c.  Percentage must be between 1%% and %u%%.\n", arg,
                  option, 100u);
      return 2;
    }
    if (percent) *percent = uint32_t(number);
    // A percentage has no byte size yet, so size is zeroed and the caller must look at is_percent
    // to know which output counts.
    if (size) *size = 0;
    return 0;
  }
  // Dividing the limit avoids overflowing the product. With binary T the quotient is 16777215, so
  // "16777215T" is accepted and "16777216T" refused.
  if (number > UINT64_MAX / mult) {
    std::fprintf(stderr, "Invalid argument '%s' for -%c. Size must be less than %llu\n", arg, option,
                static_cast<unsigned long long>(UINT64_MAX / mult));
    return 2;
  }
  if (size) *size = number * mult;
  if (percent) *percent = 0;
  return 0;
}

void tool_print_progress_spinner(const char *title, const char *const *labels,
                                 const uint16_t *percents) {
  back_over(g_spinner_chars);
  int n = std::printf(" %c ", kSpinner[g_spinner_pos]);
  g_spinner_pos = (g_spinner_pos + 1) % 4;
  if (title) n += std::printf("%s - ", title);
  // The labels array ends with a null pointer, and percents must hold one entry for each label
  // before it.
  for (int i = 0; labels && labels[i]; ++i) {
    if (i) n += std::printf(" | ");
    n += std::printf("%s: %3d%%", labels[i], int(percents[i]));
  }
  g_spinner_chars = n;
  std::fflush(stdout);
}

void tool_set_progress_label(const char *label) { g_progress_label.store(label); }

const char *tool_get_progress_label(void) { return g_progress_label.load(); }

void tool_print_progress_bar(const char *label, int percent) {
  back_over(g_bar_chars);
  int n = 0;
  if (label) n += std::printf("%s: ", label);
  // Each of the 20 cells stands for 5 percent, rounded down: 47 gives 9 filled cells. The clamps
  // keep the string length valid for values outside 0 to 100, though the number is printed as
  // passed.
  int full = percent / 5;
  if (full < 0) full = 0;
  if (full > 20) full = 20;
  std::string bar(size_t(full), '=');
  bar.resize(20, ' ');
  n += std::printf("[%s] (%3d%%)", bar.c_str(), percent);
  if (percent < 100) {
    n += std::printf(" %c", kSpinner[g_bar_pos]);
    g_bar_pos = (g_bar_pos + 1) % 4;
  }
  g_bar_chars = n;
  std::fflush(stdout);
}

int tool_confirm(const char *text, const char *prompt) {
  if (text) std::fputs(text, stdout);
  for (;;) {
    std::fputs(prompt ? prompt : "Do you wish to continue [y/n]? ", stdout);
    std::fflush(stdout);
    char line[128];
    // End of input counts as no, so a tool run without a terminal does not loop forever on the
    // prompt.
    if (!std::fgets(line, sizeof line, stdin)) return 0;
    // Drop the rest of an over-long line so it is not read as the next answer.
    if (!std::strchr(line, '\n')) {
      int c;
      while ((c = std::getchar()) != EOF && c != '\n') {
      }
    }
    // Only the first character decides, so "yes" works like "y". Anything else, including an empty
    // line, asks again.
    if (line[0] == 'y' || line[0] == 'Y') return 1;
    if (line[0] == 'n' || line[0] == 'N') return 0;
  }
}

// The reading sits in the upper ten bits, hence the shift. A raw 40000 becomes 625, which scales
// to about 307.60 kelvin and returns about 34.45 degrees Celsius.
double mzl_fpga_temperature(uint16_t raw) { return (raw >> 6) * 503.975 / 1024 - 273.15; }
// Uses the same ten-bit reading on a 3.0 volt scale: raw 32768 becomes 512 and returns 1.5.
double mzl_fpga_voltage(uint16_t raw) { return (raw >> 6) * 3.0 / 1024; }
double mzl_minus_five(double value) { return value - 5.0; }

// The rating counts in units of 1e12 of whatever used counts: a rating of 1000 with 2.5e14 used
// leaves about 75 percent. The result is not clamped and goes negative once used passes the
// rating. A zero rating returns 0.0, which only valid tells apart from a worn-out 0.0.
double mzl_remaining_life_pct(int64_t used, uint32_t rating, uint8_t *valid) {
  float product = float(rating) * 1e12f;
  if (product > 0) {
    if (valid) *valid = 1;
    return (1.0 - double(used) / double(product)) * 100.0;
  }
  if (valid) *valid = 0;
  return 0.0;
}

// The steps are 0 for 0, 10 for 1 to 1999, 20 for 2000 to 9999 and 30 from 10000 up.
uint32_t mzl_governor_level(uint32_t average) {
  if (average == 0) return 0;
  if (average < 2000) return 10;
  if (average <= 9999) return 20;
  return 30;
}

}  // extern "C"
