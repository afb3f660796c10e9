// SCSI host glue through the simulated mid-layer: hosts per target, queue
// depths, completion result words, aborts, resets and the busy paths.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "driver_fixture.h"
#include "platform/kvlx_scsi.h"
#include "vmk/scsi.h"

namespace {

const unsigned char kRead10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0};
const unsigned char kTur[6] = {0x00, 0, 0, 0, 0, 0};

class ScsiGlue : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(load(params()), 0);
  }
  void TearDown() override {
    for (auto *lu : lus_) vlx_standin_lu_remove(lu);
    DriverTest::TearDown();
  }
  virtual std::vector<const char *> params() { return {}; }
  kvlx_scsi_lu *lu(uint32_t target, uint32_t lun) {
    kvlx_scsi_lu *u = vlx_standin_lu_add(target, lun, nullptr);
    EXPECT_NE(u, nullptr);
    lus_.push_back(u);
    return u;
  }
  void drop(kvlx_scsi_lu *u) {
    vlx_standin_lu_remove(u);
    lus_.erase(std::find(lus_.begin(), lus_.end(), u));
  }
  // Sends a READ(10) and waits until the front end holds it.
  vmk_sim_scsi_cmd *queued_read(Scsi_Host *h, uint32_t target, uint32_t lun, kvlx_scsi_lu *u) {
    int before = vlx_standin_lu_queued(u);
    vmk_sim_scsi_cmd *c = vmk_sim_scsi_start(h, 0, target, lun, kRead10, 10, buf_, sizeof buf_,
                                             DMA_FROM_DEVICE, 1024);
    EXPECT_TRUE(eventually([&] { return vlx_standin_lu_queued(u) > before; }));
    return c;
  }
  template <typename P>
  static bool eventually(P p) {
    for (int i = 0; i < 5000 && !p(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return p();
  }
  std::vector<kvlx_scsi_lu *> lus_;
  unsigned char buf_[4096] = {};
};

TEST_F(ScsiGlue, UnitsOfOneTargetShareAHostAndSplitTheQueueDepth) {
  kvlx_scsi_lu *a = lu(3, 0);
  kvlx_scsi_lu *b = lu(3, 1);
  EXPECT_EQ(vmk_sim_scsi_host_count(), 1u);
  Scsi_Host *h = vmk_sim_scsi_host_by_unique(3);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->host_name, "vlxnbm3");
  EXPECT_STREQ(h->adapter_name, "vlx3");
  EXPECT_EQ(h->sg_tablesize, 255);
  EXPECT_EQ(h->max_sectors, 2048);
  EXPECT_EQ(vmk_sim_scsi_run(h, 3, 0, kTur, 6, nullptr, 0, DMA_NONE, nullptr, nullptr), 0);
  EXPECT_EQ(vmk_sim_scsi_run(h, 3, 1, kTur, 6, nullptr, 0, DMA_NONE, nullptr, nullptr), 0);
  EXPECT_EQ(vmk_sim_scsi_queue_depth(h, 0, 3, 0), 128);
  EXPECT_EQ(vmk_sim_scsi_queue_depth(h, 0, 3, 1), 128);
  // After one unit is gone the other resolves again with the whole depth.
  drop(a);
  EXPECT_EQ(vmk_sim_scsi_run(h, 3, 1, kTur, 6, nullptr, 0, DMA_NONE, nullptr, nullptr), 0);
  EXPECT_EQ(vmk_sim_scsi_queue_depth(h, 0, 3, 1), 256);
  // The last unit takes the host with it.
  drop(b);
  EXPECT_EQ(vmk_sim_scsi_host_by_unique(3), nullptr);
  EXPECT_EQ(vmk_sim_scsi_host_count(), 0u);
}

class ScsiGlueDepthOne : public ScsiGlue {
  std::vector<const char *> params() override { return {"scsi_queue_depth=1"}; }
};

TEST_F(ScsiGlueDepthOne, QueueDepthNeverDropsToZero) {
  lu(1, 0);
  lu(1, 1);
  Scsi_Host *h = vmk_sim_scsi_host_by_unique(1);
  EXPECT_EQ(vmk_sim_scsi_run(h, 1, 1, kTur, 6, nullptr, 0, DMA_NONE, nullptr, nullptr), 0);
  EXPECT_EQ(vmk_sim_scsi_queue_depth(h, 0, 1, 1), 1);
}

