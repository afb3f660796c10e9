// The PCI bus check over built device tables: the tree and its bandwidth
// marks, the capability report with its error clearing and setting
// changes against a small model of the devices' registers, the walks over
// damaged capability lists, the rights, the dump and the command line.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pci_check.h"
#include "testing/stdio_capture.h"

namespace {

using vlx_pci_check::settings;
using vlx_pci_check::system_access;
using vlx_pci_check::table_entry;

constexpr uint32_t kCap = 0x40;  // the PCI Express capability of every built device
// Extended configuration space starts at 0x100, so this block is the head of the extended
// capability list.
constexpr uint32_t kAer = 0x100;

// Link fields: speed code in bits 3:0, width in bits 9:4.
constexpr uint16_t link(unsigned gen, unsigned width) { return uint16_t(gen | width << 4); }

// The defaults describe a healthy card: its link runs at its maximum and no error bit is set. A
// test changes just the fields it is about.
struct device_layout {
  uint8_t bus = 0, device = 0, function = 0;
  uint16_t vendor = 0x7E51, device_id = 0x1005;
  bool bridge = false;
  uint8_t primary = 0, secondary = 0, subordinate = 0;
  uint16_t max_link = link(2, 4), current_link = link(2, 4);
  // Bits 3:0 enable the four kinds of error report and bits 14:12 hold the read size code: 2 gives
  // 128 << 2 = 512 bytes.
  uint16_t control = 0x200f;  // reporting on, 512-byte reads
  uint16_t status = 0;
  uint16_t link_control = 0;
  uint32_t device_caps = 0;
  uint32_t aer_uncorrectable = 0, aer_correctable = 0;
};

// memcpy allows offsets of any alignment. The bytes land in host order, and the expected dump rows
// rely on that being little-endian, as configuration space is.
void put16(uint8_t *c, uint32_t off, uint16_t v) { std::memcpy(c + off, &v, 2); }
void put32(uint8_t *c, uint32_t off, uint32_t v) { std::memcpy(c + off, &v, 4); }
uint16_t get16(const uint8_t *c, uint32_t off) {
  uint16_t v;
  std::memcpy(&v, c + off, 2);
  return v;
}
uint32_t get32(const uint8_t *c, uint32_t off) {
  uint32_t v;
  std::memcpy(&v, c + off, 4);
  return v;
}

// Builds the configuration image that a scan would have read. Fields not set here stay zero, which
// also ends both capability lists after their first entry.
std::unique_ptr<pci_device_t> make(const device_layout &s) {
  auto d = std::make_unique<pci_device_t>();
  std::memset(d.get(), 0, sizeof *d);
  d->bus = s.bus;
  d->device = s.device;
  d->function = s.function;
  d->vendor_id = s.vendor;
  d->device_id = s.device_id;
  // This name is what the write log and the checker's error messages show, so expected strings
  // such as "dev-05:00.0 w16 4a=3" depend on its format.
  std::snprintf(d->name, sizeof d->name, "dev-%02x:%02x.%x", s.bus, s.device, s.function);
  uint8_t *c = d->config;
  put16(c, 0x00, s.vendor);
  put16(c, 0x02, s.device_id);
  // Bit 4 of the Status register says that the pointer at 0x34 is valid.
  put16(c, 0x06, 0x10);  // a capability list
  if (s.bridge) {
    // Class 0x0604 is a PCI-to-PCI bridge. Header type 1 goes with it, because in that layout 0x18
    // to 0x1a hold the three bus numbers.
    put16(c, 0x0a, 0x0604);
    c[0x0e] = 1;
    c[0x18] = s.primary;
    c[0x19] = s.secondary;
    c[0x1a] = s.subordinate;
  }
  c[0x34] = kCap;
  // Capability ID 0x10 is PCI Express; the next-pointer byte after it stays zero and ends the
  // list.
  c[kCap] = 0x10;
  put32(c, kCap + 4, s.device_caps);
  put16(c, kCap + 8, s.control);
  put16(c, kCap + 0x0a, s.status);
  put16(c, kCap + 0x0c, s.max_link);
  put16(c, kCap + 0x10, s.link_control);
  put16(c, kCap + 0x12, s.current_link);
  // Extended capability header: ID 1 (advanced error reporting) in bits 15:0, version 1 in bits
  // 19:16, and next offset 0 in bits 31:20, so the list ends here.
  put32(c, kAer, 1u | 1u << 16);
  put32(c, kAer + 4, s.aer_uncorrectable);
  put32(c, kAer + 0x10, s.aer_correctable);
  return d;
}

// The devices' registers behind configuration access: error status bits
// clear when ones are written to them (unless sticky), everything else
// keeps what is written. Every write is logged.
class registers {
 public:
  // Takes a copy of the image. From then on the model's registers and the device's own config
  // bytes change independently, so a test can tell a real write from a change to the copy.
  void add(pci_device_t *d) { regs_[d] = std::vector<uint8_t>(d->config, d->config + sizeof d->config); }
  uint16_t sticky = 0;       // status bits a write of ones does not clear
  int fail_writes = 0;       // the errno every write fails with
  std::vector<std::string> writes;

