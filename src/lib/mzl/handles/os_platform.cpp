// The host and cluster platform objects, the command and line processors and
// the process-wide cluster client; the built-in platform factory's host and
// cluster answers.
#include "mzl/handles/os_platform.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace mzl {
namespace {

// The fixed command texts; nothing from outside the library is ever put
// into one.
constexpr const char *kPacemakerDetect = "cibadmin -Q";
// The answer is XML, and value_processor picks the value attribute out of the line that has
// name="cluster_name".
constexpr const char *kPacemakerName = "cibadmin --query --xpath \"//crm_config//nvpair[@name='cluster_name']\"";
constexpr const char *kPacemakerAddress =
    "cibadmin --query --xpath \"//primitive[@id='res_IPaddr2_cluster_ip'][@type='IPaddr2']"
    "/instance_attributes/nvpair[@name='ip']\"";
constexpr const char *kPacemakerMaster = "crm_mon -1";
constexpr const char *kVeritasDetect = "hasys -display";
constexpr const char *kVeritasName = "haclus -value ClusterName";
constexpr const char *kVeritasAddress = "haclus -value ClusterAddress";
// Not XML: is_cluster_manager_master_processor looks in each line for this host's name together
// with ONLINE.
constexpr const char *kVeritasMaster = "hagrp -display ClusterService -attribute State";

// popen hands the text to a shell, which the "2>/dev/null" added by command_processor relies on.
// pclose answers a wait status rather than the bare exit code, so callers should only compare it
// with 0.
class pipe_runner : public command_runner {
 public:
  FILE *start(const std::string &command) override { return popen(command.c_str(), "r"); }
  int finish(FILE *output) override { return pclose(output); }
};

pipe_runner g_pipe_runner;
// Null selects g_pipe_runner. The pointer is not owned, so an installed runner must outlive its
// use.
command_runner *g_runner = nullptr;

// The process-wide cluster client. Not locked: the library's handles are
// used from one thread at a time.
cluster_client *g_client = nullptr;
bool g_client_initialised = false;

// Registered with the library's teardown by cluster_client_instance. Resetting the pointer and the
// flag along with the delete lets a later call detect the cluster afresh instead of using a dead
// client.
void delete_cluster_client() {
  delete g_client;
  g_client = nullptr;
  g_client_initialised = false;
}

// Runs a command with a processor; the exit status.
int run(const char *command, line_processor &processor) {
  command_processor cmd(command);
  return cmd.process(processor);
}

// Throws ClusterClientNotConfigured unless the detection command printed a line.
void require_cluster(const char *detect_command) {
  // Only output counts here and the exit status is ignored. command_processor drops error output,
  // so a shell complaint about a missing tool is not taken for a detected cluster.
  bool detected = false;
  cluster_detection_processor p(&detected);
  run(detect_command, p);
  if (!detected) throw ClusterClientNotConfigured();
}

os_platform_factory g_builtin_factory;
os_platform_factory *g_factory = nullptr;

}  // namespace

platform_object::~platform_object() = default;

// When this answers null the object has not been deleted and still belongs to the caller.
platform_holder *platform_holder::create(platform_object *object) {
  return new (std::nothrow) platform_holder(object);
}

void platform_holder::release() {
  // fetch_sub answers the count before the subtraction, so 1 means this was the last reference.
  // The acquire-release order makes other threads' earlier use of the object visible before it is
  // deleted.
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete object_;
    delete this;
  }
}

vlx_error_code_t host_handle_platform::set(uint32_t, bool, vlx_error_t *err) {
  return set_error(MZL_ERR_NOT_SETTABLE, err);
}

vlx_error_code_t host_handle_generic::fetch(uint32_t, vlx_error_t *err) {
  return set_error(MZL_ERR_NOT_SUPPORTED_ON_OS, err);
}