TEST_F(ScsiGlue, CompletionResultWords) {
  kvlx_scsi_lu *u = lu(0, 0);
  Scsi_Host *h = vmk_sim_scsi_host_by_unique(0);
  struct {
    const char *what;
    int status, err;
    unsigned char sense0, key;
    int result;
  } cases[] = {
      {"good", 0, 0, 0, 0, 0},
      {"no unit", 0, -11, 0, 0, 3 << 16},
      {"other error", 0, -5, 0, 0, 1 << 16},
      {"medium error sense", 2, 0, 0x70, 3, (DRIVER_SENSE << 24) | 2},
      {"hardware error sense", 2, 0, 0x70, 4, (1 << 16) | 2},
      {"descriptor sense", 2, 0, 0x72, 3, (1 << 16) | 2},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    vmk_sim_scsi_cmd *cmd = queued_read(h, 0, 0, u);
    scsi_cmnd *sc = vmk_sim_scsi_cmnd(cmd);
    sc->sense_buffer[0] = c.sense0;
    sc->sense_buffer[2] = c.key;
    ASSERT_EQ(vlx_standin_lu_complete_oldest(u, 1024, c.status, c.err), 0);
    ASSERT_EQ(vmk_sim_scsi_wait(cmd, 5000), 1);
    EXPECT_EQ(sc->result, c.result);
    EXPECT_EQ(sc->resid, 4096 - 1024);
    EXPECT_EQ(vmk_sim_scsi_done_count(cmd), 1);
    vmk_sim_scsi_free(cmd);
  }
  kvlx_scsi_host_stats st{};
  ASSERT_EQ(kvlx_port_scsi_host_stats(0, &st), 0);
  EXPECT_EQ(st.completed, 6u);
  EXPECT_EQ(st.completed_error, 5u);
}

TEST_F(ScsiGlue, AbortOfAQueuedCommandAndOfACompletedOne) {
  kvlx_scsi_lu *u = lu(0, 0);
  Scsi_Host *h = vmk_sim_scsi_host_by_unique(0);
  vmk_sim_scsi_cmd *c1 = queued_read(h, 0, 0, u);
  scsi_cmnd *sc1 = vmk_sim_scsi_cmnd(c1);
  EXPECT_EQ(vmk_sim_scsi_abort(c1), SUCCESS);
  EXPECT_EQ(vlx_standin_lu_queued(u), 0);
  // A completion arriving for it afterwards is ignored.
  kvlx_port_scsi_cmd_completor(sc1, 4096, 0, 0);
  EXPECT_EQ(vmk_sim_scsi_done_count(c1), 0);
  vmk_sim_scsi_free(c1);

  vmk_sim_scsi_cmd *c2 = queued_read(h, 0, 0, u);
  ASSERT_EQ(vlx_standin_lu_complete_oldest(u, 4096, 0, 0), 0);
  ASSERT_EQ(vmk_sim_scsi_wait(c2, 5000), 1);
  EXPECT_EQ(vmk_sim_scsi_abort(c2), FAILED);
  kvlx_scsi_host_stats st{};
  kvlx_port_scsi_host_stats(0, &st);
  EXPECT_EQ(st.aborts, 1u);  // only the real abort counted
  vmk_sim_scsi_free(c2);
}

TEST_F(ScsiGlue, ResetsCountAndResetTheTargetsUnits) {
  kvlx_scsi_lu *u = lu(2, 0);
  Scsi_Host *h = vmk_sim_scsi_host_by_unique(2);
  vmk_sim_scsi_cmd *c = queued_read(h, 2, 0, u);
  EXPECT_EQ(vmk_sim_scsi_reset(c, VMK_SIM_SCSI_DEVICE_RESET), SUCCESS);
  EXPECT_EQ(vmk_sim_scsi_reset(c, VMK_SIM_SCSI_BUS_RESET), SUCCESS);
  EXPECT_EQ(vmk_sim_scsi_reset(c, VMK_SIM_SCSI_HOST_RESET), SUCCESS);
  kvlx_scsi_host_stats st{};
  kvlx_port_scsi_host_stats(2, &st);
  EXPECT_EQ(st.device_resets, 1u);
  EXPECT_EQ(st.bus_resets, 1u);
  EXPECT_EQ(st.host_resets, 1u);
  EXPECT_EQ(vlx_standin_lu_resets(u), 3);
  vlx_standin_lu_complete_oldest(u, 0, 0, 0);
  vmk_sim_scsi_free(c);
}

