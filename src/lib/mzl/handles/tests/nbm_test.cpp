// The flash-module handle against the fake driver: the connection and its
// counted holds, creation and iteration, and the identity and version
// groups (which requests each sends, what it stores, what it refuses).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/mzl_nbm.h"
#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/nbm_handle.h"
#include "mzl/handles/nbm_ioctl_lock_handle.h"
#include "vlx/csr.h"
#include "vlx/testing/fake_driver.h"
#include "vlx/tlv.h"
#include "vlx/uvxc.h"

namespace {

using mzl::nbm_handle;
using vlx::testing::fake_call;
using vlx::testing::fake_driver;

struct handle_deleter {
  void operator()(nbm_handle *h) const { delete h; }
};
using handle_ptr = std::unique_ptr<nbm_handle, handle_deleter>;

class Nbm : public ::testing::Test {
 protected:
  // Creating handles comes after the library's initialisation. This runs for each test in one
  // process, so a repeated call has to succeed as well.
  void SetUp() override { ASSERT_EQ(mzl_nbm_init(), 0u); }

  // The caller owns the result. Creation opens the node once to probe it and closes it again,
  // which the tests that count opens have to allow for.
  handle_ptr make(unsigned index) {
    nbm_handle *h = nullptr;
    EXPECT_EQ(nbm_handle::create_by_index(index, &h, &err), 0u) << err.message;
    return handle_ptr(h);
  }
  // The request numbers one open and close of `h` sends (the handshake).
  std::vector<uint32_t> handshake(nbm_handle *h) {
    // The log is cleared before, to leave out the probe's requests, and again after, so that the
    // caller starts counting from nothing.
    fk.clear_log();
    h->open(nullptr);
    h->close(nullptr);
    auto n = fk.numbers();
    fk.clear_log();
    return n;
  }

  // It sits in the base fixture so that handles kept by derived fixtures, and those local to a
  // test, are destroyed first and can still close and release against it.
  fake_driver fk;
  vlx_error_t err{};
};

// Keeps the low 32 bits of a result, the part the tests compare with an error number. Checks for
// success compare the whole value with 0.
uint32_t code(vlx_error_code_t r) { return uint32_t(r & 0xFFFFFFFFu); }

// ---- Connection ---------------------------------------------------------

TEST_F(Nbm, IterateTriesEveryNumberUpTo254) {
  // A null cursor starts the iteration, and the end is reported by false with the cursor back at
  // null.
  nbm_handle *cursor = nullptr;
  EXPECT_FALSE(nbm_handle::iterate(&cursor, true));
  EXPECT_EQ(cursor, nullptr);
  auto tried = fk.open_attempts();
  // Numbers 0 to 254 make 255 attempts: a missing node does not end the search.
  ASSERT_EQ(tried.size(), 255u);
  EXPECT_EQ(tried.front(), fk.node_path(0));
  EXPECT_EQ(tried.back(), fk.node_path(254));

  // With a gap between 0 and 3, both must be found. The loop deletes nothing, because iterate
  // takes back the previous handle on each step and leaves no descriptor open at the end.
  fk.add_index(0);
  fk.add_index(3);
  std::vector<int> found;
  while (nbm_handle::iterate(&cursor, true)) found.push_back(cursor->iterate_index());
  EXPECT_EQ(found, (std::vector<int>{0, 3}));
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(fk.open_descriptors(), 0u);
}

TEST_F(Nbm, CreationByNameAndCopy) {
  fk.add_index(7);
  fk.add_index(2);
  const std::string other = fk.node_path(7);
  // Node 7 answers IDENTIFY as an object of another type.
  fk.on(VORTEL_IOCTL_IDENTIFY, [&](fake_call &c) -> long {
    auto *id = static_cast<vortel_identify_arg *>(c.arg);
    // Type 2 is what a flash module's control node answers; with 3 the node exists and opens, but
    // creation refuses it with 99.
    id->object_type = c.node == other ? 3 : 2;
    return 0;
  });
  const struct {
    std::string path;
    uint32_t result;
    std::string message_part;
  } cases[] = {
      {other, 99, "Device '" + other + "' is not a control device."},
      {fk.node_path(9), 2, "Device not found."},
      {fk.node_path(2), 0, ""},
  };
  for (const auto &c : cases) {
    // A pointer that is neither null nor valid: finding null after a failure proves that creation
    // wrote it. The value is not dereferenced.
    nbm_handle *h = reinterpret_cast<nbm_handle *>(uintptr_t(1));
    vlx_error_t e{};
    EXPECT_EQ(code(nbm_handle::create_by_name(c.path.c_str(), &h, &e)), c.result) << c.path;
    if (c.result) {
      EXPECT_EQ(h, nullptr);
      EXPECT_NE(std::string(e.message).find(c.message_part), std::string::npos) << e.message;
    } else {
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->name_path(), c.path);
      EXPECT_STREQ(h->get_device_address(), c.path.c_str());
      delete h;
    }
  }
  nbm_handle *h = nullptr;
  // A missing name has its own code, 36, apart from the 2 for a node that is not there.
  EXPECT_EQ(code(nbm_handle::create_by_name(nullptr, &h, &err)), 36u);
  EXPECT_EQ(fk.open_descriptors(), 0u);

  // A copy of an iterated handle is made by number; one made by path keeps
  // its path; anything else is not a flash module.
  nbm_handle *cursor = nullptr;
  // Node 7 still answers with the wrong type, so the first handle found is number 2. The iteration
  // stops here, so the test takes over the cursor and must free it.
  ASSERT_TRUE(nbm_handle::iterate(&cursor, true));
  handle_ptr iterated(cursor);
  nbm_handle *copy = nullptr;
  ASSERT_EQ(nbm_handle::create_by_copy(iterated.get(), &copy, &err), 0u);
  handle_ptr copied(copy);
  EXPECT_TRUE(copied->name_path().empty());
  // The copy's index comes from the original's iteration number, while its own iteration number
  // and open count start at 0. Holds on the connection are not copied.
  EXPECT_EQ(copied->index(), iterated->iterate_index());
  EXPECT_EQ(copied->iterate_index(), 0);
  EXPECT_EQ(copied->open_count(), 0);

  mzl::nand_module_handle *nand = nullptr;
  ASSERT_EQ(mzl::nand_module_handle::create(&nand, &err), 0u);
  std::unique_ptr<mzl::nand_module_handle> nand_owner(nand);
  copy = reinterpret_cast<nbm_handle *>(uintptr_t(1));
  // The kind is checked before anything is copied: another handle type gives 1, and the output is
  // set to null.
  EXPECT_EQ(code(nbm_handle::create_by_copy(nand, &copy, &err)), 1u);
  EXPECT_EQ(copy, nullptr);
}

TEST_F(Nbm, CountedOpenChannelAndExclusiveHold) {
  fk.add_index(0);
  auto h = make(0);
  EXPECT_EQ(fk.opens(), 1u);  // the probe
  EXPECT_EQ(fk.open_descriptors(), 0u);

  // get_raw_handle on a closed handle writes nothing.
  int fd = -77;
  // The failure is told by the code alone; -77 must survive, unlike the handle outputs, which are
  // set to null on failure.
  EXPECT_EQ(code(h->get_raw_handle(&fd, &err)), 1u);
  EXPECT_EQ(fd, -77);

  ASSERT_EQ(h->open(&err), 0u);
  ASSERT_EQ(h->open(&err), 0u);
  // One open is the probe's and one the first open's. The second open only raises the count and
  // shares the descriptor.
  EXPECT_EQ(fk.opens(), 2u);
  EXPECT_EQ(fk.open_descriptors(), 1u);
  ASSERT_EQ(h->get_raw_handle(&fd, &err), 0u);
  EXPECT_EQ(fd, h->device()->fd);
  // The first close lowers the count and the second one gives the descriptor back.
  h->close(&err);
  EXPECT_EQ(fk.open_descriptors(), 1u);
  h->close(&err);
  EXPECT_EQ(fk.open_descriptors(), 0u);
  EXPECT_FALSE(h->is_handle_open(nullptr));

  // Empty answers with result 0: the three requests succeed without a scripted record.
  fk.script(VORTEL_IOCTL_GET_CHANNEL_INFO, {}, 0);
  fk.script(VORTEL_IOCTL_CHANNEL_HOLD, {}, 0);
  fk.script(VORTEL_IOCTL_CHANNEL_UNHOLD, {}, 0);
  // An exclusive hold includes the channel and the connection, which is why a closed handle can
  // ask for it. The second call only counts, so a single CHANNEL_HOLD is sent.
  ASSERT_EQ(h->acquire_exclusive(&err), 0u);
  ASSERT_EQ(h->acquire_exclusive(&err), 0u);
  EXPECT_EQ(fk.count(VORTEL_IOCTL_CHANNEL_HOLD), 1u);
  h->release_exclusive(&err);
  EXPECT_EQ(fk.count(VORTEL_IOCTL_CHANNEL_UNHOLD), 0u);
  EXPECT_EQ(h->exclusive_count(), 1);
  h->release_exclusive(&err);
  EXPECT_EQ(fk.count(VORTEL_IOCTL_CHANNEL_UNHOLD), 1u);
  // The last release undoes all three levels: the hold, the channel and the connection.
  EXPECT_EQ(h->channel_count(), 0);
  EXPECT_EQ(h->open_count(), 0);
  EXPECT_EQ(fk.open_descriptors(), 0u);

  // Destroying a handle that holds the channel gives the hold back.
  ASSERT_EQ(h->acquire_exclusive(&err), 0u);
  ASSERT_EQ(h->acquire_exclusive(&err), 0u);
  // Two holds are outstanding, but the driver knows of one, so a single UNHOLD follows. The log
  // was not cleared, hence the total of 2 with the one sent earlier.
  h.reset();
  EXPECT_EQ(fk.count(VORTEL_IOCTL_CHANNEL_UNHOLD), 2u);
  EXPECT_EQ(fk.open_descriptors(), 0u);
}

