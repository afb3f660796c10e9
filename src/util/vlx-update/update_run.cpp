#include "update_run.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "mzl/handles/fw_archive_handle.h"
#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/mzl_error.h"
#include "mzl/handles/mzl_nbm.h"
#include "mzl/handles/mzl_update.h"
#include "vlx/tool.h"

namespace vlx_update {

namespace {

enum long_only : int {
  opt_nor_address = 256,
  opt_fpga,
  opt_smp,
  opt_smpbase,
  opt_ctrl_pdi,
  opt_adapter_pdi,
  opt_bypass_ecc,
  opt_bypass_barrier,
  opt_bypass_uptodate,
  opt_optrom,
  opt_optrom_clear,
  opt_disable_uefi,
  opt_optrom_nor_address,
  opt_attached,
  opt_enable_uefi,
};

const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"force", no_argument, nullptr, 'f'},
    {"pretend", no_argument, nullptr, 'p'},
    {"part", required_argument, nullptr, 'P'},
    {"list", no_argument, nullptr, 'l'},
    {"clear-lock", no_argument, nullptr, 'c'},
    {"quiet", no_argument, nullptr, 'q'},
    {"version", no_argument, nullptr, 'v'},
    {"device", required_argument, nullptr, 'd'},
    {"all-yes", no_argument, nullptr, 'y'},
    {"NORaddr", required_argument, nullptr, opt_nor_address},
    {"fpga", no_argument, nullptr, opt_fpga},
    {"smp", no_argument, nullptr, opt_smp},
    {"smpbase", no_argument, nullptr, opt_smpbase},
    {"ctrl-pdi", no_argument, nullptr, opt_ctrl_pdi},
    {"adapter-pdi", no_argument, nullptr, opt_adapter_pdi},
    {"bypass-ecc", no_argument, nullptr, opt_bypass_ecc},
    {"bypass-barrier", no_argument, nullptr, opt_bypass_barrier},
    {"bypass-uptodate", no_argument, nullptr, opt_bypass_uptodate},
    {"optrom", no_argument, nullptr, opt_optrom},
    {"optrom-clear", no_argument, nullptr, opt_optrom_clear},
    {"disable-uefi", no_argument, nullptr, opt_disable_uefi},
    {"NOROptRomAddr", required_argument, nullptr, opt_optrom_nor_address},
    {"attached", no_argument, nullptr, opt_attached},
    {"enable-uefi", no_argument, nullptr, opt_enable_uefi},
    {nullptr, 0, nullptr, 0},
};

using text_getter = const char *(*)(mzl_handle_t, vlx_error_t *);
using flag_getter = uint8_t (*)(mzl_handle_t, vlx_error_t *);
using value_getter = uint64_t (*)(mzl_handle_t, vlx_error_t *);

struct part_getters {
  flag_getter has_before;
  text_getter before;
  flag_getter has_after;
  text_getter after;
  flag_getter has_result;
  value_getter result;
};

// Indexed by part kind.
const part_getters kParts[] = {
    {mzl_nbm_update_has_controller_before_ver, mzl_nbm_update_controller_before_ver,
     mzl_nbm_update_has_controller_after_ver, mzl_nbm_update_controller_after_ver, mzl_nbm_update_has_fpga_result,
     mzl_nbm_update_fpga_result},
    {mzl_nbm_update_has_smp_before_ver, mzl_nbm_update_smp_before_ver, mzl_nbm_update_has_smp_after_ver,
     mzl_nbm_update_smp_after_ver, mzl_nbm_update_has_smp_result, mzl_nbm_update_smp_result},
    {mzl_nbm_update_has_smpbase_before_ver, mzl_nbm_update_smpbase_before_ver,
     mzl_nbm_update_has_smpbase_after_ver, mzl_nbm_update_smpbase_after_ver, mzl_nbm_update_has_smpbase_result,
     mzl_nbm_update_smpbase_result},
    {mzl_nbm_update_has_smpctrl_before_ver, mzl_nbm_update_smpctrl_before_ver,
     mzl_nbm_update_has_smpctrl_after_ver, mzl_nbm_update_smpctrl_after_ver, mzl_nbm_update_has_ctrlpdi_result,
     mzl_nbm_update_ctrlpdi_result},
    {mzl_nbm_update_has_smpadapt_before_ver, mzl_nbm_update_smpadapt_before_ver,
     mzl_nbm_update_has_smpadapt_after_ver, mzl_nbm_update_smpadapt_after_ver, mzl_nbm_update_has_adaptpdi_result,
     mzl_nbm_update_adaptpdi_result},
    {mzl_nbm_update_has_uefi_before_ver, mzl_nbm_update_uefi_before_ver, mzl_nbm_update_has_uefi_after_ver,
     mzl_nbm_update_uefi_after_ver, mzl_nbm_update_has_optrom_result, mzl_nbm_update_optrom_result},
};

