// The FTL rig (sim/ftlrig: FtlBench, FtlDevice and the benches above them)
// as a test fixture: RigTest<Rig> with the rig's steps a test calls, each
// failing the test where it fails with the step's reason. The device check
// reports each difference it finds and then fails the test fatally, so that
// ASSERT_NO_FATAL_FAILURE(check_device()) stops there.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ftl/vlx_format.h"
#include "ftl_bench.h"
#include "media/tests/module/golden_boot.h"
#include "vmk/sim.h"

// The groomer's test seams, stored atomically: the groomer's threads read
// them while they run.
inline void set_groomer_hook(void (*hook)(vlx_groomer *g, int point)) { KVLX_STORE(&vlx_groomer_hook, hook); }
inline void set_groomer_read_hook(void (*hook)(vlx_groomer *g, const kelvane_request *r, int status))
{
    KVLX_STORE(&vlx_groomer_read_hook, hook);
}

template <class Rig> class FtlRigTest : public RigTest<Rig> {
 protected:
  void card_up() { ASSERT_TRUE(Rig::card_up()) << Rig::last_error(); }
  void log_up() { ASSERT_TRUE(Rig::log_up()) << Rig::last_error(); }
  void gc_up() { ASSERT_TRUE(Rig::gc_up()) << Rig::last_error(); }
  void seed_formatted() { ASSERT_TRUE(Rig::seed_formatted()) << Rig::last_error(); }
  void reopen() { ASSERT_TRUE(Rig::reopen()) << Rig::last_error(); }
  void fresh_media() { ASSERT_TRUE(Rig::fresh_media()) << Rig::last_error(); }
  void learn_seeds(bool after_cut) { ASSERT_TRUE(Rig::learn_seeds(after_cut)) << Rig::last_error(); }
  void lose_power_now() { ASSERT_TRUE(Rig::lose_power_now()) << Rig::last_error(); }
  void device_up() { ASSERT_TRUE(Rig::device_up()) << Rig::last_error(); }
  void restore_formatted() { ASSERT_TRUE(Rig::restore_formatted()) << Rig::last_error(); }
  void check_device() { ASSERT_TRUE(Rig::check_device()) << "the device check found the differences above"; }
  // Formats as asked over half the card's raw size, and attaches with the
  // given flags. Half keeps a reserve: a log of the whole raw size is
  // read-only from its first space check on.
  void format_half_and_attach(ftlbench::FormatRequest req, uint32_t attach_flags = 0)
  {
    req.sectors = vlx_format_estimate_capacity(this->ch, 0) / 2;
    ASSERT_EQ(this->format(req), 0);
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_EQ(this->attach(attach_flags), 0);
  }
  // The card back after a cut inside a checkpoint's write, and the attach:
  // it finds the checkpoint's start note and rebuilds from the log up to it.
  void reattach_up_to_checkpoint_start()
  {
    ASSERT_NO_FATAL_FAILURE(reopen());
    vmk_sim_log_clear();
    ASSERT_EQ(this->attach(0), 0);
    EXPECT_EQ(this->logged("scanning log for metadata checkpoint starting at"), 1u);
    EXPECT_EQ(this->logged("Cannot locate metadata checkpoint"), 0u);
    EXPECT_EQ(this->logged("Found metadata in EBs"), 0u);
  }
  // The erase blocks linked from `first` on through their records' next
  // links; a loop shows as a list one longer than the channel's blocks.
  std::vector<uint16_t> linked_from(uint16_t first)
  {
    std::vector<uint16_t> v;
    for (uint16_t eb = first; eb != VLX_NO_EB && v.size() <= this->ch->geometry.num_erase_blocks;
         eb = this->states_[eb].next)
      v.push_back(eb);
    return v;
  }
  // The device check with its findings counted rather than failing the
  // test: whether it found any.
  bool check_finds()
  {
    const uint64_t before = ftlrig::findings();
    const ftlrig::FindingSink prev = ftlrig::set_finding_sink([](const std::string &) {});
    const bool clean = Rig::check_device();
    ftlrig::set_finding_sink(prev);
    return !clean || ftlrig::findings() != before;
  }
};
