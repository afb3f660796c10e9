// Host buffers and entry builders shared by the atomic-vector tests.
#pragma once

#include <stdint.h>

#include <cstring>
#include <utility>
#include <vector>

#include "frontend/vlx_bio.h"
#include "platform/kvlx_vmalloc.h"

namespace atomic_test {

// Host buffers for the vectors' write entries, freed with the fixture.
class Buffers {
  public:
    // Before the module's heap goes, in the fixture's teardown.
    void clear()
    {
        for (auto &b : bufs_)
            kvlx_vfree(b.first, b.second);
        bufs_.clear();
    }
    uint8_t *make(const std::vector<uint8_t> &data, uint32_t extra = 0)
    {
        const uint32_t n = (uint32_t)data.size() + extra;
        auto *p = static_cast<uint8_t *>(kvlx_vmalloc(n != 0 ? n : 1));
        std::memset(p, 0, n);
        std::memcpy(p + extra, data.data(), data.size());
        bufs_.push_back({p, n != 0 ? n : 1});
        return p;
    }

  private:
    std::vector<std::pair<uint8_t *, uint32_t>> bufs_;
};

vlx_atomic_entry write_entry(const void *buf, uint32_t bytes, uint64_t first)
{
    return vlx_atomic_entry{reinterpret_cast<uint64_t>(buf), bytes, VLX_ATOMIC_WRITE, first};
}
vlx_atomic_entry trim_entry(uint32_t bytes, uint64_t first) { return vlx_atomic_entry{0, bytes, VLX_ATOMIC_TRIM, first}; }

} // namespace atomic_test
