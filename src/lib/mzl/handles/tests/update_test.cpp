// The firmware update over archives built here and a card model in this
// process (reached through the fake driver's register requests, as a served
// card is): the plan with its checks and refusals, the settings that replan,
// and the run with its steps, results, progress, pretend mode and the
// driver's device lock. The module's attribute groups that come from driver
// requests (state, versions, identity, usage) are given to the update's
// module handles by the update's module hook; everything the update reads
// or writes on the card goes to the card model.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "card/board.h"
#include "card/mgmt_proc.h"
#include "card/smp_device.h"
#include "mzl/handles/mzl_update.h"
#include "mzl/handles/testing/fake_handles.h"
#include "mzl/handles/update_operation.h"
#include "vlx/nor.h"
#include "vlx/tests/card_in_process.h"
#include "vlx/tests/zip_builder.h"

namespace mzl_test {
namespace {

using namespace mzl::update_ids;
constexpr uintptr_t kUnlock = 0x3b51a8d6;

uint32_t code(vlx_error_code_t r) { return uint32_t(r); }

// What a module reports through the driver.
struct module_values {
  uint64_t state = 5;
  uint64_t caps = 1;
  std::string pn = "PN-1";
  std::array<uint32_t, 4> fw{7, 1, 0, 100};
  std::optional<uint32_t> ecc;
  std::optional<std::array<uint32_t, 3>> barrier;
  std::optional<uint32_t> barrier_rev;
  uint8_t configured = 1, active = 1;
  uint16_t vc_number = 0;
  uint8_t pci_bus = 3;
  std::optional<uint64_t> written;
  std::optional<uint32_t> rated;
  // The option-ROM group from these values instead of the card.
  std::optional<uint32_t> optrom_base;
  uint8_t optrom_enabled = 0;
};

std::map<std::string, module_values> g_modules;

void mark(mzl::nbm_handle *m, uint32_t id) {
  uint16_t group = 0;
  ASSERT_EQ(mzl_nbm_convert_id_to_group(id, &group, nullptr), 0u);
  m->mark_group_loaded(group, true);
}

void prime(mzl::nbm_handle *m) {
  auto it = g_modules.find(m->get_device_address());
  if (it == g_modules.end()) return;
  const module_values &v = it->second;
  m->store_uint64_value(NBM_STATE, v.state);
  m->store_uint64_value(NBM_CAPABILITIES, v.caps);
  m->store_string_value(NBM_PART_NUMBER_LEGACY, v.pn.c_str(), 64);
  m->store_uint32_value(NBM_FW_CURRENT_MAJOR, v.fw[0]);
  m->store_uint32_value(NBM_FW_CURRENT_MINOR, v.fw[1]);
  m->store_uint32_value(NBM_FW_CURRENT_MICRO, v.fw[2]);
  m->store_uint32_value(NBM_FW_CURRENT_REVISION, v.fw[3]);
  if (v.ecc) m->store_uint32_value(NBM_ECC_CORRECTABLE_BITS, *v.ecc);
  if (v.barrier) {
    m->store_uint32_value(NBM_FW_BARRIER_MAJOR, (*v.barrier)[0]);
    m->store_uint32_value(NBM_FW_BARRIER_MINOR, (*v.barrier)[1]);
    m->store_uint32_value(NBM_FW_BARRIER_MICRO, (*v.barrier)[2]);
  }
  if (v.barrier_rev) m->store_uint32_value(NBM_FW_BARRIER_REVISION, *v.barrier_rev);
  m->store_uint8_value(NBM_VC_CONFIGURED_COUNT, v.configured);
  m->store_uint8_value(NBM_VC_ACTIVE_COUNT, v.active);
  m->store_uint16_value(NBM_VC_NUMBER, v.vc_number);
  m->store_uint8_value(NBM_PCI_BUS, v.pci_bus);
  if (v.written) m->store_uint64_value(NBM_TOTAL_PHYSICAL_BYTES_WRITTEN, *v.written);
  if (v.rated) m->store_uint32_value(NBM_RATED_ENDURANCE_TBYTES, *v.rated);
  for (uint32_t id : {NBM_STATE, NBM_CAPABILITIES, NBM_PART_NUMBER_LEGACY, NBM_FW_CURRENT_MAJOR, NBM_ECC_CORRECTABLE_BITS,
                      NBM_PCI_BUS, NBM_TOTAL_PHYSICAL_BYTES_WRITTEN})
    mark(m, id);
  if (v.optrom_base) {
    m->store_uint32_value(NBM_OPTROM_BASE_ADDR, *v.optrom_base);
    m->store_uint8_value(NBM_OPTROM_BASE_SUPPORTED, 1);
    m->store_uint8_value(NBM_OPTROM_ENABLED, v.optrom_enabled);
    mark(m, NBM_OPTROM_BASE_ADDR);
  }
}

// A UEFI option ROM of `blocks` 512-byte units as its header says, holding
// `size` bytes.
std::string uefi_image(uint16_t blocks, size_t size) {
  std::string s(size, '\x5A');
  const uint8_t h[8] = {0x55, 0xAA, uint8_t(blocks), uint8_t(blocks >> 8), 0xF1, 0x0E, 0, 0};
  for (size_t i = 0; i < sizeof h && i < size; ++i) s[i] = char(h[i]);
  return s;
}

std::string bytes(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(uint8_t(seed + i * 7));
  return s;
}

// An archive for part number PN-1: the section's keys and the images they name.
struct archive_contents {
  std::vector<std::pair<std::string, std::string>> keys;
  std::vector<std::pair<std::string, std::string>> images;
};

archive_contents controller_archive(const std::string &version, const std::string &extra = "") {
  archive_contents a;
  a.keys = {{"file", "ctl.bin"}, {"format", "bin"}, {"version", version}};
  a.images = {{"ctl.bin", bytes(64, 1)}};
  if (!extra.empty()) a.keys.push_back({"ecc", extra});
  return a;
}

class Update : public vlx::testing::CardInProcess {
 protected:
  void SetUp() override {
    CardInProcess::SetUp();
    mp = &card.board().enable_mgmt();
    mp->use_default_topology();
    mzl::set_access_value(kUnlock);
    for (size_t k = 0; k < mzl::kind_count; ++k) ASSERT_EQ(mzl::kind_funcs[k].init(), 0u);
    fk.on(VORTEL_IOCTL_CSR_WRITE, [this](vlx::testing::fake_call &c) -> long {
      auto *rec = static_cast<vortel_reg_access_arg *>(c.arg);
      if (rec->width != 2) return -EINVAL;
      written.push_back(uint32_t(rec->offset));
      card.mmio_write32(rec->offset, uint32_t(rec->value));
      return 0;
    });
    fk.on(VORTEL_IOCTL_LOCK, [this](vlx::testing::fake_call &c) -> long {
      auto *rec = static_cast<vortel_lock_arg *>(c.arg);
      lock_requests.push_back(rec->command);
      switch (rec->command) {
        case VORTEL_LOCK_ACQUIRE:
          if (lock_owner != -1) return -EBUSY;
          lock_owner = rec->owner;
          return 0;
        case VORTEL_LOCK_RELEASE:
          if (lock_owner == -1) return -EINVAL;
          if (lock_owner != getpid()) return -EPERM;
          lock_owner = -1;
          return 0;
        case VORTEL_LOCK_QUERY:
          rec->owner = lock_owner;
          return lock_owner == -1 ? 0 : -EBUSY;
        default:
          return -EINVAL;
      }
    });
    // A channel to hold when the module is detached.
    fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, vortel_channel_info_arg{});
    fk.on(VORTEL_IOCTL_CHANNEL_HOLD, [this](vlx::testing::fake_call &) -> long {
      ++holds;
      return refuse_hold ? -EBUSY : 0;
    });
    fk.on(VORTEL_IOCTL_CHANNEL_UNHOLD, [this](vlx::testing::fake_call &) -> long { return ++unholds, 0; });
    char dir[] = "/tmp/mzl-update-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/fw.nzr";
    g_modules.clear();
    g_modules["/dev/vxc0"] = module_values{};
    mzl::nbm_update_handle::set_module_hook(prime);
  }
  void TearDown() override {
    if (update) mzl_destroy(&update, nullptr);
    if (nbm) delete nbm;
    mzl::nbm_update_handle::set_module_hook(nullptr);
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
    mzl_fini();
    mzl::set_access_value(0);
    CardInProcess::TearDown();
  }

