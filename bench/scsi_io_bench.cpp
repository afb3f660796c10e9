// CPU cost of 4 KiB random READ(16) and WRITE(16) sent through the
// simulated mid-layer to the SCSI disk of the FTL bench's data device, with
// the queue depth as the argument. Every run also drives the same device
// with I/O units (as blk_io_bench does, same offsets, depth and batch), so
// the front end's own share comes from two figures of one process:
//
//   scsi_over_blk_us = (cpu_us - card_us) - (blk_cpu_us - blk_card_us)
//
// where cpu_us, card_us and host_us are the SCSI commands' figures and the
// blk_ ones the I/O units' of the same run. Every other iteration is
// counted on the thread's CPU clock instead (scsi_over_blk_us_cpu_clock):
// on a loaded machine the cheap clock's card share takes in time its
// threads lost the processor in, that one does not.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "bench_shares.h"
#include "frontend/vlx_scsi_lu.h"
#include "ftl_random_io.h"
#include "media/kelvane_device.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_vmalloc.h"
#include "vmk/scsi.h"

namespace {

using ftl_random_io::kSectorsPerOp;
using ftl_random_io::kSpan;
constexpr int kOpsPerRun = 256;
constexpr int kMaxDepth = 16;

class Device : public ftl_random_io::CountedRandomIoDevice {
  public:
    // The unit registered as the attach's last step registers it.
    bool disk_up()
    {
        vlx_transition_state(&dev().state, VLX_DEV_ATTACHING, 0);
        if (kvlx_scsi_lu_register(&dev()) != 0)
            return false;
        kvlx_set_bit(VLX_DEV_F_LU_REGISTERED, &dev().flags);
        target_ = kelvane_channel_device(ch)->devnum;
        host_ = vmk_sim_scsi_host_by_unique(target_);
        bytes_ = (uint32_t)(kSectorsPerOp * payload_);
        for (int i = 0; i < kMaxDepth; i++) {
            bufs_[i] = static_cast<uint8_t *>(kvlx_vmalloc(bytes_));
            memset(bufs_[i], 0x3C, bytes_);
        }
        return host_ != nullptr;
    }

    // n commands of 4 KiB at random offsets with `depth` in flight; the
    // count that did not complete GOOD.
    int commands(bool write, int n, int depth, std::mt19937 &rng)
    {
        std::deque<vmk_sim_scsi_cmd *> open;
        int failed = 0;
        for (int i = 0; i < n; i++) {
            if ((int)open.size() >= depth) {
                failed += finish(open.front());
                open.pop_front();
            }
            const uint64_t lba = rng() % (kSpan / kSectorsPerOp) * kSectorsPerOp;
            unsigned char cdb[16] = {};
            cdb[0] = write ? 0x8A : 0x88;
            for (int b = 0; b < 8; b++)
                cdb[2 + b] = (unsigned char)(lba >> (56 - 8 * b));
            cdb[13] = (unsigned char)kSectorsPerOp;
            vmk_sim_scsi_cmd *c = vmk_sim_scsi_start(host_, 0, target_, 0, cdb, sizeof cdb, bufs_[i % depth], bytes_,
                                                     write ? DMA_TO_DEVICE : DMA_FROM_DEVICE, 0);
            if (c == nullptr)
                failed++;
            else
                open.push_back(c);
        }
        for (vmk_sim_scsi_cmd *c : open)
            failed += finish(c);
        return failed;
    }

  protected:
    void client_down() override
    {
        if (host_ != nullptr) {
            kvlx_scsi_lu_unregister(&dev());
            kvlx_clear_bit(VLX_DEV_F_LU_REGISTERED, &dev().flags);
            vlx_transition_state(&dev().state, VLX_DEV_RUNNING, 0);
            host_ = nullptr;
            for (uint8_t *&b : bufs_)
                if (b != nullptr) {
                    kvlx_vfree(b, bytes_);
                    b = nullptr;
                }
        }
        FtlDevice::client_down();
    }

  private:
    static int finish(vmk_sim_scsi_cmd *c)
    {
        const bool good = vmk_sim_scsi_wait(c, -1) == 1 && vmk_sim_scsi_cmnd(c)->result == 0;
        vmk_sim_scsi_free(c);
        return good ? 0 : 1;
    }

