#include "vlx/testing/fake_driver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vortel_build.h"
#include "vortel_ioctl.h"

namespace vlx::testing {
namespace {

fake_driver *g_active = nullptr;

}  // namespace

const uvxc_transport fake_driver::transport = {"fake", fake_driver::t_root, fake_driver::t_open,
                                               fake_driver::t_request, fake_driver::t_close,
                                               fake_driver::t_exists};

fake_driver::fake_driver() {
  if (g_active) {
    std::fprintf(stderr, "fake_driver: only one may be active\n");
    std::abort();
  }
  g_active = this;
  previous_ = uvxc_set_transport(&transport);
}

fake_driver::~fake_driver() {
  uvxc_set_transport(previous_);
  g_active = nullptr;
}

void fake_driver::set_root(const std::string &root) {
  std::lock_guard<std::mutex> g(mu_);
  root_ = root;
}

std::string fake_driver::root() const {
  std::lock_guard<std::mutex> g(mu_);
  return root_;
}

std::string fake_driver::node_path(unsigned index) const {
  return root() + "/vxc" + std::to_string(index);
}

std::vector<std::string> fake_driver::open_attempts() const {
  std::lock_guard<std::mutex> g(mu_);
  return attempts_;
}

void fake_driver::add_node(const std::string &path) {
  std::lock_guard<std::mutex> g(mu_);
  nodes_.insert(path);
}

void fake_driver::remove_node(const std::string &path) {
  std::lock_guard<std::mutex> g(mu_);
  nodes_.erase(path);
}

void fake_driver::set_open_error(const std::string &path, int err) {
  std::lock_guard<std::mutex> g(mu_);
  open_errors_[path] = err;
}

void fake_driver::script(uint32_t number, std::vector<uint8_t> out, long result) {
  std::lock_guard<std::mutex> g(mu_);
  handlers_.erase(number);
  scripts_[number] = answer{std::move(out), result};
}

void fake_driver::on(uint32_t number, fake_handler handler) {
  std::lock_guard<std::mutex> g(mu_);
  scripts_.erase(number);
  handlers_[number] = std::move(handler);
}

void fake_driver::clear(uint32_t number) {
  std::lock_guard<std::mutex> g(mu_);
  scripts_.erase(number);
  handlers_.erase(number);
  fail_always_.erase(number);
}

void fake_driver::fail_next(int n, int err) {
  std::lock_guard<std::mutex> g(mu_);
  fail_next_n_ = n;
  fail_next_err_ = err;
}

void fake_driver::fail_always(uint32_t number, int err) {
  std::lock_guard<std::mutex> g(mu_);
  if (err) fail_always_[number] = err;
  else fail_always_.erase(number);
}

void fake_driver::set_api_version(int32_t major, int32_t minor) {
  std::lock_guard<std::mutex> g(mu_);
  api_major_ = major;
  api_minor_ = minor;
}

void fake_driver::set_driver_version(uint32_t major, uint32_t minor, uint32_t micro,
                                     uint32_t build) {
  std::lock_guard<std::mutex> g(mu_);
  major_ = major;
  minor_ = minor;
  micro_ = micro;
  build_ = build;
}

std::vector<fake_request> fake_driver::log() const {
  std::lock_guard<std::mutex> g(mu_);
  return log_;
}

void fake_driver::clear_log() {
  std::lock_guard<std::mutex> g(mu_);
  log_.clear();
  attempts_.clear();
}

size_t fake_driver::count(uint32_t number) const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const auto &r : log_) n += r.number == number;
  return n;
}

std::vector<uint32_t> fake_driver::numbers() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<uint32_t> out;
  for (const auto &r : log_) out.push_back(r.number);
  return out;
}

size_t fake_driver::open_descriptors() const {
  std::lock_guard<std::mutex> g(mu_);
  return fds_.size();
}

size_t fake_driver::opens() const {
  std::lock_guard<std::mutex> g(mu_);
  return opens_;
}

int fake_driver::open(const std::string &path) {
  std::lock_guard<std::mutex> g(mu_);
  attempts_.push_back(path);
  auto e = open_errors_.find(path);
  if (e != open_errors_.end()) return -e->second;
  if (!nodes_.count(path)) return -ENOENT;
  int fd = next_fd_++;
  fds_[fd] = path;
  ++opens_;
  return fd;
}

