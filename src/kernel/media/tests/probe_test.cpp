// PCI probe, attach and remove of card models on the simulated bus.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "card/pci_bridge.h"
#include "engine/vlx_backhalf.h"
#include "probe_fixture.h"

namespace {

using mediatest::ProbeTest;
using Block = card::CardModel::Block;

// Filters the model's write log down to one register of one pipeline's control block. The order of
// the writes is kept, so a test can compare a whole sequence, and an empty result means that the
// register was not written.
std::vector<uint32_t> control_writes(card::PciCard &c, uint32_t reg, unsigned pipeline = 0) {
  std::vector<uint32_t> v;
  uint64_t off = card::CardModel::block_offset(pipeline, Block::Control, reg);
  for (auto &w : c.model().register_writes())
    if (w.offset == off) v.push_back(w.value);
  return v;
}

// Offset 4 of configuration space is the command register, whose bit 10 (0x400) disables INTx. The
// value starts at 0, so a read that stores nothing looks like INTx enabled.
uint16_t command_register(int fn) {
  uint16_t cmd = 0;
  pci_read_config_word(vmk_sim_pci_dev(fn), 0x04, &cmd);
  return cmd;
}

TEST_F(ProbeTest, ProbesResetsAndAttachesACard) {
  // The generated record is what supplies the product name; without it the display name starts
  // with a bare space, as the test with two pipelines shows.
  card::PciCard &c = make_card({}, true);
  int fn = plug(c);
  ASSERT_GE(fn, 0);
  EXPECT_EQ(vmk_sim_pci_bound(fn), 1);
  kelvane_adapter *a = adapter_of(fn);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->name, "Kelvane 0000:05:00.0");
  EXPECT_EQ(a->pipeline_count, 1);
  EXPECT_TRUE(a->msi_enabled);
  EXPECT_TRUE(a->irq_requested);
  EXPECT_FALSE(a->csr.indirect);
  ASSERT_NE(a->pipelines[0], nullptr);
  EXPECT_EQ(a->pipelines[1], nullptr);
  EXPECT_STREQ(a->pipelines[0]->bus_name, "Kelvane 1.2TB 0000:05:00.0") << "display name from the product name";
  EXPECT_EQ(a->pipelines[0]->control_name, std::string("vxc0"));

  // Each search starts at the line the previous one found, which checks the order as well as the
  // text. A miss gives -1, which as an unsigned start lies past the end, so the later searches
  // miss too.
  long l = find("<6>vlxinf Kelvane 0000:05:00.0: mapping controller on BAR 0\n");
  EXPECT_GE(l, 0);
  l = find("<6>vlxinf Kelvane 0000:05:00.0: MSI enabled\n", l);
  EXPECT_GE(l, 0);
  l = find("<6>vlxinf Kelvane 0000:05:00.0: using MSI interrupts\n", l);
  EXPECT_GE(l, 0);
  l = find("<6>vlxinf Kelvane 0000:05:00.0: Found device vxc0 (Kelvane 1.2TB 0000:05:00.0) on pipeline 0\n", l);
  EXPECT_GE(l, 0);
  EXPECT_GE(find("<6>vlxinf Kelvane 1.2TB 0000:05:00.0: probed vxc0\n", l), 0);
  EXPECT_EQ(registered(), std::vector<std::string>{"vxc0"});

  // The front-end reset, in order; with MSI, 0xFC stays alone.
  EXPECT_EQ(control_writes(c, 0x84), (std::vector<uint32_t>{0xFFFFFFFF, 0, 1, 0}));
  EXPECT_EQ(control_writes(c, 0xC10), std::vector<uint32_t>{0});
  EXPECT_TRUE(control_writes(c, 0xFC).empty());
  EXPECT_TRUE(control_writes(c, 0xC84).empty()) << "no incomplete reset";
  EXPECT_NE(command_register(fn) & 0x400, 0) << "INTx disabled";

  c.unplug();
  EXPECT_EQ(registered(), std::vector<std::string>{});
  EXPECT_EQ(vmk_sim_pci_bound(fn), 0);
  // Plugged again: probed again, with the next control number.
  int fn2 = plug(c);
  // Removal does not hand the control number back: vxc0 is gone, yet the same card returns as
  // vxc1.
  ASSERT_EQ(vmk_sim_pci_bound(fn2), 1);
  EXPECT_EQ(registered(), std::vector<std::string>{"vxc1"});
}

