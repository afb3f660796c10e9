// The data device of the benchmarks that measure a whole card: the default
// card with room for every sector its log can hold, its module loaded on a
// fast host clock, and a fill of distinct sectors up to a share of the log.
#pragma once

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "ftl/vlx_device.h"
#include "ftl_device.h"

namespace ftlbench {

class FilledFtlDevice : public FtlDevice {
  public:
    void TestBody() override {}
    // The module's load busy-waits on the host clock (the bit-banged I2C of
    // the MID EEPROM), which is not what is measured.
    void configure_host(vmk_sim_host_config *cfg) const override
    {
        FtlDevice::configure_host(cfg);
        cfg->clock_mode = VMK_SIM_CLOCK_FAST;
        cfg->clock_speed = 100;
    }
    // Room for every sector the log can hold.
    uint64_t lbalimit() const override { return 1ull << 22; }
    bool up()
    {
        SetUp();
        return !::testing::Test::HasFatalFailure();
    }
    void down() { TearDown(); }

    // Distinct sectors written from 0, 256 at a time and eight in flight,
    // until the map holds `fraction` of what the log's erase blocks hold.
    // With `stop_at_read_only` a device that turns read-only first (the
    // engine's write-mode request) ends the fill where it is. Sets filled_
    // and capacity_; false when a write fails.
    bool write_fill(double fraction, bool stop_at_read_only)
    {
        const uint64_t cap = std::min<uint64_t>(vlx_log_capacity_sectors(&log_), lbalimit());
        const uint64_t want = (uint64_t)(fraction * (double)cap);
        constexpr uint64_t kRun = 256;
        const std::vector<uint8_t> data = sectors(kRun, 9);
        std::vector<Write *> inflight;
        for (uint64_t s = 0; s + kRun <= want; s += kRun) {
            int rc = 0;
            Write *w = submit_write(s, data, &rc);
            if (w == nullptr && rc == -EROFS && stop_at_read_only)
                break;
            if (w == nullptr)
                return false;
            inflight.push_back(w);
            if (inflight.size() == 8) {
                if (wait_write(inflight.front()) != 0)
                    return false;
                inflight.erase(inflight.begin());
            }
        }
        for (Write *w : inflight)
            if (wait_write(w) != 0)
                return false;
        filled_ = vlx_mdtree_mapped_sectors(map());
        capacity_ = cap;
        return true;
    }
    using FtlDevice::attach;
    using FtlDevice::detach;

    uint64_t filled_ = 0, capacity_ = 0;
};

inline double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace ftlbench