// The master state is asked from the cluster client. Any other value reads the whole memory file
// and fills in every figure found there, so a return of 0 does not prove that the requested value
// was provided; the caller has to look at its bit in `available`.
vlx_error_code_t host_handle_linux::fetch(uint32_t value, vlx_error_t *err) {
  try {
    if (value == HOST_IS_CLUSTER_MASTER) {
      // Throws when no cluster is configured, which the handlers below turn into MZL_ERR_INTERNAL.
      // The bits are set only after the answer has arrived.
      values[value] = cluster_reader_is_master() ? 1 : 0;
      fetched |= 1u << value;
      available |= 1u << value;
      return 0;
    }
    read_meminfo();
    return 0;
  } catch (const std::exception &e) {
    return set_errorf(MZL_ERR_INTERNAL, err, e.what());
  } catch (...) {
    return set_error(MZL_ERR_INTERNAL, err);
  }
}

// Reads "key number unit" lines and converts KiB to bytes: "MemFree: 2048 kB" is stored as
// 2097152. Bits are only ever added, so a figure missing from the file keeps its earlier state.
void host_handle_linux::read_meminfo() {
  FILE *f = std::fopen(meminfo_path_.c_str(), "r");
  if (!f) return;  // nothing provided; the fetch itself succeeds
  char line[256];
  bool free_seen = false;
  uint64_t free_bytes = 0;
  auto provide = [this](uint32_t v, uint64_t bytes) {
    values[v] = bytes;
    fetched |= 1u << v;
    available |= 1u << v;
  };
  while (std::fgets(line, sizeof line, f)) {
    char key[256];
    unsigned long long kib = 0;
    // The unit is matched but not counted, so 2 is a full result; lines without a number after the
    // key are skipped.
    if (std::sscanf(line, "%255s %llu %*s", key, &kib) < 2) continue;
    const uint64_t bytes = uint64_t(kib) * 1024;
    if (!std::strcmp(key, "MemTotal:")) {
      provide(HOST_RAM_TOTAL_PHYSICAL, bytes);
    } else if (!std::strcmp(key, "MemFree:")) {
      provide(HOST_RAM_AVAILABLE_KERNEL, bytes);
      free_seen = true;
      free_bytes = bytes;
    } else if (!std::strcmp(key, "SwapTotal:")) {
      provide(HOST_RAM_TOTAL_VIRTUAL, bytes);
    } else if (!std::strcmp(key, "SwapFree:")) {
      // Available physical memory is free plus inactive, so it needs MemFree to have come first.
      // With 2048 kB free and 1024 kB inactive it becomes 3145728 bytes. Keys are compared whole,
      // so "Inactive(anon):" does not match.
      provide(HOST_RAM_AVAILABLE_VIRTUAL, bytes);
    } else if (!std::strcmp(key, "Inactive:") && free_seen) {
      provide(HOST_RAM_AVAILABLE_PHYSICAL, free_bytes + bytes);
    }
  }
  std::fclose(f);
}

// Called only for its effect: it throws when no cluster is found, and so keeps a
// cluster_handle_linux from being constructed. Nothing is stored, as later reads go through the
// process-wide client.
cluster_reader::cluster_reader() { cluster_client_instance(); }

vlx_error_code_t cluster_handle_linux::fetch(uint32_t value, vlx_error_t *err) {
  try {
    if (value > CLUSTER_ADDRESS) return value - 1;
    std::string text = value == CLUSTER_NAME ? cluster_reader_name() : cluster_reader_address();
    // An empty answer is no error: the call succeeds with both bits unset, and the caller sees
    // from `available` that there is no value.
    if (text.empty()) return 0;
    (value == CLUSTER_NAME ? name : address) = text;
    fetched |= 1u << value;
    available |= 1u << value;
    return 0;
  } catch (const std::exception &e) {
    return set_errorf(MZL_ERR_INTERNAL, err, e.what());
  } catch (...) {
    return set_error(MZL_ERR_INTERNAL, err);
  }
}

command_runner::~command_runner() = default;

void set_command_runner(command_runner *runner) { g_runner = runner; }
command_runner &current_command_runner() { return g_runner ? *g_runner : g_pipe_runner; }

line_processor::~line_processor() = default;

// The runner is looked up again when the command is finished, so it must not be exchanged while a
// command is running.
command_processor::command_processor(const std::string &command)
    : pipe_(current_command_runner().start(command + " 2>/dev/null")) {
  if (!pipe_) throw std::runtime_error("Couldn't execute " + command);
}

// Closes the pipe when process was never called or a line processor threw out of it.
command_processor::~command_processor() {
  if (pipe_) current_command_runner().finish(pipe_);
}

