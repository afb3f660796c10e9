// What a command line printed, and its lines as a set, for tests that ask
// the system's own tools (tar) about what a program wrote.
#pragma once

#include <stdio.h>

#include <cstddef>
#include <cstdio>
#include <set>
#include <string>

namespace vlx_testing {

// Standard output of `cmd` run by the shell; empty when it cannot start.
inline std::string run_command(const std::string &cmd) {
  std::string out;
  FILE *f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The distinct lines of `text`, without their line ends.
inline std::set<std::string> lines_of(const std::string &text) {
  std::set<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace vlx_testing
