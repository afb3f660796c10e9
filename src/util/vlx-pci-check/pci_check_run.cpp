/*
 * Parses the command line into a settings record, gets a device table from the caller's scan
 * function and runs a checker over it, whose flags become the exit code. Options are read first,
 * so help and usage errors return without a scan. Lacking rights brings a warning and the run goes
 * on, while a table with no device beyond the placeholder ends it. Table and access come in as
 * parameters, so the same path serves the library and built devices.
 */
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "pci_check.h"
#include "tool_common.h"
#include "vlx/tool.h"

namespace vlx_pci_check {

namespace {

// Each long name returns its short letter, so one switch handles both spellings; the null row ends
// the table for getopt_long.
const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},    {"ereport", no_argument, nullptr, 'e'},
    {"verbose", no_argument, nullptr, 'v'}, {"findall", no_argument, nullptr, 'f'},
    {"retrain", no_argument, nullptr, 'r'}, {"nowrite", no_argument, nullptr, 'n'},
    {"yes", no_argument, nullptr, 'y'},     {"disable", required_argument, nullptr, 'd'},
    {"opt", no_argument, nullptr, 'o'},     {"optimize", required_argument, nullptr, 'O'},
    {nullptr, 0, nullptr, 0},
};

void print_usage(FILE *out, const char *p) {
  vlx_util::tool_print_usage_banner(out, p);
  std::fprintf(out, "Summary: %s checks for errors on the PCI bus tree, specifically for Kelvanes.\n", p);
  std::fprintf(out, "   It is perfectly normal to see a few correctable errors when %s is initially\n", p);
  std::fputs("   run.  Subsequent runs should only reveal one or two errors for several hours of operation.\n\n", out);
  std::fprintf(out, "   %s MUST be used while the driver is loaded.\n\n", p);
  std::fprintf(out, "usage: %s -[hvfrnyod]\n", p);
  std::fputs(
      "        -h  Usage\n"
      "        -e  Enable PCI-e error reporting.\n"
      "        -v  Print extra data about the hardware\n"
      "        -f  Scan every device in the system\n"
      "        -r  Force link to retrain\n"
      "        -n  Perform no config space writes\n"
      "        -y  Yes is forced when asked to continue. (Windows)\n"
      "        -d  1 disable link, or 0 bring link up\n"
      "        -o  optimize link settings\n",
      out);
}

// The entries point into the library's own table, which must stay in place while the checker uses
// them. A failed scan gives an empty table, which the caller reports like a system without cards.
std::vector<table_entry> library_table() {
  std::vector<table_entry> t;
  if (pci_scan_devices(1) != 0) return t;
  const int n = pci_device_count();
  pci_device_t *first = pci_get_device_table();
  for (int i = 0; i < n; ++i) t.push_back(table_entry{first + i, nullptr, 0});
  return t;
}

}  // namespace

int pci_check_run_with(int argc, char **argv, const std::function<std::vector<table_entry>()> &scan,
                       const system_access &access) {
  const char *program = vlx_util::tool_program_name(argv[0]);
  settings s;
  // Zero makes glibc's getopt start afresh, which repeated calls in one process need; opterr 0
  // silences its own messages in favour of the usage text.
  optind = 0;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "ehvfnryoO:d:", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'h':
        print_usage(stdout, program);
        return 0;
      case 'e': s.enable_reporting = true; break;
      case 'v': ++s.verbosity; break;
      case 'f': s.find_all = true; break;
      case 'n': s.no_write = true; break;
      case 'r': s.retrain = true; break;
      case 'y': break;
      case 'o': s.optimize = true; break;
      // -O implies -o. Its size code n means 128 << n bytes, so 2 asks for 512.
      case 'O':
        s.optimize = true;
        s.optimize_target = std::atoi(optarg);
        break;
      case 'd': s.link_disable = std::atoi(optarg); break;
      default:
        print_usage(stderr, program);
        return 1;
    }
  }
  if (optind != argc) {
    print_usage(stderr, program);
    return 1;
  }
  // An empty function counts as no rights, since calling it would throw.
  if (!(access.superuser && access.superuser())) {
    std::fputs("\nTo get bus bandwidth and PCIe information you must run this utility as root.\n", stderr);
  }
  std::vector<table_entry> table = scan();
  // The table's first entry is the placeholder at 0000:00:00.0: with
  // nothing else, no control device answered and there is no tree to walk.
  bool any = false;
  for (const table_entry &e : table)
    any = any || (e.dev && (e.dev->domain || e.dev->bus || e.dev->device || e.dev->function));
  if (!any) {
    std::fputs("Error: no Kelvane control device was found; is the driver loaded?\n", stderr);
    vlx_util::tool_print_node_dir_hint();
    // The same value as the checker's error flag, bit 1.
    return 2;
  }
  checker check(std::move(table), s, access);
  return check.run();
}

int pci_check_run(int argc, char **argv) { return pci_check_run_with(argc, argv, library_table, library_access()); }

}  // namespace vlx_pci_check
