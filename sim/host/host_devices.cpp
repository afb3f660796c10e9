// Cards and control devices of vlx-host.
#include "host_devices.h"

#include <csignal>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "uapi/vortel_ioctl.h"
#include "vmk/devsrv.h"
#include "vmk/miscdev.h"
#include "vmk/pci.h"

#if VLX_HOST_CARD_MODEL
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>

#include <sys/stat.h>

#include "card/hardware_description.h"
#include "card/media_file.h"
#include "card/media_store.h"
#include "card/mid_gen.h"
#include "card/nand_model.h"
#include "card/pci_bridge.h"
#include "card/pci_card.h"
#include "card/smp_device.h"
#endif

namespace {

#if VLX_HOST_CARD_MODEL
// Each card is the golden card; its NAND lives in a media file, kept under
// the media directory or, without one, a temporary file removed at unplug.
struct host_card {
  // The root port above the card: the slot whose link the adapter reports.
  std::unique_ptr<card::Upstream> port;
  std::unique_ptr<card::NandModel> nand;
  std::unique_ptr<card::PciCard> pci;
  std::string temp_path;  // empty: the file stays
};
std::vector<host_card> g_cards;
// Media files held across starts (vlx_host_hold_media), by card index.
struct held_media {
  std::shared_ptr<card::MediaFile> file;
  std::string temp_path;  // empty: the file stays
};
std::vector<held_media> g_held;
int g_fresh_cards = 0;
int g_board_class = 0;
std::string g_part_number;  // empty: no item
bool g_dual = false;
// The board classes the cards are named by unless one is set: a
// single-pipeline card is a board that is its own adapter (one flash
// module expected; the board serial number names its module, so the
// management stack finds it), a two-pipeline card sits on a
// dual-controller adapter (two).
constexpr uint16_t kSingleAdapterBoardClass = 7;
constexpr uint16_t kDualControllerBoardClass = 14;
bool g_count_cpu = false, g_powercut_flush = false;
// The slot link's speed (generation) and width; 0: the card's own.
unsigned g_slot_link_speed = 0, g_slot_link_width = 0;

// A fresh temporary file for a card's media: its path, or empty.
std::string temp_media_path() {
  const char *tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vlx-host-media-XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) return {};
  close(fd);
  return path;
}
#else
// Without the card model: a function with a plain register file.
class register_file : public vmk_sim_pci_model {
 public:
  uint64_t bar_read(int, uint64_t off, unsigned) override { return off / 4 < 4096 ? regs[off / 4] : 0; }
  void bar_write(int, uint64_t off, unsigned, uint64_t v) override {
    if (off / 4 < 4096) regs[off / 4] = uint32_t(v);
  }
  uint32_t regs[4096] = {};
};
std::vector<std::unique_ptr<register_file>> g_cards;
std::vector<int> g_fns;
#endif

struct card_features {
  bool smp = false, jtag = false;
  bool type3 = false;  // firmware type 3: the option-ROM base register is there to read
  unsigned nor_id = 0;  // 0: the part's default
  unsigned pcie_errors = 0;  // PCI Express device status error bits raised at plug-in
  bool temperature_set = false;  // the FPGA temperature below, held from the module load on
  double temperature = 0;
  uint64_t power_loss_at = 0;  // the NAND array's operation where the power goes; 0: none
};
card_features g_features;

}  // namespace

void vlx_host_set_board_class(int board_class) {
#if VLX_HOST_CARD_MODEL
  g_board_class = board_class;
#else
  (void)board_class;
#endif
}

void vlx_host_set_slot_link(unsigned speed, unsigned width) {
#if VLX_HOST_CARD_MODEL
  g_slot_link_speed = speed;
  g_slot_link_width = width;
#else
  (void)speed;
  (void)width;
#endif
}

void vlx_host_set_part_number(const char *part_number) {
#if VLX_HOST_CARD_MODEL
  g_part_number = part_number ? part_number : "";
#else
  (void)part_number;
#endif
}

void vlx_host_set_dual(bool dual) {
#if VLX_HOST_CARD_MODEL
  g_dual = dual;
#else
  (void)dual;
#endif
}

void vlx_host_set_card_options(bool count_cpu_time, bool powercut_flush, bool prefault_media) {
#if VLX_HOST_CARD_MODEL
  g_count_cpu = count_cpu_time;
  g_powercut_flush = powercut_flush;
  card::MediaStoreOptions::set_default_prefault(prefault_media);
#else
  (void)count_cpu_time;
  (void)powercut_flush;
  (void)prefault_media;
#endif
}

