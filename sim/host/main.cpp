// vlx-host: runs the simulated host with the driver module.
//
//   vlx-host [--once | --serve] [--dev-dir DIR] [--cards N] [--media DIR]
//            [--board-class N] [--part-number TEXT] [--log FILE]
//            [--clock real|manual|fast=FACTOR] [--card-feature LIST] [--dual]
//            [--slot-link GENxWIDTH] [--withhold NODE] [name=value ...]
//
// Starts the host, plugs N simulated golden cards (default 1; with
// --media each keeps its NAND in DIR/card<i>.nand across runs, else in a
// temporary file removed at the end; --board-class sets the board class
// and --part-number the board part number their manufacturing information
// names), loads the module with
// the given module parameters and shows every kernel log line (on stderr, or
// in FILE). With --once (the default) it then unloads the module and stops
// the host; with --serve it first serves the control devices to other
// processes in DIR (default $VLX_DEV_DIR, else /dev) until SIGINT or SIGTERM;
// a DIR that another process serves is refused before anything starts.
// The exit status is 0 when load and unload succeeded and, with --serve,
// no card model flagged a driver fault (each is reported at exit).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_devices.h"
#include "host_run.h"
#include "vmk/devsrv.h"
#include "vmk/sim.h"

namespace {

// The highest board class the driver knows a board or an adapter by.
constexpr int kMaxBoardClass = 16;

void usage(FILE *out) {
  std::fprintf(out,
               "usage: vlx-host [--once | --serve] [--dev-dir DIR] [--cards N] [--media DIR]\n"
               "                [--board-class N] [--part-number TEXT] [--log FILE]\n"
               "                [--clock real|manual|fast=FACTOR]\n"
               "                [--card-feature LIST] [--dual] [--slot-link GENxWIDTH]\n"
               "                [--withhold NODE]\n"
               "                [name=value ...]\n"
               "  Loads the driver module with the given module parameters and shows the\n"
               "  kernel log; --serve serves the control devices until SIGINT or SIGTERM;\n"
               "  then unloads the module.\n"
               "  --once               load, then unload at once (the default)\n"
               "  --serve              serve the control devices until SIGINT or SIGTERM\n"
               "  --dev-dir DIR        where --serve serves them (default $VLX_DEV_DIR, else /dev)\n"
               "  --cards N            simulated cards, 1 to 16 (default 1)\n"
               "  --media DIR          card i keeps its NAND in DIR/card<i>.nand across runs\n"
               "                       (default: temporary files removed at the end)\n"
               "  --board-class N      the board class the cards' manufacturing information\n"
               "                       names, 1 to 16 (default 7: a board with its serial\n"
               "                       number; 14 with --dual)\n"
               "  --part-number TEXT   the board part number of the manufacturing information\n"
               "  --log FILE           the kernel log to FILE (default standard error)\n"
               "  --clock real|manual|fast=FACTOR  the host's clock (default real)\n"
               "  --card-feature LIST  comma-separated board features of every card:\n"
               "                       smp (board management processor and bootloader,\n"
               "                       the PDI port and the management network),\n"
               "                       nor-id=0x891C (NOR part with small bottom blocks),\n"
               "                       jtag (JTAG port with the controller device),\n"
               "                       firmware-type=3 (firmware with the option-ROM base\n"
               "                       register; one pipeline),\n"
               "                       pcie-errors=BITS (PCI Express device status error\n"
               "                       bits 0x1 to 0xF raised once the module is loaded),\n"
               "                       temperature=C (every card's FPGA temperature held at\n"
               "                       C degrees Celsius from the module load on),\n"
               "                       power-loss-at=N (the power goes at the NAND array's\n"
               "                       Nth program or erase since the card was plugged in)\n"
               "  --dual               every card has two pipelines: two flash modules on one\n"
               "                       dual-controller adapter\n"
               "  --slot-link GENxWIDTH  the link of the slot above every card, such as 3x16\n"
               "                       (generation 1 to 3, 1 to 32 lanes; default: the card's own)\n"
               "  --withhold NODE      with --serve, leave the control device NODE (such as vxc0)\n"
               "                       unserved, as a host that passes on only some controllers\n"
               "  name=value           a module parameter (repeatable)\n"
               "  -h, --help           this text\n");
}

}  // namespace

