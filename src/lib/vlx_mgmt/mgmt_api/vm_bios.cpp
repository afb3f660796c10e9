#include "vlx_mgmt/mgmt_api/vm_bios.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace vlx::vm_bios {
namespace {

constexpr unsigned k_feature_leaf = 1;
constexpr unsigned k_hypervisor_leaf = 0x40000000u;
constexpr std::uint32_t k_hypervisor_present_bit = 1u << 31;
constexpr char k_vmw_signature[] = "VMwareVMware";

// One CPUID query. __get_cpuid keeps EBX intact in a position-independent
// build, where EBX may hold the global offset table.
bool cpuid(unsigned leaf, std::uint32_t& eax, std::uint32_t& ebx, std::uint32_t& ecx,
           std::uint32_t& edx) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (leaf < k_hypervisor_leaf) {
    if (__get_cpuid(leaf, &a, &b, &c, &d) == 0) return false;
  } else {
    // The hypervisor leaves lie above the basic maximum that __get_cpuid
    // checks against; they are defined whenever the present bit is set.
    __cpuid(leaf, a, b, c, d);
  }
  eax = a;
  ebx = b;
  ecx = c;
  edx = d;
  return true;
#else
  (void)leaf;
  (void)eax;
  (void)ebx;
  (void)ecx;
  (void)edx;
  return false;
#endif
}

}  // namespace

namespace detail {
std::string signature_from_registers(std::uint32_t ebx, std::uint32_t ecx, std::uint32_t edx) {
  std::string out(12, '\0');
  const std::uint32_t regs[3] = {ebx, ecx, edx};
  for (int r = 0; r < 3; ++r) {
    for (int b = 0; b < 4; ++b) {
      out[static_cast<std::size_t>(r * 4 + b)] = static_cast<char>((regs[r] >> (8 * b)) & 0xFFu);
    }
  }
  return out;
}
}  // namespace detail

bool is_vm(std::string& vendor) {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!cpuid(k_feature_leaf, eax, ebx, ecx, edx)) return false;
  if ((ecx & k_hypervisor_present_bit) == 0) return false;
  if (!cpuid(k_hypervisor_leaf, eax, ebx, ecx, edx)) return false;
  vendor = detail::signature_from_registers(ebx, ecx, edx);
  return true;
}

bool is_vmw_vm() {
  std::string vendor;
  return is_vm(vendor) && vendor == std::string(k_vmw_signature, 12);
}

int get_uuid(std::uint8_t (*uuid)[16]) {
  (void)uuid;
  return -2;
}

}  // namespace vlx::vm_bios