TEST_F(Nbm, FailedAcquiresLeaveEveryCount) {
  fk.add_index(0);
  auto h = make(0);
  // Answered normally, so that the row about the refused hold gets past the channel context and
  // fails at the hold itself.
  fk.script(VORTEL_IOCTL_GET_CHANNEL_INFO, {}, 0);
  const struct {
    const char *what;
    uint32_t failing;
    int err;
    bool exclusive;
    uint32_t result;
  } cases[] = {
      {"channel context refused", VORTEL_IOCTL_GET_CHANNEL_INFO, EIO, false, 9},
      {"hold refused", VORTEL_IOCTL_CHANNEL_HOLD, EBUSY, true, 10},
      {"context refused under a hold", VORTEL_IOCTL_GET_CHANNEL_INFO, EIO, true, 9},
  };
  for (const auto &c : cases) {
    fk.fail_always(c.failing, c.err);
    vlx_error_t e{};
    const vlx_error_code_t r = c.exclusive ? h->acquire_exclusive(&e) : h->acquire(&e);
    EXPECT_EQ(code(r), c.result) << c.what;
    // An acquire raises the counts in steps, and a failure at a later step has to take back the
    // earlier ones. A count left behind would keep the descriptor open.
    EXPECT_EQ(h->open_count(), 0) << c.what;
    EXPECT_EQ(h->channel_count(), 0) << c.what;
    EXPECT_EQ(h->exclusive_count(), 0) << c.what;
    EXPECT_EQ(fk.open_descriptors(), 0u) << c.what;
    // Lifted again so that the next row fails at its own request.
    fk.fail_always(c.failing, 0);
  }
  // A node that went away: the open fails and nothing is counted.
  fk.remove_node(fk.node_path(0));
  EXPECT_EQ(code(h->acquire(&err)), 2u);
  EXPECT_EQ(h->open_count(), 0);
  fk.add_index(0);
  fk.set_open_error(fk.node_path(0), EACCES);
  // A node that is present but may not be opened gives 3, while a missing one gives 2. Neither
  // raises the count.
  EXPECT_EQ(code(h->open(&err)), 3u);
  EXPECT_EQ(h->open_count(), 0);
}

// ---- Identity and version groups ----------------------------------------

template <class T>
std::vector<uint8_t> bytes_of(const T &rec) {
  std::vector<uint8_t> b(sizeof rec);
  std::memcpy(b.data(), &rec, sizeof rec);
  return b;
}

class NbmGroups : public Nbm {
 protected:
  void SetUp() override {
    Nbm::SetUp();
    fk.add_index(0);
    h = make(0);
    // The copied lengths include the terminating zero: 4 + 1, 9 + 1 and 16 + 1 bytes.
    std::memcpy(info.device_name, "vxc0", 5);
    std::memcpy(info.serial_number, "1234A5678", 10);
    std::memcpy(info.device_label, "pci:0000:05:00.0", 17);
    auto *b = reinterpret_cast<uint8_t *>(&info);
    // These fields are set by byte offset and not through members, so the decoder's offsets are
    // tested too.
    b[295] = 2;
    b[888] = 1;
    b[896] = 1;
    b[897] = 1;
    b[898] = 2;
    fk.script_record(VORTEL_IOCTL_GET_DEVICE_INFO, info);
    // Versions are packed as major << 20, minor << 10 and micro, so this word is 4.3.1. The limits
    // below are 1.2.3 and 9.8.7.
    fw.current_version = (4u << 20) | (3u << 10) | 1u;
    fw.current_revision = 0xC0000000u | 109322u;
    fw.min_version = (1u << 20) | (2u << 10) | 3u;
    fw.max_version = (9u << 20) | (8u << 10) | 7u;
    fw.min_revision = 100;
    fk.script_record(VORTEL_IOCTL_GET_FIRMWARE_VERSION, fw);
    nand.maker = 0xEC;
    nand.device_code = 0xD7;
    fk.script_record(VORTEL_IOCTL_GET_NAND_ID, nand);
    pci.bus = 5;
    pci.device = 0;
    pci.function = 0;
    pci.slot = 4;
    pci.vendor = 0x1aed;
    pci.device_id = 0x3001;
    pci.subsystem_vendor = 0x1aed;
    pci.subsystem_device = 0x2010;
    pci.domain = 1;
    fk.script_record(VORTEL_IOCTL_GET_PCI_INFO, pci);
    vortel_port_status_arg port{1, 0};
    fk.script_record(VORTEL_IOCTL_GET_PORT_STATUS, port);
    vortel_nv_timestamps_arg ts{1000, 2000};
    fk.script_record(VORTEL_IOCTL_GET_NV_TIMESTAMPS, ts);
    limits.valid = 1;
    const uint8_t app[4] = {4, 3, 2, 1}, boot[4] = {8, 7, 6, 5};
    std::memcpy(limits.app_version, app, 4);
    std::memcpy(limits.boot_version, boot, 4);
    fk.script_record(VORTEL_IOCTL_GET_RATED_LIMITS, limits);
    fk.set_driver_version(3, 2, 14, 1675);
    // Taken last, when the driver's version is set, because its length is used later to cut the
    // handshake off a request log.
    base = handshake(h.get());
  }
  std::string text(uint32_t id) {
    // A stored but empty text returns "", so "<absent>" keeps a missing value apart from an empty
    // one.
    const char *s = nullptr;
    return h->get_string_value(id, &s) ? s : "<absent>";
  }

  handle_ptr h;
  std::vector<uint32_t> base;
  vortel_device_info_arg info{};
  vortel_firmware_version_arg fw{};
  vortel_nand_id_arg nand{};
  vortel_pci_info_arg pci{};
  vortel_rated_limits_arg limits{};
};

TEST_F(NbmGroups, EachGroupSendsItsRequestsOnce) {
  // `requests` lists what a loader sends beyond the handshake. The path (29) needs the device
  // record for the name, while the detailed driver version (41) sends nothing of its own.
  const struct {
    uint32_t id;
    std::vector<uint32_t> requests;
  } cases[] = {
      {129, {VORTEL_IOCTL_GET_API_VERSION, VORTEL_IOCTL_GET_DRIVER_INFO}},  // ioctl_api_version_major
      {4, {VORTEL_IOCTL_GET_PORT_STATUS}},                                   // beacon_state
      {28, {VORTEL_IOCTL_GET_DEVICE_INFO}},                                  // device_name
      {331, {VORTEL_IOCTL_GET_DEVICE_INFO}},                                 // serial_number
      {29, {VORTEL_IOCTL_GET_DEVICE_INFO}},                                  // device_path
      {40, {VORTEL_IOCTL_GET_DRIVER_INFO}},                                  // driver_version
      {78, {VORTEL_IOCTL_GET_FIRMWARE_VERSION}},                             // fw_current_version
      {232, {VORTEL_IOCTL_GET_NAND_ID}},                                     // nand_device_id
      {254, {VORTEL_IOCTL_GET_NV_TIMESTAMPS}},                               // origin_ts
      {271, {VORTEL_IOCTL_GET_PCI_INFO}},                                    // pci_bus
      {352, {VORTEL_IOCTL_GET_RATED_LIMITS}},                                // smp_app_version
      {41, {}},                                                              // driver_version_detail
  };
  for (const auto &c : cases) {
    // The second round shows that clearing the cache makes the same requests go out again, and not
    // only the first load.
    for (int round = 0; round < 2; round++) {
      ASSERT_EQ(h->clear_cache(nullptr), 0u);
      fk.clear_log();
      EXPECT_EQ(h->load_group_for_id(c.id, &err), 0u) << c.id << ": " << err.message;
      std::vector<uint32_t> got = fk.numbers();
      // The loader's requests come between the open's handshake and the close.
      std::vector<uint32_t> loader(got.begin() + long(std::min(got.size(), base.size())), got.end());
      EXPECT_EQ(loader, c.requests) << "attribute " << c.id;
      EXPECT_EQ(h->has_value(c.id, nullptr), 0u) << c.id;
      fk.clear_log();
      EXPECT_EQ(h->load_group_for_id(c.id, &err), 0u);
      // Nothing at all may be sent, not even a handshake: a loaded group does not open the
      // connection.
      EXPECT_TRUE(fk.numbers().empty()) << "attribute " << c.id << " loaded again";
    }
  }
  EXPECT_EQ(fk.open_descriptors(), 0u);
}