  module_values &module() { return g_modules["/dev/vxc0"]; }

  void write_archive(const archive_contents &a) {
    std::string info = "[general]\nversion = 1\n[PN-1]\n";
    for (const auto &[k, v] : a.keys) info += k + " = " + v + "\n";
    std::vector<zip_builder::entry> entries{{"INFO", info}};
    for (const auto &[name, data] : a.images) entries.push_back({name, data});
    std::remove(path_.c_str());
    zip_builder::write(path_, entries);
  }

  // Creates the update; the result of the creation.
  uint32_t create(const archive_contents *a) {
    if (a) write_archive(*a);
    if (!nbm) {
      mzl::nbm_handle *raw = nullptr;
      EXPECT_EQ(mzl::nbm_handle::create_by_index(0, &raw, &err), 0u) << err.message;
      nbm = raw;
    }
    prime(nbm);
    if (update) mzl_destroy(&update, nullptr);
    return code(mzl_nbm_update_create_from_nzr(static_cast<mzl::handle_base *>(nbm), a ? path_.c_str() : nullptr,
                                               &update, &err));
  }
  mzl::nbm_update_handle *u() { return mzl::nbm_update_handle::from_handle_base(static_cast<mzl::handle_base *>(update)); }
  uint32_t validation() {
    vlx_error_t e{};
    return code(mzl_nbm_update_validate(update, &e));
  }
  // Starts and collects the result.
  uint32_t run() {
    vlx_error_t e{};
    const uint32_t started = code(mzl_op_start(update, &e));
    if (started) return started;
    const uint32_t r = code(mzl_op_wait_for_result(update, &e));
    last_message = e.message;
    return r;
  }
  uint64_t result(uint32_t id) {
    uint64_t v = 0;
    EXPECT_TRUE(u()->get_uint64_value(id, &v)) << id;
    return v;
  }
  std::shared_ptr<card::SmpDevice> attach_smp() {
    auto smp = std::make_shared<card::SmpDevice>(0x88, 0x8A);
    card.board().bus().attach(smp);
    return smp;
  }
  card::NorFlash &chip() { return card.board().nor().chip(); }
  // An update made of the controller and an option ROM image, created on a
  // module whose option ROM is enabled at 0x1E00000.
  void create_with_optrom() {
    module().optrom_base = 0x1E00000u;
    module().optrom_enabled = 1;
    archive_contents a = controller_archive("8.0.0.1");
    a.keys.push_back({"optromfile", "rom.bin"});
    a.images.push_back({"rom.bin", uefi_image(2, 1024)});
    ASSERT_EQ(create(&a), 0u) << err.message;
  }
  void put_nor(uint32_t address, const std::vector<uint8_t> &b) {
    for (size_t i = 0; i + 1 < b.size(); i += 2) chip().set_word((address + uint32_t(i)) / 2, uint16_t(b[i] | b[i + 1] << 8));
  }

