// The cost of a card's bring-up by module load and of its unload: a
// described card of 128 erase blocks of 64 pages on 2 banks plugged over
// its media file, the driver module loaded (probe, pipeline bring-up, the
// priming write of the last erase block, the LEB-map load, the usage
// history scan, the info nodes) and unloaded again. Over a fresh media file
// each time, and over one that earlier boots have used. Every power cut a
// later sweep makes ends in such an unload and the next boot.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>

#include "card/hardware_description.h"
#include "card_rig.h"
#include "engine/vortel_channel.h"
#include "media/kelvane_device.h"

namespace {

card::HardwareDescription described_card()
{
    card::HardwareDescription d = card::HardwareDescription::golden();
    d.name = "128 x 64 pages x 2 banks";
    d.geometry.banks = 2;
    d.geometry.blocks = 128;
    d.geometry.pages = 64;
    d.hw_banks = 2;
    d.banks_per_position = 2;
    return d;
}

// The rig's card bring-up driven by hand: the host started once, then boots
// and unloads over it.
class Boot : public ftlrig::CardRig {
  public:
    CardSpec card_spec() const override
    {
        CardSpec spec;
        spec.hw = described_card();
        spec.mid = CardSpec::serial("100003");
        return spec;
    }
    bool up() { return set_up(); }
    void down() { tear_down(); }

    // Plugs the card over the media file and loads the module with the
    // module's own defaults but a small request pool; true when the card's
    // channel came up RUNNING with its LEB map.
    bool boot()
    {
        if (!plug() || load({"max_requests=64"}) != 0)
            return false;
        vortel_nand_device *dev = vortel_nand_get_first();
        return dev != nullptr && dev->minimal_mode == 0 && dev->channel.chan_state.state == VORTEL_CHANNEL_RUNNING &&
               dev->channel.ebmap != nullptr;
    }

    // Unloads and unplugs, keeping the media file.
    void shut_down()
    {
        if (loaded_)
            (void)unload();
        if (pci_)
            pci_->unplug();
        pci_.reset();
        nand_.reset();
    }

    void forget_media() { ::unlink(media_path().c_str()); }

    ~Boot() override { shut_down(); }
};

void run(benchmark::State &state, bool fresh)
{
    Boot b;
    if (!b.up()) {
        state.SkipWithError("the host did not start");
        return;
    }
    if (!fresh) {
        // The card's first life: formatted by its first boot.
        if (!b.boot()) {
            state.SkipWithError("the first boot failed");
            b.down();
            return;
        }
        b.shut_down();
    }
    for (auto _ : state) {
        if (fresh) {
            state.PauseTiming();
            b.forget_media();
            state.ResumeTiming();
        }
        const bool ok = b.boot();
        b.shut_down();
        if (!ok) {
            state.SkipWithError("the card did not come up RUNNING with its map");
            break;
        }
    }
    b.down();
}

void BM_CardBootFresh(benchmark::State &state) { run(state, true); }
void BM_CardBootUsed(benchmark::State &state) { run(state, false); }
BENCHMARK(BM_CardBootFresh)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CardBootUsed)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