TEST_F(NbmGroups, DecodedIdentityValues) {
  for (uint32_t id : {28u, 331u, 29u, 40u, 78u, 232u, 271u, 352u, 254u, 4u, 41u}) ASSERT_EQ(h->load_group_for_id(id, &err), 0u) << id;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  int64_t i64 = 0;
  EXPECT_EQ(text(28), "vxc0");
  EXPECT_EQ(text(25), "pci:0000:05:00.0");
  EXPECT_EQ(text(331), "1234A5678");
  // The same serial number is stored under two ids from one record, and so is the path further
  // down.
  EXPECT_EQ(text(285), "1234A5678");
  EXPECT_EQ(text(29), std::string(fake_driver::kRoot) + "/vxc0");
  EXPECT_EQ(text(18), std::string(fake_driver::kRoot) + "/vxc0");
  EXPECT_EQ(text(40), "3.2.14");
  EXPECT_TRUE(h->get_uint32_value(35, &u32));
  EXPECT_EQ(u32, 1675u);
  EXPECT_TRUE(h->get_uint16_value(120, &u16));
  EXPECT_EQ(u16, 2);
  EXPECT_TRUE(h->get_uint64_value(135, &u64));
  EXPECT_EQ(u64, 1u);
  EXPECT_TRUE(h->get_uint8_value(392, &u8));
  EXPECT_EQ(u8, 2);
  // Firmware: both top bits of the revision word give release status 3 and
  // stay in the revision; revision 109322 is past the barrier.
  EXPECT_EQ(text(78), "4.3.1");
  EXPECT_TRUE(h->get_uint64_value(76, &u64));
  // Bits 30 and 31 shifted down give 3. The same two bits remain in the revision read next, so a
  // caller who wants the bare number has to mask them.
  EXPECT_EQ(u64, 3u);
  EXPECT_TRUE(h->get_uint32_value(77, &u32));
  EXPECT_EQ(u32, 0xC0000000u | 109322u);
  EXPECT_TRUE(h->get_uint32_value(82, &u32));
  // Ids 82 and 83 are the first and last parts of the lower limit 1.2.3, id 85 is its revision,
  // and id 81 is the middle part of the upper limit 9.8.7.
  EXPECT_EQ(u32, 1u);
  EXPECT_TRUE(h->get_uint32_value(83, &u32));
  EXPECT_EQ(u32, 3u);
  EXPECT_TRUE(h->get_uint32_value(85, &u32));
  EXPECT_EQ(u32, 100u);
  EXPECT_TRUE(h->get_uint32_value(81, &u32));
  EXPECT_EQ(u32, 8u);
  // The barrier attributes exist only below revision 17350, and 109322 is above it.
  EXPECT_FALSE(h->has_uint32_value(72));
  EXPECT_FALSE(h->has_string_value(34));
  // NAND and PCI.
  EXPECT_TRUE(h->get_uint16_value(232, &u16));
  // The device code is stored as the driver gives it, while the maker code is turned into the
  // library's own number: 0xEC becomes 1.
  EXPECT_EQ(u16, 0xD7);
  EXPECT_TRUE(h->get_uint64_value(233, &u64));
  EXPECT_EQ(u64, 1u);
  // Bus, device and function only: the domain is set to 1 in the record but does not appear in
  // this text.
  EXPECT_EQ(text(270), "05:00.0");
  EXPECT_TRUE(h->get_uint16_value(279, &u16));
  EXPECT_EQ(u16, 0x1aed);
  EXPECT_TRUE(h->get_uint16_value(277, &u16));
  EXPECT_EQ(u16, 0x2010);
  EXPECT_TRUE(h->get_uint8_value(276, &u8));
  EXPECT_EQ(u8, 4);
  EXPECT_EQ(text(352), "1.2.3.4");
  EXPECT_EQ(text(357), "5.6.7.8");
  EXPECT_TRUE(h->get_uint8_value(348, &u8));
  EXPECT_EQ(u8, 1);
  EXPECT_TRUE(h->get_int64_value(254, &i64));
  EXPECT_EQ(i64, 1000);
  EXPECT_TRUE(h->get_int64_value(59, &i64));
  EXPECT_EQ(i64, 2000);
  EXPECT_TRUE(h->get_uint8_value(4, &u8));
  EXPECT_EQ(u8, 1);
  // Only the start is compared; what follows the @ is left open.
  EXPECT_EQ(text(41).rfind("3.2.14.1675 brindleton@", 0), 0u);
}

TEST_F(NbmGroups, EdgeValues) {
  // Barrier: below 17350 the barrier attributes appear, at 17350 they do not.
  const struct {
    // The two top bits are masked before the comparison. The last row would otherwise be
    // 1073758824, far past the barrier, and its barrier attributes would be missing.
    uint32_t revision;
    bool barrier;
  } revisions[] = {{17000, true}, {17349, true}, {17350, false}, {0x40000000u | 17000u, true}};
  for (const auto &c : revisions) {
    fw.current_revision = c.revision;
    fk.script_record(VORTEL_IOCTL_GET_FIRMWARE_VERSION, fw);
    // A new script alone changes nothing, since the loaded group would answer with the previous
    // revision.
    h->clear_cache(nullptr);
    ASSERT_EQ(h->load_group_for_id(78, &err), 0u);
    uint32_t rev = 0;
    EXPECT_EQ(h->get_uint32_value(72, &rev), c.barrier) << c.revision;
    if (c.barrier) {
      // The attribute names the barrier itself, so it is 17350 whatever the current revision is.
      EXPECT_EQ(rev, 17350u);
      EXPECT_EQ(text(34), "1.2.4.0");
    }
  }
  // An unknown maker code: device id, no maker.
  nand.maker = 0x77;
  fk.script_record(VORTEL_IOCTL_GET_NAND_ID, nand);
  // Slot 0: no slot number.
  pci.slot = 0;
  fk.script_record(VORTEL_IOCTL_GET_PCI_INFO, pci);
  // Byte 0 clear: the board processor's versions are not there.
  limits.valid = 0;
  fk.script_record(VORTEL_IOCTL_GET_RATED_LIMITS, limits);
  // One clear after the three changed records makes the groups below read them again.
  h->clear_cache(nullptr);
  EXPECT_EQ(h->load_group_for_id(232, &err), 0u);
  EXPECT_TRUE(h->has_uint16_value(232));
  EXPECT_FALSE(h->has_uint64_value(233));
  EXPECT_EQ(h->load_group_for_id(271, &err), 0u);
  EXPECT_TRUE(h->has_uint8_value(271));
  EXPECT_FALSE(h->has_uint8_value(276));
  EXPECT_EQ(h->load_group_for_id(352, &err), 0u);
  EXPECT_FALSE(h->has_string_value(352));
  EXPECT_FALSE(h->has_uint8_value(348));
  // A group whose record leaves values out still counts as loaded; an absent attribute is an
  // answer, not a reason to ask again.
  EXPECT_TRUE(h->is_group_loaded(31));
}

TEST_F(NbmGroups, RefusedRequestsAreRecorded) {
  // Each row gives the failing request, its error, the attribute asked for and the expected code.
  // ENOTTY and EPERM both become 25. The last row expects 12 and not 35, because the path's loader
  // fails for want of the name, which another attribute's load should have supplied.
  const struct {
    const char *what;
    uint32_t request;
    int err;
    uint32_t id;
    uint32_t result;
  } cases[] = {
      {"no handler", VORTEL_IOCTL_GET_NAND_ID, ENOTTY, 232, 25},
      {"no handler", VORTEL_IOCTL_GET_RATED_LIMITS, ENOTTY, 352, 25},
      {"I/O error", VORTEL_IOCTL_GET_FIRMWARE_VERSION, EIO, 78, 35},
      {"busy", VORTEL_IOCTL_GET_PCI_INFO, EBUSY, 271, 32},
      {"gone", VORTEL_IOCTL_GET_DEVICE_INFO, ENODEV, 28, 2},
      {"refused", VORTEL_IOCTL_GET_DEVICE_INFO, EPERM, 331, 25},
      {"name missing for the path", VORTEL_IOCTL_GET_DEVICE_INFO, EIO, 29, 12},
  };
  for (const auto &c : cases) {
    h->clear_cache(nullptr);
    // Removes the answer scripted in SetUp. For the ENOTTY rows that is all it takes.
    fk.clear(c.request);
    if (c.err == ENOTTY) {
      // Unscripted numbers are answered with ENOTTY by a driver that still
      // passes the handshake.
    } else {
      fk.fail_always(c.request, c.err);
    }
    vlx_error_t e{};
    EXPECT_EQ(code(h->load_group_for_id(c.id, &e)), c.result) << c.what << " " << c.id;
    EXPECT_NE(h->has_value(c.id, nullptr), 0u) << c.what;
    // The result stays until the cache is cleared: no second request.
    fk.clear_log();
    // The failure is kept like a value: the second call gives the same code, and the request count
    // stays at 0.
    EXPECT_EQ(code(h->load_group_for_id(c.id, &e)), c.result) << c.what;
    EXPECT_EQ(fk.count(c.request), 0u) << c.what;
    // Lifts the failure, since later rows use the same request numbers.
    fk.fail_always(c.request, 0);
  }
  // A device name that is no plain file name is never put into a path.
  for (const char *name : {"../x", "a/b", "two words", "\x01x", ".."}) {
    vortel_device_info_arg bad{};
    // The record is zeroed and the last byte is left alone, so the name keeps its end.
    std::strncpy(bad.device_name, name, sizeof bad.device_name - 1);
    fk.script_record(VORTEL_IOCTL_GET_DEVICE_INFO, bad);
    h->clear_cache(nullptr);
    EXPECT_EQ(code(h->load_group_for_id(29, &err)), 35u) << name;
    // Absent or empty are both accepted, because clearing the cache can leave a text present with
    // nothing in it.
    EXPECT_FALSE(h->has_string_value(29) && text(29) != "") << name;
  }
  // A connection that cannot be opened records nothing.
  fk.remove_node(fk.node_path(0));
  h->clear_cache(nullptr);
  EXPECT_EQ(code(h->load_group_for_id(78, &err)), 2u);
  // A failed open differs from a refused request: the group is not marked, so a later call will
  // try again once the node is back.
  EXPECT_FALSE(h->is_group_loaded(14));
}