  uint16_t reg16(pci_device_t *d, uint32_t off) { return get16(regs_[d].data(), off); }
  uint32_t reg32(pci_device_t *d, uint32_t off) { return get32(regs_[d].data(), off); }

  // The functions hold a pointer to this object, so it must outlive the checker that uses them.
  system_access access(bool superuser = true) {
    system_access a;
    a.read16 = [this](const pci_device_t *d, uint32_t off, uint16_t *v) {
      *v = get16(regs_.at(d).data(), off);
      return 0;
    };
    a.read32 = [this](const pci_device_t *d, uint32_t off, uint32_t *v) {
      *v = get32(regs_.at(d).data(), off);
      return 0;
    };
    a.write16 = [this](const pci_device_t *d, uint32_t off, uint16_t v) {
      // Logged before the failure check, so a refused write still shows up as an attempt.
      writes.push_back(std::string(d->name) + " w16 " + hex(off) + "=" + hex(v));
      if (fail_writes) return fail_writes;
      uint8_t *r = regs_.at(d).data();
      if (off == kCap + 0x0a) {
        // Only the four error bits clear, and sticky ones stay. With status 0x9 and sticky 0x8,
        // writing 0x9 removes 0x1 and leaves 0x8.
        put16(r, off, uint16_t(get16(r, off) & ~(v & 0xf & ~sticky)));
      } else {
        put16(r, off, v);
      }
      return 0;
    };
    a.write32 = [this](const pci_device_t *d, uint32_t off, uint32_t v) {
      writes.push_back(std::string(d->name) + " w32 " + hex(off) + "=" + hex(v));
      if (fail_writes) return fail_writes;
      uint8_t *r = regs_.at(d).data();
      // Both advanced error status registers clear the bits written as one: 0x20 written over 0x20
      // leaves 0. The sticky mask plays no part here.
      put32(r, off, (off == kAer + 4 || off == kAer + 0x10) ? get32(r, off) & ~v : v);
      return 0;
    };
    // The bus number is part of the version, so a report line proves which card was asked: bus 5
    // gives 105905.
    a.firmware = [](const pci_device_t *d, uint32_t *v) {
      *v = 105900u + d->bus;
      return true;
    };
    a.superuser = [superuser] { return superuser; };
    return a;
  }

 private:
  static std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
  }
  // Keyed by address, so a device must not move after add().
  std::map<const pci_device_t *, std::vector<uint8_t>> regs_;
};

