// The dispatcher: admission in the four modes, the device lock, the
// handshake, the reserved numbers and the identity, configuration and
// info-tree requests on a card model.
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "frontend_fixture.h"
#include "platform/kvlx_pci.h"
#include "media/kelvane_thermal.h"
#include "vortel_build.h"

namespace {

// Request indexes whose handler slot is filled (the rest answer
// "Unhandled ioctl").
const std::set<uint32_t> kHandled = {
    0,   1,   2,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  21,
    22,  23,  25,  27,  29,  30,  31,  32,  38,  39,  41,  42,  44,  45,  46,  47,  48,  50,  51,  52,
    53,  54,  55,  56,  57,  58,  59,  60,  61,  63,  96,  97,  98,  102, 103, 104, 105, 106, 107, 108,
    109, 114, 116, 128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143, 144,
    145, 146, 147, 148, 152, 153, 157, 159,
    // The data device, its format, parameter store and storage units.
    28,  40,  43,  62,  74,  75,  77,  99,  101, 110, 115, 117, 118, 149, 150, 151, 224, 225, 226, 227,
    228, 229, 230, 231, 232, 233, 234, 235, 236, 237};

// A request number with its table row. Without a row there are no admission marks, so the test
// below expects a locked device to refuse the number, and minimal mode as well unless it is a 'w'
// number.
struct Number {
  uint32_t number;
  const vortel_ioctl_row *row;  // null for the 'w' numbers and the unlisted ones
};

std::vector<Number> every_number() {
  std::vector<Number> out;
  // The loop variable must stay a reference: the stored pointers then point into the table itself,
  // while a copy would leave them pointing at a dead variable.
  for (const auto &r : vortel_ioctl_rows) out.push_back({r.number, &r});
  out.push_back({VORTEL_IOCTL_W_FB, nullptr});
  out.push_back({VORTEL_IOCTL_W_FC, nullptr});
  out.push_back({0x00006803u, nullptr});  // index 3 is not listed
  // Shares its index with a listed request but not its full number, so the dispatcher has to
  // compare the whole number and not just the index.
  out.push_back({0x80086800u, nullptr});  // index 0 with the wrong size bits
  return out;
}

// Works out the expected answer from the table's marks, in the order lock refusal, minimal
// refusal, then handler or unhandled line. A new request needs its row's marks and, if it has a
// handler, its index in kHandled.
TEST_F(FrontEnd, AdmissionInEveryModeReachesExactlyTheMarkedNumbers) {
  const int32_t other_owner = 4321;
  for (int mode = 0; mode < 4; ++mode) {
    // Bit 0 of mode is the lock and bit 1 is minimal mode, so mode 3 is both at once.
    const bool locked = mode & 1, minimal = mode & 2;
    // The lock is posed in the device's fields and not taken by request, so that its owner can be
    // a pid other than the caller's.
    kvlx_atomic_set(&dev_->lock_count, locked ? 1 : 0);
    dev_->lock_owner = locked ? other_owner : -1;
    dev_->minimal_mode = minimal ? 1 : 0;
    for (const Number &n : every_number()) {
      SCOPED_TRACE(hex(n.number) + (locked ? " locked" : " free") + (minimal ? " minimal" : " normal"));
      const bool w = vortel_ioctl_is_w(n.number);
      // Rows that admit only the lock's owner count as refused here. The 'w' numbers have no row,
      // so they pass minimal mode but not a locked device.
      bool lock_ok = n.row && n.row->lock == VORTEL_ADMIT_LOCK_YES;  // owner rows: owner field is 0
      bool min_ok = w || (n.row && n.row->minimal == VORTEL_ADMIT_MIN_YES);
      // A harmless record: lock command 2 (query), empty keys and paths.
      std::vector<uint8_t> rec(65536, 0);
      // A query leaves the lock as it was posed, so the numbers after the lock request still meet
      // the same mode.
      rec[0] = 2;
      vmk_sim_log_clear();
      long rc = ioctl(n.number, rec.data());
      const std::string lock_line = "IOCTL " + hex(n.number) + " unsupported in lock mode\n";
      const std::string min_line = "IOCTL " + hex(n.number) + " unsupported in minimal mode\n";
      const std::string unhandled = "<3>vlxerr " + std::string(dev_->bus_name) + ": Unhandled ioctl: " + hex(n.number);
      // The lock is looked at first: with both modes on, a number that neither admits is expected
      // to be refused with the lock line.
      if (locked && !lock_ok) {
        EXPECT_EQ(rc, -22);
        EXPECT_EQ(count(lock_line.c_str()), 1);
      } else if (minimal && !min_ok) {
        EXPECT_EQ(rc, -22);
        EXPECT_EQ(count(min_line.c_str()), 1);
      } else {
        EXPECT_EQ(count(lock_line.c_str()) + count(min_line.c_str()), 0);
        // The row is tested before the index, so 0x80086800, which has index 0 but no row, is not
        // taken for the handled request 0.
        const bool handled = n.row && kHandled.count(n.row->nr);
        EXPECT_EQ(count(unhandled.c_str()), handled ? 0 : 1);
        // Admitted but without a handler, a number must answer -25 (ENOTTY). A handled one may
        // return anything, since the nearly empty record need not suit it.
        if (!handled) {
          EXPECT_EQ(rc, -25);
        }
      }
    }
  }
  // The fields were posed by hand, so no release request would put them back.
  kvlx_atomic_set(&dev_->lock_count, 0);
  dev_->lock_owner = -1;
  dev_->minimal_mode = 0;
}

TEST_F(FrontEnd, ReservedNumbersAnswerWithoutTouchingTheRecord) {
  struct {
    uint32_t number;
    long rc;
  } const cases[] = {{0x00006809u, -25}, {0xc0d06813u, -25}, {0x00006887u, -25}, {0x4008688fu, -25},
                     {0x40016860u, -22}, {0x8008688au, -22}, {0x4008688cu, -22}, {0x4010688eu, -22},
                     {0x80206894u, -22}, {0x8002686au, -1}};
  for (const auto &c : cases) {
    // The buffer covers the largest size encoded in these numbers, 0xd0 = 208 bytes in 0xc0d06813.
    // The fill shows up a zeroing copy-back as well as a real answer.
    std::vector<uint8_t> rec(256, 0x5A);
    EXPECT_EQ(ioctl(c.number, rec.data()), c.rc) << hex(c.number);
    EXPECT_EQ(rec, std::vector<uint8_t>(256, 0x5A)) << hex(c.number);
  }
  // Number 96 is admitted in lock and minimal mode and still answers -EINVAL.
  kvlx_atomic_set(&dev_->lock_count, 1);
  dev_->minimal_mode = 1;
  vmk_sim_log_clear();
  uint8_t one = 0;
  EXPECT_EQ(ioctl(VORTEL_IOCTL_RESERVED_96, &one), -22);
  // An admission refusal also answers -22, so only the missing log line shows that number 96 got
  // past admission.
  EXPECT_EQ(count("unsupported in"), 0);
  kvlx_atomic_set(&dev_->lock_count, 0);
  dev_->minimal_mode = 0;
}

class DeviceLock : public FrontEnd {
 protected:
  // owner_in goes into the record's owner field. owner_out receives that field after the request,
  // so it equals owner_in if nothing was written back.
  long lock(int32_t cmd, int32_t *owner_out = nullptr, int32_t owner_in = 0) {
    vortel_lock_arg a{cmd, owner_in};
    long rc = ioctl(VORTEL_IOCTL_LOCK, &a);
    if (owner_out) *owner_out = a.owner;
    return rc;
  }
  int32_t count_now() { return kvlx_atomic_read(&dev_->lock_count); }
};

TEST_F(DeviceLock, AcquireRecordsTheCallerAndRefusesOthers) {
  const int32_t me = int32_t(getpid());
  int32_t owner = 0;
  EXPECT_EQ(lock(VORTEL_LOCK_ACQUIRE, &owner, 77), 0);
  EXPECT_EQ(owner, me);  // the caller's pid, not the record's 77
  kvlx_current_pid_pose(999);
  // The caller and the record both say 999, yet the lock stays with its holder. The refusal, -16
  // (EBUSY), hands back the holder's pid.
  EXPECT_EQ(lock(VORTEL_LOCK_ACQUIRE, &owner, 999), -16);
  EXPECT_EQ(owner, me);
  EXPECT_EQ(count_now(), 1);
  // A query answers by the lock's state: -16 while it is held and, at the end of this test, 0 with
  // owner -1 once it is free.
  EXPECT_EQ(lock(VORTEL_LOCK_QUERY, &owner), -16);
  // Another process may not release; the lock stays as it is.
  EXPECT_EQ(lock(VORTEL_LOCK_RELEASE, &owner), -1);
  EXPECT_EQ(owner, me);
  EXPECT_EQ(count_now(), 1);
  // Posing 0 ends the pose, so the caller is the test process again and may release its own lock.
  kvlx_current_pid_pose(0);
  EXPECT_EQ(lock(VORTEL_LOCK_RELEASE, &owner), 0);
  EXPECT_EQ(owner, -1);
  EXPECT_EQ(count_now(), 0);
  // Release when free.
  EXPECT_EQ(lock(VORTEL_LOCK_RELEASE, &owner), -22);
  // The failed release must not take the count below 0. Unlike a release, a clear succeeds on a
  // free device, as the next test shows.
  EXPECT_EQ(count_now(), 0);
  EXPECT_EQ(lock(VORTEL_LOCK_QUERY, &owner), 0);
  EXPECT_EQ(owner, -1);
}

TEST_F(DeviceLock, ClearIsOpenToEveryCallerAndUnknownCommandsWriteNothing) {
  EXPECT_EQ(lock(VORTEL_LOCK_CLEAR), 0);  // clear when free
  EXPECT_EQ(count_now(), 0);
  // -1 stands for no owner.
  EXPECT_EQ(dev_->lock_owner, -1);
  ASSERT_EQ(lock(VORTEL_LOCK_ACQUIRE), 0);
  kvlx_current_pid_pose(31337);  // the override for a lock whose owner ended
  int32_t owner = 0;
  EXPECT_EQ(lock(VORTEL_LOCK_CLEAR, &owner), 0);
  EXPECT_EQ(owner, -1);
  EXPECT_EQ(count_now(), 0);
  // Command 7 is unknown, so the record must come back with its 555 and not with the current
  // owner.
  vortel_lock_arg a{7, 555};
  EXPECT_EQ(ioctl(VORTEL_IOCTL_LOCK, &a), -22);
  EXPECT_EQ(a.owner, 555);
}

// Both conditions must hold: the record's owner field names the lock's owner, and the caller is
// that owner. The last case has the right field but comes from pid 4242 and is refused.
TEST_F(DeviceLock, RegisterRequestsPassOnlyFromTheOwnerNamingItself) {
  ASSERT_EQ(lock(VORTEL_LOCK_ACQUIRE), 0);
  const int32_t me = int32_t(getpid());
  struct {
    int32_t field;
    int caller;  // 0: the owner itself
    bool admitted;
  } const cases[] = {{me, 0, true}, {me + 1, 0, false}, {-1, 0, false}, {me, 4242, false}};
  for (uint32_t number : {VORTEL_IOCTL_CSR_READ, VORTEL_IOCTL_CSR_WRITE}) {
    for (const auto &c : cases) {
      vortel_reg_access_arg r{};
      r.owner = c.field;
      r.width = 2;  // a 32-bit access at offset 0
      kvlx_current_pid_pose(c.caller);
      vmk_sim_log_clear();
      long rc = ioctl(number, &r);
      // Ended before the checks, so that the release at the end of the test runs as the owner.
      kvlx_current_pid_pose(0);
      const std::string line = "IOCTL " + hex(number) + " unsupported in lock mode\n";
      EXPECT_EQ(count(line.c_str()), c.admitted ? 0 : 1) << hex(number) << " " << c.field;
      // Admitted, they reach their handler.
      EXPECT_EQ(rc, c.admitted ? 0 : -22);
    }
  }
  EXPECT_EQ(lock(VORTEL_LOCK_RELEASE), 0);
}

TEST_F(DeviceLock, MasterCardIsThrottledWhileLockedAndRestoredAfter) {
  // The test poses a device that is its own master, so it stops here if the fixture set up
  // anything else.
  ASSERT_EQ(dev_->master_channel, &dev_->channel);
  // The register gets 0x2000 (8192) and the field below 5000. The two differ, so each must be
  // saved and restored on its own and not copied from the other.
  set_reg(0x94, 0x2000);
  dev_->throttle_period = 5000;
  // One register starts at 1 and the other two at 0, so the values expected after the acquire and
  // the release must have been written by those commands.
  set_reg(0xC00, 1);
  set_reg(0xC10, 0);
  set_reg(0xC14, 0);
  ASSERT_EQ(lock(VORTEL_LOCK_ACQUIRE), 0);
  EXPECT_EQ(reg(0x94), 1000000u);
  EXPECT_EQ(dev_->throttle_period, 1000000u);
  // Exclusive use: the power monitor off, the power-cut control in mode 2.
  EXPECT_EQ(reg(0xC00), 0u);
  EXPECT_EQ(reg(0xC10), 2u);
  ASSERT_EQ(lock(VORTEL_LOCK_RELEASE), 0);
  EXPECT_EQ(reg(0x94), 0x2000u);
  EXPECT_EQ(dev_->throttle_period, 5000u);
  // 0xC14 and 0xC10 do not go back to the 0 posed above: the release writes 1 into both.
  EXPECT_EQ(reg(0xC14), 1u);
  EXPECT_EQ(reg(0xC10), 1u);
  // Clear puts them back too, and a second clear keeps them.
  ASSERT_EQ(lock(VORTEL_LOCK_ACQUIRE), 0);
  ASSERT_EQ(lock(VORTEL_LOCK_CLEAR), 0);
  ASSERT_EQ(lock(VORTEL_LOCK_CLEAR), 0);
  EXPECT_EQ(reg(0x94), 0x2000u);
  EXPECT_EQ(dev_->throttle_period, 5000u);
}

TEST_F(FrontEnd, DriverInformationAndVersionText) {
  vortel_driver_info_arg info;
  // The request's record starts as 0xEE and the expected one as zeros. They are compared whole, so
  // reserved bytes and the tail of the text must be cleared as well.
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_DRIVER_INFO, &info), 0);
  vortel_driver_info_arg want;
  std::memset(&want, 0, sizeof want);
  want.mode = 1;
  want.api_major = 63;
  want.api_minor = 5;
  want.major = 3;
  want.minor = 2;
  want.micro = 14;
  want.build = 1675;
  std::strcpy(want.version_text, VORTEL_VERSION_TEXT);
  EXPECT_EQ(std::memcmp(&info, &want, sizeof info), 0);
  // The text starts with the same numbers as the fields 3, 2, 14 and 1675 above, so a version
  // change has to reach both, and the fixed length of 35 with them.
  EXPECT_EQ(std::string(VORTEL_VERSION_TEXT).rfind("3.2.14.1675 brindleton@", 0), 0u);
  EXPECT_EQ(std::strlen(VORTEL_VERSION_TEXT), 35u);

  struct {
    uint32_t minimal;
    int32_t last_attach;
    uint32_t attach_disabled;
    int32_t mode;
    uint8_t flags;
  } const cases[] = {{0, -12, 0, 2, 0}, {1, 0, 0, 2, 0}, {0, -5, 0, 1, 0}, {0, 0, 1, 1, 1}};
  // Mode 2 follows from minimal mode or from a last attach result of -12 (ENOMEM), while -5 leaves
  // the mode at 1. A disabled attach keeps mode 1 too but sets both flag bytes.
  for (const auto &c : cases) {
    dev_->minimal_mode = c.minimal;
    dev_->last_attach_result = c.last_attach;
    dev_->attach_disabled = c.attach_disabled;
    ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_DRIVER_INFO, &info), 0);
    EXPECT_EQ(info.mode, c.mode) << c.last_attach;
    EXPECT_EQ(info.leb_map_present, c.flags);
    EXPECT_EQ(info.upgrade_in_progress, c.flags);
  }
  dev_->minimal_mode = 0;
  dev_->last_attach_result = 0;
  dev_->attach_disabled = 0;

  // The version request writes the text and its NUL, nothing more.
  std::vector<char> text(1024, 'x');
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_DRIVER_VERSION, text.data()), 0);
  EXPECT_STREQ(text.data(), VORTEL_VERSION_TEXT);
  // The 35 characters fill bytes 0 to 34 and the NUL byte 35, so byte 36 is the first that the
  // request must leave alone.
  EXPECT_EQ(text[std::strlen(VORTEL_VERSION_TEXT) + 1], 'x');
  // The info node and the load banner carry the same text.
  EXPECT_NE(find("<6>vlxinf Kelvane driver " VORTEL_VERSION_TEXT " loading...\n"), npos);
  // This searches for lines logged before the test's own requests, so the log must not be cleared
  // earlier in this test.
  EXPECT_NE(find("<6>vlxinf MZL configuration hash: " VORTEL_CONFIG_HASH "\n"), npos);
  EXPECT_EQ(std::strlen(VORTEL_CONFIG_HASH), 40u);
  std::vector<char> rec(280 + 256, 0);
  std::strcpy(rec.data(), "vortel.version");
  auto *a = reinterpret_cast<vortel_info_proc_arg *>(rec.data());
  // size holds the room behind the 280-byte header on entry and the number of bytes given on
  // return.
  a->size = 256;
  a->type = 6;
  a->mode = VORTEL_INFO_READ;
  ASSERT_EQ(ioctl(VORTEL_IOCTL_INFO_PROC, rec.data()), 0);
  // The node adds a newline to the text. The string is built from the returned size, so a wrong
  // count fails even if the characters are right.
  EXPECT_EQ(std::string(rec.data() + 280, a->size), std::string(VORTEL_VERSION_TEXT) + "\n");
}