TEST_F(NbmGroups, UnactivatedFirmwareVersions) {
  // (2 << 20) | (5 << 10) | 9 reads as 2.5.9. The value 0xCAFECAFE in either of the two words is
  // enough to give 18 with no version and no revision.
  const struct {
    uint32_t status, detail;
    uint32_t result;
    std::string version;
  } cases[] = {
      {(2u << 20) | (5u << 10) | 9u, 4711, 0, "2.5.9"},
      {0xCAFECAFEu, 4711, 18, "<absent>"},
      {(2u << 20), 0xCAFECAFEu, 18, "<absent>"},
  };
  for (const auto &c : cases) {
    vortel_firmware_status_arg rec{};
    rec.status = c.status;
    rec.detail = c.detail;
    fk.script_record(VORTEL_IOCTL_GET_FIRMWARE_STATUS, rec);
    h = make(0);  // a cleared cache keeps emptied texts present
    fk.clear_log();
    vlx_error_t e{};
    EXPECT_EQ(code(h->load_group_for_id(91, &e)), c.result) << c.status;
    // Also sent once when the answer is unusable: the loader does not retry.
    EXPECT_EQ(fk.count(VORTEL_IOCTL_GET_FIRMWARE_STATUS), 1u);
    EXPECT_EQ(text(91), c.version);
    EXPECT_EQ(text(67), c.version);
    uint32_t rev = 0;
    EXPECT_EQ(h->get_uint32_value(66, &rev), c.result == 0);
    if (c.result == 0) {
      EXPECT_EQ(rev, c.detail);
    }
  }
  fk.fail_always(VORTEL_IOCTL_GET_FIRMWARE_STATUS, EIO);
  h->clear_cache(nullptr);
  // Another id of the same group; here the request itself fails, so the code is 35 and not 18.
  EXPECT_EQ(code(h->load_group_for_id(87, &err)), 35u);
}

TEST_F(NbmGroups, ShortAnswersLeaveNothingUninitialised) {
  // The driver writes only the first bytes of the record; the rest is the
  // library's zeroed record, so values decode as zero and texts as empty.
  fk.script(VORTEL_IOCTL_GET_DEVICE_INFO, {0, 0, 0, 0, 'v', 'x'});
  // Three bytes of a little-endian word: 1, 0, 0 and the zero already in the record make 1, which
  // reads as 0.0.1.
  fk.script(VORTEL_IOCTL_GET_FIRMWARE_VERSION, {1, 0, 0});
  ASSERT_EQ(h->load_group_for_id(28, &err), 0u);
  EXPECT_EQ(text(28), "vx");
  ASSERT_EQ(h->load_group_for_id(331, &err), 0u);
  EXPECT_EQ(text(331), "");
  ASSERT_EQ(h->load_group_for_id(78, &err), 0u);
  EXPECT_EQ(text(78), "0.0.1");
  // A name that fills its field without an end is read no further.
  vortel_device_info_arg full{};
  std::memset(full.device_name, 'n', sizeof full.device_name);
  std::memset(full.min_driver_version, 'm', sizeof full.min_driver_version);
  fk.script_record(VORTEL_IOCTL_GET_DEVICE_INFO, full);
  // The short answers above are cached, so they have to go before the full record can be read.
  h->clear_cache(nullptr);
  ASSERT_EQ(h->load_group_for_id(28, &err), 0u);
  EXPECT_EQ(text(28), std::string(sizeof full.device_name, 'n'));
}

TEST_F(NbmGroups, BeaconAndSelectedLeb) {
  std::vector<int32_t> sent;
  fk.on(VORTEL_IOCTL_GET_PORT_STATUS, [&](fake_call &c) -> long {
    auto *rec = static_cast<vortel_port_status_arg *>(c.arg);
    // Recorded before the query branch rewrites the field, so `sent` shows what the library asked
    // for and not the answer.
    sent.push_back(rec->value);
    if (rec->value == VORTEL_PORT_QUERY) rec->value = 0;
    return 0;
  });
  uint8_t on = 9;
  ASSERT_EQ(h->set_uint8_value(4, 1, &err), 0u);
  // Read without a load: a successful set stores the value itself. The list checked below holds
  // only the two settings and no query.
  ASSERT_TRUE(h->get_uint8_value(4, &on));
  EXPECT_EQ(on, 1);
  ASSERT_EQ(h->set_uint8_value(4, 0, &err), 0u);
  ASSERT_TRUE(h->get_uint8_value(4, &on));
  EXPECT_EQ(on, 0);
  EXPECT_EQ(sent, (std::vector<int32_t>{VORTEL_PORT_BEACON_ON, VORTEL_PORT_BEACON_OFF}));
  fk.fail_always(VORTEL_IOCTL_GET_PORT_STATUS, EIO);
  EXPECT_EQ(code(h->set_uint8_value(4, 1, &err)), 35u);
  // The refused switch-on leaves the last confirmed value, 0, in place.
  ASSERT_TRUE(h->get_uint8_value(4, &on));
  EXPECT_EQ(on, 0);
  // Attribute 5 cannot be set and gives 5. The open count below shows that the failed sets gave
  // their connection back too.
  EXPECT_EQ(code(h->set_uint8_value(5, 1, &err)), 5u);
  EXPECT_EQ(h->open_count(), 0);

  uint32_t leb = 1;
  // Readable with no load before it: the selected LEB starts at 0 and its group is marked loaded
  // from the start, because its value lives in the handle.
  ASSERT_TRUE(h->get_uint32_value(327, &leb));
  EXPECT_EQ(leb, 0u);
  EXPECT_TRUE(h->is_group_loaded(22));
  ASSERT_EQ(h->set_uint32_value(327, 4000000, &err), 0u);
  ASSERT_TRUE(h->get_uint32_value(327, &leb));
  EXPECT_EQ(leb, 4000000u);
}

// ---- C functions ----------------------------------------------------------

TEST_F(Nbm, CFunctions) {
  fk.add_index(1);
  // Not null on purpose, so that the check after the failed creation proves the output was
  // cleared.
  void *nbm = reinterpret_cast<void *>(uintptr_t(1));
  EXPECT_EQ(code(mzl_nbm_create_by_index(4, &nbm, &err)), 2u);
  EXPECT_EQ(nbm, nullptr);
  ASSERT_EQ(mzl_nbm_create_by_index(1, &nbm, &err), 0u);
  void *copy = nullptr;
  ASSERT_EQ(mzl_nbm_create_by_copy(nbm, &copy, &err), 0u);
  // The void pointer goes through handle_base first, the type the C functions work with. A direct
  // cast to nbm_handle would be wrong if the base did not sit at the start of the object.
  EXPECT_EQ(static_cast<nbm_handle *>(static_cast<mzl::handle_base *>(copy))->index(), 1);
  int fd = -5;
  EXPECT_EQ(code(mzl_nbm_get_raw_handle(copy, &fd, &err)), 1u);
  EXPECT_EQ(fd, -5);
  // Takes the address of the pointer. The copy is destroyed before the original here, and both
  // calls must succeed.
  EXPECT_EQ(mzl_destroy(&copy, &err), 0u);
  EXPECT_EQ(mzl_destroy(&nbm, &err), 0u);
  EXPECT_EQ(code(mzl_nbm_create_by_name(nullptr, &nbm, &err)), 36u);

  void *cursor = nullptr;
  std::vector<int> seen;
  // The C form follows the same rule as the method: the cursor starts null, is replaced on each
  // step and is null again at the end.
  while (mzl_nbm_iterate(&cursor, 1, &err)) {
    seen.push_back(static_cast<nbm_handle *>(static_cast<mzl::handle_base *>(cursor))->iterate_index());
  }
  EXPECT_EQ(seen, (std::vector<int>{1}));
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(mzl_nbm_set_gather_os_storage_fields(0, &err), 0u);
  EXPECT_EQ(fk.open_descriptors(), 0u);
}

}  // namespace

// ---- Device lock ----------------------------------------------------------

namespace {

// The driver's lock of one module as the fake keeps it: the owner is the
// pid in the acquiring record; `other` stands for a second process.
struct fake_lock {
  // 0 means free, so a process id of 0 cannot be told from an unheld lock.
  int32_t owner = 0;
  std::vector<int32_t> commands;