card::MediaStore *vlx_host_card_media(int i) {
#if VLX_HOST_CARD_MODEL
  if (i >= 0 && size_t(i) < g_cards.size() && g_cards[size_t(i)].nand) return &g_cards[size_t(i)].nand->media();
#else
  (void)i;
#endif
  return nullptr;
}

unsigned long long vlx_host_cards_cpu_ns() {
  unsigned long long ns = 0;
#if VLX_HOST_CARD_MODEL
  for (auto &c : g_cards) ns += c.pci->model().cpu_ns();
#endif
  return ns;
}

int vlx_host_set_card_features(const char *list) {
  card_features f;
  std::string rest = list ? list : "";
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string item = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    if (item == "smp") {
      f.smp = true;
    } else if (item == "jtag") {
      f.jtag = true;
    } else if (item == "firmware-type=3") {
      f.type3 = true;
    } else if (item == "nor-id=0x891C" || item == "nor-id=0x891c") {
      f.nor_id = 0x891C;
    } else if (item == "nor-id=0x8919") {
      f.nor_id = 0x8919;
    } else if (item.rfind("pcie-errors=", 0) == 0) {
      char *end = nullptr;
      const unsigned long bits = std::strtoul(item.c_str() + 12, &end, 0);
      if (end == item.c_str() + 12 || *end != '\0' || bits == 0 || bits > 0xF) {
        std::fprintf(stderr, "vlx-host: card feature '%s' needs error bits 0x1 to 0xF\n", item.c_str());
        return -1;
      }
      f.pcie_errors = unsigned(bits);
    } else if (item.rfind("temperature=", 0) == 0) {
      // What the system monitor's 16-bit code can show: -273 to 230 C.
      char *end = nullptr;
      const double c = std::strtod(item.c_str() + 12, &end);
      if (end == item.c_str() + 12 || *end != '\0' || !(c >= -273 && c <= 230)) {
        std::fprintf(stderr, "vlx-host: card feature '%s' needs degrees C from -273 to 230\n", item.c_str());
        return -1;
      }
      f.temperature_set = true;
      f.temperature = c;
    } else if (item.rfind("power-loss-at=", 0) == 0) {
      char *end = nullptr;
      const unsigned long long n = std::strtoull(item.c_str() + 14, &end, 10);
      if (end == item.c_str() + 14 || *end != '\0' || n == 0) {
        std::fprintf(stderr, "vlx-host: card feature '%s' needs an operation number from 1\n", item.c_str());
        return -1;
      }
      f.power_loss_at = n;
    } else {
      std::fprintf(stderr, "vlx-host: unknown card feature '%s'\n", item.c_str());
      return -1;
    }
  }
  g_features = f;
  return 0;
}

void vlx_host_raise_card_errors() {
#if VLX_HOST_CARD_MODEL
  for (auto &c : g_cards) {
    if (g_features.pcie_errors) c.pci->model().set_pcie_device_status(uint16_t(g_features.pcie_errors));
    if (g_features.temperature_set) c.pci->model().sysmon_set(card::Sysmon::Temperature, g_features.temperature);
  }
#endif
}

#if VLX_HOST_CARD_MODEL
namespace {
// Card i's media file, opened and locked: `temp_path` gets the path of a
// temporary one. Null after a line on stderr.
std::shared_ptr<card::MediaFile> open_media(int i, const char *media_dir, std::string *temp_path, std::string *why) {
  std::string path;
  if (media_dir != nullptr) {
    path = std::string(media_dir) + "/card" + std::to_string(i) + ".nand";
  } else {
    *temp_path = temp_media_path();
    path = *temp_path;
  }
  if (path.empty()) {
    *why = "no temporary media file for card " + std::to_string(i);
    return nullptr;
  }
  try {
    std::shared_ptr<card::MediaFile> file = card::MediaFile::open(path);
    if (!temp_path->empty()) {
      // Nobody else opens a temporary card's file: its name goes now, and
      // its bytes with the host however it ends.
      file->unlink_name();
      if (file->unlinked()) temp_path->clear();
    }
    return file;
  } catch (const std::exception &e) {
    *why = e.what();
    if (!temp_path->empty()) std::remove(temp_path->c_str());
    temp_path->clear();
    return nullptr;
  }
}
}  // namespace
#endif