// The order in which the library programs the parts, and so lists them.
const int kListOrder[] = {part_controller, part_smpbase, part_smp, part_smpctrl, part_smpadapt, part_uefi};

std::string text_of(flag_getter has, text_getter get, mzl_handle_t h) {
  vlx_error_t e{};
  if (!h || !has(h, &e)) return {};
  return shown(get(h, &e));
}

// A number of --NORaddr or --NOROptRomAddr: decimal, hexadecimal after 0x,
// octal after a leading 0; anything else or a value beyond 32 bits is
// refused.
bool read_address(const char *arg, uint32_t &v) {
  if (!arg || !*arg || *arg == '-' || *arg == '+') return false;
  errno = 0;
  char *end = nullptr;
  const unsigned long long n = std::strtoull(arg, &end, 0);
  if (errno != 0 || *end != '\0' || n > 0xFFFFFFFFull) return false;
  v = uint32_t(n);
  return true;
}

void select_part(update_settings &s, int kind) {
  s.all_parts = false;
  s.last_part = kind;
}

}  // namespace

void print_usage(FILE *out, const char *program) {
  vlx_util::tool_print_usage_banner(out, program);
  std::fprintf(out, "Summary: %s is a tool for updating Kelvane firmware\n", program);
  std::fprintf(out, "   Note: %s MUST NOT be used while the Kelvane is attached\n", program);
  std::fputs("\n", out);
  std::fprintf(out, "Usage: %s [OPTION] nzrfile\n", program);
  std::fprintf(out, "   The default action is to upgrade all %s devices with firmware\n   contained in the nzrfile.\n",
               "Vortel");
  std::fputs(
      "   -h, --help                      help message (this screen)\n"
      "   -f, --force                     force upgrade (bypass all validation) \n"
      "                                     (may result in data loss)\n"
      "   --bypass-ecc                    bypasses ECC compatibility validation \n"
      "   --bypass-barrier                bypasses barrier version validation \n"
      "   --bypass-uptodate               bypasses already up to date validation \n"
      "   -y, --all-yes                   confirm all warning messages \n"
      "   -d, --device                    specify a device to update (ex: /dev/vxc0)\n"
      "   -p, --pretend                   show what updates would be done\n"
      "                                     (firmware will not be modified)\n"
      "   -l, --list                      list the firmware available in the archive\n"
      "   -c, --clear-lock                clears locks placed on a device\n"
      "   -q, --quiet                     quiet mode - do not show update progress\n"
      "   -v, --version                   display version information\n",
      out);
}