  long answer(vortel_lock_arg *rec) {
    commands.push_back(rec->command);
    switch (rec->command) {
      case VORTEL_LOCK_ACQUIRE:
        // Refused even when the caller is already the owner: this lock does not count.
        if (owner) return -EBUSY;
        owner = rec->owner;
        return 0;
      case VORTEL_LOCK_RELEASE:
        if (!owner) return -EINVAL;
        // A free lock is reported before ownership is judged, so releasing twice gives EINVAL and
        // not EPERM.
        if (owner != mzl_getpid()) return -EPERM;
        owner = 0;
        return 0;
      case VORTEL_LOCK_QUERY:
        if (!owner) return 0;
        // A held lock answers with an error and the owner in the record. For a free lock the owner
        // field is left untouched, so the caller must not read it then.
        rec->owner = owner;
        return -EBUSY;
      case VORTEL_LOCK_CLEAR:
        // No owner check, in contrast to release: this is the override.
        owner = 0;
        return 0;
      default:
        return -EINVAL;
    }
  }
};

}  // namespace

class NbmLock : public Nbm {
 protected:
  void SetUp() override {
    Nbm::SetUp();
    ASSERT_EQ(mzl_nbm_ioctl_lock_init(), 0u);
    fk.add_index(0);
    // Every lock request goes to the one fake_lock of this fixture, so a test can read or set the
    // owner directly.
    fk.on(VORTEL_IOCTL_LOCK, [this](fake_call &c) { return lock.answer(static_cast<vortel_lock_arg *>(c.arg)); });
    ASSERT_EQ(mzl_nbm_ioctl_lock_create_by_name(fk.node_path(0).c_str(), &handle, &err), 0u);
  }
  void TearDown() override {
    // Null when SetUp stopped before the handle was made.
    if (handle) mzl_destroy(&handle, nullptr);
  }
  fake_lock lock;
  void *handle = nullptr;
};

TEST_F(NbmLock, OwnerChecksAndOverride) {
  uint32_t created = 1;
  // The owner attribute exists from creation and reads 0 before any lock request was sent.
  EXPECT_TRUE(mzl::nbm_ioctl_lock_handle::from_handle_base(static_cast<mzl::handle_base *>(handle))
                  ->get_uint32_value(160, &created));
  EXPECT_EQ(created, 0u);

  uint8_t flag = 9;
  ASSERT_EQ(mzl_nbm_ioctl_lock_query(handle, &flag, &err), 0u);
  EXPECT_EQ(flag, 0);
  ASSERT_EQ(mzl_nbm_ioctl_lock_acquire(handle, &flag, &err), 0u);
  // The return value says that the request was carried out, the flag who has the lock. Both have
  // to be looked at.
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(lock.owner, mzl_getpid());
  auto *h = mzl::nbm_ioctl_lock_handle::from_handle_base(static_cast<mzl::handle_base *>(handle));
  uint32_t pid = 0;
  ASSERT_TRUE(h->get_uint32_value(160, &pid));
  EXPECT_EQ(pid, uint32_t(mzl_getpid()));
  ASSERT_EQ(mzl_nbm_ioctl_lock_release(handle, &err), 0u);
  EXPECT_EQ(lock.owner, 0);
  // The driver's EINVAL for a lock nobody holds becomes 26.
  EXPECT_EQ(code(mzl_nbm_ioctl_lock_release(handle, &err)), 26u);

  // Another process holds it.
  lock.owner = mzl_getpid() + 1000;
  flag = 9;
  ASSERT_EQ(mzl_nbm_ioctl_lock_acquire(handle, &flag, &err), 0u);
  // Losing to another process is not an error: the result is 0, the flag is 0 and the message is
  // empty.
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(err.message[0], '\0');
  ASSERT_EQ(mzl_nbm_ioctl_lock_query(handle, &flag, &err), 0u);
  EXPECT_EQ(flag, 1);
  ASSERT_TRUE(h->get_uint32_value(160, &pid));
  // The query turned the driver's EBUSY into a flag of 1 and stored the owner it found.
  EXPECT_EQ(pid, uint32_t(mzl_getpid() + 1000));
  // EPERM gives 3 here, while the attribute groups translate it to 25. The owner must be unchanged
  // afterwards.
  EXPECT_EQ(code(mzl_nbm_ioctl_lock_release(handle, &err)), 3u);
  EXPECT_STREQ(err.message, "Permission denied.");
  EXPECT_EQ(lock.owner, mzl_getpid() + 1000);
  ASSERT_EQ(mzl_nbm_ioctl_lock_clear_lock(handle, &err), 0u);
  EXPECT_EQ(lock.owner, 0);
  // A free lock's query leaves the owner last seen.
  ASSERT_EQ(mzl_nbm_ioctl_lock_query(handle, &flag, &err), 0u);
  EXPECT_EQ(flag, 0);
  ASSERT_TRUE(h->get_uint32_value(160, &pid));
  EXPECT_EQ(pid, uint32_t(mzl_getpid() + 1000));
  EXPECT_EQ(fk.open_descriptors(), 0u);

  // Other failures name the device and the system's reason.
  fk.fail_always(VORTEL_IOCTL_LOCK, EIO);
  EXPECT_EQ(code(mzl_nbm_ioctl_lock_clear_lock(handle, &err)), 11u);
  // The message is built from the general text, the path and the system's wording for the errno,
  // so it is compared as a whole.
  EXPECT_EQ(std::string(err.message), "Internal failure. " + fk.node_path(0) + ": " + std::strerror(EIO));
  EXPECT_EQ(code(mzl_nbm_ioctl_lock_acquire(handle, &flag, &err)), 11u);
  EXPECT_EQ(flag, 0);
}

TEST_F(NbmLock, WithoutAModuleEveryCallIsNotFound) {
  void *none = nullptr;
  // Creation by name does not need the node to exist; the calls below are the first to find out.
  ASSERT_EQ(mzl_nbm_ioctl_lock_create_by_name((fk.root() + "/nothing").c_str(), &none, &err), 0u);
  uint8_t flag = 9;
  EXPECT_EQ(code(mzl_nbm_ioctl_lock_acquire(none, &flag, &err)), 2u);
  // The flag was 9 before the call, so the 0 shows that a failing acquire clears it. A caller who
  // looks only at the flag does not take the lock for granted.
  EXPECT_EQ(flag, 0);
  flag = 9;
  EXPECT_EQ(code(mzl_nbm_ioctl_lock_query(none, &flag, &err)), 2u);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(code(mzl_nbm_ioctl_lock_release(none, &err)), 2u);
  EXPECT_EQ(code(mzl_nbm_ioctl_lock_clear_lock(none, &err)), 2u);
  // None of the four calls reached the lock handler: they failed at the open.
  EXPECT_TRUE(lock.commands.empty());
  mzl_destroy(&none, nullptr);
  EXPECT_EQ(code(mzl_nbm_ioctl_lock_create_by_name(nullptr, &none, &err)), 36u);
  // A handle of another kind.
  void *nbm = nullptr;
  ASSERT_EQ(mzl_nbm_create_by_index(0, &nbm, &err), 0u);
  // A flash-module handle passed to a lock function is recognised by its kind and refused with 1.
  EXPECT_EQ(code(mzl_nbm_ioctl_lock_release(nbm, &err)), 1u);
  mzl_destroy(&nbm, nullptr);
}

TEST_F(NbmLock, PrivateAttributesNeedTheUnlockCode) {
  // This process passed no unlock code to the library.
  EXPECT_EQ(mzl_nbm_ioctl_lock_owner_pid(handle, &err), 0u);
  EXPECT_EQ(code(err.code), 17u) << err.message;
  void *nbm = nullptr;
  ASSERT_EQ(mzl_nbm_create_by_index(0, &nbm, &err), 0u);
  // Refused although the method set_uint32_value accepts the same attribute: the unlock check
  // belongs to the C functions.
  EXPECT_EQ(code(mzl_set_selected_leb(nbm, 5, &err)), 17u);
  EXPECT_STREQ(err.message, "selected_leb is not available.");
  fk.script(VORTEL_IOCTL_GET_PORT_STATUS, {}, 0);
  // The beacon can be set without the code, which shows that the check goes by attribute and not
  // by handle.
  EXPECT_EQ(mzl_set_beacon_state(nbm, 1, &err), 0u) << err.message;
  mzl_destroy(&nbm, nullptr);
}

TEST_F(Nbm, CompareBySerialNumber) {
  fk.add_index(0);
  fk.add_index(1);
  fk.on(VORTEL_IOCTL_GET_DEVICE_INFO, [&](fake_call &c) -> long {
    // Node 1 answers no device record, so its handle has no serial number to compare.
    if (c.node == fk.node_path(1)) return -EIO;
    auto *rec = static_cast<vortel_device_info_arg *>(c.arg);
    std::strcpy(rec->serial_number, "1000");
    return 0;
  });
  void *a = nullptr, *b = nullptr, *unreadable = nullptr;
  ASSERT_EQ(mzl_nbm_create_by_index(0, &a, &err), 0u);
  ASSERT_EQ(mzl_nbm_create_by_index(0, &b, &err), 0u);
  ASSERT_EQ(mzl_nbm_create_by_index(1, &unreadable, &err), 0u);
  // Two separate handles on one module are equal, because the serial numbers count and not the
  // addresses. A handle without a serial number sorts first, from either side.
  EXPECT_EQ(mzl_compare_nbm(a, b), 0);
  EXPECT_LT(mzl_compare_nbm(unreadable, a), 0);
  EXPECT_GT(mzl_compare_nbm(a, unreadable), 0);
  for (void **h : {&a, &b, &unreadable}) mzl_destroy(h, nullptr);
}