TEST_F(ProbeTest, ReloadStartsControlNumbersAgain) {
  card::PciCard &c = make_card();
  int fn = plug(c);
  ASSERT_EQ(vmk_sim_pci_bound(fn), 1);
  // The card stays plugged while the driver leaves, so registering again probes it without another
  // plug. The PCI driver goes before the hardware layer that its remove path still uses.
  kvlx_pci_unregister_driver();
  EXPECT_EQ(vmk_sim_pci_bound(fn), 0);
  cleanup_vlx_kelvane();
  EXPECT_GE(find("<6>vlxinf Kelvane driver unloading...\n"), 0);
  EXPECT_GE(find("<6>vlxinf Kelvane driver unloaded...\n"), 0);
  vmk_sim_log_clear();
  // Starting the hardware layer again is what brings the numbering back to vxc0; a mere replug
  // goes on counting.
  ASSERT_EQ(init_vlx_kelvane(), 0);
  ASSERT_EQ(kvlx_pci_register_driver(&kelvane_pci_driver), 1);
  EXPECT_EQ(vmk_sim_pci_bound(fn), 1);
  EXPECT_EQ(registered(), std::vector<std::string>{"vxc0"});
  EXPECT_EQ(log_lines().front(), "<6>vlxinf \n");
  EXPECT_GE(find("<6>vlxinf Kelvane driver 3.2.14.1675 brindleton@"), 0);
}

TEST_F(ProbeTest, BarAndReadPathFollowTheCard) {
  card::CardConfig cfg;
  cfg.bar = 5;
  cfg.indirect_reads = true;
  card::PciCard &c = make_card(cfg, true);
  int fn = plug(c);
  ASSERT_EQ(vmk_sim_pci_bound(fn), 1);
  EXPECT_GE(find("<6>vlxinf Kelvane 0000:05:00.0: mapping controller on BAR 5\n"), 0);
  kelvane_adapter *a = adapter_of(fn);
  // The adapter and each pipeline hold a csr of their own, so the indirect flag has to reach both.
  EXPECT_TRUE(a->csr.indirect);
  EXPECT_TRUE(a->pipelines[0]->csr.indirect);
  // The whole bring-up, I2C included, ran through indirect reads.
  EXPECT_STREQ(a->pipelines[0]->product_name, "Kelvane 1.2TB");
}

TEST_F(ProbeTest, LegacyInterruptsWhenMsiIsOffOrRefused) {
  // The first round turns MSI off by parameter, the second leaves it wanted and has the host
  // refuse it. Both must end in the same legacy setup.
  for (int refuse = 0; refuse < 2; refuse++) {
    vmk_sim_log_clear();
    card::PciCard &c = make_card();
    if (refuse)
      vmk_sim_pci_inject(VMK_SIM_PCI_FAULT_ENABLE_MSI, 1);
    else
      disable_msi = 1;
    // The first round's card stays plugged, so the second needs another bus.
    int fn = plug(c, uint8_t(5 + refuse));
    ASSERT_EQ(vmk_sim_pci_bound(fn), 1) << refuse;
    EXPECT_FALSE(adapter_of(fn)->msi_enabled);
    EXPECT_EQ(count("MSI enabled"), 0);
    EXPECT_EQ(count(": using legacy interrupts\n"), 1);
    EXPECT_EQ(command_register(fn) & 0x400, 0) << "INTx enabled";
    // Register 0xFC is written only on the legacy path; the MSI test expects no write there at
    // all.
    EXPECT_EQ(control_writes(c, 0xFC), std::vector<uint32_t>{0});
    // Reset within the loop, so that in the second round the injected refusal is the only reason
    // for legacy interrupts.
    disable_msi = 0;
  }
}

TEST_F(ProbeTest, TwoPipelinesGetConsecutiveControlNumbers) {
  card::PciCard *c = nullptr;
  int fn = -1;
  kelvane_adapter *a = nullptr;
  // An assertion that fails inside the helper only returns from the helper, so the test must check
  // for it before using the pointers.
  ASSERT_NO_FATAL_FAILURE(plug_two_pipelines(&c, &fn, &a));
  EXPECT_EQ(a->pipeline_count, 2);
  ASSERT_NE(a->pipelines[1], nullptr);
  EXPECT_STREQ(a->pipelines[1]->bus_name, " 0000:05:00.0") << "no product name without a record";
  // The second pipeline's control registers lie 0x10000 bytes into the BAR.
  EXPECT_EQ(a->pipelines[1]->csr.control - a->bar.start, 0x10000);
  // The second pipeline refers to the first one's channel as its master, so the first has to
  // outlive it.
  EXPECT_EQ(a->pipelines[1]->master_channel, &a->pipelines[0]->channel);
  EXPECT_GE(find("Found device vxc1 ( 0000:05:00.0) on pipeline 1\n"), 0);
  // The device list runs from the newest registration to the oldest.
  EXPECT_EQ(registered(), (std::vector<std::string>{"vxc1", "vxc0"}));
  // Each pipeline's registration bound its channel to a back half of its own
  // (the teardown's heap check shows that removal frees them).
  for (int p = 0; p < 2; p++) {
    kelvane_backhalf *bh = a->pipelines[p]->channel.backhalf;
    ASSERT_NE(bh, nullptr) << p;
    EXPECT_EQ(bh->ch, &a->pipelines[p]->channel);
    EXPECT_EQ(kelvane_bh(&a->pipelines[p]->channel), bh);
  }
  EXPECT_NE(a->pipelines[0]->channel.backhalf, a->pipelines[1]->channel.backhalf);
}

