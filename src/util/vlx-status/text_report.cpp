// The standard text report over the device tree: most lines print the
// slot texts the field tables stored; the masks, states and flags that
// decide which lines appear are asked of the handles the tree keeps.
#include "text_report.h"

#include <cinttypes>
#include <string>

namespace vlx_status {

namespace {

// A slot's text by field name, or null.
template <size_t N>
const char *slot_text(char *const *slots, const std::array<const char *, N> &names, const char *name) {
  // The name is looked up at run time, so a misspelt one gives null just as an unset slot does,
  // and the item quietly drops out of the report. The slots must come from the same kind of entry
  // as the name table, because the index found in one is used in the other.
  uint64_t i = 0;
  return find_field_index(names.data(), N, name, &i) ? slots[i] : nullptr;
}
// These wrappers tie each entry type to its own name table, so a call can't pair a module's slots
// with the adapter names.
const char *A(const adapter_entry *a, const char *name) { return slot_text(a->slots, adapter_field_names, name); }
const char *M(const module_entry *m, const char *name) { return slot_text(m->slots, nbm_field_names, name); }
const char *V(const vsu_entry *v, const char *name) { return slot_text(v->slots, vsu_field_names, name); }
// Stands in for a missing slot wherever the text goes straight into a "%s", since passing null
// there is undefined.
const char *or_text(const char *text, const char *otherwise) { return text ? text : otherwise; }

// Items of one line, ", " before every item but the first present.
class items {
 public:
  explicit items(FILE *out) : out_(out) {}
  // A null value drops the label as well and leaves any_ alone, so the separator still falls
  // correctly: name null, "PN:" set and "Alt PN:" set gives one comma, between the last two. An
  // empty string is not null and is printed with its label.
  void add(const char *label, const char *value) {
    if (!value) return;
    if (any_) std::fputs(", ", out_);
    std::fprintf(out_, "%s%s", label, value);
    any_ = true;
  }