// ---- Manufacturing information --------------------------------------------

namespace {

// An area with one record of each kind the decoders read; `module_bytes`
// are further one-byte entries (type, value) of the module record.
std::vector<uint8_t> info_area(bool with_module, const std::vector<std::pair<uint8_t, uint8_t>> &module_bytes = {}) {
  info_buffer_t buf;
  tlv_buffer_init(&buf);
  // The returned pointer marks the open record and is passed to each add. A record is closed
  // before the next one begins, as all of them share one buffer.
  uint8_t *r = tlv_begin_record(&buf, 1);
  tlv_add_string(r, &buf, 1, "Flash Module 3200");
  tlv_add_string(r, &buf, 3, "SKU-1");
  tlv_close_record(&buf, r);
  r = tlv_begin_record(&buf, 2);
  tlv_add_string(r, &buf, 1, "BOARD-SERIAL");
  // The board record carries a serial number unlike the driver's, so a loader that stored it would
  // be noticed.
  tlv_add_u16(r, &buf, 3, 2);
  tlv_close_record(&buf, r);
  if (with_module) {
    r = tlv_begin_record(&buf, 3);
    // Record 3 holds the module's size in millions of bytes: 3200 is read back as 3200000000.
    tlv_add_u32(r, &buf, 1, 3200);
    for (const auto &b : module_bytes) tlv_add_u8(r, &buf, b.first, b.second);
    tlv_close_record(&buf, r);
  }
  // The full fixed-size area is returned, including the part behind the last record.
  return std::vector<uint8_t>(buf.data, buf.data + TLV_AREA_BYTES);
}

}  // namespace

class NbmInfo : public NbmGroups {
 protected:
  void SetUp() override {
    NbmGroups::SetUp();
    vortel_serials_arg serials{};
    // Keys are exactly 16 bytes with no terminating zero. The one in slot 3 is asked first and the
    // one in slot 1 second.
    std::memcpy(serials.text[1], "second-key------", 16);
    std::memcpy(serials.text[3], "first-key-------", 16);
    fk.script_record(VORTEL_IOCTL_GET_SERIAL_NUMBERS, serials);
    fk.on(VORTEL_IOCTL_MIDPROM_QUERY, [this](fake_call &c) -> long {
      auto *q = static_cast<vortel_midprom_arg *>(c.arg);
      // Noted before the error branches, so that failed queries are counted too.
      keys.emplace_back(reinterpret_cast<const char *>(q->key), 16);
      const bool first = keys.back() == "first-key-------";
      if (first && first_error) return -first_error;
      if (!first && second_error) return -second_error;
      // Only the first slot can lack the module record; the second slot's area has one in every
      // test.
      const auto a = info_area(first ? first_has_module : true, module_bytes);
      // The driver's record header (bytes in use) comes before the records.
      const uint16_t used = 1024;
      std::memcpy(q->data, &used, sizeof used);
      // The records start 8 bytes into the data, after the header; only the header's first two
      // bytes are filled in.
      std::memcpy(q->data + 8, a.data(), a.size());
      return 0;
    });
  }
  std::vector<std::string> keys;
  int first_error = 0, second_error = 0;
  bool first_has_module = true;
  std::vector<std::pair<uint8_t, uint8_t>> module_bytes;
};

TEST_F(NbmInfo, RecordsOfTheModuleAndTheSecondSlot) {
  // Loaded first, so that the board's serial number would have something to overwrite.
  ASSERT_EQ(h->load_group_for_id(331, &err), 0u);  // the driver's serial number
  fk.clear_log();
  ASSERT_EQ(h->load_group_for_id(298, &err), 0u) << err.message;
  // The first area contains a module record, so the second slot must not be asked.
  EXPECT_EQ(keys, (std::vector<std::string>{"first-key-------"}));
  EXPECT_EQ(text(298), "Flash Module 3200");
  EXPECT_EQ(text(269), "SKU-1");
  EXPECT_EQ(text(331), "1234A5678") << "the board record does not replace the driver's serial number";
  uint64_t kind = 0;
  ASSERT_TRUE(h->get_uint64_value(5, &kind));
  EXPECT_EQ(kind, 1u);
  EXPECT_EQ(fk.count(VORTEL_IOCTL_GET_SERIAL_NUMBERS), 1u);
  fk.clear_log();
  EXPECT_EQ(h->load_group_for_id(336, &err), 0u);
  // The size belongs to the group just loaded, so it costs no further query.
  EXPECT_EQ(fk.count(VORTEL_IOCTL_MIDPROM_QUERY), 0u);

  // Without a module-configuration record the second slot's record is read.
  first_has_module = false;
  keys.clear();
  h->clear_cache(nullptr);
  ASSERT_EQ(h->load_group_for_id(336, &err), 0u);
  // The order matters: the first slot is read, found to lack the module record, and only then is
  // the second one asked.
  EXPECT_EQ(keys, (std::vector<std::string>{"first-key-------", "second-key------"}));
  uint64_t bytes = 0;
  ASSERT_TRUE(h->get_uint64_value(336, &bytes));
  EXPECT_EQ(bytes, 3200000000ull);
}

TEST_F(NbmInfo, AFailedQueryFailsTheWholeGroupUntilCleared) {
  first_error = EIO;
  for (uint32_t id : {298u, 5u, 336u, 269u}) {
    vlx_error_t e{};
    EXPECT_EQ(code(h->load_group_for_id(id, &e)), 35u) << id;
  }
  // Four attributes failed but a single query was sent: the group remembers its failure and
  // answers the other three from it.
  EXPECT_EQ(keys.size(), 1u);
  first_error = 0;
  h->clear_cache(nullptr);
  EXPECT_EQ(h->load_group_for_id(298, &err), 0u);
  EXPECT_EQ(text(298), "Flash Module 3200");

  // The serial-number request refused; and a failed second query.
  fk.fail_always(VORTEL_IOCTL_GET_SERIAL_NUMBERS, EACCES);
  h->clear_cache(nullptr);
  // Here the step before the queries fails, with EACCES read as 3; without the keys there is
  // nothing to ask for.
  EXPECT_EQ(code(h->load_group_for_id(298, &err)), 3u);
  fk.fail_always(VORTEL_IOCTL_GET_SERIAL_NUMBERS, 0);
  first_has_module = false;
  second_error = EBUSY;
  h->clear_cache(nullptr);
  EXPECT_EQ(code(h->load_group_for_id(336, &err)), 32u);
  // The group fails with 32, yet what the first slot gave is stored. A caller can therefore find
  // values in a group whose load reported an error.
  EXPECT_EQ(text(298), "Flash Module 3200") << "the first record's values stay";
}

// ---- Lifetime governor ------------------------------------------------------

// The governor as the driver answers it (flag 1: not enabled) and what each
// SET_GOVERNOR carried; the module record says which changes are allowed
// (type 7: may be disabled, 8: may be enabled).
class NbmLifetime : public NbmInfo {
 protected:
  void SetUp() override {
    NbmInfo::SetUp();
    fk.on(VORTEL_IOCTL_GET_GOVERNOR, [this](fake_call &c) {
      std::memcpy(c.arg, &driver, sizeof driver);
      // The lambda's return type is deduced, so it is written as a long. In the handler below both
      // returns must agree on that type.
      return 0L;
    });
    fk.on(VORTEL_IOCTL_SET_GOVERNOR, [this](fake_call &c) {
      // Returns before recording, so `sent` holds only settings the driver accepted.
      if (set_error) return long(-set_error);
      std::memcpy(&sent.emplace_back(), c.arg, sizeof(vortel_governor_arg));
      return 0L;
    });
  }
  // Starts as not enabled, with a target date of 5000, which the tests look for in what is sent
  // back.
  vortel_governor_arg driver{1, {}, {}, 5000};
  std::vector<vortel_governor_arg> sent;
  int set_error = 0;
};

