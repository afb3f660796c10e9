// Running the check programs of the end-to-end tests (programs linked
// against libmzl.so) against a served card's device folder, and reading the
// key=value lines they print, so that every such test reads a program's
// report the same way.
#pragma once

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

namespace mzl_test {

// The code the check programs hand the library to unlock its private
// attributes.
const char *const kUnlock = "0x3b51a8d6";

// What the shell command prints on its standard output; *status is its
// wait status (left alone when it could not be started, with "" returned).
inline std::string run_command(const std::string &cmd, int *status) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  *status = pclose(p);
  return out;
}

// A program (quoted as the shell needs) with its arguments, run with the
// library looking for devices in dev_dir.
inline std::string run_program(const std::string &dev_dir, const std::string &program_and_args,
                               int *status) {
  return run_command("VLX_DEV_DIR='" + dev_dir + "' " + program_and_args, status);
}

// The key=value lines of a report; other lines are left out.
inline std::map<std::string, std::string> keyed(const std::string &out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

}  // namespace mzl_test
