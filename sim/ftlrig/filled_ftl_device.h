// The data device of the benchmarks that measure a whole card: the default
// card, its module loaded on a fast host clock, a device of as many sectors
// as its log holds outside its reserves, and a fill of distinct sectors up
// to a share of the log.
#pragma once

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "ftl/vlx_device.h"
#include "ftl/vlx_format.h"
#include "ftl_device.h"

namespace ftlbench {

class FilledFtlDevice : public FtlDevice {
  public:
    // The module's load busy-waits on the host clock (the bit-banged I2C of
    // the MID EEPROM), which is not what is measured.
    void configure_host(vmk_sim_host_config *cfg) const override
    {
        FtlDevice::configure_host(cfg);
        cfg->clock_mode = VMK_SIM_CLOCK_FAST;
        cfg->clock_speed = 100;
    }
    // The most sectors a device over this card writes normally: the log
    // asks for reduced-write mode as soon as what its erase blocks hold
    // falls below the formatted sector count plus the reduced-write
    // reserve, and for read-only mode below the read-only reserve. The
    // bench's logs carry no index (type 2), so the sectors are the packets.
    static uint64_t sectors_outside_reserve(vortel_channel *ch, uint32_t sector_size)
    {
        const uint64_t packets = vlx_format_estimate_capacity(ch, sector_size);
        return (uint64_t)((unsigned __int128)packets * 10000 / (10000u + ch->reserve_reduced_hpcnt));
    }
    uint64_t lbalimit() const override { return sectors_; }
    void configure() override
    {
        sectors_ = sectors_outside_reserve(ch, bench_config().sector_size);
        FtlDevice::configure();
    }
    // The device set up by hand; false with the reason in last_error().
    [[nodiscard]] bool up() { return set_up(); }
    void down() { tear_down(); }

    // Distinct sectors written from 0, 256 at a time and eight in flight,
    // until the map holds `fraction` of the device's sectors (of what the
    // log's erase blocks hold, had the device more sectors than that).
    // Sets filled_ and capacity_; false when a write fails.
    bool write_fill(double fraction)
    {
        const uint64_t cap = std::min<uint64_t>(vlx_log_capacity_sectors(&log_), lbalimit());
        const uint64_t want = (uint64_t)(fraction * (double)cap);
        constexpr uint64_t kRun = 256;
        const std::vector<uint8_t> data = sectors(kRun, 9);
        std::vector<Write *> inflight;
        bool ok = true;
        for (uint64_t s = 0; ok && s + kRun <= want; s += kRun) {
            int rc = 0;
            Write *w = submit_write(s, data, &rc);
            if (w == nullptr)
                ok = false;
            else
                inflight.push_back(w);
            if (inflight.size() == 8) {
                ok = ok && wait_write(inflight.front()) == 0;
                inflight.erase(inflight.begin());
            }
        }
        // Every write ends before the caller goes on, failed or not.
        for (Write *w : inflight)
            ok = wait_write(w) == 0 && ok;
        filled_ = vlx_mdtree_mapped_sectors(map());
        capacity_ = cap;
        return ok;
    }
    using FtlDevice::attach;
    using FtlDevice::detach;

    uint64_t filled_ = 0, capacity_ = 0;

  private:
    uint64_t sectors_ = 0;
};

inline double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace ftlbench
