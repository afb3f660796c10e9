// Hypervisor detection: the answer against the processor's own flag, the
// vendor text it leaves, and the UUID query that never runs.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "vlx_mgmt/mgmt_api/vm_bios.h"

namespace {

// Only the first flags line counts. The blank added to it lets the flag match as the last word
// too, and a file without such a line gives false.
bool cpuinfo_says_hypervisor() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) == 0) return (line + " ").find(" hypervisor ") != std::string::npos;
  }
  return false;
}

TEST(vm_bios, is_vm_follows_the_hypervisor_flag_and_the_vendor_rule) {
  std::string vendor = "unchanged";
  const bool vm = vlx::vm_bios::is_vm(vendor);
  EXPECT_EQ(vm, cpuinfo_says_hypervisor());
  if (vm) {
    // The length is 12 even for a signature padded with NUL bytes.
    EXPECT_EQ(vendor.size(), 12u);
    EXPECT_EQ(vlx::vm_bios::is_vmw_vm(), vendor == std::string("VMwareVMware", 12));
  } else {
    EXPECT_EQ(vendor, "unchanged") << "without a hypervisor the text is left alone";
    EXPECT_FALSE(vlx::vm_bios::is_vmw_vm());
  }
}

TEST(vm_bios, signature_bytes_run_ebx_ecx_edx_low_byte_first) {
  struct row {
    std::uint32_t ebx, ecx, edx;
    std::string text;
  };
  // 0x61774d56 read from its low byte up is 56 4d 77 61, "VMwa". The explicit length 12 keeps the
  // three trailing NULs, at which a plain literal would end.
  const row rows[] = {
      {0x61774d56u, 0x4d566572u, 0x65726177u, "VMwareVMware"},
      {0x4b4d564bu, 0x564b4d56u, 0x0000004du, std::string("KVMKVMKVM\0\0\0", 12)},
      {0u, 0u, 0u, std::string(12, '\0')},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(vlx::vm_bios::detail::signature_from_registers(r.ebx, r.ecx, r.edx), r.text);
  }
}

TEST(vm_bios, get_uuid_is_never_available_and_writes_nothing) {
  std::uint8_t uuid[16];
  // Fills the array with a pattern, so that any byte written by the call would show.
  std::memset(uuid, 0xA5, sizeof uuid);
  EXPECT_EQ(vlx::vm_bios::get_uuid(&uuid), -2);
  for (auto b : uuid) EXPECT_EQ(b, 0xA5);
}

}  // namespace