int vlx_host_hold_media(int n, const char *media_dir, std::string *why) {
#if VLX_HOST_CARD_MODEL
  vlx_host_release_media();
  for (int i = 0; i < n; ++i) {
    held_media h;
    h.file = open_media(i, media_dir, &h.temp_path, why);
    if (h.file == nullptr) {
      vlx_host_release_media();
      return -1;
    }
    g_held.push_back(std::move(h));
  }
#else
  (void)n;
  (void)media_dir;
  (void)why;
#endif
  return 0;
}

void vlx_host_release_media() {
#if VLX_HOST_CARD_MODEL
  for (held_media &h : g_held) {
    h.file.reset();
    if (!h.temp_path.empty()) std::remove(h.temp_path.c_str());
  }
  g_held.clear();
#endif
}

int vlx_host_plug_cards(int n, const char *media_dir) {
  int in = 0;
  for (int i = 0; i < n; ++i) {
#if VLX_HOST_CARD_MODEL
    host_card hc;
    std::shared_ptr<card::MediaFile> file;
    if (size_t(i) < g_held.size()) {
      file = g_held[size_t(i)].file;
    } else {
      std::string why;
      file = open_media(i, media_dir, &hc.temp_path, &why);
      if (file == nullptr) {
        std::fprintf(stderr, "vlx-host: %s\n", why.c_str());
        continue;
      }
    }
    // New media: a file that was empty (just made) before the card sized it.
    struct stat st {};
    const bool fresh = ::fstat(file->fd(), &st) == 0 && st.st_size == 0;
    const std::string path = file->path();
    try {
      hc.nand = std::make_unique<card::NandModel>(
          g_dual             ? card::HardwareDescription::dual(8)
          : g_features.type3 ? card::HardwareDescription::type3()
                             : card::HardwareDescription::golden(),
          std::move(file));
    } catch (const std::exception &e) {
      // The store's refusals name the file themselves.
      if (std::string(e.what()).rfind("media file ", 0) == 0)
        std::fprintf(stderr, "vlx-host: %s\n", e.what());
      else
        std::fprintf(stderr, "vlx-host: media file %s: %s\n", path.c_str(), e.what());
      if (!hc.temp_path.empty()) std::remove(hc.temp_path.c_str());
      continue;
    }
    if (g_features.power_loss_at != 0) hc.nand->power_loss_at(g_features.power_loss_at);
    card::CardConfig config;
    config.pipelines = g_dual ? 2 : 1;
    config.count_cpu_time = g_count_cpu;
    hc.pci = std::make_unique<card::PciCard>(config, hc.nand.get());
    card::PciCard *c = hc.pci.get();
    // The board's manufacturing information, in its main EEPROM.
    card::mid::CardDescription desc;
    desc.board_serial = std::to_string(100001 + i);
    if (g_board_class > 0)
      desc.board_class = uint16_t(g_board_class);
    else
      desc.board_class = g_dual ? kDualControllerBoardClass : kSingleAdapterBoardClass;
    // The board's power-cut level: 2 is flush without a supply check.
    if (g_powercut_flush) desc.more_board.push_back(card::mid::Item::u8(7, 2));
    // The board's legacy part number (board item 5), which firmware
    // archives name their images by, in place of the generator's own.
    if (!g_part_number.empty()) desc.part_number_legacy = g_part_number;
    // The simulated NAND holds under 2 GB: the card says 1 GB, so that a
    // format of its default size fits.
    desc.capacity_mb = desc.max_capacity_mb = 1000;
    card::mid::Image mid = card::mid::encode(card::mid::describe(desc));
    auto eeprom = c->model().board().add_eeprom(0xA0);
    std::copy(mid.begin(), mid.end(), eeprom->bytes().begin());
    card::Board &board = c->model().board();
    if (g_features.smp) {
      for (uint8_t app : {uint8_t(0x88), uint8_t(0x8C)}) {
        auto smp = std::make_shared<card::SmpDevice>(app, uint8_t(app + 2));
        smp->set_version_from_image_head(true);
        board.bus().attach(smp);
      }
      // The controller AVR behind the PDI port, and the management
      // network with the controller and adapter nodes above the card.
      // The card's manufacturing information is then read over the
      // network, from the controller node.
      board.pdi();
      card::MgmtProcessor &mp = board.enable_mgmt();
      mp.use_default_topology();
      card::MgmtNode *controller = mp.node({1});
      controller->count = 1;
      controller->mid[0] = mid;
    }
    if (g_features.jtag) board.jtag();
    if (g_features.nor_id) board.nor().chip().set_device_id(uint16_t(g_features.nor_id));
    // Each card sits alone on its bus (5, 6, ...) below a root port of its
    // own, whose link is the slot's: by default the card's own link.
    hc.port = std::make_unique<card::Upstream>(false, uint8_t(5 + i));
    card::PciBridge &root = hc.port->root;
    root.link_speed = root.max_link_speed = uint8_t(g_slot_link_speed ? g_slot_link_speed : config.link_speed);
    root.link_width = root.max_link_width = uint8_t(g_slot_link_width ? g_slot_link_width : config.link_width);
    const card::PciSlot slot = hc.port->plug();
    if (c->plug(slot) < 0) {
      hc.pci.reset();
      hc.port.reset();
      hc.nand.reset();
      if (!hc.temp_path.empty()) std::remove(hc.temp_path.c_str());
      continue;
    }
    g_cards.push_back(std::move(hc));
    if (fresh) {
      std::fprintf(stderr, "vlx-host: card %d: new media, writing its factory LEB map\n", i);
      ++g_fresh_cards;
    }
#else
    auto c = std::make_unique<register_file>();
    vmk_sim_pci_function_desc d;
    d.vendor = 0x7E51;
    d.device = 0x1005;
    d.subsystem_vendor = 0x7E51;
    d.subsystem_device = 0x0001;
    d.bus = 5;
    d.device_number = uint8_t(i);
    d.bar_size[0] = 1 << 16;
    int fn = vmk_sim_pci_add(d, c.get());
    if (fn < 0) continue;
    g_fns.push_back(fn);
    g_cards.push_back(std::move(c));
#endif
    ++in;
  }
  return in;
}