int parse_update_options(int argc, char **argv, update_settings &s) {
  const char *program = vlx_util::tool_program_name(argv[0]);
  optind = 0;  // a fresh scan also when a run before this one parsed
  int c;
  while ((c = getopt_long(argc, argv, "hfd:pqyP:clvd:", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'h':
        print_usage(stdout, program);
        return 0;
      case 'v':
        std::printf("%s\n", tool_build_text());
        return 0;
      case 'f':
        s.force = true;
        s.bypass = 7;
        break;
      case 'p': s.pretend = true; break;
      case 'P': s.part_number = optarg; break;
      case 'l': s.list = true; break;
      case 'c': s.clear_lock = true; break;
      case 'q': s.quiet = true; break;
      case 'y': s.yes = true; break;
      case 'd':
        if (s.devices.size() >= vlx_util::kMaxDevices) {
          print_usage(stderr, program);
          return 2;
        }
        s.devices.push_back(optarg);
        break;
      case opt_nor_address:
      case opt_optrom_nor_address: {
        uint32_t v = 0;
        if (!read_address(optarg, v)) {
          print_usage(stderr, program);
          return 2;
        }
        if (c == opt_nor_address) {
          s.has_nor_address = true;
          s.nor_address = v;
        } else {
          s.has_optrom_nor_address = true;
          s.optrom_nor_address = v;
        }
        break;
      }
      case opt_fpga:
        select_part(s, part_controller);
        s.program_fpga = true;
        break;
      case opt_smp:
        select_part(s, part_smp);
        s.program_smp = true;
        break;
      case opt_smpbase:
        select_part(s, part_smpbase);
        s.program_smpbase = true;
        break;
      case opt_ctrl_pdi:
        select_part(s, part_smpctrl);
        s.program_ctrlpdi = true;
        break;
      case opt_adapter_pdi:
        select_part(s, part_smpadapt);
        s.program_adaptpdi = true;
        break;
      case opt_optrom:
        select_part(s, part_uefi);
        s.program_optrom = true;
        s.wipe_optrom = false;
        break;
      case opt_enable_uefi:
        s.program_optrom = true;
        s.wipe_optrom = false;
        break;
      case opt_optrom_clear:
      case opt_disable_uefi:
        s.all_parts = false;
        s.program_optrom = false;
        s.wipe_optrom = true;
        s.clear_lock = false;
        break;
      case opt_bypass_uptodate: s.bypass |= 1; break;
      case opt_bypass_ecc: s.bypass |= 2; break;
      case opt_bypass_barrier: s.bypass |= 4; break;
      case opt_attached: s.attached = true; break;
      default:
        print_usage(stderr, program);
        return 2;
    }
  }
  const int words = argc - optind;
  const bool clearing = s.wipe_optrom || s.clear_lock;
  if (clearing ? words > 1 : words != 1) {
    print_usage(stderr, program);
    return 2;
  }
  if (!clearing) s.archive = argv[optind];
  if (s.part_number && s.devices.empty()) {
    std::fprintf(stderr, "Error: you must specify a device (using -s or -d) when using -P\n");
    return 2;
  }
  if (s.force && s.devices.empty()) {
    std::fprintf(stderr, "Error: you must specify a device (using -s or -d) when using -f.\n");
    return 2;
  }
  if (s.wipe_optrom && s.attached) {
    std::fprintf(stderr, "Error: you cannot perform an attached update when disabling UEFI.\n");
    return 2;
  }
  if (s.attached && !s.quiet)
    std::printf("Note: The --attached option is no longer required and will be removed in a future release.\n");
  return -1;
}

std::string shown(const char *text) {
  std::string r = text ? text : "";
  for (char &ch : r) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7F) ch = '?';
  }
  return r;
}

std::string update_part_name(int kind) {
  mzl_handle_t entry = nullptr;
  vlx_error_t e{};
  if (mzl_create_fw_archive_entry(nullptr, kind, 0, &entry, &e) != 0) return {};
  std::string name;
  if (mzl_has_type_name(entry, &e)) name = shown(mzl_type_name(entry, &e));
  mzl_destroy(&entry, &e);
  return name;
}

void update_part_line(std::string &text, int kind, mzl_handle_t update, uint64_t wanted) {
  const std::string name = update_part_name(kind);
  if (wanted == part_failed) {
    if (!text.empty()) text += ", ";
    text += name;
    return;
  }
  const part_getters &g = kParts[kind];
  const std::string before = text_of(g.has_before, g.before, update);
  const std::string after = text_of(g.has_after, g.after, update);
  if (!text.empty()) text += "\n";
  if (!before.empty() && !after.empty()) {
    text += "  Updated " + name + " from " + before + " to " + after;
  } else if (!after.empty()) {
    text += "  Installed " + name + " " + after;
  } else if (!before.empty()) {
    text += "  Updated " + name + " from " + before;
  } else {
    text += "  Installed " + name;
  }
}