TEST_F(FrontEnd, IdentityRequests) {
  uint32_t channels = 0;
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_CHANNEL_COUNT, &channels), 0);
  EXPECT_EQ(channels, 1u);

  vortel_identify_arg id;
  std::memset(&id, 0x33, sizeof id);
  ASSERT_EQ(ioctl(VORTEL_IOCTL_IDENTIFY, &id), 0);
  // The reserved fields keep the caller's 0x33 bytes while both names are cleared to their last
  // byte, so the request fills in the caller's record and does not replace it with a fresh one.
  EXPECT_EQ(id.reserved0, 0x33333333);
  EXPECT_EQ(id.object_type, 2);
  EXPECT_EQ(std::string(id.client_name, 33), std::string(33, '\0'));
  // Four characters and 29 NULs make up the 33 bytes compared, so the padding behind the name
  // counts too.
  EXPECT_EQ(std::string(id.control_name, 33), std::string("vxc0") + std::string(29, '\0'));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(id.reserved74), 6), std::string(6, '\x33'));
  EXPECT_EQ(id.api_major, 63);
  EXPECT_EQ(id.api_minor, 5);

  vortel_pci_info_arg pci;
  std::memset(&pci, 0x77, sizeof pci);
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_PCI_INFO, &pci), 0);
  EXPECT_EQ(pci.bus, 4);
  EXPECT_EQ(pci.device, 2);
  EXPECT_EQ(pci.function, 0);
  EXPECT_EQ(pci.vendor, 0x7E51u);
  uint32_t domain32;
  // Read as one 32-bit word: over the 0x77 fill, a request that wrote only the low 16 bits would
  // leave 0x77770000 here.
  std::memcpy(&domain32, reinterpret_cast<char *>(&pci) + 16, 4);
  EXPECT_EQ(domain32, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(pci.reserved18) + 2, 4), std::string(4, '\0'));

  // Port status goes to the hook (slot 1): a beacon query answers 0 (off)
  // and bytes 4-7 pass through; a device without hooks: -ENOTTY, copied back.
  vortel_port_status_arg ps{VORTEL_PORT_QUERY, 0xABCD1234u};
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_PORT_STATUS, &ps), 0);
  EXPECT_EQ(ps.value, 0);
  EXPECT_EQ(ps.passthrough, 0xABCD1234u);
  // Kept aside so that the hooks can be put back below. The checks in between are EXPECT, since an
  // ASSERT that failed would return with the hooks still gone.
  const kelvane_device_hooks *hooks = dev_->hooks;
  dev_->hooks = nullptr;
  ps = {VORTEL_PORT_QUERY, 7};
  EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_PORT_STATUS, &ps), -25);
  EXPECT_EQ(ps.value, VORTEL_PORT_QUERY);
  EXPECT_EQ(ps.passthrough, 7u);
  dev_->hooks = hooks;

  // Without BAR 5 the window is BAR 0's.
  vortel_register_bar_arg bar{1, 1};
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_REGISTER_BAR, &bar), 0);
  EXPECT_EQ(bar.start, kvlx_pci_resource_start(dev_->pci, 0));
  EXPECT_EQ(bar.length, kvlx_pci_resource_len(dev_->pci, 0));
  // Keeps the comparisons above from passing on an absent window whose start is 0.
  EXPECT_NE(bar.start, 0u);
  EXPECT_EQ(kvlx_pci_resource_len(dev_->pci, 5), 0u);
}

