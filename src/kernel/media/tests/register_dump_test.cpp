// The register dump of a probed golden card: media management's parts of it
// (the NAND bus timing lines, the device list) reached through the media
// operations record.
#include <gtest/gtest.h>

#include <string>

#include "described_fixture.h"
#include "engine/kelvane_dump.h"

namespace {

using namespace mediatest;

struct RegisterDump : DescribedCard {};

TEST_F(RegisterDump, TimingLinesSitInTheDumpAndShowZeroNanosecondsWhileFIsZero)
{
    start(HardwareDescription::golden());
    ASSERT_NO_FATAL_FAILURE(rings_up());
    c->bus_hz = 0; // no identification yet
    ch->backhalf->enum_check = 1;
    vmk_sim_log_clear();
    kelvane_dump_registers(ch, 0, nullptr, 1);
    const std::string bus = vortel_channel_bus_name(ch);
    const int arb = find("<6>vlxinf " + bus + ": Nand Ctl: bank_arb_status2");
    const int tread = find("<6>vlxinf " + bus + ": tREAD  ticks (");
    const int tprog = find("<6>vlxinf " + bus + ": tPROG : 0x");
    ASSERT_GE(arb, 0);
    ASSERT_GE(tread, 0);
    EXPECT_LT(arb, tread);
    EXPECT_LT(tread, tprog);
    const std::string line = log_lines()[size_t(tread)];
    EXPECT_NE(line.find(") ns (0)\n"), std::string::npos) << line;
    EXPECT_GE(find("<6>vlxinf " + bus + ": Firmware version 7.1.20 110000"), 0);
}

TEST_F(RegisterDump, EveryCardOfTheDeviceListIsDumped)
{
    start(HardwareDescription::golden());
    vmk_sim_log_clear();
    kelvane_dump_all_software_state();
    char head[64];
    std::snprintf(head, sizeof head, "<6>vlxinf Kelvane @ %p\n", (void *)kelvane_channel_device(ch));
    EXPECT_GE(find(head), 0);
    EXPECT_GE(find("<6>vlxinf " + std::string(vortel_channel_bus_name(ch)) + ": == software status"), 0);
}

}  // namespace