TEST_F(ProbeTest, LabelledBoardsAreNamedAfterTheirSlot) {
  // A firmware routing table that puts bus 0x2A device 0x13 in slot 9.
  std::vector<uint8_t> table(48, 0);
  // A PCI interrupt routing table: a 32-byte header and one 16-byte slot entry make the 48 bytes.
  // The entry starts at 32 with the bus, then the device in the upper five bits (0x13 << 3 =
  // 0x98), and has the slot number in its byte 14, at 46.
  memcpy(table.data(), "$PIR", 4);
  table[5] = 0x01;  // version 0x0100
  table[6] = uint8_t(table.size());
  table[32] = 0x2A;
  table[33] = 0x13 << 3;
  table[46] = 9;
  // Must be in place before the cards are plugged, because the display name is settled during
  // probe.
  vmk_sim_pci_set_firmware(0xF0000, table.data(), table.size());
  card::CardConfig cfg;
  cfg.subsystem_vendor = 0x7E52;
  cfg.subsystem_device = 0x0101;
  const struct {
    uint8_t bus, device;
    // Both cards carry the same subsystem ids, so only the location differs. Bus 0x2B has no entry
    // in the table, and the name falls back to the PCI address.
    const char *name;
  } cases[] = {{0x2A, 0x13, "Kelvane 1.2TB Slot 9"}, {0x2B, 0x00, "Kelvane 1.2TB 0000:2b:00.0"}};
  for (const auto &k : cases) {
    card::PciCard &c = make_card(cfg, true);
    card::PciSlot slot;
    slot.bus = k.bus;
    slot.device = k.device;
    int fn = c.plug(slot);
    ASSERT_EQ(vmk_sim_pci_bound(fn), 1) << k.name;
    kelvane_adapter *a = adapter_of(fn);
    EXPECT_STREQ(a->pipelines[0]->bus_name, k.name) << "slot " << int(a->pipelines[0]->slot_number);
  }
}

TEST_F(ProbeTest, PipelineCountRegister) {
  struct Case {
    uint32_t count;
    int attached;
    bool capped;
  };
  // 0 and 0xCAFECAFE both count as one pipeline, and 5 is cut to the two that an adapter attaches,
  // with a line saying so.
  const Case cases[] = {{0xCAFECAFE, 1, false}, {0, 1, false}, {1, 1, false}, {2, 2, false}, {5, 2, true}};
  uint8_t bus = 5;
  for (const Case &k : cases) {
    vmk_sim_log_clear();
    card::CardConfig cfg;
    // The model has two pipelines in every case, so the number attached follows the register and
    // not what the card could offer.
    cfg.pipelines = 2;
    card::PciCard &c = make_card(cfg);
    // Set between creating and plugging the card, since probe reads the count.
    c.model().set_register(0, Block::Control, 0x1240, k.count);
    int fn = plug(c, bus++);
    ASSERT_EQ(vmk_sim_pci_bound(fn), 1);
    EXPECT_EQ(adapter_of(fn)->pipeline_count, k.attached) << k.count;
    EXPECT_EQ(count("card announces 5 pipelines; only the first 2 are attached"), k.capped ? 1 : 0);
  }
}

TEST_F(ProbeTest, PipelineCountNeedsTheDualFirmwareType) {
  // Only a firmware type whose low 7 bits are 3 reads the count register.
  struct Case {
    uint32_t type;
    int attached;
  };
  // 0x83 & 0x7F is 3, so bit 7 does not matter, while 0x13 keeps its 0x13 and is refused although
  // its low four bits are 3. The count register says 2 in every case.
  const Case cases[] = {{0x83, 2}, {0x13, 1}, {0x03, 2}};
  uint8_t bus = 5;
  for (const Case &k : cases) {
    card::CardConfig cfg;
    cfg.pipelines = 2;
    cfg.firmware_type = k.type;
    card::PciCard &c = make_card(cfg);
    c.model().set_register(0, Block::Control, 0x1240, 2);
    int fn = plug(c, bus++);
    ASSERT_EQ(vmk_sim_pci_bound(fn), 1) << k.type;
    EXPECT_EQ(adapter_of(fn)->pipeline_count, k.attached) << std::hex << k.type;
  }
}