std::string update_part_list(mzl_handle_t update, uint64_t wanted) {
  std::string text;
  for (int kind : kListOrder) {
    vlx_error_t e{};
    const part_getters &g = kParts[kind];
    if (update && g.has_result(update, &e) && g.result(update, &e) == wanted)
      update_part_line(text, kind, update, wanted);
  }
  return text;
}

void report_update_result(const vlx_util::tool_device_table &t, size_t i, const char *name,
                          const update_settings &s, result_flags &flags, int &code) {
  const vlx_error_t &rec = t.err[i];
  mzl_handle_t nbm = t.nbm[i];
  mzl_handle_t up = t.op[i];
  vlx_error_t e{};
  const std::string message = shown(rec.message);
  if (rec.domain == 0 && (rec.code == 0 || rec.code == MZL_ERR_FIRMWARE_UP_TO_DATE)) {
    if (s.quiet) return;
    if (rec.code == 0 && s.pretend) {
      // Pretending checks the archive against the module; the programming
      // itself, which a real run may still fail at, is not tried.
      std::printf(" %s - pretend: archive checked, nothing programmed\n", name);
      return;
    }
    if (rec.code == 0) {
      if (s.all_parts) {
        std::printf(" %s - successfully updated the following:\n", name);
        const bool after_version = up && (mzl_nbm_update_has_fw_after_major_ver(up, &e) ||
                                          mzl_nbm_update_has_fw_after_minor_ver(up, &e) ||
                                          mzl_nbm_update_has_fw_after_micro_ver(up, &e));
        if (nbm && mzl_has_fw_current_version(nbm, &e) && after_version &&
            mzl_nbm_update_has_fw_after_revision(up, &e)) {
          std::printf(" Updated the firmware from %s rev %u to %u.%u.%u rev %u\n",
                      shown(mzl_fw_current_version(nbm, &e)).c_str(), mzl_fw_current_revision(nbm, &e),
                      mzl_nbm_update_fw_after_major_ver(up, &e), mzl_nbm_update_fw_after_minor_ver(up, &e),
                      mzl_nbm_update_fw_after_micro_ver(up, &e), mzl_nbm_update_fw_after_revision(up, &e));
        }
        std::printf("%s\n", update_part_list(up, part_updated).c_str());
      } else if (s.wipe_optrom) {
        std::printf(" %s - successfully erased %s area\n", name, update_part_name(part_uefi).c_str());
      } else {
        std::string line;
        update_part_line(line, s.last_part, up, part_updated);
        std::printf(" %s - %s\n", name, line.c_str());
      }
      flags.reboot_needed = true;
      return;
    }
    std::printf(" %s - already up to date", name);
    if (s.all_parts) {
      if (nbm && mzl_has_fw_current_version(nbm, &e) && mzl_has_fw_current_revision(nbm, &e))
        std::printf(" %s rev %u", shown(mzl_fw_current_version(nbm, &e)).c_str(), mzl_fw_current_revision(nbm, &e));
    } else {
      const part_getters &g = kParts[s.last_part];
      const std::string before = text_of(g.has_before, g.before, up);
      if (!before.empty()) std::printf(" %s", before.c_str());
    }
    std::printf("\n");
    return;
  }
  if (rec.domain == 0 && rec.code == MZL_ERR_VC_NOT_SUPPORTED) {
    std::printf("Warning: %s - %s\n", name, message.c_str());
    return;
  }
  const uint32_t c = rec.domain == 0 ? uint32_t(rec.code) : 0xFFFFFFFFu;
  switch (c) {
    case 1: std::fprintf(stderr, "Error: Unable to open CSR for device '%s'.\n", name); break;
    case 2: std::fprintf(stderr, "Error: Could not find device '%s'.\n", name); break;
    case 3: std::fprintf(stderr, "Error: Unable to open '%s'. Permission denied.\n", name); break;
    case 8: std::fprintf(stderr, "Error: Device '%s' is in an invalid state to update firmware.\n", name); break;
    case 12: std::fprintf(stderr, "Error: Unable to read midprom from device '%s'.\n", name); break;
    case 23: std::fprintf(stderr, "Operation cancelled by user for device '%s'.\n", name); break;
    case 24:
      if (s.attached) std::fprintf(stderr, "Attached update not supported on this hardware: %s\n", name);
      std::fprintf(stderr, "Error: Device '%s' must be detached to update firmware.\n", name);
      break;
    case 49:
      std::fprintf(stderr, "Error: Unable to determine current firmware version for device '%s'.\n", name);
      break;
    case 50:
      if (s.archive) {
        std::fprintf(stderr, "Error: Unable to open firmware file %s for '%s'.\n", s.archive, name);
      } else {
        std::fprintf(stderr, "Error: Operation requires a firmware file\n");
      }
      break;
    case 51: std::fprintf(stderr, "Error: Invalid firmware file %s for '%s'.\n", s.archive ? s.archive : "", name); break;
    case 52: {
      std::string part;
      if (s.part_number) {
        part = shown(s.part_number);
      } else if (up) {
        part = shown(mzl_nbm_update_part_number(up, &e));
      }
      std::fprintf(stderr, "Error: Firmware file does not contain firmware for device '%s', part '%s'.\n", name,
                   part.c_str());
      break;
    }
    case 54: {
      uint32_t bmaj = 0, bmin = 0, bmic = 0, brev = 0;
      if (up) {
        bmaj = mzl_nbm_update_fw_before_major_ver(up, &e);
        bmin = mzl_nbm_update_fw_before_minor_ver(up, &e);
        bmic = mzl_nbm_update_fw_before_micro_ver(up, &e);
        brev = mzl_nbm_update_fw_before_revision(up, &e);
      }
      std::fprintf(stderr,
                   "Error: Update from current firmware %u.%u.%u.%u to target firmware for device '%s' is not "
                   "allowed.\n",
                   bmaj, bmin, bmic, brev, name);
      uint32_t dmaj = 0, dmin = 0, dmic = 0, fmaj = 0, fmin = 0, fmic = 0, frev = 0;
      if (nbm) {
        dmaj = mzl_driver_barrier_major_ver(nbm, &e);
        dmin = mzl_driver_barrier_minor_ver(nbm, &e);
        dmic = mzl_driver_barrier_micro_ver(nbm, &e);
        fmaj = mzl_fw_barrier_major_ver(nbm, &e);
        fmin = mzl_fw_barrier_minor_ver(nbm, &e);
        fmic = mzl_fw_barrier_micro_ver(nbm, &e);
        frev = mzl_fw_barrier_revision(nbm, &e);
      }
      std::fprintf(stderr, "\tPlease install the firmware from driver v%u.%u.%u (firmware v%u.%u.%u.%u)\n", dmaj, dmin,
                   dmic, fmaj, fmin, fmic, frev);
      std::fprintf(stderr, "\t   and also load that driver before trying this update again.\n");
      break;
    }
    case 55:
      std::fprintf(stderr, "Error: Firmware and hardware ECC level mismatch for device '%s'.\n", name);
      std::fprintf(stderr, "\tForcing an upgrade to this firmware will result in data loss.\n");
      break;
    case 57:
    case 59:
    case 90:
    case 100: {
      std::string list = update_part_list(up, part_failed);
      if (up && mzl_nbm_update_has_version_result(up, &e) && mzl_nbm_update_version_result(up, &e) == part_failed)
        list += list.empty() ? "VERSION" : ", VERSION";
      std::fprintf(stderr, "Error: Firmware programming failure on device '%s' [%s].\n", name, list.c_str());
      std::fprintf(stderr, "WARNING: THIS DEVICE MAY BECOME INOPERABLE UNLESS THE\n");
      std::fprintf(stderr, "FIRMWARE IS SUCCESSFULLY UPDATED BEFORE THE NEXT REBOOT.\n");
      flags.retry_failed = true;
      break;
    }
    case 87:
    case 89: std::fprintf(stderr, "Error: %s\n", message.c_str()); break;
    case 96:
      std::fprintf(stderr, "Error: Device '%s': %s It is probably in minimal mode or not detached.\n", name,
                   message.c_str());
      break;
    default:
      std::fprintf(stderr, "Error: Device '%s' had an error while updating. %s\n", name, message.c_str());
      break;
  }
  code = vlx_util::tool_exit_code(&rec);
}

