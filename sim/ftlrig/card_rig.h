// A card described by data (the shape and registers of its NAND arrays, the
// manufacturing information in its EEPROM) with its NAND in a media file,
// brought up by loading the driver module on a fresh simulated host, without
// a test framework: boot() plugs the card over the media file and loads the
// module, shut_down() unloads and unplugs keeping the file, so the next
// boot() is the same card after a host restart. The default card is the
// golden one; a user describes another through card_spec(). Requests over
// the booted channel come with it.
//
// set_up() starts the host, tear_down() unloads, unplugs and stops it; each
// step returns false with its reason in last_error() (rig_steps.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "card/hardware_description.h"
#include "card/mid_gen.h"
#include "card/nand_model.h"
#include "card/pci_card.h"
#include "card_requests.h"
#include "driver_host.h"
#include "engine/vortel_channel.h"
#include "media/kelvane_device.h"
#include "media/tests/card_eeprom.h"
#include "vlx_testing/temp_path.h"

// What a booted card is, as data.
struct CardSpec {
    card::HardwareDescription hw = card::HardwareDescription::golden();
    card::mid::CardDescription mid = serial("100002");
    card::CardConfig config{};
    uint8_t bus = 6; // the card answers at 0000:<bus>:00.0

    static card::mid::CardDescription serial(const char *board_serial)
    {
        card::mid::CardDescription d;
        d.board_serial = board_serial;
        return d;
    }
};

namespace ftlrig {

class CardRig : public DriverHost, public enginecard::ChannelRequests {
  public:
    // A fresh host.
    [[nodiscard]] virtual bool set_up() { return start_host(); }
    // The module unloaded, the card unplugged (its media file stays until
    // the rig goes), the host stopped.
    virtual void tear_down()
    {
        release_buffers();
        if (loaded_)
            (void)unload();
        pci_.reset();
        nand_.reset();
        stop_host();
    }

  protected:
    virtual CardSpec card_spec() const { return {}; }
    // What a user fits to the card's board before it is plugged.
    virtual void prepare_card(card::PciCard &) {}

    std::string media_path() const { return dir_.str() + "/card0.nand"; }

    // Plugs the card over its media file. Separate from the load so that a
    // user can reach the card model first.
    [[nodiscard]] bool plug()
    {
        const CardSpec spec = card_spec();
        nand_ = std::make_unique<card::NandModel>(spec.hw, media_path());
        pci_ = std::make_unique<card::PciCard>(spec.config, nand_.get());
        mediatest::add_mid_eeprom(*pci_, spec.mid);
        prepare_card(*pci_);
        card::PciSlot slot;
        slot.bus = spec.bus;
        RIG_REQUIRE(pci_->plug(slot) >= 0, "the card's plug");
        return true;
    }

    // Plugs the card and loads the module with `params` (by default the
    // module's own defaults, a pool of 5000 requests, but no automatic attach:
    // a user that wants it passes "auto_attach=1"). With `normal` the channel
    // of the card's first pipeline is RUNNING with its LEB map, or the step
    // fails (the driver's error lines in its reason); else the user looks at
    // what the load left itself.
    [[nodiscard]] bool boot(std::vector<const char *> params = {}, bool normal = true)
    {
        if (!plug())
            return false;
        vmk_sim_log_clear();
        params.insert(params.begin(), "auto_attach=0");
        RIG_REQUIRE_EQ(load(params), 0, "the module's load");
        dev_ = vortel_nand_get_first();
        RIG_REQUIRE(dev_ != nullptr, "no card device after the load");
        ch = &dev_->channel;
        if (!normal)
            return true;
        // A boot that did not come up shows the driver's error lines (a
        // failed channel names its cause there, a watchdog or an alarm).
        std::string errors;
        if (dev_->minimal_mode != 0 || ch->chan_state.state != VORTEL_CHANNEL_RUNNING)
            for (auto &l : vmk_testing::log_lines())
                if (l.rfind("<3>", 0) == 0)
                    errors += "\n  " + l;
        RIG_REQUIRE_EQ(dev_->minimal_mode, 0u, "the card came up in minimal mode:" << errors);
        RIG_REQUIRE_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING, "the channel is not running:" << errors);
        RIG_REQUIRE(ch->ebmap != nullptr);
        // The bring-up's own NAND operations (the priming write programs the
        // last erase block with every pad group off) are not the user's.
        ops_at_boot_ = array_ops();
        return true;
    }

    // Page programs plus erase-block erases that reached the card's array
    // since the card was plugged (the array counts an erase once in every
    // bank).
    uint64_t array_ops() const
    {
        uint64_t n = 0;
        for (uint32_t eb = 0; eb < ch->geometry.num_erase_blocks; eb++)
            n += nand_->program_count(0, eb) + nand_->erase_count(0, eb) / ch->geometry.banks;
        return n;
    }

    uint64_t ops_at_boot_ = 0;

    void shut_down()
    {
        release_buffers();
        (void)unload();
        pci_->unplug();
        pci_.reset();
        nand_.reset();
        ch = nullptr;
        dev_ = nullptr;
    }

    card::CardModel &model() { return pci_->model(); }

    vlx_testing::temp_dir dir_{"vlx_card_boot_"};
    std::unique_ptr<card::NandModel> nand_;
    std::unique_ptr<card::PciCard> pci_;
    vortel_nand_device *dev_ = nullptr;
};

} // namespace ftlrig