TEST_F(ProbeTest, IncludeAndExcludeLists) {
  // Entries are separated by commas and must match the name in full; a prefix or a longer entry
  // does not count, and empty entries are passed over.
  EXPECT_TRUE(kelvane_name_in_list("0000:05:00.0,0000:06:00.0", "0000:06:00.0"));
  EXPECT_FALSE(kelvane_name_in_list("0000:05:00", "0000:05:00.0")) << "lengths differ";
  EXPECT_FALSE(kelvane_name_in_list("0000:05:00.00", "0000:05:00.0"));
  EXPECT_FALSE(kelvane_name_in_list("", "0000:05:00.0"));
  EXPECT_FALSE(kelvane_name_in_list("0000:05:00.0", ""));
  EXPECT_TRUE(kelvane_name_in_list(",,0000:05:00.0,", "0000:05:00.0"));

  struct Case {
    const char *exclude, *include;
    bool bound[3];  // 05:00.0, 05:00.1, 06:00.0
  };
  // An include list that is not empty shuts out every card it does not name, and exclusion wins
  // when a card is on both: 05:00.1 in the last row. The shortened name in the second row matches
  // no card, so all three bind.
  const Case cases[] = {
      {"0000:05:00.0,0000:06:00.0", "", {false, true, false}},
      {"0000:05:00", "", {true, true, true}},
      {"", "0000:05:00.1", {false, true, false}},
      {"0000:05:00.1", "0000:05:00.1,0000:06:00.0", {false, false, true}},
  };
  for (const Case &k : cases) {
    // With the driver unregistered, the new cards are plugged without being probed. Registering it
    // below then offers all three at once, under the lists of this case.
    kvlx_pci_unregister_driver();
    cards_.clear();
    vmk_sim_log_clear();
    strcpy(exclude_devices, k.exclude);
    strcpy(include_devices, k.include);
    int fns[3];
    fns[0] = plug(make_card(), 5, 0);
    fns[1] = plug(make_card(), 5, 1);
    fns[2] = plug(make_card(), 6, 0);
    ASSERT_EQ(kvlx_pci_register_driver(&kelvane_pci_driver), 1);
    const char *names[3] = {"0000:05:00.0", "0000:05:00.1", "0000:06:00.0"};
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(vmk_sim_pci_bound(fns[i]), k.bound[i] ? 1 : 0) << k.exclude << " / " << k.include << " " << names[i];
      EXPECT_EQ(count(std::string("<6>vlxinf ignoring device ") + names[i] + "\n"), k.bound[i] ? 0 : 1);
    }
  }
  exclude_devices[0] = include_devices[0] = '\0';
}

TEST_F(ProbeTest, DeviceIdsOfTheTable) {
  const uint16_t bound[] = {0x1000, 0x1001, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1008, 0x2001};
  uint8_t bus = 1;
  for (uint16_t id : bound) {
    card::CardConfig cfg;
    cfg.device_id = id;
    int fn = plug(make_card(cfg), bus++);
    EXPECT_EQ(vmk_sim_pci_bound(fn), 1) << std::hex << id;
  }
  card::CardConfig cfg;
  // Lies between ids that are in the table. The bus finds no match and does not call probe, hence
  // the empty log.
  cfg.device_id = 0x1002;
  vmk_sim_log_clear();
  int fn = plug(make_card(cfg), bus++);
  EXPECT_EQ(vmk_sim_pci_bound(fn), 0);
  EXPECT_TRUE(log_lines().empty()) << "not even looked at";
}

TEST_F(ProbeTest, RefusedResourcesUnwind) {
  struct Case {
    // The step that fails, with the error lines it must leave in this order. Later steps report
    // more lines, as the failure passes up from the pipeline to the adapter.
    vmk_sim_pci_fault fault;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {VMK_SIM_PCI_FAULT_ENABLE_DEVICE, {": failed to enable pci device\n"}},
      {VMK_SIM_PCI_FAULT_REQUEST_REGIONS, {": failed to get memory regions\n"}},
      {VMK_SIM_PCI_FAULT_IOREMAP,
       {": failed to map PCI BAR\n", ": failed to get memory regions\n", ": Driver probe failed on all pipelines\n"}},
      {VMK_SIM_PCI_FAULT_REQUEST_IRQ,
       {": IRQ request failed\n", ": Master pipeline failed\n", ": Driver probe failed on all pipelines\n"}},
  };
  uint8_t bus = 5;
  for (const Case &k : cases) {
    vmk_sim_log_clear();
    card::PciCard &c = make_card();
    // Fails a single call, so the second probe of the same function, further down, can succeed.
    vmk_sim_pci_inject(k.fault, 1);
    int fn = plug(c, bus++);
    EXPECT_EQ(vmk_sim_pci_bound(fn), 0) << k.fault;
    long at = 0;
    for (auto &l : k.lines) {
      // The bus is written in decimal, which equals the driver's hexadecimal only below 10. The
      // four cases use 5 to 8; more of them would need hexadecimal here.
      at = find("<3>vlxerr Kelvane 0000:" + std::string(bus - 1 < 16 ? "0" : "") +
                    std::to_string(bus - 1) + ":00.0" + l,
                at);
      EXPECT_GE(at, 0) << k.fault << l;
    }
    // No adapter may stay attached to a function whose probe failed.
    EXPECT_EQ(kvlx_pci_get_drvdata(vmk_sim_pci_dev(fn)), nullptr);
    EXPECT_TRUE(registered().empty());
    // The regions were released: a later probe of the same function works.
    kvlx_pci_unregister_driver();
    // Registering again offers the unbound function to the driver once more.
    ASSERT_EQ(kvlx_pci_register_driver(&kelvane_pci_driver), 1);
    EXPECT_EQ(vmk_sim_pci_bound(fn), 1) << k.fault;
    // Unplugged so that the next case finds no registered device and its new registration probes
    // only its own card.
    c.unplug();
  }
}