    Scsi_Host *host_ = nullptr;
    unsigned target_ = 0;
    uint32_t bytes_ = 0;
    uint8_t *bufs_[kMaxDepth] = {};
};

Device *g_dev;

uint64_t wall_ns()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void run(benchmark::State &state, bool write)
{
    const int depth = (int)state.range(0);
    // The same offsets for both roads: one generator each, one seed.
    std::mt19937 scsi_rng(11), blk_rng(11);
    auto counted = [](int clock) {
        return bench_shares::Shares([] { return g_dev->model_ns(); }, bench_shares::Cpu::kProcess,
                                    [] { return g_dev->model_scopes(); }, clock);
    };
    bench_shares::Shares scsi = counted(VMK_SIM_COUNT_CHEAP), blk = counted(VMK_SIM_COUNT_CHEAP);
    bench_shares::Shares scsi_cpu = counted(VMK_SIM_COUNT_THREAD_CPU), blk_cpu = counted(VMK_SIM_COUNT_THREAD_CPU);
    int failed = 0;
    uint64_t scsi_wall_ns = 0, blk_wall_ns = 0;
    bool check = false;
    for (auto _ : state) {
        // Alternating batches, so a change of load falls on both figures;
        // every other pair is counted on the thread's CPU clock.
        bench_shares::Shares &b = check ? blk_cpu : blk, &c = check ? scsi_cpu : scsi;
        g_dev->set_count_clock(check ? VMK_SIM_COUNT_THREAD_CPU : VMK_SIM_COUNT_CHEAP);
        uint64_t t0 = wall_ns();
        b.begin();
        failed += write ? g_dev->writes(kOpsPerRun, depth, blk_rng) : g_dev->reads(kOpsPerRun, depth, blk_rng);
        b.end(kOpsPerRun);
        uint64_t t1 = wall_ns();
        c.begin();
        failed += g_dev->commands(write, kOpsPerRun, depth, scsi_rng);
        c.end(kOpsPerRun);
        if (!check) {
            blk_wall_ns += t1 - t0;
            scsi_wall_ns += wall_ns() - t1;
        }
        check = !check;
    }
    g_dev->set_count_clock(VMK_SIM_COUNT_CHEAP);
    if (failed != 0)
        state.SkipWithError("operations failed");
    state.SetItemsProcessed(state.iterations() * kOpsPerRun);
    scsi.report(state);
    state.counters["blk_cpu_us"] = blk.cpu_us();
    state.counters["blk_card_us"] = blk.card_us();
    state.counters["blk_host_us"] = blk.host_us();
    state.counters["scsi_over_blk_us"] = (scsi.cpu_us() - scsi.card_us()) - (blk.cpu_us() - blk.card_us());
    state.counters["scsi_over_blk_us_cpu_clock"] =
        (scsi_cpu.cpu_us() - scsi_cpu.card_us()) - (blk_cpu.cpu_us() - blk_cpu.card_us());
    // The commands' rate alone, over their own batches' wall time on the
    // cheap clock's iterations (the CPU clock's reads slow the others): the
    // I/O units' batches take half of each iteration.
    const double timed = (double)((state.iterations() + 1) / 2) * kOpsPerRun * 1e9;
    state.counters["iops"] = scsi_wall_ns != 0 ? timed / (double)scsi_wall_ns : 0;
    state.counters["blk_iops"] = blk_wall_ns != 0 ? timed / (double)blk_wall_ns : 0;
}

void BM_ScsiWrite4K(benchmark::State &state) { run(state, true); }
void BM_ScsiRead4K(benchmark::State &state) { run(state, false); }

// Fixed iteration counts keep the log inside its free space (no groomer
// reclaims it here); each iteration writes twice, once by each road.
BENCHMARK(BM_ScsiWrite4K)->Arg(1)->Arg(16)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScsiRead4K)->Arg(1)->Arg(16)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return ftl_random_io::run_benchmarks(argc, argv, &g_dev, [](Device &dev) {
        if (dev.disk_up())
            return true;
        fprintf(stderr, "the SCSI disk did not register\n");
        return false;
    });
}