void print_closing_advice(const result_flags &flags) {
  if (flags.retry_failed) {
    std::printf("\nPlease retry failed updates before rebooting.\n");
  } else if (flags.reboot_needed) {
    std::printf("\nPlease reboot this machine to activate new firmware.\n");
  }
  std::fflush(stdout);
}

namespace {

void print_archive_error(const char *path, const vlx_error_t &e, bool walking) {
  const std::string message = shown(e.message);
  if (!walking && e.domain == 0 && e.code == MZL_ERR_NZR_NOT_FOUND) {
    std::fprintf(stderr, "Error: '%s' does not exist.\n", path);
  } else if (!walking && e.domain == 0 && e.code == MZL_ERR_NZR_INVALID) {
    std::fprintf(stderr, "Error: '%s' is not a valid firmware archive.\n", path);
  } else if (e.domain == 0 && (e.code == 6 || e.code == 36 || (walking && e.code == 1))) {
    std::fprintf(stderr, "Error: %s\n", message.c_str());
  } else {
    std::fprintf(stderr, "Error: Encountered unhandled error.\n       %s\n", message.c_str());
  }
}

}  // namespace

int list_archive(const char *path) {
  mzl_handle_t archive = nullptr;
  vlx_error_t e{};
  if (mzl_create_fw_archive_handle(path, &archive, &e) != 0) {
    print_archive_error(path, e, false);
    return 1;
  }
  std::printf("Available firmware:\n");
  std::printf("  %-28s%-12s%-16s%s\n", "Part Number Or Firmware ID", "Type", "Version", "File");
  mzl_handle_t entry = nullptr;
  int code = 0;
  for (;;) {
    e = vlx_error_t{};
    if (!mzl_fw_archive_entry_iterate(archive, &entry, 1, &e)) {
      if (e.code != 0 || e.domain != 0) {
        print_archive_error(path, e, true);
        code = 1;
      }
      break;
    }
    vlx_error_t g{};
    const std::string type = mzl_has_type_name(entry, &g) ? shown(mzl_type_name(entry, &g)) : std::string();
    const std::string version = mzl_has_fw_version(entry, &g) ? shown(mzl_fw_version(entry, &g)) : std::string();
    const std::string file = mzl_has_file_name(entry, &g) ? shown(mzl_file_name(entry, &g)) : std::string();
    if (mzl_has_part_number(entry, &g)) {
      std::printf("  %-28s%-12s%-16s%s\n", shown(mzl_part_number(entry, &g)).c_str(), type.c_str(), version.c_str(),
                  file.c_str());
    } else {
      std::printf("  %-12s%-16s%s\n", type.c_str(), version.c_str(), file.c_str());
    }
  }
  if (entry) mzl_destroy(&entry, &e);
  mzl_destroy(&archive, &e);
  return code;
}