TEST_F(NbmLifetime, SwitchingTheGovernorNeedsTheModulesPermission) {
  // The permission is looked up for the direction asked for: enabling needs entry 8 and disabling
  // entry 7. A missing permission gives 25, the same code as a driver that does not know the
  // request.
  const struct {
    const char *what;
    uint8_t allow_disable, allow_enable, driver_flag, value;
    int set_error;
    uint32_t result;
    int sent_flag;  // -1: nothing sent
  } cases[] = {
      {"enable allowed", 0, 1, 1, 1, 0, 0, 1},
      {"enable not allowed", 1, 0, 1, 1, 0, 25, -1},
      {"disable allowed", 1, 0, 0, 0, 0, 0, 0},
      {"disable not allowed", 0, 1, 0, 0, 0, 25, -1},
      {"driver without the request", 0, 1, 1, 1, ENOTTY, 25, -1},
      {"driver refuses", 0, 1, 1, 1, EIO, 35, -1},
  };
  for (const auto &c : cases) {
    module_bytes = {{7, c.allow_disable}, {8, c.allow_enable}};
    driver.flag = c.driver_flag;
    set_error = c.set_error;
    sent.clear();
    // A new handle for each row, since the permissions and the governor's state read for the last
    // one are cached.
    h = make(0);
    EXPECT_EQ(code(h->set_uint8_value(223, c.value, &err)), c.result) << c.what << ": " << err.message;
    if (c.sent_flag < 0) {
      EXPECT_TRUE(sent.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.what;
    // The two requests use opposite senses: a flag of 1 sent means enable, while a flag of 1
    // reported means not enabled.
    EXPECT_EQ(sent[0].flag, c.sent_flag) << c.what;
    // The request carries switch and date together, so changing the switch has to send the date
    // read from the driver; otherwise the date would be overwritten.
    EXPECT_EQ(sent[0].target_date, 5000) << c.what << ": the driver's date is kept";
    const uint8_t zero[7] = {};
    // Bytes 1 to 7, between the flag and the rest of the record, must go out as zeros and not as
    // leftover memory.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t *>(&sent[0]) + 1, zero, 7), 0) << c.what;
    // The governor group is read again, the others are not.
    fk.clear_log();
    // Plays the driver's part after the change, in its inverted sense, so that the reload has
    // something new to find.
    driver.flag = c.value ? 0 : 1;
    uint8_t enabled = 9;
    ASSERT_EQ(h->load_group_for_id(223, &err), 0u);
    ASSERT_TRUE(h->get_uint8_value(223, &enabled));
    EXPECT_EQ(enabled, c.value) << c.what;
    EXPECT_EQ(fk.count(VORTEL_IOCTL_GET_GOVERNOR), 1u) << c.what;
    EXPECT_EQ(fk.count(VORTEL_IOCTL_MIDPROM_QUERY), 0u) << c.what;
  }
  EXPECT_EQ(fk.open_descriptors(), 0u);
}

TEST_F(NbmLifetime, ANewTargetDateKeepsTheDriversSwitch) {
  for (uint8_t flag : {0, 1}) {
    driver.flag = flag;
    sent.clear();
    h = make(0);
    EXPECT_EQ(h->set_int64_value(224, -1, &err), 0u) << err.message;
    ASSERT_EQ(sent.size(), 1u);
    // Reported 0 means enabled and is sent as 1; reported 1 is sent as 0. Copying the flag
    // unchanged would switch the governor over along with the date.
    EXPECT_EQ(sent[0].flag, flag == 0 ? 1 : 0) << "enabled is sent as the driver reported it";
    EXPECT_EQ(sent[0].target_date, -1);
    EXPECT_EQ(fk.count(VORTEL_IOCTL_MIDPROM_QUERY), 0u) << "no permission is needed for the date";
  }
  set_error = EPERM;
  sent.clear();
  EXPECT_EQ(code(h->set_int64_value(224, 7, &err)), 25u);
  // The neighbouring attribute 225 cannot be set and gives 5.
  EXPECT_EQ(code(h->set_int64_value(225, 7, &err)), 5u);
  EXPECT_TRUE(sent.empty());
  fk.fail_always(VORTEL_IOCTL_GET_GOVERNOR, EIO);
  h = make(0);
  // The switch must be sent with the date, and it could not be read. Sending a guess might turn
  // the governor on or off, so the call stops with 12 and names the failed request in the message.
  EXPECT_EQ(code(h->set_int64_value(224, 7, &err)), 12u) << "without the driver's switch nothing is sent";
  EXPECT_NE(std::string(err.message).find("[ioctl failure: "), std::string::npos) << err.message;
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(fk.open_descriptors(), 0u);
}

// ---- Preallocation list -----------------------------------------------------

class NbmPrealloc : public NbmGroups {
 protected:
  void SetUp() override {
    NbmGroups::SetUp();
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/mzl-prealloc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    options_ = dir_ + "/nubrim-mzl.conf";
    // A setting of the whole process, pointed at the temporary directory so that the tests write
    // their options there. TearDown takes it back.
    uvxc_set_options_path(options_.c_str());
    // The driver's one text entry of the list.
    fk.on(VORTEL_IOCTL_CONFIG_GET_SIZE, [](fake_call &c) {
      vortel_config_size_arg r{1, 81};
      std::memcpy(c.arg, &r, sizeof r);
      return 0L;
    });
    fk.on(VORTEL_IOCTL_CONFIG_ENUMERATE, [](fake_call &c) {
      // 22 characters and the terminating zero, placed 8 bytes into the record.
      std::memcpy(static_cast<char *>(c.arg) + 8, "VLX_PREALLOCATE_MEMORY", 23);
      return 0L;
    });
    fk.on(VORTEL_IOCTL_CONFIG_GET, [this](fake_call &c) {
      auto *item = static_cast<vortel_config_item_arg *>(c.arg);
      if (std::string(item->key) != "VLX_PREALLOCATE_MEMORY") return long(-EINVAL);
      std::snprintf(item->name, sizeof item->name, "preallocate_memory");
      item->type = VORTEL_CONFIG_TEXT;
      // Zeroed before the copy, so that a list shorter than the field ends properly and nothing of
      // an earlier one remains.
      std::memset(item->current.text, 0, sizeof item->current.text);
      std::memset(item->default_value.text, 0, sizeof item->default_value.text);
      std::memcpy(item->current.text, list.data(), std::min(list.size(), sizeof item->current.text));
      return 0L;
    });
    fk.on(VORTEL_IOCTL_CONFIG_SET, [this](fake_call &c) {
      auto *set = static_cast<vortel_config_set_arg *>(c.arg);
      // The length is bounded by the field, in case a full value comes without a zero.
      written.push_back(std::string(set->value.text, strnlen(set->value.text, sizeof set->value.text)));
      // The next CONFIG_GET returns what was written, as a driver that keeps its settings would.
      list = written.back();
      return 0L;
    });
  }
  void TearDown() override {
    uvxc_set_options_path(nullptr);
    // The file goes first, because rmdir removes only an empty directory.
    std::remove(options_.c_str());
    rmdir(dir_.c_str());
  }
  std::string options() {
    FILE *f = std::fopen(options_.c_str(), "r");
    // A marker for a missing file, which an empty file would not give.
    if (!f) return "<none>";
    char buf[8192] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    return std::string(buf, n);
  }
  std::string dir_, options_;
  std::string list;
  std::vector<std::string> written;
};

TEST_F(NbmPrealloc, EnableAndDisableEditTheList) {
  const std::string me = "1234A5678";
  // Adding appends a comma and the serial number, even to an empty list, which gives ",1234A5678".
  // Removing takes one comma along. Entries are compared whole, so a serial number with one more
  // digit is another module, and "*" does not count as being listed.
  const struct {
    const char *what;
    std::string before;
    uint8_t enable;
    bool writes;
    std::string after;
  } cases[] = {
      {"already listed", "X1," + me, 1, false, ""},
      {"not listed, disabling", "X1", 0, false, ""},
      {"added", "X1", 1, true, "X1," + me},
      {"added to an empty list", "", 1, true, "," + me},
      {"the only one removed", me, 0, true, ""},
      {"the first of two removed", me + ",X2", 0, true, "X2"},
      {"the last of two removed", "X2," + me, 0, true, "X2"},
      {"a longer serial is another module", me + "9", 1, true, me + "9," + me},
      {"a wildcard lists nobody", "*", 1, true, "*," + me},
  };
  for (const auto &c : cases) {
    list = c.before;
    written.clear();
    h = make(0);
    EXPECT_EQ(h->set_uint8_value(296, c.enable, &err), 0u) << c.what << ": " << err.message;
    // A list that already says what is wanted is not written again.
    EXPECT_EQ(written.size(), c.writes ? 1u : 0u) << c.what;
    if (c.writes && !written.empty()) {
      EXPECT_EQ(written[0], c.after) << c.what;
      uint8_t stored = 9;
      EXPECT_TRUE(h->get_uint8_value(296, &stored)) << c.what;
      EXPECT_EQ(stored, c.enable);
    }
  }
  EXPECT_EQ(fk.open_descriptors(), 0u);
  // The options file carries the last list.
  list = "X1";
  h = make(0);
  ASSERT_EQ(h->set_uint8_value(296, 1, &err), 0u);
  // The exact line, with the blank before the line end.
  EXPECT_EQ(options(), "options nubrim-mzl preallocate_memory=X1," + me + " \n");
}

TEST_F(NbmPrealloc, UnsafeSerialsAndOversizeListsAreRefused) {
  // A comma would split into two entries, and the others would change the list's meaning or name
  // nobody. All are refused with 36 before anything is written.
  for (const char *serial : {"A,B", "A*", "A B", "A\tB", ""}) {
    vortel_device_info_arg rec = info;
    std::memset(rec.serial_number, 0, sizeof rec.serial_number);
    std::strncpy(rec.serial_number, serial, sizeof rec.serial_number - 1);
    fk.script_record(VORTEL_IOCTL_GET_DEVICE_INFO, rec);
    h = make(0);
    list = "X1";
    written.clear();
    EXPECT_EQ(code(h->set_uint8_value(296, 1, &err)), 36u) << serial;
    EXPECT_TRUE(written.empty()) << serial;
  }
  fk.script_record(VORTEL_IOCTL_GET_DEVICE_INFO, info);
  h = make(0);
  // With a comma and nine characters to add, the result would be ten characters longer than this
  // and so five past the field's size.
  list = std::string(VORTEL_CONFIG_VALUE_BYTES - 5, 'Z');
  written.clear();
  EXPECT_EQ(code(h->set_uint8_value(296, 1, &err)), 36u);
  EXPECT_TRUE(written.empty());
  // A list that still fits with its end is written; one byte more does not.
  const size_t serial = std::strlen(info.serial_number);
  // The field has to hold the list, the comma, the nine characters and the end, so the longest
  // list that can grow is VORTEL_CONFIG_VALUE_BYTES - 11. This one is a character longer and is
  // tried first, because a successful call changes `list`.
  list = std::string(VORTEL_CONFIG_VALUE_BYTES - 1 - 1 - serial + 1, 'Z');
  EXPECT_EQ(code(h->set_uint8_value(296, 1, &err)), 36u);
  list = std::string(VORTEL_CONFIG_VALUE_BYTES - 1 - 1 - serial, 'Z');
  EXPECT_EQ(h->set_uint8_value(296, 1, &err), 0u) << err.message;
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].size(), size_t(VORTEL_CONFIG_VALUE_BYTES - 1));
  // A driver that refuses the read changes nothing.
  fk.fail_always(VORTEL_IOCTL_CONFIG_GET, EIO);
  written.clear();
  // A failed read must not be taken for an empty list, or the write that follows would drop the
  // other modules' entries.
  EXPECT_EQ(code(h->set_uint8_value(296, 0, &err)), 35u);
  EXPECT_TRUE(written.empty());
}

