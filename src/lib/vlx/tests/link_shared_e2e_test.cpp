// The library's serial link and the driver's own link client on one served
// card (vlx-host --serve --card-feature smp): both reach the management
// processor through the same two registers. The library's connection holds
// the device lock while it talks; the driver's requests then stay off the
// link. The card flags every broken frame it receives
// ("card.mgmt_broken_frames"), and the served host fails the suite on it
// at its exit: bytes of the two senders interleaved on the register would
// show there. The library's waits run on the manual clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "served_card_fixture.h"
#include "vlx/link.h"
#include "vlx/uvxc.h"

namespace {

constexpr char kFeatures[] = "smp";

// A record of the controller node's that the card's own identity does not
// use (selector 5), written and read by the driver over its link client.
struct node_record {
  uint8_t len = 1;
  uint8_t path[8] = {1};
  uint8_t selector = 5;
  uint8_t reserved[2] = {};
  uint32_t kind = 1;
};
static_assert(sizeof(node_record) == 16, "record address");

constexpr unsigned kPattern = 200;
uint8_t pattern(unsigned i) { return uint8_t(0x5A + i * 7); }

class SharedLink : public served_card_registers<kFeatures> {
 protected:
  // The driver writes the record (16 link writes of 64 bytes) and reads it
  // back (16 link reads): the request's result, and for a read that
  // succeeded whether the bytes are the pattern.
  static int driver_write(int fd) {
    vortel_midprom_arg rec{};
    const node_record at;
    std::memcpy(rec.key, &at, sizeof at);
    const uint16_t length = kPattern;
    std::memcpy(rec.data, &length, sizeof length);
    for (unsigned i = 0; i < kPattern; i++) rec.data[8 + i] = pattern(i);
    return uvxc_ioctl(fd, VORTEL_IOCTL_MIDPROM_WRITE, &rec) == 0 ? 0 : -errno;
  }
  static int driver_read(int fd, bool *intact) {
    vortel_midprom_arg rec{};
    const node_record at;
    std::memcpy(rec.key, &at, sizeof at);
    if (uvxc_ioctl(fd, VORTEL_IOCTL_MIDPROM_QUERY, &rec) != 0) return -errno;
    bool ok = true;
    for (unsigned i = 0; i < 1024; i++) ok &= rec.data[8 + i] == (i < kPattern ? pattern(i) : 0xFF);
    *intact = ok;
    return 0;
  }
};

// The library opens its connection, finds the controller and reads its
// information 200 times while the driver keeps writing and reading a
// record of the same controller over its own link client. Every library
// exchange succeeds, every driver read that succeeds has the record whole,
// and the card receives no broken frame (checked at the host's exit).
TEST_F(SharedLink, LibraryAndDriverNeverInterleave) {
  const int fd = uvxc_sys_open(host_.node().c_str());
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(driver_write(fd), 0) << "the driver's link client works while nobody holds the lock";

  std::atomic<bool> done{false};
  struct tally {
    unsigned ok = 0, refused = 0, other = 0, torn = 0;
    std::vector<int> others;
  } writes, reads;
  std::thread driver([&] {
    while (!done.load()) {
      const int w = driver_write(fd);
      // Refused at the door in lock mode (-EINVAL), or after waiting for
      // the link when the lock came meanwhile (-EBUSY).
      (w == 0 ? writes.ok : (w == -EINVAL || w == -EBUSY) ? writes.refused : writes.other)++;
      if (w != 0 && w != -EINVAL && w != -EBUSY) writes.others.push_back(w);
      bool intact = false;
      const int r = driver_read(fd, &intact);
      // A record not cached cannot be read in lock mode (-EFAULT).
      (r == 0 ? reads.ok : (r == -EFAULT || r == -EBUSY) ? reads.refused : reads.other)++;
      if (r != 0 && r != -EFAULT && r != -EBUSY) reads.others.push_back(r);
      if (r == 0 && !intact) reads.torn++;
    }
  });

  unsigned failed = 0;
  for (int run = 0; run < 200; run++) {
    link_connection_t *c = link_open(&csr, 1);
    if (!c) {
      failed++;
      continue;
    }
    link_address_t avr{};
    uint8_t info[LINK_INFO_BYTES] = {};
    if (link_find_node(c, LINK_ROLE_CONTROLLER_AVR, &avr) != 0 || avr.len != 1 ||
        link_request_info(c, &avr, info, 2) != 0 || info[1] != LINK_ROLE_CONTROLLER_AVR)
      failed++;
    link_close(c);
  }
  done = true;
  driver.join();

  RecordProperty("driver_writes", std::to_string(writes.ok) + " done, " + std::to_string(writes.refused) + " refused");
  RecordProperty("driver_reads", std::to_string(reads.ok) + " done, " + std::to_string(reads.refused) + " refused");
  EXPECT_EQ(failed, 0u) << "library exchanges that failed";
  EXPECT_EQ(writes.other, 0u) << (writes.others.empty() ? 0 : writes.others[0]);
  EXPECT_EQ(reads.other, 0u) << (reads.others.empty() ? 0 : reads.others[0]);
  EXPECT_EQ(reads.torn, 0u) << "driver reads with another record than the one written";
  // The lock is free again: the driver's link client has the link back.
  EXPECT_EQ(driver_write(fd), 0);
  bool intact = false;
  EXPECT_EQ(driver_read(fd, &intact), 0);
  EXPECT_TRUE(intact);
  EXPECT_EQ(uvxc_sys_close(fd), 0);
}

// While the library's connection is open, the driver's requests that need
// the link send nothing and fail; once it is closed they work again.
TEST_F(SharedLink, DriverRequestsDuringTheLibrarysHoldAreRefused) {
  const int fd = uvxc_sys_open(host_.node().c_str());
  ASSERT_GE(fd, 0);
  // Written afresh: the record is not cached, so reading it needs the link.
  ASSERT_EQ(driver_write(fd), 0);
  link_connection_t *c = link_open(&csr, 1);
  ASSERT_NE(c, nullptr);
  int32_t owner = 0;
  EXPECT_EQ(uvxc_lock_query(fd, &owner), -1);
  EXPECT_EQ(owner, getpid());
  EXPECT_EQ(driver_write(fd), -EINVAL);
  bool intact = false;
  EXPECT_EQ(driver_read(fd, &intact), -EFAULT) << "a record not cached is not read in lock mode";
  // The library's own exchange is whole meanwhile.
  link_address_t adapter{};
  EXPECT_EQ(link_find_node(c, LINK_ROLE_ADAPTER, &adapter), 0);
  link_close(c);
  EXPECT_EQ(uvxc_lock_query(fd, &owner), 0) << "the connection gave the lock back";
  EXPECT_EQ(driver_write(fd), 0);
  EXPECT_EQ(driver_read(fd, &intact), 0);
  EXPECT_TRUE(intact);
  EXPECT_EQ(uvxc_sys_close(fd), 0);
}

}  // namespace