// A system: the placeholder at 0000:00:00.0 and the built devices.
struct system_under_test {
  std::vector<std::unique_ptr<pci_device_t>> devices;
  registers regs;
  // The placeholder goes in first, as the checker expects it at the head of the table. Devices are
  // held by pointer, so growing the vector leaves their addresses valid for the register map.
  explicit system_under_test(const std::vector<device_layout> &specs) {
    auto placeholder = std::make_unique<pci_device_t>();
    std::memset(placeholder.get(), 0, sizeof *placeholder);
    std::snprintf(placeholder->name, sizeof placeholder->name, "0000:00:00.0");
    devices.push_back(std::move(placeholder));
    for (const auto &s : specs) devices.push_back(make(s));
    for (auto &d : devices) regs.add(d.get());
  }
  // Each call returns fresh entries with placed at 0, so marks from one run do not reach the next;
  // the devices behind them are shared.
  std::vector<table_entry> table() {
    std::vector<table_entry> t;
    for (auto &d : devices) t.push_back(table_entry{d.get(), nullptr, 0});
    return t;
  }
  // Skips the placeholder: at(0) is the first device of the list given to the constructor.
  pci_device_t *at(size_t i) { return devices[i + 1].get(); }
};

struct run_result {
  int code;
  std::string out, err;
};