int main(int argc, char **argv) {
  const char *log_path = nullptr;
  int clock_mode = VMK_SIM_CLOCK_REAL;
  double speed = 1.0;
  std::vector<const char *> params;
  bool serve = false;
  const char *dev_dir = nullptr;
  int cards = 1;
  const char *media_dir = nullptr;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--once") {
      serve = false;
    } else if (a == "--serve") {
      serve = true;
    } else if (a == "--dev-dir" && i + 1 < argc) {
      dev_dir = argv[++i];
    } else if (a == "--cards" && i + 1 < argc) {
      char *end = nullptr;
      long n = std::strtol(argv[++i], &end, 10);
      if (!end || *end != '\0' || n < 1 || n > 16) {
        std::fprintf(stderr, "vlx-host: bad card count '%s' (1 to 16)\n", argv[i]);
        return 2;
      }
      cards = int(n);
    } else if (a == "--board-class" && i + 1 < argc) {
      char *end = nullptr;
      long n = std::strtol(argv[++i], &end, 10);
      if (!end || *end != '\0' || n < 1 || n > kMaxBoardClass) {
        std::fprintf(stderr, "vlx-host: bad board class '%s' (1 to %d)\n", argv[i], kMaxBoardClass);
        return 2;
      }
      vlx_host_set_board_class(int(n));
    } else if (a == "--part-number" && i + 1 < argc) {
      const std::string pn = argv[++i];
      // A board item holds at most 255 bytes of printable text.
      bool ok = !pn.empty() && pn.size() < 256;
      for (char ch : pn) ok = ok && ch > ' ' && ch < 0x7f;
      if (!ok) {
        std::fprintf(stderr, "vlx-host: bad part number '%s'\n", argv[i]);
        return 2;
      }
      vlx_host_set_part_number(argv[i]);
    } else if (a == "--dual") {
      vlx_host_set_dual(true);
    } else if (a == "--slot-link" && i + 1 < argc) {
      // GEN x WIDTH, as the link status holds them: generation 1 to 3,
      // 1 to 32 lanes.
      unsigned speed = 0, width = 0;
      char tail = 0;
      if (std::sscanf(argv[++i], "%ux%u%c", &speed, &width, &tail) != 2 || speed < 1 || speed > 3 || width < 1 ||
          width > 32) {
        std::fprintf(stderr, "vlx-host: bad slot link '%s' (GENxWIDTH, such as 3x16)\n", argv[i]);
        return 2;
      }
      vlx_host_set_slot_link(speed, width);
    } else if (a == "--withhold" && i + 1 < argc) {
      vmk_sim_devsrv_withhold(argv[++i]);
    } else if (a == "--card-feature" && i + 1 < argc) {
      if (vlx_host_set_card_features(argv[++i]) != 0) return 2;
    } else if (a == "--media" && i + 1 < argc) {
      media_dir = argv[++i];
    } else if (a == "--log" && i + 1 < argc) {
      log_path = argv[++i];
    } else if (a == "--clock" && i + 1 < argc) {
      std::string c = argv[++i];
      if (c == "real") {
        clock_mode = VMK_SIM_CLOCK_REAL;
      } else if (c == "manual") {
        clock_mode = VMK_SIM_CLOCK_MANUAL;
      } else if (c.rfind("fast=", 0) == 0) {
        char *end = nullptr;
        speed = std::strtod(c.c_str() + 5, &end);
        if (!end || *end != '\0' || !(speed > 0)) {
          std::fprintf(stderr, "vlx-host: bad clock speed '%s'\n", c.c_str() + 5);
          return 2;
        }
        clock_mode = VMK_SIM_CLOCK_FAST;
      } else {
        std::fprintf(stderr, "vlx-host: bad clock '%s'\n", c.c_str());
        return 2;
      }
    } else if (a.find('=') != std::string::npos && a[0] != '-') {
      params.push_back(argv[i]);
    } else {
      usage(stderr);
      return 2;
    }
  }

  // The control-device directory is this server's alone: one that another
  // process serves (or that is missing) ends the run before anything
  // starts (its log file untouched too), that process's nodes untouched.
  if (serve) {
    const int rc = vmk_sim_devsrv_hold(dev_dir);
    if (rc != 0) {
      char why[512];
      vmk_sim_devsrv_describe(rc, dev_dir, why, sizeof why);
      std::fprintf(stderr, "vlx-host: %s\n", why);
      return 1;
    }
  }

  FILE *sink = stderr;
  if (log_path) {
    sink = std::fopen(log_path, "w");
    if (!sink) {
      std::fprintf(stderr, "vlx-host: cannot open %s: %s\n", log_path, std::strerror(errno));
      return 1;
    }
  }

  // Before the host starts its threads: they inherit the blocked signals.
  if (serve) vlx_host_block_signals();

  vlx_host_run_config cfg;
  cfg.clock_mode = clock_mode;
  cfg.clock_speed = speed;
  cfg.log_sink = sink;
  cfg.cards = cards;
  cfg.media_dir = media_dir;
  cfg.params = params;
  int status = vlx_host_run_start(cfg);
  if (vlx_host_run_loaded() && serve && vlx_host_serve_until_signal(dev_dir) != 0) status = 1;
  if (vlx_host_run_stop() != 0) status = 1;
  // A served host reports the driver faults its cards flagged and fails:
  // the processes it served cannot see them.
  if (serve)
    for (const std::string &fault : vlx_host_run_faults()) {
      std::fprintf(sink, "vlx-host: %s\n", fault.c_str());
      if (sink != stderr) std::fprintf(stderr, "vlx-host: %s\n", fault.c_str());
      status = 1;
    }
  if (sink != stderr) std::fclose(sink);
  return status;
}