int fake_driver::close(int fd) {
  std::lock_guard<std::mutex> g(mu_);
  return fds_.erase(fd) ? 0 : -EBADF;
}

bool fake_driver::exists(const std::string &path) const {
  std::lock_guard<std::mutex> g(mu_);
  return nodes_.count(path) != 0;
}

long fake_driver::default_answer(uint32_t number, void *arg) {
  if (number == VORTEL_IOCTL_GET_API_VERSION) {
    vortel_api_version_arg rec{api_major_, api_minor_};
    std::memcpy(arg, &rec, sizeof rec);
    return 0;
  }
  if (number == VORTEL_IOCTL_GET_DRIVER_INFO) {
    vortel_driver_info_arg rec{};
    rec.mode = VORTEL_DRIVER_MODE_NORMAL;
    rec.api_major = api_major_;
    rec.api_minor = api_minor_;
    rec.major = major_;
    rec.minor = minor_;
    rec.micro = micro_;
    rec.build = build_;
    std::snprintf(rec.version_text, sizeof rec.version_text, "%u.%u.%u.%u %s@%s", major_, minor_,
                  micro_, build_, VORTEL_RELEASE_CODENAME, VORTEL_BUILD_REVISION);
    std::memcpy(arg, &rec, sizeof rec);
    return 0;
  }
  if (number == VORTEL_IOCTL_GET_DRIVER_VERSION) {
    vortel_driver_version_arg rec{};
    std::snprintf(rec.text, sizeof rec.text, "%u.%u.%u.%u %s@%s", major_, minor_, micro_, build_,
                  VORTEL_RELEASE_CODENAME, VORTEL_BUILD_REVISION);
    std::memcpy(arg, &rec, sizeof rec);
    return 0;
  }
  return -ENOTTY;
}

long fake_driver::request(int fd, unsigned long cmd, void *arg) {
  const uint32_t number = uint32_t(cmd);
  const size_t size = VORTEL_IOCTL_SIZE_OF(number);
  fake_request entry;
  entry.number = number;
  fake_handler handler;
  long result = 0;
  bool decided = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto f = fds_.find(fd);
    if (f == fds_.end()) return -EBADF;
    entry.node = f->second;
    if (arg && size) entry.in.assign(static_cast<uint8_t *>(arg), static_cast<uint8_t *>(arg) + size);
    if (fail_next_n_ > 0) {
      --fail_next_n_;
      result = -fail_next_err_;
      decided = true;
    } else if (auto a = fail_always_.find(number); a != fail_always_.end()) {
      result = -a->second;
      decided = true;
    } else if (auto h = handlers_.find(number); h != handlers_.end()) {
      handler = h->second;
    } else if (auto s = scripts_.find(number); s != scripts_.end()) {
      if (!s->second.out.empty()) {
        if (!arg) {
          result = -EFAULT;
        } else {
          std::memcpy(arg, s->second.out.data(), s->second.out.size());
          result = s->second.result;
        }
      } else {
        result = s->second.result;
      }
      decided = true;
    } else if (!arg && (number == VORTEL_IOCTL_GET_API_VERSION ||
                        number == VORTEL_IOCTL_GET_DRIVER_INFO ||
                        number == VORTEL_IOCTL_GET_DRIVER_VERSION)) {
      result = -EFAULT;
      decided = true;
    } else {
      result = default_answer(number, arg);
      decided = true;
    }
  }
  if (!decided) {
    fake_call call{entry.node, number, arg, size};
    result = handler(call);
  }
  if (arg && size) entry.out.assign(static_cast<uint8_t *>(arg), static_cast<uint8_t *>(arg) + size);
  entry.result = result;
  std::lock_guard<std::mutex> g(mu_);
  if (logging_) log_.push_back(std::move(entry));
  return result;
}

int fake_driver::t_open(const char *path) { return g_active ? g_active->open(path) : -ENODEV; }
long fake_driver::t_request(int fd, unsigned long cmd, void *arg) {
  return g_active ? g_active->request(fd, cmd, arg) : -EBADF;
}
int fake_driver::t_close(int fd) { return g_active ? g_active->close(fd) : -EBADF; }
int fake_driver::t_exists(const char *path) { return g_active && g_active->exists(path); }
const char *fake_driver::t_root() {
  // The string lives as long as the fake and its root setting.
  return g_active ? g_active->root_.c_str() : kRoot;
}

}  // namespace vlx::testing