  card::MgmtProcessor *mp = nullptr;
  mzl::nbm_handle *nbm = nullptr;
  mzl_handle_t update = nullptr;
  vlx_error_t err{};
  std::vector<uint32_t> written;
  std::vector<int32_t> lock_requests;
  int32_t lock_owner = -1;
  size_t holds = 0, unholds = 0;
  bool refuse_hold = false;
  std::string dir_, path_, last_message;
};

// The plan's outcome from what the module reports and what the archive
// carries: versions, compatibility rules and bypass bits.
TEST_F(Update, ControllerChecksDecideThePlan) {
  const struct {
    const char *what;
    std::array<uint32_t, 4> installed;
    std::optional<uint32_t> ecc;
    std::optional<std::array<uint32_t, 3>> barrier;
    std::string archive_version, archive_ecc;
    uint64_t bypass;
    uint32_t validation;
    bool planned;
    uint8_t forcing;
  } cases[] = {
      {"equal versions", {7, 1, 0, 100}, {}, {}, "7.1.0.100", "", 0, 53, false, 0},
      {"equal, bit 0 forces", {7, 1, 0, 100}, {}, {}, "7.1.0.100", "", 1, 0, true, 1},
      {"older archive", {7, 1, 0, 100}, {}, {}, "7.0.9.100", "", 0, 53, false, 0},
      {"5.x ecc 11 to 6.x ecc 39", {5, 2, 0, 10}, 11, {}, "6.0.0.1", "39", 0, 0, true, 0},
      {"5.x ecc 11 to 8.x ecc 39", {5, 2, 0, 10}, 11, {}, "8.0.0.1", "39", 0, 55, false, 0},
      {"8.x with bit 1", {5, 2, 0, 10}, 11, {}, "8.0.0.1", "39", 2, 0, true, 0},
      {"6.x with bit 1", {5, 2, 0, 10}, 11, {}, "6.0.0.1", "39", 2, 0, true, 0},
      {"no ecc reported is mode 11", {5, 2, 0, 10}, {}, {}, "6.0.0.1", "39", 0, 0, true, 0},
      {"across the barrier", {3, 0, 0, 1}, {}, std::array<uint32_t, 3>{3, 5, 0}, "4.0.0.1", "", 0, 54, false, 0},
      {"from the barrier", {3, 5, 0, 0}, {}, std::array<uint32_t, 3>{3, 5, 0}, "4.0.0.1", "", 0, 0, true, 0},
      {"across with bit 2", {3, 0, 0, 1}, {}, std::array<uint32_t, 3>{3, 5, 0}, "4.0.0.1", "", 4, 0, true, 0},
      {"up to the barrier", {3, 0, 0, 1}, {}, std::array<uint32_t, 3>{3, 5, 0}, "3.5.0.0", "", 0, 0, true, 0},
  };
  for (const auto &c : cases) {
    module() = module_values{};
    module().fw = c.installed;
    module().ecc = c.ecc;
    module().barrier = c.barrier;
    const archive_contents a = controller_archive(c.archive_version, c.archive_ecc);
    ASSERT_EQ(create(&a), 0u) << c.what << ": " << err.message;
    if (c.bypass) {
      ASSERT_EQ(code(mzl_nbm_update_set_bypass_check(update, c.bypass, &err)), 0u) << c.what;
    }
    EXPECT_EQ(validation(), c.validation) << c.what;
    EXPECT_EQ(u()->planned_controller(), c.planned) << c.what;
    EXPECT_EQ(mzl_nbm_update_forcing_downgrade(update, &err), c.forcing) << c.what;
    if (c.validation == 53) {
      EXPECT_EQ(run(), 53u) << c.what;
    }
  }
}

// The board processor, AVR and option-ROM checks, each with the controller
// current so that only the part under test can be planned.
TEST_F(Update, OtherPartsChecks) {
  const std::string smp = bytes(20, 9);
  const struct {
    const char *what;
    int smp_mode;  // -1 none, 0 application at version, 1 in its bootloader
    uint32_t smp_version;
    bool controller_avr_on_link;
    archive_contents extra;
    std::optional<uint32_t> optrom_base;
    uint32_t validation;
    bool planned_smp, planned_ctrlpdi, planned_uefi;
  } cases[] = {
      {"bootloader", 1, 0, true, {{{"avrfile", "smp.bin"}, {"avrversion", "66051"}}, {{"smp.bin", smp}}}, {}, 0, true,
       false, false},
      {"neither address", -1, 0, true, {{{"avrfile", "smp.bin"}, {"avrversion", "66051"}}, {{"smp.bin", smp}}}, {}, 53,
       false, false, false},
      {"older installed", 0, 0x010202, true, {{{"avrfile", "smp.bin"}, {"avrversion", "66051"}}, {{"smp.bin", smp}}}, {}, 0,
       true, false, false},
      {"same installed", 0, 0x010203, true, {{{"avrfile", "smp.bin"}, {"avrversion", "66051"}}, {{"smp.bin", smp}}}, {}, 53,
       false, false, false},
      {"controller AVR not on the link", -1, 0, false,
       {{{"cntrpdifile", "c.avr"}, {"cntrpdiversion", "1.0.0"}}, {{"c.avr", bytes(40, 3)}}}, {}, 0, false, true,
       false},
      {"controller AVR older", -1, 0, true,
       {{{"cntrpdifile", "c.avr"}, {"cntrpdiversion", "0.4.6"}}, {{"c.avr", bytes(40, 3)}}}, {}, 0, false, true,
       false},
      {"controller AVR current", -1, 0, true,
       {{{"cntrpdifile", "c.avr"}, {"cntrpdiversion", "0.4.5"}}, {{"c.avr", bytes(40, 3)}}}, {}, 53, false, false,
       false},
      {"UEFI header size not the image's", -1, 0, true,
       {{{"optromfile", "rom.bin"}, {"optromversion", "1.2.3.4"}}, {{"rom.bin", uefi_image(0x40, 30000)}}},
       0x1E00000u, 51, false, false, false},
  };
  for (const auto &c : cases) {
    module() = module_values{};
    module().optrom_base = c.optrom_base;
    module().optrom_enabled = 1;
    mp->use_default_topology();
    // The controller AVR is the node of role 0.
    if (!c.controller_avr_on_link) mp->nodes.pop_back();
    card.board().remove_device(0x88);
    card.board().remove_device(0x8A);
    if (c.smp_mode >= 0) {
      auto d = attach_smp();
      d->set_app_version(c.smp_version);
      d->set_in_bootloader(c.smp_mode == 1);
    }
    archive_contents a = controller_archive("7.1.0.100");
    for (const auto &k : c.extra.keys) a.keys.push_back(k);
    for (const auto &i : c.extra.images) a.images.push_back(i);
    ASSERT_EQ(create(&a), 0u) << c.what << ": " << err.message;
    EXPECT_EQ(validation(), c.validation) << c.what;
    EXPECT_EQ(u()->planned_smp(), c.planned_smp) << c.what;
    EXPECT_EQ(u()->planned_ctrlpdi(), c.planned_ctrlpdi) << c.what;
    EXPECT_EQ(u()->planned_uefi(), c.planned_uefi) << c.what;
  }
}

// Which option ROM is installed decides the plan: the address comes from
// the module (or the archive when the module reports 0xCAFECAFE), and only
// a valid header with the trailer counts as installed.
TEST_F(Update, OptionRomInstalledVersion) {
  const std::string rom = uefi_image(2, 1024);
  auto with_trailer = [&](uint32_t magic, uint32_t major) {
    std::vector<uint8_t> b(rom.begin(), rom.end());
    const uint32_t t[6] = {magic, major, 2, 3, 4, 1};
    const uint8_t *p = reinterpret_cast<const uint8_t *>(t);
    b.insert(b.end(), p, p + sizeof t);
    return b;
  };
  const struct {
    const char *what;
    uint32_t base;
    uint32_t at;
    std::vector<uint8_t> installed;
    bool planned;
  } cases[] = {
      {"same version installed", 0x1E00000u, 0x1E00000u, with_trailer(0xEF10B001u, 1), false},
      {"older version installed", 0x1E00000u, 0x1E00000u, with_trailer(0xEF10B001u, 0), true},
      {"no trailer magic", 0x1E00000u, 0x1E00000u, with_trailer(0x12345678u, 1), true},
      {"no header", 0x1E00000u, 0x1E00000u, std::vector<uint8_t>(1048, 0x11), true},
      {"0xCAFECAFE: the archive's address", 0xCAFECAFEu, 0x1F00000u, with_trailer(0xEF10B001u, 1), false},
      {"0xCAFECAFE: not the module's", 0xCAFECAFEu, 0x1E00000u, with_trailer(0xEF10B001u, 1), true},
  };
  for (const auto &c : cases) {
    card.board().nor().chip() = card::NorFlash{};
    put_nor(c.at, c.installed);
    module() = module_values{};
    module().optrom_base = c.base;
    module().optrom_enabled = 1;
    archive_contents a = controller_archive("7.1.0.100");
    a.keys.push_back({"optromfile", "rom.bin"});
    a.keys.push_back({"optromversion", "1.2.3.4"});
    a.keys.push_back({"optrom", "1F00000"});
    a.images.push_back({"rom.bin", rom});
    ASSERT_EQ(create(&a), 0u) << c.what << ": " << err.message;
    EXPECT_EQ(u()->planned_uefi(), c.planned) << c.what;
    EXPECT_EQ(validation(), c.planned ? 0u : 53u) << c.what;
  }
}

TEST_F(Update, CreationRefusals) {
  const archive_contents good = controller_archive("8.0.0.1");
  // No archive: nothing planned.
  ASSERT_EQ(create(nullptr), 0u) << err.message;
  EXPECT_EQ(validation(), 53u);
  EXPECT_FALSE(u()->planned_controller());

  // A missing file and a damaged archive fail the creation, before the
  // card is touched.
  write_archive(good);
  mzl_destroy(&update, nullptr);
  written.clear();
  const std::string missing = dir_ + "/none.nzr";
  EXPECT_EQ(code(mzl_nbm_update_create_from_nzr(nbm, missing.c_str(), &update, &err)), 50u);
  EXPECT_EQ(update, nullptr);
  zip_builder::write(path_, {{"INFO", "[PN-1]\nfile = ctl.bin\nversion = 8.0.0.1\n"},
                             {"ctl.bin", "abc", true, zip_builder::crc_of("abc") ^ 1u, 3}});
  EXPECT_EQ(code(mzl_nbm_update_create_from_nzr(nbm, path_.c_str(), &update, &err)), 51u);
  EXPECT_STREQ(err.message, "Invalid nzr file.");
  EXPECT_EQ(update, nullptr);
  EXPECT_TRUE(written.empty());

  // A null module leaves the out-pointer alone.
  void *left = reinterpret_cast<void *>(0x1);
  EXPECT_EQ(code(mzl_nbm_update_create_from_nzr(nullptr, path_.c_str(), &left, &err)), 1u);
  EXPECT_EQ(left, reinterpret_cast<void *>(0x1));

  // A module without the capability.
  module().caps = 0;
  EXPECT_EQ(create(&good), 88u);
  EXPECT_EQ(update, nullptr);
  module().caps = 1;

  // A dual card whose archive has no image for two controllers.
  module().configured = 2;
  ASSERT_EQ(create(&good), 0u);
  EXPECT_EQ(validation(), 92u);
}

TEST_F(Update, SettingsThatReplan) {
  const archive_contents a = controller_archive("8.0.0.1");
  ASSERT_EQ(create(&a), 0u) << err.message;
  ASSERT_TRUE(u()->planned_controller());
  EXPECT_EQ(code(mzl_nbm_update_set_virtual_controller_convert(update, 2, &err)), 15u);
  EXPECT_EQ(code(mzl_nbm_update_set_program_version(update, 1, &err)), 5u);
  // No option ROM in the archive: no attached update.
  EXPECT_EQ(code(mzl_nbm_update_set_attached_update_enabled(update, 1, &err)), 19u);
  EXPECT_STREQ(err.message,
               "The attached update feature is not supported by the hardware, no changes were made to the hardware.");

  // Dropped at once, planned again only by a replanning setting.
  ASSERT_EQ(code(mzl_nbm_update_set_program_fpga(update, 0, &err)), 0u);
  EXPECT_FALSE(u()->planned_controller());
  ASSERT_EQ(code(mzl_nbm_update_set_program_fpga(update, 1, &err)), 0u);
  EXPECT_FALSE(u()->planned_controller());
  ASSERT_EQ(code(mzl_nbm_update_set_bypass_check(update, 0, &err)), 0u);
  EXPECT_TRUE(u()->planned_controller());
  EXPECT_EQ(validation(), 0u);

  // The private settings need the unlock code.
  mzl::set_access_value(0);
  EXPECT_EQ(code(mzl_nbm_update_set_nor_address(update, 0x800000, &err)), 17u);
  EXPECT_EQ(code(mzl_nbm_update_set_program_fpga(update, 0, &err)), 17u);
  EXPECT_TRUE(u()->planned_controller());
  EXPECT_EQ(code(mzl_nbm_update_set_pretend(update, 1, &err)), 0u) << "pretend is public";
}

TEST_F(Update, OptionRomAddressBelowTheRange) {
  ASSERT_NO_FATAL_FAILURE(create_with_optrom());
  ASSERT_TRUE(u()->planned_uefi());
  ASSERT_EQ(code(mzl_nbm_update_set_optrom_nor_address(update, 0x9FFFFF, &err)), 0u);
  ASSERT_EQ(code(mzl_nbm_update_set_bypass_check(update, 0, &err)), 0u);
  EXPECT_EQ(validation(), 89u);
  EXPECT_FALSE(u()->planned_uefi());
}

// NOR addresses that would overwrite what the card keeps for itself, or
// run past the flash, are refused when set.
TEST_F(Update, NorAddressRanges) {
  const archive_contents a = controller_archive("8.0.0.1");
  ASSERT_EQ(create(&a), 0u) << err.message;
  const struct {
    const char *what;
    bool optrom;
    uint32_t address;
    uint32_t result;
  } cases[] = {
      {"free space", false, 0x800000, 0},
      {"programmer's choice", false, 0xFFFFFFFFu, 0},
      {"into the version record", false, 0x1DBFFF0, 36},
      {"the saved-data area", false, 0x1DE0000, 36},
      {"the option ROM", false, 0x1E00000, 36},
      {"past the flash", false, 0x1FFFFF0, 36},
      {"option ROM in its place", true, 0x1E00000, 0},
      {"option ROM over the version record", true, 0x1DC0000, 36},
      {"option ROM past the flash", true, 0x1FFC000, 36},
      {"option ROM below the range (the plan's refusal)", true, 0x9FFFFF, 0},
  };
  for (const auto &c : cases) {
    const uint32_t r = c.optrom ? code(mzl_nbm_update_set_optrom_nor_address(update, c.address, &err))
                                : code(mzl_nbm_update_set_nor_address(update, c.address, &err));
    EXPECT_EQ(r, c.result) << c.what;
  }
}

TEST_F(Update, VirtualControllerChange) {
  // Asked for and cancelled again: no layout change is planned.
  module().configured = 2;
  archive_contents a = controller_archive("8.0.0.1");
  ASSERT_EQ(create(&a), 0u);
  EXPECT_EQ(validation(), 92u);
  ASSERT_EQ(code(mzl_nbm_update_set_virtual_controller_convert(update, 1, &err)), 0u);
  EXPECT_TRUE(u()->planned_vc_change());
  EXPECT_TRUE(u()->planned_controller()) << "one controller after the change: the single image";
  ASSERT_EQ(code(mzl_nbm_update_set_virtual_controller_convert(update, 0, &err)), 0u);
  EXPECT_FALSE(u()->planned_vc_change());
  EXPECT_EQ(validation(), 92u);

  // Too worn for a change.
  module() = module_values{};
  module().configured = 2;
  module().rated = 100;
  module().written = 10'000'000'000'001ull;
  ASSERT_EQ(create(&a), 0u);
  ASSERT_EQ(code(mzl_nbm_update_set_virtual_controller_convert(update, 1, &err)), 0u);
  EXPECT_EQ(validation(), 93u);
  module().written = 10'000'000'000'000ull;
  ASSERT_EQ(create(&a), 0u);
  ASSERT_EQ(code(mzl_nbm_update_set_virtual_controller_convert(update, 1, &err)), 0u);
  EXPECT_NE(validation(), 93u) << "exactly a tenth of the rated endurance is allowed";
}

TEST_F(Update, MergeNeedsTheOtherController) {
  archive_contents a = controller_archive("8.0.0.1");
  a.keys.push_back({"dpfile", "dp.bin"});
  a.images.push_back({"dp.bin", bytes(64, 2)});
  module().active = 2;
  module().configured = 2;
  module().vc_number = 1;
  module().pci_bus = 5;
  ASSERT_EQ(create(&a), 0u);
  ASSERT_EQ(code(mzl_nbm_update_set_virtual_controller_convert(update, 1, &err)), 0u);
  EXPECT_EQ(validation(), 94u) << "the module itself is never its own partner";

  // A second control device on the bus as controller 1: the merge goes on
  // to save the device data.
  fk.add_index(1);
  module_values partner;
  partner.vc_number = 1;
  partner.pci_bus = 5;
  g_modules["/dev/vxc1"] = partner;
  ASSERT_EQ(create(&a), 0u);
  ASSERT_EQ(code(mzl_nbm_update_set_virtual_controller_convert(update, 1, &err)), 0u);
  // The save reads both modules' device data, which these modules do not
  // answer: its error stands and no change is planned.
  EXPECT_NE(validation(), 94u);
  EXPECT_NE(validation(), 0u);
  EXPECT_FALSE(u()->planned_vc_change());
}

TEST_F(Update, Progress) {
  const struct {
    const char *what;
    bool smp;
    int32_t phase;
    int16_t percent;
    uint8_t expected;
  } cases[] = {
      {"controller only, in its step", false, 1, 60, 30},
      {"controller only, end of its step", false, 1, 100, 50},
      {"controller only, version step", false, 7, 40, 70},
      {"controller only, before the run", false, 0, 0, 0},
      {"controller and both images, application step", true, 2, 80, 70},
      {"controller and both images, base step", true, 3, 40, 35},
      {"a step not planned", false, 2, 50, 0},
  };
  for (const auto &c : cases) {
    archive_contents a = controller_archive("8.0.0.1");
    card.board().remove_device(0x88);
    card.board().remove_device(0x8A);
    if (c.smp) {
      auto d = attach_smp();
      d->set_in_bootloader(true);
      a.keys.push_back({"avrfile", "smp.bin"});
      a.keys.push_back({"avrbasefile", "base.bin"});
      a.images.push_back({"smp.bin", bytes(20, 4)});
      a.images.push_back({"base.bin", bytes(20, 5)});
    }
    ASSERT_EQ(create(&a), 0u) << c.what;
    ASSERT_EQ(u()->planned_smp() && u()->planned_smpbase(), c.smp) << c.what;
    EXPECT_EQ(u()->progress_at(c.phase, c.percent), c.expected) << c.what;
  }
}

// Pretend runs every planned step and writes nothing, not even the flash
// control bit; the device lock is still taken and given back.
TEST_F(Update, PretendWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(create_with_optrom());
  ASSERT_TRUE(u()->planned_controller());
  ASSERT_TRUE(u()->planned_uefi());
  ASSERT_EQ(code(mzl_nbm_update_set_pretend(update, 1, &err)), 0u);
  written.clear();
  EXPECT_EQ(run(), 0u) << last_message;
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(result(FPGA_RESULT), 1u);
  EXPECT_EQ(result(OPTROM_RESULT), 1u);
  EXPECT_EQ(lock_requests, (std::vector<int32_t>{VORTEL_LOCK_ACQUIRE, VORTEL_LOCK_RELEASE}));
  EXPECT_EQ(lock_owner, -1);
}

TEST_F(Update, StateAndLockAtTheStart) {
  const struct {
    const char *what;
    uint64_t state;
    uint64_t bypass;
    int32_t other_owner;
    uint32_t result;
    bool refuse_hold = false;
  } cases[] = {
      {"detached", 0, 0, -1, 0},
      {"detached, lock held by another process", 0, 0, 4242, 30},
      {"detached, channel refused", 0, 0, -1, 10, true},
      {"detached, channel refused under another process's lock", 0, 0, 4242, 30, true},
      {"minimal mode", 5, 0, -1, 0},
      {"failed with every bypass bit", 6, 7, -1, 0},
      {"failed without bit 0", 6, 3, -1, 8},
      {"attaching", 1, 0, -1, 24},
      {"attached without attached update", 2, 0, -1, 24},
      {"busy", 4, 0, -1, 8},
      {"lock held by another process", 5, 0, 4242, 30},
  };
  for (const auto &c : cases) {
    module() = module_values{};
    module().state = c.state;
    const archive_contents a = controller_archive("8.0.0.1");
    ASSERT_EQ(create(&a), 0u) << c.what;
    ASSERT_EQ(code(mzl_nbm_update_set_bypass_check(update, c.bypass, &err)), 0u) << c.what;
    ASSERT_EQ(code(mzl_nbm_update_set_pretend(update, 1, &err)), 0u);
    lock_owner = c.other_owner;
    holds = unholds = 0;
    refuse_hold = c.refuse_hold;
    EXPECT_EQ(run(), c.result) << c.what;
    EXPECT_EQ(lock_owner, c.other_owner) << c.what << ": the lock is as it was";
    // Only a detached module's channel is held, and it is given back.
    EXPECT_EQ(holds, c.state == 0 ? 1u : 0u) << c.what;
    EXPECT_EQ(unholds, c.refuse_hold ? 0u : holds) << c.what;
  }
}

// A controller step that fails leaves the later steps to run; an option-ROM
// address outside the range fails its step without reaching the flash.
TEST_F(Update, FailingStepsAndTheirResults) {
  const struct {
    const char *what;
    uint32_t optrom_at;
  } cases[] = {{"below the range", 0x9FFFFF}, {"above the range", 0x10000000}};
  for (const auto &c : cases) {
    module().optrom_base = 0x1E00000u;
    module().optrom_enabled = 1;
    card.board().remove_device(0x88);
    card.board().remove_device(0x8A);
    auto smp = attach_smp();
    smp->set_in_bootloader(true);
    archive_contents a;
    // Not a program the player can run.
    a.keys = {{"file", "ctl.xsvf"}, {"version", "8.0.0.1"}, {"avrfile", "smp.bin"}, {"optromfile", "rom.bin"}};
    a.images = {{"ctl.xsvf", std::string(16, '\xEE')}, {"smp.bin", bytes(20, 6)}, {"rom.bin", uefi_image(2, 1024)}};
    ASSERT_EQ(create(&a), 0u) << err.message;
    ASSERT_TRUE(u()->planned_controller() && u()->planned_smp() && u()->planned_uefi()) << c.what;
    ASSERT_EQ(code(mzl_nbm_update_set_optrom_nor_address(update, c.optrom_at, &err)), 0u);
    const auto before = chip().word(0x1E00000 / 2);
    EXPECT_EQ(run(), 57u) << c.what;
    EXPECT_EQ(result(FPGA_RESULT), 2u) << c.what;
    EXPECT_EQ(result(SMP_RESULT), 1u) << c.what;
    EXPECT_EQ(result(OPTROM_RESULT), 2u) << c.what;
    EXPECT_EQ(u()->phase(), 6) << c.what;
    EXPECT_EQ(chip().word(0x1E00000 / 2), before) << c.what;
    EXPECT_EQ(control(CSR_FLASH_CONTROL) & 1u, 0u) << c.what;
  }
}

// An image that no longer reads back as the plan saw it stops the start:
// nothing is written to the card, not even the flash control bit.
TEST_F(Update, ImageCheckedAgainAtTheStart) {
  // An image larger than the reader's file buffer, so that the start reads
  // the file again.
  archive_contents planned = controller_archive("8.0.0.1");
  std::string image(65536, '\0');
  uint32_t x = 12345;
  for (char &ch : image) ch = char((x = x * 1103515245u + 12345u) >> 24);
  planned.images = {{"ctl.bin", image}};
  ASSERT_EQ(create(&planned), 0u) << err.message;
  ASSERT_TRUE(u()->planned_controller());
  // One byte of the controller image's data flipped in the archive file.
  {
    std::FILE *f = std::fopen(path_.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::string all(8192, '\0');
    all.resize(std::fread(all.data(), 1, all.size(), f));
    const size_t name = all.find("ctl.bin");
    ASSERT_NE(name, std::string::npos);
    const size_t header = name - 30;
    const size_t extra = uint8_t(all[header + 28]) | uint8_t(all[header + 29]) << 8;
    const size_t data = name + 7 + extra;
    std::fseek(f, long(data + 2), SEEK_SET);
    const char flipped = char(all[data + 2] ^ 0x40);
    std::fwrite(&flipped, 1, 1, f);
    std::fclose(f);
  }
  written.clear();
  EXPECT_EQ(run(), 51u);
  EXPECT_TRUE(written.empty());
  EXPECT_TRUE(lock_requests.empty()) << "refused before the lock is taken";
  EXPECT_EQ(result(FPGA_RESULT), 0u);
}

// An archive replaced after the plan does not reach the card: the update
// programs what it planned.
TEST_F(Update, ArchiveReplacedAfterThePlan) {
  archive_contents a = controller_archive("8.0.0.1");
  ASSERT_EQ(create(&a), 0u) << err.message;
  ASSERT_EQ(code(mzl_nbm_update_set_nor_address(update, 0x800000, &err)), 0u);
  a.images = {{"ctl.bin", bytes(64, 99)}};
  write_archive(a);
  EXPECT_EQ(run(), 0u) << last_message;
  const std::string planned = bytes(64, 1);
  EXPECT_EQ(chip().word(0x800000 / 2), uint16_t(uint8_t(planned[0]) | uint8_t(planned[1]) << 8));
}

// The layout change gives the device lock up while the driver changes the
// controllers and takes it again: when another process took it meanwhile,
// nothing more is programmed and that process keeps its lock.
TEST_F(Update, LayoutChangeTakesTheLockAgain) {
  const struct {
    const char *what;
    long answer;
    bool taken_meanwhile;
    uint32_t result;
    uint64_t fpga_result;
    int32_t owner_after;
  } cases[] = {
      {"lock taken again", 0, false, 0, 1, -1},
      {"lock taken by another process", 0, true, 57, 2, 4242},
      {"change refused", -EIO, false, 57, 0, -1},
  };
  for (const auto &c : cases) {
    module() = module_values{};
    module().configured = 2;
    chip() = card::NorFlash{};
    size_t changes = 0;
    fk.on(VORTEL_IOCTL_MIDPROM_QUERY, [&](vlx::testing::fake_call &call) -> long {
      auto *rec = static_cast<vortel_midprom_arg *>(call.arg);
      EXPECT_EQ(rec->op, 1u) << c.what;
      ++changes;
      if (c.taken_meanwhile) lock_owner = 4242;
      return c.answer;
    });
    const archive_contents a = controller_archive("8.0.0.1");
    ASSERT_EQ(create(&a), 0u) << c.what << ": " << err.message;
    ASSERT_EQ(code(mzl_nbm_update_set_virtual_controller_convert(update, 1, &err)), 0u);
    ASSERT_TRUE(u()->planned_vc_change()) << c.what;
    ASSERT_TRUE(u()->planned_controller()) << c.what;
    ASSERT_EQ(code(mzl_nbm_update_set_nor_address(update, 0x800000, &err)), 0u);
    lock_owner = -1;
    EXPECT_EQ(run(), c.result) << c.what << ": " << last_message;
    EXPECT_EQ(changes, 1u) << c.what;
    EXPECT_EQ(result(FPGA_RESULT), c.fpga_result) << c.what;
    EXPECT_EQ(chip().word(0x800000 / 2) != 0xFFFF, c.fpga_result == 1) << c.what;
    EXPECT_EQ(lock_owner, c.owner_after) << c.what;
    fk.clear(VORTEL_IOCTL_MIDPROM_QUERY);
  }
}

// The version record is cleared only on a board of configuration 3 whose
// flash carries the signature.
TEST_F(Update, VersionRecordStep) {
  const struct {
    const char *what;
    uint32_t config;
    bool signature;
    uint64_t version_result;
    bool cleared;
  } cases[] = {
      {"configuration 3 with the signature", 3, true, 1, true},
      {"configuration 3 without it", 3, false, 1, false},
      {"another configuration", 2, true, 0, false},
  };
  for (const auto &c : cases) {
    chip() = card::NorFlash{};
    card.set_register(0, card::CardModel::Block::Control, 0x1200, c.config);
    std::vector<uint8_t> record(168, 0x12);
    if (c.signature) record[0] = 0x0D, record[1] = 0xD0, record[2] = 0xFE, record[3] = 0xCA;
    put_nor(0x1DC0000, record);
    const archive_contents a = controller_archive("8.0.0.1");
    ASSERT_EQ(create(&a), 0u) << c.what;
    ASSERT_EQ(code(mzl_nbm_update_set_nor_address(update, 0x800000, &err)), 0u);
    EXPECT_EQ(run(), 0u) << c.what << ": " << last_message;
    EXPECT_EQ(result(VERSION_RESULT), c.version_result) << c.what;
    EXPECT_EQ(u()->phase(), c.version_result ? 7 : 1) << c.what;
    EXPECT_EQ(chip().word(0x1DC0000 / 2 + 40), c.cleared ? 0xFFFF : 0x1212) << c.what;
  }
}

// The raw controller image goes to NOR with the version registers; the
// option ROM with its trailer, read back afterwards by a fresh module
// handle; the version record cleared on a board of configuration 3.
TEST_F(Update, ProgramsControllerOptionRomAndVersionRecord) {
  card.set_register(0, card::CardModel::Block::Control, 0x1200, 3);
  card.set_register(0, card::CardModel::Block::Control, CSR_OPTROM_BASE, CSR_UNSET);
  put_nor(0x1DC0000, {0x0D, 0xD0, 0xFE, 0xCA, 0x12, 0x34});
  const std::string image = bytes(64, 1);
  const std::string rom = uefi_image(2, 1024);
  archive_contents a = controller_archive("8.1.2.77");
  a.keys.push_back({"optromfile", "rom.bin"});
  a.keys.push_back({"optromversion", "4.5.6.7"});
  a.images.push_back({"rom.bin", rom});
  ASSERT_EQ(create(&a), 0u) << err.message;
  ASSERT_EQ(code(mzl_nbm_update_set_nor_address(update, 0x800000, &err)), 0u);
  ASSERT_EQ(code(mzl_nbm_update_set_program_optrom(update, 1, &err)), 0u);
  ASSERT_TRUE(u()->planned_controller());
  ASSERT_TRUE(u()->planned_uefi()) << validation();
  EXPECT_EQ(run(), 0u) << last_message;
  EXPECT_EQ(result(FPGA_RESULT), 1u);
  EXPECT_EQ(result(OPTROM_RESULT), 1u);
  EXPECT_EQ(result(VERSION_RESULT), 1u);
  for (size_t i = 0; i < image.size(); i += 2)
    ASSERT_EQ(chip().word((0x800000 + uint32_t(i)) / 2), uint16_t(uint8_t(image[i]) | uint8_t(image[i + 1]) << 8)) << i;
  EXPECT_EQ(control(CSR_FLASH_INFO_B), (8u << 20) | (1u << 10) | 2u);
  EXPECT_EQ(control(CSR_FLASH_INFO_A), 77u);
  EXPECT_EQ(control(CSR_FLASH_CONTROL) & 1u, 0u);
  for (uint32_t w = 0; w < 168 / 2; ++w) ASSERT_EQ(chip().word(0x1DC0000 / 2 + w), 0xFFFF) << w;
  // Trailer behind the image, then erased bytes to 16 KiB.
  EXPECT_EQ(chip().word((0x1E00000 + 1024) / 2), 0xB001);
  EXPECT_EQ(chip().word((0x1E00000 + 1026) / 2), 0xEF10);
  EXPECT_EQ(chip().word((0x1E00000 + 1028) / 2), 4);
  EXPECT_EQ(chip().word((0x1E00000 + 16382) / 2), 0xFFFF);

  // A fresh handle reads the option ROM's version from the card.
  mzl::nbm_handle *fresh = nullptr;
  ASSERT_EQ(mzl::nbm_handle::create_by_index(0, &fresh, &err), 0u);
  std::unique_ptr<mzl::nbm_handle> hold(fresh);
  mzl_handle_t h = static_cast<mzl::handle_base *>(fresh);
  EXPECT_EQ(mzl_optrom_current_major_ver(h, &err), 4u) << err.message;
  EXPECT_EQ(mzl_optrom_current_minor_ver(h, &err), 5u);
  EXPECT_EQ(mzl_optrom_current_micro_ver(h, &err), 6u);
  EXPECT_EQ(mzl_optrom_current_revision(h, &err), 7u);
}

}  // namespace
}  // namespace mzl_test
