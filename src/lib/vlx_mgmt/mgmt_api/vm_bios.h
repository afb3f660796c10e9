// Whether the machine that runs the provider is itself a virtual machine,
// answered from the processor's CPUID instruction: the feature leaf's
// hypervisor-present bit and, when it is set, the 12-character vendor
// signature of the hypervisor leaf. Stateless; any thread, any time.
#pragma once

#include <cstdint>
#include <string>

namespace vlx::vm_bios {

// True when a hypervisor is present; vendor then holds its 12-character
// signature (NUL bytes of the signature included). Without a hypervisor the
// answer is false and vendor keeps what it held.
bool is_vm(std::string& vendor);

// True when is_vm is true and the signature is "VMwareVMware".
bool is_vmw_vm();

// The BIOS UUID of a virtual machine of the hypervisor that is_vmw_vm
// names would be read through that hypervisor's I/O-port interface. This
// system never executes that port instruction: outside that one hypervisor
// (and wherever the port is not opened to user mode) it traps, and the trap
// would kill the whole CIM server that hosts the provider. So the answer is
// always -2, "not available", and the array is never written. Nothing calls
// this; it keeps the utility's interface whole.
int get_uuid(std::uint8_t (*uuid)[16]);

namespace detail {
// The signature text of the hypervisor leaf: the bytes of EBX, then ECX,
// then EDX, each register least significant byte first.
std::string signature_from_registers(std::uint32_t ebx, std::uint32_t ecx, std::uint32_t edx);
}  // namespace detail

}  // namespace vlx::vm_bios