class FrontEndBar5 : public FrontEnd {
 protected:
  void SetUp() override {
    // Chosen before the base SetUp runs, so that the setup sees 5 and not the fixture's default.
    bar_ = 5;
    FrontEnd::SetUp();
  }
};

TEST_F(FrontEndBar5, RegisterWindowInBar5) {
  vortel_register_bar_arg bar{};
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_REGISTER_BAR, &bar), 0);
  EXPECT_EQ(bar.start, kvlx_pci_resource_start(dev_->pci, 5));
  EXPECT_EQ(bar.length, kvlx_pci_resource_len(dev_->pci, 5));
  // In the plain fixture BAR 5 has length 0, so a nonzero length shows that this card really has
  // one.
  EXPECT_NE(bar.length, 0u);
}

TEST_F(FrontEnd, FirmwareRevisionAndStatusRegisters) {
  struct {
    uint32_t d0, vcs, revision;
  } const revs[] = {{105900, 5, 100005}, {0xcafecafe, 110000, 110000}, {99000, 5, 99000}};
  // 99000 in 0xd0 is reported as it stands, and 0xcafecafe gives way to the 110000 in 0x120c.
  // 105900 comes back as 100005, the value of neither register.
  for (const auto &r : revs) {
    set_reg(0xd0, r.d0);
    set_reg(0x120c, r.vcs);
    vortel_firmware_version_arg fw;
    std::memset(&fw, 0xFF, sizeof fw);
    ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_FIRMWARE_VERSION, &fw), 0);
    EXPECT_EQ(fw.current_revision, r.revision) << r.d0;
    EXPECT_EQ(fw.current_version, reg(0x1208));
    EXPECT_EQ(fw.min_version, 0x70040du);
    EXPECT_EQ(fw.max_version, 0x700800u);
    EXPECT_EQ(fw.min_revision, 109322u);
    EXPECT_EQ(fw.reserved20, 0u);
  }
  // The state is saved, posed as bad for one request and put back right after it. That request
  // must fail with -6 (ENXIO) instead of reporting a version.
  const int32_t state = dev_->channel.chan_state.state;
  KVLX_STORE_RELEASE(&dev_->channel.chan_state.state, VORTEL_CHANNEL_BAD);
  vortel_firmware_version_arg fw{};
  EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_FIRMWARE_VERSION, &fw), -6);
  KVLX_STORE_RELEASE(&dev_->channel.chan_state.state, state);

  // The card's defaults: both status words 0xCAFECAFE.
  vortel_firmware_status_arg st;
  std::memset(&st, 0xFF, sizeof st);
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_FIRMWARE_STATUS, &st), 0);
  EXPECT_EQ(st.status, 0xcafecafeu);
  EXPECT_EQ(st.detail, 0xcafecafeu);
  EXPECT_EQ(st.reserved4[0] | st.reserved4[1], 0u);
  struct {
    uint32_t status;
    bool reported;
  } const cases[] = {{0x80000001u, false}, {0xcafecafeu, true}, {5, true}, {0x7fffffffu, true}};
  // 0x80000001, with bit 31 set, is not reported, while 5 and 0x7fffffff are. 0xcafecafe also has
  // bit 31 set but is reported all the same.
  for (const auto &c : cases) {
    set_reg(0x1258, c.status);
    set_reg(0x1268, 0x1234);
    std::memset(&st, 0xFF, sizeof st);
    ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_FIRMWARE_STATUS, &st), 0);
    vortel_firmware_status_arg want{};
    // An unreported status still succeeds with an all-zero record, so the 0x1234 in the detail
    // register must not show either.
    if (c.reported) {
      want.status = c.status;
      want.detail = 0x1234;
    }
    EXPECT_EQ(std::memcmp(&st, &want, sizeof st), 0) << hex(c.status);
  }
}

