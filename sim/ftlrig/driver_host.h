// A fresh simulated host with the driver module loaded through the platform
// loader, without a test framework: start() starts the host (the PCI bus
// empty, the module's parameters at their defaults), load() and unload()
// run the module's entry and exit, stop() unloads what is loaded and stops
// the host. A flag a device model or the host raised in between (a driver
// fault, a DMA violation) and not declared with expect_flag() is a finding
// at stop().
#pragma once

#include <map>
#include <string>
#include <vector>

#include "frontend/vlx_dev.h"
#include "module/vlx_module.h"
#include "platform/kvlx_module.h"
#include "platform/module_params.h"
#include "platform/vlx_params.h"
#include "rig_steps.h"
#include "vmk/miscdev.h"
#include "vmk/pci.h"
#include "vmk/sim.h"
#include "vmk/testing/host_checks.h"

namespace ftlrig {

class DriverHost : public virtual Steps {
  public:
    virtual ~DriverHost() = default;

  protected:
    virtual int clock_mode() const { return VMK_SIM_CLOCK_MANUAL; }
    // Last changes to the configuration the host starts with.
    virtual void configure_host(vmk_sim_host_config *cfg) const { (void)cfg; }

    [[nodiscard]] bool start_host()
    {
        if (!restart_host())
            return false;
        flags_.reset();
        return true;
    }
    void stop_host()
    {
        if (loaded_)
            (void)unload();
        vmk_sim_pci_reset();
        for (const std::string &line : flags_.unexpected())
            flag_finding(line);
        vmk_sim_host_stop();
    }

    // Stops the host and starts a fresh one with the configuration: its
    // clock back at 0, its log empty, no module loaded, no card on its bus,
    // the module's parameters at their defaults.
    [[nodiscard]] bool restart_host()
    {
        RIG_REQUIRE(!loaded_, "unload the module first");
        vmk_sim_pci_reset();
        RIG_REQUIRE_EQ(vmk_testing::restart_host(clock_mode(),
                                                 [this](vmk_sim_host_config *cfg) { configure_host(cfg); }),
                       VMK_OK);
        vmk_sim_pci_reset();
        vlx_module_params_reset();
        return true;
    }

    // This run provokes `name` on purpose (any count, including none).
    void expect_flag(const std::string &name) { flags_.expect(name); }
    std::map<std::string, uint64_t> flags_raised() const { return flags_.raised(); }
    static std::vector<std::string> log_lines() { return vmk_testing::log_lines(); }

    // Loads with "name=value" parameters; returns the module entry's result.
    int load(std::vector<const char *> params = {})
    {
        int result = -999;
        VMK_ReturnStatus st = vmk_sim_module_load(vlx_module_info(), params.size(), params.data(), &result);
        loaded_ = st == VMK_OK;
        return st == VMK_OK ? 0 : result;
    }
    int unload()
    {
        int result = -999;
        loaded_ = false;
        RIG_EXPECT_EQ(vmk_sim_module_unload(vlx_module_info(), &result), VMK_OK);
        return result;
    }

    static size_t find(const char *text, size_t from = 0) { return vmk_sim_log_find(text, from); }
    static int count(const char *text)
    {
        int n = 0;
        for (size_t i = vmk_sim_log_find(text, 0); i != size_t(-1); i = vmk_sim_log_find(text, i + 1))
            ++n;
        return n;
    }
    static constexpr size_t npos = size_t(-1);

    template <typename Pred> static bool eventually(Pred pred) { return vmk_testing::eventually(pred); }

    bool loaded_ = false;

  private:
    vmk_testing::FlagWatch flags_;
};

} // namespace ftlrig