// Runs one checker and collects its two streams as text. Only the output survives; a test that
// needs the tree itself has to keep its own checker.
run_result check(system_under_test &sys, const settings &s, bool superuser = true) {
  char *out_text = nullptr, *err_text = nullptr;
  size_t out_size = 0, err_size = 0;
  FILE *out = open_memstream(&out_text, &out_size);
  FILE *err = open_memstream(&err_text, &err_size);
  run_result r;
  {
    // The inner block destroys the checker before its streams are closed.
    vlx_pci_check::checker c(sys.table(), s, sys.regs.access(superuser), out, err);
    r.code = c.run();
  }
  // Closing flushes a memory stream and settles its pointer and size, so the text is read after
  // this. The buffers come from malloc and are freed by hand below.
  std::fclose(out);
  std::fclose(err);
  r.out.assign(out_text, out_size);
  r.err.assign(err_text, err_size);
  std::free(out_text);
  std::free(err_text);
  return r;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

device_layout card(uint8_t bus, uint16_t max_link = link(2, 4)) {
  device_layout s;
  s.bus = bus;
  s.max_link = s.current_link = max_link;
  return s;
}
// The same card at device 1 of its bus.
device_layout second(device_layout s) {
  s.device = 1;
  return s;
}
// The link given serves as both the current and the maximum one. The vendor differs from the
// cards', so the report names these devices as bridges and leaves them out of the card count.
device_layout bridge(uint8_t bus, uint8_t dev, uint8_t primary, uint8_t secondary, uint8_t subordinate,
                   uint16_t current) {
  device_layout s;
  s.bus = bus;
  s.device = dev;
  s.vendor = 0x8086;
  s.device_id = 0x3c02;
  s.bridge = true;
  s.primary = primary;
  s.secondary = secondary;
  s.subordinate = subordinate;
  s.current_link = s.max_link = current;
  return s;
}

// Lanes carry 250, 500 and 1000 MB/s at generations 1, 2 and 3. A default card, link(2, 4), thus
// needs 4 * 500 = 2000, and link(3, 8) gives 8000, which makes the first case's root sum 10000.
TEST(pci_tree, bandwidth_marks_and_placing) {
  struct t_case {
    const char *what;
    std::vector<device_layout> devices;
    int code;
    std::vector<std::string> lines;  // each must appear, in this order
  };
  // The "*" mark and the warning flag are separate: 2000 needed over 250 available gives the mark
  // and code 1, while 500 over 1000 gives the mark with code 0. At 2000 over 8000 there is
  // neither.
  const std::vector<t_case> cases = {
      {"cards under no known bridge", {card(5), card(6, link(3, 8))}, 0,
       {"\nRoot Bridge PCIe 10000 MB/sec needed max\n", "\n      Kelvane 0000:05:00.0 (1005) Firmware 105905\n",
        "\n      Kelvane 0000:06:00.0 (1005) Firmware 105906\n"}},
      {"a bridge offering less than its cards need",
       {bridge(0, 1, 0, 2, 2, link(1, 1)), card(2)}, 1,
       {"\nRoot Bridge PCIe 2000 MB/sec needed max\n", "\n      Bridge 0000:00:01.00 (02-02) (8086:3c02)\n",
        "        * Needed 2000 MB/sec Avail 250 MB/sec\n", "\n            Kelvane 0000:02:00.0 (1005) Firmware 105902\n"}},
      {"two cards behind a link of 1000 MB/s", {bridge(0, 1, 0, 2, 3, link(1, 4)), card(2, link(1, 1)), second(card(2, link(1, 1)))},
       0,
       {"\n      Bridge 0000:00:01.00 (02-03) (8086:3c02)\n", "        * Needed 500 MB/sec Avail 1000 MB/sec\n"}},
      {"a bridge with room", {bridge(0, 1, 0, 2, 2, link(3, 8)), card(2)}, 0,
       {"\n      Bridge 0000:00:01.00 (02-02) (8086:3c02)\n", "          Needed 2000 MB/sec Avail 8000 MB/sec\n"}},
      {"nested bridges", {bridge(0, 1, 0, 2, 4, link(3, 8)), bridge(2, 0, 2, 3, 3, link(2, 4)), card(3)}, 0,
       {"\n      Bridge 0000:00:01.00 (02-04) (8086:3c02)\n", "          Needed 2000 MB/sec Avail 8000 MB/sec\n",
        "\n            Bridge 0000:02:00.00 (03-03) (8086:3c02)\n",
        "\n                  Kelvane 0000:03:00.0 (1005) Firmware 105903\n"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    system_under_test sys(c.devices);
    const run_result r = check(sys, settings{});
    EXPECT_EQ(r.code, c.code);
    // The search resumes after each match, which enforces the order. A missing line leaves the
    // position alone, so the later ones are still looked for.
    size_t from = 0;
    for (const auto &l : c.lines) {
      const size_t at = r.out.find(l, from);
      EXPECT_NE(at, std::string::npos) << "missing or out of order: " << l << "\n" << r.out;
      if (at != std::string::npos) from = at + l.size();
    }
    EXPECT_EQ(r.err, "");
    // Without a setting that asks for a change and without error bits, the run must be read-only.
    EXPECT_TRUE(sys.regs.writes.empty()) << "nothing to change";
  }
  // Only the bridge's secondary bus is its own: a card on bus 3, inside its
  // range but behind no bridge of the table, belongs to the root.
  system_under_test sys({bridge(0, 1, 0, 2, 3, link(1, 4)), card(2, link(1, 1)), card(3, link(1, 1))});
  // A checker of its own, because the test looks at root(), which is filled in by run().
  vlx_pci_check::checker c(sys.table(), settings{}, sys.regs.access(), std::fopen("/dev/null", "w"),
                           std::fopen("/dev/null", "w"));
  c.run();
  ASSERT_EQ(c.root().children.size(), 1u);
  // The root's figures include everything below it: one card behind the bridge and one placed
  // directly, each link(1, 1) at 250 MB/s, so 2 cards and 500 needed.
  EXPECT_EQ(c.root().card_count, 2u);
  EXPECT_EQ(c.root().children[0]->card_count, 1u);
  EXPECT_EQ(c.root().children[0]->needed, 250);
  EXPECT_EQ(c.root().needed, 500);
}

TEST(pci_report, error_status_is_reported_and_cleared) {
  device_layout s = card(5);
  s.status = 0x3;  // correctable and non-fatal
  system_under_test sys({s});
  run_result r = check(sys, settings{});
  // The correctable error sets the warning bit and the non-fatal one the error bit: 1 | 2 = 3.
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(has(r.out, "        * Correctable Error(s): Detected\n")) << r.out;
  EXPECT_TRUE(has(r.out, "        * Non-Fatal Error(s): Detected\n"));
  EXPECT_FALSE(has(r.out, "Fatal Error(s): None")) << "level-1 lines need -v";
  EXPECT_TRUE(has(r.out, "          Clearing Errors\n"));
  EXPECT_FALSE(has(r.out, "not cleared"));
  // One write, to the status register at 0x40 + 0x0a = 0x4a, carrying just the bits that were set.
  EXPECT_EQ(sys.regs.writes, std::vector<std::string>{"dev-05:00.0 w16 4a=3"});
  // The next run finds them cleared.
  sys.regs.writes.clear();
  // Brings the device's copy in line with the cleared register, as a new scan would.
  std::memcpy(sys.at(0)->config + kCap + 0x0a, "\0\0", 2);
  r = check(sys, settings{});
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(has(r.out, "Detected"));

  // A bit the device keeps, and a verbose run's level-1 lines.
  device_layout f = card(5);
  // Bit 0 is a correctable error and bit 3 an unsupported request. Both count as warnings, hence
  // code 1 below.
  f.status = 0x9;
  system_under_test sticky({f});
  sticky.regs.sticky = 0x8;
  settings v;
  v.verbosity = 1;
  r = check(sticky, v);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r.out, "        * Unsupported Request(s): Detected\n"));
  EXPECT_TRUE(has(r.out, "          Fatal Error(s): None\n"));
  // Of the 0x9 written back, the model keeps 0x8, and the message names just that remainder.
  EXPECT_TRUE(has(r.out, "          Errors 0x8 not cleared\n")) << r.out;

  // Advanced error reporting status: cleared by writing it back.
  device_layout a = card(5);
  a.aer_uncorrectable = 0x20;
  a.aer_correctable = 0x1;
  system_under_test aer({a});
  r = check(aer, settings{});
  EXPECT_TRUE(has(r.out, "          clearing uncorr_err_status_reg (0x20)\n")) << r.out;
  EXPECT_TRUE(has(r.out, "          clearing corr_err_status_reg (0x1)\n"));
  // Read from the model and not from the device's copy, so this shows that the writes reached
  // offsets 0x104 and 0x110.
  EXPECT_EQ(aer.regs.reg32(aer.at(0), kAer + 4), 0u);
  EXPECT_EQ(aer.regs.reg32(aer.at(0), kAer + 0x10), 0u);
}

// Each case starts from a Device Control value, applies one set of options and compares the
// registers afterwards. Control values read as size code and enable bits: 0x2000 with reporting
// enabled becomes 0x200f, and 0x300f with size code 5 becomes 0x500f. In Link Control, bit 4
// disables the link (0x10) and bit 5 retrains it (0x20).
TEST(pci_report, settings_changes) {
  struct s_case {
    const char *what;
    uint16_t control;
    std::function<void(settings &)> set;
    std::vector<std::string> lines;
    uint16_t control_after;  // the register afterwards
    uint16_t link_control_after;
  };
  const std::vector<s_case> cases = {
      {"-e enables reporting", 0x2000, [](settings &s) { s.enable_reporting = true; s.verbosity = 1; },
       {"    Correctable Error Reporting: disabled, enabling now\n"}, 0x200f, 0},
      {"-e -n changes nothing", 0x2000,
       [](settings &s) {
         // The message is still printed under -n, so the unchanged register is the proof that
         // nothing was written.
         s.enable_reporting = true;
         s.no_write = true;
         s.verbosity = 1;
       },
       {"    Fatal Error Reporting: disabled, enabling now\n"}, 0x2000, 0},
      {"-o raises a small read request to 512", 0x000f, [](settings &s) { s.optimize = true; },
       {"    WARNING: Performance reduced with max read request size 128\n",
        "    Changing max read request size from 128 to 512\n"},
       0x200f, 0},
      {"-o leaves 1024", 0x300f, [](settings &s) { s.optimize = true; }, {}, 0x300f, 0},
      {"-O 9 is -O 5", 0x300f,
       [](settings &s) {
         s.optimize = true;
         // Code 5, 4096 bytes, is the largest size defined for this three-bit field, so 9 is cut
         // down to it.
         s.optimize_target = 9;
       },
       {"    Changing max read request size from 1024 to 4096\n"}, 0x500f, 0},
      {"-O 0 lowers to 128", 0x300f,
       [](settings &s) {
         s.optimize = true;
         // An explicit target may lower the size, while plain -o leaves a larger one alone, as the
         // 1024 case shows.
         s.optimize_target = 0;
       },
       {"    Changing max read request size from 1024 to 128\n"}, 0x000f, 0},
      {"-d 1 disables the link", 0x200f, [](settings &s) { s.link_disable = 1; }, {"    Disabling link\n"}, 0x200f,
       0x10},
      {"-d 7 leaves it", 0x200f, [](settings &s) { s.link_disable = 7; }, {}, 0x200f, 0},
      {"-r retrains", 0x200f, [](settings &s) { s.retrain = true; }, {"    Forcing retrain of link\n"}, 0x200f, 0x20},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    device_layout d = card(5);
    d.control = c.control;
    system_under_test sys({d});
    settings s;
    c.set(s);
    const run_result r = check(sys, s);
    for (const auto &l : c.lines) EXPECT_TRUE(has(r.out, "      " + l)) << l << "\n" << r.out;
    EXPECT_EQ(sys.regs.reg16(sys.at(0), kCap + 8), c.control_after);
    EXPECT_EQ(sys.regs.reg16(sys.at(0), kCap + 0x10), c.link_control_after);
    // An empty list means that the run must be silent about changes, which the loop above cannot
    // check.
    if (c.lines.empty()) {
      EXPECT_FALSE(has(r.out, "Changing")) << r.out;
    }
  }
}

// The same card is run twice, first with writes that fail and then without the user's rights. It
// has one error in each status area, so both a 16-bit and a 32-bit write are due.
TEST(pci_report, failed_writes_rights_and_levels) {
  device_layout d = card(5);
  d.status = 0x1;
  d.aer_uncorrectable = 0x4;
  // Bits 25:18 of Device Capabilities hold the slot power value and bits 27:26 its scale; scale 0
  // means whole watts, so this is 25.0 W or 25000 mW.
  d.device_caps = 25u << 18;  // 25 W
  // Two lanes in use out of a maximum of four brings the lane warning.
  d.current_link = link(2, 2);
  {
    system_under_test sys({d});
    // EIO is 5 on Linux, the number expected in the messages.
    sys.regs.fail_writes = EIO;
    const run_result r = check(sys, settings{});
    EXPECT_EQ(r.code, 3) << "a correctable error and a failed write";
    EXPECT_TRUE(has(r.err, "Error: failed to write 16 bits to pci device dev-05:00.0. (err: 5)\n")) << r.err;
    EXPECT_TRUE(has(r.err, "Error: failed to write 32 bits to pci device dev-05:00.0. (err: 5)\n"));
    // Level 0 only: no "Current" lines, but the slot power and lanes.
    EXPECT_FALSE(has(r.out, "Current"));
    EXPECT_TRUE(has(r.out, "          Slot Power limit: 25.0W (25000mw)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "          WARNING: All PCIe lanes are not in service.\n"));
  }
  {
    // Without the rights: the warning line is the caller's; the card gets
    // its address line only and nothing is cleared.
    system_under_test sys({d});
    const run_result r = check(sys, settings{}, false);
    // The tree is summed even without rights, and from the maximum link: 4 lanes at 500 make 2000,
    // where the current two would make 1000.
    EXPECT_TRUE(has(r.out, "Root Bridge PCIe 2000 MB/sec needed max\n"));
    // The line ends in a space because the firmware text that would follow is left out.
    EXPECT_TRUE(has(r.out, "      Kelvane 0000:05:00.0 (1005) \n")) << r.out;
    EXPECT_FALSE(has(r.out, "Firmware"));
    EXPECT_FALSE(has(r.out, "clearing"));
    EXPECT_TRUE(sys.regs.writes.empty());
  }
}

// Covers what -f adds for devices that are not cards, then checks that broken capability lists
// neither hang the walk nor repeat the card.
TEST(pci_report, find_all_damaged_lists_and_the_dump) {
  device_layout other;
  other.bus = 7;
  other.vendor = 0x10de;
  other.device_id = 0x2204;
  device_layout looping = card(5);
  system_under_test sys({bridge(0, 2, 0, 9, 9, link(1, 1)), other, looping});
  // The card's capability list points back at itself; its extended list
  // runs off the end of configuration space.
  pci_device_t *c = sys.at(2);
  // The next pointer names its own capability, so a walk without a guard would not end. The damage
  // goes into the device's copy after the model took its own.
  c->config[kCap + 1] = kCap;
  // ID 2 with the next offset 0xffc in bits 31:20. This replaces the advanced error header, so no
  // such capability is found on this card.
  put32(c->config, kAer, 2u | 1u << 16 | 0xffcu << 20);
  // 0xffc is the last 32-bit word of the 4096 bytes: a header fits, but nothing after it. Its next
  // offset 0x100 closes a second loop.
  put32(c->config, 0xffc, 2u | 1u << 16 | 0x100u << 20);
  settings s;
  s.find_all = true;
  // Level 2 brings the configuration dump.
  s.verbosity = 2;
  const run_result r = check(sys, s);
  EXPECT_TRUE(has(r.out, "\n      Bridge 0000:00:02.00 (09-09) (8086:3c02)\n")) << "-f shows a bridge without cards";
  EXPECT_TRUE(has(r.out, "\n      Device 0000:07:00.0 (10de:2204)\n"));
  // The placeholder's empty space and the card's dump of 4096 bytes: a run
  // of zero rows is one "*".
  EXPECT_TRUE(has(r.out, "000: 51 7e 05 10 00 00 10 00"));
  EXPECT_TRUE(has(r.out, "\n*\n"));
  // The last four bytes are the header placed at 0xffc, 0x10010002, low byte first.
  EXPECT_TRUE(has(r.out, "\nff0: 00 00 00 00 00 00 00 00 00 00 00 00 02 00 01 10\n")) << "the dump reaches the end of the space";
  size_t card_lines = 0;
  for (size_t at = r.out.find("Kelvane"); at != std::string::npos; at = r.out.find("Kelvane", at + 1)) ++card_lines;
  EXPECT_EQ(card_lines, 1u) << "the looping list is walked once";
}

TEST(pci_command_line, usage) {
  // The access record has just the superuser function. That is enough, because these runs end
  // before a checker is made and nothing calls the empty ones.
  auto run = [](std::vector<std::string> args) {
    system_access a;
    a.superuser = [] { return true; };
    // A table holding the placeholder alone, as a system without cards has.
    pci_device_t placeholder{};
    const auto c = vlx_util_test::run_captured("vlx-pci-check", std::move(args), [&](int argc, char **argv) {
      return vlx_pci_check::pci_check_run_with(
          argc, argv, [&] { return std::vector<table_entry>{table_entry{&placeholder, nullptr, 0}}; }, a);
    });
    return run_result{c.code, c.out, c.err};
  };
  const std::string usage_line = "usage: vlx-pci-check -[hvfrnyod]\n        -h  Usage\n";
  run_result r = run({"-h"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(has(r.out, "Summary: vlx-pci-check checks for errors on the PCI bus tree, specifically for Kelvanes.\n"));
  EXPECT_TRUE(has(r.out, usage_line));
  // A stray word is caught after parsing; an unknown option and a missing argument both reach the
  // switch's default case. All three put the usage on the error stream.
  for (const std::vector<std::string> &bad : {std::vector<std::string>{"word"}, {"-Z"}, {"-d"}}) {
    SCOPED_TRACE(bad[0]);
    r = run(bad);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, usage_line)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The placeholder alone: no control device answered. One line says so,
  // with the error flag as the exit code; no tree is reported.
  r = run({"-v", "-y"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  // rfind from position 0 compares just the start of the text, which leaves room for the node
  // directory hint after the message.
  EXPECT_EQ(r.err.rfind("Error: no Kelvane control device was found; is the driver loaded?\n", 0), 0u) << r.err;
}

}  // namespace