void vlx_host_unplug_cards() {
#if VLX_HOST_CARD_MODEL
  for (auto &c : g_cards) {
    c.pci->unplug();
    c.pci.reset();
    c.port.reset();
    c.nand.reset();
    if (!c.temp_path.empty()) std::remove(c.temp_path.c_str());
  }
  g_fresh_cards = 0;
#else
  for (int fn : g_fns) vmk_sim_pci_remove(fn);
  g_fns.clear();
#endif
  g_cards.clear();
}

namespace {
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void vlx_host_block_signals() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int vlx_host_serve_until_signal(const char *dir) {
  sigset_t set = stop_signals();
  int rc = vmk_sim_devsrv_start(dir);
  if (rc != 0) {
    char why[512];
    vmk_sim_devsrv_describe(rc, dir, why, sizeof why);
    std::fprintf(stderr, "vlx-host: %s\n", why);
    return rc;
  }
  std::fprintf(stderr, "vlx-host: serving control devices in %s; SIGINT or SIGTERM unloads\n",
               vmk_sim_devsrv_dir(dir));
  int sig = 0;
  sigwait(&set, &sig);
  std::fprintf(stderr, "vlx-host: signal %d, unloading\n", sig);
  vmk_sim_devsrv_stop();
  return 0;
}

int vlx_host_fresh_card_count() {
#if VLX_HOST_CARD_MODEL
  return g_fresh_cards;
#else
  return 0;
#endif
}

namespace {
void collect_control_node(const char *name, unsigned, void *arg) {
  if (std::strncmp(name, "vxc", 3) == 0) static_cast<std::vector<std::string> *>(arg)->push_back(name);
}
}  // namespace

int vlx_host_write_factory_maps() {
  std::vector<std::string> nodes;
  vmk_sim_dev_for_each(collect_control_node, &nodes);
  for (const std::string &n : nodes) {
    vmk_sim_file *f = nullptr;
    int r = vmk_sim_dev_open(n.c_str(), &f);
    if (r != 0) return r;
    const long w = vmk_sim_dev_ioctl(f, VORTEL_IOCTL_EBMAP_WRITE, 0);
    vmk_sim_dev_close(f);
    if (w != 0) {
      std::fprintf(stderr, "vlx-host: writing the LEB map of %s failed (%ld)\n", n.c_str(), w);
      return w < 0 ? int(w) : -1;
    }
  }
  return 0;
}
