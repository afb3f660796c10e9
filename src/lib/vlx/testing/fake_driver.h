// An in-process stand-in for the driver at the level of its control
// requests, for the library's unit tests. While one exists it is the
// library's transport: nodes are registered by path, each request number can
// be answered by a script (bytes written back and a result) or by a handler
// that sees the caller's record and the data behind it, failures can be
// injected, and every request is logged with the bytes that went in and out.
// Unscripted, it passes the version handshake (63.5, 3.2.14.1675) and
// answers every other number with ENOTTY.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vlx/uvxc_transport.h"

namespace vlx::testing {

struct fake_request {
  std::string node;
  uint32_t number = 0;
  std::vector<uint8_t> in;   // the record as it came (size bits of the number)
  std::vector<uint8_t> out;  // the record as it went back
  long result = 0;           // the result, or a negative errno
};

// What a handler sees: `arg` is the caller's memory (its record, and any
// data the request carries behind it), `size` the record size the number
// encodes. The handler returns the result or a negative errno.
struct fake_call {
  std::string node;
  uint32_t number;
  void *arg;
  size_t size;
};
using fake_handler = std::function<long(fake_call &)>;

class fake_driver {
 public:
  static constexpr const char *kRoot = "/vlxfake/dev";

  fake_driver();
  ~fake_driver();
  fake_driver(const fake_driver &) = delete;
  fake_driver &operator=(const fake_driver &) = delete;

  // The node directory (kRoot unless a test sets another).
  void set_root(const std::string &root);
  std::string root() const;
  // root() + "/vxc" + index.
  std::string node_path(unsigned index) const;
  void add_node(const std::string &path);
  void add_index(unsigned index) { add_node(node_path(index)); }
  void remove_node(const std::string &path);
  // Opening `path` fails with this errno.
  void set_open_error(const std::string &path, int err);

  // Every request of `number` writes `out` at the caller's address and
  // returns `result`.
  void script(uint32_t number, std::vector<uint8_t> out, long result = 0);
  template <class T>
  void script_record(uint32_t number, const T &rec, long result = 0) {
    std::vector<uint8_t> bytes(sizeof rec);
    std::memcpy(bytes.data(), &rec, sizeof rec);
    script(number, std::move(bytes), result);
  }
  void on(uint32_t number, fake_handler handler);
  // Back to the default answer for `number`.
  void clear(uint32_t number);
  // The next n requests (any number) fail with err.
  void fail_next(int n, int err);
  // Every request of `number` fails with err (0 stops it).
  void fail_always(uint32_t number, int err);

  void set_api_version(int32_t major, int32_t minor);
  void set_driver_version(uint32_t major, uint32_t minor, uint32_t micro, uint32_t build);

  std::vector<fake_request> log() const;
  // Requests are logged unless a test turns it off (programmers make
  // millions of register requests).
  void set_logging(bool on) { logging_ = on; }
  void clear_log();
  // Requests of `number` in the log.
  size_t count(uint32_t number) const;
  // Numbers in log order.
  std::vector<uint32_t> numbers() const;
  size_t open_descriptors() const;
  size_t opens() const;
  // Every path an open was tried on, in order, also the failed ones.
  std::vector<std::string> open_attempts() const;

  // The transport's entry points (the active fake answers them).
  static const uvxc_transport transport;

 private:
  struct answer {
    std::vector<uint8_t> out;
    long result = 0;
  };
  int open(const std::string &path);
  long request(int fd, unsigned long cmd, void *arg);
  int close(int fd);
  bool exists(const std::string &path) const;
  long default_answer(uint32_t number, void *arg);

  static int t_open(const char *path);
  static long t_request(int fd, unsigned long cmd, void *arg);
  static int t_close(int fd);
  static int t_exists(const char *path);
  static const char *t_root();

  const uvxc_transport *previous_ = nullptr;
  mutable std::mutex mu_;
  std::string root_ = kRoot;
  std::vector<std::string> attempts_;
  std::set<std::string> nodes_;
  std::map<std::string, int> open_errors_;
  std::map<int, std::string> fds_;
  int next_fd_ = 1000;
  size_t opens_ = 0;
  std::map<uint32_t, answer> scripts_;
  std::map<uint32_t, fake_handler> handlers_;
  std::map<uint32_t, int> fail_always_;
  int fail_next_n_ = 0;
  int fail_next_err_ = 0;
  int32_t api_major_ = 63, api_minor_ = 5;
  uint32_t major_ = 3, minor_ = 2, micro_ = 14, build_ = 1675;
  std::vector<fake_request> log_;
  bool logging_ = true;
};

}  // namespace vlx::testing