TEST_F(ProbeTest, SilentCardFailsItsPipeline) {
  card::PciCard &c = make_card();
  // The card still answers on the bus, but with this register at zero the pipeline fails with -22.
  // Pipeline 0 is the master, so its failure leaves the whole function unbound.
  c.model().set_register(0, Block::Control, 0x120C, 0);
  int fn = plug(c);
  EXPECT_EQ(vmk_sim_pci_bound(fn), 0);
  EXPECT_EQ(count("<3>vlxerr Kelvane 0000:05:00.0.0: Failed to communicate with the card. This may be due to "
                  "incompatible firmware or a hardware failure. Please contact Customer Support.\n"),
            1);
  EXPECT_EQ(count("Driver probe on pipeline 0 failed with error -22"), 1);
  EXPECT_EQ(count("<3>vlxerr Kelvane 0000:05:00.0: Master pipeline failed\n"), 1);
}

int g_stuck;       // registrations of pipeline 0 that still report a stuck flush
int g_fail_pipe1;  // error of pipeline 1's registration
// Takes the place of a pipeline's registration. Pipeline 1 returns before the counter is touched,
// so only pipeline 0 uses up g_stuck. The driver retries on -11; other errors, such as the -5 used
// below, fail the pipeline at once.
int script_register(vortel_nand_device *dev) {
  if (dev->pipeline == 1) return g_fail_pipe1;
  if (g_stuck > 0) {
    g_stuck--;
    return -11;
  }
  return 0;
}

TEST_F(ProbeTest, StuckFlushIsRetriedThreeTimes) {
  bringup_script::set_register(script_register);
  g_fail_pipe1 = 0;
  // The first attempt and the first retry fail and the second retry succeeds, so iterations 1 and
  // 2 are announced and 3 is not.
  g_stuck = 2;
  int fn = plug(make_card());
  ASSERT_EQ(vmk_sim_pci_bound(fn), 1);
  EXPECT_EQ(count("stuck flush request on startup detected, retry iteration 1 of 3...\n"), 1);
  EXPECT_EQ(count("stuck flush request on startup detected, retry iteration 2 of 3...\n"), 1);
  EXPECT_EQ(count("retry iteration 3 of 3"), 0);
  EXPECT_EQ(count("<6>vlxinf vxc0: stuck flush request got better on retry.\n"), 1);
  EXPECT_EQ(registered(), std::vector<std::string>{"vxc0"});

  vmk_sim_log_clear();
  // One first attempt and three retries use up exactly four failures. The check for 0 at the end
  // shows that no attempt was left out, and a fifth attempt would have succeeded.
  g_stuck = 4;
  // The card from the first half stays bound on bus 5, so its vxc0 must survive the failure of
  // this one.
  int fn2 = plug(make_card(), 6);
  EXPECT_EQ(vmk_sim_pci_bound(fn2), 0);
  for (int i = 1; i <= 3; i++)
    EXPECT_EQ(count("retry iteration " + std::to_string(i) + " of 3...\n"), 1);
  EXPECT_EQ(count("got better"), 0);
  EXPECT_EQ(count("<3>vlxerr Kelvane 0000:06:00.0: Driver probe on pipeline 0 failed with error -11: "), 1);
  EXPECT_EQ(registered(), std::vector<std::string>{"vxc0"}) << "the failed card's devices are all undone";
  EXPECT_EQ(g_stuck, 0);
}

TEST_F(ProbeTest, FailedSecondaryPipelineLeavesTheMaster) {
  bringup_script::set_register(script_register);
  g_stuck = 0;
  g_fail_pipe1 = -5;
  card::CardConfig cfg;
  cfg.pipelines = 2;
  int fn = plug(make_card(cfg));
  ASSERT_EQ(vmk_sim_pci_bound(fn), 1);
  kelvane_adapter *a = adapter_of(fn);
  // The count shrinks and the slot is emptied, so later walks over the pipelines do not meet the
  // failed one.
  EXPECT_EQ(a->pipeline_count, 1);
  EXPECT_EQ(a->pipelines[1], nullptr);
  EXPECT_EQ(count("<3>vlxerr Kelvane 0000:05:00.0: Driver probe on pipeline 1 failed with error -5: "), 1);
  EXPECT_EQ(registered(), std::vector<std::string>{"vxc0"});
  // The failed pipeline used up its number.
  g_fail_pipe1 = 0;
  int fn2 = plug(make_card(), 6);
  ASSERT_EQ(vmk_sim_pci_bound(fn2), 1);
  // vxc1 went to the pipeline that failed, so the next card gets vxc2.
  EXPECT_EQ(registered(), (std::vector<std::string>{"vxc2", "vxc0"}));
}