 private:
  FILE *out_;
  bool any_ = false;
};

// Numbers asked of a handle compare on their low 32 bits.
uint32_t low32(uint64_t v) { return uint32_t(v); }

// Native means the handle reports no OEM number or one whose low 32 bits are zero, and there is
// also no OEM SKU text. Either sign alone makes the product an OEM one, so callers can't assume
// oem_sku is set when this returns false.
bool native_product(mzl_handle_t h, const char *oem_sku) {
  return (!mzl_has_oem(h, nullptr) || low32(mzl_oem(h, nullptr)) == 0) && !oem_sku;
}

// Writes the tab and the newline whatever the values are, so a call always ends its line; module
// lists rely on this after printing the device name. For an OEM product second_serial is ignored
// and part gives way to oem_sku, which may be null and then drops the item.
void identity_line(FILE *out, bool native, const char *oem_sku, const char *name, const char *part,
                   const char *serial, const char *second_serial, const char *oem_serial) {
  std::fputs("\t", out);
  items i(out);
  i.add("", name);
  if (native) {
    i.add("Product Number:", part);
    i.add("SN:", serial);
    i.add("VLX SN:", second_serial);
  } else {
    i.add("Product Number:", oem_sku);
    // Callers for modules pass a null OEM serial, so their plain serial is what appears here.
    i.add("SN:", oem_serial ? oem_serial : serial);
  }
  std::fputs("\n", out);
}

// Unlike identity_line, this writes nothing at all when the three texts are null. A native product
// shows both part numbers under separate labels, an OEM product a single one.
void part_number_line(FILE *out, bool native, const char *name, const char *legacy, const char *replacement) {
  if (!name && !legacy && !replacement) return;
  std::fputs("\t", out);
  items i(out);
  i.add("", name);
  if (native) {
    i.add("PN:", legacy);
    i.add("Alt PN:", replacement);
  } else {
    // An empty replacement counts as none: "" with legacy "123" prints "PN:123".
    i.add("PN:", replacement && *replacement ? replacement : legacy);
  }
  std::fputs("\n", out);
}

// Both versions are needed; with one missing the line is left out rather than printed half filled.
void smp_line(FILE *out, const char *app, const char *boot) {
  if (app && boot) std::fprintf(out, "\tSMP(AVR) Versions: App Version: %s, Boot Version: %s\n", app, boot);
}

// A missing reading is stated as unavailable, in contrast to the link line, which disappears.
void slot_power_line(FILE *out, const char *watts) {
  if (watts)
    std::fprintf(out, "\tPCIe slot available power: %sW\n", watts);
  else
    std::fputs("\tPCIe slot available power: unavailable\n", out);
}

// A correctable error alone is not worth the line.
void bus_errors_line(FILE *out, mzl_handle_t h) {
  const bool correctable = mzl_has_pcie_correctable_errors(h, nullptr) != 0;
  const bool nonfatal = mzl_has_pcie_nonfatal_errors(h, nullptr) != 0;
  const bool fatal = mzl_has_pcie_fatal_errors(h, nullptr) != 0;
  const bool unsupported = mzl_has_pcie_unrecognized_reqs(h, nullptr) != 0;
  // This test has to come before the title is written. Correctable errors are still listed beside
  // a worse kind, for example "correctable, fatal".
  if (!nonfatal && !fatal && !unsupported) return;
  std::fputs("\tPCIe bus errors: ", out);
  items i(out);
  i.add("", correctable ? "correctable" : nullptr);
  i.add("", nonfatal ? "non-fatal" : nullptr);
  i.add("", fatal ? "fatal" : nullptr);
  i.add("", unsupported ? "unsupported request" : nullptr);
  std::fputs("\n", out);
}

// The three texts form one sentence, so it is printed whole or not at all.
void link_line(FILE *out, const char *lanes, const char *speed, const char *bandwidth) {
  if (lanes && speed && bandwidth)
    std::fprintf(out, "\tPCIe negotiated link: %s lanes at %s Gt/sec each, %s MBytes/sec total\n", lanes, speed,
                 bandwidth);
}

// Shared by the full storage unit block and the short list inside a module's details. It starts
// with a tab and ends the line, so a caller may put a name in front but must not add a newline.
void id_line(FILE *out, const vsu_entry *v) {
  std::fprintf(out, "\tID:%s, UUID:%s\n", or_text(V(v, "numeric_id"), "unavailable"),
               or_text(V(v, "persistent_uid"), "unavailable"));
}

// Items of a bus reading line, a blank between them.
void bus_line(FILE *out, const char *title, const char *const (&labels)[3], const char *const (&values)[3],
              const char *unit) {
  // Checked before the title goes out, so a bus without readings leaves no bare heading.
  if (!values[0] && !values[1] && !values[2]) return;
  std::fputs(title, out);
  bool any = false;
  for (int k = 0; k < 3; ++k) {
    // Skips the label along with the value. Current and power have no minimum, so their callers
    // pass null in the middle position: "avg 2" and "max 3" in amperes give "avg 2A max 3A".
    if (!values[k]) continue;
    std::fprintf(out, "%s%s%s%s", any ? " " : "", labels[k], values[k], unit);
    any = true;
  }
  std::fputs("\n", out);
}

// Converts to decimal gigabytes, not binary ones: 1,200,000,000,000 bytes become 1200. The
// arithmetic is in float, which holds about seven significant digits. The precision set here stays
// on the stream after the call.
void capacity(report_stream &s, uint64_t bytes) {
  s.precision = 2;
  std::fputs("\t", s.out);
  s.print_float(float(bytes) / 1000000000.0f);
  std::fputs(" GBytes device size\n", s.out);
}

std::string grouped(uint64_t v) {
  std::string digits = std::to_string(v), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits left are a multiple of three. For 1234567 that is at i =
    // 1 (six left) and i = 4 (three left), giving "1,234,567". The test on i keeps a number such
    // as 100, with three left at the start, from opening with a comma.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The short form keeps the heading, the identity line and the list of modules and skips everything
// between. The caller leaves out adapters marked unknown.
void adapter_block(report_stream &s, const adapter_entry *a, uint64_t flags, bool short_form) {
  FILE *out = s.out;
  // Decided once from the adapter's handle and used again for the modules listed below, so that
  // list follows the adapter's OEM status. module_block decides afresh from the module's own
  // handle.
  const bool native = native_product(a->handle, A(a, "oem_sku"));
  std::fprintf(out, "Adapter: %s\n", or_text(A(a, "board_kind"), "unavailable"));
  identity_line(out, native, A(a, "oem_sku"), A(a, "product_name"), A(a, "part_number_sku"), A(a, "serial_number"),
                A(a, "vlx_serial_number"), A(a, "oem_serial_number"));
  if (!short_form) {
    if (flags & kReportPartNumbers)
      part_number_line(out, native, A(a, "board_name"), A(a, "part_number_legacy"),
                       A(a, "oem_part_number_replacement"));
    if (flags & kReportSmpVersions) smp_line(out, A(a, "smp_app_version"), A(a, "smp_boot_version"));
    // The value is asked for only once the matching "has" call says it exists; the same pairing is
    // used for optional values further down.
    if (mzl_has_external_power_override(a->handle, nullptr) && mzl_external_power_override(a->handle, nullptr))
      std::fputs("\tExternal Power Override: ON\n", out);
    // Missing external power is reported whatever the flags are, while the connected case is shown
    // only on request. If the handle has no such value, neither line appears.
    if (mzl_has_external_power_connected(a->handle, nullptr)) {
      if (mzl_external_power_connected(a->handle, nullptr)) {
        if (flags & kReportExternalPower) std::fputs("\tExternal Power: connected\n", out);
      } else {
        std::fputs("\tExternal Power: NOT connected\n", out);
      }
    }
    if (flags & kReportVoltages) {
      bus_line(out, "\tPCIe Bus voltage: ", {"avg ", "min ", "max "},
               {A(a, "bus_volts"), A(a, "bus_min_volts"), A(a, "bus_peak_volts")}, "V");
      bus_line(out, "\tPCIe Bus current: ", {"avg ", "", "max "}, {A(a, "bus_amps"), nullptr, A(a, "bus_peak_amps")},
               "A");
      bus_line(out, "\tPCIe Bus power: ", {"avg ", "", "max "}, {A(a, "bus_watts"), nullptr, A(a, "bus_peak_watts")},
               "W");
    }
    // Reads the stored text by its first character: null, an empty string (its terminator is below
    // '0') and "0" all print Disabled, while "1" goes on to the limit. The unsigned cast keeps
    // bytes above 127 from comparing as negative. An enabled monitor without a limit text prints
    // no line.
    const char *monitor = A(a, "power_monitor_enabled");
    if (!monitor || static_cast<unsigned char>(monitor[0]) <= '0')
      std::fputs("\tPCIe Power limit threshold: Disabled\n", out);
    else if (const char *limit = A(a, "power_limit_watts"))
      std::fprintf(out, "\tPCIe Power limit threshold: %sW\n", limit);
    if (flags & kReportSlotPower) slot_power_line(out, A(a, "pcie_slot_power_watts"));
    if (flags & kReportBusErrors) bus_errors_line(out, a->handle);
    if (flags & kReportLink)
      link_line(out, A(a, "pcie_link_lanes"), A(a, "pcie_link_speed_gtps"), A(a, "pcie_bandwidth_mbps"));
  }
  // Printed in both forms, and also when the adapter has no modules.
  std::fputs("\tConnected Nubrim modules:\n", out);
  for (uint16_t j = 0; j < a->module_count; ++j) {
    const module_entry *m = a->modules[j];
    // The name ends in a colon without a newline because identity_line supplies the tab and
    // finishes the line.
    if (const char *name = M(m, "device_name")) std::fprintf(out, "\t  %s:", name);
    // The "VLX SN:" item carries what its label names.
    identity_line(out, native, A(a, "oem_sku"), nullptr, M(m, "part_number_sku"), M(m, "serial_number"),
                  M(m, "vlx_serial_number"), nullptr);
  }
  std::fputs("\n", out);
}

void vsu_block(report_stream &s, const vsu_entry *v, uint64_t flags) {
  FILE *out = s.out;
  // The tree may hold a null storage unit entry. It gets a notice here, and the return keeps the
  // lookups below from dereferencing it.
  if (!v) {
    std::fputs("Information for a VSU is unavailable.\n\n", out);
    return;
  }
  std::fprintf(out, "%s\tState: %s, Type: %s\n", or_text(V(v, "device_name"), "vsu"),
               or_text(V(v, "vsu_state"), "unavailable"), or_text(V(v, "vsu_type"), "unavailable"));
  id_line(out, v);
  // Capacity comes from the handle, not from a slot, because the conversion needs the number
  // itself.
  if (mzl_has_size_bytes(v->handle, nullptr))
    capacity(s, mzl_size_bytes(v->handle, nullptr));
  else
    std::fputs("\tCapacity information not available.\n", out);
  if (flags & kReportFormat) {
    // The sector size decides whether the format line appears at all; each of its two parts is
    // then printed only if its text was stored.
    if (mzl_has_sector_size_bytes(v->handle, nullptr)) {
      std::fputs("\tFormat: ", out);
      if (const char *n = V(v, "sector_count")) std::fprintf(out, "%s sectors", n);
      if (const char *n = V(v, "sector_size_bytes")) std::fprintf(out, " of %s bytes", n);
      std::fputs("\n", out);
    } else {
      std::fputs("\tBlock information not available.\n", out);
    }
    if (const char *n = V(v, "in_use_physical_sectors")) std::fprintf(out, "\tSectors In Use: %s\n", n);
    if (const char *n = V(v, "max_physical_allowed_sectors"))
      std::fprintf(out, "\tMax Physical Sectors Allowed: %s\n", n);
    if (const char *n = V(v, "min_physical_reserved_sectors"))
      std::fprintf(out, "\tMin Physical Sectors Reserved: %s\n", n);
  }
  std::fputs("\n", out);
}

// Body of the long form. It expects module_block to have printed the state and identity lines
// already, and takes the warning and error masks from there instead of asking the handle again.
void module_details(report_stream &s, const adapter_entry *a, const module_entry *m, uint64_t flags, bool native,
                    uint64_t warnings, uint64_t errors) {
  FILE *out = s.out;
  mzl_handle_t h = m->handle;
  // True when some flag other than kReportPersistent is set among the low 32 bits; higher bits
  // don't count. It gates lines that have no flag of their own, the option ROM and the active
  // media.
  const bool any_flag = (uint32_t(flags) & ~uint32_t(kReportPersistent)) != 0;
  if (warnings || errors)
    std::fputs("!! --->\tThere are active errors or warnings on this device!  Read below for details.\n", out);
  if (flags & kReportPartNumbers)
    part_number_line(out, native, M(m, "board_name"), M(m, "part_number_legacy"), M(m, "oem_part_number_replacement"));
  if (flags & kReportSmpVersions) smp_line(out, M(m, "smp_app_version"), M(m, "smp_boot_version"));
  // The location is given relative to the adapter's board and serial, so it is left out for an
  // unknown adapter.
  if (!a->unknown) {
    if (const char *location = M(m, "location_in_adapter")) {
      std::fprintf(out, "\tLocated in slot %s", location);
      if (const char *board = A(a, "board_name")) std::fprintf(out, " of %s", board);
      if (const char *serial = A(a, "vlx_serial_number")) std::fprintf(out, " SN:%s", serial);
      std::fputs("\n", out);
    }
  }
  // State zero prints nothing. The reason is nested here so that it can't appear without its
  // warning.
  if (mzl_has_write_throttling_state(h, nullptr) && low32(mzl_write_throttling_state(h, nullptr)) != 0) {
    std::fprintf(out, "\tWARNING: %s\n", or_text(M(m, "write_throttling_state"), ""));
    if (const char *why = M(m, "write_throttling_reason")) std::fprintf(out, "\t    %s\n", why);
  }
  // Only the value 1 prints the line; any other level is silent.
  if (mzl_has_write_reg_total_level(h, nullptr) && low32(mzl_write_reg_total_level(h, nullptr)) == 1)
    std::fputs("\tWrite governing: Active\n", out);
  // For a capable module, an enabled value that is absent counts the same as one that is off, so
  // both print the line.
  if (mzl_has_lifetime_ext_capable(h, nullptr) && mzl_lifetime_ext_capable(h, nullptr) &&
      !(mzl_has_lifetime_ext_enabled(h, nullptr) && mzl_lifetime_ext_enabled(h, nullptr)))
    std::fputs("\tWrite lifespan extender disabled.\n", out);
  // The line needs both values to exist and the flag to be set. "protected" then takes both being
  // true: available but not enabled prints "not available".
  if (mzl_has_powerloss_protect_avail(h, nullptr) && mzl_has_powerloss_protect_enabled(h, nullptr) &&
      (flags & kReportPowerloss)) {
    const bool on = mzl_powerloss_protect_avail(h, nullptr) && mzl_powerloss_protect_enabled(h, nullptr);
    std::fprintf(out, "\tPowerloss protection: %s\n", on ? "protected" : "not available");
  }
  if (const char *since = M(m, "write_pwr_throttling_sec_since_last"))
    std::fprintf(out, "\tLast Power Monitor Incident: %s sec\n", since);
  {
    // The line is always written, even with neither text. The comma depends on the address, so a
    // slot number alone directly follows "PCI:".
    std::fputs("\tPCI:", out);
    const char *address = M(m, "pci_addr");
    if (address) std::fputs(address, out);
    if (const char *slot = M(m, "pci_slot_num")) std::fprintf(out, "%sSlot Number:%s", address ? ", " : "", slot);
    std::fputs("\n", out);
  }
  // The vendor id speaks for all four ids; any of the others without a text prints as empty.
  if ((flags & kReportVendor) && mzl_has_pci_vendor_id(h, nullptr))
    std::fprintf(out, "\tVendor:%s, Device:%s, Sub vendor:%s, Sub device:%s\n", or_text(M(m, "pci_vendor_id"), ""),
                 or_text(M(m, "pci_device_id"), ""), or_text(M(m, "pci_subsys_vendor_id"), ""),
                 or_text(M(m, "pci_subsys_device_id"), ""));
  if (const char *fw = M(m, "fw_current_version")) {
    std::fprintf(out, "\tFirmware v%s", fw);
    if (const char *rev = M(m, "fw_current_revision")) std::fprintf(out, ", rev %s", rev);
    if (const char *status = M(m, "fw_current_release_status")) std::fprintf(out, " %s", status);
    std::fputs("\n", out);
  }
  // All four parts must exist, but only major, minor and micro are tested for a value. 0.0.0
  // therefore means nothing is waiting, even if the revision is nonzero, while 0.0.1 prints the
  // line.
  if (mzl_has_fpga_unactivated_major_ver(h, nullptr) && mzl_has_fpga_unactivated_minor_ver(h, nullptr) &&
      mzl_has_fpga_unactivated_micro_ver(h, nullptr) && mzl_has_fpga_unactivated_revision(h, nullptr) &&
      (mzl_fpga_unactivated_major_ver(h, nullptr) || mzl_fpga_unactivated_minor_ver(h, nullptr) ||
       mzl_fpga_unactivated_micro_ver(h, nullptr))) {
    if (const char *version = M(m, "fpga_unactivated_version")) {
      std::fprintf(out, "\t  Unactivated Firmware v%s", version);
      if (const char *rev = M(m, "fpga_unactivated_revision")) std::fprintf(out, ", rev %s", rev);
    }
    std::fputs(" -- Reboot required to activate\n", out);
  }
  if (any_flag) {
    if (const char *rom = M(m, "optrom_current_version")) {
      std::fprintf(out, "\tUEFI Option ROM v%s", rom);
      if (const char *rev = M(m, "optrom_current_revision")) std::fprintf(out, ", rev %s", rev);
      // The state completes the option ROM line, so it has to come before the newline, and it is
      // left off when the handle has no such value.
      if (mzl_has_optrom_enabled(h, nullptr))
        std::fputs(mzl_optrom_enabled(h, nullptr) ? " Enabled" : " Disabled", out);
      std::fputs("\n", out);
    }
  }
  if (mzl_has_size_bytes(h, nullptr))
    capacity(s, mzl_size_bytes(h, nullptr));
  else
    std::fputs("\tGeometry and capacity information not available.\n", out);
  if (flags & kReportFormat) {
    // The title goes out first because both branches finish the same line. Having a format version
    // is what marks the module as formatted.
    std::fputs("\tFormat: ", out);
    if (mzl_has_format_version(h, nullptr)) {
      if (const char *v = M(m, "format_version")) std::fprintf(out, "v%s, ", v);
      if (const char *n = M(m, "sector_count")) std::fprintf(out, "%s sectors", n);
      if (const char *n = M(m, "sector_size_bytes")) std::fprintf(out, " of %s bytes", n);
    } else {
      std::fputs("not low-level formatted", out);
    }
    std::fputs("\n", out);
  }
  if (flags & kReportSlotPower) slot_power_line(out, M(m, "pcie_slot_power_watts"));
  if (flags & kReportBusErrors) bus_errors_line(out, h);
  if (flags & kReportLink)
    link_line(out, M(m, "pcie_link_lanes"), M(m, "pcie_link_speed_gtps"), M(m, "pcie_bandwidth_mbps"));
  // The peak is only an addition to the current reading; without a current reading it isn't shown.
  if (const char *t = M(m, "temp_internal_deg_c")) {
    std::fprintf(out, "\tInternal temperature: %s degC", t);
    if (const char *peak = M(m, "temp_internal_peak_deg_c")) std::fprintf(out, ", max %s degC", peak);
    std::fputs("\n", out);
  }
  // The internal and auxiliary rails are independent, so one may appear without the other.
  if (flags & kReportVoltages) {
    if (const char *v = M(m, "vccint_avg_volts")) {
      std::fprintf(out, "\tInternal voltage: avg %sV", v);
      if (const char *peak = M(m, "vccint_peak_volts")) std::fprintf(out, ", max %sV", peak);
      std::fputs("\n", out);
    }
    if (const char *v = M(m, "vccaux_avg_volts")) {
      std::fprintf(out, "\tAux voltage: avg %sV", v);
      if (const char *peak = M(m, "vccaux_peak_volts")) std::fprintf(out, ", max %sV", peak);
      std::fputs("\n", out);
    }
  }
  if (mzl_has_reserve_status(h, nullptr))
    std::fprintf(out, "\tReserve space status: %s; Reserves: %s%%, warn at %s%%\n", or_text(M(m, "reserve_status"), ""),
                 or_text(M(m, "reserve_space_pct"), ""), or_text(M(m, "reserve_warning_threshold_percent"), ""));
  if (any_flag && mzl_has_active_media_pct(h, nullptr))
    std::fprintf(out, "\tActive media: %s%%\n", or_text(M(m, "active_media_pct"), ""));
  if ((flags & kReportRatedEndurance) && mzl_has_rated_endurance_tbytes(h, nullptr)) {
    // Set again here because capacity() sets it only for modules that report a size, so an earlier
    // value can't be relied on.
    s.precision = 2;
    std::fputs("\tRated PBW: ", out);
    // Terabytes to petabytes: a rating of 5500 is printed from 5.5.
    s.print_float(float(mzl_rated_endurance_tbytes(h, nullptr)) / 1000.0f);
    std::fputs(" PB", out);
    if (const char *left = M(m, "rated_writes_remaining_percent")) std::fprintf(out, ", %s%% remaining", left);
    std::fputs("\n", out);
  }
  // These counters are read from the handle as numbers because grouped() inserts the commas
  // itself.
  if (flags & kReportDataVolumes)
    std::fprintf(out, "\tLifetime data volumes:\n\t   Physical bytes written: %s\n\t   Physical bytes read   : %s\n",
                 grouped(mzl_total_physical_bytes_written(h, nullptr)).c_str(),
                 grouped(mzl_total_physical_bytes_read(h, nullptr)).c_str());
  if (flags & kReportRamUsage)
    std::fprintf(out, "\tRAM usage:\n\t   Current: %s bytes\n\t   Peak   : %s bytes\n",
                 grouped(mzl_ram_usage_current_bytes(h, nullptr)).c_str(),
                 grouped(mzl_ram_usage_peak_bytes(h, nullptr)).c_str());
  // Storage units are listed only in state 2, the same condition under which module_block prints
  // their full blocks afterwards.
  if (mzl_has_nbm_state(h, nullptr) && low32(mzl_nbm_state(h, nullptr)) == 2 && m->vsu_count) {
    std::fputs("\tContained VSUs:\n", out);
    for (uint16_t k = 0; k < m->vsu_count; ++k) {
      const vsu_entry *v = m->vsus[k];
      // A null entry is passed over silently here; vsu_block is where it gets its notice.
      if (!v) continue;
      std::fprintf(out, "\t  %s:", or_text(V(v, "device_name"), "vsu"));
      id_line(out, v);
    }
  }
}

// The library's warning of a module whose last format did not finish.
constexpr uint64_t kWarningFormatInterrupted = uint64_t(1) << 13;

// Prints the state, the identity, then either the details or a one-line verdict, then the active
// messages and last the storage units. Both forms share everything but the middle part.
void module_block(report_stream &s, const adapter_entry *a, const module_entry *m, uint64_t flags, bool short_form) {
  FILE *out = s.out;
  mzl_handle_t h = m->handle;
  if (const char *name = M(m, "device_name")) std::fprintf(out, "%s\t", name);
  // The three masks are read once, so the state text, the notice in the details and the message
  // lists below all work from the same values.
  const uint64_t info = mzl_current_info(h, nullptr);
  const uint64_t warnings = mzl_current_warnings(h, nullptr);
  const uint64_t errors = mzl_current_errors(h, nullptr);
  if (mzl_has_nbm_state(h, nullptr)) {
    const uint32_t state = low32(mzl_nbm_state(h, nullptr));
    const char *text = or_text(M(m, "nbm_state"), "");
    // Needs both state 0 and the interrupted-format bit. State 0 with other warnings falls through
    // to the last branch and prints its stored text.
    if (state == 0 && (warnings & kWarningFormatInterrupted)) {
      // Detached, with nothing it could be attached from.
      std::fputs("Not formatted (interrupted format)", out);
    } else if (state == 5) {
      std::fprintf(out, "Status unknown: Driver is in MINIMAL MODE:\n\t\t%s", or_text(M(m, "minimal_mode_reason"), ""));
    } else if (state == 6 || state == 7) {
      // This text brings its own newline, and the one after the chain follows it, so an empty line
      // separates the alarm from the identity.
      std::fprintf(out, "%s: DEVICE IS OFFLINE. ALL READS AND WRITES WILL FAIL!\n", text);
    } else {
      std::fputs(text, out);
      const char *progress = M(m, "client_progress_pct");
      // Progress is shown for any state reaching this branch except 2, for example " (40%)" after
      // the state text.
      if (state != 2 && progress) std::fprintf(out, " (%s%%)", progress);
    }
  } else {
    std::fputs("Status unknown", out);
  }
  std::fputs("\n", out);
  const bool native = native_product(h, M(m, "oem_sku"));
  identity_line(out, native, M(m, "oem_sku"), M(m, "board_name"), M(m, "part_number_sku"), M(m, "serial_number"),
                nullptr, nullptr);
  // Info messages don't count against the verdict: a module with only info set prints it and then
  // its ACTIVE INFO list.
  if (short_form) {
    if (!warnings && !errors) std::fputs("\n\tNo warnings or errors detected.\n", out);
  } else {
    module_details(s, a, m, flags, native, warnings, errors);
  }
  // One printer, made anew for each module, is passed to all three lists.
  vlx::err_warn_printer printer;
  if (info) {
    std::fputs("\n\tACTIVE INFO:\n", out);
    vlx::print_info_messages(s, printer, info, h);
  }
  if (warnings) {
    std::fputs("\n\tACTIVE WARNINGS:\n", out);
    vlx::print_warning_messages(s, printer, warnings, h);
  }
  if (errors) {
    std::fputs("\n\tACTIVE ERRORS:\n", out);
    vlx::print_error_messages(s, printer, errors, h);
  }
  std::fputs("\n", out);
  // Not tied to short_form, so the storage unit blocks follow in both forms; flags alone decide
  // how much of the format they show.
  if (low32(mzl_nbm_state(h, nullptr)) == 2)
    for (uint16_t k = 0; k < m->vsu_count; ++k) vsu_block(s, m->vsus[k], flags);
}

}  // namespace

// Prints the summary and driver version, then walks the adapters in tree order with each one's
// modules beneath it. The tree must not be null; device may be, and it only adds to the headline
// without filtering what is printed. The unnamed parameter has no effect.
void print_text_report(FILE *out, const device_tree *tree, uint64_t flags, const char *device, bool,
                       bool errors_and_warnings_only) {
  // One stream object serves the whole report, so a precision set in one block is still there in
  // the next.
  report_stream s{out};
  std::fputs("\n", out);
  // The plural starts at two, so an empty tree reads "Found 0 Nubrim device".
  std::fprintf(out, "Found %u Nubrim device%s in this system", unsigned(tree->opened_count),
               tree->opened_count >= 2 ? "s" : "");
  const struct {
    uint16_t count;
    const char *what;
  } kinds[] = {{tree->duo_adapter_count, " Kelvane Duo"},
               {tree->tessaly_adapter_count, " Tessaly"},
               {tree->brannock_adapter_count, " Brannock"},
               {tree->unknown_adapter_count, " unknown adapter"}};
  // Makes " with" appear once, before the first kind with a nonzero count. One duo and two unknown
  // adapters give " with 1 Kelvane Duo 2 unknown adapters". Plain adapters are not in the table
  // and so are not mentioned.
  bool with = false;
  for (const auto &k : kinds) {
    if (!k.count) continue;
    if (!with) std::fputs(" with", out);
    with = true;
    std::fprintf(out, " %u%s%s", unsigned(k.count), k.what, k.count >= 2 ? "s" : "");
  }
  if (device) std::fprintf(out, " as device '%s'", device);
  std::fputs("\n", out);
  // The driver version is taken from the first module of the first adapter. Both counts are
  // checked before indexing, so an empty tree or an adapter without modules leads to
  // "Unavailable".
  const module_entry *first =
      tree->adapter_count && tree->adapters[0]->module_count ? tree->adapters[0]->modules[0] : nullptr;
  const char *version = first ? M(first, "driver_version") : nullptr;
  if (version) {
    std::fprintf(out, "Driver version: %s", version);
    if (const char *build = M(first, "driver_build_ver")) std::fprintf(out, " build %s", build);
    std::fputs("\n", out);
  } else {
    std::fputs("Driver version: Unavailable\n", out);
  }
  std::fputs("\n", out);
  for (uint16_t i = 0; i < tree->adapter_count; ++i) {
    const adapter_entry *a = tree->adapters[i];
    // An unknown adapter gets no block of its own, but its modules are still reported by the loop
    // below.
    if (!a->unknown) adapter_block(s, a, flags, errors_and_warnings_only);
    for (uint16_t j = 0; j < a->module_count; ++j) module_block(s, a, a->modules[j], flags, errors_and_warnings_only);
  }
}

}  // namespace vlx_status
