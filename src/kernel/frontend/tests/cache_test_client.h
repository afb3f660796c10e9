// A small caching client for the front-end tests: it registers through
// request 81, records the driver's calls into its slots 0 to 7 (with the
// handle each destage hook got) and calls the offered slots 8 to 13.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "frontend/vlx_bio.h"
#include "ftl/vlx_destager.h"

namespace cachetest {

inline constexpr uint32_t kRegister = 0x41286851u;
inline constexpr uint32_t kUnregister = 0x40086852u;

struct Client {
    std::mutex m;
    // Buffers handed over (slot 1) and not yet given back.
    std::vector<vlx_destage_buffer *> held;
    std::atomic<int> handed{0}, starved{0}, completed{0}, ended{0};
    // The log handle every destage hook (1, 2, 3, 6) was called with.
    std::atomic<vlx_log *> handle{nullptr};
    std::atomic<int> wrong_handle{0};

    void saw(vlx_log *log)
    {
        vlx_log *expected = nullptr;
        if (!handle.compare_exchange_strong(expected, log) && expected != log)
            wrong_handle++;
    }
    std::vector<vlx_destage_buffer *> take_held()
    {
        std::lock_guard<std::mutex> g(m);
        std::vector<vlx_destage_buffer *> out;
        out.swap(held);
        return out;
    }
};

inline Client *g_client = nullptr;

inline int32_t hand_over(vlx_log *log, vlx_destage_buffer *b)
{
    g_client->saw(log);
    std::lock_guard<std::mutex> g(g_client->m);
    g_client->held.push_back(b);
    g_client->handed++;
    return 0;
}
inline void starving(vlx_log *log, vlx_destage_request *)
{
    g_client->saw(log);
    g_client->starved++;
}
inline void completed(vlx_log *log, vlx_destage_request *)
{
    g_client->saw(log);
    g_client->completed++;
}
inline void eb_ended(vlx_log *log, vlx_destage_request *, uint16_t)
{
    g_client->saw(log);
    g_client->ended++;
}

// The client's record: its hooks in 0 to 7 (slot 6 left out unless asked,
// so that an erase block without a last buffer simply finishes), and a mark
// in every offered slot that the driver must overwrite.
inline vlx_cache_registration record(bool with_eb_end = false)
{
    vlx_cache_registration rec{};
    rec.slot[1] = reinterpret_cast<void *>(&hand_over);
    rec.slot[2] = reinterpret_cast<void *>(&starving);
    rec.slot[3] = reinterpret_cast<void *>(&completed);
    if (with_eb_end)
        rec.slot[6] = reinterpret_cast<void *>(&eb_ended);
    for (uint32_t i = 8; i < VLX_CACHE_REG_SLOTS; i++)
        rec.slot[i] = reinterpret_cast<void *>(0xdead);
    return rec;
}

// The offered slots, as the client calls them.
struct Offered {
    explicit Offered(const vlx_cache_registration &r) : rec(r) {}
    int begin(vlx_log *h, vlx_destage_request *req) const
    {
        return reinterpret_cast<int (*)(vlx_log *, vlx_destage_request *)>(rec.slot[8])(h, req);
    }
    int update(vlx_log *h, const vlx_destage_request *p) const
    {
        return reinterpret_cast<int (*)(vlx_log *, const vlx_destage_request *)>(rec.slot[9])(h, p);
    }
    void give_back(vlx_destage_buffer *b) const
    {
        reinterpret_cast<void (*)(vlx_destage_buffer *)>(rec.slot[10])(b);
    }
    void clean(vlx_log *h, vlx_destage_request *r) const
    {
        reinterpret_cast<void (*)(vlx_log *, vlx_destage_request *)>(rec.slot[11])(h, r);
    }
    int stats(vlx_log *h, void *r) const { return reinterpret_cast<int (*)(vlx_log *, void *)>(rec.slot[12])(h, r); }
    uint64_t dirty(vlx_log *h) const { return reinterpret_cast<uint64_t (*)(vlx_log *)>(rec.slot[13])(h); }
    vlx_cache_registration rec;
};

} // namespace cachetest