// ---- Option ROM over the register requests ----------------------------------

// The card's registers and NOR flash behind CSR_READ and CSR_WRITE: the
// indirect window and the NOR port's address and data registers behave as
// the card's do.
class NbmOptrom : public NbmGroups {
 protected:
  void SetUp() override {
    NbmGroups::SetUp();
    // A path that does not exist, so register access goes through the driver's requests, which the
    // fake answers.
    csr_set_mem_path("/nonexistent/mem");
    fk.on(VORTEL_IOCTL_CSR_WRITE, [this](fake_call &c) -> long {
      auto *rec = static_cast<vortel_reg_access_arg *>(c.arg);
      // The requests carry offsets 0x8000 above the register numbers the constants stand for.
      const uint32_t off = rec->offset - 0x8000;
      writes.push_back({off, uint32_t(rec->value)});
      owners.push_back(rec->owner);
      // Writes to the two address registers are remembered, since the data reads that follow
      // depend on them.
      if (off == CSR_WINDOW_ADDRESS) window = uint32_t(rec->value);
      if (off == CSR_NOR_ADDRESS) nor_address = uint32_t(rec->value);
      regs[off] = uint32_t(rec->value);
      return 0;
    });
    fk.on(VORTEL_IOCTL_CSR_READ, [this](fake_call &c) -> long {
      auto *rec = static_cast<vortel_reg_access_arg *>(c.arg);
      const uint32_t off = rec->offset - 0x8000;
      reads.push_back(off);
      owners.push_back(rec->owner);
      // 0 means that no register is refused.
      if (refuse && off == refuse) return -EPERM;
      if (off == CSR_NOR_DATA) {
        // The port is addressed in 16-bit words and the map in bytes, hence the factor 2. A word
        // that was not set reads 0xFFFF, as erased flash does.
        auto it = nor.find(nor_address * 2);
        rec->value = it == nor.end() ? 0xFFFF : it->second;
      } else if (off == CSR_WINDOW_DATA) {
        rec->value = regs[window];
      } else {
        rec->value = regs[off];
      }
      return 0;
    });
    regs[CSR_FW_VERSION] = 0x70040D;
    regs[CSR_BOARD_CONFIG] = 3;
  }
  void put_words(uint32_t at, const std::vector<uint32_t> &words32) {
    for (uint32_t w : words32) {
      // Low half first: 0xEF10B001 is stored as 0xB001, with 0xEF10 two bytes further on.
      nor[at] = uint16_t(w);
      nor[at + 2] = uint16_t(w >> 16);
      at += 4;
    }
  }
  std::map<uint32_t, uint32_t> regs;
  std::map<uint32_t, uint16_t> nor;  // by byte address
  uint32_t window = 0, nor_address = 0, refuse = 0;
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  std::vector<uint32_t> reads;
  std::vector<int32_t> owners;
};

TEST_F(NbmOptrom, VersionFromTheOptionRom) {
  // Signature 0x55AA marks a disabled image and 0xAA55 an enabled one; 2 in `enabled` means
  // absent. An unset base register leads to the default 0x1E00000. Board configuration 2 has no
  // base register, so the image counts as disabled and no base is stored.
  const struct {
    const char *what;
    uint32_t board_config, base;
    uint16_t signature;
    uint32_t magic;
    bool version;
    uint32_t enabled;
    uint32_t where;
  } cases[] = {
      {"disabled image at the default base", 3, CSR_UNSET, 0x55AA, 0xEF10B001u, true, 0, 0x1E00000},
      {"enabled image at its own base", 3, 0x100000, 0xAA55, 0xEF10B001u, true, 1, 0x100000},
      {"erased NOR", 3, CSR_UNSET, 0xFFFF, 0xFFFFFFFFu, false, 2, 0x1E00000},
      {"bad version block", 3, 0x100000, 0xAA55, 0x12345678u, false, 2, 0x100000},
      {"no base register", 2, 0x100000, 0xAA55, 0xEF10B001u, false, 0, 0},
  };
  for (const auto &c : cases) {
    regs[CSR_BOARD_CONFIG] = c.board_config;
    regs[CSR_OPTROM_BASE] = c.base;
    nor.clear();
    if (c.where) {
      nor[c.where] = c.signature;
      // The version block is found by its number in 512-byte blocks: 4 puts it 2048 bytes after
      // the image's start, which is where the magic and 3, 2, 1 are written.
      nor[c.where + 2] = 4;  // version block number
      put_words(c.where + 4, {0xEF1});
      put_words(c.where + 4 * 512, {c.magic, 3, 2, 1, 77});
    }
    h = make(0);
    owners.clear();
    vlx_error_t e{};
    // An erased or unreadable image is not an error: the load succeeds and the attributes
    // concerned are absent.
    EXPECT_EQ(h->load_group_for_id(253, &e), 0u) << c.what << ": " << e.message;
    EXPECT_EQ(text(252), c.version ? "3.2.1" : "<absent>") << c.what;
    uint8_t enabled = 9;
    EXPECT_EQ(h->get_uint8_value(253, &enabled), c.enabled != 2) << c.what;
    if (c.enabled != 2) {
      EXPECT_EQ(enabled, c.enabled) << c.what;
    }
    uint32_t base = 0, rev = 0;
    // The base is stored even when no valid image was found there, so a caller can see where the
    // library looked.
    EXPECT_EQ(h->get_uint32_value(246, &base), c.where != 0) << c.what;
    if (c.where) {
      EXPECT_EQ(base, c.where) << c.what;
    }
    EXPECT_EQ(h->get_uint32_value(251, &rev), c.version) << c.what;
    // Direct and NOR accesses alike carry this process's id as the owner.
    for (int32_t owner : owners) EXPECT_EQ(owner, mzl_getpid());
    EXPECT_EQ(h->register_count(), 0) << c.what;
    EXPECT_EQ(fk.open_descriptors(), 0u) << c.what;
  }
}

TEST_F(NbmOptrom, IndirectWindowAndRefusedReads) {
  // Registers behind the indirect window: each read is the window address
  // written, then the window's data read.
  regs[CSR_FW_VERSION] = CSR_UNSET;
  regs[CSR_OPTROM_BASE] = 0;
  ASSERT_EQ(h->load_group_for_id(253, &err), 0u) << err.message;
  bool saw = false;
  for (size_t i = 0; i + 1 < writes.size(); i++)
    saw |= writes[i] == std::pair<uint32_t, uint32_t>{CSR_WINDOW_ADDRESS, CSR_BOARD_CONFIG};
  // The first half of an indirect read: the board register's number written to the window address.
  // The checks after it cover the data read and the absence of a direct one.
  EXPECT_TRUE(saw);
  EXPECT_NE(std::find(reads.begin(), reads.end(), CSR_WINDOW_DATA), reads.end());
  EXPECT_EQ(std::find(reads.begin(), reads.end(), CSR_BOARD_CONFIG), reads.end()) << "never read directly";
  uint8_t enabled = 9;
  ASSERT_TRUE(h->get_uint8_value(253, &enabled));
  EXPECT_EQ(enabled, 0);

  // A refused register read stores nothing and gives 35.
  regs[CSR_FW_VERSION] = 0x70040D;
  regs[CSR_OPTROM_BASE] = 0x100000;
  // The refusal hits the NOR data register, so the plain registers are still readable and the load
  // fails partway.
  refuse = CSR_NOR_DATA;
  h = make(0);
  EXPECT_EQ(code(h->load_group_for_id(252, &err)), 35u);
  // The base register had been read by then, yet neither it nor the enabled flag may be stored:
  // this group keeps all or nothing.
  EXPECT_FALSE(h->has_uint8_value(253));
  EXPECT_FALSE(h->has_uint32_value(246));
  EXPECT_EQ(code(h->load_group_for_id(253, &err)), 35u) << "recorded";
  // The failure path has to give back the register access and the connection just as success does.
  EXPECT_EQ(h->register_count(), 0);
  EXPECT_EQ(fk.open_descriptors(), 0u);
}