// A handler that is still inside the adapter's entry when a pipeline fails:
// it leaves only once the failing probe has hidden the pipeline from the
// interrupt entry, so a probe that frees the pipeline without waiting for
// handlers returns before it has left.
std::atomic<bool> g_handler_left;
// Must be joined before the test ends. Assigning to it while it is joinable would end the process,
// so the registration below may run only once per test.
std::thread g_handler;
// Plays an interrupt handler that entered before the failure. The active count is raised here and
// not in the thread, so it is already up when the probe starts to unwind, however late the thread
// gets to run.
int register_during_interrupt(vortel_nand_device *dev) {
  kelvane_adapter *adapter = dev->adapter;
  // The thread watches the adapter's slot and does not touch dev, which the failing probe is about
  // to free.
  vortel_nand_device **slot = &adapter->pipelines[dev->pipeline];
  __atomic_add_fetch(&adapter->intr_active, 1, __ATOMIC_SEQ_CST);
  g_handler = std::thread([adapter, slot] {
    while (__atomic_load_n(slot, __ATOMIC_SEQ_CST) != nullptr) std::this_thread::yield();
    // Set before the count drops: a probe that waits for the count to reach zero is then bound to
    // find the flag true. The decrement is the thread's last access to the adapter, which may be
    // freed after it.
    g_handler_left = true;
    __atomic_sub_fetch(&adapter->intr_active, 1, __ATOMIC_SEQ_CST);
  });
  // This error is not retried, which keeps the registration to one call and one thread.
  return -5;
}

TEST_F(ProbeTest, FailedPipelineIsFreedOnlyAfterTheHandlerLeft) {
  bringup_script::set_register(register_during_interrupt);
  g_handler_left = false;
  int fn = plug(make_card());
  // Read before the join, since after it the flag would be true whether the probe had waited or
  // not.
  EXPECT_TRUE(g_handler_left.load()) << "probe returned while a handler could still see the pipeline";
  ASSERT_TRUE(g_handler.joinable());
  g_handler.join();
  EXPECT_EQ(vmk_sim_pci_bound(fn), 0);
}

TEST_F(ProbeTest, WaitsForAUserSpaceTool) {
  card::PciCard &c = make_card();
  // The first argument is what the register reads. The second, being nonzero, lets the tool
  // finish; 0 would hold the value for good.
  c.model().set_tool_busy(1, 500);
  int fn = plug(c);
  ASSERT_EQ(vmk_sim_pci_bound(fn), 1);
  EXPECT_EQ(count("<6>vlxinf Kelvane 0000:05:00.0: waiting for userspace tool(s)\n"), 1);
  EXPECT_EQ(count("<6>vlxinf Kelvane 0000:05:00.0: done waiting for userspace tool(s)\n"), 1);
}

TEST_F(ProbeTest, AnUnreachableToolRegisterIsNotWaitedFor) {
  card::PciCard &c = make_card();
  c.model().set_tool_busy(0xCAFECAFE, 0);  // reads so for good
  vmk_sim_clock_set_mode(VMK_SIM_CLOCK_FAST, 1e6);  // a wait would end, timed out, within a second
  int fn = plug(c);
  // The wait under test runs inside plug(), so the fast clock is needed only around that call.
  vmk_sim_clock_set_mode(VMK_SIM_CLOCK_MANUAL, 1);
  ASSERT_EQ(vmk_sim_pci_bound(fn), 1);
  EXPECT_EQ(count("waiting for userspace tool(s)"), 0);
}

TEST_F(ProbeTest, GivesUpOnAToolThatNeverLetsGo) {
  vmk_sim_clock_set_mode(VMK_SIM_CLOCK_FAST, 1e6);  // ten simulated minutes in under a real second
  card::PciCard &c = make_card();
  // The tool never lets go, so probe can only leave the wait by its timeout and must then give the
  // adapter up.
  c.model().set_tool_busy(1, 0);
  int fn = plug(c);
  vmk_sim_clock_set_mode(VMK_SIM_CLOCK_MANUAL, 1);
  EXPECT_EQ(vmk_sim_pci_bound(fn), 0);
  EXPECT_EQ(count("<6>vlxinf Kelvane 0000:05:00.0: waiting for userspace tool(s)\n"), 1);
  EXPECT_EQ(count("<3>vlxerr Kelvane 0000:05:00.0: timed out waiting for userspace tool(s)\n"), 1);
  EXPECT_EQ(count("done waiting"), 0);
  EXPECT_EQ(kvlx_pci_get_drvdata(vmk_sim_pci_dev(fn)), nullptr);
}

