#include "status_run.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device_tree.h"
#include "document_reports.h"
#include "status_fields.h"
#include "text_report.h"
#include "tool_common.h"
#include "vlx/tool.h"
#include "vlx/uvxc_transport.h"

namespace vlx_status {

namespace {

const char kBrand[] = "Vortel";
constexpr int32_t kDriverNotLoaded = 27;


struct run_options {
  const char *program = "";
  int format = kStandard;
  uint64_t flags = 0;
  bool show_unavailable = false;
  bool unavailable_detail = false;
  bool errors_and_warnings_only = false;
  bool count = false;
  bool list = false;
  std::vector<const char *> fields;
  const char *device = nullptr;
};

const char *base_name(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Prints a field's slot, or says on `err` that it could not be read.
int print_slot(FILE *out, FILE *err, const char *text) {
  if (text) {
    std::fprintf(out, "%s\n", text);
    return 0;
  }
  std::fputs("Failed to read field.\n", err);
  return 1;
}

// One -F field of the named module, with both unavailable texts on.
int print_field(FILE *out, FILE *err, const char *field, const char *device, const status_library &lib) {
  const char *dot = std::strchr(field, '.');
  if (!dot || dot == field) {
    std::fputs("Invalid field format.  Use --list-fields to see valid fields.\n", err);
    return 2;
  }
  const std::string prefix(field, size_t(dot - field));
  const char *name = dot + 1;
  const char *const *names = nullptr;
  const uint8_t *hidden = nullptr;
  uint64_t count = 0;
  if (prefix == "nbm") {
    names = nbm_field_names.data(), hidden = nbm_field_hidden.data(), count = nbm_field_count;
  } else if (prefix == "adapter") {
    names = adapter_field_names.data(), hidden = adapter_field_hidden.data(), count = adapter_field_count;
  } else if (prefix == "vsu") {
    names = vsu_field_names.data(), hidden = vsu_field_hidden.data(), count = vsu_field_count;
  } else {
    std::fprintf(err, "Invalid field: %s\n", field);
    return 1;
  }
  vlx_error_t e{};
  void *nbm = nullptr;
  if (lib.nbm_create_by_name(device, &nbm, &e) != 0 || !nbm) {
    std::fprintf(err, "Failed to open device with driver loaded: %s\n", device);
    if (nbm) lib.destroy(&nbm, &e);
    return 3;
  }
  uint64_t index = 0;
  int result = 0;
  if (!find_field_index(names, count, name, &index) || hidden[index]) {
    std::fprintf(err, "Invalid field: %s.%s\n", prefix.c_str(), name);
    result = 1;
  } else if (prefix == "nbm") {
    char *slots[nbm_field_count] = {};
    print_nbm_field(nbm, slots, true, true, &index, err, lib);
    result = print_slot(out, err, slots[index]);
    free_field_slots(slots, nbm_field_count);
  } else if (prefix == "adapter") {
    void *adapter = nullptr;
    if (lib.adapter_create(nbm, &adapter, &e) != 0 || !adapter) {
      std::fputs("Failed to open adapter\n", err);
      result = 3;
    } else {
      char *slots[adapter_field_count] = {};
      print_adapter_field(adapter, slots, true, true, &index, err, lib);
      result = print_slot(out, err, slots[index]);
      free_field_slots(slots, adapter_field_count);
    }
    if (adapter) lib.destroy(&adapter, &e);
  } else {
    // Every unit of the module, one slot array for all of them; a module
    // without units says so and still counts as printed.
    char *slots[vsu_field_count] = {};
    void *cursor = nullptr;
    bool any = false;
    while (lib.vsu_iterate(nbm, &cursor, 1, &e)) {
      any = true;
      print_vsu_field(cursor, slots, true, true, &index);
      result = print_slot(out, err, slots[index]);
    }
    if (cursor) lib.destroy(&cursor, &e);
    free_field_slots(slots, vsu_field_count);
    if (!any) {
      std::fputs("Failed to open vsu handle.\n", out);
      result = 0;
    }
  }
  lib.destroy(&nbm, &e);
  return result;
}

// The modules the library walks; none is opened.
unsigned count_modules(const status_library &lib) {
  vlx_error_t e{};
  void *cursor = nullptr;
  unsigned n = 0;
  while (lib.nbm_iterate(&cursor, 1, &e)) ++n;
  if (cursor) lib.destroy(&cursor, &e);
  return n;
}

int report(FILE *out, FILE *err, const run_options &o, bool loaded, const status_library &lib) {
  device_tree *tree = build_device_tree(o.device, o.show_unavailable, o.unavailable_detail, out, err, lib);
  if (!tree) return 3;
  print_report(out, tree, o.format, o.flags, o.device, loaded, o.errors_and_warnings_only);
  free_device_tree(tree, lib);
  return 0;
}

// The proc tree the driver's info nodes are under: the simulated host's
// served devices keep theirs where VLX_PROC_ROOT says.
std::string proc_root() {
  if (uvxc_get_transport() == &uvxc_transport_sim) {
    const char *root = std::getenv("VLX_PROC_ROOT");
    if (root && *root) return root;
  }
  return "/proc";
}

}  // namespace

void print_report(FILE *out, const device_tree *tree, int format, uint64_t flags, const char *device, bool loaded,
                  bool errors_and_warnings_only) {
  if (format == kXml) {
    print_xml_report(out, tree);
    return;
  }
  if (format == kJson) {
    print_json_report(out, tree);
    return;
  }
  if (tree->adapter_count || tree->locked_count)
    print_text_report(out, tree, flags, device, loaded, errors_and_warnings_only);
  else
    std::fputs("No devices were found in this system. Please check if the nubrim-mzl driver is loaded.\n", out);
  if (tree->locked_count)
    std::fprintf(out, "Found %u %s drives currently unavailable (locked) by other processes.\n",
                 unsigned(tree->locked_count), kBrand);
}

void print_usage(FILE *out, const char *program) {
  tool_print_banner(out, program);
  std::fprintf(out, "  General information utility for %s devices.\n", kBrand);
  tool_print_notice(out);
  std::fprintf(out, "usage: %s [<options>] [<dev>]\n", program);
  std::fputs("  <dev> is a pathname to the control device (vxcx).\n", out);
  std::fputs("  Options:\n", out);
  std::fputs("   -a          --all                   Report all available information.\n", out);
  std::fputs("   -e          --err-warn              Report only errors and warnings, with minimal device info.\n",
             out);
  std::fputs("   -d          --data-volume           Report the volume of data read and written.\n", out);
  std::fputs("   -f<spec>    --format <spec>         Format output:\n", out);
  std::fputs("                                          s standard output format (default).\n", out);
  std::fputs("                                          x XML output format.\n", out);
  std::fputs("                                          j JSON output format.\n", out);
  std::fputs("  Additional format options (only valid with XML/JSON output format: -f/--format x/j)\n", out);
  std::fputs("   -u          --unavailable           Show unavailable fields.\n", out);
  std::fputs("   -U          --unavailable-detail    Show unavailable fields and details why.\n", out);
  std::fputs("  Exclusive Options (when used, other options are ignored):\n", out);
  std::fputs("   -F<field>   --field <field>         Print the value for a single field.  Requires that a device be "
             "specified.\n",
             out);
  std::fputs("                                       Multiple -F options may be specified.\n", out);
  std::fputs("   -l          --list-fields           List the fields that can be individually accessed with --field "
             "and exit.\n",
             out);
  std::fprintf(out,
               "   -c          --count                 vlx-board-count mode: Report the number of %s boards "
               "installed.\n",
               kBrand);
  std::fputs("   -v          --version               Print version information.\n", out);
  std::fputs("   -h          --help                  Print the help menu.\n", out);
}

int translate_data_device(const char *path, char *out, size_t size) {
  const std::string root = uvxc_dev_root();
  const std::string pattern = root + "/vlx";
  if (!path || std::strncmp(path, pattern.c_str(), pattern.size()) != 0 || path[pattern.size()] == '\0') return -22;
  // Only the last component enters the path formed, and it must itself
  // name a data device.
  const char *last = std::strrchr(path, '/');
  if (std::strncmp(last + 1, "vlx", 3) != 0 || std::strstr(last + 1, "..")) return -22;
  const std::string node = proc_root() + "/vortel/vlx/" + last + "/data_device";
  const int fd = ::open(node.c_str(), O_RDONLY);
  if (fd < 0) return -5;
  char text[80];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n < 0) return -5;
  text[n] = '\0';
  text[std::strcspn(text, ":\n")] = '\0';
  std::snprintf(out, size, "%s/%s", root.c_str(), text);
  return 0;
}

int status_run(int argc, char **argv, FILE *out, FILE *err, const status_library &lib) {
  run_options o;
  o.program = base_name(argc > 0 && argv[0] ? argv[0] : "vlx-status");
  static const struct option long_options[] = {
      {"all", no_argument, nullptr, 'a'},
      {"vitals", no_argument, nullptr, 'V'},
      {"data-volume", no_argument, nullptr, 'd'},
      {"persistent", no_argument, nullptr, 'p'},
      {"err-warn", no_argument, nullptr, 'e'},
      {"format", required_argument, nullptr, 'f'},
      {"unavailable", no_argument, nullptr, 'u'},
      {"unavailable-detail", no_argument, nullptr, 'U'},
      {"field", required_argument, nullptr, 'F'},
      {"list-fields", no_argument, nullptr, 'l'},
      {"count", no_argument, nullptr, 'c'},
      {"version", no_argument, nullptr, 'v'},
      {"version-full", no_argument, nullptr, 'x'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // A fresh scan on every run, also when one process runs the tool twice.
  optind = 0;
  int c;
  while ((c = getopt_long(argc, argv, "acedF:f:npuUP:lVxvh", long_options, nullptr)) != -1) {
    switch (c) {
      case 'a':
      case 'V':
        o.flags |= kReportAll;
        break;
      case 'd':
        o.flags |= kReportDataVolumes;
        break;
      case 'p':
        o.flags |= kReportPersistent;
        break;
      case 'e':
        o.errors_and_warnings_only = true;
        break;
      case 'f':
        switch (optarg[0]) {
          case 's': o.format = kStandard; break;
          case 'x': o.format = kXml; break;
          case 'j': o.format = kJson; break;
          default:
            print_usage(out, o.program);
            return 2;
        }
        break;
      case 'u':
        o.show_unavailable = true;
        break;
      case 'U':
        o.show_unavailable = true;
        o.unavailable_detail = true;
        break;
      case 'F':
        o.fields.push_back(optarg);
        break;
      case 'l':
        o.list = true;
        break;
      case 'c':
        o.count = true;
        break;
      case 'v':
        std::fprintf(out, "%s\n", tool_build_text());
        return 0;
      case 'x':
        std::fprintf(out, "%s %s\n", tool_build_text(), "6");
        return 0;
      case 'h':
        print_usage(out, o.program);
        return 0;
      default:
        // -n and -P are parsed but refused like any unknown letter.
        std::fprintf(err, "Invalid option %c\n", c);
        print_usage(err, o.program);
        return 2;
    }
  }
  if (optind < argc) o.device = argv[optind];
  if (!o.fields.empty() && !o.device) {
    std::fputs("You must specify a device when using --field.\n", err);
    return 2;
  }
  if (tool_platform_check(o.program, 1) != 0) return 4;
  std::string translated;
  struct stat st {};
  if (o.device && stat(o.device, &st) == 0) {
    char buf[4096];
    if (translate_data_device(o.device, buf, sizeof buf) == 0) {
      translated = buf;
      o.device = translated.c_str();
    }
  }
  vlx_util::tool_take_node_dir(argc, argv);
  const vlx_error_code_t started = mzl_init(0, nullptr);
  if (started != 0 && started != kDriverNotLoaded) {
    tool_print_driver_mismatch(o.program);
    mzl_fini();
    return 10;
  }
  const bool loaded = started == 0;
  int result = 0;
  if (o.list) {
    list_fields(out, false);
  } else if (!loaded) {
    std::fputs("vlx-status requires the driver to be loaded on this platform.  Exiting.\n", err);
    std::fflush(err);
    vlx_util::tool_print_node_dir_hint();
    result = 3;
  } else if (o.count) {
    std::fprintf(out, "%u\n", count_modules(lib));
  } else if (!o.fields.empty()) {
    for (const char *f : o.fields) result |= print_field(out, err, f, o.device, lib);
  } else {
    result = report(out, err, o, loaded, lib);
  }
  mzl_fini();
  return result;
}

}  // namespace vlx_status