int clear_locks(const update_settings &s) {
  if (s.devices.empty()) {
    std::fprintf(stderr, "Error: you must specify a device (using -d) when using -c to clear locks.\n");
    return 2;
  }
  for (const char *path : s.devices) {
    mzl_handle_t lock = nullptr;
    vlx_error_t e{};
    if (mzl_nbm_ioctl_lock_create_by_name(path, &lock, &e) != 0) {
      std::fprintf(stderr, "Error: Could not find device '%s'.\n", path);
      return 1;
    }
    const vlx_error_code_t r = mzl_nbm_ioctl_lock_clear_lock(lock, &e);
    vlx_error_t d{};
    mzl_destroy(&lock, &d);
    if (r != 0) {
      // A path that opens no control device is refused here: the lock
      // handle is made for any path and only its requests find out.
      if (e.domain == 0 && e.code == MZL_ERR_DEVICE_NOT_FOUND) {
        std::fprintf(stderr, "Error: Could not find device '%s'.\n", path);
      } else {
        std::fprintf(stderr, "Error: failed to clear the lock.\n");
      }
      return 1;
    }
  }
  return 0;
}

namespace {

// Sets up the update of device i, asks its questions; false with the
// device's record filled when it is not to run.
bool prepare_device(vlx_util::tool_device_table &t, size_t i, const update_settings &s) {
  vlx_error_t *err = &t.err[i];
  if (mzl_nbm_update_create_from_nzr(t.nbm[i], s.archive, &t.op[i], err) != 0) return false;
  mzl_handle_t u = t.op[i];
  if (s.pretend && mzl_nbm_update_set_pretend(u, 1, err) != 0) return false;
  if (!s.all_parts || mzl_nbm_update_set_program_optrom(u, s.program_optrom, err) != 0) {
    if (mzl_nbm_update_set_program_fpga(u, s.program_fpga, err) != 0 ||
        mzl_nbm_update_set_program_smp(u, s.program_smp, err) != 0 ||
        mzl_nbm_update_set_program_smpbase(u, s.program_smpbase, err) != 0 ||
        mzl_nbm_update_set_program_ctrlpdi(u, s.program_ctrlpdi, err) != 0 ||
        mzl_nbm_update_set_program_adaptpdi(u, s.program_adaptpdi, err) != 0 ||
        mzl_nbm_update_set_program_optrom(u, s.program_optrom, err) != 0 ||
        mzl_nbm_update_set_wipe_optrom(u, s.wipe_optrom, err) != 0)
      return false;
  }
  if (s.part_number && mzl_nbm_update_set_override_part_number(u, s.part_number, err) != 0) return false;
  if (s.bypass && mzl_nbm_update_set_bypass_check(u, s.bypass, err) != 0) return false;
  if (!(s.yes && s.quiet)) {
    vlx_error_t e{};
    bool warned = false;
    if (mzl_nbm_update_has_forcing_downgrade(u, &e) && mzl_nbm_update_forcing_downgrade(u, &e)) {
      std::printf("WARNING: YOU ARE ATTEMPTING TO FORCE A FIRMWARE VERSION DOWNGRADE - THIS MAY RESULT IN DATA LOSS\n");
      warned = true;
    }
    if (s.attached) {
      std::printf(
          "\nWARNING: YOU ARE ATTEMPTING TO UPDATE WHILE DEVICE IS ATTACHED - PLEASE BE AWARE:\n"
          "\t* All active I/O should be quiesced BEFORE updating firmware while device is attached\n"
          "\t* The device will operate in synchronous mode during the attached update process, which will reduce "
          "performance of any I/O issued during the update\n"
          "\t* A reboot is required immediately after the update completes\n\n");
      warned = true;
    }
    if (mzl_nbm_update_has_fw_after_major_ver(u, &e) && mzl_nbm_update_has_fw_before_major_ver(u, &e) &&
        mzl_nbm_update_fw_after_major_ver(u, &e) > mzl_nbm_update_fw_before_major_ver(u, &e)) {
      std::printf(
          "WARNING: IF YOU ARE UPGRADING FROM MZL 2.x.x, AFTER THIS FIRMWARE UPDATE YOU WILL BE REQUIRED TO PERFORM "
          "A LOW-LEVEL VLX-FORMAT, WHICH WILL ERASE ALL USER DATA ON THE DEVICE. SEE RELEASE NOTES FOR FURTHER "
          "INFORMATION.\n");
      warned = true;
    }
    std::fflush(stdout);
    if (warned && !s.yes && !tool_confirm(nullptr, nullptr)) {
      mzl_set_error(MZL_ERR_CANCELED, err);
      return false;
    }
  }
  if (s.has_nor_address && mzl_nbm_update_set_nor_address(u, s.nor_address, err) != 0) return false;
  if (s.has_optrom_nor_address && mzl_nbm_update_set_optrom_nor_address(u, s.optrom_nor_address, err) != 0)
    return false;
  if (s.attached && mzl_nbm_update_set_attached_update_enabled(u, 1, err) != 0) return false;
  return true;
}

int run_updates(const update_settings &s) {
  if (!s.quiet && s.pretend) std::printf("PRETENDING: no changes are being made.\n\n");
  auto table = std::make_unique<vlx_util::tool_device_table>();
  vlx_util::tool_device_table &t = *table;
  // The names the lines use: the -d paths, or the library's names of the
  // modules found.
  std::vector<std::string> names;
  if (s.devices.empty()) {
    mzl_handle_t cursor = nullptr;
    vlx_error_t e{};
    uint8_t free_previous = 1;
    while (names.size() < vlx_util::kMaxDevices && mzl_nbm_iterate(&cursor, free_previous, &e)) {
      vlx_error_t g{};
      const bool updatable = mzl_has_nbm_capabilities(cursor, &g) && (mzl_nbm_capabilities(cursor, &g) & 1u);
      if (!updatable) {
        free_previous = 1;
        continue;
      }
      t.nbm[names.size()] = cursor;
      names.push_back(mzl_has_device_name(cursor, &g) ? shown(mzl_device_name(cursor, &g)) : std::string("?"));
      free_previous = 0;
    }
    for (size_t i = 0; i < names.size(); ++i) t.path[i] = names[i].c_str();
  } else {
    for (size_t i = 0; i < s.devices.size(); ++i) {
      t.path[i] = s.devices[i];
      if (mzl_nbm_create_by_name(s.devices[i], &t.nbm[i], &t.err[i]) != 0) {
        t.nbm[i] = nullptr;
        t.failed[i] = 1;
      }
    }
  }
  vlx_util::tool_install_interrupt_handler();
  const size_t n = t.count();
  for (size_t i = 0; i < n; ++i) {
    if (t.failed[i]) continue;
    if (!prepare_device(t, i, s)) t.failed[i] = 1;
  }
  int code = 0;
  if (n == 0) {
    if (!s.quiet) {
      std::fprintf(stderr, "Error: No vortel devices found.\n");
      std::printf("\n");
      code = 3;
    }
    vlx_util::tool_release(t, "update");
    return code;
  }
  vlx_util::run_options o;
  o.label = "Updating";
  o.waiting_text = "\nPlease wait for reprogram to finish, otherwise your device may get into a bad state.\n";
  // Said once the programming runs, not before a refusal; a pretended run
  // programs nothing.
  if (!s.pretend)
    o.started_text =
        "WARNING: DO NOT TURN OFF POWER OR RUN ANY KELVANE UTILITIES WHILE THE FIRMWARE UPDATE IS IN PROGRESS\n"
        "  Please wait...this could take a while\n\n";
  o.quiet = s.quiet;
  vlx_util::tool_run_operations(t, o);
  if (s.quiet) std::printf("\n");
  result_flags flags;
  for (size_t i = 0; i < n; ++i) report_update_result(t, i, t.path[i], s, flags, code);
  std::fflush(stdout);
  vlx_util::tool_release(t, "update");
  print_closing_advice(flags);
  return code;
}

}  // namespace