// Works once per object, since it closes the pipe at the end.
int command_processor::process(line_processor &processor) {
  char buf[512];
  bool done = false;
  while (std::fgets(buf, sizeof buf, pipe_)) {
    // Reading goes on after the processor is done. Closing early could end the command with a
    // broken pipe, and the callers would take its non-zero status as a failure and clear a good
    // answer.
    if (!done) done = processor.process(buf);
  }
  FILE *p = pipe_;
  // Cleared before finish so that the destructor does not close the same pipe a second time.
  pipe_ = nullptr;
  return current_command_runner().finish(p);
}

bool cluster_detection_processor::process(const std::string &) {
  *detected_ = true;
  return true;
}

cluster_client::~cluster_client() = default;

std::string cluster_client::host_name() {
  // One byte more than gethostname may fill, and zeroed, so the text is terminated even if the
  // name is cut at 128 bytes.
  char buf[129] = {};
  if (gethostname(buf, 128) != 0) throw std::runtime_error(std::strerror(errno));
  return buf;
}

// Empty doubles as "not known yet", so a cluster without a name runs the command on every call.
std::string cluster_client::name() {
  if (name_.empty()) fetch_name();
  return name_;
}

std::string cluster_client::address() {
  if (address_.empty()) fetch_address();
  return address_;
}

// Needs a flag of its own because false is a valid answer.
bool cluster_client::is_master() {
  if (!known_) fetch_master();
  return master_;
}

pacemaker_client::pacemaker_client() { require_cluster(kPacemakerDetect); }

void pacemaker_client::fetch_name() {
  name_processor p(&name_);
  // The processor writes straight into name_, so a value from a failed command has to be removed
  // or it would be kept as the answer.
  if (run(kPacemakerName, p) != 0) name_.clear();
}

void pacemaker_client::fetch_address() {
  ip_address_processor p(&address_);
  if (run(kPacemakerAddress, p) != 0) address_.clear();
}

void pacemaker_client::fetch_master() {
  is_cluster_master_processor p(host_name(), &known_, &master_);
  // A failed command settles the answer as "not master" for the life of the client. A successful
  // one without a "Current DC: " line leaves known_ false, and the next call asks again.
  if (run(kPacemakerMaster, p) != 0) {
    known_ = true;
    master_ = false;
  }
}

veritas_client::veritas_client() { require_cluster(kVeritasDetect); }

void veritas_client::fetch_name() {
  veritas_name_processor p(&name_);
  if (run(kVeritasName, p) != 0) name_.clear();
}

void veritas_client::fetch_address() {
  veritas_name_processor p(&address_);
  if (run(kVeritasAddress, p) != 0) address_.clear();
}

void veritas_client::fetch_master() {
  // Without a matching line both flags stay: the next question asks again.
  is_cluster_manager_master_processor p(host_name(), &known_, &master_);
  run(kVeritasMaster, p);
}

// Detection runs in the constructors, so a client that exists has seen its cluster tool answer. A
// failure resets the flag and is not remembered: the next call tries both products again.
cluster_client &cluster_client_instance() {
  if (g_client_initialised && g_client) return *g_client;
  g_client_initialised = true;
  try {
    try {
      g_client = new pacemaker_client;
    } catch (const ClusterClientNotConfigured &) {
      g_client = new veritas_client;
    }
  } catch (const ClusterClientNotConfigured &) {
    g_client_initialised = false;
    throw std::runtime_error("Linux clustering not installed or configured");
  } catch (...) {
    g_client_initialised = false;
    throw;
  }
  // Reached only after a new client was made; the early return above keeps later calls from
  // registering again.
  sms_library::register_destroy_function(delete_cluster_client);
  return *g_client;
}

bool cluster_client_exists() { return g_client_initialised && g_client; }
std::string cluster_reader_name() { return cluster_client_instance().name(); }
std::string cluster_reader_address() { return cluster_client_instance().address(); }
bool cluster_reader_is_master() { return cluster_client_instance().is_master(); }

os_platform_factory::~os_platform_factory() = default;

vlx_error_code_t os_platform_factory::create_host(host_handle_platform **out, vlx_error_t *err) {
  host_handle_platform *p = new (std::nothrow) host_handle_generic;
  if (!p) return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  *out = p;
  return 0;
}