TEST_F(ScsiGlue, NoResourcesMakesTheMidLayerRetry) {
  lu(0, 0);
  Scsi_Host *h = vmk_sim_scsi_host_by_unique(0);
  vlx_standin_scsi_fail_alloc(2);
  vmk_sim_scsi_cmd *c = vmk_sim_scsi_start(h, 0, 0, 0, kTur, 6, nullptr, 0, DMA_NONE, 0);
  ASSERT_EQ(vmk_sim_scsi_wait(c, 5000), 1);
  EXPECT_EQ(vmk_sim_scsi_queue_calls(c), 3);
  EXPECT_EQ(vmk_sim_scsi_cmnd(c)->result, 0);
  EXPECT_NE(find("<6>vlxinf unknown: scsi command 00 was not be handled due to lack of resources\n"), npos);
  vmk_sim_scsi_free(c);
  // The front end giving up inside queuecommand: host busy, no done, retry.
  vlx_standin_scsi_fail_rcvd(1);
  c = vmk_sim_scsi_start(h, 0, 0, 0, kTur, 6, nullptr, 0, DMA_NONE, 0);
  ASSERT_EQ(vmk_sim_scsi_wait(c, 5000), 1);
  EXPECT_EQ(vmk_sim_scsi_queue_calls(c), 2);
  EXPECT_EQ(vmk_sim_scsi_done_count(c), 1);
  EXPECT_EQ(vmk_sim_scsi_cmnd(c)->result, 0);
  vmk_sim_scsi_free(c);
}

TEST_F(ScsiGlue, LateNoMemoryCompletionStillCompletesTheCommand) {
  kvlx_scsi_lu *u = lu(0, 0);
  Scsi_Host *h = vmk_sim_scsi_host_by_unique(0);
  vmk_sim_scsi_cmd *c = queued_read(h, 0, 0, u);
  ASSERT_EQ(vlx_standin_lu_complete_oldest(u, 0, 0, -12), 0);
  ASSERT_EQ(vmk_sim_scsi_wait(c, 5000), 1);
  EXPECT_EQ(vmk_sim_scsi_done_count(c), 1);
  EXPECT_EQ((vmk_sim_scsi_cmnd(c)->result >> 16) & 0xFF, 1);
  vmk_sim_scsi_free(c);
}

TEST_F(ScsiGlue, HiddenUnitGetsNoCommandsAndUnknownUnitsFail) {
  kvlx_scsi_lu *u = lu(0, 0);
  Scsi_Host *h = vmk_sim_scsi_host_by_unique(0);
  EXPECT_EQ(vmk_sim_scsi_run(h, 0, 0, kTur, 6, nullptr, 0, DMA_NONE, nullptr, nullptr), 0);
  vlx_standin_lu_hide(u);
  EXPECT_EQ(vmk_sim_scsi_run(h, 0, 0, kRead10, 10, buf_, sizeof buf_, DMA_FROM_DEVICE, nullptr, nullptr),
            3 << 16);
  EXPECT_EQ(vlx_standin_lu_queued(u), 0);
  // A device the mid-layer no longer has cannot even be addressed.
  drop(u);
  EXPECT_EQ(vmk_sim_scsi_host_by_unique(0), nullptr);
}