int update_run(int argc, char **argv) {
  const char *program = vlx_util::tool_program_name(argv[0]);
  if (argc < 2) {
    print_usage(stderr, program);
    return 2;
  }
  if (tool_platform_check(program, 1) != 0) return 4;
  // The options come before the device library starts: the help, the
  // version and the listing of an archive (which only reads the file) need
  // no driver and no card.
  vlx_util::tool_take_node_dir(argc, argv);
  update_settings s;
  const int parsed = parse_update_options(argc, argv, s);
  if (parsed >= 0) return parsed;
  if (s.list) {
    // The unlock code opens the archive's entry texts; without a driver
    // the start fails, and the archive is read all the same.
    vlx_error_t ignored{};
    mzl_init(uintptr_t(MZL_UNLOCK_CODE), &ignored);
    const int code = list_archive(s.archive ? s.archive : "");
    mzl_fini();
    return code;
  }
  // The unlock code opens the update's private settings (the part flags,
  // NOR addresses, the part-number override) and the archive's entry texts.
  const int started = vlx_util::tool_start_library(program, uintptr_t(MZL_UNLOCK_CODE), vlx_util::start_style::update);
  if (started) return started;
  int code = 0;
  if (s.clear_lock) {
    code = clear_locks(s);
    mzl_fini();
  } else {
    code = run_updates(s);
  }
  return code;
}

}  // namespace vlx_update