TEST_F(FrontEnd, ConfigurationTable) {
  vortel_config_size_arg size{};
  ASSERT_EQ(ioctl(VORTEL_IOCTL_CONFIG_GET_SIZE, &size), 0);
  EXPECT_EQ(size.count, 56u);
  EXPECT_EQ(size.bytes, 4536u);

  // One byte short: -ENOMEM and nothing written behind the header.
  std::vector<char> buf(8 + 4536, '#');
  // The size counts the room behind the 8-byte header and not the header itself, so 4535 is one
  // short of the 4536 needed.
  vortel_config_enum_arg head{4535, 0};
  std::memcpy(buf.data(), &head, sizeof head);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_CONFIG_ENUMERATE, buf.data()), -12);
  EXPECT_EQ(std::string(buf.data() + 8, 4536), std::string(4536, '#'));

  head.size = 4536;
  std::memcpy(buf.data(), &head, sizeof head);
  // Zeros take the place of the '#' bytes, since the walk below stops at the first empty string.
  std::fill(buf.begin() + 8, buf.end(), '\0');
  ASSERT_EQ(ioctl(VORTEL_IOCTL_CONFIG_ENUMERATE, buf.data()), 0);
  std::vector<std::string> names;
  // Names lie one after another, each with its NUL, so a step is the length plus 1. The loop body
  // runs before the step, which makes names.back() the name at p.
  for (const char *p = buf.data() + 8; *p; p += names.back().size() + 1) names.emplace_back(p);
  EXPECT_EQ(names.size(), 56u);

  // Each listed name reads back; an unknown one is -ENOTTY, copied back.
  auto item = std::make_unique<vortel_config_item_arg>();
  std::memset(item.get(), 0, sizeof *item);
  std::strcpy(item->key, names.front().c_str());
  EXPECT_EQ(ioctl(VORTEL_IOCTL_CONFIG_GET, item.get()), 0);
  EXPECT_STREQ(item->key, names.front().c_str());
  std::memset(item.get(), 0, sizeof *item);
  std::strcpy(item->key, "no_such_setting");
  EXPECT_EQ(ioctl(VORTEL_IOCTL_CONFIG_GET, item.get()), -25);
  auto set = std::make_unique<vortel_config_set_arg>();
  std::memset(set.get(), 0, sizeof *set);
  std::strcpy(set->key, "no_such_setting");
  EXPECT_EQ(ioctl(VORTEL_IOCTL_CONFIG_SET, set.get()), -25);
}

