// A data device of the FTL bench for the benchmarks that size a full
// device: one bank of a given number of erase blocks, the user sectors U
// given (0: the bench's default), set up and torn down by hand.
#pragma once

#include <cstdint>

#include "ftl_device.h"

namespace ftlbench {

class SizedFtlDevice : public FtlDevice {
  public:
    SizedFtlDevice(uint32_t erase_blocks, uint64_t sectors) : erase_blocks_(erase_blocks), sectors_(sectors) {}
    BenchConfig bench_config() const override
    {
        BenchConfig c;
        c.banks = 1;
        c.erase_blocks = erase_blocks_;
        return c;
    }
    uint64_t lbalimit() const override { return sectors_ != 0 ? sectors_ : FtlDevice::lbalimit(); }

    bool up() { return set_up(); }
    void down() { tear_down(); }

  protected:
    uint32_t erase_blocks_;
    uint64_t sectors_;
};

} // namespace ftlbench
