// A card model in this process, reached the way a served card is: the fake
// driver answers CSR_READ and CSR_WRITE from the card's register window
// (the register number is the offset into the whole BAR), so the
// programmers under test talk to hardware behaviour, not to a script.
// Reads and writes can be refused (the driver's answer to a client without
// the right to the card).
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "card/card_model.h"
#include "vlx/clock.h"
#include "vlx/csr.h"
#include "vlx/testing/fake_driver.h"
#include "vlx/uvxc.h"

namespace vlx::testing {

class QuietHost : public card::HostPort {
 public:
  bool dma_read(uint64_t, void *, size_t) override { return false; }
  bool dma_write(uint64_t, const void *, size_t) override { return false; }
  void raise_interrupt(const card::InterruptSignal &) override {}
  void log(const std::string &) override {}
};

class CardInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    csr_set_mem_path("/nonexistent/mem");
    fk.add_index(0);
    fk.set_logging(false);
    fk.on(VORTEL_IOCTL_CSR_READ, [this](fake_call &c) -> long {
      auto *rec = static_cast<vortel_reg_access_arg *>(c.arg);
      if (rec->width != 2) return -EINVAL;
      if (refuse_reads) return -EPERM;
      reads++;
      rec->value = card.mmio_read32(rec->offset);
      return 0;
    });
    fk.on(VORTEL_IOCTL_CSR_WRITE, [this](fake_call &c) -> long {
      auto *rec = static_cast<vortel_reg_access_arg *>(c.arg);
      if (rec->width != 2) return -EINVAL;
      if (refuse_writes) return -EPERM;
      card.mmio_write32(rec->offset, uint32_t(rec->value));
      return 0;
    });
    // The device lock as the driver keeps it: the owner is the acquiring
    // process, and a lock held by another process refuses the acquire.
    fk.on(VORTEL_IOCTL_LOCK, [this](fake_call &c) -> long {
      auto *rec = static_cast<vortel_lock_arg *>(c.arg);
      long rc = 0;
      switch (rec->command) {
        case VORTEL_LOCK_ACQUIRE:
          if (lock_owner != -1) rc = -EBUSY;
          else lock_owner = mzl_getpid();
          break;
        case VORTEL_LOCK_RELEASE:
          if (lock_owner == -1) rc = -EINVAL;
          else if (lock_owner != mzl_getpid()) rc = -EPERM;
          else lock_owner = -1;
          break;
        case VORTEL_LOCK_QUERY:
          rc = lock_owner == -1 ? 0 : -EBUSY;
          break;
        case VORTEL_LOCK_CLEAR:
          lock_owner = -1;
          break;
        default:
          return -EINVAL;
      }
      rec->owner = lock_owner;
      return rc;
    });
    dev = uvxc_open_by_index(0, nullptr);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(csr_init_by_device(dev, &csr), 0);
  }
  void TearDown() override {
    csr_fini(&csr);
    if (dev) uvxc_close_errno(dev);
    csr_set_mem_path(nullptr);
  }
  uint32_t control(uint32_t reg) { return card.peek_register(0, card::CardModel::Block::Control, reg); }

  manual_clock clock;
  fake_driver fk;
  QuietHost host;
  static card::CardConfig config() {
    card::CardConfig c;
    c.log_limit = 16;  // the programmers' millions of writes need no record
    return c;
  }
  card::CardModel card{config(), host};
  bool refuse_reads = false, refuse_writes = false;
  int32_t lock_owner = -1;  // the device lock's holder (-1: free)
  unsigned long reads = 0;
  uvxc_device *dev = nullptr;
  csr_t csr{};
};

}  // namespace vlx::testing
