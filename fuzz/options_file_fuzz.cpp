// The driver's configuration entries, as a driver answers the three
// configuration requests, through the library's read of every entry and its
// writer of the options file. The input is what the driver hands back, in
// order: the size record, the key area, then each entry record in turn (an
// input that ends early leaves the rest zero). When the writer writes the
// file, the module loader's reading of it (words split at blanks, each at
// its first "=") must give back exactly the changed, writable, named
// parameters with their current values in their written forms.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vlx/testing/fake_driver.h"
#include "vlx/uvxc.h"

namespace {

using vlx::testing::fake_call;
using vlx::testing::fake_driver;

struct input {
  const uint8_t* data;
  size_t size;
  size_t at;
  // Copies the next n bytes of the input to `to`, zero past its end.
  void take(void* to, size_t n) {
    const size_t have = at < size ? size - at : 0;
    const size_t k = have < n ? have : n;
    std::memcpy(to, data + at, k);
    std::memset(static_cast<uint8_t*>(to) + k, 0, n - k);
    at += n;
  }
};

input g_in;
// Every entry as the driver answered it, in the order asked.
std::vector<uvxc_config_entry> g_answered;
std::string g_dir;

std::string bounded(const char* s, size_t cap) { return std::string(s, strnlen(s, cap)); }

// The form a written value must take, by the entry's type; false when the
// entry is not to be written at all.
bool expected_value(const uvxc_config_entry& e, std::string* out) {
  if (e.read_only || bounded(e.name, sizeof e.name).empty()) return false;
  switch (e.type) {
    case VORTEL_CONFIG_INT:
    case VORTEL_CONFIG_INT_ALT:
      if (e.current.integer == e.default_value.integer) return false;
      *out = std::to_string(int32_t(e.current.integer));
      return true;
    case VORTEL_CONFIG_TEXT:
      if (std::memcmp(e.current.text, e.default_value.text, sizeof e.current.text) == 0) return false;
      *out = bounded(e.current.text, sizeof e.current.text);
      return true;
    case VORTEL_CONFIG_LIST: {
      const uint32_t n = e.current.list.count < VORTEL_CONFIG_LIST_MAX ? e.current.list.count
                                                                        : VORTEL_CONFIG_LIST_MAX;
      if (n == 0) return false;
      out->clear();
      for (uint32_t i = 0; i < n; ++i) *out += (i ? "," : "") + std::to_string(e.current.list.values[i]);
      return true;
    }
    default:
      return false;
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/dev/shm/vlx-options-fuzzXXXXXX";
  VLX_FUZZ_CHECK(mkdtemp(tmpl) != nullptr);
  g_dir = tmpl;
  uvxc_set_options_path((g_dir + "/nubrim-mzl.conf").c_str());
  return 0;
}

// Writes the options file from the input's answers and checks it.
static void run(uvxc_device* dev, const uint8_t* data, size_t size) {
  const std::string path = uvxc_options_path();
  ::unlink(path.c_str());
  g_in = input{data, size, 0};
  g_answered.clear();
  const int rc = uvxc_write_modprobe_options(dev->fd);
  const bool written = ::access(path.c_str(), F_OK) == 0;
  VLX_FUZZ_CHECK((rc == 0) == written);
  if (!written) return;

  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& e : g_answered) {
    std::string v;
    if (expected_value(e, &v)) want.emplace_back(bounded(e.name, sizeof e.name), v);
  }
  const std::string line = read_file(path);
  const std::string prefix = "options nubrim-mzl ";
  VLX_FUZZ_CHECK(line.compare(0, prefix.size(), prefix) == 0);
  VLX_FUZZ_CHECK(!line.empty() && line.back() == '\n');
  VLX_FUZZ_CHECK(line.find('\n') == line.size() - 1);
  std::vector<std::pair<std::string, std::string>> got;
  std::istringstream words(line.substr(prefix.size()));
  std::string word;
  while (words >> word) {
    const size_t eq = word.find('=');
    VLX_FUZZ_CHECK(eq != std::string::npos);
    got.emplace_back(word.substr(0, eq), word.substr(eq + 1));
  }
  VLX_FUZZ_CHECK(got == want);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fresh driver for each input, so nothing one input left behind (its
  // log, its open attempts) reaches the next.
  fake_driver fake;
  fake.set_logging(false);
  fake.add_index(0);
  fake.on(VORTEL_IOCTL_CONFIG_GET_SIZE, [](fake_call& c) {
    g_in.take(c.arg, sizeof(vortel_config_size_arg));
    return 0L;
  });
  fake.on(VORTEL_IOCTL_CONFIG_ENUMERATE, [](fake_call& c) {
    uint32_t size = 0;
    std::memcpy(&size, c.arg, sizeof size);
    g_in.take(static_cast<char*>(c.arg) + sizeof(vortel_config_enum_arg), size);
    return 0L;
  });
  fake.on(VORTEL_IOCTL_CONFIG_GET, [](fake_call& c) {
    auto* item = static_cast<uvxc_config_entry*>(c.arg);
    char key[sizeof item->key];
    std::memcpy(key, item->key, sizeof key);
    g_in.take(item, sizeof *item);
    std::memcpy(item->key, key, sizeof key);
    g_answered.push_back(*item);
    return 0L;
  });
  uvxc_device* dev = uvxc_open_by_index(0, nullptr);
  VLX_FUZZ_CHECK(dev != nullptr);
  run(dev, data, size);
  uvxc_close_errno(dev);
  return 0;
}