TEST_F(ProbeTest, IncompleteResetIsFlushed) {
  card::PciCard &c = make_card();
  // Bit 0 reports a reset that was not completed. Probe must then write 1 and 0 to 0xC84, a
  // register it leaves alone on a card without this bit, and the bit must be gone afterwards.
  c.model().set_register(0, Block::Control, 0xC88, 1);
  int fn = plug(c);
  ASSERT_EQ(vmk_sim_pci_bound(fn), 1);
  EXPECT_EQ(count("<6>vlxinf Kelvane 0000:05:00.0: incomplete reset detected - flushing.\n"), 1);
  EXPECT_EQ(control_writes(c, 0xC84), (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(c.model().peek_register(0, Block::Control, 0xC88) & 1, 0u);
}

// Clears the card's PCIe errors and those of the bridges above it; the
// walk goes on past switch ports of the switch vendor and stops after the
// first other bridge.
class PcieErrors : public ProbeTest {
 protected:
  // first_bus is also the device number of the root port on bus 0, so it must stay below 32.
  void run(bool with_switch, uint8_t first_bus) {
    card::Upstream up(with_switch, first_bus);
    card::PciSlot slot = up.plug();
    // The errors are raised before the card is plugged, because it is the probe that clears them.
    // Each bridge has its own bit, so a log line can be tied to one bridge.
    up.root.raise_device_status(0x4);
    up.up.raise_device_status(0x2);
    up.down.raise_device_status(0x1);
    card::PciCard &c = make_card();
    c.model().set_pcie_device_status(0x6);
    int fn = plug(c, slot.bus, 0, slot.bridge);
    ASSERT_EQ(vmk_sim_pci_bound(fn), 1);
    auto addr = [](unsigned bus, unsigned dev) {
      char b[16];
      // Same form as in the driver's log lines: bus and device in two hexadecimal digits, then
      // function 00.
      snprintf(b, sizeof b, "%02x:%02x.00", bus, dev);
      return std::string(b);
    };
    std::string card_addr = addr(slot.bus, 0);
    EXPECT_EQ(count("<6>vlxinf " + card_addr + ": Clearing PCIe errors (0x6)\n"), 1);
    uint16_t status = 0;
    // The card's PCI Express capability is at 0x60, and Device Status is 10 bytes into it. Its low
    // four bits are the error bits.
    pci_read_config_word(vmk_sim_pci_dev(fn), 0x60 + 10, &status);
    EXPECT_EQ(status & 0xF, 0);
    EXPECT_EQ(up.root.device_status(), 0) << "the root port is cleared too";
    // For first_bus 0x11 the line names the root port as 00:11.00.
    EXPECT_EQ(count("<6>vlxinf " + addr(0, first_bus) + ": Clearing PCIe errors (0x4)\n"), 1);
    if (with_switch) {
      EXPECT_EQ(up.up.device_status(), 0);
      EXPECT_EQ(up.down.device_status(), 0) << "correctable only: cleared without a line";
      EXPECT_EQ(count(addr(first_bus + 1, 0) + ": Clearing PCIe errors"), 0);
      EXPECT_EQ(count("<6>vlxinf " + addr(first_bus, 0) + ": Clearing PCIe errors (0x2)\n"), 1);
    }
    EXPECT_EQ(count("Cannot read PCIe capabilities"), 0);
    // The bridges are local to this function while the cards belong to the fixture, so the card
    // has to be unplugged here, before the bridges above it are destroyed.
    cards_.clear();
  }
};

TEST_F(ProbeTest, AFunctionWithoutACapabilityListSaysSo) {
  card::PciCard &c = make_card();
  int fn = plug(c);
  ASSERT_EQ(vmk_sim_pci_bound(fn), 1);
  uint32_t head = c.model().config_read(0x34, 4) & ~0xFFu;
  // Both 0x00 and 0xFF end the walk before its first step, so the count is still the full 2048.
  for (uint32_t ptr : {0x00u, 0xFFu}) {
    vmk_sim_log_clear();
    c.model().set_config_dword(0x34, head | ptr);
    // Called directly, since the card is already bound and probe will not run again.
    kelvane_pcie_clear_errors(vmk_sim_pci_dev(fn));
    char want[96];
    snprintf(want, sizeof want, "<3>vlxerr 05:00.00: Cannot read PCIe capabilities for device, off 0x%02X, cnt 2048\n",
             ptr);
    EXPECT_EQ(count(want), 1) << ptr;
  }
}

TEST_F(PcieErrors, RootPortOnly) { run(false, 0x11); }
TEST_F(PcieErrors, ThroughASwitch) { run(true, 0x14); }

}  // namespace

namespace {

// The pipeline's interrupt entry drains its channel's event ring: an
// event placed there is consumed exactly when the entry ran for that
// pipeline. (The rings are plain host memory here; no card writes them.)
struct EventRing {
  // The back half holds a bare pointer into this vector, so the vector must not be resized or
  // destroyed between arm() and disarm().
  std::vector<uint32_t> words;
  kelvane_backhalf *bh = nullptr;
  void arm(vortel_nand_device *dev) {
    bh = dev->channel.backhalf;
    ASSERT_NE(bh, nullptr);
    // Idle words mark the end of the events; with the ring full of them, draining stops right
    // after the one that was posted.
    words.assign(KELVANE_EVT_RING_WORDS, KELVANE_INTR_IDLE);
    bh->evt_ring = words.data();
  }
  // Written at the consumer's position, so a second post before the first is consumed overwrites
  // it and does not queue another.
  void post() { words[bh->evt_consumer] = 0x67; }  // an event the driver ignores
  uint32_t consumed() const { return bh->evt_consumer; }
  // Takes the test's memory out of the back half before the vector goes and before the card is
  // removed. The check covers an arm() that found no back half.
  void disarm() {
    if (bh) bh->evt_ring = nullptr;
  }
};

TEST_F(ProbeTest, InterruptReachesThePipelineOnlyWhileDispatchIsOn) {
  int fn = plug(make_card());
  ASSERT_EQ(vmk_sim_pci_bound(fn), 1);
  kelvane_adapter *a = adapter_of(fn);
  EventRing ring;
  ASSERT_NO_FATAL_FAILURE(ring.arm(a->pipelines[0]));
  ring.post();
  ASSERT_EQ(vmk_sim_pci_raise_interrupt(fn), 0);
  vmk_sim_pci_interrupts_drain();
  EXPECT_EQ(ring.consumed(), 0u) << "dispatch is off until the pipeline starts";
  EXPECT_EQ(vmk_sim_pci_interrupts_handled(fn), 0u);
  kelvane_intr_dispatch_on(a->pipelines[0]);
  // The event posted while dispatch was off is still in the ring, so this interrupt consumes it
  // without another post.
  ASSERT_EQ(vmk_sim_pci_raise_interrupt(fn), 0);
  vmk_sim_pci_interrupts_drain();
  EXPECT_EQ(ring.consumed(), 1u);
  EXPECT_EQ(vmk_sim_pci_interrupts_handled(fn), 1u);
  kelvane_intr_dispatch_off(a->pipelines[0]);
  // With dispatch off again this event stays where it is and the consumer remains at 1.
  ring.post();
  ASSERT_EQ(vmk_sim_pci_raise_interrupt(fn), 0);
  vmk_sim_pci_interrupts_drain();
  EXPECT_EQ(ring.consumed(), 1u);
  // Every entry must have lowered the active count again, including those that found dispatch off;
  // removal waits for it to reach zero.
  EXPECT_EQ(a->intr_active, 0);
  ring.disarm();
}

TEST_F(ProbeTest, WithTwoPipelinesOnlyThoseWithPendingStatusAreCalled) {
  card::PciCard *c = nullptr;
  int fn = -1;
  kelvane_adapter *a = nullptr;
  ASSERT_NO_FATAL_FAILURE(plug_two_pipelines(&c, &fn, &a));
  ASSERT_EQ(a->pipeline_count, 2);
  EventRing rings[2];
  ASSERT_NO_FATAL_FAILURE(rings[0].arm(a->pipelines[0]));
  ASSERT_NO_FATAL_FAILURE(rings[1].arm(a->pipelines[1]));
  kelvane_intr_dispatch_on(a->pipelines[0]);
  kelvane_intr_dispatch_on(a->pipelines[1]);
  for (unsigned busy = 0; busy < 2; busy++) {
    const uint32_t before[2] = {rings[0].consumed(), rings[1].consumed()};
    // Both rings hold an event, so only the pending status can decide which pipeline is called.
    rings[0].post();
    rings[1].post();
    // Pipeline n is announced by bit n: busy 0 gives 1 and busy 1 gives 2.
    c->model().set_forced_pending(busy, 1 + busy);  // bit 0, then bit 1
    c->model().set_forced_pending(1 - busy, 0);
    ASSERT_EQ(vmk_sim_pci_raise_interrupt(fn), 0);
    vmk_sim_pci_interrupts_drain();
    EXPECT_EQ(rings[busy].consumed(), before[busy] + 1) << busy;
    EXPECT_EQ(rings[1 - busy].consumed(), before[1 - busy]) << "no pending status, not called";
    // The pipeline that was not called still has its event waiting; putting the idle word back
    // starts the next round with both rings empty.
    rings[0].words[rings[0].consumed()] = KELVANE_INTR_IDLE;
    rings[1].words[rings[1].consumed()] = KELVANE_INTR_IDLE;
  }
  c->model().set_forced_pending(0, 0);
  c->model().set_forced_pending(1, 0);
  // Dispatch goes off before the ring pointers are cleared, so that no interrupt drains a ring
  // that is no longer there.
  kelvane_intr_dispatch_off(a->pipelines[0]);
  kelvane_intr_dispatch_off(a->pipelines[1]);
  rings[0].disarm();
  rings[1].disarm();
}

}  // namespace
