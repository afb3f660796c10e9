// One filled card shared by all the benchmarks of a program (filling it is
// most of the run), and the main that takes it down before the host goes.
//
//   ftlbench::SharedFilled<MyDevice> g_bench;   // MyDevice: up(), fill(fraction), down()
//   void BM_X(benchmark::State &state) { MyDevice *b = g_bench.get(state); if (!b) return; ... }
//   int main(int argc, char **argv) { return g_bench.run_benchmarks(argc, argv); }
#pragma once

#include <benchmark/benchmark.h>

#include <memory>

namespace ftlbench {

template <typename B>
class SharedFilled {
  public:
    explicit SharedFilled(double fraction = 0.8) : fraction_(fraction) {}

    // The card, brought up and filled at the first call; null, with the
    // benchmark skipped, when that failed.
    B *get(benchmark::State &state)
    {
        if (bench_ == nullptr) {
            bench_ = std::make_unique<B>();
            ok_ = bench_->up() && bench_->fill(fraction_);
        }
        if (!ok_) {
            state.SkipWithError("the card could not be filled");
            return nullptr;
        }
        return bench_.get();
    }

    // The registered benchmarks; then the card and the module go down
    // before the host does.
    int run_benchmarks(int argc, char **argv)
    {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        if (bench_ != nullptr)
            bench_->down();
        bench_.reset();
        benchmark::Shutdown();
        return 0;
    }

  private:
    double fraction_;
    std::unique_ptr<B> bench_;
    bool ok_ = false;
};

} // namespace ftlbench
