// Standard streams of the test process redirected for a while: what the
// tools print (the progress printers and the questions use the process's
// own streams) lands in files the test reads back, and standard input can
// be fed from a text.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vlx_testing/read_file.h"

namespace vlx_util_test {

class stdio_capture {
 public:
  // `input`, when given, is what standard input reads (then end of input).
  explicit stdio_capture(const char *input = nullptr) {
    char dir[] = "/tmp/tool-capture-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    dir_ = dir;
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    if (!std::freopen((dir_ + "/out").c_str(), "w", stdout)) std::abort();
    if (!std::freopen((dir_ + "/err").c_str(), "w", stderr)) std::abort();
    if (input) {
      const std::string in = dir_ + "/in";
      FILE *f = std::fopen(in.c_str(), "w");
      std::fputs(input, f);
      std::fclose(f);
      saved_in_ = dup(0);
      if (!std::freopen(in.c_str(), "r", stdin)) std::abort();
    }
  }
  ~stdio_capture() {
    finish();
    std::remove((dir_ + "/out").c_str());
    std::remove((dir_ + "/err").c_str());
    std::remove((dir_ + "/in").c_str());
    rmdir(dir_.c_str());
  }
  stdio_capture(const stdio_capture &) = delete;
  stdio_capture &operator=(const stdio_capture &) = delete;

  // What was written so far (readable while the capture lasts).
  std::string out() {
    std::fflush(stdout);
    return vlx_testing::read_file(dir_ + "/out");
  }
  std::string err() {
    std::fflush(stderr);
    return vlx_testing::read_file(dir_ + "/err");
  }

  // Puts the streams back; the texts stay readable.
  void finish() {
    if (saved_out_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    saved_out_ = saved_err_ = -1;
    if (saved_in_ >= 0) {
      dup2(saved_in_, 0);
      close(saved_in_);
      saved_in_ = -1;
      clearerr(stdin);
    }
  }

 private:
  std::string dir_;
  int saved_out_ = -1, saved_err_ = -1, saved_in_ = -1;
};

// A tool's entry point run in the test process with `program` and `args`
// as its command line: its exit code and what it printed.
struct captured_run {
  int code = -1;
  std::string out, err;
};

template <class Entry>
captured_run run_captured(const char *program, std::vector<std::string> args, Entry &&entry) {
  args.insert(args.begin(), program);
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  stdio_capture cap;
  captured_run r;
  r.code = entry(int(args.size()), argv.data());
  cap.finish();
  r.out = cap.out();
  r.err = cap.err();
  return r;
}

}  // namespace vlx_util_test