TEST_F(ScsiGlue, ScatterCopiesAndSense) {
  kvlx_scsi_lu *u = lu(0, 0);
  Scsi_Host *h = vmk_sim_scsi_host_by_unique(0);
  vmk_sim_scsi_cmd *c = queued_read(h, 0, 0, u);
  scsi_cmnd *sc = vmk_sim_scsi_cmnd(c);
  EXPECT_EQ(sc->sg_count, 4u);  // 1024-byte pieces
  std::vector<unsigned char> src(4096);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 13);
  EXPECT_EQ(kvlx_port_scsi_cmd_copy_to_sg(sc, src.data(), 4096), 0);
  EXPECT_EQ(std::memcmp(buf_, src.data(), 4096), 0);
  std::vector<unsigned char> back(4096);
  EXPECT_EQ(kvlx_port_scsi_cmd_copy_from_sg(sc, back.data(), 4096), 0);
  EXPECT_EQ(back, src);
  uint8_t *sense = nullptr;
  uint32_t len = 0;
  kvlx_port_scsi_cmd_get_sense_buffer(sc, &sense, &len);
  EXPECT_EQ(sense, sc->sense_buffer);
  EXPECT_EQ(len, 96u);
  scsi_sg *saved = sc->sglist;
  sc->sglist = nullptr;
  EXPECT_EQ(kvlx_port_scsi_cmd_copy_from_sg(sc, back.data(), 16), -5);
  EXPECT_NE(find("<3>vlxerr SCSI opcode 28 has no SG list"), npos);
  sc->sglist = saved;
  vlx_standin_lu_complete_oldest(u, 4096, 0, 0);
  vmk_sim_scsi_free(c);
}

TEST_F(ScsiGlue, CopiesTheListCannotHoldFail) {
  kvlx_scsi_lu *u = lu(0, 0);
  Scsi_Host *h = vmk_sim_scsi_host_by_unique(0);
  vmk_sim_scsi_cmd *c = queued_read(h, 0, 0, u);
  scsi_cmnd *sc = vmk_sim_scsi_cmnd(c);
  ASSERT_EQ(sc->sg_count, 4u);
  std::vector<unsigned char> big(8192, 0x5A), back(8192, 0);
  // More bytes than the list holds, in either direction.
  EXPECT_EQ(kvlx_port_scsi_cmd_copy_to_sg(sc, big.data(), 8192), -5);
  EXPECT_EQ(kvlx_port_scsi_cmd_copy_from_sg(sc, back.data(), 8192), -5);
  // A list cut to half its elements cannot take a whole buffer.
  sc->sg_count = 2;
  EXPECT_EQ(kvlx_port_scsi_cmd_copy_from_sg(sc, back.data(), 4096), -5);
  EXPECT_EQ(kvlx_port_scsi_cmd_copy_to_sg(sc, big.data(), 4096), -5);
  // What fits still copies.
  EXPECT_EQ(kvlx_port_scsi_cmd_copy_to_sg(sc, big.data(), 2048), 0);
  EXPECT_EQ(kvlx_port_scsi_cmd_copy_from_sg(sc, back.data(), 2048), 0);
  EXPECT_EQ(std::memcmp(back.data(), big.data(), 2048), 0);
  sc->sg_count = 4;
  vlx_standin_lu_complete_oldest(u, 4096, 0, 0);
  vmk_sim_scsi_free(c);
}

TEST_F(ScsiGlue, ListWithoutElementsIsLoggedAndTakesNothing) {
  kvlx_scsi_lu *u = lu(0, 0);
  Scsi_Host *h = vmk_sim_scsi_host_by_unique(0);
  vmk_sim_scsi_cmd *c = queued_read(h, 0, 0, u);
  scsi_cmnd *sc = vmk_sim_scsi_cmnd(c);
  std::memset(buf_, 0xC3, sizeof buf_);
  unsigned saved = sc->sg_count;
  sc->sg_count = 0;
  std::vector<unsigned char> src(512, 0x11);
  EXPECT_EQ(kvlx_port_scsi_cmd_copy_to_sg(sc, src.data(), 512), 0);  // copies nothing
  EXPECT_EQ(count("<3>vlxerr SCSI opcode 28 has an SG list with no elements"), 1);
  for (unsigned char b : buf_) ASSERT_EQ(b, 0xC3);  // nothing was written
  // Reading from it leaves the caller's buffer unfilled: a failure.
  std::vector<unsigned char> back(512, 0x77);
  EXPECT_EQ(kvlx_port_scsi_cmd_copy_from_sg(sc, back.data(), 512), -5);
  EXPECT_EQ(count("<3>vlxerr SCSI opcode 28 has an SG list with no elements"), 2);
  EXPECT_EQ(back, std::vector<unsigned char>(512, 0x77));
  EXPECT_EQ(kvlx_port_scsi_cmd_copy_from_sg(sc, back.data(), 0), 0);  // nothing asked, nothing missing
  sc->sg_count = saved;
  vlx_standin_lu_complete_oldest(u, 4096, 0, 0);
  vmk_sim_scsi_free(c);
}

}  // namespace