TEST_F(FrontEnd, InfoProcSizeOnlyCopiesNoData) {
  std::vector<char> rec(280 + 64, '#');
  // Only the header is zeroed. The 64 '#' bytes behind it stay, to show up a data copy made
  // despite the size of 0.
  std::memset(rec.data(), 0, 280);
  std::strcpy(rec.data(), "vortel.vxc0.bus_id");
  auto *a = reinterpret_cast<vortel_info_proc_arg *>(rec.data());
  a->mode = VORTEL_INFO_READ;
  ASSERT_EQ(ioctl(VORTEL_IOCTL_INFO_PROC, rec.data()), 0);
  const std::string bus_id = std::string(kvlx_pci_name(dev_->pci)) + "\n";
  // The request turns the 0 into the length of the text, newline included, so a caller can learn
  // the size first and then ask again with enough room.
  EXPECT_EQ(a->size, bus_id.size());
  EXPECT_EQ(a->type, 6);
  // The field changes its meaning: a command on entry, the node's permissions on return. 0x124 is
  // octal 444, readable by everyone and writable by no one.
  EXPECT_EQ(a->mode, 0x124u);
  EXPECT_EQ(std::string(rec.data() + 280, 64), std::string(64, '#'));
  // An unknown path fails, logged, and the record is not copied back.
  std::strcpy(rec.data(), "vortel.vxc0.nothing");
  // The call before left the length of the bus id here.
  a->size = 0;
  vmk_sim_log_clear();
  EXPECT_LT(ioctl(VORTEL_IOCTL_INFO_PROC, rec.data()), 0);
  EXPECT_EQ(count("Error from info_ioctl_proc"), 1);
}

}  // namespace