vlx_error_code_t os_platform_factory::create_cluster(cluster_handle_platform **, vlx_error_t *err) {
  return set_error(MZL_ERR_NOT_SUPPORTED_ON_OS, err);
}

os_platform_factory &current_platform_factory() { return g_factory ? *g_factory : g_builtin_factory; }
void set_platform_factory(os_platform_factory *factory) { g_factory = factory; }

}  // namespace mzl

namespace {

// Keeps exceptions from leaving the creators below. bad_alloc is itself a std::exception, so its
// handler must come first to give the out-of-memory code.
template <typename Make>
vlx_error_code_t guarded(vlx_error_t *err, Make make) {
  try {
    return make();
  } catch (const std::bad_alloc &) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  } catch (const std::exception &e) {
    return mzl::set_errorf(MZL_ERR_INTERNAL, err, e.what());
  } catch (...) {
    return mzl::set_error(MZL_ERR_INTERNAL, err);
  }
}

}  // namespace

vlx_error_code_t mzl_platform_create_host(mzl::host_handle_platform **out, vlx_error_t *err) {
  return guarded(err, [&] { return mzl::current_platform_factory().create_host(out, err); });
}

vlx_error_code_t mzl_platform_create_cluster(mzl::cluster_handle_platform **out, vlx_error_t *err) {
  return guarded(err, [&] { return mzl::current_platform_factory().create_cluster(out, err); });
}

vlx_error_code_t mzl_platform_create_host_linux(mzl::host_handle_platform **out, vlx_error_t *err) {
  return guarded(err, [&]() -> vlx_error_code_t {
    *out = new mzl::host_handle_linux;
    return 0;
  });
}

// Constructing the handle runs the cluster detection through its cluster_reader. Without a cluster
// that throws, `*out` is not written and the caller gets MZL_ERR_INTERNAL.
vlx_error_code_t mzl_platform_create_cluster_linux(mzl::cluster_handle_platform **out, vlx_error_t *err) {
  return guarded(err, [&]() -> vlx_error_code_t {
    *out = new mzl::cluster_handle_linux;
    return 0;
  });
}

// Takes the text between the quotes of the value attribute: in name="ip" value="prod" the result
// is prod. The quotes around the key make it match whole, so "ip" does not accept name="ipaddr".
// An empty value="" also counts as done and stores an empty string.
bool value_processor::process(const std::string &line) {
  if (line.find("name=\"" + key_ + "\"") == std::string::npos) return false;
  const size_t value = line.find("value=\"");
  if (value == std::string::npos) throw std::runtime_error("Couldn't find " + key_ + " value in '" + line + "'");
  const size_t open = line.find('"', value + 1);
  if (open == std::string::npos)
    throw std::runtime_error("Couldn't find " + key_ + " value open quote in '" + line + "'");
  const size_t close = line.find('"', open + 1);
  if (close == std::string::npos)
    throw std::runtime_error("Couldn't find " + key_ + " value close quote in '" + line + "'");
  *out_ = line.substr(open + 1, close - open - 1);
  return true;
}

bool is_cluster_master_processor::process(const std::string &line) {
  static const std::string kPrefix = "Current DC: ";
  if (line.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  // The prefix is 12 characters long, so the node name starts at index 12. In "Current DC: node1
  // (version" the next space is at 17, and substr(12, 5) gives "node1".
  const size_t end = line.find(' ', 13);
  const std::string node = line.substr(12, end == std::string::npos ? std::string::npos : end - 12);
  *master_ = node == host_;
  *known_ = true;
  return true;
}

// Sets the flags only for a match and never records "not master"; without a match the client's
// defaults stand.
bool is_cluster_manager_master_processor::process(const std::string &line) {
  if (line.find(host_) == std::string::npos || line.find("ONLINE") == std::string::npos) return false;
  *master_ = true;
  *known_ = true;
  return true;
}

bool veritas_name_processor::process(const std::string &line) {
  if (line.empty()) return false;
  std::string text = line;
  // A line without a newline is an out-of-range error (npos past the end).
  text.erase(text.rfind('\n'));
  *out_ = text;
  return true;
}
